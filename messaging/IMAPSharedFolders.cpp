/*
 * Keeps the list of public shares in memory in step with a text file in the configuration folder,
 * one line per share. Publishing or withdrawing a share re-reads that file, changes the list,
 * adjusts the owner's "acl.dat", saves the list and then tells the SMTP and POP3 services. Locks
 * are taken from the outside in: the `tlFile` thread lock, the lock file beside the share file,
 * then the list's mutex. Separate helpers split shared mailbox names into owner and folder, and
 * tell whether a directory holds "wrapper.dat", remembering the answer in flags.
 */
#include "messaging/IMAPSharedFolders.h"

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/PipeUnit.h"
#include "core/ServicesFuncUnit.h"
#include "core/SmallFilesCacheUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "messaging/IMAPSharedACL.h"
#include "messaging/IMAPUnit.h"
#include "messaging/POP3Main.h"
#include "platform/rtl/FileLock.h"
#include "platform/rtl/SysUtils.h"

namespace IMAPShared {

// Guarded by `IMAPSharedFoldersLock`. A load replaces the whole vector, so indexes and references
// into it hold only while the lock is held.
std::vector<TGeneralMailboxInfo> IMAPSharedFolders;
// Recursive because `UpdateIMAPSharedFolder` holds it while calling functions that lock it again;
// a plain mutex would deadlock there.
std::recursive_mutex IMAPSharedFoldersLock;
std::string SharedAccountPrefix = "~";
std::string ArchiveIMAPNameUTF7 = "Archive";

namespace {

/// The service message that makes the services reload shared folders.
constexpr uint32_t SharedFoldersChangedMessage = 1280;
constexpr int32_t SharedFoldersChangedParam = 16;

std::string DefaultSharedFile() { return CommandUnit::ConfigPath + std::string(SharedFoldersFileName); }

// The test for an empty path matters: without it, `DefaultSharedFile` would be a bare file name
// relative to the current directory.
bool ConfigFolderExists() {
  return !CommandUnit::ConfigPath.empty() && FileUnit::DirectoryExists(CommandUnit::ConfigPath, false);
}

/// Holds the cross-process lock of "sharedimap.dat" (a lock file beside it)
/// for its lifetime; nothing when the file's folder is missing.
class TSharedFileLock {
 public:
  // A handle that cannot be locked is closed at once, so `FHandle` is either a locked file or
  // negative.
  explicit TSharedFileLock(const std::string& FileName) {
    FHandle = rtl::LockFileOpen(FileName + ".lock");
    if (FHandle >= 0 && !rtl::LockFileLock(FHandle, true)) {
      rtl::LockFileClose(FHandle);
      FHandle = -1;
    }
  }
  ~TSharedFileLock() { rtl::LockFileClose(FHandle); }
  // A copy would close the same handle a second time and end the lock early.
  TSharedFileLock(const TSharedFileLock&) = delete;
  TSharedFileLock& operator=(const TSharedFileLock&) = delete;

 private:
  int FHandle = -1;
};

// The caller holds the list's mutex. Entries are gathered in a local list and moved in at the end,
// so a read error leaves the old list as it was, while an empty file gives an empty list and true.
bool LoadLocked(const std::string& FileName) {
  bool Error = false;
  const std::string Text = SystemUnit::LoadFileToString(FileName, false, false, false, &Error);
  if (Error) return false;
  std::vector<TGeneralMailboxInfo> List;
  size_t Start = 0;
  while (Start < Text.size()) {
    // The last line may lack its line feed. A carriage return stays on the line and is trimmed by
    // `GetSharedLineParams`.
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string_view Line = std::string_view(Text).substr(Start, End - Start);
    Start = End + 1;
    if (Line.size() > MaxSharedLineLength) continue;
    TGeneralMailboxInfo Info;
    if (GetSharedLineParams(Line, Info)) List.push_back(std::move(Info));
  }
  IMAPSharedFolders = std::move(List);
  return true;
}

}  // namespace

std::string SetSharedLineParams(const TGeneralMailboxInfo& Info) {
  std::string Line = Info.OwnerEmail;
  if (!Info.FFolder.empty()) Line += "/" + Info.FFolder;
  Line += ";" + Info.FImaginaryMailbox + ";" + Info.FDomain + ";" + (Info.RootInselectable ? "1" : "0");
  return Line;
}

bool GetSharedLineParams(std::string_view Line, TGeneralMailboxInfo& Info) {
  Info = TGeneralMailboxInfo();
  const std::string L = rtl::Trim(Line);
  const size_t First = L.find(';');
  if (First == std::string::npos) return false;
  const size_t Second = L.find(';', First + 1);
  const size_t Last = L.rfind(';');
  std::string Owner = rtl::Trim(std::string_view(L).substr(0, First));
  const size_t Slash = Owner.find('/');
  if (Slash != std::string::npos) {
    Info.FFolder = Owner.substr(Slash + 1);
    Owner.resize(Slash);
  }
  Info.OwnerEmail = Owner;
  if (Second == std::string::npos) {
    Info.FImaginaryMailbox = L.substr(First + 1);
  } else {
    Info.FImaginaryMailbox = L.substr(First + 1, Second - First - 1);
    // True only with a third separator. In "o;m;d" both searches find the same one, so "d" is the
    // domain and the flag keeps its default. In "o;m;d;1" the text between them is the domain and
    // "1" sets the flag.
    if (Last > Second) {
      Info.FDomain = L.substr(Second + 1, Last - Second - 1);
      Info.RootInselectable = rtl::Trim(std::string_view(L).substr(Last + 1)) == "1";
    } else {
      Info.FDomain = L.substr(Second + 1);
    }
  }
  Info.SharingType = IMAPUnit::PublicSharing;
  return !Info.OwnerEmail.empty() && !Info.FImaginaryMailbox.empty();
}

void DeleteIMAPSharedFolder(int Index) {
  std::lock_guard<std::recursive_mutex> Guard(IMAPSharedFoldersLock);
  if (Index < 0 || static_cast<size_t>(Index) >= IMAPSharedFolders.size()) return;
  IMAPSharedFolders.erase(IMAPSharedFolders.begin() + Index);
}

// Needs the configuration folder even when another file is named. The lock file is not taken here;
// `UpdateIMAPSharedFolder` already holds it when it calls.
bool SaveIMAPSharedFolders(std::string_view SettingsFile) {
  if (!ConfigFolderExists()) return false;
  std::string Text;
  {
    std::lock_guard<std::recursive_mutex> Guard(IMAPSharedFoldersLock);
    for (const TGeneralMailboxInfo& Info : IMAPSharedFolders) Text += SetSharedLineParams(Info) + "\r\n";
  }
  const std::string FileName = SettingsFile.empty() ? DefaultSharedFile() : std::string(SettingsFile);
  return SystemUnit::SaveStringToFile(Text, FileName);
}

bool LoadIMAPSharedFolders(std::string_view SettingsFile) {
  const std::string FileName = SettingsFile.empty() ? DefaultSharedFile() : std::string(SettingsFile);
  if (!FileUnit::FileExistsUTF8(FileName, false)) return false;
  // Same order as in `UpdateIMAPSharedFolder`: lock file first, then mutex. Reversing it in one
  // place could make two threads wait for each other.
  TSharedFileLock FileLock(FileName);
  std::lock_guard<std::recursive_mutex> Guard(IMAPSharedFoldersLock);
  return LoadLocked(FileName);
}

bool UpdateIMAPSharedFolder(std::string_view Addr, std::string_view Mailbox, bool Remove) {
  if (Addr.empty() || Mailbox.empty()) return false;
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "IMAPShared_1457");
  const std::string FileName = DefaultSharedFile();
  const bool HaveConfig = ConfigFolderExists();
  std::unique_ptr<TSharedFileLock> FileLock;
  if (HaveConfig) FileLock = std::make_unique<TSharedFileLock>(FileName);
  std::lock_guard<std::recursive_mutex> Guard(IMAPSharedFoldersLock);
  // What other processes saved counts: the file is the list's latest form.
  if (HaveConfig && FileUnit::FileExistsUTF8(FileName, false)) LoadLocked(FileName);

  std::string WithdrawnRoot;
  int Found = -1;
  // Searches from the end, so with several shares of one owner the last is the one changed or
  // removed.
  for (int I = static_cast<int>(IMAPSharedFolders.size()) - 1; I >= 0; --I)
    if (rtl::SameText(IMAPSharedFolders[static_cast<size_t>(I)].OwnerEmail, Addr)) {
      Found = I;
      break;
    }
  if (Found >= 0 && Remove) {
    // Copied before the entry is erased, because the access list is adjusted afterwards and needs
    // the folder.
    WithdrawnRoot = IMAPSharedFolders[static_cast<size_t>(Found)].FFolder;
    DeleteIMAPSharedFolder(Found);
  } else if (Found >= 0) {
    // Only the visible name changes; folder, domain and flag of an existing share stay.
    IMAPSharedFolders[static_cast<size_t>(Found)].FImaginaryMailbox = Mailbox;
  } else if (!Remove) {
    TGeneralMailboxInfo Info;
    Info.OwnerEmail = Addr;
    Info.FImaginaryMailbox = Mailbox;
    Info.RootInselectable = true;
    // "." is the key of the mailbox root, so a new share covers the root itself.
    Info.FFolder = ".";
    Info.SharingType = IMAPUnit::PublicSharing;
    IMAPSharedFolders.push_back(std::move(Info));
    Found = static_cast<int>(IMAPSharedFolders.size()) - 1;
  }

  try {
    // The account's own folder when it exists (names on disk keep the
    // account's spelling), else the default folder of the address.
    std::string Box = AccountUnit::GetEmailMailboxPath(Addr, false);
    if (Box.empty()) Box = AccountUnit::GetUserMailboxPath(AccountUnit::GetAccountMailboxPath(rtl::LowerCase(Addr), true));
    const std::string AclFile = SystemUnit::FormatDirectory(Box) + "acl.dat";
    if (Remove) {
      UpdatePublicACL(Addr, AclFile, WithdrawnRoot, true);
    } else {
      // `Found` is valid here: without `Remove`, a missing entry was appended above and its index
      // stored.
      const TGeneralMailboxInfo& Info = IMAPSharedFolders[static_cast<size_t>(Found)];
      UpdatePublicACL(Info.OwnerEmail, AclFile, Info.FFolder, false);
    }
    if (HaveConfig && !SaveIMAPSharedFolders()) return false;
    // Posted after the save, so that a service reloading on the message finds the new file.
    PipeUnit::PostServerMessage(ServicesFuncUnit::stSMTP, SharedFoldersChangedMessage, SharedFoldersChangedParam, 0);
    PipeUnit::PostServerMessage(ServicesFuncUnit::stPOP3, SharedFoldersChangedMessage, SharedFoldersChangedParam, 0);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool IsSubfolderOfUserShareLowLevel(std::string_view MailboxParam, std::string_view Prefix, std::string* Owner,
                                    std::string* Folder, char Delim) {
  if (Prefix.empty() || MailboxParam.size() < Prefix.size() || MailboxParam.substr(0, Prefix.size()) != Prefix)
    return false;
  const std::string_view Rest = MailboxParam.substr(Prefix.size());
  const size_t At = Rest.find('@');
  if (At == std::string_view::npos) return false;
  if (Rest.substr(0, At).find(Delim) != std::string_view::npos) return false;
  const size_t D = Rest.find(Delim);
  if (Owner) *Owner = Rest.substr(0, D);
  if (Folder) *Folder = D == std::string_view::npos ? std::string() : std::string(Rest.substr(D + 1));
  return true;
}

// "~" is accepted even when another prefix is configured. An empty configured prefix matches
// nothing.
bool IsSubfolderOfUserShare(std::string_view MailboxParam, std::string* Owner, std::string* Folder, char Delim) {
  if (IsSubfolderOfUserShareLowLevel(MailboxParam, "~", Owner, Folder, Delim)) return true;
  return SharedAccountPrefix != "~" &&
         IsSubfolderOfUserShareLowLevel(MailboxParam, SharedAccountPrefix, Owner, Folder, Delim);
}

namespace {
bool WrapperFileExists(std::string_view Dir) {
  const std::string Name = SystemUnit::FormatDirectory(Dir) + "wrapper.dat";
  if (SmallFilesCacheUnit::TSmallFilesCache* Cache = POP3Main::SmallFilesCache())
    return Cache->GetFileTime(Name) > 0;
  return FileUnit::FileExistsUTF8(Name, false);
}
}  // namespace

bool IsWrapperFolder(std::string_view Dir, DirectoryCacheUnit::TDirectoryNode* Node) {
  using DirectoryCacheUnit::CFolderFlagWrapper;
  using DirectoryCacheUnit::CFolderFlagWrapperKnown;
  // Two bits are needed to tell "no wrapper" from "not looked up yet": the wrapper bit counts only
  // when the known bit is set.
  if (Node && (Node->FolderFlags & CFolderFlagWrapperKnown)) return (Node->FolderFlags & CFolderFlagWrapper) != 0;
  const bool Result = WrapperFileExists(Dir);
  if (Node) {
    // The answer goes both to the global directory cache and to the caller's node, so the next
    // call with this node needs no file test.
    DirectoryCacheUnit::GlobalDirectoryCache().SetDirectoryWrapper(SystemUnit::FormatDirectory(Dir), Result, false);
    Node->FolderFlags |= CFolderFlagWrapperKnown | (Result ? CFolderFlagWrapper : 0);
  }
  return Result;
}

// The flags come by value, so a looked-up answer is not remembered and an unknown state costs a
// lookup on each call.
bool IsWrapperFolder(std::string_view Dir, int32_t FolderFlags) {
  using DirectoryCacheUnit::CFolderFlagWrapper;
  using DirectoryCacheUnit::CFolderFlagWrapperKnown;
  if (FolderFlags & CFolderFlagWrapperKnown) return (FolderFlags & CFolderFlagWrapper) != 0;
  return WrapperFileExists(Dir);
}

// Once the prefix is cleared, `IsSubfolderOfUserShare` recognises only names starting with "~".
void DoneIMAPSharedUnit() {
  std::lock_guard<std::recursive_mutex> Guard(IMAPSharedFoldersLock);
  IMAPSharedFolders.clear();
  SharedAccountPrefix.clear();
  ArchiveIMAPNameUTF7.clear();
}

}  // namespace IMAPShared
