// Fuzzes the reader of a filter library's result buffer: the input is the
// 1024-byte buffer (zero-padded) with the size the library reported in its
// first four bytes; every reply item is read.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "filters/FiltersUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 4) return 0;
  int32_t Reported;
  std::memcpy(&Reported, Data, 4);
  // Exactly the buffer's size, so that the sanitizer sees any read past it.
  auto* Buffer = new unsigned char[FiltersUnit::kResultBufferSize]();
  std::memcpy(Buffer, Data + 4, std::min(Size - 4, FiltersUnit::kResultBufferSize));
  bool Found = false;
  for (const uint16_t Code : {500, 501, 502, 505, 0, 65535})
    for (const bool Trim : {false, true}) {
      const std::string V = FiltersUnit::GetItem(Buffer, Reported, Code, Trim, Found);
      if (V.size() > 255) __builtin_trap();
    }
  delete[] Buffer;
  return 0;
}
