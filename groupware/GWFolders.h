#pragma once
// GWFolders: the folder store of the groupware engine.
//
// - Folder rows. The folders of a group live in the table `Folders`, keyed
//   by the group id (`FDRGRP_ID`) and the folder path (`FDR_ID`: folder
//   names joined by "\", no leading or trailing "\", compared
//   case-sensitively). This module lists them as groupware result tables,
//   creates and repairs the default folders of a user's own group, tests
//   whether a folder exists, and adds, changes and deletes folder rows.
// - Path helpers with which the API layer maps the paths clients send
//   (group title, "\", folder path) onto the session's opened groups.
// - Folder rights and change notices: the rights of a session on one folder
//   (own rows of the folder or of its nearest ancestor that has rows, the
//   group root, "anyone", user groups), and the notice that tells the other
//   open sessions of the process that folders, subscriptions, access lists,
//   holidays or tags changed.
// - SQL folder filters: the condition that restricts an item query to an
//   opened folder (or a virtual folder's members) and to what the session
//   may see there, and which item table a folder type uses.
//
// Every value put into a statement is escaped for the groupware dialect;
// client select lists are reduced to plain column names and client WHERE
// fragments are vetted (`DBTypes::SanitizeDBSQL`) before they are wrapped.
// Failures are Boolean results and empty result tables; nothing here raises.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace CalendarCore {
struct TGroupRights;
}
namespace GWHelperUnit {
class TGWSessionObject;
struct TGroupSession;
}  // namespace GWHelperUnit

namespace GWFolders {

using AnsiString = std::string;
using CalendarCore::TGroupRights;
using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;

// ============================================================================
// Names, prefixes and statements
// ============================================================================

/// Column prefixes of the item tables, indexed [Evn][Upper]: contacts "Itm"
/// / "ITM", events "Evn" / "EVN".
inline constexpr const char* FPrimaryIDPrefix[2][2] = {{"Itm", "ITM"}, {"Evn", "EVN"}};

/// Special folder names.
inline constexpr char TrashFolder[] = "@@trash@@";
inline constexpr char TrashFolderInput[] = "@@TRASH@@";
inline constexpr char MyCardFolder[] = "@@mycard@@";

/// Statement texts of the folder store ("%N:s" arguments; every argument is
/// escaped by the caller unless said otherwise):
/// - `SQLFolderList`: group id, extra select list (", col" items), extra
///   condition ("And ..." or empty) - the group's folder rows ordered by
///   `FDR_ID`, `FDR_ID` first.
/// - `SQLFolderListRight`: group id, extra select list - the folder rows
///   joined with their rights rows (`FrtEmail`, `FrtRight`; empty for a
///   folder without rights rows), ordered by `FDR_ID`, `FDR_ID` first.
/// - `SQLFolderExists`: select list prefix ("a,b," or empty), group id,
///   path - `FDR_ID` and the requested columns of the folder row.
/// - `SQLFolderClearDefault`: group id, type - clears `Fdr_Default` on the
///   group's folders of that type.
/// - `SQLFolderParentList`: group id, path - `FDR_ID` of the direct
///   children of the path.
/// - `SQLFolderEventsDelete`, `SQLFolderContactsDelete`: group id, path -
///   delete the events / contacts of the folder.
/// - `SQLFolderRightsDelete`: group id, path - delete the folder's rights
///   rows. `SQLFolderDelete`: group id, path - delete the folder row.
/// - `SQLDeleteSubscribedGroupFolder`: group id, path - delete the group
///   rows that subscribe to that folder of the group.
/// - `SQLFolderRightAccess`: group id, hierarchy condition (SQL text made by
///   `GetSQLFolderHiearchy`) - `FRTFDR_ID`, `FrtEmail`, `FrtRight` of the
///   rights rows of the folder, its ancestors and the root, deepest folder
///   first, rows of one folder together.
/// - `SQLFolderDefault`: column prefix, folder type (escaped) - "Or" and the
///   condition for events of the type that carry no folder.
/// - `SQLFolderDefaultEx`: column prefix, two item classes (escaped) - the
///   same for contacts of either class.
extern const std::string_view SQLFolderList, SQLFolderListRight, SQLFolderExists, SQLFolderClearDefault,
    SQLFolderParentList, SQLFolderEventsDelete, SQLFolderContactsDelete, SQLFolderRightsDelete, SQLFolderDelete,
    SQLDeleteSubscribedGroupFolder, SQLFolderRightAccess, SQLFolderDefault, SQLFolderDefaultEx;

// ============================================================================
// Folder store
// ============================================================================

/// Root paths already emitted while the folder lists of several groups are
/// joined (`GetGWFolderList`).
using TPlaceHolderHash = std::set<AnsiString>;

/// The folder list of group session GroupIndex of O as a result table;
/// empty when the index is out of range or the statement fails.
/// Every row carries two extra columns: `GrpLinkFolder` (Prefix + "\" +
/// GrpLinkFolder, or empty) and `GrpShareType` (GrpShareType). OtherSelect
/// is extra select-list text ("a,b" or ",a,b"); only plain column names not
/// selected already are taken, other items are dropped.
/// Primary: the own group's rows; the first call per session repairs the
/// default folders (`RepairDefaultFolders`, read again after a change), and
/// a group without rows gets its default folders (`AddDefaultFolders`) and
/// is read again.
/// Not Primary: the rows of another owner's or a shared group, each with the
/// rights the session has on it (own rows beat inherited ones; the user
/// himself over a user group over "anyone"); only folders with the
/// folder-lookup right, of FilterType (when given), and inside GrpLinkFolder
/// (when given) are listed, their `FDR_ID` prefixed with Prefix + "\".
/// Without FilterType the root and placeholder rows of Prefix come first
/// (types "S"/"P" and "X"), each path once per PlaceHolderHash (optional).
AnsiString GetGWFolderList(TGWSessionObject& O, int GroupIndex, bool Primary, std::string_view Prefix,
                           std::string_view OtherSelect, std::string_view GrpLinkFolder,
                           std::string_view FilterType, TPlaceHolderHash* PlaceHolderHash,
                           std::string_view GrpShareType);
/// The rows (no header lines) of the folder lists of every opened shared
/// group (`gtGroup` after the first entry, with a title; prefixed with the
/// title, share type "P" for a public group, else "S") and of the calendars
/// of the resource groups (prefix "Resources", type "E", share type "R";
/// unless `GWResourcesDisableCalendarFolders`), joined by CR LF.
AnsiString GetGroupFolders(TGWSessionObject& O, std::string_view OtherSelect);
/// Appends to the folder list Data one row for resource group session
/// GroupIndex: `fdr_id` "Resources", `fdrgrp_id` the group session id,
/// `fdrtype` "C", every other column of Data's header empty. True; false
/// for an index out of range or a Data without header.
bool GetResourcesFolder(TGWSessionObject& O, int GroupIndex, AnsiString& Data);
/// True when the folder row exists in the group and its `FDR_ID` equals
/// Folder exactly (byte for byte). "@@trash@@" and "@@mycard@@" always
/// exist (their line: "&&U&&" resp. "&&C&&" and CR LF). With Fields
/// (comma-separated column names; only plain names are used) and sValue,
/// *sValue receives the row's values of those columns as one result line.
/// A statement that fails counts as "not found".
bool FolderExists(std::string_view GroupID, std::string_view Folder, std::string_view Fields = {},
                  AnsiString* sValue = nullptr);
/// "user\path": whether the path names a folder of the user's own group; an
/// empty path counts as existing. False when the user has no group.
bool UserFolderExists(std::string_view UserAndFolder);
/// Adds (new path) or changes (existing path) one folder row from the
/// URL-query Parameters (columns of `Folders`). Sessions that are neither
/// administrator nor super-user (and a null O) lose any `FdrParam` item.
/// A new folder needs Type_ and an existing parent; with Default the row is
/// flagged `Fdr_Default`. Runs in O's transaction (at once without O).
/// False when the parent is missing, a new folder has no type, nothing is
/// left to write or the statement fails.
bool AddGWFolder(TGWSessionObject* O, std::string_view GroupID, std::string_view Folder, std::string_view Type_,
                 std::string_view Parameters, bool Default);
/// Default folders of a group: unless Flags bit 0, "Calendar" (E), "Tasks"
/// (T), "Journal" (J), "Notes" (N), "Contacts" (C), "Files" (F); with bit 1
/// "Calendar" and "Contacts"; each flagged default (an existing one is only
/// flagged). O may be null.
void AddDefaultFolders(TGWSessionObject* O, std::string_view GroupID, int32_t Flags);
/// For the session's own group only (owner of the group = O's owner id):
/// for each type E, C, T, N, J, F that has folders in the list GWResult but
/// no default one, clears the type's default flags and flags the folder
/// `CalendarCore::ParseDefaultGWFolders` picks. True when a row was changed.
bool RepairDefaultFolders(TGWSessionObject& O, int GroupIndex, std::string_view GWResult);
/// Deletes the folder tree at Folder of group session GroupIndex, children
/// first, in one transaction of O: the items go to the trash (or are
/// deleted: Attrib bit 2, the trash itself, `GroupwareKeepDeletedItems`
/// off), then the rights rows (kept with bit 0), the folder rows and the
/// subscriptions to the folder (kept with bit 1). The success of the last
/// statement; false for an index out of range, an empty path, or when a
/// step raised.
bool DeleteGWFolder(TGWSessionObject& O, int GroupIndex, std::string_view Folder, int32_t Attrib);
/// Fills the folder fields of Group from one line of the six columns
/// "Fdr_Created,Fdr_Default,FdrType,FdrParam,FdrGAL,FdrHAB" (values
/// URL-encoded, each followed by "&"). A Files folder ("F") with a `path`
/// parameter is mapped to that directory (`FolderFilesPath`,
/// `FolderFilesFullPath` with a trailing "/", `FolderFilesSync`). A folder
/// session with a master entry is never marked default.
void UpdateFolderInfo(TGroupSession& Group, std::string_view Str);

// ---- Path helpers ----------------------------------------------------------------------

/// The text before the last "\" (empty when there is none).
AnsiString GetParentFolder(std::string_view Folder);
/// The text after the last "\" (the whole text when there is none).
AnsiString GetLastFolderElement(std::string_view Folder);
/// Folder seen from the primary group: nothing before it for `gtPrimary`,
/// "Resources" for `gtResource`, else the group title; joined by "\" when
/// both are non-empty. Folder alone for an index out of range.
AnsiString GetFullGroupFolder(const TGWSessionObject& O, int GroupIndex, std::string_view Folder);
/// The index of the opened group (`gtGroup`/`gtResource`) whose title starts
/// Folder (case-sensitive): the longest title (first of equal length), or,
/// with link matching (LinkFolder non-empty, or ForceLF), the first whose
/// `GroupLinkFolder` equals LinkFolder. The title and one "\" are cut from
/// Folder. -1 when none matches, Folder is empty, or with ExactMatch a
/// non-empty rest would be left (Folder is then unchanged).
int GetGroupFolder(const TGWSessionObject& O, AnsiString& Folder, bool ExactMatch, std::string_view LinkFolder = {},
                   bool ForceLF = false);
/// One match of `GetAllGroupFolders`.
struct TGroupFolderMatch {
  AnsiString Folder;  ///< the path inside the group
  int GroupIndex = -1;
};
/// Appends to List, for every opened group (`gtGroup`/`gtResource`) with a
/// title that starts Folder, the rest of the path and the group index.
void GetAllGroupFolders(const TGWSessionObject& O, std::string_view Folder, std::vector<TGroupFolderMatch>& List);
/// "." becomes empty, "@@TRASH@@" becomes "@@trash@@".
void PatchFolder(AnsiString& Folder);
/// True when Folder names a folder of another account: it begins with the
/// shared-account prefix ("~") and is longer than it. SFolder receives the
/// path after the prefix.
bool IsSharedAccountFolder(AnsiString& Folder, AnsiString& SFolder);

// ============================================================================
// Folder rights and change notices
// ============================================================================

/// Kinds of folder change.
enum TNotifyFolderType : uint8_t {
  nftFolder = 0,
  nftSubscribe = 1,
  nftUnsubscribe = 2,
  nftACL = 3,
  nftReset = 4,
  nftHolidays = 5,
  nftTags = 6
};

/// The condition on `FRTFDR_ID` that selects the rows of the group root, the
/// folder and each of its ancestors: "FRTFDR_ID = ''" and, for each path,
/// " OR FRTFDR_ID = '<escaped path>'".
AnsiString GetSQLFolderHiearchy(std::string_view Folder);
/// The rights of session O on Folder of the group: only the rows of the
/// deepest folder (the folder, an ancestor, or the root) that has rights
/// rows count; among them the session's own address (login or true
/// address) wins, then a user group holding the user, then "anyone". With
/// Owner the first row of that folder applies whatever its grantee.
/// True when a row applied; Rights is reset first and then filled
/// (`CalendarCore::ParseRights`); *sActualFolder (optional) receives the
/// path of the folder whose row applied (cleared first).
bool ProcessFolderRights(TGWSessionObject& O, std::string_view GroupID, std::string_view Folder,
                         TGroupRights& Rights, AnsiString* sActualFolder = nullptr, bool Owner = false);
/// Tells the open sessions of the process about a change of NFT kind in the
/// group: each concerned session (for `nftACL`: those of the address Email,
/// members of the user group Email, or all for "anyone") that has the group
/// open (or, by kind, any group) gets its `FolderRefresh` counter raised
/// and, except O itself, the deferred action of the kind (subscribe,
/// unsubscribe, logout, holidays for O's own other sessions; tags; logout on
/// an access-list change). Under the standard named lock.
void NotifyFolderChange(TGWSessionObject& O, std::string_view GroupID, TNotifyFolderType NFT,
                        std::string_view Email, std::string_view Folder, bool AllGroups);
/// Brings folder session GroupIndex up to date: a folder mapped to a
/// directory whose time stamp changed is synchronised; a session opened on a
/// folder path (`GroupInitFolder`) that missed folder changes is reopened
/// and keeps its id. GroupIndex may change (0 when the reopen fails).
void CheckGroupFolderRefresh(TGWSessionObject& O, int& GroupIndex);

// ============================================================================
// SQL folder filters
// ============================================================================

/// `FormatWhereFolderList` flag bits.
inline constexpr int32_t fwfNoVisibility = 1;   ///< skip the visibility condition
inline constexpr int32_t fwfTagGroup = 2;       ///< virtual folders: also `TAGGRP_ID` of the member's group
inline constexpr int32_t fwfPrivateUnflagged = 8;  ///< events: private events without flag 4 pass

/// Restricts Where (a plain condition as the client sent it, not yet in the
/// "And ..." form of the statements) to the folder of group session
/// GroupIndex. A non-empty Where is vetted first (`DBTypes::SanitizeDBSQL`); a rejected filter
/// becomes "1=0" (it matches nothing). Not a folder session: a non-empty
/// Where becomes "(" Where ")"; false. A folder session: "(" folder
/// condition ")" [" And (" Where ")"], wrapped as "(1=0) Or (...)" for a
/// virtual folder; true. The folder condition limits the items to the
/// folder (plus items without folder of the default type in a default
/// folder) and, without the `Admin` right or `fwfNoVisibility`, to the
/// user's own items and, with `FolderRead`, those neither private nor
/// confidential. False with Where unchanged for an index out of range.
bool FormatWhereFolderList(TGWSessionObject& O, int GroupIndex, bool Evn, AnsiString& Where, int32_t Flags);
/// False for the contact classes "C" and "L", true otherwise.
bool GetFolderTypeEvnBool(std::string_view FolderClass);
/// `GetFolderTypeEvnBool`, but for a union folder ("U") the class of the
/// item (read from the group's union listing) decides; an item not found
/// counts as an event.
bool GetFolderTypeItemEvnBool(std::string_view FolderClass, std::string_view GroupID, std::string_view ItemID);
/// "Event" or "ContactItem".
AnsiString GetItemTable(bool Evn);
/// The item table of a folder class.
AnsiString GetItemTable(std::string_view FolderClass);
inline AnsiString GetItemTable(const char* FolderClass) { return GetItemTable(std::string_view(FolderClass)); }
/// True for "Calendar", "Contacts", "Journal", "Tasks", "Notes".
bool IsDefaultFolder(std::string_view Folder);

}  // namespace GWFolders
