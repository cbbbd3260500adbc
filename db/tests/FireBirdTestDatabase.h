#pragma once
// The embedded Firebird engine for the tests: its lock folder and database
// files live in a temporary folder made once for the test program. Why
// tells, when not empty, why Firebird tests must skip.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/fbclient.h"
#include "db/fbdb.h"

namespace fbtest {

struct FireBirdSetup {
  std::string Dir, Why;

  FireBirdSetup() {
    char Tmpl[] = "/tmp/fb_test_XXXXXX";
    Dir = ::mkdtemp(Tmpl) ? Tmpl : "";
    std::filesystem::create_directories(Dir + "/lock");
    ::setenv("FIREBIRD_LOCK", (Dir + "/lock").c_str(), 1);
    if (!fbclient::FBClient_init_library()) {
      Why = "the Firebird client (libfbclient.so.2) is not installed";
      return;
    }
    bool Engine = false;
    for (const char* P : {"/usr/lib/x86_64-linux-gnu/firebird/3.0/plugins/libEngine12.so",
                          "/usr/lib/aarch64-linux-gnu/firebird/3.0/plugins/libEngine12.so"})
      Engine = Engine || ::access(P, R_OK) == 0;
    if (!Engine) Why = "the embedded Firebird engine (firebird3.0-server-core) is not installed";
  }
  ~FireBirdSetup() {
    std::error_code EC;
    if (!Dir.empty()) std::filesystem::remove_all(Dir, EC);
  }

  /// Makes an empty database file and returns its connection string.
  std::string NewDatabase(const std::string& Name) {
    const std::string Path = Dir + "/" + Name + ".fdb";
    const std::string SQL = "CREATE DATABASE '" + Path + "' USER 'SYSDBA' DEFAULT CHARACTER SET UTF8";
    fbclient::ISC_STATUS Status[fbclient::ISC_STATUS_LENGTH] = {0};
    fbclient::isc_db_handle DB = 0;
    fbclient::isc_tr_handle Tr = 0;
    if (fbclient::isc_dsql_execute_immediate(Status, &DB, &Tr, static_cast<unsigned short>(SQL.size()), SQL.data(),
                                             fbclient::SQL_DIALECT_V6, nullptr))
      fbdb::RaiseStatus(Status);
    fbclient::isc_detach_database(Status, &DB);
    return Path + ";SYSDBA;masterkey;;;4";
  }
};

inline FireBirdSetup& FB() {
  static FireBirdSetup S;
  return S;
}

}  // namespace fbtest
