// The SDP reader on arbitrary bodies and messages: parsing, the editing
// operations of the relay rewrite and writing back never leave the text,
// and a body written back reads back to the same lines.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "voip/SDPClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using SDPClass::TSDPClass;
  if (Size > 20000) return 0;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  TSDPClass S;
  S.PutFromSIP(Text, (Size & 1) != 0);
  S.Put(Text);
  const std::string First = S.Get();
  TSDPClass Again;
  Again.Put(First);
  if (Again.Get() != First) std::abort();
  (void)S.GetConnectionIP();
  for (auto& M : S.Media) {
    (void)TSDPClass::GetMediaPort(M);
    (void)S.FindMediaAttributeValue(M, "rtpmap", "a", "PCMU;PCMA", "rtpmap");
    TSDPClass::SetMediaPort(M, 40000);
  }
  S.SetConnectionIP("192.0.2.1");
  for (int32_t K = 0; K < int32_t(S.Media.size()) && K < 4; ++K) TSDPClass::TransformMediaTransport("RTP/AVP", S, K);
  std::string Message(Text);
  S.GetToSIP(Message);
  (void)TSDPClass::IsSDPInSIP(Message);
  return 0;
}
