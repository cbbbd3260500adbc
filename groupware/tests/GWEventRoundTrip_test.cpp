// Calendar text into event, task, journal and note rows and back: a corpus
// in the shapes of four calendar programs (all-day, timed, floating, UTC and
// zoned times; rules with excluded dates and a changed instance; alarms;
// attendees), on SQLite and on the MariaDB test server.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "core/MD5.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWVersitUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "testsupport/PythonPeer.h"
#include "testsupport/ScopedZone.h"
#include "testsupport/TextLines.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitUnit.h"

namespace {

using namespace VersitTypes;
using VersitUnit::TvCalendar;
using VersitUnit::TvCalendarObject;

std::string ReadCorpus(const std::string& Name) {
  std::ifstream In(std::string(TEST_DATA_DIR) + "/calendar/" + Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

/// Berlin's zone with today's rules, as clients send it.
constexpr const char* kBerlinZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n";

class EventStoreTest : public contactstest::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Events = AddFolderSession("Calendar", "E", contactstest::kAllRights, true);
    CalendarDB::DBDoQuery("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES ('" +
                          GroupID + "', 'Calendar', '', 'E', 1)");
  }
  /// The id of the stored event of that UID and not of class Class ("" when none).
  std::string EventOf(const std::string& UID, const std::string& NotClass = "O") {
    return Value("SELECT EVN_ID FROM Event WHERE EvnUID = '" + UID + "' AND EvnClass <> '" + NotClass + "'");
  }
  std::string Column(const std::string& ID, const std::string& Name) {
    return Value("SELECT " + Name + " FROM Event WHERE EVN_ID = '" + ID + "'");
  }
  std::string Events;
};

// The fields the rows hold, compared between the text sent and the text read back.
void ExpectSameObject(const TvCalendarObject& A, const TvCalendarObject& B, const std::string& Where) {
  SCOPED_TRACE(Where + " " + A.UID);
  EXPECT_EQ(B.Type_, A.Type_);
  EXPECT_EQ(B.UID, A.UID);
  EXPECT_EQ(B.Summary, A.Summary);
  // With an HTML form only the HTML is stored; the plain text is made from it.
  if (A.AltDesc.empty()) {
    EXPECT_EQ(B.Description, A.Description);
  } else {
    EXPECT_EQ(rtl::Trim(B.Description), rtl::Trim(A.Description));
  }
  EXPECT_EQ(B.AltDesc, A.AltDesc);
  if (A.Type_ != vctJournal) {
    EXPECT_EQ(B.Location, A.Location);
  }
  EXPECT_EQ(B.Categories, A.Categories);
  EXPECT_EQ(B.Organizer, A.Organizer);
  EXPECT_EQ(B.Priority, A.Priority);
  EXPECT_EQ(B.PercentComplete, A.Type_ == vctToDo && A.Status == vsCOMPLETED ? 100 : A.PercentComplete);
  EXPECT_EQ(B.Status, A.Status);
  EXPECT_EQ(B.Class_, A.Class_);
  EXPECT_EQ(B.Sequence, A.Sequence);
  EXPECT_EQ(B.TimeFormat, A.TimeFormat);
  EXPECT_EQ(B.Transp, A.Transp);
  EXPECT_EQ(B.URL, A.URL);
  const auto Near = [](double X, double Y) { return std::fabs(X - Y) < 0.5 / 1440; };
  EXPECT_TRUE(Near(B.DTStart, A.DTStart)) << B.DTStart << " " << A.DTStart;
  // A one-day all-day event without its own end is stored ending the next day.
  const double End = A.Type_ != vctToDo && IsAllDayTime(A.DTStart) && A.DTStart == A.DTEnd ? A.DTEnd - 1 : A.DTEnd;
  EXPECT_TRUE(Near(B.DTEnd, End)) << B.DTEnd << " " << End;
  EXPECT_TRUE(Near(B.Due, A.Due)) << B.Due << " " << A.Due;
  EXPECT_TRUE(Near(B.Completed, A.Completed)) << B.Completed << " " << A.Completed;
  EXPECT_TRUE(Near(B.RecurrenceID, A.RecurrenceID));
  EXPECT_EQ(B.Recurrence.Type_, A.Recurrence.Type_);
  EXPECT_EQ(B.Recurrence.DayRepeat, A.Recurrence.DayRepeat);
  EXPECT_EQ(B.Recurrence.Day, A.Recurrence.Day);
  EXPECT_EQ(B.Recurrence.WeekRepeat, A.Recurrence.WeekRepeat);
  EXPECT_EQ(B.Recurrence.Week, A.Recurrence.Week);
  EXPECT_EQ(B.Recurrence.MonthRepeat, A.Recurrence.MonthRepeat);
  EXPECT_EQ(B.Recurrence.Month, A.Recurrence.Month);
  EXPECT_EQ(B.Recurrence.YearRepeat, A.Recurrence.YearRepeat);
  EXPECT_EQ(B.Recurrence.Occurences, A.Recurrence.Occurences);
  EXPECT_EQ(std::trunc(std::fabs(B.Recurrence.Until_)), std::trunc(std::fabs(A.Recurrence.Until_)));
  ASSERT_EQ(B.Exceptions.size(), A.Exceptions.size());
  for (size_t I = 0; I < A.Exceptions.size(); ++I)
    EXPECT_EQ(std::trunc(std::fabs(B.Exceptions[I].Date)), std::trunc(std::fabs(A.Exceptions[I].Date)));
  ASSERT_EQ(B.Attendees.size(), A.Attendees.size());
  for (size_t I = 0; I < A.Attendees.size(); ++I) {
    EXPECT_EQ(B.Attendees[I].Value, rtl::LowerCase(A.Attendees[I].Value));
    EXPECT_EQ(B.Attendees[I].Name, A.Attendees[I].Name);
    EXPECT_EQ(B.Attendees[I].Role, A.Attendees[I].Role);
    EXPECT_EQ(B.Attendees[I].Status, A.Attendees[I].Status);
    EXPECT_EQ(B.Attendees[I].RSVP, A.Attendees[I].RSVP);
  }
  size_t Alarms = 0;
  for (const TvAlarm& Alarm : A.Alarms) {
    if (Alarm.Trigger == 0) continue;
    ASSERT_LT(Alarms, B.Alarms.size());
    const TvAlarm& Back = B.Alarms[Alarms++];
    EXPECT_TRUE(Near(Back.Trigger, Alarm.Trigger)) << Back.Trigger << " " << Alarm.Trigger;
    EXPECT_EQ(Back.Action, Alarm.Action == aaAudio || Alarm.Action == aaEmail ? Alarm.Action : aaDisplay);
    EXPECT_EQ(Back.Title, Alarm.Title);
    EXPECT_EQ(Back.Value, Alarm.Value);
  }
  EXPECT_EQ(B.Alarms.size(), Alarms);
  // Every kept X- property comes back with its value.
  for (const TVersitAttribute& X : A.X) {
    if (GWVersitUnit::SkipXAttribute(X.Name)) continue;
    const int K = B.FindX(X.Name);
    ASSERT_GE(K, 0) << X.Name;
    EXPECT_EQ(B.X[static_cast<size_t>(K)].Value, X.Value) << X.Name;
  }
}

class EventRoundTripTest : public EventStoreTest, public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
 protected:
  bool UseMariaDB() const override { return std::get<1>(GetParam()); }
};

TEST_P(EventRoundTripTest, EveryObjectComesBackWithWhatItsRowsHold) {
  const std::string Text = ReadCorpus(std::get<0>(GetParam()));
  ASSERT_FALSE(Text.empty());
  TvCalendar Sent;
  ASSERT_TRUE(Sent.SetVersit(Text));
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", Text, "", false).empty());
  for (const auto& Obj : Sent.Objects) {
    if (Obj->RecurrenceID != 0) continue;
    const std::string ID = EventOf(Obj->UID);
    ASSERT_FALSE(ID.empty()) << Obj->UID;
    std::unique_ptr<TvCalendar> Back;
    const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "", &Back);
    ASSERT_FALSE(Out.empty());
    ASSERT_TRUE(Back && !Back->Objects.empty());
    // Through the text as well as the object.
    TvCalendar Read;
    ASSERT_TRUE(Read.SetVersit(Out)) << Out;
    ASSERT_FALSE(Read.Objects.empty()) << Out;
    ExpectSameObject(*Obj, *Read.Objects[0], std::get<0>(GetParam()));
    // Changed instances come back as further objects of the same UID.
    size_t Instances = 0;
    for (const auto& Occ : Sent.Objects) {
      if (Occ->RecurrenceID == 0 || Occ->UID != Obj->UID) continue;
      ++Instances;
      ASSERT_GT(Read.Objects.size(), Instances) << Out;
      TvCalendarObject& B = *Read.Objects[Instances];
      EXPECT_EQ(B.UID, Obj->UID);
      EXPECT_EQ(std::trunc(B.RecurrenceID), std::trunc(Occ->RecurrenceID)) << Out;
      EXPECT_EQ(B.Summary, Occ->Summary);
      EXPECT_EQ(B.Location, Occ->Location);
      EXPECT_NEAR(B.DTStart, Occ->DTStart, 0.5 / 1440);
    }
    EXPECT_EQ(Read.Objects.size(), Instances + 1) << Out;
    // The zones of a zoned object are kept with it.
    if (Obj->TimeFormat == tfTZ) {
      EXPECT_FALSE(Read.TimeZones.empty()) << Out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, EventRoundTripTest,
                         ::testing::Combine(::testing::Values("google.ics", "outlook.ics", "apple.ics",
                                                              "thunderbird.ics"),
                                            ::testing::Values(false, true)),
                         [](const auto& Info) {
                           std::string N = std::get<0>(Info.param);
                           N = N.substr(0, N.find('.'));
                           return N + (std::get<1>(Info.param) ? "_MariaDB" : "_SQLite");
                         });

TEST_F(EventStoreTest, RowsOfASeriesWithAChangedInstance) {
  const std::string Text = ReadCorpus("google.ics");
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", Text, "", false).empty());
  const std::string Series = EventOf("5s1e3b0q7g0r@google.com");
  const std::string Instance = EventOf("5s1e3b0q7g0r@google.com", "E");
  ASSERT_FALSE(Series.empty());
  ASSERT_FALSE(Instance.empty());
  EXPECT_EQ(Column(Instance, "EvnClass"), "O");
  EXPECT_EQ(Column(Series, "EvnClass"), "E");
  EXPECT_EQ(Column(Series, "EvnTimeFormat"), "Z");
  // Exactly two events of that UID: the instance is not stored twice.
  EXPECT_EQ(Count("Event", "EvnUID = '5s1e3b0q7g0r@google.com'"), 2);
  const std::string RCR = Column(Series, "EVNRCR_ID");
  ASSERT_FALSE(RCR.empty());
  EXPECT_EQ(Column(Instance, "EVNRCR_ID"), RCR);
  EXPECT_EQ(Count("EventException", "EXPRCR_ID = '" + RCR + "'"), 2);
  EXPECT_EQ(Value("SELECT ExpEvnID FROM EventException WHERE EXPRCR_ID = '" + RCR + "' AND ExpEvnID <> ''"), Instance);
  EXPECT_EQ(Value("SELECT RcrWeekRepetition FROM EventRecurrence WHERE RCR_ID = '" + RCR + "'"), "1");
  EXPECT_EQ(Value("SELECT RcrDayOfWeekNumber FROM EventRecurrence WHERE RCR_ID = '" + RCR + "'"), "10");
  // The reminder of minus fifteen minutes; the organizer is the session's own account.
  EXPECT_EQ(Value("SELECT RmnMinutesBefore FROM EventReminder WHERE RMNEVN_ID = '" + Series + "'"), "15");
  EXPECT_EQ(Value("SELECT RmnTime FROM EventReminder WHERE RMNEVN_ID = '" + Series + "'"), "0");
  EXPECT_EQ(std::stoi(Column(Series, "EvnFlags")) & 3, 1);
  EXPECT_EQ(Value("SELECT CntRole FROM EventContact WHERE CNTEVN_ID = '" + Series + "' AND CntEmail = 'bob@example.com'"),
            "Q");
  // The all-day holiday: date only, transparent (busy bits 4).
  const std::string Holiday = EventOf("holiday-20240520@google.com");
  EXPECT_EQ(Column(Holiday, "EvnStartTime"), "-1");
  EXPECT_EQ(std::stoi(Column(Holiday, "EvnEndDate")) - std::stoi(Column(Holiday, "EvnStartDate")), 1);
  EXPECT_EQ(std::stoi(Column(Holiday, "EvnFlags")) & 28, 4);
  const std::string HolidayText = GWVersitUnit::GWTovCalendar(Events, Holiday, "");
  EXPECT_NE(HolidayText.find("TRANSP:TRANSPARENT"), std::string::npos) << HolidayText;
  EXPECT_NE(HolidayText.find("X-MICROSOFT-CDO-BUSYSTATUS:free"), std::string::npos) << HolidayText;
  EXPECT_NE(HolidayText.find("DTSTART;VALUE=DATE:20240520"), std::string::npos) << HolidayText;
  EXPECT_NE(GWVersitUnit::GWTovCalendar(Events, Series, "").find("X-MICROSOFT-CDO-BUSYSTATUS:busy"),
            std::string::npos);
  // A zoned row keeps its zone as a "tz" attribute.
  EXPECT_GE(Count("ItemAttributes", "ATRITM_ID = '" + Series + "' AND AtrType = 'tz'"), 1);
}

TEST_F(EventStoreTest, TasksJournalsAndAllDayRows) {
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", ReadCorpus("apple.ics"), "", false).empty());
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", ReadCorpus("thunderbird.ics"), "", false).empty());
  // A to-do: the start columns hold the due date, the end columns its start; completed gives 100.
  const std::string ToDo = EventOf("C1D2E3F4-0000-4000-8000-000000000001");
  EXPECT_EQ(Column(ToDo, "EvnClass"), "T");
  EXPECT_LT(std::stoi(Column(ToDo, "EvnEndDate")), std::stoi(Column(ToDo, "EvnStartDate")));
  EXPECT_EQ(Column(ToDo, "EvnComplete"), "100");
  EXPECT_EQ(GWVersitUnit::GWTovCalendar(Events, ToDo, "").find("BUSYSTATUS"), std::string::npos);
  // An all-day event whose end equals its start ends a day later.
  const std::string Leap = EventOf("B7C8D9E0-F1A2-4B3C-8D9E-0F1A2B3C4D5E");
  EXPECT_EQ(std::stoi(Column(Leap, "EvnEndDate")) - std::stoi(Column(Leap, "EvnStartDate")), 1);
  // A journal keeps its type and companies in the location column.
  const std::string Journal = EventOf("6b7c8d9e-1111-2222-3333-444455556666");
  EXPECT_EQ(Column(Journal, "EvnClass"), "J");
  EXPECT_EQ(Column(Journal, "EvnLocation"), "Phone call|Example Ltd");
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, Journal, "");
  EXPECT_NE(Out.find("X-OUTLOOK-TYPE:Phone call"), std::string::npos) << Out;
  EXPECT_NE(Out.find("X-OUTLOOK-COMPANIES:Example Ltd"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("LOCATION"), std::string::npos) << Out;
  // A floating time and an absolute alarm.
  const std::string Floating = EventOf("4f3e2d1c-aaaa-bbbb-cccc-1234567890ab");
  EXPECT_EQ(Column(Floating, "EvnTimeFormat"), "F");
  const std::string Flight = EventOf("8A1F2C3D-4E5F-4A6B-9C7D-0E1F2A3B4C5D");
  EXPECT_NE(Value("SELECT RmnTime FROM EventReminder WHERE RMNEVN_ID = '" + Flight + "'"), "0");
  EXPECT_EQ(Value("SELECT RmnActionType FROM EventReminder WHERE RMNEVN_ID = '" + Flight + "'"), "A");
}

TEST_F(EventStoreTest, NotesAndPlainText) {
  const std::string Note = GWVersitUnit::vCalendarToGW(Events, "", ReadCorpus("note.vnt"), "", false);
  ASSERT_FALSE(Note.empty());
  EXPECT_EQ(Column(Note, "EvnClass"), "N");
  EXPECT_EQ(Column(Note, "EvnTitle"), "Shopping list");
  EXPECT_EQ(Column(Note, "EvnType"), "Home");
  VersitUnit::TvNote Sent, Back;
  ASSERT_TRUE(Sent.SetVersit(ReadCorpus("note.vnt")));
  ASSERT_TRUE(Back.SetVersit(GWVersitUnit::GWTovCalendar(Events, Note, "")));
  EXPECT_EQ(Back.Body, Sent.Body);
  EXPECT_NE(Back.Body.find("eggs"), std::string::npos);
  EXPECT_EQ(Back.Categories, "Home");
  EXPECT_GE(Back.FindX("X-IRMC-LUID"), 0);
  // Plain text: a note whose title is the first 64 characters of its first line.
  const std::string Long(100, 'a');
  const std::string Plain = GWVersitUnit::vCalendarToGW(Events, "", Long + "\r\nsecond line", "text/plain", false);
  ASSERT_FALSE(Plain.empty());
  EXPECT_EQ(Column(Plain, "EvnTitle"), std::string(64, 'a'));
  EXPECT_EQ(GWVersitUnit::GWTovCalendar(Events, Plain, "text/plain"), Long + "\r\nsecond line");
}

TEST_F(EventStoreTest, VisibilityAndUnknownItems) {
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", ReadCorpus("outlook.ics"), "", false).empty());
  const std::string ID = EventOf("040000008200E00074C5B7101A82E00800000000D0A8B1F2");
  ASSERT_FALSE(ID.empty());
  // Another owner without the Admin right sees a private item reduced.
  CalendarDB::DBDoQuery("UPDATE Event SET EVNOWN_ID = '" + OtherOwnerID + "' WHERE EVN_ID = '" + ID + "'");
  const std::string Reader = AddFolderSession("Calendar", "E", 0x800000E0u, false);
  const std::string Out = GWVersitUnit::GWTovCalendar(Reader, ID, "");
  ASSERT_FALSE(Out.empty());
  EXPECT_EQ(Out.find("SUMMARY"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("ATTENDEE"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("BEGIN:VALARM"), std::string::npos) << Out;
  EXPECT_NE(Out.find("RRULE"), std::string::npos) << Out;
  // A confidential one: nothing.
  CalendarDB::DBDoQuery("UPDATE Event SET EvnShareType = 'C' WHERE EVN_ID = '" + ID + "'");
  EXPECT_EQ(GWVersitUnit::GWTovCalendar(Reader, ID, ""), "");
  // Rows of another group's event or recurrence are out of reach of this group's sessions.
  const std::string RCR = Column(ID, "EVNRCR_ID");
  ASSERT_FALSE(RCR.empty());
  CalendarDB::DBDoQuery("UPDATE Event SET EVNGRP_ID = 'othergroup00' WHERE EVN_ID = '" + ID + "'");
  EXPECT_EQ(GWAPIUnit::AddEventException(Events, RCR, "ExpDate=2460000", ""), "");
  EXPECT_EQ(GWAPIUnit::AddEventContact(Events, ID, "CntEmail=x%40example.com", ""), "");
  EXPECT_EQ(GWAPIUnit::GetEventInfo(Events, ID, "", true), "");
  EXPECT_EQ(GWVersitUnit::GWTovCalendar(Events, ID, ""), "");
  // Unknown sessions and items.
  EXPECT_EQ(GWVersitUnit::GWTovCalendar(Events, "nosuchitem00", ""), "");
  EXPECT_EQ(GWVersitUnit::vCalendarToGW("nosuchsession", "", ReadCorpus("apple.ics"), "", false), "");
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, "", "", "", false), "");
}

// Rows hold the server's local time: a zoned meeting across the autumn
// switch of its zone keeps its instants whatever the server's zone is.
TEST_F(EventStoreTest, ZonedTimesAcrossTheDaylightSwitch) {
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", ReadCorpus("outlook.ics"), "", false).empty());
  const std::string ID = EventOf("040000008200E00074C5B7101A82E00800000000D0A8B1F2");
  const auto Local = [&](const char* Date, const char* Time) {
    return GWVersitUnit::GetDateTime(std::stoi(Column(ID, Date)), std::stoi(Column(ID, Time)));
  };
  const double Start = Local("EvnStartDate", "EvnStartTime"), End = Local("EvnEndDate", "EvnEndTime");
  const double StartUTC = Start - rtl::LocalUTCOffsetMinutes(Start) / 1440.0;
  const double EndUTC = End - rtl::LocalUTCOffsetMinutes(End) / 1440.0;
  // 01:30 summer time (UTC+2) to 04:00 winter time (UTC+1) on 27 October 2024.
  EXPECT_NEAR(StartUTC, rtl::EncodeDate(2024, 10, 26) + 23.5 / 24, 1.0 / 1440);
  EXPECT_NEAR(EndUTC, rtl::EncodeDate(2024, 10, 27) + 3.0 / 24, 1.0 / 1440);
  EXPECT_EQ(Column(ID, "EvnTimeFormat"), "Z");
  // Written back in its own zone with the wall-clock times it was sent with.
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
  EXPECT_NE(Out.find(":20241027T013000"), std::string::npos) << Out;
  EXPECT_NE(Out.find(":20241027T040000"), std::string::npos) << Out;
}

// A server in Santiago lives 23:00-24:00 on 4 April 2026 twice; a New York
// meeting at 22:22-22:52 EDT falls into the first pass (23:22 -03). It
// comes back as it was sent, however the times asked before it were read.
// (The store keeps the server's wall time: a time of the second pass would
// come back as the first.)
TEST_F(EventStoreTest, AStartInTheServersRepeatedHourComesBackAsSent) {
  testsupport::ScopedZone Machine{"America/Santiago"};
  const std::string NewYork =
      "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
      "DTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
      "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nDTSTART:19701101T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\n"
      "END:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + NewYork +
          "BEGIN:VEVENT\r\nUID:santiago-fold\r\nSUMMARY:call\r\nDTSTART;TZID=America/New_York:20260404T222200\r\n"
          "DURATION:PT30M\r\nRRULE:FREQ=DAILY;INTERVAL=3;COUNT=4\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  // (A time of winter time, then one of summer time, read just before.)
  for (const double Asked : {rtl::EncodeDate(2026, 4, 5) + 0.5, rtl::EncodeDate(2026, 4, 4) + 0.5}) {
    (void)rtl::LocalUTCOffsetMinutes(Asked);
    const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
    EXPECT_NE(Out.find("DTSTART;TZID=America/New_York:20260404T222200"), std::string::npos) << Out;
    EXPECT_NE(Out.find("DTEND;TZID=America/New_York:20260404T225200"), std::string::npos) << Out;
  }
}

TEST_F(EventStoreTest, ExceptionsOfAZonedSeriesPastItsDaylightSwitch) {
  testsupport::ScopedZone Machine{"UTC"};
  // A Berlin series (its VEVENT lines, then those of its changed instance)
  // stored and read back, with its text.
  const auto StoredAndRead = [&](const std::string& UID, const std::string& Series, const std::string& Changed,
                                 VersitUnit::TvCalendar& Back) {
    const std::string Text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(kBerlinZone) +
                             "BEGIN:VEVENT\r\nUID:" + UID + "\r\n" + Series + "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:" +
                             UID + "\r\n" + Changed + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    EXPECT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", Text, "", false).empty());
    const std::string Out = GWVersitUnit::GWTovCalendar(Events, EventOf(UID), "");
    EXPECT_TRUE(Back.SetVersit(Out)) << Out;
    EXPECT_EQ(Back.Objects.size(), 2u) << Out;
    return Out;
  };
  // A weekly meeting at 09:30 in Berlin from before the spring switch, on a
  // machine running in UTC: its start is 08:30 UTC, but its occurrences
  // after 29 March are at 07:30 UTC. The cancelled and the moved one must
  // come back at those moments, or the cancelled meeting would show again
  // and the moved one twice.
  VersitUnit::TvCalendar Back;
  const std::string Out = StoredAndRead(
      "weekly-berlin",
      "SUMMARY:Team\r\nDTSTART;TZID=Europe/Berlin:20260323T093000\r\nDTEND;TZID=Europe/Berlin:20260323T100000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE;TZID=Europe/Berlin:20260406T093000\r\n",
      "SUMMARY:Team (moved)\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260413T093000\r\n"
      "DTSTART;TZID=Europe/Berlin:20260413T140000\r\nDTEND;TZID=Europe/Berlin:20260413T143000\r\n",
      Back);
  ASSERT_EQ(Back.Objects.size(), 2u);
  const auto& Series = *Back.Objects[0];
  ASSERT_EQ(Series.Exceptions.size(), 1u) << Out;
  EXPECT_NEAR(Series.Exceptions[0].Date, rtl::EncodeDate(2026, 4, 6) + 7.5 / 24, 1.0 / 1440) << Out;
  EXPECT_NEAR(Back.Objects[1]->RecurrenceID, rtl::EncodeDate(2026, 4, 13) + 7.5 / 24, 1.0 / 1440) << Out;
  EXPECT_NEAR(Back.Objects[1]->DTStart, rtl::EncodeDate(2026, 4, 13) + 12.0 / 24, 1.0 / 1440) << Out;

  // A Monday meeting at 01:00 in Berlin: after the switch it falls on the
  // Sunday in UTC, the machine day its moved instance is kept under, which
  // also holds the Sunday 01:00 of Berlin's winter time, no occurrence.
  VersitUnit::TvCalendar Night;
  const std::string NightOut = StoredAndRead(
      "monday-night",
      "SUMMARY:Backup\r\nDTSTART;TZID=Europe/Berlin:20260316T010000\r\nDTEND;TZID=Europe/Berlin:20260316T013000\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=4\r\n",
      "SUMMARY:Backup (later)\r\nRECURRENCE-ID;TZID=Europe/Berlin:20260330T010000\r\n"
      "DTSTART;TZID=Europe/Berlin:20260330T030000\r\nDTEND;TZID=Europe/Berlin:20260330T033000\r\n",
      Night);
  ASSERT_EQ(Night.Objects.size(), 2u);
  EXPECT_NEAR(Night.Objects[1]->RecurrenceID, rtl::EncodeDate(2026, 3, 29) + 23.0 / 24, 1.0 / 1440) << NightOut;
}

TEST_F(EventStoreTest, CalendarItemsInSynchronisationXML) {
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "<appointment><Subject>Planning</Subject><Location>Hall</Location><Start>20240611T080000Z</Start>"
      "<End>20240611T090000Z</End></appointment>",
      "sif", false);
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Column(ID, "EvnTitle"), "Planning");
  EXPECT_EQ(Column(ID, "EvnLocation"), "Hall");
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "sif");
  EXPECT_NE(Out.find("Planning"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Hall"), std::string::npos) << Out;
}

// A file item in its XML form is stored with its content as the item's
// file and given back whole in that form; one without a name is not
// stored, and one of the same name is found again under ";VERIFY".
TEST_F(EventStoreTest, FileItemsInSynchronisationXML) {
  const std::string Bytes("report\0\xff\xfe data", 14);
  const std::string XML = "<File><name>report.bin</name><contenttype>application/octet-stream</contenttype>"
                          "<description>Q3</description><body enc=\"base64\">" +
                          Base64::Base64Encode(Bytes) + "</body></File>";
  const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", XML, "sif", false);
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Column(ID, "EvnClass"), "F");
  EXPECT_EQ(Column(ID, "EvnTitle"), "report.bin");
  EXPECT_EQ(Column(ID, "EvnComplete"), "14");
  EXPECT_EQ(Column(ID, "EvnURL"), "application/octet-stream");
  EXPECT_EQ(Column(ID, "EvnContact"), MD5Unit::StrMD5(Bytes, true));
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "sif");
  ASSERT_EQ(Out.rfind("<File>", 0), 0u) << Out;
  XMLUnit::TXMLObject Doc;
  Doc.ParseXML(Out);
  ASSERT_FALSE(Doc.Children.empty()) << Out;
  const XMLUnit::TXMLObject& File = *Doc.Children.front();
  EXPECT_EQ(XMLUnit::GetXMLValue(&File, "name"), "report.bin");
  EXPECT_EQ(XMLUnit::GetXMLValue(&File, "description"), "Q3");
  EXPECT_EQ(XMLUnit::GetXMLValue(&File, "contenttype"), "application/octet-stream");
  ASSERT_NE(File.Child("body"), nullptr) << Out;
  EXPECT_EQ(Base64::Base64Decode(File.Child("body")->Value()), Bytes);

  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, "", "<File><body>x</body></File>", "sif", false), "");
  // A name that is no file name: a new item is not stored, a stored one
  // keeps its file and its row.
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, "", "<File><name>a/b</name><body>x</body></File>", "sif", false), "");
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, ID, "<File><name>../b</name><body>x</body></File>", "sif", false), "");
  EXPECT_EQ(Column(ID, "EvnTitle"), "report.bin");
  const std::string Kept = GWVersitUnit::GWTovCalendar(Events, ID, "sif");
  EXPECT_NE(Kept.find(Base64::Base64Encode(Bytes)), std::string::npos) << Kept;
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, "", "<File><name>report.bin</name><body>y</body></File>", "sif;VERIFY",
                                        false),
            ID);
  EXPECT_EQ(Count("Event"), 1);
}

// Notes travel in the SIF and ActiveSync forms both ways: a SIF note is
// stored and given back in its form, with an element no field reads; an
// ActiveSync update of a stored note merges into it (a body it leaves out
// stays).
TEST_F(EventStoreTest, NotesInSynchronisationXML) {
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "<note><SIFVersion>1.1</SIFVersion><Subject>Shopping</Subject><Body>Milk\r\nBread</Body>"
      "<Categories>Home</Categories><Color>2</Color></note>",
      "sif", false);
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Column(ID, "EvnClass"), "N");
  EXPECT_EQ(Column(ID, "EvnTitle"), "Shopping");
  const std::string SIF = GWVersitUnit::GWTovCalendar(Events, ID, "sif");
  ASSERT_EQ(SIF.rfind("<note>", 0), 0u) << SIF;
  for (const char* Part : {"<Subject>Shopping</Subject>", "Milk\r\nBread", "<Categories>Home</Categories>",
                           "<Color>2</Color>"})
    EXPECT_NE(SIF.find(Part), std::string::npos) << Part << SIF;

  const std::string EAS =
      "<ApplicationData xmlns:Notes=\"urn:Notes\"><Notes:Subject>Shopping list</Notes:Subject></ApplicationData>";
  ASSERT_EQ(GWVersitUnit::vCalendarToGW(Events, ID, EAS, "eas", false), ID);
  EXPECT_EQ(Column(ID, "EvnTitle"), "Shopping list");
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "eas");
  EXPECT_NE(Out.find("Shopping list"), std::string::npos) << Out;
  EXPECT_NE(Out.find("Milk"), std::string::npos) << Out;
  EXPECT_EQ(Count("Event"), 1);

  // A SIF client's update of a note stored from vNote text keeps what the
  // form does not carry (an extension property, the description) and takes
  // what it changed.
  const std::string Text = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:Plan\r\nBODY:Step one\r\nDESCRIPTION:Kept aside\r\n"
      "X-CUSTOM;X-P=1:v\r\nEND:VNOTE\r\n",
      "", false);
  ASSERT_FALSE(Text.empty());
  std::string Given = GWVersitUnit::GWTovCalendar(Events, Text, "sif");
  const size_t At = Given.find("<Subject>Plan</Subject>");
  ASSERT_NE(At, std::string::npos) << Given;
  Given.replace(At, 23, "<Subject>Plan B</Subject>");
  ASSERT_EQ(GWVersitUnit::vCalendarToGW(Events, Text, Given, "sif", false), Text);
  const std::string Note = GWVersitUnit::GWTovCalendar(Events, Text, "");
  for (const char* Line : {"\r\nSUMMARY:Plan B\r\n", "\r\nBODY:Step one\r\n", "\r\nX-CUSTOM;X-P=1:v\r\n"})
    EXPECT_NE(Note.find(Line), std::string::npos) << Line << Note;
  EXPECT_EQ(Column(Text, "EvnNote"), "Kept aside");
}

/// The lines of a calendar text the store wrote, folds joined, sorted,
/// without the store's own stamps and ids (an update writes the item's
/// occurrences as new rows).
std::vector<std::string> CalendarLines(const std::string& Text) {
  std::vector<std::string> Lines;
  for (std::string& L : testsupport::CRLFLines(Text)) {
    if (!L.empty() && (L[0] == ' ' || L[0] == '\t') && !Lines.empty())
      Lines.back() += L.substr(1);
    else
      Lines.push_back(std::move(L));
  }
  std::erase_if(Lines, [](const std::string& L) {
    for (const char* Own : {"CREATED:", "LAST-MODIFIED:", "DTSTAMP:", "X-SERVER-UID:", "SEQUENCE:"})
      if (L.rfind(Own, 0) == 0) return true;
    return false;
  });
  std::sort(Lines.begin(), Lines.end());
  return Lines;
}

/// A meeting with what the SIF form of an event does not carry: the
/// organiser's name, the priority, the attendees' roles and answers, an
/// extension property with a parameter, GEO, COMMENT, RESOURCES, alarms.
constexpr const char* kRichMeeting =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:ev-1@example.com\r\n"
    "DTSTAMP:20261201T100000Z\r\nDTSTART:20261222T090000Z\r\nDTEND:20261222T100000Z\r\nSUMMARY:Planning\r\n"
    "LOCATION:Room 1\r\nDESCRIPTION:Agenda\\nitems\r\nCATEGORIES:Work,Plan\r\nCLASS:PRIVATE\r\nPRIORITY:3\r\n"
    "URL:http://example.com/ev\r\nGEO:37.386013;-122.082932\r\nORGANIZER;CN=Boss:mailto:boss@example.com\r\n"
    "ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
    "ATTENDEE;CN=Bob;ROLE=OPT-PARTICIPANT:mailto:bob@example.com\r\nX-CUSTOM;X-P=1:value\r\nCOMMENT:a comment\r\n"
    "CONTACT:Jim\r\nRESOURCES:Projector\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"
    "DESCRIPTION:Reminder\r\nEND:VALARM\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// A SIF client holds only what its form carries and sends the whole item
// back on every change: sent back as it was given, the stored item stays
// as it was, what the form does not carry too.
TEST_F(EventStoreTest, AnUnchangedSIFUpdateLeavesTheStoredItemAsItWas) {
  const std::string Cal = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\n";
  const std::vector<std::pair<const char*, std::string>> Items = {
      {"meeting", kRichMeeting},
      {"task", Cal + "BEGIN:VTODO\r\nUID:task-1@example.com\r\nDTSTART:20261222T090000Z\r\nDUE:20261224T170000Z\r\n"
                     "SUMMARY:Report\r\nPRIORITY:2\r\nPERCENT-COMPLETE:40\r\nSTATUS:IN-PROCESS\r\nCATEGORIES:Work\r\n"
                     "X-CUSTOM:k\r\nRELATED-TO:parent-1\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT30M\r\n"
                     "DESCRIPTION:Due soon\r\nEND:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"},
      {"zoned series with a moved instance",
       Cal + kBerlinZone +
           "BEGIN:VEVENT\r\nUID:series-1@example.com\r\nSUMMARY:Team\r\nDTSTART;TZID=Europe/Berlin:20260323T093000\r\n"
           "DTEND;TZID=Europe/Berlin:20260323T100000\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10\r\n"
           "EXDATE;TZID=Europe/Berlin:20260325T093000\r\nATTENDEE;CUTYPE=ROOM;CN=Room 1:mailto:room1@example.com\r\n"
           "ATTENDEE;CN=Ann;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:ann@example.com\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:series-1@example.com\r\nSUMMARY:Team (moved)\r\n"
           "RECURRENCE-ID;TZID=Europe/Berlin:20260330T093000\r\nDTSTART;TZID=Europe/Berlin:20260330T140000\r\n"
           "DTEND;TZID=Europe/Berlin:20260330T143000\r\nPRIORITY:1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"},
      {"all-day with an HTML description",
       Cal + "BEGIN:VEVENT\r\nUID:html-1@example.com\r\nDTSTART;VALUE=DATE:20261224\r\nDTEND;VALUE=DATE:20261225\r\n"
             "SUMMARY:Holiday\r\nDESCRIPTION:Bring cake\r\nX-ALT-DESC;FMTTYPE=text/html:<p>Bring <b>cake</b></p>\r\n"
             "TRANSP:TRANSPARENT\r\nCLASS:CONFIDENTIAL\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
             "TRIGGER;VALUE=DATE-TIME:20261223T080000Z\r\nDESCRIPTION:x\r\nEND:VALARM\r\nEND:VEVENT\r\n"
             "END:VCALENDAR\r\n"}};
  for (const auto& [Name, Text] : Items) {
    SCOPED_TRACE(Name);
    const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Text, "", false);
    ASSERT_FALSE(ID.empty());
    const std::string Before = GWVersitUnit::GWTovCalendar(Events, ID, "");
    const std::string SIF = GWVersitUnit::GWTovCalendar(Events, ID, "sif");
    ASSERT_FALSE(SIF.empty());
    const int Rows = Count("Event");
    ASSERT_EQ(GWVersitUnit::vCalendarToGW(Events, ID, SIF, "sif", false), ID);
    EXPECT_EQ(Count("Event"), Rows);
    const std::string After = GWVersitUnit::GWTovCalendar(Events, ID, "");
    EXPECT_EQ(CalendarLines(After), CalendarLines(Before)) << "after:\n" << After << "before:\n" << Before;
  }
}

// What a SIF client changes of what it was given holds; what it was never
// given stays.
TEST_F(EventStoreTest, ASIFUpdateTakesTheClientsChangesAndKeepsWhatItWasNotGiven) {
  const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", kRichMeeting, "", false);
  ASSERT_FALSE(ID.empty());
  // A reminder of the store's own (no line kept with it) is carried as the
  // form's reminder; its kind and text are not.
  ASSERT_FALSE(GWAPIUnit::AddEventReminder(Events, ID,
                                           "RmnActionType=E&RmnActionValue=ann%40example.com&RmnTitle=Call&"
                                           "RmnMinutesBefore=10&RmnDaysBefore=0&RmnHoursBefore=0&RmnTime=0&",
                                           "")
                   .empty());
  std::string SIF = GWVersitUnit::GWTovCalendar(Events, ID, "sif");
  auto Replace = [&](const std::string& From, const std::string& To) {
    const size_t At = SIF.find(From);
    ASSERT_NE(At, std::string::npos) << From << SIF;
    SIF.replace(At, From.size(), To);
  };
  Replace("<Subject>Planning</Subject>", "<Subject>Planning (moved)</Subject>");
  Replace("<Location>Room 1</Location>", "<Location/>");
  Replace("<Start>20261222T090000Z</Start>", "<Start>20261222T110000Z</Start>");
  Replace("<End>20261222T100000Z</End>", "<End>20261222T120000Z</End>");
  Replace("<ReminderMinutesBeforeStart>10</ReminderMinutesBeforeStart>",
          "<ReminderMinutesBeforeStart>20</ReminderMinutesBeforeStart>");
  const size_t Bob = SIF.find("<Email>bob@example.com</Email>");
  ASSERT_NE(Bob, std::string::npos) << SIF;
  const size_t From = SIF.rfind("<Attendee>", Bob), To = SIF.find("</Attendee>", Bob) + 11;
  SIF.erase(From, To - From);
  ASSERT_EQ(GWVersitUnit::vCalendarToGW(Events, ID, SIF, "sif", false), ID);

  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
  for (const char* Line : {"SUMMARY:Planning (moved)", "DTSTART:20261222T110000Z", "DTEND:20261222T120000Z",
                           "ORGANIZER;CN=Boss:mailto:boss@example.com", "PRIORITY:3", "URL:http://example.com/ev",
                           "ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:ann@example.com",
                           "X-CUSTOM;X-P=1:value", "GEO:37.386013;-122.082932", "COMMENT:a comment",
                           "RESOURCES:Projector", "CONTACT:Jim", "CATEGORIES:Work,Plan", "CLASS:PRIVATE",
                           "DESCRIPTION:Agenda\\nitems", "TRIGGER:-PT15M", "TRIGGER:-PT5M", "DESCRIPTION:Reminder",
                           "ACTION:EMAIL", "DESCRIPTION:Call", "TRIGGER;VALUE=DURATION:-PT20M",
                           "ATTENDEE:mailto:ann@example.com"})
    EXPECT_EQ(testsupport::CountCRLFLine(Out, Line), 1u) << Line << "\n" << Out;
  EXPECT_EQ(Out.find("LOCATION"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("bob@example.com"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("-PT10M"), std::string::npos) << Out;
  EXPECT_EQ(Count("EventReminder", "RMNEVN_ID = '" + ID + "' AND RmnMinutesBefore = 20 AND RmnActionType = 'E'"), 1);
  EXPECT_EQ(Count("EventContact", "CNTEVN_ID = '" + ID + "'"), 1);
}

// The SIF form carries the organiser in "Organizer", beside the attendees
// too: a new item keeps it, and a client's change of it holds.
TEST_F(EventStoreTest, TheSIFOrganizerBesideAttendeesIsRead) {
  const std::string Item =
      "<appointment><Subject>Review</Subject><Organizer>\"Boss\" &lt;boss@example.com&gt;</Organizer>"
      "<Start>20261222T090000Z</Start><End>20261222T100000Z</End><Attendees><Attendee>"
      "<Email>ann@example.com</Email><Name>Ann</Name></Attendee></Attendees></appointment>";
  const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Item, "sif", false);
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Column(ID, "EvnOrganizer"), "\"Boss\" <boss@example.com>");
  std::string SIF = GWVersitUnit::GWTovCalendar(Events, ID, "sif");
  const std::string From = "<Organizer>\"Boss\" &lt;boss@example.com&gt;</Organizer>";
  const size_t At = SIF.find(From);
  ASSERT_NE(At, std::string::npos) << SIF;
  SIF.replace(At, From.size(), "<Organizer>chief@example.com</Organizer>");
  ASSERT_EQ(GWVersitUnit::vCalendarToGW(Events, ID, SIF, "sif", false), ID);
  EXPECT_EQ(Column(ID, "EvnOrganizer"), "chief@example.com");
  // (The item's id, standing in for a UID it does not have, does not
  // become its UID.)
  EXPECT_EQ(Column(ID, "EvnUID"), "");
}

// An ActiveSync client's unchanged update leaves the priority and the web
// address of an event, which its form does not carry.
TEST_F(EventStoreTest, AnActiveSyncUpdateKeepsThePriorityAndWebAddressOfAnEvent) {
  const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", kRichMeeting, "", false);
  ASSERT_FALSE(ID.empty());
  const std::string EAS = GWVersitUnit::GWTovCalendar(Events, ID, "eas");
  ASSERT_EQ(EAS.find("Importance"), std::string::npos) << EAS;
  ASSERT_EQ(GWVersitUnit::vCalendarToGW(Events, ID, EAS, "eas", false), ID);
  EXPECT_EQ(Column(ID, "EvnPriority"), "3");
  EXPECT_EQ(Column(ID, "EvnURL"), "http://example.com/ev");
}

TEST_F(EventStoreTest, VerifyFindsTheStoredAppointmentAndUpdatesReplaceSubRows) {
  const std::string Text = ReadCorpus("outlook.ics");
  const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Text, "", false);
  ASSERT_FALSE(ID.empty());
  const int Before = Count("Event");
  // The same appointment again under ;VERIFY: nothing added, the stored id answered.
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, "", Text, ";VERIFY", false), ID);
  EXPECT_EQ(Count("Event"), Before);
  // Without a summary an object is always added.
  const std::string NoSummary = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:nosum\r\n"
                                "DTSTART:20240101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", NoSummary, ";VERIFY", false).empty());
  EXPECT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", NoSummary, ";VERIFY", false).empty());
  EXPECT_EQ(Count("Event"), Before + 2);
  // An update of the stored id replaces its attendees and reminders.
  std::string Changed = Text;
  const size_t Room = Changed.find("ATTENDEE;CN=Room 1");
  ASSERT_NE(Room, std::string::npos);
  Changed.erase(Room, Changed.find("\r\n", Room) + 2 - Room);
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, ID, Changed, "", false), ID);
  EXPECT_EQ(Count("EventContact", "CNTEVN_ID = '" + ID + "'"), 1);
  EXPECT_EQ(Count("EventReminder", "RMNEVN_ID = '" + ID + "'"), 1);
  EXPECT_EQ(Count("EventRecurrence"), 1);
  EXPECT_EQ(Count("Event"), Before + 2);
}

TEST_F(EventStoreTest, TextThatIsNotUTF8IsReadInTheSystemCodePage) {
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:latin1\r\nSUMMARY:Caf\xe9 \x80\r\n"
      "DTSTART:20240101T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Column(ID, "EvnTitle"), "Caf\xc3\xa9 \xe2\x82\xac");
}

TEST_F(EventStoreTest, AURLWithABlankComesBackWhole) {
  // The URLs share one column, parted by blanks: a blank inside one is
  // stored in its URI form.
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:urls\r\nDTSTART:20240101T100000Z\r\n"
      "URL:file:///C:/My Documents/plan.doc\r\nURL:https://example.org/a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  VersitUnit::TvCalendar Back;
  ASSERT_TRUE(Back.SetVersit(GWVersitUnit::GWTovCalendar(Events, ID, "")));
  ASSERT_EQ(Back.Objects.size(), 1u);
  EXPECT_EQ(Back.Objects[0]->URL, (std::vector<std::string>{"file:///C:/My%20Documents/plan.doc",
                                                            "https://example.org/a"}));
}

TEST_F(EventStoreTest, ListsAndPartsOfKeptLinesComeBackAsTheyCame) {
  // Lines the rows hold nothing of are kept whole: a list of resources, a
  // status of parts and a second list of categories keep their separators
  // (escaped, a list is one text and the parts one part).
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:lists\r\nDTSTART:20240101T100000Z\r\n"
      "RESOURCES:EASEL,PROJECTOR,VCR\r\nREQUEST-STATUS:2.0;Success\r\nCATEGORIES:BUSINESS,HUMAN RESOURCES\r\n"
      "CATEGORIES:MEETING,Sales\\, North\r\nGEO:37.386013;-122.082932\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  // (The row parts its categories by ',': the category holding one comes
  // back from its line too.)
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
  for (const char* Line : {"RESOURCES:EASEL,PROJECTOR,VCR", "REQUEST-STATUS:2.0;Success",
                           "CATEGORIES:BUSINESS,HUMAN RESOURCES", "CATEGORIES:MEETING,Sales\\, North",
                           "GEO:37.386013;-122.082932"})
    EXPECT_NE(Out.find("\r\n" + std::string(Line) + "\r\n"), std::string::npos) << Line << "\n" << Out;
}

TEST_F(EventStoreTest, APlainDescriptionBesideAnHTMLOneComesBack) {
  // The rows hold the HTML description alone and give its text for the
  // plain one: a plain description of other words comes back as it came,
  // one that is the HTML's text is written from the HTML as before.
  const auto Store = [&](const std::string& UID, const std::string& Plain) {
    return GWVersitUnit::vCalendarToGW(Events, "",
                                       "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + UID +
                                           "\r\nDTSTART:20240101T100000Z\r\nDESCRIPTION:" + Plain +
                                           "\r\nX-ALT-DESC;FMTTYPE=text/html:<p>Agenda</p>\r\nEND:VEVENT\r\n"
                                           "END:VCALENDAR\r\n",
                                       "", false);
  };
  const std::string Other = Store("desc-other", "Bring the figures\\, please");
  const std::string Same = Store("desc-same", "Agenda");
  ASSERT_FALSE(Other.empty());
  ASSERT_FALSE(Same.empty());
  for (const char* Options : {"", ";VERSION=1.0"}) {
    std::string Out = GWVersitUnit::GWTovCalendar(Events, Other, Options);
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Out, "DESCRIPTION:").size(), 1u) << Options << Out;
    EXPECT_NE(Out.find("DESCRIPTION:Bring the figures"), std::string::npos) << Options << Out;
    EXPECT_NE(Out.find("<p>Agenda</p>"), std::string::npos) << Options << Out;
    Out = GWVersitUnit::GWTovCalendar(Events, Same, Options);
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Out, "DESCRIPTION:"), std::vector<std::string>{"DESCRIPTION:Agenda"})
        << Options << Out;
  }
}

TEST_F(EventStoreTest, AKeptDateAfterADaylightSwitchKeepsItsZonesRules) {
  // A single event of March with a kept exception date of April (no rule
  // names the dates): the zone is written with the rules of April too, copy
  // after copy, or the date would be read in another offset.
  std::string Text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(kBerlinZone) +
                     "BEGIN:VEVENT\r\nUID:zone-kept\r\nDTSTART;TZID=Europe/Berlin:20240318T093000\r\n"
                     "DTEND;TZID=Europe/Berlin:20240318T103000\r\nEXDATE;TZID=Europe/Berlin:20240401T093000\r\n"
                     "END:VEVENT\r\nEND:VCALENDAR\r\n";
  for (int Copy = 0; Copy < 3; ++Copy) {
    const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Text, "", false);
    ASSERT_FALSE(ID.empty()) << Copy;
    Text = GWVersitUnit::GWTovCalendar(Events, ID, "");
    EXPECT_NE(Text.find("BEGIN:DAYLIGHT\r\n"), std::string::npos) << Copy << Text;
    EXPECT_NE(Text.find("\r\nEXDATE;TZID=Europe/Berlin:20240401T093000\r\n"), std::string::npos) << Copy << Text;
    CalendarDB::DBDoQuery("DELETE FROM Event");
  }
  // A rule the rows cannot hold is written as X-RRULE from the first copy
  // on: the zone stays the one of the first copy.
  Text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(kBerlinZone) +
         "BEGIN:VEVENT\r\nUID:zone-rule\r\nDTSTART;TZID=Europe/Berlin:20240318T093000\r\n"
         "RRULE;TZID=Europe/Berlin:20240318T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::string Zone;
  for (int Copy = 0; Copy < 3; ++Copy) {
    const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Text, "", false);
    ASSERT_FALSE(ID.empty()) << Copy;
    Text = GWVersitUnit::GWTovCalendar(Events, ID, "");
    const std::size_t From = Text.find("BEGIN:VTIMEZONE"), To = Text.find("END:VTIMEZONE");
    ASSERT_NE(To, std::string::npos) << Text;
    if (Copy == 0) Zone = Text.substr(From, To - From);
    EXPECT_EQ(Text.substr(From, To - From), Zone) << Copy;
    CalendarDB::DBDoQuery("DELETE FROM Event");
  }
}

TEST_F(EventStoreTest, AnAttendeeNameWithAnEqualsSignComesBackWhole) {
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:cn-eq\r\nDTSTART:20240101T100000Z\r\n"
      "ATTENDEE;CN=\"R&D = Lab\";PARTSTAT=ACCEPTED:mailto:lab@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  VersitUnit::TvCalendar Back;
  ASSERT_TRUE(Back.SetVersit(GWVersitUnit::GWTovCalendar(Events, ID, "")));
  ASSERT_EQ(Back.Objects.size(), 1u);
  ASSERT_EQ(Back.Objects[0]->Attendees.size(), 1u);
  EXPECT_EQ(Back.Objects[0]->Attendees[0].Name, "R&D = Lab");
}

TEST_F(EventStoreTest, AKeptAttendeesNameAndDelegationsReachAnotherReader) {
  // Exchange names people "Last, First", and an invitation passed on names
  // who delegated it. An attendee line kept whole keeps both: the name in
  // quotes (bare, its ',' would split it into two names) and each address
  // of the list in quotes of its own (one pair of quotes would make them
  // one address), as python3-icalendar reads them.
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:delegated\r\nDTSTART:20240101T100000Z\r\n"
      "ATTENDEE;CN=\"Roe, Rick\";DELEGATED-FROM=\"mailto:a@example.com\",\"mailto:b@example.com\":"
      "mailto:rick@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
  EXPECT_EQ(testsupport::CountCRLFLine(Out, "ATTENDEE;CN=\"Roe, Rick\";DELEGATED-FROM=\"mailto:a@example.com\","
                                            "\"mailto:b@example.com\":mailto:rick@example.com"),
            1u)
      << Out;
  const std::string File = (Root / "delegated.ics").string();
  {
    std::ofstream F(File, std::ios::binary);
    F << Out;
  }
  const std::vector<std::string> Read = testsupport::PythonOutputLines(
      "-c",
      {"import sys, icalendar\n"
       "for e in icalendar.Calendar.from_ical(open(sys.argv[1]).read()).walk('VEVENT'):\n"
       "  a = e['ATTENDEE']; p = a.params\n"
       "  print(str(a), repr(p.get('CN')), repr(p.get('DELEGATED-FROM')))\n",
       File});
  const std::vector<std::string> Expected = {
      "mailto:rick@example.com 'Roe, Rick' ['mailto:a@example.com', 'mailto:b@example.com']"};
  EXPECT_EQ(Read, Expected) << Out;
  // The same line read back by the store itself comes back unchanged.
  const std::string Again = GWVersitUnit::vCalendarToGW(Events, "", Out, "", false);
  ASSERT_FALSE(Again.empty());
  EXPECT_EQ(testsupport::CountCRLFLine(GWVersitUnit::GWTovCalendar(Events, Again, ""),
                                       "ATTENDEE;CN=\"Roe, Rick\";DELEGATED-FROM=\"mailto:a@example.com\","
                                       "\"mailto:b@example.com\":mailto:rick@example.com"),
            1u);
}

TEST_F(EventStoreTest, ASecondDescriptionStaysWhereItCameFromCopyToCopy) {
  // Two DESCRIPTION lines and two SUMMARY lines: the rows take the last of
  // each and keep the other as it came. Every copy gives the lines in the
  // order they came, so the rows keep their texts from copy to copy.
  std::string Text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:two-texts\r\nDTSTART:20240101T100000Z\r\n"
      "DTEND:20240101T110000Z\r\nSUMMARY:Draft\r\nDESCRIPTION:first\r\nDESCRIPTION:second\r\nSUMMARY:Review\r\n"
      "X-TAG2:kept\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  for (int Copy = 0; Copy < 3; ++Copy) {
    const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Text, "", false);
    ASSERT_FALSE(ID.empty());
    Text = GWVersitUnit::GWTovCalendar(Events, ID, "");
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Text, "DESCRIPTION:"),
              (std::vector<std::string>{"DESCRIPTION:first", "DESCRIPTION:second"}))
        << Text;
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Text, "SUMMARY:"),
              (std::vector<std::string>{"SUMMARY:Draft", "SUMMARY:Review"}))
        << Text;
    EXPECT_EQ(testsupport::CountCRLFLine(Text, "X-TAG2:kept"), 1u) << Text;
  }
}

TEST_F(EventStoreTest, ASecondInstanceDateLeavesASeriesASeriesCopyToCopy) {
  // Two RECURRENCE-ID lines, the last of them no date: the item is stored
  // as the series it then is, and the first date is kept. Kept as it came,
  // it made the written series an instance without its series, which the
  // store then refused to take back.
  std::string Text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:two-instance-dates\r\nSUMMARY:Team\r\n"
      "RECURRENCE-ID:20260330T093000Z\r\nDTSTART:20260330T140000Z\r\nDTEND:20260330T143000Z\r\n"
      "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=10\r\nRECURRENCE-ID:10130165T093000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  for (int Copy = 0; Copy < 3; ++Copy) {
    const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Text, "", false);
    ASSERT_FALSE(ID.empty()) << "copy " << Copy << "\n" << Text;
    Text = GWVersitUnit::GWTovCalendar(Events, ID, "");
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Text, "RECURRENCE-ID"), std::vector<std::string>{}) << Text;
    EXPECT_EQ(testsupport::CountCRLFLine(Text, "X-RECURRENCE-ID:20260330T093000Z"), 1u) << Text;
    EXPECT_EQ(testsupport::CountCRLFLine(Text, "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE;COUNT=10"), 1u) << Text;
  }
}

TEST_F(EventStoreTest, AnAttachmentKeepsTheNameItsWriterGaveIt) {
  // Outlook names a file in X-FILENAME, CalDAV managed attachments in
  // FILENAME: either name is the stored file's (not one the store makes up).
  const std::string PDF = Base64::Base64Encode("%PDF-1.4\n%\xc7\xec\x8f\xa2\n");
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:att-names\r\nDTSTART:20240101T100000Z\r\n"
      "ATTACH;ENCODING=BASE64;VALUE=BINARY;FMTTYPE=application/pdf;X-FILENAME=Q3 report.pdf:" + PDF + "\r\n"
      "ATTACH;FMTTYPE=text/plain;FILENAME=notes.txt;ENCODING=BASE64;VALUE=BINARY:" +
          Base64::Base64Encode("agenda") + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  VersitUnit::TvCalendar Back;
  ASSERT_TRUE(Back.SetVersit(GWVersitUnit::GWTovCalendar(Events, ID, "")));
  ASSERT_EQ(Back.Objects.size(), 1u);
  std::vector<std::string> Names;
  for (const VersitTypes::TvAttachment& A : Back.Objects[0]->Attachments) Names.push_back(A.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"Q3 report.pdf", "notes.txt"}));
}

TEST_F(EventStoreTest, ExResultAndReadOnlyFolders) {
  const std::string T = GWVersitUnit::vCalendarToGW(Events, "", ReadCorpus("apple.ics"), ";EXRESULT", false);
  EXPECT_EQ(T.rfind("EVN_ID&ItemModified&\r\n", 0), 0u) << T;
  const std::string ReadOnly = AddFolderSession("Calendar", "E", contactstest::kReadOnly, false);
  const int Before = Count("Event");
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(ReadOnly, "", ReadCorpus("thunderbird.ics"), "", false), "");
  EXPECT_EQ(Count("Event"), Before);
}

// Written as vCalendar 1.0, what an event keeps beyond its rows is said in
// 1.0's own syntax where 1.0 has it (a rule of one list, excluded and extra
// dates as ';' lists in UTC, an alarm with its snooze time and repeat
// count) and is kept whole in X- lines where it has not: the project's 1.0
// reader reads the rule, dates and alarm back, and no line is in iCalendar
// syntax.
TEST_F(EventStoreTest, AVCalendar10RuleRecursOnTheDaysItNames) {
  // vCalendar 1.0's MD (by day) names days of the month, MP (by position)
  // the n-th weekdays ("1-" the last): the rows hold them so, iCalendar
  // says so, and the 1.0 form comes back as it came. (The start is the
  // third Saturday of March.)
  const struct {
    const char* Rule;
    const char* Written;
  } Cases[] = {
      {"MD1 15 #3", "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=15;COUNT=3"},
      {"MP1 3+ SA #3", "FREQ=MONTHLY;INTERVAL=1;BYDAY=3SA;COUNT=3"},
      {"MP2 1- FR #3", "FREQ=MONTHLY;INTERVAL=2;BYDAY=-1FR;COUNT=3"},
      {"MP1 #3", "FREQ=MONTHLY;INTERVAL=1;BYDAY=3SA;COUNT=3"},  // the start's weekday and week
      {"YM1 3 #2", "FREQ=YEARLY;INTERVAL=1;BYMONTH=3;COUNT=2"},
  };
  int N = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Rule);
    const std::string UID = "v10-rule-" + std::to_string(++N);
    const std::string Text = "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:" + UID +
                             "\r\nSUMMARY:Club\r\nDTSTART:20250315T100000\r\nDTEND:20250315T110000\r\nRRULE:" +
                             C.Rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", Text, "", false).empty());
    const std::string ID = EventOf(UID);
    ASSERT_FALSE(ID.empty());
    const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
    EXPECT_EQ(testsupport::CountCRLFLine(Out, std::string("RRULE:") + C.Written), 1u) << Out;
    const std::string Out10 = GWVersitUnit::GWTovCalendar(Events, ID, ";VERSION=1.0");
    EXPECT_EQ(testsupport::CountCRLFLine(Out10, std::string("RRULE:") + C.Rule), 1u) << Out10;
  }
}

TEST_F(EventStoreTest, AYearlyRuleOfTheNthWeekdayStaysOneInTheRows) {
  // Thanksgiving: the fourth Thursday of November. Read back from its row
  // it is still a rule of the n-th weekday (the row leaves the day of the
  // month at 0): its occurrences fall on Thursdays, and the 1.0 form says so.
  const std::string Text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:thanks\r\nSUMMARY:Thanksgiving\r\n"
      "DTSTART;VALUE=DATE:20251127\r\nDTEND;VALUE=DATE:20251128\r\nRRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=4TH\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", Text, "", false).empty());
  const std::string ID = EventOf("thanks");
  ASSERT_FALSE(ID.empty());
  std::unique_ptr<TvCalendar> Cal;
  ASSERT_FALSE(GWVersitUnit::GWTovCalendar(Events, ID, "", &Cal).empty());
  ASSERT_TRUE(Cal);
  ASSERT_EQ(Cal->Objects.size(), 1u);
  TvCalendarObject& O = *Cal->Objects[0];
  EXPECT_EQ(O.Recurrence.Type_, rtYearDaily);
  const std::vector<double> Dates = O.Occurrences(rtl::EncodeDate(2028, 1, 1));
  ASSERT_GE(Dates.size(), 3u);
  for (const double D : Dates) EXPECT_EQ(rtl::DayOfWeek(std::fabs(D)), 5) << D;  // Thursday
  const std::string Out10 = GWVersitUnit::GWTovCalendar(Events, ID, ";VERSION=1.0");
  EXPECT_EQ(testsupport::CountCRLFLine(Out10, "RRULE:MP12 4+ TH #0"), 1u) << Out10;
}

TEST_F(EventStoreTest, KeptPropertiesAreWrittenInVCalendar10Syntax) {
  const std::string Text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + std::string(kBerlinZone) +
      "BEGIN:VEVENT\r\nUID:v10-1\r\nSUMMARY:Board\r\nDTSTART:20240105T090000Z\r\nDTEND:20240105T100000Z\r\n"
      "RRULE:FREQ=MONTHLY;BYDAY=1MO,3MO;COUNT=6\r\nEXDATE;TZID=Europe/Berlin:20240115T100000\r\n"
      "RDATE;VALUE=DATE-TIME:20240301T090000Z,20240302T090000Z\r\nCOMMENT:Bring the figures\r\n"
      "RELATED-TO:parent-1\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nREPEAT:2\r\nDURATION:PT5M\r\nDESCRIPTION:Soon\r\n"
      "END:VALARM\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:v10-2\r\nSUMMARY:Half-year\r\nDTSTART:20240126T090000Z\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=1,7;BYDAY=-1FR\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", Text, "", false).empty());
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, EventOf("v10-1"), ";VERSION=1.0");
  const std::string Out2 = GWVersitUnit::GWTovCalendar(Events, EventOf("v10-2"), ";VERSION=1.0");
  ASSERT_FALSE(Out.empty());
  ASSERT_FALSE(Out2.empty());
  for (const char* L : {"RRULE:MP1 1+ MO 3+ MO #6", "EXDATE:20240115T090000Z",
                               "RDATE:20240301T090000Z;20240302T090000Z", "DALARM:20240105T084500Z;PT5M;2;Soon",
                               "X-COMMENT:Bring the figures", "RELATED-TO:parent-1"})
    EXPECT_NE(Out.find("\r\n" + std::string(L) + "\r\n"), std::string::npos) << L << "\n" << Out;
  EXPECT_NE(Out2.find("\r\nX-RRULE:FREQ=YEARLY;BYMONTH=1,7;BYDAY=-1FR\r\n"), std::string::npos) << Out2;

  // A strict look: every line is a vCalendar 1.0 property (or an X- one),
  // nothing in iCalendar's syntax.
  static const std::set<std::string> V10 = {
      "BEGIN", "END", "VERSION", "PRODID", "TZ", "DAYLIGHT", "GEO", "ATTACH", "ATTENDEE", "AALARM", "CATEGORIES",
      "CLASS", "DCREATED", "COMPLETED", "DESCRIPTION", "DALARM", "DUE", "DTEND", "EXDATE", "EXRULE",
      "LAST-MODIFIED", "LOCATION", "MALARM", "RNUM", "PRIORITY", "PALARM", "RELATED-TO", "RDATE", "RRULE",
      "RESOURCES", "SEQUENCE", "DTSTART", "STATUS", "SUMMARY", "TRANSP", "URL", "UID",
      "DTSTAMP"};  // the writer's own stamp
  for (const std::string& T : {Out, Out2}) {
    std::istringstream S(T);
    std::string L;
    while (std::getline(S, L)) {
      if (!L.empty() && L.back() == '\r') L.pop_back();
      if (L.empty() || L[0] == ' ' || L[0] == '\t') continue;
      const std::string Name = L.substr(0, L.find_first_of(";:"));
      if (Name.rfind("X-", 0) == 0) continue;
      EXPECT_TRUE(V10.count(Name)) << L;
      EXPECT_EQ(L.find("TZID="), std::string::npos) << L;
      EXPECT_EQ(L.find("FREQ="), std::string::npos) << L;
      EXPECT_NE(L, "BEGIN:VALARM");
    }
  }

  // The 1.0 reader takes the rule, the dates and the alarm from it.
  TvCalendar Cal;
  ASSERT_TRUE(Cal.SetVersit(Out));
  ASSERT_EQ(Cal.Objects.size(), 1u);
  TvCalendarObject& O = *Cal.Objects[0];
  EXPECT_EQ(Cal.Data.Format, vf7bit);
  // (By position, MP: the n-th weekday of the month, the first here.)
  EXPECT_EQ(O.Recurrence.Type_, rtMonthDaily);
  EXPECT_EQ(O.Recurrence.Week, 1);
  EXPECT_EQ(O.Recurrence.Occurences, 6);
  EXPECT_EQ(O.Recurrence.Day & 2, 2);
  ASSERT_EQ(O.Exceptions.size(), 1u);
  const auto UTC = [](double Local) { return Local - rtl::LocalUTCOffsetMinutes(Local) / 1440.0; };
  EXPECT_NEAR(UTC(O.Exceptions[0].Date), rtl::EncodeDate(2024, 1, 15) + 9.0 / 24, 1e-6);
  ASSERT_EQ(O.Alarms.size(), 1u);
  EXPECT_NEAR(O.Alarms[0].Trigger * 1440, -15, 1e-6);
  std::vector<double> Dates = O.Occurrences(0);
  ASSERT_EQ(Dates.size(), 3u);
  EXPECT_NEAR(UTC(Dates[1]), rtl::EncodeDate(2024, 3, 1) + 9.0 / 24, 1e-6);
  EXPECT_NEAR(UTC(Dates[2]), rtl::EncodeDate(2024, 3, 2) + 9.0 / 24, 1e-6);
}

TEST_F(EventStoreTest, TextsTheRowsTrimComeBackOnceInVCalendar10) {
  // Outlook ends a description with blank lines and names the language of
  // its texts: the rows hold them trimmed and without it, the kept lines
  // give them back, and in vCalendar 1.0 in its own form, once each (not
  // beside an X-DESCRIPTION or X-SUMMARY copy).
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:trimmed-texts\r\nDTSTART:20240912T070000Z\r\n"
      "DTEND:20240912T080000Z\r\nSUMMARY;LANGUAGE=de-DE:Abteilungsrunde\\, Q3\r\n"
      "DESCRIPTION:Agenda:\\n1. Budget\\n\\n\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  const std::string V10 = GWVersitUnit::GWTovCalendar(Events, ID, ";VERSION=1.0");
  EXPECT_EQ(testsupport::CountCRLFLine(V10, "SUMMARY;LANGUAGE=de-DE:Abteilungsrunde, Q3"), 1u) << V10;
  EXPECT_EQ(testsupport::CountCRLFLine(V10, "DESCRIPTION;ENCODING=QUOTED-PRINTABLE:Agenda:=0D=0A1. Budget=0D=0A=0D=0A"),
            1u)
      << V10;
  EXPECT_EQ(V10.find("X-SUMMARY"), std::string::npos) << V10;
  EXPECT_EQ(V10.find("X-DESCRIPTION"), std::string::npos) << V10;
  TvCalendar Cal;
  ASSERT_TRUE(Cal.SetVersit(V10));
  ASSERT_EQ(Cal.Objects.size(), 1u);
  EXPECT_EQ(Cal.Objects[0]->Description, "Agenda:\r\n1. Budget\r\n\r\n");
  EXPECT_EQ(Cal.Objects[0]->Summary, "Abteilungsrunde, Q3");
}

// A rule the recurrence rows hold nothing of (every six hours) comes back
// whole, and the interval list shows each of its occurrences.
TEST_F(EventStoreTest, APhonesSeriesComesBackInEachFormsOwnGrammar) {
  // A vCalendar 1.0 rule and list of excluded dates: iCalendar gets them
  // in its own grammar, the phone in its own once.
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:phone-series\r\nSUMMARY:Daily\r\n"
      "DTSTART:20261221T100000Z\r\nDTEND:20261221T110000Z\r\nRRULE:D1 #5\r\n"
      "EXDATE:20261222T100000Z;20261224T100000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
  EXPECT_NE(Out.find("\r\nRRULE:FREQ=DAILY;INTERVAL=1;COUNT=5\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\nEXDATE:20261222T100000Z,20261224T100000Z\r\n"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("D1 #5"), std::string::npos) << Out;
  VersitUnit::TvCalendar Back;
  ASSERT_TRUE(Back.SetVersit(Out));
  ASSERT_EQ(Back.Objects.size(), 1u);
  EXPECT_EQ(Back.Objects[0]->Occurrences(0).size(), 3u);
  const std::string V10 = GWVersitUnit::GWTovCalendar(Events, ID, ";VERSION=1.0");
  EXPECT_NE(V10.find("\r\nRRULE:D1 #5\r\n"), std::string::npos) << V10;
  EXPECT_EQ(V10.find("X-RRULE"), std::string::npos) << V10;
  EXPECT_NE(V10.find("\r\nEXDATE:20261222T100000Z;20261224T100000Z\r\n"), std::string::npos) << V10;
}

TEST_F(EventStoreTest, APhonesAttendeesReachTheRowsAndEachFormInItsOwnGrammar) {
  // vCalendar 1.0 writes "Name <address>" with STATUS: the rows get the
  // address and the name apart, iCalendar clients the rows' attendees,
  // and the phone its own lines once.
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:phone-attendees\r\nSUMMARY:Meeting\r\n"
      "DTSTART:20261221T100000Z\r\nDTEND:20261221T110000Z\r\n"
      "ATTENDEE;ROLE=ATTENDEE;STATUS=CONFIRMED:John Doe <JDoe@Example.com>\r\n"
      "ATTENDEE;STATUS=NEEDS ACTION;RSVP=YES:Mary <mary@example.com>\r\n"
      "ATTENDEE:bob@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Value("SELECT CntContactName FROM EventContact WHERE CntEmail = 'jdoe@example.com'"), "John Doe");
  EXPECT_EQ(Value("SELECT CntContactName FROM EventContact WHERE CntEmail = 'mary@example.com'"), "Mary");
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
  EXPECT_NE(Out.find("\r\nATTENDEE;CN=John Doe;PARTSTAT=ACCEPTED:mailto:jdoe@example.com\r\n"), std::string::npos)
      << Out;
  EXPECT_NE(Out.find("\r\nATTENDEE;CN=Mary;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:mary@example.com\r\n"),
            std::string::npos)
      << Out;
  EXPECT_NE(Out.find("\r\nATTENDEE:mailto:bob@example.com\r\n"), std::string::npos) << Out;
  EXPECT_EQ(Out.find('<'), std::string::npos) << Out;
  EXPECT_EQ(Out.find("STATUS=CONFIRMED"), std::string::npos) << Out;
  const std::string V10 = GWVersitUnit::GWTovCalendar(Events, ID, ";VERSION=1.0");
  EXPECT_NE(V10.find("\r\nATTENDEE;ROLE=ATTENDEE;STATUS=CONFIRMED:John Doe <JDoe@Example.com>\r\n"),
            std::string::npos)
      << V10;
  EXPECT_NE(V10.find("\r\nATTENDEE:bob@example.com\r\n"), std::string::npos) << V10;
  EXPECT_EQ(V10.find("X-ATTENDEE"), std::string::npos) << V10;
  EXPECT_EQ(V10.find("mailto:"), std::string::npos) << V10;
}

TEST_F(EventStoreTest, APhonesStatusComesBack) {
  // vCalendar 1.0 spells NEEDS-ACTION with a blank, and has words the
  // status field has no place for (SENT): neither is lost, nor doubled.
  for (const std::string Status : {"NEEDS ACTION", "SENT"}) {
    const std::string ID = GWVersitUnit::vCalendarToGW(
        Events, "",
        "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:phone-status-" + Status.substr(0, 4) +
            "\r\nSUMMARY:Dentist\r\nDTSTART:20261221T100000Z\r\nDTEND:20261221T110000Z\r\nSTATUS:" + Status +
            "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
        "", false);
    ASSERT_FALSE(ID.empty());
    const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
    EXPECT_EQ(testsupport::CountCRLFLine(Out, Status == "SENT" ? "STATUS:SENT" : "STATUS:NEEDS-ACTION"), 1u) << Out;
    const std::string V10 = GWVersitUnit::GWTovCalendar(Events, ID, ";VERSION=1.0");
    EXPECT_EQ(testsupport::CountCRLFLine(V10, "STATUS:" + Status), 1u) << V10;
  }
}

TEST_F(EventStoreTest, PropertiesOfAnotherKindOfObjectComeBack) {
  // A to-do's fields on an event, an event's end on a to-do and a location
  // on a journal entry have no column of that kind's row: each comes back
  // as it came, once, and again after the text read back is stored anew.
  struct TCase {
    const char* Kind;
    std::vector<std::string> Lines;
  };
  const TCase Cases[] = {
      {"VEVENT", {"PERCENT-COMPLETE:40", "COMPLETED:20240105T120000Z", "DUE:20240106T100000Z"}},
      {"VTODO", {"DTEND:20240105T110000Z"}},
      {"VJOURNAL", {"LOCATION:Meeting room 2"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Kind);
    std::string Text = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\nBEGIN:") + C.Kind +
                       "\r\nUID:other-kind-" + C.Kind + "\r\nDTSTAMP:20240101T000000Z\r\n"
                       "DTSTART:20240105T100000Z\r\nSUMMARY:Review\r\n";
    for (const std::string& L : C.Lines) Text += L + "\r\n";
    Text += std::string("END:") + C.Kind + "\r\nEND:VCALENDAR\r\n";
    for (int Copy = 1; Copy <= 2; ++Copy) {
      const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Text, "", false);
      ASSERT_FALSE(ID.empty());
      Text = GWVersitUnit::GWTovCalendar(Events, ID, "");
      for (const std::string& L : C.Lines)
        EXPECT_EQ(testsupport::CountCRLFLine(Text, L), 1u) << "copy " << Copy << ": " << L << "\n" << Text;
    }
  }
}

TEST_F(EventStoreTest, ExchangesBusyStatusesComeBackWhileTheFlagsHoldThem) {
  // An Exchange invitation says how the attendee's calendar shows the time
  // (TENTATIVE until answered) and what the organizer meant (BUSY); the
  // flags hold the intended one. Both lines come back as they came, in
  // either form, and so does a word the flags have no bit for; once the
  // flags change, the status is written from them alone.
  const auto Event = [](const std::string& UID, const std::string& Status) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:Microsoft Exchange Server 2010\r\nBEGIN:VEVENT\r\nUID:" + UID +
           "\r\nSUMMARY:Planning\r\nDTSTART:20240917T080000Z\r\nDTEND:20240917T093000Z\r\n" + Status +
           "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string Invite = GWVersitUnit::vCalendarToGW(
      Events, "",
      Event("exchange-busy", "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\nX-MICROSOFT-CDO-INTENDEDSTATUS:BUSY\r\n"), "",
      false);
  ASSERT_FALSE(Invite.empty());
  EXPECT_EQ(Column(Invite, "EvnFlags"), "0");
  for (const char* Options : {"", ";VERSION=1.0"}) {
    const std::string Out = GWVersitUnit::GWTovCalendar(Events, Invite, Options);
    EXPECT_EQ(testsupport::CountCRLFLine(Out, "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE"), 1u) << Out;
    EXPECT_EQ(testsupport::CountCRLFLine(Out, "X-MICROSOFT-CDO-INTENDEDSTATUS:BUSY"), 1u) << Out;
    EXPECT_EQ(Out.find("BUSYSTATUS:busy"), std::string::npos) << Out;
    EXPECT_EQ(Out.find("X-X-"), std::string::npos) << Out;
  }
  const std::string Elsewhere = GWVersitUnit::vCalendarToGW(
      Events, "", Event("exchange-elsewhere", "X-MICROSOFT-CDO-BUSYSTATUS:WORKINGELSEWHERE\r\n"), "", false);
  ASSERT_FALSE(Elsewhere.empty());
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, Elsewhere, "");
  EXPECT_EQ(testsupport::CountCRLFLine(Out, "X-MICROSOFT-CDO-BUSYSTATUS:WORKINGELSEWHERE"), 1u) << Out;
  EXPECT_EQ(Out.find("BUSYSTATUS:busy"), std::string::npos) << Out;

  // A status holding an escape comes back as it came, copy after copy (its
  // backslashes once doubled each time).
  std::string Escaped = Event("exchange-escaped", "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\\;X\r\n");
  for (int Copy = 0; Copy < 3; ++Copy) {
    const std::string ID = GWVersitUnit::vCalendarToGW(Events, "", Escaped, "", false);
    ASSERT_FALSE(ID.empty());
    Escaped = GWVersitUnit::GWTovCalendar(Events, ID, "");
    EXPECT_EQ(testsupport::CountCRLFLine(Escaped, "X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\\;X"), 1u) << Escaped;
  }

  CalendarDB::DBDoQuery("UPDATE Event SET EvnFlags = 4 WHERE EVN_ID = '" + Invite + "'");
  const std::string Free = GWVersitUnit::GWTovCalendar(Events, Invite, "");
  EXPECT_EQ(testsupport::CountCRLFLine(Free, "X-MICROSOFT-CDO-BUSYSTATUS:free"), 1u) << Free;
  EXPECT_EQ(Free.find("TENTATIVE"), std::string::npos) << Free;
  EXPECT_EQ(Free.find("INTENDEDSTATUS"), std::string::npos) << Free;
}

TEST_F(EventStoreTest, APhonesAlarmTextAndCategoriesComeBack) {
  // vCalendar 1.0: the text a display alarm shows is its fourth field; the
  // categories are parted by ';'.
  const std::string ID = GWVersitUnit::vCalendarToGW(
      Events, "",
      "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nUID:phone-alarm\r\nSUMMARY:Taxi\r\n"
      "DTSTART:20261221T100000Z\r\nDTEND:20261221T103000Z\r\nDALARM:20261221T095000Z;PT5M;2;Your Taxi Is Here\r\n"
      "CATEGORIES:APPOINTMENT;TRAVEL\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      "", false);
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Value("SELECT RmnTitle FROM EventReminder WHERE RMNEVN_ID = '" + ID + "'"), "Your Taxi Is Here");
  EXPECT_EQ(Column(ID, "EvnType"), "APPOINTMENT,TRAVEL");
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
  EXPECT_NE(Out.find("\r\nCATEGORIES:APPOINTMENT,TRAVEL\r\n"), std::string::npos) << Out;
  VersitUnit::TvCalendar Back;
  ASSERT_TRUE(Back.SetVersit(Out));
  ASSERT_EQ(Back.Objects.size(), 1u);
  ASSERT_EQ(Back.Objects[0]->Alarms.size(), 1u);
  EXPECT_EQ(Back.Objects[0]->Alarms[0].Title, "Your Taxi Is Here");
  // And in the phone's own form again.
  const std::string V10 = GWVersitUnit::GWTovCalendar(Events, ID, ";VERSION=1.0");
  EXPECT_NE(V10.find("\r\nCATEGORIES:APPOINTMENT;TRAVEL\r\n"), std::string::npos) << V10;
  EXPECT_NE(V10.find("\r\nDALARM:20261221T095000Z;;;Your Taxi Is Here\r\n"), std::string::npos) << V10;
}

TEST_F(EventStoreTest, ARuleOfHoursComesBackAndIsListed) {
  const std::string Text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:hours-1\r\nSUMMARY:Watch\r\n"
      "DTSTART:20240105T000000Z\r\nDTEND:20240105T010000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=6;COUNT=4\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", Text, "", false).empty());
  const std::string ID = EventOf("hours-1");
  const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
  EXPECT_NE(Out.find("\r\nRRULE:FREQ=HOURLY;INTERVAL=6;COUNT=4\r\n"), std::string::npos) << Out;
  const int32_t Day = SystemUnit::GregorianToJD(rtl::EncodeDate(2024, 1, 5));
  const std::string Interval = std::to_string(Day - 1) + "-" + std::to_string(Day + 1) + ";;;;";
  std::string List = GWHelperUnit::GetAllIntervalEventsCore(GroupID, Interval, "", "", S, -1, 3);
  CalendarCore::TResultFields F;
  ASSERT_TRUE(CalendarCore::GetResultFieldsResultLines(List, F, false)) << List;
  std::vector<double> Starts;
  for (const std::string& Row : CalendarCore::ResultValueLines(List))
    if (rtl::Trim(CalendarCore::GetFieldResult(Row, "EVN_ID", F)) == ID)
      Starts.push_back(SystemUnit::JDToGregorian(std::stoi(CalendarCore::GetFieldResult(Row, "EvnStartDate", F))) +
                       std::stoi(CalendarCore::GetFieldResult(Row, "EvnStartTime", F)) / 1440.0);
  ASSERT_EQ(Starts.size(), 4u) << List;
  for (size_t I = 1; I < Starts.size(); ++I) EXPECT_NEAR(Starts[I] - Starts[I - 1], 0.25, 1e-6);
}

}  // namespace
