// Holiday calendars: legacy day files, the import into the services user's
// folders, the holiday sets and the owners' selections.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHolidays.h"
#include "groupware/GWPending.h"
#include "groupware/tests/gwapi_fixture.h"

namespace {

using namespace CalendarServices;
namespace fs = std::filesystem;

// Exercises the holiday code in two stages. The plain tests run without a database: they parse
// day-file text, render it as iCalendar and file event spans into a year's month and day table.
// The fixture tests write calendar directories below a test root, import them into the groupware
// store and read the result back through sets taken with Acquire and given back with Release.
// Those tests share the global HolidayServices, which exists only between SetUp and TearDown. Day
// numbers made here are the inputs to the span tests.
int32_t JD(int Y, int M, int D) { return SystemUnit::GregorianDayToJD(Y, M, D); }

// Parsing keeps a current month that starts at January and changes at each bracketed line. Of the
// seven day lines four survive: day 32, 29 February 2015 and the line without a dot are dropped
// without stopping the parse. Results keep file order, so March comes before February.
TEST(HolidayFileTest, MonthLinesDaysAndFlags) {
  const std::string Text =
      "1.New Year|H\n"
      "[Mar]\n"
      "17.St. Patrick|H\r\n"
      "\n"
      "32.Nowhere|H\n"
      "[feb]\n"
      "29.Leap day|H\n"  // 2015 has none
      "14.Valentine|x\n"
      "[March]\n"         // spelled out: January
      "6.Epiphany\xe9|h\n"  // Windows-1252 text
      "nodot|H\n";
  const std::vector<TLegacyHoliday> H = ParseLegacyHolidays(2015, Text);
  ASSERT_EQ(H.size(), 4u);
  EXPECT_EQ(H[0].Month, 1);
  EXPECT_EQ(H[0].Day, 1);
  EXPECT_TRUE(H[0].Public);
  EXPECT_EQ(H[1].Month, 3);
  EXPECT_EQ(H[1].Day, 17);
  // Only the first dot separates the day from the text, so the dot after "St" stays, and the CR
  // before the line feed leaves no trace.
  EXPECT_EQ(H[1].Text, "St. Patrick");
  EXPECT_EQ(H[2].Month, 2);
  EXPECT_EQ(H[2].Text, "Valentine");
  EXPECT_FALSE(H[2].Public);
  EXPECT_EQ(H[3].Month, 1);
  EXPECT_EQ(H[3].Text, "Epiphany\xc3\xa9");
  // The flag is matched without regard to case: a lower-case h is public too, while the x on
  // Valentine's line is not.
  EXPECT_TRUE(H[3].Public);

  EXPECT_EQ(LegacyHolidayYear("2015.dat"), 2015);
  // A name that doesn't give a number yields 0 instead of an error.
  EXPECT_EQ(LegacyHolidayYear("abc.dat"), 0);

  const std::string Cal = LegacyHolidaysToICalendar("CZ", {H[1], H[2]});
  EXPECT_NE(Cal.find("UID:H_CZ_20150317\r\n"), std::string::npos) << Cal;
  // DTEND is exclusive in iCalendar, so a holiday on 17 March has to end on the 18th to cover one
  // day.
  EXPECT_NE(Cal.find("DTSTART;VALUE=DATE:20150317\r\nDTEND;VALUE=DATE:20150318\r\n"), std::string::npos);
  EXPECT_NE(Cal.find("CATEGORIES:Public Holiday\r\nLOCATION:type=public\r\n"), std::string::npos);
  EXPECT_NE(Cal.find("LOCATION:type=holiday\r\n"), std::string::npos);
  // No holidays gives an empty text, not a calendar shell without events.
  EXPECT_TRUE(LegacyHolidaysToICalendar("CZ", {}).empty());
  // A text that reads like calendar lines stays the summary of its one event.
  const std::string Odd = LegacyHolidaysToICalendar("CZ", ParseLegacyHolidays(2015, "1.a\rBEGIN:VEVENT\r;b,c\\|H\n"));
  // The bare CRs are removed, so the text can't start a new line; semicolon, comma and backslash
  // are escaped as iCalendar text requires.
  EXPECT_NE(Odd.find("SUMMARY:aBEGIN:VEVENT\\;b\\,c\\\\\r\n"), std::string::npos) << Odd;
  // The first BEGIN:VEVENT anywhere must also be the last one that starts a line, which proves
  // there is exactly one event. The copy inside the summary comes later and follows no line break.
  EXPECT_EQ(Odd.find("BEGIN:VEVENT"), Odd.rfind("\r\nBEGIN:VEVENT") + 2);
  // The last day of year 9999 has no next day to end on: it is left out
  // rather than given an end before its start (a fuzz finding).
  const std::string Last = LegacyHolidaysToICalendar("CZ", ParseLegacyHolidays(9999, "[Dec]\n24.Eve\n31.End\n"));
  EXPECT_NE(Last.find("DTEND;VALUE=DATE:99991225\r\n"), std::string::npos) << Last;
  EXPECT_EQ(Last.find("99991231"), std::string::npos) << Last;
  // 30 December 1899 is the date-time 0, which as a Julian day stands for no
  // date: its holiday was left out (a fuzz finding). Its day and the next
  // are days like any other.
  const std::string Turn =
      LegacyHolidaysToICalendar("CZ", ParseLegacyHolidays(1899, "[Dec]\n29.a\n30.b\n31.c\n"));
  for (const char* Span : {"DTSTART;VALUE=DATE:18991229\r\nDTEND;VALUE=DATE:18991230\r\n",
                           "DTSTART;VALUE=DATE:18991230\r\nDTEND;VALUE=DATE:18991231\r\n",
                           "DTSTART;VALUE=DATE:18991231\r\nDTEND;VALUE=DATE:19000101\r\n"})
    EXPECT_NE(Turn.find(Span), std::string::npos) << Span << Turn;
}

// The end day is exclusive: length 3 from 1 March fills the 1st to the 3rd and leaves the 4th
// empty. A zero or negative length files nothing. From 1 March to 31 December 2015 there are 306
// days, so the 301 expected for length 400 comes from a limit on the span itself, not from the end
// of the year.
TEST(HolidayFileTest, EventSpansFillTheirDays) {
  struct Case {
    int32_t Length, Filled;
  } Cases[] = {{1, 1}, {3, 3}, {0, 0}, {-2, 0}, {400, 301}};
  for (const Case& C : Cases) {
    THolidayYear Y;
    Y.Year = 2015;
    const int32_t Start = JD(2015, 3, 1);
    AddHolidayDays(Y, Start, Start + C.Length, THolidayDay{"x", "c", "l"});
    int32_t Filled = 0;
    for (auto& M : Y.Month)
      for (auto& D : M) Filled += static_cast<int32_t>(D.size());
    EXPECT_EQ(Filled, C.Filled) << C.Length;
    if (C.Length == 3) {
      // Both table indexes count from zero: Month[2][0] is 1 March.
      EXPECT_EQ(Y.Month[2][0].size(), 1u);
      EXPECT_EQ(Y.Month[2][2].size(), 1u);
      EXPECT_TRUE(Y.Month[2][3].empty());
    }
  }
  // Across the turn of the year only the table's own days are filed.
  THolidayYear Y;
  Y.Year = 2015;
  AddHolidayDays(Y, JD(2014, 12, 30), JD(2015, 1, 3), THolidayDay{"x", "c", "l"});
  EXPECT_EQ(Y.Month[0][0].size(), 1u);
  EXPECT_EQ(Y.Month[0][1].size(), 1u);
  // These slots are 30 and 31 December 2015. They would fill if the two days of 2014 were filed by
  // month and day without checking the year.
  EXPECT_TRUE(Y.Month[11][29].empty());
  EXPECT_TRUE(Y.Month[11][30].empty());

  // The same turn at 30 December 1899.
  THolidayYear Old;
  Old.Year = 1899;
  AddHolidayDays(Old, JD(1899, 12, 29), JD(1900, 1, 1), THolidayDay{"x", "c", "l"});
  for (int Day : {29, 30, 31}) EXPECT_EQ(Old.Month[11][Day - 1].size(), 1u) << Day;
}

TEST(HolidayFileTest, TypesAndTheirTexts) {
  EXPECT_EQ(GetHolidayType("all", false), thtAll);
  // The second argument decides only what an empty text means: all types when true, plain holidays
  // when false.
  EXPECT_EQ(GetHolidayType("", true), thtAll);
  EXPECT_EQ(GetHolidayType("", false), thtHoliday);
  EXPECT_EQ(GetHolidayType("Weather", false), thtWeather);
  EXPECT_STREQ(GetHolidayTypeStr(thtWeather), "weather");
  EXPECT_STREQ(GetHolidayTypeStr(thtHoliday), "holiday");
  EXPECT_STREQ(GetHolidayTypeStr(thtAll), "all");
}

class HolidayImportTest : public gwapitest::GWAPITest {
 protected:
  void SetUp() override {
    GWAPITest::SetUp();
    // A fatal failure in the base SetUp doesn't leave this function by itself, so it is checked
    // before Root is used.
    if (HasFatalFailure()) return;
    Dir = Root + "calendar/";
    CalendarCore::FullCalendarPath = Dir;
    HolidayServices = new TCalendarServices;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed SetUp; deleting a null pointer is harmless
    // then.
    delete HolidayServices;
    HolidayServices = nullptr;
    CalendarCore::FullCalendarPath.clear();
    GWAPITest::TearDown();
  }
  void Write(const std::string& Path, const std::string& Text) {
    fs::create_directories(fs::path(Dir + Path).parent_path());
    // Binary mode keeps CRLF and single-byte characters as given. The temporary stream closes at
    // the end of the statement, so the file is complete before an import reads it.
    std::ofstream(Dir + Path, std::ios::binary) << Text;
  }
  std::string Dir;
};

TEST_F(HolidayImportTest, LegacyFileBecomesCalendarAndOwnerSelection) {
  // The lines are id, description and short name, each trimmed. A blank third line, as in the
  // "empty" directory below, keeps a calendar from being imported.
  Write("holidays/ie/info.dat", " IE \nIrish holidays\n Ireland \n");
  Write("holidays/ie/2015.dat", "[Mar]\n17.St. Patrick's Day|H\n[Dec]\n24.Christmas Eve|\n26.St. Stephen\xe9|\n");
  Write("holidays/empty/info.dat", "EMPTY\nNo short name\n\n");
  Write("holidays/empty/2015.dat", "[Jan]\n1.New Year|H\n");
  Write("holidays/noinfo/2015.dat", "[Jan]\n1.New Year|H\n");
  // An id with a path delimiter would nest its folder in another calendar's.
  Write("holidays/nest/info.dat", "IE\\nested\nNested\nNested\n");
  Write("holidays/nest/2015.dat", "[Jan]\n2.Nested Day|H\n");

  HolidayServices->ImportHolidays(thtHoliday);
  EXPECT_EQ(Count("Folders", "FDR_ID LIKE '%nested%' OR FDR_PARENT LIKE '%nested%'"), 0);
  EXPECT_TRUE(fs::exists(Dir + "holidays/nest/2015.dat"));
  // A successful import replaces the day file with an .ics file; directories that were refused
  // keep theirs.
  EXPECT_FALSE(fs::exists(Dir + "holidays/ie/2015.dat"));
  EXPECT_TRUE(fs::exists(Dir + "holidays/ie/ie.ics"));
  EXPECT_TRUE(fs::exists(Dir + "holidays/empty/2015.dat"));
  EXPECT_TRUE(fs::exists(Dir + "holidays/noinfo/2015.dat"));

  EXPECT_EQ(Count("Event", "EvnUID = 'H_IE_20150317' AND EvnLocation = 'type=public'"), 1);
  EXPECT_EQ(Count("Event", "EvnUID = 'H_IE_20151224' AND EvnLocation = 'type=holiday'"), 1);
  EXPECT_EQ(Count("Event", "EvnUID = 'H_IE_20151226' AND EvnTitle = 'St. Stephen\xc3\xa9'"), 1);
  // The three events are all from IE, so nothing of the refused directories reached the store.
  EXPECT_EQ(Count("Event"), 3);
  EXPECT_EQ(Count("EventGroup", "GrpTitle = 'Calendar Services' AND GrpGlobal = 1"), 1);

  // The set lists the calendar; its 2015 table holds the day.
  THolidays* Set = HolidayServices->Acquire();
  ASSERT_NE(Set, nullptr);
  ASSERT_EQ(Set->List.size(), 1u);
  THoliday* IE = TCalendarServices::GetHolidays(Set, "IE");
  ASSERT_NE(IE, nullptr);
  EXPECT_EQ(IE->ShortDesc, "Ireland");
  EXPECT_EQ(IE->Desc, "Irish holidays");
  EXPECT_EQ(IE->Type_, thtHoliday);
  THolidayYear* Y = HolidayServices->GetHolidayYearIndex(2015, IE);
  ASSERT_NE(Y, nullptr);
  // Index [2][16] is 17 March.
  ASSERT_EQ(Y->Month[2][16].size(), 1u);
  EXPECT_EQ(Y->Month[2][16][0].Value, "St. Patrick's Day");
  EXPECT_EQ(Y->Month[2][16][0].Category, CalendarCore::PublicHoliday);
  EXPECT_EQ(Y->Month[2][16][0].Location, "type=public");
  EXPECT_TRUE(Y->Month[2][17].empty());
  EXPECT_EQ(Y->Month[11][23].size(), 1u);
  // A second request returns the same table, so the year is built once and kept with the calendar.
  EXPECT_EQ(HolidayServices->GetHolidayYearIndex(2015, IE), Y);
  HolidayServices->Release(Set);
  // Release also clears the caller's pointer, so the set can't be used through it afterwards.
  EXPECT_EQ(Set, nullptr);

  // Re-importing reads the calendar's new file into its folder.
  Write("holidays/ie/ie.ics",
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:H_IE_20160317\r\nSUMMARY:Patrick\r\n"
        "DTSTART;VALUE=DATE:20160317\r\nDTEND;VALUE=DATE:20160318\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  HolidayServices->ImportHolidays(thtHoliday);
  EXPECT_EQ(Count("Event", "EvnUID = 'H_IE_20160317'"), 1);

  // The owner's selection.
  const std::string SID = SessionFor("jane@example.com");
  ASSERT_FALSE(SID.empty());
  GWHelperUnit::TGWSessionObject* S = Session(SID);
  ASSERT_NE(S, nullptr);
  ASSERT_TRUE(Exec("INSERT INTO OwnerHolidays (HOL_ID, HOLOWN_ID, HolHolidayID, HolSelected) VALUES ('h1', '" +
                   S->OwnerID + "', 'IE ', 1)"));
  ASSERT_TRUE(Exec("INSERT INTO OwnerHolidays (HOL_ID, HOLOWN_ID, HolHolidayID, HolSelected) VALUES ('h2', '" +
                   S->OwnerID + "', 'XX', 1)"));
  GWHelperUnit::CheckOwnerHolidays(*S);
  auto* Own = dynamic_cast<TOwnerHolidays*>(S->Holidays);
  ASSERT_NE(Own, nullptr);
  // Of the two stored selections, "IE " matches once its trailing space is trimmed, and XX is left
  // out because the set has no such calendar.
  ASSERT_EQ(Own->List.size(), 1u);
  EXPECT_EQ(Own->List[0]->ID, "IE");
  THolidays* Held = dynamic_cast<THolidays*>(S->HolidaysP);
  ASSERT_NE(Held, nullptr);
  // The test gave its own reference back earlier, so this one is the session's.
  EXPECT_EQ(Held->RefCount, 1);
  // A changed selection drops the session's set; the next check loads it again.
  GWHelperUnit::TGWSessionObject* P = S;
  GWHelperUnit::ProcessDeferredActions(P, {GWHelperUnit::TDeferredAction{GWHelperUnit::datHolidays, ""}});
  EXPECT_EQ(S->HolidaysP, nullptr);
  EXPECT_EQ(S->Holidays, nullptr);
  // Held may still be read at count 0 because it is the service's current set, which Release
  // doesn't free.
  EXPECT_EQ(Held->RefCount, 0);
  GWHelperUnit::CheckOwnerHolidays(*S);
  EXPECT_EQ(S->HolidaysP, Held);
  GWAPIUnit::LogoutUser(SID);
  // Logging out returns the session's reference as well; S must not be used from here on.
  EXPECT_EQ(Held->RefCount, 0);
}

// Init(true) puts a new set in place even when one is loaded. A replaced set lives on while its
// count is above zero and goes with its last Release, whereas the current set survives a count of
// zero.
TEST_F(HolidayImportTest, HeldSetOutlivesReloadUntilReleased) {
  HolidayServices->Init(true);
  THolidays* Old = HolidayServices->Acquire();
  ASSERT_NE(Old, nullptr);
  // The ID is copied so that the two sets can be told apart by number after the reload.
  const uint32_t OldID = Old->ID;
  HolidayServices->Init(true);
  EXPECT_NE(HolidayServices->HolidaysID(), OldID);
  EXPECT_EQ(Old->RefCount, 1);  // still usable
  THolidays* Current = HolidayServices->Acquire();
  HolidayServices->Release(Current);
  EXPECT_NE(HolidayServices->HolidaysList, nullptr);  // the current set stays
  HolidayServices->Release(Old);                      // freed (ASan checks the rest)
  EXPECT_EQ(Old, nullptr);
}

}  // namespace
