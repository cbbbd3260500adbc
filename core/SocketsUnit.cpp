/*
 * Wraps POSIX sockets behind WinSock error numbers and adds address parsing, IP patterns, TLS and
 * length-prefixed transfers. WinsockOpen and WinsockListen create the handle, or the constructor
 * takes one over; calls that may block then hold a TSocketUse, which counts them under FUseMutex.
 * Disconnect refuses new calls, wakes and awaits the counted ones, frees the TLS session and only
 * then closes the handle, so its number cannot pass to another connection under a running call.
 * The transfer functions at the end build on WriteData, WaitForData and ReadData.
 */
#include "core/SocketsUnit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RegEx.h"
#include "core/DNSQueryUnit.h"
#include "core/DNSUnit.h"
#include "core/SSLUseUnit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SocketState.h"
#include "platform/rtl/Ticks.h"

namespace SocketsUnit {

using IPv6Unit::TSockAddrIn6;
using IPv6Unit::TSockAddrStorage;

// ============================================================================
// Error numbers
// ============================================================================

namespace {

// Rows are searched in both directions, so their order matters: EPIPE and ECONNRESET both become
// WSAECONNRESET, which turns back into ECONNRESET because that row stands first.
struct TErrorPair {
  int Errno;
  int Winsock;
};

// errno -> WinSock; the first entry of a WinSock number is its errno.
constexpr TErrorPair ErrorTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

std::once_flag StartupOnce;

/// The program file's name, as the error lines show it.
std::string ProgramName() { return SystemUnit::GetParamStr(0); }

}  // namespace

// 0 stays 0, and a number without a row is returned unchanged.
int WinsockErrorFromErrno(int Errno) {
  if (Errno == 0) return 0;
  for (const TErrorPair& P : ErrorTable)
    if (P.Errno == Errno) return P.Winsock;
  return Errno;
}

int ErrnoFromWinsockError(int Code) {
  // The table turns EINPROGRESS into WSAEWOULDBLOCK, so no row holds WSAEINPROGRESS and the way
  // back is spelled out here.
  if (Code == WSAEINPROGRESS) return EINPROGRESS;
  for (const TErrorPair& P : ErrorTable)
    if (P.Winsock == Code) return P.Errno;
  return Code;
}

// Reads errno, so it has to follow the failed call directly, before another call can change it.
int WSAGetLastError() { return WinsockErrorFromErrno(errno); }

std::string SocketErrorText(int Code) { return rtl::SysErrorMessage(ErrnoFromWinsockError(Code)); }

TWSAData WSAData;

int Startup() {
  // Runs once per process, however many threads arrive at the same time; the others wait until it
  // is done.
  std::call_once(StartupOnce, [] {
    WSAData.wVersion = 257;
    WSAData.wHighVersion = 257;
    // A write to a connection the peer has closed fails with an error, as
    // WinSock does, instead of ending the process; a handler the program
    // installed itself is left alone.
    struct sigaction Old {};
    // SA_SIGINFO is tested before sa_handler because with that flag the handler is kept in
    // sa_sigaction, which may share its storage.
    if (::sigaction(SIGPIPE, nullptr, &Old) == 0 && !(Old.sa_flags & SA_SIGINFO) && Old.sa_handler == SIG_DFL) {
      struct sigaction Ignore {};
      Ignore.sa_handler = SIG_IGN;
      sigemptyset(&Ignore.sa_mask);
      ::sigaction(SIGPIPE, &Ignore, nullptr);
    }
    IPv6Unit::InitIPv6Unit();
  });
  return 0;
}

int Cleanup() { return 0; }

// Takes the return value of a call just made; errno is read only when that value reports a
// failure.
int CheckWinsockResult(int ResultCode) { return ResultCode == 0 ? 0 : WSAGetLastError(); }

// ============================================================================
// Socket addresses
// ============================================================================

int InitSocket(std::string_view Name, std::string_view Address, uint16_t Port, bool* Result_,
               TSockAddrStorage& SockAddr, bool IPv6, bool Client) {
  bool R;
  int Len;
  // The address is built in its family's own type and copied bytewise into the storage. The
  // returned length is the one bind and connect expect for that family.
  if (IPv6) {
    TSockAddrIn6 A6{};
    R = InitSocketv6(Name, Address, Port, A6, Client);
    std::memcpy(&SockAddr, &A6, sizeof A6);
    Len = sizeof(TSockAddrIn6);
  } else {
    sockaddr_in A4{};
    R = InitSocketv4(Name, Address, Port, A4, Client);
    // Cleared first, because an IPv4 address covers only the front of the storage and old bytes
    // would stay behind it.
    SockAddr = TSockAddrStorage{};
    std::memcpy(&SockAddr, &A4, sizeof A4);
    Len = sizeof(sockaddr_in);
  }
  if (Result_) *Result_ = R;
  return Len;
}

bool InitSocketv4(std::string_view Name, std::string_view Address, uint16_t Port, sockaddr_in& SockAddr,
                  bool Client) {
  bool Result = true;
  SockAddr = sockaddr_in{};
  SockAddr.sin_family = AF_INET;
  if (!Name.empty()) {
    SockAddr.sin_addr.s_addr = LookupName(Name, false);
    Result = SockAddr.sin_addr.s_addr != 0;
  } else if (!Address.empty() || Client) {
    SockAddr.sin_addr.s_addr = ::inet_addr(std::string(Address).c_str());
  } else {
    // Reached only for a non-client call with neither name nor address: all local interfaces.
    SockAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  SockAddr.sin_port = htons(Port);
  return Result;
}

// The name is ignored here; on opening and listening, CheckIPv6HostAddress has already turned it
// into Address.
bool InitSocketv6(std::string_view, std::string_view Address, uint16_t Port, TSockAddrIn6& SockAddr,
                  bool Client) {
  if (!IPv6Unit::InitIPv6Unit()) return false;
  SockAddr = TSockAddrIn6{};
  bool Result = true;
  if (!Address.empty() || Client) {
    addrinfo Hints{};
    Hints.ai_family = AF_INET6;
    // AI_NUMERICHOST accepts address texts only, so this step never starts a name look-up.
    Hints.ai_flags = AI_NUMERICHOST | (Client ? 0 : AI_PASSIVE);
    addrinfo* Res = nullptr;
    const std::string Host(Address);
    const std::string Service = std::to_string(Port);
    // A zero byte inside the text would end it early in c_str(), and "::1" followed by a zero byte
    // and more would pass as "::1"; such text is refused.
    if (Host.find('\0') == std::string::npos &&
        IPv6Unit::GetAddrInfo(Host.c_str(), Service.c_str(), &Hints, &Res) == 0 && Res) {
      std::memcpy(&SockAddr, Res->ai_addr, std::min<size_t>(Res->ai_addrlen, sizeof SockAddr));
      IPv6Unit::FreeAddrInfo(Res);
      return true;
    }
    if (Res) IPv6Unit::FreeAddrInfo(Res);
    Result = false;
  }
  // The address is still all zeros here. That is the any-address for a server that named none;
  // after a text that could not be converted, false marks it as unusable.
  SockAddr.sin6_family = AF_INET6;
  SockAddr.sin6_port = htons(Port);
  return Result;
}

// Gives an IPv4 address in network byte order, or 0 when nothing was found. With DNS servers
// configured and NoCache off, the answer of the query object is final: a failure or an exception
// there gives 0, without a try through the system resolver.
uint32_t LookupName(std::string_view name, bool NoCache) {
  Startup();
  if (name.empty()) return 0;
  const std::string Name(name);
  if (Name.find('\0') != std::string::npos) return 0;
  DNSQueryUnit::TDNSQueryProperties* Properties = DNSQueryUnit::GlobalDNSProperties;
  if (Properties && Properties->ServerCount > 0 && !NoCache) {
    try {
      DNSQueryUnit::TDNSQueryCache Query(Properties->CacheObject, Properties->UseCache);
      Query.Properties = Properties;
      if (Query.ALookup(Name) && Query.ResponseCode() == 0 && Query.ResponseANCount() > 0)
        return Query.GetAddress(0);
    } catch (...) {
    }
    return 0;
  }
  // The system resolver (getaddrinfo: the reentrant form of the host
  // look-up; IPv4 answers only).
  addrinfo Hints{};
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* Res = nullptr;
  if (::getaddrinfo(Name.c_str(), nullptr, &Hints, &Res) != 0 || !Res) return 0;
  const uint32_t Result = reinterpret_cast<const sockaddr_in*>(Res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(Res);
  return Result;
}

std::string ReverseIP(std::string_view IP) {
  return IPv6Unit::IsIPv6Address(IP) ? IPv6Unit::ReverseIPv6(IP) : ReverseIPv4(IP);
}

std::string ReverseIPv4(std::string_view IP) {
  std::string Result;
  size_t End = IP.size();
  while (true) {
    // End is 0 when the text starts with a dot; End - 1 would then wrap round and search the whole
    // text again.
    const size_t Dot = End == 0 ? std::string_view::npos : IP.rfind('.', End - 1);
    const size_t Start = Dot == std::string_view::npos ? 0 : Dot + 1;
    Result += '.';
    Result.append(IP.substr(Start, End - Start));
    if (Dot == std::string_view::npos) break;
    End = Dot;
  }
  if (!Result.empty() && Result.front() == '.') Result.erase(0, 1);
  return Result;
}

// ============================================================================
// Waits
// ============================================================================

namespace {
// poll() in place of select(): the same answers, and no limit on the
// handle's number.
int PollWait(TSocket FSocket, int MS, short Events) {
  // poll() would ignore a negative handle and wait without limit on a negative time, so both are
  // refused with errno set.
  if (FSocket < 0 || MS < 0) {
    errno = FSocket < 0 ? EBADF : EINVAL;
    return -1;
  }
  pollfd P{FSocket, Events, 0};
  int Rc;
  do {
    // A signal is no answer: the wait starts again with the full MS.
    Rc = ::poll(&P, 1, MS);
  } while (Rc < 0 && errno == EINTR);
  // poll() reports a handle that is not open as an event and not as a failure, so it is turned
  // into one here.
  if (Rc > 0 && (P.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  // An error or hang-up counts as ready too; the read or write that follows then reports it.
  return Rc > 0 ? 1 : Rc;
}
}  // namespace

int SocketWait(TSocket FSocket, int MS) { return PollWait(FSocket, MS, POLLIN); }
int SocketWriteWait(TSocket FSocket, int MS) { return PollWait(FSocket, MS, POLLOUT); }

// ============================================================================
// Address texts
// ============================================================================

namespace {

bool IsDigit(char C) { return C >= '0' && C <= '9'; }
bool IsLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

// Longer texts are cut to this length without an error.
constexpr size_t ShortStringMax = 255;

std::string Short(std::string_view S) { return std::string(S.substr(0, ShortStringMax)); }

/// The IPv4 pattern and the full IPv6 text-form pattern of `IsValidIP`,
/// written for POSIX extended syntax ([0-9] for a digit).
const std::string& IPv4Pattern() {
  static const std::string P =
      "^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3})$";
  return P;
}

const std::string& IPv6Pattern() {
  // Each form fixes the number of groups before the "::" and limits those after it. "1:2:3:4::5"
  // fits the form with four leading groups, as "1:2:3:4:" and then ":5". An IPv4 tail takes the
  // place of two groups.
  static const std::string P = [] {
    const std::string H = "[0-9A-Fa-f]{1,4}";
    const std::string O = "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])";
    const std::string V4 = O + "(\\." + O + "){3}";
    std::string Forms;
    auto Add = [&Forms](const std::string& F) {
      if (!Forms.empty()) Forms += "|";
      Forms += "(" + F + ")";
    };
    Add("(" + H + ":){7}(" + H + "|:)");
    Add("(" + H + ":){6}(:" + H + "|" + V4 + "|:)");
    Add("(" + H + ":){5}(((:" + H + "){1,2})|:" + V4 + "|:)");
    Add("(" + H + ":){4}(((:" + H + "){1,3})|((:" + H + ")?:" + V4 + ")|:)");
    Add("(" + H + ":){3}(((:" + H + "){1,4})|((:" + H + "){0,2}:" + V4 + ")|:)");
    Add("(" + H + ":){2}(((:" + H + "){1,5})|((:" + H + "){0,3}:" + V4 + ")|:)");
    Add("(" + H + ":){1}(((:" + H + "){1,6})|((:" + H + "){0,4}:" + V4 + ")|:)");
    Add(":(((:" + H + "){1,7})|((:" + H + "){0,5}:" + V4 + ")|:)");
    // Spaces around the address and anything after a "/" are accepted, so "::1/64" matches as
    // well.
    return "^[[:space:]]*(" + Forms + ")(/.*)?[[:space:]]*$";
  }();
  return P;
}

/// Compile flag of the address patterns: extended syntax.
constexpr int32_t IPPatternFlags = 256;

}  // namespace

bool IsIP(std::string_view FIP) {
  if (FIP.empty()) return false;
  if (IPv6Unit::IsIPv6Address(FIP)) return true;
  if (FIP.size() < 6) return false;
  auto End = [](char C) { return IsDigit(C) || C == '*'; };
  if (!End(FIP.front()) || !End(FIP.back())) return false;
  return FIP.find_first_not_of("*-./0123456789") == std::string_view::npos;
}

bool IsValidIP(std::string_view FIP) {
  if (FIP.find('\0') != std::string_view::npos) return false;
  return RegEx::regexsearch(IPv4Pattern(), FIP, IPPatternFlags) ||
         RegEx::regexsearch(IPv6Pattern(), FIP, IPPatternFlags);
}

bool IsHostName(std::string_view Source) {
  Source = Source.substr(0, ShortStringMax);
  if (Source.empty()) return false;
  return (IsLetter(Source.back()) || IsLetter(Source.front())) && !IPv6Unit::IsIPv6Address(Source);
}

std::string GetAddressWithoutPort(std::string_view Source, uint16_t* pWord) {
  const size_t Colon = Source.find(':');
  if (pWord)
    *pWord = Colon == std::string_view::npos ? 0
                                             : static_cast<uint16_t>(Numbers::StrToNum(Source.substr(Colon + 1)));
  return Short(Source.substr(0, Colon));
}

bool GetAddressPortInfo(std::string_view Source, uint16_t DefaultPort, std::string& Addr, std::string& Host,
                        uint16_t& Port) {
  std::string S = rtl::Trim(Source);
  Addr.clear();
  Host.clear();
  Port = DefaultPort;
  // Brackets set the colons of an IPv6 address apart from the port: "[::1]:25" gives Addr "::1"
  // and leaves ":25" for the port search below.
  const size_t Open = S.find('[');
  const size_t Close = S.find(']');
  if (Open != std::string::npos && Close != std::string::npos) {
    Addr = Short(rtl::Trim(Close > Open ? std::string_view(S).substr(Open + 1, Close - Open - 1) : ""));
    S.erase(0, Close + 1);
  } else {
    const std::string Before = S.substr(0, S.find(':'));
    if (IsHostName(Before))
      Host = Short(Before);
    else
      Addr = Short(Before);
  }
  const size_t Colon = S.find(':');
  if (Colon != std::string::npos) Port = static_cast<uint16_t>(Numbers::StrToNum(std::string_view(S).substr(Colon + 1)));
  return true;
}

// ============================================================================
// IP patterns
// ============================================================================

namespace {

// The parts are views into S, so its text has to outlive them. Empty parts are kept: "1..2" gives
// three, and an empty text gives one.
std::vector<std::string_view> SplitDots(std::string_view S) {
  std::vector<std::string_view> Parts;
  size_t Start = 0;
  while (true) {
    const size_t Dot = S.find('.', Start);
    Parts.push_back(S.substr(Start, Dot == std::string_view::npos ? std::string_view::npos : Dot - Start));
    if (Dot == std::string_view::npos) break;
    Start = Dot + 1;
  }
  return Parts;
}

/// The four-part pattern form: the address rebuilt from the pattern's own
/// parts where they match, compared with the pattern.
bool MatchIPv4Mask(std::string_view IP, std::string_view Pattern) {
  const std::vector<std::string_view> A = SplitDots(IP);
  const std::vector<std::string_view> P = SplitDots(Pattern);
  std::string Rebuilt;
  for (size_t I = 0; I < 4; ++I) {
    // Absent parts count as empty, and the rebuilt text has exactly three dots, so a pattern with
    // fewer or more than four parts does not match.
    const std::string_view PP = I < P.size() ? P[I] : std::string_view();
    const std::string_view AP = I < A.size() ? A[I] : std::string_view();
    if (I) Rebuilt += '.';
    if (PP == "*") {
      Rebuilt += PP;
    } else if (const size_t Dash = PP.find('-'); Dash != std::string_view::npos) {
      const int64_t Low = Numbers::StrToNum(PP.substr(0, Dash));
      const int64_t High = Numbers::StrToNum(PP.substr(Dash + 1));
      const int64_t Value = Numbers::StrToNum(AP);
      if (Value >= Low && Value <= High) Rebuilt += PP;
    } else {
      Rebuilt += AP;
    }
  }
  return Rebuilt == Pattern;
}

}  // namespace

uint32_t IPToLongint(std::string_view IP) {
  const std::vector<std::string_view> P = SplitDots(IP);
  uint32_t Result = 0;
  for (size_t I = 0; I < 4; ++I) {
    const uint32_t Part = I < P.size() ? static_cast<uint32_t>(Numbers::StrToNum(P[I])) : 0;
    Result += Part << (24 - 8 * I);
  }
  return Result;
}

bool IsIPv4Subnet(std::string_view IP, std::string_view Address, int Mask, bool Clever) {
  uint32_t H;
  // H is the largest host number: Mask 24 gives 256 - 1 = 255. Mask 0 would shift by 32 and a mask
  // above 32 by a negative count, both undefined, so the ends are handled apart.
  if (Mask <= 0)
    H = 0xFFFFFFFFu;
  else if (Mask >= 32)
    H = 0;
  else
    H = (uint32_t{1} << (32 - Mask)) - 1;
  const uint32_t Value = IPToLongint(IP);
  const uint32_t Low = IPToLongint(Address);
  if (Clever) return (Value & ~H) == (Low & ~H);
  // The sum is made in 64 bits, as a high Address with a small Mask would pass the 32-bit limit
  // and wrap round.
  return Value >= Low && uint64_t{Value} <= uint64_t{Low} + H;
}

bool MatchIP(std::string_view IP, std::string_view Pattern) {
  // Without a wildcard the texts are compared as they stand, so an IPv6 address has to be spelled
  // the same way on both sides.
  if (Pattern.find_first_of("*-/") == std::string_view::npos) return IP == Pattern;
  // The subnet form is tested first. The family of the pattern's address picks the comparison, and
  // an IPv6 subnet never matches an IPv4 address.
  if (const size_t Slash = Pattern.find('/'); Slash != std::string_view::npos) {
    const std::string_view Address = Pattern.substr(0, Slash);
    const int Bits = Numbers::StrToNum(Pattern.substr(Slash + 1));
    if (!IPv6Unit::IsIPv6Address(Address)) return IsIPv4Subnet(IP, Address, Bits, false);
    return IPv6Unit::IsIPv6Address(IP) && IPv6Unit::IsIPv6Subnet(IP, Address, Bits);
  }
  return MatchIPv4Mask(IP, Pattern);
}

bool MatchIPList(std::string_view IP, std::string_view List) {
  if (IP.empty() || List.empty()) return false;
  std::string Address(IP);
  // A host name is resolved once, before the list is walked, and not for each item.
  if (IsHostName(Address)) Address = DNSUnit::GetHostIP(Address);
  size_t Start = 0;
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string_view::npos) End = List.size();
    const std::string_view Item = List.substr(Start, End - Start);
    // Empty items, as from ";;", are skipped, since an empty Address would be equal to them.
    if (!Item.empty() && MatchIP(Address, Item)) return true;
    Start = End + 1;
  }
  return false;
}

// Makes two UDP sockets on the loopback address, each connected to the other, so that each
// receives only its partner's datagrams. When a step fails, both are closed and set to
// INVALID_SOCKET.
bool SocketPair(TSocket& s1, TSocket& s2) {
  Startup();
  s1 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s2 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool Ok = s1 >= 0 && s2 >= 0;
  sockaddr_in A1{}, A2{};
  for (sockaddr_in* A : {&A1, &A2}) {
    A->sin_family = AF_INET;
    A->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  socklen_t L1 = sizeof A1, L2 = sizeof A2;
  // Port 0 lets the system choose, so getsockname has to fetch both ports before either socket can
  // connect to the other. The && chain stops at the first failure.
  Ok = Ok && ::bind(s1, reinterpret_cast<sockaddr*>(&A1), sizeof A1) == 0 &&
       ::bind(s2, reinterpret_cast<sockaddr*>(&A2), sizeof A2) == 0 &&
       ::getsockname(s1, reinterpret_cast<sockaddr*>(&A1), &L1) == 0 &&
       ::getsockname(s2, reinterpret_cast<sockaddr*>(&A2), &L2) == 0 &&
       ::connect(s1, reinterpret_cast<sockaddr*>(&A2), sizeof A2) == 0 &&
       ::connect(s2, reinterpret_cast<sockaddr*>(&A1), sizeof A1) == 0;
  if (!Ok) {
    if (s1 >= 0) ::close(s1);
    if (s2 >= 0) ::close(s2);
    s1 = s2 = INVALID_SOCKET;
  }
  return Ok;
}

// ============================================================================
// TCustomWinSocket
// ============================================================================

namespace {

/// The socket objects the calling thread is inside a call of (one entry per
/// `TSocketUse`), so that a `Disconnect` on the same thread does not wait
/// for itself.
thread_local std::vector<const TCustomWinSocket*> ThreadUses;

int OwnUses(const TCustomWinSocket* S) {
  return static_cast<int>(std::count(ThreadUses.begin(), ThreadUses.end(), S));
}

sockaddr* SA(TSockAddrStorage& A) { return reinterpret_cast<sockaddr*>(&A); }

socklen_t AddrLen(const TSockAddrStorage& A) {
  return A.ss_family == AF_INET6 ? sizeof(TSockAddrIn6) : sizeof(sockaddr_in);
}

/// The any-address, which the system would take for this machine.
bool IsAnyAddress(const TSockAddrStorage& A) {
  if (A.ss_family == AF_INET6) {
    for (uint8_t B : A.ss_addr.s_b)
      if (B) return false;
    return true;
  }
  sockaddr_in A4;
  // Copied and not cast, because reading the storage through another structure type would break
  // the aliasing rules.
  std::memcpy(&A4, &A, sizeof A4);
  return A4.sin_addr.s_addr == htonl(INADDR_ANY);
}

/// Text of an IPv4 or IPv6 socket address.
std::string AddressText(const TSockAddrStorage& A) {
  if (A.ss_family == AF_INET6) {
    TSockAddrIn6 A6;
    std::memcpy(&A6, &A, sizeof A6);
    return IPv6Unit::ConvertSockAddrIn6ToString(A6);
  }
  sockaddr_in A4;
  std::memcpy(&A4, &A, sizeof A4);
  char Text[INET_ADDRSTRLEN] = {};
  return ::inet_ntop(AF_INET, &A4.sin_addr, Text, sizeof Text) ? std::string(Text) : std::string();
}

// One field serves both families, since the port stands at the same place in IPv4 and IPv6
// addresses.
int AddressPort(const TSockAddrStorage& A) { return ntohs(A.ss_port); }

}  // namespace

// Registers a call on the handle. It is refused, with FOk left false, while a disconnect runs or
// when there is no handle. Handle and session are copied under the mutex, so the call works on one
// matching pair to its end.
TCustomWinSocket::TSocketUse::TSocketUse(TCustomWinSocket& Owner) : FOwner(Owner) {
  std::lock_guard G(Owner.FUseMutex);
  const TSocket H = Owner.FSocket.load();
  if (Owner.FClosing || H == INVALID_SOCKET) return;
  FOk = true;
  FHandle = H;
  FSession = Owner.FSSL;
  ++Owner.FUseCount;
  ThreadUses.push_back(&Owner);
}

TCustomWinSocket::TSocketUse::~TSocketUse() {
  // A refused use was not counted and must not lower the count.
  if (!FOk) return;
  {
    std::lock_guard G(FOwner.FUseMutex);
    --FOwner.FUseCount;
    // A thread may have several entries for one object, so the newest is removed. The search runs
    // backwards, and next(It).base() is the forward iterator to the same entry.
    auto It = std::find(ThreadUses.rbegin(), ThreadUses.rend(), &FOwner);
    if (It != ThreadUses.rend()) ThreadUses.erase(std::next(It).base());
  }
  FOwner.FUseDone.notify_all();
}

// Tells whether the handle was closed or replaced while the call waited. The shutdown that wakes a
// waiting call makes the handle look readable, so a wait result alone does not prove that data
// came.
bool TCustomWinSocket::TSocketUse::Interrupted() const {
  std::lock_guard G(FOwner.FUseMutex);
  return FOwner.FClosing || FOwner.FSocket.load() != FHandle;
}

TCustomWinSocket::TCustomWinSocket(TSocket ASocket) {
  Startup();
  FSocket = ASocket;
  FConnected = ASocket != INVALID_SOCKET;
  // Has to be set before SetSocketOptions, which takes the time-outs from it.
  FTimeout = SocketsDefaultTimeout.load();
  FLastActivity = rtl::GetTickCount64();
  if (ASocket != INVALID_SOCKET) SetSocketOptions(ASocket, true);
}

TCustomWinSocket::~TCustomWinSocket() {
  // By now the derived part of the object is gone, so the call names this class's own Disconnect.
  if (FConnected && FSocket != INVALID_SOCKET) TCustomWinSocket::Disconnect(FSocket, false);
  FreeSession(true);
}

void TCustomWinSocket::Close() { Disconnect(FSocket, false); }

void TCustomWinSocket::SetHandle(TSocket Value) {
  std::lock_guard G(FUseMutex);
  FSocket = Value;
}

// The caller holds FUseMutex through Guard; the wait releases it, so that the running calls can
// sign off. The calling thread's own uses are left out: with a count of 3, two of them its own, it
// waits for one call.
void TCustomWinSocket::WaitForCalls(std::unique_lock<std::mutex>& Guard, bool Wake) {
  while (FUseCount - OwnUses(this) > 0) {
    // A call blocked in the system is woken by shutting the handle down;
    // it is repeated in case a call started between two rounds.
    if (Wake && FSocket != INVALID_SOCKET) ::shutdown(FSocket, SHUT_RDWR);
    FUseDone.wait_for(Guard, std::chrono::milliseconds(100));
  }
}

void TCustomWinSocket::FreeSession(bool WakeCalls) {
  SSLUnit::nxt_SSL* Session;
  {
    std::unique_lock G(FUseMutex);
    if (!FSSL) return;
    // The wait ends with the mutex held and no other thread's call running, so no such call still
    // works with the session when it is detached. Calls that start later find none.
    WaitForCalls(G, WakeCalls);
    Session = FSSL;
    FSSL = nullptr;
  }
  SSLUseUnit::SSLSetSocket(Session, -1);
  SSLUseUnit::SSLFree(Session);
}

// Removes a session left from an earlier connection, without shutting the handle down to wake
// calls.
void TCustomWinSocket::SSLCheck() { FreeSession(false); }

// ---- Opening ---------------------------------------------------------------------

void TCustomWinSocket::Open(std::string_view Name, std::string_view Address, uint16_t Port) {
  const int Rc = WinsockOpen(Name, Address, Port);
  if (Rc != 0) {
    FLastError = Rc;
    throw ESocketError(rtl::Format("Socket error: %s (%d), on API '%s'", {SocketErrorText(Rc), Rc, "open"}));
  }
}

// Chooses the address family before the socket is made. A name with an IPv6 address is replaced by
// that address; otherwise it stays for the IPv4 look-up. When an address is given, its form
// decides. With neither, or with AllowIPv6 off, FIPv6 keeps its value.
void TCustomWinSocket::CheckIPv6HostAddress(std::string& Name, std::string& Address) {
  if (!AllowIPv6) return;
  if (Address.empty() && !Name.empty()) {
    const std::string Found = IPv6Unit::LookupIPv6NameAddress(Name);
    if (!Found.empty()) {
      Address = Found;
      Name.clear();
      FIPv6 = true;
    } else {
      FIPv6 = false;
    }
  } else if (!Address.empty()) {
    FIPv6 = IPv6Unit::IsIPv6Address(Address);
  }
}

TSocket TCustomWinSocket::GetSocket(bool SetTimeout) {
  const int Family = FFileSocket ? AF_UNIX : FIPv6 ? AF_INET6 : AF_INET;
  const int Type = FSocketType == stUDP ? SOCK_DGRAM : SOCK_STREAM;
  // SOCK_CLOEXEC keeps the handle out of programs this process starts.
  const TSocket H = ::socket(Family, Type | SOCK_CLOEXEC, 0);
  if (H < 0) return INVALID_SOCKET;
  SetSocketOptions(H, SetTimeout);
  return H;
}

void TCustomWinSocket::SetSocketOptions(TSocket Handle, bool) {
  if (FSocketType == stTCP) {
    int NonBlocking = FBlocking ? 0 : 1;
    ::ioctl(Handle, FIONBIO, &NonBlocking);
    timeval TV{};
    // A negative FTimeout becomes 0, which the system takes as no time limit. 2500 ms become 2
    // seconds and 500,000 microseconds.
    const int32_t T = std::max<int32_t>(FTimeout, 0);
    TV.tv_sec = T / 1000;
    TV.tv_usec = (T % 1000) * 1000;
    ::setsockopt(Handle, SOL_SOCKET, SO_RCVTIMEO, &TV, sizeof TV);
    ::setsockopt(Handle, SOL_SOCKET, SO_SNDTIMEO, &TV, sizeof TV);
  }
  // Lets a listener bind its port again while old connections on it are still in their closing
  // wait.
  int On = 1;
  ::setsockopt(Handle, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
}

int TCustomWinSocket::ConnectTo(TSocket Handle, std::string_view Name, std::string_view Address, uint16_t Port) {
  // A fixed local address or port has to be bound before connect, which would otherwise choose
  // both.
  if (!FLocalAddress.empty() || FLocalPort != 0) {
    TSockAddrStorage Local{};
    const int Len = InitSocket("", FLocalAddress, FLocalPort, nullptr, Local, FIPv6, false);
    ::bind(Handle, SA(Local), static_cast<socklen_t>(Len));
  }
  const int Len = InitSocket(Name, Address, Port, nullptr, FAddr, FIPv6, true);
  // UDP makes no connection: FAddr alone remembers the peer, and later writes without an address
  // go there.
  if (FSocketType == stUDP) return 0;
  // The system would take the any-address (a name that was not found) for
  // this machine; WinSock refuses it.
  if (IsAnyAddress(FAddr)) return WSAEADDRNOTAVAIL;
  int Rc;
  int Error = 0;
  {
    // The handle must already be in FSocket, because the use counts the call there. That is how
    // Disconnect can wake a connect that blocks.
    TSocketUse Use(*this);
    if (!Use.Ok()) return WSAENOTSOCK;
    Rc = ::connect(Handle, SA(FAddr), static_cast<socklen_t>(Len));
    // Saved before the use ends, since its clean-up could change errno.
    if (Rc != 0) Error = errno;
  }
  if (Rc == 0) return 0;
  // A blocking connect that ran into the send time-out reports EINPROGRESS.
  if (Error == EINPROGRESS) return FBlocking ? WSAETIMEDOUT : WSAEWOULDBLOCK;
  return WinsockErrorFromErrno(Error);
}

int TCustomWinSocket::WinsockOpen(std::string_view Name, std::string_view Address, uint16_t Port) {
  if (FConnected) return -1;
  SSLCheck();
  if (FFileSocket) return -1;  // a file socket is only ever handed in
  // CheckIPv6HostAddress may empty the name, so it is kept here for the second try over IPv4.
  const std::string GivenName(Name);
  std::string N(Name), A(Address);
  CheckIPv6HostAddress(N, A);
  TSocket H = GetSocket(true);
  if (H == INVALID_SOCKET) return -1;
  SetHandle(H);
  int Result = ConnectTo(H, N, A, Port);
  if (FIPv6 && !GivenName.empty() && Result != 0 && Result != WSAEWOULDBLOCK) {
    // The name's IPv6 address failed: once more over IPv4.
    SetHandle(INVALID_SOCKET);
    ::close(H);
    N = GivenName;
    A.clear();
    // Has to change before GetSocket, which picks the family from it.
    FIPv6 = false;
    H = GetSocket(true);
    if (H == INVALID_SOCKET) return -1;
    SetHandle(H);
    Result = ConnectTo(H, N, A, Port);
  }
  FLastError = Result;
  // A non-blocking connect still under way counts as open: FConnected becomes true, while the
  // caller gets WSAEWOULDBLOCK from FLastError.
  if (Result == WSAEWOULDBLOCK) Result = 0;
  if (Result != 0)
    Disconnect(FSocket, false);
  else
    FConnected = FSocket != INVALID_SOCKET;
  return FLastError;
}

void TCustomWinSocket::Listen(std::string_view Name, std::string_view Address, uint16_t Port, int32_t QueueSize) {
  const int Rc = WinsockListen(Name, Address, Port, QueueSize);
  if (Rc != 0) {
    FLastError = Rc;
    throw ESocketError(rtl::Format("Socket error: %s (%d), on API '%s'", {SocketErrorText(Rc), Rc, "listen"}));
  }
}

int TCustomWinSocket::WinsockListen(std::string_view Name, std::string_view Address, uint16_t Port,
                                    int32_t QueueSize) {
  if (FConnected) return -1;
  SSLCheck();
  if (FFileSocket) return -1;
  std::string N(Name), A(Address);
  CheckIPv6HostAddress(N, A);
  const TSocket H = GetSocket(true);
  if (H == INVALID_SOCKET) return -1;
  SetHandle(H);
  const int Len = InitSocket(N, A, Port, nullptr, FAddr, FIPv6, false);
  int Result = CheckWinsockResult(::bind(H, SA(FAddr), static_cast<socklen_t>(Len)));
  // A UDP socket is ready once bound; only TCP needs a listen queue.
  if (Result == 0 && FSocketType == stTCP) {
    // A negative QueueSize asks for the longest queue; the system cuts the number to its own
    // limit.
    const int Queue = QueueSize < 0 ? 0x7FFFFFFF : QueueSize;
    Result = CheckWinsockResult(::listen(H, Queue));
  }
  FLastError = Result;
  if (Result != 0)
    Disconnect(FSocket, false);
  else
    FConnected = FSocket != INVALID_SOCKET;
  return Result;
}

// ---- Virtual operations ---------------------------------------------------------

TSocket TCustomWinSocket::Accept(TSocket Socket, int* pError) {
  TSockAddrStorage Peer{};
  socklen_t Len = FIPv6 ? sizeof(TSockAddrIn6) : sizeof(sockaddr_in);
  TSocket Result = INVALID_SOCKET;
  int Error = WSAENOTSOCK;
  {
    TSocketUse Use(*this);
    // The object's own listening handle is used only while no disconnect runs; otherwise the
    // answer is WSAENOTSOCK. Another handle is accepted on without that protection.
    if (Use.Ok() || Socket != FSocket) {
      // accept4 sets close-on-exec in the same step, so a program started by another thread at
      // that moment cannot inherit the handle.
      Result = ::accept4(Socket, SA(Peer), &Len, SOCK_CLOEXEC);
      Error = Result < 0 ? WSAGetLastError() : 0;
    }
  }
  if (pError) *pError = Result < 0 ? Error : 0;
  return Result < 0 ? INVALID_SOCKET : Result;
}

void TCustomWinSocket::Connect(TSocket) {}

bool TCustomWinSocket::Disconnect(TSocket Socket, bool CheckErrors) {
  bool Result = true;
  FSocketLock.Enter();
  try {
    // When Socket is not the current handle, for example after an earlier close, no handle is shut
    // down or closed; only a leftover session is freed.
    const bool Mine = Socket != INVALID_SOCKET && Socket == FSocket;
    if (Mine) {
      std::unique_lock G(FUseMutex);
      // Set before the wait, so that no new call starts meanwhile; otherwise the count might never
      // fall to zero.
      FClosing = true;
      WaitForCalls(G, true);
    }
    FreeSession(Mine);
    if (Mine) {
      const std::string Program = ProgramName();
      if (FSocketType == stTCP && ::shutdown(Socket, SHUT_WR) != 0) {
        int Error = WSAGetLastError();
        // WSAENOTCONN means that the connection is already gone, which is no failure when closing.
        if (CheckErrors && Error != WSAENOTCONN) {
          Result = false;
          std::string Line = rtl::Format("%s SocketShutdownFailure %d", {Program, Error});
          if (Error == WSAEINPROGRESS || Error == WSAEINTR) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::shutdown(Socket, SHUT_WR) == 0) {
              Result = true;
              Line += " (retry suceeded)";
            }
          }
          ErrorLogUnit::ErrorLog(Line);
        }
      }
      // The descriptor is released by close() even when it reports an
      // interruption, so it is never closed twice (a second close could hit
      // a handle another thread has just been given).
      if (::close(Socket) != 0) {
        const int Error = WSAGetLastError();
        if (CheckErrors && Error != WSAENOTCONN && Error != WSAEINTR) {
          Result = false;
          ErrorLogUnit::ErrorLog(rtl::Format("%s CloseSocketFailure %d", {Program, Error}));
        }
      }
      {
        // Both change under one lock: once FClosing is lifted, a new call finds INVALID_SOCKET and
        // not the number just closed.
        std::lock_guard G(FUseMutex);
        FSocket = INVALID_SOCKET;
        FClosing = false;
      }
      FConnected = false;
    }
  } catch (...) {
  }
  // Reached after an exception as well, because the handler above swallows it, so the lock is not
  // left held.
  FSocketLock.Leave();
  return Result;
}

// Delivers what one read gives, not a whole message. A negative SuggestedTimeout means FTimeout.
bool TCustomWinSocket::AcceptData(std::string& Data, int SuggestedTimeout) {
  Data.clear();
  const int Wait = SuggestedTimeout < 0 ? FTimeout : SuggestedTimeout;
  if (!WaitForData(Wait)) return false;
  int Pending = 0;
  {
    TSocketUse Use(*this);
    // FIONREAD gives the number of bytes waiting. A handle that is ready with none waiting has
    // reached the end of the stream, unless a TLS session is in use.
    if (!Use.Ok() || ::ioctl(Use.Handle(), FIONREAD, &Pending) != 0) return false;
    // With TLS, decrypted bytes may wait with nothing left on the wire.
    if (Use.Session() && Pending <= 0) Pending = 16384;
  }
  if (Pending <= 0) return false;  // end of the stream
  Data.resize(static_cast<size_t>(Pending));
  const int Read = ReadData(Data.data(), Pending);
  // Cuts the buffer to what arrived: of 16384 bytes reserved, 100 stay when 100 were read, and a
  // failed read leaves none.
  Data.resize(static_cast<size_t>(std::max(Read, 0)));
  return Read > 0;
}

// ---- Data ------------------------------------------------------------------------

int TCustomWinSocket::WriteData32(const void* Buf, int32_t Size) { return WriteDataToAddress(Buf, Size, nullptr); }

// Gives the bytes written, which may be fewer than Size; SendBuffer loops for the rest. An error
// gives 0, as a refused call does.
int TCustomWinSocket::WriteDataToAddress(const void* Buf, int32_t Size, const TSockAddrStorage* To) {
  if (Size < 0 || (Size > 0 && !Buf)) return 0;
  // Stands before the TSocketUse, so time spent here is not counted as a call that Disconnect has
  // to wait for.
  if (FSendBandWidth.Max > 0) SystemUnit::LimitBandwidth(Size, FSendBandWidth);
  TSocketUse Use(*this);
  if (!Use.Ok()) return 0;
  ssize_t Rc;
  if (Use.Session()) {
    Rc = SSLUseUnit::SSLWrite(Use.Session(), Buf, Size);
  } else if (FSocketType == stUDP) {
    TSockAddrStorage Dest = To ? *To : FAddr;
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error, whatever the program
    // does with SIGPIPE.
    Rc = ::sendto(Use.Handle(), Buf, static_cast<size_t>(Size), MSG_NOSIGNAL, SA(Dest), AddrLen(Dest));
  } else {
    Rc = ::send(Use.Handle(), Buf, static_cast<size_t>(Size), MSG_NOSIGNAL);
  }
  if (Rc > 0) FLastActivity = rtl::GetTickCount64();
  return Rc > 0 ? static_cast<int>(Rc) : 0;
}

int TCustomWinSocket::WriteDataTo(const void* Buf, int32_t Size, std::string_view Name, std::string_view Address,
                                  uint16_t Port) {
  bool Ok = false;
  TSockAddrStorage To{};
  InitSocket(Name, Address, Port, &Ok, To, FIPv6, true);
  if (!Ok) return 0;
  // The socket's peer is the one last written to, as before; the datagram
  // itself goes to its own address, whatever another thread reading or
  // writing on a shared socket sets the peer to meanwhile.
  FAddr = To;
  return WriteDataToAddress(Buf, Size, &To);
}

// An error, the end of the stream and a time-out all give 0; callers cannot tell them apart from
// the result.
int TCustomWinSocket::ReadData(void* Buf, int32_t Size) {
  if (Size <= 0 || !Buf) return 0;
  if (FRecvBandWidth.Max > 0) SystemUnit::LimitBandwidth(Size, FRecvBandWidth);
  TSocketUse Use(*this);
  if (!Use.Ok()) return 0;
  ssize_t Rc;
  if (Use.Session()) {
    Rc = SSLUseUnit::SSLRead(Use.Session(), Buf, Size);
  } else if (FSocketType == stUDP) {
    TSockAddrStorage From{};
    socklen_t Len = sizeof From;
    Rc = ::recvfrom(Use.Handle(), Buf, static_cast<size_t>(Size), 0, SA(From), &Len);
    // The sender becomes the peer, so a following write without an address answers it, and
    // GetRemoteAddress reports it.
    if (Rc >= 0 && Len >= sizeof(sockaddr_in)) FAddr = From;
  } else {
    Rc = ::recv(Use.Handle(), Buf, static_cast<size_t>(Size), 0);
  }
  if (Rc > 0) FLastActivity = rtl::GetTickCount64();
  return Rc > 0 ? static_cast<int>(Rc) : 0;
}

bool TCustomWinSocket::WaitForData(int MS) {
  TSocketUse Use(*this);
  if (!Use.Ok()) return false;
  // The session is asked when there is one, because bytes it has already decrypted do not show on
  // the handle.
  const bool Ready = Use.Session() ? SSLUseUnit::SSLWaitForData(Use.Session(), MS) : SocketWait(Use.Handle(), MS) > 0;
  return Ready && !Use.Interrupted();
}

// Gives 1 when ready, 0 after the time-out and -1 on an error or a disconnect. It looks at the
// handle alone, so data buffered by a TLS session goes unseen.
int TCustomWinSocket::SockWait(int MS) {
  TSocketUse Use(*this);
  if (!Use.Ok()) return -1;
  const int Result = SocketWait(Use.Handle(), MS);
  return Use.Interrupted() ? -1 : Result;
}

// False also when there is no usable handle, so a caller has to test Connected() as well, as
// SendBuffer does.
bool TCustomWinSocket::PeerClosed() {
  if (FSocketType != stTCP) return false;
  TSocketUse Use(*this);
  if (!Use.Ok()) return false;
  return rtl::SocketPeerClosed(Use.Handle());
}

// Each direction gets the full limit for itself; 0 or less turns the limit off.
void TCustomWinSocket::SetBandWidth(int32_t BW) {
  FSendBandWidth.Max = BW;
  FRecvBandWidth.Max = BW;
}

// ---- TLS ------------------------------------------------------------------------

int TCustomWinSocket::StartSession(SSLUnit::nxt_SSL_CTX* ctx, bool Server, std::string* PTrace,
                                   std::string_view HostName, uint32_t LimitMs) {
  FreeSession(false);
  SSLUnit::nxt_SSL* Session = SSLUseUnit::SSLNew(ctx);
  if (!Session) return 0;
  {
    // Stored before the handshake, so that a disconnect can find the session and free it. A failed
    // start returns 0 and leaves it stored until the next FreeSession.
    std::lock_guard G(FUseMutex);
    FSSL = Session;
  }
  // The handshake runs as a call on the handle, so that a disconnect from
  // another thread wakes it and frees the session only after it.
  TSocketUse Use(*this);
  if (!Use.Ok() || !SSLUseUnit::SSLSetSocket(Session, Use.Handle())) return 0;
  // The host name has to be set before the handshake begins, and only a client sends one.
  if (!Server && !HostName.empty() && !SSLUseUnit::SSLSetHostName(Session, HostName)) return 0;
  return Server ? SSLUseUnit::SSLAccept(Session, PTrace) : SSLUseUnit::SSLConnect(Session, PTrace, LimitMs);
}

int TCustomWinSocket::AcceptSSL(SSLUnit::nxt_SSL_CTX* ctx, std::string* PTrace) {
  return StartSession(ctx, true, PTrace);
}

int TCustomWinSocket::ConnectSSL(SSLUnit::nxt_SSL_CTX* ctx, std::string* PTrace, std::string_view HostName,
                                 uint32_t LimitMs) {
  return StartSession(ctx, false, PTrace, HostName, LimitMs);
}

// ---- Addresses --------------------------------------------------------------------

std::string TCustomWinSocket::GetLocalAddress() {
  std::string Result;
  Lock();
  if (FSocket != INVALID_SOCKET) {
    TSockAddrStorage A{};
    socklen_t Len = sizeof A;
    // Sockets of other families, such as file sockets, give an empty text.
    if (::getsockname(FSocket, SA(A), &Len) == 0 && (A.ss_family == AF_INET || A.ss_family == AF_INET6))
      Result = AddressText(A);
  }
  Unlock();
  return Result;
}

std::string TCustomWinSocket::GetLocalHost() {
  // One byte more than is passed on, so a name that fills the buffer still ends with a zero.
  char Name[257] = {};
  if (::gethostname(Name, 256) != 0) return {};
  return Name;
}

int TCustomWinSocket::GetLocalPort() {
  // -1 means no handle or a failed query; a file socket has no port and gives 0.
  int Result = -1;
  Lock();
  if (FFileSocket && FSocket != INVALID_SOCKET) {
    Result = 0;
  } else if (FSocket != INVALID_SOCKET) {
    TSockAddrStorage A{};
    socklen_t Len = sizeof A;
    if (::getsockname(FSocket, SA(A), &Len) == 0) Result = AddressPort(A);
  }
  Unlock();
  return Result;
}

std::string TCustomWinSocket::GetRemoteHost() { return {}; }

std::string TCustomWinSocket::GetRemoteAddress() {
  std::string Result;
  Lock();
  if (FConnected && FSocket != INVALID_SOCKET) {
    // A UDP socket is not connected in the system, so the peer is the one last written to or
    // received from.
    if (FSocketType == stUDP) {
      Result = AddressText(FAddr);
    } else {
      TSockAddrStorage A{};
      socklen_t Len = sizeof A;
      if (::getpeername(FSocket, SA(A), &Len) == 0 && (A.ss_family == AF_INET || A.ss_family == AF_INET6))
        Result = AddressText(A);
    }
  }
  Unlock();
  return Result;
}

int TCustomWinSocket::GetRemotePort() {
  // 0 stands for no connection, a file socket or a failed query.
  int Result = 0;
  Lock();
  if (!FFileSocket && FConnected && FSocket != INVALID_SOCKET) {
    if (FSocketType == stUDP) {
      Result = AddressPort(FAddr);
    } else {
      TSockAddrStorage A{};
      socklen_t Len = sizeof A;
      if (::getpeername(FSocket, SA(A), &Len) == 0) Result = AddressPort(A);
    }
  }
  Unlock();
  return Result;
}

std::string TCustomWinSocket::GetSockaddrInAsString() {
  Lock();
  const std::string Result = AddressText(FAddr);
  Unlock();
  return Result;
}

// ============================================================================
// Transfers
// ============================================================================

bool SendBuffer(TCustomWinSocket* ClientSocket, const void* Buf, int32_t Size, int32_t Chunk) {
  if (Size <= 0) return true;
  if (!ClientSocket || !Buf) return false;
  const char* P = static_cast<const char*>(Buf);
  int32_t Left = Size;
  while (Left > 0) {
    // Checked before each part, because a first write to a connection the peer has closed can
    // still seem to succeed.
    if (!ClientSocket->Connected() || ClientSocket->PeerClosed()) return false;
    // A Chunk above 0 caps each write: 10 bytes with Chunk 4 go out as 4, 4 and 2 when each write
    // is taken in full. With 0 all that is left is offered at once.
    const int32_t Part = Chunk > 0 ? std::min(Chunk, Left) : Left;
    const int Written = ClientSocket->WriteData(P, Part);
    if (Written <= 0) return false;
    P += Written;
    Left -= Written;
  }
  return true;
}

// Without pLen it returns true only once all Len bytes are there. With pLen it returns after the
// first read and stores that read's count.
bool ReceiveBuffer(void* Buff, int32_t Len, TCustomWinSocket* ClientSocket, int FTimeout, int32_t* pLen) {
  if (pLen) *pLen = 0;
  if (Len <= 0) return true;
  if (!ClientSocket || !Buff) return false;
  char* P = static_cast<char*>(Buff);
  int32_t Got = 0;
  while (Got < Len) {
    if (!ClientSocket->Connected()) return false;
    if (!ClientSocket->WaitForData(FTimeout)) {
      // The connection is given up on a time-out: part of the data may already have been taken,
      // and a later read would start in the middle.
      ClientSocket->Close();
      return false;
    }
    const int Read = ClientSocket->ReadData(P + Got, Len - Got);
    if (Read <= 0) {
      ClientSocket->Close();
      return false;
    }
    if (pLen) {
      *pLen = Read;
      return true;
    }
    Got += Read;
  }
  return true;
}

bool SendInt(int32_t Value, TCustomWinSocket* Socket) {
  uint8_t Bytes[4];
  const uint32_t U = static_cast<uint32_t>(Value);
  // The lowest byte goes first, whatever the machine's own order: 258 is sent as 2, 1, 0, 0. The
  // unsigned copy makes the shifts well defined for negative values.
  for (int I = 0; I < 4; ++I) Bytes[I] = static_cast<uint8_t>(U >> (8 * I));
  return SendBuffer(Socket, Bytes, 4, 0);
}

bool ReceiveInt(int32_t& I, TCustomWinSocket* ClientSocket, int FTimeout) {
  uint8_t Bytes[4];
  if (!ReceiveBuffer(Bytes, 4, ClientSocket, FTimeout)) return false;
  I = static_cast<int32_t>(uint32_t{Bytes[0]} | uint32_t{Bytes[1]} << 8 | uint32_t{Bytes[2]} << 16 |
                           uint32_t{Bytes[3]} << 24);
  return true;
}

bool SendString(std::string_view Value, TCustomWinSocket* Socket) {
  // The length travels as a signed 32-bit number, so a longer text cannot be announced. An empty
  // one sends its length alone.
  if (Value.size() > static_cast<size_t>(INT32_MAX)) return false;
  const int32_t Len = static_cast<int32_t>(Value.size());
  return SendInt(Len, Socket) && SendBuffer(Socket, Value.data(), Len, 0);
}

bool ReceiveString(std::string& S, TCustomWinSocket* ClientSocket, int FTimeout, int32_t SizeLimit) {
  int32_t Len = 0;
  if (!ReceiveInt(Len, ClientSocket, FTimeout)) return false;
  // The length comes from the peer and is checked before memory is reserved. A refused text stays
  // unread in the stream, so the next value cannot be read from there.
  if (Len < 0 || Len > SizeLimit || Len > MaxReceiveStringSize) return false;
  std::string Body;
  // The buffer grows with what has arrived, never ahead of it by more than
  // one chunk.
  while (static_cast<int32_t>(Body.size()) < Len) {
    const int32_t Have = static_cast<int32_t>(Body.size());
    const int32_t Part = std::min(Len - Have, ReceiveStringChunk);
    Body.resize(static_cast<size_t>(Have + Part));
    if (!ReceiveBuffer(Body.data() + Have, Part, ClientSocket, FTimeout)) return false;
  }
  // S is changed only after the whole text has arrived; on a failure it keeps its old value.
  S = std::move(Body);
  return true;
}

}  // namespace SocketsUnit
