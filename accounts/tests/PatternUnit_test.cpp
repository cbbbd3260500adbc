/*
 * Checks how addresses, IPs and texts are matched against named groups in groups.dat and against
 * pattern files with one mask per line. The fixture points the global configuration path at a
 * fresh temporary folder, so a test first writes its files there and then queries them by group
 * name or full path. Lookups and expansions follow references from group to group and file to
 * file, which is why many cases build loops, repeats or deep chains and check that the walk ends
 * with the right answer. Parsed files are kept in a shared list and handed out with a reference
 * count, and a file changed on disk must be read again. The last tests reach the same groups
 * through the firewall and column checks.
 */
#include "accounts/PatternUnit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "testsupport/Files.h"

namespace {

namespace fs = std::filesystem;
using namespace PatternUnit;

class PatternTest : public ::testing::Test {
 protected:
  // ConfigPath and the pattern list are process-wide. The old path is saved before it is replaced,
  // and the list is emptied so that nothing parsed for an earlier folder is found. Root ends in a
  // slash because file names are appended to it directly.
  void SetUp() override {
    char Tmpl[] = "/tmp/patterns-XXXXXX";
    ASSERT_NE(mkdtemp(Tmpl), nullptr);
    Root = std::string(Tmpl) + "/";
    SavedConfigPath = CommandUnit::ConfigPath;
    CommandUnit::ConfigPath = Root;
    ClearPatternList();
  }
  void TearDown() override {
    ClearPatternList();
    CommandUnit::ConfigPath = SavedConfigPath;
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next lookup. Binary mode keeps "\r\n" and "\n" exactly as the test wrote them.
  void Write(const std::string& Name, const std::string& Text) {
    std::ofstream(Root + Name, std::ios::binary | std::ios::trunc) << Text;
  }
  // Looks up a group by name: the first flag is false here, while the pattern file tests pass true
  // together with a file path.
  bool In(std::string_view Item, std::string_view Group, std::string_view IP = {}) {
    return IsInPattern(Item, Group, IP, false, false, false, false, nullptr);
  }

  std::string Root, SavedConfigPath;
};

// A blank line ends a block, so a bracketed name directly below other lines is a reference and not
// a new header. Here [trusted] refers to [friends] and to itself, and [Friends] refers to itself,
// to [others] and to a file. The header with other letter case and a trailing remark, and the
// blank line made of "\r\n", must be read like the plain forms.
const char GroupsDat[] =
    "[trusted]\n"
    "*.example.org\n"
    "boss@partner.net\n"
    "192.168.1.1-50\n"
    "10.0.*.*\n"
    "[friends]\n"
    "[trusted]\n"
    "\n"
    "[Friends] // the header of a block\n"
    "alice@home.org\n"
    "[friends]\n"
    "[others]\n"
    "{extra.txt}\n"
    "\n"
    "[others]\n"
    "bob@b?b.com\n"
    "\r\n"
    "[empty]\n";

// A reference needs both brackets and a letter right after the first one, so "[T1]" passes and
// "[1abc]" does not. IsAnyPattern is looser: the unclosed "[b" is enough for it.
TEST_F(PatternTest, GroupReferenceRecognised) {
  struct { const char* Text; bool Pattern; } Cases[] = {
      {"[trusted]", true}, {"[T1]", true}, {"[1abc]", false}, {"[]", false},
      {"[a", false},       {"a]", false},  {"", false},       {"x[a]", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(IsPattern(C.Text), C.Pattern) << C.Text;
  EXPECT_TRUE(IsAnyPattern("a;[b"));
  EXPECT_FALSE(IsAnyPattern("a;b"));
}

TEST_F(PatternTest, MembershipTable) {
  Write("groups.dat", GroupsDat);
  Write("extra.txt", "# listed one per line\n\nlisted@far.away\n");
  struct { const char* Item; const char* Group; const char* IP; bool Member; } Cases[] = {
      // Masks without "@" test the domain part, with "@" the whole address.
      {"joe@mail.example.org", "[trusted]", "", true},
      {"joe@example.com", "[trusted]", "", false},
      {"boss@partner.net", "[TRUSTED]", "", true},
      {"other@partner.net", "[trusted]", "", false},
      {"partner.net", "[trusted]", "", false},
      // Ranges and wildcard addresses take FIP, or FItem when FIP is empty.
      {"joe@nowhere.net", "[trusted]", "192.168.1.20", true},
      {"joe@nowhere.net", "[trusted]", "192.168.1.51", false},
      {"", "[trusted]", "10.0.7.9", true},
      {"10.0.3.4", "[trusted]", "", true},
      {"joe@10.0.3.4", "[trusted]", "", false},
      // Nested groups, a group holding itself, cycles, file references.
      {"alice@home.org", "[friends]", "", true},
      {"joe@mail.example.org", "[friends]", "", false},
      {"alice@home.org", "[trusted]", "", true},
      {"bob@bob.com", "[friends]", "", true},
      {"listed@far.away", "[friends]", "", true},
      {"listed@far.away", "[others]", "", false},
      {"nobody@home.org", "[friends]", "", false},
      // Missing groups, empty input.
      {"alice@home.org", "[missing]", "", false},
      {"alice@home.org", "[empty]", "", false},
      {"alice@home.org", "", "", false},
      {"", "[friends]", "", false},
  };
  for (const auto& C : Cases) EXPECT_EQ(In(C.Item, C.Group, C.IP), C.Member) << C.Item << " in " << C.Group << " ip " << C.IP;
}

// The two files refer to each other, so finding the address in nested.txt also shows that the loop
// between files ends.
TEST_F(PatternTest, PatternFileAndStringMode) {
  Write("words.txt", "free money\n\n*.spam.test\n{nested.txt}\n");
  Write("nested.txt", "{words.txt}\ndeep@x.test\n");
  const std::string File = Root + "words.txt";
  EXPECT_TRUE(IsInPattern("a@host.spam.test", File, "", true, false, false, false, nullptr));
  EXPECT_TRUE(IsInPattern("deep@x.test", File, "", true, false, false, false, nullptr));
  EXPECT_FALSE(IsInPattern("a@spam.tes", File, "", true, false, false, false, nullptr));
  // String mode: a line found anywhere in the text.
  EXPECT_TRUE(IsInPattern("Get FREE MONEY now", File, "", true, true, false, false, nullptr));
  // The next two calls each switch on one more flag. The first makes letter case count, so "FREE
  // MONEY" no longer meets "free money". The second asks for whole words, so the match inside
  // "carefree moneys" is refused.
  EXPECT_FALSE(IsInPattern("Get FREE MONEY now", File, "", true, true, true, false, nullptr));
  EXPECT_FALSE(IsInPattern("carefree moneys", File, "", true, true, false, true, nullptr));
  TPatternItem* Used = reinterpret_cast<TPatternItem*>(1);  // must be cleared
  EXPECT_FALSE(IsInPattern("x", Root + "absent.txt", "", true, false, false, false, nullptr));
  EXPECT_FALSE(IsInPattern("", File, "", true, false, false, false, &Used));
  EXPECT_EQ(Used, nullptr);
}

// ExpandPattern puts the delimiter after every entry, the last one included, while
// ExpandPatternList returns a list without a trailing delimiter. An unknown group disappears from
// the list together with its delimiter. In the comma case the entry is "[others];r", and the text
// after the semicolon is dropped.
TEST_F(PatternTest, Expansion) {
  Write("groups.dat", GroupsDat);
  EXPECT_EQ(ExpandPattern("[others]", ';'), "bob@b?b.com;");
  // A group listing itself adds nothing; nested groups in file order; the
  // cycle back to [trusted] ends.
  EXPECT_EQ(ExpandPattern("[Friends]", ';'),
            "alice@home.org;bob@b?b.com;{extra.txt};");
  EXPECT_EQ(ExpandPattern("[trusted]", ','),
            "*.example.org,boss@partner.net,192.168.1.1-50,10.0.*.*,alice@home.org,bob@b?b.com,"
            "{extra.txt},");
  EXPECT_EQ(ExpandPattern("[missing]", ';'), "");
  EXPECT_EQ(ExpandPatternList("a@b.c;[others];x@y.z", ';'), "a@b.c;bob@b?b.com;x@y.z");
  EXPECT_EQ(ExpandPatternList("a@b.c;[nope]", ';'), "a@b.c");
  EXPECT_EQ(ExpandPatternList("no groups;here", ';'), "no groups;here");
  EXPECT_EQ(ExpandPatternList("a=1,[others];r,b", ','), "a=1,bob@b?b.com,b");
}

// The "# note" line ends [g] for membership and expansion, yet the parsed Hash still holds both
// addresses. GetItemGroups works from that wider view and ignores case, so it reports [g] for the
// second address, and [h] because [h] refers to [g].
TEST_F(PatternTest, CommentOnlyLineEndsBlockButNotHashes) {
  Write("groups.dat", "[g]\na@x.test\n# note\nb@x.test\n\n[h]\n[g]\n");
  EXPECT_TRUE(In("a@x.test", "[g]"));
  EXPECT_FALSE(In("b@x.test", "[g]"));
  EXPECT_EQ(ExpandPattern("[g]", ';'), "a@x.test;");
  TPatternItem* Item = GetPatternItem(Root + "groups.dat");
  ASSERT_NE(Item, nullptr);
  EXPECT_EQ(Item->Hash["[g]"], (std::vector<std::string>{"a@x.test", "b@x.test"}));
  std::vector<std::string> Groups;
  Item->GetItemGroups("B@X.TEST", Groups);
  EXPECT_EQ(Groups, (std::vector<std::string>{"[g]", "[h]"}));
  // GetPatternItem gives the caller a reference that must be released. A true result means it was
  // the last one, and the caller then has to delete the item.
  if (Item->Release()) delete Item;
}

TEST_F(PatternTest, ChangedFileIsReadAgain) {
  Write("groups.dat", "[g]\na@x.test\n");
  TPatternItem* Held = GetPatternItem(Root + "groups.dat");
  ASSERT_NE(Held, nullptr);
  EXPECT_TRUE(In("a@x.test", "[g]"));
  Write("groups.dat", "[g]\nbb@x.test\n");  // same second, other size
  EXPECT_FALSE(In("a@x.test", "[g]"));
  EXPECT_TRUE(In("bb@x.test", "[g]"));
  // The replaced item stays whole for the user who still holds it.
  EXPECT_EQ(Held->List.at(1), "a@x.test");
  EXPECT_TRUE(Held->Release());
  delete Held;
  fs::remove(Root + "groups.dat");
  EXPECT_FALSE(In("bb@x.test", "[g]"));
}

// Each group holds the next one, so [g190] is ten steps from the address and [g0] is two hundred.
// The walk must give up on the long chain with a plain false.
TEST_F(PatternTest, DeepNestingIsBounded) {
  std::string Text;
  for (int i = 0; i < 200; ++i) Text += "[g" + std::to_string(i) + "]\n[g" + std::to_string(i + 1) + "]\n\n";
  Text += "[g200]\nend@x.test\n";
  Write("groups.dat", Text);
  EXPECT_TRUE(In("end@x.test", "[g190]"));
  EXPECT_FALSE(In("end@x.test", "[g0]"));  // deeper than the nesting bound
  EXPECT_EQ(ExpandPattern("[g195]", ';'), "end@x.test;");
}

TEST_F(PatternTest, RepeatedReferencesAreWalkedOnce) {
  // Every group names the next one twice: walked naively, the last group
  // would be reached 2^30 times.
  std::string Text;
  for (int i = 0; i < 30; ++i) {
    const std::string Next = "[d" + std::to_string(i + 1) + "]";
    Text += "[d" + std::to_string(i) + "]\n" + Next + "\n" + Next + "\n\n";
  }
  Text += "[d30]\nlast@x.test\n";
  Write("groups.dat", Text);
  // The miss is the costly case, because a hit may stop early while a miss has to exhaust every
  // reference. The expansion also lists the address once, despite the doubled references.
  EXPECT_FALSE(In("other@x.test", "[d0]"));
  EXPECT_TRUE(In("last@x.test", "[d0]"));
  EXPECT_EQ(ExpandPattern("[d0]", ';'), "last@x.test;");
}

// Neither queried IP equals a listed address, so each lookup must follow the loop through both
// kinds of reference and still return false.
TEST_F(PatternTest, GroupsNamingEachOtherThroughAddressLinesEnd) {
  // Each group names the other directly and through an IPv6 address line
  // (an address list whose items may be groups again).
  Write("groups.dat",
        "[a]\n::1;[b]\n[b]\n\n"
        "[b]\n[::1];[a]\n::2;[a]\n[a]\n\n"
        "[c]\n::1;[d]\n\n"
        "[d]\n10.1.2.*\n");
  for (const char* IP : {"10.1.2.3", "::3"}) {
    SCOPED_TRACE(IP);
    EXPECT_FALSE(In("x@y.test", "[a]", IP));
    EXPECT_FALSE(In(IP, "[b]"));
    EXPECT_FALSE(CommandUnit::CheckFirewall(IP, ServicesFuncUnit::stNone, "[a]"));
  }
  // Address lines are copied as they stand, without expanding the groups inside them. That holds
  // for "[::1];[a]" too, although it begins and ends with a bracket.
  EXPECT_EQ(ExpandPattern("[a]", ';'), "::1;[b];[::1];[a];::2;[a];");
  // A group reached through an address line still counts.
  EXPECT_TRUE(In("x@y.test", "[c]", "10.1.2.3"));
  EXPECT_FALSE(In("x@y.test", "[c]", "10.1.3.3"));
}

// The server settings and the install path are global, so they are copied first and put back
// before the final check. The error code overload turns a missing log folder into an empty loop,
// and the test then fails on the text instead of throwing. The expected message stops before the
// group name, so either group may be the one reported.
TEST_F(PatternTest, ALoopIsLogged) {
  const auto Saved = std::make_unique<StructureUnit::TMailServer>(StructureUnit::MailServer);
  const std::string SavedInstall = CommandUnit::InstallPath;
  CommandUnit::InstallPath = Root;
  StructureUnit::MailServer.LogPath.Assign("logs\\");
  StructureUnit::MailServer.MaintenanceLogging = StructureUnit::ltDebug;
  Write("groups.dat", "[a]\n::1;[b]\n\n[b]\n::1;[a]\n");
  EXPECT_FALSE(In("x@y.test", "[a]", "10.1.2.3"));
  std::string Logs;
  std::error_code EC;
  for (auto& E : fs::recursive_directory_iterator(Root + "logs", EC))
    if (E.is_regular_file()) Logs += testsupport::ReadFileBytes(E.path().string());
  StructureUnit::MailServer = *Saved;
  CommandUnit::InstallPath = SavedInstall;
  EXPECT_NE(Logs.find("Pattern groups: a loop of references through ["), std::string::npos)
      << Logs;
}

// The same group serves e-mail addresses by domain mask and IPs by wildcard. With the third
// argument false, an address that the mask covers is no longer accepted.
TEST_F(PatternTest, AccessListsUseGroups) {
  Write("groups.dat", "[office]\n192.168.7.*\n*.corp.test\n");
  EXPECT_TRUE(CommandUnit::CompareColumnItems("Joe@Mail.Corp.Test", "x;[office]", true, false));
  EXPECT_FALSE(CommandUnit::CompareColumnItems("joe@corp.example", "[office]", true, false));
  EXPECT_FALSE(CommandUnit::CompareColumnItems("joe@mail.corp.test", "[office]", false, false));
  EXPECT_TRUE(CommandUnit::CheckFirewall("192.168.7.12", ServicesFuncUnit::stNone, "[office]"));
  EXPECT_FALSE(CommandUnit::CheckFirewall("192.168.8.12", ServicesFuncUnit::stNone, "[office]"));
}

}  // namespace
