#pragma once
// SmallFilesCacheUnit: a memory cache of small files that are read far more
// often than written (access lists of shared folders, rosters, member
// lists, relay and bypass lists, last-modified markers).
//
// `TSmallFilesCache` keeps their content and modification times by file
// name (lower-cased on Windows only), answers reads from memory and writes
// changes through to disk, at once (`WriteImmediately`) or through one
// background thread. A content longer than the largest cached file, or one
// that would bring the cache above its capacity, is not kept: the change
// goes straight to disk.
//
// Other processes: after the cache wrote a change to disk it asks the other
// running services to drop their copy (service pipe command 4133,
// "invalidate", `RemoteInvalidate`); a service's command handler passes
// the request to `PipeProc`. Nothing is sent while `IMAPSmallFilesCacheSize`
// of the configuration record is 0.

#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/ServicesFuncUnit.h"

namespace SmallFilesCacheUnit {

/// `ContentType` / `DirtyMask` bits.
inline constexpr uint32_t sfcTime = 1;
inline constexpr uint32_t sfcContent = 2;

/// One cached file.
struct TSmallCacheElement {
  uint32_t DirtyMask = 0;    ///< bits still to be written
  uint32_t ContentType = 0;  ///< bits held
  int32_t FileTime = 0;      ///< packed DOS date-time; 0 or less: the file does not exist
  std::string Data;          ///< the content
  std::string FileName;      ///< as the caller wrote it
};

/// The services that `RemoteInvalidate(FileName)` tells.
inline constexpr ServicesFuncUnit::TServiceType SetOfServices[] = {
    ServicesFuncUnit::stSMTP, ServicesFuncUnit::stPOP3, ServicesFuncUnit::stControl, ServicesFuncUnit::stIM,
    ServicesFuncUnit::stCalendar};
/// How long one remote request may take, ms.
inline constexpr uint32_t RemoteInvalidateTimeout = 5000;

class TSmallFilesCache {
 public:
  /// Capacity: most content bytes held; MaxFileSize: largest content held.
  TSmallFilesCache(int64_t Capacity = 500000, int32_t MaxFileSize = 400, bool WriteImmediately = true);
  /// Stops the thread after it wrote what is queued.
  virtual ~TSmallFilesCache();
  TSmallFilesCache(const TSmallFilesCache&) = delete;
  TSmallFilesCache& operator=(const TSmallFilesCache&) = delete;

  /// Stops the processing thread and waits until it wrote what is queued.
  void Terminate();

  /// The one routine that changes the cache. ContentType says which of Data
  /// (`sfcContent`) and FileTime (`sfcTime`) are given. With CacheOnly the
  /// values are only remembered (they came from disk); otherwise they are
  /// written (at once, or queued). UpdateDirectoryCache writes content
  /// through `CommandUnit::SaveStringToFileWithUpdate`. The result is the
  /// write's result, or true when nothing had to be written.
  bool AddData(std::string_view FileName, std::string_view Data, int32_t FileTime, uint32_t ContentType,
               bool CacheOnly, bool UpdateDirectoryCache);
  /// `AddData` of content only, not cache-only.
  bool AddFile(std::string_view FileName, std::string_view Data, bool UpdateDirectoryCache);
  /// `AddData` of the time only, not cache-only.
  bool SetFileTime(std::string_view FileName, int32_t FileTime);

  /// The wanted parts (ContentType 1, 2 or 3), from memory or else from
  /// disk (then remembered). False when the content can not be read (Data
  /// empty); with BelieveNonExistence a cached "missing" answer is believed
  /// without reading. A missing time is the disk's answer (-1 for a missing
  /// file). *pErr, when given, receives the read error flag.
  bool GetData(std::string_view FileName, std::string& Data, int32_t& FileTime, uint32_t ContentType,
               bool BelieveNonExistence, bool* pErr);
  /// The content (`GetData` with `sfcContent`).
  virtual bool GetFile(std::string_view FileName, std::string& Data, bool BelieveNonExistence = false,
                       bool* pErr = nullptr);
  /// The modification time (`GetData` with `sfcTime`).
  int32_t GetFileTime(std::string_view FileName);

  /// Drops the element of FileName (queued changes with it). True.
  bool Invalidate(std::string_view FileName);
  /// Drops every element whose file lies inside the folder Path, at any depth.
  void InvalidateDirectory(std::string_view Path);

  /// Asks the services of `SetOfServices` (all but the current one) to drop
  /// FileName; true when all of them did.
  bool RemoteInvalidate(std::string_view FileName);
  /// The same for the services ServicesList (bit n = service n).
  bool RemoteInvalidate(uint32_t ServicesList, std::string_view FileName);
  /// One service: true without sending when `IMAPSmallFilesCacheSize` is 0
  /// or Service is the current one; else whether it answered "1".
  bool RemoteInvalidate(ServicesFuncUnit::TServiceType Service, std::string_view FileName);
  /// The handler of command 4133: Value is the command's payload (Base64
  /// name ";" Base64 file name). "1" after `Invalidate` for the name
  /// "invalidate", "-1" for any other; FResult stays empty without a file
  /// name.
  void PipeProc(std::string_view Value, std::string& FResult);

  /// Writes the given parts (mask bits) to disk; a failed content write is
  /// tried once more after 100 ms, then logged. True when the last step
  /// worked.
  bool PerformOperation(std::string_view FileName, std::string_view Data, int32_t FileTime, uint32_t DirtyMask,
                        bool UpdateDirectoryCache);

  /// Content bytes held; number of elements.
  int64_t GetSize();
  int32_t GetCount();
  /// Counts calls; on every 101st, at most once a minute, logs the size.
  void CheckReporting();
  /// Whether FFileName lies in the configuration folder or the mail store.
  bool IsInImportantFolder(std::string_view FFileName);

 private:
  /// Takes the first queued element still dirty and clears its mask; false
  /// when none.
  bool ExportOne(std::string& FileName, std::string& Data, int32_t& FileTime, uint32_t& DirtyType);
  /// `ExportOne`, waiting for work; false once terminated and drained.
  bool WaitExport(std::string& FileName, std::string& Data, int32_t& FileTime, uint32_t& DirtyType);
  void DeleteElementInternal(TSmallCacheElement* Element);
  void ProcessingLoop();

  std::mutex CS;
  std::condition_variable Event;
  bool EventSet = false;
  bool Terminated = false;
  std::unordered_map<std::string, std::unique_ptr<TSmallCacheElement>> Hash;
  std::deque<TSmallCacheElement*> DirtyList;
  std::thread ProcessingThread;
  bool ProcessingThreadStarted = false;
  int64_t Size = 0;
  int64_t Capacity;
  int32_t MaxFileSixe;
  bool WriteImmediately;
  double LastReportTime = 0;
  int32_t ReportingCounter = 0;
};

/// The process-wide cache (capacity 500,000, largest file 400, written
/// through), made on first use and kept until the process ends.
TSmallFilesCache& globalSmallFilesCache();

}  // namespace SmallFilesCacheUnit
