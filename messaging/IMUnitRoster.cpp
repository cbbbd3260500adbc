/*
 * Loads, changes and saves the contact lists kept as text files, one ";"-separated line per
 * contact or per user group, and tells sessions and contacts of changes. Loading expands a group
 * line into its members, and saving folds them back into that line. ProcessRoster is the main
 * path: under the file's lock it loads the stored list, merges the given items and saves, then
 * notifies removed contacts and queues the update for active sessions. Callers hold
 * TRosterFileLock over a whole read-change-write while LoadRoster and SaveRoster take it again, so
 * the lock must allow re-entry by its own thread.
 */
#include "messaging/IMUnitRoster.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/SmallFilesCacheUnit.h"
#include "core/SocketsUnitServer.h"
#include "messaging/IMUnitSessions.h"
#include "messaging/IMUnitState.h"
#include "messaging/IMUnitXML.h"
#include "messaging/IMUnitLinks.h"
#include "messaging/XMPPConstUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/VosperUnit.h"

namespace IMUnit {

namespace {

using XMPPConstUnit::GetJIDString;
using XMPPConstUnit::SameJID;

/// The locks of the roster files of this process, by file name. Made on
/// first use and kept for the life of the process (a lock may be taken
/// while other modules close down).
MiscUnit::TCSAnsiStringList& RosterLocks() {
  static MiscUnit::TCSAnsiStringList* Locks = new MiscUnit::TCSAnsiStringList();
  return *Locks;
}

/// The fields of a roster line ("a;b;c"): every ";"-separated part.
std::vector<std::string_view> SplitFields(std::string_view Line) {
  // Empty parts are kept so that positions hold: "a;;c" gives three fields, an empty line gives
  // one. The parts are views into Line, which has to outlive them.
  std::vector<std::string_view> F;
  std::size_t Start = 0;
  for (;;) {
    const std::size_t P = Line.find(';', Start);
    if (P == std::string_view::npos) {
      F.push_back(Line.substr(Start));
      return F;
    }
    F.push_back(Line.substr(Start, P - Start));
    Start = P + 1;
  }
}

// A missing field reads as empty, so lines with fewer than seven fields are still accepted.
std::string_view Field(const std::vector<std::string_view>& F, std::size_t I) {
  return I < F.size() ? F[I] : std::string_view();
}

/// The key of a roster JID: bare part folded as the IM tables fold it, the
/// resource (when any) exactly.
std::string RosterKey(std::string_view JID) {
  // As the resource is kept as written, "a@b/Home" and "a@b/home" are two different entries.
  std::string K = XMPPConstUnit::JIDKey(JID);
  const std::size_t Slash = JID.find('/');
  if (Slash != std::string_view::npos) K.append(JID.substr(Slash));
  return K;
}

// Anything that is not wholly a number gives 0: "12x" is 0, not 12.
int32_t ToNumber(std::string_view S) {
  int64_t V = 0;
  bool Neg = false;
  std::size_t I = 0;
  if (I < S.size() && (S[I] == '-' || S[I] == '+')) Neg = S[I++] == '-';
  if (I == S.size()) return 0;
  for (; I < S.size(); ++I) {
    if (S[I] < '0' || S[I] > '9') return 0;
    V = V * 10 + (S[I] - '0');
    // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
    // 2147483648 gives 0, with or without a minus sign.
    if (V > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(Neg ? -V : V);
}

/// What `LoadRoster` keeps of the lines it reads.
struct TRosterFilter {
  std::string FJID;  ///< bare; empty: every contact
  std::string FGroup;
  bool SharedRoster = false;
  // Turns the meaning of FJID round: false keeps only that contact, true keeps everyone but that
  // contact.
  bool FilterJID = false;
};

/// Adds the roster lines of Text to Roster; Keys holds the keys of what
/// Roster holds. With ExpandGroups a group line becomes its members.
int32_t AddRosterLines(std::string_view Text, TRoster& Roster, std::unordered_set<std::string>& Keys,
                       const TRosterFilter& Filter, bool ExpandGroups) {
  int32_t Added = 0;
  // One line (already in the form of a stored line); returns whether added.
  const auto AddItem = [&](std::string_view S, std::string_view VirtualFromGroup) {
    const std::vector<std::string_view> F = SplitFields(S);
    const std::string JID = GetJIDString(MimeUnit::URLDecode(Field(F, 0)));
    if (JID.empty()) return false;
    // With FilterJID false a contact that differs is dropped (false == false); with true the one
    // that matches is dropped (true == true).
    if (!Filter.FJID.empty() && SameJID(JID, Filter.FJID) == Filter.FilterJID) return false;
    TRosterItem Item;
    Item.Groups = MimeUnit::URLDecode(Field(F, 2));
    if (!Filter.FGroup.empty() && !CommandUnit::CompareColumnItems(Item.Groups, Filter.FGroup, false, false))
      return false;
    std::string Key = RosterKey(JID);
    // The first entry of a JID wins, counting those already in Roster before this text. A
    // contact's own line ahead of a group line therefore keeps its data, while the group's copy is
    // skipped.
    if (Keys.count(Key)) return false;
    Item.JID = JID;
    Item.Name = MimeUnit::URLDecode(Field(F, 1));
    Item.Ask = MimeUnit::URLDecode(Field(F, 3));
    Item.SubscriptionValue = ToNumber(Field(F, 4));
    // Shared contacts and group members count as subscribed both ways, whatever number the line
    // holds. This has to come before the next two tests, which look at the final value.
    if (Filter.SharedRoster || !VirtualFromGroup.empty()) Item.SubscriptionValue = rsTo | rsFrom;
    if ((Item.SubscriptionValue & 3) == 3 && rtl::SameText(Item.Ask, "subscribe")) Item.Ask.clear();
    // A contact with no subscription and no request is shown as waiting for one. An entry that
    // RemoveRosterSubscription set to 0 comes back this way if its Ask was empty.
    if (Item.SubscriptionValue == 0 && Item.Ask.empty()) Item.Ask = "subscribe";
    Item.FType = MimeUnit::URLDecode(Field(F, 5));
    Item.XTags = MimeUnit::URLDecode(Field(F, 6));
    Item.VirtualFromGroup = std::string(VirtualFromGroup);
    // Recorded only after every filter has passed, so a line that was filtered out does not block
    // a later one with the same JID.
    Keys.insert(std::move(Key));
    Roster.push_back(std::move(Item));
    ++Added;
    return true;
  };

  std::size_t Start = 0;
  // The "<=" allows one more turn at the very end of the text, where the empty line is skipped;
  // Start then lies past the end and the loop stops. Trim removes the "\r" of each line.
  while (Start <= Text.size()) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) End = Text.size();
    const std::string Line = rtl::Trim(Text.substr(Start, End - Start));
    Start = End + 1;
    if (Line.empty()) continue;
    const std::vector<std::string_view> F = SplitFields(Line);
    const std::string JID = GetJIDString(MimeUnit::URLDecode(Field(F, 0)));
    if (JID.empty()) continue;
    // ParseRosterText passes false here, so a group's line in its text stays an ordinary entry.
    if (!ExpandGroups || !UserGroupsUnit::IsGroupName(JID)) {
      AddItem(Line, {});
      continue;
    }
    // A group line: one item per member that may use instant messaging.
    AnsiStringsUnit::TAnsiStringList Members;
    UserGroupsUnit::GetGroupMembers(JID, &Members, "", false, true, nullptr, 0, "", false, nullptr, false, "", 0,
                                    true);
    // Still URL-encoded as it stands in the file, so it goes into the member lines below without a
    // second encoding; the group's own name, used when this is empty, has to be encoded.
    const std::string_view RosterGroup = Field(F, 2);
    std::string Rest;
    // Carries the fields after the groups over to every member, each with its separator:
    // "g;n;grp;ask;3" leaves ";ask;3".
    for (std::size_t I = 3; I < F.size(); ++I) {
      Rest += ';';
      Rest.append(F[I]);
    }
    for (int I = 0; I < Members.GetCount(); ++I) {
      const std::string Member = Members.Get(I);
      const std::string Address = MimeUnit::ValidateEmail(Member.substr(0, Member.find(';')), true);
      if (Address.find('@') == std::string::npos) continue;
      StructureUnit::TUserSetting User;
      // Members without a local user account, or whose account has no access to the IM service,
      // are left out.
      if (!AccountUnit::GetLocalAccountType(Address, User, StructureUnit::aaUser)) continue;
      if (!AccountUnit::CheckDomainServiceAccess(User, MimeUnit::ExtractDomain(Address), AccountUnit::catIM))
        continue;
      const std::string_view Name = User.Name.View();
      std::string S = MimeUnit::URLEncode(Address) + ";" + MimeUnit::URLEncode(Name.substr(0, Name.find(';'))) +
                      ";" +
                      (RosterGroup.empty() ? MimeUnit::URLEncode(UserGroupsUnit::GetGroupName(JID))
                                           : std::string(RosterGroup)) +
                      Rest;
      // The member passes the same filters and duplicate check as a stored line. The whole group
      // line travels with it as VirtualFromGroup, from which RosterToText later restores the line.
      AddItem(S, Line);
    }
  }
  return Added;
}

TRosterFilter MakeFilter(std::string_view FJID, std::string_view FGroup, bool SharedRoster, bool FilterJID) {
  TRosterFilter Filter;
  Filter.FJID = GetJIDString(FJID);
  Filter.FGroup = std::string(FGroup);
  Filter.SharedRoster = SharedRoster;
  Filter.FilterJID = FilterJID;
  return Filter;
}

// Seeds the duplicate check with what a roster already holds, so that a further file can be loaded
// on top of it.
std::unordered_set<std::string> KeysOf(const TRoster& Roster) {
  std::unordered_set<std::string> Keys;
  for (const TRosterItem& I : Roster) Keys.insert(RosterKey(I.JID));
  return Keys;
}

/// The stored items by `RosterKey`, kept in step with the roster as items
/// are replaced, appended and removed.
class TRosterIndex {
 public:
  explicit TRosterIndex(const TRoster& Roster) {
    // With duplicate JIDs the first position is kept, as try_emplace does not overwrite.
    for (std::size_t I = 0; I < Roster.size(); ++I) Index.try_emplace(RosterKey(Roster[I].JID), I);
  }
  /// Index of the item with the same JID; -1 when none.
  int Find(std::string_view JID) const {
    const auto It = Index.find(RosterKey(JID));
    return It == Index.end() ? -1 : static_cast<int>(It->second);
  }
  /// Item I is deleted by moving the last item into its place.
  void Remove(TRoster& Roster, std::size_t I) {
    // The key goes first, while the item is still in place. Removing item 1 of 4 then moves item 3
    // to position 1 and corrects its index. Positions found earlier may no longer hold after this
    // call, and the order of the roster changes.
    Index.erase(RosterKey(Roster[I].JID));
    if (I + 1 != Roster.size()) {
      Roster[I] = std::move(Roster.back());
      Index[RosterKey(Roster[I].JID)] = I;
    }
    Roster.pop_back();
  }
  void Append(TRoster& Roster, const TRosterItem& Item) {
    Index.try_emplace(RosterKey(Item.JID), Roster.size());
    Roster.push_back(Item);
  }

 private:
  std::unordered_map<std::string, std::size_t> Index;
};

/// Appends the child elements of the XML fragment Fragment to Parent. A
/// fragment that is not well-formed is left out (it stays stored as it is).
void AddXMLFragment(XMLUnit::TXMLObject& Parent, std::string_view Fragment) {
  if (rtl::Trim(Fragment).empty()) return;
  XMLUnit::TXMLObject Doc;
  // The wrapper gives a fragment with several elements the single root that XML requires; only the
  // children of that root are moved to Parent.
  std::string Text = "<x>";
  Text.append(Fragment);
  Text += "</x>";
  if (!ParseXMLText(Text, Doc) || Doc.Children.empty()) return;
  for (auto& C : Doc.Children.front()->Children) Parent.AddChild(std::move(C));
}

}  // namespace

// Builds the key just as LoadRoster and SaveRoster build the file name. No separator is added, so
// Path must bring its own, and users of one file must pass the same Path to share its lock.
TRosterFileLock::TRosterFileLock(std::string_view Path) : Key(std::string(Path) + std::string(RosterFileName)) {
  RosterLocks().Lock(Key);
}

TRosterFileLock::~TRosterFileLock() { RosterLocks().Unlock(Key); }

std::string GetJIDSubscriptionString(int32_t V, bool& FFrom, bool& FTo) {
  FFrom = (V & rsFrom) != 0;
  FTo = (V & rsTo) != 0;
  // Removal outranks the other bits in the text, yet FFrom and FTo still report them.
  if (V & rsRemove) return "remove";
  if (FFrom && FTo) return "both";
  if (FFrom) return "from";
  if (FTo) return "to";
  return "none";
}

// Appends to Roster without clearing it and skips JIDs it already holds; returns how many were
// added.
int32_t ParseRosterText(std::string_view Text, TRoster& Roster, std::string_view FJID, std::string_view FGroup,
                        bool SharedRoster, bool FilterJID) {
  std::unordered_set<std::string> Keys = KeysOf(Roster);
  return AddRosterLines(Text, Roster, Keys, MakeFilter(FJID, FGroup, SharedRoster, FilterJID), false);
}

std::string RosterToText(const TRoster& Roster) {
  std::string S;
  const std::string* LastGroup = nullptr;
  for (const TRosterItem& I : Roster) {
    // Group members are not written one by one: a run of them from the same group yields its
    // original line once. Changes to such an item are not stored while its VirtualFromGroup is
    // set.
    if (!I.VirtualFromGroup.empty()) {
      if (!LastGroup || *LastGroup != I.VirtualFromGroup) {
        S += I.VirtualFromGroup;
        S += "\r\n";
      }
      LastGroup = &I.VirtualFromGroup;
      continue;
    }
    // The seven fields must keep the order in which AddRosterLines reads them: JID, name, groups,
    // ask, subscription, type, tags.
    S += MimeUnit::URLEncode(I.JID);
    S += ';';
    S += MimeUnit::URLEncode(I.Name);
    S += ';';
    S += MimeUnit::URLEncode(I.Groups);
    S += ';';
    S += MimeUnit::URLEncode(I.Ask);
    S += ';';
    S += std::to_string(I.SubscriptionValue);
    S += ';';
    S += MimeUnit::URLEncode(I.FType);
    S += ';';
    S += MimeUnit::URLEncode(I.XTags);
    S += "\r\n";
  }
  return S;
}

bool LoadRoster(std::string_view Path, TRoster& Roster, std::string_view FJID, std::string_view FGroup,
                bool SharedRoster, bool FilterJID, bool* pErr) {
  if (pErr) *pErr = false;
  if (Path.empty()) return false;
  // A shared roster is added to what the caller has; any other load starts afresh.
  if (!SharedRoster) Roster.clear();
  const std::string FileName = std::string(Path) + std::string(RosterFileName);
  // The roster's lock comes first and tlFile second, in SaveRoster too. Taking them the other way
  // round in one place could deadlock the two.
  TRosterFileLock FileLock(Path);
  std::string Text;
  bool ReadErr = false;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "IMUnit_909");
    try {
      if (SmallFilesCache)
        SmallFilesCache->GetFile(FileName, Text, false, &ReadErr);
      else
        Text = SystemUnit::LoadFileToString(FileName, false, false, false, &ReadErr);
    } catch (...) {
      ReadErr = true;
    }
  }
  bool Err = false;
  int32_t Added = 0;
  if (ReadErr) {
    // A file that cannot be read because it does not exist is simply an empty roster, not an
    // error.
    Err = FileUnit::FileExistsUTF8(FileName, false);
  } else {
    try {
      std::unordered_set<std::string> Keys = KeysOf(Roster);
      Added = AddRosterLines(Text, Roster, Keys, MakeFilter(FJID, FGroup, SharedRoster, FilterJID), true);
    } catch (...) {
      Err = true;
    }
  }
  if (pErr) *pErr = Err;
  // False also means an empty file or one where every line was filtered out. A caller about to
  // save must therefore look at pErr, not at this result.
  return Added > 0;
}

bool SaveRoster(std::string_view Path, const TRoster& Roster) {
  if (Path.empty()) return false;
  const std::string FileName = std::string(Path) + std::string(RosterFileName);
  bool Result = false;
  try {
    const std::string Text = RosterToText(Roster);
    TRosterFileLock FileLock(Path);
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "IMUnit_1048");
    // Writes through the same cache LoadRoster reads from, if there is one.
    if (SmallFilesCache)
      Result = SmallFilesCache->AddFile(FileName, Text, true);
    else
      // Written aside and moved into place, so that a reader never sees
      // half a roster.
      Result = CommandUnit::SaveStringToFileWithUpdate(Text, FileName, false, false, false, true);
    (SmallFilesCache ? *SmallFilesCache : SmallFilesCacheUnit::globalSmallFilesCache()).RemoteInvalidate(FileName);
  } catch (...) {
  }
  return Result;
}

// Makes no duplicate check; if the roster is saved, the later of two lines with one JID is dropped
// at the next load.
void AddRosterItem(TRoster& Roster, const TRosterItem& Item) { Roster.push_back(Item); }

bool RemoveRosterSubscription(const StructureUnit::TUserSetting& FUser, std::string_view JID) {
  const std::string Path = GetJIDPath(FUser.MailBoxPath.View());
  TRosterFileLock FileLock(Path);
  TRoster Roster;
  bool Err = false;
  LoadRoster(Path, Roster, {}, {}, false, false, &Err);
  // Leaves before saving: after a failed read the roster is incomplete, and writing it would wipe
  // out stored contacts.
  if (Err) return false;
  bool Changed = false;
  for (TRosterItem& I : Roster)
    if (SameJID(I.JID, JID) && I.SubscriptionValue > 0) {
      I.SubscriptionValue = 0;
      Changed = true;
    }
  return Changed && SaveRoster(Path, Roster);
}

bool DoPresenceRemove(std::string_view FFrom, std::string_view FTo) {
  const std::string From = GetJIDString(FFrom);
  const std::string To = GetJIDString(FTo);
  XMLUnit::TXMLObject Doc;
  std::string Text;
  // The two stanzas end both directions: "unsubscribe" gives up the sender's subscription to the
  // contact, "unsubscribed" cancels the contact's subscription to the sender.
  for (const char* Type : {"unsubscribe", "unsubscribed"}) {
    XMLUnit::TXMLObject* P = Doc.AddChild("presence");
    P->AddAttribute("from", From);
    P->AddAttribute("to", To);
    P->AddAttribute("type", Type);
    // Takes the XML of this stanza alone, so Text ends up with each of the two once.
    Text += P->XML();
  }
  if (VosperUnit::IsLocalDomainUser(To)) {
    AddStaticPending(To, Text, true, false);
    StructureUnit::TUserSetting User;
    if (AccountUnit::GetLocalAccountType(To, User, StructureUnit::aaUser)) {
      const std::string Path = GetJIDPath(User.MailBoxPath.View());
      // Held until ProcessRoster has saved, so that no other change of the contact's roster slips
      // in between reading and writing.
      TRosterFileLock FileLock(Path);
      TRoster Roster;
      if (LoadRoster(Path, Roster, From, {}, false, false)) {
        // The filter left only entries for the sender, and a true result means there is at least
        // one, so the first can be used.
        Roster.resize(1);
        // Drops only the rsFrom bit; a "both" becomes "to". SetValue is true in the call below,
        // since otherwise the stored value would replace this one.
        Roster[0].SubscriptionValue &= ~rsFrom;
        ProcessRoster(To, Path, Roster, true, {}, false, false);
      }
    }
  } else if (IsTrustedHost(MimeUnit::ExtractDomain(To))) {
    // Both stanzas go as one text on the link of the sender's domain. The outcome is not passed
    // on: the function returns true in every case.
    AddXMLToTrustedServer(Text, To, MimeUnit::ExtractDomain(From), nullptr);
  }
  return true;
}

bool ProcessRoster(std::string_view ConnectionJID, std::string_view Path, TRoster& Roster, bool SetValue,
                   std::string_view FJID, bool RealSet, bool InnerSet) {
  // The update goes to the sessions of FJID when given, although the shared roster is still looked
  // up for ConnectionJID.
  const std::string PushTo(FJID.empty() ? ConnectionJID : FJID);
  XMLUnit::TXMLObject Doc;
  XMLUnit::TXMLObject* IQ = Doc.AddChild("iq");
  IQ->AddAttribute("type", "set");
  IQ->AddAttribute("id", GetIMNextID());
  XMLUnit::TXMLObject* Query = IQ->AddChild("query");
  Query->AddAttribute("xmlns", "jabber:iq:roster");

  std::vector<std::string> Cancelled;
  bool Result = false;
  {
    // The whole change (read, change, write) under the file's lock, so
    // that no concurrent change of this roster is lost.
    TRosterFileLock FileLock(Path);
    TRoster Stored;
    bool Err = false;
    LoadRoster(Path, Stored, {}, {}, false, false, &Err);
    // Without this return, the new items alone would be saved over a list that could not be read.
    if (Err) {
      CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "im.exe: error loading roster from " + std::string(Path),
                         StructureUnit::ltDebug);
      return false;
    }
    TRoster Shared;
    const std::string SharedPath = GetSharedRosterPath(ConnectionJID);
    // Loads the shared contacts except the user's own entry. They only supply subscription values
    // below and are not themselves added to the stored list.
    if (!SharedPath.empty()) LoadRoster(SharedPath, Shared, ConnectionJID, {}, true, true);
    TRosterIndex Index(Stored);

    for (TRosterItem& Item : Roster) {
      XMLUnit::TXMLObject* X = Query->AddChild(Item.FType == "conference" ? "conference" : "item");
      X->AddAttribute("jid", Item.JID);
      // Looked up anew for each item, because a removal in an earlier turn may have moved entries.
      // It is used up before the index changes at the end of this turn.
      const int Found = Index.Find(Item.JID);
      // An InnerSet change may leave groups and name empty to mean "as stored"; otherwise empty
      // values overwrite the stored ones.
      if (Found >= 0 && InnerSet) {
        if (Item.Groups.empty()) Item.Groups = Stored[Found].Groups;
        if (Item.Name.empty()) Item.Name = Stored[Found].Name;
      }
      std::string_view Groups = Item.Groups;
      // Groups are separated by ";;", so "Work;;Friends" gives two "group" elements, while a
      // single ";" stays part of a name.
      while (!Groups.empty()) {
        const std::size_t P = Groups.find(";;");
        const std::string G = rtl::Trim(Groups.substr(0, P));
        if (!G.empty()) X->AddChild("group", G);
        Groups = P == std::string_view::npos ? std::string_view() : Groups.substr(P + 2);
      }
      X->AddAttribute("name", Item.Name);
      AddXMLFragment(*X, Item.XTags);
      // Unless SetValue is given, the caller's value does not decide alone. With "to" stored and
      // "from" given, InnerSet merges the bits to "both"; without it the stored "to" wins.
      if (!SetValue) {
        if (Found >= 0) {
          if (InnerSet)
            Item.SubscriptionValue |= Stored[Found].SubscriptionValue;
          else
            Item.SubscriptionValue = Stored[Found].SubscriptionValue;
          if (RealSet) Item.Ask = Stored[Found].Ask;
        } else {
          // A contact missing from the user's own list takes its value from the shared roster,
          // where each entry was loaded as subscribed both ways.
          for (const TRosterItem& S : Shared)
            if (SameJID(S.JID, Item.JID)) {
              if (InnerSet)
                Item.SubscriptionValue |= S.SubscriptionValue;
              else
                Item.SubscriptionValue = S.SubscriptionValue;
            }
        }
      }
      if (Item.FType == "conference") X->AddAttribute("type", Item.FType);
      X->AddAttribute("ask", Item.Ask);
      bool FFrom = false, FTo = false;
      X->AddAttribute("subscription", Item.Remove ? std::string("remove")
                                                  : GetJIDSubscriptionString(Item.SubscriptionValue, FFrom, FTo));
      // A contact that is not stored still appears as "remove" in the update, but no presence is
      // sent for it.
      if (Item.Remove) {
        if (!Stored.empty() && Found >= 0) {
          Cancelled.push_back(Item.JID);
          Index.Remove(Stored, static_cast<std::size_t>(Found));
        }
      } else if (Found >= 0) {
        // Replaces the entry as a whole, VirtualFromGroup included: a group member given without
        // it is from now on saved as a line of its own.
        Stored[Found] = Item;
      } else {
        Index.Append(Stored, Item);
      }
    }
    Result = SaveRoster(Path, Stored);
  }
  // The contacts are told after the roster's lock is released: telling a
  // local contact changes the contact's roster under its own lock, and two
  // users removing each other must not wait for each other.
  for (const std::string& JID : Cancelled) DoPresenceRemove(ConnectionJID, JID);

  if (!Roster.empty()) {
    const std::string Push = IQ->XML();
    TIMSessionList List;
    // Every active session found gets the same stanza, id included, appended to its pending text;
    // the event then wakes whoever waits on that session.
    if (GetActiveJIDs(PushTo, &List, true, false)) {
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_1257");
      for (const TIMSessionPtr& S : List) {
        S->Data.PendingXML += Push;
        S->Data.Pending = true;
        if (S->Data.Event) S->Data.Event->SetEvent();
      }
    }
  }
  return Result;
}

// Works out the changes that bring the stored roster in line with RealRoster and saves nothing
// itself. With a and b real, b and c stored, all in the module's domain, ActionRoster gets c
// marked for removal, then a. A contact on both sides is left out even if its name or groups
// differ.
void SyncGatewayRoster(std::string_view ModuleDomain, std::string_view Path, const TRoster& RealRoster,
                       TRoster& ActionRoster) {
  ActionRoster.clear();
  TRoster Stored;
  LoadRoster(Path, Stored);
  std::unordered_map<std::string, std::unique_ptr<TRosterCacheItem>> Cache;
  // Keeps the order of RealRoster, which the hash map would lose. The pointers stay good because
  // Cache owns the items on the heap until the function ends.
  std::vector<TRosterCacheItem*> Order;
  for (const TRosterItem& I : RealRoster) {
    auto [It, New] = Cache.try_emplace(RosterKey(I.JID));
    if (!New) continue;
    It->second = std::make_unique<TRosterCacheItem>(I);
    Order.push_back(It->second.get());
  }
  const std::string Domain = XMPPConstUnit::FoldJIDCase(ModuleDomain);
  for (const TRosterItem& I : Stored) {
    // Contacts of other domains in the same file are not the module's and must not be removed.
    if (XMPPConstUnit::FoldJIDCase(MimeUnit::ExtractDomain(I.JID)) != Domain) continue;
    const auto It = Cache.find(RosterKey(I.JID));
    if (It == Cache.end()) {
      TRosterItem R = I;
      R.Remove = true;
      ActionRoster.push_back(std::move(R));
    } else {
      It->second->Marked = true;
    }
  }
  // What was not marked has no stored entry, so it is new.
  for (TRosterCacheItem* C : Order)
    if (!C->Marked) ActionRoster.push_back(C->Item);
}

}  // namespace IMUnit
