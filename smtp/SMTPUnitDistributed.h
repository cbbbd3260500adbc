#pragma once
// SMTPUnit: distributed (and backup) domains, whose accounts are spread
// over several mail servers. For an address of such a domain without a
// local account the domain's other servers are asked whether they hold it:
// with the Vosper protocol (VosperUnit) or with a short SMTP dialogue (EHLO,
// optional STARTTLS, MAIL, then VRFY or RCPT, QUIT). Answers are kept for a
// while in an expiring cache shared by all threads.
//
// Result of a check (one byte): 2 = the account exists on another server
// (or the address is to be accepted), 1 = unknown for now (temporary),
// 0 = no such account.
//
// The SMTP probe talks to outside servers and bounds what it takes from
// them: an address holding CR, LF or NUL is never written into a command;
// a reply line may hold at most `MaxProbeReplyLine` bytes and a reply at
// most `MaxProbeReplyLines` lines; each read waits at most
// `ProbeSettings.ReadTimeoutMs` and the whole probe of one server at most
// `ProbeSettings.ProbeTimeoutMs`. STARTTLS encrypts without checking the
// server's certificate unless `ProbeSettings.VerifyTLS` is set (the servers
// of a distributed domain often carry certificates of their own making).

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"
#include "core/StructureUnit.h"

namespace SSLUnit {
struct nxt_SSL_CTX;
}
namespace SocketsUnit {
class TCustomWinSocket;
}

namespace SMTPUnit {

/// Results of a check.
inline constexpr uint8_t DistributedNotFound = 0;
inline constexpr uint8_t DistributedTemporary = 1;
inline constexpr uint8_t DistributedFound = 2;

/// Default SMTP port of a server named without one.
inline constexpr uint16_t DefaultSMTPPort = 25;
/// Longest reply line the probe takes (RFC 5321 allows 512 with its end).
inline constexpr std::size_t MaxProbeReplyLine = 1000;
/// Most lines of one reply.
inline constexpr int MaxProbeReplyLines = 100;
/// Most servers of one domain that are asked.
inline constexpr int MaxDistributedServers = 32;

/// Settings of the SMTP probe (the server's start-up may change them;
/// tests do).
struct TProbeSettings {
  /// Wait for each piece of a reply, ms (the socket time-out).
  std::atomic<int32_t> ReadTimeoutMs{300000};
  /// Bound on the whole dialogue with one server, ms.
  std::atomic<int32_t> ProbeTimeoutMs{600000};
  /// After STARTTLS, go on only when the server's certificate verified
  /// against the context's trust store and names the host.
  std::atomic<bool> VerifyTLS{false};
};
extern TProbeSettings ProbeSettings;

/// What the reader of an SMTP reply found in the text collected so far.
enum class TReplyState : uint8_t {
  Incomplete,  ///< no final line yet: read more
  Complete,    ///< a final line ("ddd" not followed by "-") ended by CR LF
  TooLong,     ///< a line above `MaxProbeReplyLine` or more than `MaxProbeReplyLines` lines
};
/// Reads the reply collected in Buffer. With `Complete`, Code receives the
/// three-digit code of the last line (0 when it has no digits) and Length
/// the bytes of the reply up to the end of that line.
TReplyState ParseSMTPReply(std::string_view Buffer, int& Code, std::size_t& Length);
/// Whether an address may go into a command: no CR, LF or NUL.
bool SafeCommandText(std::string_view Address);

/// An entry of the distributed-account cache: the server that holds the
/// account, empty when it does not exist.
class TDistributedAccountCacheObject : public ObjectCollection::TExpireObject {
 public:
  using TExpireObject::TExpireObject;
  std::string Domain;
};

/// The cache; its clock is the run-time clock (`rtl::NowUTC`, which tests
/// may set).
class TDistributedAccountCache : public ObjectCollection::TExpireHashObjectCollection {
 protected:
  int64_t CurrentUnixTime() override;
};

/// The cache, made by the server's start-up; none: nothing is cached.
extern TDistributedAccountCache* DistributedAccountCache;
/// Makes the cache (when there is none) with the lifetime of an entry in
/// seconds and the most entries kept (0: no limit).
void InitDistributedAccountCache(int32_t ExpiresIn, int32_t MaxItems);
/// Frees the cache (also at close-down).
void DoneDistributedAccountCache();

/// Result := the ";"-separated servers of the domain: its configured list
/// (patterns expanded); when empty, the MX hosts of DomainStr, each followed
/// by ";"; when still empty, the IP address of DomainStr.
void GetDistributedDomainServers(StructureUnit::TDomainConfig& Domain, std::string_view DomainStr,
                                 std::string& Result);

/// With Get: true when a fresh entry exists for Email (ResultDomain := its
/// server); an expired entry is removed. Without Get: stores ResultDomain
/// for Email with the current time and returns true. Without a cache:
/// false, nothing done. Under the named lock "SMTPUnit_10074".
bool ManageCacheDistributedAccount(std::string_view Email, std::string& ResultDomain, bool Get);

/// What the SMTP probe of one server needs besides the recipient and host.
struct TProbeRequest {
  std::string Sender;  // the MAIL FROM address ("<>" for the null sender)
  StructureUnit::TDomainVerifyType VerifyType = StructureUnit::dvtDefault;
  SSLUnit::nxt_SSL_CTX* ctx_client = nullptr;  // STARTTLS context, or none
};

/// The SMTP probe of one server ("host" or "host:port", port 25 by
/// default): result as above. 1 when it cannot connect or the dialogue
/// breaks off; 0 without any connection when Recipient or the sender is not
/// `SafeCommandText`. Never raises.
uint8_t CheckRecipientHost(std::string_view Recipient, std::string_view Host, const TProbeRequest& Request);

/// Whether the domain's other servers hold Recipient (see the module
/// comment); ResultHost receives the server that holds it. RemoteHost is the
/// IP address the message came from (or empty), Sender the MAIL FROM
/// address to use. Never raises.
uint8_t CheckDistributedDomainInternal(std::string_view RemoteHost, std::string_view Sender,
                                       std::string_view Recipient, StructureUnit::TDomainConfig& Domain,
                                       std::string_view DomainStr, std::string& ResultHost,
                                       SSLUnit::nxt_SSL_CTX* ctx_client);

}  // namespace SMTPUnit
