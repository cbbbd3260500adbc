#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/DateUtils.h"
#include "versit/VersitTypes.h"

using namespace VersitTypes;

namespace {

struct RuleCase {
  const char* Text;
  TVersitFormat Format;
  TRecurrenceType Type;
  int32_t DayRepeat, Day, WeekRepeat, Week, MonthRepeat, Month, YearRepeat, Occurences;
};

TEST(VersitRecurrence, ReadsBothForms) {
  const RuleCase Cases[] = {
      {"FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=10", vf8bit, rtWeekly, 0, 42, 1, 0, 0, 0, 0, 10},
      {"FREQ=MONTHLY;BYDAY=-1SU", vf8bit, rtMonthDaily, 0, 1, 0, 5, 1, 0, 0, 0},
      {"FREQ=MONTHLY;BYDAY=SU;BYSETPOS=2", vf8bit, rtMonthDaily, 0, 1, 0, 2, 1, 0, 0, 0},
      {"FREQ=MONTHLY;BYDAY=TU;BYMONTHDAY=8,9,10,11,12,13,14", vf8bit, rtMonthDaily, 0, 4, 0, 2,
       1, 0, 0, 0},
      {"FREQ=MONTHLY;BYMONTHDAY=15", vf8bit, rtMonthPosition, 15, 0, 0, 0, 1, 0, 0, 0},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", vf8bit, rtYearDaily, 0, 1, 0, 5, 0, 3, 1, 0},
      // keys are case-insensitive, the first of a key counts, interval 0 means 1
      {" freq=DAILY ; interval=0;INTERVAL=7; ;COUNT=3", vf8bit, rtDaily, 1, 0, 0, 0, 0, 0, 0, 3},
      {"FREQ=HOURLY;INTERVAL=2", vf8bit, rtNone, 0, 0, 0, 0, 0, 0, 0, 0},
      {"FREQ=daily", vf8bit, rtNone, 0, 0, 0, 0, 0, 0, 0, 0},
      // a set position of -1 is the last, as a -1 before a weekday is
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", vf8bit, rtMonthDaily, 0, 62, 0, 5, 1, 0,
       0, 0},
      {"W2 TU TH #5", vf7bit, rtWeekly, 0, 20, 2, 0, 0, 0, 0, 5},
      {"D1 #0", vf7bit, rtDaily, 1, 0, 0, 0, 0, 0, 0, 0},
      // 1.0's MD (by day) is a day of the month, MP (by position) the n-th
      // weekday; the record holds the first day, the first position, and
      // takes one counted from the end but the last from the start
      {"MD1 15 #0", vf7bit, rtMonthPosition, 15, 0, 0, 0, 1, 0, 0, 0},
      {"MD1 1 15 #0", vf7bit, rtMonthPosition, 1, 0, 0, 0, 1, 0, 0, 0},
      {"MD1 1- #0", vf7bit, rtMonthPosition, 0, 0, 0, 0, 1, 0, 0, 0},
      {"MP2 2+ MO #4", vf7bit, rtMonthDaily, 0, 2, 0, 2, 2, 0, 0, 4},
      {"MP1 1- FR #0", vf7bit, rtMonthDaily, 0, 32, 0, 5, 1, 0, 0, 0},
      {"MP1 2- FR #0", vf7bit, rtMonthDaily, 0, 32, 0, 0, 1, 0, 0, 0},
      {"YM1 6 #0", vf7bit, rtYearMonthly, 0, 0, 0, 0, 0, 6, 1, 0},
      // a day of the year the record cannot hold: the start's date each year
      {"YD1 123 #0", vf7bit, rtYearMonthly, 0, 0, 0, 0, 0, 0, 1, 0},
      {"X9 #2", vf7bit, rtNone, 0, 0, 0, 0, 0, 0, 0, 2},
  };
  for (const RuleCase& C : Cases) {
    SCOPED_TRACE(C.Text);
    const TvRecurrence R = VSetRecurrence(C.Text, C.Format);
    EXPECT_EQ(R.Type_, C.Type);
    EXPECT_EQ(R.DayRepeat, C.DayRepeat);
    EXPECT_EQ(R.Day, C.Day);
    EXPECT_EQ(R.WeekRepeat, C.WeekRepeat);
    EXPECT_EQ(R.Week, C.Week);
    EXPECT_EQ(R.MonthRepeat, C.MonthRepeat);
    EXPECT_EQ(R.Month, C.Month);
    EXPECT_EQ(R.YearRepeat, C.YearRepeat);
    EXPECT_EQ(R.Occurences, C.Occurences);
    EXPECT_EQ(R.Until_, 0);
  }
}

TEST(VersitRecurrence, EmptyTextGivesEmptyRecord) {
  for (TVersitFormat F : {vf8bit, vf7bit}) {
    const TvRecurrence R = VSetRecurrence("", F);
    EXPECT_EQ(R.Type_, rtNone);
    EXPECT_EQ(R.Day | R.Week | R.DayRepeat | R.Occurences, 0);
  }
}

TEST(VersitRecurrence, WritesBothForms) {
  TvRecurrence Weekly = VSetRecurrence("FREQ=WEEKLY;BYDAY=MO,WE,FR;COUNT=10", vf8bit);
  EXPECT_EQ(VGetRecurrence(Weekly, vf8bit), "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE,FR;COUNT=10");
  EXPECT_EQ(VGetRecurrence(Weekly, vf7bit), "W1 MO WE FR #10");

  TvRecurrence LastSunday = VSetRecurrence("FREQ=MONTHLY;BYDAY=-1SU", vf8bit);
  EXPECT_EQ(VGetRecurrence(LastSunday, vf8bit), "FREQ=MONTHLY;INTERVAL=1;BYDAY=-1SU");

  TvRecurrence Dst = VSetRecurrence("FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", vf8bit);
  EXPECT_EQ(VGetRecurrence(Dst, vf8bit), "FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYDAY=-1SU");

  TvRecurrence MonthDay = VSetRecurrence("FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=15", vf8bit);
  EXPECT_EQ(VGetRecurrence(MonthDay, vf8bit), "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=15");
  EXPECT_EQ(VGetRecurrence(MonthDay, vf7bit), "MD2 15 #0");
  // The n-th weekday by position: the last one as "1-", and that of a month
  // each year every twelve months.
  EXPECT_EQ(VGetRecurrence(LastSunday, vf7bit), "MP1 1- SU #0");
  EXPECT_EQ(VGetRecurrence(Dst, vf7bit), "MP12 1- SU #0");
  TvRecurrence MP = VSetRecurrence("MP2 2+ MO #4", vf7bit);
  EXPECT_EQ(VGetRecurrence(MP, vf7bit), "MP2 2+ MO #4");
  EXPECT_EQ(VGetRecurrence(MP, vf8bit), "FREQ=MONTHLY;INTERVAL=2;BYDAY=2MO;COUNT=4");
  // A daily rule keeps the weekdays it keeps to.
  TvRecurrence Workdays = VSetRecurrence("FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", vf8bit);
  EXPECT_EQ(VGetRecurrence(Workdays, vf7bit), "D1 MO TU WE TH FR #0");
  EXPECT_EQ(VSetRecurrence("D1 MO TU WE TH FR #0", vf7bit).Day, Workdays.Day);

  // DayRepeat is not a month day for a daily rule.
  TvRecurrence Daily;
  Daily.Type_ = rtDaily;
  Daily.DayRepeat = 3;
  EXPECT_EQ(VGetRecurrence(Daily, vf8bit), "FREQ=DAILY;INTERVAL=3");
  EXPECT_EQ(VGetRecurrence(Daily, vf7bit), "D3 #0");

  TvRecurrence MD = VSetRecurrence("MD1 15 #0", vf7bit);
  EXPECT_EQ(VGetRecurrence(MD, vf7bit), "MD1 15 #0");
  TvRecurrence YM = VSetRecurrence("YM1 6 #0", vf7bit);
  EXPECT_EQ(VGetRecurrence(YM, vf7bit), "YM1 6 #0");
  TvRecurrence W = VSetRecurrence("W2 TU TH #5", vf7bit);
  EXPECT_EQ(VGetRecurrence(W, vf7bit), "W2 TU TH #5");
}

TEST(VersitRecurrence, NothingWrittenWithoutTypeOrInterval) {
  TvRecurrence None;
  EXPECT_EQ(VGetRecurrence(None, vf8bit), "");
  EXPECT_EQ(VGetRecurrence(None, vf7bit), "");
  TvRecurrence NoInterval;
  NoInterval.Type_ = rtWeekly;
  NoInterval.Day = 2;
  EXPECT_EQ(VGetRecurrence(NoInterval, vf8bit), "");
}

TEST(VersitRecurrence, EndDates) {
  // vCalendar 1.0: the last word of eight or more characters is the end
  // date and is not read into the number.
  const TvRecurrence R = VSetRecurrence("MD1 15 20231231T000000", vf7bit);
  EXPECT_EQ(R.Type_, rtMonthPosition);
  EXPECT_EQ(R.DayRepeat, 15);
  EXPECT_DOUBLE_EQ(R.Until_, rtl::EncodeDate(2023, 12, 31));

  // Written as the end of that day, local time, in UTC; read back it is the
  // same moment.
  TvRecurrence W = VSetRecurrence("W1 MO 20240105T000000", vf7bit);
  ASSERT_DOUBLE_EQ(W.Until_, rtl::EncodeDate(2024, 1, 5));
  const AnsiString Text = VGetRecurrence(W, vf8bit);
  const std::size_t At = Text.find(";UNTIL=");
  ASSERT_NE(At, AnsiString::npos) << Text;
  const AnsiString Until = Text.substr(At + 7);
  ASSERT_EQ(Until.size(), 16u) << Until;
  EXPECT_EQ(Until.back(), 'Z');
  const TvRecurrence Back = VSetRecurrence(Text, vf8bit);
  EXPECT_NEAR(Back.Until_, rtl::EncodeDate(2024, 1, 5) + rtl::EncodeTime(23, 59, 59, 0), 1e-6);
  const AnsiString VCal = VGetRecurrence(W, vf7bit);
  EXPECT_EQ(VCal, "W1 MO " + Until);

  // A day with a long week position is a day of the list, not an end date;
  // a weekly rule is written with its weekdays alone (1.0 gives them no
  // position), and reads back to itself.
  TvRecurrence Long;
  Long.Type_ = rtWeekly;
  Long.WeekRepeat = 1;
  Long.Day = 2 + 4;
  Long.Week = 2460000;
  EXPECT_EQ(VGetRecurrence(Long, vf7bit), "W1 MO TU #0");
  TvRecurrence LongBack = VSetRecurrence("W1 2460000MO 2460000TU #0", vf7bit);
  EXPECT_EQ(LongBack.Day, 2 + 4);
  EXPECT_EQ(LongBack.Until_, 0);
  EXPECT_EQ(VGetRecurrence(LongBack, vf7bit), "W1 MO TU #0");

  // An all-day end date (negative) is written by its date alone.
  TvRecurrence AllDay = VSetRecurrence("FREQ=DAILY;UNTIL=20240105", vf8bit);
  EXPECT_LT(AllDay.Until_, 0);
  EXPECT_EQ(VGetRecurrence(AllDay, vf8bit), "FREQ=DAILY;INTERVAL=1;UNTIL=" + Until);
}

TEST(VersitRecurrence, WeekdayHelpers) {
  EXPECT_EQ(VDayList(2 + 8, 1), "1MO,1WE");
  EXPECT_EQ(VDayList(64, 5), "-1SA");
  EXPECT_EQ(VDayList(127, 0), "SU,MO,TU,WE,TH,FR,SA");
  EXPECT_EQ(VDayList(0, 2), "");
  EXPECT_EQ(VDayMaskIndex(0), 0);
  EXPECT_EQ(VDayMaskIndex(12), 2);
  EXPECT_EQ(VDayMaskIndex(64), 6);
  EXPECT_EQ(VGetDayIndex("SU", false), 1);
  EXPECT_EQ(VGetDayIndex("SA", true), 64);
  EXPECT_EQ(VGetDayIndex("mo", false), 0);
  EXPECT_EQ(VGetDayIndex("3", false), 8);
  EXPECT_EQ(VGetDayIndex("3", true), 0);
  EXPECT_EQ(VGetDayIndex("7", false), 0);
  EXPECT_EQ(VGetDayIndex("", false), 0);
}

}  // namespace
