/*
 * Implements lock-guarded holders, a table of per-key locks, an owning key-value list and small
 * text helpers. In the lock table, Lock finds or creates a key's object and raises its user count
 * under the table lock, then waits for the key outside it. Each Lock needs an Unlock by the same
 * thread; the one that brings the count to zero removes the entry. The key-value list adds through
 * AddItem and looks keys up through GetGet.
 */
#include "Components/Lib/MiscUnit.h"

#include <cassert>
#include <cstring>

#include "Components/Lib/AnsiStringsUnit.h"

namespace MiscUnit {

// ---- Holders ----------------------------------------------------------------

bool TCSBoolean::TestSet() {
  Acquire();
  bool won = !FValue;
  FValue = true;
  Release();
  return won;
}

bool TCSAnsiString::TestSet(const AnsiString& AValue) {
  Acquire();
  bool changed = FValue != AValue;
  if (changed) FValue = AValue;
  Release();
  return changed;
}

bool TCSinteger::TestSet(int32_t AValue) {
  Acquire();
  bool changed = FValue != AValue;
  if (changed) FValue = AValue;
  Release();
  // Logging comes after the release, so this method does not hold the lock while the handler runs.
  // It reports AValue because another thread may have changed FValue by now.
  if (changed)
    Log(rtl::Format("Critical section (%s), new integer value: %d", {ClassName(), AValue}));
  return changed;
}

// ---- TCSAnsiStringList ------------------------------------------------------

TCSAnsiStringList::TCSAnsiStringList() : FList(std::make_unique<AnsiStringsUnit::TAnsiStringList>()) {
  FList->SetDuplicates(AnsiStringsUnit::dupIgnore);
  FList->SetCaseSensitive(false);
}

TCSAnsiStringList::~TCSAnsiStringList() { Clear(); }

void TCSAnsiStringList::Lock(const AnsiString& AStr) {
  TCSinteger* obj;
  Acquire();
  try {
    assert(FList && "TCSAnsiStringList.Lock: List=nil!");
    int i = FList->IndexOf(AStr);
    if (i < 0) {
      // The unique_ptr keeps ownership until AddObject has returned, so an exception there frees
      // the new object.
      auto created = std::make_unique<TCSinteger>();
      i = FList->AddObject(AStr, created.get());
      created.release();  // now held by the table
    }
    obj = static_cast<TCSinteger*>(FList->GetObject(i));
    assert(obj && "TCSAnsiStringList.Lock: Obj=nil!");
    // The user count is guarded by the table lock, not by the key's own
    // lock (which another thread may hold while we count ourselves in).
    ++obj->FValue;
  } catch (...) {
    Release();
    throw;
  }
  // Waiting with the table lock held would deadlock: the key's holder needs that lock in Unlock.
  // The count raised above keeps obj alive during the wait.
  Release();
  obj->Acquire();  // wait for the key outside the table lock
}

void TCSAnsiStringList::Unlock(const AnsiString& AStr) {
  Acquire();
  int i = FList->IndexOf(AStr);
  if (i >= 0) {
    auto* obj = static_cast<TCSinteger*>(FList->GetObject(i));
    // A failed Release leaves the count alone. With one thread holding and another waiting the
    // count is 2: the first Unlock makes it 1 and the entry stays, the second makes it 0 and the
    // entry goes.
    if (obj->Release() && --obj->FValue < 1) {
      FList->Delete(i);
      delete obj;
    }
  }
  Release();
}

bool TCSAnsiStringList::Locked(const AnsiString& AStr) {
  Acquire();
  bool found = FList->IndexOf(AStr) >= 0;
  // The answer is a snapshot: another thread may add or remove the key as soon as the table lock
  // is free.
  Release();
  return found;
}

void TCSAnsiStringList::Delete(int i) {
  Acquire();
  if (i >= 0 && i < FList->GetCount()) {
    delete static_cast<TCSinteger*>(FList->GetObject(i));
    FList->Delete(i);
  }
  Release();
}

void TCSAnsiStringList::Clear() {
  Acquire();
  // Delete enters the table lock again, which works because it is re-entrant. Going backwards
  // keeps the remaining indexes valid.
  for (int i = FList->GetCount() - 1; i >= 0; --i) Delete(i);
  Release();
}

int TCSAnsiStringList::Count() {
  Acquire();
  int n = FList->GetCount();
  Release();
  return n;
}

// ---- TAssocList -------------------------------------------------------------

int TAssocList::Add(const AnsiString& AKey, const AnsiString& AValue) {
  return AddItem(std::make_unique<TAssocAnsiStringItem>(AKey, AValue));
}

int TAssocList::Add(const AnsiString& AKey, std::unique_ptr<TAssocItem> AValue) {
  // Checked here as well as in AddItem, because SetKey would already dereference the null pointer.
  if (!AValue) throw EAssertionFailed("TAssocList.Add: AValue=nil!");
  AValue->SetKey(AKey);
  return AddItem(std::move(AValue));
}

int TAssocList::AddItem(std::unique_ptr<TAssocItem> Item) {
  if (!Item) throw EAssertionFailed("TAssocList.Add: AValue=nil!");
  FItems.push_back(std::move(Item));
  return static_cast<int>(FItems.size()) - 1;
}

void TAssocList::Clear() { FItems.clear(); }

void TAssocList::Delete(int Index) {
  if (Index < 0 || Index >= GetCount()) return;
  // Later items move down one index, but pointers to them stay valid since each item is its own
  // allocation.
  FItems.erase(FItems.begin() + Index);
}

TAssocItem* TAssocList::Items(int Index) const {
  if (Index < 0 || Index >= GetCount()) return nullptr;
  return FItems[static_cast<size_t>(Index)].get();
}

TAssocItem* TAssocList::GetGet(std::string_view AKey) const {
  for (const auto& item : FItems)
    if (item->Key() == AKey) return item.get();
  return nullptr;
}

AnsiString TAssocList::GetS(std::string_view AKey) const {
  // The cast gives null both for an absent key and for an item of another kind, so both read as
  // empty.
  auto* item = dynamic_cast<TAssocAnsiStringItem*>(GetGet(AKey));
  return item ? item->GetValue() : AnsiString();
}

void TAssocList::SetS(const AnsiString& AKey, const AnsiString& AValue) {
  TAssocItem* found = GetGet(AKey);
  if (!found) {
    Add(AKey, AValue);
    return;
  }
  auto* item = dynamic_cast<TAssocAnsiStringItem*>(found);
  if (!item) throw EAssertionFailed("TAssocList.SetS: item '" + AKey + "' is not a text item");
  item->SetValue(AValue);
}

// ---- One-liners -------------------------------------------------------------

AnsiString IfElse(bool cond, std::string_view IfTrue, std::string_view IfFalse) {
  return AnsiString(cond ? IfTrue : IfFalse);
}

int32_t IfElse(bool cond, int32_t IfTrue, int32_t IfFalse) { return cond ? IfTrue : IfFalse; }

AnsiString IfElse(std::string_view S, std::string_view IfEmpty, std::string_view IfNotEmpty) {
  if (S.empty()) return AnsiString(IfEmpty);
  return AnsiString(IfNotEmpty.empty() ? S : IfNotEmpty);
}

AnsiString IfComma(std::string_view S, std::string_view Separator, std::string_view Next) {
  if (S.empty()) return AnsiString(Next);
  AnsiString result(S);
  result.append(Separator);
  result.append(Next);
  return result;
}

AnsiString IfComma(bool cond) { return cond ? "," : ""; }

AnsiString BufferAnsiString(const void* p, int64_t Count) {
  // A negative Count must stop here, as the cast to size_t would turn it into a huge length.
  if (!p || Count <= 0) return {};
  return AnsiString(static_cast<const char*>(p), static_cast<size_t>(Count));
}

AnsiString StrVarEq(std::string_view S, std::string_view VarName) {
  // For S = a=1 b="x y" and VarName = b, the key "b=" is found at 4 and the value starts at 6; the
  // quote moves the start to 7, the scan stops at 10, and the result is x y.
  AnsiString key(VarName);
  key += '=';
  size_t at = S.find(key);
  if (at == std::string_view::npos) return {};
  size_t start = at + key.size();
  if (start >= S.size()) return {};
  // Without the unsigned cast, bytes from 128 up would be negative where char is signed and would
  // end a UTF-8 value early.
  auto isControl = [](char c) { return static_cast<unsigned char>(c) < 32; };
  size_t end = start;
  if (S[start] == '"') {
    start = end = start + 1;
    while (end < S.size() && S[end] != '"' && !isControl(S[end])) ++end;
  } else {
    while (end < S.size() && S[end] != ' ' && !isControl(S[end])) ++end;
  }
  return AnsiString(S.substr(start, end - start));
}

}  // namespace MiscUnit
