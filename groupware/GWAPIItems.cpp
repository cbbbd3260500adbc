// GWAPIUnit: item operations of either kind (contacts and events) through a
// folder session: listing, reading, deleting (with the trash) and moving.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/NotificationMessagesUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIContactsPending.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"

namespace GWAPIUnit {

using AnsiStringsUnit::TAnsiStringList;
using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;
using StructureUnit::MailServer;

namespace {

// Moves the matching items of a folder: new folder path, group id, old
// folder path, extra SET text (", col=value" parts), condition text ("And
// ..." parts). Every value is escaped by the caller.
constexpr std::string_view SQLFolderEventsRename =
    "Update Event Set EvnFolder = '%0:s'%3:s Where EVNGRP_ID = '%1:s' And EvnFolder = '%2:s' %4:s";
// %3 and %4 are spliced in without quotes or separators, so the SET text must bring its own
// leading comma and the condition its own "And". The folder is matched by equality: rows of a
// subfolder keep their place.
constexpr std::string_view SQLFolderContactsRename =
    "Update ContactItem Set ItmFolder = '%0:s'%3:s Where ITMGRP_ID = '%1:s' And ItmFolder = '%2:s' %4:s";

// Also rejects the -1 that callers start Index with, so a lookup that never set it cannot reach
// the vector.
bool ValidIndex(const TGWSessionObject& S, int Index) {
  return Index >= 0 && Index < static_cast<int>(S.GroupSessions.size());
}

/// The session and folder session entry of an id that names an open folder
/// session (for a virtual folder and an item: its member folder).
bool OpenFolderSession(std::string_view FolderSessID, std::string_view ItemID, TGWSessionObject*& S, int& Index) {
  // Failures are tested in order: no session, no usable index, then a session that is not a
  // folder. Only the last sets LastError. S may still be null after a false result, so callers
  // return without touching it.
  if (!OpenSession(FolderSessID, ItemID, S, Index) || !S) return false;
  if (!ValidIndex(*S, Index)) return false;
  if (S->GroupSessions[static_cast<size_t>(Index)].GroupType != GWHelperUnit::gtFolder) {
    S->LastError = 5;
    return false;
  }
  return true;
}

/// Whether the folder type is the union of both kinds.
bool IsUnion(std::string_view FolderType) { return FolderType == CalendarCore::UnionClass; }

/// The lock column of the item kind.
std::string LockColumn(bool Evn) { return Evn ? "EvnLockOWN_ID" : "ItmLockOWN_ID"; }

/// A and B joined by " And " (either may be empty).
std::string JoinAnd(const std::string& A, const std::string& B) {
  // An empty side means "no restriction" and must not leave a dangling And. The parts are joined
  // as they stand, so a part containing Or has to arrive in its own brackets.
  if (A.empty()) return B;
  if (B.empty()) return A;
  return A + " And " + B;
}

/// Closes a folder session opened for a call when the call ends.
class TFolderSessionGuard {
 public:
  // An instance starts with no id and closes nothing until one is assigned. Copying is disabled
  // because two guards with the same id would close the session twice.
  TFolderSessionGuard() = default;
  TFolderSessionGuard(const TFolderSessionGuard&) = delete;
  TFolderSessionGuard& operator=(const TFolderSessionGuard&) = delete;
  ~TFolderSessionGuard() {
    if (!ID.empty()) CloseFolder(ID);
  }
  std::string ID;
};

}  // namespace

// ============================================================================
// Listing and reading
// ============================================================================

std::string GetItemList(std::string_view FolderSessID, std::string_view Where, std::string_view OtherSelect,
                        std::string_view Attributes) {
  // The union test comes before the event test because a union folder belongs to neither single
  // kind. OtherSelect is not passed on for a union folder, so extra columns can be requested only
  // from event or contact folders.
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!OpenFolderSession(FolderSessID, {}, S, Index)) return {};
  const std::string Type = S->GroupSessions[static_cast<size_t>(Index)].FolderType;
  if (IsUnion(Type)) return GWHelperUnit::GetUnionCore(FolderSessID, Where, Attributes, false, {});
  if (GWFolders::GetFolderTypeEvnBool(Type)) return GetEventList(FolderSessID, Where, OtherSelect, 0, Attributes);
  return GetContactList(FolderSessID, Where, OtherSelect, Attributes);
}

// A FolderType of one kind overrides the folder's own type, so "E" on a union folder lists just
// its events; an empty or union type leaves the choice to GetItemList. The result is never null,
// and a failed listing gives an empty list just as an empty folder does.
std::unique_ptr<TAnsiStringList> GetItemIdList(std::string_view FolderSessID, std::string_view Where,
                                               std::string_view OtherSelect, std::string_view Attributes,
                                               std::string_view FolderType) {
  auto Result = std::make_unique<TAnsiStringList>();
  std::string Table;
  if (!FolderType.empty() && !IsUnion(FolderType)) {
    if (GWFolders::GetFolderTypeEvnBool(FolderType))
      Table = GetEventList(FolderSessID, Where, OtherSelect, 0, Attributes);
    else
      Table = GetContactList(FolderSessID, Where, OtherSelect, Attributes);
  } else {
    Table = GetItemList(FolderSessID, Where, OtherSelect, Attributes);
  }
  CalendarCore::TResultFields Fields;
  std::vector<std::string> Lines;
  if (!SplitResultTable(Table, Fields, Lines)) return Result;
  for (const std::string& Line : Lines) {
    // Contact rows carry their id in ITM_ID and event rows in EVN_ID, so trying both lets one loop
    // serve tables of either kind.
    std::string ID = ResultValue(Line, "ITM_ID", Fields);
    if (ID.empty()) ID = ResultValue(Line, "EVN_ID", Fields);
    if (!ID.empty()) Result->Add(ID);
  }
  return Result;
}

std::unique_ptr<TAnsiStringList> GetEvnMeetingsList(std::string_view FolderSessID, std::string_view Where) {
  auto Result = std::make_unique<TAnsiStringList>();
  const std::string W =
      Where.empty() ? std::string("EvnMeetingId<>''") : std::string(Where) + "And (EvnMeetingId<>'')";
  CalendarCore::TResultFields Fields;
  std::vector<std::string> Lines;
  // EvnMeetingId has to be requested as an extra column here, since the loop below reads it back
  // by that name.
  if (!SplitResultTable(GetEventList(FolderSessID, W, "EvnMeetingId", 0, {}), Fields, Lines)) return Result;
  for (const std::string& Line : Lines) {
    const std::string ID = ResultValue(Line, "EvnMeetingId", Fields);
    if (!ID.empty()) Result->Add(ID);
  }
  return Result;
}

std::string GetItemInfo(std::string_view FolderSessID, std::string_view ItemID, std::string_view Params) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  // Passing ItemID makes a virtual folder resolve to the member folder holding the item. The kind
  // is then decided from that folder's type and group together with the id, as a union folder's
  // type alone cannot tell.
  if (!OpenFolderSession(FolderSessID, ItemID, S, Index)) return {};
  const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
  if (GWFolders::GetFolderTypeItemEvnBool(G.FolderType, G.GroupID, ItemID))
    return GetEventInfo(FolderSessID, ItemID, Params, false);
  return GetContactInfo(FolderSessID, ItemID, Params);
}

// ============================================================================
// Deleting
// ============================================================================

bool TrashShouldBeUsed(TGWSessionObject& Session, int32_t GroupIndex, std::string_view Params) {
  // False means outright deletion, which is also the answer for an invalid index. Items already in
  // the trash folder are not sent there again, and ";NORECOVERY" in Params lets one call bypass
  // the trash while the server setting stays on.
  if (!ValidIndex(Session, GroupIndex)) return false;
  const TGroupSession& G = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
  return MailServer.GroupwareKeepDeletedItems && GWVersitUnit::VersitCheckParamType(Params, ";NORECOVERY") == 0 &&
         G.GroupFolder != GWFolders::TrashFolder && !G.FolderFilesPath;
}

namespace {

/// Deletes, one by one, the items of the kind whose lock column is set and
/// returns the condition that keeps the bulk delete off locked items ("" with
/// item locking off).
std::string DeleteLockedItems(TGWSessionObject& S, int Index, std::string_view FolderSessID, bool Evn,
                              bool KeepTables, std::string_view Params) {
  if (!GWLocks::IsLockingEnabled(S, Index)) return {};
  const std::string Col = LockColumn(Evn);
  // The ids are collected before the first deletion, and the kind is given explicitly so that a
  // union folder yields only rows that have this lock column. Results of the single deletions are
  // ignored: an item that stays locked is kept out of the bulk delete by the returned condition.
  const auto Locked = GetItemIdList(FolderSessID, Col + "<>''", {}, {}, Evn ? "E" : "C");
  for (const std::string& ID : ListItems(*Locked)) {
    if (Evn)
      DeleteEvent(FolderSessID, ID, KeepTables, Params);
    else
      DeleteContact(FolderSessID, ID, KeepTables, Params);
  }
  // Both an empty and a null lock column count as unlocked. For events the text is
  // "((EvnLockOWN_ID = '') Or (EvnLockOWN_ID Is Null))"; the outer brackets keep the Or together
  // when JoinAnd adds another part.
  return "((" + Col + " = '') Or (" + Col + " Is Null))";
}

bool EmptyEvents(TGWSessionObject& S, int Index, std::string_view FolderSessID, const std::string& Folder,
                 bool KeepTables, std::string_view Params) {
  // Locked items must be dealt with first, because the condition returned here restricts every id
  // list and bulk delete of events below.
  const std::string Cond = DeleteLockedItems(S, Index, FolderSessID, true, KeepTables, Params);
  const std::string Occurrence = std::string("(EvnClass= '") + CalendarCore::EventClassOccurrence + "')";
  const std::string NotOccurrence = std::string("(EvnClass<> '") + CalendarCore::EventClassOccurrence + "')";
  if (TrashShouldBeUsed(S, Index, Params)) {
    // Occurrence rows are deleted outright; the events themselves go to the
    // trash.
    bool Result = true;
    // The same condition builds the id list and goes to the bulk delete, so both describe the same
    // rows. Change one and the other must follow.
    const std::string OccCond = JoinAnd(Cond, Occurrence);
    const auto Occ = GetItemIdList(FolderSessID, OccCond, {}, {}, "E");
    if (Occ->Count() > 0)
      Result = DeleteEventsFromWholeFolder(FolderSessID, Folder, *Occ, KeepTables, Params, OccCond, true);
    const std::string EvnCond = JoinAnd(Cond, NotOccurrence);
    const auto Events = GetItemIdList(FolderSessID, EvnCond, {}, {}, "E");
    bool Second = true;
    if (Events->Count() > 0)
      Second = DeleteEventsFromWholeFolder(FolderSessID, Folder, *Events, KeepTables, Params, EvnCond, false);
    // The second pass runs even if the first failed; success needs both. A pass with no matching
    // rows is skipped and counts as successful.
    return Result && Second;
  }
  // Without the trash, meetings are removed as well. Their ids are read from the event rows, so
  // this has to happen before the bulk delete takes those rows away.
  const auto Meetings = GetEvnMeetingsList(FolderSessID, {});
  for (const std::string& ID : ListItems(*Meetings)) DeleteMeeting(S.SessionID, ID);
  const auto Events = GetItemIdList(FolderSessID, Cond, {}, {}, "E");
  return DeleteEventsFromWholeFolder(FolderSessID, Folder, *Events, KeepTables, Params, Cond, false);
}

bool EmptyContacts(TGWSessionObject& S, int Index, std::string_view FolderSessID, const std::string& Folder,
                   bool KeepTables, std::string_view Params) {
  // Same order as for events, locked items first, but one bulk pass is enough since contacts have
  // no occurrence rows to separate.
  const std::string Cond = DeleteLockedItems(S, Index, FolderSessID, false, KeepTables, Params);
  const auto Contacts = GetItemIdList(FolderSessID, Cond, {}, {}, "C");
  return DeleteContactsFromWholeFolder(FolderSessID, Folder, *Contacts, KeepTables, Params, Cond);
}

}  // namespace

// An empty ItemID means the whole folder is emptied, so a caller must not let a missing id through
// by accident. Exceptions are turned into false.
bool DeleteItem(std::string_view FolderSessID, std::string_view ItemID, bool KeepTables, std::string_view Params) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenFolderSession(FolderSessID, ItemID, S, Index)) return false;
    const TGroupSession G = S->GroupSessions[static_cast<size_t>(Index)];
    if (!ItemID.empty()) {
      // A virtual folder has switched to the member folder of the item.
      if (GWFolders::GetFolderTypeItemEvnBool(G.FolderType, G.GroupID, ItemID))
        return DeleteEvent(G.GroupSessionID, ItemID, KeepTables, Params);
      return DeleteContact(G.GroupSessionID, ItemID, KeepTables, Params);
    }
    // LastError is set ahead of each check so that an early return leaves the matching code
    // behind. The checks from here on apply to emptying a folder; single items have already been
    // handed to DeleteEvent or DeleteContact.
    S->LastError = 5;
    if (G.VirtualFolder) return false;
    S->LastError = 3;
    if (!G.Rights.Delete) return false;
    const bool Union = IsUnion(G.FolderType);
    const bool Evn = GWFolders::GetFolderTypeEvnBool(G.FolderType);
    bool Result = false;
    // A union folder takes both this step and the next, each limited to its own kind of row; other
    // folders take exactly one.
    if (Evn || Union) Result = EmptyEvents(*S, Index, FolderSessID, G.GroupFolder, KeepTables, Params);
    if (!Evn || Union) Result = EmptyContacts(*S, Index, FolderSessID, G.GroupFolder, KeepTables, Params);
    return Result;
  } catch (...) {
    return false;
  }
}

// ============================================================================
// Moving
// ============================================================================

bool MoveItem(std::string_view FolderSessID, std::string_view ItemID, std::string_view NewFolder, bool Deleted,
              const std::vector<std::string>* ItemList, std::string_view Condition) {
  // Result and Target live outside the try block: the handler can still return the outcome of the
  // update, and the target session stays open until the function ends.
  bool Result = false;
  TFolderSessionGuard Target;
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenFolderSession(FolderSessID, ItemID, S, Index)) return false;
    // A copy, not a reference: opening the target below can add an entry to GroupSessions, and a
    // growing vector would leave a reference dangling.
    const TGroupSession G = S->GroupSessions[static_cast<size_t>(Index)];
    S->LastError = 5;
    // With an item id a virtual folder has already been replaced by the member folder, so this
    // stops moves of a list or a whole folder out of a virtual one.
    if (G.VirtualFolder || NewFolder.empty()) return false;
    std::string Cond(Condition);
    // A filter that is refused, or vanishes in vetting, ends the move. Going on without it would
    // widen the move to everything in the folder.
    if (!VetFilter(Cond)) return false;
    std::string NewPath(NewFolder);
    GWFolders::PatchFolder(NewPath);

    S->LastError = 3;
    // Without the delete right, only a single item that the session's user owns may be moved;
    // lists and whole folders are refused.
    if (!G.Rights.Delete && (ItemID.empty() || !GWHelperUnit::RecordOwnerIDMatch(*S, G.GroupSessionID, Index, ItemID)))
      return false;

    const std::string OldFullPath = GWFolders::GetFullGroupFolder(*S, Index, G.GroupFolder);
    // The target folder, opened from the source session; without it the
    // path names a folder of the primary group.
    int TargetIndex = 0;
    std::string TargetPath = NewPath;
    const std::string Opened = OpenFolder(G.GroupSessionID, NewPath, false);
    int Found = -1;
    // The guard may only take a session opened by this call. If OpenFolder hands back the source
    // session's own id, storing it in Target would close the caller's folder on return.
    if (!Opened.empty() && Opened != G.GroupSessionID && Opened != "1" && S->FindGroup(Opened, Found) &&
        S->GroupSessions[static_cast<size_t>(Found)].GroupType == GWHelperUnit::gtFolder) {
      Target.ID = Opened;
      TargetIndex = Found;
      TargetPath = S->GroupSessions[static_cast<size_t>(Found)].GroupFolder;
    }
    if (!ValidIndex(*S, TargetIndex)) return false;
    const TGroupSession T = S->GroupSessions[static_cast<size_t>(TargetIndex)];
    S->LastError = 3;
    // A move flagged Deleted needs no write right on the target, so a user who may delete but not
    // write can still send items to the trash.
    if (!Deleted && !T.Rights.Owner && !T.Rights.Write) return false;

    S->LastError = 7;
    if (!GWFolders::FolderExists(T.GroupID, TargetPath)) return false;

    // The ids being moved.
    std::vector<std::string> IDs;
    // The ids must be gathered before the update: afterwards the rows have left the folder and the
    // same listing would miss them. They drive attachments, notifications, reminders and cache
    // clearing.
    if (!ItemID.empty())
      IDs.emplace_back(ItemID);
    else if (ItemList)
      IDs = *ItemList;
    else
      IDs = ListItems(*GetItemIdList(G.GroupSessionID, Cond, {}, {}, {}));

    // Attachments follow when the two groups keep them in different places.
    const bool SameStorage = GWAttachments::HaveSameStoragePath(S, Index, TargetIndex, G.GroupID, T.GroupID);
    std::unique_ptr<TAnsiStringList> WithAttachments;
    std::vector<GWAttachments::TAttachments> Indexes;
    if (!SameStorage) {
      TAnsiStringList All;
      for (const std::string& ID : IDs) All.Add(ID);
      WithAttachments = GWAttachments::GetItemsWithAttachment(S, Index, G.GroupID, All);
      // Each entry of Indexes belongs to the entry of WithAttachments at the same position. They
      // are loaded while the rows still belong to the old group; the files are moved only after
      // the update succeeds.
      for (int I = 0; I < WithAttachments->Count(); ++I) {
        Indexes.emplace_back();
        GWAttachments::LoadAttIndexIfNeeded(S, Index, TargetIndex, G.GroupID, WithAttachments->Strings(I),
                                            Indexes.back());
      }
    }

    S->LastError = 4;
    const bool GroupChanges = T.GroupID != G.GroupID;
    const std::string Now = std::to_string(SystemUnit::DateTimeToUnixTime(rtl::Now()));
    // Builds and queues the update for one kind. Moving contact 7 from folder A of group g1 to
    // folder B of g2 sets ItmFolder='B', ItmOriginalFolder to the old full path and
    // ITMGRP_ID='g2', where the group is g1, the folder is A and ITM_ID='7'.
    auto Run = [&](bool Evn) {
      const std::string Prefix = Evn ? "Evn" : "Itm";
      const std::string Upper = Evn ? "EVN" : "ITM";
      std::string Set = ", " + Prefix + "OriginalFolder='" + Esc(OldFullPath) + "'";
      if (Deleted) Set += ", " + Prefix + "_Deleted=" + Now;
      if (GroupChanges) Set += ", " + Upper + "GRP_ID='" + Esc(T.GroupID) + "'";
      std::string Where;
      if (!ItemID.empty()) {
        Where = "And " + Upper + "_ID='" + Esc(ItemID) + "'";
      } else if (ItemList) {
        // Only the listed items move, whatever else the folder holds.
        std::string In;
        // Ids a and b become 'a','b'. An empty list gives In (''), which keeps the restriction in
        // place; leaving it out would move the whole folder.
        for (const std::string& ID : *ItemList) In += (In.empty() ? "'" : ",'") + Esc(ID) + "'";
        Where = "And " + Upper + "_ID In (" + (In.empty() ? std::string("''") : In) + ")";
      }
      // The brackets keep an Or inside the filter from loosening the group, folder and id tests
      // before it.
      if (!Cond.empty()) Where += (Where.empty() ? "And (" : " And (") + Cond + ")";
      const std::string SQL = StringUnit::SafeFormat(Evn ? SQLFolderEventsRename : SQLFolderContactsRename,
                                                     {Esc(TargetPath), Esc(G.GroupID), Esc(G.GroupFolder), Set, Where});
      return GWHelperUnit::TransactionDoQuery(*S, SQL, false);
    };
    bool Evn = false;
    if (!ItemID.empty()) {
      Evn = GWFolders::GetFolderTypeItemEvnBool(G.FolderType, G.GroupID, ItemID);
      Result = Run(Evn);
    } else if (IsUnion(G.FolderType)) {
      // A union folder holds both kinds: both are moved.
      Evn = true;
      // The event result is stored first so that the contact update runs even when the event
      // update failed; the move succeeds only if both did.
      const bool Events = Run(true);
      Result = Run(false) && Events;
    } else {
      Evn = GWFolders::GetFolderTypeEvnBool(G.FolderType);
      Result = Run(Evn);
    }
    if (!Result) return false;

    // WithAttachments is null when both groups share a storage path, and then no files need
    // moving. The id is passed twice because an item keeps its id when it moves.
    if (WithAttachments)
      for (int I = 0; I < WithAttachments->Count(); ++I) {
        const std::string ID = WithAttachments->Strings(I);
        GWAttachments::MoveAttachmentEx(S, Index, TargetIndex, G.GroupID, T.GroupID, ID, ID,
                                        Indexes[static_cast<size_t>(I)]);
      }
    // A move is announced as a delete in the old folder and an add in the new one, each under the
    // address of that group's owner.
    if (MailServer.NotificationMessages && !IDs.empty()) {
      GWHelperUnit::TransactionSendNotificationMessageList(*S, kServiceCalendar, OwnerEmail(*S, G),
                                                           NotificationMessagesUnit::naDelete,
                                                           NotificationMessagesUnit::ntItem,
                                                           G.FolderType + ";" + OldFullPath, IDs);
      GWHelperUnit::TransactionSendNotificationMessageList(*S, kServiceCalendar, OwnerEmail(*S, T),
                                                           NotificationMessagesUnit::naAdd,
                                                           NotificationMessagesUnit::ntItem,
                                                           G.FolderType + ";" + std::string(NewFolder), IDs);
    }
    for (const std::string& ID : IDs) {
      // Evn is also true for a union folder, so there the reminder update is called for contact
      // ids too. The cached group session is dropped for every id, since the item may now belong
      // to another folder or group.
      if (Deleted && Evn) GWHelperUnit::TransactionUpdateReminder(*S, Index, ID, {}, true);
      GWHelperUnit::ClearItemGroupSessionCache(*S, ID);
    }
    return Result;
  } catch (...) {
    // If an exception comes after the update succeeded, for example while attachments are moved,
    // this still returns true.
    return Result;
  }
}

}  // namespace GWAPIUnit
