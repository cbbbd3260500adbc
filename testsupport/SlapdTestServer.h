#pragma once
// Test support: a throwaway OpenLDAP server (slapd) for the tests that talk
// to a directory. It runs in the foreground as a child of the test program
// with a slapd.conf of its own in a temporary folder (an mdb database with
// the suffix "dc=com", a root DN with a password made for the run), listens
// on free loopback ports for ldap and, given a certificate, for ldaps, and
// is stopped (terminated, then killed) when the object goes. Every wait is
// bounded. Header-only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#include "testsupport/FreePort.h"

namespace testsupport {

class TSlapdTestServer {
 public:
  static constexpr const char* Suffix = "dc=com";
  static constexpr const char* RootDN = "cn=admin,dc=com";
  static constexpr const char* SlapdProgram = "/usr/sbin/slapd";

  TSlapdTestServer() = default;
  TSlapdTestServer(const TSlapdTestServer&) = delete;
  TSlapdTestServer& operator=(const TSlapdTestServer&) = delete;
  ~TSlapdTestServer() { Stop(); }

  /// True when slapd and the ldap-utils tools are installed.
  static bool Installed() {
    return ::access(SlapdProgram, X_OK) == 0 && std::system("ldapsearch -VV >/dev/null 2>&1") == 0;
  }

  /// Starts the server; CertFile and KeyFile (both or neither) add an
  /// ldaps listener. "" when it answers on its ports, else why not.
  std::string Start(const std::string& CertFile = {}, const std::string& KeyFile = {}) {
    namespace fs = std::filesystem;
    char Tmpl[] = "/tmp/slapd-test-XXXXXX";
    if (!::mkdtemp(Tmpl)) return "cannot make a temporary folder";
    Dir = Tmpl;
    fs::create_directories(Dir + "/db");
    RootPassword = RandomHex(16);
    std::ofstream(Dir + "/rootpw", std::ios::binary) << RootPassword;
    std::string Why;
    for (int Attempt = 0; Attempt < 3; ++Attempt) {
      Port = FreePort();
      TLSPort = CertFile.empty() ? 0 : FreePort();
      WriteConfig(CertFile, KeyFile);
      Why = Launch();
      if (Why.empty()) return "";
      Stop(false);
    }
    return Why;
  }

  /// Stops the server (bounded) and, with RemoveFolder, removes its folder.
  void Stop(bool RemoveFolder = true) {
    if (Pid > 0) {
      ::kill(Pid, SIGTERM);
      if (!WaitExit(std::chrono::seconds(5))) {
        ::kill(Pid, SIGKILL);
        WaitExit(std::chrono::seconds(5));
      }
      Pid = -1;
    }
    if (RemoveFolder && !Dir.empty()) {
      std::error_code EC;
      std::filesystem::remove_all(Dir, EC);
      Dir.clear();
    }
  }

  /// "ldap://127.0.0.1:port" and the ldaps twin.
  std::string URL() const { return "ldap://127.0.0.1:" + std::to_string(Port); }
  std::string TLSURL() const { return "ldaps://127.0.0.1:" + std::to_string(TLSPort); }

  /// Runs an ldap-utils tool bound as the root DN against the plain port,
  /// e.g. Tool("ldapsearch", "-LLL -b dc=com '(cn=x)'"); its standard
  /// output (standard error is dropped).
  std::string Tool(const std::string& Name, const std::string& Args) const {
    const std::string Cmd = Name + " -x -o ldif-wrap=no -H " + URL() + " -D '" + RootDN + "' -y '" + Dir + "/rootpw' " + Args + " 2>/dev/null";
    std::string Out;
    if (FILE* P = ::popen(Cmd.c_str(), "r")) {
      char Buf[4096];
      size_t N;
      while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
      ::pclose(P);
    }
    return Out;
  }

  /// Schema text of the test (attribute types, object classes) loaded after
  /// the standard schemas; set it before `Start`.
  std::string ExtraSchema;
  /// Lets a bind of a name with an empty password in as an unauthenticated
  /// (anonymous) bind ("allow bind_anon_dn"), as a directory may; set it
  /// before `Start`.
  bool AllowUnauthenticatedBind = false;

  std::string Dir;
  std::string RootPassword;
  int Port = 0;
  int TLSPort = 0;

 private:
  pid_t Pid = -1;

  static std::string RandomHex(size_t Bytes) {
    std::ifstream In("/dev/urandom", std::ios::binary);
    std::string R;
    static const char Hex[] = "0123456789abcdef";
    for (size_t I = 0; I < Bytes; ++I) {
      const int C = In.get();
      R += Hex[(C >> 4) & 15];
      R += Hex[C & 15];
    }
    return R;
  }

  static int FreePort() { return FreeLoopbackPort(); }

  static bool Answers(int P) {
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    A.sin_port = htons(static_cast<uint16_t>(P));
    const bool OK = S >= 0 && ::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0;
    if (S >= 0) ::close(S);
    return OK;
  }

  void WriteConfig(const std::string& CertFile, const std::string& KeyFile) const {
    std::ofstream C(Dir + "/slapd.conf");
    C << "include /etc/ldap/schema/core.schema\n"
         "include /etc/ldap/schema/cosine.schema\n"
         "include /etc/ldap/schema/inetorgperson.schema\n";
    if (!ExtraSchema.empty()) {
      std::ofstream(Dir + "/extra.schema") << ExtraSchema;
      C << "include " << Dir << "/extra.schema\n";
    }
    if (AllowUnauthenticatedBind) C << "allow bind_anon_dn\n";
    C << "pidfile " << Dir << "/slapd.pid\n"
      << "argsfile " << Dir << "/slapd.args\n"
      << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n";
    if (!CertFile.empty()) C << "TLSCertificateFile " << CertFile << "\nTLSCertificateKeyFile " << KeyFile << "\n";
    C << "database mdb\nmaxsize 67108864\n"
      << "suffix \"" << Suffix << "\"\nrootdn \"" << RootDN << "\"\nrootpw " << RootPassword << "\n"
      << "directory " << Dir << "/db\n";
  }

  std::string Launch() {
    std::string Listen = URL() + "/";
    if (TLSPort) Listen += " " + TLSURL() + "/";
    const std::string Conf = Dir + "/slapd.conf", Log = Dir + "/slapd.log";
    std::vector<std::string> Args = {SlapdProgram, "-f", Conf, "-h", Listen, "-d", "0"};
    std::vector<char*> Argv;
    for (std::string& A : Args) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t FA;
    posix_spawn_file_actions_init(&FA);
    posix_spawn_file_actions_addopen(&FA, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&FA, 1, Log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&FA, 1, 2);
    const int Rc = ::posix_spawn(&Pid, SlapdProgram, &FA, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&FA);
    if (Rc != 0) {
      Pid = -1;
      return "cannot start slapd";
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < Deadline) {
      int Status = 0;
      if (::waitpid(Pid, &Status, WNOHANG) == Pid) {
        Pid = -1;
        std::ifstream In(Log);
        std::stringstream S;
        S << In.rdbuf();
        return "slapd ended at start-up: " + S.str();
      }
      // Answering on the port is not enough: with many tests choosing free
      // ports at once, another server may have taken it. Only ours knows
      // the root password.
      if (Answers(Port) && (!TLSPort || Answers(TLSPort)) && Tool("ldapwhoami", "").find("dn:") != std::string::npos)
        return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "slapd did not answer within 15 s";
  }

  bool WaitExit(std::chrono::seconds Limit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (std::chrono::steady_clock::now() < Deadline) {
      int Status = 0;
      const pid_t R = ::waitpid(Pid, &Status, WNOHANG);
      if (R == Pid || R < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

}  // namespace testsupport
