// Service pipe commands and message frames, byte for byte, against a
// service's serving end in a second process; and the serving end's frame
// readers against the senders.

#include "core/PipeUnit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "Components/Lib/Base64.h"
#include "accounts/AccountPending.h"
#include "core/CommandUnitConfig.h"
#include "core/tests/PipeTestServer.h"
#include "platform/rtl/ServiceManager.h"
#include "platform/rtl/SysUtils.h"

namespace {

namespace fs = std::filesystem;
using namespace PipeUnit;
using namespace ServicesFuncUnit;
using PipeTest::Hex;
using PipeTest::TChildContext;
using PipeTest::TChildPipeServer;
using PipeTransportUnit::piperrNone;
using PipeTransportUnit::piperrTimeout;
using PipeTransportUnit::piperrUnknown;

class PipeUnitTest : public PipeTest::TPipeRootTest {
 public:
  PipeUnitTest() : TPipeRootTest("pipeunit") {}
};

// Puts the lowest byte first: 10 10 00 00 gives 0x1010, which is 4112. The last byte is widened to
// unsigned before its shift, because a value of 0x80 or more moved up 24 bits does not fit a
// signed int. S must hold four bytes from At on; nothing here checks that.
uint32_t Int32At(const std::string& S, size_t At) {
  const auto* B = reinterpret_cast<const uint8_t*>(S.data() + At);
  return B[0] | B[1] << 8 | B[2] << 16 | static_cast<uint32_t>(B[3]) << 24;
}

/// Reads one frame as raw bytes, independently of the library's reader:
/// the 20 bytes of a message frame, or a command frame by its length field.
bool ReadRawFrame(TPipe& P, std::string& Frame) {
  if (!P.ReadStr(Frame, 8, true, nullptr) || Frame.size() != 8) return false;
  const uint32_t Id = Int32At(Frame, 0);
  std::string Rest;
  // The ids 4096 and 4099 have no length field: 8 of their 20 bytes are read, so 12 remain.
  // Otherwise the length counts its own four bytes: 35 leaves 31 to read. A length below 4 wraps
  // round, 3 giving 4294967295, and the limit on the next line refuses it.
  const uint32_t More = Id == 4096 || Id == 4099 ? 12 : Int32At(Frame, 4) - 4;
  // With nothing more to come the read is skipped, so a command frame with an empty payload is
  // complete after its first 8 bytes.
  if (More > 1000000 || (More && (!P.ReadStr(Rest, More, true, nullptr) || Rest.size() != More))) return false;
  Frame += Rest;
  return true;
}

/// A service that answers each command frame with the frame's own bytes,
/// records message frames, and answers a 4099 frame with Reply4099.
int EchoFrames(TChildContext& C, int Connections, const std::string& Reply4099) {
  // One turn serves one connection. A failed Accept gives 1 and a failed answer gives 2, so a test
  // that expects Finish() to be 0 also checks that the child got all its callers.
  for (int I = 0; I < Connections; ++I) {
    auto P = C.Server.Accept(5000, 5000);
    if (!P) return 1;
    std::string Frame;
    // One connection may carry several command frames; the loop ends when no further whole frame
    // can be read, as after the caller closes its end.
    while (ReadRawFrame(*P, Frame)) {
      // Recording comes before the id is looked at, so command frames land in the record as well
      // as message frames.
      C.Append(Frame);
      const uint32_t Id = Int32At(Frame, 0);
      // A 4096 frame expects no answer, so the connection ends here without one.
      if (Id == 4096) break;
      if (Id == 4099) {
        P->WriteStr(Reply4099, nullptr);
        break;
      }
      // The answer is written with a length in front, and the caller's Result then holds the whole
      // frame, id and length field included. That is why the tests find the payload at offset 8.
      if (!P->WriteLenStr(Frame, nullptr)) return 2;
    }
  }
  return 0;
}

// Builds a command frame: id, then payload size plus 4, both lowest byte first, then the payload.
// Frame(4112, "abc") is 10 10 00 00 07 00 00 00 followed by the three letters.
std::string Frame(uint32_t Id, const std::string& Payload) {
  std::string F(8, '\0');
  for (int I = 0; I < 4; ++I) {
    F[I] = static_cast<char>((Id >> (8 * I)) & 0xFF);
    F[4 + I] = static_cast<char>(((Payload.size() + 4) >> (8 * I)) & 0xFF);
  }
  return F + Payload;
}

TEST_F(PipeUnitTest, CommandFramesByteForByte) {
  TChildPipeServer Control(GetServiceName(stControl), 1, Record(), [](TChildContext& C) {
    // Two connections, because neither call below keeps its pipe and so each opens a new one.
    return EchoFrames(C, 2, "");
  });
  ASSERT_TRUE(Control.Ready());
  std::string Result;
  TPipeError E = piperrUnknown;
  // Name and two parameters: then five empty fields.
  ASSERT_TRUE(PipeControlData(Result, "SOCKSCall", "7", "x@y.z", {}, {}, {}, {}, {}, 5000, &E));
  EXPECT_EQ(E, piperrNone);
  // 10 10 is 4112, and 0x23 is 35: the 31 characters of the payload plus the length field's own 4.
  EXPECT_EQ(Hex(Result.substr(0, 8)), "10 10 00 00 23 00 00 00");
  // The eight fields are Base64 texts joined by seven semicolons, and an empty field adds nothing
  // between its separators.
  EXPECT_EQ(Result.substr(8), "U09DS1NDYWxs;Nw==;eEB5Lno=;;;;;");
  // The single form: identifier, 5, "1": nine bytes.
  ASSERT_TRUE(SendServicePipeCommand(stControl, PipeCommandFastLog, Result, "1", {}, {}, {}, {}, {}, {}, {}, nullptr,
                                     5000, &E, true));
  // 22 10 is 4130. The closing true sends the first text as it stands, without Base64 or
  // separators, so the length is 1 + 4 = 5.
  EXPECT_EQ(Hex(Result), "22 10 00 00 05 00 00 00 31");
  EXPECT_EQ(Control.Finish(), 0);
}

TEST_F(PipeUnitTest, EachCallerTalksToItsService) {
  struct TCase {
    TServiceType Service;
    uint32_t Id;
    std::function<bool(std::string&)> Call;
    // Counts the command name too, so a call with four parameters has 5.
    int Fields;  // non-empty fields sent
  };
  const TCase Cases[] = {
      {stCalendar, PipeCommandCalendar,
       [](std::string& R) { return PipeCalendarData(R, "LoginUser", "a", "b", "c", "d", "e", 5000); }, 6},
      {stIM, PipeCommandSIP, [](std::string& R) { return PipeSIPData(R, "IMSendMessage", "a", "b", "c", "d", 5000); },
       5},
      {stControl, PipeCommandControl,
       [](std::string& R) { return PipeControlData(R, "RSSSync", "a", "b", "c", "d", "e", "f", "g", 5000); }, 8},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Id);
    TChildPipeServer Service(GetServiceName(Case.Service), 1, Record(),
                             [](TChildContext& C) { return EchoFrames(C, 1, ""); });
    ASSERT_TRUE(Service.Ready());
    std::string Result;
    ASSERT_TRUE(Case.Call(Result));
    EXPECT_EQ(Int32At(Result, 0), Case.Id);
    // The length covers everything after the id: with a payload of n bytes the frame has n + 8 and
    // the field says n + 4.
    EXPECT_EQ(Int32At(Result, 4), Result.size() - 4);
    const std::string Payload = Result.substr(8);
    EXPECT_EQ(std::count(Payload.begin(), Payload.end(), ';'), 7);
    std::array<std::string, PipeParameterFields> Fields;
    ASSERT_TRUE(DecodePipeParameters(Payload, Fields));
    // Field 0 is the command name, so the parameters begin at 1 with "a". For the SIP call, with 5
    // fields, 1 to 4 must be "a" to "d" and 5 to 7 empty. This catches a parameter that slips into
    // a neighbouring place.
    for (int I = 1; I < 8; ++I) EXPECT_EQ(Fields[I], I < Case.Fields ? std::string(1, char('a' + I - 1)) : "") << I;
    EXPECT_EQ(Service.Finish(), 0);
  }
}

TEST_F(PipeUnitTest, KeptPipeCarriesTheNextCommand) {
  // One connection only: a second open would never be served.
  TChildPipeServer SMTP(GetServiceName(stSMTP), 1, Record(), [](TChildContext& C) { return EchoFrames(C, 1, ""); });
  ASSERT_TRUE(SMTP.Ready());
  std::unique_ptr<TPipeClient> Kept;
  std::string Result;
  // Passing Kept leaves the open pipe with the caller once the reply is in; the second command
  // below goes out on that same pipe.
  ASSERT_TRUE(SendServicePipeCommand(stSMTP, PipeCommandRequestStream, Result, "client-1", {}, {}, {}, {}, {}, {}, {},
                                     &Kept, 0, nullptr, true));
  ASSERT_NE(Kept, nullptr);
  EXPECT_EQ(Result.substr(8), "client-1");
  ASSERT_TRUE(SendServicePipeCommand(stSMTP, PipeCommandInvalidate, Result, "invalidate", "/mail/a.dat", {}, {}, {}, {},
                                     {}, {}, &Kept, 0, nullptr, false));
  // With the last argument false the same function sends the encoded form: two fields, then six
  // more semicolons to make seven.
  EXPECT_EQ(Result.substr(8), "aW52YWxpZGF0ZQ==;L21haWwvYS5kYXQ=;;;;;;");
  EXPECT_EQ(Kept->TimeOut, 0u);  // the reply's bound was for the exchange only
  // Closing the kept pipe ends the child's frame loop, so this has to come before Finish() waits
  // for the child's result.
  Kept.reset();
  EXPECT_EQ(SMTP.Finish(), 0);
}

TEST_F(PipeUnitTest, EmptyReplyTimeOutAndUnreachableService) {
  // The child takes its two callers in a fixed order, so the calls below must keep theirs: first
  // the one that is answered, then the one left waiting.
  TChildPipeServer Calendar(GetServiceName(stCalendar), 1, Record(), [](TChildContext& C) {
    auto P = C.Server.Accept(5000, 5000);
    TServicePipeRequest R;
    if (!P || !ReadServicePipeRequest(*P, R, nullptr) || !AnswerServicePipeCommand(*P, "", nullptr)) return 1;
    // The second caller gets no answer until it has gone.
    P = C.Server.Accept(5000, 5000);
    if (!P || !ReadServicePipeRequest(*P, R, nullptr)) return 2;
    // Holding the connection open makes the caller run into its time limit; returning here would
    // close the pipe and give a different failure.
    C.WaitGoAhead();
    return 0;
  });
  ASSERT_TRUE(Calendar.Ready());
  // The old text and the error code start with values the call has to replace, so an untouched
  // output shows up as a failure.
  std::string Result = "old";
  TPipeError E = piperrUnknown;
  EXPECT_TRUE(PipeCalendarData(Result, "GetLastError", "s1", {}, {}, {}, {}, 5000, &E));
  EXPECT_EQ(Result, "");
  EXPECT_EQ(E, piperrNone);
  EXPECT_FALSE(PipeCalendarData(Result, "GetLastError", "s1", {}, {}, {}, {}, 200, &E));
  EXPECT_EQ(E, piperrTimeout);
  EXPECT_EQ(Result, "");
  // Releases the child only after the timed-out call has returned. Without it the child would
  // still be waiting when Finish() is called.
  Calendar.GoAhead();
  EXPECT_EQ(Calendar.Finish(), 0);

  Result = "old";
  E = piperrNone;
  // No serving end exists for this service, so the open itself fails. That is reported as
  // piperrUnknown, not as a timeout, and Result is cleared all the same.
  EXPECT_FALSE(PipeSIPData(Result, "SIPMetingReloadConfig", {}, {}, {}, {}, 0, &E));
  EXPECT_EQ(E, piperrUnknown);
  EXPECT_EQ(Result, "");
}

TEST_F(PipeUnitTest, MessageFramesByteForByte) {
  TChildPipeServer SMTP(GetServiceName(stSMTP), 1, Record(), [](TChildContext& C) {
    return EchoFrames(C, 1, std::string("\x78\x56\x34\x12", 4));
  });
  ASSERT_TRUE(SMTP.Ready());
  // The reply bytes 78 56 34 12 are read lowest byte first, giving 0x12345678.
  EXPECT_EQ(SendServicePipeMessage(stSMTP, 1443, 7, -2, true, 5000), 0x12345678);
  EXPECT_EQ(SMTP.Finish(), 0);
  // Five 32-bit numbers: 4099, the message 1443 (0x05A3), 7, then -2 in two's complement as FE FF
  // FF FF, and a last one of zero.
  EXPECT_EQ(Hex(SMTP.Recorded()), "03 10 00 00 A3 05 00 00 07 00 00 00 FE FF FF FF 00 00 00 00");

  // A reply of fewer than four bytes is a result of 0.
  fs::remove(Record());
  TChildPipeServer Short(GetServiceName(stSMTP), 1, Record(), [](TChildContext& C) {
    return EchoFrames(C, 1, "ab");
  });
  ASSERT_TRUE(Short.Ready());
  EXPECT_EQ(SendServicePipeMessage(stSMTP, 1443, 0, 0, true, 5000), 0);
  EXPECT_EQ(Short.Finish(), 0);
}

TEST_F(PipeUnitTest, PostServerMessageOnlyToARunningService) {
  EXPECT_FALSE(PostServerMessage(stPOP3, 1280, 16, 0));
  EXPECT_EQ(SendServicePipeMessage(stPOP3, 1280, 16, 0, false, 0), 0);

  // Room for one connection only: the refused post below must not use it up, or the later one that
  // is meant to succeed would find nobody serving.
  TChildPipeServer POP3(GetServiceName(stPOP3), 1, Record(), [](TChildContext& C) { return EchoFrames(C, 1, ""); });
  ASSERT_TRUE(POP3.Ready());
  // A pipe alone does not make a service: the manager does not know it yet.
  EXPECT_FALSE(PostServerMessage(stPOP3, 1280, 16, 0));
  // Installed and reported running (by this process, which is alive).
  const std::string Services = Root + "services/";
  // Points the service manager at a folder under the test's root. The setting is global to the
  // process, so it is put back before the test ends.
  rtl::SetServiceDatabasePath(Services);
  const rtl::SC_HANDLE Mgr = rtl::OpenSCManager(rtl::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(Mgr, nullptr);
  const std::string Name = GetServiceName(stPOP3);
  const rtl::SC_HANDLE Svc = rtl::CreateService(Mgr, Name, Name, rtl::SERVICE_ALL_ACCESS,
                                                rtl::SERVICE_WIN32_OWN_PROCESS, rtl::SERVICE_AUTO_START, 1,
                                                "/bin/true", "", nullptr, u"", "", "");
  ASSERT_NE(Svc, nullptr);
  rtl::SERVICE_STATUS Running;
  Running.dwCurrentState = rtl::SERVICE_RUNNING;
  // The status and pid files are named after the service in lower case. Writing them by hand
  // stands in for a service that reports itself.
  const std::string Base = Services + rtl::LowerCase(Name);
  std::ofstream(Base + ".status") << rtl::FormatStatusLine(Running) << "\n";
  std::ofstream(Base + ".pid") << getpid() << "\n";
  EXPECT_TRUE(PostServerMessage(stPOP3, 1280, 16, 0));
  rtl::CloseServiceHandle(Svc);
  rtl::CloseServiceHandle(Mgr);
  rtl::SetServiceDatabasePath("");
  EXPECT_EQ(POP3.Finish(), 0);
  // The id is 4096 here, the kind that gets no answer, against 4099 for a message that waits. 1280
  // is 0x0500 and 16 is 0x10. A single 20-byte frame also shows that the refused post sent
  // nothing.
  EXPECT_EQ(Hex(POP3.Recorded()), "00 10 00 00 00 05 00 00 10 00 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(PipeUnitTest, ServingEndReadsWhatTheSendersWrite) {
  PipeTransportUnit::TPipeServer Control(GetServiceName(stControl), 4);
  ASSERT_TRUE(Control.Success);
  std::atomic<bool> Stop{false};
  // From here to the join the checks are EXPECT, not ASSERT: leaving the test early would destroy
  // a thread that is still joinable, and that ends the process.
  std::thread Service([&] {
    while (!Stop) {
      // The short wait of 20 lets the loop look at Stop again soon when nobody calls.
      auto P = Control.Accept(20, 2000);
      TServicePipeRequest R;
      if (!P || !ReadServicePipeRequest(*P, R, nullptr)) continue;
      if (R.IsMessage()) {
        // The sum takes in all three numbers, so a wrong or lost one changes the answer: 1290 + 5
        // - 1 = 1294 for the call below.
        AnswerServicePipeMessage(*P, static_cast<int32_t>(R.Msg) + R.WParam + R.LParam, nullptr);
        continue;
      }
      std::array<std::string, PipeParameterFields> F;
      std::string Answer = std::to_string(R.CommandID);
      if (DecodePipeParameters(R.Payload, F))
        for (const std::string& Field : F) Answer += "|" + Field;
      AnswerServicePipeCommand(*P, Answer, nullptr);
    }
  });
  std::string Result;
  // A semicolon inside a field and bytes such as 0 and 0xFF come through because the fields travel
  // as Base64, which has no semicolon.
  EXPECT_TRUE(PipeControlData(Result, "SMSHTTP", "a;b", std::string("\0\xFF", 2), {}, {}, {}, {}, "last", 5000));
  // The length 28 is given because the text contains a zero byte, where a plain literal would
  // stop. Four empty fields stand between the two bytes and "last".
  EXPECT_EQ(Result, std::string("4112|SMSHTTP|a;b|\0\xFF|||||last", 28));
  EXPECT_TRUE(SendServicePipeCommand(stControl, PipeCommandFastLog, Result, "", {}, {}, {}, {}, {}, {}, {}, nullptr,
                                     5000, nullptr, true));
  // An empty payload still decodes, to eight empty fields, hence eight bars after the id.
  EXPECT_EQ(Result, "4130||||||||");
  EXPECT_EQ(SendServicePipeMessage(stControl, 1290, 5, -1, true, 5000), 1294);
  Stop = true;
  Service.join();
}

TEST_F(PipeUnitTest, MalformedFramesAreRefused) {
  struct TCase {
    std::string Bytes;
    bool Good;
  };
  const std::string Huge = std::string("\x12\x10\x00\x00", 4) + std::string("\xFF\xFF\xFF\x7F", 4);
  // Frame(4112, "abc") announces a length of 7, but its first 9 bytes hold just one of the three
  // payload characters. The last case has 8 of a message frame's 20 bytes.
  const TCase Cases[] = {
      {Frame(4112, "bmFtZQ=="), true},
      {Frame(4130, ""), true},
      {std::string("\x12\x10\x00\x00\x03\x00\x00\x00", 8), false},  // a length field below 4
      {Huge + "abc", false},                                        // more than a frame may carry
      {Frame(4112, "abc").substr(0, 9), false},                      // cut short
      {std::string("\x00\x10\x00\x00\x01\x00\x00\x00", 8), false},  // message frame cut short
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Hex(Case.Bytes));
    int Pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    ASSERT_EQ(::write(Pair[1], Case.Bytes.data(), Case.Bytes.size()), static_cast<ssize_t>(Case.Bytes.size()));
    ::close(Pair[1]);
    // The writing end is closed by now, so a frame that is too short meets the end of the stream
    // instead of waiting out the time limit.
    TPipe P(1000);
    P.AttachHandle(Pair[0], true);
    TServicePipeRequest R;
    EXPECT_EQ(ReadServicePipeRequest(P, R, nullptr), Case.Good);
  }
  std::array<std::string, PipeParameterFields> F;
  EXPECT_TRUE(DecodePipeParameters("", F));
  EXPECT_TRUE(DecodePipeParameters("YQ==;Yg==", F));
  EXPECT_EQ(F[1], "b");
  // Fewer than eight fields are accepted, and the ones not given come out empty.
  EXPECT_EQ(F[2], "");
  // Eight semicolons make nine fields, one more than the array holds. The refusal also clears the
  // "a" that the previous call left in F[0].
  EXPECT_FALSE(DecodePipeParameters(";;;;;;;;", F));  // nine fields
  EXPECT_EQ(F[0], "");
}

}  // namespace
