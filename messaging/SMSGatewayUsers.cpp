/*
 * Decides who may send short messages and through which gateway, and keeps the count of what each
 * sender has sent. SMSCheckAuthentication searches the users list first, then the mail accounts
 * with their settings files, and hands out a private TSMSUserInfo; after sending, SMSAuthSent
 * books the count. An index of -1 marks a sender counted in statistics files, any other index a
 * position in the list. A published list is never altered: a change builds a new one and swaps the
 * shared pointer, so readers keep a consistent snapshot. SMSUsersListStamp, used under the tlFile
 * lock, tells whether the list on disk has changed.
 */
#include "messaging/SMSGatewayUsers.h"

#include <crypt.h>

#include <cstring>
#include <filesystem>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "messaging/SMSGatewayQueue.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace SMSGateway {

namespace fs = std::filesystem;
using StructureUnit::TUserSetting;

std::shared_ptr<const TSMSUsersList> SMSUsersList = std::make_shared<const TSMSUsersList>();
// The value -1 is also what FileStamp gives for a missing file, so without a file at the start the
// empty list above simply stays.
int64_t SMSUsersListStamp = -1;
// Raised when counts have changed only in memory; SMSSaveUsersList lowers it.
std::atomic<bool> SMSUsersListSave{false};
// Held around each read, change and write of a statistics file, so that counts added at the same
// time are not lost.
std::recursive_mutex SMSStatsCS;

namespace {

/// Guards the pointer `SMSUsersList` (not the list, which is never changed).
std::mutex UsersListPointerCS;

void PutUsersList(std::shared_ptr<const TSMSUsersList> L) {
  std::lock_guard<std::mutex> G(UsersListPointerCS);
  // The former list lives on until the last reader lets go of its snapshot.
  SMSUsersList = std::move(L);
}

std::string UsersFile(std::string_view FName) {
  return FName.empty() ? CommandUnit::ConfigPath + "smsusers.dat" : std::string(FName);
}

/// Modification time in nanoseconds; -1 when missing.
int64_t FileStamp(const std::string& FileName) {
  std::error_code EC;
  const auto T = fs::last_write_time(FileName, EC);
  if (EC) return -1;
  return static_cast<int64_t>(T.time_since_epoch().count());
}

// Zero means "no date" and passes through unchanged. Otherwise the offset is taken off in days: at
// +120 minutes, 12:00 local becomes 10:00 UTC.
int64_t LocalToUnix(double Local) {
  if (Local == 0) return 0;
  return rtl::DateTimeToUnix(Local - rtl::LocalUTCOffsetMinutes(Local) / 1440.0);
}
double UnixToLocal(int64_t Seconds) {
  // Values out of range become 0, the same "no date" that LocalToUnix turns back into 0.
  if (Seconds <= 0 || Seconds >= 253402300800LL) return 0;
  const double UTC = rtl::UnixToDateTime(Seconds);
  return UTC + rtl::UTCOffsetMinutesAt(UTC) / 1440.0;
}

// Reads leading digits and ignores what follows, so "12abc" gives 12. Text without a number and
// values beyond 64 bits throw inside stoll and give 0.
int64_t ToInt(std::string_view S) {
  const std::string T = rtl::Trim(S);
  if (T.empty()) return 0;
  try {
    size_t Used = 0;
    const long long V = std::stoll(T, &Used);
    return V;
  } catch (...) {
    return 0;
  }
}
int32_t ToInt32(std::string_view S) {
  const int64_t V = ToInt(S);
  // Clamps instead of wrapping: 3000000000 becomes 2147483647.
  return V > INT32_MAX ? INT32_MAX : V < INT32_MIN ? INT32_MIN : static_cast<int32_t>(V);
}

// Keeps empty fields, also after a trailing separator: "a;" gives "a" and "". Even an empty S
// gives one empty field, so callers may read element 0 without a test.
std::vector<std::string> Split(std::string_view S, char Sep) {
  std::vector<std::string> R;
  size_t P = 0;
  while (P <= S.size()) {
    size_t E = S.find(Sep, P);
    if (E == std::string_view::npos) E = S.size();
    R.emplace_back(S.substr(P, E - P));
    P = E + 1;
  }
  return R;
}

std::string MonthStr(double D) { return rtl::FormatDateTime("yyyy.mm", D); }

bool ConstantTimeEqual(std::string_view A, std::string_view B) {
  // Seeded with the length difference, because the shorter string is padded with zero bytes below
  // and would otherwise equal one that ends in real zero bytes. The loop has no early exit, so its
  // duration does not show where the first difference lies.
  unsigned char Diff = A.size() == B.size() ? 0 : 1;
  const size_t N = std::max(A.size(), B.size());
  for (size_t I = 0; I < N; ++I) {
    const unsigned char X = I < A.size() ? static_cast<unsigned char>(A[I]) : 0;
    const unsigned char Y = I < B.size() ? static_cast<unsigned char>(B[I]) : 0;
    Diff |= X ^ Y;
  }
  return Diff == 0;
}

// The prefix alone decides whether a stored value is compared through crypt_r or as plain text.
bool IsCryptHash(std::string_view S) {
  for (std::string_view P : {"$y$", "$gy$", "$7$", "$2b$", "$2y$", "$6$", "$5$"})
    if (S.starts_with(P)) return true;
  return false;
}

/// The account's address: main alias + "@" + domain.
std::string AccountAddress(const TUserSetting& User, std::string_view Domain) {
  return StructureUnit::GetMainAlias(User.Alias.View()) + "@" + std::string(Domain);
}

/// Logs in User with Pass for the SMS service: true with the account and
/// its domain.
bool AuthenticateAccount(std::string_view User, std::string_view Pass, TUserSetting& Account, std::string& Domain) {
  // Clearing as raw bytes holds only while TUserSetting stays a flat record with no members that
  // own memory.
  std::memset(static_cast<void*>(&Account), 0, sizeof Account);
  Domain.clear();
  // No sleep after a failure: the check runs under a lock every request
  // takes.
  if (!AccountUnit::AuthenticateUser(AccountUnit::gmPASS, User, Pass, {}, Account, Domain, {}, true, false, true,
                                     nullptr, ServicesFuncUnit::stSMS))
    return false;
  // A correct password is not enough: the account must also pass the check for the SMS service.
  return AccountUnit::CheckAccount(Account, AccountUnit::catSMS, Domain, {});
}

}  // namespace

// ---- Passwords ----------------------------------------------------------------------

std::string SMSHashPassword(std::string_view Plain) {
  char Salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With null and zero for the random bytes the library draws the salt itself, and a count of 0
  // selects the default cost.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, Salt, sizeof Salt)) return {};
  // crypt_data is tens of kilobytes large, so it is kept off the thread's stack.
  auto Data = std::make_unique<crypt_data>();
  std::memset(Data.get(), 0, sizeof(crypt_data));
  const std::string P(Plain);
  const char* H = crypt_r(P.c_str(), Salt, Data.get());
  // crypt_r reports failure either by null or by a string that begins with "*". The caller gets an
  // empty string, which must not be taken for a hash.
  if (!H || H[0] == '*') return {};
  return H;
}

bool SMSPasswordMatches(std::string_view Stored, std::string_view Given) {
  if (IsCryptHash(Stored)) {
    // crypt_r takes a C string and would stop at a NUL, so "abc" followed by a NUL and more text
    // would match the hash of "abc".
    if (Given.find('\0') != std::string_view::npos) return false;
    auto Data = std::make_unique<crypt_data>();
    std::memset(Data.get(), 0, sizeof(crypt_data));
    const std::string S(Stored), G(Given);
    // The stored hash serves as the setting, since it carries the method, cost and salt; the same
    // password then yields the same string.
    const char* H = crypt_r(G.c_str(), S.c_str(), Data.get());
    if (!H || H[0] == '*') return false;
    return ConstantTimeEqual(H, Stored);
  }
  return ConstantTimeEqual(Stored, Given);
}

// ---- TSMSUserInfo -----------------------------------------------------------------------

TSMSUserInfo::TSMSUserInfo(std::string_view MailBoxPath, std::string_view DomainStr)
    : FMailBoxPath(MailBoxPath), FDomainStr(DomainStr) {}

std::unique_ptr<TSMSUserInfo> TSMSUserInfo::CreateFromAuthItemString(std::string_view Str, int Index) {
  auto U = std::make_unique<TSMSUserInfo>();
  U->SetAuthItem(Str, Index);
  return U;
}

std::unique_ptr<TSMSUserInfo> TSMSUserInfo::CreateFromSysAuthItem(const TUserSetting& User, std::string_view DomainStr,
                                                                  bool AnyFile, bool& _Inherited) {
  auto U = std::make_unique<TSMSUserInfo>(GetMailBoxPath(AccountAddress(User, DomainStr)), DomainStr);
  U->SetSysAuthItem(AnyFile, _Inherited);
  return U;
}

// Fills in the counters only; limit, expiry and gateway IDs keep their initial values.
std::unique_ptr<TSMSUserInfo> TSMSUserInfo::CreateStatsOnly(const TUserSetting& User, std::string_view DomainStr) {
  auto U = std::make_unique<TSMSUserInfo>(GetMailBoxPath(AccountAddress(User, DomainStr)), DomainStr);
  U->LoadStats();
  return U;
}

std::unique_ptr<TSMSUserInfo> TSMSUserInfo::CreateDuplicate() const { return std::make_unique<TSMSUserInfo>(*this); }

bool TSMSUserInfo::FileExists(const std::string& FileName) const { return FileUnit::FileExistsUTF8(FileName, true); }

std::string TSMSUserInfo::ReadFromFile(const std::string& FileName) const {
  return SystemUnit::LoadFileToString(FileName, false, true);
}

bool TSMSUserInfo::WriteToFile(const std::string& FileName, std::string_view S) const {
  try {
    return SystemUnit::SaveStringToFile(S, FileName, false, false, true, true);
  } catch (...) {
    return false;
  }
}

std::string TSMSUserInfo::GetMailBoxPath(std::string_view User) {
  std::string P = AccountUnit::GetEmailMailboxPath(User, false);
  // The slash is needed because file names are appended directly. An empty path stays empty, which
  // the file lookups take as "no mailbox".
  if (!P.empty() && P.back() != '/') P += '/';
  return P;
}

std::string TSMSUserInfo::GetAccessModeSettingsFile(bool AnyFile, bool& _Inherited) const {
  return SMSAccessModeGetSettingsFile(FMailBoxPath, FDomainStr, AnyFile, _Inherited);
}

// Writes the ten fields that SetAuthItem reads, in the same order. The text fields are URL-encoded
// so that a colon inside one cannot shift the others: "a:b" is stored as "a%3Ab".
std::string TSMSUserInfo::GetAuthItem() const {
  return MimeUnit::URLEncode(FUser) + ":" + MimeUnit::URLEncode(FPass) + ":" + MimeUnit::URLEncode(FID) + ":" +
         MimeUnit::URLEncode(FDesc) + ":" + std::to_string(FMaxSend) + ":" + std::to_string(FSent) + ":" +
         std::to_string(LocalToUnix(FLastSentDate)) + ":" + std::to_string(FPrevSent) + ":" +
         std::to_string(static_cast<int64_t>(FExpire)) + ":" + (FInActive ? "1" : "0") + ":";
}

void TSMSUserInfo::SetAuthItem(std::string_view Str, int Index) {
  std::vector<std::string> F = Split(rtl::Trim(Str), ':');
  // Short or empty items are padded to ten fields, so whatever is missing reads as empty text or
  // 0.
  F.resize(std::max<size_t>(F.size(), 10));
  FIndex = Index;
  FUser = MimeUnit::URLDecode(F[0], true);
  FPass = MimeUnit::URLDecode(F[1], true);
  FID = MimeUnit::URLDecode(F[2], true);
  FDesc = MimeUnit::URLDecode(F[3], true);
  FMaxSend = ToInt32(F[4]);
  FSent = ToInt32(F[5]);
  FLastSentDate = UnixToLocal(ToInt(F[6]));
  FPrevSent = ToInt32(F[7]);
  const int64_t Expire = ToInt(F[8]);
  // The expiry is a whole day number; anything outside the range becomes 0, which the
  // authentication treats as no expiry.
  FExpire = Expire > 0 && Expire < 3000000 ? static_cast<double>(Expire) : 0;
  FInActive = rtl::Trim(F[9]) == "1";
  // Gateway IDs that name no configured gateway are dropped. A list whose
  // every ID is unknown stays as it is: emptied, it would allow every gateway.
  if (!FID.empty()) {
    // With "gw1;old;gw2" and no gateway named "old", the result is "gw1;gw2".
    std::string Known;
    for (const std::string& ID : Split(FID, ';'))
      if (!ID.empty() && SMSGetGateway(ID) != -1) Known += (Known.empty() ? "" : ";") + ID;
    if (!Known.empty()) FID = Known;
  }
}

void TSMSUserInfo::SetSysAuthItem(bool AnyFile, bool& _Inherited) {
  const std::string File = GetAccessModeSettingsFile(AnyFile, _Inherited);
  const std::string Content = FileExists(File) ? ReadFromFile(File) : std::string();
  // Only the first line holds settings; the rest of the file is ignored.
  const size_t Eol = Content.find_first_of("\r\n");
  SetAuthItem(Eol == std::string::npos ? Content : Content.substr(0, Eol), -1);
  // Must follow SetAuthItem, which also fills the counters from the settings line: the statistics
  // file has the last word on them.
  LoadStats();
  FSettingsFile = File;
}

bool TSMSUserInfo::SaveSettings() const { return SaveSettingsToFile(FSettingsFile); }

bool TSMSUserInfo::SaveSettingsToFile(const std::string& FileName) const {
  // An object without a settings file has nowhere to be saved, and this is reported as failure.
  if (FileName.empty()) return false;
  return WriteToFile(FileName, GetAuthItem());
}

void TSMSUserInfo::CopyInstance(const TSMSUserInfo& S) {
  // Everything is taken over from S except the month to which this object's counters belong.
  const std::string Month = FMonthStr;
  *this = S;
  FMonthStr = Month;
}

// Picks the narrowest level this object knows: mailbox, then domain, then server.
std::string TSMSUserInfo::GetStatsFile() const {
  if (!FMailBoxPath.empty()) return FMailBoxPath + "smsstat.dat";
  if (!FDomainStr.empty()) return CommandUnit::ConfigPath + FDomainStr + "/smsstat.dat";
  return CommandUnit::ConfigPath + "smsstat.dat";
}

void TSMSUserInfo::ReadStatsFromFile(const std::string& FileName) {
  // The line holds sent, previously sent, last sending time and month, separated by semicolons;
  // missing fields read as 0 or empty.
  std::vector<std::string> F = Split(rtl::Trim(ReadFromFile(FileName)), ';');
  F.resize(std::max<size_t>(F.size(), 4));
  FSent = ToInt32(F[0]);
  FPrevSent = ToInt32(F[1]);
  FLastSentDate = UnixToLocal(ToInt(F[2]));
  FMonthStr = rtl::Trim(F[3]);
  // A line without a month gets it from the last sending date, so that the month change can still
  // be noticed.
  if (FMonthStr.empty() && FLastSentDate != 0) FMonthStr = MonthStr(FLastSentDate);
}

bool TSMSUserInfo::WriteStatsToFile(const std::string& FileName) const {
  return WriteToFile(FileName, std::to_string(FSent) + ";" + std::to_string(FPrevSent) + ";" +
                                   std::to_string(LocalToUnix(FLastSentDate)) + ";" + FMonthStr);
}

// Moves the counters on when the calendar month differs from the recorded one, and returns true if
// it did so, which tells LoadStats to write the file. Without a recorded month nothing moves.
bool TSMSUserInfo::ProcessMonthChange() {
  if (FMonthStr.empty()) return false;
  const double Now = rtl::Now();
  const std::string Current = MonthStr(Now);
  if (Current == FMonthStr) return false;
  int Y, M, D;
  rtl::DecodeDate(Now, Y, M, D);
  // Going back by the day of the month plus two always lands near the end of the month before:
  // from 15 March 17 days back, from 1 March three days back, both in late February.
  const std::string Previous = MonthStr(Now - D - 2);
  FPrevSent = FSent;
  FSent = 0;
  // The old count is last month's only if it was recorded last month. Counters from January read
  // in March leave 0 for February.
  if (FMonthStr != Previous) FPrevSent = 0;
  FMonthStr = Current;
  return true;
}

void TSMSUserInfo::UpdateStats(int32_t Count) {
  // Comes first, so that the new count goes to the current month and not to the one just ended.
  ProcessMonthChange();
  FSent += Count;
  FLastSentDate = rtl::Now();
}

void TSMSUserInfo::UpdatePersistentStats(int32_t Count) {
  std::vector<std::string> Files;
  if (!FMailBoxPath.empty()) Files.push_back(FMailBoxPath + "smsstat.dat");
  if (!FDomainStr.empty()) Files.push_back(CommandUnit::ConfigPath + FDomainStr + "/smsstat.dat");
  Files.push_back(CommandUnit::ConfigPath + "smsstat.dat");
  for (const std::string& File : Files) {
    std::lock_guard<std::recursive_mutex> G(SMSStatsCS);
    // Each level has its own totals, so the counters are read from the file in question; those of
    // this object serve only where the file does not exist yet. The work is done on a copy, and
    // this object's own counters stay as they were.
    TSMSUserInfo T(*this);
    if (FileExists(File)) T.ReadStatsFromFile(File);
    T.UpdateStats(Count);
    T.WriteStatsToFile(File);
  }
}

void TSMSUserInfo::LoadStats() {
  const std::string File = GetStatsFile();
  if (!FileExists(File)) {
    bool Inherited = false;
    const std::string Own = GetAccessModeSettingsFile(false, Inherited);
    // A separate object takes the settings line, so that only its three counters are carried over
    // and this object's other settings remain untouched.
    TSMSUserInfo T;
    if (FileExists(Own)) {
      const std::string Content = ReadFromFile(Own);
      const size_t Eol = Content.find_first_of("\r\n");
      T.SetAuthItem(Eol == std::string::npos ? Content : Content.substr(0, Eol), -1);
    }
    FSent = T.FSent;
    FPrevSent = T.FPrevSent;
    FLastSentDate = T.FLastSentDate;
    // Adding zero creates the missing statistics files, which are then read back below like
    // existing ones.
    UpdatePersistentStats(0);
  }
  std::lock_guard<std::recursive_mutex> G(SMSStatsCS);
  ReadStatsFromFile(File);
  // A month change found while reading is written back at once, so that file and object agree.
  if (ProcessMonthChange()) WriteStatsToFile(File);
}

void TSMSUserInfo::ReplaceStats() const {
  std::lock_guard<std::recursive_mutex> G(SMSStatsCS);
  // Overwrites only the narrowest statistics file; the totals of the wider levels are not
  // adjusted.
  WriteStatsToFile(GetStatsFile());
}

bool TSMSUserInfo::PasswordMatches(std::string_view Pass) const { return SMSPasswordMatches(FPass, Pass); }

// ---- The users list ---------------------------------------------------------------------

std::shared_ptr<const TSMSUsersList> SMSGetUsersList() {
  std::lock_guard<std::mutex> G(UsersListPointerCS);
  // Never returns null, so callers can loop over the result without a test.
  return SMSUsersList ? SMSUsersList : std::make_shared<const TSMSUsersList>();
}

bool SMSLoadUsersList(std::string_view FName) {
  const std::string File = UsersFile(FName);
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "SMSGateway_415");
  const int64_t Stamp = FileStamp(File);
  // Returns true only when the list was read anew. A file that is still missing also counts as
  // unchanged, since both stamps are -1.
  if (Stamp == SMSUsersListStamp) return false;
  // The stamp was taken before the file is read, so a write that comes in between shows up as a
  // new stamp at the next call and causes another reload.
  SMSUsersListStamp = Stamp;
  auto L = std::make_shared<TSMSUsersList>();
  const std::string Text = Stamp == -1 ? std::string() : SystemUnit::LoadFileToString(File, false, true);
  int Index = 0;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t E = Text.find('\n', Pos);
    if (E == std::string::npos) E = Text.size();
    const std::string Line = rtl::Trim(std::string_view(Text).substr(Pos, E - Pos));
    Pos = E + 1;
    if (Line.empty()) continue;
    // Index grows only for lines that are kept, so it equals the position in the vector, on which
    // SMSAuthSent relies.
    L->push_back(TSMSUserInfo::CreateFromAuthItemString(Line, Index++));
  }
  PutUsersList(std::move(L));
  return true;
}

bool SMSSaveUsersList(std::string_view FName) {
  const std::string File = UsersFile(FName);
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "SMSGateway_440");
  const auto L = SMSGetUsersList();
  bool Ok;
  if (L->empty()) {
    std::error_code EC;
    // An empty list is saved by removing the file; a file that was already gone is no error.
    fs::remove(File, EC);
    Ok = !EC;
  } else {
    std::string S;
    for (const auto& U : *L) S += U->GetAuthItem() + "\r\n";
    try {
      Ok = SystemUnit::SaveStringToFile(S, File, false, false, true, true);
    } catch (...) {
      Ok = false;
    }
  }
  // Recording the stamp of this write keeps the next SMSLoadUsersList from reading the same list
  // back.
  SMSUsersListStamp = FileStamp(File);
  SMSUsersListSave = false;
  return Ok;
}

std::string SMSAccessModeGetSettingsFile(std::string_view MailBoxPath, std::string_view DomainString, bool AnyFile,
                                         bool& _Inherited) {
  // With AnyFile the search moves from mailbox to domain to server until a file exists. Without it
  // the first level that has a name is returned, whether its file exists or not. If the mailbox
  // has no file but the domain does, two levels were considered and _Inherited becomes true.
  std::string R;
  int Considered = 0;
  const auto Missing = [](const std::string& F) { return !FileUnit::FileExistsUTF8(F, true); };
  if (!MailBoxPath.empty()) {
    R = std::string(MailBoxPath) + "sms.dat";
    ++Considered;
  }
  if (!DomainString.empty() && (R.empty() || (AnyFile && Missing(R)))) {
    R = CommandUnit::ConfigPath + std::string(DomainString) + "/sms.dat";
    ++Considered;
  }
  if (R.empty() || (AnyFile && Missing(R))) {
    R = CommandUnit::ConfigPath + "sms.dat";
    ++Considered;
  }
  _Inherited = Considered > 1;
  return R;
}

namespace {
bool CheckAuthentication(std::string_view User, std::string_view Pass, std::string& ID,
                         std::unique_ptr<TSMSUserInfo>& SMSUser, bool Authenticated) {
  // Done before tlStandard is taken, because the reload takes tlFile itself and the two locks are
  // thus not nested here.
  SMSLoadUsersList({});
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "SMSGateway_551");
  try {
    // The check works on the list as it is now; a reload meanwhile puts a
    // new list in place and leaves this one alone.
    const std::shared_ptr<const TSMSUsersList> List = SMSGetUsersList();
    TUserSetting Account;
    std::string Domain;
    // The login result is remembered, so several group entries and the account check further down
    // cost one login at most.
    int AccountTried = 0;  // 0 not yet, 1 logged in, -1 refused
    const auto LoginAccount = [&]() {
      if (AccountTried == 0) AccountTried = AuthenticateAccount(User, Pass, Account, Domain) ? 1 : -1;
      return AccountTried == 1;
    };
    if (!Authenticated) {
      for (const auto& Entry : *List) {
        // Passed over rather than refused: later entries and the account login are still tried.
        if (Entry->FInActive) continue;
        bool Match = false;
        if (UserGroupsUnit::IsGroupName(Entry->FUser)) {
          if (LoginAccount()) {
            const std::string Group = UserGroupsUnit::GetGroupName(Entry->FUser);
            Match = UserGroupsUnit::CheckAccountSelfMember(Account, Domain, Entry->FUser) ||
                    UserGroupsUnit::IsGroupMember(AccountAddress(Account, Domain), Group, true, nullptr);
          }
        } else {
          Match = Entry->FUser == User && Entry->PasswordMatches(Pass);
        }
        if (Match) {
          // The caller gets its own copy, as the entries of the shared list must not change.
          SMSUser = Entry->CreateDuplicate();
          break;
        }
      }
    }
    if (!SMSUser) {
      bool Found;
      if (Authenticated) {
        // No password is checked on this path and the list is not searched; the account only has
        // to exist locally and be allowed to use the service.
        std::memset(static_cast<void*>(&Account), 0, sizeof Account);
        Domain.clear();
        Found = AccountUnit::GetLocalAccount(User, Account, true, &Domain) &&
                AccountUnit::CheckAccount(Account, AccountUnit::catSMS, Domain, {});
      } else {
        Found = LoginAccount();
      }
      if (!Found) return false;
      bool Inherited = false;
      SMSUser = TSMSUserInfo::CreateFromSysAuthItem(Account, Domain, true, Inherited);
      // The settings may come from a domain or server file, so the user is set to the account's
      // own address whatever that line says.
      SMSUser->FUser = AccountAddress(Account, Domain);
    }
    if (ID.empty()) {
      // Without a requested gateway the first one of the sender's list is used; if the list is
      // empty, ID stays empty.
      ID = Split(SMSUser->FID, ';')[0];
    } else if (!SMSUser->FID.empty()) {
      // A sender with no gateway list skips this test and may name any gateway.
      bool Allowed = false;
      for (const std::string& G : Split(SMSUser->FID, ';'))
        if (!G.empty() && rtl::SameText(G, ID)) Allowed = true;
      if (!Allowed) return false;
    }
    // A limit of 0 means none. With a limit of 100, a sender at 99 passes and one at 100 is
    // refused; the size of the present request is not considered.
    if (SMSUser->FMaxSend > 0 && SMSUser->FSent >= SMSUser->FMaxSend) return false;
    // Compares whole days, so the sender may still send on the expiry day itself.
    if (SMSUser->FExpire > 0 && static_cast<int64_t>(rtl::Date()) > static_cast<int64_t>(SMSUser->FExpire))
      return false;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool SMSCheckAuthentication(std::string_view User, std::string_view Pass, std::string& ID,
                            std::unique_ptr<TSMSUserInfo>& SMSUser, bool Authenticated) {
  SMSUser.reset();
  // The inner check may fill in a gateway before it refuses the sender, so the given value is kept
  // and put back on failure.
  const std::string GivenID = ID;
  if (CheckAuthentication(User, Pass, ID, SMSUser, Authenticated)) return true;
  // A refused sender is handed out to nobody.
  SMSUser.reset();
  ID = GivenID;
  return false;
}

bool SMSAuthSent(TSMSUserInfo& SMSUser, int32_t Count) {
  if (SMSUser.FIndex == -1) {
    {
      // This lock's block ends before the counters are written, which have their own lock.
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "SMSGateway_485");
      // A settings file the administrator never made is not created here.
      try {
        if (SMSUser.FileExists(SMSUser.FSettingsFile)) SMSUser.SaveSettings();
      } catch (...) {
      }
    }
    SMSUser.UpdatePersistentStats(Count);
    return true;
  }
  // Brings the caller's own copy up to date as well; the shared entry is counted separately below.
  SMSUser.UpdateStats(Count);
  // Covers the whole sequence of reading, copying and publishing the list, as two sends at once
  // would otherwise each replace the other's list.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlFile, "SMSGateway_470");
  const auto List = SMSGetUsersList();
  const size_t I = static_cast<size_t>(SMSUser.FIndex);
  // The entry takes the count only while it is still the sender's: a list
  // edited on disk meanwhile may hold another user on that line. The count
  // is added to the entry as it is now, so that two sends of one user at
  // once both count.
  if (I < List->size() && (*List)[I]->FUser == SMSUser.FUser) {
    auto Updated = (*List)[I]->CreateDuplicate();
    Updated->UpdateStats(Count);
    // Copies only the pointers: the new list shares all entries with the old one except the one
    // replaced next.
    auto NewList = std::make_shared<TSMSUsersList>(*List);
    (*NewList)[I] = std::move(Updated);
    PutUsersList(std::move(NewList));
    // The count is only in memory so far; the flag asks for a later save.
    SMSUsersListSave = true;
  }
  return true;
}

}  // namespace SMSGateway
