#pragma once
// SMTPUnit: forwarding to remote hosts. A message and a list of remote
// recipients become files of the outgoing queue (`CommandUnit::OutgoingPath`)
// from which the server's sending service delivers them: one file per
// domain (or per relay host) and group of at most `GetMaxMTARecipients`
// recipients. A file is envelope lines ("Name: value" CR LF: "ListFile: ",
// "EnvID: ", "Ret: ", "MsgID: ", "OrigMsgID: ", "Host: ", "Flags: ",
// "LocalSender: ", "SenderMailbox: ", "SenderMailboxForwardTo: ", "From: ",
// one "To: " per recipient) followed at once by the message bytes. It is
// written as ".tm$" and renamed to ".tmp" when complete, so the sender only
// ever sees whole files; a file that could not be written is removed.
//
// Envelope values come from addresses: a value holding CR, LF or NUL is
// never written (such a recipient is refused and logged; such a sender
// fails the call). A source route in a recipient ("@host#port:mailbox")
// chooses the relay host only for a sender that authenticated or connected
// from a trusted address, or for a route the server set itself
// (`ForwardToHost`); anyone else's route is dropped and the bare mailbox is
// delivered by its domain.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using TDateTime = double;

/// Set while a client connection is being throttled: forwarding then does
/// not wake the sending service.
extern std::atomic<bool> TrafficDelay;

/// Name of the per-domain limits file in `CommandUnit::ConfigPath`.
inline constexpr std::string_view SMTPLimitsExceptionsFile = "smtplimitsexceptions.dat";
/// Name of the file of senders whose return path is never rewritten.
inline constexpr std::string_view SRSBypassFile = "srsbypass.dat";
/// Latest deferred delivery a message may ask for, in days from now.
inline constexpr int MaxDeferredDeliveryDays = 30;
/// Prefix of a queue file whose recipient named its relay host.
inline constexpr std::string_view SourceRouteFilePrefix = "ip_given_";

/// Queues the message of the record for the ";"-separated remote
/// recipients FForward (see the header comment). Sender, when not empty,
/// is charged the statistics instead of `LocalUserEmail`. SkipSRS keeps the
/// return path as it is; SkipUserStatsAndLimits (also implied by
/// `Forwarded`) skips statistics and sending limits; LogIt writes the
/// "Forwarding" line. Spam under the outgoing rule "reject" is dropped
/// (logged) with the result true. False only when a queue file could not
/// be written (or the sender cannot be written into one); recipients not
/// yet written are then not queued, and nothing is charged or woken.
bool HandleForwards(TSMTPConnection& SMTPConnection, std::string FForward, std::string_view Sender, bool SkipSRS,
                    bool SkipUserStatsAndLimits, bool LogIt);

/// Moves the recipients of the current group from FForward into "To: "
/// lines of Lines: in host mode (FIsHost) those whose relay host equals
/// Host exactly (the line without the route), otherwise those of Domain
/// (lower-cased item holding "@" + Domain followed by its end, a blank,
/// ";" or ">"). At most MaxRecipients are taken (none for 0 or less); the
/// rest stays in FForward, in order, each followed by ";". A recipient
/// that cannot be written into a queue file is dropped and logged.
void GetSameRecipients(TSMTPConnection& SMTPConnection, std::string& FForward, std::string_view Domain,
                       int MaxRecipients, std::vector<std::string>& Lines, bool FIsHost, std::string_view Host);

/// The most recipients of one queue file for the (lower-case) domain: the
/// number of the first line "domain:number" of the limits file whose
/// trimmed domain equals Domain exactly, when it is neither empty nor 0;
/// else the server setting `MaxMTARecipients`.
int GetMaxMTARecipients(std::string_view Domain);

/// Recognises a source-routed address ("@host:mailbox", several hosts each
/// led by "@" and separated by ",", the whole maybe in angle brackets):
/// FHost := the first host (trimmed, "#" as ":", without "[" "]") and
/// XForward := what follows it, normalised without brackets. False, both
/// unchanged, for any other address. Decides nothing about whether the
/// route may be used.
bool CheckSourceRelay(std::string& XForward, std::string& FHost);

/// The SRS form of the sender From (see SPFSRSUnit): rewritten through the
/// sender's own domain when `DomainIP` is on and that domain is local, else
/// through the primary domain, with the configured `SRSKey`.
std::string GetSRSFrom(std::string_view From);

/// Sends the existing message file FileName to the ";"-separated
/// ForwardTo in a fresh record (sender "<>"): with DirectForward straight
/// into the outgoing queue (its result is `HandleForwards`'), otherwise
/// through final delivery without archiving (`DoSendMail`'s result). False
/// also when an error stopped it.
bool ForwardFile(std::string_view FileName, std::string_view ForwardTo, bool DirectForward);

/// The local time of the message file's first "Deferred-Delivery: " header
/// (`DeferredDeliveryTime` of its value at the current time), or 0.
TDateTime GetDeferredDelivery(TSMTPConnection& SMTPConnection);
/// The time a "Deferred-Delivery: " value names ("Fri, 17 Jan 14 10:20:30
/// +0100": weekday dropped, zone ignored, a year below 1000 plus 2000), but
/// at most `MaxDeferredDeliveryDays` after Now; 0 (deliver now) for an
/// unreadable value or a time not after Now.
TDateTime DeferredDeliveryTime(std::string_view Value, TDateTime Now);

/// The items of a ";"-list in order, trimmed; empty items dropped.
std::vector<std::string> SplitItems(std::string_view List);

}  // namespace SMTPUnit
