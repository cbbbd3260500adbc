#pragma once
// Bindings put straight into the registrar's location service, as a
// REGISTER with checked credentials would make them (tests only).

#include <cstdint>
#include <string>

#include "voip/SIPUnit.h"

namespace testsupport {

/// Binds Contact (a SIP URI) for Email, as registered from IP:Port over
/// Transport with checked credentials. Route: "Via"-derived route of the
/// binding (empty for a direct peer). True when the binding was made.
inline bool SIPTestBind(SIPUnit::TSIPLocationService& Service, const std::string& Email, const std::string& Contact,
                        const std::string& IP, uint16_t Port, const std::string& Transport = "UDP",
                        const std::string& CallID = {}) {
  const std::string Domain = Email.substr(Email.find('@') + 1);
  const std::string Id = CallID.empty() ? "bind-" + Contact + "@test" : CallID;
  SIPUnit::TSIPInfo Info;
  Info.Data = "REGISTER sip:" + Domain + " SIP/2.0\r\nVia: SIP/2.0/" + Transport + " " + IP + ":" +
              std::to_string(Port) + ";branch=z9hG4bKbind\r\nMax-Forwards: 70\r\nTo: <sip:" + Email +
              ">\r\nFrom: <sip:" + Email + ">;tag=bind\r\nCall-ID: " + Id + "\r\nCSeq: 1 REGISTER\r\nContact: <" +
              Contact + ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
  Info.RemoteAddress = IP;
  Info.RemotePort = Port;
  Info.Transport = Transport;
  Info.Command = "REGISTER";
  return Service.Add(Info, Id, Email, Email.substr(0, Email.find('@')), Domain, nullptr, false);
}

/// Removes the location of Email (every binding), when there is one.
inline void SIPTestUnbind(SIPUnit::TSIPLocationService& Service, const std::string& Email) {
  rtl::TCriticalSectionScope Guard(Service.CS);
  if (SIPUnit::TSIPLocation* L = Service.Find(Email)) Service.RemoveService(L);
}

}  // namespace testsupport
