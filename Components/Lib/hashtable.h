#pragma once
// The library's chained hash map. `tHashTable` maps key objects (descendants
// of `tComparable`) to value objects, grows by rehashing to 2n+1 buckets and
// hands out iterators that detect modification. `tStringHash` (8-bit string
// keys, case-sensitive or ASCII case-insensitive) and `tNativeIntHash`
// (32-bit integer keys) wrap it with typed keys.
//
// The walk order is fixed by the algorithm and is relied on by callers:
// buckets in ascending index, within a bucket from the head (the most
// recently inserted or moved entry first). A key's bucket is
// |hashCode| mod capacity. A rehash makes 2 * capacity + 1 buckets and moves
// every entry, in old bucket order and chain order, to the head of its new
// bucket.
//
// No locking: a table and its iterators belong to one thread at a time, or
// their owner locks around them. An iterator must not outlive its table.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace hashtable {

/// Raised when a key is compared with an object of a class it cannot be
/// compared with. Message: "<required class> cannot be compared with
/// <other class>".
class ECompareException : public rtl::ExceptionClass<ECompareException> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "ECompareException";
};

/// The class name of an object without its namespace ("tNativeInt");
/// "nil" for nullptr.
std::string ClassNameOf(const rtl::TObject* Obj);

/// Base of every key: an ordered, hashable object.
class tComparable : public rtl::TObject {
 public:
  /// <0, 0 or >0 comparing this with object2 (never nil). Raises
  /// ECompareException when object2 is not of the class required.
  virtual int compareObjects(const tComparable* object2) const = 0;
  /// The hash code of the key; equal keys have equal codes.
  virtual int32_t hashCode() const = 0;
  /// -1 when object2 is nil, otherwise compareObjects(object2).
  int compareTo(const tComparable* object2) const;
};

/// A number key, compared by `asDouble`.
class tNumeric : public tComparable {
 public:
  /// 1, 0 or -1 comparing asDouble of both; object2 must be a tNumeric.
  int compareObjects(const tComparable* object2) const override;
  virtual double asDouble() const = 0;
};

/// A 32-bit signed integer key. hashCode: fValue + 1 when fValue >= 0
/// (wrapping at the top of the range), otherwise fValue.
class tNativeInt : public tNumeric {
 public:
  explicit tNativeInt(int32_t value) : fValue(value) {}
  int32_t hashCode() const override;
  double asDouble() const override { return fValue; }
  int32_t getValue() const { return fValue; }

 protected:
  int32_t fValue;
};

/// An 8-bit text key compared byte-wise. hashCode: h = h * 31 + byte over
/// the text in wrapping 32-bit unsigned arithmetic, starting from 0.
class tString : public tComparable {
 public:
  explicit tString(std::string_view value);
  /// Stores the text and its hash.
  virtual void setValue(std::string_view value);
  const rtl::AnsiString& getValue() const { return fValue; }
  /// Exact byte-wise order (1, 0, -1); object2 must be a tString.
  int compareObjects(const tComparable* object2) const override;
  int32_t hashCode() const override { return fHashCode; }

 protected:
  tString(std::string_view value, int32_t hash) : fValue(value), fHashCode(hash) {}
  rtl::AnsiString fValue;
  int32_t fHashCode;
};

/// An 8-bit text key compared ASCII case-insensitively; its hash runs the
/// same recurrence with ASCII upper-case letters taken as lower-case, so
/// keys that compare equal hash equal. Bytes of 128 and above are not folded.
class tStringNoCase : public tString {
 public:
  explicit tStringNoCase(std::string_view value);
  void setValue(std::string_view value) override;
  /// ASCII case-insensitive order (1, 0, -1); object2 must be a tString.
  int compareObjects(const tComparable* object2) const override;
};

/// Key equality: two nils are equal; an object is equal to itself; nil and
/// non-nil are not; an object that is not a tComparable is never equal;
/// otherwise equal when both have the same class and compareTo gives 0
/// (so a tString and a tStringNoCase of one text are not equal).
bool equal(const rtl::TObject* a, const rtl::TObject* b);

/// One entry of a bucket chain. Neither key nor value is owned by the entry.
class tHashEntry : public tComparable {
 public:
  tHashEntry(tComparable* key, rtl::TObject* value) : fkey(key), fvalue(value) {}
  /// The key's hash (0 for a nil key).
  int32_t hashCode() const override;
  /// Compares the keys; object2 must be a tHashEntry.
  int compareObjects(const tComparable* object2) const override;

  tComparable* fkey;
  rtl::TObject* fvalue;
  tHashEntry* next = nullptr;  ///< the following entry of the same bucket
};

/// Creates the entries of a table.
class tHashEntryFactory : public rtl::TObject {
 public:
  /// The entry class to create, as a constructor function.
  using tHashEntryClass = tHashEntry* (*)(tComparable* key, rtl::TObject* value);
  /// nullptr gives plain tHashEntry objects.
  explicit tHashEntryFactory(tHashEntryClass hashClass = nullptr);
  /// A new entry of the factory's class; the table owns it.
  virtual tHashEntry* getEntry(tComparable* key, rtl::TObject* value);

 protected:
  tHashEntryClass fHashClass;
};

/// Constructor function of entry class T for tHashEntryFactory.
template <class T>
tHashEntry* EntryClassOf(tComparable* key, rtl::TObject* value) {
  return new T(key, value);
}

/// Abstract iterator over a map.
class tMapIterator : public rtl::TObject {
 public:
  virtual void first() = 0;
  virtual void next() = 0;
  virtual void remove() = 0;
  virtual bool hasNext() = 0;
  /// The current key object (the untyped key; typed iterators add getKey).
  virtual tComparable* getKeyObject() = 0;
  virtual rtl::TObject* getValue() = 0;
  virtual bool validEntry() = 0;
  virtual void setValue(rtl::TObject* avalue) = 0;
  virtual bool isValid() = 0;
};

class tHashTableIterator;

/// The chained hash map. Values are plain pointers and never freed unless a
/// call asks for it. With ownKeys the table frees key objects it removes or
/// no longer needs (see setValue and remove).
class tHashTable : public rtl::TObject {
 public:
  /// initialcapacity buckets (below 1 counts as 1), all empty; threshold =
  /// capacity * loadfactor rounded half to even. The table owns
  /// entryfactory; nullptr gives the default factory.
  tHashTable(int32_t initialcapacity, double loadfactor, tHashEntryFactory* entryfactory = nullptr,
             bool ownKeys = false);
  /// clear(), then frees the buckets and the factory. Values are not freed.
  ~tHashTable() override;
  tHashTable(const tHashTable&) = delete;
  tHashTable& operator=(const tHashTable&) = delete;

  /// Grows to 2 * capacity + 1 buckets (see the top of this header).
  virtual void rehash();
  /// setValue(key, value, false).
  virtual void fSetValue(tComparable* key, rtl::TObject* value);
  /// A new iterator on the first entry; the caller owns it.
  virtual std::unique_ptr<tHashTableIterator> getIterator();
  virtual bool containsKey(const tComparable* key);
  /// True when some entry's value is `equal` to value; walks every bucket.
  virtual bool containsValue(const rtl::TObject* value);
  /// The value of the equal key; nullptr when absent.
  virtual rtl::TObject* getValue(const tComparable* key);
  /// Present key: replaces the value (freeing the old one first when
  /// FreeIfAlready, it is not nil and it is not value itself), frees the
  /// passed key when ownKeys (the stored key stays) and returns false; the
  /// modification count is unchanged. Absent key: inserts a new entry
  /// (rehashing first when the count is above the threshold), storing the
  /// key, and returns true.
  virtual bool setValue(tComparable* key, rtl::TObject* value, bool FreeIfAlready);
  /// Present key: unlinks and frees the entry; with ownKeys frees the stored
  /// key and the passed one when it is another object; with deleteValue
  /// frees the value. Returns the value that was stored (after deleteValue
  /// it only tells that one was found: do not use it). Absent key: nullptr,
  /// nothing changes, the passed key is not freed.
  virtual rtl::TObject* remove(tComparable* key, bool deleteValue);
  virtual int32_t getCount();
  /// deleteAll(false).
  virtual void clear();
  /// Frees every entry, its key when ownKeys, its value when deleteValues
  /// (a value stored under several keys is freed once). Buckets stay, the
  /// count becomes 0, the modification count is unchanged.
  virtual void deleteAll(bool deleteValues);

  int32_t getCapacity() const { return fCapacity; }
  int32_t getModCount() const { return fModCount; }
  int32_t getThreshHold() const { return fThreshHold; }

 protected:
  friend class tHashTableIterator;
  /// Bucket index of a hash code: |hashCode| (as unsigned 32-bit) mod capacity.
  int32_t bucketOf(int32_t hash) const;
  tHashEntry* findEntry(const tComparable* key) const;

  std::vector<tHashEntry*> fTable;
  std::unique_ptr<tHashEntryFactory> fEntryFactory;
  int32_t fModCount = 0;
  int32_t fCapacity;
  int32_t fThreshHold;
  double fLoadFactor;
  int32_t fCount = 0;
  bool fOwnKeys;
};

/// Iterator of a tHashTable. Any change of the table other than through
/// this iterator's own remove (an insertion of a new key, a removal, a
/// rehash) makes next, remove, hasNext, getKeyObject, getValue, validEntry
/// and setValue raise rtl::Exception "Iterator no longer valid". Clearing
/// the table and replacing values are not detected.
class tHashTableIterator : public tMapIterator {
 public:
  /// Positions on the first entry (calls first).
  explicit tHashTableIterator(tHashTable* table);
  /// Synchronises with the table and moves to its first entry (none when
  /// the table is empty).
  void first() override;
  /// Moves to the next entry in walk order (no entry after the last); just
  /// after a remove it only clears the removed state, as the removal already
  /// moved on.
  void next() override;
  /// Removes the current entry from the table (its value is not freed) and
  /// moves on, keeping the walk valid. Nothing when there is no current
  /// entry or it was just removed.
  void remove() override;
  /// True when fCurrent < count - 1, or just after a removal fCurrent < count.
  bool hasNext() override;
  /// The current key; nullptr when there is none or it was just removed.
  tComparable* getKeyObject() override;
  /// The current value; nullptr when there is none or it was just removed.
  rtl::TObject* getValue() override;
  /// True when there is a current entry that was not just removed.
  bool validEntry() override;
  /// Replaces the current entry's value (the old one is not freed). Raises
  /// "Iterator no longer valid" or "The entry is not valid".
  void setValue(rtl::TObject* avalue) override;
  /// The table's modification count equals the iterator's.
  bool isValid() override;

 protected:
  void checkValid();
  /// Moves fEntry to the following entry in walk order; true when found.
  bool moveToNext();

  int32_t fIndex = 0;
  tHashEntry* fEntry = nullptr;
  int32_t fModCount = 0;
  bool fIsRemoved = false;
  int32_t fCurrent = 0;
  tHashTable* fHashTable;
};

/// Iterator of a tStringHash: getKey answers the key's text.
class tStrHashIterator : public tHashTableIterator {
 public:
  using tHashTableIterator::tHashTableIterator;
  /// The current key's text; empty when there is no current entry. Raises
  /// rtl::Exception "Wrong hash type. Got <class>" when the key is not a
  /// tString.
  rtl::AnsiString getKey();
};

/// Iterator of a tNativeIntHash: getKey answers the key's integer.
class tNativeIntHashIterator : public tHashTableIterator {
 public:
  using tHashTableIterator::tHashTableIterator;
  /// The current key's integer; 0 when there is no current entry. Raises
  /// rtl::Exception "Wrong hash type. Got <class>" when the key is not a
  /// tNativeInt.
  int32_t getKey();
};

/// Makes the key objects of a tStringHash.
class _StringObjectFactory : public rtl::TObject {
 public:
  explicit _StringObjectFactory(bool caseSensitive) : fCaseSensitive(caseSensitive) {}
  /// A tString when case-sensitive, a tStringNoCase otherwise.
  std::unique_ptr<tString> createObject(std::string_view value) const;
  bool fCaseSensitive;
};

/// Map from 8-bit text keys to objects (load factor 0.75, owned keys).
/// A key object made for a lookup, a test or a removal never outlives the
/// call unless the table stores it.
class tStringHash : public rtl::TObject {
 public:
  explicit tStringHash(bool caseSensitive = true, int32_t initialcapacity = 10);
  ~tStringHash() override;

  /// setValue(key, value, false).
  virtual void fSetValue(std::string_view key, rtl::TObject* value);
  /// A new iterator on the first entry; the caller owns it.
  virtual std::unique_ptr<tStrHashIterator> getIterator();
  virtual bool containsKey(std::string_view key);
  virtual bool containsValue(const rtl::TObject* value);
  /// The value stored under key; nullptr when absent.
  virtual rtl::TObject* getValue(std::string_view key);
  /// As tHashTable::setValue: true when the key was new.
  virtual bool setValue(std::string_view key, rtl::TObject* value, bool FreeIfAlready);
  /// As tHashTable::remove: the stored value, nullptr when absent.
  virtual rtl::TObject* remove(std::string_view key, bool deleteValue);
  virtual int32_t getCount();
  virtual void clear();
  virtual void deleteAll(bool deleteValues);

  tHashTable& getHashTable() { return *fHashTable; }

 protected:
  std::unique_ptr<tHashTable> fHashTable;
  std::unique_ptr<_StringObjectFactory> fObjectFactory;
};

/// Map from 32-bit signed integer keys to objects: 10 buckets, load factor
/// 0.75, owned keys.
class tNativeIntHash : public rtl::TObject {
 public:
  /// initialcapacity has no effect: the table starts with 10 buckets.
  explicit tNativeIntHash(int32_t initialcapacity = 10);
  ~tNativeIntHash() override;

  virtual void fSetValue(int32_t key, rtl::TObject* value);
  virtual std::unique_ptr<tNativeIntHashIterator> getIterator();
  virtual bool containsKey(int32_t key);
  virtual bool containsValue(const rtl::TObject* value);
  virtual rtl::TObject* getValue(int32_t key);
  /// Stores value under key (never frees an old value); true when new.
  virtual bool setValue(int32_t key, rtl::TObject* value);
  virtual rtl::TObject* remove(int32_t key, bool deleteValue);
  virtual int32_t getCount();
  virtual void clear();
  virtual void deleteAll(bool deleteValues);

  tHashTable& getHashTable() { return *fHashTable; }

 protected:
  std::unique_ptr<tHashTable> fHashTable;
};

}  // namespace hashtable
