/*
 * Holds two process-wide values: a borrowed cache pointer, read and replaced atomically, and a
 * migration table built on first use.
 */
#include "messaging/POP3Main.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace POP3Main {

namespace {
std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> Cache{nullptr};
std::mutex HashCS;
std::unique_ptr<ObjectCollection::THashObjectCollection> Hash;
}  // namespace

SmallFilesCacheUnit::TSmallFilesCache* SmallFilesCache() { return Cache.load(); }

void SetSmallFilesCache(SmallFilesCacheUnit::TSmallFilesCache* ACache) { Cache.store(ACache); }

ObjectCollection::THashObjectCollection& GlobalMigrationHash() {
  // The lock covers the creation alone, so callers must be done with the reference before
  // DonePOP3Main runs.
  std::lock_guard<std::mutex> L(HashCS);
  if (!Hash) Hash = std::make_unique<ObjectCollection::THashObjectCollection>();
  return *Hash;
}

void DonePOP3Main() {
  std::lock_guard<std::mutex> L(HashCS);
  if (!Hash) return;
  Hash->ClearAndFree();
  Hash.reset();
}

}  // namespace POP3Main
