#pragma once
// Run-time layer: the file-record layer and the small set of file-system
// calls the library builds on, written over POSIX.
//
// - File records (`TFileRec` untyped, `TTextRec` text) with the general
//   operations of the run time: assign, reset, rewrite, append, block read and
//   write, seek, size, position, end-of-file test, close. They never raise;
//   every failure leaves a per-thread pending I/O error number (`InOutRes`,
//   0 = none) that the caller reads and clears.
// - Paths: an 8-bit path is either UTF-8 or text of the system code page
//   (Windows-1252). The operating system is given UTF-8 (`OSPath`); a file
//   record stores its name as UTF-16 and opens UTF8Encode(Name).
// - System error numbers are the POSIX `errno` values; `SysErrorMessage`
//   gives their text.
// - Directory search returns file attributes in the run time's bit layout
//   (read-only 1, directory 16, archive 32, symbolic link 1024) and last-write
//   times as local DOS date-times. A symbolic link reports its target's
//   attributes, size and time plus `faSymLink` (only `faSymLink` when the
//   target is missing), so that recursive walkers can leave links alone.
// - Windows share modes have no POSIX counterpart: the share bits of an open
//   mode are accepted and ignored.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rtl {

constexpr char PathDelim = '/';

// ---- Attribute bits -------------------------------------------------------
constexpr int faReadOnly = 0x01;
constexpr int faHidden = 0x02;
constexpr int faSysFile = 0x04;
constexpr int faVolumeID = 0x08;
constexpr int faDirectory = 0x10;
constexpr int faArchive = 0x20;
constexpr int faSymLink = 0x400;
constexpr int faAnyFile = 511;

// ---- Open modes (low two bits: access; bits 4 to 6: sharing) ---------------
constexpr int fmOpenRead = 0x00;
constexpr int fmOpenWrite = 0x01;
constexpr int fmOpenReadWrite = 0x02;
constexpr int fmShareCompat = 0x00;
constexpr int fmShareExclusive = 0x10;
constexpr int fmShareDenyWrite = 0x20;
constexpr int fmShareDenyRead = 0x30;
constexpr int fmShareDenyNone = 0x40;

// ---- Record modes ---------------------------------------------------------
constexpr int fmClosed = 0xD7B0;
constexpr int fmInput = 0xD7B1;
constexpr int fmOutput = 0xD7B2;
constexpr int fmInOut = 0xD7B3;

// ---- Run-time I/O error numbers ---------------------------------------------
constexpr int ioReadBeyondEof = 100;
constexpr int ioDiskFull = 101;
constexpr int ioFileNotOpen = 103;
constexpr int ioNotOpenForInput = 104;
constexpr int ioNotOpenForOutput = 105;

/// The pending I/O error number of the calling thread (0 = none).
extern thread_local int InOutRes;
/// Returns the pending I/O error number and clears it.
int IOResult();
/// The process-wide default open mode of `Reset` (read and write).
extern int FileMode;

/// Text of a system error number (errno).
std::string SysErrorMessage(int Code);

/// The path handed to the operating system: Path as it is with UTF8, else
/// Path converted from the system code page to UTF-8.
std::string OSPath(std::string_view Path, bool UTF8);
/// A name read from the operating system (UTF-8) for a caller that works in
/// UTF-8 (as it is) or in the system code page (converted).
std::string FromOSName(std::string_view Name, bool UTF8);

/// Absolute form of Path (relative to the current folder), "." and ".."
/// segments resolved as text, doubled delimiters collapsed. Empty stays empty.
std::string ExpandFileName(std::string_view Path);

// ---- File records ---------------------------------------------------------

struct TFileRec;
struct TTextRec;
using TFileProc = int (*)(TFileRec&);
using TTextProc = int (*)(TTextRec&);

/// Untyped file record. Owns its handle: destroying an open record closes it.
struct TFileRec {
  int Handle = -1;
  int Mode = fmClosed;
  int64_t RecSize = 128;
  TFileProc InOutFunc = nullptr;
  TFileProc FlushFunc = nullptr;
  TFileProc CloseFunc = nullptr;
  std::u16string Name;  ///< always UTF-16, whatever encoding the caller used

  TFileRec() = default;
  TFileRec(const TFileRec&) = delete;
  TFileRec& operator=(const TFileRec&) = delete;
  ~TFileRec();
};

constexpr int TextRecBufSize = 128;

/// Text file record with its 128-byte built-in buffer. Destroying an open
/// output record writes its buffer and closes it.
struct TTextRec {
  int Handle = -1;
  int Mode = fmClosed;
  int BufSize = TextRecBufSize;
  int BufPos = 0;
  int BufEnd = 0;
  unsigned char* BufPtr = Buffer;
  TTextProc OpenFunc = nullptr;
  TTextProc InOutFunc = nullptr;
  TTextProc FlushFunc = nullptr;
  TTextProc CloseFunc = nullptr;
  std::u16string Name;
  unsigned char Buffer[TextRecBufSize] = {};

  TTextRec() = default;
  TTextRec(const TTextRec&) = delete;
  TTextRec& operator=(const TTextRec&) = delete;
  ~TTextRec();
};

/// The default buffer drivers of an open text record. `DefaultTextOut`
/// writes the buffer out and empties it: 0, the error number, or
/// `ioDiskFull` when fewer bytes were written. `DefaultTextIn` refills the
/// buffer from the file (retrying on EINTR): 0, or the error number; a
/// broken pipe reads as the end of the file.
int DefaultTextOut(TTextRec& T);
int DefaultTextIn(TTextRec& T);

/// The OS path of a record's stored name (UTF-8).
std::string OSName(const std::u16string& Name);

/// Binds a record to a name (UTF-16) and marks it closed. An open record is
/// closed first.
void AssignFile(TFileRec& F, std::u16string_view Name);
void AssignFile(TTextRec& T, std::u16string_view Name);

/// Opens an existing file with access `FileMode and 3` (2 at most).
void Reset(TFileRec& F, int64_t RecSize = 128);
/// Creates or truncates the file, read and write access.
void Rewrite(TFileRec& F, int64_t RecSize = 128);
/// Reads up to Count records into Buf; Result is the number of whole records
/// read (fewer only at the end of the file). Errors: InOutRes 103 when the
/// file is not open, else errno.
void BlockRead(TFileRec& F, void* Buf, int64_t Count, int64_t& Result);
/// Writes up to Count records; Result is the number written (fewer when the
/// system writes nothing more, e.g. a full disk). Errors as BlockRead.
void BlockWrite(TFileRec& F, const void* Buf, int64_t Count, int64_t& Result);
/// Moves to record RecNum; sets InOutRes on failure.
void Seek(TFileRec& F, int64_t RecNum);
/// Size and position in records; -1 (and InOutRes) on failure.
int64_t FileSize(TFileRec& F);
int64_t FilePos(TFileRec& F);
/// True at or beyond the end of the file (and when it is not open, with
/// InOutRes 103).
bool Eof(TFileRec& F);
/// Cuts the file at the current position.
void Truncate(TFileRec& F);
/// Closes through the record's close driver (or directly); InOutRes 103 when
/// it was not open.
void CloseFile(TFileRec& F);

/// Text files: open for reading / create / open for appending at the end.
void Reset(TTextRec& T);
void Rewrite(TTextRec& T);
void Append(TTextRec& T);
/// Writes the bytes of S as they are (no conversion); InOutRes 105 when the
/// file is not open for output.
void Write(TTextRec& T, std::string_view S);
/// Write, then CR LF.
void Writeln(TTextRec& T, std::string_view S = {});
/// Reads one line (ended by CR LF, LF or CR, not included); InOutRes 104
/// when the file is not open for input.
void Readln(TTextRec& T, std::string& S);
/// True when no byte is left to read.
bool Eof(TTextRec& T);
/// Writes the buffer of an output file.
void Flush(TTextRec& T);
/// Writes the buffer of an output file and closes it.
void CloseFile(TTextRec& T);

/// The run time's default text drivers (used by AssignFile of a text record).
int TextOpenDriver(TTextRec& T);

// ---- File system calls ------------------------------------------------------

/// Attributes of an OS path (symbolic links followed, `faSymLink` added for
/// a link); -1 when it cannot be read (errno set).
int FileGetAttrOS(const std::string& OSPathName);
/// True when both OS paths name one existing file (symbolic links followed,
/// hard links included); false when either cannot be read.
bool SameFileOS(const std::string& OSPathA, const std::string& OSPathB);

// ---- Directory search -------------------------------------------------------

/// Last-write time of the system's find record: seconds and nanoseconds
/// since 1970 UTC.
struct TFileTimeUnix {
  int64_t Seconds = 0;
  int64_t NanoSeconds = 0;
};

/// The find record of a directory search.
struct TWin32FindData {
  uint32_t dwFileAttributes = 0;
  TFileTimeUnix ftLastWriteTime;
  uint32_t nFileSizeHigh = 0;
  uint32_t nFileSizeLow = 0;
  std::string cFileName;  ///< the OS name (UTF-8)
};

struct TFindState;
/// An open search; empty = invalid. Copies share the search, which ends when
/// the last copy goes.
using TFindHandle = std::shared_ptr<TFindState>;

/// Starts a search for an OS path pattern: a folder, then a name that may
/// hold "*" and "?" ("*.*" matches every name; matching ignores ASCII case).
/// A pattern without wildcards looks the name up directly. "." and ".." are
/// reported like the system does. Returns an empty handle with errno set
/// (ENOENT when nothing matches).
TFindHandle FindFirstFileOS(const std::string& OSPattern, TWin32FindData& Data);
/// Next match; false with errno ENOENT at the end.
bool FindNextFileOS(TFindHandle& Handle, TWin32FindData& Data);
void FindCloseOS(TFindHandle& Handle);

/// The general search record (names in the system code page).
struct TSearchRec {
  int32_t Time = 0;
  int64_t Size = 0;
  int32_t Attr = 0;
  std::string Name;
  int32_t ExcludeAttr = 0;
  TFindHandle FindHandle;
  TWin32FindData FindData;
};
/// Returns 0 or the system error number (ENOENT when nothing matches).
int FindFirst(std::string_view Path, int Attr, TSearchRec& F);
int FindNext(TSearchRec& F);
void FindClose(TSearchRec& F);

// ---- DOS date-times -------------------------------------------------------

/// Local DOS date-time (date high 16 bits, time low 16 bits) of a Unix time.
int32_t UnixToFileDate(int64_t Seconds);
/// Unix time of a local DOS date-time; false when it is not a valid one.
bool FileDateToUnix(int32_t FileDate, int64_t& Seconds);
/// DOS date-time to days since 1899-12-30 and back; false / -1 when invalid.
bool FileDateToDateTime(int32_t FileDate, double& Result);
int32_t DateTimeToFileDate(double DateTime);

}  // namespace rtl
