#pragma once
// StringUnit: the library's plain routines over 8-bit strings (`AnsiString`)
// and the text helpers around them.
//
// - picking the n-th item of a delimited text, splitting into lists and
//   arrays and joining them back;
// - replacing and finding substrings, wildcard matching, reserved device
//   names, filling to a width, trimming, comment stripping and small left,
//   right and middle routines;
// - UTF-8 carried in 8-bit strings: safe cut positions, repair of invalid
//   sequences, conversion to and from UTF-16;
// - CSV quoting, integer text, the fast time-of-day writer of log lines, and
//   `SafeFormat`, the formatting routine that never raises.
//
// Positions are 1-based byte positions (0 = not found); `StrIndex` numbers
// items from 0. "Trim" means removing bytes of code 32 and below at both
// ends. Upper- and lower-casing change only the ASCII letters unless a
// routine says otherwise. No routine here raises for bad input.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace AnsiStringsUnit {
class TAnsiStringList;
}

namespace StringUnit {

using AnsiString = rtl::AnsiString;
using WideString = rtl::WideString;
using UnicodeString = rtl::UnicodeString;
using AnsiChar = char;

/// A dynamic array of 8-bit strings (the target of `CreateStringArray`).
using TAnsiStringArray = std::vector<AnsiString>;

/// Which bytes `AboveASCII` looks for.
enum TModeAscii : uint8_t {
  maAbove = 0,  ///< bytes of 128 and above
  maBelow = 1,  ///< control bytes below 32
  maBoth = 2,   ///< either
};

/// A set of 8-bit characters (256 members), usable in constant expressions.
class TCharSet {
 public:
  constexpr TCharSet() = default;
  /// The set of the bytes of Chars.
  constexpr explicit TCharSet(std::string_view Chars) {
    for (char C : Chars) Include(C);
  }
  constexpr void Include(char C) {
    const auto B = static_cast<unsigned char>(C);
    FBits[B >> 6] |= uint64_t{1} << (B & 63);
  }
  constexpr bool Contains(char C) const {
    const auto B = static_cast<unsigned char>(C);
    return (FBits[B >> 6] >> (B & 63)) & 1;
  }

 private:
  std::array<uint64_t, 4> FBits{};
};

/// Tab, line feed, carriage return and space.
inline constexpr TCharSet WhiteSpace{std::string_view("\t\n\r ")};

/// The reserved device names, in this order.
inline constexpr std::array<std::string_view, 22> ReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
    "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
/// Length of the longest reserved device name.
inline constexpr int MaxReservedNameLength = 4;

/// Option bits of `StrIndexVar`.
/// Collapse every doubled delimiter first (the first of each pair is deleted).
inline constexpr uint8_t SIV_TRIM = 1;
/// Do not trim the whole text (it is trimmed without this bit).
inline constexpr uint8_t SIV_NOTRIM = 2;
/// Do not trim the picked item (it is trimmed without this bit).
inline constexpr uint8_t SIV_NOVALUETRIM = 4;
/// The result is the picked item and everything after it.
inline constexpr uint8_t SIV_REST = 8;

/// Flags of `StringReplaceEx` (the run-time replace-flag set).
inline constexpr int rfReplaceAll = 1;
inline constexpr int rfIgnoreCase = 2;

// ---- Item picking ---------------------------------------------------------

/// Item Index (from 0) of S split at Delimiter. S is changed in place: by
/// the collapsing of `SIV_TRIM` and by the whole-text trim that `SIV_NOTRIM`
/// switches off. Returns an empty text for an empty S, an empty item or
/// when S has fewer than Index + 1 items. With `SIV_REST` the result runs to
/// the end of S (later delimiters included); unless `SIV_NOVALUETRIM` it is
/// trimmed.
AnsiString StrIndexVar(AnsiString& S, int Index, AnsiChar Delimiter, uint8_t Flags);
/// `StrIndexVar` on a copy of S with DefaultFlags plus `SIV_REST` for Rest,
/// `SIV_NOTRIM` for NoTrim and `SIV_NOVALUETRIM` for NoValueTrim.
AnsiString StrIndex(std::string_view S, int Index, AnsiChar Delimiter, bool Rest = false,
                    bool NoTrim = false, bool NoValueTrim = false, int DefaultFlags = 0);
/// `StrIndex` with `SIV_TRIM` always set (doubled delimiters collapse).
AnsiString StrTrimIndex(std::string_view S, int Index, AnsiChar Delimiter, bool Rest = false,
                        bool NoTrim = false, bool NoValueTrim = false);
/// The bytes from StartIndex to EndIndex inclusive (1-based, clamped to S);
/// empty when EndIndex < StartIndex.
AnsiString CopyIndex(std::string_view S, int StartIndex, int EndIndex);

// ---- Splitting and joining ------------------------------------------------

/// Splits S at every Delimiter into Arr, which is emptied first. An item
/// ends at each delimiter and at the end of S; a delimiter at the very end
/// adds no trailing empty item, one at the start adds a leading empty item.
/// With FTrim every item is trimmed and only non-empty ones are kept.
/// Returns false (Arr left empty) only for an empty S.
bool CreateStringPointer(std::string_view S, AnsiChar Delimiter, TAnsiStringArray& Arr, bool FTrim);
/// The same into a string list: an existing List is cleared; a null List is
/// created with `new` and handed back (the caller then owns it and deletes
/// it). Only `Add`, `Clear`, `GetCount` and `Get` of the list are used.
bool CreateStringPointer(std::string_view S, AnsiChar Delimiter,
                         AnsiStringsUnit::TAnsiStringList*& List, bool FTrim);
/// `CreateStringPointer` into a list (see there for ownership of a null List).
bool CreateStringList(std::string_view S, AnsiChar Delimiter,
                      AnsiStringsUnit::TAnsiStringList*& List, bool FTrim);
/// Every piece of S between delimiters, empty ones and a trailing empty one
/// included: "a||b|" gives "a", "", "b", ""; an empty S gives one empty
/// piece.
std::vector<std::string> SplitEvery(std::string_view S, char Delimiter);
/// The lines of a text file's content, split at LF with a CR before the LF
/// dropped; a final line break adds no empty line ("a\r\nb\n" gives "a",
/// "b"; an empty Text gives none). The views point into Text.
std::vector<std::string_view> TextLines(std::string_view Text);
/// `CreateStringPointer` into an array.
bool CreateStringArray(std::string_view S, AnsiChar Delimiter, TAnsiStringArray& Arr, bool FTrim);
/// Converts the UTF-16 S to the system code page, then splits that.
bool CreateStringArray(std::u16string_view S, AnsiChar Delimiter, TAnsiStringArray& Arr, bool FTrim);
/// Every item of List, each followed by Delimiter; with RemoveLast the final
/// Delimiter is cut off. Built in one allocation of the final size.
AnsiString GetListString(const AnsiStringsUnit::TAnsiStringList& List, std::string_view Delimiter,
                         bool RemoveLast);
/// The same over an array; an empty array gives an empty text.
AnsiString GetArrayString(const TAnsiStringArray& Arr, std::string_view Delimiter, bool RemoveLast);

// ---- Replacing and finding ------------------------------------------------

/// S with OldPattern replaced by NewPattern: the first occurrence, or all of
/// them with `rfReplaceAll`; `rfIgnoreCase` compares ASCII case-insensitively.
/// An empty OldPattern replaces nothing.
AnsiString StringReplaceEx(std::string_view S, std::string_view OldPattern,
                           std::string_view NewPattern, int Flags);
/// Line := `StringReplaceEx(Line, Item, Value, ...)` with replace-all when
/// All and ignore-case when not CaseSensitive.
void StrReplace(AnsiString& Line, std::string_view Item, std::string_view Value, bool CaseSensitive,
                bool All);
/// 1-based position of Str inside S where the whole match lies within
/// [FromIndex, ToIndex]; 0 when absent or either text is empty. FromIndex
/// below 1 counts as 1; ToIndex of 0 or less, or past the end, as the end of
/// S. CaseInsensitive compares ASCII case-insensitively. With WholeWord a
/// match is skipped when an ASCII letter or digit touches it (before it only
/// when it starts after FromIndex; after it only when it ends before ToIndex).
int StrIPos(std::string_view Str, std::string_view S, int FromIndex = 0, int ToIndex = 0,
            bool WholeWord = false, bool CaseInsensitive = true);
/// `StrIPos(Item, Value)` over the whole of Value, case-insensitive.
int StrPosI(std::string_view Item, std::string_view Value);
/// Backward twin of `StrIPos`: FromIndex is the upper end of the range (0 or
/// past the end of S = the end), ToIndex the lower end (below 1 = 1); the
/// highest start position in range whose match fits inside S. 0 when absent
/// or when the lower end lies above the upper end. WholeWord has no effect.
int StrIPosR(std::string_view Str, std::string_view S, int FromIndex = 0, int ToIndex = 0,
             bool WholeWord = false, bool CaseInsensitive = true);
/// Position of the last (possibly overlapping) occurrence of Str in S,
/// case-sensitive; 0 when absent.
int StrRPos(std::string_view Str, std::string_view S);
/// Last position of Ch at or before Start (0, or past the end, = the end of
/// S); 0 when absent or S is empty.
int RPos(AnsiChar Ch, std::string_view S, int Start = 0);
/// Position of the (N+1)-th Ch in S (N from 0); the position of the last Ch
/// when there are fewer; 0 when Ch does not occur or N is -1.
int CPos(AnsiChar Ch, std::string_view S, int N = 0);
/// True when one of the Delimiter-separated items of List (trimmed,
/// non-empty) occurs inside Item; a List without Delimiter is searched as a
/// whole. Unless CaseSensitive both are compared ASCII-lower-cased.
bool PosList(std::string_view List, std::string_view Item, bool CaseSensitive, bool WholeWord,
             AnsiChar Delimiter);
/// Number of occurrences of Ch in S.
int GetStringCharCount(std::string_view S, AnsiChar Ch);

// ---- Wildcards and names --------------------------------------------------

/// True when S holds "*" or "?".
bool ContainsWildcards(std::string_view S);
/// Without "*" or "?" in pattern: equality (CaseSensitive) or the system
/// locale's case-insensitive comparison. Otherwise `MatchPattern`; both texts
/// then end at their first zero byte, as zero-terminated texts do.
bool MatchStrings(std::string_view source, std::string_view pattern, bool CaseSensitive);
/// Wildcard match of the whole source: "*" matches any run (also empty), "?"
/// any one byte, other bytes must be equal (ASCII case-folded unless
/// CaseSensitive). No escapes, no classes. Runs in O(source x pattern) time
/// at worst, in constant stack space.
bool MatchPattern(std::string_view source, std::string_view pattern, bool CaseSensitive);
/// True when S equals a reserved device name (system locale, case-insensitive).
bool IsReservedName(std::string_view S);
/// Appends "@" to S when S is at most `MaxReservedNameLength` long and is a
/// reserved device name ("con" -> "con@"); otherwise S is unchanged.
void ReplaceReservedName(AnsiString& S);
/// Cuts Source into pieces of Len bytes (the last one shorter) and returns
/// Pre + piece + Post for each. With UTF8 a full piece is shortened so that
/// no UTF-8 sequence is split (unless that would leave it empty). With
/// DoReplaceReservedNames every piece passes `ReplaceReservedName`. An empty
/// Source gives an empty text; a Len below 1 makes Source one piece.
AnsiString PadString(std::string_view Source, std::string_view Pre, std::string_view Post, int Len,
                     bool UTF8, bool DoReplaceReservedNames);

// ---- Filling, trimming and tests ------------------------------------------

/// S padded on the left with Ch to Len bytes; a longer S is cut to its first
/// Len bytes only when Strip, else returned as is.
AnsiString FillStr(std::string_view S, int Len, AnsiChar Ch, bool Strip = false);
/// The same filling on the right.
AnsiString FillStrBehind(std::string_view S, int Len, AnsiChar Ch, bool Strip = false);
/// S without the members of FSet at both ends.
AnsiString TrimSet(std::string_view S, const TCharSet& FSet);
/// S without the members of FSet at its end.
AnsiString TrimRightSet(std::string_view S, const TCharSet& FSet);
/// `TrimSet` / `TrimRightSet` with `WhiteSpace`.
AnsiString TrimWS(std::string_view S);
AnsiString TrimRightWS(std::string_view S);
/// True when S holds a byte of 128 or more (`maAbove`), below 32 (`maBelow`)
/// or either (`maBoth`); false for an empty S.
bool AboveASCII(std::string_view S, TModeAscii Mode);
/// The same over the 16-bit units of a wide text.
bool AboveASCII(std::u16string_view S, TModeAscii Mode);
/// True when the Size bytes at Buf end with SubStr; false when Size is below
/// the length of SubStr. Compared like a bounded zero-terminated comparison
/// (a zero byte in both at the same place ends it as equal).
bool CheckString(std::string_view SubStr, const char* Buf, int64_t Size);
/// The same for the start of the buffer.
bool CheckStringStart(std::string_view SubStr, const char* Buf, int64_t Size);
/// True when the Separator-separated lists share an item (ASCII
/// case-insensitive, items trimmed); false when either is empty after a trim.
bool CompareStringItems(std::string_view StrA, std::string_view StrB, AnsiChar Separator);
/// Cuts S at the first Marker that is not doubled and returns the trimmed
/// text before it; each doubled marker ("##") is reduced to one on the way.
/// Without such a marker S (with its doubled markers reduced) is returned.
AnsiString GetCommentLine(std::string_view S, std::string_view Marker);
/// Strips comments from a configuration line: "// " to the end (unless Flags
/// bit 1; a line of exactly "//" becomes empty), "#" to the end (unless bit
/// 2), and a block from "/*" to the following "*/" (unless bit 4; the rest is
/// trimmed, and an unclosed "/*" removes the text from it to the end).
AnsiString CommentString(std::string_view S, int Flags);
/// ASCII A-Z to lower case; other characters unchanged.
AnsiChar DownCase(AnsiChar ch);
/// Last byte of S; #0 for an empty S.
AnsiChar LastChar(std::string_view S);
/// Pointer (into S) to the last whole character of S; the system code page
/// is single-byte, so this is the last byte. Null for an empty S.
const char* AnsiLastChar(std::string_view S);
/// True when S is empty or exactly ";".
bool EmptyOrColumn(std::string_view S);
/// The first Count bytes of S (all of S when shorter; empty for Count < 1).
AnsiString LeftString(std::string_view S, int Count);
/// The part of S before the first Separator; all of S without one.
AnsiString LeftString(std::string_view S, AnsiChar Separator);
/// The last Count bytes of S; all of S when Count exceeds its length.
AnsiString RightString(std::string_view S, int Count);
/// Count bytes of S from position From (1-based, clamped).
AnsiString MidString(std::string_view S, int From, int Count);
/// True when S begins with F; false when F is empty or longer than S.
bool LeftStringCompare(std::string_view S, std::string_view F);
/// S when it is at least 2 bytes long and starts with "<" and ends with ">";
/// otherwise "<" + S + ">".
AnsiString Bracketed(std::string_view S);

// ---- UTF-8 and UTF-16 ----------------------------------------------------

/// The last position at or before Len (Len past the end = the end) where S
/// can be cut without splitting a UTF-8 sequence; 0 when none or Len < 1.
int GetUTF8SplitIndex(std::string_view S, int Len);
/// Cuts S after `GetUTF8SplitIndex(S, Length(S))` (an incomplete sequence at
/// the end goes); S becomes empty when that index is 0.
void StripInvalidUTF8EndProc(AnsiString& S);
/// Function form of `StripInvalidUTF8EndProc`.
AnsiString StripInvalidUTF8End(std::string_view S);
/// Decodes UTF-8 to UTF-16 without checking continuation bytes: one-, two-
/// and three-byte forms give one unit, four-byte forms a surrogate pair. An
/// incomplete sequence at the end gives nothing; never reads past the end.
WideString UTF8ToWideString(std::string_view S);
/// UTF-16 to UTF-8 (surrogate pairs to four-byte forms, lone ones to U+FFFD).
AnsiString WideStringToUTF8(std::u16string_view S);
/// The bytes of Str read as 16-bit units, two each, low byte first (high
/// byte first with Swap); an odd last byte is ignored.
WideString AnsiStringToWideString(std::string_view Str, bool Swap);
/// The reverse: two bytes per unit, low byte first (high first with Swap).
AnsiString WideStringToAnsiString(std::u16string_view WS, bool Swap);
/// Repairs Input in place: every byte that does not start a well-formed
/// UTF-8 sequence (U+FFFE and U+FFFF refused too) is overwritten with
/// Replace; with StripNonPrintable so are bytes 00-20 other than LF and CR.
/// The length never changes.
void UTF8BadReplaceProc(AnsiString& Input, AnsiChar Replace, bool StripNonPrintable);
/// Function form of `UTF8BadReplaceProc`.
AnsiString UTF8BadReplace(std::string_view Input, AnsiChar Replace, bool StripNonPrintable);
/// True when every byte of S belongs to a well-formed UTF-8 sequence (as
/// `UTF8BadReplaceProc` judges, control characters allowed). Pure ASCII is
/// checked eight bytes at a time.
bool IsValidUTF8(std::string_view S);
/// Text that should be UTF-8: S unchanged when it is valid UTF-8, otherwise
/// S read whole in the system code page (`rtl::AnsiToUTF8`), which maps every
/// byte, so nothing is lost and the result is valid UTF-8.
void UTF8OrAnsiProc(AnsiString& S);
/// Repairs Input so that it is valid UTF-8 without losing a byte: every
/// well-formed sequence stays and every other byte is read as a character of
/// the system code page.
void UTF8BadAnsiProc(AnsiString& Input);
/// UTF-8 lower-cased with the Unicode lower-casing; LocaleOptions has no effect.
AnsiString LowerCaseUTF8(std::string_view S, int LocaleOptions = 0);
/// ASCII lower-casing of a text used as a path key.
AnsiString LowerCaseOnWindows(std::string_view S);

// ---- CSV and quoting ------------------------------------------------------

/// Str with every '"' doubled, then wrapped in '"' when it holds Separator,
/// a comma, a '"', CR or LF.
AnsiString EscapeCSV(std::string_view Str, AnsiChar Separator);
/// The text between the quotes when S is at least 2 long and starts and ends
/// with '"' (inner doubled quotes left as they are); otherwise S.
AnsiString StripSpeech(std::string_view S);

// ---- Numbers as text ------------------------------------------------------

/// Decimal text, "-" for negative values. The extra overloads only settle
/// C++ overload resolution for the other integer types.
AnsiString IntToStr(int32_t Value);
AnsiString IntToStr(int64_t Value);
AnsiString IntToStr(uint64_t Value);
AnsiString IntToStr(uint32_t Value);
AnsiString IntToStr(long long Value);
AnsiString IntToStr(unsigned long long Value);
/// Same as `IntToStr`.
AnsiString IntToStrA(int32_t Value);
AnsiString IntToStrA(int64_t Value);
/// Upper-case hexadecimal of the 32-bit Value (negative values as their
/// 32-bit two's complement), zero-filled to at least Digits digits.
AnsiString IntToHex(int32_t Value, int Digits);

// ---- Formatting -----------------------------------------------------------

/// `rtl::Format(FormatParam, Args)`, never raising. When that fails, logs
/// "Invalid variable in strings.dat -" + the error + FormatParam through
/// `ErrorLogUnit::ErrorLog` and tries once more with the format text taken
/// through UTF-16 and back to the system code page (our run time has one
/// `Format`, so this second try mostly fails the same way); when that fails
/// too, returns FormatParam unchanged.
AnsiString SafeFormat(std::string_view FormatParam, rtl::TVarRecs Args);
/// The run-time date/time formatting of DateTime with the pattern Format.
AnsiString AnsiFormatDateTime(std::string_view Format, rtl::TDateTime DateTime);
/// Writes the time of day of Now_ as "hh:nn:ss" into pS[0..7] and, with
/// Detailed, ":" and the milliseconds into pS[8..11]. No terminating zero;
/// the caller supplies 8 (12 with Detailed) bytes. Allocates nothing. Writes
/// nothing once `Finalized` is set or when pS is null.
void QuickFormatDateTime(char* pS, rtl::TDateTime Now_, bool Detailed);

/// The two-digit forms of 0..99 and the three-digit forms of 0..999,
/// indexed by value (constant tables, no terminating zero).
extern const std::array<std::array<char, 2>, 100> Numbers2;
extern const std::array<std::array<char, 3>, 1000> Numbers3;

/// False until `Finalize` runs; then `QuickFormatDateTime` writes nothing.
extern std::atomic<bool> Finalized;

/// Start-up of the module: only counts its calls (the tables are constant).
void Initialize();
/// Close-down: runs once (later calls do nothing) and sets `Finalized`.
void Finalize();

}  // namespace StringUnit
