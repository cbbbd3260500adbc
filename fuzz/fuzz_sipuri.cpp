// Request URIs and addresses on any text: filtering, retargeting,
// completing a domain, branches and pattern matching (the plain modes)
// answer without a crash; a target without blanks becomes the start line's URI.
// Input: the message text, a 0xFF byte, then the target or pattern.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "voip/SIPUnitHeaders.h"
#include "voip/SIPUnitURI.h"

namespace {
constexpr std::size_t kMaxInput = 4096;

void Check(bool Ok, int Line = __builtin_LINE()) {
  if (!Ok) {
    std::fprintf(stderr, "check failed at line %d\n", Line);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const std::size_t Cut = In.find('\xFF');
  const std::string Text(In.substr(0, Cut));
  std::string Other(Cut == std::string_view::npos ? std::string_view() : In.substr(Cut + 1));
  // No "$" in the target: it is no replacement with groups. (A "$" in the
  // message's own address still sends the target to the regular-expression
  // library as a pattern; what a pattern may cost to compile is bounded
  // there.)
  std::erase(Other, '$');

  for (const bool A : {false, true})
    for (const bool B : {false, true}) {
      SIPUnit::SIPFilterAddress(Text, A, B, !A);
      SIPUnit::SIPFormatURI(Text, B);
    }
  const std::string Branch = SIPUnit::SIPGetBranchID(Text, Other);
  Check(Branch.size() == 39 && Branch.rfind("z9hG4bK", 0) == 0);

  SIPUnit::TSIPInfo Info;
  Info.Data = Text;
  Info.URIAddress = SIPUnit::SIPFilterAddress(Text, true, false, true);
  SIPUnit::SIPUpdateHost(Info);
  std::string Address = Other;
  SIPUnit::SIPCheckDomain(Address, &Info, "example.com");
  Check(Address.empty() || Address.find('@') != std::string::npos);
  Check(Address.find('@') == Address.rfind('@'));
  const std::string NewURI = SIPUnit::SIPUpdateURI(Info.Data, Other, true, &Info);
  const std::size_t LF = Info.Data.find('\n');
  // A target without blanks and control bytes is the start line's URI.
  if (std::none_of(Other.begin(), Other.end(), [](char C) { return static_cast<unsigned char>(C) <= 32; }))
    Check(LF != std::string::npos && NewURI.find('\n') == std::string::npos && Info.Data.substr(0, LF + 1).find(NewURI) != std::string::npos);
  SIPUnit::SIPUpdateContact(Info, "");
  for (const SIPUnit::TSIPRegex Mode :
       {SIPUnit::siprEquals, SIPUnit::siprStarts, SIPUnit::siprEnds, SIPUnit::siprContains}) {
    SIPUnit::SIPURIMatch(Text, Other, Mode, false);
    SIPUnit::TSIPInfo Copy = Info;
    SIPUnit::SIPReplaceAddress(Copy, "", Other, Mode, true);
  }
  return 0;
}
