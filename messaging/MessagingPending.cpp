/*
 * Resolves a mailbox name in stages: first to an owner and folder, then to paths on disk, then to
 * the rights letters an address holds there. GetGeneralMailboxInfo has to run before
 * GetSpecificMailboxInfo, which builds its paths from the first result, and IMAPGetRightsString
 * takes both results together. Folder names and the keys of the access file pass through the same
 * NormaliseFolder, which makes them comparable. Apart from this, IMAPGetFile makes names for new
 * message files.
 */
#include "messaging/MessagingPending.h"

#include <cstdio>
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnitFiles.h"
#include "platform/rtl/SysUtils.h"

// pending: mailbox information and access lists
namespace IMAPShared {
namespace {

constexpr std::string_view AllRights = "lrswipkcdexta";

bool DirectoryExists(const std::string& Path) { return FileUnit::DirectoryExists(Path, false); }

/// Folder with an "inbox" prefix in lower case, no leading or trailing "/".
std::string NormaliseFolder(std::string_view Folder) {
  std::string F(Folder);
  while (!F.empty() && F.front() == '/') F.erase(0, 1);
  while (!F.empty() && F.back() == '/') F.pop_back();
  // The test at index 5 spares names that merely begin with the word: "INBOX/Work" becomes
  // "inbox/Work", while "Inboxes" stays as it is.
  if (F.size() >= 5 && rtl::SameText(F.substr(0, 5), "inbox") && (F.size() == 5 || F[5] == '/'))
    F.replace(0, 5, "inbox");
  return F;
}

std::string OwnMailboxPath(const StructureUnit::TUserSetting& User, std::string_view Email) {
  return AccountUnit::GetAccountFullPath(User, Email);
}

}  // namespace

bool GetGeneralMailboxInfo(StructureUnit::TUserSetting& FUser, std::string& Email, std::string& Mailbox,
                           TGeneralMailboxInfo& GeneralInfo, bool ThisIsArchive) {
  // A false return leaves this empty value behind, because the failing paths all leave before a
  // field is filled.
  GeneralInfo = TGeneralMailboxInfo();
  std::string Name = NormaliseFolder(Mailbox);
  for (char& c : Name)
    if (c == '\\') c = '/';
  if (Name.empty() || ThisIsArchive) return false;
  // A user share: "~" + owner address + "/" + folder.
  if (Name.front() == '~') {
    const std::size_t Slash = Name.find('/');
    const std::string Owner = Name.substr(1, Slash == std::string::npos ? std::string::npos : Slash - 1);
    if (Owner.find('@') != std::string::npos) {
      GeneralInfo.SharingType = UserSharing;
      GeneralInfo.OwnerEmail = Owner;
      GeneralInfo.FImaginaryMailbox = "~" + Owner;
      GeneralInfo.Folder = Slash == std::string::npos ? std::string() : NormaliseFolder(Name.substr(Slash + 1));
      GeneralInfo.RawMailbox = Name;
      return true;
    }
  }
  const std::string Base = OwnMailboxPath(FUser, Email);
  if (Base.empty()) return false;
  const std::string Dir = Base + Name + "/";
  if (!DirectoryExists(Dir)) {
    // Just the exact name "inbox" is made on demand; a subfolder such as "inbox/Work" has to exist
    // already.
    if (Name != "inbox" || !CommandUnit::CheckDirWithUpdate(Dir)) return false;
  }
  GeneralInfo.SharingType = NoSharing;
  GeneralInfo.FUser = FUser;
  GeneralInfo.OwnerEmail = Email;
  GeneralInfo.Folder = Name;
  GeneralInfo.RawMailbox = Name;
  return true;
}

bool GetSpecificMailboxInfo(const TGeneralMailboxInfo& GeneralInfo, TSpecificMailboxInfo& SpecificInfo) {
  SpecificInfo = TSpecificMailboxInfo();
  std::string Base;
  switch (GeneralInfo.SharingType) {
    case NoSharing:
      SpecificInfo.AClOwnerEmail = GeneralInfo.OwnerEmail;
      Base = OwnMailboxPath(GeneralInfo.FUser, GeneralInfo.OwnerEmail);
      break;
    case UserSharing: {
      StructureUnit::TUserSetting Owner;
      std::memset(static_cast<void*>(&Owner), 0, sizeof Owner);
      // The owner is first checked here, since GetGeneralMailboxInfo takes whatever address with
      // an "@" stands after the "~".
      if (!AccountUnit::GetLocalAccount(GeneralInfo.OwnerEmail, Owner, true)) return false;
      if (Owner.Attribute != StructureUnit::aaUser && Owner.Attribute != StructureUnit::aaGroup &&
          Owner.Attribute != StructureUnit::aaResource)
        return false;
      Base = OwnMailboxPath(Owner, GeneralInfo.OwnerEmail);
      // Built from the account's main alias, so that the owner test in IMAPGetRightsString
      // compares against one address, whichever alias the mailbox name used.
      SpecificInfo.AClOwnerEmail = rtl::LowerCase(rtl::Trim(StructureUnit::GetMainAlias(Owner.Alias.View())) + "@" +
                                                  MimeUnit::ExtractDomain(GeneralInfo.OwnerEmail));
      break;
    }
    default:
      return false;
  }
  if (Base.empty()) return false;
  if (Base.back() != '/') Base += '/';
  SpecificInfo.SharingType = GeneralInfo.SharingType;
  SpecificInfo.BaseMailboxPath = Base;
  SpecificInfo.ACLFile = Base + "acl.dat";
  SpecificInfo.FullMailboxPath = Base;
  // An empty folder maps to the base itself, which avoids a doubled slash. The paths stay filled
  // in when the check below fails, so callers must go by the result.
  SpecificInfo.FullFolderPath = GeneralInfo.Folder.empty() ? Base : Base + GeneralInfo.Folder + "/";
  if (!DirectoryExists(SpecificInfo.FullFolderPath)) {
    if (!rtl::SameText(GeneralInfo.Folder, "inbox") || !CommandUnit::CheckDirWithUpdate(SpecificInfo.FullFolderPath))
      return false;
  }
  return true;
}

bool IMAPGetRightsString(const TMailboxInfo& MailboxInfo, std::string& ACLRights, std::string_view Email,
                         std::string_view, bool StripRightsOnRoot) {
  ACLRights.clear();
  const std::string User = rtl::LowerCase(MimeUnit::ValidateEmail(Email, true));
  if (MailboxInfo.General.SharingType == NoSharing || User == rtl::LowerCase(MailboxInfo.Specific.AClOwnerEmail)) {
    ACLRights = AllRights;
    return true;
  }
  // acl.dat: identifier, then entries folder=rights separated by "," or ";".
  const std::string Text = SystemUnit::LoadFileToString(MailboxInfo.Specific.ACLFile);
  StringUnit::TAnsiStringArray Lines;
  StringUnit::CreateStringArray(Text, '\n', Lines, true);
  std::string Folder = MailboxInfo.General.Folder.empty() ? "." : MailboxInfo.General.Folder;
  // Each pass looks for one folder and, failing that, the next turns to its parent:
  // "inbox/Work/Old", "inbox/Work", "inbox", then ".". If that has no entry either, the rights
  // stay empty and the result is still true.
  for (;;) {
    std::string Found, Anyone;
    bool HaveFound = false, HaveAnyone = false;
    for (const std::string& Line : Lines) {
      StringUnit::TAnsiStringArray Items;
      std::string L = Line;
      for (char& c : L)
        if (c == ';') c = ',';
      StringUnit::CreateStringArray(L, ',', Items, true);
      if (Items.empty()) continue;
      std::string Id = Items[0];
      const std::size_t Lt = Id.rfind('<');
      if (Lt != std::string::npos) Id = Id.substr(Lt);
      Id = rtl::LowerCase(MimeUnit::ValidateEmail(Id, true));
      for (std::size_t i = 1; i < Items.size(); ++i) {
        const std::size_t Eq = Items[i].find('=');
        if (Eq == std::string::npos) continue;
        // Decoding follows the splitting, so an encoded comma or equals sign in a folder name
        // cannot break the entry apart.
        std::string Key = MimeUnit::URLDecode(Items[i].substr(0, Eq));
        for (char& c : Key)
          if (c == '\\') c = '/';
        if (!rtl::SameText(NormaliseFolder(Key), Folder)) continue;
        // The scan does not stop at a match: of several entries for one folder, the last in the
        // file counts.
        if (Id == User) Found = Items[i].substr(Eq + 1), HaveFound = true;
        if (Id == "anyone") Anyone = Items[i].substr(Eq + 1), HaveAnyone = true;
      }
    }
    if (HaveFound || HaveAnyone) {
      // An entry for the address beats "anyone" on the same folder even when it is the two-quote
      // form that grants nothing. Nearness comes first, though: "anyone" on "inbox/Work" outranks
      // the address's own entry on "inbox".
      ACLRights = HaveFound ? Found : Anyone;
      if (ACLRights == "''") ACLRights.clear();
      break;
    }
    if (Folder == ".") break;
    const std::size_t Slash = Folder.rfind('/');
    Folder = Slash == std::string::npos ? "." : Folder.substr(0, Slash);
  }
  if (StripRightsOnRoot && MailboxInfo.General.Folder.empty()) {
    std::string Kept;
    // On the root of a share "lrswi" shrinks to "ls". Owners have returned above with their full
    // set.
    for (char c : ACLRights)
      if (std::string_view("rwipte").find(c) == std::string_view::npos) Kept += c;
    ACLRights = Kept;
  }
  return true;
}

std::string OutputMailboxParam(std::string_view Folder, char UsedPathDelim, bool HandleSpamfolder) {
  std::string F(Folder);
  if (F.size() >= 5 && rtl::SameText(F.substr(0, 5), "inbox") &&
      (F.size() == 5 || F[5] == UsedPathDelim || F[5] == '*'))
    F.replace(0, 5, "INBOX");
  if (HandleSpamfolder && F == "~spam") F = IMAPUnit::SpamIMAPFolderUTF7;
  // The delimiter is converted last, because the prefix test above still compares with the
  // caller's own one.
  if (UsedPathDelim != '/')
    for (char& c : F)
      if (c == UsedPathDelim) c = '/';
  return F;
}

}  // namespace IMAPShared
// end pending: mailbox information and access lists

// pending: message files of mailbox folders
namespace IMAPUnit {

std::string SpamIMAPFolderUTF7 = "Spam";

std::string IMAPGetFile(std::string_view Path, bool NoFileName, uint32_t Flags, bool POP, bool NoCheck) {
  std::string Suffix;
  if (Flags != 0) {
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "-%08X", static_cast<unsigned>(Flags));
    Suffix = Hex;
  }
  Suffix += POP ? ".tmp" : ".imap";
  if (NoFileName) return std::string(Path) + Suffix;
  // A name that is not in the folder yet.
  for (int Try = 0;; ++Try) {
    const std::string Name = CommandUnit::GetFileName(Path, {}, NoCheck) + Suffix;
    // The check covers the name with its suffix. After 100 taken names the next one is returned
    // unchecked, which bounds the loop.
    if (Try >= 100 || !FileUnit::FileExistsUTF8(Name, false)) return Name;
  }
}

}  // namespace IMAPUnit
// end pending: message files of mailbox folders


