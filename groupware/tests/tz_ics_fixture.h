#pragma once
// The server's zone table (tz.ics) for the groupware tests, written from the
// machine's tzdata by scripts/gen-tz-ics.py.

#include <cstdlib>
#include <string>

namespace gwtest {

/// Writes Dir + "tz.ics"; true when the script succeeded.
inline bool WriteZoneTable(const std::string& Dir) {
  const std::string Cmd =
      "python3 '" + std::string(ZANDREL_SOURCE_ROOT) + "/scripts/gen-tz-ics.py' '" + Dir + "tz.ics' 2>/dev/null";
  return std::system(Cmd.c_str()) == 0;
}

}  // namespace gwtest
