// Rosters: "roster.dat" read and written back, group lines and the shared
// roster of a domain, roster sets applied and pushed through the
// subscription states of RFC 6121, removal of a subscription on both sides,
// a gateway's list reconciled, and concurrent changes of one roster.

#include "messaging/IMUnitRoster.h"

#include <atomic>
#include <thread>

#include "Components/Lib/XMLUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/SmallFilesCacheUnit.h"
#include "messaging/IMUnitSessions.h"
#include "messaging/IMUnitXML.h"
#include "messaging/tests/IMUnitRosterFixture.h"

namespace messaging_test {
namespace {

using namespace IMUnit;

/// The items of a roster push, as (jid, subscription, ask, name, groups).
struct TPushed {
  std::string JID, Subscription, Ask, Name, Groups, Extra;
};
std::vector<TPushed> ReadPushes(const std::string& XML) {
  std::vector<TPushed> R;
  XMLUnit::TXMLObject Doc;
  EXPECT_TRUE(ParseXMLText("<s>" + XML + "</s>", Doc)) << XML;
  if (Doc.Children.empty()) return R;
  for (const auto& IQ : Doc.Children.front()->Children) {
    EXPECT_EQ(IQ->XMLTagName, "iq");
    EXPECT_EQ(IQ->Attribute("type"), "set");
    EXPECT_EQ(IQ->Attribute("id").substr(0, 4), "zds_");
    const XMLUnit::TXMLObject* Q = IQ->Child("query");
    if (!Q) continue;
    EXPECT_EQ(Q->Attribute("xmlns"), "jabber:iq:roster");
    for (const auto& I : Q->Children) {
      TPushed P{I->Attribute("jid"), I->Attribute("subscription"), I->Attribute("ask"), I->Attribute("name"), "", ""};
      for (const auto& C : I->Children) {
        if (C->XMLTagName == "group")
          P.Groups += C->Value() + ";;";
        else
          P.Extra += C->XML();
      }
      R.push_back(P);
    }
  }
  return R;
}

TRosterItem Item(const std::string& JID, int32_t Sub = 0, const std::string& Ask = "", const std::string& Name = "",
                 const std::string& Groups = "") {
  TRosterItem I;
  I.JID = JID;
  I.SubscriptionValue = Sub;
  I.Ask = Ask;
  I.Name = Name;
  I.Groups = Groups;
  return I;
}

const TRosterItem* Find(const TRoster& R, const std::string& JID) {
  for (const TRosterItem& I : R)
    if (I.JID == JID) return &I;
  return nullptr;
}

TEST(RosterText, SubscriptionWords) {
  struct Case {
    int32_t V;
    const char* Word;
    bool From, To;
  } Cases[] = {{0, "none", false, false}, {1, "to", false, true},  {2, "from", true, false},
               {3, "both", true, true},   {4, "remove", false, false}, {7, "remove", true, true}};
  for (const Case& C : Cases) {
    bool F = false, T = false;
    EXPECT_EQ(GetJIDSubscriptionString(C.V, F, T), C.Word) << C.V;
    EXPECT_EQ(F, C.From) << C.V;
    EXPECT_EQ(T, C.To) << C.V;
  }
}

TEST(RosterText, LinesAreReadAsStoredAndWrittenBackTheSame) {
  // Lines as the IM service writes them: URL-encoded fields, CR LF; a
  // blank line and a line without a JID are skipped.
  const std::string Text =
      "bob%40example.com;Bob%20Builder;Friends%3B%3BWork%3B%3B;;3;;%3Cnote%20xmlns%3D%22x%22%2F%3E\r\n"
      "carol%40example.com/phone;Carol;;subscribe;3;;\r\n"
      "\r\n"
      ";nobody;;;3;;\r\n"
      "dave%40example.com;Dave;;;0;;\r\n"
      "room%40conference.example.com;Lunch;;;0;conference;\r\n"
      "Bob%40EXAMPLE.com;Duplicate;;;1;;\r\n"
      "zed%40other.org;Zed;;subscribe;1;;";
  TRoster R;
  EXPECT_EQ(ParseRosterText(Text, R), 5);
  ASSERT_EQ(R.size(), 5u);
  EXPECT_EQ(R[0].JID, "bob@example.com");
  EXPECT_EQ(R[0].Name, "Bob Builder");
  EXPECT_EQ(R[0].Groups, "Friends;;Work;;");
  EXPECT_EQ(R[0].SubscriptionValue, 3);
  EXPECT_EQ(R[0].XTags, "<note xmlns=\"x\"/>");
  // The resource is cut off; "both" with an open request: the request is over.
  EXPECT_EQ(R[1].JID, "carol@example.com");
  EXPECT_EQ(R[1].Ask, "");
  // "none" without a request reads as a pending request.
  EXPECT_EQ(R[2].Ask, "subscribe");
  EXPECT_EQ(R[3].FType, "conference");
  // The first line of a JID wins, whatever the letter case of the copy
  // ("Bob@EXAMPLE.com" is left out); a "to" with a request keeps it.
  EXPECT_EQ(R[4].JID, "zed@other.org");
  EXPECT_EQ(R[4].Ask, "subscribe");

  TRoster All;
  ParseRosterText(Text + "\r\n", All);
  const std::string Back = RosterToText(All);
  TRoster Again;
  ParseRosterText(Back, Again);
  ASSERT_EQ(Again.size(), All.size());
  for (std::size_t I = 0; I < All.size(); ++I) {
    EXPECT_EQ(Again[I].JID, All[I].JID);
    EXPECT_EQ(Again[I].Name, All[I].Name);
    EXPECT_EQ(Again[I].Groups, All[I].Groups);
    EXPECT_EQ(Again[I].XTags, All[I].XTags);
    EXPECT_EQ(Again[I].SubscriptionValue, All[I].SubscriptionValue);
  }
}

class RosterTest : public IMRosterTest {};

TEST_F(RosterTest, MissingFileIsAnEmptyRosterAndSavedRostersLoadBack) {
  TRoster R{Item("x@y")};
  bool Err = true;
  EXPECT_FALSE(LoadRoster(IMPath("alice"), R, {}, {}, false, false, &Err));
  EXPECT_FALSE(Err);
  EXPECT_TRUE(R.empty());
  EXPECT_FALSE(LoadRoster("", R));

  TRoster S{Item("bob@example.com", 3, "", "Bob \"B\" <b>", "A&B;;"), Item("zed@other.org", 1, "subscribe")};
  S[0].XTags = "<x xmlns=\"urn:x\">1 &amp; 2</x>";
  ASSERT_TRUE(SaveRoster(IMPath("alice"), S));
  const std::string File = IMPath("alice") + "roster.dat";
  const std::string Stored = accounts_test::ReadAll(File);
  EXPECT_EQ(Stored.substr(Stored.size() - 2), "\r\n");
  EXPECT_EQ(Stored.find(' '), std::string::npos);  // every field encoded

  TRoster L;
  ASSERT_TRUE(LoadRoster(IMPath("alice"), L));
  ASSERT_EQ(L.size(), 2u);
  EXPECT_EQ(L[0].Name, "Bob \"B\" <b>");
  EXPECT_EQ(L[0].Groups, "A&B;;");
  EXPECT_EQ(L[0].XTags, S[0].XTags);
  EXPECT_EQ(L[1].Ask, "subscribe");

  // Selections: one contact (node and domain in any case), all but one,
  // one roster group.
  EXPECT_TRUE(LoadRoster(IMPath("alice"), L, "BOB@Example.COM/res"));
  ASSERT_EQ(L.size(), 1u);
  EXPECT_EQ(L[0].JID, "bob@example.com");
  EXPECT_TRUE(LoadRoster(IMPath("alice"), L, "bob@example.com", {}, false, true));
  ASSERT_EQ(L.size(), 1u);
  EXPECT_EQ(L[0].JID, "zed@other.org");
  EXPECT_TRUE(LoadRoster(IMPath("alice"), L, {}, "x;a&b"));
  ASSERT_EQ(L.size(), 1u);
  EXPECT_FALSE(LoadRoster(IMPath("alice"), L, {}, "nope"));
}

TEST_F(RosterTest, RostersGoThroughTheSmallFilesCacheWhenTheHostInstalledOne) {
  SmallFilesCacheUnit::TSmallFilesCache Cache;
  SmallFilesCache = &Cache;
  const std::string File = IMPath("alice") + "roster.dat";
  ASSERT_TRUE(SaveRoster(IMPath("alice"), {Item("bob@example.com", 3)}));
  EXPECT_EQ(accounts_test::ReadAll(File), "bob%40example.com;;;;3;;\r\n");  // written through
  // A change behind the cache's back is not seen: reads come from memory.
  WriteText(File, "zed%40other.org;;;;3;;\r\n");
  TRoster R;
  EXPECT_TRUE(LoadRoster(IMPath("alice"), R));
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].JID, "bob@example.com");
  SmallFilesCache = nullptr;
  EXPECT_TRUE(LoadRoster(IMPath("alice"), R));
  EXPECT_EQ(R.at(0).JID, "zed@other.org");
}

TEST_F(RosterTest, GroupLinesExpandToMembersWithInstantMessagingAndAreSavedOnce) {
  // A group account whose member file lists IM users, a user without IM,
  // an unknown address and a remote one.
  accounts_test::TUserSetting G = MakeUser("team", "", StructureUnit::aaGroup);
  G.MailingListFile.Assign("team.txt");
  Save("example.com", G);
  WriteText(CommandUnit::ConfigPath + "team.txt",
            "bob@example.com\nCarol C <carol@example.com>;rw\nmute@example.com\nghost@example.com\nx@remote.net\n");
  WriteText(IMPath("alice") + "roster.dat",
            "dave%40example.com;Dave;;;1;;\r\n"
            "%5Bteam%40example.com%5D;;Colleagues;;0;;\r\n"
            "%5Bteam%40example.com%5D;;;;0;;\r\n");
  TRoster R;
  ASSERT_TRUE(LoadRoster(IMPath("alice"), R));
  ASSERT_EQ(R.size(), 3u);
  EXPECT_EQ(R[1].JID, "bob@example.com");
  EXPECT_EQ(R[1].Name, "Bob");  // the account's name before ";"
  EXPECT_EQ(R[1].Groups, "Colleagues");
  EXPECT_EQ(R[1].SubscriptionValue, 3);
  EXPECT_EQ(R[1].Ask, "");
  EXPECT_EQ(R[2].JID, "carol@example.com");
  EXPECT_EQ(R[2].VirtualFromGroup, "%5Bteam%40example.com%5D;;Colleagues;;0;;");

  // Saved back: the group line once, not its members (the second group
  // line added no member, so it is gone).
  ASSERT_TRUE(SaveRoster(IMPath("alice"), R));
  EXPECT_EQ(accounts_test::ReadAll(IMPath("alice") + "roster.dat"),
            "dave%40example.com;Dave;;;1;;\r\n%5Bteam%40example.com%5D;;Colleagues;;0;;\r\n");
}

TEST_F(RosterTest, SharedRosterOfTheDomainLeavesTheAccountOut) {
  const std::string Shared = GetSharedRosterPath("alice@example.com");
  ASSERT_FALSE(Shared.empty());
  WriteText(Shared + "roster.dat",
            "alice%40example.com;Alice;Staff;;0;;\r\nbob%40example.com;Bob;Staff;;0;;\r\n"
            "help%40example.com;Help%20desk;Staff;subscribe;0;;\r\n");
  TRoster R{Item("carol@example.com", 1)};
  ASSERT_TRUE(LoadRoster(Shared, R, "Alice@Example.com", {}, true, true));
  ASSERT_EQ(R.size(), 3u);  // appended to what was there
  EXPECT_EQ(R[1].JID, "bob@example.com");
  EXPECT_EQ(R[1].SubscriptionValue, 3);
  EXPECT_EQ(R[2].Ask, "");
  EXPECT_EQ(Find(R, "alice@example.com"), nullptr);
}

// RFC 6121 section 3: alice subscribes to bob's presence, bob approves and
// subscribes back, then alice removes bob. Each side's roster is changed
// by roster sets as the IM service applies them, and each change is pushed
// to the user's connected resources.
TEST_F(RosterTest, RosterSetsThroughEverySubscriptionState) {
  const std::string A = "alice@example.com", B = "bob@example.com";
  TIMSessionPtr AHome = Connect(A + "/home"), APhone = Connect(A + "/phone"), BHome = Connect(B + "/home");

  // The client adds bob: "none", no request yet (no shared item).
  TRoster Set{Item(B, 0, "", "Bob & co", "Friends;;")};
  ASSERT_TRUE(ProcessRoster(A + "/home", IMPath("alice"), Set, false, {}, false, false));
  for (const TIMSessionPtr& S : {AHome, APhone}) {
    EXPECT_TRUE(Woken(S));
    auto P = ReadPushes(TakePending(S));
    ASSERT_EQ(P.size(), 1u);
    EXPECT_EQ(P[0].JID, B);
    EXPECT_EQ(P[0].Subscription, "none");
    EXPECT_EQ(P[0].Name, "Bob & co");
    EXPECT_EQ(P[0].Groups, "Friends;;");
  }
  EXPECT_FALSE(Woken(BHome));

  // alice sends a subscription request: "none" + pending out.
  Set = {Item(B, 0, "subscribe")};
  ASSERT_TRUE(ProcessRoster(A, IMPath("alice"), Set, true, {}, false, true));
  auto P = ReadPushes(TakePending(AHome));
  ASSERT_EQ(P.size(), 1u);
  EXPECT_EQ(P[0].Subscription, "none");
  EXPECT_EQ(P[0].Ask, "subscribe");
  EXPECT_EQ(P[0].Name, "Bob & co");  // kept from the stored item
  // bob sees the request: "none" + pending in, stored as "from" once approved.
  Set = {Item(A, rsFrom)};
  ASSERT_TRUE(ProcessRoster(B, IMPath("bob"), Set, true, {}, false, false));
  P = ReadPushes(TakePending(BHome));
  ASSERT_EQ(P.size(), 1u);
  EXPECT_EQ(P[0].Subscription, "from");
  // alice's side: "to", the request answered.
  Set = {Item(B, rsTo)};
  ASSERT_TRUE(ProcessRoster(A, IMPath("alice"), Set, true, {}, false, true));
  EXPECT_EQ(ReadPushes(TakePending(AHome)).at(0).Subscription, "to");

  // bob subscribes back and alice approves: both sides "both". The server
  // side OR-s the new bit into what is stored (InnerSet).
  Set = {Item(A, rsTo)};
  ASSERT_TRUE(ProcessRoster(B, IMPath("bob"), Set, false, {}, false, true));
  EXPECT_EQ(ReadPushes(TakePending(BHome)).at(0).Subscription, "both");
  Set = {Item(B, rsFrom)};
  ASSERT_TRUE(ProcessRoster(A, IMPath("alice"), Set, false, {}, false, true));
  EXPECT_EQ(ReadPushes(TakePending(AHome)).at(0).Subscription, "both");

  TRoster R;
  ASSERT_TRUE(LoadRoster(IMPath("alice"), R));
  ASSERT_EQ(R.size(), 1u);
  EXPECT_EQ(R[0].SubscriptionValue, 3);
  EXPECT_EQ(R[0].Ask, "");
  EXPECT_EQ(R[0].Name, "Bob & co");
  EXPECT_EQ(R[0].Groups, "Friends;;");
  // A client's plain roster set (name change) keeps the stored state.
  Set = {Item(B, 0, "", "Bobby")};
  ASSERT_TRUE(ProcessRoster(A, IMPath("alice"), Set, false, {}, true, false));
  P = ReadPushes(TakePending(AHome));
  EXPECT_EQ(P.at(0).Subscription, "both");
  EXPECT_EQ(P.at(0).Name, "Bobby");

  // alice removes bob: gone from her roster, pushed as "remove"; bob gets
  // the two presences in his pending file and loses "from" on his side.
  TRosterItem Remove = Item(B);
  Remove.Remove = true;
  Set = {Remove};
  ASSERT_TRUE(ProcessRoster(A, IMPath("alice"), Set, false, {}, false, false));
  EXPECT_EQ(ReadPushes(TakePending(AHome)).at(0).Subscription, "remove");
  EXPECT_FALSE(LoadRoster(IMPath("alice"), R));
  EXPECT_TRUE(Woken(BHome));
  P = ReadPushes(TakePending(BHome));
  ASSERT_EQ(P.size(), 1u);
  EXPECT_EQ(P[0].JID, A);
  EXPECT_EQ(P[0].Subscription, "to");
  ASSERT_TRUE(LoadRoster(IMPath("bob"), R));
  EXPECT_EQ(R.at(0).SubscriptionValue, rsTo);
  const std::string Pending = accounts_test::ReadAll(IMPath("bob") + "pending.dat");
  EXPECT_NE(Pending.find("sendto=\"all\" jid=\"" + B + "\""), std::string::npos) << Pending;
  EXPECT_NE(Pending.find("&lt;presence from=&quot;alice@example.com&quot; to=&quot;bob@example.com&quot; "
                         "type=&quot;unsubscribe&quot;/&gt;&lt;presence"),
            std::string::npos)
      << Pending;
  EXPECT_NE(Pending.find("type=&quot;unsubscribed&quot;"), std::string::npos);

  // Removing what is not stored: nothing stored, nobody told, still pushed.
  std::filesystem::remove(IMPath("bob") + "pending.dat");
  ASSERT_TRUE(ProcessRoster(A, IMPath("alice"), Set, false, {}, false, false));
  EXPECT_EQ(ReadPushes(TakePending(AHome)).at(0).Subscription, "remove");
  EXPECT_FALSE(std::filesystem::exists(IMPath("bob") + "pending.dat"));
  EXPECT_FALSE(LoadRoster(IMPath("alice"), R));
}

TEST_F(RosterTest, PushesCarryStoredExtraXMLOnlyWhenWellFormed) {
  TIMSessionPtr S = Connect("alice@example.com/home");
  TRoster Set{Item("bob@example.com", 3), Item("carol@example.com", 3)};
  Set[0].XTags = "<x xmlns=\"urn:x\">1 &amp; 2</x>";
  Set[1].XTags = "</item><item jid=\"evil@example.com\">";
  ASSERT_TRUE(ProcessRoster("alice@example.com", IMPath("alice"), Set, true, {}, false, false));
  const auto P = ReadPushes(TakePending(S));
  ASSERT_EQ(P.size(), 2u);
  EXPECT_EQ(P[0].Extra, "<x xmlns=\"urn:x\">1 &amp; 2</x>");
  EXPECT_EQ(P[1].JID, "carol@example.com");
  EXPECT_EQ(P[1].Extra, "");
  // Kept as given in the stored roster.
  TRoster R;
  LoadRoster(IMPath("alice"), R);
  EXPECT_EQ(Find(R, "carol@example.com")->XTags, Set[1].XTags);
}

TEST_F(RosterTest, RemovingASubscriptionAndADomainUserThatDoesNotListTheSender) {
  TRoster R{Item("zed@other.org", 3), Item("yan@other.org", 1), Item("bob@example.com", 0)};
  ASSERT_TRUE(SaveRoster(IMPath("alice"), R));
  accounts_test::TUserSetting Alice;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("alice@example.com", Alice, true));
  EXPECT_TRUE(RemoveRosterSubscription(Alice, "Zed@Other.org"));
  LoadRoster(IMPath("alice"), R);
  EXPECT_EQ(Find(R, "zed@other.org")->SubscriptionValue, 0);
  EXPECT_EQ(Find(R, "yan@other.org")->SubscriptionValue, 1);
  EXPECT_FALSE(RemoveRosterSubscription(Alice, "zed@other.org"));  // nothing left to change

  // carol does not list alice: her roster stays as it is, the presences
  // are stored all the same.
  TRoster C{Item("bob@example.com", 3)};
  ASSERT_TRUE(SaveRoster(IMPath("carol"), C));
  const std::string Before = accounts_test::ReadAll(IMPath("carol") + "roster.dat");
  EXPECT_TRUE(DoPresenceRemove("alice@example.com/home", "carol@example.com"));
  EXPECT_EQ(accounts_test::ReadAll(IMPath("carol") + "roster.dat"), Before);
  EXPECT_NE(accounts_test::ReadAll(IMPath("carol") + "pending.dat").find("unsubscribed"), std::string::npos);
  // A remote domain that is not trusted: nothing stored anywhere.
  EXPECT_TRUE(DoPresenceRemove("alice@example.com", "x@remote.net"));
}

TEST_F(RosterTest, GatewayListIsReconciledWithTheStoredItemsOfItsDomain) {
  TRoster Stored{Item("111@icq.example.com", 3), Item("222@ICQ.example.com", 3), Item("bob@example.com", 3)};
  ASSERT_TRUE(SaveRoster(IMPath("alice"), Stored));
  TRoster Real{Item("222@icq.example.com", 3, "", "Two"), Item("333@icq.example.com", 3, "", "Three"),
               Item("333@icq.example.com", 1, "", "Copy")};
  TRoster Action{Item("left@over")};
  SyncGatewayRoster("icq.example.com", IMPath("alice"), Real, Action);
  ASSERT_EQ(Action.size(), 2u);
  EXPECT_EQ(Action[0].JID, "111@icq.example.com");
  EXPECT_TRUE(Action[0].Remove);
  EXPECT_EQ(Action[1].JID, "333@icq.example.com");
  EXPECT_EQ(Action[1].Name, "Three");
  EXPECT_FALSE(Action[1].Remove);
  // Applied as the module callback applies them.
  ASSERT_TRUE(ProcessRoster("alice@example.com", IMPath("alice"), Action, false, {}, false, true));
  TRoster R;
  LoadRoster(IMPath("alice"), R);
  ASSERT_EQ(R.size(), 3u);
  EXPECT_EQ(Find(R, "111@icq.example.com"), nullptr);
  EXPECT_NE(Find(R, "333@icq.example.com"), nullptr);
  EXPECT_NE(Find(R, "bob@example.com"), nullptr);
}

TEST_F(RosterTest, AFailedWriteIsReportedAndThePushStillSent) {
  TIMSessionPtr S = Connect("alice@example.com/home");
  std::filesystem::create_directories(IMPath("alice") + "roster.dat/x");  // not a file: cannot be written
  TRoster Set{Item("bob@example.com", 3)};
  EXPECT_FALSE(SaveRoster(IMPath("alice"), Set));
  EXPECT_FALSE(ProcessRoster("alice@example.com", IMPath("alice"), Set, true, {}, false, false));
  EXPECT_EQ(ReadPushes(TakePending(S)).size(), 1u);
  EXPECT_TRUE(Woken(S));
}

TEST_F(RosterTest, SixteenConcurrentChangesOfOneRosterAreAllKept) {
  ASSERT_TRUE(SaveRoster(IMPath("alice"), {Item("bob@example.com", 3)}));
  TIMSessionPtr S = Connect("alice@example.com/home");
  constexpr int N = 16;
  std::vector<std::thread> Threads;
  std::atomic<int> Ok{0};
  for (int I = 0; I < N; ++I)
    Threads.emplace_back([&, I] {
      TRoster Set{Item("friend" + std::to_string(I) + "@other.org", 0, "subscribe", "F" + std::to_string(I))};
      Ok += ProcessRoster("alice@example.com", IMPath("alice"), Set, true, {}, false, false);
    });
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Ok, N);
  TRoster R;
  ASSERT_TRUE(LoadRoster(IMPath("alice"), R));
  EXPECT_EQ(R.size(), static_cast<std::size_t>(N + 1));
  for (int I = 0; I < N; ++I) EXPECT_NE(Find(R, "friend" + std::to_string(I) + "@other.org"), nullptr) << I;
  EXPECT_EQ(ReadPushes(TakePending(S)).size(), static_cast<std::size_t>(N));
}

}  // namespace
}  // namespace messaging_test
