#pragma once
// IPv6Unit: the IPv6 support of the socket layer. IPv6 socket address
// records, conversions between them, 16-byte addresses and text, the
// syntax test and the name look-up of IPv6 addresses, the reversed nibble
// name of reverse look-ups and subnet membership.
//
// The address-information calls (getaddrinfo, freeaddrinfo, getnameinfo)
// are the C library's own, bound directly at build time: `InitIPv6Unit`
// only publishes them through the entry-point variables below, so the
// IPv6 code path is always available here.
//
// Family numbers: the IPv6 family of these records is the system's
// AF_INET6 (the records' layout is that of the system's sockaddr_in6, so
// they are handed to the socket calls as they are); IPv4 is AF_INET.

#include <netdb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace IPv6Unit {

/// A 16-byte IPv6 address in network byte order, seen as 16 bytes, 8
/// 16-bit words or 4 32-bit words (`s_b[0]` is the first byte, s_b1).
union TInAddr6 {
  uint8_t s_b[16];
  uint16_t s_w[8];
  uint32_t s_dw[4];
};
static_assert(sizeof(TInAddr6) == 16);

/// An IPv6 socket address, 28 bytes; the port and address are in network
/// byte order.
struct TSockAddrIn6 {
  uint16_t sin6_family;  ///< AF_INET6
  uint16_t sin6_port;
  uint32_t sin6_flowinfo;
  TInAddr6 sin6_addr;
  uint32_t sin6_scope_id;
};

/// Either kind of socket address, 28 bytes: an IPv6 one in the layout of
/// `TSockAddrIn6`, or (family AF_INET) an IPv4 sockaddr_in in its first
/// 16 bytes.
struct TSockAddrStorage {
  uint16_t ss_family;
  uint16_t ss_port;
  uint32_t ss_flowinfo;
  TInAddr6 ss_addr;
  uint32_t ss_scope_id;
};

static_assert(sizeof(TSockAddrIn6) == 28 && sizeof(TSockAddrStorage) == 28);
static_assert(offsetof(TSockAddrIn6, sin6_port) == 2 && offsetof(TSockAddrIn6, sin6_flowinfo) == 4 &&
              offsetof(TSockAddrIn6, sin6_addr) == 8 && offsetof(TSockAddrIn6, sin6_scope_id) == 24);
static_assert(offsetof(TSockAddrStorage, ss_port) == 2 && offsetof(TSockAddrStorage, ss_addr) == 8 &&
              offsetof(TSockAddrStorage, ss_scope_id) == 24);

/// The system's address-information record.
using TAddrInfo = addrinfo;

using TGetAddrInfo = int (*)(const char* NodeName, const char* ServName, const addrinfo* Hints,
                             addrinfo** Res);
using TFreeAddrInfo = void (*)(addrinfo* ai);
using TGetNameInfo = int (*)(const sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen, char* serv,
                             socklen_t servlen, int flags);

/// Entry points; nullptr until `InitIPv6Unit` has bound them. Read them only
/// after `InitIPv6Unit` (or `IPv6Init`) said true.
extern TGetAddrInfo GetAddrInfo;
extern TFreeAddrInfo FreeAddrInfo;
extern TGetNameInfo GetNameInfo;
/// The entry points are bound (set once, after them).
extern std::atomic<bool> IPv6Init;

/// DNS servers for IPv6 name look-ups, ";"-separated (only the first is
/// used); empty unless the hosting program sets it before it starts
/// threads. Empty means names are never looked up for IPv6 addresses.
extern std::string IPv6DNSServer;

/// Binds the entry points on the first call (thread-safe: a caller never
/// sees `IPv6Init` set before the entry points). True when they are bound.
bool InitIPv6Unit();

/// Numeric text of an IPv6 socket address (getnameinfo, numeric host);
/// empty when the entry points are missing or the call fails.
std::string ConvertSockAddrIn6ToString(const TSockAddrIn6& SockAddr);
/// Numeric text of a bare 16-byte address; empty on failure.
std::string ConvertAddrIn6ToString(const TInAddr6& Addr);
/// Text to 16 bytes without the system: S is trimmed; one "::" is widened
/// to the missing zero fields; then the 8 ":"-separated fields are read as
/// hexadecimal (an empty or non-hexadecimal field counts as 0, only the low
/// 16 bits of a field are kept, fields past the eighth are ignored). A
/// dotted IPv4 tail is not understood. Never fails.
TInAddr6 ConvertStringToIPv6(std::string_view S);

/// True when S holds at least two ":" at different places. No other check.
bool IsIPv6Address(std::string_view S);

/// The first IPv6 address of Name as text, looked up through the DNS
/// cache; empty when `IPv6DNSServer` is empty, when nothing is found or
/// when the answer is "::" (all zero).
std::string LookupIPv6NameAddress(std::string_view Name);

/// The 32 hexadecimal digits (lower case) of the full address, last digit
/// first, joined by "." (1:2:3:4:5:6:7:8 gives "8.0.0.0.7.0.0.0...");
/// empty for an empty IP. The caller appends the reverse zone.
std::string ReverseIPv6(std::string_view IP);

/// True when IP, as a 128-bit number, lies from Subnet to Subnet + H with
/// H = 2^(128 - Bits) - 1 (Bits 0 or less: all ones; 128 or more: 0). The
/// upper end is not cut back to 128 bits (no wrap).
bool IsIPv6Subnet(std::string_view IP, std::string_view Subnet, int Bits);

}  // namespace IPv6Unit
