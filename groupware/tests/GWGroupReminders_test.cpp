// Group reminders on a real groupware store (SQLite file and the MariaDB
// test server), with the server's zone set to one that changes to summer
// time: single and recurring events, all-day and timed, lead-time and
// absolute reminders, acknowledged ones, completed tasks, the trash, the
// look-ahead beyond the window, and the refresh after an event changed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "platform/rtl/DateUtils.h"
#include "testsupport/ScopedZone.h"

namespace {

using namespace GWHelperUnit;
using CalendarCore::TReminderObject;

int32_t JD(int Y, int M, int D) { return SystemUnit::GregorianToJD(rtl::EncodeDate(Y, M, D)); }

uint32_t UTC(int Y, int M, int D, int H, int Mi) {
  std::tm T{};
  T.tm_year = Y - 1900;
  T.tm_mon = M - 1;
  T.tm_mday = D;
  T.tm_hour = H;
  T.tm_min = Mi;
  return static_cast<uint32_t>(timegm(&T));
}

/// Owns the reminder objects a scan adds.
struct TReminderList {
  ~TReminderList() { List.ClearAndFree(); }
  int Count() { return List.Count(); }
  TReminderObject& operator[](int I) { return *dynamic_cast<TReminderObject*>(List.GetObject(I)); }
  ObjectCollection::TObjectCollection List;
};

double FixedNow = 0;
double FixedClock() { return FixedNow; }

class GroupRemindersTest : public contactstest::ContactsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
  void SetUp() override {
    ContactsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Calendar = AddFolderSession("Calendar", "E", contactstest::kAllRights, true);
  }
  void TearDown() override {
    SetReminderClock(nullptr);
    CalendarCore::SetReminders(false, {}, {}, {}, {});
    ContactsTest::TearDown();
  }
  /// A stored event: Start / End days, minutes (-1: all-day).
  std::string AddEvent(int32_t Start, int32_t StartTime, int32_t End, int32_t EndTime, const std::string& Extra = {}) {
    const std::string ID = GWAPIUnit::AddEventInfo(
        Calendar,
        "EvnClass=E&EvnTitle=Review&EvnTimeFormat=L&EvnStartDate=" + std::to_string(Start) +
            "&EvnStartTime=" + std::to_string(StartTime) + "&EvnEndDate=" + std::to_string(End) +
            "&EvnEndTime=" + std::to_string(EndTime) + Extra,
        "", "", "");
    EXPECT_FALSE(ID.empty()) << CalendarDB::DBGetErrorString();
    return ID;
  }
  std::string AddReminder(const std::string& EventID, int Days, int Hours, int Minutes, uint32_t Time = 0,
                          uint32_t LastAck = 0) {
    const std::string ID = GWAPIUnit::AddEventReminder(
        Calendar, EventID,
        "RmnActionType=E&RmnActionValue=jane%40example.com&RmnDaysBefore=" + std::to_string(Days) +
            "&RmnHoursBefore=" + std::to_string(Hours) + "&RmnMinutesBefore=" + std::to_string(Minutes) +
            "&RmnTime=" + std::to_string(Time) + "&RmnLastAck=" + std::to_string(LastAck),
        "");
    EXPECT_FALSE(ID.empty()) << CalendarDB::DBGetErrorString();
    return ID;
  }
  void MakeDaily(const std::string& EventID) {
    EXPECT_FALSE(GWAPIUnit::AddEventRecurrence(Calendar, EventID, "RcrDayRepetition=1&RcrEndDate=0&RcrCount=0", "")
                     .empty());
  }
  void Scan(TReminderList& L, const std::string& Interval, double NotBefore = 0, const std::string& Email = "r@x.org",
            const std::string& Where = {}) {
    ProcessGroupReminders(L.List, S, GroupID, Interval, Where, NotBefore, Email, OwnerID);
  }
  // The server's zone for the whole test, set before the store is opened.
  testsupport::ScopedZone Zone{"Europe/Berlin"};
  std::string Calendar;
};

TEST_P(GroupRemindersTest, LeadTimeReminderFiresInsideItsWindowOnly) {
  const int32_t D = JD(2026, 3, 10);
  const std::string E = AddEvent(D, 600, D, 660, "&EvnLocation=Room%201&EvnNote=bring%20slides");
  const std::string R = AddReminder(E, 1, 0, 30);  // 1 day 30 minutes: 09:30 on D-1
  {
    TReminderList L;
    Scan(L, std::to_string(D - 1));
    ASSERT_EQ(L.Count(), 1);
    const TReminderObject& O = L[0];
    EXPECT_EQ(O.EVN_ID, E);
    EXPECT_EQ(O.RMN_ID, R);
    EXPECT_EQ(O.GRP_ID, GroupID);
    EXPECT_EQ(O.OWN_ID, OwnerID);
    EXPECT_EQ(O.Email, "r@x.org");
    EXPECT_EQ(O.ActionType, "E");
    EXPECT_EQ(O.ActionValue, "jane@example.com");
    EXPECT_EQ(O.Title, "Review");
    EXPECT_EQ(O.Location, "Room 1");
    EXPECT_EQ(O.Note, "bring slides");
    EXPECT_EQ(O.EvnFolder, "Calendar");
    EXPECT_EQ(O.EvnStartDate, D);
    EXPECT_EQ(O.EvnEndDate, D);
    EXPECT_EQ(O.EvnStartTime, 600);
    EXPECT_DOUBLE_EQ(O.ReminderTime, 1 + 30.0 / 1440);
    EXPECT_EQ(O.Time, 0u);
    EXPECT_FALSE(O.Already);
    EXPECT_EQ(O.UnixStartTime, UTC(2026, 3, 9, 8, 30));  // 09:30 CET
  }
  const struct {
    std::string Interval;
    int Due;
  } Windows[] = {
      {std::to_string(D), 0},
      {std::to_string(D - 2), 0},
      {std::to_string(D - 1) + ".375-" + std::to_string(D - 1) + ".395833333", 0},  // 09:00-09:30, end open
      {std::to_string(D - 1) + ".395833333-" + std::to_string(D - 1) + ".416666667", 1},  // 09:30-10:00
      {std::to_string(D - 3) + "-" + std::to_string(D), 1},
  };
  for (const auto& W : Windows) {
    TReminderList L;
    Scan(L, W.Interval);
    EXPECT_EQ(L.Count(), W.Due) << W.Interval;
  }
  // Not before: the moment itself is too late, a minute earlier is not.
  const double Firing = SystemUnit::JDToGregorian(D - 1) + 570.0 / 1440;
  TReminderList Late, Early;
  Scan(Late, std::to_string(D - 1), Firing);
  Scan(Early, std::to_string(D - 1), Firing - 1.0 / 1440);
  EXPECT_EQ(Late.Count(), 0);
  EXPECT_EQ(Early.Count(), 1);
  // No address given: the group owner's.
  TReminderList Owner;
  Scan(Owner, std::to_string(D - 1), 0, "");
  ASSERT_EQ(Owner.Count(), 1);
  EXPECT_EQ(Owner[0].Email, Email);
}

TEST_P(GroupRemindersTest, AcrossTheChangeToSummerTimeTheWallClockHolds) {
  // Summer time starts on 29 March 2026; the event is at 10:00 on the 30th
  // (08:00 UTC), its reminder two days before at 10:00 on the 28th (09:00 UTC).
  const int32_t D = JD(2026, 3, 30);
  AddReminder(AddEvent(D, 600, D, 630), 2, 0, 0);
  TReminderList L;
  Scan(L, std::to_string(D - 2));
  ASSERT_EQ(L.Count(), 1);
  EXPECT_EQ(L[0].UnixStartTime, UTC(2026, 3, 28, 9, 0));
  EXPECT_EQ(SystemUnit::DateTimeToUnixTime(L[0].EventTime), UTC(2026, 3, 30, 8, 0));
}

TEST_P(GroupRemindersTest, AllDayEventsCountFromMidnight) {
  const int32_t D = JD(2026, 6, 15);
  AddReminder(AddEvent(D, -1, D + 1, -1), 0, 12, 0);  // noon of the day before
  TReminderList Before, Morning, Afternoon;
  Scan(Before, std::to_string(D - 1));
  Scan(Morning, std::to_string(D - 1) + ".0-" + std::to_string(D - 1) + ".5");
  Scan(Afternoon, std::to_string(D - 1) + ".5-" + std::to_string(D - 1) + ".75");
  ASSERT_EQ(Before.Count(), 1);
  EXPECT_EQ(Before[0].UnixStartTime, UTC(2026, 6, 14, 10, 0));  // 12:00 CEST
  EXPECT_EQ(Before[0].EvnStartTime, -1);
  EXPECT_EQ(Before[0].EvnEndDate, D + 1);
  EXPECT_EQ(Morning.Count(), 0);
  EXPECT_EQ(Afternoon.Count(), 1);
}

TEST_P(GroupRemindersTest, RecurringEventsRemindPerOccurrenceAndAbsoluteOnce) {
  const int32_t D0 = JD(2026, 3, 26);
  const std::string Daily = AddEvent(D0, 480, D0, 540);
  MakeDaily(Daily);
  AddReminder(Daily, 0, 0, 15);
  // Across the change to summer time: each day at 07:45 local.
  TReminderList L;
  Scan(L, std::to_string(D0 + 2) + "-" + std::to_string(D0 + 4));
  ASSERT_EQ(L.Count(), 3);
  EXPECT_EQ(L[0].EvnStartDate, D0 + 2);
  EXPECT_EQ(L[1].EvnStartDate, D0 + 3);
  EXPECT_EQ(L[2].EvnStartDate, D0 + 4);
  EXPECT_EQ(L[0].UnixStartTime, UTC(2026, 3, 28, 6, 45));
  EXPECT_EQ(L[1].UnixStartTime, UTC(2026, 3, 29, 5, 45));
  EXPECT_EQ(L[2].RCR_ID, L[0].RCR_ID);
  EXPECT_FALSE(L[0].RCR_ID.empty());

  // An absolute reminder of a recurring event: one object however many
  // occurrences list it.
  const int32_t W = JD(2026, 5, 4);
  const std::string Weekly = AddEvent(W - 7, 600, W - 7, 660);
  MakeDaily(Weekly);
  const uint32_t At = UTC(2026, 5, 5, 7, 0);
  const std::string R = AddReminder(Weekly, 0, 0, 0, At);
  TReminderList A;
  Scan(A, std::to_string(W) + "-" + std::to_string(W + 6), 0, "r@x.org", "And EVN_ID = '" + Weekly + "'");
  ASSERT_EQ(A.Count(), 1);
  EXPECT_EQ(A[0].RMN_ID, R);
  EXPECT_EQ(A[0].UnixStartTime, At);
  EXPECT_EQ(A[0].Time, At);
  // Outside the window's days it is not due.
  TReminderList Outside;
  Scan(Outside, std::to_string(W + 1 + 1), 0, "r@x.org", "And EVN_ID = '" + Weekly + "'");
  EXPECT_EQ(Outside.Count(), 0);
}

TEST_P(GroupRemindersTest, AcknowledgedCompletedTrashedAndDeletedAddNothing) {
  const int32_t D = JD(2026, 9, 1);
  const uint32_t Firing = UTC(2026, 9, 1, 7, 0);  // 09:00 CEST, one hour before 10:00
  AddReminder(AddEvent(D, 600, D, 660), 0, 1, 0, 0, Firing);           // acknowledged at the moment
  AddReminder(AddEvent(D, 600, D, 660), 0, 1, 0, 0, Firing - 60);      // acknowledged before: due again
  const std::string Done = AddEvent(D, 600, D, 660, "&EvnStatus=M");
  CalendarDB::DBDoQuery("UPDATE Event SET EvnClass = 'T' WHERE EVN_ID = '" + Done + "'");
  AddReminder(Done, 0, 1, 0);
  const std::string Open = AddEvent(D, 600, D, 660, "&EvnStatus=B");
  CalendarDB::DBDoQuery("UPDATE Event SET EvnClass = 'T' WHERE EVN_ID = '" + Open + "'");
  AddReminder(Open, 0, 1, 0);
  const std::string Trashed = AddEvent(D, 600, D, 660);
  AddReminder(Trashed, 0, 1, 0);
  AddReminder(Trashed, 0, 0, 0, Firing);
  CalendarDB::DBDoQuery("UPDATE Event SET EvnFolder = '@@trash@@' WHERE EVN_ID = '" + Trashed + "'");
  const std::string Gone = AddEvent(D, 600, D, 660);
  AddReminder(Gone, 0, 1, 0);
  CalendarDB::DBDoQuery("DELETE FROM Event WHERE EVN_ID = '" + Gone + "'");
  // An event without a reminder row is listed but reminds of nothing.
  AddEvent(D, 600, D, 660);

  TReminderList L;
  Scan(L, std::to_string(D));
  ASSERT_EQ(L.Count(), 2);
  EXPECT_EQ(L[0].LastAck, Firing - 60);
  EXPECT_EQ(L[1].EVN_ID, Open);
  EXPECT_EQ(L[1].EventClass, "T");
}

TEST_P(GroupRemindersTest, EventsBeyondTheWindowAreLookedAt) {
  const int32_t End = JD(2026, 10, 1);
  AddReminder(AddEvent(End + 10, 600, End + 10, 660), 12, 0, 0);  // fires two days before the window ends
  AddReminder(AddEvent(End + 15, 600, End + 15, 660), 20, 0, 0);  // listed too late for its reminder
  TReminderList L;
  Scan(L, std::to_string(End - 5) + "-" + std::to_string(End));
  ASSERT_EQ(L.Count(), 1);
  EXPECT_EQ(L[0].EvnStartDate, End + 10);
}

TEST_P(GroupRemindersTest, UpdateReminderReaddressesAndRemoves) {
  CalendarCore::InitReminderObjects();
  auto& Pending = *CalendarCore::ReminderObjects;
  const int32_t D = JD(2026, 3, 10);
  const std::string E = AddEvent(D, 600, D, 660);
  AddReminder(E, 1, 0, 30);  // 09:30 on D-1
  const std::string Other = AddEvent(D, 600, D, 660);
  AddReminder(Other, 1, 0, 30);
  FixedNow = SystemUnit::JDToGregorian(D - 1) + 8.0 / 24;
  SetReminderClock(FixedClock);

  const auto Of = [&](const std::string& ID) {
    std::vector<std::string> R;
    for (int I = 0; I < Pending.Count(); ++I) {
      auto* O = dynamic_cast<TReminderObject*>(Pending.GetObject(I));
      if (O && O->EVN_ID == ID) R.push_back(O->Email);
    }
    return R;
  };
  EXPECT_TRUE(UpdateReminder(GroupID, "a@x.org", OwnerID, E, "Calendar", false));
  EXPECT_TRUE(UpdateReminder(GroupID, "a@x.org", OwnerID, Other, "Calendar", false));
  EXPECT_EQ(Of(E), std::vector<std::string>{"a@x.org"});
  // Changed again with another address: one object, the new address.
  EXPECT_TRUE(UpdateReminder(GroupID, "b@x.org", OwnerID, E, "Calendar", false));
  EXPECT_EQ(Of(E), std::vector<std::string>{"b@x.org"});
  // Without an address: the group owner's.
  EXPECT_TRUE(UpdateReminder(GroupID, "", OwnerID, E, "Calendar", false));
  EXPECT_EQ(Of(E), std::vector<std::string>{Email});
  // Deleted: gone, the other event's stays.
  EXPECT_TRUE(UpdateReminder(GroupID, "", OwnerID, E, "Calendar", true));
  EXPECT_TRUE(Of(E).empty());
  EXPECT_EQ(Of(Other).size(), 1u);
  // Changed after its reminder fired today: nothing pending.
  FixedNow = SystemUnit::JDToGregorian(D - 1) + 10.0 / 24;
  EXPECT_TRUE(UpdateReminder(GroupID, "a@x.org", OwnerID, Other, "Calendar", false));
  EXPECT_TRUE(Of(Other).empty());
  // A hostile event id finds nothing and changes nothing.
  FixedNow = SystemUnit::JDToGregorian(D - 1) + 8.0 / 24;
  EXPECT_TRUE(UpdateReminder(GroupID, "a@x.org", OwnerID, "x' Or '1'='1", "Calendar", false));
  EXPECT_EQ(Pending.Count(), 0);
  EXPECT_EQ(Count("Event"), 2);
  // Neither an event nor a group: the list is left alone.
  EXPECT_TRUE(UpdateReminder(GroupID, "a@x.org", OwnerID, Other, "Calendar", false));
  EXPECT_TRUE(UpdateReminder("", "", "", "", "", true));
  EXPECT_EQ(Pending.Count(), 1);
}

TEST_P(GroupRemindersTest, ZonedEventsCarryTheirZoneText) {
  const int32_t D = JD(2026, 11, 3);
  const std::string Zoned = AddEvent(D, 900, D, 960);
  CalendarDB::DBDoQuery("UPDATE Event SET EvnTimeFormat = 'Z' WHERE EVN_ID = '" + Zoned + "'");
  AddReminder(Zoned, 0, 0, 10);
  const std::string Zone = "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nEND:VTIMEZONE\r\n";
  ASSERT_FALSE(SetBinaryValueText(*S, Zoned, CalendarCore::AttributeTimeZone, "", "", Zone).empty());
  AddReminder(AddEvent(D, 900, D, 960), 0, 0, 10);
  TReminderList L;
  Scan(L, std::to_string(D));
  ASSERT_EQ(L.Count(), 2);
  EXPECT_EQ(L[0].EvnTimeFormat, "Z");
  EXPECT_EQ(L[0].TZ, Zone);
  EXPECT_EQ(L[1].TZ, "");
}

INSTANTIATE_TEST_SUITE_P(Stores, GroupRemindersTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "MariaDB" : "SQLite"; });

}  // namespace
