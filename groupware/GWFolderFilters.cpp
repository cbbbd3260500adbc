// GWFolders: SQL conditions that restrict item queries to a folder, and the
// item tables of the folder types.

#include "Components/Lib/StringUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWFolders.h"
#include "groupware/GWFolders_private.h"
#include "groupware/GWHelperUnit.h"

namespace GWFolders {

using namespace GWHelperUnit;
using detail::Esc;

namespace {

/// The condition of one folder session's folder: its items (and, in a
/// default folder, the items of the default type without folder), limited
/// to what the session may see unless it administers the group.
std::string FolderLimit(const TGWSessionObject& O, const TGroupSession& G, bool Evn, int32_t Flags) {
  // Evn serves as an index: it picks the column prefixes of the event table or the contact table,
  // the first for item columns and the second for id columns such as OWN_ID.
  const std::string P = FPrimaryIDPrefix[Evn][0], U = FPrimaryIDPrefix[Evn][1];
  std::string L = P + "Folder='" + Esc(G.GroupFolder) + "'";
  if (IsDefaultFolder(G.GroupFolder)) {
    if (Evn)
      L += " " + StringUnit::SafeFormat(SQLFolderDefault, {P, Esc(G.FolderType)});
    else
      L += " " + StringUnit::SafeFormat(SQLFolderDefaultEx,
                                        {P, CalendarCore::ContactClassContact, CalendarCore::ContactClassList});
  }
  // L goes back without outer parentheses, so callers must wrap the result, as both do, before
  // joining it with And.
  if (G.Rights.Admin || (Flags & fwfNoVisibility)) return L;
  // V starts with the session owner's own items and is only widened by Or: FolderRead adds items
  // that are neither private nor confidential. Without that right, the own items are the base.
  std::string V = "(" + U + "OWN_ID = '" + Esc(O.OwnerID) + "')";
  if (G.Rights.FolderRead)
    // An item without a share type is neither private nor confidential.
    V = "(" + P + "ShareType Is Null Or (" + P + "ShareType <> '" + CalendarCore::SharePrivate + "' And " + P +
        "ShareType <> '" + CalendarCore::ShareConfidential + "')) Or " + V;
  // Adds items of share type P whose EvnFlags lack the bit of value 4. It applies to events only,
  // as the condition names event columns.
  if (Evn && (Flags & fwfPrivateUnflagged))
    V = StringUnit::SafeFormat("%s Or ( EvnShareType = 'P' And  Not (%s) )",
                               {V, DBTypes::FormatDBBitwiseAnd("EvnFlags", "4", CalendarDB::CalendarDBType)});
  return "(" + L + ") And (" + V + ")";
}

// Each member folder gives one bracketed term of group, folder limit and optional tag group, and
// the terms are joined by Or. The limit is built from the member's own session, so each part
// follows that member's rights.
std::string VirtualCondition(const TGWSessionObject& O, const TGroupSession& G, bool Evn, int32_t Flags) {
  const std::string U = FPrimaryIDPrefix[Evn][1];
  std::string C;
  for (const TVirtualFolder& M : G.Folders) {
    int Index = -1;
    if (!O.FindGroup(M.GroupSessionID, Index)) continue;
    const std::string T = (Flags & fwfTagGroup) ? " And TAGGRP_ID = '" + Esc(M.GroupID) + "'" : std::string();
    if (!C.empty()) C += " Or ";
    C += "(" + U + "GRP_ID = '" + Esc(M.GroupID) + "' And (" + FolderLimit(O, O.GroupSessions[Index], Evn, Flags) +
         ")" + T + ")";
  }
  // A virtual folder whose members are all closed shows nothing.
  return C.empty() ? "1=0" : C;
}

}  // namespace

// Where is both input and output: the caller's filter comes in and the combined condition goes
// out. False means the index names no folder session, and Where then holds just the vetted filter,
// without a folder limit.
bool FormatWhereFolderList(TGWSessionObject& O, int GroupIndex, bool Evn, AnsiString& Where, int32_t Flags) {
  if (!Where.empty()) {
    // A filter that does not pass the vetting matches nothing.
    std::string W = Where;
    if (!DBTypes::SanitizeDBSQL(W, CalendarDB::CalendarDBType, CalendarDB::CalendarDBDetails, false, false) ||
        rtl::Trim(W).empty())
      W = "1=0";
    Where = W;
  }
  const bool Valid = GroupIndex >= 0 && GroupIndex < static_cast<int>(O.GroupSessions.size());
  if (!Valid || O.GroupSessions[GroupIndex].GroupType != gtFolder) {
    if (!Where.empty()) Where = "(" + Where + ")";
    return false;
  }
  const TGroupSession& G = O.GroupSessions[GroupIndex];
  const std::string C =
      "(" + (G.VirtualFolder ? VirtualCondition(O, G, Evn, Flags) : FolderLimit(O, G, Evn, Flags)) + ")";
  // The parentheses keep an Or in the filter from escaping the folder limit: "a Or b" becomes
  // "(limit) And (a Or b)".
  Where = Where.empty() ? C : C + " And (" + Where + ")";
  // The leading false term does not change which rows match.
  if (G.VirtualFolder) Where = "(1=0) Or (" + Where + ")";
  return true;
}

// Only the two contact classes live in the contact table; any other class, an unknown one
// included, counts as an event.
bool GetFolderTypeEvnBool(std::string_view FolderClass) {
  return !(FolderClass == CalendarCore::ContactClassContact || FolderClass == CalendarCore::ContactClassList);
}

// A union folder mixes both kinds, so its class does not tell the table and the item's own class
// is read from the database. The lock covers only the query. When the item is not found, the
// answer is the event table.
bool GetFolderTypeItemEvnBool(std::string_view FolderClass, std::string_view GroupID, std::string_view ItemID) {
  if (FolderClass != CalendarCore::UnionClass) return GetFolderTypeEvnBool(FolderClass);
  const std::string SQL = StringUnit::SafeFormat(
      CalendarCore::SQLUnionList,
      {Esc(GroupID), CalendarCore::FormatWhereItem("ITM_ID='" + Esc(ItemID) + "'", false), "*", "", ""});
  std::string Result;
  {
    detail::TDBLockGuard Lock;
    Result = CalendarDB::DBOpenQueryGetResult(SQL);
  }
  detail::TTable T;
  if (!detail::ReadTable(Result, T) || T.Lines.empty()) return true;
  // The class column is looked up under either of two names.
  int I = T.Index("ItmClass");
  if (I < 0) I = T.Index("Class");
  return GetFolderTypeEvnBool(rtl::Trim(T.Value(0, I)));
}

AnsiString GetItemTable(bool Evn) { return Evn ? "Event" : "ContactItem"; }

AnsiString GetItemTable(std::string_view FolderClass) { return GetItemTable(GetFolderTypeEvnBool(FolderClass)); }

// Names are compared exactly, letter case included. FolderLimit uses the answer to let a default
// folder also show items that have no folder.
bool IsDefaultFolder(std::string_view Folder) {
  return Folder == CalendarCore::DefaultEvents || Folder == CalendarCore::DefaultContacts ||
         Folder == CalendarCore::DefaultJournal || Folder == CalendarCore::DefaultTasks ||
         Folder == CalendarCore::DefaultNotes;
}

}  // namespace GWFolders
