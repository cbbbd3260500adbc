// Virus and blocked-file checks of one attachment file, and the content
// filter's antivirus condition.

#include "filters/AntiVirusUnitChecks.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/DataUnit.h"
#include "filters/AVPluginUnit.h"
#include "filters/AVPluginUnitEngines.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "smtp/SMTPUnitRecord.h"

namespace AntiVirusUnit {

using StructureUnit::MailServer;

// Decides whether one attachment is to be held back, judging it by its own name, by the names
// inside it when it is an archive, by the plug-in engines and by the configured external filters.
// CheckFileForVirus runs these steps in that order, and a hit spares the later scanners. The
// outcome "not scanned" travels beside the hit result in a flag that the steps set but do not
// clear, and it is weighed once at the end. The global lists must be filled before a check and are
// emptied by DoneAntiVirusChecks. AVCFFilter stands apart: it scans nothing and tests result bits
// already kept on the connection.
std::vector<TAVExternalFilter> AVExternalFilters;
// Entries are compared as they stand with a lower-case extension that includes its dot, so an
// entry must look like ".exe"; "exe" or ".EXE" would match nothing.
std::vector<rtl::TShortString<255>> FileTypes;
bool SevenZipDllErrorLogged = false;
// Decides what becomes of a file that could not be fully checked: true lets it pass, false makes
// CheckFileForVirus report it as "Not Scanned".
bool AVPassNotScanned = false;

namespace {

/// Most entries of one archive whose names are looked at.
constexpr int MaxArchiveEntries = 100000;
/// Default time limit of an external program (ms).
constexpr uint32_t DefaultFilterWait = 30000;

bool AVLoggingOn() { return MailServer.Config.EventLog.AVLogging != StructureUnit::ltNo; }

void LogAV(std::string_view Text, StructureUnit::TLoggingType Level, bool WithThread) {
  if (WithThread)
    CommandUnit::DoLog(rtl::OSCurrentThreadId(), CommandUnit::ltAV, "SYSTEM", Text, Level, 0);
  else
    CommandUnit::DoLog(CommandUnit::ltAV, "SYSTEM", Text, Level);
}

// Takes both slash kinds as delimiters whatever the platform, since a name may come from another
// system. A name that ends in a delimiter gives an empty string.
std::string FileNamePart(std::string_view P) {
  const size_t S = P.find_last_of("/\\");
  return std::string(S == std::string_view::npos ? P : P.substr(S + 1));
}

// The cast comes before the division so that fractions survive: 1536 bytes is 1.5, not 1.
std::string SizeKB(int64_t Size) { return Numbers::RoundReal(static_cast<double>(Size) / 1024.0, 2); }

/// The extension of a name: from its last dot (after the last path
/// delimiter), dot included, in lower case; empty without a dot.
std::string LowerExtension(std::string_view Name) {
  const std::string File = FileNamePart(Name);
  // Searching after the path is cut off keeps a dot in a directory from counting: "a.b/c" has no
  // extension, while "x.pdf.EXE" gives ".exe".
  const size_t D = File.rfind('.');
  if (D == std::string::npos) return {};
  return rtl::LowerCase(std::string_view(File).substr(D));
}

/// Extensions of archive formats that libarchive lists.
bool IsArchiveExtension(std::string_view Ext) {
  // Entries are matched whole against the result of LowerExtension, so they need the dot and lower
  // case. ".zip" is absent here; CheckBlockedArchiveFiles sends attachments with that extension to
  // ZipCheck.
  static const char* const Known[] = {".7z",  ".rar", ".tar", ".tgz", ".gz",  ".tbz", ".tbz2", ".bz2", ".txz",
                                      ".xz",  ".cab", ".iso", ".arj", ".lzh", ".lha", ".cpio", ".jar", ".lzma",
                                      ".z",   ".zst", ".tzst", ".xar", ".rpm", ".deb", ".ar",  ".war", ".ear"};
  return std::any_of(std::begin(Known), std::end(Known), [&](const char* K) { return Ext == K; });
}

// Applies the same extension list to an archive member. CheckBlockedFiles has put its short text
// in VirusName by then; it is replaced so that the report shows both names, as in "Blocked File
// Type, run.exe (x.zip)".
bool CheckInnerName(std::string_view Inner, std::string_view AttachName, std::string& VirusName, int32_t& Flags) {
  if (!CheckBlockedFiles(Inner, VirusName, Flags)) return false;
  VirusName = "Blocked File Type, " + std::string(Inner) + " (" + std::string(AttachName) + ")";
  return true;
}

bool ZipCheck(std::string_view AttachName, std::string_view FileName, std::string& VirusName, int32_t& Flags,
              bool& NotScanned) {
  AnsiStringsUnit::TAnsiStringList L;
  L.SetDuplicates(AnsiStringsUnit::dupAccept);
  const bool Ok = DataUnit::ListData(std::string(FileName), &L, false);
  // Each listed line holds the member name up to its first ";". The lines are examined before Ok
  // is, so a blocked name found in a partly read listing still counts as a hit.
  for (const std::string Line : L) {
    const size_t P = Line.find(';');
    if (CheckInnerName(P == std::string::npos ? Line : Line.substr(0, P), AttachName, VirusName, Flags)) return true;
  }
  if (!Ok) {
    NotScanned = true;
    LogAV("Antivirus - archive checking error: '" + std::string(FileNamePart(AttachName)) + ": ZIP cannot be read'",
          StructureUnit::ltDebug, false);
  }
  return false;
}

bool SevenZipCheck(std::string_view AttachName, std::string_view FileName, std::string& VirusName, int32_t& Flags,
                   bool& NotScanned) {
  // Either name may mark the file as an archive: the stored file's extension is tried first, then
  // the attachment's. An empty FileName falls back to the attachment name.
  const std::string Ext = LowerExtension(FileName.empty() ? AttachName : FileName);
  // The formats that handle the extension: none for other files, which
  // are thus not archives and not looked into.
  if (!IsArchiveExtension(Ext) && !IsArchiveExtension(LowerExtension(AttachName))) return false;
  std::unique_ptr<archive, int (*)(archive*)> A(archive_read_new(), archive_read_free);
  try {
    if (!A) throw rtl::Exception("out of memory");
    archive_read_support_filter_all(A.get());
    archive_read_support_format_all(A.get());
    // The "all formats" call does not include the raw format. It is needed for a lone compressed
    // stream, such as a plain .gz, which has no archive structure inside and would otherwise be
    // refused as unknown.
    archive_read_support_format_raw(A.get());
    const std::string F(FileName);
    if (archive_read_open_filename(A.get(), F.c_str(), 65536) != ARCHIVE_OK)
      throw rtl::Exception(archive_error_string(A.get()) ? archive_error_string(A.get()) : "cannot open");
    archive_entry* E = nullptr;
    int N = 0;
    int R;
    // A warning still delivers a usable entry, so the listing goes on. Any other code ends the
    // loop, and the test after it tells the normal end from an error.
    while ((R = archive_read_next_header(A.get(), &E)) == ARCHIVE_OK || R == ARCHIVE_WARN) {
      // Directories count towards the limit too. Entry 100001 raises, so the file ends up as not
      // scanned unless an earlier name was already blocked.
      if (++N > MaxArchiveEntries) throw rtl::Exception("too many entries");
      const char* Name = archive_entry_pathname_utf8(E);
      if (!Name) Name = archive_entry_pathname(E);
      if (Name && archive_entry_filetype(E) != AE_IFDIR && CheckInnerName(Name, AttachName, VirusName, Flags))
        return true;
      archive_read_data_skip(A.get());
    }
    if (R != ARCHIVE_EOF)
      throw rtl::Exception(archive_error_string(A.get()) ? archive_error_string(A.get()) : "damaged archive");
  } catch (const std::exception& Ex) {
    // A file that cannot be listed is not blocked by its names, but it was
    // not looked into either.
    NotScanned = true;
    LogAV(std::string("Antivirus - archive checking error: '") + Ex.what() + "'", StructureUnit::ltDebug, false);
  }
  return false;
}

/// The arguments of a Parameters text: split at blanks, double quotes
/// group (and are removed), a backslash before a double quote makes it
/// part of the argument.
std::vector<std::string> SplitParameters(std::string_view P) {
  std::vector<std::string> R;
  std::string Cur;
  // Have records that an argument has begun even when Cur is empty, so a pair of quotes with
  // nothing between them yields an empty argument. Quotes may also sit inside a word: -x "a b"c
  // gives the two arguments -x and a bc.
  bool InQuote = false, Have = false;
  for (size_t I = 0; I < P.size(); ++I) {
    const char C = P[I];
    if (C == '\\' && I + 1 < P.size() && P[I + 1] == '"') {
      Cur += '"';
      Have = true;
      ++I;
    } else if (C == '"') {
      InQuote = !InQuote;
      Have = true;
    } else if ((C == ' ' || C == '\t') && !InQuote) {
      if (Have) R.push_back(Cur);
      Cur.clear();
      Have = false;
    } else {
      Cur += C;
      Have = true;
    }
  }
  if (Have) R.push_back(Cur);
  return R;
}

/// The program's argument vector: the path replaces each "%s" (any case)
/// as literal text, or is appended as the last argument.
std::vector<std::string> GetCommandLine(std::string_view Program, std::string_view Parameters, std::string_view Path,
                                        std::string& Shown) {
  // The program is one element and is not split, so a path with blanks needs no quotes.
  std::vector<std::string> Argv{rtl::Trim(Program)};
  bool Placed = false;
  // Splitting comes before the path is put in, so blanks or quotes in the path cannot break an
  // argument apart: "-f=%s /q" with "/tmp/a b" gives "-f=/tmp/a b" and "/q". The inserted text is
  // not searched for "%s" again.
  for (std::string A : SplitParameters(Parameters)) {
    std::string Out;
    for (size_t I = 0; I < A.size(); ++I) {
      if (A[I] == '%' && I + 1 < A.size() && (A[I + 1] == 's' || A[I + 1] == 'S')) {
        Out += Path;
        Placed = true;
        ++I;
      } else {
        Out += A[I];
      }
    }
    Argv.push_back(Out);
  }
  if (!Placed) Argv.emplace_back(Path);
  // Shown is text for the log; the program is started from Argv, so the quotes added here do not
  // reach it.
  for (const std::string& A : Argv) {
    if (!Shown.empty()) Shown += ' ';
    if (A.find(' ') != std::string::npos || A == Path)
      Shown += "\"" + A + "\"";
    else
      Shown += A;
  }
  return Argv;
}

}  // namespace

void DoneAntiVirusChecks() {
  AVExternalFilters.clear();
  FileTypes.clear();
}

// The last parameter is unnamed because a name match sets no flags; it keeps the signature in line
// with the other checks. VirusName is left alone when nothing matches.
bool CheckBlockedFiles(std::string_view AttachName, std::string& VirusName, int32_t&) {
  const std::string Ext = LowerExtension(AttachName);
  for (const auto& T : FileTypes) {
    if (T.View() == Ext) {
      VirusName = "Blocked File Type";
      return true;
    }
  }
  return false;
}

bool CheckBlockedArchiveFiles(std::string_view AttachName, std::string_view FileName, std::string& VirusName,
                              int32_t& Flags, bool* pNotScanned) {
  LogAV("Antivirus blocked extensions archive check - checking file '" + std::string(AttachName) + "'",
        StructureUnit::ltExtended, true);
  bool NotScanned = false;
  bool Result;
  // The attachment's name picks the reader, not the name of the stored file.
  if (LowerExtension(AttachName) == ".zip")
    Result = ZipCheck(AttachName, FileName, VirusName, Flags, NotScanned);
  else
    Result = SevenZipCheck(AttachName, FileName, VirusName, Flags, NotScanned);
  // A hit outweighs an incomplete look. The caller's flag is raised but not lowered, so it must be
  // initialised before the call.
  if (pNotScanned && NotScanned && !Result) *pNotScanned = true;
  return Result;
}

// Tells whether exit code E is among the listed values, which here mean "infected". Items are
// single numbers or ranges parted by ";": with "1;3-5", codes 1 and 4 match and 2 does not.
bool GetResult(std::string_view Values, int64_t E) {
  // A lone ";" is what CheckFilterAttachment builds from an empty setting; then each nonzero code
  // counts as infected.
  if (rtl::Trim(Values) == ";") return E != 0;
  size_t S = 0;
  while (S < Values.size()) {
    size_t P = Values.find(';', S);
    if (P == std::string_view::npos) P = Values.size();
    const std::string Item = rtl::Trim(Values.substr(S, P - S));
    S = P + 1;
    if (Item.empty()) continue;
    if (Item == std::to_string(E)) return true;
    const size_t D = Item.find('-');
    // A minus sign in first place is not a range mark, so "-1" can match only as a single number.
    // INT64_MIN marks a bound that is not a number, and such an item is passed over.
    if (D != std::string::npos && D > 0) {
      const int64_t A = rtl::StrToIntDef(rtl::Trim(std::string_view(Item).substr(0, D)), INT64_MIN);
      const int64_t B = rtl::StrToIntDef(rtl::Trim(std::string_view(Item).substr(D + 1)), INT64_MIN);
      if (A != INT64_MIN && B != INT64_MIN && A <= E && E <= B) return true;
    }
  }
  return false;
}

// The result is reversed against the other checks: true means nothing was found, false means
// infected. A filter that could not do its work also returns true, but raises *pNotScanned, so
// callers must look at both.
bool CheckFilterAttachment(TAVExternalFilter& Filter, std::string_view FPath, std::string& VirusName,
                           bool* pNotScanned) {
  auto NotScanned = [&](std::string_view Why) {
    if (pNotScanned) *pNotScanned = true;
    AVPluginUnit::AVNotScanned("external filter " + Filter.FileName.Str(), FPath, Why);
    return true;
  };
  VirusName.clear();
  // The added ";" guarantees that the search for the end of "timeout=" finds one, even when it is
  // the last item.
  std::string Values = rtl::LowerCase(rtl::Trim(Filter.ReturnValues.View())) + ";";
  std::replace(Values.begin(), Values.end(), ',', ';');
  uint32_t Wait = DefaultFilterWait;
  const size_t T = Values.find("timeout=");
  if (T != std::string::npos) {
    const size_t End = Values.find(';', T);
    const int64_t Secs = rtl::StrToIntDef(rtl::Trim(std::string_view(Values).substr(T + 8, End - T - 8)), 30);
    // Zero or a negative number means no limit, and text that is no number counts as 30 seconds.
    // The product is capped so that it fits the 32-bit wait and stays below INFINITE.
    Wait = Secs <= 0 ? SystemUnit::INFINITE : static_cast<uint32_t>(std::min<int64_t>(Secs * 1000, 0x7FFFFFFF));
    // Cuts the time limit out so that GetResult sees only exit codes: "1,2,timeout=60" has become
    // "1;2;timeout=60;" and now leaves "1;2;" with a wait of 60000 ms.
    Values = rtl::Trim(std::string_view(Values).substr(0, T)) + Values.substr(End + 1);
  }
  switch (Filter.ExecType) {
    case etExecutable: {
      const std::string Path = SystemUnit::FormatDirectory(FPath, false);
      std::string Shown;
      const std::vector<std::string> Argv = GetCommandLine(Filter.FileName.View(), Filter.Parameters.View(), Path, Shown);
      LogAV("Antivirus - Checking '" + Shown + "'", StructureUnit::ltDebug, true);
      // Must be read before the program runs, as the DeleteCheck comparison below needs the size
      // from before.
      const int64_t OldSize = FileUnit::GetFileSize(Path, false);
      // INFINITE doubles as the mark for "no exit code": if it is still there after a successful
      // start, the program was stopped at its time limit.
      uint32_t Exit = SystemUnit::INFINITE;
      if (!SystemUnit::ExecuteModal(Argv, Exit, Wait)) return NotScanned("program not started");
      if (Exit == SystemUnit::INFINITE) return NotScanned("program stopped at its time limit");
      bool Clean;
      // With DeleteCheck the exit code is ignored: a file that is gone or has changed its size
      // counts as infected.
      if (Filter.DeleteCheck)
        Clean = FileUnit::FileExistsUTF8(Path, false) && FileUnit::GetFileSize(Path, false) == OldSize;
      else
        Clean = !GetResult(Values, Exit);
      LogAV("Antivirus - Exit code: " + std::to_string(Exit) + ", Status: " + (Clean ? "0" : "1"),
            StructureUnit::ltDebug, true);
      if (!Clean) VirusName = "Unknown Virus";
      return Clean;
    }
    case etStdCall:
    case etCdecl: {
      if (!Filter.Live.pFunc) return NotScanned("filter library not bound");
      char Name[256] = {};
      uint32_t Res = 0;
      // FPath need not end in a null character, so the library gets the pointer of a copy that
      // does.
      const std::string Path(FPath);
      const int32_t R = Filter.Live.pFunc(Path.c_str(), Filter.Live.dwFlags, &Res, Name);
      if (R == -1) return NotScanned("filter library call failed");
      // Infection needs both a zero return and the lowest bit of Res. The last byte of Name is set
      // to zero so that a name filling the whole buffer still ends.
      if (R == 0 && (Res & 1)) {
        Name[255] = 0;
        VirusName = Name;
        return false;
      }
      return true;
    }
    case etURL:
    default:
      return NotScanned("a URL filter cannot test files");
  }
}

bool AVExternalFilter(std::string_view FileName, std::string& VirusName, int32_t& Flags, bool* pNotScanned) {
  // Stops at the first filter that reports an infection. An earlier filter that could not test the
  // file leaves *pNotScanned raised, even if the later ones find nothing.
  for (TAVExternalFilter& F : AVExternalFilters) {
    if (!CheckFilterAttachment(F, FileName, VirusName, pNotScanned)) {
      Flags |= AVPluginUnit::AVFlagInfected;
      return true;
    }
  }
  return false;
}

bool CheckFileForVirus(std::string_view FileName, std::string_view AttachName, int64_t Size, std::string& VirusName,
                       int32_t& Flags, int32_t& Reason, bool FExtensions, bool FExternal, int32_t Timeout,
                       bool FExtensionsInArchives) {
  try {
    const int32_t MaxKB = MailServer.AVMaxFile;
    // The limit itself is already too big: with MaxKB 1, a file of 1024 bytes is skipped. Zero or
    // less means no limit. This return comes before the outputs are reset, so Reason and VirusName
    // keep the caller's values.
    if (MaxKB > 0 && Size >= static_cast<int64_t>(MaxKB) * 1024) {
      if (AVLoggingOn())
        LogAV("File '" + FileNamePart(AttachName) + "' skipped, too big (" + SizeKB(Size) + "kB)",
              StructureUnit::ltDebug, false);
      return false;
    }
  } catch (...) {
    return false;
  }
  try {
    Reason = ReasonScanned;
    VirusName.clear();
    bool Found = false;
    bool NotScanned = false;
    if (FExtensions) {
      Found = CheckBlockedFiles(AttachName, VirusName, Flags);
      if (Found) Reason = ReasonBlocked;
      if (!Found && FExtensionsInArchives) {
        Found = CheckBlockedArchiveFiles(AttachName, FileName, VirusName, Flags, &NotScanned);
        if (Found) Reason = ReasonBlocked;
      }
    }
    // A negative size keeps the file from both kinds of scanner, while the name checks above have
    // already run.
    if (Size >= 0) {
      if (MailServer.VirusPlugIn && !Found) {
        Found = AVPluginUnit::AVScanFile(FileName, VirusName, Flags, Timeout, &Reason, nullptr);
        // The plug-in call can return without a hit because no engine looked or time ran out;
        // Reason tells this apart from a real negative.
        if (!Found && (Reason == ReasonNoEngine || Reason == ReasonTimeout)) NotScanned = true;
      }
      if (FExternal && !Found) {
        Found = AVExternalFilter(FileName, VirusName, Flags, &NotScanned);
        if (Found) Reason = ReasonExternal;
      }
    } else if (!Found) {
      Reason = ReasonNotScannedNegative;
    }
    // Comes after the scanners, which may set the flag, and applies even when something was found:
    // the password reason and text then replace the earlier ones.
    if ((Flags & AVPluginUnit::AVFlagPassword) && MailServer.AVPassword) {
      Found = true;
      Reason = ReasonPassword;
      VirusName = "Password Protected";
    }
    if (Found) {
      if (VirusName.empty()) VirusName = "Unknown Virus";
      if (AVLoggingOn())
        LogAV("Virus '" + VirusName + "' in '" + FileNamePart(AttachName) + "' (" + SizeKB(Size) + "kB)",
              StructureUnit::ltSummary, true);
      return true;
    }
    // One step that failed is enough to get here, even if another scanner ran and found nothing,
    // for example when an archive could not be listed. A timeout keeps its own reason; other cases
    // are reported as ReasonNoEngine.
    if (NotScanned) {
      if (Reason != ReasonTimeout) Reason = ReasonNoEngine;
      if (AVLoggingOn())
        LogAV("File '" + FileNamePart(AttachName) + "' not scanned (" + SizeKB(Size) + "kB)" +
                  (AVPassNotScanned ? ", passed" : ", held back"),
              StructureUnit::ltSummary, true);
      if (!AVPassNotScanned) {
        VirusName = "Not Scanned";
        return true;
      }
      return false;
    }
    if (AVLoggingOn())
      LogAV("No virus in '" + FileNamePart(AttachName) + "' (" + SizeKB(Size) + "kB)", StructureUnit::ltDebug, true);
    return false;
  } catch (const std::exception& E) {
    if (AVLoggingOn()) LogAV(E.what(), StructureUnit::ltDebug, false);
    return false;
  }
}

bool AVCFFilter(SMTPUnit::TSMTPConnection& SMTPConnection, int32_t Condition) {
  const uint8_t A = SMTPConnection.AVChecked;
  if (!(A & 1)) return false;
  if (Condition == 0) return true;
  // Bit 0 of AVChecked was required above; bits 1 to 3 hold the details that Condition selects.
  // With AVChecked 5, Condition 4 is met and Condition 2 is not, while Condition 0 accepts any
  // value that has bit 0.
  return (Condition & A & 0x0E) != 0;
}

}  // namespace AntiVirusUnit
