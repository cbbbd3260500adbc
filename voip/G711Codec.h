#pragma once
// G711Codec: ITU-T G.711 A-law and mu-law conversion of 16-bit linear
// samples, one sample or a run of them, and a small codec object that
// converts byte buffers with a chosen law.

#include <array>
#include <cstdint>

namespace G711Codec {

/// The A-law segment ends.
inline constexpr int16_t seg_end[8] = {255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
/// The mu-law segment bases.
inline constexpr int32_t exp_lut2[8] = {0, 132, 396, 924, 1980, 4092, 8316, 16764};
/// For n, the position of the highest set bit (0 for 0 and 1): the mu-law
/// segment of a biased magnitude shifted right by 7.
inline constexpr std::array<uint8_t, 256> exp_lut = [] {
  std::array<uint8_t, 256> R{};
  for (int N = 0; N < 256; ++N)
    for (int X = N; X > 1; X >>= 1) ++R[N];
  return R;
}();

/// Index of the first of Size entries of Table not smaller than Val; Size
/// when there is none.
int32_t search(int32_t val, const int16_t* table, int32_t size);

/// One sample to an A-law code, as the G.711 reference (13-bit magnitude).
uint8_t linear2alaw(int16_t pcm);
int16_t alaw2linear(uint8_t code);
/// One sample to a mu-law code, as the G.711 reference (14-bit magnitude);
/// the all-zero code is sent as 0x02.
uint8_t linear2ulaw(int16_t pcm);
int16_t ulaw2linear(uint8_t code);

/// Sample i of src to item i of dst, for len items (len <= 0: nothing).
void batch_linear2alaw(uint8_t* dst, const int16_t* src, int32_t len);
void batch_alaw2linear(int16_t* dst, const uint8_t* src, int32_t len);
void batch_linear2ulaw(uint8_t* dst, const int16_t* src, int32_t len);
void batch_ulaw2linear(int16_t* dst, const uint8_t* src, int32_t len);

enum TG711Law : uint8_t { uLaw = 0, aLaw = 1 };

class TG711Codec {
 public:
  TG711Law Codec() const { return FCodec; }
  void SetCodec(TG711Law Value) { FCodec = Value; }
  /// inlen code bytes into inlen samples (outbuf holds at least that many);
  /// outlen := 2 * inlen (bytes written).
  void decode(const uint8_t* inbuf, int32_t inlen, int16_t* outbuf, int32_t& outlen) const;
  /// inlen is a byte count of samples: inlen div 2 samples into as many code
  /// bytes; outlen := inlen div 2. An odd last byte is dropped.
  void Encode(const int16_t* inbuf, int32_t inlen, uint8_t* outbuf, int32_t& outlen) const;

  TG711Law FCodec = uLaw;
};

}  // namespace G711Codec
