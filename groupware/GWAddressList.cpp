/*
 * Builds the member table of one GAL run, deciding which addresses belong in which folder.
 * GetMemberList drives the work: it reads the owner's account and, unless that is a resource,
 * gathers local members, then remote ones, then member groups, and finally re-keys the folders by
 * display path. TSyncRun carries the state between these steps, and their order counts: AddMember
 * keeps the first entry of an address in a folder, ProcessRemoteGAL needs Run.User to locate its
 * cache file, and AddNonGALGroup needs the group names noted from the remote list.
 */
#include "groupware/GWAddressList.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/VosperUnit.h"
#include "versit/VersitCard.h"

namespace GWAddressList {

namespace fs = std::filesystem;
using CalendarCore::TGroupUserSync;
using StructureUnit::TUserSetting;

std::atomic<TRemoteGALQuery> RemoteGALQuery{&VosperUnit::GetLocalGroupRemoteGAL};

namespace {

// Folds only the 26 ASCII capitals, 'A' (65) to 'a' (97) for instance. Bytes of multi-byte
// characters pass unchanged, and the result does not depend on the locale.
char FoldASCII(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

void Log(const std::string& Text, StructureUnit::TLoggingType Level) {
  CommandUnit::DoLog(CommandUnit::ltCalendar, "SYSTEM", Text, Level);
}

// Zeroes the whole record so that its fields have defined values before an account lookup.
// GetMemberList relies on this, as it goes on without testing the lookup's result.
TUserSetting BlankUser() {
  TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  return U;
}

/// The domain of a bare address, lower case; empty without "@".
std::string DomainOf(std::string_view Email) {
  const size_t At = Email.rfind('@');
  return At == std::string_view::npos ? std::string() : rtl::LowerCase(Email.substr(At + 1));
}

// Empty parts are kept: "A\\B" with a doubled separator gives "A", "" and "B", and an empty path
// gives one empty part. IsSafeHABPath depends on this to refuse leading, trailing and doubled
// separators.
std::vector<std::string> SplitPath(std::string_view Path) {
  std::vector<std::string> Parts;
  size_t Pos = 0;
  while (true) {
    const size_t End = Path.find('\\', Pos);
    Parts.emplace_back(Path.substr(Pos, End == std::string_view::npos ? std::string_view::npos : End - Pos));
    if (End == std::string_view::npos) break;
    Pos = End + 1;
  }
  return Parts;
}

// Joins the first Count parts, which yields an ancestor path: Count 2 of A, B, C gives "A\B". A
// Count beyond the list is cut to its length.
std::string JoinPath(const std::vector<std::string>& Parts, size_t Count) {
  std::string R;
  for (size_t I = 0; I < Count && I < Parts.size(); ++I) {
    if (I) R += '\\';
    R += Parts[I];
  }
  return R;
}

/// The file's text; false when it is missing, unreadable or too long.
bool ReadCache(const fs::path& File, std::string& Text) {
  Text.clear();
  // With an error code, a missing file ends in a false return instead of an exception; it is the
  // normal case before a first list has been stored.
  std::error_code EC;
  const auto Size = fs::file_size(File, EC);
  if (EC) return false;
  // The size is tested before reading, so an oversized file never gets loaded into memory. A file
  // of exactly the limit is still accepted.
  if (Size > kMaxRemoteGALText) {
    Log("GAL sync: " + File.string() + " is larger than the remote-list limit and is not read", StructureUnit::ltDebug);
    return false;
  }
  std::ifstream In(File, std::ios::binary);
  if (!In) return false;
  std::ostringstream S;
  S << In.rdbuf();
  Text = S.str();
  return true;
}

/// Writes Text to File through a temporary name switched when complete.
bool WriteCache(const fs::path& File, const std::string& Text) {
  std::error_code EC;
  fs::create_directories(File.parent_path(), EC);
  // The temporary file lies beside the target, so the rename stays within one directory and
  // readers of File do not meet a half-written list.
  const fs::path Tmp = File.string() + ".tmp";
  {
    // The enclosing block ends the stream's life, which flushes and closes the file before it is
    // renamed.
    std::ofstream Out(Tmp, std::ios::binary | std::ios::trunc);
    if (!Out) return false;
    Out.write(Text.data(), static_cast<std::streamsize>(Text.size()));
    if (!Out) return false;
  }
  fs::rename(Tmp, File, EC);
  if (EC) fs::remove(Tmp, EC);
  return !EC;
}

}  // namespace

// Keys differing only in ASCII case are equivalent, so "Sales" and "SALES" share one table entry
// under the spelling inserted first. Bytes compare as unsigned, which puts non-ASCII text after
// ASCII, and a prefix sorts before the longer key, so a parent path precedes its children.
bool TFolderKeyLess::operator()(const std::string& A, const std::string& B) const {
  const size_t N = std::min(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    const char X = FoldASCII(A[I]), Y = FoldASCII(B[I]);
    if (X != Y) return static_cast<unsigned char>(X) < static_cast<unsigned char>(Y);
  }
  return A.size() < B.size();
}

bool IsSafeHABPath(std::string_view Path) {
  // The empty path must be accepted before splitting, because SplitPath would turn it into one
  // empty part, which the loop refuses.
  if (Path.empty()) return true;
  const std::vector<std::string> Parts = SplitPath(Path);
  if (Parts.size() > kMaxHABPathParts) return false;
  for (const std::string& P : Parts) {
    if (P.empty() || P.size() > kMaxHABPartLength || P == "." || P == "..") return false;
    // The cast matters where char is signed: bytes from 128 up, as in UTF-8 names, would otherwise
    // be negative and count as control bytes.
    for (const char C : P)
      if (static_cast<unsigned char>(C) < 32 || C == '/') return false;
  }
  return true;
}

TGroupUserSync* AddMember(TSyncRun& Run, std::string_view Email, std::string_view Path, bool Group, bool Remote) {
  // Group names lose their brackets here, so Entry->Email holds a bare address for both kinds;
  // only the map key below keeps them apart.
  const std::string Address = rtl::LowerCase(Group ? UserGroupsUnit::GetGroupName(Email) : Email);
  if (Address.empty()) return nullptr;
  std::unique_ptr<TFolderHashItem>& Folder = Run.Members[std::string(Path)];
  if (!Folder) Folder = std::make_unique<TFolderHashItem>();
  // A group and a user of one address are different entries.
  const std::string Key = Group ? UserGroupsUnit::CreateGroupName(Address) : Address;
  // The existing entry stays untouched, so callers must add the preferred source first. The check
  // covers this folder only: one address may stand in several HAB folders.
  if (Folder->Members.count(Key)) return nullptr;
  auto Entry = std::make_unique<TGroupUserSync>();
  Entry->Email = Address;
  Entry->Group = Group;
  Entry->Remote = Remote;
  Entry->Attr = Group ? "7" : "0";
  // Remote members have no account lookup; ProcessRemoteGAL fills in their names from the card.
  // For local ones, a found account replaces the default Attr set above.
  if (!Remote) {
    TUserSetting U = BlankUser();
    if (AccountUnit::GetLocalAccount(Address, U, true)) {
      Entry->Name = U.Name.View();
      Entry->Attr = std::to_string(static_cast<int>(U.Attribute));
      std::string sn, given;
      AccountUnit::GetUserName(U, sn, given);
      Entry->sn = sn.substr(0, 255);
      Entry->given = given.substr(0, 255);
    }
  }
  // The raw pointer is taken before ownership moves into the map. It stays valid because the entry
  // itself does not move, until the table drops it, as NormalizeFoldersHash may do with duplicates
  // when merging folders.
  TGroupUserSync* Result = Entry.get();
  Folder->Members.emplace(Key, std::move(Entry));
  return Result;
}

std::vector<TRemoteGALCard> SplitRemoteGAL(std::string_view Text, size_t MaxCards, size_t* Dropped) {
  std::vector<TRemoteGALCard> Cards;
  size_t Skipped = 0;
  size_t Pos = 0;
  while (Pos <= Text.size()) {
    size_t End = Text.find(kHABDelimiter, Pos);
    // The last section has no closing delimiter and runs to the end of the text. If the text ends
    // with a delimiter, one final empty section is looked at and gives nothing.
    if (End == std::string_view::npos) End = Text.size();
    const std::string_view Section = Text.substr(Pos, End - Pos);
    // An upper-cased copy makes the marker search case-insensitive. Offsets found in it are
    // applied to Section, so upper-casing must keep the length in bytes.
    const std::string Upper = rtl::UpperCase(Section);
    const size_t Begin = Upper.find("BEGIN:VCARD");
    if (Begin != std::string::npos) {
      const std::string Path = rtl::Trim(Section.substr(0, Begin));
      size_t CardPos = Begin;
      while (CardPos < Section.size()) {
        const size_t CardEnd = Upper.find("END:VCARD", CardPos);
        // The 9 is the length of "END:VCARD": a marker found at 120 ends the card at 129, where
        // the next one starts. Without a marker, the rest of the section is taken as one card.
        const size_t Stop = CardEnd == std::string::npos ? Section.size() : CardEnd + 9;
        const std::string_view Card = Section.substr(CardPos, Stop - CardPos);
        // Line breaks after the last card would otherwise be counted as another card.
        if (rtl::Trim(Card).empty()) break;
        // The walk goes on past the limit just to count: five cards with MaxCards 2 give two
        // entries and a Dropped of 3.
        if (Cards.size() < MaxCards)
          Cards.push_back({Path, std::string(Card)});
        else
          ++Skipped;
        CardPos = Stop;
      }
    }
    if (End >= Text.size()) break;
    Pos = End + kHABDelimiter.size();
  }
  if (Dropped) *Dropped = Skipped;
  return Cards;
}

std::string MemberLineAddress(std::string_view Line) {
  const std::string Email = rtl::LowerCase(MimeUnit::ValidateEmail(Line.substr(0, Line.find(';')), true));
  const size_t At = Email.find('@');
  // Refuses "@x.org" (At is 0) and "bob@" (At + 1 is 4, the full length).
  if (At == std::string::npos || At == 0 || At + 1 >= Email.size()) return {};
  for (const char C : Email)
    if (static_cast<unsigned char>(C) <= 32 || C == '\\' || C == '"' || C == '[' || C == ']' || C == '<' ||
        C == '>')
      return {};
  return Email;
}

bool ReadRemoteGALCard(std::string_view Text, TRemoteGALMember& Member) {
  Member = {};
  try {
    VersitUnit::TvCard Card;
    if (!Card.SetVersit(Text)) return false;
    if (Card.Kind == VersitTypes::vkGroup) {
      // A group card is identified by its UID and needs no e-mail, so this case comes before the
      // e-mail check.
      const std::string UID = rtl::Trim(Card.UID);
      if (UID.empty()) return false;
      Member.Group = true;
      // Lower-casing before adding brackets gives the same form that GetMemberList passes to
      // AddNonGALGroup, which compares names exactly.
      Member.Email = UserGroupsUnit::CreateGroupName(rtl::LowerCase(UID));
      Member.Name = Card.FN;
      return true;
    }
    if (Card.Email.empty()) return false;
    const std::string Email = MemberLineAddress(Card.Email.front().Email);
    if (Email.empty()) return false;
    Member.Email = Email;
    Member.Name = Card.FN;
    Member.sn = Card.Name.FamilyName.substr(0, 255);
    Member.given = Card.Name.GivenName.substr(0, 255);
    return true;
  } catch (...) {
    return false;
  }
}

void ProcessRemoteGAL(TSyncRun& Run, std::string_view Owner, bool HAB) {
  const fs::path File = fs::path(AccountUnit::GetAccountFullPath(Run.User, Owner)) / std::string(kRemoteGALFile);
  std::string Text;
  // Tells an answer from no answer. An empty answer is valid and means no remote members, so it
  // must not lead to reading the stored copy.
  bool Have = false;
  // The pointer is loaded once, so the null test and the call use the same function even if a host
  // changes the query meanwhile.
  const TRemoteGALQuery Query = RemoteGALQuery.load();
  if (Query && Query(Owner, Text)) {
    if (Text.size() > kMaxRemoteGALText) {
      Log("GAL sync of " + std::string(Owner) + ": the remote list (" + std::to_string(Text.size()) +
              " bytes) is larger than the limit; the stored copy is used",
          StructureUnit::ltSummary);
      Text.clear();
    } else {
      // Set before storing, so the run uses the fresh text even when the file cannot be written.
      Have = true;
      std::error_code EC;
      if (Text.empty())
        fs::remove(File, EC);
      else if (!WriteCache(File, Text))
        Log("GAL sync of " + std::string(Owner) + ": could not store " + File.string(), StructureUnit::ltSummary);
    }
  }
  if (!Have && !ReadCache(File, Text)) return;

  size_t Dropped = 0;
  const std::vector<TRemoteGALCard> Cards = SplitRemoteGAL(Text, kMaxRemoteGALCards, &Dropped);
  if (Dropped)
    Log("GAL sync of " + std::string(Owner) + ": " + std::to_string(Dropped) +
            " cards of the remote list are beyond the limit and are not read",
        StructureUnit::ltSummary);
  size_t Unread = 0;
  for (const TRemoteGALCard& C : Cards) {
    TRemoteGALMember M;
    if (!ReadRemoteGALCard(C.Text, M)) {
      ++Unread;
      continue;
    }
    // Remote groups get no table entry; their names are only noted, to keep AddNonGALGroup from
    // adding the same group.
    if (M.Group) {
      Run.RemoteGroups.push_back(M.Email);
      continue;
    }
    std::string Path = HAB ? C.Path : std::string();
    if (!IsSafeHABPath(Path)) {
      Log("GAL sync of " + std::string(Owner) + ": remote folder path refused, " + M.Email +
              " is kept in the GAL folder",
          StructureUnit::ltSummary);
      Path.clear();
    }
    // Null means the folder already holds the address, usually as a local member added earlier;
    // that entry keeps its own data.
    if (TGroupUserSync* E = AddMember(Run, M.Email, Path, false, true)) {
      E->Name = M.Name;
      E->sn = M.sn;
      E->given = M.given;
      E->vCard = C.Text;
    }
  }
  if (Unread)
    Log("GAL sync of " + std::string(Owner) + ": " + std::to_string(Unread) +
            " cards of the remote list name no valid address and are skipped",
        StructureUnit::ltSummary);
}

void AddNonGALGroup(TSyncRun& Run, std::string_view GroupName) {
  for (const std::string& G : Run.RemoteGroups)
    if (G == GroupName) return;
  AddMember(Run, GroupName, "", true, false);
}

std::string TranslatePath(std::map<std::string, std::string, TFolderKeyLess>& Cache, std::string_view Path) {
  std::vector<std::string> Parts = SplitPath(Path);
  for (std::string& P : Parts) {
    // An empty part is left as it is, so that IsSafeHABPath can still refuse the path afterwards.
    if (P.empty()) continue;
    auto It = Cache.find(P);
    if (It == Cache.end()) {
      std::string T = P;
      const std::string Address = UserGroupsUnit::GetGroupName(P);
      if (Address.find('@') != std::string::npos) {
        TUserSetting U = BlankUser();
        if (AccountUnit::GetLocalAccount(Address, U, true)) T = CalendarCore::GetNameForHAB(U);
      }
      // Parts that stay unchanged are cached too, so a part shared by many folders costs one
      // account lookup per run.
      It = Cache.emplace(P, T).first;
    }
    P = It->second;
  }
  return JoinPath(Parts, Parts.size());
}

void NormalizeFoldersHash(TSyncRun& Run) {
  TMemberTable Old;
  // The old table is moved aside and Run.Members rebuilt from empty, since map keys cannot be
  // changed in place.
  Old.swap(Run.Members);
  for (auto& [Key, Folder] : Old) {
    std::string Path = TranslatePath(Run.PathCache, Key);
    // The check comes after translation because account names enter the path there and may hold
    // characters a folder path must not have.
    if (!IsSafeHABPath(Path)) {
      Log("GAL sync of " + Run.Owner + ": folder path refused, its members are kept in the GAL folder",
          StructureUnit::ltSummary);
      Path.clear();
    }
    std::unique_ptr<TFolderHashItem>& Target = Run.Members[Path];
    if (!Target) {
      Target = std::move(Folder);
      continue;
    }
    // Two keys with one display path: the first entry of an address wins.
    for (auto& [Address, Member] : Folder->Members)
      if (!Target->Members.count(Address)) Target->Members.emplace(Address, std::move(Member));
  }
  // The keys are copied first because the loop below inserts into Run.Members; the added parents
  // need no visit of their own.
  std::vector<std::string> Keys;
  for (const auto& [Key, Folder] : Run.Members) Keys.push_back(Key);
  for (const std::string& Key : Keys) {
    const std::vector<std::string> Parts = SplitPath(Key);
    // For "A\B\C" this ensures "A" (N = 1) and "A\B" (N = 2). A single-part or empty key adds
    // nothing.
    for (size_t N = 1; N < Parts.size(); ++N) {
      std::unique_ptr<TFolderHashItem>& Parent = Run.Members[JoinPath(Parts, N)];
      if (!Parent) Parent = std::make_unique<TFolderHashItem>();
    }
  }
}

void GetMemberList(TSyncRun& Run) {
  try {
    Run.User = BlankUser();
    AccountUnit::GetLocalAccount(Run.Owner, Run.User, true);
    if (Run.User.Attribute == StructureUnit::aaResource) {
      Run.Resource = true;
      // An unavailable resource leaves the table empty, while Resource and ResourceCategory are
      // still set.
      if (!Run.User.ResourceUnavailable) AddMember(Run, Run.Owner, "", false, false);
      switch (Run.User.ResourceType) {
        case StructureUnit::rtRoom: Run.ResourceCategory = "Room"; break;
        case StructureUnit::rtEquipment: Run.ResourceCategory = "Equipment"; break;
        default: Run.ResourceCategory = "Car"; break;
      }
      NormalizeFoldersHash(Run);
      return;
    }
    // Tests one bit: flags of 34 (32 + 2) have HAB on, flags of 2 do not.
    const bool HAB = (Run.User.GroupwareFlags & gfHAB) != 0;
    const std::string OwnGroup = UserGroupsUnit::CreateGroupName(Run.Owner);
    if (!HAB) AddMember(Run, OwnGroup, "", true, false);

    {
      AnsiStringsUnit::TAnsiStringList Lines;
      UserGroupsUnit::GetGroupListMembers(OwnGroup, &Lines, "", true, 0, HAB, 2);
      for (int I = 0; I < Lines.Count(); ++I) {
        const std::string Address = MemberLineAddress(Lines.Strings(I));
        if (Address.empty()) {
          Log("GAL sync of " + Run.Owner + ": member line without a usable address skipped: " +
                  rtl::Copy(Lines.Strings(I), 1, 200),
              StructureUnit::ltSummary);
          continue;
        }
        // Members of other domains are not taken from the local group files; the remote list is
        // the source for those.
        if (!DomainUnit::IsLocalDomain(DomainOf(Address))) continue;
        std::string Path;
        // The folder path hangs on the list item as an object. An item without a TGroupHierarchy
        // leaves Path empty, which puts the member in the GAL folder.
        if (HAB)
          if (auto* H = dynamic_cast<UserGroupsUnit::TGroupHierarchy*>(Lines.Objects(I))) Path = H->Value;
        AddMember(Run, Address, Path, false, false);
      }
      // Path has already been copied into the table, so the attached objects can be freed here.
      Lines.ClearAndFree();
    }

    // Runs after the local members, so that a local entry wins over a remote one of the same
    // address and folder, and before the group listing below, which needs Run.RemoteGroups.
    ProcessRemoteGAL(Run, Run.Owner, HAB);

    if (!HAB) {
      AnsiStringsUnit::TAnsiStringList Lines;
      // A second listing, made with gfBracketsPlain, supplies the member groups. Items that are
      // not group names are skipped, as the first listing dealt with the users.
      UserGroupsUnit::GetGroupListMembers(OwnGroup, &Lines, "", true, UserGroupsUnit::gfBracketsPlain, false, 2);
      for (int I = 0; I < Lines.Count(); ++I) {
        const std::string Item = rtl::LowerCase(rtl::Trim(Lines.Strings(I).substr(0, Lines.Strings(I).find(';'))));
        if (!UserGroupsUnit::IsGroupName(Item)) continue;
        const std::string Address = UserGroupsUnit::GetGroupName(Item);
        if (Address.find('@') == std::string::npos || !DomainUnit::IsLocalDomain(DomainOf(Address))) continue;
        // The owner's own group may turn up here again; AddMember then finds its key and adds
        // nothing.
        AddNonGALGroup(Run, UserGroupsUnit::CreateGroupName(Address));
      }
      Lines.ClearAndFree();
    }
    NormalizeFoldersHash(Run);
  } catch (const std::exception& E) {
    CommandUnit::LogException("GAL sync of " + Run.Owner + " member list", E, "");
  }
}

}  // namespace GWAddressList
