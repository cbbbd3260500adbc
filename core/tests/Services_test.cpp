// The service host, the wrapper's mode choice and process termination, with
// the test service program (core/tests/svchost) run as a real process under
// the service manager of platform/rtl.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Components/Lib/ErrorLogUnit.h"
#include "core/ProcessUnit.h"
#include "core/Services.h"
#include "core/ServicesUnit.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/ServiceManager.h"
#include "testsupport/Files.h"

namespace fs = std::filesystem;

namespace {

// The build supplies the path as a string literal. It is used to run the program by hand and as
// the program path of installed services.
const char* const HostExe = ZANDREL_SVCHOST_EXE;

std::string ReadText(const std::string& Path) { return testsupport::ReadFileBytes(Path); }

// Drops empty lines, so a trailing newline adds no entry: "a\n\nb\n" gives "a" and "b".
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> R;
  std::stringstream S(Text);
  std::string L;
  while (std::getline(S, L))
    if (!L.empty()) R.push_back(L);
  return R;
}

// Runs the host with Args and waits (bounded) for its end; its output is
// gathered into Output.
uint32_t RunHost(const std::vector<std::string>& Args, std::string* Output = nullptr) {
  // The program path goes first, as the argument vector includes the program itself.
  std::vector<std::string> Argv{HostExe};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  int R = -1, W = -1;
  EXPECT_TRUE(rtl::CreatePipe(R, W));
  rtl::TSpawnOptions Options;
  Options.StdOutFd = W;
  Options.NullStdIn = true;
  int Error = 0;
  const int Pid = rtl::SpawnProcess(Argv, Options, Error);
  // The parent's copy of the write end must be closed before reading. Otherwise the pipe would
  // keep a writer after the host ends, and the loop would see no end of file and sit out its time
  // limit.
  rtl::CloseFd(W);
  EXPECT_GT(Pid, 0) << Error;
  std::string Out;
  char Buf[512];
  // The 20 seconds limit each wait for more output, not the whole run.
  while (rtl::PollReadable(R, 20000) == 1) {
    const long N = rtl::ReadFd(R, Buf, sizeof(Buf));
    if (N <= 0) break;
    Out.append(Buf, static_cast<size_t>(N));
  }
  rtl::CloseFd(R);
  uint32_t Code = 0;
  // A host that closed its output but does not end within another 20 seconds is terminated, so it
  // cannot outlive the call.
  if (rtl::WaitForProcess(Pid, 20000, Code) != 1) rtl::TerminateProcess(Pid, 999, Code);
  if (Output) *Output = Out;
  return Code;
}

// Gives each test its own service database and a manager handle on it. The test process and the
// host programs it spawns must use the same folder, because they meet through the pid, status and
// event files there.
class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char Template[] = "/tmp/svchost-test-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    FFolder = std::string(Template) + "/";
    // The environment variable carries the folder to spawned hosts, while SetServiceDatabasePath
    // below sets it for this process. Both are needed.
    setenv(rtl::ServiceDatabaseVariable, FFolder.c_str(), 1);
    // Clears what the surrounding environment or an earlier test may have left, so a host starts
    // with no controller named and with a single service.
    unsetenv(rtl::ServiceControllerVariable);
    unsetenv("SVCHOST_PAIR");
    rtl::SetServiceDatabasePath(FFolder);
    // Set for every test because StartFailuresEndWithAnError lowers the first limit to 300 ms.
    rtl::SetServiceTimeouts(10000, 10000);
    FManager = rtl::OpenSCManager(rtl::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(FManager, nullptr);
  }

  void TearDown() override {
    // Nothing the test started may outlive it.
    for (const char* Name : {"SvcHostA", "SvcHostB"}) {
      // Services the test did not install simply fail to open and are skipped.
      if (rtl::SC_HANDLE S = rtl::OpenService(FManager, Name, rtl::SERVICE_ALL_ACCESS)) {
        rtl::SERVICE_STATUS_PROCESS P;
        // Ends the process directly instead of sending a stop, so it works in whatever state the
        // test left the service. A process id of 0 means that none is running. This must come
        // before the folder is removed, since the manager finds the process through it.
        if (rtl::QueryServiceStatusEx(S, P) && P.dwProcessId != 0) rtl::OSTerminateProcess(P.dwProcessId);
        rtl::CloseServiceHandle(S);
      }
    }
    rtl::CloseServiceHandle(FManager);
    rtl::SetServiceDatabasePath("");
    unsetenv(rtl::ServiceDatabaseVariable);
    unsetenv("SVCHOST_PAIR");
    std::error_code EC;
    fs::remove_all(FFolder, EC);
  }

  // Demand start leaves starting to the test. The caller closes the returned handle.
  rtl::SC_HANDLE Install(std::string_view Name = "SvcHostA") {
    return rtl::CreateService(FManager, Name, Name, rtl::SERVICE_ALL_ACCESS, rtl::SERVICE_WIN32_OWN_PROCESS,
                              rtl::SERVICE_DEMAND_START, 1, HostExe, "", nullptr, u"", "", "");
  }

  // Waits (bounded) until the service reports State.
  bool WaitForState(rtl::SC_HANDLE S, uint32_t State) {
    // 1000 rounds of 10 ms give a limit of about ten seconds.
    for (int I = 0; I < 1000; ++I) {
      rtl::SERVICE_STATUS St;
      if (rtl::QueryServiceStatus(S, St) && St.dwCurrentState == State) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends the control and then waits for the state, because a delivered control does not mean the
  // transition is finished. A refused control returns false at once, without waiting.
  bool Control(rtl::SC_HANDLE S, uint32_t Code, uint32_t ThenState) {
    rtl::SERVICE_STATUS St;
    return rtl::ControlService(S, Code, St) && WaitForState(S, ThenState);
  }

  // The status log as "state/checkpoint" words.
  std::vector<std::string> StatusTrail(std::string_view Name = "svchosta") {
    std::vector<std::string> R;
    // The files carry the service name in lower case, hence the default argument. A line that does
    // not parse fails the test but does not stop the reading.
    for (const auto& L : Lines(ReadText(FFolder + std::string(Name) + ".statuslog"))) {
      rtl::SERVICE_STATUS S;
      EXPECT_TRUE(rtl::ParseStatusLine(L, S)) << L;
      // State 2 with check point 1 becomes "2/1".
      R.push_back(std::to_string(S.dwCurrentState) + "/" + std::to_string(S.dwCheckPoint));
    }
    return R;
  }

  // The host's event entries and its message boxes both arrive in this file, as source, type and
  // text separated by bars.
  std::string Events() { return ReadText(FFolder + "svchost.events"); }

  std::string FFolder;
  rtl::SC_HANDLE FManager = nullptr;
};

// Start, pause, interrogate, continue and stop a service process, with every
// report and its check point observed in order.
TEST_F(ServiceHostTest, ServiceProcessRunsThroughItsStates) {
  rtl::SC_HANDLE S = Install();
  ASSERT_NE(S, nullptr);
  ASSERT_TRUE(rtl::StartService(S)) << rtl::GetLastServiceError();
  ASSERT_TRUE(WaitForState(S, rtl::SERVICE_RUNNING));

  rtl::SERVICE_STATUS_PROCESS P;
  ASSERT_TRUE(rtl::QueryServiceStatusEx(S, P));
  const uint32_t Pid = P.dwProcessId;
  ASSERT_NE(Pid, 0u);
  // The service must run in a process of its own, not inside the test.
  EXPECT_NE(Pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(ReadText(FFolder + "svchosta.pid"), std::to_string(Pid) + "\n");
  // 7 is stop (1), pause and continue (2) and shutdown (4).
  EXPECT_EQ(P.dwControlsAccepted, 7u);
  EXPECT_EQ(Services::GetServiceProcessId(S), Pid);
  EXPECT_FALSE(Services::ServiceReallyStopped(Pid));

  rtl::SERVICE_STATUS St;
  // Starting a running service is refused and must leave the process alone; the status trail below
  // would show a second start.
  EXPECT_FALSE(rtl::StartService(S));
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_SERVICE_ALREADY_RUNNING);

  ASSERT_TRUE(Control(S, rtl::SERVICE_CONTROL_PAUSE, rtl::SERVICE_PAUSED));
  // Interrogation changes no state but makes the service report again, which is the second "7/0"
  // in the trail.
  ASSERT_TRUE(rtl::ControlService(S, rtl::SERVICE_CONTROL_INTERROGATE, St));
  EXPECT_EQ(St.dwCurrentState, rtl::SERVICE_PAUSED);
  ASSERT_TRUE(Control(S, rtl::SERVICE_CONTROL_CONTINUE, rtl::SERVICE_RUNNING));
  ASSERT_TRUE(Control(S, rtl::SERVICE_CONTROL_STOP, rtl::SERVICE_STOPPED));
  // The stopped state is reported while the process is still on its way out, so its end has to be
  // polled for separately.
  for (int I = 0; I < 1000 && !Services::ServiceReallyStopped(Pid); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Services::ServiceReallyStopped(Pid));
  EXPECT_FALSE(fs::exists(FFolder + "svchosta.pid"));

  // Start pending twice (check points 0, 1), running, pause pending, paused,
  // paused again for the interrogation, continue pending, running, stop
  // pending, stopped.
  const std::vector<std::string> Expected{"2/0", "2/1", "4/0", "6/0", "7/0", "7/0", "5/0", "4/0", "3/0", "1/0"};
  // Compares the complete log, so a missing, extra or reordered report fails even when the final
  // state is right.
  EXPECT_EQ(StatusTrail(), Expected);

  ASSERT_TRUE(rtl::QueryServiceStatusEx(S, P));
  EXPECT_EQ(P.dwCurrentState, rtl::SERVICE_STOPPED);
  EXPECT_EQ(P.dwProcessId, 0u);
  EXPECT_FALSE(rtl::ControlService(S, rtl::SERVICE_CONTROL_STOP, St));
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_SERVICE_NOT_ACTIVE);
  // A refused control still fills in the current status.
  EXPECT_EQ(St.dwCurrentState, rtl::SERVICE_STOPPED);
  rtl::CloseServiceHandle(S);
}

// Refusals and failing handlers put the status back and are logged with the
// action word or the custom code.
TEST_F(ServiceHostTest, RefusedAndFailingControlsRestoreTheStatus) {
  rtl::SC_HANDLE S = Install();
  ASSERT_NE(S, nullptr);
  // The start arguments select the misbehaviour: a pause handler that says no, a stop handler that
  // fails the first time, and a custom handler that fails.
  ASSERT_TRUE(rtl::StartService(S, {"refuse-pause", "fail-stop-once", "fail-custom"}));
  ASSERT_TRUE(WaitForState(S, rtl::SERVICE_RUNNING));
  rtl::SERVICE_STATUS St;
  ASSERT_TRUE(rtl::ControlService(S, rtl::SERVICE_CONTROL_PAUSE, St));
  // 200 lies in the range 128 to 255 that Windows leaves to services for their own codes. The call
  // succeeds although the handler fails, because success means only that the control was
  // delivered.
  ASSERT_TRUE(rtl::ControlService(S, 200, St));
  ASSERT_TRUE(rtl::ControlService(S, rtl::SERVICE_CONTROL_STOP, St));
  // The failed stop went back to running; the second stop ends the service.
  for (int I = 0; I < 1000 && Events().find("on stop") == std::string::npos; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The service was also running before the failed stop, so this wait alone could pass too early.
  // The loop above first waits for the logged failure.
  ASSERT_TRUE(WaitForState(S, rtl::SERVICE_RUNNING));
  ASSERT_TRUE(Control(S, rtl::SERVICE_CONTROL_STOP, rtl::SERVICE_STOPPED));

  // Refused pause and failed custom control: back to running; failed stop:
  // back to running; then the stop that works.
  const std::vector<std::string> Expected{"2/0", "2/1", "4/0", "6/0", "4/0", "4/0",
                                          "3/0", "4/0", "3/0", "1/0"};
  // Read in groups after the start: "6/0", "4/0" is the refused pause, the next "4/0" the custom
  // code, "3/0", "4/0" the failed stop, and "3/0", "1/0" the stop that works.
  EXPECT_EQ(StatusTrail(), Expected);
  const std::string E = Events();
  EXPECT_NE(E.find("SvcHostA|1|Service failed in custom message(200): boom\n"), std::string::npos) << E;
  EXPECT_NE(E.find("SvcHostA|1|Service failed on stop: boom\n"), std::string::npos) << E;

  // Codes the service does not take.
  ASSERT_TRUE(rtl::StartService(S));
  ASSERT_TRUE(WaitForState(S, rtl::SERVICE_RUNNING));
  // This run was started without arguments, so its handlers behave. 77 is below the custom range,
  // so the manager refuses it although the service is running.
  EXPECT_FALSE(rtl::ControlService(S, 77, St));
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_INVALID_SERVICE_CONTROL);
  ASSERT_TRUE(Control(S, rtl::SERVICE_CONTROL_STOP, rtl::SERVICE_STOPPED));
  rtl::CloseServiceHandle(S);
}

TEST_F(ServiceHostTest, StartFailuresEndWithAnError) {
  // A service whose start handler says no: start pending, then stopped.
  rtl::SC_HANDLE S = Install();
  // The start call itself succeeds because the process came up; the refusal shows only in the
  // reported status.
  ASSERT_TRUE(rtl::StartService(S, {"no-start"}));
  ASSERT_TRUE(WaitForState(S, rtl::SERVICE_STOPPED));
  // Waits for the third report to reach the log, so the comparison does not depend on how the log
  // and the state are timed.
  for (int I = 0; I < 1000 && StatusTrail().size() < 3; ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(StatusTrail(), (std::vector<std::string>{"2/0", "2/1", "1/0"}));

  // A record others may write names no program to run.
  fs::permissions(FFolder + "svchosta.service", fs::perms::others_write, fs::perm_options::add);
  EXPECT_FALSE(rtl::StartService(S));
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_ACCESS_DENIED);
  // Taken back at once, or the starts below would keep failing with access denied instead of their
  // own errors.
  fs::permissions(FFolder + "svchosta.service", fs::perms::others_write, fs::perm_options::remove);

  // Disabled; a program that never opens a control socket; none at all.
  ASSERT_TRUE(rtl::ChangeServiceConfig(S, rtl::SERVICE_NO_CHANGE, rtl::SERVICE_DISABLED, rtl::SERVICE_NO_CHANGE,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(rtl::StartService(S));
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_SERVICE_DISABLED);
  ASSERT_TRUE(rtl::ChangeServiceConfig(S, rtl::SERVICE_NO_CHANGE, rtl::SERVICE_DEMAND_START,
                                       rtl::SERVICE_NO_CHANGE, "/bin/true", nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr));
  EXPECT_FALSE(rtl::StartService(S));
  // The program ended before it opened a control socket. This is told apart from the timeout
  // below, where the process stays alive.
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_PROCESS_ABORTED);
  // One that lives on without a control socket is given up (and ended).
  const std::string Sleeper = FFolder + "sleeper.sh";
  // exec replaces the shell, so the process the manager started is the sleep itself, and ending it
  // leaves no child behind.
  std::ofstream(Sleeper) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(Sleeper, fs::perms::owner_all);
  // Shortens the wait for the control socket so that this case takes 300 ms and not ten seconds.
  rtl::SetServiceTimeouts(300, 10000);
  ASSERT_TRUE(rtl::ChangeServiceConfig(S, rtl::SERVICE_NO_CHANGE, rtl::SERVICE_NO_CHANGE, rtl::SERVICE_NO_CHANGE,
                                       Sleeper.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(rtl::StartService(S));
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_SERVICE_REQUEST_TIMEOUT);
  ASSERT_TRUE(rtl::ChangeServiceConfig(S, rtl::SERVICE_NO_CHANGE, rtl::SERVICE_NO_CHANGE, rtl::SERVICE_NO_CHANGE,
                                       "/nonexistent/program", nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr));
  EXPECT_FALSE(rtl::StartService(S));
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_FILE_NOT_FOUND);
  rtl::CloseServiceHandle(S);
}

// The program started by hand is no service: the dispatcher says so in the
// event log and Run returns.
TEST_F(ServiceHostTest, ProgramStartedByHandLogsTheDispatcherError) {
  std::string Out;
  // The exit code stays 0, so the event log is the only sign of the error.
  EXPECT_EQ(RunHost({}, &Out), 0u);
  EXPECT_NE(Out.find("run ended"), std::string::npos);
  EXPECT_NE(Events().find("svchost|1|The program was not started by the service manager\n"), std::string::npos)
      << Events();
}

TEST_F(ServiceHostTest, InstallAndUninstallSwitches) {
  // Passed to the host through the environment; it makes the program hold both SvcHostA and
  // SvcHostB.
  setenv("SVCHOST_PAIR", "1", 1);
  // The runs in this test mix dashes, slashes and letter case on purpose, as the switches must
  // accept them all.
  EXPECT_EQ(RunHost({"-INSTALL", "/silent"}), 0u);
  EXPECT_EQ(Events(), "");  // silent: no message box
  for (const char* Name : {"SvcHostA", "SvcHostB"}) {
    rtl::SC_HANDLE S = rtl::OpenService(FManager, Name, rtl::SERVICE_ALL_ACCESS);
    ASSERT_NE(S, nullptr) << Name;
    rtl::TServiceConfig C;
    ASSERT_TRUE(rtl::QueryServiceConfig(S, C));
    // A program that holds more than one service registers each as sharing its process.
    EXPECT_EQ(C.ServiceType, rtl::SERVICE_WIN32_SHARE_PROCESS);
    EXPECT_EQ(C.StartType, rtl::SERVICE_AUTO_START);
    EXPECT_EQ(C.ErrorControl, 1u);
    // The host registers its own resolved path, so the expected path has links resolved too.
    EXPECT_EQ(C.BinaryPathName, fs::canonical(HostExe).string());
    EXPECT_EQ(C.DisplayName, std::string(Name) + " test service");
    EXPECT_EQ(C.Description, "Runs the service host's tests");
    EXPECT_EQ(C.ResetPeriod, 0u);
    // One failure action is registered: restart without delay.
    EXPECT_EQ(C.FailureActions, (std::vector<std::pair<uint32_t, uint32_t>>{{rtl::SC_ACTION_RESTART, 0}}));
    rtl::CloseServiceHandle(S);
  }
  // Installing again fails for each service, shown unless silent.
  EXPECT_EQ(RunHost({"-install", "-silent"}), 0u);
  EXPECT_EQ(Events(), "");
  EXPECT_EQ(RunHost({"/install"}), 0u);
  // 1073 is the Windows error for a service that already exists. The box has type 1 for an error;
  // the success message further down has type 4.
  EXPECT_NE(Events().find("MessageBox|1|Service \"SvcHostA test service\" failed to install with error: "
                          "\"System Error.  Code: 1073."),
            std::string::npos)
      << Events();
  EXPECT_NE(Events().find("SvcHostB test service\" failed to install"), std::string::npos);
  // A failed run must not also announce success.
  EXPECT_EQ(Events().find("installed successfully"), std::string::npos);

  EXPECT_EQ(RunHost({"-Uninstall"}), 0u);
  EXPECT_NE(Events().find("MessageBox|4|Service uninstalled successfully\n"), std::string::npos) << Events();
  EXPECT_EQ(rtl::OpenService(FManager, "SvcHostA", rtl::SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(rtl::GetLastServiceError(), rtl::ERROR_SERVICE_DOES_NOT_EXIST);
}

// Two services in one process: the second start goes to the running process.
TEST_F(ServiceHostTest, SharedProcessServesBothServices) {
  setenv("SVCHOST_PAIR", "1", 1);
  rtl::SC_HANDLE A = Install("SvcHostA");
  rtl::SC_HANDLE B = Install("SvcHostB");
  ASSERT_TRUE(rtl::StartService(A));
  ASSERT_TRUE(WaitForState(A, rtl::SERVICE_RUNNING));
  ASSERT_TRUE(rtl::StartService(B));
  ASSERT_TRUE(WaitForState(B, rtl::SERVICE_RUNNING));
  rtl::SERVICE_STATUS_PROCESS PA, PB;
  ASSERT_TRUE(rtl::QueryServiceStatusEx(A, PA));
  ASSERT_TRUE(rtl::QueryServiceStatusEx(B, PB));
  // Equal ids prove that the second start reached the running process instead of launching
  // another.
  EXPECT_EQ(PA.dwProcessId, PB.dwProcessId);
  ASSERT_TRUE(Control(A, rtl::SERVICE_CONTROL_STOP, rtl::SERVICE_STOPPED));
  EXPECT_FALSE(Services::ServiceReallyStopped(PB.dwProcessId));  // B still runs in it
  ASSERT_TRUE(Control(B, rtl::SERVICE_CONTROL_STOP, rtl::SERVICE_STOPPED));
  // Only the last service's stop ends the process, and that again happens a little after the
  // report.
  for (int I = 0; I < 1000 && !Services::ServiceReallyStopped(PB.dwProcessId); ++I)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Services::ServiceReallyStopped(PB.dwProcessId));
  rtl::CloseServiceHandle(A);
  rtl::CloseServiceHandle(B);
}

// The wrapper's mode: service unless "systray" or "nodaemon" is given.
TEST(ServicesUnitTest, ModeChoiceFromSwitches) {
  const struct {
    const char* CommandLine;
    bool RunAsService;
  } Cases[] = {
      {"prog", true},           {"prog -install", true},   {"prog systray", true},
      {"prog -systray", false}, {"prog /NODAEMON", false}, {"prog --SysTray", false},
      {"prog -x -nodaemon", false},
  };
  // The choice is left in the global RunAsService, which each call must set anew; the rows switch
  // between true and false to show it. "prog systray" stays a service because the word has no dash
  // or slash.
  for (const auto& C : Cases) {
    ServicesUnit::GetRunAsService(C.CommandLine);
    EXPECT_EQ(ServicesUnit::RunAsService, C.RunAsService) << C.CommandLine;
  }
}

// Started with "nodaemon" the program runs its own message loop, which a
// terminate signal ends.
TEST_F(ServiceHostTest, DesktopModeRunsItsOwnLoop) {
  int R = -1, W = -1;
  ASSERT_TRUE(rtl::CreatePipe(R, W));
  rtl::TSpawnOptions Options;
  Options.StdOutFd = W;
  int Error = 0;
  const int Pid = rtl::SpawnProcess({HostExe, "-nodaemon"}, Options, Error);
  // As in RunHost, the write end must be closed here or the drain loop below would never see the
  // end of the output.
  rtl::CloseFd(W);
  ASSERT_GT(Pid, 0);
  std::string Out;
  char Buf[256];
  // The signal must wait for this line. Sent earlier, SIGTERM could reach the program before it
  // handles the signal and would end it by default.
  while (Out.find("desktop mode\n") == std::string::npos && rtl::PollReadable(R, 20000) == 1) {
    const long N = rtl::ReadFd(R, Buf, sizeof(Buf));
    if (N <= 0) break;
    Out.append(Buf, static_cast<size_t>(N));
  }
  ASSERT_NE(Out.find("desktop mode\n"), std::string::npos);
  ::kill(Pid, SIGTERM);
  while (rtl::PollReadable(R, 20000) == 1) {
    const long N = rtl::ReadFd(R, Buf, sizeof(Buf));
    if (N <= 0) break;
    Out.append(Buf, static_cast<size_t>(N));
  }
  rtl::CloseFd(R);
  uint32_t Code = 0;
  ASSERT_EQ(rtl::WaitForProcess(Pid, 20000, Code), 1);
  // Exit code 0 shows that the loop returned by itself; a death by signal would show as 128 plus
  // the signal number.
  EXPECT_EQ(Code, 0u);
  EXPECT_NE(Out.find("run ended"), std::string::npos);
  // In desktop mode the dispatcher must not be tried at all, so its error may not appear.
  EXPECT_EQ(Events().find("not started by the service manager"), std::string::npos);
}

// ---- Process termination and process checks ----

std::mutex ReportsLock;
std::vector<std::string> Reports;
// Stores a copy of each line, under the lock because reports may come from more than one thread.
bool CollectReport(const char* Line) {
  std::lock_guard<std::mutex> G(ReportsLock);
  Reports.emplace_back(Line);
  return true;
}

// Routes the error log into Reports during each test, so a test can also prove that nothing was
// reported. The list is emptied before the hook is set.
class ProcessCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reports.clear();
    ErrorLogUnit::LoggingProc = CollectReport;
  }
  void TearDown() override { ErrorLogUnit::LoggingProc = nullptr; }
  // An id no process has: a child that has ended and been reaped.
  static uint32_t FreePid() {
    int Error = 0;
    const int Pid = rtl::SpawnProcess({"/bin/true"}, {}, Error);
    uint32_t Code = 0;
    // The wait reaps the child; until then its id would still belong to a zombie. Linux hands out
    // ids in rising order, so an early reuse is unlikely.
    rtl::WaitForProcess(Pid, 20000, Code);
    return static_cast<uint32_t>(Pid);
  }
};

TEST_F(ProcessCallsTest, KillEndsARealChild) {
  int Error = 0;
  const int Pid = rtl::SpawnProcess({"/bin/sleep", "30"}, {}, Error);
  ASSERT_GT(Pid, 0);
  EXPECT_TRUE(ProcessUnit::kill(static_cast<uint32_t>(Pid), 15));
  uint32_t Code = 0;
  ASSERT_EQ(rtl::WaitForProcess(Pid, 20000, Code), 1);
  // The child ends by SIGKILL, giving 128 + 9 = 137, although 15 was passed: the second argument
  // does not choose the signal.
  EXPECT_EQ(Code, 128u + SIGKILL);
  EXPECT_TRUE(Reports.empty());
}

TEST_F(ProcessCallsTest, UnusedIdsAreEndedAlreadyAndReportNothing) {
  const uint32_t Pid = FreePid();
  // A process that is already gone counts as success, since the wanted result holds.
  EXPECT_TRUE(ProcessUnit::kill(Pid, 9));
  EXPECT_TRUE(Services::ServiceReallyStopped(Pid));
  // 0 and ids beyond the pid range would name process groups: no process.
  EXPECT_TRUE(ProcessUnit::kill(0, 9));
  // As a signed process id this value is -1, which the system's kill would apply to every process
  // the caller may signal.
  EXPECT_TRUE(ProcessUnit::kill(0xFFFFFFFFu, 9));
  EXPECT_TRUE(Services::ServiceReallyStopped(0));
  EXPECT_TRUE(Reports.empty());
  EXPECT_FALSE(Services::ServiceReallyStopped(static_cast<uint32_t>(getpid())));
  EXPECT_EQ(Services::GetServiceProcessId(nullptr), 0u);
  // Error 6 is the invalid handle. This check comes last because it is the one call here that
  // reports, and Reports has to be empty before it.
  EXPECT_EQ(Reports, (std::vector<std::string>{"GetServiceProcessId failure, err=6"}));
}

// A process that keeps refusing: two reports of the failed termination.
TEST_F(ProcessCallsTest, RefusedTerminationIsReportedTwice) {
  // Root may end any process, so a refusal needs a killer with fewer rights. Only root can switch
  // the host to another user for that.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the killer as another user";
  int Error = 0;
  const int Victim = rtl::SpawnProcess({"/bin/sleep", "30"}, {}, Error);
  ASSERT_GT(Victim, 0);
  std::string Out;
  EXPECT_EQ(RunHost({"--kill", std::to_string(Victim)}, &Out), 1u);
  // Error 5 is access denied.
  const std::string Line = "kill - TerminateProcess Failed " + std::to_string(Victim) + ", err=5\n";
  EXPECT_EQ(Out, Line + Line);
  uint32_t Code = 0;
  // With a limit of 0 the call only looks; the result 0 means that the process has not ended.
  EXPECT_EQ(rtl::WaitForProcess(Victim, 0, Code), 0);  // still running
  rtl::TerminateProcess(Victim, 0, Code);
}

// ---- Pieces of the service component ----

class TPlainService : public Services::TService {
 public:
  using TService::TService;
  // A null controller is enough here, because the tests call Controller directly and never go
  // through a manager.
  rtl::LPHANDLER_FUNCTION GetServiceController() override { return nullptr; }
};

TEST(ServiceComponentTest, DescribesItselfToTheManager) {
  Services::TServiceApplication App(nullptr);
  TPlainService* A = nullptr;
  App.CreateForm(A);
  A->SetName("Alpha");
  A->FDependencies.Add("A");
  A->FDependencies.Add("B", true);
  // The length is given because the text contains nulls: each name ends with one, and a further
  // one closes the list. The plus sign marks B as a group.
  EXPECT_EQ(A->GetNTDependencies(), std::u16string(u"A\0+B\0\0", 6));
  EXPECT_EQ(A->GetNTServiceType(), rtl::SERVICE_WIN32_OWN_PROCESS);
  A->FInteractive = true;
  EXPECT_EQ(A->GetNTServiceType(), rtl::SERVICE_WIN32_OWN_PROCESS | rtl::SERVICE_INTERACTIVE_PROCESS);
  TPlainService* B = nullptr;
  App.CreateForm(B);
  EXPECT_EQ(App.GetServiceCount(), 2);
  // The type depends on how many services the application holds. The same call on A gave an own
  // process while A was alone.
  EXPECT_EQ(B->GetNTServiceType(), rtl::SERVICE_WIN32_SHARE_PROCESS);
  EXPECT_EQ(B->GetNTDependencies(), u"");
  // With no display name set, the component name is used, which is still empty at this point.
  EXPECT_EQ(B->GetDisplayName(), "");
  B->SetName("Beta");
  EXPECT_EQ(B->GetDisplayName(), "Beta");
  B->FStartType = Services::stBoot;
  // Boot start is meant for drivers, so an ordinary service falls back to automatic start. Once
  // the type is stDevice, the same setting is honoured.
  EXPECT_EQ(B->GetNTStartType(), rtl::SERVICE_AUTO_START);
  B->FServiceType = Services::stDevice;
  EXPECT_EQ(B->GetNTStartType(), rtl::SERVICE_BOOT_START);
  B->FAllowPause = false;
  EXPECT_EQ(B->GeAccepted(), rtl::SERVICE_ACCEPT_SHUTDOWN | rtl::SERVICE_ACCEPT_STOP);
  B->SetOnPause([](Services::TService&, bool&) {});
  // Setting a pause handler brings pause and continue (2) back on top of stop and shutdown (5),
  // even though FAllowPause is still false.
  EXPECT_EQ(B->GeAccepted(), 7u);
}

// Without a manager behind it every report fails and is logged; a stop
// wakes a paused service thread and ends it.
TEST(ServiceComponentTest, StopEndsAPausedServiceThread) {
  std::mutex Lock;
  std::vector<std::string> Logged;
  // The sink refers to local variables and may be called from the service thread, hence the lock.
  // It must be removed before they go out of scope.
  rtl::SetEventSink([&](std::string_view Source, uint16_t, std::string_view Text) {
    std::lock_guard<std::mutex> G(Lock);
    Logged.push_back(std::string(Source) + ": " + std::string(Text));
  });
  TPlainService Service(nullptr);
  Service.SetName("Loose");
  // DoStart does not return until the service has stopped, so it needs a thread of its own while
  // the test sends controls.
  std::thread Start([&] { Service.DoStart(); });
  // Polls for at most 2000 times 5 ms, about ten seconds, and returns the result of a last check.
  auto WaitFor = [&](auto Done) {
    for (int I = 0; I < 2000 && !Done(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Done();
  };
  ASSERT_TRUE(WaitFor([&] { return Service.Status() == Services::csRunning; }));
  Service.Controller(rtl::SERVICE_CONTROL_PAUSE);
  // Waits for the suspended thread as well as the paused status. A stop sent in between would find
  // the thread still awake and would not prove that it gets woken.
  ASSERT_TRUE(WaitFor([&] {
    Services::TServiceThread* T = Service.ServiceThread();
    return T && T->SuspendedSelf() && Service.Status() == Services::csPaused;
  }));
  Service.Controller(rtl::SERVICE_CONTROL_STOP);
  Start.join();
  EXPECT_EQ(Service.Status(), Services::csStopped);
  EXPECT_EQ(Service.ServiceThread(), nullptr);
  rtl::SetEventSink(nullptr);
  ASSERT_FALSE(Logged.empty());
  // The first report already fails because there is no status handle, yet the service carries on
  // through all its states.
  EXPECT_EQ(Logged.front(), "Loose: The handle is not valid");
}

// The comparison ignores case. A word without a prefix does not count, so "install" is not found,
// and a lone "-" is harmless.
TEST(ServiceComponentTest, SwitchesNeedADashOrSlash) {
  const std::vector<std::string> Args{"prog", "install", "-SiLeNt", "/Uninstall", "-"};
  EXPECT_FALSE(Services::FindSwitch("INSTALL", Args));
  EXPECT_TRUE(Services::FindSwitch("SILENT", Args));
  EXPECT_TRUE(Services::FindSwitch("uninstall", Args));
  EXPECT_FALSE(Services::FindSwitch("prog", Args));
}

}  // namespace
