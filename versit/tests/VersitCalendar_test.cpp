/*
 * Feeds calendar text to TvCalendar and TvCalendarObject through SetVersit, checks the fields it
 * fills, then rebuilds the text with GetVersit(true) and looks for the lines that should be there
 * or should be gone. Cal and Event wrap a body in its BEGIN and END lines, and Has searches the
 * result. Some tests read a whole container, others a single object that is built with a pointer
 * to its calendar. Several read the rebuilt text into a second calendar, so that reader and writer
 * are held against each other. Moments are doubles that count days, negative for all-day dates,
 * and are compared with a small tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/DateUtils.h"
#include "versit/VersitCalendar.h"

using namespace VersitTypes;
using namespace VersitUnit;

namespace {

// Moments and alarm triggers count in days, and a day has 1440 minutes, so -10 * kMinute is ten
// minutes before the start.
constexpr double kMinute = 1.0 / 1440;

// END:VCALENDAR is joined straight onto Body, so the last line of Body must bring its own CRLF;
// without it the two would run together into one line.
AnsiString Cal(std::string_view Version, std::string_view Body) {
  return "BEGIN:VCALENDAR\r\nVERSION:" + AnsiString(Version) + "\r\nPRODID:-//Test//EN\r\n" +
         AnsiString(Body) + "END:VCALENDAR\r\n";
}

// The end of the line is fixed by the CRLF but its start is not: a search for "CREATED:..." also
// succeeds on a "DCREATED:..." line. A test that must tell such names apart needs a second check
// that the longer name is absent.
bool Has(const AnsiString& Text, std::string_view Line) {
  return Text.find(AnsiString(Line) + "\r\n") != AnsiString::npos;
}

// Summer time runs from the last Sunday of March to the last Sunday of October, at +0200, and the
// rest of the year is at +0100. The dates used with this zone are in June, so 10:00 local time
// there is 08:00 UTC.
const char* const kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Prague\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

TEST(VersitCalendar, ContainerReadsZonesAndObjectsInOrderAndKeepsXProperties) {
  TvCalendar C;
  // The X- line stands before the zone and the objects on purpose: the rebuilt text is expected to
  // carry it after them, which shows that the writer has an order of its own and does not repeat
  // that of the source.
  ASSERT_TRUE(C.SetVersit(Cal("2.0", AnsiString("CALSCALE:GREGORIAN\r\nX-WR-CALNAME:Home\r\n") + kZone +
                                         "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:First\r\n"
                                         "DTSTART;TZID=Europe/Prague:20230601T100000\r\nEND:VEVENT\r\n"
                                         "BEGIN:VTODO\r\nUID:b\r\nSUMMARY:Second\r\nEND:VTODO\r\n"
                                         "BEGIN:VJOURNAL\r\nUID:c\r\nEND:VJOURNAL\r\n")));
  ASSERT_EQ(C.TimeZones.size(), 1u);
  EXPECT_EQ(C.TimeZones[0].TZID, "Europe/Prague");
  ASSERT_EQ(C.Objects.size(), 3u);
  EXPECT_EQ(C.Objects[0]->Type_, vctEvent);
  EXPECT_EQ(C.Objects[0]->Summary, "First");
  EXPECT_EQ(C.Objects[0]->TimeFormat, tfTZ);
  EXPECT_EQ(C.Objects[1]->Type_, vctToDo);
  EXPECT_EQ(C.Objects[2]->Type_, vctJournal);
  // X-WR-CALNAME is not left among the plain parser items after the read, yet it must still come
  // out below. A change that looks for kept container properties in Data.Items would find nothing
  // there.
  EXPECT_TRUE(C.Data.Items.empty());

  // Ties the event to TimeZones[0], whose TZID the DTSTART line is expected to name when it is
  // written in zone form.
  C.Objects[0]->TimeZoneIndex = 0;
  const AnsiString Out = C.GetVersit(true);
  // CALSCALE was in the source and is dropped on writing, unlike the X- property, which is kept.
  EXPECT_EQ(Out.find("CALSCALE"), AnsiString::npos) << Out;
  // Positions in the rebuilt text stand for its order: zones first, so that a reader knows them
  // before an event refers to one, then the objects in the order they were read, then the kept
  // properties.
  const std::size_t Zone = Out.find("BEGIN:VTIMEZONE"), Event = Out.find("BEGIN:VEVENT"),
                    ToDo = Out.find("BEGIN:VTODO"), Name = Out.find("X-WR-CALNAME:Home");
  ASSERT_NE(Zone, AnsiString::npos) << Out;
  EXPECT_LT(Zone, Event);
  EXPECT_LT(Event, ToDo);
  EXPECT_LT(ToDo, Name);
  EXPECT_TRUE(Has(Out, "DTSTART;TZID=Europe/Prague:20230601T100000")) << Out;
  // rfind with position 0 can match at the very start alone, so this is a test that the text
  // begins with these two lines, VERSION directly after BEGIN.
  EXPECT_EQ(Out.rfind("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n", 0), 0u) << Out;

  TvCalendar Again;
  ASSERT_TRUE(Again.SetVersit(Out));
  ASSERT_EQ(Again.Objects.size(), 3u);
  // A tolerance of 1e-6 days is just under a tenth of a second, enough for the rounding of a zone
  // conversion but far below one second.
  EXPECT_NEAR(Again.Objects[0]->DTStart, C.Objects[0]->DTStart, 1e-6);
  EXPECT_EQ(Again.Objects[1]->UID, "b");
}

TEST(VersitCalendar, UnknownZoneNameUsesTheLastZone) {
  TvCalendar C;
  AnsiString Second = kZone;
  // 13 is the length of "Europe/Prague". The first match is the TZID line, so the copy differs
  // from kZone in its name and keeps the same offsets and rules.
  Second.replace(Second.find("Europe/Prague"), 13, "Other/Zone");
  // No zone here is called X, so the first event has to fall back, while the second names a zone
  // that exists. The fallback must still give a moment in zone form and not a floating or empty
  // one.
  ASSERT_TRUE(C.SetVersit(Cal("2.0", AnsiString(kZone) + Second +
                                         "BEGIN:VEVENT\r\nDTSTART;TZID=X:20230601T100000\r\nEND:VEVENT\r\n"
                                         "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Prague:20230601T100000\r\nEND:VEVENT\r\n")));
  ASSERT_EQ(C.TimeZones.size(), 2u);
  ASSERT_EQ(C.Objects.size(), 2u);
  // Both zones have the same rules: the same moment either way.
  EXPECT_NEAR(C.Objects[0]->DTStart, C.Objects[1]->DTStart, 1e-6);
  EXPECT_EQ(C.Objects[0]->TimeFormat, tfTZ);
}

TEST(VersitCalendar, Version1ReadsAlarmPropertiesAndWritesZoneTimesInUTC) {
  TvCalendar C;
  // The container declares 1.0 but also holds a VTIMEZONE block, which is not taken into TimeZones
  // at this version. The alarms are plain properties of the event here, not VALARM blocks.
  ASSERT_TRUE(C.SetVersit(Cal("1.0", AnsiString(kZone) +
                                         "BEGIN:VEVENT\r\nSUMMARY:Old\r\nDTSTART:20230601T100000Z\r\n"
                                         "DTEND:20230601T110000Z\r\nAALARM:20230601T095000Z\r\n"
                                         "DALARM:20230601T094500Z\r\nDCREATED:20230501T070000Z\r\n"
                                         "RRULE:W1 MO #3\r\nEND:VEVENT\r\n")));
  // The format follows from the VERSION line: 1.0 gives vf7bit, and 2.0 gives vf8bit.
  EXPECT_EQ(C.Data.Format, vf7bit);
  EXPECT_TRUE(C.TimeZones.empty());
  ASSERT_EQ(C.Objects.size(), 1u);
  TvCalendarObject& E = *C.Objects[0];
  // Each alarm property becomes one entry, in the order of the lines: AALARM first as the audio
  // alarm, then DALARM as the display alarm.
  ASSERT_EQ(E.Alarms.size(), 2u);
  EXPECT_EQ(E.Alarms[0].Action, aaAudio);
  // The property holds an absolute moment, but Trigger is kept relative to the start: 09:50 less
  // 10:00 is minus ten minutes, and the 09:45 of DALARM gives minus fifteen. The writer has to add
  // the start again to get the moments checked below.
  EXPECT_NEAR(E.Alarms[0].Trigger, -10 * kMinute, 1e-7);
  EXPECT_EQ(E.Alarms[1].Action, aaDisplay);
  EXPECT_NEAR(E.Alarms[1].Trigger, -15 * kMinute, 1e-7);
  EXPECT_NE(E.Created, 0);
  EXPECT_EQ(E.Recurrence.Type_, rtWeekly);

  // A zone-form object in a 1.0 container comes out in UTC.
  C.TimeZones.push_back({});
  C.TimeZones[0].TZID = "Z1";
  E.TimeFormat = tfTZ;
  const AnsiString Out = C.GetVersit(true);
  EXPECT_EQ(Out.rfind("BEGIN:VCALENDAR\r\nVERSION:1.0\r\n", 0), 0u) << Out;
  EXPECT_TRUE(Has(Out, "DTSTART:20230601T100000Z")) << Out;
  EXPECT_TRUE(Has(Out, "AALARM:20230601T095000Z")) << Out;
  EXPECT_TRUE(Has(Out, "DALARM:20230601T094500Z")) << Out;
  EXPECT_TRUE(Has(Out, "DCREATED:20230501T070000Z")) << Out;
  // The search leaves out the line end, so the rule may carry more text after "#3" and still pass.
  EXPECT_NE(Out.find("RRULE:W1 MO #3"), AnsiString::npos) << Out;
  EXPECT_EQ(Out.find("VTIMEZONE"), AnsiString::npos) << Out;
  EXPECT_EQ(Out.find("TZID"), AnsiString::npos) << Out;
}

TEST(VersitCalendar, Version1AlarmTextAndSoundComeBack) {
  // The fourth field of DALARM is the text shown, of AALARM the sound
  // played; a ';' or '\' in them is escaped.
  TvCalendar C;
  // The fields of an alarm are parted by semicolons, and the text must be split before it is
  // unescaped. Otherwise the escaped semicolon after "Ann" would end the text early and "then C:"
  // would be lost.
  ASSERT_TRUE(C.SetVersit(Cal("1.0", "BEGIN:VEVENT\r\nSUMMARY:Taxi\r\nDTSTART:20230601T100000Z\r\n"
                                     "AALARM;TYPE=WAVE;VALUE=URL:20230601T095000Z;;;file:///mmedia/taxi.wav\r\n"
                                     "DALARM:20230601T094500Z;PT5M;2;Call Ann\\; then C:\\\\taxi\r\nEND:VEVENT\r\n")));
  ASSERT_EQ(C.Objects.size(), 1u);
  TvCalendarObject& E = *C.Objects[0];
  ASSERT_EQ(E.Alarms.size(), 2u);
  EXPECT_EQ(E.Alarms[0].Value, "file:///mmedia/taxi.wav");
  EXPECT_EQ(E.Alarms[1].Title, "Call Ann; then C:\\taxi");
  const AnsiString Out = C.GetVersit(true);
  // The sound comes back in its fourth place with the fields between left empty. The TYPE and
  // VALUE parameters of the source line are not written again.
  EXPECT_TRUE(Has(Out, "AALARM:20230601T095000Z;;;file:///mmedia/taxi.wav")) << Out;
  // The second and third fields of the source, PT5M and 2, are not written back; their places stay
  // empty so that the text remains the fourth field.
  EXPECT_TRUE(Has(Out, "DALARM:20230601T094500Z;;;Call Ann\\; then C:\\\\taxi")) << Out;
  // A text of two lines would end the line: the moment alone is written.
  E.Alarms[1].Title = "two\r\nlines";
  // Has needs the CRLF directly after the moment, so this passes only when no separators and no
  // part of the text follow it.
  EXPECT_TRUE(Has(C.GetVersit(true), "DALARM:20230601T094500Z")) << C.GetVersit(true);
}

TEST(VersitCalendar, Version1TranspIsANumber) {
  // vCalendar 1.0 says by number whether an event blocks its time: 0 it
  // does, 1 it leaves the time free; it is read so and written so, and as
  // the word of iCalendar in 2.0.
  for (const char* Value : {"0", "1", "OPAQUE", "TRANSPARENT", "2"}) {
    SCOPED_TRACE(Value);
    // The words of iCalendar are understood in a 1.0 container too. A value that is neither 1 nor
    // TRANSPARENT, such as 2, counts as blocking the time, and is written back as 0.
    const bool Free = std::string_view(Value) == "1" || std::string_view(Value) == "TRANSPARENT";
    TvCalendar C;
    ASSERT_TRUE(C.SetVersit(Cal("1.0", std::string("BEGIN:VEVENT\r\nSUMMARY:Off\r\nDTSTART:20230601T100000Z\r\n"
                                                   "TRANSP:") + Value + "\r\nEND:VEVENT\r\n")));
    ASSERT_EQ(C.Objects.size(), 1u);
    EXPECT_EQ(C.Objects[0]->Transp, Free ? vtTRANSPARENT : vtOPAQUE);
    const AnsiString Out = C.GetVersit(true);
    EXPECT_TRUE(Has(Out, Free ? "TRANSP:1" : "TRANSP:0")) << Out;
    // Switches the same object to the other form without a new read. Version and Format are
    // changed together, as a read of a VERSION line sets them both.
    C.Data.Version = "2.0";
    C.Data.Format = vf8bit;
    const AnsiString Out20 = C.GetVersit(true);
    EXPECT_TRUE(Has(Out20, Free ? "TRANSP:TRANSPARENT" : "TRANSP:OPAQUE")) << Out20;
  }
}

TEST(VersitCalendar, Version1CategoriesArePartedBySemicolons) {
  TvCalendar C;
  ASSERT_TRUE(C.SetVersit(Cal("1.0", "BEGIN:VEVENT\r\nSUMMARY:Class\r\nDTSTART:20230601T100000Z\r\n"
                                     "CATEGORIES:APPOINTMENT;EDUCATION\r\nEND:VEVENT\r\n")));
  ASSERT_EQ(C.Objects.size(), 1u);
  // The field holds the list with commas whatever the version. The semicolon belongs to the text
  // of 1.0, so the writer has to turn the commas back for that version.
  EXPECT_EQ(C.Objects[0]->Categories, "APPOINTMENT,EDUCATION");
  EXPECT_TRUE(Has(C.GetVersit(true), "CATEGORIES:APPOINTMENT;EDUCATION")) << C.GetVersit(true);
}

TEST(VersitCalendar, TheLastVersionLineDecidesTheForm) {
  // A calendar of two VERSION lines is written in the form of the version
  // it says it is: a 2.0 header after a 1.0 one gives the property names
  // of 2.0, and the other way round those of 1.0.
  const AnsiString Body = "BEGIN:VEVENT\r\nDTSTART:20230601T100000Z\r\nDCREATED:20230501T070000Z\r\n"
                          "RRULE:W1 MO #3\r\nEND:VEVENT\r\n";
  // With NewLast true, VERSION:1.0 comes first and 2.0 second, and the result is expected in 2.0
  // form with CREATED; with false the order is turned round and DCREATED is expected. The body
  // uses 1.0 names in both runs, so they have to be read under either version.
  for (const bool NewLast : {true, false}) {
    SCOPED_TRACE(NewLast);
    TvCalendar C;
    ASSERT_TRUE(C.SetVersit(AnsiString("BEGIN:VCALENDAR\r\nVERSION:") + (NewLast ? "1.0" : "2.0") +
                            "\r\nVERSION:" + (NewLast ? "2.0" : "1.0") + "\r\n" + Body + "END:VCALENDAR\r\n"));
    EXPECT_EQ(C.Data.Format, NewLast ? vf8bit : vf7bit);
    const AnsiString Out = C.GetVersit(true);
    EXPECT_TRUE(Has(Out, NewLast ? "VERSION:2.0" : "VERSION:1.0")) << Out;
    EXPECT_TRUE(Has(Out, NewLast ? "CREATED:20230501T070000Z" : "DCREATED:20230501T070000Z")) << Out;
    // The counter-check that Has cannot give: in 2.0 output no DCREATED may remain, which would
    // also satisfy the search for CREATED, and in 1.0 output the rule must not be in the FREQ
    // form.
    EXPECT_EQ(Out.find(NewLast ? "DCREATED" : "RRULE:FREQ"), AnsiString::npos) << Out;
    TvCalendar Again;
    ASSERT_TRUE(Again.SetVersit(Out));
    // Text that the writer made must come out of a second read and write byte for byte the same,
    // so the change of form settles after one pass.
    EXPECT_EQ(Again.GetVersit(true), Out);
  }
}

// The object block alone, with no calendar around it, as TvCalendarObject::SetVersit takes it.
// Each line of Body must end in CRLF, for the same reason as in Cal.
AnsiString Event(std::string_view Body, std::string_view Kind = "VEVENT") {
  return "BEGIN:" + AnsiString(Kind) + "\r\n" + AnsiString(Body) + "END:" + AnsiString(Kind) + "\r\n";
}

TEST(VersitCalendar, EndsFromDatesAndDurations) {
  TvCalendar C;
  const double Day = rtl::EncodeDate(2023, 1, 2);
  // A negative value marks an all-day date, and its size is the day number. The end of an all-day
  // event is the day after its last one, so 2 January alone ends at -(Day + 1), and P2D ends at
  // -(Day + 2). A duration of five hours on a date still gives one whole day. With times, 10:00
  // plus 90 minutes is 11:30, that is Day + 11.5 / 24. When just one of start and end is given,
  // the other takes the same moment.
  struct Case {
    const char* Body;
    const char* Kind;
    double Start, End;  // End is DTEnd for events, Due for to-dos
  } Cases[] = {
      {"DTSTART;VALUE=DATE:20230102\r\n", "VEVENT", -Day, -(Day + 1)},
      {"DTSTART;VALUE=DATE:20230102\r\nDURATION:P2D\r\n", "VEVENT", -Day, -(Day + 2)},
      {"DTSTART;VALUE=DATE:20230102\r\nDURATION:PT5H\r\n", "VEVENT", -Day, -(Day + 1)},
      {"DTSTART:20230102T100000\r\nDURATION:PT90M\r\n", "VEVENT", Day + 10.0 / 24, Day + 11.5 / 24},
      {"DTSTART:20230102T100000\r\n", "VTODO", Day + 10.0 / 24, Day + 10.0 / 24},
      {"DTEND:20230102T100000\r\n", "VEVENT", Day + 10.0 / 24, Day + 10.0 / 24},
  };
  for (const Case& K : Cases) {
    TvCalendarObject O(&C);
    O.SetVersit(Event(K.Body, K.Kind));
    EXPECT_NEAR(O.DTStart, K.Start, 1e-7) << K.Body;
    // A to-do has its end in Due and the other kinds have it in DTEND's field, so the kind that
    // was read decides which one is compared.
    EXPECT_NEAR(O.Type_ == vctToDo ? O.Due : O.DTEnd, K.End, 1e-7) << K.Body;
  }
}

TEST(VersitCalendar, OrganizerInHeaderFormBothWays) {
  TvCalendar C;
  TvCalendarObject O(&C);
  // The name and address are joined into the form of a mail header, with the name in quotes and
  // the address in lower case without its scheme. Writing takes that string apart again, so the
  // name returns to CN and the address gets a lower-case mailto: in front.
  O.SetVersit(Event("ORGANIZER;CN=Jane Doe:MAILTO:Jane.Doe@Example.COM\r\n"));
  EXPECT_EQ(O.Organizer, "\"Jane Doe\" <jane.doe@example.com>");
  const AnsiString Out = O.GetVersit(true);
  EXPECT_TRUE(Has(Out, "ORGANIZER;CN=Jane Doe:mailto:jane.doe@example.com")) << Out;

  // Without a CN there are no quotes and no angle brackets, and the writer must then leave out the
  // CN parameter instead of writing an empty one.
  TvCalendarObject Bare(&C);
  Bare.SetVersit(Event("ORGANIZER:mailto:boss@example.com\r\n"));
  EXPECT_EQ(Bare.Organizer, "boss@example.com");
  EXPECT_TRUE(Has(Bare.GetVersit(true), "ORGANIZER:mailto:boss@example.com"));
}

TEST(VersitCalendar, ExceptionsOnlyForRecurringObjectsAndEveryListedDate) {
  TvCalendar C;
  TvCalendarObject Plain(&C);
  // With no RRULE there is nothing to except from, so the date is dropped on reading.
  Plain.SetVersit(Event("DTSTART:20230102T100000\r\nEXDATE:20230109T100000\r\n"));
  EXPECT_TRUE(Plain.Exceptions.empty());

  TvCalendarObject R(&C);
  // Two dates in one EXDATE line and one in a second line add up to three exceptions; a repeated
  // property adds to the list and does not replace it.
  R.SetVersit(Event("DTSTART:20230102T100000\r\nRRULE:FREQ=WEEKLY;COUNT=5\r\n"
                    "EXDATE:20230109T100000,20230116T100000\r\nEXDATE:20230123T100000\r\n"));
  EXPECT_EQ(R.Recurrence.Type_, rtWeekly);
  ASSERT_EQ(R.Exceptions.size(), 3u);
  EXPECT_NEAR(R.Exceptions[0].Date, rtl::EncodeDate(2023, 1, 9) + 10.0 / 24, 1e-7);
  EXPECT_NEAR(R.Exceptions[1].Date, rtl::EncodeDate(2023, 1, 16) + 10.0 / 24, 1e-7);
  const AnsiString Out = R.GetVersit(true);
  // This date came second in a list, and is expected on a line of its own, so the writer does not
  // join the dates again.
  EXPECT_TRUE(Has(Out, "EXDATE:20230116T100000")) << Out;
  EXPECT_NE(Out.find("RRULE:FREQ=WEEKLY"), AnsiString::npos) << Out;
}

TEST(VersitCalendar, FreshEventWritesOnlyTheDefaults) {
  TvCalendar C;
  TvCalendarObject O(&C);
  O.Summary = "Lunch";
  // The whole text is compared, so both the order of the lines and the absence of others count:
  // unset dates, UID and lists write nothing, while priority, sequence, class and transparency are
  // written with their default values. A new default line has to be added here.
  EXPECT_EQ(O.GetVersit(true),
            "BEGIN:VEVENT\r\nSUMMARY:Lunch\r\nPRIORITY:0\r\nSEQUENCE:0\r\nCLASS:PUBLIC\r\n"
            "TRANSP:OPAQUE\r\nEND:VEVENT\r\n");
}

TEST(VersitCalendar, FieldsSurviveAReadAndARebuild) {
  const AnsiString Text = Cal(
      "2.0",
      Event("UID:u-1\r\nSUMMARY:Review\\, final\r\nDESCRIPTION:Line one\\nLine two\r\n"
            "X-ALT-DESC;FMTTYPE=text/html:<b>Hi</b>\r\nLOCATION:Room 1\r\nGEO:50.1;14.4\r\n"
            "CATEGORIES:Work,Team\r\nURL:https://a.example/\r\nURL:https://b.example/\r\n"
            "CONTACT:Desk\r\nX-ZANDREL-MEETING:meet-7\r\nDTSTART:20230601T100000Z\r\n"
            "DTEND:20230601T110000Z\r\nDTSTAMP:20230501T080000Z\r\nCREATED:20230501T070000Z\r\n"
            "LAST-MODIFIED:20230501T080000Z\r\nPRIORITY:5\r\nSEQUENCE:3\r\nCLASS:PRIVATE\r\n"
            "STATUS:CONFIRMED\r\nTRANSP:TRANSPARENT\r\n"
            "ATTENDEE;CN=Bob;PARTSTAT=ACCEPTED:mailto:bob@example.com\r\n"
            "ATTACH:https://files.example/x.pdf\r\nX-CUSTOM;X-P=1:kept\r\n"
            "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Soon\r\nEND:VALARM\r\n") +
          Event("UID:t-1\r\nDTSTART:20230601T100000Z\r\nDUE:20230602T100000Z\r\n"
                "COMPLETED:20230602T090000Z\r\nPERCENT-COMPLETE:40\r\nSTATUS:IN-PROCESS\r\n",
                "VTODO") +
          Event("FREEBUSY;FBTYPE=BUSY-TENTATIVE;X-SUMMARY=Trip:20230601T100000Z/20230601T120000Z,"
                "20230602T100000Z/PT1H\r\n",
                "VFREEBUSY"));
  TvCalendar C;
  ASSERT_TRUE(C.SetVersit(Text));
  ASSERT_EQ(C.Objects.size(), 3u);
  const TvCalendarObject& E = *C.Objects[0];
  EXPECT_EQ(E.Summary, "Review, final");
  EXPECT_EQ(E.AltDesc, "<b>Hi</b>");
  EXPECT_EQ(E.Categories, "Work,Team");
  // URL may stand more than once, and both addresses are kept in order; the second is looked for
  // in the output below.
  ASSERT_EQ(E.URL.size(), 2u);
  EXPECT_EQ(E.MeetingId, "meet-7");
  EXPECT_EQ(E.Priority, 5);
  EXPECT_EQ(E.Sequence, 3);
  EXPECT_EQ(E.Class_, vcPrivate);
  EXPECT_EQ(E.Status, vsCONFIRMED);
  EXPECT_EQ(E.Transp, vtTRANSPARENT);
  ASSERT_EQ(E.Attendees.size(), 1u);
  ASSERT_EQ(E.Attachments.size(), 1u);
  ASSERT_EQ(E.Alarms.size(), 1u);
  EXPECT_EQ(E.Alarms[0].Action, aaDisplay);
  const TvCalendarObject& T = *C.Objects[1];
  EXPECT_EQ(T.PercentComplete, 40);
  EXPECT_EQ(T.Status, vsINPROCESS);
  EXPECT_NE(T.Completed, 0);
  const TvCalendarObject& F = *C.Objects[2];
  // One FREEBUSY line with two periods becomes two entries, and its parameters apply to both, so
  // the second has the label Trip as well.
  ASSERT_EQ(F.FreeBusy.size(), 2u);
  EXPECT_EQ(F.FreeBusy[0].Type_, vfbBUSYTENTATIVE);
  EXPECT_EQ(F.FreeBusy[1].SLabel, "Trip");
  // The second period is given as a start and a length, PT1H, and is stored as start and end one
  // hour, or 1/24 day, apart.
  EXPECT_NEAR(F.FreeBusy[1].End_ - F.FreeBusy[1].Start_, 1.0 / 24, 1e-7);

  const AnsiString Out = C.GetVersit(true);
  // These lines show the form the writer chooses: each period has a FREEBUSY line of its own, and
  // the one read as 10:00 with PT1H is written with its end, 11:00. X-CUSTOM has no field in the
  // object and must return with its parameter.
  for (const char* Line :
       {"SUMMARY:Review\\, final", "X-ALT-DESC;FMTTYPE=text/html:<b>Hi</b>", "LOCATION:Room 1",
        "URL:https://b.example/", "CONTACT:Desk", "X-ZANDREL-MEETING:meet-7", "PRIORITY:5",
        "SEQUENCE:3", "CLASS:PRIVATE", "STATUS:CONFIRMED", "TRANSP:TRANSPARENT",
        "X-CUSTOM;X-P=1:kept", "BEGIN:VALARM", "PERCENT-COMPLETE:40", "STATUS:IN-PROCESS",
        "FREEBUSY;FBTYPE=BUSY-TENTATIVE;X-SUMMARY=Trip:20230601T100000Z/20230601T120000Z",
        "FREEBUSY;FBTYPE=BUSY-TENTATIVE;X-SUMMARY=Trip:20230602T100000Z/20230602T110000Z"})
    EXPECT_TRUE(Has(Out, Line)) << Line << "\n" << Out;
  // The meeting id and the alternative description have fields of their own but are X- properties
  // in the text. They must not be written once from the field and again from a kept copy. The
  // second search below starts one character after the first match, so a hit would be another
  // X-ALT-DESC line.
  EXPECT_EQ(Out.find("X-ZANDREL-MEETING:meet-7\r\nX-ZANDREL-MEETING"), AnsiString::npos);
  EXPECT_EQ(Out.find("X-ALT-DESC", Out.find("X-ALT-DESC") + 1), AnsiString::npos) << Out;

  TvCalendar Again;
  ASSERT_TRUE(Again.SetVersit(Out));
  ASSERT_EQ(Again.Objects.size(), 3u);
  // Compares text made from the second read with text made from the first, so a field that changes
  // on its way through shows here even when no line above names it.
  EXPECT_EQ(Again.Objects[0]->GetVersit(true), C.Objects[0]->GetVersit(true));
  EXPECT_NEAR(Again.Objects[1]->Due, T.Due, 1e-7);
  EXPECT_EQ(Again.Objects[2]->FreeBusy.size(), 2u);
}

TEST(VersitCalendar, ChangedModelledFieldsAreNotOverriddenByKeptCopies) {
  TvCalendar C;
  TvCalendarObject O(&C);
  O.SetVersit(Event("X-ALT-DESC;FMTTYPE=text/html:<i>old</i>\r\n"
                    "FREEBUSY;X-SUMMARY=Trip:20230601T100000Z/20230601T120000Z\r\n",
                    "VFREEBUSY"));
  ASSERT_EQ(O.FreeBusy.size(), 1u);
  // Both properties came from text and are then changed in the fields. The new values must win,
  // and the old text, "Trip" and "old", must not appear anywhere in the output.
  O.FreeBusy[0].SLabel = "Holiday";
  O.AltDesc = "<i>new</i>";
  const AnsiString Out = O.GetVersit(true);
  EXPECT_NE(Out.find("X-SUMMARY=Holiday:"), AnsiString::npos) << Out;
  EXPECT_EQ(Out.find("Trip"), AnsiString::npos) << Out;
  EXPECT_EQ(Out.find("old"), AnsiString::npos) << Out;
  EXPECT_TRUE(Has(Out, "X-ALT-DESC;FMTTYPE=text/html:<i>new</i>")) << Out;
}

TEST(VersitCalendar, ObjectsOnlyFromCalendarBlocks) {
  TvCalendar C;
  // Three blocks that look alike: a kind that is not modelled, a BEGIN:VEVENT that is merely the
  // value of X-NOTE, and a real event in lower case. The last alone becomes an object, so BEGIN
  // has to be the name of the line and its kind is compared without regard to case.
  ASSERT_TRUE(C.SetVersit(Cal("2.0", "METHOD:PUBLISH\r\nBEGIN:VAVAILABILITY\r\nUID:x\r\nEND:VAVAILABILITY\r\n"
                                     "X-NOTE:BEGIN:VEVENT\r\nBEGIN:vevent\r\nUID:y\r\nEND:vevent\r\n")));
  ASSERT_EQ(C.Objects.size(), 1u);
  EXPECT_EQ(C.Objects[0]->UID, "y");
  EXPECT_NE(C.GetVersit(true).find("X-NOTE:BEGIN:VEVENT\r\n"), AnsiString::npos);
  // A failed read returns false and also empties Objects, so the event of the read before does not
  // remain.
  EXPECT_FALSE(C.SetVersit("no calendar here"));
  EXPECT_TRUE(C.Objects.empty());
}

// Shaped from the examples of the iCalendar standard: an all-day event, a
// to-do with an audio alarm, a journal entry and a free/busy block.
TEST(VersitCalendar, StandardExamplesParsedAndRebuilt) {
  const AnsiString Text =
      "BEGIN:VCALENDAR\r\nPRODID:-//ABC Corporation//NONSGML My Product//EN\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nUID:20070423T123432Z-541111@example.com\r\nDTSTAMP:20070423T123432Z\r\n"
      "DTSTART;VALUE=DATE:20070628\r\nDTEND;VALUE=DATE:20070709\r\nSUMMARY:Festival International de Jazz de Montreal\r\n"
      "TRANSP:TRANSPARENT\r\nEND:VEVENT\r\n"
      "BEGIN:VTODO\r\nDTSTAMP:19980130T134500Z\r\nSEQUENCE:2\r\nUID:uid4@example.com\r\n"
      "ORGANIZER:mailto:unclesam@example.com\r\n"
      "ATTENDEE;PARTSTAT=ACCEPTED:mailto:jqpublic@example.com\r\nDUE:19980415T000000\r\n"
      "STATUS:NEEDS-ACTION\r\nSUMMARY:Submit Income Taxes\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:19980403T120000Z\r\n"
      "ATTACH;FMTTYPE=audio/basic:http://example.com/pub/audio-files/ssbanner.aud\r\n"
      "REPEAT:4\r\nDURATION:PT1H\r\nEND:VALARM\r\nEND:VTODO\r\n"
      "BEGIN:VJOURNAL\r\nUID:19970901T130000Z-123405@example.com\r\nDTSTAMP:19970901T130000Z\r\n"
      "DTSTART;VALUE=DATE:19970317\r\nSUMMARY:Staff meeting minutes\r\n"
      "DESCRIPTION:1. Staff meeting: Participants include Joe\\,\\n Lisa\\, and Bob.\r\nEND:VJOURNAL\r\n"
      "BEGIN:VFREEBUSY\r\nUID:19970901T115957Z-76A912@example.com\r\nDTSTAMP:19970901T120000Z\r\n"
      "ORGANIZER:mailto:jsmith@example.com\r\nDTSTART:19980313T141711Z\r\nDTEND:19980410T141711Z\r\n"
      "FREEBUSY:19980314T233000Z/19980315T003000Z\r\nFREEBUSY:19980316T153000Z/19980316T163000Z\r\n"
      "URL:http://www.example.com/calendar/busytime/jsmith.ifb\r\nEND:VFREEBUSY\r\nEND:VCALENDAR\r\n";
  TvCalendar C;
  ASSERT_TRUE(C.SetVersit(Text));
  ASSERT_EQ(C.Objects.size(), 4u);
  EXPECT_TRUE(IsAllDayTime(C.Objects[0]->DTStart));
  // DTEND is 9 July, the day after the last one, and is stored as it stands with the negative sign
  // of an all-day date; no day is taken off on reading.
  EXPECT_NEAR(C.Objects[0]->DTEnd, -rtl::EncodeDate(2007, 7, 9), 1e-7);
  EXPECT_EQ(C.Objects[1]->Status, vsNEEDSACTION);
  ASSERT_EQ(C.Objects[1]->Alarms.size(), 1u);
  EXPECT_EQ(C.Objects[1]->Alarms[0].Action, aaAudio);
  EXPECT_EQ(C.Objects[2]->Type_, vctJournal);
  EXPECT_EQ(C.Objects[3]->FreeBusy.size(), 2u);

  const AnsiString Out = C.GetVersit(true);
  // The times of day, dates and zone marks must keep their form: DUE has no Z and gets none, and
  // the dates stay VALUE=DATE. A FREEBUSY line without a type is written with FBTYPE=BUSY spelled
  // out.
  for (const char* Line :
       {"DTSTART;VALUE=DATE:20070628", "DTEND;VALUE=DATE:20070709", "TRANSP:TRANSPARENT",
        "UID:uid4@example.com", "ORGANIZER:mailto:unclesam@example.com", "DUE:19980415T000000",
        "STATUS:NEEDS-ACTION", "SEQUENCE:2", "BEGIN:VALARM", "ACTION:AUDIO", "BEGIN:VJOURNAL",
        "DESCRIPTION:1. Staff meeting: Participants include Joe\\,\\n Lisa\\, and Bob.",
        "FREEBUSY;FBTYPE=BUSY:19980316T153000Z/19980316T163000Z",
        "URL:http://www.example.com/calendar/busytime/jsmith.ifb"})
    EXPECT_TRUE(Has(Out, Line)) << Line << "\n" << Out;
  TvCalendar Again;
  ASSERT_TRUE(Again.SetVersit(Out));
  for (std::size_t I = 0; I < C.Objects.size(); ++I)
    EXPECT_EQ(Again.Objects[I]->GetVersit(true), C.Objects[I]->GetVersit(true)) << I;
}

}  // namespace
