/*
 * Offers free functions over 8-bit texts: picking, splitting and joining items, searching,
 * wildcard matching, UTF-8 checks and repair, quoting, and number and time formatting. A few local
 * helpers carry much of the work: SplitInto walks delimited items, FindForward and FindByte
 * search, and WellFormedLength judges one UTF-8 sequence. The helpers use 0-based offsets with
 * npos for a miss, while the position functions offered to callers count from 1 and answer 0.
 * Little state is shared; the one flag that changes behaviour is Finalized, after which
 * QuickFormatDateTime writes nothing.
 */
#include "Components/Lib/StringUnit.h"

#include <cstdint>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/WidenInPlace.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"

namespace StringUnit {

namespace {

// Plain char may be signed, and a byte of 128 or more would then compare as negative. Range tests
// on bytes go through this conversion first.
inline unsigned char U8(char C) { return static_cast<unsigned char>(C); }

// Only A to Z change, so bytes of 128 and above pass untouched and the result does not depend on a
// code page or locale.
inline char AsciiLower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

inline bool IsAsciiAlnum(char C) {
  return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

inline bool IsAsciiLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

inline int Len(std::string_view S) { return static_cast<int>(S.size()); }

// Every byte up to 32 counts as blank, control characters included. The result is a view into S,
// so it lasts only as long as the text behind S.
inline std::string_view TrimView(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && U8(S[B]) <= 32) ++B;
  while (E > B && U8(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

/// ASCII case-insensitive equality of two views of the same length.
inline bool EqualFold(const char* A, const char* B, size_t N) {
  for (size_t I = 0; I < N; ++I)
    if (A[I] != B[I] && AsciiLower(A[I]) != AsciiLower(B[I])) return false;
  return true;
}

/// First position >= From (0-based) of the byte C, or of either case of C
/// when C is an ASCII letter and Fold; only positions below End count.
size_t FindByte(const char* P, size_t From, size_t End, char C, bool Fold) {
  // This also protects the subtraction End - From below, which would wrap round to a huge length.
  if (From >= End) return std::string_view::npos;
  // The bit trick further down is valid for letters only: "[" and "{" also differ in just bit 0x20
  // and would be taken as equal, so other bytes use the exact search.
  if (!Fold || !IsAsciiLetter(C)) {
    const void* Hit = std::memchr(P + From, C, End - From);
    return Hit ? static_cast<size_t>(static_cast<const char*>(Hit) - P) : std::string_view::npos;
  }
  // A letter: (byte | 0x20) equals the lower-case letter exactly for its two
  // cases. 32 bytes are tested at a time with the compiler's portable
  // vector types, then the hit is located in the block.
  typedef unsigned char V16 __attribute__((vector_size(16)));
  const unsigned char Lower = U8(AsciiLower(C));
  const V16 Bit5 = V16{} + static_cast<unsigned char>(0x20);
  const V16 Target = V16{} + Lower;
  size_t I = From;
  while (I + 32 <= End) {
    V16 A, B;
    std::memcpy(&A, P + I, 16);
    std::memcpy(&B, P + I + 16, 16);
    const auto Hits = ((A | Bit5) == Target) | ((B | Bit5) == Target);
    uint64_t Lo, Hi;
    std::memcpy(&Lo, &Hits, 8);
    std::memcpy(&Hi, reinterpret_cast<const char*>(&Hits) + 8, 8);
    if (Lo | Hi) break;
    I += 32;
  }
  for (; I < End; ++I)
    if ((U8(P[I]) | 0x20) == Lower) return I;
  return std::string_view::npos;
}

/// First 0-based start position in [From, LastStart] of Needle in Hay, or npos.
size_t FindForward(std::string_view Hay, std::string_view Needle, size_t From, size_t LastStart,
                   bool Fold) {
  const size_t M = Needle.size();
  if (M == 0 || Hay.size() < M || From > LastStart) return std::string_view::npos;
  // LastStart is an inclusive start position. Callers may pass a value that is too large, such as
  // the size of Hay, and it is cut here to the last place where the whole needle still fits.
  if (LastStart > Hay.size() - M) LastStart = Hay.size() - M;
  if (From > LastStart) return std::string_view::npos;
  const char* P = Hay.data();
  // The searched range is M - 1 bytes longer than the range of starts: From 0, LastStart 3 and M 2
  // give 5 bytes, so a hit at 3 fits and one at 4 does not.
  if (!Fold) {
    // Exact search: the C library's substring search over the allowed range.
    const void* Hit = memmem(P + From, LastStart - From + M, Needle.data(), M);
    return Hit ? static_cast<size_t>(static_cast<const char*>(Hit) - P) : std::string_view::npos;
  }
  size_t I = From;
  while (true) {
    // FindByte takes an exclusive end, hence LastStart + 1. It only proposes places where the
    // first byte fits; the rest is compared below, and after a failure the search moves on by one
    // byte so that overlapping candidates are not missed.
    I = FindByte(P, I, LastStart + 1, Needle[0], Fold);
    if (I == std::string_view::npos) return I;
    if (Fold ? EqualFold(P + I + 1, Needle.data() + 1, M - 1)
             : std::memcmp(P + I + 1, Needle.data() + 1, M - 1) == 0)
      return I;
    ++I;
  }
}

/// Appends Delimiter-separated items of S to Add (the splitter's walk).
template <class AddFn>
void SplitInto(std::string_view S, char Delimiter, bool FTrim, AddFn&& Add) {
  size_t Start = 0;
  const size_t N = S.size();
  for (size_t I = 0; I < N; ++I) {
    const bool AtDelim = S[I] == Delimiter;
    // An item ends at a delimiter or at the last byte. So "a;;b" gives "a", "" and "b", but "a;b;"
    // gives only "a" and "b", with no empty item after a final delimiter. With FTrim, items that
    // are blank are dropped as well.
    if (!AtDelim && I + 1 != N) continue;
    std::string_view Item = S.substr(Start, (AtDelim ? I : I + 1) - Start);
    if (FTrim) {
      Item = TrimView(Item);
      if (!Item.empty()) Add(Item);
    } else {
      Add(Item);
    }
    Start = I + 1;
  }
}

AnsiString AsciiLowerCopy(std::string_view S) {
  AnsiString R(S);
  for (char& C : R) C = AsciiLower(C);
  return R;
}

}  // namespace

// ---- Item picking ---------------------------------------------------------

AnsiString StrIndexVar(AnsiString& S, int Index, AnsiChar Delimiter, uint8_t Flags) {
  // S is edited in place: the collapsing of delimiters and the outer trim below stay in the
  // caller's text. StrIndex passes a copy for this reason.
  if (S.empty()) return {};
  if (Flags & SIV_TRIM) {
    // Collapse every run of the delimiter to one.
    size_t W = 0;
    for (size_t R = 0; R < S.size(); ++R) {
      if (S[R] == Delimiter && R + 1 < S.size() && S[R + 1] == Delimiter) continue;
      S[W++] = S[R];
    }
    S.resize(W);
  }
  // Trimming comes before counting, which matters when the delimiter is itself a blank: " a b"
  // split at spaces has "a" as item 0, but an empty item 0 when SIV_NOTRIM is set.
  if (!(Flags & SIV_NOTRIM)) S = AnsiString(TrimView(S));
  if (S.empty()) return {};

  int Counter = 0;
  size_t Start = 0, End = S.size();
  for (size_t I = 0; I < S.size(); ++I) {
    if (S[I] != Delimiter) continue;
    // Counter is the number of delimiters passed. For "a;b;c" and Index 1, the first delimiter
    // sets Start to 2 and the second sets End to 3, giving "b"; with SIV_REST the end moves to 5,
    // giving "b;c".
    if (Counter == Index) {
      End = I;
      break;
    }
    Start = I + 1;
    ++Counter;
  }
  // The last item has no delimiter behind it, so the loop may simply run out with Counter equal to
  // Index. A negative Index, or one past the last item, ends here with an empty result.
  if (Counter != Index) return {};
  if (Flags & SIV_REST) End = S.size();
  std::string_view Item = std::string_view(S).substr(Start, End - Start);
  if (!(Flags & SIV_NOVALUETRIM)) Item = TrimView(Item);
  return AnsiString(Item);
}

AnsiString StrIndex(std::string_view S, int Index, AnsiChar Delimiter, bool Rest, bool NoTrim,
                    bool NoValueTrim, int DefaultFlags) {
  AnsiString Copy(S);
  int Flags = DefaultFlags;
  if (Rest) Flags |= SIV_REST;
  if (NoTrim) Flags |= SIV_NOTRIM;
  if (NoValueTrim) Flags |= SIV_NOVALUETRIM;
  return StrIndexVar(Copy, Index, Delimiter, static_cast<uint8_t>(Flags));
}

AnsiString StrTrimIndex(std::string_view S, int Index, AnsiChar Delimiter, bool Rest, bool NoTrim,
                        bool NoValueTrim) {
  return StrIndex(S, Index, Delimiter, Rest, NoTrim, NoValueTrim, SIV_TRIM);
}

AnsiString CopyIndex(std::string_view S, int StartIndex, int EndIndex) {
  // Both ends are 1-based and inclusive, so 2 to 4 copies three characters. The length is computed
  // in 64 bits to avoid overflow.
  if (EndIndex < StartIndex) return {};
  return rtl::Copy(S, StartIndex, static_cast<int64_t>(EndIndex) - StartIndex + 1);
}

// ---- Splitting and joining ------------------------------------------------

bool CreateStringPointer(std::string_view S, AnsiChar Delimiter, TAnsiStringArray& Arr, bool FTrim) {
  Arr.clear();
  // The result tells whether S held anything, not whether items were found: ";;" with FTrim
  // returns true and leaves Arr empty.
  if (S.empty()) return false;
  SplitInto(S, Delimiter, FTrim, [&](std::string_view Item) { Arr.emplace_back(Item); });
  return true;
}

bool CreateStringPointer(std::string_view S, AnsiChar Delimiter,
                         AnsiStringsUnit::TAnsiStringList*& List, bool FTrim) {
  // A null List is replaced by a new object even when S is empty, and nothing here frees it, so it
  // is the caller's to delete. An existing list is reused and loses its old items.
  if (List)
    List->Clear();
  else
    List = new AnsiStringsUnit::TAnsiStringList();
  if (S.empty()) return false;
  SplitInto(S, Delimiter, FTrim, [&](std::string_view Item) { List->Add(AnsiString(Item)); });
  return true;
}

bool CreateStringList(std::string_view S, AnsiChar Delimiter,
                      AnsiStringsUnit::TAnsiStringList*& List, bool FTrim) {
  return CreateStringPointer(S, Delimiter, List, FTrim);
}

std::vector<std::string> SplitEvery(std::string_view S, char Delimiter) {
  std::vector<std::string> R;
  size_t Start = 0;
  for (;;) {
    // Unlike SplitInto, n delimiters give n + 1 items here: "a;b;" yields "a", "b" and "", and an
    // empty text yields one empty item.
    const size_t P = S.find(Delimiter, Start);
    R.emplace_back(S.substr(Start, P == std::string_view::npos ? std::string_view::npos : P - Start));
    if (P == std::string_view::npos) break;
    Start = P + 1;
  }
  return R;
}

std::vector<std::string_view> TextLines(std::string_view Text) {
  std::vector<std::string_view> Lines;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    // A last line without a line feed is taken up to the end, while a final line feed adds no
    // empty line: "a\n" is one line and "a\n\nb" is three. The lines are views into Text, which
    // must outlive them.
    if (End == std::string_view::npos) End = Text.size();
    std::string_view Line = Text.substr(Pos, End - Pos);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    Lines.push_back(Line);
    Pos = End + 1;
  }
  return Lines;
}

bool CreateStringArray(std::string_view S, AnsiChar Delimiter, TAnsiStringArray& Arr, bool FTrim) {
  return CreateStringPointer(S, Delimiter, Arr, FTrim);
}

bool CreateStringArray(std::u16string_view S, AnsiChar Delimiter, TAnsiStringArray& Arr, bool FTrim) {
  // The delimiter is an 8-bit character, so the text is converted before splitting. The items are
  // stored as copies, so they outlive the converted temporary.
  return CreateStringPointer(rtl::WideToAnsi(S), Delimiter, Arr, FTrim);
}

AnsiString GetListString(const AnsiStringsUnit::TAnsiStringList& List, std::string_view Delimiter,
                         bool RemoveLast) {
  const int Count = List.GetCount();
  std::vector<AnsiString> Items;
  Items.reserve(Count > 0 ? static_cast<size_t>(Count) : 0);
  for (int I = 0; I < Count; ++I) Items.push_back(List.Get(I));
  return GetArrayString(Items, Delimiter, RemoveLast);
}

AnsiString GetArrayString(const TAnsiStringArray& Arr, std::string_view Delimiter, bool RemoveLast) {
  if (Arr.empty()) return {};
  // The total is counted first so that one allocation is enough. Items "a" and "b" with ", " need
  // 6 bytes for "a, b, ", and RemoveLast then cuts the last delimiter to leave "a, b".
  size_t Total = Delimiter.size() * Arr.size();
  for (const AnsiString& Item : Arr) Total += Item.size();
  AnsiString Result(Total, '\0');
  char* P = Result.data();
  for (const AnsiString& Item : Arr) {
    std::memcpy(P, Item.data(), Item.size());
    P += Item.size();
    std::memcpy(P, Delimiter.data(), Delimiter.size());
    P += Delimiter.size();
  }
  if (RemoveLast) Result.resize(Total - Delimiter.size());
  return Result;
}

// ---- Replacing and finding ------------------------------------------------

AnsiString StringReplaceEx(std::string_view S, std::string_view OldPattern,
                           std::string_view NewPattern, int Flags) {
  if (OldPattern.empty() || S.empty()) return AnsiString(S);
  const bool Fold = (Flags & rfIgnoreCase) != 0;
  AnsiString Result;
  size_t From = 0;
  while (From < S.size()) {
    const size_t Hit = FindForward(S, OldPattern, From, S.size(), Fold);
    if (Hit == std::string_view::npos) break;
    if (Result.empty()) Result.reserve(S.size());
    Result.append(S.substr(From, Hit - From));
    Result.append(NewPattern);
    From = Hit + OldPattern.size();
    if (!(Flags & rfReplaceAll)) break;
  }
  // Any replacement moves From by at least one byte, so 0 means that nothing matched. Result being
  // empty would not prove that: deleting "ab" from "ab" leaves it empty too.
  if (From == 0) return AnsiString(S);
  Result.append(S.substr(From));
  return Result;
}

void StrReplace(AnsiString& Line, std::string_view Item, std::string_view Value, bool CaseSensitive,
                bool All) {
  int Flags = 0;
  if (All) Flags |= rfReplaceAll;
  if (!CaseSensitive) Flags |= rfIgnoreCase;
  Line = StringReplaceEx(Line, Item, Value, Flags);
}

int StrIPos(std::string_view Str, std::string_view S, int FromIndex, int ToIndex, bool WholeWord,
            bool CaseInsensitive) {
  if (Str.empty() || S.empty()) return 0;
  const int N = Len(S), M = Len(Str);
  const int From = FromIndex < 1 ? 1 : FromIndex;
  const int To = (ToIndex <= 0 || ToIndex > N) ? N : ToIndex;
  // M > To must be excluded here, because To - M would be negative and turn into a huge unsigned
  // start. With "abc" in "abcabc", FromIndex 2 and ToIndex 5, LastStart is 2 and the match that
  // ends at 6 is refused.
  if (To < From || M > To) return 0;
  // Only matches that end at or before To count; a first match ending past
  // it means no later one can fit either.
  const size_t LastStart = static_cast<size_t>(To - M);  // 0-based
  size_t I = static_cast<size_t>(From - 1);
  while (true) {
    const size_t Hit = FindForward(S, Str, I, LastStart, CaseInsensitive);
    if (Hit == std::string_view::npos) return 0;
    const int Pos = static_cast<int>(Hit) + 1;
    if (!WholeWord) return Pos;
    // Only ASCII letters and digits continue a word, and characters outside From to To are not
    // looked at, so a range edge counts as a word edge. For "cat" in "concat cat" the hit at 4
    // follows an "n" and is skipped, and 8 is returned.
    bool Skip = Pos > From && IsAsciiAlnum(S[Hit - 1]);
    if (!Skip && Pos + M - 1 < To && IsAsciiAlnum(S[Hit + M])) Skip = true;
    if (!Skip) return Pos;
    I = Hit + 1;
  }
}

int StrPosI(std::string_view Item, std::string_view Value) { return StrIPos(Item, Value, 0, 0, false, true); }

int StrIPosR(std::string_view Str, std::string_view S, int FromIndex, int ToIndex, bool /*WholeWord*/,
             bool CaseInsensitive) {
  if (Str.empty() || S.empty()) return 0;
  const int N = Len(S), M = Len(Str);
  int Upper = (FromIndex <= 0 || FromIndex > N) ? N : FromIndex;
  const int Lower = ToIndex < 1 ? 1 : ToIndex;
  if (Lower > Upper || M > N) return 0;
  // FromIndex is the highest start position and ToIndex the lowest, as the search runs backwards.
  // The start is lowered so that a comparison cannot read past the end: "ab" in "abab" begins at
  // 3.
  if (Upper > N - M + 1) Upper = N - M + 1;
  for (int I = Upper; I >= Lower; --I) {
    const char* P = S.data() + I - 1;
    if (CaseInsensitive ? EqualFold(P, Str.data(), M) : std::memcmp(P, Str.data(), M) == 0) return I;
  }
  return 0;
}

int StrRPos(std::string_view Str, std::string_view S) {
  if (Str.empty() || S.empty()) return 0;
  const size_t Hit = S.rfind(Str);
  return Hit == std::string_view::npos ? 0 : static_cast<int>(Hit) + 1;
}

int RPos(AnsiChar Ch, std::string_view S, int Start) {
  if (S.empty() || Start < 0) return 0;
  // A Start of 0 or past the end means the whole text; a negative one was answered with 0 above.
  if (Start == 0 || Start > Len(S)) Start = Len(S);
  for (int I = Start; I >= 1; --I)
    if (S[I - 1] == Ch) return I;
  return 0;
}

int CPos(AnsiChar Ch, std::string_view S, int N) {
  if (N < 0) return 0;
  int Last = 0, Seen = 0;
  for (int I = 0; I < Len(S); ++I) {
    if (S[I] != Ch) continue;
    Last = I + 1;
    // N counts occurrences from 0, and Last keeps the latest one seen. For "." in "a.b.c", N 0
    // gives 2 and N 1 gives 4, and a larger N also gives 4; only a text without the character
    // gives 0.
    if (Seen++ == N) break;
  }
  return Last;
}

bool PosList(std::string_view List, std::string_view Item, bool CaseSensitive, bool WholeWord,
             AnsiChar Delimiter) {
  // These strings are declared outside the block because List and Item become views of them and
  // are used until the end of the function.
  AnsiString L, It;
  if (!CaseSensitive) {
    L = AsciiLowerCopy(List);
    It = AsciiLowerCopy(Item);
    List = L;
    Item = It;
  }
  // Without a delimiter the list is searched as it stands, untrimmed. Otherwise Item is looked for
  // inside each trimmed part, so a part need only contain it, not equal it.
  if (List.find(Delimiter) == std::string_view::npos) return StrIPos(List, Item, 0, 0, WholeWord, false) != 0;
  bool Found = false;
  SplitInto(List, Delimiter, true, [&](std::string_view Part) {
    if (!Found && StrIPos(Part, Item, 0, 0, WholeWord, false) != 0) Found = true;
  });
  return Found;
}

int GetStringCharCount(std::string_view S, AnsiChar Ch) {
  int Count = 0;
  for (char C : S)
    if (C == Ch) ++Count;
  return Count;
}

// ---- Wildcards and names --------------------------------------------------

bool ContainsWildcards(std::string_view S) { return S.find_first_of("*?") != std::string_view::npos; }

bool MatchStrings(std::string_view source, std::string_view pattern, bool CaseSensitive) {
  if (!ContainsWildcards(pattern))
    return CaseSensitive ? source == pattern : rtl::AnsiCompareText(source, pattern) == 0;
  // When the pattern has wildcards, both texts end at their first zero byte; without one, find
  // returns npos and substr keeps the whole text. The plain comparison above uses the full texts.
  source = source.substr(0, source.find('\0'));
  pattern = pattern.substr(0, pattern.find('\0'));
  return MatchPattern(source, pattern, CaseSensitive);
}

bool MatchPattern(std::string_view source, std::string_view pattern, bool CaseSensitive) {
  // Greedy matching with one backtrack point: on a mismatch, the last "*"
  // takes one more source byte. Equivalent to trying every expansion.
  const size_t N = source.size(), M = pattern.size();
  size_t I = 0, J = 0;
  size_t Star = std::string_view::npos, Mark = 0;
  while (I < N) {
    if (J < M && pattern[J] == '*') {
      // Collapse a run of stars; a trailing star matches the rest at once.
      while (J < M && pattern[J] == '*') ++J;
      if (J == M) return true;
      Star = J;
      Mark = I;
    } else if (J < M && (pattern[J] == '?' || pattern[J] == source[I] ||
                         (!CaseSensitive && AsciiLower(pattern[J]) == AsciiLower(source[I])))) {
      ++I;
      ++J;
      continue;
    } else {
      if (Star == std::string_view::npos) return false;
      J = Star;
      I = ++Mark;
    }
    // The star's run ends just before a byte that can start the rest of the
    // pattern; jump to the next such byte.
    if (pattern[J] != '?') {
      Mark = FindByte(source.data(), I, N, pattern[J], !CaseSensitive);
      // The byte that must follow the star does not occur in the rest of the source, so no longer
      // run of the star can help either.
      if (Mark == std::string_view::npos) return false;
      I = Mark;
    }
  }
  while (J < M && pattern[J] == '*') ++J;
  // The source is used up. Stars left over match an empty run, but any other pattern byte still
  // needs a source byte.
  return J == M;
}

bool IsReservedName(std::string_view S) {
  if (S.size() < 3 || S.size() > static_cast<size_t>(MaxReservedNameLength)) return false;
  for (std::string_view Name : ReservedNames)
    if (rtl::AnsiCompareText(S, Name) == 0) return true;
  return false;
}

void ReplaceReservedName(AnsiString& S) {
  if (S.size() <= static_cast<size_t>(MaxReservedNameLength) && IsReservedName(S)) S += '@';
}

AnsiString PadString(std::string_view Source, std::string_view Pre, std::string_view Post, int Len,
                     bool UTF8, bool DoReplaceReservedNames) {
  AnsiString Result;
  if (Source.empty()) return Result;
  const size_t PieceLen = Len < 1 ? Source.size() : static_cast<size_t>(Len);
  Result.reserve(Source.size() + (Source.size() / PieceLen + 1) * (Pre.size() + Post.size() + 1));
  size_t Pos = 0;
  AnsiString Piece;
  while (Pos < Source.size()) {
    std::string_view P = Source.substr(Pos, PieceLen);
    // Only a full-sized piece can end inside a sequence because of the cutting; a shorter one ends
    // with the text itself. For "a", C3, A9 and a length of 2, the first piece shrinks to "a" and
    // C3 A9 stay together in the second.
    if (UTF8 && P.size() == PieceLen) {
      const int Cut = GetUTF8SplitIndex(P, static_cast<int>(P.size()));
      // A cut of 0 is ignored and the piece kept whole. Taking it would leave Pos where it is, and
      // the loop would not end.
      if (Cut > 0) P = P.substr(0, static_cast<size_t>(Cut));
    }
    Pos += P.size();
    Result.append(Pre);
    if (DoReplaceReservedNames) {
      Piece.assign(P);
      ReplaceReservedName(Piece);
      Result.append(Piece);
    } else {
      Result.append(P);
    }
    Result.append(Post);
  }
  return Result;
}

// ---- Filling, trimming and tests ------------------------------------------

AnsiString FillStr(std::string_view S, int Len, AnsiChar Ch, bool Strip) {
  const size_t Want = Len < 0 ? 0 : static_cast<size_t>(Len);
  // Filling goes in front: "7" to length 3 with "0" gives "007". Strip cuts at the right end, so
  // "12345" becomes "123".
  if (S.size() < Want) return AnsiString(Want - S.size(), Ch).append(S);
  if (Strip) return AnsiString(S.substr(0, Want));
  return AnsiString(S);
}

AnsiString FillStrBehind(std::string_view S, int Len, AnsiChar Ch, bool Strip) {
  const size_t Want = Len < 0 ? 0 : static_cast<size_t>(Len);
  if (S.size() < Want) return AnsiString(S).append(Want - S.size(), Ch);
  if (Strip) return AnsiString(S.substr(0, Want));
  return AnsiString(S);
}

AnsiString TrimSet(std::string_view S, const TCharSet& FSet) {
  size_t E = S.size();
  while (E > 0 && FSet.Contains(S[E - 1])) --E;
  size_t B = 0;
  while (B < E && FSet.Contains(S[B])) ++B;
  return AnsiString(S.substr(B, E - B));
}

AnsiString TrimRightSet(std::string_view S, const TCharSet& FSet) {
  size_t E = S.size();
  while (E > 0 && FSet.Contains(S[E - 1])) --E;
  return AnsiString(S.substr(0, E));
}

AnsiString TrimWS(std::string_view S) { return TrimSet(S, WhiteSpace); }
AnsiString TrimRightWS(std::string_view S) { return TrimRightSet(S, WhiteSpace); }

bool AboveASCII(std::string_view S, TModeAscii Mode) {
  for (char C : S) {
    const unsigned char B = U8(C);
    // maAbove looks only for bytes of 128 or more and maBelow only for those under 32, while
    // another mode accepts either. Tabs and line breaks count as under 32.
    if (Mode != maBelow && B >= 128) return true;
    if (Mode != maAbove && B < 32) return true;
  }
  return false;
}

bool AboveASCII(std::u16string_view S, TModeAscii Mode) {
  for (char16_t C : S) {
    if (Mode != maBelow && C >= 128) return true;
    if (Mode != maAbove && C < 32) return true;
  }
  return false;
}

namespace {
/// The bounded zero-terminated comparison: equal up to N bytes or up to a
/// zero byte met in both at the same place.
bool BoundedEqual(const char* A, const char* B, size_t N) {
  for (size_t I = 0; I < N; ++I) {
    if (A[I] != B[I]) return false;
    if (A[I] == '\0') return true;
  }
  return true;
}
}  // namespace

bool CheckString(std::string_view SubStr, const char* Buf, int64_t Size) {
  // This must come first: it guarantees that Size minus the length of SubStr, used below to reach
  // the tail of Buf, is not negative. An empty SubStr then matches even when Buf is null.
  if (Size < static_cast<int64_t>(SubStr.size())) return false;
  if (SubStr.empty()) return true;
  if (!Buf) return false;
  return BoundedEqual(Buf + (Size - static_cast<int64_t>(SubStr.size())), SubStr.data(), SubStr.size());
}

bool CheckStringStart(std::string_view SubStr, const char* Buf, int64_t Size) {
  if (Size < static_cast<int64_t>(SubStr.size())) return false;
  if (SubStr.empty()) return true;
  if (!Buf) return false;
  return BoundedEqual(Buf, SubStr.data(), SubStr.size());
}

bool CompareStringItems(std::string_view StrA, std::string_view StrB, AnsiChar Separator) {
  if (TrimView(StrA).empty() || TrimView(StrB).empty()) return false;
  const AnsiString A = AsciiLowerCopy(StrA), B = AsciiLowerCopy(StrB);
  const bool SepA = A.find(Separator) != AnsiString::npos;
  const bool SepB = B.find(Separator) != AnsiString::npos;
  // Two single values are compared as they stand, so blanks around them count. As soon as one side
  // has a separator, both are split and trimmed.
  if (!SepA && !SepB) return A == B;
  // Items of both lists, trimmed; empty items are no shared item.
  std::vector<std::string_view> ItemsB;
  SplitInto(B, Separator, true, [&](std::string_view Item) {
    ItemsB.push_back(Item.substr(0, 255));
  });
  bool Found = false;
  SplitInto(A, Separator, true, [&](std::string_view Item) {
    for (std::string_view Other : ItemsB)
      if (!Found && Item == Other) Found = true;
  });
  return Found;
}

AnsiString GetCommentLine(std::string_view S, std::string_view Marker) {
  AnsiString R(S);
  if (Marker.empty()) return R;
  size_t From = 0;
  while (true) {
    const size_t Hit = R.find(Marker, From);
    if (Hit == AnsiString::npos) return R;
    // A marker followed by its own first character is an escape. In "a##b#c" the first hit loses
    // one "#", the search goes on behind the kept one, and the next "#" starts the comment, giving
    // "a#b".
    if (Hit + Marker.size() < R.size() && R[Hit + Marker.size()] == Marker[0]) {
      R.erase(Hit, Marker.size());  // a doubled marker stands for its text
      From = Hit + 1;
      continue;
    }
    return AnsiString(TrimView(std::string_view(R).substr(0, Hit)));
  }
}

AnsiString CommentString(std::string_view S, int Flags) {
  AnsiString R(S);
  // Each bit of Flags keeps one comment style: 1 for "// ", 2 for "#", 4 for block comments. The
  // space is part of the first marker, so "//" directly followed by other text is not cut.
  if (!(Flags & 1)) {
    if (R.find("// ") != AnsiString::npos)
      R = GetCommentLine(R, "// ");
    else if (R == "//")
      R.clear();
  }
  if (!(Flags & 2) && R.find('#') != AnsiString::npos) R = GetCommentLine(R, "#");
  if (!(Flags & 4)) {
    const size_t Open = R.find("/*");
    if (Open != AnsiString::npos) {
      const size_t Close = R.find("*/", Open + 2);
      // An unclosed block comment runs to the end of the line.
      const size_t End = Close == AnsiString::npos ? R.size() : Close + 2;
      R.erase(Open, End - Open);
      R = AnsiString(TrimView(R));
    }
  }
  return R;
}

AnsiChar DownCase(AnsiChar ch) { return AsciiLower(ch); }

AnsiChar LastChar(std::string_view S) { return S.empty() ? '\0' : S.back(); }

const char* AnsiLastChar(std::string_view S) { return S.empty() ? nullptr : S.data() + S.size() - 1; }

bool EmptyOrColumn(std::string_view S) { return S.empty() || S == ";"; }

AnsiString LeftString(std::string_view S, int Count) {
  if (Count < 1) return {};
  return AnsiString(S.substr(0, static_cast<size_t>(Count)));
}

AnsiString LeftString(std::string_view S, AnsiChar Separator) {
  // Without the separator, find returns npos and the whole text is the result.
  return AnsiString(S.substr(0, S.find(Separator)));
}

AnsiString RightString(std::string_view S, int Count) {
  if (Count < 1) return {};
  if (static_cast<size_t>(Count) >= S.size()) return AnsiString(S);
  return AnsiString(S.substr(S.size() - static_cast<size_t>(Count)));
}

AnsiString MidString(std::string_view S, int From, int Count) { return rtl::Copy(S, From, Count); }

bool LeftStringCompare(std::string_view S, std::string_view F) {
  // An empty F is no match here, whereas CheckStringStart accepts an empty prefix.
  return !F.empty() && F.size() <= S.size() && S.substr(0, F.size()) == F;
}

AnsiString Bracketed(std::string_view S) {
  if (S.size() >= 2 && S.front() == '<' && S.back() == '>') return AnsiString(S);
  AnsiString R;
  R.reserve(S.size() + 2);
  R += '<';
  R.append(S);
  R += '>';
  return R;
}

// ---- UTF-8 and UTF-16 ----------------------------------------------------

int GetUTF8SplitIndex(std::string_view S, int Len) {
  // The result is how many leading bytes can be kept without ending in a cut sequence. The walk
  // goes backwards from Len and stops at once on an ASCII byte, which can end no unfinished
  // sequence.
  if (Len < 1 || S.empty()) return 0;
  int P = Len > static_cast<int>(S.size()) ? static_cast<int>(S.size()) : Len;
  int Counter = 0;
  while (P >= 1 && U8(S[P - 1]) >= 128) {
    const unsigned char B = U8(S[P - 1]);
    if ((B & 0xC0) == 0x80) {
      ++Counter;
    } else if (Counter < 6) {
      int Announced = 0;  // number of leading one bits = sequence length
      for (unsigned char T = B; T & 0x80; T = static_cast<unsigned char>(T << 1)) ++Announced;
      // Counter holds the continuation bytes passed so far. For E2 82 AC with Len 3, E2 announces
      // 3 and Counter is 2, so 1 + 2 = 3 bytes stay. With Len 2 the counts differ, and the walk
      // runs on to 0.
      if (Announced == Counter + 1) return P + Counter;
      Counter = 0;
    }
    --P;
  }
  return P;  // 0 when the walk ran off the start
}

void StripInvalidUTF8EndProc(AnsiString& S) {
  S.resize(static_cast<size_t>(GetUTF8SplitIndex(S, static_cast<int>(S.size()))));
}

AnsiString StripInvalidUTF8End(std::string_view S) {
  return AnsiString(S.substr(0, static_cast<size_t>(GetUTF8SplitIndex(S, static_cast<int>(S.size())))));
}

WideString UTF8ToWideString(std::string_view S) {
  // One unit per input byte is enough room: sequences of one to three bytes give one unit each,
  // and four bytes give two. The unused rest is cut off at the end.
  WideString R(S.size(), u'\0');
  size_t Out = 0, I = 0;
  const size_t N = S.size();
  while (I < N) {
    const unsigned char B = U8(S[I]);
    if (B < 0x80) {
      R[Out++] = B;
      ++I;
    } else if ((B & 0xF8) == 0xF0) {
      // A sequence cut off by the end of the text stops the conversion and is left out; the two
      // shorter forms below do the same.
      if (I + 4 > N) break;
      const uint32_t CP = ((B & 0x07u) << 18) | ((U8(S[I + 1]) & 0x3Fu) << 12) |
                          ((U8(S[I + 2]) & 0x3Fu) << 6) | (U8(S[I + 3]) & 0x3Fu);
      if (CP >= 0x10000 && CP <= 0x10FFFF) {
        // Values above FFFF need a surrogate pair. For 1F600 the remainder is F600, whose upper
        // part 3D gives D83D and whose low ten bits 200 give DE00.
        R[Out++] = static_cast<char16_t>(0xD800 + ((CP - 0x10000) >> 10));
        R[Out++] = static_cast<char16_t>(0xDC00 + ((CP - 0x10000) & 0x3FF));
      } else {
        R[Out++] = static_cast<char16_t>(CP < 0x10000 ? CP : 0xFFFD);
      }
      I += 4;
    } else if (B & 0x20) {
      if (I + 3 > N) break;
      // The mask 3F leaves one marker bit of the lead byte, which the shift moves out of 16-bit
      // range. E2 82 AC gives 220AC, and the cast keeps 20AC.
      R[Out++] = static_cast<char16_t>(((B & 0x3Fu) << 12) | ((U8(S[I + 1]) & 0x3Fu) << 6) |
                                       (U8(S[I + 2]) & 0x3Fu));
      I += 3;
    } else {
      if (I + 2 > N) break;
      R[Out++] = static_cast<char16_t>(((B & 0x3Fu) << 6) | (U8(S[I + 1]) & 0x3Fu));
      I += 2;
    }
  }
  R.resize(Out);
  return R;
}

AnsiString WideStringToUTF8(std::u16string_view S) { return rtl::UTF8Encode(S); }

WideString AnsiStringToWideString(std::string_view Str, bool Swap) {
  // The bytes are regrouped in pairs, not converted from a code page, and an odd last byte is
  // dropped. Bytes 34 12 become 1234, or 3412 with Swap.
  WideString R(Str.size() / 2, u'\0');
  for (size_t I = 0; I < R.size(); ++I) {
    const unsigned A = U8(Str[2 * I]), B = U8(Str[2 * I + 1]);
    R[I] = static_cast<char16_t>(Swap ? (A << 8) | B : (B << 8) | A);
  }
  return R;
}

AnsiString WideStringToAnsiString(std::u16string_view WS, bool Swap) {
  AnsiString R(WS.size() * 2, '\0');
  for (size_t I = 0; I < WS.size(); ++I) {
    const char Low = static_cast<char>(WS[I] & 0xFF), High = static_cast<char>(WS[I] >> 8);
    R[2 * I] = Swap ? High : Low;
    R[2 * I + 1] = Swap ? Low : High;
  }
  return R;
}

namespace {
inline bool InRange(unsigned char B, unsigned char Lo, unsigned char Hi) { return B >= Lo && B <= Hi; }

/// Length of the well-formed sequence at S[I], or 0 when none is accepted.
size_t WellFormedLength(std::string_view S, size_t I, bool StripNonPrintable) {
  const size_t Left = S.size() - I;
  const unsigned char B0 = U8(S[I]);
  auto At = [&](size_t K) { return U8(S[I + K]); };
  auto Tail = [&](size_t K) { return InRange(At(K), 0x80, 0xBF); };
  if (B0 < 0x80) {
    // With StripNonPrintable, space and tab are rejected along with the other control bytes; only
    // line feed and carriage return remain.
    if (StripNonPrintable && B0 <= 0x20 && B0 != 0x0A && B0 != 0x0D) return 0;
    return 1;
  }
  // C0 and C1 are missing on purpose: they could only encode values that fit in one byte. The
  // length test must come before Tail, which reads the next byte unchecked.
  if (InRange(B0, 0xC2, 0xDF)) return Left >= 2 && Tail(1) ? 2 : 0;
  if (B0 >= 0xE0 && B0 <= 0xEF) {
    if (Left < 3) return 0;
    bool Ok;
    // The second byte has a narrower range after some lead bytes: E0 needs A0 or more to rule out
    // overlong forms, and ED at most 9F to rule out surrogates.
    if (B0 == 0xE0)
      Ok = InRange(At(1), 0xA0, 0xBF) && Tail(2);
    else if (B0 == 0xED)
      Ok = InRange(At(1), 0x80, 0x9F) && Tail(2);
    else
      Ok = Tail(1) && Tail(2);
    // IsCrazyUTF: the noncharacters U+FFFE and U+FFFF.
    if (Ok && B0 == 0xEF && At(1) == 0xBF && (At(2) == 0xBE || At(2) == 0xBF)) Ok = false;
    return Ok ? 3 : 0;
  }
  if (B0 >= 0xF0 && B0 <= 0xF4) {
    if (Left < 4) return 0;
    bool Ok;
    // F0 needs at least 90, since smaller values fit in three bytes, and F4 at most 8F, which ends
    // the range at 10FFFF.
    if (B0 == 0xF0)
      Ok = InRange(At(1), 0x90, 0xBF);
    else if (B0 == 0xF4)
      Ok = InRange(At(1), 0x80, 0x8F);
    else
      Ok = Tail(1);
    return Ok && Tail(2) && Tail(3) ? 4 : 0;
  }
  return 0;
}
}  // namespace

void UTF8BadReplaceProc(AnsiString& Input, AnsiChar Replace, bool StripNonPrintable) {
  size_t I = 0;
  while (I < Input.size()) {
    const size_t Step = WellFormedLength(Input, I, StripNonPrintable);
    if (Step == 0) {
      // One bad byte becomes one Replace, so the length does not change. In E2 82 "x" both leading
      // bytes are replaced one after the other and "x" stays.
      Input[I] = Replace;
      ++I;
    } else {
      I += Step;
    }
  }
}

AnsiString UTF8BadReplace(std::string_view Input, AnsiChar Replace, bool StripNonPrintable) {
  AnsiString R(Input);
  UTF8BadReplaceProc(R, Replace, StripNonPrintable);
  return R;
}

bool IsValidUTF8(std::string_view S) {
  size_t I = 0;
  const size_t N = S.size();
  // The mask has the top bit of each of the eight bytes, so a nonzero result means that some byte
  // is not ASCII, whatever the byte order of the machine.
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  while (I < N) {
    // Runs of ASCII, 32 and then eight bytes at a time.
    while (I + 32 <= N) {
      uint64_t W[4];
      std::memcpy(W, S.data() + I, 32);
      if ((W[0] | W[1] | W[2] | W[3]) & kHigh) break;
      I += 32;
    }
    while (I + 8 <= N) {
      uint64_t W;
      std::memcpy(&W, S.data() + I, 8);
      if (W & kHigh) break;
      I += 8;
    }
    // Fewer than eight bytes left: the last eight (some of them looked at
    // already) all ASCII leave nothing to check.
    if (N >= 8 && N - I < 8) {
      uint64_t W;
      std::memcpy(&W, S.data() + N - 8, 8);
      if (!(W & kHigh)) return true;
    }
    while (I < N && U8(S[I]) < 0x80) ++I;
    if (I >= N) break;
    const size_t Step = WellFormedLength(S, I, false);
    if (Step == 0) return false;
    I += Step;
  }
  return true;
}

namespace {
/// The code page's reading of each byte above ASCII as UTF-8 (two or three
/// bytes), taken from rtl::AnsiToUTF8 itself.
struct TAnsiHigh {
  // A reading longer than three bytes would not fit its row, so the table relies on a code page
  // whose single bytes stay within that.
  char Bytes[128][3];
  unsigned char Len[128];
  TAnsiHigh() {
    for (int B = 0x80; B < 0x100; ++B) {
      const std::string U = rtl::AnsiToUTF8(std::string(1, static_cast<char>(B)));
      Len[B - 0x80] = static_cast<unsigned char>(U.size());
      std::memcpy(Bytes[B - 0x80], U.data(), U.size());
    }
  }
};
}  // namespace

void UTF8OrAnsiProc(AnsiString& S) {
  if (IsValidUTF8(S)) return;
  // S read whole in the code page, which maps each byte by itself and
  // ASCII to itself. The text only grows: written from the back, each
  // byte's reading lands at or after the byte itself, so it is written in
  // S's own room when that holds it (a new string otherwise).
  static const TAnsiHigh kHigh;
  const size_t N = S.size();
  size_t Out = N;
  // Each byte above ASCII adds its reading's length less the one byte it already occupies, so a
  // three-byte reading adds 2.
  for (const char C : S)
    if (U8(C) >= 0x80) Out += kHigh.Len[U8(C) - 0x80] - 1u;
  AnsiString R;
  if (Out <= S.capacity())
    S.resize(Out);
  else
    R.resize(Out);
  // The pointer is taken only after the resize. Out is at least 1 here, because an empty text
  // counts as valid, so an empty R reliably means that the work is done in place.
  const char* const Src = S.data();
  char* const D = R.empty() ? S.data() : R.data();
  const size_t I = WidenFromBack(
      Src, N, D, Out, [](unsigned char B) -> size_t { return kHigh.Len[B - 0x80]; },
      [](unsigned char B, char* At) { std::memcpy(At, kHigh.Bytes[B - 0x80], kHigh.Len[B - 0x80]); });
  if (!R.empty()) {
    std::memcpy(D, Src, I);
    S = std::move(R);
  }
}

void UTF8BadAnsiProc(AnsiString& Input) {
  // The text is read as IsValidUTF8 reads it, ASCII runs sixty-four,
  // sixteen (or eight) bytes at a time (the written text is mostly ASCII,
  // some of it long runs of base64); the valid text before the first byte
  // that is not UTF-8 is taken over as it is.
  const char* const P = Input.data();
  const size_t N = Input.size();
  size_t I = 0;
  for (;;) {
#if defined(__SSE2__)
    for (; I + 64 <= N; I += 64) {
      const __m128i* const Q = reinterpret_cast<const __m128i*>(P + I);
      const __m128i Any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(Q), _mm_loadu_si128(Q + 1)),
                                       _mm_or_si128(_mm_loadu_si128(Q + 2), _mm_loadu_si128(Q + 3)));
      if (_mm_movemask_epi8(Any) != 0) break;
    }
    while (I + 16 <= N && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(P + I))) == 0) I += 16;
#endif
    while (I + 8 <= N) {
      uint64_t W;
      std::memcpy(&W, P + I, 8);
      if (W & 0x8080808080808080ull) break;
      I += 8;
    }
    while (I < N && U8(P[I]) < 0x80) ++I;
    // Fully valid text returns here without an allocation or a change to Input.
    if (I >= N) return;
    const size_t Step = WellFormedLength(Input, I, false);
    if (Step == 0) break;
    I += Step;
  }
  AnsiString R;
  R.reserve(N + N / 4);
  R.append(Input, 0, I);
  while (I < Input.size()) {
    const size_t Step = WellFormedLength(Input, I, false);
    if (Step == 0) {
      // Only the single bad byte is read in the code page, and valid sequences around it are kept.
      // UTF8OrAnsiProc differs: one bad byte makes it read the whole text that way.
      R += rtl::AnsiToUTF8(std::string_view(Input).substr(I, 1));
      ++I;
    } else {
      R.append(Input, I, Step);
      I += Step;
    }
  }
  Input = std::move(R);
}

AnsiString LowerCaseUTF8(std::string_view S, int /*LocaleOptions*/) {
  // Plain ASCII needs no trip through UTF-16, so that common case is only copied and lowered byte
  // by byte.
  if (!AboveASCII(S, maAbove)) return AsciiLowerCopy(S);
  return rtl::UTF8Encode(rtl::WideLowerCase(rtl::UTF8Decode(S)));
}

AnsiString LowerCaseOnWindows(std::string_view S) { return AsciiLowerCopy(S); }

// ---- CSV and quoting ------------------------------------------------------

AnsiString EscapeCSV(std::string_view Str, AnsiChar Separator) {
  AnsiString R;
  R.reserve(Str.size() + 2);
  bool Wrap = false;
  for (char C : Str) {
    // Inner quotes are doubled while copying, and the outer pair is added afterwards: a"b becomes
    // "a""b". A comma forces the quotes even when Separator is another character.
    if (C == '"') R += '"';
    R += C;
    if (C == Separator || C == ',' || C == '"' || C == '\r' || C == '\n') Wrap = true;
  }
  if (Wrap) {
    R.insert(R.begin(), '"');
    R += '"';
  }
  return R;
}

AnsiString StripSpeech(std::string_view S) {
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  // Doubled quotes inside are left as they are.
  if (S.size() >= 2 && S.front() == '"' && S.back() == '"') return AnsiString(S.substr(1, S.size() - 2));
  return AnsiString(S);
}

// ---- Numbers as text ------------------------------------------------------

AnsiString IntToStr(int32_t Value) { return rtl::IntToStr(Value); }
AnsiString IntToStr(int64_t Value) { return rtl::IntToStr(Value); }
AnsiString IntToStr(uint64_t Value) { return rtl::UIntToStr(Value); }
AnsiString IntToStr(uint32_t Value) { return rtl::UIntToStr(Value); }
// Where int64_t is long, long long is a separate type, and a call with it would be ambiguous
// without this overload.
AnsiString IntToStr(long long Value) { return rtl::IntToStr(static_cast<int64_t>(Value)); }
AnsiString IntToStr(unsigned long long Value) { return rtl::UIntToStr(static_cast<uint64_t>(Value)); }
AnsiString IntToStrA(int32_t Value) { return rtl::IntToStr(Value); }
AnsiString IntToStrA(int64_t Value) { return rtl::IntToStr(Value); }

AnsiString IntToHex(int32_t Value, int Digits) {
  // Going through uint32_t stops the sign from being extended to 64 bits, so -1 gives eight F
  // digits and not sixteen.
  return rtl::IntToHex(static_cast<int64_t>(static_cast<uint32_t>(Value)), Digits);
}

// ---- Formatting -----------------------------------------------------------

AnsiString SafeFormat(std::string_view FormatParam, rtl::TVarRecs Args) {
  // Failure is handled in steps: log it, format again through UTF-16, then return the bare format
  // text, and last an empty text. No exception from any step reaches the caller.
  try {
    return rtl::Format(FormatParam, Args);
  } catch (const std::exception& E) {
    // Logging can fail too, for example while building the message, and such a failure must not
    // prevent the second attempt.
    try {
      AnsiString Msg = "Invalid variable in strings.dat -";
      Msg += E.what();
      Msg.append(FormatParam);
      ErrorLogUnit::ErrorLog(Msg);
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    // The wide run-time formatting: the format text through UTF-16 and back.
    return rtl::Format(rtl::WideToAnsi(rtl::AnsiToWide(FormatParam)), Args);
  } catch (...) {
  }
  try {
    return AnsiString(FormatParam);
  } catch (...) {
    return {};
  }
}

AnsiString AnsiFormatDateTime(std::string_view Format, rtl::TDateTime DateTime) {
  return rtl::FormatDateTime(Format, DateTime);
}

std::atomic<bool> Finalized{false};

namespace {
constexpr std::array<std::array<char, 2>, 100> MakeNumbers2() {
  std::array<std::array<char, 2>, 100> T{};
  for (int I = 0; I < 100; ++I) T[I] = {static_cast<char>('0' + I / 10), static_cast<char>('0' + I % 10)};
  return T;
}
constexpr std::array<std::array<char, 3>, 1000> MakeNumbers3() {
  std::array<std::array<char, 3>, 1000> T{};
  for (int I = 0; I < 1000; ++I)
    T[I] = {static_cast<char>('0' + I / 100), static_cast<char>('0' + I / 10 % 10),
            static_cast<char>('0' + I % 10)};
  return T;
}
constexpr int64_t MSecsPerDay = 86400000;
std::atomic<int> InitCount{0};
}  // namespace

// The tables are built at compile time, and constinit guarantees it, so they are ready even for
// code that runs during static initialisation. Entry 7 here is "07", and entry 45 of Numbers3 is
// "045".
constinit const std::array<std::array<char, 2>, 100> Numbers2 = MakeNumbers2();
constinit const std::array<std::array<char, 3>, 1000> Numbers3 = MakeNumbers3();

void QuickFormatDateTime(char* pS, rtl::TDateTime Now_, bool Detailed) {
  // The buffer is left untouched in these cases. Otherwise 8 characters are written, or 12 with
  // Detailed, and no terminating zero, so the caller must provide the room and the end.
  if (Finalized.load(std::memory_order_acquire) || !pS) return;
  // The time of day is the size of the fraction even for negative values, so -1.25 means 06:00.
  // NaN and infinity are treated as midnight.
  double Frac = std::isfinite(Now_) ? std::fabs(Now_ - std::trunc(Now_)) : 0.0;
  // Rounded to the nearest millisecond: truncating would turn 13:05:09.045
  // into .044, as most millisecond values are not exact in a double.
  int64_t MSecs = std::llround(Frac * static_cast<double>(MSecsPerDay));
  // Rounding can reach a full day: 0.9999999999 gives 86400000, which wraps to 00:00:00. Without
  // this, the hour would be 24.
  if (MSecs >= MSecsPerDay) MSecs %= MSecsPerDay;
  // For 47109045 milliseconds this gives 13 hours, 5 minutes and a rest of 9045, which splits into
  // 9 seconds and 45 milliseconds; the detailed text is "13:05:09:045".
  const int64_t Hours = MSecs / 3600000;
  const int64_t Minutes = MSecs % 3600000 / 60000;
  const int64_t Rest = MSecs % 60000;
  std::memcpy(pS, Numbers2[Hours].data(), 2);
  pS[2] = ':';
  std::memcpy(pS + 3, Numbers2[Minutes].data(), 2);
  pS[5] = ':';
  std::memcpy(pS + 6, Numbers2[Rest / 1000].data(), 2);
  if (Detailed) {
    pS[8] = ':';
    std::memcpy(pS + 9, Numbers3[Rest % 1000].data(), 3);
  }
}

void Initialize() { InitCount.fetch_add(1, std::memory_order_relaxed); }

// Nothing in this module sets the flag back, so time formatting stays off from here on. The
// release half of the exchange pairs with the acquire load in QuickFormatDateTime.
void Finalize() { Finalized.exchange(true, std::memory_order_acq_rel); }

}  // namespace StringUnit
