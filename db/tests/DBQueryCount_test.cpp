// Counting the rows of an open query to its end (the migration's first
// pass): the same count as a loop of Eof and Next, on SQLite without
// reading the rows.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "db/DBInterface.h"
#include "db/sqlitedb.h"

namespace {

using DBInterface::TDBQuery;
using DBInterface::TDBQueryCache;

TEST(DBQueryCountToEnd, CountsAsTheLoopDoes) {
  const std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("zandrel-dbcount-" + std::to_string(::getpid()));
  std::filesystem::remove_all(Dir);
  std::filesystem::create_directories(Dir);
  auto Q = TDBQueryCache::GetQueryWithoutCache("", (Dir / "t.db").string() + ";;;;;3");
  ASSERT_TRUE(Q);
  auto Exec = [&](const std::string& SQL) {
    Q->SetSQL(SQL);
    Q->ExecSQL(false, false);
  };
  Exec("CREATE TABLE t (id INTEGER, v TEXT)");
  for (int I = 1; I <= 5; ++I) Exec("INSERT INTO t VALUES (" + std::to_string(I) + ", 'v" + std::to_string(I) + "')");
  for (const char* Where : {"", " WHERE id > 3", " WHERE id > 9"}) {
    Q->SetSQL(std::string("SELECT * FROM t") + Where + " ORDER BY id");
    Q->Open();
    int Loop = 0;
    for (; !Q->Eof(); Q->Next()) ++Loop;
    const int LoopNexts = Q->NextCallCount;
    const bool LoopNotEmpty = Q->NotEmpty;
    Q->Close();
    Q->Open();
    EXPECT_EQ(Q->CountToEnd(), Loop) << Where;
    EXPECT_TRUE(Q->Eof());
    EXPECT_EQ(Q->NextCallCount, LoopNexts);
    EXPECT_EQ(Q->NotEmpty, LoopNotEmpty);
    Q->Close();
  }
  // From the middle: the current row and those after it.
  Q->SetSQL("SELECT * FROM t ORDER BY id");
  Q->Open();
  Q->Next();
  EXPECT_EQ(Q->FieldUTF8ByName("v"), "v2");
  EXPECT_EQ(Q->CountToEnd(), 4);
  Q->Close();
  TDBQueryCache::CloseQueryWithoutCache(Q);
  std::filesystem::remove_all(Dir);
}

}  // namespace
