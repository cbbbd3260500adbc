/*
 * Sends DNS queries and decodes the replies into arrays that the getters read by index. A lookup
 * builds the query in `FQueryBuf`, `SendQuery` chooses the servers, `QueryServer` opens a socket
 * to one of them, and `SocketDataAvailable` waits for a matching reply and hands it to
 * `ProcessResponse`. A truncated UDP reply sets `FNeedTCP`, which makes `QueryServer` run the
 * exchange again over TCP. The decoders take a position in the whole message and return the
 * position after what they read, or `DNSDecodeError`, so that calls can be chained. Results last
 * until the next lookup clears them.
 */
#include "core/DNSQueryUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"

namespace DNSQueryUnit {

using SocketsUnit::stTCP;
using SocketsUnit::stUDP;

// Owned by this module once set: `DoneDNSQueryUnit` deletes it.
TDNSQueryProperties* GlobalDNSProperties = nullptr;

namespace {

// Reads the high byte first, so bytes 01 02 give 258. There is no bounds check here: callers test
// the size or call `Fits` beforehand.
uint16_t Get16(std::string_view M, size_t Pos) {
  return static_cast<uint16_t>((static_cast<uint8_t>(M[Pos]) << 8) | static_cast<uint8_t>(M[Pos + 1]));
}

uint32_t Get32(std::string_view M, size_t Pos) {
  return (static_cast<uint32_t>(Get16(M, Pos)) << 16) | Get16(M, Pos + 2);
}

// Shifting writes the high byte first whatever the byte order of the machine.
void Put16(std::string& S, uint16_t V) {
  S += static_cast<char>(V >> 8);
  S += static_cast<char>(V & 0xFF);
}

void Put32(std::string& S, uint32_t V) {
  Put16(S, static_cast<uint16_t>(V >> 16));
  Put16(S, static_cast<uint16_t>(V & 0xFFFF));
}

/// Whether Len bytes from Pos lie inside M.
bool Fits(std::string_view M, size_t Pos, size_t Len) { return Pos <= M.size() && Len <= M.size() - Pos; }

/// Query ids come from the system's generator, so that no one off the path
/// can foresee them.
uint16_t RandomID() {
  // One generator per thread, so lookups running side by side share no state here. Ids run from 0
  // to 65534.
  thread_local std::random_device Gen;
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65534)(Gen));
}

std::string Fmt(const char* Format, auto... Args) {
  char Buf[512];
  const int N = std::snprintf(Buf, sizeof Buf, Format, Args...);
  // `snprintf` returns the length the full text would have had, which can exceed the buffer. The
  // minimum limits the copy to the 511 characters really written.
  return N < 0 ? std::string() : std::string(Buf, std::min<size_t>(static_cast<size_t>(N), sizeof Buf - 1));
}

/// Peer texts are cut short before they reach a log line.
std::string Short(std::string_view S) { return std::string(S.substr(0, 255)); }

/// A datagram socket connected to its server, so that the system passes on
/// only what that server sends.
class TDNSSocket : public SocketsUnit::TCustomWinSocket {
 public:
  // Must follow `WinsockOpen`, as in `QueryServer`, because it needs an open handle and the target
  // in `FAddr`. The length passed has to match the address family.
  bool ConnectToTarget() {
    TSocketUse Use(*this);
    if (!Use.Ok()) return false;
    const socklen_t Len = FAddr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return ::connect(Use.Handle(), reinterpret_cast<const sockaddr*>(&FAddr), Len) == 0;
  }
};

/// Reads exactly Len bytes within TimeoutMs; false on time-out, error or end
/// of stream.
bool ReadExact(SocketsUnit::TCustomWinSocket& S, std::string& Out, size_t Len, int TimeoutMs) {
  Out.assign(Len, '\0');
  size_t Got = 0;
  // One deadline covers the whole read, so a peer that sends a byte at a time cannot stretch the
  // wait.
  const uint64_t Deadline = rtl::GetTickCount64() + static_cast<uint64_t>(TimeoutMs);
  while (Got < Len) {
    const uint64_t Now = rtl::GetTickCount64();
    // The deadline is tested first because the unsigned subtraction would wrap round once `Now`
    // has passed it.
    if (Now >= Deadline || !S.WaitForData(static_cast<int>(Deadline - Now))) return false;
    const int N = S.ReadData(Out.data() + Got, static_cast<int32_t>(Len - Got));
    if (N <= 0) return false;
    Got += static_cast<size_t>(N);
  }
  return true;
}

}  // namespace

double DNSNow() {
  // The hook is loaded once, so a change between the test and the call cannot lead to a call
  // through null.
  const TNowProc P = NowProc.load();
  return P ? P() : rtl::Now();
}

bool DNSLog(std::string_view msg) {
  const TLoggingProc P = LoggingProc.load();
  if (!P) return false;
  // An exception from the logging hook ends here and counts as not logged, so that logging cannot
  // break off a lookup.
  try {
    return P(std::string(msg).c_str());
  } catch (...) {
    return false;
  }
}

std::string TypeToString(int32_t Type_) {
  switch (Type_) {
    case 1: return "A";
    case 2: return "NS";
    case 5: return "CNAME";
    case 6: return "SOA";
    case 12: return "PTR";
    case 15: return "MX";
    case 16: return "TXT";
    case 28: return "AAAA";
    case 33: return "SRV";
    case 35: return "NAPTR";
    case 255: return "ALL";
    default: return {};
  }
}

// ============================================================================
// Decoders
// ============================================================================

size_t ExtractName(std::string_view Msg, size_t From, std::string& Name, bool Part, bool CharacterString) {
  Name.clear();
  size_t Pos = From;
  size_t Result = DNSDecodeError;  // set at the first pointer or the end
  size_t Start = From;             // every pointer must point before this
  bool Full = false;
  // The caller must go on after the name as it stands in the record, not where a pointer led. For
  // a name at 40 with the label "www" and a pointer at 44, the result is 46, wherever the rest of
  // the name lies.
  auto Finish = [&](size_t End) { return Result == DNSDecodeError ? End : Result; };
  // The loop must end: between jumps `Pos` only grows, and each jump has to land below the one
  // before it, so `Start` shrinks every time.
  while (true) {
    if (Pos >= Msg.size()) return Finish(Msg.size());
    const uint8_t L = static_cast<uint8_t>(Msg[Pos]);
    // With `Part` set a single string is read, and a zero length is then an empty string rather
    // than the end of a name.
    if (L == 0 && !Part) return Finish(Pos + 1);
    if ((L & 0xC0) == 0xC0 && !CharacterString) {
      if (!Fits(Msg, Pos, 2)) return Finish(Msg.size());
      const size_t Target = static_cast<size_t>(Get16(Msg, Pos) & 0x3FFF);
      if (Result == DNSDecodeError) Result = Pos + 2;
      if (Target >= Start) return DNSDecodeError;  // forward, to itself or a loop
      Start = Target;
      Pos = Target;
      continue;
    }
    if (!Fits(Msg, Pos + 1, L)) {
      // A label that would run past the message ends the name.
      return Finish(Msg.size());
    }
    // The sum counts the label and one separator. Once `Full` is set it stays set, so a shorter
    // label further on is not joined to a name with a gap in it.
    if (Name.size() + L + 1 > MaxDNSNameLength) Full = true;  // the rest is walked, not kept
    if (!Full) {
      if (!Name.empty() && !CharacterString) Name += '.';
      Name.append(Msg.substr(Pos + 1, L));
    }
    Pos += 1 + L;
    if (Part) return Finish(Pos);
  }
}

size_t DecodeQuestion(std::string_view Msg, size_t From, std::string& Name, int32_t& QType, int32_t& QClass) {
  QType = 0;
  QClass = 0;
  const size_t Pos = ExtractName(Msg, From, Name);
  if (!Fits(Msg, Pos, 4)) return DNSDecodeError;
  QType = Get16(Msg, Pos);
  QClass = Get16(Msg, Pos + 2);
  return Pos + 4;
}

size_t DecodeAnswer(std::string_view Msg, size_t From, std::string& Name, int32_t& Type_, int32_t& Class_,
                    uint32_t& TTL, size_t& DataPos, size_t& DataLen) {
  Type_ = Class_ = 0;
  TTL = 0;
  DataPos = DataLen = 0;
  const size_t Pos = ExtractName(Msg, From, Name);
  // The fixed part after the name takes 10 bytes: type 2, class 2, TTL 4 and data length 2. With
  // `Pos` 30 and a length of 4, the data starts at 40 and the next record at 44.
  if (!Fits(Msg, Pos, 10)) return DNSDecodeError;
  Type_ = Get16(Msg, Pos);
  Class_ = Get16(Msg, Pos + 2);
  TTL = Get32(Msg, Pos + 4);
  const size_t Len = Get16(Msg, Pos + 8);
  if (!Fits(Msg, Pos + 10, Len)) return DNSDecodeError;
  DataPos = Pos + 10;
  DataLen = Len;
  return DataPos + Len;
}

size_t DecodeMXData(std::string_view Msg, size_t From, int32_t& Preference, std::string& Exchange) {
  Preference = 0;
  Exchange.clear();
  if (!Fits(Msg, From, 2)) return DNSDecodeError;
  Preference = Get16(Msg, From);
  // The exchange may be compressed, so it is decoded against the whole message and not against the
  // record's data alone.
  return ExtractName(Msg, From + 2, Exchange);
}

size_t DecodePTRData(std::string_view Msg, size_t From, std::string& Name) {
  // A start exactly at the end of the message is let through and yields an empty name; only a
  // start beyond it is an error.
  if (From > Msg.size()) {
    Name.clear();
    return DNSDecodeError;
  }
  return ExtractName(Msg, From, Name);
}

size_t DecodeSRVData(std::string_view Msg, size_t From, int32_t& Priority, int32_t& Weight, int32_t& Port,
                     std::string& Target) {
  Priority = Weight = Port = 0;
  Target.clear();
  if (!Fits(Msg, From, 6)) return DNSDecodeError;
  Priority = Get16(Msg, From);
  Weight = Get16(Msg, From + 2);
  Port = Get16(Msg, From + 4);
  return ExtractName(Msg, From + 6, Target);
}

size_t DecodeNAPTRData(std::string_view Msg, size_t From, int32_t& Order, int32_t& Preference,
                       std::string& Flags, std::string& Service, std::string& RegExp, std::string& Replacement) {
  Order = Preference = 0;
  Flags.clear();
  Service.clear();
  RegExp.clear();
  Replacement.clear();
  if (!Fits(Msg, From, 4)) return DNSDecodeError;
  Order = Get16(Msg, From);
  Preference = Get16(Msg, From + 2);
  size_t Pos = From + 4;
  for (std::string* S : {&Flags, &Service, &RegExp}) {
    // `ExtractName` ends quietly at the end of the message when a string is cut off. The test
    // comes first so that a cut record is reported as an error.
    if (!Fits(Msg, Pos, 1) || !Fits(Msg, Pos + 1, static_cast<uint8_t>(Msg[Pos]))) return DNSDecodeError;
    Pos = ExtractName(Msg, Pos, *S, true, true);
  }
  return ExtractName(Msg, Pos, Replacement);
}

size_t DecodeTXTData(std::string_view Msg, size_t From, size_t Len, std::string& Text) {
  Text.clear();
  if (!Fits(Msg, From, Len)) return DNSDecodeError;
  const size_t End = From + Len;
  size_t Pos = From;
  // The pieces are joined with no separator: "abc" and "de" become "abcde". `Pos` is below `End`
  // here, so `End - Pos - 1` cannot wrap round.
  while (Pos < End) {
    const size_t L = static_cast<uint8_t>(Msg[Pos]);
    if (L > End - Pos - 1) break;  // a string past the record's data
    Text.append(Msg.substr(Pos + 1, L));
    Pos += 1 + L;
  }
  // The end of the data is returned even after a broken piece; the text read up to there is kept.
  return End;
}

size_t DecodeAData(std::string_view Msg, size_t From, uint32_t& Address) {
  Address = 0;
  if (!Fits(Msg, From, 4)) return DNSDecodeError;
  std::memcpy(&Address, Msg.data() + From, 4);  // stays in network order
  return From + 4;
}

size_t DecodeAAAAData(std::string_view Msg, size_t From, IPv6Unit::TInAddr6& Address) {
  Address = IPv6Unit::TInAddr6{};
  if (!Fits(Msg, From, 16)) return DNSDecodeError;
  std::memcpy(Address.s_b, Msg.data() + From, 16);
  return From + 16;
}

std::string EncodeName(std::string_view Name) {
  std::string Result;
  size_t Start = 0;
  while (Start < Name.size()) {
    size_t Dot = Name.find('.', Start);
    if (Dot == std::string_view::npos) Dot = Name.size();
    const std::string_view Label = Name.substr(Start, std::min<size_t>(Dot - Start, 63));
    if (!Label.empty()) {
      Result += static_cast<char>(Label.size());
      Result.append(Label);
    }
    Start = Dot + 1;
  }
  Result += '\0';
  return Result;
}

// Compares the two question sections label by label, ignoring letter case in names. The response
// must carry exactly one question, and its type and class must be equal byte for byte.
bool SameQuestion(std::string_view Query, std::string_view Response) {
  if (Query.size() < DNSHeaderSize || Response.size() < DNSHeaderSize) return false;
  if (Get16(Response, 4) != 1) return false;
  size_t Q = DNSHeaderSize, R = DNSHeaderSize;
  for (;;) {
    if (Q >= Query.size() || R >= Response.size()) return false;
    const uint8_t L = static_cast<uint8_t>(Query[Q]);
    if (L > 63 || static_cast<uint8_t>(Response[R]) != L) return false;  // also refuses pointers
    if (!Fits(Query, Q + 1, L) || !Fits(Response, R + 1, L)) return false;
    for (size_t I = 1; I <= L; ++I) {
      const char A = Query[Q + I], B = Response[R + I];
      if (A != B && std::tolower(static_cast<unsigned char>(A)) != std::tolower(static_cast<unsigned char>(B)))
        return false;
    }
    Q += 1 + L;
    R += 1 + L;
    if (L == 0) break;
  }
  return Fits(Query, Q, 4) && Fits(Response, R, 4) && Query.substr(Q, 4) == Response.substr(R, 4);
}

// ============================================================================
// Settings
// ============================================================================

void DoneDNSQueryUnit() {
  // The pointer is cleared after the delete, so a second call deletes nothing.
  delete GlobalDNSProperties;
  GlobalDNSProperties = nullptr;
  ProcessTimeOut(true);
}

// ============================================================================
// The client
// ============================================================================

TDnsQuery::TDnsQuery() = default;
TDnsQuery::~TDnsQuery() = default;

std::string TDnsQuery::BuildRequestHeader(uint16_t ID, int32_t OPCode, bool Recursion, uint16_t QDCount,
                                          uint16_t ANCount, uint16_t NSCount, uint16_t ARCount) {
  std::string H;
  H.reserve(DNSHeaderSize);
  Put16(H, ID);
  // The opcode takes four bits from bit 11 and 0x0100 asks for recursion. A plain recursive query
  // thus gives 0x0100; the response bit 0x8000 stays clear.
  Put16(H, static_cast<uint16_t>(((OPCode & 15) << 11) | (Recursion ? 0x0100 : 0)));
  Put16(H, QDCount);
  Put16(H, ANCount);
  Put16(H, NSCount);
  Put16(H, ARCount);
  return H;
}

std::string TDnsQuery::BuildQuestionSection(const std::string& QName, uint16_t QType, uint16_t QClass) {
  std::string Q = EncodeName(QName);
  Put16(Q, QType);
  Put16(Q, QClass);
  return Q;
}

std::string TDnsQuery::BuildAnswer(const std::string& Name, uint16_t QType, uint16_t QClass, uint32_t TTL,
                                   std::string_view Data) {
  std::string A = EncodeName(Name);
  Put16(A, QType);
  Put16(A, QClass);
  Put32(A, TTL);
  // The length field has 16 bits. The same limit applies to the field and to the data appended, so
  // the two agree.
  Put16(A, static_cast<uint16_t>(std::min<size_t>(Data.size(), 65535)));
  A.append(Data.substr(0, 65535));
  return A;
}

void TDnsQuery::InitPerformanceMeassure(std::string_view Desc) {
  PerformanceAnalyzer = std::make_unique<ErrorLogUnit::TPerformenceAnalyzer>(Desc);
}

std::string TDnsQuery::GetPerformanceReport() {
  if (!PerformanceAnalyzer) return {};
  PerformanceAnalyzer->Stop();
  return PerformanceAnalyzer->Report();
}

void TDnsQuery::PerfStart(std::string_view Step) {
  // Without an analyzer a step is simply skipped, so the query code can mark steps whether or not
  // performance logging is on.
  if (PerformanceAnalyzer) PerformanceAnalyzer->Start(Step);
}

// Resets the decoded fields but leaves `FResponseBufStr` alone, because `ProcessResponse` calls
// this while it still reads from that buffer.
void TDnsQuery::ClearResponse() {
  FResponseID = FResponseCode = FResponseOpCode = 0;
  FResponseAuthoritative = FResponseTruncation = FResponseRecursionAvailable = false;
  FResponseQDCount = FResponseANCount = FResponseNSCount = FResponseARCount = 0;
  FQuestionType = FQuestionClass = 0;
  FQuestionName.clear();
  FMXRecordCount = FARecordCount = FPTRRecordCount = FAAAARecordCount = 0;
  FAnswerNameArray.clear();
  FAnswerTypeArray.clear();
  FAnswerClassArray.clear();
  FAnswerTTLArray.clear();
  FAnswerTagArray.clear();
  FMXPreferenceArray.clear();
  FMXExchangeArray.clear();
  FAddressArray.clear();
  FIPv6AddressArray.clear();
  FHostnameArray.clear();
}

namespace {
/// Whether Name can be asked as it stands: labels of at most 63 bytes, at
/// most 255 bytes encoded.
bool IsEncodableName(std::string_view Name) {
  size_t Start = 0;
  while (Start < Name.size()) {
    size_t Dot = Name.find('.', Start);
    if (Dot == std::string_view::npos) Dot = Name.size();
    // `EncodeName` would cut such a label without notice, so the length has to be tested on the
    // text itself. The limit of 255 below includes the length bytes and the closing zero.
    if (Dot - Start > 63) return false;
    Start = Dot + 1;
  }
  return EncodeName(Name).size() <= 255;
}
}  // namespace

bool TDnsQuery::DNSLookup(const std::string& Value, int32_t QType, bool SkipPerfLog) {
  try {
    if (!IsEncodableName(Value)) {
      // Asking a shortened name could bring the answer for another one.
      ClearResponse();
      FResponseBufStr.clear();
      DNSLog("Name too long for a DNS query: " + Short(Value));
      return false;
    }
    // The id and the query are made once per lookup; every server, every repeated attempt and the
    // TCP exchange use the same bytes.
    FIDCount = RandomID();
    FQueryType = QType;
    FQueryBuf = BuildRequestHeader(FIDCount, 0, true, 1, 0, 0, 0) +
                BuildQuestionSection(Value, static_cast<uint16_t>(QType), 1);
    FResponseBufStr.clear();
    ClearResponse();
    const bool PerfOn = ErrorLogUnit::PerformanceLogEnabled(0);
    // Zero stands for "not timed": when neither log wants the duration, the clock is not read and
    // the duration stays 0.
    const uint64_t StartTick = (LoggingProc.load() || PerfOn) ? rtl::GetTickCount64() : 0;
    if (PerfOn) {
      // With `SkipPerfLog` the step goes to an analyzer set up earlier, if there is one, and the
      // report below is left out. Otherwise this lookup starts a new analyzer.
      if (SkipPerfLog)
        PerfStart("initial lookup");
      else
        InitPerformanceMeassure("initial lookup");
    }
    const bool Result = SendQuery(QType);
    const int64_t Duration = StartTick ? static_cast<int64_t>(rtl::GetTickCount64() - StartTick) : 0;
    if (!SkipPerfLog && PerfOn && ErrorLogUnit::ShouldLogPerformance(Duration)) {
      const std::string Report = GetPerformanceReport();
      ErrorLogUnit::PerformanceLogging(Duration, "DNS - " + Value + "(" + TypeToString(QType) + ") [" + Report + "]",
                                       false);
    }
    if (LoggingProc.load()) {
      // One star for each second, at most 100, padded to a width of three: 2400 ms gives two stars
      // and a space.
      const int64_t Stars = std::min<int64_t>(100, rtl::Round(static_cast<double>(Duration) / 1000.0));
      std::string Marker(static_cast<size_t>(std::max<int64_t>(0, Stars)), '*');
      if (Marker.size() < 3) Marker.resize(3, ' ');
      DNSLog(Marker + " " + Short(Value) + "(" + TypeToString(QType) + ")" +
             Fmt("-> res=%u, responsecode=%u, ancount=%u, length=%u, %u ms", Result ? 1u : 0u,
                 static_cast<unsigned>(FResponseCode), static_cast<unsigned>(FResponseANCount),
                 static_cast<unsigned>(FResponseBufStr.size()), static_cast<unsigned>(Duration)));
    }
    return Result;
  } catch (...) {
    // A lookup that throws is reported as failed, and its socket is closed here rather than kept
    // for the next one.
    FSocket.reset();
    return false;
  }
}

bool TDnsQuery::MXLookup(const std::string& Domain) { return DNSLookup(Domain, DNS_TYPE_MX, false); }
bool TDnsQuery::ALookup(const std::string& Host) { return DNSLookup(Host, DNS_TYPE_A, false); }
bool TDnsQuery::AAAALookup(const std::string& Host) { return DNSLookup(Host, DNS_TYPE_AAAA, false); }
bool TDnsQuery::TXTLookup(const std::string& Host) { return DNSLookup(Host, DNS_TYPE_TXT, false); }

bool TDnsQuery::PTRLookup(const std::string& IP, bool ReverseIP_) {
  std::string Name = IP;
  // Without `ReverseIP_` the text is asked as given, so it must already be the full reverse name.
  if (ReverseIP_) {
    Name = IPv6Unit::IsIPv6Address(IP) ? IPv6Unit::ReverseIPv6(IP) + ".ip6.arpa"
                                       : SocketsUnit::ReverseIPv4(IP) + ".in-addr.arpa";
  }
  return DNSLookup(Name, DNS_TYPE_PTR, false);
}

bool TDnsQuery::SendQuery(int32_t QType) {
  (void)QType;
  TDNSQueryProperties* P = Properties;
  if (P && P->ServerCount > 0) {
    FRetry = P->Retry;
    FTimeOut = P->Timeout;
    const int Count = std::min(P->ServerCount, MaxDNSServers);
    int Last = P->Last.load();
    // `Last` is kept in the shared settings and may no longer fit the present server count, so an
    // index out of range falls back to the first server.
    if (Last < 0 || Last >= Count) Last = 0;
    if (QueryServer(Last)) return true;
    // The others follow in list order, and the one that answers is tried first next time. With
    // three servers and `Last` 1 the order is 1, 0, 2.
    for (int I = 0; I < Count; ++I) {
      if (I == Last) continue;
      if (QueryServer(I)) {
        P->Last.store(I);
        return true;
      }
    }
    return false;
  }
  // With no server list, index -1 makes `QueryServer` use `FServer`, with the present `FRetry` and
  // `FTimeOut`.
  return QueryServer(-1);
}

bool TDnsQuery::QueryServer(int Index) {
  const int Servers = Properties && Properties->ServerCount > 0 ? Properties->ServerCount - 1 : 0;
  PerfStart(Fmt("queryserver_%d_%d_%d", FRetry, FTimeOut, Servers));
  std::string Text = FServer;
  if (Index >= 0 && Properties && Index < std::min(Properties->ServerCount, MaxDNSServers))
    Text = Properties->Server[static_cast<size_t>(Index)];
  Text = rtl::Trim(std::string_view(Text).substr(0, MaxServerTextLength));

  std::string Addr, Host;
  uint16_t Port = FPort;
  // The colons of a bare IPv6 address could be taken for a port separator, so it skips the
  // splitting and keeps `FPort`. The bracketed form goes through the splitting.
  if (IPv6Unit::IsIPv6Address(Text) && Text.find('[') == std::string::npos)
    Addr = Text;  // a bare IPv6 address has no port
  else
    SocketsUnit::GetAddressPortInfo(Text, FPort, Addr, Host, Port);
  // A server given by name is turned into an IPv4 address. If that fails `Addr` is empty, and the
  // test below gives up on this server.
  if (!Host.empty()) {
    const uint32_t A = SocketsUnit::LookupName(Host, true);
    in_addr In{};
    In.s_addr = A;
    char Buf[INET_ADDRSTRLEN] = {};
    Addr = A && ::inet_ntop(AF_INET, &In, Buf, sizeof Buf) ? Buf : "";
  }
  if (Addr.empty() || Port == 0) {
    DNSLog("Could not connect to DNS server " + Short(Text));
    return false;
  }

  auto Sock = std::make_unique<TDNSSocket>();
  Sock->SetSocketType(FSocketType);
  Sock->SetTimeout(std::max(1, FTimeOut) * 1000);  // a TCP connect waits no longer than an answer
  Sock->SetIPv6(IPv6Unit::IsIPv6Address(Addr));
  int Rc = Sock->WinsockOpen("", Addr, Port);
  if (Rc == 0 && FSocketType == stUDP && !Sock->ConnectToTarget()) Rc = SocketsUnit::WSAGetLastError();
  if (Rc != 0) {
    DNSLog("Could not connect to DNS server " + Short(Addr));
    return false;
  }
  FSocket = std::move(Sock);
  bool Result = false;
  std::string ErrorStr;
  // A retry setting of 0 or less still makes one attempt. Attempts send the same query on the same
  // socket, so over UDP a late reply to an earlier one is accepted too.
  const int Attempts = std::max(1, FRetry);
  for (int I = 0; I < Attempts && !Result; ++I) Result = SocketDataAvailable(ErrorStr);
  if (!Result) DNSLog("Communication error with DNS server " + Short(Addr) + " " + ErrorStr);
  FSocket.reset();

  // `FSocket` is already released, because the nested `SendQuery` goes through the server list
  // again and opens its own. `ProcessResponse` sets `FNeedTCP` only for UDP, so the nesting goes
  // one level deep.
  if (Result && FNeedTCP) {
    // A truncated answer: the whole exchange once more over TCP.
    FNeedTCP = false;
    FSocketType = stTCP;
    Result = SendQuery(FQueryType);
    FSocketType = stUDP;
  }
  FNeedTCP = false;
  // Answers that do not help count as no answer, so that the next server
  // is asked.
  if (Result && (FResponseCode == 2 || FResponseCode == 5)) Result = false;
  // Only address queries need at least one answer. For other types an empty reply is a result, as
  // is code 3 (no such name), so true means that a usable reply came, not that records were found.
  if (Result && FResponseCode == 0 && FQueryType == DNS_TYPE_A && FResponseANCount == 0) Result = false;
  return Result;
}

bool TDnsQuery::SocketDataAvailable(std::string& ErrorStr) {
  PerfStart("socketdataavailable");
  if (!FSocket) {
    ErrorStr = "Not connected";
    return false;
  }
  std::string Out;
  // Over TCP a message is preceded by its length in two bytes; a datagram carries its own size.
  if (FSocketType == stTCP) Put16(Out, static_cast<uint16_t>(FQueryBuf.size()));
  Out += FQueryBuf;
  if (FSocket->WriteData(Out.data(), static_cast<int32_t>(Out.size())) != static_cast<int>(Out.size())) {
    ErrorStr = Fmt("Could not write data to socket, err=%d", SocketsUnit::WSAGetLastError());
    return false;
  }
  const int WaitMs = std::max(1, FTimeOut) * 1000;
  // Used by the UDP loop: datagrams that do not match use up the same waiting time and do not
  // start it afresh.
  const uint64_t Deadline = rtl::GetTickCount64() + static_cast<uint64_t>(WaitMs);
  // Whether a message is the answer to this query.
  auto Answers = [this](std::string_view M) {
    // The size is tested first because `Get16` does not check bounds. Bit 0x8000 marks a response.
    return M.size() >= DNSHeaderSize && (Get16(M, 2) & 0x8000) && Get16(M, 0) == FIDCount &&
           SameQuestion(FQueryBuf, M);
  };
  FResponseBufStr.clear();
  if (FSocketType == stTCP) {
    if (!FSocket->WaitForData(WaitMs)) {
      ErrorStr = "Timeout";
      return false;
    }
    std::string LenBytes;
    if (ReadExact(*FSocket, LenBytes, 2, WaitMs)) {
      const size_t Len = Get16(LenBytes, 0);
      std::string Body;
      // The body is kept only when it arrived in full. A short read leaves `FResponseBufStr`
      // empty, which ends below as "No data".
      if (Len > 0 && ReadExact(*FSocket, Body, Len, WaitMs)) FResponseBufStr = std::move(Body);
    }
    if (!FResponseBufStr.empty() && !Answers(FResponseBufStr)) {
      ErrorStr = "Invalid response";
      return false;
    }
  } else {
    // Datagrams that are no answer to this query (another id, another
    // question, not a response) are dropped; the right one may still come.
    PerfStart("acceptdata");
    bool Logged = false;
    for (;;) {
      const uint64_t Now = rtl::GetTickCount64();
      if (Now >= Deadline || !FSocket->WaitForData(static_cast<int>(Deadline - Now))) {
        ErrorStr = "Timeout";
        return false;
      }
      std::string Datagram;
      if (!FSocket->AcceptData(Datagram, 0)) break;  // an error (the server's port is closed)
      if (Datagram.size() > MaxDNSMessageSize) Datagram.resize(MaxDNSMessageSize);
      if (Answers(Datagram)) {
        FResponseBufStr = std::move(Datagram);
        break;
      }
      if (!Logged) {  // once an attempt: a flood of them is no flood of lines
        std::string Asked;
        ExtractName(FQueryBuf, DNSHeaderSize, Asked);
        DNSLog("Ignored a datagram that does not answer the query for " + Short(Asked));
        Logged = true;
      }
    }
  }
  if (FResponseBufStr.empty()) {
    ErrorStr = "No data";
    return false;
  }
  PerfStart("processresponse");
  const bool Result = ProcessResponse(false);
  if (!Result) ErrorStr = "Invalid response";
  return Result;
}

bool TDnsQuery::ProcessResponse(bool IDIgnore) {
  // `M` is a view into `FResponseBufStr`, so that string must not change until decoding is done.
  // The checks that follow come before `ClearResponse`, so a message refused there leaves the
  // earlier results in place.
  const std::string_view M = FResponseBufStr;
  if (M.size() < DNSHeaderSize) return false;
  const uint16_t Flags = Get16(M, 2);
  if (!(Flags & 0x8000)) return false;
  const uint16_t ID = Get16(M, 0);
  if (!IDIgnore && ID != FIDCount) return false;

  ClearResponse();
  FResponseID = ID;
  // Flags of 0x8180, for example, mean a response with code 0, opcode 0 and recursion available,
  // neither authoritative nor truncated.
  FResponseCode = Flags & 15;
  FResponseOpCode = (Flags >> 11) & 15;
  FResponseAuthoritative = (Flags & 0x0400) != 0;
  FResponseTruncation = (Flags & 0x0200) != 0;
  FResponseRecursionAvailable = (Flags & 0x0080) != 0;
  FResponseQDCount = Get16(M, 4);
  FResponseANCount = Get16(M, 6);
  FResponseNSCount = Get16(M, 8);
  FResponseARCount = Get16(M, 10);

  size_t Pos = DNSHeaderSize;
  // The questions have to be walked even though only the first is kept, since the answers start
  // where the last one ends.
  for (int I = 0; I < FResponseQDCount && Pos != DNSDecodeError; ++I) {
    std::string Name;
    int32_t T = 0, C = 0;
    Pos = DecodeQuestion(M, Pos, Name, T, C);
    if (I == 0 && Pos != DNSDecodeError) {
      FQuestionName = std::move(Name);
      FQuestionType = T;
      FQuestionClass = C;
    }
  }

  // The answers of a truncated message are not used. True is returned so that `QueryServer`
  // reaches its TCP step; when no retry applies, the reply stands with no answers.
  if (FResponseTruncation) {
    FResponseANCount = 0;
    if (FSocketType == stUDP && FSocket) FNeedTCP = true;
    return true;
  }

  int Decoded = 0;
  for (int I = 0; I < FResponseANCount && Pos != DNSDecodeError; ++I) {
    std::string Name;
    int32_t Type_ = 0, Class_ = 0;
    uint32_t TTL = 0;
    size_t DataPos = 0, DataLen = 0;
    const size_t Next = DecodeAnswer(M, Pos, Name, Type_, Class_, TTL, DataPos, DataLen);
    if (Next == DNSDecodeError) break;
    // The view stops at the end of this record, so its data cannot run on into the next, yet it
    // starts at the message's first byte because name pointers count from there.
    const std::string_view Data = M.substr(0, DataPos + DataLen);  // names may point back
    FAnswerNameArray.push_back(std::move(Name));
    FAnswerTypeArray.push_back(Type_);
    FAnswerClassArray.push_back(Class_);
    // The TTL is unsigned on the wire but stored signed; the cap keeps large values from turning
    // negative.
    FAnswerTTLArray.push_back(static_cast<int32_t>(std::min<uint32_t>(TTL, 0x7FFFFFFF)));
    // The tag is the answer's index in the array for its kind, or -1 when its data was not kept. A
    // CNAME followed by two A records gets the tags 0, 0 and 1.
    int32_t Tag = -1;
    if (Type_ == DNS_TYPE_A) {
      uint32_t A = 0;
      if (DataLen == 4 && FAddressArray.size() < static_cast<size_t>(MaxAddressRecords) &&
          DecodeAData(Data, DataPos, A) != DNSDecodeError) {
        Tag = static_cast<int32_t>(FAddressArray.size());
        FAddressArray.push_back(A);
      }
    } else if (Type_ == DNS_TYPE_AAAA) {
      IPv6Unit::TInAddr6 A{};
      if (DataLen == 16 && FIPv6AddressArray.size() < static_cast<size_t>(MaxAddressRecords) &&
          DecodeAAAAData(Data, DataPos, A) != DNSDecodeError) {
        Tag = static_cast<int32_t>(FIPv6AddressArray.size());
        FIPv6AddressArray.push_back(A);
      }
    } else if (Type_ == DNS_TYPE_MX) {
      int32_t Pref = 0;
      std::string Exchange;
      if (FMXExchangeArray.size() < static_cast<size_t>(MaxAddressRecords) &&
          DecodeMXData(Data, DataPos, Pref, Exchange) != DNSDecodeError) {
        Tag = static_cast<int32_t>(FMXExchangeArray.size());
        FMXPreferenceArray.push_back(Pref);
        FMXExchangeArray.push_back(std::move(Exchange));
      }
    } else if (FHostnameArray.size() < static_cast<size_t>(MaxHostnameRecords)) {
      // All remaining types share `FHostnameArray`: TXT data is joined as text, and the data of
      // any other type is read as a name.
      std::string Text;
      const size_t R = Type_ == DNS_TYPE_TXT ? DecodeTXTData(Data, DataPos, DataLen, Text)
                                              : DecodePTRData(Data, DataPos, Text);
      if (R != DNSDecodeError) {
        Tag = static_cast<int32_t>(FHostnameArray.size());
        FHostnameArray.push_back(std::move(Text));
      }
    }
    // Pushed even when the data was refused, so that the five answer arrays keep the same length
    // and one index fits them all.
    FAnswerTagArray.push_back(Tag);
    ++Decoded;
    Pos = Next;
  }
  // Answers that did not fit in the message are not counted.
  FResponseANCount = Decoded;
  FARecordCount = static_cast<int32_t>(FAddressArray.size());
  FAAAARecordCount = static_cast<int32_t>(FIPv6AddressArray.size());
  FMXRecordCount = static_cast<int32_t>(FMXExchangeArray.size());
  // Counts all the texts in `FHostnameArray`, TXT and CNAME among them, not just PTR records.
  FPTRRecordCount = static_cast<int32_t>(FHostnameArray.size());
  return true;
}

namespace {
// An index outside the count or the array gives an empty value or zero instead of an error, so a
// tag of -1 can be passed on to a getter.
template <typename T>
T At(const std::vector<T>& V, int Index, int Count) {
  return Index >= 0 && Index < Count && static_cast<size_t>(Index) < V.size() ? V[static_cast<size_t>(Index)] : T{};
}
}  // namespace

std::string TDnsQuery::GetAnswerName(int Index) const { return At(FAnswerNameArray, Index, FResponseANCount); }
int32_t TDnsQuery::GetAnswerType(int Index) const { return At(FAnswerTypeArray, Index, FResponseANCount); }
int32_t TDnsQuery::GetAnswerClass(int Index) const { return At(FAnswerClassArray, Index, FResponseANCount); }
int32_t TDnsQuery::GetAnswerTTL(int Index) const { return At(FAnswerTTLArray, Index, FResponseANCount); }
// Past the last answer this gives 0, which is also a valid tag, so compare the index with the
// answer count first.
int32_t TDnsQuery::GetAnswerTag(int Index) const { return At(FAnswerTagArray, Index, FResponseANCount); }
// Exchanges stay in the order of the reply; a caller that wants them by preference has to sort
// them.
int32_t TDnsQuery::GetMXPreference(int Index) const { return At(FMXPreferenceArray, Index, FMXRecordCount); }
std::string TDnsQuery::GetMXExchange(int Index) const { return At(FMXExchangeArray, Index, FMXRecordCount); }
// The address is in network byte order, as `DecodeAData` copied it.
uint32_t TDnsQuery::GetAddress(int Index) const { return At(FAddressArray, Index, FARecordCount); }
IPv6Unit::TInAddr6 TDnsQuery::GetIPv6Address(int Index) const {
  return At(FIPv6AddressArray, Index, FAAAARecordCount);
}
std::string TDnsQuery::GetHostname(int Index) const { return At(FHostnameArray, Index, FPTRRecordCount); }

}  // namespace DNSQueryUnit
