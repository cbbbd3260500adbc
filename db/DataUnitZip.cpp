// DataUnit, ZIP side: the archive file, ZIP records, raw deflate and the
// traditional PKWARE cipher.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "Components/Lib/CRC32Unit.h"
#include "db/DataUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace DataUnit {

using ZLibStreamUnit::TZStreamCompressor;
using ZLibStreamUnit::TZStreamDecompressor;

// ---- archive file ------------------------------------------------------------

bool TArchiveFile::Open(const AnsiString& FileName, TMode Mode) {
  // Closing first lets one object be opened repeatedly without leaking the earlier descriptor.
  Close();
  // amReadWrite needs an existing file, as it has no O_CREAT. The remaining mode creates the file
  // or empties the one that is there.
  int Flags = Mode == amRead ? O_RDONLY : Mode == amReadWrite ? O_RDWR : (O_RDWR | O_CREAT | O_TRUNC);
  // Non-blocking so that a named pipe or device in place of a file is
  // refused at once instead of waiting for a writer.
  FHandle = ::open(FileName.c_str(), Flags | O_CLOEXEC | O_NONBLOCK, 0644);
  FPosition = 0;
  if (FHandle < 0) return false;
  struct stat St{};
  // The check runs on the opened descriptor, so it describes the very object that will be read or
  // written. A directory opens with O_RDONLY and is turned away here.
  if (::fstat(FHandle, &St) != 0 || !S_ISREG(St.st_mode)) {
    Close();
    return false;
  }
  ::fcntl(FHandle, F_SETFL, ::fcntl(FHandle, F_GETFL) & ~O_NONBLOCK);
  return true;
}

// An FHandle of -1 marks the closed state that the other methods test for, so a second Close does
// nothing.
void TArchiveFile::Close() {
  if (FHandle >= 0) ::close(FHandle);
  FHandle = -1;
  FPosition = 0;
}

// Loops until Count bytes have arrived, because one pread may deliver fewer. The result is below
// Count at end of file or on an error, so callers that need a full record must compare it. The
// offset comes from FPosition, and the descriptor's own offset plays no part.
int64_t TArchiveFile::Read(void* Buffer, int64_t Count) {
  if (FHandle < 0 || Count <= 0) return 0;
  int64_t Done = 0;
  while (Done < Count) {
    ssize_t N = ::pread(FHandle, static_cast<char*>(Buffer) + Done, size_t(Count - Done), FPosition);
    if (N <= 0) break;
    Done += N;
    FPosition += N;
  }
  return Done;
}

// Returns true only when everything was written. After a failure part of the data may be in the
// file, with FPosition just behind it. A Count of 0 succeeds on an open file.
bool TArchiveFile::Write(const void* Buffer, int64_t Count) {
  if (FHandle < 0 || Count < 0) return false;
  int64_t Done = 0;
  while (Done < Count) {
    ssize_t N = ::pwrite(FHandle, static_cast<const char*>(Buffer) + Done, size_t(Count - Done), FPosition);
    if (N <= 0) return false;
    Done += N;
    FPosition += N;
  }
  return true;
}

// Only records the offset for the next Read or Write and makes no system call. Positions past the
// end are accepted: a Read there yields 0 bytes and a Write extends the file.
bool TArchiveFile::Seek(int64_t Position) {
  if (FHandle < 0 || Position < 0) return false;
  FPosition = Position;
  return true;
}

// Asks the system on each call, so growth from earlier writes is included. A closed file gives -1,
// which is distinct from an empty file's 0.
int64_t TArchiveFile::Size() const {
  struct stat St{};
  if (FHandle < 0 || ::fstat(FHandle, &St) != 0) return -1;
  return St.st_size;
}

// ---- records -------------------------------------------------------------------

namespace {

// Copies the value's memory as it stands. T must therefore have no padding and the host must be
// little-endian for the bytes to match the ZIP layout.
template <class T>
void Append(AnsiString& S, const T& V) {
  S.append(reinterpret_cast<const char*>(&V), sizeof V);
}

// memcpy is used because signatures can sit at any byte offset, where a direct uint32_t read could
// be misaligned.
uint32_t Load32(const char* P) {
  uint32_t V;
  std::memcpy(&V, P, 4);
  return V;
}

}  // namespace

namespace {

// The trailing separator is the sole sign of a folder entry.
bool IsFolderName(std::string_view Name) { return !Name.empty() && (Name.back() == '/' || Name.back() == '\\'); }

}  // namespace

// Writes the local header at the current position and, once that succeeded, appends the matching
// central record to CentralDirectoryStream. No data descriptor flag is set, so checksum and sizes
// must be final before the call, and the caller must follow it with exactly dataLen bytes for a
// file.
bool WriteZipLocalFileHeader(TArchiveFile& F, const AnsiString& fname, const TDataFileInfoRecord& FInfo,
                             uint32_t dataLen, AnsiString* CentralDirectoryStream) {
  const int64_t P = F.Position();
  AnsiString Name = fname;
  std::replace(Name.begin(), Name.end(), '\\', '/');
  // The length field has 16 bits, so a longer name is cut to 65535 bytes to keep field and text in
  // agreement.
  if (Name.size() > 0xFFFF) Name.resize(0xFFFF);
  const bool Folder = IsFolderName(Name);
  TCommonFileHeader H{};
  H.VersionNeededToExtract = P < 0xFFFFFFFFll ? 20 : 45;
  // Bit 11 (0x0800) declares the name as UTF-8 and bit 0 marks encrypted data. Folders carry no
  // data, so they are not flagged as encrypted.
  H.GeneralPurposeBitFlag = 0x0800 | (FInfo.Password && !Folder ? 1 : 0);
  H.CompressionMethod = Folder ? 0 : 8;
  H.LastModFileTimeDate = uint32_t(FInfo.Timestamp);
  H.Crc32 = Folder ? 0 : FInfo.Checksum;
  H.CompressedSize = Folder ? 0 : dataLen;
  H.UncompressedSize = Folder ? 0 : FInfo.OriginalSize;
  H.FilenameLength = uint16_t(Name.size());
  H.ExtraFieldLength = 0;
  AnsiString Local;
  Append(Local, kLocalFileHeaderSignature);
  Append(Local, H);
  Local += Name;
  if (!F.Write(Local)) return false;
  if (CentralDirectoryStream) {
    AnsiString& C = *CentralDirectoryStream;
    AnsiString Extra;
    uint32_t Offset = uint32_t(P);
    // 0xFFFFFFFF itself takes this branch too, since in the 32-bit field it means "see the ZIP64
    // field". For P = 0x100000000 the offset becomes 0xFFFFFFFF and Extra holds 12 bytes: id,
    // length 8 and the real offset.
    if (P >= 0xFFFFFFFFll) {
      Offset = 0xFFFFFFFFu;
      Append(Extra, kZip64ExtraFieldId);
      Append(Extra, uint16_t(8));
      Append(Extra, uint64_t(P));
    }
    // H is reused for the central record. The local copy is already on disk with an extra length
    // of 0, so this change reaches the central record alone.
    H.ExtraFieldLength = uint16_t(Extra.size());
    Append(C, kCentralFileHeaderSignature);
    Append(C, kZipVersionMadeBy);
    // H ends with the extra field length, so the comment length has to come next. The fixed part
    // adds up to 4 + 2 + 26 + 14 = 46 bytes, the size ReadCentralEntry expects.
    Append(C, H);
    Append(C, uint16_t(0));  // comment length
    Append(C, uint16_t(0));  // disk number
    Append(C, uint16_t(0));  // internal attributes
    Append(C, Folder ? kZipFolderAttributes : kZipFileAttributes);
    Append(C, Offset);
    C += Name;
    C += Extra;
  }
  return true;
}

// Replaces each value that is saturated at 0xFFFFFFFF with its 64-bit form. Returns false if the
// extra data is malformed or a needed value is absent; values taken before the failure stay
// changed, so the outputs count only on true.
bool ApplyZip64ExtraField(std::string_view Extra, uint64_t& UncompressedSize, uint64_t& CompressedSize,
                          uint64_t* Offset) {
  const bool Need = UncompressedSize == 0xFFFFFFFFu || CompressedSize == 0xFFFFFFFFu ||
                    (Offset && *Offset == 0xFFFFFFFFu);
  size_t P = 0;
  while (P + 4 <= Extra.size()) {
    uint16_t Id, Len;
    std::memcpy(&Id, Extra.data() + P, 2);
    std::memcpy(&Len, Extra.data() + P + 2, 2);
    // The loop condition guarantees P + 4 <= size, so this subtraction cannot wrap.
    if (Len > Extra.size() - P - 4) return false;
    if (Id == kZip64ExtraFieldId) {
      std::string_view Field = Extra.substr(P + 4, Len);
      size_t At = 0;
      auto Take = [&](uint64_t& V) {
        // A value that is not saturated has no slot in the field and must not consume bytes. With
        // sizes 1000 and 900 and a saturated offset, an 8-byte field holds just the offset, read
        // at At = 0.
        if (V != 0xFFFFFFFFu) return true;
        if (At + 8 > Field.size()) return false;
        std::memcpy(&V, Field.data() + At, 8);
        At += 8;
        return true;
      };
      // The order is fixed by the format: uncompressed size, compressed size, offset. Swapping the
      // calls would assign the wrong slots.
      return Take(UncompressedSize) && Take(CompressedSize) && (!Offset || Take(*Offset));
    }
    P += 4 + size_t(Len);
  }
  // Reached when no ZIP64 field was found, which is fine only if nothing was saturated.
  return !Need;
}

// Parses the record at At within CD. On success Entry.Length is the whole record, so the next one
// starts at At + Entry.Length. A 5-byte name with 12 extra bytes and no comment gives 46 + 5 + 12
// = 63.
bool ReadCentralEntry(std::string_view CD, size_t At, TCentralEntry& Entry) {
  Entry = TCentralEntry{};
  // At is compared with the size first, because CD.size() - At would wrap for an At beyond the
  // end.
  if (At > CD.size() || CD.size() - At < 46 || Load32(CD.data() + At) != kCentralFileHeaderSignature) return false;
  std::memcpy(&Entry.VersionMadeBy, CD.data() + At + 4, 2);
  std::memcpy(&Entry.CommonFileHeader, CD.data() + At + 6, sizeof Entry.CommonFileHeader);
  uint16_t CommentLen;
  std::memcpy(&CommentLen, CD.data() + At + 32, 2);
  const auto& H = Entry.CommonFileHeader;
  Entry.Length = 46 + size_t(H.FilenameLength) + H.ExtraFieldLength + CommentLen;
  // The variable parts must fit as well; the substr below relies on this.
  if (Entry.Length > CD.size() - At) return false;
  Entry.CompressedSize = H.CompressedSize;
  Entry.UncompressedSize = H.UncompressedSize;
  Entry.RelativeOffsetOfLocalHeader = Load32(CD.data() + At + 42);
  return ApplyZip64ExtraField(CD.substr(At + 46 + H.FilenameLength, H.ExtraFieldLength), Entry.UncompressedSize,
                              Entry.CompressedSize, &Entry.RelativeOffsetOfLocalHeader);
}

AnsiString CP437ToUTF8(std::string_view Name) {
  static constexpr char16_t kHigh[128] = {
      0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
      0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
      0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
      0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
      0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
      0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
      0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
      0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
      0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
      0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
  std::u16string W;
  W.reserve(Name.size());
  // The unsigned type matters: a byte such as 0x81 has to index kHigh[1] (U+00FC), while a signed
  // char would be negative and pass the < 0x80 test.
  for (unsigned char C : Name) W += C < 0x80 ? char16_t(C) : kHigh[C - 0x80];
  return rtl::UTF8Encode(W);
}

// Tests startpos64 itself, then walks towards the start of the file in windows. Returns the offset
// found or -1, and leaves the file position moved.
int64_t FindSignature(TArchiveFile& F, int64_t startpos64, uint32_t mySign) {
  if (startpos64 < 0) return -1;
  char Buf[200];
  if (F.Seek(startpos64) && F.Read(Buf, 4) == 4 && Load32(Buf) == mySign) return startpos64;
  int64_t Window = startpos64;
  while (Window > 0) {
    // Windows of 200 bytes advance by 197, so neighbours share 3 bytes and a signature across a
    // border is still seen whole. From 1000 the first window starts at 803 and tests 803 to 999;
    // the next starts at 606 and tests up to 802.
    Window = std::max<int64_t>(0, Window - 197);
    if (!F.Seek(Window)) return -1;
    int64_t N = F.Read(Buf, 200);
    for (int64_t i = 0; i + 4 <= N; ++i)
      if (Load32(Buf + i) == mySign) return Window + i;
  }
  return -1;
}

// Returns the offset of the ZIP64 end record if there is one, otherwise of the 32-bit record, or
// -1. Either way the caller gets the values in the ZIP64 structure. FirstFileOffset64 is set on
// success only, and is the file size for an archive without entries.
int64_t FindEndOfCentralDirectoryRecord(TArchiveFile& F, int64_t& FirstFileOffset64,
                                        TEndOfCentralDir64* pEndOfCentralDirectory64,
                                        AnsiString* pCentralDirectoryStream, AnsiString* pZipFileComment) {
  const int64_t Saved = F.Position();
  const int64_t FileSize = F.Size();
  int64_t Result = -1;
  AnsiString Central;
  TEndOfCentralDir64 E64{};
  // Every return goes through Done, which restores the caller's file position and publishes the
  // results on success or empties the directory stream on failure.
  auto Done = [&](int64_t R) {
    F.Seek(Saved);
    if (R >= 0) {
      if (pEndOfCentralDirectory64) *pEndOfCentralDirectory64 = E64;
      if (pCentralDirectoryStream) *pCentralDirectoryStream = std::move(Central);
    } else if (pCentralDirectoryStream) {
      pCentralDirectoryStream->clear();
    }
    return R;
  };
  if (FileSize < 22) return Done(-1);
  // The record is 22 bytes plus the comment. In a 1000-byte file with a 10-byte comment the search
  // begins at 978 and finds the record at 968.
  const int64_t ECD = FindSignature(F, FileSize - 22, kEndOfCentralDirSignature);
  // Near the start of a file the search window can reach beyond its starting point, so a hit may
  // lack room for the full record.
  if (ECD < 0 || ECD + 22 > FileSize) return Done(-1);
  TEndOfCentralDir E{};
  F.Seek(ECD);
  if (!F.ReadExact(&E, sizeof E)) return Done(-1);
  if (E.OffsetOfStartOfCentralDirectory > ECD && E.OffsetOfStartOfCentralDirectory != 0xFFFFFFFFu)
    return Done(-1);
  if (pZipFileComment) {
    // The declared length may exceed what the file holds, so it is limited to the bytes after the
    // record.
    int64_t Len = std::min<int64_t>(E.ZipfileCommentLength, FileSize - (ECD + 22));
    pZipFileComment->assign(size_t(Len), '\0');
    pZipFileComment->resize(size_t(F.Read(pZipFileComment->data(), Len)));
  }
  // A ZIP64 end record is announced by its locator right before the 32-bit
  // record; writers that saturate the offset without a locator are found by
  // searching back.
  int64_t P64 = -1;
  if (ECD >= 20) {
    TEndOfCentralDir64Locator L{};
    F.Seek(ECD - 20);
    // The target must lie before the locator with room for a full record in between. The <= test
    // comes first so that the unsigned subtraction after it cannot wrap.
    if (F.ReadExact(&L, sizeof L) && L.EndOfCentralDirLocatorSignature == kEndOfCentralDir64LocatorSignature &&
        L.RelativeOffsetOfEndOfCentralDirectory64 <= uint64_t(ECD - 20) &&
        uint64_t(ECD - 20) - L.RelativeOffsetOfEndOfCentralDirectory64 >= sizeof E64) {
      uint32_t Sig = 0;
      F.Seek(int64_t(L.RelativeOffsetOfEndOfCentralDirectory64));
      if (F.ReadExact(&Sig, 4) && Sig == kEndOfCentralDir64Signature)
        P64 = int64_t(L.RelativeOffsetOfEndOfCentralDirectory64);
    }
  }
  // A saturated offset says nothing about where the directory is, so without a ZIP64 record the
  // archive is refused.
  if (P64 < 0 && E.OffsetOfStartOfCentralDirectory == 0xFFFFFFFFu) {
    P64 = FindSignature(F, ECD - 56, kEndOfCentralDir64Signature);
    if (P64 < 0) return Done(-1);
  }
  if (P64 >= 0) {
    F.Seek(P64);
    if (!F.ReadExact(&E64, sizeof E64)) return Done(-1);
    Result = P64;
  } else {
    // Without a ZIP64 record its structure is filled from the 32-bit one, so later code and the
    // caller handle a single form.
    E64.EndOfCentralDirSignature = kEndOfCentralDir64Signature;
    E64.SizeOfTheEndOfCentralDirectory = 0;
    E64.VersionMadeBy = 0;
    E64.VersionNeedToExtract = 20;
    E64.NumberOfThisDisk = E.NumberOfThisDisk;
    E64.NumberOfTheDiskWithTheStart = E.NumberOfTheDiskWithTheStart;
    E64.TotalNumberOfEntriesOnThisDisk = E.TotalNumberOfEntriesOnThisDisk;
    E64.TotalNumberOfEntries = E.TotalNumberOfEntries;
    E64.SizeOfTheCentralDirectory = E.SizeOfTheCentralDirectory;
    E64.OffsetOfStartOfCentralDirectory = E.OffsetOfStartOfCentralDirectory;
    Result = ECD;
  }
  // The central directory lies before the end record: bounded by it.
  const uint64_t CDStart = E64.OffsetOfStartOfCentralDirectory;
  const uint64_t CDSize = E64.SizeOfTheCentralDirectory;
  // Written as a subtraction so that huge values cannot overflow a sum. With ECD = 1000 and a
  // start of 900, a size of 100 is inside and 101 is not.
  const bool CDInside = CDStart <= uint64_t(ECD) && CDSize <= uint64_t(ECD) - CDStart;
  if (pCentralDirectoryStream && CDInside) {
    Central.assign(size_t(CDSize), '\0');
    F.Seek(int64_t(CDStart));
    Central.resize(size_t(F.Read(Central.data(), int64_t(CDSize))));
  }
  if (E64.TotalNumberOfEntries > 0) {
    // A directory out of bounds is fatal only when entries are claimed; with a count of zero the
    // stream just stays empty.
    if (!CDInside) return Done(-1);
    // The first entry (its fixed part and the name and extra field that may
    // carry its ZIP64 offset, and its comment), no more than the central
    // directory holds.
    AnsiString Head(size_t(std::min<uint64_t>(CDSize, 46 + 3 * 0xFFFF)), '\0');
    F.Seek(int64_t(CDStart));
    Head.resize(size_t(F.Read(Head.data(), int64_t(Head.size()))));
    TCentralEntry First;
    if (!ReadCentralEntry(Head, 0, First) || First.RelativeOffsetOfLocalHeader > uint64_t(FileSize))
      return Done(-1);
    FirstFileOffset64 = int64_t(First.RelativeOffsetOfLocalHeader);
  } else {
    FirstFileOffset64 = FileSize;
  }
  return Done(Result);
}

// F must stand where the directory is to begin. With append, ECD64 must hold the existing
// archive's values and addedCount just the new entries, while CentralDirectoryStream must hold the
// complete directory, since its size is taken from what is written here. ECD64 is updated for the
// caller.
bool WriteCentralDirectoryStuff(TArchiveFile& F, const AnsiString& zipFileComment,
                                TEndOfCentralDir64& ECD64, bool append, int64_t addedCount,
                                const AnsiString& CentralDirectoryStream) {
  const int64_t Start = F.Position();
  if (!F.Write(CentralDirectoryStream)) return false;
  if (!append) {
    ECD64 = TEndOfCentralDir64{};
    ECD64.EndOfCentralDirSignature = kEndOfCentralDir64Signature;
    ECD64.VersionNeedToExtract = 20;
  }
  ECD64.OffsetOfStartOfCentralDirectory = uint64_t(Start);
  // Counts accumulate: 3 existing entries and an addedCount of 2 give 5. Without append they start
  // from the zeros set above.
  ECD64.TotalNumberOfEntriesOnThisDisk += uint64_t(addedCount);
  ECD64.TotalNumberOfEntries += uint64_t(addedCount);
  ECD64.SizeOfTheCentralDirectory = uint64_t(F.Position() - Start);
  // The format leaves the signature and this size field out of the count: 56 - 4 - 8 = 44.
  ECD64.SizeOfTheEndOfCentralDirectory = 44;
  bool Replaced = false;
  // A value too large for the 32-bit record is saturated and noted in Replaced. 70000 entries, for
  // instance, are stored as 0xFFFF and force a ZIP64 record.
  auto Cap16 = [&](uint64_t V) -> uint16_t {
    if (V > 0xFFFF) {
      Replaced = true;
      return 0xFFFF;
    }
    return uint16_t(V);
  };
  auto Cap32 = [&](uint64_t V) -> uint32_t {
    if (V > 0xFFFFFFFFull) {
      Replaced = true;
      return 0xFFFFFFFFu;
    }
    return uint32_t(V);
  };
  AnsiString Comment = zipFileComment.substr(0, 0xFFFF);
  TEndOfCentralDir E{};
  E.EndOfCentralDirSignature = kEndOfCentralDirSignature;
  E.NumberOfThisDisk = Cap16(ECD64.NumberOfThisDisk);
  E.NumberOfTheDiskWithTheStart = Cap16(ECD64.NumberOfTheDiskWithTheStart);
  E.TotalNumberOfEntriesOnThisDisk = Cap16(ECD64.TotalNumberOfEntriesOnThisDisk);
  E.TotalNumberOfEntries = Cap16(ECD64.TotalNumberOfEntries);
  E.SizeOfTheCentralDirectory = Cap32(ECD64.SizeOfTheCentralDirectory);
  E.OffsetOfStartOfCentralDirectory = Cap32(ECD64.OffsetOfStartOfCentralDirectory);
  E.ZipfileCommentLength = uint16_t(Comment.size());
  if (ECD64.OffsetOfStartOfCentralDirectory >= 0xFFFFFFFFull || Replaced) {
    // The offset is saturated even if only a count overflowed, so that
    // FindEndOfCentralDirectoryRecord sees from this field that a ZIP64 record is needed.
    E.OffsetOfStartOfCentralDirectory = 0xFFFFFFFFu;
    ECD64.VersionNeedToExtract = 45;
    const int64_t RecordPos = F.Position();
    TEndOfCentralDir64Locator L{};
    L.EndOfCentralDirLocatorSignature = kEndOfCentralDir64LocatorSignature;
    L.NumberOfTheDiskWithTheStart = ECD64.NumberOfTheDiskWithTheStart;
    L.RelativeOffsetOfEndOfCentralDirectory64 = uint64_t(RecordPos);
    L.TotalNumberOfDisks = 1;
    // The order is binding: ZIP64 record, locator, 32-bit record. Readers look for the locator in
    // the 20 bytes directly before the 32-bit record.
    if (!F.Write(&ECD64, sizeof ECD64) || !F.Write(&L, sizeof L)) return false;
  }
  return F.Write(&E, sizeof E) && F.Write(Comment);
}

// ---- raw deflate -----------------------------------------------------------------

AnsiString ZipCompressStr(std::string_view data, TZCompressionLevel FCompression) {
  TZStreamCompressor C(FCompression);
  // The length is passed as int32_t, so data must stay below 2 GiB. A failure yields an empty
  // string.
  if (!C.Compress(data.data(), int32_t(data.size()), true)) return {};
  AnsiString S(reinterpret_cast<const char*>(C.CompressedData()), size_t(C.CompressedDataSize()));
  // ZIP stores bare deflate data, so the 2-byte zlib header and the 4-byte Adler-32 trailer are
  // cut off. A 20-byte stream leaves 14 bytes.
  if (S.size() > 6) return S.substr(2, S.size() - 6);
  return S;
}

// On a decoding error the output so far is returned rather than an empty string, so callers must
// check the length or checksum themselves. A negative originalSize turns the limit off.
AnsiString ZipDecompressStr(std::string_view data, int64_t originalSize) {
  TZStreamDecompressor D(false);
  AnsiString Out;
  if (!D.DecompressPrefix()) return Out;
  // Fed in slices so that the output can be bounded as it grows.
  constexpr size_t kSlice = 65536;
  for (size_t i = 0; i < data.size(); i += kSlice) {
    size_t N = std::min(kSlice, data.size() - i);
    bool Ok = D.Decompress(data.data() + i, int32_t(N), false);
    Out.append(reinterpret_cast<const char*>(D.DecompressedData()), size_t(D.DecompressedDataSize()));
    D.ClearBuffer();
    if (!Ok) return Out;
    // Tested after the slice was appended, so the result can be longer than originalSize; that
    // excess shows the caller a mismatch.
    if (originalSize >= 0 && int64_t(Out.size()) > originalSize) return Out;
  }
  D.SyncFlush();
  Out.append(reinterpret_cast<const char*>(D.DecompressedData()), size_t(D.DecompressedDataSize()));
  return Out;
}

// ---- traditional encryption -------------------------------------------------------

void update_keys(uint32_t (&keys)[3], uint8_t c) {
  using CRC32Unit::Crc32Table;
  // Each key builds on the new value of the one before, so these three lines cannot be reordered.
  // Arithmetic wraps at 32 bits by design, and c must be the plain byte in both directions.
  keys[0] = Crc32Table[(keys[0] ^ c) & 0xFF] ^ (keys[0] >> 8);
  keys[1] = (keys[1] + (keys[0] & 0xFF)) * 134775813u + 1;
  keys[2] = Crc32Table[(keys[2] ^ (keys[1] >> 24)) & 0xFF] ^ (keys[2] >> 8);
}

// The starting values are fixed by the cipher; changing them would make archives unreadable to
// other tools.
void init_keys(uint32_t (&keys)[3], std::string_view Password) {
  keys[0] = 305419896u;
  keys[1] = 591751049u;
  keys[2] = 878082192u;
  for (char c : Password) update_keys(keys, uint8_t(c));
}

uint8_t decrypt_byte(const uint32_t (&keys)[3]) {
  const uint32_t temp = (keys[2] & 0xFFFF) | 2;  // 32-bit: the product must not overflow an int
  // Yields the next keystream byte without changing the keys. Right after the constants are set,
  // keys[2] is 0x34567890, so temp is 0x7892 and 0x7892 * 0x7893 shifted by 8 ends in 0xAB.
  return uint8_t((temp * (temp ^ 1)) >> 8);
}

uint8_t zencode(uint32_t (&keys)[3], uint8_t c) {
  // The keystream byte must be taken before update_keys moves the state on.
  const uint8_t t = decrypt_byte(keys);
  update_keys(keys, c);
  return uint8_t(t ^ c);
}

uint8_t zdecode(uint32_t (&keys)[3], uint8_t c) {
  const uint8_t p = uint8_t(c ^ decrypt_byte(keys));
  // The keys advance with the recovered plain byte, as in zencode, which keeps both sides in step.
  // Data therefore has to be decoded in order from the first byte.
  update_keys(keys, p);
  return p;
}

// Fills and encrypts the 12-byte header that precedes the data, leaving the keys advanced by 12
// bytes for what follows. The generator is seeded once per thread, so no lock is needed.
void init_header(uint32_t (&keys)[3], uint8_t (&buffer)[12], uint32_t CRC) {
  thread_local std::mt19937 Gen{std::random_device{}()};
  std::uniform_int_distribution<int> Dist(0, 125);
  for (int i = 0; i < 10; ++i) buffer[i] = uint8_t(Dist(Gen));
  // The upper CRC bytes let a reader test the password. A CRC of 0xAABBCCDD puts 0xBB in
  // buffer[10] and 0xAA in buffer[11].
  buffer[10] = uint8_t(CRC >> 16);
  buffer[11] = uint8_t(CRC >> 24);
  encrypt_data(keys, buffer, 12);
}

// Works in place. The state lives in keys, so consecutive calls on pieces give the same bytes as
// one call on the whole.
void encrypt_data(uint32_t (&keys)[3], uint8_t* buffer, int64_t Count) {
  for (int64_t i = 0; i < Count; ++i) buffer[i] = zencode(keys, buffer[i]);
}

void decrypt_data(uint32_t (&keys)[3], uint8_t* buffer, int64_t Count) {
  for (int64_t i = 0; i < Count; ++i) buffer[i] = zdecode(keys, buffer[i]);
}

AnsiString AnsiStringFromPtr(const void* Ptr, int64_t Len) {
  if (!Ptr || Len <= 0) return {};
  return AnsiString(static_cast<const char*>(Ptr), size_t(Len));
}

// Encrypting returns 12 bytes more than data. Decrypting removes them and returns an empty string
// for short input or a wrong check byte, which looks the same as an entry with no content.
AnsiString ZipDecryptEncrypt(std::string_view data, std::string_view password, uint32_t CRC, bool decrypt) {
  uint32_t keys[3];
  init_keys(keys, password);
  AnsiString Out;
  if (decrypt) {
    if (data.size() < 12) return {};
    AnsiString S(data);
    auto* P = reinterpret_cast<uint8_t*>(S.data());
    decrypt_data(keys, P, 12);
    // One byte is compared, so about 1 in 256 wrong passwords gets through; the CRC of the final
    // data has to settle it.
    if (P[11] != uint8_t(CRC >> 24)) return {};
    decrypt_data(keys, P + 12, int64_t(S.size()) - 12);
    Out = S.substr(12);
  } else {
    uint8_t Head[12];
    init_header(keys, Head, CRC);
    Out.assign(reinterpret_cast<char*>(Head), 12);
    Out += data;
    // The header was already encrypted by init_header, so this starts behind it; running over it
    // again would corrupt it and upset the keys.
    encrypt_data(keys, reinterpret_cast<uint8_t*>(Out.data()) + 12, int64_t(data.size()));
  }
  std::memset(keys, 0, sizeof keys);
  return Out;
}

AnsiString ZipEncrypt(std::string_view data, std::string_view password, uint32_t CRC) {
  return ZipDecryptEncrypt(data, password, CRC, false);
}

AnsiString ZipDecrypt(std::string_view data, std::string_view password, uint32_t CRC) {
  return ZipDecryptEncrypt(data, password, CRC, true);
}

TZIPEncryptDecrypt::~TZIPEncryptDecrypt() { std::memset(gKeys, 0, sizeof gKeys); }

// The header is made at once and kept until the first Encrypt. The keys have then passed its 12
// bytes, so the data must come next.
TZIPEncryptor::TZIPEncryptor(uint32_t CRC, std::string_view Password) {
  init_keys(Password);
  uint8_t Head[12];
  init_header(Head, CRC);
  Header.assign(reinterpret_cast<char*>(Head), 12);
}

// The member hides the free function of the same name, hence the namespace qualifier.
void TZIPEncryptor::init_header(uint8_t (&buffer)[12], uint32_t CRC) { DataUnit::init_header(gKeys, buffer, CRC); }

// Overwrites the caller's buffer with the encrypted bytes. The first call returns the header in
// front, so 100 bytes in give 112 out; later calls return just their data.
AnsiString TZIPEncryptor::Encrypt(uint8_t* DataPtr, int64_t Len) {
  encrypt_data(DataPtr, Len);
  AnsiString Out = std::move(Header);
  // A moved-from string has unspecified content, so it is cleared to keep the header from being
  // sent again.
  Header.clear();
  Out += AnsiStringFromPtr(DataPtr, Len);
  return Out;
}

// Works on a copy, so the caller's data stays unencrypted.
AnsiString TZIPEncryptor::Encrypt(std::string_view Data) {
  AnsiString S(Data);
  return Encrypt(reinterpret_cast<uint8_t*>(S.data()), int64_t(S.size()));
}

TZIPDecryptor::TZIPDecryptor(std::string_view Password, uint32_t ACRC) : FCRC(ACRC) { init_keys(Password); }

// Decrypts successive chunks in place. The first must contain the whole 12-byte header, and skip
// tells the caller how many leading bytes to drop: 12 then, 0 afterwards. A first chunk of 100
// bytes carries 88 bytes of data.
void TZIPDecryptor::Decrypt(uint8_t* buffer, int64_t Count, int64_t& skip) {
  skip = 0;
  if (FFirst) {
    if (Count < 12) throw rtl::Exception("Wrong password");
    decrypt_data(buffer, 12);
    FFirst = false;
    skip = 12;
    // An FCRC of 0 turns the password check off.
    if (FCRC != 0 && buffer[11] != uint8_t(FCRC >> 24)) throw rtl::Exception("Wrong password");
    decrypt_data(buffer + 12, Count - 12);
    return;
  }
  decrypt_data(buffer, Count);
}

}  // namespace DataUnit
