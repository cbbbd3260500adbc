/*
 * Tests the values shared between threads, the table of named locks, the association list and a
 * set of small helpers. The threaded tests use real threads: one lets several race to set a flag,
 * and the others check that a named lock belongs to the thread that took it. The association list
 * tests cover lookup order, ownership of nested lists and refused values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Components/Lib/MiscUnit.h"

using namespace MiscUnit;

TEST(MiscUnit, BooleanTestSetHasOneWinner) {
  // A race may not show in one run, so it is repeated with a fresh flag each time.
  for (int round = 0; round < 20; ++round) {
    TCSBoolean flag;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        // TestSet returns true just for the call that changed the value, so one of the four
        // threads counts itself.
        if (flag.TestSet()) ++winners;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(flag.GetValue());
  }
}

TEST(MiscUnit, TestSetReportsChangesAndIntegerLogsThem) {
  TCSinteger counter;
  std::vector<std::string> messages;
  counter.SetOnLog([&](rtl::TObject& holder, const std::string& msg) {
    EXPECT_EQ(&holder, &counter);
    messages.push_back(msg);
  });
  EXPECT_TRUE(counter.TestSet(5));
  // Setting the same value again is no change: it returns false and logs nothing, hence the single
  // message below.
  EXPECT_FALSE(counter.TestSet(5));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Critical section (TCSinteger), new integer value: 5");

  TCSAnsiString text(std::string("a"));
  EXPECT_FALSE(text.TestSet("a"));
  EXPECT_TRUE(text.TestSet("b"));
  EXPECT_EQ(text.GetValue(), "b");
  text.Log("no handler: nothing happens");
}

TEST(MiscUnit, NamedLocksExcludeAndCleanUp) {
  TCSAnsiStringList table;
  std::atomic<bool> secondHolds{false};
  table.Lock("A");
  std::thread other([&] {
    table.Lock("a");  // the same key, case-insensitive
    secondHolds = true;
    table.Unlock("a");
  });
  // Give the other thread the chance to reach the key; it must still wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must be checked before "A" is unlocked, as the other thread may take the key from then on.
  EXPECT_FALSE(secondHolds.load());
  EXPECT_TRUE(table.Locked("A"));
  table.Lock("B");  // another key does not wait, and re-entry works
  // The same thread may lock a key repeatedly, but needs one Unlock for each Lock before it is
  // free.
  table.Lock("B");
  table.Unlock("B");
  table.Unlock("B");
  EXPECT_FALSE(table.Locked("B"));
  // Has to come before join, or the two threads would wait for each other forever.
  table.Unlock("A");
  other.join();
  EXPECT_TRUE(secondHolds.load());
  EXPECT_FALSE(table.Locked("A"));
  // Entries disappear once their key is released, so the table does not grow with the number of
  // keys used.
  EXPECT_EQ(table.Count(), 0);
}

TEST(MiscUnit, UnlockWithoutHoldingChangesNothing) {
  TCSAnsiStringList table;
  table.Unlock("never");
  EXPECT_EQ(table.Count(), 0);
  table.Lock("k");
  std::thread stranger([&] { table.Unlock("k"); });  // does not hold it
  stranger.join();
  EXPECT_TRUE(table.Locked("k"));
  table.Unlock("k");
  EXPECT_EQ(table.Count(), 0);
  table.Delete(3);  // outside the table
}

TEST(MiscUnit, AssocListFirstKeyWins) {
  // Add always appends and returns the new index, even for a key that exists. GetS and SetS work
  // on the first match, so the second "k" keeps its value.
  TAssocList list;
  EXPECT_EQ(list.Add("k", "first"), 0);
  EXPECT_EQ(list.Add("k", "second"), 1);
  EXPECT_EQ(list.GetS("k"), "first");
  list.SetS("k", "changed");
  EXPECT_EQ(static_cast<TAssocAnsiStringItem*>(list.Items(0))->GetValue(), "changed");
  EXPECT_EQ(static_cast<TAssocAnsiStringItem*>(list.Items(1))->GetValue(), "second");
  EXPECT_EQ(list.GetS("K"), "");  // keys are case-sensitive
  list.SetS("new", "v");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_TRUE(list.IsMember("new"));
  EXPECT_EQ(list.Get("missing"), nullptr);
  EXPECT_EQ(list.Items(3), nullptr);

  // Lists nest; a non-text item reads as empty and refuses a text.
  auto inner = std::make_unique<TAssocList>();
  inner->Add("x", "1");
  // The list takes ownership of the nested list, so inner must not be used after this.
  EXPECT_EQ(list.Add("sub", std::move(inner)), 3);
  EXPECT_EQ(static_cast<TAssocList*>(list.Get("sub"))->GetS("x"), "1");
  EXPECT_EQ(list.GetS("sub"), "");
  EXPECT_THROW(list.SetS("sub", "v"), EAssertionFailed);
  try {
    list.Add("nil", std::unique_ptr<TAssocItem>());
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "TAssocList.Add: AValue=nil!");
  }
  // Two "k", "new" and "sub": the refused null item was not added.
  EXPECT_EQ(list.Count(), 4);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(MiscUnit, StrVarEqReadsOptionValues) {
  // The name need not start at a word, so "ame" matches inside "name".
  const std::string s = "x=1 name=\"a b\" z=2 tail=";
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {{"name", "a b"}, {"z", "2"}, {"y", ""}, {"x", "1"}, {"tail", ""}, {"ame", "a b"}};
  for (const auto& c : cases) EXPECT_EQ(StrVarEq(s, c.name), c.value) << c.name;
  EXPECT_EQ(StrVarEq("q=\"open\tend", "q"), "open");  // control character ends a quoted value
  // The literal is split because "\x01cd" would be read as one long hex escape.
  EXPECT_EQ(StrVarEq("q=ab\x01" "cd", "q"), "ab");
}

TEST(MiscUnit, OneLiners) {
  // The value is the middle argument, held between the first and the last.
  EXPECT_EQ(MinMax(1, 5, 3), 3);
  EXPECT_EQ(MinMax(1, -2, 3), 1);
  EXPECT_EQ(MinMax(int64_t{1}, int64_t{2}, int64_t{3}), 2);
  EXPECT_EQ(IfElse("", "none", ""), "none");
  EXPECT_EQ(IfElse("x", "none", ""), "x");
  EXPECT_EQ(IfElse(std::string("x"), "none", "set"), "set");
  EXPECT_EQ(IfElse(true, "yes", "no"), "yes");
  EXPECT_EQ(IfElse(false, 1, 2), 2);
  EXPECT_EQ(IfComma("", ", ", "b"), "b");
  EXPECT_EQ(IfComma("a", ", ", "b"), "a, b");
  EXPECT_EQ(IfComma(true), ",");
  EXPECT_EQ(IfComma(false), "");
  EXPECT_EQ(BoolToInt(true), 1);
  EXPECT_TRUE(BitMask(6, 2));
  EXPECT_FALSE(BitMask(4, 2));
  EXPECT_EQ(Min(int64_t{-1}, int64_t{5}), -1);
  const char buf[] = "a\0bc";
  EXPECT_EQ(BufferAnsiString(buf, 4), std::string("a\0bc", 4));
  EXPECT_EQ(BufferAnsiString(nullptr, 4), "");
  EXPECT_EQ(static_cast<const char*>(IncPtr(static_cast<const void*>(buf), 2)), buf + 2);
}
