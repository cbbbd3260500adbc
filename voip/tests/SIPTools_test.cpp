// The Call Dialer: a dialog with sipp as the user's phone, from the INVITE
// (challenged once) through the answer, ACK and REFER to the phone's NOTIFY
// and the end (no BYE after a good report, a BYE after a failed one); the
// requests each state builds, and the NOTIFY status reader.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "accounts/tests/AccountTestFixture.h"
#include "testsupport/RunTool.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/SippPeer.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/SIPServer.h"
#include "voip/SIPTools.h"
#include "voip/SIPUnit.h"

namespace voip_test {
namespace {

using namespace SIPTools;
using namespace SIPUnit;

// A status counts only with exactly three digits, and its first digit is the class: 486 gives 4,
// while 20 and 2000 give 0. Leading line breaks and a doubled space before the code are accepted,
// and 0 also stands for an empty or cut-off body.
TEST(SIPToolsStatus, SipfragStatusClass) {
  struct {
    const char* Body;
    int32_t Class;
  } const Cases[] = {
      {"SIP/2.0 200 OK\r\n", 2},       {"SIP/2.0 100 Trying", 1},  {"SIP/2.0 486 Busy Here\r\n", 4},
      {"SIP/2.0 503 Service Unavailable", 5}, {"SIP/2.0", 0},     {"", 0},
      {"SIP/2.0 2000 OK", 0},          {"SIP/2.0 20 OK", 0},       {"SIP/2.0 abc", 0},
      {"\r\nSIP/2.0 180 Ringing", 1},  {"SIP/2.0  603 Decline", 6},
  };
  for (const auto& C : Cases) EXPECT_EQ(SIPReferStatusClass(C.Body), C.Class) << C.Body;
}

// State is left at its default, from which the first request built is the INVITE. Target and Host
// carry the same port, so requests name and reach the same phone.
std::unique_ptr<TSIPReferItem> Dialog(uint16_t PhonePort) {
  auto D = std::make_unique<TSIPReferItem>();
  D->Target = "sip:alice@127.0.0.1:" + std::to_string(PhonePort);
  D->Host = "127.0.0.1:" + std::to_string(PhonePort);
  D->From = std::string(SIPReferDialerAlias) + "@example.com";
  D->FromName = std::string(SIPReferDialerName) + " ";
  D->Number = "sip:bob@example.com";
  D->CallID = "dialer-" + SIPGetTag();
  // The INVITE and its ACK use 1 and the REFER 2. When the INVITE is challenged, its repeat takes
  // 2 instead.
  D->CSeq = 1;
  D->Username = "alice";
  // The scripted phone accepts the second INVITE without checking the digest, so a wrong password
  // would not fail the dialog test.
  D->Password = "wonder land";
  return D;
}

// Walks the dialog by setting State by hand before each build. ProcessState is not called, so port
// 5999 serves only as text in the requests.
TEST(SIPToolsRequests, EachStateBuildsItsRequest) {
  const std::string Folder = ::testing::TempDir() + "siptools-build-" + std::to_string(::getpid());
  // Goes after the host, which keeps its log there.
  struct TRemove {
    std::string Path;
    ~TRemove() {
      // The error_code overload reports failure without throwing; an exception leaving this
      // destructor would end the test program.
      std::error_code EC;
      std::filesystem::remove_all(Path, EC);
    }
  } Remove{Folder};
  // Locals are destroyed in reverse order, so this must stay declared after Remove, or the folder
  // would be deleted under a live host.
  testsupport::TSIPTestHost Host(Folder);
  ASSERT_TRUE(Host.Ok());
  auto D = Dialog(5999);
  TSIPReferState Next;
  std::string Branch;
  const std::string Invite = D->BuildRequest(false, Next, Branch);
  EXPECT_EQ(Next, srsInviteResp);
  const std::size_t Body = Invite.find("\r\n\r\n");
  ASSERT_NE(Body, std::string::npos);
  // The 4 is the blank line's own length: with the header end found at 500 in a 700-byte message,
  // the body is 196 bytes.
  EXPECT_EQ(SIPGetHeader(Invite, "Content-Length: ", true, false), std::to_string(Invite.size() - Body - 4));
  EXPECT_EQ(SIPGetHeader(Invite, "Content-Type: ", true, false), "application/sdp");
  EXPECT_EQ(SIPGetHeader(Invite, "From: ", true, false).rfind("\"Call Dialer\" <sip:calldialer@example.com>;tag=", 0), 0u);
  EXPECT_NE(Invite.find("Max-Forwards: 20\r\n"), std::string::npos);
  D->State = srsAckReq;
  D->ToTag = "pt";
  D->AckOfFailure = true;
  std::string AckBranch;
  const std::string Ack = D->BuildRequest(false, Next, AckBranch);
  EXPECT_EQ(AckBranch, Branch) << "the ACK of a failure belongs to the INVITE's transaction";
  EXPECT_NE(Ack.find("CSeq: 1 ACK\r\n"), std::string::npos);
  EXPECT_NE(Ack.find("Content-Length: 0\r\n"), std::string::npos);
  // State stays the same for both ACKs, so this flag alone accounts for the different branch.
  D->AckOfFailure = false;
  D->BuildRequest(false, Next, AckBranch);
  EXPECT_NE(AckBranch, Branch) << "the ACK of a 2xx is a transaction of its own";
  D->State = srsReferReq;
  // This overwrites Branch, so comparisons with the INVITE's branch have to come before it.
  const std::string Refer = D->BuildRequest(false, Next, Branch);
  EXPECT_EQ(Next, srsReferResp);
  EXPECT_NE(Refer.find("CSeq: 2 REFER\r\n"), std::string::npos);
  EXPECT_NE(Refer.find("Refer-To: <sip:bob@example.com>\r\n"), std::string::npos);
  EXPECT_NE(Refer.find("Referred-By: <sip:calldialer@example.com>\r\n"), std::string::npos);
  D->State = srsByeReq;
  EXPECT_EQ(D->BuildRequest(false, Next, Branch), "");
  EXPECT_EQ(Next, srsDone);
  // Set again so that both builds start from the same state and differ only in the argument: false
  // gives no request, true gives the BYE.
  D->State = srsByeReq;
  // A search from position 0 can only return 0 or npos, so this too checks the start of the
  // request.
  EXPECT_NE(D->BuildRequest(true, Next, Branch).rfind("BYE sip:alice@127.0.0.1:5999 SIP/2.0\r\n", 0), std::string::npos);
}

/// The phone: challenges the first INVITE with 407, answers the second,
/// accepts the REFER and reports Report in its NOTIFY; with WantBye it then
/// expects the dialer's BYE.
std::string PhoneScenario(const std::string& Report, bool WantBye) {
  // Starts with a line break so that it can follow a status line directly. sipp fills the
  // bracketed fields from the last message received, which ties each reply to its request.
  const std::string Reply = R"(
      [last_Via:]
      [last_From:]
      [last_To:];tag=phone[call_number]
      [last_Call-ID:]
      [last_CSeq:]
)";
  // Each recv is mandatory and in order, so a dialer that leaves out the ACK of the 407 fails the
  // scenario. The NOTIFY follows the 202 without a pause.
  std::string S = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="phone">
  <recv request="INVITE" />
  <send><![CDATA[
      SIP/2.0 407 Proxy Authentication Required)" + Reply + R"(      Proxy-Authenticate: Digest realm="example.com", nonce="d1a1e7", opaque="0a", qop="auth"
      Content-Length: 0

  ]]></send>
  <recv request="ACK" />
  <recv request="INVITE" />
  <send><![CDATA[
      SIP/2.0 200 OK)" + Reply + R"(      Contact: <sip:alice@[local_ip]:[local_port]>
      Content-Length: 0

  ]]></send>
  <recv request="ACK" />
  <recv request="REFER" />
  <send><![CDATA[
      SIP/2.0 202 Accepted)" + Reply + R"(      Content-Length: 0

  ]]></send>
  <send><![CDATA[
      NOTIFY sip:calldialer@example.com SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:alice@example.com>;tag=phone[call_number]
      To: "Call Dialer" <sip:calldialer@example.com>
      Call-ID: [call_id]
      CSeq: 1 NOTIFY
      Contact: <sip:alice@[local_ip]:[local_port]>
      Event: refer
      Subscription-State: terminated;reason=noresource
      Content-Type: message/sipfrag
      Content-Length: [len]

      )" + Report + R"(
  ]]></send>
  <recv response="200" />
)";
  if (WantBye)
    S += R"(  <recv request="BYE" />
  <send><![CDATA[
      SIP/2.0 200 OK)" + Reply + R"(      Content-Length: 0

  ]]></send>
)";
  // Keeps the call alive for 300 ms after the last step, so that late retransmissions are still
  // handled.
  S += "  <timewait milliseconds=\"300\" />\n</scenario>\n";
  return S;
}

class SIPToolsPeers : public accounts_test::AccountTest {};

TEST_F(SIPToolsPeers, ACallFromInvitationThroughReferAndNotifyToTheEnd) {
  if (!testsupport::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  struct {
    const char* Report;
    bool Bye;
  } const Cases[] = {{"SIP/2.0 200 OK", false}, {"SIP/2.0 486 Busy Here", true}};
  int Run = 0;
  for (const auto& C : Cases) {
    testsupport::TSIPTestHost Host(Root + "host" + std::to_string(Run));
    ASSERT_TRUE(Host.Ok());
    const std::string File = Root + "phone-" + std::to_string(++Run) + ".xml";
    std::ofstream(File) << PhoneScenario(C.Report, C.Bye);
    // Starts at a failure value, so a phone that never ran cannot pass for a success.
    int Code = -1;
    std::string Output;
    std::vector<std::thread> Phone;
    // One call ends sipp and thereby the join below; a stalled dialog ends as an error after 20
    // seconds.
    const uint16_t PhonePort = testsupport::StartSipp(
        Phone,
        {"-sf", File, "-t", "u1", "-i", "127.0.0.1", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin",
         "-trace_err", "-error_file", Root + "phone-errors.log"},
        Code, Output);
    // Not an ASSERT: returning here with a joinable thread in Phone would terminate the program.
    EXPECT_NE(PhonePort, 0);
    auto Owned = Dialog(PhonePort);
    // Taken before the move hands ownership to the dialer; the checks below use it while Host is
    // still alive.
    TSIPReferItem* D = Owned.get();
    Host.Dialer().Add(std::move(Owned));
    EXPECT_EQ(Host.Dialer().Find(D->CallID), D);
    D->ProcessState(false);
    // The later states advance while this waits. Code and Output are read only after it.
    for (std::thread& T : Phone) T.join();
    EXPECT_EQ(Code, 0) << C.Report << "\n" << Output.substr(0, 3000) << Host.Log().substr(0, 8000);
    {
      std::lock_guard<std::recursive_mutex> L(D->Lock);
      EXPECT_EQ(D->State, srsDone) << C.Report;
      // sipp numbers its calls from 1, so the scenario's tag becomes phone1.
      EXPECT_EQ(D->ToTag, "phone1");
    }
    const std::string Log = Host.Log();
    // The second INVITE: next CSeq, same From tag, the digest over its own
    // Request-URI with the first count.
    EXPECT_NE(Log.find("CSeq: 2 INVITE"), std::string::npos);
    // Equal counts mean that every From line of the dialer carries the one tag; a line with
    // another tag would raise only the second count.
    EXPECT_EQ(testsupport::TSIPTestHost::Occurrences(Log, ";tag=" + D->FromTag), 
              testsupport::TSIPTestHost::Occurrences(Log, "From: \"Call Dialer\" <sip:calldialer@example.com>;tag="));
    EXPECT_NE(Log.find("Proxy-Authorization: Digest username=\"alice\",realm=\"example.com\",nonce=\"d1a1e7\",uri=\"" +
                       D->Target + "\""),
              std::string::npos);
    EXPECT_NE(Log.find("nc=00000001,qop=auth"), std::string::npos);
    EXPECT_EQ(testsupport::TSIPTestHost::Occurrences(Log, "BYE sip:alice@"), C.Bye ? 1 : 0) << C.Report;
  }
}

}  // namespace
}  // namespace voip_test
