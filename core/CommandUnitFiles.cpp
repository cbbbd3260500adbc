/*
 * Builds the server's mailbox, temporary and configuration paths, and wraps file operations so
 * that the caches follow what happens on disk. The copy, move and delete wrappers refuse paths
 * with ".." steps, do the disk work, drop stale small-file cache entries, and then report the
 * change to the directory cache and, on request, to IMAP. Sizes are read before the disk is
 * changed, because the directory cache is given differences. Those reports depend on a configured
 * mail path, while the lock tlStandard guards the name counter and the server string list. The
 * rest evaluates bracketed true/false texts and packs records as compressed Base64 text.
 */
#include "core/CommandUnitFiles.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <random>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/ZLibStreamUnit.h"
#include "accounts/PendingServices.h"  // DirectoryCacheUnit::GlobalDirectoryCache
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CorePending.h"  // IMAPUnit
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/SmallFilesCacheUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace CommandUnit {

// Changed under tlStandard in GetFileName. It wraps from 65535 to 0, and only its last four
// decimal digits reach a name.
uint16_t FileCount = 0;
std::string FullArchivePath;
std::string IncomingPath;
std::vector<TExternalDirEntry> ExternalDirectories;
// The file name CheckFileActiveUpdate tested last; a repeated call with the same name is answered
// false at once.
std::string FLastActiveUpdateID;
// Null means that no cache is in use, and invalidation then does nothing.
std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> SmallFilesCache{nullptr};
// Read under tlStandard by GetServerString, so code that changes the list while threads run must
// hold that lock too.
std::vector<TServerString> ServerStrings;
std::string GlobalServerString;

namespace {

constexpr char Delim = '/';

// An empty path stays empty; otherwise "no path" would become "/", the file system root.
std::string WithDelim(std::string S) {
  if (!S.empty() && S.back() != Delim) S += Delim;
  return S;
}

// The last character is kept, so "/" survives while "/a//" becomes "/a".
std::string WithoutDelim(std::string S) {
  while (S.size() > 1 && S.back() == Delim) S.pop_back();
  return S;
}

/// A path the file operations refuse: a NUL byte, or a ".." step.
bool UnsafePath(std::string_view Path) {
  // The system calls end a path at the NUL, so the file touched would differ from the one that was
  // checked.
  if (Path.find('\0') != std::string_view::npos) return true;
  size_t Start = 0;
  // Whole steps are compared, with both separators counting: "a\..\b" is refused, "a/..b" passes.
  // The "<=" lets an empty last step through, after which Start lies past the end and the loop
  // stops.
  while (Start <= Path.size()) {
    size_t End = Path.find_first_of("/\\", Start);
    if (End == std::string_view::npos) End = Path.size();
    if (Path.substr(Start, End - Start) == "..") return true;
    Start = End + 1;
  }
  return false;
}

/// A name component built from an account, domain or folder name: the
/// separators and NUL bytes are dropped.
std::string DropSeparators(std::string_view S) {
  // Dots survive: "../x" becomes "..x" and ".." stays "..", so callers must test for dot names
  // themselves.
  std::string R;
  R.reserve(S.size());
  for (char C : S)
    if (C != '/' && C != '\\' && C != '\0') R += C;
  return R;
}

// Without a mail path there are no mail folders to keep account of, so the wrappers skip most of
// the cache reports.
bool NoticesWanted() { return !StructureUnit::MailServer.MailPath.Str().empty(); }

DirectoryCacheUnit::TDirectoryCache& DirCache() { return DirectoryCacheUnit::GlobalDirectoryCache(); }

void CacheInvalidate(std::string_view FileName) {
  // The pointer is loaded once into a local, so it cannot become null between the test and the
  // call.
  if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load()) C->Invalidate(FileName);
}

void CacheInvalidateDirectory(std::string_view Path) {
  if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load()) C->InvalidateDirectory(Path);
}

/// Size of a file, -1 when missing.
int64_t FileSizeOf(std::string_view FileName, bool UTF8) {
  // -1 keeps a missing file apart from an empty one; callers use the sign to choose between a new
  // file and a size change.
  if (!FileUnit::FileExistsUTF8(FileName, UTF8)) return -1;
  return FileUnit::GetFileSizeUTF8(FileName, UTF8);
}

}  // namespace

// ---- Paths -------------------------------------------------------------------------------------

std::string GetMailPath() {
  const std::string P = StructureUnit::MailServer.MailPath.Str();
  if (P.empty()) return {};
  return WithDelim(GetServerRootPath(P));
}

std::string_view PathChars(TPlatform Platform) {
  // The sets differ only in "/". It is legal here on non-Windows hosts, which lets
  // FilterSystemPath run over a whole path without joining its folders.
  return Platform == StructureUnit::pWindows ? std::string_view("\"*/<>?|") : std::string_view("\"*<>?|");
}

std::string FilterSystemPath(std::string_view Mailbox, char Replace, std::string_view Special) {
  const std::string_view Chars = PathChars(HostPlatform);
  std::string R;
  R.reserve(Mailbox.size());
  for (char C : Mailbox) {
    if (Chars.find(C) != std::string_view::npos || Special.find(C) != std::string_view::npos) {
      // A NUL as Replace means drop: "a*b?" becomes "ab", and with '_' it becomes "a_b_".
      if (Replace != '\0') R += Replace;
    } else {
      R += C;
    }
  }
  return R;
}

std::string FilterTrailingDot(std::string_view Str) {
  // Trimmed first, so that a dot hidden behind blanks is found: "name. " becomes "name_", and ".."
  // becomes "._".
  std::string R = rtl::Trim(Str);
  if (!R.empty() && R.back() == '.') R.back() = '_';
  StringUnit::ReplaceReservedName(R);
  return R;
}

// The result is domain folder, optional sorting prefix and account folder, with a trailing
// delimiter. It is empty when no usable name is left, and callers must not treat that as a folder.
std::string CreateMailboxPath(std::string_view Domain, std::string_view Alias, std::string_view DomainPath) {
  const StructureUnit::TMailServer& M = StructureUnit::MailServer;
  // 1. The sorting prefix.
  std::string FS;
  if (M.UseMailboxPathSorting) {
    if (M.MailboxPathPrefix > 0)
      FS = rtl::Trim(FilterSystemPath(
          DropSeparators(std::string_view(Alias).substr(0, std::min<size_t>(Alias.size(), M.MailboxPathPrefix))),
          '\0', {}));
    // Grouping needs a group shorter than the prefix: prefix 4 with group 2 is split by
    // delimiters, while prefix 2 with group 2 stays one folder name and is checked for reserved
    // names.
    if (M.MailboxPathGroupChars > 0 && M.MailboxPathGroupChars < M.MailboxPathPrefix && !FS.empty()) {
      FS = StringUnit::PadString(FS, "", std::string(1, Delim), M.MailboxPathGroupChars, false, true);
    } else {
      StringUnit::ReplaceReservedName(FS);
    }
    // A piece of dots only would step out of the domain folder.
    std::string Safe;
    size_t Start = 0;
    while (Start < FS.size()) {
      size_t End = FS.find(Delim, Start);
      if (End == std::string::npos) End = FS.size();
      std::string Piece = FS.substr(Start, End - Start);
      // Turns "." into "_" and ".." into "._". Empty pieces are dropped below, so no doubled
      // delimiters arise.
      if (Piece == "." || Piece == "..") Piece = FilterTrailingDot(Piece);
      if (!Piece.empty()) Safe += Piece + Delim;
      Start = End + 1;
    }
    FS = Safe;
  }
  // 2. The domain folder.
  std::string Base(DomainPath);
  CheckPlatformPath(Base);
  if (Base.empty()) {
    const std::string D = rtl::Trim(FilterSystemPath(DropSeparators(Domain), '\0', {}));
    // A domain made up of filtered characters leaves D empty, and Base would then be "/", the file
    // system root.
    if (D.empty() || D == "." || D == "..") return {};
    Base = D + Delim;
  } else {
    Base = SystemUnit::FormatDirectory(Base);
  }
  // 3. The account's own folder.
  const std::string Raw = rtl::Trim(FilterSystemPath(DropSeparators(StructureUnit::GetMainAlias(Alias)), '\0', {}));
  // Tested on Raw, because FilterTrailingDot would turn ".." into "._" and hide it from this test.
  if (Raw.empty() || Raw == "." || Raw == "..") return {};
  // Dropping characters can create a step that was not there before: ".*." becomes "..". That is
  // why the path is checked after the filter and not before.
  std::string Result = FilterSystemPath(Base + FS + FilterTrailingDot(Raw) + Delim, '\0', {});
  // The domain folder of the record may hold characters the filter drops.
  if (UnsafePath(Result)) return {};
  return Result;
}

// Composes a name from folder, prefix, service ID, 14-digit time, four-digit counter and
// extension; it creates no file. Temp must bring its trailing delimiter and Ext its dot.
std::string GetFileName(std::string_view Temp, std::string_view Ext, bool NoCheck, std::string_view Prefix) {
  if (!NoCheck && !Temp.empty()) CheckDirWithUpdate(Temp, false);
  std::string Result;
  // Held over the seeding, the counter and the probing. Standard exceptions are swallowed below so
  // that the unlock is reached.
  ThreadLock(tlStandard, "CommandUnit_2302");
  try {
    // Two processes started in the same second must not count the same
    // names: the counter starts at a random value.
    static bool Seeded = false;
    if (!Seeded) {
      Seeded = true;
      FileCount = static_cast<uint16_t>(FileCount + std::random_device{}());
    }
    // Programs run outside the server share the system's temporary folder,
    // so a name in a folder may be taken already by another process: such a
    // name is passed over (at most one round of the counter).
    for (int Tries = 0; Tries < 10000; ++Tries) {
      ++FileCount;
      const std::string Time = rtl::FormatDateTime("yyyymmddhhnnss", rtl::Now());
      char Counter[8];
      // The remainder keeps the counter at four digits: 12345 gives "2345" and 7 gives "0007".
      std::snprintf(Counter, sizeof Counter, "%.4d", static_cast<int>(FileCount % 10000));
      if (StructureUnit::MailServer.FileNameEndsWithServerId)
        Result = std::string(Temp) + std::string(Prefix) + Time + Counter + FLocalServiceID + std::string(Ext);
      else
        Result = std::string(Temp) + std::string(Prefix) + FLocalServiceID + Time + Counter + std::string(Ext);
      struct stat St;
      // lstat does not follow links, so a dangling symbolic link still counts as a taken name.
      // Without a folder there is nothing to probe, and the first name is used.
      if (Temp.empty() || ::lstat(Result.c_str(), &St) != 0) break;
    }
  } catch (const std::exception&) {
  }
  ThreadUnlock(tlStandard);
  return Result;
}

std::string GetMailServerTempPath() {
  const ServicesFuncUnit::TServiceType Service = ServicesFuncUnit::CurrentServiceType;
  const std::string Temp = StructureUnit::MailServer.TempPath.Str();
  // A running service gets a subfolder of its own under the configured path. Without a service,
  // install path or configured path, the system's temporary folder serves.
  if (Service != ServicesFuncUnit::stNone && !InstallPath.empty() && !Temp.empty())
    return WithDelim(GetServerRootPath(Temp)) + ServicesFuncUnit::GetServiceName(Service) + Delim;
  // The error_code form reports a failure instead of throwing.
  std::error_code EC;
  std::string Sys = std::filesystem::temp_directory_path(EC).string();
  if (EC || Sys.empty()) Sys = "/tmp";
  return WithDelim(Sys);
}

std::string GetMailserverTempFileName(std::string_view Ext, bool NoCheck) {
  return GetFileName(GetMailServerTempPath(), Ext, NoCheck, {});
}

bool IsServerDir(std::string_view Fpath) {
  // Both sides end with a delimiter before they are compared; without it "/mail2" would pass as
  // lying below "/mail".
  const std::string P = WithDelim(std::string(Fpath));
  if (P.empty()) return false;
  const std::string Mail = GetMailPath();
  if (!Mail.empty() && IsSubDir(Mail, P, false, false)) return true;
  // The archive counts as a server folder only while automatic archiving is on.
  if (StructureUnit::MailServer.Config.EventLog.AutoArchive && !FullArchivePath.empty() &&
      IsSubDir(WithDelim(FullArchivePath), P, false, false))
    return true;
  for (const TExternalDirEntry& E : ExternalDirectories)
    if (!E.Path.empty() && IsSubDir(WithDelim(E.Path), P, false, false)) return true;
  return false;
}

void ParseDir(std::string_view Folder, std::string& Parent, std::string& Child) {
  std::string F(Folder);
  // One trailing delimiter is ignored: "/a/b/" gives parent "/a/" and child "b". A name without a
  // delimiter has an empty parent.
  if (!F.empty() && F.back() == Delim) F.pop_back();
  const size_t Pos = F.rfind(Delim);
  if (Pos == std::string::npos) {
    Parent.clear();
    Child = F;
  } else {
    Parent = F.substr(0, Pos + 1);
    Child = F.substr(Pos + 1);
  }
}

std::string ParentDir(std::string_view Folder) {
  std::string Parent, Child;
  ParseDir(Folder, Parent, Child);
  return Parent;
}

// A comparison of the texts as prefixes, ignoring case; the disk is not consulted. ParentFolder
// should end with a delimiter, or "/a" also matches "/ab".
bool IsSubDir(std::string_view ParentFolder, std::string_view SubFolder, bool NotEqual, bool DotNotation) {
  const std::string P = rtl::LowerCase(ParentFolder);
  std::string S = rtl::LowerCase(SubFolder);
  if (DotNotation && P == ".") return NotEqual ? S != "." : true;
  // Surplus trailing delimiters go first, so "/m//" is not taken for something longer than, and
  // thus below, "/m/".
  if (NotEqual) {
    while (S.size() >= 2 && S[S.size() - 1] == Delim && S[S.size() - 2] == Delim) S.pop_back();
    if (S.size() <= P.size()) return false;
  } else if (S.size() < P.size()) {
    return false;
  }
  return S.compare(0, P.size(), P) == 0;
}

std::string FormatPlatformPath(std::string_view Path, TPlatform Platform) {
  std::string R(Path);
  const char From = Platform == StructureUnit::pWindows ? '/' : '\\';
  const char To = Platform == StructureUnit::pWindows ? '\\' : '/';
  for (char& C : R)
    if (C == From) C = To;
  return R;
}

void CheckPlatformPath(std::string& Path) {
  const char Other = HostPlatform == StructureUnit::pWindows ? '/' : '\\';
  if (Path.find(Other) != std::string::npos) Path = FormatPlatformPath(Path, HostPlatform);
}

void AnsiCheckPlatformPath(std::string& Path) { CheckPlatformPath(Path); }

// Full paths come back as they are. Others are joined by plain concatenation to Path, or to
// ConfigPath when Path is empty, so the folder must end with a delimiter.
std::string GetFilePath(std::string_view FileName, std::string_view Path, bool, bool IgnoreBlank) {
  if (FileName.empty() && !IgnoreBlank) return {};
  std::string Name(FileName);
  CheckPlatformPath(Name);
  if (SystemUnit::IsFullPath(Name)) return Name;
  std::string Base(Path.empty() ? std::string_view(ConfigPath) : Path);
  CheckPlatformPath(Base);
  return Base + Name;
}

std::string GetContainedFilePath(std::string_view FileName) {
  if (FileName.empty()) return {};
  const std::string Full = GetFilePath(FileName);
  // Steps are refused before the prefix comparison, since "/cfg/../x" also begins with "/cfg/".
  if (Full.empty() || UnsafePath(Full)) return {};
  std::string Base = ConfigPath;
  CheckPlatformPath(Base);
  // With no configuration folder there is nothing to be contained in, so only relative names are
  // accepted.
  if (Base.empty()) return SystemUnit::IsFullPath(Full) ? std::string() : Full;
  if (Base.back() != Delim) Base += Delim;
  // The name must be longer than the folder, so the folder itself is refused; the delimiter at the
  // end of Base keeps "/cfg2/a" out of "/cfg/".
  if (Full.size() <= Base.size() || Full.compare(0, Base.size(), Base) != 0) return {};
  return Full;
}

std::string GetFileSubPath(std::string_view SubPath, std::string_view FileName) {
  std::string Name(FileName);
  CheckPlatformPath(Name);
  if (SystemUnit::IsFullPath(Name)) return Name;
  return GetFilePath(std::string(SubPath) + std::string(FileName));
}

std::string GetDoubleFilePath(std::string_view FileNames, std::string_view, bool SkipPlatformCheck, bool) {
  const size_t Semi = FileNames.find(';');
  const std::string_view First = FileNames.substr(0, Semi);
  // A single name leaves the second part empty, and the result still carries the separator:
  // "a.txt" gives the full path of a.txt followed by ";".
  const std::string_view Second = Semi == std::string_view::npos ? std::string_view() : FileNames.substr(Semi + 1);
  return GetFilePath(First, {}, SkipPlatformCheck, false) + ";" + GetFilePath(Second, {}, SkipPlatformCheck, false);
}

std::string GetLocalServer() {
  const std::string BindIP = StructureUnit::GetSystemBindIP();
  // The bind setting may be a list; "first;second" gives "first".
  std::string Result = rtl::Trim(std::string_view(BindIP).substr(0, BindIP.find(';')));
  if (Result.empty()) Result = "localhost";
  return Result;
}

// ---- File operations with notices --------------------------------------------------------------

bool CopyFileWithUpdate(std::string_view FileName, std::string_view DestName, bool fFailIfExists, bool UTF8,
                        bool UseTemp, bool UpdateIMAP) {
  if (UnsafePath(FileName) || UnsafePath(DestName)) return false;
  const bool Notices = NoticesWanted();
  int64_t OldSize = -1;
  // Must be read before the copy overwrites the file. With fFailIfExists a successful copy had no
  // old file, so -1 stands.
  if (Notices && !fFailIfExists && IsServerDir(ParentDir(DestName))) OldSize = FileSizeOf(DestName, UTF8);
  if (!FileUnit::CopyFile(FileName, DestName, fFailIfExists, UTF8, UseTemp)) return false;
  CacheInvalidate(DestName);
  if (!Notices) return true;
  // The floor of 0 keeps the "missing" value -1 from being counted as a size.
  const int64_t NewSize = std::max<int64_t>(0, FileSizeOf(DestName, UTF8));
  // The last argument tells that the file was there before: 100 bytes replaced by 250 reports +150
  // with true, while a new file of 250 reports 250 with false.
  if (OldSize >= 0)
    DirCache().AddFile(DestName, NewSize - OldSize, true);
  else
    DirCache().AddFile(DestName, NewSize, false);
  if (UpdateIMAP) IMAPUnit::UpdateIMAPFile(DestName, true);
  return true;
}

bool CopyDirectoryRecWithUpdate(std::string_view Base, std::string_view FPath, std::string_view Directory,
                                bool Recursive, bool Move, bool UTF8, std::string* sLog, bool UpdateIMAP) {
  if (UnsafePath(Base) || UnsafePath(FPath) || UnsafePath(Directory)) return false;
  const bool Done = UTF8 ? FileUnit::CopyDirectoryRecUTF8(Base, FPath, Directory, Recursive, Move, UTF8, sLog)
                         : FileUnit::CopyDirectoryRec(Base, FPath, Directory, Recursive, Move, UTF8, sLog);
  if (!Done) return false;
  // Plain concatenation, so Base must end with a delimiter.
  const std::string Source = std::string(Base) + std::string(Directory);
  // A copy leaves the source as it was; only a move makes its cached files stale.
  if (Move) CacheInvalidateDirectory(Source);
  if (!NoticesWanted()) return true;
  if (IsServerDir(FPath)) DirCache().CopyDirectory(Source, FPath, Recursive, Move);
  if (UpdateIMAP) IMAPUnit::UpdateIMAPDirectory(FPath, Recursive, true);
  return true;
}

bool DeleteDirRecWithUpdate(std::string_view Name, std::string_view Files, bool Rec, bool UTF8) {
  if (UnsafePath(Name) || UnsafePath(Files)) return false;
  const bool Done =
      UTF8 ? FileUnit::DeleteDirRecUTF8(Name, Files, Rec, UTF8) : FileUnit::DeleteDirRec(Name, Files, Rec, UTF8);
  if (!Done) return false;
  CacheInvalidateDirectory(WithDelim(std::string(Name)));
  // The parent is tested, not Name itself, so the folder removed must lie inside a server folder
  // to be reported.
  if (NoticesWanted() && IsServerDir(ParentDir(Name))) DirCache().DeleteDirectory(Name);
  return true;
}

bool DeleteFileWithUpdate(std::string_view FileName, bool UTF8, bool UpdateIMAP) {
  if (UnsafePath(FileName)) return false;
  // Read while the file still exists, because the directory cache has to subtract it afterwards.
  const int64_t Size = std::max<int64_t>(0, FileSizeOf(FileName, UTF8));
  if (!FileUnit::DeleteFileUTF8(FileName, UTF8)) return false;
  CacheInvalidate(FileName);
  if (!NoticesWanted()) return true;
  DirCache().DeleteFile(FileName, Size);
  if (UpdateIMAP) IMAPUnit::UpdateIMAPFile(FileName, true);
  return true;
}

namespace {

/// Makes one folder; errno tells why not.
bool MakeOneDir(const std::string& D, bool UTF8, int& Error) {
  const std::string OS = rtl::OSPath(D, UTF8);
  const bool Made = ::mkdir(OS.c_str(), 0777) == 0;
  // errno is taken directly after mkdir, before another call can overwrite it.
  Error = Made ? 0 : errno;
  return Made;
}

/// `ForceDirectories`; true when Dir itself was made by this call. The
/// folder is made first and its parents only when it is refused for a
/// missing parent: a new folder below an existing one costs one call, and
/// a folder that is there already (or a file in its place) is told by the
/// refusal, with nothing made.
bool ForceDirectoriesMade(std::string_view Dir, bool UTF8, std::vector<std::string>* Created) {
  std::string D(Dir);
  if (!D.empty() && D.back() == Delim) D.pop_back();
  // Paths under three characters, such as "/a", are not made. This also ends the recursion towards
  // the root.
  if (D.size() < 3) return false;
  int Error = 0;
  if (!MakeOneDir(D, UTF8, Error)) {
    if (Error != ENOENT) return false;
    const std::string Parent = WithoutDelim(ParentDir(D));
    // The outcome is ignored, since another process may have made the parent meanwhile; the second
    // attempt below decides.
    if (!Parent.empty() && Parent != D) ForceDirectoriesMade(Parent, UTF8, Created);
    if (!MakeOneDir(D, UTF8, Error)) return false;
  }
  // Reached only when this call made the folder, so an existing one is not counted twice. Parents
  // are finished first, so Created lists them before their children.
  DirCache().AddDirectory(D, 0);
  if (Created) Created->push_back(D);
  return true;
}

}  // namespace

void ForceDirectories(std::string_view Dir, bool UTF8, std::vector<std::string>* Created) {
  ForceDirectoriesMade(Dir, UTF8, Created);
}

bool CheckDirWithUpdate(std::string_view Value, bool UTF8, std::vector<std::string>* Created) {
  std::string P(Value);
  CheckPlatformPath(P);
  if (P.empty() || UnsafePath(P)) return false;
  // False may just mean that the folder was already there, so its existence decides the answer; a
  // plain file in its place gives false.
  if (ForceDirectoriesMade(P, UTF8, Created)) return true;
  return FileUnit::DirectoryExists(WithoutDelim(P), UTF8);
}

bool SaveStringToFileWithUpdate(std::string_view S, std::string_view FileName, bool DeleteIfEmpty, bool Append,
                                bool UTF8, bool Safe) {
  if (FileName.empty() || UnsafePath(FileName)) return false;
  const std::string Folder = ParentDir(FileName);
  if (!Folder.empty()) CheckDirWithUpdate(Folder, UTF8);
  // Taken before the write, as the reports below need the difference.
  const int64_t OldSize = FileSizeOf(FileName, UTF8);
  if (!SystemUnit::SaveStringToFile(S, FileName, DeleteIfEmpty, Append, UTF8, Safe)) return false;
  const int64_t Length = static_cast<int64_t>(S.size());
  // With 100 bytes on disk and 30 to save, an overwrite reports -70 and an append +30, both as an
  // existing file. Without an old file it reports 30 as a new one.
  if (DeleteIfEmpty && S.empty()) {
    // The file is gone, not emptied: one file less.
    if (OldSize >= 0) DirCache().DeleteFile(FileName, OldSize);
  } else if (OldSize < 0)
    DirCache().AddFile(FileName, Length, false);
  else if (Append)
    DirCache().AddFile(FileName, Length, true);
  else
    DirCache().AddFile(FileName, Length - OldSize, true);
  return true;
}

bool MoveFileWithUpdate(std::string_view FileName, std::string_view DestName, bool UTF8, bool UpdateIMAP) {
  std::string Source(FileName), Dest(DestName);
  CheckPlatformPath(Source);
  CheckPlatformPath(Dest);
  Source = WithoutDelim(Source);
  Dest = WithoutDelim(Dest);
  if (Source.empty() || Dest.empty() || UnsafePath(Source) || UnsafePath(Dest)) return false;
  // The kind of the source must be found out now, because after the move nothing is left under
  // that name.
  const bool Folder = FileUnit::DirectoryExists(Source, UTF8);
  const int64_t OldSize = Folder ? -1 : FileSizeOf(Dest, UTF8);
  if (!FileUnit::MoveFileQuick(Source, Dest, UTF8)) return false;
  if (Folder) {
    CacheInvalidateDirectory(WithDelim(Source));
    // The destination is dropped too, since files cached under that name may stem from before the
    // move.
    CacheInvalidateDirectory(WithDelim(Dest));
  } else {
    CacheInvalidate(Source);
    CacheInvalidate(Dest);
  }
  if (!NoticesWanted()) return true;
  if (Folder) {
    DirCache().CopyDirectory(WithDelim(Source), WithDelim(Dest), true, true);
    return true;
  }
  const int64_t Size = std::max<int64_t>(0, FileSizeOf(Dest, UTF8));
  // The last two arguments describe a replaced file: 500 bytes moved over 200 pass 500, true, 200;
  // without an old file they pass 500, false, 0.
  DirCache().MoveFile(Source, Dest, Size, OldSize >= 0, std::max<int64_t>(0, OldSize));
  if (UpdateIMAP) {
    // The queue carries UTF-8 names.
    IMAPUnit::UpdateIMAPFile(UTF8 ? Dest : rtl::AnsiToUTF8(Dest), true);
    IMAPUnit::UpdateIMAPFile(UTF8 ? Source : rtl::AnsiToUTF8(Source), true);
  }
  return true;
}

bool GetFileStatus(std::string_view FileName, int64_t& FSize, int64_t& FCount) {
  const int64_t Size = FileSizeOf(FileName, false);
  if (Size >= 0) {
    FSize = Size;
    FCount = 0;
  } else {
    FSize = 0;
    FCount = 1;
  }
  return true;
}

bool CheckFileActiveUpdate(const std::string& FileName) {
  if (FileName == FLastActiveUpdateID) return false;
  // Remembered before the subject is read, so a file without the marker is not opened again on an
  // immediate repeat.
  FLastActiveUpdateID = FileName;
  const std::string Subject = MimeUnit::GetFileHeaderExtString(FileName, "Subject: ");
  static constexpr std::string_view Marker = "Antivirus Active Update";
  // Only the start of the subject has to match, ignoring case; text after the marker is allowed.
  if (Subject.size() < Marker.size() || rtl::LowerCase(Subject.substr(0, Marker.size())) != rtl::LowerCase(Marker))
    return false;
  ++StructureUnit::MailServer.AVActiveUpdateID;
  // Saved before the message is posted, so a receiver that rereads the settings finds the new ID.
  // The domains are left out, and the size has no effect without an image.
  SaveConfig(true, false, "System/ActiveUpgradeTrigger", nullptr, -1);
  const bool Result = PipeUnit::PostServerMessage(ServicesFuncUnit::stControl, 1280, 0, 0);
  DoLog(ltSMTP, "SYSTEM", "Active Update %s", {Result ? "activated" : "could not be activated"},
        StructureUnit::ltDebug);
  return Result;
}

// ---- Other routines ----------------------------------------------------------------------------

std::string GetBracketString(bool FState, bool FOperator, int32_t BL, int32_t BR, bool FDoOperator) {
  // Builds one term for CheckBracketResult: a true state with FOperator and FDoOperator set and BL
  // = 2 gives "&((" followed by BracketTrue.
  std::string R;
  if (FDoOperator) R += FOperator ? '&' : '|';
  if (BL > 0) R.append(static_cast<size_t>(BL), '(');
  R += FState ? BracketTrue : BracketFalse;
  if (BR > 0) R.append(static_cast<size_t>(BR), ')');
  return R;
}

namespace {

/// Bracket groups nest at most this deep; deeper texts are false.
constexpr int MaxBracketDepth = 256;

/// Evaluates from Pos up to the end of the group (its ")" is consumed) or
/// of the text; Closed tells whether a ")" ended it.
bool GetBracketGroup(std::string_view S, size_t& Pos, int Depth, bool& Closed);

/// One item at Pos: a value character or a whole group.
bool GetBracketItem(std::string_view S, size_t& Pos, int Depth) {
  // A missing operand is false, so a text that ends in "&" comes out false.
  if (Pos >= S.size()) return false;
  const char C = S[Pos++];
  if (C == '(') {
    bool Closed = false;
    return GetBracketGroup(S, Pos, Depth + 1, Closed);
  }
  return C != BracketFalse;
}

// Works strictly from left to right, without precedence of "&" over "|". With T and F as values,
// T|T&F is read as (T|T)&F and gives false. Pos is shared by all levels, so the caller goes on
// behind the group.
bool GetBracketGroup(std::string_view S, size_t& Pos, int Depth, bool& Closed) {
  // Bounds the recursion and thus the stack use; depth 256 is still evaluated, 257 throws, and
  // CheckBracketResult turns that into false.
  if (Depth > MaxBracketDepth) throw std::exception();
  bool Result = false;
  Closed = false;
  while (Pos < S.size()) {
    const char C = S[Pos++];
    if (C == ')') {
      Closed = true;
      return Result;
    }
    if (C == '&') {
      // The item is read before it is combined. Inside the "&&" it would be skipped when Result is
      // false, and Pos would stay in front of it.
      const bool Item = GetBracketItem(S, Pos, Depth);
      Result = Result && Item;
    } else if (C == '|') {
      const bool Item = GetBracketItem(S, Pos, Depth);
      Result = Result || Item;
    } else if (C == '(') {
      // A group or value without an operator before it replaces the result so far, which is also
      // how the first term gets in.
      bool Inner = false;
      Result = GetBracketGroup(S, Pos, Depth + 1, Inner);
    } else {
      Result = C != BracketFalse;
    }
  }
  return Result;
}

}  // namespace

bool CheckBracketResult(std::string_view BracketResults) {
  if (BracketResults.empty()) return false;
  try {
    size_t Pos = 0;
    bool Closed = false;
    // Closed is not looked at here: an extra ")" at the top level ends the evaluation and the text
    // behind it is ignored, so with T as true "T)&F" is true.
    return GetBracketGroup(BracketResults, Pos, 0, Closed);
  } catch (...) {
    return false;
  }
}

void GetServerString(std::string_view IP, std::string& ServerString, std::string& DomainName) {
  // The defaults are set first, so an empty or unknown IP leaves them in place.
  ServerString = GlobalServerString;
  DomainName = StructureUnit::MailServer.Name.Str();
  TThreadLockGuard Lock(tlStandard, "CommandUnit_5813");
  if (IP.empty()) return;
  bool HaveDomain = false, HaveString = false;
  // The search goes on until both kinds are found, so a later entry of the same kind replaces an
  // earlier one up to that point.
  for (const TServerString& E : ServerStrings) {
    if (E.IP != IP) continue;
    if (E.IsDomainName) {
      DomainName = E.ServerString;
      HaveDomain = true;
    } else {
      ServerString = E.ServerString.substr(0, 127);
      HaveString = true;
    }
    if (HaveDomain && HaveString) break;
  }
}

// Strips leading lines whose fourth character is "-", the continuation mark of multi-line replies:
// "250-A", "250-B", "250 C" leaves "250 C". The last line stays because no line break follows it.
void GetEndOfCommandList(std::string& List) {
  while (List.find('\n') != std::string::npos && List.size() >= 4 && List[3] == '-')
    List.erase(0, List.find('\n') + 1);
}

std::string StructBackupExport(const void* Buffer, int32_t Size) {
  if (!Buffer || Size <= 0) return Base64::Base64Encode({});
  // The worst-case size for this input, so the output buffer cannot prove too small.
  uLongf Len = compressBound(static_cast<uLong>(Size));
  std::string Out(Len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(Out.data()), &Len, static_cast<const Bytef*>(Buffer),
                static_cast<uLong>(Size), Z_DEFAULT_COMPRESSION) != Z_OK)
    return {};
  // Len now holds the real compressed length; without the cut the unused zero bytes would be
  // encoded too.
  Out.resize(Len);
  return Base64::Base64Encode(Out);
}

namespace {

/// Inflates one zlib stream; empty when Data is not one (or inflates to
/// more than Limit bytes, which a record backup never does).
std::string Inflate(std::string_view Data, size_t Limit) {
  std::string Out;
  return ZLibStreamUnit::InflateLimited(Data, Limit, Out) ? Out : std::string();
}

}  // namespace

bool StructBackupImport(std::string_view Data, void* Buffer, int32_t Size) {
  const std::string Decoded = Base64::Base64Decode(Data);
  // The 65536 spare bytes let a record longer than Size still unpack, to be cut below. A negative
  // Size counts as 0.
  std::string Bytes = Inflate(Decoded, static_cast<size_t>(std::max<int32_t>(Size, 0)) + 65536);
  // Data that does not inflate within the limit is taken as an uncompressed record.
  if (Bytes.empty() && !Decoded.empty()) Bytes = Decoded;
  // Copies the shorter of the two lengths: with Size 100 and 60 bytes of data, the last 40 bytes
  // of Buffer keep their old content.
  if (Buffer && Size > 0) std::memcpy(Buffer, Bytes.data(), std::min<size_t>(Bytes.size(), static_cast<size_t>(Size)));
  return true;
}

}  // namespace CommandUnit
