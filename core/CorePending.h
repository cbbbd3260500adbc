#pragma once
// CorePending: minimal forms of server-core globals and routines that other
// modules already call but whose own module has no code yet. Each keeps its
// real module namespace, name and signature; when the owning module is
// written, its declaration replaces the one here.

#include <string>

namespace CommandUnit {

/// The master server of the cluster when this server runs as a slave;
/// empty when it does not. Minimal form: nothing sets it yet (no cluster).
extern std::string FMasterHost;
/// The slave servers of the cluster, ";"-separated; empty outside a cluster.
/// Minimal form: nothing sets it yet.
extern std::string FSlaveHosts;

/// This server's own host name: the first ";"-separated item of
/// `StructureUnit::GetSystemBindIP()`, trimmed; "localhost" when that is
/// empty.
std::string GetLocalServer();

}  // namespace CommandUnit

// ---- DNS client, DNS cache and the DNS convenience layer -----------------------
// Minimal forms until the DNS modules are written: the shared resolver
// settings (none published, so callers take their system-resolver path) and
// a DNS client whose A and AAAA look-ups ask the system resolver
// (getaddrinfo) instead of the configured servers.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/IPv6Unit.h"

namespace DNSQueryUnit {

class TDNSQueryCacheObject;

/// The shared resolver settings.
struct TDNSQueryProperties {
  TDNSQueryCacheObject* CacheObject = nullptr;
  bool UseCache = false;
  int32_t Retry = 0;
  int32_t Timeout = 0;
  std::array<std::string, 16> Server;
  int32_t ServerCount = 0;
  std::atomic<int32_t> Last{0};
};

/// The settings the hosting program publishes; none until then.
extern TDNSQueryProperties* GlobalDNSProperties;

/// The DNS client with cache. Minimal form: `ALookup` and `AAAALookup`
/// answer through the system resolver; one answer of the asked type (the
/// first address) on success.
class TDNSQueryCache {
 public:
  TDNSQueryCache(TDNSQueryCacheObject* CacheObj, bool UseCache);
  TDNSQueryProperties* Properties = nullptr;
  void SetServer(std::string_view Value) { FServer = Value; }
  const std::string& Server() const { return FServer; }
  /// True when a response came (here: the name was resolved).
  bool ALookup(const std::string& Host);
  bool AAAALookup(const std::string& Host);
  int32_t ResponseCode() const { return FResponseCode; }
  int32_t ResponseANCount() const { return FResponseANCount; }
  int32_t ARecordCount() const { return static_cast<int32_t>(FAddressArray.size()); }
  int32_t AAAARecordCount() const { return static_cast<int32_t>(FIPv6AddressArray.size()); }
  /// IPv4 answer Index in network byte order; 0 outside the answers.
  uint32_t GetAddress(int Index) const;
  /// IPv6 answer Index; 16 zero bytes outside the answers.
  IPv6Unit::TInAddr6 GetIPv6Address(int Index) const;

 private:
  bool Lookup(const std::string& Host, int Family);
  std::string FServer;
  int32_t FResponseCode = 0;
  int32_t FResponseANCount = 0;
  std::vector<uint32_t> FAddressArray;
  std::vector<IPv6Unit::TInAddr6> FIPv6AddressArray;
};

}  // namespace DNSQueryUnit

namespace DNSUnit {

/// The dotted text of the first IPv4 address of Host; empty when the
/// look-up fails. Minimal form: the system resolver.
std::string GetHostIP(std::string_view Host);

}  // namespace DNSUnit
