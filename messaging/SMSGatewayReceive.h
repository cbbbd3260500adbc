#pragma once
// SMSGateway, received messages: a short message that a GSM gateway
// receives becomes an e-mail (`TSMSGateway::ProcessMessage`, declared with
// the thread in SMSGatewayThread.h) and goes to the address written in it
// (between "#" signs, with `SMSDeliverContent`), to the user who last wrote
// to the phone (the sender-reply pairs, with `SMSReplyMessage`), to the
// rules of "smsrules.dat", or to the administrator of the primary domain.
// An address of the instant-messaging e-mail service's domain with "%" in
// its local part makes it an instant message instead. A message that
// reaches nobody is kept in the failed folder of the queue and logged.

#include <string>
#include <string_view>

namespace SMSGateway {

/// The rule file for messages nobody claimed, in the configuration folder.
inline constexpr std::string_view SMSRulesFileName = "smsrules.dat";
/// Folder inside `SMSPath` for received messages that could not be
/// delivered (one message file each).
inline constexpr std::string_view SMSFailedFolder = "_failed/";
/// Header added when a reply's number was written to by several users.
inline constexpr std::string_view SMSCollisionHeader = "X-SMS-Collision: ";

/// The address written in a received text: between its first "#" and the
/// next "#" (or the end), trimmed; empty without "#".
std::string SMSContentAddress(std::string_view Text);

}  // namespace SMSGateway
