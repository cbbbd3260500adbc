// The groupware schema created on a fresh SQLite file and on a MariaDB
// server, and values written through the SQL text builders read back
// unchanged through the result-table reader. The MariaDB server comes from
// the ZANDREL_TEST_MYSQL_* environment variables or is started through
// scripts/mariadb-test-server.sh.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "groupware/CalendarCore.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using namespace CalendarCore;

using testsupport::Env;
using MariaDBServer = testsupport::MariaDBTestServer;

// Runs the texts of the SQL builders on real databases and reads the stored values back, so that
// encoding, quoting and schema are checked together. UseDatabase has to come first, because it
// sets the dialect, the statements and the connection string that the database calls rely on.
// CreateWriteAndRead then does the same work for SQLite and for MariaDB: create the tables,
// insert, read, update, and search by tag. TearDown closes the database and resets the globals for
// the next test.
class GroupwareSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommandUnit::InitCommandUnit();
    ASSERT_TRUE(RegEx::InitRegExLib());
    StructureUnit::MailServer.CalendarCacheCount = 2;
  }
  // Closes the database before the connection string and type that it was used with are reset.
  void TearDown() override {
    CalendarDB::DoneCalendarDB();
    StructureUnit::MailServer.CalendarConnectionString = "";
    CalendarDBType = DBTypes::dbtDefault;
    CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtDefault);
  }
  // InitGroupwareSQL fills the create and drop statements for the given type, so calling this
  // later than CreateWriteAndRead would run the wrong dialect.
  static void UseDatabase(DBTypes::TDBType Type, const std::string& Conn) {
    CalendarDBType = Type;
    CalendarDBDetails = DBTypes::ProcessDBDetails(Type);
    InitGroupwareSQL(Type);
    StructureUnit::MailServer.CalendarConnectionString = Conn;
  }

  /// Creates the schema (twice: the second run finds it in place), writes a
  /// contact with awkward values through ProcessParams and reads it back.
  void CreateWriteAndRead() {
    // The results are ignored on purpose: on a fresh file there is nothing to drop.
    for (const std::string& Drop : SQLDropTable) CalendarDB::DBDoQuery(Drop);  // a clean start on a shared server
    ASSERT_TRUE(CreateGroupwareTables()) << CalendarDB::DBGetErrorString();
    ASSERT_TRUE(CreateGroupwareTables()) << CalendarDB::DBGetErrorString();

    // Mixes the characters that are special in one of the layers: "&", "=" and "%" in parameter
    // text, quotes and backslash in SQL, line breaks in the result table. The last character takes
    // four bytes in UTF-8, which the server's character set has to allow.
    const std::string Title = "R&D = 100% \\ 'quoted' \"dq\"\r\nsecond line\nthird \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // On MySQL a single backslash at the end would escape the closing quote of the literal, so
    // this fails unless it is doubled.
    const std::string Trailing = "ends with a backslash\\";
    std::string Params;
    AddParamItem(Params, "ItmClassifyAs", Title);
    AddParamItem(Params, "ItmSurname", Trailing);
    AddParamItem(Params, "ItmGender", "2");
    AddParamItem(Params, "ItmBDate", "not a number");
    TSQLItemContext Ctx{"grp1", "own1", true, "Contacts\\Sub"};
    std::string ID;
    // ID is still empty, so this builds an insert and fills ID, which the Select below and the
    // later update use. The bookkeeping columns come as parameter text.
    const std::string Insert =
        ProcessParams(Params, ID, "ContactItem", "ITM_ID", GetSQLItemString(Ctx, "Itm", "ITM", true, 1700000000), false, "");
    ASSERT_TRUE(CalendarDB::DBDoQuery(Insert)) << CalendarDB::DBGetErrorString();

    const std::string Select = "Select ITM_ID, ItmClassifyAs, ItmSurname, ItmGender, ItmBDate, ItmFolder, "
                               "Itm_EditCounter From ContactItem Where ITM_ID = " + FormatQuotedString(ID);
    std::string Table = CalendarDB::DBOpenQueryGetResult(Select);
    ASSERT_FALSE(IsZeroRecords(Table)) << CalendarDB::DBGetErrorString();
    TResultFields Fields;
    ASSERT_TRUE(GetResultFieldsResultLines(Table, Fields, false));
    StringUnit::TAnsiStringArray Lines;
    StringUnit::CreateStringArray(Table, '\n', Lines, true);
    // The title contains line breaks. One line for one row shows that they are encoded in the
    // table and don't split it.
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_EQ(GetFieldResult(Lines[0], "itm_id", Fields), ID);
    EXPECT_EQ(GetFieldResult(Lines[0], "ItmClassifyAs", Fields), Title);
    EXPECT_EQ(GetFieldResult(Lines[0], "ItmSurname", Fields), Trailing);
    EXPECT_EQ(GetFieldResult(Lines[0], "ItmGender", Fields), "2");
    // A non-number goes in as null (which the back end may read as 0).
    const std::string BDate = GetFieldResult(Lines[0], "ItmBDate", Fields);
    EXPECT_TRUE(BDate == "" || BDate == "0") << BDate;
    EXPECT_EQ(GetFieldResult(Lines[0], "ItmFolder", Fields), "Contacts\\Sub");
    EXPECT_EQ(GetFieldResult(Lines[0], "Itm_EditCounter", Fields), "0");

    // An update through the builders: the edit counter moves, text changes.
    std::string Upd;
    AddParamItem(Upd, "ItmSurname", "O'Neil\\");
    std::string Update = ProcessParams(Upd, ID, "ContactItem", "ITM_ID", "", false, "");
    // For an existing row GetSQLItemString gives finished SQL assignments and not parameters, so
    // they are put into the statement after ProcessParams has built it.
    Update = AddSQLUpdateField(Update, GetSQLItemString(Ctx, "Itm", "ITM", false, 1700000100));
    ASSERT_TRUE(CalendarDB::DBDoQuery(Update)) << CalendarDB::DBGetErrorString();
    Table = CalendarDB::DBOpenQueryGetResult(Select);
    GetResultFieldsResultLines(Table, Fields, false);
    const std::string Line = StringUnit::StrIndex(Table, 0, '\n');
    EXPECT_EQ(GetFieldResult(Line, "ItmSurname", Fields), "O'Neil\\");
    EXPECT_EQ(GetFieldResult(Line, "Itm_EditCounter", Fields), "1");
    // The title was not part of the update and has to be unchanged.
    EXPECT_EQ(GetFieldResult(Line, "ItmClassifyAs", Fields), Title);

    // Tag search and the union statement run on the real schema.
    std::string TagID;
    ASSERT_TRUE(CalendarDB::DBDoQuery(ProcessParams("TagName=Work", TagID, "Tags", "TAG_ID", "TAGGRP_ID=grp1", false, "")));
    std::string LinkID;
    std::string Link;
    AddParamItem(Link, "TGLITM_ID", ID);
    AddParamItem(Link, "TGLTAG_ID", TagID);
    // Both column names contain "_", so they go in with the fixed columns, as TAGGRP_ID does
    // above; the first argument stays empty.
    ASSERT_TRUE(CalendarDB::DBDoQuery(ProcessParams("", LinkID, "TagLinks", "TGL_ID", Link, false, "")));
    TResultAttributes A;
    std::string Where = "{TAG}Work{/TAG}";
    FormatWhereAttributes("grp1", true, false, Where, "", A, false);
    // The condition comes back with a leading "And", so the statement needs the neutral 1 = 1
    // before it.
    Table = CalendarDB::DBOpenQueryGetResult("Select ITM_ID From ContactItem Where 1 = 1 " + Where);
    EXPECT_NE(Table.find(ID), std::string::npos) << Table << CalendarDB::DBGetErrorString();
    Table = CalendarDB::DBOpenQueryGetResult(FormatUnionSQL("grp1", "", "", "", true, nullptr, A), &A);
    GetResultFieldsResultLines(Table, Fields, false);
    // The contact is the only item written for grp1, so the count over the whole union is 1.
    EXPECT_EQ(GetFieldResult(StringUnit::StrIndex(Table, 0, '\n'), "Count_", Fields), "1") << CalendarDB::DBGetErrorString();
  }
};

TEST_F(GroupwareSchemaTest, FreshSQLiteFile) {
  // The process id in the name keeps test runs at the same time from sharing a directory.
  const auto Dir = std::filesystem::temp_directory_path() / ("gwschema-" + std::to_string(::getpid()));
  std::filesystem::remove_all(Dir);
  std::filesystem::create_directories(Dir);
  UseDatabase(DBTypes::dbtSQLite, (Dir / "groupware.db").string() + ";;;;;3");
  CreateWriteAndRead();
  EXPECT_TRUE(std::filesystem::exists(Dir / "groupware.db"));
  // The database is closed before its file is removed; TearDown calls this a second time.
  CalendarDB::DoneCalendarDB();
  std::filesystem::remove_all(Dir);
}

TEST_F(GroupwareSchemaTest, MariaDB) {
  bool SkipOnly = false;
  // An empty text means that the server is ready. Otherwise it holds the reason, and SkipOnly
  // tells whether that skips the test or fails it.
  const std::string Why = MariaDBServer::Ensure(SkipOnly);
  if (SkipOnly) GTEST_SKIP() << Why;
  ASSERT_EQ(Why, "");
  UseDatabase(DBTypes::dbtMySQL, Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
                                     Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + Env("ZANDREL_TEST_MYSQL_HOST") + ":" +
                                     Env("ZANDREL_TEST_MYSQL_PORT") + ";3;2");
  CreateWriteAndRead();
  // Paging is done by the server on MySQL.
  TResultAttributes A;
  // CreateWriteAndRead stored a single tag, so with a limit of 1 and index 1 the result lies
  // behind the last row and only the header comes back.
  A.Limit = 1;
  A.Index = 1;
  const std::string Table = CalendarDB::DBOpenQueryGetResult("Select TagName From Tags", &A);
  EXPECT_TRUE(IsZeroRecords(Table)) << Table;
  // Here the drops have to succeed, since all the tables exist, and a shared server is left
  // without them.
  for (const std::string& Drop : SQLDropTable) EXPECT_TRUE(CalendarDB::DBDoQuery(Drop));
}

}  // namespace
