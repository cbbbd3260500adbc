#pragma once
// MailQueueUnit: handing a message back to the server's incoming queue for
// another delivery pass, the mail-queue log, and the per-mailbox delivery
// reports.
//
// A queued message is a pair of files of one name in the incoming folder
// (`CommandUnit::IncomingPath`): the record companion file ".dat" and the
// message file ".tmp". The companion is single-byte text, six lines ended by
// CR LF:
//   1. the record's public block (4,788 bytes), zlib-compressed, in Base64;
//   2. the remote address of the delivering connection;
//   3. the recipient list;
//   4. per recipient: URL-encoded Notify "," URL-encoded Folder "," Action
//      "," Distributivity ";";
//   5. the duplicate-suppression state (`TDedupeObject::_Export`);
//   6. the dynamic host.
// Every pass counts the record's `RecurseCount` up; at `MaxRecurseCount`
// the message is not queued again, which bounds forwarding loops.
//
// A delivery report log is one file per account and month in the
// account's mailbox folder: "~delivery/" + "yyyymm" + ".log", one line per
// event, every field followed by ";", lines ended by CR LF.

#include <cstdint>
#include <string>
#include <string_view>

namespace SMTPUnit {
struct TSMTPConnection;
}

namespace MailQueueUnit {

using TDateTime = double;

/// Nesting depth at which a message is no longer queued again.
inline constexpr uint16_t MaxRecurseCount = 32;
/// Largest companion file `ProcessSMTPStructure` reads, in bytes.
inline constexpr int64_t MaxCompanionFileSize = 64 << 20;
/// Most recipient attribute items read from a companion file.
inline constexpr std::size_t MaxCompanionAttributes = 65535;

/// Save (Load false): writes the companion file FileName for the record;
/// true when it was written whole. Load: clears the record, then fills it
/// from FileName. False, with the record left empty, when the file is
/// missing, empty, larger than `MaxCompanionFileSize`, or its first line is
/// not Base64 of a zlib stream of exactly 4,788 bytes.
bool ProcessSMTPStructure(SMTPUnit::TSMTPConnection& SMTPConnection, const std::string& FileName, bool Load);

/// Queues the record and its message file (`FileName`) in the incoming
/// folder: moved there when FDeleteFile, else copied. True when the pair is
/// in place (the record is then `MDAHandled`, the SMTP service is told, and
/// the record is reset when Reset). False, with no companion file left and
/// the message file where it was, when a file could not be placed or the
/// record has reached `MaxRecurseCount`.
bool ProcessIncomingQueue(SMTPUnit::TSMTPConnection& SMTPConnection, bool Reset, bool FDeleteFile);

/// Queues the message unchanged (empty Forward_) or re-addressed to the
/// ";"-list Forward_ (on a copy of the record). The queued record carries
/// `RecurseCount` + 1; the caller's count is unchanged. False when nothing
/// was queued (no recipient, the nesting limit, a file that could not be
/// placed, an error).
bool DeliverViaMessageQueue(SMTPUnit::TSMTPConnection& SMTPConnection, bool Reset, const std::string& Forward_,
                            bool DeleteFile, bool CheckProtocols, std::string_view Sender, bool SkipArchiveSent);

/// One line of the mail-queue log (source "SYSTEM", level debug). Callers
/// write only when `MailQueueLogging` is on.
void MailQueueLog(std::string_view Str);

/// Status of a delivery-report line.
enum TDeliveryReportStatus : uint8_t { drsQueue = 0, drsError = 1, drsSent = 2, drsDelivered = 3 };
/// The status words of the report readers, by `TDeliveryReportStatus`.
inline constexpr std::string_view DeliveryReportStatus[4] = {"queue", "error", "sent", "delivered"};

/// Appends one line to the sender account's report of this month: time,
/// Message-Id, status, status text, recipients (and for `drsQueue` the
/// envelope sender and recipient list). True when written; false when
/// reports are off, the sender is not a local user account, the message
/// has no "Message-Id: " header, or the write failed.
bool LogDeliveryReport(SMTPUnit::TSMTPConnection& SMTPConnection, TDeliveryReportStatus Status,
                       std::string_view Recipients, std::string_view StatusString);
/// The report folder of a mailbox: its full path + "~delivery/".
std::string GetDeliveryReportPath(std::string_view MailboxPath);
/// The report file of the month of Date.
std::string GetDeliveryReportFile(std::string_view MailboxPath, TDateTime Date);

}  // namespace MailQueueUnit
