#include "messaging/MessagingPending.h"

#include "platform/rtl/SysUtils.h"

// pending: instant-messaging addresses
namespace XMPPConstUnit {
bool IsXMPPURL(std::string_view Str) {
  std::string_view S = Str;
  while (!S.empty() && (S.front() == ' ' || S.front() == '<')) S.remove_prefix(1);
  return S.size() > 5 && rtl::LowerCase(S.substr(0, 5)) == "xmpp:";
}
}  // namespace XMPPConstUnit
// end pending: instant-messaging addresses
