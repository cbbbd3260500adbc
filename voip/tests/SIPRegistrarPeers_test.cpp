// The registrar against sipp over UDP and TCP: a REGISTER challenged and
// answered with sipp's own digest ([authentication] with -au/-ap), a
// refresh without credentials from the same phone, a second contact by its
// expires parameter, and the removal of the phone's bindings by "*" with
// Expires 0; a wrong password challenged again.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SippPeer.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

/// One REGISTER of the scenario; Extra are further header lines.
std::string Send(int CSeq, const std::string& Contact, const std::string& Expires, const std::string& Extra = {}) {
  // Send joins fixed SIP text with the caller's values. The bracketed words, such as [branch] and
  // [call_id], are left for sipp to fill in when it sends. Extra stands directly before
  // Max-Forwards, so a non-empty Extra must end in its own newline or the two headers would run
  // together.
  return R"(  <send>
    <![CDATA[

      REGISTER sip:example.com SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:alice@example.com>;tag=[pid]SIPpTag[call_number]
      To: <sip:alice@example.com>
      Call-ID: [call_id]
      CSeq: )" + std::to_string(CSeq) +
         R"( REGISTER
      Contact: )" + Contact +
         "\n      Expires: " + Expires + "\n" + Extra +
         R"(      Max-Forwards: 70
      User-Agent: sipp
      Content-Length: 0

    ]]>
  </send>
)";
}

/// A 200 whose Contact header must match Regexp (the call fails otherwise).
std::string Expect200(const std::string& Regexp) {
  // Regexp is pasted unescaped into an XML attribute, so it must not hold a double quote, an
  // ampersand or a less-than sign.
  return R"(  <recv response="200">
    <action>
      <ereg regexp=")" + Regexp +
         R"(" search_in="hdr" header="Contact:" check_it="true" assign_to="dummy"/>
    </action>
  </recv>
)";
}

// Body is played from top to bottom, so the order in which the callers join Send and Expect200 is
// the order of the call.
std::string Scenario(const std::string& Body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n" + Body + "</scenario>\n";
}

// The angle brackets keep transport inside the URI. Without them it would be read as a parameter
// of the Contact header.
const std::string Phone = "<sip:alice@[local_ip]:[local_port];transport=[transport]>";
// Here expires stands outside the brackets and so belongs to this contact alone: it asks for 1200
// seconds even when the Expires header says 120.
const std::string Desk = "<sip:alice-desk@[local_ip]:[local_port]>;expires=1200";

/// Register with a challenge, refresh without credentials, add a second
/// contact, then "*" with Expires 0.
std::string FullScenario() {
  // auth="true" makes sipp keep the challenge of the 401, which [authentication] in step 2 then
  // answers. Step 3 carries no credentials and must still get a 200. Step 4 sends both contacts in
  // one header under Expires 120, and the reply must show 1200 for the desk contact.
  return Scenario(Send(1, Phone, "300") + "  <recv response=\"401\" auth=\"true\" />\n" +
                  Send(2, Phone, "300", "      [authentication]\n") + Expect200("expires=300") +
                  Send(3, Phone, "120") + Expect200("expires=120") + Send(4, Phone + ", " + Desk, "120") +
                  Expect200("alice-desk.*expires=1200") + Send(5, "*", "0") +
                  "  <recv response=\"200\" />\n");
}

std::string WrongScenario() {
  // The second 401 is the expected end, so sipp exits with 0 when the login is refused. A 200
  // there would be an unexpected message and fail the run.
  return Scenario(Send(1, Phone, "300") + "  <recv response=\"401\" auth=\"true\" />\n" +
                  Send(2, Phone, "300", "      [authentication]\n") + "  <recv response=\"401\" />\n");
}

class SIPRegistrarPeers : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    Save("example.com", accounts_test::MakeUser("alice", "wonder land"));
  }
  // Writes the scenario to a file of its own, runs one sipp call against HostPort and returns
  // sipp's exit code, 0 when every step went as written. Extra is appended after the fixed
  // arguments.
  int RunSipp(uint16_t HostPort, const std::string& Scenario, const std::string& Mode, const std::string& Password,
              std::string& Output, const std::vector<std::string>& Extra = {}) {
    const std::string File = Root + "scenario-" + std::to_string(++FRuns) + ".xml";
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before sipp opens it.
    std::ofstream(File) << Scenario;
    // "-m 1" ends sipp after one call, and "-timeout_error" turns a run that hangs for 20 seconds
    // into a failure.
    std::vector<std::string> Argv = {"127.0.0.1:" + std::to_string(HostPort), "-sf", File, "-m", "1", "-t",
                                     Mode, "-i", "127.0.0.1", "-au", "alice", "-ap",
                                     Password, "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err",
                                     "-error_file", Root + "sipp-errors-" + std::to_string(FRuns) + ".log"};
    Argv.insert(Argv.end(), Extra.begin(), Extra.end());
    uint16_t Port = 0;
    return testsupport::RunSipp(Argv, &Output, Port);
  }
  // Numbers the files of each run, so a second run in one test keeps the first one's scenario and
  // error log.
  int FRuns = 0;
};

TEST_F(SIPRegistrarPeers, SippRegistersRefreshesAndUnregistersOverUDPAndTCP) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  // Both transports use one host. The scenario ends by removing its bindings, so the UDP run
  // starts without any from the TCP run.
  for (const std::string Mode : {"t1", "u1"}) {
    std::string Output;
    const int Code = RunSipp(Host.Port(), FullScenario(), Mode, "wonder land", Output);
    EXPECT_EQ(Code, 0) << Mode << "\n" << Output.substr(0, 3000) << Host.Log().substr(0, 6000);
    // The lock covers the look-up only and is released at the end of the round, before the next
    // sipp run needs the registrar.
    rtl::TCriticalSectionScope Guard(Host.Locations().CS);
    EXPECT_EQ(Host.Locations().Find("alice@example.com"), nullptr) << Mode << ": every binding removed";
  }
  // One for each run: neither the refreshes nor the removal of the bindings changed this total.
  EXPECT_EQ(Host.Locations().LocationTotal.load(), 2u);
  const std::string Log = Host.Log();
  EXPECT_NE(Log.find("Authorization: Digest username=\"alice\""), std::string::npos);
  EXPECT_NE(Log.find("Contact: <sip:alice-desk@127.0.0.1:"), std::string::npos);
}

TEST_F(SIPRegistrarPeers, AnotherPhoneRepeatingTheCallIDIsChallenged) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  // Both runs use the Call-ID "takeover-1@example.com" (sipp's call number 1).
  const std::vector<std::string> SameCallID = {"-cid_str", "takeover-%u@example.com"};
  std::string Output;
  ASSERT_EQ(RunSipp(Host.Port(), (Scenario(Send(1, Phone, "300") + "  <recv response=\"401\" auth=\"true\" />\n" +
                                                 Send(2, Phone, "300", "      [authentication]\n") +
                                                 "  <recv response=\"200\" />\n")),
                    "u1", "wonder land", Output, SameCallID),
            0)
      << Output.substr(0, 3000);
  // From another port, the known Call-ID neither removes nor replaces the
  // binding without credentials.
  const std::string Takeover =
      (Scenario(Send(3, "<sip:mallory@[local_ip]:[local_port]>", "0") + "  <recv response=\"401\" />\n" +
                     Send(4, "<sip:mallory@[local_ip]:[local_port]>", "3600") + "  <recv response=\"401\" />\n"));
  // Both steps expect a 401, so exit code 0 means that removal and replacement were both refused.
  // CSeq 3 and 4 follow the first run's 2, so the requests are not simply out of date.
  EXPECT_EQ(RunSipp(Host.Port(), Takeover, "u1", "none", Output, SameCallID), 0) << Output.substr(0, 3000);
  // L points into the shared table, so the lock is held until the last check on it.
  rtl::TCriticalSectionScope Guard(Host.Locations().CS);
  SIPUnit::TSIPLocation* L = Host.Locations().Find("alice@example.com");
  ASSERT_NE(L, nullptr);
  ASSERT_EQ(L->Contacts.size(), 1u);
  // rfind with position 0 is a prefix test; the port after the colon differs from run to run.
  EXPECT_EQ(L->Contacts[0].URI.rfind("sip:alice@127.0.0.1:", 0), 0u) << L->Contacts[0].URI;
  EXPECT_EQ(L->Contacts[0].CallID, "takeover-1@example.com");
}

TEST_F(SIPRegistrarPeers, SippWithAWrongPasswordIsChallengedAgain) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  testsupport::TSIPTestHost Host(Root + "host");
  ASSERT_TRUE(Host.Ok());
  std::string Output;
  // The password differs from the stored "wonder land" only by the missing space.
  EXPECT_EQ(RunSipp(Host.Port(), WrongScenario(), "u1", "wonderland", Output), 0) << Output.substr(0, 3000);
  EXPECT_EQ(Host.Locations().LocationTotal.load(), 0u);
}

}  // namespace
}  // namespace voip_test
