// Time zones of event rows: occurrences of recurring events kept at the
// wall-clock time of the event's own zone, and rows or parameter texts moved
// between server time and the client's zone.

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTimeZones.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitConvert.h"
#include "versit/VersitTypes.h"

namespace GWHelperUnit {

namespace {

using CalendarCore::TResultFields;
using VersitTypes::TvTimeZone;

/// A cached zone text.
class TZoneText : public rtl::TObject {
 public:
  explicit TZoneText(std::string T) : Text(std::move(T)) {}
  std::string Text;
};

/// The zone's offset from UTC at a moment, in days.
double Offset(const TvTimeZone& Zone, double DT) { return VersitTypes::VGetTimeZoneDifference(DT, Zone, true); }

double DateTimeOf(int32_t Day, int32_t Minutes) {
  double DT = 0;
  CalendarCore::JDFullToDateTime(Day, Minutes, DT);
  return DT;
}

/// The time-of-day part of a date-time (also for dates before 1899-12-30).
double TimeOfDay(double DT) { return DT - std::floor(DT); }

/// Day and minutes of a date-time; minutes stay below 1440.
void SplitDateTime(double DT, int32_t& Day, int32_t& Minutes) {
  const double Whole = std::floor(DT);
  int32_t M = static_cast<int32_t>(rtl::Round((DT - Whole) * 1440));
  double Date = Whole;
  // Rounding can reach a full day: 23:59:45 is 1439.75 minutes, becomes 1440 and is carried to
  // minute 0 of the next day.
  if (M >= 1440) {
    M -= 1440;
    Date += 1;
  }
  Day = SystemUnit::GregorianToJD(Date);
  Minutes = M;
}

TvTimeZone ZoneOf(std::string_view Text) {
  TvTimeZone Z;
  VersitTypes::VSetTimeZone(Text, Z, VersitTypes::vf8bit);
  return Z;
}

// Only Name is lowercased here, so headers in Fields have to be lowercase already to be found. The
// result is the field's stored Index, or -1 when there is no such field.
int FieldIndex(const TResultFields& Fields, std::string_view Name) {
  const std::string L = rtl::LowerCase(Name);
  for (const auto& F : Fields)
    if (F.Header == L) return F.Index;
  return -1;
}

// Parameter text helpers: "name=value&" items, values URL-encoded.
bool ParamValue(std::string_view Params, std::string_view Name, std::string& Value) {
  // The first item with the name wins, whatever its case. Items without "=" are passed over, and
  // Value keeps its old content when the result is false.
  size_t P = 0;
  while (P < Params.size()) {
    size_t E = Params.find('&', P);
    if (E == std::string_view::npos) E = Params.size();
    const std::string_view Item = Params.substr(P, E - P);
    const size_t Eq = Item.find('=');
    if (Eq != std::string_view::npos && rtl::SameText(rtl::Trim(Item.substr(0, Eq)), Name)) {
      Value = MimeUnit::URLDecode(Item.substr(Eq + 1));
      return true;
    }
    P = E + 1;
  }
  return false;
}

// Rebuilds the whole text: the first match gets the new value, later duplicates and empty items
// are dropped, and a missing name is appended. With name "a" and value "9", "A=1&&b=2&a=3" becomes
// "a=9&b=2&".
void SetParamValue(std::string& Params, std::string_view Name, std::string_view Value) {
  std::string Out;
  bool Done = false;
  size_t P = 0;
  while (P < Params.size()) {
    size_t E = Params.find('&', P);
    if (E == std::string::npos) E = Params.size();
    const std::string Item = Params.substr(P, E - P);
    const size_t Eq = Item.find('=');
    if (!Item.empty()) {
      if (Eq != std::string::npos && rtl::SameText(rtl::Trim(std::string_view(Item).substr(0, Eq)), Name)) {
        if (!Done) Out += std::string(Name) + "=" + MimeUnit::URLEncode(Value) + "&";
        Done = true;
      } else {
        Out += Item + "&";
      }
    }
    P = E + 1;
  }
  if (!Done) Out += std::string(Name) + "=" + MimeUnit::URLEncode(Value) + "&";
  Params = Out;
}

int32_t Num(std::string_view S) { return Numbers::StrToNum(rtl::Trim(S)); }

/// The identifier of the first zone of the zone table with the rules of
/// Zone; Own when there is none. Answers are kept per rule key.
std::string KnownTZIDOf(const TvTimeZone& Zone, const std::string& Own) {
  static std::mutex Lock;
  static std::map<std::string, std::string> Known;
  std::string Key;
  CalendarCore::TimeZoneToStr(Zone, Key);
  // Known is shared by all callers, so the guard stays held from the lookup through the table scan
  // to the return.
  std::lock_guard<std::mutex> Guard(Lock);
  auto It = Known.find(Key);
  if (It == Known.end()) {
    VersitUnit::TvCalendar* Table = CalendarCore::LoadTZICS();
    // A table not loaded (yet) is asked again next time.
    if (!Table || Table->TimeZones.empty()) return Own;
    std::string Found;
    for (const TvTimeZone& Z : Table->TimeZones) {
      std::string K;
      CalendarCore::TimeZoneToStr(Z, K);
      if (K == Key && !Z.TZID.empty()) {
        Found = Z.TZID;
        break;
      }
    }
    // An empty Found is stored as well, so rules without a match are not scanned for again. Own
    // itself is not stored, since zones with the same rules may come with different names.
    It = Known.emplace(Key, Found).first;
  }
  return It->second.empty() ? Own : It->second;
}

}  // namespace

// Cache may be null, in which case each call asks GetEventTZ. An empty zone text is cached like
// any other, so an event without a zone is looked up once per cache.
AnsiString GetEvnIDTZ(std::string_view EventID, ObjectCollection::THashObjectCollection* Cache) {
  if (Cache) {
    if (auto* Hit = dynamic_cast<TZoneText*>(Cache->Get(EventID))) return Hit->Text;
  }
  std::string Zone;
  GetEventTZ(EventID, Zone);
  if (Cache) Cache->Add(EventID, new TZoneText(Zone), true);
  return Zone;
}

// Day and Minutes enter and leave as Source wall time. Both moments are taken through UTC into
// Dest, and the occurrence is moved back by the difference of their Dest times of day. With Source
// at UTC and Dest at +1 in winter and +2 in summer, a January master at 09:00 is 10:00 in Dest, a
// July occurrence at 09:00 is 11:00, so it moves to 08:00.
void ConvertOccurrenceTime(int32_t MasterDay, int32_t MasterMinutes, int32_t& Day, int32_t& Minutes,
                           const TvTimeZone& Source, const TvTimeZone& Dest) {
  const double A = DateTimeOf(MasterDay, MasterMinutes);
  double B = DateTimeOf(Day, Minutes);
  const double A1 = A - Offset(Source, A);
  const double A2 = A1 + Offset(Dest, A1);
  const double B1 = B - Offset(Source, B);
  const double B2 = B1 + Offset(Dest, B1);
  double Diff = TimeOfDay(B2) - TimeOfDay(A2);
  // The two times of day may lie on both sides of midnight: the shift is the
  // short way round (a switch moves the clock by hours, never by most of a day).
  if (Diff > 0.5) Diff -= 1;
  // A master at 23:30 and an occurrence at 00:30 give -23/24 of a day, which becomes +1/24, one
  // hour.
  if (Diff < -0.5) Diff += 1;
  // Less than half a minute is floating-point residue; Day and Minutes then stay exactly as passed
  // in.
  if (std::fabs(Diff) * 1440 < 0.5) return;
  // The shift can cross midnight, so the day may change too: 00:30 less one hour is 23:30 of the
  // day before.
  B -= Diff;
  SplitDateTime(B, Day, Minutes);
}

void ConvertOccurrenceTZID(std::string_view EventID, int32_t EvnStartDate, int32_t EvnStartTime, int32_t EvnEndDate,
                           int32_t EvnEndTime, ObjectCollection::THashObjectCollection* Cache, int32_t& StartDate,
                           int32_t& StartTime, int32_t& EndDate, int32_t& EndTime) {
  // On the master's own day there is nothing to compare with, as the master is the reference for
  // the shift.
  if (StartDate == EvnStartDate) return;
  const std::string Text = GetEvnIDTZ(EventID, Cache);
  if (Text.empty()) return;
  const TvTimeZone Server = VersitConvertUnit::LocalTimeZoneTovTimeZone();
  const TvTimeZone Event = ZoneOf(Text);
  std::string KS, KE;
  CalendarCore::TimeZoneToStr(Server, KS);
  CalendarCore::TimeZoneToStr(Event, KE);
  // With equal rules the event's wall clock is the server's, so the stored times already hold.
  if (KS == KE) return;
  // Start and end are corrected apart, each against its own master time, because a clock switch
  // may fall between them. A side without a time of day is left alone.
  if (VersitTypes::IsTimeDefined(StartTime) && VersitTypes::IsTimeDefined(EvnStartTime))
    ConvertOccurrenceTime(EvnStartDate, EvnStartTime, StartDate, StartTime, Server, Event);
  if (VersitTypes::IsTimeDefined(EndTime) && VersitTypes::IsTimeDefined(EvnEndTime))
    ConvertOccurrenceTime(EvnEndDate, EvnEndTime, EndDate, EndTime, Server, Event);
}

// Line is changed in place. When reading it is a row of "&"-separated values laid out by Fields,
// moved from server time to the session's zone; when writing it is "name=value&" text, moved to
// server time.
void ConvertEventTimeToTZID(bool Write, std::string_view EventID, std::string_view TimeFormat,
                            AnsiStringsUnit::TAnsiStringList* List, int LineIndex, AnsiString& Line,
                            TResultFields& Fields, ObjectCollection::THashObjectCollection* Cache,
                            TGWSessionObject* Session, bool Extra, int32_t Occurrence) {
  const TvTimeZone Server = VersitConvertUnit::LocalTimeZoneTovTimeZone();
  // Without a session zone the server's zone stands in, and the shift between the two cancels out.
  const TvTimeZone SessionZone = Session && Session->IsTZ ? Session->TZ : Server;
  TvTimeZone Client = SessionZone;
  std::string TZID;
  bool Named = false;

  if (!Write) {
    std::string EventZone;
    if (TimeFormat == CalendarCore::EventTimeFormatTZ) {
      std::string ID = CalendarCore::GetFieldResult(Line, "evn_id", Fields);
      if (ID.empty()) ID = std::string(EventID);
      EventZone = GetEvnIDTZ(rtl::Trim(ID), Cache);
    }
    if (!EventZone.empty()) Client = ZoneOf(EventZone);
    TZID = Client.TZID;
    CalendarCore::LoadTZICS();
    // An identifier that GetTZID does not find is replaced by that of a table zone with the same
    // rules, if there is one.
    if (!TZID.empty() && !CalendarCore::GetTZID(TZID, nullptr)) TZID = KnownTZIDOf(Client, TZID);
  } else {
    std::string ZoneText;
    if (TimeFormat == CalendarCore::EventTimeFormatTZ) {
      std::string Given;
      ParamValue(Line, "_TZID", Given);
      Given = rtl::Trim(Given);
      if (Given.empty()) {
        ZoneText = GetEvnIDTZ(EventID, Cache);
      } else {
        ZoneText = GWAPIUnit::GetTZIDVTIMEZONE(Given);
        // Named decides which zone written times are read in: the zone given by _TZID, or else the
        // session's zone, even if the event has a stored one.
        Named = true;
      }
    }
    // A _TZID that yields no zone text falls back to the session's zone.
    Client = ZoneText.empty() ? SessionZone : ZoneOf(ZoneText);
  }

  const bool AddColumns = !Write && Extra && List && !Fields.empty() &&
                          (TimeFormat == CalendarCore::EventTimeFormatTZ || TimeFormat == CalendarCore::EventTimeFormatLocal);
  int32_t StoredStart = 0;

  // The client's own times as extra columns of the row (names added once).
  const auto AddExtra = [&](bool Occ, const char* DateField, const char* TimeField, int32_t Day, int32_t Minutes) {
    if (!AddColumns) return;
    const std::string Prefix = Occ ? "_TZExp" : "_TZ";
    for (const std::string& Name : {Prefix + DateField, Prefix + TimeField}) {
      if (FieldIndex(Fields, Name) >= 0) continue;
      // The count before the push is the index of the next free column, and the lowercase header
      // is what lets FieldIndex find it for the next row.
      Fields.push_back({rtl::LowerCase(Name), static_cast<int32_t>(Fields.size())});
      List->Put(0, List->Get(0) + Name + "&");
    }
    // Values are appended by position, for each row, even when the names exist already. Rows
    // sharing one List and Fields therefore need the same sequence of calls, with Occurrence
    // either zero for all of them or for none.
    Line += std::to_string(Day) + "&" + std::to_string(Minutes) + "&";
  };

  // One date and time pair; Occ: the occurrence form (reading only).
  const auto Pair = [&](const char* DateField, const char* TimeField, bool Start, bool Occ) {
    int32_t Day = 0, Minutes = -1;
    if (!Write) {
      Day = Num(CalendarCore::GetFieldResult(Line, DateField, Fields));
      Minutes = Num(CalendarCore::GetFieldResult(Line, TimeField, Fields));
      if (Occ) {
        const int32_t StoredDay = Day, StoredMinutes = Minutes;
        if (Start) {
          // The end pair measures the span from StoredStart, so the start pair has to run before
          // it.
          StoredStart = Day;
          Day = Occurrence;
        } else {
          // The occurrence keeps the stored span; day numbers from a row
          // are not trusted to stay in range.
          const int64_t End = static_cast<int64_t>(Occurrence) + (static_cast<int64_t>(Day) - StoredStart);
          // Stored days 100 to 102 with Occurrence 200 give an end on day 202.
          Day = static_cast<int32_t>(std::clamp<int64_t>(End, INT32_MIN, INT32_MAX));
        }
        if (VersitTypes::IsTimeDefined(Minutes))
          ConvertOccurrenceTime(StoredDay, StoredMinutes, Day, Minutes, Server, Client);
      }
    } else {
      std::string D, T;
      // A "_TZ" date takes precedence over the plain one and brings its own time along; the plain
      // time is not mixed in if the "_TZ" time is missing.
      if (ParamValue(Line, std::string("_TZ") + DateField, D)) {
        ParamValue(Line, std::string("_TZ") + TimeField, T);
      } else {
        // Without a date parameter the text stays untouched, so a partial update gains no date.
        if (!ParamValue(Line, DateField, D)) return;
        ParamValue(Line, TimeField, T);
      }
      Day = Num(D);
      Minutes = T.empty() ? -1 : Num(T);
    }
    // A date without a time of day stays as it is.
    if (!VersitTypes::IsTimeDefined(Minutes) || Day == 0) {
      if (Write) {
        SetParamValue(Line, DateField, std::to_string(Day));
        SetParamValue(Line, TimeField, std::to_string(Minutes));
      } else {
        // The extra columns are filled here too, or the later values of this row would slide under
        // the wrong names.
        AddExtra(Occ, DateField, TimeField, Day, Minutes);
      }
      return;
    }
    const double Plain = DateTimeOf(Day, Minutes);
    double T = Plain;
    if (!Write) {
      // The order matters: the first step gives UTC, and the session's offset is then looked up
      // for that UTC moment.
      T -= Offset(Server, T);
      T += Offset(SessionZone, T);
    } else if (!Named) {
      T -= Offset(SessionZone, T);
      T += Offset(Server, T);
    } else {
      T -= Offset(Client, T);
      T += Offset(Server, T);
    }
    int32_t NewDay = 0, NewMinutes = 0;
    SplitDateTime(T, NewDay, NewMinutes);
    if (Write) {
      SetParamValue(Line, DateField, std::to_string(NewDay));
      SetParamValue(Line, TimeField, std::to_string(NewMinutes));
      return;
    }
    // The occurrence form goes to the extra columns only; the row's own fields are left to the
    // plain pair.
    if (!Occ) {
      const int DI = FieldIndex(Fields, DateField), TI = FieldIndex(Fields, TimeField);
      if (DI >= 0) CalendarCore::SetFieldIndexResult(Line, DI, std::to_string(NewDay));
      if (TI >= 0) CalendarCore::SetFieldIndexResult(Line, TI, std::to_string(NewMinutes));
    }
    // Starts again from Plain, not from T, which already carries the session's shift.
    double C = Plain - Offset(Server, Plain);
    C += Offset(Client, C);
    int32_t CDay = 0, CMinutes = 0;
    SplitDateTime(C, CDay, CMinutes);
    AddExtra(Occ, DateField, TimeField, CDay, CMinutes);
  };

  // The occurrence pairs must come first: they read the stored server times, which the plain pairs
  // below overwrite in Line.
  if (!Write && Occurrence != 0) {
    Pair("EvnStartDate", "EvnStartTime", true, true);
    Pair("EvnEndDate", "EvnEndTime", false, true);
  }
  Pair("EvnStartDate", "EvnStartTime", true, false);
  Pair("EvnEndDate", "EvnEndTime", false, false);
  if (AddColumns && Occurrence == 0) {
    if (FieldIndex(Fields, "_TZID") < 0) {
      Fields.push_back({"_tzid", static_cast<int32_t>(Fields.size())});
      List->Put(0, List->Get(0) + "_TZID&");
    }
    Line += MimeUnit::URLEncode(TZID) + "&";
  }
  // Index 0 holds the column names and is not replaced by a row. With no list or an index outside
  // it, the result is in Line alone.
  if (List && LineIndex > 0 && LineIndex < List->Count()) List->Put(LineIndex, Line);
}

}  // namespace GWHelperUnit
