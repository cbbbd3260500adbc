// The JID parser on arbitrary text: a parsed address prints as text that
// parses back to itself; keys and comparisons agree; node escaping
// round-trips.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messaging/XMPPConstUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace XMPPConstUnit;
  if (Size > 8192) return 0;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  TJID J;
  TJIDError E = jeNone;
  if (ParseJID(Text, J, &E)) {
    const std::string Printed = JIDToString(J);
    TJID Again;
    if (!ParseJID(Printed, Again) || JIDToString(Again) != Printed) std::abort();
    if (JIDKey(Text) != JIDToString(J, true)) std::abort();
    if (!SameJID(Text, Printed) || !SameBareJID(Text, Printed)) std::abort();
    if (J.Node.size() > JIDMaxPartLength || J.Domain.empty() || J.Resource.size() > JIDMaxPartLength)
      std::abort();
  } else if (E == jeNone || !J.Domain.empty()) {
    std::abort();
  }
  if (JIDKey(JIDKey(Text)) != JIDKey(Text)) std::abort();
  if (UnescapeJIDNode(EscapeJIDNode(Text)) != Text) std::abort();
  (void)GetJIDString(Text);
  (void)IsXMPPURL(Text);
  return 0;
}
