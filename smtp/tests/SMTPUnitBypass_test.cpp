// Bypass files as an administrator writes them: a table of entries against
// messages (addresses, masks, domains, groups, included files with a loop
// and a deep chain, empty and missing files, the local-domain marker), the
// DNS forms through a dnsmasq of the test, and the directory check.
#include <gtest/gtest.h>

#include <string>

#include "accounts/tests/AccountTestFixture.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitRecord.h"
#include "Components/Lib/MimeUnit.h"
#include "smtp/SPFSRSUnit.h"
#include "smtp/tests/SMTPDnsTestPeer.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using testsupport::WriteFileBytes;

// One message in the terms of the tables. From is written without angle brackets because Message()
// adds them, so an empty From becomes the null sender "<>". Rows that leave out the last two
// fields describe an unauthenticated client that is not local.
struct TMsg {
  std::string From;
  std::string Recipients;  // ";"-separated
  std::string IP;
  bool Auth = false;
  bool LocalIP = false;
};

class BypassTest : public accounts_test::AccountTest {
 protected:
  // The groups file behind the [friends] and [office] entries. The first group holds an address
  // and a domain mask, the second an IP mask, so the same bracket form is tried against addresses
  // and against clients.
  void SetUp() override {
    AccountTest::SetUp();
    WriteFileBytes(CommandUnit::ConfigPath + "groups.dat",
                   "[friends]\nfriend@partner.net\n*@trusted.org\n\n[office]\n198.51.100.*\n");
  }
  std::unique_ptr<TSMTPConnection> Message(const TMsg& M) {
    auto C = NewSMTPConnection();
    C->From.Assign("<" + M.From + ">");
    C->Recipient = M.Recipients;
    int N = M.Recipients.empty() ? 0 : 1;
    for (char Ch : M.Recipients) N += Ch == ';';
    C->Recipients = static_cast<uint16_t>(N);
    C->RemoteAddress.Assign(M.IP);
    C->Auth = M.Auth;
    C->IsLocalIP = M.LocalIP;
    return C;
  }
  /// True when the message matches the file (the check answers false).
  bool Bypassed(const std::string& FileText, const TMsg& M, const std::string& Recipient = {}) {
    // bypass.dat is rewritten on each call, so entries of an earlier row cannot decide a later
    // one. Files that it includes are left as the test wrote them.
    WriteFileBytes(CommandUnit::ConfigPath + "bypass.dat", FileText);
    auto C = Message(M);
    // The answer is taken before ResetData clears the record, and is inverted on return so that
    // the tables can read "true" as "matched".
    const bool R = CheckBypassFile(*C, "bypass.dat", Recipient, "");
    ResetData(*C, true, true);
    return !R;
  }
};

TEST_F(BypassTest, EntriesAgainstSendersRecipientsAndClients) {
  // The mixed case is deliberate: the entries that match this sender are in lower case, so those
  // rows hold only if case is ignored.
  const TMsg FromPartner{"Jane.Doe@Partner.NET", "info@example.com", "203.0.113.9"};
  // The sender is in example.com, the domain that the "l:" row counts as local, while both
  // recipients are elsewhere. The message therefore tells sender matches from recipient matches.
  const TMsg ToPartner{"info@example.com", "bob@partner.net;ann@other.org", "203.0.113.9"};
  const TMsg Extension{"x@remote.test", "ann+lists@example.com", "203.0.113.9"};
  const TMsg Stranger{"spam@bulk.test", "info@example.com", "203.0.113.9"};
  // Differs from Stranger only in the client address, which falls under the 198.51.100.* mask of
  // the [office] group.
  const TMsg Office{"spam@bulk.test", "info@example.com", "198.51.100.20"};
  // The fourth value sets Auth. Address and client are those of Stranger, so the "t:" rows differ
  // by authentication alone.
  const TMsg Trusted{"spam@bulk.test", "info@example.com", "203.0.113.9", true};
  struct TCase {
    const char* Name;
    std::string File;
    TMsg Msg;
    bool Bypassed;
    std::string Recipient = {};
  } Cases[] = {
      {"domain with @ matches the sender", "@partner.net\n", FromPartner, true},
      {"bare domain matches the sender", "partner.net\n", FromPartner, true},
      {"bare domain matches a recipient", "partner.net\n", ToPartner, true},
      {"full address matches only itself", "jane.doe@partner.net\n", FromPartner, true},
      {"another address of the domain", "john@partner.net\n", FromPartner, false},
      {"address mask", "j*@partner.*\n", FromPartner, true},
      {"sub-domain mask misses the domain itself", "*.partner.net\n", FromPartner, false},
      {"r: matches a recipient", "r:bob@partner.net\n", ToPartner, true},
      {"r: never the sender", "r:jane.doe@partner.net\n", FromPartner, false},
      {"s: never a recipient", "s:bob@partner.net\n", ToPartner, false},
      {"s: group expanded", "s:[friends]\n", {"x@trusted.org", "info@example.com", "203.0.113.9"}, true},
      {"r: group of strangers", "r:[friends]\n", Stranger, false},
      {"recipient extension is dropped", "r:ann@example.com\n", Extension, true},
      {"only the given recipient", "ann@other.org\n", ToPartner, false, "bob@partner.net"},
      {"IP address", "203.0.113.9\n", Stranger, true},
      {"IP mask", "203.0.113.*\n", Stranger, true},
      {"other IP", "203.0.114.9\n", Stranger, false},
      {"IP group", "[office]\n", Office, true},
      {"IP group, other client", "[office]\n", Stranger, false},
      {"x: marks an IP item", "x:203.0.113.9\n", Stranger, true},
      {"t: alone, authenticated", "t:\n", Trusted, true},
      {"t: alone, local IP", "t:\n", {"a@b.test", "info@example.com", "10.0.0.1", false, true}, true},
      {"t: alone, stranger", "t:\n", Stranger, false},
      {"l: local sender domain", "l:\n", ToPartner, true},
      {"l: remote sender domain", "l:\n", FromPartner, false},
      {"p: without a connection", "p:25\n", Stranger, false},
      {"comments and blank lines", "# trusted partners\n\n  // none yet\nbulk.test # the bulk mailer\n", Stranger,
       true},
      {"upper case entries", "BULK.TEST\n", Stranger, true},
      {"CR LF lines", "first.test\r\nbulk.test\r\n", Stranger, true},
      {"empty file", "", Stranger, false},
      {"comments only", "# nothing\n", Stranger, false},
      {"lone @ matches nothing", "@\n", Stranger, false},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Bypassed(C.File, C.Msg, C.Recipient), C.Bypassed) << C.Name;

  // This calls the check directly because Bypassed() would first write a file. True here means "no
  // match", the opposite sense of the table.
  auto M = Message(Stranger);
  EXPECT_TRUE(CheckBypassFile(*M, "missing.dat", "", "")) << "a missing file matches nothing";
  ResetData(*M, true, true);
}

TEST_F(BypassTest, IncludedFilesLoopsAndDepth) {
  const std::string Cfg = CommandUnit::ConfigPath;
  const TMsg Stranger{"spam@bulk.test", "info@example.com", "203.0.113.9"};
  // The way to the match is bypass.dat, inc1.dat, a reference back to bypass.dat that must be
  // passed over, then inc2.dat, its reference back to inc1.dat, and at last bulk.test. Giving up
  // at the first loop would miss the entry.
  WriteFileBytes(Cfg + "inc1.dat", "{bypass.dat}\nf:inc2.dat\n");
  WriteFileBytes(Cfg + "inc2.dat", "{inc1.dat}\nbulk.test\n");
  EXPECT_TRUE(Bypassed("{inc1.dat}\n", Stranger)) << "found two levels down, past the loop back";
  // With the sender's entry gone, the files only refer to one another, so the check has to end by
  // itself and report no match.
  WriteFileBytes(Cfg + "inc2.dat", "{inc1.dat}\n{bypass.dat}\n");
  EXPECT_FALSE(Bypassed("{inc1.dat}\n", Stranger)) << "a loop ends without a match";
  EXPECT_FALSE(Bypassed("{bypass.dat}\n", Stranger)) << "a file that includes itself is read once";
  EXPECT_FALSE(Bypassed("{missing.dat}\nf:gone.dat\n", Stranger));
  WriteFileBytes(Cfg + "abs.dat", "bulk.test\n");
  EXPECT_TRUE(Bypassed("f:" + Cfg + "abs.dat\n", Stranger)) << "absolute names";

  // A chain of files, each including the next; the last one lists the sender.
  auto Chain = [&](std::size_t Depth) {
    // For a Depth of 3, chain1 includes chain2, chain2 includes chain3, and chain3 holds the
    // entry. bypass.dat stands above them, so Depth + 1 files are read to reach it.
    for (std::size_t I = 1; I < Depth; ++I)
      WriteFileBytes(Cfg + "chain" + std::to_string(I) + ".dat", "{chain" + std::to_string(I + 1) + ".dat}\n");
    WriteFileBytes(Cfg + "chain" + std::to_string(Depth) + ".dat", "bulk.test\n");
    return Bypassed("{chain1.dat}\n", Stranger);
  };
  // The two depths lie on either side of BypassNestingMax, and the limit itself is not tried.
  // Files left by the shorter chain do no harm, because the longer one overwrites them all,
  // including the file that held the entry.
  EXPECT_TRUE(Chain(BypassNestingMax - 1));
  EXPECT_FALSE(Chain(BypassNestingMax + 1)) << "the chain is cut at its named depth";
}

TEST_F(BypassTest, LocalMarkerFile) {
  const std::string Cfg = CommandUnit::ConfigPath;
  // The marker's name is the bypass file's name followed by ".local.dat". It is empty here, so its
  // presence alone makes the difference: a message matches when sender and recipient are both in
  // example.com, and one remote side is enough to miss.
  WriteFileBytes(Cfg + "bypass.dat.local.dat", "");
  EXPECT_TRUE(Bypassed("# nothing listed\n", {"ann@example.com", "bob+x@example.com", "203.0.113.9"}));
  EXPECT_FALSE(Bypassed("# nothing listed\n", {"ann@example.com", "bob@other.org", "203.0.113.9"}));
  EXPECT_FALSE(Bypassed("# nothing listed\n", {"ann@remote.test", "bob@remote.test", "203.0.113.9"}));
  EXPECT_FALSE(Bypassed("# nothing listed\n", {"", "bob@example.com", "203.0.113.9"})) << "null sender";
}

TEST_F(BypassTest, DirectoryCheckOfAnAddress) {
  const std::string Cfg = CommandUnit::ConfigPath;
  WriteFileBytes(Cfg + "ldapbypass.dat", "hidden@example.com\n@secret.example.com\n");
  // As in CheckBypassFile, false means that the address is listed. The file is given once by full
  // path and then by bare name, which has to be found in the configuration folder.
  EXPECT_FALSE(CheckLDAPBypass("hidden@example.com", Cfg + "ldapbypass.dat"));
  EXPECT_FALSE(CheckLDAPBypass("Any@Secret.Example.com", "ldapbypass.dat"));
  EXPECT_TRUE(CheckLDAPBypass("shown@example.com", "ldapbypass.dat"));
  EXPECT_TRUE(CheckLDAPBypass("shown@example.com", "missing.dat"));
}

TEST_F(BypassTest, MembersOnlyListsAndReturnPaths) {
  using StructureUnit::MailServer;
  // The key must equal the one passed to SRS_UpdateReturnPath below, or the genuine return path
  // would not verify.
  MailServer.SRSKey.Assign("list-test-key");
  Save("example.com", accounts_test::MakeUser("ann"));
  Save("other.org", accounts_test::MakeUser("olga"));
  // The cases below expect the entries ending in 2 and 3 to be allowed to post and the one ending
  // in 1 to be refused.
  WriteFileBytes(CommandUnit::ConfigPath + "example.com/team.txt",
                 "member@partner.net;2\nreader@partner.net;1\n*@trusted.org;3\nann@example.com\n");
  auto List = accounts_test::MakeUser("team", "", StructureUnit::aaMailingList);
  List.MailingListFile.Assign("example.com/team.txt");
  List.SendAllLists = StructureUnit::alListFile;
  // List is captured by reference, so the later changes to SendAllLists and MailingListFile take
  // effect in the next call.
  auto Posts = [&](const std::string& From) {
    auto C = NewSMTPConnection();
    C->From.Assign("<" + From + ">");
    const bool R = CheckMembers(*C, List, "team@example.com");
    ResetData(*C, true, true);
    return R;
  };
  const std::string Genuine = MimeUnit::ValidateEmail(
      SPFSRSUnit::SRS_UpdateReturnPath("list-test-key", "<member@partner.net>", "example.com"), true);
  ASSERT_NE(Genuine.find("SRS0"), std::string::npos) << Genuine;
  std::string Forged = Genuine;
  // An SRS0 address has the form SRS0=hash=time=domain=user, so the character after the first "="
  // is the first of the hash. Changing it leaves the member's address readable but breaks the
  // proof.
  const std::size_t Hash = Forged.find('=') + 1;
  Forged[Hash] = Forged[Hash] == 'a' ? 'b' : 'a';
  struct TCase {
    std::string From;
    bool May;
  } Cases[] = {
      {"member@partner.net", true},   {"Member@Partner.NET", true}, {"reader@partner.net", false},
      {"x@trusted.org", true},        {"stranger@bulk.test", false}, {"", false},
      {Genuine, true},                {Forged, false},
      {"SRS0=0000=AA=partner.net=member@example.com", false},
  };
  for (const TCase& T : Cases) EXPECT_EQ(Posts(T.From), T.May) << T.From;

  // From here the member file no longer counts: alDomain admits a local account of the list's own
  // domain, and alAll also admits one of another local domain.
  List.SendAllLists = StructureUnit::alDomain;
  EXPECT_TRUE(Posts("ann@example.com"));
  EXPECT_FALSE(Posts("olga@other.org")) << "a local account of another domain";
  EXPECT_FALSE(Posts("member@partner.net")) << "a remote sender";
  List.SendAllLists = StructureUnit::alAll;
  EXPECT_TRUE(Posts("olga@other.org"));
  List.SendAllLists = StructureUnit::alListFile;
  List.MailingListFile.Assign("../../etc/passwd");
  EXPECT_FALSE(Posts("member@partner.net")) << "member files stay in the configuration folder";
}

/// dnsmasq answering a host name and a block-list zone that lists
/// 127.0.0.2.
class BypassDNSTest : public BypassTest {
 protected:
  static void SetUpTestSuite() { Dns = new TSMTPDnsPeer(
        "local=/zt.test/\n"
        "host-record=relay.zt.test,203.0.113.9\n"
        "host-record=2.0.0.127.bl.zt.test,127.0.0.2\n"); }
  static void TearDownTestSuite() {
    delete Dns;
    Dns = nullptr;
  }
  void SetUp() override {
    BypassTest::SetUp();
    // A failed assertion here skips the test body, but gtest still runs TearDown, so Withdraw may
    // be called without a Publish before it.
    ASSERT_TRUE(Dns->Ok()) << Dns->Log();
    Dns->Publish();
  }
  void TearDown() override {
    TSMTPDnsPeer::Withdraw();
    BypassTest::TearDown();
  }
  static TSMTPDnsPeer* Dns;
};
TSMTPDnsPeer* BypassDNSTest::Dns = nullptr;

TEST_F(BypassDNSTest, HostNamesAndBlockListZones) {
  // An "a:" entry matches when the host name resolves to the client's address. The next two lines
  // change the client and then the name, and each change alone loses the match.
  EXPECT_TRUE(Bypassed("a:relay.zt.test\n", {"x@bulk.test", "info@example.com", "203.0.113.9"}));
  EXPECT_FALSE(Bypassed("a:relay.zt.test\n", {"x@bulk.test", "info@example.com", "203.0.113.10"}));
  EXPECT_FALSE(Bypassed("a:missing.zt.test\n", {"x@bulk.test", "info@example.com", "203.0.113.9"}));
  EXPECT_TRUE(Bypassed("w:bl.zt.test\n", {"x@bulk.test", "info@example.com", "127.0.0.2"}));
  EXPECT_FALSE(Bypassed("w:bl.zt.test\n", {"x@bulk.test", "info@example.com", "127.0.0.3"}));
}

}  // namespace
}  // namespace smtp_test
