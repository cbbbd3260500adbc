/*
 * Brings the groupware server up and down in stages for the library's objects. Creating an object
 * goes through StartServer, which returns at once when everything already runs, and releasing the
 * last object leads to StopServer. StartServer finds the root, loads the settings, turns the
 * configured store connection into a usable one and opens the engine on it. The shared Stage
 * records how far that got, so a failed start and a normal stop use the same closing code.
 */
#include "api/APIHostUnit.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/AccountNotificationUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBInterface.h"
#include "db/DirectoryCacheUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWQueue.h"

namespace APIHostUnit {

namespace fs = std::filesystem;

namespace {

/// Start-up steps reached, so that a failed start closes what it opened.
enum TStage { stNone, stModules, stConfig, stGroupware, stStarted };
// StopServer compares this with >=, so the enumerators must stay in start-up order.
TStage Stage = stNone;

// An empty text stays empty instead of becoming "/", so a missing folder can still be told from
// the file system root.
std::string WithSlash(std::string S) {
  if (!S.empty() && S.back() != '/') S += '/';
  return S;
}

// Empty fields are kept: "a;;b" gives "a", "", "b", and an empty text gives one empty field. The
// result therefore has at least one element, and joining it with ";" restores every position.
std::vector<std::string> SplitFields(std::string_view Half) {
  std::vector<std::string> Fields;
  size_t Start = 0;
  for (;;) {
    const size_t End = Half.find(';', Start);
    Fields.emplace_back(Half.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
    if (End == std::string_view::npos) return Fields;
    Start = End + 1;
  }
}

}  // namespace

std::string FindServerRoot(std::string_view LibraryFile) {
  if (const char* Env = std::getenv(kServerRootVariable); Env && *Env) return WithSlash(Env);
  if (LibraryFile.empty()) return {};
  fs::path P(LibraryFile);
  std::error_code EC;
  if (P.is_relative()) P = fs::current_path(EC) / P;
  // Folding comes before the two parent steps, which work on the text alone:
  // "/srv/x/../api/api.so" becomes "/srv/api/api.so" and yields "/srv/".
  P = P.lexically_normal();
  const fs::path Root = P.parent_path().parent_path();
  if (Root.empty()) return {};
  return WithSlash(Root.string());
}

// Only field 0 of the main half is rewritten. With Root "/srv/", "calendar/groupware.db;;;;;3"
// becomes "/srv/calendar/groupware.db;;;;;3". Type is left untouched when the connection is
// refused.
std::string GroupwareConnection(std::string_view Connection, std::string_view Root, DBTypes::TDBType& Type,
                                std::string& Error) {
  std::string Main, Backup;
  DBInterface::ParseConnectionString(Connection, Main, Backup);
  const std::string Driver = DBInterface::ConnectionField(Main, 5);
  if (Driver == "2") {
    Type = DBTypes::dbtMySQL;
    return std::string(Connection);
  }
  if (Driver != "3") {
    Error = "groupware store: only the SQLite (driver 3) and MySQL (driver 2) back ends are served, not driver \"" +
            Driver + "\"";
    return {};
  }
  std::vector<std::string> Fields = SplitFields(Main);
  std::string File = DBInterface::ConnectionField(Main, 0);
  if (File.empty()) {
    Error = "groupware store: the SQLite connection names no file";
    return {};
  }
  for (char& C : File)
    if (C == '\\') C = '/';
  // Runs after the backslashes are turned, so "\data\g.db" counts as absolute; front() relies on
  // the empty name having been refused above.
  if (File.front() != '/') File = WithSlash(std::string(Root)) + File;
  Fields[0] = File;
  std::string Result;
  for (size_t I = 0; I < Fields.size(); ++I) Result += (I ? ";" : "") + Fields[I];
  const size_t Bar = Connection.find('|');
  // Everything from the first "|" on is appended as configured, bar included.
  if (Bar != std::string_view::npos) Result += std::string(Connection.substr(Bar));
  Type = DBTypes::dbtSQLite;
  return Result;
}

bool ServerStarted() { return Stage == stStarted; }

bool StartServer(std::string_view LibraryFile, std::string& Error) {
  if (Stage == stStarted) return true;
  const std::string Root = FindServerRoot(LibraryFile);
  if (Root.empty()) {
    Error = "no server root: set " + std::string(kServerRootVariable) + " or install the library as <root>/api/api.so";
    return false;
  }
  // Foundation, log writer and locks first, as the programs start them.
  SystemUnit::InitSystemUnit();
  ErrorLogUnit::InitErrorLogUnit();
  CommandUnit::InitCommandUnit();
  // Set before the settings are read, so that a failed load closes the three units just opened.
  Stage = stModules;
  CommandUnit::InstallPath = Root;
  CommandUnit::ConfigPath = Root + kConfigFolder;
  if (!CommandUnit::LoadConfig()) {
    Error = "cannot load the settings of the server root " + Root + " (" + CommandUnit::ConfigPath +
            std::string(CommandUnit::SettingsFileName) + ")";
    StopServer();
    return false;
  }
  DomainUnit::InitDomainUnit();
  DomainUnit::LoadDomainTables();
  DirectoryCacheUnit::InitDirectoryCacheUnit();
  AccountNotificationUnit::InitAccountNotificationUnit();
  Stage = stConfig;

  DBTypes::TDBType Type = DBTypes::dbtSQLite;
  const std::string Conn =
      GroupwareConnection(StructureUnit::MailServer.CalendarConnectionString.View(), Root, Type, Error);
  // The length is measured after the root was put in front, so a deep root can exceed the limit
  // with a short configured name. An empty Conn arrives with Error already set, which keeps the
  // length message for the other case.
  if (Conn.empty() || Conn.size() > 255) {
    if (Error.empty()) Error = "groupware store: the connection string is longer than 255 bytes";
    StopServer();
    return false;
  }
  if (Type == DBTypes::dbtSQLite) {
    std::error_code EC;
    // EC keeps a failure from throwing; the start goes on to the table creation either way.
    fs::create_directories(fs::path(DBInterface::ConnectionField(Conn, 0)).parent_path(), EC);
  }
  StructureUnit::MailServer.CalendarConnectionString.Assign(Conn);
  if (StructureUnit::MailServer.CalendarCacheCount <= 0) StructureUnit::MailServer.CalendarCacheCount = 4;
  CalendarDB::DBDoneConnection();
  CalendarDB::CalendarDBType = Type;
  CalendarDB::CalendarDBDetails = DBTypes::ProcessDBDetails(Type);
  CalendarCore::InitGroupwareSQL(Type);
  GWHelperUnit::InitGWHelperSQL(Type);
  // The calendar data folder: the time-zone file "tz.ics" and the holiday
  // calendars live there.
  CalendarCore::FullCalendarPath = Root + "calendar/";
  GWHelperUnit::InitSessionObjects();
  CalendarCore::InitReminderObjects();
  // Raised before the tables are created, so a failure there also closes the session objects and
  // the store.
  Stage = stGroupware;
  if (!CalendarCore::CreateGroupwareTables()) {
    Error = "groupware store: cannot create its tables: " + CalendarDB::DBGetErrorString();
    StopServer();
    return false;
  }
  // The queue thread works off background jobs until the close-down.
  GWHelperUnit::InitGroupwareQueue();
  Stage = stStarted;
  return true;
}

// The blocks run from the highest stage down and each falls through to the next: at stConfig the
// groupware block is skipped and the other two run.
void StopServer() {
  if (Stage >= stGroupware) {
    // Before the sessions and the store go: the queue's jobs use both.
    GWHelperUnit::DoneGroupwareQueue();
    GWHelperUnit::DoneSessionObjects();
    CalendarDB::DoneCalendarDB();
    CalendarCore::DoneCalendarCore();
  }
  if (Stage >= stConfig) {
    AccountNotificationUnit::DoneAccountNotificationUnit();
    DirectoryCacheUnit::DoneDirectoryCacheUnit();
    DomainUnit::DomainList.reset();
    DomainUnit::LoadDomainTables();
    DomainUnit::DoneDomainUnit();
  }
  if (Stage >= stModules) {
    CommandUnit::ConfigLoaded = false;
    // Also drops the connection string that StartServer overwrote with a resolved path, so a later
    // start does not inherit the earlier root.
    StructureUnit::FillBuiltInValues(StructureUnit::MailServer);
    CommandUnit::DoneCommandUnit();
    ErrorLogUnit::DoneErrorLogUnit();
    SystemUnit::DoneSystemUnit();
  }
  // Makes a second call do nothing and lets StartServer run its whole sequence again.
  Stage = stNone;
}

}  // namespace APIHostUnit
