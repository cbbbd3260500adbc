#pragma once
// RegEx: regular expressions through an outside library loaded at run time
// on first use ("regex.so", four entry points: "recomp", "regexec",
// "regexec_ex", "regfree"). Wraps the entry points and offers a yes/no
// search and a replacement with "$n" group references. When the library
// cannot be loaded every operation answers "no match" and texts stay as they
// are; each use tries the load again and reports "Cannot load library: "
// with the name through the error log.
//
// The flag values are the library's: 1 caseless, 2 newline-sensitive, 256
// extended syntax (without it the basic syntax).

#include <cstdint>
#include <string>
#include <string_view>

namespace RegEx {

using AnsiString = std::string;

/// A compiled pattern of the library; 0 = none.
using TRegExHandle = int32_t;

/// The library's default name. `InitRegExLib("")` uses the environment
/// variable ZANDREL_REGEX_LIB when it is set and not empty, else this name.
inline constexpr std::string_view DefaultRegExLibrary = "regex.so";
/// Room for group offsets that `regexreplace` provides (pairs).
inline constexpr int32_t ReplaceVectorPairs = 32;

/// Folder tried second when loading (empty unless a host sets it; ends with
/// "/" or is joined as it is).
extern AnsiString BaseSearchPath;

/// Loads and binds the library unless it is loaded: Path (empty = the default
/// above; "X.dll" is looked for as "X.so") by the normal search (the
/// program's folder, then the system's), then BaseSearchPath + Path. True
/// when "recomp", "regexec" and "regfree" were found ("regexec_ex" is
/// optional); otherwise the library is released, "Cannot load library: " +
/// the name is logged and the result is false. Not guarded against two
/// threads loading at the same moment (both loads succeed; one stays).
bool InitRegExLib(std::string_view Path = {});
/// Releases the library when loaded.
void DoneRegExLib();

/// Compiles Pattern; 0 when the library is not usable or rejects it.
TRegExHandle regcomp(std::string_view Pattern, int32_t Flags);
/// The library's match result (1 or more on a match); 0 when not usable.
int32_t regexec(TRegExHandle PatternHandle, std::string_view Str);
/// Matches from byte offset Pos and fills up to VecSize (start, end) pairs
/// into Vector (2 * VecSize integers; end exclusive; pair 0 the whole match;
/// -1 for a group that took no part). Returns the number of pairs filled (1
/// or more on a match); 0 when there is no match or the library is not usable
/// or exports no "regexec_ex".
int32_t regexec_ex(TRegExHandle PatternHandle, std::string_view Str, int32_t Pos, int32_t* Vector,
                   int32_t VecSize);
/// Frees the pattern when the library is loaded.
void regfree(TRegExHandle PatternHandle);

/// True when Pattern matches anywhere in Source; false when it does not, the
/// pattern is rejected or the library is not usable.
bool regexsearch(std::string_view Pattern, std::string_view Source, int32_t Flags);
/// Without a match (or a usable library, or a valid pattern): Source. When
/// Replace holds no "$": Source with its first match replaced by Replace.
/// Otherwise Replace itself, in which for each group n (0 = the whole match)
/// the first "$n" is replaced by the group's text (so with ten or more
/// groups "$1" is found inside "$10" first); the rest of Source is dropped.
AnsiString regexreplace(std::string_view Pattern, std::string_view Source, std::string_view Replace,
                        int32_t Flags);

/// Close-down of the module: `DoneRegExLib` and an empty BaseSearchPath.
void DoneRegExUnit();

}  // namespace RegEx
