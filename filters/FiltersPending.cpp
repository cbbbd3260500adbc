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


// pending: external filters
#include <filesystem>

#include "smtp/SMTPUnitFilters.h"

namespace FiltersUnit {
namespace {
constexpr std::size_t ResultBufferSize = 1024;

void AddItem(std::string& Buffer, uint16_t Code, std::string_view Text) {
  const std::string_view V = Text.substr(0, std::min<std::size_t>(Text.size(), 65534));
  const uint16_t Len = static_cast<uint16_t>(V.size() + 1);
  Buffer += static_cast<char>(Code & 0xFF);
  Buffer += static_cast<char>(Code >> 8);
  Buffer += static_cast<char>(Len & 0xFF);
  Buffer += static_cast<char>(Len >> 8);
  Buffer.append(V);
  Buffer += '\0';
}

/// The data of reply item Code; Found tells whether it is there.
std::string GetItem(const unsigned char* Buf, int32_t Size, uint16_t Code, bool DoTrim, bool& Found) {
  Found = false;
  if (Size == 0) return {};
  std::size_t Pos = 0;
  while (Pos + 4 <= ResultBufferSize) {
    const uint16_t C = static_cast<uint16_t>(Buf[Pos] | (Buf[Pos + 1] << 8));
    const uint16_t L = static_cast<uint16_t>(Buf[Pos + 2] | (Buf[Pos + 3] << 8));
    if (C == 0) return {};
    Pos += 4;
    if (Pos + L > ResultBufferSize) return {};
    if (C == Code) {
      Found = true;
      std::string V(reinterpret_cast<const char*>(Buf + Pos), L);
      if (const std::size_t Z = V.find('\0'); Z != std::string::npos) V.erase(Z);
      if (DoTrim) V = rtl::Trim(V);
      return V.substr(0, 255);
    }
    Pos += L;
  }
  return {};
}
}  // namespace

int32_t CallLusenProc2(void* Proc, const SMTPUnit::TExternalFilter& EF, SMTPUnit::TSMTPConnection* SMTPStruct,
                       rtl::TShortString<255>& ResultStr) {
  ResultStr.Assign("");
  if (!Proc) return 0;
  unsigned char Out[ResultBufferSize] = {};
  int32_t Size = ResultBufferSize;
  std::string In;
  AddItem(In, 7, EF.szFileName);
  if (SMTPStruct) {
    SMTPUnit::TSMTPConnection& C = *SMTPStruct;
    AddItem(In, 1, C.RemoteAddress.View());
    AddItem(In, 2, C.From.View());
    AddItem(In, 6, C.DynamicHost);
    AddItem(In, 9, C.DynamicHost);
    AddItem(In, 8, C.Auth ? "1" : "0");
    AddItem(In, 10, C.IsLocalIP ? "1" : "0");
    AddItem(In, 11, C.SSL ? "1" : "0");
    AddItem(In, 3, C.Recipient);
    AddItem(In, 12, C.LocalAddress.View());
  }
  In.append(4, '\0');
  using TProc2 = int32_t (*)(void*, void*, int32_t*);
  const int32_t Result = reinterpret_cast<TProc2>(Proc)(In.data(), Out, &Size);
  if (Size < 0 || Size > static_cast<int32_t>(ResultBufferSize)) Size = ResultBufferSize;
  bool Found = false;
  if (Result != 0) {
    std::string R;
    const std::string Code = GetItem(Out, Size, 500, true, Found);
    if (Found) {
      R = Code + " ";
      bool Has501 = false;
      const std::string Enhanced = GetItem(Out, Size, 501, true, Has501);
      if (Has501) R += Enhanced + " ";
      R += GetItem(Out, Size, 502, true, Found);
    } else {
      const std::string Text = GetItem(Out, Size, 502, true, Found);
      if (!Text.empty()) R = "554 5.7.1 " + Text;
    }
    ResultStr.Assign(R.substr(0, 255));
  }
  if (SMTPStruct) {
    const std::string Score = GetItem(Out, Size, 505, false, Found);
    if (Found && Score.size() >= 4) {
      const auto* B = reinterpret_cast<const unsigned char*>(Score.data());
      const int32_t S = static_cast<int32_t>(static_cast<uint32_t>(B[0]) | (static_cast<uint32_t>(B[1]) << 8) |
                                             (static_cast<uint32_t>(B[2]) << 16) |
                                             (static_cast<uint32_t>(B[3]) << 24));
      SMTPStruct->SpamHits += S;
      SMTPStruct->OtherScore += S;
      SMTPStruct->AddGlobalSpamReason(16);
    }
  }
  return Result;
}
}  // namespace FiltersUnit

namespace ContentFilterUnit {
bool CheckExternalContentFilterState(SMTPUnit::TSMTPConnection& SMTPConnection,
                                     StructureUnit::TExternalFilterType ExternalFilterType,
                                     std::string_view ExternalFilterFile) {
  switch (ExternalFilterType) {
    case StructureUnit::eftStdCall:
    case StructureUnit::eftCdecl: {
      rtl::TShortString<255> Name{};
      Name.Assign(ExternalFilterFile.substr(0, std::min<std::size_t>(ExternalFilterFile.size(), 255)));
      bool Verdict = false;
      SMTPUnit::ExecuteDLL(SMTPConnection, Name, ExternalFilterType == StructureUnit::eftCdecl, Verdict);
      return Verdict;
    }
    case StructureUnit::eftURL:
      return SMTPUnit::ExecuteURL(SMTPConnection, std::string(ExternalFilterFile), CommandUnit::ltSMTP, false);
    default:
      return false;
  }
}
}  // namespace ContentFilterUnit
// end pending: external filters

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
  if (Conditions.empty()) return false;
  for (auto& Condition : Conditions)
    if (!CheckContentFilterState(SMTPConnection, Condition, CFR, -1)) return false;
  return true;
}
}  // namespace ContentFilterUnit
// end pending: content-filter rule files

// pending: notification filters
namespace ContentFilterUnit {
bool GetFilterResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                     StructureUnit::TContainType& ContainType, std::string_view Value, int Index) {
  TContentFilterCondition Condition;
  Condition.HeaderType = HeaderType;
  Condition.ContainType = ContainType;
  Condition.Contain = std::string(Value);
  TContentFilterRecord CFR;
  return CheckContentFilterState(SMTPConnection, Condition, CFR, Index);
}
bool GetFilterBodyResult(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::THeaderType& HeaderType,
                         StructureUnit::TContainType& ContainType, std::string_view Value, TContentFilterRecord& CFR) {
  TContentFilterCondition Condition;
  Condition.HeaderType = HeaderType;
  Condition.ContainType = ContainType;
  Condition.Contain = std::string(Value);
  return CheckContentFilterState(SMTPConnection, Condition, CFR, -1);
}
}  // namespace ContentFilterUnit
// end pending: notification filters


// pending: CustomContentFilter
namespace ContentFilterUnit {
uint8_t CustomContentFilter(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FilterFile, bool* OKPtr,
                            XMLUnit::TXMLObject* XML, bool* AnyConditionMet) {
  if (AnyConditionMet) *AnyConditionMet = false;
  TContentFilterRules CF;
  const bool OK = !XML && LoadContentFilter(FilterFile, CF, false);
  if (OKPtr) *OKPtr = OK;
  if (!OK) return 0;
  TContentFilterRecord CFR;
  for (auto& Rule : CF)
    if (CheckContentFilterConditions(SMTPConnection, Rule.Conditions, CFR)) {
      if (AnyConditionMet) *AnyConditionMet = true;
      break;
    }
  return 0;
}
}  // namespace ContentFilterUnit
// end pending: CustomContentFilter
