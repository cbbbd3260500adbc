#pragma once
// VosperUnit: the client side of Vosper, the protocol the servers of a
// distributed domain use to ask each other whether an address exists on one
// of them (one UDP datagram exchange with all servers at once) and to fetch
// the global address-list entries another server holds (one TLS
// connection, 32-bit length frames, a zlib-compressed reply). On top sit the
// tests whether an address is local, lives on another server of its
// distributed domain, and which remote members a local group has.
//
// Wire formats (text, no line ends):
//   existence query:  <address> d=<base64 of MD5(password ":" address)> dext=<proof>
//   existence reply:  <address> <code> [anything]
//   list query:       <address> dext=<proof> getgal=1 getadvancedgal=1
//   list reply:       <address> <code> [<zlib data, code 5 only>]
// Codes: 5 the address is known on the answering server, 3 it is not, 2 bad
// or missing credentials. The proof `dext=` is the hexadecimal SHA-1 of the
// number of the current `DextWindowSeconds` window, the address and the
// password; a peer accepts the windows within `DextToleranceWindows` before
// and after its own, so clocks that differ by less than a window agree.
//
// The `d=` item is a bare MD5 of the domain's shared password and the
// address, sent in the clear over UDP: the other servers of the domain
// expect it, so it stays; the time-limited `dext=` travels beside it.
//
// What a peer sends is bounded: a UDP reply counts only when it comes from
// the very address and port a query went to and names the queried address;
// a list reply frame may hold at most `MaxGALReplySize` bytes and inflates
// to at most `MaxGALDataSize` bytes. The TLS transport encrypts without
// checking the server's certificate unless `VosperSettings.VerifyTLS` is
// set (then against `VosperSettings.CAFile`, or the system's trust store).
//
// Both client operations block the calling thread up to their time-outs,
// keep no state between calls and may run on several threads at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace VosperUnit {

enum TVosperResultType : uint8_t { mNoError = 0, mTempError = 1, mPermError = 2 };

/// Reply codes.
inline constexpr int32_t VosperCodeKnown = 5;
inline constexpr int32_t VosperCodeUnknown = 3;
inline constexpr int32_t VosperCodeBadCredentials = 2;

/// Default port of the UDP transport.
inline constexpr uint16_t DefaultVosperPort = 4069;
/// Length of one `dext=` window, seconds, and the windows accepted on each
/// side of the current one.
inline constexpr int64_t DextWindowSeconds = 300;
inline constexpr int64_t DextToleranceWindows = 1;
/// Largest list reply frame taken.
inline constexpr int32_t MaxGALReplySize = 16 * 1024 * 1024;
/// Largest inflated address-list data taken.
inline constexpr std::size_t MaxGALDataSize = 64 * 1024 * 1024;
/// Wait for the list reply, ms.
inline constexpr int GALReceiveTimeoutMs = 100000;
/// Largest UDP reply read.
inline constexpr int MaxUDPReplySize = 1500;
/// Most groups nested in one another that are followed.
inline constexpr int MaxNestedGroups = 64;
/// Most servers asked at once.
inline constexpr int MaxVosperServers = 32;

/// Settings the server's start-up (or a test) may change before queries run.
struct TVosperSettings {
  /// Time-out of the UDP exchange, ms; 0: `Config.System.DNSTimeout` seconds.
  std::atomic<int32_t> UDPTimeoutMs{0};
  /// Wait for the list reply, ms.
  std::atomic<int32_t> GALTimeoutMs{GALReceiveTimeoutMs};
  /// Check the list server's certificate and name.
  std::atomic<bool> VerifyTLS{false};
  /// Trust anchors for `VerifyTLS`; empty: the system's trust store. Set
  /// before the first query.
  std::string CAFile;
};
extern TVosperSettings VosperSettings;

/// The number of the `dext=` window that holds the Unix time.
int64_t GetVosperDefaultIntSalt(int64_t UnixTime);
/// The hexadecimal SHA-1 (40 lower-case digits) of Salt in decimal, the
/// address and the password.
std::string VosperSecurityHash(int64_t Salt, std::string_view Address, std::string_view Password);
/// Whether a `dext=` value is right for the address and password at the
/// Unix time, within the tolerance on both sides.
bool VosperDextValid(std::string_view Dext, std::string_view Address, std::string_view Password, int64_t UnixTime);
/// The existence query and the list query for the bare address.
std::string BuildExistenceQuery(std::string_view Address, std::string_view Password, int64_t UnixTime);
std::string BuildGALQuery(std::string_view Address, std::string_view Password, int64_t UnixTime);

/// Reads a UDP reply: true when its first word is exactly Address; Code
/// then receives the second word as a number (0 when it is not one).
bool ParseExistenceReply(std::string_view Datagram, std::string_view Address, int32_t& Code);
/// What a list reply says.
enum class TGALReply : uint8_t {
  Known,      ///< code 5; Members holds the inflated data
  Unknown,    ///< code 3
  Failure,    ///< another address, another code, or data that does not inflate within `MaxGALDataSize`
};
TGALReply ParseGALReply(std::string_view Reply, std::string_view Address, std::string& Members);

/// A reply for the log: unchanged without bytes below 32, else the text
/// before the first one and "(+ n octets)" for the rest.
std::string VosperLogLine(std::string_view S);

class TVosperClient {
 public:
  /// Asks every server of Servers (";"-separated "host[:port]", port 4069 by
  /// default) at once whether Mailbox exists. Returns the entry of Servers
  /// (as written) whose server answered code 5, or empty. Permanent is set
  /// when every server asked answered and none knew the address; QResult
  /// receives the code of the last relevant reply.
  static std::string QueryMultiple(std::string_view Servers, std::string_view Mailbox, std::string_view Password,
                                   bool& Permanent, int32_t& QResult);
  /// Asks the servers in turn over TLS (port `VosperSSLPort` by default) for
  /// the address-list data of QueryMailbox. `mNoError` with Members from the
  /// first server answering code 5; `mPermError` when every server answered
  /// code 3; `mTempError` otherwise.
  static TVosperResultType QueryGALMembers(std::string_view Servers, std::string_view QueryMailbox,
                                           std::string_view Password, std::string& Members);
};

/// For an address: its domain is local and readable, and in a distributed
/// domain the account exists here. For a bare domain: it is local.
bool IsLocalDomainUser(std::string_view Email);
/// 0 not an address of a local distributed domain; 1 the account is here;
/// 2 on another server (Host names it); 3 nowhere; 4 no answer (temporary).
int32_t RemoteDistributedDomainUser(std::string_view Email, std::string& Host);
/// 0 not applicable; 1 a local account; 2 GAL received the remote data;
/// 3 permanent failure; 4 temporary failure.
int32_t GetRemoteDistributedGALContents(std::string_view Email, std::string& GAL);
/// GAL := the remote address-list data of the member groups of the local
/// group Email (and of the local groups nested in it, at most
/// `MaxNestedGroups`) that live on other servers of its distributed domain. True
/// with GAL empty when the domain cannot be read, is not distributed or does
/// not verify through Vosper; false when the group cannot be expanded or a
/// remote group could not be fetched.
bool GetLocalGroupRemoteGAL(std::string_view Email, std::string& GAL);

}  // namespace VosperUnit
