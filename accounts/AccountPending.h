#pragma once
// AccountPending: minimal forms of the services of other modules that the
// account routines (lookup, enumeration, mailbox paths, login checks,
// authentication, saving) call and that have no code of their own yet.
//
// Each declaration carries the real module namespace, name and signature;
// its body is the least that keeps the account routines' contracts (most
// answer "nothing there": no cache, no group, no directory, no groupware).
// When the owning module is written, its declaration replaces the one here
// and the body here is deleted. Nothing in this file is a feature of its
// own.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"

// ---- Stored records (server core) ---------------------------------------------------

namespace StructureUnit {

/// Kind of an access event handed to the user-access recorder.
enum TAccessType : uint8_t { atLastSent, atLastReceived, atLastLogin, atLastPOPIMAPLogin };

}  // namespace StructureUnit

// ---- Server core: addresses, folders, checks ----------------------------------------

namespace CommandUnit {

/// Filter hook of account enumerations with a query: false skips a record.
using TSearchQueryUser = bool (*)(std::string_view Query, StructureUnit::TUserInfo& FInfo);
extern TSearchQueryUser SearchQueryUser;

}  // namespace CommandUnit

// ---- SMTP delivery engine -------------------------------------------------------------

namespace SMTPUnit {

/// True when Alias names the postmaster of the domain: "postmaster", or
/// the main alias of the domain's `Administrator.PostMaster`.
bool IsPostmaster(const StructureUnit::TDomainConfig& DomainConfig, std::string_view Alias, bool CheckExistence);
/// Delivers the welcome message. Minimal form: nothing is delivered.
bool SaveWelcome(std::string_view MessageFile, std::string_view DomainStr, StructureUnit::TUserSetting& User);
/// Moves messages between the POP3 and IMAP layouts. Minimal form: there
/// is never anything to move (false).
bool MailboxConvertFolderMessages(std::string_view MailboxPath, bool OriginalIMAP, bool Check, bool Recursive);
/// The date-time stored in the file (its text), 0 when none.
double GetDateTimeStampFromFile(std::string_view FileName);
/// Stores now in the file, or deletes it with Reset.
void SetDateTimeStampToFile(std::string_view FileName, bool Reset);
/// Sends the mailbox-space warning. Minimal form: the request is counted
/// and remembered (no mail is sent yet).
void WarnMailboxSpace(void* Connection, std::string_view To, std::string_view Recipient);
extern int32_t WarnMailboxSpaceCount;
extern std::string WarnMailboxSpaceLastTo;

}  // namespace SMTPUnit

namespace SpamChallengeResponse {
/// Moves the challenge-response entry of an address. Minimal form: none.
void ChallengeResponseUpdate(std::string_view Email, std::string_view Value, bool Delete);
}  // namespace SpamChallengeResponse

// ---- Mailbox folder services ----------------------------------------------------------

namespace IMAPShared {
/// True when the folder exists.
bool CleverDirectoryExists(std::string_view Path);
}  // namespace IMAPShared

namespace RSSUnit {
/// Applies an account rename to the stored feeds. Minimal form: no feeds.
void UserDomainAction(std::string_view ID1, std::string_view ID2, int32_t Action);
inline constexpr int32_t rssRenameUser = 1;
}  // namespace RSSUnit

// ---- User groups ---------------------------------------------------------------------

namespace UserGroupsUnit {
/// Minimal forms: no group files are read yet, so nobody is a member.
bool IsGroupListMember(std::string_view User, std::string_view List);
std::string GetUserGroups(std::string_view User, bool Lists, bool NoCRLF);
bool AddGroupMember(std::string_view User, std::string_view Group, bool Remove, std::string_view Replace,
                    std::string_view Rights);
bool IsGroupName(std::string_view Member);
std::string GetGroupName(std::string_view Group);
}  // namespace UserGroupsUnit

// ---- LDAP synchronisation ------------------------------------------------------------

namespace LDAPSyncUnit {
/// Minimal forms: no directory is configured.
bool ADChangeUserPassword(std::string_view DomainStr, std::string_view Email, std::string_view Password);
bool ADFindDomain(std::string_view DomainStr);
void LDAPSyncAccount(const StructureUnit::TUserSetting& OldUser, const StructureUnit::TUserSetting& User,
                     std::string_view DomainStr, int32_t Action);
inline constexpr int32_t lstAdd = 0, lstModify = 1, lstDelete = 2;
/// The log procedure every LDAP user hands to the driver. Minimal form:
/// the line goes to the directory-synchronisation log.
void LDAPOnLogEvent(std::string_view Text);
}  // namespace LDAPSyncUnit

namespace LDAPUnit {
using TLDAPOnLog = void (*)(std::string_view Text);
/// Makes sure the directory driver exists. Minimal form: no LDAP library
/// is bound in these programs, so none can be loaded (false).
bool ldap_initlibrary(TLDAPOnLog AOnLog);
}  // namespace LDAPUnit

// ---- External account-synchronisation libraries -------------------------------------

namespace GeneralSyncUnit {
/// True when the library named in AuthModeValue accepts Pass. Minimal
/// form: no library is loaded, nobody is accepted.
bool TSynchronizationLibraries_Authenticate(std::string_view AuthModeValue, std::string_view Pass);
}  // namespace GeneralSyncUnit

// ---- One-time passwords ---------------------------------------------------------------

namespace OTPUnit {
/// Minimal form: no one-time password is accepted.
bool ValidateOTPPassword(std::string_view OTP, std::string_view Password, std::string_view Seed,
                         std::string_view Sequence);
}  // namespace OTPUnit

// ---- Account routines of other parts of this module ----------------------------------

namespace AccountUnit {

/// The groupware counterpart of a group or resource. Minimal form: the
/// groupware is not reachable from here; true (nothing to update).
bool UpdateGroupGroupware(std::string_view DomainStr, const StructureUnit::TUserSetting& User, bool Delete,
                          bool Disable, bool New);

/// The user-access recorder. Minimal form: events are counted, not stored.
class TUserAccess {
 public:
  static TUserAccess& GetInstance();
  void UpdateLastSent(const StructureUnit::TUserSetting& User);
  void UpdateLastReceived(const StructureUnit::TUserSetting& User);
  void UpdateLastLogin(const StructureUnit::TUserSetting& User, std::string_view IP);
  void UpdateLastIMAPPOPLogin(const StructureUnit::TUserSetting& User, std::string_view IP);
  int32_t Events = 0;
};

/// The account list cache and the simple account cache. Minimal form: the
/// hosting service creates them; in these programs they never exist
/// (null), so every lookup reads the store.
class TAccountListCache;
class TSimpleAccountCache;
extern TAccountListCache* AccountCache;
extern TSimpleAccountCache* SimpleAccountCache;

}  // namespace AccountUnit
