#pragma once
// Shared set-up of the groupware helper tests: a groupware database (a real
// SQLite file, or the MariaDB test server) with the schema created, the
// statements filled and the session table empty.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"

namespace gwtest {

/// Points the groupware engine at Conn (dialect Type), creates the schema.
inline bool OpenGroupwareDatabase(const std::string& Conn, DBTypes::TDBType Type) {
  CommandUnit::ProcessCriticalSections(true);
  using StructureUnit::MailServer;
  MailServer.CalendarConnectionString.Assign(Conn);
  MailServer.CalendarCacheCount = 4;
  CalendarDB::DBDoneConnection();
  CalendarDB::CalendarDBType = Type;
  CalendarDB::CalendarDBDetails = DBTypes::ProcessDBDetails(Type);
  CalendarCore::InitGroupwareSQL(Type);
  GWHelperUnit::InitGWHelperSQL(Type);
  return CalendarCore::CreateGroupwareTables();
}

inline void CloseGroupwareDatabase() {
  GWHelperUnit::DoneSessionObjects();
  CalendarDB::DBDoneConnection();
}

/// Drops every groupware table of the MySQL database Conn (a fresh schema on
/// a shared test server), over a connection of its own; tables that are not
/// there are passed over.
inline void DropGroupwareTablesOnMySQL(const std::string& Conn) {
  CalendarCore::InitGroupwareSQL(DBTypes::dbtMySQL);
  DBInterface::TDBConnection C("", DBTypes::dbtDefault);
  C.SetConnectionString(Conn);
  C.Open(true);
  DBInterface::TDBQuery Q;
  Q.Connection = &C;
  for (const std::string& Drop : CalendarCore::SQLDropTable) {
    try {
      Q.SetSQL(Drop);
      Q.ExecSQL(false, false);
    } catch (...) {
    }
  }
}

/// The first value of the first row of a SELECT (URL-decoded); "" when none.
inline std::string ScalarQuery(std::string_view SQL) {
  const std::string R = CalendarDB::DBOpenQueryGetResult(SQL);
  const size_t LF = R.find('\n');
  if (LF == std::string::npos || LF + 1 >= R.size()) return {};
  const std::string Line = R.substr(LF + 1);
  return MimeUnit::URLDecode(Line.substr(0, Line.find('&')));
}

inline int CountRows(std::string_view Table, std::string_view Where = {}) {
  const std::string V = ScalarQuery("SELECT COUNT(*) FROM " + std::string(Table) +
                                    (Where.empty() ? "" : " WHERE " + std::string(Where)));
  return V.empty() ? -1 : std::stoi(V);
}

}  // namespace gwtest
