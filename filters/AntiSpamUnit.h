#pragma once
// AntiSpamUnit: the decisions between the spam tests and delivery. Here so
// far: the score bound and the readable spam-reason text that goes into
// logs, headers and "%%spamreason%%".

#include <cstdint>
#include <string>

namespace SMTPUnit {
struct TSMTPConnection;
}

namespace AntiSpamUnit {

/// SH limited to 0 .. `SpamAssassinMaxScore`.
int32_t NormalizeSpamHits(int32_t SH);

/// The readable spam-reason text of the reason bits and bypass bits: the
/// name of each reason set, in the fixed output order, each followed by ","
/// (the "Other" entry, present when the record's `OtherScore` is not 0, by
/// ":"), the last separator removed. With a record each name carries its
/// detail (scores, test letters, the matching filter or rule of recipient
/// RecipientIndex, or of the message with -1); without one only names. Cut
/// to 255 bytes.
std::string GetSpamReason(uint16_t SpamReason, SMTPUnit::TSMTPConnection* SMTPConnection, uint16_t SpamBypass,
                          int RecipientIndex);

}  // namespace AntiSpamUnit
