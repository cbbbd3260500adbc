/*
 * Checks how alarms, attendees, attachments and free/busy periods are read from versit text by the
 * VSet functions and written by the VGet functions. Alarms are covered in two forms: the VALARM
 * block, passed with vf8bit and an empty property name, and the vCalendar 1.0 property value,
 * passed with vf7bit and a name such as AALARM. A trigger is held in days relative to the first
 * date argument, the start of an event or the due date of a task. Several tests feed the written
 * text back in to show that nothing is lost on the way.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/rtl/DateUtils.h"
#include "versit/VersitTypes.h"

using namespace VersitTypes;

namespace {

// Dates are counted in days, so a minute is 1/1440 of one.
constexpr double kMinute = 1.0 / 1440;

// Body must end its last line with CRLF, because END:VALARM is put directly behind it.
AnsiString Block(std::string_view Body) {
  return "BEGIN:VALARM\r\n" + AnsiString(Body) + "END:VALARM\r\n";
}

TEST(VersitAlarms, EventTriggerRelativeToEndCountsFromStart) {
  const double Start = rtl::EncodeDate(2024, 3, 1) + rtl::EncodeTime(10, 0, 0, 0);
  // The event runs from 10:00 to 12:00. Fifteen minutes before its end is 11:45, which is 105
  // minutes after the start and is written as PT1H45M with no RELATED.
  const double End = Start + 2.0 / 24;
  TvAlarm A = VSetAlarm(Start, End,
                        Block("ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT15M\r\nDESCRIPTION:Call\r\n"),
                        vf8bit, "", false);
  EXPECT_EQ(A.Action, aaDisplay);
  EXPECT_EQ(A.Title, "Call");
  EXPECT_NEAR(A.Trigger, 105 * kMinute, 1e-9);

  const AnsiString Text = VGetAlarm(Start, A, vf8bit, "", false);
  // The text begins with VALARM, without BEGIN:, and ends at END:VALARM without a line break, so a
  // caller has to supply both. The 10 below is the length of END:VALARM.
  EXPECT_EQ(Text.rfind("VALARM\r\n", 0), 0u) << Text;
  EXPECT_NE(Text.find("TRIGGER;VALUE=DURATION:PT1H45M\r\n"), AnsiString::npos) << Text;
  EXPECT_EQ(Text.find("RELATED"), AnsiString::npos);
  EXPECT_NE(Text.find("ACTION:DISPLAY"), AnsiString::npos);
  EXPECT_EQ(Text.substr(Text.size() - 10), "END:VALARM");
}

TEST(VersitAlarms, ToDoTriggerCountsFromDueDate) {
  const double StartDay = rtl::EncodeDate(2024, 3, 10), DueDay = rtl::EncodeDate(2024, 3, 12);
  // For a task the first date is the due day and the second the start. The trigger has no RELATED,
  // so it counts from the start: one day before 10 March is 9 March, three days before the due day
  // of 12 March, hence -3. Writing adds RELATED=END because the stored number counts from the due
  // date.
  TvAlarm A = VSetAlarm(DueDay, StartDay, Block("ACTION:AUDIO\r\nTRIGGER:-P1D\r\n"), vf8bit, "", true);
  EXPECT_NEAR(A.Trigger, -3, 1e-9);
  const AnsiString Text = VGetAlarm(DueDay, A, vf8bit, "", true);
  EXPECT_NE(Text.find("RELATED=END"), AnsiString::npos) << Text;
  EXPECT_NE(Text.find(":-P3D"), AnsiString::npos) << Text;

  // All-day dates are negative; the length still comes out positive.
  TvAlarm B = VSetAlarm(-DueDay, -StartDay, Block("TRIGGER:-P1D\r\n"), vf8bit, "", true);
  EXPECT_NEAR(B.Trigger, -3, 1e-9);
}

TEST(VersitAlarms, ActionsValuesAndLastAck) {
  TvAlarm Mail = VSetAlarm(0, 0,
                           Block("ACTION:EMAIL\r\nTRIGGER:-PT5M\r\nATTENDEE:MAILTO:Bob@Example.COM\r\n"
                                 "X-MOZ-LASTACK:21000101T000000Z\r\n"),
                           vf8bit, "", false);
  EXPECT_EQ(Mail.Action, aaEmail);
  EXPECT_EQ(Mail.Value, "bob@example.com");
  EXPECT_NEAR(Mail.Trigger, -5 * kMinute, 1e-9);
  // The acknowledgement of the year 2100 is read as MaxUnixDateTime.
  EXPECT_DOUBLE_EQ(Mail.LastAck, MaxUnixDateTime);
  const AnsiString Text = VGetAlarm(0, Mail, vf8bit, "", false);
  EXPECT_NE(Text.find("ATTENDEE:mailto:bob@example.com"), AnsiString::npos) << Text;
  EXPECT_NE(Text.find("X-MOZ-LASTACK:"), AnsiString::npos);

  TvAlarm Unknown = VSetAlarm(0, 0, Block("ACTION:SHOUT\r\nATTACH:ding.wav\r\n"), vf8bit, "", false);
  // An action word that is not known is read as an audio alarm, and ATTACH gives its value.
  EXPECT_EQ(Unknown.Action, aaAudio);
  EXPECT_EQ(Unknown.Value, "ding.wav");

  // An absolute trigger stays absolute.
  const double At = rtl::EncodeDate(2024, 5, 1) + rtl::EncodeTime(8, 0, 0, 0);
  TvAlarm Abs;
  // With aaNone no ACTION line is written.
  Abs.Action = aaNone;
  Abs.Trigger = At;
  const AnsiString AbsText = VGetAlarm(0, Abs, vf8bit, "", false);
  EXPECT_NE(AbsText.find("TRIGGER;VALUE=DATE-TIME:"), AnsiString::npos) << AbsText;
  EXPECT_EQ(AbsText.find("ACTION"), AnsiString::npos);
  // VGetAlarm leaves BEGIN: off, so it is put back before the text is read again.
  TvAlarm Back = VSetAlarm(0, 0, "BEGIN:" + AbsText, vf8bit, "", false);
  EXPECT_NEAR(Back.Trigger, At, 1e-6);
}

TEST(VersitAlarms, VCalendarAlarmMoments) {
  const double Start = rtl::EncodeDate(2024, 3, 1) + rtl::EncodeTime(10, 0, 0, 0);
  const AnsiString Moment = VGetDate(Start - 15 * kMinute, vdtDateTime, tfUTC);
  // The parts are the moment, the snooze time, the repeat count and the sound, separated by ';'.
  TvAlarm A = VSetAlarm(Start, 0, Moment + ";PT5M;2;ding", vf7bit, "AALARM", false);
  EXPECT_EQ(A.Action, aaAudio);
  EXPECT_NEAR(A.Trigger, -15 * kMinute, 1e-6);
  // The sound it plays is read (the snooze time and repeat count are not
  // kept); the moment alone is the alarm's value written.
  EXPECT_EQ(A.Value, "ding");
  EXPECT_EQ(VGetAlarm(Start, A, vf7bit, "AALARM", false), Moment);

  // The property name decides the action: AALARM is audio, DALARM display and MALARM none.
  EXPECT_EQ(VSetAlarm(Start, 0, Moment, vf7bit, "DALARM", false).Action, aaDisplay);
  // The text a display alarm shows, a ';' in it too (vCalendar 1.0's own
  // example, and one of a phone).
  EXPECT_EQ(VSetAlarm(Start, 0, Moment + ";PT5M;2;Your Taxi Is Here", vf7bit, "DALARM", false).Title,
            "Your Taxi Is Here");
  // The first three ';' separate the parts; a later one belongs to the text.
  EXPECT_EQ(VSetAlarm(Start, 0, Moment + ";;0;Call Ann; then Bob", vf7bit, "DALARM", false).Title,
            "Call Ann; then Bob");
  EXPECT_EQ(VSetAlarm(Start, 0, Moment, vf7bit, "MALARM", false).Action, aaNone);
  // no readable moment: at the start, not a huge negative offset
  EXPECT_EQ(VSetAlarm(Start, 0, "", vf7bit, "AALARM", false).Trigger, 0);

  // A moment more than ten years from the event is no offset: it is kept
  // as the moment and written back as it came, in both directions.
  for (const double Far : {rtl::EncodeDate(2040, 7, 1), rtl::EncodeDate(2005, 1, 2)}) {
    const AnsiString FarText = VGetDate(Far + rtl::EncodeTime(9, 30, 0, 0), vdtDateTime, tfUTC);
    TvAlarm F = VSetAlarm(Start, 0, FarText, vf7bit, "AALARM", false);
    EXPECT_EQ(VGetAlarm(Start, F, vf7bit, "AALARM", false), FarText);
  }
}

TEST(VersitAlarms, Attendees) {
  TVersitParser P;
  ASSERT_TRUE(P.SetVersit(
      "BEGIN:VEVENT\r\nATTENDEE;CN=\"Doe, Jane\";PARTSTAT=ACCEPTED;RSVP=TRUE;ROLE=CHAIR:"
      "MAILTO:Jane@Example.com\r\nATTENDEE;RSVP=true;PARTSTAT=BOGUS:x@y\r\nEND:VEVENT\r\n"));
  std::vector<TVersitItem*> Items = P.FindItems("ATTENDEE");
  ASSERT_EQ(Items.size(), 2u);
  TvAttendee A = VSetAttendee(*Items[0]);
  EXPECT_EQ(A.Value, "jane@example.com");
  EXPECT_EQ(A.Name, "Doe, Jane");
  EXPECT_EQ(A.Status, vsACCEPTED);
  EXPECT_EQ(A.Role, "CHAIR");
  EXPECT_TRUE(A.RSVP);
  // The lower-case RSVP=true does not count as a request for an answer, and an unknown PARTSTAT
  // gives vsNone.
  TvAttendee B = VSetAttendee(*Items[1]);
  EXPECT_FALSE(B.RSVP);
  EXPECT_EQ(B.Status, vsNone);

  TVersitParser Out;
  Out.Data.ObjectType = "VEVENT";
  VGetAttendee(&Out, A);
  VGetAttendee(&Out, B);
  const AnsiString Text = Out.GetVersit();
  // The parameters come in the writer's own order, not in that of the text read. The comma in the
  // name is escaped although the value is quoted as well.
  EXPECT_NE(Text.find("ATTENDEE;CN=\"Doe\\, Jane\";ROLE=CHAIR;RSVP=TRUE;PARTSTAT=ACCEPTED:"
                      "mailto:jane@example.com\r\n"),
            AnsiString::npos)
      << Text;
  EXPECT_NE(Text.find("ATTENDEE:mailto:x@y\r\n"), AnsiString::npos) << Text;
}

TEST(VersitAlarms, AttendeesOfVCalendar10) {
  // The 1.0 form: the name before the address in angle brackets, STATUS
  // with 1.0's own words, RSVP=YES.
  TVersitParser P;
  ASSERT_TRUE(P.SetVersit(
      "BEGIN:VEVENT\r\n"
      "ATTENDEE;ROLE=ORGANIZER;STATUS=CONFIRMED:John Doe <JDoe@Example.com>\r\n"
      "ATTENDEE;STATUS=NEEDS ACTION;RSVP=YES:\"Smith, Mary\" <mary@example.com>\r\n"
      "ATTENDEE;STATUS=SENT:bob@example.com\r\n"
      "ATTENDEE;CN=Kept;STATUS=DECLINED:Other <a@b.c>\r\n"
      "ATTENDEE:Room <5>\r\nEND:VEVENT\r\n"));
  std::vector<TVersitItem*> Items = P.FindItems("ATTENDEE");
  ASSERT_EQ(Items.size(), 5u);
  // One row for each ATTENDEE line above, in order. SENT is read as still needing action, and a CN
  // parameter wins over the name in front of the brackets.
  const struct {
    const char* Value;
    const char* Name;
    TVersitStatus Status;
    bool RSVP;
  } Want[] = {{"jdoe@example.com", "John Doe", vsACCEPTED, false},
              {"mary@example.com", "Smith, Mary", vsNEEDSACTION, true},
              {"bob@example.com", "", vsNEEDSACTION, false},
              {"a@b.c", "Kept", vsDECLINED, false},
              {"room <5>", "", vsNone, false}};  // no address in the brackets: read as before
  for (std::size_t I = 0; I < 5; ++I) {
    const TvAttendee A = VSetAttendee(*Items[I]);
    EXPECT_EQ(A.Value, Want[I].Value) << I;
    EXPECT_EQ(A.Name, Want[I].Name) << I;
    EXPECT_EQ(A.Status, Want[I].Status) << I;
    EXPECT_EQ(A.RSVP, Want[I].RSVP) << I;
  }
  EXPECT_EQ(VSetAttendee(*Items[0]).Role, "ORGANIZER");
}

TEST(VersitAlarms, Attachments) {
  TVersitParser Out;
  Out.Data.ObjectType = "VEVENT";
  TvAttachment Bin{vtBinary, "a.txt", "hello", "text/plain"};
  TvAttachment Link{vtURL, "", "http://example.com/a.pdf", ""};
  // An attachment without a value writes no line, which is why two items, not three, are found
  // below.
  TvAttachment Empty{vtURL, "x", "", "y"};
  VGetAttachment(&Out, Bin);
  VGetAttachment(&Out, Link);
  VGetAttachment(&Out, Empty);
  const AnsiString Text = Out.GetVersit();
  EXPECT_NE(Text.find("ATTACH;X-ORACLE-FILENAME=a.txt;FMTTYPE=text/plain;ENCODING=B;VALUE=BINARY:"
                      "aGVsbG8="),
            AnsiString::npos)
      << Text;
  EXPECT_NE(Text.find("ATTACH:http://example.com/a.pdf\r\n"), AnsiString::npos) << Text;

  TVersitParser In;
  ASSERT_TRUE(In.SetVersit(Text));
  std::vector<TVersitItem*> Items = In.FindItems("ATTACH");
  ASSERT_EQ(Items.size(), 2u);
  TvAttachment A, B;
  VSetAttachment(*Items[0], A);
  VSetAttachment(*Items[1], B);
  EXPECT_EQ(A.ValueType, vtBinary);
  EXPECT_EQ(A.Value, "hello");
  EXPECT_EQ(A.Name, "a.txt");
  EXPECT_EQ(A.Type_, "text/plain");
  EXPECT_EQ(B.ValueType, vtURL);
  EXPECT_EQ(B.Value, "http://example.com/a.pdf");
}

TEST(VersitAlarms, FreeBusyAndMailTo) {
  // Of several periods the first one is taken.
  TvFreeBusy F = VSetFreeBusy("20240301T100000Z/20240301T110000Z,20240302T100000Z/PT1H");
  EXPECT_NEAR(F.End_ - F.Start_, 1.0 / 24, 1e-9);
  EXPECT_EQ(VGetFreeBusy(F), "20240301T100000Z/20240301T110000Z");
  TvFreeBusy D = VSetFreeBusy("20240302T100000Z/PT1H");
  EXPECT_NE(D.Start_, 0);
  // A period given by its length leaves End_ at 0; the length is not added to the start.
  EXPECT_EQ(D.End_, 0);

  EXPECT_EQ(VFilterMailTo("MAILTO:Ann@X.org"), "ann@x.org");
  EXPECT_EQ(VFilterMailTo("MailTo:b@c"), "b@c");
  // The whole text is put in lower case, but mailto: is cut off only at the beginning.
  EXPECT_EQ(VFilterMailTo("Ann mailto:A@b"), "ann mailto:a@b");
}

}  // namespace
