#pragma once
// IMUnitLinks: outgoing server-to-server links (RFC 6120 streams, server
// dialback XEP-0220). Which remote domains may be reached ("imhosts.dat"
// in the configuration folder, or any when untrusted hosts are allowed),
// one link per pair of local domain and remote target in `ServerNodes`
// with its send buffer, and one thread per link that connects, opens the
// stream, negotiates STARTTLS, proves the local domain with a dialback key
// and then sends what is queued.
//
// A link goes to the targets of the remote domain's "_xmpp-server._tcp"
// SRV records (by priority, then weight) or to the domain itself at port
// 5269; it never tries the client ports. Queued stanzas leave only after
// the peer answered the dialback with "valid"; until then they stay in the
// node's buffer, up to `ServerLinkQueueMaxBytes` and
// `ServerLinkQueueMaxAgeMs`, after which they are returned to their
// senders as errors. When TLS is configured or required and the handshake
// (or the check of the peer's certificate against the remote domain)
// fails, the link is not tried again in plain text. A link idle for
// `ServerLinkIdleMs` ends, and its node is reused by the next link.
//
// The peer's stream is read with libexpat as it comes (`TXMPPStreamReader`).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "messaging/IMUnitState.h"

namespace SSLUnit {
struct nxt_SSL_CTX;
}
namespace SocketsUnit {
class TCustomWinSocket;
}
namespace XMLUnit {
class TXMLObject;
}

namespace IMUnit {

// ---- Settings of the links (the hosting IM service may change them) ----------------

/// Name of the trusted hosts file in the configuration folder.
inline constexpr std::string_view TrustedHostsFileName = "imhosts.dat";
/// Port of a server link when neither "imhosts.dat" nor an SRV record
/// names one.
inline constexpr uint16_t XMPPServerPort = 5269;
/// Most bytes queued for one link; a stanza that would pass it is returned
/// to its sender at once.
inline std::atomic<std::size_t> ServerLinkQueueMaxBytes{1024 * 1024};
/// Longest time stanzas wait for a link that cannot be made; older ones are
/// returned to their senders (ms).
inline std::atomic<int32_t> ServerLinkQueueMaxAgeMs{15 * 60 * 1000};
/// Time between two attempts of a link that failed, while stanzas wait (ms).
inline std::atomic<int32_t> ServerLinkRetryMs{30 * 1000};
/// A link with nothing to send for this long ends and frees its node (ms).
inline std::atomic<int32_t> ServerLinkIdleMs{10 * 60 * 1000};
/// Whitespace keep-alive of an open link (ms).
inline std::atomic<int32_t> ServerLinkKeepAliveMs{50 * 1000};
/// Time-out of a read from the peer when the configuration's `XMPPTimeout`
/// is not set (ms).
inline constexpr int32_t DefaultXMPPTimeout = 300000;
/// Largest stanza or header taken from a peer, in bytes.
inline constexpr std::size_t XMPPStanzaMaxBytes = 1024 * 1024;

/// The 25-character server secret mixed into every dialback key; the same
/// on every server that verifies the others' keys. Empty until the host
/// sets it (the key then rests on `RandomKeyID` alone).
void SetDialbackSecret(std::string_view Secret);
std::string GetDialbackSecret();

/// The IM service's TLS client context for the links (not owned; null: no
/// TLS). It should hold the trust store the peers' certificates are
/// checked against.
inline std::atomic<SSLUnit::nxt_SSL_CTX*> IMClientSSLContext{nullptr};

/// The IM service's statistics record; the links count into it when set.
struct TIMStatistics {
  std::atomic<int32_t> ClientPeak{0};
  std::atomic<int64_t> ServerConns{0};
  std::atomic<int64_t> ClientOut{0};
};
inline std::atomic<TIMStatistics*> IMStatistics{nullptr};

// ---- Trusted hosts -----------------------------------------------------------------

/// Looks DomainStr up in "imhosts.dat": the first line whose domain field
/// (names separated by ";") holds it, ignoring case. Host := the host
/// field before ";" (the domain field when empty), SSL := the flag after
/// it is "ssl" in any case. False when the file or a matching line is
/// missing.
bool ParseTrustedFile(std::string_view DomainStr, std::string& Host, bool& SSL);
/// May stanzas be sent to this address or domain? Always with
/// `IMUntrustedHosts`; otherwise its domain must be local or listed in
/// "imhosts.dat".
bool IsTrustedHost(std::string_view Node);
/// Host := Domain, SSL := false, then `ParseTrustedFile`. False only when
/// the domain is not listed and untrusted hosts are not allowed.
bool GetTrustedHostDetails(std::string_view Domain, std::string& Host, bool& SSL);

// ---- Links ----------------------------------------------------------------------------

/// Index of the link for the target (ToIP when Distributed, else ToNode,
/// as a lower-case bare JID) speaking for FromNode; -1 when none. The
/// caller holds `tlStandard`.
int GetServerNodeIndex(std::string_view ToNode, std::string_view FromNode, bool Distributed, std::string_view ToIP);
/// Makes the link (in a free node when one is left by a retired link) and
/// starts its thread; its index. The caller holds `tlStandard` or not (it
/// is taken).
int AddServerNode(std::string_view ToNode, std::string_view FromNode, bool Distributed, std::string_view ToIP);
/// Queues XML for the remote user FToEmail on the link of FFromDomain; true
/// when queued. False for an empty address, an untrusted domain, a user of
/// a distributed domain that lives nowhere (the contact's subscription is
/// then removed from the sender's roster when pConnection names one) or
/// here, and a queue that is full (the stanza is then returned to its
/// sender).
bool AddXMLToTrustedServer(std::string& XML, std::string_view FToEmail, std::string_view FFromDomain,
                           TIMConnection* pConnection);
/// The dialback key of XEP-0220: HMAC-SHA256 under the hexadecimal SHA-256
/// of the secret (the distributed domain's shared password, or
/// `RandomKeyID` in hexadecimal, followed by the server secret) of the text
/// FTo + " " + FFrom + " " + FID; 64 lower-case hexadecimal digits.
std::string GetDialBackKey(std::string_view FTo, std::string_view FFrom, std::string_view FID);

/// Ends every link thread and waits for it; the nodes are emptied. For the
/// close-down of the hosting service (before `DoneIMUnit`).
void StopServerLinks();

/// The targets a link to Domain tries, in order: "host:port" texts of the
/// "_xmpp-server._tcp" SRV records by priority, and within one priority by
/// weight (RFC 2782), or Domain at port 5269 when there is none. Empty
/// when the records say the service is not offered.
std::vector<std::string> GetServerTargets(std::string_view Domain);

/// Returns queued stanzas (the text of a link's buffer) to their senders:
/// each stanza that is not itself an error gets an error reply (Condition,
/// an RFC 6120 stanza error condition, of type "wait" or "cancel"), handed
/// to the IM service ("IMSendMessage"). The number of stanzas bounced.
int BounceStanzas(std::string_view Buffer, std::string_view Condition, std::string_view ErrorType);

// ---- The peer's stream ---------------------------------------------------------------

/// An XMPP stream read as it arrives: the stream header, then each
/// complete top-level element (stanza) as an element tree. Not well-formed
/// input, a stanza over `XMPPStanzaMaxBytes` or nested deeper than 64 ends
/// the stream with an error. `Reset` starts over (after STARTTLS).
class TXMPPStreamReader {
 public:
  TXMPPStreamReader();
  ~TXMPPStreamReader();
  TXMPPStreamReader(const TXMPPStreamReader&) = delete;
  TXMPPStreamReader& operator=(const TXMPPStreamReader&) = delete;

  /// Feeds bytes. False once the stream is broken (see `Error`).
  bool Feed(std::string_view Data);
  /// Starts a new stream: header, stanzas and errors forgotten.
  void Reset();

  /// The stream header arrived; its attributes in `Header`.
  bool HasHeader() const { return FHasHeader; }
  /// The element "stream:stream" with its attributes (no children).
  const XMLUnit::TXMLObject& Header() const { return *FHeader; }
  /// Takes the next complete stanza; null when none is waiting.
  std::unique_ptr<XMLUnit::TXMLObject> NextStanza();
  /// The peer closed its stream ("</stream:stream>").
  bool Closed() const { return FClosed; }
  bool Failed() const { return !FError.empty(); }
  const std::string& Error() const { return FError; }

 private:
  struct TState;
  std::unique_ptr<TState> FState;
  std::unique_ptr<XMLUnit::TXMLObject> FHeader;
  std::deque<std::unique_ptr<XMLUnit::TXMLObject>> FStanzas;
  bool FHasHeader = false;
  bool FClosed = false;
  std::string FError;
};

// ---- The link thread -------------------------------------------------------------

/// Why a link attempt ended.
enum TLinkResult : uint8_t {
  lrNone = 0,
  lrConnected,        ///< verified by dialback; stanzas may be sent
  lrNoTarget,         ///< no host could be reached
  lrStreamFailed,     ///< the peer's stream did not come, broke or closed
  lrTLSFailed,        ///< TLS was to be used and the handshake or the certificate check failed
  lrDialbackRefused,  ///< the peer answered the dialback with something other than "valid"
  lrNoDialback,       ///< the peer offers no dialback
};

class TIMClientThread : public ThreadTools::TSafeThread {
 public:
  TIMClientThread(std::string_view FToDomain, std::string_view FFromDomain, int FNodeIndex, bool FDistributed,
                  std::string_view FToIP, std::shared_ptr<TServerNode> Node);
  ~TIMClientThread() override;

  /// Closes the connection from another thread (wakes a read).
  void CloseSocket();
  /// The result of the last attempt.
  TLinkResult LastResult() const { return FLastResult.load(); }
  /// The connection runs over TLS with a verified certificate.
  bool Secure() const { return FSecure.load(); }

  std::string FromDomain;
  std::string ToDomain;
  bool Distributed = false;
  std::string ToIP;
  int NodeIndex = -1;
  SocketsUnit::TSocketEvent* ServerNodeHandle = nullptr;

 protected:
  void Execute() override;

 private:
  bool TryToConnect(std::string_view Target, uint16_t DefaultPort);
  TLinkResult DoConnect();
  TLinkResult OpenStream(bool AfterTLS, bool& OfferedTLS, bool& TLSRequired);
  bool StartTLS();
  TLinkResult DoDialBack();
  bool SendBuffer(std::string_view Text);
  /// Sends the node's buffer on the verified link (taken under the lock;
  /// put back in front when it cannot be sent).
  void SendData(uint64_t QueuedSince);
  /// The next stanza named Tag (any other is skipped), waiting up to
  /// TimeOut ms; null on a time-out or a broken stream.
  std::unique_ptr<XMLUnit::TXMLObject> GetData(int TimeOut, std::string_view Tag);
  /// Reads what is there (up to TimeOut ms for the first bytes) into the
  /// reader; false when the socket closed or the stream broke.
  bool ReadSome(int TimeOut);
  void SocketClose();
  void Log(std::string_view Source, std::string_view Text);
  int ReadTimeout() const;

  std::shared_ptr<TServerNode> FNode;
  std::unique_ptr<SocketsUnit::TCustomWinSocket> FSocket;
  TXMPPStreamReader FReader;
  std::string FRemoteAddr;
  std::string FHostName;  ///< the target host of the connection
  bool FSSLAtStart = false;
  bool FVerified = false;
  std::atomic<TLinkResult> FLastResult{lrNone};
  std::atomic<bool> FSecure{false};
};

}  // namespace IMUnit
