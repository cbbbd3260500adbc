// SMS send requests: the split into parts, requests from outside clients
// over HTTP and from the delivery engine over the service command, the
// gateway check, the outgoing rules, the reports and notices, and the
// counts per sender. Queued PDUs are read back by python3-gammu.
#include <gtest/gtest.h>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/ServicesFuncUnit.h"
#include "messaging/SMSClassUnitPDU.h"
#include "messaging/tests/SMSGatewayFixture.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/RunTool.h"

namespace sms_test {
namespace {

class SMSRequestTest : public SMSTest {
 protected:
  void SetUp() override {
    SMSTest::SetUp();
    testsupport::WriteFileBytes(CommandUnit::ConfigPath + "smsusers.dat",
                                "kiosk:" + MimeUnit::URLEncode(SMSHashPassword("kpw")) + "::Kiosk:0:0:0:0:0:0:\n");
    AddAccount("anna", "annapw");
    // Every request runs through the outgoing rules.
    testsupport::WriteFileBytes(CommandUnit::ConfigPath + "smsout.dat", "<rules/>\n");
  }
  /// Each queued PDU as gammu reads it: "number|coding|udh|text".
  std::vector<std::string> Gammu(const std::vector<std::string>& PDUs) {
    const std::string Script = Root + "gammu_read.py";
    testsupport::WriteFileBytes(Script,
                                "import binascii,sys,gammu\n"
                                "for h in sys.argv[1:]:\n"
                                "  s=gammu.DecodePDU(binascii.unhexlify(h),SMSC=True)\n"
                                "  t=s['Text'] if isinstance(s['Text'],str) else binascii.hexlify(s['Text']).decode()\n"
                                "  print('%s|%s|%s|%s'%(s['Number'],s['Coding'],"
                                "binascii.hexlify(s['UDH']['Text']).decode().upper(),t.rstrip('\\x00')))\n");
    return testsupport::PythonOutputLines(Script, PDUs);
  }
  std::vector<TSMSStruct> Queued() {
    std::vector<TSMSStruct> R;
    for (const std::string& F : Queue()) R.push_back(Load(F));
    std::sort(R.begin(), R.end(), [](const TSMSStruct& A, const TSMSStruct& B) { return A.SeqNum < B.SeqNum; });
    return R;
  }
  std::string HTTPGet(const std::string& Query) {
    std::string Out;
    testsupport::RunTool({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                          "http://127.0.0.1:" + std::to_string(Host->HTTPPort()) + "/sms?" + Query},
                         &Out);
    return Out;
  }
};

TEST_F(SMSRequestTest, TextsAreSplitIntoPartsOfOneMessageEach) {
  const std::string Euro = "\xe2\x82\xac";
  std::string E71;
  for (int I = 0; I < 71; ++I) E71 += "\xc3\xa9";
  struct Case {
    std::string Text;
    bool Binary;
    int MaxMsgs;
    std::string UDH;
    std::vector<size_t> Sizes;  // bytes of each part
    int Coding;
    int DCS = 0;
  } Cases[] = {
      {std::string(160, 'a'), false, 0, "", {160}, 0},
      {std::string(161, 'a'), false, 0, "", {153, 8}, 0},
      {std::string(200, 'a'), false, 1, "", {160}, 0},
      {std::string(1000, 'a'), false, 2, "", {153, 153}, 0},
      {std::string(155, 'a'), false, 0, std::string("\x01\x01\x01", 3), {155}, 0},
      {std::string(156, 'a'), false, 0, std::string("\x01\x01\x01", 3), {148, 8}, 0},
      {E71.substr(0, 140), false, 0, "", {140}, 8},
      {E71, false, 0, "", {134, 8}, 8},
      {std::string(10, '\xff'), true, 0, "", {10}, 4},
      {"1 " + Euro, false, 0, "", {5}, 8},  // the euro sign goes as UCS-2
      {"{x}", false, 0, "", {3}, 8},
      {"", false, 0, "", {0}, 0},
      // a DCS asking for UCS-2 or 8-bit cuts the parts for that coding
      {std::string(100, 'a'), false, 0, "", {67, 33}, 8, 8},
      {E71, false, 0, "", {134, 8}, 4, 4},
  };
  for (const Case& C : Cases) {
    TSMSDataArray R;
    ASSERT_TRUE(CreateDataArray(C.Text, C.Binary, C.DCS, C.UDH, C.MaxMsgs, R)) << C.Text;
    std::vector<size_t> Sizes;
    for (const auto& P : R.Parts) Sizes.push_back(P.size());
    EXPECT_EQ(Sizes, C.Sizes) << C.Text.substr(0, 20) << " (" << C.Text.size() << ")";
    EXPECT_EQ(R.DCS & 0x0C, C.Coding) << C.Text.substr(0, 20);
    EXPECT_EQ(R.Concatenated, C.Sizes.size() > 1);
  }
  TSMSDataArray R;
  EXPECT_FALSE(CreateDataArray(std::string(153 * 255 + 1, 'a'), false, 0, "", 0, R));  // 256 parts
  EXPECT_TRUE(CreateDataArray(std::string(153 * 255 + 1, 'a'), false, 0, "", 3, R));   // only 3 wanted
  EXPECT_EQ(R.Parts.size(), 3u);
  EXPECT_TRUE(CreateDataArray(std::string(153 * 255, 'a'), false, 0, "", 0, R));
  EXPECT_EQ(R.Parts.size(), 255u);
}

TEST_F(SMSRequestTest, AnHTTPRequestIsCheckedSplitAndQueued) {
  ASSERT_NE(Host->StartHTTP(), 0);
  const std::string Text = std::string(150, 'x') + " last words";
  EXPECT_EQ(HTTPGet("user=kiosk&pass=kpw&number=%2B49171123456&name=Bob&sender=anna%40example.com&id=gw2&data=" +
                    MimeUnit::URLEncode(Text)),
            "200");
  const auto Q = Queued();
  ASSERT_EQ(Q.size(), 2u);
  std::vector<std::string> PDUs;
  for (const auto& D : Q) {
    EXPECT_EQ(SMSGetQueueItemID(D._FileName), "gw2");
    EXPECT_EQ(D.Number, "+49171123456");
    EXPECT_EQ(D.Sender, "anna@example.com");
    EXPECT_EQ(D.AuthID, "kiosk");
    EXPECT_EQ(D.Name, "Bob");
    EXPECT_EQ(D.MultiData, Text);
    EXPECT_EQ(D.UID, Q[0].UID);
    PDUs.push_back(D.Data);
  }
  EXPECT_EQ(Q[0].SeqNum, 1);
  EXPECT_EQ(Q[1].SeqNum, 2);
  const auto G = Gammu(PDUs);
  ASSERT_EQ(G.size(), 2u);
  // 00 03 ref 02 01 and 00 03 ref 02 02, one reference.
  EXPECT_TRUE(G[0].starts_with("+49171123456|Default_No_Compression|0500")) << G[0];
  EXPECT_EQ(G[0].substr(G[0].size() - 153), Text.substr(0, 153));
  EXPECT_EQ(G[1].substr(G[1].size() - (Text.size() - 153)), Text.substr(153));
  const std::string U0 = G[0].substr(G[0].find("|0500") + 1, 12), U1 = G[1].substr(G[1].find("|0500") + 1, 12);
  EXPECT_EQ(U0.substr(0, 8), U1.substr(0, 8));
  EXPECT_EQ(U0.substr(8), "0201");
  EXPECT_EQ(U1.substr(8), "0202");
  // The password never reaches the log.
  bool Masked = false;
  for (const auto& L : SMSLogLines()) {
    EXPECT_EQ(L.find("kpw"), std::string::npos) << L;
    Masked = Masked || L.find("HTTP user=kiosk&pass=*****&number=") != std::string::npos;
  }
  EXPECT_TRUE(Masked);
}

TEST_F(SMSRequestTest, AuthenticatedCountsOnlyOnTheServiceCommandPath) {
  ASSERT_NE(Host->StartHTTP(), 0);
  // An outside client saying "authenticated" must still give the password.
  EXPECT_EQ(HTTPGet("authenticated=1&user=anna%40example.com&number=123456&data=hi"), "403");
  EXPECT_EQ(HTTPGet("authenticated=1&user=anna%40example.com&pass=wrong&number=123456&data=hi"), "403");
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(HTTPGet("authenticated=1&user=anna%40example.com&pass=annapw&number=123456&data=hi"), "200");
  EXPECT_EQ(Queue().size(), 1u);

  // The delivery engine hands a mail to the SMS service: its sender was
  // authenticated there, so the service command passes without password.
  smtp_test::TRunningService Control(Root, ServicesFuncUnit::stControl);
  ASSERT_TRUE(Control.Ready());
  testsupport::TSMSTestHost::AttachServiceCommands(Control.Service);
  MailServer.SMSGatewayActive = true;
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName = Root + "spool/m.tmp";
  testsupport::WriteFileBytes(C->FileName.Str(),
                              "From: Anna <anna@example.com>\r\nTo: \"Bob\" <sms:+4917155555@example.com>\r\n"
                              "Subject: Lunch\r\nMessage-Id: <abc.1@example.com>\r\n"
                              "Content-Type: text/plain; charset=utf-8\r\n\r\nAt noon \xe2\x82\xac 5\r\n");
  C->From = "<anna@example.com>";
  C->Auth = true;
  C->LocalUserEmail = "anna@example.com";
  SMTPUnit::DoSendSMSFromEmail(*C, "sms:+4917155555@example.com");
  ASSERT_EQ(Control.Calls(1).size(), 1u);
  const auto Q = Queued();
  ASSERT_EQ(Q.size(), 2u);
  const TSMSStruct& D = Q[0].Number == "+4917155555" ? Q[0] : Q[1];
  EXPECT_EQ(D.Number, "+4917155555");
  EXPECT_EQ(D.AuthID, "anna@example.com");
  EXPECT_EQ(D.MsgID, "<abc.1@example.com>");
  EXPECT_EQ(D.Name, "Bob");
  const auto G = Gammu({D.Data});
  ASSERT_EQ(G.size(), 1u);
  EXPECT_EQ(G[0], "+4917155555|Unicode_No_Compression||Lunch At noon \xe2\x82\xac 5") << G[0];
  // Both sends were counted for anna.
  const std::string Stats =
      SystemUnit::LoadFileToString(TSMSUserInfo::GetMailBoxPath("anna@example.com") + "smsstat.dat", false, true);
  EXPECT_EQ(Stats.substr(0, 2), "2;") << Stats;
  SMTPUnit::ResetData(*C, true, true);
}

TEST_F(SMSRequestTest, UnknownAndDisabledGatewaysAreRefusedWithAReportAndANotice) {
  MailServer.DeliveryReports = true;
  smtp_test::TFinishAllRecorder Recorder;
  const std::string Mailbox = TSMSUserInfo::GetMailBoxPath("anna@example.com");
  for (const std::string ID : {"nosuch", "off", "GW1"}) {
    EXPECT_FALSE(SMSHTTP("user=anna%40example.com&pass=annapw&number=123&data=hi&id=" + ID, false)) << ID;
  }
  EXPECT_TRUE(Queue().empty());
  const auto Log = SMSLogLines();
  const auto Has = [&](const std::string& S) {
    return std::any_of(Log.begin(), Log.end(), [&](const std::string& L) { return L.find(S) != std::string::npos; });
  };
  EXPECT_TRUE(Has("Invalid gateway id nosuch"));
  EXPECT_TRUE(Has("Disabled gateway id off"));
  EXPECT_TRUE(Has("Invalid gateway id GW1"));  // the lookup compares exactly
  // One error report per request in anna's reports, one failure notice to her.
  const std::string Report =
      SystemUnit::LoadFileToString(MailQueueUnit::GetDeliveryReportFile(Mailbox, rtl::Now()), false, true);
  EXPECT_EQ(std::count(Report.begin(), Report.end(), '\n'), 3) << Report;
  EXPECT_NE(Report.find(";1;"), std::string::npos) << Report;
  const auto H = Recorder.HandOvers();
  size_t Notices = 0;
  for (const auto& N : H) Notices += N.From == "<>" && N.Recipient.find("anna@example.com") != std::string::npos;
  EXPECT_EQ(Notices, 3u);
  // Neither an empty number nor a failed check queues anything.
  EXPECT_FALSE(SMSHTTP("user=anna%40example.com&pass=annapw&data=hi", false));
  EXPECT_FALSE(SMSHTTP("user=anna%40example.com&pass=nope&number=123&data=hi", false));
  EXPECT_TRUE(Queue().empty());
}

TEST_F(SMSRequestTest, OutgoingRulesArchiveAndQueueReport) {
  // A temporary folder of the test's own: the check below reads all of it.
  smtp_test::TTempDirEnv Temp(Root + "temp/");
  MailServer.DeliveryReports = true;
  const std::string SavedArchive = CommandUnit::FullArchivePath;
  CommandUnit::FullArchivePath = Root + "archive/";
  MailServer.Config.EventLog.AutoArchive = true;
  MailServer.Config.EventLog.AutoArchiveMode = StructureUnit::ammAll;
  auto D = Domain();
  D.OtherAccess = 128 | 16;  // the domain's archive and SMS services
  WriteDomain("example.com", D);
  testsupport::WriteFileBytes(CommandUnit::ConfigPath + "smsout.dat", "<rules/>\n");
  const std::string Mailbox = TSMSUserInfo::GetMailBoxPath("anna@example.com");
  ASSERT_TRUE(SMSHTTP("user=anna%40example.com&pass=annapw&number=%2B4912345&data=Hello&msgid=%3Cq.1%40example.com%3E",
                      false));
  ASSERT_EQ(Queue().size(), 1u);
  const std::string Report =
      SystemUnit::LoadFileToString(MailQueueUnit::GetDeliveryReportFile(Mailbox, rtl::Now()), false, true);
  EXPECT_NE(Report.find(";<q.1@example.com>;0;"), std::string::npos) << Report;
  // The message file built for the rules is gone.
  std::error_code EC;
  for (fs::directory_iterator It(CommandUnit::GetMailServerTempPath(), EC), End; !EC && It != End; It.increment(EC))
    EXPECT_EQ(SystemUnit::LoadFileToString(It->path().string(), false, true).find("Hello"), std::string::npos)
        << It->path();
  // A copy of the message is in anna's archive.
  size_t Copies = 0;
  for (fs::recursive_directory_iterator It(Root + "archive", EC), End; !EC && It != End; It.increment(EC))
    if (It->is_regular_file()) {
      const std::string S = SystemUnit::LoadFileToString(It->path().string(), false, true);
      Copies += S.find("\r\nHello\r\n") != std::string::npos && It->path().string().find("/example.com/anna/") != std::string::npos;
    }
  EXPECT_EQ(Copies, 1u);
  CommandUnit::FullArchivePath = SavedArchive;
  // Without a sender address nothing needs a message file: the kiosk's
  // request passes as it is, and is not counted as anna's.
  ASSERT_TRUE(SMSHTTP("user=kiosk&pass=kpw&number=%2B4912345&data=Hi", false));
  EXPECT_EQ(Queue().size(), 2u);
}

TEST_F(SMSRequestTest, BinaryDataAndUserDataHeader) {
  const std::string Octets("\x00\x01\x02\xfe\xff\x10\x20\x30\x40\x50", 10);
  ASSERT_TRUE(SMSHTTP("number=5551234&binary=1&data=" + MimeUnit::URLEncode(Base64::Base64Encode(Octets)) +
                          "&udh=" + MimeUnit::URLEncode(Base64::Base64Encode(std::string("\x05\x04\x0b\x84\x23\xf0", 6))) +
                          "&reply=%2B4930123",
                      false));
  const auto Q = Queued();
  ASSERT_EQ(Q.size(), 1u);
  const auto G = Gammu({Q[0].Data});
  ASSERT_EQ(G.size(), 1u);
  // The port element as given, then the reply-address element (22 ...).
  EXPECT_EQ(G[0], "5551234|8bit|0E05040B8423F022060791940321F3|000102feff1020304050") << G[0];
  // An empty text still makes one message.
  ASSERT_TRUE(SMSHTTP("number=5551234&data=", false));
  EXPECT_EQ(Queue().size(), 2u);
  for (const std::string& F : Queue()) fs::remove(F);

  // A DCS that names another coding (a flash message of the default
  // alphabet, UCS-2, the reserved coding) still carries the octets and the
  // text as they were given.
  struct Case {
    std::string Query, Read;
  } Cases[] = {
      {"number=5551&binary=1&dcs=16&data=", "5551|8bit||000102feff1020304050"},
      {"number=5552&binary=1&dcs=8&data=", "5552|8bit||000102feff1020304050"},
      {"number=5553&binary=1&dcs=240&data=", "5553|8bit||000102feff1020304050"},
      {"number=5554&dcs=12&data=Caf%C3%A9+%E2%82%AC", "5554|Unicode_No_Compression||Caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const Case& C : Cases) {
    const std::string Data = C.Query.find("binary") != std::string::npos
                                 ? MimeUnit::URLEncode(Base64::Base64Encode(Octets))
                                 : std::string();
    ASSERT_TRUE(SMSHTTP(C.Query + Data, false)) << C.Query;
    const auto One = Queued();
    ASSERT_EQ(One.size(), 1u);
    const auto Read = Gammu({One[0].Data});
    ASSERT_EQ(Read.size(), 1u);
    EXPECT_EQ(Read[0], C.Read) << C.Query << " " << One[0].Data;
    fs::remove(One[0]._FileName);
  }
}

}  // namespace
}  // namespace sms_test
