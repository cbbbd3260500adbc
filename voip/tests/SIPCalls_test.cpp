// The call table and the call logs: calls followed message by message,
// the call limit under concurrent INVITEs, the log line and its files
// (server-wide and per user), and the purge of finished calls.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "voip/SIPCalls.h"
#include "voip/SIPServer.h"

namespace voip_test {
namespace {

using namespace SIPUnit;
namespace fs = std::filesystem;

// The Via branch is made from the Call-ID, and the default From tag a1 is the one Reply and
// Request repeat, so messages built with the same CallID belong to one call. To carries no tag by
// default, as in a request that opens a new dialog.
std::string Invite(const std::string& CallID, const std::string& From = "<sip:alice@example.com>;tag=a1",
                   const std::string& To = "<sip:bob@example.com>", int CSeq = 1) {
  return "INVITE sip:bob@example.com:5060;transport=udp SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-" + CallID + "\r\n"
         "From: " + From + "\r\n"
         "To: " + To + "\r\n"
         "Call-ID: " + CallID + "\r\n"
         "CSeq: " + std::to_string(CSeq) + " INVITE\r\n"
         "Contact: <sip:alice@192.0.2.10:5062>\r\n"
         "Content-Length: 0\r\n\r\n";
}

// The Via is the one Invite writes for the same CallID, as a SIP answer must return it. Contact
// names the phone that answers; ForkedAnswersJudged varies it to choose the responding target.
std::string Reply(const std::string& CallID, const std::string& Status, const std::string& Method = "INVITE",
                  int CSeq = 1, const std::string& Contact = "<sip:bob@192.0.2.20:5064>") {
  return "SIP/2.0 " + Status + "\r\n"
         "Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-" + CallID + "\r\n"
         "From: <sip:alice@example.com>;tag=a1\r\n"
         "To: <sip:bob@example.com>;tag=b2\r\n"
         "Call-ID: " + CallID + "\r\n"
         "CSeq: " + std::to_string(CSeq) + " " + Method + "\r\n"
         "Contact: " + Contact + "\r\n"
         "Content-Length: 0\r\n\r\n";
}

// A request inside an existing call: both tags are set, and the method is part of the branch, so
// the BYE of a call differs from its INVITE. An empty Contact leaves the whole header out.
std::string Request(const std::string& Method, const std::string& CallID, int CSeq,
                    const std::string& Contact = "<sip:alice@192.0.2.10:5062>") {
  return Method + " sip:bob@192.0.2.20:5064 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-" + Method + CallID + "\r\n"
         "From: <sip:alice@example.com>;tag=a1\r\n"
         "To: <sip:bob@example.com>;tag=b2\r\n"
         "Call-ID: " + CallID + "\r\n"
         "CSeq: " + std::to_string(CSeq) + " " + Method + "\r\n" +
         (Contact.empty() ? std::string() : "Contact: " + Contact + "\r\n") + "Content-Length: 0\r\n\r\n";
}

// A file that can't be opened gives an empty string, so a missing log shows up as a failed search
// or count in the test and not as an exception.
std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Splits at every single blank and keeps empty words: "007  IN" gives "007", "" and "IN". The log
// tests count on this, because an empty field must still hold its position.
std::vector<std::string> Words(const std::string& Line) {
  std::vector<std::string> W;
  std::size_t At = 0;
  for (;;) {
    const std::size_t End = Line.find(' ', At);
    W.push_back(Line.substr(At, End == std::string::npos ? std::string::npos : End - At));
    if (End == std::string::npos) break;
    // After a trailing blank At equals the length of the line; substr accepts that and yields a
    // last empty word.
    At = End + 1;
  }
  return W;
}

class SIPCallsTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // MailServer is global state shared with the code under test; the tests set further fields of
    // it, such as SIPMaxCalls, for themselves.
    StructureUnit::MailServer.SIPRTPDisableProxy = true;
  }
  // Packet is taken by value so that tests can pass temporaries while ProcessCall still gets a
  // named string. The result tells whether the message is to be passed on; false means it is held
  // back, as the forking test shows.
  bool Process(TSIPCallsObject& Calls, std::string Packet) { return Calls.ProcessCall(Packet, nullptr); }
};

TEST_F(SIPCallsTest, CallsFollowedMessageByMessage) {
  TSIPCallsObject Calls(0);
  // Answered, then BYE: finished, still answered.
  ASSERT_TRUE(Process(Calls, Invite("c1", R"("Alice \"A\" \\ Smith" <sip:alice@example.com>;tag=a1)",
                                    "Bob <sip:bob@example.com>")));
  // The call came in as "c1": the lookup ignores case.
  TSIPCall* C = Calls.FindCall("C1");
  ASSERT_NE(C, nullptr);
  EXPECT_EQ(C->URI, "bob@example.com");
  EXPECT_EQ(C->From, "alice@example.com");
  EXPECT_EQ(C->To_, "bob@example.com");
  EXPECT_EQ(C->FromName, R"(Alice "A" \ Smith)");
  EXPECT_EQ(C->ToName, "Bob");
  EXPECT_EQ(C->Type_, sctDialOut);
  // A new call starts as not answered, and a provisional answer such as 180 leaves it so; only a
  // final answer or a CANCEL moves it on.
  EXPECT_EQ(C->Status, scsNoAnswer);
  EXPECT_EQ(Calls.ActiveCalls(), 1);
  EXPECT_TRUE(Process(Calls, Reply("c1", "180 Ringing")));
  EXPECT_EQ(C->Status, scsNoAnswer);
  EXPECT_TRUE(Process(Calls, Reply("c1", "200 OK")));
  EXPECT_EQ(C->Status, scsAnswered);
  EXPECT_EQ(C->StatusCode, 200);
  EXPECT_EQ(C->Callee.Contact, "<sip:bob@192.0.2.20:5064>");
  EXPECT_FALSE(C->INVITEResponse.empty());
  EXPECT_TRUE(Process(Calls, Request("BYE", "c1", 2)));
  EXPECT_TRUE(C->Finished);
  EXPECT_EQ(C->Status, scsAnswered);
  // The number comes from the CSeq of the BYE, which the caller sent.
  EXPECT_EQ(C->CallerCSeq, 2u);
  EXPECT_EQ(Calls.ActiveCalls(), 0);
  // A finished call leaves the active count but stays in the table, so C can still be read here.
  EXPECT_EQ(Calls.FinishedCalls, 1);

  // The final status of unanswered calls by the answer.
  struct {
    const char* Status;
    TSIPCallStatus Expect;
    int Code;
  } Cases[] = {{"486 Busy Here", scsFailed, 486},      {"487 Request Terminated", scsBusy, 487},
               {"401 Unauthorized", scsFailed, 401},   {"503 Service Unavailable", scsError, 503},
               {"603 Decline", scsError, 603}};
  int N = 0;
  for (const auto& K : Cases) {
    // A fresh Call-ID per case (f0 to f4) keeps the cases apart; a reused one would meet a call
    // that has already ended.
    const std::string ID = "f" + std::to_string(N++);
    Process(Calls, Invite(ID));
    EXPECT_TRUE(Process(Calls, Reply(ID, K.Status))) << K.Status;
    TSIPCall* F = Calls.FindCall(ID);
    ASSERT_NE(F, nullptr);
    EXPECT_TRUE(F->Finished) << K.Status;
    EXPECT_EQ(F->Status, K.Expect) << K.Status;
    EXPECT_EQ(F->StatusCode, K.Code);
  }
  // CANCEL of a ringing call; the later 487 changes nothing.
  Process(Calls, Invite("k1"));
  // CANCEL carries the CSeq number of the INVITE it cancels, here 1, unlike a BYE, which takes the
  // next one.
  Process(Calls, Request("CANCEL", "k1", 1));
  EXPECT_EQ(Calls.FindCall("k1")->Status, scsCancelled);
  // On an open call a 487 sets scsBusy, as the table above shows. Here the call has ended already,
  // so the reason recorded first must survive.
  Process(Calls, Reply("k1", "487 Request Terminated"));
  EXPECT_EQ(Calls.FindCall("k1")->Status, scsCancelled);
  // An answer after the end reopens the call.
  Process(Calls, Reply("k1", "200 OK"));
  // A 200 can cross the CANCEL on the wire. The call is then really up, so it must count as active
  // again and not keep its cancelled status.
  EXPECT_FALSE(Calls.FindCall("k1")->Finished);
  EXPECT_EQ(Calls.FindCall("k1")->Status, scsAnswered);
  // Unknown calls and messages without Call-ID change nothing.
  EXPECT_TRUE(Process(Calls, Request("BYE", "nobody", 2)));
  // True here means only that the message may pass; the table has no call to change.
  EXPECT_TRUE(Process(Calls, "OPTIONS sip:x SIP/2.0\r\n\r\n"));
  EXPECT_EQ(Calls.FindCall("nobody"), nullptr);
  // The result is a zero-based index, or -1 if the item is absent.
  EXPECT_EQ(SIPUnit::FindArrayItem({"1", "22", "3"}, "22"), 1);
  EXPECT_EQ(SIPUnit::FindArrayItem({"1"}, "2"), -1);
}

TEST_F(SIPCallsTest, ForkedAnswersJudged) {
  // Targets as the forking step stores them; the responding target by its
  // Contact.
  TSIPCallsObject Calls(0);
  // One server serves the whole test. Its Info describes the last message parsed, so
  // ResponseCallTarget has to be checked before the next Answer.
  SIPServer::TSIPServer Server;
  auto Fork = [&](const std::string& ID, int Targets) {
    std::string P = Invite(ID);
    Server.ParseData(P, nullptr, nullptr);
    Calls.ProcessCall(P, &Server);
    TSIPCall* C = Calls.FindCall(ID);
    for (int I = 0; I < Targets; ++I) {
      TSIPCallTarget T;
      T.Contact = "sip:bob@192.0.2." + std::to_string(30 + I) + ":5070";
      C->Targets.push_back(T);
    }
    return C;
  };
  auto Answer = [&](const std::string& ID, const std::string& Status, int Target) {
    std::string P = Reply(ID, Status, "INVITE", 1, "<sip:bob@192.0.2." + std::to_string(30 + Target) + ":5070>");
    Server.ParseData(P, nullptr, nullptr);
    return Calls.ProcessCall(P, &Server);
  };
  // One of two fails: held back; the second fails too: passed, failed.
  TSIPCall* C = Fork("two", 2);
  // Target 1 may still answer, so the caller must not see this failure yet; it is only noted in
  // LastStatus.
  EXPECT_FALSE(Answer("two", "486 Busy Here", 0));
  EXPECT_EQ(Server.Info.ResponseCallTarget, 0);
  EXPECT_FALSE(C->Finished);
  EXPECT_EQ(C->Targets[0].LastStatus, 486);
  EXPECT_TRUE(Answer("two", "480 Temporarily Unavailable", 1));
  EXPECT_TRUE(C->Finished);
  EXPECT_EQ(C->Status, scsFailed);
  // With no target left open the last failure goes to the caller, and the call takes its code,
  // 480, not the earlier 486.
  EXPECT_EQ(C->StatusCode, 480);
  // 401 goes back to the caller and finishes the call.
  C = Fork("auth", 2);
  // A 401 asks the caller for credentials, so waiting for target 0 would gain nothing. The answer
  // passes at once and isn't noted as a failure of its target.
  EXPECT_TRUE(Answer("auth", "401 Unauthorized", 1));
  EXPECT_EQ(C->Targets[1].LastStatus, 0);
  EXPECT_TRUE(C->Finished);
  EXPECT_EQ(C->Status, scsFailed);
  // Three forks: the first 200 answers the call; later 487s are held back
  // and change nothing.
  C = Fork("three", 3);
  EXPECT_TRUE(Answer("three", "180 Ringing", 2));
  EXPECT_TRUE(Answer("three", "200 OK", 1));
  EXPECT_EQ(C->Status, scsAnswered);
  EXPECT_EQ(Server.Info.ResponseCallTarget, 1);
  // The caller already has its 200; a failure passed on after it would contradict the answered
  // call. The late 487s are not even noted in LastStatus.
  EXPECT_FALSE(Answer("three", "487 Request Terminated", 0));
  EXPECT_FALSE(Answer("three", "487 Request Terminated", 2));
  EXPECT_EQ(C->Status, scsAnswered);
  EXPECT_FALSE(C->Finished);
  EXPECT_EQ(C->Targets[0].LastStatus, 0);
}

TEST_F(SIPCallsTest, CallLimitExactUnderConcurrentInvites) {
  TSIPCallsObject Calls(0);
  // The new call is already in the table when AllowNewCall is asked, and the limit counts the
  // calls besides it: with 2, the calls for I = 0, 1 and 2 pass and I = 3 is refused.
  StructureUnit::MailServer.SIPMaxCalls = 2;
  for (int I = 0; I < 4; ++I) {
    std::string P = Invite("lim" + std::to_string(I));
    Calls.ProcessCall(P, nullptr);
    TSIPInfo Info;
    Info.Command = "INVITE";
    Info.Data = P;
    EXPECT_EQ(Calls.AllowNewCall(Info), I < 3) << I;
  }
  // The refused call is finished at once with 486 and so takes no place among the active ones.
  EXPECT_EQ(Calls.ActiveCalls(), 3);
  TSIPCall* Refused = Calls.FindCall("lim3");
  ASSERT_NE(Refused, nullptr);
  EXPECT_TRUE(Refused->Finished);
  EXPECT_EQ(Refused->StatusCode, 486);
  // A retransmitted refused INVITE stays refused; a non-INVITE is never.
  std::string Again = Invite("lim3");
  // Processing the same INVITE again must neither reopen the refused call nor win it a place.
  Calls.ProcessCall(Again, nullptr);
  TSIPInfo Info;
  Info.Command = "INVITE";
  Info.Data = Again;
  EXPECT_FALSE(Calls.AllowNewCall(Info));
  Info.Command = "OPTIONS";
  // Data is still the refused INVITE; the command alone decides here.
  EXPECT_TRUE(Calls.AllowNewCall(Info));

  // 200 INVITEs at once with the limit at 49: exactly 50 pass.
  TSIPCallsObject Many(0);
  StructureUnit::MailServer.SIPMaxCalls = 49;
  std::atomic<int> Allowed{0};
  // Holds the threads back until all of them have been started, so that their INVITEs really
  // collide.
  std::atomic<bool> Go{false};
  std::vector<std::thread> Threads;
  for (int I = 0; I < 200; ++I)
    Threads.emplace_back([&, I] {
      while (!Go) std::this_thread::yield();
      std::string P = Invite("many" + std::to_string(I));
      Many.ProcessCall(P, nullptr);
      TSIPInfo In;
      In.Command = "INVITE";
      In.Data = P;
      // Entering the call and asking for a place are two separate steps, so threads interleave
      // between them. The total comes out exact only if AllowNewCall checks and refuses as one
      // step.
      if (Many.AllowNewCall(In)) ++Allowed;
    });
  Go = true;
  for (auto& T : Threads) T.join();
  EXPECT_EQ(Allowed.load(), 50);
  EXPECT_EQ(Many.ActiveCalls(), 50);
  // The 150 refused calls are finished but still in the table.
  EXPECT_EQ(Many.Count(), 200);
}

TEST_F(SIPCallsTest, LogLineFields) {
  TSIPCall C;
  // Times are days with a fraction, so seconds are divided by 86400.
  C.Start = rtl::EncodeDate(2026, 3, 4) + (5 * 3600 + 6 * 60 + 7) / 86400.0;
  // One day plus 02:03:04 must be logged as 26:03:04: the hours run on past 24 and don't wrap.
  C.End_ = C.Start + 1.0 + (2 * 3600 + 3 * 60 + 4) / 86400.0;  // 26:03:04
  C.From = "alice@example.com";
  C.URI = "bob@example.com";
  C.StatusCode = 200;
  C.Status = scsAnswered;
  C.Type_ = sctDialOut;
  C.CallerIPPort = "192.0.2.10:5062";
  C.CallID = "abc@host";
  C.To_ = "bob@example.com";
  C.FromName = "Alice Smith";
  C.ToName = "";
  const std::string Line = SIPCallLogLine(C);
  ASSERT_TRUE(Line.ends_with("\r\n"));
  const std::vector<std::string> W = Words(Line.substr(0, Line.size() - 2));
  ASSERT_EQ(W.size(), 14u) << Line;
  EXPECT_EQ(W[0] + " " + W[1], "2026-03-04 05:06:07");
  EXPECT_EQ(W[2], "26:03:04");
  EXPECT_EQ(W[5], "200");
  EXPECT_EQ(W[6], "ANSWERED");
  EXPECT_EQ(W[7], "OUT");
  EXPECT_EQ(W[8], "192.0.2.10:5062");
  EXPECT_EQ(W[9], "abc@host");
  // An empty field remains as an empty word, so the fields after it can still be found by
  // position.
  EXPECT_EQ(W[11], "");
  EXPECT_EQ(W[12], MimeUnit::URLEncode("Alice Smith"));
  EXPECT_EQ(W[12].find(' '), std::string::npos);
  // Short codes padded, the direction given, fields with blanks or line
  // ends kept to one word.
  C.StatusCode = 7;
  C.Status = scsNone;
  // Written raw, the line end would split the record in two and the blank would shift all later
  // fields.
  C.From = "evil\r\nforged line@x";
  C.End_ = C.Start;
  const std::string L2 = SIPCallLogLine(C, sctDialIn);
  EXPECT_EQ(Words(L2.substr(0, L2.size() - 2)).size(), 14u) << L2;
  EXPECT_NE(L2.find(" 00:00:00 "), std::string::npos);
  // Code 7 is padded to three digits, scsNone leaves an empty word between two blanks, and the
  // direction passed in wins over Type_, which is still sctDialOut.
  EXPECT_NE(L2.find(" 007  IN "), std::string::npos) << L2;
  // The first line end found is the closing one, so the record is a single line.
  EXPECT_EQ(L2.find("\r\n"), L2.size() - 2);
}

TEST_F(SIPCallsTest, ServerAndUserLogsWritten) {
  SetDomains({"example.com"});
  WriteDomain("example.com", Domain());
  // Both parties must be local accounts, since each gets a log of its own.
  Save("example.com", accounts_test::MakeUser("alice"));
  Save("example.com", accounts_test::MakeUser("bob"));
  auto& M = StructureUnit::MailServer;
  M.SIPCalls = true;
  M.SIPUserCalls = true;
  // The quoted part is a date mask filled in when the log is written, and the relative path lies
  // below ConfigPath, as the file read back below shows.
  M.SIPCallsFile.Assign("calls/\"yyyy\".log");
  TSIPCallsObject Calls(0);
  std::string P = Invite("logged");
  Calls.ProcessCall(P, nullptr);
  P = Reply("logged", "200 OK");
  Calls.ProcessCall(P, nullptr);
  P = Request("BYE", "logged", 2);
  Calls.ProcessCall(P, nullptr);
  // The log is written by the time ProcessCall returns for the BYE, so the files can be read at
  // once.
  EXPECT_TRUE(Calls.FindCall("logged")->Logged);
  const std::string Year = rtl::FormatDateTime("yyyy", rtl::Now());
  const std::string ServerLog = ReadAll(CommandUnit::ConfigPath + "calls/" + Year + ".log");
  // One line for three messages: a call is logged when it ends, not as it goes along.
  EXPECT_EQ(std::count(ServerLog.begin(), ServerLog.end(), '\n'), 1) << ServerLog;
  EXPECT_NE(ServerLog.find(" ANSWERED OUT "), std::string::npos) << ServerLog;
  const std::string Month = rtl::FormatDateTime("yyyymm", rtl::Now());
  StructureUnit::TUserSetting U;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("alice@example.com", U, true));
  const std::string Alice = ReadAll(SIPUserCallsFile(AccountUnit::GetUserMailboxPath(U.MailBoxPath.View())));
  ASSERT_TRUE(AccountUnit::GetLocalAccount("bob@example.com", U, true));
  const std::string Bob = ReadAll(SIPUserCallsFile(AccountUnit::GetUserMailboxPath(U.MailBoxPath.View())));
  EXPECT_NE(Alice.find(" ANSWERED OUT "), std::string::npos) << Alice;
  // The same call is outgoing in the server's and alice's logs but incoming in bob's.
  EXPECT_NE(Bob.find(" ANSWERED IN "), std::string::npos) << Bob;
  EXPECT_NE(SIPUserCallsFile("/m/alice/").find("/m/alice/~sip/calls/" + Month + ".log"), std::string::npos);

  // Concurrent writers: every line whole.
  const std::string File = Root + "many/calls.log";
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T)
    Threads.emplace_back([&, T] {
      // Each thread has its own letter and length, so a torn or mixed line gives itself away:
      // thread 2 writes 302 times "c".
      const std::string Line = std::string(300 + T, static_cast<char>('a' + T)) + "\r\n";
      for (int I = 0; I < 200; ++I) SIPAppendLogLine(File, Line);
    });
  for (auto& T : Threads) T.join();
  std::istringstream In(ReadAll(File));
  std::string L;
  int Lines = 0;
  while (std::getline(In, L)) {
    ++Lines;
    // Has to stop the test on failure, as the next checks read L[0].
    ASSERT_GE(L.size(), 301u);
    // getline removes the line feed but leaves the carriage return, hence the extra 1: a "c" line
    // has 303 characters.
    EXPECT_EQ(L.size(), 300 + static_cast<std::size_t>(L[0] - 'a') + 1);
    // The first character that differs from the letter must be that closing carriage return.
    EXPECT_EQ(L.find_first_not_of(L[0]), L.size() - 1);
  }
  // 8 threads with 200 lines each.
  EXPECT_EQ(Lines, 1600);
}

TEST_F(SIPCallsTest, FinishedCallsPurgedAfterLogging) {
  TSIPCallsObject Calls(0);
  for (const char* ID : {"p1", "p2", "p3"}) {
    std::string P = Invite(ID);
    Calls.ProcessCall(P, nullptr);
  }
  EXPECT_TRUE(Calls.FinishCall("p1", "", scsNone, 0, false, false, true));
  // Only the call that really ends it gets true; a repeat or an unknown Call-ID gets false, so a
  // call isn't counted as finished twice.
  EXPECT_FALSE(Calls.FinishCall("p1", "", scsNone, 0, false, false, true));
  EXPECT_TRUE(Calls.FinishCall("p2", "", scsNone, 0, false, false, true));
  EXPECT_FALSE(Calls.FinishCall("zz", "", scsNone, 0, false, false, true));
  EXPECT_EQ(Calls.Purge(rtl::Now()), 0);  // within the grace period
  // A time one minute ahead is passed in place of waiting out the grace period. p3 is not finished
  // and stays however late it is.
  EXPECT_EQ(Calls.Purge(rtl::Now() + 60 / 86400.0), 2);
  EXPECT_EQ(Calls.Count(), 1);
  EXPECT_EQ(Calls.FinishedCalls, 0);
  EXPECT_EQ(Calls.ActiveCalls(), 1);
  EXPECT_NE(Calls.FindCall("p3"), nullptr);
  // The purge thread frees them by itself.
  TSIPCallsObject Timed(20);
  // Must be set before the call finishes, or the thread would keep it for the default grace
  // period.
  Timed.KeepFinishedSeconds = 0;
  std::string P = Invite("t1");
  Timed.ProcessCall(P, nullptr);
  Timed.FinishCall("t1", "", scsNone, 0, false, false, true);
  // Waits at most 500 times 10 ms, about 5 seconds, and stops as soon as the table is empty.
  for (int I = 0; I < 500 && Timed.Count() != 0; ++I) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Timed.Count(), 0);
  // Members: a call whose target has the local part asked for.
  std::string Q = Invite("m1");
  Calls.ProcessCall(Q, nullptr);
  TSIPCallTarget T;
  T.Contact = "sip:carol@192.0.2.5:5060;transport=udp";
  Calls.FindCall("m1")->Targets.push_back(T);
  EXPECT_EQ(Calls.FindMemberCall("dave@example.com;carol@example.com", scsNoAnswer, ""), Calls.FindCall("m1"));
  // The last argument is a Call-ID to leave out, so a call can't find itself.
  EXPECT_EQ(Calls.FindMemberCall("carol", scsNoAnswer, "m1"), nullptr);
  // An empty list matches any call with the status; p3 was entered before m1 and is found first.
  EXPECT_EQ(Calls.FindMemberCall("", scsNoAnswer, ""), Calls.FindCall("p3"));
}

}  // namespace
}  // namespace voip_test
