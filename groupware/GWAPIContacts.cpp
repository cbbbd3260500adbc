// GWAPIUnit: contact operations (rows of ContactItem and ContactLocation,
// attribute values, vCard import and export, deletion and its notices).

#include <exception>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/NotificationMessagesUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIContactsPending.h"
#include "groupware/GWAPIPending.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"

namespace GWAPIUnit {

using GWHelperUnit::TGroupSession;
using GWHelperUnit::TGWSessionObject;
using StructureUnit::MailServer;

namespace {

// Named statements of the contact operations ("%N:s" arguments, escaped by
// the caller).
// Contact rows of a group: extra select list, group id, WHERE text.
constexpr std::string_view SQLContactItems =
    "Select ITM_ID, ItmFolder, ItmClass, ItmShareType, ItmClassifyAs, ItmCategory, Itm_Modified%0:s "
    "From ContactItem Where ITMGRP_ID = '%1:s' %2:s";
// Takes the same three arguments in the same order as SQLContactItems, so ContactListInternal can
// format either statement with one call.
constexpr std::string_view SQLContactDetailList = "Select *%0:s From ContactItem Where ITMGRP_ID = '%1:s' %2:s";
// One contact row: contact id, group id.
constexpr std::string_view SQLContactInfo = "Select * From ContactItem Where ITM_ID = '%0:s' And ITMGRP_ID = '%1:s'";
// Locations of a contact: contact id, WHERE text.
constexpr std::string_view SQLContactLocations =
    "Select * From ContactLocation Where LCTITM_ID = '%0:s' %1:s Order By LCT_ID";
// Deletes: contact id / group id, folder path, condition.
constexpr std::string_view SQLDeleteContactItem = "Delete From ContactItem Where ITM_ID = '%0:s'";
// The third argument is either empty or a condition that already starts with "And "; the caller
// adds that word.
constexpr std::string_view SQLDeleteContactItemForFolder =
    "Delete From ContactItem Where ITMGRP_ID = '%0:s' And ItmFolder = '%1:s' %2:s";
constexpr std::string_view SQLDeleteContactLocation = "Delete From ContactLocation Where LCTITM_ID = '%0:s' %1:s";
// The inner select finds the contacts through their ContactItem rows, so this statement has to run
// before those rows are deleted. Afterwards it would match nothing and leave the locations behind.
constexpr std::string_view SQLDeleteContactLocationForFolder =
    "Delete From ContactLocation Where LCTITM_ID In (Select ITM_ID From ContactItem Where ITMGRP_ID = '%0:s' "
    "And ItmFolder = '%1:s' %2:s)";

// Change notices (service kind `kServiceCalendar`).
constexpr uint8_t kNotifyAdd = NotificationMessagesUnit::naAdd;
constexpr uint8_t kNotifyDelete = NotificationMessagesUnit::naDelete;
constexpr uint8_t kNotifyItem = NotificationMessagesUnit::ntItem;

/// Further attempts of a contact whose commit met a row id already taken.
constexpr int kIDClashRetries = 5;

/// Text of an item notice: id ";" folder type ";" full folder path ";"
/// the ";NOTIF=" value.
std::string NoticeText(const TGWSessionObject& S, int Index, std::string_view ID, std::string_view Params) {
  // Index is used unchecked; callers pass one that OpenSession has delivered.
  const TGroupSession& G = S.GroupSessions[static_cast<size_t>(Index)];
  return std::string(ID) + ";" + G.FolderType + ";" + GWFolders::GetFullGroupFolder(S, Index, G.GroupFolder) + ";" +
         GWVersitUnit::GetParamTypeValue(Params, ";NOTIF=", false);
}

/// Whether the session's owner owns the contact row Line (`ITMOWN_ID`).
bool IsItemOwner(const TGWSessionObject& S, std::string_view Line, const CalendarCore::TResultFields& Fields) {
  // An empty OwnerID is refused first. Otherwise a session without an owner would count as owner
  // of every row whose ITMOWN_ID is empty.
  return !S.OwnerID.empty() && rtl::Trim(CalendarCore::GetFieldResult(Line, "ITMOWN_ID", Fields)) == S.OwnerID;
}

bool OwnerMatch(TGWSessionObject& S, std::string_view GroupSessionID, int Index, std::string_view ItemID) {
  return GWHelperUnit::RecordOwnerIDMatch(S, GroupSessionID, Index, ItemID);
}

/// The mailbox folder of the session's account.
std::string SessionMailbox(const TGWSessionObject& S) {
  // A user account with its own mailbox path uses that path; other sessions fall back to the path
  // of their e-mail address. The result is empty when there is neither, and SetvCardToIM then
  // stops.
  if (S.User.Attribute == StructureUnit::aaUser && !S.User.MailBoxPath.Str().empty())
    return AccountUnit::GetUserMailboxPath(S.User.MailBoxPath.Str());
  return S.Email.empty() ? std::string() : AccountUnit::GetEmailMailboxPath(S.Email, false);
}

}  // namespace

// Reads the stored contact back as a card, converts it to XML and saves that as vcard.xml in the
// account's IM directory. It returns quietly when the card, the XML or the mailbox is empty, so an
// existing file is left as it was.
void SetvCardToIM(TGWSessionObject& S, std::string_view GroupSessionID, std::string_view ContactID) {
  VersitUnit::TvCard Card;
  if (GWVersitUnit::GWTovCard(GroupSessionID, ContactID, {}, &Card).empty()) return;
  const std::string XML = VersitConvertUnit::vCardToXEPvcardtemp(Card, false);
  const std::string Mailbox = SessionMailbox(S);
  if (XML.empty() || Mailbox.empty()) return;
  // The file name is appended to Dir directly, so the path must already end with a separator.
  const std::string Dir = IMUnit::GetJIDPath(Mailbox);
  CommandUnit::CheckDirWithUpdate(Dir, true);
  SystemUnit::SaveStringToFile(XML, Dir + "vcard.xml", false, false, true);
}

namespace {

/// True when ContactID names a stored contact of a group other than the
/// folder session's: an id from another account's group must not be read or
/// changed through a session of this one (the rights are those of G's
/// folder). A contact only queued in the open transaction has no row yet.
/// A contact queued as new in the session's open transaction has no row to
/// look up: it is the session's own.
bool ForeignContact(const TGWSessionObject& S, const TGroupSession& G, std::string_view ContactID) {
  return !QueuedNewContact(S, ContactID) && ForeignItem(G, ContactID, false);
}

/// The rights check shared by the contact writes: Write for a new contact,
/// Modify or owner match for an existing one. A contact that the session is
/// creating in its open transaction is its own: the follow-up writes of the
/// import (tags, closing call) pass with the Write right alone.
bool MayWriteContact(TGWSessionObject& S, std::string_view GroupSessionID, int Index, std::string_view ContactID) {
  // The order of the tests matters. A new or queued contact has no row, so it is settled by rights
  // alone before any lookup. A contact of another group is refused before the owner match, so
  // owning it there does not help. Example: a session with Write but not Modify can create a
  // contact and finish it in the same transaction, but can later change it only as its owner.
  const TGroupSession& G = S.GroupSessions[static_cast<size_t>(Index)];
  if (ContactID.empty()) return G.Rights.Write;
  if (QueuedNewContact(S, ContactID)) return G.Rights.Modify || G.Rights.Write;
  if (ForeignContact(S, G, ContactID)) return false;
  return G.Rights.Modify || OwnerMatch(S, GroupSessionID, Index, ContactID);
}

/// Whether the session may change a stored contact through its folder
/// session: the contact is of the folder's group and the session holds the
/// step's right (Right) or owns the contact.
bool MayChangeContact(TGWSessionObject& S, std::string_view GroupSessionID, int Index, std::string_view ContactID,
                      bool Right) {
  const TGroupSession& G = S.GroupSessions[static_cast<size_t>(Index)];
  // A queued contact has no stored row to match an owner against, so only the step's right counts.
  if (QueuedNewContact(S, ContactID)) return Right;
  return !ForeignContact(S, G, ContactID) && (Right || OwnerMatch(S, GroupSessionID, Index, ContactID));
}

// Shared body of both contact lists; Statement decides which columns come back. The caller's
// filter is vetted, then limited to the session's folders and to the wanted attributes, and at
// last put into the statement together with the group id.
std::string ContactListInternal(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                                std::string_view Attributes, std::string_view Statement) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!OpenSession(GroupSessionID, {}, S, Index)) return {};
  GWFolders::CheckGroupFolderRefresh(*S, Index);
  // Index is checked again after the folder refresh and before it is used to take an element of
  // the session list.
  if (Index < 0 || Index >= static_cast<int>(S->GroupSessions.size())) return {};
  S->LastError = 4;
  std::string W(Where), Other(OtherSelect);
  // Both texts enter the SQL as they are, without escaping, so each has to pass VetFilter before
  // anything is built from it.
  if (!VetFilter(W) || !VetFilter(Other)) return {};
  const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
  const std::string GroupID = G.GroupID;
  // W is worked on step by step: first the folder restriction, then the attribute conditions. The
  // statement must be formatted after both, or the list would not be held to the session's
  // folders.
  GWFolders::FormatWhereFolderList(*S, Index, false, W, 0);
  CalendarCore::TResultAttributes Attrb;
  CalendarCore::FormatWhereAttributes(GroupID, true, false, W, Attributes, Attrb, true);
  const std::string Extra = CalendarCore::FormatOtherSelect(Other, Statement);
  const std::string SQL = StringUnit::SafeFormat(Statement, {Extra, Esc(GroupID), W});
  // Attrb was prepared together with the WHERE text and goes along with the query, so that the
  // attribute request and the result belong together.
  return CalendarDB::DBOpenQueryGetResult(SQL, &Attrb);
}

}  // namespace

// ============================================================================
// Adding and changing contacts
// ============================================================================

std::string AddvCard(std::string_view GroupSessionID, std::string_view Item, std::string_view ContactID,
                     std::string_view Params) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  try {
    if (!OpenSession(GroupSessionID, ContactID, S, Index)) return {};
    S->LastError = 2;
    // Here and in the other operations, LastError gets a step's code before the step is tried. An
    // early return then leaves the code of the step that failed: 3 for missing rights, 5 for a
    // contact id that is empty or of another group.
    S->LastError = 3;
    if (!MayWriteContact(*S, GroupSessionID, Index, ContactID)) return {};
    S->LastError = 4;
    // Files the store writes for this call go when its commit fails. A
    // caller that holds the transaction itself decides at its own commit.
    const bool Outer = S->Transaction && S->Transaction->Index > 0;
    // With an outer transaction open there is no commit to judge here, so neither the journal nor
    // the retry applies.
    if (Outer) return GWVersitUnit::vCardToGW(GroupSessionID, ContactID, Item, Params);
    // A commit refused only because a new row id was taken meanwhile (by a
    // server sharing the store, or after the clock was set back) is made
    // again from the card: the next attempt draws fresh ids.
    for (int Attempt = 0;; ++Attempt) {
      // Each attempt has its own journal, so a rollback removes just the files written by that
      // attempt.
      GWAttachments::TFileJournal Journal(*S);
      std::string Result = GWVersitUnit::vCardToGW(GroupSessionID, ContactID, Item, Params);
      // Only an empty result with LastError 10 goes on to the rollback and a possible retry; any
      // other outcome is returned at once.
      if (!Result.empty() || S->LastError != 10) {
        Journal.Commit();
        return Result;
      }
      Journal.Rollback();
      // A retry needs an id clash and an empty statement list, so that nothing of the failed
      // attempt is still queued and gets stored twice. Attempt counts from 0 and ends the loop at
      // 5, which makes six attempts at most: the first and five repeats.
      if (!S->Transaction || !S->Transaction->IDClash || !S->Transaction->List.empty() || Attempt >= kIDClashRetries)
        return Result;
      // Clears the 10 of the failed attempt. If it stayed, the test above could take an old error
      // for a new one.
      S->LastError = 4;
    }
  } catch (...) {
    return {};
  }
}

// Works in two modes. With Parameters it writes the contact row and returns its id. Without them
// it is the closing call for a contact already written, and queues the follow-ups: LDAP, the
// notice, the IM card and the address list jobs. The closing call therefore belongs after the
// writes.
std::string AddContactInfo(std::string_view GroupSessionID, std::string_view Parameters, std::string_view ContactID,
                           std::string_view Params) {
  std::string Result;
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, ContactID, S, Index)) return {};
    S->LastError = 3;
    if (!MayWriteContact(*S, GroupSessionID, Index, ContactID)) return {};
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    if (!Parameters.empty()) {
      S->LastError = 4;
      const int32_t Now = OptionNow(Params);
      const bool XParams = GWVersitUnit::VersitCheckParamType(Params, ";XPARAMS=") > 0;
      std::string Add;
      // A new row gets its standard item columns here. For an existing row, columns given through
      // ";XPARAMS=" are used after WithoutKeyColumns has gone over them; without that parameter
      // Add stays empty.
      if (ContactID.empty())
        Add = CalendarCore::GetSQLItemString(ItemContext(*S, G), "ITM", "Itm", true, Now);
      else if (XParams)
        Add = WithoutKeyColumns(GWVersitUnit::GetParamTypeValue(Params, ";XPARAMS=", true), "ITM");
      // ID starts as the caller's value, empty for a new contact. ProcessParams works on this
      // variable, and it is returned below, which is how the caller learns the id of a new row.
      std::string ID(ContactID);
      std::string SQL = CalendarCore::ProcessParams(Parameters, ID, "ContactItem", "ITM_ID", Add, false, {});
      // An ordinary change also updates the standard item columns. That is skipped for a new row,
      // which already has them from Add, for ";XPARAMS=", which brings its own values, and for
      // ";NOEDITCOUNTER".
      if (!ContactID.empty() && !XParams && GWVersitUnit::VersitCheckParamType(Params, ";NOEDITCOUNTER") == 0)
        SQL = CalendarCore::AddSQLUpdateField(SQL, CalendarCore::GetSQLItemString(ItemContext(*S, G), "ITM", "Itm",
                                                                                   false, Now));
      if (SQL.empty()) return {};
      // Result stays empty when the statement is not accepted, so a non-empty return means that
      // the row was written or queued.
      if (GWHelperUnit::TransactionDoQuery(*S, SQL, false)) Result = ID;
      return Result;
    }
    // Without Parameters and without an id there is nothing to write and nothing to follow up.
    // LastError is still 3 here.
    if (ContactID.empty()) return {};
    // The closing call after a contact was stored: its follow-ups.
    if (GWLDAPUnit::IsLDAPSync(*S, Index))
      GWHelperUnit::TransactionSyncLDAPContact(*S, Index, ContactID, LDAPSyncUnit::lstAdd);
    if (MailServer.NotificationMessages)
      GWHelperUnit::TransactionSendNotificationMessage(*S, kServiceCalendar, OwnerEmail(*S, G),
                                                       NoticeText(*S, Index, ContactID, Params), kNotifyAdd,
                                                       kNotifyItem);
    // Set before the card folder steps, so an exception in one of them still returns the id of the
    // contact through the handler below.
    Result = std::string(ContactID);
    if (G.GroupFolder == GWFolders::MyCardFolder) {
      // Both follow the commit: the card is read back from its stored rows,
      // and the address lists are rebuilt from them.
      GWHelperUnit::TransactionSetvCardToIM(*S, GroupSessionID, ContactID);
      if (GWVersitUnit::VersitCheckParamType(Params, ";NOGAL") == 0) {
        // Group and resource accounts first queue a job for their own address. The job for all
        // groups follows for every kind of account, unless ";NOGAL" suppresses both.
        if (S->User.Attribute == StructureUnit::aaGroup || S->User.Attribute == StructureUnit::aaResource)
          GWHelperUnit::TransactionAddGroupwareJob(*S, GWHelperUnit::gwqtSyncGroup, S->Email, "");
        GWHelperUnit::TransactionAddGroupwareJob(*S, GWHelperUnit::gwqtSyncAllGroups, "", "");
      }
    }
    return Result;
  } catch (...) {
    return Result;
  }
}

std::string GetvCard(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Format) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  // The session is opened without the contact id, so ForeignContact below is what ties the contact
  // to this folder's group. A contact of another group returns empty text with LastError 5.
  if (!OpenSession(GroupSessionID, {}, S, Index)) return {};
  S->LastError = 5;
  if (ForeignContact(*S, S->GroupSessions[static_cast<size_t>(Index)], ContactID)) return {};
  S->LastError = 4;
  return GWVersitUnit::GWTovCard(GroupSessionID, ContactID, Format, nullptr);
}

// ============================================================================
// Reading contacts
// ============================================================================

std::string GetContactList(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                           std::string_view Attributes) {
  return ContactListInternal(GroupSessionID, Where, OtherSelect, Attributes, SQLContactItems);
}

std::string GetContactDetailList(std::string_view GroupSessionID, std::string_view Where,
                                 std::string_view OtherSelect, std::string_view Attributes) {
  return ContactListInternal(GroupSessionID, Where, OtherSelect, Attributes, SQLContactDetailList);
}

// Returns the contact as a header line and a row line of "&"-ended fields. Private and
// confidential contacts are held back from sessions that are neither owner nor Admin, and one
// extra column with the lock holder's address can be requested.
std::string GetContactInfo(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Parameters) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!OpenSession(GroupSessionID, ContactID, S, Index)) return {};
  S->LastError = 4;
  const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
  // The group id is part of the condition, so a contact of another group simply finds no row; no
  // separate ForeignContact test is needed.
  std::string R = CalendarDB::DBOpenQueryGetResult(StringUnit::SafeFormat(SQLContactInfo, {Esc(ContactID), Esc(G.GroupID)}));
  if (R.empty()) return {};
  CalendarCore::TResultFields Fields;
  CalendarCore::GetResultFields(R, Fields);
  // The first line holds the field names and the second the row. For "a&b&\r\n1&2&\r\n",
  // everything after the first line feed is taken, cut at the next one and trimmed of its "\r",
  // which leaves "1&2&". A text with a header alone gives HasRow false.
  const size_t LF = R.find('\n');
  const bool HasRow = LF != std::string::npos && LF + 1 < R.size();
  std::string Line = HasRow ? R.substr(LF + 1) : std::string();
  Line = rtl::Trim(Line.substr(0, Line.find('\n')));
  if (!G.Rights.Admin && HasRow) {
    S->LastError = 3;
    const std::string Share = rtl::Trim(CalendarCore::GetFieldResult(Line, "ItmShareType", Fields));
    // This check has to come after the query because the share type and the owner are read from
    // the row itself. A refusal leaves LastError at 3.
    if ((Share == CalendarCore::SharePrivate || Share == CalendarCore::ShareConfidential) &&
        !IsItemOwner(*S, Line, Fields))
      return {};
  }
  CalendarCore::TParamList List;
  CalendarCore::ParseParameters(Parameters, List, true, true, true);
  if (HasRow && CalendarCore::GetParamField(List, "revision_extended") == "1") {
    const std::string Lock = rtl::Trim(CalendarCore::GetFieldResult(Line, "itmlockown_id", Fields));
    std::string Mail;
    if (!Lock.empty()) {
      // The cache is created on first use and kept in the session, so later calls can use the
      // addresses already looked up.
      if (!S->OwnerEmailCache) S->OwnerEmailCache = std::make_unique<GWHelperUnit::TOwnerEmailCache>();
      S->OwnerEmailCache->AddOwnerID(Lock);
      Mail = S->OwnerEmailCache->GetEmail(Lock);
    }
    // The line end is trimmed off so that the new name can follow the last field. Header and row
    // must each gain exactly one field, or names and values would no longer line up. An unlocked
    // contact therefore gets an empty value instead of no field.
    std::string Header = rtl::Trim(R.substr(0, LF));
    R = Header + MimeUnit::URLEncode("itmlockown_email") + "&\r\n" + Line + MimeUnit::URLEncode(Mail) + "&\r\n";
  }
  return R;
}

std::string GetContactLocations(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Where) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!OpenSession(GroupSessionID, ContactID, S, Index)) return {};
  S->LastError = 5;
  // The location statement selects by contact id alone and knows no group, so this test is what
  // keeps the locations of other groups out.
  if (ForeignContact(*S, S->GroupSessions[static_cast<size_t>(Index)], ContactID)) return {};
  S->LastError = 4;
  std::string W(Where);
  // The vetted text is still a bare condition; FormatWhereItem turns it into the form that the
  // statement expects after its own WHERE part.
  if (!VetFilter(W)) return {};
  return CalendarDB::DBOpenQueryGetResult(
      StringUnit::SafeFormat(SQLContactLocations, {Esc(ContactID), CalendarCore::FormatWhereItem(W, false)}));
}

std::string AddContactLocation(std::string_view GroupSessionID, std::string_view ContactID,
                               std::string_view Parameters, std::string_view ItemID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, ContactID, S, Index)) return {};
    S->LastError = 5;
    if (ContactID.empty()) return {};
    S->LastError = 3;
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    // Write is enough to add a location to any contact of the folder; without it the session must
    // own the stored contact.
    if (!MayChangeContact(*S, GroupSessionID, Index, ContactID, G.Rights.Write)) return {};
    S->LastError = 4;
    std::string ID(ItemID);
    // The link to the contact is added here from the id that was just checked. It is URL-encoded
    // because the field list is text of name=value pairs, where a raw "&" or "=" would split the
    // value.
    const std::string SQL = CalendarCore::ProcessParams(Parameters, ID, "ContactLocation", "LCT_ID",
                                                        "LCTITM_ID=" + MimeUnit::URLEncode(ContactID), false, {});
    if (SQL.empty() || !GWHelperUnit::TransactionDoQuery(*S, SQL, false)) return {};
    return ID;
  } catch (...) {
    return {};
  }
}

// ============================================================================
// Attribute values
// ============================================================================

std::string GetItemAttributes(std::string_view GroupSessionID, std::string_view ObjectID, std::string_view Where,
                              bool ListOnly) {
  TGWSessionObject* S = nullptr;
  int Index = -1;
  if (!OpenSession(GroupSessionID, ObjectID, S, Index)) return {};
  S->LastError = 5;
  if (ObjectID.empty()) return {};
  S->LastError = 4;
  std::string W(Where);
  if (!VetFilter(W)) return {};
  // The flag is turned round: ListOnly false asks GetBinaryValueText for the fuller form.
  return GWHelperUnit::GetBinaryValueText(ObjectID, W, !ListOnly, false);
}

std::string AddItemAttribute(std::string_view GroupSessionID, std::string_view ObjectID, std::string_view Value,
                             std::string_view Params) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, ObjectID, S, Index)) return {};
    S->LastError = 5;
    if (ObjectID.empty()) return {};
    S->LastError = 3;
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    if (!MayChangeContact(*S, GroupSessionID, Index, ObjectID, G.Rights.Write)) return {};
    S->LastError = 4;
    std::string AtrParam, AtrID, AtrType;
    StringUnit::TAnsiStringArray Pairs;
    StringUnit::CreateStringArray(Params, '&', Pairs, false);
    // The text is split at "&" and at the first "=" before the value is decoded, so encoded
    // separators survive: "AtrType=a%26b" gives "a&b". Pairs without "=" and unknown names are
    // skipped, and when a name is repeated the last one counts.
    for (const std::string& Pair : Pairs) {
      const size_t Eq = Pair.find('=');
      if (Eq == std::string::npos) continue;
      const std::string Name = Pair.substr(0, Eq), V = MimeUnit::URLDecode(Pair.substr(Eq + 1));
      if (Name == "AtrParam") AtrParam = V;
      else if (Name == "AtrID") AtrID = V;
      else if (Name == "AtrType") AtrType = V;
    }
    return GWHelperUnit::SetBinaryValueText(*S, ObjectID, AtrType, AtrID, AtrParam, Value);
  } catch (...) {
    return {};
  }
}

// Stores several values for one object. A contact queued as new takes a short path with a single
// rights check; other objects go through AddItemAttribute value by value.
void AddItemAttributes(std::string_view GroupSessionID, std::string_view ObjectID,
                       const std::vector<TItemAttributeValue>& Values) {
  if (Values.empty()) return;
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, ObjectID, S, Index)) return;
    // A stored object needs the full check of group and ownership, which AddItemAttribute makes
    // for each value. Type and parameter are encoded here because that method decodes them again.
    if (ObjectID.empty() || !QueuedNewContact(*S, ObjectID)) {
      for (const TItemAttributeValue& V : Values)
        AddItemAttribute(GroupSessionID, ObjectID, V.Value,
                         "AtrType=" + MimeUnit::URLEncode(V.Type_) + "&AtrParam=" + MimeUnit::URLEncode(V.Param));
      return;
    }
    // The contact is queued as new in the open transaction, which these
    // values only add to: `MayChangeContact` answers with the right alone.
    S->LastError = 3;
    if (!S->GroupSessions[static_cast<size_t>(Index)].Rights.Write) return;
    S->LastError = 4;
    // The result of each value is not looked at, so one that is refused does not stop those after
    // it. An exception does end the loop, and the values already queued stay in the transaction.
    for (const TItemAttributeValue& V : Values)
      GWHelperUnit::SetBinaryValueText(*S, ObjectID, V.Type_, {}, V.Param, V.Value);
  } catch (...) {
  }
}

// ============================================================================
// Deleting
// ============================================================================

namespace {

bool DeleteLocationsInternal(TGWSessionObject& S, std::string_view ContactID, std::string_view LocationID) {
  // An empty LocationID leaves the condition out, so all locations of the contact are deleted. A
  // caller that means a single location must not pass an empty id.
  const std::string Where =
      LocationID.empty() ? std::string()
                         : CalendarCore::FormatWhereItem("LCT_ID = '" + Esc(LocationID) + "'", true);
  return GWHelperUnit::TransactionDoQuery(S, StringUnit::SafeFormat(SQLDeleteContactLocation, {Esc(ContactID), Where}),
                                          false);
}

}  // namespace

// Deletes one contact, either by moving it to the trash folder or by removing its rows and files
// for good. Rights and locks are checked first; LDAP and the notice follow only when the deletion
// succeeded.
bool DeleteContact(std::string_view GroupSessionID, std::string_view ContactID, bool KeepTables,
                   std::string_view Params) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, ContactID, S, Index)) return false;
    S->LastError = 5;
    if (ContactID.empty()) return false;
    S->LastError = 3;
    const TGroupSession& G0 = S->GroupSessions[static_cast<size_t>(Index)];
    if (!MayChangeContact(*S, GroupSessionID, Index, ContactID, G0.Rights.Delete)) return false;
    // An item that may not be deleted at present is refused with its own code, 12, so the caller
    // can tell this from missing rights (3).
    if (!GWLocks::ItemCanBeDeleted(*S, Index, ContactID)) {
      S->LastError = 12;
      return false;
    }
    S->LastError = 4;
    // A copy, not a reference: it stays usable even if the calls below change the session list.
    const TGroupSession G = S->GroupSessions[static_cast<size_t>(Index)];
    // Notice text and owner address are made up before anything is moved or deleted, and are sent
    // at the end only on success.
    const std::string Notice = NoticeText(*S, Index, ContactID, Params);
    const std::string Owner = OwnerEmail(*S, G);
    bool Result = false;
    // The move to the trash needs all three: no ";NORECOVERY", the server setting, and a folder
    // that is not the trash itself. Deleting from the trash is therefore final. KeepTables plays
    // no part in a move.
    if (GWVersitUnit::VersitCheckParamType(Params, ";NORECOVERY") == 0 && MailServer.GroupwareKeepDeletedItems &&
        G.GroupFolder != GWFolders::TrashFolder) {
      Result = MoveItem(G.GroupSessionID, ContactID, GWFolders::TrashFolderInput, true, nullptr, {});
    } else {
      // The lock comes before the first statement and the commit after the last, so the contact
      // and what belongs to it are deleted in one transaction.
      GWHelperUnit::TransactionLock(*S);
      GWAttachments::TFileJournal Journal(*S);
      // Attachments, locations, attribute values and tags all hang on the contact id and go before
      // the row itself. With KeepTables they stay and just the ContactItem row is deleted.
      if (!KeepTables) {
        GWAttachments::DeleteObjectAttachmentsIfExists(S, Index, G.GroupID, ContactID);
        DeleteLocationsInternal(*S, ContactID, {});
        GWHelperUnit::DeleteBinaryValue(*S, ContactID, {}, {});
        GWHelperUnit::DeleteItemTags(*S, ContactID);
      }
      const bool Queued =
          GWHelperUnit::TransactionDoQuery(*S, StringUnit::SafeFormat(SQLDeleteContactItem, {Esc(ContactID)}), false);
      // CommitWithJournal gets the transaction, the journal and the outcome of the row's statement
      // together, so that files and rows share one fate.
      Result = CommitWithJournal(*S, Journal, Queued);
    }
    if (Result) {
      LDAPSyncNotify(*S, Index, ContactID, Params);
      if (MailServer.NotificationMessages)
        GWHelperUnit::TransactionSendNotificationMessage(*S, kServiceCalendar, Owner, Notice, kNotifyDelete,
                                                         kNotifyItem);
    }
    return Result;
  } catch (...) {
    return false;
  }
}

bool DeleteContactLocations(std::string_view GroupSessionID, std::string_view ContactID,
                            std::string_view LocationID) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!OpenSession(GroupSessionID, ContactID, S, Index)) return false;
    S->LastError = 5;
    if (ContactID.empty()) return false;
    S->LastError = 3;
    const TGroupSession& G = S->GroupSessions[static_cast<size_t>(Index)];
    // Removing a location counts as changing the contact, so Modify is asked for here and not
    // Delete. The owner of a stored contact passes without it.
    if (!MayChangeContact(*S, GroupSessionID, Index, ContactID, G.Rights.Modify)) return false;
    S->LastError = 4;
    // With an empty LocationID this clears all locations of the contact.
    return DeleteLocationsInternal(*S, ContactID, LocationID);
  } catch (...) {
    return false;
  }
}

bool DeleteContactsFromWholeFolder(std::string_view GroupSessionID, std::string_view FolderName,
                                   const AnsiStringsUnit::TAnsiStringList& ItemList, bool KeepTables,
                                   std::string_view Params, std::string_view Condition) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    // No contact id is passed because the call concerns a whole folder.
    if (!OpenSession(GroupSessionID, {}, S, Index)) return false;
    S->LastError = 3;
    const TGroupSession G = S->GroupSessions[static_cast<size_t>(Index)];
    // The Delete right is required outright. Unlike DeleteContact there is no way in through
    // ownership, since the folder may hold contacts of several owners.
    if (!G.Rights.Delete) return false;
    S->LastError = 4;
    std::string Cond(Condition);
    // Cond is placed in several statements without escaping, so it is vetted once here, before the
    // first use.
    if (!VetFilter(Cond)) return false;
    bool Result = false;
    // The same choice as in DeleteContact, but the folder compared is the FolderName argument and
    // not the session's own folder.
    if (GWVersitUnit::VersitCheckParamType(Params, ";NORECOVERY") == 0 && MailServer.GroupwareKeepDeletedItems &&
        FolderName != GWFolders::TrashFolder) {
      const std::vector<std::string> Items = ListItems(ItemList);
      // The move gets no single id; the contacts are named by Items and narrowed by Cond.
      Result = MoveItem(G.GroupSessionID, {}, GWFolders::TrashFolderInput, true, &Items, Cond);
    } else {
      GWHelperUnit::TransactionLock(*S);
      GWAttachments::TFileJournal Journal(*S);
      if (!KeepTables) {
        // Attachments are found through ItemList, while the other deletes go by folder and
        // condition. Both must describe the same contacts, or files and rows would no longer
        // match.
        GWAttachments::DeleteObjectAttachmentsIfExistsForWholeFolder(S, Index, G.GroupID, ItemList);
        // These three are given the folder and the condition instead of ids. They run before the
        // contact rows are deleted, because the location statement looks its contacts up in those
        // rows.
        DeleteContactsLocationsForWholeFolder(*S, G.GroupID, FolderName, Cond);
        GWHelperUnit::DeleteBinaryValuesForWholeFolder(*S, G.GroupID, FolderName, false, Cond);
        GWHelperUnit::DeleteItemTagsForWholeFolder(*S, G.GroupID, FolderName, false, Cond);
      }
      // The contact rows go last. Cond has to be the same as in the steps above, otherwise
      // contacts would lose their details but stay, or the other way round.
      const bool Queued = GWHelperUnit::TransactionDoQuery(
          *S,
          StringUnit::SafeFormat(SQLDeleteContactItemForFolder,
                                 {Esc(G.GroupID), Esc(FolderName), Cond.empty() ? std::string() : "And " + Cond}),
          false);
      Result = CommitWithJournal(*S, Journal, Queued);
    }
    // One call handles LDAP and the change notice for the whole list, so no notice is sent from
    // here.
    if (Result) LDAPSyncNotifyList(*S, Index, ItemList, Params);
    return Result;
  } catch (...) {
    return false;
  }
}

// Checks neither rights nor the condition: the caller must have done both and must hold the
// transaction. Condition is passed bare, since the "And " is added here.
bool DeleteContactsLocationsForWholeFolder(TGWSessionObject& Session, std::string_view GrpID,
                                           std::string_view FolderName, std::string_view Condition) {
  return GWHelperUnit::TransactionDoQuery(
      Session,
      StringUnit::SafeFormat(SQLDeleteContactLocationForFolder,
                             {Esc(GrpID), Esc(FolderName), Condition.empty() ? std::string() : "And " + std::string(Condition)}),
      false);
}

void LDAPSyncNotify(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ObjId, std::string_view) {
  // An index outside the session list is ignored, so nothing is queued for it.
  if (GroupIndex < 0 || GroupIndex >= static_cast<int32_t>(Session.GroupSessions.size())) return;
  if (GWLDAPUnit::IsLDAPSync(Session, GroupIndex))
    GWHelperUnit::TransactionSyncLDAPContact(Session, GroupIndex, ObjId, LDAPSyncUnit::lstDelete);
}

void LDAPSyncNotifyList(TGWSessionObject& Session, int32_t GroupIndex,
                        const AnsiStringsUnit::TAnsiStringList& ObjIdList, std::string_view Params) {
  if (GroupIndex < 0 || GroupIndex >= static_cast<int32_t>(Session.GroupSessions.size())) return;
  // The list is turned into single ids once, and both the LDAP entries and the notice use them. An
  // empty list queues neither.
  const std::vector<std::string> IDs = ListItems(ObjIdList);
  if (GWLDAPUnit::IsLDAPSync(Session, GroupIndex))
    for (const std::string& ID : IDs)
      GWHelperUnit::TransactionSyncLDAPContact(Session, GroupIndex, ID, LDAPSyncUnit::lstDelete);
  // LDAP gets one entry for each contact, but the notice is a single message that carries all ids.
  if (MailServer.NotificationMessages && !IDs.empty()) {
    const TGroupSession& G = Session.GroupSessions[static_cast<size_t>(GroupIndex)];
    // Has the same parts as NoticeText but without the leading id, because the ids are handed over
    // separately in IDs.
    const std::string Text = G.FolderType + ";" + GWFolders::GetFullGroupFolder(Session, GroupIndex, G.GroupFolder) +
                             ";" + GWVersitUnit::GetParamTypeValue(Params, ";NOTIF=", false);
    GWHelperUnit::TransactionSendNotificationMessageList(Session, kServiceCalendar, OwnerEmail(Session, G),
                                                         kNotifyDelete, kNotifyItem, Text, IDs);
  }
}

}  // namespace GWAPIUnit
