#pragma once
// MessagingPending: minimal forms of the mailbox-folder, instant-messaging,
// SMS and feed services that other subsystems call and that have no module
// of their own yet. Each
// declaration carries the real module namespace, name and signature; its
// body is the least that keeps the callers' contracts. When the owning
// module is written, its declaration replaces the one here and the body is
// deleted.
//
// Mailbox names here use "/" as the folder delimiter, as the folders on
// disk do.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

// pending: POP3Main
namespace SmallFilesCacheUnit {
class TSmallFilesCache;
}
namespace POP3Main {
/// The small-files cache of the running POP3/IMAP service (`POP3Form`'s),
/// through which the folder services read and write small folder files;
/// nullptr when this process is not that service. Minimal form: whatever
/// `SetSmallFilesCache` put there (nothing by default); not owned.
SmallFilesCacheUnit::TSmallFilesCache* SmallFilesCache();
void SetSmallFilesCache(SmallFilesCacheUnit::TSmallFilesCache* Cache);
}  // namespace POP3Main
// end pending: POP3Main

// pending: message files of mailbox folders
namespace IMAPUnit {

/// Full path of a new message file in folder Path (ending in "/"): Path
/// itself when NoFileName, else a fresh unique name there (the folder made
/// unless NoCheck); then "-" + Flags in 8 upper-case hexadecimal digits
/// when Flags is not 0; then ".tmp" for POP, ".imap" otherwise.
std::string IMAPGetFile(std::string_view Path, bool NoFileName, uint32_t Flags, bool POP, bool NoCheck);

}  // namespace IMAPUnit
// end pending: message files of mailbox folders

// pending: IMAPUTF7Decode
namespace IMAPUnit {
/// The inverse of modified UTF-7 (RFC 3501): "&-" is "&", "&" + modified
/// Base64 + "-" is a run of UTF-16 units (high byte first; a run of an odd
/// byte count gives nothing); an "&" without a closing "-" ends the text.
/// Other bytes are read in the system code page.
std::u16string IMAPUTF7Decode(std::string_view S);
}  // namespace IMAPUnit
// end pending: IMAPUTF7Decode

// pending: instant-messaging addresses
namespace XMPPConstUnit {
/// The address is an instant-messaging address: "xmpp:" in front (any
/// letter case, after an optional "<").
bool IsXMPPURL(std::string_view Str);
}  // namespace XMPPConstUnit
// end pending: instant-messaging addresses

// pending: instant-messaging server messages
namespace IMUnit {
/// One instant message handed over by `SendIMServerMessage`.
struct TIMServerMessage {
  std::string From, To, Subject, Body, Type;
};
/// Every message handed over so far (read under `IMServerMessagesLock`).
extern std::vector<TIMServerMessage> IMServerMessages;
extern std::mutex IMServerMessagesLock;
/// Sends one instant message from the server. Minimal form: this build has
/// no instant-messaging service, so the message is recorded and the answer
/// is false (not sent).
bool SendIMServerMessage(std::string_view FMessageFrom, std::string_view FMessageTo, std::string_view FMessageSubject,
                         std::string_view FMessageBody, std::string_view FMessageType, std::string_view FTags,
                         std::string_view FTag);
}  // namespace IMUnit
// end pending: instant-messaging server messages

// pending: instant-messaging rooms
namespace IMRoomUnit {
/// The identity of the server's e-mail service in instant messaging, empty
/// when none. Minimal form: the identity set by `SetEmailServiceJID`
/// (empty until then; the instant-messaging settings are not read yet).
std::string GetEmailServiceJID();
void SetEmailServiceJID(std::string_view JID);
}  // namespace IMRoomUnit
// end pending: instant-messaging rooms
