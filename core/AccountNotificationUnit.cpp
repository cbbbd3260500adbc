/*
 * Keeps one version stamp per domain, the file time of its domain.cfg, and pairs each advance with
 * a journal row. AccountChanged and DomainChanged both go through SetDomainLastModified and
 * TouchFile first, and only a stamp that was really set is passed on to InsertOneIntoJournal. The
 * reading side is GetDomainLastModified, followed by GetDomainChanges for the interval between two
 * stamps. File times go through SmallFilesCache when one is set and to the disk otherwise, so
 * reads and writes take the same route.
 */
#include "core/AccountNotificationUnit.h"

#include <exception>
#include <mutex>
#include <unordered_map>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/SmallFilesCacheUnit.h"
#include "core/StructureUnit.h"
#include "db/DBUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

namespace AccountNotificationUnit {

using StructureUnit::MailServer;

// Not owned here. Users load it once into a local and test that copy, so a host that changes the
// pointer meanwhile cannot turn a tested pointer into null.
std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> SmallFilesCache{nullptr};
TAccountNotification* globalAccountNotification = nullptr;

namespace {

constexpr std::string_view DomainStampFileName = "domain.cfg";
// rtl date-times count in days, so two seconds are 2/86400 of a day.
constexpr double TwoSeconds = 2.0 / 86400.0;

// Guards only the making and freeing of globalAccountNotification; the class-level routines never
// take it.
std::mutex InstanceLock;

// Whether the name can stand for one folder of the configuration folder.
bool IsFolderName(std::string_view Name) {
  // The name is joined into a path, so anything that would lead to another folder level is refused
  // here. StampFile then returns an empty string, which its callers turn into false or -1.
  if (Name.empty() || Name == "." || Name == "..") return false;
  for (char C : Name)
    if (C == '/' || C == '\\' || C == '\0') return false;
  return true;
}

// The domain's stamp file; empty when the name cannot name a folder.
// Domain folders are lower-case, as the domain module makes them.
std::string StampFile(std::string_view DomainStr) {
  if (!IsFolderName(DomainStr)) return {};
  // No separator is added after ConfigPath, so it must already end in one: "example.com" gives
  // ConfigPath + "example.com/domain.cfg".
  return CommandUnit::ConfigPath + StringUnit::LowerCaseOnWindows(DomainStr) + "/" + std::string(DomainStampFileName);
}

int32_t ReadFileTime(std::string_view FileName) {
  if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load()) return C->GetFileTime(FileName);
  return FileUnit::FileAgeUTF8(FileName, true);
}

bool WriteFileTime(std::string_view FileName, int32_t Stamp) {
  if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load()) {
    // The cache would remember a time for a file that is not there.
    if (C->GetFileTime(FileName) == -1) return false;
    return C->SetFileTime(FileName, Stamp);
  }
  return FileUnit::SetFileTime(FileName, Stamp, true);
}


}  // namespace

bool TAccountNotification::TouchFile(std::string_view FileName, int32_t& NewTimeStamp, int32_t OldTimeStamp) {
  try {
    // A caller's stamp other than 0 wins over the file's time, and the file is then not read at
    // all. For a file at 10:00:00 the steps below give 10:00:02.
    int32_t T = OldTimeStamp != 0 ? OldTimeStamp : ReadFileTime(FileName);
    if (T > 0) {
      double When = 0;
      // A stamp that does not convert becomes 0 and so falls through to the present time below.
      T = rtl::FileDateToDateTime(T, When) ? rtl::DateTimeToFileDate(When + TwoSeconds) : 0;
    }
    // Also reached for a missing file, whose time reads as -1; the write that follows is what
    // fails then.
    if (T < 1) T = rtl::DateTimeToFileDate(rtl::Now());
    if (T < 1 || !WriteFileTime(FileName, T)) return false;
    // Assigned only after the write succeeded, so a caller never sees a stamp the file does not
    // carry.
    NewTimeStamp = T;
    // Follows the write, so a service that drops its entry and reads again finds the new time.
    if (MailServer.IMAPSmallFilesCacheSize > 0)
      if (SmallFilesCacheUnit::TSmallFilesCache* C = SmallFilesCache.load()) C->RemoteInvalidate(FileName);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TAccountNotification::SetDomainLastModified(std::string_view DomainStr, int32_t& NewTimeStamp,
                                                 int32_t OldTimeStamp) {
  const std::string File = StampFile(DomainStr);
  if (File.empty()) return false;
  const bool Result = TouchFile(File, NewTimeStamp, OldTimeStamp);
  // The storage library is told even when TouchFile failed, and an exception from it does not
  // alter the result, which reflects the file alone.
  if (MailServer.Config.EventLog.DBSetting == StructureUnit::dbDB) {
    try {
      if (CommandUnit::DBInit(false) && DBUnit::DBTouchDomain) {
        CommandUnit::TDBLockGuard DBSession;
        DBUnit::DBTouchDomain(DomainStr.substr(0, 255));
      }
    } catch (const std::exception&) {
    }
  }
  return Result;
}

int32_t TAccountNotification::GetDomainLastModified(std::string_view DomainStr) {
  const std::string File = StampFile(DomainStr);
  if (File.empty()) return -1;
  try {
    return ReadFileTime(File);
  } catch (const std::exception&) {
    return -1;
  }
}

bool TAccountNotification::InsertOneIntoJournal(std::string_view DomainStr, std::string_view Alias,
                                                TAccountChangeType Operation, int32_t TimeStamp) {
  try {
    TAccountChangeList List;
    auto Item = std::make_unique<TAccountChangeInfo>();
    Item->ChangeType = Operation;
    Item->Alias = Alias;
    Item->TimeStamp = TimeStamp;
    List.push_back(std::move(Item));
    // The journal gets a pointer to the local list; the list and its item are freed when this
    // routine returns.
    return DirectoryCacheUnit::GlobalDirectoryCache().InsertIntoAccountCacheJournal(DomainStr, &List);
  } catch (const std::exception&) {
    return false;
  }
}

void TAccountNotification::AccountChanged(std::string_view DomainStr, std::string_view Alias,
                                          TAccountChangeType Operation) {
  int32_t Stamp = 0;
  // The stamp comes first because the row must carry it: readers select rows by stamp, so a row
  // without a new stamp would not be found by comparing.
  if (!SetDomainLastModified(DomainStr, Stamp, 0)) return;
  if (!MailServer.DisableAcountChangeJournal) InsertOneIntoJournal(DomainStr, Alias, Operation, Stamp);
}

void TAccountNotification::DomainChanged(std::string_view DomainStr, int32_t OldTimeStamp) {
  int32_t Stamp = 0;
  if (!SetDomainLastModified(DomainStr, Stamp, OldTimeStamp)) return;
  if (!MailServer.DisableAcountChangeJournal) InsertOneIntoJournal(DomainStr, "", accDomainConfigChanged, Stamp);
}

bool TAccountNotification::GetDomainChanges(std::string_view DomainStr, int32_t OldTimeStamp, int32_t NewTimeStamp,
                                            std::unique_ptr<TAccountChangeList>& List, bool& ConfigChanged,
                                            bool& DangerousChanges) {
  // All outputs are reset before anything can fail, so values from an earlier call cannot survive
  // a false result.
  List.reset();
  ConfigChanged = false;
  DangerousChanges = false;
  try {
    std::unique_ptr<TAccountChangeList> Rows;
    if (!DirectoryCacheUnit::GlobalDirectoryCache().GetAccountCacheJournal(DomainStr, OldTimeStamp, NewTimeStamp, Rows) ||
        !Rows)
      return false;
    // Latest first; per alias the change of the highest kind, of equal
    // kinds the one met first (the latest).
    auto Merged = std::make_unique<TAccountChangeList>();
    std::unordered_map<std::string, size_t> Index;  // lower-cased alias -> position in Merged
    // Walking backwards gives latest first only because the journal's rows are taken as oldest
    // first. Rows a/accAdded, b/accPropertyChanged, a/accAliasChanged put a at 0 and b at 1; then
    // a/accAdded (3 > 1) replaces the entry at 0, leaving a/accAdded, b/accPropertyChanged.
    for (auto It = Rows->rbegin(); It != Rows->rend(); ++It) {
      std::unique_ptr<TAccountChangeInfo>& Row = *It;
      if (!Row) continue;
      if (Row->ChangeType == accDomainConfigChanged) {
        ConfigChanged = true;
        continue;
      }
      // Set before merging, so the flag stays even when a change of a higher kind displaces this
      // row from the list.
      if (Row->ChangeType == accPrimaryAliasChanged) DangerousChanges = true;
      const std::string Key = StringUnit::LowerCaseOnWindows(Row->Alias);
      auto Found = Index.find(Key);
      if (Found == Index.end()) {
        Index.emplace(Key, Merged->size());
        Merged->push_back(std::move(Row));
      } else if (Row->ChangeType > (*Merged)[Found->second]->ChangeType) {
        (*Merged)[Found->second] = std::move(Row);
      }
    }
    List = std::move(Merged);
    return true;
  } catch (const std::exception&) {
    List.reset();
    return false;
  }
}

void InitAccountNotificationUnit() {
  // The lock makes the test and the creation one step, so two callers cannot both create an
  // instance.
  std::lock_guard<std::mutex> G(InstanceLock);
  if (!globalAccountNotification) globalAccountNotification = new TAccountNotification;
}

void DoneAccountNotificationUnit() {
  std::lock_guard<std::mutex> G(InstanceLock);
  delete globalAccountNotification;
  globalAccountNotification = nullptr;
}

}  // namespace AccountNotificationUnit
