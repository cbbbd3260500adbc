// The dial plan's file "siprules.dat": every rule kind, extensions and
// devices read and written back, personal rules, group expansion, reading
// while another thread loads, and devices logging in with Basic and digest
// credentials (digest answers computed by Python's hashlib).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Components/Lib/Base64.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "testsupport/RunTool.h"
#include "voip/SIPRules.h"
#include "voip/SIPUnit.h"

namespace fs = std::filesystem;
using namespace SIPUnit;

namespace {

// A dial plan as the administration writes it: one rule of each kind, a
// user extension with a range, groups, and devices.
constexpr const char* PlanXML = R"(<RULES>
  <RULE>
    <TITLE>Office hours to reception</TITLE>
    <NUMBER>^0$</NUMBER>
    <TARGET>[200]</TARGET>
    <TIME>mon-fri 08:00-17:00</TIME>
    <FORWARDTIME>20</FORWARDTIME>
    <FORWARDTIMETARGET>voicemail@example.com</FORWARDTIMETARGET>
  </RULE>
  <RULE>
    <INACTIVE>yes</INACTIVE>
    <TITLE>Hunt sales</TITLE>
    <NUMBER>500</NUMBER>
    <REGEX>0</REGEX>
    <TARGET>101;102;103</TARGET>
    <FORWARDTIME>15</FORWARDTIME>
    <TYPE>1</TYPE>
  </RULE>
  <RULE>
    <INACTIVE>TRUE</INACTIVE>
    <NUMBER>*7</NUMBER>
    <REGEX>2</REGEX>
    <STRIPNUMBER>1</STRIPNUMBER>
    <TYPE>2</TYPE>
  </RULE>
  <RULE>
    <INACTIVE>2</INACTIVE>
    <NUMBER>*66</NUMBER>
    <REGEX>2</REGEX>
    <TYPE>3</TYPE>
  </RULE>
  <RULE>
    <INACTIVE>0</INACTIVE>
    <NUMBER>*8</NUMBER>
    <REGEX>4</REGEX>
    <URINOTREGISTERED>true</URINOTREGISTERED>
    <OWNER>alice@example.com</OWNER>
    <TYPE>4</TYPE>
  </RULE>
  <DEVICE>
    <TITLE>Lobby phone</TITLE>
    <LOGIN>Lobby</LOGIN>
    <PASS>lobby:secret</PASS>
    <NUMBER>101</NUMBER>
    <IP>LocalIP</IP>
    <NOTE>by the door</NOTE>
  </DEVICE>
  <EXTENSION>
    <TITLE>Alice</TITLE>
    <NUMBER>101</NUMBER>
    <CALLERID>Alice Smith &lt;alice&gt;</CALLERID>
    <CALLFORWARDING>bob@example.com</CALLFORWARDING>
    <EMAIL>alice@example.com</EMAIL>
  </EXTENSION>
  <EXTENSION>
    <TITLE>Reception</TITLE>
    <TYPE>1</TYPE>
    <NUMBER>200</NUMBER>
    <MEMBERS>101;[300]</MEMBERS>
  </EXTENSION>
  <EXTENSION>
    <TYPE>1</TYPE>
    <NUMBER>300</NUMBER>
    <MEMBERS>102</MEMBERS>
  </EXTENSION>
  <DEVICE>
    <TITLE>Range phone</TITLE>
    <LOGIN>range</LOGIN>
    <PASS>r4nge</PASS>
    <NUMBER>700-702</NUMBER>
    <CALLERID>Front desk</CALLERID>
  </DEVICE>
  <UNKNOWN><TITLE>skipped</TITLE></UNKNOWN>
</RULES>
)";

// A file that is missing or cannot be opened reads as an empty string, so a test that cares must
// check for existence on its own.
std::string ReadAll(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}
// Binary mode keeps line ends and control bytes exactly as given, and the stream is closed on
// return, so the file is complete before the code under test reads it.
void WriteAll(const std::string& Name, std::string_view Text) {
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out << Text;
}

// Gives each test its own configuration directory, one domain, an empty plan and a fresh location
// service. The code under test works on process-wide variables, so TearDown puts these back for
// the tests that follow.
class SIPRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A full copy of the global settings, since tests such as the one for the meeting service
    // change them.
    Saved = std::make_unique<StructureUnit::TMailServer>(StructureUnit::MailServer);
    // Process id and test name keep runs side by side apart; the directory is still emptied first,
    // in case an earlier process with the same id left files.
    Root = (fs::temp_directory_path() / ("siprules_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(Root);
    fs::create_directories(Root + "/config");
    // The closing slash is needed, because File() appends the name directly.
    CommandUnit::ConfigPath = Root + "/config/";
    DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>();
    DomainUnit::DomainList->push_back(DomainUnit::MakeDomainEntry("example.com"));
    DomainUnit::LoadDomainTables();
    SIPRules.Set(nullptr);
    // This value differs from any real file time and from the -1 kept for a missing file, so the
    // first CheckRules of a test looks at the file even if the previous test wrote its own in the
    // same moment.
    SIPRulesTimeStamp = INT64_MIN;  // file times have a two-second grain
    // The service is a member of the fixture, so the global pointer is valid only until TearDown
    // clears it.
    SIPLocationService = &Service;
  }
  void TearDown() override {
    SIPLocationService = nullptr;
    SIPRules.Set(nullptr);
    DomainUnit::DomainList.reset();
    // Run again after the list is gone, so that the tables do not go on describing example.com.
    DomainUnit::LoadDomainTables();
    // This copies raw bytes, so it depends on TMailServer having no member that owns memory: such
    // a member would end up owned twice.
    std::memcpy(static_cast<void*>(&StructureUnit::MailServer), Saved.get(), sizeof(StructureUnit::TMailServer));
    CommandUnit::ConfigPath.clear();
    fs::remove_all(Root);
  }
  // Built from ConfigPath on each call, so it names the test's file only between SetUp and
  // TearDown.
  std::string File() const { return CommandUnit::ConfigPath + "siprules.dat"; }

  std::unique_ptr<StructureUnit::TMailServer> Saved;
  std::string Root;
  TSIPLocationService Service;
};

TEST_F(SIPRulesTest, EveryRuleKindExtensionsAndDevicesReadAndWrittenBack) {
  WriteAll(File(), PlanXML);
  // The first call finds a new file time, loads the plan and returns true. The second sees the
  // same time and returns false, so the result means "read just now", not "a plan exists".
  ASSERT_TRUE(TSIPRulesObject::CheckRules());
  EXPECT_FALSE(TSIPRulesObject::CheckRules());  // unchanged file: not read again
  // D is a snapshot that stays as it is while the file is saved and loaded again below; the
  // reloaded plan is compared with it.
  auto D = SIPRules.Get();
  ASSERT_EQ(D->Rules.size(), 5u);
  ASSERT_EQ(D->Extensions.size(), 3u);
  ASSERT_EQ(D->Devices.size(), 2u);

  const TSIPRule& R0 = D->Rules[0];
  // The first rule has no INACTIVE element, and that means active.
  EXPECT_TRUE(R0.Active);
  EXPECT_EQ(R0.Regex, siprMatches);  // no REGEX element
  // A rule without a TYPE element gets the first kind. Saving then writes it out as 0, which the
  // Python check below sees.
  EXPECT_EQ(R0.Type_, srdSimultaneous);
  EXPECT_EQ(R0.Title, "Office hours to reception");
  EXPECT_EQ(R0.Time, "mon-fri 08:00-17:00");
  EXPECT_EQ(R0.ForwardTime, 20);
  // The same time as a fraction of a day: 20 seconds of 86400 is about 0.00023.
  EXPECT_DOUBLE_EQ(R0._ForwardDateTime, 20 / 86400.0);
  EXPECT_EQ(R0.ForwardTimeTarget, "voicemail@example.com");
  const TSIPRule& R1 = D->Rules[1];
  // INACTIVE is read loosely: "yes", "TRUE" and "2" all switch a rule off, while "0" in the last
  // rule leaves it on.
  EXPECT_FALSE(R1.Active);  // "yes"
  EXPECT_EQ(R1.Regex, siprEquals);
  EXPECT_EQ(R1.Type_, srdRoundRobin);
  EXPECT_FALSE(D->Rules[2].Active);  // "TRUE"
  EXPECT_TRUE(D->Rules[2].StripNumber);
  EXPECT_EQ(D->Rules[2].Type_, srdCallTransfer);
  EXPECT_FALSE(D->Rules[3].Active);  // "2"
  EXPECT_EQ(D->Rules[3].Type_, srdRedial);
  EXPECT_TRUE(D->Rules[4].Active);
  EXPECT_TRUE(D->Rules[4].URINotRegistered);
  EXPECT_EQ(D->Rules[4].Regex, siprContains);
  EXPECT_EQ(D->Rules[4].Type_, srdCallPickup);
  EXPECT_EQ(D->Rules[4].Owner, "alice@example.com");

  EXPECT_EQ(D->Extensions[1].Type_, sntGroup);
  // The file holds &lt; and &gt;, which are decoded on reading and must be encoded again on
  // saving.
  EXPECT_EQ(D->Extensions[0].CallerID, "Alice Smith <alice>");

  // The lobby phone stands before its extension in the file and still
  // finds it.
  const TSIPDevice& Lobby = D->Devices[0];
  // The file says "Lobby": logins are put into lower case when they are read.
  EXPECT_EQ(Lobby.Login, "lobby");
  // An index into Extensions, found by the device's NUMBER 101. Devices can be linked only when
  // the extensions are known, so the order of the elements in the file must not matter.
  EXPECT_EQ(Lobby._UserIndex, 0);
  EXPECT_EQ(Lobby._User, "101");
  // Taken over from the extension, as the device itself has no such element.
  EXPECT_EQ(Lobby._CallForwarding, "bob@example.com");
  // Made from the extension's caller ID "Alice Smith <alice>": the name is quoted, and the bare
  // "alice" gets the domain.
  EXPECT_EQ(Lobby._SIPURIFrom, "\"Alice Smith\" <sip:alice@example.com>");
  // The plain password is replaced on loading by a hash that is bound to the realm, and the realm
  // is kept in front of it.
  EXPECT_EQ(Lobby.Pass.rfind("{HA1}example.com:", 0), 0u) << Lobby.Pass;
  const TSIPDevice& Range = D->Devices[1];
  // The range 700-702 is no extension's number, so there is no index. Its numbers are listed one
  // by one instead, with a semicolon after each, the last included.
  EXPECT_EQ(Range._UserIndex, -1);
  EXPECT_EQ(Range._User, "700;701;702;");
  // A caller ID without angle brackets is used whole as the user part, its space included.
  EXPECT_EQ(Range._SIPURIFrom, "<sip:Front desk@example.com>");

  // Written back: rules, then extensions, then devices; read back the same.
  ASSERT_TRUE(TSIPRulesObject::Save(File(), SIPRules));
  // The name of a temporary file, which must be gone once the save has succeeded.
  EXPECT_FALSE(fs::exists(File() + ".tmpmvx"));
  const std::string Text = ReadAll(File());
  // Saving writes the hashes made on loading, so the first save also removes plain passwords that
  // were typed into the file.
  EXPECT_EQ(Text.find("lobby:secret"), std::string::npos) << "no password in the clear";
  EXPECT_EQ(Text.find("r4nge"), std::string::npos);
  // Elements the reader does not know are lost on the first save.
  EXPECT_EQ(Text.find("UNKNOWN"), std::string::npos);
  // The last rule before the first extension, and the last extension before the first device,
  // proves the grouping. In PlanXML one device stands ahead of the extensions.
  EXPECT_LT(Text.rfind("<RULE>"), Text.find("<EXTENSION>"));
  EXPECT_LT(Text.rfind("<EXTENSION>"), Text.find("<DEVICE>"));
  // An empty field is not written; the always-written ones are.
  EXPECT_EQ(Text.find("<TITLE></TITLE>"), std::string::npos);

  // A second reader of the written file: Python's ElementTree.
  std::string Out;
  // The script prints the root with the order of its children, the TYPE of each rule, the title of
  // the third rule and the first caller ID. findtext gives its second argument where an element is
  // missing.
  ASSERT_EQ(testsupport::RunTool({"python3", "-c",
                                  "import sys,xml.etree.ElementTree as E\n"
                                  "r=E.parse(sys.argv[1]).getroot()\n"
                                  "print(r.tag, ','.join(c.tag for c in r))\n"
                                  "print(';'.join(c.findtext('TYPE','-') for c in r.findall('RULE')))\n"
                                  "print(r.findall('RULE')[2].findtext('TITLE','none'))\n"
                                  "print(r.findall('EXTENSION')[0].findtext('CALLERID'))\n",
                                  File()},
                                 &Out),
            0)
      << Out;
  // The first TYPE is 0 although PlanXML had none there, and the third rule shows "none" because
  // its empty title was left out.
  EXPECT_EQ(Out,
            "RULES RULE,RULE,RULE,RULE,RULE,EXTENSION,EXTENSION,EXTENSION,DEVICE,DEVICE\n"
            "0;1;2;3;4\nnone\nAlice Smith <alice>\n");

  // A second rules object takes the reloaded plan, so that old and new can be compared field by
  // field.
  TSIPRules Again;
  ASSERT_TRUE(TSIPRulesObject::Load(File(), Again));
  auto A = Again.Get();
  ASSERT_EQ(A->Rules.size(), 5u);
  for (std::size_t I = 0; I < 5; ++I) {
    // _ForwardDateTime is not among the compared fields; it follows from ForwardTime.
    const TSIPRule& X = D->Rules[I];
    const TSIPRule& Y = A->Rules[I];
    EXPECT_EQ(std::tie(X.Active, X.Type_, X.Regex, X.StripNumber, X.URINotRegistered, X.Title, X.Number, X.Owner,
                       X.Time, X.Target, X.ForwardTime, X.ForwardTimeTarget),
              std::tie(Y.Active, Y.Type_, Y.Regex, Y.StripNumber, Y.URINotRegistered, Y.Title, Y.Number, Y.Owner,
                       Y.Time, Y.Target, Y.ForwardTime, Y.ForwardTimeTarget))
        << I;
  }
  ASSERT_EQ(A->Devices.size(), 2u);
  // Hashing the value a second time would lock the phone out after the first save and reload.
  EXPECT_EQ(A->Devices[0].Pass, Lobby.Pass);  // an HA1 value is kept as it is
  EXPECT_EQ(A->Devices[1].Note, "");
  EXPECT_EQ(A->Devices[0].Note, "by the door");
  EXPECT_EQ(A->Extensions[2].Members, "102");
}

TEST_F(SIPRulesTest, MissingOrMalformedFileGivesAnEmptyPlan) {
  // The result is false both for a missing file and for an unchanged one. Only the time stamp,
  // moved from INT64_MIN to -1, shows that the file was looked for.
  EXPECT_FALSE(TSIPRulesObject::CheckRules());  // missing: read once, empty
  EXPECT_EQ(SIPRulesTimeStamp.load(), -1);
  EXPECT_FALSE(TSIPRulesObject::CheckRules());  // and not again
  // No text, a tag cut short, a foreign root, control bytes, and a correct but empty plan: Load
  // returns false for the last one too, so false does not always mean damaged.
  for (const char* Bad : {"", "<RULES", "<OTHER><RULE><TITLE>x</TITLE></RULE></OTHER>", "\x01\x02<<>>", "<RULES/>"}) {
    WriteAll(File(), Bad);
    EXPECT_FALSE(TSIPRulesObject::Load(File(), SIPRules)) << Bad;
    // Get() must give a plan even after a failed load; it is used here without a check.
    EXPECT_TRUE(SIPRules.Get()->Rules.empty());
  }
}

TEST_F(SIPRulesTest, GroupsExpandIntoMembersAndRangesIntoNumbers) {
  WriteAll(File(), PlanXML);
  // Load reads the file whatever its time, unlike CheckRules, so a test can rewrite the file and
  // load it at once.
  ASSERT_TRUE(TSIPRulesObject::Load(File(), SIPRules));
  // [200] holds 101 and [300], and [300] holds 102, so the groups are followed to their plain
  // members. With 1 as the third argument each number gets the domain, with 0 it stays bare.
  // Nested groups leave empty items at the end, which code that splits the list has to expect.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "[200]", 1, 0, false),
            "101@example.com;102@example.com;;;");
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "[200]", 0, 0, false), "101;102;;");
  // A group that does not exist stays in the list as written, and so does a word that is no
  // number.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "[999];x", 0, 0, false), "[999];x;");
  // Without a group the text comes back unchanged, with no closing semicolon.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "101", 0, 0, false), "101");
  // The last argument switches ranges on; both ends are included.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "100-102", 0, 0, true), "100;101;102;");
  // A range that runs backwards gives nothing rather than an error.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "105-100", 0, 0, true), "");
  // An end that is not a number counts as 0. The size checked next is that of the numbers 0 to
  // 9999, each with a semicolon: 10*2 + 90*3 + 900*4 + 9000*5 = 48890.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "x-2", 0, 0, true), "0;1;2;");
  // A range of every number is cut instead of filling memory.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "0-2000000000", 0, 0, true).size(), 48890u);
  // With 0 the list holds extensions and groups in the order of the file, the groups in brackets;
  // with 1 it holds only the plain extension. The last entry has no line end.
  EXPECT_EQ(TSIPRulesObject::GetExtensionList(SIPRules, 0), "101\r\n[200]\r\n[300]");
  EXPECT_EQ(TSIPRulesObject::GetExtensionList(SIPRules, 1), "101");
  // 102 occurs only as a member of a group, and that does not make it an extension.
  EXPECT_EQ(FindUser("102", false), -1);
  // A list may be passed: "x" is unknown, so the index of 101 is returned.
  EXPECT_EQ(FindUser("x;101", false), 0);
  // The index counts all extensions and groups together, so group 300 is at 2.
  EXPECT_EQ(FindUser("300", true), 2);

  // Nine levels of groups: the innermost members are lost.
  std::string Chain = "<RULES>";
  // Each group has the next one as its only member, and g9 holds "deep". Starting from g2 the
  // search passes eight groups, starting from g1 nine.
  for (int I = 1; I <= 9; ++I)
    Chain += "<EXTENSION><TYPE>1</TYPE><NUMBER>g" + std::to_string(I) + "</NUMBER><MEMBERS>" +
             (I < 9 ? "[g" + std::to_string(I + 1) + "]" : std::string("deep")) + "</MEMBERS></EXTENSION>";
  Chain += "<EXTENSION><TYPE>1</TYPE><NUMBER>g0</NUMBER><MEMBERS>[g1]</MEMBERS></EXTENSION></RULES>";
  WriteAll(File(), Chain);
  ASSERT_TRUE(TSIPRulesObject::Load(File(), SIPRules));
  // Eight levels still reach the member. One more loses it, and this limit is also what would end
  // a group that contains itself.
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "[g2]", 0, 0, false).find("deep"), 0u);
  EXPECT_EQ(TSIPRulesObject::ExpandExtensionGroups(SIPRules, "[g1]", 0, 0, false).find("deep"), std::string::npos);
}

TEST_F(SIPRulesTest, PersonalRulesAreWrittenOnlyByTheirOwner) {
  // No file: a user's forwarding is stored and read back.
  const std::string Mine = "<RULE><NUMBER>alice</NUMBER><TARGET>bob@example.com</TARGET></RULE>";
  // The rule is sent without an OWNER. The call adds the caller's address, which shows in the text
  // read back below.
  ASSERT_TRUE(TSIPRulesObject::SetUserXML("alice@example.com", Mine));
  const std::string Back = TSIPRulesObject::GetUserXML("alice@example.com");
  EXPECT_NE(Back.find("<OWNER>alice@example.com</OWNER>"), std::string::npos) << Back;
  EXPECT_NE(Back.find("<TARGET>bob@example.com</TARGET>"), std::string::npos);
  // Being the target of a rule does not make it Bob's: rules are picked by owner.
  EXPECT_EQ(TSIPRulesObject::GetUserXML("bob@example.com"), "");

  // Another user's rule cannot be written (nor overwritten) through a
  // user's own call.
  EXPECT_FALSE(TSIPRulesObject::SetUserXML(
      "mallory@example.com", "<RULE><NUMBER>.*</NUMBER><TARGET>mallory@example.com</TARGET><OWNER>alice@example.com</OWNER></RULE>"));
  // Text without a rule is refused and changes nothing. Only an empty text, used further down,
  // means removal.
  EXPECT_FALSE(TSIPRulesObject::SetUserXML("mallory@example.com", "not xml at all"));
  EXPECT_NE(TSIPRulesObject::GetUserXML("alice@example.com").find("bob@example.com"), std::string::npos);
  // A replacement keeps one rule for the user.
  ASSERT_TRUE(TSIPRulesObject::SetUserXML("alice@example.com",
                                          "<RULE><NUMBER>alice</NUMBER><TARGET>carol@example.com</TARGET></RULE>"));
  // Read from the file into a separate object, so the check covers what was stored and not just
  // what is in memory.
  TSIPRules Check;
  TSIPRulesObject::Load(File(), Check);
  // The new rule took the place of the old one; two would mean that it was only added.
  ASSERT_EQ(Check.Get()->Rules.size(), 1u);
  EXPECT_EQ(Check.Get()->Rules[0].Target, "carol@example.com");

  // Removing the last rule of an otherwise empty plan through the user call
  // leaves a file with an empty RULES element.
  ASSERT_TRUE(TSIPRulesObject::SetUserXML("alice@example.com", ""));
  ASSERT_TRUE(fs::exists(File()));
  EXPECT_NE(ReadAll(File()).find("RULES"), std::string::npos);
  EXPECT_EQ(TSIPRulesObject::GetUserXML("alice@example.com"), "");

  // UpdateItem that removes the last rule deletes the file.
  TSIPRule R;
  R.Number = "x";
  R.Owner = "dave@example.com";
  // Adding writes the file at once, with no separate call to Save.
  TSIPRulesObject::UpdateItem(SIPRules, itAdd, "dave@example.com", &R);
  ASSERT_TRUE(fs::exists(File()));
  // Removal goes by the owner alone, so no rule is passed.
  TSIPRulesObject::UpdateItem(SIPRules, itRemove, "dave@example.com", nullptr);
  EXPECT_FALSE(fs::exists(File()));
  // Without an owner nothing is added, and the file deleted just before must not come back.
  EXPECT_FALSE(TSIPRulesObject::UpdateItem(SIPRules, itAdd, "", &R));
  EXPECT_FALSE(fs::exists(File()));
}

// Readers on request threads take one snapshot and see either the old or
// the new plan, never a mixture, while another thread loads again and again.
TEST_F(SIPRulesTest, ReadersNeverSeeHalfReplacedArrays) {
  // Every title and the one extension carry the same letter, and the two plans differ in size. A
  // mixture would show either as a foreign title or as a wrong count.
  auto Plan = [](char Tag, int Count) {
    std::string S = "<RULES>";
    for (int I = 0; I < Count; ++I)
      S += std::string("<RULE><TITLE>") + Tag + "</TITLE><NUMBER>" + std::to_string(I) + "</NUMBER></RULE>";
    S += std::string("<EXTENSION><NUMBER>") + Tag + "</NUMBER></EXTENSION></RULES>";
    return S;
  };
  const std::string A = Root + "/a.dat", B = Root + "/b.dat";
  WriteAll(A, Plan('A', 40));
  WriteAll(B, Plan('B', 90));
  // Loaded before the readers start, so that they find a full plan from the first round on.
  ASSERT_TRUE(TSIPRulesObject::Load(A, SIPRules));
  std::atomic<bool> Stop{false};
  std::atomic<int> Bad{0}, Reads{0};
  std::vector<std::thread> Readers;
  for (int T = 0; T < 3; ++T)
    Readers.emplace_back([&] {
      while (!Stop) {
        // One call for each round: a second Get() could return the next plan, and the checks would
        // then compare two plans that are each in order.
        auto D = SIPRules.Get();
        const char Tag = D->Extensions.empty() ? '?' : D->Extensions[0].Number[0];
        // The extension's letter says how many rules belong to it: 40 for A, 90 for B. A plan
        // without extensions must have no rules either.
        const std::size_t Want = Tag == 'A' ? 40 : Tag == 'B' ? 90 : 0;
        bool Ok = D->Rules.size() == Want;
        for (const TSIPRule& R : D->Rules) Ok = Ok && R.Title[0] == Tag;
        // Counted instead of checked on the spot, so that the main thread reports the result after
        // the join.
        if (!Ok) ++Bad;
        ++Reads;
      }
    });
  // Round 0 loads B over the A loaded above, round 1 loads A again, so every load really changes
  // the plan.
  for (int I = 0; I < 60; ++I) ASSERT_TRUE(TSIPRulesObject::Load(I % 2 ? A : B, SIPRules));
  // Let the readers see at least some plans (bounded wait).
  for (int I = 0; I < 2000 && Reads < 100; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Must come before the joins, because the readers leave their loop only when they see it.
  Stop = true;
  for (auto& T : Readers) T.join();
  EXPECT_EQ(Bad.load(), 0);
  // Without a single read, a count of no bad ones would prove nothing.
  EXPECT_GT(Reads.load(), 0);
}

// Adds a plan with four devices and a REGISTER from an outside address. Basic and Digest build the
// request and the credentials and pass both to AuthenticateDevice; a login that succeeds shows up
// in Service.
class SIPDeviceLoginTest : public SIPRulesTest {
 protected:
  void SetUp() override {
    SIPRulesTest::SetUp();
    // Written after the base SetUp, since File() needs its directory. The devices differ in what
    // limits them: a number with an extension, this machine only, one fixed address, and a range
    // that overlaps the first phone's number.
    WriteAll(File(),
             "<RULES>\r\n"
             "  <EXTENSION><NUMBER>101</NUMBER><CALLERID>Alice &lt;alice@example.com&gt;</CALLERID></EXTENSION>\r\n"
             "  <DEVICE><LOGIN>100</LOGIN><PASS>s3cr:et</PASS><NUMBER>101</NUMBER></DEVICE>\r\n"
             "  <DEVICE><LOGIN>lobby</LOGIN><PASS>lobbypw</PASS><IP>LocalIP</IP></DEVICE>\r\n"
             "  <DEVICE><LOGIN>fixed</LOGIN><PASS>fixedpw</PASS><IP>192.0.2.7</IP></DEVICE>\r\n"
             "  <DEVICE><LOGIN>range</LOGIN><PASS>rangepw</PASS><NUMBER>100-102</NUMBER></DEVICE>\r\n"
             "</RULES>\r\n");
    ASSERT_TRUE(TSIPRulesObject::CheckRules());
    // An address outside this machine. Tests change it before a login to get past the limits on
    // the source or to run into them.
    Info.RemoteAddress = "198.51.100.9";
    Info.RemotePort = 5062;
    Info.Transport = "UDP";
    Info.Command = "REGISTER";
  }
  /// The REGISTER of a phone whose login is User.
  void Register(const std::string& User) {
    // Via and Contact repeat Info.RemoteAddress, so the address has to be set before this call.
    Info.Data = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + Info.RemoteAddress +
                ":5062;branch=z9hG4bK77a\r\nFrom: <sip:" + User + "@example.com>;tag=1\r\nTo: <sip:" + User +
                "@example.com>\r\nCall-ID: reg-" + User + "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + User + "@" +
                Info.RemoteAddress + ":5062>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
  }
  bool Basic(std::string_view Email, std::string_view UserPass) {
    // The part before the @ becomes the login in the message, while UserPass travels separately. A
    // test can thus make the two differ, for instance in upper and lower case.
    Register(std::string(Email.substr(0, Email.find('@'))));
    return TSIPRulesObject::AuthenticateDevice(SIPRules, Info, "call-1", Email,
                                               "Basic " + Base64::Base64Encode(UserPass), "", false,
                                               AccountUnit::gmPASS);
  }
  /// A digest answer as a phone computes it, made by Python's hashlib.
  std::string DigestAnswer(const std::string& User, const std::string& Realm, const std::string& Pass,
                           const std::string& Nonce) {
    // The answer is MD5 over HA1, nonce, count, cnonce, "auth" and HA2, joined by colons. HA1 is
    // the MD5 of user:realm:password and HA2 that of REGISTER:sip:realm.
    std::string Out;
    const int Code = testsupport::RunTool(
        {"python3", "-c",
         "import hashlib,sys\n"
         "u,r,p,n=sys.argv[1:5]\n"
         "h=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
         "ha1=h(u+':'+r+':'+p); ha2=h('REGISTER:sip:'+r)\n"
         "print(h(':'.join([ha1,n,'00000001','0a4f113b','auth',ha2])),end='')\n",
         User, Realm, Pass, Nonce},
        &Out);
    // EXPECT is used because the ASSERT macros return without a value, which a function giving
    // back a string does not allow.
    EXPECT_EQ(Code, 0) << Out;
    // cnonce, count and qop must match the ones hashed in the script; change them in both places
    // or no login succeeds.
    return "Digest username=\"" + User + "\", realm=\"" + Realm + "\", nonce=\"" + Nonce +
           "\", uri=\"sip:" + Realm + "\", response=\"" + Out +
           "\", algorithm=MD5, cnonce=\"0a4f113b\", nc=00000001, qop=auth";
  }
  // Nonce is the one the server sent out, while Auth carries the one the phone answered. Passing
  // different ones stands for an answer to an older challenge.
  bool Digest(std::string_view Email, const std::string& Auth, const std::string& Nonce = "5fe2a1b7") {
    Register(std::string(Email.substr(0, Email.find('@'))));
    const std::string Scheme = "Digest realm=\"example.com\",nonce=\"" + Nonce + "\",algorithm=MD5,method=REGISTER";
    return TSIPRulesObject::AuthenticateDevice(SIPRules, Info, "call-2", Email, Auth, Scheme, false,
                                               AccountUnit::gmDIGESTMD5);
  }
  // Kept between calls, so a changed RemoteAddress holds for all later logins of the same test.
  TSIPInfo Info;
};

TEST_F(SIPDeviceLoginTest, DigestLoginAgainstTheStoredHA1) {
  // The password has a colon in it, so this also shows that HA1 is made from the whole of it.
  EXPECT_TRUE(Digest("100@example.com", DigestAnswer("100", "example.com", "s3cr:et", "5fe2a1b7")));
  {
    rtl::TCriticalSectionScope Guard(Service.CS);
    TSIPLocation* L = Service.Find("100@example.com", {}, {});
    ASSERT_NE(L, nullptr);
    // One phone, one location, two names: its login and the number from its NUMBER element.
    EXPECT_EQ(Service.Find("101@example.com", {}, {}), L);  // the extension's number
    EXPECT_EQ(L->CallerID, "\"Alice\" <sip:alice@example.com>");
    ASSERT_EQ(L->Contacts.size(), 1u);
    EXPECT_EQ(L->Contacts[0].IP, "198.51.100.9");
  }

  EXPECT_FALSE(Digest("100@example.com", DigestAnswer("100", "example.com", "wrong", "5fe2a1b7")));
  // An answer to another challenge, or for another realm, is refused.
  EXPECT_FALSE(Digest("100@example.com", DigestAnswer("100", "example.com", "s3cr:et", "5fe2a1b7"), "99999999"));
  // This answer is correct for its own realm, but the stored HA1 was made with example.com.
  EXPECT_FALSE(Digest("100@example.com", DigestAnswer("100", "other.org", "s3cr:et", "5fe2a1b7")));

  // After a save the file holds only the HA1 value, and a fresh read still
  // accepts the phone.
  ASSERT_TRUE(TSIPRulesObject::Save(File(), SIPRules));
  EXPECT_EQ(ReadAll(File()).find("s3cr:et"), std::string::npos);
  // CheckRules returns false if the saved file's time counts as already known. Load then reads it
  // regardless, so the plan comes from the file in either case.
  ASSERT_TRUE(TSIPRulesObject::CheckRules() || TSIPRulesObject::Load(File(), SIPRules));
  // HA1 does not depend on the nonce, so the stored value also serves for a new challenge.
  EXPECT_TRUE(Digest("100@example.com", DigestAnswer("100", "example.com", "s3cr:et", "abc123"), "abc123"));
  // Basic works without the plain password as well, since the one sent can be hashed in the same
  // way and compared.
  EXPECT_TRUE(Basic("100@example.com", "100:s3cr:et"));
}

TEST_F(SIPDeviceLoginTest, BasicLoginsSourceLimitsAndRanges) {
  EXPECT_TRUE(Basic("100@example.com", "100:s3cr:et"));  // ":" in the password compared whole
  // The user name ends at the first colon and the rest is the password; cutting at the second
  // would wrongly let this one in.
  EXPECT_FALSE(Basic("100@example.com", "100:s3cr"));
  // Credentials without a colon have no password and are refused.
  EXPECT_FALSE(Basic("100@example.com", "100"));
  EXPECT_FALSE(Basic("nobody@example.com", "nobody:s3cr:et"));
  // Limited to this machine: refused from outside even with the right
  // password, accepted from loopback.
  EXPECT_FALSE(Basic("lobby@example.com", "lobby:lobbypw"));
  Info.RemoteAddress = "127.0.0.1";
  // The capital letter in the address does not matter, as logins are kept in lower case.
  EXPECT_TRUE(Basic("Lobby@example.com", "lobby:lobbypw"));
  // A fixed address is compared as such: a login from loopback gets no exception.
  EXPECT_FALSE(Basic("fixed@example.com", "fixed:fixedpw"));
  Info.RemoteAddress = "192.0.2.7";
  EXPECT_TRUE(Basic("fixed@example.com", "fixed:fixedpw"));
  // No IP element, so the phone may log in from anywhere.
  EXPECT_TRUE(Basic("range@example.com", "range:rangepw"));
  {
    rtl::TCriticalSectionScope Guard(Service.CS);
    TSIPLocation* L = Service.Find("range@example.com", {}, {});
    ASSERT_NE(L, nullptr);
    // 100 and 101 stay with the phone "100" that registered them first.
    EXPECT_EQ(Service.Find("102@example.com", {}, {}), L);
    EXPECT_NE(Service.Find("100@example.com", {}, {}), L);
  }
  // Methods other than Basic and digest never match.
  EXPECT_FALSE(TSIPRulesObject::AuthenticateDevice(SIPRules, Info, "c", "range@example.com", "x", "", false,
                                                   AccountUnit::gmCRAMMD5));
}

TEST_F(SIPDeviceLoginTest, MeetingServiceDeviceLogsInFromThisMachine) {
  auto& M = StructureUnit::MailServer;
  // These settings are global; TearDown restores them from Saved.
  M.MeetingActive = true;
  M.MeetingSIP.Assign("meeting@conf.example.com");
  M.SuperUserPassword.Assign("admin-pw");
  // The password is derived from the settings above, so it has to be asked for after they are
  // assigned.
  const std::string Pass = TSIPRulesObject::BuiltInConferencePassword();
  std::string Out;
  ASSERT_EQ(testsupport::RunTool({"python3", "-c",
                                  "import hashlib;print(hashlib.md5(b'admin-pwmeeting@conf.example.com').hexdigest(),end='')"},
                                 &Out),
            0);
  // It is the MD5 of the administrator's password followed directly by the meeting address.
  // Changing either of them changes the password.
  EXPECT_EQ(Pass, Out);
  // No device in the plan has this login. It exists only through the settings, and only for this
  // machine.
  EXPECT_FALSE(Basic("meeting@conf.example.com", "meeting:" + Pass));  // not from this machine
  Info.RemoteAddress = "127.0.0.1";
  EXPECT_TRUE(Basic("meeting@conf.example.com", "meeting:" + Pass));
  {
    rtl::TCriticalSectionScope Guard(Service.CS);
    EXPECT_NE(Service.Find("meeting@conf.example.com", {}, {}), nullptr);
  }
  // Switching the service off takes effect at the next login, although password and address are
  // still right.
  M.MeetingActive = false;
  EXPECT_FALSE(Basic("meeting@conf.example.com", "meeting:" + Pass));
}

}  // namespace
