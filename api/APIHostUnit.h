#pragma once
// APIHostUnit: the server side of our own API library (api.so). It finds the
// server root the library serves, starts the parts of this system that the
// library's objects need (configuration record, domains and accounts, the
// groupware engine over its store) and closes them down again.
//
// Server root: the folder named by the environment setting
// `kServerRootVariable` when it is set and not empty; otherwise the folder
// above the one that holds the library ("<root>/api/api.so"). Its layout:
//   config/settings.cfg, config/domains.cfg, config/<domain>/users.cfg
//   mail/, logs/, temp/ (the configuration record's relative folders)
//   calendar/groupware.db (the default groupware store)
//
// Groupware store: the configuration record's `CalendarConnectionString`.
// A MySQL connection (driver field 2) is used as it stands; an SQLite one
// (driver field 3, the built-in default) has its file resolved against the
// server root and its folder created. Other drivers are refused.
//
// Everything here runs under the caller's lock (the library serialises its
// calls); nothing is started at load time.

#include <string>
#include <string_view>

#include "db/DBTypes.h"

namespace APIHostUnit {

/// Environment setting that names the server root.
inline constexpr char kServerRootVariable[] = "ZANDREL_SERVER_ROOT";
/// Folders of the server root.
inline constexpr char kConfigFolder[] = "config/";

/// The server root with a trailing "/": the environment setting, else the
/// folder above the folder of the file LibraryFile (the library's own
/// path as it was loaded; symbolic links are not followed, ".." is folded).
/// Empty when neither gives a folder.
std::string FindServerRoot(std::string_view LibraryFile);

/// The groupware connection for the configured Connection under Root:
/// Type := the dialect. MySQL (driver 2): Connection unchanged, Type
/// dbtMySQL. SQLite (driver 3): field 0 made absolute against Root (when
/// relative, "\" read as "/"), Type dbtSQLite. Other drivers, or an SQLite
/// file field that is empty: "" with Error set.
std::string GroupwareConnection(std::string_view Connection, std::string_view Root, DBTypes::TDBType& Type,
                                std::string& Error);

/// Starts the hosted server once (a second call while started returns
/// true at once): the root (`FindServerRoot`), the configuration record and
/// the domain list from config/, the groupware store (its folder created,
/// its tables created when missing) and the groupware engine. False with
/// Error set when the root, the settings file or the store cannot be had;
/// what was started is closed down again then.
bool StartServer(std::string_view LibraryFile, std::string& Error);
/// True between a successful `StartServer` and `StopServer`.
bool ServerStarted();
/// Closes down what `StartServer` started, in reverse order; the
/// configuration record goes back to its built-in values. Harmless when
/// not started.
void StopServer();

}  // namespace APIHostUnit
