#pragma once
// SIPUnit header routines: read and edit the raw text of a SIP message (and
// of any header block written the same way) without parsing it into a
// table. Header names are passed as written into messages: name, colon and
// blank ("Via: "). Lines end with CR LF; a header is found only at the start
// of a line (after a line feed), names compare without regard to case, and
// the colon must follow the name directly. There is no folding: a value is
// the rest of its own line. The whole text is searched, the body included.
// Nothing here raises; the caller owns the text.

#include <string>
#include <string_view>
#include <vector>

namespace SIPUnit {

/// True when Item (exactly one of the ten long forms, case, colon and blank
/// included) has a compact form; CItem receives it ("Contact: " -> "m: ").
bool SIPGetCompressedHeader(std::string_view Item, std::string& CItem);
/// The value of the header Item. First and MultiItem: the first
/// comma-separated element (`SIPGetHeaders`). First alone: the value of the
/// first line (trimmed). Neither: the values of every line, each followed
/// by CR LF. A line without a line feed after it gives nothing and ends the
/// scan. Nothing found under a long form with a compact form: the lookup
/// is repeated once under the compact name. Empty when absent.
std::string SIPGetHeader(std::string_view Data, std::string_view Item, bool First, bool MultiItem);
/// Every value of the header Item in message order, split at commas outside
/// double quotes and at line ends, each trimmed, empty ones dropped. True
/// when at least one element was found.
bool SIPGetHeaders(std::string_view Data, std::string_view Item, std::vector<std::string>& Values);
/// Inserts Item + the trimmed Value + CR LF: with First in front of the first
/// line of that header (else as the first header, after the first line
/// feed, or at the very start without one); without First as the last header
/// before the empty line (appended when there is none). Always true.
bool SIPAddHeader(std::string& Data, std::string_view Item, std::string_view Value, bool First);
/// Removes the first line of Item (First), every line (not First), or with
/// First and MultiItem the first comma-separated element of the header
/// (the other elements go back one per line at the end of the header block).
/// Retries once under the compact name when nothing was removed. True when a
/// line was removed.
bool SIPRemoveHeader(std::string& Data, std::string_view Item, bool First, bool MultiItem);
/// `SIPRemoveHeader`, then, when Value is not empty, `SIPAddHeader` with
/// First: the result of the add, else of the remove.
bool SIPReplaceHeader(std::string& Data, std::string_view Item, std::string_view Value, bool First, bool MultiItem);
/// Changes the address of a From, To or Contact header and keeps its
/// parameters: every line of Item is replaced (last header) by the display
/// name (with KeepName: the text before the first "<" of the first value,
/// untrimmed), Value (the caller supplies the angle brackets) and the
/// parameters (the first value from its first ";" at or after its first
/// ">"). Without a first value nothing is kept but Value.
void SIPReplaceHeaderWithAttributes(std::string& Data, std::string_view Item, std::string_view Value, bool KeepName);
/// The value of the parameter Item ("tag", "branch", "nonce") in a header
/// value: the name compares without regard to case and counts only at the
/// start or after a line feed, blank, comma, colon or semicolon, a blank
/// may come before "="; the value runs to Separator (";" for URI and header
/// parameters, "," for digest fields) and is trimmed, or, in double quotes,
/// to the closing quote (a backslash keeps the next byte) and loses them.
/// Empty when absent. At most `kMaxHeaderItemScan` bytes are searched.
std::string SIPGetHeaderItem(std::string_view Header, std::string_view Item, char Separator);
/// Deletes the first Separator + Item + "=" (with case) and what follows it
/// up to, not including, the next Separator, or to the end.
void SIPRemoveHeaderItem(std::string& Header, std::string_view Item, char Separator);
/// Replaces the start line (the text up to and including the first line
/// feed; nothing when there is none) by the trimmed Response and CR LF.
/// Always true.
bool SIPSetResponse(std::string& Data, std::string_view Response);

/// Longest header value that `SIPGetHeaderItem` searches.
inline constexpr std::size_t kMaxHeaderItemScan = 64 * 1024;

}  // namespace SIPUnit
