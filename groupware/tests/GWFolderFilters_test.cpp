// Folder conditions of item queries, run against real item rows.

#include "GWFolders_fixture.h"

namespace gwfolders_test {
namespace {

using namespace GWFolders;

// The marker says that the value is a set of right bits and not one of the small preset numbers.
// Lookup alone shows that a folder exists; kRead adds reading the items of others.
constexpr uint32_t kLookup = CalendarCore::RightsBitSetMarker | CalendarCore::RightFolderLookup;
constexpr uint32_t kRead = kLookup | CalendarCore::RightFolderRead;

class FolderFilterTest : public FolderStoreTest {
 protected:
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // checked here before the database is used. The rows then vary one property at a time: owner,
  // share type, folder, class or flags. Bob is the viewer, so e1 is his own item in Ann's group.
  void SetUp() override {
    FolderStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeOwner("ann@example.org", 1, AnnGroup);
    Viewer = Login("bob@example.org", "bob-owner");
    // id, folder, class, owner, share type, flags
    Event("e1", "Calendar", "E", "bob-owner", "P", 0);
    Event("e2", "Calendar", "E", "ann-owner", "U", 0);
    Event("e3", "Calendar", "E", "ann-owner", "P", 0);
    Event("e4", "Calendar", "E", "ann-owner", "C", 0);
    Event("e5", "Calendar", "E", "ann-owner", "", 0);  // no share type
    Event("e6", "", "E", "ann-owner", "U", 0);          // default type, no folder
    Event("e7", "", "T", "ann-owner", "U", 0);
    Event("e8", "Other", "E", "ann-owner", "U", 0);
    // Differs from e3 only by flag 4, which keeps it hidden even when fwfPrivateUnflagged lets e3
    // through.
    Event("e9", "Calendar", "E", "ann-owner", "P", 4);
  }
  // An empty Share is stored as NULL, not as an empty string, so e5 covers rows whose share type
  // was never set. An empty Group means Ann's group.
  void Event(const std::string& ID, const std::string& Folder, const std::string& Class, const std::string& Owner,
             const std::string& Share, int Flags, const std::string& Group = {}) {
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnFolder, EvnClass, EVNOWN_ID, EvnShareType, EvnFlags) VALUES (" +
         Q(ID) + "," + Q(Group.empty() ? AnnGroup : Group) + "," + Q(Folder) + "," + Q(Class) + "," + Q(Owner) + "," +
         (Share.empty() ? std::string("NULL") : Q(Share)) + "," + std::to_string(Flags) + ")");
  }
  void Contact(const std::string& ID, const std::string& Folder, const std::string& Class, const std::string& Owner,
               const std::string& Share) {
    Exec("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ItmFolder, ItmClass, ITMOWN_ID, ItmShareType) VALUES (" + Q(ID) +
         "," + Q(AnnGroup) + "," + Q(Folder) + "," + Q(Class) + "," + Q(Owner) + "," + Q(Share) + ")");
  }
  // Returns an index and not a reference, because opening a further entry can move the vector's
  // elements.
  int FolderEntry(const std::string& Group, const std::string& Folder, const std::string& Type, uint32_t Rights) {
    const int I = OpenEntry(*Viewer, Group, gtFolder, "", Rights);
    Viewer->GroupSessions[I].GroupFolder = Folder;
    Viewer->GroupSessions[I].FolderType = Type;
    return I;
  }
  /// The ids the condition selects from the table.
  std::set<std::string> Select(bool Evn, const std::string& Where, const std::string& Group = {}) {
    const std::string U = Evn ? "EVN" : "ITM";
    // The condition follows the group test without parentheses of its own. And binds tighter than
    // Or, so a condition with an Or at its top level must be passed without Group, as the virtual
    // folder test does.
    const std::string SQL = "SELECT " + U + "_ID FROM " + GetItemTable(Evn) + " WHERE " +
                            (Group.empty() ? "" : U + "GRP_ID = " + Q(Group) + " AND ") + Where;
    return SetOf(ColumnOf(CalendarDB::DBOpenQueryGetResult(SQL), U + "_ID"));
  }
  // Where goes in as the caller's filter and is rewritten in place into the full condition, which
  // is then run against Ann's group only.
  std::set<std::string> Run(int Entry, bool Evn, int32_t Flags, std::string Where = {}) {
    EXPECT_TRUE(FormatWhereFolderList(*Viewer, Entry, Evn, Where, Flags));
    return Select(Evn, Where, AnnGroup);
  }
  std::string AnnGroup;
  TGWSessionObject* Viewer = nullptr;
};

using Ids = std::set<std::string>;

TEST_P(FolderFilterTest, VisibilityInAnotherUsersCalendar) {
  const int Read = FolderEntry(AnnGroup, "Calendar", "E", kRead);
  // Own items, and the others' items that are neither private nor
  // confidential; the default type's items without folder come in too.
  EXPECT_EQ(Run(Read, true, 0), (Ids{"e1", "e2", "e5", "e6"}));
  // Private events without flag 4 pass with bit 3.
  EXPECT_EQ(Run(Read, true, fwfPrivateUnflagged), (Ids{"e1", "e2", "e3", "e5", "e6"}));
  // Only the own items without the read right.
  const int Lookup = FolderEntry(AnnGroup, "Calendar", "E", kLookup);
  // Even e1, which is private, stays visible to its owner, while e2 needs the read right although
  // it is not private.
  EXPECT_EQ(Run(Lookup, true, 0), (Ids{"e1"}));
  // Administrators, and bit 0, get the folder condition alone.
  const int Admin = FolderEntry(AnnGroup, "Calendar", "E", CalendarCore::RightsValue(2) | CalendarCore::RightAdmin);
  // Missing are e7, a task without folder, and e8, which lies in another folder. e6 belongs here
  // because Calendar is the default folder of its class.
  const Ids All{"e1", "e2", "e3", "e4", "e5", "e6", "e9"};
  EXPECT_EQ(Run(Admin, true, 0), All);
  EXPECT_EQ(Run(Lookup, true, fwfNoVisibility), All);
  // A folder that is not a default one adds no items without folder.
  const int Other = FolderEntry(AnnGroup, "Other", "E", kRead);
  EXPECT_EQ(Run(Other, true, 0), (Ids{"e8"}));
  // A caller's filter narrows the result.
  EXPECT_EQ(Run(Read, true, 0, "EvnShareType = 'U'"), (Ids{"e2", "e6"}));
}

TEST_P(FolderFilterTest, ContactsFolderAddsBothContactClasses) {
  Contact("c1", "Contacts", "C", "ann-owner", "U");
  Contact("c2", "", "L", "ann-owner", "U");
  Contact("c3", "", "C", "ann-owner", "U");
  Contact("c4", "Other", "C", "ann-owner", "U");
  Contact("c5", "Contacts", "C", "ann-owner", "P");
  const int Read = FolderEntry(AnnGroup, "Contacts", "C", kRead);
  // c2 comes in although its class is L and the entry is of type C. c4 lies in another folder, and
  // c5 is private to its owner.
  EXPECT_EQ(Run(Read, false, 0), (Ids{"c1", "c2", "c3"}));
}

TEST_P(FolderFilterTest, ClientFilterCannotWidenTheCondition) {
  const int Read = FolderEntry(AnnGroup, "Calendar", "E", kRead);
  const Ids Visible{"e1", "e2", "e5", "e6"};
  // Rejected by the vetting: matches nothing.
  for (const char* Hostile : {"1=1) Or (1=1", "1=1; DELETE FROM Event", "1=1 -- ", "1=1 /* x */",
                              "1=1 UNION SELECT EVN_ID FROM Event", "EvnTitle = 'x", "1=1) And ((1=1"}) {
    std::string Where = Hostile;
    // A rejected filter still returns true, because the entry is a folder session. The rejection
    // shows only in the condition, which ends in a part that is false for every row.
    ASSERT_TRUE(FormatWhereFolderList(*Viewer, Read, true, Where, 0));
    EXPECT_TRUE(Where.ends_with(") And (1=0)")) << Hostile << ": " << Where;
    EXPECT_TRUE(Select(true, Where, AnnGroup).empty()) << Hostile;
  }
  // Accepted texts stay inside their parentheses.
  for (const char* Text : {"EvnTitle = 'x' OR '1'='1'", "x' OR '1'='1"}) {
    std::string Where = Text;
    FormatWhereFolderList(*Viewer, Read, true, Where, 0);
    const Ids Got = Select(true, Where, AnnGroup);
    // An empty result passes too. What must not turn up is a row outside the visible set, such as
    // the private e3.
    for (const std::string& Id : Got) EXPECT_TRUE(Visible.count(Id)) << Text << " gave " << Id;
  }
  // Nine rows, e1 to e9, are still there, so the DELETE in the list above was not carried out.
  EXPECT_EQ(Count("Event"), 9);
}

TEST_P(FolderFilterTest, VirtualFolderAndNonFolderSessions) {
  std::string BobGroup;
  MakeOwner("bob@example.org", 1, BobGroup);
  // t1 is private and belongs to a third user, so it is visible only through the administrator
  // rights of entry B. t2 lies in a folder of that group that no member names, and must stay out.
  Event("t1", "Team", "E", "carl-owner", "P", 0, BobGroup);
  Event("t2", "Calendar", "E", "carl-owner", "U", 0, BobGroup);
  const int A = FolderEntry(AnnGroup, "Calendar", "E", kRead);
  const int B = FolderEntry(BobGroup, "Team", "E", CalendarCore::RightsValue(2) | CalendarCore::RightAdmin);
  const int V = FolderEntry(AnnGroup, "Calendar", "E", kRead);
  // A reference into the vector, valid only until another entry is added. The OpenEntry call
  // further down comes after its last use.
  TGroupSession& VF = Viewer->GroupSessions[V];
  VF.VirtualFolder = true;
  // Each member names a folder, its group and the id of an open entry, whose rights then apply to
  // that member. No entry has the id "closed-id", so that member contributes nothing.
  VF.Folders = {{"Calendar", AnnGroup, Viewer->GroupSessions[A].GroupSessionID},
                {"Team", BobGroup, Viewer->GroupSessions[B].GroupSessionID},
                {"Gone", BobGroup, "closed-id"}};
  std::string Where;
  ASSERT_TRUE(FormatWhereFolderList(*Viewer, V, true, Where, 0));
  // The condition starts with a false term, to which each open member is joined with Or. With no
  // open member nothing is added, and no row matches.
  EXPECT_EQ(Where.rfind("(1=0) Or (", 0), 0u);
  EXPECT_EQ(Select(true, Where), (Ids{"e1", "e2", "e5", "e6", "t1"}));
  Where = "EvnShareType = 'P'";
  ASSERT_TRUE(FormatWhereFolderList(*Viewer, V, true, Where, 0));
  // e1 is Bob's own and t1 is seen as administrator. e3 is private as well but belongs to Ann, so
  // the filter does not bring it in.
  EXPECT_EQ(Select(true, Where), (Ids{"e1", "t1"}));
  // No open member: nothing.
  VF.Folders = {{"Gone", BobGroup, "closed-id"}};
  Where.clear();
  ASSERT_TRUE(FormatWhereFolderList(*Viewer, V, true, Where, 0));
  EXPECT_TRUE(Select(true, Where).empty());

  // Outside folder sessions a filter is only enclosed.
  const int G = OpenEntry(*Viewer, AnnGroup, gtGroup, "~ann@example.org", kRead);
  // 42 lies beyond the four entries opened here, so an index without an entry is treated like a
  // session that is not a folder. False tells the caller that no folder condition was added.
  for (int Entry : {G, 42}) {
    Where = "EvnShareType = 'U'";
    EXPECT_FALSE(FormatWhereFolderList(*Viewer, Entry, true, Where, 0));
    EXPECT_EQ(Where, "(EvnShareType = 'U')");
    Where.clear();
    EXPECT_FALSE(FormatWhereFolderList(*Viewer, Entry, true, Where, 0));
    EXPECT_EQ(Where, "");
  }
}

TEST_P(FolderFilterTest, UnionFolderAsksTheItemsClass) {
  Contact("c1", "@@trash@@", "C", "ann-owner", "U");
  EXPECT_FALSE(GetFolderTypeItemEvnBool("U", AnnGroup, "c1"));
  EXPECT_TRUE(GetFolderTypeItemEvnBool("U", AnnGroup, "e2"));
  // An id that is not found counts as an event, and so does the quoted text below, which is
  // compared as a plain id.
  EXPECT_TRUE(GetFolderTypeItemEvnBool("U", AnnGroup, "missing"));
  EXPECT_TRUE(GetFolderTypeItemEvnBool("U", AnnGroup, "x' OR '1'='1"));
  EXPECT_FALSE(GetFolderTypeItemEvnBool("C", AnnGroup, "e2"));  // other classes decide alone
}

INSTANTIATE_TEST_SUITE_P(Backends, FolderFilterTest, ::testing::Values(Backend::SQLite, Backend::MariaDB),
                         BackendName);

TEST(FolderTypes, TablesAndDefaultNames) {
  for (auto [Class, Evn] : {std::pair{"C", false}, {"L", false}, {"E", true}, {"T", true}, {"F", true}, {"U", true}}) {
    EXPECT_EQ(GetFolderTypeEvnBool(Class), Evn) << Class;
    // Class is a const char pointer here. Without an overload for it, the pointer would convert to
    // bool before std::string and give "Event" for every class.
    EXPECT_EQ(GetItemTable(Class), Evn ? "Event" : "ContactItem") << Class;
  }
  EXPECT_EQ(GetItemTable(true), "Event");
  EXPECT_EQ(GetItemTable(false), "ContactItem");
  EXPECT_EQ(GetItemTable(std::string("L")), "ContactItem");
  for (const char* F : {"Calendar", "Contacts", "Journal", "Tasks", "Notes"}) EXPECT_TRUE(IsDefaultFolder(F)) << F;
  // The comparison is exact: another letter case, a subfolder of a default folder or an empty name
  // does not count.
  for (const char* F : {"Files", "calendar", "Calendar\\Sub", ""}) EXPECT_FALSE(IsDefaultFolder(F)) << F;
}

}  // namespace
}  // namespace gwfolders_test
