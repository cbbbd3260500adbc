// User groups: member files, their expansion and their edits.
#include "accounts/UserGroupsUnit.h"

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountListCache.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/AccountUnitGroupware.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/ServicesFuncUnit.h"
#include "core/SmallFilesCacheUnit.h"
#include "platform/rtl/SysUtils.h"

namespace UserGroupsUnit {

// When set, member files are read and written through this cache; when null, they go straight to
// disk. Each user loads the pointer once into a local, so that its test and its use see the same
// value.
std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> SmallFilesCache{nullptr};

namespace {

using AnsiStringsUnit::TAnsiStringList;
using ObjectCollection::THashObjectCollection;
using StructureUnit::TUserSetting;

std::string Lower(std::string_view S) { return rtl::LowerCase(S); }
std::string TrimS(std::string_view S) { return rtl::Trim(S); }

/// The N-th (0-based) ";"-item of S, untrimmed; empty when there is none.
std::string ItemOf(std::string_view S, size_t N) {
  size_t Start = 0;
  for (size_t I = 0; I < N; ++I) {
    const size_t P = S.find(';', Start);
    if (P == std::string_view::npos) return {};
    Start = P + 1;
  }
  const size_t End = S.find(';', Start);
  return std::string(S.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
}

/// The text after the first ";" of S (empty without one).
std::string AfterFirstItem(std::string_view S) {
  const size_t P = S.find(';');
  return P == std::string_view::npos ? std::string() : std::string(S.substr(P + 1));
}

std::string DomainOf(std::string_view Address) {
  const size_t At = Address.find('@');
  return At == std::string_view::npos ? std::string() : Lower(Address.substr(At + 1));
}

/// Reduces "Name <address>" to the address.
std::string BareAddress(std::string_view Item) {
  if (Item.find('<') == std::string_view::npos) return std::string(Item);
  return TrimS(MimeUnit::ValidateEmail(Item, true));
}

/// Reads a member file (cache or disk); empty when it can not be read.
std::string ReadMemberFile(const std::string& FileName) {
  // Errors end up as an empty list here, which suits expansion but not edits; those use
  // `ReadMemberFileForEdit`.
  if (FileName.empty()) return {};
  try {
    if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load()) {
      std::string Data;
      if (!C->GetFile(FileName, Data)) return {};
      return Data;
    }
    return SystemUnit::LoadFileToString(FileName);
  } catch (const std::exception&) {
    return {};
  }
}

/// Reads a member file for an edit into Text. False when the file exists
/// but could not be read whole (an edit must not write back a list that
/// lost its members); a missing file gives an empty Text and true.
bool ReadMemberFileForEdit(const std::string& FileName, std::string& Text) {
  Text.clear();
  try {
    bool Err = false;
    if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load()) {
      // A failed cache read does not tell a missing file from an unreadable one, so the code falls
      // through to the existence test below, which decides between "start with an empty list" and
      // "refuse the edit".
      if (C->GetFile(FileName, Text, false, &Err)) return true;
      Text.clear();
    } else {
      Text = SystemUnit::LoadFileToString(FileName, false, false, false, &Err);
      if (!Err) return true;
    }
    return !FileUnit::FileExistsUTF8(FileName, false);
  } catch (const std::exception&) {
    return !FileUnit::FileExistsUTF8(FileName, false);
  }
}

/// One edit of a member file at a time in this process.
std::mutex EditCS;

/// The lines of a member file with comments removed, trimmed, empty ones
/// dropped.
std::vector<std::string> MemberLines(const std::string& Text) {
  std::vector<std::string> Out;
  size_t Start = 0;
  // The "<=" lets the last line count even without a line end; an empty Text makes one pass and
  // yields nothing.
  while (Start <= Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = TrimS(StringUnit::CommentString(std::string_view(Text).substr(Start, End - Start), 0));
    if (!Line.empty()) Out.push_back(Line);
    Start = End + 1;
  }
  return Out;
}

void LogGroupLoop(std::string_view Text, std::string_view Group) {
  CommandUnit::DoLog(CommandUnit::ltMaintenance, "SYSTEM", std::string(Text) + ": " + std::string(Group),
                     StructureUnit::ltDebug);
}

bool IsAtomChar(unsigned char C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-/=?^_`{|}~", C) != nullptr && C != 0;
}

/// The group chain extended by a group address (only addresses with "@").
std::string ExtendHierarchy(std::string_view Hierarchy, std::string_view Group) {
  if (Group.find('@') == std::string_view::npos) return std::string(Hierarchy);
  if (Hierarchy.empty()) return std::string(Group);
  return std::string(Hierarchy) + "\\" + std::string(Group);
}

/// Whether Address is a local account whose exclusion flags meet Mask.
bool IsExcluded(std::string_view Address, uint8_t Mask) {
  // Without a mask no account is looked up, which spares one lookup per member line.
  if (Mask == 0) return false;
  TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  if (!AccountUnit::GetLocalAccount(Address, U, true)) return false;
  return U.Attribute == StructureUnit::aaUser && (U.ExcludeFlags & Mask) != 0;
}

/// Step 6: adds one member line.
void AddMemberLine(TAnsiStringList* Members, std::string S, uint32_t Flags, std::string_view DefaultRights,
                   bool GetGroupHierarchy, std::string_view GroupHierarchy) {
  const bool DropOwn = (Flags & gfDropOwnParams) && (Flags & gfGroupAccount);
  if (DropOwn || !DefaultRights.empty()) {
    S = ItemOf(S, 0);
    if (!DefaultRights.empty()) S += ";" + std::string(DefaultRights) + ";";
  }
  if (Flags & gfNormalise) {
    const size_t P = S.find(';');
    const std::string Address = TrimS(MimeUnit::ValidateEmail(S.substr(0, P), true));
    S = P == std::string::npos ? Address : Address + S.substr(P);
  }
  if (!Members) return;
  if (GetGroupHierarchy)
    Members->AddObject(S, new TGroupHierarchy(std::string(GroupHierarchy)));
  else
    Members->Add(S);
}

/// The guard of one top-level expansion: the groups seen and the depth.
struct TExpansion {
  // Set only for a recursive expansion; without recursion it stays null and is not touched.
  THashObjectCollection* Processed = nullptr;
  int Depth = 0;
};

// Declared ahead because this function and `ExpandGuarded` call each other for nested groups.
bool GetGroupMembersInternal(std::string_view Group, TAnsiStringList* Members, std::string_view CheckMember,
                             bool GroupIsFile, bool GroupRecursive, std::string* sRights, uint32_t Flags,
                             std::string_view DefaultRights, bool UsersOnly, TExpansion& X, bool GetGroupHierarchy,
                             std::string_view GroupHierarchy, uint8_t ExcludeMask, bool FirstLevel);

/// The marker value stored for each processed group.
rtl::TObject* ProcessedMarker() {
  // Only its presence under a key matters. It is a static object shared by all entries, so a
  // collection of processed groups must never free its elements.
  static rtl::TObject Marker;
  return &Marker;
}

// Runs one expansion level behind the loop and depth guards. A group stays marked after its
// expansion returns, so it is expanded once even when reached by two paths: if A lists B and C and
// both list D, D's members come in through B alone. A refused group gives false, and the caller
// goes on with its next line.
bool ExpandGuarded(std::string_view Group, TAnsiStringList* Members, std::string_view CheckMember, bool GroupIsFile,
                   bool GroupRecursive, std::string* sRights, uint32_t Flags, std::string_view DefaultRights,
                   bool UsersOnly, TExpansion& X, bool GetGroupHierarchy, std::string_view GroupHierarchy,
                   uint8_t ExcludeMask, bool FirstLevel) {
  if (GroupRecursive) {
    const std::string Key = GroupIsFile ? std::string(Group) : Lower(TrimS(GetGroupName(Group)));
    if (X.Processed->Get(Key)) {
      LogGroupLoop("Group already expanded (groups refer to each other)", Group);
      return false;
    }
    // Depth is 0 for the group asked for, so at most MaxGroupNesting levels are open at once. The
    // test stands before the marking: a group refused for depth can still be expanded later by a
    // shorter path.
    if (X.Depth >= MaxGroupNesting) {
      LogGroupLoop("Group nesting too deep", Group);
      return false;
    }
    X.Processed->Add(Key, ProcessedMarker());
  }
  ++X.Depth;
  const bool R = GetGroupMembersInternal(Group, Members, CheckMember, GroupIsFile, GroupRecursive, sRights, Flags,
                                         DefaultRights, UsersOnly, X, GetGroupHierarchy, GroupHierarchy, ExcludeMask,
                                         FirstLevel);
  --X.Depth;
  return R;
}

// Works in two modes. With an empty CheckMember it appends members to Members and returns true
// even when there are none; otherwise it adds nothing and returns true at the first line that
// matches. CheckMember must be lower case, because only the member side is lowered in the
// comparisons. A "*" in it makes it a pattern.
bool GetGroupMembersInternal(std::string_view Group, TAnsiStringList* Members, std::string_view CheckMember,
                             bool GroupIsFile, bool GroupRecursive, std::string* sRights, uint32_t Flags,
                             std::string_view DefaultRights, bool UsersOnly, TExpansion& X, bool GetGroupHierarchy,
                             std::string_view GroupHierarchy, uint8_t ExcludeMask, bool FirstLevel) {
  const bool Check = !CheckMember.empty();
  const bool FMatch = CheckMember.find('*') != std::string_view::npos;
  const std::string CheckDomain =
      !Check ? std::string() : IsGroupName(CheckMember) ? Lower(GetGroupName(CheckMember)) : DomainOf(CheckMember);
  bool Result = !Check;
  const std::string GroupName = GroupIsFile ? std::string(Group) : TrimS(GetGroupName(Group));

  std::string FileName;
  if (GroupIsFile) {
    FileName = GroupName;
  } else {
    TUserSetting U;
    std::memset(static_cast<void*>(&U), 0, sizeof U);
    FileName = GetGroupFilename(GroupName, U, false);
    // No member file leaves three cases: an empty name, a name without "@" that stands for a whole
    // domain, and an address, which yields a member only under gfLocalGroupMember and only when
    // its domain is local.
    if (FileName.empty()) {
      if (GroupName.empty()) return Result;
      if (GroupName.find('@') == std::string::npos) {
        if (Check) return rtl::SameText(GroupName, CheckDomain);
        GetDomainMembers(GroupName, Members, dlDomain, DefaultRights, UsersOnly, Flags, ExcludeMask, FirstLevel);
        return Result;
      }
      if ((Flags & gfLocalGroupMember) && DomainUnit::IsLocalDomain(DomainOf(GroupName), false)) {
        if (Check) return Lower(GroupName) == CheckMember;
        AddMemberLine(Members, GroupName, Flags, DefaultRights, GetGroupHierarchy, GroupHierarchy);
        return true;
      }
      return Result;
    }
    // Marks the list as belonging to a group or resource account; gfDropOwnParams has an effect
    // only together with this mark, so mailing lists keep their members' parameters.
    if (U.Attribute == StructureUnit::aaGroup || U.Attribute == StructureUnit::aaResource) Flags |= gfGroupAccount;
  }

  const bool DropOwn = (Flags & gfDropOwnParams) && (Flags & gfGroupAccount);
  // The file is read and split completely before any nested group is opened, so no file stays open
  // during the recursion.
  for (const std::string& Line : MemberLines(ReadMemberFile(FileName))) {
    const std::string Item = BareAddress(TrimS(ItemOf(Line, 0)));
    if (Item.empty()) continue;
    const std::string LineRights = ItemOf(Line, 1);
    // With gfBracketsPlain a bracketed item is handled like an ordinary address: it is listed or
    // compared as text and never expanded.
    const bool Bracketed = IsGroupName(Item) && !(Flags & gfBracketsPlain);
    bool Hit = false;
    if (Bracketed && Item.find('@') == std::string::npos) {
      // A whole domain.
      const std::string Domain = TrimS(GetGroupName(Item));
      if (Check) {
        Hit = rtl::SameText(Domain, CheckDomain);
      } else {
        // When own parameters are dropped, the default rights replace the line's rights even if
        // they are empty. The call passes FirstLevel as false, so accounts meeting ExcludeMask are
        // left out of a domain named inside a list.
        const std::string Rights = (DropOwn || !DefaultRights.empty()) ? std::string(DefaultRights) : LineRights;
        GetDomainMembers(Domain, Members, dlDomain, Rights, UsersOnly, Flags, ExcludeMask, false);
      }
    } else if (Bracketed) {
      const std::string Nested = TrimS(GetGroupName(Item));
      // A group listing itself is skipped, so that it does not appear as its own member; without
      // recursion there is no processed list to catch this.
      if (!GroupIsFile && rtl::SameText(Nested, GroupName)) continue;
      // A pattern is not searched for inside nested groups; it is matched against their names
      // further down.
      if (GroupRecursive && !FMatch) {
        const std::string Hierarchy = ExtendHierarchy(GroupHierarchy, Nested);
        // The rights on the nested group's line become the default rights of its members.
        // gfGroupAccount is cleared because the nested call sets it again from the nested account.
        // sRights is null there: on a hit this level reports the rights instead, from its own
        // defaults or from the group's line.
        if (!(Flags & gfFollowFiles)) {
          Hit = ExpandGuarded(Item, Members, CheckMember, false, true, nullptr, Flags & ~gfGroupAccount, LineRights,
                              UsersOnly, X, GetGroupHierarchy, Hierarchy, ExcludeMask, false);
        } else {
          TUserSetting NU;
          std::memset(static_cast<void*>(&NU), 0, sizeof NU);
          const std::string NestedFile = GetGroupFilename(Nested, NU, false);
          // A group whose GroupwareFlags have this bit set stays a single member under its address
          // instead of being replaced by its members.
          if (NU.Attribute == StructureUnit::aaGroup && !NestedFile.empty() && (NU.GroupwareFlags & 4)) {
            if (Check)
              Hit = Lower(Nested) == CheckMember;
            else
              AddMemberLine(Members, Nested, Flags, DefaultRights, GetGroupHierarchy, GroupHierarchy);
          } else if (!NestedFile.empty()) {
            // Expanding by file name skips the account lookup in the nested call, so
            // gfGroupAccount has to be passed along here. A nested name that has no member file
            // adds nothing.
            Hit = ExpandGuarded(NestedFile, Members, CheckMember, true, true, nullptr, Flags | gfGroupAccount,
                                LineRights, UsersOnly, X, GetGroupHierarchy, Hierarchy, ExcludeMask, false);
          }
        }
        // While collecting, true from the nested call means that it finished, not that a member
        // was found.
        if (!Check) Hit = false;
      } else if (Check) {
        // Reached without recursion or with a pattern: the nested group counts as a member under
        // its own name, which lets a caller ask whether one group is listed in another.
        Hit = StringUnit::MatchStrings(Lower(Nested), CheckMember, true);
      } else {
        AddMemberLine(Members, Line, Flags, DefaultRights, GetGroupHierarchy, GroupHierarchy);
      }
    } else if (!Check) {
      // The exclusion mask spares addresses written directly in the list that was asked for and
      // applies to those brought in through nested groups.
      if (!FirstLevel && IsExcluded(Item, ExcludeMask)) continue;
      AddMemberLine(Members, Line, Flags, DefaultRights, GetGroupHierarchy, GroupHierarchy);
    } else {
      Hit = FMatch ? StringUnit::MatchStrings(Lower(Item), CheckMember, true) : Lower(Item) == CheckMember;
    }
    if (Check && Hit) {
      if (sRights) *sRights = !DefaultRights.empty() ? std::string(DefaultRights) : LineRights;
      return true;
    }
  }
  return Result;
}

}  // namespace

// ---- Names ----------------------------------------------------------------------------------

std::string GetGroupName(std::string_view Group) {
  const size_t Open = Group.find('[');
  if (Open == std::string_view::npos) return std::string(Group);
  const size_t Close = Group.find(']', Open + 1);
  return std::string(Group.substr(Open + 1, Close == std::string_view::npos ? std::string_view::npos : Close - Open - 1));
}

// A lone "[" is no group name since it also has to end in "]", while "[]" is one, with an empty
// name.
bool IsGroupName(std::string_view Member) { return !Member.empty() && Member.front() == '[' && Member.back() == ']'; }

std::string CreateGroupName(std::string_view Group) { return "[" + std::string(Group) + "]"; }

// With UserSettingGiven the record in User is the input; without it the account is looked up and
// User is filled for the caller, who can read its Attribute even when the result is empty.
std::string GetGroupFilename(std::string_view Group, TUserSetting& User, bool UserSettingGiven) {
  if (!UserSettingGiven) {
    const std::string Name = TrimS(GetGroupName(Group));
    if (Name.empty() || !AccountUnit::GetLocalAccount(Name, User, true)) return {};
  }
  std::string File;
  switch (User.Attribute) {
    case StructureUnit::aaMailingList:
    case StructureUnit::aaListServer:
    case StructureUnit::aaGroup:
      // The two list kinds have a member file only when SendAllLists is alListFile; a group is not
      // subject to that test.
      if (User.Attribute != StructureUnit::aaGroup && User.SendAllLists != StructureUnit::alListFile) return {};
      File = User.MailingListFile.View();
      break;
    case StructureUnit::aaResource:
      File = User.ResourceOrganizersFile.View();
      break;
    default:
      return {};
  }
  File = TrimS(StructureUnit::GetMainAlias(File));
  if (File.empty()) return {};
  // Member files live in the configuration folder: a record naming a file
  // elsewhere (a full path outside it, a ".." step) has no member file.
  return CommandUnit::GetContainedFilePath(File);
}

// ---- Expansion ------------------------------------------------------------------------------

bool GetGroupMembers(std::string_view Group, TAnsiStringList* Members, std::string_view CheckMember, bool GroupIsFile,
                     bool GroupRecursive, std::string* sRights, uint32_t Flags, std::string_view DefaultRights,
                     bool UsersOnly, THashObjectCollection* ProcessedGroups, bool GetGroupHierarchy,
                     std::string_view GroupHierarchy, uint8_t ExcludeMask, bool FirstLevel) {
  // An exception is logged and gives false. Members is filled as the expansion goes, so it may
  // then hold part of the list.
  try {
    std::unique_ptr<THashObjectCollection> Own;
    TExpansion X;
    if (GroupRecursive) {
      // A caller can pass its own collection to keep groups from being expanded again over several
      // calls; otherwise each call starts with an empty one. The depth count starts anew either
      // way.
      if (!ProcessedGroups) {
        Own = std::make_unique<THashObjectCollection>();
        ProcessedGroups = Own.get();
      }
      X.Processed = ProcessedGroups;
    }
    return ExpandGuarded(Group, Members, CheckMember, GroupIsFile, GroupRecursive, sRights, Flags, DefaultRights,
                         UsersOnly, X, GetGroupHierarchy, GroupHierarchy, ExcludeMask, FirstLevel);
  } catch (const std::exception& E) {
    CommandUnit::DoLog(CommandUnit::ltMaintenance, "SYSTEM", E, StructureUnit::ltDebug);
    return false;
  }
}

bool GetDomainMembers(std::string_view Domain, TAnsiStringList* Members, TDomainListUsers List,
                      std::string_view DefaultRights, bool UsersOnly, uint32_t Flags, uint8_t ExcludeMask,
                      bool FirstLevel) {
  std::vector<std::string> Domains;
  // For the other list kinds the Domain argument is ignored and the configured domains are walked
  // instead.
  if (List == dlDomain) {
    Domains.push_back(Lower(TrimS(Domain)));
  } else {
    for (int32_t I = 0; I < DomainUnit::MailServerDomains(); ++I) Domains.push_back(DomainUnit::MailServerDomain(I));
  }
  for (const std::string& D : Domains) {
    if (D.empty()) continue;
    StructureUnit::TUserInfo Info;
    if (!AccountUnit::InitAccounts(D, Info, UsersOnly ? "U_Type = 0" : "", 0, true, 0, true)) continue;
    // NextAccount returns true at the end of the list, hence the negation. `DoneAccounts` is
    // paired with a successful `InitAccounts`, so the loop must be left through its condition and
    // not by a return.
    while (!AccountUnit::NextAccount(Info)) {
      const TUserSetting& U = Info.User;
      // The type is tested again on the record although the query asks for it, together with the
      // states that keep a user out: exclusion bit 1, disabled receiving and tarpit.
      if (UsersOnly && (U.Attribute != StructureUnit::aaUser || (U.ExcludeFlags & 1) ||
                        U.AccountDisabled == StructureUnit::usDisabledReceive ||
                        U.AccountDisabled == StructureUnit::usTarpit))
        continue;
      std::string S = TrimS(StructureUnit::GetMainAlias(U.Alias.View())) + "@" + D;
      if (U.Attribute == StructureUnit::aaUser) {
        const std::string Name = TrimS(ItemOf(U.Name.View(), 0));
        if (!Name.empty()) {
          bool Plain = true;
          for (unsigned char C : Name)
            if (!IsAtomChar(C)) Plain = false;
          S = (Plain ? Name : "\"" + Name + "\"") + " <" + S + ">";
        }
      }
      if (List == dlDomainAdmins && !(U.Attribute == StructureUnit::aaUser && U.DomainAdminType == 1)) continue;
      if (List == dlAdmins && !(U.Attribute == StructureUnit::aaUser && U.Properties.Admin)) continue;
      if (!FirstLevel && ExcludeMask != 0 && U.Attribute == StructureUnit::aaUser && (U.ExcludeFlags & ExcludeMask))
        continue;
      if (!DefaultRights.empty()) S += ";" + std::string(DefaultRights);
      // Takes the display name added above off again and keeps the rights after the first ";".
      if (Flags & gfNormalise) {
        const size_t P = S.find(';');
        const std::string Address = TrimS(MimeUnit::ValidateEmail(S.substr(0, P), true));
        S = P == std::string::npos ? Address : Address + S.substr(P);
      }
      if (Members) Members->Add(S);
    }
    AccountUnit::DoneAccounts(Info);
  }
  return true;
}

bool IsGroupMember(std::string_view User, std::string_view Group, bool GroupRecursive, std::string* sRights) {
  // Cleared first, so the caller finds empty rights when the answer is false.
  if (sRights) sRights->clear();
  std::string Address = Lower(TrimS(MimeUnit::ValidateEmail(TrimS(User), true)));
  if (Address.empty()) return false;
  TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  // Member lines are compared as text, so an address that belongs to a local account is first
  // turned into the account's true address. An outside address is used as given and can still be a
  // member.
  if (Address.find('@') != std::string::npos && AccountUnit::GetLocalAccount(Address, U, true))
    Address = Lower(AccountUnit::GetTrueEmail(U));
  return GetGroupMembers(Group, nullptr, Address, false, GroupRecursive, sRights, 0, {}, true, nullptr, false, {}, 0,
                         true);
}

// Each group item gets its own processed list, so someone who is in two of the listed groups is
// added twice. When collecting, the result tells whether a group expansion succeeded; a list of
// plain addresses alone fills Members and returns false.
bool GetGroupArrMembers(const AnsiStringsUnit::TAnsiStrings& Arr, TAnsiStringList* Members,
                        std::string_view CheckMember, bool UsersOnly, uint32_t Flags, bool GetGroupHierarchy,
                        uint8_t ExcludeMask) {
  const bool Check = !CheckMember.empty();
  bool Result = false;
  for (int I = 0; I < Arr.Count(); ++I) {
    std::string Item = TrimS(Arr.Get(I));
    if (Item.empty()) continue;
    // A bare "example.com" becomes "[example.com]" and so stands for the whole domain, unless
    // gfBareNames is set.
    if (!(Flags & gfBareNames) && !IsGroupName(Item) && Item.find('@') == std::string::npos)
      Item = CreateGroupName(Item);
    if (IsGroupName(Item)) {
      // The call stands left of "|| Result" on purpose: the other way round, a first success would
      // skip the expansion of later groups.
      Result = GetGroupMembers(Item, Members, CheckMember, false, true, nullptr, Flags, {}, UsersOnly, nullptr,
                               GetGroupHierarchy, {}, ExcludeMask, true) ||
               Result;
    } else if (Check) {
      // Compared exactly, so both sides must already be in the same case; `IsGroupListMember`
      // lowers the whole list for this.
      Result = Item == CheckMember || Result;
    } else if (Members) {
      Members->Add(Item);
    }
    if (Check && Result) break;
  }
  return Result;
}

bool GetGroupListMembers(std::string_view List, TAnsiStringList* Members, std::string_view CheckMember,
                         bool UsersOnly, uint32_t Flags, bool GetGroupHierarchy, uint8_t ExcludeMask) {
  TAnsiStringList Arr;
  size_t Start = 0;
  // Empty items, such as the one after a trailing ";", are passed on and skipped in
  // `GetGroupArrMembers`.
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string_view::npos) End = List.size();
    Arr.Add(std::string(List.substr(Start, End - Start)));
    Start = End + 1;
  }
  return GetGroupArrMembers(Arr, Members, CheckMember, UsersOnly, Flags, GetGroupHierarchy, ExcludeMask);
}

bool IsGroupListMember(std::string_view User, std::string_view List) {
  // The address is only cleaned and lowered here; it is not resolved to the true address of an
  // account as in `IsGroupMember`.
  const std::string Address = Lower(TrimS(MimeUnit::ValidateEmail(TrimS(User), true)));
  if (Address.empty()) return false;
  return GetGroupListMembers(Lower(List), nullptr, Address, false, 0, false, 0);
}

std::string GetUserGroups(std::string_view User, bool Lists, bool NoCRLF, TAnsiStringList* AliasesList,
                          TAnsiStringList* DomainsList) {
  const StructureUnit::TAliasAttribute Kind = Lists ? StructureUnit::aaMailingList : StructureUnit::aaGroup;
  std::vector<std::string> Domains;
  if (StructureUnit::MailServer.Config.EventLog.DBSetting == StructureUnit::dbDB && !AccountUnit::AccountCache) {
    // With accounts in the database and no account cache, one pass with an empty domain replaces
    // the pass per domain; the domain of each group is then taken from the record.
    Domains.emplace_back();
  } else {
    for (int32_t I = 0; I < DomainUnit::MailServerDomains(); ++I) Domains.push_back(DomainUnit::MailServerDomain(I));
  }
  std::vector<std::string> Hits;
  const std::string Query = "U_Type = " + std::to_string(static_cast<int>(Kind));
  for (const std::string& D : Domains) {
    StructureUnit::TUserInfo Info;
    if (!AccountUnit::InitAccounts(D, Info, Query, 0, false, 0, true)) continue;
    while (!AccountUnit::NextAccount(Info)) {
      const TUserSetting& G = Info.User;
      if (G.Attribute != Kind) continue;
      if (Lists && G.SendAllLists != StructureUnit::alListFile) continue;
      const std::string GroupDomain = D.empty() ? Lower(std::string(Info.Domain.View())) : D;
      const std::string Address = TrimS(StructureUnit::GetMainAlias(G.Alias.View())) + "@" + GroupDomain;
      std::string Rights;
      // Asked without recursion, so a user who belongs only through a nested group is not
      // reported, while a whole-domain line does count.
      if (!IsGroupMember(User, Address, false, &Rights)) continue;
      Hits.push_back(Address + ";" + Rights);
      // The two lists are filled in step, so the same index names the alias and the domain of one
      // group; giving only one of them fills neither.
      if (AliasesList && DomainsList) {
        AliasesList->Add(std::string(G.Alias.View()));
        DomainsList->Add(GroupDomain);
      }
    }
    AccountUnit::DoneAccounts(Info);
  }
  std::string Out;
  for (const std::string& H : Hits) {
    Out += H;
    if (!NoCRLF) Out += "\r\n";
  }
  return Out;
}

// ---- Edits ----------------------------------------------------------------------------------

std::string ReplaceUser(std::string_view User, std::string_view Replace) {
  if (Replace.empty()) return std::string(User);
  if (Replace.find('*') != std::string_view::npos && !User.empty()) {
    const size_t At = User.find('@');
    const size_t RAt = Replace.find('@');
    const std::string_view Local = User.substr(0, At);
    const std::string_view Domain = RAt == std::string_view::npos ? std::string_view() : Replace.substr(RAt + 1);
    return std::string(Local) + "@" + std::string(Domain);
  }
  return std::string(Replace);
}

std::string MergeParams(std::string_view OldP, std::string_view NewP) {
  if (OldP.empty()) return std::string(NewP);
  if (NewP.empty()) return std::string(OldP);
  auto Split = [](std::string_view S) {
    std::vector<std::string> V;
    size_t Start = 0;
    while (Start <= S.size()) {
      size_t End = S.find(';', Start);
      if (End == std::string_view::npos) End = S.size();
      V.emplace_back(S.substr(Start, End - Start));
      Start = End + 1;
    }
    return V;
  };
  std::vector<std::string> Old = Split(OldP);
  const std::vector<std::string> New = Split(NewP);
  // Items are merged by position and the longer list sets the length: old "r;x;y" with new "lr"
  // gives "lr;x;y". An empty new item also overwrites, so old "a;b" with new ";c" gives ";c".
  if (New.size() > Old.size()) Old.resize(New.size());
  for (size_t I = 0; I < New.size(); ++I) Old[I] = New[I];
  std::string Out;
  for (size_t I = 0; I < Old.size(); ++I) {
    if (I) Out += ";";
    Out += Old[I];
  }
  return Out;
}

bool AddItem(AnsiStringsUnit::TAnsiStrings& List, std::string_view User, std::string_view Params, bool IsGroup) {
  std::string S = IsGroup ? CreateGroupName(User) : std::string(User);
  if (!Params.empty()) S += ";" + std::string(Params);
  List.Add(S);
  return true;
}

// Removes, replaces or adds a member, depending on Remove and Replace. The order is to find the
// file, read it, edit the lines, write it back, and only then announce the change, so a failed
// read or write returns false before anything is announced.
bool AddGroupMember(std::string_view User, std::string_view Group, bool Remove, std::string_view Replace,
                    std::string_view Rights) {
  TUserSetting G;
  std::memset(static_cast<void*>(&G), 0, sizeof G);
  std::string GroupDomain;
  const std::string GroupName = TrimS(GetGroupName(Group));
  if (GroupName.empty() || !AccountUnit::GetLocalAccount(GroupName, G, true, &GroupDomain)) return false;
  const std::string FileName = GetGroupFilename(GroupName, G, true);
  if (FileName.empty()) return false;

  // Held from the read through the write; otherwise two edits of the same list could both start
  // from the old text and the later write would lose the earlier one.
  std::lock_guard<std::mutex> EditLock(EditCS);
  TAnsiStringList List;
  {
    std::string Text;
    if (!ReadMemberFileForEdit(FileName, Text)) {
      CommandUnit::DoLog(CommandUnit::ltMaintenance, "SYSTEM", "Member file could not be read, not changed: " + FileName,
                         StructureUnit::ltDebug);
      return false;
    }
    List.SetTextStr(Text);
  }

  const std::string Pattern = Lower(TrimS(User));
  bool Result = false;
  bool Appended = false;
  // Runs from the end because a matching line is deleted and its new form is appended: the lines
  // still to be visited keep their indexes, and appended lines are not met again.
  for (int I = List.Count() - 1; I >= 0; --I) {
    const std::string Line = List.Get(I);
    const std::string Clean = TrimS(StringUnit::CommentString(Line, 0));
    // Blank and comment-only lines stay in the file as they are. A line that is edited is rebuilt
    // from its cleaned text and loses its comment.
    if (Clean.empty()) continue;
    std::string Member = TrimS(ItemOf(Clean, 0));
    const std::string Params = TrimS(AfterFirstItem(Clean));
    const bool IsGroup = IsGroupName(Member);
    // The brackets are taken off for the comparison, so User names a group without them; `AddItem`
    // puts them back.
    if (IsGroup) Member = GetGroupName(Member);
    if (!StringUnit::MatchStrings(Lower(Member), Pattern, true)) continue;
    List.Delete(I);
    if (!Remove) {
      AddItem(List, ReplaceUser(Member, Replace), MergeParams(Params, Rights), IsGroup);
      Appended = true;
    }
    Result = true;
    // Without a "*" in Replace only the match nearest the end of the file is changed, even if more
    // lines match; with "*@example.org" all matching members move to the new domain.
    if (Replace.find('*') == std::string_view::npos) break;
  }
  // Nothing matched, so a plain add appends User as given; a group has to come with its brackets.
  // A replacement that finds no member adds nothing.
  if (!Appended && !Remove && Replace.empty()) {
    AddItem(List, TrimS(User), {}, false);
    Result = true;
  }

  std::string Text;
  for (int I = 0; I < List.Count(); ++I) Text += List.Get(I) + "\r\n";
  bool Written = false;
  // Written through the same cache that the reads use, when there is one.
  if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load())
    Written = C->AddFile(FileName, Text, true);
  else
    Written = SystemUnit::SaveStringToFile(Text, FileName);
  if (!Written) {
    CommandUnit::DoLog(CommandUnit::ltMaintenance, "SYSTEM", "Member file could not be written: " + FileName,
                       StructureUnit::ltDebug);
    return false;
  }
  // The invalidation names this file on the cache in use here, or on the global one when none is
  // set.
  if (StructureUnit::MailServer.IMAPSmallFilesCacheSize > 0) {
    SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load();
    (C ? *C : SmallFilesCacheUnit::globalSmallFilesCache()).RemoteInvalidate(ServicesFuncUnit::stPOP3, FileName);
  }
  // Comes after the write, with the edited list in place. The domain found with the account is
  // preferred, and the one in the group's address is used when that is empty.
  AccountUnit::UpdateGroupGroupware(GroupDomain.empty() ? DomainOf(GroupName) : GroupDomain, G, false, false, false);
  return Result;
}

bool CheckAccountSelfMember(const TUserSetting& User, std::string_view FDomain, std::string_view Group) {
  const std::string Own = CreateGroupName(TrimS(StructureUnit::GetMainAlias(User.Alias.View())) + "@" +
                                          std::string(FDomain));
  return rtl::SameText(TrimS(Group), Own);
}

}  // namespace UserGroupsUnit
