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
#include "messaging/IMAPUnit.h"
#include "messaging/POP3Main.h"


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

// pending: SetActiveJIDSIPPresence
namespace IMUnit {
/// One change of the SIP flag handed over by `SetActiveJIDSIPPresence`.
struct TSIPPresenceChange {
  std::string Email;
  bool SIP = false;
};
/// Every change handed over so far (read under `SIPPresenceChangesLock`).
extern std::vector<TSIPPresenceChange> SIPPresenceChanges;
extern std::mutex SIPPresenceChangesLock;
/// Sets or clears the SIP flag of the presence of every IM session of
/// Email. Minimal form: this build has no IM session table, so the change
/// is recorded only.
void SetActiveJIDSIPPresence(std::string_view Email, bool SIP);
}  // namespace IMUnit
// end pending: SetActiveJIDSIPPresence

// pending: instant-messaging rooms
namespace IMRoomUnit {
/// The identity of the server's e-mail service in instant messaging, empty
/// when none. Minimal form: the identity set by `SetEmailServiceJID`
/// (empty until then; the instant-messaging settings are not read yet).
std::string GetEmailServiceJID();
void SetEmailServiceJID(std::string_view JID);
}  // namespace IMRoomUnit
// end pending: instant-messaging rooms
