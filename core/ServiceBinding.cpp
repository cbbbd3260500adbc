/*
 * Gives an outgoing socket its local address, from the host's setting or else the system's bind
 * list.
 */
#include "core/ServiceBinding.h"

#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"

namespace ServiceBinding {

std::string FOutgoingBind;

void SetClientSocketAddress(SocketsUnit::TCustomWinSocket& Socket) {
  if (!FOutgoingBind.empty()) {
    Socket.SetAddress(std::string_view(FOutgoingBind).substr(0, 255));
    return;
  }
  const std::string BindIP = StructureUnit::GetSystemBindIP();
  // Without a semicolon, find yields npos and the whole string is taken.
  const std::string First = rtl::Trim(std::string_view(BindIP).substr(0, BindIP.find(';')));
  if (!First.empty() && First != "127.0.0.1") Socket.SetAddress(First);
}

}  // namespace ServiceBinding
