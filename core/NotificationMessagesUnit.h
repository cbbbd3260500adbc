#pragma once
// NotificationMessagesUnit: change notices for outside synchronisation
// services. Every change of a groupware item or folder (or a message copied
// into a mailbox) is sent as one text line, one UDP datagram, to each
// configured peer:
//
//   service;account;action;type;parameters CR LF
//
// The peers are the "host:port" entries of `MailServer.NotificationHost`
// (";"-separated) and, with `MailServer.SyncPushServer` on, the cluster's
// hosts (`CommandUnit::FMasterHost`, `CommandUnit::FSlaveHosts`, or the local
// server when both are empty) at `MailServer.SyncPushPort`. The sockets are
// made on first use and kept until `DoneNotificationMessagesUnit`. Sending is
// fire and forget: no reply, no retry, no queue.

#include <array>
#include <cstdint>
#include <string_view>

namespace NotificationMessagesUnit {

/// What happened to the item or folder.
enum TNotificationAction : uint8_t { naAdd = 0, naDelete = 1, naUpdate = 2, naSetDefault = 3 };
/// What the notice is about.
enum TNotificationType : uint8_t { ntItem = 0, ntFolder = 1 };

/// The texts of the actions and types in a notification line.
inline constexpr std::array<std::string_view, 4> SNotificationAction{"add", "delete", "update", "set-default"};
inline constexpr std::array<std::string_view, 2> SNotificationType{"item", "folder"};

/// Builds the peer sockets when they do not exist yet (a failed open of one
/// peer is not reported; that peer's sends then fail) and returns the number
/// of peers. Callers hold the named lock `tlStandard`. Never raises.
int CreateNotificationSockets();

/// Sends the line `GetServiceName(ST, true, true)`;Account;action;type;Params
/// CR LF to every peer. ST is a service kind (`stCalendar` = 4 gives "GW"),
/// NA a `TNotificationAction`, NT a `TNotificationType` (a value outside
/// them is written as an empty field). Params go out unchanged.
/// Returns false, sending nothing, when no peer is configured
/// (`NotificationHost` empty and `SyncPushServer` off) or Account is empty;
/// false when there is no peer socket or a datagram could not be sent to
/// every peer; true when every peer's send took the line. Never raises.
bool SendNotificationMessage(uint8_t ST, std::string_view Account, uint8_t NA, uint8_t NT,
                             std::string_view Params);

/// Closes and forgets the peer sockets; the next send builds them again from
/// the configuration of that moment. Called at close-down.
void DoneNotificationMessagesUnit();

}  // namespace NotificationMessagesUnit
