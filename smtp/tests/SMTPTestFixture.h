#pragma once
// A temporary server root for the delivery engine's tests (the accounts'
// fixture with the queue folders of the engine) and a wall clock the test
// sets.

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/ServiceManager.h"
#include "platform/rtl/SysUtils.h"
#include "testsupport/PipeTestService.h"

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

/// A service as the server's manager reports it: running, on a pipe of
/// the test, recording the calls and messages it gets.
class TRunningService {
 public:
  explicit TRunningService(const std::string& Root, ServicesFuncUnit::TServiceType Type) : Service(Type) {
    const std::string Folder = Root + "services/";
    rtl::SetServiceDatabasePath(Folder);
    Mgr = rtl::OpenSCManager(rtl::SC_MANAGER_ALL_ACCESS);
    const std::string Name = ServicesFuncUnit::GetServiceName(Type);
    Svc = rtl::CreateService(Mgr, Name, Name, rtl::SERVICE_ALL_ACCESS, rtl::SERVICE_WIN32_OWN_PROCESS,
                             rtl::SERVICE_AUTO_START, 1, "/bin/true", "", nullptr, u"", "", "");
    rtl::SERVICE_STATUS Running{};
    Running.dwCurrentState = rtl::SERVICE_RUNNING;
    const std::string Base = Folder + rtl::LowerCase(Name);
    std::ofstream(Base + ".status") << rtl::FormatStatusLine(Running) << "\n";
    std::ofstream(Base + ".pid") << getpid() << "\n";
  }
  ~TRunningService() {
    if (Svc) rtl::CloseServiceHandle(Svc);
    if (Mgr) rtl::CloseServiceHandle(Mgr);
    rtl::SetServiceDatabasePath("");
  }
  bool Ready() const { return Mgr && Svc && Service.Ready(); }
  /// The recorded calls once there are at least N (or after 10 s).
  std::vector<std::string> Calls(std::size_t N) {
    for (int i = 0; i < 1000 && Service.Calls().size() < N; ++i) ::usleep(10000);
    return Service.Calls();
  }
  testsupport::TPipeTestService Service;

 private:
  rtl::SC_HANDLE Mgr = nullptr, Svc = nullptr;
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
