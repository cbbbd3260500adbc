/*
 * Keeps the access lists of shared mailbox folders: it reads them from text, answers which rights
 * a user has on a folder, and writes changed lists back. ACLToHash turns a file into a two-level
 * table, and GetACLRightString looks a folder and user up in it through GetACLRightFromHash.
 * UpdatePublicACL reads, changes one entry and writes through HashToACL. Table values are the
 * rights bits plus one, so an entry that grants nothing (1) stays distinct from a missing one (0).
 * Code that stores a value must add the one, and code that reads it must take it off.
 */
#include "messaging/IMAPSharedACL.h"

#include <algorithm>
#include <fstream>

#include "Components/Lib/Base64.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/ServicesFuncUnit.h"
#include "core/SmallFilesCacheUnit.h"
#include "groupware/CalendarCore.h"
#include "messaging/IMAPUnit.h"
#include "messaging/POP3Main.h"
#include "platform/rtl/SysUtils.h"

namespace IMAPShared {

namespace {

constexpr std::array<uint32_t, 256> MakeCharToRights() {
  std::array<uint32_t, 256> T{};
  for (size_t I = 0; I < BitToCharsTable.size(); ++I)
    T[static_cast<uint8_t>(BitToCharsTable[I])] = 1u << I;
  return T;
}

// Folds A to Z only and leaves other bytes alone, so UTF-8 sequences stay intact and the result
// does not depend on a locale. Identifiers are used as table keys in this form.
std::string LowerAscii(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return R;
}

bool HasChar(std::string_view S, char C) { return S.find(C) != std::string_view::npos; }

/// Removes the rights of Mask from Rights.
uint32_t Without(uint32_t Rights, std::string_view Letters) { return Rights & ~RightsToNum(Letters); }

/// Reads at most `MaxACLFileSize` bytes of FileName; empty when missing.
std::string ReadACLFile(std::string_view FileName) {
  std::ifstream In{std::string(FileName), std::ios::binary};
  if (!In) return {};
  std::string Data(MaxACLFileSize, '\0');
  In.read(Data.data(), static_cast<std::streamsize>(Data.size()));
  // A shorter file ends the read early; without this cut the text would carry zero bytes up to the
  // limit.
  Data.resize(static_cast<size_t>(In.gcount()));
  return Data;
}

// The name must be the whole last path component, in either case: "x/ACL.DAT" matches,
// "x/myacl.dat" does not.
bool EndsWithACLName(std::string_view FileName) {
  return FileName.size() >= 7 && rtl::SameText(FileName.substr(FileName.size() - 7), "acl.dat") &&
         (FileName.size() == 7 || FileName[FileName.size() - 8] == '/');
}

/// Whether an identifier written alone would be split when read back.
bool NeedsBrackets(std::string_view User) {
  // The cast keeps bytes above 127 from being negative on platforms with signed char, where they
  // would count as blanks.
  for (char C : User)
    if (static_cast<uint8_t>(C) <= 32 || C == '<' || C == '>') return true;
  return false;
}

}  // namespace

const std::array<uint32_t, 256> CharToRightsTable = MakeCharToRights();

// ---- Rights ---------------------------------------------------------------------------

uint32_t RightsToNum(std::string_view Letters) {
  // Letters combine by OR, so order and repeats do not matter and unknown letters add nothing. The
  // result is the bare bit set, without the plus one of the tables.
  uint32_t R = 0;
  for (char C : Letters) R |= CharToRightsTable[static_cast<uint8_t>(C)];
  return R;
}

std::string NumToRights(uint32_t Rights, bool Inherited_) {
  std::string R;
  for (int I = 0; I < ACLRightsCount; ++I)
    if (Rights & (1u << I)) R += BitToCharsTable[static_cast<size_t>(I)];
  // The digit 8 marks rights that came from a parent folder; it is a marker beside the letters,
  // not one of the rights bits.
  if (Inherited_) R += '8';
  return R;
}

// Keeps the combined letters d and c in step with their parts, in both directions: "let" becomes
// "letd", and "ld" becomes "ldet". One part alone, as in "le", adds nothing. New letters go to the
// end, so they can follow a trailing 8.
std::string UpdateVirtualRights(std::string_view Letters) {
  std::string R(Letters);
  const auto Rule = [&R](char Virtual, char A, char B) {
    if (!HasChar(R, Virtual) && HasChar(R, A) && HasChar(R, B)) R += Virtual;
    if (HasChar(R, Virtual)) {
      if (!HasChar(R, A)) R += A;
      if (!HasChar(R, B)) R += B;
    }
  };
  Rule('d', 'e', 't');
  Rule('c', 'k', 'x');
  return R;
}

// ---- Identifiers ------------------------------------------------------------------------

std::string FormatACLAuthString(std::string_view User, std::string_view Name, bool Compact) {
  // The compact form encodes the name in Base64, so blanks or brackets in it cannot disturb the
  // text; ParseAClAuthString reads the other two forms.
  if (Compact) return std::string(User) + "/" + Base64::Base64Encode(Name);
  if (Name.empty()) return std::string(User);
  return std::string(Name) + " <" + std::string(User) + ">";
}

void ParseAClAuthString(std::string_view Part, std::string& User, std::string& Name) {
  const std::string S = rtl::Trim(Part);
  Name.clear();
  // The last '<' is preferred, and the last blank only serves when there is none, so a display
  // name may itself hold blanks. With neither, the whole text is the identifier and Name stays
  // empty.
  size_t Pos = S.rfind('<');
  if (Pos == std::string::npos) Pos = S.rfind(' ');
  if (Pos == std::string::npos) {
    User = LowerAscii(S);
    return;
  }
  User = LowerAscii(rtl::Trim(MimeUnit::ValidateEmail(rtl::Trim(std::string_view(S).substr(Pos)), true)));
  std::string N = rtl::Trim(std::string_view(S).substr(0, Pos));
  // Quotes go before the decoding, so a quote that belongs to the name and was written as %22
  // survives.
  std::erase(N, '"');
  Name = MimeUnit::URLDecode(N);
}

// ---- Access tables ------------------------------------------------------------------------

bool HashOfHashSet(TACLTable* Table, std::string_view Key1, std::string_view Key2, uint32_t Value) {
  if (!Table) return false;
  Table->GetOrAdd(Key1).Set(Key2, Value);
  return true;
}

// Returns the stored value, still with the plus one; 0 means that the table, the outer key or the
// inner key is missing.
uint32_t HashOfHashGet(const TACLTable* Table, std::string_view Key1, std::string_view Key2) {
  if (!Table) return 0;
  const TACLEntries* Inner = Table->Get(Key1);
  if (!Inner) return 0;
  const uint32_t* V = Inner->Get(Key2);
  return V ? *V : 0;
}

// Swaps the two key levels, turning folder → user into user → folder or back. An outer key without
// entries has nothing to carry over and disappears.
std::unique_ptr<TACLTable> RevertHashOfHash(const TACLTable& Table) {
  auto R = std::make_unique<TACLTable>();
  for (const auto& [Key1, Inner] : Table)
    for (const auto& [Key2, Value] : Inner) R->GetOrAdd(Key2).Set(Key1, Value);
  return R;
}

void ACLTextToHash(std::string_view Text, TACLTable& Table, bool FolderBased, TACLNames* Names) {
  if (Text.size() > MaxACLFileSize) Text = Text.substr(0, MaxACLFileSize);
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) End = Text.size();
    const std::string_view Raw = Text.substr(Start, End - Start);
    Start = End + 1;
    if (Raw.size() > MaxACLLineLength) continue;
    std::string Line = rtl::Trim(Raw);
    if (Line.empty()) continue;
    // Both separators are accepted by mapping one to the other before the split.
    std::replace(Line.begin(), Line.end(), ';', ',');
    StringUnit::TAnsiStringArray Items;
    StringUnit::CreateStringArray(Line, ',', Items, true);
    if (Items.empty()) continue;
    std::string User, Name;
    ParseAClAuthString(Items[0], User, Name);
    if (User.empty()) continue;
    if (!Name.empty() && Names) Names->Set(User, Name);
    for (size_t I = 1; I < Items.size(); ++I) {
      const size_t Eq = Items[I].find('=');
      if (Eq == std::string::npos) continue;
      // Decoding comes after the split at commas and '=', so a folder name may contain either in
      // encoded form.
      std::string Folder = MimeUnit::URLDecode(std::string_view(Items[I]).substr(0, Eq));
      std::replace(Folder.begin(), Folder.end(), '\\', '/');
      if (Folder.empty()) continue;
      // The plus one keeps "inbox=" as 1, an explicit entry without rights that stops the fallback
      // to groups and "anyone" in GetACLRightFromHash.
      const uint32_t Value = RightsToNum(std::string_view(Items[I]).substr(Eq + 1)) + 1;
      if (FolderBased)
        HashOfHashSet(&Table, Folder, User, Value);
      else
        HashOfHashSet(&Table, User, Folder, Value);
    }
  }
}

std::string HashToACLText(const TACLTable& Table, bool FolderBased, const TACLNames* Names) {
  std::unique_ptr<TACLTable> Reverted;
  const TACLTable* ById = &Table;
  // The file has one line per user, so a table keyed by folder is turned round first. Folders left
  // without users therefore vanish from the text.
  if (FolderBased) {
    Reverted = RevertHashOfHash(Table);
    ById = Reverted.get();
  }
  std::string Text;
  for (const auto& [User, Folders] : *ById) {
    const std::string* Name = Names ? Names->Get(User) : nullptr;
    // In angle brackets the reader drops one trailing dot: it gets one more.
    const std::string Bracketed = User.ends_with('.') ? User + "." : User;
    if (Name && !Name->empty())
      Text += FormatACLAuthString(Bracketed, MimeUnit::URLEncode(*Name), false);
    else if (NeedsBrackets(User))
      Text += "<" + Bracketed + ">";  // read back whole, not split at a blank
    else
      Text += User;
    // Value - 1 is unsigned and relies on stored values being at least 1. The round trip through
    // letters writes d and c together with their parts.
    for (const auto& [Folder, Value] : Folders)
      Text += "," + MimeUnit::URLEncode(Folder) + "=" +
              NumToRights(RightsToNum(UpdateVirtualRights(NumToRights(Value - 1, false))), false);
    Text += "\r\n";
  }
  return Text;
}

// The result is never null: an empty file name or a missing file gives an empty table.
// CreateIfNotExists matters only with a cache, where it registers empty content for a file that
// does not exist.
std::unique_ptr<TACLTable> ACLToHash(std::string_view ACLFile, bool FolderBased, TACLNames* Names,
                                     bool CreateIfNotExists) {
  auto Table = std::make_unique<TACLTable>();
  if (ACLFile.empty()) return Table;
  std::string Text;
  if (SmallFilesCacheUnit::TSmallFilesCache* Cache = POP3Main::SmallFilesCache()) {
    if (!Cache->GetFile(ACLFile, Text) && CreateIfNotExists && !FileUnit::FileExistsUTF8(ACLFile, false))
      Cache->AddData(ACLFile, "", 0, SmallFilesCacheUnit::sfcContent, true, false);
  } else {
    Text = ReadACLFile(ACLFile);
  }
  ACLTextToHash(Text, *Table, FolderBased, Names);
  return Table;
}

bool HashToACL(const TACLTable& Table, std::string_view ACLFile, bool FolderBased, const TACLNames* Names) {
  if (ACLFile.empty()) return false;
  const std::string Text = HashToACLText(Table, FolderBased, Names);
  if (SmallFilesCacheUnit::TSmallFilesCache* Cache = POP3Main::SmallFilesCache())
    return Cache->AddFile(ACLFile, Text, true);
  bool Written = false;
  try {
    Written = SystemUnit::SaveStringToFile(Text, ACLFile);
    // The first write may fail because the directory is missing, so it is created and the write
    // tried once more.
    if (!Written) {
      const size_t Slash = ACLFile.rfind('/');
      if (Slash != std::string_view::npos) CommandUnit::ForceDirectories(ACLFile.substr(0, Slash + 1), false);
      Written = SystemUnit::SaveStringToFile(Text, ACLFile);
    }
  } catch (const std::exception&) {
    Written = false;
  }
  // A direct write bypasses the cache of the POP3 service, which could go on serving the old list,
  // so that service is told to drop its copy.
  if (Written && StructureUnit::MailServer.IMAPSmallFilesCacheSize > 0 &&
      ServicesFuncUnit::CurrentServiceType != ServicesFuncUnit::stPOP3 && EndsWithACLName(ACLFile)) {
    // Only the pipe is used: the object holds no files of its own.
    static SmallFilesCacheUnit::TSmallFilesCache Messenger(0, 0, true);
    Messenger.RemoteInvalidate(ServicesFuncUnit::stPOP3, ACLFile);
  }
  return Written;
}

// ---- Folders and rights ------------------------------------------------------------------

std::string ParentFolder(std::string_view Folder, bool StripLastSlash, std::string* CurrentFolder) {
  std::string F(Folder);
  if (StripLastSlash && !F.empty() && F.back() == '/') F.pop_back();
  if (F == ".") {
    if (CurrentFolder) *CurrentFolder = ".";
    return {};
  }
  const size_t Slash = F.rfind('/');
  if (Slash == std::string::npos) {
    if (CurrentFolder) *CurrentFolder = F;
    return ".";
  }
  if (CurrentFolder) *CurrentFolder = rtl::Trim(std::string_view(F).substr(Slash + 1));
  return rtl::Trim(std::string_view(F).substr(0, Slash));
}

// Joins root and folder with exactly one slash between them and drops a final one: "inbox" and
// "work/" give "inbox/work", and an empty folder gives the root itself.
std::string GetACLFoldernameInternal(std::string_view IMAPRoot, std::string_view Folder) {
  std::string R(IMAPRoot);
  if (!R.empty() && R.back() != '/') R += '/';
  R += Folder;
  if (!R.empty() && R.back() == '/') R.pop_back();
  IMAPUnit::CheckIMAPMailboxName(R, false, '/', false);
  return R;
}

std::string GetACLFoldername(const TMailboxInfo& MailboxInfo) {
  return GetACLFoldernameInternal(MailboxInfo.Specific.IMAPRoot, MailboxInfo.General.Folder);
}

// Only the nearest folder with an entry counts; entries further up are not merged in. With entries
// for "inbox" alone, "inbox/a/b" climbs two levels and sets Inherited_. There the user's own entry
// wins, then the first matching group, then "anyone", and last the "*" folder. ExactMatch accepts
// just the user's own entry, though the climb still takes place.
uint32_t GetACLRightFromHash(const TACLTable& Table, std::string_view Folder, std::string_view User,
                             bool& Inherited_, bool ExactMatch, std::string* Group) {
  const std::string Id = LowerAscii(User);
  Inherited_ = false;
  std::string F = Folder.empty() ? std::string(".") : std::string(Folder);
  const TACLEntries* Entry = Table.Get(F);
  while (!Entry) {
    std::string Parent = ParentFolder(F, false);
    if (Parent.empty()) break;
    Inherited_ = true;
    F = std::move(Parent);
    Entry = Table.Get(F);
  }
  const uint32_t* Value = nullptr;
  if (Entry) {
    Value = Entry->Get(Id);
    if (!Value && !ExactMatch) {
      // Groups in the order the file names them.
      for (const auto& [Key, V] : *Entry)
        if (UserGroupsUnit::IsGroupName(Key) &&
            UserGroupsUnit::IsGroupMember(Id, UserGroupsUnit::GetGroupName(Key), true, nullptr)) {
          Value = &V;
          if (Group) *Group = Key;
          break;
        }
    }
    if (!Value && !ExactMatch) Value = Entry->Get("anyone");
  }
  if (!Value && !ExactMatch)
    if (const TACLEntries* Star = Table.Get("*")) {
      Value = Star->Get(Id);
      if (!Value) Value = Star->Get("anyone");
    }
  // Callers get 0 both for no entry and for an entry without rights.
  return Value && *Value > 0 ? *Value - 1 : 0;
}

bool IsSpamMailbox(const TMailboxInfo& MailboxInfo) {
  std::string_view P = MailboxInfo.Specific.FullFolderPath;
  while (!P.empty() && P.back() == '/') P.remove_suffix(1);
  const size_t Slash = P.rfind('/');
  return P.substr(Slash == std::string_view::npos ? 0 : Slash + 1) == "~spam";
}

bool GetACLRightString(const TMailboxInfo& MailboxInfo, std::string_view User, std::string& ACLRights,
                       bool StripRightsonRoot) {
  ACLRights.clear();
  const TGeneralMailboxInfo& G = MailboxInfo.General;
  const TSpecificMailboxInfo& S = MailboxInfo.Specific;
  // This test precedes the owner test, so even the owner gets only "lr" on a virtual read-only
  // folder.
  if (G.SharingType == IMAPUnit::VirtualReadOnlyFolder) {
    ACLRights = "lr";
    return true;
  }
  const bool Spam = IsSpamMailbox(MailboxInfo);
  if (G.SharingType == IMAPUnit::NoSharing || rtl::SameText(User, S.AClOwnerEmail)) {
    ACLRights = Spam ? SpamFolderACLRights : AllACLRights;
    return true;
  }
  std::unique_ptr<TACLTable> Table;
  {
    // The lock covers only the reading; the lookups below work on a table private to this call.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "IMAPShared_2573");
    try {
      Table = ACLToHash(S.ACLFile, true, nullptr, false);
    } catch (const std::exception&) {
      Table.reset();
    }
  }
  if (!Table) return false;
  bool Inherited = false;
  uint32_t Rights = GetACLRightFromHash(*Table, GetACLFoldername(MailboxInfo), User, Inherited, false);
  if (StripRightsonRoot && G.Folder.empty() &&
      (G.SharingType == IMAPUnit::UserSharing ||
       (G.SharingType == IMAPUnit::PublicSharing && (S.IMAPRoot.empty() || G.RootInselectable))))
    Rights = Without(Rights, "rwipte");
  if (Spam) Rights = Without(Rights, "xcd");
  ACLRights = UpdateVirtualRights(NumToRights(Rights, Inherited));
  return true;
}

// A user kept out by the restrictions gets true with empty rights; false means that the access
// list could not be loaded.
bool IMAPGetRightsString(const TMailboxInfo& MailboxInfo, std::string& ACLRights, std::string_view Email,
                         std::string_view Domain, bool StripRightsOnRoot) {
  ACLRights.clear();
  if (MailboxInfo.General.SharingType != IMAPUnit::NoSharing &&
      !CheckRestrictions(MailboxInfo.General, Email, Domain))
    return true;
  return GetACLRightString(MailboxInfo, Email, ACLRights, StripRightsOnRoot);
}

bool CheckRestrictions(const TGeneralMailboxInfo& General, std::string_view Email, std::string_view DomainStr) {
  if (General.SharingType != IMAPUnit::PublicSharing) return true;
  if (rtl::SameText(Email, General.OwnerEmail)) return false;
  const std::string List = rtl::Trim(General.FDomain);
  if (List.empty() || List == "*") return true;
  const std::string Domain = DomainStr.empty() ? std::string(MimeUnit::ExtractDomain(Email)) : std::string(DomainStr);
  StringUnit::TAnsiStringArray Items;
  StringUnit::CreateStringArray(List, ';', Items, true);
  for (const std::string& Item : Items) {
    if (Item.empty()) continue;
    if (UserGroupsUnit::IsGroupName(Item)) {
      if (UserGroupsUnit::IsGroupMember(LowerAscii(Email), UserGroupsUnit::GetGroupName(Item), true, nullptr))
        return true;
    } else if (rtl::SameText(Item, Domain)) {
      return true;
    }
  }
  return false;
}

// Adds or removes the group's entry on the root folder and writes the file only when something
// changed. A group already listed keeps its rights, even if they differ from the default used
// here.
void UpdatePublicACL(std::string_view GroupAlias, std::string_view AclFile, std::string_view IMAPRoot, bool Remove) {
  TACLNames Names;  // kept, so that a rewrite loses no display name
  std::unique_ptr<TACLTable> Table = ACLToHash(AclFile, true, &Names, false);
  const std::string Root = IMAPRoot.empty() ? std::string("inbox") : std::string(IMAPRoot);
  TACLEntries& Entry = Table->GetOrAdd(Root);
  const std::string Id = LowerAscii(UserGroupsUnit::CreateGroupName(GroupAlias));
  const bool Present = Entry.Get(Id) != nullptr;
  if (!Present && !Remove) {
    Entry.Set(Id, GWRightToIMAPRightLowLevel(CalendarCore::RightsValue(0)) + 1);
    HashToACL(*Table, AclFile, true, &Names);
  } else if (Present && Remove) {
    Entry.Delete(Id);
    HashToACL(*Table, AclFile, true, &Names);
  }
}

// One groupware bit can grant several letters, and letters can overlap: 8 gives t and e, 2048
// gives e alone, and 96 (32 + 64) gives l and r. Bits outside the table are ignored. The result
// lacks the plus one, which the caller adds before storing it.
uint32_t GWRightToIMAPRightLowLevel(uint32_t GWRights) {
  struct TMap {
    uint32_t GW;
    std::string_view IMAP;
  };
  static constexpr TMap Table[] = {{2, "ip"},  {16, "ws"}, {8, "te"},  {32, "l"},   {64, "r"},  {128, "k"},
                                   {256, "x"}, {4, "a"},   {512, "s"}, {1024, "p"}, {2048, "e"}};
  uint32_t R = 0;
  for (const TMap& M : Table)
    if (GWRights & M.GW) R |= RightsToNum(M.IMAP);
  return R;
}

bool GWSharingEnabled(const StructureUnit::TUserSetting& User) {
  if (StructureUnit::MailServer.GroupwareState != 0) return false;
  // Only ordinary user accounts are checked against their domain's service access; other account
  // kinds pass once the groupware state is 0.
  if (User.Attribute != StructureUnit::aaUser) return true;
  const std::string Domain = MimeUnit::ExtractDomain(AccountUnit::GetPrimaryEmail(User));
  return AccountUnit::CheckDomainServiceAccess(&User, Domain, AccountUnit::catGW, nullptr);
}

}  // namespace IMAPShared
