// The trunk's reader of a provider's challenge (401/407) and of a request's
// credentials, with the realm rewrite, followed by the digest answer built
// from what was read: no crash, the answer names the nonce it was given,
// and its nonce count is eight hexadecimal digits.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "voip/SIPGatewayUnit.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 64 * 1024) return 0;
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  SIPServer::TSIPServer Server;
  Server.ParseData(Text, nullptr, nullptr);
  SIPUnit::TSIPInfo& Info = Server.Info;
  static SIPGatewayUnit::TSIPGateway Trunk;
  Trunk.Struct.User = "trunkuser";
  Trunk.Struct.Pass = "secret";
  bool Proxy = false;
  std::string Header, Nonce, Opaque, Realm, Qop;
  if (!Trunk.ProcessAuthorization(Info, Proxy, Header, Nonce, Opaque, Realm, Qop, Size % 2 ? "provider.test" : ""))
    return 0;
  if (!Qop.empty() && Qop != "auth") std::abort();
  const std::string Answer = Trunk.GetAuthorization("sip:provider.test", "REGISTER", Nonce, Opaque, Realm, Qop);
  if (Nonce.empty() != Answer.empty()) std::abort();
  if (!Qop.empty() && !Nonce.empty()) {
    const std::size_t At = Answer.rfind(",nc=");
    if (At == std::string::npos || Answer.size() < At + 12) std::abort();
    for (std::size_t I = At + 4; I < At + 12; ++I)
      if (!std::isxdigit(static_cast<unsigned char>(Answer[I]))) std::abort();
  }
  // Every quote inside a value is escaped: the parameters stay those
  // written here.
  std::size_t Quotes = 0;
  for (std::size_t I = 0; I < Answer.size(); ++I) {
    if (Answer[I] == '\\')
      ++I;
    else if (Answer[I] == '"')
      ++Quotes;
  }
  if (!Answer.empty() && Quotes != (Qop.empty() ? 12u : 14u)) std::abort();
  return 0;
}
