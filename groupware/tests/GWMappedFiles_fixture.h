#pragma once
// Tests of Files folders mapped to directories: a session of jane (made an
// administrator, who alone may map a folder) with her group open, a
// directory of the test root to map, and the groupware store on SQLite or on
// a fresh store of the MariaDB test server.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Components/Lib/MimeUnit.h"
#include "db/DBInterface.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/gwapi_fixture.h"
#include "testsupport/MariaDBTestServer.h"

namespace gwapitest {

class MappedFilesTest : public GWAPITest {
 protected:
  /// Call from SetUp: the store (MariaDB or SQLite), the directory DirName
  /// under the root, the session and its group.
  void SetUpMapped(bool MariaDB, const std::string& DirName) {
    GWAPITest::SetUp();
    if (MariaDB) UseMariaDB();
    if (HasFatalFailure() || IsSkipped()) return;
    Dir = Root + DirName;
    std::filesystem::create_directories(Dir);
    SID = SessionFor("jane@example.com");
    ASSERT_FALSE(SID.empty());
    Session(SID)->Admin = true;
    Group = GWAPIUnit::OpenGroup(SID, "", "", 0);
    ASSERT_FALSE(Group.empty());
  }
  void TearDown() override {
    if (!SID.empty()) GWAPIUnit::LogoutUser(SID);
    GWAPITest::TearDown();
  }
  /// A fresh groupware store on the MariaDB test server in place of SQLite.
  void UseMariaDB() {
    bool Skip = false;
    const std::string Why = testsupport::MariaDBTestServer::Ensure(Skip);
    if (Skip) GTEST_SKIP() << Why;
    ASSERT_EQ(Why, "");
    const std::string Conn = testsupport::MariaDBTestServer::ConnectionString();
    gwtest::CloseGroupwareDatabase();
    gwtest::DropGroupwareTablesOnMySQL(Conn);
    ASSERT_TRUE(gwtest::OpenGroupwareDatabase(Conn, DBTypes::dbtMySQL)) << CalendarDB::DBGetErrorString();
  }
  /// The Files folder "Docs" mapped to Dir with the given `sync` value.
  bool MapDocs(int Sync) {
    const std::string P = "path=" + MimeUnit::URLEncode(Dir) + "&sync=" + std::to_string(Sync);
    return GWAPIUnit::AddFolder(Group, "Docs", "F", "FdrParam=" + MimeUnit::URLEncode(P));
  }
  /// Opens the mapped folder afresh (which brings its items in line).
  std::string Reopen() {
    if (!Folder.empty()) GWAPIUnit::CloseGroup(Folder);
    Folder = GWAPIUnit::OpenFolder(Group, "Docs", false);
    return Folder;
  }

  std::string Dir, SID, Group, Folder;
};

}  // namespace gwapitest
