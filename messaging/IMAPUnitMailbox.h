#pragma once
// IMAPUnitMailbox: the mailbox records that the folder services fill and
// read (a mailbox name resolved to its owner, folder, paths and access
// list), the spam folder's name, and the normalisation of mailbox names.
//
// Folder names use "/" as the delimiter, as the folders on disk do; the
// inbox is written "inbox" and the spam folder's directory is "~spam".

#include <cstdint>
#include <string>

#include "core/StructureUnit.h"

namespace IMAPUnit {

/// What a mailbox name means.
enum TSharingType : uint8_t {
  NoSharing = 0,              ///< the account's own folder
  PublicSharing = 1,          ///< a folder published by an account for others
  UserSharing = 2,            ///< another user's folder reached through the shared-account prefix
  VirtualReadOnlyFolder = 3,  ///< the read-only archive view
};

/// A mailbox name resolved to its owner and folder; also one element of the
/// shared-folder list.
struct TGeneralMailboxInfo {
  std::string Folder;             ///< folder inside the owner's mailbox ("inbox/Sent", "~spam"; empty: a share's root)
  std::string RawMailbox;         ///< the name as the client addressed it, delimiter "/"
  std::string OwnerEmail;         ///< address of the account that owns the folder
  std::string FImaginaryMailbox;  ///< the name a shared tree is shown under
  bool RootInselectable = false;  ///< the root of the share cannot be selected
  TSharingType SharingType = NoSharing;
  // Shared-folder list entries and public shares:
  std::string FFolder;  ///< the owner's folder that is published ("." = the whole mailbox)
  std::string FDomain;  ///< restriction list: ";"-separated domains and "[group]"s; empty or "*" = none
  // Own folders and the archive view:
  StructureUnit::TUserSetting FUser{};  ///< a copy of the owner's account record
};

/// The paths and access list of a resolved mailbox. Paths end in "/".
struct TSpecificMailboxInfo {
  TSharingType SharingType = NoSharing;
  std::string AClOwnerEmail;    ///< owner address for access decisions (main alias form)
  std::string ACLFile;          ///< BaseMailboxPath + "acl.dat"
  std::string BaseMailboxPath;  ///< the owner's mailbox folder
  std::string FullMailboxPath;  ///< BaseMailboxPath + IMAPRoot
  std::string FullFolderPath;   ///< FullMailboxPath + Folder: the folder of the messages
  std::string IMAPRoot;         ///< a public share's root folder in the owner's mailbox, else empty
  bool IsGW = false;            ///< left empty by the resolution
  char FolderType = 0;          ///< left empty by the resolution
  bool HasSpamFolder = false;
  StructureUnit::TAliasAttribute UserAttribute = StructureUnit::aaUser;
};

struct TMailboxInfo {
  TGeneralMailboxInfo General;
  TSpecificMailboxInfo Specific;
};

/// The spam folder's mailbox name as clients see it (setting, default
/// "Spam"); its directory is always "~spam".
extern std::string SpamIMAPFolderUTF7;

/// Normalises Mailbox in place: a name equal to "inbox" (any case), or one
/// beginning with "inbox" followed by Delim or "*", gets those five letters
/// as "INBOX" (UpperCase_) or "inbox"; then with IsSpamFolder a name equal
/// to `SpamIMAPFolderUTF7` (any case) becomes "~spam".
void CheckIMAPMailboxName(std::string& Mailbox, bool IsSpamFolder, char Delim, bool UpperCase_);

/// Whether the account has an IMAP spam folder: the spam engine and IMAP
/// spam folders are on, the account's mode is `sfmFolder` (or `sfmDefault`
/// with the server's `UseSpamFolder`), and `SpamIMAPFolderUTF7` is set.
bool IsSpamFolder(const StructureUnit::TUserSetting& User);

}  // namespace IMAPUnit
