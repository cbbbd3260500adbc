// zandrel-encipher, the tool that enciphers a database password for a
// connection string: what it prints is read back by the connection-string
// reader (the field split at ";" and "|", trimmed, deciphered) as the
// password given, and logs in to a real MariaDB server.
//
// Build definition: ZANDREL_ENCIPHER_EXE (path).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "db/mysqldb.h"
#include "testsupport/Files.h"
#include "testsupport/MariaDBTestServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using DBInterface::TDBConnection;
using DBInterface::TDBQueryCache;
using testsupport::Env;

struct TToolRun {
  int Code = -1;
  std::string Out, Err;
};

/// Runs the tool with Input on standard input and the extra arguments Args.
TToolRun RunTool(const std::string& Input, const std::vector<std::string>& Args = {}) {
  const fs::path Dir = fs::temp_directory_path() / ("zandrel-encipher-" + std::to_string(::getpid()));
  const std::string In = (Dir / "in").string(), Out = (Dir / "out").string(), Err = (Dir / "err").string();
  testsupport::WriteFileBytes(In, Input);
  std::vector<std::string> Argv{ZANDREL_ENCIPHER_EXE};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::vector<char*> Ptrs;
  for (std::string& A : Argv) Ptrs.push_back(A.data());
  Ptrs.push_back(nullptr);
  posix_spawn_file_actions_t FA;
  posix_spawn_file_actions_init(&FA);
  posix_spawn_file_actions_addopen(&FA, 0, In.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&FA, 1, Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&FA, 2, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t Pid = -1;
  TToolRun R;
  const int Rc = ::posix_spawn(&Pid, Ptrs[0], &FA, nullptr, Ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&FA);
  int Status = 0;
  if (Rc == 0 && ::waitpid(Pid, &Status, 0) == Pid && WIFEXITED(Status)) R.Code = WEXITSTATUS(Status);
  R.Out = testsupport::ReadFileBytes(Out);
  R.Err = testsupport::ReadFileBytes(Err);
  std::error_code EC;
  fs::remove_all(Dir, EC);
  return R;
}

/// The one line the tool printed, checked to be "~#2" + Base64 only.
std::string Enciphered(const TToolRun& R) {
  EXPECT_EQ(R.Code, 0) << R.Err;
  EXPECT_EQ(R.Err, "");
  if (R.Out.size() < 5 || R.Out.back() != '\n') {
    ADD_FAILURE() << "not one line: " << R.Out;
    return "";
  }
  const std::string Line = R.Out.substr(0, R.Out.size() - 1);
  EXPECT_EQ(Line.rfind("~#2", 0), 0u) << Line;
  EXPECT_EQ(Line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 3),
            std::string::npos)
      << Line;
  return Line;
}

TEST(PasswordTool, ReaderOfTheConnectionStringGetsThePasswordBack) {
  const std::string Passwords[] = {
      "secret",
      "s3cr;t",
      "a|b",
      ";|;|",
      "  spaces at both ends  ",
      "p\xC3\xA4sswort \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC",  // UTF-8
      "caf\xE9",                                               // Windows-1252
      "~#2not enciphered",
      "quote ' and \\ backslash \"",
      std::string(300, 'x') + ";",
  };
  // The password's line may end in LF, CR LF or with the input.
  const char* const Ends[] = {"\n", "\r\n", ""};
  for (size_t I = 0; I < std::size(Passwords); ++I) {
    const std::string& P = Passwords[I];
    const std::string Enc = Enciphered(RunTool(P + Ends[I % 3]));
    // Kestrova's line 1: a MySQL connection with a backup whose fields are
    // parted by "|"; the same password in both halves.
    const std::string Conn = "roundcube;rcuser; " + Enc + " ;db.example.com:3306;;2|rc2|rcuser|" + Enc + "|db2";
    TDBConnection C("", DBTypes::dbtDefault);
    C.SetConnectionString(Conn);
    auto* DB = dynamic_cast<mysqldb::TMySQLDatabase*>(C.Instance());
    ASSERT_NE(DB, nullptr);
    EXPECT_EQ(DB->DatabaseName(), "roundcube");
    EXPECT_EQ(DB->UserName(), "rcuser");
    EXPECT_EQ(DB->Password(), P);
    EXPECT_EQ(DB->HostName(), "db.example.com:3306");
    C.ApplyConnectionString(true);
    EXPECT_EQ(DB->DatabaseName(), "rc2");
    EXPECT_EQ(DB->Password(), P);
    EXPECT_EQ(DB->HostName(), "db2");
    EXPECT_EQ(DBInterface::HidePasswords(Conn).find(Enc), std::string::npos);
  }
}

TEST(PasswordTool, RefusesAnArgumentAndAnEmptyPassword) {
  struct {
    std::string Input;
    std::vector<std::string> Args;
    const char* Message;
  } const Cases[] = {
      {"secret\n", {"secret"}, "never from the command line"},
      {"", {}, "no password"},
      {"\n", {}, "no password"},
      {"\r\nsecond line\n", {}, "no password"},
      {std::string(5000, 'x'), {}, "longer than 4095 bytes"},
  };
  for (const auto& C : Cases) {
    const TToolRun R = RunTool(C.Input, C.Args);
    EXPECT_EQ(R.Code, 1) << C.Message;
    EXPECT_EQ(R.Out, "") << C.Message;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
  }
  // Only the first line is the password.
  EXPECT_EQ(DBTypes::DBPassword(Enciphered(RunTool("first\nsecond\n")), false), "first");
}

TEST(PasswordTool, EncipheredPasswordLogsInToMariaDB) {
  bool SkipOnly = false;
  const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
  if (SkipOnly) GTEST_SKIP() << Why;
  ASSERT_EQ(Why, "");
  auto ConnectionWith = [](const std::string& Enc) {
    return Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" + Enc + ";" +
           Env("ZANDREL_TEST_MYSQL_HOST") + ":" + Env("ZANDREL_TEST_MYSQL_PORT") + ";;2";
  };
  std::string Err;
  auto Q = TDBQueryCache::GetQueryWithoutCache(
      "", ConnectionWith(Enciphered(RunTool(Env("ZANDREL_TEST_MYSQL_PASSWORD") + "\n"))), &Err);
  ASSERT_NE(Q, nullptr) << Err;
  Q->SetSQL("SELECT 7 AS n");
  Q->Open();
  EXPECT_EQ(Q->FieldByName("n")->AsInteger(), 7);
  Q->Close();
  TDBQueryCache::CloseQueryWithoutCache(Q);
  // Another password in the same string is refused: the login above was the
  // deciphered password's doing.
  auto W = TDBQueryCache::GetQueryWithoutCache("", ConnectionWith(Enciphered(RunTool("wrong;password\n"))), &Err);
  EXPECT_EQ(W, nullptr);
  if (W) TDBQueryCache::CloseQueryWithoutCache(W);
}

}  // namespace
