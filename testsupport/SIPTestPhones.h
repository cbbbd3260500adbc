#pragma once
// Phones of the call tests: sipp UASes entered in the test host's location
// service as bindings of svc@127.0.0.1 (through the registrar's own entry
// when the service has one, else straight into its list).

#include <memory>
#include <string>

#include "voip/SIPServer.h"

namespace testsupport {

/// Registers a phone of svc@127.0.0.1 at 127.0.0.1:Port over UDP: through
/// the registrar's own entry when it has one, else into its list.
template <class TService>
void AddPhone(TService& L, uint16_t Port) {
  rtl::TCriticalSectionScope G(L.CS);
  if constexpr (requires { L.Locations; }) {
    if (L.Locations.empty()) {
      auto Loc = std::make_unique<SIPUnit::TSIPLocation>();
      Loc->Email = "svc@127.0.0.1";
      L.Locations.push_back(std::move(Loc));
    }
    SIPUnit::TSIPContact C;
    C.IP = "127.0.0.1";
    C.Port = Port;
    C.Transport = "UDP";
    L.Locations[0]->Contacts.push_back(C);
  } else {
    const std::string P = std::to_string(Port);
    SIPUnit::TSIPInfo Info;
    Info.Data = "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + P +
                ";branch=z9hG4bKreg" + P + "\r\nFrom: <sip:svc@127.0.0.1>;tag=r" + P +
                "\r\nTo: <sip:svc@127.0.0.1>\r\nCall-ID: reg-" + P + "\r\nCSeq: 1 REGISTER\r\n"
                "Contact: <sip:svc@127.0.0.1:" + P + ">\r\nExpires: 300\r\nContent-Length: 0\r\n\r\n";
    Info.Command = "REGISTER";
    Info.RemoteAddress = "127.0.0.1";
    Info.RemotePort = Port;
    Info.Transport = "UDP";
    L.Add(Info, "reg-" + P, "svc@127.0.0.1", "svc", "127.0.0.1", nullptr, false);
  }
}

/// Drops every location.
template <class TService>
void ClearPhones(TService& L) {
  rtl::TCriticalSectionScope G(L.CS);
  if constexpr (requires { L.Locations; }) {
    L.Locations.clear();
  } else {
    while (auto* Location = L.Find("svc@127.0.0.1")) L.RemoveService(Location);
  }
}

}  // namespace testsupport
