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

std::string TZOffsetsList;

namespace {

std::unique_ptr<VersitUnit::TvCalendar> TZCal;
std::atomic<bool> TZLoaded{false};
// Keys lower-cased: zone ids and labels match without regard to case.
std::map<std::string, const TvTimeZone*> TZCalHash;
std::map<std::string, const TvTimeZone*> TZIDStrHash;
std::map<std::string, const TvTimeZone*> TZIDGlobalHash;

// The part record as the key is made of: the switching rule and offsets,
// in a fixed little-endian layout of 88 bytes.
constexpr size_t kPartRecordSize = 88;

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
  std::vector<std::pair<std::string, const TvTimeZone*>> List;  // cities
  double Offset = 0;
  std::string TZID;
  const TvTimeZone* TZ = nullptr;
};

std::string Key(std::string_view S) { return rtl::LowerCase(S); }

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

std::string OffsetText(double Offset) {
  const long Minutes = std::lround(std::fabs(Offset) * 1440.0);
  if (Minutes == 0) return {};
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "%s%02ld:%02ld", Offset > 0 ? "+" : "-", Minutes / 60, Minutes % 60);
  return Buf;
}

// Adds the group's line, or marks its zones inactive when it has no label.
void ProcessOffsetResult(TTZOffset& G, std::string& Text) {
  std::string Label;
  const bool FromOffsetList = FindTZOffsetLabel(G.TZID, Label);
  if (!FromOffsetList) {
    std::vector<std::string> Cities;
    for (auto& [City, Zone] : G.List) Cities.push_back(City);
    std::sort(Cities.begin(), Cities.end());
    for (const std::string& C : Cities) {
      if (C.empty()) continue;
      if (!Label.empty()) Label += ", ";
      Label += C;
    }
    std::replace(Label.begin(), Label.end(), '_', ' ');
  }
  if (Label.empty()) {
    for (auto& [City, Zone] : G.List) const_cast<TvTimeZone*>(Zone)->Standard.Active = false;
    return;
  }
  Text += "(GMT" + OffsetText(G.Offset) + ") " + Label + ";" + G.TZID + "\r\n";
  for (auto& [City, Zone] : G.List) TZCalHash[Key(Zone->TZID)] = G.TZ;
  if (FromOffsetList) TZCalHash[Key(Label)] = G.TZ;
}

}  // namespace

void TimeZoneStructToStr(const TvTimeZoneData& Part, bool Recurrence, std::string& Text) {
  uint8_t Buf[kPartRecordSize] = {};
  uint8_t* P = Buf;
  *P++ = Part.Active ? 1 : 0;
  PutDouble(P, Part.TZOffsetTo);  // TZOffsetFrom, TZName and DTStart are left out
  if (Recurrence) {
    const VersitTypes::TvRecurrence& R = Part.Recurrence;
    *P++ = static_cast<uint8_t>(R.Type_);
    PutInt(P, R.DayRepeat);
    PutInt(P, R.Day);
    PutInt(P, R.WeekRepeat);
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
  const std::string Needle = ";" + std::string(TZID);
  for (const std::string& Line : OffsetList) {
    // The id must stand as a whole item, not as the start of a longer one.
    size_t P = Line.find(Needle);
    while (P != std::string::npos) {
      const size_t End = P + Needle.size();
      if (End == Line.size() || Line[End] == ';') break;
      P = Line.find(Needle, P + 1);
    }
    if (P == std::string::npos) continue;
    Label = Item(Line, ';', 0);
    Found = true;
  }
  return Found;
}

bool LoadTZOffsets() {
  TZOffsetsList.clear();
  TZCalHash.clear();
  TZIDStrHash.clear();
  TZIDGlobalHash.clear();
  if (!TZCal) return false;
  std::vector<std::unique_ptr<TTZOffset>> Groups;
  std::map<std::string, TTZOffset*> ByKey;
  for (const TvTimeZone& Z : TZCal->TimeZones) {
    if (!Z.Standard.Active) continue;
    std::string Rule;
    TimeZoneToStr(Z, Rule);
    const std::string GroupKey = Item(Z.TZID, '/', 0) + ";" + Rule;
    TTZOffset*& G = ByKey[GroupKey];
    if (!G) {
      Groups.push_back(std::make_unique<TTZOffset>());
      G = Groups.back().get();
      G->TZID = Z.TZID;
      G->TZ = &Z;
    }
    G->Offset = Z.Standard.TZOffsetTo;
    const std::string City = Item(Z.TZID, '/', 1);
    const bool Known = std::any_of(G->List.begin(), G->List.end(), [&](auto& E) { return E.first == City; });
    if (!Known) G->List.emplace_back(City, &Z);
  }
  std::vector<TTZOffset*> Kept;
  for (auto& G : Groups) {
    const long Hours = std::lround(G->Offset * 24.0);
    if (Hours >= -13 && Hours <= 13) Kept.push_back(G.get());
  }
  std::stable_sort(Kept.begin(), Kept.end(), [](const TTZOffset* A, const TTZOffset* B) { return A->Offset < B->Offset; });
  std::string Text;
  for (TTZOffset* G : Kept) {
    ProcessOffsetResult(*G, Text);
    std::string Rule;
    TimeZoneToStr(*G->TZ, Rule);
    TZIDStrHash.emplace(Rule, G->TZ);
    TZIDGlobalHash.emplace(Key(G->TZID), G->TZ);
  }
  TZOffsetsList = Text;
  return true;
}

VersitUnit::TvCalendar* LoadTZICS() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "CalendarCore_3414");
  if (!TZCal) {
    TZCal = std::make_unique<VersitUnit::TvCalendar>();
    try {
      const std::string Text = SystemUnit::LoadFileToString(FullCalendarPath + "tz.ics");
      if (!Text.empty()) TZCal->SetVersit(Text);
    } catch (...) {
      TZCal->ClearVersit(false);
    }
    LoadTZOffsets();
    TZLoaded = true;
  }
  return TZCal.get();
}

bool GetTZID(std::string_view TZID, TvTimeZone* TZ) {
  if (!TZID.empty()) {
    if (!TZLoaded) LoadTZICS();
    auto It = TZCalHash.find(Key(TZID));
    if (It != TZCalHash.end()) {
      if (TZ) *TZ = *It->second;
      return true;
    }
  }
  if (TZ) *TZ = VersitConvertUnit::LocalTimeZoneTovTimeZone();
  return TZID.empty();
}

void DoneTimeZones() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "CalendarCore_3414");
  TZCalHash.clear();
  TZIDStrHash.clear();
  TZIDGlobalHash.clear();
  TZOffsetsList.clear();
  TZCal.reset();
  TZLoaded = false;
}

}  // namespace CalendarCore

namespace GWHelperUnit {
void GetEventTZ(std::string_view EventID, std::string& Zone) {
  Zone = GetBinaryValueText(EventID, std::string("AtrType = '") + CalendarCore::AttributeTimeZone + "'", true, true);
}
}  // namespace GWHelperUnit
