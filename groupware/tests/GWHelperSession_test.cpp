// Sessions, group sessions, the super-user login and the meeting checks.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"

namespace {

using namespace GWHelperUnit;
using StructureUnit::MailServer;

// Returns the digest as lower-case hex, two digits per byte with the high half first, so the byte
// 0xAF gives "af". MD5 yields 32 characters and SHA-1 yields 40.
std::string HexDigest(const EVP_MD* MD, const std::string& S) {
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int N = 0;
  EVP_Digest(S.data(), S.size(), Out, &N, MD, nullptr);
  static const char D[] = "0123456789abcdef";
  std::string R;
  for (unsigned I = 0; I < N; ++I) R += std::string{D[Out[I] >> 4], D[Out[I] & 15]};
  return R;
}

std::string Upper(std::string S) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& C : S) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

// MailServer is global and the tests change its state, password and meeting switch, so SetUp
// writes them again before each test. TearDown drops the sessions, so none carries over into the
// next test.
class GWHelperSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::ProcessCriticalSections(true);
    MailServer.GroupwareState = 0;
    MailServer.GWSuperuser.Assign("gwadmin@example.org");
    MailServer.GWSuperpass.Assign("s3cret-Pass");
    MailServer.MeetingActive = 1;
  }
  void TearDown() override { DoneSessionObjects(); }
};

TEST_F(GWHelperSessionTest, SessionAndGroupSessionIdsFindTheirSession) {
  TGWSessionObject* S = CreateGWSessionObject(false);
  ASSERT_NE(S, nullptr);
  ASSERT_EQ(S->SessionID.size(), 32u);
  EXPECT_EQ(S->SessionID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_DOUBLE_EQ(S->Expires, 1.0 / 6.0);
  TGWSessionObject* Other = CreateGWSessionObject(false);
  ASSERT_NE(Other, nullptr);
  EXPECT_NE(Other->SessionID, S->SessionID);
  EXPECT_EQ(Other->SessionHandle, S->SessionHandle + 1);

  TGroupRights R;
  CalendarCore::ResetRights(R);
  AddBlankGroup(*S, "g1", "o1", R);
  AddBlankGroup(*S, "g2", "o1", R);
  const std::string G1 = S->GroupSessions[0].GroupSessionID, G2 = S->GroupSessions[1].GroupSessionID;
  // A group session id is the 32 characters of the session id, a hyphen and 32 more. That prefix
  // is how a group session id leads back to its session.
  EXPECT_EQ(G1.size(), 65u);
  EXPECT_EQ(G1.substr(0, 33), S->SessionID + "-");
  EXPECT_NE(G1, G2);

  EXPECT_EQ(GetGWSessionObject(S->SessionID, false), S);
  // A lookup takes a group session id as well as a session id, and ignores a leading space.
  EXPECT_EQ(GetGWSessionObject(" " + G2, false), S);
  TGWSessionObject* Found = nullptr;
  int Index = -1;
  ASSERT_TRUE(GetGroupSession(G2, Found, Index));
  EXPECT_EQ(Found, S);
  EXPECT_EQ(Index, 1);
  EXPECT_EQ(GetGroupIDSession("g2", *S), 1);
  EXPECT_EQ(GetGroupIDSession("nope", *S), -1);

  // An id of this session that is not open: the session is found, error 6.
  EXPECT_FALSE(GetGroupSession(S->SessionID + "-ffff", Found, Index));
  EXPECT_EQ(Found, S);
  EXPECT_EQ(S->LastError, 6);

  // Logged out: neither id finds anything.
  ASSERT_TRUE(RemoveGWSessionObject(G1));
  EXPECT_EQ(GetGWSessionObject(G2, false), nullptr);
  EXPECT_FALSE(GetGroupSession(G2, Found, Index));
  // Found still held the session from the earlier call; the failed lookup has to clear it, or the
  // caller would keep a pointer to a session that was removed.
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(GetGWSessionObject(Other->SessionID, false), Other);
}

TEST_F(GWHelperSessionTest, DeferredLogoutWaitsForTheSessionsTransaction) {
  TGWSessionObject* S = CreateGWSessionObject(false);
  ASSERT_NE(S, nullptr);
  // The id is copied because S must not be used after the last lookup, which removes the session.
  const std::string ID = S->SessionID;
  ASSERT_TRUE(TransactionLock(*S));
  // The action is only queued here. Lookups carry queued actions out, and an open transaction
  // holds them back.
  AddDeferredAction(*S, datLogout, "");
  // Looked up while its transaction is open (as the steps of its commit do):
  // the session stays, the logout waits.
  EXPECT_EQ(GetGWSessionObject(ID, false), S);
  EXPECT_TRUE(TransactionActive(*S));
  ASSERT_EQ(S->DeferredActions.size(), 1u);
  EXPECT_TRUE(TransactionUnlock(*S, false));
  // S is read after the unlock, so closing the transaction must not run the logout itself; that is
  // left to the next lookup.
  EXPECT_FALSE(TransactionActive(*S));
  // Once it is closed, the next lookup carries the logout out.
  EXPECT_EQ(GetGWSessionObject(ID, false), nullptr);
}

TEST_F(GWHelperSessionTest, MeetingOnlySessionIsRefusedUnlessAllowed) {
  TGWSessionObject* S = CreateGWSessionObject(false);
  S->MeetingSession = true;
  // The second argument says whether the caller accepts a session opened just for meetings. A
  // refusal returns null and sets error 3 but keeps the session, as the lookup with true shows.
  EXPECT_EQ(GetGWSessionObject(S->SessionID, false), nullptr);
  EXPECT_EQ(S->LastError, 3);
  EXPECT_EQ(GetGWSessionObject(S->SessionID, true), S);
}

TEST_F(GWHelperSessionTest, SuperUserCredentialsByMethod) {
  using namespace AccountUnit;
  const std::string Secret = "s3cret-Pass", Hash = "<1896.697170952@postoffice.reston.mci.net>";
  // The digest covers the challenge followed by the password. The table has a case with the two
  // swapped, which must be refused.
  const std::string MD5 = HexDigest(EVP_md5(), Hash + Secret);
  const std::string SHA1 = HexDigest(EVP_sha1(), Hash + Secret);
  struct Case {
    TAuthenticationType Method;
    std::string Password;
    bool Ok;
  } Cases[] = {
      {gmPASS, Secret, true},        {gmPASS, "S3CRET-PASS", false}, {gmPASS, "", false},
      {gmMD5, MD5, true},            {gmMD5, Upper(MD5), false},     {gmMD5, HexDigest(EVP_md5(), Secret + Hash), false},
      {gmSHA1, SHA1, true},          {gmSHA1, Upper(SHA1), false},   {gmNTLM, Secret, false},
      {gmDIGESTMD5, Secret, false},
  };
  for (const Case& C : Cases) {
    TUserSetting User{};
    // MaxBox starts at 1, so the 0 expected after a success shows that the login cleared the limit
    // and did not merely leave a default.
    User.Properties.MaxBox = 1;
    EXPECT_EQ(AuthenticateGWSuperuser(C.Method, C.Password, Hash, User), C.Ok) << int(C.Method) << " " << C.Password;
    if (C.Ok) {
      EXPECT_EQ(User.Properties.Admin, 1);
      EXPECT_EQ(User.Properties.MaxBox, 0);
    }
  }
  // CRAM-MD5: the RFC 2195 example.
  MailServer.GWSuperpass.Assign("tanstaaftanstaaf");
  TUserSetting User{};
  EXPECT_TRUE(AuthenticateGWSuperuser(gmCRAMMD5, "b913a602c7eda7a495b4e6e7334d3890", Hash, User));
  EXPECT_FALSE(AuthenticateGWSuperuser(gmCRAMMD5, "b913a602c7eda7a495b4e6e7334d3891", Hash, User));
  // Each method also through the login: a super-user session every time.
  const std::string Salt = "<42.1@x>";
  for (const auto& [Method, Password] : std::vector<std::pair<TAuthenticationType, std::string>>{
           {gmPASS, "tanstaaftanstaaf"},
           {gmMD5, HexDigest(EVP_md5(), Salt + "tanstaaftanstaaf")},
           {gmSHA1, HexDigest(EVP_sha1(), Salt + "tanstaaftanstaaf")}}) {
    // DoLoginUser returns a session id, which is looked up to reach the flags. Salt takes the
    // place of Hash here, so the digests are computed again with it.
    TGWSessionObject* S = GetGWSessionObject(DoLoginUser("gwadmin@example.org", Password, "", Method, Salt, false), false);
    ASSERT_NE(S, nullptr) << int(Method);
    EXPECT_TRUE(S->Super);
  }
  TGWSessionObject* S = GetGWSessionObject(
      DoLoginUser("gwadmin@example.org", "b913a602c7eda7a495b4e6e7334d3890", "", gmCRAMMD5, Hash, false), false);
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->Super);
  // No configured password: nobody gets in, not even with an empty one.
  MailServer.GWSuperpass.Assign("");
  EXPECT_FALSE(AuthenticateGWSuperuser(gmPASS, "", Hash, User));
}

TEST_F(GWHelperSessionTest, LoginOfSuperUserAndAnonymous) {
  using namespace AccountUnit;
  // The address and the password match the configured super-user, so no stored account is needed.
  // The IP argument is kept in the session, as checked below.
  const std::string Sid = DoLoginUser("gwadmin@example.org", "s3cret-Pass", "10.0.0.1", gmPASS, "", false);
  ASSERT_EQ(Sid.size(), 32u);
  TGWSessionObject* S = GetGWSessionObject(Sid, false);
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->Super);
  EXPECT_TRUE(S->Admin);
  EXPECT_TRUE(S->Sharing);
  EXPECT_TRUE(S->MeetingAllowed);
  EXPECT_TRUE(S->IgnoreDeferredActions);
  EXPECT_EQ(S->IP, "10.0.0.1");
  EXPECT_EQ(S->FolderRefresh, 1);
  EXPECT_EQ(S->Email, "gwadmin@example.org");

  // An empty address is "anyone": no password needed, sharing on, no admin.
  const std::string Anon = DoLoginUser("", "whatever", "", gmPASS, "", false);
  // S is reused for each login in this test and always points to the latest session.
  S = GetGWSessionObject(Anon, false);
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->Anonymous);
  EXPECT_TRUE(S->Sharing);
  EXPECT_FALSE(S->Admin);
  EXPECT_FALSE(S->Super);
  EXPECT_EQ(S->Email, "anyone");

  // State 2: sessions without sharing. State 1: no login at all.
  MailServer.GroupwareState = 2;
  S = GetGWSessionObject(DoLoginUser("", "", "", gmPASS, "", false), false);
  ASSERT_NE(S, nullptr);
  EXPECT_FALSE(S->Sharing);
  MailServer.GroupwareState = 1;
  EXPECT_EQ(DoLoginUser("", "", "", gmPASS, "", false), "");
  // State 1 also shuts out the super-user, whose credentials are right here; the result is an
  // empty id.
  EXPECT_EQ(DoLoginUser("gwadmin@example.org", "s3cret-Pass", "", gmPASS, "", false), "");
}

TEST_F(GWHelperSessionTest, FailedSuperUserLoginsMakeNoSession) {
  using namespace AccountUnit;
  // The collection has to exist before its count is read, as no login has created a session yet in
  // this test.
  InitSessionObjects();
  const int Before = SessionObjects->Count();
  // The name in another letter case is an ordinary account (none exists).
  EXPECT_EQ(DoLoginUser("GWADMIN@example.org", "s3cret-Pass", "", gmPASS, "", false), "");
  // A wrong password falls through to the account check, which fails too.
  EXPECT_EQ(DoLoginUser("gwadmin@example.org", "wrong", "", gmPASS, "", false), "");
  // The unchanged count shows that a refused login leaves no half-made session behind, which an
  // empty return value alone would not prove.
  EXPECT_EQ(SessionObjects->Count(), Before);
}

// Each row sets the server switch, the session's two flags, the meeting id and the mode, and names
// the expected result and error. Reading down, the first row shows that a switched-off server
// beats both flags, and the next-to-last that a super-user passes without MeetingAllowed.
TEST_F(GWHelperSessionTest, MeetingAccessChecks) {
  TGWSessionObject* S = CreateGWSessionObject(false);
  struct Case {
    bool Active, Super, Allowed;
    std::string ID;
    uint32_t Mode;
    bool Ok;
    int32_t Error;
  } Cases[] = {
      {false, true, true, "m1", 0, false, 111},
      {true, false, true, "", 0, false, 104},
      {true, false, true, "", mamAllowEmptyID, true, 0},
      {true, false, true, "m1@other.example", 0, false, 118},
      {true, false, true, "m1@other.example", mamAllowRemote, true, 0},
      {true, false, true, "m1", mamOnlySuper, false, 126},
      {true, true, false, "m1", mamOnlySuper, true, 0},
      {true, false, false, "m1", 0, false, 110},
  };
  for (const Case& C : Cases) {
    MailServer.MeetingActive = C.Active;
    S->Super = C.Super;
    S->MeetingAllowed = C.Allowed;
    // Error is reset for each row, so the 0 expected on success cannot be left over from a row
    // before.
    int32_t Error = 0;
    EXPECT_EQ(S->AuthenticateMeeting(C.ID, Error, C.Mode), C.Ok) << C.ID << " " << C.Mode;
    EXPECT_EQ(Error, C.Error) << C.ID << " " << C.Mode;
  }
}

TEST_F(GWHelperSessionTest, CloseSubscribedGroupsByGroupAndLinkFolder) {
  TGWSessionObject* S = CreateGWSessionObject(false);
  TGroupRights R;
  CalendarCore::ResetRights(R);
  // Four subscribed entries of one group: two with the same link, one with another and one
  // without. The duplicate checks that closing does not stop at the first match.
  for (const char* Link : {"a b", "c", "a b", ""}) {
    AddBlankGroup(*S, "g1", "o1", R);
    // AddBlankGroup appends, so back() is the entry just made.
    S->GroupSessions.back().GroupSubscribed = true;
    S->GroupSessions.back().GroupLinkFolder = Link;
  }
  AddBlankGroup(*S, "g1", "o1", R);  // not subscribed
  AddBlankGroup(*S, "g2", "o1", R);
  S->GroupSessions.back().GroupSubscribed = true;

  // Closing a group may reorder the remaining entries: compare as sets.
  auto Entries = [&] {
    // A multiset keeps equal entries apart, so a leftover duplicate would be noticed.
    std::multiset<std::string> E;
    for (const auto& G : S->GroupSessions)
      E.insert(G.GroupID + "/" + G.GroupLinkFolder + (G.GroupSubscribed ? "/sub" : ""));
    return E;
  };
  // The argument is a group id, a semicolon and the URL-encoded link folder, here "a b". Entries
  // with another link or with none stay open.
  CloseSubscribedGroups(*S, "g1;a%20b");
  EXPECT_EQ(Entries(), (std::multiset<std::string>{"g1/c/sub", "g1//sub", "g1/", "g2//sub"}));
  // Without a link part all subscribed entries of the group close, whatever their link. The entry
  // of g1 that is not subscribed and the one of g2 remain.
  CloseSubscribedGroups(*S, "g1");
  EXPECT_EQ(Entries(), (std::multiset<std::string>{"g1/", "g2//sub"}));
}

TEST_F(GWHelperSessionTest, WebAddresses) {
  // Only the scheme and host of this address are used; its path is dropped from the results below.
  MailServer.CalendarWebDAVURL.Assign("https://mail.example.org/ignored/path");
  // With no free/busy address set, the WebDAV address supplies the host.
  MailServer.CalendarFreeBusyURL.Assign("");
  EXPECT_EQ(GetWebFreeBusyURL("a b@example.org"), "https://mail.example.org/freebusy/?a%20b%40example.org");
  // Backslashes in the folder become slashes, while the other parts are URL-encoded, so "@" turns
  // into "%40".
  EXPECT_EQ(GetWebDAVURL("u@x.org", "Cal\\Sub", "i1", false, ""), "https://mail.example.org/webdav/u%40x.org/Cal/Sub/i1");
  EXPECT_EQ(GetWebDAVURL("u@x.org", "", "", true, ""), "https://mail.example.org/webdav/attachments/u%40x.org/");
  // A file name leads to the attachments path even though the flag is false; in the call above the
  // flag alone did so.
  EXPECT_EQ(GetWebDAVURL("u@x.org", "F", "i1", false, "a.txt"),
            "https://mail.example.org/webdav/attachments/u%40x.org/F/i1/a.txt");
  // Once the free/busy address is set it takes precedence over the WebDAV one.
  MailServer.CalendarFreeBusyURL.Assign("http://fb.example.org");
  EXPECT_EQ(GetWebFreeBusyURL("u@x.org"), "http://fb.example.org/freebusy/?u%40x.org");
}

}  // namespace
