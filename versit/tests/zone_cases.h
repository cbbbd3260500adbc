#pragma once
// The zone changes of the time-zone fixtures (versit/tests/data/zones,
// written once by scripts/make-zone-fixtures.py from Python's zoneinfo) and
// the check of a zone against them, for the versit and groupware tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "versit/VersitTypes.h"

namespace versittest {

using VersitTypes::TvTimeZone;

/// One change of a zone: its UTC moment and the offsets (seconds) at the
/// seven hours around it, with the offset the wall-clock time reads back by.
struct TChange {
  int64_t At = 0;
  int Offset[7] = {};
  int ReadBack[7] = {};
};

struct TZoneCase {
  std::string TZID;
  int CompactFrom = 0;
  std::vector<TChange> Changes;
};

/// The changes of the 18 zones of versit/tests/data/zones/zones.txt.
inline std::vector<TZoneCase> LoadCases() {
  std::vector<TZoneCase> Cases;
  std::ifstream F(std::string(ZANDREL_SOURCE_ROOT) + "/versit/tests/data/zones/zones.txt");
  std::string Line;
  while (std::getline(F, Line)) {
    std::istringstream S(Line);
    if (Line.rfind("Z ", 0) == 0) {
      TZoneCase C;
      std::string Z;
      S >> Z >> C.TZID >> C.CompactFrom;
      Cases.push_back(C);
      continue;
    }
    if (Cases.empty() || Line.empty()) continue;
    TChange Ch;
    S >> Ch.At;
    for (int K = 0; K < 7; ++K) {
      std::string E;
      S >> E;
      const size_t Slash = E.find('/');
      Ch.Offset[K] = std::stoi(E.substr(0, Slash));
      Ch.ReadBack[K] = Slash == std::string::npos ? Ch.Offset[K] : std::stoi(E.substr(Slash + 1));
    }
    Cases.back().Changes.push_back(Ch);
  }
  return Cases;
}

inline double UnixToDateTime(int64_t Seconds) { return 25569.0 + static_cast<double>(Seconds) / 86400.0; }

inline int Year(double DT) {
  int Y, M, D;
  rtl::DecodeDate(DT, Y, M, D);
  return Y;
}

/// Every hour of every change: offset of the UTC moment, and the UTC moment
/// of the wall-clock time; answers the number of values checked.
inline int CheckZone(const TvTimeZone& Z, const TZoneCase& C, int FromYear, const char* Form) {
  int Checked = 0;
  for (const TChange& Ch : C.Changes)
    for (int K = 0; K < 7; ++K) {
      const int64_t U = Ch.At + 3600 * (K - 3);
      const double UTC = UnixToDateTime(U);
      if (Year(UTC) < FromYear || Year(UTC) > 2037) continue;
      const int Offset = static_cast<int>(std::lround(VZoneOffsetAtUTC(Z, UTC) * 86400));
      EXPECT_EQ(Offset, Ch.Offset[K]) << C.TZID << " " << Form << " offset at unix " << U;
      const double Local = UnixToDateTime(U + Ch.Offset[K]);
      const int64_t Back = std::llround((VZoneLocalToUTC(Z, Local) - 25569.0) * 86400);
      EXPECT_EQ(Back, U + Ch.Offset[K] - Ch.ReadBack[K]) << C.TZID << " " << Form << " wall clock of unix " << U;
      ++Checked;
    }
  return Checked;
}

}  // namespace versittest
