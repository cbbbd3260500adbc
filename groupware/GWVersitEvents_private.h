#pragma once
// Shared by the two directions of the event mapping (GWVersitEvents.cpp,
// GWVersitEventsOut.cpp): the calendar object's own properties that the
// event's rows cannot hold, kept as attribute rows of type
// `AttributeProperty` the way contacts keep theirs (GWVersitContacts_private.h):
//
// - an "extra" is a property the rows have no place for at all (RDATE, GEO,
//   COMMENT, IMAGE, CONFERENCE, RELATED-TO, LINK, REQUEST-STATUS, a second
//   CONTACT, an alarm without trigger, ...); it is written back as it stands;
// - a "shadow" is a property whose value a row holds only in part (a rule
//   with lists, a time with seconds or in another zone, an attendee with
//   CUTYPE, an alarm with REPEAT, ...) together with the key of what the
//   rows hold; it is written in place of the property built from the rows
//   while they still hold that, and dropped once they were changed.

#include <string>
#include <string_view>
#include <vector>

#include "groupware/GWVersitContacts_private.h"
#include "versit/VersitCalendar.h"

namespace GWVersitUnit {

/// The role letter of an attendee row ("G" chair, "Q" required, "T"
/// optional, "S" non-participant; empty otherwise).
AnsiString RoleLetter(std::string_view Role);

/// The X-MICROSOFT-CDO-BUSYSTATUS word an object of Type is written with
/// for the busy-status bits of its flags ("free", "tentative", "oof" or
/// "busy"); nullptr where it is written without one (a task or journal
/// entry of no busy bit).
const char* BusyStatusWord(int32_t Bits, VersitTypes::TVersitCalendarType Type);

/// The properties of the parsed object Obj (its fields as the importer
/// stores them) that its rows cannot hold.
std::vector<TKeptProperty> CollectEventKeptProperties(VersitUnit::TvCalendarObject& Obj);

/// Puts kept properties onto an object built from the rows, before it is
/// written: extras are added; each shadow whose key still matches takes the
/// place of what the rows gave (a time, the rule, the excluded dates, an
/// attendee, an alarm, a text). Block properties (VALARM) are written only
/// in the 8-bit form.
void PutEventKeptProperties(VersitUnit::TvCalendarObject& Obj, const std::vector<TKeptProperty>& Kept);

/// The TZIDs the object's properties name, that of its own zone first.
std::vector<AnsiString> EventZoneNames(VersitUnit::TvCalendarObject& Obj);

}  // namespace GWVersitUnit
