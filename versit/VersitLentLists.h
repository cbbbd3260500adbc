#pragma once
// Scratch lists lent from the thread's spare: a parse borrows them for its
// run and hands them back emptied, so that each card does not grow its own
// lists again. A borrower that starts while the spare is lent out (a nested
// block) finds it empty and grows lists of its own; lists grown beyond
// kKept entries are not kept, so the spare stays small.

#include <cstddef>
#include <utility>

namespace VersitTypes {

/// TLists holds the lists (std::vector or the like) as ForEach hands them
/// to a callable, each as a reference.
template <class TLists, std::size_t kKept>
class TLentLists {
 public:
  TLentLists() : FLists(std::move(Spare())) {}
  ~TLentLists() {
    bool Small = true;
    FLists.ForEach([&](auto& L) { Small = Small && L.capacity() <= kKept; });
    if (!Small) return;
    FLists.ForEach([](auto& L) { L.clear(); });
    Spare() = std::move(FLists);
  }
  TLentLists(const TLentLists&) = delete;
  TLentLists& operator=(const TLentLists&) = delete;
  TLists& Lists() { return FLists; }

 private:
  static TLists& Spare() {
    thread_local TLists S;
    return S;
  }
  TLists FLists;
};

}  // namespace VersitTypes
