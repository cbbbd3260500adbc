#pragma once
// GWLocks: item locks of Files folders.
//
// A document of a Files folder can be locked while a user or an application
// (a WebDAV client) edits it. The lock lives on the item row, in three
// columns named by the table's column prefix ("Itm" for contacts, "Evn" for
// events) and a suffix: "LockOWN_ID" (owner id of the holder; empty when the
// item is not locked), "LockAppMask" (bit value 2: taken by a WebDAV client)
// and "LockHash" (the lock's token, which the revisions of a WebDAV editing
// session use as their id). A lock belongs to an owner, not to a session:
// every session of the holder may edit, no session of another owner may.
// Locking is in force only in Files folders.

#include <cstdint>
#include <string>
#include <string_view>

namespace GWHelperUnit {
class TGWSessionObject;
}

namespace GWLocks {

/// The action to test.
enum TRevisionAction : uint8_t { raEdit = 0, raDelete = 1 };

/// Bit of "LockAppMask" that marks a lock taken by a WebDAV client.
inline constexpr int32_t LockAppWebDAV = 2;

/// True when the group session FI is of a Files folder (type "F"); false
/// for an index out of range.
bool IsLockingEnabled(GWHelperUnit::TGWSessionObject& O, int FI);
/// Reads the lock columns of the item ObjectId (an event or a contact, as
/// the folder kind and the id decide) straight from its row, whatever the
/// session may read of it. The outputs are cleared first; LockAppMask is 0
/// when not numeric. True when the row was found; false for an unknown
/// item, an empty id, an index out of range or a database error (then the
/// item counts as unlocked).
bool GetLockItemInfo(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view ObjectId, std::string& LockHash,
                     int32_t& LockAppMask, std::string& LockOWN);
/// The same, the holder only.
bool GetLockItemInfo(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view ObjectId, std::string& LockOWN);
/// The owner id the session acts as; sets `LastError` to 2 first. For an
/// anonymous (ticket) session: the group session's `TicketIssuer`, else the
/// owner id of the group; "" when that cannot be found or FI is out of
/// range. Otherwise the session's `OwnerID`.
std::string GetMyOwnerID(GWHelperUnit::TGWSessionObject& O, int FI);
/// Edit and delete are allowed when LockOWN is empty or equals (exactly)
/// the acting owner id (`GetMyOwnerID`); any other action is refused.
bool IsLockingActionPossible(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view LockOWN,
                             TRevisionAction Action);
/// False for an empty id. With locking on, whether the acting owner may
/// edit the item (`IsLockingActionPossible` with `raEdit`); with locking
/// off, true.
bool ItemCanBeEdited(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view ObjectId);
/// The same for deleting the item (`raDelete`).
bool ItemCanBeDeleted(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view ObjectId);

}  // namespace GWLocks
