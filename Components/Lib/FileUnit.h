#pragma once
// FileUnit: the library's file operations on 8-bit path strings, and the
// buffered file object `TFileObj`.
//
// Nearly every routine takes a Boolean `UTF8`: with it the path is UTF-8
// text, without it text of the system code page (Windows-1252), converted to
// UTF-8 before it reaches the operating system. Single-file operations,
// recursive folder delete and copy, 64-bit size and position of open files,
// open routines and drivers for untyped and text file records, directory
// searches that return UTF-8 names, and text writers and readers that never
// convert code pages.
//
// Errors: Boolean routines report failure by false and leave errno; the open
// routines never raise and report through the pending I/O error number
// (rtl::InOutRes). System error numbers are errno values.
//
// Replacing files is safe: `CopyFile` with UseTemp copies to DestName +
// ".cpy" and moves that over the target; `MoveFile` syncs the data and the
// folder entry to disk before it reports success. Recursive delete and copy
// treat a symbolic link as one entry and never follow it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace FileUnit {

using AnsiString = std::string;
using TFileRec = rtl::TFileRec;
using TTextRec = rtl::TTextRec;

/// Suffix of the temporary copy made by `CopyFile` with UseTemp.
constexpr std::string_view cCpSuffix = ".cpy";

/// Attribute bits (read-only 1, hidden 2, system 4, volume 8, directory 16;
/// 511 = any file).
constexpr int faReadOnly = rtl::faReadOnly;
constexpr int faHidden = rtl::faHidden;
constexpr int faSysFile = rtl::faSysFile;
constexpr int faVolumeID = rtl::faVolumeID;
constexpr int faDirectory = rtl::faDirectory;
constexpr int faAnyFile = rtl::faAnyFile;

/// Search record of `FindFirstUTF8`: `Name` is UTF-8.
struct TSearchRecUTF8 {
  int32_t Time = 0;  ///< last write, local DOS date-time
  int64_t Size = 0;
  int32_t Attr = 0;
  AnsiString Name;
  int32_t ExcludeAttr = 0;
  rtl::TFindHandle FindHandle;
  rtl::TWin32FindData FindData;
};

// ---- Single files and directories -----------------------------------------

/// True when SubFolder lies inside ParentFolder (or is it): both get a
/// trailing Delim, then SubFolder must start with ParentFolder, ASCII case
/// ignored. An empty or "." parent contains everything.
bool IsSubFolder(std::string_view ParentFolder, std::string_view SubFolder, char Delim = rtl::PathDelim);

/// Copies one file (content, permission bits and last-write time). Without
/// UseTemp: straight onto DestName, failing when fFailIfExists and DestName
/// exists. With UseTemp: false at once when fFailIfExists and DestName
/// exists; else copies to DestName + ".cpy" (overwriting a stale one) and
/// `MoveFile`s it over DestName (with fFailIfExists: `MoveFileNoReplace`s
/// it there, so a file that appeared meanwhile stays), deleting the
/// temporary when the copy or the move fails.
/// Copying a file onto itself fails (EINVAL) and leaves it untouched.
/// Returns true on success; false leaves errno.
bool CopyFile(std::string_view FileName, std::string_view DestName, bool fFailIfExists, bool UTF8,
              bool UseTemp = false);

/// Moves or renames, replacing an existing target; across file systems the
/// file is copied to DestName + ".cpy", renamed over DestName and the source
/// deleted (a copy that fails leaves the target and the source as they were). With WriteThrough the data and the
/// folder entries are synced to disk before success is reported. Reports the
/// elapsed time to the performance log at level 6.
bool MoveFileEx(std::string_view FileName, std::string_view DestName, bool UTF8, bool WriteThrough);
/// `MoveFileEx` with WriteThrough set.
bool MoveFile(std::string_view FileName, std::string_view DestName, bool UTF8);
/// `MoveFileEx` with WriteThrough clear.
bool MoveFileQuick(std::string_view FileName, std::string_view DestName, bool UTF8);
/// Moves or renames a file without ever replacing one: false with errno
/// EEXIST when DestName exists (a symbolic link or folder there counts).
/// On one file system the new name is linked, then the old one dropped;
/// across file systems the data go to DestName + ".cpy", which is linked
/// to DestName only when complete. Any failure leaves FileName where it
/// was and nothing at DestName that was not there before.
bool MoveFileNoReplace(std::string_view FileName, std::string_view DestName, bool UTF8);

/// Deletes one file (a symbolic link itself, not its target).
bool DeleteFileUTF8(std::string_view FileName, bool UTF8);
/// True when `FileAgeUTF8` is not -1 (so false for a folder).
bool FileExistsUTF8(std::string_view FileName, bool UTF8);
/// Local DOS date-time of the last write; -1 when missing or a folder.
int32_t FileAgeUTF8(std::string_view FileName, bool UTF8);
/// Last-write local DOS date-time. With UTF8: found by a directory search of
/// the expanded name (so a folder has one too), 0 when nothing is found.
/// Without: `FileAgeUTF8` (-1 when missing or a folder).
int32_t GetFileTime(std::string_view FileName, bool UTF8);
int32_t GetFileTimeUTF8(std::string_view FileName, bool UTF8);
/// Sets the last-write time from a local DOS date-time, keeping the access
/// time. False when the file cannot be opened for reading and writing or
/// FTime is not a valid DOS date-time.
bool SetFileTime(std::string_view FileName, int32_t FTime, bool UTF8);
int32_t GetSearchRecTime(const TSearchRecUTF8& F);
int32_t GetSearchRecTime(const rtl::TSearchRec& F);
/// 64-bit size from a directory search of the expanded name (a folder gives
/// 0); -1 when nothing is found.
int64_t GetFileSize(std::string_view FileName, bool UTF8);
int64_t GetFileSizeUTF8(std::string_view FileName, bool UTF8);
/// Size from the find data: high 32 bits, then low 32 bits.
int64_t FindSize64(const rtl::TSearchRec& F);
int64_t FindSize64(const TSearchRecUTF8& F);
/// Creates / removes one folder level.
bool CreateDirUTF8(std::string_view Dir, bool UTF8);
bool RemoveDirUTF8(std::string_view Dir, bool UTF8);
/// True when the attributes can be read and carry the directory bit.
bool DirectoryExists(std::string_view Name, bool UTF8);

/// Expands date-time patterns between pairs of Separator in a file-name
/// template: "log%yyyymmdd%.txt" gives the name of the day. FNow 0 means
/// now. A pattern that cannot be formatted is kept as text. A lone Separator
/// takes the rest of the text as its pattern.
AnsiString FileNameTimeFormat(std::string_view FileName, rtl::TDateTime FNow, char Separator);

/// Deletes the entries of folder Name that match Files (empty = "*.*"),
/// recursing into matching subfolders when Rec (which are then removed), and
/// then the folder itself unless DeleteSubfoldersOnly. A symbolic link is
/// deleted as an entry, never followed. With LogErrors, each file of the top
/// level that cannot be deleted is reported through the error log. Returns
/// false for an empty Name; else the removal of Name (true with
/// DeleteSubfoldersOnly).
bool DeleteDirRec(std::string_view Name, std::string_view Files, bool Rec, bool UTF8,
                  bool DeleteSubfoldersOnly = false, bool LogErrors = false);
bool DeleteDirRecUTF8(std::string_view Name, std::string_view Files, bool Rec, bool UTF8,
                      bool DeleteSubfoldersOnly = false, bool LogErrors = false);

/// Copies (or with Move moves) the files of Base + Directory to FPath +
/// Directory, creating the target folder, and with Recursive the subfolders
/// too. Base and FPath end with a delimiter; Directory is empty or ends with
/// one. With DontReplace existing targets are kept. A symbolic link is
/// copied as a link. Failures are collected, one line "Directory + entry: message"
/// CR LF each, in sLog when given (not by the UTF-8 form), and the walk goes
/// on. True when every step succeeded.
bool CopyDirectoryRec(std::string_view Base, std::string_view FPath, std::string_view Directory, bool Recursive,
                      bool Move, bool UTF8, AnsiString* sLog = nullptr, bool DontReplace = false);
bool CopyDirectoryRecUTF8(std::string_view Base, std::string_view FPath, std::string_view Directory,
                          bool Recursive, bool Move, bool UTF8, AnsiString* sLog = nullptr, bool DontReplace = false);

// ---- Open files -------------------------------------------------------------

/// Binds a record to a path; the name is stored as UTF-16, converted from
/// UTF-8 with UTF8, else from the system code page.
void AssignFileUTF8(TFileRec& F, std::string_view S, bool UTF8);
void AssignTextUTF8(TTextRec& T, std::string_view S, bool UTF8);
/// Opens for reading with access `FileMode and 3` (at most 2) and the share
/// bits of FileMode, record size RecSize. Result in rtl::InOutRes.
void ResetFileUTF8(TFileRec& F, int FileMode, int RecSize, bool UTF8);
/// Creates or truncates for reading and writing. Result in rtl::InOutRes.
void RewriteFileUTF8(TFileRec& F, int RecSize, bool UTF8);
/// Opens a text file for appending (existing only) / creates or truncates it,
/// with this unit's drivers. rtl::InOutRes is set to the result (0 = opened).
void AppendUTF8(TTextRec& T, bool UTF8);
void RewriteTextUTF8(TTextRec& T, bool UTF8);

/// Opens an untyped file by its stored name. Mode 0 read, 1 write, 2 read
/// and write (existing files only), 3 read and write, created or truncated;
/// bits 4 to 6 are the share mode (accepted, not enforced). An open record
/// is closed first. Sets rtl::InOutRes to 0 or errno; returns 0.
int OpenFileUTF8(TFileRec& F, int RecSiz, int Mode, bool UTF8);
/// Opens a text file; Mode's low two bits select input (1), output (2) or
/// append (3) (the record-mode constants fmInput, fmOutput, fmInOut). Append
/// cuts the file at a byte 26 in its last 128 bytes. Returns 0 or the error
/// number (also left in rtl::InOutRes on failure).
int OpenTextUTF8(TTextRec& T, int Mode, bool UTF8);

/// Size and position of an open file in records; rtl::InOutRes = errno and
/// -1 on failure.
int64_t FileSize64(TFileRec& F);
int64_t FilePos64(TFileRec& F);
/// Moves to record RecNum from the start; rtl::InOutRes = errno on failure.
void Seek64(TFileRec& F, int64_t RecNum);

/// Writes the pending buffer, then Str's bytes straight to the handle. True
/// when both succeed.
bool WriteTextDirect(TTextRec& F, std::string_view Str);
/// Write Str (and CR LF) byte for byte, no code-page conversion. Errors stay
/// in rtl::InOutRes.
void SafeWrite(TTextRec& T, std::string_view Str);
void SafeWriteln(TTextRec& T, std::string_view Str);
/// Reads one line, bytes unconverted; raises rtl::EInOutError (clearing the
/// pending error) on an I/O error. The second form cuts the line to 255
/// bytes and then to MaxLength (the short-string form).
void SafeReadLn(TTextRec& T, AnsiString& S);
void SafeReadLn(TTextRec& T, AnsiString& S, int MaxLength);

// ---- Directory search with UTF-8 names ----------------------------------------

/// Starts a search (Path: folder and name pattern, UTF-8). Entries whose
/// attributes hold hidden, system, volume or directory bits that Attr does
/// not ask for are skipped. Returns 0 with F filled, else the error number
/// (ENOENT when nothing matches; the search is then closed).
int FindFirstUTF8(std::string_view Path, int Attr, TSearchRecUTF8& F);
/// Next matching entry: 0, or the error number (ENOENT at the end).
int FindNextUTF8(TSearchRecUTF8& F);
/// Closes an open search and marks the handle invalid.
void FindCloseUTF8(TSearchRecUTF8& F);
/// Skips excluded entries, then fills Time, Size, Attr and Name from the
/// find data. 0 or the error number.
int FindMatchingFileUTF8(TSearchRecUTF8& F);

// ---- Drivers --------------------------------------------------------------

/// Does nothing, result 0.
int _FileNOPProc(TFileRec& F);
int _FileNOPProc(TTextRec& T);
/// Untyped close: mode closed, handle closed; on failure rtl::InOutRes is set
/// and the result is 1.
int _CloseFile(TFileRec& F);
/// Fills the buffer from the handle: 0 or errno (a broken pipe is an end).
int _TextIn(TTextRec& T);
/// Writes the buffer up to BufPos to the handle: 0 or errno.
int _TextOut(TTextRec& T);
/// Closes: 0 or errno.
int _TextClose(TTextRec& T);
/// Closes the handle after a failed open, marks the record closed, sets
/// rtl::InOutRes to the system error and returns it.
int TextOpenCleanup(TTextRec& T);

// ---- Buffered file object -------------------------------------------------------

/// Raised by `TFileObj::SetBufferPosition` when its caller broke the buffer
/// contract.
class EAssertionFailed : public rtl::ExceptionClass<EAssertionFailed> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EAssertionFailed";
};

/// One open binary file (names are UTF-8) with a read-ahead buffer and a
/// logical position inside it; writes go straight to the file. Lines end at
/// CR, with an optional LF after it.
///
/// While the buffer is valid the logical position is FBufferPosition +
/// FBufferIndex and the file's own pointer stands at FBufferPosition +
/// FBufferCount; otherwise the logical position is the file's pointer.
///
/// Errors are rtl::Exception with the messages below; I/O errors of reads
/// and writes are rtl::EInOutError.
class TFileObj {
 public:
  static constexpr int32_t DefaultBufferSize = 0x20000;

  /// Opens an existing file in rtl::FileMode (read and write), record size
  /// 1, writing disabled. An open failure does not raise: it stays in
  /// rtl::InOutRes, and later reads fail with I/O exceptions.
  static std::unique_ptr<TFileObj> CreateReset(std::string_view AFileName);
  /// Creates or truncates the file; writing enabled.
  static std::unique_ptr<TFileObj> CreateRewrite(std::string_view AFileName);

  TFileObj() = default;
  TFileObj(const TFileObj&) = delete;
  TFileObj& operator=(const TFileObj&) = delete;
  /// Closes the file when open and frees the buffer.
  virtual ~TFileObj();

  /// Binds FF to the UTF-8 name; buffer size back to the default. The
  /// factories call this class's own Init.
  virtual void Init(std::string_view AFileName);
  /// Closes FF; Opened becomes false.
  void Close();

  /// Makes sure a buffer of ABufSize bytes (0 = 131,072) exists; a new one
  /// starts invalid.
  void AllocateBuffer(int32_t ABufSize);
  void DeallocateBuffer();
  void InvalidateBuffer() { FBufferValid = false; }
  /// Fills the buffer from the logical position. Raises rtl::EInOutError
  /// (103) when the file is not open, and for read errors.
  void LoadBuffer();
  /// p and Count of the bytes available from the logical position, loading
  /// the buffer when none are; p null and Count 0 when nothing is buffered;
  /// Count 0 at the end of the file.
  void GetData(const unsigned char*& p, int64_t& Count);
  /// GetData; true when at least one byte is available.
  bool GetBufferData(const unsigned char*& p, int64_t& Count);
  /// After the caller consumed bytes up to p (a pointer into the buffer
  /// handed out by GetData): moves the logical position there. Raises
  /// EAssertionFailed for a null p, an invalid buffer, p before the buffer or
  /// p beyond its valid bytes.
  void SetBufferPosition(const unsigned char* p);
  bool PositionInBuffer(int64_t APosition) const;

  int64_t GetPosition();
  void SetPosition(int64_t Value);
  void Seek(int32_t APosition) { SetPosition(APosition); }
  void SeekBack(int64_t ACount) { SetPosition(GetPosition() - ACount); }
  int64_t GetFileSize();
  int64_t BytesToEof() { return GetFileSize() - GetPosition(); }
  bool GetEof();

  /// The next byte without consuming it; raises "End of file!" when none.
  char LookAnsiChar();
  char ReadAnsiChar();
  uint8_t ReadByte();

  /// Reads one line: bytes up to a CR (not included); an LF right after the
  /// CR is consumed too; the end of the file ends the last line.
  void Readln(AnsiString& S);
  AnsiString Readln();

  /// Reads straight from the file at its own pointer (bypassing the buffer).
  void BlockRead(void* Buffer, int64_t Count, int64_t& BytesRead);
  /// The same; raises "Not enough data in file!" on a short read.
  void BlockRead(void* Buffer, int64_t Count);
  /// Raises "File is read only!" unless writing is enabled; else writes
  /// exactly Count bytes (rtl::EInOutError 101 on a short write).
  void BlockWrite(const void* Buffer, int64_t Count);
  void Write(std::string_view S);
  void Writeln(std::string_view S);
  /// Copies ByteCount bytes from ASrcFile's logical position to this
  /// object's file, in steps of the source's buffer size, stopping early
  /// without error when the source ends. Raises "TFileObj.CopyFrom: Error
  /// loading data!" when a read brings nothing before the end.
  void CopyFrom(TFileObj& ASrcFile, int64_t ByteCount);

  TFileRec& F() { return FF; }
  bool Opened() const { return FOpened; }
  bool WriteEnabled() const { return FWriteEnabled; }
  int64_t Position() { return GetPosition(); }
  int64_t FileSize() { return GetFileSize(); }
  bool Eof() { return GetEof(); }

 protected:
  TFileRec FF;
  bool FOpened = false;
  std::unique_ptr<unsigned char[]> FBuffer;
  int32_t FBufferSize = DefaultBufferSize;
  bool FBufferValid = false;
  int64_t FBufferPosition = 0;  ///< 64-bit, so files above 2 GiB read correctly
  int32_t FBufferCount = 0;
  intptr_t FBufferIndex = 0;
  bool FWriteEnabled = false;
};

}  // namespace FileUnit
