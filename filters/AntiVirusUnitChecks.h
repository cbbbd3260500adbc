#pragma once
// AntiVirusUnitChecks: whether one attachment file may pass. A size limit,
// the blocked file extensions (also for the names inside ZIP and other
// archives), the antivirus engines behind AVPluginUnit and the external
// filters (programs run per file, or entry points of filter libraries),
// in that order; the verdict with a virus name or block text, flag bits
// and a reason code, and the antivirus log lines. Also the content
// filter's antivirus condition (`AVCFFilter`).
//
// Part of the AntiVirusUnit module (AntiVirusUnit.h includes it).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/ShortString.h"

namespace SMTPUnit {
struct TSMTPConnection;
}

namespace AntiVirusUnit {

/// How an external filter is run.
enum TExecutableType : uint8_t {
  etExecutable = 0,  ///< a program, one run per file
  etStdCall = 1,     ///< a library entry point (this platform has one calling convention)
  etCdecl = 2,       ///< a library entry point, C calling convention
  etURL = 3,         ///< never run: the file counts as not scanned by it
};

/// Entry point of a filter library: file path, flags, result word (bit 1 =
/// infected), 255-character buffer for the virus name; 0 = call succeeded.
extern "C" {
using TAVFilterProc = int32_t (*)(const char* FileName, uint32_t Flags, uint32_t* Result, char* VirusName);
}

/// The bound library of an external filter.
struct TAVLiveData {
  void* hLib = nullptr;
  TAVFilterProc pFunc = nullptr;
  uint32_t dwFlags = 0;
};

/// One configured external filter.
struct TAVExternalFilter {
  rtl::TShortString<255> FileName;      ///< program path, or library path for the library kinds
  rtl::TShortString<255> Parameters;    ///< command-line parameters; "%s" marks where the file path goes
  rtl::TShortString<255> ReturnValues;  ///< exit codes meaning infected ("1;5-9", "timeout=" seconds)
  bool DeleteCheck = false;             ///< clean when the file still exists with its old size
  TExecutableType ExecType = etExecutable;
  TAVLiveData Live;
};

/// The external filters, tried in order. Filled by the host before scans.
extern std::vector<TAVExternalFilter> AVExternalFilters;
/// Blocked extensions, each in lower case with its leading dot (an empty
/// entry blocks names without a dot). Filled by the host before scans.
extern std::vector<rtl::TShortString<255>> FileTypes;
/// Set once the missing-archive-library error was logged.
extern bool SevenZipDllErrorLogged;
/// Whether a file that could not be scanned (no engine, engine failure,
/// time-out, an archive that cannot be listed, an external filter that did
/// not run to its end) may pass. False by default: such a file is held back
/// (`CheckFileForVirus` true with VirusName "Not Scanned").
extern bool AVPassNotScanned;

/// Close-down of the checks: empties `AVExternalFilters` and `FileTypes`.
void DoneAntiVirusChecks();

/// Reason codes of `CheckFileForVirus`.
inline constexpr int32_t ReasonBlocked = 20;
inline constexpr int32_t ReasonScanned = 21;
inline constexpr int32_t ReasonExternal = 22;
inline constexpr int32_t ReasonNotScannedNegative = 23;
inline constexpr int32_t ReasonPassword = 24;
inline constexpr int32_t ReasonNoEngine = 8;   ///< the file could not be scanned
inline constexpr int32_t ReasonTimeout = 99;   ///< the engines' time budget ran out

/// Whether the file must not pass: true when infected or blocked, and,
/// unless `AVPassNotScanned`, when it could not be scanned (VirusName "Not
/// Scanned", Reason 8 or 99, Flags bit 1 clear). FileName is the file on
/// disk, AttachName the name shown and tested for its extension, Size its
/// size in bytes (negative: the extension tests only). FExtensions enables
/// the blocked-extension test, FExtensionsInArchives (with FExtensions) the
/// test of the names inside archives, FExternal the external filters;
/// Timeout is the engines' budget in ms (0 = none). A file at or above the
/// `AVMaxFile` limit is skipped: false with VirusName, Flags and Reason
/// untouched. Never raises (an exception gives false).
bool CheckFileForVirus(std::string_view FileName, std::string_view AttachName, int64_t Size, std::string& VirusName,
                       int32_t& Flags, int32_t& Reason, bool FExtensions, bool FExternal, int32_t Timeout,
                       bool FExtensionsInArchives);
/// The extension test alone: true (VirusName "Blocked File Type") when the
/// lower-case extension of AttachName equals an entry of `FileTypes`.
bool CheckBlockedFiles(std::string_view AttachName, std::string& VirusName, int32_t& Flags);
/// The names inside the archive FileName (a ".zip" AttachName through the
/// ZIP reader, others through libarchive) through `CheckBlockedFiles`.
/// True at the first blocked name, VirusName "Blocked File Type, <inner>
/// (<AttachName>)". pNotScanned (may be null) is set when FileName has an
/// archive's extension but could not be listed.
bool CheckBlockedArchiveFiles(std::string_view AttachName, std::string_view FileName, std::string& VirusName,
                              int32_t& Flags, bool* pNotScanned = nullptr);
/// Runs the external filters in order; true (Flags bit 1) at the first that
/// finds the file not clean. pNotScanned (may be null) is set when a filter
/// could not judge the file.
bool AVExternalFilter(std::string_view FileName, std::string& VirusName, int32_t& Flags,
                      bool* pNotScanned = nullptr);
/// True when the file is clean by this one filter. A program runs with the
/// file path as one argument of its own (in place of "%s" in Parameters, or
/// after them), never through a shell. pNotScanned (may be null) is set when
/// the filter could not judge the file (program not started or stopped at
/// its time limit, library call failed with -1, a URL filter); the result
/// is then true.
bool CheckFilterAttachment(TAVExternalFilter& Filter, std::string_view FPath, std::string& VirusName,
                           bool* pNotScanned = nullptr);
/// Whether an exit code means infected by the value list (prepared as
/// `CheckFilterAttachment` does: lower case, ";"-separated, ending in ";").
bool GetResult(std::string_view Values, int64_t ExitCode);
/// The content filter's antivirus condition: false when the connection's
/// `AVChecked` bit 1 is clear; true for Condition 0; else whether a bit of
/// 2, 4, 8 set in Condition is also set in `AVChecked`.
bool AVCFFilter(SMTPUnit::TSMTPConnection& SMTPConnection, int32_t Condition);

}  // namespace AntiVirusUnit
