#pragma once
// Statements run on a SQLite file through a SQLite library of the test's
// own (not the storage library's), as an administrator's tool would.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace smtp_test {

/// Lib: dlopen("libsqlite3.so.0").
inline void ExecSQLite(void* Lib, const std::string& File, const std::string& SQL) {
  using TOpen = int (*)(const char*, void**);
  using TExec = int (*)(void*, const char*, void*, void*, char**);
  using TClose = int (*)(void*);
  void* Db = nullptr;
  ASSERT_EQ(reinterpret_cast<TOpen>(dlsym(Lib, "sqlite3_open"))(File.c_str(), &Db), 0);
  EXPECT_EQ(reinterpret_cast<TExec>(dlsym(Lib, "sqlite3_exec"))(Db, SQL.c_str(), nullptr, nullptr, nullptr), 0)
      << SQL;
  reinterpret_cast<TClose>(dlsym(Lib, "sqlite3_close"))(Db);
}

}  // namespace smtp_test
