#include "dbstore/StorageStandIn.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "core/StructureUnit.h"
#include "db/DBInterface.h"
#include "db/DBMainUnit.h"
#include "db/DBUnit.h"
#include "db/sqlite3.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

using StructureUnit::TDomainConfig;
using StructureUnit::TUserInfo;
using StructureUnit::TUserSetting;

namespace StorageStandIn {

namespace {

std::recursive_mutex Lock;
std::string Root;        // configuration folder, ends with "/"
std::string Connection;  // as handed over; not used for the file
sqlite3::TSQLiteHandle* Db = nullptr;

struct EStorage {};

/// "'" + S with "'" doubled + "'"; a NUL byte is refused.
std::string Quote(std::string_view S) {
  if (S.find('\0') != std::string_view::npos) throw EStorage{};
  std::string R = "'";
  for (char C : S) {
    R += C;
    if (C == '\'') R += '\'';
  }
  return R + "'";
}

std::string Lower(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return R;
}

std::string Trim(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return std::string(S.substr(B, E - B));
}

std::string ToHex(const void* Data, size_t Size) {
  static const char Digits[] = "0123456789abcdef";
  const auto* P = static_cast<const unsigned char*>(Data);
  std::string R;
  R.reserve(Size * 2);
  for (size_t i = 0; i < Size; ++i) {
    R += Digits[P[i] >> 4];
    R += Digits[P[i] & 15];
  }
  return R;
}

/// Hexadecimal text back into exactly Size bytes; false on any other text.
bool FromHex(std::string_view Hex, void* Data, size_t Size) {
  if (Hex.size() != Size * 2) return false;
  auto* P = static_cast<unsigned char*>(Data);
  for (size_t i = 0; i < Size; ++i) {
    int V = 0;
    for (int k = 0; k < 2; ++k) {
      const char C = Hex[i * 2 + k];
      int D;
      if (C >= '0' && C <= '9') D = C - '0';
      else if (C >= 'a' && C <= 'f') D = C - 'a' + 10;
      else return false;
      V = V * 16 + D;
    }
    P[i] = static_cast<unsigned char>(V);
  }
  return true;
}

void Exec(const std::string& SQL) {
  char* Err = nullptr;
  const int RC = sqlite3::sqlite3_exec(Db, SQL.c_str(), nullptr, nullptr, &Err);
  if (Err) sqlite3::sqlite3_free(Err);
  if (RC != sqlite3::SQLITE_OK) throw EStorage{};
}

/// The rows of a query with the names of its columns.
std::vector<std::vector<std::string>> SelectNamed(const std::string& SQL, std::vector<std::string>& Names) {
  sqlite3::TSQLiteStmt* St = nullptr;
  if (sqlite3::sqlite3_prepare(Db, SQL.c_str(), -1, &St, nullptr) != sqlite3::SQLITE_OK || !St) {
    if (St) sqlite3::sqlite3_finalize(St);
    throw EStorage{};
  }
  Names.clear();
  const int N = sqlite3::sqlite3_column_count(St);
  for (int i = 0; i < N; ++i) {
    const char* Name = sqlite3::sqlite3_column_name(St, i);
    Names.emplace_back(Name ? Name : "");
  }
  std::vector<std::vector<std::string>> Rows;
  int RC;
  while ((RC = sqlite3::sqlite3_step(St)) == sqlite3::SQLITE_ROW) {
    std::vector<std::string> Row;
    for (int i = 0; i < N; ++i) {
      const unsigned char* T = sqlite3::sqlite3_column_text(St, i);
      Row.emplace_back(T ? reinterpret_cast<const char*>(T) : "");
    }
    Rows.push_back(std::move(Row));
  }
  sqlite3::sqlite3_finalize(St);
  if (RC != sqlite3::SQLITE_DONE) throw EStorage{};
  return Rows;
}

/// The rows of a query, each a list of column texts (NULL as "").
std::vector<std::vector<std::string>> Select(const std::string& SQL) {
  std::vector<std::string> Names;
  return SelectNamed(SQL, Names);
}

/// The open storage file; made with its tables on first use. Throws when
/// no folder is set or the file can not be opened.
void Open() {
  if (Db) return;
  if (Root.empty() || !sqlite3::SQLite3_init_library()) throw EStorage{};
  const std::string File = Root + "storage.db";
  if (sqlite3::sqlite3_open(File.c_str(), &Db) != sqlite3::SQLITE_OK) {
    if (Db) sqlite3::sqlite3_close(Db);
    Db = nullptr;
    throw EStorage{};
  }
  try {
    sqlite3::sqlite3_busy_timeout(Db, 10000);
    Exec("CREATE TABLE IF NOT EXISTS Domains (D_Domain TEXT PRIMARY KEY, D_Config TEXT, D_Touched REAL)");
    Exec("CREATE TABLE IF NOT EXISTS Users (U_ID INTEGER PRIMARY KEY, U_Domain TEXT, U_Position INTEGER, "
         "U_Mailbox TEXT, U_Name TEXT, U_Type INTEGER, U_Record TEXT)");
    Exec("CREATE TABLE IF NOT EXISTS Logs (L_ID INTEGER PRIMARY KEY, L_Kind INTEGER, L_Type INTEGER, "
         "L_Service TEXT, L_Who TEXT, L_Thread TEXT, L_Time TEXT, L_Text TEXT)");
    Exec("CREATE TABLE IF NOT EXISTS Challenges (C_ID INTEGER PRIMARY KEY, C_Owner TEXT, C_Sender TEXT, "
         "C_State INTEGER, C_Time REAL)");
    Exec("CREATE INDEX IF NOT EXISTS Challenges_Owner ON Challenges (C_Owner)");
    for (int i = 0; i < DBMainUnit::IndexCount; ++i) {
      const std::string_view Table = DBMainUnit::IndexTable[i];
      const std::string_view Fields = DBMainUnit::IndexFields[i];
      // Only the indexes whose columns these tables have (no password
      // column: the password stays inside the scrambled record).
      if ((Table != "Domains" && Table != "Users") || Fields.find("U_Password") != std::string_view::npos)
        continue;
      Exec("CREATE INDEX IF NOT EXISTS " + std::string(DBMainUnit::IndexName[i]) + " ON " + std::string(Table) +
           " (" + std::string(Fields) + ")");
    }
  } catch (...) {
    sqlite3::sqlite3_close(Db);
    Db = nullptr;
    throw;
  }
}

void Close() {
  if (Db) sqlite3::sqlite3_close(Db);
  Db = nullptr;
}

/// A stored account record back in the plain form the account module
/// hands out (unscrambled, plain password of a user account).
bool DecodeUser(std::string_view Hex, TUserSetting& User) {
  TUserSetting U;
  if (!FromHex(Hex, &U, sizeof(U))) return false;
  StructureUnit::CryptData(&U, sizeof(U), 0);
  if (U.Attribute == StructureUnit::aaUser) AccountUnit::CryptPass(U.Password, false);
  User = U;
  return true;
}

std::string EncodeUser(const TUserSetting& User) {
  TUserSetting Copy = User;
  if (Copy.Attribute == StructureUnit::aaUser) AccountUnit::CryptPass(Copy.Password, true);
  StructureUnit::CryptData(&Copy, sizeof(Copy), 0);
  return ToHex(&Copy, sizeof(Copy));
}

/// The domain's accounts in their order: position and record text.
std::vector<std::vector<std::string>> DomainUsers(std::string_view Domain, std::string_view TypeFilter = {}) {
  std::string SQL = "SELECT U_Position, U_Record FROM Users WHERE U_Domain = " + Quote(Lower(Domain));
  if (!TypeFilter.empty()) SQL += " AND U_Type = " + std::string(TypeFilter);
  return Select(SQL + " ORDER BY U_Position");
}

int32_t CountUsers(std::string_view Domain) {
  const auto Rows = Select("SELECT COUNT(*) FROM Users WHERE U_Domain = " + Quote(Lower(Domain)));
  return Rows.empty() ? 0 : static_cast<int32_t>(std::stol(Rows[0][0]));
}

/// The first account of Domain whose aliases match Alias: true with User
/// and Index.
bool FindUser(std::string_view Domain, std::string_view Alias, TUserSetting& User, int32_t& Index) {
  for (const auto& Row : DomainUsers(Domain)) {
    TUserSetting U;
    if (!DecodeUser(Row[1], U)) continue;
    if (!CommandUnit::CompareColumnItems(Alias, U.Alias.View(), true, false)) continue;
    User = U;
    Index = static_cast<int32_t>(std::stol(Row[0]));
    return true;
  }
  return false;
}

/// "alias@domain" split at the last "@"; false without a domain.
bool SplitAddress(std::string_view Address, std::string& Alias, std::string& Domain) {
  const size_t At = Address.rfind('@');
  if (At == std::string_view::npos || At + 1 >= Address.size()) return false;
  Alias = Trim(Address.substr(0, At));
  Domain = Lower(Trim(Address.substr(At + 1)));
  return !Alias.empty();
}

/// The account filter of an enumeration: empty (all) or "U_Type = <n>";
/// false for any other text.
bool ParseTypeFilter(std::string_view Query, std::string& Filter) {
  std::string Q = Trim(Query);
  Filter.clear();
  if (Q.empty()) return true;
  const std::string Prefix = "u_type";
  if (Lower(Q.substr(0, Prefix.size())) != Prefix) return false;
  std::string Rest = Trim(std::string_view(Q).substr(Prefix.size()));
  if (Rest.empty() || Rest[0] != '=') return false;
  Rest = Trim(std::string_view(Rest).substr(1));
  if (Rest.empty() || Rest.size() > 9) return false;
  for (char C : Rest)
    if (C < '0' || C > '9') return false;
  Filter = Rest;
  return true;
}

/// The state of one account enumeration, held in `TUserInfo::Ptr`.
struct TUserCursor {
  std::vector<std::string> Records;
  size_t Next = 0;
  int32_t Delivered = 0;
};

/// Runs Body under the lock; any failure gives Fail.
template <typename R, typename F>
R Guarded(R Fail, F&& Body) {
  try {
    std::lock_guard<std::recursive_mutex> G(Lock);
    return Body();
  } catch (...) {
    return Fail;
  }
}

}  // namespace

std::string StorageFileName() {
  std::lock_guard<std::recursive_mutex> G(Lock);
  return Root.empty() ? std::string() : Root + "storage.db";
}

}  // namespace StorageStandIn

using namespace StorageStandIn;

#define DB_EXPORT extern "C" __attribute__((visibility("default")))

DB_EXPORT void DBSetConnection(std::string_view Conn) {
  Guarded(0, [&] {
    Connection = std::string(Conn.substr(0, 255));
    return 0;
  });
}

DB_EXPORT void DBLoadConfig(std::string_view ConfigFolder) {
  Guarded(0, [&] {
    std::string Folder(ConfigFolder.substr(0, 255));
    if (!Folder.empty() && Folder.back() != '/') Folder += '/';
    if (Folder != Root) {
      Close();
      Root = Folder;
    }
    // This library's own settings: the passwords it keeps are always
    // enciphered (`CryptPass`), whatever the server's account files do.
    StructureUnit::MailServer.PasswordEncryption = 1;
    return 0;
  });
}

DB_EXPORT void DBDoneConnection() {
  Guarded(0, [] {
    Close();
    return 0;
  });
}

DB_EXPORT void DBTerminate() {
  Guarded(0, [] {
    Close();
    Root.clear();
    Connection.clear();
    return 0;
  });
}

DB_EXPORT bool DBGetDomain(std::string_view DomainName, TDomainConfig& Domain) {
  return Guarded(false, [&] {
    Open();
    const auto Rows = Select("SELECT D_Config FROM Domains WHERE D_Domain = " + Quote(Lower(Trim(DomainName))));
    if (Rows.empty()) return false;
    TDomainConfig D;
    if (!FromHex(Rows[0][0], &D, sizeof(D))) return false;
    StructureUnit::CryptData(&D, sizeof(D), 0);
    Domain = D;
    return true;
  });
}

DB_EXPORT bool DBSetDomain(std::string_view DomainName, const TDomainConfig& Domain) {
  return Guarded(false, [&] {
    const std::string Name = Lower(Trim(DomainName));
    if (Name.empty()) return false;
    Open();
    TDomainConfig Copy = Domain;
    StructureUnit::CryptData(&Copy, sizeof(Copy), 0);
    Exec("INSERT INTO Domains (D_Domain, D_Config, D_Touched) VALUES (" + Quote(Name) + ", " +
         Quote(ToHex(&Copy, sizeof(Copy))) + ", 0) ON CONFLICT(D_Domain) DO UPDATE SET D_Config = excluded.D_Config");
    return true;
  });
}

DB_EXPORT bool DBChallengeUpdateUser(std::string_view, std::string_view Email, std::string_view Value,
                                     bool Delete) {
  return Guarded(false, [&] {
    const std::string Old = Lower(Trim(Email)), New = Lower(Trim(Value));
    if (Old.empty() || (!Delete && New.empty())) return false;
    Open();
    if (Delete)
      Exec("DELETE FROM Challenges WHERE C_Owner = " + Quote(Old));
    else
      Exec("UPDATE Challenges SET C_Owner = " + Quote(New) + " WHERE C_Owner = " + Quote(Old));
    return true;
  });
}

DB_EXPORT bool DBTouchDomain(std::string_view DomainName) {
  return Guarded(false, [&] {
    Open();
    Exec("UPDATE Domains SET D_Touched = " + std::to_string(rtl::Now()) +
         " WHERE D_Domain = " + Quote(Lower(Trim(DomainName))));
    return sqlite3::sqlite3_changes(Db) > 0;
  });
}

DB_EXPORT bool DBDoLog(std::string_view, CommandUnit::TLogType LogType, int32_t FType, std::string_view ServiceID,
                       std::string_view Who, std::string_view ThreadID, std::string_view Time,
                       std::string_view Text) {
  return Guarded(false, [&] {
    Open();
    Exec("INSERT INTO Logs (L_Kind, L_Type, L_Service, L_Who, L_Thread, L_Time, L_Text) VALUES (" +
         std::to_string(int{LogType}) + ", " + std::to_string(FType) + ", " + Quote(ServiceID.substr(0, 255)) +
         ", " + Quote(Who.substr(0, 255)) + ", " + Quote(ThreadID.substr(0, 255)) + ", " +
         Quote(Time.substr(0, 255)) + ", " + Quote(Text.substr(0, 255)) + ")");
    return true;
  });
}

DB_EXPORT bool DBGetLocalUserEx(std::string_view Address, TUserSetting& User, int32_t& Index) {
  return Guarded(false, [&] {
    std::string Alias, Domain;
    if (!SplitAddress(Address, Alias, Domain)) return false;
    Open();
    return FindUser(Domain, Alias, User, Index);
  });
}

DB_EXPORT bool DBGetLocalUser(std::string_view Address, TUserSetting& User) {
  int32_t Index = -1;
  return DBGetLocalUserEx(Address, User, Index);
}

DB_EXPORT int32_t DBGetUsers(std::string_view DomainStr, TUserSetting& User, int32_t Index) {
  return Guarded(int32_t{-1}, [&] {
    Open();
    const int32_t Count = CountUsers(DomainStr);
    if (Index >= 0 && Index < Count) {
      const auto Rows = Select("SELECT U_Record FROM Users WHERE U_Domain = " + Quote(Lower(DomainStr)) +
                               " AND U_Position = " + std::to_string(Index));
      if (!Rows.empty()) DecodeUser(Rows[0][0], User);
    }
    return Count;
  });
}

DB_EXPORT int32_t DBGetUsersReal(std::string_view DomainStr, TUserSetting& User, int32_t Index) {
  return DBGetUsers(DomainStr, User, Index);
}

DB_EXPORT int32_t DBGetUsersIndex(std::string_view DomainStr, std::string_view Alias) {
  return Guarded(int32_t{-1}, [&] {
    Open();
    TUserSetting U;
    int32_t Index = -1;
    return FindUser(DomainStr, Alias, U, Index) ? Index : -1;
  });
}

DB_EXPORT bool DBSaveUsers(std::string_view DomainStr, TUserSetting& User, int32_t& Index) {
  return Guarded(false, [&] {
    const std::string Domain = Lower(Trim(DomainStr));
    if (Domain.empty()) return false;
    Open();
    Exec("BEGIN IMMEDIATE");
    try {
      const int32_t Count = CountUsers(Domain);
      const std::string Record = Quote(EncodeUser(User));
      const std::string Mailbox = Quote(Lower(Trim(StructureUnit::GetMainAlias(User.Alias.View()))));
      const std::string Name = Quote(Trim(User.Name.View()));
      const std::string Type = std::to_string(int{User.Attribute});
      // A position outside the domain's accounts appends, as the account
      // file does, so that positions stay without gaps.
      if (Index >= 0 && Index < Count) {
        Exec("UPDATE Users SET U_Record = " + Record + ", U_Mailbox = " + Mailbox + ", U_Name = " + Name +
             ", U_Type = " + Type + " WHERE U_Domain = " + Quote(Domain) + " AND U_Position = " +
             std::to_string(Index));
      } else {
        Exec("INSERT INTO Users (U_Domain, U_Position, U_Mailbox, U_Name, U_Type, U_Record) VALUES (" +
             Quote(Domain) + ", " + std::to_string(Count) + ", " + Mailbox + ", " + Name + ", " + Type + ", " +
             Record + ")");
        Index = Count;
      }
      Exec("COMMIT");
    } catch (...) {
      try {
        Exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
    return true;
  });
}

DB_EXPORT bool DBInitUsers(std::string_view Domain, TUserInfo& FInfo, int32_t, int32_t FPosition) {
  return Guarded(false, [&] {
    std::string Filter;
    if (!ParseTypeFilter(FInfo.Query.View(), Filter)) return false;
    Open();
    auto Cursor = std::make_unique<TUserCursor>();
    for (auto& Row : DomainUsers(Domain, Filter)) Cursor->Records.push_back(std::move(Row[1]));
    if (FPosition > 0) Cursor->Next = std::min<size_t>(static_cast<size_t>(FPosition), Cursor->Records.size());
    FInfo.Count = static_cast<int32_t>(Cursor->Records.size());
    FInfo.Index = static_cast<int32_t>(Cursor->Next) - 1;
    FInfo.Ptr = Cursor.release();  // freed by DBDoneUsers
    return true;
  });
}

DB_EXPORT bool DBNextUser(TUserInfo& FInfo) {
  return Guarded(true, [&] {
    auto* Cursor = static_cast<TUserCursor*>(FInfo.Ptr);
    if (!Cursor) return true;
    while (Cursor->Next < Cursor->Records.size()) {
      if (FInfo.MaxCount > 0 && Cursor->Delivered >= FInfo.MaxCount) return true;
      const std::string& Hex = Cursor->Records[Cursor->Next++];
      FInfo.Index = static_cast<int32_t>(Cursor->Next) - 1;
      if (!DecodeUser(Hex, FInfo.User)) continue;
      ++Cursor->Delivered;
      return false;
    }
    return true;
  });
}

DB_EXPORT void DBDoneUsers(TUserInfo& FInfo) {
  Guarded(0, [&] {
    delete static_cast<TUserCursor*>(FInfo.Ptr);
    FInfo.Ptr = nullptr;
    return 0;
  });
}

// ---- Mailing lists kept in a table ---------------------------------------------------------
// A database list names a query of the storage file (the connection text
// names no other database here). Its first column is the member address,
// its second (when there is one) the rights, its third (when there is one
// and no column list is asked for) the fields text as stored. The query is
// the list administrator's; a text that is not one SELECT statement is
// refused.

namespace StorageStandIn {
namespace {

bool IsIdentifier(std::string_view S) {
  if (S.empty() || S.size() > 64) return false;
  for (size_t i = 0; i < S.size(); ++i) {
    const char C = S[i];
    const bool Letter = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '_';
    if (!Letter && !(i > 0 && C >= '0' && C <= '9')) return false;
  }
  return true;
}

/// The member query: one SELECT statement, trailing ";" dropped.
std::string MemberQuery(std::string_view Query) {
  std::string Q = Trim(Query);
  while (!Q.empty() && (Q.back() == ';' || static_cast<unsigned char>(Q.back()) <= 32)) Q.pop_back();
  if (Lower(Q.substr(0, 7)) != "select " || Q.find(';') != std::string::npos ||
      Q.find('\0') != std::string::npos)
    throw EStorage{};
  return Q;
}

/// "%" + two hex digits for every byte but letters, digits and "-._".
std::string FieldEncode(std::string_view S) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string R;
  for (unsigned char C : S) {
    if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
        C == '_') {
      R += static_cast<char>(C);
    } else {
      R += '%';
      R += Digits[C >> 4];
      R += Digits[C & 15];
    }
  }
  return R;
}

}  // namespace
}  // namespace StorageStandIn


/// Writes one member line per row of Query into FileName: address ";"
/// rights ";" fields. Columns (may be null) is a ";"-list of placeholder
/// names: each that names a column of the result (any case) becomes a
/// name=value field; other names are left out. A row whose address or
/// rights hold ";", CR or LF is left out (it could not be read back as one
/// entry).
DB_EXPORT bool DBEmailFile(std::string_view, std::string_view Query, std::string_view FileName,
                           const char* Columns) {
  return Guarded(false, [&] {
    Open();
    std::vector<std::string> Names;
    const auto Rows = SelectNamed(MemberQuery(Query), Names);
    std::vector<std::pair<std::string, size_t>> Fields;  // placeholder name, column
    if (Columns) {
      std::string_view Rest = Columns;
      while (!Rest.empty()) {
        const size_t E = Rest.find(';');
        const std::string Name = Trim(Rest.substr(0, E));
        Rest = E == std::string_view::npos ? std::string_view() : Rest.substr(E + 1);
        if (!IsIdentifier(Name)) continue;
        for (size_t i = 0; i < Names.size(); ++i)
          if (Lower(Names[i]) == Lower(Name)) {
            Fields.emplace_back(Name, i);
            break;
          }
      }
    }
    std::string Text;
    for (const auto& Row : Rows) {
      if (Row.empty()) continue;
      const std::string Address = Trim(Row[0]);
      const std::string Rights = Row.size() > 1 ? Trim(Row[1]) : std::string();
      if (Address.empty() || Address.find_first_of(";\r\n") != std::string::npos ||
          Rights.find_first_of(";\r\n") != std::string::npos)
        continue;
      std::string FieldText;
      if (Columns) {
        for (const auto& [Name, Col] : Fields) {
          if (!FieldText.empty()) FieldText += '&';
          FieldText += Name + "=" + FieldEncode(Row[Col]);
        }
      } else if (Row.size() > 2) {
        FieldText = Row[2];
        if (FieldText.find_first_of("\r\n") != std::string::npos) continue;
      }
      Text += Address + ";" + Rights + ";" + FieldText + "\r\n";
    }
    const std::string File(FileName);
    FILE* F = fopen(File.c_str(), "wb");
    if (!F) return false;
    const bool Written = fwrite(Text.data(), 1, Text.size(), F) == Text.size();
    return fclose(F) == 0 && Written;
  });
}

/// Deletes the rows of the list's table whose address column (the first
/// column of Query, which must name a column of the table in its FROM
/// clause) equals Address, any case.
DB_EXPORT bool DBRemoveEmailList(std::string_view, std::string_view Query, std::string_view Address) {
  return Guarded(false, [&] {
    const std::string A = Lower(Trim(Address));
    if (A.empty()) return false;
    Open();
    const std::string Q = MemberQuery(Query);
    const std::string L = Lower(Q);
    const size_t From = L.find(" from ");
    if (From == std::string::npos) return false;
    size_t B = From + 6;
    while (B < Q.size() && Q[B] == ' ') ++B;
    size_t E = B;
    while (E < Q.size() && Q[E] != ' ' && Q[E] != '\t' && Q[E] != '\r' && Q[E] != '\n') ++E;
    const std::string Table = Q.substr(B, E - B);
    std::vector<std::string> Names;
    sqlite3::TSQLiteStmt* St = nullptr;
    if (sqlite3::sqlite3_prepare(Db, Q.c_str(), -1, &St, nullptr) != sqlite3::SQLITE_OK || !St) {
      if (St) sqlite3::sqlite3_finalize(St);
      return false;
    }
    const char* Col = sqlite3::sqlite3_column_count(St) > 0 ? sqlite3::sqlite3_column_name(St, 0) : nullptr;
    const std::string Column = Col ? Col : "";
    sqlite3::sqlite3_finalize(St);
    if (!IsIdentifier(Table) || !IsIdentifier(Column)) return false;
    Exec("DELETE FROM \"" + Table + "\" WHERE lower(trim(\"" + Column + "\")) = " + Quote(A));
    return true;
  });
}

/// Runs SQL on the database named by the connection text Conn (the server's
/// form: database, user, password, host, dialect and driver + 1 separated
/// by ";"; SQLite files relative to the server root). With Query: true when
/// the query returned a row; an SQLite file that does not exist is not
/// made. Otherwise the statement is executed: true when it ran. False for
/// a connection that cannot be opened and for any error of the statement.
DB_EXPORT bool DBProcessQuery(std::string_view Conn, const char* SQL, bool Query) {
  return Guarded(false, [&] {
    if (!SQL || !*SQL || Conn.empty()) return false;
    auto Q = DBInterface::TDBQueryCache::GetQueryWithoutCache(Root, Conn, nullptr, Query);
    if (!Q) return false;
    bool Result = false;
    try {
      Q->SetSQL(SQL);
      if (Query) {
        Q->Open();
        Result = !Q->Eof();
        Q->Close();
      } else {
        Q->ExecSQL(false, false);
        Result = true;
      }
    } catch (...) {
      Result = false;
    }
    DBInterface::TDBQueryCache::CloseQueryWithoutCache(Q);
    return Result;
  });
}
