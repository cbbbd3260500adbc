// Mail to instant messages and SMS: the text handed to the messaging
// service, and the SMS request as the control service's gateway gets it.
#include <gtest/gtest.h>

#include "Components/Lib/MimeUnit.h"
#include "messaging/IMRoomUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "messaging/IMUnitXML.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;

// The sender's name is an encoded word in UTF-8 while the body is ISO-8859-1, where "\xe9" is "é".
// The tests expect both as UTF-8, so each must be decoded by its own rule.
const std::string Mail =
    "From: =?utf-8?q?Ren=C3=A9e?= <renee@example.com>\r\n"
    "To: \"Bob Builder\" <sms:+4912345@example.com>\r\n"
    "Subject: Lunch\r\n"
    "Message-Id: <abc.123@example.com>\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "\r\n"
    "Caf\xe9 at noon?\r\n";

class IMSMSTest : public SMTPTest {
 protected:
  void SetUp() override {
    // Must come first, as Root is used right after it.
    SMTPTest::SetUp();
    File = Root + "spool/m.tmp";
    testsupport::WriteFileBytes(File, Mail);
    C = NewSMTPConnection();
    C->FileName = File;
    C->From = "<renee@example.com>";
    SetDomains({"example.com", "other.org", "im.example.com"});
    // The account that the xmpp: targets name; an address without an account gets no message.
    Save("im.example.com", accounts_test::MakeUser("bob"));
  }
  // Clears the global transport name that the first test sets, since it changes how senders are
  // written in later tests.
  void TearDown() override {
    MailServer.IMEmailTransport = "";
    ResetData(*C, true, true);
    SMTPTest::TearDown();
  }
  /// The instant message the IM service got last: "IMSendMessage" with
  /// recipient, sender and stanza.
  struct TIM {
    // To and Sender come from the recorded call, the other three from the stanza. All stay empty
    // if no call was recorded or its first part is not IMSendMessage.
    std::string To, Sender, From, Nick, Body;
  };
  static TIM LastIM(TRunningService& IM) {
    TIM M;
    const auto Calls = IM.Service.Calls();
    if (Calls.empty()) return M;
    const std::string& L = Calls.back();
    // Without any "|", A is npos and A + 1 wraps to 0, so the second search fails as well.
    // Checking B below therefore covers both.
    const std::size_t A = L.find('|'), B = L.find('|', A + 1);
    if (L.rfind("IMSendMessage(", 0) != 0 || B == std::string::npos) return M;
    // 14 is the length of "IMSendMessage(".
    M.To = L.substr(14, A - 14);
    M.Sender = L.substr(A + 1, B - A - 1);
    XMLUnit::TXMLObject Doc;
    // The 2 leaves out the separator and the closing parenthesis of the recorded call.
    if (!IMUnit::ParseXMLText(L.substr(B + 1, L.size() - B - 2), Doc) || Doc.Children.empty()) return M;
    const XMLUnit::TXMLObject& X = *Doc.Children.back();
    M.From = X.Attribute("from");
    M.Nick = XMLUnit::GetXMLValue(&X, "nick");
    M.Body = XMLUnit::GetXMLValue(&X, "body");
    return M;
  }
  std::string File;
  std::unique_ptr<TSMTPConnection> C;
};

TEST_F(IMSMSTest, InstantMessagesCarrySubjectSenderAndBody) {
  TRunningService IM(Root, ServicesFuncUnit::stIM);
  ASSERT_TRUE(IM.Ready());
  std::string To = "xmpp:bob@im.example.com";
  EXPECT_TRUE(DoSendIMFromEmail(*C, To, {}, false));
  auto M = LastIM(IM);
  EXPECT_EQ(M.To, "bob@im.example.com");
  EXPECT_EQ(M.Sender, "renee@example.com");
  EXPECT_EQ(M.From, "renee@example.com");
  EXPECT_EQ(M.Nick, "Ren\xc3\xa9" "e");
  // Subject line, sender line, an empty line and then the text, converted to UTF-8 and without its
  // final line break.
  EXPECT_EQ(M.Body, "Subject: Lunch\r\nFrom: Ren\xc3\xa9" "e <renee@example.com>\r\n\r\nCaf\xc3\xa9 at noon?");

  // Without a subject the text starts with the sender; with the e-mail
  // service identity every "@" becomes "%".
  testsupport::WriteFileBytes(File, "From: a@b@example.com\r\n\r\nHi\r\n");
  // With a transport name set, the whole sender address becomes the local part in front of it, so
  // the "@" signs in it have to be replaced.
  MailServer.IMEmailTransport = "mail.im.example.com";
  DoSendIMFromEmail(*C, To, {}, true);
  M = LastIM(IM);
  EXPECT_EQ(M.From, "a%b%example.com@mail.im.example.com");
  EXPECT_EQ(M.Body, "From: <a@b@example.com>\r\n\r\nHi");
  EXPECT_FALSE(std::filesystem::exists(File));  // DeleteFile
  EXPECT_EQ(FormatEmailAsIMSender("x@y"), "x%y@mail.im.example.com");

  MailServer.IMDisabled = true;
  testsupport::WriteFileBytes(File, Mail);
  // A disabled service answers false and leaves the file in place although deletion was asked for,
  // so the message is not lost.
  EXPECT_FALSE(DoSendIMFromEmail(*C, To, {}, true));
  EXPECT_TRUE(std::filesystem::exists(File));
  EXPECT_EQ(IM.Service.CountOf("IMSendMessage"), 2u);
  // Not a local account: nothing is sent.
  MailServer.IMDisabled = false;
  std::string Stranger = "xmpp:nobody@im.example.com";
  EXPECT_FALSE(DoSendIMFromEmail(*C, Stranger, {}, false));
  EXPECT_EQ(IM.Service.CountOf("IMSendMessage"), 2u);
}

// A target may name its own sender with "?from=". The message from outside keeps the sender of its
// From header; once the session is authenticated, the requested one is used.
TEST_F(IMSMSTest, OnlyTrustedMessagesChooseTheIMSenderInTheTarget) {
  TRunningService IM(Root, ServicesFuncUnit::stIM);
  ASSERT_TRUE(IM.Ready());
  std::string To = "xmpp:bob@im.example.com?from=ceo@example.com&x=1";
  C->RemoteAddress = "198.51.100.7";  // came from outside, not authenticated
  DoSendIMFromEmail(*C, To, {}, false);
  EXPECT_EQ(LastIM(IM).From, "renee@example.com");
  EXPECT_EQ(LastIM(IM).Nick, "Ren\xc3\xa9" "e");
  EXPECT_EQ(LastIM(IM).To, "bob@im.example.com");

  C->Auth = true;
  DoSendIMFromEmail(*C, To, {}, false);
  EXPECT_EQ(LastIM(IM).From, "ceo@example.com");
  // With a chosen sender the text still shows the real one, here without "From: " and without the
  // empty line after it.
  EXPECT_EQ(LastIM(IM).Body, "Subject: Lunch\r\nRen\xc3\xa9" "e <renee@example.com>\r\nCaf\xc3\xa9 at noon?");
}

// The limit counts bytes. A cut that would fall inside a character moves back to its start: "a"
// and a euro sign take 4 bytes, so a limit of 3 leaves only "a".
TEST_F(IMSMSTest, TextsAreCutOnACharacterBoundary) {
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(CutUTF8("abcdef", 3), "abc");
  EXPECT_EQ(CutUTF8("ab\xc3\xa9", 3), "ab");           // a two-byte sequence not split
  EXPECT_EQ(CutUTF8("ab\xc3\xa9z", 4), "ab\xc3\xa9");
  EXPECT_EQ(CutUTF8("a\xe2\x82\xac", 3), "a");         // euro sign
  EXPECT_EQ(CutUTF8("\xf0\x9f\x98\x80!", 4), "\xf0\x9f\x98\x80");
  EXPECT_EQ(CutUTF8("\xf0\x9f\x98\x80!", 2), "");
  EXPECT_EQ(CutUTF8("ab\x80\x80\x80\x80\x80", 4), "ab\x80\x80");  // stray bytes: cut as they are
}

TEST_F(IMSMSTest, SMSGoesToTheGatewayWithNumberTextAndName) {
  TRunningService Control(Root, ServicesFuncUnit::stControl);
  ASSERT_TRUE(Control.Ready());
  MailServer.SMSLogging = StructureUnit::ltDebug;
  DoSendSMSFromEmail(*C, "sms:+4912345@example.com");  // gateway off: nothing sent, logged
  EXPECT_TRUE(Control.Service.Calls().empty());

  MailServer.SMSGatewayActive = true;
  C->Auth = true;
  C->LocalUserEmail = "renee@example.com";
  std::string Body;
  // More than the limit on purpose, and in two-byte characters, so that the cut can fall inside
  // one.
  for (int i = 0; i < 1100; ++i) Body += "\xc3\xa9";  // 2,200 bytes of "é"
  testsupport::WriteFileBytes(File,
                              "Subject: Lunch\r\nTo: \"Bob Builder\" <sms:+4912345@example.com>\r\n"
                              "Message-Id: <abc.123@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                                  Body + "\r\n");
  DoSendSMSFromEmail(*C, "sms:+4912345@example.com");
  const auto Calls = Control.Calls(1);
  ASSERT_EQ(Calls.size(), 1u);
  ASSERT_EQ(Calls[0].rfind("SMSHTTP(", 0), 0u) << Calls[0];
  // 8 is the length of "SMSHTTP(", and the 9 also takes off the closing parenthesis.
  const std::string Request = Calls[0].substr(8, Calls[0].size() - 9);
  const auto Param = [&](std::string_view Name) {
    return MimeUnit::URLDecode(MimeUnit::GetURIValueString(Name, Request, '&'), true);
  };
  EXPECT_EQ(Param("number"), "+4912345");
  EXPECT_EQ(Param("sender"), "renee@example.com");
  EXPECT_EQ(Param("name"), "Bob Builder");
  EXPECT_EQ(Param("msgid"), "<abc.123@example.com>");
  EXPECT_EQ(Param("authenticated"), "1");
  const std::string Data = Param("data");
  // "Lunch" and the line break (a blank at the gateway), then whole "é"s
  // up to 2,048 bytes.
  EXPECT_EQ(Data.substr(0, 6), "Lunch ");
  // "Lunch" and CRLF take 7 of the 2,048 bytes. Of the other 2,041, 1,020 whole characters use
  // 2,040 and one byte stays free. The gateway sees the CRLF as one blank, so Data has 6 + 2,040 =
  // 2,046 bytes.
  EXPECT_EQ(Data.size(), 6u + 2 * ((MaxSMSTextBytes - 7) / 2));
  EXPECT_EQ(Data.substr(Data.size() - 2), "\xc3\xa9");
}

}  // namespace
}  // namespace smtp_test
