#include "filters/FiltersPending.h"

#include <algorithm>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/DNSUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitDSN.h"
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

// pending: content-filter conditions
namespace ContentFilterUnit {
using namespace StructureUnit;

namespace {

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

bool CheckContentFilterState(SMTPUnit::TSMTPConnection& C, TContentFilterCondition& Condition,
                             TContentFilterRecord& CFR, int AccountIndex) {
  if (Condition.Expression != sreHeader) return false;
  const TContainType Op = Positive(Condition.ContainType);
  const bool Negative = IsNegative(Condition.ContainType);
  std::string Operand = Condition.Contain;
  auto Finish = [&](bool R) { return Negative ? !R : R; };
  std::string Tested;
  switch (Condition.HeaderType) {
    case htAll: return true;
    case htHasAttachment: {
      THeaderType HT = Condition.HeaderType;
      TContainType CT = Condition.ContainType;
      return GetFilterBodyResult(C, HT, CT, static_cast<uint8_t>(Condition.StringAttrib), Condition.Contain, CFR);
    }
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
    case htAttachment:
    case htStripAttachment:
    case htRenameAttachment:
    case htSpamProcess: {
      THeaderType HT = Condition.HeaderType;
      TContainType CT = Condition.ContainType;
      return GetFilterBodyResult(C, HT, CT, static_cast<uint8_t>(Condition.StringAttrib), Condition.Contain, CFR);
    }
    default: return false;
  }
  return Finish(StringCondition(Op, Operand, Tested, Condition.StringAttrib));
}
}  // namespace ContentFilterUnit
// end pending: content-filter conditions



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

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnitBlocks.h"
#include "Components/Lib/ObjectCollection.h"
#include "core/CommandUnitFiles.h"

// pending: attachment removal
namespace AntiVirusUnit {
namespace {

/// Name without the bytes below 32 and the characters no file name holds.
std::string FilterName(std::string_view Name) {
  std::string R;
  for (const char C : Name)
    if (static_cast<unsigned char>(C) >= 32 && std::string_view("\"'*/:<>?\\|").find(C) == std::string_view::npos)
      R += C;
  return R;
}

/// The header field Name ("content-type: ") of a block, any letter case.
MiscUnit::TAssocAnsiStringItem* Field(MimeUnit::TMimeBlock& B, std::string_view Name) {
  MimeUnit::TMailHeader& H = B.GetHeader();
  for (int I = 0; I < H.Count(); ++I)
    if (auto* F = dynamic_cast<MiscUnit::TAssocAnsiStringItem*>(H.Items(I)))
      if (rtl::LowerCase(F->Key()) == Name) return F;
  return nullptr;
}

std::string FieldValue(MimeUnit::TMimeBlock& B, std::string_view Name) {
  auto* F = Field(B, Name);
  return F ? F->GetValue() : std::string();
}

/// The file name of a part as written: "filename" of its disposition,
/// else "name" of its content type (encoded words decoded).
std::string RawPartName(MimeUnit::TMimeBlock& B) {
  std::string N = MimeUnit::GetHeaderItemItem("filename", FieldValue(B, "content-disposition: "), ';', true);
  if (N.empty()) N = MimeUnit::GetHeaderItemItem("name", FieldValue(B, "content-type: "), ';', true);
  return MimeUnit::DecodeMIMELine(N);
}

struct TRemoval {
  ObjectCollection::TObjectCollection& List;
  std::string MailFile;
  bool AllAttachments;
  bool MatchContentId;
  std::string_view Mask;
  int Parts = 0;
  bool Changed = false;

  bool Marked(const std::string& Name, const std::string& ContentId) const {
    if (AllAttachments) return true;
    for (int I = 0; I < List.Count(); ++I) {
      auto* A = dynamic_cast<TAttachmentObject*>(List.Objects(I));
      if (!A || A->ActionType != vtRemove || A->MailFile.Str() != MailFile) continue;
      if (rtl::LowerCase(FilterName(A->AttachmentName)) != rtl::LowerCase(Name)) continue;
      if (MatchContentId && rtl::Trim(A->ContentID) != ContentId) continue;
      return true;
    }
    return false;
  }

  void Rename(MimeUnit::TMimeBlock& B, const std::string& Raw, const std::string& Name) {
    std::string New(Mask);
    if (const std::size_t Star = New.find('*'); Star != std::string::npos) New.replace(Star, 1, Name);
    New = FilterName(New);
    for (const char* Key : {"content-type: ", "content-disposition: "}) {
      auto* F = Field(B, Key);
      if (!F || Raw.empty()) continue;
      std::string V = F->GetValue();
      for (std::size_t At = V.find(Raw); At != std::string::npos; At = V.find(Raw, At + New.size()))
        V.replace(At, Raw.size(), New);
      F->SetValue(V);
    }
    Changed = true;
  }

  /// Walks the parts of B, depth first.
  void Walk(MimeUnit::TMimeBlock& B) {
    for (int I = B.Count() - 1; I >= 1; --I) {
      auto* C = dynamic_cast<MimeUnit::TMimeBlock*>(B.Items(I));
      if (!C || C->Role != MimeUnit::mirPart || ++Parts > MaxRemovedAttachmentParts) continue;
      bool Nested = false;
      for (int J = 1; J < C->Count() && !Nested; ++J) Nested = dynamic_cast<MimeUnit::TMimeBlock*>(C->Items(J));
      if (Nested) {
        Walk(*C);
        continue;
      }
      const std::string Raw = RawPartName(*C);
      const std::string Name = FilterName(Raw);
      if (Name.empty() || !Marked(Name, rtl::Trim(FieldValue(*C, "content-id: ")))) continue;
      if (!Mask.empty()) {
        Rename(*C, Raw, Name);
      } else {
        B.Delete(I);
        Changed = true;
      }
    }
  }
};

/// Rewrites one message file; false when it could not be read or written.
bool RewriteMessage(TRemoval& R, const std::string& File, std::string* sOldFile) {
  const std::string Folder = File.substr(0, File.rfind('/') + 1);
  const std::string NewFile = CommandUnit::GetFileName(Folder, ".tmp", false);
  try {
    MimeUnit::TMail M;
    M.LoadEmail(File);
    R.Walk(M);
    if (!R.Changed) return true;
    M.SaveEmail(NewFile);
  } catch (const std::exception&) {
    FileUnit::DeleteFileUTF8(NewFile, false);
    return false;
  }
  if (sOldFile) {
    if (!FileUnit::MoveFileQuick(File, File + ".tmp", false)) {
      FileUnit::DeleteFileUTF8(NewFile, false);
      return false;
    }
    *sOldFile = File + ".tmp";
  }
  if (!FileUnit::MoveFile(NewFile, File, false)) {
    if (sOldFile) {
      FileUnit::MoveFileQuick(*sOldFile, File, false);
      sOldFile->clear();
    }
    FileUnit::DeleteFileUTF8(NewFile, false);
    return false;
  }
  return true;
}

}  // namespace

bool RemoveAttachments(ObjectCollection::TObjectCollection* Attachments, bool, bool AllAttachments,
                       std::string_view RenameAttach, std::string* sOldFile, bool MatchContentId) {
  if (!Attachments) return false;
  bool Reject = false, Remove = false;
  std::vector<std::string> Files;
  for (int I = 0; I < Attachments->Count(); ++I) {
    auto* A = dynamic_cast<TAttachmentObject*>(Attachments->Objects(I));
    if (!A) continue;
    Reject = Reject || A->ActionType == vtReject;
    Remove = Remove || A->ActionType == vtRemove;
    if (std::find(Files.begin(), Files.end(), A->MailFile.Str()) == Files.end()) Files.push_back(A->MailFile.Str());
  }
  if (sOldFile) sOldFile->clear();
  if (!Remove || Reject) return false;
  bool Result = true;
  for (const std::string& File : Files) {
    TRemoval R{*Attachments, File, AllAttachments, MatchContentId, RenameAttach};
    Result = RewriteMessage(R, File, sOldFile) && Result;
  }
  return Result;
}
}  // namespace AntiVirusUnit
// end pending: attachment removal


#include <filesystem>

// pending: content-filter rule files
namespace ContentFilterUnit {
bool LoadContentFilter(std::string_view FileName, TContentFilterRules& CF, bool) {
  CF.clear();
  std::error_code EC;
  const auto Size = std::filesystem::file_size(std::string(FileName), EC);
  if (!EC && Size > 0) CF.emplace_back();
  return !CF.empty();
}
bool CheckContentFilterConditions(SMTPUnit::TSMTPConnection& SMTPConnection,
                                  std::vector<TContentFilterCondition>& Conditions, TContentFilterRecord& CFR) {
  CFR.Conditions = &Conditions;
  if (Conditions.empty()) return false;
  for (auto& Condition : Conditions)
    if (!CheckContentFilterState(SMTPConnection, Condition, CFR, -1)) return false;
  return true;
}
}  // namespace ContentFilterUnit
// end pending: content-filter rule files

// pending: shared content-filter rule set
namespace ContentFilterUnit {
TContentFilterSingletonItem* TContentFilterSingelton::GetInstance() { return nullptr; }
void TContentFilterSingelton::ReleaseInstance(TContentFilterSingletonItem*& Item) { Item = nullptr; }
TContentFilterSingelton* GlobalContentSingleton = nullptr;
}  // namespace ContentFilterUnit
// end pending: shared content-filter rule set

// pending: GetFilterResult
namespace ContentFilterUnit {
bool GetFilterResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                     StructureUnit::TContainType& ContainType, std::string_view Value, std::string_view FBodyValue,
                     int32_t Flags, bool, int AccountIndex) {
  switch (HeaderType) {
    case StructureUnit::htBody:
    case StructureUnit::htBodyA:
    case StructureUnit::htAttachment:
    case StructureUnit::htStripAttachment:
    case StructureUnit::htRenameAttachment: {
      std::string Tested(FBodyValue);
      std::string Operand(Value), NewName;
      if (HeaderType == StructureUnit::htRenameAttachment) {
        const std::size_t Semi = Operand.find(';');
        NewName = Operand.substr(0, Semi);
        Operand = Semi == std::string::npos ? std::string() : rtl::Trim(Operand.substr(Semi + 1));
      }
      if ((Flags & 2) && Tested.find('<') != std::string::npos)
        Tested = XMLUnit::RemoveXMLTags(Tested, false, true, true);
      bool R = StringCondition(Positive(ContainType), Operand, Tested, Flags);
      if (IsNegative(ContainType)) R = !R;
      if (R && !FBodyValue.empty()) {
        if (HeaderType == StructureUnit::htStripAttachment)
          SMTPUnit::StripAllAttachments(SMTPConnection, nullptr, FBodyValue, {}, nullptr, false);
        else if (HeaderType == StructureUnit::htRenameAttachment && !NewName.empty())
          SMTPUnit::StripAllAttachments(SMTPConnection, nullptr, FBodyValue, NewName, nullptr, false);
      }
      return R;
    }
    case StructureUnit::htHasAttachment: return true;
    default: break;
  }
  TContentFilterCondition Condition;
  Condition.HeaderType = HeaderType;
  Condition.ContainType = ContainType;
  Condition.Contain = std::string(Value);
  Condition.StringAttrib = Flags;
  TContentFilterRecord CFR;
  return CheckContentFilterState(SMTPConnection, Condition, CFR, AccountIndex);
}
}  // namespace ContentFilterUnit
// end pending: GetFilterResult

