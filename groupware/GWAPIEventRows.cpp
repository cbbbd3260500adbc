// GWAPIUnit: the rows that hang from an event (reminders, attendees, the
// recurrence rule with its exceptions, the occurrence rows of a recurring
// event) and the deletion of one event or of a folder's events with all
// of them, or their move to the trash.

#include <exception>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "core/NotificationMessagesUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIContactsPending.h"
#include "groupware/GWAPIEvents_private.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLocks.h"
#include "groupware/GWPending.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/SysUtils.h"

namespace GWAPIUnit {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;
using StructureUnit::MailServer;

// EXP_ID breaks ties between exceptions with the same date, so repeated reads return the rows in
// the same order.
const std::string_view SQLExceptionInfo =
    "Select * From EventException Where EXPRCR_ID = '%0:s' Order By ExpDate, EXP_ID";

namespace {

// Named statements ("%N:s" arguments, escaped by the caller).
//
// The recurrence of an event is the one its own row links to; an
// occurrence row links to the recurrence of its series, which it does not
// own, so the statements that remove a recurrence select only rows that are
// not occurrences. The inner selects of statements on `Event` go through a
// derived table, which both dialects accept on the table being changed.
constexpr std::string_view SQLReminderList = "Select * From EventReminder Where RMNEVN_ID = '%0:s' Order By RMN_ID";
constexpr std::string_view SQLContactList = "Select * From EventContact Where CNTEVN_ID = '%0:s' Order By CNT_ID";
// Keyed by the recurrence id, not the event id. A caller that holds an event must first look up
// its link, as GetEventRecurrence does.
constexpr std::string_view SQLRecurrenceInfo = "Select * From EventRecurrence Where RCR_ID = '%0:s'";
// The new link comes first and the event id second. Passing an empty first argument unlinks the
// event without touching the recurrence row itself.
constexpr std::string_view SQLUpdateEventRecurrenceID = "Update Event Set EVNRCR_ID = '%0:s' Where EVN_ID = '%1:s'";
constexpr std::string_view SQLDeleteReminders = "Delete From EventReminder Where RMNEVN_ID = '%0:s'";
// The parent event is part of the condition, so a reminder id that belongs to a different event
// matches no row and nothing is deleted.
constexpr std::string_view SQLDeleteReminder = "Delete From EventReminder Where RMNEVN_ID = '%0:s' And RMN_ID = '%1:s'";
constexpr std::string_view SQLDeleteContacts = "Delete From EventContact Where CNTEVN_ID = '%0:s'";
constexpr std::string_view SQLDeleteContact = "Delete From EventContact Where CNTEVN_ID = '%0:s' And CNT_ID = '%1:s'";
constexpr std::string_view SQLDeleteEvent = "Delete From Event Where EVN_ID = '%0:s'";

// The recurrence id of one event (event id) / of the matching events of a
// folder (group id, folder path, condition), occurrence rows left out.
constexpr std::string_view SQLOwnRecurrence =
    "Select EVNRCR_ID From Event Where EVN_ID = '%0:s' And EVNRCR_ID <> '' And Coalesce(EvnClass, '') <> 'O'";
// Coalesce is needed because NULL <> 'O' is not true in SQL, so without it events with no class
// would be left out. The condition slot stands last and must hold either nothing or text that
// starts with "And".
constexpr std::string_view SQLOwnRecurrenceForFolder =
    "Select EVNRCR_ID From Event Where EVNGRP_ID = '%0:s' And EvnFolder = '%1:s' And EVNRCR_ID <> '' And "
    "Coalesce(EvnClass, '') <> 'O' %2:s";
// The occurrence rows of the recurrences selected by "%0:s" (group id "%1:s").
constexpr std::string_view SQLOccurrenceRows =
    "Select EVN_ID From Event Where EVNGRP_ID = '%1:s' And EvnClass = 'O' And EVNRCR_ID In (%0:s)";
// What hangs from the rows selected by "%0:s" (a select of event ids).
constexpr std::string_view SQLDeleteRowDependents[] = {
    "Delete From EventReminder Where RMNEVN_ID In (%0:s)",
    "Delete From EventContact Where CNTEVN_ID In (%0:s)",
    "Delete From TagLinks Where TGLITM_ID In (%0:s)",
    "Delete From ItemAttributeData Where DATATR_ID In (Select ATR_ID From ItemAttributes Where ATRITM_ID In (%0:s))",
    "Delete From ItemAttributes Where ATRITM_ID In (%0:s)",
};
// Takes the same two arguments as SQLOccurrenceRows: the select of recurrence ids, then the group
// id. Own itself reads Event, the table being deleted from, hence the derived table T around it.
constexpr std::string_view SQLDeleteOccurrences =
    "Delete From Event Where EVNGRP_ID = '%1:s' And EvnClass = 'O' And EVNRCR_ID In "
    "(Select Distinct T.EVNRCR_ID From (%0:s) As T)";
// The argument is a select that finds recurrence ids through the links in Event, so this must run
// before those links are cleared or the linking events are deleted.
constexpr std::string_view SQLDeleteExceptions = "Delete From EventException Where EXPRCR_ID In (%0:s)";
// Run this after the occurrences and exceptions are gone, as they can only be found through the
// same recurrence ids. Its select also depends on the event links still being in place.
constexpr std::string_view SQLDeleteRecurrences = "Delete From EventRecurrence Where RCR_ID In (%0:s)";

// Folder statements: group id, folder path, condition ("" or "And ...").
constexpr std::string_view SQLFolderEvents =
    "Select EVN_ID From Event Where EVNGRP_ID = '%0:s' And EvnFolder = '%1:s' %2:s";
constexpr std::string_view SQLDeleteEventForFolder =
    "Delete From Event Where EVNGRP_ID = '%0:s' And EvnFolder = '%1:s' %2:s";
// The argument is a complete SQLFolderEvents select, not a list of ids. The folder's event rows
// must therefore still exist when this runs.
constexpr std::string_view SQLDeleteRemindersForFolder = "Delete From EventReminder Where RMNEVN_ID In (%0:s)";
constexpr std::string_view SQLDeleteContactsForFolder = "Delete From EventContact Where CNTEVN_ID In (%0:s)";
// The numbering is shifted by one against the other folder statements: argument 0 is the new link,
// so the group id is 1, the folder 2 and the condition 3.
constexpr std::string_view SQLUpdateEventRecurrenceIDForFolder =
    "Update Event Set EVNRCR_ID = '%0:s' Where EVNGRP_ID = '%1:s' And EvnFolder = '%2:s' %3:s";

// Arguments are matched by the number in the placeholder, not by its place in the text. In
// SQLOccurrenceRows "%1:s" appears before "%0:s", yet the select is still passed first. Nothing is
// escaped here, so values need Esc, while nested selects go in as they are.
std::string Fmt(std::string_view SQL, rtl::TVarRecs Args) {
  return StringUnit::SafeFormat(SQL, Args);
}

// Turns a bare condition into a clause that can follow an existing Where: "EVN_ID='7'" becomes
// "And EVN_ID='7'", and an empty one stays empty. No brackets are added, so a condition with a
// top-level Or must bring its own, otherwise it would loosen the group and folder tests before it.
std::string AndCondition(std::string_view Condition) {
  return Condition.empty() ? std::string() : "And " + std::string(Condition);
}

/// The group session's group id, also as an escaped literal body.
const std::string& GroupOf(const TGWSessionObject& S, int Index) {
  // The index is not checked, so callers must pass one that a successful session lookup gave them.
  // The result is a reference into the session's list and lasts only as long as that entry does.
  return S.GroupSessions[static_cast<size_t>(Index)].GroupID;
}

/// Whether the recurrence is linked from an event of another group than
/// the group session's (such a recurrence and its exceptions are out of
/// reach through it).
bool ForeignRecurrence(const TGWSessionObject& S, int Index, std::string_view RecurrenceID) {
  // Looks for a single kind of evidence: an event in a different group with this link. A
  // recurrence that no event links to yields no rows and so does not count as foreign.
  std::string R = CalendarDB::DBOpenQueryGetResult("Select EVN_ID From Event Where EVNRCR_ID = " +
                                                   CalendarCore::FormatQuotedString(RecurrenceID) +
                                                   " And EVNGRP_ID <> " +
                                                   CalendarCore::FormatQuotedString(GroupOf(S, Index)));
  return !CalendarCore::IsZeroRecords(R);
}

/// Removes the occurrence rows (with what hangs from them), the exceptions
/// and the recurrence rows that the select Own names, in the session's
/// transaction. The success of the recurrence delete.
/// Deletes the attachment files of the occurrence rows that the select
/// Occurrences names (they are rows of their own, with item directories of
/// their own).
void DeleteOccurrenceAttachments(TGWSessionObject& S, int Index, const std::string& Occurrences) {
  // The ids are read from the database here, so this has to run before the occurrence rows are
  // deleted. Afterwards the select would find nothing and the files would stay behind.
  std::string R = CalendarDB::DBOpenQueryGetResult(Occurrences);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(R, Fields, false)) return;
  AnsiStringsUnit::TAnsiStringList IDs;
  for (const std::string& Line : CalendarCore::ResultValueLines(R)) {
    // Blank ids are dropped, so that the list handed to the attachment code holds only real item
    // ids.
    const std::string ID = rtl::Trim(CalendarCore::GetFieldResult(Line, "EVN_ID", Fields));
    if (!ID.empty()) IDs.Add(ID);
  }
  if (IDs.Count() > 0) GWAttachments::DeleteObjectAttachmentsIfExistsForWholeFolder(&S, Index, GroupOf(S, Index), IDs);
}

// Works from the outside in: files, dependents, occurrence rows, exceptions, then the recurrences.
// Each step finds its rows through the ones removed later, so changing the order would leave
// orphans. Own must keep giving the same ids throughout, which is why callers clear the event's
// link only afterwards. Only the outcome of the last delete is returned.
bool DeleteRecurrenceRows(TGWSessionObject& S, int Index, const std::string& Own) {
  const std::string& GroupID = GroupOf(S, Index);
  const std::string Occurrences = Fmt(SQLOccurrenceRows, {Own, Esc(GroupID)});
  DeleteOccurrenceAttachments(S, Index, Occurrences);
  // The table lists ItemAttributeData ahead of ItemAttributes because the data rows are found
  // through the attribute rows. Keep that order when adding statements.
  for (std::string_view SQL : SQLDeleteRowDependents)
    GWHelperUnit::TransactionDoQuery(S, Fmt(SQL, {Occurrences}), false);
  GWHelperUnit::TransactionDoQuery(S, Fmt(SQLDeleteOccurrences, {Own, Esc(GroupID)}), false);
  GWHelperUnit::TransactionDoQuery(S, Fmt(SQLDeleteExceptions, {Own}), false);
  return GWHelperUnit::TransactionDoQuery(S, Fmt(SQLDeleteRecurrences, {Own}), false);
}

/// `DeleteEventRecurrence` once the rights were checked.
bool DeleteEventRecurrenceInternal(TGWSessionObject& S, int Index, std::string_view EventID, bool KeepRCRID) {
  GWAttachments::TFileJournal Journal(S);  // the occurrences' files come back when the rows stay
  GWHelperUnit::TransactionLock(S);
  // If the event is itself an occurrence, the select gives no id, so the series' rule and its
  // other occurrences are left alone.
  const bool Result = DeleteRecurrenceRows(S, Index, Fmt(SQLOwnRecurrence, {Esc(EventID)}));
  // Clearing the link must follow the deletes, which find the recurrence through it.
  // AddEventRecurrence passes KeepRCRID as true because it overwrites the link with the new rule's
  // id.
  if (!KeepRCRID)
    GWHelperUnit::TransactionDoQuery(S, Fmt(SQLUpdateEventRecurrenceID, {std::string(), Esc(EventID)}), false);
  // The commit stands first in the expression so that it runs even when Result is false. With the
  // operands swapped, a failed delete would skip it and the lock taken above would not be paired.
  return CommitWithJournal(S, Journal, true) && Result;
}

// An empty ID selects the statement for all rows of the event. With event "e1" and ID "r1" the One
// statement is filled with both, and with no ID the All statement gets "e1" alone.
bool DeleteSubRows(TGWSessionObject& S, std::string_view EventID, std::string_view ID, std::string_view All,
                   std::string_view One) {
  const std::string SQL = ID.empty() ? Fmt(All, {Esc(EventID)}) : Fmt(One, {Esc(EventID), Esc(ID)});
  return GWHelperUnit::TransactionDoQuery(S, SQL, false);
}

/// A result table read for an event of the group session (none for an
/// event of another group).
std::string ReadEventRows(std::string_view GroupSessionID, std::string_view EventID, std::string_view SQL,
                          bool SetError) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, EventID, S, Index)) return {};
    // Kept so that a caller that passes SetError as false gets back the LastError value that was
    // there once the session was open, instead of the 5 used during the checks.
    const int Was = S->LastError;
    S->LastError = 5;
    // 5 stands for both a missing event id and an event of another group, so the caller cannot
    // tell the two apart.
    if (EventID.empty() || ForeignItem(S->GroupSessions[static_cast<size_t>(Index)], EventID, true)) return {};
    S->LastError = SetError ? 4 : Was;
    return CalendarDB::DBOpenQueryGetResult(Fmt(SQL, {Esc(EventID)}));
  } catch (...) {
    // Exceptions do not leave this function. An empty string is the failure result here, and
    // LastError keeps the value set by the last step reached.
    return {};
  }
}

/// The shared steps of the four row writes.
struct TSubRow {
  // Table and Key name the row's table and its id column. ParentColumn ties the row to its owner:
  // an event for reminders and contacts, but a recurrence for exceptions.
  std::string_view Table, Key, ParentColumn;
};
constexpr TSubRow kReminder{"EventReminder", "RMN_ID", "RMNEVN_ID"};
constexpr TSubRow kContact{"EventContact", "CNT_ID", "CNTEVN_ID"};
constexpr TSubRow kException{"EventException", "EXP_ID", "EXPRCR_ID"};

/// Builds and runs the row's statement: a new row gets the parent column;
/// an update changes only a row of that parent.
std::string WriteSubRow(TGWSessionObject& S, const TSubRow& Row, std::string_view Parent, std::string_view Parameters,
                        std::string_view ItemID) {
  S.LastError = 4;
  std::string ID(ItemID);
  // The parent id is added to the parameter string, so it is URL-encoded to keep characters such
  // as "&" from starting another parameter. For a new reminder of event "e1" this gives
  // "RMNEVN_ID=e1".
  const std::string Add = std::string(Row.ParentColumn) + "=" + MimeUnit::URLEncode(Parent);
  // Only an update needs this. Changing a reminder of event "e1" adds " And RMNEVN_ID = 'e1'", so
  // an item id under another parent changes nothing. The leading space matters because the text is
  // appended to a statement.
  const std::string Where =
      ItemID.empty() ? std::string() : " And " + std::string(Row.ParentColumn) + " = '" + Esc(Parent) + "'";
  const std::string SQL =
      CalendarCore::ProcessParams(Parameters, ID, Row.Table, Row.Key, ItemID.empty() ? Add : std::string(), false, Where);
  // An empty statement means ProcessParams produced nothing to run, and it is treated like a
  // failed query.
  if (SQL.empty() || !GWHelperUnit::TransactionDoQuery(S, SQL, false)) return {};
  return ID;
}

/// The checks of the writes of an event's rows: the session, a non-empty
/// event id (5) and the `Write` right on the event (3).
bool RowWriteSession(std::string_view GroupSessionID, std::string_view EventID, TGWSessionObject*& S, int& Index) {
  // On success LastError is still 3, so the caller has to set its own code before it goes on.
  // WriteSubRow and AddEventRecurrence both set 4.
  if (!OpenSession(GroupSessionID, EventID, S, Index)) return false;
  S->LastError = 5;
  if (EventID.empty()) return false;
  S->LastError = 3;
  return MayChangeEvent(*S, GroupSessionID, Index, EventID, S->GroupSessions[static_cast<size_t>(Index)].Rights.Write);
}

// An empty ItemID adds a row and a given one updates that row. The id of the row is returned
// either way, and an empty string means a failed check, statement or exception.
std::string AddEventSubRow(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                           std::string_view ItemID, const TSubRow& Row) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!RowWriteSession(GroupSessionID, EventID, S, Index)) return {};
    return WriteSubRow(*S, Row, EventID, Parameters, ItemID);
  } catch (...) {
    return {};
  }
}

}  // namespace

// ============================================================================
// Reading
// ============================================================================

std::string GetEventReminders(std::string_view GroupSessionID, std::string_view EventID) {
  return ReadEventRows(GroupSessionID, EventID, SQLReminderList, true);
}

// Unlike GetEventReminders, a read that passes the checks puts LastError back instead of setting
// it to 4.
std::string GetEventContacts(std::string_view GroupSessionID, std::string_view EventID) {
  return ReadEventRows(GroupSessionID, EventID, SQLContactList, false);
}

std::string GetEventRecurrence(std::string_view GroupSessionID, std::string_view EventID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, EventID, S, Index)) return {};
    S->LastError = 5;
    if (EventID.empty() || ForeignItem(S->GroupSessions[static_cast<size_t>(Index)], EventID, true)) return {};
    S->LastError = 4;
    // An occurrence row links to the recurrence of its series, so asking for an occurrence returns
    // the rule of the whole series.
    const std::string RCRID = GWHelperUnit::GetEventRecurrenceID(EventID);
    if (RCRID.empty()) return {};
    return CalendarDB::DBOpenQueryGetResult(Fmt(SQLRecurrenceInfo, {Esc(RCRID)}));
  } catch (...) {
    return {};
  }
}

std::string GetEventException(std::string_view GroupSessionID, std::string_view RecurrenceID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    // There is no event to open the session for, so the event id is left empty and
    // ForeignRecurrence does the group check instead.
    if (!OpenSession(GroupSessionID, {}, S, Index)) return {};
    S->LastError = 5;
    if (RecurrenceID.empty() || ForeignRecurrence(*S, Index, RecurrenceID)) return {};
    S->LastError = 4;
    return CalendarDB::DBOpenQueryGetResult(Fmt(SQLExceptionInfo, {Esc(RecurrenceID)}));
  } catch (...) {
    return {};
  }
}

// ============================================================================
// Writing
// ============================================================================

std::string AddEventReminder(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                             std::string_view ItemID) {
  return AddEventSubRow(GroupSessionID, EventID, Parameters, ItemID, kReminder);
}

std::string AddEventContact(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                            std::string_view ItemID) {
  return AddEventSubRow(GroupSessionID, EventID, Parameters, ItemID, kContact);
}

// With no ItemID the event gets a new rule in place of its old one. With an ItemID the existing
// rule is edited, and its occurrences, exceptions and link stay as they are.
std::string AddEventRecurrence(std::string_view GroupSessionID, std::string_view EventID,
                               std::string_view Parameters, std::string_view ItemID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!RowWriteSession(GroupSessionID, EventID, S, Index)) return {};
    // A new rule replaces the event's present one with its occurrences and
    // exceptions.
    if (ItemID.empty()) DeleteEventRecurrence(GroupSessionID, EventID, true);
    // Set again because the nested DeleteEventRecurrence runs its own checks and writes LastError
    // on the same session.
    S->LastError = 4;
    std::string ID(ItemID);
    // A given rule is changed only when it is the event's own.
    const std::string Where =
        ItemID.empty() ? std::string() : " And RCR_ID In (" + Fmt(SQLOwnRecurrence, {Esc(EventID)}) + ")";
    // ID goes in empty for a new rule, and the code below relies on it holding the new row's id
    // afterwards.
    const std::string SQL = CalendarCore::ProcessParams(Parameters, ID, "EventRecurrence", "RCR_ID", {}, false, Where);
    if (SQL.empty() || !GWHelperUnit::TransactionDoQuery(*S, SQL, false)) return {};
    // The link is written last. Linking before the old rule was deleted would make the delete find
    // the new rule, since it looks up the recurrence through this column.
    if (ItemID.empty() && !ID.empty() &&
        !GWHelperUnit::TransactionDoQuery(*S, Fmt(SQLUpdateEventRecurrenceID, {Esc(ID), Esc(EventID)}), false))
      return {};
    return ID;
  } catch (...) {
    return {};
  }
}

// The parent is a recurrence, not an event, so RowWriteSession cannot be used. The group check
// goes through ForeignRecurrence and the rights depend on what the exception does.
std::string AddEventException(std::string_view GroupSessionID, std::string_view RecurrenceID,
                              std::string_view Parameters, std::string_view ItemID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!GWHelperUnit::GetGroupSession(GroupSessionID, S, Index)) {
      OpenSession(GroupSessionID, {}, S, Index);
      return {};
    }
    S->LastError = 5;
    if (RecurrenceID.empty() || ForeignRecurrence(*S, Index, RecurrenceID)) return {};
    S->LastError = 3;
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    CalendarCore::TParamList List;
    CalendarCore::ParseParameters(Parameters, List, true, true, true);
    // An exception with expEvnID points to an event that replaces the occurrence, which counts as
    // editing and needs Modify. Without it the date is just dropped from the series, which needs
    // Delete. An owner match is accepted in place of either right.
    const bool Edited = !rtl::Trim(CalendarCore::GetParamField(List, "expEvnID")).empty();
    if (!(Edited ? G.Rights.Modify : G.Rights.Delete) && !GWHelperUnit::RecordOwnerIDMatch(*S, GroupSessionID, Index, {}))
      return {};
    return WriteSubRow(*S, kException, RecurrenceID, Parameters, ItemID);
  } catch (...) {
    return {};
  }
}

// ============================================================================
// Deleting rows of an event
// ============================================================================

namespace {

/// The checks of the deletes of an event's rows: the session, a non-empty
/// event id (5) and the `Modify` right or owner match (3).
bool RowDeleteSession(std::string_view GroupSessionID, std::string_view EventID, TGWSessionObject*& S, int& Index) {
  // Unlike RowWriteSession, this leaves LastError at 4 on success, so the delete functions can run
  // their statement straight away.
  if (!OpenSession(GroupSessionID, EventID, S, Index)) return false;
  S->LastError = 5;
  if (EventID.empty()) return false;
  S->LastError = 3;
  if (!MayChangeEvent(*S, GroupSessionID, Index, EventID, S->GroupSessions[static_cast<size_t>(Index)].Rights.Modify))
    return false;
  S->LastError = 4;
  return true;
}

}  // namespace

// An empty ID deletes all reminders of the event, so a caller that means a single row must make
// sure its id is not empty.
bool DeleteEventReminders(std::string_view GroupSessionID, std::string_view EventID, std::string_view ID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!RowDeleteSession(GroupSessionID, EventID, S, Index)) return false;
    return DeleteSubRows(*S, EventID, ID, SQLDeleteReminders, SQLDeleteReminder);
  } catch (...) {
    return false;
  }
}

bool DeleteEventContacts(std::string_view GroupSessionID, std::string_view EventID, std::string_view ID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!RowDeleteSession(GroupSessionID, EventID, S, Index)) return false;
    return DeleteSubRows(*S, EventID, ID, SQLDeleteContacts, SQLDeleteContact);
  } catch (...) {
    return false;
  }
}

// Rights are checked here and the work is done in DeleteEventRecurrenceInternal. DeleteEvent calls
// that one directly because it has already checked the Delete right, and going through here would
// demand Modify as well.
bool DeleteEventRecurrence(std::string_view GroupSessionID, std::string_view EventID, bool KeepRCRID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!RowDeleteSession(GroupSessionID, EventID, S, Index)) return false;
    return DeleteEventRecurrenceInternal(*S, Index, EventID, KeepRCRID);
  } catch (...) {
    return false;
  }
}

// ============================================================================
// Deleting events
// ============================================================================

bool DeleteEvent(std::string_view GroupSessionID, std::string_view EventID, bool KeepTables,
                 std::string_view Params) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, EventID, S, Index)) return false;
    S->LastError = 5;
    if (EventID.empty()) return false;
    S->LastError = 3;
    if (!MayChangeEvent(*S, GroupSessionID, Index, EventID, S->GroupSessions[static_cast<size_t>(Index)].Rights.Delete))
      return false;
    // A locked item gets its own code, 12, so the caller can tell it from missing rights (3).
    if (!GWLocks::ItemCanBeDeleted(*S, Index, EventID)) {
      S->LastError = 12;
      return false;
    }
    S->LastError = 4;
    // A copy, not a reference, so the group's data stays usable whatever the calls below do to the
    // session's list.
    const TGroupSession G = S->GroupSessions[static_cast<size_t>(Index)];
    std::string Class, Meeting;
    {
      // Class and Meeting stay empty when the read gives no row. The event is then handled as an
      // ordinary one without a meeting.
      std::string R = GetEventList(G.GroupSessionID, "EVN_ID=" + CalendarCore::FormatQuotedString(EventID),
                                   "EvnClass,EvnMeetingId", 0, {});
      CalendarCore::TResultFields Fields;
      if (CalendarCore::GetResultFieldsResultLines(R, Fields, false)) {
        const std::vector<std::string> Lines = CalendarCore::ResultValueLines(R);
        if (!Lines.empty()) {
          Class = rtl::Trim(CalendarCore::GetFieldResult(Lines[0], "EvnClass", Fields));
          Meeting = rtl::Trim(CalendarCore::GetFieldResult(Lines[0], "EvnMeetingId", Fields));
        }
      }
    }
    S->LastError = 4;
    // This comes before the choice between trash and deletion, so the meeting is removed even when
    // the event itself is only moved to the trash.
    if (!Meeting.empty()) DeleteMeeting(S->SessionID, Meeting);
    const bool Occurrence = Class == CalendarCore::EventClassOccurrence;
    // The trash is skipped for occurrences, for an event already in the trash folder, and when the
    // setting is off. Deleting an event from the trash therefore removes it for good. KeepTables
    // has no effect on the move.
    if (GWVersitUnit::VersitCheckParamType(Params, ";NORECOVERY") == 0 && !Occurrence &&
        MailServer.GroupwareKeepDeletedItems && G.GroupFolder != GWFolders::TrashFolder && !G.FolderFilesPath)
      return MoveItem(G.GroupSessionID, EventID, GWFolders::TrashFolderInput, true, nullptr, {});

    // The notice text is built while the event row still exists, because it is sent only after the
    // delete has been committed.
    const std::string Notice = EventNoticeText(*S, Index, EventID, Params);
    const std::string Owner = OwnerEmail(*S, G);
    GWHelperUnit::TransactionLock(*S);
    GWAttachments::TFileJournal Journal(*S);
    if (!KeepTables) {
      // Must run before the event row is deleted, because the recurrence is found through that
      // row's link.
      DeleteEventRecurrenceInternal(*S, Index, EventID, false);
      GWAttachments::DeleteObjectAttachmentsIfExists(S, Index, G.GroupID, EventID);
      DeleteSubRows(*S, EventID, {}, SQLDeleteReminders, SQLDeleteReminder);
      DeleteSubRows(*S, EventID, {}, SQLDeleteContacts, SQLDeleteContact);
      GWHelperUnit::DeleteBinaryValue(*S, EventID, {}, {});
      GWHelperUnit::DeleteItemTags(*S, EventID);
    }
    // The event row goes in either case. KeepTables spares only the rows and files that hang from
    // it.
    const bool Queued = GWHelperUnit::TransactionDoQuery(*S, Fmt(SQLDeleteEvent, {Esc(EventID)}), false);
    const bool Result = CommitWithJournal(*S, Journal, Queued);
    // Messages and the reminder update wait for the commit, so nobody is told about a deletion
    // that did not go through.
    if (Result) {
      if (MailServer.NotificationMessages)
        GWHelperUnit::TransactionSendNotificationMessage(*S, kServiceCalendar, Owner, Notice,
                                                         NotificationMessagesUnit::naDelete,
                                                         NotificationMessagesUnit::ntItem);
      GWHelperUnit::TransactionUpdateReminder(*S, Index, EventID, G.GroupFolder, true);
    }
    return Result;
  } catch (...) {
    return false;
  }
}

// The events are described twice: the SQL deletes use FolderName and Condition, while attachment
// files, the move to the trash and the notices use ItemList. The caller must make both name the
// same events, or files and rows will no longer match.
bool DeleteEventsFromWholeFolder(std::string_view GroupSessionID, std::string_view FolderName,
                                 const AnsiStringsUnit::TAnsiStringList& ItemList, bool KeepTables,
                                 std::string_view Params, std::string_view Condition, bool IsOcc) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, {}, S, Index)) return false;
    S->LastError = 3;
    const TGroupSession G = S->GroupSessions[static_cast<size_t>(Index)];
    // Only the Delete right counts here. Being the owner of single events does not help, unlike in
    // DeleteEvent.
    if (!G.Rights.Delete) return false;
    S->LastError = 4;
    std::string Cond(Condition);
    // From here on Cond, the string that went through the check, is used in the SQL, not the
    // Condition parameter.
    if (!VetFilter(Cond)) return false;
    if (TrashShouldBeUsed(*S, Index, Params) && !IsOcc) {
      const std::vector<std::string> Items = ListItems(ItemList);
      return MoveItem(G.GroupSessionID, {}, GWFolders::TrashFolderInput, true, &Items, Cond);
    }
    GWHelperUnit::TransactionLock(*S);
    GWAttachments::TFileJournal Journal(*S);
    if (!KeepTables) {
      // This and the deletes below select their rows through the folder's events, so they all have
      // to come before the event rows themselves are deleted.
      DeleteEventRecurrenceforWholeFolder(*S, Index, G.GroupID, Cond, FolderName);
      GWAttachments::DeleteObjectAttachmentsIfExistsForWholeFolder(S, Index, G.GroupID, ItemList);
      DeleteEventRemindersForWholeFolder(*S, Index, G.GroupID, Cond, FolderName);
      DeleteEventContactsForWholeFolder(*S, Index, G.GroupID, Cond, FolderName);
      GWHelperUnit::DeleteBinaryValuesForWholeFolder(*S, G.GroupID, FolderName, true, Cond);
      GWHelperUnit::DeleteItemTagsForWholeFolder(*S, G.GroupID, FolderName, true, Cond);
    }
    const bool Queued = GWHelperUnit::TransactionDoQuery(
        *S, Fmt(SQLDeleteEventForFolder, {Esc(G.GroupID), Esc(FolderName), AndCondition(Cond)}), false);
    const bool Result = CommitWithJournal(*S, Journal, Queued);
    if (Result) {
      const std::vector<std::string> IDs = ListItems(ItemList);
      if (MailServer.NotificationMessages && !IDs.empty())
        GWHelperUnit::TransactionSendNotificationMessageList(*S, kServiceCalendar, OwnerEmail(*S, G),
                                                             NotificationMessagesUnit::naDelete,
                                                             NotificationMessagesUnit::ntItem,
                                                             EventNoticeText(*S, Index, {}, Params), IDs);
      GWHelperUnit::TransactionUpdateReminder(*S, Index, {}, FolderName, true);
    }
    return Result;
  } catch (...) {
    return false;
  }
}

// GroupID and FolderName are escaped here, but Condition goes into the SQL as it is, so the caller
// must have vetted it. It is passed without a leading "And".
bool DeleteEventRemindersForWholeFolder(TGWSessionObject& Session, int32_t, std::string_view GroupID,
                                        std::string_view Condition, std::string_view FolderName) {
  Session.LastError = 4;
  const std::string Rows = Fmt(SQLFolderEvents, {Esc(GroupID), Esc(FolderName), AndCondition(Condition)});
  return GWHelperUnit::TransactionDoQuery(Session, Fmt(SQLDeleteRemindersForFolder, {Rows}), false);
}

bool DeleteEventContactsForWholeFolder(TGWSessionObject& Session, int32_t, std::string_view GroupID,
                                       std::string_view Condition, std::string_view FolderName) {
  Session.LastError = 4;
  const std::string Rows = Fmt(SQLFolderEvents, {Esc(GroupID), Esc(FolderName), AndCondition(Condition)});
  return GWHelperUnit::TransactionDoQuery(Session, Fmt(SQLDeleteContactsForFolder, {Rows}), false);
}

// Does for a folder what DeleteRecurrenceRows does for one event, then clears the links. Here
// every statement's outcome counts towards the result, not just that of the last one.
bool DeleteEventRecurrenceforWholeFolder(TGWSessionObject& Session, int32_t GroupIndex, std::string_view GroupID,
                                         std::string_view Condition, std::string_view FolderName) {
  GWAttachments::TFileJournal Journal(Session);
  GWHelperUnit::TransactionLock(Session);
  const std::string Cond = AndCondition(Condition);
  const std::string Own = Fmt(SQLOwnRecurrenceForFolder, {Esc(GroupID), Esc(FolderName), Cond});
  const std::string Occurrences = Fmt(SQLOccurrenceRows, {Own, Esc(GroupID)});
  // GroupOf does not check its index, so an index out of range skips the attachment files here.
  // The rows are still deleted, since they are selected by GroupID.
  if (GroupIndex >= 0 && static_cast<size_t>(GroupIndex) < Session.GroupSessions.size())
    DeleteOccurrenceAttachments(Session, GroupIndex, Occurrences);
  bool Result = true;
  // The query stands before "&& Result" so that it always runs. The other way round, the first
  // failure would skip all later statements.
  for (std::string_view SQL : SQLDeleteRowDependents)
    Result = GWHelperUnit::TransactionDoQuery(Session, Fmt(SQL, {Occurrences}), false) && Result;
  Result = GWHelperUnit::TransactionDoQuery(
               Session,
               Fmt(SQLDeleteOccurrences, {Own, Esc(GroupID)}),
               false) &&
           Result;
  Result = GWHelperUnit::TransactionDoQuery(Session, Fmt(SQLDeleteExceptions, {Own}), false) && Result;
  Result = GWHelperUnit::TransactionDoQuery(Session, Fmt(SQLDeleteRecurrences, {Own}), false) && Result;
  // Comes last because Own finds the recurrences through the links that this clears. Run earlier,
  // the deletes above would match nothing.
  Result = GWHelperUnit::TransactionDoQuery(
               Session,
               Fmt(SQLUpdateEventRecurrenceIDForFolder, {std::string(), Esc(GroupID), Esc(FolderName), Cond}), false) &&
           Result;
  return CommitWithJournal(Session, Journal, true) && Result;
}

}  // namespace GWAPIUnit
