#pragma once
// Run-time layer: `TList`, the pointer list of the run time. Items are
// untyped pointers that the list never frees; indexes count from 0. Storage
// grows by the run time's steps (4 slots while the capacity is at most 8, 16
// while it is at most 64, then a quarter of the capacity).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace rtl {

/// Raised by `TList` for a bad index, count or capacity.
class EListError : public ExceptionClass<EListError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EListError";
};

/// What happened to an item, as told to `TList::Notify`.
enum class TListNotification { lnAdded, lnExtracted, lnDeleted };

/// The most items a list holds; beyond it `Error` raises.
inline constexpr int MaxListSize = 0x7FFFFFF;

class TList : public TObject {
 public:
  TList() = default;
  /// Clears the list (the items are not freed).
  ~TList() override;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  /// Appends Item; returns its index.
  int Add(void* Item);
  /// Inserts Item before Index (0 .. Count). EListError "List index out of
  /// bounds (%d)" for another index.
  void Insert(int Index, void* Item);
  /// Removes the item at Index. EListError for an index outside 0 .. Count-1.
  void Delete(int Index);
  /// Removes the first occurrence of Item; its former index, -1 when absent.
  int Remove(void* Item);
  /// Removes the first occurrence of Item and returns it (nullptr when absent).
  void* Extract(void* Item);
  /// Index of the first occurrence of Item; -1 when absent.
  int IndexOf(const void* Item) const;
  /// Swaps two items; EListError for a bad index.
  void Exchange(int Index1, int Index2);
  /// Moves the item at CurIndex to NewIndex; EListError for a bad index.
  void Move(int CurIndex, int NewIndex);
  /// The first / last item; EListError when the list is empty.
  void* First() const;
  void* Last() const;

  int Count() const { return static_cast<int>(FList.size()); }
  int Capacity() const { return FCapacity; }
  /// EListError "List capacity out of bounds (%d)" below Count or above
  /// MaxListSize.
  void SetCapacity(int NewCapacity);
  /// The item at Index; EListError for an index outside 0 .. Count-1.
  void* Items(int Index) const;
  void SetItems(int Index, void* Item);

 protected:
  /// Enlarges the capacity by one growth step.
  virtual void Grow();
  /// Told of every item added, deleted or extracted; does nothing here.
  virtual void Notify(void* Ptr, TListNotification Action);

 public:
  /// Removes every item (told as deleted) and frees the storage.
  virtual void Clear();

 protected:
  /// Raises EListError with Msg formatted with Data ("%d").
  [[noreturn]] virtual void Error(const std::string& Msg, int64_t Data) const;

 private:
  void CheckIndex(int Index) const;
  std::vector<void*> FList;
  int FCapacity = 0;
};

}  // namespace rtl
