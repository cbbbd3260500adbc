// Item ownership: whether the session user owns an event or a contact, from
// a result row or by asking the store for an item id (see GWHelperUnit.h).

#include <string>

#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/SysUtils.h"

namespace GWHelperUnit {

namespace {

bool ValidIndex(const TGWSessionObject& Session, int GroupIndex) {
  return GroupIndex >= 0 && GroupIndex < static_cast<int>(Session.GroupSessions.size());
}

/// The group id of the session's first group session; empty when none.
AnsiString FirstGroupID(const TGWSessionObject& Session) {
  return Session.GroupSessions.empty() ? AnsiString() : Session.GroupSessions[0].GroupID;
}

AnsiString Literal(std::string_view Value) {
  return "'" + DBTypes::FormatDBString(Value, CalendarDB::CalendarDBDetails) + "'";
}

}  // namespace

bool IsItemOwner(const TGWSessionObject& Session, int GroupIndex, std::string_view Line,
                 const CalendarCore::TResultFields& Fields) {
  if (Session.Anonymous || !ValidIndex(Session, GroupIndex)) return false;
  const TGroupSession& G = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
  const AnsiString Prefix = GWFolders::GetFolderTypeEvnBool(G.FolderType) ? "EVN" : "ITM";
  // A row or a session without an owner (a super-user session that has not
  // taken an account's place) must not count as a match of two blanks.
  const AnsiString Owner = rtl::Trim(CalendarCore::GetFieldResult(Line, Prefix + "OWN_ID", Fields));
  if (!Owner.empty() && Owner == Session.OwnerID) return true;
  const AnsiString Group = rtl::Trim(CalendarCore::GetFieldResult(Line, Prefix + "GRP_ID", Fields));
  return !Group.empty() && Group == FirstGroupID(Session);
}

bool RecordOwnerIDMatch(TGWSessionObject& Session, std::string_view GroupSessionID, int GroupIndex,
                        std::string_view ItemID) {
  if (Session.Anonymous || ItemID.empty() || !ValidIndex(Session, GroupIndex)) return false;
  TGroupSession& G = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
  if (G.OwnerItemCacheID == ItemID) return G.OwnerItem;
  const AnsiString SessionID = GroupSessionID.empty() ? G.GroupSessionID : AnsiString(GroupSessionID);
  const bool Evn = GWFolders::GetFolderTypeItemEvnBool(G.FolderType, G.GroupID, ItemID);
  const AnsiString Prefix = Evn ? "EVN" : "ITM";
  // Blank owner or group ids are left out of the condition: they would
  // match items that have none.
  AnsiString Match;
  if (!Session.OwnerID.empty()) Match = Prefix + "OWN_ID = " + Literal(Session.OwnerID);
  const AnsiString FirstGroup = FirstGroupID(Session);
  if (!FirstGroup.empty()) Match += (Match.empty() ? "" : " Or ") + Prefix + "GRP_ID = " + Literal(FirstGroup);
  bool Result = false;
  if (!Match.empty()) {
    const AnsiString Condition = "(" + Match + ") And " + Prefix + "_ID = " + Literal(ItemID);
    // The list call sets the session's error code; the caller's one (the
    // reason of a refusal that follows) is kept.
    const int32_t LastError = Session.LastError;
    const std::string List = Evn ? GWAPIUnit::GetEventList(SessionID, Condition, "", 0, "")
                                 : GWAPIUnit::GetContactList(SessionID, Condition, "", "");
    Session.LastError = LastError;
    Result = !CalendarCore::IsZeroRecords(List);
  }
  // The list call may have refreshed the session's group sessions.
  if (ValidIndex(Session, GroupIndex)) {
    TGroupSession& After = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
    After.OwnerItemCacheID = AnsiString(ItemID);
    After.OwnerItem = Result;
  }
  return Result;
}

}  // namespace GWHelperUnit
