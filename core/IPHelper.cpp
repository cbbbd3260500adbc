/*
 * Builds two ";"-separated lists of addresses as text, one parsed line by line from the resolver
 * file, the other gathered from the interface list that getifaddrs allocates and that is freed
 * before returning.
 */
#include "core/IPHelper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>

#include "platform/rtl/SysUtils.h"

namespace IPHelper {

std::string ResolvConfFileName = "/etc/resolv.conf";

namespace {
constexpr int MaxSystemDNSServers = 16;
constexpr size_t MaxServerText = 255;
constexpr size_t MaxLineLength = 4096;
}  // namespace

bool CheckIPHelper() { return true; }

std::string GetSystemDNS() {
  std::ifstream F(ResolvConfFileName);
  if (!F) return {};
  std::string Result;
  int Count = 0;
  std::string Line;
  while (Count < MaxSystemDNSServers && std::getline(F, Line)) {
    // getline has already taken the whole line, so an overlong one is dropped entire and reading
    // resumes at the next.
    if (Line.size() > MaxLineLength) continue;
    Line = rtl::Trim(Line);
    if (Line.empty() || Line[0] == '#' || Line[0] == ';') continue;
    const size_t Space = Line.find_first_of(" \t");
    if (Space == std::string::npos || Line.compare(0, Space, "nameserver") != 0) continue;
    std::string Server = rtl::Trim(std::string_view(Line).substr(Space + 1));
    Server = Server.substr(0, Server.find_first_of(" \t#;"));
    if (Server.empty() || Server.size() > MaxServerText) continue;
    if (!Result.empty()) Result += ';';
    Result += Server;
    ++Count;
  }
  return Result;
}

std::string GetLocalIPs() {
  std::string Result;
  ifaddrs* List = nullptr;
  if (::getifaddrs(&List) != 0) return Result;
  for (const ifaddrs* A = List; A; A = A->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must come before the
    // family is read.
    if (!A->ifa_addr || A->ifa_addr->sa_family != AF_INET) continue;
    if (A->ifa_flags & IFF_LOOPBACK) continue;
    const auto* In = reinterpret_cast<const sockaddr_in*>(A->ifa_addr);
    if (In->sin_addr.s_addr == 0) continue;
    char Buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &In->sin_addr, Buf, sizeof Buf)) {
      Result += Buf;
      Result += ';';
    }
  }
  ::freeifaddrs(List);
  return Result;
}

}  // namespace IPHelper
