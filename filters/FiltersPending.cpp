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


// pending: antivirus database information
namespace AVPluginUnit {
bool AVGetDBInfo(TAVDBInfo&, bool) { return false; }
}  // namespace AVPluginUnit
// end pending: antivirus database information


// pending: attachment names
namespace AntiVirusUnit {
std::string GetAttachmentNames(std::string_view) { return {}; }
}  // namespace AntiVirusUnit
// end pending: attachment names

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

