#pragma once
// Test support for our API library (api.so): a throwaway server root made
// by the zandrel-mkroot tool, with api.so put at <root>/api/api.so (a
// symbolic link to the built library), and reads of the groupware store
// through the database layer.
//
// Build definitions: ZANDREL_API_SO, ZANDREL_MKROOT_EXE (paths).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/Process.h"
#include "testsupport/RunTool.h"

namespace testsupport {

namespace fs = std::filesystem;

/// A server root under Folder: Make() runs the tool with the options given
/// (the folder first), then links api.so into <root>/api/.
class TServerRoot {
 public:
  explicit TServerRoot(fs::path Folder) : Root(std::move(Folder)) {}

  /// True when the tool succeeded; its output is kept in ToolOutput.
  bool Make(const std::vector<std::string>& Options) {
    std::vector<std::string> Argv{ZANDREL_MKROOT_EXE, Root.string()};
    Argv.insert(Argv.end(), Options.begin(), Options.end());
    if (RunTool(Argv, &ToolOutput) != 0) return false;
    fs::create_directories(Root / "api");
    std::error_code EC;
    fs::remove(Root / "api" / "api.so", EC);
    fs::create_symlink(ZANDREL_API_SO, Root / "api" / "api.so", EC);
    return !EC;
  }
  /// The default groupware store's connection string.
  std::string StoreConnection() const { return (Root / "calendar" / "groupware.db").string() + ";;;;7;3"; }

  fs::path Root;
  std::string ToolOutput;
};

/// All rows of a SELECT on Connection, each as its column texts (UTF-8);
/// a failure adds a test failure and gives no rows.
inline std::vector<std::vector<std::string>> QueryRows(const std::string& Connection, const std::string& SQL) {
  std::vector<std::vector<std::string>> Rows;
  std::unique_ptr<DBInterface::TDBQuery> Q = DBInterface::TDBQueryCache::GetQueryWithoutCache("", Connection);
  if (!Q) {
    ADD_FAILURE() << "no connection for " << SQL;
    return Rows;
  }
  try {
    Q->SetSQL(SQL);
    Q->Open();
    const int N = Q->Fields().Count();
    for (; !Q->Eof(); Q->Next()) {
      std::vector<std::string> Row;
      for (int I = 0; I < N; ++I) Row.push_back(Q->FieldUTF8ByIndex(I));
      Rows.push_back(Row);
    }
  } catch (const std::exception& E) {
    ADD_FAILURE() << SQL << ": " << E.what();
  }
  DBInterface::TDBQueryCache::CloseQueryWithoutCache(Q);
  return Rows;
}

/// The first column of the first row; "" when none.
inline std::string QueryScalar(const std::string& Connection, const std::string& SQL) {
  const auto Rows = QueryRows(Connection, SQL);
  return Rows.empty() || Rows[0].empty() ? std::string() : Rows[0][0];
}

}  // namespace testsupport
