// The backup archive packer: the own format's byte layout, the ZIP records,
// the restore rules (keep, files-only, passwords), skip rules, appending,
// and the guards against names that leave the target folder and against
// damaged archives.

#include "db/DataUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/FileUnit.h"
#include "platform/crypto/Cast256.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

namespace fs = std::filesystem;
using namespace DataUnit;

namespace {

// Checks packing, listing and restoring by working on real files in a scratch folder that each
// fixture test gets for itself. A typical test writes sources with Put, turns them into an archive
// with Pack, then reads the result back through List, through RestoreData and Get, or byte by byte
// with U16 and U32. Damaged or foreign archives are made by patching the bytes of a packed one or
// by building them by hand, as Zip64Archive does. Rules that hold for the own format and for ZIP
// alike run through BothFormats, once per format. Restores are judged by the return value, the Err
// code, the callback log and what is left in the target folder.
class DataUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    // Parameterised names contain a slash, which would otherwise turn the last part into a
    // subfolder: "AppendAddsToTheArchive/Own" becomes "AppendAddsToTheArchive_Own".
    std::string Name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(Name.begin(), Name.end(), '/', '_');  // parameterised tests: "Case/Own"
    Root = fs::temp_directory_path() / ("dataunit_" + std::to_string(getpid()) + "_" + Name);
    // A crashed earlier run with the same process id may have left files here, and stale archives
    // or targets would change what the tests count.
    fs::remove_all(Root);
    fs::create_directories(Root);
  }
  void TearDown() override { fs::remove_all(Root); }

  std::string P(const std::string& Rel) const { return (Root / Rel).string(); }
  static void Put(const std::string& Path, const std::string& Data) {
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream(Path, std::ios::binary) << Data;
  }
  static std::string Get(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
  }
  // Fixes the AddData arguments that most tests do not vary. The ninth one stays false, so the
  // source files survive packing; the last test calls AddData directly with true there and expects
  // its packed file to be gone.
  bool Pack(const std::string& Archive, const std::string& Dir, bool Own, const std::string& Pass = "",
            bool Append = false, int32_t SkipOlder = 0, const std::string& Prefix = "") {
    return AddData(Archive, Dir, Append, Prefix, "", true, 0, SkipOlder, false, Pass, Own, ZLibStreamUnit::zcDefault,
                   false, nullptr, nullptr, true);
  }
  std::vector<std::string> List(const std::string& Archive) {
    AnsiStringsUnit::TAnsiStringList L;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so cannot
    // stand in a function that returns one. After a failed listing the lines collected so far are
    // still returned.
    EXPECT_TRUE(ListData(Archive, &L, true));
    std::vector<std::string> V;
    for (int i = 0; i < L.GetCount(); ++i) V.push_back(L.Get(i));
    // Folder scans have no fixed order, so the lines are sorted to let tests compare by index.
    std::sort(V.begin(), V.end());
    return V;
  }
  fs::path Root;
};

// Collects what AddData and RestoreData report. Proc is static to fit the callback signature and
// finds its log through Param, so a test must pass the address of a TCallLog along with Proc.
// Successes are logged as well as failures, which is why tests check Failures() and Calls.size()
// separately.
struct TCallLog {
  std::vector<std::pair<bool, std::string>> Calls;
  static void Proc(bool Failed, AnsiString& FName, TDataFileInfoRecord&, int32_t, void* Param) {
    static_cast<TCallLog*>(Param)->Calls.push_back({Failed, FName});
  }
  int Failures() const {
    int N = 0;
    for (auto& C : Calls) N += C.first;
    return N;
  }
};

// Copies the bytes instead of casting the pointer, since the fields of an archive are not aligned.
// The result is in host byte order, so the expected values hold on little-endian machines. There
// is no bounds check: callers must know that At + 4 lies within S.
uint32_t U32(const std::string& S, size_t At) {
  uint32_t V;
  std::memcpy(&V, S.data() + At, 4);
  return V;
}
uint16_t U16(const std::string& S, size_t At) {
  uint16_t V;
  std::memcpy(&V, S.data() + At, 2);
  return V;
}

TEST_F(DataUnitTest, OwnArchiveOfOneFileHasTheDocumentedLayoutAndListing) {
  Put(P("src/hello"), "abc");
  const int32_t Stamp = FileUnit::FileAgeUTF8(P("src/hello"), true);
  // Taken before packing, so the creation time in the header can be earlier only by the rounding
  // of the stamp.
  const int32_t Before = rtl::DateTimeToFileDate(rtl::Now());
  ASSERT_TRUE(Pack(P("a.dat"), P("src"), true));
  const std::string A = Get(P("a.dat"));
  // Fixed parts of an archive with one five-letter name: 17 bytes of header, 1 for the name
  // length, 5 for the name, 17 of file information and 4 for the stored length. That makes 44, the
  // offset where the data starts, and guards the reads below.
  ASSERT_GE(A.size(), 17u + 1 + 5 + 17 + 4);
  EXPECT_EQ(A.substr(0, 4), "ILDS");
  EXPECT_EQ(U32(A, 4), 9u);
  EXPECT_EQ(uint8_t(A[8]), 1);
  EXPECT_EQ(U32(A, 9), 3u);
  EXPECT_GE(int32_t(U32(A, 13)), Before - 2);  // creation time (DOS stamps count 2 s)
  EXPECT_EQ(uint8_t(A[17]), 5);
  EXPECT_EQ(A.substr(18, 5), "hello");
  EXPECT_EQ(int32_t(U32(A, 23)), Stamp);
  EXPECT_EQ(U32(A, 27), 3u);                       // original size
  EXPECT_EQ(U32(A, 31), 0u);                       // flags
  EXPECT_EQ(uint8_t(A[35]), 0);                    // not encrypted
  EXPECT_EQ(U32(A, 36), CRC32Unit::CRC32("abc"));  // 0x352441C2
  const uint32_t Stored = U32(A, 40);
  // Nothing may follow the data of the last entry: the own format has no directory or end record.
  ASSERT_EQ(A.size(), 44u + Stored);
  // The data is a complete zlib stream of "abc".
  EXPECT_EQ(uint8_t(A[44]), 0x78);
  char Out[16];
  uLongf OutLen = sizeof Out;
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(Out), &OutLen, reinterpret_cast<const Bytef*>(A.data() + 44), Stored),
            Z_OK);
  EXPECT_EQ(std::string(Out, OutLen), "abc");

  // The listing gives name, stored size, time stamp and original size, then two flags. The last
  // flag turns to 1 for encrypted entries, which PasswordsGuardTheEntries relies on.
  EXPECT_EQ(List(P("a.dat")), std::vector<std::string>{"hello;" + std::to_string(Stored) + ";" +
                                                      std::to_string(Stamp) + ";3;0;0"});
}

TEST_F(DataUnitTest, ZipOfOneFileHasTheDocumentedRecords) {
  Put(P("src/five.txt"), "12345");
  ASSERT_TRUE(AddData(P("a.zip"), P("src"), false, "", "", true, 0, 0, false, "", false, ZLibStreamUnit::zcDefault,
                      false, nullptr, nullptr, true, "the comment"));
  const std::string Z = Get(P("a.zip"));
  EXPECT_EQ(U32(Z, 0), kLocalFileHeaderSignature);
  EXPECT_EQ(U16(Z, 4), 20);      // version needed
  EXPECT_EQ(U16(Z, 6), 0x0800);  // UTF-8 names
  EXPECT_EQ(U16(Z, 8), 8);       // deflate
  EXPECT_EQ(U32(Z, 14), CRC32Unit::CRC32("12345"));
  EXPECT_EQ(U32(Z, 22), 5u);
  const std::string Comment = "the comment";
  // The end record is 22 bytes long and the comment follows it, so with 11 characters of comment
  // it starts 33 bytes before the end of the file.
  const size_t End = Z.size() - 22 - Comment.size();
  EXPECT_EQ(U32(Z, End), kEndOfCentralDirSignature);
  EXPECT_EQ(U16(Z, End + 8), 1);   // entries on this disk
  EXPECT_EQ(U16(Z, End + 10), 1);  // entries in total
  const uint32_t CDSize = U32(Z, End + 12), CDOffset = U32(Z, End + 16);
  // The central directory must end exactly where the end record begins; a gap would mean that size
  // or offset is wrong.
  EXPECT_EQ(CDOffset + CDSize, End);
  EXPECT_EQ(Z.substr(End + 22), Comment);
  EXPECT_EQ(U32(Z, CDOffset), kCentralFileHeaderSignature);
  EXPECT_EQ(U16(Z, CDOffset + 4), 0x032D);  // version made by: Unix, 4.5
  EXPECT_EQ(U32(Z, CDOffset + 38), 0100644u << 16);  // external attributes: a Unix file
  EXPECT_EQ(U32(Z, CDOffset + 42), 0u);  // offset of the local header

  TArchiveFile F;
  ASSERT_TRUE(F.Open(P("a.zip"), TArchiveFile::amRead));
  int64_t First = -1;
  AnsiString Found;
  EXPECT_EQ(FindEndOfCentralDirectoryRecord(F, First, nullptr, nullptr, &Found), int64_t(End));
  EXPECT_EQ(Found, Comment);
  EXPECT_EQ(First, 0);
}

// Drives the steps below AddData by hand. Each WriteFileData call writes one entry to F, adds its
// directory record to Central and counts it in Added; WriteCentralDirectoryStuff then needs that
// same Central and count, and has to come last.
TEST_F(DataUnitTest, LowerRoutinesBuildAZipFileByFile) {
  Put(P("a.txt"), "first");
  Put(P("b.txt"), "second");
  TArchiveFile F;
  ASSERT_TRUE(F.Open(P("hand.zip"), TArchiveFile::amCreate));
  TDataRecord DR{};
  std::unique_ptr<crypto::TCipher_Cast256> Cipher;
  AnsiString Central;
  int64_t Added = 0;
  EXPECT_TRUE(WriteFileData(DR, F, P("a.txt"), "x\\a.txt", Cipher, false, "", Central, Added,
                            ZLibStreamUnit::zcDefault, nullptr, nullptr));
  EXPECT_TRUE(WriteFileData(DR, F, P("b.txt"), "b.txt", Cipher, false, "", Central, Added, ZLibStreamUnit::zcDefault,
                            nullptr, nullptr));
  // A source that cannot be opened must leave the archive usable: the call fails, Added stays at 2
  // and the listing below shows only the two good files.
  EXPECT_FALSE(WriteFileData(DR, F, P("missing.txt"), "m.txt", Cipher, false, "", Central, Added,
                             ZLibStreamUnit::zcDefault, nullptr, nullptr));
  EXPECT_EQ(Added, 2);
  TEndOfCentralDir64 E{};
  ASSERT_TRUE(WriteCentralDirectoryStuff(F, "", E, false, Added, Central));
  F.Close();
  const auto L = List(P("hand.zip"));
  ASSERT_EQ(L.size(), 2u);
  EXPECT_EQ(L[0].substr(0, 6), "b.txt;");
  EXPECT_EQ(L[1].substr(0, 8), "x\\a.txt;");
}

TEST_F(DataUnitTest, ZipRecordReadersRejectWhatIsNoZip) {
  // One byte less than the smallest possible end record of 22 bytes, though the signature is
  // right.
  Put(P("short.zip"), std::string("PK\x05\x06", 4) + std::string(17, '\0'));  // 21 bytes
  std::string Bad = std::string("PK\x05\x06", 4) + std::string(22 - 4, '\0');
  uint32_t After = 100;  // central directory "after" the record
  // Offset 16 holds the start of the central directory. A value of 100 in a file of 22 bytes
  // points past the end, so the record has to be rejected despite its valid signature and length.
  std::memcpy(Bad.data() + 16, &After, 4);
  Put(P("bad.zip"), Bad);
  for (const char* Name : {"short.zip", "bad.zip"}) {
    TArchiveFile F;
    ASSERT_TRUE(F.Open(P(Name), TArchiveFile::amRead));
    int64_t First = 0;
    EXPECT_EQ(FindEndOfCentralDirectoryRecord(F, First, nullptr, nullptr, nullptr), -1) << Name;
  }
}

TEST_F(DataUnitTest, Zip64RecordsAreWrittenPastTheClassicLimits) {
  TArchiveFile F;
  ASSERT_TRUE(F.Open(P("big.zip"), TArchiveFile::amCreate));
  TDataFileInfoRecord Info{};
  AnsiString Central;
  // One real local header is enough, because the entry count passed below is only a claim. 70000
  // does not fit the 16-bit count, which forces the ZIP64 records without writing 70000 files.
  ASSERT_TRUE(WriteZipLocalFileHeader(F, "e", Info, 0, &Central));
  const size_t CDStart = size_t(F.Position());
  TEndOfCentralDir64 E{};
  ASSERT_TRUE(WriteCentralDirectoryStuff(F, "", E, false, 70000, Central));  // more than 65,535 entries
  F.Close();
  std::string Z = Get(P("big.zip"));
  const size_t R64 = CDStart + Central.size();
  // Behind the central directory come the ZIP64 end record (56 bytes), its locator (20) and the
  // classic end record (22), so the classic one starts at R64 + 76.
  ASSERT_EQ(Z.size(), R64 + 56 + 20 + 22);
  EXPECT_EQ(U32(Z, R64), kEndOfCentralDir64Signature);
  EXPECT_EQ(U32(Z, R64 + 56), kEndOfCentralDir64LocatorSignature);
  EXPECT_EQ(U16(Z, R64 + 76 + 8), 0xFFFF);
  EXPECT_EQ(U32(Z, R64 + 76 + 16), 0xFFFFFFFFu);
  ASSERT_TRUE(F.Open(P("big.zip"), TArchiveFile::amRead));
  int64_t First = 0;
  TEndOfCentralDir64 Read{};
  // The position returned is that of the ZIP64 record, not of the classic one, and the count is
  // the real 70000 instead of the saturated 65535.
  EXPECT_EQ(FindEndOfCentralDirectoryRecord(F, First, &Read, nullptr, nullptr), int64_t(R64));
  EXPECT_EQ(Read.TotalNumberOfEntries, 70000u);
}

template <class T>
void Add(std::string& S, T V) {
  // Appends V as it lies in memory, thus little-endian on the hosts these tests suit. Callers name
  // T explicitly because it sets the field width: a plain 45 would be an int and add four bytes
  // where the header has two.
  S.append(reinterpret_cast<const char*>(&V), sizeof V);
}

/// A one-entry ZIP as ZIP64 writers lay it out: 0xFFFFFFFF sizes in both
/// headers with the real ones in extra field 1, the central entry's offset
/// there too, and the ZIP64 end record, its locator and a saturated 32-bit
/// end record. Data is raw deflate; Size is what the entry claims to hold.
std::string Zip64Archive(const std::string& Name, const std::string& Data, uint64_t Size, uint32_t Crc) {
  // The 26 bytes that local and central headers share, from the version needed to the extra field
  // length. Both size fields are saturated here, which tells a reader to look in the extra field.
  // With the signature in front this makes the 30-byte local header.
  auto Common = [&](uint16_t ExtraLen) {
    std::string H;
    Add<uint16_t>(H, 45);
    Add<uint16_t>(H, 0x0800);
    Add<uint16_t>(H, 8);
    Add<uint32_t>(H, 0x5A210000);
    Add<uint32_t>(H, Crc);
    Add<uint32_t>(H, 0xFFFFFFFFu);
    Add<uint32_t>(H, 0xFFFFFFFFu);
    Add<uint16_t>(H, uint16_t(Name.size()));
    Add<uint16_t>(H, ExtraLen);
    return H;
  };
  std::string Z;
  Add<uint32_t>(Z, kLocalFileHeaderSignature);
  // An extra field of 20 bytes: 4 for its id and length, then two 8-byte sizes, original before
  // compressed. The central entry below uses 28, as it also carries the 8-byte offset.
  Z += Common(20) + Name;
  Add<uint16_t>(Z, 1);
  Add<uint16_t>(Z, 16);
  Add<uint64_t>(Z, Size);
  Add<uint64_t>(Z, Data.size());
  Z += Data;
  const uint64_t CDStart = Z.size();
  Add<uint32_t>(Z, kCentralFileHeaderSignature);
  Add<uint16_t>(Z, 0x032D);
  Z += Common(28);
  Add<uint16_t>(Z, 0);
  Add<uint16_t>(Z, 0);
  Add<uint16_t>(Z, 0);
  Add<uint32_t>(Z, 0100644u << 16);
  Add<uint32_t>(Z, 0xFFFFFFFFu);
  Z += Name;
  Add<uint16_t>(Z, 1);
  Add<uint16_t>(Z, 24);
  Add<uint64_t>(Z, Size);
  Add<uint64_t>(Z, Data.size());
  // The offset of the local header is 0 because the only entry starts the file.
  Add<uint64_t>(Z, 0);
  // Both values must be taken before the end records are appended, since they describe the
  // directory alone and the place right behind it.
  const uint64_t CDSize = Z.size() - CDStart, R64 = Z.size();
  Add<uint32_t>(Z, kEndOfCentralDir64Signature);
  // The record's own length field leaves out the signature and itself: 56 - 4 - 8 = 44.
  Add<uint64_t>(Z, 44);
  Add<uint16_t>(Z, 0x032D);
  Add<uint16_t>(Z, 45);
  Add<uint32_t>(Z, 0);
  Add<uint32_t>(Z, 0);
  Add<uint64_t>(Z, 1);
  Add<uint64_t>(Z, 1);
  Add<uint64_t>(Z, CDSize);
  Add<uint64_t>(Z, CDStart);
  Add<uint32_t>(Z, kEndOfCentralDir64LocatorSignature);
  Add<uint32_t>(Z, 0);
  Add<uint64_t>(Z, R64);
  Add<uint32_t>(Z, 1);
  Add<uint32_t>(Z, kEndOfCentralDirSignature);
  Add<uint16_t>(Z, 0);
  Add<uint16_t>(Z, 0);
  Add<uint16_t>(Z, 0xFFFF);
  Add<uint16_t>(Z, 0xFFFF);
  Add<uint32_t>(Z, 0xFFFFFFFFu);
  Add<uint32_t>(Z, 0xFFFFFFFFu);
  Add<uint16_t>(Z, 0);
  return Z;
}

TEST_F(DataUnitTest, Zip64EntriesAreReadOrRefusedNeverPassedOver) {
  const std::string Hello = "hello, ZIP64";
  Put(P("z64.zip"), Zip64Archive("z64.txt", ZipCompressStr(Hello, ZLibStreamUnit::zcDefault), Hello.size(),
                                 CRC32Unit::CRC32(Hello)));
  EXPECT_EQ(List(P("z64.zip")).size(), 1u);
  int32_t Err = -1;
  EXPECT_TRUE(RestoreData(P("z64.zip"), P("dst"), Err, false, "", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Err, 0);
  EXPECT_EQ(Get(P("dst/z64.txt")), Hello);
  TArchiveFile F;
  ASSERT_TRUE(F.Open(P("z64.zip"), TArchiveFile::amRead));
  int64_t First = -1;
  TEndOfCentralDir64 E{};
  AnsiString Central;
  EXPECT_GE(FindEndOfCentralDirectoryRecord(F, First, &E, &Central, nullptr), 0);
  EXPECT_EQ(First, 0);
  EXPECT_EQ(E.TotalNumberOfEntries, 1u);
  F.Close();

  // An entry that claims 5 GiB (a 5 GiB file of zeros, cut to its first
  // block): listed with its 64-bit size, and its restore is an error that
  // leaves nothing behind.
  const uint64_t FiveGiB = 5ull << 30;
  // The data inflates to 65536 bytes while the headers claim 5 GiB, so the restore runs out of
  // input long before the promised size.
  Put(P("claim.zip"), Zip64Archive("big.bin", ZipCompressStr(std::string(65536, '\0'), ZLibStreamUnit::zcDefault),
                                   FiveGiB, 0x12345678));
  const auto L = List(P("claim.zip"));
  ASSERT_EQ(L.size(), 1u);
  EXPECT_NE(L[0].find(";" + std::to_string(FiveGiB) + ";"), std::string::npos) << L[0];
  TCallLog Log;
  EXPECT_FALSE(RestoreData(P("claim.zip"), P("big"), Err, false, "", "", "", true, TCallLog::Proc, &Log));
  EXPECT_EQ(Err, 3);
  EXPECT_EQ(Log.Failures(), 1);
  // The target folder itself is created, but the partly written file must be gone.
  EXPECT_TRUE(fs::is_empty(P("big")));

  // The extra field itself: only the fields that are saturated are taken,
  // in order; a missing value or an overrunning length is refused.
  std::string X;
  // Fields are found by walking id and length, so this one, 4 + 1 bytes long, has to be stepped
  // over to reach the ZIP64 field.
  Add<uint16_t>(X, 0x5455);  // another field first
  Add<uint16_t>(X, 1);
  X += 'x';
  Add<uint16_t>(X, 1);
  Add<uint16_t>(X, 8);
  Add<uint64_t>(X, FiveGiB);
  // Only U is saturated, so the single 8-byte value belongs to it, while C and O must keep 100 and
  // 7.
  uint64_t U = 0xFFFFFFFFu, C = 100, O = 7;
  EXPECT_TRUE(ApplyZip64ExtraField(X, U, C, &O));
  EXPECT_EQ(U, FiveGiB);
  EXPECT_EQ(C, 100u);
  // Now two values are wanted, 16 bytes, but the field holds 8. Accepting it would leave a size of
  // 0xFFFFFFFF that is not real.
  U = C = 0xFFFFFFFFu;
  EXPECT_FALSE(ApplyZip64ExtraField(X, U, C, nullptr));
  U = 0xFFFFFFFFu;
  // With its last byte cut off, the field still declares 8 bytes but only 7 are there.
  EXPECT_FALSE(ApplyZip64ExtraField(X.substr(0, X.size() - 1), U, C, nullptr));
}

TEST_F(DataUnitTest, ZipCutShortOrOverclaimingIsAnError) {
  for (const char* N : {"a.txt", "b.txt", "c.txt"}) Put(P("src/") + N, std::string(3000, N[0]));
  ASSERT_TRUE(Pack(P("arc.zip"), P("src"), false));
  const std::string Z = Get(P("arc.zip"));
  // Where each entry starts, from the central directory.
  TArchiveFile F;
  ASSERT_TRUE(F.Open(P("arc.zip"), TArchiveFile::amRead));
  int64_t First = 0;
  AnsiString CD;
  ASSERT_GE(FindEndOfCentralDirectoryRecord(F, First, nullptr, &CD, nullptr), 0);
  F.Close();
  std::vector<uint64_t> Starts;
  TCentralEntry E;
  // Length is the size of the whole directory record, so adding it moves At to the next one. The
  // loop ends when no further record can be read at At.
  for (size_t At = 0; ReadCentralEntry(CD, At, E); At += E.Length) Starts.push_back(E.RelativeOffsetOfLocalHeader);
  ASSERT_EQ(Starts.size(), 3u);
  // The directory need not follow the order of the data. After sorting, Starts[2] is the entry
  // that lies last in the file, which the cut below depends on.
  std::sort(Starts.begin(), Starts.end());

  std::string Over = Z;  // the first entry claims far more than the file holds
  const uint32_t Huge = 0x7FFFFFF0;
  // Offset 18 of a local header is the compressed size. The central directory keeps the true size,
  // so this checks that a wrong local claim alone is enough to fail.
  std::memcpy(Over.data() + Starts[0] + 18, &Huge, 4);
  struct Case {
    const char* Name;
    std::string Data;
    // The cut file loses its third entry and the whole central directory, yet the two entries
    // before the cut are still listed and restored. In the other file the very first entry is bad,
    // so nothing is.
    size_t Restored;  // files written before the damage
  } Cases[] = {{"cut.zip", Z.substr(0, Starts[2]), 2}, {"over.zip", Over, 0}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Put(P(C.Name), C.Data);
    AnsiStringsUnit::TAnsiStringList L;
    EXPECT_FALSE(ListData(P(C.Name), &L, true));
    EXPECT_EQ(size_t(L.GetCount()), C.Restored);
    int32_t Err = -1;
    const std::string Dst = P(std::string("dst_") + C.Name);
    EXPECT_FALSE(RestoreData(P(C.Name), Dst, Err, false, "", "", "", true, nullptr, nullptr));
    EXPECT_EQ(Err, 3);
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(Dst), {})), C.Restored);
  }
}

TEST_F(DataUnitTest, ZipNamesWithoutTheUtf8FlagAreCodePage437) {
  Put(P("src/Xber.txt"), "u");
  ASSERT_TRUE(Pack(P("a.zip"), P("src"), false));
  std::string Z = Get(P("a.zip"));
  // The name starts right after the 30-byte local header. This makes sure the patches below hit
  // the name and not something else.
  ASSERT_EQ(Z.substr(30, 8), "Xber.txt");
  Z[30] = '\x81';                                    // "ü" in code page 437 (a control in Windows-1252)
  // Byte 7 is the high half of the flags, which turns 0x0800 into 0. Only the local header is
  // patched, so the name listed below has to come from there.
  Z[7] = 0;                                          // no UTF-8 flag
  Put(P("dos.zip"), Z);
  ASSERT_EQ(List(P("dos.zip")).size(), 1u);
  // One byte in code page 437 becomes two in UTF-8, so the name is nine bytes long instead of
  // eight.
  EXPECT_EQ(List(P("dos.zip"))[0].substr(0, 9), "\xC3\xBC" "ber.txt");
  EXPECT_EQ(CP437ToUTF8("\x84\xE1\xFF"), "\xC3\xA4\xC3\x9F\xC2\xA0");
}

TEST_F(DataUnitTest, FilesAbove4GiBAreRefusedWhenPacking) {
  // A sparse 5 GiB file: refused before it is read, reported, left out.
  Put(P("src/small.txt"), "small");
  Put(P("src/huge.bin"), "");
  // Resizing makes the file sparse, so the test needs neither the disk space nor the time for real
  // data.
  fs::resize_file(P("src/huge.bin"), 5ull << 30);
  TCallLog Log;
  // Packing still succeeds as a whole although a file is refused; the caller learns of it only
  // through the callback.
  ASSERT_TRUE(AddData(P("a.zip"), P("src"), false, "", "", true, 0, 0, false, "", false, ZLibStreamUnit::zcDefault,
                      false, TCallLog::Proc, &Log, true));
  ASSERT_EQ(Log.Failures(), 1);
  for (const auto& C : Log.Calls)
    if (C.first) {
      EXPECT_EQ(C.second, "huge.bin");
    }
  const auto L = List(P("a.zip"));
  ASSERT_EQ(L.size(), 1u);
  EXPECT_EQ(L[0].substr(0, 10), "small.txt;");
}

TEST(DataUnitCipher, KeyByteOfLargeKeysHasNoOverflow) {
  // temp * (temp xor 1) passes the range of an int for large key words.
  struct Case {
    uint32_t Key2;
    uint8_t Byte;
  } Cases[] = {{0xFFFF, 0x00}, {0xC53E, 0x40}, {0x1234, 0xB5}};
  // Worked through for 0x1234: temp is the key with bit 1 set, 0x1236, and 0x1236 * 0x1237 =
  // 0x14BB59A, whose second byte is 0xB5. For 0xFFFF the product is 4294770690, above the int
  // limit of 2147483647, so the multiplication has to be unsigned.
  for (const auto& C : Cases) {
    const uint32_t Keys[3] = {0, 0, C.Key2};
    EXPECT_EQ(decrypt_byte(Keys), C.Byte) << C.Key2;
  }
  uint32_t Keys[3];
  init_keys(Keys, "");
  EXPECT_EQ(Keys[0], 305419896u);
  EXPECT_EQ(Keys[1], 591751049u);
  EXPECT_EQ(Keys[2], 878082192u);
}

TEST_F(DataUnitTest, TraditionalCipherAndRawDeflate) {
  const std::string Data = "some text to keep secret, some text to keep secret";
  const uint32_t Crc = CRC32Unit::CRC32(Data);
  const std::string Packed = ZipCompressStr(Data, ZLibStreamUnit::zcDefault);
  EXPECT_EQ(ZipDecompressStr(Packed), Data);
  // Empty input still gives a complete deflate stream of two bytes, a final block without content.
  EXPECT_EQ(ZipCompressStr("", ZLibStreamUnit::zcDefault), std::string("\x03\x00", 2));
  const std::string Enc = ZipEncrypt(Packed, "pw", Crc);
  // Encryption puts a 12-byte header before the data and leaves the length of the data unchanged.
  ASSERT_EQ(Enc.size(), Packed.size() + 12);
  EXPECT_EQ(ZipDecrypt(Enc, "pw", Crc), Packed);
  int Matches = 0;  // the check byte lets about 1 in 256 wrong passwords through
  for (int i = 0; i < 64; ++i) Matches += !ZipDecrypt(Enc, "wrong" + std::to_string(i), Crc).empty();
  // 64 tries at 1 in 256 let 0.25 wrong passwords through on average, so up to three are tolerated
  // to keep chance from failing the test.
  EXPECT_LE(Matches, 3);
  // The streaming forms agree with the whole-text ones.
  TZIPEncryptor E(Crc, "pw");
  // The cipher state carries over from one Encrypt call to the next, so the pieces must be passed
  // in order and to the same object.
  std::string S1 = Packed.substr(0, 10), S2 = Packed.substr(10);
  std::string Streamed = E.Encrypt(S1);
  Streamed += E.Encrypt(S2);
  TZIPDecryptor D("pw", Crc);
  int64_t Skip = 0;
  // Decrypts in place and sets Skip to the number of leading bytes that belong to the encryption
  // header and are not data.
  D.Decrypt(reinterpret_cast<uint8_t*>(Streamed.data()), int64_t(Streamed.size()), Skip);
  EXPECT_EQ(Skip, 12);
  EXPECT_EQ(Streamed.substr(12), Packed);
  TZIPDecryptor Wrong("nope", Crc);
  std::string Again = ZipEncrypt(Packed, "pw", Crc);
  // A wrong password raises (unless the check byte matches by chance).
  if (ZipDecrypt(Again, "nope", Crc).empty()) {
    EXPECT_THROW(Wrong.Decrypt(reinterpret_cast<uint8_t*>(Again.data()), int64_t(Again.size()), Skip), std::exception);
  }
}

// The parameter is true for the own format and false for ZIP, and is handed on to Pack as Own.
class BothFormats : public DataUnitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BothFormats, RestoreKeepsFilesUnlessAllowedAndSelects) {
  const bool Own = GetParam();
  Put(P("src/a.cfg"), "new cfg");
  Put(P("src/b.txt"), "new txt");
  Put(P("src/sub/c.txt"), "new c");
  Put(P("src/other/d.txt"), "new d");
  ASSERT_TRUE(Pack(P("arc"), P("src"), Own));
  EXPECT_EQ(List(P("arc")).size(), 4u);

  Put(P("dst/a.cfg"), "old cfg");
  Put(P("dst/b.txt"), "old txt");
  int32_t Err = -1;
  TCallLog Log;
  EXPECT_TRUE(RestoreData(P("arc"), P("dst"), Err, false, "", "", "", true, TCallLog::Proc, &Log));
  EXPECT_EQ(Err, 0);
  EXPECT_EQ(Get(P("dst/a.cfg")), "old cfg");
  EXPECT_EQ(Get(P("dst/b.txt")), "old txt");
  EXPECT_EQ(Get(P("dst/sub/c.txt")), "new c");
  // Of the four files two already exist, so only c.txt and d.txt are reported.
  EXPECT_EQ(Log.Calls.size(), 2u) << "existing files are passed over without a report";

  // A list of patterns narrows what is kept: existing files that match "*.cfg" stay, all others
  // are replaced. With an empty list, as above, every existing file stays.
  EXPECT_TRUE(RestoreData(P("arc"), P("dst"), Err, false, "*.cfg", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Get(P("dst/a.cfg")), "old cfg");
  EXPECT_EQ(Get(P("dst/b.txt")), "new txt");

  // The next argument selects which entries to restore. Folders outside the selection are not
  // created either.
  EXPECT_TRUE(RestoreData(P("arc"), P("only"), Err, false, "", "sub\\*", "", true, nullptr, nullptr));
  EXPECT_TRUE(fs::exists(P("only/sub/c.txt")));
  EXPECT_FALSE(fs::exists(P("only/b.txt")));
  EXPECT_FALSE(fs::exists(P("only/other")));

  // With true, existing files are replaced without exception.
  EXPECT_TRUE(RestoreData(P("arc"), P("dst"), Err, true, "", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Get(P("dst/a.cfg")), "new cfg");
}

TEST_P(BothFormats, PasswordsGuardTheEntries) {
  const bool Own = GetParam();
  std::string Big(100000, '\0');
  std::mt19937 Gen(7);
  for (auto& C : Big) C = char('a' + Gen() % 4);
  Put(P("src/secret.txt"), Big);
  Put(P("src/z.txt"), "second");
  ASSERT_TRUE(Pack(P("arc"), P("src"), Own, "s3cret"));
  EXPECT_NE(Get(P("arc")).find("second"), 0u);
  for (const auto& L : List(P("arc"))) EXPECT_EQ(L.back(), '1') << L;

  int32_t Err = -1;
  // Without a password the restore ends with code 1 before writing a file, so callers can tell a
  // missing password from a wrong one.
  EXPECT_FALSE(RestoreData(P("arc"), P("dst"), Err, true, "", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Err, 1);
  EXPECT_TRUE(fs::is_empty(P("dst")));

  Put(P("dst/secret.txt"), "precious");
  TCallLog Log;
  EXPECT_FALSE(RestoreData(P("arc"), P("dst"), Err, true, "", "", "wrong", true, TCallLog::Proc, &Log));
  // The two formats report a wrong password differently: the own format has a code for it, while
  // ZIP gives the general error 3.
  EXPECT_EQ(Err, Own ? 2 : 3);
  EXPECT_EQ(Log.Failures(), 1);
  EXPECT_EQ(Get(P("dst/secret.txt")), "precious") << "a wrong password never replaces a file";
  // Only the old file may be in the folder, so neither the second entry nor a temporary file was
  // left there.
  EXPECT_EQ(std::distance(fs::directory_iterator(P("dst")), {}), 1);

  EXPECT_TRUE(RestoreData(P("arc"), P("dst"), Err, true, "", "", "s3cret", true, nullptr, nullptr));
  EXPECT_EQ(Err, 0);
  EXPECT_EQ(Get(P("dst/secret.txt")), Big);
  EXPECT_EQ(Get(P("dst/z.txt")), "second");
}

TEST_P(BothFormats, SkipOlderInBothDirections) {
  const bool Own = GetParam();
  Put(P("src/new.txt"), "n");
  Put(P("src/old.txt"), "o");
  const int32_t Old = rtl::DateTimeToFileDate(rtl::Now() - 30);
  // The stamp has to be set after the file is written, since writing sets it to the current time.
  ASSERT_TRUE(FileUnit::SetFileTime(P("src/old.txt"), Old, true));
  // The sign gives the direction: 7 leaves out files older than seven days and -7 leaves out newer
  // ones. The archive called "recent" therefore holds old.txt, the file dated 30 days back.
  ASSERT_TRUE(Pack(P("recent"), P("src"), Own, "", false, -7));
  ASSERT_TRUE(Pack(P("aged"), P("src"), Own, "", false, 7));
  auto Names = [&](const std::string& A) {
    std::vector<std::string> N;
    for (auto& L : List(A)) N.push_back(L.substr(0, L.find(';')));
    return N;
  };
  EXPECT_EQ(Names(P("recent")), std::vector<std::string>{"old.txt"});
  EXPECT_EQ(Names(P("aged")), std::vector<std::string>{"new.txt"});
}

TEST_P(BothFormats, AppendAddsToTheArchive) {
  const bool Own = GetParam();
  Put(P("one/a.txt"), "a");
  Put(P("two/b.txt"), "b");
  ASSERT_TRUE(Pack(P("arc"), P("one"), Own));
  ASSERT_TRUE(Pack(P("arc"), P("two"), !Own /* ignored when appending */, "", true));
  EXPECT_EQ(List(P("arc")).size(), 2u);
  int32_t Err = -1;
  // Restoring both files shows that the append left the earlier entry intact and not just listed.
  EXPECT_TRUE(RestoreData(P("arc"), P("dst"), Err, false, "", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Get(P("dst/a.txt")), "a");
  EXPECT_EQ(Get(P("dst/b.txt")), "b");
}

TEST_P(BothFormats, NamesThatLeaveTheTargetAreRefused) {
  const bool Own = GetParam();
  Put(P("src/evil.txt"), "evil");
  fs::create_directories(P("dst"));
  fs::create_directories(P("outside"));
  // The link lies inside the target but leads out of it. The prefix "link\" contains no "..", so
  // looking at the name alone cannot catch that case; the folders on disk must be checked too.
  fs::create_symlink(P("outside"), P("dst/link"));
  struct Case {
    const char* Prefix;
    const char* Escapes;  // where the file would land
  } Cases[] = {{"..\\", "evil.txt"}, {"../", "evil.txt"}, {"a\\..\\..\\", "evil.txt"}, {"link\\", "outside/evil.txt"}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Prefix);
    // Each case starts from a new archive, so it holds just the one entry with the prefix under
    // test.
    fs::remove(P("arc"));
    ASSERT_TRUE(Pack(P("arc"), P("src"), Own, "", false, 0, C.Prefix));
    int32_t Err = -1;
    TCallLog Log;
    EXPECT_FALSE(RestoreData(P("arc"), P("dst"), Err, true, "", "", "", true, TCallLog::Proc, &Log));
    EXPECT_EQ(Err, 3);
    EXPECT_EQ(Log.Failures(), 1);
    EXPECT_FALSE(fs::exists(P(C.Escapes)));
  }
  EXPECT_TRUE(fs::is_empty(P("outside")));
  for (const char* N : {"/etc/x", "C:\\x", "c:x", "a\\..\\..\\b", "..", ""})
    EXPECT_FALSE(IsSafeEntryName(N)) << N;
  // The explicit length keeps the zero byte inside the name. As a C string it would end after "a"
  // and be accepted.
  EXPECT_FALSE(IsSafeEntryName(std::string_view("a\0b", 3)));
  // Two dots are refused only as a whole path part; within a longer name they are ordinary
  // characters.
  for (const char* N : {"a", "a\\b", "a..b\\c", "..a"}) EXPECT_TRUE(IsSafeEntryName(N)) << N;
}

TEST_P(BothFormats, TruncatedArchiveIsReportedAndLeavesNoPartialFile) {
  const bool Own = GetParam();
  std::string Data(50000, '\0');
  std::mt19937 Gen(1);
  // Random bytes do not compress, so the archive is about as large as the file and half of it ends
  // well inside the data, in either format.
  for (auto& C : Data) C = char(Gen());
  Put(P("src/a.bin"), Data);
  ASSERT_TRUE(Pack(P("arc"), P("src"), Own));
  const std::string A = Get(P("arc"));
  Put(P("cut"), A.substr(0, A.size() / 2));
  Put(P("dst/a.bin"), "old");
  int32_t Err = -1;
  EXPECT_FALSE(RestoreData(P("cut"), P("dst"), Err, true, "", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Err, 3);
  EXPECT_EQ(Get(P("dst/a.bin")), "old");
  // The old file is the only one left, so the partial data was removed and not kept under another
  // name.
  EXPECT_EQ(std::distance(fs::directory_iterator(P("dst")), {}), 1);
}

TEST_P(BothFormats, FoldersAlsoEmptyOnesComeBack) {
  const bool Own = GetParam();
  Put(P("src/a/f.txt"), "f");
  fs::create_directories(P("src/a/b/c"));
  fs::create_directories(P("src/empty"));
  ASSERT_TRUE(Pack(P("arc"), P("src"), Own));
  const auto L = List(P("arc"));
  ASSERT_EQ(L.size(), 1u) << "folders are not listed";
  EXPECT_EQ(L[0].substr(0, 8), "a\\f.txt;");
  int32_t Err = -1;
  ASSERT_TRUE(RestoreData(P("arc"), P("dst"), Err, false, "", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Err, 0);
  EXPECT_EQ(Get(P("dst/a/f.txt")), "f");
  for (const char* D : {"dst/a/b/c", "dst/empty"}) EXPECT_TRUE(fs::is_directory(P(D))) << D;
  // A folder entry that would lead out of the target is refused like a file.
  fs::create_directories(P("outside"));
  fs::create_directories(P("dst2"));
  fs::create_symlink(P("outside"), P("dst2/empty"));
  // The prefix puts every entry, folders included, below "empty", which is a link out of dst2.
  ASSERT_TRUE(Pack(P("arc2"), P("src"), Own, "", false, 0, "empty\\"));
  EXPECT_FALSE(RestoreData(P("arc2"), P("dst2"), Err, true, "", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Err, 3);
  EXPECT_TRUE(fs::is_empty(P("outside")));
}

// The generator names the runs "Own" and "Zip"; SetUp uses that suffix in the folder name, so the
// two runs do not share files.
INSTANTIATE_TEST_SUITE_P(DataUnit, BothFormats, ::testing::Values(true, false),
                         [](const auto& I) { return I.param ? "Own" : "Zip"; });

TEST_F(DataUnitTest, OldOwnArchivesAreReadButNotAppendedTo) {
  // Version 2: name length, name, stored length, zlib data (no info record).
  std::string Stream(64, '\0');
  uLongf Len = Stream.size();
  compress(reinterpret_cast<Bytef*>(Stream.data()), &Len, reinterpret_cast<const Bytef*>("old!"), 4);
  // compress needs room for its worst case, hence the 64 bytes, and then sets Len to the size
  // really used. Without the cut the zero padding would count as stored data.
  Stream.resize(Len);
  std::string A = "ILDS";
  // The 17-byte header is the same as in version 3; only the version number tells the reader that
  // no file information follows the name.
  int32_t Nine = 9, Version = 2, Stamp = 0, Size = int32_t(Stream.size());
  A.append(reinterpret_cast<char*>(&Nine), 4);
  A += char(1);
  A.append(reinterpret_cast<char*>(&Version), 4);
  A.append(reinterpret_cast<char*>(&Stamp), 4);
  A += char(5);
  A += "x.txt";
  A.append(reinterpret_cast<char*>(&Size), 4);
  A += Stream;
  Put(P("v2.dat"), A);
  int32_t Err = -1;
  EXPECT_TRUE(RestoreData(P("v2.dat"), P("dst"), Err, false, "", "", "", true, nullptr, nullptr));
  EXPECT_EQ(Get(P("dst/x.txt")), "old!");
  Put(P("src/y.txt"), "y");
  EXPECT_FALSE(Pack(P("v2.dat"), P("src"), true, "", true));
  // A refused append must not touch the archive, not even its header.
  EXPECT_EQ(Get(P("v2.dat")), A);
}

TEST_F(DataUnitTest, UnreadableFileIsKeptWhenDeletingAndTheArchiveNeverPacksItself) {
  // A named pipe cannot be opened as a file (and opening it must not wait).
  fs::create_directories(P("src"));
  ASSERT_EQ(mkfifo(P("src/locked.txt").c_str(), 0600), 0);
  Put(P("src/fine.txt"), "fine");
  TCallLog Log;
  // The archive lies in the folder being packed and deletion is switched on. It must leave itself
  // out without a failure report, delete fine.txt once packed, and keep the pipe, whose failure is
  // the only one reported.
  ASSERT_TRUE(AddData(P("src/self.dat"), P("src"), false, "", "", true, 0, 0, true, "", true,
                      ZLibStreamUnit::zcDefault, false, TCallLog::Proc, &Log, true));
  EXPECT_FALSE(fs::exists(P("src/fine.txt")));
  EXPECT_TRUE(fs::is_fifo(P("src/locked.txt")));
  EXPECT_EQ(Log.Failures(), 1);
  for (const auto& L : List(P("src/self.dat"))) EXPECT_EQ(L.find("self.dat"), std::string::npos);
}

}  // namespace
