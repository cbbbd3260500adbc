/*
 * Carries requests to a serving process over long-lived pipe streams and matches the answers to
 * their callers by request id. SendRequest registers an answer slot, then queues the request; a
 * sending thread pops it and writes it as a frame, and a receiving thread later reads the answer
 * and completes the slot on which WaitForResponse sleeps. Callers and stream threads meet in two
 * queues per client, whose collections are guarded by a critical section each. Failures take the
 * same path: a thread that loses its stream marks slots as failed, so their waiters wake with
 * false. InitFastServiceComunication has to run before globalMultiComClient is used.
 */
#include "core/FastServiceComunication.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/MD5.h"
#include "core/PipeUnit.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/ThreadOS.h"

namespace FastServiceComunication {

using PipeTransportUnit::TPipeClient;

TMultiComClient* globalMultiComClient = nullptr;

namespace {

/// Holds a critical section for one scope.
class TLockScope {
 public:
  explicit TLockScope(rtl::TCriticalSection& CS) : FCS(CS) { FCS.Enter(); }
  ~TLockScope() { FCS.Leave(); }
  TLockScope(const TLockScope&) = delete;
  TLockScope& operator=(const TLockScope&) = delete;

 private:
  rtl::TCriticalSection& FCS;
};

/// Sleeps up to Ms in short steps while Thread is not told to end.
bool PauseUnlessTerminated(const ThreadTools::TSafeThread& Thread, uint32_t Ms) {
  constexpr uint32_t Step = 20;
  // With Ms = 50 the sleeps are 20, 20 and 10 ms. Terminated is read before each one, so an end
  // request is noticed after about one step instead of the full pause.
  for (uint32_t Slept = 0; Slept < Ms && !Thread.Terminated(); Slept += Step)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(Step, Ms - Slept)));
  return Thread.Terminated();
}

/// Opens one stream: the command Command in single form with the client id,
/// on a pipe that is kept. The kept pipe is bounded by `StreamCallTimeOut`
/// in every call. Null when the pipe could not be opened or the exchange
/// failed.
std::unique_ptr<TPipeClient> OpenStream(uint32_t Command, const std::string& ClientId) {
  std::unique_ptr<TPipeClient> Pipe;
  std::string Reply;
  // A true result does not by itself mean that a pipe was handed over, so Pipe is tested again
  // below and callers check for null. Reply is not used.
  if (!PipeUnit::SendServicePipeCommand(ServicesFuncUnit::stSMTP, Command, Reply, ClientId, {}, {}, {}, {}, {}, {}, {},
                                        &Pipe, StreamCallTimeOut, nullptr, true))
    return nullptr;
  if (Pipe) Pipe->TimeOut = StreamCallTimeOut;
  return Pipe;
}

}  // namespace

// ---- Event -----------------------------------------------------------------------------------------

void TManualResetEvent::SetEvent() {
  std::lock_guard<std::mutex> L(FLock);
  FSignalled = true;
  FChanged.notify_all();
}

void TManualResetEvent::ResetEvent() {
  std::lock_guard<std::mutex> L(FLock);
  FSignalled = false;
}

bool TManualResetEvent::WaitFor(uint32_t Ms) {
  std::unique_lock<std::mutex> L(FLock);
  // The predicate is tested before sleeping and after each wake-up, so a signal set before the
  // call is not missed and a spurious wake-up does not end the wait. The flag stays set on return;
  // a later ResetEvent has to clear it.
  return FChanged.wait_for(L, std::chrono::milliseconds(Ms), [this] { return FSignalled; });
}

// ---- Request queue ---------------------------------------------------------------------------------

TRequestQueue::~TRequestQueue() { Queue.ClearAndFree(); }

void TRequestQueue::InitWork(std::string_view RequestID, std::string_view RequestData) {
  auto Element = std::make_unique<TRequestQueuElement>(RequestID, RequestData);
  TLockScope L(CS);
  Queue.Add(Element.release());
  // Signalling on the step from 0 to 1 is enough, because Pop resets the event only when it finds
  // the queue empty. After two adds and one Pop, one element is left and the event is still set.
  if (Queue.Count() == 1) Event.SetEvent();
}

std::unique_ptr<TRequestQueuElement> TRequestQueue::Pop() {
  TLockScope L(CS);
  if (Queue.Count() == 0) {
    // The reset happens under CS together with the empty test. Outside the lock it could wipe out
    // the signal of a request added in between, which would then lie unnoticed until the sender's
    // next poll.
    Event.ResetEvent();
    return nullptr;
  }
  // Ownership moves to the caller here; the code relies on DeleteIndex dropping the pointer
  // without freeing the object.
  std::unique_ptr<TRequestQueuElement> Element(static_cast<TRequestQueuElement*>(Queue.GetObject(0)));
  Queue.DeleteIndex(0);
  return Element;
}

// ---- Response queue --------------------------------------------------------------------------------

TResponseQueue::TResponseQueue() {
  for (int I = 0; I < ResponseItemCacheSize; ++I) ItemCache.Add(new TResponseQueuElement);
}

TResponseQueue::~TResponseQueue() {
  Hash.ClearAndFree();
  ItemCache.ClearAndFree();
}

bool TResponseQueue::InitWork(std::string_view RequestId) {
  // Takes a spare slot if there is one and makes a new one otherwise, so the pool is no upper
  // limit: with 201 requests open at once, the 201st gets a fresh slot, which joins the pool
  // afterwards.
  TResponseQueuElement* Element = nullptr;
  {
    TLockScope L(CS);
    if (ItemCache.Count() > 0) {
      Element = static_cast<TResponseQueuElement*>(ItemCache.GetObject(ItemCache.Count() - 1));
      ItemCache.DeleteIndex(ItemCache.Count() - 1);
    }
  }
  if (!Element) Element = new TResponseQueuElement;
  Element->Reset();
  Element->ResponseData.clear();
  // A pooled slot may still be signalled from its last request. It must be cleared before it
  // enters Hash, because from then on other threads can complete or fail it.
  Element->Event.ResetEvent();
  TLockScope L(CS);
  // For a duplicate id the existing registration stays untouched and the unused slot goes back to
  // the pool.
  if (Hash.Get(RequestId)) {
    ItemCache.Add(Element);
    return false;
  }
  Hash.Add(RequestId, Element);
  return true;
}

bool TResponseQueue::FinishWork(std::string_view RequestId, std::string_view ResponseData) {
  // All under the lock: a slot that its waiter gives back to the pool in the
  // meantime must never take an answer meant for the request before.
  TLockScope L(CS);
  auto* Element = static_cast<TResponseQueuElement*>(Hash.Get(RequestId));
  if (!Element || Element->Failed) return false;
  // An answer may arrive before anyone waits; it then stays in the slot until WaitForResponse
  // collects it. A second answer for the same id before that replaces the first.
  Element->ResponseData = ResponseData;
  Element->Completed = true;
  Element->Event.SetEvent();
  return true;
}

bool TResponseQueue::WaitForResponse(std::string_view RequestId, std::string& ResponseData) {
  TResponseQueuElement* Element;
  bool Done;
  {
    TLockScope L(CS);
    Element = static_cast<TResponseQueuElement*>(Hash.Get(RequestId));
    if (!Element || Element->Waiting) return false;
    // Marks the slot as taken, so a second caller with the same id is turned away and just one
    // thread later returns the slot to the pool.
    Element->Waiting = true;
    // FDown matters for a request registered after the last stream failed: FailAllLocked has
    // already run, so nothing has signalled this slot, and without the test the caller could sleep
    // for the whole time-out.
    Done = Element->Completed || Element->Failed || FDown;
  }
  // Only this waiter takes the slot out of the table, so it stays valid.
  if (!Done) Element->Event.WaitFor(ResponseTimeOut.load());
  // The sleep above is done without CS, since FinishWork and FailWork need it to signal the slot.
  TLockScope L(CS);
  // The flag decides, not the result of the wait, so an answer that lands between the time-out and
  // taking the lock still counts.
  const bool Result = Element->Completed;
  if (Result) ResponseData = std::move(Element->ResponseData);
  // Unregistering comes before the return to the pool, so that a late answer finds no id and
  // cannot reach a slot already reused. Hash.Delete must leave the object alive, as it is used
  // right after.
  Hash.Delete(RequestId);
  Element->ResponseData.clear();
  Element->Reset();
  ItemCache.Add(Element);
  return Result;
}

bool TResponseQueue::FailWork(std::string_view RequestId) {
  TLockScope L(CS);
  auto* Element = static_cast<TResponseQueuElement*>(Hash.Get(RequestId));
  // An answer that is already in wins over a later failure.
  if (!Element || Element->Completed || Element->Failed) return false;
  Element->Failed = true;
  Element->Event.SetEvent();
  return true;
}

void TResponseQueue::FailAllLocked() {
  // The caller must hold CS for the whole walk, since FindNext continues from a position kept by
  // Hash. Slots are only flagged here; each waiter removes its own, so the table does not change
  // during the walk.
  for (rtl::TObject* O = Hash.FindFirst(); O; O = Hash.FindNext()) {
    auto* Element = static_cast<TResponseQueuElement*>(O);
    if (Element->Completed || Element->Failed) continue;
    Element->Failed = true;
    Element->Event.SetEvent();
  }
}

void TResponseQueue::FailAll() {
  TLockScope L(CS);
  FailAllLocked();
}

void TResponseQueue::StreamUp() {
  TLockScope L(CS);
  ++FConnectedStreams;
  // Waits may sleep again from here on. Requests already marked as failed stay failed.
  FDown = false;
}

void TResponseQueue::StreamDown(bool WasOpen) {
  TLockScope L(CS);
  if (WasOpen && FConnectedStreams > 0) --FConnectedStreams;
  // With two streams up, a break lowers the count to 1 and fails every open request, since an
  // answer may come on either stream and the lost one cannot be told; new requests go on. A failed
  // open while the count is 1 changes nothing, but at 0 it fails all and sets FDown.
  if (WasOpen || FConnectedStreams == 0) FailAllLocked();
  if (FConnectedStreams == 0) FDown = true;
}

int32_t TResponseQueue::RegisteredCount() {
  TLockScope L(CS);
  return Hash.Count();
}

int32_t TResponseQueue::SpareCount() {
  TLockScope L(CS);
  return ItemCache.Count();
}

// ---- Frames ----------------------------------------------------------------------------------------

bool SplitResponseFrame(std::string_view Frame, std::string& Id, std::string& Answer) {
  Id.clear();
  Answer.clear();
  // Tested separately because a frame without a separator would otherwise pass as an id with an
  // empty answer.
  if (Frame.find(FrameSeparator) == std::string_view::npos) return false;
  Id = StringUnit::StrIndex(Frame, 0, FrameSeparator);
  if (Id.empty()) return false;
  // For the frame "17_ok_x" Id is "17" and Answer is "ok".
  Answer = StringUnit::StrIndex(Frame, 1, FrameSeparator);
  return true;
}

namespace {

// The data is not escaped. The first separator still ends the id, because generated ids consist of
// digits: id "1401" with data "a_b" gives "1401_a_b".
std::string RequestFrame(const TRequestQueuElement& Element) {
  std::string Frame;
  Frame.reserve(Element.RequestId.size() + 1 + Element.RequestData.size());
  Frame += Element.RequestId;
  Frame += FrameSeparator;
  Frame += Element.RequestData;
  return Frame;
}

}  // namespace

// ---- Sending thread --------------------------------------------------------------------------------

TSendingThread::TSendingThread(TRequestQueue* RQQueue, TResponseQueue* RSQueue, TServiceType Service,
                               std::string_view Host, std::string_view ID)
    : TSafeThread(false),
      RequestQueue(RQQueue),
      ResponseQueue(RSQueue),
      TargetHost(Host),
      TargetService(Service),
      ClientId(ID) {}

bool TSendingThread::Pause(uint32_t Ms) { return PauseUnlessTerminated(*this, Ms); }

void TSendingThread::FailQueued() {
  while (auto Element = RequestQueue->Pop()) ResponseQueue->FailWork(Element->RequestId);
}

// Each pass makes sure a stream is open, drains the queue into it and then sleeps until the event
// or the poll time. Every successful open raises ConnectedStreams once, and a failed write or the
// end of the thread lowers it once.
void TSendingThread::Execute() {
  std::unique_ptr<TPipeClient> Pipe;
  while (!Terminated()) {
    if (!Pipe) {
      Pipe = OpenStream(PipeUnit::PipeCommandRequestStream, ClientId);
      if (!Pipe) {
        // Requests queued while no request stream is up would wait in vain.
        if (RequestQueue->ConnectedStreams.load() == 0) FailQueued();
        if (Pause(StreamRetryPause)) break;
        continue;
      }
      ++RequestQueue->ConnectedStreams;
    }
    while (auto Element = RequestQueue->Pop()) {
      if (!Pipe->WriteLenStr(RequestFrame(*Element), nullptr)) {
        // The request has already left the queue and is not written again, as part of it may have
        // gone out; its waiter gets false.
        ResponseQueue->FailWork(Element->RequestId);
        Pipe.reset();
        // Other queued requests are given up only by the thread that brings the count to 0. While
        // another stream is up, they stay for its thread.
        if (--RequestQueue->ConnectedStreams == 0) FailQueued();
        break;
      }
      // Keeps a long queue from delaying the end of the thread.
      if (Terminated()) break;
    }
    if (!Pipe) {
      if (Pause(StreamRetryPause)) break;
      continue;
    }
    RequestQueue->Event.WaitFor(StreamIdlePoll);
  }
  // After a failed write Pipe is null and the count is already lowered, so the stream is not
  // counted off twice.
  if (Pipe) --RequestQueue->ConnectedStreams;
}

void TSendingThread::HTTPExecute() {
  SocketsUnit::TCustomWinSocket Socket;
  if (Socket.WinsockOpen({}, HTTPExecuteAddress, HTTPExecutePort) != 0) return;
  if (!SocketsUnit::SendInt(0, &Socket)) return;
  while (!Terminated()) {
    while (auto Element = RequestQueue->Pop()) {
      if (!SendRequest(Socket, *Element)) {
        ResponseQueue->FailWork(Element->RequestId);
        return;
      }
    }
    RequestQueue->Event.WaitFor(StreamIdlePoll);
  }
}

bool TSendingThread::SendRequest(SocketsUnit::TCustomWinSocket& Socket, const TRequestQueuElement& RequestElement) {
  return SocketsUnit::SendString(RequestFrame(RequestElement), &Socket);
}

// ---- Receiving thread ------------------------------------------------------------------------------

TReceivingThread::TReceivingThread(TResponseQueue* RSQueue, TServiceType Service, std::string_view Host,
                                   std::string_view Id)
    : TSafeThread(false), ResponseQueue(RSQueue), TargetHost(Host), TargetService(Service), ClientId(Id) {}

bool TReceivingThread::Pause(uint32_t Ms) { return PauseUnlessTerminated(*this, Ms); }

// Reads frames from this thread's own stream and hands each answer to its slot. Every StreamUp is
// paired with one StreamDown(true), either on a break or at the end, which keeps the stream count
// right.
void TReceivingThread::Execute() {
  std::unique_ptr<TPipeClient> Pipe;
  std::string Frame, Id, Answer;
  while (!Terminated()) {
    if (!Pipe) {
      Pipe = OpenStream(PipeUnit::PipeCommandResponseStream, ClientId);
      if (!Pipe) {
        // Repeated on every failed attempt, so with no stream up, requests registered since the
        // last try are given up too.
        ResponseQueue->StreamDown(false);
        if (Pause(StreamRetryPause)) break;
        continue;
      }
      ResponseQueue->StreamUp();
    }
    // Wait for the start of a frame in short steps, so that an end request
    // is seen; once a frame has begun its reads are bounded by the pipe.
    const int Ready = rtl::PollReadable(Pipe->PipeHandle, static_cast<int>(StreamIdlePoll));
    if (Ready == 0) continue;
    if (Ready < 0 || !Pipe->ReadLenStr(Frame, nullptr)) {
      Pipe.reset();
      ResponseQueue->StreamDown(true);
      if (Pause(StreamRetryPause)) break;
      continue;
    }
    // A malformed frame is skipped and the stream stays open. The result of FinishWork is ignored,
    // since an answer nobody is registered for is simply dropped.
    if (SplitResponseFrame(Frame, Id, Answer)) ResponseQueue->FinishWork(Id, Answer);
  }
  if (Pipe) ResponseQueue->StreamDown(true);
}

// ---- Single client ---------------------------------------------------------------------------------

TSingleComClient::TSingleComClient(TServiceType Service, std::string_view Host, std::string_view Id, int WorkerCount,
                                   uint32_t ResponseTimeOut)
    : TargetService(Service),
      TargetHost(Host),
      ClientId(Id),
      RequestQueue(std::make_unique<TRequestQueue>()),
      ResponseQueue(std::make_unique<TResponseQueue>()) {
  // Set before the client can be used, so the first wait already has the right limit. The threads
  // below start at once and hold plain pointers to both queues, which therefore must exist by now.
  ResponseQueue->ResponseTimeOut = ResponseTimeOut;
  for (int I = 0; I < WorkerCount; ++I) {
    SendingThreads.push_back(ThreadTools::MakeSafeThread<TSendingThread>(RequestQueue.get(), ResponseQueue.get(),
                                                                         Service, Host, Id));
    ReceivingThreads.push_back(ThreadTools::MakeSafeThread<TReceivingThread>(ResponseQueue.get(), Service, Host, Id));
  }
}

TSingleComClient::~TSingleComClient() {
  for (auto& T : SendingThreads) T->Terminate();
  for (auto& T : ReceivingThreads) T->Terminate();
  // Must follow Terminate: a sender woken before its flag is set would go back to sleep. All
  // threads are told to end before the first is waited for, so they wind down side by side.
  RequestQueue->Event.SetEvent();
  // The threads go before the queues they point to.
  SendingThreads.clear();
  ReceivingThreads.clear();
}

std::string TSingleComClient::GenerateRequestId() {
  TLockScope L(CS);
  ++UniqueCount;
  // For an object at address 4096, count 7 and thread 52 the id is "4096752". It must stay free of
  // the frame separator, or the answer would be split in the wrong place.
  return std::to_string(reinterpret_cast<uintptr_t>(this)) + std::to_string(UniqueCount) +
         std::to_string(rtl::OSCurrentThreadId());
}

void TSingleComClient::SendRequest(std::string_view Request, std::string& RequestId) {
  RequestId = GenerateRequestId();
  // The slot has to exist before the request is queued; otherwise a quick answer could arrive
  // first and be dropped as unknown.
  ResponseQueue->InitWork(RequestId);
  RequestQueue->InitWork(RequestId, Request);
}

bool TSingleComClient::WaitForResponse(std::string_view RequestId, std::string& ResponseData) {
  return ResponseQueue->WaitForResponse(RequestId, ResponseData);
}

// ---- Multi client ----------------------------------------------------------------------------------

TMultiComClient::TMultiComClient() {
  std::random_device Device;
  std::string Reference = CommandUnit::InstallPath;
  // The process id alone could recur after a restart, hence the random draws and the tick count.
  // The result is made once and shared by all clients, which send it when opening each stream.
  Reference += ':' + std::to_string(::getpid());
  for (int I = 0; I < 4; ++I) Reference += ':' + std::to_string(Device());
  ClientId = MD5Unit::StrMD5(Reference + rtl::ProgramFileName() + std::to_string(SystemUnit::GetTick()), true);
}

TMultiComClient::~TMultiComClient() {
  // Remote clients are held as plain pointers in the maps and must be freed explicitly; local ones
  // go with their smart pointers. A map is null until the first request for that kind on a named
  // host.
  for (auto& Map : RemoteTargets)
    if (Map) Map->ClearAndFree();
}

TSingleComClient* TMultiComClient::GetClient(TServiceType TargetService, std::string_view TargetHost) {
  if (static_cast<int>(TargetService) >= ServiceTypeCount) return nullptr;
  // Held over both lookup and creation, so two threads asking for the same new target cannot start
  // two sets of threads. The returned pointer stays owned here and is valid until this object is
  // destroyed.
  TLockScope L(CS);
  // An empty host selects the single local client of the kind; any other text is a key in that
  // kind's map.
  if (TargetHost.empty()) {
    auto& Client = LocalTargets[TargetService];
    if (!Client)
      Client = std::make_unique<TSingleComClient>(TargetService, "", ClientId, ClientWorkerCount, ResponseTimeOut);
    return Client.get();
  }
  auto& Map = RemoteTargets[TargetService];
  if (!Map) Map = std::make_unique<ObjectCollection::THashObjectCollection>();
  auto* Client = static_cast<TSingleComClient*>(Map->Get(TargetHost));
  if (!Client) {
    auto Made =
        std::make_unique<TSingleComClient>(TargetService, TargetHost, ClientId, ClientWorkerCount, ResponseTimeOut);
    Client = Made.get();
    Map->Add(TargetHost, Made.release());
  }
  return Client;
}

void TMultiComClient::SendRequest(std::string_view RequestData, TServiceType TargetService,
                                  std::string_view TargetHost, std::string& RequestId) {
  RequestId.clear();
  if (TSingleComClient* Client = GetClient(TargetService, TargetHost)) Client->SendRequest(RequestData, RequestId);
}

bool TMultiComClient::WaitForResponse(std::string_view RequestId, TServiceType TargetService,
                                      std::string_view TargetHost, std::string& ResponseData) {
  // Service and host must be those given to SendRequest, because the id is known only to that
  // client's response queue. Another target would get false at once, and its client would be
  // created if missing.
  TSingleComClient* Client = GetClient(TargetService, TargetHost);
  return Client && Client->WaitForResponse(RequestId, ResponseData);
}

void InitFastServiceComunication() {
  // A repeated call keeps the existing object. The test takes no lock, so the call belongs in
  // start-up, before other threads use the pointer.
  if (!globalMultiComClient) globalMultiComClient = new TMultiComClient;
}

}  // namespace FastServiceComunication
