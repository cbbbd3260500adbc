#pragma once
// AccountUnit: the server's accounts.
//
// Every address the server serves resolves to one account record
// (`StructureUnit::TUserSetting`, 2,848 bytes). In the file storage modes a
// domain's accounts live in ConfigPath + domain + "/users.cfg": a plain
// sequence of records, each scrambled by itself with `CryptData` (table
// position 0 at the record's first byte); the number of accounts is the file
// size divided by 2,848, the index of an account is its position.
//
// This module finds accounts (by address, alias or position), walks a
// domain's accounts with a cursor, derives mailbox folders and applies the
// storage limits, authenticates logins, decides whether an account may use a
// service, and saves account records with everything a change implies.
//
// Passwords of user accounts are stored plain or enciphered ("~#1" + Base64
// of the Blowfish ciphertext, see `CryptPass`); every record read from an
// account file leaves this module with the plain password of a user account.
//
// Paths use "/" (a stored "\" is turned into "/" at use). `MailPath` of the
// configuration record is relative to the server root.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace AccountUnit {

using StructureUnit::TAliasAttribute;
using StructureUnit::TUserInfo;
using StructureUnit::TUserSetting;
using TDateTime = double;

// ---- Constants ---------------------------------------------------------------------

/// Size of one account record in the account file.
inline constexpr int32_t UserSettingSize = 2848;
/// Name of a domain's account file in its configuration folder.
inline constexpr std::string_view AccountFileName = "users.cfg";
/// Prefix of an enciphered stored password, followed by "1" and Base64.
inline constexpr std::string_view CryptPassPrefix = "~#";
/// Longest stored password.
inline constexpr size_t MaxPasswordLength = 127;
/// Delay of a failed authentication and of a login refused by the login
/// policy, in milliseconds.
inline constexpr uint32_t AuthFailureDelayMs = 3000;
inline constexpr uint32_t AuthBlockedDelayMs = 20000;

// ---- Password cipher ---------------------------------------------------------------

/// The account-password key text (a server setting). Its SHA-1 digest keys
/// the Blowfish cipher of `CryptPass`. Passwords enciphered with one key can
/// only be read with the same key. Set it at start-up before any account is
/// read; a change takes effect at the next conversion.
void SetAccountPasswordKey(std::string_view KeyText);
/// The key text in use (the built-in default until the host sets another).
std::string GetAccountPasswordKey();

/// Converts between the plain and the enciphered password form.
/// - Encode false: only when Pass is longer than 2 characters and begins
///   with "~#": characters 4.. are Base64-decoded and deciphered; the result
///   cut to 127 characters replaces Pass. Any failure leaves Pass as it was.
/// - Encode true: only when `MailServer.PasswordEncryption` is on: Pass :=
///   "~#1" + Base64 of the enciphered Pass, cut to 127. Any failure leaves
///   Pass as it was.
/// Each conversion runs under the named lock `tlStandard` and enciphers
/// every password independently. Never raises.
void CryptPass(rtl::TShortString<127>& Pass, bool Encode);

// ---- Account file and lookup -------------------------------------------------------

/// The account file of a domain: ConfigPath + DomainStr + "/users.cfg".
std::string GetAccountFileName(std::string_view DomainStr);

/// The central lookup. Finds the account of UserAddr (address or alias;
/// without "@" the primary domain) in this order: the account caches, the
/// store of the storage mode, every domain (with
/// `Config.Exchange.SearchForAliasInDomains`), then, with Recurrence or
/// TryFind, the domain's postmaster rule, its cluster (Recurrence), its
/// unknown-user forward (TryFind) and the target of an alias domain
/// (Recurrence). Aliases are compared case-insensitively; the record's
/// aliases may be patterns; an alias with the mailbox separator is looked up
/// by its part before the separator.
/// True with User filled (plain password, `TrueDomainIndex` = domain
/// position + 1) and *ssTrueDomain (when given) the domain where it was
/// found. On false User holds whatever the last step left in it.
/// Never raises.
bool GetLocalAccount(std::string_view UserAddr, TUserSetting& User, bool Recurrence,
                     std::string* ssTrueDomain = nullptr, bool TryFind = false);
/// `GetLocalAccount` (Recurrence true, TryFind false) on a scratch record.
bool AccountExists(std::string_view EmailAddr);
/// `GetLocalAccount` (Recurrence true, TryFind false); true only when the
/// account found has the attribute Type_.
bool GetLocalAccountType(std::string_view UserAddr, TUserSetting& User, TAliasAttribute Type_);

/// The number of accounts of the domain (0 when it has no account file, -1
/// only in the database mode when a database error is raised); when above 0
/// the account at Index (0-based, below the count) is read into User. An
/// Index outside the file leaves User unchanged.
int32_t GetAccount(std::string_view DomainStr, TUserSetting& User, int32_t Index);
/// The same; differs from `GetAccount` only in the database mode (-1 when
/// the database is unavailable).
int32_t GetAccountReal(std::string_view DomainStr, TUserSetting& User, int32_t Index);
/// The position of the first account of the domain whose aliases match
/// FAlias, or -1.
int32_t GetAccountIndex(std::string_view DomainStr, std::string_view FAlias);

// ---- Account enumeration -----------------------------------------------------------

/// Opens a cursor on the accounts of FDomain. FQuery (empty for none) is
/// handed to the filter hook `CommandUnit::SearchQueryUser`; FPosition
/// records are skipped first; FMaxCount (0: no limit) caps the records
/// delivered; Cache lets the account list cache serve the walk. True when
/// the cursor is usable (a domain without accounts is usable and delivers
/// nothing); false when the account file exists but cannot be opened (do
/// not call `NextAccount` then). FInfo is reset first (an open file of it is
/// closed).
bool InitAccounts(std::string_view FDomain, TUserInfo& FInfo, std::string_view FQuery = {},
                  int32_t FPosition = 0, bool FShort = false, int32_t FMaxCount = 0, bool Cache = true);
/// Delivers the next record into FInfo.User (plain password, `TrueDomainIndex`
/// set) and returns false; returns true when the walk is finished (and stays
/// finished). With AlreadyDecoded the records are not unscrambled.
bool NextAccount(TUserInfo& FInfo, bool AlreadyDecoded = false);
/// Closes the cursor; harmless in any state. Leaves FInfo.Open false.
void DoneAccounts(TUserInfo& FInfo);
/// Opens the file source of a cursor (used by `InitAccounts`): true with
/// `Open` false when the file does not exist; false when it cannot be
/// opened.
bool InitAccountsFile(std::string_view FileName, std::string_view FDomain, TUserInfo& FInfo,
                      int32_t FPosition);
/// Skips up to FPosition records (cut to `Count`); skipped records do not
/// count against `MaxCount`.
void NextAccountPosition(TUserInfo& FInfo, int32_t FPosition);

/// The number of records a cursor has delivered (those that passed the
/// filter); kept in the cursor's `IndexPtr`.
int32_t DeliveredCount(const TUserInfo& FInfo);

// ---- Mailbox paths, limits and quotas ----------------------------------------------

/// Daily sending counters, the 16-byte content of "limits.dat".
#pragma pack(push, 1)
struct TUserLimit {
  double Date;     ///< day the counters belong to (days since 1899-12-30)
  int32_t Number;  ///< messages counted that day
  int32_t KB;      ///< kilobytes counted that day
};
#pragma pack(pop)
static_assert(sizeof(TUserLimit) == 16);

/// Name of the counter file and of the quota warning stamp.
inline constexpr std::string_view LimitsFileName = "limits.dat";
inline constexpr std::string_view QuotaWarningStampName = "ts_flags.dat";

/// The folder of a mailbox: MailboxPath (separators normalised) appended to
/// the mail root (unless absolute) with a trailing "/"; then the main alias
/// of IMAPBox + "/" when not empty, else "inbox/" when IMAP.
std::string GetUserMailboxPath(std::string_view MailboxPath, bool IMAP = false, std::string_view IMAPBox = {});
/// The default mailbox path of an address relative to the mail root:
/// domain (lower case, the cluster's true domain; primary domain when none)
/// + "/" + alias (reserved device names made safe), + "/" with LastBackSlash.
std::string GetAccountMailboxPath(std::string_view Account, bool LastBackSlash);
/// The mailbox folder of an account record (Account: its address, used for
/// accounts of other kinds whose domain position is unset).
std::string GetAccountFullPath(const TUserSetting& User, std::string_view Account);
/// The mailbox folder of the account of an address (or, with
/// MailboxPathOnly, its stored `MailBoxPath`, empty for other kinds); empty
/// when there is no such account.
std::string GetEmailMailboxPath(std::string_view Account, bool MailboxPathOnly);

/// Reads Path + "limits.dat" into Limit (zeros when its date is not FDate).
/// True when a record was read.
bool GetPathLimit(std::string_view Path, TUserLimit& Limit, TDateTime FDate);
/// Adds Count messages of Volume bytes each to today's counters of the
/// account (and of Domain with `DomainLimits`). Errors are dropped.
void UpdateUserLimits(const TUserSetting& User, std::string_view Domain, int32_t Count, int32_t Volume);
/// True when the mailbox can take Size more bytes (mailbox limit, domain
/// disk quota); may send or withdraw the usage warning unless DontWarn.
/// Never raises.
bool AvailMailBoxSize(const TUserSetting& User, int64_t Size, std::string_view Recipient,
                      std::string DomainStr, bool DontWarn);
/// True when the inbox holds no more messages than `InboxCountLimit`.
bool AvailInboxCount(const TUserSetting& User);
/// Sends (usage at or above the threshold) or withdraws the usage warning.
void CheckWarnMailboxSize(const TUserSetting& FUser, uint32_t FLimit, uint32_t FMailboxSize,
                          std::string_view Recipient);

// ---- Login and service checks ------------------------------------------------------

/// The service a login check is for.
enum TCheckAccountType : uint8_t {
  catSMTP, catPOP3, catIMAP, catIM, catWebClient, catGW, catControl, catFTP, catSIP, catOther,
  catSyncML, catAV, catActiveSync, catWebDAV, catSMS, catOutlookConnector, catDesktop, catArchive,
  catMeeting
};

/// Name of the activity marker file in the mailbox root.
inline constexpr std::string_view ActiveFileName = "active.dat";

/// Whether the account may use the service now (IP restriction, disabled
/// state, validity, access modes, domain login switch and expiry); makes
/// sure the mailbox folder exists and records the login. Accounts of other
/// kinds than users pass at once. Every refusal writes one maintenance-log
/// line: the account's primary address followed by the reason.
bool CheckAccount(const TUserSetting& User, TCheckAccountType CheckType, std::string_view DomainStr,
                  std::string_view RemoteAddress);
/// The service rule of the newer services: the account's own switch (when
/// pUser is given), the domain's switch, and membership of the service's
/// access group. True when no domain record can be had.
bool CheckDomainServiceAccess(const TUserSetting* pUser, std::string_view Domain, TCheckAccountType CheckType,
                              const StructureUnit::TDomainConfig* DomainConfig);
bool CheckDomainServiceAccess(const TUserSetting& User, std::string_view Domain, TCheckAccountType CheckType,
                              const StructureUnit::TDomainConfig* DomainConfig = nullptr);
/// Display name of a service ("SMTP", "VoIP", ...; empty for some).
std::string GetCheckAccountTypeName(TCheckAccountType AccountType);
/// False when the account has expired or has been inactive too long; Reason
/// holds the text(s). Never fails.
bool CheckAccountValidity(const TUserSetting& User, std::string& Reason);
/// With FSet: stamps (creates or truncates) FFile, writing *sContent when
/// given and not empty; returns 0. Without: the age of the file in days
/// (0 when it does not exist or on any failure).
TDateTime SetLastAccountDate(std::string_view FFile, bool FSet, const std::string* sContent = nullptr);
/// Hands an access event to the user-access recorder.
void SetUserAccess(const TUserSetting& User, int32_t AccessType, std::string_view Val);

// ---- Authentication ----------------------------------------------------------------

/// The login mechanism.
enum TAuthenticationType : uint8_t {
  gmPASS, gmMD5, gmCRAMMD5, gmNTLM, gmDIGESTMD5, gmSHA1, gmOTP, gmSYNCMLMD5, gm_Internal_Account
};

/// Whether MailBox (login name or address) and Pass prove an account by the
/// mechanism Auth (Hash: the challenge data). On success User holds the
/// account (plain password) and Domain its domain; on failure User is zeros
/// and, unless NoSleep or in a nested call, the call sleeps 3 s (20 s for
/// an account blocked by the login policy). With Recurrence alias domains
/// and clusters are followed and one authentication line is written (never
/// holding a secret). pLoginBlocked (optional) is set when the login
/// policy blocks the account.
bool AuthenticateUser(TAuthenticationType Auth, std::string_view MailBox, std::string_view Pass,
                      std::string_view Hash, TUserSetting& User, std::string& Domain,
                      std::string_view LocalIP = {}, bool NoSleep = false, bool EmailLogin = false,
                      bool Recurrence = true, bool* pLoginBlocked = nullptr, int32_t RealService = -1,
                      std::string_view RemoteIP = {});
/// The mechanism of a name ("PLAIN", "MD5", "CRAM-MD5", "DIGEST-MD5", "SHA1",
/// "SYNCML-MD5", any case); any other name gives gmPASS.
TAuthenticationType GetStringAuthMethod(std::string_view Method);
/// The login name with "@" restored: without "@" every "%" becomes "@";
/// still without, every "&" and then every "/" becomes "@".
std::string ConvertAUTH(std::string_view Mailbox);
/// Writes the authentication line (by `AuthLogging`).
void LogAuthenticationResult(bool Res, std::string_view ClientIP, const TUserSetting& User,
                             std::string_view Mailbox, int32_t RealService, TAuthenticationType Auth);

/// Digests of the challenge mechanisms (lower-case hexadecimal).
std::string StrMD5Hex(std::string_view Buffer);
std::string SHA1Hex(std::string_view Buffer);
/// The CRAM-MD5 response digest (HMAC-MD5 of Challenge keyed with Password).
std::string CramMD5(std::string_view Password, std::string_view Challenge);

// ---- Saving accounts ---------------------------------------------------------------

/// Names of the marker files of the mailbox root.
inline constexpr std::string_view RespondFileName = "respond.dat";
inline constexpr std::string_view PassChangeFileName = "passchg.dat";

/// Writes one account record into its domain's store at Index (-1, or the
/// number of records: appended as a new account; Index receives the
/// position written), then journals and logs the change and carries out
/// what it implies (renames, marker files, mailbox layout, groups). The
/// caller's User keeps its plain password. With `LDAPShared` the account
/// is mirrored: a new user account added, a changed one modified, and a
/// user account whose record now holds another kind deleted from the
/// directory. False (with a maintenance-log line) for an empty alias list
/// or a failed write.
bool SaveAccount(std::string_view DomainStr, TUserSetting& User, int32_t& Index, std::string_view Who,
                 bool DoNotUpdateADPasswd = false, bool FailIfAdNotUpdated = false);
/// Converts the stored messages of User's mailbox after a change of its
/// layout (OriginalIMAP: it was IMAP and is POP now; else the other way):
/// `MailboxConvertFolderMessages` over all folders, first only looking,
/// then, when there is something to convert, for real. True when there was.
bool UpdateMailbox(const TUserSetting& User, bool OriginalIMAP);
/// Saves by address (a new account when the address has none).
bool SaveAccountEmail(std::string_view Email, TUserSetting& User, std::string_view Who);
/// Moves an account's data (mailbox folder, archive, member files,
/// groupware owner, memberships) from the old address to the new. True.
bool MoveAccountData(std::string_view SourceDomain, std::string_view DestDomain, const TUserSetting& SourceUser,
                     TUserSetting& DestUser);
/// Replaces FOldEmail by FNewEmail in every group and mailing list; true
/// when some member file was changed.
bool RenameMemberInAllGroups(std::string_view FOldEmail, std::string_view FNewEmail);
/// Password expiry: with Get, whether the password has expired (and
/// *pDaysLeft); without, stamps "passchg.dat" (with MakeExpired as expired).
/// False unless `PassExpire` is on and the account's mode is amStandard.
bool ProcessPasswordExpiration(const TUserSetting& User, bool Get, int32_t* pDaysLeft = nullptr,
                               bool MakeExpired = false);

}  // namespace AccountUnit
