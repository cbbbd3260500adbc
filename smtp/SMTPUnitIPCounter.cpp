/*
 * Keeps a count of open connections for each remote address and decides whether a new one is
 * within the limit. A connection is counted by RequireConnection and given back by
 * ReleaseConnection; both bring the address to one text form first, so that they find the same
 * entry. An address seen for the first time takes its limit from a matching range or from the
 * caller's default. One lock guards both collections, and entries loaded from the bypass file
 * outlive their connections.
 */
#include "smtp/SMTPUnitIPCounter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>

#include "Components/Lib/Numbers.h"
#include "core/SocketsUnit.h"

namespace IPConnectionCounterUnit {

namespace {

// A decimal number of at most Digits digits, nothing else.
bool ParseDecimal(std::string_view S, int64_t& N, std::size_t Digits) {
  // The digit limit also keeps N far from overflow: callers allow 3 digits for an octet and 2 for
  // a prefix.
  if (S.empty() || S.size() > Digits) return false;
  N = 0;
  for (char C : S) {
    if (C < '0' || C > '9') return false;
    N = N * 10 + (C - '0');
  }
  return true;
}

std::string ReplaceAll(std::string_view S, char From, std::string_view To) {
  std::string R;
  for (char C : S) {
    if (C == From)
      R += To;
    else
      R += C;
  }
  return R;
}

bool InRange(std::string_view IP, std::string_view Low, std::string_view High) {
  int64_t A, L, H;
  // The tests run left to right, so the numbers are compared only after all three texts were
  // converted.
  return IPToInt64(IP, A) && IPToInt64(Low, L) && IPToInt64(High, H) && L <= A && A <= H;
}

}  // namespace

// "10.1" gives 10 × 16777216 + 1 × 65536 = 167837696. IP64 is set to the sum only after the last
// part, so a failure leaves it 0.
bool IPToInt64(std::string_view IP, int64_t& IP64) {
  IP64 = 0;
  int64_t Value = 0;
  int Octet = 0;
  std::size_t Start = 0;
  while (true) {
    const std::size_t Dot = IP.find('.', Start);
    const std::string_view Part = IP.substr(Start, Dot == std::string_view::npos ? std::string_view::npos : Dot - Start);
    int64_t N;
    // The octet count is tested first, which keeps the table index below within 0-3. An empty
    // part, as in "10..1" or "10.", fails in ParseDecimal.
    if (Octet >= 4 || !ParseDecimal(Part, N, 3) || N > 255) return false;
    Value += N * OctetMultiplicator[Octet++];
    if (Dot == std::string_view::npos) break;
    Start = Dot + 1;
  }
  IP64 = Value;
  return true;
}

bool IPBelongsToRange(std::string_view IP, std::string_view IPRange) {
  // "/" is looked for first, then "*", then "-"; the first one found decides how the whole text is
  // read.
  const std::size_t Slash = IPRange.find('/');
  if (Slash != std::string_view::npos) {
    std::string RangeAddress(IPRange.substr(0, Slash));
    const std::string_view MaskPart = IPRange.substr(Slash + 1);
    int64_t Address, Range, Mask;
    if (MaskPart.find('.') != std::string_view::npos) {
      if (!IPToInt64(ReplaceAll(MaskPart, '*', "0"), Mask)) return false;
    } else {
      const auto Octets = std::count(RangeAddress.begin(), RangeAddress.end(), '.') + 1;
      if (Octets > 4) return false;
      for (auto i = Octets; i < 4; ++i) RangeAddress += ".0";
      int64_t Bits;
      if (!ParseDecimal(MaskPart, Bits, 2) || Bits > 32) return false;
      // For /24 the shift gives 256, less 1 is 255, and the complement clears the low 8 bits. The
      // 64-bit 1 is needed for /0, where the shift is 32; that mask clears all address bits, so
      // every IPv4 address matches. Bits above 32 stay set but are 0 in both addresses.
      Mask = ~((int64_t{1} << (32 - Bits)) - 1);
    }
    // An IPv6 address does not convert, so it belongs to no range.
    if (!IPToInt64(IP, Address) || !IPToInt64(RangeAddress, Range)) return false;
    return (Address & Mask) == (Range & Mask);
  }
  if (IPRange.find('*') != std::string_view::npos)
    return InRange(IP, ReplaceAll(IPRange, '*', "0"), ReplaceAll(IPRange, '*', "255"));
  const std::size_t Dash = IPRange.find('-');
  if (Dash == std::string_view::npos) return false;
  return InRange(IP, IPRange.substr(0, Dash), IPRange.substr(Dash + 1));
}

std::string NormalizeIP(std::string_view IP) {
  // Text without ":" is not IPv6, and text this long cannot be a valid IPv6 address, so both are
  // returned untouched.
  if (IP.find(':') == std::string_view::npos || IP.size() >= INET6_ADDRSTRLEN) return std::string(IP);
  in6_addr A{};
  const std::string Text(IP);
  if (inet_pton(AF_INET6, Text.c_str(), &A) != 1) return Text;
  char Buf[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&A)) {
    in_addr V4{};
    // The IPv4 address is the last four of the 16 bytes, already in the network order that in_addr
    // expects, so no swap is needed.
    std::memcpy(&V4, A.s6_addr + 12, 4);
    if (inet_ntop(AF_INET, &V4, Buf, sizeof Buf)) return Buf;
    return Text;
  }
  if (inet_ntop(AF_INET6, &A, Buf, sizeof Buf)) return Buf;
  return Text;
}

// ---- TIPConnectionCounter -----------------------------------------------------------

TIPConnectionCounter::TIPConnectionCounter()
    : FIPCounts(std::make_unique<ObjectCollection::THashObjectCollection>()),
      FIPRanges(std::make_unique<ObjectCollection::THashObjectCollection>()) {}

// The collections hold plain pointers, so the entries are freed here before the collections
// themselves go.
TIPConnectionCounter::~TIPConnectionCounter() {
  FIPCounts->ClearAndFree();
  FIPRanges->ClearAndFree();
}

// Takes no lock and does not normalise: the caller must pass the counted form, or
// RequireConnection will not find the entry.
TCountInfo* TIPConnectionCounter::AddIP(std::string_view IP, int32_t Limit, bool Bypass) {
  auto* Info = new TCountInfo(IP, Limit, Bypass);
  FIPCounts->Add(IP, Info, true);
  return Info;
}

// The text is not checked here; a range that cannot be read simply never matches an address.
TCountInfo* TIPConnectionCounter::AddIPRange(std::string_view IPRange, int32_t Limit) {
  auto* Info = new TCountInfo(IPRange, Limit);
  FIPRanges->Add(IPRange, Info, true);
  return Info;
}

bool TIPConnectionCounter::GetCountInfo(std::string_view IP, int32_t& Limit, int32_t& Count) {
  rtl::TCriticalSectionScope G(FCS);
  auto* Info = static_cast<TCountInfo*>(FIPCounts->Get(NormalizeIP(IP)));
  if (!Info) return false;
  Limit = Info->GetLimit();
  Count = Info->GetCount();
  return true;
}

TCountInfo* TIPConnectionCounter::RangeOf(const std::string& IP, int32_t& Limit) {
  // FindNext takes no position, so the walk depends on state kept by the collection; the lock must
  // be held throughout. Limit is written only on a match, which lets a caller put its default
  // there beforehand.
  for (auto* O = FIPRanges->FindFirst(); O; O = FIPRanges->FindNext()) {
    auto* Range = static_cast<TCountInfo*>(O);
    if (IPBelongsToRange(IP, Range->GetIP())) {
      Limit = Range->GetLimit();
      return Range;
    }
  }
  return nullptr;
}

TCountInfo* TIPConnectionCounter::GetIPRangeInfo(std::string_view IP, int32_t& Limit) {
  rtl::TCriticalSectionScope G(FCS);
  return RangeOf(NormalizeIP(IP), Limit);
}

bool TIPConnectionCounter::IsValidIP(std::string_view IP) { return SocketsUnit::IsValidIP(IP); }

bool TIPConnectionCounter::IsValidIPRange(std::string_view) { return true; }

void TIPConnectionCounter::LoadBypassFile(std::string_view FN) {
  std::ifstream F{std::string(FN), std::ios::binary};
  if (!F) return;
  rtl::TCriticalSectionScope G(FCS);
  std::string Line;
  int Entries = 0;
  while (Entries < MaxBypassEntries && std::getline(F, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    // A line over the limit is dropped as a whole.
    if (Line.size() > MaxBypassLineLength) continue;
    const std::size_t Semi = Line.find(';');
    if (Semi == std::string::npos) continue;
    const std::string Item = Line.substr(0, Semi);
    const int32_t Limit = Numbers::StrToLongint(std::string_view(Line).substr(Semi + 1));
    // Addresses are stored under their counted form, so that later lookups meet them; a range
    // keeps its text from the file as its key.
    const std::string Counted = NormalizeIP(Item);
    if (IsValidIP(Item) && !FIPCounts->Get(Counted))
      AddIP(Counted, Limit, true);
    else if (!FIPRanges->Get(Item))
      AddIPRange(Item, Limit);
    ++Entries;
  }
}

// The connection is counted even when the answer is false, so a refused one needs its
// ReleaseConnection too. With limit 2 the counts before three calls are 0, 1 and 2: the first two
// pass, the third is refused, and the count is then 3.
bool TIPConnectionCounter::RequireConnection(std::string_view IP, int32_t DefaultLimit) {
  const std::string Counted = NormalizeIP(IP);
  rtl::TCriticalSectionScope G(FCS);
  int32_t Limit = DefaultLimit;
  auto* Info = static_cast<TCountInfo*>(FIPCounts->Get(Counted));
  if (!Info) {
    // Only the limit matters here, so the returned range is not used; without a match Limit keeps
    // DefaultLimit.
    RangeOf(Counted, Limit);
    Info = AddIP(Counted, Limit);
  }
  // The limit stored in the entry wins, so a different DefaultLimit has no effect while the entry
  // exists.
  Limit = Info->GetLimit();
  const int32_t Count = Info->GetCount();
  Info->IncreaseCount();
  return Limit == 0 || (Limit >= 1 && Count < Limit);
}

void TIPConnectionCounter::ReleaseConnection(std::string_view IP) {
  const std::string Counted = NormalizeIP(IP);
  rtl::TCriticalSectionScope G(FCS);
  auto* Info = static_cast<TCountInfo*>(FIPCounts->Get(Counted));
  if (!Info) return;
  Info->DecreaseCount();
  // A bypass entry stays at count 0, because dropping it would lose the limit read from the file.
  if (Info->GetCount() == 0 && !Info->GetBypass()) {
    // Taken out of the collection before it is freed, so that no lookup can return a deleted
    // entry.
    FIPCounts->Delete(Counted);
    delete Info;
  }
}

int32_t TIPConnectionCounter::AddressCount() {
  rtl::TCriticalSectionScope G(FCS);
  return FIPCounts->Count();
}

}  // namespace IPConnectionCounterUnit

namespace SMTPServer {

IPConnectionCounterUnit::TIPConnectionCounter* gIPConnectionCounter = nullptr;

namespace {
// Covers only making and freeing the instance; a caller still using the pointer is not held off,
// so finalizing has to wait for the last use.
std::mutex InstanceLock;
}

void InitIPConnectionCounter() {
  std::lock_guard<std::mutex> G(InstanceLock);
  if (!gIPConnectionCounter) gIPConnectionCounter = new IPConnectionCounterUnit::TIPConnectionCounter();
}

void FinalizeIPConnectionCounter() {
  std::lock_guard<std::mutex> G(InstanceLock);
  // Deleting null does nothing, so finalizing twice or without an instance is harmless; the
  // cleared pointer lets a later init make a new one.
  delete gIPConnectionCounter;
  gIPConnectionCounter = nullptr;
}

}  // namespace SMTPServer
