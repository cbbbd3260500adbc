#pragma once
// FastServiceComunication: the request/response client through which server
// code hands work to another service process and waits for the answer.
// Per target (a service kind, and a host or none) one `TSingleComClient`
// keeps long-lived pipe streams to the serving process: two sending threads
// write queued requests into request streams, two receiving threads read
// answers from response streams and hand each to the thread waiting for it.
// Requests and answers are matched by a request id that the client makes;
// answers may come in any order and on either response stream.
//
// Streams (each frame one length-prefixed string of the pipe transport):
//   request stream:  opened with pipe command 4131 (single form, payload the
//                    client id) to the `stSMTP` service's pipe; then one
//                    frame per request: request id "_" request data.
//   response stream: opened with pipe command 4132 the same way; then one
//                    frame per answer: request id "_" answer data (the text
//                    between the first and a second "_"; both trimmed).
// The serving process is always the one behind the `stSMTP` pipe; the
// target's kind and host only choose which client (so which streams) a
// request uses.
//
// Ends of every wait:
// - `WaitForResponse` waits at most `ResponseTimeOut` ms; then the request
//   is given up (a later answer is dropped) and the result is false.
// - A response stream that breaks (or that cannot be opened while no other
//   is up) ends every wait of its client at once with false; while the
//   client has no response stream, waits fail at once. A request that can
//   not be written, or that is queued while no request stream is up, fails
//   the same way. Broken streams are opened again after `StreamRetryPause`.
// - Stream reads and writes of a frame that has begun are bounded by
//   `StreamCallTimeOut`; a peer that stalls inside a frame breaks the stream.
//
// Calling order: `SendRequest` (the id comes back at once), then, from the
// same or another thread, `WaitForResponse` with that id exactly once.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/ThreadTools.h"
#include "core/ServicesFuncUnit.h"
#include "core/PipeTransportUnit.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace SocketsUnit {
class TCustomWinSocket;
}

namespace FastServiceComunication {

using ServicesFuncUnit::TServiceType;

/// Service kinds a multi-client keeps targets for.
inline constexpr int ServiceTypeCount = 32;
/// Sending and receiving threads of each client.
inline constexpr int ClientWorkerCount = 2;
/// Spare answer slots a response queue makes at creation.
inline constexpr int ResponseItemCacheSize = 200;
/// The longest wait for an answer, ms, unless a client is given another.
inline constexpr uint32_t DefaultResponseTimeOut = 300000;
/// Bound of every pipe call on a stream once a frame has begun, and of the
/// opening exchange, ms.
inline constexpr uint32_t StreamCallTimeOut = 30000;
/// Pause before a stream that broke or could not be opened is opened again, ms.
inline constexpr uint32_t StreamRetryPause = 1000;
/// How often an idle stream thread looks whether it is to end, ms.
inline constexpr uint32_t StreamIdlePoll = 250;
/// Separator of id and data in a stream frame.
inline constexpr char FrameSeparator = '_';
/// Target of the socket form of the sending loop (`HTTPExecute`).
inline constexpr std::string_view HTTPExecuteAddress = "127.0.0.1";
inline constexpr uint16_t HTTPExecutePort = 25;

/// A manual-reset event: stays signalled until reset.
class TManualResetEvent {
 public:
  void SetEvent();
  void ResetEvent();
  /// Waits up to Ms for the event; true when it is signalled.
  bool WaitFor(uint32_t Ms);

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FSignalled = false;
};

/// One queued request.
class TRequestQueuElement : public rtl::TObject {
 public:
  TRequestQueuElement(std::string_view Id, std::string_view Data) : RequestId(Id), RequestData(Data) {}
  std::string RequestId;
  std::string RequestData;
};

/// The requests of one client waiting to be written, first in first out.
class TRequestQueue {
 public:
  TRequestQueue() = default;
  /// Frees the elements still queued.
  ~TRequestQueue();
  TRequestQueue(const TRequestQueue&) = delete;
  TRequestQueue& operator=(const TRequestQueue&) = delete;

  /// Appends a new element; signals `Event` when the queue now holds one.
  void InitWork(std::string_view RequestID, std::string_view RequestData);
  /// Takes out the first element (the caller owns it), or null and resets
  /// `Event` when the queue is empty.
  std::unique_ptr<TRequestQueuElement> Pop();

  rtl::TCriticalSection CS;
  ObjectCollection::TObjectCollection Queue;  ///< owned elements
  /// Signalled while the queue may hold elements.
  TManualResetEvent Event;
  /// Request streams of the client that are open now.
  std::atomic<int> ConnectedStreams{0};
};

/// The answer slot of one request.
class TResponseQueuElement : public rtl::TObject {
 public:
  /// Clears the flags.
  void Reset() {
    Completed = false;
    Waiting = false;
    Failed = false;
  }
  std::string ResponseData;
  TManualResetEvent Event;
  bool Completed = false;
  bool Waiting = false;
  /// The request was given up (its stream broke); no answer will be taken.
  bool Failed = false;
};

/// Answer slots of one client by request id, with a pool of spare slots.
class TResponseQueue {
 public:
  /// Makes `ResponseItemCacheSize` spare slots.
  TResponseQueue();
  /// Frees the registered and the spare slots. No thread may be waiting.
  ~TResponseQueue();
  TResponseQueue(const TResponseQueue&) = delete;
  TResponseQueue& operator=(const TResponseQueue&) = delete;

  /// Registers a slot for RequestId; false when the id is registered already.
  bool InitWork(std::string_view RequestId);
  /// Completes the request RequestId with ResponseData and wakes its waiter.
  /// False (the answer dropped) when the id is not registered or the request
  /// was given up.
  bool FinishWork(std::string_view RequestId, std::string_view ResponseData);
  /// Waits for the answer of RequestId, at most `ResponseTimeOut` ms. True
  /// with ResponseData set when it came; the id is then no longer
  /// registered. False at once for an id not registered or already waited
  /// for (the first waiter keeps waiting); false when the request was given
  /// up, when the client has no response stream, or when the time passed,
  /// and the id is then no longer registered either.
  bool WaitForResponse(std::string_view RequestId, std::string& ResponseData);

  /// Gives up the request RequestId unless its answer is in: its waiter
  /// (now or later) gets false. False when there was nothing to give up.
  bool FailWork(std::string_view RequestId);
  /// Gives up every registered request whose answer is not in.
  void FailAll();
  /// A response stream of the client has opened.
  void StreamUp();
  /// A response stream broke (WasOpen) or could not be opened. A break gives
  /// up every request; so does a failed open while no stream is up. With no
  /// stream up, waits fail at once until one opens.
  void StreamDown(bool WasOpen);
  /// Requests registered now (answers not yet collected).
  int32_t RegisteredCount();
  /// Spare slots now.
  int32_t SpareCount();

  /// The longest wait of `WaitForResponse`, ms.
  std::atomic<uint32_t> ResponseTimeOut{DefaultResponseTimeOut};

 private:
  void FailAllLocked();
  ObjectCollection::THashObjectCollection Hash;        ///< id -> slot, owned
  ObjectCollection::TObjectCollection ItemCache;       ///< spare slots, owned
  rtl::TCriticalSection CS;
  int FConnectedStreams = 0;  // under CS
  bool FDown = false;         // under CS: no response stream after a failure
};

/// Writes queued requests of a client into its own request stream.
class TSendingThread : public ThreadTools::TSafeThread {
 public:
  /// Starts at once (through `ThreadTools::MakeSafeThread`). RSQueue is the
  /// client's response queue, where requests that can not be written are
  /// given up. Neither queue is owned.
  TSendingThread(TRequestQueue* RQQueue, TResponseQueue* RSQueue, TServiceType Service, std::string_view Host,
                 std::string_view ID);
  /// The socket form of the sending loop (no caller uses it): a blocking
  /// socket to `HTTPExecuteAddress`:`HTTPExecutePort`; once connected the
  /// 32-bit integer 0, then each request as a socket string. Returns when the
  /// thread is told to end, the socket can not be opened, or a send fails.
  void HTTPExecute();
  /// Sends request id "_" request data as one socket string (32-bit length,
  /// then the bytes); true when it went out.
  bool SendRequest(SocketsUnit::TCustomWinSocket& Socket, const TRequestQueuElement& RequestElement);
  /// Does nothing.
  void PipeExecute() {}

  TRequestQueue* RequestQueue;
  TResponseQueue* ResponseQueue;
  std::string TargetHost;
  TServiceType TargetService;
  std::string ClientId;

 protected:
  void Execute() override;

 private:
  /// Sleeps up to Ms, less when told to end; true when told to end.
  bool Pause(uint32_t Ms);
  /// Gives up every queued request (no request stream is up).
  void FailQueued();
};

/// Reads answers from a client's own response stream.
class TReceivingThread : public ThreadTools::TSafeThread {
 public:
  /// Starts at once (through `ThreadTools::MakeSafeThread`); RSQueue is not owned.
  TReceivingThread(TResponseQueue* RSQueue, TServiceType Service, std::string_view Host, std::string_view Id);

  TResponseQueue* ResponseQueue;
  std::string TargetHost;
  TServiceType TargetService;
  std::string ClientId;

 protected:
  void Execute() override;

 private:
  bool Pause(uint32_t Ms);
};

/// Splits a response-stream frame: Id is item 0 and Answer item 1 of the
/// frame split at "_" (`StringUnit::StrIndex`, trimmed; an answer holding
/// "_" is cut there). False when the frame has no "_" or an empty id.
bool SplitResponseFrame(std::string_view Frame, std::string& Id, std::string& Answer);

/// The client of one target, with its queues and stream threads.
class TSingleComClient : public rtl::TObject {
 public:
  /// Starts WorkerCount sending and WorkerCount receiving threads,
  /// alternately. ResponseTimeOut: the longest wait for an answer, ms.
  TSingleComClient(TServiceType Service, std::string_view Host, std::string_view Id, int WorkerCount,
                   uint32_t ResponseTimeOut = DefaultResponseTimeOut);
  /// Stops the threads (each ends within a `StreamIdlePoll` or a stream
  /// call), then frees the queues. No caller may be waiting on the client.
  ~TSingleComClient() override;
  TSingleComClient(const TSingleComClient&) = delete;
  TSingleComClient& operator=(const TSingleComClient&) = delete;

  /// The object's number (its address), then `UniqueCount` + 1, then the
  /// calling thread's id, as decimal texts without separators.
  std::string GenerateRequestId();
  /// Registers a slot for a new id, then queues Request; RequestId gets the id.
  void SendRequest(std::string_view Request, std::string& RequestId);
  /// `TResponseQueue::WaitForResponse` on the client's response queue.
  bool WaitForResponse(std::string_view RequestId, std::string& ResponseData);

  TServiceType TargetService;
  std::string TargetHost;
  std::string ClientId;
  std::unique_ptr<TRequestQueue> RequestQueue;
  std::unique_ptr<TResponseQueue> ResponseQueue;
  std::vector<ThreadTools::TSafeThreadPtr<TSendingThread>> SendingThreads;
  std::vector<ThreadTools::TSafeThreadPtr<TReceivingThread>> ReceivingThreads;

 private:
  rtl::TCriticalSection CS;
  uint32_t UniqueCount = 0;  // under CS
};

/// The process's clients, one per target, made on first use.
class TMultiComClient : public rtl::TObject {
 public:
  /// Makes the process's `ClientId`; no client yet.
  TMultiComClient();
  /// Frees every client (their threads are stopped).
  ~TMultiComClient() override;
  TMultiComClient(const TMultiComClient&) = delete;
  TMultiComClient& operator=(const TMultiComClient&) = delete;

  /// The client of the target (made with `ClientWorkerCount` threads of each
  /// kind when missing); null for a kind outside the service kinds.
  TSingleComClient* GetClient(TServiceType TargetService, std::string_view TargetHost);
  /// Queues RequestData for the target; RequestId gets its id (empty without
  /// a client).
  void SendRequest(std::string_view RequestData, TServiceType TargetService, std::string_view TargetHost,
                   std::string& RequestId);
  /// Waits for the answer of RequestId from the target (see
  /// `TResponseQueue::WaitForResponse`); false without a client.
  bool WaitForResponse(std::string_view RequestId, TServiceType TargetService, std::string_view TargetHost,
                       std::string& ResponseData);

  /// MD5 (hex) of the installation reference text, the program's full path
  /// and the tick count at creation. The reference text is the server root,
  /// the process id and random bits of the system, so that two processes
  /// never share a client id.
  std::string ClientId;
  /// Longest wait for an answer of the clients made from now on, ms.
  uint32_t ResponseTimeOut = DefaultResponseTimeOut;

 private:
  std::unique_ptr<ObjectCollection::THashObjectCollection> RemoteTargets[ServiceTypeCount];  // host -> client, owned
  std::unique_ptr<TSingleComClient> LocalTargets[ServiceTypeCount];
  rtl::TCriticalSection CS;
};

/// The process's multi-client; made by `InitFastServiceComunication` and
/// kept to the end of the process.
extern TMultiComClient* globalMultiComClient;

/// Start-up: makes `globalMultiComClient` when not yet made (no thread starts).
void InitFastServiceComunication();

}  // namespace FastServiceComunication
