#pragma once
// String builder: builds long 8-bit texts from many small pieces without
// repeated reallocation. While only appends happen, the pieces are recorded
// in a chain of fixed-size blocks (`TStringData`) and joined once when the
// text is read; any read or in-place edit first joins them into one ordinary
// string, on which the edit works. Indexes of `StringBuilder` count from 0.
//
// The module and its class share the name `StringBuilder`, so the module's
// namespace is `StringBuilderUnit` (`StringBuilderUnit::StringBuilder`).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace StringBuilderUnit {

using rtl::AnsiString;

/// Slots per block of the append buffer.
inline constexpr int32_t MaxBlockCount = 511;
/// What `StringBuilder::GetMaxCapacity` answers.
inline constexpr int32_t MaxCapacityValue = 2147483647;

/// One recorded piece: `Length` characters, held in place in `Chars` when
/// there are 1 to 4 of them, otherwise kept whole in the block's `Strings`
/// with `StringP` as its index there. A slot with `Length` 0 ends the used
/// slots of its block.
struct TStringRec {
  int32_t Length;
  union {
    char Chars[4];
    uint32_t StringP;
  };
};
static_assert(sizeof(TStringRec) == 8);

/// One block of the append buffer: `MaxBlockCount` slots, the pieces of 5 or
/// more characters that they refer to, and the following block. Created
/// zero-filled.
struct TAnsiStringsBlock {
  TStringRec Slots[MaxBlockCount];
  std::vector<AnsiString> Strings;
  std::unique_ptr<TAnsiStringsBlock> Next;
};

/// The block-allocated append buffer.
class TStringData : public rtl::TObject {
 public:
  TStringData() = default;
  TStringData(const TStringData&) = delete;
  TStringData& operator=(const TStringData&) = delete;
  ~TStringData() override { Clear(); }

  /// Appends Value: an empty text does nothing, one character goes to
  /// `Append(char)`, 2 to 4 characters are copied into a new slot, longer
  /// texts are kept whole (moved, not copied, from an rvalue).
  void Append(std::string_view Value);
  void Append(AnsiString&& Value);
  /// Adds the character to the last written slot when that holds fewer than
  /// 4 characters in place, else to a new slot.
  void Append(char Value);
  /// True when Value was added in place to the last written slot of the
  /// current block (which held 1 to 3 characters in place); false otherwise.
  bool AppendToCurrentSlot(char Value);
  /// Appends a zero-filled block after the current one, makes it current and
  /// sets the write index to 0.
  void AllocBlock();
  /// Frees every block and piece; back to the empty state.
  void Clear();
  /// All pieces joined in order; a new string of `Length()` characters.
  AnsiString Data() const;

  /// Total number of characters held.
  int64_t Length() const noexcept { return FLength; }
  /// Next free slot of the current block; `MaxBlockCount` when there is no
  /// room (also when empty).
  int32_t WriteIndex() const noexcept { return FWriteIndex; }
  /// The first block (nullptr when empty), for walking the chain.
  const TAnsiStringsBlock* FirstBlock() const noexcept { return FFirstBlock.get(); }

 private:
  TStringRec& TakeSlot();

  std::unique_ptr<TAnsiStringsBlock> FFirstBlock;
  TAnsiStringsBlock* FCurrentBlock = nullptr;
  int32_t FWriteIndex = MaxBlockCount;
  int64_t FLength = 0;
};

/// Raised by the ranged `Replace` operations, with "Argument out of range".
class ArgumentOutOfRangeException : public rtl::ExceptionClass<ArgumentOutOfRangeException> {
 public:
  ArgumentOutOfRangeException() : ExceptionClass("Argument out of range") {}
  static constexpr const char* kClassName = "ArgumentOutOfRangeException";
};

/// The string builder. Every operation that returns the builder returns
/// *this, for chaining. Out-of-range indexes and counts of the other
/// operations are clamped to the text; only the ranged `Replace` raises.
class StringBuilder : public rtl::TObject {
 public:
  /// An empty builder in single-string form. Capacities have no effect.
  StringBuilder() = default;
  explicit StringBuilder(int32_t Capacity);
  StringBuilder(int32_t Capacity, int32_t MaxCapacity);
  explicit StringBuilder(std::string_view Value);
  explicit StringBuilder(AnsiString&& Value);
  /// A zero-terminated text (nullptr: empty).
  explicit StringBuilder(const char* Value);
  StringBuilder(std::string_view Value, int32_t Capacity);
  /// Starts with Length characters of Value from the 0-based StartIndex.
  StringBuilder(std::string_view Value, int32_t StartIndex, int32_t Length, int32_t Capacity);
  StringBuilder(const StringBuilder&) = delete;
  StringBuilder& operator=(const StringBuilder&) = delete;

  // ---- Appending (in buffer form) ----
  StringBuilder& Append(std::string_view Value);
  StringBuilder& Append(AnsiString&& Value);
  /// Count characters of Value from the 0-based StartIndex (clamped).
  StringBuilder& Append(std::string_view Value, int32_t StartIndex, int32_t Count);
  StringBuilder& Append(char Value);
  /// RepeatCount copies of Value as one piece (nothing for a count below 1).
  StringBuilder& Append(char Value, int32_t RepeatCount);
  /// A zero-terminated text; nullptr appends nothing.
  StringBuilder& Append(const char* Value);
  /// CharCount characters of the zero-terminated text from the 0-based
  /// StartIndex, clamped to the text.
  StringBuilder& Append(const char* Value, int32_t StartIndex, int32_t CharCount);
  /// Decimal texts.
  StringBuilder& Append(int32_t Value);
  StringBuilder& Append(uint32_t Value);
  StringBuilder& Append(int64_t Value);
  StringBuilder& Append(uint64_t Value);
  /// "True" or "False".
  StringBuilder& Append(bool Value);
  /// General floating-point text, up to 15 significant digits.
  StringBuilder& Append(double Value);

  // ---- Editing (in single-string form) ----
  /// Inserts before the 0-based Index (clamped to the text).
  StringBuilder& Insert(int32_t Index, std::string_view Value);
  /// Inserts Value repeated Count times.
  StringBuilder& Insert(int32_t Index, std::string_view Value, int32_t Count);
  StringBuilder& Insert(int32_t Index, const char* Value);
  StringBuilder& Insert(int32_t Index, const char* Value, int32_t StartIndex, int32_t CharCount);
  StringBuilder& Insert(int32_t Index, char Value);
  StringBuilder& Insert(int32_t Index, int32_t Value);
  StringBuilder& Insert(int32_t Index, uint32_t Value);
  StringBuilder& Insert(int32_t Index, int64_t Value);
  StringBuilder& Insert(int32_t Index, uint64_t Value);
  StringBuilder& Insert(int32_t Index, bool Value);
  StringBuilder& Insert(int32_t Index, double Value);
  /// Deletes Length characters from the 0-based StartIndex (clamped).
  StringBuilder& Remove(int32_t StartIndex, int32_t Length);
  StringBuilder& Replace(char OldChar, char NewChar);
  /// Within the Count characters from the 0-based StartIndex. Raises
  /// ArgumentOutOfRangeException, changing nothing, when StartIndex or Count
  /// is negative or StartIndex + Count passes the end.
  StringBuilder& Replace(char OldChar, char NewChar, int32_t StartIndex, int32_t Count);
  /// Every occurrence of OldValue (case-sensitive, left to right, not
  /// rescanning replaced text); an empty OldValue replaces nothing.
  StringBuilder& Replace(std::string_view OldValue, std::string_view NewValue);
  /// The same within the Count characters from StartIndex; raises as the
  /// ranged character form does.
  StringBuilder& Replace(std::string_view OldValue, std::string_view NewValue, int32_t StartIndex,
                         int32_t Count);
  StringBuilder& Reverse();
  /// Case change of the whole text in the system code page.
  StringBuilder& LowerCase();
  StringBuilder& UpperCase();
  /// Empties the builder in its current form.
  StringBuilder& Clear();
  /// `Clear`, then `Append(Value)`.
  StringBuilder& FromString(std::string_view Value);

  // ---- Reading ----
  AnsiString ToString();
  /// The run-time `Copy` of the text: StartIndex is taken as a 1-based
  /// position here (unlike the other indexes), the range is clamped.
  AnsiString ToString(int32_t StartIndex, int32_t Length);
  /// False for nullptr; otherwise whether both texts are equal.
  bool Equals(StringBuilder* aStringBuilder);
  /// The current length in either form; no join.
  int64_t GetLength() const noexcept;
  int64_t Length() const noexcept { return GetLength(); }
  /// Switches to single-string form; the length does not change.
  void SetLength(int64_t Value);
  /// The character at the 0-based Index; '\0' outside the text.
  char GetChars(int32_t Index);
  char Chars(int32_t Index) { return GetChars(Index); }
  /// Writes the character at the 0-based Index; ignored outside the text.
  void SetChars(int32_t Index, char Value);
  /// The current length; nothing is reserved.
  int64_t GetCapacity() const noexcept { return GetLength(); }
  int64_t Capacity() const noexcept { return GetLength(); }
  int64_t EnsureCapacity(int32_t Capacity) const noexcept;
  void SetCapacity(int32_t Value);
  int32_t GetMaxCapacity() const noexcept { return MaxCapacityValue; }
  int32_t MaxCapacity() const noexcept { return MaxCapacityValue; }

  /// The append buffer, switching to buffer form.
  TStringData& GetStringData();
  TStringData& StringData() { return GetStringData(); }
  /// The text, switching to single-string form.
  const AnsiString& GetStringValue();
  const AnsiString& StringValue() { return GetStringValue(); }
  /// Whether the text currently lives in the append buffer.
  bool UsesStringData() const noexcept { return FUseStringData; }

 private:
  void NeedStringValue();

  AnsiString FStringValue;
  std::unique_ptr<TStringData> FStringData = std::make_unique<TStringData>();
  bool FUseStringData = false;
};

}  // namespace StringBuilderUnit
