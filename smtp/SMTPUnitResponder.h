#pragma once
// SMTPUnit: automatic replies to a delivered message: the account's
// auto-responder (always, once per sender, or once per period), the return
// receipt a "Return-Receipt-To:" header asks for (accounts without a
// responder), and the notice that a mailbox or list refused a message for
// its size.
//
// Replies follow RFC 3834: they go to the envelope sender only (never to a
// Reply-To or Return-Receipt-To address, which anyone may set), never to
// "<>" or a no-reply sender, and never answer spam, bulk or list mail or a
// message that is itself automatic (an "Auto-Submitted:" value other than
// "no"); every reply carries "Auto-Submitted: auto-replied". Return
// receipts go to a sender at most once per period, like a periodic
// responder.
//
// Files in the account's mailbox folder:
// - "respond.dat": who was answered: one line per sender, the address
//   lower-case in angle brackets, ";", the day of the last reply (whole
//   days since 1899-12-30); "receipts.dat" the same for return receipts.
//   Both are rewritten under the account's lock, to a temporary file that
//   then replaces them, so a write that fails leaves the old content.
// - "norespond.dat": senders never answered: lines of ";"-separated
//   wildcard items (comments stripped); an item with "@" (after one leading
//   "@") is matched against the whole address, one without against its
//   domain.
// - "responder.dat": the reply text, unless the account names a responder
//   file of its domain (a bare file name in the domain's "autoresp" folder
//   of the configuration, never a path).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// What `ProcessMailResponse` answers.
enum TReplyType : uint8_t { rtMaxSize = 0, rtRespond = 1 };

/// Sends the automatic reply of kind ReplyType for the message of the
/// record, delivered to Recipient (an address of the account FUser). Never
/// raises; whatever cannot be read counts as nothing found, and a reply
/// that cannot be written is not sent.
void ProcessMailResponse(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, TReplyType ReplyType,
                         std::string_view Recipient);
/// True when Recipient was answered already and is not to be answered now:
/// it has a line in the account's "respond.dat", and with `rPeriod` the day
/// stored there plus FValue days is still after today (a stored day of 0 or
/// less never expires).
bool CheckRespondOnce(std::string_view Recipient, StructureUnit::TUserSetting& FUser,
                      StructureUnit::TResponder FResponder, int32_t FValue);
/// Records a reply to Recipient today in the account's "respond.dat", under
/// the account's lock; true when the file was rewritten. False for "<>" and
/// when the new file cannot be written (the old one then stays as it was).
bool AddRespondOnce(std::string_view Recipient, StructureUnit::TUserSetting& FUser);
/// True when the account's "norespond.dat" names Sender.
bool CheckNoRespond(std::string_view Sender, const StructureUnit::TUserSetting& FUser);
/// True when one address of the message's decoded To header is the
/// account's: Recipient's domain and one of the account's aliases.
bool RespondOnlyIfToMe(TSMTPConnection& SMTPConnection, const StructureUnit::TUserSetting& FUser,
                       std::string_view Recipient);

// ---- The answered-senders file, as text ---------------------------------------------------

/// What a "respond.dat" text holds for Address (lower-case, in angle
/// brackets): Found, and Day, the number after its ";" (0 when none).
struct TRespondEntry {
  bool Found = false;
  int64_t Day = 0;
};
TRespondEntry FindRespondEntry(std::string_view Content, std::string_view Address);
/// The text with Address's line replaced by Address + ";" + Day (appended
/// when it had none); other lines are kept as they are, empty lines and
/// later lines of the same address dropped; lines end with CR LF.
std::string UpdateRespondContent(std::string_view Content, std::string_view Address, int64_t Day);

}  // namespace SMTPUnit
