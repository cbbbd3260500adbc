/*
 * Pins the observable behaviour of the key classes, of the string and integer maps over
 * tHashTable, and of their iterators. A key's hash and the capacity pick its bucket, and the
 * buckets set the walk order, so the tests compare exact hash codes, capacities and key sequences.
 * Tracked values count their destruction to show who frees a value, while key ownership is left to
 * a memory sanitizer. The tests share no state.
 */
#include "Components/Lib/hashtable.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

using namespace hashtable;

namespace {

/// A value object that counts its destruction.
struct Tracked : rtl::TObject {
  // The counter is borrowed and must outlive the object, so tests declare it first.
  explicit Tracked(int* counter) : freed(counter) {}
  ~Tracked() override { ++*freed; }
  int* freed;
};

std::vector<int32_t> IntWalk(tNativeIntHash& h) {
  std::vector<int32_t> keys;
  for (auto it = h.getIterator(); it->validEntry(); it->next()) keys.push_back(it->getKey());
  return keys;
}

std::vector<std::string> StrWalk(tStringHash& h) {
  std::vector<std::string> keys;
  for (auto it = h.getIterator(); it->validEntry(); it->next()) keys.push_back(it->getKey());
  return keys;
}

// Joins class name and text so that one comparison checks both. "no exception" makes that
// comparison fail when nothing is thrown; exceptions not derived from rtl::Exception pass through.
template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const rtl::Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

}  // namespace

// Codes follow h = h * 31 + byte, starting from 0: "Key" is (75 * 31 + 101) * 31 + 121 = 75327.
// tStringNoCase hashes the lower-case form, so it starts from 107 and gives 106079.
TEST(hashtable, KeyHashCodes) {
  EXPECT_EQ(tString("Key").hashCode(), 75327);
  EXPECT_EQ(tString("").hashCode(), 0);
  EXPECT_EQ(tString("abcdefghij").hashCode(), -634317659);  // wraps in 32 bits
  EXPECT_EQ(tStringNoCase("Key").hashCode(), 106079);
  EXPECT_EQ(tStringNoCase("KEY").hashCode(), tStringNoCase("key").hashCode());
  // Only ASCII letters fold: 0xC9 and 0xE9 stay apart.
  EXPECT_NE(tStringNoCase("\xC9").hashCode(), tStringNoCase("\xE9").hashCode());
  // setValue must not leave the old text's hash behind, or the key would be looked up in the wrong
  // bucket.
  tString s("x");
  s.setValue("Key");
  EXPECT_EQ(s.hashCode(), 75327);
  tStringNoCase n("x");
  n.setValue("KEY");
  EXPECT_EQ(n.hashCode(), 106079);

  // Values from 0 up hash to value + 1 and negative ones to themselves, so INT_MAX wraps round to
  // INT_MIN.
  struct Case { int32_t value, hash; };
  for (Case c : {Case{-1, -1}, Case{0, 1}, Case{5, 6}, Case{INT_MIN, INT_MIN}, Case{INT_MAX, INT_MIN}})
    EXPECT_EQ(tNativeInt(c.value).hashCode(), c.hash) << c.value;
}

// equal wants the same class as well as the same content, and accepts null on either side.
// compareTo puts a key before null and throws when the classes do not match.
TEST(hashtable, EqualityAndComparison) {
  tString a("abc"), a2("abc"), b("abd");
  tStringNoCase na("ABC"), na2("abc");
  tNativeInt one(1), one2(1), two(2);
  rtl::TObject plain;
  EXPECT_TRUE(equal(nullptr, nullptr));
  EXPECT_TRUE(equal(&plain, &plain));  // the same object
  EXPECT_FALSE(equal(&a, nullptr));
  EXPECT_FALSE(equal(nullptr, &a));
  EXPECT_FALSE(equal(&a, &plain));
  EXPECT_TRUE(equal(&a, &a2));
  EXPECT_FALSE(equal(&a, &b));
  EXPECT_TRUE(equal(&na, &na2));
  EXPECT_FALSE(equal(&a2, &na2));  // same text, different classes
  EXPECT_TRUE(equal(&one, &one2));
  EXPECT_FALSE(equal(&one, &two));

  EXPECT_EQ(a.compareTo(nullptr), -1);
  EXPECT_EQ(a.compareTo(&b), -1);
  EXPECT_EQ(b.compareTo(&a), 1);
  EXPECT_EQ(two.compareTo(&one), 1);
  EXPECT_EQ(na.compareTo(&na2), 0);

  EXPECT_EQ(MessageOf([&] { a.compareTo(&one); }),
            "ECompareException: tString cannot be compared with tNativeInt");
  EXPECT_EQ(MessageOf([&] { one.compareTo(&a); }),
            "ECompareException: tNumeric cannot be compared with tString");
}

TEST(hashtable, CaseInsensitiveKeysSurviveRehash) {
  int freed = 0;
  Tracked* v = new Tracked(&freed);
  tStringHash nocase(false, 10);
  tStringHash exact(true, 10);
  nocase.setValue("Key", v, false);
  exact.setValue("Key", v, false);
  // A rehash must place keys by the same case-folded hash that lookup uses, otherwise "KEY" would
  // miss the moved entry.
  for (int i = 0; i < 60; ++i) {  // several rehashes
    nocase.setValue("k" + std::to_string(i), nullptr, false);
    exact.setValue("k" + std::to_string(i), nullptr, false);
  }
  EXPECT_EQ(nocase.getHashTable().getCapacity(), 87);  // 61 keys: three rehashes
  for (const char* k : {"Key", "KEY", "key", "kEy"}) {
    EXPECT_EQ(nocase.getValue(k), v) << k;
    EXPECT_TRUE(nocase.containsKey(k)) << k;
  }
  EXPECT_EQ(exact.getValue("Key"), v);
  EXPECT_EQ(exact.getValue("KEY"), nullptr);
  EXPECT_FALSE(exact.containsKey("key"));
  EXPECT_TRUE(nocase.containsValue(v));
  EXPECT_EQ(nocase.remove("kEY", false), v);
  EXPECT_FALSE(nocase.containsKey("Key"));
  // exact still holds this pointer, so its destructor must leave values alone or v would be freed
  // twice.
  delete v;
}

// setValue returns true for a new key and false for a replacement; its last argument says whether
// to free the displaced value. Here first is deleted by hand, second by the replacement and third
// by deleteAll, which makes 3.
TEST(hashtable, SetValueReplacesAndFreesOnRequest) {
  int freed = 0;
  tStringHash h(false, 10);
  auto* first = new Tracked(&freed);
  auto* second = new Tracked(&freed);
  auto* third = new Tracked(&freed);
  EXPECT_TRUE(h.setValue("a", first, false));
  int32_t mod = h.getHashTable().getModCount();
  EXPECT_FALSE(h.setValue("A", second, false));  // replaced, first stays alive
  EXPECT_EQ(freed, 0);
  EXPECT_FALSE(h.setValue("a", third, true));  // frees second
  EXPECT_EQ(freed, 1);
  // Old and new value are the same object, so freeing the old one would leave the map with a
  // dangling pointer.
  EXPECT_FALSE(h.setValue("a", third, true));  // the same object again is kept
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(h.getCount(), 1);
  EXPECT_EQ(h.getValue("a"), third);
  EXPECT_EQ(h.getHashTable().getModCount(), mod);  // replacing is no modification
  delete first;
  h.deleteAll(true);
  EXPECT_EQ(freed, 3);
  EXPECT_EQ(h.getCount(), 0);
}

// Removing an absent key returns null and counts as no modification. For a present key the flag
// chooses between handing the value back and freeing it.
TEST(hashtable, RemoveAbsentAndPresent) {
  int freed = 0;
  tNativeIntHash h;
  auto* v = new Tracked(&freed);
  h.setValue(1, v);
  int32_t mod = h.getHashTable().getModCount();
  EXPECT_EQ(h.remove(2, true), nullptr);
  EXPECT_EQ(h.getCount(), 1);
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(h.getHashTable().getModCount(), mod);
  EXPECT_EQ(h.remove(1, false), v);
  EXPECT_EQ(h.getCount(), 0);
  EXPECT_EQ(freed, 0);
  h.setValue(1, v);
  // The returned pointer is already dangling: it only tells found from not found and must not be
  // dereferenced.
  EXPECT_NE(h.remove(1, true), nullptr);  // found; the value is freed
  EXPECT_EQ(freed, 1);
}

// The last constructor argument makes the table own its keys. setValue takes over the passed key
// even when an equal one exists; remove takes it only when the key is found.
TEST(hashtable, OwnedKeysAreFreedExactlyOnce) {
  // Under the sanitizer a leaked or twice-freed key fails the test.
  tHashTable t(10, 0.75, nullptr, true);
  rtl::TObject value;
  EXPECT_TRUE(t.setValue(new tString("a"), &value, false));
  EXPECT_FALSE(t.setValue(new tString("a"), &value, false));  // passed key freed
  auto* absent = new tString("b");
  EXPECT_EQ(t.remove(absent, false), nullptr);  // absent: the caller keeps the key
  delete absent;
  EXPECT_EQ(t.remove(new tString("a"), false), &value);  // both keys freed
  EXPECT_EQ(t.getCount(), 0);
  // This key stays in the table, so the destructor has to free it.
  t.setValue(new tString("c"), &value, false);
}

// Two keys hold the same object, so freeing entry by entry would delete it twice. The expected 2
// is shared plus the value under "z".
TEST(hashtable, DeleteAllFreesSharedValueOnce) {
  int freed = 0;
  auto* shared = new Tracked(&freed);
  tStringHash h(true, 10);
  h.setValue("x", shared, false);
  h.setValue("y", shared, false);
  h.setValue("z", new Tracked(&freed), false);
  h.deleteAll(true);
  EXPECT_EQ(freed, 2);
}

// Values match by the rules of equal: a tString by class and text, a plain TObject by identity.
TEST(hashtable, ContainsValueUsesKeyEquality) {
  tString text("v");
  tString sameText("v");
  tStringNoCase otherClass("v");
  rtl::TObject plain, other;
  tStringHash h(true, 10);
  h.setValue("a", &text, false);
  h.setValue("b", &plain, false);
  EXPECT_TRUE(h.containsValue(&sameText));
  EXPECT_FALSE(h.containsValue(&otherClass));
  EXPECT_TRUE(h.containsValue(&plain));
  EXPECT_FALSE(h.containsValue(&other));
}

TEST(hashtable, ThresholdAndCapacityGrowth) {
  // The threshold is capacity times load, rounded to nearest with halves going to the even number:
  // 7.5 gives 8, but 4.5 gives 4 and 2.5 gives 2.
  struct Threshold { int32_t capacity; double load; int32_t expected; };
  for (Threshold c : {Threshold{10, 0.75, 8}, Threshold{2, 0.75, 2}, Threshold{6, 0.75, 4},
                      Threshold{10, 0.25, 2}, Threshold{21, 0.75, 16}})
    EXPECT_EQ(tHashTable(c.capacity, c.load).getThreshHold(), c.expected) << c.capacity << " " << c.load;

  // Capacity after the n-th insertion: 10, 21, 43, 87, 175.
  struct Step { int inserted; int32_t capacity; };
  // An insertion that finds the count above the threshold first grows the capacity n to 2n + 1. At
  // capacity 10 the threshold is 8, so the ninth key still fits, while the tenth finds 9 keys and
  // grows the table to 21.
  const std::vector<Step> steps = {{9, 10}, {10, 21}, {17, 21}, {18, 43}, {33, 43},
                                   {34, 87}, {66, 87}, {67, 175}};
  tNativeIntHash h(100);  // the integer map ignores its capacity argument
  EXPECT_EQ(h.getHashTable().getCapacity(), 10);
  int inserted = 0;
  for (const Step& s : steps) {
    while (inserted < s.inserted) h.setValue(inserted++, nullptr);
    EXPECT_EQ(h.getHashTable().getCapacity(), s.capacity) << "after " << s.inserted;
  }
  // An initial capacity below 1 still makes a working table.
  tStringHash tiny(true, 0);
  tiny.setValue("a", nullptr, false);
  tiny.setValue("b", nullptr, false);
  EXPECT_TRUE(tiny.containsKey("a"));
  EXPECT_TRUE(tiny.containsKey("b"));
}

// A key goes to the head of the chain in bucket |hash| mod capacity, and the walk visits the
// buckets from 0 up.
TEST(hashtable, WalkOrderIsBucketThenNewestFirst) {
  {
    // Buckets of 10: 20, 10, 0 and -1 in bucket 1 (newest first), 5 in 6,
    // INT_MIN (|hash| = 2^31) in 8, 9 in 0.
    tNativeIntHash h;
    for (int32_t k : {0, 10, 5, -1, 20, INT_MIN, 9}) h.setValue(k, nullptr);
    EXPECT_EQ(IntWalk(h), (std::vector<int32_t>{9, 20, -1, 10, 0, 5, INT_MIN}));
  }
  {
    // 0 and 210 share bucket 1 both before and after the rehash to 21
    // buckets; the rehash moves entries to the heads, reversing their chain.
    tNativeIntHash h;
    // The hashes are 1 and 211, and 211 leaves 1 when divided by 10 and by 21.
    for (int32_t k : {0, 210, 2, 3, 4, 5, 6, 7, 8}) h.setValue(k, nullptr);
    EXPECT_EQ(IntWalk(h), (std::vector<int32_t>{210, 0, 2, 3, 4, 5, 6, 7, 8}));
    h.setValue(30, nullptr);  // tenth key: rehash, then 30 into bucket 10
    EXPECT_EQ(h.getHashTable().getCapacity(), 21);
    EXPECT_EQ(IntWalk(h), (std::vector<int32_t>{0, 210, 2, 3, 4, 5, 6, 7, 8, 30}));
  }
  {
    // Case-insensitive text keys hash their lower-case form: "a" and "K" in
    // bucket 7, "b" in 8.
    tStringHash h(false, 10);
    // The walk returns "K" as it was given, not the lower-case form it is hashed by.
    for (const char* k : {"a", "b", "K"}) h.setValue(k, nullptr, false);
    EXPECT_EQ(StrWalk(h), (std::vector<std::string>{"K", "a", "b"}));
  }
}

// Removal through the iterator itself does not invalidate it. It then stands on no entry but keeps
// its place, so next() reaches the entry that followed the removed one.
TEST(hashtable, IteratorRemoveWhileWalking) {
  tNativeIntHash h;
  for (int32_t k = 0; k < 30; ++k) h.setValue(k, nullptr);
  const std::vector<int32_t> order = IntWalk(h);

  // Remove every second entry: each entry is still seen once, in order.
  std::vector<int32_t> seen;
  bool drop = true;
  for (auto it = h.getIterator(); it->validEntry(); it->next()) {
    seen.push_back(it->getKey());
    if (drop) {
      it->remove();
      EXPECT_EQ(it->getKeyObject(), nullptr);
      EXPECT_EQ(it->getValue(), nullptr);
      // The loop still goes on, because next() runs before its condition is tested again.
      EXPECT_FALSE(it->validEntry());
      it->remove();  // already removed: nothing
    }
    drop = !drop;
  }
  EXPECT_EQ(seen, order);
  EXPECT_EQ(h.getCount(), 15);
  std::vector<int32_t> kept;
  for (size_t i = 1; i < order.size(); i += 2) kept.push_back(order[i]);
  EXPECT_EQ(IntWalk(h), kept);

  // Remove everything.
  int walked = 0;
  for (auto it = h.getIterator(); it->validEntry(); it->next()) {
    it->remove();
    ++walked;
  }
  EXPECT_EQ(walked, 15);
  EXPECT_EQ(h.getCount(), 0);
}

// hasNext looks ahead without moving, and setValue changes the current entry's value without
// disturbing the walk.
TEST(hashtable, IteratorHasNextAndSetValue) {
  rtl::TObject a, b;
  tNativeIntHash h;
  for (int32_t k : {1, 2, 3}) h.setValue(k, &a);
  auto it = h.getIterator();
  std::vector<bool> hasNext;
  for (; it->validEntry(); it->next()) {
    hasNext.push_back(it->hasNext());
    it->setValue(&b);
  }
  EXPECT_EQ(hasNext, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(h.getValue(2), &b);
  it->next();  // past the end stays at the end
  EXPECT_FALSE(it->validEntry());
  EXPECT_EQ(MessageOf([&] { it->setValue(&a); }), "Exception: The entry is not valid");

  it->first();
  it->remove();  // just removed, two remain after it
  EXPECT_TRUE(it->hasNext());
  it->next();
  EXPECT_TRUE(it->validEntry());

  // Without an entry getKey gives 0, which is also a possible key, so only validEntry can tell the
  // two apart.
  tNativeIntHash empty;
  auto e = empty.getIterator();
  EXPECT_FALSE(e->validEntry());
  EXPECT_FALSE(e->hasNext());
  EXPECT_EQ(e->getKey(), 0);
}

// An iterator goes stale when keys are added or removed behind its back, not when a value is
// replaced. isValid reports this as a bool, while the other calls checked below throw until
// first() is called.
TEST(hashtable, IteratorDetectsOutsideChanges) {
  tStringHash h(true, 10);
  rtl::TObject v, w;
  h.setValue("a", &v, false);
  h.setValue("b", &v, false);
  auto it = h.getIterator();
  h.setValue("a", &w, false);  // replacing a value is not detected
  EXPECT_TRUE(it->isValid());
  // The iterator stands on "a" (bucket 7, before "b" in 8) and reads the live entry, so it sees
  // the new value.
  EXPECT_EQ(it->getValue(), h.getValue(it->getKey()));

  h.setValue("c", &v, false);  // a new key
  EXPECT_FALSE(it->isValid());
  const std::string invalid = "Exception: Iterator no longer valid";
  EXPECT_EQ(MessageOf([&] { it->next(); }), invalid);
  EXPECT_EQ(MessageOf([&] { it->remove(); }), invalid);
  EXPECT_EQ(MessageOf([&] { it->hasNext(); }), invalid);
  EXPECT_EQ(MessageOf([&] { it->getKey(); }), invalid);
  EXPECT_EQ(MessageOf([&] { it->getValue(); }), invalid);
  EXPECT_EQ(MessageOf([&] { it->validEntry(); }), invalid);
  EXPECT_EQ(MessageOf([&] { it->setValue(&v); }), invalid);
  it->first();  // synchronises again
  EXPECT_TRUE(it->validEntry());

  h.remove("c", false);  // a removal by key
  EXPECT_EQ(MessageOf([&] { it->next(); }), invalid);
}

// The typed iterators can be built over a table with other keys; the key's class is checked in
// getKey, and the message names the class found.
TEST(hashtable, TypedKeyOfWrongKind) {
  tHashTable t(10, 0.75, nullptr, true);
  t.setValue(new tNativeInt(7), nullptr, false);
  tStrHashIterator strIt(&t);
  EXPECT_EQ(MessageOf([&] { strIt.getKey(); }), "Exception: Wrong hash type. Got tNativeInt");
  tNativeIntHashIterator intIt(&t);
  EXPECT_EQ(intIt.getKey(), 7);

  tStringHash h(false, 10);
  h.setValue("x", nullptr, false);
  tNativeIntHashIterator wrong(&h.getHashTable());
  EXPECT_EQ(MessageOf([&] { wrong.getKey(); }), "Exception: Wrong hash type. Got tStringNoCase");
}
