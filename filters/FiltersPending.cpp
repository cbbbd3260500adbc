#include "filters/FiltersPending.h"

#include "filters/ContentFilterUnitConditions.h"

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

// pending: per-message filter record
namespace ContentFilterUnit {
using namespace StructureUnit;

namespace {
constexpr int BodyTextMax = 1024 * 1024;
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

bool GetFilterBodyResult(SMTPUnit::TSMTPConnection& SMTPConnection, THeaderType& HeaderType,
                         TContainType& ContainType, uint8_t Flags, std::string_view Value, TContentFilterRecord& CFR) {
  if (HeaderType == htBody || HeaderType == htBodyA) {
    GetContentFilterRecordInfo(SMTPConnection, HeaderType, ContainType, CFR);
    return GetFilterResult(SMTPConnection, HeaderType, ContainType, Value, CFR.BodyText, Flags, false, -1);
  }
  return ContainType == ctIsNot || ContainType == ctNoContain || ContainType == ctNoStart || ContainType == ctNoEnd ||
         ContainType == ctNoContainList || ContainType == ctNoRegEx || ContainType == ctNoContainFile;
}
}  // namespace ContentFilterUnit
// end pending: per-message filter record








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



