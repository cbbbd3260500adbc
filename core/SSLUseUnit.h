#pragma once
// SSLUseUnit: TLS sessions over a socket handle. The socket class runs all
// its encrypted traffic through these calls. Also the one-time set-up of the
// TLS library, client contexts with an optional client certificate and peer
// verification, handshakes, reads and writes under a five-minute limit, a
// handshake trace, and the detection of protocol-version alerts.
//
// The library is reached through the binding of SSLUnit; every routine here
// answers with its failure value when the binding is not loaded or a handle
// is null. No routine here raises.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace SSLUnit {
struct nxt_SSL;
struct nxt_SSL_CTX;
struct nxt_RSA;
struct nxt__STACK;
}  // namespace SSLUnit

namespace SSLUseUnit {

/// The protocol of a client context. SSL 2.0 and 3.0 are refused (the
/// library offers neither); `smSSLv23_method` negotiates the highest version
/// both sides support; `smTLSv1_method` is the library's TLS 1.0 method.
enum TSSLMethod : int32_t {
  smSSLv2_method = 0,
  smSSLv23_method = 1,
  smSSLv3_method = 2,
  smTLSv1_method = 3
};
enum TSSLAction : int32_t { saAccept = 0, saConnect = 1 };
enum TRWAction : int32_t { rwaWrite = 0, rwaRead = 1 };

/// Limit of one handshake, read or write, in ms.
inline constexpr uint32_t SSLTimeOut = 300000;
/// The limit of one handshake in ms (built-in `SSLTimeOut`). It holds in both
/// modes: in blocking mode the handshake still runs on a non-blocking
/// socket and waits for it, so a peer that sends its handshake a byte at a
/// time cannot hold the call past it; the socket is blocking again after.
inline std::atomic<uint32_t> SSLHandshakeTimeOut{SSLTimeOut};
/// Longest single wait for the socket in non-blocking mode, in ms.
inline constexpr int SSLSocketWait = 10000;
/// Records of this many bytes or more show only their first this many bytes
/// in the handshake trace.
inline constexpr size_t SSLTraceRecordBytes = 100;
/// Most bytes one handshake trace collects; lines beyond it are dropped.
inline constexpr size_t MaxSSLTraceSize = 65536;
/// Alert description of a protocol-version alert, and the info flag of an
/// alert passing.
inline constexpr int SSLAlertProtocolVersion = 70;
inline constexpr int SSLInfoAlert = 0x4000;

/// When true, handshakes, reads and writes switch the socket into
/// non-blocking mode and poll it; when false they block in the library.
inline std::atomic<bool> UseSSLNonBlocking{false};
/// The library was loaded and set up (by the first `InitSSLClient` or
/// `SSLInit`).
inline std::atomic<bool> FInit{false};

// ---- Set-up -----------------------------------------------------------------

/// The one-time set-up: loads the binding (`SSLUnit::SSLLoad`), initialises
/// the library and runs `SetOptions`; `FInit` is set on success. Safe to call
/// from several threads at once; later calls return at once. False when the
/// binding cannot be loaded (a later call tries again).
bool SSLInit();
/// Asks the library for its lock count; when positive, makes that many plus
/// one locks and installs the locking and thread-id callbacks. (OpenSSL 3
/// locks its own data and asks for none, so nothing is made there.)
void SetOptions();
/// Removes the callbacks (while the locking entry point is still bound) and
/// frees the locks. Part of the close-down.
void DoneOptions();
/// Set-up of a new context: session cache off; on a library that still has
/// the temporary-RSA call (one older than OpenSSL 1.1), that callback and a
/// temporary ECDH key on curve prime256v1 (NID 415) when the curve is
/// available. A newer library chooses the key-exchange group itself and
/// keeps the groups it offers by default (X25519, P-256, P-384, ...): a
/// fixed curve there would refuse every client that offers none but
/// another one.
void DoFixes(SSLUnit::nxt_SSL_CTX* ctx);
/// The cached temporary RSA key for 512, 1024 or 2048 bits, made on first
/// use; any other length is served by one further key, made with the length
/// of the first such request. Each key is made once even when several
/// threads ask at the same time. nullptr when the key cannot be made.
SSLUnit::nxt_RSA* tmp_rsa_callback(SSLUnit::nxt_SSL* ssl, int is_export, int keylength);

// ---- Client contexts ------------------------------------------------------------

/// Makes a client context: the method by `Method` (SSL 2.0/3.0 and unknown
/// values give false, logged), the fixes of `DoFixes`, the private key and
/// certificate chain from the PEM file `Cert` when it is not empty (with the
/// library's key-against-certificate test), and peer verification against
/// `CAFile`/`CAPath` when `Verify` is set and one of them is not empty.
/// True with `ctx` set; the caller owns it and frees it with
/// `SSLUnit::nxf_SSL_CTX_free`. False on any failed step, with `ctx` null
/// (a context made on the way is freed).
bool InitSSLClient(TSSLMethod Method, SSLUnit::nxt_SSL_CTX*& ctx, std::string_view Cert,
                   bool Verify, std::string_view CAFile, std::string_view CAPath);
/// The acceptable client CA names become `SSL_LoadCAList(CAFile, CAPath)`; the
/// verify locations are `CAFile` when that file exists and `CAPath` when not
/// empty; verification mode 3 (verify the peer, fail when it sends no
/// certificate).
void SSL_SetVerifyPeer(SSLUnit::nxt_SSL_CTX* ctx, std::string_view CAFile, std::string_view CAPath);
/// The CA name list: with `CAPath` an existing folder, every file in it (by
/// name order, folders skipped) is read whole, each followed by CR LF, then
/// CR LF and the whole of `CAFile` are added; the names are loaded from that
/// text in a temporary file of the system's temporary folder, created
/// exclusively (never an existing file) and always removed. Without such a
/// folder the names are loaded from `CAFile` itself. The caller owns the
/// list; nullptr when nothing could be loaded.
SSLUnit::nxt__STACK* SSL_LoadCAList(std::string_view CAFile, std::string_view CAPath);
/// For a client context whose caller asks to verify the server against the
/// system's trust store: adds the system's default CA locations and sets
/// verification mode 1 (a server certificate that fails verification ends
/// the handshake). Combine with `SSLSetHostName` on each session to check
/// the server's name too. True when the trust store could be added.
bool SSL_SetVerifyServer(SSLUnit::nxt_SSL_CTX* ctx);

// ---- Sessions ---------------------------------------------------------------------

/// A new session on the context; none (nullptr) when it cannot be made.
SSLUnit::nxt_SSL* SSLNew(SSLUnit::nxt_SSL_CTX* ctx);
/// Binds the session to the socket handle (-1 detaches it). True on success.
bool SSLSetSocket(SSLUnit::nxt_SSL* ssl, int Socket);
/// Names the server a client session talks to (server name indication) and,
/// when the context verifies its peer, requires the server's certificate to
/// be made out to that host name. True on success.
bool SSLSetHostName(SSLUnit::nxt_SSL* ssl, std::string_view HostName);
/// Server and client handshakes; above 0 on success. pTrace, when given,
/// receives the handshake trace: the last error code of the library, CR LF,
/// then one line per record (">>> " sent, "<<< " received).
int SSLAccept(SSLUnit::nxt_SSL* ssl, std::string* pTrace);
/// LimitMs, when not 0, bounds the client handshake instead of
/// `SSLHandshakeTimeOut` (a caller with a deadline of its own).
int SSLConnect(SSLUnit::nxt_SSL* ssl, std::string* pTrace, uint32_t LimitMs = 0);
/// Bytes moved; 0 on failure (also for Count <= 0).
int SSLRead(SSLUnit::nxt_SSL* ssl, void* Buffer, int Count);
int SSLWrite(SSLUnit::nxt_SSL* ssl, const void* Buffer, int Count);
/// True when decrypted bytes are pending or the socket becomes readable
/// within TimeOut ms.
bool SSLWaitForData(SSLUnit::nxt_SSL* ssl, int TimeOut);
/// Shuts the session down and frees it (in non-blocking mode the socket is
/// put back to blocking first). A null session is ignored.
void SSLFree(SSLUnit::nxt_SSL* ssl);

/// The handshake of `SSLAccept`/`SSLConnect`: within `SSLHandshakeTimeOut`,
/// above 0 on success, 0 on failure (also when the limit passes). LimitMs,
/// when not 0, is the limit instead.
int DoSSLAcceptConnect(SSLUnit::nxt_SSL* ssl, TSSLAction SSLAction, std::string* pTrace, uint32_t LimitMs = 0);
/// The read or write of `SSLRead`/`SSLWrite`.
int DoSSLReadWrite(SSLUnit::nxt_SSL* ssl, void* Buffer, int Count, TRWAction Action);
/// True when a protocol-version alert passed during the calling thread's
/// last TLS read or write.
bool ProtocolVersionAlert();

/// The close-down of the module: `DoneOptions`, then the cached temporary
/// keys are freed.
void DoneSSLUseUnit();

}  // namespace SSLUseUnit
