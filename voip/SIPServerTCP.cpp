/*
 * Cuts the bytes of a TCP or TLS connection into whole SIP messages and hands each one to a new
 * TSIPServer. ClientExecute does the optional TLS handshake, then loops over ReadData, which
 * appends socket data to a buffer and lets SIPFrameMessage try to cut one message off its front.
 * The body length comes from SIPStreamContentLength. The buffer must live as long as the
 * connection, because one read may end in the middle of a message or hold several.
 */
#include "voip/SIPServerTCP.h"

#include <cctype>
#include <exception>
#include <memory>

#include "core/CommandUnit.h"
#include "core/SSLOther.h"
#include "core/StructureUnit.h"
#include "voip/SIPServer.h"

namespace SIPServer {

namespace {

bool IsBlank(char C) { return C == ' ' || C == '\t'; }

/// Whether Line (a header line without its line end) is named Name (lower
/// case) followed by optional blanks and a colon; At receives the value's
/// start.
bool HeaderNamed(std::string_view Line, std::string_view Name, std::size_t& At) {
  // The line needs at least one character beyond the name for the colon; this also keeps the index
  // in the loop below within Line.
  if (Line.size() <= Name.size()) return false;
  for (std::size_t I = 0; I < Name.size(); ++I)
    if (std::tolower(static_cast<unsigned char>(Line[I])) != Name[I]) return false;
  std::size_t P = Name.size();
  while (P < Line.size() && IsBlank(Line[P])) ++P;
  if (P >= Line.size() || Line[P] != ':') return false;
  At = P + 1;
  return true;
}

}  // namespace

int64_t SIPStreamContentLength(std::string_view Header) {
  std::size_t LineStart = Header.find('\n');  // the start line never names a header
  // At the top of each round LineStart is on the line feed before the next line, which is why the
  // end of the loop sets it to LineEnd and not one past it.
  while (LineStart != std::string_view::npos && LineStart + 1 < Header.size()) {
    ++LineStart;
    std::size_t LineEnd = Header.find('\n', LineStart);
    if (LineEnd == std::string_view::npos) LineEnd = Header.size();
    std::string_view Line = Header.substr(LineStart, LineEnd - LineStart);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    std::size_t At = 0;
    if (HeaderNamed(Line, "content-length", At) || HeaderNamed(Line, "l", At)) {
      std::string_view Value = Line.substr(At);
      while (!Value.empty() && IsBlank(Value.front())) Value.remove_prefix(1);
      while (!Value.empty() && IsBlank(Value.back())) Value.remove_suffix(1);
      if (Value.empty()) return 0;
      int64_t Length = 0;
      for (const char C : Value) {
        if (C < '0' || C > '9') return 0;  // not a number: no body
        Length = Length * 10 + (C - '0');
        // Testing after each digit keeps Length at or below 1048576 before the next
        // multiplication, so even a very long number cannot overflow. 1048576 itself passes, and
        // 1048577 gives -1.
        if (Length > static_cast<int64_t>(SIPMaxContentLength)) return -1;
      }
      return Length;
    }
    LineStart = LineEnd;
  }
  return 0;
}

TSIPFrameResult SIPFrameMessage(std::string& PipeLine, std::string& ReceivedData) {
  ReceivedData.clear();
  const std::size_t Start = PipeLine.find_first_not_of("\r\n");
  if (Start == std::string::npos) {
    PipeLine.clear();
    return sfNeedMore;
  }
  if (Start > 0) PipeLine.erase(0, Start);
  // Only the first SIPMaxHeaderBytes (+ the blank line) can hold the end of
  // an acceptable header block.
  const std::size_t Window = std::min(PipeLine.size(), SIPMaxHeaderBytes + 4);
  const std::size_t End = std::string_view(PipeLine).substr(0, Window).find("\r\n\r\n");
  // The window is 65540 bytes. Once that many are buffered without a blank line, no later byte can
  // help; with 65539, one more byte could still complete it.
  if (End == std::string::npos) return PipeLine.size() > SIPMaxHeaderBytes + 3 ? sfTooLarge : sfNeedMore;
  const std::size_t HeaderSize = End + 4;
  if (HeaderSize > SIPMaxHeaderBytes + 4) return sfTooLarge;
  const int64_t Length = SIPStreamContentLength(std::string_view(PipeLine).substr(0, HeaderSize));
  if (Length < 0) return sfTooLarge;
  // With a 300-byte header block and a length of 120, Total is 420; a buffer of 500 bytes then
  // yields one message and keeps 80 for the next call.
  const std::size_t Total = HeaderSize + static_cast<std::size_t>(Length);
  if (PipeLine.size() < Total) return sfNeedMore;
  ReceivedData.assign(PipeLine, 0, Total);
  PipeLine.erase(0, Total);
  return sfComplete;
}

TSIPTCPServerThread::TSIPTCPServerThread(SocketsUnit::TServerClientWinSocket* ASocket, bool SSL)
    : TServerClientThread(false, ASocket), FSSL(SSL) {}

bool TSIPTCPServerThread::ReadData(std::string& ReceivedData, std::string& PipeLine, ThreadTools::TSafeThread* Thread,
                                   SocketsUnit::TCustomWinSocket* Socket) {
  ReceivedData.clear();
  if (!Socket) return false;
  auto Fail = [&] {
    if (Thread) Thread->Terminate();
    Socket->Close();
    ReceivedData.clear();
    return false;
  };
  char Buffer[SIPReadChunk];
  // Bytes left from the previous call are framed before the socket is read, since they may already
  // hold a whole message and waiting for more could time out.
  bool Read = PipeLine.empty();
  for (;;) {
    // This exit leaves the socket to the caller; ClientExecute closes it.
    if ((Thread && Thread->Terminated()) || !Socket->Connected()) return false;
    if (Read) {
      if (!Socket->WaitForData(StructureUnit::tTimeOut.load())) return Fail();
      const int N = Socket->ReadData(Buffer, SIPReadChunk);
      if (N <= 0) return Fail();
      PipeLine.append(Buffer, static_cast<std::size_t>(N));
    }
    Read = true;
    switch (SIPFrameMessage(PipeLine, ReceivedData)) {
      case sfComplete:
        return true;
      case sfTooLarge:
        PipeLine.clear();
        return Fail();
      case sfNeedMore:
        break;
    }
  }
}

void TSIPTCPServerThread::ClientExecute() {
  SocketsUnit::TServerClientWinSocket* Socket = ClientSocket();
  if (!Socket) return;
  try {
    if (FSSL) {
      const uint16_t LocalPort = static_cast<uint16_t>(Socket->LocalPort());
      SSLUnit::nxt_SSL_CTX* ctx = SSLOther::GetSSLServersCTX(Socket->LocalAddress(), LocalPort, SIPSSLService);
      // The null test comes first, so AcceptSSL is not called without a context.
      if (!ctx || Socket->AcceptSSL(ctx) <= 0) {
        Socket->Close();
        return;
      }
    }
    // PipeLine is declared outside the loop so that bytes after one message carry over to the next
    // ReadData call.
    std::string Message, PipeLine;
    while (!Terminated() && Socket->Connected()) {
      if (!ReadData(Message, PipeLine, this, Socket)) {
        Socket->Close();
        break;
      }
      if (Message.size() <= 4) continue;
      try {
        // A new server object for each message keeps one request's state out of the next.
        auto Server = std::make_unique<TSIPServer>();
        Server->ProcessData(Message, Socket, nullptr, false);
      } catch (const std::exception& E) {
        // An exception while handling a message is logged and ends this connection; the outer
        // handler stops anything else from leaving the thread's body.
        CommandUnit::LogException("SIP Server", E, Socket->RemoteAddress());
        Socket->Close();
        break;
      }
    }
    if (!Terminated() && Socket->Connected()) Socket->Close();
  } catch (...) {
  }
}

}  // namespace SIPServer
