/*
 * Keeps the contents and times of small files in a hash map guarded by CS, so that repeated reads
 * need no disk access. Reads go through GetData, which fetches what is lacking and remembers it by
 * calling AddData with CacheOnly; changes go through AddData without it, which writes in the
 * calling thread or queues the element for ProcessingLoop. Disk writes and pipe requests run
 * outside CS, on copies taken under it. DirtyList holds raw pointers into Hash, so elements are
 * removed through DeleteElementInternal, which cleans both.
 */
#include "core/SmallFilesCacheUnit.h"

#include <chrono>
#include <exception>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/PipeUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace SmallFilesCacheUnit {

namespace {

// Lookups, inserts and erases in Hash all have to use this key; otherwise two spellings of one
// name on Windows would become two elements.
std::string KeyOf(std::string_view FileName) { return StringUnit::LowerCaseOnWindows(FileName); }

int32_t NowFileTime() { return rtl::DateTimeToFileDate(rtl::Now()); }

}  // namespace

TSmallFilesCache::TSmallFilesCache(int64_t Capacity, int32_t MaxFileSize, bool WriteImmediately)
    : Capacity(Capacity), MaxFileSixe(MaxFileSize), WriteImmediately(WriteImmediately) {}

TSmallFilesCache::~TSmallFilesCache() { Terminate(); }

void TSmallFilesCache::Terminate() {
  {
    // EventSet is raised together with Terminated under CS, so a thread about to wait cannot miss
    // the wake-up. The join returns once ProcessingLoop has drained the queue; a second call finds
    // nothing left to join.
    std::lock_guard<std::mutex> G(CS);
    Terminated = true;
    EventSet = true;
  }
  Event.notify_all();
  if (ProcessingThread.joinable()) ProcessingThread.join();
}

// Changes the element under CS, then writes from local copies after the lock is released, so that
// a slow disk or pipe does not hold up readers. With queued writing, true means only that the
// change is waiting for the thread.
bool TSmallFilesCache::AddData(std::string_view FileName, std::string_view Data, int32_t FileTime,
                               uint32_t ContentType, bool CacheOnly, bool UpdateDirectoryCache) {
  // Has to come before CS is taken, because it locks the same non-recursive mutex.
  CheckReporting();
  const bool HasContent = (ContentType & sfcContent) != 0;
  const bool HasTime = (ContentType & sfcTime) != 0;
  const int64_t NewLength = static_cast<int64_t>(Data.size());
  // What has to be written after leaving CS.
  bool WriteNow = false, Queued = false, StartThread = false;
  std::string WriteData;
  int32_t WriteTime = FileTime;
  uint32_t WriteMask = 0;
  {
    std::unique_lock<std::mutex> G(CS);
    const std::string Key = KeyOf(FileName);
    auto It = Hash.find(Key);
    TSmallCacheElement* El = It == Hash.end() ? nullptr : It->second.get();
    bool ContentChanged = false, TimeChanged = false;
    if (El) {
      bool Refused = false;
      if (HasContent) {
        // Too long to keep, for example 401 bytes with a limit of 400. The whole element is then
        // removed, since its old content would answer later reads wrongly.
        if (NewLength > MaxFileSixe) {
          Refused = true;
        } else if (El->ContentType & sfcContent) {
          // Equal content sets no dirty bit, so saving the same text again causes no disk write.
          if (El->Data != Data) {
            if (!CacheOnly) El->DirtyMask |= sfcContent;
            // The old content's bytes are given back first: with Size 499,900, an old length of
            // 300 and a new one of 400, the total is 500,000, which a Capacity of 500,000 still
            // allows.
            if (Size + NewLength - static_cast<int64_t>(El->Data.size()) > Capacity)
              Refused = true;
            else
              ContentChanged = true;
          }
        } else {
          if (!CacheOnly) El->DirtyMask |= sfcContent;
          if (Size + NewLength > Capacity)
            Refused = true;
          else
            ContentChanged = true;
        }
        // Writing the content moves the file's time.
        if (ContentChanged && !CacheOnly && (El->ContentType & sfcTime) && !HasTime) El->FileTime = NowFileTime();
      }
      if (HasTime && !Refused && !((El->ContentType & sfcTime) && El->FileTime == FileTime)) {
        if (!CacheOnly) El->DirtyMask |= sfcTime;
        TimeChanged = true;
      }
      if (Refused) {
        DeleteElementInternal(El);
        El = nullptr;
      } else {
        El->ContentType |= ContentType & (sfcContent | sfcTime);
      }
    } else if (!(HasContent && (NewLength > MaxFileSixe || Size + NewLength > Capacity))) {
      auto New = std::make_unique<TSmallCacheElement>();
      New->FileName = FileName;
      New->ContentType = ContentType & (sfcContent | sfcTime);
      // Values that came from disk start out clean; all others still have to be written.
      New->DirtyMask = CacheOnly ? 0 : New->ContentType;
      El = New.get();
      Hash.emplace(Key, std::move(New));
      ContentChanged = HasContent;
      TimeChanged = HasTime;
    }
    if (El) {
      if (ContentChanged) {
        // Size counts content bytes only, so an element that holds just a time uses none of
        // Capacity. For a new element Data is still empty and the full length is added.
        Size += NewLength - static_cast<int64_t>(El->Data.size());
        El->Data = Data;
      }
      if (TimeChanged) El->FileTime = FileTime;
      if (El->DirtyMask != 0) {
        if (WriteImmediately) {
          WriteNow = true;
          WriteMask = El->DirtyMask & ContentType;
          if (WriteMask == 0) WriteMask = El->DirtyMask;
          // Copied under CS, because another thread may delete the element as soon as the lock is
          // released.
          WriteData = El->Data;
          WriteTime = El->FileTime;
          El->DirtyMask = 0;
        } else {
          bool Listed = false;
          // An element is listed once, however often it changes before the thread reaches it; the
          // export then takes its newest values.
          for (TSmallCacheElement* D : DirtyList) Listed = Listed || D == El;
          if (!Listed) DirtyList.push_back(El);
          Queued = true;
          EventSet = true;
          // The flag is set under CS, so one caller alone creates the thread, and nobody does
          // after termination.
          if (!ProcessingThreadStarted && !Terminated) {
            ProcessingThreadStarted = true;
            StartThread = true;
          }
        }
      }
    } else if (!CacheOnly) {
      // The file has no element to queue, so the data goes to disk in the calling thread, even
      // when writes are normally queued.
      WriteNow = true;
      WriteMask = ContentType & (sfcContent | sfcTime);
      WriteData = Data;
    }
  }
  if (Queued) {
    if (StartThread) ProcessingThread = std::thread([this] { ProcessingLoop(); });
    Event.notify_all();
    return true;
  }
  if (!WriteNow) return true;
  const bool Result = PerformOperation(FileName, WriteData, WriteTime, WriteMask, UpdateDirectoryCache);
  // The other services drop their copy of what changed on disk.
  if (Result) RemoteInvalidate(FileName);
  return Result;
}

bool TSmallFilesCache::AddFile(std::string_view FileName, std::string_view Data, bool UpdateDirectoryCache) {
  return AddData(FileName, Data, 0, sfcContent, false, UpdateDirectoryCache);
}

bool TSmallFilesCache::SetFileTime(std::string_view FileName, int32_t FileTime) {
  return AddData(FileName, {}, FileTime, sfcTime, false, false);
}

// Copies what is held under CS, then reads the lacking parts without the lock. AddData takes CS
// itself, so it may be called only after the first block has ended.
bool TSmallFilesCache::GetData(std::string_view FileName, std::string& Data, int32_t& FileTime,
                               uint32_t ContentType, bool BelieveNonExistence, bool* pErr) {
  CheckReporting();
  const bool WantContent = (ContentType & sfcContent) != 0;
  const bool WantTime = (ContentType & sfcTime) != 0;
  bool HaveContent = false, HaveTime = false, Existed = false, TimeKnown = false;
  int32_t CachedTime = 0;
  {
    std::lock_guard<std::mutex> G(CS);
    auto It = Hash.find(KeyOf(FileName));
    if (It != Hash.end()) {
      const TSmallCacheElement& El = *It->second;
      Existed = true;
      if (WantContent && (El.ContentType & sfcContent)) {
        Data = El.Data;
        HaveContent = true;
      }
      if (El.ContentType & sfcTime) {
        TimeKnown = true;
        CachedTime = El.FileTime;
        if (WantTime) {
          FileTime = El.FileTime;
          HaveTime = true;
        }
      }
    }
  }
  bool Result = true, Error = false;
  if (WantContent && !HaveContent) {
    // A remembered time of 0 or less marks a missing file. With a cached -1 and
    // BelieveNonExistence the read is skipped; without it the disk is asked again, as the file may
    // have been created since.
    if (TimeKnown && CachedTime <= 0 && BelieveNonExistence) {
      Data.clear();
      Error = true;
      Result = false;
    } else {
      try {
        Data = SystemUnit::LoadFileToString(FileName, false, false, false, &Error);
      } catch (const std::exception&) {
        Error = true;
      }
      if (!Error) {
        AddData(FileName, Data, 0, sfcContent, true, false);
      } else {
        Data.clear();
        Result = false;
        // Remembers the file as missing, for later calls that believe it. When the time is wanted
        // too, the step below stores the disk's answer instead.
        if (!Existed && !WantTime) AddData(FileName, {}, -1, sfcTime, true, false);
      }
    }
  }
  if (WantTime && !HaveTime) {
    FileTime = FileUnit::GetFileTime(FileName, false);
    AddData(FileName, {}, FileTime, sfcTime, true, false);
  }
  if (pErr) *pErr = Error;
  return Result;
}

bool TSmallFilesCache::GetFile(std::string_view FileName, std::string& Data, bool BelieveNonExistence, bool* pErr) {
  int32_t Time = 0;
  return GetData(FileName, Data, Time, sfcContent, BelieveNonExistence, pErr);
}

int32_t TSmallFilesCache::GetFileTime(std::string_view FileName) {
  std::string Data;
  int32_t Time = 0;
  GetData(FileName, Data, Time, sfcTime, false, nullptr);
  return Time;
}

// The caller must hold CS. The pointer leaves DirtyList first, Size is lowered while Data still
// exists, and the erase then frees Element, which must not be used afterwards.
void TSmallFilesCache::DeleteElementInternal(TSmallCacheElement* Element) {
  for (auto It = DirtyList.begin(); It != DirtyList.end();)
    It = *It == Element ? DirtyList.erase(It) : It + 1;
  Size -= static_cast<int64_t>(Element->Data.size());
  Hash.erase(KeyOf(Element->FileName));
}

bool TSmallFilesCache::Invalidate(std::string_view FileName) {
  std::lock_guard<std::mutex> G(CS);
  auto It = Hash.find(KeyOf(FileName));
  if (It != Hash.end()) DeleteElementInternal(It->second.get());
  return true;
}

void TSmallFilesCache::InvalidateDirectory(std::string_view Path) {
  std::string Folder(Path);
  // An empty Path drops nothing; it does not stand for the whole cache.
  if (Folder.empty()) return;
  if (Folder.back() != '/') Folder += '/';
  std::lock_guard<std::mutex> G(CS);
  for (auto It = Hash.begin(); It != Hash.end();) {
    TSmallCacheElement* El = It->second.get();
    // Moves on before the delete, because erasing an element invalidates its own iterator but
    // leaves those of the others usable.
    ++It;
    if (CommandUnit::IsSubDir(Folder, El->FileName, false, false)) DeleteElementInternal(El);
  }
}

bool TSmallFilesCache::RemoteInvalidate(std::string_view FileName) {
  uint32_t Set = 0;
  for (ServicesFuncUnit::TServiceType S : SetOfServices) Set |= 1u << S;
  return RemoteInvalidate(Set, FileName);
}

bool TSmallFilesCache::RemoteInvalidate(uint32_t ServicesList, std::string_view FileName) {
  bool Result = true;
  // The call stands before the &&, so each listed service is asked even after an earlier one
  // failed.
  for (int S = 0; S < 32; ++S)
    if (ServicesList & (1u << S))
      Result = RemoteInvalidate(static_cast<ServicesFuncUnit::TServiceType>(S), FileName) && Result;
  return Result;
}

bool TSmallFilesCache::RemoteInvalidate(ServicesFuncUnit::TServiceType Service, std::string_view FileName) {
  if (StructureUnit::MailServer.IMAPSmallFilesCacheSize == 0) return true;
  if (Service == ServicesFuncUnit::CurrentServiceType) return true;
  std::string Answer;
  const bool Sent = PipeUnit::SendServicePipeCommand(Service, PipeUnit::PipeCommandInvalidate, Answer, "invalidate",
                                                     FileName, {}, {}, {}, {}, {}, {}, nullptr,
                                                     RemoteInvalidateTimeout, nullptr, false);
  return Sent && Answer == "1";
}

// Drops the local copy only and sends nothing on, so a request cannot travel round between the
// services.
void TSmallFilesCache::PipeProc(std::string_view Value, std::string& FResult) {
  std::array<std::string, PipeUnit::PipeParameterFields> Fields;
  if (!PipeUnit::DecodePipeParameters(Value, Fields)) return;
  const std::string Name = rtl::LowerCase(Fields[0]);
  if (Fields[1].empty()) return;
  if (Name == "invalidate") {
    Invalidate(Fields[1]);
    FResult = "1";
  } else {
    FResult = "-1";
  }
}

bool TSmallFilesCache::PerformOperation(std::string_view FileName, std::string_view Data, int32_t FileTime,
                                        uint32_t DirtyMask, bool UpdateDirectoryCache) {
  bool Result = true;
  // Content goes before the time, because writing it would move a time already set.
  if (DirtyMask & sfcContent) {
    auto Save = [&] {
      return UpdateDirectoryCache ? CommandUnit::SaveStringToFileWithUpdate(Data, FileName, false, false, false, false)
                                  : SystemUnit::SaveStringToFile(Data, FileName);
    };
    Result = Save();
    if (!Result) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Result = Save();
    }
    if (!Result)
      CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "Can not save data to " + std::string(FileName),
                         StructureUnit::ltDebug);
  }
  if (DirtyMask & sfcTime) {
    Result = FileUnit::SetFileTime(FileName, FileTime, false);
    // A time can be set only on an existing file, so a missing one is created empty first. A pure
    // time change can thus create a marker file.
    if (!Result && !FileUnit::FileExistsUTF8(FileName, false)) {
      SystemUnit::SaveStringToFile("", FileName);
      Result = FileUnit::SetFileTime(FileName, FileTime, false);
    }
    if (!Result)
      CommandUnit::DoLog(CommandUnit::ltError, "SYSTEM", "Can not set datetime of " + std::string(FileName),
                         StructureUnit::ltDebug);
  }
  return Result;
}

// The caller must hold CS. The values are copied, not moved, because the element stays in the
// cache and goes on answering reads.
bool TSmallFilesCache::ExportOne(std::string& FileName, std::string& Data, int32_t& FileTime,
                                 uint32_t& DirtyType) {
  while (!DirtyList.empty()) {
    TSmallCacheElement* El = DirtyList.front();
    DirtyList.pop_front();
    if (El->DirtyMask == 0) continue;
    FileName = El->FileName;
    Data = El->Data;
    FileTime = El->FileTime;
    DirtyType = El->DirtyMask;
    // Cleared before the write takes place, so a change that arrives during the write marks and
    // queues the element again.
    El->DirtyMask = 0;
    return true;
  }
  return false;
}

bool TSmallFilesCache::WaitExport(std::string& FileName, std::string& Data, int32_t& FileTime,
                                  uint32_t& DirtyType) {
  std::unique_lock<std::mutex> G(CS);
  for (;;) {
    if (ExportOne(FileName, Data, FileTime, DirtyType)) return true;
    if (Terminated) return false;
    // Reset under the lock that AddData holds while it queues an element and raises the flag, so
    // nothing added after the empty check is missed.
    EventSet = false;
    Event.wait(G, [this] { return EventSet; });
  }
}

void TSmallFilesCache::ProcessingLoop() {
  std::string FileName, Data;
  int32_t FileTime = 0;
  uint32_t Mask = 0;
  // After termination WaitExport still hands out what is queued.
  while (WaitExport(FileName, Data, FileTime, Mask))
    if (PerformOperation(FileName, Data, FileTime, Mask, false)) RemoteInvalidate(FileName);
}

int64_t TSmallFilesCache::GetSize() {
  std::lock_guard<std::mutex> G(CS);
  return Size;
}

int32_t TSmallFilesCache::GetCount() {
  std::lock_guard<std::mutex> G(CS);
  return static_cast<int32_t>(Hash.size());
}

void TSmallFilesCache::CheckReporting() {
  int64_t ReportSize = 0;
  int32_t ReportCount = 0;
  bool Report = false;
  {
    std::lock_guard<std::mutex> G(CS);
    // The counter runs from 1 to 100 and then to 0, so one call in 101 gets past the next line.
    if (++ReportingCounter > 100) ReportingCounter = 0;
    if (ReportingCounter != 0) return;
    const double Now = rtl::Now();
    // Times are in days, so 1/1440 is one minute. LastReportTime starts at 0, which lets the first
    // call that gets here report.
    if (Now - LastReportTime <= 1.0 / 1440.0) return;
    LastReportTime = Now;
    Report = true;
    ReportSize = Size;
    ReportCount = static_cast<int32_t>(Hash.size());
  }
  if (Report)
    CommandUnit::DoLog(CommandUnit::ltMaintenance,
                       ServicesFuncUnit::GetServiceName(ServicesFuncUnit::CurrentServiceType),
                       "Small Files Cache Report: (Size=%d, count=%d) ",
                       {static_cast<long long>(ReportSize), ReportCount}, StructureUnit::ltDebug);
}

bool TSmallFilesCache::IsInImportantFolder(std::string_view FFileName) {
  if (!CommandUnit::ConfigPath.empty() && FileUnit::IsSubFolder(CommandUnit::ConfigPath, FFileName)) return true;
  const std::string Mail = CommandUnit::GetMailPath();
  return !Mail.empty() && FileUnit::IsSubFolder(Mail, FFileName);
}

TSmallFilesCache& globalSmallFilesCache() {
  // The pointer is not deleted, so the cache stays usable while other static objects are
  // destroyed. Writing is immediate, so no queued change depends on a destructor.
  static TSmallFilesCache* Cache = new TSmallFilesCache(500000, 400, true);  // kept until the process ends
  return *Cache;
}

}  // namespace SmallFilesCacheUnit
