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
void AddDeferredAction(TGWSessionObject& Session, TDeferredActionType Kind, std::string_view Param) {
  if (Session.IgnoreDeferredActions) return;
  Session.DeferredActions.push_back({Kind, std::string(Param)});
}
}  // namespace GWHelperUnit

namespace GWHelperUnit {
std::string GetUnionCore(std::string_view, std::string_view, std::string_view, bool, std::string_view) { return {}; }
}  // namespace GWHelperUnit

namespace GWHelperUnit {

bool UpdateReminder(std::string_view GroupID, std::string_view ReminderEmail, std::string_view, std::string_view ItemID,
                    std::string_view FolderName, bool DeleteOnly) {
  if (ItemID.empty()) return true;
  CalendarCore::SetReminders(!DeleteOnly, ItemID, GroupID, FolderName, ReminderEmail);
  return true;
}

void ProcessDeferredActions(TGWSessionObject& Session, const std::vector<TDeferredAction>& Actions) {
  // Holiday selections changed: the session drops its holiday set and loads
  // it again on its next interval list.
  for (const TDeferredAction& A : Actions)
    if (A.Kind == datHolidays && ReleaseSessionHolidays) ReleaseSessionHolidays(Session);
}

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
bool DeleteMeeting(std::string_view, std::string_view) { return false; }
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

std::string GetAllIntervalEventsCore(std::string_view GroupID, std::string_view, std::string_view Where,
                                     std::string_view OtherSelect, TGWSessionObject*, int32_t, int32_t) {
  static constexpr std::string_view SQLAllEvents =
      "Select EVN_ID, EvnFolder, EvnClass, EvnTitle, EvnStartDate, EvnEndDate, Evn_Modified%0:s From Event "
      "Where EVNGRP_ID = '%1:s' %2:s";
  if (GroupID.empty()) return {};
  const std::string Extra = CalendarCore::FormatOtherSelect(OtherSelect, SQLAllEvents);
  return CalendarDB::DBOpenQueryGetResult(StringUnit::SafeFormat(
      SQLAllEvents, {Extra, DBTypes::FormatDBString(GroupID, CalendarDB::CalendarDBDetails), std::string(Where)}));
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

// pending: ownership
namespace GWHelperUnit {
bool IsItemOwner(TGWSessionObject& Session, int32_t GroupIndex, std::string_view SRecord,
                 const CalendarCore::TResultFields& Fields) {
  if (Session.Anonymous) return false;
  if (GroupIndex < 0 || GroupIndex >= static_cast<int32_t>(Session.GroupSessions.size())) return false;
  const bool Evn = GWFolders::GetFolderTypeEvnBool(Session.GroupSessions[static_cast<size_t>(GroupIndex)].FolderType);
  const std::string U = Evn ? "EVN" : "ITM";
  if (!Session.OwnerID.empty() && rtl::Trim(CalendarCore::GetFieldResult(SRecord, U + "OWN_ID", Fields)) == Session.OwnerID)
    return true;
  return !Session.GroupSessions.empty() &&
         rtl::Trim(CalendarCore::GetFieldResult(SRecord, U + "GRP_ID", Fields)) == Session.GroupSessions[0].GroupID;
}
}  // namespace GWHelperUnit

// pending: meetings
namespace GWAPIUnit {
std::string AddMeetingInfo(std::string_view, std::string_view, std::string_view) { return {}; }
}  // namespace GWAPIUnit
