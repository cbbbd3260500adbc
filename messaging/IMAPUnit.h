#pragma once
// IMAPUnit: this system's share of the IMAP mailbox folders: the file name
// of a new message, the IMAP update queue that tells the POP3/IMAP service
// which message files of a folder changed behind its back, folder-name
// helpers and modified UTF-7 for mailbox names (RFC 3501, 5.1.3).
//
// A mailbox folder is a directory of message files. The IMAP service keeps
// its index ("flags.dat") there and reads the change list "flagsext.dat":
// one file name per line (CR LF), or the single line "*" for "read the whole
// folder again". The update queue collects changed names per folder on any
// thread; one background thread (started by the first `UpdateIMAPFile`)
// appends each folder's names in one write, under an exclusive `flock` of
// "flagsext.dat" (the service reads it from another process), and, when the
// service keeps a small-files cache, sends it pipe command 4133
// ("invalidate" + the path of "flagsext.dat").
//
// Paths use "/" (the platform delimiter); folder paths end with "/".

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

namespace PipeTransportUnit {
class TPipeClient;
}

namespace IMAPUnit {

/// File names of the IMAP service inside a folder.
inline constexpr std::string_view IMAPFlagsFile = "flags.dat";
inline constexpr std::string_view IMAPChangeListFile = "flagsext.dat";
/// What a failed write of a change list adds to its retry delay, ms.
inline constexpr int32_t IMAPRetryDelayStepMS = 300;
/// The longest retry delay of a change list that cannot be written, ms:
/// retries go on at this pace (they do not stop, so nothing is lost).
inline constexpr int32_t IMAPRetryDelayCeilingMS = 60000;
/// How long the thread sleeps when no folder is due, ms.
inline constexpr int32_t IMAPIdleSleepMS = 300;
/// How long close-down keeps writing queued change lists before it stops
/// the thread and logs the folders left, ms.
inline constexpr uint32_t IMAPDrainTimeoutMS = 5000;
/// Most bytes of a mailbox name `IsSafeMailboxName` accepts.
inline constexpr size_t IMAPMaxMailboxName = 1024;

// ---- Message files and names -------------------------------------------------------

/// Full path of a new message file in folder Path (ending in "/"): Path
/// itself when NoFileName, else Path + a name not yet present there
/// (`CommandUnit::GetFileName`, no prefix or extension; the folder is made
/// first unless NoCheck); then "-" + Flags as 8 upper-case hexadecimal
/// digits when Flags is not 0; then ".tmp" for POP storage, ".imap"
/// otherwise. Never raises.
std::string IMAPGetFile(std::string_view Path, bool NoFileName, uint32_t Flags, bool POP, bool NoCheck);

/// FileN with every "\" replaced by "/" (the path delimiter of this build).
std::string ConvertSlashes(std::string_view FileN);

/// Whether a mailbox or folder name given by a client, a delivery rule or
/// a subscription may be joined to a mailbox path: not empty, at most
/// `IMAPMaxMailboxName` bytes, not absolute (no leading "/" or "\"), no
/// segment (split at "/" and "\") that is empty, "." or "..", and no byte
/// below 32 or 127. A single trailing delimiter is allowed.
bool IsSafeMailboxName(std::string_view Name);

// ---- Modified UTF-7 ----------------------------------------------------------------------

/// The modified UTF-7 form of WS: characters below 128 other than "&" as
/// they are (control characters too), "&" as "&-", every run of other
/// UTF-16 code units as "&" + their big-endian bytes in Base64 without
/// padding and with "," for "/" + "-". Never raises.
std::string IMAPUTF7Encode(std::u16string_view WS);
/// The inverse: text outside "&...-" read in the system code page; "&-" is
/// "&"; a run whose Base64 bytes are an odd count gives nothing; an "&"
/// without a closing "-" ends the text (the rest is dropped). Bytes that
/// are not Base64 end a run's data there. Never raises.
std::u16string IMAPUTF7Decode(std::string_view S);

// ---- The update queue --------------------------------------------------------------------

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

/// Queues FilePath (a message file; a name of "*" stands for the whole
/// folder) for its folder, due at once; creates and starts the queue on
/// first use. True when queued.
bool UpdateIMAPFile(std::string_view FilePath, bool DoCheck);
/// `UpdateIMAPFile(DirPath + "/*", DoCheck)` (one "/" only); with
/// Recursive the same for every sub-folder whose name does not begin with
/// "." (symbolic links are not followed), parents first.
void UpdateIMAPDirectory(std::string_view DirPath, bool Recursive, bool DoCheck);
/// Waits until the queue (when there is one) has written what is due, at
/// most TimeoutMS. True when nothing is left queued. For callers that read
/// the change lists back (tests, the service's own close-down).
bool FlushIMAPUpdateQueue(uint32_t TimeoutMS);

/// Module close-down: writes what is queued (at most `IMAPDrainTimeoutMS`),
/// logs each folder whose change list still could not be written, stops and
/// joins the thread and frees the queue. A later `UpdateIMAPFile` starts a
/// new one.
void DoneIMAPUnit();

}  // namespace IMAPUnit
