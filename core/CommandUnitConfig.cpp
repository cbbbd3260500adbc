/*
 * Moves the server configuration between memory and two files: the fixed-size settings record,
 * scrambled on disk, and the domain names, stored as a plain array. A load reads both files into
 * temporaries, replaces the globals once both have passed their size checks, and raises
 * ConfigLoaded last. A save is refused until that flag is up, so a program that has not loaded its
 * settings cannot overwrite them with a blank record. ConfigPath must be set before a load or a
 * save, and InstallPath before relative paths are resolved.
 */
#include "core/CommandUnitConfig.h"

#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/ServicesFuncUnit.h"
#include "db/DBUnit.h"
#include "platform/rtl/FileSystem.h"

namespace CommandUnit {

using StructureUnit::MailServer;
using StructureUnit::TMailServer;

std::atomic<bool> ConfigLoaded{false};
std::string ConfigPath;
std::string InstallPath;

namespace {

// Signed, because it is compared with the caller's SettingsSize, where a negative value means the
// whole record.
constexpr int32_t RecordSize = static_cast<int32_t>(sizeof(TMailServer));
constexpr size_t VersionOffset = offsetof(TMailServer, SettingsVersion);
constexpr size_t DomainsOffset = offsetof(TMailServer, Domains);
// One length byte and the 21 characters of the version text must end exactly at the minimum image
// size: 54994 + 1 + 21 = 55016. A change to the record layout or to the text stops the build here.
static_assert(VersionOffset + 1 + SettingsVersionText.size() == SettingsImageMinSize);

// ---- Log and lock seams ---------------------------------------------------------
// Until this module's log writer and named locks are joined in, error lines go
// to the error-log facade, the maintenance line is dropped and saves are
// serialised by a lock of their own.

void LogSystemError(const std::string& Text) { ErrorLogUnit::ErrorLog(Text); }

void LogMaintenance(std::string_view Who, std::string_view Action, std::string_view Item) {
  (void)Who;
  (void)Action;
  (void)Item;
}

// Recursive, so a thread that already holds it can enter a save again without blocking itself, for
// instance from a callback run under the lock.
std::recursive_mutex StandardLock;

struct TStandardLockGuard {
  TStandardLockGuard() { StandardLock.lock(); }
  ~TStandardLockGuard() { StandardLock.unlock(); }
};

// -------------------------------------------------------------------------------

std::string ProgramName() { return SystemUnit::GetParamStr(0); }

/// Writes the bytes safely (temporary next to the file, then moved over it).
bool SaveBytes(const std::string& Bytes, const std::string& FileName) {
  try {
    // The flags are delete-if-empty off, append off, UTF-8 name on and safe write on.
    return SystemUnit::SaveStringToFile(Bytes, FileName, false, false, true, true);
  } catch (const std::exception&) {
    return false;
  }
}

bool WriteDomainsFile() {
  const auto& List = DomainUnit::DomainList;
  if (!List) return false;
  // A negative count is taken as 0. With Domains = 5 and a list of 3, three entries (288 bytes)
  // are written; with Domains = 3 and a list of 5, the last two stay out of the file.
  size_t Count = MailServer.Domains > 0 ? static_cast<size_t>(MailServer.Domains) : 0;
  if (Count > List->size()) Count = List->size();
  // The array goes out as raw memory, so the layout of TDomainName is the file format.
  std::string Bytes(reinterpret_cast<const char*>(List->data()), Count * sizeof(DomainUnit::TDomainName));
  return SaveBytes(Bytes, ConfigPath + std::string(DomainsFileName));
}

void TouchSettingsFile() {
  const std::string FileName = ConfigPath + std::string(SettingsFileName);
  FileUnit::SetFileTime(FileName, rtl::UnixToFileDate(static_cast<int64_t>(std::time(nullptr))), true);
}

/// Step 5 of a save: the image written into settings.cfg. Returns whether
/// the file was written.
bool WriteSettingsFile(void* pMSettings, int32_t SettingsSize) {
  // The name tested is the one in the global record, even when the caller passes an image of its
  // own.
  if (MailServer.Name.Empty()) {
    LogSystemError(ProgramName() + " " + " Attempt to save invalid settings into file");
    return false;
  }
  int32_t Size = RecordSize;
  char* Image = nullptr;
  std::string OwnCopy;
  if (pMSettings != nullptr) {
    // A size of 0, the default, does not mean the whole record: it falls below the minimum and is
    // refused. Pass -1 for the whole record.
    Size = (SettingsSize < 0 || SettingsSize > RecordSize) ? RecordSize : SettingsSize;
    if (Size < SettingsImageMinSize) {
      LogSystemError(ProgramName() + " " + " Attempt to save invalid settings into file");
      return false;
    }
    Image = static_cast<char*>(pMSettings);
  } else {
    // The version text is patched into this copy, so MailServer itself keeps its old
    // SettingsVersion.
    OwnCopy.assign(reinterpret_cast<const char*>(&MailServer), sizeof(TMailServer));
    Image = OwnCopy.data();
  }
  // Version text and domain count at their record offsets.
  Image[VersionOffset] = static_cast<char>(SettingsVersionText.size());
  std::memcpy(Image + VersionOffset + 1, SettingsVersionText.data(), SettingsVersionText.size());
  const int32_t Domains = MailServer.Domains;
  std::memcpy(Image + DomainsOffset, &Domains, sizeof(Domains));

  // Scrambled in a copy, so that the caller's image stays readable.
  std::string Scrambled(Image, static_cast<size_t>(Size));
  StructureUnit::CryptData(Scrambled.data(), Size, 0);
  return SaveBytes(Scrambled, ConfigPath + std::string(SettingsFileName));
}

}  // namespace

bool SaveConfig(bool SkipDomains, bool TouchOnly, std::string_view Who, void* pMSettings,
                int32_t SettingsSize) {
  if (!ConfigLoaded) {
    LogSystemError(ProgramName() + ": Attempt to save not loaded Config");
    return false;
  }
  bool Result = false;
  try {
    TStandardLockGuard Lock;
    // A failed domains write does not stop the settings write, and either success makes the result
    // true. A touch alone leaves it false.
    if (!SkipDomains && pMSettings == nullptr && WriteDomainsFile()) Result = true;
    std::string_view Action;
    if (TouchOnly) {
      TouchSettingsFile();
      Action = "Touched";
    } else if (WriteSettingsFile(pMSettings, SettingsSize)) {
      Result = true;
    }
    LogMaintenance(Who, Action.empty() ? std::string_view("updated") : Action, "System");
    // A bound storage library reloads its configuration.
    if (DBUnit::DBInitialized && DBUnit::DBLoadConfig) {
      // Caught separately and for every exception type, so a failing reload cannot change the
      // result of files already written.
      try {
        DBUnit::DBLoadConfig(InstallPath);
      } catch (...) {
      }
    }
  } catch (const std::exception&) {
    // File errors never raise out of a save.
  }
  // Runs after the lock is released, and also when the writes failed; only the refusal at the top
  // skips it.
  ServicesFuncUnit::CheckServiceStartup();
  return Result;
}

bool LoadSettingsFile(std::string_view FileName, TMailServer& Rec) {
  // Starts as true, so a loader that leaves the flag untouched counts as failed.
  bool Error = true;
  std::string Bytes;
  try {
    Bytes = SystemUnit::LoadFileToString(FileName, false, true, false, &Error);
  } catch (const std::exception&) {
    return false;
  }
  // The exact size keeps both the unscrambling and the copy below within the buffer.
  if (Error || Bytes.size() != sizeof(TMailServer)) return false;
  // The same call with the same arguments as in the save, so a round trip relies on CryptData
  // being its own inverse.
  StructureUnit::CryptData(Bytes.data(), RecordSize, 0);
  std::memcpy(&Rec, Bytes.data(), sizeof(TMailServer));
  return true;
}

bool LoadDomainsFile(std::string_view FileName, DomainUnit::TDomainList& List) {
  constexpr size_t Entry = sizeof(DomainUnit::TDomainName);
  // Tested before reading, so an oversized file is not pulled into memory; the limit is 1,000,000
  // * 96 = 96,000,000 bytes.
  if (FileUnit::GetFileSize(FileName, true) > static_cast<int64_t>(Entry) * MaxDomainsFileEntries) return false;
  bool Error = true;
  std::string Bytes;
  try {
    Bytes = SystemUnit::LoadFileToString(FileName, false, true, false, &Error);
  } catch (const std::exception&) {
    return false;
  }
  // The limit is tested again on the bytes really read, as the file may have grown since. 192
  // bytes give two entries; 200 leave a remainder of 8 and are refused.
  if (Error || Bytes.size() % Entry != 0 || Bytes.size() / Entry > static_cast<size_t>(MaxDomainsFileEntries))
    return false;
  DomainUnit::TDomainList Read(Bytes.size() / Entry);
  if (!Read.empty()) std::memcpy(Read.data(), Bytes.data(), Bytes.size());
  List = std::move(Read);
  return true;
}

bool LoadConfig() {
  // On the heap, because the record takes about 55 KB.
  auto Rec = std::make_unique<TMailServer>();
  if (!LoadSettingsFile(ConfigPath + std::string(SettingsFileName), *Rec)) return false;
  auto List = std::make_unique<DomainUnit::TDomainList>();
  const std::string DomainsFile = ConfigPath + std::string(DomainsFileName);
  if (FileUnit::FileExistsUTF8(DomainsFile, true) && !LoadDomainsFile(DomainsFile, *List)) return false;
  // Nothing global is touched before this point, and the flag is set last, so a thread that sees
  // it as true finds the record and list in place.
  std::memcpy(&MailServer, Rec.get(), sizeof(TMailServer));
  DomainUnit::DomainList = std::move(List);
  ConfigLoaded = true;
  return true;
}

std::string GetServerRootPath(std::string_view Path) {
  if (Path.empty()) return {};
  std::string Result(Path);
  for (char& C : Result)
    if (C == '\\') C = '/';
  // Tested after the separators are turned, so "\var\db" counts as absolute and comes back as
  // "/var/db".
  if (Result.front() == '/') return Result;
  std::string Root = InstallPath;
  // An empty InstallPath gets no "/", otherwise a relative path would turn into one from the file
  // system root.
  if (!Root.empty() && Root.back() != '/') Root += '/';
  return Root + Result;
}

std::string OutgoingPath;
std::string RetryPath;

}  // namespace CommandUnit
