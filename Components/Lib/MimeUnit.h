#pragma once
// MimeUnit: the library's MIME text toolkit. This header holds the text
// coders: body line coders (Base64, uuencode, quoted-printable, 7bit),
// quoted-printable per RFC 2045 (with the deviations noted below), the
// wrapping of quoted-printable text into lines, RFC 2047 encoded words in
// both directions with charset conversion to UTF-8, RFC 2231 extended values
// turned into encoded words, percent-encoding for URLs and form data, the
// clean-up of e-mail address texts, the recognition of uuencode "begin"
// lines, and the host part of a URL found in a text. It also reads and
// rewrites the header block of messages kept in files or strings
// (MimeUnitHeaders.cpp), writes and parses RFC 822 dates with the
// machine's time zone (MimeUnitDates.cpp), and walks the parts of a
// message file to extract its body text (MimeUnitMultipart.cpp).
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

namespace rtl {
struct TTextRec;
}
namespace AnsiStringsUnit {
class TAnsiStringList;
}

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

/// meBase64: Base64 decoded (characters outside the alphabet skipped);
/// meUuencode: one data line of a uuencoded body (`UUDecodeLine`); me7bit:
/// Inp + CR LF; meQuoted: `DecodeQuoted(Inp, false)`.
AnsiString DecodeLine(TMIMEEncoding Mode, std::string_view Inp);
/// The body encoding a Content-Transfer-Encoding value names (given in
/// lower case): "base64", "quoted-printable", "uuencode" or "x-uuencode";
/// anything else is me7bit (taken as it stands).
TMIMEEncoding TransferEncodingFromName(std::string_view Name);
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
/// A text of lines (ended by LF or CR LF) as the body of a
/// quoted-printable part: each line encoded (`EncodeQuoted`), a blank that
/// ends it written "=20", wrapped (`WrapQuotedLine` with DoubleDot) and
/// ended with CR LF. Empty in, empty out.
AnsiString EncodeQuotedLines(std::string_view Text, bool DoubleDot = false);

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
/// is converted from it to UTF-8 (`CharsetTextToUTF8`: bytes the charset
/// cannot hold, or of an unsupported charset, and the stray bytes of a word
/// labelled UTF-8, keep their well-formed UTF-8 and are otherwise read in
/// the system code page), and with dmWideString then to the system
/// code page. A single blank or CR LF blank
/// between two words is dropped; other text between words stays. A word
/// without its closing "?=", or with a third "?" not followed by "=", ends
/// the decoding and stays raw, as does the text after `kMaxEncodedWords`
/// words. With StrictDecode the raw text after the last word, when it holds
/// 8-bit bytes, is converted from SCharset to UTF-8. With dmUTF8 every byte
/// of the result that is not part of valid UTF-8 (raw 8-bit text of the
/// header) is read in the system code page at the end, so the result is
/// valid UTF-8 and no byte is lost.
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

/// One data line of a uuencoded body, decoded as POSIX uudecode does: the
/// first character gives the number of bytes the line holds (0 to 63), each
/// following group of four characters gives three bytes, every character
/// standing for its code minus 32, modulo 64 (so "`" and the blank are 0).
/// Characters missing at the end of a short line count as 0; those beyond
/// the count are ignored. Empty for an empty line.
AnsiString UUDecodeLine(std::string_view Inp);

/// A uuencoded body decoded line by line (lines without their line break):
/// lines before the "begin" line (`GetUuencodeString`) and that line give
/// nothing, the data lines their bytes (`UUDecodeLine`), and the "end" line
/// (trimmed) and everything after it nothing.
class TUUDecoder {
 public:
  AnsiString Line(std::string_view S);
  bool Ended() const noexcept { return FState == stEnded; }

 private:
  enum TState : uint8_t { stBeforeBegin, stData, stEnded };
  TState FState = stBeforeBegin;
};

/// The bytes of a whole uuencoded text (lines ended by LF or CR LF), read
/// with `TUUDecoder`.
AnsiString UUDecode(std::string_view Text);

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

// ---- Address lists, URLs, parameter lists and text conversions ------------------
//
// Address-list header values (To, Cc) split into addresses and display
// names and built again, the domain and local part of an address, small URL
// and query-string routines, one field of an HTTP or SIP header block, HTML
// and RTF bodies as plain text, and the quoted-string escaping of IMAP
// (MimeUnitAddress.cpp, MimeUnitText.cpp).

/// Splits the address list FHeader and appends, for each entry, its address
/// text to Emails and its display name to Names (either may be null; the
/// lists are not cleared). Entries are separated by "," or ";" outside
/// double quotes (a quote preceded by a backslash does not toggle, one at
/// the start always does); a separator at the very end adds no entry, an
/// empty entry elsewhere gives an empty name and address. With MIMEDecode an
/// entry is first decoded with `DecodeMIMELine` (to UTF-8). An entry holding
/// "<" has as name the trimmed text before its last "<" and as address text
/// everything from that "<" on (what follows ">" included); otherwise the
/// name is empty and the address text is the trimmed entry. With StripQuotes
/// a name that begins with a double quote loses its first and last byte,
/// and every backslash escape in a name is undone. With Validate the address
/// text becomes `ValidateEmail(text)` (with brackets).
void ParseToHeader(std::string_view FHeader, AnsiStringsUnit::TAnsiStringList* Emails,
                   AnsiStringsUnit::TAnsiStringList* Names, bool StripQuotes = false, bool Validate = false,
                   bool MIMEDecode = false);
/// Email = `ValidateEmail(SEmail, true)` over the whole text (with several
/// addresses the one in the last angle brackets); Name = the display name of
/// the first entry of `ParseToHeader(SEmail, .., StripQuotes)`, or empty.
void ParseEmailComponents(std::string_view SEmail, AnsiString& Email, AnsiString& Name, bool StripQuotes = false);
/// With a non-empty Name: Name as a quoted string (each backslash and double
/// quote escaped with a backslash, so the name cannot end the quotes and add
/// addresses), a blank and `ValidateEmail(Email)` in angle brackets;
/// without a name `ValidateEmail(Email, NoBrackets)` alone. Every run of
/// line-break bytes (CR, LF, with the blanks and tabs around them) in the
/// result becomes one folding CR LF + blank, so no text can start a header
/// line of its own.
AnsiString CreateToHeader(std::string_view Name, std::string_view Email, bool NoBrackets = false);
/// For each entry of `ParseToHeader(FHeader)`: its trimmed name, a blank and
/// `ValidateEmail(address, false, false, true)`, joined by Separator (an
/// entry without a name thus starts with a blank). Empty for no entries.
AnsiString NormalizeRecipientHeader(std::string_view FHeader, std::string_view Separator);
/// FHeader unchanged when it holds no byte of 128 or above and no ";".
/// Otherwise each entry of `ParseToHeader(FHeader)` becomes
/// `EncodeHeader(name, Charset, Encoding)` + blank +
/// `ValidateEmail(address, false, false, true, IgnoredChars)`, trimmed, and
/// the entries are joined by ", ". A name given in quotes keeps them.
AnsiString EncodeRecipientHeader(std::string_view FHeader, TMIMEEncoding Encoding = meQuoted,
                                 std::string_view Charset = {}, std::string_view IgnoredChars = {});
/// The lower-cased text after the first "@" of the bare address
/// (`ValidateEmail(Recipient, true)`); empty without "@".
AnsiString ExtractDomain(std::string_view Recipient);
/// The text before the first "@" of the bare address, case kept; the whole
/// bare address without "@".
AnsiString ExtractAlias(std::string_view Recipient);

/// Host and port of URL: the text after the first "://" (or from the start)
/// up to the next "/" (or the end), case kept.
AnsiString GetDomainFromURL(std::string_view URL);
/// Resolves "../" steps (or, when none is left, "..\" steps), one at a time
/// from the first: the three bytes are deleted and, when a "/" ends the
/// path item before them, that item goes too ("/a/b/../c" gives "/a/c",
/// "/a/../c" gives "/c", "a/../b" gives "b"); a step with no item before it
/// is simply dropped ("../x" gives "x", "/../x" gives "/x").
AnsiString ExpandRelativePath(std::string_view Path);
/// Removes repeated parameters of an "&"-separated list: the last
/// occurrence of each name (text before "=", trimmed, compared without
/// regard to ASCII case) is kept, and the kept items come out in reverse
/// order ("a=1&b=2&a=3" gives "a=3&b=2"). A trailing "&" adds no item.
AnsiString CanonizeURI(std::string_view Value);
/// Reads, replaces, removes or adds the parameter Item of the
/// Separator-separated list of name=value pairs Value. Item is looked for
/// as Separator + Item + "=" (case-sensitive unless CaseInsensitive), and
/// only when that is missing at the very start (any letter case). Without
/// Replace: the value (up to the next Separator) percent-decoded with "+" as
/// blank, or empty when absent. With Replace: the new list, in which a
/// non-empty NewVal replaces the value (`URLEncodePath`), an empty NewVal
/// removes the separator, name and value (at the start, the separator that
/// followed stays), and a missing Item is appended as Item=NewVal (after a
/// Separator unless Value is empty or ends in one). When Value and NewVal
/// are both empty the result is empty and bFound untouched; otherwise
/// bFound, when given, tells whether Item was found.
AnsiString GetURIValueString(std::string_view Item, std::string_view Value, char Separator = '&',
                             bool Replace = false, std::string_view NewVal = {}, bool CaseInsensitive = false,
                             bool* bFound = nullptr);
/// The value of a field of an HTTP or SIP header block. S is the field name
/// with its colon and blank ("Content-Length: "), found without regard to
/// ASCII case at the start of FData (when FData is longer than S) or after
/// an LF, whichever comes first. The value is the text after S up to the
/// next LF, trimmed; empty when the field is absent or no LF follows it.
AnsiString GetHTTPParam(std::string_view FData, std::string_view S);

/// Plain text of an HTML body: CR LF pairs removed; "<br>", "<br/>" and
/// "</tr>" (any case) become CR LF and "&nbsp;" a blank; all tags removed
/// (`XMLUnit::RemoveXMLTags` with BRSpace); with a Charset the text is
/// converted from it to UTF-8 (`CharsetTextToUTF8`); entities
/// decoded (`XMLUnit::DecodeHTMLEntities`); every run of blanks becomes one
/// blank. Empty in, empty out.
AnsiString ConvertHTMLToText(std::string_view HTML, std::string_view Charset);
/// Text in Charset as UTF-8 (iconv). No byte is lost: text labelled UTF-8
/// keeps its well-formed sequences and has each stray byte read in the
/// system code page; text in another charset that the charset cannot hold
/// (8-bit bytes under us-ascii, an unknown charset) is converted line by
/// line, and a line that does not convert is read the same way as UTF-8.
AnsiString CharsetTextToUTF8(std::string_view Charset, std::string_view Data);
/// Plain UTF-8 text of an RTF document; a text that does not begin with
/// "{\rtf1" comes back unchanged. CR LF pairs are removed, then the text is
/// cut into tokens at each backslash, "{" and "}"; a token followed by one
/// of those three gives: "par" a CR LF; "'hh" the character U+00hh and the
/// text after it; "uN" (N decimal, optionally negative as RTF writes units
/// above 32767) not followed by a blank the UTF-16 unit N, its one fallback
/// byte dropped (or, when none is in the token, a "'hh" escape right after
/// it) and any text after that kept; a control word with a blank the text
/// after its first blank ("par" + text: CR LF and the text after the fifth
/// byte); entries ending in ";", "HYPERLINK" and other control words
/// nothing. In a document cut short before its closing brace the text
/// after the last delimiter is read as a last token, so its last words are
/// kept. Text bytes are read in the system code page.
AnsiString Rtf2Txt(std::string_view Value);
/// S with each backslash doubled and each double quote preceded by a
/// backslash; with EncloseInSpeech between double quotes (an IMAP quoted
/// string).
AnsiString IMAPEscapeSpeech(std::string_view S, bool EncloseInSpeech = false);


// ---- Header fields in files and strings --------------------------------------
//
// A message file is its header lines, an empty line and the body. Field
// names are compared without regard to ASCII case; lines this module writes
// end in CR LF. The rewriting routines never change the message itself:
// they write a new file and leave renaming to the caller.

/// Which occurrences `GetFileHeaderExtString` returns: the first; the last;
/// every one with its field name and line breaks as in the source, each
/// followed by the byte 0xFF; their number in decimal; every value joined
/// with nothing between them.
enum TFileHeaderString : uint8_t { fhsNormal = 0, fhsLast = 1, fhsAll = 2, fhsCount = 3, fhsAllValue = 4 };

/// The MIME fields of one entity as `GetMIMEHeaders` found them:
/// `ContentType` is the whole unfolded Content-Type line (name included),
/// the other two the trimmed values of Content-Disposition and Content-ID.
struct TMIMEHeaderParams {
  AnsiString ContentType;
  AnsiString ContentDisposition;
  AnsiString ContentID;
};

/// A header block is read up to its empty line but never beyond this many
/// bytes of line text or lines; what lies beyond counts as if the header
/// had ended there.
inline constexpr std::size_t kMaxHeaderBytes = 65535;
inline constexpr int kMaxHeaderLines = 2048;
/// Numbered RFC 2231 continuations (name*0, name*1, ...) joined into one
/// parameter value at most.
inline constexpr int kMaxParameterContinuations = 1000;
/// Capacity of the short-string outputs of `GetMIMEHeaders`.
inline constexpr std::size_t kMaxShortString = 255;

/// Looks up the field Item (its name with the colon, e.g. "Subject:";
/// trimmed and lower-cased, a line matches when it begins with it, so
/// "To:" never matches "Topic:") in the header text HeaderCache, or, when
/// that is empty, in the file FileName (name in the system code page).
/// Continuation lines are unfolded into one blank each (kept as written
/// with `fhsAll`). FromHeader, when not empty, makes the search start after
/// the first line beginning with it. Stops at the first empty line or at
/// the header limits above. Found tells whether the field occurs. Returns
/// an empty text when there is no source, the file cannot be opened or the
/// field is absent (`fhsCount` gives "0" for an unreadable file and for an
/// absent field). Never raises.
AnsiString GetFileHeaderExtStringFull(std::string_view FileName, std::string_view Item, bool& Found,
                                      TFileHeaderString HeaderType = fhsNormal,
                                      std::string_view FromHeader = {}, std::string_view HeaderCache = {});
/// `GetFileHeaderExtStringFull` without Found.
AnsiString GetFileHeaderExtString(std::string_view FileName, std::string_view Item,
                                  TFileHeaderString HeaderType = fhsNormal, std::string_view FromHeader = {},
                                  std::string_view HeaderCache = {});
/// The first value of Item in the file FileName.
AnsiString GetFileMIMEHeader(std::string_view FileName, std::string_view Item);
/// The first value of Item in the header text HeaderCache.
AnsiString GetStringMIMEHeader(std::string_view HeaderCache, std::string_view Item);

/// Reads header lines from the current position of F up to the empty line
/// that ends them (or the header limits, or the end of F) and returns the
/// raw text read, every line followed by CR LF, the empty line included.
/// Fills FEncoding (Content-Transfer-Encoding, trimmed, lower case), FType
/// (first item of Content-Type, trimmed, lower case), FName, FBoundary and
/// FCharset (its parameters "name", "boundary", "charset"), FName from the
/// "filename" of Content-Disposition when still empty, and pParams when
/// given; a later field overwrites what an earlier one set. All outputs are
/// emptied first; the short-string outputs hold at most `kMaxShortString`
/// bytes. SkipLine, when not empty, is a line the caller has already read
/// and counts as the first header line. With IsRFCMessage the first empty
/// line does not end the read: the text so far is dropped and the header of
/// the embedded message is read into the same outputs.
AnsiString GetMIMEHeaders(rtl::TTextRec& F, AnsiString& FType, AnsiString& FCharset, AnsiString& FBoundary,
                          AnsiString& FName, AnsiString& FEncoding, TMIMEHeaderParams* pParams = nullptr,
                          std::string_view SkipLine = {}, bool IsRFCMessage = false);
/// Opens FileName as text (system code page name) and returns the raw
/// header text of `GetMIMEHeaders`; empty when the file cannot be opened.
AnsiString GetFileMIMEHeaders(std::string_view FileName, bool IsRFCMessage = false);

/// The value of the parameter Item (e.g. "charset") in Value (e.g. a whole
/// Content-Type line), found case-insensitively as Item + "=". A value in
/// QuoteChar quotes runs to the next unescaped quote (a backslash keeps the
/// byte after it, the backslash stays) and is not trimmed; any other value
/// runs to Separator, trimmed, QuoteChar removed. The result is escaped for
/// IMAP: each backslash doubled, each double quote preceded by a backslash.
/// DirectMatch skips hits inside longer names ("xcharset="). With Recursive
/// and no hit, also tries "Item =", the RFC 2231 forms "Item*=" and the
/// numbered "Item*0=", "Item*1=", ... (at most `kMaxParameterContinuations`),
/// each passed through `ConvertRFC2231AttributeToMIME`, so those give
/// encoded words for `DecodeMIMELine`. Empty when the parameter is absent.
AnsiString GetHeaderItemItem(std::string_view Item, std::string_view Value, char Separator = ';',
                             bool DirectMatch = false, bool Recursive = true, char QuoteChar = '"');

/// The raw header block of a message file read as bytes, up to and with the
/// LF that ends its empty line (LF alone, CR LF, or a line holding only
/// "."; a file that begins with an empty line has that line as its whole,
/// empty header); cut at the line before
/// line `kMaxHeaderLines` + 1 and at `kMaxHeaderBytes` bytes; the whole
/// file (within those limits) when no end is found. False only when the
/// file cannot be opened (Header is then empty).
bool GetFileHeader(std::string_view FileName, AnsiString& Header);
/// Creates NewFile, writes Header, then copies OldFile from byte offset
/// HeaderLen to its end. False when OldFile and NewFile name the same file
/// (nothing is touched then), when NewFile cannot be created, when OldFile
/// cannot be opened (NewFile then holds only Header) or when a write
/// fails. Both files are closed on every path.
bool ChangeFileHeader(std::string_view OldFile, std::string_view NewFile, std::size_t HeaderLen,
                      std::string_view Header);
/// Adds the line Item + Value + CR LF (Item carries colon and blank, e.g.
/// "DKIM-Signature: "; Value trimmed of blanks, tabs, CR and LF; line
/// breaks inside it become folded continuation lines, so it can never
/// start a field of its own): with Beginning before the first field,
/// otherwise after the last field. The new file is NewFileName, or when
/// that is empty FileName followed once more by its own extension ("x.tmp"
/// gives "x.tmp.tmp"); it is written even when nothing changed. Returns the
/// new file's name, or an empty text on failure (logged as "Mime Class:
/// Could not add file header (old->new)"), also when the default name
/// would be FileName itself (a file without extension).
AnsiString AddMIMEHeader(std::string_view FileName, std::string_view Item, std::string_view Value,
                         std::string_view NewFileName = {}, bool Beginning = false);
/// Replaces the first field named Item by Item + Value + CR LF (Value as in
/// `AddMIMEHeader`), removes it with Remove, or, when it is missing and
/// CreateIfMissing is set, adds that line after the last field. A field is
/// named Item when its line begins with Item (trimmed) in any letter case,
/// or, for an Item ending in ":", when its name is Item's with blanks or
/// tabs before the colon. The field goes with its continuation lines and
/// line end, also when it is the last line of a header without a line end
/// and when it runs on past the header limits into the rest of the file.
/// With MatchString Item is a wildcard pattern ("*", "?"; any letter case)
/// of field names with their colon ("X-*"), and every field whose name
/// (trimmed, with ":") matches is processed where it stands, replaced by
/// that name + Value + CR LF or removed. New file, result and failure as
/// `AddMIMEHeader` (logged as "Mime Class: Could not change file header
/// (old->new)"). A header whose every field was removed stays a header:
/// the new file begins with its empty line.
AnsiString ChangeMIMEHeader(std::string_view FileName, std::string_view Item, std::string_view Value,
                            bool CreateIfMissing = false, std::string_view NewFileName = {}, bool Remove = false,
                            bool MatchString = false);
/// `ChangeMIMEHeader(FileName, Item, "", false, NewFileName, true, MatchString)`.
AnsiString RemoveMIMEHeader(std::string_view FileName, std::string_view Item, std::string_view NewFileName = {},
                            bool MatchString = false);

// ---- RFC 822 dates and time zones ---------------------------------------------
//
// Date-times count days since 1899-12-30 with the time as the fraction. The
// zone bias follows the Windows convention: minutes, positive west of
// Greenwich (GMT = local time + bias), and is always the one in force at
// the date concerned. A file date is a packed local DOS date-time.

using TDateTime = double;

/// A broken-down time (the Windows record): day of week 0 = Sunday.
struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

/// "Tue, 05 Mar 2013 14:02:03 +0100" of SysTime (its day of week is
/// written as it stands). ZoneString is the zone text; when it is empty the
/// machine's numeric zone in force at SysTime (taken as local time) is
/// written. With NoZone the zone part is left out whatever ZoneString holds.
AnsiString GetRFC822DateString(const SYSTEMTIME& SysTime, bool NoZone = false, std::string_view ZoneString = {});
/// The current time: with GMT the UTC time followed by "GMT" (NoZone
/// ignored); otherwise local time with the numeric zone now in force, or
/// without zone with NoZone.
AnsiString GetCurrentRFC822Date(bool NoZone = false, bool GMT = false);
/// The local date-time FDateTime with the numeric zone in force on it.
AnsiString GetRFC822DateTime(TDateTime FDateTime, bool NoZone = false);
/// The numeric zone now in force: "+" for a bias of zero or below (east of
/// Greenwich, and UTC itself gives "+0000"), "-" otherwise, then hours and
/// minutes of the absolute bias as "%.2d%.2d".
AnsiString GetZoneCode();
/// The bias in minutes in force now (OnDate 0) or at the local date-time
/// OnDate.
int GetZoneTime(TDateTime OnDate = 0);
/// `GetZoneTime(OnDate)` as a fraction of a day.
TDateTime GetZoneDateTime(TDateTime OnDate = 0);
/// Local to GMT with the bias in force at D; a zero D stays zero.
void DateTimeToGMTTime(TDateTime& D);
/// GMT to local with the bias in force at the instant D; a zero D stays
/// zero.
void DateTimeFromGMTTime(TDateTime& D);
/// Day of the month of the Index-th WeekDay (0 = Sunday) of that month; the
/// last one when the month has fewer (Index 5 = "last"); 1 when there is
/// none (a bad month, weekday or Index below 1).
int GetWeekDayIndex(uint16_t Year, uint16_t Month, uint16_t WeekDay, uint16_t Index);
/// 1 to 12 for "Jan" to "Dec" in any letter case; Def for anything else,
/// full month names included.
int GetMonthNumber(std::string_view Name, int Def);
/// Parses "[Wdy, ]dd Mon yyyy hh:mm[:ss] [zone]": the weekday is dropped
/// unchecked; items are split at single blanks (two blanks in a row shift
/// the items after them); an unknown month reads as January; numbers are
/// read up to their first invalid byte; the year is taken as written. A day
/// outside 1 to 32, an impossible date, an hour above 23, a minute above 59
/// or a second above 60 give 0; a second of 60 gives the date alone at
/// midnight. With ProcessTZ the numeric zone (+hhmm / -hhmm, a name counts
/// as 0) is taken off to give GMT; with ApplyServerTZ the value is then
/// moved to local time with the bias in force at that instant. 0 when the
/// text cannot be read. Never raises.
TDateTime ParseRFC822DateToDateTime(std::string_view S, bool ProcessTZ = true, bool ApplyServerTZ = false);
/// The same as a file date (0 when outside the years a file date holds).
int32_t ParseRFC822DateToFileDate(std::string_view S, bool ProcessTZ = true, bool ApplyServerTZ = false);
/// The first "Date: " field of a message file as a local file date; 0 when
/// absent or unreadable.
int32_t GetMessageDate(std::string_view FileName);

// ---- Multipart walking and body text -------------------------------------------

/// Multipart levels `GetBodyString` walks into at most; an entity nested
/// deeper is taken as a leaf part whose body holds all that lies inside it.
inline constexpr int kMaxMultipartDepth = 64;

/// What `GetBodyString` tells of the first wanted part: its charset, its
/// part number ("1", "2.1") and whether a multipart entity was met before
/// or at it.
struct TMIMEPartInfo {
  AnsiString Charset;
  AnsiString Part;
  bool Multipart = false;
};

/// Without MultiContentType a case-sensitive wildcard match of FBType
/// against FContentType; with it FContentType is a ";"-separated list of
/// patterns (items not trimmed) and any match counts.
bool MatchContentType(std::string_view FBType, std::string_view FContentType, bool MultiContentType);

/// Walks the MIME structure of the message file FileName line by line and
/// appends to FMessage the decoded body of the first part whose type
/// matches FContentType (empty = "text/*", and an HTML part is then turned
/// into plain text), text parts converted to UTF-8. Size > 0 stops once the
/// data gathered at the current level holds Size bytes (pSizeLimitInEffect
/// then becomes true); MaxLines > 0 stops once the walk has read that many
/// lines (header lines not counted). Lines: on entry the decoded lines of
/// the first wanted part to skip, then grown by each line gathered from it.
/// BypassAttachments skips parts with a file name; OnlyUnmatchedAttachements
/// skips the first leaf part and gathers the parts that do not match.
/// pFBName and pInfo receive the file name, charset and number of the first
/// wanted part; AllSuchParts, when given, receives the data of every wanted
/// part as its own item. EmptyCharsetConversion converts 8-bit text parts
/// that name no charset too. A line "." ends the walk; a leading "." is
/// removed. Base64 lines are decoded as one stream, whatever their length.
/// Returns true when a limit ended the walk before the end of the file;
/// false at the end of the file or when it cannot be opened (FMessage is
/// then unchanged).
bool GetBodyString(std::string_view FileName, AnsiString& FMessage, int Size, int& Lines,
                   std::string_view FContentType = {}, TMIMEPartInfo* pInfo = nullptr, int MaxLines = 0,
                   bool BypassAttachments = false, bool OnlyUnmatchedAttachements = false,
                   AnsiString* pFBName = nullptr, bool MultiContentType = false,
                   bool EmptyCharsetConversion = false, AnsiStringsUnit::TAnsiStringList* AllSuchParts = nullptr,
                   bool* pSizeLimitInEffect = nullptr);

/// The "charset" parameter of the first Content-Type field of the file;
/// when empty and the first Subject field holds "=?", the text between the
/// first and second "?" of the subject; otherwise empty.
AnsiString GetMessageCharset(std::string_view FileName);
/// True when the subtype of the first Content-Type field of the file
/// (lower-cased, before any ";") is "signed" or contains "pkcs".
bool IsSignedMail(std::string_view FName);

// ---- The block tree ----------------------------------------------------------------
//
// `TMimeBlock` and `TMail`, a message file read into a tree of entities,
// changed and written back with unchanged parts copied from the source, are
// declared in MimeUnitBlocks.h (MimeUnitBlocks.cpp).

}  // namespace MimeUnit
