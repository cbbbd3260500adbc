#pragma once
// IMRoomUnit: the IM services file "imservices.dat" and the conference
// rooms it declares. The file is read into `IMUnit::ServiceNodes` (with
// each service's access list and module), the rooms of public services
// declared with an address are created, and the room list is written to
// the configuration folder's "rooms.xml". Also the JID of the e-mail
// service and the one-line log form of a message body.
//
// "imservices.dat": blocks of lines ended by an empty line (or the end); a
// "[name]" line names the block's service; other lines are "key=value"
// (keys any case: type, access, browse, formdata, history, category,
// module, params, ns, name); comments as configuration lines have them.

#include <cstddef>
#include <string>
#include <string_view>

namespace IMUnit {
class TRoomObject;
}

namespace IMRoomUnit {

/// Room message templates of the room service.
inline constexpr std::string_view Room_UserArrived = "%s has arrived";
inline constexpr std::string_view Room_UserLeft = "%s has left";
inline constexpr std::string_view Room_UserNick = "%s has changed nickname to %s";

/// Longest services file read, in bytes, and most services kept.
inline constexpr std::size_t IMServicesMaxBytes = 4 * 1024 * 1024;
inline constexpr std::size_t IMServicesMaxNodes = 10000;

/// Reads the services file (`ConfigPath` + "imservices.dat" when FileName
/// is empty) into `ServiceNodes`, replacing it; a file that cannot be read
/// leaves it empty. Unless NoInit, creates the rooms of public services
/// declared with an address and loads the modules. Takes `tlStandard`.
void LoadIMServices(std::string_view FileName, bool NoInit);
/// Index of the first service whose name is Node (any case), whose category
/// is Category (exact) unless that is empty, and whose alias is empty, or
/// Alias is empty, or the two are equal in any case; -1 when none.
int GetRoomNode(std::string_view Node, std::string_view Category, std::string_view Alias);
/// Creates the room JID (bare) on its conference service and writes the
/// rooms file (the caller holds `tlStandard`). Null when no conference
/// service of the JID's domain takes the room name. The room is owned by
/// `IMUnit::Rooms`.
IMUnit::TRoomObject* CreateNewRoom(std::string_view JID, std::string_view Name);
/// Writes `ConfigPath` + "rooms.xml" (taking `tlStandard` unless DoNotLock);
/// the save's result.
bool ExportAllRooms(bool DoNotLock);
/// The JID of the e-mail service: the cached `MailServer.IMEmailTransport`,
/// else the name of the first service of type "email" (the services file is
/// read when no services are loaded), then cached; empty when none.
std::string GetEmailServiceJID();
/// A message body as one log text: entities decoded (a text without "<") or
/// HTML made plain text; every line feed followed by one space.
std::string IMMessageToLogString(std::string_view Msg);

/// Close-down of the module (the templates are constants: nothing to free).
void DoneIMRoomUnit();

}  // namespace IMRoomUnit
