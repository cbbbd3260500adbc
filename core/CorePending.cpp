#include "core/CorePending.h"

#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"

namespace CommandUnit {

std::string FMasterHost;
std::string FSlaveHosts;

}  // namespace CommandUnit

#include "accounts/AccountPending.h"  // ServicesFuncUnit::GetServiceName
#include "core/PipeTransportUnit.h"
#include "platform/rtl/NamedPipe.h"

namespace ServicesFuncUnit {

bool IsServiceRunning(TServiceType FType, uint32_t, std::string_view ServiceName, bool) {
  const std::string Name = ServiceName.empty() ? GetServiceName(FType) : std::string(ServiceName);
  const std::string Path = PipeTransportUnit::PipeSocketPath(Name);
  return !Path.empty() && rtl::PipeExists(Path);
}

}  // namespace ServicesFuncUnit
// DNS client and convenience layer (core/CorePending.h): minimal forms on
// the system resolver until the DNS modules are written.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace DNSQueryUnit {

TDNSQueryProperties* GlobalDNSProperties = nullptr;

TDNSQueryCache::TDNSQueryCache(TDNSQueryCacheObject*, bool) {}

bool TDNSQueryCache::Lookup(const std::string& Host, int Family) {
  FAddressArray.clear();
  FIPv6AddressArray.clear();
  FResponseANCount = 0;
  FResponseCode = 3;  // name error
  if (Host.empty() || Host.find('\0') != std::string::npos) return true;
  addrinfo Hints{};
  Hints.ai_family = Family;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Res = nullptr;
  const int Rc = ::getaddrinfo(Host.c_str(), nullptr, &Hints, &Res);
  if (Rc == EAI_AGAIN || Rc == EAI_FAIL || Rc == EAI_SYSTEM || Rc == EAI_MEMORY) return false;
  if (Rc != 0 || !Res) return true;
  for (const addrinfo* A = Res; A; A = A->ai_next) {
    if (A->ai_family == AF_INET && Family == AF_INET) {
      FAddressArray.push_back(reinterpret_cast<const sockaddr_in*>(A->ai_addr)->sin_addr.s_addr);
      break;
    }
    if (A->ai_family == AF_INET6 && Family == AF_INET6) {
      IPv6Unit::TInAddr6 Addr;
      std::memcpy(&Addr, &reinterpret_cast<const sockaddr_in6*>(A->ai_addr)->sin6_addr, sizeof Addr);
      FIPv6AddressArray.push_back(Addr);
      break;
    }
  }
  ::freeaddrinfo(Res);
  FResponseCode = 0;
  FResponseANCount = static_cast<int32_t>(FAddressArray.size() + FIPv6AddressArray.size());
  return true;
}

bool TDNSQueryCache::ALookup(const std::string& Host) { return Lookup(Host, AF_INET); }
bool TDNSQueryCache::AAAALookup(const std::string& Host) { return Lookup(Host, AF_INET6); }

uint32_t TDNSQueryCache::GetAddress(int Index) const {
  return Index >= 0 && Index < ARecordCount() ? FAddressArray[static_cast<size_t>(Index)] : 0;
}

IPv6Unit::TInAddr6 TDNSQueryCache::GetIPv6Address(int Index) const {
  return Index >= 0 && Index < AAAARecordCount() ? FIPv6AddressArray[static_cast<size_t>(Index)]
                                                 : IPv6Unit::TInAddr6{};
}

}  // namespace DNSQueryUnit

namespace DNSUnit {

std::string GetHostIP(std::string_view Host) {
  DNSQueryUnit::TDNSQueryCache Query(nullptr, false);
  if (!Query.ALookup(std::string(Host)) || Query.ResponseCode() != 0 || Query.ARecordCount() == 0) return {};
  in_addr A{};
  A.s_addr = Query.GetAddress(0);
  char Text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &A, Text, sizeof Text) ? std::string(Text) : std::string();
}

}  // namespace DNSUnit

// Mailbox update queue (core/CorePending.h): kept, not yet served.
#include <filesystem>
#include <mutex>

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
