/*
 * Runs SIF and ActiveSync item XML through XMLTovCalendar and checks the calendar that comes out.
 * The XML becomes a new item, known from the returned versit text, or is merged into a stored
 * calendar or a single occurrence handed in, which is then changed in place; an empty result means
 * that the XML was refused. The later tests also write items with vCalendarToXML and read them
 * back, to show that a sync in either form loses nothing. Tests that depend on local time fix the
 * zone with ScopedZone, and computed times are mostly compared to within a second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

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

namespace {

using testsupport::ScopedZone;

// Body holds whole components, with CRLF at the end of each line. A failed ASSERT leaves this
// helper but not the test that called it, so the test would go on with a calendar that was not
// loaded.
void Load(TvCalendar& C, const std::string& Body) {
  ASSERT_TRUE(C.SetVersit("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + Body + "END:VCALENDAR\r\n"));
  ASSERT_FALSE(C.Objects.empty());
}

/// XML read as a new item, then the versit text parsed back.
void ReadNew(TvCalendar& Out, const std::string& Xml, bool EAS, int32_t Params, bool Private = false) {
  // With neither a stored calendar nor an occurrence passed in, the returned text is the one
  // result, so it has to be parsed to get objects to look at.
  const std::string Text = XMLTovCalendar(Xml, EAS, Params, nullptr, Private, nullptr, {});
  ASSERT_FALSE(Text.empty()) << Xml;
  ASSERT_TRUE(Out.SetVersit(Text)) << Text;
  ASSERT_FALSE(Out.Objects.empty()) << Text;
}

// True below one second, 1/86400 of a day. Day fractions such as 10/24.0 have no exact binary
// form, and the texts carry whole seconds, so exact equality would be too strict for times.
bool Near(double A, double B) { return std::abs(A - B) < 1.0 / 86400; }

const double kMinute = 1.0 / 1440;

}  // namespace

TEST(VersitCalendarXMLRead, NoElementOrNoStoredObject) {
  EXPECT_EQ(XMLTovCalendar("", true, 0, nullptr, false, nullptr, {}), "");
  EXPECT_EQ(XMLTovCalendar("just text", false, 0, nullptr, false, nullptr, {}), "");
  // A stored calendar without objects gives nothing to merge into: the call returns empty text
  // instead of making a new item.
  TvCalendar Empty;
  EXPECT_EQ(XMLTovCalendar("<appointment/>", false, 0, &Empty, false, nullptr, {}), "");
}

TEST(VersitCalendarXMLRead, ItemType) {
  TvCalendar A;
  // In the plain form the root element decides the type, even beside a BusyStatus, which belongs
  // to an appointment.
  ReadNew(A, "<task><Start>20130501T100000Z</Start><BusyStatus>2</BusyStatus></task>", false, 0);
  EXPECT_EQ(A.Objects[0]->Type_, vctToDo);
  TvCalendar B;
  // The ActiveSync root has the same name for events and tasks, so the Tasks: prefix of a child
  // decides. The first child is in the namespace shared by item kinds and must not settle it.
  ReadNew(B, "<ApplicationData><AirSyncBase:Body><Type>1</Type><Data>x</Data></AirSyncBase:Body>"
             "<Tasks:Subject>s</Tasks:Subject></ApplicationData>", true, 0);
  EXPECT_EQ(B.Objects[0]->Type_, vctToDo);
  TvCalendar C;
  // Here the namespace comes from an xmlns attribute on the child instead of a prefix.
  ReadNew(C, "<ApplicationData><Subject xmlns=\"Journal:\">j</Subject></ApplicationData>", true, 0);
  EXPECT_EQ(C.Objects[0]->Type_, vctJournal);
  TvCalendar D;
  ReadNew(D, "<journal><Subject>j</Subject></journal>", false, 0);
  EXPECT_EQ(D.Objects[0]->Type_, vctJournal);
}

TEST(VersitCalendarXMLRead, MergeIntoStoredEvent) {
  TvCalendar Stored;
  Load(Stored, "BEGIN:VEVENT\r\nUID:m\r\nSUMMARY:Old\r\nCATEGORIES:Keep\r\nCLASS:CONFIDENTIAL\r\n"
               "DTSTART:20130501T100000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
               "END:VEVENT\r\n");
  // The item carries just a sensitivity and a new start. What it leaves out is the point of the
  // test: some stored fields are emptied by that and others are kept.
  const std::string Xml = "<ApplicationData><Cal:Sensitivity>2</Cal:Sensitivity><Cal:Start>20130501T110000Z</Cal:Start>"
                          "</ApplicationData>";
  ASSERT_FALSE(XMLTovCalendar(Xml, true, 0, &Stored, false, nullptr, {}).empty());
  TvCalendarObject& O = *Stored.Objects[0];
  EXPECT_EQ(O.Summary, "");          // no Subject empties it
  EXPECT_EQ(O.Categories, "Keep");   // no Categories keeps them
  // The stored event was confidential already and stays so when the client sends 2.
  EXPECT_EQ(O.Class_, vcConfidential);
  EXPECT_EQ(O.Alarms.size(), 1u);    // a shared folder keeps the alarms
  EXPECT_EQ(O.Transp, vtTRANSPARENT);  // no busy status: free
  // FindX gives -1 for a name it does not find, so the index is asserted before it is used.
  ASSERT_GE(O.FindX(kBusyStatusProperty), 0);
  EXPECT_EQ(O.X[O.FindX(kBusyStatusProperty)].Value, "free");
  // In a private folder an item without a reminder loses its alarms.
  ASSERT_FALSE(XMLTovCalendar(Xml, true, 0, &Stored, true, nullptr, {}).empty());
  EXPECT_TRUE(Stored.Objects[0]->Alarms.empty());
}

TEST(VersitCalendarXMLRead, RemindersAndDismissal) {
  // Times are compared as clock times below, so the zone must not shift them.
  ScopedZone Zone("UTC");
  TvCalendar Stored;
  Load(Stored, "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20130501T100000Z\r\nEND:VEVENT\r\n");
  TvAlarm A;
  A.Action = aaDisplay;
  A.Trigger = -5 * kMinute;
  A.LastAck = rtl::EncodeDate(2013, 5, 1);
  // Set on the object directly, so that the alarm has an acknowledgement before the merge.
  Stored.Objects[0]->Alarms = {A};
  // The client changes the reminder from 5 to 15 minutes. The stored alarm takes the new trigger
  // and keeps its LastAck; losing it could make an alarm that was already dismissed ring again.
  ASSERT_FALSE(XMLTovCalendar("<ApplicationData><Cal:Reminder>15</Cal:Reminder></ApplicationData>", true, 0, &Stored,
                              true, nullptr, {})
                   .empty());
  ASSERT_EQ(Stored.Objects[0]->Alarms.size(), 1u);
  EXPECT_TRUE(Near(Stored.Objects[0]->Alarms[0].Trigger, -15 * kMinute));
  EXPECT_EQ(Stored.Objects[0]->Alarms[0].LastAck, rtl::EncodeDate(2013, 5, 1));

  // Under EASP_Out a due-by time gives a dismissed alarm and a second one.
  TvCalendar Out;
  Load(Out, "BEGIN:VEVENT\r\nUID:r\r\nDTSTART:20130501T100000Z\r\nEND:VEVENT\r\n");
  // Two different times are given on purpose: 10 minutes before the start is 09:50, while the
  // due-by time is 09:40. The first alarm has to carry the offset and the second the moment.
  ASSERT_FALSE(XMLTovCalendar("<ApplicationData><Cal:Start>20130501T100000Z</Cal:Start><Cal:Reminder>10</Cal:Reminder>"
                              "<ReminderDueBy>20130501T094000Z</ReminderDueBy></ApplicationData>",
                              true, EASP_Out, &Out, false, nullptr, {})
                   .empty());
  const auto& Alarms = Out.Objects[0]->Alarms;
  ASSERT_EQ(Alarms.size(), 2u);
  EXPECT_TRUE(Near(Alarms[0].Trigger, -10 * kMinute));
  int Y, M, D;
  rtl::DecodeDate(Alarms[0].LastAck, Y, M, D);
  // An acknowledgement this far ahead is what marks the first alarm as dismissed.
  EXPECT_EQ(Y, 4501);
  EXPECT_EQ(Alarms[1].Action, aaDisplay);
  // The second trigger is a moment and not an offset: 9 * 60 + 40 minutes after midnight is 09:40
  // on 1 May.
  EXPECT_TRUE(Near(Alarms[1].Trigger, rtl::EncodeDate(2013, 5, 1) + (9 * 60 + 40) * kMinute));
  EXPECT_EQ(Out.Objects[0]->TimeFormat, tfUTC);

  // Plain mode: options and minutes.
  TvCalendar P;
  // ReminderSet switches the reminder on, the options choose the action, here audio, and the
  // minutes become a trigger of -30.
  ReadNew(P, "<appointment><Start>20130501T100000Z</Start><ReminderSet>1</ReminderSet><ReminderOptions>8</ReminderOptions>"
             "<ReminderMinutesBeforeStart>30</ReminderMinutesBeforeStart></appointment>", false, 0);
  ASSERT_EQ(P.Objects[0]->Alarms.size(), 1u);
  EXPECT_EQ(P.Objects[0]->Alarms[0].Action, aaAudio);
  EXPECT_TRUE(Near(P.Objects[0]->Alarms[0].Trigger, -30 * kMinute));
}

TEST(VersitCalendarXMLRead, AllDayEventsAndZones) {
  // Prague is one hour ahead of UTC in January, so 23:00Z on the 16th is midnight at the start of
  // the 17th. Under another zone the days expected below would be wrong.
  ScopedZone Zone("Europe/Prague");
  TvCalendar C;
  ReadNew(C, "<ApplicationData><Cal:Start>20130116T230000Z</Cal:Start><Cal:End>20130117T230000Z</Cal:End>"
             "<Cal:AllDayEvent>1</Cal:AllDayEvent></ApplicationData>", true, 0);
  // A negative date marks an all-day value. The end is the first day after the event: the 18th for
  // an event that fills the 17th.
  EXPECT_EQ(C.Objects[0]->DTStart, -rtl::EncodeDate(2013, 1, 17));
  EXPECT_EQ(C.Objects[0]->DTEnd, -rtl::EncodeDate(2013, 1, 18));
  // The plain end is the last day.
  TvCalendar P;
  ReadNew(P, "<appointment><Start>20130117</Start><End>20130117</End><AllDayEvent>1</AllDayEvent></appointment>", false,
          0);
  EXPECT_EQ(P.Objects[0]->DTStart, -rtl::EncodeDate(2013, 1, 17));
  // Start and end are both the 17th in the XML, so reading adds a day to get the same exclusive
  // end as above.
  EXPECT_EQ(P.Objects[0]->DTEnd, -rtl::EncodeDate(2013, 1, 18));
}

TEST(VersitCalendarXMLRead, ExceptionsReplaceStoredOccurrences) {
  ScopedZone Zone("UTC");
  TvCalendar Stored;
  // A weekly series and one occurrence of it, moved from 10:00 to 12:00. They share a UID, and
  // RECURRENCE-ID tells which date the second object replaces.
  Load(Stored, "BEGIN:VEVENT\r\nUID:s\r\nSUMMARY:Series\r\nDTSTART:20130501T100000Z\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"
               "BEGIN:VEVENT\r\nUID:s\r\nRECURRENCE-ID:20130508T100000Z\r\nSUMMARY:Old\r\nDTSTART:20130508T120000Z\r\n"
               "END:VEVENT\r\n");
  ASSERT_EQ(Stored.Objects.size(), 2u);
  // The exception names the same date as the stored occurrence, so it must replace that object and
  // not add a third. It has no UID of its own.
  const std::string Xml =
      "<ApplicationData><Cal:Subject>Series</Cal:Subject><Cal:Start>20130501T100000Z</Cal:Start>"
      "<Cal:Recurrence><RecurrenceType>1</RecurrenceType><Interval>1</Interval></Cal:Recurrence><Cal:Exceptions>"
      "<Exception><IsDeleted>0</IsDeleted><ExceptionStartTime>20130508T100000Z</ExceptionStartTime>"
      "<Cal:Subject>New</Cal:Subject><Cal:Start>20130508T140000Z</Cal:Start></Exception></Cal:Exceptions>"
      "</ApplicationData>";
  ASSERT_FALSE(XMLTovCalendar(Xml, true, 0, &Stored, false, nullptr, {}).empty());
  ASSERT_EQ(Stored.Objects.size(), 2u);
  TvCalendarObject& Occ = *Stored.Objects[1];
  EXPECT_EQ(Occ.Summary, "New");
  // The UID comes from the series, and the new object must point to the calendar it was put into,
  // not to one used while reading.
  EXPECT_EQ(Occ.UID, "s");
  EXPECT_EQ(Occ.ParentObject, &Stored);
  // RecurrenceID stays at the original 10:00, which ties the occurrence to its place in the
  // series; DTStart holds the new time of 14:00.
  EXPECT_TRUE(Near(Occ.RecurrenceID, rtl::EncodeDate(2013, 5, 8) + 10 / 24.0));
  EXPECT_TRUE(Near(Occ.DTStart, rtl::EncodeDate(2013, 5, 8) + 14 / 24.0));

  // Only deleted dates: they become exceptions and the occurrences go.
  ASSERT_FALSE(XMLTovCalendar("<ApplicationData><Cal:Start>20130501T100000Z</Cal:Start><Cal:Recurrence>"
                              "<RecurrenceType>4</RecurrenceType></Cal:Recurrence><Cal:Exceptions><Exception>"
                              "<IsDeleted>1</IsDeleted><ExceptionStartTime>20130515T100000Z</ExceptionStartTime>"
                              "</Exception></Cal:Exceptions></ApplicationData>",
                              true, 0, &Stored, false, nullptr, {})
                   .empty());
  // The list in the XML replaces the stored one as a whole. The occurrence of 8 May is not in it
  // and goes, and the deleted 15 May is kept as a date on the series, without an object.
  ASSERT_EQ(Stored.Objects.size(), 1u);
  ASSERT_EQ(Stored.Objects[0]->Exceptions.size(), 1u);
  EXPECT_TRUE(Near(Stored.Objects[0]->Exceptions[0].Date, rtl::EncodeDate(2013, 5, 15) + 10 / 24.0));
  // Type 4 left the stored rule as it was.
  EXPECT_EQ(Stored.Objects[0]->Recurrence.Type_, rtWeekly);

  // Too many exceptions: refused.
  std::string Many = "<ApplicationData><Cal:Exceptions>";
  // The <= makes one entry more than the limit. The whole item is then refused with an empty
  // result; the list is not cut short.
  for (std::size_t i = 0; i <= kMaxXMLExceptions; ++i) Many += "<ExcludeDate>20130515T100000Z</ExcludeDate>";
  Many += "</Cal:Exceptions></ApplicationData>";
  EXPECT_EQ(XMLTovCalendar(Many, true, 0, nullptr, false, nullptr, {}), "");
}

TEST(VersitCalendarXMLRead, AttendeesTakeMissingFieldsFromStored) {
  TvCalendar Stored;
  Load(Stored, "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20130501T100000Z\r\n"
               "ATTENDEE;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED:mailto:ann@example.com\r\nEND:VEVENT\r\n");
  // Ann is sent without a type and a status, Bob with both. Ann is stored already under the same
  // address, so her role and status come from there while the name comes from the XML.
  ASSERT_FALSE(XMLTovCalendar("<ApplicationData><Cal:Start>20130501T100000Z</Cal:Start><Cal:Attendees>"
                              "<Attendee><Email>ann@example.com</Email><Name>Ann</Name></Attendee>"
                              "<Cal:Attendee><Email>bob@example.com</Email><AttendeeType>3</AttendeeType>"
                              "<Status>3</Status></Cal:Attendee></Cal:Attendees></ApplicationData>",
                              true, 0, &Stored, false, nullptr, {})
                   .empty());
  const auto& A = Stored.Objects[0]->Attendees;
  ASSERT_EQ(A.size(), 2u);
  EXPECT_EQ(A[0].Role, "OPT-PARTICIPANT");
  EXPECT_EQ(A[0].Status, vsDECLINED);
  EXPECT_EQ(A[0].Name, "Ann");
  // Bob has no stored entry, so his values come from the numbers alone: type 3 is NON-PARTICIPANT
  // and status 3 is ACCEPTED.
  EXPECT_EQ(A[1].Role, "NON-PARTICIPANT");
  EXPECT_EQ(A[1].Status, vsACCEPTED);
  // Without an attendee list the stored ones stay, unless EASP_Newest.
  ASSERT_FALSE(XMLTovCalendar("<ApplicationData/>", true, 0, &Stored, false, nullptr, {}).empty());
  EXPECT_EQ(Stored.Objects[0]->Attendees.size(), 2u);
  // The same empty item now clears the list, so the flag alone makes the difference.
  ASSERT_FALSE(XMLTovCalendar("<ApplicationData/>", true, EASP_Newest, &Stored, false, nullptr, {}).empty());
  EXPECT_TRUE(Stored.Objects[0]->Attendees.empty());
}

TEST(VersitCalendarXMLRead, TaskAsEvent) {
  ScopedZone Zone("UTC");
  // The dates are built around the current day because one of the tasks has to be overdue whenever
  // the test runs.
  const double Today = std::trunc(rtl::Date());
  // Gives midnight UTC of a day as text. With the zone set to UTC that is local midnight too, as
  // an all-day date needs, and the first eight characters serve as a plain date below.
  auto Day = [](double N) {
    int Y, M, D;
    rtl::DecodeDate(N, Y, M, D);
    char B[32];
    std::snprintf(B, sizeof B, "%04d%02d%02dT000000Z", Y, M, D);
    return std::string(B);
  };
  {
    // Moved by the client to next week: the new days as all-day start and due.
    TvCalendar Stored;
    Load(Stored, "BEGIN:VTODO\r\nUID:t\r\nSUMMARY:Task\r\nPRIORITY:1\r\nEND:VTODO\r\n");
    // ZD-Task marks the event as a task in disguise. An event has no fields for progress and
    // priority, so the location carries them in front: "40% Low Desk 2" means 40 percent, low
    // priority and the location "Desk 2".
    const std::string Xml = "<ApplicationData><ZD-Task/><Cal:Subject>Task</Cal:Subject><Cal:Location>40% Low Desk 2"
                            "</Cal:Location><Cal:Start>" + Day(Today + 7) + "</Cal:Start><Cal:End>" + Day(Today + 10) +
                            "</Cal:End><Cal:AllDayEvent>1</Cal:AllDayEvent></ApplicationData>";
    ASSERT_FALSE(XMLTovCalendar(Xml, true, EASP_Task, &Stored, false, nullptr, {}).empty());
    TvCalendarObject& O = *Stored.Objects[0];
    EXPECT_EQ(O.Type_, vctToDo);
    EXPECT_EQ(O.DTStart, -(Today + 7));
    // The end of an all-day event is the day after its last one, so an end of Today + 10 is a due
    // day of Today + 9.
    EXPECT_EQ(O.Due, -(Today + 9));
    EXPECT_EQ(O.PercentComplete, 40);
    // The XML holds no status; a share between nothing and 100 percent makes the task one in
    // process. The stored priority of 1 gives way to Low, which is 9.
    EXPECT_EQ(O.Status, vsINPROCESS);
    EXPECT_EQ(O.Priority, 9);
    EXPECT_EQ(O.Location, "Desk 2");
    // No time zone is added for a task that has whole days only.
    EXPECT_TRUE(Stored.TimeZones.empty());
  }
  {
    // An overdue task written as an event and read back keeps its stored due.
    TvCalendar Stored;
    Load(Stored, "BEGIN:VTODO\r\nUID:t\r\nSUMMARY:Late\r\nDTSTART;VALUE=DATE:" + Day(Today - 5).substr(0, 8) +
                     "\r\nDUE;VALUE=DATE:" + Day(Today - 2).substr(0, 8) + "\r\nSTATUS:IN-PROCESS\r\n"
                     "PERCENT-COMPLETE:20\r\nEND:VTODO\r\n");
    // Saved first, because the merge below changes Stored in place.
    const double StoredDue = Stored.Objects[0]->Due;
    const std::string Xml = vCalendarToXML(Stored, true, EASP_Task);
    // What the client sends back: the same event with the marker of a task.
    std::string Back = Xml;
    // The marker goes behind the first '>', which makes it the first child of the item. This
    // counts on the written text beginning with the item's own start tag.
    Back.insert(Back.find('>') + 1, "<ZD-Task/>");
    ASSERT_FALSE(XMLTovCalendar(Back, true, EASP_Task, &Stored, false, nullptr, {}).empty());
    EXPECT_EQ(Stored.Objects[0]->Due, StoredDue);
    EXPECT_EQ(Stored.Objects[0]->DTStart, -(Today - 5));
    EXPECT_EQ(Stored.Objects[0]->Summary, "Late");
    EXPECT_EQ(Stored.Objects[0]->PercentComplete, 20);
    // The plain form writes such a task in its task root: it is read back
    // the same way, and its state words do not gather in its location.
    TvCalendar Plain;
    Load(Plain, "BEGIN:VTODO\r\nUID:p\r\nSUMMARY:Report\r\nLOCATION:Desk 2\r\nPRIORITY:9\r\nSTATUS:IN-PROCESS\r\n"
                "PERCENT-COMPLETE:40\r\nEND:VTODO\r\n");
    std::string SIF = vCalendarToXML(Plain, false, EASP_Task);
    // Each round reads the text written by the round before. State words left in the location
    // would be written in front of it again, so the location would grow with each sync; after one
    // round that could pass unnoticed.
    for (int Sync = 0; Sync < 3; ++Sync) {
      ASSERT_FALSE(XMLTovCalendar(SIF, false, EASP_Task, &Plain, false, nullptr, {}).empty()) << SIF;
      SIF = vCalendarToXML(Plain, false, EASP_Task);
    }
    const TvCalendarObject& P = *Plain.Objects[0];
    EXPECT_EQ(P.Type_, vctToDo);
    EXPECT_EQ(P.Location, "Desk 2") << SIF;
    EXPECT_EQ(P.PercentComplete, 40);
    EXPECT_EQ(P.Status, vsINPROCESS);
    EXPECT_EQ(P.Priority, 9);
    EXPECT_EQ(P.Summary, "Report");
    // 100 % reads back as completed.
    TvCalendar Done;
    // After the share and the priority nothing is left for the location.
    ReadNew(Done, "<ApplicationData><ZD-Task/><Cal:Location>100% High </Cal:Location></ApplicationData>", true,
            EASP_Task);
    EXPECT_EQ(Done.Objects[0]->Status, vsCOMPLETED);
    EXPECT_EQ(Done.Objects[0]->PercentComplete, 100);
    // The item gives no completion date, yet a completed task must have one, so reading fills it
    // in.
    EXPECT_NE(Done.Objects[0]->Completed, 0);
  }
}

namespace {

/// Written as XML for a private folder and read back as a new item there.
void RoundTrip(TvCalendar& In, TvCalendar& Back, bool EAS, int32_t Params) {
  // The folder is marked as private on both sides: for the writer through the callback data, for
  // the reader through the last argument of ReadNew. An item read for a private folder loses its
  // alarms when it has no reminder, so the comparison of alarms also shows that the reminder was
  // written.
  TReminderCallbackData Private;
  Private.IsPrivate = true;
  const std::string Xml = vCalendarToXML(In, EAS, Params, nullptr, &Private);
  ASSERT_FALSE(Xml.empty());
  ReadNew(Back, Xml, EAS, Params, true);
}

// Compares what both XML forms can carry. The UID is not among the fields, attendees are compared
// by address and alarms by trigger. The sizes are asserted before the loops because the loops
// index both lists.
void ExpectSameItem(const TvCalendarObject& A, const TvCalendarObject& B) {
  EXPECT_EQ(A.Type_, B.Type_);
  EXPECT_EQ(A.Summary, B.Summary);
  EXPECT_EQ(A.Description, B.Description);
  EXPECT_EQ(A.Location, B.Location);
  EXPECT_EQ(A.Categories, B.Categories);
  EXPECT_EQ(A.Class_, B.Class_);
  EXPECT_TRUE(Near(A.DTStart, B.DTStart)) << A.DTStart << " " << B.DTStart;
  EXPECT_TRUE(Near(A.DTEnd, B.DTEnd)) << A.DTEnd << " " << B.DTEnd;
  EXPECT_TRUE(Near(A.Due, B.Due)) << A.Due << " " << B.Due;
  EXPECT_EQ(A.Recurrence.Type_, B.Recurrence.Type_);
  EXPECT_EQ(A.Recurrence.Day, B.Recurrence.Day);
  EXPECT_EQ(A.Recurrence.Week, B.Recurrence.Week);
  EXPECT_EQ(A.Recurrence.DayRepeat, B.Recurrence.DayRepeat);
  ASSERT_EQ(A.Exceptions.size(), B.Exceptions.size());
  for (std::size_t i = 0; i < A.Exceptions.size(); ++i)
    EXPECT_TRUE(Near(A.Exceptions[i].Date, B.Exceptions[i].Date));
  ASSERT_EQ(A.Attendees.size(), B.Attendees.size());
  for (std::size_t i = 0; i < A.Attendees.size(); ++i) EXPECT_EQ(A.Attendees[i].Value, B.Attendees[i].Value);
  ASSERT_EQ(A.Alarms.size(), B.Alarms.size());
  for (std::size_t i = 0; i < A.Alarms.size(); ++i) EXPECT_TRUE(Near(A.Alarms[i].Trigger, B.Alarms[i].Trigger));
}

// 1 May 2013 is a Wednesday, so the start fits BYDAY=WE. The occurrence of 8 May is deleted and
// that of 15 May is moved to the next day at 14:00, which gives a rule with an end, a deleted date
// and a moved occurrence in one item.
const char* const kWeekly =
    "BEGIN:VEVENT\r\nUID:wk\r\nSUMMARY:Weekly\r\nDESCRIPTION:Notes\r\nLOCATION:Room 1\r\nCATEGORIES:A,B\r\n"
    "CLASS:PRIVATE\r\nDTSTART:20130501T100000Z\r\nDTEND:20130501T110000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=WE;UNTIL=20130731\r\n"
    "EXDATE:20130508T100000Z\r\nATTENDEE;CN=Ann;PARTSTAT=ACCEPTED:mailto:ann@example.com\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:wk\r\nRECURRENCE-ID:20130515T100000Z\r\nSUMMARY:Moved\r\nDTSTART:20130516T140000Z\r\n"
    "DTEND:20130516T150000Z\r\nEND:VEVENT\r\n";
// 14 May 2013 is the second Tuesday of its month, as are 11 June, which is deleted, and 9 July,
// which is moved to the afternoon. The series ends by a count, where the weekly one ends by a
// date.
const char* const kMonthly =
    "BEGIN:VEVENT\r\nUID:mo\r\nSUMMARY:Monthly\r\nDTSTART:20130514T090000Z\r\nDTEND:20130514T100000Z\r\n"
    "RRULE:FREQ=MONTHLY;BYDAY=2TU;COUNT=10\r\nEXDATE:20130611T090000Z\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:mo\r\nRECURRENCE-ID:20130709T090000Z\r\nSUMMARY:Later\r\nDTSTART:20130709T150000Z\r\n"
    "DTEND:20130709T160000Z\r\nEND:VEVENT\r\n";

}  // namespace

TEST(VersitCalendarXMLRead, SeriesSurviveEventToXMLToEvent) {
  // A zone with summer time, so that a series written in UTC and read in local time would show a
  // shifted hour.
  ScopedZone Zone("Europe/Prague");
  for (const char* Series : {kWeekly, kMonthly}) {
    // Both series go through both forms, four passes in all; the trace names the form and the
    // series when one fails.
    for (bool EAS : {true, false}) {
      SCOPED_TRACE(std::string(EAS ? "eas " : "plain ") + Series);
      TvCalendar In;
      Load(In, Series);
      TvCalendar Back;
      RoundTrip(In, Back, EAS, 0);
      ExpectSameItem(*In.Objects[0], *Back.Objects[0]);
      // Compared here and not in ExpectSameItem, as it matters for a series alone.
      EXPECT_EQ(Back.Objects[0]->Recurrence.Occurences, In.Objects[0]->Recurrence.Occurences);
      // The deleted date must not turn into an object: the series and its moved occurrence are the
      // two expected.
      ASSERT_EQ(Back.Objects.size(), 2u);
      const TvCalendarObject& Moved = *Back.Objects[1];
      EXPECT_EQ(Moved.Summary, In.Objects[1]->Summary);
      EXPECT_TRUE(Near(Moved.RecurrenceID, In.Objects[1]->RecurrenceID));
      EXPECT_TRUE(Near(Moved.DTStart, In.Objects[1]->DTStart));
      EXPECT_TRUE(Near(Moved.DTEnd, In.Objects[1]->DTEnd));
    }
  }
}

TEST(VersitCalendarXMLRead, ItemsSurviveBothModes) {
  ScopedZone Zone("Europe/Prague");
  // Single items of different kinds: an all-day event of two days, whose end of the 19th is
  // exclusive, a timed event after the change to winter time, a task with start and due times, and
  // a journal. Fields that a kind lacks are compared too and have to stay empty on both sides.
  const char* const Items[] = {
      "BEGIN:VEVENT\r\nUID:ad\r\nSUMMARY:Holiday\r\nDTSTART;VALUE=DATE:20130117\r\nDTEND;VALUE=DATE:20130119\r\n"
      "CATEGORIES:Off\r\nEND:VEVENT\r\n",
      "BEGIN:VEVENT\r\nUID:tm\r\nSUMMARY:Call\r\nDTSTART:20131103T083000Z\r\nDTEND:20131103T090000Z\r\n"
      "LOCATION:Phone\r\nATTENDEE:mailto:a@example.com\r\nATTENDEE:mailto:b@example.com\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT30M\r\nEND:VALARM\r\nEND:VEVENT\r\n",
      "BEGIN:VTODO\r\nUID:td\r\nSUMMARY:Report\r\nDTSTART:20130501T080000Z\r\nDUE:20130503T150000Z\r\n"
      "DESCRIPTION:Quarterly\r\nCATEGORIES:Work\r\nEND:VTODO\r\n",
      "BEGIN:VJOURNAL\r\nUID:jn\r\nSUMMARY:Minutes\r\nDESCRIPTION:All agreed\r\nDTSTART:20130501T080000Z\r\n"
      "END:VJOURNAL\r\n",
  };
  for (const char* Item : Items) {
    for (bool EAS : {true, false}) {
      SCOPED_TRACE(std::string(EAS ? "eas " : "plain ") + Item);
      TvCalendar In;
      Load(In, Item);
      TvCalendar Back;
      RoundTrip(In, Back, EAS, 0);
      ExpectSameItem(*In.Objects[0], *Back.Objects[0]);
    }
  }
}

TEST(VersitCalendarXMLRead, OccurrenceObjectStaysTheCallers) {
  TvCalendar Owner;
  Load(Owner, "BEGIN:VEVENT\r\nUID:o\r\nSUMMARY:Before\r\nDTSTART:20130501T100000Z\r\nEND:VEVENT\r\n");
  // A plain pointer to an object that Owner keeps owning. XMLTovCalendar gets it as the occurrence
  // to change and must hand it back unharmed.
  TvCalendarObject* Occurrence = Owner.Objects[0].get();
  const std::string Text = XMLTovCalendar("<appointment><Subject>After</Subject></appointment>", false, 0, nullptr,
                                          false, Occurrence, {});
  EXPECT_NE(Text.find("SUMMARY:After"), std::string::npos) << Text;
  ASSERT_EQ(Owner.Objects.size(), 1u);
  // The address is compared, not just the content: a copy put in its place would leave the
  // caller's pointer dangling. ParentObject must point to Owner again and not to a calendar used
  // during the call.
  EXPECT_EQ(Owner.Objects[0].get(), Occurrence);
  EXPECT_EQ(Occurrence->Summary, "After");
  EXPECT_EQ(Occurrence->ParentObject, &Owner);
  // An exception list in the XML does not free the borrowed object either.
  const std::string Series = XMLTovCalendar(
      "<appointment><IsRecurring>1</IsRecurring><RecurrenceType>0</RecurrenceType><Exceptions><Exception>"
      "<IsDeleted>0</IsDeleted><ExceptionStartTime>20130502T100000Z</ExceptionStartTime><Subject>x</Subject>"
      "</Exception></Exceptions></appointment>",
      false, 0, nullptr, false, Occurrence, {});
  // The occurrence from the exception list appears in the returned text, while Owner still holds
  // the same single object at the front. Reading Occurrence afterwards would touch freed memory if
  // the call had released it.
  EXPECT_NE(Series.find("RECURRENCE-ID"), std::string::npos) << Series;
  EXPECT_EQ(Owner.Objects[0].get(), Occurrence);
  EXPECT_EQ(Occurrence->Recurrence.Type_, rtDaily);
}

namespace {

/// The values of the item element's children of a name (prefixes kept).
std::vector<std::string> ElementValues(const std::string& Xml, const std::string& Tag) {
  // ParseXML hangs the item element below Doc, so the first child is the item and its children are
  // the elements looked for. Deeper ones, such as those within an exception, are not found.
  XMLUnit::TXMLObject Doc;
  Doc.ParseXML(Xml);
  std::vector<std::string> Out;
  if (Doc.Children.empty()) return Out;
  for (const auto& C : Doc.Children.front()->Children)
    if (C->XMLTagName == Tag) Out.push_back(C->Value());
  return Out;
}

}  // namespace

// Elements that no field reads (a SIF client's mileage and billing text, a
// task's total work, an ActiveSync client's meeting link) are kept on the
// object and come back as those elements in their form, also after the
// text has been read again, in an occurrence as in its series; a meeting
// request does not carry them to the attendees, and an update that leaves
// one out removes it.
TEST(VersitCalendarXMLRead, ElementsNoFieldReadsComeBackInTheirForm) {
  ScopedZone Zone("UTC");
  TvCalendar A;
  ReadNew(A,
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><appointment><SIFVersion>1.1</SIFVersion>"
          "<Subject>Lunch</Subject><Start>20261222T110000Z</Start><End>20261222T120000Z</End>"
          "<Mileage>12 km</Mileage><BillingInformation>Proj &amp; 7</BillingInformation><Companies>ACME</Companies>"
          "<Nested><Inner>x</Inner></Nested></appointment>",
          false, 0);
  const std::string SIF = vCalendarToXML(A, false, 0);
  EXPECT_EQ(ElementValues(SIF, "Mileage"), std::vector<std::string>{"12 km"}) << SIF;
  // The XML had &amp;. The value is decoded on reading, escaped on writing and decoded again here,
  // so a plain & shows that it was not escaped twice.
  EXPECT_EQ(ElementValues(SIF, "BillingInformation"), std::vector<std::string>{"Proj & 7"});
  EXPECT_EQ(ElementValues(SIF, "Companies"), std::vector<std::string>{"ACME"});
  EXPECT_EQ(ElementValues(SIF, "Subject"), std::vector<std::string>{"Lunch"});
  // An element with an element inside is no leaf and is not kept.
  EXPECT_TRUE(ElementValues(SIF, "Nested").empty());
  EXPECT_TRUE(ElementValues(SIF, "SIFVersion").empty());
  // The mileage was kept under the SIF prefix, so the ActiveSync writer leaves it alone.
  EXPECT_TRUE(ElementValues(vCalendarToXML(A, true, 0), "Mileage").empty());

  // The update brings a new mileage and no Companies. The mileage is replaced, so one value is
  // found and not two, and Companies disappears.
  ASSERT_FALSE(XMLTovCalendar("<appointment><Subject>Lunch</Subject><Mileage>3 km</Mileage></appointment>", false, 0,
                              &A, false, nullptr, {})
                   .empty());
  const std::string Updated = vCalendarToXML(A, false, 0);
  EXPECT_EQ(ElementValues(Updated, "Mileage"), std::vector<std::string>{"3 km"});
  EXPECT_TRUE(ElementValues(Updated, "Companies").empty());

  TvCalendar T;
  ReadNew(T, "<task><Subject>Report</Subject><TotalWork>120</TotalWork><TeamTask>0</TeamTask></task>", false, 0);
  const std::string Task = vCalendarToXML(T, false, 0);
  EXPECT_EQ(ElementValues(Task, "TotalWork"), std::vector<std::string>{"120"}) << Task;
  // A value of 0 is still a value and is kept; an empty one would not be.
  EXPECT_EQ(ElementValues(Task, "TeamTask"), std::vector<std::string>{"0"});

  TvCalendar E;
  ReadNew(E,
          "<ApplicationData><Cal:Subject>Series</Cal:Subject><Cal:Start>20130501T100000Z</Cal:Start>"
          "<Cal:OnlineMeetingExternalLink>https://meet.example/s</Cal:OnlineMeetingExternalLink>"
          "<Cal:Recurrence><RecurrenceType>1</RecurrenceType><Interval>1</Interval></Cal:Recurrence><Cal:Exceptions>"
          "<Exception><IsDeleted>0</IsDeleted><ExceptionStartTime>20130508T100000Z</ExceptionStartTime>"
          "<Cal:Subject>Moved</Cal:Subject><Cal:Start>20130508T140000Z</Cal:Start>"
          "<Cal:OnlineMeetingExternalLink>https://meet.example/m</Cal:OnlineMeetingExternalLink></Exception>"
          "</Cal:Exceptions></ApplicationData>",
          true, 0);
  ASSERT_EQ(E.Objects.size(), 2u);
  const std::string EAS = vCalendarToXML(E, true, 0);
  // The series and its occurrence carry different links, which shows that neither takes over the
  // other's. ElementValues finds the one on the item itself, and the one in the exception list is
  // searched for in the text.
  EXPECT_EQ(ElementValues(EAS, "Cal:OnlineMeetingExternalLink"), std::vector<std::string>{"https://meet.example/s"})
      << EAS;
  EXPECT_NE(EAS.find("<Cal:OnlineMeetingExternalLink>https://meet.example/m</Cal:OnlineMeetingExternalLink>"),
            std::string::npos);
  // EASP_Inv writes the meeting request, which must show neither link.
  EXPECT_EQ(vCalendarToXML(E, true, EASP_Inv).find("OnlineMeetingExternalLink"), std::string::npos);
}

namespace {

/// The RRULE lines of versit text.
std::vector<std::string> RuleLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::size_t Pos = 0;
  // The leading line break makes the search match at the start of a line only. Pos then moves past
  // it, so the next search cannot find the same line again, and the text is taken up to the '\r'.
  while ((Pos = Text.find("\nRRULE", Pos)) != std::string::npos) {
    ++Pos;
    Lines.push_back(Text.substr(Pos, Text.find('\r', Pos) - Pos));
  }
  return Lines;
}

// Holds the time zone alone; the tests append the event with its series. Its two RRULE lines stand
// before the event's in the text, so the tests take the last line that RuleLines finds.
const char* const kBerlinSeries =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n";

}  // namespace

// A phone that changes the rule of a stored series sends the whole new
// pattern: nothing of the stored rule stays in it.
TEST(VersitCalendarXMLRead, ChangedPatternReplacesTheStoredRule) {
  ScopedZone Zone("Europe/Berlin");
  struct Case {
    const char* Stored;   // RRULE of the stored series (start Monday 4 March 2024, 09:00)
    // In DayOfWeekMask Sunday is 1 and each later day doubles it, so 4 is Tuesday and 16 is
    // Thursday.
    const char* Pattern;  // the pattern the client sends
    const char* Rule;     // the RRULE written back
  } Cases[] = {
      // weekly on three days, now monthly on the 3rd: no weekdays left
      {"FREQ=WEEKLY;BYDAY=MO,WE,FR", "<RecurrenceType>2</RecurrenceType><Interval>1</Interval><DayOfMonth>3</DayOfMonth>",
       "RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=3"},
      // yearly on the 4th Thursday of November, now weekly on Thursdays
      {"FREQ=YEARLY;BYMONTH=11;BYDAY=4TH", "<RecurrenceType>1</RecurrenceType><Interval>1</Interval><DayOfWeekMask>16</DayOfWeekMask>",
       "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TH"},
      // the end taken away: the series runs on
      {"FREQ=MONTHLY;BYDAY=2TU;UNTIL=20241231T225959Z",
       "<RecurrenceType>3</RecurrenceType><Interval>1</Interval><Instance>2</Instance><DayOfWeekMask>4</DayOfWeekMask>",
       "RRULE:FREQ=MONTHLY;INTERVAL=1;BYDAY=2TU"},
      // a count instead of the end
      {"FREQ=DAILY;UNTIL=20241231T225959Z", "<RecurrenceType>0</RecurrenceType><Occurrences>5</Occurrences><Interval>2</Interval>",
       "RRULE:FREQ=DAILY;INTERVAL=2;COUNT=5"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Stored);
    TvCalendar Stored;
    // 09:00 in Berlin on 4 March is 08:00Z, the start the client sends below. Start and end
    // therefore stay as they are, and the pattern is the one thing that changes.
    Load(Stored, std::string(kBerlinSeries) +
                     "BEGIN:VEVENT\r\nUID:s\r\nDTSTART;TZID=Europe/Berlin:20240304T090000\r\n"
                     "DTEND;TZID=Europe/Berlin:20240304T100000\r\nRRULE:" + C.Stored + "\r\nEND:VEVENT\r\n");
    const std::string Text = XMLTovCalendar(
        "<ApplicationData><Cal:Start>20240304T080000Z</Cal:Start><Cal:End>20240304T090000Z</Cal:End>"
        "<Cal:Recurrence>" + std::string(C.Pattern) + "</Cal:Recurrence></ApplicationData>",
        true, 0, &Stored, false, nullptr, {});
    // The full line is compared, so a weekday, month or end left over from the stored rule would
    // show up as an extra part.
    EXPECT_EQ(RuleLines(Text).back(), C.Rule) << Text;
  }
}

// A stored item may carry lines the store writes in place of its fields (a
// rule with a first day of the week, dates in their original zone). They
// hold while the client leaves those fields alone, and give way when it
// changes them.
TEST(VersitCalendarXMLRead, KeptLinesGiveWayToChangedFields) {
  ScopedZone Zone("Europe/Berlin");
  auto StoredSeries = [](TvCalendar& Stored) {
    // 3 March 2024 is a Sunday and the rule runs every second week, so 17 March is a date of the
    // series and can be deleted from it.
    Load(Stored, std::string(kBerlinSeries) +
                     "BEGIN:VEVENT\r\nUID:s\r\nDTSTART;TZID=Europe/Berlin:20240303T100000\r\n"
                     "DTEND;TZID=Europe/Berlin:20240303T110000\r\nRRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO\r\n"
                     "EXDATE;TZID=Europe/Berlin:20240317T100000\r\nEND:VEVENT\r\n");
    TvCalendarObject& O = *Stored.Objects[0];
    // WKST=SU stands in this line but not in the rule loaded above. That makes it possible to tell
    // from the written text whether the kept line or the fields were used.
    O.Replacements.emplace_back("RRULE", "FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SU", vePlain);
    TVersitItem ExDate("EXDATE", "20240317T100000", vePlain);
    // The deleted date is local time, so the line needs its TZID: 10:00 in Berlin is the 09:00Z
    // that the client sends for the same occurrence.
    ExDate.Attributes.emplace_back("TZID", "Europe/Berlin", "", "", veNone);
    O.Replacements.push_back(ExDate);
  };
  // The item element is left open here; each call adds the parts it needs and closes it.
  const std::string Head = "<ApplicationData><Cal:Start>20240303T090000Z</Cal:Start><Cal:End>20240303T100000Z</Cal:End>";
  const std::string Weekly =
      "<Cal:Recurrence><RecurrenceType>1</RecurrenceType><Interval>2</Interval><DayOfWeekMask>3</DayOfWeekMask>"
      "</Cal:Recurrence>";
  const std::string Deleted =
      "<Cal:Exceptions><Exception><IsDeleted>1</IsDeleted><ExceptionStartTime>20240317T090000Z</ExceptionStartTime>"
      "</Exception></Cal:Exceptions>";

  // Sent back as it was: the kept rule (with its first day of the week) stays.
  TvCalendar Same;
  StoredSeries(Same);
  const std::string Kept = XMLTovCalendar(Head + Weekly + Deleted + "</ApplicationData>", true, 0, &Same, false, nullptr, {});
  EXPECT_EQ(RuleLines(Kept).back(), "RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=SU,MO;WKST=SU") << Kept;
  EXPECT_NE(Kept.find("EXDATE"), std::string::npos);

  // A new rule and the deleted occurrence back: the client's rule, no deleted date.
  TvCalendar Changed;
  StoredSeries(Changed);
  // The rule differs now and there is no exception list, so both kept lines have to go. If the
  // EXDATE line stayed, an occurrence that the client restored would still be deleted in the
  // written text.
  const std::string Text = XMLTovCalendar(
      Head + "<Cal:Recurrence><RecurrenceType>2</RecurrenceType><Interval>1</Interval><DayOfMonth>3</DayOfMonth>"
             "</Cal:Recurrence></ApplicationData>",
      true, 0, &Changed, false, nullptr, {});
  EXPECT_EQ(RuleLines(Text).back(), "RRULE:FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=3") << Text;
  EXPECT_EQ(Text.find("EXDATE"), std::string::npos) << Text;
  TvCalendar Back;
  ASSERT_TRUE(Back.SetVersit(Text));
  ASSERT_FALSE(Back.Objects.empty());
  // A rule with BYMONTHDAY is read as rtMonthPosition. Parsing the text again shows that what a
  // later reader gets agrees with the lines checked above.
  EXPECT_EQ(Back.Objects[0]->Recurrence.Type_, rtMonthPosition);
  EXPECT_TRUE(Back.Objects[0]->Exceptions.empty());
}
