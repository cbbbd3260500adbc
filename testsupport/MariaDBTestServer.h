#pragma once
// Test support: a throwaway MariaDB server for the tests that need one.
// When the ZANDREL_TEST_MYSQL_* variables name a server, that one is used
// as it is. Under CTest, one server serves the whole run: its start writes
// the connection lines to the file that ZANDREL_TEST_MYSQL_ENV_FILE names,
// and each test program makes a database of its own on it (so that programs
// running side by side never share tables) and drops it at its end.
// Otherwise (a test program run by hand) the first test that asks starts a
// server through scripts/mariadb-test-server.sh and the program stops it at
// its end. Header-only so that every test executable that includes it
// shares one server per process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

inline std::string Env(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? V : "";
}

/// The repository root: TEST_SOURCE_ROOT (set by CTest), else the build's
/// own source root.
inline std::string SourceRoot() {
  const std::string Root = Env("TEST_SOURCE_ROOT");
  return Root.empty() ? std::string(ZANDREL_SOURCE_ROOT) : Root;
}

class MariaDBTestServer : public ::testing::Environment {
 public:
  /// "" when a server is available, else why not. SkipOnly is set when the
  /// server packages are missing, which is not a fault of the code.
  static std::string Ensure(bool& SkipOnly) {
    SkipOnly = Skip;
    if (!Env("ZANDREL_TEST_MYSQL_USER").empty()) return "";
    if (Tried) return Failure;
    Tried = true;
    const std::string EnvFile = Env("ZANDREL_TEST_MYSQL_ENV_FILE");
    if (!EnvFile.empty() && ::access(EnvFile.c_str(), R_OK) == 0) return UseSharedServer(EnvFile, SkipOnly);
    ::setenv("ZANDREL_TEST_MYSQL_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
    std::string Out;
    const int Status = RunScript("start", Out);
    if (WIFEXITED(Status) && WEXITSTATUS(Status) == 77) {
      SkipOnly = Skip = true;
      return Failure = "MariaDB server packages are not installed";
    }
    if (Status != 0) return Failure = "test-server script failed: " + Out;
    SetExports(Out);
    Dir = Env("ZANDREL_TEST_MYSQL_DIR");
    return "";
  }

  void TearDown() override {
    std::string Out;
    if (!OwnDatabase.empty()) {
      if (RunScript("dropdb '" + OwnDatabase + "'", Out) != 0) std::fprintf(stderr, "dropping the test database failed\n");
      OwnDatabase.clear();
    }
    if (Dir.empty()) return;
    if (RunScript("stop '" + Dir + "'", Out) != 0) std::fprintf(stderr, "stopping the test server failed\n");
    Dir.clear();
  }

  /// "database;user;password;host:port;3;2": a MySQL connection string of
  /// the database layer for the test server.
  static std::string ConnectionString() {
    return Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
           Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + Env("ZANDREL_TEST_MYSQL_HOST") + ":" +
           Env("ZANDREL_TEST_MYSQL_PORT") + ";3;2";
  }

 private:
  static std::string Script() { return SourceRoot() + "/scripts/mariadb-test-server.sh"; }

  /// Runs the test-server script with Args; its output goes to Out. Returns
  /// the wait status (-1 when it cannot run).
  static int RunScript(const std::string& Args, std::string& Out) {
    FILE* P = ::popen(("bash '" + Script() + "' " + Args).c_str(), "r");
    if (!P) return -1;
    char Buf[512];
    while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
    return ::pclose(P);
  }

  /// Sets the variables of lines of the form: export NAME='value'.
  static void SetExports(const std::string& Text) {
    size_t Pos = 0;
    while (Pos < Text.size()) {
      size_t End = Text.find('\n', Pos);
      if (End == std::string::npos) End = Text.size();
      const std::string Line = Text.substr(Pos, End - Pos);
      Pos = End + 1;
      if (Line.rfind("export ", 0) != 0) continue;
      const size_t Eq = Line.find('=');
      if (Eq == std::string::npos) continue;
      std::string Value = Line.substr(Eq + 1);
      if (Value.size() >= 2 && Value.front() == '\'') Value = Value.substr(1, Value.size() - 2);
      ::setenv(Line.substr(7, Eq - 7).c_str(), Value.c_str(), 1);
    }
  }

  /// The run's shared server of EnvFile, with a database of this process.
  static std::string UseSharedServer(const std::string& EnvFile, bool& SkipOnly) {
    std::string Text;
    if (FILE* F = std::fopen(EnvFile.c_str(), "r")) {
      char Buf[512];
      while (std::fgets(Buf, sizeof Buf, F)) Text += Buf;
      std::fclose(F);
    }
    SetExports(Text);
    if (!Env("ZANDREL_TEST_MYSQL_UNAVAILABLE").empty()) {
      SkipOnly = Skip = true;
      return Failure = "MariaDB server packages are not installed";
    }
    if (Env("ZANDREL_TEST_MYSQL_USER").empty()) return Failure = "no test server in " + EnvFile;
    const std::string Name = "zandrel_test_" + std::to_string(::getpid());
    std::string Out;
    if (RunScript("createdb '" + Name + "'", Out) != 0) {
      ::unsetenv("ZANDREL_TEST_MYSQL_USER");
      return Failure = "cannot make the test database: " + Out;
    }
    ::setenv("ZANDREL_TEST_MYSQL_DB", Name.c_str(), 1);
    OwnDatabase = Name;
    return "";
  }

  static inline bool Tried = false, Skip = false;
  static inline std::string Failure;
  static inline std::string Dir;          // of the server started here
  static inline std::string OwnDatabase;  // made here on the run's server
};

inline ::testing::Environment* const kMariaDBTestServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new MariaDBTestServer);

}  // namespace testsupport
