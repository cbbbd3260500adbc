#pragma once
// MessagingPending: minimal forms of the mailbox-folder, instant-messaging,
// SMS and feed services that other subsystems call and that have no module
// of their own yet. Each
// declaration carries the real module namespace, name and signature; its
// body is the least that keeps the callers' contracts. When the owning
// module is written, its declaration replaces the one here and the body is
// deleted.
//
// Mailbox names here use "/" as the folder delimiter, as the folders on
// disk do.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

// pending: mailbox information and access lists
namespace IMAPShared {

/// What a mailbox name means.
enum TSharingType : uint8_t { NoSharing, UserSharing, PublicSharing, VirtualReadOnlyFolder };

/// A mailbox name resolved to its owner and folder.
struct TGeneralMailboxInfo {
  TSharingType SharingType = NoSharing;
  StructureUnit::TUserSetting FUser{};  ///< the account of an own folder
  std::string OwnerEmail;
  std::string FImaginaryMailbox;
  std::string Folder;      ///< the folder below the owner's mailbox ("/"-separated)
  std::string RawMailbox;
};
/// The paths and access list of a resolved mailbox.
struct TSpecificMailboxInfo {
  TSharingType SharingType = NoSharing;
  std::string AClOwnerEmail;
  std::string BaseMailboxPath;  ///< the owner's mailbox folder, ending in "/"
  std::string ACLFile;          ///< BaseMailboxPath + "acl.dat"
  std::string IMAPRoot;
  std::string FullMailboxPath;
  std::string FullFolderPath;   ///< the folder of the messages, ending in "/"
  bool HasSpamFolder = false;
};
struct TMailboxInfo {
  TGeneralMailboxInfo General;
  TSpecificMailboxInfo Specific;
};

/// Resolves Mailbox for the account FUser reached as Email. Minimal form:
/// an existing folder of the account's own mailbox ("inbox" is created when
/// missing), or "~" + owner address + "/" + folder (a user share, resolved
/// without a check of the owner here). False for anything else.
bool GetGeneralMailboxInfo(StructureUnit::TUserSetting& FUser, std::string& Email, std::string& Mailbox,
                           TGeneralMailboxInfo& GeneralInfo, bool ThisIsArchive);
/// Adds the paths. Minimal form: own folders and user shares (the owner
/// must be a local user, group or resource account); the folder must exist
/// (an "inbox" is created). False otherwise.
bool GetSpecificMailboxInfo(const TGeneralMailboxInfo& GeneralInfo, TSpecificMailboxInfo& SpecificInfo);
/// The rights letters of Email on the folder ("i" = insert). An own folder,
/// or the owner: every right. A share: the entry of the address (lower
/// case), else of "anyone", in the owner's "acl.dat" for the folder or its
/// nearest parent ("." holding everything). Minimal form: group entries are
/// not looked at. True when the rights could be decided.
bool IMAPGetRightsString(const TMailboxInfo& MailboxInfo, std::string& ACLRights, std::string_view Email,
                         std::string_view Domain, bool StripRightsOnRoot);
/// The folder name as a mail client sees it: an "inbox" prefix becomes
/// "INBOX"; with HandleSpamfolder "~spam" becomes `SpamIMAPFolderUTF7`;
/// UsedPathDelim becomes "/".
std::string OutputMailboxParam(std::string_view Folder, char UsedPathDelim, bool HandleSpamfolder);

}  // namespace IMAPShared
// end pending: mailbox information and access lists

// pending: message files of mailbox folders
namespace IMAPUnit {

/// The spam folder's mailbox name, as clients see it.
extern std::string SpamIMAPFolderUTF7;

/// Full path of a new message file in folder Path (ending in "/"): Path
/// itself when NoFileName, else a fresh unique name there (the folder made
/// unless NoCheck); then "-" + Flags in 8 upper-case hexadecimal digits
/// when Flags is not 0; then ".tmp" for POP, ".imap" otherwise.
std::string IMAPGetFile(std::string_view Path, bool NoFileName, uint32_t Flags, bool POP, bool NoCheck);

}  // namespace IMAPUnit
// end pending: message files of mailbox folders


