// The groupware's time-zone table: "tz.ics" loaded once, grouped into the
// list of offsets, and looked up by zone id.

#include "groupware/GWTimeZones.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitConvert.h"

using VersitTypes::TvTimeZone;
using VersitTypes::TvTimeZoneData;

namespace CalendarCore {

// Stays empty until LoadTZICS has run: reading it loads nothing. ProcessOffsetResult builds the
// lines in a local text, which LoadTZOffsets assigns here at the end.
std::string TZOffsetsList;

namespace {

// Owns the zones that the three maps below point into. The maps must be cleared before this is
// reset, and the zone list must not grow or shrink while they are filled.
std::unique_ptr<VersitUnit::TvCalendar> TZCal;
// Turns true after the tables are filled, so GetTZID can read them without taking the lock.
std::atomic<bool> TZLoaded{false};
// Keys lower-cased: zone ids and labels match without regard to case.
std::map<std::string, const TvTimeZone*> TZCalHash;
// Keyed by the rule text exactly as TimeZoneToStr gives it, not lower-cased like its neighbours.
std::map<std::string, const TvTimeZone*> TZIDStrHash;
// Holds the group representatives alone, under their own lower-cased ids; other members of a group
// are found through TZCalHash.
std::map<std::string, const TvTimeZone*> TZIDGlobalHash;

// The part record as the key is made of: the switching rule and offsets,
// in a fixed little-endian layout of 88 bytes.
constexpr size_t kPartRecordSize = 88;

// Writes at P and moves P on, so the order of calls is the layout. Nothing checks the end of the
// buffer: the sizes written must add up to no more than kPartRecordSize. memcpy is used because P
// is not aligned after the single-byte fields.
void PutInt(uint8_t*& P, int32_t V) {
  std::memcpy(P, &V, 4);
  P += 4;
}
void PutDouble(uint8_t*& P, double V) {
  std::memcpy(P, &V, 8);
  P += 8;
}

// One group of zones while the table is built.
struct TTZOffset {
  // Each city appears once, with the first zone that brought it; an id without a slash, such as
  // "UTC", gives an empty city.
  std::vector<std::pair<std::string, const TvTimeZone*>> List;  // cities
  // A fraction of a day, east positive: one hour is 1/24, about 0.0417.
  double Offset = 0;
  // Id of the first zone that opened the group. TZ points to that same zone, the representative.
  std::string TZID;
  const TvTimeZone* TZ = nullptr;
};

// Entries and lookups must both pass through here, or a lookup misses on a difference in case.
std::string Key(std::string_view S) { return rtl::LowerCase(S); }

// Index counts from 0 and a missing item gives an empty string: with '/', item 1 of
// "Europe/Berlin" is "Berlin", and item 1 of "America/Indiana/Knox" is "Indiana", the third part
// being ignored.
std::string Item(std::string_view S, char Delim, size_t Index) {
  size_t Start = 0;
  for (size_t I = 0; I < Index; ++I) {
    const size_t P = S.find(Delim, Start);
    if (P == std::string_view::npos) return {};
    Start = P + 1;
  }
  const size_t End = S.find(Delim, Start);
  return std::string(S.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
}

// Signed "hh:mm" of an offset in days. For 5.5 hours, 0.229167 * 1440 rounds to 330 minutes, which
// gives "+05:30"; an offset that rounds to 0 gives an empty text, so the list line starts with
// "(GMT)".
std::string OffsetText(double Offset) {
  // Rounded to whole minutes before the split, since a day fraction such as 5.5/24 is not exact
  // and cutting it off could show 29 minutes instead of 30.
  const long Minutes = std::lround(std::fabs(Offset) * 1440.0);
  if (Minutes == 0) return {};
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%s%02ld:%02ld", Offset > 0 ? "+" : "-", Minutes / 60, Minutes % 60);
  return Buf;
}

// Adds the group's line, or marks its zones inactive when it has no label.
void ProcessOffsetResult(TTZOffset& G, std::string& Text) {
  std::string Label;
  // A label from OffsetList takes precedence; the city names are joined only when no line there
  // names the representative's id.
  const bool FromOffsetList = FindTZOffsetLabel(G.TZID, Label);
  if (!FromOffsetList) {
    std::vector<std::string> Cities;
    for (auto& [City, Zone] : G.List) Cities.push_back(City);
    // Sorting makes the label independent of the order of zones in the file.
    std::sort(Cities.begin(), Cities.end());
    for (const std::string& C : Cities) {
      // Ids without a slash add nothing here, so a group made of them alone ends with an empty
      // label and is left out of the list.
      if (C.empty()) continue;
      if (!Label.empty()) Label += ", ";
      Label += C;
    }
    std::replace(Label.begin(), Label.end(), '_', ' ');
  }
  if (Label.empty()) {
    // The zones belong to the non-const TZCal, so the cast may write to them. The change lasts as
    // long as the calendar: a later LoadTZOffsets skips these zones at its Active check.
    for (auto& [City, Zone] : G.List) const_cast<TvTimeZone*>(Zone)->Standard.Active = false;
    return;
  }
  // For example "(GMT+01:00) Amsterdam, Berlin;Europe/Amsterdam" when Amsterdam came first in the
  // file and OffsetList has no label for it.
  Text += "(GMT" + OffsetText(G.Offset) + ") " + Label + ";" + G.TZID + "\r\n";
  // All ids in the list lead to the representative, so a lookup can return a zone whose TZID
  // differs from the one asked for.
  for (auto& [City, Zone] : G.List) TZCalHash[Key(Zone->TZID)] = G.TZ;
  // Labels joined from city names are not registered. Should two groups share an OffsetList label,
  // the later one, with the higher or equal offset, takes the entry.
  if (FromOffsetList) TZCalHash[Key(Label)] = G.TZ;
}

}  // namespace

// The buffer starts zeroed and is exported at full size. At most 50 of its 88 bytes are written,
// and the zero tail makes equal parts give equal text.
void TimeZoneStructToStr(const TvTimeZoneData& Part, bool Recurrence, std::string& Text) {
  uint8_t Buf[kPartRecordSize] = {};
  uint8_t* P = Buf;
  *P++ = Part.Active ? 1 : 0;
  // Written as the raw double, so two offsets match only when they are bit for bit the same.
  PutDouble(P, Part.TZOffsetTo);  // TZOffsetFrom, TZName and DTStart are left out
  if (Recurrence) {
    const VersitTypes::TvRecurrence& R = Part.Recurrence;
    *P++ = static_cast<uint8_t>(R.Type_);
    PutInt(P, R.DayRepeat);
    PutInt(P, R.Day);
    PutInt(P, R.WeekRepeat);
    // Weeks 4 and 5 and the value -1 are all written as -1, so rules that differ only in these
    // count as the same; week 2 stays 2.
    PutInt(P, R.Week >= 4 ? -1 : R.Week);
    PutInt(P, R.MonthRepeat);
    PutInt(P, R.Month);
    PutInt(P, R.YearRepeat);
    PutDouble(P, R.Until_);
    PutInt(P, R.Occurences);
  }
  Text = CommandUnit::StructBackupExport(Buf, static_cast<int32_t>(kPartRecordSize));
}

void TimeZoneToStr(const TvTimeZone& TZ, std::string& Key) {
  // A daylight part with the same offset as standard time changes no clock, so such a zone gets
  // the same key as one without daylight time. The recurrence of the standard part is left out
  // then too, as there is no switch to describe.
  const bool Daylight = TZ.Daylight.Active && TZ.Standard.TZOffsetTo != TZ.Daylight.TZOffsetTo;
  std::string S;
  TimeZoneStructToStr(TZ.Standard, Daylight, S);
  Key = S + ";";
  if (Daylight) {
    TimeZoneStructToStr(TZ.Daylight, true, S);
    Key += S;
  }
}

bool FindTZOffsetLabel(std::string_view TZID, std::string& Label) {
  bool Found = false;
  // The leading ";" keeps the needle from matching the label, which is the first item of the line.
  const std::string Needle = ";" + std::string(TZID);
  for (const std::string& Line : OffsetList) {
    // The id must stand as a whole item, not as the start of a longer one.
    size_t P = Line.find(Needle);
    // With the needle ";Etc/GMT+1", a line holding ";Etc/GMT+12" matches at first, but the next
    // character is "2", so the search goes on one character further.
    while (P != std::string::npos) {
      const size_t End = P + Needle.size();
      if (End == Line.size() || Line[End] == ';') break;
      P = Line.find(Needle, P + 1);
    }
    if (P == std::string::npos) continue;
    Label = Item(Line, ';', 0);
    // No break here: later lines are still searched, and a later match replaces the label.
    Found = true;
  }
  return Found;
}

// Takes no lock itself. LoadTZICS calls it under the lock while TZLoaded is still false; a call at
// another time changes maps that GetTZID may be reading.
bool LoadTZOffsets() {
  // Cleared before the calendar is tested, so a false result leaves empty tables rather than old
  // ones.
  TZOffsetsList.clear();
  TZCalHash.clear();
  TZIDStrHash.clear();
  TZIDGlobalHash.clear();
  if (!TZCal) return false;
  // Held by pointer because ByKey keeps the addresses, which must survive the vector's growth. The
  // vector also preserves the file order, which the map does not.
  std::vector<std::unique_ptr<TTZOffset>> Groups;
  std::map<std::string, TTZOffset*> ByKey;
  for (const TvTimeZone& Z : TZCal->TimeZones) {
    if (!Z.Standard.Active) continue;
    std::string Rule;
    TimeZoneToStr(Z, Rule);
    // The region is part of the key, so zones of Europe and Africa with one rule still form two
    // groups.
    const std::string GroupKey = Item(Z.TZID, '/', 0) + ";" + Rule;
    // A reference to the map's slot: a new key starts as null, and the assignment below fills the
    // map as well.
    TTZOffset*& G = ByKey[GroupKey];
    if (!G) {
      Groups.push_back(std::make_unique<TTZOffset>());
      G = Groups.back().get();
      G->TZID = Z.TZID;
      G->TZ = &Z;
    }
    // The same value for all members, since the offset is part of the group key.
    G->Offset = Z.Standard.TZOffsetTo;
    const std::string City = Item(Z.TZID, '/', 1);
    // A further zone with a listed city is not added, so it brings neither label text nor an entry
    // in TZCalHash.
    const bool Known = std::any_of(G->List.begin(), G->List.end(), [&](auto& E) { return E.first == City; });
    if (!Known) G->List.emplace_back(City, &Z);
  }
  std::vector<TTZOffset*> Kept;
  for (auto& G : Groups) {
    // Rounded to the nearest hour: Chatham's 12.75 becomes 13 and stays, while Kiritimati's 14 is
    // dropped. A dropped group gets no list line and no map entry.
    const long Hours = std::lround(G->Offset * 24.0);
    if (Hours >= -13 && Hours <= 13) Kept.push_back(G.get());
  }
  // Stable, so groups with equal offsets stay in file order and the list comes out the same on
  // each load.
  std::stable_sort(Kept.begin(), Kept.end(), [](const TTZOffset* A, const TTZOffset* B) { return A->Offset < B->Offset; });
  std::string Text;
  for (TTZOffset* G : Kept) {
    ProcessOffsetResult(*G, Text);
    std::string Rule;
    TimeZoneToStr(*G->TZ, Rule);
    // emplace keeps an existing entry: when groups of several regions share a rule, the first in
    // the sorted order stands for it.
    TZIDStrHash.emplace(Rule, G->TZ);
    TZIDGlobalHash.emplace(Key(G->TZID), G->TZ);
  }
  TZOffsetsList = Text;
  return true;
}

VersitUnit::TvCalendar* LoadTZICS() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "CalendarCore_3414");
  if (!TZCal) {
    // Created before the file is read, so a missing file leaves an empty calendar, not null, and
    // the file is not tried again until DoneTimeZones.
    TZCal = std::make_unique<VersitUnit::TvCalendar>();
    try {
      const std::string Text = SystemUnit::LoadFileToString(FullCalendarPath + "tz.ics");
      if (!Text.empty()) TZCal->SetVersit(Text);
    } catch (...) {
      // Drops what was parsed before the failure, so the tables are not built from half a file.
      TZCal->ClearVersit(false);
    }
    LoadTZOffsets();
    // Must come after LoadTZOffsets: once this is true, GetTZID reads the maps without the lock.
    TZLoaded = true;
  }
  return TZCal.get();
}

bool GetTZID(std::string_view TZID, TvTimeZone* TZ) {
  if (!TZID.empty()) {
    if (!TZLoaded) LoadTZICS();
    auto It = TZCalHash.find(Key(TZID));
    if (It != TZCalHash.end()) {
      // The caller gets a copy and may change it without touching the table.
      if (TZ) *TZ = *It->second;
      return true;
    }
  }
  // Reached for an empty id as well as an unknown one; both fill in the local zone, and the result
  // tells them apart.
  if (TZ) *TZ = VersitConvertUnit::LocalTimeZoneTovTimeZone();
  return TZID.empty();
}

namespace {

// Windows zone names (the CLDR mapping to the zone of their territory
// "001"), and the labels older Outlook versions wrote as TZID.
const std::pair<const char*, const char*> kWindowsZones[] = {
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Aleutian Standard Time", "America/Adak"},
    {"Altai Standard Time", "Asia/Barnaul"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Arabic Standard Time", "Asia/Baghdad"},
    {"Argentina Standard Time", "America/Buenos_Aires"},
    {"Astrakhan Standard Time", "Europe/Astrakhan"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Aus Central W. Standard Time", "Australia/Eucla"},
    {"Azerbaijan Standard Time", "Asia/Baku"},
    {"Azores Standard Time", "Atlantic/Azores"},
    {"Bahia Standard Time", "America/Bahia"},
    {"Bangladesh Standard Time", "Asia/Dhaka"},
    {"Belarus Standard Time", "Europe/Minsk"},
    {"Bougainville Standard Time", "Pacific/Bougainville"},
    {"Canada Central Standard Time", "America/Regina"},
    {"Cape Verde Standard Time", "Atlantic/Cape_Verde"},
    {"Caucasus Standard Time", "Asia/Yerevan"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Central Asia Standard Time", "Asia/Almaty"},
    {"Central Brazilian Standard Time", "America/Cuiaba"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Central Pacific Standard Time", "Pacific/Guadalcanal"},
    {"Central Standard Time", "America/Chicago"},
    {"Central Standard Time (Mexico)", "America/Mexico_City"},
    {"Chatham Islands Standard Time", "Pacific/Chatham"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Cuba Standard Time", "America/Havana"},
    {"Dateline Standard Time", "Etc/GMT+12"},
    {"E. Africa Standard Time", "Africa/Nairobi"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"Easter Island Standard Time", "Pacific/Easter"},
    {"Eastern Standard Time", "America/New_York"},
    {"Eastern Standard Time (Mexico)", "America/Cancun"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"GMT Standard Time", "Europe/London"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Georgian Standard Time", "Asia/Tbilisi"},
    {"Greenland Standard Time", "America/Godthab"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"Haiti Standard Time", "America/Port-au-Prince"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"India Standard Time", "Asia/Calcutta"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Jordan Standard Time", "Asia/Amman"},
    {"Kaliningrad Standard Time", "Europe/Kaliningrad"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"Libya Standard Time", "Africa/Tripoli"},
    {"Line Islands Standard Time", "Pacific/Kiritimati"},
    {"Lord Howe Standard Time", "Australia/Lord_Howe"},
    {"Magadan Standard Time", "Asia/Magadan"},
    {"Magallanes Standard Time", "America/Punta_Arenas"},
    {"Marquesas Standard Time", "Pacific/Marquesas"},
    {"Mauritius Standard Time", "Indian/Mauritius"},
    {"Middle East Standard Time", "Asia/Beirut"},
    {"Montevideo Standard Time", "America/Montevideo"},
    {"Morocco Standard Time", "Africa/Casablanca"},
    {"Mountain Standard Time", "America/Denver"},
    {"Mountain Standard Time (Mexico)", "America/Chihuahua"},
    {"Myanmar Standard Time", "Asia/Rangoon"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"Namibia Standard Time", "Africa/Windhoek"},
    {"Nepal Standard Time", "Asia/Katmandu"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Norfolk Standard Time", "Pacific/Norfolk"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"North Korea Standard Time", "Asia/Pyongyang"},
    {"Omsk Standard Time", "Asia/Omsk"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Pacific Standard Time (Mexico)", "America/Tijuana"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"Paraguay Standard Time", "America/Asuncion"},
    {"Qyzylorda Standard Time", "Asia/Qyzylorda"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russia Time Zone 10", "Asia/Srednekolymsk"},
    {"Russia Time Zone 11", "Asia/Kamchatka"},
    {"Russia Time Zone 3", "Europe/Samara"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Saint Pierre Standard Time", "America/Miquelon"},
    {"Sakhalin Standard Time", "Asia/Sakhalin"},
    {"Samoa Standard Time", "Pacific/Apia"},
    {"Sao Tome Standard Time", "Africa/Sao_Tome"},
    {"Saratov Standard Time", "Europe/Saratov"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"South Sudan Standard Time", "Africa/Juba"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Sudan Standard Time", "Africa/Khartoum"},
    {"Syria Standard Time", "Asia/Damascus"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"Tocantins Standard Time", "America/Araguaina"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Tomsk Standard Time", "Asia/Tomsk"},
    {"Tonga Standard Time", "Pacific/Tongatapu"},
    {"Transbaikal Standard Time", "Asia/Chita"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Turks And Caicos Standard Time", "America/Grand_Turk"},
    {"US Eastern Standard Time", "America/Indianapolis"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"UTC", "Etc/UTC"},
    {"UTC+12", "Etc/GMT-12"},
    {"UTC+13", "Etc/GMT-13"},
    {"UTC-02", "Etc/GMT+2"},
    {"UTC-08", "Etc/GMT+8"},
    {"UTC-09", "Etc/GMT+9"},
    {"UTC-11", "Etc/GMT+11"},
    {"Ulaanbaatar Standard Time", "Asia/Ulaanbaatar"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"Volgograd Standard Time", "Europe/Volgograd"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"W. Central Africa Standard Time", "Africa/Lagos"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"W. Mongolia Standard Time", "Asia/Hovd"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"West Bank Standard Time", "Asia/Hebron"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
    {"Yukon Standard Time", "America/Whitehorse"},
    {"Western/Central Europe", "Europe/Berlin"},
    {"Central Europe", "Europe/Budapest"},
    {"Romance", "Europe/Paris"},
    {"GMT Standard Time/Greenwich Mean Time", "Europe/London"},
    {"Eastern Time (US & Canada)", "America/New_York"},
    {"Central Time (US & Canada)", "America/Chicago"},
    {"Mountain Time (US & Canada)", "America/Denver"},
    {"Pacific Time (US & Canada)", "America/Los_Angeles"},
};

}  // namespace

std::string WindowsZoneToIANA(std::string_view Name) {
  // Trimmed before the comparison, then the table is scanned from the top, ignoring case, until
  // the first match.
  const std::string N = rtl::Trim(Name);
  for (const auto& [Windows, IANA] : kWindowsZones)
    if (rtl::SameText(N, Windows)) return IANA;
  return {};
}

bool ResolveZoneName(std::string_view Name, TvTimeZone& Zone) {
  const std::string N = rtl::Trim(Name);
  if (N.empty()) return false;
  VersitUnit::TvCalendar* Cal = LoadTZICS();
  auto Exact = [&](std::string_view ID) {
    if (Cal)
      for (const TvTimeZone& Z : Cal->TimeZones)
        if (rtl::SameText(Z.TZID, ID)) {
          // The calendar itself is searched first, whatever a zone's Active flag or offset, so
          // zones that the grouping left out are found here too.
          Zone = Z;
          return true;
        }
    // On a miss this still writes the local zone to Zone, so after a false result Zone no longer
    // holds what the caller put in.
    return GetTZID(ID, &Zone);
  };
  const std::string IANA = WindowsZoneToIANA(N);
  // The name is tried as a table id first, and its mapping only after that fails. "W. Europe
  // Standard Time" misses, maps to "Europe/Berlin" and takes that zone.
  if (!Exact(N) && (IANA.empty() || !Exact(IANA))) return false;
  // The name from the calendar text replaces the table's id, so references in that text still
  // match the zone.
  Zone.TZID = N;
  return true;
}

void DoneTimeZones() {
  // The same lock as in LoadTZICS, so a load and a release cannot overlap. GetTZID reads outside
  // it and must not be running now, and pointers got from LoadTZICS end here.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "CalendarCore_3414");
  TZCalHash.clear();
  TZIDStrHash.clear();
  TZIDGlobalHash.clear();
  TZOffsetsList.clear();
  // After the maps, whose entries point into this calendar.
  TZCal.reset();
  TZLoaded = false;
}

}  // namespace CalendarCore

namespace GWHelperUnit {
// NULL is tested separately because in SQL a comparison of NULL with 'extra' is not true, which
// would lose the rows without a parameter.
void GetEventTZ(std::string_view EventID, std::string& Zone) {
  // The zone of the event's own times; zones other properties name are "extra".
  Zone = GetBinaryValueText(EventID,
                            std::string("AtrType = '") + CalendarCore::AttributeTimeZone +
                                "' AND (AtrParam IS NULL OR AtrParam <> 'extra')",
                            true, true);
}
}  // namespace GWHelperUnit
