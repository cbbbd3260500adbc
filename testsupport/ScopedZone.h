#pragma once
// Test support: the machine's time zone (TZ) set for the life of an object
// and put back after.

#include <cstdlib>
#include <ctime>
#include <string>

namespace testsupport {

class ScopedZone {
 public:
  explicit ScopedZone(const char* Value) {
    if (const char* Old = std::getenv("TZ")) FOld = Old, FHad = true;
    setenv("TZ", Value, 1);
    tzset();
  }
  ~ScopedZone() {
    if (FHad)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::string FOld;
  bool FHad = false;
};

}  // namespace testsupport
