// Fuzzes the group file parser: the input (after a mode byte and a query
// line) becomes "groups.dat" of a private configuration folder, and the
// membership test, the expansion and the group hashes run over it. Each
// must answer without a crash or an endless walk, also where groups name
// each other through address-list lines. File references ("{")
// are turned into ordinary text so that the run reads no other file.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/ServicesFuncUnit.h"
#include "fuzz/FuzzTempFolder.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16384;

char FolderPath[] = "/tmp/fuzz-patterns-XXXXXX";

const std::string& Folder() { return fuzzsupport::TempFolder(FolderPath); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const uint8_t Mode = Data[0];
  std::string Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  for (char& C : Text)
    if (C == '{') C = '(';
  const size_t Eol = Text.find('\n');
  const std::string Query = Text.substr(0, Eol);
  const std::string File = Eol == std::string::npos ? std::string() : Text.substr(Eol + 1);

  CommandUnit::ConfigPath = Folder();
  const std::string Path = Folder() + "groups.dat";
  if (std::FILE* F = std::fopen(Path.c_str(), "wb")) {
    std::fwrite(File.data(), 1, File.size(), F);
    std::fclose(F);
  }
  PatternUnit::ClearPatternList();

  const size_t Space = Query.find(' ');
  const std::string Group = Query.substr(0, Space);
  const std::string Item = Space == std::string::npos ? std::string("a@b.c") : Query.substr(Space + 1);
  const char* IP = (Mode & 32) ? "::3" : "10.1.2.3";
  PatternUnit::IsInPattern(Item, Group, (Mode & 1) ? IP : "", false, Mode & 2, Mode & 4, Mode & 8, nullptr);
  // Address lists whose items name groups again ("::1;[other]"): the
  // group walk and the list check in turn, as the access checks run them.
  CommandUnit::CheckFirewall(IP, ServicesFuncUnit::stNone, Group);
  PatternUnit::IsInPattern(Item, Path, "", true, Mode & 2, Mode & 4, Mode & 8, nullptr);
  PatternUnit::ExpandPattern(Group, ';');
  PatternUnit::ExpandPatternList(Query, (Mode & 16) ? ',' : ';');
  if (PatternUnit::TPatternItem* P = PatternUnit::GetPatternItem(Path)) {
    std::vector<std::string> Groups;
    P->GetItemGroups(Item, Groups);
    if (P->Release()) delete P;
  }
  return 0;
}
