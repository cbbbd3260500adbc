// Sessions of the groupware interface (login options, acting for accounts
// and owners, owners, transactions, last errors) and access to other
// accounts' groups and folders through subscriptions and folder rights.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "groupware/tests/gwapi_fixture.h"

namespace gwapitest {
namespace {

using namespace GWAPIUnit;

std::string CramMD5(const std::string& Secret, const std::string& Challenge) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  HMAC(EVP_md5(), Secret.data(), static_cast<int>(Secret.size()),
       reinterpret_cast<const unsigned char*>(Challenge.data()), Challenge.size(), Out, &N);
  static const char D[] = "0123456789abcdef";
  std::string R;
  for (unsigned I = 0; I < N; ++I) R += std::string{D[Out[I] >> 4], D[Out[I] & 15]};
  return R;
}

TEST_F(GWAPITest, LoginOptionsChooseTheMethod) {
  const std::string Challenge = "<1896.697170952@postoffice.example.com>";
  const std::string Response = CramMD5(kSuperPass, Challenge);
  struct TCase {
    std::string Password, Options;
    bool Ok;
  } Cases[] = {
      {kSuperPass, "", true},                        // empty options: the plain password
      {kSuperPass, "|ignored", true},
      {Response, "CRAM-MD5|" + Challenge, true},
      {Response, "cram-md5|" + Challenge, true},
      {kSuperPass, "CRAM-MD5|" + Challenge, false},  // the secret itself is no response
      {Response, "CRAM-MD5|other", false},
  };
  for (const TCase& C : Cases) {
    const std::string SID = LoginUser(kSuper, C.Password, "", C.Options, nullptr);
    EXPECT_EQ(!SID.empty(), C.Ok) << C.Options;
    if (!SID.empty()) {
      EXPECT_TRUE(Session(SID)->Super);
    }
  }
  // An account logs in with its own password; its session is no super-user's.
  const std::string Jane = LoginUser("jane@example.com", "JanePass", "", "", nullptr);
  ASSERT_FALSE(Jane.empty());
  EXPECT_FALSE(Session(Jane)->Super);
  EXPECT_FALSE(SubstituteUser(Jane, "bob@example.com"));
  EXPECT_EQ(GetLastError(Jane), "2");
  EXPECT_EQ(LoginUser("jane@example.com", "wrong", "", "", nullptr), "");
}

TEST_F(GWAPITest, SubstitutionNeedsAnAccountOrAnOwner) {
  std::string SID = LoginUser(kSuper, kSuperPass, "", "", nullptr);
  EXPECT_FALSE(SubstituteUser(SID, "nobody@example.com"));
  EXPECT_EQ(GetLastError(SID), "5");
  EXPECT_EQ(Count("Owners"), 0);
  EXPECT_FALSE(SubstituteUser("ffffffffffffffffffffffffffffffff", "jane@example.com"));

  // An owner without an account: made by CreateUser, only once.
  const std::string Owner = CreateUser(SID, "Ghost@Nowhere.org", 0);
  ASSERT_EQ(Owner.size(), 12u);
  EXPECT_EQ(CreateUser(SID, "ghost@nowhere.org", 0), Owner);
  EXPECT_EQ(Count("Owners"), 1);
  EXPECT_EQ(Count("EventGroup"), 1);
  ASSERT_TRUE(SubstituteUser(SID, "ghost@nowhere.org"));
  auto* S = Session(SID);
  EXPECT_EQ(S->OwnerID, Owner);
  EXPECT_EQ(S->User.Alias.View(), "");
  EXPECT_EQ(S->User.Name.View(), "");
  EXPECT_FALSE(S->MeetingAllowed);
  // Only the super-user makes owners.
  EXPECT_EQ(CreateUser(SID, "other@nowhere.org", 0), "");
  EXPECT_EQ(GetLastError(SID), "2");
  EXPECT_EQ(Count("Owners"), 1);
}

TEST_F(GWAPITest, TransactionsAndDatabaseErrors) {
  const std::string SID = SessionFor("jane@example.com");
  const std::string GID = OpenGroup(SID, "*", "", 0);
  ASSERT_FALSE(GID.empty());
  // Folders added between Lock and Unlock are stored at the outermost Unlock.
  ASSERT_TRUE(Lock(SID));
  ASSERT_TRUE(Lock(SID));
  ASSERT_TRUE(AddFolder(GID, "Queued", "C", ""));
  ASSERT_TRUE(Unlock(SID));
  EXPECT_EQ(Count("Folders", "FDR_ID = 'Queued'"), 0);
  ASSERT_TRUE(Unlock(SID));
  EXPECT_EQ(Count("Folders", "FDR_ID = 'Queued'"), 1);
  EXPECT_FALSE(Lock("ffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE(Unlock("ffffffffffffffffffffffffffffffff"));

  // A database failure: "4:" and the database's error text.
  ASSERT_TRUE(Exec("DROP TABLE Folders"));
  EXPECT_EQ(GetFolderList(GID, "", 0), "");
  const std::string Error = GetLastError(SID);
  ASSERT_EQ(Error.substr(0, 2), "4:");
  EXPECT_EQ(Error.substr(2), CalendarDB::DBGetErrorString());
  EXPECT_NE(Error.find("Folders"), std::string::npos);
}

/// Jane shares one folder with Bob through a folder-rights row.
class GWAPIShareTest : public GWAPITest {
 protected:
  void SetUp() override {
    GWAPITest::SetUp();
    Jane = SessionFor("jane@example.com");
    JaneGID = OpenGroup(Jane, "*", "", 0);
    ASSERT_FALSE(JaneGID.empty());
    ASSERT_TRUE(AddFolder(JaneGID, "Shared", "C", ""));
    JaneGroup = Entry(JaneGID)->GroupID;
    Bob = SessionFor("bob@example.com");
    BobGID = OpenGroup(Bob, "*", "", 0);
    ASSERT_FALSE(BobGID.empty());
    SetRight("bob@example.com", CalendarCore::RightFolderLookup | CalendarCore::RightFolderRead);
  }
  void SetRight(const std::string& Grantee, uint32_t Bits) {
    Exec("DELETE FROM FolderRights");
    ASSERT_TRUE(Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES ('r1', '" +
                     JaneGroup + "', 'Shared', '" + Grantee + "', " +
                     std::to_string(static_cast<int32_t>(CalendarCore::RightsBitSetMarker | Bits)) + ")"));
  }
  std::string Jane, JaneGID, JaneGroup, Bob, BobGID;
};

TEST_F(GWAPIShareTest, SharedFolderOnlyWithTheGrantedRight) {
  const std::string Sub = SubscribeUser(Bob, "jane@example.com", "");
  ASSERT_FALSE(Sub.empty());
  EXPECT_EQ(Count("EventGroup", "GrpLink = '" + JaneGroup + "'"), 1);
  // Subscribing again gives the same subscription.
  EXPECT_EQ(SubscribeUser(Bob, "jane@example.com", ""), Sub);
  EXPECT_EQ(Count("EventGroup", "GrpLink = '" + JaneGroup + "'"), 1);

  BobGID = Session(Bob)->GroupSessions[0].GroupSessionID;
  const TTable List(GetFolderList(BobGID, "", 0));
  EXPECT_GE(List.Find("FDR_ID", "~jane@example.com\\Shared"), 0);
  EXPECT_LT(List.Find("FDR_ID", "~jane@example.com\\Contacts"), 0);
  EXPECT_GE(List.Find("FDR_ID", "Contacts"), 0);  // Bob's own

  const std::string FID = OpenFolder(BobGID, "~jane@example.com\\Shared", false);
  ASSERT_FALSE(FID.empty());
  const GWHelperUnit::TGroupSession* F = Entry(FID);
  EXPECT_EQ(F->GroupID, JaneGroup);
  EXPECT_TRUE(F->Rights.FolderRead);
  EXPECT_FALSE(F->Rights.Write);
  EXPECT_FALSE(F->Rights.Owner);
  const TTable Info(GetFolderInfo(FID, false));
  EXPECT_EQ(Info.Value(0, "FDR_ID"), "~jane@example.com\\Shared");
  EXPECT_EQ(Info.Value(0, "FdrShared"), "2");
  EXPECT_EQ(Info.Value(0, "FdrOwner"), "jane@example.com");
  EXPECT_EQ(Info.Value(0, "Fdr_Default"), "0");

  // No rights row applies to Jane's other folders.
  EXPECT_EQ(OpenFolder(BobGID, "~jane@example.com\\Contacts", false), "");
  EXPECT_EQ(GetLastError(Bob), "2");
  // Read is not write: no subfolder, no deletion.
  EXPECT_FALSE(AddFolder(BobGID, "~jane@example.com\\Shared\\Sub", "C", ""));
  EXPECT_EQ(GetLastError(Bob), "3");
  EXPECT_FALSE(DeleteFolder(BobGID, "~jane@example.com\\Shared", 0));
  EXPECT_EQ(GetLastError(Bob), "3");
  EXPECT_EQ(Count("Folders", "FDRGRP_ID = '" + JaneGroup + "'"), 7);

  // Lookup without read: listed, but it does not open.
  SetRight("bob@example.com", CalendarCore::RightFolderLookup);
  EXPECT_EQ(OpenFolder(BobGID, "~jane@example.com\\Shared", false), "");
  EXPECT_EQ(GetLastError(Bob), "3");

  // With the folder-write right the subfolder is made in Jane's group.
  SetRight("bob@example.com", CalendarCore::RightFolderLookup | CalendarCore::RightFolderRead |
                                  CalendarCore::RightFolderWrite | CalendarCore::RightWrite);
  ASSERT_TRUE(AddFolder(BobGID, "~jane@example.com\\Shared\\Sub", "C", ""));
  EXPECT_EQ(Count("Folders", "FDRGRP_ID = '" + JaneGroup + "' AND FDR_ID = 'Shared\\Sub'"), 1);
  const std::string WID = OpenFolder(BobGID, "~jane@example.com\\Shared", false);
  ASSERT_FALSE(WID.empty());
  EXPECT_TRUE(Entry(WID)->Rights.Write);

  // Deleting the subscription's root unsubscribes; Jane's group stays.
  ASSERT_TRUE(DeleteFolder(BobGID, "~jane@example.com", 0));
  EXPECT_EQ(Count("EventGroup", "GrpLink = '" + JaneGroup + "'"), 0);
  EXPECT_EQ(Count("EventGroup", "GRP_ID = '" + JaneGroup + "'"), 1);
  EXPECT_EQ(Count("Folders", "FDRGRP_ID = '" + JaneGroup + "'"), 8);
  EXPECT_EQ(OpenFolder(BobGID, "~jane@example.com\\Shared", false), "");
}

TEST_F(GWAPIShareTest, OtherAccountsNeedSharingAndAnAccessEntry) {
  // An address granted nothing sees no rows of Jane's groups.
  EXPECT_EQ(TTable(GetGroupList(Bob, "jane@example.com")).Lines.size(), 1u);
  SetRight("someone@example.com", CalendarCore::RightFolderLookup);
  EXPECT_TRUE(TTable(GetGroupList(Bob, "jane@example.com")).Lines.empty());
  // Jane sees her own.
  EXPECT_EQ(TTable(GetGroupList(Jane, "")).Lines.size(), 1u);

  Session(Bob)->Sharing = false;
  EXPECT_EQ(SubscribeUser(Bob, "jane@example.com", ""), "");
  EXPECT_EQ(GetLastError(Bob), "1");
  EXPECT_EQ(GetGroupList(Bob, "jane@example.com"), "");
  EXPECT_EQ(GetLastError(Bob), "1");
  EXPECT_EQ(Count("EventGroup"), 2);
}

TEST_F(GWAPIShareTest, AutoSubscribeOpensTheOtherAccountsGroup) {
  EXPECT_EQ(OpenFolder(BobGID, "~jane@example.com", false), "");
  EXPECT_EQ(OpenFolder(BobGID, "~jane@example.com", true), "1");
  const std::string FID = OpenFolder(BobGID, "~jane@example.com\\Shared", true);
  ASSERT_FALSE(FID.empty());
  EXPECT_EQ(Entry(FID)->GroupID, JaneGroup);
  EXPECT_EQ(Count("EventGroup", "GrpLink <> ''"), 0);  // opened, not subscribed
}

}  // namespace
}  // namespace gwapitest
