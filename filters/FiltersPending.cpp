#include "filters/FiltersPending.h"

#include <algorithm>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/DNSUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

#include <cstring>

#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "smtp/SMTPUnitRecord.h"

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

// pending: content-filter conditions
namespace ContentFilterUnit {
using namespace StructureUnit;

namespace {

constexpr int BodyTextMax = 1024 * 1024;

bool IsNegative(TContainType T) {
  return T == ctIsNot || T == ctNoContain || T == ctNoStart || T == ctNoEnd || T == ctNoContainList ||
         T == ctNoRegEx || T == ctNoContainFile;
}

/// The operator without its negation.
TContainType Positive(TContainType T) {
  switch (T) {
    case ctIsNot: return ctIs;
    case ctNoContain: return ctContain;
    case ctNoStart: return ctStart;
    case ctNoEnd: return ctEnd;
    case ctNoContainList: return ctContainList;
    case ctNoRegEx: return ctRegEx;
    case ctNoContainFile: return ctContainFile;
    default: return T;
  }
}

bool StringCondition(TContainType Op, std::string Operand, std::string Tested, int32_t Attrib) {
  if (!(Attrib & 1) && Op != ctRegEx) {
    Operand = rtl::LowerCase(Operand);
    Tested = rtl::LowerCase(Tested);
  }
  switch (Op) {
    case ctIs: return Tested == Operand;
    case ctContain: return !Operand.empty() && Tested.find(Operand) != std::string::npos;
    case ctStart: return !Operand.empty() && Tested.starts_with(Operand);
    case ctEnd: return !Operand.empty() && Tested.ends_with(Operand);
    case ctContainList:
      for (std::size_t Start = 0; Start <= Operand.size();) {
        std::size_t End = Operand.find(';', Start);
        if (End == std::string::npos) End = Operand.size();
        const std::string Item = rtl::Trim(std::string_view(Operand).substr(Start, End - Start));
        if (!Item.empty() && Tested.find(Item) != std::string::npos) return true;
        Start = End + 1;
      }
      return false;
    case ctRegEx: return RegEx::InitRegExLib() && RegEx::regexsearch(Operand, Tested, 256 | ((Attrib & 1) ? 0 : 1));
    case ctContainFile:
      return PatternUnit::IsInPattern(Tested, Operand, {}, !PatternUnit::IsPattern(Operand), true, (Attrib & 1) != 0,
                                      (Attrib & 4) != 0, nullptr);
    default: return false;
  }
}

std::string HeaderValue(SMTPUnit::TSMTPConnection& C, std::string_view Name) {
  if (C.FileName.Str().empty()) return {};
  return MimeUnit::DecodeMIMELine(MimeUnit::GetFileMIMEHeader(C.FileName.Str(), Name));
}

}  // namespace

void AddContentFilterRecordItem(THeaderType HeaderType, TContainType ContainType, std::string_view Value,
                                std::string& Item, int32_t StringAttrib) {
  Item = std::to_string(HeaderType) + "," + std::to_string(ContainType) + "," + std::to_string(StringAttrib) + "," +
         std::string(Value) + "\n";
}

void GetContentFilterRecordInfo(SMTPUnit::TSMTPConnection& SMTPConnection, THeaderType, TContainType,
                                TContentFilterRecord& CFR) {
  if (CFR.Prepared) return;
  CFR.Prepared = true;
  const std::string File = SMTPConnection.FileName.Str();
  if (File.empty()) return;
  int Lines = 0;
  MimeUnit::GetBodyString(File, CFR.BodyText, BodyTextMax, Lines, {}, nullptr, 0, true);
}

bool CheckContentFilterState(SMTPUnit::TSMTPConnection& C, TContentFilterCondition& Condition,
                             TContentFilterRecord& CFR, int AccountIndex) {
  if (Condition.Expression != sreHeader) return false;
  const TContainType Op = Positive(Condition.ContainType);
  const bool Negative = IsNegative(Condition.ContainType);
  std::string Operand = Condition.Contain;
  auto Finish = [&](bool R) { return Negative ? !R : R; };
  std::string Tested;
  switch (Condition.HeaderType) {
    case htAll:
    case htHasAttachment: return true;
    case htIsSpam: return Finish(AccountIndex < 0 ? C.GetGlobalIsSpam() : C.GetRecipientIsSpam(AccountIndex));
    case htSMTPAuth: return Finish(C.Auth);
    case htLocalIP: return Finish(C.IsLocalIP);
    case htSizeLower: return Finish(C.Size <= Numbers::StrToNum(Operand));
    case htSizeGreater: return Finish(C.Size >= Numbers::StrToNum(Operand));
    case htRBL: {
      const std::size_t Semi = Operand.find(';');
      std::string Zones = Operand.substr(0, Semi);
      std::replace(Zones.begin(), Zones.end(), ',', '\n');
      const std::string Answer = Semi == std::string::npos ? std::string() : rtl::Trim(Operand.substr(Semi + 1));
      const std::string IP = SMTPUnit::GetSMTPConnRemoteAddress(C);
      std::string Server;
      return Finish(!IP.empty() && !DNSUnit::CheckDNSBL(IP, Server, Zones, "", Answer));
    }
    case htSender:
      Tested = MimeUnit::ValidateEmail(C.From.View(), true);
      if (Op == ctIs) Operand = MimeUnit::ValidateEmail(Operand, true);
      break;
    case htRecipient:
      if (Op == ctIs) {
        Operand = MimeUnit::ValidateEmail(Operand, true);
        for (int I = 0;; ++I) {
          const std::string R = SMTPUnit::GetRecipient(C.Recipient, I);
          if (R.empty()) break;
          if (StringCondition(Op, Operand, MimeUnit::ValidateEmail(R, true), Condition.StringAttrib))
            return Finish(true);
        }
        return Finish(false);
      }
      Tested = C.Recipient;
      break;
    case htIP: Tested = SMTPUnit::GetSMTPConnRemoteAddress(C); break;
    case htHostName: Tested = C.DynamicHost; break;
    case htPTRRecord: {
      const std::string IP = SMTPUnit::GetSMTPConnRemoteAddress(C);
      if (!IP.empty()) DNSUnit::GetPTR(IP, Tested);
      break;
    }
    case htFrom: Tested = HeaderValue(C, "From: "); break;
    case htTo: Tested = HeaderValue(C, "To: "); break;
    case htSubject: Tested = HeaderValue(C, "Subject: "); break;
    case htCc: Tested = HeaderValue(C, "Cc: "); break;
    case htDate: Tested = HeaderValue(C, "Date: "); break;
    case htReplyTo: Tested = HeaderValue(C, "Reply-To: "); break;
    case htCustom: {
      const std::size_t Colon = Operand.find(':');
      if (Colon == std::string::npos) return Finish(false);
      const std::string Name = Operand.substr(0, Colon + 1) + " ";
      Operand = rtl::Trim(Colon + 2 <= Operand.size() ? std::string_view(Operand).substr(Colon + 2) : "");
      Tested = HeaderValue(C, Name);
      break;
    }
    case htAny:
      if (!C.FileName.Str().empty()) Tested = MimeUnit::GetFileMIMEHeaders(C.FileName.Str());
      break;
    case htBody:
    case htBodyA:
      GetContentFilterRecordInfo(C, Condition.HeaderType, Condition.ContainType, CFR);
      Tested = CFR.BodyText;
      break;
    default: return false;
  }
  return Finish(StringCondition(Op, Operand, Tested, Condition.StringAttrib));
}
}  // namespace ContentFilterUnit
// end pending: content-filter conditions

// pending: header-set commands
namespace SystemVariableUnit {
void ProcessSetFile(std::string& Data, SMTPUnit::TSMTPConnection&) {
  std::string Out;
  for (std::size_t Start = 0; Start < Data.size();) {
    std::size_t End = Data.find('\n', Start);
    const std::size_t Next = End == std::string::npos ? Data.size() : End + 1;
    const std::string_view Line = std::string_view(Data).substr(Start, Next - Start);
    if (!rtl::TrimLeft(Line).starts_with("$$set")) Out += Line;
    Start = Next;
  }
  Data = Out;
}
}  // namespace SystemVariableUnit
// end pending: header-set commands
