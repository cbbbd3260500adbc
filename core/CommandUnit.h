#pragma once
// CommandUnit, log writer and named locks.
//
// Log writer: every server module writes its log lines through `DoLog`. It
// asks the configuration record (`StructureUnit::MailServer`) whether the
// line is wanted, formats it once and sends it to the daily file of its log
// kind (under the server's log folder), to the database log, to the system
// debug output and to syslog receivers over UDP. Also the error-log and
// maintenance-log routines and the sender header of the server's own mail.
//
// Named locks: 18 process-wide, re-entrant exclusive locks, one per
// `TThreadLockType`, taken with `ThreadLock` (class and a site tag naming
// the call site) and released with `ThreadUnlock` on the same thread.
// Thread sessions: counting gates for heavy work (antivirus, antispam,
// content filter, web modules, database) that a thread enters once however
// deep it nests; `DBLock` is the database session.
//
// Lock order: a caller's named locks, then `tlLog`, then the database
// session for the database log.
//
// The settings-file part of this module is in core/CommandUnitConfig.h.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "core/SystemSyncObjects.h"
#include "platform/rtl/SysUtils.h"

namespace CommandUnit {

using StructureUnit::TLoggingType;
using StructureUnit::TServiceLogTimeFormat;
using TDateTime = double;

// ---- Log kinds ---------------------------------------------------------------

/// Kind of a log line; selects its file and the setting that enables it.
enum TLogType : uint8_t {
  ltSMTP, ltPOP3, ltIMAP, ltControl, ltAV, ltIM, ltIMArchive, ltCalendar, ltFTP, ltAS,
  ltSIP, ltMaintenance, ltError, ltSpamReport, ltWebClient, ltSyncML, ltIMPresence,
  ltCalDAV, ltNone, ltOther, ltMailQueue, ltSMS, ltLDAP, ltPHPError, ltSyncPush,
  ltActiveSync, ltLogAnalyzer, ltSIPCalls, ltAPI, ltDNS, ltPurple, ltVosper,
  ltPerformance, ltSQL, ltADsync, ltKerberos, ltTunnel, ltPHPFPM, ltMeeting,
  ltDirectoryCache, ltVoipConf, ltVoipEcho, ltVoipVoicemail, ltVoipIvr,
  ltVoipServices, ltISAPI, ltAuth, ltSOCKS
};
/// Number of log kinds.
inline constexpr int LogTypeCount = 48;

/// The log kinds that are never collected but written at once.
inline constexpr std::array<TLogType, 16> TInstantLoggingList = {
    ltMaintenance, ltError,      ltSpamReport, ltWebClient,   ltSyncML,      ltCalDAV,
    ltNone,        ltOther,      ltMailQueue,  ltLDAP,        ltPHPError,    ltActiveSync,
    ltLogAnalyzer, ltAPI,        ltPerformance, ltSQL};
/// Whether LogType is in `TInstantLoggingList`.
constexpr bool IsInstantLogging(TLogType LogType) {
  for (TLogType T : TInstantLoggingList)
    if (T == LogType) return true;
  return false;
}

/// The file-name prefix of a log kind, relative to the log folder, with "/"
/// as delimiter: a prefix ending in "/" is a sub-folder ("antivirus/"), the
/// others a name prefix ("s"). Empty for the kinds without a prefix, whose
/// lines go to the log folder itself (file name = date + ".log"). Empty for
/// a value outside the enumeration.
std::string_view LogTypePrefix(TLogType LogType);

/// Flag bits of `DoLog`.
inline constexpr int32_t LogFlagWholeText = 1;  ///< log all lines of Value, not the first
inline constexpr int32_t LogFlagFlush = 2;      ///< write out the kind's collected lines only

/// Collected lines of one log kind.
struct TLogData {
  double LogDate = 0;   ///< day (date part) of the last line handled for this kind
  int32_t LogIndex = 0; ///< rotation index of the current day
  std::string Value;    ///< lines collected, not yet written, each ended by CR LF
};
/// Per kind; guarded by the named lock `tlLog`.
extern std::array<TLogData, LogTypeCount> LogInfo;

/// Appended to the file-name prefix of most kinds and sent to the database
/// log as the service id; empty by default. Set by the host at start-up,
/// before the first line.
extern std::string FLocalServiceID;
/// Gates `SystemFunctionError`; false by default.
extern std::atomic<bool> ErrorLogging;

/// Writes one log line (all texts are 8-bit, written as they are).
/// - An empty Who becomes "SYSTEM" (not for a flush).
/// - Unless the kind's setting wants a line of kind FType (see
///   `GetLogTypePath`), nothing happens.
/// - The line is Who padded to 15 characters, " [", ThreadID in upper-case
///   hexadecimal (4 digits below 65536, else 8), "] ", the time (by
///   `ServiceLogTimeFormat`), " " and the text: the first line of Value, or
///   all of it with `LogFlagWholeText` or an extended setting (continuation
///   lines start with a space), cut to `MaxLogSize` characters when set.
/// - It goes to the kind's daily file `LogPath` + prefix + "yyyymmdd" +
///   ".log" (with "-NN" before ".log" when `LogRotation` is set), collected
///   first when `LoggingCache` is set; or to the fast logger
///   (FastLoggingUnit.h) with `FastFileLogging`, straight to the file once
///   that has closed down; not at all with `NoLogsAppendFiles`. Then to the
///   database log (the storage library's `DBDoLog`, bound by `DBInit` when
///   it is not yet), the debug output and syslog when those are on.
/// - `LogFlagFlush` writes out the kind's collected lines and nothing else.
/// All of it under the named lock `tlLog`. Never raises; failures drop the
/// line.
void DoLog(uint32_t ThreadID, TLogType LogType, std::string_view Who, std::string_view Value,
           TLoggingType FType, int32_t Flags) noexcept;
/// The same with the calling thread's id.
void DoLog(TLogType LogType, std::string_view Who, std::string_view Value, TLoggingType FType,
           int32_t Flags = 0) noexcept;
/// Value formatted with Args through `StringUnit::SafeFormat` first (only
/// when the line is wanted).
void DoLog(TLogType LogType, std::string_view Who, std::string_view Value, rtl::TVarRecs Args,
           TLoggingType FType, int32_t Flags = 0) noexcept;
/// Logs "Exception: " + the exception's message.
void DoLog(TLogType LogType, std::string_view Who, const std::exception& E, TLoggingType FType,
           int32_t Flags = 0) noexcept;

/// Sets FileName to the kind's prefix and answers whether a line of kind
/// FType is wanted by the kind's setting. Level settings want: `ltDebug`
/// and `ltDebugSummary` the calls of kind ltDebug, ltSummary and
/// ltDebugSummary; `ltSummary` only ltSummary calls; `ltExtended` every call
/// but ltNo (and sets *pExtendedLogging); `ltNo` none. Unless SkipLogPath is
/// set, or the answer is false and DoReturnIfDisabled is set, the prefix is
/// preceded by the log folder (`LogPath` under the server root, ending in
/// "/") and followed by `FLocalServiceID` for the kinds that take it.
/// pExtendedLogging may be null; it is cleared first.
bool GetLogTypePath(TLogType LogType, std::string& FileName, TLoggingType FType,
                    bool DoReturnIfDisabled, bool SkipLogPath, bool* pExtendedLogging);
/// FileName with "-" and Index (at least two digits) inserted before the
/// last "."; appended when there is no ".".
/// Example: ("s20240131.log", 3) -> "s20240131-03.log".
std::string GetLogRotationName(std::string_view FileName, int32_t Index);
/// Replaces a dated file name by the rotation name in use for the kind: the
/// first index from the kind's `LogIndex` on whose file holds no more than
/// `LogRotation` KiB (a missing file counts as 0); a missing file of a
/// later index sends the search back to index 0 first. Updates `LogIndex`.
/// Call under `tlLog`.
void GetFreeLogName(TLogType LogType, std::string& FileName);
/// The same search on the rotation index LogIndex (updated), for writers
/// that keep their own indexes.
void GetFreeLogName(int32_t& LogIndex, std::string& FileName);
/// The day of Day as it appears in daily log file names: "yyyymmdd".
std::string LogFileDate(double Day);

/// When `ErrorLogging` is set, logs to ltError (thread id 0, who "SYSTEM",
/// kind ltDebug) "<service> function <Func>(<Param>) error <n> : <text>";
/// n is ErrorCode, or the thread's last system error (errno) when 0; text
/// is the system's message for n > 0. Param is put in single quotes unless
/// ParamPlain. Never raises.
void SystemFunctionError(std::string_view Func, std::string_view Param, bool ParamPlain,
                         int32_t ErrorCode) noexcept;
/// Logs Msg + " " + the exception's message to ltError, who RemoteAddr,
/// kind ltDebug, whole text. Never raises.
void LogException(std::string_view Msg, const std::exception& E, std::string_view RemoteAddr) noexcept;
/// When `MaintenanceLogging` is not ltNo: logs (Who or "System") + " " +
/// (Action, or "created"/"updated" by Add when empty) + " " + Item, trimmed,
/// to ltMaintenance, who "SYSTEM", kind LogLevel.
void MaintenanceLog(std::string_view Who, std::string_view Action, std::string_view Item, bool Add,
                    TLoggingType LogLevel) noexcept;
/// Under the same condition logs Msg to ltMaintenance, kind ltDebug.
void MaintenanceErrorLog(std::string_view Msg) noexcept;
/// The sender of the server's own messages: `DaemonName` as a "utf-8"
/// header word, " ", and `DaemonAlias` + "@" + domain (DomainStr, or the
/// primary domain when empty) in angle brackets.
std::string GetDaemonFromHeader(std::string_view DomainStr);

/// The clock of the log writer (local date-time). For tests: puts Source in
/// place of the system clock (nullptr restores it) and returns the one in
/// use before.
using TLogClock = TDateTime (*)();
TLogClock SetLogClock(TLogClock Source);
/// The time now by the log writer's clock.
TDateTime LogClockNow();

// ---- Named locks -----------------------------------------------------------------

/// Classes of the named locks.
enum TThreadLockType : uint8_t {
  tlStandard, tlQueue, tlListServer, tlFile, tlCache, tlDB, tlProxy, tlHash, tlPurple, tlLog,
  tlPOPSMTP, tlIMAPFlags, tlAccountCache, tlIncomingQueue, tlOutgoingQueue, tlLocks,
  tlFastIncomingQueue, tlConferencesFile
};
/// Number of lock classes.
inline constexpr int ThreadLockTypeCount = 18;

/// Waits without limit for and takes the lock of class FType. Desc is the
/// site tag ("Module_Number"), used only in performance log lines. The lock
/// is re-entrant for the holding thread. A class outside the enumeration,
/// or a call before `ProcessCriticalSections(true)`, does nothing. With
/// `PerformanceLogging` > 0 and `PerformanceLoggingLevel` >= 5 (not for
/// tlLog) a wait the performance analyzer accepts is logged as
/// "waiting for ThreadLock(<class>) <Desc>, waited for <n> instances".
/// Never raises.
void ThreadLock(TThreadLockType FType, std::string_view Desc) noexcept;
/// Releases one level of the calling thread's hold of class FType (under
/// the same measuring a holding time the analyzer accepts is logged as
/// "ThreadLock(<class>) <Desc>"). Nothing for a class that has no lock.
/// Never raises.
void ThreadUnlock(TThreadLockType FType) noexcept;

/// Takes a named lock for the life of the object.
class TThreadLockGuard {
 public:
  TThreadLockGuard(TThreadLockType FType, std::string_view Desc) : FType(FType) { ThreadLock(FType, Desc); }
  ~TThreadLockGuard() { ThreadUnlock(FType); }
  TThreadLockGuard(const TThreadLockGuard&) = delete;
  TThreadLockGuard& operator=(const TThreadLockGuard&) = delete;

 private:
  TThreadLockType FType;
};

/// With Init creates the 18 locks and the five module thread sessions (a
/// second call changes nothing); without it frees the 18 locks (only when
/// no thread uses them any more).
void ProcessCriticalSections(bool Init);

/// Server-wide count of running IM client (server-link) threads; changed
/// under `tlStandard`.
inline int32_t IMClientCounter = 0;

// ---- Thread sessions ---------------------------------------------------------------

/// A counting gate for one kind of heavy work.
struct TThreadSession {
  std::unique_ptr<SystemSyncObjects::TPoolSemaphore> Semaphore;  ///< the gate
  rtl::TCriticalSection* CS = nullptr;  ///< guards Info (owned by OwnedCS or a named lock)
  std::unique_ptr<rtl::TCriticalSection> OwnedCS;
  int32_t Initialized = 0;  ///< set by the web server's own pools
  std::string Info;         ///< last non-empty description of an entering thread
};

extern TThreadSession AVThreadSession;
extern TThreadSession ASThreadSession;
extern TThreadSession FilterThreadSession;
extern TThreadSession WebThreadSession;
/// Its CS is the named lock of class tlDB.
extern TThreadSession DBThreadSession;

/// The web server's pools, known here by name only: null until its settings
/// set them.
extern std::atomic<TThreadSession*> ISAPIThreadPoolObject;
extern std::atomic<TThreadSession*> FASTISAPIThreadPoolObject;
extern std::atomic<TThreadSession*> FASTCGIThreadPoolObject;
/// One entry of the web settings' `ModulesThreadPool` list.
struct TWebModulePool {
  std::string Title;
  int32_t PoolNumber = -1;             ///< negative = no pool
  TThreadSession* Session = nullptr;   ///< the pool's session (`WebThreadPoolObjects`)
};
/// Entries of `ModulesThreadPool` looked at by `GetThreadSessionName`.
inline constexpr int MaxWebModulePools = 100;
/// The web settings' module pools; empty here. Set before threads use them.
extern std::array<TWebModulePool, MaxWebModulePools> ModulesThreadPool;

/// Enters (Increment) or leaves the session TS. LocalCounter is the calling
/// thread's depth inside TS: only the outermost enter passes the gate
/// (waiting up to Timeout ms, 0 = without limit) and only the outermost
/// leave frees it. A non-empty Info is stored in TS.Info. Returns false
/// only when entering timed out; LocalCounter is then unchanged and the
/// caller must not leave. With performance logging on, waits the analyzer
/// accepts are logged ("waiting for ThreadSession(<name>)" or
/// "timeout waiting for ThreadSession(<name>)").
bool ProcessThreadSession(TThreadSession& TS, bool Increment, int32_t& LocalCounter,
                          std::string_view Info, uint32_t Timeout);
/// Enters (Lock) or leaves the database session with the calling thread's
/// own depth counter; nests freely on one thread. Always true.
bool DBLock(bool Lock);
/// Holds `DBLock` for its life.
class TDBLockGuard {
 public:
  TDBLockGuard() { DBLock(true); }
  ~TDBLockGuard() { DBLock(false); }
  TDBLockGuard(const TDBLockGuard&) = delete;
  TDBLockGuard& operator=(const TDBLockGuard&) = delete;
};
/// Makes the storage library ready. When it is bound already
/// (`DBUnit::DBInitialized`) and Force is clear: true at once. Otherwise
/// binds it (`DBUnit::InitDBUnit`) and, on success, under `DBLock` hands it
/// the connection string `Config.Firewall.ODBC.ConnectionString`
/// (`DBSetConnection`) and its configuration folder (`DBLoadConfig` with
/// `InstallPath`); exceptions of that bracket are dropped. Returns the
/// binding's success. Never raises.
bool DBInit(bool Force);
/// "AVThreadSession", "ASThreadSession", "FilterThreadSession",
/// "WebThreadSession", "DBThreadSession", "ISAPISession",
/// "FastISAPISession", "FastCGISession" for the fixed sessions; for a web
/// module pool its `Title`; otherwise empty.
std::string GetThreadSessionName(const TThreadSession& TS);

/// Prefix of the lock files of the scripting runtime's locks.
inline constexpr std::string_view PHPLockFilePrefix = "zandrel_php_lock_";
/// A new directory lock with lock file `TempPath` (under the server root) +
/// "zandrel_php_lock_" + SPath and name SPath. "/" and "\" in SPath are
/// written as "_" in the file name, so the file stays in the temporary
/// folder. The caller owns it.
std::unique_ptr<SystemSyncObjects::TDirectoryLock> CreatePHPLockObj(std::string_view SPath);

/// Start-up of the module's log writer and locks: `ProcessCriticalSections
/// (true)`, `LogInfo` emptied. Safe to call more than once and from any
/// thread; `DoLog` calls it itself so that log writing is always guarded.
void InitCommandUnit();
/// Close-down: empties `LogInfo` and the sessions' texts; the locks stay.
void DoneCommandUnit();


// ---- Access checks, recipient checks and other server routines ------------------
//
// The decisions every service makes per connection: whether a schedule is
// due, whether an address may use a service (firewall lists), may relay
// (relay list, POP before SMTP), may use a domain's name (domain shield) or
// may log in as a user (IP restriction); whether a recipient is local or
// syntactically valid; whether a folder is a black hole. Beside them the
// account-rename journal and the web interface's URLs.
//
// Files read, all in `ConfigPath`: relay.dat, domainshield.dat, iplogin.dat
// (8-bit text, one entry a line), popsmtp.dat (64-byte records) and, per
// domain, renamed.dat. An address list is a ";"-separated list of items: an
// IP address or pattern (`SocketsUnit::MatchIP`), a pattern group ("[name]")
// or a host name, resolved to its address.

/// Names of the access files in `ConfigPath`.
inline constexpr std::string_view RelayFileName = "relay.dat";
inline constexpr std::string_view DomainShieldFileName = "domainshield.dat";
inline constexpr std::string_view IPLoginFileName = "iplogin.dat";
inline constexpr std::string_view POPSMTPFileName = "popsmtp.dat";
inline constexpr std::string_view RenamedFileName = "renamed.dat";
/// Largest access file read, in bytes; a larger file is read up to here.
inline constexpr size_t AccessFileReadMax = 4 << 20;

/// Seconds as a fraction of a day.
TDateTime GetSecondTime(int32_t Seconds);
/// Month-day mask of a monthly schedule item: the first four bytes of
/// WeekDays as a 32-bit little-endian value, bit d set = MonthDays[d] set,
/// for d from 1 to 31 (MonthDays must hold 32 entries; entry 0 is cleared).
void DecompressWeekDaysToMonthDays(const StructureUnit::Boolean (&WeekDays)[7], bool (&MonthDays)[32]);
/// Whether the schedule item is due at NowTime (local). DateTime is the
/// time of the last run, 0 = never; for the interval kinds a 0 is set to
/// NowTime, so the first run waits one interval. The caller records runs.
bool CheckScheduleItem(TDateTime& DateTime, const StructureUnit::TItemSchedule& Item, TDateTime NowTime);
/// The same at the local time now.
bool CheckScheduleItem(TDateTime& DateTime, const StructureUnit::TItemSchedule& Item);
/// True as soon as one of the items 0 .. Count - 1 is due; a Count below 1
/// is never due; a Count above 7 is taken as 7.
bool CheckSchedule(TDateTime& DateTime, const StructureUnit::TSchedule& Schedule, TDateTime NowTime);
bool CheckSchedule(TDateTime& DateTime, const StructureUnit::TSchedule& Schedule);

/// True when IP may use the service FType by its firewall list: an allow
/// list (Grant set) must hold the address, a deny list must not. A host-name
/// item that cannot be resolved admits nobody in an allow list and shuts
/// everybody out in a deny list (it fails closed). `stNone` uses FList as an
/// allow list; services without a list allow everybody.
bool CheckFirewall(std::string_view IP, ServicesFuncUnit::TServiceType FType, std::string_view FList);
/// True when an item of List matches IP (an empty item ends the list); with
/// CheckRelayDat, when List does not match, a non-empty line of relay.dat
/// (comments removed) that matches. A missing relay.dat matches nothing.
bool FindIP(std::string_view IP, std::string_view List, bool CheckRelayDat);
/// True when the line of domainshield.dat for Domain (ignoring case) lists
/// an address pattern IP matches. False without the file, without a line
/// for the domain or without a matching item.
bool CheckDomainShield(std::string_view Domain, std::string_view IP);
/// True when User may log in from IP: an empty address and "127.0.0.1"
/// always may; otherwise the first line of iplogin.dat whose user pattern
/// matches the lower-case user decides (IP must be in its list). No
/// matching line, or no file, allows the login; a file that exists but
/// cannot be read refuses it.
bool CheckIPRestriction(std::string_view IP, std::string_view User);
/// Name of the named mutex (shared by the server's processes) under which
/// popsmtp.dat is read and written.
inline constexpr std::string_view POPSMTPMutexName = "popsmtp.dat";
/// With Add: records (or refreshes) IP as logged in now in popsmtp.dat,
/// reusing an expired record's slot; true when written. Without Add: true
/// while IP's record is younger than `POPBeforeSMTPValue` minutes (not
/// expired); false without a record or without the file. Runs under
/// `POPSMTPMutexName`, so that processes adding at once never take the
/// same slot.
bool ProcessPOPBeforeSMTP(std::string_view IP, bool Add);
/// One record of popsmtp.dat (64 bytes).
#pragma pack(push, 1)
struct TPOPSMTPRecord {
  rtl::TShortString<55> IP;
  double Time;  ///< last POP3 or IMAP login from IP
};
#pragma pack(pop)
static_assert(sizeof(TPOPSMTPRecord) == 64);

/// True when IP is one of this machine's addresses, "127.0.0.1" or
/// "localhost". The address list is read once (again with ForceReload).
bool IsLocalIp(std::string_view IP, bool ForceReload = false);
/// True when the recipient's domain (the primary domain when it has none)
/// is a local domain.
bool IsLocalRecipient(std::string_view Recipient);
/// Checks the first Count items (at least 1) of the ";"-separated list:
/// with Any true when one is local, without it only when all are.
bool IsLocalRecipients(std::string_view Recipients, int32_t Count, bool Any);
/// Splits an address at "@": Alias keeps its case (display name and angle
/// brackets removed), DomainStr is lower-cased; without "@" DomainStr is
/// empty with BlankDomain, else the primary domain.
void ExtractAliasDomain(std::string_view UserAddr, std::string& Alias, std::string& DomainStr,
                        bool BlankDomain = false);
/// Syntax check of an SMTP path argument (FFrom: a sender). False with the
/// reply text in FResult; with `AcceptInvalidRecipients` and the primary
/// domain's unknown-user forward, Recipient becomes that target and the
/// answer is true.
bool CheckRecipient(std::string& Recipient, std::string& FResult, bool FFrom);
/// Both texts lower-cased and split at ";" (items trimmed, empty items
/// skipped); true when an item a of A equals an item b of B, or with
/// Substrings b occurs inside a, or with Patterns b is a pattern group
/// that a belongs to.
bool CompareColumnItems(std::string_view A, std::string_view B, bool Patterns, bool Substrings);

/// Folders whose mail is thrown away, loaded from a list file.
class TBlackHoleCache {
 public:
  /// Reads FileName (one folder a line); false when it cannot be read
  /// (the list is then left as it was).
  bool LoadFromFile(std::string_view FileName);
  /// True when Path (lower-cased, ending in "/") is listed; unless Direct,
  /// also when a parent folder inside the mail store is listed.
  bool Contains(std::string_view Path, bool Direct);

 private:
  std::mutex CS;
  std::unordered_set<std::string> Hash;
};
/// The one black-hole list of the process.
extern TBlackHoleCache gBlackHoleCache;
/// True for an upload folder of the web client ("/~webmail/~upload") or a
/// folder of `gBlackHoleCache`.
bool IsBlackHoleFolder(std::string_view Path, bool Direct);

/// Appends "<day>@<old>@<new>" CR LF to ConfigPath + domain + "/renamed.dat";
/// retries once after 100 ms.
void RememberAccountRename(std::string_view OldAlias, std::string_view NewAlias, std::string_view DomainStr);

/// URL of the web interface: "https://" or "http://", UserPass + "@" when
/// given, Host (the server `Name` when empty) with ":" + port unless it is
/// the scheme's default (port 0 = the configured web port), then URI.
std::string GenerateURL(std::string_view URI, bool SSL, std::string_view Host = {},
                        std::string_view UserPass = {});
/// URL, or `GenerateURL(URI, SSL)` when empty; with ForceLastSlash a final
/// "/" is ensured.
std::string ValidateURL(std::string_view URL, std::string_view URI, bool SSL, bool ForceLastSlash);
/// Hands an SMS to the control service's HTTP gateway (pipe request
/// "SMSHTTP"): the body (CR LF and double blanks made single blanks), the
/// number FTo (extra "?"-separated parameters after it are passed on), the
/// sender From and, when given, the authenticated user, message id and
/// name. An "authenticated" parameter among the extra parameters is
/// dropped: only AuthUser makes a request authenticated. False for an empty
/// body or when the control service does not answer.
bool SendSMSHTTPMessage(std::string_view FTo, std::string_view FMessageBody, std::string_view From,
                        std::string_view AuthUser, std::string_view MsgID, std::string_view Name);
/// An empty URL stays empty; with FormatURL a final "/" is ensured;
/// otherwise the text up to (not including) the first "/" after "://",
/// without the scheme and "://" with SkipProto.
std::string GetWebURL(std::string_view URL, bool FormatURL, bool SkipProto);

}  // namespace CommandUnit
