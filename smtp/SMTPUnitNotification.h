#pragma once
// SMTPUnit, notification accounts: each incoming message becomes one or
// more short notices (labelled header values, pieces of the body, fixed
// texts of the account) sent by mail, SMS or instant message.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// Bytes of the plain-text body a notification account reads at most.
inline constexpr int NotificationBodyMax = 65536;

/// The number of notices per message the account asks for: `SMSCount`,
/// values below 1 meaning 1.
int SMSCount(const StructureUnit::TUserSetting& FUser);

/// The next body piece of at most PieceLength bytes (0: all that remains)
/// taken from the front of Remaining and appended to Notice; a piece never
/// splits a UTF-8 sequence (a single sequence longer than PieceLength is
/// taken whole). True when body text remains after the piece.
bool GetNextBodyString(std::string& Remaining, std::string& Notice, int PieceLength);

/// Decides by the account's filter whether the message gives notices and
/// sends them to `MailAddress` (numbered " i/n" when the body gives more
/// than one piece, at most `SMSCount`); then `SMSForwardCopy` gets a copy
/// of the message unless its sender is "<>". Header values of the notices
/// (subject, From) carry no CR or LF. Always true: the notices' own
/// delivery is the submission's business, and the message counts as
/// delivered.
bool HandleNotification(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                        std::string_view Recipient);

}  // namespace SMTPUnit
