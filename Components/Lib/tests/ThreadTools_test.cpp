/*
 * Exercises thread start, suspension, termination, exception keeping, main-thread calls and
 * self-deletion, then the timeout helpers. Small subclasses record what their bodies did, in
 * atomics where another thread may look while the body runs. The usual path is to build a thread
 * with MakeSafeThread, attach handlers while it is still suspended, call Resume, and read the
 * results after WaitFor. Some cases skip Resume or WaitFor on purpose, to show what the destructor
 * does alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Components/Lib/ThreadTools.h"
#include "Components/Lib/TimeOut.h"
#include "platform/rtl/ThreadOS.h"

using namespace ThreadTools;
using namespace std::chrono_literals;

namespace {

// Sets its fields only after the base constructor, slowly, so that a body
// started too early would see them unset.
class TLateFieldsThread : public TSafeThread {
 public:
  explicit TLateFieldsThread(bool CreateSuspended) : TSafeThread(CreateSuspended) {
    std::this_thread::sleep_for(20ms);
    FMarker = 42;
    FText = "ready";
  }
  // Three outcomes can be told apart: -1 means the body never ran, 0 that it ran before the
  // constructor set FMarker, 42 that it started in time.
  std::atomic<int> SeenMarker{-1};
  // Not atomic, so it may be read only after WaitFor has returned.
  std::string SeenText;
  std::atomic<bool> Ran{false};

 protected:
  void Execute() override {
    Ran = true;
    SeenMarker = FMarker;
    SeenText = FText;
  }

 private:
  int FMarker = 0;
  std::string FText;
};

// Runs a callable as the thread body and hands it the thread itself, so that a lambda can set the
// return value or poll Terminated, which is made public here.
class TFunctionThread : public TSafeThread {
 public:
  TFunctionThread(bool CreateSuspended, std::function<void(TFunctionThread&)> Body)
      : TSafeThread(CreateSuspended), FBody(std::move(Body)) {}
  // Set before FBody is called: tests spin on it to know the body was entered, and it stays false
  // when the body was skipped.
  std::atomic<bool> Ran{false};
  using TSafeThread::Terminated;

 protected:
  void Execute() override {
    Ran = true;
    FBody(*this);
  }

 private:
  std::function<void(TFunctionThread&)> FBody;
};

}  // namespace

TEST(ThreadTools, BodyStartsOnlyAfterTheWholeConstructor) {
  for (bool suspended : {false, true}) {
    auto thread = MakeSafeThread<TLateFieldsThread>(suspended);
    if (suspended) {
      // Gives a body that wrongly started time to show itself before Ran is checked.
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(thread->Ran.load()) << "a suspended thread ran before Resume";
      EXPECT_TRUE(thread->Suspended());
      thread->Resume();
      EXPECT_FALSE(thread->Suspended());
    }
    thread->WaitFor();
    EXPECT_EQ(thread->SeenMarker.load(), 42) << suspended;
    EXPECT_EQ(thread->SeenText, "ready") << suspended;
  }
  // Constructed directly, without AfterConstruction: it waits for Resume.
  TLateFieldsThread direct(false);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(direct.Ran.load());
  direct.Resume();
  direct.WaitFor();
  EXPECT_EQ(direct.SeenMarker.load(), 42);
}

TEST(ThreadTools, NeverStartedThreadEndsWithoutRunningItsBody) {
  // Both outlive the inner block, because the handler still runs while the thread is being
  // destroyed.
  std::atomic<int> terminations{0};
  std::atomic<bool> ran{false};
  {
    auto thread = MakeSafeThread<TFunctionThread>(true, [&](TFunctionThread&) { ran = true; });
    thread->SetOnTerminate([&](TSafeThread&) { ++terminations; });
  }  // destroyed without Resume: must not hang
  EXPECT_FALSE(ran.load());
  // The handler fires exactly once even though the body was skipped.
  EXPECT_EQ(terminations.load(), 1);

  auto waiting = MakeSafeThread<TFunctionThread>(true, [&](TFunctionThread&) { ran = true; });
  EXPECT_THROW(waiting->WaitFor(), EThread);  // nobody would ever start it
  waiting->Terminate();
  waiting->WaitFor();  // terminated: it ends at once
  EXPECT_FALSE(waiting->Ran.load());
  EXPECT_TRUE(waiting->Finished());
}

TEST(ThreadTools, EscapedExceptionIsKept) {
  std::atomic<bool> terminated{false};
  auto thread = MakeSafeThread<TFunctionThread>(true, [](TFunctionThread& self) {
    // Set before the throw: the 7 must survive the exception, which WaitFor does not rethrow but
    // leaves in FatalException.
    self.SetReturnValue(7);
    throw rtl::EConvertError("boom");
  });
  thread->SetOnTerminate([&](TSafeThread& sender) {
    EXPECT_EQ(&sender, thread.get());
    terminated = true;
  });
  thread->Resume();
  EXPECT_EQ(thread->WaitFor(), 7);
  EXPECT_TRUE(terminated.load());
  // Must stop the test here, since rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(thread->FatalException());
  try {
    std::rethrow_exception(thread->FatalException());
  } catch (const rtl::EConvertError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }

  // A failing OnTerminate is kept too when the body did not fail.
  auto second = MakeSafeThread<TFunctionThread>(true, [](TFunctionThread&) {});
  second->SetOnTerminate([](TSafeThread&) { throw std::runtime_error("handler"); });
  second->Resume();
  second->WaitFor();
  EXPECT_TRUE(second->FatalException());
}

TEST(ThreadTools, TerminateStopsAPollingBodyAndDestructionStopsItToo) {
  auto thread = MakeSafeThread<TFunctionThread>(false, [](TFunctionThread& self) {
    while (!self.Terminated()) std::this_thread::sleep_for(1ms);
    self.SetReturnValue(3);
  });
  while (!thread->Ran) std::this_thread::yield();
  // Only reached once the body is running; terminating earlier could skip the body, and the 3
  // would never be set.
  thread->Terminate();
  EXPECT_TRUE(thread->IsTerminated());
  EXPECT_EQ(thread->WaitFor(), 3);
  EXPECT_EQ(thread->WaitFor(), 3);  // a second wait returns at once

  std::atomic<bool> stopped{false};
  {
    auto running = MakeSafeThread<TFunctionThread>(false, [&](TFunctionThread& self) {
      while (!self.Terminated()) std::this_thread::sleep_for(1ms);
      // Written after the loop, so seeing it true past the block proves that destruction waited
      // for the body to end.
      stopped = true;
    });
    while (!running->Ran) std::this_thread::yield();
  }  // the owner's deleter terminates and waits
  EXPECT_TRUE(stopped.load());
}

TEST(ThreadTools, WaitForOnTheMainThreadServesSynchronize) {
  ASSERT_TRUE(rtl::OSIsMainThread());
  std::atomic<bool> onMain{false};
  auto thread = MakeSafeThread<TFunctionThread>(false, [&](TFunctionThread&) {
    // The main thread is blocked in WaitFor by then, so this call can only run from inside that
    // wait.
    TSafeThread::Synchronize([&] { onMain = rtl::OSIsMainThread(); });
  });
  thread->WaitFor();
  EXPECT_TRUE(onMain.load());

  // An exception of the synchronised call reaches the calling thread.
  auto failing = MakeSafeThread<TFunctionThread>(false, [](TFunctionThread&) {
    TSafeThread::Synchronize([] { throw std::runtime_error("on main"); });
  });
  // The exception leaves Synchronize on the worker, escapes its body and is kept there; this wait
  // returns normally.
  failing->WaitFor();
  EXPECT_TRUE(failing->FatalException());
}

TEST(ThreadTools, SelfFreeingThreadFreesItself) {
  struct TSelfFreeing : TSafeThread {
    explicit TSelfFreeing(std::shared_ptr<std::promise<void>> Gone)
        : TSafeThread(true), FGone(std::move(Gone)) {}
    // Fulfilled by the destructor, so a ready future proves that the object was destroyed.
    ~TSelfFreeing() override { FGone->set_value(); }
    void Execute() override {}
    std::shared_ptr<std::promise<void>> FGone;
  };
  auto gone = std::make_shared<std::promise<void>>();
  auto future = gone->get_future();
  // A raw pointer, because an owning one would delete the object a second time. AfterConstruction
  // therefore has to be called by hand.
  auto* thread = new TSelfFreeing(gone);
  thread->SetFreeOnTerminate(true);
  thread->AfterConstruction();
  thread->Resume();  // the thread may free itself from here on
  // Uses only the future, as the thread pointer may already dangle; the limit turns a missing
  // deletion into a failure instead of a hang.
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
}

TEST(ThreadTools, ErrorsAndPriorities) {
  auto thread = MakeSafeThread<TFunctionThread>(true, [](TFunctionThread&) {});
  EXPECT_NE(thread->ThreadID(), 0u);
  // Created suspended counts 1, this call makes it 2 and Resume brings it back to 1;
  // SetSuspended(false) below releases the last one.
  thread->Suspend();  // before its start: counted
  thread->Resume();
  EXPECT_TRUE(thread->Suspended());  // still suspended once
  thread->SetPriority(tpLower);
  EXPECT_EQ(thread->GetPriority(), tpLower);
  // Sets the value behind the object's back, to show that GetPriority asks the system and reports
  // tpNormal for a value it cannot map.
  ASSERT_EQ(rtl::OSSetThreadPriority(thread->ThreadID(), -5), 0);  // not in the table
  EXPECT_EQ(thread->GetPriority(), tpNormal);
  thread->SetSuspended(false);
  thread->WaitFor();

  auto running = MakeSafeThread<TFunctionThread>(false, [](TFunctionThread& self) {
    while (!self.Terminated()) std::this_thread::sleep_for(1ms);
  });
  while (!running->Ran) std::this_thread::yield();
  try {
    running->Suspend();
    FAIL() << "a running thread cannot be suspended here";
  } catch (const EThread& e) {
    EXPECT_STREQ(e.what(), "Thread Error: Operation not supported (95)");
  }
  // The refused call must leave the suspended state unchanged.
  EXPECT_FALSE(running->Suspended());
}

TEST(ThreadTools, ThrowingDerivedConstructorDoesNotHang) {
  struct TFailing : TSafeThread {
    // The base is complete when this throws, so only its destructor runs; it must end the waiting
    // thread without calling Execute on the lost derived part.
    TFailing() : TSafeThread(false) { throw std::runtime_error("ctor"); }
    void Execute() override { ADD_FAILURE() << "body ran"; }
  };
  EXPECT_THROW(MakeSafeThread<TFailing>(), std::runtime_error);
}

TEST(ThreadTools, TimeOuts) {
  TimeOut::TTimeOut t;
  TimeOut::InitTimeOut(0, t);
  EXPECT_TRUE(TimeOut::ProceedTimeOut(t));
  TimeOut::InitTimeOut(3600000, t);
  EXPECT_FALSE(TimeOut::ProceedTimeOut(t));
  // Sleeping 60 ms against an interval of 20 leaves a wide margin for a coarse clock.
  TimeOut::InitTimeOut(20, t);
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(TimeOut::ProceedTimeOut(t));
}
