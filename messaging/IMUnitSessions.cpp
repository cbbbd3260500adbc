/*
 * Finds the live sessions behind an address, queues stanzas for them in memory or in a pending
 * file on disk, and decides by privacy rules whether traffic is blocked. `GetActiveJIDs` picks
 * sessions; `SendToActiveUser` appends to their `PendingXML`, while `AddStaticPending` first
 * writes the account's file, and both then flag and wake the sessions found. Session data changes
 * under `tlStandard`; a pending file has its own lock, keyed by its path. Privacy lists go from
 * disk through `GetPrivacyContent` and `ReloadPrivacy` into a sorted rule list that `CheckPrivacy`
 * walks, consulting rosters for group and subscription rules.
 */
#include "messaging/IMUnitSessions.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/MiscUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/SocketsUnitServer.h"
#include "messaging/IMUnitRoster.h"
#include "messaging/IMUnitXML.h"
#include "messaging/XMPPConstUnit.h"
#include "platform/rtl/SysUtils.h"

namespace IMUnit {

namespace {

using XMPPConstUnit::GetJIDString;

/// Marks the session as having something waiting and wakes its thread.
/// The caller holds `tlStandard`.
void WakeSession(TIMSessionObject& S) {
  S.Data.Pending = true;
  if (S.Data.Event) S.Data.Event->SetEvent();
}

/// The per-file locks of the pending files: `CSIMSend` when the module was
/// started, else a table of this unit's own.
MiscUnit::TCSAnsiStringList& PendingLocks() {
  if (CSIMSend) return *CSIMSend;
  // Allocated once and never deleted, so the table stays usable while other static objects are
  // being destroyed at exit.
  static MiscUnit::TCSAnsiStringList* Own = new MiscUnit::TCSAnsiStringList();
  return *Own;
}

/// Every element named Name below Node, in document order; the elements
/// inside a found one are not searched.
std::vector<const XMLUnit::TXMLObject*> ElementsInOrder(const XMLUnit::TXMLObject& Node, std::string_view Name) {
  std::vector<const XMLUnit::TXMLObject*> Found;
  // Depth-first, left to right: a stack of (node, next child index).
  std::vector<std::pair<const XMLUnit::TXMLObject*, std::size_t>> Stack{{&Node, 0}};
  while (!Stack.empty()) {
    auto& [N, I] = Stack.back();
    if (I >= N->Children.size()) {
      Stack.pop_back();
      continue;
    }
    const XMLUnit::TXMLObject* C = N->Children[I++].get();
    if (C->XMLTagName == Name)
      Found.push_back(C);
    else if (!C->Children.empty())
      Stack.emplace_back(C, 0);
  }
  return Found;
}

/// Parses a fragment that may hold several top-level elements.
bool ParseFragment(std::string_view Text, XMLUnit::TXMLObject& Doc) {
  // The wrapper gives the text the single root an XML document needs. Callers search with
  // `ElementsInOrder`, which looks at any depth, so the extra level does not disturb them.
  std::string S = "<x>";
  S.append(Text);
  S += "</x>";
  return ParseXMLText(S, Doc);
}

/// The value of an "order" attribute (XEP-0016: an unsigned integer);
/// INT32_MAX for a missing or bad one, so that such rules come last.
int32_t ParseOrder(std::string_view S) {
  // Ten digits at most keep V below 10^10, far inside `int64_t`, so the loop cannot overflow. For
  // example "4294967295" is summed exactly and then capped to INT32_MAX, and "-1" gets INT32_MAX
  // because of its sign.
  if (S.empty() || S.size() > 10) return INT32_MAX;
  int64_t V = 0;
  for (char C : S) {
    if (C < '0' || C > '9') return INT32_MAX;
    V = V * 10 + (C - '0');
  }
  return V >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(V);
}

/// Lines of a text file split at LF, CR removed.
std::vector<std::string> TextLines(std::string_view Text) {
  std::vector<std::string> L;
  std::size_t Start = 0;
  // Blank lines are kept, since the privacy file gives lines a meaning by position, but a final LF
  // adds no empty line: "a", CR LF, CR LF, "b", CR LF yields "a", "" and "b".
  while (Start < Text.size()) {
    std::size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos) End = Text.size();
    std::string Line(Text.substr(Start, End - Start));
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    L.push_back(std::move(Line));
    Start = End + 1;
  }
  return L;
}

/// FJID reduced like a "jid" rule's Value: without resource when Value has
/// none, to the domain when Value has no node. Node and domain are folded.
bool JIDRuleMatches(std::string_view Value, std::string_view FJID) {
  XMPPConstUnit::TJID V, J;
  if (!XMPPConstUnit::ParseJID(Value, V) || !XMPPConstUnit::ParseJID(FJID, J)) {
    // Texts that are not JIDs: the fallback of the plain comparison.
    std::string R(FJID);
    if (Value.find('/') == std::string_view::npos) R = GetJIDString(R);
    if (Value.find('@') == std::string_view::npos) {
      const std::size_t At = R.find('@');
      if (At != std::string::npos) R.erase(0, At + 1);
    }
    return XMPPConstUnit::FoldJIDCase(R) == XMPPConstUnit::FoldJIDCase(Value);
  }
  if (V.Domain != J.Domain) return false;
  if (!V.Node.empty() && V.Node != J.Node) return false;
  if (!V.Resource.empty() && V.Resource != J.Resource) return false;
  return true;
}

/// The item of the bare JID in the roster at Path, else in the shared roster
/// of FTo; true when found.
bool FindInRosters(std::string_view Path, std::string_view FTo, std::string_view BareJID, std::string_view Group,
                   TRosterItem* Item) {
  TRoster R;
  // A true result means at least one item was added, which is what makes `R.front()` valid. The
  // account's own roster is asked first, so its subscription value wins over the "both" of a
  // shared item.
  if (!Path.empty() && LoadRoster(Path, R, BareJID, Group)) {
    if (Item) *Item = R.front();
    return true;
  }
  const std::string Shared = GetSharedRosterPath(FTo);
  R.clear();
  if (!Shared.empty() && LoadRoster(Shared, R, BareJID, Group, true)) {
    if (Item) *Item = R.front();
    return true;
  }
  return false;
}

}  // namespace

bool GetActiveJIDs(std::string_view JID, TIMSessionList* List, bool All, bool Single) {
  if (JID.find('/') == std::string_view::npos) All = true;
  if (Single) {
    if (All)
      All = false;
    else
      Single = false;
  }
  if (List) List->clear();
  bool Result = false;
  const auto Take = [&](const TIMSessionPtr& S) {
    // Result is set even without a List, so a caller can pass null just to ask whether a session
    // exists.
    if (List) List->push_back(S);
    Result = true;
  };
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_1720");
  try {
    const TIMSessionList* L = Sessions.Find(JID);
    if (!L || L->empty()) return false;
    if (All) {
      for (const TIMSessionPtr& S : *L) Take(S);
    } else if (Single) {
      // The start value lies below the XMPP priority range of -128 to 127, so negative priorities
      // can win too. On a tie the earliest session is taken: priorities 5, 10, 10 give the second
      // one.
      int32_t Best = -1000;
      for (const TIMSessionPtr& S : *L) Best = std::max(Best, S->Data.Presence.Priority);
      for (const TIMSessionPtr& S : *L)
        if (S->Data.Presence.Priority == Best) {
          Take(S);
          break;
        }
    } else {
      bool Matched = false;
      for (const TIMSessionPtr& S : *L)
        if (XMPPConstUnit::SameJID(S->Data.JID, JID)) {
          Take(S);
          Matched = true;
        }
      // When the named resource has no session, the last one in the list stands in, so the result
      // can belong to a different resource than JID names.
      if (!Matched) Take(L->back());
    }
  } catch (...) {
  }
  return Result;
}

void SetActiveJIDSIPPresence(std::string_view Email, bool SIP) {
  // Held across both the lookup and the changes. `GetActiveJIDs` takes the same lock again inside,
  // so this relies on one thread being able to enter it twice.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_1657");
  TIMSessionList List;
  if (!GetActiveJIDs(Email, &List, false, false)) return;
  for (const TIMSessionPtr& S : List) {
    if (S->Data.Presence.SIP == SIP) continue;
    S->Data.Presence.SIP = SIP;
    // OR-ing keeps other flags that are still waiting for the session. Sessions whose state
    // already agrees were skipped above and are not woken.
    S->Data.PendingFlags |= 1;
    WakeSession(*S);
  }
}

bool SendToActiveUser(std::string_view FTo, std::string& XML, std::string_view FromJID) {
  if (!FromJID.empty()) {
    XMLUnit::TXMLObject Doc;
    // Fails before anything is queued, leaving XML untouched. On success the caller's XML is
    // replaced by its first top-level element, now carrying the new sender.
    if (!ParseXMLText(XML, Doc) || Doc.Children.empty()) return false;
    XMLUnit::TXMLObject& Stanza = *Doc.Children.front();
    Stanza.AddAttribute("from", FromJID, XMLUnit::xetXML, true);
    XML = Stanza.XML();
  }
  TIMSessionList List;
  if (FTo.find('/') == std::string_view::npos) {
    GetActiveJIDs(FTo, &List, true, false);
  } else if (TIMSessionPtr S = GetJIDResource(FTo)) {
    List.push_back(std::move(S));
  }
  if (List.empty()) return false;
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_2435");
  for (const TIMSessionPtr& S : List) {
    // Appended rather than assigned, so stanzas not yet picked up stay queued in order. The
    // function's true result means queued, not delivered.
    S->Data.PendingXML += XML;
    WakeSession(*S);
  }
  return true;
}

std::string GetSendToAttributeValue(bool All, bool Single) {
  if (Single) return "single";
  if (All) return "all";
  return "jid";
}

std::string PendingDataLine(std::string_view JID, std::string_view Data, bool All, bool Single) {
  // Data is a whole stanza, but it is escaped and so stored as plain text inside the element; its
  // own tags cannot mix with the file's structure.
  return "<data sendto=\"" + GetSendToAttributeValue(All, Single) + "\" jid=\"" + XMLUnit::EncodeXMLString(JID) +
         "\">" + XMLUnit::EncodeXMLString(Data) + "</data>";
}

void AddDataToIMPendingFile(std::string_view JPath, std::string_view JID, std::string_view Data, bool All,
                            bool Single) {
  const std::string File = std::string(JPath) + std::string(PendingFileName);
  // The reference is taken once, so lock and unlock use the same table even if `CSIMSend` changes
  // in between.
  MiscUnit::TCSAnsiStringList& Locks = PendingLocks();
  Locks.Lock(File);
  try {
    std::string Text;
    // A negative size means there is no file yet. Check and write share one lock, otherwise two
    // writers could both add the header. The root element is opened but not closed here, which
    // lets later entries simply be appended.
    if (FileUnit::GetFileSize(File, false) < 0) {
      CommandUnit::DoLog(CommandUnit::ltIM, "SYSTEM", "Pending IM data, creating file \"" + File + "\"",
                         StructureUnit::ltDebug);
      Text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<pending>\r\n";
    } else {
      CommandUnit::DoLog(CommandUnit::ltIM, "SYSTEM", "Pending IM data, appending to file \"" + File + "\"",
                         StructureUnit::ltDebug);
    }
    Text += PendingDataLine(JID, Data, All, Single);
    Text += "\r\n";
    if (!SystemUnit::SaveStringToFileInternal(Text, File, true, false))
      CommandUnit::DoLog(CommandUnit::ltIM, "SYSTEM", "Exception: cannot write \"" + File + "\"",
                         StructureUnit::ltDebug);
  } catch (const std::exception& E) {
    CommandUnit::DoLog(CommandUnit::ltIM, "SYSTEM", E, StructureUnit::ltDebug);
  } catch (...) {
  }
  // Reached after a caught exception as well, so a failed write does not leave the file locked.
  Locks.Unlock(File);
}

bool AddStaticPending(std::string_view JID, std::string_view XML, bool All, bool Single) {
  const std::string MailboxPath = AccountUnit::GetEmailMailboxPath(GetJIDString(JID), true);
  if (MailboxPath.empty()) return false;
  const std::string JPath = GetJIDPath(MailboxPath);
  CommandUnit::CheckDirWithUpdate(JPath);
  // The data is written before the sessions are woken, so a woken thread can already find it. With
  // no session online it stays in the file, and the result is still true.
  AddDataToIMPendingFile(JPath, JID, XML, All, Single);
  TIMSessionList List;
  if (GetActiveJIDs(JID, &List, All, Single)) {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_1911");
    for (const TIMSessionPtr& S : List) WakeSession(*S);
  }
  return true;
}

void ReloadPrivacy(TPrivacy& Privacy, std::string_view Body) {
  // Cleared before parsing, so a malformed Body leaves no rules, and `CheckPrivacy` then blocks
  // nothing.
  Privacy.List.clear();
  XMLUnit::TXMLObject Doc;
  if (!ParseFragment(Body, Doc)) return;
  for (const XMLUnit::TXMLObject* X : ElementsInOrder(Doc, "item")) {
    // The limit counts items in document order, before sorting, so an item past it is dropped even
    // if its "order" is low.
    if (Privacy.List.size() >= PrivacyMaxRules) break;
    TPrivacyItem I;
    const std::string Type = X->Attribute("type");
    if (Type == "jid")
      I.Type_ = ptJID;
    else if (Type == "group")
      I.Type_ = ptGroup;
    else if (Type == "subscription")
      I.Type_ = ptSubscription;
    else if (Type.empty() || Type == "all")
      I.Type_ = ptAll;
    else
      I.Type_ = ptNone;
    I.Value = CutShort(X->Attribute("value"));
    // Anything but an exact "allow" denies, including a missing action.
    I.Action = X->Attribute("action") == "allow" ? paAllow : paDeny;
    for (const auto& C : X->Children) {
      if (C->XMLTagName == "message") I.Source[pcMessage] = true;
      if (C->XMLTagName == "iq") I.Source[pcIQ] = true;
      if (C->XMLTagName == "presence-in") I.Source[pcPresenceIn] = true;
      if (C->XMLTagName == "presence-out") I.Source[pcPresenceOut] = true;
    }
    // An item naming no stanza kind applies to all of them.
    if (X->Children.empty() && X->XMLValue.empty())
      I.Source[pcMessage] = I.Source[pcIQ] = I.Source[pcPresenceIn] = I.Source[pcPresenceOut] = true;
    // Set for each rule, so a `pcAny` check considers rules whatever stanza kinds they name.
    I.Source[pcAny] = true;
    // The sort below is stable: orders 2, missing, 1 end up as 1, 2, missing, and equal orders
    // keep their document order.
    I.Order = ParseOrder(X->Attribute("order"));
    Privacy.List.push_back(std::move(I));
  }
  // XEP-0016: rules are processed in ascending "order".
  std::stable_sort(Privacy.List.begin(), Privacy.List.end(),
                   [](const TPrivacyItem& A, const TPrivacyItem& B) { return A.Order < B.Order; });
}

uint32_t GetPrivacyContent(std::string_view JIDPath, TPrivacy& Privacy, XMLUnit::TXMLObject* XXML,
                           std::string_view Body, bool Reload, bool SetDefaultActive) {
  const std::string File = std::string(JIDPath) + std::string(PrivacyFileName);
  bool Requested = false;
  std::string RequestedName;
  if (!Body.empty()) {
    XMLUnit::TXMLObject Doc;
    if (!ParseFragment(Body, Doc)) return pfBadRequest;
    const auto Lists = ElementsInOrder(Doc, "list");
    if (Lists.size() > 1) return pfBadRequest;
    if (!Lists.empty()) RequestedName = Lists.front()->Attribute("name");
    Requested = !RequestedName.empty();
  }
  bool Found = false, ActiveFound = false;
  bool ReadErr = false;
  const std::string Text = SystemUnit::LoadFileToString(File, false, false, false, &ReadErr);
  if (!ReadErr) {
    const std::vector<std::string> Lines = TextLines(Text);
    if (Requested && XXML && !Privacy.Active.empty())
      XXML->AddChild("active")->AddAttribute("name", Privacy.Active);
    if (!Lines.empty() && !Requested) {
      const std::string Default = MimeUnit::URLDecode(Lines[0]);
      if (!Default.empty()) {
        if (XXML) XXML->AddChild("default")->AddAttribute("name", Default);
        Privacy.Default = Default;
      }
    }
    std::string ActiveName;
    if (Reload) {
      // Must follow the reading of the default name above, which it copies. The rules are cleared
      // next, so an active list that no longer exists leaves none behind.
      if (SetDefaultActive) Privacy.Active = Privacy.Default;
      ActiveName = Privacy.Active;
      Privacy.List.clear();
    }
    for (std::size_t I = 1; I < Lines.size(); I += 2) {
      const std::string Name = MimeUnit::URLDecode(Lines[I]);
      const std::string ListXML = I + 1 < Lines.size() ? MimeUnit::URLDecode(Lines[I + 1]) : std::string();
      if (Requested && Name != RequestedName) continue;
      Found = true;
      if (XXML) {
        if (!Requested) {
          XXML->AddChild("list")->AddAttribute("name", Name);
        } else {
          // The stored list, when it is well-formed; else its name only.
          XMLUnit::TXMLObject Doc;
          if (ParseXMLText(ListXML, Doc) && !Doc.Children.empty())
            XXML->AddChild(std::move(Doc.Children.front()));
          else
            XXML->AddChild("list")->AddAttribute("name", Name);
        }
      }
      if (Reload && Name == ActiveName) {
        ReloadPrivacy(Privacy, ListXML);
        ActiveFound = true;
      }
      if (Requested) break;
    }
  }
  uint32_t Flags = 0;
  if (Requested && XXML && !Found) Flags |= pfListNotFound;
  // ActiveFound is set only while reloading, so a call without Reload returns this flag regardless
  // of what the file holds.
  if (!ActiveFound) Flags |= pfNoActiveList;
  return Flags;
}

bool CheckPrivacy(TPrivacyCheck Type_, std::string_view JID, std::string_view FFrom, std::string_view FTo,
                  const TPrivacy* P) {
  const std::string FJID(JID.empty() ? FFrom : JID);
  // True means blocked. Traffic between sessions of one account is never filtered, and incomplete
  // addresses are let through.
  if (FJID.empty() || FTo.empty() || XMPPConstUnit::SameBareJID(FJID, FTo)) return false;
  const std::string BareFJID = GetJIDString(FJID);

  TPrivacy Own;
  std::string Path;
  if (!P) {
    {
      // Only the copy is made under the lock; rosters are read after it,
      // since a roster change holds its file's lock while it looks up
      // accounts.
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_2319");
      if (TIMSessionPtr S = GetJIDResource(FTo)) {
        Own = S->Data.Privacy;
        Path = GetJIDPath(S->Data.UserData.MailboxPath);
        P = &Own;
      }
    }
    if (!P) {
      const std::string MailboxPath = AccountUnit::GetEmailMailboxPath(GetJIDString(FTo), true);
      if (MailboxPath.empty()) return false;
      Path = GetJIDPath(MailboxPath);
      // Without a live session there is no chosen active list, so the stored default list is made
      // active and judges the stanza.
      GetPrivacyContent(Path, Own, nullptr, {}, true, true);
      P = &Own;
    }
  } else {
    const std::string MailboxPath = AccountUnit::GetEmailMailboxPath(GetJIDString(FTo), true);
    if (!MailboxPath.empty()) Path = GetJIDPath(MailboxPath);
  }
  if (P->List.empty()) return false;

  for (const TPrivacyItem& R : P->List) {
    // The range test must come first, as it guards the index into `Source`.
    if (Type_ > pcAny || !R.Source[Type_]) continue;
    bool Match = false;
    switch (R.Type_) {
      case ptJID:
        Match = JIDRuleMatches(R.Value, FJID);
        break;
      case ptGroup:
        // An empty group would reach `LoadRoster` as no filter at all and match any contact
        // listed, hence the test on Value.
        Match = !R.Value.empty() && FindInRosters(Path, FTo, BareFJID, R.Value, nullptr);
        break;
      case ptSubscription: {
        TRosterItem Item;
        // The mask leaves just the `rsTo` and `rsFrom` bits, so 6 becomes 2. A contact in neither
        // roster counts as 0, which is "none". A value of 3 satisfies "both" and also "from" and
        // "to".
        const int32_t S = FindInRosters(Path, FTo, BareFJID, {}, &Item) ? Item.SubscriptionValue & 3 : 0;
        Match = (R.Value == "both" && S == 3) || (R.Value == "from" && (S & rsFrom)) ||
                (R.Value == "to" && (S & rsTo)) || (R.Value == "none" && S == 0);
        break;
      }
      case ptAll:
        Match = true;
        break;
      case ptNone:
        break;
    }
    // The first matching rule decides and later ones are not read: with allow for joe at order 1
    // and deny for all at order 2, joe passes and others are blocked. Without a match nothing is
    // blocked.
    if (Match) return R.Action == paDeny;
  }
  return false;
}

}  // namespace IMUnit
