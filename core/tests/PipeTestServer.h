#pragma once
// A pipe's serving end in a second process, for the pipe tests: the child
// creates the pipe, tells the parent it is ready, runs a scripted serving
// routine and ends with that routine's exit code. The parent can send it
// go-ahead bytes over a plain pipe, and read what it recorded in a file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/CommandUnitConfig.h"
#include "core/PipeTransportUnit.h"

namespace PipeTest {

/// A test whose server root (where the pipes' socket files live) is a
/// fresh temporary folder, removed afterwards.
class TPipeRootTest : public ::testing::Test {
 protected:
  explicit TPipeRootTest(std::string Prefix) : FPrefix(std::move(Prefix)) {}
  void SetUp() override {
    std::string Tmpl = "/tmp/" + FPrefix + "_XXXXXX";
    Root = ::mkdtemp(Tmpl.data());
    Root += "/";
    Saved = CommandUnit::InstallPath;
    CommandUnit::InstallPath = Root;
  }
  void TearDown() override {
    CommandUnit::InstallPath = Saved;
    std::filesystem::remove_all(Root);
  }
  std::string Record() const { return Root + "record"; }

  std::string Root, Saved;

 private:
  std::string FPrefix;
};

/// What the child's routine gets.
struct TChildContext {
  PipeTransportUnit::TPipeServer& Server;
  int GoAhead;         ///< read end of the parent's go-ahead pipe
  std::string Record;  ///< file the routine may append to

  /// Blocks until the parent sends a go-ahead byte (false when it closed).
  bool WaitGoAhead() const {
    char C;
    return ::read(GoAhead, &C, 1) == 1;
  }
  void Append(const std::string& Bytes) const {
    std::ofstream(Record, std::ios::binary | std::ios::app) << Bytes;
  }
};

class TChildPipeServer {
 public:
  /// Forks; the child serves the pipe Name with Instances instances and
  /// runs Serve. Ready() tells whether the child's pipe is up.
  TChildPipeServer(const std::string& Name, uint32_t Instances, const std::string& RecordFile,
                   std::function<int(TChildContext&)> Serve)
      : FRecord(RecordFile) {
    int ReadyPipe[2], GoPipe[2];
    if (::pipe2(ReadyPipe, O_CLOEXEC) != 0) return;
    if (::pipe2(GoPipe, O_CLOEXEC) != 0) return;
    FPid = ::fork();
    if (FPid == 0) {
      ::close(ReadyPipe[0]);
      ::close(GoPipe[1]);
      int Code = 99;
      {
        PipeTransportUnit::TPipeServer Server(Name, Instances);
        const char State = Server.Success ? '1' : '0';
        (void)!::write(ReadyPipe[1], &State, 1);
        ::close(ReadyPipe[1]);
        if (Server.Success) {
          TChildContext Context{Server, GoPipe[0], RecordFile};
          Code = Serve(Context);
        }
      }
      ::_exit(Code);
    }
    ::close(ReadyPipe[1]);
    ::close(GoPipe[0]);
    FGo = GoPipe[1];
    pollfd P{ReadyPipe[0], POLLIN, 0};
    char State = 0;
    if (FPid > 0 && ::poll(&P, 1, 5000) == 1 && ::read(ReadyPipe[0], &State, 1) == 1) FReady = State == '1';
    ::close(ReadyPipe[0]);
  }
  ~TChildPipeServer() {
    if (FGo >= 0) ::close(FGo);
    if (FPid > 0 && !FReaped) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
  }
  TChildPipeServer(const TChildPipeServer&) = delete;
  TChildPipeServer& operator=(const TChildPipeServer&) = delete;

  bool Ready() const { return FReady; }
  /// Lets the child's `WaitGoAhead` return once.
  void GoAhead() const { (void)!::write(FGo, "g", 1); }
  /// Waits up to 5 s for the child to end; its exit code, or -1 when it had
  /// to be killed.
  int Finish() {
    if (FPid <= 0) return -1;
    for (int I = 0; I < 500; ++I) {
      int Status = 0;
      const pid_t R = ::waitpid(FPid, &Status, WNOHANG);
      if (R == FPid) {
        FReaped = true;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
      }
      ::usleep(10000);
    }
    return -1;
  }
  /// What the child recorded.
  std::string Recorded() const {
    std::ifstream In(FRecord, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }

 private:
  std::string FRecord;
  pid_t FPid = -1;
  int FGo = -1;
  bool FReady = false;
  bool FReaped = false;
};

/// Bytes as two-digit hexadecimal, blank-separated, for readable failures.
inline std::string Hex(const std::string& Bytes) {
  std::string Out;
  char B[4];
  for (unsigned char C : Bytes) {
    std::snprintf(B, sizeof B, "%02X ", C);
    Out += B;
  }
  if (!Out.empty()) Out.pop_back();
  return Out;
}

}  // namespace PipeTest
