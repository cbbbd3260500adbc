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

#include <cstdint>
#include <string>
#include <string_view>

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

// ---- The update queue (the class: messaging/IMAPUnitQueue.h) -------------------------------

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
