#pragma once
// XMPPConstUnit: XMPP addresses (JIDs). The two small routines the other
// services use on an address text (`GetJIDString`, `IsXMPPURL`), and the
// address form of RFC 7622: a JID parsed into node, domain and resource,
// checked, printed back, and compared with its node and domain folded to
// lower case. Also the XEP-0106 escaping of a node.
//
// Text is UTF-8. Every part is at most `JIDMaxPartLength` bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace XMPPConstUnit {

/// A buddy of an IM module's contact list (declared for the modules).
struct TBuddyInfo {
  std::string Buddy;
  std::string Alias;
  std::string Group;
};

/// The text before the first "/"; the whole text when there is none (the
/// bare JID of an address).
std::string GetJIDString(std::string_view JID);
/// True when "xmpp:" occurs anywhere in Str (exact letter case).
bool IsXMPPURL(std::string_view Str);

/// Longest node, domain or resource in bytes (RFC 7622).
inline constexpr std::size_t JIDMaxPartLength = 1023;
/// Longest domain label in bytes.
inline constexpr std::size_t JIDMaxLabelLength = 63;

/// Why a text is not a JID.
enum TJIDError : uint8_t {
  jeNone = 0,
  jeEmpty,           ///< no text, or no domain
  jeNotUTF8,         ///< a part is not well-formed UTF-8
  jeNodeEmpty,       ///< "@" with nothing before it
  jeNodeTooLong,
  jeNodeCharacter,   ///< a character a node may not hold (space, " & ' : < > or a control)
  jeDomainTooLong,
  jeDomainLabel,     ///< an empty or too long label, or a character a domain may not hold
  jeDomainIPLiteral, ///< "[...]" that is not an IPv6 address
  jeResourceEmpty,   ///< "/" with nothing after it
  jeResourceTooLong,
  jeResourceCharacter, ///< a control character in the resource
};

/// A parsed address. Node and Domain hold their folded (lower-case) form,
/// Resource its form as given. An IPv6 domain keeps its brackets.
struct TJID {
  std::string Node;
  std::string Domain;
  std::string Resource;
  bool IsBare() const { return Resource.empty(); }
};

/// Parses Text as RFC 7622 says: the resource is everything after the first
/// "/" (it may hold "/" and "@"); of the rest, the node is the text before
/// the first "@". A final "." of the domain is dropped. True and JID filled
/// when every part is valid; false (JID cleared, *Error set when given)
/// otherwise.
bool ParseJID(std::string_view Text, TJID& JID, TJIDError* Error = nullptr);
/// "node@domain/resource" (parts that are empty left out); with Bare
/// without the resource.
std::string JIDToString(const TJID& JID, bool Bare = false);
/// UTF-8 text in lower case (full Unicode simple case mapping); bytes that
/// are not well-formed UTF-8 are kept, ASCII letters among them folded.
std::string FoldJIDCase(std::string_view Part);
/// The key of an address in the IM tables: its bare JID with node and
/// domain folded. Text whose bare part does not parse as a JID gives
/// `FoldJIDCase(GetJIDString(JID))`, so that every text has one key.
std::string JIDKey(std::string_view JID);
/// The same address: node and domain compared after folding, the resource
/// exactly. Texts that do not parse compare as their folded bare part plus
/// the exact rest.
bool SameJID(std::string_view A, std::string_view B);
/// The same bare address (`JIDKey(A) == JIDKey(B)`).
bool SameBareJID(std::string_view A, std::string_view B);

/// Length (1 to 4) of the well-formed UTF-8 sequence at S[i] (i < size),
/// its code point in Code; 0 when the bytes there are not one (overlong
/// forms and surrogates included).
std::size_t DecodeUTF8Char(std::string_view S, std::size_t i, char32_t& Code);
/// Whether S is well-formed UTF-8.
bool IsUTF8(std::string_view S);

/// XEP-0106: a user name made fit for a node: space " & ' / : < > @ become
/// "\20" "\22" "\26" "\27" "\2f" "\3a" "\3c" "\3e" "\40"; a "\" that would
/// read as one of these escapes (or as "\5c") becomes "\5c".
std::string EscapeJIDNode(std::string_view Name);
/// The inverse: every "\" + one of the ten codes (either letter case)
/// becomes its character; anything else stays.
std::string UnescapeJIDNode(std::string_view Node);

}  // namespace XMPPConstUnit
