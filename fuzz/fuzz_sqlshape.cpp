// Statement shapes of arbitrary texts: a text that is taken apart must be
// given back exactly by its shape and values, and when the library prepares
// the shape it must ask for exactly as many values as were taken out (so a
// cached statement never runs with a value missing or misplaced).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "db/SQLiteStatementShape.h"
#include "db/sqlite3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 4096) return 0;
  const std::string SQL(reinterpret_cast<const char*>(Data), Size);
  SQLiteStatementShape::TStatementShape S;
  if (!SQLiteStatementShape::MakeShape(SQL, S)) return 0;
  if (SQLiteStatementShape::Reassemble(S) != SQL) std::abort();
  static sqlite3::TSQLiteHandle* DB = [] {
    sqlite3::TSQLiteHandle* H = nullptr;
    if (!sqlite3::SQLite3_init_library() || sqlite3::sqlite3_open(":memory:", &H) != sqlite3::SQLITE_OK) std::abort();
    sqlite3::sqlite3_exec(H, "CREATE TABLE T (A, B, C); CREATE TABLE U (X, Y)", nullptr, nullptr, nullptr);
    return H;
  }();
  sqlite3::TSQLiteStmt* St = nullptr;
  if (sqlite3::sqlite3_prepare_v2(DB, S.Shape.c_str(), static_cast<int>(S.Shape.size()), &St, nullptr) ==
          sqlite3::SQLITE_OK &&
      St) {
    if (sqlite3::sqlite3_bind_parameter_count(St) != static_cast<int>(S.Values.size())) std::abort();
    sqlite3::sqlite3_finalize(St);
  }
  return 0;
}
