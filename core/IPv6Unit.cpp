/*
 * Converts IPv6 addresses between text, the 16-byte record and a 128-bit integer, and builds name
 * lookup, reverse names and subnet tests on these conversions. Text is parsed in one place,
 * ConvertStringToIPv6, whose bytes the reverse and subnet code then read. Formatting ends in
 * ConvertSockAddrIn6ToString, which calls InitIPv6Unit first because the function pointers are
 * null until then.
 */
#include "core/IPv6Unit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "Components/Lib/Numbers.h"
#include "core/DNSQueryUnit.h"
#include "core/DNSUnit.h"
#include "platform/rtl/SysUtils.h"

namespace IPv6Unit {

TGetAddrInfo GetAddrInfo = nullptr;
TFreeAddrInfo FreeAddrInfo = nullptr;
TGetNameInfo GetNameInfo = nullptr;
std::atomic<bool> IPv6Init{false};
std::string IPv6DNSServer;

static_assert(sizeof(sockaddr_in6) == sizeof(TSockAddrIn6) &&
              offsetof(sockaddr_in6, sin6_port) == offsetof(TSockAddrIn6, sin6_port) &&
              offsetof(sockaddr_in6, sin6_addr) == offsetof(TSockAddrIn6, sin6_addr) &&
              offsetof(sockaddr_in6, sin6_scope_id) == offsetof(TSockAddrIn6, sin6_scope_id),
              "the IPv6 records are handed to the system as its sockaddr_in6");

namespace {
std::once_flag BindOnce;
}  // namespace

bool InitIPv6Unit() {
  // The C library's calls, bound at build time; there is no library to
  // look for, so the first call always succeeds.
  std::call_once(BindOnce, [] {
    GetAddrInfo = &::getaddrinfo;
    FreeAddrInfo = &::freeaddrinfo;
    GetNameInfo = &::getnameinfo;
    // Stored last with release order, so a thread that loads true with acquire order also sees the
    // three pointers set.
    IPv6Init.store(true, std::memory_order_release);
  });
  return IPv6Init.load(std::memory_order_acquire);
}

std::string ConvertSockAddrIn6ToString(const TSockAddrIn6& SockAddr) {
  if (!InitIPv6Unit()) return {};
  char Host[1025];
  // NI_NUMERICHOST asks for the address as digits, so no name lookup takes place here.
  if (GetNameInfo(reinterpret_cast<const sockaddr*>(&SockAddr), sizeof SockAddr, Host, sizeof Host, nullptr, 0,
                  NI_NUMERICHOST) != 0)
    return {};
  Host[sizeof Host - 1] = 0;
  return Host;
}

std::string ConvertAddrIn6ToString(const TInAddr6& Addr) {
  TSockAddrIn6 SockAddr{};
  SockAddr.sin6_family = AF_INET6;
  SockAddr.sin6_addr = Addr;
  return ConvertSockAddrIn6ToString(SockAddr);
}

// Expands "::" to eight fields, then reads them one by one. "fe80::1" has two colons: one is
// erased, giving "fe80:1", and six "0:" go in after the remaining one, giving
// "fe80:0:0:0:0:0:0:1". Missing fields stay zero and those past the eighth are ignored.
TInAddr6 ConvertStringToIPv6(std::string_view Source) {
  TInAddr6 Addr{};
  std::string S = rtl::Trim(Source);
  const size_t Double = S.find("::");
  if (Double != std::string::npos) {
    size_t N = 0;
    for (char C : S) N += C == ':';
    S.erase(Double, 1);
    std::string Fill;
    for (size_t I = N; I < 8; ++I) Fill += "0:";
    S.insert(Double + 1, Fill);
  }
  size_t Start = 0;
  for (int Field = 0; Field < 8 && Start <= S.size(); ++Field) {
    size_t End = S.find(':', Start);
    if (End == std::string::npos) End = S.size();
    const uint16_t Value = static_cast<uint16_t>(Numbers::HexToDec(std::string_view(S).substr(Start, End - Start)));
    // Network byte order puts the high byte first, which IPToInt and ReverseIPv6 rely on.
    Addr.s_w[Field] = htons(Value);
    Start = End + 1;
  }
  return Addr;
}

// Counts colons only and checks no digits: two are enough, so "host:80" is not taken for an
// address.
bool IsIPv6Address(std::string_view S) {
  const size_t First = S.find(':');
  return First != std::string_view::npos && S.rfind(':') != First;
}

std::string LookupIPv6NameAddress(std::string_view Name) {
  if (IPv6DNSServer.empty()) return {};
  std::string Result;
  try {
    auto Query = std::make_unique<DNSQueryUnit::TDNSQueryCache>(
        DNSQueryUnit::GlobalDNSProperties ? DNSQueryUnit::GlobalDNSProperties->CacheObject : nullptr,
        DNSQueryUnit::GlobalDNSProperties && DNSQueryUnit::GlobalDNSProperties->UseCache);
    Query->Properties = DNSQueryUnit::GlobalDNSProperties;
    const std::string First = IPv6DNSServer.substr(0, IPv6DNSServer.find(';'));
    Query->SetServer(First);
    // Only the first AAAA record is used, and an answer of "::" counts as none.
    if (Query->AAAALookup(std::string(Name)) && Query->ResponseCode() == 0 && Query->ResponseANCount() > 0 &&
        Query->AAAARecordCount() > 0) {
      Result = ConvertAddrIn6ToString(Query->GetIPv6Address(0));
      if (Result == "::") Result.clear();
    }
  } catch (...) {
    Result.clear();
  }
  return Result;
}

std::string ReverseIPv6(std::string_view IP) {
  if (IP.empty()) return {};
  const TInAddr6 Addr = ConvertStringToIPv6(IP);
  static constexpr char Hex[] = "0123456789abcdef";
  std::string Result;
  Result.reserve(63);
  // Goes from the last byte to the first, low digit before high, so a byte 0x2f becomes "f.2". 32
  // digits and 31 dots make the 63 characters reserved; no zone suffix is added.
  for (int I = 15; I >= 0; --I) {
    const uint8_t B = Addr.s_b[I];
    Result += Hex[B & 15];
    Result += '.';
    Result += Hex[B >> 4];
    if (I) Result += '.';
  }
  return Result;
}

namespace {
unsigned __int128 IPToInt(std::string_view IP) {
  const TInAddr6 Addr = ConvertStringToIPv6(IP);
  unsigned __int128 Result = 0;
  // The first byte ends up most significant, so comparing integers compares addresses in order.
  for (uint8_t B : Addr.s_b) Result = Result << 8 | B;
  return Result;
}
}  // namespace

bool IsIPv6Subnet(std::string_view IP, std::string_view Subnet, int Bits) {
  const unsigned __int128 AllOnes = ~static_cast<unsigned __int128>(0);
  unsigned __int128 H;
  // H is the distance from the first to the last address: 2^64 - 1 for 64 bits. The outer cases
  // keep the shift count within 1 to 127, as shifting by 128 or by a negative count is undefined.
  if (Bits <= 0)
    H = AllOnes;
  else if (Bits >= 128)
    H = 0;
  else
    H = AllOnes >> Bits;
  const unsigned __int128 Low = IPToInt(Subnet);
  const unsigned __int128 Value = IPToInt(IP);
  // Stops at the highest address where Low + H would wrap round to a small number.
  const unsigned __int128 High = Low > AllOnes - H ? AllOnes : Low + H;
  return Low <= Value && Value <= High;
}

}  // namespace IPv6Unit
