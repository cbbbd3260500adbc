/*
 * Sends SIP packets to peers over kept TCP or TLS connections and reads what comes back on them. A
 * sender finds or registers the peer's object under the table's lock and raises its use count,
 * connects and writes with that lock released, then starts a reader if there is none and lowers
 * the count. The reader passes incoming messages to the SIP server; once the socket is
 * disconnected it waits for the count to reach zero and frees the object.
 */
#include "voip/SIPClientSocket.h"

#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include "core/CommandUnit.h"
#include "core/SSLUnit.h"
#include "core/ServiceBinding.h"
#include "core/SocketsUnit.h"
#include "voip/SIPServer.h"
#include "voip/SIPServerTCP.h"

namespace SIPClientSocket {

namespace {

/// Write locks of the stream connections, chosen by the socket's address:
/// two writers of one connection always meet at the same lock.
constexpr std::size_t WriteLockCount = 256;
std::array<std::mutex, WriteLockCount> WriteLocks;

/// Whether Address is an IPv4 or IPv6 address text (not a host name).
bool IsAddressText(std::string_view Address) { return SocketsUnit::IsValidIP(Address); }

}  // namespace

std::mutex& SIPConnectionLock(const SocketsUnit::TCustomWinSocket* Socket) {
  // Different sockets may hash to the same lock, which only makes one writer wait for the other.
  // The locks live in a static array, so none goes away with a socket.
  return WriteLocks[std::hash<const void*>{}(Socket) % WriteLockCount];
}

bool SIPWritePacket(SocketsUnit::TCustomWinSocket& Socket, std::string_view Packet) {
  if (Packet.empty()) return false;
  std::lock_guard<std::mutex> Guard(SIPConnectionLock(&Socket));
  std::size_t Done = 0;
  while (Done < Packet.size()) {
    if (!Socket.Connected()) return false;
    const std::size_t Left = Packet.size() - Done;
    // Pieces of at most 1 MiB keep the length within int32_t. If each write takes all it is
    // offered, 2,500,000 bytes go out as 1,048,576, 1,048,576 and 402,848; after a shorter write
    // the loop resumes at Done.
    const int32_t Size = static_cast<int32_t>(std::min<std::size_t>(Left, 1 << 20));
    const int N = Socket.WriteData(Packet.data() + Done, Size);
    if (N <= 0) return false;
    Done += static_cast<std::size_t>(N);
  }
  return true;
}

TSIPClientSocket& Client() {
  static TSIPClientSocket* const Table = new TSIPClientSocket();  // never freed
  return *Table;
}

TSIPClientSocketObject::TSIPClientSocketObject(std::string_view FID) : ID(FID) {
  Socket = new SocketsUnit::TCustomWinSocket();
  Client().Hash[ID] = this;
}

TSIPClientSocketObject::~TSIPClientSocketObject() {
  auto& Table = Client().Hash;
  auto It = Table.find(ID);
  if (It != Table.end() && It->second == this) Table.erase(It);
  if (Socket) {
    Socket->Close();
    delete Socket;
  }
}

bool TSIPClientSocketObject::Open(std::string_view Address, uint16_t Port, bool TLS) {
  std::lock_guard<std::mutex> Guard(FOpenMutex);
  if (FOpened) return Socket->Connected();
  // Set before the attempt, so a failed connect is not repeated on this object: later senders get
  // false until the reader has removed it and a new object takes its place.
  FOpened = true;
  try {
    ServiceBinding::SetClientSocketAddress(*Socket);
    if (Socket->WinsockOpen("", Address, Port) != 0 || !Socket->Connected()) {
      Socket->Close();
      return false;
    }
    if (TLS) {
      SSLUnit::nxt_SSL_CTX* ctx = SIPClientCTX.load();
      const bool Verify = SIPTLSVerifyPeer.load();
      // A host name is checked against the certificate by the library; an
      // address only through the chain's verification below.
      const std::string_view Name = Verify && !IsAddressText(Address) ? Address : std::string_view();
      bool Ok = ctx && Socket->ConnectSSL(ctx, nullptr, Name, SIPTLSHandshakeLimitMs) > 0;
      if (Ok && Verify) {
        SSLUnit::nxt_SSL* Session = Socket->SSL();
        // The library functions are pointers that may be null; if one needed for the check is
        // missing, the connection is refused. A verify result of 0 means the chain was accepted.
        Ok = Session && SSLUnit::nxf_SSL_get_verify_result && SSLUnit::nxf_SSL_get_peer_certificate &&
             SSLUnit::nxf_SSL_get_verify_result(Session) == 0;
        if (Ok) {
          // A peer that sent no certificate also "verifies": it must send one.
          SSLUnit::nxt_X509* Peer = SSLUnit::nxf_SSL_get_peer_certificate(Session);
          Ok = Peer != nullptr;
          if (Peer && SSLUnit::nxf_X509_free) SSLUnit::nxf_X509_free(Peer);
        }
      }
      if (!Ok) {
        Socket->Close();
        return false;
      }
    }
  } catch (...) {
    Socket->Close();
    return false;
  }
  return Socket->Connected();
}

bool TSIPClientSocket::Process(std::string& Packet, std::string_view Address, uint16_t Port, bool TLS) {
  TSIPClientSocket& Table = Client();
  const std::string ID = std::string(Address) + ":" + std::to_string(Port);
  TSIPClientSocketObject* Obj = nullptr;
  try {
    rtl::TCriticalSectionScope Guard(Table.CS);
    auto It = Table.Hash.find(ID);
    Obj = It != Table.Hash.end() ? It->second : new TSIPClientSocketObject(ID);
    // Counted before the table's lock is released, so the reader cannot free the object while this
    // sender connects or writes.
    ++Obj->Lock;
  } catch (...) {
    return false;
  }
  bool Sent = false;
  try {
    if (Obj->Open(Address, Port, TLS)) Sent = SIPWritePacket(*Obj->Socket, Packet);
  } catch (...) {
    Sent = false;
  }
  {
    rtl::TCriticalSectionScope Guard(Table.CS);
    // Done even after a failed open: the new reader then finds the socket disconnected and removes
    // the object. The count is still held here, so that thread cannot free Obj too early.
    if (!Obj->Thread) {
      try {
        Obj->Thread = new TSIPClientSocketThread(Obj);
      } catch (...) {
        // Without a reader the object stays; the next sender tries again.
      }
    }
    --Obj->Lock;
  }
  return Sent;
}

bool TSIPClientSocket::CloseAll(int LimitMs) {
  TSIPClientSocket& Table = Client();
  {
    rtl::TCriticalSectionScope Guard(Table.CS);
    // Closing only makes the read loops end; the objects stay in the table until their readers
    // delete them, so the count is polled below.
    for (auto& [ID, Obj] : Table.Hash) Obj->Socket->Close();
  }
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  while (Count() > 0 && std::chrono::steady_clock::now() < Deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return Count() == 0;
}

int TSIPClientSocket::Count() {
  TSIPClientSocket& Table = Client();
  rtl::TCriticalSectionScope Guard(Table.CS);
  return static_cast<int>(Table.Hash.size());
}

TSIPClientSocketThread::TSIPClientSocketThread(TSIPClientSocketObject* FObj) : TSafeThread(true), Obj(FObj) {
  SetFreeOnTerminate(true);
  AfterConstruction();
  Resume();
}

void TSIPClientSocketThread::Execute() {
  SetFreeOnTerminate(true);
  SocketsUnit::TCustomWinSocket* Socket = Obj->Socket;
  std::string Message, PipeLine;
  while (Socket->Connected() && !Terminated()) {
    if (!SIPServer::TSIPTCPServerThread::ReadData(Message, PipeLine, this, Socket)) {
      Socket->Close();
      Terminate();
      break;
    }
    if (Message.size() <= 4) continue;
    try {
      auto Server = std::make_unique<SIPServer::TSIPServer>();
      Server->ProcessData(Message, Socket, nullptr, false);
    } catch (const std::exception& E) {
      CommandUnit::LogException("SIP Server", E, Socket->RemoteAddress());
    }
  }
  // Dismantle the connection once no sender holds it.
  TSIPClientSocket& Table = Client();
  for (;;) {
    {
      rtl::TCriticalSectionScope Guard(Table.CS);
      if (Obj->Lock == 0) {
        // Deleted with the table's lock held: the destructor erases the table entry, and no sender
        // can find the object between the check of Lock and its removal.
        delete Obj;
        Obj = nullptr;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

}  // namespace SIPClientSocket
