#pragma once
// MimeUnit: the library's MIME text toolkit. This header holds the text
// coders: body line coders (Base64, uuencode, quoted-printable, 7bit),
// quoted-printable per RFC 2045 (with the deviations noted below), the
// wrapping of quoted-printable text into lines, RFC 2047 encoded words in
// both directions with charset conversion to UTF-8, RFC 2231 extended values
// turned into encoded words, percent-encoding for URLs and form data, the
// clean-up of e-mail address texts, the recognition of uuencode "begin"
// lines, and the host part of a URL found in a text.
//
// All texts are 8-bit strings; positions are 1-based byte positions.
// Hexadecimal digits produced here are upper-case unless a routine says
// otherwise. To trim means removing bytes of code 32 and below at both ends.
// No routine here raises for bad input: malformed escapes are copied through,
// an unsupported charset leaves the bytes unconverted.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace MimeUnit {

using AnsiString = std::string;

/// Body encodings of a MIME part.
enum TMIMEEncoding : uint8_t { meBase64 = 0, meUuencode = 1, me7bit = 2, meQuoted = 3 };

/// Result form of `DecodeMIMELine`: UTF-8; 8-bit text in the system code
/// page (made through a wide string); no charset conversion at all.
enum TDecodeMode : uint8_t { dmUTF8 = 0, dmWideString = 1, dmNone = 2 };

/// Encoded words `DecodeMIMELine` decodes in one header text; the text after
/// the last of them stays raw.
inline constexpr int kMaxEncodedWords = 10000;
/// Bytes an e-mail address text keeps in `RemoveEmailInvalidChars` (the
/// capacity of the address field of the stored records).
inline constexpr std::size_t kMaxEmailLength = 255;

/// The e-mail character table: true exactly for the bytes an address may
/// keep: ASCII letters and digits, "." "@" and ! # $ % & ' * + - / = ? ^ _
/// ` { | } ~. False for control bytes, space, the double quote,
/// ( ) , : ; < > [ \ ] and every byte of 128 and above.
extern const std::array<bool, 256> EmailChars;

// ---- Body line coders -----------------------------------------------------

/// meBase64: Base64 decoded; meUuencode: the uuencode alphabet decoded (both
/// skip characters outside their alphabet); me7bit: Inp + CR LF; meQuoted:
/// `DecodeQuoted(Inp, false)`.
AnsiString DecodeLine(TMIMEEncoding Mode, std::string_view Inp);
/// meBase64: S padded on the right with blanks to a multiple of 3 bytes,
/// then Base64 without line breaks (so a line never ends in "="); meQuoted:
/// `EncodeQuoted(S, false, false, false)`; other modes: S unchanged.
AnsiString EncodeLine(TMIMEEncoding Mode, std::string_view S);

// ---- Quoted-printable -----------------------------------------------------

/// Encodes "=", "?", control bytes (tab included; CR and LF unless
/// KeepLines) and bytes of 128 and above as "=" + two hex digits (lower case
/// with Lower). With MIME (the Q form of RFC 2047) "_" is encoded as well and
/// a blank becomes "_"; without it "_", blank and DEL (127) stay. Trailing
/// blanks get no special treatment and no line length is enforced.
AnsiString EncodeQuoted(std::string_view S, bool MIME = false, bool KeepLines = false,
                        bool Lower = false);
/// Decodes quoted-printable text S + CR LF, so the result ends in CR LF
/// unless S ends in a soft line break "=". "=" CR LF, "=" LF and "=" CR are
/// soft line breaks (removed); "=" + blank becomes CR LF + blank; "=" + two
/// ASCII letters or digits becomes the byte they give (a letter that is not
/// a hex digit counts 0, so "=G1" is 0x01); any other "=" stays. The text is
/// worked from its end, so a decoded byte can complete an escape begun
/// before it ("=4=41" gives "J"). With MIME "_" and decoded NUL bytes become
/// blanks.
AnsiString DecodeQuoted(std::string_view S, bool MIME = false);
/// Cuts encoded text into pieces of up to 76 bytes joined by the soft line
/// break "=" CR LF (a continued line is 77 bytes before CR LF); an escape
/// "=XX" is never cut and the last piece gets no break. With DoubleDot a "."
/// that begins an output line is doubled (the piece then holds one byte
/// less, but always at least one). Empty in, empty out.
AnsiString WrapQuotedLine(std::string_view S, bool DoubleDot = false);

// ---- Encoded words (RFC 2047) ---------------------------------------------

/// One encoded word "=?" Charset "?" letter "?" text "?=" (empty Charset =
/// "utf-8"): meBase64 letter B and Base64 of S; meQuoted letter Q and
/// `EncodeQuoted(S, true)`; other encodings an empty letter and S unchanged.
/// The word is never split, whatever its length.
AnsiString EncodeMIMELine(std::string_view S, std::string_view Charset = {},
                          TMIMEEncoding Encoding = meQuoted);
/// FHeader unchanged when it holds no byte of 128 or above; otherwise the
/// whole text as one `EncodeMIMELine` word. No folding.
AnsiString EncodeHeader(std::string_view FHeader, std::string_view Charset = {},
                        TMIMEEncoding Encoding = meQuoted);
/// Decodes every encoded word of a header text (trailing blanks, tabs, CR
/// and LF removed first). Q words are decoded with `DecodeQuoted(.., true)`
/// and lose trailing blanks and control bytes; B words are Base64; other
/// methods stay undecoded. Unless DecodeMode is dmNone, a word with a charset
/// is converted from it to UTF-8 (bytes the charset cannot hold are
/// dropped; an unsupported charset leaves them as they are), and with
/// dmWideString then to the system code page. A single blank or CR LF blank
/// between two words is dropped; other text between words stays. A word
/// without its closing "?=", or with a third "?" not followed by "=", ends
/// the decoding and stays raw, as does the text after `kMaxEncodedWords`
/// words. With StrictDecode the raw text after the last word, when it holds
/// 8-bit bytes, is converted from SCharset to UTF-8. With dmUTF8 every byte
/// that is not part of valid UTF-8 becomes a blank at the end.
AnsiString DecodeMIMELine(std::string_view S, TDecodeMode DecodeMode = dmUTF8,
                          bool StrictDecode = false, std::string_view SCharset = {});
/// An RFC 2231 extended value charset'language'value (recognised by an
/// apostrophe) as one Q encoded word: the value (item 2 of the text split at
/// "'", trimmed) is percent-decoded with "+" as blank and encoded with the
/// charset (item 0, trimmed; empty = "utf-8"); the language is dropped. A
/// text without an apostrophe is returned unchanged.
AnsiString ConvertRFC2231AttributeToMIME(std::string_view Str);

// ---- URL encoding ---------------------------------------------------------

/// Keeps - . / 0-9 A-Z _ a-z; with SpacePlus a blank becomes "+"; every
/// other byte becomes "%" + two upper-case hex digits ("~" and ":" too).
AnsiString URLEncode(std::string_view S, bool SpacePlus = false);
/// As `URLEncode` without SpacePlus, but "/" is encoded too ("a/b" gives
/// "a%2Fb").
AnsiString URLEncodePath(std::string_view S);
/// S is UTF-8 (bytes that are not valid UTF-8 count as U+FFFD); each UTF-16
/// unit above 127 becomes "%u" + four upper-case hex digits; a unit of 127
/// or less stays when it is one of - . / 0-9 A-Z _ a-z, otherwise "%" + two
/// hex digits.
AnsiString URLEncodeUnicode(std::string_view S);
/// Undoes "%" + two hex digits (a byte) and "%u" + four hex digits (a UTF-16
/// unit, appended as UTF-8; a high unit directly followed by an escaped low
/// unit gives the four-byte form of the pair), and "+" as blank unless
/// NoPlus. A "%" without a valid escape is copied; a "%u" with fewer than
/// four bytes after the "u" loses its "%" and keeps the rest. No check that
/// the result is valid UTF-8. Never reads past S.
AnsiString URLDecode(std::string_view S, bool NoPlus = false);

// ---- Addresses ------------------------------------------------------------

/// Removes parenthesised comments: repeatedly the text from the first "("
/// through the first ")" (a "(" with no ")" anywhere after it goes with the
/// byte after it; the removal ends when the first ")" stands before the
/// first "("). Nested comments are not matched: "a (b (c) d) e" gives
/// "a  d) e". With SpacesRemove and a blank present, every blank is removed
/// and the text trimmed.
AnsiString RemoveRoundBrackets(std::string_view Value, bool SpacesRemove = false);
/// The bytes of Value (its first `kMaxEmailLength`) that are not NUL and
/// occur in IgnoredChars or are marked in `EmailChars`, in order.
AnsiString RemoveEmailInvalidChars(std::string_view Value, std::string_view IgnoredChars = {});
/// The bare address of an address text: the trimmed text between the last
/// "<" and the last ">" when the text holds "<" (empty when no ">" follows);
/// otherwise, with RoundCheck and a "(" or blank present,
/// `RemoveRoundBrackets(text, true)`. Then a single trailing "." is removed;
/// with RemInvalChars `RemoveEmailInvalidChars(text, IgnoredChars)`; unless
/// NoBrackets the result is "<" + text + ">" (an empty address gives "<>").
/// It does not test for an at sign nor change letter case.
AnsiString ValidateEmail(std::string_view Value, bool NoBrackets = false, bool RoundCheck = false,
                         bool RemInvalChars = false, std::string_view IgnoredChars = {});

// ---- Uuencode ---------------------------------------------------------------

/// True when Str (its first 255 bytes), lower-cased, begins with "begin ",
/// is at least 11 bytes long, its second blank-separated item is exactly
/// three octal digits and its third item (trimmed) is not empty; Name then
/// holds that item (cut at a blank). When the mode item is not three octal
/// digits the result is false and Name holds the mode item; when the text is
/// no "begin" line Name is left as it was.
bool GetUuencodeString(std::string_view Str, AnsiString& Name);

// ---- URLs -------------------------------------------------------------------

/// Finds a URL in S. Method is the scheme prefix ("http://" when empty),
/// searched case-insensitively unless StartIndex (1-based, > 0) gives its
/// position. From just after the scheme the scan stops, without Complete,
/// at a blank, a double quote or "/" (scheme and host[:port] only); with
/// Complete at LF, a blank, a double quote or "<". Returns the text from the
/// scheme to the byte before the stop (or the end), trimmed and
/// percent-decoded with "+" as blank. pEndIndex, when given, receives the
/// position of the last byte taken (StartIndex when no scheme was found;
/// the result is then empty).
AnsiString GetURLServer(std::string_view S, std::string_view Method = {}, int StartIndex = 0,
                        bool Complete = false, int* pEndIndex = nullptr);

}  // namespace MimeUnit
