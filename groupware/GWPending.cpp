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


namespace GWHelperUnit {
std::string GetUnionCore(std::string_view, std::string_view, std::string_view, bool, std::string_view) { return {}; }
}  // namespace GWHelperUnit





namespace GWAPIUnit {
}  // namespace GWAPIUnit

namespace AntiVirusUnit {
bool ExtractAttachments(std::string_view, std::string_view, std::vector<TMessagePart>& Attachments) {
  Attachments.clear();
  return false;
}
}  // namespace AntiVirusUnit

// pending: event lists
namespace GWHelperUnit {

std::string GetEventListCore(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                             std::string_view SQL, std::string_view Attributes, bool Count, int32_t Flags) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!GetGroupSession(GroupSessionID, S, Index)) return {};
  if ((Flags & 4) == 0) GWFolders::CheckGroupFolderRefresh(*S, Index);
  if (Index < 0 || Index >= static_cast<int>(S->GroupSessions.size())) return {};
  S->LastError = 4;
  const std::string GroupID = S->GroupSessions[static_cast<size_t>(Index)].GroupID;
  std::string W(Where);
  GWFolders::FormatWhereFolderList(*S, Index, true, W, Flags);
  CalendarCore::TResultAttributes Attrb;
  CalendarCore::FormatWhereAttributes(GroupID, true, true, W, Attributes, Attrb, true);
  const std::string G = DBTypes::FormatDBString(GroupID, CalendarDB::CalendarDBDetails);
  if (Count)
    return CalendarDB::DBOpenQueryGetResult("Select Count(EVN_ID) As Count_ From Event Where EVNGRP_ID = '" + G +
                                            "' " + W);
  const std::string Extra = CalendarCore::FormatOtherSelect(OtherSelect, SQL);
  return CalendarDB::DBOpenQueryGetResult(StringUnit::SafeFormat(SQL, {Extra, G, W}), &Attrb);
}

std::string GetEventRecurrenceID(std::string_view EventID) {
  std::string R = CalendarDB::DBOpenQueryGetResult("Select EVNRCR_ID From Event Where EVN_ID = " +
                                                   CalendarCore::FormatQuotedString(EventID));
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(R, Fields, false) || R.empty()) return {};
  return rtl::Trim(CalendarCore::GetFieldResult(R.substr(0, R.find('\n')), "EVNRCR_ID", Fields));
}

void ConvertEventTimeToTZID(bool, std::string_view, std::string_view, void*, int32_t, std::string&,
                            const CalendarCore::TResultFields&, void*, TGWSessionObject&, bool, int32_t) {}

}  // namespace GWHelperUnit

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
