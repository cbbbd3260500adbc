#pragma once
// MailingListUnit: mailing-list member entries and their rights, the
// database form of a list's member source, the dead-address files, the
// list server's reply texts, and the list run: preparing a list message
// (`SendList`), the day's digest files, the resume journal and the sending
// thread (`TListThread`).
//
// A member entry is one line of a member file or one exported database
// row: address ";" rights ";" fields. Rights are a decimal bit mask (1
// receives normal deliveries, 2 may post, 4 receives the digest; empty or
// 0 is the list's default, and 3 when that is 0 too); fields are
// "&"-joined name=value pairs with URL-encoded values.
//
// Dead-address files (list base + ".rem") and member files are changed
// only under the named lock of class `tlListServer`; a member file is
// rewritten by writing the new file beside it and renaming it over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

namespace SMTPUnit {
struct TSMTPConnection;
class TDedupeObject;
}  // namespace SMTPUnit

namespace MailingListUnit {

// ---- Reply texts of the list server -------------------------------------------------------

inline constexpr std::string_view cLSError = "Unknown list server command: ";
inline constexpr std::string_view cLSListError = "List server command error: ";
inline constexpr std::string_view cLSNoSuchMailingList = "No such mailing list: ";
inline constexpr std::string_view cLSJoin = "User %s has been successfully subscribed to the mailing list: ";
inline constexpr std::string_view cLSConfirm = "User %s [%s] has been added for the confirmation to the mailing list: ";
inline constexpr std::string_view cLSConfirmA =
    "Please reply to this message so the user can be subscribed/unsubscribed to/from the mailing list.";
inline constexpr std::string_view cLSLeave = "User %s has been successfully unsubscribed from the mailing list: ";
inline constexpr std::string_view cLSChangedModeTo =
    "User %s has been successfully changed to %s in the the mailing list: ";
inline constexpr std::string_view cLSNoLeave = "User %s was not found in the mailing list: ";
inline constexpr std::string_view cLSAlready = "User %s is already subscribed to the mailing list: ";
inline constexpr std::string_view cLSMaxMembers =
    "User %s cannot be subscribed to the mailing list: %s. Max number of members exceeded.";
inline constexpr std::string_view cLSRights = "You do not have the sufficient rights to perform the command: ";
inline constexpr std::string_view cLSPassword = "Incorrect password";
inline constexpr std::string_view cLSNotAllowed = "User %s is not an allowed subscriber for the mailing list: ";
inline constexpr std::string_view cLSNotPossible =
    "It is not possible to subscribe or unsubscribe anybody for the mailing list: ";
inline constexpr std::string_view cLSListServer = "List server report: ";
inline constexpr std::string_view cLSBLWLUpdated = "Rules for %s were successfully updated with email: %s";
inline constexpr std::string_view lsAddress = "Recipient: ";
inline constexpr std::string_view lsAllRecipients = "All members of the mailing list: ";
inline constexpr std::string_view lsAllRecipientsTotal = "Members total: ";
inline constexpr std::string_view lsAllLists = "All public mailing lists served by this list server: ";
inline constexpr std::string_view lsAllWhich = "List of all subscribed mailing lists for: ";
inline constexpr std::string_view lsMaxMembers = "Mailing list %s exceeds the max number of members (%d)";
inline constexpr std::string_view clsMessageDailyList = "Daily messages from mailing list %s: ";
inline constexpr std::string_view clsMessages = "%d Messages: ";
inline constexpr std::string_view clsMessageItem = "#%d";
inline constexpr std::string_view stDigestList = "Digest list: ";

// ---- Member entries --------------------------------------------------------------------------

/// Rights := the second ";" item of Item, trimmed; Item := the main alias of
/// its first item, trimmed, normalised by `MimeUnit::ValidateEmail`
/// (without brackets) when FValidate.
void GetListItem(std::string& Item, std::string& Rights, bool FValidate);
/// The number in the trimmed Param; 0 gives Default; still 0 gives 3.
uint32_t GetListRights(std::string_view Param, uint32_t Default);
/// Whether GetListRights(Param, Default) and Val share a bit.
bool ListRights(std::string_view Param, uint32_t Val, uint32_t Default);
/// Val in decimal, or empty when Val equals Default (a Default of 0 counts
/// as 3): default rights are stored as an empty item.
std::string GetListRightsString(uint32_t Val, uint32_t Default);

/// Splits a database list source "a,b,c,query;d,e,f": Connection := a, b,
/// c, d, e and f trimmed and joined by ";"; Query := the fourth "," item of
/// the first part and everything after it, trimmed; VListFile keeps its
/// first ";" part.
void GetListFileDB(std::string& VListFile, std::string& Connection, std::string& Query);
/// The folder of a list's own mailbox: the mail store + DomainStr + "/" +
/// main alias of Alias + "/".
std::string GetListMailboxPath(std::string_view DomainStr, std::string_view Alias);
/// The dead-address base of a database list: its mailbox folder +
/// "deadaddresses".
std::string GetODBCRemoveListFile(std::string_view DomainStr, std::string_view Alias);

// ---- Dead addresses --------------------------------------------------------------------------

/// Appends the dead addresses (Recipient, or the record's recipient list
/// when empty) to the ".rem" file of the list the message came from (the
/// record's `RemoveAddressFile`), one normalised address a line. False when
/// the message came from no such list or nothing could be written.
bool AddListDeadAddress(SMTPUnit::TSMTPConnection& SMTPConnection, std::string& Recipient);
/// Removes the addresses recorded in ListFile + ".rem" from the list and
/// deletes that file: from the member file ListFile (written anew beside it
/// and renamed over it; whole addresses compared, any case), or with ODBC
/// from the database list whose source is DBSource (`GetListFileDB` form)
/// through the storage library. Never raises.
void RemoveListDeadAddress(std::string_view ListFile, bool ODBC, std::string_view DBSource = {});

// ---- The list run ----------------------------------------------------------------------------

/// Prepares a message accepted for the list FUser (headers, subject prefix,
/// extra headers, header and footer, digest files) and starts its run. The
/// record's `FileName` ends at the prepared copy, which the caller deletes.
/// True when the run started (or the message was stored in the list's
/// group mailbox); false leaves the message for the caller to keep.
bool SendList(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string& DomainStr);
/// Appends the message FileName to the day's digest files of the list.
void CreateDigestFiles(std::string_view FileName, StructureUnit::TUserSetting& User, std::string_view Domain);

/// Copies the message into "_mailinglists/" of the incoming folder and
/// writes the journal beside it; JournalFile is the journal's path, empty
/// when either failed (logged). FS is the member source text kept in the
/// journal: never a database connection (the resumer reads that from the
/// list account named by "useremail").
void CreateMailingListJournal(SMTPUnit::TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                              std::string_view FS, std::string_view DomainStr, std::string& JournalFile);
/// Appends one delivered batch (its recipient list) to the journal; true
/// also when there is no journal.
bool UpdateMailinglistJournal(std::string_view JournalFile, std::string_view Email);
/// Deletes the journal and its message copy (the journal name without
/// ".journal").
void DeleteMailinglistJournal(std::string_view JournalMailFile);
/// The journal text split into its items, values URL-decoded ("processed"
/// holds the served recipients joined by ";"). False for a text that is
/// not a journal.
struct TMailingListJournal {
  std::string MailFile, From, FS, DomainStr, UserEmail, MsgID, DedupeData, Processed;
  uint32_t RecurseCount = 0, IsSpam = 0, IsLocalIP = 0;
};
bool ParseMailingListJournal(std::string_view Text, TMailingListJournal& Journal);

// ---- Personalisation -----------------------------------------------------------------------

/// Placeholder names of a message text: every trimmed name between "{{"
/// and "}}" on a line, in order (names may repeat).
std::vector<std::string> GetFileFieldNames(std::string_view Text);
/// The value of placeholder Name in a member's field text ("&" + fields +
/// "&"): after the first "&" + Name + "=" (any case) up to the next "&",
/// URL-decoded, line breaks turned into blanks. None for a name holding
/// "%%": posted text is never expanded as server variables.
std::string GetFieldValue(std::string_view Fields, std::string_view Name);
/// Text with every placeholder of Names written "{{name}}" (any case)
/// replaced by its value, on lines that hold "{{" and "}}"; others stay.
std::string SetFieldValues(std::string_view Text, const std::vector<std::string>& Names, std::string_view Fields);

/// Tells the list owner that the list has more members than allowed.
void SendListMembersExceed(StructureUnit::TUserSetting& Account, std::string_view DomainStr,
                           SMTPUnit::TSMTPConnection* P);

/// Arguments of one run of the sending thread.
struct TListRunArgs {
  std::string FileName;  ///< the run's private message copy (deleted at the normal end)
  std::string From;      ///< envelope sender of the list message
  std::string ListFile;  ///< member file path, or the database list source
  std::string DomainStr;
  int32_t Recurse = 0;
  StructureUnit::TUserSetting User{};
  bool IsSpam = false, Digest = false, BypassRights = false;
  std::string OriginalMsgID;
  SMTPUnit::TDedupeObject* DedupeObject = nullptr;
  bool IsLocalIP = false;
  std::string JournalFile, Processed, PreparedTo;
};
/// Starts a sending thread for Args (`TListThread`). The thread is held by
/// the unit and joined at close-down (`DoneMailingListUnit`). False when it
/// could not be started (logged); the caller then keeps the message.
bool StartListThread(TListRunArgs Args);
/// Waits until every running list thread has ended. With Stop they are
/// asked to stop first: a stopped run ends after its current batch and
/// keeps its journal and message copy for a resume.
void WaitListThreads(bool Stop);
/// Close-down: stops and joins the running list threads.
void DoneMailingListUnit();

}  // namespace MailingListUnit
