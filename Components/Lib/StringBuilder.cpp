/*
 * Keeps a text in one of two forms: a chain of blocks that records appended pieces, or one joined
 * string on which edits work. FUseStringData tells which form holds the text, and the other is
 * left empty. GetStringData hands the joined string to the chain, and NeedStringValue joins the
 * chain and clears it. Reading the text can therefore change the builder's form, though not its
 * text, and a loop that alternates appends with reads or edits joins the whole text again on each
 * turn.
 */
#include "Components/Lib/StringBuilder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/rtl/CodePage.h"

namespace StringBuilderUnit {

namespace {

// Largest piece one slot records; longer pieces take several slots.
constexpr size_t kMaxSlotLength = static_cast<size_t>(std::numeric_limits<int32_t>::max());

AnsiString BoolText(bool Value) { return Value ? "True" : "False"; }

// Clamped 0-based substring of a text.
std::string_view SubText(std::string_view S, int64_t StartIndex, int64_t Count) {
  // A negative start is moved to 0 without shortening Count, so SubText("abcdef", -2, 3) gives
  // "abc". A Count that runs past the end is cut by substr.
  if (StartIndex < 0) StartIndex = 0;
  if (Count <= 0 || StartIndex >= static_cast<int64_t>(S.size())) return {};
  return S.substr(static_cast<size_t>(StartIndex), static_cast<size_t>(Count));
}

// Building a string_view from a null pointer is undefined, so null becomes an empty text here
// before callers measure or cut it.
std::string_view ZeroTerminated(const char* Value) {
  return Value ? std::string_view(Value) : std::string_view();
}

// Every occurrence of OldValue in S, left to right.
AnsiString ReplaceAll(std::string_view S, std::string_view OldValue, std::string_view NewValue) {
  // An empty OldValue would be found at `from` again and again without moving it, and the loop
  // would not end.
  if (OldValue.empty()) return AnsiString(S);
  AnsiString result;
  size_t from = 0;
  for (;;) {
    size_t at = S.find(OldValue, from);
    if (at == std::string_view::npos) break;
    result.append(S.substr(from, at - from));
    result.append(NewValue);
    // The search resumes behind the match in S, so inserted text is not searched: "aaa" with "aa"
    // replaced by "b" gives "ba".
    from = at + OldValue.size();
  }
  result.append(S.substr(from));
  return result;
}

void CheckRange(int64_t Length, int32_t StartIndex, int32_t Count) {
  // The sum is formed in 64 bits, so large int32_t values cannot wrap round to a small one. A
  // start equal to Length passes when Count is 0.
  if (StartIndex < 0 || Count < 0 || static_cast<int64_t>(StartIndex) + Count > Length)
    throw ArgumentOutOfRangeException();
}

}  // namespace

// ---- TStringData ------------------------------------------------------------

TStringRec& TStringData::TakeSlot() {
  // FWriteIndex equals MaxBlockCount both for a full block and when there is no block yet, so this
  // one test also creates the first block.
  if (FWriteIndex >= MaxBlockCount) AllocBlock();
  return FCurrentBlock->Slots[FWriteIndex++];
}

void TStringData::Append(std::string_view Value) {
  // Both text overloads split at the same limit of 4 and hand the other sizes to each other. If
  // the two limits differed, a length between them could be passed back and forth without end.
  if (Value.size() > 4) {
    Append(AnsiString(Value));
    return;
  }
  if (Value.empty()) return;
  if (Value.size() == 1) {
    Append(Value[0]);
    return;
  }
  TStringRec& slot = TakeSlot();
  slot.Length = static_cast<int32_t>(Value.size());
  std::memcpy(slot.Chars, Value.data(), Value.size());
  FLength += static_cast<int64_t>(Value.size());
}

void TStringData::Append(AnsiString&& Value) {
  if (Value.size() <= 4) {
    Append(std::string_view(Value));
    return;
  }
  if (Value.size() > kMaxSlotLength) {
    // A piece longer than one slot can count is recorded in parts.
    std::string_view rest(Value);
    // Each part takes the rvalue path again. A text of 2147483650 characters becomes one slot of
    // 2147483647 and one of 3, which is held in place.
    while (!rest.empty()) {
      size_t n = std::min(rest.size(), kMaxSlotLength);
      Append(AnsiString(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
    return;
  }
  // The order matters here. TakeSlot may switch to a new block, so it runs before
  // FCurrentBlock->Strings is looked at; the size before push_back is the new string's index; and
  // the lengths are read before the move empties Value.
  TStringRec& slot = TakeSlot();
  slot.Length = static_cast<int32_t>(Value.size());
  slot.StringP = static_cast<uint32_t>(FCurrentBlock->Strings.size());
  FLength += static_cast<int64_t>(Value.size());
  FCurrentBlock->Strings.push_back(std::move(Value));
}

void TStringData::Append(char Value) {
  if (AppendToCurrentSlot(Value)) return;
  TStringRec& slot = TakeSlot();
  slot.Length = 1;
  slot.Chars[0] = Value;
  FLength += 1;
}

bool TStringData::AppendToCurrentSlot(char Value) {
  if (!FCurrentBlock || FWriteIndex <= 0) return false;
  TStringRec& slot = FCurrentBlock->Slots[FWriteIndex - 1];
  // A slot longer than 4 uses the union as the index StringP, so writing a character there would
  // destroy the index. Length 4 is refused because Chars is full.
  if (slot.Length < 1 || slot.Length >= 4) return false;
  slot.Chars[slot.Length++] = Value;
  FLength += 1;
  return true;
}

// The zero fill is what lets Data find the end of the used slots. A block left before it is full
// still reads correctly, because its first unused slot has Length 0.
void TStringData::AllocBlock() {
  auto block = std::make_unique<TAnsiStringsBlock>();  // value-initialised: zero-filled slots
  TAnsiStringsBlock* raw = block.get();
  if (FCurrentBlock)
    FCurrentBlock->Next = std::move(block);
  else
    FFirstBlock = std::move(block);
  FCurrentBlock = raw;
  FWriteIndex = 0;
}

void TStringData::Clear() {
  // Unlink block by block so that a long chain is not freed recursively.
  std::unique_ptr<TAnsiStringsBlock> block = std::move(FFirstBlock);
  while (block) block = std::move(block->Next);
  FCurrentBlock = nullptr;
  // With no block left, the index must say "full" again, so that the next TakeSlot allocates
  // instead of using the null FCurrentBlock.
  FWriteIndex = MaxBlockCount;
  FLength = 0;
}

// The result is sized once from FLength and then filled without further bounds checks, so FLength
// must equal the sum of the slot lengths. Each append that writes a slot therefore has to update
// both. A slot with Length 0 ends only its own block; the walk goes on with the next one.
AnsiString TStringData::Data() const {
  AnsiString result(static_cast<size_t>(FLength), '\0');
  char* out = result.data();
  for (const TAnsiStringsBlock* block = FFirstBlock.get(); block; block = block->Next.get()) {
    for (const TStringRec& slot : block->Slots) {
      if (slot.Length == 0) break;
      size_t n = static_cast<size_t>(slot.Length);
      if (slot.Length <= 4)
        std::memcpy(out, slot.Chars, n);
      else
        std::memcpy(out, block->Strings[slot.StringP].data(), n);
      out += n;
    }
  }
  return result;
}

// ---- StringBuilder: form switching -------------------------------------------

TStringData& StringBuilder::GetStringData() {
  if (!FUseStringData) {
    FUseStringData = true;
    // Texts of up to 4 characters are copied into a slot and not moved, and a moved-from string
    // has no guaranteed content, so FStringValue is cleared explicitly afterwards.
    FStringData->Append(std::move(FStringValue));
    FStringValue.clear();
  }
  return *FStringData;
}

void StringBuilder::NeedStringValue() {
  if (FUseStringData) {
    FUseStringData = false;
    FStringValue = FStringData->Data();
    FStringData->Clear();
  }
}

// The reference is to the member itself: a later append moves the text to the buffer and leaves
// the referred string empty.
const AnsiString& StringBuilder::GetStringValue() {
  NeedStringValue();
  return FStringValue;
}

// ---- Constructors -----------------------------------------------------------

StringBuilder::StringBuilder(int32_t) {}
StringBuilder::StringBuilder(int32_t, int32_t) {}
StringBuilder::StringBuilder(std::string_view Value) { Append(Value); }
StringBuilder::StringBuilder(AnsiString&& Value) { Append(std::move(Value)); }
StringBuilder::StringBuilder(const char* Value) { Append(Value); }
StringBuilder::StringBuilder(std::string_view Value, int32_t) { Append(Value); }
StringBuilder::StringBuilder(std::string_view Value, int32_t StartIndex, int32_t Length, int32_t) {
  Append(Value, StartIndex, Length);
}

// ---- Append -----------------------------------------------------------------

StringBuilder& StringBuilder::Append(std::string_view Value) {
  GetStringData().Append(Value);
  return *this;
}

StringBuilder& StringBuilder::Append(AnsiString&& Value) {
  GetStringData().Append(std::move(Value));
  return *this;
}

StringBuilder& StringBuilder::Append(std::string_view Value, int32_t StartIndex, int32_t Count) {
  return Append(SubText(Value, StartIndex, Count));
}

StringBuilder& StringBuilder::Append(char Value) {
  GetStringData().Append(Value);
  return *this;
}

StringBuilder& StringBuilder::Append(char Value, int32_t RepeatCount) {
  if (RepeatCount > 0) Append(AnsiString(static_cast<size_t>(RepeatCount), Value));
  return *this;
}

StringBuilder& StringBuilder::Append(const char* Value) { return Append(ZeroTerminated(Value)); }

StringBuilder& StringBuilder::Append(const char* Value, int32_t StartIndex, int32_t CharCount) {
  return Append(SubText(ZeroTerminated(Value), StartIndex, CharCount));
}

StringBuilder& StringBuilder::Append(int32_t Value) { return Append(rtl::IntToStr(Value)); }
StringBuilder& StringBuilder::Append(uint32_t Value) { return Append(rtl::UIntToStr(Value)); }
StringBuilder& StringBuilder::Append(int64_t Value) { return Append(rtl::IntToStr(Value)); }
StringBuilder& StringBuilder::Append(uint64_t Value) { return Append(rtl::UIntToStr(Value)); }
StringBuilder& StringBuilder::Append(bool Value) { return Append(BoolText(Value)); }
StringBuilder& StringBuilder::Append(double Value) { return Append(rtl::FloatToStr(Value)); }

// ---- Insert, Remove, Replace ------------------------------------------------

StringBuilder& StringBuilder::Insert(int32_t Index, std::string_view Value) {
  NeedStringValue();
  // The run-time Insert counts from 1, hence the added 1. Index is widened first so that the
  // largest int32_t does not overflow.
  rtl::Insert(Value, FStringValue, static_cast<int64_t>(Index) + 1);
  return *this;
}

StringBuilder& StringBuilder::Insert(int32_t Index, std::string_view Value, int32_t Count) {
  AnsiString repeated;
  if (Count > 0) {
    repeated.reserve(Value.size() * static_cast<size_t>(Count));
    for (int32_t i = 0; i < Count; ++i) repeated.append(Value);
  }
  return Insert(Index, std::string_view(repeated));
}

StringBuilder& StringBuilder::Insert(int32_t Index, const char* Value) {
  return Insert(Index, ZeroTerminated(Value));
}

StringBuilder& StringBuilder::Insert(int32_t Index, const char* Value, int32_t StartIndex,
                                     int32_t CharCount) {
  return Insert(Index, SubText(ZeroTerminated(Value), StartIndex, CharCount));
}

StringBuilder& StringBuilder::Insert(int32_t Index, char Value) {
  return Insert(Index, std::string_view(&Value, 1));
}
StringBuilder& StringBuilder::Insert(int32_t Index, int32_t Value) {
  // The temporary number text lives until the full call ends, so the view stays valid. The
  // explicit string_view selects the text overload, which the other value overloads use in the
  // same way.
  return Insert(Index, std::string_view(rtl::IntToStr(Value)));
}
StringBuilder& StringBuilder::Insert(int32_t Index, uint32_t Value) {
  return Insert(Index, std::string_view(rtl::UIntToStr(Value)));
}
StringBuilder& StringBuilder::Insert(int32_t Index, int64_t Value) {
  return Insert(Index, std::string_view(rtl::IntToStr(Value)));
}
StringBuilder& StringBuilder::Insert(int32_t Index, uint64_t Value) {
  return Insert(Index, std::string_view(rtl::UIntToStr(Value)));
}
StringBuilder& StringBuilder::Insert(int32_t Index, bool Value) {
  return Insert(Index, std::string_view(BoolText(Value)));
}
StringBuilder& StringBuilder::Insert(int32_t Index, double Value) {
  return Insert(Index, std::string_view(rtl::FloatToStr(Value)));
}

StringBuilder& StringBuilder::Remove(int32_t StartIndex, int32_t Length) {
  NeedStringValue();
  rtl::Delete(FStringValue, static_cast<int64_t>(StartIndex) + 1, Length);
  return *this;
}

StringBuilder& StringBuilder::Replace(char OldChar, char NewChar) {
  NeedStringValue();
  std::replace(FStringValue.begin(), FStringValue.end(), OldChar, NewChar);
  return *this;
}

StringBuilder& StringBuilder::Replace(char OldChar, char NewChar, int32_t StartIndex, int32_t Count) {
  NeedStringValue();
  // The check needs the joined string for its length, so a raised exception leaves the text
  // unchanged but the builder already in single-string form.
  CheckRange(static_cast<int64_t>(FStringValue.size()), StartIndex, Count);
  auto first = FStringValue.begin() + StartIndex;
  std::replace(first, first + Count, OldChar, NewChar);
  return *this;
}

StringBuilder& StringBuilder::Replace(std::string_view OldValue, std::string_view NewValue) {
  NeedStringValue();
  FStringValue = ReplaceAll(FStringValue, OldValue, NewValue);
  return *this;
}

StringBuilder& StringBuilder::Replace(std::string_view OldValue, std::string_view NewValue,
                                      int32_t StartIndex, int32_t Count) {
  NeedStringValue();
  CheckRange(static_cast<int64_t>(FStringValue.size()), StartIndex, Count);
  std::string_view all(FStringValue);
  AnsiString result(all.substr(0, static_cast<size_t>(StartIndex)));
  // Only the cut-out middle is searched, so a match that crosses either edge of the range is not
  // found: in "abab", range 0 to 2 holds "ab" and replacing "ba" changes nothing. `all` views
  // FStringValue, which is why the member is assigned last.
  result += ReplaceAll(all.substr(static_cast<size_t>(StartIndex), static_cast<size_t>(Count)),
                       OldValue, NewValue);
  result += all.substr(static_cast<size_t>(StartIndex) + static_cast<size_t>(Count));
  FStringValue = std::move(result);
  return *this;
}

StringBuilder& StringBuilder::Reverse() {
  NeedStringValue();
  std::reverse(FStringValue.begin(), FStringValue.end());
  return *this;
}

StringBuilder& StringBuilder::LowerCase() {
  NeedStringValue();
  FStringValue = rtl::AnsiLowerCase(FStringValue);
  return *this;
}

StringBuilder& StringBuilder::UpperCase() {
  NeedStringValue();
  FStringValue = rtl::AnsiUpperCase(FStringValue);
  return *this;
}

StringBuilder& StringBuilder::Clear() {
  if (FUseStringData)
    FStringData->Clear();
  else
    FStringValue.clear();
  return *this;
}

StringBuilder& StringBuilder::FromString(std::string_view Value) {
  // Value may be a view of this builder's own text: copy it before clearing.
  AnsiString copy(Value);
  Clear();
  return Append(std::move(copy));
}

// ---- Reading ----------------------------------------------------------------

AnsiString StringBuilder::ToString() {
  NeedStringValue();
  return FStringValue;
}

AnsiString StringBuilder::ToString(int32_t StartIndex, int32_t Length) {
  NeedStringValue();
  return rtl::Copy(FStringValue, StartIndex, Length);
}

bool StringBuilder::Equals(StringBuilder* aStringBuilder) {
  if (!aStringBuilder) return false;
  if (aStringBuilder == this) return true;
  // ToString joins and copies, so comparing switches both builders to single-string form.
  return ToString() == aStringBuilder->ToString();
}

int64_t StringBuilder::GetLength() const noexcept {
  return FUseStringData ? FStringData->Length() : static_cast<int64_t>(FStringValue.size());
}

void StringBuilder::SetLength(int64_t) { NeedStringValue(); }

char StringBuilder::GetChars(int32_t Index) {
  NeedStringValue();
  if (Index < 0 || static_cast<size_t>(Index) >= FStringValue.size()) return '\0';
  return FStringValue[static_cast<size_t>(Index)];
}

void StringBuilder::SetChars(int32_t Index, char Value) {
  NeedStringValue();
  if (Index < 0 || static_cast<size_t>(Index) >= FStringValue.size()) return;
  FStringValue[static_cast<size_t>(Index)] = Value;
}

int64_t StringBuilder::EnsureCapacity(int32_t) const noexcept { return GetLength(); }

void StringBuilder::SetCapacity(int32_t) {}

}  // namespace StringBuilderUnit
