// Choosing a server TLS context by local address, port and service.

#include "core/SSLOther.h"

#include <gtest/gtest.h>

using namespace SSLOther;

namespace {

// Gives a different address for each N from 0 to 7, to tell contexts apart. The tests only compare
// these pointers; there is no real context behind them.
SSLUnit::nxt_SSL_CTX* Ctx(int N) {
  static char Marks[8];
  return reinterpret_cast<SSLUnit::nxt_SSL_CTX*>(&Marks[N]);
}

TSSLItem Item(std::string_view IP, uint16_t Port, std::string_view Service,
              SSLUnit::nxt_SSL_CTX* C) {
  TSSLItem R{};
  R.IP = IP;
  R.Service = Service;
  R.Port = Port;
  R.ctx = C;
  return R;
}

}  // namespace

TEST(SSLOther, GetSSLServersCTXTakesTheFirstMatchingItemElseTheDefault) {
  ctx = Ctx(0);
  sslctx = {Item("10.0.0.1", 0, "", Ctx(1)),         Item("", 5061, "SIPSSL", Ctx(2)),
            Item("10.0.0.2", 993, "", Ctx(3)),       Item("10.0.0.2", 0, "", Ctx(4)),
            Item("10.0.0.3", 0, "", nullptr),        Item("", 0, "IMAP", Ctx(5))};
  struct TCase {
    const char* IP;
    uint16_t Port;
    const char* Service;
    // The number passed to Ctx, where 0 is the default context. An item whose context is null
    // leads there too.
    int Expected;
  } Cases[] = {
      {"10.0.0.1", 25, "", 1},        {"10.0.0.1", 5061, "SIPSSL", 1},  // first item wins
      {"10.0.0.9", 5061, "SIPSSL", 2}, {"10.0.0.9", 5061, "", 0},       // service must match
      {"10.0.0.9", 5062, "SIPSSL", 0}, {"10.0.0.2", 993, "IMAP", 3},
      {"10.0.0.2", 995, "", 4},        {"10.0.0.3", 443, "", 0},        // item without context
      {"10.0.0.9", 143, "IMAP", 5},    {"10.0.0.9", 143, "imap", 0},    // exact texts
      {"10.0.0.10", 25, "", 0},        {"", 25, "", 0},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.IP) + ":" + std::to_string(C.Port) + " " + C.Service);
    EXPECT_EQ(GetSSLServersCTX(C.IP, C.Port, C.Service), Ctx(C.Expected));
  }
  // Without items the default answers, and with no default either the result is null.
  sslctx.clear();
  EXPECT_EQ(GetSSLServersCTX("10.0.0.1", 25, ""), Ctx(0));
  ctx = nullptr;
  EXPECT_EQ(GetSSLServersCTX("10.0.0.1", 25, ""), nullptr);
}

TEST(SSLOther, CloseDownClearsTheCertificateSettings) {
  SSLDefaultCertPath = "/etc/zandrel/cert.pem";
  SSLCAFileName = "ca.pem";
  SSLCertsPath = "/etc/zandrel/certs/";
  // The three paths are set first, so the checks show that the call itself empties them.
  DoneSSLOther();
  EXPECT_EQ(SSLDefaultCertPath, "");
  EXPECT_EQ(SSLCAFileName, "");
  EXPECT_EQ(SSLCertsPath, "");
  EXPECT_EQ(SSLClientDefault, 1);
}
