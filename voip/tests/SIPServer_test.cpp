// The server core: parsing a message into its record, building responses,
// choosing the next hop of a response, the packet-log levels, statistics,
// sending to every phone of an account, and the debug log itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/MD5.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "testsupport/SIPTestHost.h"
#include "testsupport/UdpTestPeer.h"
#include "voip/DebugUnit.h"
#include "voip/SIPServer.h"

namespace voip_test {
namespace {

using namespace SIPServer;
namespace fs = std::filesystem;

const std::string Invite =
    "INVITE sip:bob@example.com:5070;transport=tcp SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bKnashds8\r\n"
    "Max-Forwards: 70\r\n"
    "From: Alice <sip:alice@example.com>;tag=1928301774\r\n"
    "To: Bob <sip:bob@example.com>\r\n"
    "Call-ID: a84b4c76e66710@pc33.example.com\r\n"
    "CSeq: 314159 INVITE\r\n"
    "m: <sip:alice@127.0.0.2:5070>\r\n"
    "Authorization: Digest username=\"alice\"\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\n";

/// A phone's UDP socket: sends to the host and receives its answers.
class TUdpPhone {
 public:
  TUdpPhone() {
    FHandle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FHandle >= 0) FPort = testsupport::BindLoopback(FHandle, false);
  }
  ~TUdpPhone() {
    if (FHandle >= 0) close(FHandle);
  }
  bool Ok() const { return FHandle >= 0 && FPort != 0; }
  uint16_t Port() const { return FPort; }
  bool SendTo(uint16_t Port, const std::string& Text) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(FHandle, Text.data(), Text.size(), 0, reinterpret_cast<sockaddr*>(&A), sizeof A) ==
           static_cast<ssize_t>(Text.size());
  }
  std::optional<std::string> Receive(int WaitMs) {
    pollfd P{FHandle, POLLIN, 0};
    if (poll(&P, 1, WaitMs) != 1) return std::nullopt;
    char Buf[4096];
    const ssize_t N = recv(FHandle, Buf, sizeof Buf, 0);
    if (N < 0) return std::nullopt;
    return std::string(Buf, static_cast<size_t>(N));
  }
  bool Nothing() { return !Receive(200).has_value(); }

 private:
  int FHandle = -1;
  uint16_t FPort = 0;
};

std::string TempFolder(const std::string& Name) {
  // (The folders go when the tests end.)
  struct TMade {
    std::vector<fs::path> Folders;
    ~TMade() {
      std::error_code EC;
      for (const fs::path& F : Folders) fs::remove_all(F, EC);
    }
  };
  static TMade Made;
  const fs::path P = fs::temp_directory_path() / ("sipsrv-" + Name + "-" + std::to_string(::getpid()));
  fs::remove_all(P);
  Made.Folders.push_back(P);
  return P.string();
}

std::string ReadFile(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TEST(SIPServerCore, ParseDataFillsTheRecord) {
  TSIPServer S;
  S.ParseData(Invite, nullptr, nullptr);
  EXPECT_EQ(S.Info.Command, "INVITE");
  EXPECT_FALSE(S.Info.Response);
  EXPECT_EQ(S.Info.URI, "sip:bob@example.com:5070;transport=tcp");
  EXPECT_EQ(S.Info.URIAddress, "bob@example.com");
  EXPECT_EQ(S.Info.Host, "example.com");
  EXPECT_EQ(S.Info.Version, "SIP/2.0");
  EXPECT_EQ(S.Info.SIP, "sip:");
  EXPECT_EQ(S.Info.SIPReceived, "sip:");
  EXPECT_EQ(S.Info.Contact, "<sip:alice@127.0.0.2:5070>");  // compact "m:"
  EXPECT_EQ(S.Info.ResponseCallTarget, -1);
  EXPECT_EQ(S.Info.Server, &S);

  S.ParseData("SIP/2.0 180 Ringing\r\nVia: x\r\n\r\n", nullptr, nullptr);
  EXPECT_TRUE(S.Info.Response);
  EXPECT_EQ(S.Info.ResponseCode, 180);
  EXPECT_TRUE(S.Info.URI.empty());
  S.ParseData("SIP/2.0 abc\r\n\r\n", nullptr, nullptr);
  EXPECT_EQ(S.Info.ResponseCode, 0);
  S.ParseData("", nullptr, nullptr);  // never fails
  EXPECT_EQ(S.Info.Command, "");
  S.ParseData("OPTIONS sips:x@y SIP/2.0\r\n\r\n", nullptr, nullptr);
  EXPECT_EQ(S.Info.SIPReceived, "sips:");

  SIPUnit::TSIPCall Call;
  Call.CallerIPPort = "192.0.2.7:5090";
  Call.CallerPort = 5090;
  Call.Caller.Transport = "TCP";
  S.ParseData(Invite, nullptr, &Call);
  EXPECT_EQ(S.Info.RemoteAddress, "192.0.2.7");
  EXPECT_EQ(S.Info.RemotePort, 5090);
  EXPECT_EQ(S.Info.Transport, "TCP");
}

TEST(SIPServerCore, ResponseIsBuiltFromTheRequest) {
  TSIPServer S;
  S.ParseData(Invite, nullptr, nullptr);
  const std::string R = S.MakeResponse("404 Not Found", 0, "Warning: 399 here", true);
  EXPECT_EQ(R.rfind("SIP/2.0 404 Not Found\r\n", 0), 0u) << R;
  EXPECT_EQ(R.substr(R.size() - 4), "\r\n\r\n") << "no body";
  EXPECT_EQ(R.find("Content-Type"), std::string::npos);
  EXPECT_EQ(R.find("Authorization"), std::string::npos);
  EXPECT_EQ(R.find("Max-Forwards"), std::string::npos);
  EXPECT_NE(R.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(R.find("User-Agent: Zandrel SIP 11.0.0.0 (2014-01-17)\r\n"), std::string::npos);
  EXPECT_NE(R.find("Warning: 399 here\r\n"), std::string::npos);
  const std::string Tag =
      rtl::LowerCase(MD5Unit::StrMD5("a84b4c76e66710@pc33.example.com1928301774", true)).substr(0, 10);
  EXPECT_NE(R.find("To: Bob <sip:bob@example.com>;tag=" + Tag + "\r\n"), std::string::npos) << R;
  EXPECT_EQ(S.MakeResponse("404 Not Found", 0, "Warning: 399 here", true), R) << "the same tag again";

  const std::string Kept = S.MakeResponse("200 OK", rfKeepBody | rfRemoveContact, "", false);
  EXPECT_EQ(Kept.substr(Kept.size() - 4), "v=0\n");
  EXPECT_EQ(Kept.find("<sip:alice@127.0.0.2:5070>"), std::string::npos);
  EXPECT_EQ(Kept.find(";tag=" + Tag), std::string::npos);
  // A To that has a tag keeps it.
  S.ParseData("BYE sip:a@b SIP/2.0\r\nTo: <sip:a@b>;tag=abc\r\nCall-ID: 1\r\n\r\n", nullptr, nullptr);
  EXPECT_NE(S.MakeResponse("200 OK", 0, "", true).find("To: <sip:a@b>;tag=abc\r\n"), std::string::npos);
}

TEST(SIPServerCore, PacketLogLevels) {
  const auto Saved = StructureUnit::MailServer.SIPLogging;
  const std::string Options = "OPTIONS sip:a@b SIP/2.0\r\nCSeq: 1 options\r\n\r\n";
  struct TCase {
    StructureUnit::TLoggingType Level;
    bool Invite, Options;
  } Cases[] = {{StructureUnit::ltNo, false, false},
               {StructureUnit::ltDebug, true, true},
               {StructureUnit::ltSummary, true, false},
               {StructureUnit::ltDebugSummary, true, true},
               {StructureUnit::ltExtended, true, true},
               {static_cast<StructureUnit::TLoggingType>(5), false, false}};
  for (const auto& C : Cases) {
    StructureUnit::MailServer.SIPLogging = C.Level;
    EXPECT_EQ(TSIPServer::IsLogs(Invite), C.Invite) << int(C.Level);
    EXPECT_EQ(TSIPServer::IsLogs(Options), C.Options) << int(C.Level);
  }
  StructureUnit::MailServer.SIPLogging = Saved;
}

TEST(SIPServerCore, ResponsesGoBackAlongTheVia) {
  testsupport::TSIPTestHost Host(TempFolder("via"), {.TCP = false});
  ASSERT_TRUE(Host.Ok());
  struct TCase {
    const char* Via;
    bool DisableSymmetric;
    const char* Address;
    uint16_t Port;
  } Cases[] = {
      {"SIP/2.0/UDP 127.0.0.2:5070;branch=z9hG4bK1", false, "127.0.0.2", 5070},
      {"SIP/2.0/UDP 127.0.0.2:5070;received=127.0.0.3;rport=6000;branch=z9", false, "127.0.0.3", 6000},
      {"SIP/2.0/UDP 127.0.0.2:5070;received=127.0.0.3;rport=6000;branch=z9", true, "127.0.0.2", 5070},
      {"SIP/2.0/UDP 127.0.0.2:5070;rport;received=127.0.0.3", false, "127.0.0.3", 5060},
      {"SIP/2.0/UDP 127.0.0.2", false, "127.0.0.2", 5060},
  };
  for (const auto& C : Cases) {
    StructureUnit::MailServer.SIPDisableSymmetricResponseRouting = C.DisableSymmetric;
    TSIPServer S;
    const std::string Packet = std::string("SIP/2.0 200 OK\r\nVia: ") + C.Via + "\r\nCSeq: 1 INVITE\r\n\r\n";
    EXPECT_TRUE(S.SendPacket(Packet, "", "", true)) << C.Via;
    EXPECT_EQ(S.Info.DestAddress, C.Address) << C.Via;
    EXPECT_EQ(S.Info.DestPort, C.Port) << C.Via;
  }
  StructureUnit::MailServer.SIPDisableSymmetricResponseRouting = 0;
  // The transport is compared exactly; an unknown one sends nothing.
  TSIPServer S;
  EXPECT_FALSE(S.SendPacket(Invite, "127.0.0.1:5061", "tls", true));
  EXPECT_FALSE(S.SendPacket(Invite, "127.0.0.1:5061", "SCTP", true));
  EXPECT_TRUE(Host.WaitForLog(" Could not send to 127.0.0.1:5061(:0) tls\r\nINVITE sip:", 1));
  EXPECT_EQ(Host.Statistics().SIPPacketOut.load(), 7u) << "every send is counted";
}

TEST(SIPServerCore, ReceivedRequestIsLoggedCountedAndAnswered) {
  testsupport::TSIPTestHost Host(TempFolder("udp"), {.TCP = false});
  ASSERT_TRUE(Host.Ok());
  TUdpPhone Phone;
  ASSERT_TRUE(Phone.Ok());
  const std::string Options = "OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                              std::to_string(Phone.Port()) +
                              ";branch=z9hG4bK7\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:127.0.0.1>\r\n"
                              "Call-ID: c1\r\nCSeq: 7 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(Phone.SendTo(Host.Port(), Options));
  const auto Answer = Phone.Receive(10000);
  ASSERT_TRUE(Answer.has_value());
  EXPECT_EQ(Answer->rfind("SIP/2.0 200 OK\r\n", 0), 0u) << *Answer;
  EXPECT_NE(Answer->find("Allow: "), std::string::npos);
  EXPECT_NE(Answer->find("CSeq: 7 OPTIONS\r\n"), std::string::npos);
  ASSERT_TRUE(Host.WaitForLog(">>> Sent to"));
  const std::string Log = Host.Log();
  EXPECT_NE(Log.find(" <<< Received from 127.0.0.1:" + std::to_string(Phone.Port()) + " UDP\r\nOPTIONS sip:"),
            std::string::npos)
      << Log;
  EXPECT_EQ(Host.Statistics().SIPPacketIn.load(), 1u);
  EXPECT_EQ(Host.Statistics().ServerIn.load(), static_cast<int64_t>(Options.size()));

  // An ACK is never answered.
  TSIPServer S;
  S.ParseData("ACK sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(Phone.Port()) + "\r\n\r\n",
              nullptr, nullptr);
  S.Response("200 OK", 0, "", true);
  EXPECT_TRUE(Phone.Nothing());
}

/// A binding of Email from 127.0.0.1:Port over Transport, registered as
/// the registrar does after a credential check.
void Bind(SIPUnit::TSIPLocationService& Service, const std::string& Email, uint16_t Port,
          const std::string& Transport) {
  SIPUnit::TSIPInfo Info;
  const std::string Contact = "sip:phone@127.0.0.1:" + std::to_string(Port);
  Info.Data = "REGISTER sip:example.com SIP/2.0\r\nCall-ID: bind-" + std::to_string(Port) + "\r\nContact: <" +
              Contact + ">\r\nExpires: 300\r\n\r\n";
  Info.RemoteAddress = "127.0.0.1";
  Info.RemotePort = Port;
  Info.Transport = Transport;
  const std::size_t At = Email.find('@');
  Service.Add(Info, "bind-" + std::to_string(Port), Email, Email.substr(0, At), Email.substr(At + 1), nullptr, false);
}

TEST(SIPServerCore, SendPacketToAccountFailsWhenEverySendFails) {
  testsupport::TSIPTestHost Host(TempFolder("account"), {.TCP = false});
  ASSERT_TRUE(Host.Ok());
  Bind(Host.Locations(), "bob@example.com", 9, "XYZ");
  Bind(Host.Locations(), "bob@example.com", 10, "XYZ");
  TSIPServer S;
  const std::string Message = "MESSAGE sip:bob@example.com SIP/2.0\r\nCSeq: 1 MESSAGE\r\n\r\n";
  EXPECT_FALSE(S.SendPacketToAccount(Message, "Bob@Example.com")) << "two phones, both sends failed";
  EXPECT_FALSE(S.SendPacketToAccount(Message, "nobody@example.com"));
  TUdpPhone Phone;
  Bind(Host.Locations(), "bob@example.com", Phone.Port(), "UDP");
  EXPECT_TRUE(S.SendPacketToAccount(Message, "bob@example.com"));
  const auto Got = Phone.Receive(5000);
  ASSERT_TRUE(Got.has_value());
  EXPECT_EQ(*Got, Message);
}

TEST(SIPServerCore, MeetingChannelSendsInfoToTheMeetingAccount) {
  testsupport::TSIPTestHost Host(TempFolder("meeting"), {.TCP = false});
  ASSERT_TRUE(Host.Ok());
  StructureUnit::MailServer.MeetingSIP = "meeting@example.com";
  TSIPServer S;
  EXPECT_FALSE(S.NotifyMeetingConfigurationChange()) << "no location yet";
  EXPECT_FALSE(S.CheckMeetingConfiguration());
  TUdpPhone Meeting;
  Bind(Host.Locations(), "meeting@example.com", Meeting.Port(), "UDP");
  EXPECT_TRUE(S.CheckMeetingConfiguration());
  ASSERT_TRUE(S.ManageMeetingRecording("m1", true, "a b/c"));
  const auto Info = Meeting.Receive(5000);
  ASSERT_TRUE(Info.has_value());
  EXPECT_EQ(Info->rfind("INFO sip:meeting@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                            std::to_string(Host.Port()) + ";rport;branch=z9hG4bK",
                        0),
            0u)
      << *Info;
  EXPECT_NE(Info->find("\r\nX-Zandrel-Conference: id=m1,action=record,recordingdata=a%20b/c\r\n"), std::string::npos);
  EXPECT_NE(Info->find("\r\nFrom: <sip:example.com>\r\nTo: <sip:meeting@example.com>\r\n"), std::string::npos);
  EXPECT_NE(Info->find("\r\nMax-Forwards: 69\r\n"), std::string::npos);
  EXPECT_EQ(TSIPServer::GetSIPXParam("ID", "id=m%201,action=x"), "m 1");
  EXPECT_EQ(TSIPServer::GetSIPXParam("result", "id=1"), "");
  StructureUnit::MailServer.SIPLocalAccessHost = "192.0.2.55";
  EXPECT_FALSE(S.CheckMeetingConfiguration()) << "not an address of this machine";
}

TEST(SIPDebugLog, EntriesWithPrefixesAndSwitches) {
  const double When = rtl::EncodeDate(2026, 3, 4) + rtl::EncodeTime(5, 6, 7, 0);
  EXPECT_EQ(DebugUnit::DebugPrefix(DebugUnit::dfDateTime, When, 0xABC), "2026-03-04 05:06:07 ");
  EXPECT_EQ(DebugUnit::DebugPrefix(DebugUnit::dfDateTime | DebugUnit::dfThreadId, When, 0xABC),
            "2026-03-04 05:06:07 [0ABC] ");
  EXPECT_EQ(DebugUnit::DebugPrefix(DebugUnit::dfThreadId, When, 0x1F), "[1F] ");
  EXPECT_EQ(DebugUnit::DebugPrefix(0, When, 1), "");

  const std::string Folder = TempFolder("debug");
  DebugUnit::TDebugStruct Log;
  EXPECT_FALSE(DebugUnit::Debug("not set up", &Log));
  const std::string Name = Folder + "/deeper/sip.log";
  DebugUnit::InitDebugStruct(Log, Name, 0);
  EXPECT_TRUE(DebugUnit::Debug("first\r\nline two", &Log));
  EXPECT_TRUE(DebugUnit::Debug("cut\r\nhere", &Log, 0, DebugUnit::dfFirstLine));
  EXPECT_EQ(ReadFile(Name), "first\r\nline two\r\ncut\r\r\n");
  EXPECT_TRUE(DebugUnit::Debug("stamped", &Log, 0, DebugUnit::dfDateTime | DebugUnit::dfThreadId));
  const std::string Text = ReadFile(Name);
  const std::string Last = Text.substr(Text.rfind("cut\r\r\n") + 6);
  EXPECT_TRUE(std::regex_match(Last, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[([0-9A-F]{2})+\\] stamped\r\n")))
      << Last;
  // The console and a switched-off log write no file.
  EXPECT_FALSE(DebugUnit::Debug("to the console", &Log, 0, DebugUnit::dfConsole));
  Log.Flag = DebugUnit::dfDisabled;
  EXPECT_FALSE(DebugUnit::Debug("off", &Log));
  EXPECT_EQ(ReadFile(Name), Text);
  DebugUnit::DoneDebugStruct(Log);
  // Date patterns in the name.
  DebugUnit::InitDebugStruct(Log, Folder + "/sip\"yyyy\".log", 0);
  EXPECT_TRUE(DebugUnit::Debug("dated", &Log));
  EXPECT_TRUE(fs::exists(Folder + "/sip" + rtl::FormatDateTime("yyyy", rtl::Now()) + ".log"));
  DebugUnit::DoneDebugStruct(Log);
  fs::remove_all(Folder);
}

}  // namespace
}  // namespace voip_test
