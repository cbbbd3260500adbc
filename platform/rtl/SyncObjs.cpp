/*
 * Pairs a recursive mutex with an owner id and a depth, both written only under the mutex, so a
 * thread can recognise its own hold without locking.
 */
#include "platform/rtl/SyncObjs.h"

namespace rtl {

void TCriticalSection::Acquire() {
  FMutex.lock();
  if (FDepth++ == 0) FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool TCriticalSection::TryEnter() {
  if (!FMutex.try_lock()) return false;
  if (FDepth++ == 0) FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

bool TCriticalSection::Release() {
  if (!HeldByCurrentThread()) return false;
  // Cleared before the unlock, since a later store could erase the next holder's id.
  if (--FDepth == 0) FOwner.store(std::thread::id(), std::memory_order_relaxed);
  FMutex.unlock();
  return true;
}

bool TCriticalSection::HeldByCurrentThread() const noexcept {
  return FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace rtl
