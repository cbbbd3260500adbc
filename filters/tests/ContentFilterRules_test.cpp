// Content-filter rule files: reading every field of files shaped like the
// administration tools write them, writing them back and reading again, the
// value forms, the system rules, time conditions, and the shared rule set
// reloaded while delivering threads hold it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "filters/ContentFilterUnit.h"

namespace filters_test {
namespace {

namespace fs = std::filesystem;
using namespace ContentFilterUnit;
using namespace StructureUnit;

std::string Data(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/content/" + Name; }

// The unnamed stream is destroyed at the end of the statement, so the text is flushed and the file
// closed before a loader opens it. An existing file is truncated, which lets one test rewrite the
// same path several times.
void WriteFile(const std::string& Path, const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }

// Adds the folder for rule files to the account fixture. Tests name their files by appending a
// bare name to ConfigPath, so that path is expected to end in a separator.
class RuleFiles : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    fs::create_directories(CommandUnit::ConfigPath);
  }
  /// The rules of a CONTENTFILTER document with the given rule elements.
  static TContentFilterRules Parse(const std::string& Rules) {
    XMLUnit::TXMLObject X;
    // EXPECT_TRUE and not ASSERT_TRUE, because ASSERT leaves through a plain return and does not
    // compile in a function that returns a value.
    EXPECT_TRUE(X.ParseXML("<CONTENTFILTER>" + Rules + "</CONTENTFILTER>"));
    TContentFilterRules CF;
    // With false as the last argument the rules replace what CF holds; with true they are added
    // behind it.
    LoadContentFilterFromXML(X, CF, false);
    return CF;
  }
};

// The expected values mirror the text of content.xml, so the two must change together. The rule
// count is checked with ASSERT because the lines below index into CF.
TEST_F(RuleFiles, EveryFieldOfAServerFile) {
  TContentFilterRules CF;
  ASSERT_TRUE(LoadContentFilter(Data("content.xml"), CF, false));
  ASSERT_EQ(CF.size(), 3u);

  const TContentFilterItem& A = CF[0];
  EXPECT_TRUE(A.Active);
  EXPECT_EQ(A.Title, "Spam words & <large> mail");
  EXPECT_EQ(A.ContentID, 1712u);
  ASSERT_EQ(A.Conditions.size(), 4u);
  const TContentFilterCondition& C0 = A.Conditions[0];
  EXPECT_FALSE(C0.OperatorAnd);
  EXPECT_EQ(C0.BracketsLeft, 1);
  EXPECT_EQ(C0.Expression, sreHeader);
  EXPECT_EQ(C0.HeaderType, htSubject);
  EXPECT_EQ(C0.ContainType, ctContainList);
  // The list is kept as typed, with the blanks around an entry; loading neither splits nor trims
  // it.
  EXPECT_EQ(C0.Contain, "viagra; casino ;lottery");
  EXPECT_EQ(C0.StringAttrib, saWholeWord);
  const TContentFilterCondition& C1 = A.Conditions[1];
  EXPECT_TRUE(C1.LogicalNot);
  EXPECT_EQ(C1.BracketsRight, 1);
  EXPECT_EQ(C1.Expression, sreMessageSize);
  EXPECT_TRUE(C1.MessageSizeSmaller);
  EXPECT_EQ(C1.MessageSize, 524288);
  EXPECT_EQ(A.Conditions[2].Expression, sreTime);
  EXPECT_TRUE(A.Conditions[3].OperatorAnd) << "\"yes\" is true";
  EXPECT_EQ(A.Conditions[3].Value, "SELECT 1 FROM blocked WHERE sender = '%%sender_email%%'");
  EXPECT_EQ(A.Action.Spam, 2);
  EXPECT_EQ(A.Action.Score, -350);
  // STOP is stored inverted: a true STOP makes NextFilter false, while a rule without the element
  // lets the chain go on, as the second rule below shows.
  EXPECT_FALSE(A.Action.NextFilter) << "STOP";
  EXPECT_EQ(A.Action.Priority, 5);
  EXPECT_TRUE(A.Action.EditHeader);
  EXPECT_EQ(A.Action.EditHeaders, "X-Filtered: yes") << "an empty VAL takes VALUE";
  EXPECT_TRUE(A.Action.RespondWith);
  EXPECT_EQ(A.Action.RespondSubject, "Re: %%subject%%");
  EXPECT_TRUE(A.Action.RespondType);
  EXPECT_TRUE(A.Action.Folder);
  EXPECT_EQ(A.Action.FolderText, "Spam");
  EXPECT_FALSE(A.Action.CopyToFolder);
  EXPECT_EQ(A.Action.MessageFlags, 3);
  EXPECT_FALSE(A.Action.Dravlink.Active);
  // The reader fills in this default even when the Dravlink part is off. A rule built by hand must
  // carry the same text to compare equal after a save and a load.
  EXPECT_EQ(A.Action.Dravlink.GWParams, "EvnNote=Dravlink");
  EXPECT_FALSE(A.Action.Accept);
  EXPECT_FALSE(A.Action.DB);

  const TContentFilterItem& B = CF[1];
  EXPECT_TRUE(B.Active) << "TRUE";
  EXPECT_EQ(B.Conditions[0].HeaderType, htStripAttachment);
  EXPECT_EQ(B.Conditions[0].StringAttrib, saListAny);
  EXPECT_EQ(B.Conditions[1].Expression, sreRBL);
  EXPECT_EQ(B.Conditions[1].Value, "zen.test.example,1");
  // Not a byte count here: for this kind of condition the same field carries one of the eft
  // constants.
  EXPECT_EQ(B.Conditions[2].MessageSize, eftExecutable);
  EXPECT_TRUE(B.Action.NextFilter) << "no STOP element";
  EXPECT_TRUE(B.Action.Accept) << "MARKGENUINE";
  EXPECT_TRUE(B.Action.ExtractAttachments);
  EXPECT_EQ(B.Action.ExtractTo, "/var/archive/");
  EXPECT_EQ(B.Action.ExtractFlags, 3);
  EXPECT_TRUE(B.Action.Dravlink.Active);
  EXPECT_EQ(B.Action.Dravlink.Account, "links@example.com");
  EXPECT_EQ(B.Action.Dravlink.Expiration, 30);
  EXPECT_TRUE(B.Action.Dravlink.Anonymous);
  EXPECT_EQ(B.Action.Dravlink.GWParams, "EvnNote=Dravlink");
  EXPECT_TRUE(B.Action.SendMessage);
  // The line break inside the element text arrives as a bare LF.
  EXPECT_EQ(B.Action.SendMessageMsg, "Line one\nLine two");
  EXPECT_EQ(B.Action.SendSendType, sstEmailIM);
  EXPECT_TRUE(B.Action.DB);
  EXPECT_EQ(B.Action.DBSQL, "INSERT INTO seen VALUES ('%%sender%%')");
  EXPECT_TRUE(B.Action.CopyToFolder);
  EXPECT_EQ(B.Action.CopyToFolderText, "admin@example.com:Archive");

  const TContentFilterItem& R = CF[2];
  EXPECT_FALSE(R.Active) << "\"on\" is not a true word";
  EXPECT_TRUE(R.Conditions.empty());
  EXPECT_EQ(R.Title, "Inactive, no conditions");
}

// Takes the rules of the sample file, adds one built by hand that covers the value ranges, and
// requires equality after a save and a load.
TEST_F(RuleFiles, SavedAndLoadedAgainKeepsEveryField) {
  TContentFilterRules CF;
  ASSERT_TRUE(LoadContentFilter(Data("content.xml"), CF, false));
  // Every condition kind, operator and flag, beside the file's own.
  TContentFilterItem& Extra = CF.emplace_back();
  // Extra refers to an element inside CF, so no further rule may be added while it is in use;
  // growing the list could move the elements and leave the reference dangling.
  Extra.Active = true;
  Extra.Title = "all kinds \"quoted\" <&>";
  // Pairs each of 16 expression kinds with each of 14 operators, which gives 224 conditions in one
  // rule.
  for (int E = 0; E <= 15; ++E)
    for (int Op = 0; Op <= 13; ++Op) {
      TContentFilterCondition& C = Extra.Conditions.emplace_back();
      C.Expression = static_cast<TContentExpression>(E);
      // E * 14 + Op runs through 0 to 223 without a gap, so the remainder takes each value from 0
      // to 34 at least six times. For example, E = 2 and Op = 7 give 35, which wraps to 0.
      C.HeaderType = static_cast<THeaderType>((E * 14 + Op) % 35);
      C.ContainType = static_cast<TContainType>(Op);
      // Sets one flag bit at a time: Op 0 to 4 give 1, 2, 4, 8 and 16, then Op 5 starts again at
      // 1.
      C.StringAttrib = static_cast<uint8_t>(1 << (Op % 5));
      C.OperatorAnd = Op % 2;
      C.LogicalNot = Op % 3 == 0;
      C.BracketsLeft = static_cast<uint16_t>(Op % 3);
      C.BracketsRight = static_cast<uint16_t>(Op % 4);
      C.MessageSizeSmaller = E % 2;
      // Covers negative numbers too: E = 0 gives 0 down to -13, while E = 15 starts at 15000.
      C.MessageSize = E * 1000 - Op;
      // The text contains a literal "&amp;". The writer has to escape its ampersand once more, or
      // the reader would hand back a plain "&" and the comparison would fail.
      C.Contain = "X-Flag: v\xC3\xA4lue " + std::to_string(Op) + " &amp; <b>";
      // XML readers turn a raw CR LF into a single LF, so this value returns unchanged only if the
      // CR is written in escaped form.
      C.Value = "line1\r\nline2 'quote'";
    }
  Extra.Action.DB = true;
  Extra.Action.DBConn = "sqlite:x.db";
  Extra.Action.HeaderFooter = true;
  Extra.Action.HeaderFile = "head.txt";
  Extra.Action.Append = true;
  Extra.Action.AppendRewrite = true;
  Extra.Action.CopyMessage = true;
  Extra.Action.CopyMessageTo = "a@b.example";
  Extra.Action.ExternalFilterType = eftURL;
  Extra.Action.MoveToFolder = true;
  Extra.Action.MoveToFolderText = "Archive";
  Extra.Action.Dravlink.GWParams = "EvnNote=Dravlink";  // as the reader fills it in
  const std::string File = CommandUnit::ConfigPath + "saved.xml";
  ASSERT_TRUE(SaveContentFilter(File, CF));
  TContentFilterRules Again;
  ASSERT_TRUE(LoadContentFilter(File, Again, false));
  ASSERT_EQ(Again.size(), CF.size());
  for (std::size_t I = 0; I < CF.size(); ++I) {
    // The checks go from narrow to wide: condition count, single conditions, the action, then the
    // whole rule. The first ones name what differs, the last one catches fields that none of them
    // covers.
    ASSERT_EQ(Again[I].Conditions.size(), CF[I].Conditions.size()) << I;
    for (std::size_t J = 0; J < CF[I].Conditions.size(); ++J)
      EXPECT_EQ(Again[I].Conditions[J], CF[I].Conditions[J]) << I << "/" << J;
    EXPECT_EQ(Again[I].Action, CF[I].Action) << I;
    EXPECT_EQ(Again[I], CF[I]) << I;
  }
}

TEST_F(RuleFiles, ValueForms) {
  // Any element name is a rule, in document order.
  TContentFilterRules CF = Parse("<A><TITLE>1</TITLE></A><filter><TITLE>2</TITLE></filter><X><TITLE>3</TITLE></X>");
  ASSERT_EQ(CF.size(), 3u);
  EXPECT_EQ(CF[0].Title + CF[1].Title + CF[2].Title, "123");

  // A boolean is true for the words yes and true in any case and for a number other than zero, so
  // -5 counts as true. Element names are case-sensitive: a lower-case active element is not read,
  // and the flag stays false.
  struct {
    const char* Text;
    bool Active;
  } Booleans[] = {{"<ACTIVE>Yes</ACTIVE>", true}, {"<ACTIVE>TRUE</ACTIVE>", true}, {"<ACTIVE>1</ACTIVE>", true},
                  {"<ACTIVE>-5</ACTIVE>", true},  {"<ACTIVE>on</ACTIVE>", false},  {"<ACTIVE>0</ACTIVE>", false},
                  {"<ACTIVE></ACTIVE>", false},    {"", false},                      {"<active>1</active>", false}};
  for (const auto& B : Booleans) {
    CF = Parse(std::string("<F>") + B.Text + "</F>");
    ASSERT_EQ(CF.size(), 1u);
    EXPECT_EQ(CF[0].Active, B.Active) << B.Text;
  }
  // Malformed numbers read as StrToNum makes them; out-of-range kinds stay.
  CF = Parse("<F><SCORE>12abc</SCORE><PRIORITY>x</PRIORITY><CONDITION><EXPRESSION>99</EXPRESSION></CONDITION>"
             "<NOTACONDITION><EXPRESSION>1</EXPRESSION></NOTACONDITION></F>");
  // Text without a leading number reads as 0 and does not make the load fail.
  EXPECT_EQ(CF[0].Action.Priority, 0);
  // Inside a rule only elements named CONDITION count, unlike the top level, where any element
  // name makes a rule.
  ASSERT_EQ(CF[0].Conditions.size(), 1u);
  // The value is stored without a range check, so code that switches on Expression must cope with
  // numbers outside the enumeration.
  EXPECT_EQ(CF[0].Conditions[0].Expression, 99);
  // Presence elements are true whatever their content; the folders by text.
  CF = Parse("<F><HEADER/><COPYMESSAGE>0</COPYMESSAGE><MOVETOFOLDER></MOVETOFOLDER><STOP>0</STOP></F>");
  EXPECT_TRUE(CF[0].Action.EditHeader);
  EXPECT_TRUE(CF[0].Action.CopyMessage);
  // An empty folder element leaves the action off, whereas COPYMESSAGE with the text 0 turns its
  // action on, because only its presence counts.
  EXPECT_FALSE(CF[0].Action.Folder);
  EXPECT_TRUE(CF[0].Action.NextFilter);
  CF = Parse("<F><HEADER><VAL>A: 1</VAL><VALUE>B: 2</VALUE></HEADER><DRAVLINK><GWPARAMS>x=1</GWPARAMS></DRAVLINK></F>");
  // VAL wins when both elements are present; VALUE is used only when VAL has no text.
  EXPECT_EQ(CF[0].Action.EditHeaders, "A: 1");
  EXPECT_EQ(CF[0].Action.Dravlink.GWParams, "x=1");
}

// Follows one CF through several loads, so each size also shows whether the earlier contents were
// replaced or kept.
TEST_F(RuleFiles, SystemRulesAppendAndMissingFiles) {
  TContentFilterRules CF;
  const std::string Main = CommandUnit::ConfigPath + "content.xml";
  fs::copy_file(Data("content.xml"), Main);
  // Without content-system.xml the main file's rules load alone.
  ASSERT_TRUE(LoadContentFilter(Main, CF, true));
  EXPECT_EQ(CF.size(), 3u);
  fs::copy_file(Data("content-system.xml"), CommandUnit::ConfigPath + "content-system.xml");
  ASSERT_TRUE(LoadContentFilter(Main, CF, true));
  // One system rule plus the three of the main file. The system rule stands at the front, so it is
  // the first one met when the set is run in order.
  ASSERT_EQ(CF.size(), 4u);
  EXPECT_EQ(CF[0].Title, "System: GTUBE");
  EXPECT_TRUE(CF[0].ReadOnly);
  EXPECT_TRUE(LoadContentFilter(Main, CF, false));
  EXPECT_EQ(CF.size(), 3u);
  // A main file without rules answers false even with the system rules in.
  WriteFile(CommandUnit::ConfigPath + "none.xml", "<CONTENTFILTER></CONTENTFILTER>");
  // The result speaks for the main file only. CF still receives the system rule, so a caller must
  // not take false to mean that the set is empty.
  EXPECT_FALSE(LoadContentFilter(CommandUnit::ConfigPath + "none.xml", CF, true));
  EXPECT_EQ(CF.size(), 1u);
  EXPECT_FALSE(LoadContentFilter(CommandUnit::ConfigPath + "missing.xml", CF, false));
  EXPECT_TRUE(CF.empty());
  // Append keeps what is there.
  XMLUnit::TXMLObject X;
  ASSERT_TRUE(X.ParseXMLFile(Main));
  ASSERT_TRUE(LoadContentFilter(Main, CF, false));
  ASSERT_TRUE(LoadContentFilterFromXML(X, CF, true));
  // Three rules were loaded and the same three appended; duplicates are not merged.
  EXPECT_EQ(CF.size(), 6u);
  FreeContentFilter(CF);
  EXPECT_TRUE(CF.empty());
}

TEST_F(RuleFiles, HostileFilesReadNothingOutside) {
  // An external entity is not read; nesting past the reader's limit fails.
  const std::string Secret = CommandUnit::ConfigPath + "secret.txt";
  WriteFile(Secret, "TOPSECRET");
  WriteFile(CommandUnit::ConfigPath + "ent.xml",
            "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY x SYSTEM \"file://" + Secret +
                "\">]><CONTENTFILTER><F><TITLE>&x;</TITLE></F></CONTENTFILTER>");
  TContentFilterRules CF;
  // The load itself succeeds, since the document still holds one rule; what matters is that the
  // entity's file content does not reach the title.
  ASSERT_TRUE(LoadContentFilter(CommandUnit::ConfigPath + "ent.xml", CF, false));
  EXPECT_EQ(CF[0].Title.find("TOPSECRET"), std::string::npos);
  std::string Deep = "<CONTENTFILTER><F>";
  for (int I = 0; I < XMLUnit::XMLMaxDepth + 10; ++I) Deep += "<CONDITION>";
  WriteFile(CommandUnit::ConfigPath + "deep.xml", Deep);
  EXPECT_FALSE(LoadContentFilter(CommandUnit::ConfigPath + "deep.xml", CF, false));
  EXPECT_TRUE(CF.empty());
}

TEST(TimeCondition, Base64RecordOf42Bytes) {
  // The braces zero the whole record, so the byte comparison below has no undefined bytes in it.
  TContentFilterTimeCondition T{};
  T.Weekdays = true;
  T.Days[1] = T.Days[5] = true;
  T.Times = true;
  T.FromTime = 0.25;
  T.ToTime = 0.75;
  T.Dates = true;
  T.FromDate = 46000;
  T.ToDate = 46400;
  std::string S;
  ProcessTimeCondition(S, T, false);
  // 42 bytes are 14 groups of three, and each group becomes four Base64 characters: 56 in all,
  // with no padding.
  EXPECT_EQ(S.size(), 56u);
  // Back is left uninitialised, so the comparison passes only if reading fills the complete
  // record.
  TContentFilterTimeCondition Back;
  ProcessTimeCondition(S, Back, true);
  EXPECT_EQ(std::memcmp(&Back, &T, sizeof T), 0);
  // Shorter text: the rest is zero; longer: the first 42 bytes count.
  std::string Short = "AQE=";  // two bytes 1, 1
  // Back still holds the values of the first read. Days[1] and Times were true there, so finding
  // them false proves that the bytes beyond the short text are cleared.
  ProcessTimeCondition(Short, Back, true);
  EXPECT_TRUE(Back.Weekdays);
  EXPECT_TRUE(Back.Days[0]);
  EXPECT_FALSE(Back.Days[1]);
  EXPECT_FALSE(Back.Times);
  EXPECT_EQ(double(Back.ToDate), 0.0);
  // The 64 characters decode to 48 bytes, and the last six are dropped.
  std::string Long = S.substr(0, 56) + "AAAAAAAA";
  ProcessTimeCondition(Long, Back, true);
  EXPECT_EQ(double(Back.ToDate), 46400.0);
}

// These tests share the one holder of the process, so each must release the sets it took and leave
// the holder empty.
class SharedRuleSet : public RuleFiles {
 protected:
  void TearDown() override {
    // Leave the process's holder empty for the next test.
    TContentFilterSingletonItem* Item = nullptr;
    {
      // The pointer is taken out under the lock, so the holder no longer refers to the set when
      // its reference is released after the scope.
      rtl::TCriticalSectionScope Lock(GlobalContentSingleton->CS);
      Item = GlobalContentSingleton->NewestItem;
      GlobalContentSingleton->NewestItem = nullptr;
    }
    GlobalContentSingleton->ReleaseInstance(Item);
    RuleFiles::TearDown();
  }
  std::string Main() { return CommandUnit::ConfigPath + "content.xml"; }
};

TEST_F(SharedRuleSet, ReloadKeepsHeldSetsAndBrokenFilesKeepTheOldSet) {
  EXPECT_EQ(GlobalContentSingleton->GetInstance(), nullptr) << "nothing loaded yet";
  fs::copy_file(Data("content.xml"), Main());
  fs::copy_file(Data("content-system.xml"), CommandUnit::ConfigPath + "content-system.xml");
  ASSERT_TRUE(GlobalContentSingleton->ReLoad());
  // Each GetInstance takes a hold on the set and needs its own ReleaseInstance; the set stays
  // readable until then.
  TContentFilterSingletonItem* Held = GlobalContentSingleton->GetInstance();
  ASSERT_NE(Held, nullptr);
  ASSERT_EQ(Held->ContentFilter.size(), 4u);
  EXPECT_EQ(Held->ContentFilter[0].Title, "System: GTUBE");

  // A reload while the message holds the old set leaves it intact.
  WriteFile(Main(), "<CONTENTFILTER><F><TITLE>new</TITLE></F></CONTENTFILTER>");
  ASSERT_TRUE(GlobalContentSingleton->ReLoad());
  EXPECT_EQ(Held->ContentFilter.size(), 4u);
  EXPECT_EQ(Held->ContentFilter[3].Title, "Inactive, no conditions");
  TContentFilterSingletonItem* Second = GlobalContentSingleton->GetInstance();
  ASSERT_EQ(Second->ContentFilter.size(), 2u);
  EXPECT_EQ(Second->ContentFilter[1].Title, "new");
  GlobalContentSingleton->ReleaseInstance(Held);
  // ReleaseInstance also clears the caller's pointer, so a released set cannot be reached through
  // it by accident.
  EXPECT_EQ(Held, nullptr);

  // A broken file is logged and the set in use stays.
  std::string Deep = "<CONTENTFILTER>";
  for (int I = 0; I < XMLUnit::XMLMaxDepth + 1; ++I) Deep += "<F>";
  WriteFile(Main(), Deep);
  EXPECT_FALSE(GlobalContentSingleton->ReLoad());
  WriteFile(Main(), "this is not a rule file");
  EXPECT_FALSE(GlobalContentSingleton->ReLoad());
  TContentFilterSingletonItem* Third = GlobalContentSingleton->GetInstance();
  // The same address means that the set was not exchanged, not merely that an equal one was
  // loaded.
  EXPECT_EQ(Third, Second);
  GlobalContentSingleton->ReleaseInstance(Third);
  // A file emptied of rules on purpose is installed.
  WriteFile(Main(), "<CONTENTFILTER/>");
  // ReLoad answers false here as it does for a broken file, yet this time the set is exchanged.
  // The result alone does not tell whether the old set is still in use.
  EXPECT_FALSE(GlobalContentSingleton->ReLoad());
  Third = GlobalContentSingleton->GetInstance();
  // Second is still held, so its memory cannot have been given to the new set and different
  // addresses really mean different sets.
  ASSERT_NE(Third, Second);
  EXPECT_EQ(Third->ContentFilter.size(), 1u) << "the system rules only";
  GlobalContentSingleton->ReleaseInstance(Third);
  GlobalContentSingleton->ReleaseInstance(Second);
}

TEST_F(SharedRuleSet, ReloadUnderThirtyTwoDeliveringThreads) {
  fs::copy_file(Data("content.xml"), Main());
  // The first set must be in place before the threads start, because they count a null instance as
  // an error.
  ASSERT_TRUE(GlobalContentSingleton->ReLoad());
  std::atomic<bool> Stop{false};
  std::atomic<long> Reads{0}, Bad{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 32; ++T)
    Threads.emplace_back([&] {
      while (!Stop) {
        TContentFilterSingletonItem* Item = GlobalContentSingleton->GetInstance();
        if (!Item) {
          ++Bad;
          continue;
        }
        // Read the whole set as a delivering thread does.
        std::size_t N = 0;
        // Touches each rule's title and condition list, so a set freed or changed during the walk
        // has a chance to show up.
        for (const TContentFilterItem& R : Item->ContentFilter) N += R.Title.size() + R.Conditions.size();
        if (N == 0) ++Bad;
        GlobalContentSingleton->ReleaseInstance(Item);
        ++Reads;
      }
    });
  for (int I = 0; I < 200; ++I) ASSERT_TRUE(GlobalContentSingleton->ReLoad());
  // Normally the loop below ends after 1000 reads; the deadline keeps a stalled machine from
  // hanging the test.
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Reads < 1000 && std::chrono::steady_clock::now() < Deadline) std::this_thread::yield();
  // The threads leave their loops only when Stop is set, so this must come before the joins.
  Stop = true;
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Bad, 0);
}

}  // namespace
}  // namespace filters_test
