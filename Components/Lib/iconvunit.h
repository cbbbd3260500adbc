#pragma once
// iconvunit: converts 8-bit strings between character sets (a mail's declared
// charset to UTF-8, an XML declaration's encoding to UTF-8, a web page's
// charset to UTF-8) through the C library's iconv, bound at run time on first
// use. Charset names are taken as callers find them in headers and documents;
// a small alias table maps names the converter does not know, or knows
// differently, to names it does. When the library is missing or a conversion
// fails, the text comes back unchanged; no routine here raises.
//
// On this platform the converter is glibc's: the library candidates of the
// mail server ("libiconv.dll", "libiconv2.dll", "iconv.dll") are all served
// by "libc.so.6", which exports the entry points without the "lib" prefix.

#include <string>
#include <string_view>
#include <vector>

namespace iconvunit {

using AnsiString = std::string;

/// Longest charset name (suffixes such as "//ignore" included) handed to the
/// converter; a longer name, or one holding a NUL byte, is treated as a name
/// the converter does not know.
inline constexpr std::size_t kMaxCharsetNameLength = 64;
/// Longest charset name written into a log line.
inline constexpr std::size_t kMaxLoggedNameLength = 64;

/// Folder tried first when loading (empty unless a host sets it; joined to
/// the library name as it is, so it ends with "/").
extern AnsiString BaseSearchPath;

/// The libraries tried in order by `iconv_init_library`, each first as
/// BaseSearchPath + name (when BaseSearchPath is not empty), then by the
/// normal library search. Default: {"libc.so.6"}. A host (or a test) may
/// replace the list before the first conversion.
extern std::vector<AnsiString> LibraryNames;

/// Loads a library of `LibraryNames` and binds the entry points. True when a
/// library is loaded (now or earlier). When none loads, or none exports the
/// open, conversion and close entry points (with or without the "lib"
/// prefix), logs "Cannot load one of libraries:
/// libiconv.dll/libiconv2.dll/iconv.dll" through `ErrorLogUnit::ErrorLog` and
/// returns false; the next conversion tries again. A loaded library stays
/// loaded for the life of the process.
bool iconv_init_library();

/// Binds the entry points of the loaded library whose names are pref +
/// "iconv_open", pref + "iconv_close", pref + "iconv", pref + "iconvctl",
/// pref + "iconvlist", pref + "iconv_set_relocation_prefix", and the variable
/// "_" + pref + "iconv_version" (missing ones become null). Does nothing when
/// no library is loaded.
void ProcAddr(std::string_view pref);

/// Lower-cases charset (ASCII) and maps aliases: gb2312, gb18030, x-gbk ->
/// gbk; unicode -> ucs-2le; ks_c_5601-1987 -> euc-kr; 8859-1 -> iso-8859-1;
/// big5 -> big5-hkscs; and the MIME names the converter knows under
/// another name only: the UTF-7 names of the Unicode consortium
/// (unicode-1-1-utf-7, x-unicode-2-0-utf-7, csunicode11utf7 ...) -> utf-7,
/// the "x-" forms of code pages (x-sjis, x-euc-jp, x-mac-roman, x-cp1250
/// ...), the "-i"/"-e" forms of iso-8859-6 and -8. Other names are only
/// lower-cased.
void checkcharset(AnsiString& charset);

/// data converted from charset from_ to charset to_ (both normalised with
/// `checkcharset`). to_ may carry the suffixes "//ignore" (characters that
/// cannot be converted, and bytes invalid in the source, are dropped) and
/// "//translit". Returns data unchanged when the library cannot be loaded
/// (logging "iconv could not be initialized" once per process), when the
/// pair is not supported (logging "iconv could not init conversion from '%s'
/// to '%s'" unless the same pair failed last time), and when the conversion
/// meets an invalid or incomplete sequence (an incomplete one at the end also
/// with "//ignore"). Output of any length is produced. Never raises.
AnsiString iconv(std::string_view from_, std::string_view to_, std::string_view data);
/// data = iconv(from_, to_, data); Latin-1 to UTF-8 is written in data's own
/// room when it holds the longer text.
void iconvInPlace(std::string_view from_, std::string_view to_, AnsiString& data);

/// Start-up and close-down of the module: the close-down clears
/// BaseSearchPath and the two log guards (the library stays loaded).
void InitIconvUnit();
void DoneIconvUnit();

}  // namespace iconvunit
