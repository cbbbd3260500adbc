// The synchronisation run of a GAL folder and its HAB subfolders: compares
// the member table (GWAddressList.cpp) with the contacts and lists of each
// folder, adds and rewrites what is missing or out of date, deletes what the
// run wrote earlier and no longer belongs, creates and deletes HAB folders.

#include "groupware/GWAddressList.h"

#include <cstring>
#include <set>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitTypes.h"

namespace GWAddressList {

using CalendarCore::TGroupUserSync;
using StructureUnit::MailServer;
using StructureUnit::TUserSetting;
using VersitUnit::TvCard;

namespace {

// The card property that records the name a run last gave a card. PreserveProperties compares it,
// not FN, with the member's name, so an FN edited afterwards survives until the member itself is
// renamed.
constexpr char kGALNameProperty[] = "X-ZANDREL-GAL-NAME";

void Log(const std::string& Text, StructureUnit::TLoggingType Level) {
  CommandUnit::DoLog(CommandUnit::ltCalendar, "SYSTEM", Text, Level);
}
bool Extended() { return MailServer.CalendarLog == StructureUnit::ltExtended; }

TUserSetting BlankUser() {
  TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  return U;
}

std::string DomainOf(std::string_view Email) {
  const size_t At = Email.rfind('@');
  return At == std::string_view::npos ? std::string() : rtl::LowerCase(Email.substr(At + 1));
}

/// Text fit for one line of a card written here: line breaks and other
/// control bytes become blanks, so that no value starts a property.
std::string LineValue(std::string_view S) {
  std::string R(S);
  for (char& C : R)
    if (static_cast<unsigned char>(C) < 32) C = ' ';
  return R;
}

// A result table of the groupware API, split into its field header and its value lines. An empty
// or unreadable table has no lines, so loops over it simply do nothing.
struct TTableRows {
  CalendarCore::TResultFields Fields;
  std::vector<std::string> Lines;
  explicit TTableRows(std::string Text) {
    if (!Text.empty() && CalendarCore::GetResultFieldsResultLines(Text, Fields, false))
      Lines = CalendarCore::ResultValueLines(Text);
  }
  std::string Value(const std::string& Line, const char* Field) const {
    return CalendarCore::GetFieldResult(Line, Field, Fields);
  }
};

/// The session whose owner id is changed for one store and put back after.
class TOwnerSwap {
 public:
  TOwnerSwap(std::string_view SessionID, const std::string& Owner)
      : S(GWHelperUnit::GetGWSessionObject(SessionID, false)) {
    if (S && !Owner.empty()) {
      Saved = S->OwnerID;
      S->OwnerID = Owner;
      Swapped = true;
    }
  }
  // Runs on an exception too, so a failing store cannot leave the session working under another
  // owner id.
  ~TOwnerSwap() {
    if (Swapped) S->OwnerID = Saved;
  }
  TOwnerSwap(const TOwnerSwap&) = delete;
  TOwnerSwap& operator=(const TOwnerSwap&) = delete;

 private:
  GWHelperUnit::TGWSessionObject* S;
  std::string Saved;
  bool Swapped = false;
};

// Holds one run. SyncItems builds the member table and walks the folders; in a folder the Process
// methods first match stored items against the table and leave their findings in the member
// records (Marked, ID, UID and the update flags), which the Add methods then read. The order is
// therefore fixed: without the matching step a member already stored would look new and be stored
// again.
class TSyncer {
 public:
  explicit TSyncer(TSyncRun& ARun) : Run(ARun) {}

  bool SyncItems();

 private:
  std::string PrepareFolder(const std::string& Folder);
  void GetHABSubfolders(const std::string& GALFolder, std::vector<std::string>& List);
  void SyncFolderItems(const std::string& GALFolder, const std::string& Path, TFolderHashItem& Entry);
  bool GetContactsList(const std::string& Folder, TFolderHashItem& Entry, std::string& FolderSession);
  void ProcessContacts(const std::string& FolderSession, TFolderHashItem& Entry);
  void ProcessDL(const std::string& FolderSession, TFolderHashItem& Entry);
  void AddMissingContacts(const std::string& FolderSession, TFolderHashItem& Entry);
  void AddGroupList(const std::string& FolderSession, TFolderHashItem& Entry, TGroupUserSync& M);
  void AddUserContact(const std::string& FolderSession, TGroupUserSync& M);
  bool CheckContactName(const std::string& ContactID, const std::string& Name, std::string& vCard, bool Category);
  bool PreserveProperties(TvCard& Card, const std::string& Name);
  std::string OwnerFor(const TGroupUserSync& M);
  std::string SessionOwner() const;
  void LogMemberTable();

  TSyncRun& Run;
  std::string ListCard;  ///< the list card under construction
  void AddMember(const std::string& Email, const std::string& Name);
};

std::string TSyncer::SessionOwner() const {
  GWHelperUnit::TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(Run.SessionID, false);
  return S ? std::string(S->OwnerID) : std::string();
}

void TSyncer::LogMemberTable() {
  if (!Extended()) return;
  std::string T = "GAL sync of " + Run.Owner + ": member list=\r\n";
  for (const auto& [Path, Folder] : Run.Members) {
    T += "folder=" + Path + "\r\n";
    for (const auto& [Key, M] : Folder->Members) {
      T += M->Email + ";" + M->Name + ";" + M->sn + ";" + M->given + ";" + M->ID + ";" + Key;
      if (M->Remote) T += " (remote)";
      if (M->Group) T += " (group)";
      if (M->Marked) T += " (marked)";
      T += " (" + M->Attr + ")\r\n";
    }
  }
  Log(T, StructureUnit::ltExtended);
}

// Resolves the folder to fill. A given name is taken as it stands; else a resource uses its
// default contacts folder and a group the first folder flagged FdrGAL that has an id.
std::string TSyncer::PrepareFolder(const std::string& Folder) {
  if (!Folder.empty()) return Folder;
  const TTableRows T(GWAPIUnit::GetFolderList(Run.GroupSessionID, "", 0));
  std::string Found;
  if (Run.Resource) {
    CalendarCore::TAnsiStringArray Lines(T.Lines.begin(), T.Lines.end());
    CalendarCore::GetDefaultFolder(Lines, T.Fields, CalendarCore::ContactClassContact, Found);
  } else {
    for (const std::string& L : T.Lines)
      if (T.Value(L, "FdrGAL") == "1") {
        Found = T.Value(L, "FDR_ID");
        if (!Found.empty()) break;
      }
  }
  if (!Found.empty()) return Found;
  Found = CalendarCore::DefaultContacts;
  // The flag is stored with the new folder, so the next run finds it through the FdrGAL search
  // above instead of adding another.
  if (!Run.Resource) GWAPIUnit::AddFolder(Run.GroupSessionID, Found, CalendarCore::ContactClassContact, "FdrGAL=1");
  return Found;
}

// Collects the HAB folders below the GAL folder as paths relative to it: with GALFolder
// "Contacts", the id "Contacts\Sales\East" yields "Sales\East". These relative paths are looked up
// as keys of Run.Members.
void TSyncer::GetHABSubfolders(const std::string& GALFolder, std::vector<std::string>& List) {
  if (Run.Resource) return;
  const TTableRows T(GWAPIUnit::GetFolderList(Run.GroupSessionID, "", 0));
  const std::string Prefix = GALFolder + "\\";
  for (const std::string& L : T.Lines) {
    if (T.Value(L, "FdrHAB") != "1") continue;
    const std::string ID = T.Value(L, "FDR_ID");
    if (ID.size() > Prefix.size() && rtl::SameText(ID.substr(0, Prefix.size()), Prefix))
      List.push_back(ID.substr(Prefix.size()));
  }
}

bool TSyncer::SyncItems() {
  GetMemberList(Run);
  LogMemberTable();
  const std::string GALFolder = PrepareFolder(Run.Folder);
  std::vector<std::string> Existing;
  GetHABSubfolders(GALFolder, Existing);
  // Existing HAB folders come first: those still in the table are synchronised and marked, the
  // others are deleted. Marked on a folder entry means that this run has dealt with it.
  for (const std::string& Path : Existing) {
    auto It = Run.Members.find(Path);
    if (It != Run.Members.end()) {
      SyncFolderItems(GALFolder, It->first, *It->second);
      It->second->Marked = true;
    } else {
      GWAPIUnit::DeleteFolder(Run.GroupSessionID, GALFolder + "\\" + Path, 4);
    }
  }
  for (auto& [Path, Entry] : Run.Members) {
    // What is left unmarked is the GAL folder itself, whose path is empty, and the HAB folders
    // that were not found above.
    if (Entry->Marked) continue;
    if (!Path.empty())
      GWAPIUnit::AddFolder(Run.GroupSessionID, GALFolder + "\\" + Path, CalendarCore::ContactClassContact,
                           "FdrHAB=1");
    SyncFolderItems(GALFolder, Path, *Entry);
  }
  Run.Members.clear();
  return true;
}

void TSyncer::SyncFolderItems(const std::string& GALFolder, const std::string& Path, TFolderHashItem& Entry) {
  const std::string Folder = Path.empty() ? GALFolder : GALFolder + "\\" + Path;
  std::string FolderSession;
  if (!GetContactsList(Folder, Entry, FolderSession)) return;
  AddMissingContacts(FolderSession, Entry);
  GWAPIUnit::CloseFolder(FolderSession);
}

bool TSyncer::GetContactsList(const std::string& Folder, TFolderHashItem& Entry, std::string& FolderSession) {
  FolderSession = GWAPIUnit::OpenFolder(Run.GroupSessionID, Folder, false);
  // Getting the group session's own id back means that no separate folder session was opened.
  // Going on would read and delete items through the wrong session and hand the group's id to
  // CloseFolder.
  if (FolderSession.empty() || FolderSession == Run.GroupSessionID) return false;
  ProcessContacts(FolderSession, Entry);
  if (!Run.Resource) ProcessDL(FolderSession, Entry);
  return true;
}

// Matches stored contacts to members by address. A matching contact that is current sets Marked,
// so AddUserContact passes it over; a stale one clears Marked and leaves its item id, so the same
// item is rewritten. A contact without a member is deleted under the ownership rule further down.
void TSyncer::ProcessContacts(const std::string& FolderSession, TFolderHashItem& Entry) {
  const TTableRows T(GWAPIUnit::GetContactDetailList(
      FolderSession, "ItmClass = '" + std::string(CalendarCore::ContactClassContact) + "'", "", ""));
  const std::string GALOwner = SessionOwner();
  for (const std::string& L : T.Lines) {
    const std::string ID = T.Value(L, "ITM_ID");
    if (ID.empty()) continue;
    // The first e-mail of the contact: its first location that has one.
    std::string Email;
    {
      const TTableRows Loc(GWAPIUnit::GetContactLocations(FolderSession, ID, ""));
      for (const std::string& LL : Loc.Lines) {
        Email = rtl::LowerCase(rtl::Trim(Loc.Value(LL, "LctEmail1")));
        if (!Email.empty()) break;
      }
    }
    // A contact without an address cannot be tied to a member, so it is neither updated nor
    // deleted.
    if (Email.empty()) continue;
    auto It = Entry.Members.find(Email);
    if (It != Entry.Members.end()) {
      TGroupUserSync& M = *It->second;
      M.Marked = true;
      if (Run.Resource)
        M.CategoryUpdate = rtl::LowerCase(T.Value(L, "ItmCategory")) != rtl::LowerCase(Run.ResourceCategory);
      M.NameUpdate = StructureUnit::GetMainAlias(M.Name) != T.Value(L, "ItmClassifyAs");
      if (!M.Remote) {
        auto Card = std::make_unique<TvCard>();
        std::string Text;
        GWHelperUnit::GetUserMyCard(M.Email, true, Card.get(), Text);
        if (!Text.empty()) {
          const int64_t Modified = rtl::StrToIntDef(T.Value(L, "Itm_Modified"), 0);
          // Both times are compared as Unix seconds. A contact stored at 1000 with an account card
          // changed at 1500 is rewritten; an unreadable item time counts as 0, so a dated card
          // wins.
          if (Card->Modified > 0 && rtl::DateTimeToUnix(Card->Modified) > Modified) {
            M.MyCardUpdate = true;
            // The account's card is written whole and PreserveProperties sets name and category on
            // it. With these flags left on, AddUserContact would ask CheckContactName first and
            // could return before the newer card is stored.
            M.NameUpdate = false;
            M.CategoryUpdate = false;
          }
          M.MyCard = std::move(Card);
        }
      }
      M.Update = M.NameUpdate || M.CategoryUpdate || M.MyCardUpdate;
      if (M.Update) {
        // Both are needed for a rewrite: AddUserContact skips marked members, and an empty ID
        // would make it store a second contact.
        M.Marked = false;
        M.ID = ID;
      }
      continue;
    }
    // No member for this contact: delete it only when this run (or an
    // earlier one) wrote it.
    const std::string Owner = T.Value(L, "ITMOWN_ID");
    // Decides by domain and owner. A local address whose account is gone is deleted whatever the
    // owner. A foreign address needs the sync's owner id; a local one with an account may also
    // bear the account's own id, because OwnerFor stores contacts under either, depending on
    // GALGroupOwnsItems. In these last two cases an item without an owner id is kept.
    const bool Local = DomainUnit::IsLocalDomain(DomainOf(Email));
    bool Delete = false;
    if (Local && !AccountUnit::AccountExists(Email))
      Delete = true;
    else if (!Local)
      Delete = !Owner.empty() && Owner == GALOwner;
    else {
      const std::string Own = GWHelperUnit::GetOwnerID(Email, true);
      Delete = !Owner.empty() && (Owner == Own || Owner == GALOwner);
    }
    if (Delete) GWAPIUnit::DeleteContact(FolderSession, ID, false, "");
  }
}

// Matches stored lists to groups. The ItmUID of a list is the group's address, written there by
// AddGroupList, and CreateGroupName turns it into the table key. A list without a group is deleted
// only when it bears the session's owner id, so lists made by others stay.
void TSyncer::ProcessDL(const std::string& FolderSession, TFolderHashItem& Entry) {
  const TTableRows T(GWAPIUnit::GetContactList(
      FolderSession, "ItmClass = '" + std::string(CalendarCore::ContactClassList) + "'", "ItmUID,ITMOWN_ID", ""));
  const std::string GALOwner = SessionOwner();
  for (const std::string& L : T.Lines) {
    const std::string UID = rtl::LowerCase(rtl::Trim(T.Value(L, "ItmUID")));
    const std::string ID = T.Value(L, "ITM_ID");
    if (UID.empty() || ID.empty()) continue;
    auto It = Entry.Members.find(UserGroupsUnit::CreateGroupName(UID));
    if (It != Entry.Members.end()) {
      // UID receives the item id, not the ItmUID. AddGroupList takes an empty value as a list
      // still to be created.
      It->second->UID = ID;
      continue;
    }
    const std::string Owner = T.Value(L, "ITMOWN_ID");
    if (!Owner.empty() && Owner == GALOwner) GWAPIUnit::DeleteContact(FolderSession, ID, false, "");
  }
}

void TSyncer::AddMember(const std::string& Email, const std::string& Name) {
  ListCard += "x-member;cn=" + VersitTypes::VGetEscapeAttribute(LineValue(Name), VersitTypes::vf8bit) +
              ":mailto:" + LineValue(Email) + "\r\n";
}

/// The name the card records for Address; Found tells whether it has one.
std::string GetvCardEmailName(const TvCard* Card, const std::string& Address, bool& Found) {
  Found = false;
  if (!Card) return {};
  for (const VersitTypes::TvCardEmail& E : Card->Email)
    if (rtl::SameText(MimeUnit::ValidateEmail(E.Email, true), Address)) {
      // A match with an empty name still counts as found, which stops AddGroupList from asking the
      // account.
      Found = true;
      return E.Name;
    }
  return {};
}

/// The name the folder entry records for Address (text before the first
/// ";"); Found tells whether it holds the address.
std::string GetHashName(const TFolderHashItem& Entry, const std::string& Address, bool& Found) {
  auto It = Entry.Members.find(rtl::LowerCase(Address));
  Found = It != Entry.Members.end();
  return Found ? StructureUnit::GetMainAlias(It->second->Name) : std::string();
}

// Writes the distribution list of one group. The display name and the local members are worked out
// first and compared with the stored list; the card is built anew and stored only when something
// differs.
void TSyncer::AddGroupList(const std::string& FolderSession, TFolderHashItem& Entry, TGroupUserSync& M) {
  if (Run.User.GroupwareFlags & gfNoDistributionLists) return;
  const bool New = M.UID.empty();
  std::string Name;
  {
    // The text after the first ";" is preferred, then the text before it, then the local part of
    // the address. "sales;Sales team" gives "Sales team", while an empty name with the local part
    // "info" gives "Info".
    const std::string Full = M.Name;
    const size_t Semi = Full.find(';');
    if (Semi != std::string::npos) Name = rtl::Trim(Full.substr(Semi + 1));
    if (Name.empty()) Name = rtl::Trim(Full.substr(0, Semi));
    if (Name.empty()) Name = M.Email.substr(0, M.Email.find('@'));
    if (!Name.empty() && Name[0] >= 'a' && Name[0] <= 'z') Name[0] = static_cast<char>(Name[0] - 32);
  }
  if (Extended()) Log("GAL sync of " + Run.Owner + ": Processing Group " + M.Email, StructureUnit::ltExtended);
  AnsiStringsUnit::TAnsiStringList Members;
  {
    AnsiStringsUnit::TAnsiStringList Lines;
    UserGroupsUnit::GetGroupListMembers(UserGroupsUnit::CreateGroupName(M.Email), &Lines, "", true, 0, false, 0);
    for (int I = 0; I < Lines.Count(); ++I) {
      const std::string A = MemberLineAddress(Lines.Strings(I));
      if (!A.empty() && DomainUnit::IsLocalDomain(DomainOf(A))) Members.Add(A);
    }
    Lines.ClearAndFree();
  }
  std::unique_ptr<TvCard> Stored;
  if (!New) {
    const bool Same = GWVersitUnit::ComparevCardMembers(Members, Name, FolderSession, M.UID, &Stored);
    std::string Dummy;
    // Same members alone are not enough, since the group may have been renamed. The rewritten card
    // is not wanted here, so it goes to Dummy.
    if (Same && !CheckContactName(M.UID, Name, Dummy, false)) return;
  }
  // The uid is the group's address; ProcessDL finds the list by it on the next run.
  ListCard = "begin:vcard\r\nx-kind:group\r\nuid:" + LineValue(M.Email) + "\r\nfn:" + LineValue(Name) + "\r\n";
  for (int I = 0; I < Members.Count(); ++I) {
    const std::string A = Members.Strings(I);
    bool Found = false;
    // The name comes from the folder's member table, then from the stored list, then from the
    // local account. If none knows the address, the line is written with an empty name.
    std::string MemberName = GetHashName(Entry, A, Found);
    if (!Found) MemberName = GetvCardEmailName(Stored.get(), A, Found);
    if (!Found) {
      TUserSetting U = BlankUser();
      if (AccountUnit::GetLocalAccount(A, U, true)) MemberName = StructureUnit::GetMainAlias(U.Name.View());
    }
    if (Extended())
      Log("GAL sync of " + Run.Owner + ": Analyzing member " + A + " because of group membership in " + M.Email,
          StructureUnit::ltExtended);
    AddMember(A, MemberName);
  }
  ListCard += "end:vcard\r\n";
  const std::string R = GWAPIUnit::AddvCard(FolderSession, ListCard, M.UID, ";SETUID");
  if (R.empty())
    Log("GAL sync of " + Run.Owner + ", AddVCard Error: " + GWAPIUnit::GetLastError(Run.SessionID),
        StructureUnit::ltDebug);
}

// Chooses the owner id under which a contact is stored. With GALGroupOwnsItems it is the
// session's; otherwise it is the member's own, created if an account exists without one, and the
// session's again for addresses that have none.
std::string TSyncer::OwnerFor(const TGroupUserSync& M) {
  const std::string GALOwner = SessionOwner();
  if (MailServer.GALGroupOwnsItems) return GALOwner;
  std::string Own = GWHelperUnit::GetOwnerID(M.Email, true);
  if (Own.empty() && AccountUnit::AccountExists(M.Email)) GWHelperUnit::AccountOwnerIDCreate(M.Email, nullptr, Own, 0);
  return Own.empty() ? GALOwner : std::string(Own);
}

void TSyncer::AddUserContact(const std::string& FolderSession, TGroupUserSync& M) {
  if (M.Marked) return;
  std::string Card;
  const std::string Name = StructureUnit::GetMainAlias(M.Name);
  if (M.Remote) {
    Card = M.vCard;
  } else {
    if (Extended()) Log("GAL sync of " + Run.Owner + ": Processing User " + Name, StructureUnit::ltExtended);
    // ProcessContacts loads the account card only for members that already have a contact, so a
    // new member's card is read here.
    if (M.ID.empty() && !M.MyCard) {
      auto Own = std::make_unique<TvCard>();
      std::string Text;
      GWHelperUnit::GetUserMyCard(M.Email, true, Own.get(), Text);
      if (!Text.empty()) M.MyCard = std::move(Own);
    }
    auto* MyCard = dynamic_cast<TvCard*>(M.MyCard.get());
    if (M.ID.empty() && MyCard) {
      PreserveProperties(*MyCard, Name);
      // The first e-mail becomes the member's address; a card without
      // any e-mail stays without one and is not stored below.
      if (!MyCard->Email.empty()) {
        VersitTypes::TvCardEmail& E = MyCard->Email.front();
        // An entry that is already the member's preferred address keeps its name; otherwise the
        // front entry is overwritten. ProcessContacts matches by a contact's first address, so the
        // member's own has to stand there.
        if (!(rtl::SameText(E.Email, M.Email) && E.Types[VersitTypes::vePREF])) {
          E.Email = M.Email;
          E.Name = Name;
          E.Types[VersitTypes::veINTERNET] = true;
          E.Types[VersitTypes::vePREF] = true;
        }
      }
      Card = MyCard->GetVersit(true);
    } else {
      // The minimal card for a member without a card of its own. It records the GAL name at once,
      // so that a later PreserveProperties finds it and does not count the name as changed.
      Card = "begin:vcard\r\nfn:" + LineValue(Name) + "\r\nn:" + LineValue(M.sn) + ";" + LineValue(M.given) +
             "\r\n" + rtl::LowerCase(kGALNameProperty) + ":" + LineValue(Name) + "\r\nemail:" + LineValue(M.Email) +
             "\r\n" +
             (Run.Resource ? "categories:" + LineValue(Run.ResourceCategory) : "impp:xmpp:" + LineValue(M.Email)) +
             "\r\nend:vcard\r\n";
    }
  }
  if (M.NameUpdate || M.CategoryUpdate) {
    std::string Stored;
    // Works on the stored contact, so its other data is kept while name and category change. If
    // nothing needs changing, the member is marked as done and nothing is written.
    if (!CheckContactName(M.ID, Name, Stored, M.CategoryUpdate)) {
      M.Marked = true;
      return;
    }
    Card = Stored;
  }
  if (M.MyCardUpdate) {
    if (auto* MyCard = dynamic_cast<TvCard*>(M.MyCard.get())) {
      PreserveProperties(*MyCard, Name);
      Card = MyCard->GetVersit(true);
    }
  }
  const std::string Owner = OwnerFor(M);
  // Pos counts from 1 and gives 0 when nothing is found. The leading line feed ties the match to
  // the start of a line, so "email" inside a value does not count.
  if (rtl::Pos("\nEMAIL", rtl::UpperCase(Card)) == 0) {
    Log("GAL sync of " + Run.Owner + ": the card of " + M.Email + " holds no e-mail address and is not stored",
        StructureUnit::ltSummary);
    return;
  }
  if (Extended())
    Log("GAL sync of " + Run.Owner + " : " + M.Email + " Addvcard (" + FolderSession + "," + Card + "," + M.ID + ")",
        StructureUnit::ltExtended);
  std::string R;
  {
    // The swap lasts for this one store, so the item is written under Owner while the rest of the
    // run keeps the session's id.
    TOwnerSwap Swap(Run.SessionID, Owner);
    R = GWAPIUnit::AddvCard(FolderSession, Card, M.ID, "");
  }
  if (R.empty())
    Log("GAL sync of " + Run.Owner + ", AddVCard Error: " + GWAPIUnit::GetLastError(Run.SessionID),
        StructureUnit::ltDebug);
}

// Walks the member table under the session's lock. Exceptions are swallowed here so that Unlock is
// reached; one thrown for a member ends the pass over this folder, not the run.
void TSyncer::AddMissingContacts(const std::string& FolderSession, TFolderHashItem& Entry) {
  GWAPIUnit::Lock(Run.SessionID);
  try {
    for (auto& [Key, M] : Entry.Members) {
      if (M->Group) {
        const int Attr = static_cast<int>(rtl::StrToIntDef(M->Attr, 0));
        if (Attr == StructureUnit::aaGroup || Attr == StructureUnit::aaMailingList)
          AddGroupList(FolderSession, Entry, *M);
        continue;
      }
      AddUserContact(FolderSession, *M);
    }
  } catch (const std::exception& E) {
    CommandUnit::LogException(" Exception: )", E, "");
  } catch (...) {
  }
  GWAPIUnit::Unlock(Run.SessionID);
}

// Puts category and name on Card and tells whether it must be stored. For a list card it changes
// nothing and just compares FN.
bool TSyncer::PreserveProperties(TvCard& Card, const std::string& Name) {
  if (Card.Kind == VersitTypes::vkGroup) return Card.FN != Name;
  bool Changed = false;
  if (Run.Resource && !rtl::SameText(Card.Categories, Run.ResourceCategory)) {
    Card.Categories = Run.ResourceCategory;
    // A changed category must be written, or every run finds it again.
    Changed = true;
  }
  const int X = Card.FindX(kGALNameProperty);
  // With "Ann Lee" both recorded and wanted, an FN changed to "Annie" stays. Once the member is
  // called "Ann Poe", FN, the name parts and the record are replaced together.
  if (X < 0 || Card.X[static_cast<size_t>(X)].Value != Name) {
    Card.FN = Name;
    std::string First, Last, Middle, Title;
    CalendarCore::ParseFullName(Name, "", First, Last, Middle, Title);
    Card.Name.FamilyName = Last;
    Card.Name.GivenName = First;
    Card.Name.AddName = Middle;
    Card.Name.PrefixName = Title;
    if (X < 0)
      VersitTypes::AddXAttribute(Card.X, kGALNameProperty, Name, "", "");
    else
      Card.X[static_cast<size_t>(X)].Value = Name;
    Changed = true;
  }
  return Changed;
}

// Loads a stored item and tells whether its name or category is out of date; if so, vCard receives
// the card to store, else it stays empty. An unreadable item counts as nothing to do.
bool TSyncer::CheckContactName(const std::string& ContactID, const std::string& Name, std::string& vCard,
                               bool Category) {
  vCard.clear();
  if (Name.empty() && !Category) return false;
  TvCard Card;
  if (GWVersitUnit::GWTovCard(Run.GroupSessionID, ContactID, "", &Card).empty()) return false;
  if (!PreserveProperties(Card, Name)) return false;
  vCard = Card.GetVersit(true);
  return true;
}

}  // namespace

}  // namespace GWAddressList

namespace GWHelperUnit {

using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

bool ProcessSyncGroupUsersContacts(std::string_view Email, std::string_view Folder) {
  bool Result = false;
  const std::string SID = GWAPIUnit::LoginUser(MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View(), "",
                                               "", nullptr);
  if (SID.empty()) return false;
  try {
    if (GWAPIUnit::SubstituteUser(SID, Email)) {
      const std::string GID = GWAPIUnit::OpenGroup(SID, "", "", 0);
      TGWSessionObject* S = nullptr;
      int Index = 0;
      if (!GID.empty() && GetGroupSession(GID, S, Index) && !S->Anonymous) {
        GWAddressList::TSyncRun Run;
        Run.Owner = rtl::LowerCase(rtl::Trim(std::string(Email)));
        Run.Folder = std::string(Folder);
        Run.SessionID = SID;
        Run.GroupSessionID = GID;
        Result = GWAddressList::TSyncer(Run).SyncItems();
      }
    }
  } catch (const std::exception& E) {
    CommandUnit::LogException("GAL sync of " + std::string(Email), E, "");
    Result = false;
  } catch (...) {
    Result = false;
  }
  GWAPIUnit::LogoutUser(SID);
  return Result;
}

// Runs the sync for the owners of GAL folders. The database lock covers just the query and is
// released before the runs, which may take long.
bool ProcessAllSyncGroups() {
  std::string Table;
  CommandUnit::DBLock(true);
  try {
    Table = CalendarDB::DBOpenQueryGetResult(rtl::Format(GWAPIUnit::SQLFolderGALList, {std::string()}));
  } catch (...) {
  }
  CommandUnit::DBLock(false);
  CalendarCore::TResultFields Fields;
  if (Table.empty() || !CalendarCore::GetResultFieldsResultLines(Table, Fields, false)) return false;
  bool Result = false;
  std::set<std::string> Done;
  for (const std::string& Line : CalendarCore::ResultValueLines(Table)) {
    const std::string Owner = GetGroupOwner(CalendarCore::GetFieldResult(Line, "FDRGRP_ID", Fields));
    if (Owner.empty()) continue;
    const std::string Email = rtl::LowerCase(GetGroupOwnerIDEmail(nullptr, Owner));
    // An owner with several GAL folders can turn up more than once in the table; the set lets the
    // account be run once.
    if (Email.empty() || !Done.insert(Email).second) continue;
    TUserSetting U;
    std::memset(static_cast<void*>(&U), 0, sizeof U);
    if (!AccountUnit::GetLocalAccount(Email, U, true) || !(U.GroupwareFlags & GWAddressList::gfGALSync)) continue;
    Result = ProcessSyncGroupUsersContacts(Email, "");
  }
  return Result;
}

}  // namespace GWHelperUnit
