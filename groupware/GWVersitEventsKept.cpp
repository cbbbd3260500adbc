// The calendar object's own properties that the event rows cannot hold
// (see GWVersitEvents_private.h).

#include "groupware/GWVersitEvents_private.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitRRule.h"

namespace GWVersitUnit {

using namespace VersitTypes;
using VersitUnit::TvCalendarObject;

namespace {

/// Names the rows or the writer give (from columns, sub-rows or the time
/// stamps of the row); everything else is an extra.
const std::set<std::string_view>& ModelledNames() {
  static const std::set<std::string_view> Names = {
      "SUMMARY",  "DESCRIPTION", "LOCATION", "CATEGORIES", "UID",       "URL",           "CONTACT",
      "ORGANIZER", "PRIORITY",   "PERCENT-COMPLETE", "STATUS", "CLASS", "SEQUENCE",     "DTSTART",
      "DTEND",    "DUE",         "DURATION", "COMPLETED",  "RRULE",     "EXDATE",        "RECURRENCE-ID",
      "ATTENDEE", "VALARM",      "ATTACH",   "TRANSP",     "CREATED",   "DCREATED",      "LAST-MODIFIED",
      "DTSTAMP",  "AALARM",      "DALARM",   "FREEBUSY",   "X-ALT-DESC", "X-ZANDREL-MEETING"};
  return Names;
}

/// Single-valued names: every item of the name but the last is an extra.
const std::set<std::string_view>& SingleNames() {
  static const std::set<std::string_view> Names = {
      "SUMMARY", "DESCRIPTION", "LOCATION", "CATEGORIES", "UID",      "CONTACT",       "ORGANIZER",
      "PRIORITY", "PERCENT-COMPLETE", "STATUS", "CLASS", "SEQUENCE", "DTSTART",       "DTEND",
      "DUE",      "DURATION",    "COMPLETED", "RRULE",   "RECURRENCE-ID", "TRANSP",   "CREATED",
      "LAST-MODIFIED", "DTSTAMP", "DCREATED"};
  return Names;
}

constexpr const char* kBusyStatus = "X-MICROSOFT-CDO-BUSYSTATUS";

bool IsX(std::string_view N) { return N.size() >= 2 && (N[0] == 'X' || N[0] == 'x') && N[1] == '-'; }

AnsiString Bare(const TVersitItem& Item) { return rtl::UpperCase(VNameWithoutGroup(Item.Name)); }

/// Whether the item has a parameter outside Allowed (X- parameters are kept
/// by the object itself; CHARSET and ENCODING describe the text).
bool OtherParameters(const TVersitItem& Item, std::initializer_list<std::string_view> Allowed) {
  for (const TVersitAttribute& A : Item.Attributes) {
    if (IsX(A.Name) || A.Name == "CHARSET" || A.Name == "ENCODING") continue;
    if (std::find(Allowed.begin(), Allowed.end(), A.Name) == Allowed.end()) return true;
  }
  return false;
}

AnsiString TimeKey(double DT) {
  int32_t Day = 0, Minutes = 0;
  SetDateTime(DT, Day, Minutes);
  return std::to_string(Day) + ";" + std::to_string(Minutes);
}

int32_t JDOf(double D) { return D == 0 ? 0 : SystemUnit::GregorianToJD(std::fabs(D)); }

/// What the recurrence row holds.
AnsiString RecurrenceKey(const TvRecurrence& R) {
  return std::to_string(JDOf(R.Until_)) + ";" + std::to_string(R.Occurences) + ";" + std::to_string(R.DayRepeat) +
         ";" + std::to_string(R.Day) + ";" + std::to_string(R.WeekRepeat) + ";" + std::to_string(R.Week) + ";" +
         std::to_string(R.MonthRepeat) + ";" + std::to_string(R.Month) + ";" + std::to_string(R.YearRepeat);
}

AnsiString ExceptionKey(const std::vector<VersitUnit::TvException>& E) {
  std::vector<int32_t> Days;
  for (const auto& X : E) Days.push_back(JDOf(X.Date));
  std::sort(Days.begin(), Days.end());
  AnsiString K;
  for (int32_t D : Days) K += std::to_string(D) + ",";
  return K;
}

AnsiString AttendeeKey(const TvAttendee& A) {
  return rtl::LowerCase(A.Value) + "\n" + A.Name + "\n" + GWSetStatus(A.Status) + "\n" + (A.RSVP ? "1" : "0") +
         "\n" + RoleLetter(A.Role);
}

/// What a reminder row holds of an alarm.
AnsiString AlarmKey(const TvAlarm& A) {
  const char* Kind = A.Action == aaAudio   ? CalendarCore::ReminderAudio
                     : A.Action == aaEmail ? CalendarCore::ReminderEmail
                                           : CalendarCore::ReminderPopup;
  const bool Relative = IsDateTimeRelative(A.Trigger);
  return AnsiString(Kind) + "\n" + A.Value + "\n" + A.Title + "\n" +
         (Relative ? std::to_string(std::lround(A.Trigger * -1440.0)) : "t" + std::to_string(SetUnixTime(A.Trigger)));
}

/// The form a date-time item was written in: "d" date, "u" UTC, "z:" and
/// the zone, "f" floating.
AnsiString TimeForm(const TVersitItem& Item) {
  const AnsiString V = rtl::Trim(Item.Value);
  if (V.find_first_of("Tt") == AnsiString::npos) return "d";
  if (!V.empty() && (V.back() == 'Z' || V.back() == 'z')) return "u";
  const AnsiString Z = VGetAttribute(Item, "TZID");
  return Z.empty() ? "f" : "z:" + Z;
}

bool HasSeconds(const TVersitItem& Item) {
  AnsiString D;
  for (char C : Item.Value)
    if (C >= '0' && C <= '9') D += C;
  return D.size() >= 14 && D.substr(12, 2) != "00";
}

/// The form the writer gives a date-time field of the object.
AnsiString WrittenForm(TvCalendarObject& Obj, double DT) {
  if (IsAllDayTime(DT)) return "d";
  if (Obj.TimeFormat == tfUTC) return "u";
  if (Obj.TimeFormat == tfTZ && Obj.ParentObject &&
      static_cast<size_t>(Obj.TimeZoneIndex) < Obj.ParentObject->TimeZones.size())
    return "z:" + Obj.ParentObject->TimeZones[static_cast<size_t>(Obj.TimeZoneIndex)].TZID;
  return "f";
}

/// The block text of a kept nested block (its whole BEGIN..END text).
bool IsBlockLine(std::string_view Line) { return Line.substr(0, 6) == "BEGIN:"; }

double* TimeField(TvCalendarObject& Obj, std::string_view Name) {
  const bool ToDo = Obj.Type_ == vctToDo;
  if (Name == "DTSTART") return &Obj.DTStart;
  if (Name == "DTEND" && !ToDo) return &Obj.DTEnd;
  if (Name == "DUE" && ToDo) return &Obj.Due;
  if (Name == "COMPLETED" && ToDo) return &Obj.Completed;
  if (Name == "RECURRENCE-ID") return &Obj.RecurrenceID;
  return nullptr;
}

/// The text field of a single-valued text property.
AnsiString* TextField(TvCalendarObject& Obj, std::string_view Name) {
  if (Name == "SUMMARY") return &Obj.Summary;
  if (Name == "DESCRIPTION") return Obj.AltDesc.empty() ? &Obj.Description : nullptr;
  if (Name == "LOCATION") return Obj.Type_ == vctJournal ? nullptr : &Obj.Location;
  if (Name == "CONTACT") return &Obj.Contact;
  if (Name == "ORGANIZER") return &Obj.Organizer;
  return nullptr;
}

}  // namespace

AnsiString RoleLetter(std::string_view Role) {
  const AnsiString R = rtl::UpperCase(rtl::Trim(Role));
  if (R == "CHAIR") return "G";
  if (R == "REQ-PARTICIPANT") return "Q";
  if (R == "OPT-PARTICIPANT") return "T";
  if (R == "NON-PARTICIPANT") return "S";
  return {};
}

std::vector<TKeptProperty> CollectEventKeptProperties(TvCalendarObject& Obj) {
  std::vector<TKeptProperty> Kept;
  auto Line = [](const TVersitItem& Item) {
    return Bare(Item) == "VALARM" ? rtl::Trim(Item.Value) : KeptLine(Item);
  };
  auto Extra = [&](const TVersitItem& Item) {
    if (!Item.Value.empty()) Kept.push_back({false, {}, Line(Item)});
  };
  auto Shadow = [&](const TVersitItem& Item, const AnsiString& Key) {
    if (!Item.Value.empty()) Kept.push_back({true, KeyText(Key), Line(Item)});
  };
  std::map<AnsiString, TVersitItem*> LastOf;  // the last item of each name
  for (TVersitItem& Item : Obj.Data.Items) LastOf[Bare(Item)] = &Item;

  size_t Attendee = 0, Alarm = 0;
  const bool Recurs = Obj.Recurrence.Type_ != rtNone;
  for (TVersitItem& Item : Obj.Data.Items) {
    const AnsiString Name = Bare(Item);
    if (Name == kBusyStatus) {
      // Written from the row's flags in lower case: the text's own
      // spelling comes back while the meaning is unchanged.
      if (Item.Value != rtl::LowerCase(Item.Value)) Shadow(Item, "busy:" + rtl::LowerCase(Item.Value));
      continue;
    }
    if (IsX(Name)) continue;  // kept by the object's X- rows
    if (!ModelledNames().count(Name)) {
      Extra(Item);
      continue;
    }
    if (SingleNames().count(Name) && LastOf[Name] != &Item) {
      Extra(Item);
      continue;
    }
    if (double* Field = TimeField(Obj, Name)) {
      if (*Field == 0) continue;
      if (HasSeconds(Item) || TimeForm(Item) != WrittenForm(Obj, *Field) || OtherParameters(Item, {"TZID", "VALUE"}))
        Shadow(Item, TimeKey(*Field));
    } else if (Name == "RRULE") {
      VersitRRule::TRRule Read, Rows;
      const bool Readable = VersitRRule::ParseRRule(Item.Value, Read);
      TvRecurrence R = Obj.Recurrence;
      const AnsiString Written = VGetRecurrence(R, vf8bit);
      if (!Recurs || !Readable || !VersitRRule::ParseRRule(Written, Rows) ||
          VersitRRule::FormatRRule(Read) != VersitRRule::FormatRRule(Rows) || OtherParameters(Item, {}))
        Shadow(Item, RecurrenceKey(Obj.Recurrence));
    } else if (Name == "EXDATE") {
      // The rows keep the day of each exception only.
      if (Recurs) Shadow(Item, "exdate:" + ExceptionKey(Obj.Exceptions));
      else Extra(Item);
    } else if (Name == "ATTENDEE") {
      if (Attendee < Obj.Attendees.size()) {
        const TvAttendee& A = Obj.Attendees[Attendee++];
        const AnsiString Role = rtl::UpperCase(VGetAttribute(Item, "ROLE"));
        const AnsiString RSVP = VGetAttribute(Item, "RSVP");
        const bool Same = !OtherParameters(Item, {"CN", "ROLE", "PARTSTAT", "RSVP"}) &&
                          Item.Value == "mailto:" + rtl::LowerCase(A.Value) &&
                          (Role.empty() || !RoleLetter(Role).empty()) && (RSVP.empty() || RSVP == "TRUE") &&
                          (VGetAttribute(Item, "PARTSTAT").empty() || A.Status != vsNone);
        if (!Same) Shadow(Item, "attendee:" + AttendeeKey(A));
      }
    } else if (Name == "VALARM") {
      if (Alarm < Obj.Alarms.size()) {
        const TvAlarm& A = Obj.Alarms[Alarm++];
        // The reminder rows hold the action, text and the trigger only.
        if (A.Trigger == 0) Extra(Item);
        else Shadow(Item, "alarm:" + AlarmKey(A));
      }
    } else if (AnsiString* Text = TextField(Obj, Name)) {
      // The rows give texts back trimmed.
      if ((Name == "ORGANIZER" ? OtherParameters(Item, {"CN"}) : OtherParameters(Item, {})) ||
          *Text != rtl::Trim(*Text))
        Shadow(Item, "text:" + rtl::Trim(*Text));
    }
  }
  return Kept;
}

/// Puts Item in the kept items in place of the first value of List (not yet
/// taken) whose rows give the key K, and marks that value taken.
template <typename T, typename KeyFn>
void TakeFirstMatch(const std::vector<T>& List, std::vector<bool>& Taken, const char* Prefix, KeyFn KeyOf,
                    const AnsiString& K, TVersitItem& Item, TvCalendarObject& Obj) {
  for (size_t I = 0; I < List.size(); ++I)
    if (!Taken[I] && KeyText(Prefix + KeyOf(List[I])) == K) {
      Taken[I] = true;
      Obj.KeptItems.push_back(std::move(Item));
      return;
    }
}

void PutEventKeptProperties(TvCalendarObject& Obj, const std::vector<TKeptProperty>& Kept) {
  const bool Blocks = Obj.Data.Format == vf8bit;
  std::vector<bool> AttendeeGone(Obj.Attendees.size()), AlarmGone(Obj.Alarms.size());
  const AnsiString Exceptions = KeyText("exdate:" + ExceptionKey(Obj.Exceptions));
  const AnsiString Recurrence = KeyText(RecurrenceKey(Obj.Recurrence));
  for (const TKeptProperty& P : Kept) {
    TVersitItem Item;
    if (IsBlockLine(P.Line)) {
      if (!Blocks) continue;
      Item.Name = "BEGIN";
      Item.Value = rtl::Trim(std::string_view(P.Line).substr(6));
      Item.Encoding = vePlain;
    } else if (!ParseKeptLine(P.Line, Item)) {
      continue;
    }
    if (!P.Shadow) {
      Obj.KeptItems.push_back(std::move(Item));
      continue;
    }
    const AnsiString Name = IsBlockLine(P.Line) ? AnsiString("VALARM") : Bare(Item);
    const AnsiString& K = P.Key;
    if (double* Field = TimeField(Obj, Name)) {
      if (*Field != 0 && KeyText(TimeKey(*Field)) == K) Obj.Replacements.push_back(std::move(Item));
    } else if (Name == "RRULE") {
      if (Obj.Recurrence.Type_ != rtNone && Recurrence == K) Obj.Replacements.push_back(std::move(Item));
    } else if (Name == "EXDATE") {
      if (Exceptions == K) Obj.Replacements.push_back(std::move(Item));
    } else if (Name == "ATTENDEE") {
      TakeFirstMatch(Obj.Attendees, AttendeeGone, "attendee:", AttendeeKey, K, Item, Obj);
    } else if (Name == "VALARM") {
      TakeFirstMatch(Obj.Alarms, AlarmGone, "alarm:", AlarmKey, K, Item, Obj);
    } else if (AnsiString* Text = TextField(Obj, Name)) {
      if (KeyText("text:" + rtl::Trim(*Text)) == K) Obj.Replacements.push_back(std::move(Item));
    } else if (Name == kBusyStatus) {
      for (TVersitAttribute& X : Obj.X)
        if (X.Name == kBusyStatus && KeyText("busy:" + X.Value) == K) X.Value = Item.Value;
    }
  }
  size_t I = 0;
  std::erase_if(Obj.Attendees, [&](const TvAttendee&) { return AttendeeGone[I++]; });
  I = 0;
  std::erase_if(Obj.Alarms, [&](const TvAlarm&) { return AlarmGone[I++]; });
}

std::vector<AnsiString> EventZoneNames(TvCalendarObject& Obj) {
  std::vector<AnsiString> Names;
  if (Obj.TimeFormat == tfTZ && Obj.ParentObject &&
      static_cast<size_t>(Obj.TimeZoneIndex) < Obj.ParentObject->TimeZones.size())
    Names.push_back(Obj.ParentObject->TimeZones[static_cast<size_t>(Obj.TimeZoneIndex)].TZID);
  for (const TVersitItem& Item : Obj.Data.Items) {
    const AnsiString Z = VGetAttribute(Item, "TZID");
    if (!Z.empty() && std::find(Names.begin(), Names.end(), Z) == Names.end()) Names.push_back(Z);
  }
  return Names;
}

}  // namespace GWVersitUnit
