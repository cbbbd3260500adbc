#pragma once
// SMTPUnit: header edits of spooled messages and re-addressing of a message
// to a new recipient list.
//
// A spooled message file is never edited in place: every edit writes a new
// file in the server's temporary folder and points the file-name variable
// (or the record's `FileName`) at it; the old file is deleted only when
// the caller says it is its own working copy. Values put into headers
// cannot add a header line of their own (line breaks fold, NUL bytes are
// dropped) and long values fold below 998 bytes.

#include <string>
#include <string_view>

#include "platform/rtl/ShortString.h"

namespace SMTPUnit {

struct TSMTPConnection;

/// Sets header Item (with its colon and blank, e.g. "Subject: ") of the
/// file FileName to Value; with CreateIfMissing a missing header is added.
/// A new file takes FileName's place (the old one deleted with Delete)
/// whenever the MIME layer wrote one.
void ChangeHeader(rtl::TShortString<255>& FileName, std::string_view Item, std::string_view Value, bool Delete,
                  bool CreateIfMissing);
/// The same on the record's message file.
void ChangeHeader(TSMTPConnection& SMTPConnection, std::string_view Item, std::string_view Value, bool Delete,
                  bool CreateIfMissing);
/// Removes header Item (cut to 255; with MatchString a wildcard pattern of
/// field names with their colon). The record keeps its file, and nothing
/// is deleted, when the message had no such header.
void RemoveHeader(TSMTPConnection& SMTPConnection, std::string_view Item, bool Delete, bool MatchString);
/// Appends the header Item + Value at the end of the header block.
void AddHeader(TSMTPConnection& SMTPConnection, std::string_view Item, std::string_view Value, bool Delete);

/// Prepares the record for delivery of its file to the ";"-separated
/// recipients FForwardTo. With CheckProtocols, instant-messaging and SMS
/// targets are served on the way and skipped; callers set it only for
/// lists taken from account or domain settings, never for addresses that
/// came with a message. A remote target makes Sender (when given) the
/// envelope sender. "<>" and no-reply addresses are dropped.
void PreprocessMail(TSMTPConnection& SMTPConnection, std::string_view FForwardTo, bool CheckProtocols,
                    std::string_view Sender, bool SkipArchiveSent);
/// With `MDAInternal` on, drops from FForwardTo the local accounts whose
/// primary address already is a recipient of the message.
void FilterForwardedRecipients(TSMTPConnection& SMTPConnection, std::string& FForwardTo);
/// Str contains "sms:" (case counts).
bool IsSMSURL(std::string_view Str);

}  // namespace SMTPUnit
