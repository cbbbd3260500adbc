// Black and white rule files as an administrator writes them: line
// classification and condition prefixes as tables; each action against
// standard items, extended conditions and their combinations; global,
// domain and account scopes; the flags (continue, title, reject override,
// disable, folder, header, priority, message flags, encryption, forward
// with a composed message, copy to a folder of the delivery fixture's
// accounts); runs without the message file; host and block-list
// conditions answered by a dnsmasq of the test.
#include <gtest/gtest.h>

#include <string>

#include "accounts/tests/AccountTestFixture.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitBWRules.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "smtp/tests/SMTPDnsTestPeer.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

using namespace BWUnit;
using namespace SMTPUnit;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Runs one rule line at a time through GetRecordType. A digit and colon pick the action and are
// cut off, so "3: @bulk.test " leaves "@bulk.test" with aatSpam, blanks trimmed. A 6 is no action
// here: "6:bulk.test" stays whole as the item with aatNone. "abcde~x" has its "~" too far in to
// count as a condition prefix and is a standard item.
TEST(BWRuleLines, LinesAreClassified) {
  struct TCase {
    const char* Line;
    // 0 is a lone digit that sets the default action, 1 a standard item, 2 an extended condition.
    int Kind;
    const char* Item;
    BWActionType Action;
    const char* Flags;
    // Default starts as aatNone for each row, so aatNone here means that the line left it alone.
    BWActionType DefaultAfter;
  } Cases[] = {
      {"1", 0, "", aatAllow, "", aatAllow},
      {"5", 0, "", aatQuarantine, "", aatQuarantine},
      {"0:spam.test", 1, "spam.test", aatReject, "", aatNone},
      {"3: @bulk.test ", 1, "@bulk.test", aatSpam, "", aatNone},
      {"1(C,T=Friends):partner.net", 1, "partner.net", aatAllow, "C,T=Friends", aatNone},
      {"2(X)x*@bulk.test", 1, "*@bulk.test", aatTrash, "X", aatNone},
      {"bulk.test", 1, "bulk.test", aatNone, "", aatNone},
      {"6:bulk.test", 1, "6:bulk.test", aatNone, "", aatNone},
      {"0:S~spam", 2, "S~spam", aatReject, "", aatNone},
      {"0:!S=a@b.test", 2, "!S=a@b.test", aatReject, "", aatNone},
      {"0:abcde~x", 1, "abcde~x", aatReject, "", aatNone},
  };
  for (const TCase& C : Cases) {
    std::string Item, Flags;
    BWActionType Action = aatNone, Default = aatNone;
    EXPECT_EQ(GetRecordType(C.Line, Item, Action, Default, Flags, false), C.Kind) << C.Line;
    // A default line yields no item, so for kind 0 the other outputs are not compared.
    if (C.Kind != 0) {
      EXPECT_EQ(Item, C.Item) << C.Line;
      EXPECT_EQ(Action, C.Action) << C.Line;
      EXPECT_EQ(Flags, C.Flags) << C.Line;
    }
    EXPECT_EQ(Default, C.DefaultAfter) << C.Line;
  }
  std::string Item, Flags;
  BWActionType Action = aatNone, Default = aatNone;
  // With the last argument true, nothing is classified as a default line or a condition: both
  // calls answer 1. The lone "1" still sets Default, which is why that is checked right after it.
  EXPECT_EQ(GetRecordType("1", Item, Action, Default, Flags, true), 1) << "standard items only";
  EXPECT_EQ(Default, aatAllow);
  EXPECT_EQ(GetRecordType("0:S~spam", Item, Action, Default, Flags, true), 1);
}

// A condition is read as optional marks, a field letter, an operator sign and the value. In
// "#%H}X-Mailer: Bulk" the marks "#%" give attribute 6, "H" the custom header field, "}" the "ends
// with" test, and the rest is the value. A leading "!" sets Not without touching the attributes.
TEST(BWRuleLines, ExtendedPrefixes) {
  using namespace StructureUnit;
  struct TCase {
    const char* Line;
    THeaderType Field;
    TContainType Op;
    // Bits gathered from the marks before the field letter: "$" gives 1, "#" and "%" together give
    // 6.
    int32_t Attrib;
    bool Not;
    const char* Value;
  } Cases[] = {
      {"S~spam.test;bulk.test", htSender, ctContainList, 0, false, "spam.test;bulk.test"},
      {"!R=info@example.com", htRecipient, ctIs, 0, true, "info@example.com"},
      {"$B{Dear", htBody, ctStart, 1, false, "Dear"},
      {"#%H}X-Mailer: Bulk", htCustom, ctEnd, 6, false, "X-Mailer: Bulk"},
      {"Q^bl.zt.test", htRBL, ctRegEx, 0, false, "bl.zt.test"},
      {"G& 5000", htSizeGreater, ctContainFile, 0, false, "5000"},
      {"sB~x", htBody, ctContainList, 0, false, "x"},
      {"ABCDEFGH", htAll, ctContainList, 0, false, "GH"},
  };
  for (const TCase& C : Cases) {
    std::string Line = C.Line;
    THeaderType F;
    TContainType Op;
    int32_t A;
    bool N;
    EXPECT_TRUE(GetExtendedInfo(Line, F, Op, A, N));
    // "ABCDEFGH" has no operator sign, so its field is left unchecked. The other outputs are still
    // compared, including the rest "GH" that remains once six characters are cut.
    if (std::string(C.Line) != "ABCDEFGH") { EXPECT_EQ(F, C.Field) << C.Line; }
    EXPECT_EQ(Op, C.Op) << C.Line;
    EXPECT_EQ(A, C.Attrib) << C.Line;
    EXPECT_EQ(N, C.Not) << C.Line;
    // GetExtendedInfo shortens Line in place to the value, which is why the loop hands it a copy.
    // "G& 5000" ends as "5000", without the blank.
    EXPECT_EQ(Line, C.Value) << C.Line;
  }
  // The answer counts the characters up to and including the operator, so "S~x" gives 2, and 0
  // means no condition. In "abcd~" the sign comes fifth, which is too late to count.
  EXPECT_EQ(IsExtended("abc"), 0);
  EXPECT_EQ(IsExtended("S~x"), 2);
  EXPECT_EQ(IsExtended("abcd~"), 0);
  EXPECT_TRUE(IsBody(htBody, true));
  EXPECT_FALSE(IsBody(htSender, false));
  // A size condition is counted with the body conditions, unlike the sender and block-list ones.
  EXPECT_TRUE(IsBody(htSizeGreater, false));
  EXPECT_FALSE(IsBody(htRBL, false));
}

// AND binds tighter than OR, and the rows tell this apart from reading in one direction. "TRUE  OR
// FALSE  AND  FALSE" would be false from left to right, and "FALSE  AND  TRUE  OR  TRUE" would be
// false from right to left; both must be true. An operator without a right side, an unknown word
// and an empty text are refused.
TEST(BWRuleLines, BooleanText) {
  struct TCase {
    const char* Text;
    bool Ok, Value;
  } Cases[] = {
      {"TRUE", true, true},
      {"FALSE  AND  TRUE  OR  TRUE", true, true},
      {"TRUE  OR  FALSE  AND  FALSE", true, true},
      {"FALSE  OR  TRUE  AND  FALSE", true, false},
      {"TRUE  AND", false, false},
      {"MAYBE", false, false},
      {"", false, false},
  };
  for (const TCase& C : Cases) {
    bool V = false;
    EXPECT_EQ(EvaluateBooleanText(C.Text, V), C.Ok) << C.Text;
    // The value has a meaning only if the text could be evaluated.
    if (C.Ok) { EXPECT_EQ(V, C.Value) << C.Text; }
  }
}

// Fixture for runs over a hand-made connection instead of a spooled message. SetUp writes the
// group file and the message file, Message builds a connection that points to that file, and Run
// stores the rules and applies them. Changing the message text or the default arguments of Message
// shifts the expected results of many table rows.
class BWRunTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The group holds a sender mask and an address, and both fit the default message, so
    // "[bulkers]" matches it.
    WriteFileBytes(CommandUnit::ConfigPath + "groups.dat", "[bulkers]\n*@bulk.test\n203.0.113.66\n");
    Msg = Root + "msg.eml";
    WriteFileBytes(Msg,
                   "From: Bulk Sender <offers@bulk.test>\r\nTo: info@example.com\r\nSubject: Cheap offers today\r\n"
                   "X-Mailer: BulkMail 3.1\r\nMessage-ID: <1@bulk.test>\r\n\r\nDear customer,\r\nbuy now.\r\n");
  }
  // The default recipients have fixed places that the tests use as Index: 0 is info and 1 is ann,
  // both at example.com, and 2 is bob at other.org.
  std::unique_ptr<TSMTPConnection> Message(std::string_view From = "offers@bulk.test",
                                           std::string_view Recipients = "info@example.com;ann@example.com;bob@other.org",
                                           std::string_view IP = "203.0.113.66") {
    auto C = NewSMTPConnection();
    C->From.Assign("<" + std::string(From) + ">");
    C->Recipient = Recipients;
    int N = 1;
    // Semicolons separate here and do not terminate: two of them give N = 3. A list with a
    // trailing semicolon would be counted one too high.
    for (char Ch : Recipients) N += Ch == ';';
    C->Recipients = static_cast<uint16_t>(N);
    // One slot per recipient, since rule flags are stored and read back by recipient index.
    C->Attributes.resize(N);
    C->RemoteAddress.Assign(IP);
    C->FileName.Assign(Msg);
    // A set figure, not measured from the file; the size row of the action table compares with
    // 100.
    C->Size = 200;
    return C;
  }
  // Index chooses the scope. 0xFFFFFFFF is a global run whose action is read from the message as a
  // whole, a plain number is an account run for that recipient, and BWDomainRuleBit with a number
  // is a domain run for that recipient's domain. The rules file is written anew for each call, so
  // a test can run several rule sets in turn.
  TFilterResult Run(TSMTPConnection& C, const std::string& Rules, uint32_t Index = 0xFFFFFFFFu,
                    bool DoFile = true, BWActionType Default = aatReject, std::string* Title = nullptr) {
    WriteFileBytes(CommandUnit::ConfigPath + "rules.dat", Rules);
    return CheckBWFileGlobal(C, CommandUnit::ConfigPath + "rules.dat", false, DoFile, "", Default, nullptr, Index,
                             Title, "");
  }
  static std::string Rule(TSMTPConnection& C, int I) {
    std::string R;
    C.GetRecipientMatchingRule(I, R);
    return R;
  }
  // Path of the message file; set in SetUp, so Message cannot be used before that.
  std::string Msg;
};

// Of these global runs, those that reject answer fltReject; trash, spam and quarantine answer
// fltNone and show only in the message's action, so both are compared. Conditions are joined by
// "{(0)=&&" and "{(0)=||": in the AND then OR row the first two fail and the third holds, which
// gives spam. A later default line replaces an earlier one, so "1", "0", "bulk.test" rejects. "##"
// stands for a literal "#", which the X-Mailer header lacks, so that row misses.
TEST_F(BWRunTest, GlobalActionsAgainstConditionKinds) {
  struct TCase {
    const char* Name;
    std::string Rules;
    TFilterResult Result;
    uint16_t Action;  // the message's action afterwards
  } Cases[] = {
      {"reject by domain", "0:bulk.test\n", fltReject, sacReject},
      {"reject by @domain", "0:@bulk.test\n", fltReject, sacReject},
      {"allow by address", "1:offers@bulk.test\n", fltNone, sacNone},
      {"trash by mask", "2:*@bulk.*\n", fltNone, sacDelete},
      {"spam by IP", "3:203.0.113.66\n", fltNone, sacSpam},
      {"quarantine by IP mask", "5:203.0.113.*\n", fltNone, sacQuarantine},
      {"none by group", "4:[bulkers]\n", fltNone, sacNone},
      {"sub-domain mask misses", "0:*.bulk.test\n", fltNone, sacNone},
      {"other sender", "0:friend@partner.net\n", fltNone, sacNone},
      {"spam by header", "3:H~X-Mailer: BulkMail\n", fltNone, sacSpam},
      {"spam by subject words", "3:Y~cheap;viagra\n", fltNone, sacSpam},
      {"reject by body start", "0:B{dear customer\n", fltReject, sacReject},
      {"case-sensitive body misses", "0:$B{dear customer\n", fltNone, sacNone},
      {"trash by size", "2:G~100\n", fltNone, sacDelete},
      {"negated sender", "0:!S=offers@bulk.test\n", fltNone, sacNone},
      // "is" tests the only recipient: with several it never holds for the
      // whole message; a list test finds one of them.
      {"recipient is, several recipients", "5:R=ann@example.com\n", fltNone, sacNone},
      {"recipient in the list", "5:R~ann@example.com\n", fltNone, sacQuarantine},
      // The envelope sender is tested as received, in its angle brackets.
      {"regular expression", "3:S^^<offers@.*\\.test>$\n", fltNone, sacSpam},
      {"AND then OR: third holds", "3:S=nobody@x.test{(0)=&&R=nobody@x.test{(0)=||S~bulk\n", fltNone, sacSpam},
      {"AND of a failing pair", "3:S~bulk{(0)=&&R=nobody@x.test\n", fltNone, sacNone},
      {"default lines only", "0\n1\n", fltNone, sacNone},
      {"default then bare item", "1\n0\nbulk.test\n", fltReject, sacReject},
      {"comment and ## literal", "# spam rules\n3:H~X-Mailer: BulkMail ## 3.1 # a comment\n", fltNone, sacNone},
  };
  for (const TCase& T : Cases) {
    // A fresh connection per row, so that no action carries over from the row before.
    auto C = Message();
    EXPECT_EQ(Run(*C, T.Rules), T.Result) << T.Name;
    EXPECT_EQ(C->GetGlobalSpamAction(), T.Action) << T.Name;
    // Tested as a mask, so other reason bits may be set beside it.
    if (T.Action != sacNone) { EXPECT_EQ(C->GetGlobalSpamReason() & BWSpamReason, BWSpamReason) << T.Name; }
    ResetData(*C, true, true);
  }
}

// Both rules match the message, the first by sender domain and the second by client address. With
// C the run goes on and ends in the reject; without C, in the second half, it stops at the allow
// rule. The title is percent-decoded: "Bulk%20partner" becomes "Bulk partner".
TEST_F(BWRunTest, FirstMatchEndsUnlessContinue) {
  auto C = Message();
  std::string Title;
  EXPECT_EQ(Run(*C, "1(C,T=Bulk%20partner):bulk.test\n0:203.0.113.66\n", 1, true, aatReject, &Title), fltReject);
  EXPECT_EQ(Title, "Bulk partner");
  EXPECT_EQ(C->GetRecipientSpamAction(1), sacReject) << "continued to the reject rule";
  EXPECT_EQ(Rule(*C, 1), "Bulk partner") << "a later rule without T keeps the title";
  EXPECT_EQ(C->GetRecipientSpamAction(0), sacNone) << "account rules act on their recipient only";
  ResetData(*C, true, true);

  C = Message();
  EXPECT_EQ(Run(*C, "1(T=First):bulk.test\n0:203.0.113.66\n", 1), fltNone);
  EXPECT_EQ(Rule(*C, 1), "First");
  ResetData(*C, true, true);
}

TEST_F(BWRunTest, DomainRuleTrashesEveryRecipientOfTheDomain) {
  auto C = Message();
  // Recipient 1 is ann, so the rule acts for example.com and also reaches info at index 0. Unlike
  // a global run, a trash rule here answers fltDelete.
  EXPECT_EQ(Run(*C, "2:bulk.test\n", BWDomainRuleBit | 1), fltDelete);
  EXPECT_EQ(C->GetRecipientSpamAction(0), sacDelete);
  EXPECT_EQ(C->GetRecipientSpamAction(1), sacDelete);
  EXPECT_EQ(C->GetRecipientSpamAction(2), sacNone) << "other.org is another domain";
  ResetData(*C, true, true);
}

// R=1 makes an allow rule answer fltReject, while R=0 does not soften a reject rule. X switches
// off an extended condition but has no effect on a standard item. The second part reads back what
// a rule stores for its recipient, and the last part which folder names are accepted.
TEST_F(BWRunTest, FlagsOfAMatchingRule) {
  struct TCase {
    const char* Name;
    std::string Rules;
    TFilterResult Result;
  } Cases[] = {
      {"R=1 on an allow rule", "1(R=1):bulk.test\n", fltReject},
      {"R=0 on a reject rule", "0(R=0):bulk.test\n", fltReject},
      {"disabled extended line", "0(X):S~bulk\n", fltNone},
      {"standard line with X still acts", "0(X,R=0):bulk.test\n", fltReject},
  };
  for (const TCase& T : Cases) {
    auto C = Message();
    EXPECT_EQ(Run(*C, T.Rules, 0), T.Result) << T.Name;
    ResetData(*C, true, true);
  }

  auto C = Message();
  EXPECT_EQ(Run(*C, "4(O=Bulk/Offers,H=X-Rule:%20bulk,Y=2,G=5,E):bulk.test\n", 1), fltNone);
  std::string Folder, Header;
  int32_t Flags = 0;
  EXPECT_TRUE(GetSMTPAttribute(*C, 1, saFolder, Folder));
  EXPECT_EQ(Folder, "Bulk/Offers");
  EXPECT_TRUE(GetSMTPAttribute(*C, 1, saHeader, Header));
  // The header is stored percent-decoded and with its line end added.
  EXPECT_EQ(Header, "X-Rule: bulk\r\n");
  EXPECT_TRUE(GetSMTPAttribute(*C, 1, saFlags, Flags));
  // Adds up to 363: Y=2 shifted by two is 8, G=5 shifted by six is 320, and the bits 1, 2 and 32
  // make up the rest.
  EXPECT_EQ(Flags, 1 | 2 | (2 << 2) | 32 | (5 << 6));
  EXPECT_EQ(C->GetRecipientSpamAction(1), sacNone);
  ResetData(*C, true, true);

  // Folders that leave the mailbox are refused; a full path only in the
  // account's own rules, never in a shared rule set.
  const std::string Shared = CommandUnit::ConfigPath + "antispam/00003.dat";
  struct TFolder {
    const char* Flag;
    bool SharedSet;
    // Empty means that the name was refused and no folder was stored.
    const char* Stored;
  } Folders[] = {
      {"O=../../etc", false, ""},
      {"O=Inbox/../../x", false, ""},
      {"O=/var/mail/other", true, ""},
      {"O=/var/mail/other", false, "/var/mail/other"},
      {"O=Archive/2026", true, "Archive/2026"},
  };
  for (const TFolder& F : Folders) {
    C = Message();
    const std::string Rules = "4(" + std::string(F.Flag) + "):bulk.test\n";
    if (F.SharedSet) {
      // Run always writes rules.dat, so the shared set is written and checked directly. The other
      // arguments equal those Run passes, which leaves the file's place as the one difference:
      // "/var/mail/other" is refused here and kept in the other branch.
      WriteFileBytes(Shared, Rules);
      CheckBWFileGlobal(*C, Shared, false, true, "", aatReject, nullptr, 1, nullptr, "");
    } else {
      Run(*C, Rules, 1);
    }
    // The answer of GetSMTPAttribute is not looked at below, so a folder left from an earlier case
    // would pass for a stored one.
    Folder.clear();
    GetSMTPAttribute(*C, 1, saFolder, Folder);
    EXPECT_EQ(Folder, F.Stored) << F.Flag << " shared " << F.SharedSet;
    ResetData(*C, true, true);
  }
}

// DoFile is false in these runs. "0:S~bulk" rejects when it stands alone but not after
// "0:Y~cheap", which shows that the order of the lines decides.
TEST_F(BWRunTest, RunWithoutTheMessageFile) {
  auto C = Message();
  // The first condition that needs the file fails, and so does every
  // extended condition after it; standard items still match.
  EXPECT_EQ(Run(*C, "0:Y~cheap\n0:S~bulk\n0:203.0.113.66\n", 0, false), fltReject);
  EXPECT_EQ(C->GetRecipientSpamAction(0), sacReject);
  ResetData(*C, true, true);
  C = Message();
  EXPECT_EQ(Run(*C, "0:Y~cheap\n0:S~bulk\n", 0, false), fltNone);
  ResetData(*C, true, true);
  C = Message();
  EXPECT_EQ(Run(*C, "0:S~bulk\n", 0, false), fltReject) << "sender conditions need no file";
  ResetData(*C, true, true);
  C = Message();
  // The allow rule matches and has no C, so it would normally end the run. Its folder flag needs
  // the file, so the address rule after it is reached and rejects.
  EXPECT_EQ(Run(*C, "1(O=Bulk):S~bulk\n0:203.0.113.66\n", 0, false), fltReject)
      << "a flag that needs the file lets the run go on";
  ResetData(*C, true, true);
}

// The first rule supplies the text with M and continues because of C; the second forwards with F,
// and one message must go out. The recorder has to exist before the run, as it takes the place of
// delivery.
TEST_F(BWRunTest, ForwardWithAComposedMessage) {
  smtp_test::TFinishAllRecorder Recorder;
  auto C = Message();
  // The values carry CR LF and a header of their own: it must stay inert.
  const std::string Compose =
      "From:%20rules@example.com%0D%0ATo:%20boss@example.com%0D%0ASubject:%20Bulk%20from%20%25%25from_email%25%25"
      "%0D%0A%0D%0ABulk%20mail%20arrived.";
  EXPECT_EQ(Run(*C, "4(C,M=" + Compose + "):bulk.test\n4(F=boss@example.com):bulk.test\n", 0), fltNone);
  const auto FinishAllHandOvers = Recorder.HandOvers();
  ASSERT_EQ(FinishAllHandOvers.size(), 1u);
  const std::string& Sent = FinishAllHandOvers[0].Content;
  // "%25%25from_email%25%25" is first decoded to "%%from_email%%", which is then replaced by the
  // sender's address.
  EXPECT_NE(Sent.find("Subject: Bulk from offers@bulk.test\r\n"), std::string::npos) << Sent;
  EXPECT_NE(Sent.find("\r\n\r\nBulk mail arrived.\r\n"), std::string::npos) << Sent;
  // The composed text names no content type, so this line must have been added to it.
  EXPECT_NE(Sent.find("Content-Type: text/plain; charset=\"utf-8\"\r\n"), std::string::npos);
  EXPECT_EQ(FinishAllHandOvers[0].From, "info@example.com");
  ResetData(*C, true, true);
}

TEST_F(BWRunTest, PlainForwardSharesTheDedupeObject) {
  smtp_test::TFinishAllRecorder Recorder;
  auto C = Message();
  C->DedupeObject = new TDedupeObject();
  EXPECT_EQ(Run(*C, "4(F=boss@example.com):bulk.test\n", 0), fltNone);
  EXPECT_EQ(Recorder.HandOvers().size(), 1u);
  // The test holds the one reference it created. A higher count would mean that the forward kept
  // its own, and the Release below would then not be the last.
  EXPECT_EQ(C->DedupeObject->RefCountNow(), 1) << "the forward's hold is given back";
  TDedupeObject::Release(C->DedupeObject);
  EXPECT_EQ(C->DedupeObject, nullptr);
  ResetData(*C, true, true);
}

// Uses the delivery fixture because copies need real accounts with mailboxes. Its Run differs from
// the one above in the default action, aatAllow, and always lets the message file be read.
class BWCopyTest : public DeliveryTest {
 protected:
  TFilterResult Run(TSMTPConnection& C, const std::string& Rules, uint32_t Index) {
    WriteFileBytes(CommandUnit::ConfigPath + "rules.dat", Rules);
    return CheckBWFileGlobal(C, CommandUnit::ConfigPath + "rules.dat", false, true, "", aatAllow, nullptr, Index,
                             nullptr, "");
  }
  static std::vector<std::string> Stored(const std::string& Folder) {
    std::vector<std::string> R;
    // Other files that a mailbox folder may hold are not counted as messages.
    for (const auto& F : FilesBelow(Folder))
      if (F.ends_with(".imap")) R.push_back(F);
    return R;
  }
};

TEST_F(BWCopyTest, CopyToFolderStoresTheMessage) {
  // The spooled file is dot-stuffed; the folder holds it as a client reads it.
  const std::string Original = ReadFileBytes(DeliveryData("expected_imap.eml"));
  // Account rule: the run's recipient gets a copy in its folder.
  auto C = Spooled("<pop@example.com>;<imap@example.com>;", 2);
  EXPECT_EQ(Run(*C, "4(P=Projects):other.org\n", 1), fltNone);
  auto F = Stored(Box("imap") + "Projects");
  ASSERT_EQ(F.size(), 1u);
  EXPECT_EQ(ReadFileBytes(F[0]), Original);
  EXPECT_EQ(FilesBelow(Box("pop")).size(), 0u) << "only the run's recipient";
  ResetData(*C, true, true);

  // Global rule: "address:folder" names one account's folder.
  C = Spooled("<pop@example.com>;<imap@example.com>;", 2);
  EXPECT_EQ(Run(*C, "4(P=imap@example.com:Projects):other.org\n", 0xFFFFFFFFu), fltNone);
  F = Stored(Box("imap") + "Projects");
  // The copy of the account rule is still there, so the global rule adds the second.
  ASSERT_EQ(F.size(), 2u);
  for (const auto& Name : F) EXPECT_EQ(ReadFileBytes(Name), Original) << Name;
  ResetData(*C, true, true);

  // Names that step outside the mailbox write nothing anywhere.
  const auto Before = FilesBelow(Root + "mail/");
  // Each name is tried as an account rule and as a global rule, and the whole list of files under
  // mail/ is compared, so a file written to some other mailbox would show too.
  for (const char* Flag : {"P=../../etc", "P=Projects/../../../x"}) {
    C = Spooled("<imap@example.com>;", 1);
    Run(*C, "4(" + std::string(Flag) + "):other.org\n", 0);
    Run(*C, "4(" + std::string(Flag) + "):other.org\n", 0xFFFFFFFFu);
    EXPECT_EQ(FilesBelow(Root + "mail/"), Before) << Flag;
    ResetData(*C, true, true);
  }
  EXPECT_FALSE(fs::exists(Root + "x"));
  // A full path is never written to: the copy lands in the inbox.
  C = Spooled("<imap@example.com>;", 1);
  Run(*C, "4(P=" + Root + "elsewhere):other.org\n", 0);
  EXPECT_FALSE(fs::exists(Root + "elsewhere"));
  // The earlier copies for this account went to Projects, so the one file found here comes from
  // this run.
  EXPECT_EQ(Stored(Box("imap") + "inbox").size(), 1u);
  ResetData(*C, true, true);
}

// The sender matches both the bypass list and a reject rule. The answer fltNone therefore shows
// that the bypass came first, and the log line that it was the cause.
TEST_F(BWCopyTest, BypassIsLoggedInTheQueueLog) {
  StructureUnit::MailServer.MailQueueLogging = true;
  WriteFileBytes(CommandUnit::ConfigPath + "bw-bypass.dat", "other.org\n");
  WriteFileBytes(CommandUnit::ConfigPath + "rules.dat", "0:other.org\n");
  auto C = Spooled("<imap@example.com>;", 1);
  EXPECT_EQ(CheckBWFileGlobal(*C, CommandUnit::ConfigPath + "rules.dat", false, true, "bw-bypass.dat", aatAllow,
                              nullptr, 0, nullptr, ""),
            fltNone);
  bool Logged = false;
  for (const auto& L : accounts_test::LogLines(Root, "queue/"))
    Logged |= L.find("Rules Processing bypassed by bw-bypass.dat") != std::string::npos;
  EXPECT_TRUE(Logged);
  // MailServer is shared by the tests of the program, so the switch is turned off again.
  StructureUnit::MailServer.MailQueueLogging = false;
  ResetData(*C, true, true);
}

/// dnsmasq with a PTR name for the client and a block list that lists
/// 127.0.0.2.
class BWDNSTest : public BWRunTest {
 protected:
  static void SetUpTestSuite() { Dns = new TSMTPDnsPeer(
        "local=/zt.test/\nlocal=/in-addr.arpa/\n"
        "ptr-record=66.113.0.203.in-addr.arpa,dyn-66.pool.zt.test\n"
        "host-record=2.0.0.127.bl.zt.test,127.0.0.2\n"); }
  static void TearDownTestSuite() {
    delete Dns;
    Dns = nullptr;
  }
  void SetUp() override {
    BWRunTest::SetUp();
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(Dns->Ok()) << Dns->Log();
    Dns->Publish();
  }
  void TearDown() override {
    TSMTPDnsPeer::Withdraw();
    BWRunTest::TearDown();
  }
  static TSMTPDnsPeer* Dns;
};
TSMTPDnsPeer* BWDNSTest::Dns = nullptr;

// The client's PTR name is dyn-66.pool.zt.test, so a list test for "pool.zt.test" finds it and an
// "ends with" test for ".mail.zt.test" does not. In the last row the address is listed and the
// negation turns the match off.
TEST_F(BWDNSTest, HostAndBlockListConditions) {
  struct TCase {
    const char* IP;
    std::string Rules;
    uint16_t Action;
  } Cases[] = {
      {"203.0.113.66", "3:P~pool.zt.test\n", sacSpam},
      {"203.0.113.66", "3:P}.mail.zt.test\n", sacNone},
      {"127.0.0.2", "0:Q~bl.zt.test\n", sacReject},
      {"127.0.0.3", "0:Q~bl.zt.test\n", sacNone},
      {"127.0.0.2", "0:!Q~bl.zt.test\n", sacNone},
  };
  for (const TCase& T : Cases) {
    auto C = Message("offers@bulk.test", "info@example.com", T.IP);
    Run(*C, T.Rules);
    EXPECT_EQ(C->GetGlobalSpamAction(), T.Action) << T.IP << " " << T.Rules;
    ResetData(*C, true, true);
  }
}

// One connection passes through the sources in order of precedence: no set for BW 0, then the
// shared file whose name is the number padded to five digits (7 gives 00007.dat), then the
// mailbox's own filter.dat, and before all of them the bypass list.
TEST_F(BWRunTest, AccountRulesFromFilterFileOrSharedSet) {
  auto U = accounts_test::MakeUser("ann");
  U.BW = 0;
  auto C = Message();
  EXPECT_EQ(CheckBWAccount(*C, U, "example.com", "", true, 1, nullptr, ""), fltNone) << "no rule set";
  U.BW = 7;
  EXPECT_EQ(CheckBWAccount(*C, U, "example.com", "", true, 1, nullptr, ""), fltNone) << "no file";
  WriteFileBytes(CommandUnit::ConfigPath + "antispam/00007.dat", "0:bulk.test\n");
  EXPECT_EQ(CheckBWAccount(*C, U, "example.com", "", true, 1, nullptr, ""), fltReject);
  const std::string Box = AccountUnit::GetUserMailboxPath(U.MailBoxPath.View());
  // This allow rule contradicts the shared reject rule, so the result tells which file was used.
  WriteFileBytes(Box + "filter.dat", "1:bulk.test\n");
  EXPECT_EQ(CheckBWAccount(*C, U, "example.com", "", true, 1, nullptr, ""), fltNone) << "own file first";
  WriteFileBytes(CommandUnit::ConfigPath + "bw-bypass.dat", "bulk.test\n");
  // Changed to a reject, so that fltNone below can come only from the bypass and not from the
  // allow rule.
  WriteFileBytes(Box + "filter.dat", "0:bulk.test\n");
  EXPECT_EQ(CheckBWAccount(*C, U, "example.com", "bw-bypass.dat", true, 1, nullptr, ""), fltNone) << "bypassed";
  ResetData(*C, true, true);
}

}  // namespace
}  // namespace smtp_test
