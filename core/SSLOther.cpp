/*
 * Picks the server context of a connection from an ordered rule list and clears the certificate
 * settings at close-down.
 */
#include "core/SSLOther.h"

namespace SSLOther {

SSLUnit::nxt_SSL_CTX* GetSSLServersCTX(std::string_view IP, uint16_t Port, std::string_view Service) {
  for (const TSSLItem& Item : sslctx) {
    if (!Item.Service.Empty() && Item.Service.View() != Service) continue;
    if (!Item.IP.Empty() && Item.IP.View() != IP) continue;
    if (Item.Port != 0 && Item.Port != Port) continue;
    // A matching item without a context ends the search too; later items are not tried.
    return Item.ctx ? Item.ctx : ctx;
  }
  return ctx;
}

void DoneSSLOther() {
  SSLDefaultCertPath.clear();
  SSLCAFileName.clear();
  SSLCertsPath.clear();
}

}  // namespace SSLOther
