// Directory cache updates on SQLite: 10,000 file notices spread over 100
// mailbox folders, summed by the write queue and written by one flush,
// beside the same changes written with the bare sqlite3 C API in the same
// run, one prepared UPDATE of the folder and one of its ancestors per file
// in a single transaction (what the cache would cost without its queue).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "core/SystemSyncObjects.h"
#include "db/DirectoryCacheUnit.h"

namespace {

namespace fs = std::filesystem;
using DirectoryCacheUnit::TDirectoryCache;
using StructureUnit::MailServer;

constexpr int kFiles = 10000;
constexpr int kFolders = 100;

std::string Folder(int I) { return "dom/u" + std::to_string(I % kFolders) + "/"; }

// A server root with a mail root, its cache database and the rows of the
// root folder, dom/ and the mailbox folders.
struct TStore {
  TStore() {
    Root = (fs::temp_directory_path() / ("zandrel-bench-dircache-" + std::to_string(::getpid()))).string() + "/";
    fs::remove_all(Root);
    fs::create_directories(Root + "mail");
    fs::create_directories(Root + "locks");
    SystemSyncObjects::MutexFolder = Root + "locks/";
    CommandUnit::InstallPath = Root;
    MailServer.MailPath.Assign("mail\\");
    MailServer.DirectoryCacheConnectionString.Assign(Root + "dircache.db;;;;;3");
    Cache = std::make_unique<TDirectoryCache>();
    if (!Cache->DBCacheInit()) std::abort();
    Cache->AddDirectory(Root + "mail/", 0);
    Cache->AddDirectory(Root + "mail/dom/", 0);
    for (int I = 0; I < kFolders; ++I) Cache->AddDirectory(Root + "mail/" + Folder(I), 0);
  }
  ~TStore() {
    Cache.reset();
    std::error_code EC;
    fs::remove_all(Root, EC);
  }
  std::string Root;
  std::unique_ptr<TDirectoryCache> Cache;
};

void BM_CacheNoticesThroughTheWriteQueue(benchmark::State& State) {
  TStore S;
  for (auto _ : State) {
    for (int I = 0; I < kFiles; ++I)
      S.Cache->AddFile(S.Root + "mail/" + Folder(I) + std::to_string(I) + ".eml", 1000 + I, false);
    S.Cache->FlushQueues();
  }
  State.SetItemsProcessed(State.iterations() * kFiles);
}
BENCHMARK(BM_CacheNoticesThroughTheWriteQueue)->Unit(benchmark::kMillisecond);

void BM_BareUpdatesPerFile(benchmark::State& State) {
  TStore S;
  S.Cache.reset();  // the bare connection alone writes
  sqlite3* DB = nullptr;
  if (sqlite3_open((S.Root + "dircache.db").c_str(), &DB) != SQLITE_OK) std::abort();
  sqlite3_exec(DB, "PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
  sqlite3_stmt *Own = nullptr, *Up = nullptr;
  sqlite3_prepare_v2(DB,
                     "UPDATE DirectoryCache SET ownsize=ownsize+?1, owncount=owncount+1 WHERE root_id=1 AND "
                     "search_path=?2",
                     -1, &Own, nullptr);
  sqlite3_prepare_v2(DB,
                     "UPDATE DirectoryCache SET childrensize=childrensize+?1, childrencount=childrencount+1 WHERE "
                     "root_id=1 AND search_path IN ('', 'dom/')",
                     -1, &Up, nullptr);
  for (auto _ : State) {
    sqlite3_exec(DB, "BEGIN", nullptr, nullptr, nullptr);
    for (int I = 0; I < kFiles; ++I) {
      const std::string Path = Folder(I);
      sqlite3_bind_int64(Own, 1, 1000 + I);
      sqlite3_bind_text(Own, 2, Path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(Own) != SQLITE_DONE) std::abort();
      sqlite3_reset(Own);
      sqlite3_bind_int64(Up, 1, 1000 + I);
      if (sqlite3_step(Up) != SQLITE_DONE) std::abort();
      sqlite3_reset(Up);
    }
    sqlite3_exec(DB, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(Own);
  sqlite3_finalize(Up);
  sqlite3_close(DB);
  State.SetItemsProcessed(State.iterations() * kFiles);
}
BENCHMARK(BM_BareUpdatesPerFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
