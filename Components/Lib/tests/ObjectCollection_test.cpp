/*
 * Exercises a plain object list, a map with string keys, a map with integer keys and a map whose
 * items expire. Ownership is observed through counters: the helper objects bump an int belonging
 * to the test when they are destroyed, so a test can tell a freed object from one that was merely
 * dropped. Where the collection must not free anything, plain stack objects serve as values.
 * Several expectations fix the exact walk order, so they depend on the hash function, the starting
 * bucket count and newest-first chaining.
 */
#include "Components/Lib/ObjectCollection.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

using namespace ObjectCollection;

namespace {

/// An object that counts its destruction.
struct Tracked : rtl::TObject {
  // Keeps only the pointer, so the counter must outlive the object; the tests declare it before
  // the collection.
  explicit Tracked(int* counter) : freed(counter) {}
  ~Tracked() override { ++*freed; }
  int* freed;
};

// Counts like Tracked but carries a DOS time stamp, which makes it a candidate for expiry. A plain
// Tracked in the same map has no stamp and is passed over.
struct TrackedItem : TExpireObject {
  TrackedItem(int32_t stamp, int* counter) : TExpireObject(stamp), freed(counter) {}
  ~TrackedItem() override { ++*freed; }
  int* freed;
};

/// An expiring map whose clock the test sets.
class ClockedExpireMap : public TExpireHashObjectCollection {
 public:
  // Unix seconds, the same scale the item stamps are converted to before ages are compared.
  int64_t Now = 0;

 protected:
  // Replaces the clock of the base class, so ages are exact to the second and do not depend on how
  // fast the test runs.
  int64_t CurrentUnixTime() override { return Now; }
};

/// Local DOS date-time of 2024-03-20 at the given time.
int32_t StampAt(int hour, int min, int sec) {
  // DOS stamps store seconds in steps of two, so the tests pass even seconds; an odd one would
  // come back changed and shift the ages.
  return rtl::DateTimeToFileDate(rtl::EncodeDate(2024, 3, 20) + rtl::EncodeTime(hour, min, sec, 0));
}

// Joins class name and message so that one comparison checks both. A call that fails to throw
// yields "no exception", which shows up in the failure text; exceptions not derived from
// rtl::Exception pass through.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const rtl::Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

// Walks with the map's own cursor, so it moves any walk already under way, and it stops at the
// first null value.
std::vector<std::string> CursorKeys(THashObjectCollection& map) {
  std::vector<std::string> keys;
  for (rtl::TObject* o = map.FindFirst(); o; o = map.FindNext()) keys.push_back(map.FindKey());
  return keys;
}

}  // namespace

// ---- TObjectCollection --------------------------------------------------------

TEST(ObjectCollection, ListAccessAndDelete) {
  rtl::TObject a, b, c;
  TObjectCollection list;
  list.Add(&a);
  list.Add(&b);
  list.Add(&a);
  EXPECT_EQ(list.Get(&a), 0);
  EXPECT_EQ(list.Get(&c), -1);
  list.Delete(&c);  // absent: nothing
  EXPECT_EQ(list.Count(), 3);
  // The list was a, b, a. Removing by pointer takes index 0 and leaves b, a, which the next lines
  // confirm.
  list.Delete(&a);  // the first occurrence only
  EXPECT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetObject(0), &b);
  EXPECT_EQ(list.Objects(1), &a);
  list.PutObject(1, &c);
  EXPECT_EQ(list.GetObject(1), &c);
  list.DeleteIndex(0);
  EXPECT_EQ(list.GetObject(0), &c);
  EXPECT_EQ(MessageOf([&] { list.GetObject(5); }), "EListError: List index out of bounds (5)");
  EXPECT_EQ(MessageOf([&] { list.PutObject(-1, &a); }), "EListError: List index out of bounds (-1)");
  // One item is left by now, so index 1 equals the count and is the first one out of range.
  EXPECT_EQ(MessageOf([&] { list.DeleteIndex(1); }), "EListError: List index out of bounds (1)");
}

TEST(ObjectCollection, ListGrowthSteps) {
  // The run time's list grows by 4 up to 8 slots, by 16 up to 64, then by a quarter.
  struct Step { int items, capacity; };
  TObjectCollection list;
  rtl::TObject o;
  int added = 0;
  // Each item count is one more than a capacity already reached, so it forces growth: 5 is 4 + 1
  // and 13 is 12 + 1. The last step adds a quarter: 76 + 19 = 95.
  for (Step s : {Step{1, 4}, Step{5, 8}, Step{9, 12}, Step{13, 28}, Step{29, 44}, Step{61, 76},
                 Step{77, 95}}) {
    // The same list carries on from step to step, so only the difference is added.
    while (added < s.items) {
      list.Add(&o);
      ++added;
    }
    EXPECT_EQ(list.Capacity(), s.capacity) << s.items;
  }
}

TEST(ObjectCollection, ListClearAndFreeFreesEachOnce) {
  int freed = 0;
  TObjectCollection list;
  auto* twice = new Tracked(&freed);
  list.Add(twice);
  list.Add(new Tracked(&freed));
  list.Add(nullptr);
  // The same pointer sits in two slots. Freeing slot by slot would delete it twice; the expected
  // count of 2 covers this object and the other one, and the null slot is skipped.
  list.Add(twice);
  list.ClearAndFree();
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(list.Count(), 0);
}

// ---- THashObjectCollection ----------------------------------------------------

TEST(ObjectCollection, HashKeysIgnoreAsciiCase) {
  int freed = 0;
  auto* first = new Tracked(&freed);
  auto* second = new Tracked(&freed);
  auto* third = new Tracked(&freed);
  THashObjectCollection map;
  map.Add("Alice", first);
  EXPECT_EQ(map.Get("ALICE"), first);
  map.Add("alice", second);  // replaces; first is not freed
  EXPECT_EQ(map.Count(), 1);
  EXPECT_EQ(map.Get("Alice"), second);
  EXPECT_EQ(freed, 0);
  map.Add("ALICE", third, true);  // frees second
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(map.Get("alice"), third);
  EXPECT_EQ(map.Get("Bob"), nullptr);
  map.Delete("Bob");  // absent: nothing
  map.Delete("aLiCe");
  EXPECT_EQ(map.Count(), 0);
  // Delete by key drops the entry without freeing its value, so the count stays at 1.
  EXPECT_EQ(freed, 1);
  // Both objects left the map unfreed, one by replacement and one by Delete, so the test must free
  // them itself.
  delete first;
  delete third;
}

TEST(ObjectCollection, HashCursorWalk) {
  rtl::TObject a, b, k;
  THashObjectCollection map;
  EXPECT_EQ(map.FindNext(), nullptr);  // no FindFirst yet
  EXPECT_EQ(map.FindKey(), "");
  EXPECT_EQ(map.FindValue(), nullptr);
  map.FindDelete();  // no cursor: nothing
  EXPECT_EQ(map.FindFirst(), nullptr);  // empty map

  // "a" and "K" fall in bucket 7 of 10 (newest first), "b" in bucket 8.
  map.Add("a", &a);
  map.Add("b", &b);
  map.Add("K", &k);
  EXPECT_EQ(map.FindFirst(), &k);
  EXPECT_EQ(map.FindKey(), "K");
  EXPECT_EQ(map.FindValue(), &k);
  EXPECT_EQ(map.FindNext(), &a);
  EXPECT_EQ(map.FindNext(), &b);
  EXPECT_EQ(map.FindNext(), nullptr);
  EXPECT_EQ(map.FindNext(), nullptr);
  EXPECT_EQ(map.FindFirst(), &k);  // the cursor restarts

  // "k" finds the existing "K" entry, so no entry is added or removed and the cursor stays usable.
  map.Add("k", &a);  // replacing a value keeps the walk valid
  EXPECT_EQ(map.FindNext(), &a);
  map.Add("new", &b);  // a new key invalidates it
  EXPECT_EQ(MessageOf([&] { map.FindNext(); }), "Exception: Iterator no longer valid");
  EXPECT_NE(map.FindFirst(), nullptr);
  // Removing by key invalidates the fresh cursor just as adding a key does; only FindDelete may
  // remove during a walk.
  map.Delete("new");
  EXPECT_EQ(MessageOf([&] { map.FindDelete(); }), "Exception: Iterator no longer valid");
}

TEST(ObjectCollection, HashFindDeleteEmptiesMap) {
  int freed = 0;
  THashObjectCollection map;
  for (int i = 0; i < 30; ++i) map.Add("key" + std::to_string(i), new Tracked(&freed));
  // The order is recorded by a walk that changes nothing. The deleting walk below must match it,
  // so no key may be skipped or repeated.
  const std::vector<std::string> order = CursorKeys(map);
  std::vector<std::string> seen;
  for (rtl::TObject* o = map.FindFirst(); o; o = map.FindNext()) {
    seen.push_back(map.FindKey());
    // Removes the entry under the cursor but keeps the place, so FindNext goes on from there.
    // Until then the cursor has no value.
    map.FindDelete();
    EXPECT_EQ(map.FindValue(), nullptr);
    // FindDelete does not free the value; the loop still holds it in o.
    delete o;
  }
  EXPECT_EQ(seen, order);
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(freed, 30);
}

TEST(ObjectCollection, HashSeparateIteratorAndList) {
  rtl::TObject x, y, z;
  THashObjectCollection map;
  auto empty = map.GetAsList();
  EXPECT_EQ(empty->Count(), 0);

  map.Add("a", &x);
  map.Add("b", &y);
  map.Add("K", &z);
  // A nested walk through a separate iterator leaves the cursor alone.
  int inner = 0;
  // Three outer steps times three inner ones make 9. If the inner walk shared the cursor, the
  // outer one would end after its first step.
  for (rtl::TObject* o = map.FindFirst(); o; o = map.FindNext()) {
    auto it = map.GetHashIterator();
    for (; it->validEntry(); it->next()) ++inner;
  }
  EXPECT_EQ(inner, 9);

  auto list = map.GetAsList();
  ASSERT_EQ(list->Count(), 3);
  EXPECT_EQ(list->Get(0), "K");
  EXPECT_EQ(list->Objects(0), &z);
  EXPECT_EQ(list->Get(1), "a");
  EXPECT_EQ(list->Objects(1), &x);
  EXPECT_EQ(list->Get(2), "b");

  // The entry stays, but the walk order is K, a, b, so the list stops before "a" and loses "b" as
  // well.
  map.Add("a", nullptr);  // a nil value ends the walk
  auto cut = map.GetAsList();
  ASSERT_EQ(cut->Count(), 1);
  EXPECT_EQ(cut->Get(0), "K");
}

TEST(ObjectCollection, HashClearAndClearAndFree) {
  int freed = 0;
  auto* kept = new Tracked(&freed);
  THashObjectCollection map;
  map.Add("one", kept);
  map.Clear();
  EXPECT_EQ(map.Count(), 0);
  EXPECT_EQ(freed, 0);
  map.Add("one", kept);
  // One object under two keys must be freed once, so the total is 2 and not 3.
  map.Add("alias", kept);
  map.Add("two", new Tracked(&freed));
  map.ClearAndFree();
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(map.Count(), 0);
}

// ---- TIntHashObjectCollection -------------------------------------------------

TEST(ObjectCollection, IntMap) {
  int freed = 0;
  auto* first = new Tracked(&freed);
  auto* second = new Tracked(&freed);
  TIntHashObjectCollection map;
  EXPECT_EQ(map.FindNext(), nullptr);
  EXPECT_EQ(map.FindKey(), 0);
  map.Add(10, first);
  map.Add(10, second);  // replaces, never frees
  EXPECT_EQ(freed, 0);
  EXPECT_EQ(map.Get(10), second);
  map.Add(0, first);
  map.Add(-1, first);
  map.Add(5, first);
  // 10 (hash 11), 0 (hash 1) and -1 (hash -1) share bucket 1, newest first.
  std::vector<int32_t> keys;
  for (rtl::TObject* o = map.FindFirst(); o; o = map.FindNext()) keys.push_back(map.FindKey());
  EXPECT_EQ(keys, (std::vector<int32_t>{-1, 0, 10, 5}));

  EXPECT_EQ(map.FindFirst(), first);
  // Removes the entry for -1, the first in the walk; the next step then lands on 0.
  map.FindDelete();
  EXPECT_EQ(map.FindNext(), first);
  EXPECT_EQ(map.FindKey(), 0);
  map.Delete(0);
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(map.Get(0), nullptr);
  map.Delete(0);  // absent: nothing
  map.Delete(5);
  EXPECT_EQ(map.Count(), 1);
  map.Add(7, first);
  // The map now holds 10 with second and 7 with first, so each object is freed exactly once here.
  map.ClearAndFree();
  EXPECT_EQ(freed, 2);
}

// ---- TExpireHashObjectCollection ----------------------------------------------

TEST(ObjectCollection, ExpireKeepsAtMostMaxItems) {
  int freed = 0;
  ClockedExpireMap map;
  // ExpiresIn is not set in this test, so only the item limit drives removal.
  map.Now = SystemUnit::FileDateToUnixTimeSafe(StampAt(10, 0, 4));
  map.MaxItems = 2;
  map.Add("early", new TrackedItem(StampAt(10, 0, 0), &freed));
  map.Add("late", new TrackedItem(StampAt(10, 0, 4), &freed));
  EXPECT_EQ(freed, 0);
  // The map is full, so the oldest item, stamped 10:00:00, is freed before the new one goes in.
  map.Add("third", new TrackedItem(StampAt(10, 0, 4), &freed));
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(map.Get("early"), nullptr);
  EXPECT_NE(map.Get("late"), nullptr);

  // Equally old items: the first in walk order goes ("late" in bucket 2 of
  // 10, "third" in bucket 9).
  map.Add("fourth", new TrackedItem(StampAt(10, 0, 6), &freed));
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(map.Get("late"), nullptr);
  EXPECT_NE(map.Get("third"), nullptr);
  EXPECT_EQ(map.Count(), 2);
  map.ClearAndFree();
}

TEST(ObjectCollection, ExpireByAge) {
  int freed = 0;
  int plainFreed = 0;
  ClockedExpireMap map;
  map.Now = SystemUnit::FileDateToUnixTimeSafe(StampAt(10, 1, 0));
  ASSERT_NE(map.Now, 0);
  map.ExpiresIn = 60;
  map.Add("62s", new TrackedItem(StampAt(9, 59, 58), &freed));
  map.Add("60s", new TrackedItem(StampAt(10, 0, 0), &freed));
  map.Add("58s", new TrackedItem(StampAt(10, 0, 2), &freed));
  // An item with stamp 0 counts as expired, not as one without an age.
  map.Add("invalid", new TrackedItem(0, &freed));
  auto* plain = new Tracked(&plainFreed);
  map.Add("plain", plain);  // compaction removes the two expired items first
  EXPECT_EQ(freed, 2);
  EXPECT_EQ(map.Get("62s"), nullptr);
  EXPECT_EQ(map.Get("invalid"), nullptr);
  EXPECT_NE(map.Get("60s"), nullptr);  // exactly ExpiresIn old: stays
  EXPECT_NE(map.Get("58s"), nullptr);
  EXPECT_EQ(map.Count(), 3);

  // Age first, then one oldest when still full.
  map.MaxItems = 2;
  map.Now += 1;  // "60s" is now 61 seconds old and goes; "58s" is the oldest left
  map.Add("fresh", new TrackedItem(StampAt(10, 1, 0), &freed));
  // The total was 2; "60s" went by age and "58s" by the limit, which leaves "plain" and "fresh".
  EXPECT_EQ(freed, 4);
  EXPECT_EQ(map.Get("58s"), nullptr);
  EXPECT_EQ(plainFreed, 0);  // not an expiring item: left alone
  EXPECT_EQ(map.Get("plain"), plain);
  EXPECT_NE(map.Get("fresh"), nullptr);
  EXPECT_EQ(map.Count(), 2);
  // A full clear frees the plain object too, although compaction never touched it.
  map.ClearAndFree();
  EXPECT_EQ(plainFreed, 1);
}

// Uses the real clock of the base class. The stamps lie an hour or nothing away from a limit of 60
// seconds, so a slow run does not change the outcome.
TEST(ObjectCollection, ExpireWithRealClock) {
  int freed = 0;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  TExpireHashObjectCollection map;
  map.ExpiresIn = 60;
  map.Add("hour old", new TrackedItem(rtl::UnixToFileDate(now - 3600), &freed));
  map.Add("now", new TrackedItem(rtl::UnixToFileDate(now), &freed));
  map.Add("later", new TrackedItem(rtl::UnixToFileDate(now), &freed));
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(map.Get("hour old"), nullptr);
  EXPECT_EQ(map.Count(), 2);
  map.ExpiresIn = 0;  // neither limit: nothing is compacted
  map.Add("old again", new TrackedItem(rtl::UnixToFileDate(now - 3600), &freed));
  EXPECT_EQ(map.Count(), 3);
  map.ClearAndFree();
  EXPECT_EQ(freed, 4);
}
