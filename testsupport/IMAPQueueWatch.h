#pragma once
// The IMAP update queue of the process, watched by a test: while a watch
// lives, the process's queue is one whose thread never runs, so every
// `IMAPUnit::UpdateIMAPFile` stays queued (coalesced per folder, as the
// real queue does) until the test takes it. A running queue is stopped
// first (its pending change lists written).

#include <memory>
#include <string>
#include <vector>

#include "messaging/IMAPUnitQueue.h"

namespace testsupport {

class TIMAPQueueWatch {
 public:
  /// One queued name: folder + file name ("*" for a whole folder).
  struct TUpdate {
    std::string Path;
    bool DoCheck = false;
  };

  TIMAPQueueWatch() : Queue(ThreadTools::MakeSafeThread<IMAPUnit::TIMAPUpdateQueue>(true)) {
    IMAPUnit::DoneIMAPUnit();
    Previous = IMAPUnit::SetIMAPUpdateQueue(Queue.get());
  }
  ~TIMAPQueueWatch() { IMAPUnit::SetIMAPUpdateQueue(Previous); }
  TIMAPQueueWatch(const TIMAPQueueWatch&) = delete;
  TIMAPQueueWatch& operator=(const TIMAPQueueWatch&) = delete;

  /// What was queued since the last call, folders in the order of their
  /// first change, each folder's names in the order added; the queue is
  /// emptied.
  std::vector<TUpdate> Take() {
    std::vector<TUpdate> R;
    for (auto& E : Queue->TakeEntries())
      for (const std::string& N : E.Entry->FileNames) R.push_back({E.Folder + N, E.Entry->DoCheck});
    return R;
  }

 private:
  ThreadTools::TSafeThreadPtr<IMAPUnit::TIMAPUpdateQueue> Queue;
  IMAPUnit::TIMAPUpdateQueue* Previous = nullptr;
};

}  // namespace testsupport
