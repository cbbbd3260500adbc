#pragma once
// A dnsmasq of the test published as the DNS settings of the process for
// the tests of one fixture class: Fixture::SetUpTestSuite starts it with
// the zone lines, SetUp publishes it, TearDown takes the settings back.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/DNSQueryUnit.h"
#include "core/tests/DnsTestServers.h"

namespace smtp_test {

class TSMTPDnsPeer {
 public:
  explicit TSMTPDnsPeer(const std::string& Zone) : Dns_(std::make_unique<dnstest::TDnsmasq>(Zone)) {}
  bool Ok() const { return Dns_->Ok(); }
  std::string Log() const { return Dns_->Log(); }
  /// Makes the dnsmasq the one server of the process's DNS settings.
  void Publish() const {
    DNSQueryUnit::ProcessTimeOut(true);
    auto* P = new DNSQueryUnit::TDNSQueryProperties();
    P->Retry = 1;
    P->Timeout = 1;
    P->Server[0] = Dns_->Entry();
    P->ServerCount = 1;
    P->CacheObject = new DNSQueryUnit::TDNSQueryCacheObject();
    P->UseCache = true;
    DNSQueryUnit::GlobalDNSProperties = P;
  }
  static void Withdraw() { DNSQueryUnit::DoneDNSQueryUnit(); }

 private:
  std::unique_ptr<dnstest::TDnsmasq> Dns_;
};

}  // namespace smtp_test
