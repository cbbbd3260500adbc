// Fuzzes the readers of the global address list's outside input: member
// lines of a group listing and the remote list of a distributed domain
// (its HAB sections, their paths and cards). Any text must be read without
// a crash, within the card limit, and every address and path handed on
// must be one the folder synchronisation may use.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "groupware/GWAddressList.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 64 * 1024;
constexpr std::size_t kFuzzCardLimit = 64;

void CheckAddress(const std::string& A) {
  if (A.empty()) return;
  if (A.find('@') == std::string::npos) std::abort();
  for (const char C : A)
    if (static_cast<unsigned char>(C) <= 32 || C == '\\' || C == '"' || C == '[' || C == ']' ||
        (C >= 'A' && C <= 'Z'))
      std::abort();
}
/// A path the synchronisation may create: no part empty, "." or "..", no
/// "/" or control byte.
void CheckPath(std::string_view Path) {
  if (Path.empty()) return;
  size_t Pos = 0;
  while (true) {
    size_t End = Path.find('\\', Pos);
    const std::string_view Part = Path.substr(Pos, End == std::string_view::npos ? std::string_view::npos : End - Pos);
    if (Part.empty() || Part == "." || Part == "..") std::abort();
    for (const char C : Part)
      if (static_cast<unsigned char>(C) < 32 || C == '/') std::abort();
    if (End == std::string_view::npos) break;
    Pos = End + 1;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  // As member lines.
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    CheckAddress(GWAddressList::MemberLineAddress(Text.substr(Pos, End - Pos)));
    Pos = End + 1;
  }

  // As a remote list.
  size_t Dropped = 0;
  const auto Cards = GWAddressList::SplitRemoteGAL(Text, kFuzzCardLimit, &Dropped);
  if (Cards.size() > kFuzzCardLimit) std::abort();
  for (const GWAddressList::TRemoteGALCard& C : Cards) {
    if (GWAddressList::IsSafeHABPath(C.Path)) CheckPath(C.Path);
    GWAddressList::TRemoteGALMember M;
    if (GWAddressList::ReadRemoteGALCard(C.Text, M)) {
      if (M.Group) {
        if (M.Email.size() < 3 || M.Email.front() != '[' || M.Email.back() != ']') std::abort();
      } else {
        if (M.Email.empty()) std::abort();
        CheckAddress(M.Email);
      }
    }
  }
  return 0;
}
