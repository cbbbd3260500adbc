// Fuzzes the modified UTF-7 codec of mailbox names. Any text decodes
// without fault and its decoded form survives encoding and decoding again;
// any UTF-16 text (the input read as code units, lone surrogates included)
// comes back exactly from its encoding, which is printable ASCII only
// wherever the text had characters from 128 up.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messaging/IMAPUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  const std::u16string Decoded = IMAPUnit::IMAPUTF7Decode(Text);
  if (IMAPUnit::IMAPUTF7Decode(IMAPUnit::IMAPUTF7Encode(Decoded)) != Decoded) std::abort();

  std::u16string Wide;
  for (size_t I = 0; I + 1 < Size; I += 2) Wide += static_cast<char16_t>(Data[I] | (Data[I + 1] << 8));
  const std::string Encoded = IMAPUnit::IMAPUTF7Encode(Wide);
  for (const char C : Encoded)
    if (static_cast<unsigned char>(C) >= 128) std::abort();
  if (IMAPUnit::IMAPUTF7Decode(Encoded) != Wide) std::abort();
  return 0;
}
