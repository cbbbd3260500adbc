// The global address list: member tables built from group member files and
// from the remote list (with its stored copy), and the synchronisation of
// the GAL contacts folder and its HAB subfolders, on SQLite and MariaDB.

#include "groupware/GWAddressList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "accounts/AccountUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/tests/gw_helper_fixture.h"
#include "smtp/VosperUnit.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

namespace fs = std::filesystem;
using accounts_test::MakeUser;
using GWAddressList::TSyncRun;
using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

constexpr char kSuper[] = "gwadmin@example.com";
constexpr char kSuperPass[] = "Sup3r-Secret";
constexpr char kOwner[] = "staff@example.com";

/// What the test's remote-list transport answers.
struct TRemoteAnswer {
  // False stands for a failed query, which is a different case from a successful query with an
  // empty Text.
  bool Ok = false;
  std::string Text;
  int Calls = 0;
};
// Kept at namespace scope because the transport is installed as a plain function pointer and has
// no fixture object to reach. SetUp resets it, as it would otherwise carry an answer and a call
// count into the next test.
TRemoteAnswer Remote;
bool TestRemoteQuery(std::string_view, std::string& GAL) {
  ++Remote.Calls;
  // The text is handed over even when Ok is false, so a test of the failure case clears Text as
  // well.
  GAL = Remote.Text;
  return Remote.Ok;
}

// Extra goes in directly before END:VCARD, so it must consist of whole lines that each end in
// CRLF, such as "TITLE:Boss\r\n". The full name also fills the first part of N, with the other
// parts left empty.
std::string Card(const std::string& FN, const std::string& Email, const std::string& Extra = {}) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + FN + "\r\nN:" + FN + ";;;;\r\nEMAIL;TYPE=INTERNET:" + Email + "\r\n" +
         Extra + "END:VCARD\r\n";
}

// Builds the accounts and the nested groups staff > sales > east on the backend chosen by the
// parameter, true for MariaDB and false for SQLite. A test changes member files, accounts or the
// remote answer, then either builds a member table with GetMemberList or runs the whole
// synchronisation, and compares the table or the stored rows. The helpers share MailServer, Remote
// and the open groupware database, so SetUp has to put all of them in a known state first.
class AddressListTest : public accounts_test::AccountTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    MailServer.GWSuperuser.Assign(kSuper);
    MailServer.GWSuperpass.Assign(kSuperPass);
    MailServer.GroupwareState = 0;
    MailServer.CalendarLog = StructureUnit::ltExtended;
    gwtest::CloseGroupwareDatabase();
    if (GetParam()) {
      bool Skip = false;
      const std::string Why = testsupport::MariaDBTestServer::Ensure(Skip);
      // Skip tells a server that is not available from one that failed to start properly: the
      // first skips the test, the second fails it on the text in Why.
      if (Skip) GTEST_SKIP() << Why;
      ASSERT_EQ(Why, "");
      ASSERT_TRUE(gwtest::OpenGroupwareDatabase(testsupport::MariaDBTestServer::ConnectionString(),
                                                DBTypes::dbtMySQL))
          << CalendarDB::DBGetErrorString();
      // The server may still hold tables of an earlier test, so they are dropped and created
      // again. The results of the drops are ignored, since on a fresh database there is nothing to
      // drop.
      for (const std::string& Drop : CalendarCore::SQLDropTable) CalendarDB::DBDoQuery(Drop);
      ASSERT_TRUE(CalendarCore::CreateGroupwareTables()) << CalendarDB::DBGetErrorString();
    } else {
      ASSERT_TRUE(gwtest::OpenGroupwareDatabase(Root + "groupware.db;;;;;3", DBTypes::dbtSQLite))
          << CalendarDB::DBGetErrorString();
    }
    User("jane", "Jane Doe");
    User("bob", "Bob Stone");
    CarolIndex = User("carol", "Carol King");
    User("dave", "Dave Hill");
    // A line in square brackets names a member group. Staff lists sales and sales lists east, so
    // Carol is reached through one group and Dave through two.
    Group("sales", "Sales Team", "sales.txt", "carol@example.com\n[east@example.com]\n");
    Group("east", "East", "east.txt", "dave@example.com\n");
    StaffIndex = Group("staff", "Staff", "staff.txt",
                       "jane@example.com\nBob Stone <bob@example.com>\noutsider@faraway.net\n[sales@example.com]\n", 2);
    Remote = {};
    GWAddressList::RemoteGALQuery = &TestRemoteQuery;
  }
  void TearDown() override {
    // Google Test calls TearDown even when SetUp skipped or failed, so the real transport is put
    // back in those cases too. The database is closed before the base fixture is torn down because
    // the SQLite file lies under Root.
    GWAddressList::RemoteGALQuery = &VosperUnit::GetLocalGroupRemoteGAL;
    gwtest::CloseGroupwareDatabase();
    AccountTest::TearDown();
  }

  // Remembers the record index under the alias, which is what lets Rename save over the same
  // record later.
  int32_t User(const std::string& Alias, const std::string& Name) {
    TUserSetting U = MakeUser(Alias, "pw");
    U.Name.Assign(Name);
    const int32_t Index = Save("example.com", U);
    Indexes[Alias] = Index;
    return Index;
  }
  // Saves the group account and writes its member file. Name also becomes the HAB folder name,
  // which is why the expected paths read "Sales Team\East" and not "sales\east". The index is
  // returned but not entered in Indexes, so Rename does not work for groups.
  int32_t Group(const std::string& Alias, const std::string& Name, const std::string& File, const std::string& Lines,
                uint8_t Flags = 0) {
    TUserSetting G = MakeUser(Alias, "", StructureUnit::aaGroup);
    G.Name.Assign(Name);
    G.HABFoldername.Assign(Name);
    G.MailingListFile.Assign(File);
    G.GroupwareFlags = Flags;
    const int32_t Index = Save("example.com", G);
    WriteMembers(File, Lines);
    return Index;
  }
  void WriteMembers(const std::string& File, const std::string& Lines) {
    // Truncating replaces the whole member list, and the temporary stream is closed at the end of
    // the statement, so a run that follows reads the complete file.
    std::ofstream(CommandUnit::ConfigPath + File, std::ios::binary | std::ios::trunc) << Lines;
  }
  // Builds the staff record anew instead of loading it, so the fields set here have to match those
  // given to Group() in SetUp; a field left out would be lost. The tests use 2 for the flat list
  // and 2 | 32 for the list with HAB folders.
  void SetOwnerFlags(uint8_t Flags) {
    TUserSetting G = MakeUser("staff", "", StructureUnit::aaGroup);
    G.Name.Assign("Staff");
    G.MailingListFile.Assign("staff.txt");
    G.HABFoldername.Assign("Staff");
    G.GroupwareFlags = Flags;
    int32_t Index = StaffIndex;
    ASSERT_TRUE(AccountUnit::SaveAccount("example.com", G, Index, "test"));
  }
  /// Saves the account of Alias again (at its own record) with Name.
  void Rename(const std::string& Alias, const std::string& Name) {
    TUserSetting U = BlankRecord();
    // The stored account is loaded first, so that the save changes the name and keeps the other
    // settings.
    ASSERT_TRUE(AccountUnit::GetLocalAccount(Alias + "@example.com", U, true));
    U.Name.Assign(Name);
    int32_t Index = FindIndex(Alias);
    // FindIndex gives -1 for an alias that was not made through User(). This stops before the
    // save, but the assertion leaves only this helper and the calling test goes on.
    ASSERT_GE(Index, 0);
    ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  }

  // Test folder names hold backslashes and quotes, as in Contacts\O'Brien "HQ". MariaDB by default
  // reads a backslash in a literal as an escape and SQLite does not, so values must pass through
  // Esc before they are put into a query.
  static std::string Lit(const std::string& S) { return "'" + GWAPIUnit::Esc(S) + "'"; }
  /// Contacts (class C) in Folder whose first e-mail location is Email.
  static int Contacts(const std::string& Folder, const std::string& Email) {
    // The join counts pairs of contact and location. An expected 1 therefore also rules out a
    // duplicate, while a contact without a location row is not counted at all.
    return gwtest::CountRows("ContactItem c, ContactLocation l",
                             "l.LCTITM_ID = c.ITM_ID AND c.ItmClass = 'C' AND c.ItmFolder = " + Lit(Folder) +
                                 " AND l.LctEmail1 = " + Lit(Email));
  }
  static int Lists(const std::string& Folder, const std::string& UID) {
    // A distribution list is found by its ItmUID, which holds the group's address without
    // brackets, and not by a location row.
    return gwtest::CountRows("ContactItem",
                             "ItmClass = 'L' AND ItmFolder = " + Lit(Folder) + " AND ItmUID = " + Lit(UID));
  }
  static int AllContacts() { return gwtest::CountRows("ContactItem"); }
  static int HABFolder(const std::string& Folder) {
    return gwtest::CountRows("Folders", "FDR_ID = " + Lit(Folder) + " AND FdrHAB = 1");
  }
  static std::string ClassifyAs(const std::string& Folder, const std::string& Email) {
    return gwtest::ScalarQuery("SELECT c.ItmClassifyAs FROM ContactItem c, ContactLocation l WHERE l.LCTITM_ID = "
                               "c.ITM_ID AND c.ItmClass = 'C' AND c.ItmFolder = " +
                               Lit(Folder) + " AND l.LctEmail1 = " + Lit(Email));
  }
  // Tests compare this id before and after a run to tell a contact updated in place from one
  // deleted and added again.
  static std::string ContactID(const std::string& Folder, const std::string& Email) {
    return gwtest::ScalarQuery("SELECT c.ITM_ID FROM ContactItem c, ContactLocation l WHERE l.LCTITM_ID = "
                               "c.ITM_ID AND c.ItmClass = 'C' AND c.ItmFolder = " +
                               Lit(Folder) + " AND l.LctEmail1 = " + Lit(Email));
  }
  /// Every row the run may write, so that a run that changes nothing
  /// leaves the same text.
  static std::string Snapshot() {
    // The edit counter and the modification time are included so that a needless rewrite shows
    // even when names and addresses stay equal. The fixed order makes two texts comparable.
    // ItmCategory and ItmJobTitle are not among the columns, so tests that care about them query
    // them separately.
    return CalendarDB::DBOpenQueryGetResult(
               "SELECT ITM_ID, ItmFolder, ItmClassifyAs, ItmUID, ITMOWN_ID, Itm_EditCounter, Itm_Modified FROM "
               "ContactItem ORDER BY ITM_ID") +
           CalendarDB::DBOpenQueryGetResult("SELECT LCT_ID, LCTITM_ID, LctEmail1 FROM ContactLocation ORDER BY LCT_ID") +
           CalendarDB::DBOpenQueryGetResult("SELECT FDR_ID, FdrGAL, FdrHAB FROM Folders ORDER BY FDR_ID");
  }

  /// A super-user session acting for the GAL owner, its primary group and
  /// an open folder.
  struct TOwnerSession {
    std::string SID, GID, FID;
    // Logs out when the object leaves its block, also when an assertion returns early. The tests
    // open it in an inner block so that the session has ended before the next run starts.
    ~TOwnerSession() {
      if (!SID.empty()) GWAPIUnit::LogoutUser(SID);
    }
  };
  void OpenOwner(TOwnerSession& O, const std::string& Folder) {
    // Each step needs the id from the step before: session, then group, then folder. The session
    // id is stored in O at once, so a failure further on still ends in a logout by the destructor.
    O.SID = GWAPIUnit::LoginUser(kSuper, kSuperPass, "", "", nullptr);
    ASSERT_FALSE(O.SID.empty());
    ASSERT_TRUE(GWAPIUnit::SubstituteUser(O.SID, kOwner));
    O.GID = GWAPIUnit::OpenGroup(O.SID, "", "", 0);
    ASSERT_FALSE(O.GID.empty());
    O.FID = GWAPIUnit::OpenFolder(O.GID, Folder, false);
    ASSERT_FALSE(O.FID.empty());
  }

  static std::vector<std::string> Keys(const TSyncRun& Run, const std::string& Folder) {
    std::vector<std::string> K;
    // A folder that is missing gives the same empty result as one without members, so tests that
    // need the difference also compare Folders().
    auto It = Run.Members.find(Folder);
    if (It != Run.Members.end())
      for (const auto& [Key, M] : It->second->Members) K.push_back(Key);
    return K;
  }
  static std::vector<std::string> Folders(const TSyncRun& Run) {
    std::vector<std::string> K;
    for (const auto& [Key, F] : Run.Members) K.push_back(Key);
    return K;
  }
  int32_t CarolIndex = -1, StaffIndex = -1;
  std::map<std::string, int32_t> Indexes;
  // Returns -1 for an unknown alias instead of adding an entry, as the index operator of the map
  // would.
  int32_t FindIndex(const std::string& Alias) const {
    auto It = Indexes.find(Alias);
    return It == Indexes.end() ? -1 : It->second;
  }
  static TUserSetting BlankRecord() {
    TUserSetting U;
    // Clears the whole record before it is loaded, so that no field starts with an undefined
    // value. The cast to void* marks the bytewise clearing of a class type as intended.
    std::memset(static_cast<void*>(&U), 0, sizeof U);
    return U;
  }
  std::string RemoteFile() const { return Root + "mail/example.com/staff/remote-gal.vcf"; }
};

using Strings = std::vector<std::string>;

// ---- Member tables ---------------------------------------------------------------------

TEST_P(AddressListTest, MemberTableFromTheMemberFilesWithAndWithoutHAB) {
  {
    // The owner still has the flags from SetUp and the remote query answers false, so this table
    // comes from the member files alone.
    TSyncRun Run;
    Run.Owner = kOwner;
    GWAddressList::GetMemberList(Run);
    // Without HAB every member lands in the GAL folder; the foreign
    // address is left out, the groups become distribution-list entries.
    EXPECT_EQ(Folders(Run), Strings{""});
    // Only direct member groups become lists (East is below Sales).
    EXPECT_EQ(Keys(Run, ""), (Strings{"[sales@example.com]", "[staff@example.com]", "bob@example.com", "carol@example.com", "dave@example.com",
                                      "jane@example.com"}));
    const auto& Bob = Run.Members[""]->Members["bob@example.com"];
    EXPECT_EQ(Bob->Name, "Bob Stone");
    EXPECT_EQ(Bob->sn, "Stone");
    EXPECT_EQ(Bob->given, "Bob");
    EXPECT_FALSE(Bob->Group);
    EXPECT_TRUE(Run.Members[""]->Members["[sales@example.com]"]->Group);
    // The brackets belong to the key only. They keep a group apart from a user entry and sort it
    // first, as '[' comes before the lower-case letters.
    EXPECT_EQ(Run.Members[""]->Members["[sales@example.com]"]->Email, "sales@example.com");
  }
  SetOwnerFlags(2 | 32);
  TSyncRun Run;
  Run.Owner = kOwner;
  GWAddressList::GetMemberList(Run);
  // With HAB the group chain Sales > East becomes nested display folders,
  // the parent added even though it only holds Carol.
  EXPECT_EQ(Folders(Run), (Strings{"", "Sales Team", "Sales Team\\East"}));
  // Carol and Dave now appear only in the folder of their group, and the bracketed group entries
  // are gone because the folders take their place.
  EXPECT_EQ(Keys(Run, ""), (Strings{"bob@example.com", "jane@example.com"}));
  EXPECT_EQ(Keys(Run, "Sales Team"), Strings{"carol@example.com"});
  EXPECT_EQ(Keys(Run, "Sales Team\\East"), Strings{"dave@example.com"});
}

TEST_P(AddressListTest, RemoteListIsStoredReadBackAndKeptToTheGALFolder) {
  SetOwnerFlags(2 | 32);
  // Cards before the first delimiter belong to the GAL folder. After each delimiter comes a line
  // with the folder path, followed by the cards of that folder.
  Remote.Ok = true;
  Remote.Text = Card("Remote One", "r1@far.example") +
                // The remote list names the local group Sales: it is no
                // distribution-list entry of its own then.
                "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nUID:sales@example.com\r\nFN:Sales\r\nEND:VCARD\r\n" +
                // Listed locally as well: the local entry stays.
                Card("Someone Else", "jane@example.com") + std::string(GWAddressList::kHABDelimiter) +
                "Branch\\North\r\n" + Card("Remote Two", "r2@far.example") + std::string(GWAddressList::kHABDelimiter) +
                "..\\..\\Inbox\r\n" + Card("Escaper", "r3@far.example") +
                std::string(GWAddressList::kHABDelimiter) + "A/B\r\n" + Card("Slash", "r4@far.example") +
                std::string(GWAddressList::kHABDelimiter) + "no cards here";
  TSyncRun Run;
  Run.Owner = kOwner;
  GWAddressList::GetMemberList(Run);
  // One run asks the transport once, however many sections the answer has.
  EXPECT_EQ(Remote.Calls, 1);
  // Branch exists only as the parent of Branch\North. The paths ..\..\Inbox and A/B and the last
  // section, which has no card, give no folder.
  EXPECT_EQ(Folders(Run), (Strings{"", "Branch", "Branch\\North", "Sales Team", "Sales Team\\East"}));
  // Refused paths keep their members in the GAL folder.
  EXPECT_EQ(Keys(Run, ""), (Strings{"bob@example.com", "jane@example.com", "r1@far.example", "r3@far.example",
                                    "r4@far.example"}));
  EXPECT_EQ(Keys(Run, "Branch\\North"), Strings{"r2@far.example"});
  const auto& R2 = Run.Members["Branch\\North"]->Members["r2@far.example"];
  EXPECT_TRUE(R2->Remote);
  EXPECT_EQ(R2->Name, "Remote Two");
  EXPECT_NE(R2->vCard.find("END:VCARD"), std::string::npos);
  EXPECT_EQ(Run.Members[""]->Members["jane@example.com"]->Name, "Jane Doe");
  // The UID of the group card is turned into the bracketed key form, so that it can be matched
  // with the keys of local member groups.
  EXPECT_EQ(Run.RemoteGroups, Strings{"[sales@example.com]"});
  ASSERT_TRUE(fs::exists(RemoteFile()));
  // The copy is the raw answer, refused paths included, so the path checks have to be made again
  // whenever it is read back.
  EXPECT_EQ(accounts_test::ReadAll(RemoteFile()), Remote.Text);

  // A failed query reads the stored copy.
  Remote.Ok = false;
  // With the text cleared, r2 can only come from the file in the offline run.
  Remote.Text.clear();
  TSyncRun Offline;
  Offline.Owner = kOwner;
  GWAddressList::GetMemberList(Offline);
  EXPECT_EQ(Keys(Offline, "Branch\\North"), Strings{"r2@far.example"});

  // Without HAB the remote sections fold into the GAL folder and the remote
  // group keeps Sales from being added as a list.
  SetOwnerFlags(2);
  TSyncRun Flat;
  Flat.Owner = kOwner;
  GWAddressList::GetMemberList(Flat);
  EXPECT_EQ(Folders(Flat), Strings{""});
  const Strings K = Keys(Flat, "");
  // Remote.Ok is still false, so this run reads the stored copy too; r2 has moved from
  // Branch\North to the GAL folder and must be there just once.
  EXPECT_EQ(std::count(K.begin(), K.end(), "r2@far.example"), 1);
  EXPECT_EQ(std::count(K.begin(), K.end(), "[sales@example.com]"), 0);
  EXPECT_EQ(std::count(K.begin(), K.end(), "[staff@example.com]"), 1);

  // A successful empty answer removes the copy.
  Remote.Ok = true;
  // Remote.Text is still empty from above; only Ok has changed. That alone separates "the query
  // failed, use the copy" from "the list is now empty, drop the copy".
  TSyncRun Empty;
  Empty.Owner = kOwner;
  GWAddressList::GetMemberList(Empty);
  EXPECT_FALSE(fs::exists(RemoteFile()));
}

TEST_P(AddressListTest, ResourceOwnerListsItselfUnlessUnavailable) {
  TUserSetting R = MakeUser("room1", "", StructureUnit::aaResource);
  R.Name.Assign("Room One");
  R.ResourceType = StructureUnit::rtRoom;
  // The index is kept because the second half of the test saves the same account again with
  // ResourceUnavailable set.
  int32_t Index = Save("example.com", R);
  TSyncRun Run;
  Run.Owner = "room1@example.com";
  GWAddressList::GetMemberList(Run);
  EXPECT_TRUE(Run.Resource);
  EXPECT_EQ(Run.ResourceCategory, "Room");
  EXPECT_EQ(Keys(Run, ""), Strings{"room1@example.com"});

  R.ResourceUnavailable = true;
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", R, Index, "test"));
  TSyncRun Off;
  Off.Owner = "room1@example.com";
  GWAddressList::GetMemberList(Off);
  EXPECT_TRUE(Keys(Off, "").empty());
}

// ---- Synchronisation -------------------------------------------------------------------

TEST_P(AddressListTest, ResourceGetsItsOwnCardInItsDefaultContactsFolder) {
  TUserSetting R = MakeUser("car1", "", StructureUnit::aaResource);
  R.Name.Assign("Blue Van");
  R.ResourceType = StructureUnit::rtCar;
  R.GroupwareFlags = 2;
  Save("example.com", R);
  MailServer.GALGroupOwnsItems = 1;
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts("car1@example.com", ""));
  ASSERT_EQ(Contacts("Contacts", "car1@example.com"), 1);
  const std::string ID = ContactID("Contacts", "car1@example.com");
  // The category follows from the resource type: rtCar gives "Car", as rtRoom gives "Room" in the
  // test above.
  EXPECT_EQ(gwtest::ScalarQuery("SELECT ItmCategory FROM ContactItem WHERE ITM_ID = " + Lit(ID)), "Car");
  EXPECT_EQ(ClassifyAs("Contacts", "car1@example.com"), "Blue Van");
  // A resource's folder is no GAL folder and it gets no HAB or lists.
  EXPECT_EQ(gwtest::CountRows("Folders", "FdrGAL = 1"), 0);
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ItmClass = 'L'"), 0);
  const std::string Before = Snapshot();
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts("car1@example.com", ""));
  EXPECT_EQ(Snapshot(), Before);
  // A category changed by hand is put back.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET ItmCategory = 'Bike' WHERE ITM_ID = " + Lit(ID)));
  // The update set only ItmCategory and left the modification time alone, so the run has to notice
  // the differing value itself. The unchanged id below shows that the contact was corrected in
  // place.
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts("car1@example.com", ""));
  EXPECT_EQ(gwtest::ScalarQuery("SELECT ItmCategory FROM ContactItem WHERE ITM_ID = " + Lit(ID)), "Car");
  EXPECT_EQ(ContactID("Contacts", "car1@example.com"), ID);
}

TEST_P(AddressListTest, GALFolderAddedChangedRemovedAndLeftAloneWhenUnchanged) {
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  // The owner's contacts folder became the GAL folder.
  EXPECT_EQ(gwtest::CountRows("Folders", "FDR_ID = 'Contacts' AND FdrGAL = 1"), 1);
  for (const char* E : {"jane@example.com", "bob@example.com", "carol@example.com", "dave@example.com"})
    EXPECT_EQ(Contacts("Contacts", E), 1) << E;
  EXPECT_EQ(Contacts("Contacts", "outsider@faraway.net"), 0);
  EXPECT_EQ(ClassifyAs("Contacts", "bob@example.com"), "Bob Stone");
  // Each contact belongs to its member's own owner.
  EXPECT_EQ(gwtest::ScalarQuery("SELECT ITMOWN_ID FROM ContactItem WHERE ITM_ID = " +
                                Lit(ContactID("Contacts", "bob@example.com"))),
            std::string(GWHelperUnit::GetOwnerID("bob@example.com", true)));
  // Distribution lists for the owner's group and the member groups.
  EXPECT_EQ(Lists("Contacts", "staff@example.com"), 1);
  EXPECT_EQ(Lists("Contacts", "sales@example.com"), 1);
  EXPECT_EQ(Lists("Contacts", "east@example.com"), 0);

  // A contact entered by hand (another owner) and one of the owner's own
  // for a foreign address that is no member.
  std::string HandID;
  {
    TOwnerSession O;
    OpenOwner(O, "Contacts");
    GWHelperUnit::TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(O.SID, false);
    ASSERT_NE(S, nullptr);
    std::string Other;
    ASSERT_TRUE(GWHelperUnit::AccountOwnerIDCreate("friend@faraway.net", nullptr, Other, 0));
    const std::string Saved = S->OwnerID;
    // The session's owner is swapped for one call, so that the card is stored as belonging to
    // Other, and put back before the next card. That is the one difference that matters between
    // the two foreign contacts: Friend survives the runs, while Old Remote, stored under the list
    // owner, is removed by the next one.
    S->OwnerID = Other;
    HandID = GWAPIUnit::AddvCard(O.FID, Card("Friend", "friend@faraway.net"), "", "");
    S->OwnerID = Saved;
    ASSERT_FALSE(HandID.empty());
    ASSERT_FALSE(GWAPIUnit::AddvCard(O.FID, Card("Old Remote", "gone@faraway.net"), "", "").empty());
    // Bob's stored contact gets a phone number, which a rename must keep.
    const std::string BobID = ContactID("Contacts", "bob@example.com");
    std::string Text = GWAPIUnit::GetvCard(O.FID, BobID, "");
    ASSERT_NE(Text.find("END:VCARD"), std::string::npos);
    // A property has to stand before END:VCARD to be part of the card. Saving with BobID then
    // updates the stored contact instead of adding a second one.
    Text.insert(Text.find("END:VCARD"), "TEL;TYPE=WORK:+1 555 0100\r\n");
    ASSERT_EQ(GWAPIUnit::AddvCard(O.FID, Text, BobID, ""), BobID);
  }

  // A second run with nothing changed writes nothing (the owner's own
  // foreign contact is not a member and goes, as one written by a run).
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  EXPECT_EQ(Contacts("Contacts", "gone@faraway.net"), 0);
  // Taken only after the run that removes Old Remote. An earlier snapshot would differ for that
  // reason and say nothing about needless writes.
  const std::string Before = Snapshot();
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  EXPECT_EQ(Snapshot(), Before);

  // Changes: Bob renamed, Jane leaves, Carol's account deleted, a new
  // member Erin; the East group loses Dave.
  Rename("bob", "Robert Stone");
  User("erin", "Erin Fox");
  {
    // Carol's account goes: its record now holds another account.
    TUserSetting U = MakeUser("zoe", "pw");
    U.Name.Assign("Zoe");
    int32_t Index = CarolIndex;
    ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
    ASSERT_FALSE(AccountUnit::AccountExists("carol@example.com"));
  }
  // Jane keeps her account and only leaves the member file, while Carol loses both. East stays a
  // member of sales but becomes empty, so one run has to deal with a rename, an addition and
  // several kinds of removal.
  WriteMembers("staff.txt", "Bob Stone <bob@example.com>\nerin@example.com\n[sales@example.com]\n");
  WriteMembers("sales.txt", "[east@example.com]\n");
  WriteMembers("east.txt", "");
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  EXPECT_EQ(ClassifyAs("Contacts", "bob@example.com"), "Robert Stone");
  {
    TOwnerSession O;
    OpenOwner(O, "Contacts");
    const std::string Text = GWAPIUnit::GetvCard(O.FID, ContactID("Contacts", "bob@example.com"), "");
    // The name has changed but the phone number is still there, so the run changes the stored card
    // and does not replace it with one made from the account.
    EXPECT_NE(Text.find("555 0100"), std::string::npos) << Text;
    EXPECT_NE(Text.find("X-ZANDREL-GAL-NAME:Robert Stone"), std::string::npos) << Text;
  }
  EXPECT_EQ(Contacts("Contacts", "jane@example.com"), 0);
  EXPECT_EQ(Contacts("Contacts", "carol@example.com"), 0);
  EXPECT_EQ(Contacts("Contacts", "erin@example.com"), 1);
  EXPECT_EQ(Contacts("Contacts", "dave@example.com"), 0);
  EXPECT_EQ(Contacts("Contacts", "friend@faraway.net"), 1);
  // Checks the id as well as the address: the row entered by hand must be the same one, not a new
  // contact with an equal address.
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ITM_ID = " + Lit(HandID)), 1);
  EXPECT_EQ(Lists("Contacts", "east@example.com"), 0);

  // All accounts: the owner has GAL synchronisation on and runs again,
  // finding nothing to change.
  const std::string After = Snapshot();
  EXPECT_TRUE(GWHelperUnit::ProcessAllSyncGroups());
  EXPECT_EQ(Snapshot(), After);
}

TEST_P(AddressListTest, HABSubfoldersCreatedAndObsoleteOnesDeleted) {
  SetOwnerFlags(2 | 32);
  Remote.Ok = true;
  // A remote folder whose name holds quotes is stored as it stands.
  Remote.Text = std::string(GWAddressList::kHABDelimiter) + "O'Brien \"HQ\"\r\n" + Card("Remote Two", "r2@far.example");
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  // The id of a HAB folder is the id of the GAL folder, a backslash and the path from the member
  // table: "Contacts" and "Sales Team\East" give "Contacts\Sales Team\East".
  EXPECT_EQ(HABFolder("Contacts\\Sales Team"), 1);
  EXPECT_EQ(HABFolder("Contacts\\Sales Team\\East"), 1);
  EXPECT_EQ(HABFolder("Contacts\\O'Brien \"HQ\""), 1);
  EXPECT_EQ(Contacts("Contacts", "jane@example.com"), 1);
  EXPECT_EQ(Contacts("Contacts\\Sales Team", "carol@example.com"), 1);
  EXPECT_EQ(Contacts("Contacts\\Sales Team\\East", "dave@example.com"), 1);
  EXPECT_EQ(Contacts("Contacts\\O'Brien \"HQ\"", "r2@far.example"), 1);
  // A member of a subfolder must not be listed in the GAL folder a second time.
  EXPECT_EQ(Contacts("Contacts", "dave@example.com"), 0);
  // With HAB no distribution lists are made for the groups.
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ItmClass = 'L'"), 0);

  const std::string Before = Snapshot();
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  EXPECT_EQ(Snapshot(), Before);

  // East leaves Sales: its folder goes, Dave moves up with the group.
  WriteMembers("sales.txt", "carol@example.com\n");
  // East is now named by staff directly, so its path shortens from Sales Team\East to East. The
  // run has to create the new folder and delete the old one together with its contact.
  WriteMembers("staff.txt", "jane@example.com\nbob@example.com\n[sales@example.com]\n[east@example.com]\n");
  // Ok stays true, so this is a successful empty answer. With a failed query the stored copy would
  // be read and the O'Brien folder would remain.
  Remote.Text.clear();
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  EXPECT_EQ(HABFolder("Contacts\\Sales Team\\East"), 0);
  EXPECT_EQ(HABFolder("Contacts\\O'Brien \"HQ\""), 0);
  EXPECT_EQ(HABFolder("Contacts\\East"), 1);
  EXPECT_EQ(Contacts("Contacts\\East", "dave@example.com"), 1);
  EXPECT_EQ(Contacts("Contacts\\Sales Team", "carol@example.com"), 1);
  EXPECT_EQ(gwtest::CountRows("Folders", "FDR_ID = 'Contacts' AND FdrGAL = 1"), 1);
}

TEST_P(AddressListTest, OwnCardEditedAfterTheContactIsWrittenAgain) {
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  const std::string JaneID = ContactID("Contacts", "jane@example.com");
  ASSERT_FALSE(JaneID.empty());
  // Jane stores her own card later than the contact was written.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE ContactItem SET Itm_Modified = Itm_Modified - 600 WHERE ITM_ID = " +
                                    Lit(JaneID)));
  {
    // The contact's time was set back by 600 above because both writes happen within moments of
    // each other; without that the two times could be equal and the card would not count as newer.
    const std::string SID = GWAPIUnit::LoginUser(kSuper, kSuperPass, "", "", nullptr);
    ASSERT_TRUE(GWAPIUnit::SubstituteUser(SID, "jane@example.com"));
    const std::string GID = GWAPIUnit::OpenGroup(SID, "", "", 0);
    // The result is not checked, since the assertion on OpenFolder below already tells whether the
    // folder is there.
    GWAPIUnit::AddFolder(GID, "@@mycard@@", "C", "");
    const std::string FID = GWAPIUnit::OpenFolder(GID, "@@mycard@@", false);
    ASSERT_FALSE(FID.empty());
    ASSERT_FALSE(GWAPIUnit::AddvCard(FID, Card("Jane Doe", "jane@example.com", "TITLE:Chief Tester\r\n"),
                                     "", "")
                     .empty());
    GWAPIUnit::LogoutUser(SID);
  }
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  // The same id with the new job title shows that the content of Jane's card was taken into the
  // existing contact.
  EXPECT_EQ(ContactID("Contacts", "jane@example.com"), JaneID);
  EXPECT_EQ(gwtest::ScalarQuery("SELECT ItmJobTitle FROM ContactItem WHERE ITM_ID = " + Lit(JaneID)),
            "Chief Tester");
}

TEST_P(AddressListTest, NewMemberWithOwnCardWithoutEmailIsNotStored) {
  User("erin", "Erin Fox");
  // The sales line is left out, so Jane and Erin are the only candidates and the total count below
  // can be exact.
  WriteMembers("staff.txt", "jane@example.com\nerin@example.com\n");
  for (const auto& [Who, Text] :
       {std::pair<std::string, std::string>{"erin@example.com", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Erin\r\n"
                                                                "TITLE:No Mail\r\nEND:VCARD\r\n"},
        {"jane@example.com", Card("Jane D.", "jane.private@home.example", "TITLE:Boss\r\n")}}) {
    const std::string SID = GWAPIUnit::LoginUser(kSuper, kSuperPass, "", "", nullptr);
    ASSERT_TRUE(GWAPIUnit::SubstituteUser(SID, Who));
    const std::string GID = GWAPIUnit::OpenGroup(SID, "", "", 0);
    const std::string FID = GWAPIUnit::OpenFolder(GID, "@@mycard@@", false);
    ASSERT_FALSE(GWAPIUnit::AddvCard(FID, Text, "", "").empty());
    GWAPIUnit::LogoutUser(SID);
  }
  ASSERT_TRUE(GWHelperUnit::ProcessSyncGroupUsersContacts(kOwner, ""));
  // Erin's card has no e-mail line: nothing is stored for her. Jane's own
  // card is taken, under the GAL name and with her address first.
  EXPECT_EQ(Contacts("Contacts", "erin@example.com"), 0);
  // Counts without joining the locations. A contact stored for Erin without an address would have
  // no matching location and slip past the check above, but it would make this count 2.
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ItmClass = 'C' AND ItmFolder = 'Contacts'"), 1);
  ASSERT_EQ(Contacts("Contacts", "jane@example.com"), 1);
  const std::string JaneID = ContactID("Contacts", "jane@example.com");
  EXPECT_EQ(gwtest::ScalarQuery("SELECT ItmJobTitle FROM ContactItem WHERE ITM_ID = " + Lit(JaneID)), "Boss");
  // The job title comes from her own card, but the name must come from the account: "Jane D." here
  // would mean that the card's name had won.
  EXPECT_EQ(ClassifyAs("Contacts", "jane@example.com"), "Jane Doe");
}

// Each TEST_P above runs twice, and the generated suffix shows in the test name which backend
// failed.
INSTANTIATE_TEST_SUITE_P(Backends, AddressListTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "MariaDB" : "SQLite"; });

// ---- Readers (no database) -------------------------------------------------------------

TEST(AddressListReaders, SafeHABPathsAndMemberLines) {
  struct Case {
    const char* Path;
    bool Safe;
  };
  // An empty path means the GAL folder itself and is accepted. Refused are the parts "." and "..",
  // empty parts from a leading, trailing or doubled backslash, a forward slash and control
  // characters. In the source "a\\\\b" is a, two backslashes and b.
  const Case Cases[] = {{"", true},          {"Sales", true},       {"Sales\\East", true}, {"O'Brien", true},
                        {"..", false},       {"a\\..\\b", false},   {".", false},          {"a\\\\b", false},
                        {"\\a", false},      {"a/b", false},        {"a\tb", false},       {"a\\", false}};
  for (const Case& C : Cases) EXPECT_EQ(GWAddressList::IsSafeHABPath(C.Path), C.Safe) << C.Path;
  // The length is given because a plain literal would end at the NUL, and the path tested would be
  // just "a", which is accepted.
  EXPECT_FALSE(GWAddressList::IsSafeHABPath(std::string("a\0b", 3)));
  // The address is taken from the angle brackets, put in lower case and freed of the ";rw" suffix.
  // Lines for groups, and those without an @ or without a name before it, give an empty string.
  EXPECT_EQ(GWAddressList::MemberLineAddress("Bob <Bob@Example.com>;rw"), "bob@example.com");
  EXPECT_EQ(GWAddressList::MemberLineAddress("o'hara@example.com"), "o'hara@example.com");
  EXPECT_EQ(GWAddressList::MemberLineAddress("[group@example.com]"), "");
  EXPECT_EQ(GWAddressList::MemberLineAddress("nobody"), "");
  EXPECT_EQ(GWAddressList::MemberLineAddress("@example.com"), "");
}

TEST(AddressListReaders, RemoteListSplitsIntoCardsWithinTheLimit) {
  const std::string D(GWAddressList::kHABDelimiter);
  // The second card starts with a lower-case tag and runs straight into the delimiter without a
  // line end; both must be accepted.
  const std::string Text = "BEGIN:VCARD\r\nFN:A\r\nEMAIL:a@x.org\r\nEND:VCARD\r\nbegin:vcard\r\nFN:B\r\nEND:VCARD" +
                           D + "  Path\\Sub \r\nBEGIN:VCARD\r\nEMAIL:c@x.org\r\nEND:VCARD\r\n" + D + "only text";
  // Starts at 9 so that the 0 expected below can only have been written by the call.
  size_t Dropped = 9;
  auto Cards = GWAddressList::SplitRemoteGAL(Text, 100, &Dropped);
  // Two cards come before the first delimiter and one after it. The section "only text" adds none.
  ASSERT_EQ(Cards.size(), 3u);
  EXPECT_EQ(Dropped, 0u);
  EXPECT_EQ(Cards[0].Path, "");
  // The blanks around the path in the text are trimmed.
  EXPECT_EQ(Cards[2].Path, "Path\\Sub");
  GWAddressList::TRemoteGALMember M;
  EXPECT_TRUE(GWAddressList::ReadRemoteGALCard(Cards[0].Text, M));
  EXPECT_EQ(M.Email, "a@x.org");
  EXPECT_FALSE(GWAddressList::ReadRemoteGALCard(Cards[1].Text, M));  // no address
  Cards = GWAddressList::SplitRemoteGAL(Text, 2, &Dropped);
  EXPECT_EQ(Cards.size(), 2u);
  // With a limit of 2 the third card is left out, and Dropped reports 3 - 2 = 1 instead of the
  // loss going unnoticed.
  EXPECT_EQ(Dropped, 1u);
  // A card without its end still counts up to the end of the section.
  Cards = GWAddressList::SplitRemoteGAL("BEGIN:VCARD\r\nEMAIL:z@x.org\r\n", 10);
  ASSERT_EQ(Cards.size(), 1u);
}

}  // namespace
