/*
 * Implements a chained hash table from comparable key objects to object pointers, with iterators
 * and two facades that take plain strings or 32-bit integers as keys. A lookup turns the key's
 * hash into a bucket and walks that bucket's chain with equal, so keys that compare equal must
 * also hash alike. Structural changes by setValue, remove and rehash raise fModCount, which
 * iterators compare with their own copy to notice that they are stale. The facades wrap each key
 * in an object and let the table own the stored ones; values stay with the caller unless a call
 * asks for their deletion.
 */
#include "Components/Lib/hashtable.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <unordered_set>

namespace hashtable {

namespace {

const char* const kIteratorInvalid = "Iterator no longer valid";

// Polynomial hash with factor 31, in unsigned arithmetic so that overflow wraps. "AB" gives 65 *
// 31 + 66 = 2081; folded to "ab" it gives 97 * 31 + 98 = 3105. Folding touches ASCII letters only.
// The signed result may be negative, which bucketOf handles.
int32_t TextHash(std::string_view Text, bool FoldCase) {
  uint32_t h = 0;
  for (unsigned char b : Text) {
    if (FoldCase && b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + ('a' - 'A'));
    h = h * 31u + b;
  }
  return static_cast<int32_t>(h);
}

int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

[[noreturn]] void RaiseCompare(const char* Required, const tComparable* Other) {
  throw ECompareException(std::string(Required) + " cannot be compared with " + ClassNameOf(Other));
}

int32_t RoundThreshold(int32_t Capacity, double LoadFactor) {
  return static_cast<int32_t>(rtl::Round(static_cast<double>(Capacity) * LoadFactor));
}

}  // namespace

// Reports the dynamic type, so a base pointer to a tString gives "tString". If demangling fails,
// the mangled name is used instead.
std::string ClassNameOf(const rtl::TObject* Obj) {
  if (!Obj) return "nil";
  const char* mangled = typeid(*Obj).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc, so it is released with free, after the text
  // has been copied; a null pointer is fine here.
  std::free(demangled);
  // Keep the class's own name: drop namespaces (template arguments aside).
  size_t cut = std::string::npos;
  // Counts open angle brackets so that a "::" inside template arguments is ignored:
  // "ns::Box<a::B>" becomes "Box<a::B>". cut ends on the second colon of the last "::" outside
  // brackets.
  int depth = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    else if (name[i] == '>') --depth;
    else if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 1;
  }
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// ---- keys -------------------------------------------------------------------

int tComparable::compareTo(const tComparable* object2) const {
  if (!object2) return -1;
  return compareObjects(object2);
}

// Compares by value across numeric key classes; equal is stricter and demands the same class.
int tNumeric::compareObjects(const tComparable* object2) const {
  auto* other = dynamic_cast<const tNumeric*>(object2);
  if (!other) RaiseCompare("tNumeric", object2);
  double a = asDouble(), b = other->asDouble();
  if (a > b) return 1;
  if (a < b) return -1;
  return 0;
}

// Non-negative values are shifted up by one: 0 gives 1, 5 gives 6, and -5 stays -5. The unsigned
// addition lets the largest value wrap to the smallest instead of overflowing. The values 4 and -5
// share a bucket, as bucketOf drops the sign, and are told apart by equal.
int32_t tNativeInt::hashCode() const {
  if (fValue >= 0) return static_cast<int32_t>(static_cast<uint32_t>(fValue) + 1u);
  return fValue;
}

tString::tString(std::string_view value) : fValue(value), fHashCode(TextHash(value, false)) {}

// The hash is cached, so it has to change together with the text. Do not call this on a key that
// is stored in a table: the entry would stay in the bucket of its old hash and lookups would miss
// it.
void tString::setValue(std::string_view value) {
  fValue.assign(value);
  fHashCode = TextHash(value, false);
}

int tString::compareObjects(const tComparable* object2) const {
  auto* other = dynamic_cast<const tString*>(object2);
  if (!other) RaiseCompare("tString", object2);
  return Sign(rtl::CompareStr(fValue, other->fValue));
}

// Hashes the folded text, so that "Key" and "KEY" land in the same bucket and can then be matched
// by compareObjects.
tStringNoCase::tStringNoCase(std::string_view value) : tString(value, TextHash(value, true)) {}

void tStringNoCase::setValue(std::string_view value) {
  fValue.assign(value);
  fHashCode = TextHash(value, true);
}

int tStringNoCase::compareObjects(const tComparable* object2) const {
  // Accepts any tString, so direct comparison with a case-sensitive key works, although equal
  // treats the two classes as different.
  auto* other = dynamic_cast<const tString*>(object2);
  if (!other) RaiseCompare("tString", object2);
  return Sign(rtl::CompareText(fValue, other->getValue()));
}

// Two nulls are equal, which makes a null key usable. Objects that are not tComparable match by
// identity only.
bool equal(const rtl::TObject* a, const rtl::TObject* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  auto* ca = dynamic_cast<const tComparable*>(a);
  auto* cb = dynamic_cast<const tComparable*>(b);
  if (!ca || !cb) return false;
  // Requiring the exact same class keeps compareTo from raising ECompareException on mixed keys
  // and keeps the relation symmetric between tString and tStringNoCase.
  if (typeid(*ca) != typeid(*cb)) return false;
  return ca->compareTo(cb) == 0;
}

// ---- entries ----------------------------------------------------------------

int32_t tHashEntry::hashCode() const { return fkey ? fkey->hashCode() : 0; }

int tHashEntry::compareObjects(const tComparable* object2) const {
  auto* other = dynamic_cast<const tHashEntry*>(object2);
  if (!other) RaiseCompare("tHashEntry", object2);
  // A null key sorts after every other key, in line with compareTo.
  if (!fkey) return other->fkey ? 1 : 0;
  return fkey->compareTo(other->fkey);
}

tHashEntryFactory::tHashEntryFactory(tHashEntryClass hashClass)
    : fHashClass(hashClass ? hashClass : &EntryClassOf<tHashEntry>) {}

tHashEntry* tHashEntryFactory::getEntry(tComparable* key, rtl::TObject* value) {
  return fHashClass(key, value);
}

// ---- table ------------------------------------------------------------------

tHashTable::tHashTable(int32_t initialcapacity, double loadfactor, tHashEntryFactory* entryfactory,
                       bool ownKeys)
    : fEntryFactory(entryfactory ? entryfactory : new tHashEntryFactory()),
      fCapacity(initialcapacity < 1 ? 1 : initialcapacity),
      fThreshHold(RoundThreshold(fCapacity, loadfactor)),
      fLoadFactor(loadfactor),
      fOwnKeys(ownKeys) {
  // The constructor raises the capacity to at least 1, since bucketOf divides by it. The threshold
  // is computed from fCapacity, so that member must be declared before fThreshHold.
  fTable.assign(static_cast<size_t>(fCapacity), nullptr);
}

// Frees the entries, and the keys if owned; the values are left to their owner.
tHashTable::~tHashTable() { deleteAll(false); }

// With capacity 10, the hashes 25 and -25 both give bucket 5.
int32_t tHashTable::bucketOf(int32_t hash) const {
  uint32_t h = static_cast<uint32_t>(hash);
  if (hash < 0) h = 0u - h;  // |hash| as unsigned 32-bit: -2^31 gives 2^31
  return static_cast<int32_t>(h % static_cast<uint32_t>(fCapacity));
}

tHashEntry* tHashTable::findEntry(const tComparable* key) const {
  int32_t hash = key ? key->hashCode() : 0;
  for (tHashEntry* e = fTable[static_cast<size_t>(bucketOf(hash))]; e; e = e->next)
    if (equal(e->fkey, key)) return e;
  return nullptr;
}

// Moves the existing entries into a larger array without allocating new ones. Capacity runs 10,
// 21, 43 and so on. Entries change buckets and chain order, so fModCount is raised to invalidate
// iterators.
void tHashTable::rehash() {
  int64_t grown = static_cast<int64_t>(fCapacity) * 2 + 1;
  if (grown > INT32_MAX) return;  // cannot grow further: chains just get longer
  std::vector<tHashEntry*> old;
  old.swap(fTable);
  // Must be set before the loop below, because bucketOf reads it.
  fCapacity = static_cast<int32_t>(grown);
  ++fModCount;
  fTable.assign(static_cast<size_t>(fCapacity), nullptr);
  fThreshHold = RoundThreshold(fCapacity, fLoadFactor);
  for (tHashEntry* e : old) {
    while (e) {
      // Saved first, since relinking overwrites e->next.
      tHashEntry* following = e->next;
      size_t b = static_cast<size_t>(bucketOf(e->hashCode()));
      e->next = fTable[b];
      fTable[b] = e;
      e = following;
    }
  }
}

void tHashTable::fSetValue(tComparable* key, rtl::TObject* value) { setValue(key, value, false); }

// The iterator keeps a plain pointer to the table, so the table must outlive it.
std::unique_ptr<tHashTableIterator> tHashTable::getIterator() {
  return std::make_unique<tHashTableIterator>(this);
}

bool tHashTable::containsKey(const tComparable* key) { return findEntry(key) != nullptr; }

// Scans every chain, so the cost grows with the table. Comparable values match by content, and
// null finds an entry whose value is null.
bool tHashTable::containsValue(const rtl::TObject* value) {
  for (tHashEntry* head : fTable)
    for (tHashEntry* e = head; e; e = e->next)
      if (equal(e->fvalue, value)) return true;
  return false;
}

// Null means either a missing key or a stored null; containsKey tells them apart.
rtl::TObject* tHashTable::getValue(const tComparable* key) {
  tHashEntry* e = findEntry(key);
  return e ? e->fvalue : nullptr;
}

// Returns true for a new entry and false for a replaced value. When the table owns its keys it
// takes over the passed key in both cases, so the caller must not use or free it afterwards.
// Replacing a value leaves fModCount alone, and iterators stay valid.
bool tHashTable::setValue(tComparable* key, rtl::TObject* value, bool FreeIfAlready) {
  if (tHashEntry* e = findEntry(key)) {
    // Storing the same pointer again must not delete the object that is being stored.
    if (FreeIfAlready && e->fvalue && e->fvalue != value) delete e->fvalue;
    e->fvalue = value;
    if (fOwnKeys && key != e->fkey) delete key;
    return false;
  }
  ++fModCount;
  // Checked before the new entry is counted: with threshold 16, the table grows when 17 entries
  // exist and an 18th is added. This has to precede the bucket computation below, which depends on
  // the capacity.
  if (fCount > fThreshHold) rehash();
  tHashEntry* entry = fEntryFactory->getEntry(key, value);
  size_t b = static_cast<size_t>(bucketOf(entry->hashCode()));
  entry->next = fTable[b];
  fTable[b] = entry;
  ++fCount;
  return true;
}

// Unlinks the first matching entry and returns its value, or null if there is none. In the latter
// case the passed key is not freed, even by a table that owns its keys.
rtl::TObject* tHashTable::remove(tComparable* key, bool deleteValue) {
  int32_t hash = key ? key->hashCode() : 0;
  // Pointing at the link rather than the entry lets the head of a chain and a later entry be
  // unlinked in the same way.
  tHashEntry** link = &fTable[static_cast<size_t>(bucketOf(hash))];
  while (*link && !equal((*link)->fkey, key)) link = &(*link)->next;
  tHashEntry* e = *link;
  if (!e) return nullptr;
  ++fModCount;
  *link = e->next;
  rtl::TObject* value = e->fvalue;
  if (fOwnKeys) {
    // The caller may pass the stored key itself, as the iterator does; the test keeps it from
    // being deleted twice.
    if (key != e->fkey) delete key;
    delete e->fkey;
  }
  delete e;
  --fCount;
  if (deleteValue) delete value;
  // After deleteValue the pointer refers to a freed object and must not be dereferenced.
  return value;
}

int32_t tHashTable::getCount() { return fCount; }

void tHashTable::clear() { deleteAll(false); }

// Empties the table but keeps its capacity.
void tHashTable::deleteAll(bool deleteValues) {
  // Remembers deleted values, so that an object stored under several keys is deleted once.
  std::unordered_set<rtl::TObject*> freed;
  for (tHashEntry*& head : fTable) {
    tHashEntry* e = head;
    head = nullptr;
    while (e) {
      tHashEntry* following = e->next;
      if (fOwnKeys) delete e->fkey;
      if (deleteValues && e->fvalue && freed.insert(e->fvalue).second) delete e->fvalue;
      delete e;
      e = following;
    }
  }
  fCount = 0;
}

// ---- iterators --------------------------------------------------------------

tHashTableIterator::tHashTableIterator(tHashTable* table) : fHashTable(table) { first(); }

void tHashTableIterator::checkValid() {
  if (!isValid()) throw rtl::Exception(kIteratorInvalid);
}

// An insertion, a removal or a rehash since the last synchronisation makes the counts differ.
bool tHashTableIterator::isValid() { return fHashTable->fModCount == fModCount; }

// Takes over the table's current fModCount, so calling it also revives an iterator that had become
// invalid. In an empty table fIndex ends at the capacity and fEntry is null.
void tHashTableIterator::first() {
  fModCount = fHashTable->fModCount;
  fIsRemoved = false;
  fCurrent = 0;
  fEntry = nullptr;
  for (fIndex = 0; fIndex < fHashTable->fCapacity; ++fIndex) {
    fEntry = fHashTable->fTable[static_cast<size_t>(fIndex)];
    if (fEntry) break;
  }
}

// Follows the current chain first, then looks for the next bucket that is not empty. At the end
// fEntry is null and fIndex equals the capacity, so further calls keep returning false.
bool tHashTableIterator::moveToNext() {
  if (fEntry && fEntry->next) {
    fEntry = fEntry->next;
    return true;
  }
  fEntry = nullptr;
  while (fIndex < fHashTable->fCapacity) {
    ++fIndex;
    if (fIndex >= fHashTable->fCapacity) break;
    fEntry = fHashTable->fTable[static_cast<size_t>(fIndex)];
    if (fEntry) return true;
  }
  return false;
}

void tHashTableIterator::next() {
  checkValid();
  // After remove the cursor already stands on the following entry; moving again would skip it.
  if (fIsRemoved) {
    fIsRemoved = false;
    return;
  }
  if (fCurrent < fHashTable->fCount && moveToNext()) ++fCurrent;
}

void tHashTableIterator::remove() {
  checkValid();
  if (fIsRemoved || !fEntry) return;
  tHashEntry* old = fEntry;
  // Advances while the old entry still exists, because its next link is gone once the table frees
  // it.
  moveToNext();
  // The value is not deleted, so a caller that owns it must fetch it before removing.
  fHashTable->remove(old->fkey, false);
  fIsRemoved = true;
  // Takes over the change this removal made, so this iterator stays valid while others on the same
  // table become stale.
  fModCount = fHashTable->fModCount;
}

// With three entries and fCurrent 0 the result is true, and at fCurrent 2 it is false. After a
// removal fCount has dropped but fCurrent has not moved, so the entry under the cursor still
// counts as next: at position 0 with two left, 0 < 2 is true.
bool tHashTableIterator::hasNext() {
  checkValid();
  if (fIsRemoved) return fCurrent < fHashTable->fCount;
  return fCurrent < fHashTable->fCount - 1;
}

// False directly after remove, until next or first is called.
bool tHashTableIterator::validEntry() {
  checkValid();
  return fEntry && fCurrent < fHashTable->fCount && !fIsRemoved;
}

tComparable* tHashTableIterator::getKeyObject() {
  checkValid();
  if (fIsRemoved || !fEntry) return nullptr;
  return fEntry->fkey;
}

rtl::TObject* tHashTableIterator::getValue() {
  checkValid();
  if (fIsRemoved || !fEntry) return nullptr;
  return fEntry->fvalue;
}

// Overwrites the pointer without deleting the old value, and leaves fModCount unchanged.
void tHashTableIterator::setValue(rtl::TObject* avalue) {
  if (!isValid()) throw rtl::Exception(kIteratorInvalid);
  if (!validEntry()) throw rtl::Exception("The entry is not valid");
  fEntry->fvalue = avalue;
}

// An empty result may be a real empty key or the lack of a current entry; validEntry distinguishes
// them. Keys of class tStringNoCase pass the cast as well and return their text in its original
// case.
rtl::AnsiString tStrHashIterator::getKey() {
  tComparable* key = getKeyObject();
  if (!key) return {};
  auto* text = dynamic_cast<tString*>(key);
  if (!text) throw rtl::Exception("Wrong hash type. Got " + ClassNameOf(key));
  return text->getValue();
}

int32_t tNativeIntHashIterator::getKey() {
  tComparable* key = getKeyObject();
  // Zero is also a legal key, so check validEntry first where that matters.
  if (!key) return 0;
  auto* number = dynamic_cast<tNativeInt*>(key);
  if (!number) throw rtl::Exception("Wrong hash type. Got " + ClassNameOf(key));
  return number->getValue();
}

// ---- string facade ----------------------------------------------------------

std::unique_ptr<tString> _StringObjectFactory::createObject(std::string_view value) const {
  // One factory serves all keys of a table, which matters because equal rejects keys of different
  // classes.
  if (fCaseSensitive) return std::make_unique<tString>(value);
  return std::make_unique<tStringNoCase>(value);
}

// The table is created as owner of its keys, which setValue and remove below rely on when they
// release theirs.
tStringHash::tStringHash(bool caseSensitive, int32_t initialcapacity)
    : fHashTable(std::make_unique<tHashTable>(initialcapacity, 0.75, nullptr, true)),
      fObjectFactory(std::make_unique<_StringObjectFactory>(caseSensitive)) {}

tStringHash::~tStringHash() = default;

void tStringHash::fSetValue(std::string_view key, rtl::TObject* value) { setValue(key, value, false); }

std::unique_ptr<tStrHashIterator> tStringHash::getIterator() {
  return std::make_unique<tStrHashIterator>(fHashTable.get());
}

// The temporary key lives until the call returns; lookups do not keep it.
bool tStringHash::containsKey(std::string_view key) {
  return fHashTable->containsKey(fObjectFactory->createObject(key).get());
}

bool tStringHash::containsValue(const rtl::TObject* value) { return fHashTable->containsValue(value); }

rtl::TObject* tStringHash::getValue(std::string_view key) {
  return fHashTable->getValue(fObjectFactory->createObject(key).get());
}

bool tStringHash::setValue(std::string_view key, rtl::TObject* value, bool FreeIfAlready) {
  // The table owns keys: it stores this one or frees it.
  return fHashTable->setValue(fObjectFactory->createObject(key).release(), value, FreeIfAlready);
}

rtl::TObject* tStringHash::remove(std::string_view key, bool deleteValue) {
  auto k = fObjectFactory->createObject(key);
  // The table frees a passed key only when it finds a match, so a missing key is handled here and
  // k frees it.
  if (!fHashTable->containsKey(k.get())) return nullptr;
  return fHashTable->remove(k.release(), deleteValue);  // frees the key it is given
}

int32_t tStringHash::getCount() { return fHashTable->getCount(); }
void tStringHash::clear() { fHashTable->clear(); }
void tStringHash::deleteAll(bool deleteValues) { fHashTable->deleteAll(deleteValues); }

// ---- integer facade ---------------------------------------------------------

tNativeIntHash::tNativeIntHash(int32_t /*initialcapacity*/)
    : fHashTable(std::make_unique<tHashTable>(10, 0.75, nullptr, true)) {}

tNativeIntHash::~tNativeIntHash() = default;

void tNativeIntHash::fSetValue(int32_t key, rtl::TObject* value) { setValue(key, value); }

std::unique_ptr<tNativeIntHashIterator> tNativeIntHash::getIterator() {
  return std::make_unique<tNativeIntHashIterator>(fHashTable.get());
}

bool tNativeIntHash::containsKey(int32_t key) {
  // A key on the stack is enough for a lookup, since the table takes no ownership in containsKey
  // or getValue.
  tNativeInt k(key);
  return fHashTable->containsKey(&k);
}

bool tNativeIntHash::containsValue(const rtl::TObject* value) { return fHashTable->containsValue(value); }

rtl::TObject* tNativeIntHash::getValue(int32_t key) {
  tNativeInt k(key);
  return fHashTable->getValue(&k);
}

// The table stores the new key or frees it if an equal one exists. A replaced value is not
// deleted.
bool tNativeIntHash::setValue(int32_t key, rtl::TObject* value) {
  return fHashTable->setValue(new tNativeInt(key), value, false);
}

rtl::TObject* tNativeIntHash::remove(int32_t key, bool deleteValue) {
  auto k = std::make_unique<tNativeInt>(key);
  // Ownership is released only once a match is certain, as in tStringHash::remove.
  if (!fHashTable->containsKey(k.get())) return nullptr;
  return fHashTable->remove(k.release(), deleteValue);
}

int32_t tNativeIntHash::getCount() { return fHashTable->getCount(); }
// Leaves the values alive; deleteAll(true) frees them too.
void tNativeIntHash::clear() { fHashTable->clear(); }
void tNativeIntHash::deleteAll(bool deleteValues) { fHashTable->deleteAll(deleteValues); }

}  // namespace hashtable
