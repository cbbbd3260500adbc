/*
 * Implements an object list and two keyed maps as thin layers over the run time's pointer list and
 * the hash tables, plus a text map that evicts old items. Each map lazily creates one cursor,
 * FIterator, which all its Find methods share, so a walk starts with FindFirst and then repeats
 * FindNext. GetAsList and CompactItems use that same cursor and therefore disturb a walk in
 * progress. Plain removal leaves objects alive; ClearAndFree, CompactItems and Add with
 * FreeIfAlready are the paths that free them.
 */
#include "Components/Lib/ObjectCollection.h"

#include <ctime>
#include <optional>
#include <unordered_set>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/SystemUnit.h"

namespace ObjectCollection {

// ---- TObjectCollection --------------------------------------------------------

rtl::TObject* TObjectCollection::GetObject(int Index) const {
  // The list stores untyped pointers, so whatever is put in must have been converted from
  // rtl::TObject* for this cast to be valid.
  return static_cast<rtl::TObject*>(Items(Index));
}

void TObjectCollection::PutObject(int Index, rtl::TObject* AObject) { SetItems(Index, AObject); }

void TObjectCollection::ClearAndFree() {
  // Take the items out first, so that a destructor that looks at the list
  // finds it consistent, and free an object held twice only once.
  std::vector<rtl::TObject*> items;
  items.reserve(static_cast<size_t>(Count()));
  for (int i = 0; i < Count(); ++i) items.push_back(GetObject(i));
  Clear();
  // Remembers the pointers already deleted. For the items A, B, A the second insert of A reports
  // false and the delete is skipped; nil slots are skipped as well.
  std::unordered_set<rtl::TObject*> freed;
  for (rtl::TObject* item : items)
    if (item && freed.insert(item).second) delete item;
}

int TObjectCollection::Get(const rtl::TObject* AObject) const { return IndexOf(AObject); }

// The base class is named explicitly because Delete in this class takes an object and hides the
// version that takes an index.
void TObjectCollection::DeleteIndex(int Index) { rtl::TList::Delete(Index); }

void TObjectCollection::Delete(rtl::TObject* AObject) {
  int index = Get(AObject);
  if (index >= 0) DeleteIndex(index);
}

// ---- THashObjectCollection ----------------------------------------------------

THashObjectCollection::THashObjectCollection()
    : FHash(std::make_unique<hashtable::tStringHash>(false, 10)) {}

THashObjectCollection::~THashObjectCollection() {
  // The iterator works on the table, so it must go first. The explicit resets keep that order even
  // if the fields are rearranged.
  FIterator.reset();
  FHash.reset();
}

int32_t THashObjectCollection::GetCount() { return FHash->getCount(); }

void THashObjectCollection::Clear() { FHash->clear(); }

void THashObjectCollection::ClearAndFree() { FHash->deleteAll(true); }

void THashObjectCollection::Add(std::string_view Key, rtl::TObject* AObject, bool FreeIfAlready) {
  FHash->setValue(Key, AObject, FreeIfAlready);
}

rtl::TObject* THashObjectCollection::Get(std::string_view Key) { return FHash->getValue(Key); }

void THashObjectCollection::Delete(std::string_view Key) { FHash->remove(Key, false); }

rtl::TObject* THashObjectCollection::FindFirst() {
  // The cursor is kept after a walk and rewound here, so a walk left halfway needs no cleanup.
  if (!FIterator)
    FIterator = FHash->getIterator();
  else
    FIterator->first();
  return FIterator->getValue();
}

rtl::TObject* THashObjectCollection::FindNext() {
  if (!FIterator) return nullptr;
  FIterator->next();
  return FIterator->getValue();
}

void THashObjectCollection::FindDelete() {
  // Removing through the iterator keeps the cursor usable, whereas Delete by key would invalidate
  // it in the middle of a walk.
  if (FIterator) FIterator->remove();
}

rtl::AnsiString THashObjectCollection::FindKey() {
  if (!FIterator) return {};
  return FIterator->getKey();
}

rtl::TObject* THashObjectCollection::FindValue() {
  if (!FIterator) return nullptr;
  return FIterator->getValue();
}

std::unique_ptr<hashtable::tStrHashIterator> THashObjectCollection::GetHashIterator() {
  return FHash->getIterator();
}

std::unique_ptr<AnsiStringsUnit::TAnsiStringList> THashObjectCollection::GetAsList() {
  auto list = std::make_unique<AnsiStringsUnit::TAnsiStringList>();
  // FindKey must be read before FindNext moves the cursor on. Afterwards the shared cursor stands
  // at the end of the walk.
  for (rtl::TObject* obj = FindFirst(); obj; obj = FindNext()) list->AddObject(FindKey(), obj);
  return list;
}

// ---- TIntHashObjectCollection -------------------------------------------------

TIntHashObjectCollection::TIntHashObjectCollection()
    : FHash(std::make_unique<hashtable::tNativeIntHash>(10)) {}

TIntHashObjectCollection::~TIntHashObjectCollection() {
  FIterator.reset();
  FHash.reset();
}

int32_t TIntHashObjectCollection::GetCount() { return FHash->getCount(); }

void TIntHashObjectCollection::Clear() { FHash->clear(); }

void TIntHashObjectCollection::ClearAndFree() { FHash->deleteAll(true); }

void TIntHashObjectCollection::Add(int32_t Key, rtl::TObject* AObject) { FHash->setValue(Key, AObject); }

rtl::TObject* TIntHashObjectCollection::Get(int32_t Key) { return FHash->getValue(Key); }

void TIntHashObjectCollection::Delete(int32_t Key) { FHash->remove(Key, false); }

rtl::TObject* TIntHashObjectCollection::FindFirst() {
  if (!FIterator)
    FIterator = FHash->getIterator();
  else
    FIterator->first();
  return FIterator->getValue();
}

rtl::TObject* TIntHashObjectCollection::FindNext() {
  if (!FIterator) return nullptr;
  FIterator->next();
  return FIterator->getValue();
}

void TIntHashObjectCollection::FindDelete() {
  if (FIterator) FIterator->remove();
}

int32_t TIntHashObjectCollection::FindKey() {
  if (!FIterator) return 0;
  return FIterator->getKey();
}

rtl::TObject* TIntHashObjectCollection::FindValue() {
  if (!FIterator) return nullptr;
  return FIterator->getValue();
}

// ---- TExpireHashObjectCollection ----------------------------------------------

int64_t TExpireHashObjectCollection::CurrentUnixTime() { return static_cast<int64_t>(std::time(nullptr)); }

void TExpireHashObjectCollection::Add(std::string_view Key, rtl::TObject* AObject, bool FreeIfAlready) {
  // Compaction comes first so that the new item cannot be chosen for eviction by its own
  // insertion. With both limits off, the walk over the whole map is skipped.
  if (ExpiresIn > 0 || MaxItems > 0) CompactItems();
  THashObjectCollection::Add(Key, AObject, FreeIfAlready);
}

void TExpireHashObjectCollection::CompactItems() {
  // With the clock at 1000 and ExpiresIn 60 the limit is 940: a stamp of 939 is dropped and 940
  // stays. When ExpiresIn is 0 or less, the value is computed but not used.
  const int64_t limit = CurrentUnixTime() - ExpiresIn;
  std::optional<int64_t> oldestStamp;
  rtl::AnsiString oldestKey;
  rtl::TObject* obj = FindFirst();
  while (obj) {
    auto* item = dynamic_cast<TExpireObject*>(obj);
    if (item) {
      // Item stamps are packed local date-times, so they are converted to Unix seconds before
      // being compared with the clock.
      const int64_t stamp = SystemUnit::FileDateToUnixTimeSafe(item->TimeStamp);
      if (ExpiresIn > 0 && stamp < limit) {
        // The entry leaves the map before its object is freed, so the table never holds a dangling
        // pointer. FindNext then carries on from the removed position.
        FindDelete();
        delete item;
        obj = FindNext();
        continue;
      }
      // Expired items never get here, so the candidate is the oldest survivor. The strict
      // comparison keeps the first of equal stamps, and the key is copied because the cursor moves
      // on.
      if (MaxItems > 0 && (!oldestStamp || stamp < *oldestStamp)) {
        oldestStamp = stamp;
        oldestKey = FindKey();
      }
    }
    obj = FindNext();
  }
  // Uses >= rather than > to make room for the item Add is about to store: with MaxItems 3 and 3
  // items left, one goes. Only one is evicted per call, so lowering MaxItems on a full map does
  // not shrink it at once.
  if (MaxItems > 0 && GetCount() >= MaxItems && oldestStamp) {
    // The object is fetched before the entry is removed, because Delete drops the only pointer to
    // it without freeing it. Deleting by key is fine here since the walk is over.
    rtl::TObject* oldest = Get(oldestKey);
    Delete(oldestKey);
    delete oldest;
  }
}

}  // namespace ObjectCollection
