/*
 * A zero-timeout poll gives the answer; POLLNVAL for a bad handle lies outside the mask and yields
 * false.
 */
#include "platform/rtl/SocketState.h"

#include <poll.h>

namespace rtl {

bool SocketPeerClosed(int Handle) {
  if (Handle < 0) return false;
  pollfd P{Handle, static_cast<short>(POLLRDHUP), 0};
  if (::poll(&P, 1, 0) != 1) return false;
  return (P.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace rtl
