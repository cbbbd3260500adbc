#pragma once
// Scratch lists lent from the thread's spare: a parse borrows them for its
// run and hands them back emptied, so that each card does not grow its own
// lists again. A borrower that starts while the spare is lent out (a nested
// block) gets lists of its own; a list grown beyond kKept entries is let
// go when it is handed back, so the spare stays small.

#include <cstddef>
#include <optional>
#include <type_traits>

namespace VersitTypes {

/// TLists holds the lists (std::vector or the like) as ForEach hands them
/// to a callable, each as a reference.
template <class TLists, std::size_t kKept>
class TLentLists {
 public:
  TLentLists() {
    TSpare& S = Spare();
    if (!S.Lent) {
      // (Lent where they lie: nothing is moved in or out.)
      S.Lent = true;
      FLists = &S.Lists;
    } else {
      FOwn.emplace();
      FLists = &*FOwn;
    }
  }
  ~TLentLists() {
    if (FOwn) return;
    FLists->ForEach([](auto& L) {
      if (L.capacity() <= kKept) {
        L.clear();
      } else {
        std::remove_reference_t<decltype(L)>().swap(L);
      }
    });
    Spare().Lent = false;
  }
  TLentLists(const TLentLists&) = delete;
  TLentLists& operator=(const TLentLists&) = delete;
  TLists& Lists() { return *FLists; }

 private:
  struct TSpare {
    TLists Lists;
    bool Lent = false;
  };
  static TSpare& Spare() {
    thread_local TSpare S;
    return S;
  }
  TLists* FLists;
  std::optional<TLists> FOwn;
};

}  // namespace VersitTypes
