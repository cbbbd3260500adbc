/*
 * Runs background jobs in batches on one worker thread. Adding a job builds its line, merges it
 * with an equal waiting one and tries to hand over the whole waiting list. The worker runs the
 * lines in order, pauses and reports back, and lines gathered meanwhile form the next batch. The
 * standard named lock guards the waiting list and the active flag; the worker's own mutex guards
 * the handed-over batch and the stop flag. Where both are needed, the named lock is taken first.
 */
#include "groupware/GWQueue.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "core/CommandUnit.h"
#include "groupware/GWAddressList.h"
#include "groupware/GWFilesSync.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWHolidays.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWHelperUnit {

using CommandUnit::tlStandard;

TGroupwareQueue* GroupwareQueue = nullptr;

// Kind 0 with "a;b" and an empty second parameter gives "0;a%3Bb;", which splits back into three
// items.
std::string MakeQueueLine(TGWQueueType QueueType, std::string_view Param1, std::string_view Param2) {
  // URLEncode keeps only - . / 0-9 A-Z _ a-z: ";", blanks and "+" are escaped.
  return rtl::IntToStr(QueueType) + ";" + MimeUnit::URLEncode(Param1) + ";" + MimeUnit::URLEncode(Param2);
}

// The key is the part before the first "-": "abc-1-2" is looked up as "abc", and an id without "-"
// is used whole.
bool GWSessionExists(std::string_view SessionID) {
  const std::string Key = rtl::Trim(std::string(SessionID.substr(0, SessionID.find('-'))));
  if (Key.empty()) return false;
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_203");
  return SessionObjects && SessionObjects->Get(Key) != nullptr;
}

void ParseQueueLine(std::string_view Line, int32_t& Kind, std::string& Param1, std::string& Param2) {
  // A kind that is not a number becomes -1, which matches no case in RunQueueLine.
  Kind = rtl::StrToIntDef(rtl::Trim(StringUnit::StrIndex(Line, 0, ';')), -1);
  Param1 = MimeUnit::URLDecode(StringUnit::StrIndex(Line, 1, ';'));
  Param2 = MimeUnit::URLDecode(StringUnit::StrIndex(Line, 2, ';'));
}

void RunQueueLine(std::string_view Line) {
  try {
    int32_t Kind = -1;
    std::string Param1, Param2;
    ParseQueueLine(Line, Kind, Param1, Param2);
    switch (Kind) {
      case gwqtSyncGroup: ProcessSyncGroupUsersContacts(Param1, Param2); break;
      case gwqtSyncAllGroups: ProcessAllSyncGroups(); break;
      case gwatImportWeather:
        if (CalendarServices::HolidayServices) CalendarServices::HolidayServices->ImportHolidays(CalendarServices::thtWeather);
        break;
      case gwatSyncFolders: GWFolders::SyncFilesFolders(Param1, Param2, false); break;
      case gwatResyncFiles: TFilesSynchronizationInfo::ResyncAllNeeded(); break;
      default: break;
    }
  } catch (...) {
    // One failing job ends that job only.
  }
}

// ============================================================================
// Queue thread
// ============================================================================

/// The queue thread. One worker for the queue's life: each batch handed over
/// by `Check` is run in order, followed by the pause, then the queue is told
/// the batch is done. `Stop` cuts the pause short and joins.
class TGroupwareQueueThread {
 public:
  explicit TGroupwareQueueThread(TGroupwareQueue& Queue) : Queue(Queue), Worker([this] { Execute(); }) {}
  ~TGroupwareQueueThread() { Stop(); }

  /// Hands a batch (lines of the entries, in order) to the thread.
  void Start(std::vector<TGroupwareQueue::TQueueEntry> Batch) {
    std::lock_guard<std::mutex> L(M);
    // The batch replaces Pending instead of being appended. Nothing is lost, because Check hands
    // over a batch only while ThreadActive is false, and the worker has emptied Pending long
    // before BatchDone clears that flag.
    Pending = std::move(Batch);
    HasBatch = true;
    CV.notify_all();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> L(M);
      Terminated = true;
      CV.notify_all();
    }
    // Stop may run twice, from the queue and from the destructor; after the first join the worker
    // is no longer joinable. A thread cannot join itself, hence the id test.
    if (Worker.joinable() && Worker.get_id() != std::this_thread::get_id()) Worker.join();
  }

  bool IsTerminated() {
    std::lock_guard<std::mutex> L(M);
    return Terminated;
  }

 private:
  void Execute() {
    for (;;) {
      std::vector<TGroupwareQueue::TQueueEntry> Batch;
      {
        std::unique_lock<std::mutex> L(M);
        // The predicate covers a batch or a stop signalled before the wait began, as well as
        // spurious wake-ups. The mutex is released before the jobs run, so Start and Stop need not
        // wait for a job to get it.
        CV.wait(L, [this] { return Terminated || HasBatch; });
        if (Terminated) return;
        Batch.swap(Pending);
        HasBatch = false;
      }
      for (const TGroupwareQueue::TQueueEntry& E : Batch) {
        // Stopping takes effect between jobs: the current one finishes and the rest of the batch
        // is dropped.
        if (IsTerminated()) return;
        if (!MayRun(E)) continue;
        try {
          Queue.Runner(E.Line);
        } catch (...) {
        }
      }
      {
        std::unique_lock<std::mutex> L(M);
        // ThreadActive stays true during the pause, so new lines only collect. With 5000 ms, jobs
        // added 1 and 3 seconds into it run together in the next batch.
        CV.wait_for(L, std::chrono::milliseconds(Queue.PauseMs), [this] { return Terminated; });
        if (Terminated) return;
      }
      // Called without M held, because BatchDone can lead through Check to Start, which locks M.
      Queue.BatchDone();
    }
  }

  /// A job done for sessions runs only while one of them is still open.
  static bool MayRun(const TGroupwareQueue::TQueueEntry& E) {
    if (E.ServerJob) return true;
    for (const std::string& ID : E.Sessions)
      if (GWSessionExists(ID)) return true;
    return false;
  }

  TGroupwareQueue& Queue;
  std::mutex M;
  std::condition_variable CV;
  std::vector<TGroupwareQueue::TQueueEntry> Pending;
  bool HasBatch = false;
  bool Terminated = false;
  std::thread Worker;  // last: starts once the members above exist
};

// ============================================================================
// Queue
// ============================================================================

// The thread starts with the queue (the groupware start-up) and waits for
// its first batch.
TGroupwareQueue::TGroupwareQueue() : Thread(std::make_unique<TGroupwareQueueThread>(*this)) {}

TGroupwareQueue::~TGroupwareQueue() { Stop(); }

bool TGroupwareQueue::Add(TGWQueueType QueueType, std::string_view Param1, std::string_view Param2,
                          std::string_view SessionID) {
  try {
    const std::string Line = MakeQueueLine(QueueType, Param1, Param2);
    CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3948");
    if (Stopped) return true;
    TQueueEntry* Found = nullptr;
    for (TQueueEntry& E : List)
      if (rtl::SameText(E.Line, Line)) {
        Found = &E;
        break;
      }
    if (!Found) {
      List.push_back({Line, {}, false});
      Found = &List.back();
    }
    if (SessionID.empty())
      Found->ServerJob = true;
    else
      Found->Sessions.emplace_back(SessionID);
  } catch (...) {
  }
  // If a batch is running, this does nothing and the line waits for the Check in BatchDone.
  Check();
  return true;
}

bool TGroupwareQueue::Check() {
  try {
    CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3964");
    if (Stopped || ThreadActive || List.empty()) return false;
    if (!Thread) Thread = std::make_unique<TGroupwareQueueThread>(*this);
    ThreadActive = true;
    std::vector<TQueueEntry> Batch;
    Batch.swap(List);
    Thread->Start(std::move(Batch));
    return true;
  } catch (...) {
    return false;
  }
}

void TGroupwareQueue::BatchDone() {
  try {
    CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_4035");
    // The flag must be cleared first, or Check would refuse the next batch. Check takes the named
    // lock again while it is held here, so that lock must allow nested entry by one thread.
    ThreadActive = false;
    Check();
  } catch (...) {
  }
}

void TGroupwareQueue::Stop() {
  std::unique_ptr<TGroupwareQueueThread> T;
  {
    CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3964");
    // Set under the lock together with taking the thread away, so that a later Check cannot create
    // a new worker.
    Stopped = true;
    List.clear();
    T = std::move(Thread);
  }
  // Joined outside the lock: the thread's last step takes it.
  if (T) T->Stop();
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3964");
  // A worker stopped in mid-batch returns without calling BatchDone, so the flag is reset here,
  // after the join.
  ThreadActive = false;
}

std::vector<std::string> TGroupwareQueue::WaitingLines() {
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3948");
  std::vector<std::string> R;
  for (const TQueueEntry& E : List) R.push_back(E.Line);
  return R;
}

bool TGroupwareQueue::Active() {
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3964");
  return ThreadActive;
}

bool AddGroupwareJob(TGWQueueType QueueType, std::string_view Param1, std::string_view Param2,
                     std::string_view SessionID) {
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3948");
  if (GroupwareQueue) GroupwareQueue->Add(QueueType, Param1, Param2, SessionID);
  return true;
}

void InitGroupwareQueue() {
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3948");
  if (!GroupwareQueue) GroupwareQueue = new TGroupwareQueue();
}

void DoneGroupwareQueue() {
  TGroupwareQueue* Q = nullptr;
  {
    CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_3948");
    Q = GroupwareQueue;
    GroupwareQueue = nullptr;
  }
  // Deleted outside the lock, since the destructor joins the worker, which may itself be waiting
  // for that lock. The global is already null, so new jobs no longer reach this queue.
  delete Q;
}

}  // namespace GWHelperUnit
