/*
 * Gives the program its system layer on top of the rtl run time: chunked file transfer, whole-file
 * load and save, paths, versions, command lines, child processes, dates and bandwidth pacing. File
 * code shares the pending I/O error of the run time: CheckPending turns it into an EInOutError,
 * while code that tests it with IOResultKeep must clear it itself, because that read leaves it
 * set. Command text is cut by GetParamPChar, both for switch lookups and for ParseCommand, whose
 * TCommand goes to RunCommand or RunCollectingOutput. InitSystemUnit seeds the random generator
 * and sets the global flags.
 */
#include "Components/Lib/SystemUnit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/DynLib.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/SystemInfo.h"
#include "platform/rtl/Ticks.h"

namespace SystemUnit {

bool IsWindowsNT = false;
bool IsMultiThread = false;
// Optional callback that gets the process id of each child started with AssignToJobObject; null
// means children are not reported.
TJobObjectHook SystemUnit_GlobalJobObject = nullptr;

namespace {

constexpr char PathDelim = rtl::PathDelim;

// Without Text the message is the system's own text for Code. Code also travels in ErrorCode,
// where LoadFileToString picks it up for its caller.
[[noreturn]] void RaiseInOut(int Code, const char* Text = nullptr) {
  rtl::EInOutError E(Text ? std::string(Text) : rtl::SysErrorMessage(Code));
  E.ErrorCode = Code;
  throw E;
}

// Raises the pending I/O error of the file-record layer, clearing it.
void CheckPending() {
  const int Code = rtl::IOResult();
  if (Code != 0) RaiseInOut(Code);
}

// Closes F; a failing close raises.
void CloseChecked(TFileRec& F) {
  // Reading the result drops an error left over from earlier calls, so CheckPending below reports
  // the close alone.
  rtl::IOResult();
  rtl::CloseFile(F);
  CheckPending();
}

// Reads in pieces of at most BlockChunkSize. A short piece does not end the loop, only an empty
// one or a filled request does, so a returned count below Count means that the file gave no more
// bytes. I/O errors leave as exceptions.
int64_t ReadCore(TFileRec& F, void* Buf, int64_t Count) {
  if (Count <= 0) return 0;
  auto* P = static_cast<unsigned char*>(Buf);
  int64_t Remaining = Count;
  for (;;) {
    const int64_t Chunk = std::min<int64_t>(Remaining, BlockChunkSize);
    int64_t Done = 0;
    rtl::BlockRead(F, P, Chunk, Done);
    CheckPending();
    // A negative count must not move P backwards; as 0 it ends the loop.
    if (Done < 0) Done = 0;
    P += Done;
    Remaining -= Done;
    if (Done == 0 || Remaining == 0) break;
  }
  return Count - Remaining;
}

// Mirror of ReadCore: short pieces are continued from where they stopped, and a piece that writes
// nothing ends the loop instead of being retried for ever.
int64_t WriteCore(TFileRec& F, const void* Buf, int64_t Count) {
  if (Count <= 0) return 0;
  const auto* P = static_cast<const unsigned char*>(Buf);
  int64_t Remaining = Count;
  for (;;) {
    const int64_t Chunk = std::min<int64_t>(Remaining, BlockChunkSize);
    int64_t Done = 0;
    rtl::BlockWrite(F, P, Chunk, Done);
    CheckPending();
    if (Done < 0) Done = 0;
    P += Done;
    Remaining -= Done;
    if (Done == 0 || Remaining == 0) break;
  }
  return Count - Remaining;
}

// A count above the int64_t maximum would turn negative in a plain conversion, and ReadCore and
// WriteCore would then treat it as nothing to do.
int64_t ClampCount(uint64_t Count) {
  return Count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(Count);
}

// All or nothing: fewer bytes than asked for raise. The maximum with 0 makes a negative Count a
// successful no-op, matching the 0 that ReadCore returns for it.
void ReadExact(TFileRec& F, void* Buf, int64_t Count) {
  if (ReadCore(F, Buf, Count) != std::max<int64_t>(Count, 0))
    RaiseInOut(rtl::ioReadBeyondEof, "Read beyond end of file");
}

// A write that comes up short without a pending error is reported as a full disk.
void WriteExact(TFileRec& F, const void* Buf, int64_t Count) {
  if (WriteCore(F, Buf, Count) != std::max<int64_t>(Count, 0))
    RaiseInOut(rtl::ioDiskFull, "Disk full");
}

// The folder part of a file name, with its trailing delimiter ("" when none).
std::string_view FilePath(std::string_view FileName) {
  // The result is a view into FileName, so it lives no longer than that text. With "/" as
  // delimiter, "/a/b.txt" gives "/a/".
  const size_t P = FileName.rfind(PathDelim);
  return P == std::string_view::npos ? std::string_view() : FileName.substr(0, P + 1);
}

// Blank-separated words (runs of blanks count as one separator).
std::vector<std::string_view> Words(std::string_view S, size_t Max) {
  // The views point into S. Only the space character separates, so a tab stays part of its word,
  // and collecting stops at Max words.
  std::vector<std::string_view> Result;
  size_t I = 0;
  while (I < S.size() && Result.size() < Max) {
    while (I < S.size() && S[I] == ' ') ++I;
    // Blanks at the end of S lead here and must not add an empty word.
    if (I >= S.size()) break;
    const size_t Start = I;
    while (I < S.size() && S[I] != ' ') ++I;
    Result.push_back(S.substr(Start, I - Start));
  }
  return Result;
}

// Collects no more words than needed to reach Index; a missing word gives an empty view.
std::string_view Word(std::string_view S, size_t Index) {
  const auto W = Words(S, Index + 1);
  return Index < W.size() ? W[Index] : std::string_view();
}

// Unlike Words, this keeps empty fields: "a//b" split at "/" gives "a", "" and "b", and an empty S
// gives one empty field.
std::vector<std::string_view> Split(std::string_view S, char Sep) {
  std::vector<std::string_view> Result;
  size_t Start = 0;
  for (;;) {
    const size_t P = S.find(Sep, Start);
    if (P == std::string_view::npos) {
      Result.push_back(S.substr(Start));
      return Result;
    }
    Result.push_back(S.substr(Start, P - Start));
    Start = P + 1;
  }
}

bool StartsWithNoCase(std::string_view S, std::string_view Prefix) {
  return S.size() >= Prefix.size() && rtl::SameText(S.substr(0, Prefix.size()), Prefix);
}

}  // namespace

// ---- Pending I/O error --------------------------------------------------------

int IOResultKeep() { return rtl::InOutRes; }

// The result is true in every case and does not tell whether an error was pending.
bool IOResultReset() {
  rtl::InOutRes = 0;
  return true;
}

// ---- Blocks -------------------------------------------------------------------

int32_t BlockReadSafe(TFileRec& F, void* Buf, int32_t Count, int32_t& Result) {
  // ReadCore gives at most Count, so narrowing back to 32 bits loses nothing.
  Result = static_cast<int32_t>(ReadCore(F, Buf, Count));
  return Result;
}
uint32_t BlockReadSafe(TFileRec& F, void* Buf, uint32_t Count, uint32_t& Result) {
  Result = static_cast<uint32_t>(ReadCore(F, Buf, Count));
  return Result;
}
void BlockReadSafe(TFileRec& F, void* Buf, int64_t Count, int64_t& Result) {
  Result = ReadCore(F, Buf, Count);
}
void BlockReadSafe(TFileRec& F, void* Buf, uint64_t Count, uint64_t& Result) {
  Result = static_cast<uint64_t>(ReadCore(F, Buf, ClampCount(Count)));
}
// The forms without a Result parameter demand the full Count and raise when it is not reached; the
// forms with one report a short transfer there and raise for I/O errors only.
void BlockReadSafe(TFileRec& F, void* Buf, int32_t Count) { ReadExact(F, Buf, Count); }
void BlockReadSafe(TFileRec& F, void* Buf, uint32_t Count) { ReadExact(F, Buf, Count); }
void BlockReadSafe(TFileRec& F, void* Buf, uint64_t Count) { ReadExact(F, Buf, ClampCount(Count)); }

void BlockWriteSafe(TFileRec& F, const void* Buf, int32_t Count, int32_t& Result) {
  Result = static_cast<int32_t>(WriteCore(F, Buf, Count));
}
void BlockWriteSafe(TFileRec& F, const void* Buf, uint32_t Count, uint32_t& Result) {
  Result = static_cast<uint32_t>(WriteCore(F, Buf, Count));
}
void BlockWriteSafe(TFileRec& F, const void* Buf, uint64_t Count, uint64_t& Result) {
  Result = static_cast<uint64_t>(WriteCore(F, Buf, ClampCount(Count)));
}
void BlockWriteSafe(TFileRec& F, const void* Buf, int32_t Count) { WriteExact(F, Buf, Count); }
void BlockWriteSafe(TFileRec& F, const void* Buf, uint32_t Count) { WriteExact(F, Buf, Count); }
void BlockWriteSafe(TFileRec& F, const void* Buf, int64_t Count) { WriteExact(F, Buf, Count); }
void BlockWriteSafe(TFileRec& F, const void* Buf, uint64_t Count) {
  WriteExact(F, Buf, ClampCount(Count));
}

// ---- Whole files ------------------------------------------------------------

AnsiString LoadFileToString(std::string_view FileName, bool FDelete, bool UTF8, bool RemoveBOM,
                            bool* pError, int* pErrorCode) {
  // Failure is set first so that each early way out, an exception from the close included, already
  // reports it. An empty name therefore ends with pError true and pErrorCode 0.
  if (pError) *pError = true;
  if (pErrorCode) *pErrorCode = 0;
  AnsiString Result;
  if (FileName.empty()) return Result;
  bool ReadAll = false;
  int Code = 0;
  {
    TFileRec F;
    FileUnit::AssignFileUTF8(F, FileName, UTF8);
    FileUnit::ResetFileUTF8(F, 0, 1, UTF8);
    if (IOResultKeep() == 0) {
      int64_t Read = 0;
      try {
        // The size is taken once: bytes appended during the read are not picked up, and a file
        // that shrinks meanwhile makes ReadAll false.
        const int64_t Size = FileUnit::FileSize64(F);
        CheckPending();
        Result.resize(static_cast<size_t>(Size));
        BlockReadSafe(F, Result.data(), Size, Read);
        ReadAll = Read == Size;
      } catch (const rtl::EInOutError& E) {
        // A failed read gives what was read so far; the error is in pError.
        Code = E.ErrorCode;
      } catch (...) {
        // Exceptions without an I/O code, such as running out of memory, are reported under the
        // general input/output error.
        Code = EIO;
      }
      // Cuts off the part of the buffer that was sized in advance but not filled.
      Result.resize(static_cast<size_t>(Read));
      CloseChecked(F);
    } else {
      // The code has to be fetched before the reset, which sets it to 0.
      Code = IOResultKeep();
      IOResultReset();
    }
  }
  if (RemoveBOM && Result.size() >= 3 && std::string_view(Result).substr(0, 3) == UTF8BOM)
    Result.erase(0, 3);
  // Deletes only after every byte was read, so a failed load keeps the file. An empty file counts
  // as fully read and is deleted too.
  if (FDelete && ReadAll) FileUnit::DeleteFileUTF8(FileName, UTF8);
  if (pError) *pError = !ReadAll;
  // A read that merely came up short has no code, so pErrorCode can be 0 while pError is true;
  // pError is the one to test.
  if (pErrorCode) *pErrorCode = ReadAll ? 0 : Code;
  return Result;
}

// The content is neither converted nor checked here: the call behaves exactly like
// LoadFileToString with the same arguments.
AnsiString LoadFileToUTF8String(std::string_view FileName, bool FDelete, bool UTF8, bool RemoveBOM,
                                bool* pError, int* pErrorCode) {
  return LoadFileToString(FileName, FDelete, UTF8, RemoveBOM, pError, pErrorCode);
}

// On true F is open and the caller must close it. On false F is not open and the error is still
// pending, so the caller has to clear it. Append to a file that cannot be opened falls through to
// creating it.
bool OpenBinaryFile(TFileRec& F, std::string_view FileName, bool Append, bool UTF8) {
  FileUnit::AssignFileUTF8(F, FileName, UTF8);
  if (Append) {
    FileUnit::ResetFileUTF8(F, 2, 1, UTF8);
    if (IOResultKeep() == 0) {
      const int64_t Size = FileUnit::FileSize64(F);
      // Moves to the end so that the writes follow the existing content.
      if (IOResultKeep() == 0) FileUnit::Seek64(F, Size);
      const int Code = IOResultKeep();
      if (Code == 0) return true;
      // Opened but not positioned: never truncate an existing file here.
      rtl::CloseFile(F);
      // The close may change the pending error, so the code that explains the failure is put back
      // for the caller.
      rtl::InOutRes = Code;
      return false;
    }
    IOResultReset();
  }
  FileUnit::RewriteFileUTF8(F, 1, UTF8);
  // A first failure is answered by creating the folder of the file and trying once more. The error
  // of the second attempt stays pending and decides the result.
  if (IOResultKeep() != 0) {
    IOResultReset();
    const std::string_view Folder = FilePath(FileName);
    if (!Folder.empty()) CheckDir(Folder, UTF8);
    FileUnit::RewriteFileUTF8(F, 1, UTF8);
  }
  return IOResultKeep() == 0;
}

// A failed or short write gives false, while an error on closing raises; callers have to handle
// both.
bool SaveStringToFileInternal(std::string_view S, std::string_view FileName, bool Append,
                              bool UTF8) {
  TFileRec F;
  if (!OpenBinaryFile(F, FileName, Append, UTF8)) {
    IOResultReset();
    return false;
  }
  bool Result = true;
  if (!S.empty()) {
    // The exception is held back here so that the file is still closed below.
    try {
      Result = WriteCore(F, S.data(), static_cast<int64_t>(S.size())) ==
               static_cast<int64_t>(S.size());
    } catch (...) {
      Result = false;
    }
  }
  CloseChecked(F);
  return Result;
}

// Works in one of three ways: deleting the file for empty text, writing a temporary file and
// moving it over the target, or writing directly. The Safe way does not apply to Append, since the
// temporary file would lack the old content.
bool SaveStringToFile(std::string_view S, std::string_view FileName, bool DeleteIfEmpty, bool Append,
                      bool UTF8, bool Safe) {
  if (FileName.empty()) return false;
  const uint64_t Start = rtl::GetTickCount64();
  bool Result;
  if (DeleteIfEmpty && S.empty()) {
    Result = FileUnit::DeleteFileUTF8(FileName, UTF8);
  } else if (Safe && !Append) {
    // The temporary file sits beside the target under a fixed suffix, so two simultaneous safe
    // saves of one name would share it.
    const std::string Temp = std::string(FileName) + std::string(SafeSaveSuffix);
    bool Written;
    try {
      Written = SaveStringToFileInternal(S, Temp, false, UTF8);
    } catch (...) {
      // An exception must not leave the temporary file behind; it is passed on after the clean-up.
      FileUnit::DeleteFileUTF8(Temp, UTF8);
      throw;
    }
    // The target is replaced only after the new content was written and closed in full, so a
    // failed write leaves the old file as it was.
    Result = Written && FileUnit::MoveFile(Temp, FileName, UTF8);
    if (!Result) FileUnit::DeleteFileUTF8(Temp, UTF8);
  } else {
    Result = SaveStringToFileInternal(S, FileName, Append, UTF8);
  }
  if (ErrorLogUnit::PerformanceLogEnabled(6)) {
    const auto Elapsed = static_cast<int64_t>(rtl::GetTickCount64() - Start);
    ErrorLogUnit::PerformanceLogging(Elapsed,
                                     "SaveStringToFile " + std::string(FileName) + ", size=" +
                                         rtl::UIntToStr(S.size()) + " bytes",
                                     false);
  }
  return Result;
}

// ---- Paths ------------------------------------------------------------------

AnsiString RemoveDoublePathDelim(std::string_view Path) {
  AnsiString Result;
  Result.reserve(Path.size());
  size_t I = 0;
  // A leading pair is kept because it can mark a network path; later runs shrink to one. With "/"
  // as delimiter, "//srv//a///b" gives "//srv/a/b".
  if (Path.size() >= 2 && Path[0] == PathDelim && Path[1] == PathDelim) {
    Result.append(Path.substr(0, 2));
    I = 2;
  }
  for (; I < Path.size(); ++I) {
    if (Path[I] == PathDelim && !Result.empty() && Result.back() == PathDelim) continue;
    Result += Path[I];
  }
  return Result;
}

// An empty Dir stays empty. Otherwise the text is first given a closing delimiter, then cleaned of
// doubled ones, and the closing one is taken off again when the caller does not want it.
AnsiString FormatDirectory(std::string_view Dir, bool LastCharBackSlash, bool SlashToBackSlash,
                           bool SlashesToPathDelim, bool aRemoveDoublePathDelim) {
  AnsiString Result(Dir);
  if (Result.empty()) return Result;
  // Both flags have the same effect here: each backslash becomes the platform's delimiter.
  if (SlashToBackSlash || SlashesToPathDelim) std::replace(Result.begin(), Result.end(), '\\', PathDelim);
  if (Result.back() != '\\' && Result.back() != '/') Result += PathDelim;
  if (aRemoveDoublePathDelim) Result = RemoveDoublePathDelim(Result);
  // There is at least one character to remove, since a delimiter was ensured above; the root "/"
  // alone becomes an empty text.
  if (!LastCharBackSlash) Result.pop_back();
  return Result;
}

// Either kind of leading slash counts, and so does a colon at any position, which covers drive
// letters and names with a scheme.
bool IsFullPath(std::string_view Path) {
  if (Path.empty()) return false;
  return Path[0] == '/' || Path[0] == '\\' || Path.find(':') != std::string_view::npos;
}

bool CheckDir(std::string_view Value, bool UTF8) {
  if (FileUnit::DirectoryExists(Value, UTF8)) return true;
  // The missing levels, longest first; they are created shortest first.
  std::vector<std::string> Missing;
  // Walks up until an existing folder is met. For "/a/b/c/" with only "/a" present, Missing
  // becomes "/a/b/c", "/a/b" and is then created in reverse, because a folder needs its parent
  // first.
  std::string Level(Value);
  for (;;) {
    while (!Level.empty() && Level.back() == PathDelim) Level.pop_back();
    if (Level.empty() || FileUnit::DirectoryExists(Level, UTF8)) break;
    Missing.push_back(Level);
    const std::string Parent(FilePath(Level));
    if (Parent == Level) break;
    Level = Parent;
  }
  // The outcome of the single creations is not looked at; the last existence test decides, so a
  // folder made by another process in the meantime counts as success.
  for (auto It = Missing.rbegin(); It != Missing.rend(); ++It) FileUnit::CreateDirUTF8(*It, UTF8);
  return FileUnit::DirectoryExists(Value, UTF8);
}

// ---- Versions ---------------------------------------------------------------

namespace {

// Packs a version into one number that compares in version order. The weights leave two digits
// each for the second field and for both halves of the third, and six for the fourth: "5.1.2-3.45"
// becomes 5010203000045. Larger fields spill into their neighbour.
int64_t VersionNumber(std::string_view Text) {
  // The first four '.'-separated fields of the first word (read often, by
  // the versit objects per card: no allocation).
  size_t B = 0;
  while (B < Text.size() && Text[B] == ' ') ++B;
  size_t E = B;
  while (E < Text.size() && Text[E] != ' ') ++E;
  const std::string_view First = Text.substr(B, E - B);
  std::string_view Fields[4];
  // Fields that are absent stay empty, and whatever follows a fourth dot is ignored.
  for (size_t K = 0, Start = 0; K < 4; ++K) {
    const size_t P = First.find('.', Start);
    if (P == std::string_view::npos) {
      Fields[K] = First.substr(Start);
      break;
    }
    Fields[K] = First.substr(Start, P - Start);
    Start = P + 1;
  }
  auto Field = [&](size_t I) -> std::string_view { return Fields[I]; };
  const std::string_view F2 = Field(2);
  // The third field may carry a sub-number after a dash: "2-3" is weighed as 2 and 3 separately.
  const size_t Dash = F2.find('-');
  const std::string_view F2a = Dash == std::string_view::npos ? F2 : F2.substr(0, Dash);
  const std::string_view F2b = Dash == std::string_view::npos ? std::string_view() : F2.substr(Dash + 1);
  auto Num = [](std::string_view S) {
    return static_cast<uint64_t>(static_cast<int64_t>(Numbers::StrToNum(S)));
  };
  // Unsigned arithmetic: absurdly large fields wrap instead of overflowing.
  const uint64_t N = Num(Field(0)) * 1000000000000ull + Num(Field(1)) * 10000000000ull +
                     Num(F2a) * 100000000ull + Num(F2b) * 1000000ull + Num(Field(3));
  return static_cast<int64_t>(N);
}

// What the second word of a version text says: "rc4" marks a release candidate, "(567)" a build,
// anything else counts as no mark.
enum class TMark { None, ReleaseCandidate, Build };

TMark MarkOf(std::string_view W) {
  if (StartsWithNoCase(W, "rc")) return TMark::ReleaseCandidate;
  if (!W.empty() && W[0] == '(') return TMark::Build;
  return TMark::None;
}

}  // namespace

bool IsRcVersion(std::string_view FHaveVersion) { return StartsWithNoCase(Word(FHaveVersion, 1), "rc"); }

// True when the version at hand is at least the required one. The packed numbers decide first; the
// second words matter only when the numbers are equal and CompareNB is set.
bool CompareVersion(std::string_view FHaveVersion, std::string_view FRequireVersion, bool CompareNB) {
  const int64_t Have = VersionNumber(FHaveVersion);
  const int64_t Require = VersionNumber(FRequireVersion);
  if (!CompareNB || Have != Require) return Have >= Require;
  const std::string_view HaveWord = Word(FHaveVersion, 1);
  const std::string_view RequireWord = Word(FRequireVersion, 1);
  const TMark HaveMark = MarkOf(HaveWord);
  const TMark RequireMark = MarkOf(RequireWord);
  // With equal numbers, a version without a mark ranks above every marked one, so it meets any
  // requirement; the next line is the reverse case.
  if (HaveMark == TMark::None) return true;
  if (RequireMark == TMark::None) return false;
  // Here one side is a release candidate and the other a build, and the release candidate ranks
  // higher.
  if (HaveMark != RequireMark) return HaveMark == TMark::ReleaseCandidate;
  // Build words are compared as text, so their order follows the numbers only while these have the
  // same number of digits.
  if (HaveMark == TMark::Build) return rtl::CompareStr(HaveWord, RequireWord) >= 0;
  // Skips the two letters of "rc" and compares numerically, so "rc10" ranks above "rc9".
  return Numbers::StrToNum(HaveWord.substr(2)) >= Numbers::StrToNum(RequireWord.substr(2));
}

// ---- Command line -----------------------------------------------------------------

namespace {

// The process's own command line, rebuilt from its argument vector.
std::string OwnCommandLine() {
  std::string Result;
  for (const std::string& Arg : rtl::ProcessArguments()) {
    std::string A;
    // An empty argument is written as a pair of quotes, which GetParamPChar skips, so it does not
    // appear in the parameter list.
    bool Quote = Arg.empty();
    for (char C : Arg) {
      // The syntax read by GetParamPChar has no escape for a quote, so quotes inside an argument
      // are dropped rather than allowed to break the splitting.
      if (C == '"') continue;
      if (static_cast<unsigned char>(C) <= 32) Quote = true;
      A += C;
    }
    if (!Result.empty()) Result += ' ';
    Result += Quote ? "\"" + A + "\"" : A;
  }
  return Result;
}

// Every parameter of P up to the first empty one; [0] is the program.
std::vector<std::string> ParamList(const char* P) {
  // Own has to outlive the loop, because P points into its buffer when the caller passed null.
  std::string Own;
  if (!P) {
    Own = OwnCommandLine();
    P = Own.c_str();
  }
  std::vector<std::string> Result;
  for (;;) {
    std::string Param;
    P = GetParamPChar(P, Param);
    if (Param.empty()) break;
    Result.push_back(std::move(Param));
  }
  return Result;
}

bool IsQuote(const char* P) { return *P == '"'; }
// The zero byte is not a blank, which is what stops the skipping loop at the end of the text.
// Control characters do count as blanks.
bool IsBlank(const char* P) { return *P != 0 && static_cast<unsigned char>(*P) <= 32; }

}  // namespace

// Cuts the next parameter into Param and returns the position just behind it, to be passed in
// again for the following one. Quotes may start in the middle and are removed: /x="a b" c gives
// /x=a b first and c next. An empty Param tells callers to stop.
const char* GetParamPChar(const char* P, AnsiString& Param) {
  Param.clear();
  if (!P) return P;
  for (;;) {
    while (IsBlank(P)) ++P;
    // Empty quoted pairs are stepped over here, because an empty Param would be taken for the end
    // of the text.
    if (IsQuote(P) && IsQuote(P + 1))
      P += 2;
    else
      break;
  }
  // The unsigned comparison keeps bytes of 128 and above, as in UTF-8 text, inside the parameter;
  // as signed characters they would be negative and end it.
  while (static_cast<unsigned char>(*P) > 32) {
    if (IsQuote(P)) {
      ++P;
      while (*P != 0 && !IsQuote(P)) Param += *P++;
      // An unclosed quote runs to the end of the text, and the terminating zero must not be
      // stepped over.
      if (*P != 0) ++P;
    } else {
      Param += *P++;
    }
  }
  return P;
}

int GetParamCount(const char* P) {
  const auto List = ParamList(P);
  // The program name at index 0 is not counted.
  return List.empty() ? 0 : static_cast<int>(List.size() - 1);
}

AnsiString GetParamStr(int Index, const char* P) {
  // Index 0 gives the name of the running program even when P holds another command line.
  if (Index == 0) return rtl::ProgramFileName();
  if (Index < 0) return {};
  const auto List = ParamList(P);
  return static_cast<size_t>(Index) < List.size() ? List[static_cast<size_t>(Index)] : AnsiString();
}

// Finds the first matching switch, written with one or two leading "-" or "/". The value follows
// "=" or is the next parameter: "-mode=x" and "--mode x" both give "x". Value is empty when the
// switch is absent or stands last without "=".
bool FindCmdLineSwitchValue(std::string_view Switch, AnsiString& Value, bool CaseSensitive,
                            const char* P) {
  const AnsiString Wanted = CaseSensitive ? AnsiString(Switch) : rtl::LowerCase(Switch);
  const auto List = ParamList(P);
  for (size_t I = 1; I < List.size(); ++I) {
    std::string_view Rest = List[I];
    if (Rest.size() < 2 || (Rest[0] != '-' && Rest[0] != '/')) continue;
    Rest.remove_prefix(1);
    if (!Rest.empty() && (Rest[0] == '-' || Rest[0] == '/')) Rest.remove_prefix(1);
    std::string_view Name = Rest;
    AnsiString Found;
    const size_t Eq = Rest.find('=');
    if (Eq != std::string_view::npos) {
      Name = Rest.substr(0, Eq);
      Found = AnsiString(Rest.substr(Eq + 1));
    } else if (I + 1 < List.size()) {
      // The following parameter is taken as the value even if it looks like a switch itself, and
      // it is still examined as a switch when the loop reaches it.
      Found = List[I + 1];
    }
    const AnsiString Key = CaseSensitive ? AnsiString(Name) : rtl::LowerCase(Name);
    if (Key == Wanted) {
      Value = std::move(Found);
      return true;
    }
  }
  Value.clear();
  return false;
}

// ---- Processes ----------------------------------------------------------------

namespace {

// What is to be spawned: the program with its arguments, plus options such as the working folder
// and the redirected descriptors.
struct TCommand {
  std::vector<std::string> Argv;
  rtl::TSpawnOptions Options;
};

// Splits the command part of FPath (before a "|" with credentials) into an
// argument vector of OS strings. False when there is no program.
bool ParseCommand(std::string_view FPath, std::string_view WorkingDir, bool UTF8, TCommand& Cmd) {
  std::string_view Line = FPath;
  // The first bar counts even inside quotes, so an argument that contains one has to go through
  // the forms that take an argument vector.
  const size_t Bar = FPath.find('|');
  if (Bar != std::string_view::npos) {
    Line = FPath.substr(0, Bar);
    ErrorLogUnit::ErrorLog(
        "ExecuteModal: starting a program as another user is not supported on this platform; "
        "the program runs as the current user");
  }
  const std::string OSLine = rtl::OSPath(Line, UTF8);
  const char* P = OSLine.c_str();
  for (;;) {
    std::string Param;
    P = GetParamPChar(P, Param);
    if (Param.empty()) break;
    Cmd.Argv.push_back(std::move(Param));
  }
  if (!WorkingDir.empty()) Cmd.Options.WorkingDir = rtl::OSPath(WorkingDir, UTF8);
  return !Cmd.Argv.empty();
}

void AssignToJob(bool AssignToJobObject, int Pid) {
  // The pointer is copied so that the test and the call use the same value even if the global
  // changes in between.
  const TJobObjectHook Hook = SystemUnit_GlobalJobObject;
  if (AssignToJobObject && Hook) Hook(Pid);
}

}  // namespace

namespace {

// Starts Cmd and, unless NoModal, waits up to Wait ms for it (killing it on
// time-out); see `ExecuteModal`.
bool RunCommand(const TCommand& Cmd, uint32_t& ErrorCode, uint32_t Wait, bool NoModal, bool AssignToJobObject,
                TProcessInformation* pPI) {
  int Err = 0;
  const int Pid = rtl::SpawnProcess(Cmd.Argv, Cmd.Options, Err);
  // False is returned only when the program could not be started; what happens to it afterwards
  // shows in ErrorCode.
  if (Pid < 0) return false;
  if (pPI) {
    // The process id serves as the handle too, and there is no thread to report.
    pPI->hProcess = Pid;
    pPI->hThread = 0;
    pPI->dwProcessId = static_cast<uint32_t>(Pid);
    pPI->dwThreadId = 0;
  }
  AssignToJob(AssignToJobObject, Pid);
  if (!NoModal) {
    uint32_t Code = 0;
    // A result of 1 means that the child ended and 0 that the time ran out. Unless it ended,
    // ErrorCode keeps the INFINITE set by ExecuteModal, as it does with NoModal, where nobody
    // waits.
    const int Rc = rtl::WaitForProcess(Pid, Wait, Code);
    if (Rc == 1) {
      ErrorCode = Code;
    } else if (Rc == 0) {
      uint32_t Ignored = 0;
      rtl::TerminateProcess(Pid, TerminatedExitCode, Ignored);
    }
  }
  return true;
}

}  // namespace

bool ExecuteModal(std::string_view FPath, uint32_t& ErrorCode, int /*FShow*/, uint32_t Wait,
                  bool NoModal, bool AssignToJobObject, TProcessInformation* pPI,
                  std::string_view WorkingDir, bool UTF8) {
  // Set before anything can fail, so that INFINITE stands for "no exit code known" on each path
  // that does not learn one.
  ErrorCode = INFINITE;
  try {
    TCommand Cmd;
    if (!ParseCommand(FPath, WorkingDir, UTF8, Cmd)) return false;
    return RunCommand(Cmd, ErrorCode, Wait, NoModal, AssignToJobObject, pPI);
  } catch (...) {
    return false;
  }
}

bool ExecuteModal(const std::vector<std::string>& Argv, uint32_t& ErrorCode, uint32_t Wait) {
  ErrorCode = INFINITE;
  try {
    if (Argv.empty() || Argv[0].empty()) return false;
    TCommand Cmd;
    // The arguments go over as separate strings, so blanks, quotes and bars in them are not
    // interpreted.
    Cmd.Argv = Argv;
    return RunCommand(Cmd, ErrorCode, Wait, false, false, nullptr);
  } catch (...) {
    return false;
  }
}

namespace {

// Starts Cmd with standard input from /dev/null and standard output (and
// standard error too, when MergeStdErr) into one pipe, and collects what
// arrives (see `ExecuteModalOutput`); MaxOutput 0 = no limit.
bool RunCollectingOutput(TCommand& Cmd, uint32_t& ErrorCode, AnsiString& Output, uint32_t Wait,
                         bool AssignToJobObject, bool RespectWait, bool MergeStdErr, std::size_t MaxOutput) {
  Output.clear();
  ErrorCode = 0;
  int ReadFd = -1, WriteFd = -1;
  try {
    if (!rtl::CreatePipe(ReadFd, WriteFd)) return false;
    Cmd.Options.StdOutFd = WriteFd;
    if (MergeStdErr) Cmd.Options.StdErrFd = WriteFd;
    // A child that reads its standard input gets end of file at once instead of waiting for input
    // that would not come.
    Cmd.Options.NullStdIn = true;
    int Err = 0;
    const int Pid = rtl::SpawnProcess(Cmd.Argv, Cmd.Options, Err);
    // This process must give up its own write end; otherwise the pipe would keep a writer and
    // reading would not see the end when the child finishes.
    rtl::CloseFd(WriteFd);
    if (Pid < 0) {
      rtl::CloseFd(ReadFd);
      return false;
    }
    AssignToJob(AssignToJobObject, Pid);
    const uint64_t Start = rtl::GetTickCount64();
    // Without a time limit the loop goes straight to the blocking read and runs until the writers
    // close the pipe or MaxOutput is exceeded.
    const bool Timed = RespectWait && Wait != INFINITE;
    char Buf[2048];
    bool WritersEnded = false;
    try {
      for (;;) {
        if (Timed) {
          bool Ready = false;
          for (;;) {
            const uint64_t Elapsed = rtl::GetTickCount64() - Start;
            if (Elapsed > Wait) break;
            // The added 1 keeps the poll time above zero when Elapsed equals Wait. With Wait 250
            // and 200 ms gone, the poll lasts at most 51 ms; longer remainders are waited for in
            // slices of 100 ms.
            const uint64_t Left = Wait - Elapsed + 1;
            const int Rc = rtl::PollReadable(ReadFd, static_cast<int>(std::min<uint64_t>(Left, 100)));
            if (Rc < 0) {
              WritersEnded = true;
              break;
            }
            if (Rc > 0) {
              Ready = true;
              break;
            }
          }
          // Reached when the time is up or polling failed; only the latter sets WritersEnded and
          // so earns the child its grace time below.
          if (!Ready) break;
        }
        const long N = rtl::ReadFd(ReadFd, Buf, sizeof Buf);
        if (N <= 0) {
          WritersEnded = true;
          break;
        }
        // Output that exactly fills the limit is still accepted; the first byte beyond it ends the
        // collecting, and the child is then stopped. With a limit of 3000, a first block of 2048
        // bytes leaves room for 952 of the next.
        if (MaxOutput && Output.size() + static_cast<size_t>(N) > MaxOutput) {
          Output.append(Buf, MaxOutput - Output.size());
          break;
        }
        Output.append(Buf, static_cast<size_t>(N));
      }
    } catch (...) {
      // Out of memory while collecting: keep what arrived.
    }
    uint32_t Code = TerminatedExitCode;
    // A child that closed its output is usually about to end (many programs
    // close standard output themselves before they exit): give it a moment
    // so that its own exit code is reported, not a kill.
    if (WritersEnded) {
      uint64_t Grace = OutputEndGraceMs;
      if (Timed) {
        const uint64_t Elapsed = rtl::GetTickCount64() - Start;
        // The grace time must not stretch the caller's limit: with Wait 1000 and 900 ms gone, at
        // most 100 ms remain.
        Grace = Elapsed >= Wait ? 0 : std::min<uint64_t>(Grace, Wait - Elapsed);
      }
      if (rtl::WaitForProcess(Pid, static_cast<uint32_t>(Grace), Code) == 1) {
        ErrorCode = Code;
        rtl::CloseFd(ReadFd);
        return true;
      }
    }
    // A child stopped here, or one whose end cannot be learned, has no exit
    // code: it must not read as 0 (success).
    ErrorCode = rtl::TerminateProcess(Pid, TerminatedExitCode, Code) ? Code : INFINITE;
    rtl::CloseFd(ReadFd);
    return true;
  } catch (...) {
    rtl::CloseFd(ReadFd);
    rtl::CloseFd(WriteFd);
    return false;
  }
}

}  // namespace

bool ExecuteModalOutput(std::string_view FPath, uint32_t& ErrorCode, int /*FShow*/,
                        AnsiString& Output, uint32_t Wait, bool AssignToJobObject,
                        std::string_view WorkingDir, bool UTF8, bool RespectWait) {
  Output.clear();
  ErrorCode = 0;
  try {
    TCommand Cmd;
    if (!ParseCommand(FPath, WorkingDir, UTF8, Cmd)) return false;
    // Standard error is merged into Output and the size is not limited; Wait bounds the reading
    // only when RespectWait is set.
    return RunCollectingOutput(Cmd, ErrorCode, Output, Wait, AssignToJobObject, RespectWait, true, 0);
  } catch (...) {
    return false;
  }
}

bool ExecuteArgvOutput(const std::vector<AnsiString>& Argv, uint32_t& ErrorCode, AnsiString& Output,
                       uint32_t Wait, std::size_t MaxOutput) {
  Output.clear();
  ErrorCode = 0;
  if (Argv.empty() || Argv[0].empty()) return false;
  try {
    TCommand Cmd;
    Cmd.Argv = Argv;
    // In contrast to ExecuteModalOutput, the time limit applies in every case, standard error
    // stays out of Output, and MaxOutput caps the size.
    return RunCollectingOutput(Cmd, ErrorCode, Output, Wait, false, true, false, MaxOutput);
  } catch (...) {
    return false;
  }
}

// No account is checked here: the answer is false whatever the arguments. SetPrivilege likewise
// grants nothing.
bool IsLogonUser(std::string_view, std::string_view, std::string_view) { return false; }

bool SetPrivilege(std::string_view, bool) { return false; }

void* LoadSmartLibrary(std::string_view FModule) {
  if (FModule.empty()) return nullptr;
  std::string Full(FModule);
  // A relative name is resolved against the program's folder, so the current working directory has
  // no influence on which library is loaded.
  if (!IsFullPath(Full)) Full = rtl::ProgramFolder() + Full;
  return rtl::LoadLibrary(RemoveDoublePathDelim(Full));
}

bool SetDllDirectory(std::string_view lpPathName) { return rtl::SetDllDirectory(lpPathName); }

void SetMultiThread(bool IsMT) { IsMultiThread = IsMT; }

// P must come from malloc or its relatives, not from new. Null is allowed, and clearing P makes a
// second call harmless.
void FreeMemAndNil(void*& P) {
  std::free(P);
  P = nullptr;
}

// The 32-bit millisecond count wraps after about 49.7 days, so ticks have to be compared by
// difference, as LimitBandwidth does.
uint32_t GetTick() { return rtl::GetTickCount(); }

// ---- Folders, disks and names -------------------------------------------------

AnsiString GetSysPath(TSysPath SysPath, bool Blank, bool UTF8, int /*CSIDL*/) {
  AnsiString Result;
  // Only spTemp has a folder of its own. Other values, and an unknown temporary folder, give the
  // program's folder, or an empty text when Blank is set.
  if (SysPath == spTemp) Result = rtl::FromOSName(rtl::TempFolder(), UTF8);
  if (Result.empty() && !Blank) Result = rtl::FromOSName(rtl::ProgramFolder(), UTF8);
  if (!Result.empty()) Result = FormatDirectory(Result, true, false, false, true);
  return Result;
}

AnsiString GetWindowsTempPath(bool Blank, bool UTF8) { return GetSysPath(spTemp, Blank, UTF8); }
AnsiString GetWindowsPath(bool Blank, bool UTF8) { return GetSysPath(spWindows, Blank, UTF8); }
AnsiString GetWindowsSystemPath(bool Blank, bool UTF8) { return GetSysPath(spSystem, Blank, UTF8); }

int64_t GetDiskTotal(std::string_view Disk, bool UTF8) {
  // An empty Disk asks about the disk that holds the program.
  const std::string Path = Disk.empty() ? rtl::ProgramFolder() : rtl::OSPath(Disk, UTF8);
  return rtl::DiskTotalBytes(Path);
}

AnsiString GetDomainName(std::string_view Source) {
  const size_t P = Source.find("//");
  if (P == std::string_view::npos) return {};
  std::string_view Host = Source.substr(P + 2);
  // The path is cut off before the "@" is looked for, so one inside the path is not taken for the
  // end of the user part. A port number stays in the result.
  const size_t Slash = Host.find('/');
  if (Slash != std::string_view::npos) Host = Host.substr(0, Slash);
  const size_t At = Host.find('@');
  if (At != std::string_view::npos) Host.remove_prefix(At + 1);
  return AnsiString(Host);
}

AnsiString FormatFileName(std::string_view FName, bool Back) {
  AnsiString Result(FName);
  if (Back)
    std::replace(Result.begin(), Result.end(), '/', '\\');
  else
    std::replace(Result.begin(), Result.end(), '\\', '/');
  return Result;
}

// ---- Dates and times --------------------------------------------------------------

TDateTime JDToGregorian(int32_t FDate) {
  if (FDate == 0) return 0;
  // Shifts the day number so that 1 March of year 0 becomes day 1. Years that start in March have
  // the leap day at their end, which keeps the month lengths regular.
  int64_t J = static_cast<int64_t>(FDate) - 1721119;
  // Splits off 400-year cycles of 146097 days in quarter steps, which yields centuries; 1461 does
  // the same for four years and 153 for five months. Day 2451545 gives century 19, year 99, month
  // 10 and day 1.
  int64_t Y = (4 * J - 1) / 146097;
  J = 4 * J - 1 - 146097 * Y;
  int64_t D = J / 4;
  J = (4 * D + 3) / 1461;
  D = 4 * D + 3 - 1461 * J;
  D = (D + 4) / 4;
  int64_t M = (5 * D - 3) / 153;
  D = 5 * D - 3 - 153 * M;
  D = (D + 5) / 5;
  Y = 100 * Y + J;
  // Months count from March as 0, so 10 and 11 are January and February of the next calendar year:
  // month 10 of 1999 becomes January 2000.
  if (M < 10) {
    M += 3;
  } else {
    M -= 9;
    ++Y;
  }
  if (Y < 1 || Y > 9999) return 0;
  TDateTime Result = 0;
  if (!rtl::TryEncodeDate(static_cast<int>(Y), static_cast<int>(M), static_cast<int>(D), Result))
    return 0;
  return Result;
}

int32_t GregorianToJD(TDateTime FDate) {
  // A date of 0 stands for "no date" and maps to day number 0, as it does in JDToGregorian.
  if (FDate == 0 || !std::isfinite(FDate)) return 0;
  int Year = 0, Month = 0, Day = 0;
  rtl::DecodeDate(FDate, Year, Month, Day);
  if (Month < 1 || Month > 12) return 0;
  return GregorianDayToJD(Year, Month, Day);
}

int32_t GregorianDayToJD(int32_t Year, int32_t Month, int32_t Day) {
  // A is 1 for January and February, which moves them to the end of the previous year. For 1
  // January 2000, A is 1, Y is 6799 and M is 10, and the sum comes to 2451545. Month and Day are
  // not checked here.
  const int64_t A = (14 - Month) / 12;
  const int64_t Y = static_cast<int64_t>(Year) + 4800 - A;
  const int64_t M = Month + 12 * A - 3;
  return static_cast<int32_t>(Day + (153 * M + 2) / 5 + 365 * Y + Y / 4 - Y / 100 + Y / 400 - 32045);
}

uint32_t FileDateToUnixTime(int32_t DT) {
  double D = 0;
  // An invalid value raises here; FileDateToUnixTimeSafe turns that into 0.
  if (!rtl::FileDateToDateTime(DT, D))
    throw rtl::EConvertError("'" + rtl::IntToStr(DT) + "' is not a valid DOS date-time");
  return DateTimeToUnixTime(D);
}

uint32_t FileDateToUnixTimeSafe(int32_t DT) {
  if (DT == 0) return 0;
  try {
    return FileDateToUnixTime(DT);
  } catch (const rtl::Exception&) {
    return 0;
  }
}

TDateTime FileDateToDateTimeSafe(int32_t DT) {
  double D = 0;
  if (DT == 0 || !rtl::FileDateToDateTime(DT, D)) return 0;
  return D;
}

uint32_t DateTimeToUnixTime(TDateTime DT) {
  if (DT == 0 || !std::isfinite(DT)) return 0;
  // DT is local time, and the offset in minutes becomes a fraction of a day to reach UTC.
  const double GMT = DT - rtl::LocalUTCOffsetMinutes(DT) / 1440.0;
  const double Seconds = (GMT - rtl::UnixDateDelta) * rtl::SecsPerDay;
  // Times up to the start of 1970 give 0 and late ones the largest value, because converting a
  // double outside the range of uint32_t is undefined.
  if (Seconds <= 0) return 0;
  if (Seconds >= 4294967295.0) return 0xFFFFFFFFu;
  // Fractions of a day are rarely exact in binary, so cutting off instead of rounding could give a
  // time one second too early.
  return static_cast<uint32_t>(rtl::Round(Seconds));
}

TDateTime UnixTimeToDateTime(uint32_t L) {
  // 0 means "no time", so the first second of 1970 itself cannot be expressed.
  if (L == 0) return 0;
  const time_t T = static_cast<time_t>(L);
  std::tm Local{};
  long Offset = 0;
  // If the local time cannot be determined, the offset stays 0 and the result is in UTC.
  if (localtime_r(&T, &Local)) Offset = Local.tm_gmtoff;
  return rtl::UnixDateDelta + (static_cast<double>(L) + static_cast<double>(Offset)) / rtl::SecsPerDay;
}

TDateTime UnixTimeToDateTimeSafe(uint32_t L) {
  try {
    return UnixTimeToDateTime(L);
  } catch (...) {
    return 0;
  }
}

TDateTime MyStrToDate(std::string_view S) {
  std::string Text(S);
  int Year = 0, Month = 0, Day = 0;
  bool Have = false;
  if (Text.find('/') != std::string::npos) {
    // The parts are views into Text, so Text must not change while they are in use. Only the first
    // word counts, which drops a time of day after a blank.
    const auto Parts = Split(Word(Text, 0), '/');
    if (Parts.size() == 3) {
      Year = Numbers::StrToNum(Parts[0]);
      Month = Numbers::StrToNum(Parts[1]);
      Day = Numbers::StrToNum(Parts[2]);
      Have = true;
    } else {
      // With another number of slashes they are just removed, so "2024/0305" is read as "20240305"
      // below.
      Text.erase(std::remove(Text.begin(), Text.end(), '/'), Text.end());
    }
  }
  if (!Have) {
    std::string W(Word(Text, 0));
    // Without dashes the fields have fixed places: year in 1 to 4, month in 5 and 6, day in 7 and
    // 8. "2024-03-05" works, but "2024-3-5" shrinks to "202435", whose month 35 is refused, giving
    // 0.
    W.erase(std::remove(W.begin(), W.end(), '-'), W.end());
    Year = Numbers::StrToNum(rtl::Copy(W, 1, 4));
    Month = Numbers::StrToNum(rtl::Copy(W, 5, 2));
    Day = Numbers::StrToNum(rtl::Copy(W, 7, 2));
  }
  if (Year == 0) return 0;
  TDateTime Result = 0;
  if (!rtl::TryEncodeDate(Year, Month, Day, Result)) return 0;
  return Result;
}

// ---- Bandwidth ------------------------------------------------------------------

void LimitBandwidth(int64_t Length, TBandWidthInfo& Info) {
  // A limit of 0 or less means unlimited, and Info is left untouched.
  if (Info.Max <= 0) return;
  // Next 0 means nothing was charged yet; otherwise compare as a signed
  // difference so that a wrap of the tick counter never means a long sleep.
  if (Info.Next != 0) {
    // With Next at 5 just after a wrap and the counter still at 4294967290, the difference comes
    // out as 11 ms.
    const auto Ahead = static_cast<int32_t>(Info.Next - GetTick());
    if (Ahead > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ahead));
  }
  // Turns the size into the milliseconds it may take at Max bytes per second: 50000 bytes at
  // 100000 cost 500 ms. The next call sleeps that time off, so each transfer is paid for by the
  // one after it.
  const double Charge = static_cast<double>(Length) / Info.Max * 1000.0;
  // The charge is capped at the largest int32_t value so that the signed difference taken in the
  // next call still reads it as lying ahead.
  const uint32_t Ms = Charge <= 0 ? 0
                      : Charge >= static_cast<double>(std::numeric_limits<int32_t>::max())
                          ? static_cast<uint32_t>(std::numeric_limits<int32_t>::max())
                          : static_cast<uint32_t>(Charge);
  Info.Next = GetTick() + Ms;
}

// ---- Platform ---------------------------------------------------------------

bool IsWindowsNTFunc() { return false; }

void InitSystemUnit() {
  // Seeds the process-wide std::rand with whole seconds, so two processes started within the same
  // second get the same sequence.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  IsWindowsNT = IsWindowsNTFunc();
  SetMultiThread(true);
}

// Start-up acquires nothing that would have to be released.
void DoneSystemUnit() {}

}  // namespace SystemUnit
