// The calendar object's own properties that the event rows cannot hold
// (see GWVersitEvents_private.h).

#include "groupware/GWVersitEvents_private.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "Components/Lib/MimeUnit.h"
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
constexpr const char* kIntendedStatus = "X-MICROSOFT-CDO-INTENDEDSTATUS";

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

/// Whether the rows hold the property for an object of its type: DUE,
/// COMPLETED and PERCENT-COMPLETE a to-do's, DTEND an event's or a
/// journal entry's, LOCATION not a journal entry's (its row's location is
/// the Outlook type). A client may still write them on another kind.
bool HeldForType(const TvCalendarObject& Obj, std::string_view Name) {
  const bool ToDo = Obj.Type_ == vctToDo;
  if (Name == "DUE" || Name == "COMPLETED" || Name == "PERCENT-COMPLETE") return ToDo;
  if (Name == "DTEND") return !ToDo;
  if (Name == "LOCATION") return Obj.Type_ != vctJournal;
  return true;
}

/// The text field of a single-valued text property. (Beside an HTML
/// description the rows hold the HTML alone, and the plain description
/// written is the HTML's text.)
AnsiString* TextField(TvCalendarObject& Obj, std::string_view Name) {
  if (Name == "SUMMARY") return &Obj.Summary;
  if (Name == "DESCRIPTION") return &Obj.Description;
  if (Name == "LOCATION") return Obj.Type_ == vctJournal ? nullptr : &Obj.Location;
  if (Name == "CONTACT") return &Obj.Contact;
  if (Name == "ORGANIZER") return &Obj.Organizer;
  return nullptr;
}

/// The key of the categories the row holds (a CATEGORIES line's shadow).
AnsiString CategoriesKey(const TvCalendarObject& Obj) { return "categories:" + rtl::Trim(Obj.Categories); }

/// Properties whose values are rules or date-times (lists of them), not text.
bool IsRuleOrTime(std::string_view N) {
  return N == "RRULE" || N == "EXRULE" || N == "RDATE" || N == "EXDATE" || N == "DTSTART" || N == "DTEND" ||
         N == "DUE" || N == "RECURRENCE-ID" || N == "COMPLETED";
}

// ---- The vCalendar 1.0 form of kept items ----------------------------------------------

/// The properties an event or to-do of vCalendar 1.0 has.
bool IsV10Name(std::string_view N) {
  static const std::set<std::string_view> Names = {
      "ATTACH",   "ATTENDEE", "CATEGORIES", "CLASS",   "DESCRIPTION", "LOCATION", "PRIORITY", "RELATED-TO",
      "RESOURCES", "SEQUENCE", "STATUS",    "SUMMARY", "TRANSP",      "URL",      "UID",      "RNUM",
      "EXRULE",   "EXDATE",   "RDATE",      "RRULE",   "DTSTART",     "DTEND",    "DUE",      "COMPLETED"};
  return Names.count(N) > 0;
}

/// Whether the item has a parameter outside Dropped that is not an X- one.
bool OtherThanX(const TVersitItem& Item, std::initializer_list<std::string_view> Dropped) {
  for (const TVersitAttribute& A : Item.Attributes)
    if (!IsX(A.Name) && std::find(Dropped.begin(), Dropped.end(), A.Name) == Dropped.end()) return true;
  return false;
}

void KeepXParameters(TVersitItem& Item) {
  std::erase_if(Item.Attributes, [](const TVersitAttribute& A) { return !IsX(A.Name); });
}

/// A date-time (list) value in the 1.0 form: a time of a zone as UTC,
/// floating times and dates as they stand, a list separated by ';'; false
/// for a period, a zone not known or a value that cannot be read.
bool SevenBitTimes(TVersitItem& Item, TvCalendarObject& Obj) {
  if (OtherThanX(Item, {"TZID", "VALUE"})) return false;
  const AnsiString TZID = VGetAttribute(Item, "TZID");
  const TvTimeZone* Zone = nullptr;
  if (!TZID.empty()) {
    const int I = Obj.ParentObject ? Obj.ParentObject->FindTimeZone(TZID) : -1;
    if (I < 0) return false;
    Zone = &Obj.ParentObject->TimeZones[static_cast<size_t>(I)];
  }
  AnsiString Value;
  size_t Pos = 0;
  while (Pos <= Item.Value.size()) {
    size_t Comma = Item.Value.find(',', Pos);
    if (Comma == AnsiString::npos) Comma = Item.Value.size();
    const AnsiString Part = rtl::Trim(std::string_view(Item.Value).substr(Pos, Comma - Pos));
    Pos = Comma + 1;
    if (Part.empty()) continue;
    if (Part.find('/') != AnsiString::npos) return false;
    AnsiString One = Part;
    const bool Timed = Part.find_first_of("Tt") != AnsiString::npos;
    if (Timed && Zone && Part.back() != 'Z' && Part.back() != 'z') {
      const double Local = VSetDate(Part, vdtDateTime, nullptr, Zone);
      if (Local == 0) return false;
      One = VGetDate(Local, vdtDateTime, tfUTC);
    }
    Value += (Value.empty() ? "" : ";") + One;
  }
  if (Value.empty()) return false;
  Item.Value = Value;
  KeepXParameters(Item);
  return true;
}

/// Whether the rows of Obj still hold what a shadow of Name was kept with.
bool ShadowHolds(TvCalendarObject& Obj, const AnsiString& Name, const AnsiString& K, const AnsiString& Recurrence,
                 const AnsiString& Exceptions) {
  if (double* Field = TimeField(Obj, Name)) return *Field != 0 && KeyText(TimeKey(*Field)) == K;
  if (Name == "RRULE") return Recurrence == K;
  if (Name == "EXDATE") return Exceptions == K;
  if (Name == "CATEGORIES") return KeyText(CategoriesKey(Obj)) == K;
  if (Name == "ATTENDEE")
    return std::any_of(Obj.Attendees.begin(), Obj.Attendees.end(),
                       [&](const TvAttendee& A) { return KeyText("attendee:" + AttendeeKey(A)) == K; });
  if (AnsiString* Text = TextField(Obj, Name)) return KeyText("text:" + rtl::Trim(*Text)) == K;
  return true;
}

/// Whether an attendee's value is in the vCalendar 1.0 form: an address,
/// with a name before it or not, and no URI ("mailto:...") as iCalendar's.
bool IsV10Attendee(const TVersitItem& Item) { return Item.Value.find(':') == AnsiString::npos; }

/// Puts a kept property into the vCalendar 1.0 form where 1.0 has it and
/// can say its value; false when it is to be kept as an X- line instead.
bool SevenBitForm(TVersitItem& Item, const AnsiString& Name, TvCalendarObject& Obj) {
  if (Name == "RRULE") {
    VersitRRule::TRRule R;
    AnsiString Text;
    if (OtherThanX(Item, {})) return false;
    // (A rule kept from a vCalendar 1.0 item is in that grammar already.)
    if (!VersitRRule::ParseRRule(Item.Value, R))
      return VSetRecurrence(Item.Value, vf7bit).Type_ != rtNone;
    if (!VersitRRule::FormatRRule10(R, Text)) return false;
    Item.Value = Text;
    return true;
  }
  if (Name == "DTSTART" || Name == "DTEND" || Name == "DUE" || Name == "COMPLETED" || Name == "EXDATE" ||
      Name == "RDATE")
    return SevenBitTimes(Item, Obj);
  // An attendee kept from a vCalendar 1.0 item is in that form already,
  // with the parameters 1.0 gives an attendee.
  if (Name == "ATTENDEE" && IsV10Attendee(Item))
    return !OtherThanX(Item, {"ROLE", "STATUS", "RSVP", "EXPECT", "TYPE"}) &&
           Item.Value.find('\\') == AnsiString::npos;
  // A text of the rows' own fields (a description with the line ends the
  // rows trim, a summary with a language): its escapes undone, it is
  // written in the 1.0 form's own escaping, line ends quoted-printable.
  if (Name == "SUMMARY" || Name == "DESCRIPTION" || Name == "LOCATION") {
    if (OtherThanX(Item, {"LANGUAGE"})) return false;
    VEscapedString(Item.Value);
    Item.Encoding = veNone;
    return true;
  }
  // Other values as they stand when 1.0 has the property and the value
  // needs no escaping of another form.
  return IsV10Name(Name) && !OtherThanX(Item, {}) && Item.Value.find('\\') == AnsiString::npos;
}

/// A property kept whole in an X- line of the same name (its parameters
/// and value as written; a block's lines escaped into one value).
TVersitItem XLine(const TKeptProperty& P, const TVersitItem& Item, const AnsiString& Name) {
  TVersitItem X;
  if (IsBlockLine(P.Line)) {
    X.Name = "X-" + Name;
    X.Value = VGetEscapeString(P.Line, vf8bit);
  } else {
    X = Item;
    X.Name = "X-" + Name;
  }
  X.Encoding = vePlain;
  return X;
}

/// An alarm block in the 1.0 form of its kind (AALARM, DALARM, MALARM,
/// PALARM: run time; snooze time; repeat count; and the sound, text,
/// address and note or procedure), run at the time the rows' alarm A gives.
TVersitItem SevenBitAlarm(const TKeptProperty& P, TvCalendarObject& Obj, TvAlarm A) {
  TVersitParser B;
  B.SetVersit(P.Line, true);
  const AnsiString Action = rtl::UpperCase(rtl::Trim(B.GetItemValue("ACTION")));
  const bool ToDo = Obj.Type_ == vctToDo;
  TVersitItem Item;
  Item.Encoding = vePlain;
  Item.Name = Action == "AUDIO" ? "AALARM" : Action == "EMAIL" ? "MALARM" : Action == "PROCEDURE" ? "PALARM" : "DALARM";
  Item.Value = VGetAlarm(ToDo ? Obj.Due : Obj.DTStart, A, vf7bit, Item.Name, ToDo) + ";" +
               VSevenBitAlarmField(rtl::Trim(B.GetItemValue("DURATION"))) + ";" +
               VSevenBitAlarmField(rtl::Trim(B.GetItemValue("REPEAT")));
  if (Item.Name == "AALARM" || Item.Name == "PALARM") {
    Item.Value += ";" + VSevenBitAlarmField(B.GetItemValue("ATTACH"));
  } else if (Item.Name == "MALARM") {
    AnsiString To = rtl::Trim(B.GetItemValue("ATTENDEE"));
    if (rtl::LowerCase(To.substr(0, 7)) == "mailto:") To = To.substr(7);
    Item.Value += ";" + VSevenBitAlarmField(To) + ";" + VSevenBitAlarmField(B.GetItemValue("DESCRIPTION"));
  } else {
    Item.Value += ";" + VSevenBitAlarmField(B.GetItemValue("DESCRIPTION"));
  }
  return Item;
}

/// Whether the alarm block says more than its 1.0 form holds.
bool AlarmBeyondV10(const TKeptProperty& P) {
  TVersitParser B;
  B.SetVersit(P.Line, true);
  for (const TVersitItem& I : B.Data.Items) {
    const AnsiString N = rtl::UpperCase(VNameWithoutGroup(I.Name));
    if (N == "ACTION" || N == "TRIGGER" || N == "REPEAT" || N == "DURATION" || N == "DESCRIPTION" ||
        N == "SUMMARY" || N == "ATTENDEE" || N == "UID" || N == "X-WR-ALARMUID")
      continue;
    if (N == "ATTACH" && I.Attributes.empty()) continue;
    return true;
  }
  return false;
}

}  // namespace

const char* BusyStatusWord(int32_t Bits, TVersitCalendarType Type) {
  if (Bits == 0 && Type != vctEvent) return nullptr;
  return (Bits & 4) ? "free" : (Bits & 8) ? "tentative" : (Bits & 16) ? "oof" : "busy";
}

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
  // The busy status is written from the row's flags, in lower case, and
  // the flags take the intended status of Exchange before the busy one:
  // both lines come back as they came while the flags still say what they
  // said (a busy status of TENTATIVE beside an intended BUSY, a word the
  // flags have no bit for, the text's own spelling). An object written
  // without one (a task of no busy bits) keeps them as they came.
  const char* const BusyWord = BusyStatusWord(GetEventVersitFlags(Obj), Obj.Type_);
  const AnsiString BusyKey = AnsiString("busy:") + (BusyWord ? BusyWord : "");
  for (TVersitItem& Item : Obj.Data.Items) {
    const AnsiString Name = Bare(Item);
    if (Name == kBusyStatus || Name == kIntendedStatus) {
      if (!BusyWord) Extra(Item);
      else if (Name == kIntendedStatus || Item.Value != BusyWord) Shadow(Item, BusyKey);
      continue;
    }
    if (IsX(Name)) continue;  // kept by the object's X- rows
    if (!ModelledNames().count(Name)) {
      Extra(Item);
      continue;
    }
    if (SingleNames().count(Name) && LastOf[Name] != &Item) {
      if (Name == "RECURRENCE-ID") {
        // A second instance date is kept under the extension name: as it
        // came it would make the written item an instance on the next
        // reading, whatever the item was stored as (a series whose last
        // instance date is no date, say, which is then stored no more).
        TVersitItem Other = Item;
        Other.Name.insert(Other.Name.size() - Name.size(), "X-");
        Extra(Other);
      } else {
        Extra(Item);
      }
      continue;
    }
    if (!HeldForType(Obj, Name)) {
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
      // A rule of vCalendar 1.0 ("D1 #5") that the rows write back as it
      // came needs no copy (kept, it would stand in the 1.0 grammar in
      // every form).
      if (Recurs && Obj.Data.Format == vf7bit && !OtherParameters(Item, {}) &&
          rtl::SameText(rtl::Trim(Item.Value), rtl::Trim(VGetRecurrence(R, vf7bit))))
        continue;
      const AnsiString Written = VGetRecurrence(R, vf8bit);
      if (!Recurs || !Readable || !VersitRRule::ParseRRule(Written, Rows) ||
          VersitRRule::FormatRRule(Read) != VersitRRule::FormatRRule(Rows) || OtherParameters(Item, {}))
        // A rule the rows hold nothing of (FREQ=HOURLY) is kept with the
        // key of no recurrence row.
        Shadow(Item, RecurrenceKey(Recurs ? Obj.Recurrence : TvRecurrence{}));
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
    } else if (Name == "STATUS") {
      // A status the field cannot hold ("SENT" of vCalendar 1.0, a word of
      // a client's own) is kept as it came; the field writes nothing.
      if (Obj.Status == vsNone) Extra(Item);
    } else if (Name == "VALARM") {
      if (Alarm < Obj.Alarms.size()) {
        const TvAlarm& A = Obj.Alarms[Alarm++];
        // The reminder rows hold the action, text and the trigger only.
        if (A.Trigger == 0) Extra(Item);
        else Shadow(Item, "alarm:" + AlarmKey(A));
      }
    } else if (Name == "CATEGORIES") {
      // The row holds the categories parted by ',': a category holding a
      // ',' of its own (escaped), or a parameter, comes back from the line.
      // (Of iCalendar: vCalendar 1.0 parts them by ';'.)
      if (Obj.Data.Format == vf8bit && (OtherParameters(Item, {}) || HoldsEscapedComma(Item.PlainText())))
        Shadow(Item, CategoriesKey(Obj));
    } else if (Name == "DESCRIPTION" && !Obj.AltDesc.empty()) {
      // Beside an HTML description the rows give the HTML's text for the
      // plain one: a plain description that says something else comes
      // back from its line, while the HTML is the same.
      const AnsiString Written = rtl::Trim(MimeUnit::ConvertHTMLToText(rtl::Trim(Obj.AltDesc), "utf-8"));
      if (OtherParameters(Item, {}) || KeyText(Obj.Description) != KeyText(Written))
        Shadow(Item, "text:" + Written);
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
  // The busy status the row's flags give, before a shadow takes its place.
  const int BusyAt = Obj.FindX(kBusyStatus);
  const AnsiString BusyKey = BusyAt < 0 ? AnsiString() : KeyText("busy:" + Obj.X[static_cast<size_t>(BusyAt)].Value);
  std::vector<bool> AttendeeGone(Obj.Attendees.size()), AlarmGone(Obj.Alarms.size());
  const AnsiString Exceptions = KeyText("exdate:" + ExceptionKey(Obj.Exceptions));
  const AnsiString Recurrence = KeyText(RecurrenceKey(Obj.Recurrence));
  for (const TKeptProperty& P : Kept) {
    TVersitItem Item;
    if (IsBlockLine(P.Line)) {
      Item.Name = "BEGIN";
      Item.Value = rtl::Trim(std::string_view(P.Line).substr(6));
      Item.Encoding = vePlain;
    } else if (!ParseKeptLine(P.Line, Item)) {
      continue;
    } else if (IsRuleOrTime(Bare(Item))) {
      // Kept with the escaping of text; rules and dates are no text and
      // are written without it ("FREQ=MONTHLY;BYDAY=1MO,3MO").
      VEscapedString(Item.Value);
    }
    const AnsiString Name = IsBlockLine(P.Line) ? AnsiString("VALARM") : Bare(Item);
    if (!Blocks && !IsX(Name)) {
      // vCalendar 1.0: the 1.0 form where 1.0 can say it, else an X- line
      // beside what the rows give (an X- line stands as it is).
      if (Name == "VALARM") {
        bool Taken = false;
        if (P.Shadow)
          for (size_t I = 0; I < Obj.Alarms.size() && !Taken; ++I)
            if (!AlarmGone[I] && KeyText("alarm:" + AlarmKey(Obj.Alarms[I])) == P.Key) {
              AlarmGone[I] = Taken = true;
              Obj.KeptItems.push_back(SevenBitAlarm(P, Obj, Obj.Alarms[I]));
            }
        if (!Taken || AlarmBeyondV10(P)) Obj.KeptItems.push_back(XLine(P, Item, Name));
        continue;
      }
      TVersitItem Written = Item;
      if (!SevenBitForm(Written, Name, Obj)) {
        // A shadow's value stays as the rows give it; the line is kept
        // whole while the rows still hold what it was kept with.
        if (!P.Shadow || ShadowHolds(Obj, Name, P.Key, Recurrence, Exceptions))
          Obj.KeptItems.push_back(XLine(P, Item, Name));
        continue;
      }
      Item = std::move(Written);
    } else if (Name == "RRULE" && P.Shadow) {
      // A rule kept from a vCalendar 1.0 item is no iCalendar rule: the
      // rows give the rule, or (holding none) it stays as an X- line.
      VersitRRule::TRRule R;
      if (!VersitRRule::ParseRRule(Item.Value, R)) {
        if (Obj.Recurrence.Type_ == rtNone && Recurrence == P.Key) Obj.KeptItems.push_back(XLine(P, Item, Name));
        continue;
      }
    } else if (Name == "ATTENDEE" && P.Shadow && IsV10Attendee(Item)) {
      // An attendee kept in the vCalendar 1.0 form ("John Doe <jdoe@...>",
      // STATUS) is no iCalendar attendee: the rows give it.
      continue;
    } else if (Name == "EXDATE" || Name == "RDATE") {
      // vCalendar 1.0 parts a list of dates by ';', iCalendar by ','.
      std::replace(Item.Value.begin(), Item.Value.end(), ';', ',');
    }
    if (!P.Shadow) {
      Obj.KeptItems.push_back(std::move(Item));
      continue;
    }
    const AnsiString& K = P.Key;
    if (double* Field = TimeField(Obj, Name)) {
      if (*Field != 0 && KeyText(TimeKey(*Field)) == K) Obj.Replacements.push_back(std::move(Item));
    } else if (Name == "RRULE") {
      if (Recurrence == K) Obj.Replacements.push_back(std::move(Item));
    } else if (Name == "EXDATE") {
      if (Exceptions == K) Obj.Replacements.push_back(std::move(Item));
    } else if (Name == "ATTENDEE") {
      TakeFirstMatch(Obj.Attendees, AttendeeGone, "attendee:", AttendeeKey, K, Item, Obj);
    } else if (Name == "VALARM") {
      TakeFirstMatch(Obj.Alarms, AlarmGone, "alarm:", AlarmKey, K, Item, Obj);
    } else if (Name == "CATEGORIES") {
      if (KeyText(CategoriesKey(Obj)) == K) Obj.Replacements.push_back(std::move(Item));
    } else if (AnsiString* Text = TextField(Obj, Name)) {
      if (KeyText("text:" + rtl::Trim(*Text)) == K) Obj.Replacements.push_back(std::move(Item));
    } else if (Name == kBusyStatus) {
      // (The kept property holds its value unescaped, as the writer escapes
      // it; the line gives it as written.)
      if (BusyKey == K) {
        AnsiString& Value = Obj.X[static_cast<size_t>(BusyAt)].Value;
        Value = Item.Value;
        if (Item.Encoding == vePlain) VEscapedString(Value);
      }
    } else if (Name == kIntendedStatus) {
      if (BusyKey == K) Obj.KeptItems.push_back(std::move(Item));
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
