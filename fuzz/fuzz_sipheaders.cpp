// The SIP header routines on any message text and any header name: every
// lookup, add, removal and replacement answers without a crash, and a
// removal of every line of a name leaves nothing to find under it.
// Input: the header name, a line feed, then the message text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "voip/SIPUnitHeaders.h"

namespace {
constexpr std::size_t kMaxInput = 8192;

void Check(bool Ok) {
  if (!Ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const std::size_t LF = In.find('\n');
  const std::string Item = LF == std::string_view::npos ? std::string("Via: ") : std::string(In.substr(0, LF));
  const std::string Text(LF == std::string_view::npos ? In : In.substr(LF + 1));

  std::vector<std::string> Values;
  for (const std::string& Name : {Item, std::string("Via: "), std::string("X-Other: ")}) {
    SIPUnit::SIPGetHeader(Text, Name, true, true);
    SIPUnit::SIPGetHeader(Text, Name, true, false);
    const std::string All = SIPUnit::SIPGetHeader(Text, Name, false, false);
    const bool Some = SIPUnit::SIPGetHeaders(Text, Name, Values);
    for (const std::string& V : Values) Check(!V.empty() && V.find('\n') == std::string::npos);
    Check(Some == !Values.empty());
    std::string C;
    if (!SIPUnit::SIPGetCompressedHeader(Name, C)) {
      // A name without a compact form: once every line went, none is found.
      std::string D = Text;
      SIPUnit::SIPRemoveHeader(D, Name, false, false);
      Check(SIPUnit::SIPGetHeader(D, Name, false, false).empty());
    }
    std::string D = Text;
    SIPUnit::SIPRemoveHeader(D, Name, true, true);
    D = Text;
    SIPUnit::SIPReplaceHeader(D, Name, "value", true, true);
    D = Text;
    SIPUnit::SIPReplaceHeader(D, Name, "value", false, false);
    D = Text;
    SIPUnit::SIPReplaceHeaderWithAttributes(D, Name, "<sip:x@y>", true);
    D = Text;
    Check(SIPUnit::SIPAddHeader(D, Name, All, true));
    Check(SIPUnit::SIPSetResponse(D, "SIP/2.0 200 OK"));
    Check(D.rfind("SIP/2.0 200 OK\r\n", 0) == 0);
  }
  return 0;
}
