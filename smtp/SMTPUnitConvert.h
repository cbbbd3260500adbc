#pragma once
// SMTPUnit: converting a mailbox between the POP and the IMAP layout.
//
// A POP mailbox keeps its messages as dot-stuffed ".tmp" files in the
// mailbox folder; an IMAP mailbox keeps plain ".imap" files in folder
// directories, the inbox being "inbox/". When an account changes between
// the two, its stored messages are converted file by file
// (`ConvertPOPToIMAP`, `ConvertIMAPToPOP`) and moved to where the other
// layout expects them.
//
// Nothing is lost on the way: a converted file never replaces one that is
// there (a name that is taken gives way to a fresh one in the same folder,
// the mailbox flags of an IMAP name kept), a source file goes only once
// its converted copy exists, and a file that cannot be moved stays where it
// is. The walk through the subfolders follows no symbolic link (a linked
// file or folder is left alone) and goes at most `MaxConvertFolderDepth`
// levels deep.

#include <string_view>

namespace SMTPUnit {

/// Folder levels below the mailbox folder that a conversion walks.
inline constexpr int MaxConvertFolderDepth = 32;
/// Fresh names tried when the name a converted file should take is taken.
inline constexpr int MaxConvertNameTries = 16;

/// Converts the messages of the mailbox MailboxPath (an account's setting,
/// resolved by `GetUserMailboxPath`): OriginalIMAP, from IMAP to POP
/// (".imap" files become ".tmp" files; those of the inbox move up to the
/// mailbox folder); otherwise from POP to IMAP (".tmp" files become ".imap"
/// files; those of the mailbox folder move down into "inbox/"). Recursive
/// also walks the subfolders, skipping names that begin with "." or "~"
/// except "~spam"; without it IMAP to POP converts only the inbox. With
/// Check nothing changes. True when at least one message file of the
/// source kind was found. Failures of single files are logged, not
/// reported.
bool MailboxConvertFolderMessages(std::string_view MailboxPath, bool OriginalIMAP, bool Check, bool Recursive);

}  // namespace SMTPUnit
