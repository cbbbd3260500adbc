/*
 * Resolves a mailbox name in two stages. The first decides whether the name means an own folder,
 * another user's folder, a publication or the archive view, and records the owner and the folder
 * below it. The second takes that record, finds the owner's account and turns both into directory
 * paths and the path of the access list. The publication list is shared between threads, so it is
 * searched under its lock and the match is copied out. A lookup is not a pure read: a missing
 * inbox or share root may be created on the way, and the directory cache may be updated.
 */
#include "messaging/IMAPSharedMailbox.h"

#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/CommandUnitFiles.h"
#include "core/SmallFilesCacheUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "messaging/IMAPSharedACL.h"
#include "messaging/IMAPSharedFolders.h"
#include "messaging/IMAPUnit.h"
#include "messaging/POP3Main.h"
#include "platform/rtl/SysUtils.h"

namespace IMAPShared {

namespace {

using StructureUnit::TUserSetting;

/// Name with "\" as "/" and trailing delimiters removed.
std::string SlashName(std::string_view Name) {
  std::string R(Name);
  std::replace(R.begin(), R.end(), '\\', '/');
  while (!R.empty() && R.back() == '/') R.pop_back();
  return R;
}

// True for names strictly below Parent, ignoring case. The delimiter test keeps siblings apart:
// with Parent "Work", "work/2024" matches but "Workshop" does not. Parent itself does not match,
// so callers test equality separately.
bool StartsWithFolder(std::string_view Name, std::string_view Parent) {
  return Name.size() > Parent.size() && Name[Parent.size()] == '/' &&
         rtl::SameText(Name.substr(0, Parent.size()), Parent);
}

std::string MainAlias(const TUserSetting& User) {
  return rtl::Trim(StructureUnit::GetMainAlias(User.Alias.View()));
}

/// The owner's account: the one given, or looked up by Email. Domain gets
/// the domain the account belongs to.
bool OwnerAccount(std::string_view Email, bool UserGiven, const TUserSetting* PUser, const std::string* pDomain,
                  TUserSetting& Owner, std::string& Domain) {
  // A given record is used only when both the flag and the pointer are set; otherwise the account
  // is looked up by address. In both cases an empty domain falls back to the domain part of Email.
  if (UserGiven && PUser) {
    Owner = *PUser;
    Domain = pDomain && !pDomain->empty() ? *pDomain : std::string(MimeUnit::ExtractDomain(Email));
    return true;
  }
  std::memset(static_cast<void*>(&Owner), 0, sizeof Owner);
  std::string TrueDomain;
  if (!AccountUnit::GetLocalAccount(Email, Owner, true, &TrueDomain)) return false;
  Domain = TrueDomain.empty() ? std::string(MimeUnit::ExtractDomain(Email)) : TrueDomain;
  return true;
}

/// Whether Name is safe to put below a mailbox folder: no segment (between
/// "/" or "\") is empty or "..", and it does not begin with a delimiter. A
/// trailing delimiter is allowed; an empty name (the root) is safe.
bool IsSafeMailboxName(std::string_view Name) {
  std::string N(Name);
  std::replace(N.begin(), N.end(), '\\', '/');
  if (N.empty()) return true;
  // Tested before trailing delimiters are stripped, so a name made only of delimiters is refused
  // here and does not turn into the empty, accepted root name. It also means the stripping below
  // cannot empty N.
  if (N.front() == '/') return false;
  while (!N.empty() && N.back() == '/') N.pop_back();
  size_t Start = 0;
  for (;;) {
    const size_t End = N.find('/', Start);
    const std::string_view Segment = std::string_view(N).substr(Start, End == std::string::npos ? End : End - Start);
    // An empty segment comes from doubled delimiters: "a//b" splits into "a", "" and "b" and is
    // refused, while "a/b/" has already lost its last delimiter and passes.
    if (Segment.empty() || Segment == "..") return false;
    if (End == std::string::npos) return true;
    Start = End + 1;
  }
}

}  // namespace

bool CleverDirectoryExists(std::string_view Path) {
  if (SmallFilesCacheUnit::TSmallFilesCache* Cache = POP3Main::SmallFilesCache()) {
    const std::string Dir = SystemUnit::FormatDirectory(Path);
    // A hit on either file proves that the folder exists and saves the disk access. A miss proves
    // nothing, since a folder may hold neither file, so the disk then decides.
    if (Cache->GetFileTime(Dir + "imapindex.dat") > 0 || Cache->GetFileTime(Dir + "acl.dat") > 0) return true;
  }
  return FileUnit::DirectoryExists(Path, false);
}

std::string OutputMailboxParam(std::string_view Folder, char UsedPathDelim, bool HandleSpamfolder) {
  std::string F(Folder);
  IMAPUnit::CheckIMAPMailboxName(F, false, UsedPathDelim, true);
  // Only the spam folder itself is renamed; the comparison is with the whole name, after the call
  // above has normalised it in place.
  if (HandleSpamfolder && F == "~spam") F = IMAPUnit::SpamIMAPFolderUTF7;
  if (UsedPathDelim != '/') std::replace(F.begin(), F.end(), UsedPathDelim, '/');
  return F;
}

bool GetGeneralSharedMailboxInfo(std::string_view Mailbox, TGeneralMailboxInfo& GeneralInfo, bool PublicOnly) {
  if (Mailbox.empty() || !IsSafeMailboxName(Mailbox)) return false;
  const std::string Name = SlashName(Mailbox);
  if (Name.empty()) return false;

  std::string Owner, Folder;
  // The user-share form is tried first, so a name of that form never reaches the publication list
  // unless PublicOnly is set.
  if (!PublicOnly && IsSubfolderOfUserShare(Name, &Owner, &Folder, '/')) {
    GeneralInfo = TGeneralMailboxInfo();
    GeneralInfo.FImaginaryMailbox = SharedAccountPrefix + Owner;
    IMAPUnit::CheckIMAPMailboxName(Folder, false, '/', false);
    GeneralInfo.Folder = Folder;
    GeneralInfo.SharingType = IMAPUnit::UserSharing;
    // Owner is still in modified UTF-7 as the client sent it. The shown name above keeps that
    // form, while the account lookup needs the decoded UTF-8 address.
    GeneralInfo.OwnerEmail = StringUnit::WideStringToUTF8(IMAPUnit::IMAPUTF7Decode(Owner));
    GeneralInfo.RawMailbox =
        Folder.empty() ? GeneralInfo.FImaginaryMailbox : GeneralInfo.FImaginaryMailbox + "/" + Folder;
    // The shown spam name is mapped to the internal "~spam" only when the owner's account has a
    // spam folder; otherwise it stays an ordinary folder name. RawMailbox was built before this
    // and keeps the shown name.
    if (!IMAPUnit::SpamIMAPFolderUTF7.empty() && rtl::SameText(Folder, IMAPUnit::SpamIMAPFolderUTF7)) {
      TUserSetting OwnerUser;
      std::memset(static_cast<void*>(&OwnerUser), 0, sizeof OwnerUser);
      if (AccountUnit::GetLocalAccount(GeneralInfo.OwnerEmail, OwnerUser, true) && IMAPUnit::IsSpamFolder(OwnerUser))
        GeneralInfo.Folder = "~spam";
    }
    return true;
  }

  // Held until the return, because Best points into the list and its fields are read until the end
  // of the function.
  std::lock_guard<std::recursive_mutex> Guard(IMAPSharedFoldersLock);
  const TGeneralMailboxInfo* Best = nullptr;
  for (const TGeneralMailboxInfo& Item : IMAPSharedFolders) {
    const std::string& Shown = Item.FImaginaryMailbox;
    if (Shown.empty()) continue;
    // The longest match wins. With "Team" and "Team/Docs" published, "Team/Docs/2024" selects
    // "Team/Docs", and the cut after its 9 characters and the delimiter leaves "2024" as the
    // folder. The ">=" lets a later entry replace an earlier one of equal length.
    if ((rtl::SameText(Name, Shown) || StartsWithFolder(Name, Shown)) &&
        (!Best || Shown.size() >= Best->FImaginaryMailbox.size()))
      Best = &Item;
  }
  if (!Best) return false;
  GeneralInfo = *Best;
  const std::string& Shown = Best->FImaginaryMailbox;
  GeneralInfo.Folder = Name.size() > Shown.size() ? Name.substr(Shown.size() + 1) : std::string();
  GeneralInfo.RawMailbox = Name;
  // A published folder of "." stands for the owner's whole mailbox, so the remainder is itself a
  // top-level mailbox name and has to be normalised like one. It is done twice: the first result
  // goes into RawMailbox, the second, with the flag set, becomes the folder used for paths.
  if (Best->FFolder == ".") {
    IMAPUnit::CheckIMAPMailboxName(GeneralInfo.Folder, false, '/', false);
    GeneralInfo.RawMailbox = GeneralInfo.Folder.empty() ? Shown : Shown + "/" + GeneralInfo.Folder;
    IMAPUnit::CheckIMAPMailboxName(GeneralInfo.Folder, true, '/', false);
  }
  return true;
}

bool GetGeneralMailboxInfo(TUserSetting& FUser, std::string_view Email, std::string_view Mailbox,
                           TGeneralMailboxInfo& GeneralInfo, bool ThisIsArchive) {
  GeneralInfo = TGeneralMailboxInfo();
  if (!IsSafeMailboxName(Mailbox)) return false;
  std::string Name = SlashName(Mailbox);
  if (Name.empty()) return false;
  IMAPUnit::CheckIMAPMailboxName(Name, IMAPUnit::IsSpamFolder(FUser), '/', false);

  if (!ThisIsArchive) {
    const std::string Base = SystemUnit::FormatDirectory(AccountUnit::GetAccountFullPath(FUser, Email));
    if (!Base.empty()) {
      const std::string Dir = Base + Name + "/";
      bool Exists = CleverDirectoryExists(Dir);
      // Only the inbox is created on demand. Any other missing name has to go on to the shares and
      // the archive, and creating it here would hide them.
      if (!Exists && Name == "inbox") Exists = CommandUnit::CheckDirWithUpdate(Dir);
      if (Exists) {
        GeneralInfo.SharingType = IMAPUnit::NoSharing;
        GeneralInfo.FUser = FUser;
        GeneralInfo.OwnerEmail = Email;
        GeneralInfo.Folder = Name;
        // Name was normalised according to the account's spam setting. RawMailbox starts again
        // from the caller's text with that flag off, so the two can differ.
        std::string Raw = SlashName(Mailbox);
        IMAPUnit::CheckIMAPMailboxName(Raw, false, '/', false);
        GeneralInfo.RawMailbox = Raw;
        return true;
      }
    }
    if (GWSharingEnabled(FUser) && GetGeneralSharedMailboxInfo(Mailbox, GeneralInfo, false)) {
      // A publication the viewer may not see ends the search. The record is cleared so that no
      // owner details reach the caller, and the archive view is not tried.
      if (CheckRestrictions(GeneralInfo, Email, {})) return true;
      GeneralInfo = TGeneralMailboxInfo();
      return false;
    }
    GeneralInfo = TGeneralMailboxInfo();
  }

  const auto& MS = StructureUnit::MailServer;
  const std::string& Archive = ArchiveIMAPNameUTF7;
  if (MS.UseArchiveIMAP && MS.Config.EventLog.AutoArchive && !Archive.empty() &&
      (rtl::SameText(Name, Archive) || StartsWithFolder(Name, Archive))) {
    GeneralInfo.SharingType = IMAPUnit::VirtualReadOnlyFolder;
    GeneralInfo.FUser = FUser;
    GeneralInfo.OwnerEmail = Email;
    GeneralInfo.FImaginaryMailbox = Archive;
    // For "Archive/2023" the 7 characters of the archive name and the delimiter are cut, leaving
    // "2023"; the bare archive name gives an empty folder, its root.
    GeneralInfo.Folder = Name.size() > Archive.size() ? Name.substr(Archive.size() + 1) : std::string();
    GeneralInfo.RawMailbox = SlashName(Mailbox);
    return true;
  }
  return false;
}

bool GetSpecificMailboxInfo(const TGeneralMailboxInfo& GeneralInfo, TSpecificMailboxInfo& SpecificInfo,
                            bool UserGiven, const TUserSetting* PUser, const std::string* pDomain,
                            bool AllowWrapperFolders, bool* pHasChildren) {
  SpecificInfo = TSpecificMailboxInfo();
  const TGeneralMailboxInfo& G = GeneralInfo;
  if (!IsSafeMailboxName(G.Folder)) return false;
  // The published folder becomes part of the path too, so it passes the same check as the folder
  // below it. "." is exempt because it is replaced by an empty root further down.
  if (G.SharingType == IMAPUnit::PublicSharing && G.FFolder != "." && !IsSafeMailboxName(G.FFolder)) return false;

  std::string MailboxPath;
  std::string InboxName = "inbox";
  switch (G.SharingType) {
    case IMAPUnit::NoSharing:
      SpecificInfo.AClOwnerEmail = G.OwnerEmail;
      MailboxPath = AccountUnit::GetAccountFullPath(G.FUser, G.OwnerEmail);
      SpecificInfo.HasSpamFolder = IMAPUnit::IsSpamFolder(G.FUser);
      SpecificInfo.UserAttribute = G.FUser.Attribute;
      break;
    case IMAPUnit::UserSharing: {
      TUserSetting Owner;
      std::string Domain;
      if (!OwnerAccount(G.OwnerEmail, UserGiven, PUser, pDomain, Owner, Domain)) return false;
      if (Owner.Attribute != StructureUnit::aaUser && Owner.Attribute != StructureUnit::aaGroup &&
          Owner.Attribute != StructureUnit::aaResource)
        return false;
      if (!GWSharingEnabled(Owner)) return false;
      MailboxPath = Owner.Attribute == StructureUnit::aaUser ? Owner.MailBoxPath.Str()
                                                             : AccountUnit::GetAccountMailboxPath(G.OwnerEmail, true);
      SpecificInfo.AClOwnerEmail = MainAlias(Owner) + "@" + Domain;
      SpecificInfo.HasSpamFolder = IMAPUnit::IsSpamFolder(Owner);
      SpecificInfo.UserAttribute = Owner.Attribute;
      break;
    }
    case IMAPUnit::PublicSharing: {
      TUserSetting Owner;
      std::string Domain;
      // Unlike a user share, a publication survives a failed owner lookup: the address from the
      // list then serves as access list owner and as the source of the mailbox path.
      const bool Found = OwnerAccount(G.OwnerEmail, UserGiven, PUser, pDomain, Owner, Domain);
      if (Found) {
        SpecificInfo.AClOwnerEmail = MainAlias(Owner) + "@" + Domain;
        SpecificInfo.HasSpamFolder = IMAPUnit::IsSpamFolder(Owner);
        SpecificInfo.UserAttribute = Owner.Attribute;
      } else {
        SpecificInfo.AClOwnerEmail = G.OwnerEmail;
      }
      const bool FoundUser = Found && Owner.Attribute == StructureUnit::aaUser;
      MailboxPath = FoundUser ? Owner.MailBoxPath.Str() : AccountUnit::GetAccountMailboxPath(G.OwnerEmail, true);
      // Matters only for a publication without a folder of its own, where this name supplies the
      // root.
      if (FoundUser && !Owner.IMAPMailbox.View().empty()) InboxName = Owner.IMAPMailbox.Str();
      break;
    }
    case IMAPUnit::VirtualReadOnlyFolder:
      SpecificInfo.AClOwnerEmail = G.OwnerEmail;
      MailboxPath = CommandUnit::FullArchivePath +
                    AccountUnit::GetAccountMailboxPath(AccountUnit::GetPrimaryEmail(G.FUser), true);
      SpecificInfo.UserAttribute = G.FUser.Attribute;
      break;
    default:
      return false;
  }
  if (MailboxPath.empty()) return false;

  SpecificInfo.SharingType = G.SharingType;
  SpecificInfo.BaseMailboxPath = SystemUnit::FormatDirectory(AccountUnit::GetUserMailboxPath(MailboxPath));
  SpecificInfo.ACLFile = SpecificInfo.BaseMailboxPath + "acl.dat";
  if (G.SharingType == IMAPUnit::PublicSharing)
    SpecificInfo.IMAPRoot = G.FFolder.empty()       ? rtl::Trim(StructureUnit::GetMainAlias(InboxName))
                            : G.FFolder == "."      ? std::string()
                                                    : G.FFolder;
  // The paths nest: base "/m/joe/" with root "Team" and folder "Docs" gives "/m/joe/Team/" and
  // then "/m/joe/Team/Docs/". For sharing types other than publications the root is empty, so the
  // first two are the same directory. The access list file belongs to the base, not to the single
  // folder.
  SpecificInfo.FullMailboxPath = SystemUnit::FormatDirectory(SpecificInfo.BaseMailboxPath + SpecificInfo.IMAPRoot);
  SpecificInfo.FullFolderPath = SystemUnit::FormatDirectory(SpecificInfo.FullMailboxPath + G.Folder);

  const std::string& Path = SpecificInfo.FullFolderPath;
  if ((G.SharingType == IMAPUnit::NoSharing || G.SharingType == IMAPUnit::UserSharing) &&
      rtl::SameText(G.Folder, "inbox") && !CleverDirectoryExists(Path))
    CommandUnit::CheckDirWithUpdate(Path);
  // Only the share's root is created, not the requested folder. A missing subfolder therefore
  // still fails the existence checks below.
  if ((G.SharingType == IMAPUnit::UserSharing || G.SharingType == IMAPUnit::PublicSharing) &&
      !CleverDirectoryExists(Path))
    CommandUnit::CheckDirWithUpdate(SpecificInfo.FullMailboxPath);

  bool HaveInfo = false, Exists = false, HasSubfolders = false;
  int32_t FolderFlags = 0;
  DirectoryCacheUnit::TDirectoryCache& Cache = DirectoryCacheUnit::GlobalDirectoryCache();
  if (pHasChildren)
    HaveInfo = Cache.GetFolderInfo(Path, false, Exists, FolderFlags, HasSubfolders);
  else if (StructureUnit::MailServer.IMAPSmallFilesCacheSize == 0)
    HaveInfo = Cache.GetFolderInfo(Path, true, Exists, FolderFlags, HasSubfolders);
  // The directory cache can lag behind the disk, so its "does not exist" is verified. If the
  // folder is there, it is entered in the cache with its wrapper state, and this call reports no
  // subfolders.
  if (HaveInfo && !Exists) {
    if (!CleverDirectoryExists(Path)) return false;
    FolderFlags = IsWrapperFolder(Path, 0) ? DirectoryCacheUnit::CFolderFlagWrapperKnown |
                                                 DirectoryCacheUnit::CFolderFlagWrapper
                                           : DirectoryCacheUnit::CFolderFlagWrapperKnown;
    HasSubfolders = false;
    Cache.AddDirectory(Path, static_cast<uint32_t>(FolderFlags));
    Cache.ScheduleWave(SpecificInfo.FullMailboxPath);
  } else if (!HaveInfo) {
    if (!CleverDirectoryExists(Path)) return false;
    HasSubfolders = false;
    // Zero flags mean the wrapper state is unknown, which makes the test below look for the file
    // itself.
    FolderFlags = 0;
  }
  if (!AllowWrapperFolders && IsWrapperFolder(Path, FolderFlags)) return false;
  if (pHasChildren) *pHasChildren = HasSubfolders;
  return true;
}

}  // namespace IMAPShared
