#pragma once
// CorePending: minimal forms of server-core globals and routines that other
// modules already call but whose own module has no code yet. Each keeps its
// real module namespace, name and signature; when the owning module is
// written, its declaration replaces the one here.

#include <string>
#include <vector>

namespace CommandUnit {

/// The master server of the cluster when this server runs as a slave;
/// empty when it does not. Minimal form: nothing sets it yet (no cluster).
extern std::string FMasterHost;
/// The slave servers of the cluster, ";"-separated; empty outside a cluster.
/// Minimal form: nothing sets it yet.
extern std::string FSlaveHosts;

}  // namespace CommandUnit

// ServicesFuncUnit (service lookup and control): minimal forms until that
// module is written. The service names come from `GetServiceName`
// (accounts/AccountPending.h for now).

#include <cstdint>
#include <string_view>

namespace ServicesFuncUnit {

/// The server's service kinds; several live in the same process.
enum TServiceType : uint8_t {
  stSMTP = 0, stPOP3 = 1, stControl = 2, stIM = 3, stCalendar = 4, stDummy = 5, stSocks = 6, stLDAP = 7,
  stIMAP = 8, stAntivirus = 9, stFTP = 10, stAntiSpam = 11, stSIP = 12, stSyncML = 13, stWebClient = 14,
  stCalDAV = 15, stSMS = 16, stSyncPush = 17, stCommtouch = 18, stTunnels = 19, stSIPCall = 20,
  stActiveSync = 21, stAntiSpamReports = 22, stPurple = 23, stVosper = 24, stAll = 25, stNone = 26, stSNMP = 27,
  stProxy = 28, stVoicemail = 29, stZandrelD = 30, stMeeting = 31
};

/// The system's service state "running".
inline constexpr uint32_t SERVICE_RUNNING = 4;

/// Whether the service of kind FType (or named ServiceName, when not
/// empty) is in state CheckState. Minimal form: there is no service
/// manager yet, so a service counts as running, whatever CheckState and
/// ExtendedCheck say, while its pipe's socket file exists.
bool IsServiceRunning(TServiceType FType, uint32_t CheckState, std::string_view ServiceName, bool ExtendedCheck);

}  // namespace ServicesFuncUnit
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

// ---- Mailbox update queue (mailbox folder services) ----------------------------
// Minimal form until the mailbox service is written: the process-wide queue
// of folder-change notices is kept, but nothing takes notices from it yet
// except `TakeIMAPUpdates` (the mailbox service, and tests, read it there).

namespace IMAPUnit {

/// Queues FilePath with DoCheck for the mailbox service; a path ending in
/// "*" stands for a whole folder. True when queued; false once the queue
/// was stopped (`StopIMAPUpdates`), and then nothing is queued.
bool UpdateIMAPFile(std::string_view FilePath, bool DoCheck);
/// `UpdateIMAPFile(DirPath + "/" + "*", DoCheck)` (one "/" only); with
/// Recursive the same for every sub-folder on the disk whose name does not
/// begin with ".", depth first.
void UpdateIMAPDirectory(std::string_view DirPath, bool Recursive, bool DoCheck);

/// One queued notice.
struct TIMAPUpdate {
  std::string Path;
  bool DoCheck = false;
};
/// The queued notices, oldest first; the queue is emptied.
std::vector<TIMAPUpdate> TakeIMAPUpdates();
/// Stops (Stop) or reopens the queue.
void StopIMAPUpdates(bool Stop);

}  // namespace IMAPUnit
