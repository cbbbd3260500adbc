/*
 * Each test parses iCalendar text into a TvCalendar, writes it with vCalendarToXML, parses the XML
 * again and checks elements by tag or path. The second argument of the writer picks the ActiveSync
 * form (true) or the plain form (false), and the EASP_ flags change details of either. The writer
 * works on the calendar it is given and may add to it, so several tests check the calendar after
 * the call, and others build a new one for each form. Tests whose results depend on local time or
 * today's date set the machine's zone through ScopedZone first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitConvert.h"
#include "testsupport/ScopedZone.h"

using namespace VersitConvertUnit;
using namespace VersitTypes;
using VersitUnit::TvCalendar;
using VersitUnit::TvCalendarObject;
using XMLUnit::TXMLObject;

namespace {

using testsupport::ScopedZone;

const char* const kHead = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
const char* const kTail = "END:VCALENDAR\r\n";

/// A calendar of the given objects' text.
void Load(TvCalendar& C, const std::string& Body) {
  // A failed ASSERT leaves only Load, not the test that called it, so the test body still runs on
  // after a text that did not parse.
  ASSERT_TRUE(C.SetVersit(kHead + Body + kTail));
  ASSERT_FALSE(C.Objects.empty());
}

/// The root element of an XML text (the document keeps it alive).
TXMLObject* RootOf(TXMLObject& Doc, const std::string& Text) {
  // EXPECT rather than ASSERT, because a fatal assertion needs a void function and this one
  // returns a pointer.
  EXPECT_TRUE(Doc.ParseXML(Text)) << Text;
  // Top-level nodes without a tag name are skipped, so the first named child counts as the root.
  for (auto& C : Doc.Children)
    if (!C->XMLTagName.empty()) return C.get();
  ADD_FAILURE() << "no element in: " << Text;
  // A static element keeps the returned pointer valid after the failure is recorded, so callers
  // can dereference it without a null check.
  static TXMLObject Empty;
  return &Empty;
}

// Tag names of the direct children in document order, prefix included. Comparing the whole list
// therefore catches a missing, added or reordered element, which path lookups alone would not.
std::vector<std::string> Tags(const TXMLObject& E) {
  std::vector<std::string> R;
  for (const auto& C : E.Children)
    if (!C->XMLTagName.empty()) R.push_back(C->XMLTagName);
  return R;
}

std::string Day(int Y, int M, int D) {
  // Eight digits and the terminating zero need 9 bytes; snprintf cuts anything beyond the 16.
  char B[16];
  std::snprintf(B, sizeof B, "%04d%02d%02d", Y, M, D);
  return B;
}

/// yyyymmdd of a day number.
std::string DayOf(double N) {
  int Y, M, D;
  rtl::DecodeDate(N, Y, M, D);
  return Day(Y, M, D);
}

}  // namespace

TEST(VersitCalendarXMLWrite, EmptyAndFreeBusy) {
  TvCalendar Empty;
  // With no object to write, both forms give an empty string rather than an empty root element.
  EXPECT_EQ(vCalendarToXML(Empty, true, 0), "");
  EXPECT_EQ(vCalendarToXML(Empty, false, 0), "");
  TvCalendar FB;
  Load(FB, "BEGIN:VFREEBUSY\r\nUID:fb\r\nEND:VFREEBUSY\r\n");
  ASSERT_EQ(FB.Objects[0]->Type_, vctFreeBusy);
  // Free/busy objects have no plain form, so the result is empty here, while the ActiveSync form
  // does write them.
  EXPECT_EQ(vCalendarToXML(FB, false, 0), "");
  EXPECT_NE(vCalendarToXML(FB, true, 0), "");
}

TEST(VersitCalendarXMLWrite, ActiveSyncEvent) {
  ScopedZone Zone("Europe/Prague");
  TvCalendar C;
  // The input is chosen for its edge cases: a UID of 80 characters, longer than the 64 written
  // without EASP_New, an ampersand that must survive escaping, and a second attendee with neither
  // a name nor a role.
  Load(C, "BEGIN:VEVENT\r\nUID:" + std::string(80, 'u') + "\r\nSUMMARY:Review & plan\r\n"
          "DTSTART:20130501T080000Z\r\nDTEND:20130501T090000Z\r\nLAST-MODIFIED:20130401T100000Z\r\n"
          "LOCATION:Room 4\r\nDESCRIPTION:Agenda\r\nCATEGORIES:Work,Plans\r\nCLASS:CONFIDENTIAL\r\n"
          "ORGANIZER;CN=Boss:mailto:boss@example.com\r\n"
          "ATTENDEE;CN=Ann;ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
          "ATTENDEE;PARTSTAT=TENTATIVE:mailto:bob@example.com\r\nSTATUS:CONFIRMED\r\nTRANSP:TRANSPARENT\r\n"
          "END:VEVENT\r\n");
  const std::string Text = vCalendarToXML(C, true, 0);
  TXMLObject Doc;
  TXMLObject* R = RootOf(Doc, Text);
  EXPECT_EQ(R->XMLTagName, "ApplicationData");
  EXPECT_EQ(R->Attribute("xmlns:Cal"), "urn:Cal");
  EXPECT_EQ(R->Attribute("xmlns:AirSyncBase"), "urn:AirSyncBase");
  EXPECT_EQ(Tags(*R), (std::vector<std::string>{"Cal:Categories", "Cal:Sensitivity", "Cal:TimeZone",
                                                "Cal:OrganizerEmail", "Cal:Location", "Cal:DTStamp", "Cal:UID",
                                                "Cal:Start", "Cal:End", "Cal:AllDayEvent", "Cal:BusyStatus",
                                                "Cal:MeetingStatus", "Cal:Subject", "Cal:Body", "Cal:Attendees"}));
  // The event has two categories, Work and Plans; the path returns the first match.
  EXPECT_EQ(R->XPath("Cal:Categories/Category"), "Work");
  EXPECT_EQ(R->XPath("Cal:Sensitivity"), "3");
  // Without EASP_New the UID is cut from 80 characters to 64.
  EXPECT_EQ(R->XPath("Cal:UID"), std::string(64, 'u'));
  EXPECT_EQ(R->XPath("Cal:OrganizerEmail"), "boss@example.com");
  EXPECT_EQ(R->XPath("Cal:Start"), "20130501T080000Z");
  EXPECT_EQ(R->XPath("Cal:End"), "20130501T090000Z");
  EXPECT_EQ(R->XPath("Cal:DTStamp"), "20130401T100000Z");
  EXPECT_EQ(R->XPath("Cal:AllDayEvent"), "0");
  // TRANSP:TRANSPARENT gives 0, even though the event is also confirmed.
  EXPECT_EQ(R->XPath("Cal:BusyStatus"), "0");
  EXPECT_EQ(R->XPath("Cal:MeetingStatus"), "3");
  EXPECT_EQ(R->XPath("Cal:Subject"), "Review & plan");
  // The machine's zone was added to the calendar and written.
  ASSERT_EQ(C.TimeZones.size(), 1u);
  // The expected value is computed from the zone now stored in the calendar, so the test needs no
  // literal copy of the encoded zone.
  EXPECT_EQ(R->XPath("Cal:TimeZone"), ConvertvTimeZoneToTimeZone(C.TimeZones[0]));
  // Child finds an element by its name without the prefix: this one is written as Cal:Attendees. A
  // null result from Child therefore says more than a failed lookup of one prefixed name.
  TXMLObject* Attendees = R->Child("Attendees");
  ASSERT_NE(Attendees, nullptr);
  ASSERT_EQ(Attendees->Children.size(), 2u);
  EXPECT_EQ(Attendees->Children[0]->XPath("Email"), "ann@example.com");
  EXPECT_EQ(Attendees->Children[0]->XPath("Name"), "Ann");
  // Bob has no CN parameter, so the address stands in as the name.
  EXPECT_EQ(Attendees->Children[1]->XPath("Name"), "bob@example.com");
  EXPECT_EQ(Attendees->Children[0]->Child("AttendeeType"), nullptr);  // only with EASP_New or EASP_Out

  // EASP_New: the whole UID, a typed body, attendee type and status.
  const std::string New = vCalendarToXML(C, true, EASP_New);
  // The same calendar is converted again, now with the zone that the first call added. Each result
  // gets its own document because the root pointers refer into it.
  TXMLObject Doc2;
  TXMLObject* N = RootOf(Doc2, New);
  EXPECT_EQ(N->XPath("Cal:UID"), std::string(80, 'u'));
  EXPECT_EQ(N->Child("Body")->XMLTagName, "AirSyncBase:Body");
  EXPECT_EQ(N->XPath("AirSyncBase:Body/Type"), "1");
  EXPECT_EQ(N->XPath("AirSyncBase:Body/Data"), "Agenda");
  EXPECT_EQ(N->XPath("AirSyncBase:NativeBodyType"), "1");
  TXMLObject* A = N->Child("Attendees");
  // Ann's ROLE=OPT-PARTICIPANT gives type 2 and her PARTSTAT=ACCEPTED gives status 3. Bob has no
  // ROLE and gets type 1.
  EXPECT_EQ(A->Children[0]->XPath("AttendeeType"), "2");
  EXPECT_EQ(A->Children[0]->XPath("Status"), "3");
  EXPECT_EQ(A->Children[1]->XPath("AttendeeType"), "1");
  EXPECT_EQ(A->Children[1]->XPath("Status"), "5");

  // EASP_Out: unprefixed sensitivity 2 and Undisclosed.
  const std::string Out = vCalendarToXML(C, true, EASP_Out);
  TXMLObject Doc3;
  TXMLObject* O = RootOf(Doc3, Out);
  // Undisclosed comes right after the categories at index 0 and pushes the sensitivity to index 2.
  // CLASS:CONFIDENTIAL is written as 2 here, not as the 3 of the call without flags.
  EXPECT_EQ(Tags(*O)[1], "Undisclosed");
  EXPECT_EQ(Tags(*O)[2], "Sensitivity");
  EXPECT_EQ(O->XPath("Sensitivity"), "2");
}

TEST(VersitCalendarXMLWrite, MeetingRequest) {
  TvCalendar C;
  Load(C, "BEGIN:VEVENT\r\nUID:abc\r\nSUMMARY:s\r\nDTSTART:20130501T080000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n"
          "RECURRENCE-ID:20130502T080000Z\r\nEND:VEVENT\r\n");
  TXMLObject Doc;
  TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, EASP_Inv));
  EXPECT_EQ(R->XMLTagName, "Email:MeetingRequest");
  EXPECT_EQ(R->Child("Subject"), nullptr);
  EXPECT_EQ(R->Child("MeetingStatus"), nullptr);
  // The UID is not written as an element of its own; it travels inside GlobalObjId, which is
  // unpacked below.
  EXPECT_EQ(R->Child("UID"), nullptr);
  const std::string Id = Base64::Base64Decode(R->XPath("Email:GlobalObjId"));
  // The 52 bytes are a 40-byte header, the 8 letters of vCal-Uid and a 4-byte number; then come
  // the 3 bytes of the UID and a closing zero. This must be an ASSERT, since substr throws when
  // its start lies past the end of a shorter string.
  ASSERT_EQ(Id.size(), 52u + 3 + 1);
  EXPECT_EQ(Id.substr(0, 4), std::string("\x04\x00\x00\x00", 4));
  // A little-endian length of what follows: 0x10 is 16, that is 8 + 4 for the marker and its
  // number, 3 for "abc" and 1 for the closing zero. A longer UID changes this value too.
  EXPECT_EQ(Id.substr(36, 4), std::string("\x10\x00\x00\x00", 4));
  // The literal is split before "abc" because a, b and c are hex digits and would otherwise be
  // read as part of the last \x escape. The explicit length 16 keeps the embedded zeros, at which
  // a plain C string would end.
  EXPECT_EQ(Id.substr(40), std::string("vCal-Uid\x01\x00\x00\x00" "abc\x00", 16));
  // Recurrence inside Recurrences, then the trailer.
  EXPECT_EQ(R->XPath("Email:Recurrences/Email:Recurrence/RecurrenceType"), "0");
  EXPECT_EQ(R->XPath("RecurrenceId"), "2013-05-02T08:00:00.000Z");
  EXPECT_EQ(R->XPath("InstanceType"), "2");
  EXPECT_EQ(R->XPath("ResponseRequested"), "1");
}

TEST(VersitCalendarXMLWrite, AllDayEventInEveryForm) {
  ScopedZone Zone("Europe/Prague");
  // Builds the same one-day event anew for each form, so that nothing one conversion stores in its
  // calendar can affect the next. DTEND is exclusive in iCalendar: the 18th means that the 17th is
  // the last day.
  auto Make = [](TvCalendar& C) {
    Load(C, "BEGIN:VEVENT\r\nUID:d\r\nDTSTART;VALUE=DATE:20130117\r\nDTEND;VALUE=DATE:20130118\r\n"
            "DESCRIPTION:body\r\nEND:VEVENT\r\n");
  };
  {
    TvCalendar C;
    Make(C);
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, false, 0));
    EXPECT_EQ(R->XMLTagName, "appointment");
    EXPECT_EQ(R->XPath("Start"), "20130117");
    // The plain form names the last day itself, so the exclusive end of the 18th is written as the
    // 17th.
    EXPECT_EQ(R->XPath("End"), "20130117");
    EXPECT_EQ(R->XPath("AllDayEvent"), "1");
    EXPECT_EQ(R->XPath("Sequence"), "0");
    EXPECT_EQ(R->XPath("Body"), "body");
    EXPECT_EQ(R->Child("TimeZone"), nullptr);
  }
  {
    TvCalendar C;
    Make(C);
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, 0));
    // Midnight in Prague in January is UTC+1, hence 23:00Z on the day before. The end keeps its
    // exclusive meaning here: midnight of the 18th becomes 23:00Z on the 17th.
    EXPECT_EQ(R->XPath("Cal:Start"), "20130116T230000Z");
    EXPECT_EQ(R->XPath("Cal:End"), "20130117T230000Z");
    EXPECT_EQ(R->XPath("Cal:AllDayEvent"), "1");
    EXPECT_EQ(R->Child("TimeZone"), nullptr);  // an all-day start takes no zone
  }
  {
    TvCalendar C;
    Make(C);
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, EASP_Out));
    // With EASP_Out the same midnights are written as local time, without a Z and without the
    // shift to UTC.
    EXPECT_EQ(R->XPath("Cal:Start"), "20130117T000000");
    EXPECT_EQ(R->XPath("Cal:End"), "20130118T000000");
  }
  {
    // A body under EASP_New is not written in plain mode.
    TvCalendar C;
    Make(C);
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, false, EASP_New));
    EXPECT_EQ(R->Child("Body"), nullptr);
  }
  {
    // A day ending a timed start is no all-day end: it is written as it
    // stands, and synced back and forth it stays.
    // The same of a time ending an all-day start.
    for (const char* Times : {"DTSTART:20130117T100000\r\nDTEND;VALUE=DATE:20130119",
                              "DTSTART;VALUE=DATE:20130117\r\nDTEND:20130119T100000"}) {
      TvCalendar C;
      Load(C, "BEGIN:VEVENT\r\nUID:m\r\n" + std::string(Times) + "\r\nEND:VEVENT\r\n");
      std::string Synced = vCalendarToXML(C, false, 0);
      TXMLObject First;
      const std::string End = RootOf(First, Synced)->XPath("End");
      // Still the 19th: the step back by one day applies when both start and end are dates, not
      // when just one of them is. Only the day is compared, as the second case also has a time.
      EXPECT_EQ(End.substr(0, 8), "20130119") << Times;
      // Several rounds expose a drift that one would barely show: an end losing a day on each sync
      // would stand at the 16th after three.
      for (int Round = 0; Round < 3; ++Round) {
        TvCalendar Back;
        Back.SetVersit(XMLTovCalendar(Synced, false, 0, nullptr, false, nullptr, {}));
        Synced = vCalendarToXML(Back, false, 0);
        TXMLObject Doc;
        EXPECT_EQ(RootOf(Doc, Synced)->XPath("End"), End) << Times << " " << Round;
      }
    }
  }
}

TEST(VersitCalendarXMLWrite, TasksAsEventsSpanToToday) {
  ScopedZone Zone("UTC");
  // Under UTC the local day and the day of the Z times built below are the same, so the expected
  // dates need no zone shift.
  const double Today = std::trunc(rtl::Date());
  // Writes a task as a calendar event, checks what the cases have in common and hands back the
  // start day, the end day and the location. The first 8 characters of a time are its yyyymmdd.
  auto Span = [&](const std::string& Body, std::string& Start, std::string& End, std::string& Location) {
    TvCalendar C;
    Load(C, "BEGIN:VTODO\r\nUID:t\r\n" + Body + "END:VTODO\r\n");
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, EASP_Task));
    EXPECT_EQ(R->XMLTagName, "ApplicationData");
    // With EASP_Task the root carries no namespace declarations, unlike the event root checked in
    // ActiveSyncEvent.
    EXPECT_TRUE(R->Attributes.empty());
    EXPECT_EQ(R->XPath("Cal:AllDayEvent"), "1");
    EXPECT_EQ(R->XPath("Cal:BusyStatus"), "1");
    Start = R->XPath("Cal:Start").substr(0, 8);
    End = R->XPath("Cal:End").substr(0, 8);
    Location = R->XPath("Cal:Location");
  };
  std::string S, E, L;
  // Overdue: from its start to today, ending tomorrow.
  Span("DTSTART:" + DayOf(Today - 5) + "T090000Z\r\nDUE:" + DayOf(Today - 1) + "T090000Z\r\nPRIORITY:2\r\n"
       "PERCENT-COMPLETE:40\r\nSTATUS:IN-PROCESS\r\nLOCATION:Room 4\r\n", S, E, L);
  EXPECT_EQ(S, DayOf(Today - 5));
  // The due date was yesterday, but an unfinished task stretches to today. The end is exclusive,
  // so it reads tomorrow.
  EXPECT_EQ(E, DayOf(Today + 1));
  // The location is put together from the percentage, a word for the priority (2 gives High) and
  // the task's own location.
  EXPECT_EQ(L, "40% High Room 4");
  // Completed today, started last week: last week to today.
  Span("DTSTART:" + DayOf(Today - 7) + "T090000Z\r\nCOMPLETED:" + DayOf(Today) + "T080000Z\r\n"
       "STATUS:COMPLETED\r\nPERCENT-COMPLETE:100\r\n", S, E, L);
  EXPECT_EQ(S, DayOf(Today - 7));
  EXPECT_EQ(E, DayOf(Today + 1));
  // No PRIORITY counts as Medium, and without a LOCATION the separating space remains at the end.
  EXPECT_EQ(L, "100% Medium ");
  // Completed before its start: the completion day only.
  Span("DTSTART:" + DayOf(Today + 3) + "T090000Z\r\nCOMPLETED:" + DayOf(Today - 2) + "T080000Z\r\n"
       "STATUS:COMPLETED\r\n", S, E, L);
  // The planned start, three days ahead, is dropped, since it would put the start after the end.
  // The event covers the completion day, with the day after as its exclusive end.
  EXPECT_EQ(S, DayOf(Today - 2));
  EXPECT_EQ(E, DayOf(Today - 1));
}

TEST(VersitCalendarXMLWrite, PlainAndActiveSyncTask) {
  ScopedZone Zone("Europe/Prague");
  TvCalendar C;
  Load(C, "BEGIN:VTODO\r\nUID:t\r\nSUMMARY:Do it\r\nDTSTART:20130501T080000Z\r\nPRIORITY:8\r\n"
          "STATUS:COMPLETED\r\nCOMPLETED:20130502T100000Z\r\nPERCENT-COMPLETE:100\r\n"
          "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VTODO\r\n");
  {
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, EASP_Out));
    EXPECT_EQ(R->Attribute("xmlns:Tasks"), "urn:Tasks");
    // PRIORITY:8 lies at the low end of the iCalendar scale, where 1 is the highest, and gives 0.
    EXPECT_EQ(R->XPath("Tasks:Importance"), "0");
    EXPECT_EQ(R->XPath("Status"), "2");
    EXPECT_EQ(R->XPath("Tasks:PercentComplete"), "100");
    // Wall-clock digits with a Z, and the real UTC moment.
    EXPECT_EQ(R->XPath("Tasks:StartDate"), "2013-05-01T10:00:00.000Z");
    EXPECT_EQ(R->XPath("Tasks:UTCStartDate"), "2013-05-01T08:00:00.000Z");
    // The due defaults to the start.
    EXPECT_EQ(R->XPath("Tasks:UTCDueDate"), "2013-05-01T08:00:00.000Z");
    // Completed at 10:00Z, which is 12:00 on a Prague clock in May (UTC+2). Like StartDate, this
    // carries local digits in spite of the Z.
    EXPECT_EQ(R->XPath("Tasks:DateCompleted"), "2013-05-02T12:00:00.000Z");
    EXPECT_EQ(R->XPath("Tasks:Complete"), "1");
    EXPECT_EQ(R->XPath("Tasks:ReminderSet"), "1");
    // The reminder is in real UTC: the start at 08:00Z less 15 minutes. Taking it from the local
    // StartDate would make it two hours late.
    EXPECT_EQ(R->XPath("Tasks:ReminderTime"), "2013-05-01T07:45:00.000Z");
    // The task has no LOCATION, yet the element is written, and with the Tasks prefix.
    EXPECT_EQ(R->Child("Location")->XMLTagName, "Tasks:Location");
  }
  {
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, false, 0));
    EXPECT_EQ(R->XMLTagName, "task");
    // The plain form keeps the UTC time as it was given, without the local digits used above.
    EXPECT_EQ(R->XPath("StartDate"), "20130501T080000Z");
    EXPECT_EQ(R->XPath("ReminderSet"), "1");
    EXPECT_EQ(R->XPath("ReminderOptions"), "4");
    EXPECT_EQ(R->XPath("ReminderMinutesBeforeStart"), "15");
  }
  {
    // Without EASP_Out and outside a private folder: no reminder.
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, 0));
    EXPECT_EQ(R->Child("ReminderSet"), nullptr);
    // IsPrivate alone brings the reminder back, without EASP_Out. The callback stays null: the
    // data can be passed without one.
    TReminderCallbackData Data;
    Data.IsPrivate = true;
    TXMLObject Doc2;
    TXMLObject* P = RootOf(Doc2, vCalendarToXML(C, true, 0, nullptr, &Data));
    EXPECT_EQ(P->XPath("Tasks:ReminderSet"), "1");
  }
}

namespace {

// Stands in for the lookup of a series' next occurrence. It leaves a mark in ItemID, so the test
// can tell that the writer really called it.
double NextStart(TReminderCallbackData* Data) {
  Data->ItemID = "called";
  // Times are fractions of a day, so 10:00 is 10 / 24.0. Both numbers as integers would give 0,
  // and with it midnight.
  return rtl::EncodeDate(2013, 6, 3) + 10 / 24.0;
}

}  // namespace

TEST(VersitCalendarXMLWrite, DismissedReminders) {
  ScopedZone Zone("UTC");
  const std::string Alarm =
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nX-MOZ-LASTACK:20130501T080000Z\r\nEND:VALARM\r\n";
  {
    TvCalendar C;
    Load(C, "BEGIN:VEVENT\r\nUID:e\r\nDTSTART:20130501T100000Z\r\n" + Alarm + "END:VEVENT\r\n");
    // If parsing did not yield an acknowledged alarm, one is set by hand, so the check concerns
    // the writer and not how X-MOZ-LASTACK is read. A LastAck of 0 means not acknowledged.
    if (C.Objects[0]->Alarms.empty() || C.Objects[0]->Alarms[0].LastAck == 0) {
      C.Objects[0]->Alarms.resize(1);
      C.Objects[0]->Alarms[0].Trigger = -15 / 1440.0;
      C.Objects[0]->Alarms[0].LastAck = rtl::EncodeDate(2013, 5, 1) + 8 / 24.0;
    }
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, EASP_Out));
    EXPECT_EQ(R->XPath("Cal:Reminder"), "15");
    // A single event has no later occurrence to remind of, so the acknowledged alarm keeps its 15
    // minutes but gets the marker as its due time.
    EXPECT_EQ(R->XPath("ReminderDueBy"), kEASDismissedReminder);
  }
  {
    TvCalendar C;
    Load(C, "BEGIN:VEVENT\r\nUID:e\r\nDTSTART:20130501T100000Z\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n");
    TvAlarm A;
    A.Action = aaDisplay;
    // A relative trigger is a signed fraction of a day: 15 of 1440 minutes, negative for before
    // the start.
    A.Trigger = -15 / 1440.0;
    A.LastAck = rtl::EncodeDate(2013, 5, 1);
    C.Objects[0]->Alarms = {A};
    TReminderCallbackData Data;
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, EASP_Out, NextStart, &Data));
    EXPECT_EQ(Data.ItemID, "called");
    // For an acknowledged series the due time moves on to the occurrence given by the callback: 3
    // June 10:00 less 15 minutes is 09:45.
    EXPECT_EQ(R->XPath("ReminderDueBy"), "20130603T094500Z");
  }
  {
    // An absolute alarm far in the future is the dismissed marker.
    TvCalendar C;
    Load(C, "BEGIN:VEVENT\r\nUID:e\r\nDTSTART:20130501T100000Z\r\nEND:VEVENT\r\n");
    TvAlarm A;
    A.Trigger = 950000;
    C.Objects[0]->Alarms = {A};
    TvAlarm B;
    B.Trigger = rtl::EncodeDate(2013, 5, 1) + 9 / 24.0;
    // The first alarm's absolute trigger becomes 0 for an event (a reminder at the start).
    C.Objects[0]->Alarms.push_back(B);
    TXMLObject Doc;
    TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, EASP_Out));
    // The writer changes the alarm in the calendar itself, not just its output.
    EXPECT_EQ(C.Objects[0]->Alarms[0].Trigger, 0);
    EXPECT_EQ(R->XPath("Cal:Reminder"), "0");
    // The due time comes from the second alarm, set to 09:00 on 1 May, while the reminder minutes
    // above come from the first.
    EXPECT_EQ(R->XPath("ReminderDueBy"), "20130501T090000Z");
  }
}

TEST(VersitCalendarXMLWrite, RecurrenceAndExceptions) {
  ScopedZone Zone("UTC");
  TvCalendar C;
  // A weekly series on Wednesdays (the rule names no day), one deleted date
  // and two modified occurrences.
  Load(C, "BEGIN:VEVENT\r\nUID:w\r\nSUMMARY:Weekly\r\nDTSTART:20130501T100000Z\r\nDTEND:20130501T110000Z\r\n"
          "RRULE:FREQ=WEEKLY;UNTIL=20130731\r\nEXDATE:20130508T100000Z\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID:20130515T100000Z\r\nSUMMARY:Moved\r\n"
          "DTSTART:20130516T140000Z\r\nDTEND:20130516T150000Z\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:w\r\nRECURRENCE-ID:20130522T100000Z\r\nSUMMARY:Other room\r\nLOCATION:B\r\n"
          "DTSTART:20130522T100000Z\r\nDTEND:20130522T110000Z\r\nEND:VEVENT\r\n");
  ASSERT_EQ(C.Objects.size(), 3u);
  ASSERT_EQ(C.Objects[0]->Recurrence.Type_, rtWeekly);
  // Clearing the weekday mask makes the writer work out the day from the start date, whatever the
  // parser had filled in.
  C.Objects[0]->Recurrence.Day = 0;
  // Kept as a raw pointer to check identity after the call: the same object must be back in its
  // place, not a copy of it.
  TvCalendarObject* Second = C.Objects[1].get();
  const std::string Text = vCalendarToXML(C, true, 0);
  // The occurrences are back in their calendar, with it as their parent.
  ASSERT_EQ(C.Objects.size(), 3u);
  EXPECT_EQ(C.Objects[1].get(), Second);
  EXPECT_EQ(Second->ParentObject, &C);
  EXPECT_EQ(C.Objects[0]->Recurrence.Day, 8);  // stored into the rule
  TXMLObject Doc;
  TXMLObject* R = RootOf(Doc, Text);
  EXPECT_EQ(R->XPath("Cal:Recurrence/RecurrenceType"), "1");
  // The mask has one bit per weekday, from Sunday = 1: Monday 2, Tuesday 4, Wednesday 8. 1 May
  // 2013 is a Wednesday.
  EXPECT_EQ(R->XPath("Cal:Recurrence/DayOfWeekMask"), "8");
  EXPECT_EQ(R->XPath("Cal:Recurrence/Interval"), "1");
  // An all-day until is the end of that day.
  EXPECT_EQ(R->XPath("Cal:Recurrence/Until"), "20130731T235959Z");
  // Read back (an end of that time) and written again, it stays on its day,
  // sync after sync (in the time of the item's zone from the first sync on).
  std::string Synced = Text;
  for (int Round = 0; Round < 3; ++Round) {
    // Each round reads the previous round's output, so a shift of the end by a zone offset or a
    // day would add up and show.
    TvCalendar Back;
    Back.SetVersit(XMLTovCalendar(Synced, true, 0, nullptr, false, nullptr, {}));
    Synced = vCalendarToXML(Back, true, 0);
    TXMLObject SyncedDoc;
    EXPECT_EQ(RootOf(SyncedDoc, Synced)->XPath("Cal:Recurrence/Until"), "20130731T235959") << Round;
  }
  TXMLObject* Ex = R->Child("Exceptions");
  ASSERT_NE(Ex, nullptr);
  ASSERT_EQ(Tags(*Ex), (std::vector<std::string>{"Exception", "Exception", "Exception"}));
  // Deleted dates come before the modified occurrences.
  EXPECT_EQ(Ex->Children[0]->XPath("IsDeleted"), "1");
  EXPECT_EQ(Ex->Children[0]->XPath("ExceptionStartTime"), "20130508T100000Z");
  TXMLObject* Moved = Ex->Children[1].get();
  EXPECT_EQ(Moved->XPath("IsDeleted"), "0");
  // ExceptionStartTime names the slot in the series that is replaced, from RECURRENCE-ID, while
  // Start gives the new time. Here the 15th was moved to the 16th, and mixing them up would lose
  // the link to the series.
  EXPECT_EQ(Moved->XPath("ExceptionStartTime"), "20130515T100000Z");
  EXPECT_EQ(Moved->XPath("Cal:Subject"), "Moved");
  EXPECT_EQ(Moved->XPath("Cal:Start"), "20130516T140000Z");
  EXPECT_EQ(Moved->Child("TimeZone"), nullptr);
  EXPECT_EQ(Ex->Children[2]->XPath("Cal:Location"), "B");

  // Plain mode: deleted dates as ExcludeDate, the pattern in the root.
  TXMLObject Doc2;
  // This second conversion needs the occurrences that the first one put back; without them there
  // would be no Exception below.
  TXMLObject* P = RootOf(Doc2, vCalendarToXML(C, false, 0));
  EXPECT_EQ(P->XPath("IsRecurring"), "1");
  EXPECT_EQ(P->XPath("RecurrenceType"), "1");
  EXPECT_EQ(P->XPath("PatternStartDate"), "20130501T100000Z");
  // The end of the series stays a bare date here, where the ActiveSync form expands it to the last
  // second of the day.
  EXPECT_EQ(P->XPath("PatternEndDate"), "20130731");
  EXPECT_EQ(P->XPath("Exceptions/ExcludeDate"), "20130508T100000Z");
  EXPECT_EQ(P->XPath("Exceptions/Exception/Subject"), "Moved");
}

TEST(VersitCalendarXMLWrite, JournalAndAttachments) {
  TvCalendar C;
  Load(C, "BEGIN:VJOURNAL\r\nUID:j\r\nSUMMARY:Call\r\nDTSTART:20130501T100000Z\r\nX-OUTLOOK-TYPE:Phone call\r\n"
          "X-OUTLOOK-COMPANIES:Acme\r\nLOCATION:ignored\r\nATTACH:http://example.com/a\r\nEND:VJOURNAL\r\n");
  TXMLObject Doc;
  TXMLObject* R = RootOf(Doc, vCalendarToXML(C, true, EASP_Out));
  EXPECT_EQ(R->Attribute("xmlns:Journal"), "urn:Journal");
  EXPECT_EQ(R->XPath("Journal:OutlookType"), "Phone call");
  EXPECT_EQ(R->XPath("Journal:OutlookCompany"), "Acme");
  EXPECT_EQ(R->Child("Location"), nullptr);
  EXPECT_EQ(R->Child("AllDayEvent"), nullptr);
  // The attachment is checked only if the parser kept the ATTACH line, so the test does not depend
  // on that.
  if (!C.Objects[0]->Attachments.empty()) {
    EXPECT_EQ(R->XPath("Attachments/Attachment/Type"), "0");
    EXPECT_EQ(R->XPath("Attachments/Attachment/Value"), "http://example.com/a");
  }
}

// The plain form writes a series in the machine's time: a weekly rule of a
// zone whose day differs there at the start moves its weekdays with it, so
// that the client's occurrences fall on the same moments. (Tuesday and
// Thursday 08:00 in Sydney are Monday and Wednesday evening in Berlin.)
TEST(VersitCalendarXMLWrite, PlainSeriesOfAnotherZonesDayMovesItsWeekdays) {
  ScopedZone Zone("Europe/Berlin");
  // The text is placed inside the VCALENDAR that Load builds, so the file must hold bare
  // components without a wrapper of its own. Binary mode leaves its line ends untouched.
  std::ifstream F(std::string(TEST_DATA_DIR) + "/zones/Australia_Sydney.compact.ics", std::ios::binary);
  std::stringstream Sydney;
  Sydney << F.rdbuf();
  for (const bool SameDay : {false, true}) {
    SCOPED_TRACE(SameDay ? "same day" : "Sydney's day");
    TvCalendar C;
    // 5 January 2027 is a Tuesday in Sydney, matching BYDAY. At 08:00 it is still Monday in
    // Berlin; at 20:00 both cities share the day, so the mask must stay as it is.
    Load(C, Sydney.str() + "BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:Standup\r\nDTSTART;TZID=Australia/Sydney:20270105T" +
                (SameDay ? "200000" : "080000") + "\r\nDURATION:PT30M\r\nRRULE:FREQ=WEEKLY;BYDAY=TU,TH;COUNT=6\r\n"
                "END:VEVENT\r\n");
    TXMLObject Doc;
    TXMLObject* P = RootOf(Doc, vCalendarToXML(C, false, 0));
    // 08:00 in Sydney (UTC+11) is 22:00 the evening before in Berlin.
    EXPECT_EQ(P->XPath("Start"), SameDay ? "20270105T100000" : "20270104T220000");
    // Tuesday 4 and Thursday 16 make 20. One day earlier halves each bit: Monday 2 and Wednesday 8
    // make 10. The shifted mask goes to the output alone, unlike a weekday missing from a rule,
    // which is stored.
    EXPECT_EQ(P->XPath("DayOfWeekMask"), SameDay ? "20" : "10");  // Tue|Thu, or Mon|Wed
    // The rule of the stored item is not changed.
    EXPECT_EQ(C.Objects[0]->Recurrence.Day, 20);
  }
}
