#pragma once
// AntiSpamUnit: the decisions between the spam tests and delivery: whether
// antispam applies to a recipient (account, domain and access group),
// which action each recipient gets from the message's score, the readable
// spam-reason text, and the spam tag in front of the subject.

#include <cstdint>
#include <string>

#include "core/StructureUnit.h"

namespace SMTPUnit {
struct TSMTPConnection;
}

namespace AntiSpamUnit {

/// Kept for the Bayesian filter's host; cleared at close-down.
extern std::string BayesianPath;
/// Setting key of the text limit of the Bayesian filter ("SpamMaxTextBytes=").
extern std::string iSpamMaxTextBytes;
/// Close-down: clears the module's texts.
void DoneAntiSpamUnit();

/// SH limited to 0 .. `AntiSpam.SpamAssassinMaxScore` (scores times 100).
int32_t NormalizeSpamHits(int32_t SH);

/// Whether antispam applies to UserAddr: the domain's antispam flag and the
/// account's own opt-out (bit 0x20 of its services access; accounts that are
/// not users also through `Mailinglist_Antispam_Disable`; an address without
/// an account, not even through the domain's forward of unknown users, is on
/// unless `AntiSpam.SpamBypassNonUsers`); when that gives false, whether the
/// address is a member of `ASAccessGroup`. FUser, when given, is the
/// account; otherwise with DoSearch the account is looked up. A failure
/// inside is logged and answers true: antispam stays on.
bool CheckASUserMode(std::string& UserAddr, StructureUnit::TUserSetting* FUser, bool DoSearch);

/// With AllRecipients: whether antispam applies to at least one recipient.
/// Otherwise whether it applies to `LastRecipient` (when LastRecipient) or
/// to the recipient at `CurrentRecipient`, whose account FUser may give.
bool CheckASMode(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting* FUser, bool AllRecipients,
                 bool LastRecipient);

/// Gives every recipient its action from the normalised `SpamHits`: delete
/// (or reject with `SpamRefuse` 1), set-spam, quarantine (challenge), or
/// accept when AllowAcceptAction; whitelisted recipients are accepted, and
/// recipients already marked trash or spam are left alone unless
/// IgnoreWhitelistedOnly. Bypassed tests add the reason bit 0x0200 and their
/// bypass letter bit.
void SetScoreAction(SMTPUnit::TSMTPConnection& SMTPConnection, bool IgnoreWhitelistedOnly, bool AllowAcceptAction);

/// Whether mail from the sender may be quarantined for recipient I: always
/// for a sender that is not local; for a local one by
/// `AntiSpam.SpamChallengeLocalDomains` (0 never, 1 always, otherwise only
/// when the sender's and the recipient's domains differ).
bool CheckQuarantineLocalUsers(SMTPUnit::TSMTPConnection& SMTPConnection, int I);

/// The readable text of the reason bits SpamReason, e.g.
/// "SpamAssassin=5.12,Bayes=98.76%"; the details (scores, test letters,
/// matching rule of recipient RecipientIndex, or of the message with -1, and
/// the bypass letters of SpamBypass) only when SMTPConnection is given. At
/// most 255 characters.
std::string GetSpamReason(uint16_t SpamReason, SMTPUnit::TSMTPConnection* SMTPConnection, uint16_t SpamBypass,
                          int RecipientIndex);

/// The letters of the bits of Value: Mode 0 body tests, 1 charset tests,
/// 2 bypass bits, 3 the live test (exactly one letter).
std::string GetValueList(uint32_t Value, int Mode);

/// When `AntiSpam.AddSpamSubject` is on: writes a copy of the message whose
/// Subject starts with the expanded `AddSpamSubjectString` (not twice) and
/// puts its name into NewFileName (the old file deleted with Delete).
/// NewFileName is left as it was when the setting is off.
void ProcessSubjectChange(SMTPUnit::TSMTPConnection& SMTPConnection, std::string& NewFileName, bool Delete);

}  // namespace AntiSpamUnit
