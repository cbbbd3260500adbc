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

// pending: IsTrustedHost, AddXMLToTrustedServer
namespace IMUnit {
struct TIMConnection;
/// May stanzas be sent to this address or domain? Minimal form: only a
/// local domain is trusted (the list of trusted remote hosts comes with
/// the server links).
bool IsTrustedHost(std::string_view Node);
/// Queues XML for the remote user FToEmail on the server link from
/// FFromDomain. Minimal form: this build has no server links yet, so
/// nothing is queued and the answer is false.
bool AddXMLToTrustedServer(std::string& XML, std::string_view FToEmail, std::string_view FFromDomain,
                           TIMConnection* pConnection);
}  // namespace IMUnit
// end pending: IsTrustedHost, AddXMLToTrustedServer

// pending: LoadModule
namespace IMModules {
/// Loads and starts one IM module library. Minimal form: no module is
/// loaded (false).
bool LoadModule(std::string_view MID, std::string_view Module, std::string_view ModuleParams,
                std::string_view ModuleDesc, bool AddFilter);
}  // namespace IMModules
// end pending: LoadModule

// pending: TSMSGateway
#include "core/SocketsUnitServer.h"
namespace SMSGateway {
/// The thread of one SMS gateway. Minimal form: only its wake-up event,
/// which `SMSNotifyGateways` sets; the gateway thread is not built yet.
class TSMSGateway {
 public:
  SocketsUnit::TSocketEvent Event;
};
}  // namespace SMSGateway
// end pending: TSMSGateway
