#include "accounts/PendingServices.h"

#include <atomic>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnitConfig.h"
#include "platform/rtl/SysUtils.h"

namespace CommandUnit {

bool FAlreadyDomainIPBind = false;
bool FDomainIPBind = false;


}  // namespace CommandUnit

namespace DirectoryCacheUnit {

namespace {
TDirectoryCache BuiltInDirectoryCache;
std::atomic<TDirectoryCache*> CurrentDirectoryCache{nullptr};
}  // namespace

TDirectoryCache& GlobalDirectoryCache() {
  TDirectoryCache* C = CurrentDirectoryCache.load();
  return C ? *C : BuiltInDirectoryCache;
}

TDirectoryCache* SetGlobalDirectoryCache(TDirectoryCache* Cache) { return CurrentDirectoryCache.exchange(Cache); }

}  // namespace DirectoryCacheUnit
