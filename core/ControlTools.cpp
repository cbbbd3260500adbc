/*
 * Keeps directory locks in a table under decimal ids, so that whoever holds an id can release the
 * lock later. `Lock` files the lock and then waits to enter it, and `UnLock` takes it out of the
 * table before leaving and freeing it. `FCS` guards the table alone.
 */
#include "core/ControlTools.h"

#include <atomic>

#include "core/CommandUnit.h"

namespace ControlTools {

std::unique_ptr<TDirLockContainer> gLockContainer;

namespace {

/// Source of lock ids: never repeats within the process.
std::atomic<uint64_t> NextLockId{1};

}  // namespace

TDirLockContainer::TDirLockContainer() : FLocks(std::make_unique<ObjectCollection::THashObjectCollection>()) {}

TDirLockContainer::~TDirLockContainer() = default;

std::string TDirLockContainer::Lock(std::string_view Spath) {
  std::unique_ptr<SystemSyncObjects::TDirectoryLock> Owned = CommandUnit::CreatePHPLockObj(Spath);
  SystemSyncObjects::TDirectoryLock* L = Owned.get();
  const std::string Id = std::to_string(NextLockId.fetch_add(1));
  FCS.Enter();
  FLocks->Add(Id, Owned.release());
  FCS.Leave();
  L->Enter(true);
  return Id;
}

bool TDirLockContainer::UnLock(std::string_view LockId) {
  FCS.Enter();
  // Lookup and removal share one hold of `FCS`, so only one of two callers with the same id gets
  // the lock.
  auto* L = dynamic_cast<SystemSyncObjects::TDirectoryLock*>(FLocks->Get(LockId));
  if (L) FLocks->Delete(LockId);
  FCS.Leave();
  if (!L) return false;
  std::unique_ptr<SystemSyncObjects::TDirectoryLock> Owned(L);
  Owned->Leave();
  return true;
}

void InitControlTools() {
  if (!gLockContainer) gLockContainer = std::make_unique<TDirLockContainer>();
}

void DoneControlTools() { gLockContainer.reset(); }

}  // namespace ControlTools
