// The request/response client: its answer slots and frames on their own,
// then whole clients against a test service that serves the request and
// response streams on our pipe server (in a thread of this process, or in a
// second process that is killed while a request waits).

#include "core/FastServiceComunication.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ServicesFuncUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/PipeUnit.h"
#include "core/SocketsUnit.h"
#include "core/tests/PipeTestServer.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/ThreadOS.h"

namespace {

namespace fs = std::filesystem;
using namespace FastServiceComunication;
using PipeTransportUnit::TPipe;
using PipeTransportUnit::TPipeServer;
using ServicesFuncUnit::stSMTP;

// ---- Answer slots and frames ---------------------------------------------------------------------

TEST(ResponseQueueTest, AnswerBeforeWaitStaysAndIsCollectedOnce) {
  TResponseQueue Q;
  ASSERT_TRUE(Q.InitWork("7"));
  EXPECT_FALSE(Q.InitWork("7"));  // an id is registered once
  EXPECT_TRUE(Q.FinishWork("7", "early"));
  std::string Data;
  EXPECT_TRUE(Q.WaitForResponse("7", Data));
  EXPECT_EQ(Data, "early");
  // Collected: the id is gone, a late duplicate answer is dropped.
  EXPECT_EQ(Q.RegisteredCount(), 0);
  EXPECT_FALSE(Q.FinishWork("7", "late"));
  EXPECT_FALSE(Q.WaitForResponse("7", Data));
  EXPECT_FALSE(Q.FinishWork("never-registered", "x"));
  // The slot went back to the pool.
  EXPECT_EQ(Q.SpareCount(), ResponseItemCacheSize);
}

TEST(ResponseQueueTest, SecondWaiterFailsWhileTheFirstWaits) {
  TResponseQueue Q;
  Q.ResponseTimeOut = 60000;
  ASSERT_TRUE(Q.InitWork("1"));
  auto Wait = [&Q] {
    return std::async(std::launch::async, [&Q] {
      std::string Data;
      return Q.WaitForResponse("1", Data) ? Data : std::string("<refused>");
    });
  };
  auto A = Wait(), B = Wait();
  // Whichever came second is refused at once; the first still waits.
  std::future<std::string>* First = nullptr;
  while (!First) {
    if (A.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) First = &B;
    else if (B.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) First = &A;
  }
  std::future<std::string>& Second = First == &A ? B : A;
  EXPECT_EQ(Second.get(), "<refused>");
  EXPECT_TRUE(Q.FinishWork("1", "answer"));
  EXPECT_EQ(First->get(), "answer");
}

TEST(ResponseQueueTest, GivingUpEndsWaitsButKeepsAnswersThatCame) {
  TResponseQueue Q;
  Q.ResponseTimeOut = 60000;
  ASSERT_TRUE(Q.InitWork("done"));
  ASSERT_TRUE(Q.InitWork("pending"));
  ASSERT_TRUE(Q.FinishWork("done", "kept"));
  auto Waiter = std::async(std::launch::async, [&] {
    std::string Data;
    return Q.WaitForResponse("pending", Data);
  });
  while (Waiter.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    Q.FailAll();  // until the waiter has seen it
  }
  EXPECT_FALSE(Waiter.get());
  EXPECT_FALSE(Q.FinishWork("pending", "too late"));
  std::string Data;
  EXPECT_TRUE(Q.WaitForResponse("done", Data));
  EXPECT_EQ(Data, "kept");
  EXPECT_EQ(Q.RegisteredCount(), 0);
  // With no response stream after a failed open, a new wait fails at once;
  // a stream that opens lets waits wait again.
  Q.StreamDown(false);
  ASSERT_TRUE(Q.InitWork("x"));
  EXPECT_FALSE(Q.WaitForResponse("x", Data));
  Q.StreamUp();
  ASSERT_TRUE(Q.InitWork("y"));
  ASSERT_TRUE(Q.FinishWork("y", "ok"));
  EXPECT_TRUE(Q.WaitForResponse("y", Data));
}

TEST(ResponseQueueTest, AnAnswerThatNeverComesEndsTheWait) {
  TResponseQueue Q;
  Q.ResponseTimeOut = 100;
  ASSERT_TRUE(Q.InitWork("slow"));
  std::string Data = "unchanged";
  EXPECT_FALSE(Q.WaitForResponse("slow", Data));
  EXPECT_EQ(Data, "unchanged");
  EXPECT_EQ(Q.RegisteredCount(), 0);
  EXPECT_FALSE(Q.FinishWork("slow", "after the bound"));
}

TEST(ResponseFrameTest, IdAndAnswerAreSplitAtTheSeparator) {
  struct TCase {
    const char* Frame;
    bool Ok;
    const char* Id;
    const char* Answer;
  };
  const TCase Cases[] = {
      {"123_answer", true, "123", "answer"},
      {"  123 _  answer with blanks  ", true, "123", "answer with blanks"},
      {"123_first_second", true, "123", "first"},
      {"123_", true, "123", ""},
      {"no separator", false, "", ""},
      {"_orphan", false, "", ""},
      {"", false, "", ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Frame);
    std::string Id, Answer;
    EXPECT_EQ(SplitResponseFrame(C.Frame, Id, Answer), C.Ok);
    EXPECT_EQ(Id, C.Id);
    EXPECT_EQ(Answer, C.Answer);
  }
}

TEST(RequestQueueTest, FirstInFirstOutAndTheEventFollowsTheQueue) {
  TRequestQueue Q;
  EXPECT_FALSE(Q.Event.WaitFor(0));
  Q.InitWork("1", "a");
  Q.InitWork("2", "b");
  EXPECT_TRUE(Q.Event.WaitFor(0));
  auto E1 = Q.Pop();
  auto E2 = Q.Pop();
  ASSERT_TRUE(E1 && E2);
  EXPECT_EQ(E1->RequestId + E1->RequestData + E2->RequestId + E2->RequestData, "1a2b");
  EXPECT_TRUE(Q.Event.WaitFor(0));  // reset only by the Pop that finds nothing
  EXPECT_EQ(Q.Pop(), nullptr);
  EXPECT_FALSE(Q.Event.WaitFor(0));
}

TEST(SingleComClientTest, RequestIdsDifferInTheCounter) {
  TSingleComClient Client(stSMTP, "", "id", 0);  // no threads
  const std::string Self = std::to_string(reinterpret_cast<uintptr_t>(&Client));
  const std::string Thread = std::to_string(rtl::OSCurrentThreadId());
  EXPECT_EQ(Client.GenerateRequestId(), Self + "1" + Thread);
  std::string Id;
  Client.SendRequest("data", Id);
  EXPECT_EQ(Id, Self + "2" + Thread);
  EXPECT_EQ(Client.ResponseQueue->RegisteredCount(), 1);
  auto Queued = Client.RequestQueue->Pop();
  ASSERT_TRUE(Queued);
  EXPECT_EQ(Queued->RequestId, Id);
  EXPECT_EQ(Queued->RequestData, "data");
}

TEST(SendingThreadTest, TheSocketFormSendsOneSocketStringPerRequest) {
  int Pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
  SocketsUnit::TCustomWinSocket Socket(Pair[0]);
  TRequestQueue Requests;
  TResponseQueue Responses;
  // No server root: the thread's own pipe loop finds no service and idles.
  auto Thread = ThreadTools::MakeSafeThread<TSendingThread>(&Requests, &Responses, stSMTP, "", "id");
  ASSERT_TRUE(Thread->SendRequest(Socket, TRequestQueuElement("42", "a_b")));
  char Got[16] = {};
  size_t Have = 0;
  while (Have < 10) {
    const ssize_t N = ::read(Pair[1], Got + Have, sizeof Got - Have);
    ASSERT_GT(N, 0);
    Have += static_cast<size_t>(N);
  }
  EXPECT_EQ(std::string(Got, Have), std::string("\x06\0\0\0" "42_a_b", 10));
  ::close(Pair[1]);
}

// ---- Whole clients against a test service ---------------------------------------------------------

class ComClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Tmpl[] = "/tmp/fastcom_XXXXXX";
    Root = mkdtemp(Tmpl);
    Root += "/";
    Saved = CommandUnit::InstallPath;
    CommandUnit::InstallPath = Root;
  }
  void TearDown() override {
    CommandUnit::InstallPath = Saved;
    fs::remove_all(Root);
  }
  std::string Root, Saved;
};

/// The serving side of the streams on a pipe server: takes request and
/// response streams as clients open them, reads request frames, and
/// answers "re:" + the data once Batch requests are in (or none came for a
/// while), in the reverse order of their arrival and alternating over the
/// response streams, once two are open. A request "silent" is never
/// answered.
class TTestService {
 public:
  TTestService(TPipeServer& Server, size_t Batch) : FServer(Server), FBatch(Batch) {
    FAccept = std::thread([this] { AcceptLoop(); });
    FResponder = std::thread([this] { RespondLoop(); });
  }
  ~TTestService() {
    FStop = true;
    FChanged.notify_all();
    FAccept.join();
    FResponder.join();
    for (auto& T : FReaders) T.join();
  }

  /// Closes every response stream (the clients' reads see the break).
  void BreakResponseStreams() {
    std::lock_guard<std::mutex> L(FLock);
    FResponseStreams.clear();
  }
  /// Waits until the request Data has arrived.
  bool WaitForRequest(const std::string& Data) {
    std::unique_lock<std::mutex> L(FLock);
    return FChanged.wait_for(L, std::chrono::seconds(10), [&] { return FSeen.count(Data) > 0; });
  }
  /// Waits until Count response streams are open.
  bool WaitForResponseStreams(size_t Count) {
    std::unique_lock<std::mutex> L(FLock);
    return FChanged.wait_for(L, std::chrono::seconds(10), [&] { return FResponseStreams.size() >= Count; });
  }

  /// Waits until Count request streams are open.
  bool WaitForRequestStreams(int Count) {
    std::unique_lock<std::mutex> L(FLock);
    return FChanged.wait_for(L, std::chrono::seconds(10), [&] { return RequestStreams >= Count; });
  }
  /// What the service saw, read under its lock.
  struct TSeen {
    std::vector<std::string> ArrivalOrder, AnswerOrder;  // request data
    std::map<size_t, int> AnswersPerStream;
    std::set<std::string> ClientIds;
  };
  TSeen Seen() {
    std::lock_guard<std::mutex> L(FLock);
    return {ArrivalOrder, AnswerOrder, AnswersPerStream, ClientIds};
  }

 private:
  std::vector<std::string> ArrivalOrder, AnswerOrder;
  std::map<size_t, int> AnswersPerStream;
  std::set<std::string> ClientIds;
  int RequestStreams = 0;

  void AcceptLoop() {
    while (!FStop) {
      std::unique_ptr<TPipe> P = FServer.Accept(20, 2000);
      if (!P) continue;
      PipeUnit::TServicePipeRequest Request;
      if (!PipeUnit::ReadServicePipeRequest(*P, Request, nullptr)) continue;
      if (!PipeUnit::AnswerServicePipeCommand(*P, "1", nullptr)) continue;
      std::lock_guard<std::mutex> L(FLock);
      ClientIds.insert(Request.Payload);
      if (Request.CommandID == PipeUnit::PipeCommandRequestStream) {
        ++RequestStreams;
        std::shared_ptr<TPipe> Shared(std::move(P));
        FReaders.emplace_back([this, Shared] { ReadLoop(*Shared); });
      } else if (Request.CommandID == PipeUnit::PipeCommandResponseStream) {
        FResponseStreams.push_back(std::move(P));
      }
      FChanged.notify_all();
    }
  }
  void ReadLoop(TPipe& P) {
    std::string Frame;
    while (!FStop) {
      const int Ready = rtl::PollReadable(P.PipeHandle, 20);
      if (Ready == 0) continue;
      if (Ready < 0 || !P.ReadLenStr(Frame, nullptr)) return;
      std::lock_guard<std::mutex> L(FLock);
      FPending.push_back(Frame);
      const std::string Data = Frame.substr(Frame.find('_') + 1);
      ArrivalOrder.push_back(Data);
      FSeen.insert(Data);
      FChanged.notify_all();
    }
  }
  void RespondLoop() {
    std::unique_lock<std::mutex> L(FLock);
    size_t Next = 0;
    auto Since = std::chrono::steady_clock::now();
    while (!FStop) {
      FChanged.wait_for(L, std::chrono::milliseconds(10));
      if (FPending.empty() || FResponseStreams.size() < 2) {
        Since = std::chrono::steady_clock::now();
        continue;
      }
      // A smaller batch goes out once it has waited a while.
      if (FPending.size() < FBatch && std::chrono::steady_clock::now() - Since < std::chrono::milliseconds(300))
        continue;
      Since = std::chrono::steady_clock::now();
      std::vector<std::string> Take(FPending.rbegin(), FPending.rend());
      FPending.clear();
      for (const std::string& Frame : Take) {
        const size_t Cut = Frame.find('_');
        const std::string Id = Frame.substr(0, Cut), Data = Frame.substr(Cut + 1);
        if (Data == "silent") continue;
        const size_t Stream = Next++ % FResponseStreams.size();
        AnswerOrder.push_back(Data);
        ++AnswersPerStream[Stream];
        FResponseStreams[Stream]->WriteLenStr(" " + Id + " _re:" + Data, nullptr);
      }
    }
  }

  TPipeServer& FServer;
  size_t FBatch;
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::unique_ptr<TPipe>> FResponseStreams;
  std::vector<std::string> FPending;
  std::set<std::string> FSeen;
  std::vector<std::thread> FReaders;
  std::thread FAccept, FResponder;
};

TEST_F(ComClientServiceTest, AnswersThatComeOutOfOrderFindTheirRequests) {
  TPipeServer Server(ServicesFuncUnit::GetServiceName(stSMTP), 8);
  ASSERT_TRUE(Server.Success);
  TTestService Service(Server, 3);
  TMultiComClient Multi;
  ASSERT_EQ(Multi.ClientId.size(), 32u);
  std::string A, B, C;
  Multi.SendRequest("first", ServicesFuncUnit::stIM, "", A);
  Multi.SendRequest("second", ServicesFuncUnit::stIM, "", B);
  Multi.SendRequest("third", ServicesFuncUnit::stIM, "", C);
  ASSERT_FALSE(A.empty());
  std::string Answer;
  ASSERT_TRUE(Multi.WaitForResponse(A, ServicesFuncUnit::stIM, "", Answer));
  EXPECT_EQ(Answer, "re:first");
  ASSERT_TRUE(Multi.WaitForResponse(B, ServicesFuncUnit::stIM, "", Answer));
  EXPECT_EQ(Answer, "re:second");
  ASSERT_TRUE(Multi.WaitForResponse(C, ServicesFuncUnit::stIM, "", Answer));
  EXPECT_EQ(Answer, "re:third");
  // The service answered them in the reverse order of their arrival (over
  // two request streams that order is not always the order sent), over both
  // response streams.
  const TTestService::TSeen Seen = Service.Seen();
  ASSERT_EQ(Seen.ArrivalOrder.size(), 3u);
  EXPECT_EQ(Seen.AnswerOrder, std::vector<std::string>(Seen.ArrivalOrder.rbegin(), Seen.ArrivalOrder.rend()));
  EXPECT_EQ(Seen.AnswersPerStream.size(), 2u);
  // Every stream was opened with the process's client id.
  EXPECT_TRUE(Service.WaitForRequestStreams(ClientWorkerCount));
  EXPECT_EQ(Service.Seen().ClientIds, std::set<std::string>{Multi.ClientId});
  // Collected: nothing stays registered.
  EXPECT_EQ(Multi.GetClient(ServicesFuncUnit::stIM, "")->ResponseQueue->RegisteredCount(), 0);
}

TEST_F(ComClientServiceTest, ManyThreadsRequestAtOnce) {
  TPipeServer Server(ServicesFuncUnit::GetServiceName(stSMTP), 8);
  ASSERT_TRUE(Server.Success);
  TTestService Service(Server, 5);
  TSingleComClient Client(stSMTP, "", "many", ClientWorkerCount, 20000);
  constexpr int Threads = 8, PerThread = 25;
  std::atomic<int> Right{0};
  std::vector<std::thread> Callers;
  for (int T = 0; T < Threads; ++T)
    Callers.emplace_back([&, T] {
      for (int R = 0; R < PerThread; ++R) {
        const std::string Data = "t" + std::to_string(T) + "r" + std::to_string(R);
        std::string Id, Answer;
        Client.SendRequest(Data, Id);
        if (Client.WaitForResponse(Id, Answer) && Answer == "re:" + Data) ++Right;
      }
    });
  for (auto& C : Callers) C.join();
  EXPECT_EQ(Right.load(), Threads * PerThread);
  EXPECT_EQ(Client.ResponseQueue->RegisteredCount(), 0);
}

TEST_F(ComClientServiceTest, ABrokenResponseStreamEndsEveryWaitAtOnce) {
  TPipeServer Server(ServicesFuncUnit::GetServiceName(stSMTP), 8);
  ASSERT_TRUE(Server.Success);
  TTestService Service(Server, 1);
  // A bound far above what the test may take: only the break can end the waits.
  TSingleComClient Client(stSMTP, "", "broken", ClientWorkerCount, 600000);
  ASSERT_TRUE(Service.WaitForResponseStreams(2));
  std::string Id1, Id2;
  Client.SendRequest("silent", Id1);
  Client.SendRequest("silent", Id2);
  ASSERT_TRUE(Service.WaitForRequest("silent"));
  auto Wait = [&](const std::string& Id) {
    return std::async(std::launch::async, [&Client, Id] {
      std::string Answer;
      return Client.WaitForResponse(Id, Answer);
    });
  };
  auto W1 = Wait(Id1), W2 = Wait(Id2);
  Service.BreakResponseStreams();
  ASSERT_EQ(W1.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(W2.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(W1.get());
  EXPECT_FALSE(W2.get());
  EXPECT_EQ(Client.ResponseQueue->RegisteredCount(), 0);
  // The streams are opened again and the client serves on.
  ASSERT_TRUE(Service.WaitForResponseStreams(2));
  std::string Id, Answer;
  Client.SendRequest("again", Id);
  ASSERT_TRUE(Client.WaitForResponse(Id, Answer));
  EXPECT_EQ(Answer, "re:again");
}

TEST_F(ComClientServiceTest, AServiceProcessThatDiesEndsTheWait) {
  auto Child = std::make_unique<PipeTest::TChildPipeServer>(ServicesFuncUnit::GetServiceName(stSMTP), 8, Root + "record",
                                   [](PipeTest::TChildContext& C) {
                                     TTestService Service(C.Server, 1);
                                     if (Service.WaitForRequest("silent")) C.Append("got it");
                                     C.WaitGoAhead();  // until killed
                                     return 0;
                                   });
  ASSERT_TRUE(Child->Ready());
  TSingleComClient Client(stSMTP, "", "dies", ClientWorkerCount, 600000);
  std::string Id;
  Client.SendRequest("silent", Id);
  auto W = std::async(std::launch::async, [&] {
    std::string Answer;
    return Client.WaitForResponse(Id, Answer);
  });
  for (int I = 0; I < 1000 && Child->Recorded().empty(); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(Child->Recorded(), "got it");
  Child.reset();  // kills the service process
  ASSERT_EQ(W.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(W.get());
  // With the service gone, a new request fails without waiting for the bound.
  Client.SendRequest("more", Id);
  auto W2 = std::async(std::launch::async, [&] {
    std::string Answer;
    return Client.WaitForResponse(Id, Answer);
  });
  ASSERT_EQ(W2.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(W2.get());
}

TEST_F(ComClientServiceTest, ARequestWhoseAnswerNeverComesEndsAtTheBound) {
  TPipeServer Server(ServicesFuncUnit::GetServiceName(stSMTP), 8);
  ASSERT_TRUE(Server.Success);
  TTestService Service(Server, 1);
  TSingleComClient Client(stSMTP, "", "bound", ClientWorkerCount, 300);
  std::string Silent, Answered, Answer;
  Client.SendRequest("silent", Silent);
  Client.SendRequest("answered", Answered);
  EXPECT_FALSE(Client.WaitForResponse(Silent, Answer));
  ASSERT_TRUE(Client.WaitForResponse(Answered, Answer));
  EXPECT_EQ(Answer, "re:answered");
  EXPECT_EQ(Client.ResponseQueue->RegisteredCount(), 0);
}

TEST_F(ComClientServiceTest, ClientsAreKeptPerTarget) {
  TMultiComClient Multi;
  TMultiComClient Other;
  EXPECT_NE(Multi.ClientId, Other.ClientId);
  // No service: the streams can not be opened, so requests fail at once.
  Multi.ResponseTimeOut = 600000;
  TSingleComClient* Local = Multi.GetClient(ServicesFuncUnit::stIM, "");
  ASSERT_TRUE(Local);
  EXPECT_EQ(Multi.GetClient(ServicesFuncUnit::stIM, ""), Local);
  TSingleComClient* Remote = Multi.GetClient(ServicesFuncUnit::stIM, "mail.example.com");
  EXPECT_NE(Remote, Local);
  EXPECT_EQ(Multi.GetClient(ServicesFuncUnit::stIM, "MAIL.example.com"), Remote);
  EXPECT_NE(Multi.GetClient(ServicesFuncUnit::stCalendar, "mail.example.com"), Remote);
  EXPECT_EQ(Local->SendingThreads.size(), static_cast<size_t>(ClientWorkerCount));
  EXPECT_EQ(Local->ClientId, Multi.ClientId);
  EXPECT_EQ(Remote->TargetHost, "mail.example.com");
  std::string Id, Answer;
  Multi.SendRequest("x", ServicesFuncUnit::stIM, "", Id);
  ASSERT_FALSE(Id.empty());
  EXPECT_FALSE(Multi.WaitForResponse(Id, ServicesFuncUnit::stIM, "", Answer));
  // A kind outside the service kinds has no client.
  const auto Outside = static_cast<ServicesFuncUnit::TServiceType>(ServiceTypeCount);
  EXPECT_EQ(Multi.GetClient(Outside, ""), nullptr);
  Multi.SendRequest("x", Outside, "", Id);
  EXPECT_TRUE(Id.empty());
  EXPECT_FALSE(Multi.WaitForResponse("1", Outside, "", Answer));
}

}  // namespace
