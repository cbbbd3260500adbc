#pragma once
// SSLOther: the table that chooses a server TLS context by the local IP
// address, port and service of a connection, and the certificate settings
// of the hosting program.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/ShortString.h"

namespace SSLUnit {
struct nxt_SSL_CTX;
}

namespace SSLOther {

/// One server context: for connections on local address `IP` (empty: any),
/// port `Port` (0: any) and service `Service` (empty: any). Held in memory
/// only, so its size follows the pointer size of the platform.
struct TSSLItem {
  rtl::TShortString<64> IP;
  rtl::TShortString<66> Service;
  SSLUnit::nxt_SSL_CTX* ctx;
  uint16_t Port;
};
static_assert(offsetof(TSSLItem, IP) == 0);
static_assert(offsetof(TSSLItem, Service) == 65);

/// The server contexts, filled by the hosting program before connections
/// are served and read without a lock afterwards.
inline std::vector<TSSLItem> sslctx;
/// The default server context.
inline SSLUnit::nxt_SSL_CTX* ctx = nullptr;
/// The default client method (a `SSLUseUnit::TSSLMethod` value).
inline int32_t SSLClientDefault = 1;
/// Certificate settings of the hosting program.
inline std::string SSLDefaultCertPath;
inline std::string SSLCAFileName;
inline std::string SSLCertsPath;

/// The context of the first item of `sslctx`, in array order, whose
/// `Service` is empty or equal to Service, whose `IP` is empty or equal to
/// IP and whose `Port` is 0 or equal to Port (texts compared exactly), when
/// that item's context is set; otherwise, or when nothing matches, the
/// default `ctx`.
SSLUnit::nxt_SSL_CTX* GetSSLServersCTX(std::string_view IP, uint16_t Port, std::string_view Service);

/// The close-down of the module: the three certificate settings are cleared.
void DoneSSLOther();

}  // namespace SSLOther
