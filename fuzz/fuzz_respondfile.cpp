// Fuzzes the reader and rewriter of "respond.dat", the list of senders an
// auto-responder answered, which may be damaged on the disk. The input's
// first line is the sender, the rest the file. After recording the sender,
// the file names it with the day given, and every other sender it named
// before is still there with its line as it was.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitResponder.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 64 * 1024;

std::set<std::string> Lines(std::string_view Text) {
  std::set<std::string> R;
  std::size_t Pos = 0;
  while (Pos < Text.size()) {
    std::size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    std::string_view L = Text.substr(Pos, End - Pos);
    if (!L.empty() && L.back() == '\r') L.remove_suffix(1);
    if (!rtl::Trim(L).empty()) R.emplace(L);
    Pos = End + 1;
  }
  return R;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
  const std::size_t LF = Input.find('\n');
  if (LF == std::string_view::npos) return 0;
  // The address as the responder keys it: lower-case, in angle brackets.
  std::string Address = "<" + rtl::LowerCase(std::string(Input.substr(0, LF))) + ">";
  if (Address.find_first_of(";\r\n") != std::string::npos) return 0;
  const std::string_view Content = Input.substr(LF + 1);

  SMTPUnit::FindRespondEntry(Content, Address);
  const std::string Updated = SMTPUnit::UpdateRespondContent(Content, Address, 46204);
  const SMTPUnit::TRespondEntry E = SMTPUnit::FindRespondEntry(Updated, Address);
  if (!E.Found || E.Day != 46204) std::abort();
  const std::set<std::string> After = Lines(Updated);
  for (const std::string& L : Lines(Content)) {
    const std::string Key = rtl::LowerCase(rtl::Trim(std::string_view(L).substr(0, L.find(';'))));
    if (Key != rtl::Trim(Address) && !After.count(L)) std::abort();
  }
  // Recording again changes nothing.
  if (SMTPUnit::UpdateRespondContent(Updated, Address, 46204) != Updated) std::abort();
  return 0;
}
