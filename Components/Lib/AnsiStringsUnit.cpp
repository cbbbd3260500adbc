/*
 * Builds text lists on a small set of virtual operations: line texts, delimited texts, name=value
 * items and file access all reduce to reading, adding, inserting and deleting single items.
 * Loading runs from file to stream to one byte string, which is then split into items; saving
 * joins the items and takes the same way back. The array-backed list replaces the slow generic
 * paths with direct work on its vector, and adds sorted insertion, sorting and change events. Bulk
 * changes run between BeginUpdate and EndUpdate, which share a counter, so handlers see one
 * change; the catch blocks close the bracket before rethrowing, or the list would stay silent
 * afterwards.
 */
#include "Components/Lib/AnsiStringsUnit.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <ostream>

#include "platform/rtl/CodePage.h"

namespace AnsiStringsUnit {

namespace {

// Reduces a comparison result to -1, 0 or 1, the range CompareStrings promises.
int Sign(int Value) { return Value < 0 ? -1 : (Value > 0 ? 1 : 0); }

// Code 0 is left out because SetDelimitedText cuts its text at the first NUL before it looks for
// blanks.
bool IsBlank(unsigned char C) { return C >= 1 && C <= 32; }

/// The strings joined, each followed by Separator; measured first, copied once.
AnsiString JoinItems(const std::vector<TAnsiStringItem>& Items, std::string_view Separator) {
  size_t Size = 0;
  for (const TAnsiStringItem& Item : Items) Size += Item.FString.size() + Separator.size();
  AnsiString Result;
  Result.reserve(Size);
  for (const TAnsiStringItem& Item : Items) {
    Result += Item.FString;
    // The separator also follows the last item: "a" and "b" with CR LF give 6 bytes, so a saved
    // text ends in a line break.
    Result += Separator;
  }
  return Result;
}

}  // namespace

// ---- TPersistent ------------------------------------------------------------

void TPersistent::Assign(const TPersistent* Source) {
  if (Source != nullptr) {
    // Second half of a double dispatch: a target that does not know the source lets the source try
    // to copy itself into the target.
    Source->AssignTo(this);
    return;
  }
  AssignError(nullptr);
}

// The call is made on Dest with this object as the source, so the message names both classes the
// right way round.
void TPersistent::AssignTo(TPersistent* Dest) const { Dest->AssignError(this); }

void TPersistent::AssignError(const TPersistent* Source) const {
  const char* SourceName = Source != nullptr ? Source->ClassName() : "nil";
  throw rtl::EConvertError(rtl::Format("Cannot assign a %s to a %s", {SourceName, ClassName()}));
}

// ---- TAnsiStringsEnumerator -------------------------------------------------

bool TAnsiStringsEnumerator::MoveNext() {
  // FIndex starts at -1, so an empty list compares -1 < -1 and stops at once. At the end the index
  // stays on the last item, so an item appended later is still reached by another call.
  if (FIndex < FStrings->GetCount() - 1) {
    ++FIndex;
    return true;
  }
  return false;
}

AnsiString TAnsiStringsEnumerator::GetCurrent() const { return FStrings->Get(FIndex); }

// ---- TAnsiStrings -----------------------------------------------------------

void TAnsiStrings::Assign(const TPersistent* Source) {
  const auto* Strings = dynamic_cast<const TAnsiStrings*>(Source);
  // A null Source ends up here too, and the base then reports it as "nil".
  if (Strings == nullptr) {
    TPersistent::Assign(Source);
    return;
  }
  // Must come before Clear, which would otherwise empty the source as well.
  if (Strings == this) return;
  BeginUpdate();
  try {
    Clear();
    // The flags travel with the three characters, because the getters answer their defaults for a
    // character whose flag is not set.
    FDefined = Strings->FDefined;
    FDelimiter = Strings->FDelimiter;
    FQuoteChar = Strings->FQuoteChar;
    FNameValueSeparator = Strings->FNameValueSeparator;
    // Items go in through the virtual AddObject, so a sorted target applies its own order and
    // duplicate rule; those settings are not copied from the source.
    AddStrings(*Strings);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

TObject* TAnsiStrings::GetObject(int) const { return nullptr; }

AnsiString TAnsiStrings::GetTextStr() const {
  // An array-backed list is joined straight from its vector, which saves a copy of each string;
  // other lists are first gathered through Get.
  if (const auto* List = dynamic_cast<const TAnsiStringList*>(this)) return JoinItems(List->Items(), sLineBreak);
  std::vector<TAnsiStringItem> Items;
  const int N = GetCount();
  Items.reserve(static_cast<size_t>(N));
  for (int I = 0; I < N; ++I) Items.push_back({Get(I), nullptr});
  return JoinItems(Items, sLineBreak);
}

void TAnsiStrings::Put(int Index, const AnsiString& S) {
  if (Index < 0 || Index >= GetCount()) Error(SListIndexError, Index);
  // Insert the new item first so that a refused insert loses nothing.
  TObject* Object = GetObject(Index);
  // After the insert the old item sits at Index + 1, which is the one deleted next. A sorted
  // TAnsiStringList refuses InsertObject, so it needs ReplaceItem instead.
  InsertObject(Index, S, Object);
  Delete(Index + 1);
}

void TAnsiStrings::PutObject(int, TObject*) {}

void TAnsiStrings::SetCapacity(int) {}

void TAnsiStrings::SetTextStr(const AnsiString& Value) {
  BeginUpdate();
  try {
    Clear();
    const size_t N = Value.size();
    size_t P = 0;
    // Each turn takes one line and the break behind it: "a\r\n\nb" gives "a", an empty item and
    // "b". A text ending in a break leaves P equal to N, so no empty item follows.
    while (P < N) {
      const size_t Start = P;
      while (P < N && Value[P] != '\r' && Value[P] != '\n') ++P;
      Add(Value.substr(Start, P - Start));
      // CR is tested before LF so that the pair counts as one break; LF followed by CR counts as
      // two.
      if (P < N && Value[P] == '\r') ++P;
      if (P < N && Value[P] == '\n') ++P;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::SetUpdateState(bool) {}

int TAnsiStrings::CompareStrings(const AnsiString& S1, const AnsiString& S2) const {
  return Sign(rtl::AnsiCompareText(S1, S2));
}

int TAnsiStrings::Add(const AnsiString& S) {
  // The count before the insert is the index the new item will get.
  const int Result = GetCount();
  Insert(Result, S);
  return Result;
}

int TAnsiStrings::AddObject(const AnsiString& S, TObject* AObject) {
  const int Result = Add(S);
  PutObject(Result, AObject);
  return Result;
}

void TAnsiStrings::AddStrings(const TAnsiStrings& Strings) {
  BeginUpdate();
  try {
    // Without the snapshot the loop below would chase its own end, since its count is read again
    // on each pass and grows with each item added.
    if (&Strings == this) {
      // Adding a list to itself: work from a snapshot of its items.
      std::vector<TAnsiStringItem> Snapshot;
      for (int I = 0; I < Strings.GetCount(); ++I) Snapshot.push_back({Strings.Get(I), Strings.GetObject(I)});
      for (const TAnsiStringItem& Item : Snapshot) AddObject(Item.FString, Item.FObject);
    } else {
      for (int I = 0; I < Strings.GetCount(); ++I) AddObject(Strings.Get(I), Strings.GetObject(I));
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::Exchange(int Index1, int Index2) {
  BeginUpdate();
  try {
    // The string and object at Index1 are held aside first, because the next Put overwrites them.
    const AnsiString TempString = Get(Index1);
    TObject* TempObject = GetObject(Index1);
    Put(Index1, Get(Index2));
    PutObject(Index1, GetObject(Index2));
    Put(Index2, TempString);
    PutObject(Index2, TempObject);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::unique_ptr<char[]> TAnsiStrings::GetText() const {
  const AnsiString S = GetTextStr();
  // One byte more than the text for the terminator. NUL bytes inside items are copied too, so a
  // reader that stops at the first NUL sees a shorter text.
  auto Result = std::make_unique<char[]>(S.size() + 1);
  std::memcpy(Result.get(), S.data(), S.size());
  Result[S.size()] = '\0';
  return Result;
}

int TAnsiStrings::IndexOf(const AnsiString& S) const {
  const int N = GetCount();
  for (int I = 0; I < N; ++I)
    if (CompareStrings(Get(I), S) == 0) return I;
  return -1;
}

int TAnsiStrings::IndexOfName(const AnsiString& Name) const {
  const int N = GetCount();
  for (int I = 0; I < N; ++I) {
    const AnsiString S = Get(I);
    // Items without a separator are skipped, whatever their text. An item such as "=x" has its
    // separator at 0 and so an empty name.
    const size_t P = SeparatorPos(S);
    if (P != AnsiString::npos && CompareStrings(S.substr(0, P), Name) == 0) return I;
  }
  return -1;
}

int TAnsiStrings::IndexOfObject(const TObject* AObject) const {
  const int N = GetCount();
  for (int I = 0; I < N; ++I)
    if (GetObject(I) == AObject) return I;
  return -1;
}

void TAnsiStrings::InsertObject(int Index, const AnsiString& S, TObject* AObject) {
  Insert(Index, S);
  PutObject(Index, AObject);
}

void TAnsiStrings::LoadFromFile(const AnsiString& FileName) {
  std::ifstream File(FileName, std::ios::in | std::ios::binary);
  // Saved right after the open, before later library calls can overwrite it.
  int ErrorNumber = errno;
  // Some platforms let a directory be opened for reading; closing it here makes the is_open test
  // below fail with a fitting reason.
  if (File && std::filesystem::is_directory(FileName)) {
    File.close();
    ErrorNumber = EISDIR;
  }
  if (!File.is_open())
    throw EFOpenError(rtl::Format("Cannot open file \"%s\". %s", {FileName, std::strerror(ErrorNumber)}));
  LoadFromStream(File);
}

void TAnsiStrings::LoadFromStream(std::istream& Stream) {
  AnsiString Data;
  // Read with the stream's exceptions off: reaching the end is no error here.
  const std::ios::iostate Mask = Stream.exceptions();
  Stream.exceptions(std::ios::goodbit);
  char Buffer[65536];
  // A short last block sets the fail state but still delivers bytes, so gcount decides: 70000
  // bytes arrive as 65536 and then 4464, and the loop leaves at end of file.
  while (Stream.read(Buffer, sizeof Buffer) || Stream.gcount() > 0) {
    Data.append(Buffer, static_cast<size_t>(Stream.gcount()));
    if (Stream.eof()) break;
  }
  // Must be read before clear wipes the state.
  const bool Failed = Stream.bad();
  Stream.clear();
  // Restored only after clear, because setting a mask that matches a state bit still set would
  // throw at once.
  Stream.exceptions(Mask);
  // Raised before the list is touched, so a failed read keeps the old items.
  if (Failed) throw EReadError("Stream read error");
  BeginUpdate();
  try {
    SetTextStr(Data);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::Move(int CurIndex, int NewIndex) {
  if (CurIndex == NewIndex) return;
  const AnsiString TempString = Get(CurIndex);
  TObject* TempObject = GetObject(CurIndex);
  // NewIndex equal to the count is refused here, because InsertObject would accept it as an
  // append.
  if (NewIndex < 0 || NewIndex >= GetCount()) Error(SListIndexError, NewIndex);
  BeginUpdate();
  try {
    // Insert before deleting so that a refused insert loses nothing.
    if (NewIndex > CurIndex) {
      // Moving right, the old item is still in front of the gap: for A B C, moving 0 to 2 inserts
      // at 3, giving A B C A, and deleting 0 leaves B C A.
      InsertObject(NewIndex + 1, TempString, TempObject);
      Delete(CurIndex);
    } else {
      // Moving left, the insert pushes the old item up by one: for A B C, moving 2 to 0 gives C A
      // B C, and deleting 3 leaves C A B.
      InsertObject(NewIndex, TempString, TempObject);
      Delete(CurIndex + 1);
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TAnsiStrings::SaveToFile(const AnsiString& FileName) const {
  std::ofstream File(FileName, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!File.is_open())
    throw EFCreateError(rtl::Format("Cannot create file \"%s\". %s", {FileName, std::strerror(errno)}));
  SaveToStream(File);
  // Closed by hand because the destructor would swallow a failure while the last bytes are
  // written.
  File.close();
  if (File.fail()) throw EWriteError("Stream write error");
}

void TAnsiStrings::SaveToStream(std::ostream& Stream) const {
  const AnsiString S = GetTextStr();
  // A stream with exceptions enabled reports failure by throwing, one without by its state; both
  // end as EWriteError.
  try {
    Stream.write(S.data(), static_cast<std::streamsize>(S.size()));
    Stream.flush();
  } catch (const std::ios_base::failure&) {
    throw EWriteError("Stream write error");
  }
  if (!Stream) throw EWriteError("Stream write error");
}

void TAnsiStrings::SetText(const char* Text) { SetTextStr(Text != nullptr ? AnsiString(Text) : AnsiString()); }

void TAnsiStrings::BeginUpdate() {
  // Called while the counter is still 0, since Changing stays silent inside a bracket. If a
  // handler throws, the counter is unchanged, and callers open the bracket outside their try
  // block, so no stray EndUpdate follows.
  if (FUpdateCount == 0) SetUpdateState(true);
  ++FUpdateCount;
}

void TAnsiStrings::EndUpdate() {
  if (FUpdateCount <= 0) return;  // unbalanced call: ignore
  // Lowered before SetUpdateState, the mirror of BeginUpdate, so that Changed finds the counter at
  // 0 and reports.
  --FUpdateCount;
  if (FUpdateCount == 0) SetUpdateState(false);
}

bool TAnsiStrings::Equals(const TAnsiStrings& Strings) const {
  const int N = GetCount();
  if (N != Strings.GetCount()) return false;
  for (int I = 0; I < N; ++I)
    if (Get(I) != Strings.Get(I)) return false;
  return true;
}

void TAnsiStrings::Error(std::string_view Msg, int Data) const {
  throw EStringListError(rtl::Format(Msg, {Data}));
}

AnsiString TAnsiStrings::ExtractName(const AnsiString& S) const {
  const size_t P = SeparatorPos(S);
  return P == AnsiString::npos ? AnsiString() : S.substr(0, P);
}

AnsiString TAnsiStrings::GetValue(const AnsiString& Name) const {
  const int I = IndexOfName(Name);
  if (I < 0) return {};
  const AnsiString S = Get(I);
  // The separator is certain to be found, as IndexOfName returns only items that hold one. The
  // split is at the first: "a=b=c" has the value "b=c".
  return S.substr(SeparatorPos(S) + 1);
}

AnsiString TAnsiStrings::GetValueFromIndex(int Index) const {
  if (Index < 0) return {};
  const AnsiString S = Get(Index);
  const size_t P = SeparatorPos(S);
  return P == AnsiString::npos ? AnsiString() : S.substr(P + 1);
}

void TAnsiStrings::ReplaceItem(int Index, const AnsiString& S) {
  // Put raises on a sorted list, so such a list moves the item to its new place itself.
  if (auto* List = dynamic_cast<TAnsiStringList*>(this); List != nullptr && List->Sorted())
    List->ReplaceSorted(Index, S);
  else
    Put(Index, S);
}

void TAnsiStrings::SetValue(const AnsiString& Name, const AnsiString& Value) {
  const int I = IndexOfName(Name);
  // An empty value means removal, so this method stores no item that ends right after its
  // separator.
  if (!Value.empty()) {
    const AnsiString Item = Name + NameValueSeparator() + Value;
    if (I < 0)
      Add(Item);
    else
      ReplaceItem(I, Item);
  } else if (I >= 0) {
    Delete(I);
  }
}

void TAnsiStrings::SetValueFromIndex(int Index, const AnsiString& Value) {
  // The name is taken from the current item, so an item without a separator loses its text: "abc"
  // with value "x" becomes "=x".
  if (!Value.empty()) {
    if (Index < 0)
      Add(NameValueSeparator() + Value);
    else
      ReplaceItem(Index, GetName(Index) + NameValueSeparator() + Value);
  } else if (Index >= 0) {
    Delete(Index);
  }
}

AnsiString TAnsiStrings::DelimitedTextWith(char Delim, char Quote) const {
  const int N = GetCount();
  // Without this case a single empty item would give the same empty text as an empty list, and
  // reading it back would lose the item.
  if (N == 1 && Get(0).empty()) return AnsiString(2, Quote);
  AnsiString Result;
  for (int I = 0; I < N; ++I) {
    const AnsiString S = Get(I);
    // The cast to unsigned keeps bytes above 127 from looking negative, and so below 32, where
    // char is signed.
    const bool NeedsQuotes = std::any_of(S.begin(), S.end(), [&](char C) {
      return static_cast<unsigned char>(C) <= 32 || C == Quote || C == Delim;
    });
    if (NeedsQuotes) {
      Result += Quote;
      for (char C : S) {
        // With the default characters, a"b is written as "a""b".
        if (C == Quote) Result += Quote;
        Result += C;
      }
      Result += Quote;
    } else {
      Result += S;
    }
    if (I < N - 1) Result += Delim;
  }
  return Result;
}

AnsiString TAnsiStrings::GetDelimitedText() const { return DelimitedTextWith(Delimiter(), QuoteChar()); }

void TAnsiStrings::SetDelimitedText(const AnsiString& Value) {
  const char Delim = Delimiter();
  const char Quote = QuoteChar();
  // The text ends at its first NUL byte.
  const size_t N = std::min(Value.find('\0'), Value.size());
  auto At = [&](size_t P) { return static_cast<unsigned char>(Value[P]); };
  BeginUpdate();
  try {
    Clear();
    size_t P = 0;
    while (P < N && IsBlank(At(P))) ++P;
    while (P < N) {
      AnsiString S;
      // A doubled quote adds one quote and goes on, a single one closes the item. Blanks and
      // delimiters inside are kept, and an item whose closing quote is absent runs to the end of
      // the text.
      if (Value[P] == Quote) {
        ++P;
        while (P < N) {
          if (Value[P] == Quote) {
            if (P + 1 < N && Value[P + 1] == Quote) {
              S += Quote;
              P += 2;
            } else {
              ++P;
              break;
            }
          } else {
            S += Value[P++];
          }
        }
      } else {
        // A blank ends the item as a delimiter does, so "a b" becomes two items. Two delimiters in
        // a row leave Start equal to P and give an empty item.
        const size_t Start = P;
        while (P < N && At(P) > 32 && Value[P] != Delim) ++P;
        S = Value.substr(Start, P - Start);
      }
      Add(S);
      while (P < N && IsBlank(At(P))) ++P;
      if (P < N && Value[P] == Delim) {
        // The outer loop stops once P reaches N, so the empty item behind a final delimiter has to
        // be added here: "a," gives "a" and an empty item.
        if (P + 1 == N) Add(AnsiString());
        do {
          ++P;
        } while (P < N && IsBlank(At(P)));
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

AnsiString TAnsiStrings::GetCommaText() const { return DelimitedTextWith(',', '"'); }

void TAnsiStrings::SetCommaText(const AnsiString& Value) {
  SetDelimiter(',');
  SetQuoteChar('"');
  SetDelimitedText(Value);
}

// The flag makes Delimiter answer the stored character instead of its default; the two setters
// below work the same way.
void TAnsiStrings::SetDelimiter(char Value) {
  FDelimiter = Value;
  FDefined |= sdDelimiter;
}

void TAnsiStrings::SetQuoteChar(char Value) {
  FQuoteChar = Value;
  FDefined |= sdQuoteChar;
}

void TAnsiStrings::SetNameValueSeparator(char Value) {
  FNameValueSeparator = Value;
  FDefined |= sdNameValueSeparator;
}

// ---- TAnsiStringList --------------------------------------------------------

TAnsiStringList::~TAnsiStringList() {
  FOnChange = nullptr;
  FOnChanging = nullptr;
}

void TAnsiStringList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= GetCount()) Error(SListIndexError, Index);
}

AnsiString TAnsiStringList::Get(int Index) const {
  CheckIndex(Index);
  return FList[static_cast<size_t>(Index)].FString;
}

TObject* TAnsiStringList::GetObject(int Index) const {
  CheckIndex(Index);
  return FList[static_cast<size_t>(Index)].FObject;
}

void TAnsiStringList::Put(int Index, const AnsiString& S) {
  // Overwriting in place could break the order that the binary search in Find depends on.
  if (FSorted) Error(SSortedListError, 0);
  CheckIndex(Index);
  Changing();
  CheckIndex(Index);  // a handler may have changed the list
  FList[static_cast<size_t>(Index)].FString = S;
  Changed();
}

void TAnsiStringList::PutObject(int Index, TObject* AObject) {
  CheckIndex(Index);
  Changing();
  CheckIndex(Index);
  FList[static_cast<size_t>(Index)].FObject = AObject;
  Changed();
}

void TAnsiStringList::SetCapacity(int NewCapacity) {
  // This also turns away negative values, so the cast below cannot produce a huge size.
  if (NewCapacity < GetCount()) Error(SListCapacityError, NewCapacity);
  const auto Wanted = static_cast<size_t>(NewCapacity);
  if (Wanted > FList.capacity()) {
    FList.reserve(Wanted);
  } else if (Wanted < FList.capacity()) {
    // The vector's reserve does not shrink, so the items are moved into a smaller vector that then
    // takes the old one's place.
    std::vector<TAnsiStringItem> Smaller;
    Smaller.reserve(Wanted);
    std::move(FList.begin(), FList.end(), std::back_inserter(Smaller));
    FList.swap(Smaller);
  }
  FCapacity = NewCapacity;
}

int TAnsiStringList::CompareStrings(const AnsiString& S1, const AnsiString& S2) const {
  return Sign(FCaseSensitive ? rtl::AnsiCompareStr(S1, S2) : rtl::AnsiCompareText(S1, S2));
}

int TAnsiStringList::Add(const AnsiString& S) { return AddObject(S, nullptr); }

int TAnsiStringList::AddObject(const AnsiString& S, TObject* AObject) {
  int Index = GetCount();
  // Find sets Index to the sorted place even when it answers false; an unsorted list keeps the end
  // position from above. With dupIgnore the existing index is returned and AObject is not stored.
  if (FSorted && Find(S, Index)) {
    if (FDuplicates == dupIgnore) return Index;
    if (FDuplicates == dupError) Error(SDuplicateString, 0);
  }
  // Goes to InsertItem directly, since InsertObject refuses a sorted list.
  InsertItem(Index, S, AObject);
  return Index;
}

void TAnsiStringList::Clear() {
  if (FList.empty()) return;
  Changing();
  // Swapping with an empty vector gives up the memory, which the vector's own clear would keep,
  // and so agrees with an FCapacity of 0.
  std::vector<TAnsiStringItem>().swap(FList);
  FCapacity = 0;
  Changed();
}

void TAnsiStringList::ClearAndFree() {
  if (FList.empty()) return;
  Changing();
  std::vector<TAnsiStringItem> Items;
  // The items leave the list before any object is deleted, so a destructor that looks at the list
  // finds it empty, not holding dead pointers.
  Items.swap(FList);
  FCapacity = 0;
  // An object held by several items is deleted once.
  std::vector<TObject*> Objects;
  for (const TAnsiStringItem& Item : Items)
    if (Item.FObject != nullptr) Objects.push_back(Item.FObject);
  // Sorting brings equal pointers together, which unique needs to drop the repeats.
  std::sort(Objects.begin(), Objects.end());
  Objects.erase(std::unique(Objects.begin(), Objects.end()), Objects.end());
  for (TObject* Object : Objects) delete Object;
  Changed();
}

void TAnsiStringList::Delete(int Index) {
  CheckIndex(Index);
  Changing();
  CheckIndex(Index);
  FList.erase(FList.begin() + Index);
  Changed();
}

void TAnsiStringList::Exchange(int Index1, int Index2) {
  CheckIndex(Index1);
  CheckIndex(Index2);
  Changing();
  CheckIndex(Index1);
  CheckIndex(Index2);
  ExchangeItems(Index1, Index2);
  Changed();
}

void TAnsiStringList::ExchangeItems(int Index1, int Index2) noexcept {
  std::swap(FList[static_cast<size_t>(Index1)], FList[static_cast<size_t>(Index2)]);
}

int TAnsiStringList::IndexOf(const AnsiString& S) const {
  if (FSorted) {
    int Index;
    // Among equal items this is the first with dupAccept, as in the linear search below.
    return Find(S, Index) ? Index : -1;
  }
  const int N = GetCount();
  for (int I = 0; I < N; ++I)
    if (CompareStrings(FList[static_cast<size_t>(I)].FString, S) == 0) return I;
  return -1;
}

void TAnsiStringList::Insert(int Index, const AnsiString& S) { InsertObject(Index, S, nullptr); }

void TAnsiStringList::InsertObject(int Index, const AnsiString& S, TObject* AObject) {
  if (FSorted) Error(SSortedListError, 0);
  if (Index < 0 || Index > GetCount()) Error(SListIndexError, Index);
  InsertItem(Index, S, AObject);
}

void TAnsiStringList::InsertItem(int Index, const AnsiString& S, TObject* AObject) {
  Changing();
  // Index was worked out before the Changing handler ran, so it is tested against the present
  // count.
  if (Index < 0 || Index > GetCount()) Error(SListIndexError, Index);
  if (GetCount() >= FCapacity) Grow();
  FList.insert(FList.begin() + Index, TAnsiStringItem{S, AObject});
  Changed();
}

void TAnsiStringList::Grow() {
  // From 0 the capacity runs 4, 8, 12, 28, 44, 60, 76, 95: small fixed steps first, then a quarter
  // more each time, which keeps the cost of repeated appends low.
  const int Delta = FCapacity > 64 ? FCapacity / 4 : (FCapacity > 8 ? 16 : 4);
  // Comparing against INT_MAX - Delta avoids the signed overflow that adding first could cause.
  if (FCapacity > INT_MAX - Delta) {
    if (FCapacity == INT_MAX) Error(SListCapacityError, FCapacity);
    SetCapacity(INT_MAX);
    return;
  }
  SetCapacity(FCapacity + Delta);
}

// The items must already be in CompareStrings order. The search closes in on the first item not
// less than S, so Index is also the insertion place when nothing matches.
bool TAnsiStringList::Find(const AnsiString& S, int& Index) const {
  bool Result = false;
  int L = 0;
  int H = GetCount() - 1;
  while (L <= H) {
    const int I = L + (H - L) / 2;
    const int C = CompareStrings(FList[static_cast<size_t>(I)].FString, S);
    if (C < 0) {
      L = I + 1;
    } else {
      H = I - 1;
      if (C == 0) {
        Result = true;
        // H is already I - 1, so this ends the loop at the hit. With dupAccept the search goes on
        // to the left: for "b" in a b b c it hits 1, then rules out 0 and ends with Index 1.
        if (FDuplicates != dupAccept) L = I;
      }
    }
  }
  Index = L;
  return Result;
}

void TAnsiStringList::Sort() {
  // The comparison reads the stored strings by index, so sorting copies no strings to compare
  // them.
  CustomSort([](TAnsiStringList& List, int Index1, int Index2) {
    return List.CompareStrings(List.FList[static_cast<size_t>(Index1)].FString,
                               List.FList[static_cast<size_t>(Index2)].FString);
  });
}

void TAnsiStringList::CustomSort(const TAnsiStringListSortCompare& Compare) {
  if (!FSorted && GetCount() > 1) SortItems(Compare);
}

void TAnsiStringList::SortItems(const TAnsiStringListSortCompare& Compare) {
  if (GetCount() < 2) return;
  Changing();
  // Twice the bit width of the count: 1000 items have a width of 10 and so allow 20 levels before
  // QuickSort switches to HeapSort.
  const int DepthLimit = 2 * static_cast<int>(std::bit_width(static_cast<unsigned>(GetCount())));
  QuickSort(0, GetCount() - 1, Compare, DepthLimit);
  Changed();
}

void TAnsiStringList::QuickSort(int L, int R, const TAnsiStringListSortCompare& Compare, int DepthLimit) {
  while (L < R) {
    if (DepthLimit-- <= 0) {
      // Degenerate partitions: finish this range in O(n log n).
      HeapSort(L, R, Compare);
      return;
    }
    int I = L;
    int J = R;
    // The pivot is kept as an index because Compare takes positions, not strings.
    int P = L + (R - L) / 2;
    do {
      // The bounds only matter for a comparison that is not consistent.
      while (I < R && Compare(*this, I, P) < 0) ++I;
      while (J > L && Compare(*this, J, P) > 0) --J;
      if (I <= J) {
        if (I != J) ExchangeItems(I, J);
        // A swap may have moved the pivot item itself, so P follows it; otherwise later
        // comparisons would use a different item as pivot.
        if (P == I)
          P = J;
        else if (P == J)
          P = I;
        ++I;
        --J;
      }
    } while (I <= J);
    // Recurse into the smaller part, loop over the larger one.
    if (J - L < R - I) {
      if (L < J) QuickSort(L, J, Compare, DepthLimit);
      L = I;
    } else {
      if (I < R) QuickSort(I, R, Compare, DepthLimit);
      R = J;
    }
  }
}

void TAnsiStringList::HeapSort(int L, int R, const TAnsiStringListSortCompare& Compare) {
  // Heap positions count from 0 relative to L, and 64 bits keep 2 * Root + 1 from overflowing on
  // long ranges.
  const int64_t N = static_cast<int64_t>(R) - L + 1;
  auto SiftDown = [&](int64_t Root, int64_t End) {
    for (;;) {
      int64_t Child = 2 * Root + 1;
      if (Child >= End) return;
      // Picks the larger child, so that a swap with the root keeps the heap order between the two
      // children.
      if (Child + 1 < End && Compare(*this, static_cast<int>(L + Child), static_cast<int>(L + Child + 1)) < 0)
        ++Child;
      if (Compare(*this, static_cast<int>(L + Root), static_cast<int>(L + Child)) >= 0) return;
      ExchangeItems(static_cast<int>(L + Root), static_cast<int>(L + Child));
      Root = Child;
    }
  };
  // Starts at the last position that has a child: with 5 items that is 1, whose children are 3 and
  // 4.
  for (int64_t Start = N / 2 - 1; Start >= 0; --Start) SiftDown(Start, N);
  // Each turn moves the largest remaining item behind the heap, then repairs the heap, now one
  // shorter.
  for (int64_t End = N - 1; End > 0; --End) {
    ExchangeItems(L, static_cast<int>(L + End));
    SiftDown(0, End);
  }
}

void TAnsiStringList::SetSorted(bool Value) {
  if (FSorted == Value) return;
  // Sorted before the flag is set, because CustomSort does nothing on a list already marked
  // sorted.
  if (Value) Sort();
  FSorted = Value;
}

void TAnsiStringList::SetCaseSensitive(bool Value) {
  if (FCaseSensitive == Value) return;
  FCaseSensitive = Value;
  // Calls SortItems directly, since Sort would skip a list marked sorted, and the old order no
  // longer suits Find under the new rule.
  if (FSorted)
    SortItems([](TAnsiStringList& List, int Index1, int Index2) {
      return List.CompareStrings(List.FList[static_cast<size_t>(Index1)].FString,
                                 List.FList[static_cast<size_t>(Index2)].FString);
    });
}

void TAnsiStringList::ReplaceSorted(int Index, const AnsiString& S) {
  CheckIndex(Index);
  const size_t At = static_cast<size_t>(Index);
  // Without case sensitivity, "Key=1" and "KEY=1" usually compare equal, so such a change needs no
  // move.
  if (CompareStrings(FList[At].FString, S) == 0) {
    // Same place in the order: replace in place.
    Changing();
    FList[At].FString = S;
    Changed();
    return;
  }
  // A copy, because Delete destroys the record and the object must go to the new item or back to
  // the old place.
  const TAnsiStringItem Old = FList[At];
  BeginUpdate();
  try {
    Delete(Index);
    try {
      AddObject(S, Old.FObject);
    } catch (...) {
      // InsertItem skips the sorted and duplicate checks, so the old item returns to the index it
      // came from when dupError makes AddObject raise.
      InsertItem(Index, Old.FString, Old.FObject);  // put the old item back
      throw;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// Turns a whole bracket into one Changing and one Changed. Both are reported even when nothing was
// altered in between.
void TAnsiStringList::SetUpdateState(bool Updating) {
  if (Updating)
    Changing();
  else
    Changed();
}

void TAnsiStringList::Changed() {
  if (UpdateCount() == 0 && FOnChange) FOnChange(this);
}

void TAnsiStringList::Changing() {
  if (UpdateCount() == 0 && FOnChanging) FOnChanging(this);
}

// ---- TStringBufferList ------------------------------------------------------

AnsiString TStringBufferList::GetTextStr() const { return JoinItems(Items(), {}); }

}  // namespace AnsiStringsUnit
