// Compressed RTF bodies and synchronisation time-zone blobs from arbitrary
// bytes: the unpacked text never exceeds the size the buffer announces, and
// a refused buffer gives empty text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/Base64.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitConvert.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  using namespace VersitConvertUnit;
  const std::string_view S(reinterpret_cast<const char*>(Data), Size);

  // Fuzzed buffers rarely carry a right size field and CRC: try the input
  // both as it stands and with its header fields mended.
  const std::string Text = DecompressRTF(S);
  if (Size < 16 && !Text.empty()) std::abort();
  if (Size >= 16) {
    std::string Mended(S);
    const uint32_t Compressed = static_cast<uint32_t>(Size - 4);
    const uint32_t CRC = CompressedRTFCRC(S.substr(16));
    for (int i = 0; i < 4; ++i) {
      Mended[i] = static_cast<char>((Compressed >> (8 * i)) & 0xFF);
      Mended[12 + i] = static_cast<char>((CRC >> (8 * i)) & 0xFF);
    }
    const uint32_t Raw = uint32_t(Data[4]) | (uint32_t(Data[5]) << 8) | (uint32_t(Data[6]) << 16) |
                         (uint32_t(Data[7]) << 24);
    if (DecompressRTF(Mended).size() > Raw) std::abort();
  }
  (void)GetCompressedRTFBody(Base64::Base64Encode(S));

  // Time-zone blobs and their way back.
  if (!S.empty()) {
    try {
      const auto Zone = ConvertTimeZoneTovTimeZone(Base64::Base64Encode(S));
      if (ConvertvTimeZoneToTimeZone(Zone).size() != 232) std::abort();
    } catch (const rtl::EConvertError&) {
    }
  }
  TTimeZoneInformation TZI;
  (void)PosixRuleToTimeZoneInformation(S, TZI);
  return 0;
}
