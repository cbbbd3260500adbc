/*
 * Pins the two-way mapping between the program's calendar values (class, status, priority,
 * recurrence, reminders, attachments) and the numbers, words and elements of its XML form. The Get
 * and Add functions write, while the Set and Read functions read. Many tests walk a table, write a
 * value, read the result back and compare it with an expected value that may differ from the
 * original, because several mappings lose detail. Output variables are often seeded with a value
 * that is not an expected result, so a call that leaves them untouched can be told from one that
 * sets them. The tests share no state; the recurrence table alone uses the two helper functions.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitConvert.h"

using namespace VersitConvertUnit;
using namespace VersitTypes;
using XMLUnit::TXMLObject;

// The literals are fixed here so that renumbering a flag fails at once. Each value is a single
// bit, which lets callers combine them: EASP_Inv | EASP_Task is 0x4 + 0x10 = 0x14.
TEST(VersitCalendarXMLVocabulary, FlagValues) {
  EXPECT_EQ(EASP_Sub, 0x1);
  EXPECT_EQ(EASP_GAL, 0x2);
  EXPECT_EQ(EASP_Inv, 0x4);
  EXPECT_EQ(EASP_New, 0x8);
  EXPECT_EQ(EASP_Task, 0x10);
  EXPECT_EQ(EASP_Recipient, 0x20);
  EXPECT_EQ(EASP_Out, 0x40);
  EXPECT_EQ(EASP_Link, 0x80);
  EXPECT_EQ(EASP_NoteAsEvent, 0x100);
  EXPECT_EQ(EASP_NoteAsTask, 0x200);
  EXPECT_EQ(EASP_DistantDate, 0x400);
  EXPECT_EQ(EASP_Merge, 0x800);
  EXPECT_EQ(EASP_Newest, 0x1000);
}

// Outside EAS the type alone picks the root in these rows, and the flags tried change nothing.
// With EAS, EASP_Task moves a to-do from "Tasks:" to "Cal:", and EASP_Inv takes precedence over
// that, giving "Email:MeetingRequest". The flagged EAS rows and free/busy expect no namespace
// declarations.
TEST(VersitCalendarXMLVocabulary, RootsAndPrefixes) {
  using NS = std::vector<std::pair<std::string, std::string>>;
  struct Case { TVersitCalendarType Type; bool EAS; int32_t Params; const char* Root; const char* Prefix; NS Namespaces; };
  const Case Cases[] = {
      {vctEvent, false, 0, "appointment", "", {}},
      {vctToDo, false, 0, "task", "", {}},
      {vctToDo, false, EASP_Task, "task", "", {}},
      {vctJournal, false, 0, "journal", "", {}},
      {vctFreeBusy, false, 0, "", "", {}},
      {vctEvent, false, EASP_Inv, "appointment", "", {}},
      {vctEvent, true, 0, "ApplicationData", "Cal:", {{"xmlns:Cal", "urn:Cal"}, {"xmlns:AirSyncBase", "urn:AirSyncBase"}}},
      {vctToDo, true, 0, "ApplicationData", "Tasks:",
       {{"xmlns:Tasks", "urn:Tasks"}, {"xmlns:AirSyncBase", "urn:AirSyncBase"}, {"xmlns:Cal", "urn:Cal"}}},
      {vctToDo, true, EASP_Task, "ApplicationData", "Cal:", {}},
      {vctJournal, true, 0, "ApplicationData", "Journal:",
       {{"xmlns:Journal", "urn:Journal"}, {"xmlns:AirSyncBase", "urn:AirSyncBase"}}},
      {vctFreeBusy, true, 0, "ApplicationData", "", {}},
      {vctEvent, true, EASP_Inv, "Email:MeetingRequest", "Email:", {}},
      {vctToDo, true, EASP_Inv | EASP_Task, "Email:MeetingRequest", "Email:", {}},
  };
  for (const Case& C : Cases) {
    const TCalendarXMLRoot R = GetCalendarXMLRoot(C.Type, C.EAS, C.Params);
    EXPECT_EQ(R.Root, C.Root) << int(C.Type) << C.EAS << C.Params;
    EXPECT_EQ(R.Prefix, C.Prefix) << int(C.Type) << C.EAS << C.Params;
    // Vector equality compares order too, so swapping two namespace declarations counts as a
    // change.
    EXPECT_EQ(R.Namespaces, C.Namespaces) << int(C.Type) << C.EAS << C.Params;
  }
}

TEST(VersitCalendarXMLVocabulary, Sensitivity) {
  // Written.
  struct W { TVersitClass Class; int32_t Plain; int32_t Out; };
  // Out differs from Plain for one class: a confidential item is written as 3, but as 2 when EAS
  // and EASP_Out are both given. Either one alone leaves it at 3.
  for (const W& C : {W{vcPublic, 0, 0}, W{vcPrivate, 2, 2}, W{vcConfidential, 3, 2}}) {
    EXPECT_EQ(GetXMLSensitivity(C.Class, false, 0), C.Plain);
    EXPECT_EQ(GetXMLSensitivity(C.Class, false, EASP_Out), C.Plain);
    EXPECT_EQ(GetXMLSensitivity(C.Class, true, 0), C.Plain);
    EXPECT_EQ(GetXMLSensitivity(C.Class, true, EASP_Out), C.Out);
  }
  // Read over a stored class: only crossing the private threshold changes it.
  struct R { TVersitClass Stored; int32_t Value; TVersitClass Result; };
  // Values 0 and 1 lie on the public side, 2 and 3 on the private side. A stored confidential item
  // that reads 2 stays confidential, which protects the class from the 3-to-2 reduction made on
  // output. A stored private item that reads 3 likewise stays private. The unknown value 7 leaves
  // a public item public.
  for (const R& C : {R{vcConfidential, 2, vcConfidential}, R{vcConfidential, 0, vcPublic}, R{vcPublic, 1, vcPublic},
                     R{vcPublic, 2, vcPrivate}, R{vcPublic, 3, vcConfidential}, R{vcPrivate, 3, vcPrivate},
                     R{vcPrivate, 1, vcPublic}, R{vcPublic, 7, vcPublic}, R{vcPublic, 0, vcPublic}}) {
    EXPECT_EQ(SetXMLSensitivity(C.Stored, C.Value), C.Result) << int(C.Stored) << " " << C.Value;
  }
  // Both ways for every class from a public item.
  for (TVersitClass C : {vcPublic, vcPrivate, vcConfidential})
    EXPECT_EQ(SetXMLSensitivity(vcPublic, GetXMLSensitivity(C, true, 0)), C);
}

TEST(VersitCalendarXMLVocabulary, BusyStatus) {
  // Read, then written back from the result.
  struct Case { int32_t Number; TVersitTransp Transp; const char* Word; };
  for (const Case& C : {Case{0, vtTRANSPARENT, "free"}, Case{1, vtOPAQUE, "tentative"}, Case{2, vtOPAQUE, "busy"},
                        Case{3, vtOPAQUE, "oof"}}) {
    // T starts as the opposite of the expected result, so the check below fails if the call does
    // not set it.
    TVersitTransp T = C.Number == 0 ? vtOPAQUE : vtTRANSPARENT;
    TVersitAttributeList X;
    SetXMLBusyStatus(C.Number, T, X);
    EXPECT_EQ(T, C.Transp);
    ASSERT_EQ(X.size(), 1u);
    EXPECT_EQ(X[0].Name, kBusyStatusProperty);
    EXPECT_EQ(X[0].Value, C.Word);
    // Numbers 1, 2 and 3 all give vtOPAQUE; the word in the property is what tells them apart on
    // the way back.
    EXPECT_EQ(GetXMLBusyStatus(T, X), C.Number);
    // A second read goes into the same property.
    SetXMLBusyStatus(C.Number, T, X);
    EXPECT_EQ(X.size(), 1u);
  }
  // Without a usable property: 0 transparent, 1 opaque (not 2).
  TVersitAttributeList None;
  EXPECT_EQ(GetXMLBusyStatus(vtTRANSPARENT, None), 0);
  EXPECT_EQ(GetXMLBusyStatus(vtOPAQUE, None), 1);
  TVersitAttributeList Capital;
  AddXAttribute(Capital, kBusyStatusProperty, "Busy", {}, {});
  // The word is matched with its case: "Busy" is not "busy", so the result falls back to the 1
  // that opaque gives by itself.
  EXPECT_EQ(GetXMLBusyStatus(vtOPAQUE, Capital), 1);
  // Only the first property of the name counts; other names are ignored.
  TVersitAttributeList Two;
  AddXAttribute(Two, "X-OTHER", "busy", {}, {});
  AddXAttribute(Two, kBusyStatusProperty, "junk", {}, {});
  AddXAttribute(Two, kBusyStatusProperty, "oof", {}, {});
  // "junk" ends the search even though a valid "oof" follows; that later word would have given 3.
  // The result 0 comes from vtTRANSPARENT.
  EXPECT_EQ(GetXMLBusyStatus(vtTRANSPARENT, Two), 0);
  // An unknown number: Transp unchanged, the property present and empty.
  TVersitTransp T = vtOPAQUE;
  TVersitAttributeList X;
  AddXAttribute(X, kBusyStatusProperty, "busy", {}, {});
  // The property is seeded with "busy" to show that an unknown number also wipes the earlier word
  // instead of leaving it stale.
  SetXMLBusyStatus(4, T, X);
  EXPECT_EQ(T, vtOPAQUE);
  ASSERT_EQ(X.size(), 1u);
  EXPECT_EQ(X[0].Value, "");
}

TEST(VersitCalendarXMLVocabulary, MeetingStatus) {
  struct Case { int32_t Number; TVersitStatus Status; };
  for (const Case& C : {Case{0, vsNone}, Case{1, vsTENTATIVE}, Case{3, vsCONFIRMED}, Case{5, vsCANCELLED}}) {
    EXPECT_EQ(GetXMLMeetingStatus(C.Status), C.Number);
    // vsDRAFT is none of the expected results, so number 0 must actively store vsNone.
    TVersitStatus S = vsDRAFT;
    SetXMLMeetingStatus(C.Number, S);
    EXPECT_EQ(S, C.Status);
  }
  // Statuses without a number of their own are written as 0, so they do not survive a round trip:
  // vsACCEPTED becomes 0, which reads as vsNone.
  for (TVersitStatus S : {vsNEEDSACTION, vsCOMPLETED, vsINPROCESS, vsACCEPTED}) EXPECT_EQ(GetXMLMeetingStatus(S), 0);
  // Unlike 0, which resets the status, an unknown number leaves the stored one alone.
  for (int32_t N : {2, 4, 6, -1}) {
    TVersitStatus S = vsCONFIRMED;
    SetXMLMeetingStatus(N, S);
    EXPECT_EQ(S, vsCONFIRMED) << N;
  }
}

TEST(VersitCalendarXMLVocabulary, Importance) {
  struct Case { int32_t Priority; const char* Written; int32_t Back; };
  // Priorities fall into three bands: 1 to 3 give "2", 4 to 6 give "1", 7 to 9 give "0", and
  // anything outside 1 to 9 counts as the middle band. Reading returns one fixed priority per
  // band, so 2 is written as "2" and comes back as 1.
  for (const Case& C : {Case{1, "2", 1}, Case{2, "2", 1}, Case{3, "2", 1}, Case{4, "1", 5}, Case{5, "1", 5},
                        Case{6, "1", 5}, Case{7, "0", 9}, Case{8, "0", 9}, Case{9, "0", 9}, Case{0, "1", 5},
                        Case{10, "1", 5}, Case{-3, "1", 5}}) {
    EXPECT_EQ(GetXMLImportance(C.Priority), C.Written) << C.Priority;
    EXPECT_EQ(SetXMLImportance(GetXMLImportance(C.Priority)), C.Back) << C.Priority;
  }
  // Unrecognised text yields priority 0 instead of the middle value 5. The text is not trimmed, so
  // " 1" is not taken for "1".
  for (const char* Other : {"", "3", "x", " 1"}) EXPECT_EQ(SetXMLImportance(Other), 0) << Other;
}

TEST(VersitCalendarXMLVocabulary, TaskStatus) {
  // "Complete".
  EXPECT_EQ(GetXMLComplete(vsCOMPLETED), "1");
  for (TVersitStatus S : {vsNone, vsNEEDSACTION, vsINPROCESS, vsCANCELLED}) EXPECT_EQ(GetXMLComplete(S), "0");
  TVersitStatus S = vsNone;
  int32_t P = 40;
  // Completing a task also raises the percentage, here from 40 to 100, so status and progress
  // agree.
  SetXMLComplete("1", false, S, P);
  EXPECT_EQ(S, vsCOMPLETED);
  EXPECT_EQ(P, 100);
  struct Case { TVersitStatus Stored; bool Merged; TVersitStatus Result; };
  // Without merging, "0" resets the status to vsNEEDSACTION whatever was stored. With merging,
  // only a completed task has to change, to vsINPROCESS; a cancelled one or one without status
  // keeps what it had, since "0" does not contradict it.
  for (const Case& C : {Case{vsCOMPLETED, false, vsNEEDSACTION}, Case{vsINPROCESS, false, vsNEEDSACTION},
                        Case{vsCOMPLETED, true, vsINPROCESS}, Case{vsCANCELLED, true, vsCANCELLED},
                        Case{vsNone, true, vsNone}}) {
    TVersitStatus St = C.Stored;
    int32_t Pc = 30;
    SetXMLComplete("0", C.Merged, St, Pc);
    EXPECT_EQ(St, C.Result);
    // Reopening leaves the percentage alone, in contrast to completing.
    EXPECT_EQ(Pc, 30);
  }
  // "Status", both ways.
  struct St { TVersitStatus Status; const char* Text; };
  for (const St& C : {St{vsNEEDSACTION, "0"}, St{vsINPROCESS, "1"}, St{vsCOMPLETED, "2"}, St{vsNone, "3"},
                      St{vsCANCELLED, "4"}}) {
    EXPECT_EQ(GetXMLTaskStatus(C.Status), C.Text);
    TVersitStatus R = vsDRAFT;
    EXPECT_TRUE(SetXMLTaskStatus(C.Text, R));
    EXPECT_EQ(R, C.Status);
  }
  // These statuses have no code here and share "0" with vsNEEDSACTION, which is what they become
  // when read back.
  for (TVersitStatus Other : {vsTENTATIVE, vsCONFIRMED, vsACCEPTED}) EXPECT_EQ(GetXMLTaskStatus(Other), "0");
  TVersitStatus R = vsDRAFT;
  // Text after the leading digit is ignored, so "2nd" reads as 2.
  EXPECT_TRUE(SetXMLTaskStatus("2nd", R));
  EXPECT_EQ(R, vsCOMPLETED);
  // An unknown number still counts as read and falls back to vsNEEDSACTION. Empty text is
  // different: it returns false and leaves the status as it was.
  EXPECT_TRUE(SetXMLTaskStatus("9", R));
  EXPECT_EQ(R, vsNEEDSACTION);
  R = vsDRAFT;
  EXPECT_FALSE(SetXMLTaskStatus("", R));
  EXPECT_EQ(R, vsDRAFT);
}

TEST(VersitCalendarXMLVocabulary, Attendees) {
  struct Type { const char* Role; int32_t Number; const char* Back; };
  // CHAIR and an empty role share number 1 with required participants, so both return as
  // REQ-PARTICIPANT.
  for (const Type& C : {Type{"REQ-PARTICIPANT", 1, "REQ-PARTICIPANT"}, Type{"OPT-PARTICIPANT", 2, "OPT-PARTICIPANT"},
                        Type{"NON-PARTICIPANT", 3, "NON-PARTICIPANT"}, Type{"CHAIR", 1, "REQ-PARTICIPANT"},
                        Type{"", 1, "REQ-PARTICIPANT"}}) {
    EXPECT_EQ(GetXMLAttendeeType(C.Role), C.Number) << C.Role;
    EXPECT_EQ(SetXMLAttendeeType(GetXMLAttendeeType(C.Role)), C.Back) << C.Role;
  }
  for (int32_t N : {0, 4, -1}) EXPECT_EQ(SetXMLAttendeeType(N), "REQ-PARTICIPANT");
  struct Status { TVersitStatus S; int32_t Number; TVersitStatus Back; };
  // Only accepted and declined survive the round trip. A tentative answer is written as 5, the
  // same number as no answer, and returns as vsNEEDSACTION.
  for (const Status& C : {Status{vsACCEPTED, 3, vsACCEPTED}, Status{vsDECLINED, 4, vsDECLINED},
                          Status{vsTENTATIVE, 5, vsNEEDSACTION}, Status{vsNEEDSACTION, 5, vsNEEDSACTION},
                          Status{vsNone, 5, vsNEEDSACTION}}) {
    EXPECT_EQ(GetXMLAttendeeStatus(C.S), C.Number);
    EXPECT_EQ(SetXMLAttendeeStatus(C.Number), C.Back);
  }
  for (int32_t N : {0, 1, 2, 6}) EXPECT_EQ(SetXMLAttendeeStatus(N), vsNEEDSACTION);
}

namespace {

/// R written on a start date and read back into a fresh rule.
TvRecurrence RoundTrip(TvRecurrence& R, double Start, TXMLObject& Pattern) {
  // R is passed by reference because writing fills its missing fields from Start; the caller
  // inspects those afterwards. Pattern belongs to the caller so that the written elements can be
  // checked as well.
  AddXMLRecurrence(&Pattern, R, Start);
  TvRecurrence Back;
  // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value.
  EXPECT_TRUE(SetXMLRecurrence(&Pattern, Back));
  return Back;
}

// Lists the direct children in document order as "name=value" with a blank after each. Comparing
// this text therefore checks element order too, and the expected strings need their trailing
// blank.
std::string Elements(const TXMLObject& E) {
  std::string S;
  for (const auto& C : E.Children) S += C->XMLTagName + "=" + C->Value() + " ";
  return S;
}

}  // namespace

TEST(VersitCalendarXMLVocabulary, RecurrenceTable) {
  // From this date come the defaults seen in the table: day 15, month 5, instance 3 (the 15th
  // falls in the third run of seven days) and weekday mask 8. The mask doubles per day from Sunday
  // = 1, so Tuesday is 4, Wednesday 8, and 62 = 2+4+8+16+32 is Monday to Friday.
  const double Wed = rtl::EncodeDate(2013, 5, 15);  // the third Wednesday of May 2013
  struct Case { TvRecurrence Rule; std::string Written; TvRecurrence Expected; };
  // The interval sits in a different field for each kind of rule: DayRepeat for daily, WeekRepeat
  // for weekly, MonthRepeat for both monthly and YearRepeat for both yearly types. For
  // rtMonthPosition, DayRepeat holds the day of the month instead.
  auto Rule = [](TRecurrenceType T, int DayRepeat, int Day, int WeekRepeat, int Week, int MonthRepeat, int Month,
                 int YearRepeat, int Occ) {
    TvRecurrence R;
    R.Type_ = T, R.DayRepeat = DayRepeat, R.Day = Day, R.WeekRepeat = WeekRepeat, R.Week = Week;
    R.MonthRepeat = MonthRepeat, R.Month = Month, R.YearRepeat = YearRepeat, R.Occurences = Occ;
    return R;
  };
  // Expected describes both the rule read back and the written rule after its gaps were filled.
  // The rtYearMonthly row shows an exception: day 15 and month 5 appear in the XML, yet neither
  // rule keeps them. Occurences is checked through the written text only.
  const Case Cases[] = {
      {Rule(rtDaily, 2, 0, 0, 0, 0, 0, 0, 0), "RecurrenceType=0 Interval=2 ", Rule(rtDaily, 2, 0, 0, 0, 0, 0, 0, 0)},
      {Rule(rtDaily, 1, 62, 0, 0, 0, 0, 0, 5), "RecurrenceType=0 Occurrences=5 Interval=1 DayOfWeekMask=62 ",
       Rule(rtDaily, 1, 62, 0, 0, 0, 0, 0, 0)},
      // Weekly with Day 0 on a Wednesday: mask 8, stored into the rule.
      {Rule(rtWeekly, 0, 0, 3, 0, 0, 0, 0, 0), "RecurrenceType=1 Interval=3 DayOfWeekMask=8 ",
       Rule(rtWeekly, 0, 8, 3, 0, 0, 0, 0, 0)},
      {Rule(rtMonthPosition, 0, 0, 0, 0, 2, 0, 0, 0), "RecurrenceType=2 Interval=2 DayOfMonth=15 ",
       Rule(rtMonthPosition, 15, 0, 0, 0, 2, 0, 0, 0)},
      {Rule(rtMonthDaily, 0, 0, 0, 0, 1, 0, 0, 0), "RecurrenceType=3 Interval=1 Instance=3 DayOfWeekMask=8 ",
       Rule(rtMonthDaily, 0, 8, 0, 3, 1, 0, 0, 0)},
      {Rule(rtYearMonthly, 0, 0, 0, 0, 0, 0, 1, 0), "RecurrenceType=5 Interval=1 DayOfMonth=15 MonthOfYear=5 ",
       Rule(rtYearMonthly, 0, 0, 0, 0, 0, 0, 1, 0)},
      // The second Tuesday of March every 2 years.
      {Rule(rtYearDaily, 0, 4, 0, 2, 0, 3, 2, 0), "RecurrenceType=6 Interval=2 MonthOfYear=3 DayOfWeekMask=4 Instance=2 ",
       Rule(rtYearDaily, 0, 4, 0, 2, 0, 3, 2, 0)},
      {Rule(rtYearDaily, 0, 0, 0, 0, 0, 0, 1, 0), "RecurrenceType=6 Interval=1 MonthOfYear=5 DayOfWeekMask=8 Instance=3 ",
       Rule(rtYearDaily, 0, 8, 0, 3, 0, 5, 1, 0)},
  };
  for (const Case& C : Cases) {
    // A copy is needed because the round trip changes the rule, while the table is const.
    TvRecurrence R = C.Rule;
    TXMLObject Pattern;
    // The start is passed negated, yet the expected day, month and weekday are those of the plain
    // date, so the sign must not influence them.
    const TvRecurrence Back = RoundTrip(R, -Wed, Pattern);
    EXPECT_EQ(Elements(Pattern), C.Written);
    SCOPED_TRACE(C.Written);
    EXPECT_EQ(Back.Type_, C.Expected.Type_);
    EXPECT_EQ(Back.DayRepeat, C.Expected.DayRepeat);
    EXPECT_EQ(Back.Day, C.Expected.Day);
    EXPECT_EQ(Back.WeekRepeat, C.Expected.WeekRepeat);
    EXPECT_EQ(Back.Week, C.Expected.Week);
    EXPECT_EQ(Back.MonthRepeat, C.Expected.MonthRepeat);
    EXPECT_EQ(Back.Month, C.Expected.Month);
    EXPECT_EQ(Back.YearRepeat, C.Expected.YearRepeat);
    // Fields filled from the start are kept in the written rule.
    EXPECT_EQ(R.Day, C.Expected.Day);
    EXPECT_EQ(R.DayRepeat, C.Expected.DayRepeat);
    EXPECT_EQ(R.Week, C.Expected.Week);
    EXPECT_EQ(R.Month, C.Expected.Month);
  }
}

TEST(VersitCalendarXMLVocabulary, RecurrenceReadLimits) {
  struct Case { const char* Xml; bool Read; TRecurrenceType Type; int32_t Interval; };
  // The interval is held within 1 to 999: 0, -4 and a missing element become 1, and 5000 becomes
  // 999. Types 4 and 9 are refused, and the rule then keeps its earlier weekly interval of 7.
  const Case Cases[] = {
      {"<p><RecurrenceType>0</RecurrenceType><Interval>0</Interval></p>", true, rtDaily, 1},
      {"<p><RecurrenceType>1</RecurrenceType><Interval>5000</Interval></p>", true, rtWeekly, 999},
      {"<p><RecurrenceType>2</RecurrenceType></p>", true, rtMonthPosition, 1},
      {"<p><RecurrenceType>3</RecurrenceType><Interval>-4</Interval></p>", true, rtMonthDaily, 1},
      {"<p><RecurrenceType>4</RecurrenceType><Interval>2</Interval></p>", false, rtWeekly, 7},
      {"<p><RecurrenceType>9</RecurrenceType></p>", false, rtWeekly, 7},
      {"<p><Interval>2</Interval></p>", true, rtDaily, 2},  // a missing type reads as 0: daily
  };
  for (const Case& C : Cases) {
    TXMLObject Doc;
    ASSERT_TRUE(Doc.ParseXML(C.Xml));
    TvRecurrence R;
    R.Type_ = rtWeekly;
    R.WeekRepeat = 7;
    // The parsed <p> element is a child of Doc, so the pattern to read is the first child and not
    // Doc itself.
    EXPECT_EQ(SetXMLRecurrence(Doc.Children[0].get(), R), C.Read) << C.Xml;
    EXPECT_EQ(R.Type_, C.Type) << C.Xml;
    // Asking for the interval this way lets one column serve rule types that store it in different
    // fields.
    EXPECT_EQ(GetXMLRecurrenceInterval(R), C.Interval) << C.Xml;
  }
  TvRecurrence R;
  EXPECT_FALSE(SetXMLRecurrence(nullptr, R));
  TXMLObject Pattern;
  AddXMLRecurrence(&Pattern, R, 0);  // rtNone writes nothing
  EXPECT_TRUE(Pattern.Children.empty());
  // -1 lies outside the written type codes, so "no recurrence" cannot be confused with 0, which
  // means daily.
  EXPECT_EQ(GetXMLRecurrenceType(rtNone), -1);
}

TEST(VersitCalendarXMLVocabulary, RemindersAndOptions) {
  // 15 minutes after the start is written as 15 and read back as 15 before.
  EXPECT_EQ(GetXMLReminderMinutes(15 / 1440.0), 15);
  EXPECT_EQ(GetXMLReminderMinutes(-15 / 1440.0), 15);
  EXPECT_DOUBLE_EQ(SetXMLReminderMinutes(15), -15 / 1440.0);
  // Triggers are fractions of a day, and 1/1440 has no exact binary form. Converting back must not
  // drop a minute to truncation, which is why many lead times are tried, up to 10080 minutes, or
  // seven days.
  for (int32_t M : {0, 1, 5, 10, 15, 30, 60, 1440, 10080})
    EXPECT_EQ(GetXMLReminderMinutes(SetXMLReminderMinutes(M)), M) << M;
  EXPECT_EQ(GetXMLReminderMinutes(41000.5), 0);  // an absolute trigger has no lead time
  EXPECT_EQ(GetXMLReminderOptions(aaAudio), "8");
  for (TAlarmAction A : {aaDisplay, aaEmail, aaProcedure, aaNone}) EXPECT_EQ(GetXMLReminderOptions(A), "4");
  EXPECT_EQ(SetXMLReminderOptions(8), aaAudio);
  // 12 is 8 + 4: the audio bit decides even when the other one is set too.
  EXPECT_EQ(SetXMLReminderOptions(12), aaAudio);
  EXPECT_EQ(SetXMLReminderOptions(4), aaDisplay);
  EXPECT_EQ(SetXMLReminderOptions(0), aaDisplay);
  EXPECT_STREQ(kEASDismissedReminder, "45010101T000000Z");
}

TEST(VersitCalendarXMLVocabulary, Attachments) {
  TXMLObject List;
  TvAttachment Url;
  Url.ValueType = vtURL;
  // The blank and the ampersand make this value depend on correct XML escaping when it later
  // passes through text.
  Url.Value = "http://example.com/a b?x=1&y=2";
  Url.Name = "link";
  TvAttachment Bin;
  Bin.ValueType = vtBinary;
  // The length is given explicitly because the data begins with a zero byte, at which a plain C
  // string would end.
  Bin.Value = std::string("\x00\x01PNG\xff", 6);
  Bin.Name = "pic.png";
  Bin.Type_ = "image/png";
  AddXMLAttachment(&List, Url);
  AddXMLAttachment(&List, Bin);
  ASSERT_EQ(List.Children.size(), 2u);
  EXPECT_EQ(List.Children[0]->XPath("Type"), "0");
  EXPECT_EQ(List.Children[0]->XPath("Value"), Url.Value);
  EXPECT_EQ(List.Children[1]->XPath("Type"), "1");
  // Binary data is stored as Base64, since XML text cannot hold arbitrary bytes; the URL above is
  // stored as it is.
  EXPECT_EQ(List.Children[1]->XPath("Value"), Base64::Base64Encode(Bin.Value));
  // Through text and back: both kinds arrive whole.
  TXMLObject Doc;
  ASSERT_TRUE(Doc.ParseXML(List.XML()));
  ASSERT_EQ(Doc.Children.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const TvAttachment& Sent = i == 0 ? Url : Bin;
    const TvAttachment Back = ReadXMLAttachment(Doc.Children[i].get());
    EXPECT_EQ(Back.ValueType, Sent.ValueType);
    EXPECT_EQ(Back.Value, Sent.Value);
    EXPECT_EQ(Back.Name, Sent.Name);
    // The media type is not carried over: "image/png" was set on Bin, but the attachment read back
    // has none.
    EXPECT_EQ(Back.Type_, "");
  }
  EXPECT_EQ(ReadXMLAttachment(nullptr).Value, "");
}

TEST(VersitCalendarXMLVocabulary, TaskAsEventCode) {
  struct Case { int32_t Percent; TVersitStatus Status; int32_t Priority; const char* Location; const char* Code;
                int32_t BackPercent; TVersitStatus BackStatus; int32_t BackPriority; };
  // The code is percentage, optional mark, priority word, one blank, then the location. W marks
  // vsNone and D marks vsCANCELLED. Status can override the number: completed turns 50 into 100,
  // and needs-action turns 60 into 0. Other values are limited to 0 to 100, so 150 becomes 100 and
  // then reads as completed. Priorities return as 1, 5 or 9.
  const Case Cases[] = {
      {40, vsINPROCESS, 2, "Room 4", "40% High Room 4", 40, vsINPROCESS, 1},
      {0, vsNone, 0, "", "0%W Medium ", 0, vsNone, 5},
      {100, vsCOMPLETED, 8, "", "100% Low ", 100, vsCOMPLETED, 9},
      {100, vsINPROCESS, 5, "x", "100% Medium x", 100, vsCOMPLETED, 5},
      {50, vsCOMPLETED, 1, "", "100% High ", 100, vsCOMPLETED, 1},
      {60, vsNEEDSACTION, 9, "a", "0% Low a", 0, vsNEEDSACTION, 9},
      {30, vsCANCELLED, 4, "Room 4 North", "30%D Medium Room 4 North", 30, vsCANCELLED, 5},
      {150, vsINPROCESS, 0, "  two blanks", "100% Medium   two blanks", 100, vsCOMPLETED, 5},
      {-5, vsINPROCESS, 0, "", "0% Medium ", 0, vsNEEDSACTION, 5},
      {0, vsCANCELLED, 0, "", "0%D Medium ", 0, vsCANCELLED, 5},
  };
  for (const Case& C : Cases) {
    const AnsiString Code = GetTaskAsEventLocation(C.Percent, C.Status, C.Priority, C.Location);
    EXPECT_EQ(Code, C.Code);
    // All four outputs start with values that no row expects, so each must be overwritten even
    // when the text holds nothing usable.
    int32_t P = -1, Pr = -1;
    TVersitStatus S = vsDRAFT;
    AnsiString L = "old";
    SetTaskAsEventLocation(Code, P, S, Pr, L);
    EXPECT_EQ(P, C.BackPercent) << Code;
    EXPECT_EQ(S, C.BackStatus) << Code;
    EXPECT_EQ(Pr, C.BackPriority) << Code;
    EXPECT_EQ(L, C.Location) << Code;
  }
  // Texts a client may have edited.
  struct Read { const char* Text; int32_t Percent; TVersitStatus Status; int32_t Priority; const char* Location; };
  // Marks and priority words are accepted in either case, and blanks before the word are skipped.
  // The first word after the percentage is consumed even if unknown: "999% Quick y" gives priority
  // 0 and location "y". Only one blank after the word is removed, so "high  desk 3" leaves " desk
  // 3". At 100 percent the task is completed despite a D mark.
  const Read Reads[] = {
      {"", 0, vsNEEDSACTION, 0, ""},
      {"   ", 0, vsNEEDSACTION, 0, ""},
      {"Lunch", 0, vsNEEDSACTION, 0, ""},
      {"w", 0, vsNone, 0, ""},
      {"d% x", 0, vsNEEDSACTION, 0, ""},
      {"%D low", 0, vsCANCELLED, 9, ""},
      {"  75%w   high  desk 3", 75, vsNone, 1, " desk 3"},
      {"999% Quick y", 100, vsCOMPLETED, 0, "y"},
      {"100%D High", 100, vsCOMPLETED, 1, ""},
      {"abc% medium z", 0, vsNEEDSACTION, 5, "z"},
  };
  for (const Read& C : Reads) {
    int32_t P = -1, Pr = -1;
    TVersitStatus S = vsDRAFT;
    AnsiString L = "old";
    SetTaskAsEventLocation(C.Text, P, S, Pr, L);
    EXPECT_EQ(P, C.Percent) << C.Text;
    EXPECT_EQ(S, C.Status) << C.Text;
    EXPECT_EQ(Pr, C.Priority) << C.Text;
    EXPECT_EQ(L, C.Location) << C.Text;
  }
}
