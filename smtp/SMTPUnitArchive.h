#pragma once
// SMTPUnit: the archive of delivered and sent mail.
//
// With archiving on, a copy of every message an account receives or sends
// is filed in the archive tree (`CommandUnit::FullArchivePath`): one
// mailbox-like folder per owner address, optionally split into an inbox and
// a sent subfolder and into dated levels ("\"yyyy-mm\"" in a setting is the
// message time in that format). Sent mail of a sender without a usable
// address goes to "_outgoing/". The callers decide whether archiving
// applies at all; `HandleAutoArchive` decides where the copy goes.
//
// The owner of sent mail from outside is the sender's address, which the
// peer chose: it names a folder only when it is a plain address (see
// `ArchiveOwnerAddress`). An archive copy never replaces a file that is
// already there: a name that is taken gives way to a fresh one.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace SMTPUnit {

struct TSMTPConnection;
using TDateTime = double;

enum TAutoArchiveType : uint8_t { aatInbox, aatSent, aatDeleted };

/// Folder of sent mail whose sender has no usable address.
inline constexpr std::string_view ArchiveOutgoingFolder = "_outgoing/";
/// Fresh names tried when the archive file name is taken.
inline constexpr int MaxArchiveNameTries = 16;

/// OwnerEmail without brackets when it may name an archive folder: a local
/// part and a domain, neither beginning or ending with "." nor holding
/// "..", a blank, "/", "\", a double quote, "<", ">", NUL or another
/// control byte, and at most 255 bytes; "" otherwise.
std::string ArchiveOwnerAddress(std::string_view OwnerEmail);

/// Files a copy of the message file FileName (not changed) in the archive
/// of OwnerEmail (empty or unusable: "_outgoing/"), of type Type_, dated
/// FNow (0: now). Account is the owner's account record when the caller has
/// it (else a local owner is looked up). Nothing is written, and the
/// result is false, when the record's `DedupeObject` already archived the
/// message for this owner or the owner lacks the archive service. The
/// folder is made (and the owner subscribed to it) when the first copy
/// fails. The folder index is told, and a copy goes to `SendArchiveTo`
/// when set, whatever the copy's outcome. The archive holds the plain
/// message and `SendArchiveTo` gets it dot-stuffed, whichever form
/// FileName has (an ".imap" file is plain, any other dot-stuffed). True
/// when the copy was written.
bool HandleAutoArchive(TSMTPConnection* SMTPConnectionPtr, std::string& FileName, TAutoArchiveType Type_,
                       StructureUnit::TUserSetting* Account, std::string_view OwnerEmail, TDateTime FNow);

}  // namespace SMTPUnit
