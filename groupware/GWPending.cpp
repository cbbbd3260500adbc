// Minimal forms of neighbouring services (see GWPending.h).

#include "groupware/GWPending.h"

#include "accounts/LDAPUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "db/DBTypes.h"
#include "Components/Lib/SystemUnit.h"
#include "db/CalendarDB.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWVersitUnit.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"


// pending: address lists
namespace GWHelperUnit {
bool ProcessSyncGroupUsersContacts(std::string_view, std::string_view) { return false; }
bool ProcessAllSyncGroups() { return false; }
}  // namespace GWHelperUnit

namespace GWHelperUnit {
std::string GetUnionCore(std::string_view, std::string_view, std::string_view, bool, std::string_view) { return {}; }
}  // namespace GWHelperUnit



namespace MeetingAPI {

void TMeetingItem::SplitId(std::string& ID, std::string& Domain) {
  const size_t At = ID.find('@');
  if (At == std::string::npos) {
    Domain.clear();
    return;
  }
  Domain = ID.substr(At + 1);
  ID.erase(At);
  if (rtl::SameText(Domain, StructureUnit::GetBasicMeetingDomain())) Domain.clear();
}

}  // namespace MeetingAPI


namespace GWAPIUnit {
bool DeleteEvent(std::string_view, std::string_view, bool, std::string_view) { return false; }
bool DeleteEventsFromWholeFolder(std::string_view, std::string_view, const AnsiStringsUnit::TAnsiStringList&, bool,
                                 std::string_view, std::string_view, bool) {
  return false;
}
bool DeleteMeeting(std::string_view, std::string_view) { return false; }
}  // namespace GWAPIUnit

namespace AntiVirusUnit {
bool ExtractAttachments(std::string_view, std::string_view, std::vector<TMessagePart>& Attachments) {
  Attachments.clear();
  return false;
}
}  // namespace AntiVirusUnit

// ---- Event rows ----------------------------------------------------------------------------

namespace GWAPIUnit {
namespace {

using GWHelperUnit::TGWSessionObject;

std::string Q(std::string_view S) { return CalendarCore::FormatQuotedString(S); }

// The session and group of an event write or read; Right selects the
// right a write needs (none for a read). False when the session is unknown,
// the right is missing or the event is another group's.
bool EventSession(std::string_view GroupSessionID, std::string_view EventID, int Right, TGWSessionObject*& S,
                  int& Index) {
  if (!OpenSession(GroupSessionID, EventID, S, Index)) return false;
  const GWHelperUnit::TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
  if (Right == 1 && !G.Rights.Write) return false;
  if (Right == 2 && !G.Rights.Modify && !G.Rights.Write) return false;
  return EventID.empty() || !ForeignItem(G, EventID, true);
}

std::string GroupOf(const TGWSessionObject& S, int Index) { return S.GroupSessions[static_cast<size_t>(Index)].GroupID; }

// A row of a sub-table of the event (or recurrence) Parent.
std::string AddSubRow(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                      std::string_view ItemID, std::string_view Table, std::string_view FieldID,
                      std::string_view ParentField, std::string_view Parent) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (Parent.empty() || !EventSession(GroupSessionID, EventID, 2, S, Index)) return {};
  std::string ID(ItemID);
  const std::string Add = ItemID.empty() ? std::string(ParentField) + "=" + MimeUnit::URLEncode(Parent) : std::string();
  const std::string SQL = CalendarCore::ProcessParams(Parameters, ID, Table, FieldID, Add, false, {});
  if (SQL.empty() || !GWHelperUnit::TransactionDoQuery(*S, SQL, false)) return {};
  return ID;
}

std::string ReadRows(std::string_view GroupSessionID, std::string_view EventID, const std::string& SQLOf) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!EventSession(GroupSessionID, EventID, 0, S, Index)) return {};
  return CalendarDB::DBOpenQueryGetResult(SQLOf);
}

std::string InGroup(const TGWSessionObject& S, int Index) {
  return "(Select EVN_ID From Event Where EVNGRP_ID = " + Q(GroupOf(S, Index)) + ")";
}

}  // namespace

std::string AddEventInfo(std::string_view GroupSessionID, std::string_view Parameters, std::string_view EventID,
                         std::string_view RCRID, std::string_view Params) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!EventSession(GroupSessionID, EventID, EventID.empty() ? 1 : 2, S, Index)) return {};
    if (Parameters.empty()) return std::string(EventID);
    const GWHelperUnit::TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    CalendarCore::TSQLItemContext C;
    C.GroupID = G.GroupID;
    C.OwnerID = S->OwnerID;
    C.FolderSession = G.GroupType == GWHelperUnit::gtFolder;
    C.GroupFolder = G.GroupFolder;
    const int32_t Now = static_cast<int32_t>(SystemUnit::DateTimeToUnixTime(rtl::Now()));
    std::string Add = EventID.empty() ? CalendarCore::GetSQLItemString(C, "EVN", "Evn", true, Now) : std::string();
    if (!RCRID.empty()) Add += (Add.empty() ? "" : "&") + std::string("EVNRCR_ID=") + MimeUnit::URLEncode(RCRID);
    std::string ID(EventID);
    std::string SQL = CalendarCore::ProcessParams(Parameters, ID, "Event", "EVN_ID", Add, false, {});
    if (!EventID.empty() && GWVersitUnit::VersitCheckParamType(Params, ";NOEDITCOUNTER") == 0)
      SQL = CalendarCore::AddSQLUpdateField(SQL, CalendarCore::GetSQLItemString(C, "EVN", "Evn", false, Now));
    if (SQL.empty() || !GWHelperUnit::TransactionDoQuery(*S, SQL, false)) return {};
    return ID;
  } catch (...) {
    return {};
  }
}

std::string GetEventInfo(std::string_view GroupSessionID, std::string_view EventID, std::string_view, bool) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (EventID.empty() || !EventSession(GroupSessionID, EventID, 0, S, Index)) return {};
  return CalendarDB::DBOpenQueryGetResult("Select * From Event Where EVN_ID = " + Q(EventID) +
                                          " And EVNGRP_ID = " + Q(GroupOf(*S, Index)));
}

std::string AddEventRecurrence(std::string_view GroupSessionID, std::string_view EventID,
                               std::string_view Parameters, std::string_view ItemID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (EventID.empty() || !EventSession(GroupSessionID, EventID, 2, S, Index)) return {};
  if (ItemID.empty()) DeleteEventRecurrence(GroupSessionID, EventID, false);
  std::string ID(ItemID);
  const std::string SQL = CalendarCore::ProcessParams(Parameters, ID, "EventRecurrence", "RCR_ID", "", false, {});
  if (SQL.empty() || !GWHelperUnit::TransactionDoQuery(*S, SQL, false)) return {};
  if (!GWHelperUnit::TransactionDoQuery(*S, "Update Event Set EVNRCR_ID = " + Q(ID) + " Where EVN_ID = " + Q(EventID),
                                        false))
    return {};
  return ID;
}

std::string AddEventException(std::string_view GroupSessionID, std::string_view RecurrenceID,
                              std::string_view Parameters, std::string_view ItemID) {
  // A recurrence that a stored event of another group holds is out of reach.
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (RecurrenceID.empty() || !EventSession(GroupSessionID, {}, 2, S, Index)) return {};
  std::string Foreign = CalendarDB::DBOpenQueryGetResult("Select EVN_ID From Event Where EVNRCR_ID = " +
                                                         Q(RecurrenceID) + " And EVNGRP_ID <> " + Q(GroupOf(*S, Index)));
  CalendarCore::TResultFields Fields;
  if (CalendarCore::GetResultFieldsResultLines(Foreign, Fields, false) && !CalendarCore::ResultValueLines(Foreign).empty())
    return {};
  return AddSubRow(GroupSessionID, {}, Parameters, ItemID, "EventException", "EXP_ID", "EXPRCR_ID", RecurrenceID);
}

std::string AddEventContact(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                            std::string_view ItemID) {
  return AddSubRow(GroupSessionID, EventID, Parameters, ItemID, "EventContact", "CNT_ID", "CNTEVN_ID", EventID);
}

std::string AddEventReminder(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                             std::string_view ItemID) {
  return AddSubRow(GroupSessionID, EventID, Parameters, ItemID, "EventReminder", "RMN_ID", "RMNEVN_ID", EventID);
}

std::string GetEventContacts(std::string_view GroupSessionID, std::string_view EventID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (EventID.empty() || !EventSession(GroupSessionID, EventID, 0, S, Index)) return {};
  return ReadRows(GroupSessionID, EventID,
                  "Select * From EventContact Where CNTEVN_ID = " + Q(EventID) + " And CNTEVN_ID In " +
                      InGroup(*S, Index) + " Order By CNT_ID");
}

std::string GetEventRecurrence(std::string_view GroupSessionID, std::string_view EventID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (EventID.empty() || !EventSession(GroupSessionID, EventID, 0, S, Index)) return {};
  return ReadRows(GroupSessionID, EventID,
                  "Select * From EventRecurrence Where RCR_ID In (Select EVNRCR_ID From Event Where EVN_ID = " +
                      Q(EventID) + " And EVNGRP_ID = " + Q(GroupOf(*S, Index)) + ")");
}

std::string GetEventException(std::string_view GroupSessionID, std::string_view RecurrenceID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (RecurrenceID.empty() || !EventSession(GroupSessionID, {}, 0, S, Index)) return {};
  return CalendarDB::DBOpenQueryGetResult(
      "Select * From EventException Where EXPRCR_ID = " + Q(RecurrenceID) +
      " And EXPRCR_ID In (Select EVNRCR_ID From Event Where EVNGRP_ID = " + Q(GroupOf(*S, Index)) +
      ") Order By ExpDate");
}

std::string GetEventReminders(std::string_view GroupSessionID, std::string_view EventID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (EventID.empty() || !EventSession(GroupSessionID, EventID, 0, S, Index)) return {};
  return ReadRows(GroupSessionID, EventID,
                  "Select * From EventReminder Where RMNEVN_ID = " + Q(EventID) + " And RMNEVN_ID In " +
                      InGroup(*S, Index) + " Order By RMN_ID");
}

std::string GetEventList(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                         int32_t, std::string_view Attributes) {
  static constexpr std::string_view SQLEventItems =
      "Select EVN_ID, EvnFolder, EvnClass, EvnTitle, Evn_Modified%0:s From Event Where EVNGRP_ID = '%1:s' %2:s";
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!EventSession(GroupSessionID, {}, 0, S, Index)) return {};
    std::string W(Where), Other(OtherSelect);
    for (std::string* Fragment : {&W, &Other})
      if (!Fragment->empty() &&
          (!DBTypes::SanitizeDBSQL(*Fragment, CalendarDB::CalendarDBType, CalendarDB::CalendarDBDetails, false, false) ||
           Fragment->empty()))
        return {};
    const std::string GroupID = GroupOf(*S, Index);
    GWFolders::FormatWhereFolderList(*S, Index, true, W, 0);
    CalendarCore::TResultAttributes Attrb;
    CalendarCore::FormatWhereAttributes(GroupID, true, true, W, Attributes, Attrb, true);
    const std::string Extra = CalendarCore::FormatOtherSelect(Other, SQLEventItems);
    const std::string SQL = StringUnit::SafeFormat(SQLEventItems, {Extra, Esc(GroupID), W});
    return CalendarDB::DBOpenQueryGetResult(SQL, &Attrb);
  } catch (...) {
    return {};
  }
}

bool DeleteEventRecurrence(std::string_view GroupSessionID, std::string_view EventID, bool KeepRCRID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (EventID.empty() || !EventSession(GroupSessionID, EventID, 2, S, Index)) return false;
  const std::string Of = "(Select EVNRCR_ID From Event Where EVN_ID = " + Q(EventID) + ")";
  bool R = GWHelperUnit::TransactionDoQuery(*S, "Delete From EventException Where EXPRCR_ID In " + Of, false);
  R = GWHelperUnit::TransactionDoQuery(*S, "Delete From EventRecurrence Where RCR_ID In " + Of, false) && R;
  if (!KeepRCRID)
    R = GWHelperUnit::TransactionDoQuery(*S, "Update Event Set EVNRCR_ID = '' Where EVN_ID = " + Q(EventID), false) &&
        R;
  return R;
}

bool DeleteEventContacts(std::string_view GroupSessionID, std::string_view EventID, std::string_view ID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (EventID.empty() || !EventSession(GroupSessionID, EventID, 2, S, Index)) return false;
  return GWHelperUnit::TransactionDoQuery(
      *S, "Delete From EventContact Where CNTEVN_ID = " + Q(EventID) + (ID.empty() ? "" : " And CNT_ID = " + Q(ID)),
      false);
}

bool DeleteEventReminders(std::string_view GroupSessionID, std::string_view EventID, std::string_view ID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (EventID.empty() || !EventSession(GroupSessionID, EventID, 2, S, Index)) return false;
  return GWHelperUnit::TransactionDoQuery(
      *S, "Delete From EventReminder Where RMNEVN_ID = " + Q(EventID) + (ID.empty() ? "" : " And RMN_ID = " + Q(ID)),
      false);
}

}  // namespace GWAPIUnit

namespace GWAPIUnit {
std::string AddvCalendar(std::string_view GroupSessionID, std::string_view Item, std::string_view EventID,
                         std::string_view Params) {
  return GWVersitUnit::vCalendarToGW(GroupSessionID, EventID, Item, Params, false);
}
std::string GetAllIntervalEvents(std::string_view GroupSessionID, std::string_view, std::string_view Where,
                                 std::string_view OtherSelect) {
  std::string Select = "evnstartdate,evnenddate";
  if (!OtherSelect.empty()) Select += "," + std::string(OtherSelect);
  return GetEventList(GroupSessionID, Where, Select, 0, "");
}
}  // namespace GWAPIUnit

// pending: event lists
namespace GWAPIUnit {
std::string GetIntervalEvents(std::string_view, std::string_view, std::string_view, std::string_view) { return {}; }
}  // namespace GWAPIUnit

// pending: event lists
#include <algorithm>
#include <vector>

#include "groupware/CalendarUtils.h"

namespace GWHelperUnit {
namespace {

/// Every row of one query: the event, its recurrence (empty for a single
/// event) and its reminders.
constexpr std::string_view kIntervalEvents =
    "Select EVN_ID, EVNRCR_ID, EVNGRP_ID, EVNOWN_ID, EvnClass, EvnShareType, EvnTimeFormat, EvnStartDate, "
    "EvnStartTime, EvnEndDate, EvnEndTime, EvnFlags, RcrEndDate, RcrCount, RcrDayRepetition, RcrDayOfWeekNumber, "
    "RcrWeekRepetition, RcrWeekOfMonthNumber, RcrMonthRepetition, RcrMonthOfYearNumber, RcrYearRepetition%s From "
    "Event Left Join EventRecurrence On RCR_ID = EVNRCR_ID Left Join EventReminder On RMNEVN_ID = EVN_ID Where "
    "EVNGRP_ID = '%s' %s %s";

int32_t IntField(std::string_view Line, std::string_view Name, const CalendarCore::TResultFields& Fields,
                 int32_t Default) {
  return static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(CalendarCore::GetFieldResult(Line, Name, Fields)), Default));
}

}  // namespace

std::string GetAllIntervalEventsCore(std::string_view GroupID, std::string_view Interval, std::string_view Where,
                                     std::string_view OtherSelect, TGWSessionObject*, int, int32_t) {
  if (GroupID.empty()) return {};
  try {
    int32_t LIn1 = 0, LIn2 = 0, LTIn1 = -1, LTIn2 = -1;
    CalendarCore::ParseInterval(Interval, LIn1, LIn2, LTIn1, LTIn2, nullptr, nullptr, {});
    const std::string Select = CalendarCore::FormatOtherSelect(OtherSelect, kIntervalEvents);
    const std::string Group = DBTypes::FormatDBString(GroupID, CalendarDB::CalendarDBDetails);
    const std::string Single = "And RCR_ID Is Null And EvnStartDate <= " + std::to_string(LIn2) +
                               " And (EvnEndDate >= " + std::to_string(LIn1) + " Or EvnStartDate >= " +
                               std::to_string(LIn1) + ")";
    const std::string Recurring = "And RCR_ID Is Not Null And EvnStartDate <= " + std::to_string(LIn2);
    std::string Result =
        CalendarDB::DBOpenQueryGetResult(StringUnit::SafeFormat(kIntervalEvents, {Select, Group, Single, Where}));
    std::string Rows =
        CalendarDB::DBOpenQueryGetResult(StringUnit::SafeFormat(kIntervalEvents, {Select, Group, Recurring, Where}));
    if (Result.empty()) return {};
    CalendarCore::TResultFields Fields;
    CalendarCore::GetResultFields(Result, Fields);
    std::string Header = Result.substr(0, Result.find('\n') + 1);
    std::string Out = Header;
    CalendarCore::GetResultLines(Result, true);
    for (const std::string& Line : CalendarCore::ResultValueLines(Result)) {
      if (LTIn1 >= 0 &&
          !CalendarCore::IsEventInterval(LIn1, LIn2, LTIn1, LTIn2, IntField(Line, "EvnStartDate", Fields, 0),
                                         IntField(Line, "EvnEndDate", Fields, 0),
                                         IntField(Line, "EvnStartTime", Fields, -1),
                                         IntField(Line, "EvnEndTime", Fields, -1),
                                         rtl::Trim(CalendarCore::GetFieldResult(Line, "EvnTimeFormat", Fields)), {}))
        continue;
      Out += Line + "\r\n";
    }
    CalendarCore::GetResultLines(Rows, true);
    const int32_t OpenEnd = SystemUnit::GregorianToJD(rtl::EncodeDate(4400, 1, 1));
    for (const std::string& Row : CalendarCore::ResultValueLines(Rows)) {
      try {
        const auto I = [&](std::string_view Name, int32_t Default = 0) { return IntField(Row, Name, Fields, Default); };
        int32_t RcrEnd = I("RcrEndDate");
        if (RcrEnd > OpenEnd) RcrEnd = 0;
        if (RcrEnd != 0 && RcrEnd < LIn1) continue;
        const std::string RCRID = rtl::Trim(CalendarCore::GetFieldResult(Row, "EVNRCR_ID", Fields));
        int32_t Start = I("EvnStartDate");
        const int32_t End = I("EvnEndDate");
        if (Start == 0) Start = End;
        const int32_t StartTime = I("EvnStartTime", -1), EndTime = I("EvnEndTime", -1);
        const std::string Format = rtl::Trim(CalendarCore::GetFieldResult(Row, "EvnTimeFormat", Fields));
        const int32_t R[7] = {I("RcrDayRepetition"),   I("RcrDayOfWeekNumber"), I("RcrWeekRepetition"),
                              I("RcrWeekOfMonthNumber"), I("RcrMonthRepetition"), I("RcrMonthOfYearNumber"),
                              I("RcrYearRepetition")};
        const double StartDate = SystemUnit::JDToGregorian(Start);
        if (I("RcrCount") > 0 && RcrEnd == 0) {
          RcrEnd = CalendarUtils::GetDateRecurrenceEndDate(StartDate, SystemUnit::JDToGregorian(LIn2), I("RcrCount"),
                                                           R[0], R[1], R[2], R[3], R[4], R[5], R[6]);
          if (RcrEnd < LIn1) continue;
        }
        std::string Skipped = CalendarDB::DBOpenQueryGetResult(
            "Select ExpDate From EventException Where EXPRCR_ID = '" +
            DBTypes::FormatDBString(RCRID, CalendarDB::CalendarDBDetails) + "'");
        CalendarCore::TResultFields ExpFields;
        CalendarCore::GetResultFieldsResultLines(Skipped, ExpFields, false);
        std::vector<int32_t> Exceptions;
        for (const std::string& E : CalendarCore::ResultValueLines(Skipped))
          Exceptions.push_back(IntField(E, "ExpDate", ExpFields, 0));
        const int32_t Length = End != 0 ? End - Start : 0;
        const int32_t Duration = Length < 0 ? -Length : Length;
        for (int32_t FI = std::max(LIn1 - Duration, Start); FI <= LIn2; ++FI) {
          if (RcrEnd != 0 && FI > RcrEnd) break;
          if (!CalendarUtils::IsDateRecurrenceCore(StartDate, SystemUnit::JDToGregorian(FI), R[0], R[1], R[2], R[3],
                                                   R[4], R[5], R[6]))
            continue;
          if (std::find(Exceptions.begin(), Exceptions.end(), FI) != Exceptions.end()) continue;
          int32_t FD = FI, FL = FI;
          if (Length >= 0) FL = FI + Length; else FD = FI + Length;
          if (!CalendarCore::IsEventInterval(LIn1, LIn2, LTIn1, LTIn2, FD, FL, StartTime, EndTime, Format, {}))
            continue;
          std::string Line = Row;
          CalendarCore::SetFieldResult(Line, "evnstartdate", std::to_string(FD), Fields);
          CalendarCore::SetFieldResult(Line, "evnenddate", std::to_string(FL), Fields);
          Out += Line + "\r\n";
        }
      } catch (...) {
      }
    }
    return Out;
  } catch (...) {
    return {};
  }
}

}  // namespace GWHelperUnit
