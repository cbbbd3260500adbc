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

// Online meetings.
#include "groupware/MeetingAPI.h"

// User groups (membership of group references in rights rows).
#include "accounts/UserGroupsUnit.h"

// ---- Event operations ----------------------------------------------------------------------

namespace GWAPIUnit {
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

// pending: event lists
namespace GWHelperUnit {
/// The event rows of the group session through the statement SQL
/// ("%0:s" extra select, "%1:s" group id, "%2:s" WHERE text) with the
/// folder condition (Flags) and the attribute conditions; with Count the
/// number of rows. Empty when the group session is unknown. Minimal form:
/// no private-row masking and no folder callback.
std::string GetEventListCore(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                             std::string_view SQL, std::string_view Attributes, bool Count, int32_t Flags);
/// The event's `EVNRCR_ID`, trimmed; empty when none.
std::string GetEventRecurrenceID(std::string_view EventID);
/// Converts the times of one row (SetParams false) or parameter text (true)
/// between the session's zone and the stored form. Minimal form: the times
/// are left as they are.
void ConvertEventTimeToTZID(bool SetParams, std::string_view EvnID, std::string_view EvnTimeFormat, void* List,
                            int32_t Index, std::string& Line, const CalendarCore::TResultFields& Fields,
                            void* ItemTZHash, TGWSessionObject& Session, bool TZIDParams, int32_t TZExpDate);
}  // namespace GWHelperUnit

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
