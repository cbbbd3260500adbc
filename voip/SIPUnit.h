#pragma once
// SIPUnit: reads and edits the raw text of a SIP message (and of any header
// block written the same way) without parsing it into a table. Header names
// are passed as written into messages: name, colon and blank ("Via: ").
// Lines end with CR LF; a header is found only at the start of a line (after
// a line feed) and names compare without regard to case.

#include <string>
#include <string_view>
#include <vector>

namespace SIPUnit {

/// True when Item (exactly one of the ten long forms, case, colon and blank
/// included) has a compact form; CItem receives it ("Contact: " -> "m: ").
bool SIPGetCompressedHeader(std::string_view Item, std::string& CItem);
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

}  // namespace SIPUnit
