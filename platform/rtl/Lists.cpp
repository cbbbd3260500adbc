/*
 * Keeps a growable array of untyped pointers in a std::vector, with a capacity of its own,
 * FCapacity, that decides when the list grows. Add and Insert call Grow once Count reaches
 * FCapacity, and Grow goes through SetCapacity, which adjusts the vector and FCapacity together.
 * Removal changes the storage first and calls Notify afterwards, so an override sees the list
 * without the item. Bad indexes and capacities end in Error, which throws before anything has
 * changed.
 */
#include "platform/rtl/Lists.h"

#include <algorithm>

namespace rtl {

namespace {
const char* const kListIndexError = "List index out of bounds (%d)";
const char* const kListCapacityError = "List capacity out of bounds (%d)";
}  // namespace

// Virtual calls made during destruction stay in TList, so a derived Notify is not reached from
// here. A derived class that acts on lnDeleted must clear the list in its own destructor.
TList::~TList() { TList::Clear(); }

void TList::Error(const std::string& Msg, int64_t Data) const {
  throw EListError(Format(Msg, {static_cast<long long>(Data)}));
}

void TList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) Error(kListIndexError, Index);
}

void TList::Grow() {
  // From an empty list the capacities run 0, 4, 8, 12, 28, 44, 60, 76, 95: the last step adds 76 /
  // 4 = 19.
  int delta = FCapacity > 64 ? FCapacity / 4 : (FCapacity > 8 ? 16 : 4);
  SetCapacity(std::min(FCapacity + delta, MaxListSize));
}

void TList::SetCapacity(int NewCapacity) {
  if (NewCapacity < Count() || NewCapacity > MaxListSize) Error(kListCapacityError, NewCapacity);
  if (NewCapacity == FCapacity) return;
  if (NewCapacity < static_cast<int>(FList.capacity())) {
    // reserve never shrinks a vector, so a smaller capacity needs a new one, filled and swapped
    // in.
    std::vector<void*> shrunk;
    shrunk.reserve(static_cast<size_t>(NewCapacity));
    shrunk.assign(FList.begin(), FList.end());
    FList.swap(shrunk);
  } else {
    FList.reserve(static_cast<size_t>(NewCapacity));
  }
  FCapacity = NewCapacity;
}

void TList::Notify(void* /*Ptr*/, TListNotification /*Action*/) {}

int TList::Add(void* Item) {
  int index = Count();
  if (index == FCapacity) {
    if (index >= MaxListSize) Error(kListCapacityError, index + 1);
    Grow();
  }
  FList.push_back(Item);
  if (Item) Notify(Item, TListNotification::lnAdded);
  return index;
}

void TList::Insert(int Index, void* Item) {
  if (Index < 0 || Index > Count()) Error(kListIndexError, Index);
  if (Count() == FCapacity) {
    if (Count() >= MaxListSize) Error(kListCapacityError, Count() + 1);
    Grow();
  }
  FList.insert(FList.begin() + Index, Item);
  if (Item) Notify(Item, TListNotification::lnAdded);
}

void TList::Delete(int Index) {
  CheckIndex(Index);
  void* item = FList[static_cast<size_t>(Index)];
  FList.erase(FList.begin() + Index);
  if (item) Notify(item, TListNotification::lnDeleted);
}

int TList::IndexOf(const void* Item) const {
  auto it = std::find(FList.begin(), FList.end(), Item);
  return it == FList.end() ? -1 : static_cast<int>(it - FList.begin());
}

int TList::Remove(void* Item) {
  int index = IndexOf(Item);
  if (index >= 0) Delete(index);
  return index;
}

void* TList::Extract(void* Item) {
  int index = IndexOf(Item);
  if (index < 0) return nullptr;
  void* found = FList[static_cast<size_t>(index)];
  FList.erase(FList.begin() + index);
  Notify(found, TListNotification::lnExtracted);
  return found;
}

void TList::Exchange(int Index1, int Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  std::swap(FList[static_cast<size_t>(Index1)], FList[static_cast<size_t>(Index2)]);
}

void TList::Move(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  CheckIndex(NewIndex);
  CheckIndex(CurIndex);
  void* item = FList[static_cast<size_t>(CurIndex)];
  FList.erase(FList.begin() + CurIndex);
  // NewIndex counts after the removal: moving 0 to 2 in A B C D gives B C A D.
  FList.insert(FList.begin() + NewIndex, item);
}

void* TList::First() const { return Items(0); }
void* TList::Last() const { return Items(Count() - 1); }

void* TList::Items(int Index) const {
  CheckIndex(Index);
  return FList[static_cast<size_t>(Index)];
}

void TList::SetItems(int Index, void* Item) {
  CheckIndex(Index);
  void* old = FList[static_cast<size_t>(Index)];
  // Storing the same pointer again must not report it deleted while it stays in the list.
  if (old == Item) return;
  FList[static_cast<size_t>(Index)] = Item;
  if (old) Notify(old, TListNotification::lnDeleted);
  if (Item) Notify(Item, TListNotification::lnAdded);
}

// Deleting from the end shifts no items. The new vector then releases the storage, which clear()
// would keep.
void TList::Clear() {
  while (!FList.empty()) Delete(Count() - 1);
  FList = std::vector<void*>();
  FCapacity = 0;
}

}  // namespace rtl
