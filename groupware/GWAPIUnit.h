#pragma once
// GWAPIUnit: the groupware function interface. Every function takes and
// returns 8-bit text; an empty answer (or false) is a failure whose reason
// stays in the session's last error (`GetLastError`). Sessions, groups and
// folders are addressed by the ids that `LoginUser`, `OpenGroup` and
// `OpenFolder` hand out; every call finds its session by the text before
// the first "-" of the id it is given.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- Sessions, group access, folder operations --------------------------------------
//
// Error codes left in the session's `LastError` (each call sets the code of
// the step it is about to attempt, so after a failure it names that step):
// 1 sharing between accounts is off for the session; 2 a privilege check
// (not the super-user, not the group's owner, rights of another owner's
// folder could not be computed); 3 a folder or item right is missing (also a
// meeting-only session calling a call that does not take one); 4 a database
// step; 5 an account, group or folder was not found; 6 the group or folder
// session id is not open in its session.

namespace GWAPIUnit {

// -- Sessions --

/// Logs in and returns the new session id; empty on failure (no session is
/// made). Options is "method|challenge": an empty method is the plain
/// password, any other is read by `AccountUnit::GetStringAuthMethod`; each
/// field is cut to 255 bytes. The login counts as remote when P is not null.
/// The super-user name gives a super-user session (`Super`), any other
/// address an account session (`GWHelperUnit::DoLoginUser`).
std::string LoginUser(std::string_view EmailAddress, std::string_view Password, std::string_view IP,
                      std::string_view Options, const void* P);
/// Lets a super-user session act for the account Email for the rest of its
/// life. False when the session is unknown (or meeting-only), when it is not
/// a super-user session (error 2; a substituted session is no longer one),
/// or when Email has neither an account nor a groupware owner (error 5).
/// An address with an owner but no account gets an all-zero account record;
/// an account without an owner gets an owner (and its primary group) made.
bool SubstituteUser(std::string_view SessionID, std::string_view Email);
/// Ends a session (meeting sessions too): writes "Session <id> finished
/// (<address>)" to the groupware log, removes the session from the table and
/// frees it with its groups and folders. False when the id is unknown.
bool LogoutUser(std::string_view SessionID);
/// The owner id of EmailAddress, made (with its primary group; Flags as for
/// the default folders) when it has none. Only for super-user sessions:
/// otherwise empty with error 2. Empty with error 4 when the creation fails.
std::string CreateUser(std::string_view SessionID, std::string_view EmailAddress, int32_t Flags);
/// Opens (or nests) the session's transaction. False for an unknown session.
bool Lock(std::string_view SessionID);
/// Closes one level of the session's transaction; the outermost one commits
/// the queued statements together. The commit's success; false for an
/// unknown session.
bool Unlock(std::string_view SessionID);
/// The session's last error as a decimal number; for 4 followed by ":" and
/// the text of the last groupware database error. Meeting sessions are
/// accepted. Empty for an unknown session.
std::string GetLastError(std::string_view SessionID);

// -- Groups --

/// `GetGroupAccess` with the same arguments.
std::string OpenGroup(std::string_view SessionID, std::string_view GroupID, std::string_view DefaultTitle,
                      int32_t Flags);
/// Opens a group of the session and returns its group session id (the
/// session id, "-" and a new id); empty on failure (error 5 or 4). GroupID is
/// a group id, "*" (every group the account may see: its own groups, its
/// subscriptions, the public groups; the primary group with its default
/// folders is made when the owner has none), or empty (the primary group).
/// For "*" the account's own first group becomes entry 0 (`gtPrimary`) and
/// its id is returned. Flags bit 0: open again even when open (and keep the
/// list); bit 1: do not grant the first own group automatically. Groups of
/// other owners need the session's sharing and a right in the group
/// (`GWHelperUnit::GetGroupRight`) unless the group is public; the
/// super-user sees every group. DefaultTitle names rows without a title.
std::string GetGroupAccess(std::string_view SessionID, std::string_view GroupID, std::string_view DefaultTitle,
                           int32_t Flags);
/// Closes a group or folder session. Closing the primary group closes every
/// group and folder of the session; closing a virtual folder closes its
/// member folders too. True when the id was open; sets no error.
bool CloseGroup(std::string_view GroupSessionID);
/// A result table of groups (error 4 on database failures). EmailAddress
/// empty (or a super-user session with an address without ":"): the
/// session's (or that address's) own groups; for a super-user session whose
/// owner has no group the primary group is made (the empty table is still
/// returned). Otherwise the groups of the account EmailAddress that the
/// session's address may see (a super-user session first becomes the
/// session of the user after ":" in "account:user"); empty with error 1
/// without sharing.
std::string GetGroupList(std::string_view SessionID, std::string_view EmailAddress);
/// Subscribes the session to the primary group of another account, or to
/// one folder of it ("address\path"), under the title SubscribeAs ("~" and
/// the address when empty). Returns the subscription's group id (an
/// existing one when the subscription is open already); empty with error 1
/// without sharing, error 4 otherwise. All groups are opened again after a
/// new subscription.
std::string SubscribeUser(std::string_view SessionID, std::string_view EmailAddress, std::string_view SubscribeAs);
/// Removes the subscriptions that the path Folder (seen from the primary
/// group: a subscription's title, optionally "\" and its link folder) names.
/// Only through the primary group's session id; false when nothing was
/// deleted. Error 5.
bool Unsubscribe(std::string_view GroupSessionID, std::string_view Folder);
/// Inserts (empty GroupID) or edits a group row from URL-query Parameters
/// (`GrpTitle`, `GrpGlobal`, `GrpLink`, `GrpLinkFolder`, `GrpReminderEmail`,
/// `GrpRemindersDisabled`); SessionID may be a group session id, whose group
/// is then edited. Returns the group id; empty with error 2 for anonymous
/// sessions and sessions that do not own the group, error 4 when the
/// statement fails or a group is made public under the title of another
/// public group.
std::string AddGroup(std::string_view SessionID, std::string_view Parameters, std::string_view GroupID);
/// The address of the owner of an open group: the session's own for groups
/// with the owner right. Empty when the id is not open (error 6) or the
/// owner is unknown (error 2).
std::string GetGroupOwnerEmail(std::string_view GroupSessionID);

// -- Folders --

/// The folder list of an open group as a result table (`FDR_ID`,
/// `FDRGRP_ID`, `FDR_PARENT`, `Fdr_Created`, `Fdr_Default`, `FdrType`,
/// `FdrParam`, ... ); for the primary group the folders of the other open
/// groups follow. OtherSelect: extra columns (cleaned). Attr is not used.
/// Empty when the id is not open (error 6) or on a database failure (4).
std::string GetFolderList(std::string_view GroupSessionID, std::string_view OtherSelect, int32_t Attr);
/// A two-line result table "FDR_ID&FDR_PARENT&Fdr_Created&Fdr_Default&
/// FdrType&FdrParam&FdrShared&FdrOwner&" describing an open folder (paths
/// seen from the primary group; `FdrShared` 0 own, 1 public group of another
/// owner, 2 other shared group). With Reload the folder row is read again.
/// Empty when the id is not open.
std::string GetFolderInfo(std::string_view GroupSessionID, bool Reload);
/// Adds the folder path Folder ("\"-joined, seen from the group) of type
/// Type_ with the URL-query Parameters (columns of the folder row). A path
/// "~address\path" of an existing folder of another account subscribes to
/// it instead. False: id not open (6), "Resources" or a reserved or empty
/// name or missing parent (5), no folder-write right (3), a database
/// failure (4).
bool AddFolder(std::string_view GroupSessionID, std::string_view Folder, std::string_view Type_,
               std::string_view Parameters);
/// Deletes the folder path Folder with its subfolders (Attrib bit 0 keeps
/// the rights rows, bit 1 the folder rows, bit 2 deletes items instead of
/// moving them to the trash, bit 3 keeps a Files folder's directory). The
/// root of a subscription (or its linked folder) is unsubscribed instead.
/// False: id not open (6), empty path or not found (5), no folder-delete
/// right (3), a synchronised Files root, a database failure (4).
bool DeleteFolder(std::string_view GroupSessionID, std::string_view Folder, int32_t Attrib);
/// Opens a folder of an open group and returns its folder session id.
/// Folder is a path (seen from the group), several paths joined by line
/// feeds (a virtual folder of those that open), or a special name followed
/// by "#" and a type ("@@DEFAULT@@#C": the default folder of the type;
/// "@@ALL@@", "@@PERSONAL@@", "@@PUBLIC@@", "@@GAL@@": virtual folders;
/// "@@TRASH@@"). With AutoSubscribe a path "~address" opens that account's
/// primary group first ("1" when the path stops at the group). A group
/// session id that is not open comes back unchanged (error 6); failures
/// give empty: empty or missing folder (5), no folder-read right (3), rights
/// not computable (2).
std::string OpenFolder(std::string_view GroupSessionID, std::string_view Folder, bool AutoSubscribe);
/// `CloseGroup`.
bool CloseFolder(std::string_view GroupSessionID);

}  // namespace GWAPIUnit

// ---- Contact operations, tags, attachment lists, time-zone blocks ---------------------

namespace AnsiStringsUnit {
class TAnsiStringList;
}
namespace GWHelperUnit {
class TGWSessionObject;
}

namespace GWAPIUnit {

// Contacts live in `ContactItem` rows of a contacts folder with their
// `ContactLocation` rows (addresses, phones, e-mail and messaging), attribute
// values and attachments (the photo). Every routine takes a folder session id
// ("OpenFolder") first; an id that is not open answers empty (or false) with
// `LastError` 6. `LastError` is set to the code of the step about to be
// attempted: 3 a missing right, 4 a database step, 5 a missing id, 10 a
// failed commit, 12 an item locked by another user. Rights are those of the
// folder session; "owner match" means the contact was created by the
// session's owner or lies in the group of the session's first opened group.
//
// Options (Params) are ";NAME" or ";NAME=value" tokens: ";NOW=" (Unix time to
// store), ";XPARAMS=" (URL-encoded extra update columns, no edit counter),
// ";NOEDITCOUNTER", ";NOTIF=" (text appended to change notices), ";NOGAL",
// ";NORECOVERY" (delete instead of moving to the trash).

/// Stores vCard text (several cards, contacts XML or LDIF as the options
/// select) in the folder: a new contact needs the `Write` right, a given
/// ContactID (replace) the `Modify` right or owner match (else "" and
/// `LastError` 3). The cards are stored by `GWVersitUnit::vCardToGW` in one
/// transaction; the result is the stored contact's id. A failed commit
/// gives "" with `LastError` 10, and every attachment file written for the
/// call is removed again, so that neither rows nor files remain. Never
/// raises.
std::string AddvCard(std::string_view GroupSessionID, std::string_view Item, std::string_view ContactID,
                     std::string_view Params);
/// Inserts (empty ContactID) or updates a `ContactItem` row from the
/// URL-query Parameters; rights as `AddvCard`. Returns the contact id ("" on
/// failure). With empty Parameters and a ContactID it runs the contact's
/// follow-ups only (directory mirror, change notice, the account's own card)
/// and returns ContactID. Runs in the session's transaction. Never raises:
/// an exception gives the result reached so far.
std::string AddContactInfo(std::string_view GroupSessionID, std::string_view Parameters, std::string_view ContactID,
                           std::string_view Params);
/// The contact as text in Format (`GWVersitUnit::GWTovCard`).
std::string GetvCard(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Format);
/// Rewrites the account's instant-messaging card ("vcard.xml" in its IM
/// folder, made when missing) from the stored own card ContactID of the
/// folder session; nothing when the card cannot be read or the account has
/// no mailbox. Reads committed rows: inside a transaction use
/// `GWHelperUnit::TransactionSetvCardToIM`.
void SetvCardToIM(GWHelperUnit::TGWSessionObject& S, std::string_view GroupSessionID, std::string_view ContactID);
/// The contacts of the folder as a result table. Where and OtherSelect are
/// client filters and are vetted (`DBTypes::SanitizeDBSQL`); a refused
/// fragment gives "". Attributes: ";"-separated paging/ordering items.
std::string GetContactList(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                           std::string_view Attributes);
/// As `GetContactList` with the detailed column set.
std::string GetContactDetailList(std::string_view GroupSessionID, std::string_view Where,
                                 std::string_view OtherSelect, std::string_view Attributes);
/// One contact's row as a result table; without the `Admin` right a private
/// or confidential contact only for its owner (else "", `LastError` 3).
/// Parameters "revision_extended=1" adds the column "itmlockown_email".
std::string GetContactInfo(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Parameters);
/// The contact's `ContactLocation` rows as a result table (Where vetted).
std::string GetContactLocations(std::string_view GroupSessionID, std::string_view ContactID, std::string_view Where);
/// Inserts (empty ItemID) or updates a `ContactLocation` row of the contact;
/// needs the `Write` right or owner match (`LastError` 3). Returns the
/// location id, "" on failure.
std::string AddContactLocation(std::string_view GroupSessionID, std::string_view ContactID,
                               std::string_view Parameters, std::string_view ItemID);
/// The item's attribute rows (with their values unless ListOnly); "" and
/// `LastError` 5 for an empty ObjectID.
std::string GetItemAttributes(std::string_view GroupSessionID, std::string_view ObjectID, std::string_view Where,
                              bool ListOnly);
/// Stores an attribute value of the item ("AtrParam", "AtrID", "AtrType"
/// from the URL-query Params); needs the `Write` right or owner match.
/// Returns the attribute id, "" on failure.
std::string AddItemAttribute(std::string_view GroupSessionID, std::string_view ObjectID, std::string_view Value,
                             std::string_view Params);
/// One attribute value for `AddItemAttributes`: type, parameter (plain
/// text, not URL-encoded) and value.
struct TItemAttributeValue {
  std::string Type_;
  std::string Param;
  std::string Value;
};
/// `AddItemAttribute` of each value in turn (a new attribute id each). For
/// a contact the session is creating in its open transaction the session is
/// opened and the right checked once for all of them: nothing between the
/// values can change that answer. Any other item goes value by value.
void AddItemAttributes(std::string_view GroupSessionID, std::string_view ObjectID,
                       const std::vector<TItemAttributeValue>& Values);
/// Deletes a contact (moves it to the trash when deleted items are kept and
/// ";NORECOVERY" is not given). Needs the `Delete` right or owner match;
/// false with `LastError` 5 (no id), 3 (right), 12 (locked by another user)
/// or 4 (database). Unless KeepTables, its attachments, locations,
/// attribute values and tag links go with it, in one transaction.
bool DeleteContact(std::string_view GroupSessionID, std::string_view ContactID, bool KeepTables,
                   std::string_view Params);
/// Deletes one location of the contact, or all with an empty LocationID;
/// needs the `Modify` right or owner match; false with `LastError` 5 for an
/// empty ContactID.
bool DeleteContactLocations(std::string_view GroupSessionID, std::string_view ContactID,
                            std::string_view LocationID);
/// Deletes the contacts of FolderName that match Condition (a client filter,
/// vetted; a refused one deletes nothing and gives false); ItemList names
/// their ids for the attachment store and the notices.
bool DeleteContactsFromWholeFolder(std::string_view GroupSessionID, std::string_view FolderName,
                                   const AnsiStringsUnit::TAnsiStringList& ItemList, bool KeepTables,
                                   std::string_view Params, std::string_view Condition);
/// Deletes the locations of the folder's contacts matching Condition (an
/// already vetted fragment, may be empty), in the session's transaction.
bool DeleteContactsLocationsForWholeFolder(GWHelperUnit::TGWSessionObject& Session, std::string_view GrpID,
                                           std::string_view FolderName, std::string_view Condition);
/// Queues a directory delete of one contact (a list of contacts, with one
/// change notice) when the group is mirrored to the directory.
void LDAPSyncNotify(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex, std::string_view ObjId,
                    std::string_view Params);
void LDAPSyncNotifyList(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex,
                        const AnsiStringsUnit::TAnsiStringList& ObjIdList, std::string_view Params);

// Tags: named labels per group (`Tags`), linked to items (`TagLinks`) and
// mirrored as a comma-separated list in `ItmCategory` / `EvnType`.

enum TagListType : uint8_t { tltList = 0, tltDetail = 1, tltCount = 2 };

/// The tags of the group (group session or Global) or those used by the
/// folder's items, as a result table; Where is a client filter (vetted).
std::string DoGetTagList(std::string_view GroupSessionID, std::string_view Where, std::string_view Attributes,
                         bool Global, TagListType ListType);
/// `DoGetTagList` with `tltList`.
std::string GetTagList(std::string_view GroupSessionID, std::string_view Where, std::string_view Attributes,
                       bool Global);
/// Creates the tag Tag, or renames OldTag to Tag (the id stays, the items'
/// mirror texts follow, linked items are touched, other sessions told).
/// Returns the tag id; "" on failure and for an empty Tag.
std::string AddTag(std::string_view GroupSessionID, std::string_view Tag, std::string_view OldTag,
                   std::string_view Parameters);
/// Replaces the item's tags by the comma-separated Tags (names trimmed,
/// missing tags created) and writes Tags unchanged into the item's mirror
/// column (with Params as its options). True when the old links were
/// removed, or a new link was stored.
bool SetItemTags(std::string_view GroupSessionID, std::string_view ItemID, std::string_view Tags,
                 std::string_view Params);
/// The item's attachment list (`GWAttachments::GetAttachmentObjectList`):
/// only Name when given; RevID a revision or "". "" and `LastError` 5 for an
/// empty ObjectID.
std::string GetAttachmentList(std::string_view GroupSessionID, std::string_view ObjectID, std::string_view Name,
                              std::string_view RevID);
/// The answer of an attachment file request (`GWAttachments::
/// ProcessAttachmentFile`): a path, a URL, "1"/"0" or "".
std::string GetAttachmentPath(std::string_view GroupSessionID, std::string_view ObjectID, std::string_view AttName,
                              std::string_view Params);
/// The VTIMEZONE text (8-bit form) of a time-zone id; an unknown or empty id
/// gives the machine's local time zone.
std::string GetTZIDVTIMEZONE(std::string_view TZID);

}  // namespace GWAPIUnit

// ---- Item operations -------------------------------------------------------------------

#include <memory>
#include <vector>

namespace GWAPIUnit {

// Items of either kind through a folder session: contacts (folder types "C"
// and "L") or events (every other type; a union folder "U" holds both, the
// item's class deciding). Every routine dispatches to the contact or event
// operations by that kind. Deleted items go to the group's "@@trash@@" folder
// when the trash is used (`TrashShouldBeUsed`). `LastError`: 3 a missing
// right, 4 a database step, 5 an unusable session (not a folder session, a
// virtual folder) or an empty target, 7 a target folder that does not exist.

/// The folder's items as a result table: the union listing for a union
/// folder, else the event or contact list (Where and OtherSelect are client
/// filters, vetted by those). "" when the id is not an open folder session.
std::string GetItemList(std::string_view FolderSessID, std::string_view Where, std::string_view OtherSelect,
                        std::string_view Attributes);
/// A new list (owned by the caller) of the item ids of the folder: of the
/// kind FolderType names ("C"/"L" contacts, any other but "U" events), or of
/// every kind for "" and "U". Each row gives `ITM_ID`, or `EVN_ID` when that
/// is empty; empty ids are skipped. Never null (empty on failure).
std::unique_ptr<AnsiStringsUnit::TAnsiStringList> GetItemIdList(std::string_view FolderSessID,
                                                                std::string_view Where,
                                                                std::string_view OtherSelect,
                                                                std::string_view Attributes,
                                                                std::string_view FolderType);
/// A new list (owned by the caller) of the online-meeting ids
/// (`EvnMeetingId`) of the folder's events matching Where. Never null.
std::unique_ptr<AnsiStringsUnit::TAnsiStringList> GetEvnMeetingsList(std::string_view FolderSessID,
                                                                     std::string_view Where);
/// The item as a result table (`GetEventInfo` or `GetContactInfo` by its
/// kind); "" when the id is not an open folder session.
std::string GetItemInfo(std::string_view FolderSessID, std::string_view ItemID, std::string_view Params);
/// Whether deleted items of the folder session entry go to the trash: deleted
/// items are kept (`GroupwareKeepDeletedItems`), Params lacks ";NORECOVERY",
/// the folder is not the trash and not a Files folder mapped to a directory.
/// False for an index out of range.
bool TrashShouldBeUsed(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex, std::string_view Params);
/// Deletes the item ItemID (`DeleteEvent` or `DeleteContact` by its kind,
/// same arguments), or with an empty ItemID empties the folder: refused for
/// a virtual folder (5) and without the `Delete` right (3, nothing deleted).
/// With item locking on, locked items are deleted one by one (items locked
/// by another user stay) and the bulk delete leaves locked items alone.
/// Events (event or union folder) go through `DeleteEventsFromWholeFolder`,
/// contacts (contact or union folder) through `DeleteContactsFromWholeFolder`;
/// for a union folder the contacts' result is the result. Never raises.
bool DeleteItem(std::string_view FolderSessID, std::string_view ItemID, bool KeepTables, std::string_view Params);
/// Moves the item ItemID (or, with an empty ItemID, the folder's items that
/// match Condition, a client filter that is vetted; ItemList, when given,
/// names their ids for the attachment store and the notices) to NewFolder
/// (a path seen from the primary group; "." is the group root, "@@TRASH@@"
/// the trash). The moved rows record their source path (`ItmOriginalFolder`
/// / `EvnOriginalFolder`), with Deleted the time of the move (`Itm_Deleted`
/// / `Evn_Deleted`, Unix seconds), and the new group (`ITMGRP_ID` /
/// `EVNGRP_ID`) when it changes. Needs the `Delete` right on the source (or
/// owner match of the item) and, unless Deleted, the `Write` right on the
/// target (or its owner right). False with `LastError` 5 (no folder session,
/// a virtual folder, empty NewFolder, refused Condition), 3 (right), 7
/// (target folder missing) or 4 (database). Attachments follow when the
/// groups store them apart. Runs in the session's transaction; never raises.
bool MoveItem(std::string_view FolderSessID, std::string_view ItemID, std::string_view NewFolder, bool Deleted,
              const std::vector<std::string>* ItemList, std::string_view Condition);

}  // namespace GWAPIUnit

// ---- Access tickets --------------------------------------------------------------------

namespace GWAPIUnit {

// An access ticket lets a holder without a session of their own reach one
// folder of a group (or one item in it) with the rights the issuer granted:
// the parameters "g=" group id, "f=" folder path, "c=" folder type, "s="
// issuer's owner id, "r=" rights (decimal), "e=" expiry, "i=" item id (each
// URL-encoded, joined by "&"), or for a short ticket "t=" and the id of the
// `Tickets` row that keeps them; then "&k=" and the ticket key. That text is
// compressed (zlib), Base64-encoded and made URL-safe (`SafeBase64`).
//
// The key is the full HMAC-SHA256 (64 lower-case hexadecimal digits) of the
// parameter text, keyed with the ticket secret (`TicketSecret`); while that
// setting is empty, with the server's own secret: the file
// `TicketSecretFileName` in the server root (`CommandUnit::InstallPath`),
// made on first use from the system's random source with mode 0600 (see
// `rtl::ReadOrCreateSecretFile`). No account's password enters the key, so
// a ticket gives nothing to test password guesses against. Without any
// secret (no setting, no server root, a file that cannot be read or made)
// no ticket is issued or read. The expiry "e=" is Unix seconds; "" or "0"
// means none.

/// The ticket secret: a server setting the host sets at start-up; empty
/// means "the server's secret file".
extern std::string TicketSecret;
/// Name of the server's ticket secret file in the server root.
inline constexpr std::string_view TicketSecretFileName = "ticket.key";
/// Longest ticket text read, and longest decoded ticket.
inline constexpr size_t kMaxTicketText = 8192;
inline constexpr size_t kMaxTicketDecoded = 16384;

/// The ticket text for the folder (or group) session: Params is URL-query
/// text with "rights" (a number: a preset 0 to 4 or a bit mask, ANDed with
/// the session's own rights on the folder, so a ticket never grants more
/// than its issuer holds, never the owner right), "expire", "id" and
/// "short" ("1": the parameters are kept in a `Tickets` row, through the
/// session's transaction). "" when the id is not open (`LastError` as the
/// session lookup sets it), for an anonymous session or a session without
/// owner id, without a ticket secret, or when the row cannot be stored.
std::string CreateTicket(std::string_view GroupSessionID, std::string_view Params);
/// The key of the parameter text Ticket: 64 lower-case hexadecimal digits
/// (OldVersion gives the same; no shortened key is made or accepted). ""
/// without a ticket secret.
std::string TicketKey(std::string_view Ticket, bool OldVersion);
/// With Encode every "+", "=", "/" of B64 becomes ".", "_", ","; without,
/// the reverse.
std::string SafeBase64(std::string_view B64, bool Encode);

/// A ticket read and checked.
struct TTicketInfo {
  std::string GroupID, Folder, FolderType, Issuer, Expire, ItemID;
  uint32_t Rights = 0;
  /// The `Tickets` row of a short ticket; "" for a long one.
  std::string RowID;
};
/// Reads a ticket text: it must be at most `kMaxTicketText` characters, in
/// the exact URL-safe Base64 form `CreateTicket` writes, decompress to at
/// most `kMaxTicketDecoded` bytes, name its parameters (a short ticket: an
/// existing `Tickets` row) and carry the key of those parameters (compared
/// in constant time); its expiry must be empty, "0" or a Unix time after
/// Now (Unix seconds). Info := its parameters. False, with Info cleared, on
/// any failure, and then Why (optional) names it: "format", "key",
/// "expired", "unknown".
bool ReadTicket(std::string_view Ticket, int64_t Now, TTicketInfo& Info, std::string* Why = nullptr);
/// Opens an anonymous session for a ticket that `ReadTicket` accepts now
/// (and whose group still exists): one folder session on the ticket's
/// group and folder only, with the ticket's rights, `TicketIssuer` the
/// issuer and `TicketID` the item id. Returns the folder session id; ""
/// when the ticket is refused (nothing is opened).
std::string OpenTicket(std::string_view Ticket);

}  // namespace GWAPIUnit

// ---- Event operations: events, reminders, attendees, recurrences, deletion -----------

namespace GWAPIUnit {

// Events, tasks, notes, journal entries and file items are rows of `Event`
// in folders of the event kind; an event owns its reminders
// (`EventReminder`), its attendees (`EventContact`), its recurrence rule
// (`EventRecurrence`, linked through `EVNRCR_ID`) with the exceptions to it
// (`EventException`), and, for a recurring event, the occurrence rows of
// class "O" that share its recurrence id. An event of another group than
// the folder session's is out of reach (read or written) through it.
// `LastError`: 3 a missing right or a hidden private event, 4 a database
// step, 5 an empty parent id or an event out of reach, 10 a failed commit,
// 12 an event locked by another user. Options as for contacts.

/// The event rows of the folder session matching Where (client filters
/// Where and OtherSelect are vetted; a refused one gives "").
std::string GetEventList(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                         int32_t Flags, std::string_view Attributes);
/// The events of the folder session in Interval, recurring events expanded
/// (every row, `GetAllIntervalEvents`; the visible ones, `GetIntervalEvents`).
std::string GetAllIntervalEvents(std::string_view GroupSessionID, std::string_view Interval, std::string_view Where,
                                 std::string_view OtherSelect);
std::string GetIntervalEvents(std::string_view GroupSessionID, std::string_view Interval, std::string_view Where,
                              std::string_view OtherSelect);
/// One event's row as a result table. Parameters: "use_tzid" (times in the
/// session's zone), "_TZExpDate", "_TZEvnStartTime", "revision_extended"
/// ("1": the column "evnlockown_email"). Without the `Admin` right and
/// without AllItems a private or confidential event only for its owner.
std::string GetEventInfo(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                         bool AllItems);
/// Inserts (empty EventID: `Write`) or updates (`Modify` or owner match)
/// an `Event` row from URL-query Parameters, linked to the recurrence RCRID
/// when given; returns the event id. With empty Parameters (or
/// "forcerevision") the closing call: revision, change notice, reminders.
std::string AddEventInfo(std::string_view GroupSessionID, std::string_view Parameters, std::string_view EventID,
                         std::string_view RCRID, std::string_view Params);
/// Stores vCalendar text in the folder (rights as `AddEventInfo`); the
/// stored event's id, "" with `LastError` 10 when the commit fails.
std::string AddvCalendar(std::string_view GroupSessionID, std::string_view Item, std::string_view EventID,
                         std::string_view Params);

/// Rows of the event's reminders, recurrence, the recurrence's exceptions,
/// attendees as result tables.
std::string GetEventReminders(std::string_view GroupSessionID, std::string_view EventID);
std::string GetEventRecurrence(std::string_view GroupSessionID, std::string_view EventID);
std::string GetEventException(std::string_view GroupSessionID, std::string_view RecurrenceID);
std::string GetEventContacts(std::string_view GroupSessionID, std::string_view EventID);
/// Insert (empty ItemID) or update a row of the event (the recurrence for
/// exceptions); the row id or "". Reminders, attendees, recurrences need
/// `Write` or owner match of the event; an exception `Modify` (with
/// "expEvnID") or `Delete`. A new recurrence replaces the event's old one
/// with its occurrences and exceptions.
std::string AddEventReminder(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                             std::string_view ItemID);
std::string AddEventContact(std::string_view GroupSessionID, std::string_view EventID, std::string_view Parameters,
                            std::string_view ItemID);
std::string AddEventRecurrence(std::string_view GroupSessionID, std::string_view EventID,
                               std::string_view Parameters, std::string_view ItemID);
std::string AddEventException(std::string_view GroupSessionID, std::string_view RecurrenceID,
                              std::string_view Parameters, std::string_view ItemID);
/// Deletes one event (to the trash when it is used and it is not an
/// occurrence) with, unless KeepTables, everything that hangs from it.
/// Needs `Delete` or owner match; locked items only by their holder.
bool DeleteEvent(std::string_view GroupSessionID, std::string_view EventID, bool KeepTables,
                 std::string_view Params);
/// Delete the event's reminders / attendees (all with an empty ID); need
/// `Modify` or owner match.
bool DeleteEventReminders(std::string_view GroupSessionID, std::string_view EventID, std::string_view ID);
bool DeleteEventContacts(std::string_view GroupSessionID, std::string_view EventID, std::string_view ID);
/// Deletes the event's occurrence rows, exceptions and recurrence row and,
/// unless KeepRCRID, its link; `Modify` or owner match.
bool DeleteEventRecurrence(std::string_view GroupSessionID, std::string_view EventID, bool KeepRCRID);
/// Deletes (or moves to the trash unless IsOcc) the events of FolderName
/// that match Condition (a vetted filter); ItemList names their ids.
bool DeleteEventsFromWholeFolder(std::string_view GroupSessionID, std::string_view FolderName,
                                 const AnsiStringsUnit::TAnsiStringList& ItemList, bool KeepTables,
                                 std::string_view Params, std::string_view Condition, bool IsOcc);
/// Folder-wide deletes of the matching events' reminders, attendees and
/// recurrences (Condition vetted, may be empty); no right is checked.
bool DeleteEventRemindersForWholeFolder(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex,
                                        std::string_view GroupID, std::string_view Condition,
                                        std::string_view FolderName);
bool DeleteEventContactsForWholeFolder(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex,
                                       std::string_view GroupID, std::string_view Condition,
                                       std::string_view FolderName);
bool DeleteEventRecurrenceforWholeFolder(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex,
                                         std::string_view GroupID, std::string_view Condition,
                                         std::string_view FolderName);

}  // namespace GWAPIUnit

// ---- Online meetings of events ------------------------------------------------------------

namespace GWAPIUnit {

/// Creates (empty MeetingID) or changes an online meeting from the
/// URL-query Parameters and answers it as URL-query text
/// (`TMeetingItem::ExportAsParams`). The session may be a meeting
/// session. Empty on failure, with the session's `LastError` set to the
/// meeting error code: 103 no session, 102 no parameters, 104 the meeting
/// is not in the conference file, 105 it cannot be stored, 113 only the
/// organizer may change it, or the code of the access check or the item.
std::string AddMeetingInfo(std::string_view SessionID, std::string_view Parameters, std::string_view MeetingID);
/// Deletes the online meeting MeetingID (its desktop session too) and its
/// entry of the conference file. A session that is not the super-user's
/// must be the organizer's. False with `LastError` as `AddMeetingInfo`.
bool DeleteMeeting(std::string_view SessionID, std::string_view MeetingID);
/// The meeting error code of the calling thread's last meeting call (0
/// when it succeeded).
int32_t LastMeetingError();
/// Creates ("create", "1") or deletes ("delete", "0") the online meeting of
/// the event being written; may give a new event its id and add
/// `EvnMeetingId` / `EvnNote` to the parameters. Always true.
bool HandleMeeting(GWHelperUnit::TGWSessionObject& Session, int32_t GroupIndex, std::string& EventID,
                   std::string_view MeetingAction, std::string& Parameters, std::string& XParams);

}  // namespace GWAPIUnit
