#pragma once
// MiscUnit: small pieces that many modules share.
//
// - `TCSVar` value holders that carry their own critical section, so one
//   holder can be shared between threads (`TCSBoolean`, `TCSAnsiString`,
//   `TCSinteger`);
// - `TCSAnsiStringList`, a table of named locks: one re-entrant lock per key,
//   the table itself locked only while an entry is found, counted or removed;
// - `TAssocList`, a small ordered key-value list that owns its items (base of
//   the MIME header and block classes);
// - conditional and arithmetic one-liners, and `StrVarEq`, the name=value
//   extractor of option texts.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}

namespace MiscUnit {

using rtl::AnsiString;

/// Raised for a broken calling contract that the caller must fix (a missing
/// item handed to `TAssocList::Add`, a text read of a non-text item).
class EAssertionFailed : public rtl::ExceptionClass<EAssertionFailed> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EAssertionFailed";
};

/// Log procedure of a holder: receives the holder and the message text.
using TCSVarLogEvent = std::function<void(rtl::TObject& Holder, const AnsiString& Msg)>;

/// A value of type T guarded by the holder's own critical section. Every
/// read, write or test-and-set holds the lock for that one access.
template <class T>
class TCSVar : public rtl::TCriticalSection {
 public:
  /// Holds the zero value of T.
  TCSVar() : FValue{} {}
  /// Holds AValue (the `CreateValue` constructor).
  explicit TCSVar(T AValue) : FValue(std::move(AValue)) {}

  virtual const char* ClassName() const noexcept { return "TCSVar"; }

  /// A copy of the value, taken under the lock.
  T GetValue() {
    Acquire();
    T copy = FValue;
    Release();
    return copy;
  }
  T Value() { return GetValue(); }
  /// Stores Value under the lock.
  void SetValue(T Value) {
    Acquire();
    FValue = std::move(Value);
    Release();
  }

  /// Calls the log procedure with this holder and Msg when one is set.
  void Log(const AnsiString& Msg) {
    Acquire();
    TCSVarLogEvent handler = FOnLog;
    Release();
    if (handler) handler(*this, Msg);
  }
  TCSVarLogEvent OnLog() {
    Acquire();
    TCSVarLogEvent handler = FOnLog;
    Release();
    return handler;
  }
  void SetOnLog(TCSVarLogEvent Handler) {
    Acquire();
    FOnLog = std::move(Handler);
    Release();
  }

 protected:
  T FValue;
  TCSVarLogEvent FOnLog;
};

/// A shared flag.
class TCSBoolean : public TCSVar<bool> {
 public:
  using TCSVar::TCSVar;
  const char* ClassName() const noexcept override { return "TCSBoolean"; }
  /// When the flag is false it becomes true and the result is true; when it
  /// is already true the result is false. Exactly one caller wins.
  bool TestSet();
};

/// A shared text.
class TCSAnsiString : public TCSVar<AnsiString> {
 public:
  using TCSVar::TCSVar;
  const char* ClassName() const noexcept override { return "TCSAnsiString"; }
  /// Stores AValue when it differs from the held text; true when it differed.
  bool TestSet(const AnsiString& AValue);
};

class TCSAnsiStringList;

/// A shared 32-bit integer; also the per-key lock object of
/// `TCSAnsiStringList`, whose value then counts the key's users.
class TCSinteger : public TCSVar<int32_t> {
 public:
  using TCSVar::TCSVar;
  const char* ClassName() const noexcept override { return "TCSinteger"; }
  /// Stores AValue when it differs from the held value; true when it
  /// differed, and then also logs "Critical section (<class name>), new
  /// integer value: <value>".
  bool TestSet(int32_t AValue);

 private:
  friend class TCSAnsiStringList;
};

/// A table of named locks. Keys compare with the system locale's
/// case-insensitive comparison ('a' and 'A' are one key). Each key has its
/// own re-entrant lock that lives exactly as long as some thread holds or
/// waits for it; threads locking different keys never wait for each other.
class TCSAnsiStringList : public rtl::TCriticalSection {
 public:
  TCSAnsiStringList();
  /// `Clear`. No thread may hold or wait for a key any more.
  ~TCSAnsiStringList() override;

  /// Waits until the calling thread holds the lock of AStr (entering it
  /// again when the thread already holds it).
  void Lock(const AnsiString& AStr);
  /// Gives up one hold of AStr by the calling thread; the key's entry goes
  /// when no thread holds or waits for it any more. A key that is not in the
  /// table, or that the calling thread does not hold, changes nothing.
  void Unlock(const AnsiString& AStr);
  /// Whether some thread holds or waits for AStr.
  bool Locked(const AnsiString& AStr);
  /// Frees the lock object of item i and deletes the item (an index outside
  /// the table does nothing). Only for keys no thread holds or waits for.
  void Delete(int i);
  /// Deletes every item, from the last to the first (same condition).
  void Clear();
  /// Number of keys held or waited for.
  int Count();

 private:
  std::unique_ptr<AnsiStringsUnit::TAnsiStringList> FList;
};

/// An item of a `TAssocList`: something with a key.
class TAssocItem : public rtl::TObject {
 public:
  TAssocItem() = default;
  explicit TAssocItem(AnsiString AKey) : FKey(std::move(AKey)) {}
  const AnsiString& Key() const noexcept { return FKey; }
  void SetKey(AnsiString AKey) { FKey = std::move(AKey); }

 protected:
  AnsiString FKey;
};

/// A text item.
class TAssocAnsiStringItem : public TAssocItem {
 public:
  TAssocAnsiStringItem() = default;
  TAssocAnsiStringItem(AnsiString AKey, AnsiString AValue)
      : TAssocItem(std::move(AKey)), FValue(std::move(AValue)) {}
  virtual AnsiString GetValue() const { return FValue; }
  virtual void SetValue(const AnsiString& AValue) { FValue = AValue; }
  AnsiString Value() const { return GetValue(); }

 protected:
  AnsiString FValue;
};

/// An ordered list of keyed items that owns them. Lookups by key are
/// linear and case-sensitive; duplicate keys are allowed and the first one
/// wins. A list is itself an item, so lists nest.
class TAssocList : public TAssocItem {
 public:
  TAssocList() = default;
  TAssocList(const TAssocList&) = delete;
  TAssocList& operator=(const TAssocList&) = delete;
  ~TAssocList() override = default;

  /// Appends a text item under AKey; returns its index.
  int Add(const AnsiString& AKey, const AnsiString& AValue);
  /// Sets the item's key to AKey and appends it; returns its index. A null
  /// item raises EAssertionFailed "TAssocList.Add: AValue=nil!".
  int Add(const AnsiString& AKey, std::unique_ptr<TAssocItem> AValue);
  /// Appends the item with its key unchanged; returns its index (null: as `Add`).
  int AddItem(std::unique_ptr<TAssocItem> Item);
  /// Frees and removes every item.
  void Clear();
  /// Frees and removes the item at Index; nothing outside 0 .. Count-1.
  void Delete(int Index);
  int GetCount() const noexcept { return static_cast<int>(FItems.size()); }
  int Count() const noexcept { return GetCount(); }
  /// The item at Index (owned by the list); nullptr outside 0 .. Count-1.
  TAssocItem* Items(int Index) const;
  /// The first item whose key equals AKey exactly; nullptr when none.
  TAssocItem* GetGet(std::string_view AKey) const;
  TAssocItem* Get(std::string_view AKey) const { return GetGet(AKey); }
  /// The value of the first item with key AKey; empty when there is none or
  /// when that item is not a text item.
  AnsiString GetS(std::string_view AKey) const;
  AnsiString S(std::string_view AKey) const { return GetS(AKey); }
  /// Sets the value of the first item with key AKey, or appends a new text
  /// item when there is none. Raises EAssertionFailed (nothing changed) when
  /// that first item is not a text item.
  void SetS(const AnsiString& AKey, const AnsiString& AValue);
  /// Whether an item with key AKey exists.
  bool IsMember(std::string_view AKey) const { return GetGet(AKey) != nullptr; }

 protected:
  std::vector<std::unique_ptr<TAssocItem>> FItems;
};

// ---- Conditional and arithmetic one-liners ----------------------------------

/// IfTrue when cond, else IfFalse.
AnsiString IfElse(bool cond, std::string_view IfTrue, std::string_view IfFalse);
int32_t IfElse(bool cond, int32_t IfTrue, int32_t IfFalse);
/// IfEmpty when S is empty; otherwise IfNotEmpty, or S itself when
/// IfNotEmpty is empty.
AnsiString IfElse(std::string_view S, std::string_view IfEmpty, std::string_view IfNotEmpty);
inline AnsiString IfElse(const char* S, std::string_view IfEmpty, std::string_view IfNotEmpty) {
  return IfElse(S ? std::string_view(S) : std::string_view(), IfEmpty, IfNotEmpty);
}
/// S + Separator + Next, or Next alone when S is empty.
AnsiString IfComma(std::string_view S, std::string_view Separator, std::string_view Next);
/// "," when cond, else an empty text.
AnsiString IfComma(bool cond);
/// 1 or 0.
inline int32_t BoolToInt(bool value) { return value ? 1 : 0; }
/// Whether Flags and Mask share a set bit.
inline bool BitMask(int64_t Flags, int64_t Mask) { return (Flags & Mask) != 0; }
/// minimum when value is below it, otherwise the smaller of value and maximum.
inline int32_t MinMax(int32_t minimum, int32_t value, int32_t maximum) {
  return value < minimum ? minimum : (value < maximum ? value : maximum);
}
inline int64_t MinMax(int64_t minimum, int64_t value, int64_t maximum) {
  return value < minimum ? minimum : (value < maximum ? value : maximum);
}
inline int32_t Min(int32_t A, int32_t B) { return A < B ? A : B; }
inline int64_t Min(int64_t A, int64_t B) { return A < B ? A : B; }
/// p advanced by ofset bytes.
inline void* IncPtr(void* p, ptrdiff_t ofset) { return static_cast<char*>(p) + ofset; }
inline const void* IncPtr(const void* p, ptrdiff_t ofset) { return static_cast<const char*>(p) + ofset; }
/// A new text holding a copy of Count bytes at p (empty for a null p or a
/// Count below 1).
AnsiString BufferAnsiString(const void* p, int64_t Count);
/// Does nothing.
inline void nop() {}

/// The value of option VarName in S, a text of blank-separated name=value
/// pairs: found at the first "VarName=" (case-sensitive; it may be the tail
/// of a longer name). A value starting with '"' runs to the next '"' or
/// control character, any other value to the first blank or control
/// character, or to the end of S. Empty when the option is absent.
AnsiString StrVarEq(std::string_view S, std::string_view VarName);

}  // namespace MiscUnit
