// The groupware queue: jobs from several threads run once each, in order,
// on the queue thread; equal waiting jobs merge; a job for a session that
// has ended is skipped; close-down with jobs waiting ends without a hang.
// Deferred actions of sessions, and the jobs and the IM card that a
// transaction leaves for after its commit.

#include "groupware/GWQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <array>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "core/CommandUnit.h"
#include "groupware/GWDeferredActions.h"
#include "core/PipeTransportUnit.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWServiceHooks.h"
#include "groupware/tests/gwapi_fixture.h"
#include "testsupport/PipeTestService.h"

namespace {

using namespace GWHelperUnit;
using namespace std::chrono_literals;

// ---- A job runner that records what the queue thread runs ------------------------------------

struct TRecorder {
  std::mutex M;
  // One variable serves both directions: the queue thread signals jobs that ran or wait at the
  // gate, the test thread signals the opened gate. Waiters therefore need a predicate, and signals
  // go to all of them.
  std::condition_variable CV;
  // First parameter of the job and the thread that ran it. The job kind, the second parameter and
  // the session are not kept, so tests tell jobs apart by the first parameter alone.
  std::vector<std::pair<std::string, std::thread::id>> Ran;
  bool GateOpen = true;
  bool Blocked = false;  // a "block" job waits at the gate

  // The recorder outlives a single test, so what an earlier test recorded must go before a new
  // queue starts.
  void Reset() {
    std::lock_guard<std::mutex> L(M);
    Ran.clear();
    GateOpen = true;
    Blocked = false;
  }
  // Must come before a "block" job is queued; with the gate open that job passes straight through.
  void CloseGate() {
    std::lock_guard<std::mutex> L(M);
    GateOpen = false;
  }
  void OpenGate() {
    std::lock_guard<std::mutex> L(M);
    GateOpen = true;
    CV.notify_all();
  }
  /// Waits (with a generous guard against a hang) until Pred holds.
  template <class P>
  bool WaitFor(P Pred) {
    // Pred runs with M held, so it reads the fields directly or through CountLocked. Calling Count
    // there would lock the same non-recursive mutex twice.
    std::unique_lock<std::mutex> L(M);
    // On a timeout this returns the value of Pred at that moment, so a job that never comes ends
    // in a failed assertion instead of a test that never returns.
    return CV.wait_for(L, 30s, Pred);
  }
  bool WaitRan(const std::string& Param1) {
    return WaitFor([&] { return CountLocked(Param1) > 0; });
  }
  int Count(const std::string& Param1) {
    std::lock_guard<std::mutex> L(M);
    return CountLocked(Param1);
  }
  int CountLocked(const std::string& Param1) {
    int N = 0;
    for (const auto& R : Ran) N += R.first == Param1;
    return N;
  }
};

// Global because the queue thread, the adding threads and the test all work on it, and the plain
// function RecordJob receives nothing but the queue line.
TRecorder Recorder;

// Runs on the queue thread in place of the real job. It parses the line before taking the lock,
// then records the job; two first parameters are special: "block" waits for the gate and "throws"
// fails.
void RecordJob(std::string_view Line) {
  int32_t Kind = -1;
  std::string P1, P2;
  ParseQueueLine(Line, Kind, P1, P2);
  std::unique_lock<std::mutex> L(Recorder.M);
  if (P1 == "block") {
    Recorder.Blocked = true;
    Recorder.CV.notify_all();
    // The wait gives up M, so the test can go on adding and counting jobs and can open the gate.
    // The predicate also covers a gate opened before the wait begins.
    Recorder.CV.wait(L, [] { return Recorder.GateOpen; });
  }
  // Recorded after the gate and before the throw: a job held at the gate is not yet counted, while
  // a failing job is.
  Recorder.Ran.emplace_back(P1, std::this_thread::get_id());
  Recorder.CV.notify_all();
  // Unwinding releases M, so the jobs after the failed one can still record themselves.
  if (P1 == "throws") throw std::runtime_error("job failed");
}

/// A fresh queue whose jobs run through RecordJob, without pauses.
void StartRecordingQueue() {
  // The order matters: the queue object exists only after InitGroupwareQueue, and Runner must be
  // replaced before the first job is added, or that job would not reach the recorder.
  Recorder.Reset();
  InitGroupwareQueue();
  GroupwareQueue->PauseMs = 0;
  GroupwareQueue->Runner = RecordJob;
}

/// Lets waiting jobs pass the gate and ends the queue.
void StopRecordingQueue() {
  // The gate opens first because close-down waits for the running job; one still held at the gate
  // would block it. Tests that have already ended the queue come here too, so the second
  // close-down finds no queue.
  Recorder.OpenGate();
  DoneGroupwareQueue();
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::ProcessCriticalSections(true);
    InitSessionObjects();
    StartRecordingQueue();
  }
  void TearDown() override {
    // The queue ends before the session objects do, since it looks up the session of a job to
    // decide whether to skip it.
    StopRecordingQueue();
    DoneSessionObjects();
  }
  /// Starts a batch whose first job waits at the gate, so that later jobs
  /// wait in the list.
  static void HoldQueueThread() {
    // Once Blocked is seen, the queue thread is inside RecordJob with its batch already taken.
    // What is added afterwards stays in WaitingLines until OpenGate, which makes the list contents
    // predictable.
    Recorder.CloseGate();
    AddGroupwareJob(gwqtSyncGroup, "block", "");
    ASSERT_TRUE(Recorder.WaitFor([] { return Recorder.Blocked; }));
  }
};

TEST(QueueLineTest, ParametersWithSeparatorsBlanksAndPlusReachTheJobUnchanged) {
  // The values would be damaged by a careless encoding: a raw semicolon adds a field, a plus may
  // come back as a blank, and "%41" would be decoded to "A" if the percent sign were not encoded
  // itself.
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"a;b c", "x+y;"}, {"", ""}, {"owner@example.com", "Contacts\\GAL"}, {"%41 100%", "\r\n;;"}};
  for (const auto& [P1, P2] : Cases) {
    const std::string Line = MakeQueueLine(gwatSyncFolders, P1, P2);
    // Exactly two separators, between kind, first and second parameter, whatever the parameters
    // hold.
    EXPECT_EQ(std::count(Line.begin(), Line.end(), ';'), 2) << Line;
    EXPECT_EQ(Line.find(' '), std::string::npos) << Line;
    int32_t Kind = -1;
    std::string R1, R2;
    ParseQueueLine(Line, Kind, R1, R2);
    EXPECT_EQ(Kind, gwatSyncFolders);
    EXPECT_EQ(R1, P1);
    EXPECT_EQ(R2, P2);
  }
  // Starts at 0 so that the -1 below can only have been set by the parser for the non-numeric
  // kind.
  int32_t Kind = 0;
  std::string R1, R2;
  ParseQueueLine("x;a;b", Kind, R1, R2);
  EXPECT_EQ(Kind, -1);
  RunQueueLine("x;a;b");  // an unknown kind does nothing
  RunQueueLine("");
}

TEST_F(QueueTest, JobsFromSeveralThreadsRunOnceEachInOrderOnTheQueueThread) {
  constexpr int kThreads = 4, kJobs = 25;
  std::vector<std::thread> Adders;
  // T is captured by value because the loop variable changes while the threads run. The names are
  // all different, so no two jobs merge and 4 * 25 = 100 runs are expected.
  for (int T = 0; T < kThreads; ++T)
    Adders.emplace_back([T] {
      for (int J = 0; J < kJobs; ++J)
        AddGroupwareJob(gwqtSyncGroup, "t" + std::to_string(T) + "-" + std::to_string(J), "", {});
    });
  for (std::thread& T : Adders) T.join();
  ASSERT_TRUE(Recorder.WaitFor([] { return Recorder.Ran.size() >= size_t{kThreads * kJobs}; }));

  std::lock_guard<std::mutex> L(Recorder.M);
  ASSERT_EQ(Recorder.Ran.size(), size_t{kThreads * kJobs});
  const std::thread::id QueueThread = Recorder.Ran.front().second;
  EXPECT_NE(QueueThread, std::this_thread::get_id());
  // A missing entry starts at 0. After t2-0 and t2-1 the entry for 2 holds 2, so a repeated t2-1,
  // a skipped t2-2 or a swapped pair fails the comparison. The order between different adding
  // threads is left open.
  std::map<int, int> Next;  // per adding thread: the next job number expected
  for (const auto& [P1, ID] : Recorder.Ran) {
    EXPECT_EQ(ID, QueueThread) << "one queue thread at a time";
    // For "t3-17" the first stoi reads "3-17" and stops at the dash, giving 3; the second reads
    // "17".
    const int T = std::stoi(P1.substr(1)), J = std::stoi(P1.substr(P1.find('-') + 1));
    EXPECT_EQ(J, Next[T]++) << P1 << ": once each, in the order queued";
  }
}

TEST_F(QueueTest, EqualJobQueuedTwiceWhileABatchRunsWaitsOnceAndRunsOnce) {
  HoldQueueThread();
  AddGroupwareJob(gwqtSyncGroup, "owner@example.com", "GAL");
  AddGroupwareJob(gwqtSyncGroup, "OWNER@example.com", "gal");  // equal ignoring case
  AddGroupwareJob(gwqtSyncGroup, "owner@example.com", "Other");
  EXPECT_TRUE(GroupwareQueue->Active());
  // The merged job keeps the spelling of the one queued first, and a different second parameter
  // makes a separate job.
  EXPECT_EQ(GroupwareQueue->WaitingLines(),
            (std::vector<std::string>{MakeQueueLine(gwqtSyncGroup, "owner@example.com", "GAL"),
                                      MakeQueueLine(gwqtSyncGroup, "owner@example.com", "Other")}));
  EXPECT_FALSE(GroupwareQueue->Check()) << "no second thread while one runs";
  Recorder.OpenGate();
  // Three runs: the job at the gate, GAL and Other.
  ASSERT_TRUE(Recorder.WaitFor([] { return Recorder.Ran.size() >= 3; }));
  EXPECT_EQ(Recorder.Count("owner@example.com"), 2);  // GAL once, Other once
  EXPECT_TRUE(GroupwareQueue->WaitingLines().empty());
}

TEST_F(QueueTest, JobOfAnEndedSessionIsSkippedAndAFailingJobEndsOnlyItself) {
  TGWSessionObject* S1 = CreateGWSessionObject(false);
  TGWSessionObject* S2 = CreateGWSessionObject(false);
  ASSERT_TRUE(S1 && S2);
  // Copied now because S1 must not be used once its session has been removed below.
  const std::string ID1 = S1->SessionID, ID2 = S2->SessionID;
  HoldQueueThread();
  AddGroupwareJob(gwqtSyncGroup, "for-ended", "", ID1);
  AddGroupwareJob(gwqtSyncGroup, "throws", "", ID2);
  AddGroupwareJob(gwqtSyncGroup, "for-open", "", ID2 + "-0123456789abcdef0123456789abcdef");  // a group session id
  // Queued for both sessions: the merged job must remember each of them, or ending the first
  // session would also drop the work wanted by the second.
  AddGroupwareJob(gwqtSyncGroup, "shared", "", ID1);
  AddGroupwareJob(gwqtSyncGroup, "shared", "", ID2);  // merged: one of its sessions is open
  AddGroupwareJob(gwqtSyncGroup, "server", "");
  // The session ends while its jobs are already waiting, so the skip has to be decided when a job
  // is due, not when it is added.
  ASSERT_TRUE(RemoveGWSessionObject(ID1));
  EXPECT_FALSE(GWSessionExists(ID1));
  EXPECT_TRUE(GWSessionExists(ID2));
  Recorder.OpenGate();
  // "server" belongs to no session and was queued last. Once it has run, the jobs before it have
  // been dealt with, so a count of 0 means skipped and not merely late.
  ASSERT_TRUE(Recorder.WaitRan("server"));
  EXPECT_EQ(Recorder.Count("for-ended"), 0);
  EXPECT_EQ(Recorder.Count("throws"), 1);
  EXPECT_EQ(Recorder.Count("for-open"), 1);
  EXPECT_EQ(Recorder.Count("shared"), 1);
}

TEST_F(QueueTest, CloseDownWithJobsWaitingEndsAfterTheRunningJobAndDropsTheRest) {
  HoldQueueThread();
  for (const char* P : {"w1", "w2", "w3"}) AddGroupwareJob(gwqtSyncGroup, P, "");
  // Close-down blocks until the running job returns, and that job waits for a gate this thread
  // opens, so it has to run on another thread.
  auto Done = std::async(std::launch::async, [] { DoneGroupwareQueue(); });
  EXPECT_EQ(Done.wait_for(50ms), std::future_status::timeout) << "the running job is finished, not cut";
  Recorder.OpenGate();
  ASSERT_EQ(Done.wait_for(30s), std::future_status::ready) << "close-down hangs";
  EXPECT_EQ(GroupwareQueue, nullptr);
  EXPECT_EQ(Recorder.Count("block"), 1);
  for (const char* P : {"w1", "w2", "w3"}) EXPECT_EQ(Recorder.Count(P), 0) << P;
  AddGroupwareJob(gwqtSyncGroup, "late", "");  // no queue: nothing, no crash
}

TEST_F(QueueTest, CloseDownDuringThePauseAfterABatchEndsAtOnce) {
  // One hour in milliseconds, far beyond the 30 second guard below, so close-down can pass only by
  // breaking off the pause.
  GroupwareQueue->PauseMs = 3600 * 1000;
  AddGroupwareJob(gwqtSyncGroup, "first", "");
  ASSERT_TRUE(Recorder.WaitRan("first"));
  // Added after the first batch was taken, so it has to wait for the next one, which the pause
  // holds back.
  AddGroupwareJob(gwqtSyncGroup, "waits-for-the-pause", "");
  EXPECT_EQ(GroupwareQueue->WaitingLines().size(), 1u);
  TGroupwareQueue* Q = GroupwareQueue;
  InitGroupwareQueue();
  EXPECT_EQ(GroupwareQueue, Q) << "a second start-up keeps the queue";
  auto Done = std::async(std::launch::async, [] { DoneGroupwareQueue(); });
  ASSERT_EQ(Done.wait_for(30s), std::future_status::ready) << "close-down waits out the pause";
  EXPECT_EQ(Recorder.Count("waits-for-the-pause"), 0);
}

TEST_F(QueueTest, AQueueWithoutStartUpOrAfterStopQueuesNothing) {
  TGroupwareQueue Local;
  Local.Runner = RecordJob;
  Local.Stop();
  // Add answers true although nothing is queued, so its result does not tell a caller that the job
  // will run.
  EXPECT_TRUE(Local.Add(gwqtSyncAllGroups, "", ""));
  EXPECT_TRUE(Local.WaitingLines().empty());
  EXPECT_FALSE(Local.Check());
}

// ---- Deferred actions and jobs left for after a commit -------------------------------------

class DeferredTest : public gwapitest::GWAPITest {
 protected:
  void SetUp() override {
    GWAPITest::SetUp();
    if (HasFatalFailure()) return;
    StartRecordingQueue();
  }
  void TearDown() override {
    // Runs even if SetUp gave up before starting a queue. The queue thread ends before the base
    // fixture takes down what its jobs may still use.
    StopRecordingQueue();
    GWAPITest::TearDown();
  }
  // Reads the session list directly, because GetGWSessionObject would run the deferred actions
  // these tests want to see waiting. The lock covers the lookup only; the pointer is good as long
  // as the session stays open.
  static TGWSessionObject* Raw(const std::string& ID) {
    CommandUnit::TThreadLockGuard G(CommandUnit::tlStandard, "test");
    return static_cast<TGWSessionObject*>(SessionObjects->Get(ID));
  }
};

TEST_F(DeferredTest, ActionsRunOnTheNextLookupAndLogoutEndsTheSession) {
  const std::string SID = GWAPIUnit::LoginUser("jane@example.com", "JanePass", "", "", nullptr);
  ASSERT_FALSE(SID.empty());
  TGWSessionObject* S = Raw(SID);
  ASSERT_NE(S, nullptr);
  ASSERT_FALSE(S->IgnoreDeferredActions);
  ASSERT_TRUE(S->GroupSessions.empty());
  ASSERT_EQ(S->Tags, nullptr);

  // Re-opening the groups (flags 3) keeps the open ones and adds
  // subscriptions only; its trace here is the error code of the group lookup.
  S->LastError = 0;
  AddDeferredAction(*S, datSubscribe, "");
  AddDeferredAction(*S, datTags, "somegroup");
  EXPECT_EQ(S->DeferredActions.size(), 2u);
  EXPECT_EQ(S->Tags, nullptr) << "nothing runs before the lookup";
  ASSERT_EQ(GetGWSessionObject(SID, false), S);
  EXPECT_TRUE(S->DeferredActions.empty());
  EXPECT_EQ(S->LastError, 4) << "the groups were looked up again";
  EXPECT_NE(S->Tags, nullptr);

  // A logout ends the session; the actions after it are dropped.
  AddDeferredAction(*S, datLogout, "");
  AddDeferredAction(*S, datSubscribe, "");
  // The lookup itself carries out the logout and so has no session to return. S must not be used
  // from here on.
  EXPECT_EQ(GetGWSessionObject(SID, false), nullptr);
  EXPECT_FALSE(GWSessionExists(SID));
  EXPECT_EQ(GetGWSessionObject(SID, false), nullptr);

  // Without a session even a logout counts as processed.
  TGWSessionObject* None = nullptr;
  EXPECT_TRUE(ProcessDeferredActions(None, {TDeferredAction{datLogout, ""}}));
}

TEST_F(DeferredTest, SuperUserSessionsCollectNoActions) {
  const std::string SID = GWAPIUnit::LoginUser(gwapitest::kSuper, gwapitest::kSuperPass, "", "", nullptr);
  ASSERT_FALSE(SID.empty());
  TGWSessionObject* S = Raw(SID);
  ASSERT_NE(S, nullptr);
  EXPECT_TRUE(S->IgnoreDeferredActions);
  // The logout is discarded at once, not postponed, which is why the lookup below still finds the
  // session.
  AddDeferredAction(*S, datLogout, "");
  EXPECT_TRUE(S->DeferredActions.empty());
  EXPECT_EQ(GetGWSessionObject(SID, false), S);
}

TEST_F(DeferredTest, JobOfATransactionIsQueuedAfterItsCommitAndNotAfterARollback) {
  const std::string SID = GWAPIUnit::LoginUser("jane@example.com", "JanePass", "", "", nullptr);
  TGWSessionObject* S = Raw(SID);
  ASSERT_NE(S, nullptr);

  ASSERT_TRUE(TransactionLock(*S));
  // The job is held with the transaction: it is neither waiting nor run until TransactionUnlock
  // commits.
  TransactionAddGroupwareJob(*S, gwqtSyncGroup, "committed", "");
  ASSERT_TRUE(TransactionDoQuery(*S, "INSERT INTO ContactItem (ITM_ID, ItmFolder) VALUES ('q1', 'Contacts')", false));
  EXPECT_TRUE(GroupwareQueue->WaitingLines().empty());
  EXPECT_EQ(Recorder.Count("committed"), 0) << "nothing before the commit";
  ASSERT_TRUE(TransactionUnlock(*S, false));
  ASSERT_TRUE(Recorder.WaitRan("committed"));

  ASSERT_TRUE(TransactionLock(*S));
  TransactionAddGroupwareJob(*S, gwqtSyncGroup, "rolled-back", "");
  // The table does not exist. The failed statement turns the unlock below into a rollback that
  // answers false, and the held job goes with it.
  TransactionDoQuery(*S, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
  EXPECT_FALSE(TransactionUnlock(*S, false));
  // Jobs run in the order queued, so a "rolled-back" job that had slipped through would have run
  // before the marker.
  AddGroupwareJob(gwqtSyncGroup, "marker", "");
  ASSERT_TRUE(Recorder.WaitRan("marker"));
  EXPECT_EQ(Recorder.Count("rolled-back"), 0);
}

TEST_F(DeferredTest, NewOwnCardWritesTheIMCardAndQueuesTheAddressListsAfterTheCommit) {
  const std::string SID = GWAPIUnit::LoginUser("jane@example.com", "JanePass", "", "", nullptr);
  ASSERT_FALSE(SID.empty());
  const std::string Group = GWAPIUnit::OpenGroup(SID, "", "", 0);
  ASSERT_FALSE(Group.empty());
  const std::string Card = GWAPIUnit::OpenFolder(Group, "@@mycard@@", false);
  ASSERT_FALSE(Card.empty());
  const std::string ID = GWAPIUnit::AddvCard(
      Card, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane Quayle\r\nN:Quayle;Jane\r\nEMAIL:jane@example.com\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty()) << GWAPIUnit::GetLastError(SID);

  std::string Found;
  // Searches the whole tree below the test root, so the test does not depend on the folder the IM
  // card is written to.
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root))
    if (E.path().filename() == "vcard.xml") Found = E.path().string();
  ASSERT_FALSE(Found.empty()) << "no vcard.xml after the commit";
  EXPECT_NE(SystemUnit::LoadFileToString(Found).find("Jane Quayle"), std::string::npos);

  ASSERT_TRUE(Recorder.WaitFor([] { return !Recorder.Ran.empty(); }));
  std::lock_guard<std::mutex> L(Recorder.M);
  ASSERT_EQ(Recorder.Ran.size(), 1u) << "a normal account asks for the run of all address lists only";
  // The recorder does not keep the kind; the empty first parameter is what marks the run for all
  // address lists.
  EXPECT_EQ(Recorder.Ran[0].first, "");
}

TEST_F(DeferredTest, OwnCardOfARolledBackTransactionLeavesNoIMCardAndNoJob) {
  const std::string SID = GWAPIUnit::LoginUser("jane@example.com", "JanePass", "", "", nullptr);
  const std::string Group = GWAPIUnit::OpenGroup(SID, "", "", 0);
  const std::string Card = GWAPIUnit::OpenFolder(Group, "@@mycard@@", false);
  ASSERT_FALSE(Card.empty());
  ASSERT_TRUE(GWAPIUnit::Lock(SID));
  // Inside the transaction the card is added and gets an id as usual; only the unlock decides
  // whether it lasts.
  EXPECT_FALSE(GWAPIUnit::AddvCard(Card, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Jane Q\r\nN:Q;Jane\r\nEND:VCARD\r\n", "", "")
                   .empty());
  TransactionDoQuery(*Raw(SID), "INSERT INTO NoSuchTable (X) VALUES (1)", false);
  EXPECT_FALSE(GWAPIUnit::Unlock(SID));
  AddGroupwareJob(gwqtSyncGroup, "marker", "");
  ASSERT_TRUE(Recorder.WaitRan("marker"));
  for (const auto& E : std::filesystem::recursive_directory_iterator(Root))
    EXPECT_NE(E.path().filename(), "vcard.xml") << E.path();
  std::lock_guard<std::mutex> L(Recorder.M);
  EXPECT_EQ(Recorder.Ran.size(), 1u) << "only the marker";
}

// ---- Service hooks ---------------------------------------------------------------------------

/// A groupware service on the groupware pipe, in a thread of the test
/// (answers "1" to the functions Replies does not name).
struct TTestGroupwareService : testsupport::TPipeTestService {
  explicit TTestGroupwareService(std::map<std::string, std::string> AReplies)
      : TPipeTestService(ServicesFuncUnit::stCalendar, std::move(AReplies)) {}
};

using HooksTest = gwapitest::GWAPITest;

TEST_F(HooksTest, FinishMeetingRecordingAsksTheServiceForTheOrganizerAndAlwaysLogsOut) {
  const std::string Login = std::string("LoginUser(") + gwapitest::kSuper + "|" + gwapitest::kSuperPass + ")";
  const std::string Data = "organizer=org%40example.com&evn_id=ev1&x=1";
  struct TCase {
    std::string Substitute, Finish, Result;
    bool Asked;
  };
  // In the first case the substitution is refused, so the prepared "result=1" is never fetched and
  // the answer is "result=0". In the second the reply of the service is handed on unchanged, file
  // name included.
  for (const TCase& C : {TCase{"0", "result=1", "result=0", false}, TCase{"1", "result=1&file=a.mp3", "result=1&file=a.mp3", true}}) {
    TTestGroupwareService Service({{"LoginUser", "sid1"}, {"SubstituteUser", C.Substitute}, {"FinishMeetingRecording", C.Finish}});
    ASSERT_TRUE(Service.Ready());
    std::string Result;
    CalendarCore::GWFinishMeetingRecording("meet1", Data, "/rec/m1.mp3", Result);
    EXPECT_EQ(Result, C.Result);
    // The calls are compared as a whole list, so their order counts too, and the logout must come
    // last even after a refused substitution.
    std::vector<std::string> Expected = {Login, "SubstituteUser(sid1|org@example.com)"};
    if (C.Asked) Expected.push_back("FinishMeetingRecording(sid1|meet1|ev1|/rec/m1.mp3)");
    Expected.push_back("LogoutUser(sid1)");
    EXPECT_EQ(Service.Calls(), Expected);
  }
  // A refused login stops the chain without a logout.
  TTestGroupwareService Refusing(std::map<std::string, std::string>{{"LoginUser", ""}});
  ASSERT_TRUE(Refusing.Ready());
  std::string Result;
  CalendarCore::GWFinishMeetingRecording("meet1", Data, "/rec/m1.mp3", Result);
  EXPECT_EQ(Result, "result=0");
  EXPECT_EQ(Refusing.Calls(), std::vector<std::string>{Login});
}

TEST_F(HooksTest, ReminderCallbackWithoutDataOrWithoutANextOccurrenceAnswersZero) {
  EXPECT_EQ(ReminderCallback(nullptr), 0);
  VersitConvertUnit::TReminderCallbackData D;
  D.ItemID = "nosuchevent";
  D.GroupSessID = "unknown-session";
  EXPECT_EQ(ReminderCallback(&D), 0);
}

TEST_F(HooksTest, ReminderCallbackAnswersTheNextStartWithinAYearFromTomorrow) {
  const std::string SID = GWAPIUnit::LoginUser("jane@example.com", "JanePass", "", "", nullptr);
  const std::string Group = GWAPIUnit::OpenGroup(SID, "", "", 0);
  const std::string Calendar = GWAPIUnit::OpenFolder(Group, "Calendar", false);
  ASSERT_FALSE(Calendar.empty());
  // Day numbers are whole Julian days, so adding 1 gives the next calendar day.
  const int32_t Tomorrow = SystemUnit::GregorianToJD(rtl::Now()) + 1;
  // Times are minutes after midnight: 600 is 10:00 and the event ends at 660, 11:00. A start of -1
  // means no time of day, and the end then stays -1 as well.
  auto Event = [&](int32_t Day, int32_t Minutes) {
    const std::string P = "EvnTitle=t&EvnClass=E&EvnStartDate=" + std::to_string(Day) +
                          "&EvnEndDate=" + std::to_string(Day) + "&EvnStartTime=" + std::to_string(Minutes) +
                          "&EvnEndTime=" + std::to_string(Minutes < 0 ? Minutes : Minutes + 60) + "&";
    return GWAPIUnit::AddEventInfo(Calendar, P, "", "", "");
  };
  struct TCase {
    int32_t Day, Minutes;
    double Expected;
  };
  // Ten days ahead at 10:00 gives the date plus 600 / 1440, about 0.4167 of a day. The event
  // without a time gives the bare date, and the one 400 days ahead lies beyond the year and gives
  // 0.
  for (const TCase& C : {TCase{Tomorrow + 10, 600, SystemUnit::JDToGregorian(Tomorrow + 10) + 600.0 / 1440},
                         TCase{Tomorrow + 20, -1, SystemUnit::JDToGregorian(Tomorrow + 20)},
                         TCase{Tomorrow + 400, 600, 0}}) {
    const std::string ID = Event(C.Day, C.Minutes);
    ASSERT_FALSE(ID.empty());
    VersitConvertUnit::TReminderCallbackData D;
    D.ItemID = ID;
    D.GroupSessID = Calendar;
    // The values are in days, so the tolerance is under a tenth of a second: enough for rounding,
    // too small to hide a wrong minute.
    EXPECT_NEAR(ReminderCallback(&D), C.Expected, 1e-6) << C.Day - Tomorrow << " days from tomorrow";
  }
}

}  // namespace
