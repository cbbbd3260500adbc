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

namespace {

/// The value of Name in the URL-query text (names compared
/// case-insensitively); Found tells whether it is there.
std::string QueryParam(std::string_view Query, std::string_view Name, bool* Found = nullptr) {
  CalendarCore::TParamList List;
  CalendarCore::ParseParameters(Query, List, true, true, true);
  return CalendarCore::GetParamField(List, Name, Found);
}

/// Replaces the first occurrence of Placeholder in Text (ASCII case
/// ignored) by Value; false when there is none.
bool ReplacePlaceholder(std::string& Text, std::string_view Placeholder, std::string_view Value) {
  const std::string Lower = rtl::LowerCase(Text);
  const size_t At = Lower.find(rtl::LowerCase(Placeholder));
  if (At == std::string::npos) return false;
  Text.replace(At, Placeholder.size(), Value);
  return true;
}

/// Sets (or adds) the parameter Name of the URL-query text.
void SetQueryParam(std::string& Query, std::string_view Name, std::string_view Value) {
  std::string Out;
  size_t Pos = 0;
  bool Done = false;
  while (Pos <= Query.size()) {
    size_t End = Query.find('&', Pos);
    if (End == std::string::npos) End = Query.size();
    const std::string Pair = Query.substr(Pos, End - Pos);
    if (!Pair.empty()) {
      if (rtl::SameText(rtl::Trim(Pair.substr(0, Pair.find('='))), Name)) {
        if (!Done) Out += std::string(Name) + "=" + MimeUnit::URLEncode(Value) + "&";
        Done = true;
      } else {
        Out += Pair + "&";
      }
    }
    Pos = End + 1;
  }
  if (!Done) Out += std::string(Name) + "=" + MimeUnit::URLEncode(Value) + "&";
  Query = Out;
}

}  // namespace

bool HandleMeeting(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex, std::string& EventID, std::string_view MeetingAction,
                   std::string& Parameters, std::string& XParams) {
  if (GroupIndex < 0 || GroupIndex >= static_cast<int32_t>(Session.GroupSessions.size())) return true;
  const std::string GroupSessionID = Session.GroupSessions[static_cast<size_t>(GroupIndex)].GroupSessionID;
  // The meeting data: the parameters first, then the stored event.
  bool Exists = false;
  std::string Organizer, Note, MeetingID;
  std::string Row;
  CalendarCore::TResultFields Fields;
  if (!EventID.empty()) {
    std::string R = GetEventInfo(GroupSessionID, EventID, {}, true);
    if (CalendarCore::GetResultFieldsResultLines(R, Fields, false)) {
      const std::vector<std::string> Lines = CalendarCore::ResultValueLines(R);
      if (!Lines.empty()) Row = Lines[0];
    }
    Exists = !Row.empty() && rtl::Trim(CalendarCore::GetFieldResult(Row, "EVN_ID", Fields)) == EventID;
  }
  auto Value = [&](std::string_view Name) {
    bool Found = false;
    std::string V = QueryParam(Parameters, Name, &Found);
    if (!Found && Exists) V = CalendarCore::GetFieldResult(Row, Name, Fields);
    return V;
  };
  Organizer = Value("EvnOrganizer");
  if (Organizer.empty()) Organizer = Session.Email;
  Note = Value("EvnNote");
  MeetingID = rtl::Trim(Value("EvnMeetingId"));

  const std::string Action = rtl::LowerCase(MeetingAction);
  if (Action == "create" || Action == "1") {
    const bool New = EventID.empty();
    if (!New && !(Exists && MeetingID.empty())) return true;
    if (New) EventID = CalendarCore::GetUniqueID();
    const std::string Text = "type=conference&organizer=" + MimeUnit::URLEncode(Organizer) +
                             "&summary=" + MimeUnit::URLEncode(Note) + "&eventid=" + MimeUnit::URLEncode(EventID);
    const std::string Answer = AddMeetingInfo(Session.SessionID, Text, {});
    const std::string NewMeeting = QueryParam(Answer, "id");
    if (NewMeeting.empty()) return true;
    XParams += "&EvnMeetingId=" + MimeUnit::URLEncode(NewMeeting);
    if (New) {
      const std::string Body = QueryParam(Answer, "information_body");
      if (Note.empty()) {
        Parameters += "&EvnNote=" + MimeUnit::URLEncode(Body);
      } else {
        if (!ReplacePlaceholder(Note, "%meeting.desc%", Body)) Note += "\r\n" + Body;
        SetQueryParam(Parameters, "EvnNote", Note);
      }
    }
  } else if (Action == "delete" || Action == "0") {
    if (!MeetingID.empty()) {
      DeleteMeeting(Session.SessionID, MeetingID);
      XParams += "&EvnMeetingId=";
    }
  }
  return true;
}

}  // namespace GWAPIUnit
