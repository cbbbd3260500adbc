#pragma once
// GWTimeZones: the groupware's time-zone table. The zones come from one
// iCalendar file, "tz.ics" in the calendar folder (`FullCalendarPath`),
// loaded once per process (scripts/gen-tz-ics.py writes it from tzdata).
// Zones of one region with the same offsets and switching rules form a
// group; the groups, sorted by standard offset, make the list of offsets
// that clients choose from (`TZOffsetsList`), and every zone id and group
// label maps to its group's representative zone. The tables live until
// `DoneTimeZones`; they are read without a lock once loaded.

#include <string>
#include <string_view>

#include "versit/VersitTypes.h"

namespace VersitUnit {
class TvCalendar;
}

namespace CalendarCore {

/// One line per group: "(GMT" + signed "hh:mm" (nothing for offset 0) +
/// ") " + label + ";" + representative TZID + CR LF. Filled by
/// `LoadTZOffsets`.
extern std::string TZOffsetsList;

/// The parsed "tz.ics" (loaded on first use under the `tlFile` lock; an
/// absent or unreadable file gives an empty calendar). Owned by the module.
VersitUnit::TvCalendar* LoadTZICS();
/// Rebuilds the lookup tables and `TZOffsetsList` from the loaded
/// calendar; false when no calendar is loaded.
bool LoadTZOffsets();
/// The zone of TZID (case-insensitive): true and *TZ (optional) := the
/// group's representative zone when it is known. Otherwise *TZ := the
/// machine's local zone and the result is true only for an empty TZID.
bool GetTZID(std::string_view TZID, VersitTypes::TvTimeZone* TZ);
/// The zone of a time-zone name that a calendar text uses without defining
/// it: an id of the zone table (IANA names, any case), or a Windows zone
/// name ("W. Europe Standard Time") or an older Outlook label ("Western/
/// Central Europe") mapped to its IANA name first. Zone gets the table's
/// zone of that very id (the group's representative when the id is only a
/// label) with TZID := Name; false when the name is unknown.
bool ResolveZoneName(std::string_view Name, VersitTypes::TvTimeZone& Zone);
/// The IANA name of a Windows zone name or Outlook label (any case); empty
/// when it is none.
std::string WindowsZoneToIANA(std::string_view Name);
/// The rule key of a zone: zones with the same offsets and switching rules
/// (names and first-switch dates aside) have the same key.
void TimeZoneToStr(const VersitTypes::TvTimeZone& TZ, std::string& Key);
/// The key text of one zone part; its recurrence only when Recurrence.
void TimeZoneStructToStr(const VersitTypes::TvTimeZoneData& Part, bool Recurrence, std::string& Text);
/// The label of the last `OffsetList` line naming TZID (";" + TZID); false
/// when none does.
bool FindTZOffsetLabel(std::string_view TZID, std::string& Label);
/// Frees the calendar and the tables (close-down; also for tests).
void DoneTimeZones();

}  // namespace CalendarCore

namespace GWHelperUnit {
/// The event's stored zone text (its "tz" attribute value); empty when none.
void GetEventTZ(std::string_view EventID, std::string& Zone);
}  // namespace GWHelperUnit
