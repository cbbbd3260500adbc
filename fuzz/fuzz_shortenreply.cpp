// The URL shortener's reading of the service's reply: whatever the service
// answers, the reader must not crash, and what it takes must be an http or
// https URL without control bytes or blanks, no longer than the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filters/URLShortener.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 65536) Size = 65536;
  const std::string_view Reply(reinterpret_cast<const char*>(Data), Size);
  const std::string U = URLShortener::ReadShortenReply(Reply);
  if (U.empty()) return 0;
  if (U.size() > URLShortener::MaxShortURL) std::abort();
  std::string Head = U.substr(0, 8);
  for (char& c : Head)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool Scheme = Head.rfind("http://", 0) == 0 || Head == "https://";
  if (!Scheme) std::abort();
  for (const char c : U)
    if (static_cast<unsigned char>(c) <= 32 || c == 127) std::abort();
  return 0;
}
