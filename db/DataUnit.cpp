// DataUnit: packing and unpacking of backup archives (own format and ZIP).

#include "db/DataUnit.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/crypto/Cast256.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace DataUnit {

// Packs folders into an archive, lists it and restores it, in two formats: the module's own and
// ZIP, told apart by `IsIDP` in the header record. Packing goes from `AddData` through the
// recursive `AddDirectory` to `WriteOneFile`, which share one `TAddContext`; a ZIP collects its
// central directory there and writes it after the last entry. Reading starts with
// `ReadFileHeader`, which also sets the file position, and then repeats `ReadNextFileInfo`, which
// stops at an entry's data, so the caller must move past that data before asking again. Small
// entries are transformed in memory by `ProcessEncodeData`, large ZIP entries are streamed.
bool DataDefaultIDP = true;

namespace fs = std::filesystem;
using ZLibStreamUnit::TZStreamCompressor;
using ZLibStreamUnit::TZStreamDecompressor;

namespace {

// The first four bytes of an own archive. There is no terminating zero, so it must be copied and
// compared with an explicit length of 4.
constexpr char kSign[4] = {'I', 'L', 'D', 'S'};
/// Inflate input slice: bounds the output one call can produce.
constexpr int32_t kInflateSlice = 16384;
/// Largest block read while unpacking a ZIP entry.
constexpr int64_t kZipReadBlock = 1 << 20;
/// Suffix of the temporary a restored file is written to first.
constexpr const char* kRestoreTempSuffix = ".tmprst";

// Paths and names are handled as UTF-8 from here on; UTF8 tells that the caller's text is UTF-8
// already and must not be converted twice.
AnsiString ToUTF8(const AnsiString& S, bool UTF8) { return UTF8 ? S : rtl::AnsiToUTF8(S); }

// Stored names use "\", paths on disk use "/". This one is for the way to the disk, `SlashToBack`
// for names read from an archive.
AnsiString BackToSlash(AnsiString S) {
  std::replace(S.begin(), S.end(), '\\', '/');
  return S;
}

AnsiString SlashToBack(AnsiString S) {
  std::replace(S.begin(), S.end(), '/', '\\');
  return S;
}

// Patterns are lower-cased once here, which is why `Skipped` and `FindInList` lower-case only the
// name they test.
StringUnit::TAnsiStringArray SplitPatterns(const AnsiString& S) {
  StringUnit::TAnsiStringArray Arr;
  StringUnit::CreateStringArray(rtl::LowerCase(S), ';', Arr, true);
  return Arr;
}

// Keeps the trailing "/", so a name can be appended directly: "a/b/c.txt" gives "a/b/" here and
// "c.txt" from `NameOf`. Without a slash the folder is empty and the whole text is the name.
AnsiString FolderOf(const AnsiString& Path) {
  size_t P = Path.find_last_of('/');
  return P == AnsiString::npos ? AnsiString() : Path.substr(0, P + 1);
}

AnsiString NameOf(const AnsiString& Path) {
  size_t P = Path.find_last_of('/');
  return P == AnsiString::npos ? Path : Path.substr(P + 1);
}

bool IsFolder(const AnsiString& Path) {
  // With an error code the test does not throw: a path that is missing or unreadable simply counts
  // as no folder.
  std::error_code Ec;
  return fs::is_directory(Path, Ec);
}

/// Everything a packing run shares.
struct TAddContext {
  TDataRecord DR{};
  // Borrowed: whoever fills the context opens and closes the archive and must set this before the
  // first entry is written.
  TArchiveFile* F = nullptr;
  AnsiString ArchivePath;  // canonical, so that the archive never packs itself
  AnsiString Prefix, Pass, Utf8FileAlias;
  StringUnit::TAnsiStringArray Skip;
  bool Recursive = false, FilesDelete = false, FHidden = false;
  // Limit is the file date that SkipOlder stands for, worked out once in `AddData`; it has no
  // meaning while SkipOlder is 0.
  int32_t SkipLarger = 0, SkipOlder = 0, Limit = 0;
  TZCompressionLevel FCompression = ZLibStreamUnit::zcDefault;
  TDataCallback Callback = nullptr;
  void* CustomParam = nullptr;
  // Stays null until the first encrypted own entry, then serves all later entries of the run with
  // the same key.
  std::unique_ptr<crypto::TCipher_Cast256> Cipher;
  // Grows by one record with each ZIP entry written, in the same order as the entries, and is
  // written out behind the last of them.
  AnsiString CentralDirectory;
  // Counts folder entries as well as files, because both have a record in the central directory.
  int64_t AddedCount = 0;
};

// Writes one file as an entry at the archive's current position. FileName is the path on disk,
// FName the name to store. Errors inside are thrown, caught here, logged and turned into false, so
// nothing derived from std::exception leaves the try block.
bool WriteOneFile(TAddContext& C, const AnsiString& FileName, AnsiString FName) {
  TArchiveFile In;
  TDataFileInfo FI;
  bool Result = false;
  int32_t ReportSize = 0;
  if (!In.Open(FileName, TArchiveFile::amRead)) {
    ErrorLogUnit::ErrorLog("Internal packer: Can not Open file " + FileName + " for reading");
  } else {
    try {
      const int64_t Size = In.Size();
      FI.Name = FName;
      FI.Info.Timestamp = FileUnit::FileAgeUTF8(FileName, true);
      FI.Info.Flags = 0;
      const bool Zip = !C.DR.IsIDP;
      // Sizes the records can hold: own entries keep 32-bit signed lengths,
      // ZIP entries 32-bit unsigned ones (no ZIP64 sizes per entry).
      const int64_t MaxSize = Zip ? int64_t(0xFFFFFFFFll) - 0x10000 : int64_t(INT32_MAX) - 0x10000;
      // The limits come to 2147418111 bytes for own entries and 4294901759 for ZIP. The 65536
      // bytes kept free allow for data that grows a little when packed; the packed size is tested
      // again below.
      if (Size < 0 || Size > MaxSize) throw rtl::Exception("file too large for the archive");
      // The own format keeps the name's length in a single byte, so 256 would be stored as 0 and
      // shift everything read after it.
      if (!Zip && FName.size() > kMaxStoredName) throw rtl::Exception("stored name longer than 255 bytes");
      if (Zip && FName.size() > 0xFFFF) throw rtl::Exception("stored name too long");
      FI.Info.OriginalSize = uint32_t(Size);
      // Above the limit the file is compressed block by block instead of being held in memory.
      // That path writes its own headers, the central record included.
      if (Zip && Size > kZipStreamLimit) {
        int64_t Encoded = 0;
        Result = OnTheFlyZIPEncode(In, *C.F, C.Pass, FName, FI, Encoded, C.FCompression, C.CentralDirectory);
        ReportSize = int32_t(std::min<int64_t>(Size, INT32_MAX));
      } else {
        AnsiString Data(size_t(Size), '\0');
        if (!In.ReadExact(Data.data(), Size)) throw rtl::Exception("read error");
        // Replaces Data with the packed bytes and fills in the checksum and the password mark of
        // FI.Info. It therefore has to run before either kind of header is written.
        ProcessEncodeData(true, C.Pass, C.DR, FI, Data, C.Cipher, C.FCompression);
        if (Zip && Data.size() > 0xFFFFFFFFull) throw rtl::Exception("file too large for the archive");
        if (!Zip) {
          if (Data.size() > size_t(INT32_MAX)) throw rtl::Exception("file too large for the archive");
          // An own entry is a length byte, the name, the info record, a 32-bit data length and the
          // data. `ReadNextFileInfo` reads version 3 in this very order, so a change here needs a
          // new version there.
          AnsiString Head;
          Head += char(uint8_t(FName.size()));
          Head += FName;
          Head.append(reinterpret_cast<const char*>(&FI.Info), sizeof FI.Info);
          int32_t Len = int32_t(Data.size());
          Head.append(reinterpret_cast<const char*>(&Len), 4);
          if (!C.F->Write(Head)) throw rtl::Exception("write error");
        } else if (!WriteZipLocalFileHeader(*C.F, FName, FI.Info, uint32_t(Data.size()), &C.CentralDirectory)) {
          throw rtl::Exception("write error");
        }
        if (!C.F->Write(Data)) throw rtl::Exception("write error");
        ReportSize = int32_t(Data.size());
        Result = true;
      }
    } catch (const std::exception& E) {
      ErrorLogUnit::ErrorLog("Internal packer: Error during archiving of " + FileName + ": " + E.what());
      Result = false;
    }
    In.Close();
  }
  // The source is deleted only after its entry was written without an error, and after the input
  // has been closed.
  if (Result && C.FilesDelete) FileUnit::DeleteFileUTF8(FileName, true);
  if (Result) ++C.AddedCount;
  // Called for failures too, with true as the first argument. After a failure FI.Info may be only
  // partly filled and ReportSize may still be 0.
  if (C.Callback) C.Callback(!Result, FName, FI.Info, ReportSize, C.CustomParam);
  return Result;
}

/// Stores a folder entry ("\" at the end of FName, no data) so that a
/// folder, also an empty one, comes back on restore. No callback: those
/// report files.
bool WriteFolderEntry(TAddContext& C, const AnsiString& FName, int32_t Timestamp) {
  TDataFileInfoRecord Info{};
  Info.Timestamp = Timestamp;
  Info.Flags = 1;  // stored
  bool Ok;
  if (C.DR.IsIDP) {
    if (FName.size() > kMaxStoredName) {
      ErrorLogUnit::ErrorLog("Internal packer: Error during archiving of " + FName + ": stored name longer than 255 bytes");
      return false;
    }
    AnsiString Head;
    Head += char(uint8_t(FName.size()));
    Head += FName;
    Head.append(reinterpret_cast<const char*>(&Info), sizeof Info);
    // The 32-bit data length, zero. It must be present, since the reader expects it after each
    // info record.
    Head.append(4, '\0');  // no data
    Ok = C.F->Write(Head);
  } else {
    Ok = FName.size() <= 0xFFFF && WriteZipLocalFileHeader(*C.F, FName, Info, 0, &C.CentralDirectory);
  }
  if (Ok) ++C.AddedCount;
  return Ok;
}

// Decides by pattern, size and age whether a file is left out. Directory is the relative folder
// without the run's prefix, so patterns do not see the prefix.
bool Skipped(const TAddContext& C, const AnsiString& Directory, const FileUnit::TSearchRecUTF8& R) {
  const AnsiString LName = rtl::LowerCase(R.Name);
  const AnsiString LPath = rtl::LowerCase(Directory + R.Name);
  for (const auto& P : C.Skip) {
    // A pattern with a "\" is matched against the relative path, any other against the bare name.
    // So "old\a.txt" concerns only that file in the folder "old", while "a.txt" concerns the name
    // in every folder.
    const bool WithPath = P.find('\\') != AnsiString::npos;
    if (StringUnit::MatchStrings(WithPath ? LPath : LName, P, true)) return true;
  }
  if (C.SkipLarger > 0 && R.Size > C.SkipLarger) return true;
  // The sign of SkipOlder chooses the side: 7 leaves out files older than seven days, -7 leaves
  // out those changed within the last seven days, and 0 turns the test off.
  if (C.SkipOlder < 0 && R.Time > C.Limit) return true;
  if (C.SkipOlder > 0 && R.Time < C.Limit) return true;
  return false;
}

/// Base: the folder packed (UTF-8, ends with "/"); Directory: the relative
/// folder as stored ("\" separators, ends with "\" unless empty).
void AddDirectory(TAddContext& C, const AnsiString& Base, const AnsiString& Directory, const AnsiString& FileMask) {
  // Walks one folder and calls itself for each subfolder. Base stays the same throughout while
  // Directory grows, for example from "" to "sub\" to "sub\deep\", so the stored names stay
  // relative to Base.
  FileUnit::TSearchRecUTF8 R;
  const AnsiString DiskDir = Base + BackToSlash(Directory);
  if (FileUnit::FindFirstUTF8(DiskDir + "*", FileUnit::faAnyFile, R) != 0) return;
  do {
    if (R.Name == "." || R.Name == "..") continue;
    const bool Hidden = (R.Attr & (FileUnit::faHidden | FileUnit::faSysFile)) != 0;
    const AnsiString Path = DiskDir + R.Name;
    if (R.Attr & FileUnit::faDirectory) {
      std::error_code Ec;
      // Linked folders are not followed: a link to a parent would never end.
      if (C.Recursive && (!Hidden || C.FHidden) && !fs::is_symlink(Path, Ec)) {
        // Written before the folder's contents, so that a restore meets the folder first. Neither
        // the file mask nor the skip list is applied to folders.
        WriteFolderEntry(C, C.Prefix + Directory + R.Name + "\\", R.Time);
        AddDirectory(C, Base, Directory + R.Name + "\\", FileMask);
      }
      continue;
    }
    if (!FileMask.empty() && !StringUnit::MatchStrings(R.Name, FileMask, true)) continue;
    if (Hidden && !C.FHidden) continue;
    if (Skipped(C, Directory, R)) continue;
    std::error_code Ec;
    // The archive may lie inside the folder being packed. Comparing canonical paths recognises it
    // even when it is reached through another spelling of the path.
    if (!C.ArchivePath.empty() && fs::weakly_canonical(Path, Ec).string() == C.ArchivePath) continue;
    // An alias replaces the file's own name but not its folder. Each file the run packs gets the
    // same alias, so it suits a run that matches a single file.
    const AnsiString Stored = C.Prefix + Directory + (C.Utf8FileAlias.empty() ? R.Name : C.Utf8FileAlias);
    // The result is not used: a file that cannot be packed is logged and reported through the
    // callback, and the walk goes on with the next one.
    WriteOneFile(C, Path, Stored);
  } while (FileUnit::FindNextUTF8(R) == 0);
  FileUnit::FindCloseUTF8(R);
}

/// Inflates a zlib stream (Raw: raw deflate) in slices, never past MaxSize
/// bytes. False on damaged data or more output than MaxSize.
bool InflateBounded(std::string_view Data, bool Raw, int64_t MaxSize, AnsiString& Out) {
  // Out receives whatever was inflated, also when the result is false. Empty Data gives an empty
  // Out and true.
  Out.clear();
  TZStreamDecompressor D(false);
  // Raw deflate data lacks the header a zlib stream begins with, so the decompressor has to be
  // prepared before the first slice.
  if (Raw && !D.DecompressPrefix()) return false;
  // Input goes in by slices because the limit can only be tested between calls. Deflate expands by
  // at most about 1032 to 1, so one slice of 16384 bytes overshoots MaxSize by less than 17 MB.
  for (size_t i = 0; i < Data.size(); i += kInflateSlice) {
    const size_t N = std::min<size_t>(kInflateSlice, Data.size() - i);
    const bool Ok = D.Decompress(Data.data() + i, int32_t(N), false);
    Out.append(reinterpret_cast<const char*>(D.DecompressedData()), size_t(D.DecompressedDataSize()));
    D.ClearBuffer();
    if (!Ok || int64_t(Out.size()) > MaxSize) return false;
  }
  return true;
}

/// True when Target (after its folder is resolved through any links) lies
/// inside Root.
bool InsideFolder(const AnsiString& Root, const AnsiString& Target) {
  // Both paths are resolved first and then compared part by part, not as text, so "/a/bc" is not
  // taken to lie inside "/a/b". A path that cannot be resolved counts as outside.
  std::error_code Ec;
  fs::path R = fs::weakly_canonical(fs::path(Root), Ec);
  if (Ec) return false;
  fs::path P = fs::weakly_canonical(fs::path(Target).parent_path(), Ec);
  if (Ec) return false;
  auto RI = R.begin(), PI = P.begin();
  for (; RI != R.end(); ++RI, ++PI) {
    if (RI->empty()) continue;  // trailing separator
    // The end test comes first, since a target shorter than the root has no part left to compare.
    if (PI == P.end() || *RI != *PI) return false;
  }
  return true;
}

/// The byte the encryption header of a ZIP entry is checked against, in
/// bits 24-31: the CRC's high byte, or with a trailing data descriptor the
/// high byte of the entry's time.
uint32_t ZipCheckValue(const TDataFileInfo& FI) {
  // The low 16 bits of Timestamp hold the entry's time. For 0x5A217B40 the mask leaves 0x7B00, and
  // the shift puts it at 0x7B000000, the place where the CRC's high byte would be.
  if (FI.ZipFlags & 8) return (uint32_t(FI.Info.Timestamp) & 0xFF00u) << 16;
  return FI.Info.Checksum;
}

/// Writes Data to a temporary beside Target and moves it over Target, so
/// that Target is either the old file or the whole new one.
bool SaveThroughTemporary(const AnsiString& Data, const AnsiString& Target) {
  const AnsiString Temp = Target + kRestoreTempSuffix;
  bool Ok = false;
  try {
    // The move is tried only after a complete save. An exception from either step counts as a
    // failure, so that the temporary is removed below in that case too.
    Ok = SystemUnit::SaveStringToFileInternal(Data, Temp, false, true) && FileUnit::MoveFileQuick(Temp, Target, true);
  } catch (const std::exception&) {
    Ok = false;
  }
  if (!Ok) FileUnit::DeleteFileUTF8(Temp, true);
  return Ok;
}

/// A byte count as the callbacks take it (32-bit; larger counts saturate).
int32_t CallbackSize(int64_t Size) { return int32_t(std::clamp<int64_t>(Size, 0, INT32_MAX)); }

/// True when the next ZIP signature from the current position starts the
/// central directory (or the end record of an archive without entries).
bool AtCentralDirectory(TArchiveFile& F) {
  // Looks ahead without changing the walk: the starting position is kept and restored before
  // returning.
  const int64_t Start = F.Position();
  int64_t Pos = Start;
  char Buf[4096];
  bool Result = false;
  for (;;) {
    F.Seek(Pos);
    const int64_t N = F.Read(Buf, sizeof Buf);
    if (N < 4) break;
    int64_t i = 0;
    for (; i + 4 <= N; ++i) {
      uint32_t S;
      std::memcpy(&S, Buf + i, 4);
      if (S == kCentralFileHeaderSignature || S == kEndOfCentralDirSignature) {
        Result = true;
        break;
      }
      // Another entry follows, so the walk did not stop at the directory: the answer stays false.
      if (S == kLocalFileHeaderSignature) break;
    }
    if (i + 4 <= N) break;
    // Consecutive blocks overlap by three bytes, so a signature split across two of them is still
    // found. After a full block of 4096 the last place tested was 4092, and the next block starts
    // at 4093.
    Pos += N - 3;
  }
  F.Seek(Start);
  return Result;
}

/// After `ReadNextFileInfo` found no further entry before the end of the
/// file: true when the walk is at the archive's proper end, false when it
/// met damage. An own archive ends right after its last entry (the walk asks
/// for no entry there), a ZIP with its central directory.
bool WalkEnded(const TDataRecord& DR, TArchiveFile& F) { return !DR.IsIDP && AtCentralDirectory(F); }

}  // namespace

// Adds a single file for a caller that keeps the run's state itself. Cipher and central directory
// are moved into a temporary context and back, so they carry over to the next call; for a ZIP the
// caller still has to write the collected directory.
bool WriteFileData(const TDataRecord& DR, TArchiveFile& F, const AnsiString& FileName, const AnsiString& FName,
                   std::unique_ptr<crypto::TCipher_Cast256>& Cipher, bool Delete, const AnsiString& Pass,
                   AnsiString& CentralDirectoryStream, int64_t& addedCount, TZCompressionLevel FCompression,
                   TDataCallback Callback, void* CustomParam) {
  TAddContext C;
  C.DR = DR;
  C.F = &F;
  C.Pass = Pass;
  C.FilesDelete = Delete;
  C.FCompression = FCompression;
  C.Callback = Callback;
  C.CustomParam = CustomParam;
  C.Cipher = std::move(Cipher);
  C.CentralDirectory = std::move(CentralDirectoryStream);
  const bool Result = WriteOneFile(C, FileName, FName);
  // Handed back whether or not the file was packed; otherwise the caller would lose the records of
  // all earlier entries.
  Cipher = std::move(C.Cipher);
  CentralDirectoryStream = std::move(C.CentralDirectory);
  addedCount += C.AddedCount;
  return Result;
}

// Accepts only relative names without a step upwards. Both separators count, since ZIP names may
// come with either: "a\b.txt" and "a..b" pass, while "\a", "C:a" and "a/../b" do not.
bool IsSafeEntryName(std::string_view Name) {
  if (Name.empty() || Name.find('\0') != std::string_view::npos) return false;
  if (Name[0] == '\\' || Name[0] == '/') return false;
  if (Name.size() >= 2 && Name[1] == ':') return false;
  size_t Start = 0;
  while (Start <= Name.size()) {
    size_t End = Name.find_first_of("\\/", Start);
    if (End == std::string_view::npos) End = Name.size();
    std::string_view Part = Name.substr(Start, End - Start);
    if (Part == "..") return false;
    // A colon is refused in the first part only; later parts may contain one.
    if (Part.find(':') != std::string_view::npos && Start == 0) return false;
    Start = End + 1;
  }
  return true;
}

// FilesList must be lower-case already, as `SplitPatterns` leaves it. An empty list matches
// nothing, so callers that take an empty list as "no restriction" test for that themselves.
bool FindInList(const AnsiString& FName, const StringUnit::TAnsiStringArray& FilesList) {
  const AnsiString L = rtl::LowerCase(FName);
  for (const auto& P : FilesList)
    if (StringUnit::MatchStrings(L, P, true)) return true;
  return false;
}

// Reads the whole file from its beginning, wherever it stands, and puts the position back. The
// register starts with all bits set and is inverted at the end, as CRC-32 prescribes; an empty
// file gives 0.
uint32_t FileCRC32(TArchiveFile& FIn) {
  const int64_t Saved = FIn.Position();
  FIn.Seek(0);
  std::string Buf(size_t(kDataBlockSize), '\0');
  uint32_t Crc = 0xFFFFFFFFu;
  for (;;) {
    int64_t N = FIn.Read(Buf.data(), kDataBlockSize);
    if (N <= 0) break;
    Crc = CRC32Unit::UpdateCRC32(Crc, Buf.data(), N);
  }
  FIn.Seek(Saved);
  return ~Crc;
}

// Transforms Data in place. Encoding takes the checksum, compresses, then encrypts; decoding
// decrypts, inflates, then compares the checksum. The two orders must stay mirror images. Failed
// compression throws, while damaged contents return false.
bool ProcessEncodeData(bool Encode, const AnsiString& Pass, const TDataRecord& DR, TDataFileInfo& FileInfo,
                       AnsiString& Data, std::unique_ptr<crypto::TCipher_Cast256>& Cipher,
                       TZCompressionLevel FCompression) {
  auto& Info = FileInfo.Info;
  // The key is set only when the cipher is created. A Cipher passed in again therefore keeps its
  // first password, and one object must not be shared between runs with different passwords.
  auto UseCipher = [&]() -> crypto::TCipher_Cast256& {
    if (!Cipher) {
      Cipher = std::make_unique<crypto::TCipher_Cast256>();
      Cipher->InitKey(Pass);
    }
    return *Cipher;
  };
  if (Encode) {
    Info.Password = Pass.empty() ? 0 : 1;
    // Taken over the plain data, so it must come before Data is overwritten with the compressed
    // form.
    Info.Checksum = CRC32Unit::CRC32(Data);
    if (DR.IsIDP) {
      TZStreamCompressor Z(FCompression);
      if (!Z.Compress(Data.data(), int32_t(Data.size()), true)) throw rtl::Exception("compression failed");
      Data.assign(reinterpret_cast<const char*>(Z.CompressedData()), size_t(Z.CompressedDataSize()));
    } else {
      Data = ZipCompressStr(Data, FCompression);
    }
    if (Info.Password) {
      if (DR.IsIDP) {
        auto& Ci = UseCipher();
        Data = Ci.EncodeString(Data);
        Ci.Done();
      } else {
        Data = ZipEncrypt(Data, Pass, Info.Checksum);
      }
    }
    return true;
  }
  if (Info.Password) {
    if (DR.IsIDP) {
      auto& Ci = UseCipher();
      Data = Ci.DecodeString(Data);
      Ci.Done();
    } else {
      Data = ZipDecrypt(Data, Pass, ZipCheckValue(FileInfo));
    }
  }
  // Own archives of versions 1 and 2 carry no info record, so there is neither a size nor a
  // checksum to compare. Their zeroed record also means that the data is taken as compressed and
  // not encrypted.
  const bool Checked = !DR.IsIDP || DR.Version >= 3;
  if (!(Info.Flags & 1)) {
    AnsiString Out;
    // Without a recorded size (old own archives) the limit is what a
    // 32-bit entry may hold.
    const int64_t Max = Checked ? int64_t(Info.OriginalSize) : int64_t(INT32_MAX);
    if (!InflateBounded(Data, !DR.IsIDP, Max, Out)) {
      // The caller gets the part that could be inflated, together with the result false.
      Data = std::move(Out);
      return false;
    }
    Data = std::move(Out);
  }
  if (Checked) return CRC32Unit::CRC32(Data) == Info.Checksum;
  return true;
}

// Streams a file into a ZIP entry in blocks. Size and checksum are unknown until the end, so the
// local header is written twice: provisionally before the data and with the true values
// afterwards. FOut must be able to seek and FIn must stand at its start.
bool OnTheFlyZIPEncode(TArchiveFile& FIn, TArchiveFile& FOut, const AnsiString& Pass, const AnsiString& FName,
                       TDataFileInfo& FileInfo, int64_t& EncodedSize, TZCompressionLevel FCompression,
                       AnsiString& CentralDirectoryStream) {
  auto& Info = FileInfo.Info;
  EncodedSize = 0;
  Info.Password = Pass.empty() ? 0 : 1;
  std::unique_ptr<TZIPEncryptor> Enc;
  if (Info.Password) {
    // The encryptor needs the checksum before the first byte, which costs an extra pass over the
    // file. Without a password the checksum is computed while compressing.
    Info.Checksum = FileCRC32(FIn);
    const uint32_t Crc = Info.Checksum;  // a copy: the record is packed
    Enc = std::make_unique<TZIPEncryptor>(Crc, Pass);
  }
  const int64_t HeaderPos = FOut.Position();
  // Reserves the header's place with a provisional size. No central record is added yet, because
  // it would hold the wrong values. The final header must have the same length, or it would run
  // into the data.
  if (!WriteZipLocalFileHeader(FOut, FName, Info, 42, nullptr)) return false;
  TZStreamCompressor Z(FCompression);
  uint32_t Crc = 0xFFFFFFFFu;
  std::string Buf(size_t(kDataBlockSize), '\0');
  AnsiString Held;  // output not yet written: its last 4 bytes may be the trailer
  bool First = true;
  // Turns the compressor's zlib stream into the raw deflate data a ZIP holds, by dropping two
  // bytes at the front and four at the end. If the first output is 10 bytes, 2 are dropped, 4 are
  // written and 4 are held back until more output shows that they were not the trailer.
  auto Emit = [&](bool Final) -> bool {
    Held.append(reinterpret_cast<const char*>(Z.CompressedData()), size_t(Z.CompressedDataSize()));
    Z.ClearBuffer();
    if (First && Held.size() >= 2) {
      Held.erase(0, 2);  // zlib header
      First = false;
    }
    if (First) return true;
    size_t Keep = std::min<size_t>(4, Held.size());
    AnsiString Out = Held.substr(0, Held.size() - Keep);
    Held.erase(0, Held.size() - Keep);
    if (Final) Held.clear();  // Adler-32 trailer
    // Encryption comes after the trimming, so zlib's header and trailer never reach the encryptor.
    // EncodedSize then counts the bytes actually written.
    if (Enc) Out = Enc->Encrypt(reinterpret_cast<uint8_t*>(Out.data()), int64_t(Out.size()));
    EncodedSize += int64_t(Out.size());
    return FOut.Write(Out);
  };
  int64_t Total = 0;
  for (;;) {
    int64_t N = FIn.Read(Buf.data(), kDataBlockSize);
    if (N <= 0) break;
    Total += N;
    if (!Enc) Crc = CRC32Unit::UpdateCRC32(Crc, Buf.data(), N);
    if (!Z.Compress(Buf.data(), int32_t(N), false) || !Emit(false)) return false;
  }
  if (!Z.Compress(nullptr, 0, true) || !Emit(true)) return false;
  // A file that grew or shrank since its size was taken fails here, as does packed data too long
  // for the 32-bit size field.
  if (Total != int64_t(Info.OriginalSize) || EncodedSize > int64_t(0xFFFFFFFFll)) return false;
  if (!Enc) Info.Checksum = ~Crc;
  const int64_t End = FOut.Position();
  // Goes back to fill in the real header, and only now adds the central record. Returning to the
  // end afterwards matters, since the next entry is written at the current position.
  FOut.Seek(HeaderPos);
  if (!WriteZipLocalFileHeader(FOut, FName, Info, uint32_t(EncodedSize), &CentralDirectoryStream)) return false;
  return FOut.Seek(End);
}

// Reads exactly DataSize bytes from the current position and writes the plain contents to FOut.
// The result is true only if length and checksum both agree; output may already have been written
// when it is false, so callers decode into a temporary.
bool OnTheFlyZIPDecode(TArchiveFile& FIn, TArchiveFile& FOut, const AnsiString& Pass, const TDataFileInfo& FileInfo) {
  if (FileInfo.DataSize <= 0) return true;
  const bool Stored = FileInfo.ZipMethod == 0;
  if (!Stored && FileInfo.ZipMethod != 8) return false;  // a method this packer does not write
  std::string Buf(size_t(std::clamp<int64_t>(FileInfo.DataSize, 100, kZipReadBlock)), '\0');
  TZStreamDecompressor D(true);
  if (!Stored && !D.DecompressPrefix()) return false;
  std::unique_ptr<TZIPDecryptor> Dec;
  if (FileInfo.Info.Password) Dec = std::make_unique<TZIPDecryptor>(Pass, ZipCheckValue(FileInfo));
  uint32_t StoredCrc = 0xFFFFFFFFu;
  int64_t Left = FileInfo.DataSize, Written = 0;
  // The 64-bit size is used because the one in the info record is capped at 32 bits.
  const int64_t MaxOut = FileInfo.OriginalSize64;
  while (Left > 0) {
    int64_t Want = std::min<int64_t>(Left, int64_t(Buf.size()));
    if (Dec && Want < 12 && Left >= 12) Want = 12;
    if (!FIn.ReadExact(Buf.data(), Want)) return false;
    Left -= Want;
    // The decryptor reports through this how many leading bytes of the block were encryption
    // header; they belong to neither the contents nor the checksum.
    int64_t Skip = 0;
    auto* P = reinterpret_cast<uint8_t*>(Buf.data());
    if (Dec) Dec->Decrypt(P, Want, Skip);  // raises "Wrong password"
    if (Stored) {
      StoredCrc = CRC32Unit::UpdateCRC32(StoredCrc, P + Skip, Want - Skip);
      Written += Want - Skip;
      if (Written > MaxOut || !FOut.Write(P + Skip, Want - Skip)) return false;
      continue;
    }
    for (int64_t i = Skip; i < Want; i += kInflateSlice) {
      const int32_t N = int32_t(std::min<int64_t>(kInflateSlice, Want - i));
      if (!D.Decompress(P + i, N, false)) return false;
      Written += D.DecompressedDataSize();
      // The limit is tested before writing, so no more than the announced size ever reaches the
      // file.
      if (Written > MaxOut || !FOut.Write(D.DecompressedData(), D.DecompressedDataSize())) return false;
      D.ClearBuffer();
    }
  }
  if (Written != MaxOut) return false;
  // Stored data was summed in the loop above; for compressed data the decompressor keeps the
  // checksum of its output.
  const uint32_t Crc = Stored ? ~StoredCrc : D.GetCRC();
  return Crc == FileInfo.Info.Checksum;
}

// Restores one ZIP entry to the path FName, with FIn standing at the entry's data. Returns 0, or 3
// for any failure, which `RestoreData` takes over as its error code. The position of FIn
// afterwards is not fixed, so the caller seeks to the next entry.
int32_t RestoreOneFileFromArchive(TArchiveFile& FIn, const AnsiString& FName, TDataFileInfo& FileInfo,
                                  const TDataRecord& DR, const AnsiString& Password, TDataCallback Callback,
                                  void* CustomParam) {
  (void)DR;
  const AnsiString Temp = FName + kRestoreTempSuffix;
  bool Ok = false;
  AnsiString Target = FName;
  try {
    SystemUnit::CheckDir(FolderOf(FName), true);
    TArchiveFile Out;
    if (Out.Open(Temp, TArchiveFile::amCreate)) {
      Ok = OnTheFlyZIPDecode(FIn, Out, Password, FileInfo);
      Out.Close();
    }
    // The temporary replaces the file only after it has been closed and its size and checksum were
    // found right; a failed decode leaves an existing file as it was.
    if (Ok) Ok = FileUnit::MoveFileQuick(Temp, FName, true);
  } catch (const std::exception&) {
    // A wrong password, raised by the decryptor, ends here as well and is reported like damaged
    // data.
    Ok = false;
  }
  if (!Ok) {
    FileUnit::DeleteFileUTF8(Temp, true);
    if (Callback) Callback(true, Target, FileInfo.Info, CallbackSize(FileInfo.DataSize), CustomParam);
    return 3;
  }
  FileUnit::SetFileTime(FName, FileInfo.Info.Timestamp, true);
  if (Callback) Callback(false, Target, FileInfo.Info, CallbackSize(FileInfo.DataSize), CustomParam);
  return 0;
}

bool WriteFileHeader(const TDataRecord& DR, TArchiveFile& F) {
  TSignRecord S{};
  std::memcpy(S.Sign, kSign, 4);
  // The record's length is stored so that a reader whose record is longer or shorter can still
  // find the first entry.
  S.Size = sizeof(TDataRecord);
  return F.Write(&S, sizeof S) && F.Write(&DR, sizeof DR);
}

// Recognises the format and leaves the file where the work continues: at the first entry for
// reading, possibly at the end for writing. False is returned only when the file carries the own
// signature but its header is damaged.
bool ReadFileHeader(TDataRecord& DR, TArchiveFile& FIn, const AnsiString& FName, bool forReading,
                    AnsiString* pZipComment) {
  DR = TDataRecord{};
  // The assumption for a file that shows neither format; each branch that recognises one overrides
  // it.
  DR.IsIDP = DataDefaultIDP ? 1 : 0;
  char Sig[4] = {};
  FIn.Seek(0);
  const int64_t Got = FIn.Read(Sig, 4);
  if (Got == 4 && std::memcmp(Sig, kSign, 4) == 0) {
    int32_t L = 0;
    if (!FIn.ReadExact(&L, 4) || L < 0 || int64_t(L) > FIn.Size()) return false;
    // Cleared so that fields a shorter stored record lacks are zero. A longer record is read as
    // far as it is known, and the rest is skipped: entries start at 8 + L, after signature, length
    // and record.
    std::memset(&DR, 0, sizeof DR);
    if (!FIn.ReadExact(&DR, std::min<int64_t>(L, sizeof DR))) return false;
    if (L > int32_t(sizeof DR)) FIn.Seek(8 + int64_t(L));
    DR.IsIDP = 1;
    return true;
  }
  int64_t First = 0;
  // "PK" with 3, 4 starts an entry, with 5, 6 the end record of a ZIP without entries.
  if (Got == 4 && Sig[0] == 'P' && Sig[1] == 'K' &&
      ((Sig[2] == 3 && Sig[3] == 4) || (Sig[2] == 5 && Sig[3] == 6))) {
    if (pZipComment) FindEndOfCentralDirectoryRecord(FIn, First, nullptr, nullptr, pZipComment);
    FIn.Seek(0);
    DR.IsIDP = 0;
  } else if (FindEndOfCentralDirectoryRecord(FIn, First, nullptr, nullptr, pZipComment) >= 0) {
    // The ZIP does not start at byte 0, as with an archive behind a self-extracting program, and
    // was recognised by its end record instead.
    FIn.Seek(First);
    DR.IsIDP = 0;
  } else if (forReading) {
    FIn.Seek(0);
  } else {
    // Nothing recognised and the file is to be written: new ZIP entries go behind what is there.
    FIn.Seek(FIn.Size());
    DR.IsIDP = 0;
  }
  if (!DR.IsIDP && !FName.empty()) DR.Timestamp = FileUnit::FileAgeUTF8(FName, true);
  return true;
}

namespace {

// Copies the bytes because the field may lie at an odd address. The caller must make sure that two
// bytes are available at At.
uint16_t U16At(const AnsiString& S, size_t At) {
  uint16_t V;
  std::memcpy(&V, S.data() + At, 2);
  return V;
}

/// For an entry whose sizes follow its data (bit 3), the sizes and CRC of
/// the central-directory entry that points at HeaderPos.
bool SizesFromCentralDirectory(TArchiveFile& FIn, int64_t HeaderPos, uint32_t& Crc, uint64_t& Compressed,
                               uint64_t& Uncompressed) {
  int64_t First = 0;
  AnsiString CD;
  if (FindEndOfCentralDirectoryRecord(FIn, First, nullptr, &CD, nullptr) < 0) return false;
  TCentralEntry E;
  // Central records have varying lengths, so each one read tells where the next begins. The match
  // is on the local header's offset, not the name, since names can repeat within an archive.
  for (size_t P = 0; ReadCentralEntry(CD, P, E); P += E.Length)
    if (E.RelativeOffsetOfLocalHeader == uint64_t(HeaderPos)) {
      Crc = E.CommonFileHeader.Crc32;
      Compressed = E.CompressedSize;
      Uncompressed = E.UncompressedSize;
      return true;
    }
  return false;
}

/// The UTF-8 name of an Info-ZIP Unicode Path extra field (0x7075) that
/// belongs to RawName (its CRC-32 matches); false when there is none.
bool UnicodePathField(const AnsiString& Extra, const AnsiString& RawName, AnsiString& Unicode) {
  // The extra data is a chain of fields: two bytes id, two bytes length, then the contents. In
  // this field the contents are a version byte, a four-byte checksum and the name, so a length of
  // 12 means a name of 7 bytes starting at P + 9.
  size_t P = 0;
  while (P + 4 <= Extra.size()) {
    const uint16_t Id = U16At(Extra, P), Len = U16At(Extra, P + 2);
    if (P + 4 + Len > Extra.size()) return false;
    if (Id == 0x7075 && Len >= 5 && Extra[P + 4] == 1) {
      uint32_t Crc;
      std::memcpy(&Crc, Extra.data() + P + 5, 4);
      // The checksum differs when the plain name was changed without updating this field; the
      // field's name is then out of date.
      if (Crc != CRC32Unit::CRC32(RawName)) return false;
      Unicode = Extra.substr(P + 9, Len - 5);
      return !Unicode.empty();
    }
    P += 4 + size_t(Len);
  }
  return false;
}

}  // namespace

// Reads the next entry's description. On true the name is not empty and the file stands at the
// entry's data. For a ZIP, false puts the position back to where the call began, which `WalkEnded`
// relies on to tell the proper end from damage.
bool ReadNextFileInfo(const TDataRecord& DR, TArchiveFile& FIn, TDataFileInfo& FileInfo) {
  FileInfo = TDataFileInfo{};
  const int64_t FileSize = FIn.Size();
  if (DR.IsIDP) {
    if (DR.Version < 1 || DR.Version > 3) return false;
    if (DR.Version >= 2) {
      uint8_t Len = 0;
      if (!FIn.ReadExact(&Len, 1)) return false;
      FileInfo.Name.assign(Len, '\0');
      if (!FIn.ReadExact(FileInfo.Name.data(), Len)) return FileInfo.Name.clear(), false;
    } else {
      // Version 1 keeps the name in a fixed block of 256 bytes: the length first, then up to 255
      // characters, the rest unused.
      uint8_t Raw[256];
      if (!FIn.ReadExact(Raw, 256)) return false;
      FileInfo.Name.assign(reinterpret_cast<char*>(Raw + 1), Raw[0]);
    }
    FileInfo.Name = SlashToBack(FileInfo.Name);
    if (DR.Version == 3 && !FIn.ReadExact(&FileInfo.Info, sizeof FileInfo.Info)) return FileInfo.Name.clear(), false;
    int32_t DataSize = 0;
    if (!FIn.ReadExact(&DataSize, 4)) return FileInfo.Name.clear(), false;
    FileInfo.DataSize = DataSize;
    FileInfo.OriginalSize64 = FileInfo.Info.OriginalSize;
    // A negative length, or one reaching past the end of the file, clears the name, which makes
    // the result false. Callers may therefore allocate DataSize bytes without asking for more than
    // the file holds.
    if (FileInfo.DataSize < 0 || FileInfo.DataSize > FileSize - FIn.Position()) FileInfo.Name.clear();
    return !FileInfo.Name.empty();
  }
  // ZIP: look for the next local header (or the central directory).
  const int64_t Start = FIn.Position();
  int64_t Pos = Start;
  char Buf[4096];
  int64_t Found = -1;
  bool IsLocal = false;
  while (Found < 0) {
    FIn.Seek(Pos);
    int64_t N = FIn.Read(Buf, sizeof Buf);
    if (N < 4) break;
    for (int64_t i = 0; i + 4 <= N; ++i) {
      uint32_t S;
      std::memcpy(&S, Buf + i, 4);
      // Whichever signature comes first decides: a central record means that no entries are left.
      // Other bytes before the header are passed over.
      if (S == kLocalFileHeaderSignature || S == kCentralFileHeaderSignature) {
        Found = Pos + i;
        IsLocal = S == kLocalFileHeaderSignature;
        break;
      }
    }
    // Steps back three bytes, as in `AtCentralDirectory`, so that a signature across the block
    // boundary is not missed.
    Pos += N - 3;
  }
  TCommonFileHeader H{};
  auto NoEntry = [&] {
    FIn.Seek(Start);
    FileInfo = TDataFileInfo{};
    return false;
  };
  if (Found < 0 || !IsLocal) return NoEntry();
  FIn.Seek(Found + 4);
  if (!FIn.ReadExact(&H, sizeof H)) return NoEntry();
  AnsiString Name(H.FilenameLength, '\0');
  if (!FIn.ReadExact(Name.data(), H.FilenameLength)) return NoEntry();
  AnsiString Extra(H.ExtraFieldLength, '\0');
  if (!FIn.ReadExact(Extra.data(), H.ExtraFieldLength)) return NoEntry();
  const int64_t DataStart = FIn.Position();
  uint64_t Compressed = H.CompressedSize, Uncompressed = H.UncompressedSize;
  uint32_t Crc = H.Crc32;
  if (!ApplyZip64ExtraField(Extra, Uncompressed, Compressed, nullptr)) return NoEntry();
  // Bit 3 says that sizes and checksum follow the data. They cannot be found from there without
  // knowing the size, so they are taken from the central directory.
  if ((H.GeneralPurposeBitFlag & 8) && Compressed == 0 &&
      !SizesFromCentralDirectory(FIn, Found, Crc, Compressed, Uncompressed))
    return NoEntry();  // sizes after the data and no central entry to tell them
  // The search in the central directory moves the file position, so it is set to the data again.
  FIn.Seek(DataStart);
  if (!(H.GeneralPurposeBitFlag & 0x800)) {
    AnsiString Unicode;
    // Without the UTF-8 flag: the Unicode path field when there is one; a
    // name that is valid UTF-8 already (as Unix packers write them) stays;
    // anything else is code page 437, as the format defines.
    if (UnicodePathField(Extra, Name, Unicode))
      Name = Unicode;
    else if (!StringUnit::IsValidUTF8(Name))
      Name = CP437ToUTF8(Name);
  }
  // A name this reader cannot keep whole, or data beyond the end of the
  // file: not an entry to walk past (the caller reports the damage).
  if (Name.empty() || Name.size() > kMaxStoredName || Compressed > uint64_t(FileSize - DataStart) ||
      Uncompressed > uint64_t(INT64_MAX))
    return NoEntry();
  FileInfo.Name = SlashToBack(Name);
  FileInfo.DataSize = int64_t(Compressed);
  FileInfo.OriginalSize64 = int64_t(Uncompressed);
  FileInfo.Info.Timestamp = int32_t(H.LastModFileTimeDate);
  // Capped for the 32-bit record: an entry of 5 GB shows 0xFFFFFFFF here, and its true size is in
  // OriginalSize64.
  FileInfo.Info.OriginalSize = uint32_t(std::min<uint64_t>(Uncompressed, 0xFFFFFFFFu));
  FileInfo.Info.Flags = H.CompressionMethod == 0 ? 1 : 0;
  FileInfo.Info.Password = (H.GeneralPurposeBitFlag & 1) ? 1 : 0;
  FileInfo.Info.Checksum = Crc;
  FileInfo.ZipFlags = H.GeneralPurposeBitFlag;
  FileInfo.ZipMethod = H.CompressionMethod;
  return true;
}

bool ListData(const AnsiString& DataFile, AnsiStringsUnit::TAnsiStringList* ListS, bool UTF8) {
  if (!ListS) return false;
  TArchiveFile F;
  if (!F.Open(ToUTF8(DataFile, UTF8), TArchiveFile::amRead)) return false;
  try {
    TDataRecord DR;
    if (!ReadFileHeader(DR, F, ToUTF8(DataFile, UTF8), true, nullptr)) return true;
    const int64_t Size = F.Size();
    // An own archive has no end mark, so reaching the end of the file ends the walk. A ZIP has its
    // directory behind the entries and runs until `ReadNextFileInfo` finds no more.
    while (!DR.IsIDP || F.Position() < Size) {
      TDataFileInfo FI;
      if (!ReadNextFileInfo(DR, F, FI)) return WalkEnded(DR, F);
      // Moves past the data before anything else, so the folder entries skipped below cannot stall
      // the loop.
      F.Seek(F.Position() + FI.DataSize);
      if (FI.Name.back() == '\\') continue;  // folder entry
      // The fields are name, packed size, time, original size, flags and password mark.
      // "docs\a.txt;120;0;300;0;1" is an encrypted entry that shrank from 300 to 120 bytes.
      AnsiString Line = FI.Name + ";" + std::to_string(FI.DataSize) + ";" + std::to_string(FI.Info.Timestamp) + ";" +
                        std::to_string(FI.OriginalSize64) + ";" + std::to_string(FI.Info.Flags) + ";" +
                        std::to_string(int(FI.Info.Password ? 1 : 0));
      ListS->Add(UTF8 ? Line : rtl::UTF8ToAnsi(Line));
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Creates or extends an archive. Files that fail individually do not make the result false; it
// speaks for the archive as a whole, that is its opening, header and closing directory.
bool AddData(const AnsiString& DataFileIn, const AnsiString& DirectoryIn, bool Append, const AnsiString& PrefixIn,
             const AnsiString& SkipListIn, bool Recursive, int32_t SkipLarger, int32_t SkipOlder,
             bool FilesDelete, const AnsiString& Pass, bool newArchiveIsIDP, TZCompressionLevel FCompression,
             bool FHidden, TDataCallback Callback, void* CustomParam, bool UTF8,
             const AnsiString& ZipFileComment, const AnsiString& Utf8FileAlias) {
  if (DataFileIn.empty() || DirectoryIn.empty()) return false;
  const AnsiString DataFile = ToUTF8(DataFileIn, UTF8);
  AnsiString Directory = ToUTF8(DirectoryIn, UTF8);
  TAddContext C;
  C.Prefix = ToUTF8(PrefixIn, UTF8);
  C.Skip = SplitPatterns(ToUTF8(SkipListIn, UTF8));
  C.Pass = Pass;
  C.Utf8FileAlias = Utf8FileAlias;
  C.Recursive = Recursive;
  C.FilesDelete = FilesDelete;
  C.FHidden = FHidden;
  C.SkipLarger = SkipLarger;
  C.SkipOlder = SkipOlder;
  C.FCompression = FCompression;
  C.Callback = Callback;
  C.CustomParam = CustomParam;
  if (SkipOlder != 0) C.Limit = rtl::DateTimeToFileDate(rtl::Now() - std::abs(double(SkipOlder)));

  const AnsiString Folder = FolderOf(DataFile);
  if (!Folder.empty() && !SystemUnit::CheckDir(Folder, true))
    ErrorLogUnit::ErrorLog("Internal packer: Folder " + Folder + " not accessible");
  std::error_code Ec;
  // Appending to a missing or empty file becomes creation, so newArchiveIsIDP then decides the
  // format. Otherwise the format of the existing archive is kept.
  if (Append && (!fs::is_regular_file(DataFile, Ec) || fs::file_size(DataFile, Ec) == 0)) Append = false;
  TArchiveFile F;
  if (!F.Open(DataFile, Append ? TArchiveFile::amReadWrite : TArchiveFile::amCreate)) {
    ErrorLogUnit::ErrorLog("Internal packer: Can not open " + DataFile + " for writing");
    return false;
  }
  C.F = &F;
  // Taken after the archive was opened, so that the file exists and its whole path can be
  // resolved.
  C.ArchivePath = fs::weakly_canonical(DataFile, Ec).string();
  bool Result = true;
  bool ZipAppend = false;
  AnsiString Comment = ZipFileComment;
  TEndOfCentralDir64 ECD64{};
  if (!Append) {
    C.DR.IsIDP = newArchiveIsIDP ? 1 : 0;
  } else {
    if (!ReadFileHeader(C.DR, F, DataFile, false, nullptr)) return false;
    if (!C.DR.IsIDP) {
      int64_t First = 0;
      AnsiString OldComment;
      // Loads the existing central records, so that those of the new entries are added behind them
      // and the old entries stay listed.
      const int64_t E = FindEndOfCentralDirectoryRecord(F, First, &ECD64, &C.CentralDirectory, &OldComment);
      if (E < 0) {
        F.Seek(F.Size());
      } else {
        ZipAppend = true;
        Comment = OldComment;
        // New entries start where the old directory stood and overwrite it; the combined directory
        // is written again after the last entry. The archive's old comment takes the place of the
        // one passed in.
        F.Seek(int64_t(ECD64.OffsetOfStartOfCentralDirectory));
      }
    } else {
      F.Seek(F.Size());
    }
  }
  if (!Append) {
    // Only the own format begins with a header; a ZIP starts directly with its first entry.
    if (C.DR.IsIDP) {
      C.DR.Version = kDataVersion;
      C.DR.Timestamp = rtl::DateTimeToFileDate(rtl::Now());
      if (!WriteFileHeader(C.DR, F)) Result = false;
    }
  }
  // Entries are always written in the current layout while readers go by the version in the
  // header, so an archive of another version cannot be extended.
  if (C.DR.IsIDP && C.DR.Version != kDataVersion) return false;
  try {
    if (Result) {
      if (IsFolder(Directory)) {
        if (Directory.back() != '/') Directory += '/';
        AddDirectory(C, Directory, "", "");
      } else {
        // Anything that is not a folder is split into folder and mask, so a single file and a
        // pattern take the same way: "/data/a.txt" walks "/data/" with the mask "a.txt".
        AddDirectory(C, FolderOf(Directory), "", NameOf(Directory));
      }
    }
    if (!C.DR.IsIDP && Result)
      Result = WriteCentralDirectoryStuff(F, Comment, ECD64, ZipAppend, C.AddedCount, C.CentralDirectory);
  } catch (const std::exception&) {
    Result = false;
  }
  F.Close();
  return Result;
}

// Unpacks an archive below a folder. Error becomes 1 when a password is needed but missing, 2 when
// an own entry's contents do not check out, and 3 for damage, a refused name or a failed ZIP
// entry; each of them ends the run. Files restored before that stay in place.
bool RestoreData(const AnsiString& DataFileIn, const AnsiString& DirectoryIn, int32_t& Error, bool OverWrite,
                 const AnsiString& KeepListIn, const AnsiString& FilesOnlyIn, const AnsiString& Password, bool UTF8,
                 TDataCallback Callback, void* CustomParam, TDataFileNameProc OnFileName) {
  Error = 0;
  if (DataFileIn.empty() || DirectoryIn.empty()) return false;
  const AnsiString DataFile = ToUTF8(DataFileIn, UTF8);
  AnsiString Directory = ToUTF8(DirectoryIn, UTF8);
  const auto KeepList = SplitPatterns(ToUTF8(KeepListIn, UTF8));
  const auto FilesOnly = SplitPatterns(ToUTF8(FilesOnlyIn, UTF8));
  if (Directory.back() != '/') Directory += '/';
  if (!SystemUnit::CheckDir(Directory, true)) {
    TDataFileInfoRecord Empty{};
    AnsiString D = Directory;
    if (Callback) Callback(true, D, Empty, 0, CustomParam);
    return false;
  }
  // Made absolute before any target is built, after the folder is known to exist.
  Directory = rtl::ExpandFileName(Directory);
  if (Directory.back() != '/') Directory += '/';
  TArchiveFile F;
  if (!F.Open(DataFile, TArchiveFile::amRead)) return false;
  std::unique_ptr<crypto::TCipher_Cast256> Cipher;
  TDataRecord DR;
  try {
    if (!ReadFileHeader(DR, F, DataFile, true, nullptr)) Error = 3;
    const int64_t Size = F.Size();
    while (Error == 0 && (!DR.IsIDP || F.Position() < Size)) {
      TDataFileInfo FI;
      if (!ReadNextFileInfo(DR, F, FI)) {
        if (!WalkEnded(DR, F)) Error = 3;
        break;
      }
      const int64_t DataStart = F.Position();
      // Worked out before the entry is touched, because restoring moves the position. Each path
      // that continues the loop seeks here.
      const int64_t Next = DataStart + FI.DataSize;
      // Tested before the selection, so one encrypted entry stops the run even if FilesOnly would
      // have left it out.
      if (FI.Info.Password && Password.empty()) {
        Error = 1;
        break;
      }
      if (!IsSafeEntryName(FI.Name)) {
        AnsiString N = FI.Name;
        if (Callback) Callback(true, N, FI.Info, CallbackSize(FI.DataSize), CustomParam);
        Error = 3;
        break;
      }
      AnsiString Target = Directory + BackToSlash(FI.Name);
      const AnsiString Planned = Target;
      // May choose another target; the comparison with Planned further down tells whether it did.
      if (OnFileName) OnFileName(Directory, FI, Target);
      const bool IsFolderEntry = FI.Name.back() == '\\';
      std::error_code Ec;
      // Looks at the link itself, so a link that points nowhere still counts as existing.
      const bool Exists = fs::exists(fs::symlink_status(Target, Ec));
      // Without OverWrite an existing file is replaced only if there is a keep list and the file
      // is not on it. With the list "*.ini", an existing "a.txt" is replaced and "a.ini" stays;
      // with an empty list both stay.
      const bool MayWrite = OverWrite || !Exists || (!KeepList.empty() && !FindInList(FI.Name, KeepList));
      const bool Selected = FilesOnly.empty() || FindInList(FI.Name, FilesOnly);
      if (!Selected || (!IsFolderEntry && !MayWrite)) {
        F.Seek(Next);
        continue;
      }
      // Tests the folder after links are resolved, which the name alone cannot show. It applies to
      // targets built here; a path chosen by OnFileName is used as given.
      if (Target == Planned && !InsideFolder(Directory, Target)) {
        if (Callback) Callback(true, Target, FI.Info, CallbackSize(FI.DataSize), CustomParam);
        Error = 3;
        break;
      }
      if (IsFolderEntry) {
        // A folder of its own (it may be empty); a folder that cannot be
        // made is reported like a file that cannot be written.
        if (!SystemUnit::CheckDir(Target, true) && Callback)
          Callback(true, Target, FI.Info, 0, CustomParam);
        F.Seek(Next);
        continue;
      }
      if (!DR.IsIDP) {
        const int32_t Code = RestoreOneFileFromArchive(F, Target, FI, DR, Password, Callback, CustomParam);
        if (Code != 0) {
          Error = Code;
          break;
        }
        F.Seek(Next);
        continue;
      }
      AnsiString Data(size_t(FI.DataSize), '\0');
      if (!F.ReadExact(Data.data(), FI.DataSize)) {
        Error = 3;
        break;
      }
      // For own entries a wrong password shows up here: the decrypted bytes do not inflate or do
      // not match the checksum, which gives code 2.
      if (!ProcessEncodeData(false, Password, DR, FI, Data, Cipher, ZLibStreamUnit::zcDefault)) {
        Error = 2;
        if (Callback) Callback(true, Target, FI.Info, CallbackSize(FI.DataSize), CustomParam);
        break;
      }
      SystemUnit::CheckDir(FolderOf(Target), true);
      // An own entry that cannot be written is reported through the callback only; Error stays 0
      // and the run goes on, unlike a failed ZIP entry.
      if (!SaveThroughTemporary(Data, Target)) {
        if (Callback) Callback(true, Target, FI.Info, CallbackSize(FI.DataSize), CustomParam);
      } else {
        FileUnit::SetFileTime(Target, FI.Info.Timestamp, true);
        if (Callback) Callback(false, Target, FI.Info, int32_t(Data.size()), CustomParam);
      }
      F.Seek(Next);
    }
  } catch (const std::exception&) {
    Error = 3;
  }
  F.Close();
  return Error == 0;
}

}  // namespace DataUnit
