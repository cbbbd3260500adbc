#pragma once
// SMTPUnit: the delivery driver. `FinishAll` takes one spooled message and
// delivers it to every envelope recipient of its record: local recipients
// to their accounts, unknown local addresses to their domain's rules, and
// remote recipients in at most four forward batches, one per variant of the
// message file (as received, spam-tagged, with footer, both). Around that it
// copies a local sender's outgoing mail, counts traffic, writes the delivery
// report, archives sent mail and finally deletes the message file (or puts
// it back under its first name).
//
// The spooled file is never changed: every variant is a working copy, and
// every working copy is removed again on every way out. The message file is
// deleted only when every recipient's step succeeded; an exception in a
// step is a failure, and the message then stays for the caller to retry.

#include <functional>
#include <string>
#include <string_view>

namespace SMTPUnit {

struct TSMTPConnection;

/// Delivers the message of SMTPConnection (its `FileName`, state
/// `stDataDone`). DeleteFile: delete the message file on success (else it
/// stays under its name on entry); Reset: reset the record at the end;
/// Sender: envelope sender of the forward batches and the statistics
/// (empty: the record's); FinalDelivery: never through the internal
/// delivery queue; PerformFileChanges: allow the spam tag and footers;
/// LogIt: write the "Email Delivery" line. True when every delivery step
/// succeeded (a record not in `stDataDone` is not delivered and gives
/// true); false leaves the message file in place.
bool FinishAll(TSMTPConnection& SMTPConnection, bool DeleteFile, bool Reset, std::string_view Sender,
               bool FinalDelivery, bool PerformFileChanges, bool LogIt);

/// Takes the place of delivery for tests of the code that hands messages
/// over: when set, `FinishAll` passes its arguments to the hook and answers
/// what it answers, delivering nothing. An empty hook restores delivery.
using TFinishAllHook = std::function<bool(TSMTPConnection& SMTPConnection, bool DeleteFile, bool Reset,
                                          std::string_view Sender, bool FinalDelivery, bool PerformFileChanges,
                                          bool LogIt)>;
void SetFinishAllHook(TFinishAllHook Hook);

}  // namespace SMTPUnit
