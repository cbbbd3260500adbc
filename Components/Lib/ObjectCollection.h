#pragma once
// The everyday containers of objects: `TObjectCollection`, a list of object
// pointers; `THashObjectCollection`, a map from 8-bit text keys (ASCII
// case-insensitive) to objects with a built-in cursor; `TIntHashObjectCollection`,
// the same keyed by 32-bit integers; and `TExpireHashObjectCollection`, a text
// map of time-stamped `TExpireObject` items that drops items by age and keeps
// at most a given number.
//
// None of the containers owns its objects, except that `ClearAndFree` frees
// them. None of them locks: users guard them with their own locks. The walk
// order of the maps is the hash table's (see hashtable.h).

#include <cstdint>
#include <memory>
#include <string_view>

#include "Components/Lib/hashtable.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Lists.h"
#include "platform/rtl/SysUtils.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}

namespace ObjectCollection {

/// A list of object pointers on the run time's pointer list. Indexes outside
/// the list raise rtl::EListError "List index out of bounds (%d)".
class TObjectCollection : public rtl::TList {
 public:
  /// Appends AObject; returns its index.
  int Add(rtl::TObject* AObject) { return rtl::TList::Add(AObject); }
  /// Inserts AObject before Index (0 .. Count).
  void Insert(int Index, rtl::TObject* AObject) { rtl::TList::Insert(Index, AObject); }

  virtual rtl::TObject* GetObject(int Index) const;
  virtual void PutObject(int Index, rtl::TObject* AObject);
  /// Frees every item object (an object held more than once is freed once),
  /// then clears the list.
  virtual void ClearAndFree();
  /// Index of the first occurrence of AObject; -1 when absent.
  virtual int Get(const rtl::TObject* AObject) const;
  /// Removes the item at Index (the object is not freed).
  virtual void DeleteIndex(int Index);
  /// Removes the first occurrence of AObject when present (not freed);
  /// nothing when absent.
  virtual void Delete(rtl::TObject* AObject);

  rtl::TObject* Objects(int Index) const { return GetObject(Index); }
};

/// Map from 8-bit text keys, compared ASCII case-insensitively, to objects
/// ("Key" and "KEY" are one key). Values are never nil: a nil value ends a
/// cursor walk. The map has one cursor (`FindFirst`/`FindNext`), created on
/// first use; adding or deleting by key during a walk makes the next cursor
/// call raise rtl::Exception "Iterator no longer valid"; `FindDelete` does
/// not. Nested walks need `GetHashIterator`.
class THashObjectCollection : public rtl::TObject {
 public:
  /// An empty map: 10 buckets, load factor 0.75, case-insensitive keys.
  THashObjectCollection();
  /// Frees the cursor and the table; objects are not freed.
  ~THashObjectCollection() override;
  THashObjectCollection(const THashObjectCollection&) = delete;
  THashObjectCollection& operator=(const THashObjectCollection&) = delete;

  virtual int32_t GetCount();
  /// Removes all entries without freeing objects.
  virtual void Clear();
  /// Removes all entries and frees every object (each object once).
  virtual void ClearAndFree();
  /// Stores AObject under Key. An existing entry of the key gets AObject;
  /// with FreeIfAlready its old object is freed first (unless it is AObject).
  virtual void Add(std::string_view Key, rtl::TObject* AObject, bool FreeIfAlready = false);
  /// The object stored under Key; nullptr when absent.
  virtual rtl::TObject* Get(std::string_view Key);
  /// Removes the entry of Key (the object is not freed); nothing when absent.
  virtual void Delete(std::string_view Key);
  /// Starts (or restarts) the cursor walk; the first object, nullptr when empty.
  virtual rtl::TObject* FindFirst();
  /// Advances the cursor; the next object, nullptr at the end or when
  /// `FindFirst` was never called.
  virtual rtl::TObject* FindNext();
  /// Removes the cursor's current entry (the object is not freed); the walk
  /// goes on with `FindNext`. Nothing without a current entry.
  virtual void FindDelete();
  /// The key of the cursor's current entry; empty when there is none.
  virtual rtl::AnsiString FindKey();
  /// The object of the cursor's current entry; nullptr when there is none.
  virtual rtl::TObject* FindValue();

  /// A new iterator over the map, separate from the cursor; the caller owns
  /// it and must free it before the map.
  std::unique_ptr<hashtable::tStrHashIterator> GetHashIterator();
  /// A new list with one item per entry in walk order (the key as text, the
  /// entry's object as its object), made with the map's cursor; a nil value
  /// ends it. The caller owns the list, not the objects (include
  /// AnsiStringsUnit.h to use it).
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> GetAsList();

  int32_t Count() { return GetCount(); }

 protected:
  std::unique_ptr<hashtable::tStringHash> FHash;
  std::unique_ptr<hashtable::tStrHashIterator> FIterator;
};

/// Map from 32-bit signed integer keys to objects, with the same cursor
/// rules as `THashObjectCollection`.
class TIntHashObjectCollection : public rtl::TObject {
 public:
  /// An empty map of 10 buckets.
  TIntHashObjectCollection();
  ~TIntHashObjectCollection() override;
  TIntHashObjectCollection(const TIntHashObjectCollection&) = delete;
  TIntHashObjectCollection& operator=(const TIntHashObjectCollection&) = delete;

  virtual int32_t GetCount();
  virtual void Clear();
  virtual void ClearAndFree();
  /// Stores AObject under Key; an existing entry gets AObject (the old
  /// object is never freed).
  virtual void Add(int32_t Key, rtl::TObject* AObject);
  virtual rtl::TObject* Get(int32_t Key);
  virtual void Delete(int32_t Key);
  virtual rtl::TObject* FindFirst();
  virtual rtl::TObject* FindNext();
  virtual void FindDelete();
  /// The key of the cursor's current entry; 0 when there is none.
  virtual int32_t FindKey();
  virtual rtl::TObject* FindValue();

  int32_t Count() { return GetCount(); }

 protected:
  std::unique_ptr<hashtable::tNativeIntHash> FHash;
  std::unique_ptr<hashtable::tNativeIntHashIterator> FIterator;
};

/// A time-stamped item of a `TExpireHashObjectCollection`; cached objects of
/// other modules derive from it.
class TExpireObject : public rtl::TObject {
 public:
  /// ATimeStamp: a packed local DOS date-time (date in the high 16 bits,
  /// time in the low 16 bits, two-second resolution), usually now
  /// (rtl::DateTimeToFileDate(rtl::Now())).
  explicit TExpireObject(int32_t ATimeStamp) : TimeStamp(ATimeStamp) {}
  int32_t TimeStamp;
};

/// A text map of `TExpireObject` items that drops items older than
/// `ExpiresIn` seconds and keeps at most `MaxItems` of them. The owner sets
/// both fields directly.
class TExpireHashObjectCollection : public THashObjectCollection {
 public:
  /// When ExpiresIn or MaxItems is above 0, `CompactItems` runs first; then
  /// the item is stored as by THashObjectCollection::Add. So the count never
  /// exceeds MaxItems after adding a new key to a map that held at most
  /// MaxItems.
  void Add(std::string_view Key, rtl::TObject* AObject, bool FreeIfAlready = false) override;
  /// Frees and removes every item whose stamp (in Unix seconds) is below
  /// now - ExpiresIn (when ExpiresIn > 0: an item exactly ExpiresIn seconds
  /// old stays; an invalid stamp counts as 0). Then, when MaxItems > 0 and
  /// the count is still at least MaxItems, frees and removes the one oldest
  /// item (the first in walk order of equally old ones). Values that are not
  /// TExpireObject items are left alone.
  virtual void CompactItems();

  /// Most items kept; 0 or less means no limit.
  int32_t MaxItems = 0;
  /// Age in seconds after which items go; 0 or less means never.
  int32_t ExpiresIn = 0;

 protected:
  /// The current time in Unix seconds (UTC). Tests put their own clock here.
  virtual int64_t CurrentUnixTime();
};

}  // namespace ObjectCollection
