#include "core/CorePending.h"

#include <filesystem>
#include <mutex>

namespace CommandUnit {

std::string FMasterHost;
std::string FSlaveHosts;

}  // namespace CommandUnit

// ---- Cluster role (server core) ----
namespace CommandUnit {
bool FServerSlave = false;
}  // namespace CommandUnit

namespace IMAPUnit {

namespace {
std::mutex QueueLock;
std::vector<TIMAPUpdate>* Queue = nullptr;  // created on first use
bool Stopped = false;

void UpdateIMAPDirectoryInternal(const std::string& Dir, bool Recursive, bool DoCheck) {
  UpdateIMAPFile(Dir + "*", DoCheck);
  if (!Recursive) return;
  std::error_code EC;
  for (std::filesystem::directory_iterator It(Dir, EC), End; !EC && It != End; It.increment(EC)) {
    const std::string Name = It->path().filename().string();
    std::error_code DE;
    if (Name.empty() || Name[0] == '.' || !It->is_directory(DE) || It->is_symlink(DE)) continue;
    UpdateIMAPDirectoryInternal(Dir + Name + "/", true, DoCheck);
  }
}
}  // namespace

bool UpdateIMAPFile(std::string_view FilePath, bool DoCheck) {
  std::lock_guard<std::mutex> G(QueueLock);
  if (Stopped) return false;
  if (!Queue) Queue = new std::vector<TIMAPUpdate>();  // lives with the process
  Queue->push_back({std::string(FilePath), DoCheck});
  return true;
}

void UpdateIMAPDirectory(std::string_view DirPath, bool Recursive, bool DoCheck) {
  std::string Dir(DirPath);
  if (Dir.empty() || Dir.back() != '/') Dir += '/';
  UpdateIMAPDirectoryInternal(Dir, Recursive, DoCheck);
}

std::vector<TIMAPUpdate> TakeIMAPUpdates() {
  std::lock_guard<std::mutex> G(QueueLock);
  std::vector<TIMAPUpdate> R;
  if (Queue) R.swap(*Queue);
  return R;
}

void StopIMAPUpdates(bool Stop) {
  std::lock_guard<std::mutex> G(QueueLock);
  Stopped = Stop;
}

}  // namespace IMAPUnit
