// Item locks of Files folders (see GWLocks.h).

#include "groupware/GWLocks.h"

#include "db/CalendarDB.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/SysUtils.h"

namespace GWLocks {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;

namespace {

/// The lock columns of one item row: id column, the three lock columns,
/// table, id column, escaped id.
constexpr char SQLItemLockInfo[] = "Select %s_ID, %sLockOWN_ID, %sLockAppMask, %sLockHash From %s Where %s_ID = %s";

// The size is cast to int so that the comparison is signed: a negative FI is refused instead of
// turning into a large unsigned index.
bool ValidIndex(const TGWSessionObject& O, int FI) {
  return FI >= 0 && FI < static_cast<int>(O.GroupSessions.size());
}

}  // namespace

bool IsLockingEnabled(TGWSessionObject& O, int FI) {
  return ValidIndex(O, FI) && O.GroupSessions[static_cast<size_t>(FI)].FolderType == CalendarCore::EventClassFile;
}

bool GetLockItemInfo(TGWSessionObject& O, int FI, std::string_view ObjectId, std::string& LockHash,
                     int32_t& LockAppMask, std::string& LockOWN) {
  LockHash.clear();
  LockAppMask = 0;
  LockOWN.clear();
  if (!ValidIndex(O, FI) || ObjectId.empty()) return false;
  try {
    const TGroupSession& G = O.GroupSessions[static_cast<size_t>(FI)];
    // One flag selects everything that differs between events and contacts: the table, the prefix
    // P of the lock columns and the prefix U of the id column. It must come from the item id as
    // well as the folder type, or the query could ask the wrong table.
    const bool Evn = GWFolders::GetFolderTypeItemEvnBool(G.FolderType, G.GroupID, ObjectId);
    const std::string P = GWFolders::FPrimaryIDPrefix[Evn][0], U = GWFolders::FPrimaryIDPrefix[Evn][1];
    const std::string SQL =
        rtl::Format(SQLItemLockInfo, {U, P, P, P, GWFolders::GetItemTable(Evn), U,
                                      CalendarCore::FormatQuotedString(ObjectId)});
    std::string R = CalendarDB::DBOpenQueryGetResult(SQL);
    CalendarCore::TResultFields Fields;
    // The parse fills Fields, and R is read as rows from here on, so an empty R means that no item
    // has this id.
    if (!CalendarCore::GetResultFieldsResultLines(R, Fields, false) || R.empty()) return false;
    const std::string Line = R.substr(0, R.find('\n'));
    LockOWN = rtl::Trim(CalendarCore::GetFieldResult(Line, P + "LockOWN_ID", Fields));
    LockHash = rtl::Trim(CalendarCore::GetFieldResult(Line, P + "LockHash", Fields));
    LockAppMask = static_cast<int32_t>(rtl::StrToIntDef(rtl::Trim(CalendarCore::GetFieldResult(Line, P + "LockAppMask", Fields)), 0));
    return true;
  } catch (...) {
    // An exception can strike after LockOWN was filled, so all three outputs are cleared again and
    // no caller gets half a lock.
    LockHash.clear();
    LockAppMask = 0;
    LockOWN.clear();
    return false;
  }
}

bool GetLockItemInfo(TGWSessionObject& O, int FI, std::string_view ObjectId, std::string& LockOWN) {
  std::string Hash;
  int32_t Mask = 0;
  return GetLockItemInfo(O, FI, ObjectId, Hash, Mask, LockOWN);
}

std::string GetMyOwnerID(TGWSessionObject& O, int FI) {
  O.LastError = 2;
  if (!O.Anonymous) return O.OwnerID;
  if (!ValidIndex(O, FI)) return {};
  const TGroupSession& G = O.GroupSessions[static_cast<size_t>(FI)];
  if (!G.TicketIssuer.empty()) return G.TicketIssuer;
  return GWHelperUnit::GetGroupIDOwnerEmail(G.GroupID, false);
}

bool IsLockingActionPossible(TGWSessionObject& O, int FI, std::string_view LockOWN, TRevisionAction Action) {
  if (Action != raEdit && Action != raDelete) return false;
  // This test precedes the owner lookup, so for an unlocked item LastError keeps its value;
  // GetMyOwnerID would set it to 2.
  if (LockOWN.empty()) return true;
  const std::string Me = GetMyOwnerID(O, FI);
  return !Me.empty() && LockOWN == Me;
}

namespace {

// An empty id is refused even where locking is off, and with locking off no query is made. For an
// item locked by "u1", a session acting as "u1" passes and one acting as "U1" does not.
bool LockAllows(TGWSessionObject& O, int FI, std::string_view ObjectId, TRevisionAction Action) {
  if (ObjectId.empty()) return false;
  if (!IsLockingEnabled(O, FI)) return true;
  std::string Owner;
  GetLockItemInfo(O, FI, ObjectId, Owner);
  return IsLockingActionPossible(O, FI, Owner, Action);
}

}  // namespace

bool ItemCanBeEdited(TGWSessionObject& O, int FI, std::string_view ObjectId) {
  return LockAllows(O, FI, ObjectId, raEdit);
}

bool ItemCanBeDeleted(TGWSessionObject& O, int FI, std::string_view ObjectId) {
  return LockAllows(O, FI, ObjectId, raDelete);
}

}  // namespace GWLocks
