/*
 * Decides when a client address is to be tarpitted and remembers it until its time has passed.
 * GeneralProcessTarpit counts an event, in the shared per-address counters or in the caller's own
 * count, and compares it with the limit for its type; AddTarpit and IsTarpit set and query the
 * list itself. The list is exchanged with other processes through LoadTarpit and SaveTarpit, while
 * the counters stay in memory. One critical section guards both collections, and file work takes
 * it before the lock of the file. InitTarpitUnit must run first, or events meant for the shared
 * counters are not counted.
 */
#include "smtp/SMTPUnitTarpit.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "core/SystemSyncObjects.h"
#include "platform/rtl/DateUtils.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitRecord.h"

namespace TarpitUnit {

using StructureUnit::MailServer;

TTarpitClass* GlobalTarpitObject = nullptr;

namespace {

// Serialises InitTarpitUnit and DoneTarpitUnit, so two start-ups at once cannot make two
// instances.
std::mutex InstanceLock;

// A date-time counts days, so minutes are divided by this before they are added to one: 90 minutes
// are 0.0625.
constexpr double MinutesPerDay = 1440.0;
// The suffix of the cross-process lock file beside the storage file and of
// the temporary file a save writes first.
constexpr std::string_view LockSuffix = ".lock";
constexpr std::string_view TempSuffix = ".tmp";

std::string DefaultStorageFile() { return CommandUnit::ConfigPath + std::string(TarpitFileName); }

// The folder part (with its final "/") and the name of a path.
std::pair<std::string, std::string> SplitPath(const std::string& Path) {
  // "/a/b/tarpit.dat" gives "/a/b/" and "tarpit.dat"; a bare name gives an empty folder.
  const std::size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) return {std::string(), Path};
  return {Path.substr(0, Slash + 1), Path.substr(Slash + 1)};
}

// Holds the cross-process lock of a storage file for its lifetime.
class TFileLock {
 public:
  explicit TFileLock(const std::string& StorageFile)
      : FLock(SplitPath(StorageFile).first, SplitPath(StorageFile).second + std::string(LockSuffix),
              "TarpitUnit") {
    // The result is kept so that the destructor leaves the lock only when it was really entered.
    FHeld = FLock.Enter(true);
  }
  ~TFileLock() {
    if (FHeld) FLock.Leave();
  }

 private:
  SystemSyncObjects::TDirectoryLock FLock;
  bool FHeld = false;
};

}  // namespace

// Numbers whole clock minutes: 45000.5 gives 64800720. The slots follow the clock and not the
// first event, so a count may start again seconds after it began.
int32_t MinuteSlot(double Now_) { return static_cast<int32_t>(std::trunc(Now_ * MinutesPerDay)); }

int32_t PeriodSlot(double Now_) {
  const uint32_t Period = MailServer.Config.Ports.TarpittingPeriod;
  // Guards the division below. With a period of 30 minutes, 45000.5 falls into slot 64800720 / 30
  // = 2160024.
  if (Period == 0) return 0;
  return static_cast<int32_t>(std::trunc(Now_ * MinutesPerDay / Period));
}

bool ValidTarpitRecord(const TTarpitRecord& R) {
  // The time must be finite because an entry with NaN or positive infinity would never compare as
  // expired and so would never leave the list.
  return R.IP.Len >= 1 && R.IP.Len <= TarpitKeyLength && std::isfinite(R.Expire);
}

// ---- TTarpitClass --------------------------------------------------------------------

TTarpitClass::TTarpitClass(std::string_view StoragePath_)
    : FStorageFile(StoragePath_.empty() ? DefaultStorageFile() : std::string(StoragePath_)),
      FTarpitList(std::make_unique<ObjectCollection::THashObjectCollection>()),
      FTarpitted(std::make_unique<ObjectCollection::THashObjectCollection>()),
      FLastCleanTime(rtl::Now()) {}

TTarpitClass::~TTarpitClass() { ClearAll(); }

void TTarpitClass::ClearAll() {
  // Drops the counters as well as the list, so a reload with Clear also forgets the events counted
  // so far. Apart from the destructor, callers are expected to hold FCS.
  FTarpitList->ClearAndFree();
  FTarpitted->ClearAndFree();
}

std::string TTarpitClass::StorageFile() {
  rtl::TCriticalSectionScope G(FCS);
  return FStorageFile;
}

int32_t TTarpitClass::TarpittedCount() {
  rtl::TCriticalSectionScope G(FCS);
  return FTarpitted->Count();
}

int32_t TTarpitClass::CounterCount() {
  rtl::TCriticalSectionScope G(FCS);
  return FTarpitList->Count();
}

bool TTarpitClass::AddTarpit(std::string_view IP, char Reason, int32_t Period) {
  if (IP.empty() || MailServer.DoNotTarpitIP) return false;
  if (Period == 0) Period = static_cast<int32_t>(MailServer.Config.Ports.TarpittingPeriod);
  try {
    rtl::TCriticalSectionScope G(FCS);
    auto* Entry = static_cast<TTarpitObject*>(FTarpitted->Get(IP));
    if (!Entry) {
      auto New = std::make_unique<TTarpitObject>();
      Entry = New.get();
      FTarpitted->Add(IP, New.release());
    }
    // The time runs from now and replaces the former one, so a repeated call with a shorter period
    // can also bring the end forward. A period of 30 adds 30 / 1440 of a day.
    Entry->Expire = rtl::Now() + Period / MinutesPerDay;
    Entry->Reason = Reason;
    return true;
  } catch (...) {
    return false;
  }
}

bool TTarpitClass::IsTarpit(std::string_view IP, char& Reason) {
  rtl::TCriticalSectionScope G(FCS);
  auto* Entry = static_cast<TTarpitObject*>(FTarpitted->Get(IP));
  // An expired entry is just passed over here and stays in memory until SaveTarpit frees it.
  // Reason is not touched when the answer is false.
  if (!Entry || Entry->Expire < rtl::Now()) return false;
  Reason = Entry->Reason;
  return true;
}

// Drops addresses whose counters are all out of date; one counter in its current slot keeps the
// whole entry. Runs under the FCS of its caller.
void TTarpitClass::SweepCounters(double Now_) {
  const int32_t Minute = MinuteSlot(Now_), Period = PeriodSlot(Now_);
  for (auto* O = FTarpitList->FindFirst(); O; O = FTarpitList->FindNext()) {
    auto* Entry = static_cast<TTarpitListObject*>(O);
    bool Current = false;
    for (int T = 0; T < TarpitTypeCount; ++T)
      Current |= Entry->Items[T].Validity == (T == ttMinute ? Minute : Period);
    if (!Current) {
      // The entry is taken out at the position of the running search, and its object is then freed
      // by hand.
      FTarpitList->FindDelete();
      delete Entry;
    }
  }
  FLastCleanTime = Now_;
}

bool TTarpitClass::AddTarpitList(std::string_view IP, TTarpitType Type_, int32_t& Value) {
  if (MailServer.Config.Ports.TarpittingPeriod == 0 || Type_ >= TarpitTypeCount) return false;
  const double Now_ = rtl::Now();
  // The slot number stands in for a timer: with a period of 30, three logins in one slot count 1,
  // 2, 3, and the first in the next slot counts 1 again because Validity differs.
  const int32_t Slot = Type_ == ttMinute ? MinuteSlot(Now_) : PeriodSlot(Now_);
  int32_t Count = 0;
  try {
    rtl::TCriticalSectionScope G(FCS);
    auto* Entry = static_cast<TTarpitListObject*>(FTarpitList->Get(IP));
    if (Entry) {
      if (Entry->Items[Type_].Validity == Slot) Count = Entry->Items[Type_].Value;
    } else {
      // Sweeping happens only when a new address arrives. It must come before Add: the new object
      // still has Validity 0 everywhere and would be swept away at once.
      if (Now_ - FLastCleanTime > CounterSweepMinutes / MinutesPerDay) SweepCounters(Now_);
      auto New = std::make_unique<TTarpitListObject>();
      Entry = New.get();
      FTarpitList->Add(IP, New.release());
    }
    Count += 1;
    Entry->Items[Type_].Value = Count;
    Entry->Items[Type_].Validity = Slot;
    Value = Count;
    return true;
  } catch (...) {
    return false;
  }
}

bool TTarpitClass::DecreaseTarpitList(std::string_view IP, TTarpitType Type_) {
  if (Type_ >= TarpitTypeCount) return false;
  if (Type_ == ttMinute && (!MailServer.BlockIPTarpitting || MailServer.BlockIPValue == 0)) return false;
  rtl::TCriticalSectionScope G(FCS);
  if (auto* Entry = static_cast<TTarpitListObject*>(FTarpitList->Get(IP))) Entry->Items[Type_].Value -= 1;
  return true;
}

// Takes no lock itself, so that SaveTarpit can call it while holding both.
void TTarpitClass::LoadTarpitUnlocked(bool Clear) {
  if (Clear) ClearAll();
  std::ifstream F(FStorageFile, std::ios::binary | std::ios::ate);
  if (!F) return;
  const std::streamoff Size = F.tellg();
  if (Size <= 0) return;
  F.seekg(0);
  std::string Image(std::min<std::size_t>(static_cast<std::size_t>(Size), MaxTarpitRecords * sizeof(TTarpitRecord)),
                    '\0');
  F.read(Image.data(), static_cast<std::streamsize>(Image.size()));
  // A file may yield fewer bytes than its size promised; the filler behind them must not be
  // parsed.
  Image.resize(static_cast<std::size_t>(F.gcount()));
  ReadTarpitRecords(Image, [&](std::string_view IP, char Reason, double Expire) {
    auto* Entry = static_cast<TTarpitObject*>(FTarpitted->Get(IP));
    if (!Entry) {
      auto New = std::make_unique<TTarpitObject>();
      Entry = New.get();
      FTarpitted->Add(IP, New.release());
    }
    Entry->Expire = Expire;
    Entry->Reason = Reason;
  });
}

bool TTarpitClass::LoadTarpit(std::string_view Path, bool Clear, bool Lock) {
  try {
    // G is declared before L, so the file lock is released first and the critical section last.
    // The path is stored between the two because the lock file lies beside the new storage file.
    std::unique_ptr<rtl::TCriticalSectionScope> G;
    std::unique_ptr<TFileLock> L;
    if (Lock) G = std::make_unique<rtl::TCriticalSectionScope>(FCS);
    FStorageFile = Path.empty() ? DefaultStorageFile() : std::string(Path);
    if (Lock) L = std::make_unique<TFileLock>(FStorageFile);
    LoadTarpitUnlocked(Clear);
  } catch (...) {
  }
  return true;
}

bool TTarpitClass::SaveTarpit() {
  try {
    rtl::TCriticalSectionScope G(FCS);
    TFileLock L(FStorageFile);
    const double Started = rtl::Now();
    // Merging under the same file lock as the write keeps entries another process saved meanwhile.
    // If the list says 12:30 and the file 12:10 for one address, 12:10 is kept and written.
    LoadTarpitUnlocked(false);

    std::string Image;
    for (auto* O = FTarpitted->FindFirst(); O; O = FTarpitted->FindNext()) {
      auto* Entry = static_cast<TTarpitObject*>(O);
      if (Entry->Expire < Started) {
        FTarpitted->FindDelete();
        delete Entry;
        continue;
      }
      TTarpitRecord R{};
      R.IP.Assign(std::string_view(FTarpitted->FindKey()).substr(0, TarpitKeyLength));
      R.Reason = Entry->Reason;
      R.Expire = Entry->Expire;
      Image.append(reinterpret_cast<const char*>(&R), sizeof R);
    }

    std::error_code EC;
    // An empty list is stored as no file at all; a file that was missing already counts as
    // success.
    if (Image.empty()) {
      std::filesystem::remove(FStorageFile, EC);
      return !std::filesystem::exists(FStorageFile, EC);
    }
    const std::string Temp = FStorageFile + std::string(TempSuffix);
    {
      std::ofstream F(Temp, std::ios::binary | std::ios::trunc);
      if (!F) return false;
      F.write(Image.data(), static_cast<std::streamsize>(Image.size()));
      // Closed before the test because buffered data may fail to reach the disk only at this
      // point.
      F.close();
      if (!F) {
        std::filesystem::remove(Temp, EC);
        return false;
      }
    }
    // The temporary file lies in the same folder, so the rename replaces the old file in one step.
    std::filesystem::rename(Temp, FStorageFile, EC);
    if (EC) {
      std::filesystem::remove(Temp, EC);
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool TTarpitClass::ProcessTarpit(int32_t Param) {
  switch (Param) {
    case 0:
      return LoadTarpit({}, true, true);
    case 1:
      return SaveTarpit();
    default:
      return false;
  }
}

// ---- The instance ---------------------------------------------------------------------

void InitTarpitUnit() {
  std::lock_guard<std::mutex> G(InstanceLock);
  if (!GlobalTarpitObject) GlobalTarpitObject = new TTarpitClass();
}

void DoneTarpitUnit() {
  std::lock_guard<std::mutex> G(InstanceLock);
  delete GlobalTarpitObject;
  GlobalTarpitObject = nullptr;
}

// ---- Bypass and limits ------------------------------------------------------------------------------

bool GeneralCheckTarpitBypass(std::string_view RemoteIP, bool IsLocal) {
  if (IsLocal) return false;
  // A scratch connection that carries just the address, since the bypass check works on a
  // connection. It is reset after the try block, on success and failure alike.
  auto C = SMTPUnit::NewSMTPConnection();
  bool Result = true;
  try {
    C->RemoteAddress.Assign(RemoteIP);
    Result = SMTPUnit::CheckBypassFile(*C, CommandUnit::ConfigPath + std::string(TarpitBypassFileName), "", "");
  } catch (...) {
    // When the check raises, the address counts as not bypassed.
    Result = true;
  }
  SMTPUnit::ResetData(*C, true, true);
  return Result;
}

bool GeneralProcessTarpit(TTarpitType Type_, int32_t& CountValue, std::string_view RemoteAddress, bool SMTP) {
  if (SMTP ? !MailServer.Config.Delivery.Tarpitting : !MailServer.POPIMAPTarpit) return false;
  // Per-minute counting spans connections, so it uses the shared counters whatever
  // TarpittingSessions says. The event is counted before the switch of its type is looked at
  // below.
  if (MailServer.Config.Delivery.TarpittingSessions || Type_ == ttMinute) {
    if (GlobalTarpitObject) GlobalTarpitObject->AddTarpitList(RemoteAddress, Type_, CountValue);
  } else {
    CountValue += 1;
  }
  // Wider than the settings, so that taking 1 off cannot wrap.
  int64_t Limit = 0;
  switch (Type_) {
    case ttRecipient:
      if (MailServer.RecipientTarpitting == 1) return false;
      Limit = MailServer.Config.AutoStart.RecipientTarpittingCount;
      break;
    case ttMinute:
      if (!MailServer.BlockIPTarpitting) return false;
      Limit = MailServer.BlockIPValue;
      break;
    case ttRelaying:
      if (!MailServer.RelayTarpit) return false;
      // With the strict comparison at the end, a setting of 3 gives 2 and trips on the third
      // event; the RSET limit, used as it is, trips on the fourth.
      Limit = int64_t{MailServer.RelayTarpittingCount} - 1;
      break;
    case ttRSET:
      if (!MailServer.TarpitRSET) return false;
      Limit = MailServer.TarpitRSETCount;
      break;
    case ttLogin:
      if (!MailServer.TarpitLogin) return false;
      Limit = int64_t{MailServer.TarpitLoginCount} - 1;
      break;
    default:
      // ttAccount has no limit here: it is counted but never trips.
      return false;
  }
  return Limit != 0 && CountValue > Limit;
}

}  // namespace TarpitUnit
