// Whether an attachment file may pass: the size limit, blocked extensions
// (also inside ZIP and 7z archives made by zip and 7zz), the engines, the
// external filters (programs by exit-code list, time limit and deleted
// file; library entry points), and the content filter's antivirus
// condition. A file that could not be scanned never passes as clean.
#include <gtest/gtest.h>

#include "filters/AntiVirusUnitChecks.h"
#include "filters/tests/AVTestEnv.h"
#include "smtp/SMTPUnitRecord.h"

namespace filters_test {
namespace {

using namespace AntiVirusUnit;
using StructureUnit::MailServer;

// "untouched" and -5 are marks: when they are still there after a call, CheckFileForVirus returned
// without writing its outputs.
struct TVerdict {
  bool Stop = false;
  std::string Name = "untouched";
  int32_t Flags = 0;
  int32_t Reason = -5;
};

// The server settings, the blocked types and the external filters are globals, so they are reset
// both before and after a test. Otherwise a filter added by one test would judge the files of the
// next.
class AVCheckTest : public AVEngineTest {
 protected:
  void SetUp() override {
    AVEngineTest::SetUp();
    MailServer.AVMaxFile = 0;
    MailServer.VirusPlugIn = 0;
    AVPassNotScanned = false;
    FileTypes.clear();
    AVExternalFilters.clear();
  }
  void TearDown() override {
    FileTypes.clear();
    AVExternalFilters.clear();
    MailServer.VirusPlugIn = 0;
    MailServer.AVMaxFile = 0;
    AVPassNotScanned = false;
    AVEngineTest::TearDown();
  }
  // Adds to the entries already in FileTypes and does not replace them.
  static void Block(std::initializer_list<const char*> Ext) {
    for (const char* E : Ext) {
      rtl::TShortString<255> S;
      S.Assign(E);
      FileTypes.push_back(S);
    }
  }
  // File is the path on disk and Name the attachment's name; Size is handed over as given, so a
  // test can claim a size the file does not have. By default the extension and archive tests are
  // on and the external filters off.
  static TVerdict Check(const std::string& File, const std::string& Name, int64_t Size, bool Ext = true,
                        bool External = false, bool InArchives = true) {
    TVerdict V;
    V.Stop = CheckFileForVirus(File, Name, Size, V.Name, V.Flags, V.Reason, Ext, External, 0, InArchives);
    return V;
  }
  static int64_t SizeOf(const std::string& F) { return static_cast<int64_t>(std::filesystem::file_size(F)); }
  static void AddProgram(const std::string& Script, const std::string& Values, bool DeleteCheck = false) {
    TAVExternalFilter F;
    F.FileName.Assign("/bin/sh");
    // The shell takes "filter" as $0 and the path put in for %s as $1. Script stands between
    // double quotes, so the scripts below escape their own quotes with a backslash.
    F.Parameters.Assign("-c \"" + Script + "\" filter %s");
    F.ReturnValues.Assign(Values);
    F.DeleteCheck = DeleteCheck;
    F.ExecType = etExecutable;
    AVExternalFilters.push_back(F);
  }
};

TEST_F(AVCheckTest, SizeLimit) {
  // The limit is in units of 1024 bytes: 1024 * 1024 = 1048576. A size that reaches it is skipped,
  // and one byte less is scanned.
  MailServer.AVMaxFile = 1024;
  MailServer.VirusPlugIn = 1;
  Engines(false, false, false, true);
  TVerdict V = Check(Env.EicarFile, "eicar.com", 1048576);
  EXPECT_FALSE(V.Stop);
  EXPECT_EQ(V.Reason, -5);  // skipped: nothing touched
  EXPECT_EQ(V.Name, "untouched");
  V = Check(Env.EicarFile, "eicar.com", 1048575);
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Name, EicarName);
  EXPECT_EQ(V.Reason, 1);  // the engine's result code
  EXPECT_EQ(V.Flags, 1);
}

TEST_F(AVCheckTest, BlockedExtensions) {
  // The empty entry stands for names without an extension. It has to be last, because pop_back
  // removes it further down.
  Block({".exe", ".scr", ""});
  struct {
    const char* Name;
    bool Blocked;
  } Cases[] = {{"Report.EXE", true}, {"a/b/c.scr", true}, {"noext", true}, {"x.exe.txt", false},
               {"dots.in.dir/file", true}, {"archive.ex", false}};
  // The cases show that letter case does not matter, that the last extension alone decides
  // ("x.exe.txt" passes), and that dots in a folder name are no extension. VirusPlugIn is 0 here,
  // so names that pass end with ReasonScanned although no engine looked at them.
  for (const auto& C : Cases) {
    const TVerdict V = Check(Env.CleanFile, C.Name, 20);
    EXPECT_EQ(V.Stop, C.Blocked) << C.Name;
    if (C.Blocked) {
      EXPECT_EQ(V.Name, "Blocked File Type") << C.Name;
      EXPECT_EQ(V.Reason, ReasonBlocked) << C.Name;
    } else {
      EXPECT_EQ(V.Reason, ReasonScanned) << C.Name;
    }
  }
  // Without the empty entry a name without a dot passes.
  FileTypes.pop_back();
  EXPECT_FALSE(Check(Env.CleanFile, "noext", 20).Stop);
  // A negative size: the extension tests only.
  const TVerdict V = Check(Env.EicarFile, "harmless.txt", -1, true, true);
  // The EICAR test file passes because its content is not examined, even with the external filters
  // asked for.
  EXPECT_FALSE(V.Stop);
  EXPECT_EQ(V.Reason, ReasonNotScannedNegative);
}

TEST_F(AVCheckTest, BlockedNamesInsideArchives) {
  Block({".exe"});
  const std::string Dir = Env.Root + "files/arch/";
  std::filesystem::create_directories(Dir + "inner");
  // The content plays no part in this test; the name inside the archive is what gets blocked.
  testsupport::WriteFileBytes(Dir + "inner/setup.exe", "MZ");
  testsupport::WriteFileBytes(Dir + "readme.txt", "hello");
  const std::string Zip = Env.Root + "files/pack.zip", SevenZ = Env.Root + "files/pack.7z",
                    CleanZip = Env.Root + "files/clean.zip", Nested = Env.Root + "files/nested.7z";
  // Both zip and 7zz add to an archive that already exists, so leftovers of an earlier run would
  // change what is listed.
  for (const auto& F : {Zip, SevenZ, CleanZip, Nested}) std::filesystem::remove(F);
  // Changing into the folder first makes the stored names relative, which gives the
  // "inner/setup.exe" expected below.
  ASSERT_EQ(testsupport::RunTool({"sh", "-c", "cd '" + Dir + "' && zip -q -r '" + Zip + "' readme.txt inner"}), 0);
  ASSERT_EQ(testsupport::RunTool({"sh", "-c", "cd '" + Dir + "' && 7zz a -bd -bso0 '" + SevenZ + "' readme.txt inner"}), 0);
  ASSERT_EQ(testsupport::RunTool({"sh", "-c", "cd '" + Dir + "' && zip -q '" + CleanZip + "' readme.txt"}), 0);

  // The upper-case ending checks that an archive is recognized whatever the case of its name, and
  // the verdict repeats the name as given.
  TVerdict V = Check(Zip, "Mail.ZIP", SizeOf(Zip));
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Reason, ReasonBlocked);
  // (the ZIP reader lists names with the archive's own delimiter)
  EXPECT_EQ(V.Name, "Blocked File Type, inner\\setup.exe (Mail.ZIP)");
  V = Check(SevenZ, "pack.7z", SizeOf(SevenZ));
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Name, "Blocked File Type, inner/setup.exe (pack.7z)");
  V = Check(CleanZip, "clean.zip", SizeOf(CleanZip));
  EXPECT_FALSE(V.Stop);
  EXPECT_EQ(V.Reason, ReasonScanned);
  // Without the archive test the names inside are not looked at.
  EXPECT_FALSE(Check(Zip, "Mail.zip", SizeOf(Zip), true, false, false).Stop);
  // An archive with encrypted names cannot be listed: it is not scanned,
  // and held back.
  ASSERT_EQ(testsupport::RunTool({"sh", "-c", "cd '" + Dir + "' && 7zz a -bd -bso0 -psecret -mhe=on '" + Nested +
                                                  "' readme.txt inner"}),
            0);
  // The option -mhe=on encrypted the list of names as well as the data, so there is nothing to
  // compare with the blocked types.
  V = Check(Nested, "nested.7z", SizeOf(Nested));
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Name, "Not Scanned");
  EXPECT_EQ(V.Reason, ReasonNoEngine);
  // The same archive now passes: this setting turns "held back because not scanned" into "let
  // through".
  AVPassNotScanned = true;
  EXPECT_FALSE(Check(Nested, "nested.7z", SizeOf(Nested)).Stop);
  // A file with an archive's name that is none is not blocked by names.
  const std::string Fake = Env.File("fake.rar", "not an archive at all");
  EXPECT_FALSE(Check(Fake, "fake.rar", SizeOf(Fake)).Stop);
}

TEST_F(AVCheckTest, EnginesAndPasswordProtection) {
  MailServer.VirusPlugIn = 1;
  // The first flag selects the engine whose folder is "avast/", as the switch below shows. Its
  // finding leaves Reason at ReasonScanned, whereas the engine in SizeLimit stored its own result
  // code, 1.
  Engines(true, false, false, false);
  TVerdict V = Check(Env.EicarFile, "eicar.com", SizeOf(Env.EicarFile));
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Reason, ReasonScanned);
  EXPECT_EQ(V.Flags, 1);
  V = Check(Env.CleanFile, "clean.txt", SizeOf(Env.CleanFile));
  EXPECT_FALSE(V.Stop);
  EXPECT_EQ(V.Reason, ReasonScanned);
  Env.Switch("avast/", "password");
  V = Check(Env.CleanFile, "clean.txt", 20);
  EXPECT_FALSE(V.Stop);
  EXPECT_EQ(V.Flags, 2);
  // With this setting the same report becomes a reason to stop the file, under its own name and
  // reason.
  MailServer.AVPassword = 1;
  V = Check(Env.CleanFile, "clean.txt", 20);
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Name, "Password Protected");
  EXPECT_EQ(V.Reason, ReasonPassword);
}

TEST_F(AVCheckTest, ScanThatCouldNotHappenIsNeverClean) {
  MailServer.VirusPlugIn = 1;
  Engines(false, false, false, true);
  Env.Switch("kaspersky/bin/", "fail");
  TVerdict V = Check(Env.EicarFile, "eicar.com", 68);
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Name, "Not Scanned");
  EXPECT_EQ(V.Reason, ReasonNoEngine);
  // The file is stopped but not marked as infected: flag 1 is kept for a real finding.
  EXPECT_EQ(V.Flags & 1, 0);
  AVPassNotScanned = true;
  V = Check(Env.EicarFile, "eicar.com", 68);
  // The file passes, yet Reason still says that no engine judged it, so a caller can tell this
  // from a clean scan.
  EXPECT_FALSE(V.Stop);
  EXPECT_EQ(V.Reason, ReasonNoEngine);
  // No engine enabled at all.
  AVPassNotScanned = false;
  AVPluginUnit::AVDone();
  Engines(false, false, false, false);
  // VirusPlugIn is still 1, so scanning is asked for while no engine can do it. That holds back
  // even a clean file, unlike the tests that run with VirusPlugIn at 0.
  V = Check(Env.CleanFile, "clean.txt", 20);
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Reason, ReasonNoEngine);
}

// An exit code found in the list means infected, with ranges including both ends: "5-9" covers 9.
// An empty or blank list treats each code but 0 as infected. A "timeout=" entry is a setting and
// not a code, wherever it stands in the list.
TEST_F(AVCheckTest, ExternalProgramByExitCode) {
  struct {
    const char* Values;
    int Exit;
    bool Infected;
  } Cases[] = {{"1;5-9", 7, true}, {"1;5-9", 3, false}, {"1, 5-9", 1, true}, {"1;5-9", 9, true},
               {"", 0, false},      {"", 2, true},       {"  ", 255, true},   {"3;timeout=10", 3, true},
               {"timeout=10;3", 4, false}};
  for (const auto& C : Cases) {
    // Leaves one program per case, so that the verdict comes from this case's exit code.
    AVExternalFilters.clear();
    AddProgram("exit " + std::to_string(C.Exit), C.Values);
    const TVerdict V = Check(Env.CleanFile, "clean.txt", 20, false, true);
    EXPECT_EQ(V.Stop, C.Infected) << C.Values << " / " << C.Exit;
    if (C.Infected) {
      EXPECT_EQ(V.Name, "Unknown Virus");
      EXPECT_EQ(V.Reason, ReasonExternal);
      EXPECT_EQ(V.Flags, 1);
    }
  }
  // The path reaches the program as one argument, "%" elsewhere in the
  // command stays as it is, and the first filter that finds it decides.
  AVExternalFilters.clear();
  // The blanks, quotes and dollar sign would split or change the path if it were pasted into the
  // command without protection.
  const std::string Spaced = Env.File("name with 'quote' $x.txt", "data");
  // Exits 0 when $1 is the existing file and 3, a listed code, when the path arrived damaged. The
  // second program then reports 4 because the path contains "quote".
  AddProgram("printf %d 5 >/dev/null; test -f \\\"$1\\\" && exit 0; exit 3", "3");
  AddProgram("case \\\"$1\\\" in *quote*) exit 4;; esac; exit 0", "4");
  const TVerdict V = Check(Spaced, "x.txt", 4, false, true);
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Reason, ReasonExternal);
}

TEST_F(AVCheckTest, ExternalProgramTimeLimitAndDeleteCheck) {
  // The program sleeps for 5 seconds against a limit of 1, so it never gets to an exit code.
  AddProgram("sleep 5", "timeout=1;1");
  TVerdict V = Check(Env.CleanFile, "clean.txt", 20, false, true);
  EXPECT_TRUE(V.Stop);  // stopped at its limit: not scanned, held back
  EXPECT_EQ(V.Name, "Not Scanned");
  EXPECT_EQ(V.Reason, ReasonNoEngine);
  AVExternalFilters.clear();
  AddProgram("exit 0", "timeout=0");  // waited for without limit
  EXPECT_FALSE(Check(Env.CleanFile, "clean.txt", 20, false, true).Stop);

  AVExternalFilters.clear();
  const std::string Victim = Env.File("victim.txt", "will be removed");
  // Exit code 0 with an empty list would mean clean; the finding comes from the file being gone
  // afterwards.
  AddProgram("rm -f \\\"$1\\\"; exit 0", "", true);
  V = Check(Victim, "victim.txt", 15, false, true);
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Name, "Unknown Virus");
  AVExternalFilters.clear();
  // With an empty list code 9 would count as infected, but with DeleteCheck the file still being
  // there makes it pass.
  AddProgram("exit 9", "", true);  // judged by the file only
  EXPECT_FALSE(Check(Env.CleanFile, "clean.txt", 20, false, true).Stop);
  AVExternalFilters.clear();
  TAVExternalFilter Missing;
  // A program that cannot be started has judged nothing, so the file is held back like one that
  // was not scanned.
  Missing.FileName.Assign(Env.Root + "no-such-program");
  AVExternalFilters.push_back(Missing);
  V = Check(Env.CleanFile, "clean.txt", 20, false, true);
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Name, "Not Scanned");
}

// Plays the entry point of a filter library. It decides by the path text alone: "fail" makes the
// call itself fail, "eicar" reports a finding, and other paths are clean.
int32_t LibraryFilter(const char* FileName, uint32_t Flags, uint32_t* Result, char* VirusName) {
  const std::string F = FileName;
  if (F.find("fail") != std::string::npos) return -1;
  if (F.find("eicar") != std::string::npos) {
    *Result = 1 | (Flags & 0x10);
    // Putting Flags into the name lets the test see that dwFlags was passed on: 7 comes back as
    // "Lib.7".
    std::snprintf(VirusName, 255, "Lib.%u", Flags);
    return 0;
  }
  *Result = 0;
  return 0;
}

TEST_F(AVCheckTest, ExternalLibraryAndURLFilters) {
  TAVExternalFilter L;
  L.ExecType = etCdecl;
  L.Live.pFunc = LibraryFilter;
  L.Live.dwFlags = 7;
  std::string Name;
  // CheckFilterAttachment answers true when nothing was found, the opposite sense of
  // CheckFileForVirus.
  EXPECT_FALSE(CheckFilterAttachment(L, Env.EicarFile, Name));
  EXPECT_EQ(Name, "Lib.7");
  EXPECT_TRUE(CheckFilterAttachment(L, Env.CleanFile, Name));
  bool NotScanned = false;
  // A failed call also answers true, so NotScanned is what tells it from a clean file.
  EXPECT_TRUE(CheckFilterAttachment(L, Env.File("fail.txt", "x"), Name, &NotScanned));
  EXPECT_TRUE(NotScanned);
  TAVExternalFilter U;
  U.ExecType = etURL;
  // Reset, so that the value expected below can come from the URL filter's call alone.
  NotScanned = false;
  EXPECT_TRUE(CheckFilterAttachment(U, Env.EicarFile, Name, &NotScanned));
  EXPECT_TRUE(NotScanned);
  AVExternalFilters = {L};
  const TVerdict V = Check(Env.EicarFile, "eicar.com", 68, false, true);
  EXPECT_TRUE(V.Stop);
  EXPECT_EQ(V.Name, "Lib.7");
}

TEST(AVGetResult, ValueLists) {
  // ";" holds no value and so works like an empty list: 0 is fine and 1 is a finding. Blanks
  // around a number are ignored, and "5-9" ends before 10.
  EXPECT_FALSE(GetResult(";", 0));
  EXPECT_TRUE(GetResult(";", 1));
  EXPECT_TRUE(GetResult("1;5-9;", 5));
  EXPECT_FALSE(GetResult("1;5-9;", 10));
  EXPECT_FALSE(GetResult("x-y;;", 0));
  EXPECT_TRUE(GetResult(" 2 ; ;", 2));
}

TEST(AVCFFilter, Conditions) {
  SMTPUnit::TSMTPConnection C{};
  struct {
    uint8_t Checked;
    int32_t Condition;
    bool Result;
  } Cases[] = {{1, 6, false}, {1, 0, true}, {0, 0, false}, {0, 6, false}, {0, 14, false},
               {3, 2, true},  {5, 6, true}, {9, 6, false}, {9, 8, true},  {15, 1, false}};
  for (const auto& X : Cases) {
    C.AVChecked = X.Checked;
    EXPECT_EQ(AVCFFilter(C, X.Condition), X.Result) << int(X.Checked) << "/" << X.Condition;
  }
}

}  // namespace
}  // namespace filters_test
