/*
 * Works out the names and folders of queue files that wait for a later attempt, counts such files,
 * and drops cached folder listings on request. SetForwardTimeCount combines ScheduleWait and
 * GetForwardDirName into a new path and creates its folder, but does not move the file itself. A
 * path given to AAddDelete keeps its cache record until ProcessDelete runs.
 */
#include "smtp/MailQueueUnitRetry.h"

#include <algorithm>
#include <filesystem>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

namespace MailQueueUnit {

std::vector<double> DateTimeCount;
std::unique_ptr<TForwardingFilesCache> gForwardingFilesCache = std::make_unique<TForwardingFilesCache>();

namespace {

/// The wait before attempt Count (1 or more) of the schedule.
double ScheduleWait(int Count) {
  if (DateTimeCount.empty()) return 0;
  // With three entries, attempt 5 gives min(5, 3) - 1 = 2, the last one. Count 0 would wrap the
  // index, so SetForwardTimeCount raises it to 1 first.
  const std::size_t I = std::min<std::size_t>(static_cast<std::size_t>(Count), DateTimeCount.size()) - 1;
  return DateTimeCount[I];
}

}  // namespace

std::string GetForwardDirName(TDateTime DT, bool SHort) {
  // Dates count in days, hence 1440 minutes: local 14:30 at offset 120 becomes 12:30.
  const TDateTime GMT = DT - rtl::LocalUTCOffsetMinutes(DT) / 1440.0;
  const std::string Name = rtl::FormatDateTime("yyyy-mm-dd_hh-nn", GMT);
  return SHort ? Name : CommandUnit::RetryPath + Name + "/";
}

void SetForwardTimeCount(std::string& FileName, TDateTime DateTime, int Count, bool PathRemain) {
  if (Count < 1) Count = 1;
  int32_t FileDate = rtl::DateTimeToFileDate(DateTime);
  if (FileDate == 0) FileDate = rtl::DateTimeToFileDate(rtl::Now());
  const std::size_t Slash = FileName.rfind('/');
  std::string Folder = Slash == std::string::npos ? std::string() : FileName.substr(0, Slash + 1);
  std::string Name = Slash == std::string::npos ? FileName : FileName.substr(Slash + 1);
  // A due time already past falls back to the current minute's folder.
  if (!PathRemain) Folder = GetForwardDirName(std::max(DateTime + ScheduleWait(Count), rtl::Now()), false);
  std::size_t Dot = Name.find('.');
  if (Dot == std::string::npos) Dot = Name.size();
  // An earlier stamp is cut out so that stamps do not pile up: "a-100_1.tmp" becomes
  // "a-200_2.tmp".
  const std::size_t Dash = Name.find('-');
  if (Dash < Dot) {
    Name.erase(Dash, Dot - Dash);
    Dot = Dash;
  }
  Name.insert(Dot, "-" + std::to_string(FileDate) + "_" + std::to_string(Count));
  FileName = Folder + Name;
  if (!Folder.empty()) SystemUnit::CheckDir(Folder);
}

int GetForwardFilesTotal(std::string_view FPath, bool Any) {
  namespace fs = std::filesystem;
  const std::size_t Slash = FPath.rfind('/');
  const std::string Folder(Slash == std::string_view::npos ? std::string_view(".") : FPath.substr(0, Slash + 1));
  const std::string_view Prefix = Slash == std::string_view::npos ? FPath : FPath.substr(Slash + 1);
  int Count = 0;
  std::error_code EC;
  for (fs::directory_iterator It(Folder, EC), End; !EC && It != End; It.increment(EC)) {
    const std::string Name = It->path().filename().string();
    // The length test comes first so that Name.size() - 4 cannot wrap and the prefix and ".tmp"
    // cannot overlap.
    if (Name.size() < Prefix.size() + 4 || Name.compare(0, Prefix.size(), Prefix) != 0 ||
        Name.compare(Name.size() - 4, 4, ".tmp") != 0)
      continue;
    std::error_code DirEC;
    if (It->is_directory(DirEC)) continue;
    if (++Count >= 1 && Any) break;
  }
  return Count;
}

TForwardingFilesCache::TForwardingFilesCache() = default;

TForwardingFilesCache::~TForwardingFilesCache() { Cache.ClearAndFree(); }

void TForwardingFilesCache::AAddDelete(std::string_view Path) {
  rtl::TCriticalSectionScope Lock(QueueCS);
  DeleteQueue.emplace_back(Path);
}

void TForwardingFilesCache::ProcessDelete() {
  rtl::TCriticalSectionScope Lock(QueueCS);
  for (const std::string& Path : DeleteQueue) {
    // A path queued twice finds no record the second time, so nothing is freed twice.
    if (rtl::TObject* Record = Cache.Get(Path)) {
      Cache.Delete(Path);
      delete Record;
    }
  }
  DeleteQueue.clear();
}

}  // namespace MailQueueUnit
