// Compressed RTF bodies: the stored ("MELA") and LZ77-packed ("LZFu")
// forms of the compressed rich text format, and the plain text of such a
// body.

#include "versit/VersitConvert.h"

#include <array>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"

namespace VersitConvertUnit {

namespace {

/// The dictionary text that fills the ring before decoding.
constexpr std::string_view kInitialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// The size is also where decoding starts to write in the ring, so a text of another length would
// shift what each back-reference points at.
static_assert(kInitialDictionary.size() == 207);

constexpr std::size_t kRingSize = 4096;
constexpr std::size_t kHeaderSize = 16;
constexpr uint32_t kMagicStored = 0x414C454D;      // "MELA"
constexpr uint32_t kMagicCompressed = 0x75465A4C;  // "LZFu"

uint32_t ReadU32(std::string_view Data, std::size_t Offset) {
  const auto B = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(Data[Offset + i])); };
  return B(0) | (B(1) << 8) | (B(2) << 16) | (B(3) << 24);
}

constexpr std::array<uint32_t, 256> MakeCRCTable() {
  std::array<uint32_t, 256> Table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t C = i;
    // One step per bit, low bit first: a set bit shifts out and folds the reflected CRC-32
    // polynomial in.
    for (int k = 0; k < 8; ++k) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
    Table[i] = C;
  }
  return Table;
}

constexpr std::array<uint32_t, 256> kCRCTable = MakeCRCTable();

AnsiString Expand(std::string_view Stream, std::size_t RawSize) {
  std::array<char, kRingSize> Ring{};
  std::copy(kInitialDictionary.begin(), kInitialDictionary.end(), Ring.begin());
  std::size_t WritePos = kInitialDictionary.size();
  AnsiString Out;
  // Each input byte yields at most nine output bytes, so the reserve is
  // bounded by the input as well as by the announced size.
  Out.reserve(std::min(RawSize, Stream.size() * 9));
  // Output and ring advance together, so a reference can read bytes that its own copy has just
  // written.
  auto Emit = [&](char C) {
    Out += C;
    Ring[WritePos] = C;
    WritePos = (WritePos + 1) % kRingSize;
  };
  std::size_t In = 0;
  while (In < Stream.size() && Out.size() < RawSize) {
    const unsigned char Control = static_cast<unsigned char>(Stream[In++]);
    // The flags of a control byte go from the low bit up: a clear bit takes one literal byte, a
    // set bit a two-byte reference.
    for (int Bit = 0; Bit < 8 && In < Stream.size() && Out.size() < RawSize; ++Bit) {
      if ((Control & (1u << Bit)) == 0) {
        Emit(Stream[In++]);
        continue;
      }
      // A reference cut off by the end of the input ends decoding, and the text so far is kept.
      if (In + 2 > Stream.size()) return Out;
      const unsigned B1 = static_cast<unsigned char>(Stream[In]);
      const unsigned B2 = static_cast<unsigned char>(Stream[In + 1]);
      In += 2;
      // Twelve bits of ring position, then four of length: 0x0C 0xF3 gives position 0x0CF = 207,
      // the first decoded byte, and length 3 + 2 = 5.
      std::size_t Offset = (B1 << 4) | (B2 >> 4);
      const std::size_t Length = (B2 & 15u) + 2;
      for (std::size_t i = 0; i < Length && Out.size() < RawSize; ++i) {
        Emit(Ring[Offset]);
        Offset = (Offset + 1) % kRingSize;
      }
    }
  }
  return Out;
}

}  // namespace

uint32_t CompressedRTFCRC(std::string_view Data) {
  uint32_t CRC = 0;
  // The sum starts at 0 and is not inverted at the end, so a usual CRC-32 routine gives another
  // value.
  for (char C : Data) CRC = kCRCTable[(CRC ^ static_cast<unsigned char>(C)) & 0xFF] ^ (CRC >> 8);
  return CRC;
}

AnsiString DecompressRTF(std::string_view Data) {
  if (Data.size() < kHeaderSize) return {};
  const uint32_t CompressedSize = ReadU32(Data, 0);
  const uint32_t RawSize = ReadU32(Data, 4);
  const uint32_t Magic = ReadU32(Data, 8);
  const uint32_t CRC = ReadU32(Data, 12);
  // The announced size leaves out its own four bytes: a 10-byte body after the 16-byte header
  // announces 22. RawSize is bounded here, before Expand reserves memory from it.
  if (Data.size() - 4 != CompressedSize || RawSize > kMaxDecompressedRTFSize) return {};
  const std::string_view Body = Data.substr(kHeaderSize);
  // A stored body is returned without comparing the CRC; a RawSize beyond its end gives the whole
  // body.
  if (Magic == kMagicStored) return AnsiString(Body.substr(0, RawSize));
  if (Magic != kMagicCompressed || CompressedRTFCRC(Body) != CRC) return {};
  return Expand(Body, RawSize);
}

AnsiString GetCompressedRTFBody(std::string_view Data) {
  if (Data.empty()) return {};
  return MimeUnit::Rtf2Txt(DecompressRTF(Base64::Base64Decode(Data)));
}

}  // namespace VersitConvertUnit
