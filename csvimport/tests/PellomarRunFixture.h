#pragma once
// Shared set-up of the end-to-end Pellomar tests: a sandbox with the real
// program, a server root made by zandrel-mkroot with the accounts a test
// asks for, a CSV file run through the program, and the stored rows read
// back from the groupware store.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "migration/tests/ProgramHarness.h"
#include "testsupport/ServerRootFixture.h"

namespace pellomartest {

using Rows = std::vector<std::vector<std::string>>;

class PellomarRunTest : public ::testing::Test {
 protected:
  explicit PellomarRunTest(const char* SandboxName) : Box(SandboxName), Server(Box.Root / "srv") {}

  /// Makes the server root (domain example.com, the super-user) with Users
  /// as accounts and installs the program.
  void Start(const std::vector<std::string>& Users) {
    std::vector<std::string> Args{"--superuser", "admin", "gwpass", "--domain", "example.com"};
    for (const std::string& U : Users) Args.insert(Args.end(), {"--user", U, "pw"});
    ASSERT_TRUE(Server.Make(Args)) << Server.ToolOutput;
    Exe = Box.Install(PELLOMAR_EXE);
  }
  harness::TRun RunCSV(const std::string& Text) {
    harness::WriteWhole(Box.Root / "contacts.csv", Text);
    return Box.Run(Exe, {(Box.Root / "contacts.csv").string()});
  }
  /// The rows of a query on the store, sorted.
  Rows SortedRows(const std::string& SQL) const {
    Rows R = testsupport::QueryRows(Server.StoreConnection(), SQL);
    std::sort(R.begin(), R.end());
    return R;
  }

  harness::TSandbox Box;
  testsupport::TServerRoot Server;
  harness::fs::path Exe;
};

}  // namespace pellomartest
