/*
 * Gives each folder store test an empty database and the helpers to fill and read it. SetUp saves
 * the server settings it changes, picks a file or the test server by the test parameter, and
 * closes any open groupware database before opening the new one; TearDown closes it again before
 * the files are deleted. Tests normally create an owner and its group, log in a session and append
 * entries to it, then write further rows by direct SQL. Entries are addressed by their index in
 * the session. Results come back as text tables that are read one column at a time.
 */
#pragma once
// Shared set-up of the folder store tests: a fresh groupware database (a
// real SQLite file, or the MariaDB test server), owners with their primary
// groups, sessions with opened group entries, and small readers of result
// tables.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "db/DBInterface.h"
#include "groupware/GWFolders.h"
#include "gw_helper_fixture.h"
#include "testsupport/MariaDBTestServer.h"

namespace gwfolders_test {

using namespace GWHelperUnit;
using StructureUnit::MailServer;

enum class Backend { SQLite, MariaDB };

// Names the test instances, so it may return only letters, digits and underscores, and a different
// name for each backend.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& I) {
  return I.param == Backend::SQLite ? "SQLite" : "MariaDB";
}

/// The values of one column of a result table (URL-decoded), in row order.
inline std::vector<std::string> ColumnOf(const std::string& Table, const std::string& Name) {
  // Works on a copy, because reading the header changes the text and leaves the value lines for
  // the loop below.
  std::string Rest = Table;
  CalendarCore::TResultFields Fields;
  std::vector<std::string> Out;
  // A table without a readable header gives an empty list, just like one without rows.
  if (!CalendarCore::GetResultFieldsResultLines(Rest, Fields, false)) return Out;
  for (const std::string& Line : CalendarCore::ResultValueLines(Rest))
    Out.push_back(CalendarCore::GetFieldResult(Line, Name, Fields));
  return Out;
}

// Drops order and duplicates, for queries that promise no order.
inline std::set<std::string> SetOf(const std::vector<std::string>& V) { return {V.begin(), V.end()}; }

class FolderStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Saved before anything can skip or fail, since TearDown also runs after a skipped or failed
    // SetUp and writes these values back.
    SavedKeepDeleted = MailServer.GroupwareKeepDeletedItems;
    SavedDisableResources = MailServer.GWResourcesDisableCalendarFolders;
    MailServer.GroupwareState = 0;
    MailServer.GroupwareKeepDeletedItems = 0;
    MailServer.GWResourcesDisableCalendarFolders = 0;
    if (GetParam() == Backend::SQLite) {
      // The process id separates parallel runs and the counter separates tests within one run.
      Folder = std::filesystem::temp_directory_path() /
               ("gwfolders-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
      std::filesystem::create_directories(Folder);
      Conn = (Folder / "groupware.db").string() + ";;;;;3";
      Type = DBTypes::dbtSQLite;
    } else {
      bool Skip = false;
      const std::string Why = testsupport::MariaDBTestServer::Ensure(Skip);
      // A skip returns from SetUp at once. A reason without the skip flag is a real failure,
      // caught by the next line.
      if (Skip) GTEST_SKIP() << Why;
      ASSERT_EQ(Why, "");
      Conn = testsupport::MariaDBTestServer::ConnectionString();
      Type = DBTypes::dbtMySQL;
    }
    gwtest::CloseGroupwareDatabase();
    // The server keeps its tables between tests, so they are dropped after the old connection is
    // closed and before the new one creates its own. SQLite starts from a new directory and needs
    // no such step.
    if (GetParam() == Backend::MariaDB) gwtest::DropGroupwareTablesOnMySQL(Conn);
    ASSERT_TRUE(gwtest::OpenGroupwareDatabase(Conn, Type)) << CalendarDB::DBGetErrorString();
  }
  void TearDown() override {
    gwtest::CloseGroupwareDatabase();
    MailServer.GroupwareKeepDeletedItems = SavedKeepDeleted;
    MailServer.GWResourcesDisableCalendarFolders = SavedDisableResources;
    // Folder stays empty on MariaDB, where there is nothing on disk to remove.
    if (!Folder.empty()) std::filesystem::remove_all(Folder);
  }

  /// Makes the owner row and primary group of Email (Flags as for the
  /// default folders); GroupID receives the group id.
  std::string MakeOwner(const std::string& Email, int32_t Flags, std::string& GroupID) {
    std::string OwnerID;
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return nothing.
    EXPECT_TRUE(AccountOwnerIDCreate(Email, nullptr, OwnerID, Flags)) << CalendarDB::DBGetErrorString();
    GroupID = GetPrimaryGroup("", OwnerID);
    return OwnerID;
  }

  /// A registered session acting for Email / OwnerID.
  TGWSessionObject* Login(const std::string& Email, const std::string& OwnerID) {
    TGWSessionObject* S = CreateGWSessionObject(false);
    EXPECT_NE(S, nullptr);
    S->Email = Email;
    S->OwnerID = OwnerID;
    return S;
  }

  /// Appends a group entry to the session; returns its index.
  int OpenEntry(TGWSessionObject& S, const std::string& GroupID, TGroupType Kind, const std::string& Title,
                uint32_t RightsValue, bool Owner = false) {
    TGroupSession G;
    G.GroupSessionID = S.SessionID + "-" + CalendarCore::GetNewSessionID();
    G.GroupID = GroupID;
    G.GroupType = Kind;
    G.GroupTitle = Title;
    CalendarCore::ParseRights(G.Rights, RightsValue, Owner);
    // Adding an entry can move the earlier ones, so references into GroupSessions taken before
    // this call must not be used after it.
    S.GroupSessions.push_back(G);
    return static_cast<int>(S.GroupSessions.size()) - 1;
  }

  // The ASSERT leaves only this helper: the test is marked as failed, but its next statements
  // still run.
  void Exec(const std::string& SQL) { ASSERT_TRUE(CalendarDB::DBDoQuery(SQL)) << CalendarDB::DBGetErrorString(); }
  static std::string Q(const std::string& S) { return CalendarCore::FormatQuotedString(S); }

  // Right is either a small preset number or a bit set that carries the marker. The row is written
  // without checks, so an address may be stored in any letter case.
  void AddRight(const std::string& GroupID, const std::string& Folder, const std::string& Email, int64_t Right) {
    Exec("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) VALUES (" +
         Q(CalendarCore::GetUniqueID()) + "," + Q(GroupID) + "," + Q(Folder) + "," + Q(Email) + "," +
         std::to_string(Right) + ")");
  }
  /// A folder row written directly (no checks).
  void AddFolderRow(const std::string& GroupID, const std::string& Path, const std::string& Type, int Default = 0) {
    Exec("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES (" + Q(GroupID) + "," +
         Q(Path) + "," + Q(GWFolders::GetParentFolder(Path)) + "," + Q(Type) + "," + std::to_string(Default) + ")");
  }
  int Count(const char* Table, const std::string& Where = {}) { return gwtest::CountRows(Table, Where); }

  std::filesystem::path Folder;
  std::string Conn;
  DBTypes::TDBType Type = DBTypes::dbtSQLite;
  StructureUnit::Boolean SavedKeepDeleted = 0, SavedDisableResources = 0;
  // Shared by all instances, because the framework builds a new fixture object for each test and
  // an ordinary member would start again at 0.
  static inline int Counter = 0;
};

}  // namespace gwfolders_test
