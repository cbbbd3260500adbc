// The RSA private-key reader on any text: it never reads outside its input,
// and a key it accepts is consistent with what it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/RSAUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  // First byte: whether the PEM marker lines are optional.
  const bool IgnoreMissingPEM = Data[0] & 1;
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  RSAUnit::TRSAKey Key;
  const bool Loaded = RSAUnit::RSALoadPrivateKey(Text, Key, true, IgnoreMissingPEM);
  if (Loaded != !Key.n.Empty()) std::abort();
  if (Key.Bits != static_cast<int32_t>(Key.n.Bytes.size() / 8 * 64)) std::abort();
  if (Key.Bits < 0 || Key.n.Bytes.size() > Text.size()) std::abort();
  // Block and item readers on the raw input as well.
  std::string Body;
  RSAUnit::GetPEMBlock(Text, "BEGIN", "END", Body, 1 + Data[0] % 8);
  if (Body.size() > Text.size()) std::abort();
  int I = 1;
  uint8_t Type = 0;
  std::string Item;
  while (RSAUnit::ASNItemBuffer(I, Text, Type, Item))
    if (I < 1 || static_cast<size_t>(I) > Text.size() + 1) std::abort();
  return 0;
}
