// Fuzzes the access-ticket reader with ticket texts from outside: the
// URL-safe Base64 form, the zlib stream, the parameters and the key. Short
// tickets are looked up in a real store. Whatever the text, the reader must
// answer without a crash, and an accepted ticket must name its group and
// issuer; with the first byte's low bit the input is first wrapped as a
// ticket would be (compressed and encoded), so that the parameter reader is
// reached too.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/Base64.h"
#include "fuzz/FuzzStore.h"
#include "groupware/GWAPIUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  fuzzstore::Store();
  GWAPIUnit::TicketSecret = "fuzz secret";
  const uint8_t Mode = Data[0];
  std::string Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  if (Mode & 1) {
    uLongf Len = compressBound(static_cast<uLong>(Text.size()));
    std::string Z(Len, '\0');
    if (compress(reinterpret_cast<Bytef*>(Z.data()), &Len, reinterpret_cast<const Bytef*>(Text.data()),
                 static_cast<uLong>(Text.size())) != Z_OK)
      return 0;
    Z.resize(Len);
    Text = GWAPIUnit::SafeBase64(Base64::Base64Encode(Z), true);
  }
  GWAPIUnit::TTicketInfo Info;
  std::string Why;
  if (GWAPIUnit::ReadTicket(Text, 1700000000, Info, &Why)) {
    if (Info.GroupID.empty() || Info.Issuer.empty() || !Why.empty()) std::abort();
  } else if (Why.empty() || !Info.GroupID.empty()) {
    std::abort();
  }
  return 0;
}
