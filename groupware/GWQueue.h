#pragma once
// GWQueue: the groupware queue, one process-wide list of background jobs
// (address-book synchronisation, weather import, Files folder
// synchronisation) worked off one batch at a time by the queue thread.
//
// A job is one line: its kind in decimal, ";", the URL-encoded first and
// second parameters, joined by ";". An equal waiting line (ignoring letter
// case) is not queued twice. A job asked for by a session carries that
// session's id and runs only while the session (or, for merged jobs, one of
// the sessions that asked for it) is still open: work for a logged-out
// session is dropped, not done under the server's own rights.
//
// The queue exists only between `InitGroupwareQueue` (the groupware start-up
// of the hosting program) and `DoneGroupwareQueue` (its close-down); while
// `GroupwareQueue` is empty, queueing does nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace GWHelperUnit {

class TGWSessionObject;

/// Kinds of background jobs.
enum TGWQueueType : uint8_t {
  gwqtSyncGroup = 0,      ///< address-list synchronisation of one account (owner address; GAL folder)
  gwqtSyncAllGroups = 1,  ///< address-list synchronisation of every account with a GAL folder
  gwatImportWeather = 2,  ///< weather calendar import (when the holiday services exist)
  gwatSyncFolders = 3,    ///< Files folders of one group (folder list result table; owner address)
  gwatResyncFiles = 4,    ///< Files folders of every group that is due
};

/// The queue line of a job: kind, ";", Param1, ";", Param2, both encoded so
/// that no ";" (and no space) remains inside a parameter.
std::string MakeQueueLine(TGWQueueType QueueType, std::string_view Param1, std::string_view Param2);

/// Splits a queue line: Kind := item 0 as a number (-1 when it is none),
/// Param1 and Param2 := items 1 and 2 URL-decoded ("+" as a space).
void ParseQueueLine(std::string_view Line, int32_t& Kind, std::string& Param1, std::string& Param2);

/// Runs the job of one queue line on the calling thread (`ParseQueueLine`,
/// then the job of the kind; kinds not in `TGWQueueType` do nothing).
/// Errors of the job are swallowed.
void RunQueueLine(std::string_view Line);

/// What the queue thread calls for each line it runs.
using TQueueJobRunner = void (*)(std::string_view Line);

class TGroupwareQueueThread;

/// The groupware queue. `List` and `ThreadActive` are touched only under the
/// standard named lock.
class TGroupwareQueue {
 public:
  /// One waiting job: its queue line and the ids of the sessions that asked
  /// for it (empty: the server's own job, which always runs).
  struct TQueueEntry {
    std::string Line;
    std::vector<std::string> Sessions;
    bool ServerJob = false;
  };

  /// Starts the queue thread, which waits for batches.
  TGroupwareQueue();
  /// Stops the queue thread (see `Stop`).
  ~TGroupwareQueue();
  TGroupwareQueue(const TGroupwareQueue&) = delete;
  TGroupwareQueue& operator=(const TGroupwareQueue&) = delete;

  /// Queues a job unless an equal line waits already (the waiting line then
  /// also counts for SessionID), then `Check`. SessionID: the session the
  /// job is done for (the job is skipped at run time when that session has
  /// ended); empty for the server's own jobs. Always true.
  bool Add(TGWQueueType QueueType, std::string_view Param1, std::string_view Param2,
           std::string_view SessionID = {});
  /// When no batch runs and lines wait: hands every waiting line to the
  /// queue thread as its next batch and empties the list; true. Otherwise
  /// (and after `Stop`) false.
  bool Check();
  /// Ends the queue thread: waiting lines are dropped, a job that runs is
  /// finished (jobs are not interrupted), the pause after a batch is cut
  /// short, and the thread is joined. Further `Add` calls queue nothing.
  void Stop();

  /// The waiting lines (copies; for inspection).
  std::vector<std::string> WaitingLines();
  /// True while a batch runs (including its pause).
  bool Active();

  /// Milliseconds the thread waits after a batch before it takes the next
  /// one (5000 by default, so that a burst of changes gives one batch).
  uint32_t PauseMs = 5000;
  /// Runs each line of a batch; `RunQueueLine` unless a test records them.
  TQueueJobRunner Runner = RunQueueLine;

  std::vector<TQueueEntry> List;
  bool ThreadActive = false;

 private:
  friend class TGroupwareQueueThread;
  /// The thread's last step after a batch: `ThreadActive` := false, `Check`.
  void BatchDone();

  std::unique_ptr<TGroupwareQueueThread> Thread;
  bool Stopped = false;
};

/// The process-wide queue; nullptr outside the groupware's start-up and
/// close-down.
extern TGroupwareQueue* GroupwareQueue;

/// `Add` on `GroupwareQueue` when it exists (nothing otherwise); the queue
/// is looked up and used under the standard named lock, so that close-down
/// cannot free it meanwhile. Always true.
bool AddGroupwareJob(TGWQueueType QueueType, std::string_view Param1, std::string_view Param2,
                     std::string_view SessionID = {});

/// Creates `GroupwareQueue` when missing (a second call changes nothing).
void InitGroupwareQueue();
/// Stops and frees `GroupwareQueue` (see `TGroupwareQueue::Stop`); nothing
/// when there is none.
void DoneGroupwareQueue();

/// Whether the session of SessionID (a session, group or folder session id)
/// is still open; does not touch it (no access time, no deferred actions).
bool GWSessionExists(std::string_view SessionID);

}  // namespace GWHelperUnit
