// Fuzzes what an HTTP server sends: the input is a response (status line,
// header lines, blank line, body). The header block is taken apart, its
// cookies collected and its location resolved against a request target; the
// body is decoded as chunks, fed in pieces whose size the first input byte
// chooses. None of it may crash, and the decoder never gives more bytes than
// it was fed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "core/HTTPUnit.h"

namespace {

// Responses larger than the header limit and a few chunks add time only.
constexpr std::size_t kMaxFuzzInput = 128 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const size_t Step = 1 + Data[0] % 64;
  const std::string_view Input(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  using namespace HTTPUnit;
  const size_t End = Input.find("\r\n\r\n");
  const std::string_view Block = End == std::string_view::npos ? Input : Input.substr(0, End + 4);
  const std::string_view Body = End == std::string_view::npos ? std::string_view() : Input.substr(End + 4);
  THTTPResponseHead Head;
  (void)ParseResponseHead(Block, Head);
  (void)CollectCookies(Block);
  (void)ExpandURL("/dir/page.php?x=1", MimeUnit::GetHTTPParam(Block, "Location: "));
  TChunkedDecoder Decoder;
  std::string Out;
  size_t Fed = 0;
  for (size_t Pos = 0; Pos < Body.size() && !Decoder.Done(); Pos += Step) {
    const std::string_view Piece = Body.substr(Pos, Step);
    if (!Decoder.Feed(Piece, Out)) break;
    Fed += Decoder.Used();
  }
  if (Out.size() > Body.size() || Fed > Body.size()) std::abort();
  return 0;
}
