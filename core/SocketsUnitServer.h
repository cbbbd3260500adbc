#pragma once
// SocketsUnit, the server side: a listening socket (`TServerWinSocket`) whose
// accept thread (`TServerAcceptThread`) hands every accepted connection,
// wrapped in a `TServerClientWinSocket`, to a worker thread
// (`TServerClientThread` or a descendant that overrides `ClientExecute`).
// Finished workers can stay in a cache and wait for the next connection. The
// listening socket limits the number of simultaneous connections and can be
// paused. `TSocketEvent` is a wake-up event made of a socket pair, so that a
// thread waiting in select() can be woken by another thread.
//
// Starting a server:
//   TServerWinSocket Server;
//   Server.SetOnGetThread(...);            // makes workers on demand
//   Server.Listen("", "127.0.0.1", Port, -1);
//   auto* Accept = new TServerAcceptThread(false, &Server);
//   Accept->AfterConstruction();           // the server now owns it
// A worker made by `OnGetThread` is made with `new`, frees itself when it
// ends, and must be started (`AfterConstruction`) by the handler.
//
// Close-down: `Disconnect` (also run by the destructor) stops every worker,
// frees every client socket, closes the listening handle and ends the accept
// thread. No thread is left waiting: the accept thread's waits for a pause
// and for the connection limit end as soon as the server is disconnected or
// `ShuttingDown` is set, and a worker's wait for its next connection ends
// when it is asked to terminate.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/SyncObjs.h"

namespace SocketsUnit {

/// Built-in deadlines of an accepted connection, in ms: the longest a
/// connection may go without a byte read or written, and the longest it may
/// last in all. Each service sets its own (`SetIdleTimeout`,
/// `SetConnectionTimeout`); 0 switches a deadline off.
inline constexpr int32_t DefaultServerIdleTimeout = 300000;
inline constexpr int32_t DefaultServerConnectionTimeout = 3600000;
/// How often the accept thread looks for connections past a deadline, in ms.
inline constexpr int ServerDeadlineCheckMS = 250;

class TServerWinSocket;
class TServerClientThread;
class TServerAcceptThread;

/// Results of the event waits.
enum TWaitResult { wrSignaled = 0, wrTimeout = 1, wrAbandoned = 2, wrError = 3 };

/// A manual-reset event: stays signalled from `SetEvent` until `ResetEvent`.
class TServerEvent {
 public:
  void SetEvent();
  void ResetEvent();
  /// Waits up to MS ms (negative: without limit); true when signalled.
  bool WaitFor(int MS);

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FSignalled = false;  // guarded by FMutex
};

/// An accepted connection of a `TServerWinSocket`.
class TServerClientWinSocket : public TCustomWinSocket {
 public:
  /// The base socket on Socket; registers with ServerWinSocket (`AddClient`).
  TServerClientWinSocket(TSocket Socket, TServerWinSocket* ServerWinSocket);
  /// Unregisters from the server (`RemoveClient`), then closes the handle,
  /// unless it is the server's own (a datagram server shares its handle
  /// with its clients): that one stays open for the server.
  ~TServerClientWinSocket() override;

  TServerWinSocket* ServerWinSocket() const { return FServerWinSocket; }
  /// Tick count (`rtl::GetTickCount64`) of the accept.
  uint64_t AcceptedAt() const { return FAcceptedAt; }

 private:
  friend class TServerWinSocket;
  uint64_t FAcceptedAt = 0;
  /// Forgets the handle without closing it.
  void DetachHandle();

  TServerWinSocket* FServerWinSocket;  // not owned
};

/// Makes a worker for ClientSocket when no idle one exists; SocketThread is
/// null on entry and stays null when none is made.
using TGetThreadEvent = std::function<void(TServerWinSocket* Sender, TServerClientWinSocket* ClientSocket,
                                           TServerClientThread*& SocketThread)>;

/// A listening socket with its accepted connections and worker threads.
class TServerWinSocket : public TCustomWinSocket {
 public:
  /// The base socket around ASocket; no connections, no workers, a thread
  /// cache of 10, no connection limit, not paused, IPv4.
  explicit TServerWinSocket(TSocket ASocket = INVALID_SOCKET);
  /// Disconnects a socket still listening (see `Disconnect`); ends an accept
  /// thread that is still there.
  ~TServerWinSocket() override;

  /// Under the list lock: adds AClient when absent / removes it. Removing
  /// wakes an accept thread waiting for the connection limit once the
  /// number of connections is below it.
  void AddClient(TServerClientWinSocket* AClient);
  void RemoveClient(TServerClientWinSocket* AClient);
  /// Under the list lock: adds AThread when absent (it is kept in the cache
  /// when the list then holds no more than `ThreadCacheSize` threads) /
  /// removes it.
  void AddThread(TServerClientThread* AThread);
  void RemoveThread(TServerClientThread* AThread);

  /// Stream socket: the system's accept. Datagram socket: waits until the
  /// listening handle is readable, which then is the "accepted" handle (a
  /// wait error disconnects the server). A new handle gets a client socket
  /// and a worker (`GetServerThread`); without a worker the client socket is
  /// closed and freed. Returns the handle or `INVALID_SOCKET`; *pError gets 0
  /// or the WinSock error. While the server is being disconnected a newly
  /// accepted handle is closed at once and `INVALID_SOCKET` returned.
  TSocket Accept(TSocket Socket, int* pError = nullptr) override;
  /// True at once when not connected. Otherwise, under the socket lock:
  /// stops and frees every worker (each is asked to terminate, its client
  /// socket closed, its event signalled, then waited for), frees the
  /// remaining client sockets, closes the listening handle (base
  /// `Disconnect` with error checks) and waits for the accept thread and
  /// frees it. The thread cache size is kept. Called by one of this
  /// server's workers, that worker is only asked to terminate and keeps its
  /// connection until it returns. Returns true.
  bool Disconnect(TSocket Socket, bool CheckErrors) override;

  /// A new client socket on Socket belonging to this server.
  virtual TServerClientWinSocket* GetClientSocket(TSocket Socket);
  /// Null while `ShuttingDown`. Otherwise the first idle worker (one without
  /// a client socket), or else the one `OnGetThread` makes, re-activated with
  /// ClientSocket; null when there is none.
  virtual TServerClientThread* GetServerThread(TServerClientWinSocket* ClientSocket);
  virtual void ListLock();
  virtual void ListUnlock();

  /// Number of client sockets alive (no lock).
  int GetActiveConnections() const;
  /// The client socket at Index (0-based); null outside the list.
  TServerClientWinSocket* GetConnections(int Index);
  /// Number of workers that serve a connection now.
  int GetActiveThreads();
  /// Number of workers, busy or idle.
  int GetThreadCount();
  /// Changes the cache size; the first min(old, new) workers of the list
  /// stay cached, the others end after their connection.
  void SetThreadCacheSize(int32_t Value);
  /// Leaving the pause wakes the accept thread.
  void SetPause(bool Value);

  int ActiveConnections() const { return GetActiveConnections(); }
  int ActiveThreads() { return GetActiveThreads(); }
  TServerClientWinSocket* Connections(int Index) { return GetConnections(Index); }
  int32_t ThreadCacheSize() const { return FThreadCacheSize; }
  const TGetThreadEvent& OnGetThread() const { return FOnGetThread; }
  void SetOnGetThread(TGetThreadEvent Handler) { FOnGetThread = std::move(Handler); }
  /// Read by the accept thread when it starts: set it before.
  int32_t MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int32_t Value) { FMaxConnections = Value; }
  int32_t BackLog() const { return FBackLog; }
  void SetBackLog(int32_t Value) { FBackLog = Value; }
  bool Paused() const { return FPaused; }
  /// Whether the accept thread waits because the limit was reached.
  bool MaxExceeded() const { return FMaxExceeded; }
  /// Deadlines of the stream connections, in ms (0: none): a connection
  /// that moved no byte for `IdleTimeout`, or that is older than
  /// `ConnectionTimeout`, is closed by the accept thread (within about
  /// `ServerDeadlineCheckMS`, also while it waits for the connection limit
  /// or a pause); its worker's calls on it then fail, and the worker and its
  /// slot are free for the next client. Built-in
  /// `DefaultServerIdleTimeout` and `DefaultServerConnectionTimeout`.
  int32_t IdleTimeout() const { return FIdleTimeout; }
  void SetIdleTimeout(int32_t Value) { FIdleTimeout = Value; }
  int32_t ConnectionTimeout() const { return FConnectionTimeout; }
  void SetConnectionTimeout(int32_t Value) { FConnectionTimeout = Value; }
  /// Closes every stream connection past one of its deadlines; the number
  /// closed. Run by the accept thread.
  int CloseExpiredConnections();

 protected:
  friend class TServerAcceptThread;
  friend class TServerClientThread;
  friend class TServerClientWinSocket;

  /// Whether the accept loop must end: asked to, or the server is closing
  /// or closed.
  bool AcceptMustEnd(const TServerAcceptThread& Thread) const;

  int32_t FBackLog = 0;
  std::atomic<int32_t> FThreadCacheSize{10};
  std::vector<TServerClientWinSocket*> FConnections;  // owned; guarded by FListLock
  /// The size of `FConnections`, for readers that take no lock.
  std::atomic<int> FConnectionCount{0};
  std::vector<TServerClientThread*> FActiveThreads;   // guarded by FListLock
  rtl::TCriticalSection FListLock;
  TServerAcceptThread* FServerAcceptThread = nullptr;  // owned
  TGetThreadEvent FOnGetThread;
  std::atomic<int32_t> FMaxConnections{0};
  TServerEvent FEvent;
  std::atomic<bool> FMaxExceeded{false};
  std::atomic<bool> FPaused{false};
  std::atomic<int32_t> FIdleTimeout{DefaultServerIdleTimeout};
  std::atomic<int32_t> FConnectionTimeout{DefaultServerConnectionTimeout};

 private:
  /// Set while `Disconnect` runs: accepted handles are closed at once.
  std::atomic<bool> FStopping{false};
  /// Held by the accept thread while it hands an accepted handle on, so
  /// that `Disconnect` frees nothing the accept thread is working with.
  std::mutex FAcceptGate;
};

/// The accept loop of one listening socket.
class TServerAcceptThread : public ThreadTools::TSafeThread {
 public:
  /// Created suspended; becomes ASocket's accept thread (ASocket owns and
  /// ends it from then on). Unless CreateSuspended, `AfterConstruction`
  /// starts it.
  TServerAcceptThread(bool CreateSuspended, TServerWinSocket* ASocket);

  TServerWinSocket* ServerSocket() const { return FServerSocket; }

 protected:
  /// Waits while paused and while the connection limit (read once at the
  /// start) is reached, then accepts; stops when the server is closed,
  /// `ShuttingDown` is set, or after more than 100 failures in a row (each
  /// logged). An exception is logged and ends the thread.
  void Execute() override;

 private:
  TServerWinSocket* FServerSocket;  // not owned
};

/// A worker: serves one connection at a time in `ClientExecute`.
class TServerClientThread : public ThreadTools::TSafeThread {
 public:
  /// Created suspended, frees itself when it ends, priority one step above
  /// normal where the system allows it. ASocket is not used: the thread gets
  /// its connection through `ReActivate`. Unless CreateSuspended,
  /// `AfterConstruction` starts it.
  TServerClientThread(bool CreateSuspended, TServerClientWinSocket* ASocket);
  /// Frees a client socket still held.
  ~TServerClientThread() override;

  /// Takes ASocket as the client socket; when it is set, registers with its
  /// server (`AddThread`) and wakes the thread.
  virtual void ReActivate(TServerClientWinSocket* ASocket);

  TServerClientWinSocket* ClientSocket() const { return FClientSocket; }
  TServerWinSocket* ServerSocket() const { return FServerSocket; }
  bool KeepInCache() const { return FKeepInCache; }
  void SetKeepInCache(bool Value) { FKeepInCache = Value; }

 protected:
  friend class TServerWinSocket;

  /// Unregisters from its server; the terminate handler is not called.
  void DoTerminate() override;
  /// Serves connections (`StartConnect`, `ClientExecute`) until `EndConnect`
  /// says to end; an exception ends the loop silently. The thread then
  /// frees a client socket it still holds and unregisters.
  void Execute() override;
  /// Serves the connection; does nothing here.
  virtual void ClientExecute();
  /// Waits for a connection (or a request to terminate), resets the event;
  /// true unless asked to terminate.
  virtual bool StartConnect();
  /// Frees and forgets the client socket; true (end the thread) when asked
  /// to terminate or not kept in the cache (the thread is then unregistered
  /// at once, so no connection is handed to it any more).
  virtual bool EndConnect();

  TServerClientWinSocket* FClientSocket = nullptr;  // owned while set
  TServerWinSocket* FServerSocket = nullptr;        // not owned
  TServerEvent FEvent;
  std::atomic<bool> FKeepInCache{false};

 private:
  /// Frees the client socket (under the server's list lock when it has one).
  void FreeClientSocket();
  std::atomic<bool> FRegistered{false};  // in the server's list; set under its lock
};

/// A wake-up event made of two connected loop-back datagram sockets: the
/// read handle can sit in a select() set beside other sockets.
class TSocketEvent {
 public:
  /// Makes the socket pair (both handles invalid when that fails).
  TSocketEvent();
  /// Closes both handles.
  ~TSocketEvent();
  TSocketEvent(const TSocketEvent&) = delete;
  TSocketEvent& operator=(const TSocketEvent&) = delete;

  /// Sends one byte on the write handle (when the read handle is valid).
  void SetEvent();
  /// Reads every waiting datagram; true when anything was read. A failed
  /// read closes the read handle.
  bool ResetEvent();
  /// `wrSignaled` when the read handle is readable within Timeout ms,
  /// `wrTimeout` after the time-out, `wrError` on a failed wait (also with
  /// an invalid handle).
  TWaitResult WaitFor(int Timeout);

  TSocket write = INVALID_SOCKET;
  TSocket read = INVALID_SOCKET;
};

}  // namespace SocketsUnit
