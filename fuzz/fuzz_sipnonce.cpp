// A nonce of any bytes through the nonce reader, and a nonce count through
// the count table; a nonce made here always reads back with its time, and
// one changed byte never does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/Base64.h"
#include "voip/SIPAuth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 4096) return 0;
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  int64_t Time = 0;
  SIPUnit::SIPReadNonce(Input, Time);
  SIPUnit::SIPAcceptNonceCount(Input, Time, Input.substr(0, 8), Time);
  int64_t Stamp = 0;
  for (std::size_t I = 0; I < Size && I < 8; ++I) Stamp = (Stamp << 8) | Data[I];
  if (Stamp < 0) Stamp = -(Stamp + 1);
  Stamp %= 1000000000000000000;  // times of up to 18 digits are read back
  const std::string Nonce = SIPUnit::SIPMakeNonce(Stamp);
  if (!SIPUnit::SIPReadNonce(Nonce, Time) || Time != Stamp) std::abort();
  if (Size > 0) {
    std::string Raw = Base64::Base64Decode(Nonce);
    Raw[Data[0] % Raw.size()] ^= static_cast<char>(Size > 1 && Data[1] ? Data[1] : 1);
    if (SIPUnit::SIPReadNonce(Base64::Base64Encode(Raw), Time)) std::abort();
  }
  return 0;
}
