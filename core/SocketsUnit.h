#pragma once
// SocketsUnit: the socket layer of the server. Plain routines (socket
// addresses from names and address texts, name look-up, waits, syntax tests
// on address texts, "host:port" splitting, the IP pattern grammar of the
// access lists, a loop-back socket pair, whole-buffer and length-prefixed
// transfers) and `TCustomWinSocket`, the one blocking socket object that
// every network client of the server uses and that server sockets derive
// from. Sockets are the system's BSD sockets.
//
// Error numbers. The layer reports WinSock error numbers (`LastError`,
// `WSAGetLastError`, `Open`'s message), because callers and log lines
// compare and show them. They map to and from errno as follows:
//
//   10004 WSAEINTR           <-> EINTR
//   10009 WSAEBADF           <-> EBADF
//   10013 WSAEACCES          <-> EACCES
//   10014 WSAEFAULT          <-> EFAULT
//   10022 WSAEINVAL          <-> EINVAL
//   10024 WSAEMFILE          <-> EMFILE (and ENFILE)
//   10035 WSAEWOULDBLOCK     <-> EWOULDBLOCK / EAGAIN, and EINPROGRESS of a
//                                non-blocking connect that is under way
//   10036 WSAEINPROGRESS      -> EINPROGRESS (text only; no errno maps to it)
//   10037 WSAEALREADY        <-> EALREADY
//   10038 WSAENOTSOCK        <-> ENOTSOCK
//   10039 WSAEDESTADDRREQ    <-> EDESTADDRREQ
//   10040 WSAEMSGSIZE        <-> EMSGSIZE
//   10041 WSAEPROTOTYPE      <-> EPROTOTYPE
//   10042 WSAENOPROTOOPT     <-> ENOPROTOOPT
//   10043 WSAEPROTONOSUPPORT <-> EPROTONOSUPPORT
//   10044 WSAESOCKTNOSUPPORT <-> ESOCKTNOSUPPORT
//   10045 WSAEOPNOTSUPP      <-> EOPNOTSUPP
//   10046 WSAEPFNOSUPPORT    <-> EPFNOSUPPORT
//   10047 WSAEAFNOSUPPORT    <-> EAFNOSUPPORT
//   10048 WSAEADDRINUSE      <-> EADDRINUSE
//   10049 WSAEADDRNOTAVAIL   <-> EADDRNOTAVAIL
//   10050 WSAENETDOWN        <-> ENETDOWN
//   10051 WSAENETUNREACH     <-> ENETUNREACH
//   10052 WSAENETRESET       <-> ENETRESET
//   10053 WSAECONNABORTED    <-> ECONNABORTED
//   10054 WSAECONNRESET      <-> ECONNRESET (and EPIPE)
//   10055 WSAENOBUFS         <-> ENOBUFS (and ENOMEM)
//   10056 WSAEISCONN         <-> EISCONN
//   10057 WSAENOTCONN        <-> ENOTCONN
//   10058 WSAESHUTDOWN       <-> ESHUTDOWN
//   10060 WSAETIMEDOUT       <-> ETIMEDOUT, and EINPROGRESS of a blocking
//                                connect that ran into its time-out
//   10061 WSAECONNREFUSED    <-> ECONNREFUSED
//   10064 WSAEHOSTDOWN       <-> EHOSTDOWN
//   10065 WSAEHOSTUNREACH    <-> EHOSTUNREACH
// Any other errno is passed on unchanged (errno values stay below 10000).
//
// Start-up: WinSock has no counterpart here. `Startup` runs once, on the
// first use of the layer (thread-safe), fills `WSAData` with version 1.1
// and makes a broken connection an error result instead of a signal that
// ends the process (SIGPIPE is ignored unless the program set a handler).

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <atomic>

#include "Components/Lib/SystemUnit.h"
#include "core/IPv6Unit.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

struct sockaddr_in;

namespace SSLUnit {
struct nxt_SSL;
struct nxt_SSL_CTX;
}  // namespace SSLUnit

namespace SocketsUnit {

/// A socket handle: the system's file descriptor.
using TSocket = int;
inline constexpr TSocket INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// WinSock error numbers used by the layer and its callers (see the table at
// the top).
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;

/// The WinSock number of an errno value (table above); 0 for 0.
int WinsockErrorFromErrno(int Errno);
/// The errno value of a WinSock number; other numbers unchanged.
int ErrnoFromWinsockError(int Code);
/// The calling thread's last socket error as a WinSock number.
int WSAGetLastError();
/// The system's text for a WinSock number (or a plain errno value).
std::string SocketErrorText(int Code);

// ---- Module globals ----------------------------------------------------------------

/// Time-out in ms given to every new `TCustomWinSocket`.
inline std::atomic<int32_t> SocketsDefaultTimeout{60000};
/// Set by the hosting program when it ends: socket servers stop handing
/// out threads and stop waiting for their accept thread.
inline std::atomic<bool> ShuttingDown{false};
/// When false, host names are never resolved to IPv6 addresses and a
/// socket's IPv6 flag stays as it is.
inline std::atomic<bool> AllowIPv6{false};

/// What `Startup` reports (version 1.1 = 257).
struct TWSAData {
  uint16_t wVersion = 0;
  uint16_t wHighVersion = 0;
};
extern TWSAData WSAData;

/// Readies the layer; the first call does the work, later calls nothing.
/// Thread-safe. Returns 0. Every routine here calls it itself.
int Startup();
/// Nothing to release on this system; kept for the hosting program's
/// close-down. Returns 0.
int Cleanup();
/// 0 for 0, otherwise the thread's `WSAGetLastError`.
int CheckWinsockResult(int ResultCode);

// ---- Socket addresses --------------------------------------------------------------

/// Fills SockAddr through `InitSocketv6` (IPv6) or `InitSocketv4` and
/// returns the address length, 28 or 16. Result_, when given, receives
/// their result.
int InitSocket(std::string_view Name, std::string_view Address, uint16_t Port, bool* Result_,
               IPv6Unit::TSockAddrStorage& SockAddr, bool IPv6, bool Client);
/// IPv4 address: a non-empty Name is looked up (`LookupName`; false when
/// not found, the address then 0); otherwise Address (or, for a client, an
/// empty one) is read with inet_addr (true whatever it gives; an unreadable
/// text gives 255.255.255.255); a listening socket without Address gets the
/// any-address. The port is stored in network order.
bool InitSocketv4(std::string_view Name, std::string_view Address, uint16_t Port, sockaddr_in& SockAddr,
                  bool Client);
/// IPv6 address from the numeric text Address (Name is not used: names are
/// turned into IPv6 addresses before). False when the text is not an IPv6
/// address (the address then stays all zero, family and port set).
bool InitSocketv6(std::string_view Name, std::string_view Address, uint16_t Port,
                  IPv6Unit::TSockAddrIn6& SockAddr, bool Client);
/// The IPv4 address of a host name (or a dotted address text), in network
/// byte order; 0 when not found. Asks the server's DNS client when DNS
/// servers are configured and NoCache is false, else the system resolver.
uint32_t LookupName(std::string_view name, bool NoCache);
/// Reversed address for reverse look-ups: the nibble form for IPv6
/// (`IPv6Unit::ReverseIPv6`), else `ReverseIPv4`.
std::string ReverseIP(std::string_view IP);
/// The "."-separated parts in reverse order ("1.2.3.4" -> "4.3.2.1").
std::string ReverseIPv4(std::string_view IP);

// ---- Waits --------------------------------------------------------------------------

/// Waits up to MS ms for FSocket to become readable (data, end of stream or
/// an error count as readable). 1 ready, 0 time-out, -1 on error (also for
/// an invalid handle or a negative MS).
int SocketWait(TSocket FSocket, int MS);
/// The same for writing.
int SocketWriteWait(TSocket FSocket, int MS);

// ---- Address texts --------------------------------------------------------------

/// Loose test for an address or address pattern: true for an IPv6 address,
/// else for at least 6 characters, all of "*-./0123456789", the first and
/// the last a digit or "*". False for an empty text.
bool IsIP(std::string_view FIP);
/// Strict test: a dotted IPv4 address (each part 0-255, no leading zeros),
/// or an IPv6 address in any text form (compressed, with a dotted IPv4
/// tail, white space at both ends, an optional "/..." suffix).
bool IsValidIP(std::string_view FIP);
/// True when the first or last of the first 255 characters is a letter and
/// the text is not an IPv6 address; false for an empty text.
bool IsHostName(std::string_view Source);
/// The text before the first ":" (all of it when there is none), at most
/// 255 characters; pWord, when given, receives the number after the first
/// ":" (0 when there is none).
std::string GetAddressWithoutPort(std::string_view Source, uint16_t* pWord = nullptr);
/// Splits "host:port", "address:port" or "[address]:port" (Source is
/// trimmed first). Addr and Host are emptied and Port set to DefaultPort;
/// then Addr gets a bracketed address or a leading address, Host a leading
/// host name, and Port the number after a ":" that follows. Each text is
/// cut to 255 characters. Always returns true.
bool GetAddressPortInfo(std::string_view Source, uint16_t DefaultPort, std::string& Addr, std::string& Host,
                        uint16_t& Port);

// ---- IP patterns ----------------------------------------------------------------------

/// a.b.c.d as a·2^24 + b·2^16 + c·2^8 + d (a part that is not a number
/// counts as 0).
uint32_t IPToLongint(std::string_view IP);
/// One pattern: an exact address (no "*", "-", "/"), "address/bits", or
/// four "."-separated parts each "*", "low-high" or literal.
bool MatchIP(std::string_view IP, std::string_view Pattern);
/// Subnet test with host mask H = 2^(32 - Mask) - 1 (Mask 0 or less: all
/// ones; 32 or more: 0). Clever: IP and Address agree outside H; otherwise
/// IP lies from Address to Address + H (no wrap past 255.255.255.255).
bool IsIPv4Subnet(std::string_view IP, std::string_view Address, int Mask, bool Clever);
/// True at the first ";"-separated item of List that `MatchIP` accepts; a
/// host name IP is first turned into its IPv4 address. False when either
/// text is empty.
bool MatchIPList(std::string_view IP, std::string_view List);

/// Two IPv4 datagram sockets on 127.0.0.1, each connected to the other.
/// On failure both are closed and set to `INVALID_SOCKET`; returns success.
bool SocketPair(TSocket& s1, TSocket& s2);

// ---- The blocking socket ------------------------------------------------------------

/// Raised by `TCustomWinSocket::Open` and `Listen`.
class ESocketError : public rtl::ExceptionClass<ESocketError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "ESocketError";
};

enum TSocketType : uint8_t { stTCP = 0, stUDP = 1 };

/// A blocking socket with time-outs, an optional TLS session and a
/// bandwidth limit per direction.
///
/// One thread at a time uses an object for its data. Another thread may
/// `Disconnect` (or `Close`) it at any time: the calls in progress are woken
/// and fail (0 or false), the TLS session is freed only after the last of
/// them has left it, and the handle is closed only then, so no call can
/// touch a freed session or a handle number the system has handed out
/// again. Derived classes that call the system on the handle themselves do
/// so inside a `TSocketUse`.
class TCustomWinSocket {
 public:
  /// Around ASocket (connected when it is valid, and then given the socket
  /// options at once), or without a handle. Type `stTCP`, time-out
  /// `SocketsDefaultTimeout`, blocking, no TLS, no bandwidth limit.
  explicit TCustomWinSocket(TSocket ASocket = INVALID_SOCKET);
  /// Disconnects a connected socket (through this class's `Disconnect`: a
  /// derived class whose `Disconnect` does more calls it in its own
  /// destructor).
  virtual ~TCustomWinSocket();
  TCustomWinSocket(const TCustomWinSocket&) = delete;
  TCustomWinSocket& operator=(const TCustomWinSocket&) = delete;

  /// `Disconnect(FSocket, false)`.
  void Close();
  void Lock() { FSocketLock.Enter(); }
  void Unlock() { FSocketLock.Leave(); }

  // -- Opening ------------------------------------------------------------------------

  /// `WinsockOpen`; a non-zero result is raised as `ESocketError`
  /// "Socket error: <text> (<code>), on API 'open'".
  void Open(std::string_view Name, std::string_view Address, uint16_t Port);
  /// Connects a stream socket to Name (a host name) or Address (an address
  /// text) at Port; a datagram socket only takes the address as its target.
  /// Binds first to `LocalAddress`/`LocalPort` when set. A host name that
  /// resolved to IPv6 (with `AllowIPv6`) and fails is tried once over IPv4.
  /// Returns 0 (also 10035 for a non-blocking connect under way), the
  /// WinSock error (10049 when no address could be made), or -1 when the
  /// socket is already connected or no handle could be made. On failure
  /// the socket is left disconnected. The result is kept in `LastError`.
  int WinsockOpen(std::string_view Name, std::string_view Address, uint16_t Port);
  /// `WinsockListen`; a non-zero result is raised like `Open`'s ("listen").
  void Listen(std::string_view Name, std::string_view Address, uint16_t Port, int32_t QueueSize);
  /// Binds to Address (empty: the any-address) at Port and, for a stream
  /// socket, listens (a negative QueueSize: the largest queue). Returns 0,
  /// the WinSock error, or -1 (already connected, no handle). Kept in
  /// `LastError`; on failure the socket is left disconnected.
  int WinsockListen(std::string_view Name, std::string_view Address, uint16_t Port, int32_t QueueSize);
  /// Only with `AllowIPv6`: an empty Address and a Name that has an IPv6
  /// address turn into that address (Name emptied, IPv6 set; IPv6 cleared
  /// when none is found); a given Address sets IPv6 to whether it is an IPv6
  /// text.
  void CheckIPv6HostAddress(std::string& Name, std::string& Address);
  /// A new handle of this socket's family and type, with the socket options
  /// set; `INVALID_SOCKET` on failure. Does not store it.
  TSocket GetSocket(bool SetTimeout);
  /// Stream sockets: blocking mode after `Blocking`, receive and send
  /// time-outs of `Timeout` ms (0: none); every socket: SO_REUSEADDR.
  void SetSocketOptions(TSocket FSocket, bool SetTimeout);

  // -- Virtual operations, in slot order -----------------------------------------------

  /// Accepts a connection on Socket; the new handle or `INVALID_SOCKET`.
  /// pError, when given, receives 0 or the WinSock error.
  virtual TSocket Accept(TSocket Socket, int* pError = nullptr);
  /// Does nothing here.
  virtual void Connect(TSocket Socket);
  /// When Socket is this object's handle: frees the TLS session, shuts a
  /// stream socket down for sending, closes the handle; the socket is then
  /// not connected. With CheckErrors, failures other than 10057 are logged
  /// ("<program> SocketShutdownFailure <code>", "... CloseSocketFailure
  /// ...") and make the result false; a shutdown failing with 10036 or 10004
  /// is retried once after 100 ms. Any other Socket only frees the TLS
  /// session and gives true. Never raises.
  virtual bool Disconnect(TSocket Socket, bool CheckErrors);
  /// Data := what is waiting, after a wait of up to SuggestedTimeout ms
  /// (negative: `Timeout`). True when bytes were read; false after a time-out,
  /// an error or the end of the stream (Data then empty).
  virtual bool AcceptData(std::string& Data, int SuggestedTimeout);

  // -- Data ----------------------------------------------------------------------------

  /// Writes after the send limit; through TLS when a session is set, to the
  /// target address for a datagram socket. The bytes written; 0 on failure
  /// (also when not connected or a negative Size).
  int WriteData(const void* Buf, int32_t Size) { return WriteData32(Buf, Size); }
  int WriteData32(const void* Buf, int32_t Size);
  /// Makes the target address from the arguments (as a client) and writes;
  /// 0 when no address can be made.
  int WriteDataTo(const void* Buf, int32_t Size, std::string_view Name, std::string_view Address,
                  uint16_t Port);
  /// Reads up to Size bytes after the receive limit; a datagram socket
  /// remembers the sender as its target, so the next write answers it. The
  /// bytes read; 0 on failure, time-out or end of stream.
  int ReadData(void* Buf, int32_t Size);
  /// True when data is ready within MS ms (with TLS: also when decrypted
  /// bytes are pending).
  bool WaitForData(int MS);
  /// `SocketWait`'s raw result on the handle (-1 when not connected).
  int SockWait(int MS);
  /// Whether a stream socket's peer has ended the connection: its end of
  /// the stream arrived (it closed or shut down its sending side) or the
  /// connection was reset. Asks the system without waiting; false for a
  /// datagram socket and for one not connected.
  bool PeerClosed();
  /// Tick count (`rtl::GetTickCount64`) of the last read or write that moved
  /// bytes, or of the socket's creation.
  uint64_t LastActivity() const { return FLastActivity.load(); }
  /// Both limits, in bytes per second (0: unlimited).
  void SetBandWidth(int32_t BW);

  // -- TLS ------------------------------------------------------------------------------

  /// A new TLS session on ctx over the handle, then the server (client)
  /// handshake; its result (above 0 on success; 0 or less otherwise, also
  /// when no session can be made). PTrace, when given, receives the
  /// handshake trace. From then on the data calls use TLS. A client's
  /// HostName, when given, is named to the server and, when ctx verifies
  /// its peer, must be the name the server's certificate is made out to
  /// (`SSLUseUnit::SSLSetHostName`; 0 when it cannot be set).
  int AcceptSSL(SSLUnit::nxt_SSL_CTX* ctx, std::string* PTrace = nullptr);
  /// LimitMs, when not 0, bounds the client handshake (see
  /// `SSLUseUnit::SSLConnect`).
  int ConnectSSL(SSLUnit::nxt_SSL_CTX* ctx, std::string* PTrace = nullptr, std::string_view HostName = {},
                 uint32_t LimitMs = 0);
  /// Detaches and frees a TLS session (waits until no call is inside it).
  void SSLCheck();

  // -- Addresses (each under the lock) -------------------------------------------------

  /// The local address text; empty without a socket.
  std::string GetLocalAddress();
  /// The machine's host name.
  std::string GetLocalHost();
  /// The local port; -1 without a socket or when it cannot be read.
  int GetLocalPort();
  /// Always empty.
  std::string GetRemoteHost();
  /// The peer's address text (a datagram socket: its target); empty when not
  /// connected.
  std::string GetRemoteAddress();
  /// The peer's port (a datagram socket: its target's); 0 for a file socket
  /// or when not connected.
  int GetRemotePort();
  /// The text of the address last bound, connected, received from or sent
  /// to.
  std::string GetSockaddrInAsString();

  // -- Properties ---------------------------------------------------------------------

  std::string LocalHost() { return GetLocalHost(); }
  std::string LocalAddress() { return GetLocalAddress(); }
  int LocalPort() { return GetLocalPort(); }
  std::string RemoteHost() { return GetRemoteHost(); }
  std::string RemoteAddress() { return GetRemoteAddress(); }
  int RemotePort() { return GetRemotePort(); }
  bool Connected() const { return FConnected.load(); }
  TSocket SocketHandle() const { return FSocket.load(); }
  void* Data() const { return FData; }
  void SetData(void* Value) { FData = Value; }
  /// Local address and port `WinsockOpen` binds an outgoing socket to
  /// (empty, 0: none).
  const std::string& Address() const { return FLocalAddress; }
  void SetAddress(std::string_view Value) { FLocalAddress = Value; }
  uint16_t Port() const { return FLocalPort; }
  void SetPort(uint16_t Value) { FLocalPort = Value; }
  bool IPv6() const { return FIPv6; }
  void SetIPv6(bool Value) { FIPv6 = Value; }
  SSLUnit::nxt_SSL* SSL() const { return FSSL; }
  int32_t MaxSendBandWidth() const { return FSendBandWidth.Max; }
  void SetMaxSendBandWidth(int32_t Value) { FSendBandWidth.Max = Value; }
  int32_t MaxRecvBandWidth() const { return FRecvBandWidth.Max; }
  void SetMaxRecvBandWidth(int32_t Value) { FRecvBandWidth.Max = Value; }
  void SetMaxBandWidth(int32_t Value) { SetBandWidth(Value); }
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t Value) { FTimeout = Value; }
  TSocketType SocketType() const { return FSocketType; }
  void SetSocketType(TSocketType Value) { FSocketType = Value; }
  int32_t LastError() const { return FLastError; }
  bool Blocking() const { return FBlocking; }
  void SetBlocking(bool Value) { FBlocking = Value; }
  /// A socket of the local family (handed in, never made by `Open`).
  bool FileSocket() const { return FFileSocket; }
  void SetFileSocket(bool Value) { FFileSocket = Value; }

 protected:
  /// One call on the handle in progress, for its lifetime. `Ok()` is false
  /// when the socket is not connected or is being disconnected; the call
  /// must then fail at once. While any `TSocketUse` lives, `Disconnect`
  /// (from another thread) wakes the call by shutting the handle down and
  /// waits for it before it frees the TLS session and closes the handle.
  class TSocketUse {
   public:
    explicit TSocketUse(TCustomWinSocket& Owner);
    ~TSocketUse();
    TSocketUse(const TSocketUse&) = delete;
    TSocketUse& operator=(const TSocketUse&) = delete;
    bool Ok() const { return FOk; }
    TSocket Handle() const { return FHandle; }
    SSLUnit::nxt_SSL* Session() const { return FSession; }
    /// True when a disconnect began after the call started (a wait that it
    /// ended must then count as failed).
    bool Interrupted() const;

   private:
    TCustomWinSocket& FOwner;
    bool FOk = false;
    TSocket FHandle = INVALID_SOCKET;
    SSLUnit::nxt_SSL* FSession = nullptr;
  };

  /// Stores a new handle (or `INVALID_SOCKET`) under the use lock.
  void SetHandle(TSocket Value);
  /// Frees the TLS session after the calls inside it have left (they are
  /// woken first when WakeCalls is set); nothing without a session.
  void FreeSession(bool WakeCalls);

  std::atomic<TSocket> FSocket{INVALID_SOCKET};
  TSocketType FSocketType = stTCP;
  std::atomic<bool> FConnected{false};
  rtl::TCriticalSection FSocketLock;
  void* FData = nullptr;
  std::string FLocalAddress;
  uint16_t FLocalPort = 0;
  bool FIPv6 = false;
  SSLUnit::nxt_SSL* FSSL = nullptr;  // guarded by FUseMutex
  SystemUnit::TBandWidthInfo FSendBandWidth;
  SystemUnit::TBandWidthInfo FRecvBandWidth;
  int32_t FTimeout = 0;
  int32_t FLastError = 0;
  bool FBlocking = true;
  bool FFileSocket = false;
  IPv6Unit::TSockAddrStorage FAddr{};
  std::atomic<uint64_t> FLastActivity{0};

 private:
  /// WriteData32 to To (a datagram socket; null: the socket's target).
  int WriteDataToAddress(const void* Buf, int32_t Size, const IPv6Unit::TSockAddrStorage* To);
  int StartSession(SSLUnit::nxt_SSL_CTX* ctx, bool Server, std::string* PTrace, std::string_view HostName = {},
                   uint32_t LimitMs = 0);
  int ConnectTo(TSocket Handle, std::string_view Name, std::string_view Address, uint16_t Port);
  /// Waits until no call other than the calling thread's own is inside
  /// (shutting the handle down to wake them when Wake is set).
  void WaitForCalls(std::unique_lock<std::mutex>& Guard, bool Wake);

  std::mutex FUseMutex;
  std::condition_variable FUseDone;
  int FUseCount = 0;       // guarded by FUseMutex
  bool FClosing = false;   // guarded by FUseMutex
};

// ---- Transfers over a socket ---------------------------------------------------------

/// Largest string `ReceiveString` takes from a peer, whatever limit the
/// caller gives.
inline constexpr int32_t MaxReceiveStringSize = 256 * 1024 * 1024;
/// Bytes `ReceiveString` reserves before they have arrived; a longer string
/// grows as its bytes come in, so a peer that announces a large length and
/// sends less costs no more memory than what it sent.
inline constexpr int32_t ReceiveStringChunk = 1024 * 1024;

/// Writes Size bytes, at most Chunk (0: all) a call. True for Size 0 or when
/// all went out; false as soon as a write gives 0, when the socket is not
/// (or no longer) connected, and when its peer has ended the connection
/// (`PeerClosed`), so bytes the system would still take are never reported
/// as delivered to a peer that is gone.
bool SendBuffer(TCustomWinSocket* ClientSocket, const void* Buf, int32_t Size, int32_t Chunk);
/// Reads Len bytes, waiting up to FTimeout ms before each read. With pLen:
/// returns after the first read that gave data, its count in *pLen (set to
/// 0 first). True at once for Len 0. False when the socket is not
/// connected; a wait that times out or a read of nothing closes the socket
/// and gives false.
bool ReceiveBuffer(void* Buff, int32_t Len, TCustomWinSocket* ClientSocket, int FTimeout,
                   int32_t* pLen = nullptr);
/// The 4 bytes of Value, little-endian.
bool SendInt(int32_t Value, TCustomWinSocket* Socket);
/// Exactly 4 bytes, little-endian, as `ReceiveBuffer`.
bool ReceiveInt(int32_t& I, TCustomWinSocket* ClientSocket, int FTimeout);
/// The length as `SendInt`, then (when that went out) the bytes.
bool SendString(std::string_view Value, TCustomWinSocket* Socket);
/// A length-prefixed string. False (S unchanged) when a read fails or the
/// length is negative or above SizeLimit (or `MaxReceiveStringSize`); the
/// body is not read then. A length of 0 gives an empty S and true.
bool ReceiveString(std::string& S, TCustomWinSocket* ClientSocket, int FTimeout, int32_t SizeLimit);

}  // namespace SocketsUnit
