// Contacts of a public groupware folder mirrored into a real slapd through
// the groupware interface, with each LDAP driver: adds, changes and deletes
// of contacts, the first change exporting the whole folder, names that need
// escaping in the DN, and folder renames moving the subtree.
#include "groupware/GWLDAPUnit.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Components/Lib/Base64.h"
#include "accounts/AccountPending.h"
#include "accounts/LDAPWindowsDriver.h"
#include "groupware/tests/gwapi_fixture.h"
#include "testsupport/SlapdTestServer.h"
#include "testsupport/LDAPTestClient.h"

namespace gwapitest {
namespace {

using namespace GWAPIUnit;
using StructureUnit::MailServer;

class GWLDAPMirror : public GWAPITest, public ::testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::TSlapdTestServer::Installed()) return;
    Server = std::make_unique<testsupport::TSlapdTestServer>();
    // As a directory may: a name with an empty password binds
    // unauthenticated (anonymously) with success.
    Server->AllowUnauthenticatedBind = true;
    StartError = Server->Start();
  }
  static void TearDownTestSuite() { Server.reset(); }

  void SetUp() override {
    if (!Server) GTEST_SKIP() << "slapd or ldap-utils is not installed";
    ASSERT_EQ(StartError, "");
    GWAPITest::SetUp();
    testsupport::KeepLDAPLoaded();
    LDAPUnit::ldap_freelibrary();
    LDAPUnit::WindowsLDAPLibraryName = ZANDREL_WLDAP32_SO;
    LDAPUnit::UseWindowsDll = GetParam();
    ASSERT_TRUE(LDAPUnit::ldap_initlibrary(nullptr));
    ASSERT_EQ(LDAPUnit::UseWindowsDll, GetParam());
    Base = std::string("dc=") + (GetParam() ? "w" : "o") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ",dc=com";
    for (char& C : Base)
      if (C == '/') C = '-';
    MailServer.CalendarLDAPActive = true;
    MailServer.CalendarLDAPHost.Assign(Server->URL());
    MailServer.CalendarLDAPBase.Assign(Base);
    MailServer.CalendarLDAPUser.Assign(testsupport::TSlapdTestServer::RootDN);
    MailServer.CalendarLDAPPass.Assign(Server->RootPassword);

    BobSID = SessionFor("bob@example.com");
    ASSERT_FALSE(BobSID.empty());
    ASSERT_FALSE(OpenGroup(BobSID, "*", "", 0).empty());
    Team = AddGroup(BobSID, "GrpTitle=Team&GrpGlobal=1&", "");
    ASSERT_FALSE(Team.empty());
    TeamGID = OpenGroup(BobSID, Team, "", 0);
    ASSERT_FALSE(TeamGID.empty());
  }
  void TearDown() override {
    MailServer.CalendarLDAPActive = false;
    LDAPUnit::ldap_freelibrary();
    LDAPUnit::UseWindowsDll = false;
    if (Server) GWAPITest::TearDown();
  }

  /// "dn" and "uid" lines of the entries below DN, as ldapsearch shows them.
  static std::string Directory(const std::string& DN, const std::string& Filter = "(objectClass=inetOrgPerson)") {
    return Server->Tool("ldapsearch", "-LLL -b '" + DN + "' '" + Filter + "' uid");
  }
  static size_t Count(const std::string& Text, const std::string& What) {
    size_t N = 0;
    for (size_t P = 0; (P = Text.find(What, P)) != std::string::npos; P += What.size()) ++N;
    return N;
  }
  int TeamIndex() {
    int Index = -1;
    Session(BobSID)->FindGroup(TeamGID, Index);
    return Index;
  }

  static inline std::unique_ptr<testsupport::TSlapdTestServer> Server;
  static inline std::string StartError;
  std::string Base, BobSID, Team, TeamGID;
};

const char kAnn[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann\r\nFN:Ann\\, Lee=Jr\r\n"
                    "EMAIL;TYPE=INTERNET:ann@x.test\r\nEMAIL;TYPE=INTERNET:ann2@x.test\r\nEND:VCARD\r\n";
const char kCarl[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Carl*\r\nEND:VCARD\r\n";

TEST_P(GWLDAPMirror, ContactsAreMirroredChangedAndRemoved) {
  auto* S = Session(BobSID);
  ASSERT_TRUE(GWLDAPUnit::IsLDAPSync(*S, TeamIndex()));
  const std::string Folder = "cn=Team," + Base;
  // Two contacts stored before the folder is mirrored (no directory yet).
  MailServer.CalendarLDAPActive = false;
  const std::string Early = AddvCard(TeamGID, kCarl, "", "");
  ASSERT_FALSE(Early.empty());
  MailServer.CalendarLDAPActive = true;
  EXPECT_EQ(Directory(Base), "");
  // The first change creates the folder entry and exports every contact.
  const std::string Ann = AddvCard(TeamGID, kAnn, "", "");
  ASSERT_FALSE(Ann.empty());
  std::string Dir = Directory(Folder);
  EXPECT_NE(Dir.find("dn: cn=Team," + Base + "\n"), std::string::npos) << Dir;
  // A two-valued RDN with one of the addresses (the first the stored card
  // gives back); the name's comma and equals sign escaped.
  const size_t AnnAt = Dir.find("dn: cn=Ann\\2C Lee\\3DJr+mail=ann");
  ASSERT_NE(AnnAt, std::string::npos) << Dir;
  const std::string AnnDN = Dir.substr(AnnAt, Dir.find('\n', AnnAt) - AnnAt);
  EXPECT_EQ(Count(AnnDN, "+mail="), 1u) << AnnDN;
  EXPECT_NE(Dir.find(AnnDN + "\nuid: " + Ann), std::string::npos) << Dir;
  EXPECT_NE(Dir.find("dn: cn=Carl*,cn=Team," + Base + "\nuid: " + Early), std::string::npos) << Dir;
  // A filter value from the contact id never widens the search.
  EXPECT_EQ(Count(Directory(Folder, "(uid=" + Ann + ")"), "dn: "), 1u);
  const std::string Entry = Server->Tool("ldapsearch", "-LLL -b '" + Folder + "' '(uid=" + Ann + ")' sn mail");
  EXPECT_NE(Entry.find("sn: Lee"), std::string::npos) << Entry;
  EXPECT_NE(Entry.find("mail: ann2@x.test"), std::string::npos) << Entry;
  const std::string CarlEntry = Server->Tool("ldapsearch", "-LLL -b '" + Folder + "' '(uid=" + Early + ")' sn");
  EXPECT_NE(CarlEntry.find("sn: Carl*"), std::string::npos) << "sn from the formatted name\n" << CarlEntry;

  // A change is a delete and an add: one entry with the uid, under the new name.
  ASSERT_EQ(AddvCard(TeamGID, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann\r\nFN:Ann Lee\r\nEND:VCARD\r\n", Ann, ""), Ann);
  Dir = Directory(Folder, "(uid=" + Ann + ")");
  EXPECT_EQ(Count(Dir, "dn: "), 1u) << Dir;
  EXPECT_NE(Dir.find("dn: cn=Ann Lee,cn=Team," + Base), std::string::npos) << Dir;

  // Deletes remove the entry; a contact never mirrored gives false.
  ASSERT_TRUE(DeleteContact(TeamGID, Ann, false, ""));
  Dir = Directory(Folder);
  EXPECT_EQ(Dir.find("uid: " + Ann), std::string::npos) << Dir;
  EXPECT_NE(Dir.find("uid: " + Early), std::string::npos) << Dir;
  EXPECT_FALSE(GWLDAPUnit::SyncLDAPContact(*S, TeamIndex(), "never-mirrored", LDAPSyncUnit::lstDelete));
  EXPECT_FALSE(GWLDAPUnit::SyncLDAPContact(*S, TeamIndex(), "no-such-contact", LDAPSyncUnit::lstAdd));
  EXPECT_FALSE(GWLDAPUnit::SyncLDAPContact(*S, 99, Early, LDAPSyncUnit::lstAdd));

  // A wrong password: nothing is written, false.
  MailServer.CalendarLDAPPass.Assign("wrong");
  EXPECT_FALSE(GWLDAPUnit::SyncLDAPContact(*S, TeamIndex(), Early, LDAPSyncUnit::lstDelete));
  EXPECT_NE(Directory(Folder).find("uid: " + Early), std::string::npos);
}

TEST_P(GWLDAPMirror, FolderRenamesMoveTheSubtree) {
  const std::string A = AddvCard(TeamGID, kAnn, "", "");
  const std::string C = AddvCard(TeamGID, kCarl, "", "");
  ASSERT_FALSE(A.empty());
  ASSERT_FALSE(C.empty());
  ASSERT_EQ(Count(Directory("cn=Team," + Base), "uid: "), 2u);
  // Renaming the group moves the subtree.
  ASSERT_EQ(AddGroup(TeamGID, "GrpTitle=Crew&", Team), Team);
  EXPECT_EQ(Directory("cn=Team," + Base), "");
  const std::string Moved = Directory("cn=Crew," + Base);
  EXPECT_NE(Moved.find("dn: cn=Crew," + Base), std::string::npos) << Moved;
  EXPECT_NE(Moved.find("uid: " + A), std::string::npos) << Moved;
  EXPECT_NE(Moved.find("uid: " + C), std::string::npos) << Moved;
  EXPECT_EQ(Count(Moved, "uid: "), 2u) << Moved;
  // A title whose entry exists already: false, the old subtree stays.
  LDAPUnit::TLDAPHandle ld = nullptr;
  ASSERT_TRUE(GWLDAPUnit::GWLDAPInitBind(ld));
  ASSERT_TRUE(GWLDAPUnit::CreateDN(ld, "cn=Taken," + Base, "Taken", "Taken"));
  LDAPUnit::ldap_unbind_s(ld);
  EXPECT_FALSE(GWLDAPUnit::LDAPRenameDN(Base, "Crew", "Taken"));
  EXPECT_EQ(Count(Directory("cn=Crew," + Base), "uid: "), 2u);
  EXPECT_EQ(Count(Directory("cn=Taken," + Base), "uid: "), 0u);
}

TEST_P(GWLDAPMirror, OnlyPublicContactFoldersAreMirrored) {
  auto* S = Session(BobSID);
  const int I = TeamIndex();
  EXPECT_TRUE(GWLDAPUnit::IsLDAPSync(*S, I));
  EXPECT_FALSE(GWLDAPUnit::IsLDAPSync(*S, 0)) << "the private primary group";
  S->GroupSessions[I].GroupFolder = "Calendar";
  EXPECT_FALSE(GWLDAPUnit::IsLDAPSync(*S, I));
  S->GroupSessions[I].IsGAL = true;
  EXPECT_TRUE(GWLDAPUnit::IsLDAPSync(*S, I));
  S->GroupSessions[I].GroupFolder = CalendarCore::DefaultContacts;
  S->GroupSessions[I].IsGAL = false;
  EXPECT_TRUE(GWLDAPUnit::IsLDAPSync(*S, I));
  MailServer.CalendarLDAPActive = false;
  EXPECT_FALSE(GWLDAPUnit::IsLDAPSync(*S, I));
  EXPECT_FALSE(GWLDAPUnit::IsLDAPSync(*S, 99));
}

TEST(GWLDAPTexts, DNLinesAndEscapedComponents) {
  using namespace GWLDAPUnit;
  EXPECT_EQ(CN(""), "");
  EXPECT_EQ(CN("a,b=c"), "cn=a\\,b\\=c");
  EXPECT_EQ(CNcom("x"), "cn=x,");
  EXPECT_TRUE(IsDNprefix("dn: x"));
  EXPECT_FALSE(IsDNprefix("DN: x"));
  const std::string LDIF = "dn: cn=top,dc=com\r\ncn: top\r\n\r\ndn: cn=a,cn=top,dc=com\r\ncn: a\r\n\r\n"
                           "dn:: " + Base64::Base64Encode("cn=b ,cn=top,dc=com") + "\r\n";
  EXPECT_EQ(CreateDNArray(LDIF, true, true, true),
            (std::vector<std::string>{"cn=a,cn=top,dc=com", "cn=b ,cn=top,dc=com"}));
  EXPECT_EQ(CreateDNArray(LDIF, true, false, false).front(), "dn: cn=top,dc=com");
  EXPECT_EQ(CreateDNArray("a\r\n b \r\n", false, false, false), (std::vector<std::string>{"a", "b", ""}));
  MailServer.CalendarLDAPBase.Assign("ou=gw,%domain_dc%,o=x%domain%");
  EXPECT_EQ(LDAPMirrorBase(), "ou=gw,dc=,o=x");
  MailServer.CalendarLDAPBase.Assign("");
}

TEST_P(GWLDAPMirror, NoBindWithoutTheMirrorsPassword) {
  LDAPUnit::TLDAPHandle ld = nullptr;
  ASSERT_TRUE(GWLDAPUnit::GWLDAPInitBind(ld));
  LDAPUnit::ldap_unbind_s(ld);
  // Neither an unauthenticated bind (the name alone) nor an anonymous one.
  MailServer.CalendarLDAPPass.Clear();
  EXPECT_FALSE(GWLDAPUnit::GWLDAPInitBind(ld));
  EXPECT_EQ(ld, nullptr);
  MailServer.CalendarLDAPUser.Clear();
  EXPECT_FALSE(GWLDAPUnit::GWLDAPInitBind(ld));
  EXPECT_EQ(ld, nullptr);
  const std::string Carl = AddvCard(TeamGID, kCarl, "", "");
  ASSERT_FALSE(Carl.empty());
  EXPECT_FALSE(GWLDAPUnit::SyncLDAPContact(*Session(BobSID), TeamIndex(), Carl, LDAPSyncUnit::lstAdd));
  EXPECT_EQ(Directory(Base), "");
}

INSTANTIATE_TEST_SUITE_P(Drivers, GWLDAPMirror, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Windows" : "OpenLDAP"; });

}  // namespace
}  // namespace gwapitest
