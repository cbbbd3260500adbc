#pragma once
// Internals shared by the sources of the event operations.

#include <string>
#include <string_view>

namespace GWHelperUnit {
class TGWSessionObject;
struct TGroupSession;
}  // namespace GWHelperUnit

namespace GWAPIUnit {

/// The event rows of a folder ("%0:s" extra select, "%1:s" group id, "%2:s"
/// WHERE text).
extern const std::string_view SQLEventList;
/// The exception rows of a recurrence ("%0:s" recurrence id), by date.
extern const std::string_view SQLExceptionInfo;

/// Whether S's open transaction holds the insert of the event row EventID
/// (an event this session is creating, not stored yet).
bool QueuedNewEvent(const GWHelperUnit::TGWSessionObject& S, std::string_view EventID);
/// Whether the session may change the event through the group session
/// Index: an event it is creating; else an event of the group session's
/// group with Right held or owned by the session (owner match).
bool MayChangeEvent(GWHelperUnit::TGWSessionObject& S, std::string_view GroupSessionID, int Index,
                    std::string_view EventID, bool Right);
/// Text of an item notice: (id ";") folder type ";" full folder path ";"
/// the ";NOTIF=" value of Params.
std::string EventNoticeText(const GWHelperUnit::TGWSessionObject& S, int Index, std::string_view ID,
                            std::string_view Params);

}  // namespace GWAPIUnit
