#pragma once
// IMAPUnitQueue: the IMAP update queue itself (see IMAPUnit.h for what it
// writes and the routines that feed it): one entry per folder with pending
// changes, kept in the order of each folder's first change, and the writer
// thread that takes one due folder at a time.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Components/Lib/ThreadTools.h"
#include "messaging/IMAPUnit.h"

namespace PipeTransportUnit {
class TPipeClient;
}

namespace IMAPUnit {

/// Pending work for one folder.
class TImapUpdateQueueEntry {
 public:
  explicit TImapUpdateQueueEntry(bool ADoCheck) : DoCheck(ADoCheck) {}
  /// When the entry becomes due (days); 0 = at once.
  double TimeStamp = 0;
  /// The delay with which it was last queued, ms.
  int32_t DelayMS = 0;
  /// Write only when the folder already has a "flags.dat".
  bool DoCheck;
  /// File names without folder, in the order added; "*" = the whole folder.
  std::vector<std::string> FileNames;
};

/// The queue and its writer thread. Any thread may `Add`; the thread takes
/// one due folder at a time (`DoOne`).
class TIMAPUpdateQueue : public ThreadTools::TSafeThread {
 public:
  /// Creates the thread waiting (it starts with `Resume`, or at once
  /// through `MakeSafeThread` unless CreateSuspended).
  explicit TIMAPUpdateQueue(bool CreateSuspended = true);
  ~TIMAPUpdateQueue() override;

  /// Queues the file part of FilePath ("\" read as "/") for its folder (the
  /// directory part + "/"). A new folder goes to the end of the queue with
  /// DoCheck; an existing entry keeps its own DoCheck. The name is appended
  /// (repeats stay). DelayMS > 0 makes the entry due DelayMS from now;
  /// with 0 an existing due time stays. Never raises.
  void Add(std::string_view FilePath, bool DoCheck, int32_t DelayMS);
  /// Takes the first due folder of the queue (in the order of first
  /// addition) and writes its change list; see the top of this header.
  /// PipeClient is the kept connection to the POP3/IMAP service (made on
  /// demand, dropped after an answer other than "1"). True when a folder
  /// was taken (also when its write failed and it was queued again, or a
  /// DoCheck entry was dropped for want of "flags.dat"). With All every
  /// entry counts as due, and a list that cannot be written is logged and
  /// dropped instead of queued again (close-down). Never raises.
  bool DoOne(std::unique_ptr<PipeTransportUnit::TPipeClient>& PipeClient, bool All = false);

  /// Folders with a pending entry.
  size_t PendingFolders() const;
  /// Waits until no folder is queued and no pass is running, at most
  /// TimeoutMS; the thread is woken at once instead of finishing its
  /// sleep. True when the queue became empty.
  bool WaitEmpty(uint32_t TimeoutMS);
  /// Asks the thread to write everything (`DoOne` with All) until the queue
  /// is empty or TimeoutMS passed, then to end. The caller then `WaitFor`s.
  void StopAfterDrain(uint32_t TimeoutMS);
  /// The folders still queued ("/"-ended paths), for the close-down log.
  std::vector<std::string> PendingFolderList() const;
  /// One folder's pending entry, as `TakeEntries` hands it over.
  struct TTakenEntry {
    std::string Folder;
    std::unique_ptr<TImapUpdateQueueEntry> Entry;
  };
  /// Removes every pending entry, due or not, and hands them over in queue
  /// order, without writing anything. For a queue whose thread does not
  /// run (a caller that writes the change lists itself, or watches them).
  std::vector<TTakenEntry> TakeEntries();

 protected:
  void Execute() override;

 private:
  mutable std::recursive_mutex CS;
  std::condition_variable_any Wake;
  std::list<std::string> Queue;
  std::unordered_map<std::string, std::unique_ptr<TImapUpdateQueueEntry>> Hash;
  bool Busy = false;          // a pass is writing outside CS
  bool WakeRequested = false;
  bool Draining = false;
  uint64_t DrainDeadline = 0;  // tick count, ms
};

/// The single queue of the process: created and started by the first
/// `UpdateIMAPFile`, stopped by `DoneIMAPUnit`. Read under
/// `IMAPUpdateQueueCS`.
extern TIMAPUpdateQueue* IMAPUpdateQueue;
extern std::mutex IMAPUpdateQueueCS;

/// Makes Queue (owned by the caller, its thread run or not as the caller
/// chooses; null to clear) the process's queue, when the module has not
/// made one of its own: a caller that writes the change lists itself, or a
/// test that watches them. Returns the caller's queue it replaced, or null.
/// With a queue of the module's own in place nothing changes (stop it
/// first with `DoneIMAPUnit`) and that queue is returned.
TIMAPUpdateQueue* SetIMAPUpdateQueue(TIMAPUpdateQueue* Queue);

}  // namespace IMAPUnit
