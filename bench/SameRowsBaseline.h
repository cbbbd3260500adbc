#pragma once
// The same-rows baseline of the migration benchmarks: the rows and files
// that the groupware store holds after a migration, read back contact by
// contact, then written again by a bare program (plain sqlite3 or plain
// libmariadb, prepared statements with bound values, one transaction per
// contact) into a fresh store with the same schema and the same pragmas.
// What the store writes for a contact is whatever the migration left: the
// ContactItem row, its ContactLocation rows, its ItemAttributes rows and
// their ItemAttributeData parts, its TagLinks (and a Tags row the first
// time a category is met), and the files of its attachment folder.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mysql.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace samerows {

namespace fs = std::filesystem;

struct TValue {
  int Type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
  int64_t Int = 0;
  double Real = 0;
  std::string Text;
};

struct TTable {
  std::string Name;
  std::vector<std::string> Columns;
};

struct TRow {
  size_t Table = 0;
  std::vector<TValue> Values;
};

struct TFile {
  std::string Dir;  // relative to the attachment root
  std::string Name;
  std::string Data;
};

struct TContact {
  std::vector<TRow> Rows;
  std::vector<TFile> Files;
};

struct TCapture {
  std::vector<TTable> Tables;
  std::vector<std::string> Schema;  // CREATE TABLE and CREATE INDEX texts of the store
  std::vector<TRow> Setup;          // rows that belong to no contact (folders, owners, ...)
  std::vector<TContact> Contacts;
  size_t ContactRows = 0, Files = 0, FileBytes = 0;
  std::string Error;
};

inline std::string ColumnText(sqlite3_stmt* S, int I) {
  const unsigned char* P = sqlite3_column_text(S, I);
  return P ? std::string(reinterpret_cast<const char*>(P), static_cast<size_t>(sqlite3_column_bytes(S, I)))
           : std::string();
}

/// Reads the rows of the store StoreDB and the files under AttachmentRoot,
/// grouped by contact in the order the contacts were stored.
inline TCapture Capture(const fs::path& StoreDB, const fs::path& AttachmentRoot) {
  TCapture C;
  sqlite3* DB = nullptr;
  if (sqlite3_open_v2(StoreDB.c_str(), &DB, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    C.Error = "cannot open " + StoreDB.string();
    sqlite3_close(DB);
    return C;
  }
  auto Query = [&](const std::string& SQL, auto&& Each) {
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(DB, SQL.c_str(), -1, &S, nullptr) != SQLITE_OK) {
      C.Error = sqlite3_errmsg(DB);
      return;
    }
    while (sqlite3_step(S) == SQLITE_ROW) Each(S);
    sqlite3_finalize(S);
  };
  std::vector<std::string> Names;
  Query("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type DESC, rowid",
        [&](sqlite3_stmt* S) {
          C.Schema.push_back(ColumnText(S, 2));
          if (ColumnText(S, 0) == "table") Names.push_back(ColumnText(S, 1));
        });
  std::map<std::string, size_t> TableIndex;
  for (const std::string& N : Names) {
    TTable T{N, {}};
    Query("PRAGMA table_info(\"" + N + "\")", [&](sqlite3_stmt* S) { T.Columns.push_back(ColumnText(S, 1)); });
    TableIndex[N] = C.Tables.size();
    C.Tables.push_back(std::move(T));
  }
  auto ReadRows = [&](const std::string& Table, auto&& Each) {
    const size_t TI = TableIndex[Table];
    Query("SELECT * FROM \"" + Table + "\" ORDER BY rowid", [&](sqlite3_stmt* S) {
      TRow R;
      R.Table = TI;
      const int N = sqlite3_column_count(S);
      for (int I = 0; I < N; ++I) {
        TValue V;
        V.Type = sqlite3_column_type(S, I);
        if (V.Type == SQLITE_INTEGER) V.Int = sqlite3_column_int64(S, I);
        if (V.Type == SQLITE_FLOAT) V.Real = sqlite3_column_double(S, I);
        if (V.Type == SQLITE_TEXT) V.Text = ColumnText(S, I);
        if (V.Type == SQLITE_BLOB)
          V.Text.assign(static_cast<const char*>(sqlite3_column_blob(S, I)),
                        static_cast<size_t>(sqlite3_column_bytes(S, I)));
        R.Values.push_back(std::move(V));
      }
      Each(std::move(R));
    });
  };
  // Column I of a row of Table, by name.
  auto Col = [&](const TRow& R, const char* Name) -> const std::string& {
    static const std::string Empty;
    const TTable& T = C.Tables[R.Table];
    for (size_t I = 0; I < T.Columns.size(); ++I)
      if (T.Columns[I] == Name) return R.Values[I].Text;
    return Empty;
  };
  const std::set<std::string> ContactTables{"ContactItem",       "ContactLocation", "ItemAttributes",
                                            "ItemAttributeData", "TagLinks",        "Tags"};
  for (const std::string& N : Names) {
    if (!TableIndex.count(N)) continue;
    if (!ContactTables.count(N)) ReadRows(N, [&](TRow R) { C.Setup.push_back(std::move(R)); });
  }
  std::map<std::string, size_t> ByItem, ByAttribute;
  ReadRows("ContactItem", [&](TRow R) {
    ByItem[Col(R, "ITM_ID")] = C.Contacts.size();
    C.Contacts.emplace_back();
    C.Contacts.back().Rows.push_back(std::move(R));
  });
  auto Route = [&](std::map<std::string, size_t>& Map, const std::string& Key, TRow R) {
    const auto It = Map.find(Key);
    if (It == Map.end()) {
      C.Setup.push_back(std::move(R));
      return;
    }
    C.Contacts[It->second].Rows.push_back(std::move(R));
  };
  // (Keys are copied before a row is moved on.)
  ReadRows("ContactLocation", [&](TRow R) {
    const std::string Item = Col(R, "LCTITM_ID");
    Route(ByItem, Item, std::move(R));
  });
  ReadRows("ItemAttributes", [&](TRow R) {
    const std::string Item = Col(R, "ATRITM_ID");
    const auto It = ByItem.find(Item);
    if (It != ByItem.end()) ByAttribute[Col(R, "ATR_ID")] = It->second;
    Route(ByItem, Item, std::move(R));
  });
  ReadRows("ItemAttributeData", [&](TRow R) {
    const std::string Attribute = Col(R, "DATATR_ID");
    Route(ByAttribute, Attribute, std::move(R));
  });
  // A tag goes with the first contact that links it, before its link.
  std::map<std::string, TRow> Tags;
  ReadRows("Tags", [&](TRow R) {
    const std::string Tag = Col(R, "TAG_ID");
    Tags.emplace(Tag, std::move(R));
  });
  ReadRows("TagLinks", [&](TRow R) {
    const std::string Item = Col(R, "TGLITM_ID");
    const auto It = ByItem.find(Item);
    const auto Tag = Tags.find(Col(R, "TGLTAG_ID"));
    if (It != ByItem.end() && Tag != Tags.end()) {
      C.Contacts[It->second].Rows.push_back(std::move(Tag->second));
      Tags.erase(Tag);
    }
    Route(ByItem, Item, std::move(R));
  });
  for (auto& [Id, R] : Tags) C.Setup.push_back(std::move(R));
  sqlite3_close(DB);
  for (const TContact& K : C.Contacts) C.ContactRows += K.Rows.size();

  std::error_code EC;
  if (fs::exists(AttachmentRoot, EC))
    for (const auto& E : fs::recursive_directory_iterator(AttachmentRoot, EC)) {
      if (!E.is_regular_file()) continue;
      const auto It = ByItem.find(E.path().parent_path().filename().string());
      if (It == ByItem.end()) continue;
      std::ifstream In(E.path(), std::ios::binary);
      std::ostringstream Data;
      Data << In.rdbuf();
      TFile F{fs::relative(E.path().parent_path(), AttachmentRoot).string(), E.path().filename().string(),
              Data.str()};
      C.FileBytes += F.Data.size();
      ++C.Files;
      C.Contacts[It->second].Files.push_back(std::move(F));
    }
  return C;
}

/// Writes a contact's attachment files under Root the way a store does:
/// its folder (and the parents the first time), then each file.
inline bool WriteFiles(const fs::path& Root, const TContact& K) {
  for (const TFile& F : K.Files) {
    const fs::path Dir = Root / F.Dir;
    if (::mkdir(Dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::error_code EC;
      fs::create_directories(Dir, EC);
      if (EC) return false;
    }
    const int FD = ::open((Dir / F.Name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (FD < 0) return false;
    const bool Ok = ::write(FD, F.Data.data(), F.Data.size()) == static_cast<ssize_t>(F.Data.size());
    ::close(FD);
    if (!Ok) return false;
  }
  return true;
}

inline std::string InsertText(const TTable& T) {
  std::string Q = "INSERT INTO " + T.Name + " (";
  std::string V;
  for (size_t I = 0; I < T.Columns.size(); ++I) {
    Q += (I ? ", " : "") + T.Columns[I];
    V += I ? ", ?" : "?";
  }
  return Q + ") VALUES (" + V + ")";
}

// ---- SQLite ----------------------------------------------------------------------

/// The pragmas the database layer sets on every SQLite connection.
inline constexpr const char* kSqlitePragmas =
    "PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY; PRAGMA read_uncommitted = 1; PRAGMA foreign_keys = ON;";

class TSqliteReplay {
 public:
  /// A fresh database file File with the store's schema and its setup rows.
  TSqliteReplay(const TCapture& C, const std::string& File) : C(C) {
    std::remove(File.c_str());
    if (sqlite3_open(File.c_str(), &DB) != SQLITE_OK) return;
    sqlite3_busy_timeout(DB, 2000);
    Ok = Exec(kSqlitePragmas);
    for (const std::string& S : C.Schema) Ok = Ok && Exec(S);
    for (const TTable& T : C.Tables) {
      sqlite3_stmt* S = nullptr;
      Ok = Ok && sqlite3_prepare_v2(DB, InsertText(T).c_str(), -1, &S, nullptr) == SQLITE_OK;
      Insert.push_back(S);
    }
    Ok = Ok && Exec("BEGIN");
    for (const TRow& R : C.Setup) Ok = Ok && Write(R);
    Ok = Ok && Exec("COMMIT");
  }
  ~TSqliteReplay() {
    for (sqlite3_stmt* S : Insert) sqlite3_finalize(S);
    sqlite3_close(DB);
  }
  TSqliteReplay(const TSqliteReplay&) = delete;
  TSqliteReplay& operator=(const TSqliteReplay&) = delete;

  bool Ready() const { return Ok; }
  const char* Error() const { return DB ? sqlite3_errmsg(DB) : "cannot open"; }

  /// Contact K's rows in one transaction, its files beside.
  bool WriteContact(const TContact& K, const fs::path& FileRoot) {
    if (!Exec("BEGIN")) return false;
    for (const TRow& R : K.Rows)
      if (!Write(R)) {
        Exec("ROLLBACK");
        return false;
      }
    if (!WriteFiles(FileRoot, K)) {
      Exec("ROLLBACK");
      return false;
    }
    return Exec("COMMIT");
  }

 private:
  bool Exec(const std::string& SQL) { return sqlite3_exec(DB, SQL.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
  bool Write(const TRow& R) {
    sqlite3_stmt* S = Insert[R.Table];
    if (!S) return false;
    for (size_t I = 0; I < R.Values.size(); ++I) {
      const TValue& V = R.Values[I];
      const int P = static_cast<int>(I) + 1;
      switch (V.Type) {
        case SQLITE_INTEGER: sqlite3_bind_int64(S, P, V.Int); break;
        case SQLITE_FLOAT: sqlite3_bind_double(S, P, V.Real); break;
        case SQLITE_TEXT: sqlite3_bind_text(S, P, V.Text.data(), static_cast<int>(V.Text.size()), SQLITE_STATIC); break;
        case SQLITE_BLOB: sqlite3_bind_blob(S, P, V.Text.data(), static_cast<int>(V.Text.size()), SQLITE_STATIC); break;
        default: sqlite3_bind_null(S, P);
      }
    }
    const bool Done = sqlite3_step(S) == SQLITE_DONE;
    sqlite3_reset(S);
    return Done;
  }

  const TCapture& C;
  sqlite3* DB = nullptr;
  std::vector<sqlite3_stmt*> Insert;
  bool Ok = false;
};

// ---- MariaDB ---------------------------------------------------------------------

class TMySQLReplay {
 public:
  /// The store's tables made anew on M by Create (the MySQL schema texts),
  /// then its setup rows.
  TMySQLReplay(const TCapture& C, MYSQL* M, const std::vector<std::string>& Create) : C(C), M(M) {
    Ok = true;
    for (const std::string& S : Create) Ok = Ok && mysql_query(M, S.c_str()) == 0;
    Ok = Ok && mysql_autocommit(M, 0) == 0;
    for (const TTable& T : C.Tables) {
      MYSQL_STMT* S = mysql_stmt_init(M);
      const std::string Q = InsertText(T);
      if (S && mysql_stmt_prepare(S, Q.data(), Q.size()) != 0) {
        // A table the MySQL schema does not have (none is expected).
        mysql_stmt_close(S);
        S = nullptr;
      }
      Insert.push_back(S);
    }
    for (const TRow& R : C.Setup) Ok = Ok && Write(R);
    Ok = Ok && mysql_commit(M) == 0;
  }
  ~TMySQLReplay() {
    for (MYSQL_STMT* S : Insert)
      if (S) mysql_stmt_close(S);
    mysql_autocommit(M, 1);
  }
  TMySQLReplay(const TMySQLReplay&) = delete;
  TMySQLReplay& operator=(const TMySQLReplay&) = delete;

  bool Ready() const { return Ok; }
  std::string Error() const { return LastError.empty() ? std::string(mysql_error(M)) : LastError; }

  bool WriteContact(const TContact& K, const fs::path& FileRoot) {
    for (const TRow& R : K.Rows)
      if (!Write(R)) {
        mysql_rollback(M);
        return false;
      }
    if (!WriteFiles(FileRoot, K)) {
      mysql_rollback(M);
      return false;
    }
    return mysql_commit(M) == 0;
  }

 private:
  bool Write(const TRow& R) {
    MYSQL_STMT* S = Insert[R.Table];
    if (!S) {
      LastError = "no statement for " + C.Tables[R.Table].Name;
      return false;
    }
    std::vector<MYSQL_BIND> B(R.Values.size());
    std::vector<unsigned long> Length(R.Values.size());
    std::vector<my_bool> Null(R.Values.size());
    for (size_t I = 0; I < R.Values.size(); ++I) {
      const TValue& V = R.Values[I];
      MYSQL_BIND& X = B[I];
      switch (V.Type) {
        case SQLITE_INTEGER:
          X.buffer_type = MYSQL_TYPE_LONGLONG;
          X.buffer = const_cast<int64_t*>(&V.Int);
          break;
        case SQLITE_FLOAT:
          X.buffer_type = MYSQL_TYPE_DOUBLE;
          X.buffer = const_cast<double*>(&V.Real);
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB:
          X.buffer_type = V.Type == SQLITE_TEXT ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          X.buffer = const_cast<char*>(V.Text.data());
          Length[I] = V.Text.size();
          X.buffer_length = V.Text.size();
          X.length = &Length[I];
          break;
        default:
          X.buffer_type = MYSQL_TYPE_NULL;
          Null[I] = 1;
          X.is_null = &Null[I];
      }
    }
    if (mysql_stmt_bind_param(S, B.data()) != 0 || mysql_stmt_execute(S) != 0) {
      LastError = mysql_stmt_error(S);
      return false;
    }
    return true;
  }

  const TCapture& C;
  MYSQL* M;
  std::vector<MYSQL_STMT*> Insert;
  bool Ok = false;
  std::string LastError;
};

}  // namespace samerows
