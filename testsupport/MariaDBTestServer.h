#pragma once
// Test support: a throwaway MariaDB server for the tests that need one.
// When the ZANDREL_TEST_MYSQL_* variables name a server, that one is used;
// otherwise the first test that asks starts one through
// scripts/mariadb-test-server.sh and the program stops it at its end.
// Header-only so that every test executable that includes it shares one
// server per process.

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
    ::setenv("ZANDREL_TEST_MYSQL_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
    FILE* P = ::popen(("bash '" + Script() + "' start").c_str(), "r");
    if (!P) return Failure = "cannot run the test-server script";
    std::string Out;
    char Buf[512];
    while (std::fgets(Buf, sizeof Buf, P)) Out += Buf;
    const int Status = ::pclose(P);
    if (WIFEXITED(Status) && WEXITSTATUS(Status) == 77) {
      SkipOnly = Skip = true;
      return Failure = "MariaDB server packages are not installed";
    }
    if (Status != 0) return Failure = "test-server script failed: " + Out;
    // The script prints lines of the form: export NAME='value'
    size_t Pos = 0;
    while (Pos < Out.size()) {
      size_t End = Out.find('\n', Pos);
      if (End == std::string::npos) End = Out.size();
      const std::string Line = Out.substr(Pos, End - Pos);
      Pos = End + 1;
      if (Line.rfind("export ", 0) != 0) continue;
      const size_t Eq = Line.find('=');
      if (Eq == std::string::npos) continue;
      std::string Value = Line.substr(Eq + 1);
      if (Value.size() >= 2 && Value.front() == '\'') Value = Value.substr(1, Value.size() - 2);
      ::setenv(Line.substr(7, Eq - 7).c_str(), Value.c_str(), 1);
    }
    Dir = Env("ZANDREL_TEST_MYSQL_DIR");
    return "";
  }

  void TearDown() override {
    if (Dir.empty()) return;
    const std::string Cmd = "bash '" + Script() + "' stop '" + Dir + "'";
    if (std::system(Cmd.c_str()) != 0) std::fprintf(stderr, "stopping the test server failed\n");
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
  static inline bool Tried = false, Skip = false;
  static inline std::string Failure, Dir;  // Dir: of the server started here
};

inline ::testing::Environment* const kMariaDBTestServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new MariaDBTestServer);

}  // namespace testsupport
