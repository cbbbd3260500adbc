#pragma once
// CRC32Unit: the standard reflected CRC-32 (IEEE 802.3), the checksum that
// ZIP records and the compressed-stream classes carry.

#include <array>
#include <cstdint>
#include <string_view>

namespace CRC32Unit {

namespace detail {
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    table[n] = c;
  }
  return table;
}
}  // namespace detail

/// The 256-entry table of the reflected polynomial 0xEDB88320, the same one
/// ZIP and zlib use.
inline constexpr std::array<uint32_t, 256> Crc32Table = detail::MakeCrc32Table();

/// Continues a running CRC over Count bytes of Buffer: for each byte,
/// value := Crc32Table[(value xor byte) and 255] xor (value shr 8).
/// No initial or final inversion. A null Buffer or a Count below 1 returns
/// Value unchanged.
uint32_t UpdateCRC32(uint32_t Value, const void* Buffer, int64_t Count);

/// The complete CRC-32 of Str: start with all bits set, `UpdateCRC32` over
/// the bytes, invert. An empty string gives 0; "123456789" gives 0xCBF43926.
uint32_t CRC32(std::string_view Str);

}  // namespace CRC32Unit
