/*
 * Records when and from where accounts last sent, received and logged in, and answers questions
 * about it. Updates go into an in-memory cache with one line per primary address, and a background
 * thread passes the cache to a store at intervals, on a flush or when stopped. The store is either
 * one record file per mailbox or the database, chosen from the configuration. Readers merge both
 * sources, with cached values winning over stored ones. The cache and the store pointer are
 * guarded by CS, the single recorder instance by the holder's lock.
 */
#include "accounts/AccountUnitUserAccess.h"

#include <openssl/crypto.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/PendingServices.h"
#include "core/CommandUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace AccountUnit {

using CommandUnit::DoLog;
using StructureUnit::MailServer;

// A replaceable clock: all times recorded here, and the login check that compares them, go through
// this pointer.
TUserAccessNow UserAccessNow = rtl::Now;

namespace {

/// Largest address kept in a file record.
constexpr size_t FileIPLength = 63;

// Zero is the "not set" mark for the times, so a cleared record holds no data rather than old
// dates.
void ZeroData(TUserAccessFileData& Data) { std::memset(static_cast<void*>(&Data), 0, sizeof Data); }

std::string AccessFileOf(std::string_view MailBoxPath) {
  return GetUserMailboxPath(MailBoxPath) + std::string(UserAccessFileName);
}

/// Closes a C file at the end of a scope.
struct TFileCloser {
  void operator()(std::FILE* F) const noexcept {
    if (F) std::fclose(F);
  }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

// Leaves the position at the end of the file, so callers rewind before reading or writing. Gives
// -1 when the length cannot be told.
int64_t FileLength(std::FILE* F) {
  if (std::fseek(F, 0, SEEK_END) != 0) return -1;
  const long N = std::ftell(F);
  return N < 0 ? -1 : static_cast<int64_t>(N);
}

/// Reads up to one record from the start of F into a zeroed Data.
void ReadRecord(std::FILE* F, TUserAccessFileData& Data) {
  ZeroData(Data);
  std::rewind(F);
  const size_t Got = std::fread(&Data, 1, sizeof Data, F);
  (void)Got;  // a shorter file leaves the rest zero
}

/// Rewrites the record of File with Data, merged by Line when given.
/// Raises rtl::Exception when the file cannot be written. Tells the
/// directory cache the change of size.
void WriteRecord(const std::string& File, const TCacheLine* Line, const TUserAccessFileData* Data) {
  TUserAccessFileData Record;
  ZeroData(Record);
  // Stays -1 when the file is newly made, which later decides whether the cache is told a
  // difference or a full size.
  int64_t OldSize = -1;
  // Opens without truncating, because the old record must be read before it is merged and written
  // back.
  TFilePtr F(std::fopen(File.c_str(), "r+b"));
  if (F) {
    OldSize = FileLength(F.get());
    ReadRecord(F.get(), Record);
  } else {
    F.reset(std::fopen(File.c_str(), "w+b"));
    if (!F) throw rtl::Exception("cannot create " + File);
  }
  // A full record replaces what was read, then the line's set fields go on top. With only a Line,
  // fields it lacks keep their values from the file.
  if (Data) Record = *Data;
  if (Line) Line->UpdateFileData(Record);
  std::rewind(F.get());
  if (std::fwrite(&Record, 1, sizeof Record, F.get()) != sizeof Record || std::fflush(F.get()) != 0)
    throw rtl::Exception("cannot write " + File);
  const int64_t NewSize = FileLength(F.get());
  // Ownership is given up before closing, so the result of fclose can be checked and the file is
  // not closed a second time by F.
  std::FILE* Raw = F.release();
  if (std::fclose(Raw) != 0) throw rtl::Exception("cannot close " + File);
  if (NewSize < 0) return;
  // A known file reports only its growth, so rewriting a file that already has full length reports
  // 0; a new file reports its whole size.
  if (OldSize >= 0)
    DirectoryCacheUnit::GlobalDirectoryCache().AddFile(File, NewSize - OldSize, true);
  else
    DirectoryCacheUnit::GlobalDirectoryCache().AddFile(File, NewSize, false);
}

bool LoadFileRecord(std::string_view MailBoxPath, TUserAccessFileData& Data) {
  // Cleared before the first exit, so callers get an empty record along with false.
  ZeroData(Data);
  if (MailBoxPath.empty()) return false;
  TFilePtr F(std::fopen(AccessFileOf(MailBoxPath).c_str(), "rb"));
  if (!F) return false;
  ReadRecord(F.get(), Data);
  return true;
}

// Callbacks of the storage library's store pass.
void CompleteLineCallback(DBUnit::TCacheLine& Line) { TFileSystemStorage::CompleteCacheLine(Line); }
void DeleteFileCallback(DBUnit::TCacheLine& Line) { TFileSystemStorage::DeleteFile(Line.FEmail); }

/// The process's recorder.
struct TInstanceHolder {
  // Guards Instance. The static members of TUserAccess hold it while they use, replace or end the
  // recorder.
  std::mutex Lock;
  ThreadTools::TSafeThreadPtr<TUserAccess> Instance;
  /// At process end the recorder ends without storing, as at close-down.
  ~TInstanceHolder() {
    if (Instance) {
      Instance->Halt();
      Instance.reset();
    }
  }
};
// A static inside a function is built on first use, so it is ready even for calls made during
// start-up of other static objects.
TInstanceHolder& Holder() {
  static TInstanceHolder H;
  return H;
}

}  // namespace

// ---- TCacheLine ------------------------------------------------------------------------

TCacheLine::TCacheLine(const TUserSetting& User) : TCacheLine(User, GetPrimaryEmail(User)) {}

// FEmail is also the key of the line in the cache. The first constructor derives it, while this
// one takes a key already worked out.
TCacheLine::TCacheLine(const TUserSetting& User, std::string Email)
    : FU_ID(static_cast<int32_t>(StructureUnit::Get_U_ID(User))), FEmail(std::move(Email)) {}

void TCacheLine::SetStorageData(std::unique_ptr<rtl::TObject> Data) { FStorageData = std::move(Data); }

bool TCacheLine::IsEverythingSet() const {
  return FLastSent != 0 && FLastReceived != 0 && FLastLogin != 0 && FLastPOPIMAPLogin != 0 && !FLastIP.empty() &&
         !FLastPOPIMAPIP.empty();
}

// Fills gaps only: what the line already holds was recorded after the stored data and must not be
// overwritten by it.
void TCacheLine::UpdateCacheLine(const TUserAccessFileData& Data) {
  if (FLastSent == 0) FLastSent = Data.LastSent;
  if (FLastReceived == 0) FLastReceived = Data.LastReceived;
  if (FLastLogin == 0) FLastLogin = Data.LastLogin;
  if (FLastPOPIMAPLogin == 0) FLastPOPIMAPLogin = Data.LastPOPIMAPLogin;
  if (FLastIP.empty()) FLastIP = Data.LastIP.Str();
  if (FLastPOPIMAPIP.empty()) FLastPOPIMAPIP = Data.LastPOPIMAPIP.Str();
}

// The opposite direction: set fields overwrite the record, unset ones leave it alone. With a
// cached FLastSent of 45000.5 and FLastLogin of 0, the record gets the new sending time and keeps
// its old login time.
void TCacheLine::UpdateFileData(TUserAccessFileData& Data) const {
  if (FLastSent != 0) Data.LastSent = FLastSent;
  if (FLastReceived != 0) Data.LastReceived = FLastReceived;
  if (FLastLogin != 0) Data.LastLogin = FLastLogin;
  if (FLastPOPIMAPLogin != 0) Data.LastPOPIMAPLogin = FLastPOPIMAPLogin;
  // Cut to the 63 characters a file record keeps; the line itself holds the full text.
  if (!FLastIP.empty()) Data.LastIP.Assign(std::string_view(FLastIP).substr(0, FileIPLength));
  if (!FLastPOPIMAPIP.empty()) Data.LastPOPIMAPIP.Assign(std::string_view(FLastPOPIMAPIP).substr(0, FileIPLength));
}

// ---- Stores ----------------------------------------------------------------------------

std::unique_ptr<rtl::TObject> TStorage::GetStorageData(const TUserSetting&) { return nullptr; }

bool TFileSystemStorage::LoadUserAccessData(const TUserSetting& User, TUserAccessFileData& Data) {
  return LoadFileRecord(User.MailBoxPath.View(), Data);
}

// Replaces the whole record with Data, zero fields included, unlike a store pass, which merges.
bool TFileSystemStorage::SaveUserAccessData(const TUserSetting& User, const TUserAccessFileData& Data) {
  if (User.MailBoxPath.Empty()) return false;
  try {
    WriteRecord(AccessFileOf(User.MailBoxPath.View()), nullptr, &Data);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TFileSystemStorage::GetUserInfo(const TUserSetting& User, TUserAccessInfo& Info) {
  TUserAccessFileData D;
  if (!LoadUserAccessData(User, D)) return false;
  Info.LastSent = D.LastSent;
  Info.LastReceived = D.LastReceived;
  Info.LastLogin = D.LastLogin;
  Info.LastIP.Assign(D.LastIP.View());
  return true;
}

bool TFileSystemStorage::GetIMAPPOPLoginInfo(const TUserSetting& User, double& LastIMAPPOPLogin,
                                             std::string& LastIMAPPOPIP) {
  TUserAccessFileData D;
  if (!LoadUserAccessData(User, D)) return false;
  LastIMAPPOPLogin = D.LastPOPIMAPLogin;
  LastIMAPPOPIP = D.LastPOPIMAPIP.Str();
  return true;
}

// The mailbox path is noted while the account record is at hand, so the store pass can find the
// file without looking the account up again.
std::unique_ptr<rtl::TObject> TFileSystemStorage::GetStorageData(const TUserSetting& User) {
  return std::make_unique<TMailboxPathData>(User.MailBoxPath.Str());
}

void TFileSystemStorage::StoreCache(ObjectCollection::THashObjectCollection& Cache) {
  for (rtl::TObject* O = Cache.FindFirst(); O; O = Cache.FindNext()) {
    const auto* Line = static_cast<const TCacheLine*>(O);
    const auto* Path = dynamic_cast<const TMailboxPathData*>(Line->FStorageData.get());
    // A line without a path has no file to go to and is passed over.
    if (!Path || Path->MailBoxPath.empty()) continue;
    const std::string File = AccessFileOf(Path->MailBoxPath);
    // Caught for each line, so one unwritable mailbox does not keep the remaining lines from being
    // stored.
    try {
      WriteRecord(File, Line, nullptr);
    } catch (const std::exception&) {
      DoLog(CommandUnit::ltError, "SYSTEM", "UserAccess - error storing data to " + File, StructureUnit::ltDebug);
    }
  }
}

void TFileSystemStorage::CompleteCacheLine(TCacheLine& Line) {
  // Spares the account lookup and the file read when no gap is left to fill.
  if (Line.IsEverythingSet()) return;
  TUserSetting User;
  std::memset(static_cast<void*>(&User), 0, sizeof User);
  TUserAccessFileData D;
  if (GetLocalAccount(Line.FEmail, User, true) && LoadUserAccessData(User, D)) Line.UpdateCacheLine(D);
  // The looked-up record includes the password. OPENSSL_cleanse is used because a plain memset on
  // a variable about to go out of scope may be optimised away.
  OPENSSL_cleanse(User.Password.Data, sizeof User.Password.Data);
}

void TFileSystemStorage::DeleteFile(std::string_view Email) {
  TUserSetting User;
  std::memset(static_cast<void*>(&User), 0, sizeof User);
  if (GetLocalAccount(Email, User, true) && !User.MailBoxPath.Empty()) {
    const std::string File = AccessFileOf(User.MailBoxPath.View());
    std::error_code EC;
    // Taken before the removal, since the directory cache needs the size of a file that is then
    // gone.
    const auto Size = std::filesystem::file_size(File, EC);
    if (!EC && std::filesystem::remove(File, EC) && !EC)
      DirectoryCacheUnit::GlobalDirectoryCache().DeleteFile(File, static_cast<int64_t>(Size));
  }
  OPENSSL_cleanse(User.Password.Data, sizeof User.Password.Data);
}

bool TDBStorage::GetUserInfo(const TUserSetting& User, TUserAccessInfo& Info) {
  // The database functions are reached through pointers that may be unset; the readers then report
  // that there is no data.
  if (!DBUnit::DBUserAccessGetUserInfo) return false;
  return DBUnit::DBUserAccessGetUserInfo(static_cast<int32_t>(StructureUnit::Get_U_ID(User)), Info);
}

bool TDBStorage::GetIMAPPOPLoginInfo(const TUserSetting& User, double& LastIMAPPOPLogin, std::string& LastIMAPPOPIP) {
  if (!DBUnit::DBUserAccessGetIMAPPOPLogin) return false;
  return DBUnit::DBUserAccessGetIMAPPOPLogin(static_cast<int32_t>(StructureUnit::Get_U_ID(User)), LastIMAPPOPLogin,
                                             LastIMAPPOPIP);
}

bool TDBStorage::LoadUserAccessData(const TUserSetting& User, TUserAccessFileData& Data) {
  ZeroData(Data);
  if (!DBUnit::DBUserAccessGetAllData) return false;
  return DBUnit::DBUserAccessGetAllData(static_cast<int32_t>(StructureUnit::Get_U_ID(User)), Data);
}

void TDBStorage::StoreCache(ObjectCollection::THashObjectCollection& Cache) {
  // Raised instead of ignored, so the caller's handler logs the failed pass.
  if (!DBUnit::DBUserAccessStoreCache)
    throw rtl::Exception("TUserAccess.TDBStorage.StoreCache: DBUserAccessStoreCache=NIL!");
  DBUnit::DBUserAccessStoreCache(&Cache, CompleteLineCallback, DeleteFileCallback);
}

bool TDBStorage::SaveUserAccessData(const TUserSetting& User, const TUserAccessFileData& Data) {
  // Saves one account by way of a store pass over a cache with a single line. The line is new, so
  // UpdateCacheLine copies all of Data into it.
  ObjectCollection::THashObjectCollection Cache;
  auto* Line = new TCacheLine(User);
  Line->UpdateCacheLine(Data);
  Cache.Add(Line->FEmail, Line);
  bool Ok = true;
  try {
    TDBStorage().StoreCache(Cache);
  } catch (const std::exception&) {
    Ok = false;
  }
  // The cache holds a raw pointer to Line, so this call frees it, after success and after a failed
  // store alike.
  Cache.ClearAndFree();
  return Ok;
}

std::unique_ptr<TStorage> CreateUserAccessStorage() {
  // Read when a store is made; a changed setting takes effect only through RecreateStorage or a
  // new instance.
  if (MailServer.Config.EventLog.DBSetting == StructureUnit::dbDB) return std::make_unique<TDBStorage>();
  return std::make_unique<TFileSystemStorage>();
}

// ---- TUserAccess -----------------------------------------------------------------------

TUserAccess::TUserAccess(std::unique_ptr<TStorage> Storage) : TSafeThread(false), FStorage(std::move(Storage)) {}

// Frees lines still waiting without storing them; Finalize has them stored by the thread
// beforehand.
TUserAccess::~TUserAccess() { FWriteCache.ClearAndFree(); }

// Makes the recorder on first use. The reference is returned after the lock is released and is
// valid only until Finalize, HaltInstance or RecreateInstance ends that recorder.
TUserAccess& TUserAccess::GetInstance() {
  TInstanceHolder& H = Holder();
  std::lock_guard<std::mutex> G(H.Lock);
  if (!H.Instance) H.Instance = ThreadTools::MakeSafeThread<TUserAccess>(CreateUserAccessStorage());
  return *H.Instance;
}

bool TUserAccess::Exists() {
  TInstanceHolder& H = Holder();
  std::lock_guard<std::mutex> G(H.Lock);
  return H.Instance != nullptr;
}

void TUserAccess::Finalize() {
  TInstanceHolder& H = Holder();
  std::lock_guard<std::mutex> G(H.Lock);
  if (!H.Instance) return;
  // Stop asks for a last store pass and WaitFor lets it finish before the object is destroyed. The
  // holder's lock is kept meanwhile, so GetInstance cannot hand out the ending recorder.
  H.Instance->Stop();
  H.Instance->WaitFor();
  H.Instance.reset();
}

void TUserAccess::HaltInstance() {
  TInstanceHolder& H = Holder();
  std::lock_guard<std::mutex> G(H.Lock);
  if (!H.Instance) return;
  // Unlike Stop, this ends the thread without a last pass, so lines still in the cache are
  // dropped.
  H.Instance->Halt();
  H.Instance->WaitFor();
  H.Instance.reset();
}

void TUserAccess::RecreateInstance() {
  Finalize();
  GetInstance();
}

void TUserAccess::FlushIfInitialized() {
  TInstanceHolder& H = Holder();
  std::lock_guard<std::mutex> G(H.Lock);
  // Only asks for a pass and does not wait for it, so the data may not be stored yet on return.
  if (H.Instance) H.Instance->Flush();
}

void TUserAccess::RecreateStorage() {
  TInstanceHolder& H = Holder();
  std::lock_guard<std::mutex> G(H.Lock);
  if (H.Instance) H.Instance->RecreateStorageInternal();
}

void TUserAccess::RecreateStorageInternal() {
  std::shared_ptr<TStorage> Old;  // freed after the lock is given up
  {
    std::shared_ptr<TStorage> New = CreateUserAccessStorage();
    rtl::TCriticalSectionScope G(CS);
    try {
      // Waiting lines go to the old store before the swap, because their per-account data was made
      // by it. If this fails, the error is logged and the lines are still cleared below.
      FStorage->StoreCache(FWriteCache);
    } catch (const std::exception& E) {
      DoLog(CommandUnit::ltError, "SYSTEM", E, StructureUnit::ltDebug);
    }
    Old = std::move(FStorage);
    FStorage = std::move(New);
    FWriteCache.ClearAndFree();
  }
}

template <class TStep>
void TUserAccess::UpdateCacheLine(const TUserSetting& User, TStep Step) {
  // The key and the store's per-account data are made before the lock is
  // taken (the store is pinned by its shared reference meanwhile).
  std::shared_ptr<TStorage> Storage;
  {
    rtl::TCriticalSectionScope G(CS);
    Storage = FStorage;
  }
  // Worked out from the account record, so all updates of one account meet in the same line
  // whichever alias was used.
  std::string Key = GetPrimaryEmail(User);
  std::unique_ptr<rtl::TObject> Data = Storage ? Storage->GetStorageData(User) : nullptr;
  rtl::TCriticalSectionScope G(CS);
  auto* Line = static_cast<TCacheLine*>(FWriteCache.Get(Key));
  // Another thread may have added the line before this lock was taken; its storage data then stays
  // and Data is discarded.
  if (!Line) {
    Line = new TCacheLine(User, Key);
    FWriteCache.Add(Key, Line);
    Line->SetStorageData(std::move(Data));
  }
  // Runs under the lock, so a store pass sees the time and the IP of one login together.
  Step(*Line);
}

void TUserAccess::UpdateLastSent(const TUserSetting& User) {
  UpdateCacheLine(User, [](TCacheLine& L) { L.FLastSent = UserAccessNow(); });
}

void TUserAccess::UpdateLastReceived(const TUserSetting& User) {
  UpdateCacheLine(User, [](TCacheLine& L) { L.FLastReceived = UserAccessNow(); });
}

void TUserAccess::UpdateLastLogin(const TUserSetting& User, std::string_view IP) {
  UpdateCacheLine(User, [IP](TCacheLine& L) {
    L.FLastLogin = UserAccessNow();
    // An empty IP leaves the earlier one in place while the time still moves on.
    if (!IP.empty()) L.FLastIP = IP;
  });
}

void TUserAccess::UpdateLastIMAPPOPLogin(const TUserSetting& User, std::string_view IP) {
  UpdateCacheLine(User, [IP](TCacheLine& L) {
    L.FLastPOPIMAPLogin = UserAccessNow();
    if (!IP.empty()) L.FLastPOPIMAPIP = IP;
  });
}

bool TUserAccess::GetUserInfo(const TUserSetting& User, TUserAccessInfo& UserInfo) {
  const std::string Key = GetPrimaryEmail(User);
  rtl::TCriticalSectionScope G(CS);
  const auto* Line = static_cast<const TCacheLine*>(FWriteCache.Get(Key));
  // The store is asked only when the line is missing or incomplete. A failed read then gives
  // false, even if the line holds some values.
  if (!Line || Line->FLastSent == 0 || Line->FLastReceived == 0 || Line->FLastLogin == 0 || Line->FLastIP.empty()) {
    if (!FStorage || !FStorage->GetUserInfo(User, UserInfo)) return false;
  }
  if (Line) {
    // Cached values replace the stored ones one by one, since the cache holds what happened after
    // the last pass.
    if (Line->FLastSent != 0) UserInfo.LastSent = Line->FLastSent;
    if (Line->FLastReceived != 0) UserInfo.LastReceived = Line->FLastReceived;
    if (Line->FLastLogin != 0) UserInfo.LastLogin = Line->FLastLogin;
    if (!Line->FLastIP.empty()) UserInfo.LastIP.Assign(Line->FLastIP);
  }
  return true;
}

bool TUserAccess::WasIMAPPOPLogin(const TUserSetting& User, double Interval, std::string_view IP) {
  const std::string Key = GetPrimaryEmail(User);
  double Last = 0;
  std::string LastIP;
  {
    rtl::TCriticalSectionScope G(CS);
    const auto* Line = static_cast<const TCacheLine*>(FWriteCache.Get(Key));
    if (!Line || Line->FLastPOPIMAPLogin == 0 || Line->FLastPOPIMAPIP.empty()) {
      if (!FStorage || !FStorage->GetIMAPPOPLoginInfo(User, Last, LastIP)) return false;
    }
    if (Line) {
      if (Line->FLastPOPIMAPLogin != 0) Last = Line->FLastPOPIMAPLogin;
      if (!Line->FLastPOPIMAPIP.empty()) LastIP = Line->FLastPOPIMAPIP;
    }
  }
  // Interval is in the clock's own unit. With Last 45000.50 and Interval 0.01, a check at
  // 45000.505 is true and one at 45000.52 is false. The IP must match exactly as well.
  return IP == LastIP && Last + Interval >= UserAccessNow();
}

void TUserAccess::Signal() {
  std::lock_guard<std::mutex> G(FEventLock);
  // Set under the same mutex the waiter uses, so a signal sent before the wait begins is still
  // seen. Several signals before one wake-up count as one.
  FEventSet = true;
  FEventChanged.notify_all();
}

bool TUserAccess::WaitForEvent(uint32_t Ms) {
  std::unique_lock<std::mutex> G(FEventLock);
  // The predicate filters out wake-ups without a signal; false means the time ran out.
  const bool Set = FEventChanged.wait_for(G, std::chrono::milliseconds(Ms), [this] { return FEventSet; });
  FEventSet = false;  // cleared as soon as the wait ends
  return Set;
}

void TUserAccess::Flush() {
  // Set before the signal, so the thread woken by it finds the flag.
  FFlush.store(true);
  Signal();
}

void TUserAccess::Stop() {
  // Clears a pending flush, so the thread takes the wake-up as a request to end.
  FFlush.store(false);
  Signal();
}

void TUserAccess::Halt() {
  FHalt.store(true);
  Signal();
}

void TUserAccess::Execute() {
  for (;;) {
    const bool Signalled = WaitForEvent(UserAccessStoreIntervalMs);
    const bool Flushed = FFlush.exchange(false);
    // Checked before storing, which is what makes Halt leave the cache unwritten.
    if (FHalt.load() || Terminated()) return;
    {
      // Held for the whole pass, so updates and reads wait until the lines are stored and cleared.
      rtl::TCriticalSectionScope G(CS);
      try {
        if (FStorage) FStorage->StoreCache(FWriteCache);
      } catch (const std::exception& E) {
        DoLog(CommandUnit::ltError, "SYSTEM", E, StructureUnit::ltDebug);
      }
      // Also runs after a failed pass: its lines are dropped, not tried again, which keeps the
      // cache from growing while a store is out of order.
      FWriteCache.ClearAndFree();
    }
    FStorePasses.fetch_add(1);
    // A timeout leaves Signalled false and a flush leaves Flushed true, so both go round again.
    if (Signalled && !Flushed) return;  // after Stop: the last pass is made
  }
}

}  // namespace AccountUnit
