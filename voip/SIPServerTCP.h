#pragma once
// SIPServer, the stream side: cutting a TCP or TLS byte stream into SIP
// messages (`SIPFrameMessage`, used by `TSIPTCPServerThread::ReadData` for
// inbound and outgoing connections alike) and the worker thread that serves
// one accepted connection of the SIP TCP or TLS listener.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/SocketsUnitServer.h"

namespace SIPServer {

/// Largest header block (start line to blank line) a stream message may have.
inline constexpr std::size_t SIPMaxHeaderBytes = 64 * 1024;
/// Largest Content-Length a stream message may announce.
inline constexpr std::size_t SIPMaxContentLength = 1024 * 1024;
/// Bytes read from a connection at a time.
inline constexpr int SIPReadChunk = 1024;
/// The name of the server TLS contexts of the SIP listeners.
inline constexpr std::string_view SIPSSLService = "SIPSSL";

enum TSIPFrameResult {
  sfNeedMore = 0,  ///< no complete message yet
  sfComplete = 1,  ///< one message moved into ReceivedData
  sfTooLarge = 2,  ///< a header block or body above the limits: the stream is unusable
};

/// Takes one message off the front of PipeLine. CR and LF bytes before a
/// start line (keep-alives) are dropped. The header block ends at the first
/// CR LF CR LF; its body length is the first "Content-Length" or compact
/// "l" header (a missing or non-numeric value is 0). sfComplete: the header
/// block and its body moved from PipeLine into ReceivedData, later bytes
/// stay. sfNeedMore: ReceivedData empty, PipeLine holds the partial bytes.
/// sfTooLarge: the header block is longer than `SIPMaxHeaderBytes` or the
/// length is above `SIPMaxContentLength` (decided before any body is kept).
TSIPFrameResult SIPFrameMessage(std::string& PipeLine, std::string& ReceivedData);

/// The body length of a header block (see `SIPFrameMessage`); -1 when it is
/// above `SIPMaxContentLength`.
int64_t SIPStreamContentLength(std::string_view Header);

/// Serves one accepted connection of the SIP TCP (or, with SSL, TLS)
/// listener.
class TSIPTCPServerThread : public SocketsUnit::TServerClientThread {
 public:
  TSIPTCPServerThread(SocketsUnit::TServerClientWinSocket* ASocket, bool SSL);

  /// Reads until one whole message is in ReceivedData (true). PipeLine keeps
  /// the bytes read but not used, between calls. Waits for data up to
  /// `StructureUnit::tTimeOut` at a time, reading at most `SIPReadChunk`
  /// bytes; no data in time, a failed read or a stream above the limits
  /// terminates Thread and closes Socket (false). Also false once Thread is
  /// terminated or Socket closed.
  static bool ReadData(std::string& ReceivedData, std::string& PipeLine, ThreadTools::TSafeThread* Thread,
                       SocketsUnit::TCustomWinSocket* Socket);

  bool FSSL = false;

 protected:
  /// The TLS handshake with the "SIPSSL" context of the local address and
  /// port (a failed one closes the connection), then every message of more
  /// than 4 bytes to a fresh `TSIPServer`.
  void ClientExecute() override;
};

}  // namespace SIPServer
