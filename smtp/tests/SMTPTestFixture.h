#pragma once
// A temporary server root for the delivery engine's tests (the accounts'
// fixture with the queue folders of the engine) and a wall clock the test
// sets.

#include <string>

#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/DateUtils.h"

namespace smtp_test {

/// The wall clock of a test: UTC now is `Value` while the object lives.
class TTestClock {
 public:
  explicit TTestClock(double UTC) : Old(rtl::SetClockSource(&Read)) { Value = UTC; }
  ~TTestClock() { rtl::SetClockSource(Old); }
  TTestClock(const TTestClock&) = delete;
  TTestClock& operator=(const TTestClock&) = delete;
  static void Set(double UTC) { Value = UTC; }

 private:
  static double Read() { return Value; }
  static inline double Value = 0;
  rtl::TClockSource Old;
};

class SMTPTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    SavedOutgoing = CommandUnit::OutgoingPath;
    SavedRetry = CommandUnit::RetryPath;
    CommandUnit::OutgoingPath = Root + "queue/outgoing/";
    CommandUnit::RetryPath = Root + "queue/retry/";
  }
  void TearDown() override {
    CommandUnit::OutgoingPath = SavedOutgoing;
    CommandUnit::RetryPath = SavedRetry;
    AccountTest::TearDown();
  }
  std::string SavedOutgoing, SavedRetry;
};

}  // namespace smtp_test
