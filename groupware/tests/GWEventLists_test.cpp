// Event lists of a group: the plain list with its attributes, and the
// interval list with recurring events expanded (the expected days were made
// once with python-dateutil's rrule), exceptions and moved occurrences,
// zones across daylight-saving switches, holidays, other owners' private
// and confidential events, other groups' folders and the bounds of an
// expansion. On SQLite and on the MariaDB test server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWHolidays.h"
#include "groupware/GWPending.h"
#include "groupware/GWTimeZones.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "groupware/tests/gwapi_fixture.h"
#include "groupware/tests/tz_ics_fixture.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitTypes.h"
#include "testsupport/ScopedZone.h"

namespace {

using gwapitest::TTable;

int32_t JD(int Y, int M, int D) { return SystemUnit::GregorianToJD(rtl::EncodeDate(Y, M, D)); }

std::string MonthDay(int32_t Day) {
  int Y = 0, M = 0, D = 0;
  rtl::DecodeDate(SystemUnit::JDToGregorian(Day), Y, M, D);
  char B[16];
  std::snprintf(B, sizeof B, "%02d-%02d", M, D);
  return B;
}

std::string Interval(int32_t From, int32_t To, const std::string& Options = {}, const std::string& Zone = {}) {
  return std::to_string(From) + "-" + std::to_string(To) + ";;" + MimeUnit::URLEncode(Zone) + ";;" + Options;
}

constexpr char kBerlin[] =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n";
constexpr char kNewYork[] =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "DTSTART:20070311T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nDTSTART:20071104T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n";

using TZScope = testsupport::ScopedZone;

class EventListTest : public contactstest::ContactsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
  void SetUp() override {
    Zone = std::make_unique<TZScope>("UTC");
    ContactsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Events = AddFolderSession("Calendar", "E", contactstest::kAllRights, true);
    // The other owner's session, group and calendar.
    Bob = GWHelperUnit::CreateGWSessionObject(false);
    ASSERT_NE(Bob, nullptr);
    GWHelperUnit::SetSessionInfo(*Bob, OtherOwnerID, OtherEmail, StructureUnit::TUserSetting{},
                                 GWHelperUnit::TOwnerParams{});
    BobGroup = GWHelperUnit::GetPrimaryGroup(OtherEmail, OtherOwnerID);
    ASSERT_FALSE(BobGroup.empty());
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, contactstest::kAllRights, true);
    GWHelperUnit::AddBlankGroup(*Bob, BobGroup, OtherOwnerID, R);
    GWHelperUnit::TGroupSession& F = Bob->GroupSessions.back();
    F.GroupType = GWHelperUnit::gtFolder;
    F.GroupFolder = "Calendar";
    F.FolderType = "E";
    BobEvents = F.GroupSessionID;
  }
  void TearDown() override {
    ContactsTest::TearDown();
    Zone.reset();
  }

  /// Jane's view of Bob's calendar (read rights, not the owner); its id.
  std::string OpenBobsCalendar(bool AsFolder) {
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, contactstest::kReadOnly, false);
    GWHelperUnit::AddBlankGroup(*S, BobGroup, OtherOwnerID, R);
    GWHelperUnit::TGroupSession& G = S->GroupSessions.back();
    G.GroupTitle = "Bob";
    if (AsFolder) {
      G.GroupType = GWHelperUnit::gtFolder;
      G.GroupFolder = "Calendar";
      G.FolderType = "E";
    }
    return G.GroupSessionID;
  }

  static std::string Add(const std::string& Session, const std::string& Title, int32_t Start, int32_t StartTime,
                         int32_t End, int32_t EndTime, const std::string& More = {}) {
    std::map<std::string, std::string> F = {
        {"EvnTitle", MimeUnit::URLEncode(Title)}, {"EvnClass", "E"}, {"EvnTimeFormat", "L"}, {"EvnShareType", "U"},
        {"EvnStartDate", std::to_string(Start)}, {"EvnStartTime", std::to_string(StartTime)},
        {"EvnEndDate", std::to_string(End)},     {"EvnEndTime", std::to_string(EndTime)}};
    // More: further pairs, or ones in place of the defaults.
    size_t P = 0;
    while (P < More.size()) {
      size_t E = More.find('&', P);
      if (E == std::string::npos) E = More.size();
      const std::string Item = More.substr(P, E - P);
      const size_t Eq = Item.find('=');
      if (Eq != std::string::npos) F[Item.substr(0, Eq)] = Item.substr(Eq + 1);
      P = E + 1;
    }
    std::string Params;
    for (const auto& [Name, Value] : F) Params += Name + "=" + Value + "&";
    const std::string ID = GWAPIUnit::AddEventInfo(Session, Params, "", "", "");
    EXPECT_FALSE(ID.empty()) << Title << " " << CalendarDB::DBGetErrorString();
    return ID;
  }
  static std::string Repeat(const std::string& Session, const std::string& EventID, const std::string& Fields) {
    const std::string RCR = GWAPIUnit::AddEventRecurrence(Session, EventID, Fields, "");
    EXPECT_FALSE(RCR.empty()) << Fields;
    return RCR;
  }
  static void Except(const std::string& Session, const std::string& RCR, int32_t Day, const std::string& Moved = {}) {
    std::string P = "ExpDate=" + std::to_string(Day);
    if (!Moved.empty()) P += "&ExpEvnID=" + Moved;
    EXPECT_FALSE(GWAPIUnit::AddEventException(Session, RCR, P, "").empty());
  }

  TTable List(const std::string& Interval, uint32_t Attrib = GWHelperUnit::ievRemoveDuplicates,
              const std::string& Other = {}) {
    return TTable(GWHelperUnit::GetAllIntervalEventsCore(GroupID, Interval, "", Other, S, IndexOf(Events), Attrib));
  }
  /// Title -> start days ("mm-dd", in list order) of a table.
  static std::map<std::string, std::vector<std::string>> Days(const TTable& T) {
    std::map<std::string, std::vector<std::string>> R;
    for (size_t I = 0; I < T.Lines.size(); ++I)
      R[T.Value(I, "evntitle")].push_back(MonthDay(std::stoi(T.Value(I, "evnstartdate"))));
    return R;
  }

  std::unique_ptr<TZScope> Zone;
  std::string Events, BobGroup, BobEvents;
  GWHelperUnit::TGWSessionObject* Bob = nullptr;
};

TEST_P(EventListTest, SeriesAreExpandedOverTheInterval) {
  const std::string Daily = Add(Events, "daily", JD(2025, 3, 10), 540, JD(2025, 3, 10), 600);
  Repeat(Events, Daily, "RcrDayRepetition=1&RcrCount=3");
  const std::string Weekly = Add(Events, "weekly", JD(2025, 3, 3), 600, JD(2025, 3, 3), 660);
  const std::string RCR = Repeat(Events, Weekly, "RcrWeekRepetition=1&RcrDayOfWeekNumber=10&RcrEndDate=" +
                                                     std::to_string(JD(2025, 3, 31)));
  Except(Events, RCR, JD(2025, 3, 12));
  // The occurrence of 19 March moved to the 20th: listed once, on its new day.
  const std::string Moved = Add(Events, "weekly", JD(2025, 3, 20), 600, JD(2025, 3, 20), 660, "EvnClass=O");
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE Event SET EVNRCR_ID = '" + RCR + "' WHERE EVN_ID = '" + Moved + "'"));
  Except(Events, RCR, JD(2025, 3, 19), Moved);
  // An exception of another series on a day of this one changes nothing.
  const std::string Other = Add(Events, "last", JD(2025, 1, 31), -1, JD(2025, 2, 1), -1);
  const std::string OtherRCR = Repeat(Events, Other, "RcrMonthRepetition=1&RcrDayRepetition=31");
  Except(Events, OtherRCR, JD(2025, 3, 5));
  Repeat(Events, Add(Events, "yearly", JD(2020, 4, 15), 480, JD(2020, 4, 15), 540), "RcrYearRepetition=1");
  Repeat(Events, Add(Events, "2nd tuesday", JD(2025, 1, 14), 720, JD(2025, 1, 14), 780),
         "RcrMonthRepetition=1&RcrDayOfWeekNumber=4&RcrWeekOfMonthNumber=2");
  // Every ten days, five days long: the one of 26 February still runs on 1 March.
  Repeat(Events, Add(Events, "long", JD(2025, 2, 26), -1, JD(2025, 3, 3), -1), "RcrDayRepetition=10");
  Add(Events, "single", JD(2025, 4, 1), 600, JD(2025, 4, 1), 630);

  const TTable T = List(Interval(JD(2025, 3, 1), JD(2025, 5, 31)));
  ASSERT_TRUE(T.Ok);
  auto D = Days(T);
  using V = std::vector<std::string>;
  EXPECT_EQ(D["daily"], (V{"03-10", "03-11", "03-12"}));
  EXPECT_EQ(D["weekly"], (V{"03-20", "03-03", "03-05", "03-10", "03-17", "03-24", "03-26", "03-31"}));
  EXPECT_EQ(D["last"], (V{"03-31", "04-30", "05-31"}));
  EXPECT_EQ(D["yearly"], (V{"04-15"}));
  EXPECT_EQ(D["2nd tuesday"], (V{"03-11", "04-08", "05-13"}));
  EXPECT_EQ(D["long"], (V{"02-26", "03-08", "03-18", "03-28", "04-07", "04-17", "04-27", "05-07", "05-17", "05-27"}));
  EXPECT_EQ(D["single"], (V{"04-01"}));
  // Occurrences keep their times, length and ids; all-day ones stay all-day.
  for (size_t I = 0; I < T.Lines.size(); ++I) {
    const std::string Title = T.Value(I, "evntitle");
    const int Start = std::stoi(T.Value(I, "evnstartdate")), End = std::stoi(T.Value(I, "evnenddate"));
    if (Title == "long") {
      EXPECT_EQ(End - Start, 5);
      EXPECT_EQ(T.Value(I, "evnstarttime"), "-1");
    }
    if (Title == "last") { EXPECT_EQ(T.Value(I, "evnendtime"), "-1"); }
    if (Title == "yearly") {
      EXPECT_EQ(T.Value(I, "evnstarttime"), "480");
      EXPECT_EQ(T.Value(I, "evn_id").empty(), false);
    }
  }
  // The interval's times count to the minute: 12 March from 09:30 to 09:45.
  const TTable Minute = List(std::to_string(JD(2025, 3, 12)) + ".3958-" + std::to_string(JD(2025, 3, 12)) + ".4063");
  EXPECT_EQ(Days(Minute)["daily"], (V{"03-12"}));
  EXPECT_TRUE(Days(Minute)["weekly"].empty());

  // The same series twice (two rows of one recurrence id): one occurrence a day.
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE Event SET EVNRCR_ID = '" + RCR + "' WHERE EVN_ID = '" + Daily + "'"));
  ASSERT_TRUE(CalendarDB::DBDoQuery("UPDATE Event SET EvnTitle = 'weekly', EvnStartDate = " +
                                    std::to_string(JD(2025, 3, 3)) + ", EvnEndDate = " + std::to_string(JD(2025, 3, 3)) +
                                    ", EvnStartTime = 600, EvnEndTime = 660 WHERE EVN_ID = '" + Daily + "'"));
  EXPECT_EQ(Days(List(Interval(JD(2025, 3, 1), JD(2025, 3, 31))))["weekly"].size(), 8u);
  EXPECT_EQ(Days(List(Interval(JD(2025, 3, 1), JD(2025, 3, 31)), 0))["weekly"].size(), 15u);
}

TEST_P(EventListTest, ExpansionIsBounded) {
  // A daily rule without end from 1900 over an interval up to the last day there is.
  Repeat(Events, Add(Events, "endless", JD(1900, 1, 1), 600, JD(1900, 1, 1), 660), "RcrDayRepetition=1");
  Repeat(Events, Add(Events, "counted", JD(1900, 1, 1), 600, JD(1900, 1, 1), 660), "RcrDayRepetition=1&RcrCount=2");
  const TTable T = List(std::to_string(JD(1900, 1, 1)) + "-2147483647", 0);
  ASSERT_TRUE(T.Ok);
  auto D = Days(T);
  EXPECT_EQ(D["endless"].size(), static_cast<size_t>(GWHelperUnit::kMaxExpansionDays) + 1);
  EXPECT_EQ(D["counted"].size(), 2u);
  // "max=5": expansion stops once the list holds more than five lines.
  const TTable Max = List(Interval(JD(2025, 1, 1), JD(2025, 12, 31), "max=5"), 0);
  EXPECT_EQ(Max.Lines.size(), 5u);
  // An end of the series after 4400 is an open end; an interval ending before it starts lists nothing.
  Repeat(Events, Add(Events, "far", JD(2025, 1, 1), 600, JD(2025, 1, 1), 660),
         "RcrDayRepetition=1&RcrEndDate=" + std::to_string(JD(4500, 1, 1)));
  EXPECT_EQ(Days(List(Interval(JD(2025, 1, 1), JD(2025, 1, 10))))["far"].size(), 10u);
  EXPECT_TRUE(List(Interval(JD(2025, 1, 10), JD(2025, 1, 1))).Lines.empty());
  EXPECT_EQ(GWHelperUnit::GetAllIntervalEventsCore("", Interval(JD(2025, 1, 1), JD(2025, 1, 2)), "", "", S, 0, 0), "");
}

TEST_P(EventListTest, ZonedSeriesKeepTheirWallClockTimeAcrossTheSwitch) {
  // Mondays 09:00 in Berlin from 6 January 2025, stored in server time (UTC): 08:00.
  const std::string ID = Add(Events, "berlin", JD(2025, 1, 6), 480, JD(2025, 1, 6), 540, "EvnTimeFormat=Z");
  Repeat(Events, ID, "RcrWeekRepetition=1&RcrDayOfWeekNumber=2");
  ASSERT_FALSE(GWHelperUnit::SetBinaryValueText(*S, ID, CalendarCore::AttributeTimeZone, "", "", kBerlin).empty());
  // An all-day series in the same zone is never moved.
  const std::string AllDay = Add(Events, "allday", JD(2025, 1, 6), -1, JD(2025, 1, 7), -1, "EvnTimeFormat=Z");
  Repeat(Events, AllDay, "RcrWeekRepetition=1&RcrDayOfWeekNumber=2");
  GWHelperUnit::SetBinaryValueText(*S, AllDay, CalendarCore::AttributeTimeZone, "", "", kBerlin);

  std::map<std::string, std::string> Start;
  const TTable T = List(Interval(JD(2025, 1, 1), JD(2025, 4, 15)));
  for (size_t I = 0; I < T.Lines.size(); ++I) {
    if (T.Value(I, "evntitle") == "allday") {
      EXPECT_EQ(T.Value(I, "evnstarttime"), "-1");
      continue;
    }
    Start[MonthDay(std::stoi(T.Value(I, "evnstartdate")))] = T.Value(I, "evnstarttime") + "-" + T.Value(I, "evnendtime");
  }
  EXPECT_EQ(Start["01-06"], "480-540");
  EXPECT_EQ(Start["03-24"], "480-540");
  EXPECT_EQ(Start["03-31"], "420-480");  // summer time: 07:00 UTC
  EXPECT_EQ(Start["04-14"], "420-480");
  EXPECT_EQ(Start.size(), 15u);
}

TEST_P(EventListTest, ZonedSeriesOnAServerInAnotherZone) {
  TZScope NewYork("America/New_York");
  // Mondays 09:00 in Berlin = 03:00 in New York in winter.
  const std::string ID = Add(Events, "berlin", JD(2025, 1, 6), 180, JD(2025, 1, 6), 240, "EvnTimeFormat=Z");
  Repeat(Events, ID, "RcrWeekRepetition=1&RcrDayOfWeekNumber=2");
  GWHelperUnit::SetBinaryValueText(*S, ID, CalendarCore::AttributeTimeZone, "", "", kBerlin);
  // A New York series on a New York server: never shifted.
  const std::string Local = Add(Events, "local", JD(2025, 1, 6), 600, JD(2025, 1, 6), 660, "EvnTimeFormat=Z");
  Repeat(Events, Local, "RcrWeekRepetition=1&RcrDayOfWeekNumber=2");
  GWHelperUnit::SetBinaryValueText(*S, Local, CalendarCore::AttributeTimeZone, "", "", kNewYork);
  std::map<std::string, std::string> Berlin, NY;
  const TTable T = List(Interval(JD(2025, 3, 1), JD(2025, 4, 10)));
  for (size_t I = 0; I < T.Lines.size(); ++I)
    (T.Value(I, "evntitle") == "berlin" ? Berlin : NY)[MonthDay(std::stoi(T.Value(I, "evnstartdate")))] =
        T.Value(I, "evnstarttime");
  // Between the American switch (9 March) and the European one (30 March) it is 04:00.
  EXPECT_EQ(Berlin["03-03"], "180");
  EXPECT_EQ(Berlin["03-10"], "240");
  EXPECT_EQ(Berlin["03-24"], "240");
  EXPECT_EQ(Berlin["03-31"], "180");
  for (const auto& [Day, Time] : NY) EXPECT_EQ(Time, "600") << Day;
  EXPECT_EQ(NY.size(), 6u);
}

TEST_P(EventListTest, SessionZoneAndRequestZone) {
  // 02:00, 05:00 and 23:00 UTC on 1 July; the session works in Berlin.
  Add(Events, "early", JD(2025, 7, 1), 120, JD(2025, 7, 1), 150);
  Add(Events, "morning", JD(2025, 7, 1), 300, JD(2025, 7, 1), 330);
  Add(Events, "late", JD(2025, 7, 1), 1380, JD(2025, 7, 1), 1410);
  S->IsTZ = true;
  VersitTypes::VSetTimeZone(kBerlin, S->TZ, VersitTypes::vf8bit);
  const int32_t Day = JD(2025, 7, 1);
  // The day in Berlin (30 June 22:00 to 1 July 22:00 UTC), times shown in Berlin time.
  const TTable T = List(Interval(Day, Day, "use_tzid=1"));
  auto D = Days(T);
  EXPECT_EQ(D.count("late"), 0u);
  ASSERT_EQ(D["early"].size(), 1u);
  const int E = T.Find("evntitle", "early");
  EXPECT_EQ(T.Value(E, "evnstarttime"), "240");
  EXPECT_EQ(T.Value(T.Find("evntitle", "morning"), "evnstarttime"), "420");
  // The day in New York named by the request (1 July 04:00 to 2 July 04:00 UTC).
  auto R = Days(List(Interval(Day, Day, "use_tzid=1", kNewYork)));
  EXPECT_EQ(R.count("early"), 0u);
  EXPECT_EQ(R["morning"].size(), 1u);
  EXPECT_EQ(R["late"].size(), 1u);
  // Without use_tzid the server's day and times.
  const TTable P = List(Interval(Day, Day));
  EXPECT_EQ(P.Lines.size(), 3u);
  EXPECT_EQ(P.Value(P.Find("evntitle", "early"), "evnstarttime"), "120");
}

TEST_P(EventListTest, OtherOwnersPrivateAndConfidentialEvents) {
  const int32_t Day = JD(2025, 6, 2);
  Add(BobEvents, "public", Day, 600, Day, 660);
  Add(BobEvents, "private", Day, 600, Day, 660, "EvnShareType=P&EvnLocation=Room%201&EvnNote=secret");
  Add(BobEvents, "busy", Day, 700, Day, 760, "EvnShareType=P&EvnFlags=4");
  Add(BobEvents, "confidential", Day, 800, Day, 860, "EvnShareType=C");
  Repeat(BobEvents, Add(BobEvents, "private series", Day, 900, Day, 960, "EvnShareType=P"), "RcrDayRepetition=1");
  const std::string Group = OpenBobsCalendar(false);
  const int Index = IndexOf(Group);

  const auto Interval1 = [&](const std::string& Options) {
    return TTable(GWHelperUnit::GetAllIntervalEventsCore(BobGroup, Interval(Day, Day, Options), "",
                                                         "EvnNote,EVNOWN_ID", S, Index, 1));
  };
  TTable T = Interval1("");
  EXPECT_EQ(T.Lines.size(), 4u);
  EXPECT_NE(T.Find("evntitle", "public"), -1);
  EXPECT_EQ(T.Find("evntitle", "confidential"), -1);
  EXPECT_EQ(T.Find("evntitle", "private"), -1);
  // Masked: the eleven kept columns only.
  int Masked = 0;
  for (size_t I = 0; I < T.Lines.size(); ++I) {
    if (!T.Value(I, "evntitle").empty()) continue;
    ++Masked;
    EXPECT_EQ(T.Value(I, "evnnote"), "");
    EXPECT_EQ(T.Value(I, "evnlocation"), "");
    EXPECT_EQ(T.Value(I, "evnown_id"), "");
    EXPECT_EQ(T.Value(I, "evnsharetype"), "P");
    EXPECT_EQ(T.Value(I, "evnstartdate"), std::to_string(Day));
    EXPECT_FALSE(T.Value(I, "evn_id").empty());
  }
  EXPECT_EQ(Masked, 3);
  // Free/busy: the busy-only private one is missing.
  EXPECT_EQ(Interval1("freebusy=1").Lines.size(), 3u);
  // The owner sees everything in full; so does the group's administrator.
  TTable Own(GWHelperUnit::GetAllIntervalEventsCore(BobGroup, Interval(Day, Day), "", "", Bob, 0, 1));
  EXPECT_EQ(Own.Lines.size(), 5u);
  EXPECT_NE(Own.Find("evntitle", "confidential"), -1);

  // The plain list of the group: private and confidential rows masked
  // with private_busy.
  const std::string SQL = "Select EVN_ID, EVNOWN_ID, EVNGRP_ID, EvnTitle, EvnShareType, EvnStartDate%0:s From Event "
                          "Where EVNGRP_ID = '%1:s' %2:s";
  TTable Plain(GWHelperUnit::GetEventListCore(Group, "", "EvnNote", &SQL, "private_busy=1;order=EvnTitle", false, 0));
  ASSERT_EQ(Plain.Lines.size(), 5u);
  EXPECT_EQ(Plain.Value(0, "evntitle"), "");  // the masked rows sort first
  EXPECT_EQ(Plain.Find("evntitle", "confidential"), -1);
  EXPECT_NE(Plain.Find("evnsharetype", "C"), -1);
  EXPECT_EQ(Plain.Value(static_cast<size_t>(Plain.Find("evnsharetype", "C")), "evntitle"), "");
  EXPECT_NE(Plain.Find("evntitle", "public"), -1);
  EXPECT_EQ(Plain.Find("evnnote", "secret"), -1);
  TTable Full(GWHelperUnit::GetEventListCore(Group, "", "EvnNote", &SQL, "order=EvnTitle", false, 0));
  EXPECT_NE(Full.Find("evnnote", "secret"), -1);
  EXPECT_EQ(S->LastError, 4);
}

TEST_P(EventListTest, PlainListFiltersAttributesAndFolders) {
  for (int I = 1; I <= 5; ++I) Add(Events, "event " + std::to_string(I), JD(2025, 1, I), 600, JD(2025, 1, I), 660);
  Add(BobEvents, "bob's", JD(2025, 1, 1), 600, JD(2025, 1, 1), 660);
  const std::string SQL = "Select EVN_ID, EvnTitle, EVNGRP_ID, EvnStartDate%0:s From Event Where EVNGRP_ID = '%1:s' %2:s";
  const std::string CountSQL = "Select Count(*) As Count_ From Event Where EVNGRP_ID = '%0:s' %1:s";
  TTable Page(GWHelperUnit::GetEventListCore(Events, "EvnStartDate > " + std::to_string(JD(2025, 1, 1)), "", &SQL,
                                             "order=EvnStartDate desc;limit=2;position=1", false, 0));
  ASSERT_EQ(Page.Lines.size(), 2u);
  EXPECT_EQ(Page.Value(0, "evntitle"), "event 4");
  EXPECT_EQ(Page.Value(1, "evntitle"), "event 3");
  TTable Counted(GWHelperUnit::GetEventListCore(Events, "", "", &CountSQL, "", true, 0));
  EXPECT_EQ(Counted.Value(0, "count_"), "5");
  // A filter that does not pass the vetting matches nothing; an unknown session gives nothing.
  TTable Refused(GWHelperUnit::GetEventListCore(Events, "1=1; Drop Table Event", "", &SQL, "", false, 0));
  EXPECT_TRUE(Refused.Lines.empty());
  EXPECT_EQ(GWHelperUnit::GetEventListCore("nosuch-session", "", "", &SQL, "", false, 0), "");
  EXPECT_EQ(Count("Event"), 6);

  // Rows of another group carry the folder path seen from the session.
  const std::string Other = OpenBobsCalendar(true);
  TTable Folder(GWHelperUnit::GetEventListCore(Other, "", "EvnFolder", &SQL, "", false, 0));
  ASSERT_EQ(Folder.Lines.size(), 1u);
  EXPECT_EQ(Folder.Value(0, "evnfolder"), "Bob\\Calendar");
  TTable Own(GWHelperUnit::GetEventListCore(Events, "", "EvnFolder", &SQL, "limit=1", false, 0));
  EXPECT_EQ(Own.Value(0, "evnfolder"), "Calendar");
  // The same in the interval list, with the folder option.
  TTable Interval1(GWHelperUnit::GetAllIntervalEventsCore(BobGroup, Interval(JD(2025, 1, 1), JD(2025, 1, 1)), "", "",
                                                          S, IndexOf(Other), 1 | GWHelperUnit::ievFolderCallback));
  ASSERT_EQ(Interval1.Lines.size(), 1u);
  EXPECT_EQ(Interval1.Value(0, "evnfolder"), "Bob\\Calendar");
  // The recurrence id of an event.
  const std::string ID = Add(Events, "series", JD(2025, 2, 1), 600, JD(2025, 2, 1), 660);
  const std::string RCR = Repeat(Events, ID, "RcrDayRepetition=1");
  EXPECT_EQ(GWHelperUnit::GetEventRecurrenceID(ID), RCR);
  EXPECT_EQ(GWHelperUnit::GetEventRecurrenceID("nosuch"), "");
}

TEST_P(EventListTest, UnionFolderListsContactsAndEvents) {
  const std::string Union = AddFolderSession("Mixed", "U", contactstest::kAllRights, true);
  Add(Union, "meeting", JD(2025, 1, 1), 600, JD(2025, 1, 1), 660);
  Add(Events, "elsewhere", JD(2025, 1, 1), 600, JD(2025, 1, 1), 660);
  ASSERT_TRUE(CalendarDB::DBDoQuery("INSERT INTO ContactItem (ITM_ID, ITMGRP_ID, ITMOWN_ID, ItmFolder, ItmClass, "
                                    "ItmClassifyAs) VALUES ('c1', '" + GroupID + "', '" + OwnerID +
                                    "', 'Mixed', 'C', 'Jane Roe')"));
  TTable All(GWHelperUnit::GetUnionCore(Union, "", "order=Title", false, ""));
  ASSERT_EQ(All.Lines.size(), 2u);
  EXPECT_EQ(All.Value(0, "title"), "Jane Roe");
  EXPECT_EQ(All.Value(1, "title"), "meeting");
  EXPECT_EQ(TTable(GWHelperUnit::GetUnionCore(Union, "", "", true, "")).Value(0, "count_"), "2");
  TTable Events1(GWHelperUnit::GetUnionCore(Union, "Class = 'E'", "", false, ""));
  ASSERT_EQ(Events1.Lines.size(), 1u);
  EXPECT_EQ(Events1.Value(0, "title"), "meeting");
  // The table condition goes into each half with its prefix.
  EXPECT_EQ(TTable(GWHelperUnit::GetUnionCore(Union, "", "", false, "And %sClass = 'C'")).Lines.size(), 1u);
  // A refused filter matches nothing; an unknown session gives nothing.
  TTable Refused(GWHelperUnit::GetUnionCore(Union, "1=1; Delete From Event", "", false, ""));
  EXPECT_TRUE(Refused.Ok);
  EXPECT_TRUE(Refused.Lines.empty());
  EXPECT_EQ(GWHelperUnit::GetUnionCore("nosuch", "", "", false, ""), "");
  EXPECT_EQ(Count("Event"), 2);
}

TEST_P(EventListTest, ZoneNamesOutsideTheTableAreGivenTheTablesName) {
  const std::string Dir = (Root / "calendar").string() + "/";
  std::filesystem::create_directories(Dir);
  ASSERT_TRUE(gwtest::WriteZoneTable(Dir));
  CalendarCore::DoneTimeZones();
  CalendarCore::FullCalendarPath = Dir;
  // A zone written by a client under a name of its own, with Berlin's rules.
  std::string Zone = kBerlin;
  Zone.replace(Zone.find("Europe/Berlin"), 13, "W. Europe Standard Time");
  const int32_t Day = JD(2025, 7, 1);
  const std::string ID = Add(Events, "zoned", Day, 600, Day, 660, "EvnTimeFormat=Z");
  GWHelperUnit::SetBinaryValueText(*S, ID, CalendarCore::AttributeTimeZone, "", "", Zone);
  AnsiStringsUnit::TAnsiStringList List;
  List.Add("EVN_ID&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&");
  List.Add(ID + "&" + std::to_string(Day) + "&600&" + std::to_string(Day) + "&660&");
  CalendarCore::TResultFields Fields;
  CalendarCore::GetResultFields(List.Get(0), Fields);
  std::string Line = List.Get(1);
  GWHelperUnit::ConvertEventTimeToTZID(false, ID, "Z", &List, 1, Line, Fields, nullptr, S, true, 0);
  TTable T(List.GetTextStr());
  const std::string TZID = T.Value(0, "_tzid");
  EXPECT_NE(TZID, "W. Europe Standard Time");
  VersitTypes::TvTimeZone Found;
  EXPECT_TRUE(CalendarCore::GetTZID(TZID, &Found)) << TZID;
  // In the event's own zone the row reads 12:00.
  EXPECT_EQ(T.Value(0, "_tzevnstarttime"), "720");
  CalendarCore::DoneTimeZones();
  CalendarCore::FullCalendarPath.clear();
}

INSTANTIATE_TEST_SUITE_P(Stores, EventListTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& Info) {
                           return std::string(Info.param ? "MariaDB" : "SQLite");
                         });

// ---- Occurrence and row conversions -------------------------------------------------------

TEST(EventTimeZones, OccurrenceCorrection) {
  TZScope Utc("UTC");
  VersitTypes::TvTimeZone Berlin, Utc0;
  VersitTypes::VSetTimeZone(kBerlin, Berlin, VersitTypes::vf8bit);
  Utc0.TZID = "UTC";
  // A master at 22:30 UTC in winter (23:30 in Berlin): in summer the occurrence
  // (00:30 in Berlin on the next day) moves one hour back, not 23 hours on.
  int32_t Day = JD(2025, 7, 7), Minutes = 1350;
  GWHelperUnit::ConvertOccurrenceTime(JD(2025, 1, 6), 1350, Day, Minutes, Utc0, Berlin);
  EXPECT_EQ(Day, JD(2025, 7, 7));
  EXPECT_EQ(Minutes, 1290);
  // At 08:00 UTC (09:00 in Berlin) the summer occurrence is at 07:00 UTC.
  Day = JD(2025, 7, 7);
  Minutes = 480;
  GWHelperUnit::ConvertOccurrenceTime(JD(2025, 1, 6), 480, Day, Minutes, Utc0, Berlin);
  EXPECT_EQ(Minutes, 420);
  // Same zone on both sides: nothing moves.
  Day = JD(2025, 7, 7);
  Minutes = 600;
  GWHelperUnit::ConvertOccurrenceTime(JD(2025, 1, 6), 600, Day, Minutes, Berlin, Berlin);
  EXPECT_EQ(Minutes, 600);
}

TEST(EventTimeZones, ReadingAndWritingRows) {
  TZScope Utc("UTC");
  GWHelperUnit::TGWSessionObject S;
  S.IsTZ = true;
  VersitTypes::VSetTimeZone(kBerlin, S.TZ, VersitTypes::vf8bit);
  const int32_t Day = JD(2025, 7, 1);
  // Reading: server time (UTC) to the session's zone, a local row with extra columns.
  AnsiStringsUnit::TAnsiStringList List;
  List.Add("EVN_ID&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&");
  List.Add("e1&" + std::to_string(Day) + "&1380&" + std::to_string(Day + 2) + "&60&");
  CalendarCore::TResultFields Fields;
  CalendarCore::GetResultFields(List.Get(0), Fields);
  std::string Line = List.Get(1);
  GWHelperUnit::ConvertEventTimeToTZID(false, "e1", "L", &List, 1, Line, Fields, nullptr, &S, true, 0);
  TTable T(List.GetTextStr());
  EXPECT_EQ(T.Value(0, "evnstartdate"), std::to_string(Day + 1));
  EXPECT_EQ(T.Value(0, "evnstarttime"), "60");
  EXPECT_EQ(T.Value(0, "evnenddate"), std::to_string(Day + 2));
  EXPECT_EQ(T.Value(0, "evnendtime"), "180");
  EXPECT_EQ(T.Value(0, "_tzevnstarttime"), "60");
  EXPECT_FALSE(T.Value(0, "_tzid").empty());
  // With an occurrence day, a three-day event ends two days after it.
  List.Clear();
  List.Add("EVN_ID&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&");
  List.Add("e1&" + std::to_string(Day) + "&600&" + std::to_string(Day + 2) + "&660&");
  Fields.clear();
  CalendarCore::GetResultFields(List.Get(0), Fields);
  Line = List.Get(1);
  GWHelperUnit::ConvertEventTimeToTZID(false, "e1", "L", &List, 1, Line, Fields, nullptr, &S, true, Day + 7);
  TTable O(List.GetTextStr());
  EXPECT_EQ(O.Value(0, "_tzexpevnstartdate"), std::to_string(Day + 7));
  EXPECT_EQ(O.Value(0, "_tzexpevnenddate"), std::to_string(Day + 9));
  // A stored span that does not fit the day numbers does not overflow
  // (a fuzz finding; the sanitizer build checks the arithmetic): days past
  // the calendar's range come out as day 0.
  List.Clear();
  List.Add("EVN_ID&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&");
  List.Add("e1&-2000000000&600&2000000000&660&");
  Fields.clear();
  CalendarCore::GetResultFields(List.Get(0), Fields);
  Line = List.Get(1);
  GWHelperUnit::ConvertEventTimeToTZID(false, "e1", "L", &List, 1, Line, Fields, nullptr, &S, true, 2000000000);
  TTable Big(List.GetTextStr());
  EXPECT_EQ(Big.Value(0, "_tzexpevnstartdate"), "0");
  EXPECT_EQ(Big.Value(0, "_tzexpevnenddate"), "0");
  // A floating row adds no columns.
  List.Clear();
  List.Add("EVN_ID&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&");
  List.Add("e1&" + std::to_string(Day) + "&600&" + std::to_string(Day) + "&660&");
  Fields.clear();
  CalendarCore::GetResultFields(List.Get(0), Fields);
  Line = List.Get(1);
  GWHelperUnit::ConvertEventTimeToTZID(false, "e1", "F", &List, 1, Line, Fields, nullptr, &S, true, 0);
  EXPECT_EQ(List.Get(0), "EVN_ID&EvnStartDate&EvnStartTime&EvnEndDate&EvnEndTime&");

  // Writing: the prefixed start wins over the plain one; the session's 10:00 is 08:00 UTC.
  std::string P = "EvnStartDate=1&EvnStartTime=0&_TZEvnStartDate=" + std::to_string(Day) +
                  "&_TZEvnStartTime=600&EvnEndDate=" + std::to_string(Day) + "&EvnEndTime=660&";
  CalendarCore::TResultFields None;
  GWHelperUnit::ConvertEventTimeToTZID(true, "", "L", nullptr, 0, P, None, nullptr, &S, false, 0);
  CalendarCore::TParamList Params;
  CalendarCore::ParseParameters(P, Params, true, true, true);
  EXPECT_EQ(CalendarCore::GetParamField(Params, "EvnStartDate"), std::to_string(Day));
  EXPECT_EQ(CalendarCore::GetParamField(Params, "EvnStartTime"), "480");
  EXPECT_EQ(CalendarCore::GetParamField(Params, "EvnEndTime"), "540");
  // All-day values are left alone.
  P = "EvnStartDate=" + std::to_string(Day) + "&EvnStartTime=-1&";
  GWHelperUnit::ConvertEventTimeToTZID(true, "", "L", nullptr, 0, P, None, nullptr, &S, false, 0);
  CalendarCore::ParseParameters(P, Params, true, true, true);
  EXPECT_EQ(CalendarCore::GetParamField(Params, "EvnStartDate"), std::to_string(Day));
  EXPECT_EQ(CalendarCore::GetParamField(Params, "EvnStartTime"), "-1");
}

// ---- Holidays -----------------------------------------------------------------------------

class IntervalHolidayTest : public gwapitest::GWAPITest {
 protected:
  void SetUp() override {
    GWAPITest::SetUp();
    if (HasFatalFailure()) return;
    Dir = Root + "calendar/";
    CalendarCore::FullCalendarPath = Dir;
    CalendarServices::HolidayServices = new CalendarServices::TCalendarServices;
  }
  void TearDown() override {
    // The sessions give their holiday sets back before the service goes.
    GWHelperUnit::DoneSessionObjects();
    delete CalendarServices::HolidayServices;
    CalendarServices::HolidayServices = nullptr;
    CalendarCore::FullCalendarPath.clear();
    GWAPITest::TearDown();
  }
  void Write(const std::string& Path, const std::string& Text) {
    std::filesystem::create_directories(std::filesystem::path(Dir + Path).parent_path());
    std::ofstream(Dir + Path, std::ios::binary) << Text;
  }
  std::string Dir;
};

TEST_F(IntervalHolidayTest, OwnersHolidaysAreAddedAsRows) {
  Write("holidays/de/info.dat", "DE\nGerman holidays\nGermany\n");
  Write("holidays/de/2025.dat", "[Dec]\n24.Heiligabend|\n25.Weihnachten|H\n");
  CalendarServices::HolidayServices->ImportHolidays(CalendarServices::thtHoliday);
  const std::string SID = SessionFor("jane@example.com");
  ASSERT_FALSE(SID.empty());
  GWHelperUnit::TGWSessionObject* S = Session(SID);
  ASSERT_NE(S, nullptr);
  ASSERT_TRUE(Exec("INSERT INTO OwnerHolidays (HOL_ID, HOLOWN_ID, HolHolidayID, HolSelected) VALUES ('h1', '" +
                   S->OwnerID + "', 'DE', 1)"));
  const std::string Group = GWHelperUnit::GetPrimaryGroup("jane@example.com", S->OwnerID);
  const std::string I = Interval(JD(2025, 12, 20), JD(2025, 12, 31));
  TTable T(GWHelperUnit::GetAllIntervalEventsCore(Group, I, "", "", S, -1, 1));
  ASSERT_EQ(T.Lines.size(), 2u);
  const int Eve = T.Find("evnstartdate", std::to_string(JD(2025, 12, 24)));
  ASSERT_GE(Eve, 0);
  EXPECT_EQ(T.Value(Eve, "evnenddate"), std::to_string(JD(2025, 12, 25)));
  EXPECT_EQ(T.Value(Eve, "evnclass"), "H");
  EXPECT_EQ(T.Value(Eve, "evnstarttime"), "-1");
  EXPECT_EQ(T.Value(Eve, "evnendtime"), "-1");
  EXPECT_EQ(T.Value(Eve, "evnfolder"), "DE");
  EXPECT_EQ(T.Value(Eve, "evntitle"), "Heiligabend");
  EXPECT_EQ(T.Value(Eve, "evn_id"), "0" + std::to_string(JD(2025, 12, 24)));
  // Option 2 leaves them out; so does a call without a session.
  EXPECT_TRUE(TTable(GWHelperUnit::GetAllIntervalEventsCore(Group, I, "", "", S, -1, 3)).Lines.empty());
  EXPECT_TRUE(TTable(GWHelperUnit::GetAllIntervalEventsCore(Group, I, "", "", nullptr, -1, 1)).Lines.empty());
}

}  // namespace
