#pragma once
// The antivirus test setting, made once per test program: a server root in
// a temporary folder with the engine stand-ins in their installation
// folders, a signature database of the tests' own (MD5 lines for the EICAR
// test file and a file of clamav-testfiles), clamd on a socket in that
// folder, c-icap with its virus_scan service over that clamd, and the
// loopback AVG daemon over the same clamd. Everything is stopped when the
// program ends.

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "filters/AVPluginUnit.h"
#include "filters/AVPluginUnitEngines.h"
#include "testsupport/Files.h"
#include "testsupport/FreePort.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/RunTool.h"

extern char** environ;

namespace filters_test {

inline const std::string Eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
/// The name the scanners give the EICAR file by the tests' own database.
inline const std::string EicarName = "Eicar-Test-Signature.UNOFFICIAL";
inline const std::string ClamTestFile = "/usr/share/clamav-testfiles/clam.exe";

/// A program started for the tests, under a small shell that stops it
/// when its standard input closes: when the object goes, and also when the
/// test program dies without cleaning up (the pipe's write end closes with
/// it). Stopped with TERM, then KILL.
class TDaemon {
 public:
  TDaemon(const std::vector<std::string>& Argv, const std::string& LogFile) {
    int P[2];
    if (::pipe2(P, O_CLOEXEC) != 0) return;
    std::vector<std::string> Sh{"/bin/sh", "-c",
                                "\"$@\" </dev/null & p=$!; read _; kill $p 2>/dev/null; "
                                "i=0; while kill -0 $p 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; "
                                "kill -9 $p 2>/dev/null; wait $p",
                                "daemon"};
    Sh.insert(Sh.end(), Argv.begin(), Argv.end());
    std::vector<char*> A;
    for (const auto& S : Sh) A.push_back(const_cast<char*>(S.c_str()));
    A.push_back(nullptr);
    posix_spawn_file_actions_t FA;
    posix_spawn_file_actions_init(&FA);
    posix_spawn_file_actions_adddup2(&FA, P[0], 0);
    posix_spawn_file_actions_addopen(&FA, 1, LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&FA, 1, 2);
    if (posix_spawn(&FPid, A[0], &FA, nullptr, A.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&FA);
    ::close(P[0]);
    FStdIn = P[1];
  }
  ~TDaemon() {
    if (FStdIn >= 0) ::close(FStdIn);
    if (FPid <= 0) return;
    for (int I = 0; I < 200; ++I) {
      if (::waitpid(FPid, nullptr, WNOHANG) == FPid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
  }
  TDaemon(const TDaemon&) = delete;
  TDaemon& operator=(const TDaemon&) = delete;

 private:
  pid_t FPid = -1;
  int FStdIn = -1;
};

/// Whether something accepts connections on the Unix socket Path or on
/// loopback Port, waiting up to Ms.
inline bool WaitConnectable(const std::string& Path, uint16_t Port, int Ms) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
  while (std::chrono::steady_clock::now() < End) {
    int S;
    int R;
    if (!Path.empty()) {
      S = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un A{};
      A.sun_family = AF_UNIX;
      std::snprintf(A.sun_path, sizeof(A.sun_path), "%s", Path.c_str());
      R = ::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof(A));
    } else {
      S = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in A{};
      A.sin_family = AF_INET;
      A.sin_port = htons(Port);
      A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      R = ::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof(A));
    }
    ::close(S);
    if (R == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

using testsupport::FreeLoopbackPort;

inline std::string Md5Of(const std::string& File) {
  std::string Out;
  testsupport::RunTool({"md5sum", File}, &Out);
  return Out.substr(0, 32);
}

/// The shared setting (made on first use).
class TAVTestEnv {
 public:
  static TAVTestEnv& Get() {
    static TAVTestEnv Env;
    return Env;
  }
  std::string Root;  ///< the server root, with "/"
  std::string EicarFile, CleanFile, ClamFile;
  uint16_t IcapPort = 0;
  bool ClamdUp = false, IcapUp = false, PeersTried = false;
  std::unique_ptr<TDaemon> Clamd, Icap;
  std::unique_ptr<testsupport::TPythonPeer> AVG;

  std::string ClamdSocket() const { return Root + "clamd.sock"; }
  /// Starts clamd, c-icap and the AVG daemon on first call (only the tests
  /// that talk to them pay for them).
  void StartPeers() {
    if (PeersTried) return;
    PeersTried = true;
    testsupport::WriteFileBytes(Root + "clamd.conf", "LocalSocket " + ClamdSocket() + "\nDatabaseDirectory " + Root +
                                                         "db\nForeground yes\nTemporaryDirectory " + Root +
                                                         "\nLogFile " + Root + "clamd.log\n");
    Clamd = std::make_unique<TDaemon>(std::vector<std::string>{"clamd", "-c", Root + "clamd.conf"}, Root + "clamd.out");
    ClamdUp = WaitConnectable(ClamdSocket(), 0, 30000);
    testsupport::WriteFileBytes(
        Root + "c-icap.conf",
        "PidFile " + Root + "c-icap.pid\nCommandsSocket " + Root + "c-icap.ctl\nPort 127.0.0.1:" +
            std::to_string(IcapPort) +
            "\nStartServers 1\nMaxServers 1\nThreadsPerChild 20\nMinSpareThreads 1\nMaxSpareThreads 20\nTmpDir " +
            Root +
            "\nModulesDir /usr/lib/x86_64-linux-gnu/c_icap\nServicesDir /usr/lib/x86_64-linux-gnu/c_icap\n"
            "TemplateDir /usr/share/c_icap/templates/\nLoadMagicFile /etc/c-icap/c-icap.magic\nServerLog " +
            Root + "c-icap-server.log\nAccessLog " + Root +
            "c-icap-access.log\nModule common clamd_mod.so\nclamd_mod.ClamdSocket " + ClamdSocket() +
            "\nService antivirus_module virus_scan.so\n"
            "ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple\n"
            "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE\n"
            "virus_scan.DefaultEngine clamd\n");
    if (ClamdUp) {
      Icap = std::make_unique<TDaemon>(std::vector<std::string>{"c-icap", "-N", "-f", Root + "c-icap.conf"},
                                       Root + "c-icap.out");
      IcapUp = WaitConnectable("", IcapPort, 30000);
      AVG = std::make_unique<testsupport::TPythonPeer>(std::string(TEST_DATA_DIR) + "/avg_daemon.py",
                                                       std::vector<std::string>{ClamdSocket()});
      AVPluginUnit::AVGHost = "127.0.0.1";
      AVPluginUnit::AVGPort = AVG->Port();
    }
  }
  /// Writes Text into the test switch file of an engine folder ("" removes it).
  void Switch(const std::string& EngineFolder, const std::string& Text) const {
    const std::string F = Root + EngineFolder + "standin-result";
    if (Text.empty())
      std::filesystem::remove(F);
    else
      testsupport::WriteFileBytes(F, Text + "\n");
  }
  /// A file of the test folder with Data.
  std::string File(const std::string& Name, const std::string& Data) const {
    const std::string P = Root + "files/" + Name;
    testsupport::WriteFileBytes(P, Data);
    return P;
  }

 private:
  TAVTestEnv() {
    namespace fs = std::filesystem;
    char Tmpl[] = "/tmp/zandrel-av-XXXXXX";
    Root = std::string(::mkdtemp(Tmpl)) + "/";
    fs::create_directories(Root + "db");
    fs::create_directories(Root + "files");
    EicarFile = File("eicar.com", Eicar);
    CleanFile = File("clean.txt", "nothing to see here\n");
    ClamFile = Root + "files/clam.exe";
    std::error_code EC;
    fs::copy_file(ClamTestFile, ClamFile, EC);
    std::string DB = Md5Of(EicarFile) + ":68:Eicar-Test-Signature\n";
    if (!EC) DB += Md5Of(ClamFile) + ":" + std::to_string(fs::file_size(ClamFile)) + ":ClamAV-Test-File\n";
    testsupport::WriteFileBytes(Root + "db/test.hdb", DB);
    const std::string Engines = ZANDREL_AVENGINE_DIR;
    for (const auto& [Dir, Lib] : std::vector<std::pair<std::string, std::string>>{
             {"kaspersky/bin/", "kavi32.so"}, {"avast/", "aswengin.so"}, {"symcsapi/", "symcsapi.so"}}) {
      fs::create_directories(Root + Dir);
      fs::create_symlink(Engines + "/" + Lib, Root + Dir + Lib);
      fs::create_directory_symlink(Root + "db", Root + Dir + "db");
    }
    CommandUnit::InstallPath = Root;
    CommandUnit::ProcessCriticalSections(true);
    CommandUnit::AVThreadSession.Semaphore->SetLimit(4);

    IcapPort = FreeLoopbackPort();
    testsupport::WriteFileBytes(Root + "symcsapi/symcsapi.dat", "server:127.0.0.1:" + std::to_string(IcapPort) + "\n");
  }
  ~TAVTestEnv() {
    AVPluginUnit::DoneAVPluginUnit();
    AVG.reset();
    Icap.reset();
    Clamd.reset();
    std::error_code EC;
    std::filesystem::remove_all(Root, EC);
  }
};

/// Turns the engine switches to the given ones and stops the engines
/// before and after each test.
class AVEngineTest : public ::testing::Test {
 protected:
  TAVTestEnv& Env = TAVTestEnv::Get();
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  void Reset() {
    AVPluginUnit::AVDone();
    using StructureUnit::MailServer;
    MailServer.AvastAV = MailServer.SymantecAV = MailServer.AVGAV = MailServer.KasperskyAV = 0;
    MailServer.AVPassword = 0;
    MailServer.KasperskyInprocMode = 0;
    for (const char* E : {"kaspersky/bin/", "avast/", "symcsapi/"}) Env.Switch(E, "");
    AVPluginUnit::Kaspersky_ResetTimers();
    AVPluginUnit::AVGReadTimeout = 30000;
  }
  void Engines(bool Avast, bool Symantec, bool AVG, bool Kaspersky) {
    using StructureUnit::MailServer;
    MailServer.AvastAV = Avast;
    MailServer.SymantecAV = Symantec;
    MailServer.AVGAV = AVG;
    MailServer.KasperskyAV = Kaspersky;
  }
};

}  // namespace filters_test
