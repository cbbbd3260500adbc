// GWAPIUnit: tags of items, attachment lists and attachment file requests,
// and VTIMEZONE blocks of time-zone ids.

#include <set>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIContactsPending.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWTimeZones.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitTypes.h"

namespace GWAPIUnit {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;

namespace {

// Named statements of the tag lists ("%N:s" arguments, escaped by the
// caller). Group lists: group id, second-group condition, WHERE text.
constexpr std::string_view SQLTagList = "Select TAG_ID, TagName From Tags Where (TAGGRP_ID = '%0:s'%1:s) %2:s";
// Takes the same arguments as the plain list but selects whole rows. The second-group condition
// sits inside the parentheses, so the WHERE text applies to the tags of both groups.
constexpr std::string_view SQLTagDetailList = "Select * From Tags Where (TAGGRP_ID = '%0:s'%1:s) %2:s";
// Gives one total for all matching tags, unlike the folder count below.
constexpr std::string_view SQLTagCount =
    "Select Count(TAG_ID) As Count_ From Tags Where (TAGGRP_ID = '%0:s'%1:s) %2:s";
// Tags used by a folder's items: item table, group id, id prefix, WHERE text.
constexpr std::string_view SQLFolderTagList =
    "Select Distinct TAG_ID, TagName From Tags, TagLinks, %0:s Where TGLTAG_ID = TAG_ID And TGLITM_ID = %2:s_ID "
    "And %2:sGRP_ID = '%1:s' %3:s";
// Gives one row per tag with the number of its links in the folder. The third argument is the
// column prefix: "EVN" yields EVN_ID and EVNGRP_ID.
constexpr std::string_view SQLFolderTagCount =
    "Select TAG_ID, TagName, Count(TGL_ID) As Count_ From Tags, TagLinks, %0:s Where TGLTAG_ID = TAG_ID And "
    "TGLITM_ID = %2:s_ID And %2:sGRP_ID = '%1:s' %3:s Group By TAG_ID, TagName";



}  // namespace

// ============================================================================
// Tags
// ============================================================================

std::string DoGetTagList(std::string_view GroupSessionID, std::string_view Where, std::string_view Attributes,
                         bool Global, TagListType ListType) {
  // Checks the caller's WHERE text, then picks one of two sources: the tags defined for a group,
  // or the tags in use on the items of one folder. The finished statement goes to the database
  // together with the attributes collected on the way.
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!OpenSession(GroupSessionID, {}, S, Index)) return {};
  S->LastError = 4;
  std::string W(Where);
  // Text that is refused, or that has nothing left after the check, ends the call; going on with
  // an empty condition would list every tag instead of the filtered ones.
  if (!W.empty() &&
      (!DBTypes::SanitizeDBSQL(W, CalendarDB::CalendarDBType, CalendarDB::CalendarDBDetails, false, false) ||
       W.empty()))
    return {};
  const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
  CalendarCore::TResultAttributes Attrb;
  std::string SQL;
  // Global makes a folder session list the defined tags of its group too, instead of those used by
  // the folder's items.
  if (G.GroupType != GWHelperUnit::gtFolder || Global) {
    CalendarCore::FormatWhereAttributes(G.GroupID, true, false, W, Attributes, Attrb, true);
    std::string Second;
    // A session that does not own the group also sees the tags of the first group session's group.
    // For a group id "g1" the added text is " OR TAGGRP_ID='g1'".
    if (!G.Rights.Owner && !S->GroupSessions.empty())
      Second = " OR TAGGRP_ID='" + Esc(S->GroupSessions[0].GroupID) + "'";
    const std::string_view Statement =
        ListType == tltCount ? SQLTagCount : ListType == tltDetail ? SQLTagDetailList : SQLTagList;
    SQL = StringUnit::SafeFormat(Statement, {Esc(G.GroupID), Second, W});
  } else {
    const bool Evn = GWFolders::GetFolderTypeEvnBool(G.FolderType);
    // The folder conditions must be in W before the statement is put together, as the SQL itself
    // limits only by group id.
    GWFolders::FormatWhereFolderList(*S, Index, Evn, W, GWFolders::fwfTagGroup);
    CalendarCore::FormatWhereAttributes(G.GroupID, true, Evn, W, Attributes, Attrb, true);
    // There is no detail form for folders: tltDetail gets the plain list of ids and names here.
    const std::string_view Statement = ListType == tltCount ? SQLFolderTagCount : SQLFolderTagList;
    SQL = StringUnit::SafeFormat(Statement, {GWFolders::GetItemTable(Evn), Esc(G.GroupID), Evn ? "EVN" : "ITM", W});
  }
  // Attrb was filled by FormatWhereAttributes in either branch, so that call has to come before
  // the query.
  return CalendarDB::DBOpenQueryGetResult(SQL, &Attrb);
}

std::string GetTagList(std::string_view GroupSessionID, std::string_view Where, std::string_view Attributes,
                       bool Global) {
  return DoGetTagList(GroupSessionID, Where, Attributes, Global, tltList);
}

// Creates a tag or, when one is found under Tag or OldTag, saves over it; returns its id, or an
// empty string on failure.
std::string AddTag(std::string_view GroupSessionID, std::string_view Tag, std::string_view OldTag,
                   std::string_view Parameters) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, {}, S, Index)) return {};
    S->LastError = 4;
    if (Tag.empty()) return {};
    GWHelperUnit::TTags::Init(*S);
    // The new name is looked up before the old one. If both exist, the tag already called Tag is
    // the one written, and OldTag is consulted only when Tag is unknown.
    GWHelperUnit::TTag* Existing = GWHelperUnit::TTags::GetTag(*S, Index, Tag);
    if (!Existing && !OldTag.empty()) Existing = GWHelperUnit::TTags::GetTag(*S, Index, OldTag);
    std::string ID;
    // Existing may be null here, which is the case of a new tag. The id comes back in ID, and an
    // empty one is the sign that nothing was saved.
    GWHelperUnit::TTag::Save(*S, Index, Existing, Tag, Parameters, ID);
    if (ID.empty()) return {};
    GWHelperUnit::TTag* Entry = GWHelperUnit::TTags::UpdateTag(*S, Index, Tag, ID, OldTag);
    // UpdateTag may return no entry; this local tag with the same id and name then takes its
    // place, so the items are touched either way.
    GWHelperUnit::TTag Loose(ID, Tag);
    (Entry ? *Entry : Loose).TouchItems(*S);
    GWFolders::NotifyFolderChange(*S, S->GroupSessions[static_cast<size_t>(Index)].GroupID, GWFolders::nftTags, {},
                                  {}, false);
    return ID;
  } catch (...) {
    // No exception leaves this function; SetItemTags relies on the empty id to skip a tag that
    // could not be made.
    return {};
  }
}

// Replaces the item's whole set of tags: the old links are removed, one link is written per name,
// and the names are then stored as text in the contact or event itself.
bool SetItemTags(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Tags,
                 std::string_view Params) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, ItemID, S, Index)) return false;
    // Only items of the session's own group: another group's links stay.
    S->LastError = 3;
    const TGroupSession& Own = S->GroupSessions[static_cast<size_t>(Index)];
    // A contact this session is creating in its open transaction has no row
    // and no tag links yet: nothing to look up or to remove.
    const bool New = QueuedNewContact(*S, ItemID);
    if (!New && (ForeignItem(Own, ItemID, false) || ForeignItem(Own, ItemID, true))) return false;
    S->LastError = 4;
    // With empty Tags this removal is all that happens to the links. A contact still being created
    // starts with true, as it has none to remove.
    bool Result = New || GWHelperUnit::DeleteItemTags(*S, ItemID);
    // Copied as a string, because it is passed to calls that open the session again and should not
    // depend on the list element staying in place.
    const std::string ItemSession = S->GroupSessions[static_cast<size_t>(Index)].GroupSessionID;
    if (!Tags.empty()) {
      GWHelperUnit::TTags::Init(*S);
      StringUnit::TAnsiStringArray Names;
      StringUnit::CreateStringArray(Tags, ',', Names, true);
      std::set<std::string> Done;
      for (const std::string& Name : Names) {
        // Names are compared without case, so "Red,red,Blue" writes two links, one for Red and one
        // for Blue.
        if (!Done.insert(rtl::LowerCase(Name)).second) continue;
        std::string TagID;
        GWHelperUnit::TTags::GetTagID(*S, Index, TagID, Name);
        // A name not known yet becomes a tag of this group on the fly; if that fails, only this
        // name is skipped.
        if (TagID.empty()) TagID = AddTag(ItemSession, Name, {}, {});
        if (TagID.empty()) continue;
        std::string LinkID;
        const std::string SQL = CalendarCore::ProcessParams(
            {}, LinkID, "TagLinks", "TGL_ID",
            "TGLITM_ID=" + MimeUnit::URLEncode(ItemID) + "&TGLTAG_ID=" + MimeUnit::URLEncode(TagID), false, {});
        // One link written is enough for true, even if the removal or another link failed.
        if (!SQL.empty() && GWHelperUnit::TransactionDoQuery(*S, SQL, false)) Result = true;
      }
    }
    // Fetched anew by index instead of reusing Own, since the calls in between worked on the same
    // session.
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    if (!GWFolders::GetFolderTypeItemEvnBool(G.FolderType, G.GroupID, ItemID)) {
      // A contact being created whose queued row holds these categories
      // already needs no second write of them.
      std::string Queued;
      // The second write is skipped only if all of these hold: the contact is new, Params carries
      // the marker, and the queued value equals Tags. Tags is first put into the database's string
      // form, so that like is compared with like.
      const bool Same = New && GWVersitUnit::VersitCheckParamType(Params, ";NOEDITCOUNTER") > 0 &&
                        QueuedNewContactValue(*S, ItemID, "ItmCategory", Queued) &&
                        Queued == DBTypes::GetFieldTypeValue(Tags, DBTypes::ftString, CalendarDB::CalendarDBDetails);
      // Encoded because a tag name may contain "&" or "=", which would otherwise split the
      // parameter text.
      if (!Same) AddContactInfo(ItemSession, "ItmCategory=" + MimeUnit::URLEncode(Tags), ItemID, Params);
    }
    else
      AddEventInfo(ItemSession, "EvnType=" + MimeUnit::URLEncode(Tags), ItemID, {}, Params);
    // Tells about the links only; the outcome of the contact or event write is not part of it.
    return Result;
  } catch (...) {
    return false;
  }
}

// ============================================================================
// Attachment lists and file requests
// ============================================================================

namespace {

/// A folder session opened from an item ticket reaches that item only (and,
/// when the ticket names one, that attachment only); other sessions are not
/// limited here.
bool TicketScopeAllows(const TGroupSession& G, std::string_view GroupID, std::string_view ItemID,
                       std::string_view AttName) {
  if (G.TicketID.empty()) return true;
  const std::string_view Ticket(G.TicketID);
  const size_t Slash = Ticket.find('/');
  const std::string_view Item = Ticket.substr(0, Slash);
  // A ticket "item7/photo.jpg" gives item "item7" and attachment "photo.jpg"; a plain "item7" has
  // no slash, so the whole text is the item and the attachment stays empty.
  const std::string_view Att = Slash == std::string_view::npos ? std::string_view() : Ticket.substr(Slash + 1);
  if (GroupID != std::string_view(G.GroupID) || ItemID != Item) return false;
  return Att.empty() || AttName.empty() || AttName == Att;
}

}  // namespace

std::string GetAttachmentList(std::string_view GroupSessionID, std::string_view ObjectID, std::string_view Name,
                              std::string_view RevID) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!OpenSession(GroupSessionID, ObjectID, S, Index)) return {};
  // The error is set ahead of each step, so an early return already leaves the matching code: 5
  // for a missing object id, 4 for what follows.
  S->LastError = 5;
  if (ObjectID.empty()) return {};
  S->LastError = 4;
  // The external form is made here from a mapped folder, never taken from
  // the caller.
  if (ObjectID[0] == '?') return {};
  // Local copies, because the next call can rewrite both ids when the folder is mapped.
  std::string G = S->GroupSessions[static_cast<size_t>(Index)].GroupID, ID(ObjectID);
  GWAttachments::ProcessGroupIDAndObjectID(S, Index, G, ID);
  // Tested on the ids as they stand after the mapping. A ticket session whose group id was changed
  // by it is refused, since the group must equal the session's own.
  if (!TicketScopeAllows(S->GroupSessions[static_cast<size_t>(Index)], G, ID, {})) return {};
  return GWAttachments::GetAttachmentObjectList(S->GroupSessions[static_cast<size_t>(Index)], G, ID, RevID, Name);
}

std::string GetAttachmentPath(std::string_view GroupSessionID, std::string_view ObjectID, std::string_view AttName,
                              std::string_view Params) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!OpenSession(GroupSessionID, ObjectID, S, Index)) return {};
  S->LastError = 5;
  if (ObjectID.empty() || ObjectID[0] == '?') return {};
  std::string G = S->GroupSessions[static_cast<size_t>(Index)].GroupID, ID(ObjectID);
  GWAttachments::ProcessGroupIDAndObjectID(S, Index, G, ID);
  // Unlike the list, this passes the attachment name, so a ticket for one attachment refuses a
  // request that names another.
  if (!TicketScopeAllows(S->GroupSessions[static_cast<size_t>(Index)], G, ID, AttName)) return {};
  return GWAttachments::ProcessAttachmentFile(S, Index, G, ID, AttName, Params);
}

// ============================================================================
// Time-zone blocks
// ============================================================================

std::string GetTZIDVTIMEZONE(std::string_view TZID) {
  // Needs no session: the zone is looked up by id into a local structure and then written out as
  // text.
  VersitTypes::TvTimeZone Zone;
  CalendarCore::GetTZID(TZID, &Zone);
  return VersitTypes::VGetTimeZone(Zone, VersitTypes::vf8bit);
}

}  // namespace GWAPIUnit
