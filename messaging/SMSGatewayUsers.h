#pragma once
// SMSGateway: who may send short messages, through which gateways and how
// many, and the count of what each sender sent.
//
// Senders are the entries of the SMS users list "smsusers.dat" (named SMS
// users with their own password, or "[group]" entries whose members log
// in with their account password) and the server's accounts allowed the
// SMS service, whose settings come from a "sms.dat" of the mailbox, of the
// domain or of the server. Settings item: ten ":"-terminated fields, user,
// password, gateway IDs (";"), description (the four URL-encoded), most
// messages a month, sent, Unix time of the last send, sent in the previous
// month, expiry day number, inactive.
//
// Passwords: the tools that write the lists store `SMSHashPassword` (a
// salted yescrypt hash, "$y$..."); an item holding a plain password, as
// older files do, is still read and compared in constant time.
//
// The users list is held as a snapshot under shared ownership: a check
// takes the current list and works on it, a reload or an update after a
// send puts a new list in place, so an entry in use is never freed or
// rewritten under a reader.
//
// Statistics of accounts ("smsstat.dat" at the mailbox, domain and server
// level): sent count, previous month's count, Unix time of the last send,
// month "YYYY.MM"; guarded by `SMSStatsCS`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace StructureUnit {
struct TUserSetting;
}

namespace SMSGateway {

class TSMSUserInfo {
 public:
  /// An empty sender of the account with the mailbox path and domain (both
  /// empty for a list entry). `FIndex` -1.
  TSMSUserInfo(std::string_view MailBoxPath = {}, std::string_view DomainStr = {});
  virtual ~TSMSUserInfo() = default;

  /// A list entry read from a settings item at line Index.
  static std::unique_ptr<TSMSUserInfo> CreateFromAuthItemString(std::string_view Str, int Index);
  /// The SMS settings of the account User of domain DomainStr, read from
  /// its effective "sms.dat" (`AnyFile`: the first that exists), with its
  /// statistics.
  static std::unique_ptr<TSMSUserInfo> CreateFromSysAuthItem(const StructureUnit::TUserSetting& User,
                                                             std::string_view DomainStr, bool AnyFile,
                                                             bool& _Inherited);
  /// An account's statistics without its settings.
  static std::unique_ptr<TSMSUserInfo> CreateStatsOnly(const StructureUnit::TUserSetting& User,
                                                       std::string_view DomainStr);

  /// A new object with the same fields.
  virtual std::unique_ptr<TSMSUserInfo> CreateDuplicate() const;
  /// File access of the class (plain files with UTF-8 names).
  virtual bool FileExists(const std::string& FileName) const;
  virtual std::string ReadFromFile(const std::string& FileName) const;
  virtual bool WriteToFile(const std::string& FileName, std::string_view S) const;

  /// The mailbox folder of the account of the address User ("" when none).
  static std::string GetMailBoxPath(std::string_view User);
  std::string GetAccessModeSettingsFile(bool AnyFile, bool& _Inherited) const;
  /// The settings item of the fields (the stored password as it is).
  std::string GetAuthItem() const;
  /// Fields from a settings item; a gateway ID that names no configured
  /// gateway leaves the gateway field empty.
  void SetAuthItem(std::string_view Str, int Index);
  void SetSysAuthItem(bool AnyFile, bool& _Inherited);
  /// Writes the settings item back to `FSettingsFile`.
  bool SaveSettings() const;
  bool SaveSettingsToFile(const std::string& FileName) const;
  /// Every field of SMSUser but `FMonthStr`.
  void CopyInstance(const TSMSUserInfo& SMSUser);

  std::string GetStatsFile() const;
  void ReadStatsFromFile(const std::string& FileName);
  bool WriteStatsToFile(const std::string& FileName) const;
  /// Moves the counters on at a new month (only with `FMonthStr` set);
  /// true when they changed.
  bool ProcessMonthChange();
  void UpdateStats(int32_t Count);
  /// Counts Count sends in the mailbox, domain and server statistics files.
  void UpdatePersistentStats(int32_t Count);
  void LoadStats();
  void ReplaceStats() const;

  /// Whether Pass matches the stored password (hash or plain).
  bool PasswordMatches(std::string_view Pass) const;

  const std::string& SettingsFile() const { return FSettingsFile; }
  const std::string& MailBoxPath() const { return FMailBoxPath; }
  const std::string& DomainStr() const { return FDomainStr; }

  std::string FSettingsFile, FMailBoxPath, FDomainStr;
  bool FInActive = false;
  std::string FUser, FPass, FDesc, FID;
  int32_t FMaxSend = 0;
  double FExpire = 0;  ///< day number, 0 = never
  int32_t FSent = 0, FPrevSent = 0;
  double FLastSentDate = 0;
  std::string FMonthStr;  ///< "YYYY.MM"
  int FIndex = -1;        ///< line in the users list, -1 for an account's settings
};

using TSMSUsersList = std::vector<std::shared_ptr<const TSMSUserInfo>>;

/// The users list (a snapshot: replaced whole, never changed in place).
extern std::shared_ptr<const TSMSUsersList> SMSUsersList;
/// File time of the loaded list file.
extern int64_t SMSUsersListStamp;
/// The list changed and must be written.
extern std::atomic<bool> SMSUsersListSave;
/// Guards every read-modify-write of the statistics files.
extern std::recursive_mutex SMSStatsCS;

/// The current users list (never null).
std::shared_ptr<const TSMSUsersList> SMSGetUsersList();
/// (Re)loads the list file (empty name: the configuration folder's
/// "smsusers.dat") when its time changed; true when it was loaded.
bool SMSLoadUsersList(std::string_view FName = {});
/// Writes the list (an empty list deletes the file).
bool SMSSaveUsersList(std::string_view FName = {});
/// The settings file of an account: mailbox, domain or server "sms.dat".
std::string SMSAccessModeGetSettingsFile(std::string_view MailBoxPath, std::string_view DomainString, bool AnyFile,
                                         bool& _Inherited);
/// Whether User may send (see the module's text): true and SMSUser a new
/// object (the caller's), ID possibly filled with the sender's first
/// gateway. Authenticated skips the password of an account (the caller
/// checked it). False on a failed login, a gateway not allowed, a monthly
/// limit reached or an expired entry.
bool SMSCheckAuthentication(std::string_view User, std::string_view Pass, std::string& ID,
                            std::unique_ptr<TSMSUserInfo>& SMSUser, bool Authenticated);
/// Counts Count sent messages to the sender. Always true.
bool SMSAuthSent(TSMSUserInfo& SMSUser, int32_t Count);

/// A salted yescrypt hash of Plain for the lists ("" when the system
/// cannot make one).
std::string SMSHashPassword(std::string_view Plain);
/// Whether Given matches Stored: a crypt hash ("$y$", "$gy$", "$7$",
/// "$2b$", "$6$", "$5$") by recomputing it, otherwise the plain text; both
/// compared in constant time.
bool SMSPasswordMatches(std::string_view Stored, std::string_view Given);

}  // namespace SMSGateway
