// The registrar's location service on its own: bindings made, refreshed and
// removed by every expiry form, several phones per account, the look-ups,
// the purge, the presence flag, and the path without credentials that may
// touch only a binding from its own source.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "messaging/IMUnitSessions.h"
#include "testsupport/IMTestHost.h"
#include "platform/rtl/DateUtils.h"
#include "voip/SIPLocation.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using SIPUnit::TSIPContact;
using SIPUnit::TSIPInfo;
using SIPUnit::TSIPLocation;
using SIPUnit::TSIPLocationService;

// These tests feed REGISTER requests, rendered as text, to a TSIPLocationService and check both
// the stored bindings and the answer. A TRegister holds one phone's values, MakeRegister turns it
// into a TSIPInfo, and the service is then entered through Add (credentials checked) or Update (no
// credentials). Either way the service writes its answer back into Info.Data, where the Contacts
// helper reads it. Expiry settings are process-wide globals, so a test that changes them puts them
// back at its end.
struct TRegister {
  std::string CallID = "a84b4c76e66710@pc33.example.com";
  std::vector<std::string> Contacts = {"<sip:alice@192.0.2.4:5062;transport=udp>"};
  std::string Expires;  // empty: no Expires header
  std::string IP = "192.0.2.4";
  uint16_t Port = 5062;
  std::string Transport = "UDP";
  std::vector<std::string> ExtraVias;
};

/// A REGISTER as a phone writes it, received from R's source.
TSIPInfo MakeRegister(const TRegister& R) {
  TSIPInfo Info;
  std::string D = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/" + R.Transport + " " + R.IP + ":" +
                  std::to_string(R.Port) + ";branch=z9hG4bKnashds7\r\n";
  // The sender's own Via stays on top and the extra ones follow in list order.
  // AddressesAliasesAndRoutes depends on this, since the route it expects lists the hops in the
  // same order.
  for (const auto& V : R.ExtraVias) D += "Via: " + V + "\r\n";
  D += "Max-Forwards: 70\r\nTo: Alice <sip:alice@example.com>\r\nFrom: Alice <sip:alice@example.com>;tag=456248\r\n"
       "Call-ID: " + R.CallID + "\r\nCSeq: 1826 REGISTER\r\n";
  for (const auto& C : R.Contacts) D += "Contact: " + C + "\r\n";
  // An empty Expires leaves the header out, which is a different case from "0": the first grants
  // the default lifetime, the second removes the binding.
  if (!R.Expires.empty()) D += "Expires: " + R.Expires + "\r\n";
  D += "Content-Length: 0\r\n\r\n";
  Info.Data = D;
  // The source fields repeat what the top Via says. Update compares the request's source with that
  // of the binding, so a test that changes IP, Port or Transport in R poses as another sender.
  Info.RemoteAddress = R.IP;
  Info.RemotePort = R.Port;
  Info.Transport = R.Transport;
  return Info;
}

class SIPLocationTest : public accounts_test::AccountTest {
 protected:
  /// Registers with credentials checked (what the digest check does).
  TSIPInfo Add(TSIPLocationService& S, const TRegister& R, const std::string& Aliases = "alice") {
    // Info is handed back because after S.Add its Data holds the answer and no longer the request.
    TSIPInfo Info = MakeRegister(R);
    S.Add(Info, R.CallID, "alice@example.com", Aliases, "example.com", nullptr, false);
    return Info;
  }
  // Meant for an Info that has been through Add or Update. An empty result then means that the
  // answer lists no binding.
  static std::vector<std::string> Contacts(const TSIPInfo& Info) {
    std::vector<std::string> V;
    SIPUnit::SIPGetHeaders(Info.Data, "Contact: ", V);
    return V;
  }
};

// Each row registers the same URI twice. The removal rows thus have something to remove, and the
// others show that a repeated URI replaces its binding, as one contact is left and not two.
TEST_F(SIPLocationTest, LifetimeOfEveryExpiryForm) {
  struct TCase {
    const char* Name;
    std::string Contact, Expires;
    int32_t Forced;
    int32_t Granted;  // -1: removed
  } Cases[] = {
      {"nothing given", "<sip:alice@192.0.2.4:5062>", "", 0, 600},
      {"header", "<sip:alice@192.0.2.4:5062>", "3600", 0, 3600},
      {"parameter before header", "<sip:alice@192.0.2.4:5062>;expires=120", "3600", 0, 120},
      {"server setting wins", "<sip:alice@192.0.2.4:5062>;expires=3600", "3600", 300, 300},
      {"below the minimum", "<sip:alice@192.0.2.4:5062>", "5", 0, 60},
      {"above the maximum", "<sip:alice@192.0.2.4:5062>", "999999", 0, 86400},
      {"not a number", "<sip:alice@192.0.2.4:5062>;expires=soon", "x", 0, 600},
      {"header 0 beats parameter", "<sip:alice@192.0.2.4:5062>;expires=3600", "0", 0, -1},
      {"parameter 0", "<sip:alice@192.0.2.4:5062>;expires=0", "3600", 0, -1},
      {"bare URI with parameter", "sip:alice@192.0.2.4:5062;expires=90", "", 0, 90},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSIPLocationService S;
    // The row before may have left its forced value here, and the first binding has to be made
    // without one.
    StructureUnit::MailServer.SIPContactExpires = 0;
    TRegister First;  // a first binding of the same URI
    // The default contact carries ";transport=udp" inside the brackets, which is part of the URI.
    // This one leaves it out so that it equals the URI of the rows, where ";expires=" stands
    // outside the URI.
    First.Contacts = {"<sip:alice@192.0.2.4:5062>"};
    Add(S, First);
    StructureUnit::MailServer.SIPContactExpires = C.Forced;
    TRegister R;
    R.Contacts = {C.Contact};
    R.Expires = C.Expires;
    const rtl::TDateTime Before = rtl::Now();
    TSIPInfo Info = Add(S, R);
    // L points into the service's own data, so the lock is held for as long as L is used.
    rtl::TCriticalSectionScope Guard(S.CS);
    TSIPLocation* L = S.Find("alice@example.com");
    if (C.Granted < 0) {
      EXPECT_EQ(L, nullptr);
      EXPECT_TRUE(Contacts(Info).empty());
      continue;
    }
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(L->Contacts.size(), 1u);
    EXPECT_EQ(L->Contacts[0].ExpiresVal, C.Granted);
    // TDateTime counts days, hence the factor 86400. The stored end lies 240 s after the granted
    // lifetime: a grant of 3600 ends about 3840 s after Before. The 5 s of tolerance cover the
    // time the call takes.
    const double Seconds = (L->Contacts[0].Expires - Before) * 86400.0;
    EXPECT_NEAR(Seconds, C.Granted + 240, 5);
    const auto Answer = Contacts(Info);
    ASSERT_EQ(Answer.size(), 1u);
    EXPECT_EQ(Answer[0].find("expires=" + std::to_string(C.Granted)) != std::string::npos, true) << Answer[0];
    // Searches on from one character past the first hit. A phone that sent its own expires
    // parameter must get it replaced, not a second one appended.
    EXPECT_EQ(Answer[0].find("expires=", Answer[0].find("expires=") + 1), std::string::npos) << Answer[0];
  }
  StructureUnit::MailServer.SIPContactExpires = 0;
}

TEST_F(SIPLocationTest, SeveralPhonesRefreshAndRemoval) {
  TSIPLocationService S;
  Add(S, {});
  TRegister Desk;
  Desk.CallID = "desk-1";
  // The display name and the parameter after the brackets are not part of the URI, but both must
  // come back in the answer.
  Desk.Contacts = {"\"Desk\" <sip:alice@192.0.2.9:5060>;+sip.instance=\"<urn:uuid:1>\""};
  Desk.IP = "192.0.2.9";
  Desk.Port = 5060;
  Desk.Expires = "1800";
  const TSIPInfo DeskAnswer = Add(S, Desk);
  {
    rtl::TCriticalSectionScope Guard(S.CS);
    TSIPLocation* L = S.Find("ALICE@example.com");
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(L->Contacts.size(), 2u);
    EXPECT_EQ(L->Contacts[0].URI, "sip:alice@192.0.2.9:5060") << "the newest takes slot 0";
    EXPECT_EQ(L->Contacts[1].URI, "sip:alice@192.0.2.4:5062;transport=udp");
    // The route is built from the address the request came from and has no user part, unlike the
    // contact's URI.
    EXPECT_EQ(L->Contacts[0].RouteURI, "sip:192.0.2.9:5060;lr;transport=UDP");
    EXPECT_EQ(S.FindURI({}, L, "sip:alice@192.0.2.9:5060"), 0);
    // A URI without a port does not match one that names 5060, even though that is the SIP
    // default.
    EXPECT_EQ(S.FindURI({}, L, "sip:alice@192.0.2.9"), -1);
    // Starts at a value no look-up here should give, so an index left unwritten would show.
    int32_t Index = -2;
    EXPECT_EQ(S.FindIPPortURI("192.0.2.4", 5062, nullptr, &Index), L);
    EXPECT_EQ(Index, 1);
    EXPECT_EQ(S.FindIPPortURI("192.0.2.4", 5063, nullptr, &Index), nullptr);
    EXPECT_EQ(Index, -1);
    // With a session handle the address may be empty.
    EXPECT_EQ(S.Find("", L->SessionHandle), L);
    EXPECT_EQ(S.Find("alice@example.com", 0, "desk-1"), L);
    EXPECT_EQ(S.Find("alice@example.com", 0, "other"), nullptr);
    // Counts addresses, not phones: two contacts of alice are one location.
    EXPECT_EQ(S.LocationCount.load(), 1u);
  }
  // The answer lists the bindings of its own Call-ID only.
  const auto Listed = Contacts(DeskAnswer);
  ASSERT_EQ(Listed.size(), 1u);
  EXPECT_EQ(Listed[0], "\"Desk\" <sip:alice@192.0.2.9:5060>;+sip.instance=\"<urn:uuid:1>\";expires=1800");

  // A refresh of the same Call-ID from the same source needs no credentials.
  Desk.Expires = "900";
  TSIPInfo Refresh = MakeRegister(Desk);
  ASSERT_TRUE(S.Update(Refresh, Desk.CallID, "alice@example.com"));
  // "expires=900" is 11 characters long, so the tail of the header is compared. A leftover
  // "expires=1800" would give "xpires=1800" and fail.
  EXPECT_EQ(Contacts(Refresh)[0].substr(Contacts(Refresh)[0].size() - 11), "expires=900");

  // Expires 0 for one named contact removes only that one.
  TRegister Gone = Desk;
  Gone.Expires = "0";
  TSIPInfo Off = MakeRegister(Gone);
  ASSERT_TRUE(S.Update(Off, Desk.CallID, "alice@example.com"));
  EXPECT_TRUE(Contacts(Off).empty());
  {
    rtl::TCriticalSectionScope Guard(S.CS);
    TSIPLocation* L = S.Find("alice@example.com");
    ASSERT_NE(L, nullptr);
    ASSERT_EQ(L->Contacts.size(), 1u);
    EXPECT_EQ(L->Contacts[0].IP, "192.0.2.4");
  }
  // The last one going takes the location and its keys.
  TRegister Last;
  Last.Expires = "0";
  TSIPInfo End = MakeRegister(Last);
  ASSERT_TRUE(S.Update(End, Last.CallID, "alice@example.com"));
  EXPECT_EQ(S.Find("alice@example.com"), nullptr);
  EXPECT_EQ(S.LocationCount.load(), 0u);
  // The total keeps its value when a location goes, and neither the second phone nor the refresh
  // raised it.
  EXPECT_EQ(S.LocationTotal.load(), 1u);
  EXPECT_EQ(S.LocationMax.load(), 1u);
}

TEST_F(SIPLocationTest, StarWithExpiresZero) {
  // With credentials: every binding of the address goes, whatever its
  // Call-ID or source.
  TSIPLocationService S;
  Add(S, {});
  TRegister Other;
  Other.CallID = "second";
  Other.Contacts = {"<sip:alice@192.0.2.9>"};
  Other.IP = "192.0.2.9";
  Add(S, Other);
  TRegister Star;
  // No binding has this Call-ID, so the removal can only have gone by the address.
  Star.CallID = "third";
  Star.Contacts = {"*"};
  Star.Expires = "0";
  Add(S, Star);
  EXPECT_EQ(S.Find("alice@example.com"), nullptr);

  // Without credentials: only the bindings of its Call-ID from its source.
  Add(S, {});
  Add(S, Other);
  // Copied from Other to keep its Call-ID and source, which is what lets Update accept the
  // request.
  TRegister Own = Other;
  Own.Contacts = {"*"};
  Own.Expires = "0";
  TSIPInfo I = MakeRegister(Own);
  ASSERT_TRUE(S.Update(I, Own.CallID, "alice@example.com"));
  rtl::TCriticalSectionScope Guard(S.CS);
  TSIPLocation* L = S.Find("alice@example.com");
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(L->Contacts.size(), 1u);
  EXPECT_EQ(L->Contacts[0].IP, "192.0.2.4");
  // "*" without Expires 0 changes nothing.
  TRegister Bare;
  Bare.Contacts = {"*"};
  TSIPInfo B = MakeRegister(Bare);
  // The request is accepted although it has no effect, so the return value alone does not tell
  // that a binding changed.
  ASSERT_TRUE(S.Update(B, Bare.CallID, "alice@example.com"));
  EXPECT_EQ(L->Contacts.size(), 1u);
}

TEST_F(SIPLocationTest, WithoutCredentialsOnlyTheBindingsOwnSourceCounts) {
  TSIPLocationService S;
  Add(S, {});
  // The Call-ID is no secret: from another port, address or transport it
  // neither refreshes nor removes.
  for (const auto& [IP, Port, Transport] : std::vector<std::tuple<std::string, uint16_t, std::string>>{
           {"192.0.2.4", 5063, "UDP"}, {"198.51.100.7", 5062, "UDP"}, {"192.0.2.4", 5062, "TCP"}}) {
    TRegister R;
    R.IP = IP;
    R.Port = Port;
    R.Transport = Transport;
    R.Expires = "0";
    TSIPInfo I = MakeRegister(R);
    EXPECT_FALSE(S.Update(I, R.CallID, "alice@example.com")) << IP << ":" << Port << " " << Transport;
    R.Expires = "3600";
    // The second attempt tries to add a foreign contact under the known Call-ID, which would
    // divert alice's calls.
    R.Contacts = {"<sip:mallory@198.51.100.7>"};
    TSIPInfo Take = MakeRegister(R);
    EXPECT_FALSE(S.Update(Take, R.CallID, "alice@example.com"));
  }
  rtl::TCriticalSectionScope Guard(S.CS);
  TSIPLocation* L = S.Find("alice@example.com");
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(L->Contacts.size(), 1u);
  EXPECT_EQ(L->Contacts[0].URI, "sip:alice@192.0.2.4:5062;transport=udp");
  EXPECT_TRUE(L->Contacts[0].Authenticated);

  // From its own source a new contact may be added, but it is not trusted.
  TRegister Own;
  // Only the URI's port is new. The request still comes from port 5062, so it passes the source
  // check and makes a second binding, which takes slot 0.
  Own.Contacts = {"<sip:alice@192.0.2.4:5070>"};
  TSIPInfo I = MakeRegister(Own);
  ASSERT_TRUE(S.Update(I, Own.CallID, "alice@example.com"));
  ASSERT_EQ(L->Contacts.size(), 2u);
  EXPECT_FALSE(L->Contacts[0].Authenticated);
  EXPECT_TRUE(L->Contacts[1].Authenticated);
}

TEST_F(SIPLocationTest, AddressesAliasesAndRoutes) {
  WriteDomain("other.org", [] {
    auto C = Domain(StructureUnit::dtAlias);
    rtl::AssignZeroTerminated(C.Domainto_Long, "example.com");
    return C;
  }());
  TSIPLocationService S;
  TRegister R;
  R.ExtraVias = {"SIP/2.0/TCP proxy.example.net:5070;branch=z9hG4bK1;received=203.0.113.5;rport=40000",
                 "SIP/2.0/UDP [2001:db8::1];branch=z9hG4bK2;transport=sctp"};
  // The aliases are split at semicolons. The first one gives Email with its case kept, and the one
  // in number form gives Phone.
  Add(S, R, "Alice;al#1;+15551234");
  rtl::TCriticalSectionScope Guard(S.CS);
  TSIPLocation* L = S.Find("alice@example.com");
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(L->Email, "Alice@example.com");
  EXPECT_EQ(L->Phone, "+15551234");
  EXPECT_EQ(S.Find("al#1@example.com"), L);
  EXPECT_EQ(S.Find("AL%231@example.com"), L);
  EXPECT_EQ(S.Find("alice@other.org"), L) << "alias domain";
  EXPECT_EQ(S.Find("alice@unknown.net"), nullptr);
  // Three aliases give four entries, because "al#1" is listed both escaped and as written. That is
  // why either form finds the location.
  EXPECT_EQ(L->Emails, "Alice@example.com;al%231@example.com;al#1@example.com;+15551234@example.com;");
  EXPECT_EQ(L->Contacts[0].RouteURI,
            "sip:192.0.2.4:5062;lr;transport=UDP,sip:203.0.113.5:40000;lr;transport=TCP,"
            "sip:[2001:db8::1]:5060;lr;transport=sctp");
}

TEST_F(SIPLocationTest, ValuesThatDoNotFitAreRefusedNotCut) {
  TSIPLocationService S;
  TRegister R;
  for (int I = 0; I < 4; ++I) R.ExtraVias.push_back("SIP/2.0/UDP relay" + std::to_string(I) + ".example.net:5060");
  Add(S, R);
  EXPECT_EQ(S.Find("alice@example.com"), nullptr) << "the routes are longer than their field";
  TRegister Long;
  // The 130 letters make a URI of 144 characters, too long to be stored, so no location is made at
  // all.
  Long.Contacts = {"<sip:" + std::string(130, 'a') + "@192.0.2.4>"};
  Add(S, Long);
  EXPECT_EQ(S.Find("alice@example.com"), nullptr);
  // A normal registration still works after the two refusals.
  Add(S, {});
  EXPECT_NE(S.Find("alice@example.com"), nullptr);
}

TEST_F(SIPLocationTest, ExpiredBindingsArePurged) {
  TSIPLocationService S;
  TRegister Short;
  Short.Expires = "60";
  Add(S, Short);
  TRegister Long;
  Long.CallID = "long";
  Long.Contacts = {"<sip:alice@192.0.2.9>"};
  Long.Expires = "3600";
  Add(S, Long);
  // The time is an argument of PurgeExpired, so later moments can be tried without waiting. The
  // result counts the bindings removed, not the locations.
  const rtl::TDateTime Now = rtl::Now();
  EXPECT_EQ(S.PurgeExpired(Now), 0);
  EXPECT_EQ(S.PurgeExpired(Now + 400.0 / 86400), 1) << "60 s + 240 s grace have passed";
  {
    rtl::TCriticalSectionScope Guard(S.CS);
    ASSERT_NE(S.Find("alice@example.com"), nullptr);
    EXPECT_EQ(S.Find("alice@example.com")->Contacts.size(), 1u);
  }
  // The second binding ends after 3600 + 240 = 3840 s, so 4000 s is past it, and with it the
  // location goes.
  EXPECT_EQ(S.PurgeExpired(Now + 4000.0 / 86400), 1);
  EXPECT_EQ(S.Find("alice@example.com"), nullptr);
  EXPECT_EQ(S.LocationCount.load(), 0u);
}

TEST_F(SIPLocationTest, PresenceOfTheIMSessionsCarriesTheSIPFlag) {
  testsupport::TIMTestHost IM(Root + "im");
  ASSERT_TRUE(IM.Start(false));
  const auto Desk = IM.AddSession("alice@example.com/desk");
  const auto Mobile = IM.AddSession("alice@example.com/mobile");
  const auto Bob = IM.AddSession("bob@example.com/home");
  // Reads the flag under the standard thread lock, as the sessions belong to the running IM host.
  auto SIP = [](const IMUnit::TIMSessionPtr& S) {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "SIPLocation_test");
    return S->Data.Presence.SIP;
  };
  TSIPLocationService S;
  Add(S, {});
  EXPECT_TRUE(SIP(Desk));
  EXPECT_TRUE(SIP(Mobile));
  EXPECT_FALSE(SIP(Bob));
  EXPECT_TRUE(Desk->Data.PendingFlags & 1) << "presence to be sent again";
  TRegister Second;
  Second.CallID = "second";
  Second.Contacts = {"<sip:alice@192.0.2.9>"};
  Add(S, Second);
  TRegister Off;
  Off.Expires = "0";
  TSIPInfo I = MakeRegister(Off);
  ASSERT_TRUE(S.Update(I, Off.CallID, "alice@example.com"));
  EXPECT_TRUE(SIP(Desk)) << "one phone is still registered";
  // One day ahead is far beyond the 600 + 240 s of the phone that is left. Expiry has to clear the
  // flag on both sessions of alice just as a removal would.
  EXPECT_EQ(S.PurgeExpired(rtl::Now() + 1.0), 1);
  EXPECT_FALSE(SIP(Desk));
  EXPECT_FALSE(SIP(Mobile));
  IM.Stop();
}

TEST_F(SIPLocationTest, PurgeTimerRunsOnItsOwn) {
  SIPUnit::SIPLocationPurgeSeconds = 1;
  SIPUnit::SIPRegisterMinExpires = 0;
  // The negative lifetime cancels the 240 s grace: -240 + 240 = 0. The minimum is lowered first,
  // as it would otherwise stand at 60.
  StructureUnit::MailServer.SIPContactExpires = -240;  // ends at once
  TSIPLocationService S;
  Add(S, {});
  StructureUnit::MailServer.SIPContactExpires = 0;
  bool Gone = false;
  // Waits at most 300 x 20 ms = 6 s, several rounds of the one-second timer, and stops as soon as
  // the count is 0. The test never calls PurgeExpired itself.
  for (int I = 0; I < 300 && !Gone; ++I) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Gone = S.LocationCount.load() == 0;
  }
  SIPUnit::SIPLocationPurgeSeconds = 30;
  // The "below the minimum" row of LifetimeOfEveryExpiryForm expects this 60.
  SIPUnit::SIPRegisterMinExpires = 60;
  EXPECT_TRUE(Gone);
}

}  // namespace
}  // namespace voip_test
