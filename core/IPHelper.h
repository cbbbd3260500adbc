#pragma once
// IPHelper: what the server asks the system about its network set-up: the
// DNS servers it is configured to use and the addresses of its network
// adapters. The DNS servers are the "nameserver" lines of the resolver's
// configuration file; the adapter addresses come from the system's list of
// interfaces. Nothing is cached: every call reads the system afresh.

#include <string>

namespace IPHelper {

/// The resolver configuration file read by `GetSystemDNS`
/// ("/etc/resolv.conf"; a test may point it elsewhere before it starts
/// threads).
extern std::string ResolvConfFileName;

/// True when the system's network information can be read. There is no
/// library to load on this system, so this is always true; kept for callers
/// that test it first.
bool CheckIPHelper();

/// The system's DNS servers, ";"-separated, in the order of the
/// configuration file (the system names no "current" server here, so none
/// stands twice); empty when the file is missing or names none. At most 16
/// servers, each at most 255 characters.
std::string GetSystemDNS();

/// The IPv4 addresses of the network adapters, each followed by ";" (so the
/// text ends with ";"); loop-back adapters and "0.0.0.0" are left out;
/// empty when the list cannot be read.
std::string GetLocalIPs();

}  // namespace IPHelper
