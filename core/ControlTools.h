#pragma once
// ControlTools: directory locks kept by an opaque id, so that one request of
// the web scripting runtime can take a lock and a later request release it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/ObjectCollection.h"
#include "core/SystemSyncObjects.h"
#include "platform/rtl/SyncObjs.h"

namespace ControlTools {

/// Directory locks by id.
class TDirLockContainer : public rtl::TObject {
 public:
  TDirLockContainer();
  /// Frees the table, not the locks still in it.
  ~TDirLockContainer() override;
  TDirLockContainer(const TDirLockContainer&) = delete;
  TDirLockContainer& operator=(const TDirLockContainer&) = delete;

  /// Makes a directory lock for Spath (`CommandUnit::CreatePHPLockObj`: lock
  /// file `TempPath` + "zandrel_php_lock_" + Spath), files it under a new id
  /// (decimal text, unique while the lock exists) and enters it, waiting
  /// without limit (outside the table's lock, so other ids stay usable).
  /// Returns the id. Spath is one name: "/" and "\" in it are written as "_"
  /// so that it cannot leave the temporary folder.
  std::string Lock(std::string_view Spath);
  /// Releases and frees the lock of LockId. True when the id was held;
  /// false for an id never issued or already released.
  bool UnLock(std::string_view LockId);

 private:
  rtl::TCriticalSection FCS;
  std::unique_ptr<ObjectCollection::THashObjectCollection> FLocks;
};

/// The process's container; made by `InitControlTools`, freed by
/// `DoneControlTools` (nullptr outside that span).
extern std::unique_ptr<TDirLockContainer> gLockContainer;

/// Start-up and close-down of the module.
void InitControlTools();
void DoneControlTools();

}  // namespace ControlTools
