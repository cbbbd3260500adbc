/*
 * Writes the server's log lines and supplies the named locks and counted thread sessions used
 * around them. A DoLog call resolves the kind's setting and path, formats one line and then,
 * holding tlLog, offers it to the file or fast logger, the database, the debug output and syslog.
 * ThreadLock does nothing until ProcessCriticalSections(true) has made the sections, which is why
 * DoLog begins with InitCommandUnit. Database work binds through DBInit and runs inside DBLock, a
 * session whose semaphore slot is counted per thread.
 */
#include "core/CommandUnit.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/FastLoggingUnit.h"
#include "core/SocketsUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/AppendFile.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/DebugOutput.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/ThreadOS.h"
#include "platform/rtl/Ticks.h"

namespace CommandUnit {

using StructureUnit::MailServer;
using namespace StructureUnit;  // the TLoggingType members

// ============================================================================
// Log kinds and their settings
// ============================================================================

namespace {

// Level compares the configured level with the call's kind, OnOff asks a plain switch, and the
// other two ignore the configuration.
enum class TEnable : uint8_t { Level, OnOff, Always, Never };

// The settings are held as functions, not values, so a changed configuration takes effect with the
// next line logged. The pointer that Enable does not select is null and must not be called.
struct TLogKindInfo {
  std::string_view Prefix;
  TEnable Enable;
  TLoggingType (*Level)();  // for TEnable::Level
  bool (*OnOff)();          // for TEnable::OnOff
  bool ServiceID;
};

// Settings are read by value: the record's fields are unaligned.
#define LEVEL(Expr) TEnable::Level, [] { return static_cast<TLoggingType>(Expr); }, nullptr
#define ONOFF(Expr) TEnable::OnOff, nullptr, [] { return static_cast<bool>(Expr); }
#define ALWAYS TEnable::Always, nullptr, nullptr
#define NEVER TEnable::Never, nullptr, nullptr

// Indexed directly by TLogType, so the rows must stay in the order of that enumeration. A kind
// added without a row would still compile: the zero-filled entry would read as TEnable::Level with
// a null function, and GetLogTypePath would call it. Rows marked NEVER still supply a prefix to
// callers that only want the path.
const TLogKindInfo LogKinds[LogTypeCount] = {
    {"s", LEVEL(MailServer.Config.EventLog.SMTP), true},
    {"p", LEVEL(MailServer.Config.EventLog.POP3), true},
    {"m", LEVEL(MailServer.IMAPLogging), true},
    {"c", LEVEL(MailServer.Config.EventLog.Control), true},
    {"antivirus/", LEVEL(MailServer.Config.EventLog.AVLogging), true},
    {"i", LEVEL(MailServer.IMLogging), true},
    {"im/", NEVER, false},
    {"g", LEVEL(MailServer.CalendarLog), true},
    {"f", LEVEL(MailServer.FTPLogging), true},
    {"antispam/", LEVEL(MailServer.ASLogging), true},
    {"sip/", LEVEL(MailServer.SIPLogging), true},
    {"maintenance/", LEVEL(MailServer.MaintenanceLogging), true},
    {"e", ALWAYS, true},
    {"reports/", ALWAYS, true},
    {"webmail/", ALWAYS, true},
    {"syncml/", ALWAYS, true},
    {"im-presence/", NEVER, false},
    {"webdav/", ALWAYS, true},
    {"", ALWAYS, true},  // ltNone
    {"", ALWAYS, true},  // ltOther
    {"queue/", ONOFF(MailServer.MailQueueLogging), true},
    {"sms/", LEVEL(MailServer.SMSLogging), true},
    {"", ALWAYS, true},  // ltLDAP
    {"", ALWAYS, true},  // ltPHPError
    {"syncpush/", LEVEL(MailServer.SyncPushLogging), true},
    {"activesync/", ALWAYS, true},
    {"loganalyzer/la", ALWAYS, true},
    {"", ALWAYS, true},  // ltSIPCalls
    {"api/", ONOFF(MailServer.APILogging), true},
    {"dns/", ONOFF(MailServer.DNSLogging), true},
    {"purple/", LEVEL(MailServer.IMLogging), true},
    {"vosper/", LEVEL(MailServer.VosperLogging), true},
    {"performance/", ONOFF(int32_t{MailServer.PerformanceLogging} > 0), true},
    {"sql/", ONOFF(int32_t{MailServer.SQLLogType} > 0), true},
    {"adsync/", LEVEL(MailServer.ADSyncLog), true},
    {"kerberos/", LEVEL(MailServer.KerberosLog), true},
    {"", ALWAYS, true},  // ltTunnel
    {"php-fpm/", ALWAYS, false},
    {"conferencing/", LEVEL(MailServer.MeetingLogging), true},
    {"directorycache/", LEVEL(MailServer.DirectoryCacheLogging), true},
    {"voip/conf/", LEVEL(MailServer.SIPLogging), true},
    {"voip/echo/", LEVEL(MailServer.SIPLogging), true},
    {"voip/voicemail/", LEVEL(MailServer.SIPLogging), true},
    {"voip/ivr/", LEVEL(MailServer.SIPLogging), true},
    {"voip/root/", LEVEL(MailServer.SIPLogging), true},
    {"isapi/", LEVEL(MailServer.ISAPILog), true},
    {"auth/", LEVEL(MailServer.AuthLogging), true},
    {"socks/", LEVEL(MailServer.SocksLogging), true},
};

#undef LEVEL
#undef ONOFF
#undef ALWAYS
#undef NEVER

/// The level check: whether a setting of level Service wants a call of
/// kind FType; an extended setting sets Extended.
bool CheckLog(TLoggingType Service, TLoggingType FType, bool& Extended) {
  // A debug setting takes debug and summary calls, a summary setting takes summary calls only, and
  // an extended one takes everything but ltNo. A setting of ltNo falls to the default and refuses
  // the call.
  switch (Service) {
    case ltDebug:
    case ltDebugSummary:
      return FType == ltDebug || FType == ltSummary || FType == ltDebugSummary;
    case ltSummary:
      return FType == ltSummary;
    case ltExtended:
      // Besides admitting the call, this makes PrepareLog keep every line of the text instead of
      // the first one.
      Extended = true;
      return FType != ltNo;
    default:
      return false;
  }
}

/// The log folder: `LogPath` under the server root, ending in "/".
std::string LogFolder() {
  std::string Folder = GetServerRootPath(MailServer.LogPath.Str());
  // An empty LogPath may leave no folder, in which case the install folder is used. The closing
  // slash matters because prefixes are appended directly.
  if (Folder.empty()) Folder = InstallPath;
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  return Folder;
}

}  // namespace

std::string_view LogTypePrefix(TLogType LogType) {
  // The bound is checked before the table is read, so a value outside the enumeration gives an
  // empty prefix.
  if (static_cast<int>(LogType) >= LogTypeCount) return {};
  return LogKinds[LogType].Prefix;
}

// Per-kind state of the file log: collected text, its day and the rotation index. FileLog and
// WriteLogs change it while DoLog holds tlLog.
std::array<TLogData, LogTypeCount> LogInfo;
// Becomes part of the file name for kinds whose ServiceID is true, so services sharing a log
// folder can write to separate files.
std::string FLocalServiceID;
std::atomic<bool> ErrorLogging{false};

// Returns whether the kind is enabled and builds the path without date or extension, which
// WriteLogs adds. With a service ID of "2" and a log folder of "/logs/", the first kind gives
// "/logs/s2" and the file for 31 January 2024 is "/logs/s220240131.log".
bool GetLogTypePath(TLogType LogType, std::string& FileName, TLoggingType FType, bool DoReturnIfDisabled,
                    bool SkipLogPath, bool* pExtendedLogging) {
  if (pExtendedLogging) *pExtendedLogging = false;
  FileName.clear();
  if (static_cast<int>(LogType) >= LogTypeCount) return false;
  const TLogKindInfo& K = LogKinds[LogType];
  bool Extended = false;
  bool Result = false;
  switch (K.Enable) {
    case TEnable::Level:
      Result = CheckLog(K.Level(), FType, Extended);
      break;
    case TEnable::OnOff:
      Result = K.OnOff();
      break;
    case TEnable::Always:
      Result = true;
      break;
    case TEnable::Never:
      Result = false;
      break;
  }
  if (pExtendedLogging) *pExtendedLogging = Extended;
  FileName = K.Prefix;
  // A disabled kind keeps just the prefix when DoReturnIfDisabled is set, which saves building the
  // folder. SkipLogPath does the same for any kind, and SysLogCall uses that to get the bare
  // prefix.
  if (!SkipLogPath && !(DoReturnIfDisabled && !Result)) {
    FileName = LogFolder() + FileName;
    if (!FLocalServiceID.empty() && K.ServiceID) FileName += FLocalServiceID;
  }
  return Result;
}

std::string GetLogRotationName(std::string_view FileName, int32_t Index) {
  std::string Num = std::to_string(Index < 0 ? 0 : Index);
  // At least two digits: 3 becomes "03", while 100 stays "100".
  if (Num.size() < 2) Num.insert(0, 2 - Num.size(), '0');
  const size_t Dot = FileName.rfind('.');
  const size_t Slash = FileName.rfind('/');
  std::string Result(FileName);
  // A dot before the last slash belongs to a folder, so the number goes at the end: "log.d/name"
  // gives "log.d/name-03", whereas "logs/a.log" gives "logs/a-03.log".
  if (Dot == std::string_view::npos || (Slash != std::string_view::npos && Dot < Slash))
    return Result + "-" + Num;
  Result.insert(Dot, "-" + Num);
  return Result;
}

namespace {

/// Highest rotation index tried for one day.
constexpr int32_t MaxLogRotationIndex = 9999;

}  // namespace

void GetFreeLogName(TLogType LogType, std::string& FileName) {
  if (static_cast<int>(LogType) >= LogTypeCount) return;
  // The kind's remembered index is passed by reference, so the next search starts at the file
  // found this time.
  GetFreeLogName(LogInfo[LogType].LogIndex, FileName);
}

void GetFreeLogName(int32_t& LogIndex, std::string& FileName) {
  const int64_t LimitKiB = int32_t{MailServer.LogRotation};
  // Starts at the remembered index so that a long series of full files is not measured again for
  // each write.
  int32_t Index = LogIndex < 0 ? 0 : LogIndex;
  bool FromZero = Index == 0;
  bool SeenExisting = false;
  std::string Name;
  // With index 3 remembered and "-03" over the limit, a missing "-04" is taken as the next file.
  // If "-03" itself is missing, the search restarts once at 0, because the remembered index no
  // longer matches the files present. FromZero and SeenExisting keep that restart from repeating.
  for (;;) {
    Name = GetLogRotationName(FileName, Index);
    const int64_t Size = FileUnit::GetFileSize(Name, true);
    if (Size < 0 && !FromZero && !SeenExisting) {
      Index = 0;
      FromZero = true;
      continue;
    }
    if (Size >= 0) SeenExisting = true;
    // Whole KiB are compared, so with a limit of 100 a file of 103423 bytes still counts as 100
    // and is used, and one of 103424 bytes is passed over. A missing file counts as size 0. The
    // index cap ends the search even when every file is full.
    if ((Size < 0 ? 0 : Size / 1024) <= LimitKiB || Index >= MaxLogRotationIndex) break;
    ++Index;
  }
  LogIndex = Index;
  FileName = Name;
}

// ============================================================================
// Line preparation and the targets
// ============================================================================

namespace {

TDateTime SystemClock() { return rtl::Now(); }
// Atomic because SetLogClock may swap the source while other threads are logging. It is never
// null, so it can be called without a test.
std::atomic<TLogClock> LogClock{&SystemClock};

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view SiteLog = "CommandUnit_1543";
/// Width `Who` is padded to.
constexpr size_t WhoWidth = 15;
/// Default syslog port.
constexpr uint16_t DefaultSysLogPort = 514;
/// Longest syslog datagram sent; longer texts are cut.
constexpr size_t MaxSysLogDatagram = 8192;

const char* const ShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes the last two decimal digits of V. Callers split a year into two calls: 2024 gives 2024 /
// 100 = 20, then 2024 % 100 = 24.
void Append2(std::string& S, int V) { S.append(StringUnit::Numbers2[static_cast<size_t>(V % 100)].data(), 2); }

std::string TimeOfDay(TDateTime D, bool Detailed) {
  char Buf[12];
  // Every position starts as a zero digit, so the formatter's buffer never holds undefined bytes.
  std::memset(Buf, '0', sizeof Buf);
  StringUnit::QuickFormatDateTime(Buf, D, Detailed);
  return std::string(Buf, Detailed ? 12 : 8);
}

/// "yyyy-mm-dd hh:nn:ss".
std::string ScientificTime(TDateTime D) {
  int Y, M, Dd;
  rtl::DecodeDate(D, Y, M, Dd);
  std::string S;
  Append2(S, Y / 100);
  Append2(S, Y);
  S += '-';
  Append2(S, M);
  S += '-';
  Append2(S, Dd);
  S += ' ';
  return S + TimeOfDay(D, false);
}

/// "mmm dd hh:nn:ss" of a syslog datagram.
std::string SysLogTime(TDateTime D) {
  int Y, M, Dd;
  rtl::DecodeDate(D, Y, M, Dd);
  // Maps months 1 to 12 onto 0 to 11: January gives 12 % 12 = 0, December 23 % 12 = 11.
  std::string S = ShortMonths[(M + 11) % 12];
  S += ' ';
  Append2(S, Dd);
  S += ' ';
  return S + TimeOfDay(D, false);
}

// Four digits for IDs below 65536 and eight from there on: 255 gives "00FF", 70000 gives
// "00011170".
std::string ThreadHex(uint32_t ThreadID) { return rtl::IntToHex(ThreadID, ThreadID < 65536 ? 4 : 8); }

/// The first line of Value (without its CR).
std::string_view FirstLine(std::string_view Value) {
  const size_t LF = Value.find('\n');
  if (LF != std::string_view::npos) Value = Value.substr(0, LF);
  if (!Value.empty() && Value.back() == '\r') Value.remove_suffix(1);
  return Value;
}

// Builds the single text that the file log and the debug output share. The database and syslog
// targets get the raw Value instead and cut it themselves with FirstLine.
std::string PrepareLog(uint32_t ThreadID, std::string_view Who, std::string_view Value, int32_t Flags,
                       bool Extended, TDateTime FDate) {
  std::string Time;
  switch (static_cast<uint8_t>(MailServer.ServiceLogTimeFormat)) {
    case sltfTime: Time = TimeOfDay(FDate, false); break;
    case sltfScientific: Time = ScientificTime(FDate); break;
    case sltfTimeDetailed: Time = TimeOfDay(FDate, true); break;
    default: Time = MimeUnit::GetRFC822DateTime(FDate); break;
  }
  // Text length (1-based positions as in the stored layout's rules).
  size_t L = Value.size();
  // Normally only the first line is kept. For "OK\r\nmore" the LF is at index 3, so L becomes 4,
  // and the two trims below reduce it to 2, leaving "OK". LogFlagWholeText or an extended setting
  // keeps the rest.
  if (!(Flags & LogFlagWholeText) && !Extended) {
    const size_t LF = Value.find('\n');
    if (LF != std::string_view::npos) L = LF + 1;
  }
  const int32_t MaxLogSize = MailServer.MaxLogSize;
  // Applied before the line end is trimmed, so a cut that lands just after a CR or LF leaves no
  // stray line end. The limit covers the text alone, not the columns put in front of it.
  if (MaxLogSize > 0 && static_cast<size_t>(MaxLogSize) < L) L = static_cast<size_t>(MaxLogSize);
  if (L >= 1 && Value[L - 1] == '\n') --L;
  if (L >= 1 && Value[L - 1] == '\r') --L;

  std::string Line(Who);
  // Pads short names so the columns line up: "SYSTEM" gets 9 blanks. Longer names are not cut and
  // push the columns to the right.
  if (Line.size() < WhoWidth) Line.append(WhoWidth - Line.size(), ' ');
  Line += " [";
  Line += ThreadHex(ThreadID);
  Line += "] ";
  Line += Time;
  Line += ' ';
  // The blank after each LF indents continuation lines, so they can be told from the start of a
  // new entry.
  for (char C : Value.substr(0, L)) {
    Line += C;
    if (C == '\n') Line += ' ';
  }
  return Line;
}

}  // namespace

std::string LogFileDate(double Day) {
  int Y, M, D;
  rtl::DecodeDate(Day, Y, M, D);
  std::string S;
  Append2(S, Y / 100);
  Append2(S, Y);
  Append2(S, M);
  Append2(S, D);
  return S;
}

namespace {

/// `WriteLogs`: writes SingleLine + CR LF, or (SingleLine null) the kind's
/// collected text, to the kind's file of Day. Under tlLog.
void WriteLogs(TLogType LogType, const std::string& FileName, bool ClearCache, double Day,
               const std::string* SingleLine) {
  TLogData& D = LogInfo[LogType];
  std::string Name = FileName + LogFileDate(Day) + ".log";
  // Rotation applies only for a limit above 0; otherwise the day has one unnumbered file.
  if (int32_t{MailServer.LogRotation} > 0) GetFreeLogName(LogType, Name);
  std::string Bytes;
  if (SingleLine) {
    Bytes = *SingleLine;
    Bytes += CRLF;
  } else {
    Bytes = D.Value;
  }
  // The append is tried without looking at the folder, since it normally exists. Only after a
  // failure is the folder checked and the append repeated.
  if (!Bytes.empty() && rtl::AppendToFile(Name, Bytes, false) != 0) {
    const size_t Slash = Name.rfind('/');
    if (Slash != std::string::npos) SystemUnit::CheckDir(Name.substr(0, Slash + 1), true);
    rtl::AppendToFile(Name, Bytes, true);
  }
  // Clearing also gives each collected line a single write: without it the next flush would append
  // the same text again.
  if (ClearCache && !D.Value.empty()) D.Value.clear();
}

/// `FileLog`. Under tlLog.
void FileLog(uint32_t ThreadID, TLogType LogType, const std::string& FileName, const std::string& Line,
             TDateTime FDate, int32_t Flags) {
  const bool Flush = (Flags & LogFlagFlush) != 0;
  const double Day = std::floor(FDate);
  // Instant kinds write each line as it comes and collect nothing, so a flush has nothing to do
  // for them.
  if (IsInstantLogging(LogType)) {
    if (!Flush) WriteLogs(LogType, FileName, false, Day, &Line);
    return;
  }
  TLogData& D = LogInfo[LogType];
  const int32_t Cache = MailServer.Config.EventLog.More.LoggingCache;
  const bool Collecting = Cache != 0;
  // The old day is saved before LogDate moves on, because text collected until now belongs in that
  // day's file.
  const double Previous = D.LogDate;
  D.LogDate = Day;
  // A new day or a flush writes what was collected under the previous date. The rotation index is
  // reset only afterwards, since that write still needs the old day's index. On the first line of
  // all, Value is empty and nothing is written.
  if (Previous != Day || Flush) {
    if (!D.Value.empty()) WriteLogs(LogType, FileName, true, Previous, nullptr);
    D.LogIndex = 0;
  }
  if (Flush) return;
  if (Collecting) {
    D.Value += Line;
    D.Value += CRLF;
  }
  // Collected text goes out once it is larger than the cache size. Thread ID 0 forces it out at
  // once, and SystemFunctionError relies on this to get its errors into the file without delay.
  if (!Collecting || ThreadID == 0 || static_cast<int64_t>(D.Value.size()) > Cache)
    WriteLogs(LogType, FileName, true, Day, Collecting ? nullptr : &Line);
}

/// Hands the line to the fast logger; once it takes no more lines (after
/// its close-down) the line goes to the file directly, so none is lost.
void FastLoggerAddLine(uint32_t ThreadID, TLogType LogType, const std::string& FileName, const std::string& Line,
                       TDateTime FDate) {
  std::string WithEnd = Line;
  WithEnd += CRLF;
  if (!FastLoggingUnit::globalFastLogger().AddLine(LogType, WithEnd, FDate))
    FileLog(ThreadID, LogType, FileName, Line, FDate, 0);
}

/// `DBLog`: the storage library's log entry point under the database session.
void DBLog(uint32_t ThreadID, TLogType LogType, std::string_view Who, std::string_view Value, TLoggingType FType,
           TDateTime FDate) {
  // A line that the binding itself logs (its "LoadLibrary" error) must not
  // come back here and try to bind again.
  static thread_local bool InDBLog = false;
  if (InDBLog) return;
  InDBLog = true;
  const bool Bound = DBInit(false);
  InDBLog = false;
  // Copied to a local so that the pointer tested is the pointer called.
  const DBUnit::TDBDoLog Entry = DBUnit::DBDoLog;
  if (!Bound || !Entry) return;
  DBLock(true);
  try {
    // The database row carries the first line only and always has the full date and time, whatever
    // ServiceLogTimeFormat says.
    Entry(MailServer.Config.EventLog.ODBCLoggingConnection.View(), LogType, FType, FLocalServiceID, Who,
          ThreadHex(ThreadID), ScientificTime(FDate), FirstLine(Value));
  } catch (...) {
  }
  DBLock(false);
}

// ---- Syslog -------------------------------------------------------------------

/// The syslog sockets, made on the first datagram and kept for the life of
/// the process: one for IPv4 receivers and, when one is configured, one for
/// IPv6 receivers. Guarded by tlLog.
std::unique_ptr<SocketsUnit::TCustomWinSocket> SysLogSocket;
std::unique_ptr<SocketsUnit::TCustomWinSocket> SysLogSocket6;

/// The datagram socket for the family of Addr; none when it cannot be
/// opened.
SocketsUnit::TCustomWinSocket* SysLogSocketFor(bool IPv6) {
  auto& S = IPv6 ? SysLogSocket6 : SysLogSocket;
  if (!S) {
    auto Socket = std::make_unique<SocketsUnit::TCustomWinSocket>();
    Socket->SetSocketType(SocketsUnit::stUDP);
    Socket->SetIPv6(IPv6);
    // The socket is stored only after it has opened, so a failed attempt leaves the slot empty and
    // the next datagram tries again.
    if (Socket->WinsockOpen("", "", 0) != 0) return nullptr;
    S = std::move(Socket);
  }
  return S.get();
}

std::string ExeFileName() {
  const std::string Exe = SystemUnit::GetParamStr(0);
  // Both separators are accepted, so either path style leaves just the program's file name.
  const size_t Slash = Exe.find_last_of("/\\");
  return Slash == std::string::npos ? Exe : Exe.substr(Slash + 1);
}

void SysLogCall(uint32_t ThreadID, TLogType LogType, std::string_view Who, std::string_view Value,
                TDateTime FDate) {
  const std::string Servers = MailServer.SysLogServer.Str();
  if (Servers.empty()) return;
  std::string Prefix;
  // Called for the prefix alone; the result is ignored because DoLog has already decided that the
  // line is wanted.
  GetLogTypePath(LogType, Prefix, ltNo, false, true, nullptr);
  // Prefixes such as "antispam/" are folder names for the file log; here the separators become
  // dots to keep the program tag in one piece.
  for (char& C : Prefix)
    if (C == '\\' || C == '/') C = '.';
  std::string Datagram = "<190>" + SysLogTime(FDate) + " " + ExeFileName() + "." + Prefix + "[" +
                         ThreadHex(ThreadID) + "]: " + std::string(Who) + " " + std::string(FirstLine(Value));
  if (Datagram.size() > MaxSysLogDatagram) Datagram.resize(MaxSysLogDatagram);
  size_t Start = 0;
  // Servers are separated by semicolons. For "a;b" Start runs 0, 2, 4 and the loop ends at 4 > 3.
  // Empty entries, such as after a closing semicolon, are skipped below.
  while (Start <= Servers.size()) {
    size_t End = Servers.find(';', Start);
    if (End == std::string::npos) End = Servers.size();
    const std::string Item = Servers.substr(Start, End - Start);
    Start = End + 1;
    std::string Addr, Host;
    uint16_t Port = DefaultSysLogPort;
    if (rtl::Trim(Item).empty()) continue;
    SocketsUnit::GetAddressPortInfo(Item, DefaultSysLogPort, Addr, Host, Port);
    if (Addr.empty() && Host.empty()) continue;
    // Only a literal IPv6 address selects the IPv6 socket; an entry given as a host name is sent
    // through the IPv4 one.
    SocketsUnit::TCustomWinSocket* S = SysLogSocketFor(Host.empty() && IPv6Unit::IsIPv6Address(Addr));
    if (!S) continue;
    S->WriteDataTo(Datagram.data(), static_cast<int32_t>(Datagram.size()), Host, Addr, Port);
  }
}

}  // namespace

// Null restores the system clock. The previous source is returned so that the caller can put it
// back.
TLogClock SetLogClock(TLogClock Source) { return LogClock.exchange(Source ? Source : &SystemClock); }

TDateTime LogClockNow() { return LogClock.load()(); }

// ============================================================================
// DoLog and the routines on it
// ============================================================================

void DoLog(uint32_t ThreadID, TLogType LogType, std::string_view Who, std::string_view Value, TLoggingType FType,
           int32_t Flags) noexcept {
  try {
    // The sections must exist before ThreadLock below, which returns without locking when its
    // section is null.
    InitCommandUnit();
    const bool Flush = (Flags & LogFlagFlush) != 0;
    if (Who.empty() && !Flush) Who = "SYSTEM";
    std::string FileName;
    bool Extended = false;
    // Disabled kinds leave here, before the clock is read, the line is built or the lock is taken.
    if (!GetLogTypePath(LogType, FileName, FType, true, false, &Extended)) return;
    // Read once, so every target records the same moment for this line.
    const TDateTime FDate = LogClock.load()();
    const std::string Line = PrepareLog(ThreadID, Who, Value, Flags, Extended, FDate);

    // Held across all targets, which keeps lines in the same order in each of them and protects
    // LogInfo and the syslog sockets. Every target below has its own try block, so one that fails
    // neither stops the next nor skips the unlock.
    ThreadLock(tlLog, SiteLog);
    try {
      if (!MailServer.NoLogsAppendFiles) {
        const bool Timed = int32_t{MailServer.PerformanceLogging} > 0;
        const uint32_t Start = Timed ? rtl::GetTickCount() : 0;
        if (MailServer.FastFileLogging) {
          // A flush is not passed to the fast logger; it concerns only the text that FileLog
          // collects.
          if (!Line.empty() && !Flush) FastLoggerAddLine(ThreadID, LogType, FileName, Line, FDate);
        } else {
          FileLog(ThreadID, LogType, FileName, Line, FDate, Flags);
        }
        if (Timed) ErrorLogUnit::PerformanceLogging(rtl::GetTickCount() - Start, "filelog - internal", false);
      }
    } catch (...) {
    }
    // A flush carries no message of its own, so the other targets are left out.
    if (!Flush) {
      try {
        if (MailServer.Config.EventLog.ODBCLogging && !MailServer.Config.EventLog.ODBCLoggingConnection.Empty())
          DBLog(ThreadID, LogType, Who, Value, FType, FDate);
      } catch (...) {
      }
      try {
        if (MailServer.Config.EventLog.SysLog) rtl::OutputDebugString(Line);
      } catch (...) {
      }
      try {
        if (MailServer.SysLog) SysLogCall(ThreadID, LogType, Who, Value, FDate);
      } catch (...) {
      }
    }
    ThreadUnlock(tlLog);
  } catch (...) {
  }
}

void DoLog(TLogType LogType, std::string_view Who, std::string_view Value, TLoggingType FType,
           int32_t Flags) noexcept {
  DoLog(rtl::OSCurrentThreadId(), LogType, Who, Value, FType, Flags);
}

void DoLog(TLogType LogType, std::string_view Who, std::string_view Value, rtl::TVarRecs Args, TLoggingType FType,
           int32_t Flags) noexcept {
  try {
    std::string Ignored;
    // Checks the setting first to spare the formatting for a disabled kind. A flush passes on
    // regardless and meets the check in the main DoLog.
    if (!(Flags & LogFlagFlush) && !GetLogTypePath(LogType, Ignored, FType, true, true, nullptr)) return;
    DoLog(rtl::OSCurrentThreadId(), LogType, Who, StringUnit::SafeFormat(Value, Args), FType, Flags);
  } catch (...) {
  }
}

void DoLog(TLogType LogType, std::string_view Who, const std::exception& E, TLoggingType FType,
           int32_t Flags) noexcept {
  try {
    DoLog(rtl::OSCurrentThreadId(), LogType, Who, std::string("Exception: ") + E.what(), FType, Flags);
  } catch (...) {
  }
}

void SystemFunctionError(std::string_view Func, std::string_view Param, bool ParamPlain, int32_t ErrorCode) noexcept {
  try {
    if (!ErrorLogging) return;
    // With ErrorCode 0 the thread's errno is used, so the caller must log before another system
    // call can overwrite it.
    const int32_t Code = ErrorCode != 0 ? ErrorCode : errno;
    const std::string Text = Code > 0 ? rtl::SysErrorMessage(Code) : std::string();
    const std::string P = ParamPlain ? std::string(Param) : "'" + std::string(Param) + "'";
    const std::string Service = ErrorLogUnit::CurrentServiceName.Get();
    // Thread ID 0 makes FileLog write the collected text immediately.
    DoLog(0, ltError, "SYSTEM",
          StringUnit::SafeFormat("%s function %s(%s) error %d : %s", {Service, Func, P, Code, Text}), ltDebug, 0);
  } catch (...) {
  }
}

void LogException(std::string_view Msg, const std::exception& E, std::string_view RemoteAddr) noexcept {
  try {
    // Exception texts may span several lines, so the whole text is kept here instead of only the
    // first line.
    DoLog(rtl::OSCurrentThreadId(), ltError, RemoteAddr, std::string(Msg) + " " + E.what(), ltDebug,
          LogFlagWholeText);
  } catch (...) {
  }
}

void MaintenanceLog(std::string_view Who, std::string_view Action, std::string_view Item, bool Add,
                    TLoggingType LogLevel) noexcept {
  try {
    if (static_cast<TLoggingType>(MailServer.MaintenanceLogging) == ltNo) return;
    std::string W = Who.empty() ? std::string("System") : std::string(Who);
    std::string A = Action.empty() ? std::string(Add ? "created" : "updated") : std::string(Action);
    // Empty parts get defaults: no Who, no Action, Item "x" and Add true give "System created x".
    // Trimming removes the blank left behind by an empty Item.
    DoLog(ltMaintenance, "SYSTEM", rtl::Trim(W + " " + A + " " + std::string(Item)), LogLevel, 0);
  } catch (...) {
  }
}

void MaintenanceErrorLog(std::string_view Msg) noexcept {
  try {
    if (static_cast<TLoggingType>(MailServer.MaintenanceLogging) == ltNo) return;
    DoLog(ltMaintenance, "SYSTEM", Msg, ltDebug, 0);
  } catch (...) {
  }
}

std::string GetDaemonFromHeader(std::string_view DomainStr) {
  // Without a domain, the server's domain at index 0 is used.
  const std::string Domain = DomainStr.empty() ? DomainUnit::MailServerDomain(0) : std::string(DomainStr);
  return MimeUnit::EncodeHeader(MailServer.Config.System.DaemonName.Str(), "utf-8") + " " +
         MimeUnit::ValidateEmail(MailServer.Config.System.DaemonAlias.Str() + "@" + Domain);
}

// ============================================================================
// Named locks
// ============================================================================

namespace {

// Null before ProcessCriticalSections(true) and after ProcessCriticalSections(false). In that
// state ThreadLock and ThreadUnlock return without doing anything.
std::array<std::atomic<rtl::TCriticalSection*>, ThreadLockTypeCount> FCriticalSections{};
std::array<std::string, ThreadLockTypeCount> FCriticalSectionDescs;
// Tick at which the present holder got the lock, or 0 when that acquisition was not measured. Like
// the description, it is written only while holding the lock it describes.
std::array<uint32_t, ThreadLockTypeCount> FCriticalSectionStarts{};
// Number of measured acquisitions. A waiting thread reads it before it owns the lock, so it has
// its own guard, gThreadLockCS.
std::array<int64_t, ThreadLockTypeCount> FCriticalSectionCounters{};
rtl::TCriticalSection gThreadLockCS;
std::mutex InitLock;  // serialises ProcessCriticalSections
std::mutex InfoFallbackLock;  // guards Info of a session whose CS is gone

bool Measuring(TThreadLockType FType) {
  // tlLog is left out, so taking the log lock never produces a performance line that would itself
  // have to be logged.
  return FType != tlLog && int32_t{MailServer.PerformanceLogging} > 0 &&
         int32_t{MailServer.PerformanceLoggingLevel} >= 5;
}

}  // namespace

void ThreadLock(TThreadLockType FType, std::string_view Desc) noexcept {
  if (static_cast<int>(FType) >= ThreadLockTypeCount) return;
  rtl::TCriticalSection* CS = FCriticalSections[FType].load();
  if (!CS) return;
  // Decided once for the whole call, so a setting changed while this thread waits cannot mix the
  // measured and unmeasured paths.
  const bool M = Measuring(FType);
  uint32_t Tick = 0;
  int64_t Before = 0;
  if (M) {
    Tick = rtl::GetTickCount();
    gThreadLockCS.Enter();
    Before = FCriticalSectionCounters[FType];
    gThreadLockCS.Leave();
  }
  CS->Enter();
  try {
    if (M) {
      FCriticalSectionDescs[FType] = Desc;
      FCriticalSectionStarts[FType] = rtl::GetTickCount();
      gThreadLockCS.Enter();
      // The growth while waiting tells how many measured holders went first: 10 before and 13 now
      // means 3. The thread's own acquisition is added only after the report, so it is not
      // counted.
      const int64_t Count = FCriticalSectionCounters[FType] - Before;
      gThreadLockCS.Leave();
      // Unsigned subtraction stays right when the tick counter wraps around during the wait.
      const uint32_t Waited = FCriticalSectionStarts[FType] - Tick;
      if (Tick != 0 && ErrorLogUnit::ShouldLogPerformance(Waited))
        ErrorLogUnit::PerformanceLogging(
            Waited,
            StringUnit::SafeFormat("waiting for ThreadLock(%d) %s, waited for %d instances",
                                   {static_cast<int>(FType), Desc, static_cast<long long>(Count)}),
            false);
      gThreadLockCS.Enter();
      ++FCriticalSectionCounters[FType];
      gThreadLockCS.Leave();
    } else {
      // Clears the tick of an earlier measured holder. Otherwise, if measuring were switched on
      // while this lock is held, ThreadUnlock would report a hold time starting at that old tick.
      FCriticalSectionStarts[FType] = 0;
    }
  } catch (...) {
  }
}

void ThreadUnlock(TThreadLockType FType) noexcept {
  if (static_cast<int>(FType) >= ThreadLockTypeCount) return;
  rtl::TCriticalSection* CS = FCriticalSections[FType].load();
  if (!CS) return;
  // The tick and the description belong to the holder, so only the holder may read them, and the
  // report has to come before Leave.
  if (CS->HeldByCurrentThread()) {
    try {
      if (Measuring(FType) && FCriticalSectionStarts[FType] != 0) {
        const uint32_t Held = rtl::GetTickCount() - FCriticalSectionStarts[FType];
        if (ErrorLogUnit::ShouldLogPerformance(Held))
          ErrorLogUnit::PerformanceLogging(
              Held,
              StringUnit::SafeFormat("ThreadLock(%d) %s", {static_cast<int>(FType), FCriticalSectionDescs[FType]}),
              false);
      }
    } catch (...) {
    }
  }
  CS->Leave();
}

TThreadSession AVThreadSession;
TThreadSession ASThreadSession;
TThreadSession FilterThreadSession;
TThreadSession WebThreadSession;
TThreadSession DBThreadSession;
std::atomic<TThreadSession*> ISAPIThreadPoolObject{nullptr};
std::atomic<TThreadSession*> FASTISAPIThreadPoolObject{nullptr};
std::atomic<TThreadSession*> FASTCGIThreadPoolObject{nullptr};
std::array<TWebModulePool, MaxWebModulePools> ModulesThreadPool;

void ProcessCriticalSections(bool Init) {
  std::lock_guard<std::mutex> G(InitLock);
  if (Init) {
    // Existing sections are kept, so a repeated start-up call does not replace a lock that a
    // thread may be holding.
    for (int I = 0; I < ThreadLockTypeCount; ++I) {
      if (!FCriticalSections[I].load()) {
        FCriticalSectionStarts[I] = 0;
        FCriticalSectionCounters[I] = 0;
        FCriticalSections[I].store(new rtl::TCriticalSection());
      }
    }
    for (TThreadSession* TS : {&AVThreadSession, &ASThreadSession, &FilterThreadSession, &WebThreadSession}) {
      if (!TS->Semaphore) TS->Semaphore = std::make_unique<SystemSyncObjects::TPoolSemaphore>();
      if (!TS->OwnedCS) TS->OwnedCS = std::make_unique<rtl::TCriticalSection>();
      TS->CS = TS->OwnedCS.get();
    }
    if (!DBThreadSession.Semaphore) DBThreadSession.Semaphore = std::make_unique<SystemSyncObjects::TPoolSemaphore>();
    // The database session borrows the tlDB section instead of owning one, so this must follow the
    // loop that creates the sections.
    DBThreadSession.CS = FCriticalSections[tlDB].load();
  } else {
    // The borrowed pointer is dropped before its section is deleted; ProcessThreadSession then
    // guards Info with InfoFallbackLock. The sections of the other four sessions are owned by the
    // sessions and remain.
    DBThreadSession.CS = nullptr;
    for (auto& CS : FCriticalSections) delete CS.exchange(nullptr);
  }
}

// ============================================================================
// Thread sessions
// ============================================================================

bool ProcessThreadSession(TThreadSession& TS, bool Increment, int32_t& LocalCounter, std::string_view Info,
                          uint32_t Timeout) {
  if (Increment) {
    // Only the outermost entry takes a semaphore slot. Two nested entries move the counter 0, 1, 2
    // and two exits move it back 2, 1, 0, with one Enter and one Leave in total.
    if (LocalCounter == 0) {
      const bool Timed = int32_t{MailServer.PerformanceLogging} > 0;
      const uint32_t Tick = Timed ? rtl::GetTickCount() : 0;
      // A session without a semaphore sets no limit, so entry succeeds at once.
      const bool Entered = TS.Semaphore ? TS.Semaphore->Enter(Timeout) : true;
      if (Timed) {
        try {
          const uint32_t Waited = rtl::GetTickCount() - Tick;
          if (ErrorLogUnit::ShouldLogPerformance(Waited))
            ErrorLogUnit::PerformanceLogging(
                Waited,
                StringUnit::SafeFormat(Entered ? "waiting for ThreadSession(%s)" : "timeout waiting for ThreadSession(%s)",
                                       {GetThreadSessionName(TS)}),
                false);
        } catch (...) {
        }
      }
      // After a timeout the counter is unchanged, so the caller does not count as inside and must
      // not go on as if it held a slot.
      if (!Entered) return false;
    }
    ++LocalCounter;
    if (!Info.empty()) {
      // Info is a string shared by all threads in the session, so each assignment needs a lock;
      // the semaphore alone may admit several threads.
      if (TS.CS) {
        TS.CS->Enter();
        TS.Info = Info;
        TS.CS->Leave();
      } else {
        std::lock_guard<std::mutex> G(InfoFallbackLock);
        TS.Info = Info;
      }
    }
    return true;
  }
  if (LocalCounter <= 0) return true;  // not inside: nothing to leave
  if (--LocalCounter == 0 && TS.Semaphore) TS.Semaphore->Leave();
  return true;
}

namespace {
// Per thread, so a routine that locks the database while its caller already has does not take, or
// wait for, a second slot.
thread_local int32_t DBLockCounter = 0;
}

bool DBLock(bool Lock) { return ProcessThreadSession(DBThreadSession, Lock, DBLockCounter, {}, 0); }

bool DBInit(bool Force) {
  // Force repeats the binding and the configuration even when the library is already initialised.
  if (DBUnit::DBInitialized && !Force) return true;
  const bool Result = DBUnit::InitDBUnit();
  if (Result) {
    DBLock(true);
    try {
      // Each entry point is tested because the library may not supply it. The connection string
      // and configuration are handed over inside the session, and an exception there leaves the
      // result of the binding as it is.
      if (DBUnit::DBSetConnection) DBUnit::DBSetConnection(MailServer.Config.Firewall.ODBC.ConnectionString.View());
      if (DBUnit::DBLoadConfig) DBUnit::DBLoadConfig(InstallPath);
    } catch (...) {
    }
    DBLock(false);
  }
  return Result;
}

// Sessions carry no name, so they are recognised by address. An unknown one gives an empty string.
std::string GetThreadSessionName(const TThreadSession& TS) {
  if (&TS == &AVThreadSession) return "AVThreadSession";
  if (&TS == &ASThreadSession) return "ASThreadSession";
  if (&TS == &FilterThreadSession) return "FilterThreadSession";
  if (&TS == &WebThreadSession) return "WebThreadSession";
  if (&TS == &DBThreadSession) return "DBThreadSession";
  if (&TS == ISAPIThreadPoolObject.load()) return "ISAPISession";
  if (&TS == FASTISAPIThreadPoolObject.load()) return "FastISAPISession";
  if (&TS == FASTCGIThreadPoolObject.load()) return "FastCGISession";
  // Comparing P.Session with the address of TS also rules out a null session before its
  // Initialized field is read.
  for (const TWebModulePool& P : ModulesThreadPool)
    if (P.PoolNumber >= 0 && P.Session == &TS && P.Session->Initialized != 0) return P.Title;
  return {};
}

std::unique_ptr<SystemSyncObjects::TDirectoryLock> CreatePHPLockObj(std::string_view SPath) {
  std::string Folder = GetServerRootPath(MailServer.TempPath.Str());
  if (Folder.empty()) Folder = InstallPath;
  if (!Folder.empty() && Folder.back() != '/') Folder += '/';
  std::string Name(SPath);
  // Flattens the path so that it names one file in the temporary folder rather than a subfolder:
  // "/php/a" becomes "_php_a". The unchanged path is still handed over as the last argument.
  for (char& C : Name)
    if (C == '/' || C == '\\') C = '_';
  return std::make_unique<SystemSyncObjects::TDirectoryLock>(Folder, std::string(PHPLockFilePrefix) + Name, SPath);
}

// ============================================================================
// Start-up and close-down
// ============================================================================

namespace {
std::once_flag InitOnce;
}

void InitCommandUnit() {
  // Runs once per process, so logging threads may race here. It also means that sections deleted
  // by ProcessCriticalSections(false) are not made again by a later call.
  std::call_once(InitOnce, [] {
    ProcessCriticalSections(true);
    for (TLogData& D : LogInfo) D = TLogData{};
  });
}

void DoneCommandUnit() {
  ThreadLock(tlLog, "CommandUnit_Done");
  // Collected text that has not been written is discarded here, so a log call with LogFlagFlush
  // has to come first for kinds that collect.
  for (TLogData& D : LogInfo) D = TLogData{};
  ThreadUnlock(tlLog);
  for (TThreadSession* TS : {&AVThreadSession, &ASThreadSession, &FilterThreadSession, &WebThreadSession,
                             &DBThreadSession})
    TS->Info.clear();
  // The sections themselves stay alive; deleting them is left to ProcessCriticalSections(false).
  for (auto& S : FCriticalSectionDescs) S.clear();
}

}  // namespace CommandUnit
