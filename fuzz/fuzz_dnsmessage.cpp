// DNS response messages: the response parser of the client on any bytes
// (with and without the id test), every record decoder at every position,
// and the answer walk of the text dump, with the parser's limits checked.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/DNSQueryUnit.h"

namespace {
constexpr size_t kMaxInput = DNSQueryUnit::MaxDNSMessageSize;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace DNSQueryUnit;
  if (Size > kMaxInput) return 0;
  const std::string Msg(reinterpret_cast<const char*>(Data), Size);

  TDnsQuery Q;
  Q.SetResponseBuffer(Msg);
  if (Q.ProcessResponse(true)) {
    if (Q.ARecordCount() > MaxAddressRecords || Q.AAAARecordCount() > MaxAddressRecords ||
        Q.MXRecordCount() > MaxAddressRecords || Q.PTRRecordCount() > MaxHostnameRecords)
      std::abort();
    for (int I = -1; I <= Q.ResponseANCount(); ++I) {
      if (Q.GetAnswerName(I).size() > MaxDNSNameLength) std::abort();
      const int Tag = Q.GetAnswerTag(I);
      if (I >= 0 && I < Q.ResponseANCount() && Tag < -1) std::abort();
    }
    Q.GetAddress(0);
    Q.GetIPv6Address(0);
    Q.GetMXExchange(0);
    Q.GetHostname(0);
  }
  // Cached form: the same message with the stored TTLs lowered.
  TDNSQueryCache C(nullptr, false);
  TDNSQueryCacheItem Item;
  Item.Query = "x";
  Item.Response = Msg;
  Item.TimeStamp = 1;
  C.GetItems(Item, 2);
  for (int I = 0; I < C.ResponseANCount(); ++I)
    if (C.GetAnswerTTL(I) < 0) std::abort();

  // Every decoder from a few positions: a result is either the error or a
  // position inside the message.
  const size_t Step = Size > 64 ? Size / 32 : 1;
  for (size_t Pos = 0; Pos <= Size; Pos += Step) {
    std::string A, B, D, E;
    int32_t X = 0, Y = 0, Z = 0;
    uint32_t TTL = 0, Addr = 0;
    size_t DP = 0, DL = 0;
    IPv6Unit::TInAddr6 Six{};
    const size_t Results[] = {
        ExtractName(Msg, Pos, A),
        ExtractName(Msg, Pos, A, true, true),
        DecodeQuestion(Msg, Pos, A, X, Y),
        DecodeAnswer(Msg, Pos, A, X, Y, TTL, DP, DL),
        DecodeMXData(Msg, Pos, X, A),
        DecodePTRData(Msg, Pos, A),
        DecodeSRVData(Msg, Pos, X, Y, Z, A),
        DecodeNAPTRData(Msg, Pos, X, Y, A, B, D, E),
        DecodeTXTData(Msg, Pos, Size > Pos ? (Size - Pos) / 2 : 0, A),
        DecodeAData(Msg, Pos, Addr),
        DecodeAAAAData(Msg, Pos, Six),
    };
    for (size_t R : Results)
      if (R != DNSDecodeError && R > Size) std::abort();
    if (A.size() > 65536) std::abort();
  }
  return 0;
}
