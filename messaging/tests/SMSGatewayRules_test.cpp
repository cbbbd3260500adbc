// Rule files over short messages, run by the content-filter engine: the
// outgoing rules of a send request ("smsout.dat") that stop a message or
// send it to another number or gateway, and the rules of received messages
// ("smsrules.dat") that deliver what no address and no sender pair claimed.
// The rule files are written the way the server's administration writes
// them; queued PDUs are read back by python3-gammu, delivered mail by
// Python's email package.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "messaging/tests/SMSGatewayFixture.h"
#include "smtp/tests/SMTPTestSupport.h"
#include "testsupport/Files.h"
#include "testsupport/PythonPeer.h"

namespace sms_test {
namespace {

/// One condition on a header (0 From, 1 To, 6 body) containing Text.
std::string Condition(int HeaderType, const std::string& Text) {
  return "    <CONDITION>\n"
         "      <AND>0</AND>\n"
         "      <LOGICALNOT>0</LOGICALNOT>\n"
         "      <BRACKETSLEFT>0</BRACKETSLEFT>\n"
         "      <BRACKETSRIGHT>0</BRACKETSRIGHT>\n"
         "      <EXPRESSION>0</EXPRESSION>\n"
         "      <HEADERTYPE>" +
         std::to_string(HeaderType) +
         "</HEADERTYPE>\n"
         "      <CONTAINTYPE>4</CONTAINTYPE>\n"
         "      <CONTAIN>" +
         Text +
         "</CONTAIN>\n"
         "      <DUMMYSTRING></DUMMYSTRING>\n"
         "      <CASE>0</CASE>\n"
         "      <MESSAGESIZESMALLER>0</MESSAGESIZESMALLER>\n"
         "      <MESSAGESIZE>0</MESSAGESIZE>\n"
         "    </CONDITION>\n";
}
/// One active rule: its title, conditions and action elements.
std::string Filter(int ID, const std::string& Title, const std::string& Conditions, const std::string& Actions) {
  return "  <FILTER>\n    <ACTIVE>1</ACTIVE>\n    <TITLE>" + Title + "</TITLE>\n    <ID>" + std::to_string(ID) +
         "</ID>\n    <READONLY>0</READONLY>\n" + Conditions + Actions + "  </FILTER>\n";
}
std::string RuleFile(const std::vector<std::string>& Filters) {
  std::string R = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONTENTFILTER>\n";
  for (const auto& F : Filters) R += F;
  return R + "</CONTENTFILTER>\n";
}

class SMSRulesTest : public SMSTest {
 protected:
  void SetUp() override {
    SMSTest::SetUp();
    Temp = std::make_unique<smtp_test::TTempDirEnv>(Root + "temp/");
    Recorder = std::make_unique<smtp_test::TFinishAllRecorder>();
  }
  void TearDown() override {
    Recorder.reset();
    Temp.reset();
    SMSTest::TearDown();
  }
  /// "number|text" of each PDU as gammu reads it.
  std::vector<std::string> Gammu(const std::vector<std::string>& PDUs) {
    const std::string Script = Root + "gammu_read.py";
    testsupport::WriteFileBytes(Script,
                                "import binascii,sys,gammu\n"
                                "for h in sys.argv[1:]:\n"
                                "  s=gammu.DecodePDU(binascii.unhexlify(h),SMSC=True)\n"
                                "  print('%s|%s'%(s['Number'],s['Text']))\n");
    return testsupport::PythonOutputLines(Script, PDUs);
  }
  /// Every stored message under the account's mailbox (any folder).
  std::vector<std::string> Mailbox(const std::string& Alias, const std::string& Folder = {}) {
    std::vector<std::string> R;
    std::error_code EC;
    const std::string Base = Root + "mail/example.com/" + Alias;
    for (auto It = fs::recursive_directory_iterator(Base, EC); !EC && It != fs::recursive_directory_iterator();
         It.increment(EC)) {
      if (!It->is_regular_file()) continue;
      const std::string P = It->path().string();
      if (It->path().extension() != ".imap" && It->path().extension() != ".tmp") continue;
      if (!Folder.empty() && P.find("/" + Folder + "/") == std::string::npos) continue;
      R.push_back(accounts_test::ReadAll(P));
    }
    return R;
  }
  /// Messages built for the rules that are still in the temporary folder.
  std::vector<std::string> LeftInTemp(const std::vector<std::string>& Texts) {
    std::vector<std::string> R;
    std::error_code EC;
    const std::string Dir = CommandUnit::GetMailServerTempPath();
    EXPECT_EQ(Dir.rfind(Root, 0), 0u) << Dir;
    for (fs::directory_iterator It(Dir, EC), End; !EC && It != End; It.increment(EC)) {
      if (!It->is_regular_file()) continue;
      const std::string S = accounts_test::ReadAll(It->path().string());
      for (const auto& T : Texts)
        if (S.find(T) != std::string::npos) R.push_back(It->path().string());
    }
    return R;
  }
  bool Logged(const std::string& Text) {
    const auto L = SMSLogLines();
    return std::any_of(L.begin(), L.end(), [&](const std::string& S) { return S.find(Text) != std::string::npos; });
  }
  std::unique_ptr<smtp_test::TTempDirEnv> Temp;
  std::unique_ptr<smtp_test::TFinishAllRecorder> Recorder;
};

// ---- Outgoing rules ------------------------------------------------------------------

TEST_F(SMSRulesTest, OutgoingRulesStopAMessageOrSendItToAnotherNumberAndGateway) {
  AddAccount("anna", "annapw");
  testsupport::WriteFileBytes(
      CommandUnit::ConfigPath + "smsout.dat",
      RuleFile({Filter(1, "No betting", Condition(6, "casino"), "    <DELETE>1</DELETE>\n    <STOP>1</STOP>\n"),
                Filter(2, "No loans", Condition(6, "loan"), "    <REJECT>1</REJECT>\n    <STOP>1</STOP>\n"),
                Filter(3, "Night desk", Condition(1, "4912345@"),
                       "    <HEADER>\n      <VAL>0To: +4930999@gw2</VAL>\n    </HEADER>\n    <STOP>1</STOP>\n"),
                Filter(4, "Broken route", Condition(1, "4977777"),
                       "    <HEADER>\n      <VAL>0To: 4977778@nosuch</VAL>\n    </HEADER>\n"),
                Filter(5, "Short code", Condition(1, "1155"),
                       "    <HEADER>\n      <VAL>0To: 0800123</VAL>\n    </HEADER>\n"),
                Filter(6, "Tagged", Condition(6, "[tag]"),
                       "    <HEADER>\n      <VAL>0X-Tag: 1</VAL>\n    </HEADER>\n")}));
  const std::string Who = "user=anna%40example.com&pass=annapw";

  // A deleting and a rejecting rule both stop the request: nothing queued.
  EXPECT_FALSE(SMSHTTP(Who + "&number=%2B4912345&data=Casino+tonight", false));
  EXPECT_FALSE(SMSHTTP(Who + "&number=%2B4955555&data=Cheap+loan", false));
  EXPECT_TRUE(Queue().empty());

  // A rule that rewrites "To:" sends every part to the new number through
  // the gateway it names.
  const std::string Long(161, 'x');
  ASSERT_TRUE(SMSHTTP(Who + "&number=%2B4912345&id=gw1&data=" + Long, false));
  auto Q = Queue();
  ASSERT_EQ(Q.size(), 2u);
  std::vector<std::string> PDUs;
  for (const auto& F : Q) {
    EXPECT_EQ(SMSGetQueueItemID(F), "gw2") << F;
    const TSMSStruct D = Load(F);
    EXPECT_EQ(D.Number, "+4930999");
    PDUs.push_back(D.Data);
  }
  const auto G = Gammu(PDUs);
  ASSERT_EQ(G.size(), 2u);
  std::vector<std::string> Texts;
  for (const auto& L : G) {
    EXPECT_EQ(L.substr(0, L.find('|')), "+4930999") << L;
    Texts.push_back(L.substr(L.find('|') + 1));
  }
  std::sort(Texts.begin(), Texts.end(), [](const auto& A, const auto& B) { return A.size() > B.size(); });
  EXPECT_EQ(Texts[0] + Texts[1], Long);
  for (const auto& F : Q) fs::remove(F);

  // A number alone keeps the gateway of the request.
  ASSERT_TRUE(SMSHTTP(Who + "&number=1155&id=gw1&data=Balance", false));
  Q = Queue();
  ASSERT_EQ(Q.size(), 1u);
  EXPECT_EQ(SMSGetQueueItemID(Q[0]), "gw1");
  EXPECT_EQ(Load(Q[0]).Number, "0800123");
  EXPECT_EQ(Gammu({Load(Q[0]).Data}), std::vector<std::string>{"0800123|Balance"});
  fs::remove(Q[0]);

  // A rule may only route to a gateway that exists.
  EXPECT_FALSE(SMSHTTP(Who + "&number=4977777&data=Hi", false));
  EXPECT_TRUE(Logged("Invalid gateway id nosuch set by an outgoing rule"));
  EXPECT_TRUE(Queue().empty());

  // A message no rule matches goes as it was asked for, and so does one
  // whose rule leaves "To:" alone (for any gateway, then for gw1).
  ASSERT_TRUE(SMSHTTP(Who + "&number=%2B4955555&data=%5Btag%5D+See+you", false));
  ASSERT_TRUE(SMSHTTP(Who + "&number=%2B4955556&id=gw1&data=See+you", false));
  Q = Queue();
  ASSERT_EQ(Q.size(), 2u);
  std::sort(Q.begin(), Q.end(),
            [](const auto& A, const auto& B) { return SMSGetQueueItemID(A) < SMSGetQueueItemID(B); });
  EXPECT_EQ(SMSGetQueueItemID(Q[0]), "");
  EXPECT_EQ(SMSGetQueueItemID(Q[1]), "gw1");
  EXPECT_EQ(Gammu({Load(Q[0]).Data, Load(Q[1]).Data}),
            (std::vector<std::string>{"+4955555|[tag] See you", "+4955556|See you"}));
  // The message files the rules ran on, edited or not, are all gone.
  EXPECT_EQ(LeftInTemp({"Casino tonight", "Cheap loan", Long, "Balance", "See you"}), std::vector<std::string>{});
}

// ---- Rules of received messages ------------------------------------------------------

TEST_F(SMSRulesTest, ReceivedMessagesNobodyClaimedAreDeliveredByTheRules) {
  AddAccount("carol");
  AddAccount("admin");
  fs::create_directories(Root + "mail/example.com/carol/SMS");  // a folder of carol's
  StructureUnit::TDomainConfig Cfg = Domain();
  Cfg.Administrator.AdminEmail.Assign("admin@example.com");
  WriteDomain("example.com", Cfg);
  testsupport::WriteFileBytes(
      CommandUnit::ConfigPath + "smsrules.dat",
      RuleFile({Filter(7, "Reply collisions", Condition(11, "X-SMS-Collision: 1"),
                       "    <FORWARD>desk@other.org</FORWARD>\n    <STOP>1</STOP>\n"),
                Filter(1, "Prize spam", Condition(6, "WIN"), "    <DELETE>1</DELETE>\n    <STOP>1</STOP>\n"),
                Filter(2, "Field staff", Condition(0, "4917012"),
                       "    <COPYTOFOLDER>carol@example.com:SMS</COPYTOFOLDER>\n    <STOP>1</STOP>\n"),
                Filter(3, "Orders", Condition(6, "order"),
                       "    <FORWARD>orders@other.org</FORWARD>\n    <STOP>1</STOP>\n")}));
  TSMSGatewayStruct S = SMSGateways[SMSGetGateway("gw1")];
  S.FromRewrite.Assign("%s@sms.example.com");
  TSMSGateway G(S, true);

  // Filed into a folder of carol's by the sender's number.
  ASSERT_TRUE(G.ProcessMessage("Running late, call me", "+4917012345"));
  auto Carol = Mailbox("carol", "SMS");
  ASSERT_EQ(Carol.size(), 1u);
  const std::string Mail = Root + "carol.eml";
  testsupport::WriteFileBytes(Mail, Carol[0]);
  const std::string Script = Root + "read.py";
  testsupport::WriteFileBytes(Script,
                              "import sys,email\n"
                              "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                              "print(m['From'])\nprint(m.get_payload().strip())\n");
  EXPECT_EQ(testsupport::PythonOutputLines(Script, {Mail}),
            (std::vector<std::string>{"+4917012345 <+4917012345@sms.example.com>", "Running late, call me"}));

  // Forwarded to an outside address through the delivery engine.
  ASSERT_TRUE(G.ProcessMessage("New order: 3 boxes", "+4917099999"));
  const auto H = Recorder->HandOvers();
  ASSERT_EQ(H.size(), 1u);
  EXPECT_NE(H[0].Recipient.find("orders@other.org"), std::string::npos) << H[0].Recipient;
  EXPECT_EQ(H[0].From, "<+4917099999@sms.example.com>");
  EXPECT_NE(H[0].Content.find("\r\nNew order: 3 boxes\r\n"), std::string::npos) << H[0].Content;

  // Deleted by a rule: the administrator's choice, nothing kept.
  ASSERT_TRUE(G.ProcessMessage("WIN a prize now", "+4917088888"));
  EXPECT_FALSE(fs::exists(Root + "sms/_failed"));

  // Nothing matched: of all these, the administrator gets only this one.
  ASSERT_TRUE(G.ProcessMessage("Hello there", "+4917077777"));
  const auto Admin = Mailbox("admin");
  ASSERT_EQ(Admin.size(), 1u);
  EXPECT_NE(Admin[0].find("Hello there"), std::string::npos);
  EXPECT_EQ(Mailbox("carol").size(), 1u);
  EXPECT_EQ(Recorder->HandOvers().size(), 1u);

  // Two users wrote to one phone: its reply carries the collision mark into
  // the rules, which hand it to the desk (an order text, but the first rule
  // that matches decides).
  MailServer.SMSReplyMessage = true;
  std::string Number = "+4917055555", Name;
  SMSProcessSenderReply("gw1", Number, Name, "bob@example.com");
  SMSProcessSenderReply("gw1", Number, Name, "carol@example.com");
  ASSERT_TRUE(G.ProcessMessage("Which order?", "+4917055555"));
  const auto H2 = Recorder->HandOvers();
  ASSERT_EQ(H2.size(), 2u);
  EXPECT_NE(H2[1].Recipient.find("desk@other.org"), std::string::npos) << H2[1].Recipient;
  EXPECT_NE(H2[1].Content.find("X-SMS-Collision: 1\r\n"), std::string::npos) << H2[1].Content;
  EXPECT_EQ(Mailbox("admin").size(), 1u);
  EXPECT_EQ(Mailbox("carol").size(), 1u);
  EXPECT_EQ(LeftInTemp({"Running late", "New order", "WIN a prize", "Hello there", "Which order?"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace sms_test
