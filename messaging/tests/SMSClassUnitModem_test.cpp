// The GSM modem driver against a modem of the tests' own on the far end of
// a pseudo-terminal pair (testsupport/ModemTestPeer.h); the PDUs the modem
// receives are read back by python3-gammu.

#include "messaging/SMSClassUnitModem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/ModemTestPeer.h"
#include "testsupport/PythonPeer.h"

using namespace SMSClassUnit;

namespace {

// Walks from quote to quote. The inner loop copies up to the next unescaped quote and takes the
// character after a backslash literally, so \" gives a quote and \n gives the letter n. Text
// between the strings is skipped unchecked, and input without quotes gives an empty list.
std::vector<std::string> JSONStrings(const std::string& Array) {
  std::vector<std::string> R;
  for (size_t I = Array.find('"'); I != std::string::npos; I = Array.find('"', I + 1)) {
    std::string S;
    size_t J = I + 1;
    for (; J < Array.size() && Array[J] != '"'; ++J) {
      if (Array[J] == '\\' && J + 1 < Array.size()) ++J;
      S += Array[J];
    }
    R.push_back(S);
    I = J;
  }
  return R;
}

// Data must point to a vector of strings that outlives the driver's logging; the cast cannot check
// this.
void CollectLog(const std::string& Line, void* Data, int) { static_cast<std::vector<std::string>*>(Data)->push_back(Line); }

/// A driver on the test modem: no real waits, a short read time-out, its
/// log lines collected.
struct TModemFixture : ::testing::Test {
  std::vector<std::string> Lines;  // before the driver, which logs as it goes
  std::vector<int> Waits;
  testsupport::TModemTestPeer Modem;
  // Declared last and so destroyed first, while the vectors and the modem on the other end still
  // exist.
  TSMSClass SMS;

  void SetUp() override {
    ASSERT_TRUE(Modem.Ok()) << "the modem simulator (python3, socat) did not start";
    SMS.Device = Modem.Device();
    SMS.ReadTimeout = 3000;
    SMS.LogFunction = CollectLog;
    SMS.LogData = &Lines;
    // Records the requested wait and returns at once, so the tests can compare the driver's pauses
    // exactly and in order.
    SMS.Sleeper = [this](int Ms) { Waits.push_back(Ms); };
  }
  // The modem's list keeps growing through a test, so commands of an earlier initialisation are
  // still in it after a second one.
  std::vector<std::string> Commands() { return JSONStrings(Modem.Control("commands")); }
  bool Logged(const std::string& Line) const {
    for (const auto& L : Lines)
      if (L == Line) return true;
    return false;
  }
  // The port has to be open before the other two steps can talk through it; the && chain stops at
  // the first step that fails.
  bool Ready() {
    SMS.Initialize();
    return SMS.Initialized && SMS.InitDevice() && SMS.SMSReady();
  }
};

/// A DELIVER PDU written by gammu.
std::string GammuDeliver(const std::string& Number, const std::string& Text) {
  char Name[] = "/tmp/zandrel-gammu-XXXXXX";
  const int Fd = ::mkstemp(Name);
  {
    // The inner block ends the stream's life, which flushes the request to disk before the helper
    // opens the file.
    std::ofstream F(Name);
    F << R"({"op": "encode", "layout": "Deliver", "smsc": "+491710760000", "datetime": "2024-03-05T14:07:09", "number": ")"
      << Number << R"(", "text": ")" << Text << "\"}\n";
  }
  ::close(Fd);
  const auto Out = testsupport::PythonOutputLines(testsupport::TestSupportFolder() + "sms_pdu_gammu.py", {Name});
  std::remove(Name);
  if (Out.empty()) return {};
  const size_t P = Out[0].find("\"pdu\": \"");
  // The searched key with its colon, blank and opening quote is 8 characters long, so P + 8 is the
  // first hex digit and the next quote ends the value.
  return P == std::string::npos ? std::string() : Out[0].substr(P + 8, Out[0].find('"', P + 8) - P - 8);
}

}  // namespace

TEST_F(TModemFixture, InitialisesSendsListsAndDeletes) {
  ASSERT_EQ(Modem.Control("pin 1234"), "OK");
  SMS.PIN = "1234";
  // The blanks must be gone from the AT+CSCA command expected below; its 145 is 0x91, the address
  // type of an international number.
  SMS.SMSCenter = "+49 171 0760000";
  // One command per line: the expected list shows that the blank line is dropped and the
  // surrounding spaces are trimmed.
  SMS.ATInit = "AT+CNMI=2,1\n\n  AT+CMEE=1  \n";
  ASSERT_TRUE(Ready());
  EXPECT_TRUE(SMS.DeviceOK);
  EXPECT_EQ(Commands(), (std::vector<std::string>{"AT", "AT", "ATE0", "AT+CPIN?", "AT+CPIN=1234",
                                                  "AT+CSCA=\"+491710760000\",145",
                                                  "AT+CMGF=0", "AT+CPMS=\"SM\",\"SM\",\"SM\"",
                                                  "AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+CNMI=2,1", "AT+CMEE=1",
                                                  "AT+CSMS=0"}));
  EXPECT_EQ(Waits, (std::vector<int>{2000, 4000, 1000}));  // PIN, SIM unlock, before PDU mode
  EXPECT_TRUE(Logged("Device " + Modem.Device() + " opened"));
  EXPECT_TRUE(Logged(">>> AT+CPIN=**** [13]"));
  EXPECT_TRUE(Logged("Device initialized"));
  for (const auto& L : Lines) EXPECT_EQ(L.find("1234"), std::string::npos) << L;

  // a submit: the announced length is the TPDU's, the modem takes it, gammu reads it
  TGSMSMSClass Msg;
  Msg.Number = "+491701234567";
  Msg.Data = "Hello [modem]";
  Msg.DCS = 0;
  const std::string PDU = Msg.GetPDU();
  EXPECT_TRUE(SMS.SendSMS(nullptr, PDU));
  EXPECT_NE(SMS.Response.find("+CMGS:"), std::string::npos);
  // The PDU starts with a one-octet service centre field, 00, which the announced length leaves
  // out: a PDU of 28 hex digits is 14 octets and is announced as 13.
  EXPECT_EQ(Commands().back(), "AT+CMGS=" + std::to_string(PDU.size() / 2 - 1));
  EXPECT_TRUE(SMS.SendSMS(&Msg, ""));  // built from the message
  const auto Sent = JSONStrings(Modem.Control("sent"));
  ASSERT_EQ(Sent, (std::vector<std::string>{PDU, PDU}));

  // two messages on the SIM, written by gammu
  const std::string In1 = GammuDeliver("+491709876543", "first [one]");
  const std::string In2 = GammuDeliver("Zandrel", "second");
  ASSERT_FALSE(In1.empty());
  EXPECT_EQ(Modem.Control("store " + In1), "OK 1");
  EXPECT_EQ(Modem.Control("store " + In2), "OK 2");
  std::vector<std::string> List;
  ASSERT_TRUE(SMS.ReadSMS(List, false));
  // An entry is the PDU, a semicolon and the storage index; DeleteSMS takes that same index as
  // text.
  ASSERT_EQ(List, (std::vector<std::string>{In1 + ";1", In2 + ";2"}));
  TGSMSMSClass Got;
  ASSERT_TRUE(Got.SetPDU(SMSEntryPDU(List[1])));
  EXPECT_EQ(Got.Number, "Zandrel");
  EXPECT_EQ(Got.Data, "second");
  EXPECT_TRUE(SMS.DeleteSMS("1"));
  EXPECT_EQ(Modem.Control("stored"), "[2]");
  EXPECT_FALSE(SMS.DeleteSMS("1"));  // already gone: "+CMS ERROR: 321" ends the read
  EXPECT_NE(SMS.Response.find("+CMS ERROR: 321"), std::string::npos);
  // With true the messages are removed from the SIM once read, as the empty store below shows; the
  // earlier call with false left both in place.
  ASSERT_TRUE(SMS.ReadSMS(List, true));
  EXPECT_EQ(List, std::vector<std::string>{In2 + ";2"});
  EXPECT_EQ(Modem.Control("stored"), "[]");

  // nothing on the SIM: the polling logs nothing at all
  Lines.clear();
  ASSERT_TRUE(SMS.ReadSMS(List, false));
  EXPECT_TRUE(List.empty());
  EXPECT_TRUE(Lines.empty());
  SMS.Finalize();
  EXPECT_TRUE(Logged("Device closed"));
}

TEST_F(TModemFixture, ConcatenatedMessageOnTheSIM) {
  std::string Text;
  // Ten words of 6 characters and twenty of 7 make 200 septets, more than the 160 of a single
  // message, so the modem stores two parts.
  for (int I = 0; I < 30; ++I) Text += "word" + std::to_string(I) + " ";
  ASSERT_EQ(Modem.Control(R"(deliver {"op": "encodelong", "number": "+4930123", "text": ")" + Text + "\"}"), "OK 1 2");
  ASSERT_TRUE(Ready());
  std::vector<std::string> List;
  ASSERT_TRUE(SMS.ReadSMS(List, false));
  ASSERT_EQ(List.size(), 2u);
  std::string Joined;
  for (size_t I = 0; I < List.size(); ++I) {
    EXPECT_EQ(SMSEntryIndex(List[I]), std::to_string(I + 1));
    TGSMSMSClass M;
    ASSERT_TRUE(M.SetPDU(SMSEntryPDU(List[I])));
    TSMSSAR SAR;
    ASSERT_TRUE(M.ParseUDHSAR(SAR));
    EXPECT_EQ(SAR.Index, I + 1);
    EXPECT_EQ(SAR.DataLen, 2);
    EXPECT_EQ(M.Number, "+4930123");
    Joined += M.Data;
  }
  EXPECT_EQ(Joined, Text);
  EXPECT_FALSE(Lines.empty());  // messages found: the exchange is logged
}

TEST_F(TModemFixture, NoPINAskedNoPINSent) {
  SMS.PIN = "1234";
  ASSERT_TRUE(Ready());
  // rfind with position 0 tests for a prefix; the query AT+CPIN? does not match it and stays
  // allowed.
  for (const auto& C : Commands()) EXPECT_NE(C.rfind("AT+CPIN=", 0), 0u) << C;
}

TEST_F(TModemFixture, ModemThatDoesNotAnswer) {
  ASSERT_EQ(Modem.Control("mode silent"), "OK");
  SMS.ReadTimeout = 300;
  SMS.Initialize();
  // Opening the port needs no answer from the modem; the silence shows up first in InitDevice.
  ASSERT_TRUE(SMS.Initialized);
  EXPECT_FALSE(SMS.InitDevice());
  EXPECT_FALSE(SMS.DeviceOK);
  EXPECT_TRUE(SMS.TimeOut);
  EXPECT_TRUE(Logged("Device initialization error"));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"AT", "AT"}));  // the Ctrl-Z line carries no command
  EXPECT_EQ(Waits, std::vector<int>{1000});
  std::vector<std::string> List;
  EXPECT_FALSE(SMS.ReadSMS(List, false));
  EXPECT_TRUE(SMS.TimeOut);
  // a half reply is no reply: no OK, but not a time-out either (a longer
  // time-out from here on, so that a slow machine still sees the bytes)
  SMS.ReadTimeout = 1000;
  ASSERT_EQ(Modem.Control("mode half"), "OK");
  EXPECT_FALSE(SMS.SMSReady());
  EXPECT_FALSE(SMS.TimeOut);
  // Guards the substr below, whose start would wrap around on a reply shorter than 3 bytes.
  ASSERT_GE(SMS.Response.size(), 3u);
  EXPECT_EQ(SMS.Response.substr(SMS.Response.size() - 3), "\r\n+");
  // no prompt after AT+CMGS: the PDU goes unanswered, Ctrl-Z leaves the input
  ASSERT_EQ(Modem.Control("mode normal"), "OK");
  // The same open port must initialise normally again after the silent and half replies, with
  // nothing left over from them.
  ASSERT_TRUE(SMS.InitDevice());
  ASSERT_EQ(Modem.Control("mode noprompt"), "OK");
  EXPECT_FALSE(SMS.SendSMS(nullptr, "0011000391214300F30000A70141"));
}

TEST_F(TModemFixture, ErrorReplies) {
  ASSERT_TRUE(Ready());
  ASSERT_EQ(Modem.Control("mode cmserror"), "OK");
  EXPECT_FALSE(SMS.SendSMS(nullptr, "0011000391214300F30000A70141"));
  EXPECT_NE(SMS.Response.find("+CMS ERROR: 500"), std::string::npos);
  ASSERT_EQ(Modem.Control("mode cmgferror"), "OK");
  EXPECT_FALSE(SMS.InitDevice());
  EXPECT_EQ(Waits.back(), 2000);  // PDU mode asked twice
  const auto C = Commands();
  // One from Ready and two from the failed initialisation, as the command list covers the whole
  // test.
  EXPECT_EQ(std::count(C.begin(), C.end(), "AT+CMGF=0"), 3);
  EXPECT_TRUE(Logged("Device initialization error"));
}

TEST_F(TModemFixture, PortOpenedForOneUserOnly) {
  SMS.Initialize();
  ASSERT_TRUE(SMS.Initialized);
  std::vector<std::string> Other;
  TSMSClass Second;
  Second.Device = Modem.Device();
  Second.LogFunction = CollectLog;
  Second.LogData = &Other;
  Second.Sleeper = [](int) {};
  Second.Initialize();
  EXPECT_FALSE(Second.Initialized);
  EXPECT_EQ(Other, std::vector<std::string>{"Device " + Modem.Device() + " open error"});
  // Closing the first driver's port releases it, so the same second object can now open it.
  SMS.Finalize();
  Second.Initialize();
  EXPECT_TRUE(Second.Initialized);
}

TEST(SMSModem, DeviceThatCannotBeOpened) {
  std::vector<std::string> Lines;
  TSMSClass SMS;
  SMS.Device = "/nonexistent/ttyZ9";
  SMS.LogFunction = CollectLog;
  SMS.LogData = &Lines;
  SMS.Sleeper = [](int) {};
  SMS.Initialize();
  EXPECT_FALSE(SMS.Initialized);
  EXPECT_EQ(Lines, std::vector<std::string>{"Device /nonexistent/ttyZ9 open error"});
  // Without an open port a write reports failure and a read returns empty with TimeOut set,
  // instead of blocking or crashing.
  EXPECT_FALSE(SMS.WriteData("AT\r", true));
  EXPECT_EQ(SMS.ReadData(0), "");
  EXPECT_TRUE(SMS.TimeOut);
  EXPECT_FALSE(SMS.SendSMS(nullptr, "0011000391214300F30000A70141"));
  // a plain file is no terminal
  SMS.Device = std::string(ZANDREL_SOURCE_ROOT) + "/CMakeLists.txt";
  SMS.Initialize();
  EXPECT_FALSE(SMS.Initialized);
  EXPECT_EQ(TSMSClass::DevicePath("ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(TSMSClass::DevicePath("/dev/serial/by-id/modem"), "/dev/serial/by-id/modem");
}

TEST(SMSModem, ReplyReader) {
  struct TCase {
    std::string Bytes;
    int DataCount;
    size_t Ends;  // bytes taken when the reply is complete; 0 = never
  };
  // Ends counts bytes up to and including the LF of the final line: CR LF, OK, CR LF is 6, and
  // what follows is not consumed. A DataCount above 0 ends the reply after that many bytes
  // instead, as for the 4 bytes of the prompt.
  const std::vector<TCase> Cases = {
      {"\r\nOK\r\nmore", 0, 6},
      {"AT\r\r\nERROR\r\n", 0, 12},
      {"\r\nNO ERROR here\r\n\r\nOK\r\n", 0, 23},
      {"\r\nxERROR\r\n", 0, 0},                   // not at a line start
      {"\r\n+CMS ERROR: 500\r\n", 0, 19},         // ends at the LF after the code
      {"\r\n+CME ERROR: 16\r\n", 0, 18},
      {"\r\nok\r\n", 0, 0},                       // case matters
      {"\r\n> PDU", 4, 4},
  };
  for (const auto& C : Cases) {
    TSMSReplyReader R(C.DataCount);
    size_t Ends = 0;
    for (size_t I = 0; I < C.Bytes.size() && !Ends; ++I)
      if (R.Add(C.Bytes[I])) Ends = I + 1;
    EXPECT_EQ(Ends, C.Ends) << C.Bytes;
  }
  TSMSReplyReader Big;
  // The x bytes never form a final line, so it is the size limit that ends the reply. N counts the
  // bytes before the one that returned true, hence N + 1.
  size_t N = 0;
  while (!Big.Add('x')) ++N;
  EXPECT_EQ(N + 1, SMSMaxReply);

  // Entries 3 and 7 come back, 7 even without a length field. Entry 9 has an empty PDU line and is
  // left out, as is entry 4, which holds one octet where 5 are announced.
  const std::string Reply =
      "\r\n+CMGL: 3,1,,23\r\n07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07\r\n"
      "+CMGL:4,1,,5\r\nAB\r\n+CMGL: 7\r\n0011\r\n+CMGL: 9,0,,1\r\n\r\nOK\r\n";
  EXPECT_EQ(SMSListEntries(Reply),
            (std::vector<std::string>{
                "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07;3", "0011;7"}));
  EXPECT_EQ(SMSEntryIndex("AB;12"), "12");
  EXPECT_EQ(SMSEntryPDU("AB;12"), "AB");
}
