#pragma once
// The user access recorder of AccountUnit: per account, when mail was last
// sent and received, when the account last logged in and from which
// address, and when and from where it last logged in over POP3 or IMAP.
//
// Events are kept in a write cache in memory; the recorder's own thread
// stores the cache every 5 seconds (at once after `Flush`) into one of two
// stores: the 160-byte file "useraccess.dat" in each account's mailbox
// folder (`StructureUnit::TUserAccessFileData`, no header, not scrambled),
// or the storage library's user database (storage mode `dbDB`). Readers see
// the cached values merged over the stored ones.
//
// The process has one recorder, made on first use (`GetInstance`). Events
// cost one hash lookup under the recorder's lock; every account's store is
// written at most once per pass, whatever the event rate.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/ThreadTools.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SyncObjs.h"

namespace AccountUnit {

using StructureUnit::TUserAccessFileData;
using StructureUnit::TUserSetting;

/// Name of the file store's file in a mailbox folder.
inline constexpr std::string_view UserAccessFileName = "useraccess.dat";
/// Longest wait of the writer thread between two store passes.
inline constexpr uint32_t UserAccessStoreIntervalMs = 5000;

/// Source of the current time of the recorder (days since 1899-12-30);
/// `rtl::Now` unless a test puts its own clock in.
using TUserAccessNow = double (*)();
extern TUserAccessNow UserAccessNow;

/// Result of a last-access query.
struct TUserAccessInfo {
  double LastSent = 0;
  double LastReceived = 0;
  double LastLogin = 0;
  rtl::TShortString<255> LastIP{};
};

/// Pending data of one account in the write cache. Dates 0 and empty
/// addresses are "not set in this cache period".
class TCacheLine : public rtl::TObject {
 public:
  /// Dates 0, addresses empty, `FU_ID` and `FEmail` (primary address) of User.
  explicit TCacheLine(const TUserSetting& User);
  /// The same with the primary address already known.
  TCacheLine(const TUserSetting& User, std::string Email);
  /// Attaches the store's data of the account (the line owns it; the one
  /// attached before is freed).
  void SetStorageData(std::unique_ptr<rtl::TObject> Data);
  /// All four dates set and both addresses non-empty.
  bool IsEverythingSet() const;
  /// Fills every date that is 0 and every address that is empty from Data.
  void UpdateCacheLine(const TUserAccessFileData& Data);
  /// Writes every set date and every non-empty address (cut to 63
  /// characters) into Data; the other fields of Data stay.
  void UpdateFileData(TUserAccessFileData& Data) const;

  int32_t FU_ID = 0;
  std::unique_ptr<rtl::TObject> FStorageData;
  std::string FEmail;
  double FLastSent = 0, FLastReceived = 0, FLastLogin = 0, FLastPOPIMAPLogin = 0;
  std::string FLastIP, FLastPOPIMAPIP;
};

/// A store of the recorder. The write cache handed to `StoreCache` maps
/// primary addresses to `TCacheLine` objects.
class TStorage : public rtl::TObject {
 public:
  /// True with Info filled from the store; false when it holds nothing.
  virtual bool GetUserInfo(const TUserSetting& User, TUserAccessInfo& Info) = 0;
  /// True with the last POP3/IMAP login time and address from the store.
  virtual bool GetIMAPPOPLoginInfo(const TUserSetting& User, double& LastIMAPPOPLogin,
                                   std::string& LastIMAPPOPIP) = 0;
  /// Stores every line of Cache (the lines stay in Cache). May raise.
  virtual void StoreCache(ObjectCollection::THashObjectCollection& Cache) = 0;
  /// The store's data to attach to a new line of User; none by default.
  virtual std::unique_ptr<rtl::TObject> GetStorageData(const TUserSetting& User);
};

/// The file store: "useraccess.dat" in the account's mailbox folder.
class TFileSystemStorage : public TStorage {
 public:
  bool GetUserInfo(const TUserSetting& User, TUserAccessInfo& Info) override;
  bool GetIMAPPOPLoginInfo(const TUserSetting& User, double& LastIMAPPOPLogin, std::string& LastIMAPPOPIP) override;
  /// Rewrites the 160 bytes of each line's file (lines whose store data
  /// holds no mailbox path are skipped), tells the directory cache the
  /// size change, and logs "UserAccess - error storing data to <file>"
  /// (`ltError`) for a file that cannot be written; the other lines are
  /// still stored.
  void StoreCache(ObjectCollection::THashObjectCollection& Cache) override;
  /// A `TMailboxPathData` holding the account's `MailBoxPath`.
  std::unique_ptr<rtl::TObject> GetStorageData(const TUserSetting& User) override;

  /// Data := the account's record (zeros first; a shorter file leaves the
  /// rest zero). False when `MailBoxPath` is empty or the file cannot be
  /// opened.
  static bool LoadUserAccessData(const TUserSetting& User, TUserAccessFileData& Data);
  /// Rewrites the account's file with Data. False when `MailBoxPath` is
  /// empty or the file cannot be written.
  static bool SaveUserAccessData(const TUserSetting& User, const TUserAccessFileData& Data);
  /// Fills the gaps of an incomplete line from the file of the account of
  /// its `FEmail` (when it is found and its file can be read).
  static void CompleteCacheLine(TCacheLine& Line);
  /// Deletes the "useraccess.dat" of the account of Email.
  static void DeleteFile(std::string_view Email);
};

/// The mailbox path the file store attaches to a cache line.
class TMailboxPathData : public rtl::TObject {
 public:
  explicit TMailboxPathData(std::string Path) : MailBoxPath(std::move(Path)) {}
  std::string MailBoxPath;
};

/// The database store: the storage library's user-access entries (bound
/// by the storage binding, db/DBUnit.h). Reads answer false while an entry is
/// not bound; a store pass without `DBUserAccessStoreCache` raises
/// "TUserAccess.TDBStorage.StoreCache: DBUserAccessStoreCache=NIL!".
class TDBStorage : public TStorage {
 public:
  bool GetUserInfo(const TUserSetting& User, TUserAccessInfo& Info) override;
  bool GetIMAPPOPLoginInfo(const TUserSetting& User, double& LastIMAPPOPLogin, std::string& LastIMAPPOPIP) override;
  /// Hands the whole cache to `DBUserAccessStoreCache`, with the file
  /// store's `CompleteCacheLine` and `DeleteFile` (of the line's address)
  /// as callbacks.
  void StoreCache(ObjectCollection::THashObjectCollection& Cache) override;
  static bool LoadUserAccessData(const TUserSetting& User, TUserAccessFileData& Data);
  /// Stores Data as a one-line cache. False when it cannot be stored.
  static bool SaveUserAccessData(const TUserSetting& User, const TUserAccessFileData& Data);
};

/// The recorder and its writer thread.
class TUserAccess : public ThreadTools::TSafeThread {
 public:
  /// The process's recorder, made (and its thread started) first when
  /// there is none.
  static TUserAccess& GetInstance();
  /// Ends an existing recorder (`Finalize`), then makes a new one with the
  /// store of the current storage mode.
  static void RecreateInstance();
  /// `Stop` (one last store pass), wait for the thread, free the recorder.
  /// Nothing when there is none.
  static void Finalize();
  /// `Halt` (no last store), wait for the thread, free the recorder: the
  /// close-down of the module. Nothing when there is none.
  static void HaltInstance();
  /// `Flush` / `RecreateStorageInternal` when a recorder exists.
  static void FlushIfInitialized();
  static void RecreateStorage();
  /// Whether a recorder exists.
  static bool Exists();

  /// Use `GetInstance`; a recorder built directly must be started with
  /// `ThreadTools::MakeSafeThread`.
  explicit TUserAccess(std::unique_ptr<TStorage> Storage);
  ~TUserAccess() override;

  /// The line's date of the event becomes now; a non-empty IP becomes the
  /// line's address.
  void UpdateLastSent(const TUserSetting& User);
  void UpdateLastReceived(const TUserSetting& User);
  void UpdateLastLogin(const TUserSetting& User, std::string_view IP);
  void UpdateLastIMAPPOPLogin(const TUserSetting& User, std::string_view IP);

  /// The account's cached values over the stored ones. The store is read
  /// unless the cache has all three dates and the address; false when it
  /// must be read and holds nothing.
  bool GetUserInfo(const TUserSetting& User, TUserAccessInfo& UserInfo);
  /// True when the last POP3/IMAP login (cache over store) came from IP
  /// (exact text) and is not older than Interval (days). False when the
  /// store must be read and holds nothing.
  bool WasIMAPPOPLogin(const TUserSetting& User, double Interval, std::string_view IP);

  /// Asks for a store pass now; the thread keeps its rhythm.
  void Flush();
  /// Asks for one last store pass, after which the thread ends.
  void Stop();
  /// Asks the thread to end without storing.
  void Halt();

  /// Number of store passes finished so far.
  int64_t StorePasses() const { return FStorePasses.load(); }

 protected:
  void Execute() override;

 private:
  template <class TStep>
  void UpdateCacheLine(const TUserSetting& User, TStep Step);
  void RecreateStorageInternal();
  void Signal();
  /// Waits for the event at most Ms; true when it was signalled.
  bool WaitForEvent(uint32_t Ms);

  ObjectCollection::THashObjectCollection FWriteCache;  // owns its lines
  rtl::TCriticalSection CS;
  std::shared_ptr<TStorage> FStorage;  // the reference is guarded by CS
  // FTerminateEvent: a manual-reset event.
  std::mutex FEventLock;
  std::condition_variable FEventChanged;
  bool FEventSet = false;
  std::atomic<bool> FFlush{false};
  std::atomic<bool> FHalt{false};
  std::atomic<int64_t> FStorePasses{0};
};

/// A new store for the current storage mode (`Config.EventLog.DBSetting`):
/// the database store for `dbDB`, the file store otherwise.
std::unique_ptr<TStorage> CreateUserAccessStorage();

}  // namespace AccountUnit
