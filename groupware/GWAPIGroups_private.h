#pragma once
// Internals shared by the sources of the groupware function interface: the
// group statements, group session ids, rights presets, session lookup and
// result-table line helpers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/CalendarCore.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace GWAttachments {
class TFileJournal;
}
namespace GWHelperUnit {
class TGWSessionObject;
struct TGroupSession;
}

namespace GWAPIUnit {

/// Group statements ("%N:s" arguments, every one escaped by the caller):
/// - `SQLGroupListPublic`: owner id - the group rows the owner sees: its own
///   groups and subscriptions and every public group; the owner's rows
///   first, its primary group (titled with its address) before the others.
/// - `SQLGroupOwner`: group id - the group row.
/// - `SQLGroupUserList`: owner id - the owner's group rows, each with the
///   grantee `UsrEmail` of one of its access rows.
/// - `SQLGroupPublicName`: a WHERE text ("And ...") - `GRP_ID` of the public
///   groups that match it.
/// - `SQLDeleteSubscribedGroupOwner`: linked group id, owner id - deletes
///   that owner's subscription rows to the group.
/// - `SQLDeleteGroup`: group id - deletes the group row.
/// - `SQLFolderGALList`: extra select list (", col" items) - the folders
///   that hold the global address list, with `FDR_ID` and `FDRGRP_ID`.
/// The columns of a group row are `GRP_ID`, `GRPOWN_ID`, `GrpTitle`,
/// `GrpGlobal`, `GrpLink`, `GrpLinkFolder`, `GrpReminderEmail`,
/// `GrpRemindersDisabled`.
extern const std::string_view SQLGroupListPublic, SQLGroupOwner, SQLGroupUserList, SQLGroupPublicName,
    SQLDeleteSubscribedGroupOwner, SQLDeleteGroup, SQLFolderGALList;

/// S escaped as the body of a string literal of the groupware database's
/// dialect.
std::string Esc(std::string_view S);
/// The strings of L, in order.
std::vector<std::string> ListItems(const AnsiStringsUnit::TAnsiStringList& L);
/// The address of the group's owner (the session's own when unknown).
std::string OwnerEmail(GWHelperUnit::TGWSessionObject& S, const GWHelperUnit::TGroupSession& G);
/// The extra parameters of an update without the pairs that would give the
/// item another id, group or owner (Prefix "_ID", Prefix "GRP_ID", Prefix
/// "OWN_ID", e.g. "EVN"): those change only through a move, which checks
/// the rights on the target.
std::string WithoutKeyColumns(std::string_view Extra, std::string_view Prefix);
/// Vets a client filter (with OrderBy, an ordering) in place; false when it
/// was refused or nothing is left of it. An empty one passes.
bool VetFilter(std::string& Fragment, bool OrderBy = false);
/// The ";NOW=" time of Params (Unix time), else the present one.
int32_t OptionNow(std::string_view Params);
/// The context of the item statements of S's group session G.
CalendarCore::TSQLItemContext ItemContext(const GWHelperUnit::TGWSessionObject& S,
                                          const GWHelperUnit::TGroupSession& G);
/// Ends S's transaction, whose statements were queued when Queued: unlocks
/// (commits) it, then keeps the files of Journal when both succeeded and
/// drops them otherwise. The result is Queued and the commit together.
bool CommitWithJournal(GWHelperUnit::TGWSessionObject& S, GWAttachments::TFileJournal& Journal, bool Queued);

/// S and Index := the session and group session of an id; for a virtual
/// folder and a given item, the member folder that holds it. False when
/// the id names no open group or folder session.
bool OpenSession(std::string_view GroupSessionID, std::string_view ItemID, GWHelperUnit::TGWSessionObject*& S,
                 int& Index);

/// True when the item is a stored row (a contact, or with Event an event)
/// of a group other than G's: a session must not reach another group's
/// items through its own folder's rights. An id with no stored row (an
/// item being created in the open transaction) is not foreign.
bool ForeignItem(const GWHelperUnit::TGroupSession& G, std::string_view ItemID, bool Event);
/// Whether S's open transaction holds the insert of the contact row ItemID:
/// a contact this session is creating right now, whose row is not in the
/// database yet (so that its follow-up writes need no look-up of it).
bool QueuedNewContact(const GWHelperUnit::TGWSessionObject& S, std::string_view ItemID);
/// The value text (an SQL literal as written, e.g. "'a,b'") that the queued
/// insert of the contact row ItemID gives Column; false when no such insert
/// is queued or it sets no such column.
bool QueuedNewContactValue(const GWHelperUnit::TGWSessionObject& S, std::string_view ItemID, std::string_view Column,
                           std::string& Value);

/// The session id, "-" and a new id, cut to the group session id limit.
std::string CreateGroupSessionID(const GWHelperUnit::TGWSessionObject& Session);
/// Every right together with the owner right.
CalendarCore::TGroupRights FullRights();
/// Rights of preset 0: folder lookup and folder read.
CalendarCore::TGroupRights ReadOnlyRights();

/// The value lines of a result table (header removed, lines trimmed, empty
/// ones dropped) and its field index. False for a text without a header.
bool SplitResultTable(std::string Table, CalendarCore::TResultFields& Fields, std::vector<std::string>& Lines);
/// The trimmed, URL-decoded value of the named field of one value line.
std::string ResultValue(std::string_view Line, std::string_view Field, const CalendarCore::TResultFields& Fields);

/// Notification kinds of folder changes (service `stCalendar`, actions
/// `naAdd`/`naDelete`, type `ntFolder`).
inline constexpr uint8_t kServiceCalendar = 4;
inline constexpr uint8_t kNotifyActionAdd = 0;
inline constexpr uint8_t kNotifyActionDelete = 1;
inline constexpr uint8_t kNotifyTypeFolder = 1;

}  // namespace GWAPIUnit
