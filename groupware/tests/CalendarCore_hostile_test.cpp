// Interval texts at the edges of the number range: the end day never wraps.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "groupware/CalendarCore.h"

namespace {

using namespace CalendarCore;

TEST(CalendarCoreHostile, AddedDaysSaturateInsteadOfWrapping) {
  const struct {
    const char* Text;
    int32_t Start;
    int32_t End;
  } Cases[] = {
      {"2460000-2460000;;;2147483647", 2460000, INT32_MAX},
      {"2460000-2147483647;;;2147483647", 2460000, INT32_MAX},
      {"2460000-2460000;;;-2147483648", 2460000, 2460000 + INT32_MIN},
      {"2460000-2460001;;;3", 2460000, 2460004},
  };
  for (const auto& C : Cases) {
    int32_t L = 0, E = 0, LT = 0, ET = 0;
    ParseInterval(C.Text, L, E, LT, ET, nullptr, nullptr, "");
    EXPECT_EQ(L, C.Start) << C.Text;
    EXPECT_EQ(E, C.End) << C.Text;
  }
}

TEST(CalendarCoreHostile, ExtremeDaysSurviveTheZoneConversions) {
  // UTC times converted to local time, and the caller's zone applied: the
  // conversions take any day the text can give.
  const char* Texts[] = {
      "2460000-2460000;1;;2147483647",
      "2147483647.9-2147483647.9;1;;2147483647",
      "-2147483648.5--2147483648;1;;-2147483648",
      "2460000-2460000;;;2147483647;use_tzid=1",
  };
  const std::string CallerTZ =
      "BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  for (const char* T : Texts) {
    int32_t L = 0, E = 0, LT = 0, ET = 0;
    ParseInterval(T, L, E, LT, ET, nullptr, nullptr, CallerTZ);
    EXPECT_GE(LT, -1) << T;
    EXPECT_GE(ET, -1) << T;
  }
}

}  // namespace
