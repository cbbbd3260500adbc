#pragma once
// IMAPSharedFolders: mailboxes published as shared trees of folders, the
// shared-account prefix through which one user reaches another's folders,
// and wrapper folders (folders that only group subfolders).
//
// The shared-folder list lives in the process and in the configuration
// folder's "sharedimap.dat", one line per publication, lines ended by CR LF:
//     owner address ["/" published folder] ";" shown name ";" restriction list ";" "0" | "1"
// (the last field: whether the share's root is inselectable). A folder is
// a wrapper folder when it holds a file "wrapper.dat".

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/IMAPUnitMailbox.h"

namespace DirectoryCacheUnit {
class TDirectoryNode;
}

namespace IMAPShared {

using IMAPUnit::TGeneralMailboxInfo;

/// The shared-folder list, in insertion order. Guarded by
/// `IMAPSharedFoldersLock` (the routines here take it themselves).
extern std::vector<TGeneralMailboxInfo> IMAPSharedFolders;
extern std::recursive_mutex IMAPSharedFoldersLock;
/// Prefix of mailbox names that address another user's folders (setting,
/// default "~"; the literal "~" is always accepted too).
extern std::string SharedAccountPrefix;
/// The mailbox name of the read-only archive view (setting, default "Archive").
extern std::string ArchiveIMAPNameUTF7;

/// Name of the shared-folder list's file in the configuration folder.
inline constexpr std::string_view SharedFoldersFileName = "sharedimap.dat";
/// Longest line of "sharedimap.dat" that is read.
inline constexpr size_t MaxSharedLineLength = 4096;

/// Publishes (Remove false) the mailbox of Addr under the name Mailbox, or
/// withdraws it. A publication already in the list only gets the new name.
/// The file is read again under its lock before it is rewritten, so that
/// publications other processes saved are kept; the group's default access
/// entry is granted or withdrawn, the list saved and the SMTP and POP3/IMAP
/// services told (message 1280, parameter 16). False for an empty Addr or
/// Mailbox (nothing changes) and when writing failed (the list change stays
/// in memory).
bool UpdateIMAPSharedFolder(std::string_view Addr, std::string_view Mailbox, bool Remove);
/// Removes the element at Index (the rest keep their order); nothing for an
/// index outside the list.
void DeleteIMAPSharedFolder(int Index);
/// Writes the whole list to SettingsFile (empty: the configuration folder's
/// "sharedimap.dat"), replacing it. Nothing without a configuration folder.
/// True when written.
bool SaveIMAPSharedFolders(std::string_view SettingsFile = {});
/// Replaces the list by the content of SettingsFile (default as above);
/// every entry is a `PublicSharing` one. Lines without an address or shown
/// name are skipped. False when the file can not be read (the list is then
/// left as it was).
bool LoadIMAPSharedFolders(std::string_view SettingsFile = {});
/// One element's line (without line break).
std::string SetSharedLineParams(const TGeneralMailboxInfo& Info);
/// The inverse of `SetSharedLineParams`; false for a line without an owner
/// address or shown name.
bool GetSharedLineParams(std::string_view Line, TGeneralMailboxInfo& Info);

/// Whether MailboxParam names a folder of another user: it begins with "~"
/// (or `SharedAccountPrefix`), an "@" follows with no Delim before it.
/// *Owner and *Folder (when given) receive the address and the rest after
/// the first Delim that follows the prefix (empty without one).
bool IsSubfolderOfUserShare(std::string_view MailboxParam, std::string* Owner, std::string* Folder, char Delim);
/// The same for one Prefix.
bool IsSubfolderOfUserShareLowLevel(std::string_view MailboxParam, std::string_view Prefix, std::string* Owner,
                                    std::string* Folder, char Delim);

/// Whether the folder Dir holds "wrapper.dat". A node whose `FolderFlags`
/// know the answer (bit 0) gives it (bit 1) without a look at the disk;
/// otherwise the running POP3/IMAP service's small-files cache or the disk
/// is asked and, with a node, the answer is recorded in the node and in the
/// directory cache.
bool IsWrapperFolder(std::string_view Dir, DirectoryCacheUnit::TDirectoryNode* Node);
/// The same with the flags alone; nothing is recorded.
bool IsWrapperFolder(std::string_view Dir, int32_t FolderFlags);

/// Close-down: empties the list and the two settings.
void DoneIMAPSharedUnit();

}  // namespace IMAPShared
