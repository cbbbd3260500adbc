// The tag objects of the groupware engine: the per-session cache of a
// group's tags, saving, renaming and removing a tag, and the tag link rows
// of items.

#include "groupware/GWHelperUnit.h"

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWHelperUnit {

// One statement serves both tables. For events with the time 1700000000 it starts "Update Event
// Set Evn_Modified = 1700000000 Where EVN_ID In". The time is a bare number, and only the tag id
// is quoted.
AnsiString SQLTouchTagItems =
    "Update %0:s Set %1:s_Modified = %2:s Where %3:s_ID In (Select TGLITM_ID From TagLinks Where TGLTAG_ID = '%4:s')";
// The tag is looked up in Tags together with its group, so an id belonging to another group
// deletes nothing. This also means that the links must be deleted while the tag row still exists.
AnsiString SQLDeleteTagLinks =
    "Delete From TagLinks Where TGLTAG_ID In (Select TAG_ID From Tags Where TAGGRP_ID = '%0:s' And TAG_ID = '%1:s')";
AnsiString SQLDeleteTag = "Delete From Tags Where TAGGRP_ID = '%0:s' And TAG_ID = '%1:s'";
AnsiString SQLDeleteTagItemLinks = "Delete From TagLinks Where TGLITM_ID = '%0:s'";
// The items are found through their own table, so this has to run before the folder's events are
// deleted. The last item is either empty or a further condition starting with "And".
AnsiString SQLDeleteTagItemLinksForEventFolder =
    "Delete From TagLinks Where TGLITM_ID In (Select EVN_ID From Event Where EVNGRP_ID = '%0:s' And EvnFolder = "
    "'%1:s' %2:s)";
AnsiString SQLDeleteTagItemLinksForContactFolder =
    "Delete From TagLinks Where TGLITM_ID In (Select ITM_ID From ContactItem Where ITMGRP_ID = '%0:s' And "
    "ItmFolder = '%1:s' %2:s)";

namespace {

AnsiString Esc(std::string_view S) { return DBTypes::FormatDBString(S, CalendarDB::CalendarDBDetails); }

bool ValidGroup(const TGWSessionObject& Session, int GroupIndex) {
  return GroupIndex >= 0 && static_cast<size_t>(GroupIndex) < Session.GroupSessions.size();
}

// Gives nullptr both when the session has no tag cache yet and when the object held there is of
// another type.
TTags* SessionTags(TGWSessionObject& Session) { return dynamic_cast<TTags*>(Session.Tags.get()); }

/// The cached tag group of the group session's group; nullptr when not cached.
TTagGroup* CachedGroup(TGWSessionObject& Session, int GroupIndex) {
  // Never loads anything, unlike TTags::GetTag, so callers can tell whether there is a cache to
  // keep up to date.
  TTags* Tags = SessionTags(Session);
  if (!Tags || !ValidGroup(Session, GroupIndex)) return nullptr;
  return dynamic_cast<TTagGroup*>(Tags->Groups->Get(Session.GroupSessions[GroupIndex].GroupID));
}

/// Rewrites the tag list column of every item of the listed table that is
/// linked to the tag: OldName renamed to NewName, or removed when NewName is
/// empty. The items are found by the tag's id, not through a where text:
/// a name with a quote would not pass the filter check and its items would
/// keep the old name.
void RewriteTagLists(bool Evn, std::string_view GroupSessionID, std::string_view TagID, std::string_view OldName,
                     std::string_view NewName) {
  TGWSessionObject* Session = GetGWSessionObject(GroupSessionID, false);
  int Index = -1;
  // The group session may be gone or its index unusable; the items are then left as they are.
  if (!Session || !Session->FindGroup(GroupSessionID, Index) || !ValidGroup(*Session, Index)) return;
  const AnsiString SQL =
      Evn ? "Select EVN_ID, EvnType From Event Where EVNGRP_ID = '" + Esc(Session->GroupSessions[Index].GroupID) +
                "' And EVN_ID In (Select TGLITM_ID From TagLinks Where TGLTAG_ID = '" + Esc(TagID) + "')"
          : "Select ITM_ID, ItmCategory From ContactItem Where ITMGRP_ID = '" +
                Esc(Session->GroupSessions[Index].GroupID) +
                "' And ITM_ID In (Select TGLITM_ID From TagLinks Where TGLTAG_ID = '" + Esc(TagID) + "')";
  AnsiString Result = CalendarDB::DBOpenQueryGetResult(SQL);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Result, Fields, false)) return;
  for (const AnsiString& Line : CalendarCore::ResultValueLines(Result)) {
    const AnsiString ID = rtl::Trim(CalendarCore::GetFieldResult(Line, Evn ? "EVN_ID" : "ITM_ID", Fields));
    // A row without an id is skipped, because the save below needs the id to reach the existing
    // item.
    if (ID.empty()) continue;
    // The column is split into names, so only a whole name is changed: renaming "Work" in "Work,
    // Homework" to "Job" gives "Job, Homework". An empty NewName would give "Homework".
    TTagNameList List(rtl::Trim(CalendarCore::GetFieldResult(Line, Evn ? "EvnType" : "ItmCategory", Fields)));
    if (NewName.empty())
      List.Delete(OldName);
    else
      List.Rename(OldName, NewName);
    // Only the tag column is passed, and the save goes through the normal item calls instead of a
    // direct update of the table.
    AnsiString Params;
    CalendarCore::AddParamItem(Params, Evn ? "EVNTYPE" : "ITMCATEGORY", List.GetText());
    if (Evn)
      GWAPIUnit::AddEventInfo(GroupSessionID, Params, ID, "", "");
    else
      GWAPIUnit::AddContactInfo(GroupSessionID, Params, ID, "");
  }
}

}  // namespace

// ---- TTag ------------------------------------------------------------------------------

void TTag::Save(TGWSessionObject& Session, int GroupIndex, TTag* Tag, std::string_view NewName,
                std::string_view Params, AnsiString& ID) {
  ID.clear();
  if (!ValidGroup(Session, GroupIndex)) return;
  try {
    const TGroupSession& Group = Session.GroupSessions[GroupIndex];
    AnsiString P;
    CalendarCore::AddParamItem(P, "TagName", NewName);
    P += Params;
    AnsiString RowID;
    if (Tag) {
      RowID = Tag->TagID;
      // The items must be rewritten while Tag still holds the old name, as that is the name looked
      // for in their lists. Save does not change the cached tag; TTags::UpdateTag replaces it.
      if (Tag->TagName != NewName) {
        Tag->UpdateEvnType(Group.GroupSessionID, NewName);
        Tag->UpdateItmCategory(Group.GroupSessionID, NewName);
      }
    }
    // The group id is encoded because it is passed as a name=value parameter. For a new tag RowID
    // goes in empty, so the id reported below is what this call leaves in it.
    const AnsiString SQL = CalendarCore::ProcessParams(P, RowID, "Tags", "TAG_ID",
                                                       "TAGGRP_ID=" + MimeUnit::URLEncode(Group.GroupID), false, "");
    if (!SQL.empty() && TransactionDoQuery(Session, SQL, false)) ID = RowID;
  } catch (...) {
    ID.clear();
  }
}

// Sets the modification time of the events and contacts linked to the tag. True requires both
// updates to succeed.
bool TTag::TouchItems(TGWSessionObject& Session) {
  try {
    // Taken once, so that events and contacts get the same time.
    const AnsiString Now = std::to_string(SystemUnit::DateTimeToUnixTime(rtl::Now()));
    const AnsiString ID = Esc(TagID);
    const bool Events =
        TransactionDoQuery(Session, rtl::Format(SQLTouchTagItems, {"Event", "Evn", Now, "EVN", ID}), false);
    // Runs even when the event update failed; joining the two calls directly with && would skip
    // it.
    const bool Contacts =
        TransactionDoQuery(Session, rtl::Format(SQLTouchTagItems, {"ContactItem", "Itm", Now, "ITM", ID}), false);
    return Events && Contacts;
  } catch (...) {
    return false;
  }
}

void TTag::UpdateEvnType(std::string_view GroupSessionID, std::string_view NewName) {
  try {
    // TagName serves as the old name and an empty NewName removes the tag. Errors stop here, so a
    // failed event rewrite does not keep the caller from going on to the contacts.
    RewriteTagLists(true, GroupSessionID, TagID, TagName, NewName);
  } catch (...) {
  }
}

void TTag::UpdateItmCategory(std::string_view GroupSessionID, std::string_view NewName) {
  try {
    RewriteTagLists(false, GroupSessionID, TagID, TagName, NewName);
  } catch (...) {
  }
}

bool TTag::DeleteTagLinks(TGWSessionObject& Session, int GroupIndex) {
  if (!ValidGroup(Session, GroupIndex)) return false;
  try {
    const TGroupSession& Group = Session.GroupSessions[GroupIndex];
    // The rewrites find their items through the link rows, so they have to come before the
    // statement that deletes those rows.
    UpdateEvnType(Group.GroupSessionID, "");
    UpdateItmCategory(Group.GroupSessionID, "");
    return TransactionDoQuery(Session, rtl::Format(SQLDeleteTagLinks, {Esc(Group.GroupID), Esc(TagID)}), false);
  } catch (...) {
    return false;
  }
}

bool TTag::DeleteTag(TGWSessionObject& Session, int GroupIndex) {
  // Links go first, since their statement needs the tag row. If that fails the tag is kept, so no
  // links are left pointing to a missing tag. The call also checks GroupIndex, which is used
  // unchecked below.
  if (!DeleteTagLinks(Session, GroupIndex)) return false;
  try {
    const TGroupSession& Group = Session.GroupSessions[GroupIndex];
    return TransactionDoQuery(Session, rtl::Format(SQLDeleteTag, {Esc(Group.GroupID), Esc(TagID)}), false);
  } catch (...) {
    return false;
  }
}

// ---- TTagGroup, TTags ---------------------------------------------------------------------

TTagGroup::TTagGroup() : List(std::make_unique<ObjectCollection::THashObjectCollection>()) {}

// The collection stores plain pointers handed over with release(), so its own destruction would
// not free the tags.
TTagGroup::~TTagGroup() { List->ClearAndFree(); }

TTags::TTags() : Groups(std::make_unique<ObjectCollection::THashObjectCollection>()) {}

// Frees the groups, and each of them frees its tags in its own destructor.
TTags::~TTags() { Groups->ClearAndFree(); }

void TTags::Init(TGWSessionObject& Session) {
  if (!SessionTags(Session)) Session.Tags = std::make_unique<TTags>();
}

// Returns the cached tag, loading the group's tags on first use, or nullptr for an unknown name.
// The cache owns the tag, so the pointer is valid only until that tag is deleted or its group is
// reloaded or released.
TTag* TTags::GetTag(TGWSessionObject& Session, int GroupIndex, std::string_view Name) {
  if (!ValidGroup(Session, GroupIndex)) return nullptr;
  Init(Session);
  TTags* Tags = SessionTags(Session);
  const AnsiString& Key = Session.GroupSessions[GroupIndex].GroupID;
  auto* Group = dynamic_cast<TTagGroup*>(Tags->Groups->Get(Key));
  if (!Group) {
    auto Fresh = std::make_unique<TTagGroup>();
    Group = Fresh.get();
    // The group enters the cache before it is loaded, so even an empty or failed load counts as
    // cached and is not repeated until ReleaseTags drops the group.
    Tags->Groups->Add(Key, Fresh.release(), true);
    ReloadTags(Session, GroupIndex, *Group);
  }
  return dynamic_cast<TTag*>(Group->List->Get(Name));
}

void TTags::GetTagID(TGWSessionObject& Session, int GroupIndex, AnsiString& ID, std::string_view Name) {
  const TTag* Tag = GetTag(Session, GroupIndex, Name);
  ID = Tag ? Tag->TagID : AnsiString();
}

bool TTags::ReloadTags(TGWSessionObject& Session, int GroupIndex, TTagGroup& Group) {
  // Old tags are freed before anything else, even when the group index turns out to be invalid, so
  // pointers from earlier GetTag calls must not be used afterwards.
  Group.List->ClearAndFree();
  if (!ValidGroup(Session, GroupIndex)) return false;
  AnsiString Result = GWAPIUnit::GetTagList(Session.GroupSessions[GroupIndex].GroupSessionID, "", "", true);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Result, Fields, false)) return true;
  for (const AnsiString& Line : CalendarCore::ResultValueLines(Result)) {
    // Caught line by line, so one entry that fails does not cost the rest of the list.
    try {
      auto Tag = std::make_unique<TTag>(CalendarCore::GetFieldResult(Line, "TAG_ID", Fields),
                                        CalendarCore::GetFieldResult(Line, "TagName", Fields));
      if (Tag->TagID.empty()) continue;
      // The name is copied first because the order of evaluating arguments is not fixed: reading
      // Tag->TagName in the same call as release() could use an empty pointer.
      const AnsiString Name = Tag->TagName;
      Group.List->Add(Name, Tag.release(), true);
    } catch (...) {
    }
  }
  return true;
}

// Brings the cache in line with a saved change. An empty OldName adds a tag, an empty NewName only
// removes one, and both together rename.
TTag* TTags::UpdateTag(TGWSessionObject& Session, int GroupIndex, std::string_view NewName, std::string_view ID,
                       std::string_view OldName) {
  // Without a cached group there is nothing to correct; the next GetTag reads the stored tags.
  TTagGroup* Group = CachedGroup(Session, GroupIndex);
  if (!Group) return nullptr;
  // Frees the old tag, so ID and NewName must not point into its strings, as both are read
  // afterwards.
  if (!OldName.empty()) DeleteTag(Session, GroupIndex, OldName);
  if (NewName.empty()) return nullptr;
  try {
    auto Tag = std::make_unique<TTag>(ID, NewName);
    TTag* Result = Tag.get();
    Group->List->Add(NewName, Tag.release(), true);
    return Result;
  } catch (...) {
    return nullptr;
  }
}

bool TTags::DeleteTag(TGWSessionObject& Session, int GroupIndex, std::string_view Name) {
  TTagGroup* Group = CachedGroup(Session, GroupIndex);
  if (!Group) return false;
  rtl::TObject* Tag = Group->List->Get(Name);
  if (!Tag) return false;
  // The entry is taken out before the object is freed, so the collection never holds a dangling
  // pointer.
  Group->List->Delete(Name);
  delete Tag;
  return true;
}

// Drops one group's tags so that the next GetTag loads them afresh. Having nothing cached counts
// as success.
bool TTags::ReleaseTags(TGWSessionObject& Session, std::string_view GroupID) {
  TTags* Tags = SessionTags(Session);
  if (!Tags) return true;
  rtl::TObject* Group = Tags->Groups->Get(GroupID);
  if (Group) {
    Tags->Groups->Delete(GroupID);
    delete Group;
  }
  return true;
}

// ---- TTagNameList -----------------------------------------------------------------------

AnsiString TTagNameList::GetText() const {
  AnsiString Result;
  for (int I = 0; I < List.GetCount(); ++I) {
    if (I > 0) Result += ", ";
    Result += List.Get(I);
  }
  return rtl::Trim(Result);
}

// Splits at commas, trims each name and drops empty ones: "Red,, Blue ," gives "Red" and "Blue".
// The loop ends because Pos moves past the end of the text after the last piece. Names are added
// directly to the inner list, so repeated names are kept.
void TTagNameList::SetText(std::string_view Value) {
  List.Clear();
  size_t Pos = 0;
  while (Pos <= Value.size()) {
    size_t End = Value.find(',', Pos);
    if (End == std::string_view::npos) End = Value.size();
    const AnsiString Name = rtl::Trim(Value.substr(Pos, End - Pos));
    if (!Name.empty()) List.Add(Name);
    Pos = End + 1;
  }
}

void TTagNameList::Add(std::string_view Name) {
  // A name already present is not added again. Names must not contain a comma, because GetText
  // joins with commas and SetText would split such a name.
  if (List.IndexOf(AnsiString(Name)) < 0) List.Add(AnsiString(Name));
}

void TTagNameList::Delete(std::string_view Name) {
  const int I = List.IndexOf(AnsiString(Name));
  if (I >= 0) List.Delete(I);
}

void TTagNameList::Rename(std::string_view OldName, std::string_view NewName) {
  const int I = List.IndexOf(AnsiString(OldName));
  // The new name takes the old one's place, so the order of the list is kept. An unknown old name
  // changes nothing.
  if (I >= 0) List.Put(I, AnsiString(NewName));
}

// ---- Link rows ---------------------------------------------------------------------------

bool DeleteItemTags(TGWSessionObject& Session, std::string_view ItemID) {
  try {
    return TransactionDoQuery(Session, rtl::Format(SQLDeleteTagItemLinks, {Esc(ItemID)}), false);
  } catch (...) {
    return false;
  }
}

// Folder-wide form of DeleteItemTags. IsEvent picks the table searched for the items, and
// Condition is put in unescaped, so it must be finished SQL without a leading "And".
bool DeleteItemTagsForWholeFolder(TGWSessionObject& Session, std::string_view GroupID, std::string_view FolderName,
                                  bool IsEvent, std::string_view Condition) {
  try {
    const AnsiString Cond = Condition.empty() ? AnsiString() : "And " + AnsiString(Condition);
    return TransactionDoQuery(
        Session,
        rtl::Format(IsEvent ? SQLDeleteTagItemLinksForEventFolder : SQLDeleteTagItemLinksForContactFolder,
                    {Esc(GroupID), Esc(FolderName), Cond}),
        false);
  } catch (...) {
    return false;
  }
}

}  // namespace GWHelperUnit
