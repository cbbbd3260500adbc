#pragma once
// AnsiStringsUnit: the library's lists of 8-bit strings.
//
// `TAnsiStrings` is the abstract text list (each item a string and an
// optional object pointer) with everything built on a handful of abstract
// operations: line texts, delimited and comma texts, name=value pairs,
// loading and saving. `TAnsiStringList` is the array-backed list with
// optional sorting (binary search, duplicate rules, case sensitivity) and
// change notifications. `TStringBufferList` is a list whose text is its
// items joined with nothing between them. `TAnsiStringsEnumerator` walks a
// list (range-for works on every `TAnsiStrings`), and `TAnsiStringObject`
// boxes one string as an object.
//
// Item objects are never owned by a list, except that
// `TAnsiStringList::ClearAndFree` deletes them (so objects handed to a list
// that is cleared that way must come from `new`). Indexes count from 0. A
// list has no lock; one thread uses it at a time.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace AnsiStringsUnit {

using AnsiString = rtl::AnsiString;
using TObject = rtl::TObject;

/// Line break written after every item by `GetTextStr`.
inline constexpr std::string_view sLineBreak = "\r\n";

/// Messages of `EStringListError` (formatted with the offending index).
inline constexpr std::string_view SListIndexError = "List index out of bounds (%d)";
inline constexpr std::string_view SSortedListError = "Operation not allowed on sorted list";
inline constexpr std::string_view SDuplicateString = "String list does not allow duplicates";
inline constexpr std::string_view SListCapacityError = "List capacity out of bounds (%d)";

/// Index errors, sorted-list misuse and rejected duplicates.
class EStringListError : public rtl::ExceptionClass<EStringListError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EStringListError";
};

/// Base of the stream and file errors of `LoadFromFile`/`SaveToFile`.
class EStreamError : public rtl::ExceptionClass<EStreamError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EStreamError";
};
/// "Cannot open file \"<name>\". <reason>"
class EFOpenError : public rtl::ExceptionClass<EFOpenError, EStreamError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EFOpenError";
};
/// "Cannot create file \"<name>\". <reason>"
class EFCreateError : public rtl::ExceptionClass<EFCreateError, EStreamError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EFCreateError";
};
/// "Stream read error"
class EReadError : public rtl::ExceptionClass<EReadError, EStreamError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EReadError";
};
/// "Stream write error"
class EWriteError : public rtl::ExceptionClass<EWriteError, EStreamError> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EWriteError";
};

/// An object that can copy itself from another of a kind it knows.
class TPersistent : public TObject {
 public:
  /// The class name used in messages ("TPersistent", "TAnsiStringList").
  virtual const char* ClassName() const noexcept { return "TPersistent"; }
  /// Copies Source into this object. The base asks Source to copy itself
  /// into this (`AssignTo`); when neither knows the other it raises
  /// rtl::EConvertError "Cannot assign a <Source> to a <this>" (Source
  /// nullptr: "nil").
  virtual void Assign(const TPersistent* Source);

 protected:
  /// Copies this object into Dest; the base raises the conversion error.
  virtual void AssignTo(TPersistent* Dest) const;
  [[noreturn]] void AssignError(const TPersistent* Source) const;
};

/// Duplicate rule of a sorted `TAnsiStringList`.
enum TDuplicates : uint8_t {
  dupIgnore = 0,  ///< adding an existing string returns its index, adds nothing
  dupAccept = 1,  ///< equal strings are kept side by side
  dupError = 2,   ///< adding an existing string raises EStringListError
};

class TAnsiStrings;
class TAnsiStringList;

/// One item of a `TAnsiStringList`: the string and its (unowned) object.
struct TAnsiStringItem {
  AnsiString FString;
  TObject* FObject = nullptr;
};

/// Called with the list before (`OnChanging`) or after (`OnChange`) a change.
using TNotifyEvent = std::function<void(TObject* Sender)>;
/// Compares the items at Index1 and Index2 of List: <0, 0 or >0.
using TAnsiStringListSortCompare = std::function<int(TAnsiStringList& List, int Index1, int Index2)>;

/// Walks a list from the first item; the count is read afresh at every step.
class TAnsiStringsEnumerator : public TObject {
 public:
  explicit TAnsiStringsEnumerator(const TAnsiStrings& AAnsiStrings) : FStrings(&AAnsiStrings) {}
  /// Advances; true while there is an item at the new position.
  bool MoveNext();
  /// The item at the current position (after a true `MoveNext`).
  AnsiString GetCurrent() const;
  AnsiString Current() const { return GetCurrent(); }

 private:
  int FIndex = -1;
  const TAnsiStrings* FStrings;  // not owned
};

/// The abstract list of 8-bit strings with objects.
class TAnsiStrings : public TPersistent {
 public:
  TAnsiStrings() = default;
  ~TAnsiStrings() override = default;
  TAnsiStrings(const TAnsiStrings&) = delete;
  TAnsiStrings& operator=(const TAnsiStrings&) = delete;

  const char* ClassName() const noexcept override { return "TAnsiStrings"; }

  // ---- Abstract and overridable operations ---------------------------------

  /// Copies the items, objects and the delimiter, quote and separator
  /// characters of a `TAnsiStrings` Source (after clearing this list);
  /// any other Source raises rtl::EConvertError. Assigning a list to itself
  /// changes nothing.
  void Assign(const TPersistent* Source) override;
  void Assign(const TAnsiStrings& Source) { Assign(static_cast<const TPersistent*>(&Source)); }
  /// The string at Index.
  virtual AnsiString Get(int Index) const = 0;
  /// Allocated slots; the base answers `GetCount`.
  virtual int GetCapacity() const { return GetCount(); }
  virtual int GetCount() const = 0;
  /// The object at Index; nullptr in the base.
  virtual TObject* GetObject(int Index) const;
  /// Every item followed by `sLineBreak` (the last one too).
  virtual AnsiString GetTextStr() const;
  /// Replaces the string at Index, keeping its object. Raises
  /// EStringListError for an index outside 0 .. Count-1.
  virtual void Put(int Index, const AnsiString& S);
  /// Sets the object at Index; the base does nothing.
  virtual void PutObject(int Index, TObject* AObject);
  /// The base does nothing.
  virtual void SetCapacity(int NewCapacity);
  /// Clears the list, then one item per line: a line ends at CR, LF or
  /// CR LF; text after the last break is a last item; a text ending in a
  /// break makes no empty last item. Any other byte (NUL too) is content.
  virtual void SetTextStr(const AnsiString& Value);
  /// Called when the outermost update bracket opens (true) or closes.
  virtual void SetUpdateState(bool Updating);
  /// The system locale's case-insensitive comparison: -1, 0 or 1.
  virtual int CompareStrings(const AnsiString& S1, const AnsiString& S2) const;
  /// Adds S (at the end, or at its sorted place); returns its index.
  virtual int Add(const AnsiString& S);
  /// `Add`, then sets the object; returns the index.
  virtual int AddObject(const AnsiString& S, TObject* AObject);
  /// Adds every item of Strings with its object, inside one update bracket.
  virtual void AddStrings(const TAnsiStrings& Strings);
  virtual void Clear() = 0;
  /// Removes the item at Index (its object is not freed).
  virtual void Delete(int Index) = 0;
  /// Swaps the strings and objects at the two indexes.
  virtual void Exchange(int Index1, int Index2);
  /// A new zero-terminated copy of `GetTextStr`.
  virtual std::unique_ptr<char[]> GetText() const;
  /// The first index whose item `CompareStrings` finds equal to S; -1 when none.
  virtual int IndexOf(const AnsiString& S) const;
  /// The first item holding the separator whose text before it compares
  /// equal to Name; -1 when none.
  virtual int IndexOfName(const AnsiString& Name) const;
  /// The first item whose object is AObject; -1 when none.
  virtual int IndexOfObject(const TObject* AObject) const;
  /// Inserts S before Index (0 .. Count).
  virtual void Insert(int Index, const AnsiString& S) = 0;
  /// `Insert`, then sets the object.
  virtual void InsertObject(int Index, const AnsiString& S, TObject* AObject);
  /// Loads the file's bytes as `SetTextStr`. Raises EFOpenError when the
  /// file cannot be opened, EReadError when it cannot be read; the list is
  /// unchanged then.
  virtual void LoadFromFile(const AnsiString& FileName);
  /// Reads from the stream's position to its end and passes the bytes to
  /// `SetTextStr`. Raises EReadError on a read failure (list unchanged).
  /// The stream's state is cleared afterwards (its position at the end).
  virtual void LoadFromStream(std::istream& Stream);
  /// Moves the item (string and object) at CurIndex to NewIndex. Both must
  /// lie in 0 .. Count-1 (EStringListError otherwise); on a failure the
  /// list keeps its items.
  virtual void Move(int CurIndex, int NewIndex);
  /// Creates or truncates the file and writes `GetTextStr`. Raises
  /// EFCreateError when the file cannot be created, EWriteError when the
  /// bytes cannot all be written.
  virtual void SaveToFile(const AnsiString& FileName) const;
  /// Writes the bytes of `GetTextStr`; EWriteError when the stream fails.
  virtual void SaveToStream(std::ostream& Stream) const;
  /// `SetTextStr` of a zero-terminated text (nullptr: empty).
  virtual void SetText(const char* Text);

  // ---- Operations built on the above ---------------------------------------

  /// `Add` without a result.
  void Append(const AnsiString& S) { Add(S); }
  void BeginUpdate();
  void EndUpdate();
  /// True when both lists have the same count and byte-equal strings at
  /// every index (objects are ignored).
  bool Equals(const TAnsiStrings& Strings) const;
  /// Raises EStringListError with Msg formatted with Data.
  [[noreturn]] void Error(std::string_view Msg, int Data) const;
  /// The text of S before the first name-value separator; empty when none.
  AnsiString ExtractName(const AnsiString& S) const;
  /// `ExtractName(Get(Index))`.
  AnsiString GetName(int Index) const { return ExtractName(Get(Index)); }
  /// The text after the separator of the first item named Name; empty when none.
  AnsiString GetValue(const AnsiString& Name) const;
  /// The text after the separator of the item at Index; empty for a
  /// negative index or an item without separator.
  AnsiString GetValueFromIndex(int Index) const;
  /// With a Value: the item named Name becomes Name=Value (added when
  /// missing; a sorted list keeps its order). With an empty Value the item
  /// named Name is deleted when present.
  void SetValue(const AnsiString& Name, const AnsiString& Value);
  /// The same by index; a negative index adds an item with an empty name.
  void SetValueFromIndex(int Index, const AnsiString& Value);
  /// Items joined with the delimiter; items holding a byte of code 32 or
  /// below, the quote character or the delimiter are quoted (inner quotes
  /// doubled). One empty item gives two quote characters.
  AnsiString GetDelimitedText() const;
  /// Clears the list and splits Value: blanks and control bytes (codes
  /// 1-32) around items are skipped, an unquoted item ends at a byte of
  /// code 32 or below or at the delimiter, a quoted item runs to its closing
  /// quote (doubled quotes stand for one), a trailing delimiter adds one
  /// empty item. A NUL byte ends the text.
  void SetDelimitedText(const AnsiString& Value);
  /// `GetDelimitedText` with ',' and '"', leaving the list's own characters alone.
  AnsiString GetCommaText() const;
  /// Sets the delimiter to ',' and the quote character to '"' (they stay
  /// set), then `SetDelimitedText`.
  void SetCommaText(const AnsiString& Value);
  /// A new enumerator over this list.
  std::unique_ptr<TAnsiStringsEnumerator> GetEnumerator() const {
    return std::make_unique<TAnsiStringsEnumerator>(*this);
  }

  char Delimiter() const { return (FDefined & sdDelimiter) ? FDelimiter : ','; }
  void SetDelimiter(char Value);
  char QuoteChar() const { return (FDefined & sdQuoteChar) ? FQuoteChar : '"'; }
  void SetQuoteChar(char Value);
  char NameValueSeparator() const { return (FDefined & sdNameValueSeparator) ? FNameValueSeparator : '='; }
  void SetNameValueSeparator(char Value);

  // Property-style readers.
  int Count() const { return GetCount(); }
  int Capacity() const { return GetCapacity(); }
  AnsiString Strings(int Index) const { return Get(Index); }
  TObject* Objects(int Index) const { return GetObject(Index); }
  AnsiString Names(int Index) const { return GetName(Index); }
  AnsiString Values(const AnsiString& Name) const { return GetValue(Name); }
  AnsiString ValueFromIndex(int Index) const { return GetValueFromIndex(Index); }
  AnsiString Text() const { return GetTextStr(); }
  void SetText(const AnsiString& Value) { SetTextStr(Value); }
  AnsiString CommaText() const { return GetCommaText(); }
  AnsiString DelimitedText() const { return GetDelimitedText(); }

  /// Range-for over the strings, as `TAnsiStringsEnumerator` walks them.
  class Iterator {
   public:
    explicit Iterator(const TAnsiStrings& Strings) : FEnum(Strings), FValid(FEnum.MoveNext()) {}
    AnsiString operator*() const { return FEnum.GetCurrent(); }
    Iterator& operator++() {
      FValid = FEnum.MoveNext();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return !FValid; }

   private:
    TAnsiStringsEnumerator FEnum;
    bool FValid;
  };
  Iterator begin() const { return Iterator(*this); }
  std::default_sentinel_t end() const { return {}; }

 protected:
  int UpdateCount() const { return FUpdateCount; }

 private:
  enum : uint8_t { sdDelimiter = 1, sdQuoteChar = 2, sdNameValueSeparator = 4 };
  AnsiString DelimitedTextWith(char Delim, char Quote) const;
  /// Replaces the item at Index by S; a sorted list keeps its order.
  void ReplaceItem(int Index, const AnsiString& S);
  /// Position of the first separator in S (npos when none).
  size_t SeparatorPos(const AnsiString& S) const { return S.find(NameValueSeparator()); }

  uint8_t FDefined = 0;
  char FDelimiter = ',';
  char FQuoteChar = '"';
  char FNameValueSeparator = '=';
  int FUpdateCount = 0;
};

/// The array-backed list: optionally sorted, with change notifications.
class TAnsiStringList : public TAnsiStrings {
 public:
  /// An empty, unsorted, case-insensitive list with `dupIgnore`.
  TAnsiStringList() = default;
  /// Reports nothing; releases the strings. Item objects are not freed.
  ~TAnsiStringList() override;

  const char* ClassName() const noexcept override { return "TAnsiStringList"; }

  /// Raises EStringListError for an index outside 0 .. Count-1.
  AnsiString Get(int Index) const override;
  int GetCapacity() const override { return FCapacity; }
  int GetCount() const override { return static_cast<int>(FList.size()); }
  /// Raises EStringListError for an index outside 0 .. Count-1.
  TObject* GetObject(int Index) const override;
  /// Raises EStringListError on a sorted list or for a bad index.
  void Put(int Index, const AnsiString& S) override;
  /// Raises EStringListError for a bad index.
  void PutObject(int Index, TObject* AObject) override;
  /// Reallocates to NewCapacity slots; a value below Count raises
  /// EStringListError (the items stay).
  void SetCapacity(int NewCapacity) override;
  /// Locale comparison, case-sensitive when `CaseSensitive`: -1, 0 or 1.
  int CompareStrings(const AnsiString& S1, const AnsiString& S2) const override;
  /// `AddObject(S, nullptr)`.
  int Add(const AnsiString& S) override;
  /// Unsorted: appends. Sorted: inserts at the sorted place; an equal item
  /// gives its index (`dupIgnore`), raises (`dupError`) or is joined before
  /// it (`dupAccept`). Returns the item's index.
  int AddObject(const AnsiString& S, TObject* AObject) override;
  void Clear() override;
  /// Raises EStringListError for a bad index.
  void Delete(int Index) override;
  /// Swaps the two records; EStringListError for a bad index.
  void Exchange(int Index1, int Index2) override;
  /// Unsorted: linear search; sorted: binary search.
  int IndexOf(const AnsiString& S) const override;
  /// Raises EStringListError on a sorted list.
  void Insert(int Index, const AnsiString& S) override;
  /// Raises EStringListError on a sorted list or outside 0 .. Count.
  void InsertObject(int Index, const AnsiString& S, TObject* AObject) override;

  /// `Clear`, after deleting every non-null item object once.
  void ClearAndFree();
  /// Binary search with `CompareStrings`. True when an equal item exists;
  /// Index is then that item (the first of equals with `dupAccept`), else the
  /// position where S would be inserted.
  virtual bool Find(const AnsiString& S, int& Index) const;
  /// Sorts with `CompareStrings` (nothing on a list marked sorted).
  virtual void Sort();
  /// Sorts with Compare when the list is not marked sorted and holds at
  /// least 2 items. Not stable; O(n log n) comparisons.
  virtual void CustomSort(const TAnsiStringListSortCompare& Compare);

  bool Sorted() const { return FSorted; }
  /// Sorts the list when it changes to true.
  void SetSorted(bool Value);
  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates Value) { FDuplicates = Value; }
  bool CaseSensitive() const { return FCaseSensitive; }
  /// When it changes, a sorted list is sorted again under the new rule.
  void SetCaseSensitive(bool Value);
  const TNotifyEvent& OnChange() const { return FOnChange; }
  void SetOnChange(TNotifyEvent Handler) { FOnChange = std::move(Handler); }
  const TNotifyEvent& OnChanging() const { return FOnChanging; }
  void SetOnChanging(TNotifyEvent Handler) { FOnChanging = std::move(Handler); }

 protected:
  void SetUpdateState(bool Updating) override;
  /// Calls `OnChange` outside update brackets.
  virtual void Changed();
  /// Calls `OnChanging` outside update brackets.
  virtual void Changing();
  /// Stores the item at Index (0 .. Count), growing the array when full.
  virtual void InsertItem(int Index, const AnsiString& S, TObject* AObject);
  const std::vector<TAnsiStringItem>& Items() const { return FList; }

 private:
  friend class TAnsiStrings;
  /// Replaces the item at Index by S at S's sorted place; when S is
  /// refused as a duplicate the old item stays where it was.
  void ReplaceSorted(int Index, const AnsiString& S);
  void CheckIndex(int Index) const;
  void Grow();
  void ExchangeItems(int Index1, int Index2) noexcept;
  void QuickSort(int L, int R, const TAnsiStringListSortCompare& Compare, int DepthLimit);
  void HeapSort(int L, int R, const TAnsiStringListSortCompare& Compare);
  void SortItems(const TAnsiStringListSortCompare& Compare);

  std::vector<TAnsiStringItem> FList;  // the items; its capacity is at least FCapacity
  int FCapacity = 0;
  bool FSorted = false;
  TDuplicates FDuplicates = dupIgnore;
  bool FCaseSensitive = false;
  TNotifyEvent FOnChange;
  TNotifyEvent FOnChanging;
};

/// A list whose text is its items concatenated with nothing between them.
class TStringBufferList : public TAnsiStringList {
 public:
  const char* ClassName() const noexcept override { return "TStringBufferList"; }
  AnsiString GetTextStr() const override;
};

/// One string boxed as an object.
class TAnsiStringObject : public TObject {
 public:
  explicit TAnsiStringObject(AnsiString Val_) : Val(std::move(Val_)) {}
  AnsiString Val;
};

}  // namespace AnsiStringsUnit
