// Address texts and IP patterns: the syntax tests, "host:port" splitting,
// reverse names, the IPv6 reader and the pattern matcher on any bytes,
// with the relations between them checked.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/IPv6Unit.h"
#include "core/SocketsUnit.h"

namespace {
constexpr size_t kMaxInput = 512;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  // The address first, then a line feed, then the pattern.
  const size_t LF = In.find('\n');
  const std::string_view IP = In.substr(0, LF);
  const std::string_view Pattern = LF == std::string_view::npos ? std::string_view() : In.substr(LF + 1);

  const bool Loose = SocketsUnit::IsIP(IP);
  // A strictly valid address always passes the loose test.
  if (SocketsUnit::IsValidIP(IP) && !Loose) std::abort();
  SocketsUnit::IsHostName(IP);

  std::string Addr, Host;
  uint16_t Port = 0;
  SocketsUnit::GetAddressPortInfo(IP, 25, Addr, Host, Port);
  if (Addr.size() > 255 || Host.size() > 255 || (!Addr.empty() && !Host.empty())) std::abort();
  uint16_t Word = 0;
  if (SocketsUnit::GetAddressWithoutPort(IP, &Word).size() > 255) std::abort();

  SocketsUnit::ReverseIP(IP);
  SocketsUnit::IPToLongint(IP);
  // Any text is the one number it is read as.
  if (!IPv6Unit::IsIPv6Subnet(IP, IP, 128)) std::abort();
  IPv6Unit::IsIPv6Subnet(IP, Pattern, static_cast<int>(Size % 140) - 6);

  const bool Match = SocketsUnit::MatchIP(IP, Pattern);
  if (Pattern.find_first_of("*-/") == std::string_view::npos && Match != (IP == Pattern)) std::abort();
  for (bool Clever : {false, true}) SocketsUnit::IsIPv4Subnet(IP, Pattern, static_cast<int>(Size % 40) - 4, Clever);
  // Host names would be looked up; only addresses go into the list match.
  if (!IP.empty() && !SocketsUnit::IsHostName(IP) && Match && !Pattern.empty() && Pattern.find(';') == std::string_view::npos &&
      !SocketsUnit::MatchIPList(IP, Pattern))
    std::abort();
  return 0;
}
