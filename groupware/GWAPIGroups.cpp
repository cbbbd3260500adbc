// GWAPIUnit: group access - opening, closing, listing, adding and editing
// groups, subscriptions to other accounts' groups and folders.

#include "groupware/GWAPIUnit.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/CommandUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWAPIPending.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWAPIUnit {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;

// ============================================================================
// Statements and shared helpers
// ============================================================================

#define GW_GROUP_COLUMNS                                                                                      \
  "g.GRP_ID, g.GRPOWN_ID, g.GrpTitle, g.GrpGlobal, g.GrpLink, g.GrpLinkFolder, g.GrpReminderEmail, " \
  "g.GrpRemindersDisabled"

// Own groups sort first, and a group titled with its owner's address comes ahead of the others in
// its part. GetGroupAccess depends on this order, because the first own row it meets is the one it
// opens and entry 0 of the session becomes the primary group.
const std::string_view SQLGroupListPublic =
    "SELECT " GW_GROUP_COLUMNS
    " FROM EventGroup g LEFT JOIN Owners o ON o.OWN_ID = g.GRPOWN_ID WHERE g.GRPOWN_ID = '%0:s' OR g.GrpGlobal <> 0 "
    "ORDER BY CASE WHEN g.GRPOWN_ID = '%0:s' THEN 0 ELSE 1 END, CASE WHEN g.GrpTitle = o.OWN_Email THEN 0 ELSE 1 "
    "END, g.GRP_ID";
const std::string_view SQLGroupOwner = "SELECT " GW_GROUP_COLUMNS " FROM EventGroup g WHERE g.GRP_ID = '%0:s'";
// A group with several access rows comes back once per grantee, since UsrEmail is part of the
// DISTINCT. A group without access rows does not appear at all.
const std::string_view SQLGroupUserList =
    "SELECT DISTINCT " GW_GROUP_COLUMNS
    ", r.FrtEmail AS UsrEmail FROM EventGroup g, FolderRights r WHERE g.GRPOWN_ID = '%0:s' AND r.FRTGRP_ID = "
    "g.GRP_ID ORDER BY g.GRP_ID";
// The argument lands directly behind a finished condition, so a non-empty fragment must bring its
// own connecting AND.
const std::string_view SQLGroupPublicName = "SELECT g.GRP_ID FROM EventGroup g WHERE g.GrpGlobal <> 0 %0:s";
// Matches on the linked group and the subscriber, so it removes every subscription row this owner
// has to that group, whatever GrpLinkFolder the rows carry. SQLDeleteGroup removes one row by its
// own id instead.
const std::string_view SQLDeleteSubscribedGroupOwner =
    "DELETE FROM EventGroup WHERE GrpLink = '%0:s' AND GRPOWN_ID = '%1:s'";
const std::string_view SQLDeleteGroup = "DELETE FROM EventGroup WHERE GRP_ID = '%0:s'";
// The argument follows Fdr_Default without a separator, so extra columns must start with a comma.
const std::string_view SQLFolderGALList =
    "SELECT FDR_ID, FDRGRP_ID, FdrType, Fdr_Default%0:s FROM Folders WHERE FdrGAL = 1 ORDER BY FDRGRP_ID, FDR_ID";

#undef GW_GROUP_COLUMNS

// The session's own id stays in front, and the cut at kMaxGroupSessionText takes characters from
// the end, which is the part that tells two groups of one session apart.
std::string CreateGroupSessionID(const TGWSessionObject& Session) {
  return (Session.SessionID + "-" + CalendarCore::GetNewSessionID()).substr(0, GWHelperUnit::kMaxGroupSessionText);
}

CalendarCore::TGroupRights FullRights() {
  CalendarCore::TGroupRights R;
  CalendarCore::ParseRights(R, CalendarCore::RightsBitSetMarker | 0x1FF, true);
  return R;
}

CalendarCore::TGroupRights ReadOnlyRights() {
  CalendarCore::TGroupRights R;
  CalendarCore::ParseRights(R, 0, false);
  return R;
}

// Table is taken by value so that parsing works on a copy and the caller's text survives. Lines is
// emptied first, which lets GetGroupAccess ignore the return value: a table that cannot be parsed
// simply gives no rows to loop over.
bool SplitResultTable(std::string Table, CalendarCore::TResultFields& Fields, std::vector<std::string>& Lines) {
  Lines.clear();
  if (!CalendarCore::GetResultFieldsResultLines(Table, Fields, false)) return false;
  Lines = CalendarCore::ResultValueLines(Table);
  return true;
}

std::string Esc(std::string_view S) { return DBTypes::FormatDBString(S, CalendarDB::CalendarDBDetails); }

std::vector<std::string> ListItems(const AnsiStringsUnit::TAnsiStringList& L) {
  std::vector<std::string> R;
  for (int I = 0; I < L.Count(); ++I) R.push_back(L.Strings(I));
  return R;
}

// Falls back to the session's address when the group's owner has no address on record.
std::string OwnerEmail(GWHelperUnit::TGWSessionObject& S, const GWHelperUnit::TGroupSession& G) {
  std::string E = GWHelperUnit::GetGroupOwnerIDEmail(&S, G.GroupOwner);
  return E.empty() ? S.Email : E;
}

// An empty filter passes untouched. A filter that had text but is empty after sanitizing is
// refused, because running the query without it would return more rows than the caller asked for.
// The fragment may be rewritten in place, so use it only after a true result.
bool VetFilter(std::string& Fragment, bool OrderBy) {
  if (Fragment.empty()) return true;
  return DBTypes::SanitizeDBSQL(Fragment, CalendarDB::CalendarDBType, CalendarDB::CalendarDBDetails, false,
                                OrderBy) &&
         !Fragment.empty();
}

// The clock is used only when NOW is absent or empty. A NOW value that is not a number gives 0,
// not the current time.
int32_t OptionNow(std::string_view Params) {
  const std::string N = GWVersitUnit::GetParamTypeValue(Params, ";NOW=", false);
  if (!N.empty()) return static_cast<int32_t>(rtl::StrToIntDef(N, 0));
  return static_cast<int32_t>(CalendarCore::UnixTimeNow());
}

// OwnerID is the session's owner, not G.GroupOwner, so in another account's group the two differ.
CalendarCore::TSQLItemContext ItemContext(const GWHelperUnit::TGWSessionObject& S,
                                          const GWHelperUnit::TGroupSession& G) {
  CalendarCore::TSQLItemContext C;
  C.GroupID = G.GroupID;
  C.OwnerID = S.OwnerID;
  C.FolderSession = G.GroupType == GWHelperUnit::gtFolder;
  C.GroupFolder = G.GroupFolder;
  return C;
}

// The transaction is unlocked whatever Queued says, so a failed queueing step does not leave it
// locked. The file journal is kept only when the statements were queued and the commit succeeded;
// in the other three combinations its file changes are rolled back, so files and rows stay in
// step.
bool CommitWithJournal(GWHelperUnit::TGWSessionObject& S, GWAttachments::TFileJournal& Journal, bool Queued) {
  const bool Committed = GWHelperUnit::TransactionUnlock(S, false);
  const bool Result = Queued && Committed;
  if (Result)
    Journal.Commit();
  else
    Journal.Rollback();
  return Result;
}

// Drops the id, group and owner columns from a parameter string so that a caller cannot set them
// through extra fields. With Prefix EVN, "EVN_ID=5&EvnTitle=a&evngrp_id=7" becomes "EvnTitle=a&".
// Names are upper-cased before the comparison but Prefix is not, so it must be passed in capitals.
std::string WithoutKeyColumns(std::string_view Extra, std::string_view Prefix) {
  const std::string P(Prefix);
  std::string Out;
  size_t Pos = 0;
  // The last pair sets End to the size and Pos to one past it, which ends the loop. A trailing
  // ampersand gives one more pass with an empty pair, which is skipped below.
  while (Pos <= Extra.size()) {
    size_t End = Extra.find('&', Pos);
    if (End == std::string_view::npos) End = Extra.size();
    const std::string_view Pair = Extra.substr(Pos, End - Pos);
    const std::string Name = rtl::UpperCase(rtl::Trim(Pair.substr(0, Pair.find('='))));
    if (!Pair.empty() && Name != P + "_ID" && Name != P + "GRP_ID" && Name != P + "OWN_ID")
      Out.append(Pair).append("&");
    Pos = End + 1;
  }
  return Out;
}

// S is non-null whenever this returns true. With an ItemID, the group entry is settled by the item
// as well as by the session id.
bool OpenSession(std::string_view GroupSessionID, std::string_view ItemID, GWHelperUnit::TGWSessionObject*& S,
                 int& Index) {
  S = nullptr;
  Index = -1;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index) || !S) return false;
  if (!ItemID.empty()) GWHelperUnit::GetItemGroupSession(*S, Index, ItemID);
  return true;
}

// True only when the database holds the item under a different group. An empty id, a failed query
// or an item that has no row yet all give false, so false does not prove that the item belongs to
// G.
bool ForeignItem(const GWHelperUnit::TGroupSession& G, std::string_view ItemID, bool Event) {
  if (ItemID.empty()) return false;
  const std::string Column = Event ? "EVNGRP_ID" : "ITMGRP_ID";
  std::string R = CalendarDB::DBOpenQueryGetResult(
      "Select " + Column + (Event ? " From Event Where EVN_ID = '" : " From ContactItem Where ITM_ID = '") +
      Esc(ItemID) + "'");
  CalendarCore::TResultFields Fields;
  // Parsing takes the header off R, so an empty R here means no rows, and the first line read
  // below is the first data row.
  if (!CalendarCore::GetResultFieldsResultLines(R, Fields, false) || R.empty()) return false;
  const std::string Line = R.substr(0, R.find('\n'));
  return rtl::Trim(CalendarCore::GetFieldResult(Line, Column, Fields)) != G.GroupID;
}

namespace {

/// The queued insert of the contact row ItemID; null when none.
const std::string* QueuedContactInsert(const GWHelperUnit::TGWSessionObject& S, std::string_view ItemID) {
  // An empty ItemID has to stop here: its key would be two bare quotes, which match any insert
  // that holds an empty text value.
  if (ItemID.empty() || !S.Transaction || S.Transaction->Index <= 0) return nullptr;
  static constexpr std::string_view Insert = "Insert Into ContactItem ";
  // The surrounding quotes keep id 12 from matching a statement that contains '123'.
  const std::string Key = "'" + Esc(ItemID) + "'";
  for (const GWHelperUnit::TTransactionEntry& E : S.Transaction->List)
    if (E.Kind == GWHelperUnit::tstSQL && E.Line.compare(0, Insert.size(), Insert) == 0 &&
        E.Line.find(Key) != std::string::npos)
      return &E.Line;
  return nullptr;
}

}  // namespace

bool QueuedNewContact(const GWHelperUnit::TGWSessionObject& S, std::string_view ItemID) {
  return QueuedContactInsert(S, ItemID) != nullptr;
}

// Finds the column's position in the name list, then walks the value list to the same position.
// Value receives the raw SQL text, quotes and doubled quotes included: for (ITM_ID,ItmX) VALUES
// ('7','a''b') the column ItmX yields 'a''b' with its outer quotes. Value is left unchanged when
// the result is false.
bool QueuedNewContactValue(const GWHelperUnit::TGWSessionObject& S, std::string_view ItemID, std::string_view Column,
                           std::string& Value) {
  // The statement builder's form: "Insert Into T (c1,c2,...) VALUES (v1,v2,...)",
  // text values quoted with quotes doubled inside.
  const std::string* Line = QueuedContactInsert(S, ItemID);
  if (!Line) return false;
  const std::string_view SQL(*Line);
  const size_t Open = SQL.find('('), Close = SQL.find(')', Open == std::string_view::npos ? 0 : Open);
  static constexpr std::string_view Values = ") VALUES (";
  // Close must be the bracket that ends the column list, so exactly ") VALUES (" has to start
  // there; any other statement form is refused instead of being misread.
  if (Open == std::string_view::npos || Close == std::string_view::npos || SQL.compare(Close, Values.size(), Values) != 0)
    return false;
  int Wanted = -1, Index = 0;
  // Column positions count from 0. The last name ends at Close, which moves Pos beyond it and
  // finishes the loop.
  for (size_t Pos = Open + 1; Pos <= Close; ++Index) {
    size_t End = SQL.find(',', Pos);
    if (End == std::string_view::npos || End > Close) End = Close;
    if (rtl::SameText(SQL.substr(Pos, End - Pos), Column)) {
      Wanted = Index;
      break;
    }
    Pos = End + 1;
  }
  if (Wanted < 0) return false;
  size_t Pos = Close + Values.size();
  for (Index = 0; Pos < SQL.size(); ++Index) {
    size_t End = Pos;
    // Quoted values are scanned character by character, because commas and brackets inside the
    // text must not end the value.
    if (SQL[End] == '\'') {
      for (++End; End < SQL.size(); ++End)
        if (SQL[End] == '\'') {
          // Two quotes in a row stand for one quote inside the text, so the scan steps over both;
          // a single quote closes the value.
          if (End + 1 < SQL.size() && SQL[End + 1] == '\'') ++End;
          else break;
        }
      // The text ran out before a closing quote, so the statement is cut short and no value can be
      // trusted to be whole.
      if (End >= SQL.size()) return false;
      ++End;
    } else {
      while (End < SQL.size() && SQL[End] != ',' && SQL[End] != ')') ++End;
    }
    if (Index == Wanted) {
      Value.assign(SQL.substr(Pos, End - Pos));
      return true;
    }
    // Only a comma leads to another value. A closing bracket here means the list has fewer values
    // than the wanted position needs.
    if (End >= SQL.size() || SQL[End] != ',') return false;
    Pos = End + 1;
  }
  return false;
}

std::string ResultValue(std::string_view Line, std::string_view Field, const CalendarCore::TResultFields& Fields) {
  return rtl::Trim(CalendarCore::GetFieldResult(Line, Field, Fields));
}

namespace {


/// A statement text filled with escaped arguments; empty when the text
/// cannot be formatted.
std::string FormatSQL(std::string_view Fmt, std::initializer_list<std::string> Args) {
  // Arguments are placed as given, so callers escape the values first. A format error, or an
  // argument count other than one or two, gives an empty statement instead of an exception.
  try {
    switch (Args.size()) {
      case 1: return rtl::Format(Fmt, {*Args.begin()});
      case 2: return rtl::Format(Fmt, {*Args.begin(), *(Args.begin() + 1)});
      default: return {};
    }
  } catch (...) {
    return {};
  }
}

using CommandUnit::TDBLockGuard;

/// One group row as the open reads it.
struct TGroupRow {
  // After a link is followed, ID, Link, ReminderEmail and Owner describe the linked group, while
  // OriginalID and LinkFolder still belong to the subscription row. Code that edits or deletes the
  // subscription must therefore use OriginalID.
  std::string ID, OriginalID, Link, LinkFolder, ReminderEmail, Title, Owner;
  bool Global = false, RemindersDisabled = false, Subscribed = false;
};

/// Reads a group row (the group being opened with Primary, the group a
/// subscription links to without). The owner is the row's `GRPOWN_ID` with
/// DBOwnID or for a public row, else the session's owner.
void GetData(std::string_view Line, const CalendarCore::TResultFields& Fields, bool Primary, bool DBOwnID,
             std::string_view DefaultTitle, const TGWSessionObject& S, TGroupRow& Row) {
  Row.Subscribed = false;
  Row.ID = ResultValue(Line, "GRP_ID", Fields);
  if (Primary) Row.OriginalID = Row.ID;
  Row.Link = ResultValue(Line, "GrpLink", Fields);
  // The linked folder is a property of the subscription, so the pass over the target group must
  // not overwrite it.
  if (Primary) Row.LinkFolder = ResultValue(Line, "GrpLinkFolder", Fields);
  Row.ReminderEmail = ResultValue(Line, "GrpReminderEmail", Fields);
  Row.Global = rtl::StrToIntDef(ResultValue(Line, "GrpGlobal", Fields), 0) != 0;
  Row.RemindersDisabled = rtl::StrToIntDef(ResultValue(Line, "GrpRemindersDisabled", Fields), 0) != 0;
  std::string Title = ResultValue(Line, "GrpTitle", Fields);
  if (Title.empty()) Title = std::string(DefaultTitle);
  // A title on the subscription row wins over the title of the group it links to; the target's
  // title is taken only when there is none so far.
  if (Primary || Row.Title.empty()) Row.Title = Title;
  // When all groups are listed, a row that is not public can only have matched the query through
  // the session's owner, so using that owner is correct. A row fetched by id can belong to anybody
  // and needs its stored owner.
  Row.Owner = (DBOwnID || Row.Global) ? ResultValue(Line, "GRPOWN_ID", Fields) : S.OwnerID;
}

/// Follows a subscription row to the group it links to; false when the row
/// is to be skipped (a subscription whose target is gone is deleted).
bool CheckGroupLink(TGWSessionObject& S, std::string_view DefaultTitle, TGroupRow& Row) {
  if (Row.Link.empty()) return true;
  // Copied because GetData replaces Row.Link with the target's own link, and the delete below
  // still needs the original value.
  const std::string Link = Row.Link;
  const std::string Linked = CalendarDB::DBOpenQueryGetResult(FormatSQL(SQLGroupOwner, {Esc(Link)}));
  // An empty text means the query itself failed, unlike a table with no rows. The row is skipped
  // but the subscription is kept, so a passing database error does not delete it.
  if (Linked.empty()) return false;
  CalendarCore::TResultFields Fields;
  std::vector<std::string> Lines;
  const bool Found = SplitResultTable(Linked, Fields, Lines) && !Lines.empty();
  if (Found) {
    GetData(Lines[0], Fields, false, true, DefaultTitle, S, Row);
    Row.Subscribed = true;
  }
  // The target is gone, or no title could be found for it, so this owner's subscription to it is
  // removed.
  if (!Found || Row.Title.empty()) {
    GWHelperUnit::TransactionDoQuery(S, FormatSQL(SQLDeleteSubscribedGroupOwner, {Esc(Link), Esc(S.OwnerID)}),
                                     true);
    return false;
  }
  // IsSharedAccountFolder gets copies because it takes both strings as in-out arguments and
  // Row.Title must stay as it is.
  std::string Title = Row.Title, Rest;
  if (!GWFolders::IsSharedAccountFolder(Title, Rest)) {
    Row.Title = CalendarCore::GetSharedAccountTitle(GWHelperUnit::GetGroupOwnerIDEmail(&S, Row.Owner));
    // Passing OriginalID makes this an edit of the subscription row, not of the other account's
    // group. The new title is stored so that later opens find it already in the shared account
    // form.
    AddGroup(S.SessionID, "GrpTitle=" + MimeUnit::URLEncode(Row.Title) + "&", Row.OriginalID);
    // AddGroup sets its own error code, so the code of the running open is put back.
    S.LastError = 4;
  }
  return true;
}

/// The address the session's rights are looked up by: the account's true
/// address, or the session's address when it acts for an owner without an
/// account.
std::string SessionTrueEmail(const TGWSessionObject& S) {
  std::string Email;
  if (!S.User.Alias.View().empty()) Email = rtl::LowerCase(AccountUnit::GetTrueEmail(S.User));
  return Email.empty() ? S.Email : Email;
}

/// Closes entry Index of the session (and the member folders of a virtual
/// folder); closing the primary group closes everything.
void CloseGroupIndex(TGWSessionObject& S, int Index) {
  if (Index < 0 || Index >= static_cast<int>(S.GroupSessions.size())) return;
  // The other entries are not kept open without the primary one, so the whole list goes.
  if (S.GroupSessions[Index].GroupType == GWHelperUnit::gtPrimary) {
    S.GroupSessions.clear();
    return;
  }
  // Member ids are copied first, since the entry holding them is overwritten or removed next.
  std::vector<GWHelperUnit::TVirtualFolder> Members;
  if (S.GroupSessions[Index].VirtualFolder) Members = S.GroupSessions[Index].Folders;
  // The last entry fills the gap, so order is not preserved: closing 1 of five entries moves entry
  // 4 to 1. Indexes and references held across a close are no longer valid. The check avoids
  // moving an entry onto itself.
  if (Index != static_cast<int>(S.GroupSessions.size()) - 1) S.GroupSessions[Index] = std::move(S.GroupSessions.back());
  S.GroupSessions.pop_back();
  for (const GWHelperUnit::TVirtualFolder& M : Members) {
    // Members are looked up again by id each time because every close can shift positions. One
    // that is already closed is not found and is passed over.
    int I = 0;
    if (S.FindGroup(M.GroupSessionID, I)) CloseGroupIndex(S, I);
  }
}

}  // namespace

// ============================================================================
// Opening and closing groups
// ============================================================================

std::string OpenGroup(std::string_view SessionID, std::string_view GroupID, std::string_view DefaultTitle,
                      int32_t Flags) {
  return GetGroupAccess(SessionID, GroupID, DefaultTitle, Flags);
}

// Returns the id of the first entry opened, or of an entry already open. An empty group id means
// the account's primary group and "*" means all groups. Flag 1 keeps the entries already there and
// skips their reuse; flag 2 leaves out the session's own group. LastError is 5 while no group is
// known and 4 from the database work on.
std::string GetGroupAccess(std::string_view SessionID, std::string_view GroupIDArg, std::string_view DefaultTitle,
                           int32_t Flags) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, false);
  if (!S) return {};
  S->LastError = 5;
  std::string GroupID(GroupIDArg);
  if (GroupID.empty()) GroupID = GWHelperUnit::GetPrimaryGroup(S->Email, S->OwnerID);
  if (GroupID.empty()) return {};
  const bool All = GroupID == "*";
  if (!(Flags & 1)) {
    if (All) {
      S->GroupSessions.clear();
    } else {
      // Reuse avoids a second entry for the same group. Folder entries are passed over because
      // they carry a group id too but stand for a single folder.
      for (const TGroupSession& G : S->GroupSessions)
        if (G.GroupID == GroupID && G.GroupType != GWHelperUnit::gtFolder) return G.GroupSessionID;
    }
  }

  // Taken after the reuse check, so reopening a group needs no lock; it is held until the function
  // returns.
  TDBLockGuard DBLock;
  S->LastError = 4;
  std::string Result;
  try {
    if (All && S->Anonymous) {
      CalendarCore::TGroupRights None;
      CalendarCore::ResetRights(None);
      GWHelperUnit::AddBlankGroup(*S, "", "", None);
      return S->GroupSessions[0].GroupSessionID;
    }
    CalendarCore::TResultFields Fields;
    std::vector<std::string> Lines;
    if (All) {
      const std::string SQL = FormatSQL(SQLGroupListPublic, {Esc(S->OwnerID)});
      std::string Table = CalendarDB::DBOpenQueryGetResult(SQL);
      // A session that sees neither own nor public groups gets its primary group created, and the
      // same query is run again to pick it up. An empty table text is a failed query and must not
      // trigger this.
      if (!Table.empty() && CalendarCore::IsZeroRecords(Table) && !S->OwnerID.empty()) {
        GWHelperUnit::CreatePrimaryGroup(S, S->OwnerID, S->Email, 0);
        Table = CalendarDB::DBOpenQueryGetResult(SQL);
      }
      SplitResultTable(Table, Fields, Lines);
    } else {
      std::string Table = CalendarDB::DBOpenQueryGetResult(FormatSQL(SQLGroupOwner, {Esc(GroupID)}));
      std::string Folder = GroupID, Shared;
      // With no row under that id, the argument may be a shared account path. The part before the
      // first backslash names the account, and its primary group is opened instead.
      if (CalendarCore::IsZeroRecords(Table) && GWFolders::IsSharedAccountFolder(Folder, Shared)) {
        GroupID = GWHelperUnit::GetPrimaryGroup(Shared.substr(0, Shared.find('\\')), "");
        Table = GroupID.empty() ? std::string()
                                : CalendarDB::DBOpenQueryGetResult(FormatSQL(SQLGroupOwner, {Esc(GroupID)}));
      }
      SplitResultTable(Table, Fields, Lines);
    }

    bool FirstOwn = true;
    for (const std::string& Line : Lines) {
      bool Passed = false;
      try {
        TGroupRow Row;
        GetData(Line, Fields, true, !All, DefaultTitle, *S, Row);
        if (Row.ID.empty()) break;
        if (!CheckGroupLink(*S, DefaultTitle, Row)) continue;
        // Set as soon as the row and its link are resolved, before rights are checked. A single
        // open therefore stops at this row even if access is then refused.
        Passed = true;
        CalendarCore::TGroupRights Rights;
        CalendarCore::ResetRights(Rights);
        bool B = false;
        if (!Row.Owner.empty() && Row.Owner == S->OwnerID) {
          Rights = FullRights();
          // Of the rows owned by the session only the first becomes an entry, unless the session
          // is Super. With flag 2 not even that one is added, which suits a refresh where it is
          // already open.
          B = FirstOwn && !(Flags & 2);
          FirstOwn = false;
        } else {
          B = S->Sharing;
          if (B && !Row.Global && !Row.LinkFolder.empty()) {
            // A subscription to one folder is judged by the rights on that folder, and at least
            // read access is required.
            B = GWFolders::ProcessFolderRights(*S, Row.ID, Row.LinkFolder, Rights) && Rights.FolderRead;
          } else if (B) {
            // Without the session: its own address would be granted every
            // right (and ownership) of the other owner's group.
            const bool Granted =
                GWHelperUnit::GetGroupRight(Row.Owner, Row.ID, SessionTrueEmail(*S), Rights, nullptr);
            // A missing grant drops a public group only. Other groups stay in the list and carry
            // Rights as the lookup filled them.
            if (Row.Global) B = Granted;
          }
          if (B && !Row.Global)
            B = CalendarCore::GroupwareActive(GWHelperUnit::GetGroupOwnerIDEmail(S, Row.Owner));
          if (B) {
            std::string Title = Row.Title;
            // A result of -1 means no open entry has this title yet. This keeps a refresh with
            // flag 1 from adding groups a second time.
            B = GWFolders::GetGroupFolder(*S, Title, Row.Subscribed, Row.LinkFolder) == -1;
          }
        }
        // A Super session gets every resolved row, with full rights set further down.
        B = B || S->Super;
        if (B) {
          TGroupSession G;
          G.GroupSessionID = CreateGroupSessionID(*S);
          if (Result.empty()) Result = G.GroupSessionID;
          G.GroupID = Row.ID.substr(0, GWHelperUnit::kMaxGroupSessionText);
          G.GroupOwner = Row.Owner;
          G.ReminderEmail = Row.ReminderEmail;
          G.Rights = S->Super ? FullRights() : Rights;
          G.GroupType = GWHelperUnit::gtGroup;
          G.GroupGlobal = G.GroupRealGlobal = Row.Global;
          G.GroupSubscribed = Row.Subscribed;
          G.GroupRemindersDisabled = Row.RemindersDisabled;
          G.GroupTitle = Row.Title;
          // Folder paths in this code are split at backslashes, so a slash in the title is turned
          // into one.
          std::replace(G.GroupTitle.begin(), G.GroupTitle.end(), '/', '\\');
          G.GroupLinkFolder = Row.LinkFolder;
          G.GroupOriginalID = Row.OriginalID;
          static constexpr std::string_view ResourcesPrefix = "@@resources@@\\";
          // The prefix is 14 characters long including the backslash, so a longer title has a name
          // behind it. For the owner it remains an ordinary group; for others it becomes a
          // resource and is no longer treated as public.
          if (G.GroupTitle.size() > 14 && G.GroupTitle.compare(0, ResourcesPrefix.size(), ResourcesPrefix) == 0 &&
              Row.Owner != S->OwnerID) {
            G.GroupType = GWHelperUnit::gtResource;
            G.GroupGlobal = G.GroupRealGlobal = false;
            S->Resources = true;
          }
          S->GroupSessions.push_back(std::move(G));
        }
      } catch (...) {
        // A row that cannot be taken is skipped.
      }
      if (!All && Passed) break;
    }

    if (!S->GroupSessions.empty()) {
      // Entry 0 is about to become the primary group, so if it belongs to somebody else the first
      // own entry that is not a folder is swapped to the front. Result has to follow, or the
      // caller would receive the id of the displaced entry.
      if (All && S->GroupSessions[0].GroupOwner != S->OwnerID) {
        for (size_t I = 1; I < S->GroupSessions.size(); ++I) {
          if (S->GroupSessions[I].GroupOwner == S->OwnerID && S->GroupSessions[I].GroupType != GWHelperUnit::gtFolder) {
            std::swap(S->GroupSessions[0], S->GroupSessions[I]);
            Result = S->GroupSessions[0].GroupSessionID;
            break;
          }
        }
      }
      S->GroupSessions[0].GroupType = GWHelperUnit::gtPrimary;
      // The primary group is handled as a private one even if its row is public; GroupRealGlobal
      // still holds the stored state.
      S->GroupSessions[0].GroupGlobal = false;
    }
  } catch (...) {
    // A database failure ends the open with the entries made so far.
  }
  return Result;
}

bool CloseGroup(std::string_view GroupSessionID) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(GroupSessionID, false);
  if (!S) return false;
  int Index = 0;
  if (!S->FindGroup(GroupSessionID, Index)) return false;
  CloseGroupIndex(*S, Index);
  return true;
}

// ============================================================================
// Group lists
// ============================================================================

std::string GetGroupList(std::string_view SessionID, std::string_view EmailAddress) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, false);
  if (!S) return {};
  S->LastError = 4;
  const std::string Address = rtl::LowerCase(rtl::Trim(std::string(EmailAddress)));
  if (Address.empty() || (S->Super && Address.find(':') == std::string::npos)) {
    // The owner change outlives this call: later calls on the same Super session act for the
    // account named here.
    if (S->Super && !Address.empty()) S->OwnerID = GWHelperUnit::GetOwnerID(Address, true);
    std::string Result =
        CalendarDB::DBOpenQueryGetResult(FormatSQL(GWHelperUnit::SQLGroupList, {Esc(S->OwnerID)}));
    if (CalendarCore::IsZeroRecords(Result) && !S->OwnerID.empty() && S->Super)
      GWHelperUnit::CreatePrimaryGroup(S, S->OwnerID, Address, 0);
    return Result;
  }
  std::string Account = Address;
  if (S->Super) {
    const size_t Colon = Address.find(':');
    if (Colon != std::string::npos) {
      // The form "a:b" lists account a as seen by user b. The session takes on b's address and
      // owner and gives up Super for good, so the access checks below apply to it as to that user.
      const std::string User = Address.substr(Colon + 1);
      Account = Address.substr(0, Colon);
      S->Email = User.substr(0, GWHelperUnit::kMaxSessionText);
      S->OwnerID = GWHelperUnit::GetOwnerID(User, true);
      S->Super = false;
    }
  }
  S->LastError = 1;
  if (!S->Sharing) return {};
  S->LastError = 4;
  const std::string AccountOwner = GWHelperUnit::GetOwnerID(Account, true);
  if (AccountOwner.empty()) return {};
  const std::string Table = CalendarDB::DBOpenQueryGetResult(FormatSQL(SQLGroupUserList, {Esc(AccountOwner)}));
  if (Table.empty()) return {};
  const size_t HeaderEnd = Table.find('\n');
  // The result keeps the original header line, so callers can parse the filtered list like any
  // other table.
  std::string Result = Table.substr(0, HeaderEnd == std::string::npos ? Table.size() : HeaderEnd + 1);
  if (HeaderEnd == std::string::npos) Result += "\r\n";
  CalendarCore::TResultFields Fields;
  std::vector<std::string> Lines;
  if (!SplitResultTable(Table, Fields, Lines)) return {};
  std::vector<std::string> Kept;
  for (const std::string& Line : Lines) {
    const std::string Grantee = rtl::LowerCase(ResultValue(Line, "UsrEmail", Fields));
    // The account's own owner sees everything; others need a row granted to anyone or to their own
    // address. Group membership is looked up only when these cheaper tests fail.
    bool Keep = S->OwnerID == AccountOwner || S->Super || Grantee == "anyone" || Grantee == S->Email;
    if (!Keep && UserGroupsUnit::IsGroupName(Grantee))
      Keep = UserGroupsUnit::IsGroupMember(S->Email, Grantee, true, nullptr);
    if (!Keep) continue;
    // One line per group, whichever of its access rows let it through.
    const std::string ID = ResultValue(Line, "GRP_ID", Fields);
    if (std::find(Kept.begin(), Kept.end(), ID) != Kept.end()) continue;
    Kept.push_back(ID);
    Result += Line + "\r\n";
  }
  return Result;
}

// ============================================================================
// Subscriptions
// ============================================================================

std::string SubscribeUser(std::string_view SessionID, std::string_view EmailAddress, std::string_view SubscribeAsArg) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, false);
  if (!S) return {};
  S->LastError = 1;
  if (!S->Sharing) return {};
  S->LastError = 4;
  // Only the first backslash separates, so "a\b\c" means account a and folder "b\c"; without one
  // the whole account is meant.
  const size_t Slash = EmailAddress.find('\\');
  const std::string Account = rtl::Trim(std::string(EmailAddress.substr(0, Slash)));
  const std::string Folder = Slash == std::string_view::npos ? std::string() : std::string(EmailAddress.substr(Slash + 1));
  if (Account.empty()) return {};
  const std::string SubscribeAs =
      SubscribeAsArg.empty() ? CalendarCore::GetSharedAccountTitle(Account) : std::string(SubscribeAsArg);

  std::string Title = SubscribeAs;
  int Index = GWFolders::GetGroupFolder(*S, Title, true, Folder, true);
  // Subscribing twice is harmless: the id of the existing subscription row is returned and nothing
  // is added.
  if (Index >= 0 && S->GroupSessions[Index].GroupSubscribed) return S->GroupSessions[Index].GroupOriginalID;
  if (!Folder.empty()) {
    // Title is set again because the previous lookup may have changed it. This second lookup finds
    // a subscription to the whole account, which already covers the folder.
    Title = SubscribeAs;
    Index = GWFolders::GetGroupFolder(*S, Title, true);
    if (Index >= 0 && S->GroupSessions[Index].GroupSubscribed) return S->GroupSessions[Index].GroupOriginalID;
  } else if (!S->GroupSessions.empty()) {
    // A subscription to the whole account replaces earlier ones under the account's standard
    // title, including those to single folders.
    Unsubscribe(S->GroupSessions[0].GroupSessionID, CalendarCore::GetSharedAccountTitle(Account));
    // Unsubscribe leaves 5 in LastError even when there was nothing to remove.
    S->LastError = 4;
  }
  if (!CalendarCore::GroupwareActive(Account)) return {};
  const std::string Primary = GWHelperUnit::GetPrimaryGroup(Account, "");
  if (Primary.empty()) return {};
  // Each value is URL-encoded so that an ampersand or equals sign in a title or folder cannot
  // split the parameter list.
  const std::string Params = "GrpLink=" + MimeUnit::URLEncode(Primary) + "&GrpLinkFolder=" +
                             MimeUnit::URLEncode(Folder) + "&GrpTitle=" + MimeUnit::URLEncode(SubscribeAs) + "&";
  const std::string ID = AddGroup(S->SessionID, Params, "");
  if (ID.empty()) return {};
  GWFolders::NotifyFolderChange(*S, ID, GWFolders::nftSubscribe, S->Email, "", false);
  // Flags 1 and 2 together keep the open entries and do not add the own group again, so the
  // refresh appends just what is new.
  OpenGroup(S->SessionID, "*", "", 3);
  return ID;
}

bool Unsubscribe(std::string_view GroupSessionID, std::string_view FolderArg) {
  if (FolderArg.empty()) return false;
  TGWSessionObject* S = nullptr;
  int Index = 0;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index)) return false;
  // Subscriptions hang on the account, so only its primary group entry may remove them.
  if (S->GroupSessions[Index].GroupType != GWHelperUnit::gtPrimary) return false;
  const std::string Folder(FolderArg);

  // Holds copies of the entry's fields, because closing subscribed groups in the loop below
  // changes GroupSessions and would make stored indexes point at other entries.
  struct TTarget {
    std::string Rest, GroupID, OriginalID, LinkFolder;
    bool Subscribed = false;
  };
  std::vector<TTarget> Targets;
  std::vector<GWFolders::TGroupFolderMatch> Matches;
  GWFolders::GetAllGroupFolders(*S, Folder, Matches);
  for (const GWFolders::TGroupFolderMatch& M : Matches) {
    const TGroupSession& G = S->GroupSessions[M.GroupIndex];
    // A leftover path must equal the linked folder exactly; a folder further down inside a
    // subscription is not a subscription itself.
    if (!M.Folder.empty() && M.Folder != G.GroupLinkFolder) continue;
    Targets.push_back({M.Folder, G.GroupID, G.GroupOriginalID, G.GroupLinkFolder, G.GroupSubscribed});
  }
  std::string Path = Folder, Shared;
  if (Targets.empty() && GWFolders::IsSharedAccountFolder(Path, Shared)) {
    Path = Folder;
    const int I = GWFolders::GetGroupFolder(*S, Path, false);
    if (I >= 0) {
      const TGroupSession& G = S->GroupSessions[I];
      Targets.push_back({Path, G.GroupID, G.GroupOriginalID, G.GroupLinkFolder, G.GroupSubscribed});
    }
  }
  // Stays at 5 with a false result when no target was found.
  S->LastError = 5;
  bool Result = false;
  for (auto It = Targets.rbegin(); It != Targets.rend(); ++It) {
    const TTarget& T = *It;
    // No folder on either side means the whole account was subscribed, so the row is found by link
    // and owner. Folder subscriptions go by their own row id instead, which leaves other folders
    // of the same account subscribed.
    if (T.LinkFolder.empty() && T.Rest.empty()) {
      Result = GWHelperUnit::TransactionDoQuery(
          *S, FormatSQL(SQLDeleteSubscribedGroupOwner, {Esc(T.GroupID), Esc(S->OwnerID)}), true);
      GWFolders::NotifyFolderChange(*S, T.GroupID, GWFolders::nftUnsubscribe, S->Email, "", false);
      GWHelperUnit::CloseSubscribedGroups(*S, T.GroupID);
    } else if (!T.LinkFolder.empty()) {
      // Only the session's own subscription row is deleted, never the group
      // row of another owner that merely carries a link folder.
      if (!T.Subscribed || T.OriginalID.empty()) continue;
      if (!S->Super && GWHelperUnit::GetGroupOwner(T.OriginalID) != S->OwnerID) continue;
      Result = GWHelperUnit::TransactionDoQuery(*S, FormatSQL(SQLDeleteGroup, {Esc(T.OriginalID)}), true);
      GWFolders::NotifyFolderChange(*S, T.GroupID, GWFolders::nftUnsubscribe, S->Email, T.LinkFolder, false);
      GWHelperUnit::CloseSubscribedGroups(*S, T.GroupID + ";" + MimeUnit::URLEncode(T.LinkFolder));
    }
  }
  return Result;
}

// ============================================================================
// Adding and editing groups
// ============================================================================

std::string AddGroup(std::string_view SessionID, std::string_view Parameters, std::string_view GroupIDArg) {
  TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SessionID, false);
  if (!S) return {};
  std::string GroupID(GroupIDArg);
  int Index = 0;
  // Called with a group session id and no group id, this edits that open group. A new group is
  // created only if GroupID is still empty afterwards.
  if (GroupID.empty() && S->FindGroup(SessionID, Index)) GroupID = S->GroupSessions[Index].GroupID;
  S->LastError = 2;
  if (S->Anonymous || !GWHelperUnit::IsGroupOwner(S->SessionID, GroupID)) return {};
  S->LastError = 4;
  const bool Edit = !GroupID.empty();

  CalendarCore::TParamList List;
  CalendarCore::ParseParameters(Parameters, List, true, false, true);
  bool HasGlobal = false, HasTitle = false;
  const std::string GlobalText = CalendarCore::GetParamField(List, "grpglobal", &HasGlobal);
  HasGlobal = HasGlobal && !GlobalText.empty();
  // Only the value 1 makes a group public; any other number makes HasGlobal count as a switch to
  // private. An empty grpglobal is ignored altogether.
  const bool MakePublic = HasGlobal && rtl::StrToIntDef(GlobalText, 0) == 1;
  const std::string NewTitle = CalendarCore::GetParamField(List, "grptitle", &HasTitle);
  // Public titles must be unique among public groups. An edit leaves its own row out of the
  // search, otherwise saving an unchanged title would collide with itself.
  if (MakePublic && !NewTitle.empty()) {
    std::string Where = "GrpTitle = '" + Esc(NewTitle) + "'";
    if (Edit) Where += " AND GRP_ID <> '" + Esc(GroupID) + "'";
    const std::string Table = CalendarDB::DBOpenQueryGetResult(
        FormatSQL(SQLGroupPublicName, {CalendarCore::FormatWhereItem(Where, false)}));
    // An empty text is a failed query, and then uniqueness is unproven, so the change is refused
    // as well.
    if (Table.empty() || !CalendarCore::IsZeroRecords(Table)) return {};
  }
  if (Edit && HasTitle) {
    // The rename needs the old title, which only an open entry still holds, so it runs before the
    // row is updated and is skipped when the group is not open.
    const int Open = GWHelperUnit::GetGroupIDSession(GroupID, *S);
    if (Open >= 0 && S->GroupSessions[Open].GroupTitle != NewTitle && GWLDAPUnit::IsLDAPSync(*S, Open))
      GWLDAPUnit::LDAPRenamePublicFolder(*S, Open, NewTitle);
  }

  // Empty for a new group; ProcessParams takes it as an in-out argument, and the id found in it
  // afterwards is used for the notifications and returned.
  std::string ID = GroupID;
  const std::string SQL = CalendarCore::ProcessParams(Parameters, ID, "EventGroup", "GRP_ID",
                                                      "GRPOWN_ID=" + MimeUnit::URLEncode(S->OwnerID) + "&", false, "");
  if (SQL.empty() || !GWHelperUnit::TransactionDoQuery(*S, SQL, true)) return {};

  if (HasGlobal) {
    // Only the real public state is updated, since the primary entry always keeps GroupGlobal
    // false.
    if (!S->GroupSessions.empty() && S->GroupSessions[0].GroupID == ID) S->GroupSessions[0].GroupRealGlobal = MakePublic;
    GWFolders::NotifyFolderChange(*S, ID, GWFolders::nftACL, "anyone", "", MakePublic);
  }
  if (Edit) {
    bool HasDisabled = false, HasReminderEmail = false;
    const std::string Disabled = CalendarCore::GetParamField(List, "GrpRemindersDisabled", &HasDisabled);
    const std::string ReminderEmail = CalendarCore::GetParamField(List, "GrpReminderEmail", &HasReminderEmail);
    if (HasDisabled) {
      const bool Off = rtl::StrToIntDef(Disabled, 0) != 0;
      if (!S->GroupSessions.empty()) S->GroupSessions[0].GroupRemindersDisabled = Off;
      // Switching reminders off also clears those already set for the group. A new reminder
      // address is applied afterwards, and one notification covers both changes.
      if (Off) CalendarCore::SetReminders(false, "", ID, "", "");
    }
    if (HasReminderEmail) CalendarCore::SetReminders(true, "", ID, "", ReminderEmail);
    if (HasDisabled || HasReminderEmail) GWFolders::NotifyFolderChange(*S, ID, GWFolders::nftACL, S->Email, "", false);
  }
  return ID;
}

std::string GetGroupOwnerEmail(std::string_view GroupSessionID) {
  TGWSessionObject* S = nullptr;
  int Index = 0;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index)) return {};
  S->LastError = 2;
  const TGroupSession& G = S->GroupSessions[Index];
  // For an own group the session's address is the answer, which saves the lookup by group id.
  if (G.Rights.Owner) return S->Email;
  return GWHelperUnit::GetGroupIDOwnerEmail(G.GroupID, true);
}

}  // namespace GWAPIUnit
