#include "filters/FiltersPending.h"

#include "Components/Lib/MimeUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

// pending: antispam account settings
namespace AntiSpamUnit {
bool CheckASUserMode(std::string&, StructureUnit::TUserSetting*, bool) { return false; }
}  // namespace AntiSpamUnit
// end pending: antispam account settings

#include <cstring>

#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "smtp/SMTPUnitRecord.h"

// pending: antispam decisions per recipient
namespace AntiSpamUnit {
bool CheckASMode(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting*, bool, bool) {
  if (!StructureUnit::MailServer.SpamEngine) return false;
  uint16_t Cached = 0;
  SMTPUnit::GetSMTPAttribute(SMTPConnection, SMTPConnection.CurrentRecipient, SMTPUnit::saASSupport, Cached);
  return Cached != 1;
}
void ProcessSubjectChange(SMTPUnit::TSMTPConnection&, std::string& NewFileName, bool) { NewFileName.clear(); }
}  // namespace AntiSpamUnit
// end pending: antispam decisions per recipient

// pending: content filter actions
namespace ContentFilterUnit {
int GetCopyFilterType(std::string& Folder, StructureUnit::TUserSetting& FUser) {
  const std::size_t Colon = Folder.find(':');
  if (Colon != std::string::npos && Folder.substr(0, Colon).find('@') != std::string::npos) {
    StructureUnit::TUserSetting User;
    std::memset(static_cast<void*>(&User), 0, sizeof User);
    if (AccountUnit::GetLocalAccount(Folder.substr(0, Colon), User, true)) {
      FUser = User;
      Folder = Folder.substr(Colon + 1);
      return 2;
    }
  }
  return SystemUnit::IsFullPath(Folder) ? 1 : 0;
}
void ProcessMessageHeaderActions(SMTPUnit::TSMTPConnection&, std::string_view, bool) {}
int ContentFilter(SMTPUnit::TSMTPConnection&, std::string&, bool&) { return 0; }
}  // namespace ContentFilterUnit
// end pending: content filter actions

// pending: account variables
namespace SystemVariableUnit {
std::string HandleAccountResponseString(SMTPUnit::TSMTPConnection&, StructureUnit::TUserSetting&,
                                        std::string_view Line) {
  return std::string(Line);
}
}  // namespace SystemVariableUnit
// end pending: account variables
// pending: system variables
namespace SystemVariableUnit {
namespace {

std::string HeaderValue(SMTPUnit::TSMTPConnection& C, std::string_view Item) {
  return MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(C.FileName.View(), Item));
}

/// The value of the message variable Name (lower case); false when it is
/// not one of the minimal set.
bool VariableValue(SMTPUnit::TSMTPConnection& C, std::string_view Name, std::string& Value) {
  if (Name == "from") Value = HeaderValue(C, "From: ");
  else if (Name == "to") Value = HeaderValue(C, "To: ");
  else if (Name == "subject") Value = HeaderValue(C, "Subject: ");
  else if (Name == "from_email") Value = MimeUnit::ValidateEmail(HeaderValue(C, "From: "), true);
  else if (Name == "message-id")
    Value = MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(C.FileName.View(), "Message-Id: "),
                                     MimeUnit::dmNone);
  else if (Name == "recipient") Value = C.Recipient;
  else if (Name == "recipient_email")
    Value = MimeUnit::ValidateEmail(StructureUnit::GetMainAlias(C.Recipient), true);
  else if (Name == "current_recipient")
    Value = MimeUnit::ValidateEmail(SMTPUnit::GetRecipient(C.Recipient, C.CurrentRecipient), true);
  else return false;
  return true;
}

}  // namespace

std::string HandleResponseStringExt(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Line, bool& FLine,
                                    rtl::TTextRec*, bool, bool URLEncode) {
  FLine = true;
  const bool Vars = Line.find("%%") != std::string_view::npos;
  const bool Sets = Line.find("$$") != std::string_view::npos;
  if (!Vars && !Sets) return std::string(Line);
  std::string Out;
  std::size_t Pos = 0;
  // One pass from the left: a value is appended to the output and never
  // looked at again.
  while (Vars && Pos < Line.size()) {
    const std::size_t Open = Line.find("%%", Pos);
    if (Open == std::string_view::npos) break;
    if (Open + 2 < Line.size() && Line[Open + 2] == '\\') {
      Out.append(Line.substr(Pos, Open - Pos));
      Out += "%%";
      Pos = Open + 3;
      continue;
    }
    const std::size_t Close = Line.find("%%", Open + 2);
    std::string Value;
    if (Close != std::string_view::npos &&
        VariableValue(SMTPConnection, rtl::LowerCase(Line.substr(Open + 2, Close - Open - 2)), Value)) {
      Out.append(Line.substr(Pos, Open - Pos));
      Out += URLEncode ? MimeUnit::URLEncode(Value) : Value;
      Pos = Close + 2;
    } else {
      Out.append(Line.substr(Pos, Open + 2 - Pos));
      Pos = Open + 2;
    }
  }
  Out.append(Line.substr(std::min(Pos, Line.size())));
  if (Sets) {
    const std::string Lower = rtl::LowerCase(Out);
    const std::size_t Set = Lower.find("$$set");
    if (Set != std::string::npos) {
      const std::size_t End = Lower.find("$$", Set + 5);
      if (End != std::string::npos) {
        FLine = false;
        Out.erase(Set, End + 2 - Set);
      }
    }
  }
  return Out;
}

std::string HandleResponseString(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view Line, bool SafeMode,
                                 bool URLEncode) {
  bool FLine = true;
  return HandleResponseStringExt(SMTPConnection, Line, FLine, nullptr, SafeMode, URLEncode);
}

void WriteHeaderSetProc(SMTPUnit::TSMTPConnection&, rtl::TShortString<255>&, const std::string*, rtl::TTextRec& F,
                        std::string_view FFrom, std::string_view FTo, std::string_view FSubject,
                        SocketsUnit::TCustomWinSocket* ClientSocket, bool NoSubject, bool, bool ContentType, bool) {
  SMTPUnit::WriteHeader(F, FFrom, FTo, FSubject, ClientSocket, NoSubject, false, ContentType, {});
}
}  // namespace SystemVariableUnit
// end pending: system variables
