#pragma once
// GWAPIContactsPending: minimal forms of the services of other modules that
// the contact operations, the tag operations and the attachment store call
// and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the callers' contracts. When the owning
// module is written, its declaration replaces the one here and the body
// here is deleted. Nothing in this file is a feature of its own.

#include <cstdint>
#include <string>
#include <string_view>

namespace GWHelperUnit {
class TGWSessionObject;
}
namespace VersitUnit {
class TvCard;
}
namespace VersitTypes {
struct TvTimeZone;
}

// ---- Antivirus -------------------------------------------------------------------------

namespace AntiVirusUnit {
/// Scans a file; true when a virus was found. Minimal form: no scanner is
/// bound yet, so nothing is ever found (false).
bool CheckFileForVirus(std::string_view FileName, std::string_view AttachName, int64_t Size, std::string& VirusName,
                       int32_t& Flags, std::string& Reason, bool FExtensions, bool FExternal, int32_t Timeout,
                       bool FExtensionsInArchives);
}  // namespace AntiVirusUnit

// ---- Access tickets --------------------------------------------------------------------

namespace GWAPIUnit {
/// The access-ticket text for the folder session. Minimal form: tickets are
/// not issued yet ("").
std::string CreateTicket(std::string_view GroupSessionID, std::string_view Params);
}  // namespace GWAPIUnit

// ---- Item locks ------------------------------------------------------------------------

namespace GWLocks {
/// Lock actions.
enum TLockAction : uint8_t { raEdit = 0, raDelete = 1 };
/// True when the group session's folder type is "F".
bool IsLockingEnabled(GWHelperUnit::TGWSessionObject& O, int FI);
/// LockOWN := the lock holder's owner id of the item (contact or event row
/// of the folder kind); true when the row was found.
bool GetLockItemInfo(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view ObjectId, std::string& LockOWN);
/// Edit and delete are refused when LockOWN is set and is not the session's
/// owner id; other actions are refused.
bool IsLockingActionPossible(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view LockOWN,
                             TLockAction Action);
/// False for an empty id; with locking on, whether the session may edit it.
bool ItemCanBeEdited(GWHelperUnit::TGWSessionObject& O, int FI, std::string_view ObjectId);
}  // namespace GWLocks

// ---- Instant messaging ---------------------------------------------------------------

namespace IMUnit {
/// The account's instant-messaging folder: the mailbox folder + "~im/".
std::string GetJIDPath(std::string_view MailboxPath);
}  // namespace IMUnit

// ---- Owners -------------------------------------------------------------------------

namespace GWHelperUnit {
/// True when the item (an event for an event-kind folder, else a contact)
/// was created by the session's owner or lies in the group of the session's
/// first opened group; false for an anonymous session or an unknown item.
bool RecordOwnerIDMatch(TGWSessionObject& Session, std::string_view GroupSessionID, int GroupIndex,
                        std::string_view ItemID);
}  // namespace GWHelperUnit
