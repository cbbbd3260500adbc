/*
 * Keeps the groupware logins as session objects in one shared hash and makes the database rows a
 * login needs. DoLoginUser checks the password, finds or creates the owner with its primary group,
 * then builds the session through CreateGWSessionObject and SetSessionInfo. Later calls bring the
 * session id, or a group session id that starts with it, and GetGWSessionObject finds the object
 * and runs its waiting actions. The hash is reached only under the standard thread lock.
 * InitGWHelperSQL must run before a login, as the statement texts are empty until then.
 */
#include "groupware/GWHelperUnit.h"

#include <openssl/crypto.h>

#include <thread>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/CommandUnit.h"
#include "core/MD5.h"
#include "db/CalendarDB.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

namespace GWHelperUnit {

using CommandUnit::tlStandard;
using StructureUnit::MailServer;

// ============================================================================
// Named statements
// ============================================================================

AnsiString SQLLoginCreateOwner, SQLLoginCreateGroup, SQLGroupList, SQLOwnerID, SQLGroupOwner, SQLGroupOwnerEmail,
    SQLGroupIDOwnerEmail, SQLGroupUser, SQLGroupUserRoot, SQLOwnerList;
AnsiString SQLInsertBinary, SQLInsertBinaryData, SQLClearBinary, SQLClearBinaryData, SQLClearBinaryForContactFolder,
    SQLClearBinaryForEventFolder, SQLClearBinaryDataForContactFolder, SQLClearBinaryDataForEventFolder,
    SQLGetSortedBinary, SQLGetSortedBinaryData, SQLVerifyNote, SQLItemGroupFolder;

// The database type is not used: one set of texts serves the back ends, and what differs between
// them is left to the escaping of the values.
void InitGWHelperSQL(DBTypes::TDBType) {
  // Every "%s" that stands for a text value is placed between quotes here
  // and receives the value escaped for the dialect by its caller.
  SQLLoginCreateOwner =
      "INSERT INTO Owners (OWN_ID, OWN_Email, OwnTZID, OwnDateFormat, OwnWeekStart, OwnDayStart, OwnDayEnd, "
      "OwnAutoRevisionMode) VALUES ('%s', '%s', '', '', 0, %s, %s, 0)";
  // The last two values are the title and the reminder address. CreatePrimaryGroup gives the
  // owner's address for both, and SQLGroupList later knows the primary group by that title.
  SQLLoginCreateGroup =
      "INSERT INTO EventGroup (GRP_ID, GRPOWN_ID, GrpTitle, GrpGlobal, GrpLink, GrpLinkFolder, GrpReminderEmail, "
      "GrpRemindersDisabled) VALUES ('%s', '%s', '%s', 0, '', '', '%s', 0)";
  // The primary group is the one titled with the owner's address (as made
  // at login); then the others in id (creation) order.
  SQLGroupList =
      "SELECT g.GRP_ID, g.GRPOWN_ID, g.GrpTitle, g.GrpGlobal, g.GrpLink, g.GrpLinkFolder, g.GrpReminderEmail, "
      "g.GrpRemindersDisabled FROM EventGroup g, Owners o WHERE g.GRPOWN_ID = '%s' AND o.OWN_ID = g.GRPOWN_ID "
      "ORDER BY CASE WHEN g.GrpTitle = o.OWN_Email THEN 0 ELSE 1 END, g.GRP_ID";
  SQLOwnerID =
      "SELECT OWN_ID, OWN_Email, OwnTZID, OwnDateFormat, OwnWeekStart, OwnDayStart, OwnDayEnd, OwnAutoRevisionMode "
      "FROM Owners WHERE OWN_Email = '%s'";
  SQLGroupOwner = "SELECT GRPOWN_ID FROM EventGroup WHERE GRP_ID = '%s'";
  SQLGroupOwnerEmail = "SELECT OWN_Email FROM Owners WHERE OWN_ID = '%s'";
  SQLGroupIDOwnerEmail =
      "SELECT o.OWN_ID, o.OWN_Email FROM Owners o, EventGroup g WHERE g.GRP_ID = '%s' AND o.OWN_ID = g.GRPOWN_ID";
  SQLGroupUser = "SELECT FrtEmail, FrtRight FROM FolderRights WHERE FRTGRP_ID = '%s' ORDER BY FRT_ID";
  // Like SQLGroupUser, but an empty folder id limits it to the rights given on the group as a
  // whole.
  SQLGroupUserRoot =
      "SELECT FrtEmail, FrtRight FROM FolderRights WHERE FRTGRP_ID = '%s' AND FRTFDR_ID = '' ORDER BY FRT_ID";
  // The placeholder takes a whole clause, not a value. It follows the table name directly, so a
  // non-empty clause has to begin with a space.
  SQLOwnerList = "SELECT OWN_ID, OWN_Email FROM Owners%s";

  SQLInsertBinary = "INSERT INTO ItemAttributes (ATR_ID, ATRITM_ID, AtrType, AtrParam) VALUES ('%s', '%s', '%s', '%s')";
  SQLInsertBinaryData = "INSERT INTO ItemAttributeData (DATATR_ID, DataPart, DataValue) VALUES ('%s', %s, '%s')";
  // The second placeholder is a further SQL condition or nothing. It touches the closing quote, so
  // it should begin with a space, as in " AND AtrType = 'note'".
  SQLClearBinary = "DELETE FROM ItemAttributes WHERE ATRITM_ID = '%s'%s";
  // Finds its rows through ItemAttributes, so it must run before SQLClearBinary with the same
  // arguments; afterwards the subselect would be empty and the data rows would stay behind.
  SQLClearBinaryData =
      "DELETE FROM ItemAttributeData WHERE DATATR_ID IN (SELECT ATR_ID FROM ItemAttributes WHERE ATRITM_ID = '%s'%s)";
  SQLClearBinaryForContactFolder =
      "DELETE FROM ItemAttributes WHERE ATRITM_ID IN (SELECT ITM_ID FROM ContactItem WHERE ITMGRP_ID = '%s' AND "
      "ItmFolder = '%s' %s)";
  SQLClearBinaryForEventFolder =
      "DELETE FROM ItemAttributes WHERE ATRITM_ID IN (SELECT EVN_ID FROM Event WHERE EVNGRP_ID = '%s' AND "
      "EvnFolder = '%s' %s)";
  // The same order holds for whole folders: this and the event form below go before the matching
  // deletes on ItemAttributes, and those in turn before the items themselves are deleted.
  SQLClearBinaryDataForContactFolder =
      "DELETE FROM ItemAttributeData WHERE DATATR_ID IN (SELECT ATR_ID FROM ItemAttributes WHERE ATRITM_ID IN "
      "(SELECT ITM_ID FROM ContactItem WHERE ITMGRP_ID = '%s' AND ItmFolder = '%s' %s))";
  SQLClearBinaryDataForEventFolder =
      "DELETE FROM ItemAttributeData WHERE DATATR_ID IN (SELECT ATR_ID FROM ItemAttributes WHERE ATRITM_ID IN "
      "(SELECT EVN_ID FROM Event WHERE EVNGRP_ID = '%s' AND EvnFolder = '%s' %s))";
  SQLGetSortedBinary =
      "SELECT ATR_ID, ATRITM_ID, AtrType, AtrParam FROM ItemAttributes WHERE ATRITM_ID = '%s' %s ORDER BY ATR_ID";
  // Gives one row per data part, with the attribute columns repeated, sorted so that the parts of
  // a value can be joined in reading order. An attribute without data rows does not appear;
  // SQLGetSortedBinary does list it.
  SQLGetSortedBinaryData =
      "SELECT a.ATR_ID, a.ATRITM_ID, a.AtrType, a.AtrParam, d.DataValue FROM ItemAttributes a, ItemAttributeData d "
      "WHERE a.ATRITM_ID = '%s' AND d.DATATR_ID = a.ATR_ID %s ORDER BY a.ATR_ID, d.DataPart";
  // Compares only the part numbered 1, so the value passed in must be what was stored as that
  // part, not the whole of a longer note.
  SQLVerifyNote =
      "SELECT e.EVN_ID FROM Event e, ItemAttributes a, ItemAttributeData d WHERE e.EVNGRP_ID = '%s' AND "
      "a.ATRITM_ID = e.EVN_ID AND a.AtrType = 'note' AND d.DATATR_ID = a.ATR_ID AND d.DataPart = 1 AND "
      "d.DataValue = '%s'";
  // The numbered placeholders let one prefix be used twice. With "EVN", "Evn", "Event" and id X it
  // becomes SELECT EVNGRP_ID, EvnFolder FROM Event WHERE EVN_ID = 'X'.
  SQLItemGroupFolder = "SELECT %0:sGRP_ID, %1:sFolder FROM %2:s WHERE %0:s_ID = '%3:s'";
}

// ============================================================================
// Digests (the super-user check)
// ============================================================================

namespace {

/// Equality of two secrets in time independent of where they differ (and of
/// their lengths): their SHA-256 digests are compared with CRYPTO_memcmp.
bool SecretEquals(std::string_view A, std::string_view B) {
  // Both digests have the same fixed length whatever the inputs, which is why the size of one can
  // serve for the comparison of both.
  const AnsiString DA = MD5Unit::SHA256Digest(A, false), DB = MD5Unit::SHA256Digest(B, false);
  return CRYPTO_memcmp(DA.data(), DB.data(), DA.size()) == 0;
}

AnsiString Lower(std::string_view S) { return rtl::LowerCase(AnsiString(S)); }

}  // namespace

// ============================================================================
// Session objects
// ============================================================================

TReleaseSessionHolidays ReleaseSessionHolidays = nullptr;
// Keyed by SessionID. Created on first need, by InitSessionObjects or CreateGWSessionObject, and
// null again after DoneSessionObjects, so each user tests it under the lock.
ObjectCollection::THashObjectCollection* SessionObjects = nullptr;
// Source of SessionHandle: each session that is not temporary takes the current value and raises
// it by one, under the session lock.
uint32_t GroupwareSessions = 0;

// The transaction store is made with the session, which lets the transaction functions use it
// without a null test.
TGWSessionObject::TGWSessionObject()
    : ObjectCollection::TExpireObject(0),
      Transaction(std::make_unique<TTransactionStore>()),
      OwnerEmailCache(std::make_unique<TOwnerEmailCache>()) {}

TGWSessionObject::~TGWSessionObject() {
  // The hook may be unset, and it is called only when there is something to release. Its
  // exceptions stop here because one leaving a destructor would end the program.
  if (ReleaseSessionHolidays && (Holidays || HolidaysP)) {
    try {
      ReleaseSessionHolidays(*this);
    } catch (...) {
    }
  }
}

// Index is written only on a match; a caller that needs a defined value otherwise must set it
// first, as GetGroupSession does.
bool TGWSessionObject::FindGroup(std::string_view GroupSessionID, int& Index) const {
  for (size_t I = 0; I < GroupSessions.size(); ++I) {
    if (GroupSessions[I].GroupSessionID == GroupSessionID) {
      Index = static_cast<int>(I);
      return true;
    }
  }
  return false;
}

bool TGWSessionObject::AuthenticateMeeting(std::string_view MeetingID, int32_t& Error, uint32_t AccessMode) const {
  // The general checks run first, then those that need the session. A super-user session passes
  // without MeetingAllowed, while mamOnlySuper turns away the others with 126. Error is not
  // touched on success.
  if (!GWHelperUnit::AuthenticateMeeting(MeetingID, Error, AccessMode)) return false;
  if ((AccessMode & mamOnlySuper) && !Super) {
    Error = 126;
    return false;
  }
  if (!Super && !MeetingAllowed) {
    Error = 110;
    return false;
  }
  return true;
}

void InitSessionObjects() {
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_205");
  if (!SessionObjects) SessionObjects = new ObjectCollection::THashObjectCollection();
}

void DoneSessionObjects() {
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_205");
  if (!SessionObjects) return;
  // Frees the sessions while the container still exists; their destructors call the holiday hook,
  // so whatever that hook needs must still be in place.
  SessionObjects->ClearAndFree();
  delete SessionObjects;
  SessionObjects = nullptr;
}

// Returns null if any step throws. A temporary session is entered in the hash too, but gets no
// times, thread id, handle or expiry.
TGWSessionObject* CreateGWSessionObject(bool Temporary) {
  CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_205");
  try {
    if (!SessionObjects) SessionObjects = new ObjectCollection::THashObjectCollection();
    auto S = std::make_unique<TGWSessionObject>();
    S->SessionID = CalendarCore::GetNewSessionID();
    if (!Temporary) {
      const double FNow = rtl::Now();
      S->TimeStamp = rtl::DateTimeToFileDate(FNow);
      S->Start = FNow;
      S->LastAccess = FNow;
      S->ThreadID = static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
      S->SessionHandle = GroupwareSessions++;
      S->Expires = kSessionExpires;
    }
    TGWSessionObject* Result = S.get();
    // The key is read through Result and not through S: the order in which arguments are evaluated
    // is open, and release() may already have emptied S.
    SessionObjects->Add(Result->SessionID, S.release());
    return Result;
  } catch (...) {
    return nullptr;
  }
}

namespace {
// Cuts a group session id down to its session: "abc-def" gives "abc". Without a dash the whole
// text is used. This relies on session ids holding no dash themselves.
AnsiString SessionKey(std::string_view ID) {
  const size_t Dash = ID.find('-');
  return rtl::Trim(AnsiString(ID.substr(0, Dash)));
}
}  // namespace

TGWSessionObject* GetGWSessionObject(std::string_view SessionID, bool AllowMeetingSession) {
  TGWSessionObject* Session = nullptr;
  std::vector<TDeferredAction> Deferred;
  {
    CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_203");
    if (!SessionObjects) return nullptr;
    const AnsiString Key = SessionKey(SessionID);
    // An empty or blank id is refused before the lookup.
    if (Key.empty()) return nullptr;
    Session = static_cast<TGWSessionObject*>(SessionObjects->Get(Key));
    if (!Session) return nullptr;
    // Each lookup that finds the session counts as use, even one turned down further below because
    // it is a meeting session.
    Session->LastAccess = rtl::Now();
    Session->TimeStamp = rtl::DateTimeToFileDate(Session->LastAccess);
    // Swapped out under the lock, so that two threads looking up the same session cannot both run
    // the same actions.
    if (!Session->DeferredActions.empty()) Deferred.swap(Session->DeferredActions);
  }
  // Asked after the hash lock is released, because TransactionActive waits for the session's own
  // lock and a long commit would otherwise hold up every lookup.
  if (!Deferred.empty() && TransactionActive(*Session)) {
    // The session is inside its transaction or its commit (a step of the
    // commit looking it up again): the actions wait for the next lookup.
    CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_203");
    // Put back at the front to keep their order: if A and B were taken out and C arrived
    // meanwhile, the list becomes A, B, C.
    Session->DeferredActions.insert(Session->DeferredActions.begin(), Deferred.begin(), Deferred.end());
    Deferred.clear();
  }
  if (!Deferred.empty()) {
    try {
      // A logout among the actions frees the session and empties Session.
      ProcessDeferredActions(Session, Deferred);
    } catch (...) {
    }
    // Nothing may touch the object after this point if an action has removed it.
    if (!Session) return nullptr;
  }
  // The caller gets null, as for an unknown id; the reason is left only in the session's
  // LastError.
  if (Session->MeetingSession && !AllowMeetingSession) {
    Session->LastError = 3;
    return nullptr;
  }
  return Session;
}

// Accepts a group session id as well, since the key is cut at the dash. The object is taken out of
// the hash under the lock but destroyed after it, so the holiday hook in the destructor does not
// run while others wait.
bool RemoveGWSessionObject(std::string_view SessionID) {
  TGWSessionObject* Session = nullptr;
  {
    CommandUnit::TThreadLockGuard Guard(tlStandard, "GWHelperUnit_203");
    if (!SessionObjects) return false;
    const AnsiString Key = SessionKey(SessionID);
    Session = static_cast<TGWSessionObject*>(SessionObjects->Get(Key));
    if (!Session) return false;
    SessionObjects->Delete(Key);
  }
  delete Session;
  return true;
}

bool GetGroupSession(std::string_view GroupSessionID, TGWSessionObject*& Session, int& GroupIndex) {
  // On false, Session tells the cases apart: null means that no usable session was found, non-null
  // that the session exists but has no such group, with LastError 6.
  Session = GetGWSessionObject(GroupSessionID, false);
  GroupIndex = 0;
  if (!Session) return false;
  if (Session->FindGroup(GroupSessionID, GroupIndex)) {
    Session->LastErrorReason.clear();
    return true;
  }
  Session->LastError = 6;
  return false;
}

// Searches by the database id of the group, not by the group session id that FindGroup takes. The
// first match wins if a group is open more than once; -1 means none.
int GetGroupIDSession(std::string_view GroupID, const TGWSessionObject& Session) {
  for (size_t I = 0; I < Session.GroupSessions.size(); ++I)
    if (Session.GroupSessions[I].GroupID == GroupID) return static_cast<int>(I);
  return -1;
}

// ============================================================================
// Login
// ============================================================================

bool AuthenticateGWSuperuser(AccountUnit::TAuthenticationType Method, std::string_view Password,
                             std::string_view Hash, TUserSetting& User) {
  using namespace AccountUnit;
  const AnsiString Secret = MailServer.GWSuperpass.Str();
  // An unset super-user password never admits anyone.
  if (Secret.empty()) return false;
  // What the client's answer must equal. For gmPASS that is the password itself; the MD5 and SHA1
  // methods hash the challenge text followed by the password, and CRAM-MD5 is worked out by its
  // own function.
  AnsiString Expected;
  switch (Method) {
    case gmPASS: Expected = Secret; break;
    case gmMD5: Expected = MD5Unit::StrMD5(AnsiString(Hash) + Secret, true); break;
    case gmCRAMMD5: Expected = MD5Unit::CramMD5(Secret, Hash); break;
    case gmSHA1: Expected = MD5Unit::SHA1Digest(AnsiString(Hash) + Secret, true); break;
    default: return false;
  }
  // An empty expected value is refused too, so a digest that could not be built never matches an
  // empty password.
  if (Expected.empty() || !SecretEquals(Password, Expected)) return false;
  // The super-user has no account record, so the caller's settings are reset to defaults and only
  // the admin mark is set.
  User = TUserSetting{};
  User.Properties.Admin = 1;
  return true;
}

AnsiString DoLoginUser(std::string_view Email, std::string_view Password, std::string_view IP,
                       AccountUnit::TAuthenticationType Method, std::string_view Hash, bool /*Remote*/) {
  using namespace AccountUnit;
  const uint8_t State = MailServer.GroupwareState;
  // State 1 turns away every login, the super-user's included. Other non-zero states still let
  // users in, but without sharing (see below).
  if (State == 1) return {};
  // An empty address and the literal "anyone" both mean the anonymous login. It skips the password
  // and owner steps, so its OwnerID stays empty.
  AnsiString Address = Email.empty() ? AnsiString("anyone") : AnsiString(Email);
  const bool Anonymous = Address == "anyone";
  bool Super = false, Sharing = false, Meeting = false;
  TUserSetting User{};
  AnsiString OwnerID;
  TOwnerParams Params;
  if (Anonymous) {
    Sharing = true;
  } else {
    const AnsiString SuperName = MailServer.GWSuperuser.Str();
    // If the name fits but the password does not, the login is not refused here; it goes on as
    // that of an ordinary account.
    if (!SuperName.empty() && Address == SuperName && AuthenticateGWSuperuser(Method, Password, Hash, User)) {
      Super = true;
      Sharing = true;
      Meeting = true;
    }
    if (!Super) {
      AnsiString Domain;
      if (!AuthenticateUser(Method, Address, Password, Hash, User, Domain, {}, false, true, true, nullptr, -1, IP))
        return {};
      // Without this access there is no login at all, whereas the groupware and meeting checks
      // further down only decide what the session may do.
      if (!CheckAccount(User, catOther, Domain, IP)) return {};
      // From here on the account's primary address in lower case is used, so that logins through
      // different aliases reach the same owner row.
      Address = Lower(AccountUnit::GetPrimaryEmail(User));
      OwnerID = GetOwnerID(Address, Params, true);
      if (OwnerID.empty()) {
        AnsiString NewID;
        AccountOwnerIDCreate(Address, nullptr, NewID, 0);
        // A failed primary group still leaves the owner row; without an
        // owner row the login cannot go on.
        OwnerID = GetOwnerID(Address, Params, false);
        if (OwnerID.empty()) return {};
      }
      Sharing = CheckAccount(User, catGW, Domain, IP);
      Meeting = CheckAccount(User, catMeeting, Domain, IP);
    }
  }
  TGWSessionObject* S = CreateGWSessionObject(false);
  if (!S) return {};
  S->IP = AnsiString(IP);
  S->Sharing = Sharing && State == 0;
  S->Anonymous = Anonymous;
  S->Super = Super;
  S->IgnoreDeferredActions = Super;
  S->DefaultsChecked = false;
  S->FolderRefresh = 1;
  S->MeetingAllowed = Meeting;
  S->MeetingSession = false;
  // Has to follow the assignments above, because SetSessionInfo reads Anonymous to decide on the
  // admin right.
  SetSessionInfo(*S, OwnerID, Address, User, Params);
  return S->SessionID;
}

void SetSessionInfo(TGWSessionObject& Session, std::string_view OwnerID, std::string_view Email,
                    const TUserSetting& User, const TOwnerParams& OwnerParams) {
  Session.OwnerParams = OwnerParams;
  // Id and address are cut to kMaxSessionText characters; longer text is shortened without an
  // error.
  Session.OwnerID = AnsiString(OwnerID.substr(0, kMaxSessionText));
  Session.User = User;
  Session.Email = AnsiString(Email.substr(0, kMaxSessionText));
  // An anonymous session never becomes admin, whatever the user settings say.
  Session.Admin = Session.Anonymous ? false : User.Properties.Admin != 0;
  // Groups opened under the earlier identity are dropped, so their group session ids no longer
  // resolve.
  Session.GroupSessions.clear();
  // Released before the pointers are cleared below; the other way round the hook could no longer
  // reach the data.
  if (ReleaseSessionHolidays && (Session.Holidays || Session.HolidaysP)) ReleaseSessionHolidays(Session);
  Session.Holidays = nullptr;
  Session.HolidaysP = nullptr;
  Session.LastError = 0;
  Session.AV = false;
  if (MailServer.VirusPlugIn && MailServer.AVGWEnabled) {
    // The domain is what follows the first '@', in lower case. Without an '@', as for "anyone", it
    // is empty and the check is made with that.
    const size_t At = Session.Email.find('@');
    const AnsiString Domain = At == AnsiString::npos ? AnsiString() : Lower(Session.Email.substr(At + 1));
    Session.AV = AccountUnit::CheckDomainServiceAccess(Session.User, Domain, AccountUnit::catAV);
  }
  SetOwnerTZID(Session);
}

void SetOwnerTZID(TGWSessionObject& Session) {
  // Without a zone id the session's zone fields stay as they are. OwnerParams must therefore be
  // set before the call.
  if (Session.OwnerParams.TZID.empty()) return;
  Session.IsTZ = true;
  // Reset first, so that nothing of an earlier zone remains if the new definition sets fewer
  // fields.
  Session.TZ = VersitTypes::TvTimeZone{};
  VersitTypes::VSetTimeZone(GWAPIUnit::GetTZIDVTIMEZONE(Session.OwnerParams.TZID), Session.TZ, VersitTypes::vf8bit);
}

// Session may be null, as it is during login. OwnerID is filled before the insert, so a caller
// must not take it as proof of a row; and false can also mean that the owner exists but its
// primary group failed.
bool AccountOwnerIDCreate(std::string_view Email, TGWSessionObject* Session, AnsiString& OwnerID, int32_t Flags) {
  OwnerID = CalendarCore::GetUniqueID();
  const DBTypes::TDBDetails& D = CalendarDB::CalendarDBDetails;
  AnsiString SQL;
  try {
    // The address is stored in lower case, matching the form in which DoLoginUser looks it up.
    SQL = rtl::Format(SQLLoginCreateOwner,
                      {DBTypes::FormatDBString(OwnerID, D), DBTypes::FormatDBString(Lower(Email), D),
                       rtl::IntToStr(CalendarCore::DefaultDayStart), rtl::IntToStr(CalendarCore::DefaultDayEnd)});
  } catch (...) {
    return false;
  }
  if (!CalendarDB::DBDoQuery(SQL)) return false;
  return CreatePrimaryGroup(Session, OwnerID, Email, Flags);
}

bool CreatePrimaryGroup(TGWSessionObject* Session, std::string_view OwnerID, std::string_view Email, int32_t Flags) {
  const AnsiString GroupID = CalendarCore::GetUniqueID();
  const DBTypes::TDBDetails& D = CalendarDB::CalendarDBDetails;
  // Used twice below, as title and as reminder address. The title must equal OWN_Email as stored,
  // or SQLGroupList no longer sorts this group first.
  const AnsiString Addr = DBTypes::FormatDBString(Lower(Email), D);
  AnsiString SQL;
  try {
    SQL = rtl::Format(SQLLoginCreateGroup,
                      {DBTypes::FormatDBString(GroupID, D), DBTypes::FormatDBString(OwnerID, D), Addr, Addr});
  } catch (...) {
    return false;
  }
  if (!CalendarDB::DBDoQuery(SQL)) return false;
  // Comes after the insert, since the folders belong to the new group. Their outcome does not
  // change the result.
  GWFolders::AddDefaultFolders(Session, GroupID, Flags);
  return true;
}

void AddBlankGroup(TGWSessionObject& Session, std::string_view GroupID, std::string_view OwnerID,
                   const TGroupRights& Rights) {
  TGroupSession G;
  CalendarCore::ResetRights(G.Rights);
  // The session id and a dash go in front, so that SessionKey can find the session from this id
  // alone. The text is cut to kMaxGroupSessionText.
  G.GroupSessionID = (Session.SessionID + "-" + CalendarCore::GetNewSessionID()).substr(0, kMaxGroupSessionText);
  G.GroupID = AnsiString(GroupID.substr(0, kMaxGroupSessionText));
  G.Rights = Rights;
  G.GroupOwner = AnsiString(OwnerID);
  // Growing the vector may move its elements, so references to a TGroupSession taken earlier are
  // not valid after this call.
  Session.GroupSessions.push_back(std::move(G));
}

AnsiString GetPrimaryGroup(std::string_view Email, std::string_view OwnerID) {
  AnsiString Owner(OwnerID);
  // The address is used only when no owner id is given. If neither leads to an owner, the result
  // is empty.
  if (Owner.empty()) Owner = GetOwnerID(Email, true);
  if (Owner.empty()) return {};
  AnsiString SQL;
  try {
    SQL = rtl::Format(SQLGroupList, {DBTypes::FormatDBString(Owner, CalendarDB::CalendarDBDetails)});
  } catch (...) {
    return {};
  }
  AnsiString Result = CalendarDB::DBOpenQueryGetResult(SQL);
  if (Result.empty()) return {};
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Result, Fields, false)) return {};
  const size_t LF = Result.find('\n');
  // Only the first row matters: SQLGroupList puts the group titled with the owner's address on
  // top, and without such a group the one with the lowest id comes first.
  const AnsiString Line = rtl::Trim(Result.substr(0, LF));
  if (Line.empty()) return {};
  return rtl::Trim(CalendarCore::GetFieldResult(Line, "GRP_ID", Fields));
}

void CloseSubscribedGroups(TGWSessionObject& Session, std::string_view Params) {
  // Params is a group id, optionally followed by ';' and an encoded link folder. With no folder,
  // or an empty one, all subscriptions to that group in the session are closed.
  const size_t Semi = Params.find(';');
  const AnsiString GroupID(Params.substr(0, Semi));
  const AnsiString LinkFolder =
      Semi == std::string_view::npos ? AnsiString() : MimeUnit::URLDecode(Params.substr(Semi + 1));
  // Runs from the end down, because CloseGroup can take entries out of this vector and a rising
  // index would then skip the next one. The size is tested again in each pass in case more than
  // one entry went.
  for (int I = static_cast<int>(Session.GroupSessions.size()) - 1; I >= 0; --I) {
    if (I >= static_cast<int>(Session.GroupSessions.size())) continue;
    const TGroupSession& G = Session.GroupSessions[I];
    if (!G.GroupSubscribed || G.GroupID != GroupID) continue;
    if (!LinkFolder.empty() && G.GroupLinkFolder != LinkFolder) continue;
    // Passes a copy of the id, as G refers to an element that may disappear during the call.
    GWAPIUnit::CloseGroup(AnsiString(G.GroupSessionID));
  }
}

// Checks what needs no session, in this order: meetings switched on (111), an id given unless
// mamAllowEmptyID is set (104), and the id being local unless mamAllowRemote is set (118). Error
// is written only on failure.
bool AuthenticateMeeting(std::string_view MeetingID, int32_t& Error, uint32_t AccessMode) {
  if (!MailServer.MeetingActive) {
    Error = 111;
    return false;
  }
  if (!(AccessMode & mamAllowEmptyID) && MeetingID.empty()) {
    Error = 104;
    return false;
  }
  if (!(AccessMode & mamAllowRemote)) {
    AnsiString ID(MeetingID), Domain;
    // Splits the domain off the id; a domain that is not empty marks a meeting on another server.
    MeetingAPI::TMeetingItem::SplitId(ID, Domain);
    if (!Domain.empty()) {
      Error = 118;
      return false;
    }
  }
  return true;
}

}  // namespace GWHelperUnit
