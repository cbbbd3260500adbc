#pragma once
// GWServiceHooks: two hooks by which other subsystems reach the groupware:
// the reminder callback of the synchronisation-XML writer (the next start of
// an event) and the hand-over of a finished meeting recording from the
// telephony service to the groupware service.

#include <string>
#include <string_view>

#include "versit/VersitCalendarXML.h"

namespace GWHelperUnit {

/// The start (local date-time) of the next occurrence of the event
/// `Data->ItemID` in the group session `Data->GroupSessID` from tomorrow up to
/// 366 days later; midnight of its day for an event without a time of day;
/// 0 when there is none (or Data is nullptr). `IsPrivate` is not read.
double ReminderCallback(VersitConvertUnit::TReminderCallbackData* Data);

}  // namespace GWHelperUnit

namespace CalendarCore {

/// Hands a finished meeting recording to the groupware service over its
/// calendar pipe: logs in as the groupware super-user, acts for the
/// recording's "organizer" item, asks "FinishMeetingRecording" with the
/// meeting id, the "evn_id" item and the MP3 path, and logs out again.
/// RecordingData: items name "=" value separated by "&". Result is the
/// service's answer to the last call, or "result=0" when a step before it
/// failed.
void GWFinishMeetingRecording(std::string_view MeetingID, std::string_view RecordingData, std::string_view MP3Path,
                              std::string& Result);

}  // namespace CalendarCore
