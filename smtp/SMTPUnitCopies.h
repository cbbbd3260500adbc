#pragma once
// SMTPUnit: copies and account forwarding, and unknown recipients of local
// domains.
//
// An account passes mail on through its forward list, its copy lists and
// the forwards of the other account kinds; all of them end in
// `HandleAccountForward`, which sends each address of a ";"-list down its
// road: instant message, SMS, local account, unknown local address or the
// outgoing queue. `HandleCopyMail` adds folder items (copies into a
// mailbox folder below the mail root) and an optional content-filter pass.
// `HandleLocalUnknown` applies a local domain's rules to an address without
// an account; its forwards nest, bounded by the record's `RecurseCount`.
//
// A copy is never dropped in silence: a local delivery or queue write that
// fails (or raises) is logged and given to the incoming queue for a later
// pass; only when that fails too does the routine answer false.

#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// Nesting depth at which unknown-recipient handling stops.
inline constexpr uint16_t MaxUnknownRecurse = 32;

/// Sends the message to every address of Forward_ (see the header
/// comment). Sender, when given, is the envelope sender of remote copies;
/// pForwardingUser, when given and not a discarding account, becomes the
/// sender mailbox of the copies. With `MDAInternal` and not FinalDelivery
/// the whole list goes to the incoming queue. True when every address was
/// served or queued for a later pass; false when a copy could be neither.
bool HandleAccountForward(TSMTPConnection& SMTPConnection, std::string_view Forward_, std::string_view Sender,
                          bool FinalDelivery, bool SkipArchiveSent, bool ExpandPatterns,
                          StructureUnit::TUserSetting* pForwardingUser, bool LogIt);
/// Copies FileName to every item of the copy list Forward_: items that
/// name a folder get a file copy there (`CopyType` chooses the POP or IMAP
/// form) when the folder lies at or below the mail root (others are
/// refused and logged); the addresses get one forwarded message, after the
/// content filters with ProcessCF. True when every item was served or
/// queued again; false otherwise.
bool HandleCopyMail(TSMTPConnection& SMTPConnection, std::string_view FileName, std::string_view Forward_,
                    StructureUnit::TAccountType CopyType, bool IsSpam, bool ProcessCF, std::string_view Sender,
                    bool ExpandPatterns);
/// Whether the local account FUser may receive a forwarded copy for
/// Recipient: a user account's mailbox and inbox have room, and the
/// account's own rules do not reject the message (the rule results of the
/// original recipient are cleared first).
bool CheckForwardLimits(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                        std::string_view Recipient);
/// Applies the rules of the local domain DomainStr to Alias, which has no
/// account. False only when a delivery the rules started failed. With a
/// backup or distributed domain, *OutForwardsList (when given) receives the
/// forwarded recipient list. At the nesting limit (a loop of forwards)
/// nothing more is tried: the address is logged and the sender gets a
/// failure notice.
bool HandleLocalUnknown(TSMTPConnection& SMTPConnection, std::string& Alias, std::string& DomainStr,
                        std::string* OutForwardsList);

}  // namespace SMTPUnit
