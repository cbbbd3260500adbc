#pragma once
// AVPluginUnitEngines: the four engine bindings behind the dispatcher
// (AVPluginUnit.h): the Kaspersky library "kavi32.so", the Avast library
// "aswengin.so", the Symantec scan client "symcsapi.so" and an AVG scanning
// daemon reached over TCP. Each offers start, scan one file, database
// information (not Symantec) and stop. The libraries are loaded at run time
// from a folder of the installation and their entry points (C calling
// convention) bound by name.
//
// Every scan routine answers true when the file is infected and fills
// VirusName and Flags (bit 1 infected, 2 password protected or encrypted).
// None of them raises.

#include <cstdint>
#include <string>
#include <string_view>

#include "filters/AVPluginUnit.h"

namespace AVPluginUnit {

#pragma pack(push, 1)
/// Database information of the Kaspersky engine (28 bytes).
struct KAV_DATABASES_INFO {
  uint32_t m_dwNumberOfViruses;
  uint32_t m_dwLastUpdateYear;
  uint32_t m_dwLastUpdateMonth;
  uint32_t m_dwLastUpdateDay;
  uint32_t m_dwLastUpdateHour;
  uint32_t m_dwLastUpdateMinute;
  uint32_t m_dwLastUpdateSecond;
};
/// What the Avast engine tells of one scan (8 bytes).
struct TScanData {
  uint32_t VirusID;
  uint32_t Flags;
};
/// Details of one Avast virus (36 bytes).
struct TVirusData {
  char szName[30];
  uint16_t wType;
  uint32_t dwFlag;
};
/// The Avast virus database (23 bytes).
struct TVpsInfo {
  uint32_t s_dwType;
  uint32_t s_dwVersion;
  uint32_t s_dwUncompressSize;
  char s_szCompilationDate[11];
};
#pragma pack(pop)
static_assert(sizeof(KAV_DATABASES_INFO) == 28);
static_assert(sizeof(TScanData) == 8);
static_assert(sizeof(TVirusData) == 36);
static_assert(sizeof(TVpsInfo) == 23);

/// Kaspersky engine status codes after which no reinitialisation is tried.
inline constexpr uint32_t KAV_E_QUEUE_OVERFLOW = 0x80040258u;
inline constexpr uint32_t KAV_E_MOD_NOT_FOUND = 0x80040259u;
inline constexpr uint32_t KAV_E_025C = 0x8004025Cu;
inline constexpr uint32_t KAV_E_025D = 0x8004025Du;
inline constexpr uint32_t KAV_E_025E = 0x8004025Eu;
inline constexpr uint32_t KAV_E_OUT_OF_SPACE = 0x80040260u;
inline constexpr uint32_t KAV_E_ACCESS_DENIED = 0x80040262u;
inline constexpr uint32_t KAV_E_MAILBOMB_SUSPICIOUS = 0x80040263u;
inline constexpr uint32_t KAV_E_NEED_REBOOT = 0x80040264u;

/// The Avast signal callback's error code for a password-protected item.
inline constexpr uint32_t AvastPasswordError = 42056;
/// The Avast memory callback refuses requests above this many bytes.
inline constexpr uint32_t AvastMaxMemoryRequest = 16777216;

// ---- Kaspersky ---------------------------------------------------------------------

/// Loads Folder + "kavi32.so" (an empty Folder: `InstallPath` +
/// "kaspersky/bin/"), binds its entry points and calls `Scanner_Load`.
/// No current folder is changed (the library is opened by its full path).
/// A missing folder fails silently; a folder without a loadable library
/// reports "LoadLibrary" through `SystemFunctionError`.
bool Kaspersky_Init(std::string_view Folder);
/// Starts the scanner on a background thread that frees itself.
void Kaspersky_InitScanner_Background();
/// Initialises the scanner under the AV lock unless it is already.
bool Scanner_Initialize();
/// Restarts the scanner, at most once per 15 minutes. True when it did.
bool Scanner_ReInitialize();
bool Kaspersky_ScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags, int32_t* pResultStatus,
                        int32_t Timeout);
bool Kaspersky_GetDBInfo(TAVDBInfo& Info, bool Cache);
void Kaspersky_Done();
bool Kaspersky_Loaded();
/// `KAVIPath`: the folder the library was loaded from.
std::string KasperskyPath();
/// For tests: forget the 15-minute guard of `Scanner_ReInitialize` and the
/// retry delay of a failed start.
void Kaspersky_ResetTimers();

// ---- Avast -------------------------------------------------------------------------

/// Loads Folder + "aswengin.so" (an empty Folder: `InstallPath` + "avast/")
/// and binds its entry points; failures as `Kaspersky_Init`.
bool Avast_Init(std::string_view Folder);
bool Avast_ScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags);
bool Avast_GetDBInfo(TAVDBInfo& Info);
void Avast_Done();
bool Avast_Loaded();

// ---- Symantec ----------------------------------------------------------------------

/// Loads `InstallPath` + "symcsapi/symcsapi.so", binds its entry points and
/// reads "symcsapi/symcsapi.dat" beside the program (`InstallPath`): its
/// trimmed text, when not empty, replaces `SymantecConf`
/// ("server:127.0.0.1:1344").
bool Symantec_Init();
bool Symantec_ScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags);
void Symantec_Done();
bool Symantec_Ready();
/// The configuration string handed to `ScanClientStartUp`.
std::string SymantecConfig();

// ---- AVG ---------------------------------------------------------------------------

/// The AVG daemon: host, port and the optional "PARM" text. Defaults
/// "127.0.0.1", 55555, empty. Set by the host before the first scan.
extern std::string AVGHost;
extern uint16_t AVGPort;
extern std::string AVGParm;
/// How long one read of a daemon reply waits for data (ms).
extern int AVGReadTimeout;

bool AVG_Init();
/// Infected only on a 403 reply. A daemon that cannot be reached, is silent
/// or answers anything else leaves the file not infected, and the scan is
/// counted as not done (`AVG_NotScanned`).
bool AVG_ScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags);
bool AVG_GetDBInfo(TAVDBInfo& Info);
void AVG_Done();
bool AVG_Started();

/// Longest reply text the AVG reader keeps.
inline constexpr std::size_t AVGMaxReply = 65536;

/// Collects one AVG daemon reply from the chunks read off the socket.
class TAVGReplyReader {
 public:
  /// Appends Chunk; true when the reply is complete (then `Code` holds
  /// its three-digit code, or -1 when the line does not start with one).
  /// Continuation lines (fourth character "-") are dropped from the text
  /// looked at but kept in `Whole`. Past `AVGMaxReply` bytes the reply
  /// counts as complete with code -1.
  bool Feed(std::string_view Chunk);
  int Code = -1;
  std::string Text;   ///< the remaining (final) line(s)
  std::string Whole;  ///< everything received
};
/// The virus name of a 403 reply line: its second ":"-separated field,
/// trimmed; "Unknown Virus" when empty or missing.
std::string AVGVirusName(std::string_view ReplyLine);
/// Fills Info from the daemon's greeting text (third line: the version
/// field and the date after it).
void AVGParseDBInfo(std::string_view Greeting, TAVDBInfo& Info);

// ---- Shared ------------------------------------------------------------------------

/// Scans that an engine could not do (engine missing or failing, a daemon
/// silent or unreachable), counted since start; never reported as clean by
/// `AVScanFile` callers, see `AVScanFile`'s status.
uint32_t AVNotScannedCount();
/// Counts one scan that could not be done and logs Why (ltAV, ltDebug).
void AVNotScanned(std::string_view Engine, std::string_view FileName, std::string_view Why);

}  // namespace AVPluginUnit
