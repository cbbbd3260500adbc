/*
 * Runs the external filter of a rule, which is a library, an executable or a URL, and turns the
 * outcome into a yes or no. CheckExternalContentFilterState picks the kind; a program that fails
 * to start or runs too long, or a library without a full path, counts as no. Data for a filter
 * library travels in a buffer of numbered items that AddItem writes and GetItem reads.
 * CallLusenProc2 sends the connection's details that way and reads back a reply text and a score,
 * which it adds to the connection's spam totals.
 */
#include "filters/FiltersUnit.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitFilters.h"
#include "smtp/SMTPUnitRecord.h"

namespace FiltersUnit {

// In milliseconds, so 600000, or ten minutes. An executable that reaches the limit gives no
// verdict.
uint32_t ExternalFilterTimeOut = 10 * 60 * 1000;

namespace {

/// Reason bit of a score from a filter library ("StaticFilter").
constexpr uint16_t StaticFilterReason = 16;

void LogSystem(std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", Text, StructureUnit::ltDebug);
}

/// A value for one log line: cut short, line breaks shown as blanks.
std::string ForLog(std::string_view S) {
  std::string R(S.substr(0, 255));
  for (char& C : R)
    if (C == '\r' || C == '\n') C = ' ';
  return R;
}

std::vector<std::string> SplitItems(std::string_view Line) {
  std::vector<std::string> Items;
  const std::string Text(Line);
  const char* P = Text.c_str();
  for (;;) {
    std::string Item;
    const char* Next = SystemUnit::GetParamPChar(P, Item);
    if (!Item.empty()) Items.push_back(Item);
    // Stops at the end of the text, and also when the parser did not advance, which would
    // otherwise loop forever.
    if (Next == P || *Next == '\0') break;
    P = Next;
  }
  return Items;
}

}  // namespace

// An item is a code and a length, each two bytes with the low one first, then the text and a zero
// byte that the length includes: code 8 with "1" is 08 00 02 00 31 00. The text is cut before its
// length is narrowed to 16 bits.
void AddItem(std::string& Buffer, uint16_t Code, std::string_view Text) {
  const std::string_view V = Text.substr(0, std::min(Text.size(), kMaxItemText));
  const auto Len = static_cast<uint16_t>(V.size() + 1);
  Buffer += static_cast<char>(Code & 0xFF);
  Buffer += static_cast<char>(Code >> 8);
  Buffer += static_cast<char>(Len & 0xFF);
  Buffer += static_cast<char>(Len >> 8);
  Buffer.append(V);
  Buffer += '\0';
}

// The walk is bounded by kResultBufferSize, not by Size, which is only checked for 0, so Buffer
// must really hold that many bytes. A code of 0 or a length running past the end stops the search
// with Found false.
std::string GetItem(const unsigned char* Buffer, int32_t Size, uint16_t Code, bool DoTrim, bool& Found) {
  Found = false;
  if (Size == 0) return {};
  std::size_t Pos = 0;
  while (Pos + 4 <= kResultBufferSize) {
    const auto C = static_cast<uint16_t>(Buffer[Pos] | (Buffer[Pos + 1] << 8));
    const auto L = static_cast<uint16_t>(Buffer[Pos + 2] | (Buffer[Pos + 3] << 8));
    if (C == 0) return {};
    Pos += 4;
    if (L > kResultBufferSize - Pos) return {};
    if (C == Code) {
      Found = true;
      std::string V(reinterpret_cast<const char*>(Buffer + Pos), L);
      // Item 505 is binary and may hold zero bytes: a score of 5 is 05 00 00 00 and would shrink
      // to one byte if cut here.
      if (Code != 505)
        if (const std::size_t Z = V.find('\0'); Z != std::string::npos) V.erase(Z);
      if (DoTrim) V = rtl::Trim(V);
      return V.substr(0, 255);
    }
    Pos += L;
  }
  return {};
}

int32_t CallLusenProc2(void* Proc, const SMTPUnit::TExternalFilter& EF, SMTPUnit::TSMTPConnection* SMTPStruct,
                       rtl::TShortString<255>& ResultStr) {
  ResultStr.Assign("");
  if (!Proc) return 0;
  // Zeroed so that a library that writes nothing leaves code 0 in front, which GetItem reads as
  // the end.
  unsigned char Out[kResultBufferSize] = {};
  int32_t Size = kResultBufferSize;
  std::string In;
  const std::string_view FileName(EF.szFileName, strnlen(EF.szFileName, sizeof EF.szFileName));
  AddItem(In, 7, FileName);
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
  AddItem(In, 0, {});
  using TProc2 = int32_t (*)(void*, void*, int32_t*);
  const int32_t Result = reinterpret_cast<TProc2>(Proc)(In.data(), Out, &Size);
  bool Found = false;
  if (Result != 0) {
    // Items "550", "5.7.1" and "Blocked" give "550 5.7.1 Blocked"; the text alone gives "554 5.7.1
    // Blocked", and with neither code nor text the reply stays empty.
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
      if (Found && !Text.empty()) R = "554 5.7.1 " + Text;
    }
    ResultStr.Assign(std::string_view(R).substr(0, 255));
  }
  // The score counts whatever Result is, so a library can return 0 and still raise or lower the
  // total.
  if (SMTPStruct) {
    const std::string Score = GetItem(Out, Size, 505, false, Found);
    if (Found && Score.size() >= 4) {
      const auto* B = reinterpret_cast<const unsigned char*>(Score.data());
      // The bytes are joined as unsigned values, low byte first, and only then made signed: FE FF
      // FF FF gives -2.
      const auto S = static_cast<int32_t>(static_cast<uint32_t>(B[0]) | (static_cast<uint32_t>(B[1]) << 8) |
                                          (static_cast<uint32_t>(B[2]) << 16) | (static_cast<uint32_t>(B[3]) << 24));
      SMTPStruct->SpamHits += S;
      SMTPStruct->AddGlobalSpamReason(StaticFilterReason);
      SMTPStruct->OtherScore += S;
      AntiSpamUnit::SetScoreAction(*SMTPStruct, true, S < 0);
    }
  }
  return Result;
}

// The text takes one of three forms, tested in this order: with "%" its variables are expanded,
// with "|" only the part before the bar is used, and otherwise the message file is added as the
// last argument.
std::vector<std::string> ExternalFilterArguments(SMTPUnit::TSMTPConnection& SMTPConnection,
                                                 std::string_view FilterFile) {
  std::vector<std::string> Argv;
  if (FilterFile.find('%') != std::string_view::npos) {
    // Splitting comes before expansion, so a value containing blanks stays one argument.
    for (const std::string& Item : SplitItems(FilterFile))
      Argv.push_back(SystemVariableUnit::HandleResponseString(SMTPConnection, Item, false, false));
  } else if (const std::size_t Bar = FilterFile.find('|'); Bar != std::string_view::npos) {
    Argv = SplitItems(FilterFile.substr(0, Bar));
  } else {
    Argv = SplitItems(FilterFile);
    Argv.push_back(SMTPConnection.FileName.Str());
  }
  return Argv;
}

}  // namespace FiltersUnit

namespace ContentFilterUnit {

bool CheckExternalContentFilterState(SMTPUnit::TSMTPConnection& SMTPConnection,
                                     StructureUnit::TExternalFilterType ExternalFilterType,
                                     std::string_view ExternalFilterFile) {
  switch (ExternalFilterType) {
    case StructureUnit::eftStdCall:
    case StructureUnit::eftCdecl: {
      // A library is opened by its full path only (a bare name lies in the
      // configuration folder), never through a library search path.
      const std::string Library = CommandUnit::GetFilePath(
          ExternalFilterFile.substr(0, std::min<std::size_t>(ExternalFilterFile.size(), 255)));
      if (!SystemUnit::IsFullPath(Library)) {
        FiltersUnit::LogSystem("Filter library " + FiltersUnit::ForLog(Library) + " has no full path, not loaded");
        return false;
      }
      rtl::TShortString<255> Name;
      Name.Assign(std::string_view(Library).substr(0, 255));
      bool Verdict = false;
      SMTPUnit::ExecuteDLL(SMTPConnection, Name, ExternalFilterType == StructureUnit::eftCdecl, Verdict);
      return Verdict;
    }
    case StructureUnit::eftExecutable: {
      const std::vector<std::string> Argv = FiltersUnit::ExternalFilterArguments(SMTPConnection, ExternalFilterFile);
      std::string Shown;
      for (const std::string& A : Argv) Shown += (Shown.empty() ? "" : " ") + ("\"" + A + "\"");
      uint32_t ExitCode = SystemUnit::INFINITE;
      const bool Started =
          !Argv.empty() && SystemUnit::ExecuteModal(Argv, ExitCode, FiltersUnit::ExternalFilterTimeOut);
      // INFINITE is the starting value of ExitCode, so finding it still there means that no exit
      // code arrived, even though the program was started.
      if (!Started || ExitCode == SystemUnit::INFINITE) {
        FiltersUnit::LogSystem("Executable " + FiltersUnit::ForLog(Shown) + " Failure" +
                                   (Started ? " (stopped at the time limit, no verdict)" : ""));
        return false;
      }
      FiltersUnit::LogSystem("Executable " + FiltersUnit::ForLog(Shown) + " Success [" +
                                 std::to_string(ExitCode) + "]");
      return ExitCode != 0;
    }
    case StructureUnit::eftURL:
      return SMTPUnit::ExecuteURL(SMTPConnection, std::string(ExternalFilterFile), CommandUnit::ltSMTP, false);
    default:
      return false;
  }
}

}  // namespace ContentFilterUnit
