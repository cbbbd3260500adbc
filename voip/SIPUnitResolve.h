#pragma once
// SIPUnit name resolution: the next hop of a host through DNS SRV records
// (RFC 3263, RFC 2782) and a telephone number turned into a SIP address
// through ENUM NAPTR records (RFC 6116, RFC 3403). Answers come as the text
// lines of `DNSUnit::DNSGetQuery`; the readers of those lines are offered
// here too so that they can be tested alone.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "voip/SIPUnitTypes.h"

namespace SIPUnit {

/// Most answer lines read from one NAPTR answer.
inline constexpr std::size_t kMaxNAPTRRecords = 64;

/// One NAPTR record as `DNSGetQuery` writes it: "order preference flags
/// service regexp replacement".
struct TNAPTRRecord {
  int32_t Order = 0;
  int32_t Preference = 0;
  std::string Flags, Service, RegExp, Replacement;
};

/// The records of NAPTR answer lines (CR LF or LF ended), at most
/// `kMaxNAPTRRecords`; a line with fewer than six fields or a non-numeric
/// order or preference is skipped. The regexp is everything between the
/// service and the last blank, so a blank inside it is kept.
std::vector<TNAPTRRecord> ParseNAPTRLines(std::string_view Lines);
/// The usable ENUM SIP records, best first: service "E2U+sip" and flag "u"
/// (case ignored) with a regexp, ordered by order, then preference (RFC
/// 3403); the others are dropped.
std::vector<TNAPTRRecord> SelectENUMRecords(std::vector<TNAPTRRecord> Records);
/// Splits a NAPTR regexp "<d>pattern<d>replacement<d>[i]" at its delimiter
/// (its first character; a digit, a backslash or "i" is refused). False
/// when the text is not of that form.
bool SplitNAPTRRegExp(std::string_view RegExp, std::string& Pattern, std::string& Replacement);
/// The rewrite of Number (E.164 with its "+") by one record's regexp: ""
/// when the pattern does not match, or when the result is not a "sip:" or
/// "sips:" URI free of blanks, control bytes, quotes and angle brackets.
/// "\n" in the replacement is group n.
std::string ApplyENUMRecord(const TNAPTRRecord& Record, std::string_view Number);

/// Next hop of Host for the transport Prot ("UDP", "TCP" or "TLS"; any
/// other gives Host): Host unchanged when it is an address or no SRV
/// record answers; else "target:port" of the SRV record chosen by priority
/// and weight (RFC 2782) under "_sip._udp.", "_sip._tcp." or "_sips._tcp."
/// and Host.
std::string SIPCheckDNSHost(std::string_view Host, std::string_view Prot);
/// The address to send to: with `SIPDNSEnabled` the SRV target (or Host)
/// without port; otherwise the first IPv4 address of Host (an address stays
/// as it is), empty when it cannot be resolved.
std::string SIPGetHostIP(std::string_view Host);
/// Retargets Info's request through ENUM when its request URI is a number
/// in E.164 form ("+" or "00", then at least three digits; visual
/// separators "-", ".", "(", ")" are dropped, any other character stops
/// the look-up). The public tree is asked, then `SIPENUMSecondTree`. True
/// when a record rewrote the number into a SIP URI and the request was
/// retargeted (`SIPReplaceAddress`). Nothing happens with `SIPProxyOnly`.
bool SIPProcessENUM(TSIPInfo& Info);
/// The ENUM domain of the digits of Number under Tree ("4321" ->
/// "1.2.3.4.<Tree>").
std::string ENUMDomain(std::string_view Digits, std::string_view Tree);

}  // namespace SIPUnit
