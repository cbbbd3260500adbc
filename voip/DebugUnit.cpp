/*
 * Writes debug lines to a file or to standard output, as directed by a TDebugStruct that holds the
 * file name, flags and lock. InitDebugStruct must run on a record before Debug will write through
 * it, and DoneDebugStruct returns it to the unusable state. Callers that pass no record share one
 * module-wide record, reached through OwnDebugStruct.
 */
#include "voip/DebugUnit.h"

#include <cstdio>
#include <exception>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/AppendFile.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadOS.h"

namespace DebugUnit {

namespace {

TDebugStruct OwnRecord;

/// The folder part of a path ("" when it has none).
std::string FolderOf(std::string_view Path) {
  // The slash is kept: "logs/a.txt" gives "logs/".
  const std::size_t At = Path.find_last_of('/');
  return At == std::string_view::npos ? std::string() : std::string(Path.substr(0, At + 1));
}

}  // namespace

void InitDebugStruct(TDebugStruct& ds, std::string_view FileName, int32_t Flag) {
  ds.FileName = FileName;
  ds.Flag = Flag;
  ds.CS = std::make_unique<rtl::TCriticalSection>();
  ds.Init = true;
}

void DoneDebugStruct(TDebugStruct& ds) {
  ds.Init = false;
  ds.CS.reset();
  ds.FileName.clear();
  ds.Flag = 0;
  ds.Level = 0;
}

TDebugStruct& OwnDebugStruct() { return OwnRecord; }

std::string DebugPrefix(int32_t Flags, double Now, uint32_t ThreadId) {
  std::string Prefix;
  if (Flags & dfDateTime) Prefix = rtl::FormatDateTime("yyyy\"-\"mm\"-\"dd hh\":\"nn\":\"ss", Now) + " ";
  if (Flags & dfThreadId) {
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "%X", static_cast<unsigned>(ThreadId));
    std::string Digits = Hex;
    // Pads to whole bytes, so thread 0xABC is shown as [0ABC].
    if (Digits.size() % 2 != 0) Digits.insert(0, "0");
    Prefix += "[" + Digits + "] ";
  }
  return Prefix;
}

// Returns true only when the line was appended to the file; console output also gives false.
// Exceptions end here, so logging can't break the caller.
bool Debug(std::string_view sStr, TDebugStruct* ds, int32_t /*lLevel*/, int32_t lFlags) {
  try {
    if (!ds) ds = &OwnRecord;
    if (!ds->Init || !ds->CS || (ds->Flag & dfDisabled)) return false;
    // Non-zero lFlags replace the record's flags for this call, but dfDisabled was already tested
    // on the record and can't be overridden.
    const int32_t Flags = lFlags == 0 ? ds->Flag : lFlags;
    const std::string FileName = FileUnit::FileNameTimeFormat(ds->FileName, 0, '"');
    rtl::TCriticalSectionScope Guard(*ds->CS);
    if (Flags & dfConsole) {
      std::string Line(sStr);
      Line += '\n';
      std::fwrite(Line.data(), 1, Line.size(), stdout);
      std::fflush(stdout);
      return false;
    }
    std::string_view Text = sStr;
    if (Flags & dfFirstLine) {
      const std::size_t LF = Text.find('\n');
      if (LF != std::string_view::npos) Text = Text.substr(0, LF);
    }
    std::string Line = DebugPrefix(Flags, rtl::Now(), rtl::OSCurrentThreadId());
    Line += Text;
    Line += "\r\n";
    if (FileName.empty()) return false;
    // An empty append tests whether the file can be opened; the folder is checked only if that
    // fails.
    if (rtl::AppendToFile(FileName, {}, false) != 0) {
      const std::string Folder = FolderOf(FileName);
      if (!Folder.empty()) SystemUnit::CheckDir(Folder);
    }
    return rtl::AppendToFile(FileName, Line, true) == 0;
  } catch (...) {
    return false;
  }
}

void DoneDebugUnit() { DoneDebugStruct(OwnRecord); }

}  // namespace DebugUnit
