#pragma once
// SMTPUnit: mail to instant messages and SMS. A forward or copy target, or
// an internal submission, may name an instant-messaging address ("xmpp:")
// or an SMS number ("sms:") instead of a mailbox: the spooled message is
// turned into one short text and handed to the server's instant-messaging
// service or to its SMS gateway.

#include <string>
#include <string_view>

namespace SMTPUnit {

struct TSMTPConnection;

/// Most bytes of message body taken into an instant message or SMS.
inline constexpr int MaxIMBodyBytes = 65536;
/// Most bytes of an SMS text; a longer text is cut on a UTF-8 character
/// boundary.
inline constexpr std::size_t MaxSMSTextBytes = 2048;

/// Sends the message as an instant message to the main alias of FTo: the
/// subject line, the shown sender (FFrom, else the decoded From header) and
/// the plain-text body. A "from" parameter after "?" in FTo names the
/// sending address only for a message that did not come from outside
/// (authenticated, or composed by the server); otherwise it is ignored and
/// logged. Deletes the file with DeleteFile. False with instant messaging
/// disabled (the file then stays) or when the service did not take it.
bool DoSendIMFromEmail(TSMTPConnection& SMTPConnection, std::string& FTo, std::string_view FFrom, bool DeleteFile);
/// The address as the instant-messaging service shows a mail sender: with
/// an e-mail service identity, every "@" as "%" and "@" + the identity
/// before the first ">" (or at the end); unchanged without one.
std::string FormatEmailAsIMSender(std::string_view Email);
/// Sends the decoded subject and plain-text body (UTF-8, at most
/// `MaxSMSTextBytes`) as an SMS to the number of FTo through the gateway.
/// With the gateway inactive nothing is sent and that is logged; a failed
/// hand-over is logged too.
void DoSendSMSFromEmail(TSMTPConnection& SMTPConnection, std::string_view FTo);
/// Text cut to at most MaxBytes bytes without splitting a UTF-8 sequence.
std::string CutUTF8(std::string_view Text, std::size_t MaxBytes);

}  // namespace SMTPUnit
