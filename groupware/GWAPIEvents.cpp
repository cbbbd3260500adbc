// GWAPIUnit: event operations (event lists, interval lists, one event's
// row, writing an event from URL-query parameters or vCalendar text, and
// the online meeting attached to an event).

#include <exception>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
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
#include "groupware/GWAPIEvents_private.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWLocks.h"
#include "groupware/GWPending.h"
#include "groupware/GWRevisions.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitTypes.h"

namespace GWAPIUnit {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;
using StructureUnit::MailServer;

// The event rows of a folder: extra select list, group id, WHERE text.
const std::string_view SQLEventList =
    "Select EVN_ID, EVNRCR_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnShareType, EvnTitle, EvnStartDate, "
    "EvnStartTime, EvnEndDate, EvnEndTime, EvnTimeFormat, Evn_Modified%0:s From Event Where EVNGRP_ID = '%1:s' %2:s";

namespace {

/// The stored title of the group's event EventID ("" when there is none).
std::string StoredEventTitle(const TGroupSession& G, std::string_view EventID) {
  // The ids go into the text through FormatQuotedString. The group condition belongs to the
  // lookup: an event with the same id in another group gives no row, hence an empty title.
  std::string R = CalendarDB::DBOpenQueryGetResult(
      "Select EvnTitle From Event Where EVN_ID = " + CalendarCore::FormatQuotedString(EventID) +
      " And EVNGRP_ID = " + CalendarCore::FormatQuotedString(G.GroupID));
  CalendarCore::TResultFields Fields;
  // The query answers with one text, a header line of column names and then the rows. Fields maps
  // a name to its place in a row, so without a usable header there is nothing to look up.
  if (!CalendarCore::GetResultFieldsResultLines(R, Fields, false)) return {};
  const std::vector<std::string> Lines = CalendarCore::ResultValueLines(R);
  return Lines.empty() ? std::string() : CalendarCore::GetFieldResult(Lines[0], "EvnTitle", Fields);
}

// One event row: event id, group id.
constexpr std::string_view SQLEventInfo = "Select * From Event Where EVN_ID = '%0:s' And EVNGRP_ID = '%1:s'";

/// Flag of the interval lists that adds the folder column of every row.
constexpr int32_t kIntervalFolderColumn = 0x1000;

/// Whether the parameter text's times are in the session's zone and need
/// converting: "use_tzid" is a non-zero number, the session has a zone, the
/// start time is defined and the time format is local, zoned or empty.
bool UseSessionZone(const TGWSessionObject& S, const CalendarCore::TParamList& List, std::string_view StartTime,
                    std::string_view TimeFormat) {
  // A missing or non-numeric "use_tzid" counts as 0, so conversion happens only when the caller
  // asks for it with a number.
  if (rtl::StrToIntDef(CalendarCore::GetParamField(List, "use_tzid"), 0) == 0 || !S.IsTZ) return false;
  // An empty or unreadable start becomes -1 and not 0, so that a missing time is not taken for the
  // time value 0.
  const int32_t Start = StartTime.empty() ? -1 : static_cast<int32_t>(rtl::StrToIntDef(StartTime, -1));
  if (!VersitTypes::IsTimeDefined(Start)) return false;
  return TimeFormat.empty() || TimeFormat == CalendarCore::EventTimeFormatTZ ||
         TimeFormat == CalendarCore::EventTimeFormatLocal;
}

/// The interval lists of both kinds (Flag 1: every row, 3: visible ones).
std::string IntervalEvents(std::string_view GroupSessionID, std::string_view Interval, std::string_view Where,
                           std::string_view OtherSelect, int32_t Flag) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, {}, S, Index)) return {};
    // The refresh runs before the range test, so the subscripts below are checked against the
    // session list as the refresh leaves it.
    GWFolders::CheckGroupFolderRefresh(*S, Index);
    if (Index < 0 || Index >= static_cast<int>(S->GroupSessions.size())) return {};
    // LastError is set ahead of the steps that can fail. An early empty return, or an exception
    // caught below, then leaves 4 for the caller to read.
    S->LastError = 4;
    std::string W(Where), Other(OtherSelect);
    if (!VetFilter(W) || !VetFilter(Other)) return {};
    const std::string GroupID = S->GroupSessions[static_cast<size_t>(Index)].GroupID;
    GWFolders::FormatWhereFolderList(*S, Index, true, W, 1);
    CalendarCore::TResultAttributes Attrb;
    CalendarCore::FormatWhereAttributes(GroupID, true, true, W, {}, Attrb, false);
    // The lower-cased copy serves the search alone, so "EvnFolder" is found in any spelling while
    // the select list goes on unchanged. Flag 1 becomes 0x1001 and 3 becomes 0x1003, so the low
    // bits still tell the two list kinds apart.
    if (rtl::LowerCase(Other).find("evnfolder") != std::string::npos) Flag += kIntervalFolderColumn;
    return GWHelperUnit::GetAllIntervalEventsCore(GroupID, Interval, W, Other, S, Index, Flag);
  } catch (...) {
    return {};
  }
}

}  // namespace

// ============================================================================
// Shared by the event sources
// ============================================================================

bool QueuedNewEvent(const TGWSessionObject& S, std::string_view EventID) {
  // Without an open transaction no insert can be waiting, and an empty id would make the search
  // key just two quotes.
  if (EventID.empty() || !S.Transaction || S.Transaction->Index <= 0) return false;
  static constexpr std::string_view Insert = "Insert Into Event ";
  // The quotes are part of the key: id 12 is searched as '12' and so does not match a statement
  // that holds '123'.
  const std::string Key = "'" + Esc(EventID) + "'";
  // The text must start with the exact insert prefix. Its trailing blank keeps out tables whose
  // names merely begin with Event, and updates of the same row do not count as its creation.
  for (const GWHelperUnit::TTransactionEntry& E : S.Transaction->List)
    if (E.Kind == GWHelperUnit::tstSQL && E.Line.compare(0, Insert.size(), Insert) == 0 &&
        E.Line.find(Key) != std::string::npos)
      return true;
  return false;
}

bool MayChangeEvent(TGWSessionObject& S, std::string_view GroupSessionID, int Index, std::string_view EventID,
                    bool Right) {
  const TGroupSession& G = S.GroupSessions[static_cast<size_t>(Index)];
  // This comes first because a queued event has no stored row yet, so tests that look the event up
  // in the database could not recognise it. After it, an event of another group is refused even
  // when Right is held.
  if (QueuedNewEvent(S, EventID)) return true;
  if (ForeignItem(G, EventID, true)) return false;
  return Right || GWHelperUnit::RecordOwnerIDMatch(S, GroupSessionID, Index, EventID);
}

std::string EventNoticeText(const TGWSessionObject& S, int Index, std::string_view ID, std::string_view Params) {
  const TGroupSession& G = S.GroupSessions[static_cast<size_t>(Index)];
  // Only the id part can be left out. Id 42, type E, path Work and a NOTIF value of x give
  // "42;E;Work;x"; without an id the text is "E;Work;x".
  std::string Text = ID.empty() ? std::string() : std::string(ID) + ";";
  return Text + G.FolderType + ";" + GWFolders::GetFullGroupFolder(S, Index, G.GroupFolder) + ";" +
         GWVersitUnit::GetParamTypeValue(Params, ";NOTIF=", false);
}

// ============================================================================
// Lists
// ============================================================================

std::string GetEventList(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                         int32_t Flags, std::string_view Attributes) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, {}, S, Index)) return {};
    std::string W(Where), Other(OtherSelect);
    S->LastError = 4;
    // The filters are vetted as local copies, and the copies, not the arguments, go into the
    // query.
    if (!VetFilter(W) || !VetFilter(Other)) return {};
    // GetEventListCore takes the template through a string pointer, so the view is copied into a
    // std::string that lives until the call returns.
    const std::string SQL(SQLEventList);
    return GWHelperUnit::GetEventListCore(S->GroupSessions[static_cast<size_t>(Index)].GroupSessionID, W, Other,
                                          &SQL, Attributes, false, Flags);
  } catch (...) {
    return {};
  }
}

std::string GetAllIntervalEvents(std::string_view GroupSessionID, std::string_view Interval, std::string_view Where,
                                 std::string_view OtherSelect) {
  return IntervalEvents(GroupSessionID, Interval, Where, OtherSelect, 1);
}

std::string GetIntervalEvents(std::string_view GroupSessionID, std::string_view Interval, std::string_view Where,
                              std::string_view OtherSelect) {
  // The flag differs from that of GetAllIntervalEvents by the value 2 alone (3 = 1 + 2);
  // everything else is shared.
  return IntervalEvents(GroupSessionID, Interval, Where, OtherSelect, 3);
}

// ============================================================================
// One event
// ============================================================================

std::string GetEventInfo(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                         bool AllItems) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, EventID, S, Index)) return {};
    S->LastError = 4;
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    std::string R =
        CalendarDB::DBOpenQueryGetResult(StringUnit::SafeFormat(SQLEventInfo, {Esc(EventID), Esc(G.GroupID)}));
    if (R.empty()) return {};
    CalendarCore::TResultFields Fields;
    CalendarCore::GetResultFields(R, Fields);
    const size_t LF = R.find('\n');
    // Header and row are split and trimmed of their line ends so that the steps below can append a
    // column to both. Each name and each value ends with "&", and a column added to one must be
    // added to the other at the same place.
    std::string Header = rtl::Trim(R.substr(0, LF));
    // A header alone is not a row: in "EVN_ID&" with CR LF the line feed is at position 8 of 9
    // characters, so 8 + 1 < 9 fails.
    const bool HasRow = LF != std::string::npos && LF + 1 < R.size();
    std::string Line = HasRow ? R.substr(LF + 1) : std::string();
    Line = rtl::Trim(Line.substr(0, Line.find('\n')));
    // No row (an unknown event, or one of another group): nothing.
    if (!HasRow || Line.empty()) return {};
    const bool Row = true;
    // While this stays false the query's text is returned exactly as it came; otherwise the answer
    // is put together again from Header and Line.
    bool Changed = false;

    CalendarCore::TParamList List;
    CalendarCore::ParseParameters(Parameters, List, true, true, true);
    if (Row) {
      std::string Start = rtl::Trim(CalendarCore::GetFieldResult(Line, "EvnStartTime", Fields));
      // An event stored without a start time can still be converted when the caller supplies one
      // as "_TZEvnStartTime".
      if (Start.empty()) Start = CalendarCore::GetParamField(List, "_TZEvnStartTime");
      std::string Format = rtl::Trim(CalendarCore::GetFieldResult(Line, "EvnTimeFormat", Fields));
      const int32_t ExpDate = static_cast<int32_t>(rtl::StrToIntDef(CalendarCore::GetParamField(List, "_TZExpDate"), 0));
      bool UseTZ = false;
      const std::string UseTZID = CalendarCore::GetParamField(List, "use_tzid", &UseTZ);
      if (UseSessionZone(*S, List, Start, Format)) {
        // The format is changed in the row as well as in the variable, so the converted time and
        // the format returned with it agree.
        if (Format == CalendarCore::EventTimeFormatLocal) {
          Format = CalendarCore::EventTimeFormatTZ;
          CalendarCore::SetFieldResult(Line, "EvnTimeFormat", Format, Fields);
        }
        // The leading false marks the reading direction; AddEventInfo passes true when it converts
        // parameters for writing.
        GWHelperUnit::ConvertEventTimeToTZID(false, EventID, Format, nullptr, 1, Line, Fields, nullptr, S, false,
                                             ExpDate);
        Changed = true;
      } else if (UseTZ && !UseTZID.empty() && ExpDate != 0) {
        // No conversion applies, but the caller named an occurrence date, so the dates of that
        // occurrence are added. The length in days is kept: start 45000, end 45002 and ExpDate
        // 45010 give Days = 2 and the new columns 45010 and 45012.
        const int64_t Days = rtl::StrToIntDef(CalendarCore::GetFieldResult(Line, "EvnEndDate", Fields), 0) -
                             rtl::StrToIntDef(CalendarCore::GetFieldResult(Line, "EvnStartDate", Fields), 0);
        Header += "_TZExpEvnStartDate&_TZExpEvnEndDate&";
        Line += std::to_string(ExpDate) + "&" + std::to_string(ExpDate + Days) + "&";
        Changed = true;
      }
      if (CalendarCore::GetParamField(List, "revision_extended") == "1") {
        const std::string Lock = rtl::Trim(CalendarCore::GetFieldResult(Line, "evnlockown_id", Fields));
        std::string Mail;
        if (!Lock.empty()) {
          // The cache is made on first need and stays with the session, so later calls can use the
          // addresses it already holds.
          if (!S->OwnerEmailCache) S->OwnerEmailCache = std::make_unique<GWHelperUnit::TOwnerEmailCache>();
          S->OwnerEmailCache->AddOwnerID(Lock);
          Mail = S->OwnerEmailCache->GetEmail(Lock);
        }
        // The column is added for an unlocked event too, with an empty value, so a caller that
        // asked for "revision_extended" can count on finding it.
        Header += "evnlockown_email&";
        Line += MimeUnit::URLEncode(Mail) + "&";
        Changed = true;
      }
      if (!G.Rights.Admin && !AllItems) {
        // From here LastError is 3 even if the row is returned in the end, so callers must judge
        // by the empty result and read LastError only after one. Admins and callers with AllItems
        // skip the whole test.
        S->LastError = 3;
        const std::string Share = rtl::Trim(CalendarCore::GetFieldResult(Line, "EvnShareType", Fields));
        if ((Share == CalendarCore::SharePrivate || Share == CalendarCore::ShareConfidential) &&
            !GWHelperUnit::IsItemOwner(*S, Index, Line, Fields))
          return {};
      }
    }
    if (!Changed) return R;
    return Header + "\r\n" + Line + "\r\n";
  } catch (...) {
    return {};
  }
}

// ============================================================================
// Writing events
// ============================================================================

std::string AddEventInfo(std::string_view GroupSessionID, std::string_view Parameters, std::string_view EventID,
                         std::string_view RCRID, std::string_view Params) {
  std::string Result;
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, EventID, S, Index)) return {};
    std::string P(Parameters);
    CalendarCore::TParamList List;
    CalendarCore::ParseParameters(P, List, true, true, true);
    bool Force = false, Revision = false;
    std::string Comment;
    // Revision tells whether the parameter is present, Force whether its value is "1". So
    // "forcerevision=0" is still a revision request: it empties P and takes the closing branch
    // below, just without forcing.
    const std::string ForceValue = CalendarCore::GetParamField(List, "forcerevision", &Revision);
    if (Revision) {
      // A revision request: the other parameters are not written.
      Force = ForceValue == "1";
      Comment = CalendarCore::GetParamField(List, "revisioncomment");
      P.clear();
    }
    S->LastError = 3;
    const TGroupSession& G0 = S->GroupSessions[static_cast<size_t>(Index)];
    // A new event needs the write right of the folder. A change of an existing one goes through
    // MayChangeEvent, where ownership can stand in for the modify right.
    if (EventID.empty() ? !G0.Rights.Write : !MayChangeEvent(*S, GroupSessionID, Index, EventID, G0.Rights.Modify))
      return {};
    // This is a copy on purpose: the calls below receive the session itself, and a reference into
    // GroupSessions would dangle if that vector grew.
    const TGroupSession G = G0;

    if (P.empty()) {
      // The closing call after an event was written, or a revision.
      if (EventID.empty()) return {};
      // The lock is tested before a revision is made or a notice sent, so a refused call
      // (LastError 12) has no effects.
      if (!GWLocks::ItemCanBeEdited(*S, Index, EventID)) {
        S->LastError = 12;
        return {};
      }
      if (GWRevisions::IsRevisionEnabled(*S, Index))
        GWRevisions::ProcessRevisionAutoCreation(*S, Index, EventID, Force, Comment);
      if (MailServer.NotificationMessages)
        GWHelperUnit::TransactionSendNotificationMessage(*S, kServiceCalendar, OwnerEmail(*S, G),
                                                         EventNoticeText(*S, Index, EventID, Params),
                                                         NotificationMessagesUnit::naAdd,
                                                         NotificationMessagesUnit::ntItem);
      GWHelperUnit::TransactionUpdateReminder(*S, Index, EventID, G.GroupFolder, false);
      Result = std::string(EventID);
      return Result;
    }

    S->LastError = 4;
    // The time is read once, so whichever branch builds the item columns works with the same
    // value.
    const int32_t Now = OptionNow(Params);
    const bool NewEvent = EventID.empty();
    // An XPARAMS caller brings the item columns itself. They go into Extra, and the automatic edit
    // columns at the end are then left out.
    const bool XParams = !NewEvent && GWVersitUnit::VersitCheckParamType(Params, ";XPARAMS=") > 0;
    std::string ID(EventID), Extra;
    if (NewEvent) {
      Extra = CalendarCore::GetSQLItemString(ItemContext(*S, G), "EVN", "Evn", true, Now);
      if (!RCRID.empty()) Extra += "&EVNRCR_ID=" + MimeUnit::URLEncode(RCRID);
    } else if (XParams) {
      Extra = WithoutKeyColumns(GWVersitUnit::GetParamTypeValue(Params, ";XPARAMS=", true), "EVN");
    } else if (!GWLocks::ItemCanBeEdited(*S, Index, EventID)) {
      S->LastError = 12;
      return {};
    }
    if (!NewEvent && G.FolderFilesPath && (S->Flags & GWHelperUnit::sfNoFilesSync) == 0) {
      // An item of a folder mapped to a directory is named by its file, and
      // nothing renames the file: a new title would part the item from it
      // (the next synchronisation drops the item with its fields and makes
      // a new one for the file), so it is refused and nothing is written.
      bool HasTitle = false;
      // HasTitle separates a title that was not sent from one sent empty. Sending the stored title
      // again is accepted, so a client may write back all fields of the event.
      const std::string Title = CalendarCore::GetParamField(List, "EvnTitle", &HasTitle);
      if (HasTitle && Title != StoredEventTitle(G, EventID)) {
        S->LastError = 3;
        return {};
      }
    }

    const std::string Action = CalendarCore::GetParamField(List, "meeting_action");
    if (!Action.empty()) {
      std::string MeetingExtra;
      // The handler gets P, ID and MeetingExtra to work on, so List is parsed again afterwards;
      // the time zone test below reads List and would otherwise see the parameters from before the
      // meeting step.
      HandleMeeting(*S, Index, ID, Action, P, MeetingExtra);
      Extra += WithoutKeyColumns(MeetingExtra, "EVN");
      CalendarCore::ParseParameters(P, List, true, true, true);
    }

    std::string Start = CalendarCore::GetParamField(List, "EvnStartTime");
    if (Start.empty()) Start = CalendarCore::GetParamField(List, "_TZEvnStartTime");
    if (UseSessionZone(*S, List, Start, CalendarCore::GetParamField(List, "EvnTimeFormat"))) {
      CalendarCore::TResultFields NoFields;
      // The conversion works on P, which ProcessParams turns into SQL, and not on List. It
      // therefore has to come after the last change to P and before the statement is built.
      GWHelperUnit::ConvertEventTimeToTZID(true, ID, CalendarCore::GetParamField(List, "EvnTimeFormat"), nullptr, 0, P,
                                           NoFields, nullptr, S, false, 0);
    }

    // For a new event ID starts out empty, and what it holds after this call is the id returned to
    // the caller.
    std::string SQL = CalendarCore::ProcessParams(P, ID, "Event", "EVN_ID", Extra, NewEvent, {});
    // Plain edits also update the item columns (the call with false in place of true) unless the
    // caller sends NOEDITCOUNTER.
    if (!NewEvent && !XParams && GWVersitUnit::VersitCheckParamType(Params, ";NOEDITCOUNTER") == 0)
      SQL = CalendarCore::AddSQLUpdateField(
          SQL, CalendarCore::GetSQLItemString(ItemContext(*S, G), "EVN", "Evn", false, Now));
    if (SQL.empty()) return {};
    // The id is returned only when the statement was accepted, so an empty result means that
    // nothing was taken on.
    if (GWHelperUnit::TransactionDoQuery(*S, SQL, false)) Result = ID;
    return Result;
  } catch (...) {
    return Result;
  }
}

std::string AddvCalendar(std::string_view GroupSessionID, std::string_view Item, std::string_view EventID,
                         std::string_view Params) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, EventID, S, Index)) return {};
    // A refusal for missing rights leaves 3; once the test is passed the code moves to 4 for
    // failures while storing.
    S->LastError = 3;
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    if (EventID.empty() ? !G.Rights.Write : !MayChangeEvent(*S, GroupSessionID, Index, EventID, G.Rights.Modify))
      return {};
    S->LastError = 4;
    // Files the store writes for this call go when its commit fails; a
    // caller that holds the transaction decides at its own commit.
    if (S->Transaction && S->Transaction->Index > 0)
      return GWVersitUnit::vCalendarToGW(GroupSessionID, EventID, Item, Params, false);
    // The journal must exist before the store runs, as it can only undo files written while it is
    // there.
    GWAttachments::TFileJournal Journal(*S);
    std::string Result = GWVersitUnit::vCalendarToGW(GroupSessionID, EventID, Item, Params, false);
    // Both conditions are needed: an empty result with another LastError still keeps the files,
    // since only code 10 stands for the failed commit.
    if (Result.empty() && S->LastError == 10)
      Journal.Rollback();
    else
      Journal.Commit();
    return Result;
  } catch (...) {
    return {};
  }
}

}  // namespace GWAPIUnit
