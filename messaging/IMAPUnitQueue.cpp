/*
 * Collects changed file names per mail folder and has one background thread write them to that
 * folder's change list file. UpdateIMAPFile creates the process-wide queue on first use and adds
 * to it. The thread's Execute loop calls DoOne, which takes one due folder under the lock, writes
 * its list without the lock, and then sends the service an invalidate command when small-file
 * caching is on. A failed write goes back into the queue with a longer delay, except at
 * close-down. DoneIMAPUnit has to come last: it drains a queue made here, joins the thread and
 * deletes it.
 */
#include "messaging/IMAPUnitQueue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/CommandUnit.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Ticks.h"

namespace IMAPUnit {

namespace {

/// Time-out of one exchange with the POP3/IMAP service, ms.
constexpr uint32_t CPipeTimeoutMS = 5000;

/// Writes Data to FileName under an exclusive lock of the file: appended,
/// or replacing the content with Replace. True when every byte was written.
bool WriteChangeList(const std::string& FileName, std::string_view Data, bool Replace) {
  // There is no O_TRUNC here, because open would then empty the file before the lock is held,
  // under another process that may still be reading it with the lock.
  const int Fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (Replace ? 0 : O_APPEND), 0666);
  if (Fd < 0) return false;
  bool OK = ::flock(Fd, LOCK_EX) == 0;
  if (OK && Replace) OK = ::ftruncate(Fd, 0) == 0;
  size_t Done = 0;
  while (OK && Done < Data.size()) {
    const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) OK = false;
    else Done += static_cast<size_t>(N);
  }
  ::close(Fd);  // drops the lock
  return OK;
}

bool IndexExists(const std::string& FileName) {
  struct stat St {};
  return ::stat(FileName.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

}  // namespace

// ---- The update queue --------------------------------------------------------------------

TIMAPUpdateQueue* IMAPUpdateQueue = nullptr;
std::mutex IMAPUpdateQueueCS;
namespace {
bool QueueOwned = false;  // the queue was made here (not set by a caller)
}  // namespace

TIMAPUpdateQueue* SetIMAPUpdateQueue(TIMAPUpdateQueue* Queue) {
  std::lock_guard<std::mutex> L(IMAPUpdateQueueCS);
  if (QueueOwned && IMAPUpdateQueue) return IMAPUpdateQueue;  // unchanged
  TIMAPUpdateQueue* Old = IMAPUpdateQueue;
  IMAPUpdateQueue = Queue;
  return Old;
}

TIMAPUpdateQueue::TIMAPUpdateQueue(bool CreateSuspended) : TSafeThread(CreateSuspended) {}

TIMAPUpdateQueue::~TIMAPUpdateQueue() {
  // The thread must have ended before the members go (the owner's deleter
  // stops it first); entries left are freed with the table.
}

void TIMAPUpdateQueue::Add(std::string_view FilePath, bool DoCheck, int32_t DelayMS) {
  try {
    // For "/mail/a/inbox/5.imap" the Folder is "/mail/a/inbox/" and the Name "5.imap"; a path
    // without a slash gets an empty Folder.
    const std::string Path = ConvertSlashes(FilePath);
    const size_t Slash = Path.rfind('/');
    const std::string Folder = Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
    const std::string Name = Slash == std::string::npos ? Path : Path.substr(Slash + 1);
    std::lock_guard<std::recursive_mutex> L(CS);
    auto It = Hash.find(Folder);
    if (It == Hash.end()) {
      // Queue holds the order and Hash the work. If emplace throws for lack of memory, the folder
      // stays in Queue without an entry, which DoOne and TakeEntries both allow for.
      Queue.push_back(Folder);
      It = Hash.emplace(Folder, std::make_unique<TImapUpdateQueueEntry>(DoCheck)).first;
    }
    TImapUpdateQueueEntry& E = *It->second;
    E.FileNames.push_back(Name);
    if (DelayMS > 0) {
      E.TimeStamp = rtl::Now() + DelayMS / 86400000.0;
      E.DelayMS = DelayMS;
    }
  } catch (...) {
    // a change that cannot be queued (no memory) is dropped like the
    // service's own missed notices: it rereads a folder it finds changed
  }
}

bool TIMAPUpdateQueue::DoOne(std::unique_ptr<PipeTransportUnit::TPipeClient>& PipeClient, bool All) {
  std::string Folder;
  std::unique_ptr<TImapUpdateQueueEntry> Entry;
  bool Taken = false;
  {
    std::lock_guard<std::recursive_mutex> L(CS);
    try {
      const double Now = rtl::Now();
      for (auto It = Queue.begin(); It != Queue.end(); ++It) {
        const auto H = Hash.find(*It);
        // A folder still waiting for its retry time is passed over, so later folders can overtake
        // it; with All the due time is ignored.
        if (H != Hash.end() && !All && H->second->TimeStamp != 0 && H->second->TimeStamp > Now) continue;
        Folder = *It;
        Queue.erase(It);
        if (H != Hash.end()) {
          Entry = std::move(H->second);
          Hash.erase(H);
        }
        Taken = true;
        // Set under the same lock that removes the folder; otherwise WaitEmpty could find the
        // queue empty while this list is still unwritten.
        Busy = true;
        break;
      }
    } catch (...) {
    }
  }
  if (!Entry) {
    std::lock_guard<std::recursive_mutex> L(CS);
    Busy = false;
    Wake.notify_all();
    return Taken;
  }
  try {
    const std::string FileName = Folder + std::string(IMAPChangeListFile);
    if (!(Entry->DoCheck && !IndexExists(Folder + std::string(IMAPFlagsFile)))) {
      std::string Data;
      bool Whole = false;
      for (const std::string& N : Entry->FileNames) {
        // A "*" makes the single names pointless: {"a", "*", "b"} is written as the one line "*",
        // which replaces the content of the file instead of being appended.
        if (N == "*") {
          Whole = true;
          break;
        }
        Data += N;
        Data += "\r\n";
      }
      if (Whole) Data = "*\r\n";
      const bool WriteOK = WriteChangeList(FileName, Data, Whole);
      if (!WriteOK && All) {
        // close-down: no later attempt will come
        CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM",
                           "Could not write to " + FileName + " (change list dropped at close-down)",
                           StructureUnit::ltDebug);
      } else if (!WriteOK) {
        // The delay grows by one step with each failure in a row, from 0 to one step to two steps,
        // until the ceiling holds it.
        const int32_t Delay = std::min(Entry->DelayMS + IMAPRetryDelayStepMS, IMAPRetryDelayCeilingMS);
        if (Whole) {
          Add(Folder + "*", Entry->DoCheck, Delay);
        } else {
          for (const std::string& N : Entry->FileNames) Add(Folder + N, Entry->DoCheck, Delay);
        }
        // Logged on selected attempts and not on each retry: the second test is true just once per
        // series, on the step that reaches the ceiling, as DelayMS equals the ceiling from then
        // on.
        if ((Entry->DelayMS >= 2000 && Entry->DelayMS < 2300) ||
            (Entry->DelayMS < IMAPRetryDelayCeilingMS && Delay == IMAPRetryDelayCeilingMS))
          CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "Could not write to " + FileName,
                             StructureUnit::ltDebug);
      } else if (StructureUnit::MailServer.IMAPSmallFilesCacheSize > 0) {
        // A kept connection the service has closed meanwhile fails at once:
        // the command then goes once more over a new one.
        for (int Attempt = 0; Attempt < 2; ++Attempt) {
          // Read before the call, because the call may fill PipeClient with a new connection.
          const bool Reused = PipeClient != nullptr;
          std::string Result;
          const bool Sent = PipeUnit::SendServicePipeCommand(
              ServicesFuncUnit::stPOP3, PipeUnit::PipeCommandInvalidate, Result, "invalidate", FileName, {}, {}, {},
              {}, {}, {}, &PipeClient, CPipeTimeoutMS, nullptr, false);
          if (Sent && Result == "1") break;
          PipeClient.reset();
          // Only a failed send over a kept connection is tried again. Giving up loses no change,
          // since the list is already on disk.
          if (Sent || !Reused) break;
        }
      }
    }
  } catch (...) {
  }
  // Also reached after an exception; if Busy stayed set, WaitEmpty would wait out its full time.
  std::lock_guard<std::recursive_mutex> L(CS);
  Busy = false;
  Wake.notify_all();
  return true;
}

size_t TIMAPUpdateQueue::PendingFolders() const {
  std::lock_guard<std::recursive_mutex> L(CS);
  return Queue.size();
}

std::vector<std::string> TIMAPUpdateQueue::PendingFolderList() const {
  std::lock_guard<std::recursive_mutex> L(CS);
  return {Queue.begin(), Queue.end()};
}

std::vector<TIMAPUpdateQueue::TTakenEntry> TIMAPUpdateQueue::TakeEntries() {
  std::lock_guard<std::recursive_mutex> L(CS);
  std::vector<TTakenEntry> R;
  R.reserve(Queue.size());
  for (const std::string& F : Queue) {
    auto H = Hash.find(F);
    R.push_back({F, H == Hash.end() ? std::make_unique<TImapUpdateQueueEntry>(false) : std::move(H->second)});
  }
  Queue.clear();
  Hash.clear();
  return R;
}

bool TIMAPUpdateQueue::WaitEmpty(uint32_t TimeoutMS) {
  std::unique_lock<std::recursive_mutex> L(CS);
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMS);
  while (!Queue.empty() || Busy) {
    // Set again in each round, since Execute clears it after a pass that found no work. The wait
    // runs in slices of at most 50 ms: with TimeoutMS 120 and no signal, 50, 50 and 20.
    WakeRequested = true;
    Wake.notify_all();
    if (Wake.wait_until(L, std::min(Deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= Deadline)
      return Queue.empty() && !Busy;
  }
  return true;
}

void TIMAPUpdateQueue::StopAfterDrain(uint32_t TimeoutMS) {
  std::lock_guard<std::recursive_mutex> L(CS);
  Draining = true;
  DrainDeadline = rtl::GetTickCount64() + TimeoutMS;
  WakeRequested = true;
  Wake.notify_all();
}

void TIMAPUpdateQueue::Execute() {
  std::unique_ptr<PipeTransportUnit::TPipeClient> Pipe;
  while (!Terminated()) {
    bool Drain = false;
    {
      std::lock_guard<std::recursive_mutex> L(CS);
      Drain = Draining;
      // The deadline is tested between folders, so a write already under way can end after it.
      if (Drain && (Queue.empty() || rtl::GetTickCount64() >= DrainDeadline)) break;
    }
    bool Did = false;
    try {
      Did = DoOne(Pipe, Drain);
    } catch (const std::exception& E) {
      CommandUnit::LogException("Exception in IMAP Update Queue", E, "");
    } catch (...) {
    }
    if (Did || Terminated()) continue;
    std::unique_lock<std::recursive_mutex> L(CS);
    // Tested under CS so that a request made since DoOne is not slept through. Add does not signal
    // Wake, so an idle thread may notice a new change only after IMAPIdleSleepMS.
    if (!WakeRequested && !Draining)
      Wake.wait_for(L, std::chrono::milliseconds(IMAPIdleSleepMS));
    WakeRequested = false;
  }
  Pipe.reset();
}

bool UpdateIMAPFile(std::string_view FilePath, bool DoCheck) {
  std::lock_guard<std::mutex> L(IMAPUpdateQueueCS);
  // Also true after DoneIMAPUnit, so a later change builds a new queue; the exit handler is still
  // registered only once.
  if (!IMAPUpdateQueue) {
    // Close-down of the module when the process ends: the queue is drained
    // and its thread joined before the globals it uses go.
    static const bool AtExit = [] { return std::atexit([] { DoneIMAPUnit(); }) == 0; }();
    (void)AtExit;
    IMAPUpdateQueue = new TIMAPUpdateQueue(true);
    QueueOwned = true;
    IMAPUpdateQueue->AfterConstruction();
    IMAPUpdateQueue->Resume();
  }
  // Still under the mutex, so DoneIMAPUnit cannot delete the queue during Add.
  IMAPUpdateQueue->Add(FilePath, DoCheck, 0);
  return true;
}

namespace {
void UpdateIMAPDirectoryRec(const std::string& Dir, bool Recursive, bool DoCheck) {
  UpdateIMAPFile(Dir + "*", DoCheck);
  if (!Recursive) return;
  std::error_code EC;
  for (std::filesystem::directory_iterator It(Dir, EC), End; !EC && It != End; It.increment(EC)) {
    const std::string Name = It->path().filename().string();
    std::error_code DE;
    // Links are skipped because one that points to a parent folder would lead the recursion round
    // in circles.
    if (Name.empty() || Name[0] == '.' || It->is_symlink(DE) || !It->is_directory(DE)) continue;
    UpdateIMAPDirectoryRec(Dir + Name + "/", true, DoCheck);
  }
}
}  // namespace

void UpdateIMAPDirectory(std::string_view DirPath, bool Recursive, bool DoCheck) {
  std::string Dir = ConvertSlashes(DirPath);
  if (Dir.empty() || Dir.back() != '/') Dir += '/';
  UpdateIMAPDirectoryRec(Dir, Recursive, DoCheck);
}

bool FlushIMAPUpdateQueue(uint32_t TimeoutMS) {
  TIMAPUpdateQueue* Q;
  {
    // Held just to copy the pointer; holding it through WaitEmpty would block UpdateIMAPFile
    // callers for the whole wait.
    std::lock_guard<std::mutex> L(IMAPUpdateQueueCS);
    Q = IMAPUpdateQueue;
  }
  // The queue lives until DoneIMAPUnit, which callers do not run at the
  // same time as a flush.
  return !Q || Q->WaitEmpty(TimeoutMS);
}

void DoneIMAPUnit() {
  // Held through the join. The writer requeues with Add and not UpdateIMAPFile, which would wait
  // for this mutex while WaitFor waits for the thread.
  std::lock_guard<std::mutex> L(IMAPUpdateQueueCS);
  if (!IMAPUpdateQueue) return;
  TIMAPUpdateQueue* Q = IMAPUpdateQueue;
  IMAPUpdateQueue = nullptr;
  if (!QueueOwned) return;  // a caller's queue: only detached
  QueueOwned = false;
  Q->StopAfterDrain(IMAPDrainTimeoutMS);
  Q->WaitFor();
  for (const std::string& Folder : Q->PendingFolderList())
    CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM",
                       "Could not write to " + Folder + std::string(IMAPChangeListFile) + " (change list dropped at close-down)",
                       StructureUnit::ltDebug);
  ThreadTools::TSafeThreadDeleter()(Q);
}

}  // namespace IMAPUnit
