// The recipient lists of the system variables on a server root of the
// test: local users, a group, a forwarding account, unknown users of a domain
// that forwards them and of one that rejects them, remote recipients.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "accounts/tests/AccountTestFixture.h"
#include "filters/SystemVariableUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace filters_test {
namespace {

using namespace SystemVariableUnit;

// Builds a mail root whose domains differ in how they treat unknown users, then feeds recipient
// lists to the variable formatters and compares the exact text. SetUp writes the domains and
// accounts and creates the connection record. Each test then fills that record through Recipients
// before it calls a formatter directly or through HandleResponseString.
class RecipientLists : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    SetDomains({"example.com", "other.org", "strict.test"});
    auto Forwards = Domain();
    // This setting is the one difference between other.org and strict.test, so differing results
    // for nobody@ in the two come from it.
    Forwards.Administrator.UnknownUsersForward = StructureUnit::uutForward;
    WriteDomain("other.org", Forwards);
    auto Rejects = Domain();
    Rejects.Administrator.UnknownUsersForward = StructureUnit::uutReject;
    WriteDomain("strict.test", Rejects);
    WriteDomain("example.com", Domain());
    // The account has two names separated by a semicolon; the first test reaches it through the
    // second, as J.Doe in other letter case.
    Save("example.com", accounts_test::MakeUser("jane;j.doe"));
    Save("example.com", accounts_test::MakeUser("team", "", StructureUnit::aaGroup));
    auto Fwd = accounts_test::MakeUser("fwd");
    Fwd.ForwardTo.Assign("someone@remote.test");
    Save("example.com", Fwd);
    R = SMTPUnit::NewSMTPConnection();
  }
  // The count is not worked out from the list, so callers must pass the number of "<address>;"
  // items themselves.
  void Recipients(const std::string& List, int Count) {
    R->Recipient = List;
    R->Recipients = static_cast<uint16_t>(Count);
  }
  std::unique_ptr<SMTPUnit::TSMTPConnection> R;
};

TEST_F(RecipientLists, ForwardPathsForLocalRemoteGroupAndForwardedRecipients) {
  Recipients("<J.Doe@Example.com>;<team@example.com>;<fwd@example.com>;<nobody@other.org>;<nobody@strict.test>;"
             "<x@remote.test>;",
             6);
  // Brackets are dropped, letter case is kept, and semicolons stand only between items, with none
  // at the end.
  EXPECT_EQ(FormatForwardRecipient(*R, "relay"),
            "@relay:J.Doe@Example.com;@relay:team@example.com;@relay:fwd@example.com;@relay:nobody@other.org;"
            "@relay:nobody@strict.test;@relay:x@remote.test");
  EXPECT_EQ(FormatForwardLocalRecipient(*R, "relay"),
            "@relay:J.Doe@Example.com;@relay:team@example.com;@relay:fwd@example.com;@relay:nobody@other.org");
  // The first field is the relay and the rest are domains to match. Results follow the recipient
  // order, so strict.test comes before remote.test.
  EXPECT_EQ(FormatForwardDomainRecipient(*R, "relay;remote.test;strict.test"),
            "@relay:nobody@strict.test;@relay:x@remote.test");
  // Domains are compared exactly: the capital R and the blank before strict.test each prevent a
  // match.
  EXPECT_EQ(FormatForwardDomainRecipient(*R, "relay;Remote.test; strict.test"), "");
  EXPECT_TRUE(DomainHasCatchAll("other.org"));
  EXPECT_FALSE(DomainHasCatchAll("strict.test"));
  EXPECT_FALSE(DomainHasCatchAll("remote.test"));
  // Through the engine, and a variable that comes later in the order
  // breaks the item.
  EXPECT_EQ(HandleResponseString(*R, "%%forward_local_recipients relay%%|", false, false),
            "@relay:J.Doe@Example.com;@relay:team@example.com;@relay:fwd@example.com;@relay:nobody@other.org|");
  // The item ends at the next "%%", which leaves it an empty argument and no output;
  // "recipient%%%%" remains as plain text.
  EXPECT_EQ(HandleResponseString(*R, "%%forward_domain_recipients %%recipient%%%%", false, false),
            "recipient%%%%");
}

TEST_F(RecipientLists, EdgeCasesOfTheLists) {
  Recipients("<one@a>;<two@b>;", 2);
  EXPECT_EQ(FormatForwardRecipient(*R, "relay"), "@relay:one@a;@relay:two@b");
  EXPECT_EQ(FormatForwardDomainRecipient(*R, "relay;b"), "@relay:two@b");
  EXPECT_EQ(FormatForwardDomainRecipient(*R, "relay;B"), "");
  EXPECT_EQ(FormatForwardDomainRecipient(*R, ""), "");
  Recipients("", 0);
  EXPECT_EQ(FormatForwardRecipient(*R, "relay"), "");
  EXPECT_EQ(FormatForwardLocalRecipient(*R, "relay"), "");
  EXPECT_EQ(FormatForwardDomainRecipient(*R, "relay;b"), "");
  EXPECT_EQ(HandleResponseString(*R, "%%recipient_domain%%", false, false), "example.com") << "the primary domain";
  std::string D = "x@y@Z.test";
  // The string is changed in place: everything through the last "@" goes, and case stays.
  CheckDomainString(D);
  EXPECT_EQ(D, "Z.test");
}

TEST_F(RecipientLists, BlindCopiesAreTheRecipientsTheHeadersDoNotName) {
  const std::string Msg = Root + "m.eml";
  // The header has a folded To line, an upper-case address and an encoded display name, none of
  // which may hide a match.
  std::ofstream(Msg, std::ios::binary) << "To: \"Jane\" <JANE@example.com>,\r\n team@example.com\r\n"
                                          "Cc: =?utf-8?q?Fw=C3=B6d?= <fwd@example.com>\r\nSubject: x\r\n\r\nbody\r\n";
  R->FileName.Assign(Msg);
  Recipients("<jane@example.com>;<team@example.com>;<fwd@example.com>;", 3);
  EXPECT_EQ(GetBCCRecipient(*R), "");
  Recipients("<jane@example.com>;<hidden@example.com>;<x@remote.test>;", 3);
  // Unlike the forward lists, this result keeps the brackets and the closing semicolon.
  EXPECT_EQ(GetBCCRecipient(*R), "<hidden@example.com>;<x@remote.test>;");
  // The recipients first received count when the record kept them.
  R->OriginalRecipient = "<team@example.com>;<list@example.com>;";
  // The original list replaces the current one: hidden@ and x@ no longer appear, and team@ is left
  // out because To names it.
  R->OriginalRecipients = 2;
  EXPECT_EQ(HandleResponseString(*R, "%%bcc_recipient%%", false, false), "<list@example.com>;");
}

}  // namespace
}  // namespace filters_test
