// The road of a migration on a fresh store, driven through the functions as
// the server's API calls them: super-user login, acting for an account that
// has no groupware owner yet, its groups, its folder list, opening the
// default contacts folder, adding and deleting a folder, logout.

#include <gtest/gtest.h>

#include "groupware/tests/gwapi_fixture.h"

namespace gwapitest {
namespace {

using namespace GWAPIUnit;

TEST_F(GWAPITest, MigrationRoadOnAFreshStore) {
  EXPECT_EQ(LoginUser(kSuper, "wrong", "", "", nullptr), "");
  const std::string SID = LoginUser(kSuper, kSuperPass, "", "", nullptr);
  ASSERT_EQ(SID.size(), 32u);
  EXPECT_EQ(Count("Owners"), 0);

  // The account has no owner yet: owner, primary group and default folders
  // are made by the first substitution.
  ASSERT_TRUE(SubstituteUser(SID, "Jane@Example.com"));
  EXPECT_EQ(Count("Owners"), 1);
  EXPECT_EQ(Count("EventGroup"), 1);
  EXPECT_EQ(Count("Folders"), 6);
  EXPECT_EQ(Session(SID)->Email, "jane@example.com");
  // A substituted session is no super-user session any more.
  EXPECT_FALSE(SubstituteUser(SID, "bob@example.com"));
  EXPECT_EQ(GetLastError(SID), "2");

  const std::string GID = OpenGroup(SID, "*", "", 0);
  ASSERT_EQ(GID.size(), 65u);
  EXPECT_EQ(GID.substr(0, 33), SID + "-");
  EXPECT_EQ(Entry(GID)->GroupType, GWHelperUnit::gtPrimary);
  EXPECT_TRUE(Entry(GID)->Rights.Owner);
  // Nothing is made twice.
  EXPECT_EQ(Count("EventGroup"), 1);
  EXPECT_EQ(Count("Folders"), 6);
  // The empty group id is the own (primary) group, already open.
  EXPECT_EQ(OpenGroup(SID, "", "", 0), GID);
  EXPECT_EQ(Session(SID)->GroupSessions.size(), 1u);

  const TTable List(GetFolderList(GID, "", 0));
  ASSERT_TRUE(List.Ok);
  const int Row = List.Find("FDR_ID", "Contacts");
  ASSERT_GE(Row, 0);
  EXPECT_EQ(List.Value(Row, "FdrType"), "C");
  EXPECT_EQ(List.Value(Row, "Fdr_Default"), "1");
  for (const char* Name : {"Calendar", "Tasks", "Journal", "Notes", "Files"}) EXPECT_GE(List.Find("FDR_ID", Name), 0);

  const std::string FID = OpenFolder(GID, "Contacts", false);
  ASSERT_FALSE(FID.empty());
  EXPECT_NE(FID, GID);
  EXPECT_EQ(Entry(FID)->GroupType, GWHelperUnit::gtFolder);
  EXPECT_EQ(Entry(FID)->GroupFolder, "Contacts");
  EXPECT_EQ(Entry(FID)->FolderType, "C");

  const std::string DID = OpenFolder(GID, "@@DEFAULT@@#C", false);
  ASSERT_FALSE(DID.empty());
  EXPECT_NE(DID, FID);
  const TTable Info(GetFolderInfo(DID, false));
  ASSERT_EQ(Info.Lines.size(), 1u);
  EXPECT_EQ(Info.Value(0, "FDR_ID"), "Contacts");
  EXPECT_EQ(Info.Value(0, "Fdr_Default"), "1");
  EXPECT_EQ(Info.Value(0, "FdrType"), "C");
  EXPECT_EQ(Info.Value(0, "FdrShared"), "0");
  EXPECT_EQ(Info.Value(0, "FdrOwner"), "jane@example.com");
  EXPECT_EQ(Entry(DID)->GroupInitFolder, "@@DEFAULT@@#C");
  EXPECT_EQ(OpenFolder(GID, "@@DEFAULT@@", false), "");
  EXPECT_EQ(OpenFolder(GID, "@@DEFAULT@@#Q", false), "");

  ASSERT_TRUE(AddFolder(GID, "Clients", "C", ""));
  EXPECT_EQ(Count("Folders"), 7);
  ASSERT_TRUE(AddFolder(GID, "Clients\\Old", "C", ""));
  const std::string CID = OpenFolder(GID, "Clients\\Old", false);
  ASSERT_FALSE(CID.empty());
  const TTable SubInfo(GetFolderInfo(CID, false));
  EXPECT_EQ(SubInfo.Value(0, "FDR_PARENT"), "Clients");
  EXPECT_EQ(SubInfo.Value(0, "Fdr_Default"), "0");
  // The tree goes with its root.
  ASSERT_TRUE(DeleteFolder(GID, "Clients", 0));
  EXPECT_EQ(Count("Folders"), 6);
  EXPECT_EQ(OpenFolder(GID, "Clients", false), "");
  EXPECT_EQ(GetLastError(SID), "5");

  ASSERT_TRUE(LogoutUser(SID));
  bool Logged = false;
  for (const std::string& L : accounts_test::LogLines(Root, ""))
    if (L.find("Session " + SID + " finished (jane@example.com)") != std::string::npos) Logged = true;
  EXPECT_TRUE(Logged);
  EXPECT_FALSE(LogoutUser(SID));
  EXPECT_EQ(GetLastError(SID), "");
  EXPECT_EQ(OpenGroup(SID, "*", "", 0), "");
}

TEST_F(GWAPITest, FolderRequestsThatAreRefused) {
  const std::string SID = SessionFor("jane@example.com");
  ASSERT_FALSE(SID.empty());
  const std::string GID = OpenGroup(SID, "*", "", 0);
  ASSERT_FALSE(GID.empty());
  struct TCase {
    const char* Folder;
    const char* Type;
    const char* Error;
  } Cases[] = {
      {"Resources", "C", "5"},      // reserved for the resource groups
      {"con", "C", "5"},            // a reserved file name
      {"Clients\\aux", "C", "5"},   // also as the last element of a path
      {"", "C", "5"},
      {"Nowhere\\Sub", "C", "4"},   // the parent does not exist
      {"Untyped", "", "4"},         // a new folder needs a type
  };
  for (const TCase& C : Cases) {
    EXPECT_FALSE(AddFolder(GID, C.Folder, C.Type, "")) << C.Folder;
    EXPECT_EQ(GetLastError(SID).substr(0, 1), C.Error) << C.Folder;
  }
  EXPECT_EQ(Count("Folders"), 6);
  EXPECT_FALSE(DeleteFolder(GID, "Missing", 0));
  EXPECT_EQ(GetLastError(SID), "5");
  EXPECT_FALSE(DeleteFolder(GID, "", 0));

  // A group session id that is not open comes back unchanged, with error 6.
  const std::string Unknown = SID + "-00000000000000000000000000000000";
  EXPECT_EQ(OpenFolder(Unknown, "Contacts", false), Unknown);
  EXPECT_EQ(GetLastError(SID), "6");
  EXPECT_EQ(OpenFolder(GID, "", false), "");
  EXPECT_EQ(GetFolderList(Unknown, "", 0), "");
  EXPECT_FALSE(AddFolder(Unknown, "X", "C", ""));
}

TEST_F(GWAPITest, VirtualFolderKeepsTheFoldersThatOpen) {
  const std::string SID = SessionFor("jane@example.com");
  const std::string GID = OpenGroup(SID, "*", "", 0);
  ASSERT_FALSE(GID.empty());
  const std::string VID = OpenFolder(GID, " Contacts \nMissing\nCalendar", false);
  ASSERT_FALSE(VID.empty());
  const GWHelperUnit::TGroupSession* V = Entry(VID);
  ASSERT_NE(V, nullptr);
  EXPECT_TRUE(V->VirtualFolder);
  ASSERT_EQ(V->Folders.size(), 2u);
  EXPECT_EQ(V->Folders[0].GroupFolder, "Contacts");
  EXPECT_EQ(V->Folders[1].GroupFolder, "Calendar");
  EXPECT_FALSE(V->Rights.Owner);
  EXPECT_FALSE(V->Rights.Admin);
  EXPECT_TRUE(V->Rights.Write);
  const std::string Member = V->Folders[1].GroupSessionID;
  // Closing the virtual folder closes its members; closing the primary
  // group closes everything.
  ASSERT_TRUE(CloseFolder(VID));
  EXPECT_EQ(Entry(Member), nullptr);
  ASSERT_FALSE(OpenFolder(GID, "Notes", false).empty());
  ASSERT_TRUE(CloseGroup(GID));
  EXPECT_TRUE(Session(SID)->GroupSessions.empty());
}

TEST_F(GWAPITest, OwnGroupComesFirstAndIsOpenedOnce) {
  // Another owner's public group, visible to everybody, made before Jane's.
  const std::string BobSID = SessionFor("bob@example.com");
  ASSERT_FALSE(BobSID.empty());
  ASSERT_FALSE(OpenGroup(BobSID, "*", "", 0).empty());
  const std::string Team = AddGroup(BobSID, "GrpTitle=Team&GrpGlobal=1&", "");
  ASSERT_FALSE(Team.empty());
  ASSERT_TRUE(Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('r1', '" +
                   Team + "', '', 'anyone', 0)"));
  // A second public group under that title is refused.
  EXPECT_EQ(AddGroup(BobSID, "GrpTitle=Team&GrpGlobal=1&", ""), "");

  const std::string SID = SessionFor("jane@example.com");
  const std::string GID = OpenGroup(SID, "*", "", 0);
  ASSERT_FALSE(GID.empty());
  auto* S = Session(SID);
  ASSERT_EQ(S->GroupSessions.size(), 2u);
  EXPECT_EQ(S->GroupSessions[0].GroupSessionID, GID);
  EXPECT_EQ(S->GroupSessions[0].GroupType, GWHelperUnit::gtPrimary);
  EXPECT_EQ(S->GroupSessions[0].GroupOwner, S->OwnerID);
  EXPECT_EQ(S->GroupSessions[1].GroupID, Team);
  EXPECT_TRUE(S->GroupSessions[1].GroupGlobal);
  EXPECT_FALSE(S->GroupSessions[1].Rights.Owner);
  // Opening one group: the open one is reused; with bit 0 the own group is
  // opened again, another owner's group only once (its title is taken).
  const std::string TeamGID = S->GroupSessions[1].GroupSessionID;
  EXPECT_EQ(OpenGroup(SID, Team, "", 0), TeamGID);
  EXPECT_EQ(OpenGroup(SID, Team, "", 1), "");
  const std::string Again = OpenGroup(SID, S->GroupSessions[0].GroupID, "", 1);
  EXPECT_FALSE(Again.empty());
  EXPECT_NE(Again, GID);
  EXPECT_EQ(S->GroupSessions.size(), 3u);
  // Jane may not edit Bob's group.
  EXPECT_EQ(AddGroup(SID, "GrpTitle=Mine&", Team), "");
  EXPECT_EQ(GetLastError(SID), "2");
}

}  // namespace
}  // namespace gwapitest
