#pragma once
// SIPClientSocket: the outgoing SIP connections over TCP and TLS. When the
// server must send to a peer that has no inbound connection it opens one,
// keeps it in the table `Client` under "address:port" and reads it with a
// `TSIPClientSocketThread` of its own; the connection goes when a read
// fails or times out and no sender holds it. `SIPWritePacket` is the one
// writer of SIP packets on any stream connection, inbound or outgoing.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Components/Lib/ThreadTools.h"
#include "platform/rtl/SyncObjs.h"

namespace SocketsUnit {
class TCustomWinSocket;
}
namespace SSLUnit {
struct nxt_SSL_CTX;
}

namespace SIPClientSocket {

/// The TLS client context of outgoing TLS connections (set by the hosting
/// service; none: outgoing TLS fails).
inline std::atomic<SSLUnit::nxt_SSL_CTX*> SIPClientCTX{nullptr};
/// When set, an outgoing TLS connection is kept only when the peer's
/// certificate verified against the context's trusted CAs (and, for a host
/// name, is made out to it); otherwise the connection is closed unused.
inline std::atomic<bool> SIPTLSVerifyPeer{false};
/// Longest wait for an outgoing TLS handshake, in ms.
inline constexpr uint32_t SIPTLSHandshakeLimitMs = 30000;

/// Writes the whole of Packet to Socket. Writers of one connection are
/// serialised, so two packets never interleave on the stream. True only when
/// every byte was written; false on a failed or short write or an
/// unconnected socket.
bool SIPWritePacket(SocketsUnit::TCustomWinSocket& Socket, std::string_view Packet);
/// The lock `SIPWritePacket` holds while it writes to Socket.
std::mutex& SIPConnectionLock(const SocketsUnit::TCustomWinSocket* Socket);

class TSIPClientSocketThread;

/// One outgoing connection.
class TSIPClientSocketObject {
 public:
  /// Registers the object in the table under FID (the table's lock must be
  /// held) and makes its socket (not yet connected).
  explicit TSIPClientSocketObject(std::string_view FID);
  /// Removes it from the table (lock held), closes and frees the socket.
  ~TSIPClientSocketObject();
  TSIPClientSocketObject(const TSIPClientSocketObject&) = delete;
  TSIPClientSocketObject& operator=(const TSIPClientSocketObject&) = delete;

  /// Connects to Address:Port and, with TLS, makes the client handshake;
  /// runs once per object (later callers wait for the first and find the
  /// result). True when the socket is connected.
  bool Open(std::string_view Address, uint16_t Port, bool TLS);

  std::string ID;
  SocketsUnit::TCustomWinSocket* Socket = nullptr;  // owned
  TSIPClientSocketThread* Thread = nullptr;         // guarded by the table's CS
  int32_t Lock = 0;                                 // senders using it; guarded by the table's CS

 private:
  std::mutex FOpenMutex;
  bool FOpened = false;  // guarded by FOpenMutex
};

/// The table of outgoing connections.
class TSIPClientSocket {
 public:
  TSIPClientSocket() = default;
  TSIPClientSocket(const TSIPClientSocket&) = delete;
  TSIPClientSocket& operator=(const TSIPClientSocket&) = delete;

  /// Writes Packet through the connection to Address:Port (opened and given
  /// a reader thread when there is none). The connect and the handshake run
  /// outside the table's lock. True only when the whole packet was written;
  /// false when the connection cannot be opened or the write fails. Never
  /// raises.
  static bool Process(std::string& Packet, std::string_view Address, uint16_t Port, bool TLS);
  /// Closes every outgoing connection and waits up to LimitMs for their
  /// reader threads to remove them; true when the table is then empty. For
  /// a hosting service's close-down.
  static bool CloseAll(int LimitMs);
  /// The number of connections in the table.
  static int Count();

  rtl::TCriticalSection CS;
  std::unordered_map<std::string, TSIPClientSocketObject*> Hash;  // guarded by CS
};

/// The table, made on first use and never freed.
TSIPClientSocket& Client();

/// Reads one outgoing connection; frees itself when it ends.
class TSIPClientSocketThread : public ThreadTools::TSafeThread {
 public:
  /// Made suspended, `Obj` set, then started.
  explicit TSIPClientSocketThread(TSIPClientSocketObject* FObj);
  TSIPClientSocketObject* Obj;

 protected:
  /// Hands every framed message (longer than 4 bytes) to a fresh server
  /// object; when a read fails, the connection is dismantled as soon as no
  /// sender holds it (looked at once per second).
  void Execute() override;
};

}  // namespace SIPClientSocket
