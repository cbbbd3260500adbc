#pragma once
// TarpitUnit: the list of tarpitted IP addresses (each with the time until
// which it stays tarpitted and a one-character reason) and the per-address
// abuse counters that the connection handling of the SMTP, POP3 and IMAP
// services uses to decide when an address is to be tarpitted.
//
// The tarpit list is shared between the server's processes through the file
// "tarpit.dat" in the configuration folder: fixed 64-byte records, no header
// (`TTarpitRecord`). Every save merges what other processes wrote (their
// values win for an address both hold) and writes the unexpired entries back
// under a temporary name that then replaces the file, so a save that fails
// leaves the old file whole. File work takes the object's critical section
// first and then the cross-process lock of the file (`TDirectoryLock`), so
// the order is always the same.
//
// Times are the local date-time of the run-time clock (`rtl::Now`, which
// tests may set).
//
// The file comes from the disk, written by other processes or left half
// written: a record is used only when its length byte is at most 54, its
// address is not empty and its time is a finite date-time; a short last
// record is ignored, and at most `MaxTarpitRecords` records are read.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"
#include "platform/rtl/ShortString.h"
#include "platform/rtl/SyncObjs.h"

namespace TarpitUnit {

/// Kinds of abuse counted per address.
enum TTarpitType : uint8_t { ttRecipient = 0, ttMinute = 1, ttRelaying = 2, ttRSET = 3, ttLogin = 4, ttAccount = 5 };
inline constexpr int TarpitTypeCount = 6;

/// Name of the shared file in the configuration folder.
inline constexpr std::string_view TarpitFileName = "tarpit.dat";
/// Name of the bypass list in the configuration folder.
inline constexpr std::string_view TarpitBypassFileName = "tarpitbypass.dat";
/// Longest address text kept in a record; longer keys are cut.
inline constexpr std::size_t TarpitKeyLength = 54;
/// Most records read from the shared file (64 MB of records); the rest of
/// a larger file is ignored.
inline constexpr std::size_t MaxTarpitRecords = 1u << 20;
/// Minutes between two sweeps of stale counters.
inline constexpr int CounterSweepMinutes = 10;

#pragma pack(push, 1)
/// One record of "tarpit.dat".
struct TTarpitRecord {
  rtl::TShortString<54> IP;  // length byte 0-54, then the text
  char Reason;
  double Expire;  // little-endian IEEE 754 date-time
};
#pragma pack(pop)
static_assert(sizeof(TTarpitRecord) == 64);
static_assert(offsetof(TTarpitRecord, Reason) == 55);
static_assert(offsetof(TTarpitRecord, Expire) == 56);

/// A tarpitted address.
class TTarpitObject : public rtl::TObject {
 public:
  double Expire = 0;  // local date-time until which it stays tarpitted
  char Reason = 0;
};

/// One counter: the count and the number of the time slot it belongs to.
struct TTarpitListValue {
  int32_t Value = 0;
  int32_t Validity = 0;
};

/// The counters of one address, one per `TTarpitType`.
class TTarpitListObject : public rtl::TObject {
 public:
  std::array<TTarpitListValue, TarpitTypeCount> Items{};
};

/// The tarpit list and the counters. All operations are safe to call from
/// several threads at once; none raises.
class TTarpitClass {
 public:
  /// StoragePath_ empty: `CommandUnit::ConfigPath` + "tarpit.dat".
  /// `LastCleanTime` := now. Nothing is read yet.
  explicit TTarpitClass(std::string_view StoragePath_ = {});
  /// Frees all entries of both collections.
  ~TTarpitClass();
  TTarpitClass(const TTarpitClass&) = delete;
  TTarpitClass& operator=(const TTarpitClass&) = delete;

  /// Tarpits IP for Period minutes (0: `Config.Ports.TarpittingPeriod`)
  /// with the reason character. False (nothing stored) when IP is empty or
  /// `DoNotTarpitIP` is on; true when stored.
  bool AddTarpit(std::string_view IP, char Reason, int32_t Period);
  /// True when IP has an entry whose `Expire` is not yet past (an entry
  /// expiring exactly now still counts); Reason receives its character.
  bool IsTarpit(std::string_view IP, char& Reason);
  /// Counts one event of Type_ for the key in the current time slot (the
  /// minute slot for `ttMinute`, the period slot otherwise; a count of an
  /// older slot starts again) and gives the new count in Value. False with
  /// Value unchanged when `Config.Ports.TarpittingPeriod` is 0.
  bool AddTarpitList(std::string_view IP, TTarpitType Type_, int32_t& Value);
  /// Takes one event of Type_ back (the count may go below 0 as the stored
  /// counter allows). For `ttMinute` only when `BlockIPTarpitting` is on
  /// and `BlockIPValue` is not 0, else false. True when the list was
  /// consulted.
  bool DecreaseTarpitList(std::string_view IP, TTarpitType Type_);
  /// Path empty: `ConfigPath` + "tarpit.dat"; the path becomes the storage
  /// file. With Lock, takes the critical section and the file lock; with
  /// Clear, frees all entries of both collections first. Each valid record
  /// overwrites (or creates) the entry of its address. Always true (a
  /// missing or unreadable file leaves the list as it was).
  bool LoadTarpit(std::string_view Path, bool Clear, bool Lock);
  /// Merges the file into the list, then writes every entry whose `Expire`
  /// is not before the start of the save and frees the others. With no
  /// record left the file is deleted. True when the new file was written
  /// (or, with nothing to write, when the old one is gone); on failure the
  /// old file stays as it was.
  bool SaveTarpit();
  /// 0: reload from `ConfigPath` + "tarpit.dat" (both collections cleared,
  /// under both locks); 1: `SaveTarpit`; other values nothing. The result
  /// of the step, false for other values.
  bool ProcessTarpit(int32_t Param);

  /// The storage file's path.
  std::string StorageFile();
  /// Entries of the tarpit list / of the counters (for reports and tests).
  int32_t TarpittedCount();
  int32_t CounterCount();

 private:
  void LoadTarpitUnlocked(bool Clear);
  void ClearAll();
  void SweepCounters(double Now_);
  std::string FStorageFile;
  std::unique_ptr<ObjectCollection::THashObjectCollection> FTarpitList;  // owns TTarpitListObject
  std::unique_ptr<ObjectCollection::THashObjectCollection> FTarpitted;   // owns TTarpitObject
  rtl::TCriticalSection FCS;
  double FLastCleanTime = 0;
};

/// The process's one instance, made by `InitTarpitUnit` and freed by
/// `DoneTarpitUnit`; none outside them.
extern TTarpitClass* GlobalTarpitObject;
/// Start-up: makes `GlobalTarpitObject` (default storage file) when none
/// exists.
void InitTarpitUnit();
/// Close-down: frees it.
void DoneTarpitUnit();

/// The minute slot and the period slot of Now_ (see the module comment);
/// the period slot is 0 when `TarpittingPeriod` is 0.
int32_t MinuteSlot(double Now_);
int32_t PeriodSlot(double Now_);

/// Reads the records of a "tarpit.dat" image: calls Take(IP, Reason,
/// Expire) for each valid record (see the module comment). Returns the
/// number of records taken.
template <typename F>
std::size_t ReadTarpitRecords(std::string_view Image, F&& Take);
/// Whether a record may be used (length byte at most 54, text not empty,
/// finite time).
bool ValidTarpitRecord(const TTarpitRecord& R);

/// Whether tarpitting applies to the client address: false for a local
/// client, false when RemoteIP (at most 63 characters) matches
/// "tarpitbypass.dat" of the configuration folder, true otherwise.
bool GeneralCheckTarpitBypass(std::string_view RemoteIP, bool IsLocal);

/// Counts one event of Type_ and says whether the limit for the type is
/// now exceeded. Off (false, nothing counted) when SMTP is true and
/// `Config.Delivery.Tarpitting` is off, or SMTP is false and
/// `POPIMAPTarpit` is off. With `TarpittingSessions` on or for `ttMinute`
/// the shared counters of RemoteAddress are used (`AddTarpitList` writes
/// the count into CountValue); otherwise CountValue, the caller's count for
/// its connection, goes up by 1. The limits per type are those of the
/// server settings; a limit of 0 never trips.
bool GeneralProcessTarpit(TTarpitType Type_, int32_t& CountValue, std::string_view RemoteAddress, bool SMTP);

// ---- inline template -------------------------------------------------------------

template <typename F>
std::size_t ReadTarpitRecords(std::string_view Image, F&& Take) {
  std::size_t Taken = 0;
  const std::size_t Records = std::min(Image.size() / sizeof(TTarpitRecord), MaxTarpitRecords);
  for (std::size_t i = 0; i < Records; ++i) {
    TTarpitRecord R;
    std::memcpy(&R, Image.data() + i * sizeof R, sizeof R);
    if (!ValidTarpitRecord(R)) continue;
    Take(R.IP.View(), R.Reason, R.Expire);
    ++Taken;
  }
  return Taken;
}

}  // namespace TarpitUnit
