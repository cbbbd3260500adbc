#pragma once
// GWPending: minimal forms of the services of other modules that the
// groupware engine calls and that have no code of their own yet (event
// operations, directory mirroring, reminders, the synchronisation-XML and
// LDIF converters, deferred actions).
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the callers' contracts (most answer
// "nothing there": no events, no directory mirror, no conversion). When the owning module is written, its declaration replaces the
// one here and the body here is deleted. Nothing in this file is a feature
// of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/GWHelperUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWVersitUnit.h"  // GWTovCard, called by the own-card lookup

namespace VersitUnit {
class TvCard;
}

// ---- Folder store ----------------------------------------------------------------------

// The folder store, its rights and its filters live in their own module.
#include "groupware/GWFolders.h"

// Files folders mapped to directories.
#include "groupware/GWFilesSync.h"

// Deferred actions of sessions and the groupware background queue.
#include "groupware/GWDeferredActions.h"
#include "groupware/GWQueue.h"

// pending: address lists
namespace GWHelperUnit {
/// One address-list synchronisation run for the GAL owner Email (GAL folder
/// Folder; empty = find or create). Minimal form: nothing is synchronised;
/// false.
bool ProcessSyncGroupUsersContacts(std::string_view Email, std::string_view Folder);
/// The run for every account that owns a GAL folder. Minimal form: nothing
/// is synchronised; false.
bool ProcessAllSyncGroups();
}  // namespace GWHelperUnit

namespace GWHelperUnit {
/// Result table of a union folder (contacts and events). Minimal form: ""
/// (the union listing is not read yet).
std::string GetUnionCore(std::string_view GroupSessionID, std::string_view Where, std::string_view Attributes,
                         bool Count_, std::string_view TableCond);
}  // namespace GWHelperUnit

// ---- Notifications, LDAP mirror, reminders, deferred actions ------------------------------

// Change notices to the configured peers.
#include "core/NotificationMessagesUnit.h"

// ---- Server core, meetings, user groups ---------------------------------------------------

namespace MeetingAPI {
struct TMeetingItem {
  /// ID keeps the part before its first "@", Domain the part after it
  /// (emptied when it is this server's meeting domain).
  static void SplitId(std::string& ID, std::string& Domain);
};
}  // namespace MeetingAPI

// User groups (membership of group references in rights rows).
#include "accounts/UserGroupsUnit.h"

// ---- Event operations ----------------------------------------------------------------------

namespace GWAPIUnit {
/// Deletes one event (to the trash when it is used). Minimal form: nothing
/// is deleted; false.
bool DeleteEvent(std::string_view GroupSessionID, std::string_view EventID, bool KeepTables,
                 std::string_view Params);
/// Deletes (or moves to the trash) the folder's events matching Condition;
/// ItemList names their ids. Minimal form: nothing is deleted; false.
bool DeleteEventsFromWholeFolder(std::string_view GroupSessionID, std::string_view FolderName,
                                 const AnsiStringsUnit::TAnsiStringList& ItemList, bool KeepTables,
                                 std::string_view Params, std::string_view Condition, bool IsOcc);
/// Deletes an online meeting on the conference server. Minimal form: no
/// conference server is reached; false.
bool DeleteMeeting(std::string_view SessionID, std::string_view MeetingID);
}  // namespace GWAPIUnit

// ---- Event rows --------------------------------------------------------------------------
// The least working forms of the event writes and reads that the calendar
// mapping needs: rows of the `Event` table and of its recurrence,
// exception, attendee and reminder tables, written in the session's
// transaction and read back, within the session's own group. New rows need
// the Write right, changed rows the Modify right; an event of another group
// is out of reach. No follow-ups (notices, reminders, time-zone conversion).

namespace GWAPIUnit {
/// Inserts (empty EventID: new id, owner, group, folder, times) or updates
/// the `Event` row, linked to the recurrence RCRID when given; with empty
/// Parameters the event id (no follow-ups yet). The event id, or empty on
/// refusal or failure.
std::string AddEventInfo(std::string_view GroupSessionID, std::string_view Parameters, std::string_view EventID,
                         std::string_view RCRID, std::string_view Params);
/// The events of the group (of the opened folder for a folder session)
/// matching Where (vetted) as a result table: `EVN_ID`, `EvnFolder`,
/// `EvnClass`, `EvnTitle`, `Evn_Modified` and the extra columns; Flags are
/// not read yet. Empty for a refused fragment.
std::string GetEventList(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                         int32_t Flags, std::string_view Attributes);
/// One event's row of the session's group as a result table (all columns);
/// empty when there is no such row.
std::string GetEventInfo(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                         bool AllItems);
/// Writes the event's recurrence row (replacing an earlier one and its
/// exceptions) and links the event to it; the recurrence id or empty.
std::string AddEventRecurrence(std::string_view GroupSessionID, std::string_view EventID,
                               std::string_view Parameters, std::string_view ItemID);
/// Adds an exception row of the recurrence; its id or empty.
std::string AddEventException(std::string_view GroupSessionID, std::string_view RecurrenceID,
                              std::string_view Parameters, std::string_view ItemID);
/// Adds an attendee row of the event; its id or empty.
std::string AddEventContact(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                            std::string_view ItemID);
/// Adds a reminder row of the event; its id or empty.
std::string AddEventReminder(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                             std::string_view ItemID);
/// The event's recurrence row as a result table; empty when none.
std::string GetEventRecurrence(std::string_view GroupSessionID, std::string_view EventID);
/// The recurrence's exception rows (`ExpDate`, `ExpEvnID`) by date.
std::string GetEventException(std::string_view GroupSessionID, std::string_view RecurrenceID);
/// The event's reminder rows.
std::string GetEventReminders(std::string_view GroupSessionID, std::string_view EventID);
/// Deletes the event's recurrence and its exceptions and unlinks the event
/// (KeepRCRID: the link stays). True when queued.
bool DeleteEventRecurrence(std::string_view GroupSessionID, std::string_view EventID, bool KeepRCRID);
/// Deletes the event's attendee rows (all when ID is empty).
bool DeleteEventContacts(std::string_view GroupSessionID, std::string_view EventID, std::string_view ID);
/// Deletes the event's reminder rows (all when ID is empty).
bool DeleteEventReminders(std::string_view GroupSessionID, std::string_view EventID, std::string_view ID);
}  // namespace GWAPIUnit

// ---- MIME text, message parts --------------------------------------------------------------

namespace AntiVirusUnit {
/// One extracted part of a message.
struct TMessagePart {
  std::string Name, FileName, ContentType, ContentID;
};
/// Splits the message file into part files under FPath. Minimal form: no
/// message is split (false, no parts).
bool ExtractAttachments(std::string_view FileName, std::string_view FPath, std::vector<TMessagePart>& Attachments);
}  // namespace AntiVirusUnit

// ---- Event intervals and calendar text (holiday calendars) ---------------------------------

namespace GWAPIUnit {
/// Stores vCalendar text in the folder session; the stored item's id
/// (non-empty on success). Minimal form: `GWVersitUnit::vCalendarToGW`
/// without the rights check of the full interface.
std::string AddvCalendar(std::string_view GroupSessionID, std::string_view Item, std::string_view EventID,
                         std::string_view Params);
/// The events of the folder session in Interval ("first-last" Julian days)
/// as a result table with `evnstartdate`, `evnenddate` and the extra
/// columns. Minimal form: every event row of the folder (`GetEventList`),
/// the interval is left to the caller; recurring events are not expanded.
std::string GetAllIntervalEvents(std::string_view GroupSessionID, std::string_view Interval, std::string_view Where,
                                 std::string_view OtherSelect);
}  // namespace GWAPIUnit

// pending: event lists
namespace GWAPIUnit {
/// The events and occurrences of the group session in Interval (Julian days
/// "first-last", then options such as "max") matching Where, as a result
/// table. Minimal form: "" (no interval listing yet).
std::string GetIntervalEvents(std::string_view GroupSessionID, std::string_view Interval, std::string_view Where,
                              std::string_view OtherSelect);
}  // namespace GWAPIUnit

// pending: event lists
namespace GWHelperUnit {
/// The events of the group GroupID in Interval (see
/// `CalendarCore::ParseInterval`) matching Where (appended as it is) as a
/// result table, recurring events expanded into one row per occurrence,
/// with each event's reminder rows joined and the extra columns of
/// OtherSelect. Minimal form: no time-zone correction, holidays, private
/// masking, folder callback or duplicate removal; Session, GroupIndex and
/// Attrib are not read. Empty for an empty group id.
std::string GetAllIntervalEventsCore(std::string_view GroupID, std::string_view Interval, std::string_view Where,
                                     std::string_view OtherSelect, TGWSessionObject* Session, int GroupIndex,
                                     int32_t Attrib);
}  // namespace GWHelperUnit
