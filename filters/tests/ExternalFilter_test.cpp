// Outside filters run for real: the tests' own filter library
// (filters/tests/filterlib) called through its second procedure with
// friendly and hostile answers, filter programs started as child processes
// (Python scripts, a shell, spamassassin in its exit-code mode on the GTUBE
// message and a plain one), and the result-buffer reader on its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "filters/FiltersUnit.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/DynLib.h"
#include "smtp/SMTPUnitFilters.h"
#include "smtp/SMTPUnitRecord.h"
#include "testsupport/Files.h"

namespace filters_test {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

std::string Data(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

/// The items of a data buffer as (code, text) pairs, up to code 0.
std::vector<std::pair<int, std::string>> Items(const std::string& B) {
  std::vector<std::pair<int, std::string>> R;
  std::size_t P = 0;
  while (P + 4 <= B.size()) {
    const int Code = static_cast<unsigned char>(B[P]) | (static_cast<unsigned char>(B[P + 1]) << 8);
    const std::size_t L = static_cast<unsigned char>(B[P + 2]) | (static_cast<unsigned char>(B[P + 3]) << 8);
    if (P + 4 + L > B.size() || L == 0) break;
    R.emplace_back(Code, B.substr(P + 4, L - 1));
    EXPECT_EQ(B[P + 4 + L - 1], '\0') << "item " << Code << " ends in a zero byte";
    P += 4 + L;
    if (Code == 0) break;
  }
  return R;
}

class ExternalFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("cf-ext-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    Lib = rtl::LoadLibrary(ZANDREL_CF_FILTERLIB);
    ASSERT_NE(Lib, nullptr) << rtl::LastLibraryError();
    Proc = rtl::GetProcAddress(Lib, "LusenFilterProc2");
    ASSERT_NE(Proc, nullptr);
  }
  void TearDown() override {
    rtl::FreeLibrary(Lib);
    std::error_code EC;
    fs::remove_all(Dir, EC);
  }

  /// A record for a message file Name in the test folder.
  std::unique_ptr<SMTPUnit::TSMTPConnection> Message(const std::string& Name,
                                                     const std::string& Text = "Subject: hi\r\n\r\nbody\r\n") {
    const std::string File = (Dir / Name).string();
    WriteFileBytes(File, Text);
    auto C = SMTPUnit::NewSMTPConnection();
    C->FileName.Assign(File);
    C->From.Assign("sender@remote.test");
    C->Recipient = "ann@example.com;bob@example.com;";
    C->Recipients = 2;
    C->RemoteAddress.Assign("192.0.2.7");
    C->LocalAddress.Assign("198.51.100.1");
    C->DynamicHost = "mx.remote.test";
    C->Auth = true;
    C->SSL = true;
    return C;
  }

  fs::path Dir;
  rtl::HMODULE Lib = nullptr;
  void* Proc = nullptr;
};

TEST_F(ExternalFilterTest, ReplyItemsAndScores) {
  const struct {
    const char* Mode;
    int32_t Answer;
    const char* Reply;
    int32_t Score;
  } Cases[] = {
      {"reply3", 1, "550 5.7.1 Rejected by the test filter", 0},
      {"only502", 1, "554 5.7.1 Spam found", 0},
      {"score", 0, "", -20},
      // Hostile answers: a size far past the buffer, item lengths running
      // past its end, a size of 0, a buffer full of items with no end item.
      {"bigsize", 1, "", 0},
      {"longitem", 1, "", 0},
      {"zerosize", 1, "", 0},
      {"full", 1, "", 0},
  };
  for (const auto& T : Cases) {
    auto C = Message(std::string(T.Mode) + ".eml");
    SMTPUnit::TExternalFilter EF;
    SMTPUnit::FillExternalFilter(*C, EF);
    rtl::TShortString<255> Reply;
    Reply.Assign("stale");
    EXPECT_EQ(FiltersUnit::CallLusenProc2(Proc, EF, C.get(), Reply), T.Answer) << T.Mode;
    EXPECT_EQ(Reply.Str(), T.Reply) << T.Mode;
    const int32_t Hits = C->SpamHits, Other = C->OtherScore;
    EXPECT_EQ(Hits, T.Score) << T.Mode;
    EXPECT_EQ(Other, T.Score) << T.Mode;
    EXPECT_EQ((C->GetGlobalSpamReason() & 16) != 0, T.Score != 0) << T.Mode;
  }
}

TEST_F(ExternalFilterTest, DataItemsInOrder) {
  auto C = Message("plain.eml");
  SMTPUnit::TExternalFilter EF;
  SMTPUnit::FillExternalFilter(*C, EF);
  rtl::TShortString<255> Reply;
  FiltersUnit::CallLusenProc2(Proc, EF, C.get(), Reply);
  const auto Seen = Items(ReadFileBytes(C->FileName.Str() + ".items"));
  const std::vector<std::pair<int, std::string>> Want = {
      {7, C->FileName.Str()}, {1, "192.0.2.7"}, {2, "sender@remote.test"}, {6, "mx.remote.test"},
      {9, "mx.remote.test"},  {8, "1"},         {10, "0"},                  {11, "1"},
      {3, "ann@example.com;bob@example.com;"}, {12, "198.51.100.1"},     {0, ""}};
  EXPECT_EQ(Seen, Want);

  // Without a record only the file name and the end item go out, and no
  // score is taken.
  FiltersUnit::CallLusenProc2(Proc, EF, nullptr, Reply);
  EXPECT_EQ(Items(ReadFileBytes(C->FileName.Str() + ".items")),
            (std::vector<std::pair<int, std::string>>{{7, C->FileName.Str()}, {0, ""}}));
  EXPECT_EQ(FiltersUnit::CallLusenProc2(nullptr, EF, C.get(), Reply), 0);
  EXPECT_EQ(Reply.Str(), "");
}

TEST_F(ExternalFilterTest, LibraryVerdictThroughTheCondition) {
  auto Caught = Message("only502.eml");
  EXPECT_TRUE(ContentFilterUnit::CheckExternalContentFilterState(*Caught, StructureUnit::eftCdecl,
                                                                 ZANDREL_CF_FILTERLIB));
  auto Passed = Message("score.eml");
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*Passed, StructureUnit::eftStdCall,
                                                                  ZANDREL_CF_FILTERLIB));
  const int32_t Hits = Passed->SpamHits;
  EXPECT_EQ(Hits, -20);
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*Passed, StructureUnit::eftCdecl,
                                                                  (Dir / "missing.so").string()));
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(
      *Passed, static_cast<StructureUnit::TExternalFilterType>(9), ZANDREL_CF_FILTERLIB));

  // A bare name is the configuration folder's library, never one found
  // along a search path.
  const std::string Saved = CommandUnit::ConfigPath;
  const fs::path Lib(ZANDREL_CF_FILTERLIB);
  CommandUnit::ConfigPath = Lib.parent_path().string() + "/";
  EXPECT_TRUE(ContentFilterUnit::CheckExternalContentFilterState(*Caught, StructureUnit::eftCdecl,
                                                                 Lib.filename().string()));
  CommandUnit::ConfigPath = "";
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*Caught, StructureUnit::eftCdecl,
                                                                  Lib.filename().string()));
  CommandUnit::ConfigPath = Saved;
}

TEST_F(ExternalFilterTest, ProgramExitCodes) {
  auto C = Message("m.eml");
  const std::string Out = (Dir / "args.txt").string();
  const std::string Args = "python3 \"" + Data("argsfile.py") + "\" \"" + Out + "\"";
  // Plain: the message file name comes last.
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftExecutable, Args));
  EXPECT_EQ(ReadFileBytes(Out), C->FileName.Str() + "\n");
  // "|": only the text before it, no file name.
  EXPECT_FALSE(
      ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftExecutable, Args + " one|two"));
  EXPECT_EQ(ReadFileBytes(Out), "one\n");
  // A value from the message stays one whole argument.
  C->From.Assign("a\" b'; touch " + (Dir / "owned").string() + " c@remote.test");
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftExecutable,
                                                                  Args + " x%%sender%%y"));
  EXPECT_EQ(ReadFileBytes(Out), "x" + C->From.Str() + "y\n");
  EXPECT_FALSE(fs::exists(Dir / "owned"));
  // Exit codes: 0 passes, 3 catches.
  EXPECT_TRUE(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftExecutable,
                                                                 "python3 -c \"import sys; sys.exit(3)\""));
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftExecutable,
                                                                  "python3 -c \"import sys; sys.exit(0)\""));
  // A program that cannot be started, and one stopped at the time limit,
  // give no verdict.
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftExecutable,
                                                                  (Dir / "no-such-program").string()));
  const uint32_t Saved = FiltersUnit::ExternalFilterTimeOut;
  FiltersUnit::ExternalFilterTimeOut = 300;
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*C, StructureUnit::eftExecutable,
                                                                  "sh -c \"sleep 30; exit 3\"|"));
  FiltersUnit::ExternalFilterTimeOut = Saved;
}

TEST_F(ExternalFilterTest, SpamAssassinExitCodeMode) {
  const std::string Home = (Dir / "home").string();
  fs::create_directories(Home);
  // spamassassin -e exits 1 for spam; its copy of the message goes nowhere.
  const std::string Command = "env HOME=" + Home +
                              " sh -c \"exec spamassassin -e -L -x '--cf=use_bayes 0' "
                              "'--cf=bayes_auto_learn 0' $0 >/dev/null 2>&1\"";
  auto Spam = Message("gtube.eml", ReadFileBytes(Data("gtube.eml")));
  auto Ham = Message("plain.eml", ReadFileBytes(Data("plain.eml")));
  EXPECT_TRUE(ContentFilterUnit::CheckExternalContentFilterState(*Spam, StructureUnit::eftExecutable, Command));
  EXPECT_FALSE(ContentFilterUnit::CheckExternalContentFilterState(*Ham, StructureUnit::eftExecutable, Command));
}

TEST(FilterResultBuffer, GetItemStaysInsideTheBuffer) {
  unsigned char B[FiltersUnit::kResultBufferSize] = {};
  std::string Items;
  FiltersUnit::AddItem(Items, 501, "  5.7.1 ");
  FiltersUnit::AddItem(Items, 502, std::string(2000, 'x'));  // longer than the buffer
  std::copy(Items.begin(), Items.begin() + sizeof B, B);
  bool Found = false;
  EXPECT_EQ(FiltersUnit::GetItem(B, sizeof B, 501, true, Found), "5.7.1");
  EXPECT_TRUE(Found);
  EXPECT_EQ(FiltersUnit::GetItem(B, sizeof B, 502, true, Found), "");
  EXPECT_FALSE(Found);
  EXPECT_EQ(FiltersUnit::GetItem(B, 0, 501, true, Found), "");
  EXPECT_FALSE(Found);
  // A text longer than an item can hold is cut to 65534 bytes.
  std::string Big;
  FiltersUnit::AddItem(Big, 502, std::string(70000, 'y'));
  EXPECT_EQ(Big.size(), 4u + 65535u);
  EXPECT_EQ(static_cast<unsigned char>(Big[2]) | (static_cast<unsigned char>(Big[3]) << 8), 65535);
}

}  // namespace
}  // namespace filters_test
