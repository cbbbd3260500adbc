// An event's or a task's times through the events store: an iCalendar
// item the input describes (a start in UTC, in a zone of its own VTIMEZONE
// or as a date, a length, a recurrence rule with a count or an end,
// weekdays, an excluded occurrence, a reminder, one instance moved) is
// stored with AddvCalendar and read back. The copy must have the same
// occurrences, each as long as before, and the same reminders: no time may
// move, and no occurrence appear or go.
//
// Input: bytes in a fixed order: the start's form (UTC, Europe/Berlin,
// America/New_York, a date), year, month, day, hour and minute of the
// start (whole minutes: the store keeps minutes), the length, the rule's
// frequency (or none), interval, count or end, weekdays, the occurrence
// excluded, and the reminder's minutes before the start; then, optionally,
// the instance moved and by how many hours; then, optionally, a byte that
// makes the item a task (odd) due at the end.
//
// The machine runs in UTC, or in the zone FUZZ_MACHINE_TZ names (to hunt
// with a machine of daylight time; times in the hour its clocks go through
// twice are left out, the store keeps the machine's wall time).

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/FuzzStore.h"
#include "fuzz/FuzzValues.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitCalendar.h"

namespace {

constexpr const char* kBerlin =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "TZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
constexpr const char* kNewYork =
    "BEGIN:VTIMEZONE\r\nTZID:America/New_York\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "TZNAME:EDT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nTZNAME:EST\r\nDTSTART:19701101T020000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
constexpr std::size_t kMaxOccurrences = 400;
constexpr double kMinute = 1.0 / 1440;

std::string Two(int N) { return (N < 10 ? "0" : "") + std::to_string(N); }

/// A date (YYYYMMDD) or a date-time (YYYYMMDDTHHMMSS).
std::string Stamp(int Y, int M, int D, int H, int Min, bool Date) {
  std::string S = std::to_string(Y) + Two(M) + Two(D);
  if (!Date) S += "T" + Two(H) + Two(Min) + "00";
  return S;
}

/// An occurrence (machine time, or a date, negative) as a date, or as a
/// date-time in UTC. (Half a second on, so that a time just short of its
/// minute is read as that minute.)
std::string MachineStamp(double Occurrence, bool Date) {
  double T = std::fabs(Occurrence) + kMinute / 120;
  if (!Date) T = VersitTypes::VLocalToUTC(T);
  int Y, M, D, H, Min, S, Ms;
  rtl::DecodeDate(T, Y, M, D);
  rtl::DecodeTime(T, H, Min, S, Ms);
  return Stamp(Y, M, D, H, Min, Date) + (Date ? "" : "Z");
}

struct TTimes {
  std::vector<double> Starts;
  double Length = 0;
  std::vector<double> Reminders;
};

/// The times of the series of Text: the first object's occurrences, each
/// one a changed instance (an object of RECURRENCE-ID) stands for replaced
/// by that instance's start, in order.
TTimes TimesOf(const std::string& Text, bool& Ok) {
  TTimes T;
  VersitUnit::TvCalendar Cal;
  Ok = Cal.SetVersit(Text) && !Cal.Objects.empty();
  if (!Ok) return T;
  VersitUnit::TvCalendarObject& E = *Cal.Objects.front();
  T.Starts = E.Occurrences(0, kMaxOccurrences);
  for (std::size_t I = 1; I < Cal.Objects.size(); ++I) {
    const VersitUnit::TvCalendarObject& C = *Cal.Objects[I];
    if (C.RecurrenceID == 0) continue;
    for (double& S : T.Starts)
      if (std::fabs(std::fabs(S) - std::fabs(C.RecurrenceID)) < kMinute / 2) S = C.DTStart;
  }
  std::sort(T.Starts.begin(), T.Starts.end());
  T.Length = std::fabs(E.Type_ == VersitTypes::vctToDo ? E.Due : E.DTEnd) - std::fabs(E.DTStart);
  for (const auto& A : E.Alarms) T.Reminders.push_back(A.Trigger);
  return T;
}

bool Same(double A, double B) { return std::fabs(A - B) < kMinute / 2; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // (UTC, as most servers run.)
  setenv("TZ", getenv("FUZZ_MACHINE_TZ") ? getenv("FUZZ_MACHINE_TZ") : "UTC", 1);
  tzset();
  (void)fuzzstore::Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 13) return 0;
  const int Form = Data[0] % 4;  // 0 UTC, 1 Berlin, 2 New York, 3 a date
  const bool Date = Form == 3;
  const int Y = 2024 + Data[1] % 8, M = 1 + Data[2] % 12, D = 1 + Data[3] % 28, H = Data[4] % 24,
            Min = Data[5] % 60;
  const int Length = 1 + Data[6] % 96;  // quarter hours, or days for a date
  const int Freq = Data[7] % 5;
  static const char* const kFreqs[] = {"", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};

  std::string Text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//fuzz//EN\r\n";
  if (Form == 1) Text += kBerlin;
  if (Form == 2) Text += kNewYork;
  // A task (a 16th byte, odd): due at the end, one of its own, unmoved.
  const bool ToDo = Size >= 16 && (Data[15] & 1) != 0;
  const std::string Kind = ToDo ? "VTODO" : "VEVENT";
  Text += "BEGIN:" + Kind + "\r\nUID:fuzz-times-1\r\nSUMMARY:times\r\n";
  const std::string Zone = Form == 1 ? ";TZID=Europe/Berlin" : Form == 2 ? ";TZID=America/New_York" : "";
  const std::string Start = Stamp(Y, M, D, H, Min, Date) + (Form == 0 ? "Z" : "");
  Text += "DTSTART" + Zone + (Date ? ";VALUE=DATE:" : ":") + Start + "\r\n";
  if (Date)
    Text += (ToDo ? "DUE" : "DTEND") + std::string(";VALUE=DATE:") +
            Stamp(Y, M, std::min(D + 1 + Length % 3, 28), 0, 0, true) + "\r\n";
  else if (!ToDo)
    Text += "DURATION:PT" + std::to_string(Length * 15) + "M\r\n";
  else {
    // Due at the wall time the length after the start, in the start's form.
    const double Due = rtl::EncodeDate(Y, M, D) + (H * 60 + Min + Length * 15) / 1440.0 + kMinute / 120;
    int DY, DM, DD, DH, DMin, DS, DMs;
    rtl::DecodeDate(Due, DY, DM, DD);
    rtl::DecodeTime(Due, DH, DMin, DS, DMs);
    Text += "DUE" + Zone + ":" + Stamp(DY, DM, DD, DH, DMin, false) + (Form == 0 ? "Z" : "") + "\r\n";
  }
  if (Date && D == 28) return 0;  // (an end on the same day)
  if (Freq > 0) {
    std::string Rule = "RRULE:FREQ=" + std::string(kFreqs[Freq]) + ";INTERVAL=" + std::to_string(1 + Data[8] % 3);
    if (Data[9] & 0x80) {
      // An end some days after the start, in the start's own form (UTC for
      // a start in a zone, as RFC 5545 asks).
      const int Days = Data[9] & 0x7F;
      const int EndY = Y + (Days > 300 ? 1 : 0);
      Rule += ";UNTIL=" + Stamp(EndY, 1 + (M - 1 + Days / 28) % 12, D, 23, 59, Date) + (Date ? "" : "Z");
      if (EndY == Y && M - 1 + Days / 28 >= 12) return 0;
    } else {
      Rule += ";COUNT=" + std::to_string(1 + Data[9] % 12);
    }
    if (Freq == 2 && (Data[10] & 0x7F) != 0) {
      std::string Days;
      for (int I = 0; I < 7; ++I)
        if (Data[10] & (1 << I)) Days += (Days.empty() ? "" : ",") + std::string(kDays[I]);
      Rule += ";BYDAY=" + Days;
    }
    Text += Rule + "\r\n";
  }
  Text += "END:" + Kind + "\r\nEND:VCALENDAR\r\n";

  // One of the occurrences excluded, and a reminder: read from the text so
  // far, so that the excluded time is one the rule makes.
  bool Ok = false;
  const TTimes First = TimesOf(Text, Ok);
  if (!Ok || First.Starts.empty()) return 0;
  if (Form == 1 || Form == 2) {
    // A start in the hour a zone's clocks skip names no moment of its own:
    // read as the moment after the gap, it is stored as that moment, and
    // its wall time on other days, which the rule counts in, is not kept.
    VersitUnit::TvCalendar Cal;
    Cal.SetVersit(Text);
    if (Cal.TimeZones.empty() || Cal.Objects.empty()) return 0;
    if (VersitTypes::VGetDate(Cal.Objects.front()->DTStart, VersitTypes::vdtDateTime, VersitTypes::tfTZ,
                              &Cal.TimeZones.front()) != Start)
      return 0;
  }
  // The store keeps an excluded or moved occurrence by its day on the
  // machine's clock: one that shares that day with another occurrence of
  // the series cannot be told from it, and is not chosen.
  auto AloneOnItsDay = [&](std::size_t I) {
    const auto Day = [](double T) { return static_cast<int64_t>(std::floor(std::fabs(T))); };
    for (std::size_t J = 0; J < First.Starts.size(); ++J)
      if (J != I && Day(First.Starts[J]) == Day(First.Starts[I])) return false;
    return true;
  };
  std::string Extra;
  if (Freq > 0 && Data[11] != 0xFF && First.Starts.size() > 1) {
    if (!AloneOnItsDay(Data[11] % First.Starts.size())) return 0;
    const double Gone = First.Starts[Data[11] % First.Starts.size()];
    Extra += std::string("EXDATE") + (Date ? ";VALUE=DATE:" : ":") + MachineStamp(Gone, Date) + "\r\n";
  }
  if (Data[12] != 0)
    Extra += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:soon\r\nTRIGGER:-PT" + std::to_string(Data[12] * 5) +
             "M\r\nEND:VALARM\r\n";
  Text.insert(Text.find("END:" + Kind), Extra);
  // One instance moved (two more bytes: which, and by how many hours), as
  // a calendar client sends a series with a changed meeting.
  if (Size >= 15 && !ToDo && Freq > 0 && !Date && First.Starts.size() > 1 && Data[13] != 0xFF) {
    if (!AloneOnItsDay(Data[13] % First.Starts.size())) return 0;
    const double Was = First.Starts[Data[13] % First.Starts.size()];
    const double Now = Was + (1 + Data[14] % 47 - 24) / 24.0;
    Text.insert(Text.find("END:VCALENDAR"), "BEGIN:VEVENT\r\nUID:fuzz-times-1\r\nSUMMARY:moved\r\nRECURRENCE-ID:" +
                                                MachineStamp(Was, false) + "\r\nDTSTART:" + MachineStamp(Now, false) +
                                                "\r\nDURATION:PT" + std::to_string(Length * 15) +
                                                "M\r\nEND:VEVENT\r\n");
  }
  const TTimes Want = TimesOf(Text, Ok);
  if (!Ok || Want.Starts.empty()) return 0;
  // The store keeps times on the machine's clock: a time in an hour that
  // clock goes through twice is read as the first pass, so one of the
  // second would come back earlier. Such series are not taken.
  const auto Repeated = [](double Local) {
    if (Local <= 0) return false;  // (a date)
    const double U = VersitTypes::VLocalToUTC(Local);
    for (const double Later : {30.0, 60.0})
      if (Same(VersitTypes::VUTCToLocal(U + Later / 1440.0), Local)) return true;
    return false;
  };
  for (const TTimes* T : {&First, &Want})
    for (const double S : T->Starts)
      if (Repeated(S) || Repeated(S + T->Length)) return 0;

  fuzzstore::TStore& St = fuzzstore::Store();
  fuzzstore::EmptyEvents(St);
  const std::string ID = GWAPIUnit::AddvCalendar(St.EventsSession, Text, "", "");
  if (ID.empty()) FuzzLost("(not stored)", Text, "");
  const std::string Back = GWVersitUnit::GWTovCalendar(St.EventsSession, ID, "");
  const TTimes Got = TimesOf(Back, Ok);
  if (!Ok) FuzzLost("(unreadable)", Text, Back);
  if (Got.Starts.size() != Want.Starts.size())
    FuzzLost(std::to_string(Want.Starts.size()) + " occurrences as " + std::to_string(Got.Starts.size()), Text, Back);
  for (std::size_t I = 0; I < Want.Starts.size(); ++I)
    if (!Same(Got.Starts[I], Want.Starts[I])) FuzzLost("occurrence " + std::to_string(I), Text, Back);
  if (!Same(Got.Length, Want.Length)) FuzzLost("the length", Text, Back);
  if (Got.Reminders.size() != Want.Reminders.size()) FuzzLost("a reminder", Text, Back);
  for (std::size_t I = 0; I < Want.Reminders.size(); ++I)
    if (!Same(Got.Reminders[I], Want.Reminders[I])) FuzzLost("reminder " + std::to_string(I), Text, Back);
  fuzzstore::EmptyEvents(St);
  return 0;
}
