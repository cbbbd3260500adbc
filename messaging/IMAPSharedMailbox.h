#pragma once
// IMAPSharedMailbox: turns a mailbox name as a user sees it into what it
// means (own folder, another user's folder, a published share, the archive
// view), then into the owner's paths and access list; and gives the
// reverse, the mailbox name of a folder. Also the cheap existence test for
// mailbox folders.
//
// Calling order: `GetGeneralMailboxInfo`, `GetSpecificMailboxInfo` on its
// result, then `IMAPGetRightsString` (IMAPSharedACL.h) on both; write into
// `FullFolderPath` only with the right needed ("i" for delivery).
//
// Names come from mail clients, delivery rules and feeds: a name with a
// ".." segment, an empty segment or a leading "/" is refused before any
// path is built.

#include <string>
#include <string_view>

#include "messaging/IMAPUnitMailbox.h"

namespace IMAPShared {

using IMAPUnit::TGeneralMailboxInfo;
using IMAPUnit::TMailboxInfo;
using IMAPUnit::TSpecificMailboxInfo;

/// Resolves Mailbox for the account FUser reached as Email. Own folders
/// first (a missing "inbox" is made), then, with groupware sharing on for
/// the account, a user share or a publication the viewer may see, then the
/// archive view (when `UseArchiveIMAP` and `AutoArchive` are on). False
/// when nothing matches or the name is unsafe. GeneralInfo is cleared first.
bool GetGeneralMailboxInfo(StructureUnit::TUserSetting& FUser, std::string_view Email, std::string_view Mailbox,
                           TGeneralMailboxInfo& GeneralInfo, bool ThisIsArchive);
/// Resolves Mailbox as another user's folder ("~owner@domain/folder") or,
/// with PublicOnly or when it is none, as a publication (the longest shown
/// name that is Mailbox or a parent of it; among equals the later one).
bool GetGeneralSharedMailboxInfo(std::string_view Mailbox, TGeneralMailboxInfo& GeneralInfo, bool PublicOnly);
/// Fills SpecificInfo (cleared first) for a resolved name: owner, paths,
/// access list. The owner's record is PUser when UserGiven (with its domain
/// pDomain), else looked up. A share's missing root, or a missing inbox, is
/// made. False when the owner is missing or of the wrong kind, sharing is
/// off for it, the folder does not exist, or it is a wrapper folder and
/// AllowWrapperFolders is off. *pHasChildren (when given) receives whether
/// the folder has subfolders.
bool GetSpecificMailboxInfo(const TGeneralMailboxInfo& GeneralInfo, TSpecificMailboxInfo& SpecificInfo,
                            bool UserGiven = false, const StructureUnit::TUserSetting* PUser = nullptr,
                            const std::string* pDomain = nullptr, bool AllowWrapperFolders = false,
                            bool* pHasChildren = nullptr);
/// The mailbox name of Folder: the inbox prefix as "INBOX"; with
/// HandleSpamfolder "~spam" as `SpamIMAPFolderUTF7`; UsedPathDelim as "/".
std::string OutputMailboxParam(std::string_view Folder, char UsedPathDelim, bool HandleSpamfolder);
/// Whether the mailbox folder Path exists: the running POP3/IMAP service's
/// small-files cache knows its "imapindex.dat" or "acl.dat", else the disk.
bool CleverDirectoryExists(std::string_view Path);

}  // namespace IMAPShared
