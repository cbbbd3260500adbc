#pragma once
// NumbersFixedHeap: a fixed-capacity binary heap that keeps the N
// highest-ranking values of a stream (by a comparator callback), used by the
// media path's statistics and its automatic gain. Part of the number
// routines (namespace Numbers); the comparators and fold functions it is
// given are the ones of Numbers.h.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Numbers {

/// Positive when the value at A ranks above the one at B, 0 when equal,
/// negative otherwise.
using TValueComparator = int (*)(const void* A, const void* B);
/// Folds the value at B into the one at Sum.
using TValueSumator = void (*)(void* Sum, const void* B);

/// Keeps the capacity-many highest-ranking values added since the last
/// `Clear`. Stored as a binary heap with 1-based positions (children of i are
/// 2i and 2i+1); position 1 (`Data[0]`) holds the lowest-ranking kept value.
/// Empty slots hold `DefaultValue`. Not thread-safe.
template <class T>
class TFixedHeap {
 public:
  /// Capacity_ slots, all DefaultValue_. A capacity of 0 keeps nothing.
  TFixedHeap(int32_t Capacity_, T DefaultValue_, TValueComparator Comparer_)
      : DefaultValue(DefaultValue_), Comparer(Comparer_),
        Data(Capacity_ > 0 ? static_cast<size_t>(Capacity_) : 0, DefaultValue_) {}

  /// When Val ranks above the first entry it replaces it and sifts down;
  /// otherwise nothing changes.
  void Add(T Val) {
    if (Data.empty() || Comparer(&Val, &Data[0]) <= 0) return;
    Data[0] = Val;
    FixHeap(1, Val);
  }
  /// The lowest-ranking kept value: the capacity-th highest seen, or the
  /// default while fewer were added (the default also for capacity 0).
  T GetFirst() const { return Data.empty() ? DefaultValue : Data[0]; }
  /// InitialValue with every slot folded in by SumFunc, in array order,
  /// placeholders included.
  T GetSum(T InitialValue, TValueSumator SumFunc) const {
    T Sum = InitialValue;
    for (const T& Item : Data) SumFunc(&Sum, &Item);
    return Sum;
  }
  /// Every slot back to the default.
  void Clear() {
    for (T& Item : Data) Item = DefaultValue;
  }
  int32_t Capacity() const { return static_cast<int32_t>(Data.size()); }

  T DefaultValue;
  TValueComparator Comparer;
  std::vector<T> Data;

 private:
  /// Sift-down of Val, now at 1-based position Index.
  void FixHeap(size_t Index, T Val) {
    const size_t Size = Data.size();
    for (;;) {
      const size_t Left = 2 * Index;
      if (Left > Size) return;
      const size_t Right = Left + 1;
      if (Right > Size) {
        if (Comparer(&Val, &Data[Left - 1]) > 0) std::swap(Data[Index - 1], Data[Left - 1]);
        return;
      }
      if (Comparer(&Val, &Data[Left - 1]) <= 0 && Comparer(&Val, &Data[Right - 1]) <= 0) return;
      const size_t Next = Comparer(&Data[Left - 1], &Data[Right - 1]) > 0 ? Right : Left;
      std::swap(Data[Index - 1], Data[Next - 1]);
      Index = Next;
    }
  }
};

}  // namespace Numbers
