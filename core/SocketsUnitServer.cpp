#include "core/SocketsUnitServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/ThreadOS.h"
#include "platform/rtl/Ticks.h"

namespace SocketsUnit {

namespace {

/// Slice of the waits that must also notice `ShuttingDown` and a closing
/// server, neither of which signals an event.
constexpr int ServerWaitSliceMS = 50;
/// More failed accepts in a row than this end the accept loop.
constexpr int MaxAcceptFailures = 100;

std::string ServerProgramName() { return SystemUnit::GetParamStr(0); }

bool OnThread(const ThreadTools::TSafeThread* Thread) {
  return Thread && Thread->ThreadID() == rtl::OSCurrentThreadId();
}

}  // namespace

// ---- TServerEvent ---------------------------------------------------------------

void TServerEvent::SetEvent() {
  // Woken under the lock: a woken thread may free the event (a worker that
  // ends frees itself) as soon as it can take the lock.
  std::lock_guard G(FMutex);
  FSignalled = true;
  FChanged.notify_all();
}

void TServerEvent::ResetEvent() {
  std::lock_guard G(FMutex);
  FSignalled = false;
}

bool TServerEvent::WaitFor(int MS) {
  std::unique_lock G(FMutex);
  if (MS < 0) {
    FChanged.wait(G, [this] { return FSignalled; });
    return true;
  }
  return FChanged.wait_for(G, std::chrono::milliseconds(MS), [this] { return FSignalled; });
}

// ---- TServerClientWinSocket ---------------------------------------------------------

TServerClientWinSocket::TServerClientWinSocket(TSocket Socket, TServerWinSocket* ServerWinSocket)
    : TCustomWinSocket(Socket), FServerWinSocket(ServerWinSocket) {
  FAcceptedAt = rtl::GetTickCount64();
  if (FServerWinSocket) FServerWinSocket->AddClient(this);
}

TServerClientWinSocket::~TServerClientWinSocket() {
  if (FServerWinSocket) {
    FServerWinSocket->RemoveClient(this);
    // A datagram server's clients share its listening handle.
    if (FSocket != INVALID_SOCKET && FSocket == FServerWinSocket->SocketHandle()) DetachHandle();
  }
}

void TServerClientWinSocket::DetachHandle() {
  SetHandle(INVALID_SOCKET);
  FConnected = false;
}

// ---- TServerWinSocket -------------------------------------------------------------

TServerWinSocket::TServerWinSocket(TSocket ASocket) : TCustomWinSocket(ASocket) { FIPv6 = false; }

TServerWinSocket::~TServerWinSocket() {
  if (FConnected && FSocket != INVALID_SOCKET) Disconnect(FSocket, false);
  // An accept thread started on a socket that never listened.
  if (TServerAcceptThread* Thread = FServerAcceptThread) {
    FServerAcceptThread = nullptr;
    Thread->Terminate();
    FEvent.SetEvent();
    try {
      Thread->WaitFor();
    } catch (...) {
    }
    delete Thread;
  }
  ListLock();
  while (!FConnections.empty()) delete FConnections.back();
  ListUnlock();
}

void TServerWinSocket::ListLock() { FListLock.Enter(); }
void TServerWinSocket::ListUnlock() { FListLock.Leave(); }

void TServerWinSocket::AddClient(TServerClientWinSocket* AClient) {
  ListLock();
  if (std::find(FConnections.begin(), FConnections.end(), AClient) == FConnections.end())
    FConnections.push_back(AClient);
  FConnectionCount = static_cast<int>(FConnections.size());
  ListUnlock();
}

void TServerWinSocket::RemoveClient(TServerClientWinSocket* AClient) {
  ListLock();
  auto It = std::find(FConnections.begin(), FConnections.end(), AClient);
  if (It != FConnections.end()) FConnections.erase(It);
  FConnectionCount = static_cast<int>(FConnections.size());
  if (FMaxExceeded && static_cast<int32_t>(FConnections.size()) < FMaxConnections) {
    FMaxExceeded = false;
    FEvent.SetEvent();
  }
  ListUnlock();
}

void TServerWinSocket::AddThread(TServerClientThread* AThread) {
  ListLock();
  if (std::find(FActiveThreads.begin(), FActiveThreads.end(), AThread) == FActiveThreads.end()) {
    FActiveThreads.push_back(AThread);
    AThread->FRegistered = true;
    if (static_cast<int32_t>(FActiveThreads.size()) <= FThreadCacheSize) AThread->FKeepInCache = true;
  }
  ListUnlock();
}

void TServerWinSocket::RemoveThread(TServerClientThread* AThread) {
  ListLock();
  auto It = std::find(FActiveThreads.begin(), FActiveThreads.end(), AThread);
  if (It != FActiveThreads.end()) FActiveThreads.erase(It);
  AThread->FRegistered = false;
  ListUnlock();
}

int TServerWinSocket::GetActiveConnections() const { return FConnectionCount; }

TServerClientWinSocket* TServerWinSocket::GetConnections(int Index) {
  ListLock();
  TServerClientWinSocket* Result =
      Index >= 0 && Index < static_cast<int>(FConnections.size()) ? FConnections[Index] : nullptr;
  ListUnlock();
  return Result;
}

int TServerWinSocket::GetActiveThreads() {
  ListLock();
  int Result = 0;
  for (TServerClientThread* T : FActiveThreads)
    if (T->FClientSocket) ++Result;
  ListUnlock();
  return Result;
}

int TServerWinSocket::GetThreadCount() {
  ListLock();
  const int Result = static_cast<int>(FActiveThreads.size());
  ListUnlock();
  return Result;
}

void TServerWinSocket::SetThreadCacheSize(int32_t Value) {
  if (Value == FThreadCacheSize) return;
  ListLock();
  const int32_t Kept = std::min<int32_t>(FThreadCacheSize, Value);
  FThreadCacheSize = Value;
  for (size_t I = 0; I < FActiveThreads.size(); ++I) FActiveThreads[I]->FKeepInCache = static_cast<int32_t>(I) < Kept;
  ListUnlock();
}

void TServerWinSocket::SetPause(bool Value) {
  if (Value == FPaused) return;
  FPaused = Value;
  if (!Value) FEvent.SetEvent();
}

TServerClientWinSocket* TServerWinSocket::GetClientSocket(TSocket Socket) {
  return new TServerClientWinSocket(Socket, this);
}

TServerClientThread* TServerWinSocket::GetServerThread(TServerClientWinSocket* ClientSocket) {
  if (ShuttingDown) return nullptr;
  TServerClientThread* Result = nullptr;
  ListLock();
  try {
    for (TServerClientThread* T : FActiveThreads) {
      if (!T->FClientSocket) {
        Result = T;
        T->ReActivate(ClientSocket);
        break;
      }
    }
  } catch (...) {
  }
  ListUnlock();
  if (!Result && FOnGetThread) {
    FOnGetThread(this, ClientSocket, Result);
    if (Result) Result->ReActivate(ClientSocket);
  }
  return Result;
}

int TServerWinSocket::CloseExpiredConnections() {
  const int32_t Idle = FIdleTimeout, Total = FConnectionTimeout;
  if (FSocketType != stTCP || (Idle <= 0 && Total <= 0)) return 0;
  const uint64_t Now = rtl::GetTickCount64();
  int Closed = 0;
  // Under the list lock, where workers free their client sockets.
  ListLock();
  for (TServerClientWinSocket* Client : FConnections) {
    if (!Client->Connected() || Client->SocketHandle() == FSocket) continue;
    // A worker may note activity after Now was taken: a moment later than
    // Now is no time elapsed (the unsigned difference would wrap around and
    // close a busy connection).
    const uint64_t Last = Client->LastActivity(), Accepted = Client->AcceptedAt();
    const bool IdleOver = Idle > 0 && Now > Last && Now - Last >= static_cast<uint64_t>(Idle);
    const bool TotalOver = Total > 0 && Now > Accepted && Now - Accepted >= static_cast<uint64_t>(Total);
    if (IdleOver || TotalOver) {
      Client->Close();
      ++Closed;
    }
  }
  ListUnlock();
  return Closed;
}

TSocket TServerWinSocket::Accept(TSocket Socket, int* pError) {
  if (pError) *pError = 0;
  TSocket Result = INVALID_SOCKET;
  if (FSocketType == stTCP) {
    int Error = 0;
    // Waits in slices, closing the connections past their deadlines.
    for (;;) {
      const int Rc = SockWait(ServerDeadlineCheckMS);
      CloseExpiredConnections();
      if (Rc != 0 || FStopping || ShuttingDown || !FConnected) break;
    }
    // The receive time-out of the listening handle also ends accept() on
    // this system; a blocking listening socket keeps waiting instead.
    do {
      Result = TCustomWinSocket::Accept(Socket, &Error);
    } while (Result == INVALID_SOCKET && Error == WSAEWOULDBLOCK && FBlocking && FConnected && !FStopping &&
             !ShuttingDown);
    if (Result == INVALID_SOCKET) {
      if (pError) *pError = Error;
      return INVALID_SOCKET;
    }
  } else {
    bool Failed = false;
    bool Closing = false;
    for (;;) {
      TSocketUse Use(*this);
      if (!Use.Ok() || Use.Handle() != Socket) {
        Closing = true;
        break;
      }
      const int Rc = SocketWait(Socket, FTimeout > 0 ? FTimeout : ServerWaitSliceMS);
      if (Use.Interrupted()) {
        Closing = true;
        break;
      }
      if (Rc > 0) break;
      if (Rc < 0) {
        Failed = true;
        break;
      }
      if (ShuttingDown || FStopping) {
        Closing = true;
        break;
      }
    }
    if (Closing) {
      if (pError) *pError = WSAENOTSOCK;
      return INVALID_SOCKET;
    }
    if (Failed) {
      if (pError) *pError = WSAGetLastError();
      Disconnect(Socket, false);
      return INVALID_SOCKET;
    }
    Result = Socket;
  }

  std::lock_guard Gate(FAcceptGate);
  if (FStopping) {
    if (Result != Socket) ::close(Result);
    return INVALID_SOCKET;
  }
  TServerClientWinSocket* Client = GetClientSocket(Result);
  Client->SetIPv6(FIPv6);
  Client->SetSocketType(FSocketType);
  TServerClientThread* Thread = nullptr;
  try {
    Thread = GetServerThread(Client);
  } catch (...) {
    ListLock();
    if (FSocketType == stUDP) Client->DetachHandle();
    delete Client;
    ListUnlock();
    throw;
  }
  if (!Thread) {
    ListLock();
    if (FSocketType == stUDP) Client->DetachHandle();
    Client->Close();
    delete Client;
    ListUnlock();
  }
  return Result;
}

bool TServerWinSocket::AcceptMustEnd(const TServerAcceptThread& Thread) const {
  return Thread.Terminated() || FStopping || !FConnected;
}

bool TServerWinSocket::Disconnect(TSocket Socket, bool CheckErrors) {
  (void)CheckErrors;
  if (!FConnected) return true;
  Lock();
  try {
    FStopping = true;
    // Let an accepted handle that is being handed on reach its worker (or
    // be freed) first; later ones are closed at once.
    if (!OnThread(FServerAcceptThread)) std::lock_guard Gate(FAcceptGate);

    const int32_t CacheSize = FThreadCacheSize;
    SetThreadCacheSize(0);
    // The connection of a worker that runs this close-down itself stays
    // with that worker, which frees it when it returns.
    TServerClientWinSocket* CallersClient = nullptr;
    for (;;) {
      TServerClientThread* Thread;
      ListLock();
      if (FActiveThreads.empty()) {
        ListUnlock();
        break;
      }
      Thread = FActiveThreads.back();
      if (OnThread(Thread)) {
        // Disconnect called by a worker: it ends by itself after its
        // connection.
        FActiveThreads.pop_back();
        Thread->FRegistered = false;
        CallersClient = Thread->FClientSocket;
        Thread->Terminate();
        ListUnlock();
        continue;
      }
      // Taken under the list lock, where a worker that ends by itself also
      // unregisters: either it is gone from the list, or it sees this flag.
      Thread->SetFreeOnTerminate(false);
      Thread->Terminate();
      if (TServerClientWinSocket* Client = Thread->FClientSocket; Client && Client->Connected()) {
        if (Client->SocketHandle() == FSocket) {
          // The listening handle itself (a datagram server): woken here,
          // closed once below with the server.
          ::shutdown(FSocket, SHUT_RDWR);
          Client->DetachHandle();
        } else {
          Client->Close();
        }
      }
      ListUnlock();
      Thread->FEvent.SetEvent();
      try {
        Thread->WaitFor();
      } catch (...) {
      }
      RemoveThread(Thread);
      delete Thread;
    }

    ListLock();
    for (size_t I = FConnections.size(); I-- > 0;) {
      if (I >= FConnections.size()) continue;
      TServerClientWinSocket* Client = FConnections[I];
      if (Client == CallersClient) continue;
      if (Client->SocketHandle() == FSocket) Client->DetachHandle();
      delete Client;
    }
    ListUnlock();

    TServerAcceptThread* AcceptThread = FServerAcceptThread;
    if (AcceptThread) AcceptThread->Terminate();
    FEvent.SetEvent();
    TCustomWinSocket::Disconnect(Socket, true);
    // The accept thread is always waited for: its accept call has been
    // woken by the close, and its other waits end now that the socket is
    // closed, so the wait is short; a thread left running could touch this
    // object after it is gone.
    if (AcceptThread) {
      if (OnThread(AcceptThread)) {
        AcceptThread->SetFreeOnTerminate(true);
      } else {
        try {
          AcceptThread->WaitFor();
        } catch (...) {
        }
        delete AcceptThread;
      }
    }
    FServerAcceptThread = nullptr;
    FThreadCacheSize = CacheSize;
    FEvent.ResetEvent();
  } catch (...) {
  }
  FStopping = false;
  Unlock();
  return true;
}

// ---- TServerAcceptThread -----------------------------------------------------------

TServerAcceptThread::TServerAcceptThread(bool CreateSuspended, TServerWinSocket* ASocket)
    : TSafeThread(CreateSuspended), FServerSocket(ASocket) {
  if (FServerSocket) FServerSocket->FServerAcceptThread = this;
}

void TServerAcceptThread::Execute() {
  TServerWinSocket* Server = FServerSocket;
  if (!Server) return;
  const int32_t Max = Server->FMaxConnections;
  int Failures = 0;
  while (!Terminated()) {
    try {
      while (Server->FPaused && !ShuttingDown && !Server->AcceptMustEnd(*this)) {
        if (Server->FEvent.WaitFor(ServerWaitSliceMS)) Server->FEvent.ResetEvent();
        Server->CloseExpiredConnections();
      }
      while (Max > 0 && Server->GetActiveConnections() >= Max && !ShuttingDown && !Server->AcceptMustEnd(*this)) {
        Server->FMaxExceeded = true;
        if (Server->FEvent.WaitFor(ServerWaitSliceMS)) Server->FEvent.ResetEvent();
        Server->CloseExpiredConnections();
      }
      if (Server->AcceptMustEnd(*this)) break;
      int Error = 0;
      const TSocket Accepted = Server->Accept(Server->SocketHandle(), &Error);
      if (Accepted == INVALID_SOCKET) {
        ++Failures;
        if (ShuttingDown || Server->AcceptMustEnd(*this)) break;
        const std::string Program = ServerProgramName();
        ErrorLogUnit::ErrorLog(Program + " Accept Thread -Fatal Failure " + std::to_string(Error));
        if (Failures > MaxAcceptFailures) {
          ErrorLogUnit::ErrorLog(Program + " Accept Thread -Unrecoverable Failure " + std::to_string(Error));
          break;
        }
      } else {
        Failures = 0;
      }
    } catch (const std::exception& E) {
      // These exceptions carry no stack trace: its place stays empty.
      ErrorLogUnit::ErrorLog(ServerProgramName() + " Fatal Exception on Server Socket: " + E.what() + " ");
      throw;
    }
  }
}

// ---- TServerClientThread -----------------------------------------------------------

TServerClientThread::TServerClientThread(bool CreateSuspended, TServerClientWinSocket*) : TSafeThread(CreateSuspended) {
  SetFreeOnTerminate(true);
  try {
    SetPriority(ThreadTools::tpHigher);
  } catch (...) {
    // Raising the priority needs a privilege this process may lack.
  }
}

TServerClientThread::~TServerClientThread() { FreeClientSocket(); }

void TServerClientThread::FreeClientSocket() {
  // Under the list lock, where the server closes a worker's client socket,
  // so the two never meet.
  if (!FClientSocket) return;
  TServerWinSocket* Server = FServerSocket;
  if (Server) Server->ListLock();
  TServerClientWinSocket* Client = FClientSocket;
  FClientSocket = nullptr;
  delete Client;
  if (Server) Server->ListUnlock();
}

void TServerClientThread::ReActivate(TServerClientWinSocket* ASocket) {
  FClientSocket = ASocket;
  if (FClientSocket) {
    FServerSocket = FClientSocket->ServerWinSocket();
    if (FServerSocket) FServerSocket->AddThread(this);
    FEvent.SetEvent();
  }
}

void TServerClientThread::DoTerminate() {
  if (FRegistered && FServerSocket) FServerSocket->RemoveThread(this);
}

void TServerClientThread::Execute() {
  try {
    do {
      if (StartConnect() && FClientSocket) ClientExecute();
    } while (!EndConnect());
  } catch (...) {
  }
  // Unregistered here rather than only at the end of the thread, so the
  // server knows at once whether it still has to stop this thread. A
  // thread that already gave back its connection and left the list in
  // `EndConnect` touches the server no more: the server no longer waits
  // for it and may be gone.
  TServerWinSocket* Server = FServerSocket;
  if (Server && (FClientSocket || FRegistered)) {
    Server->ListLock();
    FreeClientSocket();
    if (FRegistered) Server->RemoveThread(this);
    Server->ListUnlock();
  }
}

void TServerClientThread::ClientExecute() {}

bool TServerClientThread::StartConnect() {
  while (!FEvent.WaitFor(ServerWaitSliceMS)) {
    if (Terminated()) return false;
  }
  FEvent.ResetEvent();
  return !Terminated();
}

bool TServerClientThread::EndConnect() {
  TServerWinSocket* Server = FServerSocket;
  if (!Server) {
    FreeClientSocket();
    return Terminated() || !FKeepInCache;
  }
  Server->ListLock();
  FreeClientSocket();
  const bool Result = Terminated() || !FKeepInCache;
  if (Result && FRegistered) Server->RemoveThread(this);
  Server->ListUnlock();
  return Result;
}

// ---- TSocketEvent -----------------------------------------------------------------

TSocketEvent::TSocketEvent() { SocketPair(write, read); }

TSocketEvent::~TSocketEvent() {
  if (write != INVALID_SOCKET) ::close(write);
  if (read != INVALID_SOCKET) ::close(read);
}

void TSocketEvent::SetEvent() {
  if (read == INVALID_SOCKET) return;
  const char Byte = 1;
  ::send(write, &Byte, 1, MSG_NOSIGNAL);
}

bool TSocketEvent::ResetEvent() {
  bool Result = false;
  while (read != INVALID_SOCKET && SocketWait(read, 0) > 0) {
    char Buf[4];
    if (::recv(read, Buf, sizeof Buf, 0) < 0) {
      ::close(read);
      read = INVALID_SOCKET;
      break;
    }
    Result = true;
  }
  return Result;
}

TWaitResult TSocketEvent::WaitFor(int Timeout) {
  const int Rc = SocketWait(read, Timeout);
  if (Rc > 0) return wrSignaled;
  if (Rc == 0) return wrTimeout;
  return wrError;
}

}  // namespace SocketsUnit
