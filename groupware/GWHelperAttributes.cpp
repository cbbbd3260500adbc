// GWHelperUnit: item attribute values, virtual folders, web addresses and the
// account's own card.

#include <exception>
#include <initializer_list>

#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnit.h"
#include "db/CalendarDB.h"
#include "db/DBInterface.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DB.h"
#include "versit/VersitCard.h"

namespace GWHelperUnit {

using StructureUnit::MailServer;

namespace {

/// `DBTypes::FormatDBString` for the calendar store; a text without a NUL
/// byte, quote or backslash (which it would change) is taken as it is.
AnsiString Esc(std::string_view S) {
  // One scan decides between the two paths. A text such as "Ann Lee" is copied straight away,
  // while "O'Neil" stops at the quote and goes through the full escaping. A new special character
  // in the escaping would have to be added to this test too.
  bool Plain = true;
  for (const char C : S)
    if (C == '\0' || C == '\'' || C == '\\') {
      Plain = false;
      break;
    }
  if (Plain) return AnsiString(S);
  return DBTypes::FormatDBString(S, CalendarDB::CalendarDBDetails);
}
AnsiString Enc(std::string_view S) { return MimeUnit::URLEncode(S, false); }

/// Whether Fmt holds exactly Count format items, each a plain "%s".
bool OnlyTextItems(std::string_view Fmt, size_t Count) {
  // The search resumes two characters after each hit, so the letter of an item is never read as
  // the start of another. Only "%s" is accepted: "%d", "%0:s", "%%" and a lone "%" at the end all
  // give false. For example "('%s', '%s')" passes with Count 2 and fails with Count 3.
  size_t Found = 0;
  for (size_t Pos = Fmt.find('%'); Pos != std::string_view::npos; Pos = Fmt.find('%', Pos + 2)) {
    if (Pos + 1 >= Fmt.size() || Fmt[Pos + 1] != 's') return false;
    ++Found;
  }
  return Found == Count;
}

/// Fmt (checked by `OnlyTextItems`) with its "%s" items replaced by Args in
/// turn: what `rtl::Format` makes of it, without its general parser.
AnsiString FillTextItems(std::string_view Fmt, std::initializer_list<std::string_view> Args) {
  // The sum still includes the "%s" marks themselves, so it is slightly more than the result needs
  // and the appends below never have to grow the buffer.
  size_t Size = Fmt.size();
  for (std::string_view A : Args) Size += A.size();
  AnsiString Out;
  Out.reserve(Size);
  size_t From = 0;
  for (std::string_view A : Args) {
    // Only Fmt is searched, never the inserted text, so a percent sign inside an argument, common
    // in encoded values, is copied as it is. Args must not outnumber the items, because Pos would
    // then be npos and From would wrap around.
    const size_t Pos = Fmt.find('%', From);
    Out.append(Fmt.substr(From, Pos - From));
    Out.append(A);
    From = Pos + 2;
  }
  Out.append(Fmt.substr(From));
  return Out;
}

}  // namespace

// ---- Attribute values --------------------------------------------------------------

AnsiString SetBinaryValueText(TGWSessionObject& Session, std::string_view ItemID, std::string_view AttrType,
                              std::string_view GivenID, std::string_view AttrParams, std::string_view Value) {
  TransactionLock(Session);
  AnsiString ID;
  try {
    if (!GivenID.empty()) {
      // Reusing a given id means replacing the value: its old rows must go first, or the new parts
      // would be added beside the old ones. This call takes the transaction lock again, so the
      // method relies on that lock being nestable. Its result is ignored, since having nothing to
      // delete is no obstacle.
      DeleteBinaryValue(Session, ItemID, GivenID, {});
      ID = AnsiString(GivenID);
    } else {
      ID = CalendarCore::GetUniqueID();
    }
    // Escaped once here because the same id goes into the value row and into every data row.
    const AnsiString EscID = Esc(ID);
    // The quick fill is used only when the statement has exactly four plain items; a statement
    // written with numbered or other items still works through the general formatter.
    if (OnlyTextItems(SQLInsertBinary, 4))
      TransactionDoQuery(Session, FillTextItems(SQLInsertBinary, {EscID, Esc(ItemID), Esc(AttrType), Esc(AttrParams)}),
                         false);
    else
      TransactionDoQuery(Session, rtl::Format(SQLInsertBinary, {EscID, Esc(ItemID), Esc(AttrType), Esc(AttrParams)}),
                         false);
    const bool PlainData = OnlyTextItems(SQLInsertBinaryData, 3);
    // The value is encoded as a whole and cut afterwards, so a cut may fall inside a "%20". A
    // single part must therefore not be decoded alone; GetBinaryValueText joins the parts first.
    const AnsiString Encoded = Enc(Value);
    size_t Pos = 0;
    int Part = 1;
    // The body runs at least once, so an empty value still gets a part 1 with empty text. An
    // encoded text of two and a half part lengths gives parts 1, 2 and 3. The condition also keeps
    // Pos within the text, which substr requires.
    do {
      const std::string_view Piece = std::string_view(Encoded).substr(Pos, kAttributePartLength);
      const AnsiString PartText = rtl::IntToStr(Part);
      if (PlainData)
        TransactionDoQuery(Session, FillTextItems(SQLInsertBinaryData, {EscID, PartText, Esc(Piece)}), false);
      else
        TransactionDoQuery(Session, rtl::Format(SQLInsertBinaryData, {EscID, PartText, Esc(Piece)}), false);
      Pos += kAttributePartLength;
      ++Part;
    } while (Pos < Encoded.size());
  } catch (...) {
    // A statement that cannot be formed leaves the queue as it is; the
    // commit below decides.
  }
  // Stands after the catch so that the lock taken at the top is released on the failing path as
  // well.
  const bool Committed = TransactionUnlock(Session, false);
  return Committed ? ID : AnsiString();
}

// Deletes values of one item. AttrType takes precedence over AttrID, and when both are empty the
// condition stays empty and the statements are limited by the item alone.
bool DeleteBinaryValue(TGWSessionObject& Session, std::string_view ItemID, std::string_view AttrID,
                       std::string_view AttrType) {
  AnsiString Condition;
  if (!AttrType.empty())
    Condition = " And AtrType = '" + Esc(AttrType) + "'";
  else if (!AttrID.empty())
    Condition = " And ATR_ID = '" + Esc(AttrID) + "'";
  TransactionLock(Session);
  bool Result = false;
  try {
    // Both statements get the same item and condition, so a change to one filter must be made to
    // the other. If this one throws, the second is skipped and Result stays false.
    TransactionDoQuery(Session, rtl::Format(SQLClearBinaryData, {Esc(ItemID), Condition}), false);
    Result = TransactionDoQuery(Session, rtl::Format(SQLClearBinary, {Esc(ItemID), Condition}), false);
  } catch (...) {
  }
  const bool Committed = TransactionUnlock(Session, false);
  return Result && Committed;
}

// Clears the values of the items in one folder. Condition is put into the statement unescaped, so
// the caller must pass finished SQL without the leading "And": "X = 1" becomes "And X = 1".
bool DeleteBinaryValuesForWholeFolder(TGWSessionObject& Session, std::string_view GroupID,
                                      std::string_view FolderName, bool IsEvent, std::string_view Condition) {
  const AnsiString Cond = Condition.empty() ? AnsiString() : "And " + AnsiString(Condition);
  TransactionLock(Session);
  try {
    TransactionDoQuery(Session,
                       rtl::Format(IsEvent ? SQLClearBinaryDataForEventFolder : SQLClearBinaryDataForContactFolder,
                                   {Esc(GroupID), Esc(FolderName), Cond}),
                       false);
    TransactionDoQuery(Session,
                       rtl::Format(IsEvent ? SQLClearBinaryForEventFolder : SQLClearBinaryForContactFolder,
                                   {Esc(GroupID), Esc(FolderName), Cond}),
                       false);
  } catch (...) {
  }
  TransactionUnlock(Session, false);
  return true;
}

// Without Data the query result is returned directly and ContentOnly has no effect. With Data the
// stored parts are joined into one line per value, or, with ContentOnly, into the decoded text of
// a single value.
AnsiString GetBinaryValueText(std::string_view ItemID, std::string_view Where, bool Data, bool ContentOnly) {
  const AnsiString Condition = CalendarCore::FormatWhereItem(Where, false);
  AnsiString SQL;
  try {
    SQL = rtl::Format(Data ? SQLGetSortedBinaryData : SQLGetSortedBinary, {Esc(ItemID), Condition});
  } catch (...) {
    return {};
  }
  if (!Data) return CalendarDB::DBOpenQueryGetResult(SQL);

  AnsiString Result, LastValue;
  // Held until the query is closed below. Both catch blocks fall through to the release, so no
  // return may be added in between.
  CommandUnit::DBLock(true);
  DBInterface::TDBQuery* Q = nullptr;
  try {
    Q = CalendarDB::DBGetQuery();
    if (Q) {
      Q->SetSQL(SQL);
      Q->Open();
      rtl::TFields& Fields = Q->Fields();
      const int Count = Fields.Count();
      if (Count > 0) {
        // The heading line ends each field name with "&", so columns A and B give "A&B&" and a
        // line break. It is written even when no row follows.
        for (int I = 0; I < Count; ++I) Result += Fields.Fields(I)->FieldName() + "&";
        Result += "\r\n";
        AnsiString CurrentID, Head, Value;
        bool Open = false;
        // Finishes the value collected so far. Before the first row Open is false and nothing is
        // written, which avoids an empty line at the top.
        auto Flush = [&]() {
          if (!Open) return;
          Result += Head + Value + "&\r\n";
          LastValue = Value;
        };
        while (!Q->Eof()) {
          const AnsiString ID = rtl::Trim(Q->FieldUTF8ByIndex(0));
          // A change in the first column starts a new value, so the query must deliver the parts
          // of one value next to each other and in part order. Unsorted rows would split a value
          // or scramble it.
          if (!Open || ID != CurrentID) {
            Flush();
            Open = true;
            CurrentID = ID;
            Head.clear();
            Value.clear();
            // The leading columns are the same for each part and are taken from the first row
            // only. They are encoded here, whereas the last column was already encoded by
            // SetBinaryValueText and must not be encoded twice.
            for (int I = 0; I + 1 < Count; ++I) Head += Enc(Q->FieldUTF8ByIndex(I)) + "&";
          }
          // Two rows with the same id holding "ab%2" and "0c" become "ab%20c", which can be
          // decoded only now.
          Value += rtl::Trim(Q->FieldUTF8ByIndex(Count - 1));
          Q->Next();
        }
        // The last value has no following id to trigger its output, so it is written here.
        Flush();
      }
    }
  } catch (const std::exception& E) {
    CalendarDB::WriteError(E.what(), SQL);
    // A failure half way returns nothing rather than a list with a cut-off value that would look
    // complete.
    Result.clear();
    LastValue.clear();
  } catch (...) {
    Result.clear();
    LastValue.clear();
  }
  if (Q) CalendarDB::DBCloseQuery(Q);
  CommandUnit::DBLock(false);
  // LastValue is the last one read, so ContentOnly suits a Where that selects one value; with
  // several, the earlier ones are dropped.
  return ContentOnly ? MimeUnit::URLDecode(LastValue) : Result;
}

// Looks for a note with the given text in the session's group and returns its event id, or an
// empty string when the session is unknown or nothing matches.
AnsiString VerifyNoteContent(std::string_view Content, std::string_view GroupSessionID) {
  TGWSessionObject* S = nullptr;
  int Index = 0;
  if (!GetGroupSession(GroupSessionID, S, Index)) return {};
  // Built the way SetBinaryValueText builds part 1: encode, then cut to the part length. Changing
  // either side alone would stop the two from matching. Texts that differ only beyond that length
  // give the same key.
  const AnsiString Key = Enc(rtl::Trim(Content)).substr(0, kAttributePartLength);
  AnsiString SQL;
  try {
    SQL = rtl::Format(SQLVerifyNote, {Esc(S->GroupSessions[Index].GroupID), Esc(Key)});
  } catch (...) {
    return {};
  }
  AnsiString Result = CalendarDB::DBOpenQueryGetResult(SQL);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Result, Fields, false)) return {};
  // Only the first row counts; further matches are ignored.
  const AnsiString Line = rtl::Trim(Result.substr(0, Result.find('\n')));
  if (Line.empty()) return {};
  return rtl::Trim(CalendarCore::GetFieldResult(Line, "EVN_ID", Fields));
}

// ---- Virtual folders ---------------------------------------------------------------

bool GetItemIDGroupFolder(std::string_view ItemID, bool Evn, AnsiString& GroupID, AnsiString& Folder) {
  GroupID.clear();
  Folder.clear();
  // Id columns carry the upper-case prefix and other columns the mixed-case one, giving EVNGRP_ID
  // and EvnFolder for events, ITMGRP_ID and ItmFolder for contacts.
  const AnsiString UPrefix = Evn ? "EVN" : "ITM";
  const AnsiString Prefix = Evn ? "Evn" : "Itm";
  const AnsiString Table = GWFolders::GetItemTable(Evn ? CalendarCore::EventClassEvent : CalendarCore::ContactClassContact);
  AnsiString SQL;
  try {
    SQL = rtl::Format(SQLItemGroupFolder, {UPrefix, Prefix, Table, Esc(ItemID)});
  } catch (...) {
    return false;
  }
  CommandUnit::DBLock(true);
  DBInterface::TDBQuery* Q = nullptr;
  try {
    Q = CalendarDB::DBGetQuery();
    if (Q) {
      Q->SetSQL(SQL);
      Q->Open();
      if (!Q->Eof()) {
        GroupID = rtl::Trim(Q->FieldUTF8ByName(UPrefix + "GRP_ID"));
        Folder = Q->FieldUTF8ByName(Prefix + "Folder");
      }
    }
  } catch (const std::exception& E) {
    CalendarDB::WriteError(E.what(), SQL);
  } catch (...) {
  }
  if (Q) CalendarDB::DBCloseQuery(Q);
  CommandUnit::DBLock(false);
  // Success depends on the group alone, so an empty Folder can come with true.
  return !GroupID.empty();
}

// Redirects GroupIndex from a virtual folder to the open group session that really holds the item.
// GroupIndex changes only when the result is true; a group that is no virtual folder gives false.
bool GetItemGroupSession(TGWSessionObject& Session, int& GroupIndex, std::string_view ItemID) {
  if (GroupIndex < 0 || GroupIndex >= static_cast<int>(Session.GroupSessions.size())) return false;
  TGroupSession& G = Session.GroupSessions[GroupIndex];
  if (!G.VirtualFolder || ItemID.empty()) return false;
  // Each virtual folder remembers the last item it resolved, so repeated calls for that item skip
  // the database. The entry is written only after a match, so failures are looked up again.
  if (G.ItemCacheID != ItemID) {
    AnsiString GroupID, Folder;
    if (!GetItemIDGroupFolder(ItemID, GWFolders::GetFolderTypeEvnBool(G.FolderType), GroupID, Folder)) return false;
    const TVirtualFolder* Found = nullptr;
    for (const TVirtualFolder& F : G.Folders)
      if (F.GroupID == GroupID && F.GroupFolder == Folder) {
        Found = &F;
        break;
      }
    if (!Found) return false;
    G.ItemCacheID = AnsiString(ItemID);
    G.ItemCacheGroupSessionID = Found->GroupSessionID;
  }
  TGWSessionObject* S = nullptr;
  int NewIndex = 0;
  // The cache holds a session id instead of an index, and it is resolved on each call, so a group
  // session that can no longer be found gives false. The session must be the same one, since the
  // index is meaningful only within its own list.
  if (!GetGroupSession(G.ItemCacheGroupSessionID, S, NewIndex) || S != &Session) return false;
  GroupIndex = NewIndex;
  return true;
}

// Must be called when an item changes group or folder, because GetItemGroupSession would otherwise
// go on using the remembered place.
void ClearItemGroupSessionCache(TGWSessionObject& Session, std::string_view ItemID) {
  for (TGroupSession& G : Session.GroupSessions)
    if (G.VirtualFolder && G.ItemCacheID == ItemID) {
      G.ItemCacheID.clear();
      G.ItemCacheGroupSessionID.clear();
    }
}

// ---- Web addresses -----------------------------------------------------------------

AnsiString GetWebDAVURL(std::string_view Email, std::string_view Folder, std::string_view ItemID, bool AttURL,
                        std::string_view AttName) {
  const AnsiString Base = CommandUnit::GetWebURL(MailServer.CalendarWebDAVURL.View(), false, false);
  AnsiString Path(Folder);
  // Folder names use backslashes between levels and addresses use slashes: "Work\Plans" becomes
  // "Work/Plans" before it is encoded.
  for (char& C : Path)
    if (C == '\\') C = '/';
  // Either an attachment name or AttURL selects the attachment address. With an empty folder the
  // result is the account's attachment root, and ItemID and AttName are left out.
  if (!AttName.empty() || AttURL) {
    if (Path.empty()) return Base + "/webdav/attachments/" + Enc(Email) + "/";
    return Base + "/webdav/attachments/" + Enc(Email) + "/" + Enc(Path) + "/" + Enc(ItemID) + "/" + Enc(AttName);
  }
  return Base + "/webdav/" + Enc(Email) + "/" + Enc(Path) + "/" + Enc(ItemID);
}

AnsiString GetWebFreeBusyURL(std::string_view Email) {
  AnsiString Setting = MailServer.CalendarFreeBusyURL.Str();
  // Without its own setting the free/busy address is built on the WebDAV one.
  if (Setting.empty()) Setting = MailServer.CalendarWebDAVURL.Str();
  return CommandUnit::GetWebURL(Setting, false, false) + "/freebusy/?" + Enc(Email);
}

// ---- Own card ------------------------------------------------------------------------

bool GetGroupUserMyCard(TGWSessionObject& Session, std::string_view GroupSessionID, VersitUnit::TvCard* pCard,
                        AnsiString& vCard) {
  vCard.clear();
  const AnsiString FolderID = GWAPIUnit::OpenFolder(GroupSessionID, "@@mycard@@", false);
  if (!FolderID.empty()) {
    vCard = GWVersitUnit::GWTovCard(FolderID, "", ";MATCHUID", pCard);
    if (vCard.empty()) {
      // An empty UID matches no stored item: the folder's own card is its
      // first contact.
      AnsiString List = GWAPIUnit::GetContactList(FolderID, "", "", "");
      CalendarCore::TResultFields Fields;
      if (CalendarCore::GetResultFieldsResultLines(List, Fields, false)) {
        const std::vector<AnsiString> Lines = CalendarCore::ResultValueLines(List);
        const AnsiString ID = Lines.empty() ? AnsiString() : CalendarCore::GetFieldResult(Lines.front(), "ITM_ID", Fields);
        if (!ID.empty()) vCard = GWVersitUnit::GWTovCard(FolderID, ID, "", pCard);
      }
    }
    // The folder has to stay open until here because both card reads and the contact list use its
    // id.
    GWAPIUnit::CloseFolder(FolderID);
  }
  if (!vCard.empty()) return true;

  VersitUnit::TvCard Local;
  // The caller's card, if there is one, receives the made-up fields; otherwise a local one serves
  // only to produce the text.
  VersitUnit::TvCard& Card = pCard ? *pCard : Local;
  Card.ClearVersit(false);
  AnsiString Name = StructureUnit::GetMainAlias(Session.User.Name.View());
  // An account without a full name gets its name parts from the alias.
  if (Name.empty()) Name = StructureUnit::GetMainAlias(Session.User.Alias.View());
  Card.FN = StructureUnit::GetMainAlias(Session.User.Name.View());
  AnsiString First, Last, Middle, Title;
  CalendarCore::ParseFullName(Name, StructureUnit::GetMainAlias(Session.User.Alias.View()), First, Last, Middle,
                              Title);
  Card.Name.FamilyName = Last;
  Card.Name.GivenName = First;
  Card.Name.AddName = Middle;
  Card.Name.PrefixName = Title;
  VersitTypes::TvCardEmail E;
  E.Email = Session.Email;
  Card.Email.push_back(E);
  vCard = Card.GetVersit(true);
  return false;
}

void GetUserMyCard(std::string_view Email, bool ResetBlank, VersitUnit::TvCard* pCard, AnsiString& vCard) {
  vCard.clear();
  // Reads another account's card through a superuser session. An empty session id means the login
  // failed and leaves vCard empty.
  const AnsiString SessionID =
      GWAPIUnit::LoginUser(MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View(), "", "", nullptr);
  if (SessionID.empty()) return;
  // The substitution has to come before OpenGroup, so that the group is opened on behalf of Email
  // and not of the superuser.
  if (GWAPIUnit::SubstituteUser(SessionID, Email)) {
    const AnsiString GroupID = GWAPIUnit::OpenGroup(SessionID, "", "", 0);
    TGWSessionObject* S = GroupID.empty() ? nullptr : GetGWSessionObject(SessionID, false);
    if (S) {
      const bool Stored = GetGroupUserMyCard(*S, GroupID, pCard, vCard);
      // With ResetBlank a card that was only made up from account data is reported as no card.
      if (ResetBlank && !Stored) vCard.clear();
    }
  }
  // Also reached when the substitution or the group failed, so the superuser session does not stay
  // open.
  GWAPIUnit::LogoutUser(SessionID);
}

}  // namespace GWHelperUnit
