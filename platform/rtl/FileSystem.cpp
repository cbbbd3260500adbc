/*
 * Implements file variables, directory searches and DOS date-times on POSIX calls. A file variable
 * gets its name with AssignFile, is opened by Reset, Rewrite or Append, and is then used and
 * closed; errors go to the per-thread InOutRes, which IOResult reads and clears. Text files work
 * through function pointers in their record, which the open driver fills in. Searches keep their
 * state behind a shared handle, and the low-level ones report failure through errno.
 */
#include "platform/rtl/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"

namespace rtl {

// A successful open sets this to 0, while successful reads, writes and seeks leave it alone, so an
// earlier error stays until IOResult or the next open.
thread_local int InOutRes = 0;
// Shared by all threads, unlike InOutRes. Only Reset of an untyped file reads it; text files
// ignore it.
int FileMode = fmOpenReadWrite;

int IOResult() {
  const int r = InOutRes;
  InOutRes = 0;
  return r;
}

std::string SysErrorMessage(int Code) {
  char buf[256];
  buf[0] = '\0';
  // GNU strerror_r returns the text (maybe not in buf).
  const char* s = strerror_r(Code, buf, sizeof buf);
  return s ? std::string(s) : std::string();
}

std::string OSPath(std::string_view Path, bool UTF8) { return UTF8 ? std::string(Path) : AnsiToUTF8(Path); }

std::string FromOSName(std::string_view Name, bool UTF8) { return UTF8 ? std::string(Name) : UTF8ToAnsi(Name); }

std::string OSName(const std::u16string& Name) { return UTF8Encode(Name); }

// Works on the text alone: the path need not exist and links are not resolved. With the current
// folder "/a/b", "../c/./d/" becomes "/a/c/d/", the trailing slash being kept.
std::string ExpandFileName(std::string_view Path) {
  if (Path.empty()) return {};
  std::string full;
  if (Path.front() != '/') {
    std::vector<char> buf(4096);
    if (getcwd(buf.data(), buf.size()) != nullptr) full = buf.data();
    full += '/';
  }
  full.append(Path);
  const bool trailing = full.size() > 1 && full.back() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string seg = full.substr(i, j - i);
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(std::move(seg));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty() || trailing) out += '/';
  return out;
}

// ---- Low-level helpers ----------------------------------------------------

namespace {

int OpenRetry(const std::string& path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs this process starts.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads until Count bytes or the end; returns bytes read or -1.
int64_t ReadAll(int fd, void* buf, int64_t count) {
  auto* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes have arrived is returned as a short count; -1 means that nothing
      // was read at all.
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Has the same contract as ReadAll: a short count when an error follows a partial write, -1 when
// nothing was written.
int64_t WriteAll(int fd, const void* buf, int64_t count) {
  const auto* p = static_cast<const char*>(buf);
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, p + done, static_cast<size_t>(count - done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

// Sets fd to -1 whatever close answers, so the number is not closed a second time when it may
// already belong to another file. A handle of -1 counts as success.
int CloseHandle(int& fd) {
  int r = 0;
  if (fd >= 0) {
    r = ::close(fd);
    fd = -1;
  }
  return r == 0 ? 0 : errno;
}

int OpenFlagsForAccess(int access) {
  switch (access) {
    case 0: return O_RDONLY;
    case 1: return O_WRONLY;
    default: return O_RDWR;
  }
}

}  // namespace

// ---- Untyped files --------------------------------------------------------

TFileRec::~TFileRec() {
  if (Handle >= 0) ::close(Handle);
}

TTextRec::~TTextRec() {
  if (Handle >= 0) {
    // Output still buffered when the record goes out of scope is written here directly, without
    // InOutFunc and without touching InOutRes.
    if (Mode == fmOutput && BufPos > 0) WriteAll(Handle, BufPtr, BufPos);
    ::close(Handle);
  }
}

void AssignFile(TFileRec& F, std::u16string_view Name) {
  if (F.Handle >= 0) CloseHandle(F.Handle);
  F.Mode = fmClosed;
  F.RecSize = 128;
  F.InOutFunc = F.FlushFunc = F.CloseFunc = nullptr;
  F.Name.assign(Name);
}

// A file still open is closed first. On failure Mode stays fmClosed, so later calls answer
// ioFileNotOpen. A record size of zero or less becomes 1, which also keeps the divisions by
// RecSize valid.
static void OpenUntyped(TFileRec& F, int flags, int64_t RecSize) {
  if (F.Handle >= 0) CloseHandle(F.Handle);
  F.Mode = fmClosed;
  F.RecSize = RecSize > 0 ? RecSize : 1;
  const int fd = OpenRetry(OSName(F.Name), flags);
  if (fd < 0) {
    InOutRes = errno;
    return;
  }
  F.Handle = fd;
  F.Mode = fmInOut;
  InOutRes = 0;
}

void Reset(TFileRec& F, int64_t RecSize) {
  int access = FileMode & 3;
  // The two bits can also hold 3, which is treated as 2, read and write.
  if (access > 2) access = 2;
  OpenUntyped(F, OpenFlagsForAccess(access), RecSize);
}

// Opens for reading and writing whatever FileMode says, and empties an existing file.
void Rewrite(TFileRec& F, int64_t RecSize) { OpenUntyped(F, O_RDWR | O_CREAT | O_TRUNC, RecSize); }

static bool CheckOpen(const TFileRec& F) {
  if (F.Mode == fmClosed || F.Handle < 0) {
    InOutRes = ioFileNotOpen;
    return false;
  }
  return true;
}

void BlockRead(TFileRec& F, void* Buf, int64_t Count, int64_t& Result) {
  Result = 0;
  if (!CheckOpen(F)) return;
  if (Count <= 0) return;
  const int64_t n = ReadAll(F.Handle, Buf, Count * F.RecSize);
  if (n < 0) {
    InOutRes = errno;
    return;
  }
  // Only whole records count. With RecSize 128, Count 5 and 300 bytes left, n is 300, Result is 2
  // and the position moves back by 44 bytes, to the start of the partial record.
  Result = n / F.RecSize;
  // A partial record at the end is given back to the file.
  if (n % F.RecSize != 0) ::lseek(F.Handle, -(n % F.RecSize), SEEK_CUR);
}

void BlockWrite(TFileRec& F, const void* Buf, int64_t Count, int64_t& Result) {
  Result = 0;
  if (!CheckOpen(F)) return;
  if (Count <= 0) return;
  const int64_t n = WriteAll(F.Handle, Buf, Count * F.RecSize);
  if (n < 0) {
    InOutRes = errno;
    return;
  }
  // A short write sets no error code; the caller notices it by a Result below Count.
  Result = n / F.RecSize;
}

void Seek(TFileRec& F, int64_t RecNum) {
  if (!CheckOpen(F)) return;
  if (::lseek(F.Handle, static_cast<off_t>(RecNum * F.RecSize), SEEK_SET) < 0) InOutRes = errno;
}

int64_t FileSize(TFileRec& F) {
  if (!CheckOpen(F)) return -1;
  struct stat st;
  if (::fstat(F.Handle, &st) != 0) {
    InOutRes = errno;
    return -1;
  }
  // A partial record at the end is not counted: 300 bytes with RecSize 128 give 2. Eof compares in
  // the same whole records.
  return static_cast<int64_t>(st.st_size) / F.RecSize;
}

int64_t FilePos(TFileRec& F) {
  if (!CheckOpen(F)) return -1;
  const off_t p = ::lseek(F.Handle, 0, SEEK_CUR);
  if (p < 0) {
    InOutRes = errno;
    return -1;
  }
  return static_cast<int64_t>(p) / F.RecSize;
}

bool Eof(TFileRec& F) {
  if (!CheckOpen(F)) return true;
  const int64_t pos = FilePos(F);
  const int64_t size = FileSize(F);
  // A failed position or size query counts as the end, so a loop that runs until Eof still stops.
  return pos < 0 || size < 0 || pos >= size;
}

void Truncate(TFileRec& F) {
  if (!CheckOpen(F)) return;
  // The cut is made at the current byte position, so a Seek beforehand chooses the new length.
  const off_t p = ::lseek(F.Handle, 0, SEEK_CUR);
  if (p < 0 || ::ftruncate(F.Handle, p) != 0) InOutRes = errno;
}

void CloseFile(TFileRec& F) {
  if (!CheckOpen(F)) return;
  // A CloseFunc takes over the whole close, including the handle and Mode.
  if (F.CloseFunc) {
    F.CloseFunc(F);
    return;
  }
  F.Mode = fmClosed;
  const int r = CloseHandle(F.Handle);
  if (r != 0) InOutRes = r;
}

// ---- Text files -----------------------------------------------------------

int DefaultTextOut(TTextRec& T) {
  if (T.BufPos > 0) {
    const int64_t n = WriteAll(T.Handle, T.BufPtr, T.BufPos);
    if (n != T.BufPos) {
      // A short count comes without an errno and is reported as a full disk. The buffer is emptied
      // even on failure, so the same text is not tried again at the next flush or close.
      const int e = n < 0 ? errno : ioDiskFull;
      T.BufPos = 0;
      return e;
    }
  }
  T.BufPos = 0;
  return 0;
}

int DefaultTextIn(TTextRec& T) {
  // At the end of the file BufEnd stays 0 with a result of 0, which FillText recognizes as the
  // end.
  T.BufPos = 0;
  T.BufEnd = 0;
  ssize_t n;
  do {
    n = ::read(T.Handle, T.BufPtr, static_cast<size_t>(T.BufSize));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EPIPE ? 0 : errno;
  T.BufEnd = static_cast<int>(n);
  return 0;
}

namespace {

int DefaultTextNop(TTextRec&) { return 0; }

int DefaultTextClose(TTextRec& T) {
  T.Mode = fmClosed;
  return CloseHandle(T.Handle);
}

}  // namespace

// The low two bits of Mode choose the opening: 1 reads, 2 creates or empties, 3 appends. Only 2
// passes O_CREAT, so appending to a missing file fails. The handlers are set before the open, as
// Mode alone tells whether the file is usable.
int TextOpenDriver(TTextRec& T) {
  T.BufPos = T.BufEnd = 0;
  T.FlushFunc = DefaultTextNop;
  T.CloseFunc = DefaultTextClose;
  int flags;
  const int kind = T.Mode & 3;
  if (kind == 1) {
    flags = O_RDONLY;
    T.InOutFunc = DefaultTextIn;
  } else if (kind == 2) {
    flags = O_WRONLY | O_CREAT | O_TRUNC;
    T.InOutFunc = DefaultTextOut;
  } else {
    flags = O_RDWR;
    T.InOutFunc = DefaultTextOut;
  }
  const int fd = OpenRetry(OSName(T.Name), flags);
  if (fd < 0) {
    T.Mode = fmClosed;
    return errno;
  }
  T.Handle = fd;
  // Mode must become fmOutput here because CheckOutput accepts nothing else.
  if (kind == 3) {
    // Append: the file is cut at an end-of-file mark (byte 26) in its last
    // 128 bytes, then written at its end.
    T.Mode = fmOutput;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    const off_t start = ok && st.st_size > 128 ? st.st_size - 128 : 0;
    unsigned char tail[128];
    ssize_t n = -1;
    if (ok && ::lseek(fd, start, SEEK_SET) >= 0) n = static_cast<ssize_t>(ReadAll(fd, tail, sizeof tail));
    ok = n >= 0;
    if (ok) {
      const void* mark = std::memchr(tail, 26, static_cast<size_t>(n));
      if (mark) {
        // The first mark in the tail decides. In a 200-byte file start is 72, so a mark at index
        // 10 of tail cuts the file at byte 82.
        const off_t at = start + (static_cast<const unsigned char*>(mark) - tail);
        ok = ::lseek(fd, at, SEEK_SET) >= 0 && ::ftruncate(fd, at) == 0;
      } else {
        ok = ::lseek(fd, 0, SEEK_END) >= 0;
      }
    }
    if (!ok) {
      // errno is saved before the close, which may change it; the fallback to EIO keeps a failure
      // from being returned as 0.
      const int e = errno ? errno : EIO;
      DefaultTextClose(T);
      return e;
    }
  }
  struct stat st;
  // On a character device such as a terminal each Write is flushed at once. Other outputs keep the
  // do-nothing flush, so their text waits for a full buffer, Flush or the close.
  if ((kind & 2) && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) T.FlushFunc = DefaultTextOut;
  return 0;
}

void AssignFile(TTextRec& T, std::u16string_view Name) {
  if (T.Handle >= 0) CloseHandle(T.Handle);
  T.Mode = fmClosed;
  T.BufSize = TextRecBufSize;
  T.BufPtr = T.Buffer;
  T.BufPos = T.BufEnd = 0;
  // OpenText calls whatever driver stands here, so a caller can put in its own after this call.
  // The other handlers stay null until the driver sets them.
  T.OpenFunc = TextOpenDriver;
  T.InOutFunc = T.FlushFunc = T.CloseFunc = nullptr;
  T.Name.assign(Name);
}

static void OpenText(TTextRec& T, int mode) {
  // Closing first writes out buffered text. The result of the new opening then overwrites any
  // InOutRes from that close.
  if (T.Mode != fmClosed) CloseFile(T);
  T.Mode = mode;
  if (!T.OpenFunc) T.OpenFunc = TextOpenDriver;
  const int r = T.OpenFunc(T);
  if (r != 0) {
    T.Mode = fmClosed;
    InOutRes = r;
  } else {
    InOutRes = 0;
  }
}

void Reset(TTextRec& T) { OpenText(T, fmInput); }
void Rewrite(TTextRec& T) { OpenText(T, fmOutput); }
void Append(TTextRec& T) { OpenText(T, fmInOut); }

static bool CheckOutput(const TTextRec& T) {
  if (T.Mode == fmOutput) return true;
  // Tells a closed file apart from one opened in the other direction; CheckInput does the same for
  // reading.
  InOutRes = T.Mode == fmClosed ? ioFileNotOpen : ioNotOpenForOutput;
  return false;
}

static bool CheckInput(const TTextRec& T) {
  if (T.Mode == fmInput) return true;
  InOutRes = T.Mode == fmClosed ? ioFileNotOpen : ioNotOpenForInput;
  return false;
}

void Write(TTextRec& T, std::string_view S) {
  if (!CheckOutput(T)) return;
  size_t i = 0;
  while (i < S.size()) {
    // The buffer is written out only when more text has to go in, so an exactly full one waits.
    // InOutFunc has to lower BufPos: otherwise n would be 0 and the loop would not advance.
    if (T.BufPos >= T.BufSize) {
      const int r = T.InOutFunc ? T.InOutFunc(T) : 0;
      if (r != 0) {
        InOutRes = r;
        return;
      }
    }
    const size_t n = std::min(S.size() - i, static_cast<size_t>(T.BufSize - T.BufPos));
    std::memcpy(T.BufPtr + T.BufPos, S.data() + i, n);
    T.BufPos += static_cast<int>(n);
    i += n;
  }
  if (T.FlushFunc) {
    const int r = T.FlushFunc(T);
    if (r != 0) InOutRes = r;
  }
}

void Writeln(TTextRec& T, std::string_view S) {
  Write(T, S);
  // Lines end in CR LF on this platform too; Readln accepts both this and a bare LF.
  Write(T, "\r\n");
}

// Makes sure a byte is buffered; false at the end or on error (InOutRes).
static bool FillText(TTextRec& T) {
  if (T.BufPos < T.BufEnd) return true;
  const int r = T.InOutFunc ? T.InOutFunc(T) : 0;
  if (r != 0) {
    InOutRes = r;
    return false;
  }
  // A successful read that brought no bytes is the end of the file, so false comes back with
  // InOutRes unchanged.
  return T.BufPos < T.BufEnd;
}

void Readln(TTextRec& T, std::string& S) {
  S.clear();
  if (!CheckInput(T)) return;
  while (FillText(T)) {
    const unsigned char c = T.BufPtr[T.BufPos];
    if (c == '\n') {
      ++T.BufPos;
      return;
    }
    if (c == '\r') {
      ++T.BufPos;
      // FillText may read the next buffer here, so a CR LF pair split between two buffers is still
      // one line end. A lone CR ends a line as well: "a\rb\r\nc" reads as a, b and c.
      if (FillText(T) && T.BufPtr[T.BufPos] == '\n') ++T.BufPos;
      return;
    }
    ++T.BufPos;
    S += static_cast<char>(c);
  }
}

bool Eof(TTextRec& T) {
  if (!CheckInput(T)) return true;
  // This may have to read from the file to find out, and so can wait for input on a terminal or
  // pipe; the bytes stay buffered for Readln.
  return !FillText(T);
}

void Flush(TTextRec& T) {
  if (!CheckOutput(T)) return;
  // Calls InOutFunc and not FlushFunc, which does nothing for ordinary files.
  const int r = T.InOutFunc ? T.InOutFunc(T) : 0;
  if (r != 0) InOutRes = r;
}

void CloseFile(TTextRec& T) {
  if (T.Mode == fmClosed) {
    InOutRes = ioFileNotOpen;
    return;
  }
  // The buffer goes out before the handle is closed. A failure here does not stop the close, and
  // an error from the close replaces this one in InOutRes.
  if (T.Mode == fmOutput && T.InOutFunc) {
    const int r = T.InOutFunc(T);
    if (r != 0) InOutRes = r;
  }
  int r = 0;
  if (T.CloseFunc) {
    r = T.CloseFunc(T);
  } else {
    r = CloseHandle(T.Handle);
  }
  T.Mode = fmClosed;
  if (r != 0) InOutRes = r;
}

// ---- Attributes -------------------------------------------------------------

namespace {

int AttrOfStat(const struct stat& st) {
  int a = 0;
  if (S_ISDIR(st.st_mode)) {
    a |= faDirectory;
  } else {
    a |= faArchive;
  }
  // Read-only means that no write bit is set for anyone: mode 0444 has the attribute, 0644 does
  // not. The rights of the running user play no part.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= faReadOnly;
  return a;
}

// Find data of one OS path; false with errno when it cannot be read.
bool FillFindData(const std::string& path, const std::string& name, TWin32FindData& D) {
  struct stat lst;
  // lstat shows whether the entry is a link, then stat supplies the target's data. A link whose
  // target cannot be read keeps its own data, so it is still listed.
  if (::lstat(path.c_str(), &lst) != 0) return false;
  struct stat st = lst;
  int extra = 0;
  if (S_ISLNK(lst.st_mode)) {
    extra = faSymLink;
    if (::stat(path.c_str(), &st) != 0) st = lst;
  }
  D.dwFileAttributes = static_cast<uint32_t>(AttrOfStat(st) | extra);
  if (S_ISLNK(st.st_mode)) D.dwFileAttributes = static_cast<uint32_t>(faSymLink | faArchive);
  const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // The size is split into two 32-bit halves, which MatchingFile joins again: 5368709120 bytes
  // give 1 in the high half and 1073741824 in the low one.
  D.nFileSizeHigh = static_cast<uint32_t>(size >> 32);
  D.nFileSizeLow = static_cast<uint32_t>(size & 0xFFFFFFFFu);
  D.ftLastWriteTime.Seconds = st.st_mtim.tv_sec;
  D.ftLastWriteTime.NanoSeconds = st.st_mtim.tv_nsec;
  D.cFileName = name;
  return true;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Remembers the latest "*" and, on a mismatch, goes back to let it take one more character. For
// "*.txt" and "a.b.txt" the "." first matches after "a", then "t" fails against "b", and the star
// grows until it covers "a.b". Case is ignored for A to Z only.
bool WildMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, starP = std::string_view::npos, starI = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starI = i;
    } else if (p < pat.size() && (pat[p] == '?' || LowerAscii(pat[p]) == LowerAscii(s[i]))) {
      ++p;
      ++i;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

int FileGetAttrOS(const std::string& OSPathName) {
  TWin32FindData d;
  if (!FillFindData(OSPathName, {}, d)) return -1;
  return static_cast<int>(d.dwFileAttributes);
}

bool SameFileOS(const std::string& OSPathA, const std::string& OSPathB) {
  struct stat A, B;
  // stat follows links, so a link and its target are the same file. Inode numbers are unique only
  // within one device, hence both comparisons.
  if (::stat(OSPathA.c_str(), &A) != 0 || ::stat(OSPathB.c_str(), &B) != 0) return false;
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// ---- Directory search -------------------------------------------------------

struct TFindState {
  DIR* Dir = nullptr;
  std::string Folder;   // with trailing '/', or empty for the current folder
  std::string Pattern;  // name pattern
  ~TFindState() {
    if (Dir) ::closedir(Dir);
  }
};

static bool NextFromDir(TFindState& S, TWin32FindData& Data) {
  for (;;) {
    // readdir returns null both at the end and on an error, and errno alone tells them apart, so
    // it is cleared first. The plain end is then reported as ENOENT.
    errno = 0;
    dirent* e = ::readdir(S.Dir);
    if (!e) {
      if (errno == 0) errno = ENOENT;
      return false;
    }
    const std::string_view name = e->d_name;
    // The entries "." and ".." are not left out: a pattern of "*" delivers them too.
    if (!WildMatch(S.Pattern, name)) continue;
    if (FillFindData((S.Folder.empty() ? std::string("./") : S.Folder) + std::string(name), std::string(name), Data))
      return true;
    // Entry vanished between readdir and lstat: go on with the next one.
  }
}

TFindHandle FindFirstFileOS(const std::string& OSPattern, TWin32FindData& Data) {
  const size_t slash = OSPattern.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : OSPattern.substr(0, slash + 1);
  std::string pattern = slash == std::string::npos ? OSPattern : OSPattern.substr(slash + 1);
  if (pattern.empty()) {
    errno = ENOENT;
    return {};
  }
  // Here "*.*" means every name, including those without a dot, which WildMatch would otherwise
  // refuse.
  if (pattern == "*.*") pattern = "*";
  auto state = std::make_shared<TFindState>();
  state->Folder = folder;
  state->Pattern = pattern;
  if (pattern.find_first_of("*?") == std::string::npos) {
    // Direct look-up of one name.
    if (!FillFindData(OSPattern, pattern, Data)) return {};
    return state;  // no Dir: FindNext ends at once
  }
  state->Dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!state->Dir) return {};
  // Returning an empty handle drops the last reference to the state, whose destructor closes the
  // folder.
  if (!NextFromDir(*state, Data)) return {};
  return state;
}

bool FindNextFileOS(TFindHandle& Handle, TWin32FindData& Data) {
  if (!Handle) {
    errno = EBADF;
    return false;
  }
  if (!Handle->Dir) {
    errno = ENOENT;
    return false;
  }
  return NextFromDir(*Handle, Data);
}

void FindCloseOS(TFindHandle& Handle) { Handle.reset(); }

namespace {

int MatchingFile(TSearchRec& F) {
  // Passes over entries that carry an attribute the caller did not ask for.
  while ((static_cast<int32_t>(F.FindData.dwFileAttributes) & F.ExcludeAttr) != 0) {
    if (!FindNextFileOS(F.FindHandle, F.FindData)) return errno;
  }
  F.Time = UnixToFileDate(F.FindData.ftLastWriteTime.Seconds);
  F.Size = (static_cast<int64_t>(F.FindData.nFileSizeHigh) << 32) | F.FindData.nFileSizeLow;
  F.Attr = static_cast<int32_t>(F.FindData.dwFileAttributes);
  F.Name = UTF8ToAnsi(F.FindData.cFileName);
  return 0;
}

}  // namespace

int FindFirst(std::string_view Path, int Attr, TSearchRec& F) {
  // Only these four attributes can exclude an entry. With Attr 0 folders are skipped; with
  // faDirectory they come in addition to the plain files, not instead of them.
  F.ExcludeAttr = ~Attr & (faHidden | faSysFile | faVolumeID | faDirectory);
  F.FindHandle = FindFirstFileOS(AnsiToUTF8(Path), F.FindData);
  if (!F.FindHandle) return errno ? errno : ENOENT;
  const int r = MatchingFile(F);
  // When nothing matches, the handle is released here, so a failed FindFirst leaves nothing to
  // close.
  if (r != 0) FindClose(F);
  return r;
}

int FindNext(TSearchRec& F) {
  if (!FindNextFileOS(F.FindHandle, F.FindData)) return errno;
  return MatchingFile(F);
}

void FindClose(TSearchRec& F) { FindCloseOS(F.FindHandle); }

// ---- DOS date-times -------------------------------------------------------

int32_t UnixToFileDate(int64_t Seconds) {
  const time_t t = static_cast<time_t>(Seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return 0;
  const int year = tm.tm_year + 1900;
  if (year < 1980) return (1 << 21) | (1 << 16);  // 1980-01-01 00:00, the earliest
  if (year > 2107) return static_cast<int32_t>(0xFF9FBF7Du);  // 2107-12-31 23:59:58, the latest
  // The date half holds the year since 1980 from bit 9, the month from bit 5 and the day below.
  // 2024-03-15 gives 44, 3 and 15, which make 22639.
  const uint32_t date = (static_cast<uint32_t>(year - 1980) << 9) | (static_cast<uint32_t>(tm.tm_mon + 1) << 5) |
                        static_cast<uint32_t>(tm.tm_mday);
  // The time half has the hour from bit 11, the minute from bit 5 and the seconds halved, so an
  // odd second is lost: 12:34:56 and 12:34:57 both give 25692.
  const uint32_t time = (static_cast<uint32_t>(tm.tm_hour) << 11) | (static_cast<uint32_t>(tm.tm_min) << 5) |
                        static_cast<uint32_t>(tm.tm_sec / 2);
  return static_cast<int32_t>((date << 16) | time);
}

static bool DecodeFileDate(int32_t FileDate, int& Y, int& Mo, int& D, int& H, int& Mi, int& S) {
  // Dates from 2044 on set the top bit and arrive as negative numbers; unsigned shifts keep the
  // sign from spreading into the year.
  const uint32_t v = static_cast<uint32_t>(FileDate);
  const uint32_t date = v >> 16, time = v & 0xFFFF;
  Y = static_cast<int>((date >> 9) + 1980);
  Mo = static_cast<int>((date >> 5) & 15);
  D = static_cast<int>(date & 31);
  H = static_cast<int>(time >> 11);
  Mi = static_cast<int>((time >> 5) & 63);
  S = static_cast<int>((time & 31) * 2);
  // The bit fields can hold impossible values, such as month 15 or second 62, so each is checked.
  // A FileDate of 0 fails because its month is 0.
  return Mo >= 1 && Mo <= 12 && D >= 1 && D <= DaysInAMonth(Y, Mo) && H < 24 && Mi < 60 && S < 60;
}

bool FileDateToUnix(int32_t FileDate, int64_t& Seconds) {
  int y, mo, d, h, mi, s;
  if (!DecodeFileDate(FileDate, y, mo, d, h, mi, s)) return false;
  // (The machine's offset at that wall time, the same every time: an hour
  // the clocks go through twice is its first pass.)
  const double Local = EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0);
  // The offset is subtracted to get from local time to UTC: at +120 minutes, 12:00 local becomes
  // 10:00.
  Seconds = DateTimeToUnix(Local) - static_cast<int64_t>(LocalUTCOffsetMinutes(Local)) * 60;
  return true;
}

bool FileDateToDateTime(int32_t FileDate, double& Result) {
  int y, mo, d, h, mi, s;
  if (!DecodeFileDate(FileDate, y, mo, d, h, mi, s)) return false;
  Result = EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0);
  return true;
}

int32_t DateTimeToFileDate(double DateTime) {
  int y, mo, d, h, mi, s, ms;
  DecodeDate(DateTime, y, mo, d);
  DecodeTime(DateTime, h, mi, s, ms);
  // A year out of range gives 0, which DecodeFileDate refuses, whereas UnixToFileDate answers with
  // the nearest date the format can hold.
  if (y < 1980 || y > 2107) return 0;
  const uint32_t date =
      (static_cast<uint32_t>(y - 1980) << 9) | (static_cast<uint32_t>(mo) << 5) | static_cast<uint32_t>(d);
  const uint32_t time =
      (static_cast<uint32_t>(h) << 11) | (static_cast<uint32_t>(mi) << 5) | static_cast<uint32_t>(s / 2);
  return static_cast<int32_t>((date << 16) | time);
}

}  // namespace rtl
