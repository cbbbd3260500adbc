#pragma once
// GWHelperUnit: the working core of the groupware engine that every groupware
// function goes through.
//
// - Sessions. A login (`DoLoginUser`) creates a session object
//   (`TGWSessionObject`) with a random 32-hex-digit id and registers it in
//   the process-wide table `SessionObjects`. Opening a group or a folder
//   adds a group session (`TGroupSession`) whose id is the session id, "-"
//   and a further new id; any such id finds its session by the text before
//   the first "-".
// - Transactions. While a session's transaction is open
//   (`TransactionLock` ... `TransactionUnlock`), statements, change
//   notifications, LDAP mirror updates and reminder updates are queued in its
//   `TTransactionStore`; the outermost unlock runs the queued SQL in one
//   database transaction (retried on deadlock) and then the rest, in order.
// - Owners, membership and rights: owner ids and addresses (with a
//   per-session cache), group owners, membership through folder-right rows,
//   and the rights that follow.
// - Item attribute values (long values split into 255-character parts),
//   items of virtual folders, WebDAV and free/busy addresses, the account's
//   own card.
//
// The SQL texts of this module's statements belong to the groupware schema
// (`CalendarCore::SQLCreateTable`); they are filled for the dialect by
// `InitGWHelperSQL`. Every value put into a statement is escaped for the
// groupware dialect. Database errors never raise out of the lookups: they
// give empty answers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "accounts/AccountUnit.h"
#include "core/StructureUnit.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "platform/rtl/SyncObjs.h"
#include "versit/VersitTypes.h"

namespace VersitUnit {
class TvCard;
}
namespace DBInterface {
class TDBQuery;
}

namespace GWHelperUnit {

using AnsiString = std::string;
using CalendarCore::TGroupRights;
using StructureUnit::TUserSetting;

class TGWSessionObject;

// ============================================================================
// Limits and named statements
// ============================================================================

/// Longest session id, owner id and address held by a session.
inline constexpr size_t kMaxSessionText = 255;
/// Longest group session id and group id of a group session.
inline constexpr size_t kMaxGroupSessionText = 127;
/// Longest folder type of a group session.
inline constexpr size_t kMaxFolderType = 31;
/// Characters of the URL-encoded value per attribute data row.
inline constexpr size_t kAttributePartLength = 255;
/// A session expires this long (days) after its last access: 4 hours.
inline constexpr double kSessionExpires = 1.0 / 6.0;
/// Deadlock retries of one commit (so at most 11 attempts), and the pause
/// between attempts in milliseconds.
inline constexpr int kCommitDeadlockRetries = 10;
inline constexpr int kCommitRetryPauseMs = 200;

/// Statement texts ("%s" arguments as listed), filled by `InitGWHelperSQL`.
/// Owners and groups:
/// - `SQLLoginCreateOwner`: owner id, escaped lower-case address, day start,
///   day end (decimal) - inserts the owner row.
/// - `SQLLoginCreateGroup`: group id, owner id, escaped address, escaped
///   address - inserts the primary group row.
/// - `SQLGroupList`: owner id - the owner's groups with `GRP_ID`, the primary
///   group first.
/// - `SQLOwnerID`: escaped address - the owner row (`OWN_ID`, `OWN_Email`,
///   `OwnTZID`, `OwnDateFormat`, `OwnWeekStart`, `OwnDayStart`, `OwnDayEnd`,
///   `OwnAutoRevisionMode`).
/// - `SQLGroupOwner`: group id - `GRPOWN_ID` of the group row.
/// - `SQLGroupOwnerEmail`: owner id - `OWN_Email` of the owner row.
/// - `SQLGroupIDOwnerEmail`: group id - `OWN_ID`, `OWN_Email` of the group's
///   owner.
/// - `SQLGroupUser`, `SQLGroupUserRoot`: group id - `FrtEmail`, `FrtRight`
///   of the group's folder-right rows (all rows / the group root's rows).
/// - `SQLOwnerList`: WHERE text - `OWN_ID`, `OWN_Email` of owner rows.
/// Attributes:
/// - `SQLInsertBinary`: attribute id, item id, type, parameters.
/// - `SQLInsertBinaryData`: attribute id, part number, part text.
/// - `SQLClearBinary`, `SQLClearBinaryData`: item id, condition.
/// - `SQLClearBinaryFor{Contact,Event}Folder`,
///   `SQLClearBinaryDataFor{Contact,Event}Folder`: group id, folder,
///   condition.
/// - `SQLGetSortedBinary`: item id, condition - attribute rows, `ATR_ID`
///   first.
/// - `SQLGetSortedBinaryData`: item id, condition - attribute rows joined
///   with their data parts ordered by attribute and part, `DataValue` last.
/// - `SQLVerifyNote`: group id, escaped key - `EVN_ID` of notes whose note
///   attribute starts with the key.
/// - `SQLItemGroupFolder`: upper prefix, mixed prefix, item table, item id -
///   prefix + "GRP_ID" and prefix + "Folder" of the item.
extern AnsiString SQLLoginCreateOwner, SQLLoginCreateGroup, SQLGroupList, SQLOwnerID, SQLGroupOwner,
    SQLGroupOwnerEmail, SQLGroupIDOwnerEmail, SQLGroupUser, SQLGroupUserRoot, SQLOwnerList;
extern AnsiString SQLInsertBinary, SQLInsertBinaryData, SQLClearBinary, SQLClearBinaryData,
    SQLClearBinaryForContactFolder, SQLClearBinaryForEventFolder, SQLClearBinaryDataForContactFolder,
    SQLClearBinaryDataForEventFolder, SQLGetSortedBinary, SQLGetSortedBinaryData, SQLVerifyNote,
    SQLItemGroupFolder;

/// Fills the statement texts above for the groupware dialect. Call at
/// start-up after `CalendarCore::InitGroupwareSQL`.
void InitGWHelperSQL(DBTypes::TDBType DBType);

// ============================================================================
// Owner settings, deferred actions, owner e-mail cache
// ============================================================================

/// Owner settings read from the owner row.
struct TOwnerParams {
  AnsiString TZID;
  AnsiString DateFormat;
  int32_t WeekStart = 0;
  int32_t DayStart = 0;
  int32_t DayEnd = 0;
  int32_t AutoRevisionMode = 0;
};

/// Kinds of deferred actions a session runs on its next lookup.
enum TDeferredActionType : uint8_t { datSubscribe = 0, datUnsubscribe = 1, datLogout = 2, datHolidays = 3, datTags = 4 };
/// One deferred action.
struct TDeferredAction {
  TDeferredActionType Kind = datSubscribe;
  AnsiString Param;
};

/// The session's cache from owner id to address: one line per owner,
/// owner id, the name-value separator and the address. Not locked: it
/// belongs to one session.
class TOwnerEmailCache : public AnsiStringsUnit::TAnsiStringList {
 public:
  /// The cached address of the owner id; empty when not cached.
  AnsiString GetEmail(std::string_view OwnerID) const;
  /// Adds the line of OwnerID and Email unless OwnerID is cached already.
  void AddEmail(std::string_view OwnerID, std::string_view Email);
  /// `AddOwnerIDs` with that one id.
  void AddOwnerID(std::string_view OwnerID);
  /// Reads the addresses of the ids not cached yet with one `SQLOwnerList`
  /// statement (ids as escaped literals) and adds a line per row found.
  /// Database errors leave the cache as it was.
  void AddOwnerIDs(const std::vector<AnsiString>& OwnerIDs);
};

// ============================================================================
// Transactions
// ============================================================================

/// Kinds of queued transaction entries.
enum TTransactionStoreType : uint8_t {
  tstSQL = 0,
  tstNotification = 1,
  tstLDAP = 2,
  tstReminder = 3,
  tstQueue = 4,   ///< a groupware queue job, queued only when the SQL committed
  tstIMCard = 5,  ///< the instant-messaging card rewrite, only when the SQL committed
};

/// One queued entry: its kind and its line (fields joined by ";", text
/// fields URL-encoded; an SQL line is the statement itself).
struct TTransactionEntry {
  TTransactionStoreType Kind = tstSQL;
  AnsiString Line;
};

/// Session flags (`TGWSessionObject::Flags`) that suppress queueing.
inline constexpr uint32_t sfNoReminders = 1;
inline constexpr uint32_t sfNoNotifications = 2;
inline constexpr uint32_t sfNoLDAP = 4;
/// Session flag: no Files folder synchronisation on folder lists.
inline constexpr uint32_t sfNoFilesSync = 8;

/// The queued work of a session's open transaction. Owned by its session;
/// used under the session's `CS`.
class TTransactionStore : public rtl::TObject {
 public:
  /// Queued entries in order.
  std::vector<TTransactionEntry> List;
  /// Nesting depth; 0 = no open transaction.
  int32_t Index = 0;
  /// True while `TransactionCommit` carries out this store's entries (its
  /// steps may look the session up again on the same thread).
  bool Committing = false;
  /// Set by the last `PerformSQLCommit` when its batch failed because a row
  /// id it inserts was already taken (a duplicate key on an id column): the
  /// same work made again with fresh ids can be stored.
  bool IDClash = false;

  /// Opens one more level.
  void Lock() { ++Index; }
  /// With ForceCommit closes every level, else one level (not below 0).
  void Unlock(bool ForceCommit);
  /// Queues a statement.
  void AddSQL(TGWSessionObject& Session, std::string_view SQL);
  /// Queues a notification: type; account (encoded); NA; NT; parameters
  /// (encoded). Dropped when the session's flags hold `sfNoNotifications`.
  void AddNotification(TGWSessionObject& Session, uint8_t Type, std::string_view Account, uint8_t NA, uint8_t NT,
                       std::string_view Params);
  /// Queues an LDAP update: group index; contact id (encoded); action.
  /// Dropped with `sfNoLDAP`.
  void AddLDAP(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID, uint8_t Action);
  /// Queues a reminder update: group id; item id; address; owner id; folder
  /// (each encoded); "1"/"0" for DeleteOnly. Dropped with `sfNoReminders`.
  void AddReminder(TGWSessionObject& Session, std::string_view GroupID, std::string_view ItemID,
                   std::string_view Email, std::string_view OwnerID, std::string_view FolderName, bool DeleteOnly);
  /// Queues a groupware queue job: kind; Param1 (encoded); Param2 (encoded).
  void AddQueueJob(uint8_t QueueType, std::string_view Param1, std::string_view Param2);
  /// Queues the rewrite of the account's instant-messaging card from the
  /// own card ContactID of the folder session (both encoded).
  void AddIMCard(std::string_view GroupSessionID, std::string_view ContactID);
};

/// Opens or nests the session's transaction. Always true.
bool TransactionLock(TGWSessionObject& Session);
/// True while the session's transaction is open or being committed, taken
/// under the session's `CS` (so another thread's commit is waited for).
/// Deferred actions wait while it holds: a logout must not free the session
/// under its own commit.
bool TransactionActive(TGWSessionObject& Session);
/// Closes one level (all levels with ForceCommit). While a level is still
/// open: true. At level 0, under the session's `CS`, commits the queued
/// entries (`TransactionCommit`); the result is the commit's (true when
/// nothing was queued, or when the commit raised: errors are swallowed).
bool TransactionUnlock(TGWSessionObject& Session, bool ForceCommit);
/// Runs the queued SQL (`PerformSQLCommit`), then carries out the other
/// entries in queue order (whether or not the SQL committed), then empties
/// the list. True when the SQL part committed (or there was nothing). An
/// error raised on the way gives false and keeps the list. Connection empty:
/// the groupware database.
bool TransactionCommit(TTransactionStore& Store, TGWSessionObject& Session, std::string_view Connection);
/// Runs every queued statement in one database transaction on one query;
/// the first failure rolls the whole batch back. A failure whose
/// connection reports a deadlock (`TDBConnection::ErrNo` 1, or a SQLite
/// database still locked after its busy time-out) is retried from the
/// start after `kCommitRetryPauseMs`, at most `kCommitDeadlockRetries`
/// times; other failures are not retried. A failure on a duplicate row id
/// sets the store's `IDClash`. True when the batch committed.
/// *pAttempts (optional) receives the number of attempts made.
bool PerformSQLCommit(TTransactionStore& Store, TGWSessionObject& Session, std::string_view Connection,
                      int* pAttempts = nullptr);
/// Inside a transaction queues the statement and returns true (with
/// ForceCommit the transaction is then closed at once and the commit's
/// result returned); outside one runs it at once (`CalendarDB::DBDoQuery`)
/// and returns whether it ran.
bool TransactionDoQuery(TGWSessionObject& Session, std::string_view QueryStr, bool ForceCommit);
/// Queues (inside a transaction) or sends at once a notification.
bool TransactionSendNotificationMessage(TGWSessionObject& Session, uint8_t Type, std::string_view Account,
                                        std::string_view Params, uint8_t NA, uint8_t NT);
/// One notification per item id (parameters: item id, ";", PartialParams),
/// all inside one transaction. The AND of the single results.
bool TransactionSendNotificationMessageList(TGWSessionObject& Session, uint8_t Type, std::string_view Account,
                                            uint8_t NA, uint8_t NT, std::string_view PartialParams,
                                            const std::vector<AnsiString>& ItemIDs);
/// Queues (inside a transaction) or runs at once an LDAP mirror update.
bool TransactionSyncLDAPContact(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ContactID,
                                uint8_t Action);
/// Queues (inside a transaction) or adds at once a job of the groupware
/// queue (`AddGroupwareJob`, done for the session). A job queued in the
/// transaction reaches the groupware queue after the commit, and not at all
/// when the SQL was rolled back. Always true.
bool TransactionAddGroupwareJob(TGWSessionObject& Session, uint8_t QueueType, std::string_view Param1,
                                std::string_view Param2);
/// Queues (inside a transaction) or runs at once the rewrite of the account's
/// instant-messaging card ("vcard.xml") from its own card, so that the card
/// is read after its rows are committed; dropped when they were rolled back.
/// Always true.
bool TransactionSetvCardToIM(TGWSessionObject& Session, std::string_view GroupSessionID, std::string_view ContactID);
/// Queues (inside a transaction) or runs at once the update of an item's
/// pending reminders with the group session's group id, reminder address
/// and owner. Nothing (true) when the group session has reminders disabled;
/// false for a group index out of range.
bool TransactionUpdateReminder(TGWSessionObject& Session, int32_t GroupIndex, std::string_view ItemID,
                               std::string_view FolderName, bool DeleteOnly);

// ============================================================================
// Sessions
// ============================================================================

enum TGroupType : uint8_t { gtGroup = 0, gtPrimary = 1, gtFolder = 2, gtResource = 3 };

/// One member folder of a virtual folder.
struct TVirtualFolder {
  AnsiString GroupFolder;
  AnsiString GroupID;
  AnsiString GroupSessionID;
};

/// One opened group or folder of a session.
struct TGroupSession {
  AnsiString GroupSessionID;  ///< at most `kMaxGroupSessionText` bytes
  AnsiString GroupID;         ///< at most `kMaxGroupSessionText` bytes
  AnsiString ReminderEmail;
  TGroupRights Rights;
  TGroupType GroupType = gtGroup;
  AnsiString GroupTitle, GroupFolder, GroupOriginalID, GroupLinkFolder;
  bool GroupGlobal = false, GroupRealGlobal = false, GroupSubscribed = false, GroupRemindersDisabled = false;
  rtl::TObject* GroupFolderMaster = nullptr;  ///< not owned
  AnsiString GroupOwner;
  AnsiString GroupAttachmentPath, GroupInitFolder;
  uint32_t GroupFolderRefresh = 0;
  AnsiString FolderType;  ///< at most `kMaxFolderType` bytes
  AnsiString FolderParam;
  int32_t FolderCreated = 0;
  bool FolderDefault = false;
  AnsiString TicketID, TicketIssuer;
  bool TicketZip = false, VirtualFolder = false, VirtualGALFolder = false;
  std::vector<TVirtualFolder> Folders;
  AnsiString ItemCacheID, ItemCacheGroupSessionID;
  bool FolderFilesPath = false;
  AnsiString FolderFilesFullPath;
  int32_t FolderFilesTimeStamp = 0, FolderFilesSync = 0;
  AnsiString OwnerItemCacheID;
  bool OwnerItem = false, IsGAL = false, IsHAB = false;
};

/// Access-mode bits of `AuthenticateMeeting`.
inline constexpr uint32_t mamAllowEmptyID = 1;
inline constexpr uint32_t mamAllowRemote = 2;
inline constexpr uint32_t mamOnlySuper = 4;

/// A groupware session. Created by `CreateGWSessionObject`, owned by
/// `SessionObjects` until the logout removes it (`RemoveGWSessionObject`).
class TGWSessionObject : public ObjectCollection::TExpireObject {
 public:
  TGWSessionObject();
  ~TGWSessionObject() override;
  TGWSessionObject(const TGWSessionObject&) = delete;
  TGWSessionObject& operator=(const TGWSessionObject&) = delete;

  /// Index of the group session whose id equals GroupSessionID exactly.
  bool FindGroup(std::string_view GroupSessionID, int& Index) const;
  /// `GWHelperUnit::AuthenticateMeeting`, then: mamOnlySuper only for the
  /// super-user (error 126); the super-user or `MeetingAllowed` (error 110).
  bool AuthenticateMeeting(std::string_view MeetingID, int32_t& Error, uint32_t AccessMode) const;

  AnsiString SessionID;
  uint32_t SessionHandle = 0;
  AnsiString OwnerID;
  TUserSetting User{};
  AnsiString Email;
  uint32_t ThreadID = 0;
  std::vector<TGroupSession> GroupSessions;
  bool Sharing = false, Anonymous = false, MeetingAllowed = false, MeetingSession = false;
  TOwnerParams OwnerParams;
  VersitTypes::TvTimeZone TZ;
  bool IsTZ = false;
  /// The owner's holiday calendars; released through `ReleaseSessionHolidays`.
  rtl::TObject* Holidays = nullptr;
  rtl::TObject* HolidaysP = nullptr;
  int32_t LastError = 0;
  /// Why the last call failed, where it says so (given after `LastError`
  /// and ":" by `GWAPIUnit::GetLastError`); cleared by `GetGroupSession`.
  AnsiString LastErrorReason;
  bool Admin = false, Super = false, IgnoreDeferredActions = false, DefaultsChecked = false;
  double LastAccess = 0;
  double Expires = 0;
  double Start = 0;
  AnsiString IP;
  std::unique_ptr<TTransactionStore> Transaction;
  /// Guards the session's own data (queue and commit). Re-entrant.
  rtl::TCriticalSection CS;
  AnsiStringsUnit::TAnsiStringList Params;
  bool Resources = false;
  double LastSyncFolders = 0;
  int32_t FolderRefresh = 0;
  std::vector<TDeferredAction> DeferredActions;
  uint32_t Flags = 0;
  std::unique_ptr<TOwnerEmailCache> OwnerEmailCache;
  /// The tag cache, made on first use by the tags module.
  std::unique_ptr<rtl::TObject> Tags;
  bool AV = false;
};

/// Releases a session's holiday calendars; set by the holiday service
/// (nullptr while there is none).
using TReleaseSessionHolidays = void (*)(TGWSessionObject& Session);
extern TReleaseSessionHolidays ReleaseSessionHolidays;

/// The process-wide session table (session id -> session, owned), made by
/// `InitSessionObjects`; touched under the standard named lock.
extern ObjectCollection::THashObjectCollection* SessionObjects;
/// Sessions created so far.
extern uint32_t GroupwareSessions;
/// Creates `SessionObjects` when missing.
void InitSessionObjects();
/// Frees every session and the table.
void DoneSessionObjects();

/// A new session object with a new id, registered in the table (temporary
/// ones too; those get no time stamps or handle); nullptr on error.
TGWSessionObject* CreateGWSessionObject(bool Temporary);
/// The session of a session or group session id (the text before the first
/// "-", trimmed); refreshes its access time and runs its deferred actions
/// after the table lock. A meeting-only session without
/// AllowMeetingSession: `LastError` 3 and nullptr. nullptr when unknown.
TGWSessionObject* GetGWSessionObject(std::string_view SessionID, bool AllowMeetingSession);
/// Removes the session from the table and frees it; false when unknown.
bool RemoveGWSessionObject(std::string_view SessionID);
/// Session := the session of the id (nullptr when unknown); GroupIndex :=
/// the group session whose id is exactly GroupSessionID. False when either
/// is missing; an id not open sets the session's `LastError` to 6.
bool GetGroupSession(std::string_view GroupSessionID, TGWSessionObject*& Session, int& GroupIndex);
/// Index of the first group session of the group id; -1 when none.
int GetGroupIDSession(std::string_view GroupID, const TGWSessionObject& Session);

/// Logs an account in and returns the new session id; empty on failure
/// (no session is made). Refuses everything while `GroupwareState` is 1.
/// An empty address means "anyone" (anonymous, sharing on, no password).
/// The super-user name (exact case) is checked by
/// `AuthenticateGWSuperuser`; any other address, or a failed super-user
/// check, is authenticated as an account. Remote is not used.
AnsiString DoLoginUser(std::string_view Email, std::string_view Password, std::string_view IP,
                       AccountUnit::TAuthenticationType Method, std::string_view Hash, bool Remote);
/// Whether Password proves the configured super-user password by Method:
/// gmPASS the secret; gmMD5 lower-case hex MD5(Hash + secret); gmCRAMMD5
/// the CRAM-MD5 response (keyed MD5 of Hash with the secret, lower-case
/// hex); gmSHA1 lower-case hex SHA-1(Hash + secret); other methods never.
/// Compared in constant time; an empty configured password never matches.
/// On a match User is cleared and its `Properties.Admin` set.
bool AuthenticateGWSuperuser(AccountUnit::TAuthenticationType Method, std::string_view Password,
                             std::string_view Hash, TUserSetting& User);
/// Stores owner id, address, account record and owner settings in the
/// session; `Admin`, `AV`, empty group sessions and holidays, `LastError`
/// 0; then `SetOwnerTZID`.
void SetSessionInfo(TGWSessionObject& Session, std::string_view OwnerID, std::string_view Email,
                    const TUserSetting& User, const TOwnerParams& OwnerParams);
/// With an owner TZID: `IsTZ` and `TZ` from that zone's VTIMEZONE text.
void SetOwnerTZID(TGWSessionObject& Session);
/// Creates the owner row of the address (new owner id) and its primary
/// group. True only when both were stored; a failed group still leaves the
/// owner row. Session may be nullptr.
bool AccountOwnerIDCreate(std::string_view Email, TGWSessionObject* Session, AnsiString& OwnerID, int32_t Flags);
/// Creates the owner's primary group row and its default folders; true when
/// the group row was stored.
bool CreatePrimaryGroup(TGWSessionObject* Session, std::string_view OwnerID, std::string_view Email, int32_t Flags);
/// Appends a group session without a group row: new id, GroupID, Rights,
/// GroupOwner.
void AddBlankGroup(TGWSessionObject& Session, std::string_view GroupID, std::string_view OwnerID,
                   const TGroupRights& Rights);
/// The owner's primary group id (owner id from the address when empty);
/// empty when none.
AnsiString GetPrimaryGroup(std::string_view Email, std::string_view OwnerID);
/// Closes the subscribed group sessions of the group named in Params (group
/// id, optionally ";" and the URL-encoded link folder: then only those
/// linked to that folder).
void CloseSubscribedGroups(TGWSessionObject& Session, std::string_view Params);
/// The meeting service checks: 111 meetings off; 104 no meeting id without
/// mamAllowEmptyID; 118 a meeting of another server without mamAllowRemote.
bool AuthenticateMeeting(std::string_view MeetingID, int32_t& Error, uint32_t AccessMode);

// ============================================================================
// Owners, membership and rights
// ============================================================================

/// The owner id of the address (lower-cased) and its settings; with
/// TryPrimary also through the account's primary address. Empty when none.
AnsiString GetOwnerID(std::string_view Email, TOwnerParams& Params, bool TryPrimary);
AnsiString GetOwnerID(std::string_view Email, bool TryPrimary);
/// Main alias (lower-cased) + "@" + domain of the local account of the
/// address; empty when there is none.
AnsiString GetPrimaryAccount(std::string_view Email);
/// `GRPOWN_ID` of the group row, trimmed; empty when none.
AnsiString GetGroupOwner(std::string_view GroupID);
/// True for an empty group id and for the super-user's session; false for an
/// unknown session; else whether the group's owner is the session's owner.
bool IsGroupOwner(std::string_view SessionID, std::string_view GroupID);
/// The address of an owner id (the session's own, its cache, or the owner
/// row, then cached). Session may be nullptr.
AnsiString GetGroupOwnerIDEmail(TGWSessionObject* Session, std::string_view OwnerID);
/// The group's owner: its address (Email) or its owner id.
AnsiString GetGroupIDOwnerEmail(std::string_view GroupID, bool Email);
/// Whether a folder-right row of the group names the address, a user group
/// holding it, or "anyone".
bool IsGroupIDMember(std::string_view GroupID, std::string_view Email);
/// Rights of the address in the group: all rights for the session's own
/// address; else the member's best-matching root right row (own address
/// over user group over "anyone"). False when the address has no rights.
bool GetGroupRight(std::string_view GroupOwner, std::string_view GroupID, std::string_view Email,
                   TGroupRights& Rights, TGWSessionObject* Session);
/// Whether one of the session's public group sessions (`gtGroup`,
/// `GroupGlobal`) has that group id.
bool IsGroupPublic(const TGWSessionObject& Session, std::string_view GroupID);

// ============================================================================
// Attribute values, virtual folders, web addresses, own card
// ============================================================================

/// Stores a value of the item in the session's transaction: with GivenID
/// its old rows are replaced, else a new id is made; one attribute row and
/// the URL-encoded value in parts of 255 characters (an empty value has one
/// empty part). The attribute id, or empty when the commit failed.
AnsiString SetBinaryValueText(TGWSessionObject& Session, std::string_view ItemID, std::string_view AttrType,
                              std::string_view GivenID, std::string_view AttrParams, std::string_view Value);
/// The item's attribute rows as a result table (Where: an extra condition);
/// with Data the values joined from their parts as the last column; with
/// ContentOnly just the URL-decoded value of the last attribute. Empty on
/// database errors.
AnsiString GetBinaryValueText(std::string_view ItemID, std::string_view Where, bool Data, bool ContentOnly);
/// Deletes the item's values: those of AttrType when given, else that id,
/// else all. The result of the last statement (true when queued).
bool DeleteBinaryValue(TGWSessionObject& Session, std::string_view ItemID, std::string_view AttrID,
                       std::string_view AttrType);
/// Deletes the values of every item of the folder (Condition: a vetted
/// filter, may be empty). Always true.
bool DeleteBinaryValuesForWholeFolder(TGWSessionObject& Session, std::string_view GroupID,
                                      std::string_view FolderName, bool IsEvent, std::string_view Condition);
/// The id of the group's note whose stored text starts like Content (first
/// 255 encoded characters); empty when none or the group session is not
/// open.
AnsiString VerifyNoteContent(std::string_view Content, std::string_view GroupSessionID);
/// Group id and folder of an item (event or contact); true when found.
bool GetItemIDGroupFolder(std::string_view ItemID, bool Evn, AnsiString& GroupID, AnsiString& Folder);
/// For a virtual group session: GroupIndex := the member folder session
/// holding the item; true when switched.
bool GetItemGroupSession(TGWSessionObject& Session, int& GroupIndex, std::string_view ItemID);
/// Every virtual group session caching the item forgets it.
void ClearItemGroupSessionCache(TGWSessionObject& Session, std::string_view ItemID);
/// The WebDAV address of a folder, an item or an attachment.
AnsiString GetWebDAVURL(std::string_view Email, std::string_view Folder, std::string_view ItemID, bool AttURL,
                        std::string_view AttName);
/// The free/busy address of an account.
AnsiString GetWebFreeBusyURL(std::string_view Email);
/// The account's own card of the group session: the stored "@@mycard@@"
/// card, else one built from the account. pCard (optional) receives the
/// parsed card. True when a stored card was used.
bool GetGroupUserMyCard(TGWSessionObject& Session, std::string_view GroupSessionID, VersitUnit::TvCard* pCard,
                        AnsiString& vCard);
/// The same for an address through a super-user session; with ResetBlank a
/// card not stored is dropped (empty).
void GetUserMyCard(std::string_view Email, bool ResetBlank, VersitUnit::TvCard* pCard, AnsiString& vCard);

// ============================================================================
// Item ownership and group reminders
// ============================================================================
//
// Ownership: an item belongs to the session user when its owner column
// ("EVNOWN_ID" / "ITMOWN_ID", the prefix chosen by the folder type) names the
// session's owner, or its group column names the group of the session's
// first group session. An empty owner or group id on either side never
// matches.
//
// Group reminders: the reminders of a group that are due inside a time
// window become `CalendarCore::TReminderObject`s in a reminder list (the
// engine's `CalendarCore::ReminderObjects`, consumed by the reminder
// delivery). Lead-time reminders are found on the occurrences of the events
// listed up to 14 days beyond the window; absolute ones (`RmnTime`) by their
// time, each once per scan.

/// Whether the session user owns the result row Line (Fields: the table's
/// field index) of the group session GroupIndex: false for an anonymous
/// session or an index out of range; true when the row's owner column is
/// the session's `OwnerID`, or its group column the `GroupID` of the
/// session's first group session.
bool IsItemOwner(const TGWSessionObject& Session, int GroupIndex, std::string_view Line,
                 const CalendarCore::TResultFields& Fields);
/// Whether the item ItemID (an event for an event folder, else a contact)
/// of the group session GroupSessionID (empty: the one at GroupIndex) belongs
/// to the session owner or to the session's first group, asked through the
/// group session's item list with the ids escaped as SQL literals. False for
/// an anonymous session, an empty id or an index out of range. The answer is
/// cached per group session (`OwnerItemCacheID`, `OwnerItem`): the same id
/// again is answered from the cache without a query; another id asks again
/// and replaces the entry.
bool RecordOwnerIDMatch(TGWSessionObject& Session, std::string_view GroupSessionID, int GroupIndex,
                        std::string_view ItemID);

/// The statement of the absolute reminders ("%s" arguments: extra select
/// list starting with ",", escaped group id, first and last-plus-one Unix
/// time, where text): one row per event of the group with a reminder whose
/// `RmnTime` lies in [first, last), with the columns the reminder scan reads.
extern AnsiString SQLRmnTimeReminders;

/// Keys of the absolute reminders a scan has added ("RMN_ID" + the file
/// date of the firing moment).
using TReminderKeys = AnsiStringsUnit::TAnsiStringList;

/// Adds to List a `TReminderObject` for each reminder of the group GroupID
/// that fires inside the window of Interval (an interval text, see
/// `CalendarCore::ParseInterval`; its fourth field is set to 14 for the
/// listing) and matches Where (appended to the listing's condition as it
/// is: the caller's own, already vetted text starting with "And"). Events
/// in "@@trash@@" and completed tasks have none; a reminder acknowledged at
/// or after its firing time, or firing at or before NotBefore (0 = none),
/// is not added. Email empty: the address of OwnerID. Session may be
/// nullptr (no zone). Never raises.
void ProcessGroupReminders(ObjectCollection::TObjectCollection& List, TGWSessionObject* Session,
                           std::string_view GroupID, std::string_view Interval, std::string_view Where,
                           double NotBefore, std::string_view Email, std::string_view OwnerID);
/// One pass of the scan over the result table Result (rows of events with
/// their reminder columns): adds a reminder object per due row, under the
/// named lock. Keys (made on first use) drops an absolute reminder already
/// added by this scan. LIn1..LIn2 and LTIn1, LTIn2 (-1: whole days) are the
/// window.
void ProcessGroupRemindersInternal(TGWSessionObject* Session, std::unique_ptr<TReminderKeys>& Keys, int32_t LIn1,
                                   int32_t LIn2, int32_t LTIn1, int32_t LTIn2,
                                   ObjectCollection::TObjectCollection& List, std::string_view GroupID,
                                   double NotBefore, std::string_view Email, std::string_view OwnerID,
                                   std::string_view Result, const CalendarCore::TIntervalParams& Params);
/// Refreshes the pending reminders of the event ItemID after it changed:
/// drops its objects (of the group, and of the folder when given) from
/// `CalendarCore::ReminderObjects` and, unless DeleteOnly, scans the event
/// again for today from now on, addressed to ReminderEmail (empty: the
/// address of GroupOwner). An empty ItemID drops every reminder of the
/// group's folder; with an empty group id too nothing happens. Always true.
bool UpdateReminder(std::string_view GroupID, std::string_view ReminderEmail, std::string_view GroupOwner,
                    std::string_view ItemID, std::string_view FolderName, bool DeleteOnly);

/// The clock of `UpdateReminder` (local date-time now); for tests.
using TReminderClock = double (*)();
/// Puts Clock in place of the system clock (nullptr restores it); returns
/// the one in use before.
TReminderClock SetReminderClock(TReminderClock Clock);

// Event lists, occurrences in an interval, time zones of event rows
// ============================================================================
//
// The plain list of a group's event rows and the list of everything that
// happens in a date interval: recurring events expanded into one row per
// occurrence (exceptions skipped), the owner's public holidays as rows of
// their own, rows of other groups with their full folder path, and private
// or confidential events of other owners masked or dropped. Event times are
// stored in server local time; an occurrence of an event with a zone of its
// own keeps the event's wall-clock time in that zone.

/// Event list statements (texts of the groupware schema, the same for every
/// dialect; "%s" arguments in order):
/// - `SQLEventRecurrenceID`: escaped event id - `EVNRCR_ID` of the event.
/// - `SQLAllEventNonRecurrent`: extra select, escaped group id, first day,
///   last day, WHERE text ("And ..." or empty) - the group's single events
///   (and moved occurrences) that touch the days.
/// - `SQLIntervalRecurrence`: extra select, escaped group id, WHERE text,
///   first day - the group's recurring events whose series has not ended
///   before the day, joined with their recurrence fields.
/// - `SQLIntervalException`: escaped group id, WHERE text, first day, last
///   day - `EXPRCR_ID`, `ExpDate` of the group's exceptions in the days.
/// - `SQLIntervalKeptRecurrence`: extra select, escaped group id, WHERE
///   text - the group's events (not moved occurrences) whose item
///   properties keep a rule or RDATEs, with their recurrence fields if any;
///   they are expanded from their kept properties
///   (`GWVersitUnit::KeptRecurrenceTimes`).
extern AnsiString SQLEventRecurrenceID, SQLAllEventNonRecurrent, SQLIntervalRecurrence, SQLIntervalException,
    SQLIntervalKeptRecurrence;

/// Options bits of `GetAllIntervalEventsCore`.
inline constexpr uint32_t ievRemoveDuplicates = 1;  ///< drop repeated rows and repeated occurrences
inline constexpr uint32_t ievNoHolidays = 2;        ///< do not add the owner's public holidays
inline constexpr uint32_t ievFolderCallback = 4096;  ///< rows of other groups carry their full folder path

/// Bounds of one interval expansion: days expanded per recurring event
/// (a century) and lines of one result (header included). An interval or a
/// rule without end that would go beyond them is cut there.
inline constexpr int32_t kMaxExpansionDays = 36525;
inline constexpr int32_t kMaxIntervalLines = 1000000;

/// The event's recurrence id, trimmed; empty when none or not found.
AnsiString GetEventRecurrenceID(std::string_view EventID);
/// The group session's events as a result table: pSQL is the statement to
/// fill ([extra select, group id, WHERE] or, with Count, [group id,
/// WHERE]); the WHERE text gets the folder condition and the attribute
/// conditions ("order", "limit", "position", "private_busy"). Flags are the
/// folder-list flags (bit 4: no folder refresh). Empty when the group
/// session is unknown; sets the session's `LastError` to 4 before querying.
AnsiString GetEventListCore(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                            const AnsiString* pSQL, std::string_view Attributes, bool Count, int32_t Flags);
/// Masks the private and confidential rows of other owners in List (header
/// at line 0), unless the group session has the `Admin` right.
void FilterListItems(TGWSessionObject& Session, int GroupIndex, AnsiStringsUnit::TAnsiStringList& List);
/// The row with every value emptied but the id, recurrence, group, class,
/// share type, time format, dates, times and folder.
AnsiString RemovePrivateEventData(std::string_view Line, const CalendarCore::TResultFields& Fields);
/// Row callback: rows of other groups get their folder column replaced by
/// the full folder path seen from the session (`TrueFolder.Active` only).
void ListCallback(CalendarDB::TQueryData& Data, DBInterface::TDBQuery& Query, AnsiString& Line);
/// Everything of the group that happens in Interval (`ParseInterval`):
/// single events, occurrences of recurring events, the owner's holidays,
/// filtered for the session (nullptr: none; GroupIndex -1: no share-type
/// filter). Options: `iev*` bits. Empty for an empty group id.
AnsiString GetAllIntervalEventsCore(std::string_view GroupID, std::string_view Interval, std::string_view Where,
                                    std::string_view OtherSelect, TGWSessionObject* Session, int GroupIndex,
                                    uint32_t Attrib);

/// Result table of a union folder (contacts and events of the folder):
/// Where (vetted; a refused filter matches nothing) reads the union's
/// columns (`ITM_ID`, `Folder`, `Class`, `Title`, `Modified`); TableCond, a
/// format with the item prefix as argument, and the folder condition go
/// into each table's half. With Count_ the count as `Count_`.
std::string GetUnionCore(std::string_view GroupSessionID, std::string_view Where, std::string_view Attributes,
                         bool Count_, std::string_view TableCond);

/// The event's own zone text (empty when none), read once per Cache
/// (event id -> text, owned by the cache; may be nullptr).
AnsiString GetEvnIDTZ(std::string_view EventID, ObjectCollection::THashObjectCollection* Cache);
/// Moves the occurrence (Day, Minutes) so that it keeps the master's
/// (MasterDay, MasterMinutes) time of day in zone Dest when the times are
/// read in zone Source.
void ConvertOccurrenceTime(int32_t MasterDay, int32_t MasterMinutes, int32_t& Day, int32_t& Minutes,
                           const VersitTypes::TvTimeZone& Source, const VersitTypes::TvTimeZone& Dest);
/// Corrects one expanded occurrence of the event for the event's own zone.
void ConvertOccurrenceTZID(std::string_view EventID, int32_t EvnStartDate, int32_t EvnStartTime, int32_t EvnEndDate,
                           int32_t EvnEndTime, ObjectCollection::THashObjectCollection* Cache, int32_t& StartDate,
                           int32_t& StartTime, int32_t& EndDate, int32_t& EndTime);
/// Converts start and end of a row (Write false: server time to the
/// client's zone) or of a parameter text (Write true: the client's times to
/// server time). With Extra (reading, formats "Z" and "L") the unconverted
/// client times go to added "_TZ"/"_TZExp" columns and "_TZID". Occurrence:
/// the day of an expanded occurrence (0 for none).
void ConvertEventTimeToTZID(bool Write, std::string_view EventID, std::string_view TimeFormat,
                            AnsiStringsUnit::TAnsiStringList* List, int LineIndex, AnsiString& Line,
                            CalendarCore::TResultFields& Fields, ObjectCollection::THashObjectCollection* Cache,
                            TGWSessionObject* Session, bool Extra, int32_t Occurrence);

// ============================================================================
// Tags
// ============================================================================
//
// A group's tags are rows of "Tags"; an item carries them twice: as the
// comma-separated names of its category column (`EvnType`, `ItmCategory`)
// and as "TagLinks" rows. The session keeps a cache of each group's tags
// (`TTags`, in `TGWSessionObject::Tags`), filled at the first lookup of a
// group and dropped by `ReleaseTags`. Statements run through the session's
// transaction; none of these routines raises.

/// Tag statements (texts of the groupware schema, "%s" arguments; the same
/// for every dialect):
/// - `SQLTouchTagItems`: item table, prefix, Unix time, upper prefix,
///   escaped tag id - stamps the items linked to the tag as modified.
/// - `SQLDeleteTagLinks`, `SQLDeleteTag`: escaped group id, escaped tag id.
/// - `SQLDeleteTagItemLinks`: escaped item id - every link of the item.
/// - `SQLDeleteTagItemLinksForEventFolder`,
///   `SQLDeleteTagItemLinksForContactFolder`: escaped group id, escaped
///   folder, condition ("And ..." or empty) - the links of a folder's items.
extern AnsiString SQLTouchTagItems, SQLDeleteTagLinks, SQLDeleteTag, SQLDeleteTagItemLinks,
    SQLDeleteTagItemLinksForEventFolder, SQLDeleteTagItemLinksForContactFolder;

/// One tag of a group.
class TTag : public rtl::TObject {
 public:
  TTag() = default;
  TTag(std::string_view ID, std::string_view Name) : TagID(ID), TagName(Name) {}

  /// Saves a new tag (Tag nullptr) or an existing one under NewName: the
  /// row "TagName=" NewName & Params & "TAGGRP_ID=" group id; an existing
  /// tag whose name changed (exact comparison) is first renamed in the
  /// group's events and contacts. ID := the row id (a fresh 12-digit id for
  /// a new tag), empty when no statement was built or it failed.
  static void Save(TGWSessionObject& Session, int GroupIndex, TTag* Tag, std::string_view NewName,
                   std::string_view Params, AnsiString& ID);
  /// Sets the modification time of every event and contact linked to this
  /// tag to now. True when both statements ran.
  bool TouchItems(TGWSessionObject& Session);
  /// Rewrites the tag lists of the group's events (`EvnType`) / contacts
  /// (`ItmCategory`) that carry this tag: renamed to NewName, or removed
  /// when NewName is empty.
  void UpdateEvnType(std::string_view GroupSessionID, std::string_view NewName);
  void UpdateItmCategory(std::string_view GroupSessionID, std::string_view NewName);
  /// Removes the tag from the items' lists and deletes its link rows. True
  /// when the link statement ran.
  bool DeleteTagLinks(TGWSessionObject& Session, int GroupIndex);
  /// `DeleteTagLinks`, then the tag row. True when both ran.
  bool DeleteTag(TGWSessionObject& Session, int GroupIndex);

  AnsiString TagID;
  AnsiString TagName;
};

/// The cached tags of one group: name (any case) -> `TTag`, owned.
class TTagGroup : public rtl::TObject {
 public:
  TTagGroup();
  ~TTagGroup() override;
  TTagGroup(const TTagGroup&) = delete;
  TTagGroup& operator=(const TTagGroup&) = delete;
  std::unique_ptr<ObjectCollection::THashObjectCollection> List;
};

/// A session's tag cache: group id -> `TTagGroup`, owned.
class TTags : public rtl::TObject {
 public:
  TTags();
  ~TTags() override;
  TTags(const TTags&) = delete;
  TTags& operator=(const TTags&) = delete;

  /// Makes the session's `Tags` when missing.
  static void Init(TGWSessionObject& Session);
  /// The cached tag of that name in the group session's group (making the
  /// cache when missing and loading the group on its first lookup); nullptr
  /// when unknown or GroupIndex is out of range. Owned by the cache.
  static TTag* GetTag(TGWSessionObject& Session, int GroupIndex, std::string_view Name);
  /// ID := the id of the named tag; empty when unknown.
  static void GetTagID(TGWSessionObject& Session, int GroupIndex, AnsiString& ID, std::string_view Name);
  /// Refills Group from the group's tag list (`GWAPIUnit::GetTagList`);
  /// false when GroupIndex names no group session (Group is left empty).
  static bool ReloadTags(TGWSessionObject& Session, int GroupIndex, TTagGroup& Group);
  /// Only for a cached group: drops OldName (when given) and caches a new
  /// `TTag`(ID, NewName) (when NewName is given), which is returned;
  /// nullptr otherwise.
  static TTag* UpdateTag(TGWSessionObject& Session, int GroupIndex, std::string_view NewName, std::string_view ID,
                         std::string_view OldName);
  /// Removes and frees the cached tag of that name; true when one was.
  static bool DeleteTag(TGWSessionObject& Session, int GroupIndex, std::string_view Name);
  /// Drops the cached group of that id with its tags. Always true.
  static bool ReleaseTags(TGWSessionObject& Session, std::string_view GroupID);

  std::unique_ptr<ObjectCollection::THashObjectCollection> Groups;
};

/// An item's tag list: names (compared ignoring case) in their order.
class TTagNameList : public rtl::TObject {
 public:
  TTagNameList() = default;
  explicit TTagNameList(std::string_view Text) { SetText(Text); }

  /// The names joined by ", ".
  AnsiString GetText() const;
  /// The names of Value split at ",", trimmed, empty ones dropped.
  void SetText(std::string_view Value);
  /// Appends Name unless present.
  void Add(std::string_view Name);
  /// Removes the first item equal to Name; nothing when absent.
  void Delete(std::string_view Name);
  /// Replaces the first item equal to OldName by NewName as given.
  void Rename(std::string_view OldName, std::string_view NewName);

  AnsiStringsUnit::TAnsiStringList List;
};

/// Deletes every tag link of the item. True when the statement ran (or was
/// queued).
bool DeleteItemTags(TGWSessionObject& Session, std::string_view ItemID);
/// Deletes the tag links of the folder's events (IsEvent) or contacts that
/// match Condition (a filter vetted by `DBTypes::SanitizeDBSQL`; may be
/// empty). True when the statement ran (or was queued).
bool DeleteItemTagsForWholeFolder(TGWSessionObject& Session, std::string_view GroupID, std::string_view FolderName,
                                  bool IsEvent, std::string_view Condition);

}  // namespace GWHelperUnit
