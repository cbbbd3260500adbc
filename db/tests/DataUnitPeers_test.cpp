// The packer's ZIP files against real peers: Info-ZIP zip/unzip, 7-Zip
// (7zz) and Python's zipfile test and unpack what we write (names beyond
// ASCII, empty folders, traditional encryption), and we list and restore
// what they write, ZIP64 entries included.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/CRC32Unit.h"
#include "db/DataUnit.h"

namespace fs = std::filesystem;
using namespace DataUnit;

namespace {

std::string Get(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}
void Put(const fs::path& Path, const std::string& Data) {
  fs::create_directories(Path.parent_path());
  std::ofstream(Path, std::ios::binary) << Data;
}
/// Every file below Dir by its relative path, with its size and CRC-32,
/// and every folder ("folder").
std::map<std::string, std::string> Tree(const fs::path& Dir) {
  std::map<std::string, std::string> T;
  std::error_code Ec;
  for (auto& E : fs::recursive_directory_iterator(Dir, Ec)) {
    const std::string Rel = fs::relative(E.path(), Dir).string();
    if (E.is_directory()) {
      T[Rel] = "folder";
    } else if (E.is_regular_file()) {
      const std::string B = Get(E.path());
      T[Rel] = std::to_string(B.size()) + "/" + std::to_string(CRC32Unit::CRC32(B));
    }
  }
  return T;
}
/// Python's zipfile: extracts Zip into Out (with Password when not empty).
std::string PythonExtract(const fs::path& Zip, const fs::path& Out, const std::string& Password) {
  return "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2], pwd=sys.argv[3].encode() "
         "or None)' " +
         Zip.string() + " " + Out.string() + " '" + Password + "'";
}
int Shell(const std::string& Cmd) { return std::system(("LC_ALL=C.UTF-8 " + Cmd + " >/dev/null 2>&1").c_str()); }
bool Have(const char* Tool) { return Shell(std::string("command -v ") + Tool) == 0; }

class DataUnitPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* T : {"zip", "unzip", "7zz", "python3"})
      ASSERT_TRUE(Have(T)) << T << " is missing: scripts/install-deps.sh installs it";
    Root = fs::temp_directory_path() / ("dataunit_peers_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Root);
    Src = Root / "tree";
    std::string Text;
    for (int i = 0; i < 800; ++i) Text += "line " + std::to_string(i) + " of some mail text\n";
    std::string Random(8192, '\0');
    std::mt19937 Gen(3);
    for (auto& C : Random) C = char(Gen());
    Put(Src / "text.txt", Text);
    Put(Src / "random.bin", Random);  // incompressible: zip stores it
    Put(Src / "empty.txt", "");
    Put(Src / "docs" / "Gr\xC3\xBC\xC3\x9F" "e.txt", "UTF-8 name");
    Put(Src / "deep" / "er" / "x.cfg", "setting=1\n");
    fs::create_directories(Src / "empty" / "inner");
    fs::create_directories(Src / "leer \xC3\xA4");
  }
  void TearDown() override { fs::remove_all(Root); }

  void ExpectRestores(const fs::path& Zip, const std::string& Password) {
    SCOPED_TRACE(Zip.filename().string());
    AnsiStringsUnit::TAnsiStringList L;
    ASSERT_TRUE(ListData(Zip.string(), &L, true));
    EXPECT_EQ(L.GetCount(), 5);
    bool SawUtf8 = false;
    for (int i = 0; i < L.GetCount(); ++i) SawUtf8 |= L.Get(i).rfind("docs\\Gr\xC3\xBC\xC3\x9F" "e.txt;", 0) == 0;
    EXPECT_TRUE(SawUtf8);
    const fs::path Dst = Root / ("out_" + Zip.stem().string());
    int32_t Err = -1;
    EXPECT_TRUE(RestoreData(Zip.string(), Dst.string(), Err, false, "", "", Password, true, nullptr, nullptr));
    EXPECT_EQ(Err, 0);
    EXPECT_EQ(Tree(Dst), Tree(Src));
  }
  fs::path Root, Src;
};

TEST_F(DataUnitPeers, PeersTestWhatWeWrite) {
  for (const std::string Pass : {"", "pa55word"}) {
    SCOPED_TRACE(Pass);
    const fs::path Zip = Root / (Pass.empty() ? "ours.zip" : "ours_enc.zip");
    ASSERT_TRUE(AddData(Zip.string(), Src.string(), false, "", "", true, 0, 0, false, Pass, false,
                        ZLibStreamUnit::zcDefault, false, nullptr, nullptr, true, "backup"));
    const std::string P = Pass.empty() ? "" : " -P " + Pass;
    EXPECT_EQ(Shell("unzip -tq" + P + " " + Zip.string()), 0);
    EXPECT_EQ(Shell("7zz t -p" + (Pass.empty() ? std::string("x") : Pass) + " " + Zip.string()), 0);
    if (!Pass.empty()) {
      EXPECT_NE(Shell("unzip -tq -P wrong " + Zip.string()), 0);
    }
    // What each peer unpacks is what we packed: names, folders, data.
    const fs::path Out = Root / ("7z_" + Zip.stem().string());
    EXPECT_EQ(Shell("7zz x -bso0 -bsp0 -p" + (Pass.empty() ? std::string("x") : Pass) + " -o" + Out.string() + " " +
                    Zip.string()),
              0);
    EXPECT_EQ(Tree(Out), Tree(Src));
    const fs::path OutUnzip = Root / ("unzip_" + Zip.stem().string());
    EXPECT_EQ(Shell("unzip -q" + P + " " + Zip.string() + " -d " + OutUnzip.string()), 0);
    EXPECT_EQ(Tree(OutUnzip), Tree(Src));
    const fs::path OutPy = Root / ("py_" + Zip.stem().string());
    EXPECT_EQ(Shell(PythonExtract(Zip, OutPy, Pass)), 0);
    EXPECT_EQ(Tree(OutPy), Tree(Src));
  }
}

TEST_F(DataUnitPeers, PeersTestStreamedEntries) {
  // The streamed path (used for large files) on a small file.
  for (const std::string Pass : {"", "pa55word"}) {
    SCOPED_TRACE(Pass);
    const fs::path Zip = Root / (Pass.empty() ? "streamed.zip" : "streamed_enc.zip");
    TArchiveFile In, Out;
    ASSERT_TRUE(In.Open((Src / "text.txt").string(), TArchiveFile::amRead));
    ASSERT_TRUE(Out.Open(Zip.string(), TArchiveFile::amCreate));
    TDataFileInfo FI;
    FI.Info.OriginalSize = uint32_t(In.Size());
    FI.Info.Timestamp = 0x5A210000;
    int64_t Encoded = 0;
    AnsiString Central;
    ASSERT_TRUE(OnTheFlyZIPEncode(In, Out, Pass, "dir\\text.txt", FI, Encoded, ZLibStreamUnit::zcFastest, Central));
    TEndOfCentralDir64 E{};
    ASSERT_TRUE(WriteCentralDirectoryStuff(Out, "", E, false, 1, Central));
    Out.Close();
    const std::string P = Pass.empty() ? "" : " -P " + Pass;
    EXPECT_EQ(Shell("unzip -tq" + P + " " + Zip.string()), 0);
    EXPECT_EQ(Shell("7zz t -p" + (Pass.empty() ? std::string("x") : Pass) + " " + Zip.string()), 0);
    const fs::path Dst = Root / ("r_" + Zip.stem().string());
    int32_t Err = -1;
    EXPECT_TRUE(RestoreData(Zip.string(), Dst.string(), Err, false, "", "", Pass, true, nullptr, nullptr));
    EXPECT_EQ(Get(Dst / "dir" / "text.txt"), Get(Src / "text.txt"));
  }
}

TEST_F(DataUnitPeers, WeRestoreWhatPeersWrite) {
  const std::string In = "cd " + Src.string() + " && ";
  struct Case {
    const char* Name;
    const char* Command;
    const char* Password;
  } Cases[] = {
      {"zip_deflated.zip", "zip -q -r", ""},
      {"zip_stored.zip", "zip -q -r -0", ""},
      {"zip_encrypted.zip", "zip -q -r -P s3cret", "s3cret"},
      {"7z_deflated.zip", "7zz a -tzip -bso0 -bsp0", ""},
      {"7z_encrypted.zip", "7zz a -tzip -bso0 -bsp0 -mem=ZipCrypto -ps3cret", "s3cret"},
      // Python's zipfile, every entry with ZIP64 extra fields, folders too.
      {"py_zip64.zip",
       "python3 -c 'import os, sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
       " for d, ds, fs in os.walk(\".\"):\n"
       "  for n in ds: z.write(os.path.join(d, n))\n"
       "  for n in fs:\n"
       "   with open(os.path.join(d, n), \"rb\") as i, z.open(os.path.join(d, n)[2:], \"w\", force_zip64=True) as o:"
       " o.write(i.read())'",
       ""},
  };
  for (const auto& C : Cases) {
    const fs::path Zip = Root / C.Name;
    ASSERT_EQ(Shell(In + C.Command + " " + Zip.string() + " ."), 0) << C.Name;
    ExpectRestores(Zip, C.Password);
  }
  // A wrong password leaves no data behind (folder entries before the first
  // encrypted file may have been made, and so may an empty file: its CRC is
  // 0, so its header has nothing to check the password against, and it is
  // empty under any password. Which entries come before the first refused
  // one follows the order zip found the files in.)
  int32_t Err = -1;
  EXPECT_FALSE(RestoreData((Root / "zip_encrypted.zip").string(), (Root / "wrong").string(), Err, false, "", "",
                           "nope", true, nullptr, nullptr));
  EXPECT_EQ(Err, 3);
  for (const auto& [Name, What] : Tree(Root / "wrong"))
    EXPECT_TRUE(What == "folder" || What == "0/0") << Name << " " << What;
}

// Run by hand (--gtest_also_run_disabled_tests): a sparse 5 GiB file packed
// by each peer as a ZIP64 entry, restored by us, and checked to be 5 GiB of
// zeros. Needs about 5 GiB of free disk for the restored file and a few
// minutes; too slow for every run, the records are covered above.
TEST_F(DataUnitPeers, DISABLED_RestoresFiveGiBZip64EntriesOfPeers) {
  const fs::path Big = Root / "big";
  fs::create_directories(Big);
  Put(Big / "sparse.bin", "");
  fs::resize_file(Big / "sparse.bin", 5ull << 30);
  const std::string In = "cd " + Big.string() + " && ";
  struct Case {
    const char* Name;
    const char* Command;
  } Cases[] = {
      {"zip.zip", "zip -q -1"},
      {"7z.zip", "7zz a -tzip -mx1 -bso0 -bsp0"},
      {"py.zip", "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED, "
                 "compresslevel=1).write(\"sparse.bin\")'"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const fs::path Zip = Root / C.Name;
    ASSERT_EQ(Shell(In + C.Command + " " + Zip.string() + " sparse.bin"), 0);
    AnsiStringsUnit::TAnsiStringList L;
    ASSERT_TRUE(ListData(Zip.string(), &L, true));
    ASSERT_EQ(L.GetCount(), 1);
    EXPECT_NE(L.Get(0).find(";5368709120;"), std::string::npos) << L.Get(0);
    const fs::path Dst = Root / ("out_" + Zip.stem().string());
    int32_t Err = -1;
    EXPECT_TRUE(RestoreData(Zip.string(), Dst.string(), Err, false, "", "", "", true, nullptr, nullptr));
    EXPECT_EQ(Err, 0);
    ASSERT_EQ(fs::file_size(Dst / "sparse.bin"), 5ull << 30);
    std::ifstream R(Dst / "sparse.bin", std::ios::binary);
    std::string Block(1 << 20, '\0');
    bool Zeros = true;
    while (Zeros && R.read(Block.data(), std::streamsize(Block.size())))
      Zeros = Block.find_first_not_of('\0') == std::string::npos;
    EXPECT_TRUE(Zeros);
    fs::remove_all(Dst);
    fs::remove(Zip);
  }
}

}  // namespace
