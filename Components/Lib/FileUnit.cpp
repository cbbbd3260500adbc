/*
 * Implements file handling over POSIX calls: copying, moving and deleting files and folder trees,
 * opening Pascal-style file records, searching folders, and a buffered reader. Names arrive as
 * UTF-8 or in the system code page and become OS paths before a system call sees them. The path
 * functions mostly answer false and leave the reason in errno, so cleanup steps save and restore
 * it. The record functions report through InOutRes instead, while the buffered object throws for
 * missing data or wrong use. That object keeps a window of the file in memory, so its logical
 * position can differ from the descriptor's own pointer.
 */
#include "Components/Lib/FileUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"

namespace FileUnit {

using rtl::InOutRes;

namespace {

// 131072 bytes, the most that one read call of a copy asks for.
constexpr size_t kCopyChunk = 0x20000;

// A signal can interrupt open before it finishes, hence the retry on EINTR. O_CLOEXEC keeps the
// descriptor from leaking into programs started with exec. The mode matters just when flags create
// a file, and the umask still reduces it.
int OpenRetry(const std::string& path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Closes fd keeping errno of an earlier failure.
void CloseKeepErrno(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
}

// One write call may take fewer bytes than asked, so the loop goes on from the first unwritten
// byte. Returns count when all is written, or -1 with errno set; a count of zero or less writes
// nothing and returns 0.
int64_t WriteAll(int fd, const void* buf, int64_t count) {
  const auto* p = static_cast<const char*>(buf);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write that takes nothing is reported as a full disk; otherwise the loop would spin
    // forever.
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    done += n;
  }
  return done;
}

// Gives a folder that can be opened for syncing: "/a/b" gives "/a", "/a" gives "/", and a bare "a"
// gives ".".
std::string ParentFolder(const std::string& path) {
  const size_t p = path.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

// Syncs a folder so that a rename or a new entry in it is on the disk.
void SyncFolder(const std::string& folder) {
  const int fd = OpenRetry(folder, O_RDONLY | O_DIRECTORY);
  // Best effort: a folder that cannot be opened is skipped, and the caller is not told.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// fsync acts on the file, not on the descriptor that wrote it, so a fresh read-only descriptor is
// enough to flush what was written earlier.
bool SyncFile(const std::string& path) {
  const int fd = OpenRetry(path, O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  CloseKeepErrno(fd);
  return ok;
}

// Copies the content, permission bits and last-write time of src to dst
// (OS paths). failIfExists: dst must not exist.
bool CopyFileOS(const std::string& src, const std::string& dst, bool failIfExists) {
  const int in = OpenRetry(src, O_RDONLY);
  if (in < 0) return false;
  struct stat sst;
  // Taken from the open descriptor, so type, mode and times belong to the very file being read
  // even if its name is given to another file meanwhile.
  if (::fstat(in, &sst) != 0) {
    CloseKeepErrno(in);
    return false;
  }
  if (S_ISDIR(sst.st_mode)) {
    ::close(in);
    errno = EISDIR;
    return false;
  }
  struct stat dstst;
  // Device and inode together identify a file, so this also catches a target that is a hard link
  // or a symbolic link to the source. It has to run before the open below, whose O_TRUNC would
  // already have emptied the file.
  if (::stat(dst.c_str(), &dstst) == 0 && dstst.st_dev == sst.st_dev && dstst.st_ino == sst.st_ino) {
    // Truncating the target would destroy the source.
    ::close(in);
    errno = EINVAL;
    return false;
  }
  // O_EXCL makes the existence test part of the open itself, so a file created by another process
  // in the meantime is not overwritten.
  const int out = OpenRetry(dst, O_WRONLY | O_CREAT | O_TRUNC | (failIfExists ? O_EXCL : 0), sst.st_mode & 07777);
  if (out < 0) {
    CloseKeepErrno(in);
    return false;
  }
  std::unique_ptr<char[]> buf(new char[kCopyChunk]);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kCopyChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (WriteAll(out, buf.get(), n) != n) {
      ok = false;
      break;
    }
  }
  // Attributes are set after the last write, since writing would move the last-write time again.
  // The umask may have cut the mode given to open, so fchmod sets it in full. UTIME_OMIT leaves
  // the access time alone. A file system that refuses these calls does not make the copy fail.
  if (ok) {
    ::fchmod(out, sst.st_mode & 07777);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = sst.st_mtim;
    ::futimens(out, times);
  }
  CloseKeepErrno(in);
  // Some file systems report a delayed write error first at close, so a failing close turns a good
  // copy into a failed one.
  if (::close(out) != 0 && ok) ok = false;
  return ok;
}

// Copies a symbolic link as a link (replacing dst unless failIfExists).
bool CopyLinkOS(const std::string& src, const std::string& dst, bool failIfExists) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
  if (n < 0) return false;
  // readlink adds no terminator; its return value is the length of the text.
  target.resize(static_cast<size_t>(n));
  if (!failIfExists) {
    struct stat st;
    // symlink does not replace an existing name, so a file or link there is removed first. A
    // folder is left alone, and symlink then fails with EEXIST.
    if (::lstat(dst.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(dst.c_str());
  }
  return ::symlink(target.c_str(), dst.c_str()) == 0;
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing.
bool PathExistsOS(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool HasCharAbove127(const std::u16string& s) {
  return std::any_of(s.begin(), s.end(), [](char16_t c) { return c > 127; });
}

// The ANSI path of a stored name: converted back to the system code page,
// then to the OS form.
std::string AnsiNameOS(const std::u16string& Name) { return rtl::AnsiToUTF8(rtl::WideToAnsi(Name)); }

std::string RecordOSPath(const std::u16string& Name, bool UTF8) {
  return UTF8 ? rtl::OSName(Name) : AnsiNameOS(Name);
}

}  // namespace

// ---- Single files and directories -----------------------------------------

bool IsSubFolder(std::string_view ParentFolder, std::string_view SubFolder, char Delim) {
  // An empty parent or "." stands for the root of everything, so any folder lies below it.
  if (ParentFolder.empty() || ParentFolder == ".") return true;
  std::string parent(ParentFolder);
  std::string sub(SubFolder);
  // The closing delimiter makes the match end at a folder boundary: "/data" becomes "/data/",
  // which does not match the start "/datab" of "/database/". A folder counts as a subfolder of
  // itself, and case is ignored.
  if (parent.back() != Delim) parent += Delim;
  if (!sub.empty() && sub.back() != Delim) sub += Delim;
  if (sub.size() < parent.size()) return false;
  return rtl::LowerCase(sub.substr(0, parent.size())) == rtl::LowerCase(parent);
}

// With UseTemp the data goes to a temporary name beside the target and is then moved over it, so
// the target name does not show a half-written file. Without it, the target is written in place.
bool CopyFile(std::string_view FileName, std::string_view DestName, bool fFailIfExists, bool UTF8, bool UseTemp) {
  const std::string src = rtl::OSPath(FileName, UTF8);
  const std::string dst = rtl::OSPath(DestName, UTF8);
  if (!UseTemp) return CopyFileOS(src, dst, fFailIfExists);
  // An early look that spares a useless copy. The binding check comes at the end, in
  // MoveFileNoReplace, because the target may appear while the copy runs.
  if (fFailIfExists && PathExistsOS(dst)) {
    errno = EEXIST;
    return false;
  }
  std::string tempName(DestName);
  tempName += cCpSuffix;
  if (!CopyFileOS(src, rtl::OSPath(tempName, UTF8), false)) {
    // A copy cut short (a full disk) leaves no partial temporary behind.
    const int e = errno;
    DeleteFileUTF8(tempName, UTF8);
    errno = e;
    return false;
  }
  if (fFailIfExists ? MoveFileNoReplace(tempName, DestName, UTF8) : MoveFile(tempName, DestName, UTF8)) return true;
  const int e = errno;
  DeleteFileUTF8(tempName, UTF8);
  errno = e;
  return false;
}

// Renames when source and target share a file system, and copies and deletes when they do not. An
// existing target file is replaced. WriteThrough adds the syncs that make the result survive a
// crash, at the cost of waiting for the disk.
bool MoveFileEx(std::string_view FileName, std::string_view DestName, bool UTF8, bool WriteThrough) {
  const auto start = std::chrono::steady_clock::now();
  const std::string src = rtl::OSPath(FileName, UTF8);
  const std::string dst = rtl::OSPath(DestName, UTF8);
  bool ok = true;
  struct stat st;
  // lstat, so that a symbolic link is moved as a link, even when its target does not exist.
  if (::lstat(src.c_str(), &st) != 0) {
    ok = false;
  } else {
    // The content is flushed before the rename. In the other order, a crash could leave the target
    // name on the disk with data that had not arrived.
    if (WriteThrough && S_ISREG(st.st_mode) && !SyncFile(src)) ok = false;
    if (ok && ::rename(src.c_str(), dst.c_str()) != 0) {
      if (errno == EXDEV && S_ISREG(st.st_mode)) {
        // Across file systems: copy to a temporary beside the target, make it
        // durable, rename it over the target, then drop the source. A copy
        // that fails part way leaves the target as it was and no partial file.
        const std::string temp = dst + std::string(cCpSuffix);
        // The chain stops at the first failure, so the rename is reached with a complete copy,
        // already flushed if that was asked for.
        ok = CopyFileOS(src, temp, false) && (!WriteThrough || SyncFile(temp)) &&
             ::rename(temp.c_str(), dst.c_str()) == 0;
        if (!ok) {
          const int e = errno;
          ::unlink(temp.c_str());
          errno = e;
        }
        ok = ok && ::unlink(src.c_str()) == 0;
        // Source and target lie in different folders here, so the removal of the old entry needs a
        // sync of its own; the target's folder is synced further down.
        if (ok && WriteThrough) SyncFolder(ParentFolder(src));
      } else if (errno == EXDEV && S_ISLNK(st.st_mode)) {
        // A link is created anew at the target and then dropped at the source. A folder falls to
        // the branch below: it is not moved across file systems, and errno stays EXDEV.
        ok = CopyLinkOS(src, dst, false) && ::unlink(src.c_str()) == 0;
      } else {
        ok = false;
      }
    }
    if (ok && WriteThrough) SyncFolder(ParentFolder(dst));
  }
  if (ErrorLogUnit::PerformanceLogEnabled(6)) {
    // Logging may run code that changes errno, while the caller still needs the value of the move.
    const int e = errno;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ErrorLogUnit::PerformanceLogging(ms, "MoveFile " + std::string(FileName) + "," + std::string(DestName) + " ",
                                     false);
    errno = e;
  }
  return ok;
}

bool MoveFile(std::string_view FileName, std::string_view DestName, bool UTF8) {
  return MoveFileEx(FileName, DestName, UTF8, true);
}

// Relies on link, which fails with EEXIST when the target name is taken, whereas rename would
// replace it silently. A regular file is therefore linked under the new name first and loses its
// old name afterwards, so the content has a name at every moment.
bool MoveFileNoReplace(std::string_view FileName, std::string_view DestName, bool UTF8) {
  const std::string src = rtl::OSPath(FileName, UTF8);
  const std::string dst = rtl::OSPath(DestName, UTF8);
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return false;
  // Gives folders and links their check and spares a copy across file systems. For regular files,
  // link decides again below.
  if (PathExistsOS(dst)) {
    errno = EEXIST;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    // Links and folders cannot be hard-linked portably: renamed after the
    // check above.
    return ::rename(src.c_str(), dst.c_str()) == 0;
  }
  if (::link(src.c_str(), dst.c_str()) == 0) {
    if (::unlink(src.c_str()) == 0) return true;
    // The source cannot be dropped: the new name goes again, the file stays
    // where it was.
    const int e = errno;
    ::unlink(dst.c_str());
    errno = e;
    return false;
  }
  if (errno == EEXIST) return false;
  // Across file systems (or where hard links are not supported): a complete
  // copy beside the target first, linked to the target name.
  const std::string temp = dst + std::string(cCpSuffix);
  // The copy is flushed before it gets the target name, because the source is deleted afterwards.
  bool ok = CopyFileOS(src, temp, false) && SyncFile(temp);
  if (ok && ::link(temp.c_str(), dst.c_str()) != 0) {
    // A file system without hard links: renamed after one more look.
    if (errno == EEXIST || PathExistsOS(dst) || ::rename(temp.c_str(), dst.c_str()) != 0) {
      // Whichever call failed, a target that exists by now is reported as EEXIST, so callers can
      // tell this case from other errors.
      if (errno != EEXIST && PathExistsOS(dst)) errno = EEXIST;
      ok = false;
    }
  }
  // Saved before the cleanup. After a successful link the temporary is a second name of the target
  // and has to go; after a rename it no longer exists, and the failing unlink does no harm.
  int e = errno;
  ::unlink(temp.c_str());
  if (ok && ::unlink(src.c_str()) != 0) {
    // The source cannot be dropped: it stays, and the copy goes again.
    e = errno;
    ::unlink(dst.c_str());
    ok = false;
  }
  errno = e;
  return ok;
}

// Leaves out the syncs. CopyDirectoryRecOS uses it for each entry it moves, where waiting for the
// disk every time would be slow.
bool MoveFileQuick(std::string_view FileName, std::string_view DestName, bool UTF8) {
  return MoveFileEx(FileName, DestName, UTF8, false);
}

bool DeleteFileUTF8(std::string_view FileName, bool UTF8) {
  return ::unlink(rtl::OSPath(FileName, UTF8).c_str()) == 0;
}

// Gives -1 for a folder as well as for a missing file. stat follows links, so a link is judged by
// its target, and one without a target gives -1.
int32_t FileAgeUTF8(std::string_view FileName, bool UTF8) {
  struct stat st;
  if (::stat(rtl::OSPath(FileName, UTF8).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return rtl::UnixToFileDate(st.st_mtim.tv_sec);
}

// Built on the age, so it answers false for folders; use DirectoryExists for those.
bool FileExistsUTF8(std::string_view FileName, bool UTF8) { return FileAgeUTF8(FileName, UTF8) != -1; }

int32_t GetFileTimeUTF8(std::string_view FileName, bool UTF8) {
  // On this route a missing file gives -1, while the search below leaves 0 when it finds nothing.
  if (!UTF8) return FileAgeUTF8(FileName, false);
  TSearchRecUTF8 sr;
  int32_t result = 0;
  if (FindFirstUTF8(rtl::ExpandFileName(FileName), faAnyFile, sr) == 0) result = sr.Time;
  FindCloseUTF8(sr);
  return result;
}

int32_t GetFileTime(std::string_view FileName, bool UTF8) { return GetFileTimeUTF8(FileName, UTF8); }

bool SetFileTime(std::string_view FileName, int32_t FTime, bool UTF8) {
  const int fd = OpenRetry(rtl::OSPath(FileName, UTF8), O_RDWR);
  if (fd < 0) return false;
  int64_t seconds = 0;
  // A value that does not convert to a time leaves the file untouched, and the caller gets EINVAL.
  bool ok = rtl::FileDateToUnix(FTime, seconds);
  if (ok) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    ::futimens(fd, times);
  } else {
    errno = EINVAL;
  }
  CloseKeepErrno(fd);
  return ok;
}

int32_t GetSearchRecTime(const TSearchRecUTF8& F) { return F.Time; }
int32_t GetSearchRecTime(const rtl::TSearchRec& F) { return F.Time; }

int64_t GetFileSizeUTF8(std::string_view FileName, bool UTF8) {
  const std::string expanded = rtl::ExpandFileName(FileName);
  int64_t result = -1;
  if (UTF8) {
    TSearchRecUTF8 sr;
    if (FindFirstUTF8(expanded, faAnyFile, sr) == 0) result = FindSize64(sr);
    FindCloseUTF8(sr);
  } else {
    rtl::TSearchRec sr;
    if (rtl::FindFirst(expanded, faAnyFile, sr) == 0) result = FindSize64(sr);
    rtl::FindClose(sr);
  }
  return result;
}

int64_t GetFileSize(std::string_view FileName, bool UTF8) { return GetFileSizeUTF8(FileName, UTF8); }

int64_t FindSize64(const rtl::TSearchRec& F) {
  // The high part is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(F.FindData.nFileSizeHigh) << 32) | F.FindData.nFileSizeLow);
}

int64_t FindSize64(const TSearchRecUTF8& F) {
  return static_cast<int64_t>((static_cast<uint64_t>(F.FindData.nFileSizeHigh) << 32) | F.FindData.nFileSizeLow);
}

// Creates one level: a missing parent or an existing name makes it fail. The umask reduces the
// mode.
bool CreateDirUTF8(std::string_view Dir, bool UTF8) {
  return ::mkdir(rtl::OSPath(Dir, UTF8).c_str(), 0777) == 0;
}

bool RemoveDirUTF8(std::string_view Dir, bool UTF8) { return ::rmdir(rtl::OSPath(Dir, UTF8).c_str()) == 0; }

bool DirectoryExists(std::string_view Name, bool UTF8) {
  const int attr = rtl::FileGetAttrOS(rtl::OSPath(Name, UTF8));
  // The test for -1 must stay: -1 has all bits set, so a missing name would otherwise pass as a
  // directory.
  return attr != -1 && (attr & faDirectory) != 0;
}

// Replaces each pattern between two separators with the formatted time. With '%' as separator and
// a time in 2024, "log%yyyy%.txt" becomes "log2024.txt".
AnsiString FileNameTimeFormat(std::string_view FileName, rtl::TDateTime FNow, char Separator) {
  AnsiString result(FileName);
  size_t from = 0;  // patterns are looked for after the text already expanded
  for (;;) {
    const size_t p = result.find(Separator, from);
    if (p == std::string::npos) break;
    // Zero means the current time. It is read once, at the first pattern, so all patterns of one
    // name show the same moment.
    if (FNow == 0) FNow = rtl::Now();
    size_t q = result.find(Separator, p + 1);
    // A pattern without a closing separator runs to the end of the name. q + 1 would then lie one
    // past the size, which the min below cuts back.
    if (q == std::string::npos) q = result.size();
    const std::string pattern = rtl::Trim(std::string_view(result).substr(p + 1, q - p - 1));
    std::string text;
    try {
      text = rtl::FormatDateTime(pattern, FNow);
    } catch (...) {
      // A pattern that cannot be formatted stays as plain text, without its separators.
      text = pattern;
    }
    result.replace(p, std::min(q + 1, result.size()) - p, text);
    from = p + text.size();
  }
  return result;
}

namespace {

// The walkers work on OS paths (UTF-8) throughout, so that entries whose
// names the system code page cannot hold are still reached; names are
// converted back only for messages.

// DirOS ends with the delimiter.
bool DeleteDirRecOS(const std::string& DirOS, const std::string& FilesOS, bool Rec, bool UTF8,
                    bool DeleteSubfoldersOnly, bool LogErrors) {
  rtl::TWin32FindData data;
  rtl::TFindHandle h = rtl::FindFirstFileOS(DirOS + FilesOS, data);
  if (h) {
    do {
      if (data.cFileName == "." || data.cFileName == "..") continue;
      // A link to a folder counts as a file: unlink removes the link, and the folder it points to
      // is not entered.
      const bool isDir = (data.dwFileAttributes & rtl::faDirectory) && !(data.dwFileAttributes & rtl::faSymLink);
      if (!isDir) {
        if (::unlink((DirOS + data.cFileName).c_str()) != 0 && LogErrors) {
          ErrorLogUnit::ErrorLog("DeleteDirRec: Could not delete file " +
                                 rtl::FromOSName(DirOS + data.cFileName, UTF8));
        }
      } else if (Rec) {
        // Subfolders are removed themselves, whatever the top call asked for, and their failures
        // are not logged. The result can be dropped because a subfolder that remains makes the
        // rmdir of this folder fail.
        DeleteDirRecOS(DirOS + data.cFileName + rtl::PathDelim, FilesOS, true, UTF8, false, false);
      }
    } while (rtl::FindNextFileOS(h, data));
    rtl::FindCloseOS(h);
  }
  // With DeleteSubfoldersOnly the folder itself stays, and the answer is true even if some entry
  // could not be deleted. Otherwise rmdir decides: it refuses a folder that still holds something,
  // such as files the mask did not match.
  if (DeleteSubfoldersOnly) return true;
  return ::rmdir(DirOS.c_str()) == 0;
}

bool DeleteDirRecImpl(std::string_view Name, std::string_view Files, bool Rec, bool UTF8, bool DeleteSubfoldersOnly,
                      bool LogErrors) {
  // An empty name is refused before a path is built from it, whereas an empty mask stands for all
  // entries.
  if (Name.empty()) return false;
  const std::string files = Files.empty() ? std::string("*.*") : std::string(Files);
  const std::string dir = SystemUnit::FormatDirectory(Name, true, false, false, true);
  return DeleteDirRecOS(rtl::OSPath(dir, UTF8), rtl::OSPath(files, UTF8), Rec, UTF8, DeleteSubfoldersOnly,
                        LogErrors);
}

// SourceOS and TargetOS end with the delimiter; DirShown is the relative
// folder as the caller wrote it (for the log).
bool CopyDirectoryRecOS(const std::string& SourceOS, const std::string& TargetOS, const std::string& DirShown,
                        bool Recursive, bool Move, bool UTF8, AnsiString* sLog, bool DontReplace) {
  // Collects the outcome: one failed entry makes it false, but the walk goes on with the rest.
  bool result = true;
  SystemUnit::CheckDir(TargetOS, true);
  rtl::TWin32FindData data;
  rtl::TFindHandle h = rtl::FindFirstFileOS(SourceOS + "*.*", data);
  if (!h) return result;
  do {
    if (data.cFileName == "." || data.cFileName == "..") continue;
    const std::string& entry = data.cFileName;
    const bool isLink = (data.dwFileAttributes & rtl::faSymLink) != 0;
    if ((data.dwFileAttributes & rtl::faDirectory) && !isLink) {
      // Without Recursive, subfolders are passed over, and that does not count as a failure.
      if (Recursive) {
        const bool sub = CopyDirectoryRecOS(SourceOS + entry + rtl::PathDelim, TargetOS + entry + rtl::PathDelim,
                                            DirShown + rtl::FromOSName(entry, UTF8) + rtl::PathDelim, Recursive,
                                            Move, UTF8, sLog, DontReplace);
        result = result && sub;
      }
      continue;
    }
    const std::string from = SourceOS + entry;
    const std::string to = TargetOS + entry;
    // An existing target is skipped without counting as a failure; in a move, the source file then
    // stays where it is.
    if (DontReplace && PathExistsOS(to)) continue;
    bool ok;
    if (Move) {
      // Both paths are already OS paths in UTF-8, so true is passed whatever the caller's UTF8
      // says. Links need no branch of their own here, because the move handles them. Source
      // folders are not removed after their files have moved.
      ok = MoveFileQuick(from, to, true);
    } else if (isLink) {
      ok = CopyLinkOS(from, to, false);
    } else {
      ok = CopyFile(from, to, false, true, false);
    }
    if (!ok && sLog && !UTF8) {
      *sLog += DirShown + rtl::FromOSName(entry, false) + ": " + rtl::UTF8ToAnsi(rtl::SysErrorMessage(errno)) + "\r\n";
    }
    result = result && ok;
  } while (rtl::FindNextFileOS(h, data));
  rtl::FindCloseOS(h);
  return result;
}

bool CopyDirectoryRecImpl(std::string_view Base, std::string_view FPath, std::string_view Directory, bool Recursive,
                          bool Move, bool UTF8, AnsiString* sLog, bool DontReplace) {
  const std::string dir(Directory);
  // Directory is appended as it stands to both roots, so the caller supplies the delimiters
  // between the parts and the one at the end that the walker expects.
  return CopyDirectoryRecOS(rtl::OSPath(std::string(Base) + dir, UTF8), rtl::OSPath(std::string(FPath) + dir, UTF8),
                            dir, Recursive, Move, UTF8, sLog, DontReplace);
}

}  // namespace

bool DeleteDirRec(std::string_view Name, std::string_view Files, bool Rec, bool UTF8, bool DeleteSubfoldersOnly,
                  bool LogErrors) {
  return DeleteDirRecImpl(Name, Files, Rec, UTF8, DeleteSubfoldersOnly, LogErrors);
}

// Same work as DeleteDirRec: the UTF8 argument, not the function's name, selects the encoding.
bool DeleteDirRecUTF8(std::string_view Name, std::string_view Files, bool Rec, bool UTF8, bool DeleteSubfoldersOnly,
                      bool LogErrors) {
  return DeleteDirRecImpl(Name, Files, Rec, UTF8, DeleteSubfoldersOnly, LogErrors);
}

bool CopyDirectoryRec(std::string_view Base, std::string_view FPath, std::string_view Directory, bool Recursive,
                      bool Move, bool UTF8, AnsiString* sLog, bool DontReplace) {
  return CopyDirectoryRecImpl(Base, FPath, Directory, Recursive, Move, UTF8, sLog, DontReplace);
}

bool CopyDirectoryRecUTF8(std::string_view Base, std::string_view FPath, std::string_view Directory, bool Recursive,
                          bool Move, bool UTF8, AnsiString* sLog, bool DontReplace) {
  return CopyDirectoryRecImpl(Base, FPath, Directory, Recursive, Move, UTF8, sLog, DontReplace);
}

// ---- Open files -------------------------------------------------------------

void AssignFileUTF8(TFileRec& F, std::string_view S, bool UTF8) {
  // The record stores the name in UTF-16. The flag tells how to decode S now, and the opening
  // functions convert the name back to an OS path later.
  rtl::AssignFile(F, UTF8 ? rtl::UTF8Decode(S) : rtl::AnsiToWide(S));
}

void AssignTextUTF8(TTextRec& T, std::string_view S, bool UTF8) {
  rtl::AssignFile(T, UTF8 ? rtl::UTF8Decode(S) : rtl::AnsiToWide(S));
}

void ResetFileUTF8(TFileRec& F, int FileMode, int RecSize, bool UTF8) {
  // Access 3 would mean create and truncate in OpenFileUTF8, so it is lowered to 2, read and
  // write. Opening an existing file here must not empty it.
  int access = FileMode & 3;
  if (access > 2) access = 2;
  OpenFileUTF8(F, RecSize, access | (FileMode & 0x70), UTF8 && HasCharAbove127(F.Name));
}

void RewriteFileUTF8(TFileRec& F, int RecSize, bool UTF8) {
  // Names of plain ASCII characters read the same in both encodings, so they take the ordinary
  // runtime route.
  if (UTF8 && HasCharAbove127(F.Name)) {
    OpenFileUTF8(F, RecSize, 3, true);
  } else {
    rtl::Rewrite(F, RecSize);
  }
}

void AppendUTF8(TTextRec& T, bool UTF8) {
  if (UTF8 && HasCharAbove127(T.Name)) {
    InOutRes = OpenTextUTF8(T, rtl::fmInOut, true);
  } else {
    rtl::Append(T);
  }
}

void RewriteTextUTF8(TTextRec& T, bool UTF8) {
  if (UTF8 && HasCharAbove127(T.Name)) {
    InOutRes = OpenTextUTF8(T, rtl::fmOutput, true);
  } else {
    rtl::Rewrite(T);
  }
}

// Closes a handle the record still holds, then opens its name again. The return value is 0 even
// when the open fails; callers learn the outcome from InOutRes and from Mode, which is then
// fmClosed.
int OpenFileUTF8(TFileRec& F, int RecSiz, int Mode, bool UTF8) {
  if (F.Handle >= 0) ::close(F.Handle);
  F.Handle = -1;
  // A record size below 1 becomes 1, so sizes and positions then count bytes.
  F.RecSize = RecSiz > 0 ? RecSiz : 1;
  F.InOutFunc = _FileNOPProc;
  F.CloseFunc = _CloseFile;
  int flags, recMode;
  switch (Mode & 3) {
    case 0: flags = O_RDONLY; recMode = rtl::fmInOut; break;
    case 1: flags = O_WRONLY; recMode = rtl::fmOutput; break;
    case 2: flags = O_RDWR; recMode = rtl::fmInOut; break;
    default: flags = O_RDWR | O_CREAT | O_TRUNC; recMode = rtl::fmInOut; break;
  }
  const int fd = OpenRetry(RecordOSPath(F.Name, UTF8), flags);
  if (fd < 0) {
    F.Mode = rtl::fmClosed;
    InOutRes = errno;
  } else {
    F.Handle = fd;
    F.Mode = recMode;
    InOutRes = 0;
  }
  return 0;
}

int OpenTextUTF8(TTextRec& T, int Mode, bool UTF8) {
  if (T.Handle >= 0) ::close(T.Handle);
  T.Handle = -1;
  T.Mode = Mode;
  T.BufPos = 0;
  T.BufEnd = 0;
  T.FlushFunc = _FileNOPProc;
  T.CloseFunc = _TextClose;
  // The low two bits choose the way: 1 reads, 2 creates or empties the file for writing, and 3
  // appends to an existing file, which is not created if missing.
  const int kind = Mode & 3;
  int flags;
  if (kind == 1) {
    T.InOutFunc = _TextIn;
    flags = O_RDONLY;
  } else if (kind == 2) {
    T.InOutFunc = _TextOut;
    flags = O_WRONLY | O_CREAT | O_TRUNC;
  } else {
    T.InOutFunc = _TextOut;
    flags = O_RDWR;
  }
  const int fd = OpenRetry(RecordOSPath(T.Name, UTF8), flags);
  if (fd < 0) return TextOpenCleanup(T);
  T.Handle = fd;
  if (kind == 3) {
    T.Mode = rtl::fmOutput;
    struct stat st;
    if (::fstat(fd, &st) != 0) return TextOpenCleanup(T);
    // Appending looks for an old DOS end mark, byte 26, in the last 128 bytes and cuts the file
    // there, so new text does not land behind it. In a file of 1000 bytes the search starts at
    // 872, and a mark at tail index 100 cuts it to 972. Files shorter than 128 bytes are searched
    // from 0.
    const off_t start = std::max<off_t>(0, st.st_size - 128);
    if (::lseek(fd, start, SEEK_SET) < 0) return TextOpenCleanup(T);
    unsigned char tail[128];
    ssize_t n;
    do {
      n = ::read(fd, tail, sizeof tail);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return TextOpenCleanup(T);
    const void* eofMark = std::memchr(tail, 26, static_cast<size_t>(n));
    if (eofMark) {
      const off_t at = start + (static_cast<const unsigned char*>(eofMark) - tail);
      if (::lseek(fd, at, SEEK_SET) < 0 || ::ftruncate(fd, at) != 0) return TextOpenCleanup(T);
    } else if (::lseek(fd, 0, SEEK_END) < 0) {
      return TextOpenCleanup(T);
    }
  }
  // Bit 2 is set for both writing kinds. On a character device such as a terminal, the flush
  // function becomes the real output routine, so text appears promptly instead of waiting for a
  // full buffer.
  if (kind & 2) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      TextOpenCleanup(T);
      return rtl::ioNotOpenForOutput;
    }
    if (S_ISCHR(st.st_mode)) T.FlushFunc = _TextOut;
  }
  return 0;
}

int64_t FileSize64(TFileRec& F) {
  struct stat st;
  if (::fstat(F.Handle, &st) != 0) {
    InOutRes = errno;
    return -1;
  }
  // Counts whole records: 10 bytes with a record size of 4 give 2. An error gives -1 and sets
  // InOutRes.
  return static_cast<int64_t>(st.st_size) / std::max<int64_t>(F.RecSize, 1);
}

int64_t FilePos64(TFileRec& F) {
  const off_t p = ::lseek(F.Handle, 0, SEEK_CUR);
  if (p < 0) {
    InOutRes = errno;
    return -1;
  }
  return static_cast<int64_t>(p) / std::max<int64_t>(F.RecSize, 1);
}

void Seek64(TFileRec& F, int64_t RecNum) {
  if (::lseek(F.Handle, static_cast<off_t>(RecNum * std::max<int64_t>(F.RecSize, 1)), SEEK_SET) < 0)
    InOutRes = errno;
}

bool WriteTextDirect(TTextRec& F, std::string_view Str) {
  // Text waiting in the record's buffer goes out first, so Str, which bypasses that buffer, lands
  // after it.
  if (_TextOut(F) != 0) return false;
  return WriteAll(F.Handle, Str.data(), static_cast<int64_t>(Str.size())) == static_cast<int64_t>(Str.size());
}

void SafeWrite(TTextRec& T, std::string_view Str) { rtl::Write(T, Str); }

void SafeWriteln(TTextRec& T, std::string_view Str) { rtl::Writeln(T, Str); }

void SafeReadLn(TTextRec& T, AnsiString& S) {
  rtl::Readln(T, S);
  // IOResult returns the pending code and clears it, so the error travels in the exception and
  // does not block later operations.
  const int code = rtl::IOResult();
  if (code != 0) {
    rtl::EInOutError e(rtl::SysErrorMessage(code));
    e.ErrorCode = code;
    throw e;
  }
}

void SafeReadLn(TTextRec& T, AnsiString& S, int MaxLength) {
  SafeReadLn(T, S);
  // Two limits apply, 255 characters and MaxLength: a line of 300 with MaxLength 400 keeps 255,
  // with 80 it keeps 80, and a negative MaxLength gives an empty string. The cut part is lost,
  // since the whole line has been read.
  if (S.size() > 255) S.resize(255);
  if (MaxLength < 0) MaxLength = 0;
  if (S.size() > static_cast<size_t>(MaxLength)) S.resize(static_cast<size_t>(MaxLength));
}

// ---- Directory search with UTF-8 names ----------------------------------------

int FindMatchingFileUTF8(TSearchRecUTF8& F) {
  // FindData already holds an entry on arrival, so it is tested before the search moves on. The
  // loop steps past entries with an excluded attribute, and the fields below are filled from the
  // first that passes.
  while ((static_cast<int32_t>(F.FindData.dwFileAttributes) & F.ExcludeAttr) != 0) {
    if (!rtl::FindNextFileOS(F.FindHandle, F.FindData)) return errno;
  }
  F.Time = rtl::UnixToFileDate(F.FindData.ftLastWriteTime.Seconds);
  F.Size = FindSize64(F);
  F.Attr = static_cast<int32_t>(F.FindData.dwFileAttributes);
  F.Name = F.FindData.cFileName;
  return 0;
}

int FindFirstUTF8(std::string_view Path, int Attr, TSearchRecUTF8& F) {
  // Keeps those special attributes that the caller did not ask for. With Attr equal to
  // faDirectory, hidden, system and volume entries are excluded; plain files have none of these
  // bits and pass with any Attr.
  F.ExcludeAttr = ~Attr & (faHidden | faSysFile | faVolumeID | faDirectory);
  // Cleared so that a search that finds nothing without setting errno can be told apart; it is
  // then reported as ENOENT.
  errno = 0;
  F.FindHandle = rtl::FindFirstFileOS(std::string(Path), F.FindData);
  if (!F.FindHandle) return errno ? errno : ENOENT;
  const int r = FindMatchingFileUTF8(F);
  if (r != 0) FindCloseUTF8(F);
  return r;
}

int FindNextUTF8(TSearchRecUTF8& F) {
  if (!rtl::FindNextFileOS(F.FindHandle, F.FindData)) return errno;
  return FindMatchingFileUTF8(F);
}

void FindCloseUTF8(TSearchRecUTF8& F) { rtl::FindCloseOS(F.FindHandle); }

// ---- Drivers --------------------------------------------------------------

int _FileNOPProc(TFileRec&) { return 0; }
int _FileNOPProc(TTextRec&) { return 0; }

int _CloseFile(TFileRec& F) {
  F.Mode = rtl::fmClosed;
  const int fd = F.Handle;
  // The handle is dropped before close is checked, so the record counts as closed even when close
  // reports an error, and a second call does not close a descriptor number that may be in use
  // again.
  F.Handle = -1;
  if (fd >= 0 && ::close(fd) != 0) {
    InOutRes = errno;
    return 1;
  }
  return 0;
}

int _TextIn(TTextRec& T) { return rtl::DefaultTextIn(T); }

int _TextOut(TTextRec& T) { return rtl::DefaultTextOut(T); }

int _TextClose(TTextRec& T) {
  T.Mode = rtl::fmClosed;
  const int fd = T.Handle;
  T.Handle = -1;
  // Hands the error back as the result, unlike _CloseFile, which stores it in InOutRes and returns
  // 1.
  if (fd >= 0 && ::close(fd) != 0) return errno;
  return 0;
}

int TextOpenCleanup(TTextRec& T) {
  // Saved first, because the close below may change errno. EIO stands in when no reason is set, so
  // a failed open does not return 0, which would mean success.
  const int e = errno ? errno : EIO;
  if (T.Handle >= 0) ::close(T.Handle);
  T.Handle = -1;
  T.Mode = rtl::fmClosed;
  InOutRes = e;
  return e;
}

// ---- Buffered file object -------------------------------------------------------

namespace {

// Reading a record that is not open is an I/O error of its own.
[[noreturn]] void RaiseNotOpen() {
  rtl::EInOutError e("File not open");
  e.ErrorCode = rtl::ioFileNotOpen;
  throw e;
}

}  // namespace

std::unique_ptr<TFileObj> TFileObj::CreateReset(std::string_view AFileName) {
  auto obj = std::make_unique<TFileObj>();
  obj->TFileObj::Init(AFileName);
  // A record size of 1 makes record numbers equal to byte offsets, which the buffer arithmetic of
  // this class relies on.
  rtl::Reset(obj->FF, 1);
  obj->FOpened = true;
  obj->FWriteEnabled = false;
  return obj;
}

std::unique_ptr<TFileObj> TFileObj::CreateRewrite(std::string_view AFileName) {
  auto obj = std::make_unique<TFileObj>();
  obj->TFileObj::Init(AFileName);
  rtl::Rewrite(obj->FF, 1);
  obj->FOpened = true;
  obj->FWriteEnabled = true;
  return obj;
}

TFileObj::~TFileObj() {
  if (FOpened) {
    // Closing must not replace an error the owner has not read yet.
    const int pending = rtl::InOutRes;
    Close();
    rtl::InOutRes = pending;
  }
  DeallocateBuffer();
}

void TFileObj::Init(std::string_view AFileName) {
  AssignFileUTF8(FF, AFileName, true);
  FBufferSize = DefaultBufferSize;
}

void TFileObj::Close() {
  rtl::CloseFile(FF);
  FOpened = false;
}

void TFileObj::AllocateBuffer(int32_t ABufSize) {
  if (ABufSize <= 0) ABufSize = DefaultBufferSize;
  // A buffer that already has the wanted size is kept with its contents; another size means a new,
  // empty buffer.
  if (FBuffer && FBufferSize == ABufSize) return;
  FBuffer.reset();
  FBufferSize = ABufSize;
  FBuffer.reset(new unsigned char[static_cast<size_t>(ABufSize)]);
  FBufferValid = false;
}

void TFileObj::DeallocateBuffer() {
  InvalidateBuffer();
  FBuffer.reset();
}

void TFileObj::LoadBuffer() {
  AllocateBuffer(0);
  // Has to be read while the old buffer is still valid, because the position is computed from it.
  // With 1000 bytes loaded from offset 0 and 100 of them used, it is 100, while the descriptor
  // stands at 1000 and must be moved back.
  const int64_t position = GetPosition();
  // The file's pointer must stand at the logical position before reading.
  if (FBufferValid && position != FBufferPosition + FBufferCount) Seek64(FF, position);
  const int64_t want = std::clamp<int64_t>(BytesToEof(), 0, FBufferSize);
  // Cleared before reading, so an exception leaves no buffer that claims to match the file.
  FBufferValid = false;
  if (FF.Mode == rtl::fmClosed) RaiseNotOpen();
  int64_t got = 0;
  SystemUnit::BlockReadSafe(FF, FBuffer.get(), want, got);
  FBufferPosition = position;
  // The read may deliver less than was wanted, so the count comes from what arrived.
  FBufferCount = static_cast<int32_t>(got);
  FBufferValid = true;
  FBufferIndex = 0;
}

void TFileObj::GetData(const unsigned char*& p, int64_t& Count) {
  p = nullptr;
  Count = 0;
  // A fresh load happens when the buffer is invalid or used up. The bytes are lent without being
  // consumed: the caller moves on through FBufferIndex or SetBufferPosition, and the pointer holds
  // until the next load. At the end of the file the pointer can be set while Count is 0, so both
  // need checking.
  if (!(FBufferValid && FBufferIndex < FBufferCount)) LoadBuffer();
  if (FBufferValid) {
    p = FBuffer.get() + FBufferIndex;
    Count = FBufferCount - FBufferIndex;
  }
}

bool TFileObj::GetBufferData(const unsigned char*& p, int64_t& Count) {
  GetData(p, Count);
  return p != nullptr && Count >= 1;
}

void TFileObj::SetBufferPosition(const unsigned char* p) {
  if (p == nullptr) throw EAssertionFailed("TFileObj.SetBufferPosition: p=nil!");
  if (!FBufferValid || !FBuffer) throw EAssertionFailed("TFileObj.SetBufferPosition: Buffer data not valid!");
  // Compared as integers, since ordering pointers that may not belong to the same array is
  // unspecified. A pointer just behind the last valid byte is accepted and means that the buffer
  // is used up.
  const auto base = reinterpret_cast<uintptr_t>(FBuffer.get());
  const auto at = reinterpret_cast<uintptr_t>(p);
  if (at < base) throw EAssertionFailed("TFileObj.SetBufferPosition: BufferIndex<0!");
  // A pointer beyond the valid bytes would break the position invariant.
  if (at - base > static_cast<uintptr_t>(FBufferCount))
    throw EAssertionFailed("TFileObj.SetBufferPosition: BufferIndex>BufferCount!");
  FBufferIndex = static_cast<intptr_t>(at - base);
}

bool TFileObj::PositionInBuffer(int64_t APosition) const {
  // The end is exclusive: a buffer at 100 with 50 bytes covers 100 to 149.
  return FBufferValid && FBufferPosition <= APosition && APosition < FBufferPosition + FBufferCount;
}

int64_t TFileObj::GetPosition() {
  if (FBufferValid) return FBufferPosition + FBufferIndex;
  return FilePos64(FF);
}

void TFileObj::SetPosition(int64_t Value) {
  if (Value == GetPosition()) return;
  // Inside the buffer, moving the index is enough. Otherwise the buffer is dropped, and the file's
  // own pointer moves to the new place.
  if (PositionInBuffer(Value)) {
    FBufferIndex = static_cast<intptr_t>(Value - FBufferPosition);
    return;
  }
  InvalidateBuffer();
  Seek64(FF, Value);
}

int64_t TFileObj::GetFileSize() { return FileSize64(FF); }

bool TFileObj::GetEof() {
  // The descriptor runs ahead of the logical position while a buffer is loaded, so asking the
  // record would report the end too early.
  if (FBufferValid) return GetPosition() >= GetFileSize();
  return rtl::Eof(FF);
}

char TFileObj::LookAnsiChar() {
  const unsigned char* p;
  int64_t count;
  GetData(p, count);
  if (p == nullptr || count < 1) throw rtl::Exception("End of file!");
  return static_cast<char>(*p);
}

char TFileObj::ReadAnsiChar() {
  const char c = LookAnsiChar();
  // LookAnsiChar has made sure that at least one byte is left, so the index stays within the valid
  // bytes.
  ++FBufferIndex;
  return c;
}

uint8_t TFileObj::ReadByte() { return static_cast<uint8_t>(ReadAnsiChar()); }

// A line ends at CR, with an LF after it taken along; an LF alone is ordinary text. "ab", CR, LF,
// "cd" gives "ab" and then "cd". A line longer than the buffer is gathered over several loads.
void TFileObj::Readln(AnsiString& S) {
  S.clear();
  while (!GetEof()) {
    const unsigned char* p;
    int64_t count;
    GetData(p, count);
    if (p == nullptr || count < 1) break;  // the file shrank under us
    const void* cr = std::memchr(p, 13, static_cast<size_t>(count));
    if (cr == nullptr) {
      S.append(reinterpret_cast<const char*>(p), static_cast<size_t>(count));
      FBufferIndex += static_cast<intptr_t>(count);
      continue;
    }
    const auto n = static_cast<const unsigned char*>(cr) - p;
    S.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    FBufferIndex += n + 1;
    // An LF right after the CR (maybe in the next buffer load) belongs to it.
    if (FBufferIndex >= FBufferCount && GetEof()) return;
    GetData(p, count);
    if (p != nullptr && count >= 1 && *p == 10) ++FBufferIndex;
    return;
  }
}

AnsiString TFileObj::Readln() {
  AnsiString s;
  Readln(s);
  return s;
}

void TFileObj::BlockRead(void* Buffer, int64_t Count, int64_t& BytesRead) {
  BytesRead = 0;
  // Reads at the descriptor's own pointer and bypasses the buffer. CopyFrom therefore drops the
  // buffer and seeks to the logical position before calling it.
  SystemUnit::BlockReadSafe(FF, Buffer, Count, BytesRead);
}

void TFileObj::BlockRead(void* Buffer, int64_t Count) {
  int64_t got = 0;
  BlockRead(Buffer, Count, got);
  if (got < Count) throw rtl::Exception("Not enough data in file!");
}

void TFileObj::BlockWrite(const void* Buffer, int64_t Count) {
  if (!FWriteEnabled) throw rtl::Exception("File is read only!");
  if (Count <= 0) return;
  SystemUnit::BlockWriteSafe(FF, Buffer, Count);
}

void TFileObj::Write(std::string_view S) {
  if (!S.empty()) BlockWrite(S.data(), static_cast<int64_t>(S.size()));
}

void TFileObj::Writeln(std::string_view S) {
  Write(S);
  Write("\r\n");
}

void TFileObj::CopyFrom(TFileObj& ASrcFile, int64_t ByteCount) {
  // The logical position is taken before the buffer is dropped, because it depends on the buffer.
  // The seek then puts the descriptor there for the unbuffered reads.
  const int64_t from = ASrcFile.GetPosition();
  ASrcFile.InvalidateBuffer();
  Seek64(ASrcFile.FF, from);
  ASrcFile.AllocateBuffer(0);
  InvalidateBuffer();
  while (!ASrcFile.GetEof() && ByteCount >= 1) {
    // The source's buffer serves as transfer space: with a size of 1000, a ByteCount of 2500 is
    // copied as 1000, 1000 and 500. If the source ends earlier, the copy stops there without an
    // error.
    const int64_t want = std::min<int64_t>(ByteCount, ASrcFile.FBufferSize);
    int64_t got = 0;
    ASrcFile.BlockRead(ASrcFile.FBuffer.get(), want, got);
    // The loop condition has just said that data remains, so an empty read is an error; going on
    // would repeat it without end.
    if (got == 0) throw rtl::Exception("TFileObj.CopyFrom: Error loading data!");
    BlockWrite(ASrcFile.FBuffer.get(), got);
    ByteCount -= got;
  }
}

}  // namespace FileUnit
