#pragma once
// SIPUnit request URIs and addresses: new tags and branches, status
// classes, scheme and bracket forms of URIs, retargeting a request and
// matching an address against a dial-plan or trunk pattern.

#include <cstdint>
#include <string>
#include <string_view>

#include "voip/SIPUnitTypes.h"

namespace SIPUnit {

/// A new tag: 64 bits of the operating system's random source as 16
/// lower-case hexadecimal characters (RFC 3261 19.3 asks for at least 32).
std::string SIPGetTag();
/// The branch the server writes into its own Via for one fork of the
/// request Data: "z9hG4bK" and 32 hexadecimal digits of an MD5 digest over
/// the transaction key of Data and the fork's target. The key is the branch
/// of the first Via when it has one; otherwise the Call-ID, the From and To
/// tags, the CSeq number (INVITE, ACK and CANCEL counting as one) and the
/// first Via; a text without Call-ID is taken whole from its second word,
/// runs of blanks counting as one. The target is ForkURI, or when empty the
/// request URI of Data, as user, host and port in lower case. So every fork
/// gets its own branch, and an INVITE and its ACK or CANCEL towards the
/// same target get the same one; equal texts give equal branches.
std::string SIPGetBranchID(std::string_view Data, std::string_view ForkURI = {});
/// True when Status / 100 is 4, 5 or 6.
bool SIPIsStatusError(int32_t Status);
/// True when URI starts with "sip:" or "sips:" (lower case as written).
bool SIPIsProtocolURI(std::string_view URI);
/// "sip:" put in front unless `SIPIsProtocolURI`; with Brackets and no "<"
/// in the text, enclosed in "<" and ">".
std::string SIPFormatURI(std::string_view Str, bool Brackets);
/// The address in Addr: the text between "<" and the next ">" when it has
/// both, else all of it. RemoveProtocol: a SIP scheme is removed and,
/// unless KeepPort, the text is cut before its next ":". FirstItem: cut
/// before the first ";". Cut texts are trimmed.
std::string SIPFilterAddress(std::string_view Addr, bool RemoveProtocol, bool KeepPort, bool FirstItem);
/// Retargets the request Data to Target (Info's `SIP` scheme, or "sip:"
/// without Info, put in front of a bare address); KeepFlags keeps the old
/// URI parameters when Target has none. With Info, its `URIAddress` follows
/// (user and host only). Returns the new request URI.
std::string SIPUpdateURI(std::string& Data, std::string_view Target, bool KeepFlags, TSIPInfo* Info);
/// When Info's message has a Contact header, every Contact line becomes S
/// or, for an empty S, the address of the first To (responses) or From
/// (requests) value in angle brackets, without parameters.
void SIPUpdateContact(TSIPInfo& Info, std::string_view S);
/// Info's `Host` := its `URIAddress` after the first "@".
void SIPUpdateHost(TSIPInfo& Info);
/// Completes a target address: with more than one "@" the text from the
/// first up to the last "@" is dropped; without "@" (and not empty) "@" and
/// the domain of Info's request URI (Info given) or Domain are appended.
void SIPCheckDomain(std::string& Address, const TSIPInfo* Info, std::string_view Domain);
/// Retargets Info's request by a dial-plan, trunk or ENUM rule and returns
/// the new address (without scheme): Replace, or with StripNumber and an
/// empty Replace the called address with the matched digits cut off
/// (`siprStarts`: as many leading characters as Pattern has; `siprEnds`: as
/// many at the end of the user part, when it is longer); a "$" in it is
/// expanded from the groups of Pattern matched in `URIAddress` (no match:
/// `URIAddress` unchanged). The domain is completed (`SIPCheckDomain`), the
/// request URI rewritten keeping its parameters, `URIAddress` and `Host`
/// follow.
std::string SIPReplaceAddress(TSIPInfo& Info, std::string_view Replace, std::string_view Pattern, TSIPRegex Regex,
                              bool StripNumber);
/// True when Item matches Pattern: `siprMatches` a regular-expression
/// search (extended syntax); otherwise any ";"-separated element (used as
/// it stands) compared with Item, or with its user part when the element
/// has no "@", by equality, prefix, suffix or containment (case-sensitive;
/// an empty element only equals an empty text). URINotRegistered: a match
/// counts only when the registrar holds no binding for Item.
bool SIPURIMatch(std::string_view Item, std::string_view Pattern, TSIPRegex Regex, bool URINotRegistered);

}  // namespace SIPUnit
