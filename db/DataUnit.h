#pragma once
// DataUnit: the backup archive packer. Packs a folder, a file or a file
// mask into an archive and unpacks it again, in two formats: the system's
// own archive (magic "ILDS": per-file zlib streams, CRC-32, optional
// CAST-256 encryption) and ordinary ZIP files (raw deflate, optional
// traditional PKWARE encryption). The ZIP records and the ZIP cipher are
// declared in the second half of this header.
//
// All paths are UTF-8 unless a routine's UTF8 flag is false (then they are
// system-code-page text and converted first). Names stored in an own
// archive use "\" as separator; the folders on disk use "/".
//
// Restoring is guarded: an entry whose name would leave the target folder
// (a "..", an absolute path, a drive-like "X:" prefix, a NUL byte) or that
// would be written through a symbolic link leading out of it is refused;
// every file is written under a temporary name and only moved over the
// target once its checksum holds, so a damaged archive or a wrong password
// never leaves a half-written file in place of an existing one. Sizes and
// counts read from an archive are checked against the archive's own size
// before anything is allocated for them. Passwords never reach a log.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/ZLibStreamUnit.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace crypto {
class TCipher_Cast256;
}

namespace DataUnit {

using AnsiString = std::string;
using ZLibStreamUnit::TZCompressionLevel;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "archive records are written as they lie in memory");

#pragma pack(push, 1)
/// Start of an own archive: "ILDS" and the size of the `TDataRecord` (9).
struct TSignRecord {
  char Sign[4];
  int32_t Size;
};
/// Archive header. `IsIDP`: 1 = own format, 0 = ZIP.
struct TDataRecord {
  uint8_t IsIDP;
  int32_t Version;
  int32_t Timestamp;  ///< DOS date-time of the archive
};
/// Per-entry information of version-3 own archives (also filled for ZIP
/// entries). `Flags` bit 0: stored without compression.
struct TDataFileInfoRecord {
  int32_t Timestamp;
  uint32_t OriginalSize;
  uint32_t Flags;
  uint8_t Password;  ///< the data is encrypted
  uint32_t Checksum;  ///< CRC-32 of the uncompressed bytes
};
#pragma pack(pop)
static_assert(sizeof(TSignRecord) == 8);
static_assert(sizeof(TDataRecord) == 9);
static_assert(sizeof(TDataFileInfoRecord) == 17);

/// One entry as read: the stored name (UTF-8, "\" separators, at most 255
/// bytes; a folder entry's name ends with "\"), the stored byte count and
/// the info record. The sizes are 64-bit here because a ZIP64 entry may
/// exceed 4 GiB; `Info.OriginalSize` then holds 0xFFFFFFFF.
struct TDataFileInfo {
  AnsiString Name;
  int64_t DataSize = 0;
  TDataFileInfoRecord Info{};
  int64_t OriginalSize64 = 0;  ///< bytes before compression
  uint16_t ZipFlags = 0;   ///< ZIP entries: general-purpose bits
  uint16_t ZipMethod = 8;  ///< ZIP entries: compression method (0 stored, 8 deflate)
};

/// The format taken for a file that starts with neither signature.
extern bool DataDefaultIDP;

/// Version of the own archives written.
inline constexpr int32_t kDataVersion = 3;
/// Block size of file reads for CRC and streaming.
inline constexpr int32_t kDataBlockSize = 650535;
/// ZIP files above this size are packed as a stream; ZIP unpacking uses at
/// most this buffer.
inline constexpr int64_t kZipStreamLimit = 50000000;
/// Longest stored name.
inline constexpr size_t kMaxStoredName = 255;

/// A binary archive file with 64-bit positions (the "var F" of the
/// routines below). Reads and writes report short counts, never raise.
class TArchiveFile {
 public:
  enum TMode { amRead, amReadWrite, amCreate };
  TArchiveFile() = default;
  ~TArchiveFile() { Close(); }
  TArchiveFile(const TArchiveFile&) = delete;
  TArchiveFile& operator=(const TArchiveFile&) = delete;
  /// Opens (amCreate: creates or truncates) a UTF-8 path; false on failure.
  bool Open(const AnsiString& FileName, TMode Mode);
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  /// Bytes read (0 at the end or on an error).
  int64_t Read(void* Buffer, int64_t Count);
  /// True when all Count bytes were read.
  bool ReadExact(void* Buffer, int64_t Count) { return Count == 0 || Read(Buffer, Count) == Count; }
  /// True when all bytes were written.
  bool Write(const void* Buffer, int64_t Count);
  bool Write(std::string_view S) { return Write(S.data(), int64_t(S.size())); }
  bool Seek(int64_t Position);
  int64_t Position() const { return FPosition; }
  /// Current size, -1 when not open.
  int64_t Size() const;

 private:
  int FHandle = -1;
  int64_t FPosition = 0;
};

/// Called once per file handled: Failed, the stored name (packing) or the
/// target path (unpacking), the info record, a size, the caller's pointer.
using TDataCallback = void (*)(bool Failed, AnsiString& FName, TDataFileInfoRecord& Info, int32_t Size,
                               void* CustomParam);
/// May change the target path FName of an entry being unpacked.
using TDataFileNameProc = void (*)(AnsiString& Directory, TDataFileInfo& FileInfo, AnsiString& FName);

/// Packs Directory (a folder from its root, or a file, or a folder with a
/// wildcard name mask) into DataFile: new, or appended to when Append and
/// the file exists. Prefix goes in front of every stored name; SkipList:
/// ";"-separated patterns (without "\" against the file name, with "\"
/// against the relative path, case ignored); SkipLarger: bytes, 0 = none;
/// SkipOlder: days, positive skips older files, negative newer ones;
/// FilesDelete deletes each source file once archived; Pass encrypts;
/// newArchiveIsIDP picks the format of a new archive; FHidden includes
/// hidden files and folders (names beginning with "."); Utf8FileAlias
/// replaces each file name. True when the archive could be opened and
/// written; a single file that failed only reaches the callback and the
/// error log. Never raises.
bool AddData(const AnsiString& DataFile, const AnsiString& Directory, bool Append, const AnsiString& Prefix,
             const AnsiString& SkipList, bool Recursive, int32_t SkipLarger, int32_t SkipOlder,
             bool FilesDelete, const AnsiString& Pass, bool newArchiveIsIDP, TZCompressionLevel FCompression,
             bool FHidden, TDataCallback Callback, void* CustomParam, bool UTF8,
             const AnsiString& ZipFileComment = "", const AnsiString& Utf8FileAlias = "");

/// One line per file entry into ListS: name;stored size;stamp;original
/// size;flags;encrypted (0/1); folder entries are not listed. False when
/// ListS is null, the file cannot be opened, or the walk met damage (an
/// entry that is cut short or claims more than the file holds, a ZIP without
/// its central directory): the lines of the entries before the damage stay.
bool ListData(const AnsiString& DataFile, AnsiStringsUnit::TAnsiStringList* ListS, bool UTF8);

/// Unpacks DataFile into Directory; folder entries become (empty) folders.
/// Error: 0 done; 1 an entry is encrypted
/// and Password is empty; 2 an own-format entry failed its check (wrong
/// password or damaged data); 3 any other failure (a damaged or truncated
/// archive, a ZIP that ends without its central directory, an entry whose
/// sizes claim more than the file holds, a ZIP entry that failed, an entry
/// refused because its name leaves the target folder). The walk stops at the first error; files
/// restored before it stay. Existing files are replaced only with
/// OverWrite, or when KeepList is given and the name matches none of its
/// patterns. FilesOnly: ";"-separated patterns an entry must match. True
/// when Error is 0. Never raises.
bool RestoreData(const AnsiString& DataFile, const AnsiString& Directory, int32_t& Error, bool OverWrite,
                 const AnsiString& KeepList, const AnsiString& FilesOnly, const AnsiString& Password, bool UTF8,
                 TDataCallback Callback, void* CustomParam, TDataFileNameProc OnFileName = nullptr);

// ---- lower routines --------------------------------------------------------

/// Reads the archive header at the start of FIn and positions FIn at the
/// first entry. For a ZIP pZipComment (when given) receives its comment.
/// False only when not even a signature could be read on a file opened for
/// writing; a file with neither signature and no ZIP end record is taken
/// as `DataDefaultIDP` says when forReading.
bool ReadFileHeader(TDataRecord& DR, TArchiveFile& FIn, const AnsiString& FName, bool forReading,
                    AnsiString* pZipComment);
/// Writes "ILDS", 9 and DR.
bool WriteFileHeader(const TDataRecord& DR, TArchiveFile& F);
/// Reads the next entry's name and info and leaves FIn at its data. False
/// (name empty) at the end or at anything that is not a valid entry; for a
/// ZIP, FIn is then back where the call found it. ZIP64 sizes (extra field
/// 1) are read; ZIP names without the UTF-8 flag are taken from the Unicode
/// path field, kept when valid UTF-8, else read as code page 437.
bool ReadNextFileInfo(const TDataRecord& DR, TArchiveFile& FIn, TDataFileInfo& FileInfo);
/// Packs one file FileName under the stored name FName at the current
/// position of F (own entry, or ZIP local header with its central entry
/// appended to CentralDirectoryStream; ZIP files above kZipStreamLimit are
/// streamed). With Delete the source is deleted once archived. Increases
/// addedCount when archived; calls Callback either way. False when the file
/// could not be read or written (reported through the error log).
bool WriteFileData(const TDataRecord& DR, TArchiveFile& F, const AnsiString& FileName, const AnsiString& FName,
                   std::unique_ptr<crypto::TCipher_Cast256>& Cipher, bool Delete, const AnsiString& Pass,
                   AnsiString& CentralDirectoryStream, int64_t& addedCount, TZCompressionLevel FCompression,
                   TDataCallback Callback, void* CustomParam);
/// Encode: sets `Password` and `Checksum` of FileInfo.Info and replaces Data
/// by its compressed (and encrypted) form. Decode: the reverse; true only
/// when the restored data matches `Checksum` (own archives older than
/// version 3 have none). Decoding never yields more than `OriginalSize`
/// bytes (more means damaged data: false). Cipher is made on first use.
bool ProcessEncodeData(bool Encode, const AnsiString& Pass, const TDataRecord& DR, TDataFileInfo& FileInfo,
                       AnsiString& Data, std::unique_ptr<crypto::TCipher_Cast256>& Cipher,
                       TZCompressionLevel FCompression);
/// CRC-32 of the whole file; the position is kept.
uint32_t FileCRC32(TArchiveFile& FIn);
/// True when the lower-cased FName matches one of the (lower-case)
/// wildcard patterns.
bool FindInList(const AnsiString& FName, const StringUnit::TAnsiStringArray& FilesList);
/// Streams one file into a ZIP archive at the current position (provisional
/// local header, raw deflate, optionally encrypted, final header); adds the
/// central-directory entry. EncodedSize: the stored byte count.
bool OnTheFlyZIPEncode(TArchiveFile& FIn, TArchiveFile& FOut, const AnsiString& Pass, const AnsiString& FName,
                       TDataFileInfo& FileInfo, int64_t& EncodedSize, TZCompressionLevel FCompression,
                       AnsiString& CentralDirectoryStream);
/// Streams one ZIP entry's data from FIn (at its data) into FOut. True when
/// the output's CRC-32 equals `Checksum`; a short read, a wrong password or
/// a decompression failure gives false.
bool OnTheFlyZIPDecode(TArchiveFile& FIn, TArchiveFile& FOut, const AnsiString& Pass, const TDataFileInfo& FileInfo);
/// Restores one ZIP entry to FName (through a temporary beside it): 0 done,
/// 3 failed (the target is left as it was).
int32_t RestoreOneFileFromArchive(TArchiveFile& FIn, const AnsiString& FName, TDataFileInfo& FileInfo,
                                  const TDataRecord& DR, const AnsiString& Password, TDataCallback Callback,
                                  void* CustomParam);
/// True when a stored name stays inside the folder it is restored to: no
/// NUL, not absolute, no drive-like prefix, no ".." part.
bool IsSafeEntryName(std::string_view Name);

// ---- ZIP records (PKWARE APPNOTE) -------------------------------------------

inline constexpr uint32_t kLocalFileHeaderSignature = 0x04034B50;
inline constexpr uint32_t kCentralFileHeaderSignature = 0x02014B50;
inline constexpr uint32_t kEndOfCentralDirSignature = 0x06054B50;
inline constexpr uint32_t kEndOfCentralDir64Signature = 0x06064B50;
inline constexpr uint32_t kEndOfCentralDir64LocatorSignature = 0x07064B50;
/// "Version made by" of the central entries written: host 3 (Unix), so that
/// readers take the UTF-8 names and the Unix modes as written; version 4.5.
inline constexpr uint16_t kZipVersionMadeBy = (3 << 8) | 45;
/// External attributes written: Unix modes in the high half, and the MS-DOS
/// folder bit for folder entries.
inline constexpr uint32_t kZipFileAttributes = 0100644u << 16;
inline constexpr uint32_t kZipFolderAttributes = (040755u << 16) | 0x10;
/// Header id of the ZIP64 extended information extra field.
inline constexpr uint16_t kZip64ExtraFieldId = 0x0001;

#pragma pack(push, 1)
struct TCommonFileHeader {
  uint16_t VersionNeededToExtract;
  uint16_t GeneralPurposeBitFlag;
  uint16_t CompressionMethod;
  uint32_t LastModFileTimeDate;
  uint32_t Crc32;
  uint32_t CompressedSize;
  uint32_t UncompressedSize;
  uint16_t FilenameLength;
  uint16_t ExtraFieldLength;
};
struct TEndOfCentralDir {
  uint32_t EndOfCentralDirSignature;
  uint16_t NumberOfThisDisk;
  uint16_t NumberOfTheDiskWithTheStart;
  uint16_t TotalNumberOfEntriesOnThisDisk;
  uint16_t TotalNumberOfEntries;
  uint32_t SizeOfTheCentralDirectory;
  uint32_t OffsetOfStartOfCentralDirectory;
  uint16_t ZipfileCommentLength;
};
struct TEndOfCentralDir64 {
  uint32_t EndOfCentralDirSignature;
  uint64_t SizeOfTheEndOfCentralDirectory;
  uint16_t VersionMadeBy;
  uint16_t VersionNeedToExtract;
  uint32_t NumberOfThisDisk;
  uint32_t NumberOfTheDiskWithTheStart;
  uint64_t TotalNumberOfEntriesOnThisDisk;
  uint64_t TotalNumberOfEntries;
  uint64_t SizeOfTheCentralDirectory;
  uint64_t OffsetOfStartOfCentralDirectory;
};
struct TEndOfCentralDir64Locator {
  uint32_t EndOfCentralDirLocatorSignature;
  uint32_t NumberOfTheDiskWithTheStart;
  uint64_t RelativeOffsetOfEndOfCentralDirectory64;
  uint32_t TotalNumberOfDisks;
};
#pragma pack(pop)
static_assert(sizeof(TCommonFileHeader) == 26);
static_assert(sizeof(TEndOfCentralDir) == 22);
static_assert(sizeof(TEndOfCentralDir64) == 56);
static_assert(sizeof(TEndOfCentralDir64Locator) == 20);

/// A central-directory entry in memory.
struct TFileHeader {
  uint32_t CentralFileHeaderSignature = kCentralFileHeaderSignature;
  uint16_t VersionMadeBy = kZipVersionMadeBy;
  TCommonFileHeader CommonFileHeader{};
  uint16_t FileCommentLength = 0;
  uint16_t DiskNumberStart = 0;
  uint16_t InternalFileAttributes = 0;
  uint32_t ExternalFileAttributes = 0;
  uint32_t RelativeOffsetOfLocalHeader = 0;
  AnsiString filename, extrafield, fileComment;
};

/// Writes a local header for fname ("\" become "/", UTF-8 flag set,
/// deflate, bit 0 when FInfo.Password) at the current position and, when
/// CentralDirectoryStream is given, appends the matching central entry. A
/// name ending in "\" or "/" is a folder entry: stored (method 0), no data.
bool WriteZipLocalFileHeader(TArchiveFile& F, const AnsiString& fname, const TDataFileInfoRecord& FInfo,
                             uint32_t dataLen, AnsiString* CentralDirectoryStream);
/// Position of the 4-byte signature mySign at or before startpos64
/// (searched backwards), -1 when none. Never raises.
int64_t FindSignature(TArchiveFile& F, int64_t startpos64, uint32_t mySign);
/// Position of the end record in use (the ZIP64 record when there is one:
/// found through its locator, or searched for when the 32-bit record's
/// offset is 0xFFFFFFFF), -1 when F is no consistent ZIP. FirstFileOffset64: the first entry's
/// local header. The optional outputs receive the (widened) end record, the
/// central directory and the comment. The position of F is kept. The
/// central directory read is bounded by the file size.
int64_t FindEndOfCentralDirectoryRecord(TArchiveFile& F, int64_t& FirstFileOffset64,
                                        TEndOfCentralDir64* pEndOfCentralDirectory64,
                                        AnsiString* pCentralDirectoryStream, AnsiString* pZipFileComment);
/// One central-directory entry read from a central directory in memory.
struct TCentralEntry {
  uint16_t VersionMadeBy = 0;
  TCommonFileHeader CommonFileHeader{};
  uint64_t CompressedSize = 0, UncompressedSize = 0;  ///< ZIP64 values applied
  uint64_t RelativeOffsetOfLocalHeader = 0;           ///< ZIP64 value applied
  size_t Length = 0;                                  ///< bytes of the whole entry
};
/// Reads the central entry at At of CentralDirectory. False when it is cut
/// short, has no "PK" 01 02 signature, or a 0xFFFFFFFF field lacks its ZIP64
/// value.
bool ReadCentralEntry(std::string_view CentralDirectory, size_t At, TCentralEntry& Entry);
/// Applies the ZIP64 extended information field of the extra data Extra:
/// each of UncompressedSize, CompressedSize and (when given) Offset that is
/// 0xFFFFFFFF is replaced by the next 64-bit value the field holds, in that
/// order. True when every such value was found (or none was needed); false
/// for a missing value or an extra area whose field lengths overrun it.
bool ApplyZip64ExtraField(std::string_view Extra, uint64_t& UncompressedSize, uint64_t& CompressedSize,
                          uint64_t* Offset);
/// Writes the central directory, the ZIP64 records when needed and the end
/// record with the comment at the current position.
bool WriteCentralDirectoryStuff(TArchiveFile& F, const AnsiString& zipFileComment,
                                TEndOfCentralDir64& EndOfCentralDirectory64, bool append, int64_t addedCount,
                                const AnsiString& CentralDirectoryStream);
/// A ZIP name without the UTF-8 flag (code page 437, as APPNOTE gives it)
/// as UTF-8.
AnsiString CP437ToUTF8(std::string_view Name);
/// Raw deflate of data at the given level.
AnsiString ZipCompressStr(std::string_view data, TZCompressionLevel FCompression);
/// Inflates raw deflate; damaged data gives what inflated before the
/// damage. At most MaxSize bytes are produced when MaxSize >= 0.
AnsiString ZipDecompressStr(std::string_view data, int64_t originalSize = -1);
/// Whole-text traditional encryption: header (12 bytes) + data.
AnsiString ZipEncrypt(std::string_view data, std::string_view password, uint32_t CRC);
/// The reverse; empty for a wrong password (the header's check byte).
AnsiString ZipDecrypt(std::string_view data, std::string_view password, uint32_t CRC);
AnsiString ZipDecryptEncrypt(std::string_view data, std::string_view password, uint32_t CRC, bool decrypt);
AnsiString AnsiStringFromPtr(const void* Ptr, int64_t Len);

// module routines of the traditional cipher over a caller-held key array
void init_keys(uint32_t (&keys)[3], std::string_view Password);
void update_keys(uint32_t (&keys)[3], uint8_t c);
uint8_t decrypt_byte(const uint32_t (&keys)[3]);
uint8_t zencode(uint32_t (&keys)[3], uint8_t c);
uint8_t zdecode(uint32_t (&keys)[3], uint8_t c);
/// 12 header bytes: 10 random (0..125), then bits 16-23 and 24-31 of CRC;
/// encrypted in place with keys.
void init_header(uint32_t (&keys)[3], uint8_t (&buffer)[12], uint32_t CRC);
void encrypt_data(uint32_t (&keys)[3], uint8_t* buffer, int64_t Count);
void decrypt_data(uint32_t (&keys)[3], uint8_t* buffer, int64_t Count);

/// The three keys of the traditional cipher and the encrypted header.
class TZIPEncryptDecrypt {
 public:
  void init_keys(std::string_view Password) { DataUnit::init_keys(gKeys, Password); }
  void update_keys(uint8_t c) { DataUnit::update_keys(gKeys, c); }
  uint8_t decrypt_byte() const { return DataUnit::decrypt_byte(gKeys); }
  uint8_t zencode(uint8_t c) { return DataUnit::zencode(gKeys, c); }
  ~TZIPEncryptDecrypt();

 protected:
  uint32_t gKeys[3]{};
  AnsiString Header;
};

/// Streaming encryptor: the first `Encrypt` puts the encrypted header first.
class TZIPEncryptor : public TZIPEncryptDecrypt {
 public:
  TZIPEncryptor(uint32_t CRC, std::string_view Password);
  void init_header(uint8_t (&buffer)[12], uint32_t CRC);
  void encrypt_data(uint8_t* buffer, int64_t Len) { DataUnit::encrypt_data(gKeys, buffer, Len); }
  /// Encrypts the buffer in place and returns (header +) the data.
  AnsiString Encrypt(uint8_t* DataPtr, int64_t Len);
  AnsiString Encrypt(std::string_view Data);
};

/// Streaming decryptor: the first block's first 12 bytes are the header.
class TZIPDecryptor : public TZIPEncryptDecrypt {
 public:
  TZIPDecryptor(std::string_view Password, uint32_t ACRC);
  uint8_t zdecode(uint8_t& c) { return c = DataUnit::zdecode(gKeys, c); }
  void decrypt_data(uint8_t* buffer, int64_t Count) { DataUnit::decrypt_data(gKeys, buffer, Count); }
  /// Decrypts Count bytes in place; skip := 12 on the first call (the
  /// header). Raises rtl::Exception "Wrong password" when the header's check
  /// byte differs from the CRC (unless FCRC is 0), or when the first block
  /// holds fewer than 12 bytes.
  void Decrypt(uint8_t* buffer, int64_t Count, int64_t& skip);

 private:
  bool FFirst = true;
  uint32_t FCRC = 0;
};

}  // namespace DataUnit
