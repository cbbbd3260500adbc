// Fuzzes the uudecode reader of message bodies: whatever the text, a data
// line gives exactly the byte count its first character names, a whole
// text gives what its lines give between "begin" and "end", and bytes
// uuencoded as uuencode writes them come back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"

namespace {

constexpr std::size_t kMaxInput = 16 * 1024;

// One data line as uuencode writes it, with "`" for the value 0.
std::string EncodeLine(std::string_view Bytes) {
  auto Char = [](uint32_t V) { return static_cast<char>(V == 0 ? '`' : V + 32); };
  std::string Out(1, Char(static_cast<uint32_t>(Bytes.size())));
  for (std::size_t i = 0; i < Bytes.size(); i += 3) {
    uint32_t G = 0;
    for (std::size_t k = 0; k < 3; ++k)
      G = (G << 8) | (i + k < Bytes.size() ? static_cast<unsigned char>(Bytes[i + k]) : 0u);
    for (int Shift = 18; Shift >= 0; Shift -= 6) Out += Char((G >> Shift) & 63);
  }
  return Out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view S(reinterpret_cast<const char*>(Data), Size);
  using namespace MimeUnit;

  const std::string Line = UUDecodeLine(S);
  const std::size_t Count = S.empty() ? 0 : ((static_cast<unsigned char>(S[0]) - 32u) & 63u);
  if (Line.size() != Count) std::abort();
  if (DecodeLine(meUuencode, S) != Line) std::abort();

  // The whole text, and the same through the decoder a line at a time.
  const std::string Whole = UUDecode(S);
  TUUDecoder D;
  std::string ByLine;
  for (std::size_t Pos = 0; Pos < S.size();) {
    std::size_t End = S.find('\n', Pos);
    if (End == std::string_view::npos) End = S.size();
    std::string_view L = S.substr(Pos, End - Pos);
    if (!L.empty() && L.back() == '\r') L.remove_suffix(1);
    ByLine += D.Line(L);
    Pos = End + 1;
  }
  if (ByLine != Whole) std::abort();

  // The input bytes uuencoded come back as they were.
  std::string Text = "begin 644 fuzz.bin\r\n";
  for (std::size_t i = 0; i < S.size(); i += 45) Text += EncodeLine(S.substr(i, 45)) + "\r\n";
  Text += "`\r\nend\r\n";
  if (UUDecode(Text) != S) std::abort();
  return 0;
}
