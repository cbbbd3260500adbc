// Active sessions, pending stanzas and privacy lists: which sessions an
// address selects, stanzas handed to them, the SIP presence flag, stanzas
// stored in "pending.dat" (read back by Python's XML parser), and privacy
// lists loaded from "privacy.dat" and applied by JID, group, subscription
// and stanza kind.

#include "messaging/IMUnitSessions.h"

#include <thread>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "messaging/IMUnitRoster.h"
#include "messaging/IMUnitXML.h"
#include "messaging/tests/IMUnitRosterFixture.h"

namespace messaging_test {
namespace {

using namespace IMUnit;

// Gives each test one account with three live sessions whose order and priorities (5, 5 and 1) the
// expected values rely on. A test that removes or changes a session affects only itself, because
// SetUp connects them anew.
class SessionsTest : public IMRosterTest {
 protected:
  void SetUp() override {
    IMRosterTest::SetUp();
    // Home and Work tie at 5, so the order of these calls matters: the selection table expects the
    // tie to go to Home, which connected first, and expects Phone to be the last session.
    Home = Connect("alice@example.com/home", 5);
    Work = Connect("alice@example.com/work", 5);
    Phone = Connect("alice@example.com/phone", 1);
  }
  // Turns a selection into one comparable string: the resources joined by commas in list order,
  // for example "home,work,phone". A false return becomes "-", so it can't be confused with a
  // selection that succeeded but left the list empty, which gives "".
  std::string Picked(const std::string& JID, bool All, bool Single) {
    TIMSessionList L;
    if (!GetActiveJIDs(JID, &L, All, Single)) return "-";
    std::string R;
    for (const TIMSessionPtr& S : L) R += (R.empty() ? "" : ",") + S->Data.JID.substr(S->Data.JID.find('/') + 1);
    return R;
  }
  // These references keep the sessions alive by themselves, so a test about lifetime has to reset
  // the member before it looks at use counts.
  TIMSessionPtr Home, Work, Phone;
};

// All widens a full address to the whole account, and Single narrows a bare address to one
// session. A resource that matches nothing still selects: "/car" and "/WORK" both fall through to
// the last session, phone, while an account with no session gives "-".
TEST_F(SessionsTest, AnAddressSelectsItsSessions) {
  struct Case {
    const char* JID;
    bool All, Single;
    const char* Expected;
  } Cases[] = {
      {"alice@example.com", false, false, "home,work,phone"},
      {"alice@example.com", false, true, "home"},  // highest priority, first in order
      {"Alice@EXAMPLE.com", true, true, "home"},
      {"alice@example.com/work", false, false, "work"},
      {"ALICE@example.com/work", false, true, "work"},  // Single only for a bare JID
      {"alice@example.com/work", true, false, "home,work,phone"},
      {"alice@example.com/car", false, false, "phone"},  // not connected: the last session
      {"alice@example.com/WORK", false, false, "phone"},  // resources compare exactly
      {"bob@example.com", false, false, "-"},
  };
  for (const Case& C : Cases) EXPECT_EQ(Picked(C.JID, C.All, C.Single), C.Expected) << C.JID;
  // With a null list the call only answers whether the address has a session.
  EXPECT_TRUE(GetActiveJIDs("alice@example.com", nullptr, false, false));

  // A session handed out stays usable after the IM service dropped it.
  TIMSessionList L;
  // The list takes its own reference here, before the session is removed; the rest of the test
  // depends on that order.
  ASSERT_TRUE(GetActiveJIDs("alice@example.com/phone", &L, false, false));
  {
    // The shared session list is changed under the tlStandard lock, and the inner block releases
    // the lock before the checks go on.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "test");
    Sessions.RemoveSession(Phone.get());
  }
  // Drops the fixture's own reference. L then holds the one that remains, so a use count of 1 also
  // shows that the service kept none.
  Phone.reset();
  ASSERT_EQ(L.size(), 1u);
  EXPECT_EQ(L[0]->Data.JID, "alice@example.com/phone");
  EXPECT_EQ(L[0].use_count(), 1);
}

TEST_F(SessionsTest, SIPPresenceFlagsChangedSessionsOnly) {
  // Work already has the value that is about to be set, which makes it the control: it must be
  // neither marked pending nor woken, while Home and Phone must be both.
  Work->Data.Presence.SIP = true;
  SetActiveJIDSIPPresence("Alice@Example.com", true);
  for (const TIMSessionPtr& S : {Home, Phone}) {
    EXPECT_TRUE(S->Data.Presence.SIP);
    EXPECT_TRUE(S->Data.Pending);
    // Only the lowest bit is compared, so other pending flags may be set without failing the
    // check.
    EXPECT_EQ(S->Data.PendingFlags & 1, 1u);
    EXPECT_TRUE(Woken(S));
  }
  EXPECT_FALSE(Work->Data.Pending);
  EXPECT_EQ(Work->Data.PendingFlags, 0u);
  EXPECT_FALSE(Woken(Work));
  // Now all three sessions hold true, so all three change. Work's wake-up is the telling one,
  // since Work was not woken by the first call, whereas Home and Phone were.
  SetActiveJIDSIPPresence("alice@example.com", false);
  EXPECT_FALSE(Home->Data.Presence.SIP);
  EXPECT_FALSE(Work->Data.Presence.SIP);
  EXPECT_TRUE(Woken(Work));
  SetActiveJIDSIPPresence("nobody@example.com", true);  // no sessions: nothing
}

TEST_F(SessionsTest, StanzasHandedToActiveSessions) {
  // The stanza arrives with a sender of its own, which the third argument must replace. The
  // escaped ampersand in the body checks that rewriting the stanza doesn't decode or double its
  // escapes.
  std::string X = "<message to=\"alice@example.com\" from=\"spoof@x\"><body>a &amp; b</body></message>";
  ASSERT_TRUE(SendToActiveUser("alice@example.com", X, "bob@example.com/desk"));
  // X was passed as a variable and is changed in place, so the caller sees the same text that the
  // sessions receive.
  EXPECT_EQ(X, "<message to=\"alice@example.com\" from=\"bob@example.com/desk\"><body>a &amp; b</body></message>");
  for (const TIMSessionPtr& S : {Home, Work, Phone}) {
    // Taking the text has to empty the session's queue as well: further down Home is expected to
    // hold "" after a stanza meant for Work alone.
    EXPECT_EQ(TakePending(S), X);
    EXPECT_TRUE(Woken(S));
  }
  std::string Y = "<iq type=\"get\" id=\"1\"/>";
  // An empty sender leaves the stanza as it is, with no "from" added.
  ASSERT_TRUE(SendToActiveUser("alice@example.com/work", Y, ""));
  EXPECT_EQ(TakePending(Work), Y);
  EXPECT_EQ(TakePending(Home), "");
  // An unknown resource falls back to the last session, the same rule as in the selection table,
  // so the stanza reaches Phone instead of being refused.
  ASSERT_TRUE(SendToActiveUser("alice@example.com/gone", Y, ""));
  EXPECT_EQ(TakePending(Phone), Y);
  EXPECT_FALSE(SendToActiveUser("bob@example.com", Y, ""));
  // A sender can only be set on a stanza that is XML.
  std::string Bad = "<message><body>x</message>";
  // The unclosed body makes parsing fail before anything is queued: the call returns false and
  // Home's queue stays empty.
  EXPECT_FALSE(SendToActiveUser("alice@example.com", Bad, "bob@example.com"));
  EXPECT_EQ(TakePending(Home), "");
}

TEST_F(SessionsTest, PendingFileOfAnOfflineUserIsCreatedThenAppended) {
  // Bob is online and Carol is not, so one test covers both a file that is only written and a file
  // whose writing also wakes a session.
  TIMSessionPtr Bob = Connect("bob@example.com/desk");
  // The two flags decide the "sendto" value that is read back below: true, true gives "single";
  // false, false gives "jid"; true, false gives "all". The body holds a bare "<", so the stanza is
  // not valid XML itself and has to be stored as escaped text.
  ASSERT_TRUE(AddStaticPending("carol@example.com", "<message from=\"a&amp;b@x\"><body>1 < 2</body></message>",
                               true, true));
  const std::string File = IMPath("carol") + "pending.dat";
  ASSERT_TRUE(std::filesystem::exists(File));
  // A full address lands in the same file as the bare one: there is one pending file per account,
  // and the resource is kept only in the entry's "jid".
  ASSERT_TRUE(AddStaticPending("carol@example.com/phone", "<presence/>", false, false));
  // A JID with characters that need escaping in an attribute.
  AddDataToIMPendingFile(IMPath("carol"), "car\"ol&<x>@example.com", "<iq/>", true, false);
  const std::string Text = accounts_test::ReadAll(File);
  const std::string Header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<pending>\r\n";
  EXPECT_EQ(Text.substr(0, Header.size()), Header);
  // The search starts behind the first header, so a hit would mean that a later append had written
  // the header again.
  EXPECT_EQ(Text.find("<pending>", Header.size()), std::string::npos);  // header written once

  // Python's parser reads the file as the IM service does (the element is
  // never closed while the file grows).
  const auto Lines = PythonXML(
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.fromstring(open(sys.argv[1], 'rb').read() + b'</pending>')\n"
      "for d in r: print(d.tag, d.get('sendto'), d.get('jid'), d.text)\n",
      File);
  ASSERT_EQ(Lines.size(), 3u);
  // Parsing removes exactly the one layer of escaping added for storage. The stanza's own "&amp;"
  // is still there, so the text is the same as what was handed in.
  EXPECT_EQ(Lines[0], "data single carol@example.com <message from=\"a&amp;b@x\"><body>1 < 2</body></message>");
  EXPECT_EQ(Lines[1], "data jid carol@example.com/phone <presence/>");
  EXPECT_EQ(Lines[2], "data all car\"ol&<x>@example.com <iq/>");

  // An online user: the file is written and the selected session woken.
  ASSERT_TRUE(AddStaticPending("bob@example.com", "<message/>", true, false));
  EXPECT_TRUE(Woken(Bob));
  EXPECT_TRUE(Bob->Data.Pending);
  // An address without a local account is refused, whether its domain is served here or not.
  EXPECT_FALSE(AddStaticPending("nobody@example.com", "<message/>", true, false));
  EXPECT_FALSE(AddStaticPending("x@remote.net", "<message/>", true, false));
}

TEST_F(SessionsTest, ConcurrentAppendsToOnePendingFileStayWhole) {
  // The file doesn't exist yet, so the eight threads also compete to create it and write its
  // header. A second header or a torn entry would make the parser fail.
  std::vector<std::thread> T;
  for (int I = 0; I < 8; ++I)
    T.emplace_back([I] {
      // The ids can't collide, because J stays below 100: thread 0 writes 0 to 24 and thread 7
      // writes 700 to 724.
      for (int J = 0; J < 25; ++J)
        AddStaticPending("dave@example.com", "<message id=\"" + std::to_string(I * 100 + J) + "\"/>", true, false);
    });
  for (auto& Th : T) Th.join();
  const auto Lines = PythonXML(
      "import sys, xml.etree.ElementTree as E\n"
      "r = E.fromstring(open(sys.argv[1], 'rb').read() + b'</pending>')\n"
      "print(len(r), len(set(d.text for d in r)))\n",
      IMPath("dave") + "pending.dat");
  ASSERT_EQ(Lines.size(), 1u);
  // The first number is 8 * 25 = 200 entries, so none was lost; the second counts distinct texts,
  // so none was written twice in place of another.
  EXPECT_EQ(Lines[0], "200 200");
}

// ---- Privacy lists ----------------------------------------------------------------

TEST(PrivacyRules, ItemsAreReadWithTheirKindsAndInTheirOrder) {
  TPrivacy P;
  // The items stand in the text as 20, 3, 10, 5 and "x", so the expected sequence can only come
  // from sorting. Rules are tried in that sequence, which makes it part of their meaning.
  ReloadPrivacy(P,
                "<list name=\"l\">"
                "<item type=\"jid\" value=\"x@y\" action=\"allow\" order=\"20\"/>"
                "<item type=\"group\" value=\"Friends\" action=\"deny\" order=\"3\"><message/></item>"
                "<item type=\"subscription\" value=\"none\" action=\"deny\" order=\"10\">"
                "<presence-in/><iq/></item>"
                "<item action=\"allow\" order=\"5\"><presence-out/></item>"
                "<item type=\"odd\" value=\"v\" action=\"maybe\" order=\"x\"/>"
                "</list>");
  ASSERT_EQ(P.List.size(), 5u);
  // By "order": 3, 5, 10, 20; the rule without a valid order last.
  EXPECT_EQ(P.List[0].Type_, ptGroup);
  // Child elements limit a rule to the kinds they name. A rule without children applies to all
  // kinds, as the "jid" item shows below.
  EXPECT_TRUE(P.List[0].Source[pcMessage]);
  EXPECT_FALSE(P.List[0].Source[pcIQ]);
  EXPECT_FALSE(P.List[0].Source[pcPresenceIn]);
  // A missing type means a rule for everyone (ptAll), unlike an unknown type such as "odd", which
  // becomes ptNone.
  EXPECT_EQ(P.List[1].Type_, ptAll);
  EXPECT_EQ(P.List[1].Action, paAllow);
  EXPECT_TRUE(P.List[1].Source[pcPresenceOut]);
  EXPECT_FALSE(P.List[1].Source[pcMessage]);
  EXPECT_EQ(P.List[2].Type_, ptSubscription);
  EXPECT_TRUE(P.List[2].Source[pcIQ] && P.List[2].Source[pcPresenceIn]);
  EXPECT_FALSE(P.List[2].Source[pcMessage]);
  EXPECT_EQ(P.List[3].Type_, ptJID);
  // Relies on the kinds being consecutive values from pcMessage to pcAny.
  for (int K = pcMessage; K <= pcAny; ++K) EXPECT_TRUE(P.List[3].Source[K]) << K;
  EXPECT_EQ(P.List[4].Type_, ptNone);
  // The unknown action "maybe" is read as deny.
  EXPECT_EQ(P.List[4].Action, paDeny);
  // pcAny is set even for rules limited to certain kinds.
  for (const TPrivacyItem& I : P.List) EXPECT_TRUE(I.Source[pcAny]);

  // A failed parse clears the five earlier rules; it doesn't leave the old list in force.
  ReloadPrivacy(P, "<list><item action='deny'></list>");  // not XML: no rules
  EXPECT_TRUE(P.List.empty());
  // A single item without a surrounding list is accepted too, and its value of 300 characters is
  // cut to 255.
  ReloadPrivacy(P, std::string("<item value=\"") + std::string(300, 'v') + "\"/>");
  ASSERT_EQ(P.List.size(), 1u);
  EXPECT_EQ(P.List[0].Value.size(), 255u);
}

// Gives Alice a privacy file whose default list is "strict", and a roster in which each contact
// exercises a different rule. Other accounts get no privacy file, which the tests use for the
// cases without a list.
class PrivacyTest : public IMRosterTest {
 protected:
  void SetUp() override {
    IMRosterTest::SetUp();
    // Dave's allow rule is written after the subscription rule but has order 3 against 4, so it is
    // tried first. Without sorting, his messages would be denied.
    const std::string Lists[][2] = {
        {"strict", "<list name=\"strict\">"
                   "<item type=\"jid\" value=\"other.org\" action=\"deny\" order=\"1\"/>"
                   "<item type=\"group\" value=\"Blocked\" action=\"deny\" order=\"2\"/>"
                   "<item type=\"subscription\" value=\"none\" action=\"deny\" order=\"4\"><message/></item>"
                   "<item type=\"jid\" value=\"dave@example.com\" action=\"allow\" order=\"3\"/>"
                   "</list>"},
        {"open", "<list name=\"open\"/>"},
    };
    // The first line names the default list; after it each list takes two lines, its name and its
    // XML. Encoding keeps a line break inside a field from ending that field early.
    std::string Text = MimeUnit::URLEncode("strict") + "\r\n";
    for (const auto& L : Lists) Text += MimeUnit::URLEncode(L[0]) + "\r\n" + MimeUnit::URLEncode(L[1]) + "\r\n";
    WriteText(IMPath("alice") + "privacy.dat", Text);
    TRosterItem B, C, D;
    B.JID = "bob@example.com";
    // The value 3 is "both", which includes "from"; Carol has "from" only and Dave has none.
    B.SubscriptionValue = 3;
    B.Groups = "Blocked;;";
    C.JID = "carol@example.com";
    C.SubscriptionValue = rsFrom;
    D.JID = "dave@example.com";
    D.SubscriptionValue = 0;
    ASSERT_TRUE(SaveRoster(IMPath("alice"), {B, C, D}));
  }
};

TEST_F(PrivacyTest, QueriesAnswerFromThePrivacyFile) {
  TPrivacy P;
  XMLUnit::TXMLObject Answer;
  // An empty query returns the default's name and the names of all lists, without their items.
  // With both flags false, P learns the default but no list is loaded into it.
  EXPECT_EQ(GetPrivacyContent(IMPath("alice"), P, &Answer, "", false, false), pfNoActiveList);
  EXPECT_EQ(P.Default, "strict");
  EXPECT_EQ(Answer.XML(), "<default name=\"strict\"/><list name=\"strict\"/><list name=\"open\"/>");

  XMLUnit::TXMLObject One;
  // Set by hand, so that the answer has to begin with an "active" element before the requested
  // list.
  P.Active = "open";
  EXPECT_EQ(GetPrivacyContent(IMPath("alice"), P, &One, "<query xmlns=\"jabber:iq:privacy\"><list name=\"strict\"/></query>",
                              false, false),
            pfNoActiveList);
  ASSERT_EQ(One.Children.size(), 2u);
  EXPECT_EQ(One.Children[0]->XML(), "<active name=\"open\"/>");
  EXPECT_EQ(One.Children[1]->Attribute("name"), "strict");
  EXPECT_EQ(One.Children[1]->Children.size(), 4u);

  XMLUnit::TXMLObject None;
  EXPECT_EQ(GetPrivacyContent(IMPath("alice"), P, &None, "<query><list name=\"gone\"/></query>", false, false),
            pfListNotFound | pfNoActiveList);
  XMLUnit::TXMLObject Two;
  // More than one list in a query is refused even with both flags set: nothing is added to the
  // answer and P keeps its active name.
  EXPECT_EQ(GetPrivacyContent(IMPath("alice"), P, &Two, "<query><list name=\"a\"/><list name=\"b\"/></query>", true,
                              true),
            pfBadRequest);
  EXPECT_TRUE(Two.Children.empty());
  EXPECT_EQ(P.Active, "open");  // untouched

  // Reloading the default list makes it the active one.
  EXPECT_EQ(GetPrivacyContent(IMPath("alice"), P, nullptr, "", true, true), 0u);
  EXPECT_EQ(P.Active, "strict");
  EXPECT_EQ(P.List.size(), 4u);
  TPrivacy Q;
  EXPECT_EQ(GetPrivacyContent(IMPath("bob"), Q, nullptr, "", true, true), pfNoActiveList);  // no file
}

TEST_F(PrivacyTest, ListsBlockByJIDGroupSubscriptionAndKind) {
  // Alice is offline: her default list decides.
  struct Case {
    TPrivacyCheck Kind;
    const char* From;
    bool Blocked;
  } Cases[] = {
      {pcMessage, "zed@other.org/x", true},        // the domain rule
      {pcIQ, "Zed@OTHER.org", true},               // node and domain fold
      {pcPresenceIn, "other.org", true},
      {pcMessage, "bob@example.com/desk", true},   // in roster group "Blocked"
      {pcIQ, "bob@example.com", true},
      {pcMessage, "dave@example.com", false},      // allowed before the subscription rule
      {pcMessage, "stranger@example.com", true},   // subscription "none": in neither roster
      {pcIQ, "stranger@example.com", false},       // that rule is for messages only
      {pcMessage, "carol@example.com", false},     // "from" is not "none"
      {pcMessage, "alice@example.com/other", false},  // never blocked by oneself
  };
  // The null last argument leaves the choice of list to the function. Alice has no session here,
  // so it reads her file and her roster; a stranger who is in no roster counts as "none".
  for (const Case& C : Cases)
    EXPECT_EQ(CheckPrivacy(C.Kind, C.From, "", "alice@example.com", nullptr), C.Blocked) << C.From << " " << C.Kind;
  EXPECT_TRUE(CheckPrivacy(pcMessage, "", "zed@other.org", "alice@example.com/home", nullptr));  // FFrom used
  // With both sender arguments empty there is nobody to test, and the stanza passes.
  EXPECT_FALSE(CheckPrivacy(pcMessage, "", "", "alice@example.com", nullptr));

  // Online: the session's active list decides, not the file.
  TIMSessionPtr S = Connect("alice@example.com/home");
  EXPECT_FALSE(CheckPrivacy(pcMessage, "zed@other.org", "", "alice@example.com", nullptr));
  ReloadPrivacy(S->Data.Privacy, "<item type=\"subscription\" value=\"from\" action=\"deny\"/>");
  EXPECT_TRUE(CheckPrivacy(pcMessage, "carol@example.com", "", "alice@example.com", nullptr));
  EXPECT_TRUE(CheckPrivacy(pcMessage, "bob@example.com", "", "alice@example.com", nullptr));  // "both" has "from"
  // Dave's subscription is none, so the "from" rule doesn't match him, and a sender that matches
  // no rule passes.
  EXPECT_FALSE(CheckPrivacy(pcMessage, "dave@example.com", "", "alice@example.com", nullptr));

  // A list given by the caller; a user without session and list is never
  // blocked, nor is an address that is no local account.
  TPrivacy P;
  // Both conditions of this rule must hold: the exact resource "/x" and the kind iq. The two
  // refusals below change one of them each.
  ReloadPrivacy(P, "<item type=\"jid\" value=\"zed@other.org/x\" action=\"deny\"><iq/></item>");
  EXPECT_TRUE(CheckPrivacy(pcIQ, "zed@other.org/x", "", "carol@example.com", &P));
  EXPECT_FALSE(CheckPrivacy(pcIQ, "zed@other.org/y", "", "carol@example.com", &P));
  EXPECT_FALSE(CheckPrivacy(pcMessage, "zed@other.org/x", "", "carol@example.com", &P));
  // Node and domain of a rule's value fold too; its resource does not.
  ReloadPrivacy(P, "<item type=\"jid\" value=\"Zed@Other.ORG\" action=\"deny\"/>"
                   "<item type=\"jid\" value=\"other.org/Desk\" action=\"deny\"/>");
  EXPECT_TRUE(CheckPrivacy(pcMessage, "zed@other.org/y", "", "carol@example.com", &P));
  // A value without a node but with a resource matches any node of that domain with this resource:
  // "yan" passes the node test, "Desk" matches, and "desk" does not.
  EXPECT_TRUE(CheckPrivacy(pcMessage, "yan@OTHER.org/Desk", "", "carol@example.com", &P));
  EXPECT_FALSE(CheckPrivacy(pcMessage, "yan@other.org/desk", "", "carol@example.com", &P));
  EXPECT_FALSE(CheckPrivacy(pcMessage, "zed@other.org", "", "carol@example.com", nullptr));
  EXPECT_FALSE(CheckPrivacy(pcMessage, "zed@other.org", "", "nobody@remote.net", nullptr));
}

}  // namespace
}  // namespace messaging_test
