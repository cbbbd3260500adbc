// The content filter inside delivery: the delivery engine runs the shared
// rule set on a forwarded copy (the copy is queued, changed or dropped as
// the rules say), and the folder actions store copies in local accounts'
// folders, deleting the message on a move only when the copy was stored.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "core/CommandUnitConfig.h"
#include "filters/ContentFilterUnit.h"
#include "smtp/SMTPUnitCopies.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/Files.h"

namespace filters_delivery_test {
namespace {

namespace fs = std::filesystem;
using namespace ContentFilterUnit;
using StructureUnit::MailServer;

std::string Message() { return std::string(TEST_DATA_DIR) + "/content/headers.eml"; }

// Builds an active rule with one condition, that the subject contains "Viagra". The subject of
// headers.eml does, so the rule matches the message that the fixture sets up. The action keeps its
// defaults, and each test switches on only what it needs.
TContentFilterItem Rule(const std::string& Title) {
  TContentFilterItem R;
  R.Active = true;
  R.Title = Title;
  TContentFilterCondition C;
  C.Expression = sreHeader;
  C.HeaderType = StructureUnit::htSubject;
  C.ContainType = StructureUnit::ctContain;
  C.Contain = "Viagra";
  R.Conditions.push_back(C);
  return R;
}

// Each test gets its own copy of headers.eml in the spool and a connection pointing at it, because
// the actions tested here may delete or rewrite the message file.
class CFDelivery : public smtp_test::DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    MailServer.TempPath.Assign("temp\\");
    MailServer.Config.EventLog.ContentFilter = 1;
    SavedOutgoing = CommandUnit::OutgoingPath;
    // The queue is moved below the test's own root, so Queued() sees only what this test put
    // there. The path is a global, so TearDown must put the old one back.
    CommandUnit::OutgoingPath = Root + "queue/out/";
    fs::copy_file(Message(), Spool + "in.tmp");
    C = SMTPUnit::NewSMTPConnection();
    C->FileName.Assign(Spool + "in.tmp");
    C->From.Assign("<offers@bulk.test>");
    C->RemoteAddress.Assign("203.0.113.66");
    C->Recipient = "<imap@example.com>;";
    C->Recipients = 1;
    C->Size = static_cast<int32_t>(fs::file_size(Spool + "in.tmp"));
  }
  void TearDown() override {
    SMTPUnit::ResetData(*C, true, true);
    // Leave the process's holder empty for the next test.
    TContentFilterSingletonItem* Item = nullptr;
    {
      // The newest item is detached while the lock is held, and released only after the inner
      // block has given the lock up.
      rtl::TCriticalSectionScope Lock(GlobalContentSingleton->CS);
      Item = GlobalContentSingleton->NewestItem;
      GlobalContentSingleton->NewestItem = nullptr;
    }
    GlobalContentSingleton->ReleaseInstance(Item);
    CommandUnit::OutgoingPath = SavedOutgoing;
    DeliveryTest::TearDown();
  }
  // The forwarding path takes its rules from the process-wide holder and not from an argument, so
  // the set is written to content.xml and loaded from there. A failed ASSERT leaves only this
  // helper; the calling test goes on.
  void SharedSet(const TContentFilterRules& Set) {
    ASSERT_TRUE(SaveContentFilter(CommandUnit::ConfigPath + "content.xml", Set));
    ASSERT_TRUE(GlobalContentSingleton->ReLoad());
  }
  // Returns the contents, not the names, of the .tmp files in the queue; files with other endings
  // are not counted.
  std::vector<std::string> Queued() {
    std::vector<std::string> R;
    for (const auto& F : smtp_test::FilesBelow(CommandUnit::OutgoingPath))
      if (F.ends_with(".tmp")) R.push_back(testsupport::ReadFileBytes(F));
    return R;
  }
  std::unique_ptr<SMTPUnit::TSMTPConnection> C;
  std::string SavedOutgoing;
};

TEST_F(CFDelivery, ForwardedCopyPassesTheSharedRuleSet) {
  TContentFilterRules Set{Rule("tag")};
  Set[0].Action.EditHeader = true;
  Set[0].Action.EditHeaders = "0X-Filtered: yes";
  SharedSet(Set);
  EXPECT_TRUE(SMTPUnit::HandleCopyMail(*C, C->FileName.View(), "far@remote.test", StructureUnit::atPOP3, false,
                                       true, {}, false));
  const auto Q = Queued();
  // Must be an ASSERT, since Q[0] below would be read from an empty vector if nothing was queued.
  ASSERT_EQ(Q.size(), 1u);
  EXPECT_NE(Q[0].find("X-Filtered: yes\r\n"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFileBytes(C->FileName.Str()), testsupport::ReadFileBytes(Message()))
      << "the delivered message itself is not changed";
}

TEST_F(CFDelivery, ADeletingRuleDropsTheForwardedCopy) {
  TContentFilterRules Set{Rule("drop")};
  Set[0].Action.Delete = true;
  SharedSet(Set);
  SMTPUnit::HandleCopyMail(*C, C->FileName.View(), "far@remote.test", StructureUnit::atPOP3, false, true, {},
                           false);
  EXPECT_TRUE(Queued().empty());
  // Without the content-filter setting the copy goes out unfiltered.
  MailServer.Config.EventLog.ContentFilter = 0;
  // The rule set is still loaded and the queue was just seen empty, so the one file found below
  // comes from this call.
  SMTPUnit::HandleCopyMail(*C, C->FileName.View(), "far@remote.test", StructureUnit::atPOP3, false, true, {},
                           false);
  EXPECT_EQ(Queued().size(), 1u);
}

// Here the rules are handed straight to ContentFilter, so neither content.xml nor the shared
// holder is involved.
TEST_F(CFDelivery, CopyAndMoveToFolders) {
  TContentFilterRules Set{Rule("file")};
  Set[0].Action.CopyToFolder = true;
  Set[0].Action.CopyToFolderText = "imap@example.com:Projects";
  std::string Reply;
  bool Plain = false;
  ContentFilter(*C, Reply, Plain, Set);
  std::vector<std::string> InProjects;
  for (const auto& F : smtp_test::FilesBelow(Box("imap") + "Projects"))
    if (F.ends_with(".imap")) InProjects.push_back(F);
  ASSERT_EQ(InProjects.size(), 1u);
  EXPECT_EQ(testsupport::ReadFileBytes(InProjects[0]).find("Subject:") != std::string::npos, true);
  EXPECT_TRUE(fs::exists(C->FileName.Str()));

  // A move that cannot be stored (no such account, recipients not local)
  // keeps the message.
  Set[0].Action.CopyToFolder = false;
  // Copying is switched off first, so that each later run can add a file only through the move.
  Set[0].Action.MoveToFolder = true;
  Set[0].Action.MoveToFolderText = "Archive";
  C->Recipient = "<far@remote.test>;";
  ContentFilter(*C, Reply, Plain, Set);
  EXPECT_TRUE(fs::exists(C->FileName.Str()));
  // A move that is stored deletes it.
  Set[0].Action.MoveToFolderText = "imap@example.com:Projects";
  // The recipient is still the remote one; the account named before the colon is what gives the
  // move a local target this time.
  ContentFilter(*C, Reply, Plain, Set, nullptr, nullptr, nullptr, 0);
  EXPECT_FALSE(fs::exists(C->FileName.Str()));
  std::size_t Stored = 0;
  // Adds one for each .imap file. The expected 2 is one file from the copy at the start and one
  // from this last move.
  for (const auto& F : smtp_test::FilesBelow(Box("imap") + "Projects")) Stored += F.ends_with(".imap");
  EXPECT_EQ(Stored, 2u);
}

}  // namespace
}  // namespace filters_delivery_test

namespace filters_delivery_test {
namespace {

// All three rules match the message. The first lets the run continue, the second stops it through
// NextFilter, and so the third never gets to delete the message and the result is cfaNone.
TEST_F(CFDelivery, QueueLogLinesAndTheAnalyzer) {
  MailServer.MailQueueLogging = true;
  TContentFilterRules Set{Rule("go on"), Rule(""), Rule("not reached")};
  Set[1].Action.NextFilter = false;
  Set[2].Action.Delete = true;
  ErrorLogUnit::TPerformenceAnalyzer Analyzer;
  std::string Reply;
  bool Plain = false;
  EXPECT_EQ(ContentFilter(*C, Reply, Plain, Set, nullptr, nullptr, &Analyzer), cfaNone);
  std::vector<std::string> Lines;
  for (const auto& L : accounts_test::LogLines(Root, "queue/"))
    if (L.find("Content filter") != std::string::npos) Lines.push_back(L.substr(L.find("Content filter")));
  // The untitled second rule is logged by its index counted from zero, hence "1". It ends the run
  // at its match, so no "Content filter end" line follows it.
  const std::vector<std::string> Expected = {"Content filters begin " + C->FileName.Str(),
                                             "Content filter go on begin",
                                             "Content filter match",
                                             "Content filter end",
                                             "Content filter 1 begin",
                                             "Content filter match"};
  EXPECT_EQ(Lines, Expected);
  const auto& Stages = Analyzer.RulesTimes();
  // Of the six log lines only the two rule "begin" lines become stages in the analyzer.
  ASSERT_EQ(Stages.Count(), 2);
  EXPECT_EQ(Stages.Get(0), "Content filter go on begin");
  EXPECT_EQ(Stages.Get(1), "Content filter 1 begin");
}

}  // namespace
}  // namespace filters_delivery_test

namespace filters_delivery_test {
namespace {

TEST_F(CFDelivery, CopyFilterTypeOfALocalAccount) {
  StructureUnit::TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  // The string is both input and output: the call cuts off the address and the colon and trims the
  // blanks, so " Projects/2026 " is left as "Projects/2026" with its inner slash kept.
  std::string F = "imap@example.com: Projects/2026 ";
  EXPECT_EQ(GetCopyFilterType(F, U), 2);
  EXPECT_EQ(F, "Projects/2026");
  EXPECT_EQ(U.Alias.Str(), "imap");
}

}  // namespace
}  // namespace filters_delivery_test
