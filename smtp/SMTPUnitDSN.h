#pragma once
// SMTPUnit: delivery status notices, and two small operations on a message
// record (the recipient file of an interrupted resumable transfer, and the
// removal of attachments).
//
// A notice is a multipart/report of RFC 3464 that mail servers and list
// managers read by machine: a readable text part (UTF-8, 8bit), a
// message/delivery-status part with the per-message fields and one block
// per recipient the notice is about (Final-Recipient, Action, Status, and
// Remote-MTA, Diagnostic-Code and dates where they apply), and the header
// block of the reported message as text/rfc822-headers. It goes to the
// envelope sender with the null sender "<>", so a notice is never
// answered by a notice; a sender without a local part ("<>" included)
// gets none, and an SRS0 return path of a local domain is turned back only
// when its hash and age verify under the server's `SRSKey`.
//
// Every text put into a header line or a field of the report (host names,
// addresses, the envelope id, localised texts) is made line-safe first:
// none brings a CR or LF of its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {
struct TTextRec;
}
namespace ObjectCollection {
class TObjectCollection;
}

namespace SMTPUnit {

struct TSMTPConnection;

/// What a notice reports: delivered to the mailbox, relayed to a host that
/// cannot confirm delivery, delayed (an SMS not sent for a long time), or
/// failed for good.
enum TDSNType : uint8_t { dsntDelivered = 0, dsntRelayed = 1, dsntSMSRetry = 2, dsntFatal = 3 };

/// Default texts of the notices (server strings).
inline constexpr std::string_view stDeliveryNotification = "Delivery notification (success)";
inline constexpr std::string_view stRelayed = "Delivery notification (mail relayed)";
inline constexpr std::string_view stCouldNotSend = "Warning: could not send message for past %s minutes";
inline constexpr std::string_view stReturnedMail = "Returned mail: ";
inline constexpr std::string_view stCouldNotConnectHost = "could not connect and send the mail to %s";
inline constexpr std::string_view stOriginalMessageAt = "The original message was received at %s";
inline constexpr std::string_view stDeliveryID = "(id %s) ";
inline constexpr std::string_view stDeliveryTo = "Your message %swas successfully delivered to:";
inline constexpr std::string_view stRelayedTo =
    "Your message %swas successfully relayed to %s. The message was addressed to:";
inline constexpr std::string_view stRelayedText =
    "Unfortunately, the remote mail system does not support confirmation of actual delivery. Unless the "
    "delivery fails, this will be the only delivery status notification sent.";
inline constexpr std::string_view stWarnLine = "    **********************************************";
inline constexpr std::string_view stWarnLineA = "    **      THIS IS A WARNING MESSAGE ONLY      **";
inline constexpr std::string_view stWarnLineB = "    **  YOU DO NOT NEED TO RESEND YOUR MESSAGE  **";
inline constexpr std::string_view stWarningOnlyA = "Warning: message still undelivered after %s minutes";
inline constexpr std::string_view stWarningOnlyB = "Will keep trying until message is %s hours old";

/// Bytes of the reported message's header block a notice carries at most
/// (whole lines; the body is never carried).
inline constexpr std::size_t DSNHeaderBytes = 4096;
/// Recipients one notice reports at most; further ones are left out.
inline constexpr int DSNMaxRecipients = 1000;

/// The address a notice about a message from Sender goes to, or empty when
/// none is sent: no local part ("<>"), or an SRS0 return path of a local
/// domain whose hash or age does not verify (an SRS1 path of a local domain
/// goes to the SRS0 address at its first forwarder, checked again when
/// that forwarder is local too). Other addresses, SRS paths of foreign
/// domains included, are taken as they stand (without brackets).
std::string DSNRecipient(std::string_view Sender);

/// Sends the envelope sender of SMTPConnection's message (its `FileName`)
/// a notice of DSNType about Recipients (";"-separated); Host names the
/// remote host for relayed and failed notices (may be empty). Nothing is
/// sent when `DSNRecipient` gives no address, when Recipients holds none,
/// or when the notice file cannot be created in the server's temporary
/// folder. The record itself is not changed.
void DSNSend(TSMTPConnection& SMTPConnection, TDSNType DSNType, std::string_view Recipients, std::string_view Host);

/// Writes to F, an open notice file whose multipart/report body delimiter
/// is FBodyBoundary ("--" + boundary): the message/delivery-status part
/// (Reporting-MTA, Original-Envelope-Id when the record has an `ENVID`,
/// Arrival-Date of the reported message file, then per address of
/// Recipients a block with Final-Recipient, Action and Status for
/// DSNType, Remote-MTA when Dummy names one, Diagnostic-Code for a failure
/// and Last-Attempt-Date for a failure or delay), then the text/rfc822-
/// headers part with at most `DSNHeaderBytes` of whole header lines of the
/// reported message, and the closing delimiter; then closes F. FileName is
/// the notice file. False when a write failed (F is closed all the same).
bool AddMessageDelivery(TSMTPConnection& SMTPConnection, rtl::TTextRec& F, std::string_view FBodyBoundary,
                        std::string_view Dummy, std::string_view FileName, TDSNType DSNType,
                        std::string_view Recipients);

/// Writes FName + ".dat": the number of recipients and the recipient list,
/// one line each; a file that cannot be created is skipped.
void SetTransIDRecipients(TSMTPConnection& SMTPConnection, std::string_view FName);

/// Removes attachments from the record's message file through the
/// antivirus unit's remover, silently: those of Att (not owned), or
/// without a list the attachments named Attachment (every named one when
/// Attachment is empty and MatchContentId is false). With RenameAttach
/// ("*" stands for the old name) they are renamed instead. sOldFile, when
/// given, receives the name the unchanged message was kept under. True
/// when the message was rewritten.
bool StripAllAttachments(TSMTPConnection& SMTPConnection, ObjectCollection::TObjectCollection* Att,
                         std::string_view Attachment, std::string_view RenameAttach, std::string* sOldFile,
                         bool MatchContentId);

}  // namespace SMTPUnit
