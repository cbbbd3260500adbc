// The check that a DNS answer repeats the query's question: the input is
// split (at its first byte's share) into a query and a response message.
// SameQuestion must never read past either message, and whenever it says
// yes the two questions decode to the same name (letter case aside).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/DNSQueryUnit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2 || Size > 4096) return 0;
  const size_t Split = 1 + static_cast<size_t>(Data[0]) * (Size - 1) / 256;
  const std::string Query(reinterpret_cast<const char*>(Data) + 1, Split - 1);
  const std::string Response(reinterpret_cast<const char*>(Data) + Split, Size - Split);
  using namespace DNSQueryUnit;
  const bool Same = SameQuestion(Query, Response);
  if (Same) {
    std::string A, B;
    ExtractName(Query, DNSHeaderSize, A);
    ExtractName(Response, DNSHeaderSize, B);
    for (char& C : A) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    for (char& C : B) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
    if (A != B) std::abort();
  }
  return 0;
}
