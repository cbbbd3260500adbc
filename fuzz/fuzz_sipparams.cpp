// Header parameters ("tag", "branch", digest fields) on any header value:
// the reader answers without a crash and never returns more than it read,
// and the removal never grows the text.
// Input: the parameter name, a line feed, then the header value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "voip/SIPUnitHeaders.h"

namespace {
constexpr std::size_t kMaxInput = 4096;

void Check(bool Ok) {
  if (!Ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const std::size_t LF = In.find('\n');
  const std::string_view Item = LF == std::string_view::npos ? std::string_view("tag") : In.substr(0, LF);
  const std::string_view Header = LF == std::string_view::npos ? In : In.substr(LF + 1);
  for (const char Separator : {';', ','}) {
    const std::string Value = SIPUnit::SIPGetHeaderItem(Header, Item, Separator);
    Check(Value.size() <= Header.size());
    Check(Value.empty() || Header.find(Value) != std::string_view::npos);
    std::string H(Header);
    SIPUnit::SIPRemoveHeaderItem(H, Item, Separator);
    Check(H.size() <= Header.size());
  }
  return 0;
}
