#pragma once
// DNSUnit: the DNS look-ups that the server's protocol code calls by name:
// a text dump of the answers of any query type, the DNS block-list (DNSBL)
// check of a client address against a list of zones, the reverse name of an
// address, the first IPv4 address of a host, and whether a name or address
// is this machine. Every routine makes its own short-lived client on the
// shared settings `DNSQueryUnit::GlobalDNSProperties`, so all of them can
// run on many threads at once.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace DNSUnit {

/// Result := one line ending in "\r\n" per answer to Host with type QType
/// (12 is asked as the reverse name of the address Host): A the dotted
/// address, AAAA the IPv6 text, CNAME/PTR/TXT the name or text, MX
/// "preference exchange", SRV "priority weight port target", NAPTR "order
/// preference flags service regexp replacement"; other types add nothing.
/// Empty when Host is empty, the look-up fails or the response code is not
/// 0. Without shared settings the first system DNS server is asked. Control
/// bytes (below 32, and 127) of names and texts are written as "\DDD" (the
/// byte in three decimal digits, as in zone files), so a line never holds a
/// CR or LF of the peer's.
void DNSGetQuery(std::string_view Host, int32_t QType, std::string& Result);

/// Text with each control byte (below 32, and 127) written as "\DDD", three
/// decimal digits; every other byte as it stands.
std::string EscapeControlBytes(std::string_view Text);

/// One SRV record: priority, weight, port and target host.
struct TSRVRecord {
  int32_t Priority = 0;
  int32_t Weight = 0;
  int32_t Port = 0;
  std::string Target;
};

/// The SRV records of the lines `DNSGetQuery` gives for type 33 (lines of
/// fewer than four fields are skipped; a trailing "." of a target is
/// removed, so the root target "." becomes empty).
std::vector<TSRVRecord> ParseSRVLines(std::string_view Lines);

/// The record to try first: among those of the lowest priority, one chosen
/// at random in proportion to its weight (RFC 2782: records of weight 0
/// first, then the first whose running sum of weights reaches Random
/// modulo the total plus one). -1 when there is none, or when the only
/// record of that priority has the root target (the service is not
/// offered).
int SelectSRVRecord(std::span<const TSRVRecord> Records, uint64_t Random);

/// True when IP is not listed by any block-list zone of RBLFileContents (or
/// a white-list zone lists it first); false when a block-list zone lists it,
/// with Server set to the listing entry (trimmed, without its class prefix)
/// or, when the entry has a note, to the note (for a TXT zone without note:
/// the zone's first TXT text). An empty IP gives true.
///
/// Each line of RBLFileContents is one entry ("#" and "//" comments
/// removed, empty lines skipped): an optional class prefix "1:" (white
/// list) or any other "<c>:" (block list), the zone, optionally "," and the
/// flag "1" (ask for TXT records, else A records), optionally ";" and a note.
/// A zone lists IP when its look-up answers with response code 0 and at
/// least one record that (when MatchServer is not empty) matches the
/// regular expression MatchServer; a zone that does not answer lists
/// nothing.
///
/// With ServerToCheck not empty only that entry is tested, in the same
/// sense: true when it does not list IP, false when it does; Server is not
/// set.
bool CheckDNSBL(std::string_view IP, std::string& Server, std::string_view RBLFileContents,
                std::string_view ServerToCheck, std::string_view MatchServer);

/// PTR := the host name of IP (control bytes escaped as in `DNSGetQuery`).
/// 127.0.0.1 and the private ranges 10.*,
/// 172.16-31.* and 192.168.* give the address itself without a query. True
/// with the name of the last PTR answer (empty when there is none, or when
/// no server answered); false only for a definite negative answer (a
/// response code other than 0 and 2), and for an empty IP.
bool GetPTR(std::string_view IP, std::string& PTR);

/// The dotted text of the first A answer for Host; empty when the look-up
/// fails or the response code is not 0. Without shared settings the hosts
/// file and the first system DNS server are used.
std::string GetHostIP(std::string_view Host);

/// True when Host (an address, or a host name turned into its first IPv4
/// address) is one of the adapter addresses of `IPHelper::GetLocalIPs`;
/// the loop-back address is not among them. False for an empty text.
bool IsLocalHost(std::string_view Host);

}  // namespace DNSUnit
