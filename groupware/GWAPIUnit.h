#pragma once
// GWAPIUnit: the groupware function interface. Every function takes and
// returns 8-bit text; an empty answer (or false) is a failure whose reason
// stays in the session's last error (`GetLastError`). Sessions, groups and
// folders are addressed by the ids that `LoginUser`, `OpenGroup` and
// `OpenFolder` hand out; every call finds its session by the text before
// the first "-" of the id it is given.

#include <cstdint>
#include <string>
#include <string_view>

// ---- Sessions, group access, folder operations --------------------------------------

namespace GWAPIUnit {
/// The stored VTIMEZONE text of a zone id. Minimal form: no zone table, "".
std::string GetTZIDVTIMEZONE(std::string_view TZID);
/// Closes a group or folder session. Minimal form: removes the group session
/// entry of that id from its session; true when one was removed.
bool CloseGroup(std::string_view GroupSessionID);
/// Closes a folder session: as `CloseGroup`.
bool CloseFolder(std::string_view GroupSessionID);
/// Result table of an event's attendee rows. Minimal form: "" (no rows).
std::string GetEventContacts(std::string_view GroupSessionID, std::string_view EventID);
/// Opens a folder of a group session. Minimal form: "" (cannot be opened).
std::string OpenFolder(std::string_view GroupSessionID, std::string_view Folder, bool AutoSubscribe);
/// Logs in (options "" = plain password). Minimal form: the plain-password
/// `GWHelperUnit::DoLoginUser`; Answer (optional) is left empty.
std::string LoginUser(std::string_view Email, std::string_view Password, std::string_view IP,
                      std::string_view Options, std::string* Answer);
/// Lets the session act for another account. Minimal form: false.
bool SubstituteUser(std::string_view SessionID, std::string_view Email);
/// Opens a group of the session. Minimal form: "" (failure).
std::string OpenGroup(std::string_view SessionID, std::string_view GroupID, std::string_view DefaultTitle,
                      int32_t Flags);
/// Ends a session: removes and frees it. True when it existed.
bool LogoutUser(std::string_view SessionID);
}  // namespace GWAPIUnit

// ---- Contact operations, tags, attachment lists, time-zone blocks ---------------------
