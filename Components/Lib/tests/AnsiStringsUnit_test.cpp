/*
 * Checks string lists through Google Test: delimited and line text, name=value items, sorting,
 * change events, capacity growth, and saving to and loading from files. A typical test loads a
 * list with `Fill`, acts on it and compares the result of `ItemsOf` with a plain vector, so that
 * content, order and count are checked at once. Refused calls go through `ListErrorOf`, and the
 * tests then look at the list again to see that it is unchanged. Ownership is followed through the
 * shared counter in `Counted`, which has to be back at zero when a test ends because later tests
 * compare it with fixed numbers. File tests work in a folder created before and removed after each
 * of them.
 */
#include "Components/Lib/AnsiStringsUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/rtl/CodePage.h"

using namespace AnsiStringsUnit;

namespace {

std::vector<std::string> ItemsOf(const TAnsiStrings& List) {
  std::vector<std::string> Result;
  for (const std::string& S : List) Result.push_back(S);
  return Result;
}

// Items go in through `Add`, so the given order survives only on an unsorted list; a sorted one
// places them itself and may drop or refuse duplicates. The list's settings, such as the
// delimiter, stay as they were.
void Fill(TAnsiStrings& List, const std::vector<std::string>& Items) {
  List.Clear();
  for (const std::string& S : Items) List.Add(S);
}

/// Counts live instances so that tests see what was freed.
struct Counted : TObject {
  // One counter for the whole process. An object left alive by one test would shift the numbers
  // that the next test expects.
  static inline int Alive = 0;
  Counted() { ++Alive; }
  ~Counted() override { --Alive; }
};

// Runs Call and turns the outcome into text that can be compared. Only EStringListError is caught;
// another exception type leaves the helper and fails the test. When nothing is thrown the marker
// text comes back, so the mismatch shows up in the failure message.
template <class F>
std::string ListErrorOf(F Call) {
  try {
    Call();
  } catch (const EStringListError& E) {
    EXPECT_STREQ(E.ClassName(), "EStringListError");
    return E.Message();
  }
  return "<no exception>";
}

}  // namespace

TEST(AnsiStrings, DelimitedTextWriting) {
  struct Case {
    std::vector<std::string> Items;
    std::string Expected;
  };
  // An item is quoted when it holds the delimiter, a quote, a blank or a control character, and
  // inner quotes are doubled. A single empty item needs quotes as well, since its text would
  // otherwise equal that of an empty list; two empty items are already told apart by the comma
  // between them.
  const Case Cases[] = {
      {{"a", "b c"}, "a,\"b c\""},
      {{""}, "\"\""},
      {{"", ""}, ","},
      {{}, ""},
      {{"x\"y"}, "\"x\"\"y\""},
      {{"a,b", "c"}, "\"a,b\",c"},
      {{"tab\there", "nul" + std::string(1, '\0')}, "\"tab\there\",\"nul" + std::string(1, '\0') + "\""},
      {{"a", "", "b"}, "a,,b"},
  };
  TAnsiStringList List;
  for (const Case& C : Cases) {
    Fill(List, C.Items);
    EXPECT_EQ(List.GetDelimitedText(), C.Expected);
    EXPECT_EQ(List.GetCommaText(), C.Expected);
  }

  // Own delimiter and quote character; the comma text ignores them.
  List.SetDelimiter(';');
  List.SetQuoteChar('\'');
  // With ';' and the single quote set, "a;b" and "it's" need quoting while "c,d" does not. In
  // comma text it is the other way round: only "c,d" is quoted.
  Fill(List, {"a;b", "it's", "c,d"});
  EXPECT_EQ(List.GetDelimitedText(), "'a;b';'it''s';c,d");
  EXPECT_EQ(List.GetCommaText(), "a;b,it's,\"c,d\"");
  // Producing comma text must leave the list's own delimiter and quote character in force.
  EXPECT_EQ(List.Delimiter(), ';');
  EXPECT_EQ(List.QuoteChar(), '\'');
}

TEST(AnsiStrings, DelimitedTextReading) {
  struct Case {
    std::string Text;
    std::vector<std::string> Expected;
  };
  // Blanks outside quotes separate items just as the delimiter does, but blanks around a delimiter
  // add no empty item. A trailing delimiter does add one, so ",," yields three. A closing quote
  // ends its item even when text follows directly, a missing one is tolerated, and a NUL byte ends
  // the whole text.
  const Case Cases[] = {
      {"a, b,\"c,d\",", {"a", "b", "c,d", ""}},
      {"a b,c", {"a", "b", "c"}},
      {"a ,b", {"a", "b"}},
      {",,", {"", "", ""}},
      {"", {}},
      {"   ", {}},
      {"\"x\"\"y\"", {"x\"y"}},
      {"\"\"", {""}},
      {"  \"open to the end", {"open to the end"}},
      {"\"a\"b,c", {"a", "b", "c"}},
      {"a" + std::string(1, '\0') + "b,c", {"a"}},
  };
  TAnsiStringList List;
  for (const Case& C : Cases) {
    List.SetCommaText(C.Text);
    EXPECT_EQ(ItemsOf(List), C.Expected) << C.Text;
  }

  List.SetDelimiter(';');
  List.SetDelimitedText("a,b;c");
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"a,b", "c"}));
  List.SetCommaText("x,y");  // sets the comma for good
  EXPECT_EQ(List.Delimiter(), ',');
}

// Writes random items as comma text and reads them back, so quoting and parsing must agree on
// every byte used. NUL is left out because the reader stops there. The fixed seed makes a failing
// round repeatable.
TEST(AnsiStrings, CommaTextRoundTripsAnyItems) {
  std::mt19937 Random(7);
  TAnsiStringList List, Back;
  for (int Round = 0; Round < 300; ++Round) {
    // Zero to four items of zero to five bytes each, small enough that empty lists and single
    // empty items turn up often.
    std::vector<std::string> Items(Random() % 5);
    for (std::string& S : Items) {
      S.resize(Random() % 6);
      for (char& C : S) C = static_cast<char>(1 + Random() % 255);  // any byte but NUL
    }
    Fill(List, Items);
    Back.SetCommaText(List.GetCommaText());
    ASSERT_EQ(ItemsOf(Back), Items) << List.GetCommaText();
  }
}

TEST(AnsiStrings, LineText) {
  struct Case {
    std::string Text;
    std::vector<std::string> Expected;
  };
  // CR LF counts as one break, but LF followed by CR counts as two, hence the empty item between
  // "y" and "z". A break at the very end closes the last line without opening another. NUL is an
  // ordinary byte here, unlike in comma text, and the explicit length 3 keeps the literal from
  // being cut at it.
  const Case Cases[] = {
      {"x\r\ny\n\rz", {"x", "y", "", "z"}},
      {"a\n", {"a"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\n", {""}},
      {"", {}},
      {"last", {"last"}},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}},
  };
  TAnsiStringList List;
  for (const Case& C : Cases) {
    List.SetTextStr(C.Text);
    EXPECT_EQ(ItemsOf(List), C.Expected);
  }

  // On writing, each item is followed by CR LF, the last one included.
  Fill(List, {"x", "", "y"});
  EXPECT_EQ(List.GetTextStr(), "x\r\n\r\ny\r\n");
  EXPECT_STREQ(List.GetText().get(), "x\r\n\r\ny\r\n");
  List.SetText(static_cast<const char*>(nullptr));
  EXPECT_EQ(List.GetCount(), 0);
  EXPECT_EQ(List.GetTextStr(), "");

  TStringBufferList Buffer;
  // This list joins its items as they are, so the line breaks have to be part of the items.
  Fill(Buffer, {"From: a\r\n", "To: b\r\n", ""});
  EXPECT_EQ(Buffer.GetTextStr(), "From: a\r\nTo: b\r\n");
  EXPECT_STREQ(Buffer.GetText().get(), "From: a\r\nTo: b\r\n");
}

TEST(AnsiStrings, NameValuePairs) {
  TAnsiStringList List;
  // Names match without regard to case and end at the first separator, so "other=x=y" has the
  // value "x=y". "plain" has no separator and therefore no name: asking for the empty name finds
  // "=anon", not "plain".
  Fill(List, {"plain", "key=1", "other=x=y", "=anon"});
  EXPECT_EQ(List.GetValue("KEY"), "1");
  EXPECT_EQ(List.GetValue("other"), "x=y");
  EXPECT_EQ(List.GetValue("plain"), "");
  EXPECT_EQ(List.GetValue(""), "anon");
  EXPECT_EQ(List.IndexOfName("OTHER"), 2);
  EXPECT_EQ(List.IndexOfName("plain"), -1);
  EXPECT_EQ(List.GetName(0), "");
  EXPECT_EQ(List.GetName(2), "other");
  EXPECT_EQ(List.GetValueFromIndex(2), "x=y");
  EXPECT_EQ(List.GetValueFromIndex(0), "");  // no separator, no value
  EXPECT_EQ(List.GetValueFromIndex(-1), "");

  // An existing name is changed in place, a new one is appended, and an empty value deletes the
  // item. The count goes from 4 to 5 with "new", back to 4 when "key" goes, and stays there
  // because "absent" has nothing to delete.
  List.SetValue("key", "2");
  EXPECT_EQ(List.Get(1), "key=2");
  List.SetValue("new", "v");
  EXPECT_EQ(List.Get(4), "new=v");
  List.SetValue("key", "");
  EXPECT_EQ(List.IndexOfName("key"), -1);
  List.SetValue("absent", "");
  EXPECT_EQ(List.GetCount(), 4);

  // With "key" gone, "other" has moved up to index 1. Index -1 appends an item with an empty name,
  // and an empty value at index 0 deletes "plain", which brings "other=z" to the front.
  List.SetValueFromIndex(1, "z");
  EXPECT_EQ(List.Get(1), "other=z");
  List.SetValueFromIndex(-1, "w");
  EXPECT_EQ(List.Get(List.GetCount() - 1), "=w");
  List.SetValueFromIndex(0, "");
  EXPECT_EQ(List.Get(0), "other=z");

  List.SetNameValueSeparator(':');
  List.SetTextStr("Host: x\nPort:25");
  EXPECT_EQ(List.GetValue("port"), "25");
  // The blank after the separator belongs to the value; nothing is trimmed.
  EXPECT_EQ(List.GetValue("Host"), " x");
}

TEST(AnsiStrings, SetValueOnSortedListKeepsOrder) {
  TAnsiStringList List;
  List.SetSorted(true);
  Counted* Object = new Counted;
  List.AddObject("b=1", Object);
  List.Add("c=1");
  List.Add("m=1");
  // A sorted list refuses `Put`, so a changed value has to be placed by the sort order, and the
  // object must travel with it: after "a=0" arrives, "b=2" and its object are at index 1.
  List.SetValue("b", "2");
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"b=2", "c=1", "m=1"}));
  List.SetValue("c", "9");
  List.SetValue("a", "0");
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"a=0", "b=2", "c=9", "m=1"}));
  EXPECT_EQ(List.GetObject(1), Object);

  // A replacement refused as a duplicate leaves the old item in place.
  List.SetSorted(false);
  List.Add("z=1");
  List.Add("z=2");  // second item named z
  List.SetSorted(true);
  List.SetDuplicates(dupError);
  const auto Before = ItemsOf(List);
  // The first item named z is "z=1"; changing it to "z=2" would repeat the other item. The refusal
  // must come before the old item is lost.
  EXPECT_EQ(ListErrorOf([&] { List.SetValue("z", "2"); }), "String list does not allow duplicates");
  EXPECT_EQ(ItemsOf(List), Before);
  List.ClearAndFree();
  EXPECT_EQ(Counted::Alive, 0);
}

TEST(AnsiStringList, SortedDuplicates) {
  TAnsiStringList List;
  List.SetSorted(true);
  EXPECT_EQ(List.Add("c"), 0);
  EXPECT_EQ(List.Add("a"), 0);
  // `Add` returns the position the item took. For an ignored duplicate it returns the position of
  // the item already there.
  const int First = List.Add("b");
  EXPECT_EQ(First, 1);
  EXPECT_EQ(List.Add("B"), First);  // dupIgnore, case-insensitive
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(List.IndexOf("C"), 2);
  EXPECT_EQ(List.IndexOf("bb"), -1);

  List.SetDuplicates(dupError);
  EXPECT_EQ(ListErrorOf([&] { List.Add("b"); }), "String list does not allow duplicates");
  EXPECT_EQ(List.GetCount(), 3);

  // Position follows from the order on a sorted list, so calls that choose a position are refused,
  // even with valid indexes.
  EXPECT_EQ(ListErrorOf([&] { List.Put(0, "z"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(ListErrorOf([&] { List.Insert(0, "z"); }), "Operation not allowed on sorted list");
  EXPECT_EQ(ListErrorOf([&] { List.Move(0, 2); }), "Operation not allowed on sorted list");
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"a", "b", "c"}));

  List.SetDuplicates(dupAccept);
  // The list is now a, b, b, c. `Find` reports the first of equal items, and on a miss sets Index
  // to where the text would be inserted: "bb" belongs after both b's at 3, and "zz" at 4, the
  // count.
  EXPECT_EQ(List.Add("b"), 1);
  int Index = -1;
  EXPECT_TRUE(List.Find("b", Index));
  EXPECT_EQ(Index, 1);
  EXPECT_FALSE(List.Find("bb", Index));
  EXPECT_EQ(Index, 3);
  EXPECT_FALSE(List.Find("0", Index));
  EXPECT_EQ(Index, 0);
  EXPECT_FALSE(List.Find("zz", Index));
  EXPECT_EQ(Index, 4);
}

TEST(AnsiStringList, SortingAndCaseSensitivity) {
  TAnsiStringList List;
  Fill(List, {"b", "C", "a", "B", "\xE9t\xE9", "\xC9T\xC9"});  // accented letters fold too
  List.SetSorted(true);
  // Only neighbours are compared, because "b" and "B" are equal here and either may come first.
  for (int I = 1; I < List.GetCount(); ++I) EXPECT_LE(rtl::AnsiCompareText(List.Get(I - 1), List.Get(I)), 0);
  EXPECT_EQ(List.IndexOf("\xE9T\xC9"), List.IndexOf("\xC9t\xE9"));

  List.SetCaseSensitive(true);  // sorted again although marked sorted
  EXPECT_TRUE(List.Sorted());
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"B", "C", "a", "b", "\xC9T\xC9", "\xE9t\xE9"}));
  EXPECT_EQ(List.IndexOf("c"), -1);
  EXPECT_EQ(List.IndexOf("C"), 1);

  // Sort and CustomSort do nothing on a list marked sorted.
  List.CustomSort([](TAnsiStringList&, int I, int J) { return J - I; });
  EXPECT_EQ(List.Get(0), "B");
  List.SetSorted(false);
  // Swapping the two indexes reverses the order, so the item that was last comes first.
  List.CustomSort([](TAnsiStringList& L, int I, int J) { return rtl::AnsiCompareStr(L.Get(J), L.Get(I)); });
  EXPECT_EQ(List.Get(0), "\xE9t\xE9");
}

TEST(AnsiStringList, SortLargeAndHostileInput) {
  std::mt19937 Random(11);
  TAnsiStringList List;
  std::vector<std::string> Expected;
  for (int I = 0; I < 20000; ++I) {
    std::string S = std::to_string(Random() % 5000);  // many duplicates
    List.Add(S);
    Expected.push_back(S);
  }
  // The items are digits only, so the list's text order agrees with the byte order of std::sort;
  // "10" comes before "9" in both.
  List.Sort();
  std::sort(Expected.begin(), Expected.end());
  EXPECT_EQ(ItemsOf(List), Expected);

  // Already sorted and all-equal inputs stay fine.
  List.Sort();
  EXPECT_EQ(ItemsOf(List), Expected);
  Fill(List, std::vector<std::string>(5000, "same"));
  List.Sort();
  EXPECT_EQ(List.GetCount(), 5000);

  // A comparison that is not an order never reads outside the list and
  // keeps every item.
  Fill(List, Expected);
  // The cast precedes the subtraction to keep the arithmetic signed: 0, 1, 2 become -1, 0, 1. The
  // resulting order means nothing, so both sides are compared as sorted vectors.
  List.CustomSort([&](TAnsiStringList&, int, int) { return static_cast<int>(Random() % 3) - 1; });
  auto Items = ItemsOf(List);
  std::sort(Items.begin(), Items.end());
  EXPECT_EQ(Items, Expected);
}

TEST(AnsiStringList, SortSurvivesAdversaryComparison) {
  // A consistent order decided lazily so that every pivot turns out small
  // (the classic adversary against quicksort): the sort must still order
  // the items and stay far from quadratic.
  constexpr int N = 2000;
  const int Gas = N;
  // Gas marks an item whose rank is still open. It equals N, above every fixed rank from 0 to N -
  // 1, so an open item compares greater than any fixed one.
  std::vector<int> Value(N, Gas);
  int Solid = 0, Candidate = -1;
  long Comparisons = 0;
  TAnsiStringList List;
  for (int I = 0; I < N; ++I) List.Add(std::to_string(I));
  // The comparison receives current positions, which change as the sort moves items. The text
  // holds the item's original number and so identifies it throughout.
  auto Id = [](TAnsiStringList& L, int Index) { return std::stoi(L.Get(Index)); };
  List.CustomSort([&](TAnsiStringList& L, int Index1, int Index2) {
    ++Comparisons;
    const int X = Id(L, Index1), Y = Id(L, Index2);
    // When both ranks are open, one is fixed at the next number. Comparing items 0 and 1 first
    // gives item 1 rank 0 and makes item 0 the candidate, result 2000. If 0 then meets 2, item 0
    // gets rank 1 and the result is -1999. Ranks only rise and never change once fixed, so earlier
    // answers stay true.
    if (Value[X] == Gas && Value[Y] == Gas) Value[X == Candidate ? X : Y] = Solid++;
    if (Value[X] == Gas)
      Candidate = X;
    else if (Value[Y] == Gas)
      Candidate = Y;
    return Value[X] - Value[Y];
  });
  for (int I = 1; I < N; ++I) ASSERT_LE(Value[Id(List, I - 1)], Value[Id(List, I)]) << I;
  // The limit is 20 * 2000 * 11 = 440,000, where 11 approximates the base-2 logarithm of 2000; n *
  // n / 2 would be 2,000,000.
  EXPECT_LT(Comparisons, 20L * N * 11);  // n log n scale; a quadratic sort needs ~n*n/2
}

TEST(AnsiStringList, IndexErrors) {
  TAnsiStringList List;
  Fill(List, {"a", "b"});
  struct Case {
    std::function<void()> Call;
    std::string Message;
  };
  // Each message names the offending index, also when it is the second argument, as in `Exchange`
  // and `Move`. Capacity may not fall below the count, here 2.
  const Case Cases[] = {
      {[&] { List.Delete(-1); }, "List index out of bounds (-1)"},
      {[&] { List.Get(2); }, "List index out of bounds (2)"},
      {[&] { List.GetObject(5); }, "List index out of bounds (5)"},
      {[&] { List.Put(2, "x"); }, "List index out of bounds (2)"},
      {[&] { List.PutObject(-3, nullptr); }, "List index out of bounds (-3)"},
      {[&] { List.Exchange(0, 2); }, "List index out of bounds (2)"},
      {[&] { List.Insert(3, "x"); }, "List index out of bounds (3)"},
      {[&] { List.Move(0, 2); }, "List index out of bounds (2)"},
      {[&] { List.Move(-1, 0); }, "List index out of bounds (-1)"},
      {[&] { List.SetValueFromIndex(2, "v"); }, "List index out of bounds (2)"},
      {[&] { List.SetCapacity(1); }, "List capacity out of bounds (1)"},
  };
  for (const Case& C : Cases) EXPECT_EQ(ListErrorOf(C.Call), C.Message);
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"a", "b"}));
  List.Insert(2, "c");  // Count itself is a valid insert position
  EXPECT_EQ(List.Get(2), "c");
}

TEST(AnsiStringList, MoveExchangeAndObjects) {
  TAnsiStringList List;
  Counted A, B;
  List.AddObject("a", &A);
  List.AddObject("b", &B);
  List.Add("c");
  // The second index is the item's position after the move, so a, b, c becomes b, c, a. Objects
  // move with their text.
  List.Move(0, 2);
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(List.GetObject(2), &A);
  List.Move(2, 0);
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"a", "b", "c"}));
  List.Exchange(0, 1);
  EXPECT_EQ(List.GetObject(0), &B);
  EXPECT_EQ(List.IndexOfObject(&A), 1);
  // Searching for null finds the first item without an object, here "c".
  EXPECT_EQ(List.IndexOfObject(nullptr), 2);
  List.Put(0, "B2");
  EXPECT_EQ(List.GetObject(0), &B);  // Put keeps the object
}

TEST(AnsiStringList, ChangeNotifications) {
  std::string Log;
  // Held by pointer so that the list can be destroyed while Log is still there to show whether an
  // event was reported.
  auto List = std::make_unique<TAnsiStringList>();
  List->SetOnChanging([&](TObject* Sender) {
    EXPECT_EQ(Sender, List.get());
    Log += '<';
  });
  List->SetOnChange([&](TObject*) { Log += '>'; });
  List->Add("a");
  EXPECT_EQ(Log, "<>");

  Log.clear();
  List->BeginUpdate();
  List->BeginUpdate();
  // Between nested `BeginUpdate` calls, changes stay silent. Only the outermost pair reports, so
  // the first `EndUpdate` adds nothing to Log.
  List->Add("b");
  List->Delete(0);
  List->EndUpdate();
  EXPECT_EQ(Log, "<");
  List->EndUpdate();
  EXPECT_EQ(Log, "<>");

  Log.clear();
  List->SetCommaText("x,y,z");  // one bracket for the whole text
  EXPECT_EQ(Log, "<>");
  Log.clear();
  TAnsiStringList Empty;
  Empty.Clear();
  List->AddStrings(Empty);
  EXPECT_EQ(Log, "<>");  // the bracket reports even when nothing changes
  Log.clear();
  List.reset();  // destruction reports nothing
  EXPECT_EQ(Log, "");
}

TEST(AnsiStringList, ClearAndFreeOwnsNothingElse) {
  {
    TAnsiStringList List;
    Counted* Shared = new Counted;
    List.AddObject("a", new Counted);
    List.AddObject("b", Shared);
    List.AddObject("c", Shared);  // the same object twice is freed once
    List.Add("d");
    // Three items carry objects, but only two distinct objects exist.
    EXPECT_EQ(Counted::Alive, 2);
    List.ClearAndFree();
    EXPECT_EQ(Counted::Alive, 0);
    EXPECT_EQ(List.GetCount(), 0);
    EXPECT_EQ(List.GetCapacity(), 0);
  }
  Counted Kept;
  {
    TAnsiStringList List;
    List.AddObject("a", &Kept);
    List.Clear();
    List.AddObject("a", &Kept);
  }  // neither Clear nor the destructor frees objects
  // The one remaining instance is Kept itself, which lives on the stack and must not be freed by a
  // list.
  EXPECT_EQ(Counted::Alive, 1);
}

TEST(AnsiStringList, CapacityGrowth) {
  TAnsiStringList List;
  std::vector<int> Capacities;
  for (int I = 0; I < 100; ++I) {
    List.Add("x");
    if (Capacities.empty() || Capacities.back() != List.GetCapacity()) Capacities.push_back(List.GetCapacity());
  }
  // Growth adds 4 up to a capacity of 8, then 16 as far as 76, then a quarter rounded down: 76 +
  // 19 = 95 and 95 + 23 = 118.
  EXPECT_EQ(Capacities, (std::vector<int>{4, 8, 12, 28, 44, 60, 76, 95, 118}));
  List.SetCapacity(500);
  EXPECT_EQ(List.GetCapacity(), 500);
  EXPECT_EQ(List.GetCount(), 100);
  List.Clear();
  EXPECT_EQ(List.GetCapacity(), 0);
}

TEST(AnsiStrings, AssignAndEquals) {
  TAnsiStringList Source;
  Counted Object;
  Source.AddObject("x", &Object);
  Source.Add("y");
  Source.SetDelimiter(';');
  Source.SetNameValueSeparator(':');

  TAnsiStringList Dest;
  Dest.Add("old");
  // `Assign` replaces the old items and takes over the separators along with the text. Object
  // pointers are copied, so both lists refer to the same object.
  Dest.Assign(Source);
  EXPECT_TRUE(Dest.Equals(Source));
  EXPECT_EQ(Dest.GetObject(0), &Object);
  EXPECT_EQ(Dest.Delimiter(), ';');
  EXPECT_EQ(Dest.NameValueSeparator(), ':');
  EXPECT_EQ(Dest.QuoteChar(), '"');

  Dest.Assign(Dest);  // assigning to itself keeps the items
  EXPECT_TRUE(Dest.Equals(Source));
  Dest.Put(1, "Y");
  EXPECT_FALSE(Dest.Equals(Source));  // exact comparison
  Dest.Delete(1);
  EXPECT_FALSE(Dest.Equals(Source));

  // Adding a list to itself must stop at the original count, or it would keep chasing its own new
  // items.
  Dest.AddStrings(Dest);
  EXPECT_EQ(ItemsOf(Dest), (std::vector<std::string>{"x", "x"}));

  struct Other : TPersistent {
    const char* ClassName() const noexcept override { return "TOther"; }
  } Foreign;
  // The message names both classes through `ClassName`. A null source raises the same exception
  // type, and neither attempt touches the two items.
  try {
    Dest.Assign(&Foreign);
    ADD_FAILURE();
  } catch (const rtl::EConvertError& E) {
    EXPECT_EQ(E.Message(), "Cannot assign a TOther to a TAnsiStringList");
  }
  EXPECT_THROW(Dest.Assign(nullptr), rtl::EConvertError);
  EXPECT_EQ(Dest.GetCount(), 2);
}

TEST(AnsiStrings, Enumerator) {
  TAnsiStringList List;
  Fill(List, {"a", "b", "c"});
  auto Enum = List.GetEnumerator();
  std::string Seen;
  while (Enum->MoveNext()) {
    Seen += Enum->GetCurrent();
    // Deleting "c" while standing on "a" shortens the walk: the enumerator still reaches "b" and
    // then stops.
    if (Seen == "a") List.Delete(2);  // the count is read afresh
  }
  EXPECT_EQ(Seen, "ab");
  EXPECT_FALSE(Enum->MoveNext());

  TAnsiStringList Empty;
  for (const std::string& S : Empty) ADD_FAILURE() << S;
  TAnsiStringObject Boxed("v");
  EXPECT_EQ(Boxed.Val, "v");
}

class AnsiStringsFiles : public ::testing::Test {
 protected:
  // The test's name is part of the folder name, so tests of one run do not share files.
  void SetUp() override {
    Dir = std::filesystem::temp_directory_path() /
          ("ansistrings_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Dir);
  }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  std::filesystem::path Dir;
};

TEST_F(AnsiStringsFiles, SaveAndLoad) {
  const std::string Path = (Dir / "list.txt").string();
  TAnsiStringList List;
  // Covers an empty line, high bytes and an embedded NUL. Items must hold no CR or LF here, since
  // loading would split them.
  Fill(List, {"first", "", "\xE9\xFF bytes as they are", std::string("nul\0in", 6)});
  List.SaveToFile(Path);
  std::ifstream Raw(Path, std::ios::binary);
  // The extra parentheses around the first argument keep the line from being read as a function
  // declaration.
  const std::string Bytes((std::istreambuf_iterator<char>(Raw)), std::istreambuf_iterator<char>());
  EXPECT_EQ(Bytes, List.GetTextStr());

  TAnsiStringList Back;
  Back.LoadFromFile(Path);
  EXPECT_TRUE(Back.Equals(List));

  Fill(List, {"short"});
  List.SaveToFile(Path);  // truncates
  Back.LoadFromFile(Path);
  EXPECT_EQ(ItemsOf(Back), (std::vector<std::string>{"short"}));

  std::istringstream Stream("skip\nfrom here\nto end");
  // Skips the five bytes of "skip" and its line break; loading starts at the stream's current
  // position, not at its beginning.
  Stream.seekg(5);
  Back.LoadFromStream(Stream);
  EXPECT_EQ(ItemsOf(Back), (std::vector<std::string>{"from here", "to end"}));
  std::istringstream Strict("a\nlast line");  // end of stream is no error
  // The stream now throws when its end is reached, so `LoadFromStream` has to get past that
  // without letting the exception out.
  Strict.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
  Back.LoadFromStream(Strict);
  EXPECT_EQ(ItemsOf(Back), (std::vector<std::string>{"a", "last line"}));
  std::ostringstream Out;
  Back.SaveToStream(Out);
  EXPECT_EQ(Out.str(), "a\r\nlast line\r\n");
}

TEST_F(AnsiStringsFiles, FileErrors) {
  TAnsiStringList List;
  Fill(List, {"kept"});
  const std::string Missing = (Dir / "missing.txt").string();
  try {
    List.LoadFromFile(Missing);
    ADD_FAILURE();
  } catch (const EFOpenError& E) {
    EXPECT_STREQ(E.ClassName(), "EFOpenError");
    // `rfind` with position 0 can match only at the start, so this tests a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(E.Message().rfind("Cannot open file \"" + Missing + "\". ", 0), 0u) << E.Message();
  }
  EXPECT_THROW(List.LoadFromFile(Dir.string()), EFOpenError);
  // A failed load must leave the list's items alone, so the file has to be opened before anything
  // is cleared.
  EXPECT_EQ(ItemsOf(List), (std::vector<std::string>{"kept"}));

  const std::string NoFolder = (Dir / "no" / "such.txt").string();
  try {
    List.SaveToFile(NoFolder);
    ADD_FAILURE();
  } catch (const EFCreateError& E) {
    EXPECT_EQ(E.Message().rfind("Cannot create file \"" + NoFolder + "\". ", 0), 0u) << E.Message();
  }
  EXPECT_THROW(List.SaveToFile(Dir.string()), EStreamError);
}
