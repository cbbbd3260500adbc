#pragma once
// SystemUnit: the library's whole-file, path and version helpers (reading a
// whole file into a string and writing one back, optionally through a
// temporary that is moved over the target; normalising folder paths and
// creating missing folders; comparing version texts), and its process, time
// and command-line helpers (starting programs and collecting their output,
// system folders and disk size, conversions between calendar dates, Julian
// day numbers, DOS file times and Unix time, a transfer throttle, a library
// loader and command-line parsing).
//
// Paths use "/" as the delimiter. Nothing here ends the process; failures
// are reported by the results each declaration names.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace SystemUnit {

using AnsiString = rtl::AnsiString;
using TDateTime = double;

using TFileRec = rtl::TFileRec;

// ---- Pending I/O error --------------------------------------------------------

/// The calling thread's pending I/O error number (0 = none), left as it is.
int IOResultKeep();
/// Clears the pending I/O error number; always true.
bool IOResultReset();

// ---- Whole files ------------------------------------------------------------

/// Chunk size of the block routines: no single system read or write moves
/// more than this many bytes.
inline constexpr uint32_t BlockChunkSize = 0x20000;
/// The UTF-8 byte-order mark.
inline constexpr std::string_view UTF8BOM = "\xEF\xBB\xBF";
/// Suffix of the temporary file of a safe save (FileName + ".tmpmvx").
inline constexpr std::string_view SafeSaveSuffix = ".tmpmvx";

/// Reads the whole file. Returns its bytes (what could be read when reading
/// failed part way); empty when FileName is empty or the file cannot be
/// opened. With RemoveBOM a leading EF BB BF is dropped. With FDelete the
/// file is deleted once it was read completely (a file that could not be
/// read whole is kept).
/// *pError (when given) becomes false when the whole file was read and true
/// on any failure; *pErrorCode (when given) the system error number of that
/// failure (0 when the file was read whole, or when it was cut short
/// without an error). Never raises for a missing or unreadable file; only a
/// failing close raises rtl::EInOutError. UTF8: FileName is UTF-8 (else the
/// system code page).
AnsiString LoadFileToString(std::string_view FileName, bool FDelete = false, bool UTF8 = false,
                            bool RemoveBOM = false, bool* pError = nullptr, int* pErrorCode = nullptr);
/// Same as `LoadFileToString`; the bytes are returned unconverted as UTF-8
/// text.
AnsiString LoadFileToUTF8String(std::string_view FileName, bool FDelete = false,
                                bool UTF8 = false, bool RemoveBOM = false,
                                bool* pError = nullptr, int* pErrorCode = nullptr);

/// Binds F to FileName and opens it for writing with record size 1: with
/// Append an existing file is opened for reading and writing and positioned
/// at its end; otherwise (or when it does not exist) it is created or
/// truncated, and when that fails the missing folders of its path are created
/// and the create is tried once more. True when the last attempt left no
/// pending I/O error; the file then stays open for the caller. False leaves
/// the error pending.
bool OpenBinaryFile(TFileRec& F, std::string_view FileName, bool Append, bool UTF8);

/// Writes (or, with Append, appends) S to FileName, creating missing folders
/// of the path. True when the file was opened and every byte written; false
/// otherwise. Raises rtl::EInOutError only when closing fails.
bool SaveStringToFileInternal(std::string_view S, std::string_view FileName, bool Append,
                              bool UTF8);
/// The public writer. False for an empty FileName. DeleteIfEmpty with an
/// empty S deletes the file and answers whether that worked. Safe without
/// Append writes FileName + ".tmpmvx" and moves it over FileName (the
/// temporary is deleted when the move fails); the result is the move's
/// success. Otherwise `SaveStringToFileInternal`. With performance logging
/// at level 6 the elapsed time is reported.
bool SaveStringToFile(std::string_view S, std::string_view FileName, bool DeleteIfEmpty = false,
                      bool Append = false, bool UTF8 = false, bool Safe = false);

// ---- Blocks -------------------------------------------------------------------
// F is an open untyped file with record size 1. Each system transfer moves at
// most `BlockChunkSize` bytes. An I/O error of the system raises
// rtl::EInOutError with its error number (and clears the pending error).

/// Counted reads: Result (and the function result of the 32-bit forms) is the
/// number of bytes read; fewer than Count only at the end of the file. A
/// negative Count reads nothing.
int32_t BlockReadSafe(TFileRec& F, void* Buf, int32_t Count, int32_t& Result);
uint32_t BlockReadSafe(TFileRec& F, void* Buf, uint32_t Count, uint32_t& Result);
void BlockReadSafe(TFileRec& F, void* Buf, int64_t Count, int64_t& Result);
void BlockReadSafe(TFileRec& F, void* Buf, uint64_t Count, uint64_t& Result);
/// Exact reads: raise rtl::EInOutError 100 "Read beyond end of file" when
/// fewer than Count bytes could be read.
void BlockReadSafe(TFileRec& F, void* Buf, int32_t Count);
void BlockReadSafe(TFileRec& F, void* Buf, uint32_t Count);
void BlockReadSafe(TFileRec& F, void* Buf, uint64_t Count);

/// Counted writes: Result is the number of bytes written; fewer than Count
/// when the system stopped taking bytes (a full disk).
void BlockWriteSafe(TFileRec& F, const void* Buf, int32_t Count, int32_t& Result);
void BlockWriteSafe(TFileRec& F, const void* Buf, uint32_t Count, uint32_t& Result);
void BlockWriteSafe(TFileRec& F, const void* Buf, uint64_t Count, uint64_t& Result);
/// Exact writes: raise rtl::EInOutError 101 "Disk full" when fewer than Count
/// bytes could be written.
void BlockWriteSafe(TFileRec& F, const void* Buf, int32_t Count);
void BlockWriteSafe(TFileRec& F, const void* Buf, uint32_t Count);
void BlockWriteSafe(TFileRec& F, const void* Buf, int64_t Count);
void BlockWriteSafe(TFileRec& F, const void* Buf, uint64_t Count);

// ---- Paths ------------------------------------------------------------------

/// Collapses each run of "/" to one, except that a path beginning with two
/// delimiters keeps that leading pair (a network path).
AnsiString RemoveDoublePathDelim(std::string_view Path);
/// Normalises a folder path: SlashToBackSlash or SlashesToPathDelim turn the
/// foreign delimiter "\" into "/"; a delimiter is appended when the path does
/// not end with one; aRemoveDoublePathDelim applies `RemoveDoublePathDelim`;
/// without LastCharBackSlash the final delimiter is removed again. An empty
/// Dir stays empty.
AnsiString FormatDirectory(std::string_view Dir, bool LastCharBackSlash = true,
                           bool SlashToBackSlash = false, bool SlashesToPathDelim = false,
                           bool aRemoveDoublePathDelim = true);
/// True when Path begins with "/" or "\" or holds ":" anywhere; false for an
/// empty path.
bool IsFullPath(std::string_view Path);
/// True when the folder exists or could be created together with all its
/// missing parents; false otherwise.
bool CheckDir(std::string_view Value, bool UTF8 = false);

// ---- Versions ---------------------------------------------------------------

/// True when the second blank-separated word begins with "rc" (any case).
bool IsRcVersion(std::string_view FHaveVersion);
/// True when the version one has is at least the required one. The first
/// word "a.b.c-d.e" counts as a*10^12 + b*10^10 + c*10^8 + d*10^6 + e (fields
/// missing or not numbers count 0). With CompareNB and equal numbers the
/// second words decide: a missing mark on Have wins, a missing mark on
/// Require loses, a release candidate ("rc2") ranks above a build mark
/// ("(1234)"), two build marks compare byte-wise, two release candidates by
/// their numbers.
bool CompareVersion(std::string_view FHaveVersion, std::string_view FRequireVersion,
                    bool CompareNB = false);

// ---- Processes ----------------------------------------------------------------

/// Wait without limit; also the exit code "none obtained".
inline constexpr uint32_t INFINITE = 0xFFFFFFFFu;
/// Exit code reported for a child that `ExecuteModalOutput` had to stop: the
/// "none obtained" value, so that a stopped child never looks like one that
/// ended with 0 (success).
inline constexpr uint32_t TerminatedExitCode = INFINITE;
/// How long `ExecuteModalOutput` waits for a child to end on its own once
/// its output pipe has closed, before it stops it.
inline constexpr uint32_t OutputEndGraceMs = 2000;

/// What a started process is known by. On this platform the process handle
/// and identifier are both its pid; the thread fields are 0.
struct TProcessInformation {
  int32_t hProcess = 0;
  int32_t hThread = 0;
  uint32_t dwProcessId = 0;
  uint32_t dwThreadId = 0;
};

/// The host's hook that adds a started process to its job (for example a
/// process group or control group of its own); nothing in this library
/// installs one, so `AssignToJobObject` has no effect unless a host does.
using TJobObjectHook = void (*)(int32_t ProcessId);
extern TJobObjectHook SystemUnit_GlobalJobObject;

/// Starts the command line FPath: the program and its arguments are split by
/// the rules of `GetParamPChar` and the program is started directly (no
/// shell; a program name without "/" is looked up in PATH). FPath may end in
/// "|user;domain;password": starting as another user is not supported on this
/// platform, so such a request starts the program as the current user (the
/// case of a refused logon). FShow is accepted and has no effect. WorkingDir
/// (may be empty) is the start folder. UTF8: FPath and WorkingDir are UTF-8,
/// else the system code page.
/// Unless NoModal, waits up to Wait ms (INFINITE = no limit): ErrorCode gets
/// the exit code (128 + the signal number for a child ended by a signal); on
/// time-out the child is killed and ErrorCode stays INFINITE. With NoModal
/// the call returns at once and the caller owns the child: pPI (when given)
/// holds its pid, which the caller must reap (rtl::WaitForProcess or
/// rtl::TerminateProcess). Returns true when the program was started; false
/// (ErrorCode INFINITE) when it could not be. Never raises.
bool ExecuteModal(std::string_view FPath, uint32_t& ErrorCode, int FShow = 0,
                  uint32_t Wait = INFINITE, bool NoModal = false, bool AssignToJobObject = false,
                  TProcessInformation* pPI = nullptr, std::string_view WorkingDir = {},
                  bool UTF8 = false);

/// Starts the program Argv[0] with the arguments Argv exactly as given (no
/// splitting, no quoting rules, no shell; a name without "/" is looked up in
/// PATH) and waits up to Wait ms (INFINITE = no limit). ErrorCode gets the
/// exit code (128 + the signal number for a child ended by a signal); on
/// time-out the child is killed and ErrorCode stays INFINITE. True when the
/// program was started; false (ErrorCode INFINITE) when Argv is empty or
/// the program could not be started. Never raises.
bool ExecuteModal(const std::vector<std::string>& Argv, uint32_t& ErrorCode, uint32_t Wait);

/// Starts FPath like `ExecuteModal` with standard input from /dev/null and
/// standard output and standard error into one pipe, and collects all it
/// writes into Output. With RespectWait and a Wait other than INFINITE the
/// collection stops once Wait ms have passed since the start; otherwise it
/// runs until every writer of the pipe has ended. The child is then given up
/// to `OutputEndGraceMs` (within Wait when that is respected) to end, then
/// stopped (when still running) and reaped; ErrorCode gets its exit code, or
/// `TerminatedExitCode` (INFINITE) when it had to be stopped. True when
/// started; false (Output empty, ErrorCode 0) otherwise. Never raises.
bool ExecuteModalOutput(std::string_view FPath, uint32_t& ErrorCode, int FShow,
                        AnsiString& Output, uint32_t Wait = INFINITE,
                        bool AssignToJobObject = false, std::string_view WorkingDir = {},
                        bool UTF8 = false, bool RespectWait = false);

/// Starts the program Argv[0] (looked up in PATH when it holds no "/") with
/// exactly the arguments Argv, no shell and no splitting, standard input
/// from /dev/null, and collects what it writes to standard output (its
/// standard error is inherited) into Output, at most MaxOutput bytes
/// (0 = no limit; past it the child is stopped). The child is stopped once
/// Wait ms (INFINITE = no limit) have passed since the start. ErrorCode gets
/// its exit code, or `TerminatedExitCode` when it had to be stopped. True
/// when started; false (Output empty, ErrorCode 0) otherwise. Never raises.
bool ExecuteArgvOutput(const std::vector<AnsiString>& Argv, uint32_t& ErrorCode, AnsiString& Output,
                       uint32_t Wait, std::size_t MaxOutput = 0);

/// Whether the system accepts the credentials: logging on as another user is
/// not supported on this platform, so always false.
bool IsLogonUser(std::string_view User, std::string_view Domain, std::string_view Pass);
/// Enables or disables a named privilege of the process: this platform has
/// no named privileges, so always false.
bool SetPrivilege(std::string_view PrivilegeName, bool Enabled);

/// Loads the library FModule ("X.dll" is looked for as "X.so"); a path that
/// is not full is taken relative to the program's folder. Libraries it
/// depends on are found by the system's rules (their own run path), so the
/// current folder is left alone. Returns the handle, nullptr on failure.
void* LoadSmartLibrary(std::string_view FModule);
/// Sets the extra library search folder (empty = none); always true.
bool SetDllDirectory(std::string_view lpPathName);

/// The process-wide flag that several threads run.
extern bool IsMultiThread;
void SetMultiThread(bool IsMT);
/// Frees a block from malloc and sets P to nullptr.
void FreeMemAndNil(void*& P);
/// Milliseconds of the system's monotonic clock, 32 bits (wraps).
uint32_t GetTick();

// ---- Folders, disks and names -------------------------------------------------

enum TSysPath { spTemp = 0, spWindows = 1, spSystem = 2, spCSIDL = 3 };

/// A system folder with a trailing "/": spTemp is $TMPDIR (else "/tmp");
/// this platform has no Windows, system or shell folders, so spWindows,
/// spSystem and spCSIDL give none. When there is none and Blank is false the
/// program's own folder is used. Without UTF8 the result is in the system
/// code page.
AnsiString GetSysPath(TSysPath SysPath, bool Blank = false, bool UTF8 = false, int CSIDL = 0);
AnsiString GetWindowsTempPath(bool Blank = false, bool UTF8 = false);
AnsiString GetWindowsPath(bool Blank = false, bool UTF8 = false);
AnsiString GetWindowsSystemPath(bool Blank = false, bool UTF8 = false);
/// Total size in bytes of the file system holding Disk (empty = the
/// program's folder); 0 on failure.
int64_t GetDiskTotal(std::string_view Disk, bool UTF8 = false);
/// The host part of a URL: "" unless Source holds "//"; the text after the
/// first "//" up to the next "/", without user information (up to the first
/// "@"). A port stays attached.
AnsiString GetDomainName(std::string_view Source);
/// Back: every "/" becomes "\"; otherwise every "\" becomes "/".
AnsiString FormatFileName(std::string_view FName, bool Back);

// ---- Dates and times --------------------------------------------------------------

/// Julian day number to the date-time of that day's midnight; 0 for 0 or a
/// number whose date cannot be built.
TDateTime JDToGregorian(int32_t FDate);
/// Julian day number of the calendar day of FDate; 0 for 0.
int32_t GregorianToJD(TDateTime FDate);
/// Julian day number of a Gregorian calendar day, with no date-time between
/// (so 30 December 1899, whose date-time is 0, has its own number too).
int32_t GregorianDayToJD(int32_t Year, int32_t Month, int32_t Day);
/// Local DOS date-time (date high 16 bits) to Unix time; raises
/// rtl::EConvertError for a value that is not a valid DOS date-time.
uint32_t FileDateToUnixTime(int32_t DT);
/// The same, 0 for 0 or an invalid value.
uint32_t FileDateToUnixTimeSafe(int32_t DT);
/// Local DOS date-time to date-time; 0 for 0 or an invalid value.
TDateTime FileDateToDateTimeSafe(int32_t DT);
/// Local date-time to Unix time, to the nearest second (halves to even); 0
/// for 0; times before 1970 give 0 and times past 2106 the largest value.
uint32_t DateTimeToUnixTime(TDateTime DT);
/// Unix time to local date-time; 0 for 0.
TDateTime UnixTimeToDateTime(uint32_t L);
TDateTime UnixTimeToDateTimeSafe(uint32_t L);
/// "yyyy/m/d", "yyyymmdd" or "yyyy-mm-dd" (anything after the first blank
/// ignored) to a date-time; 0 for a text that gives no valid date.
TDateTime MyStrToDate(std::string_view S);

// ---- Bandwidth ------------------------------------------------------------------

/// One throttled transfer: `Max` bytes per second (0 or less = unlimited),
/// `Next` the tick count before which the next transfer must wait.
struct TBandWidthInfo {
  int32_t Max = 0;
  uint32_t Next = 0;
};
/// Sleeps until Info.Next when it lies ahead, then charges Length bytes:
/// Info.Next := now + Length / Max * 1000 ms (fraction dropped). Does nothing
/// when Max <= 0.
void LimitBandwidth(int64_t Length, TBandWidthInfo& Info);

// ---- Command line -----------------------------------------------------------------
// P is a zero-terminated command line; nullptr means the process's own one
// (its arguments joined with blanks, an argument holding blanks or control
// characters in double quotes; double quotes inside arguments are lost).

/// Reads one parameter from P: leading bytes 1 to 32 and empty quote pairs
/// are skipped; the parameter runs to the next byte <= 32 outside quotes;
/// quotes are dropped and what lies between two quotes is taken literally (an
/// unterminated quote runs to the end). Returns the position after it.
const char* GetParamPChar(const char* P, AnsiString& Param);
/// The number of parameters after the program name.
int GetParamCount(const char* P = nullptr);
/// Index 0: the program's file name from the system; else the Index-th
/// parameter after the program name ("" when there are fewer).
AnsiString GetParamStr(int Index, const char* P = nullptr);
/// Looks for a parameter "-Switch", "/Switch", "--Switch" (and so on) after
/// the program name; "Switch=Value" carries its value, otherwise Value is the
/// next parameter ("" after the last). Unless CaseSensitive, names are
/// compared ASCII case-insensitively. False (and Value "") when not found.
bool FindCmdLineSwitchValue(std::string_view Switch, AnsiString& Value,
                            bool CaseSensitive = false, const char* P = nullptr);

// ---- Platform ---------------------------------------------------------------

/// Whether the system is of the Windows NT family: false on this platform.
bool IsWindowsNTFunc();
/// Set from `IsWindowsNTFunc` by `InitSystemUnit`.
extern bool IsWindowsNT;

/// Start-up of the module: seeds the C random-number generator from the
/// clock, sets `IsWindowsNT` and calls `SetMultiThread(true)` (text files of
/// this library always end their lines with CR LF). Close-down does nothing.
void InitSystemUnit();
void DoneSystemUnit();

}  // namespace SystemUnit
