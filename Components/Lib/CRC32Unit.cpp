#include "Components/Lib/CRC32Unit.h"

#include <zlib.h>

namespace CRC32Unit {

uint32_t UpdateCRC32(uint32_t Value, const void* Buffer, int64_t Count) {
  if (Buffer == nullptr || Count < 1) return Value;
  // zlib inverts on entry and on exit; undo both so the value runs raw.
  uint32_t crc = ~Value;
  const auto* p = static_cast<const Bytef*>(Buffer);
  crc = static_cast<uint32_t>(crc32_z(crc, p, static_cast<z_size_t>(Count)));
  return ~crc;
}

uint32_t CRC32(std::string_view Str) {
  return ~UpdateCRC32(0xFFFFFFFFu, Str.data(), static_cast<int64_t>(Str.size()));
}

}  // namespace CRC32Unit
