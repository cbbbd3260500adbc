/*
 * Computes G.711 codes from 16-bit samples and samples from codes, each code being a sign bit, a
 * 3-bit segment and a 4-bit step within it. The encoders find the segment with search in a table
 * of segment ends; the decoders rebuild a value inside the step from the bits. The batch functions
 * loop over single samples, and TG711Codec picks the law by FCodec and converts between byte and
 * sample counts.
 */
#include "voip/G711Codec.h"

namespace G711Codec {

namespace {
constexpr int32_t cBias = 0x84;   // mu-law bias (16-bit scale)
constexpr int32_t cClip = 8159;   // mu-law clip (14-bit scale)
// Segment ends of the 13-bit A-law and the 14-bit mu-law magnitudes.
constexpr int16_t seg_aend[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int16_t seg_uend[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};

}  // namespace

int32_t search(int32_t val, const int16_t* table, int32_t size) {
  for (int32_t I = 0; I < size; ++I)
    if (val <= table[I]) return I;
  return size;
}

// All arithmetic is done in 32 bits, so -32768 needs no extra handling. The
// magnitude of a negative sample is taken after the reference's arithmetic
// shift, which keeps small negative samples (-1 .. -7) in the lowest code.
uint8_t linear2alaw(int16_t pcm) {
  int32_t V = int32_t(pcm) >> 3;
  int32_t Mask;
  if (V >= 0) {
    Mask = 0xD5;
  } else {
    Mask = 0x55;
    V = -V - 1;
  }
  const int32_t Seg = search(V, seg_aend, 8);
  if (Seg >= 8) return uint8_t(0x7F ^ Mask);
  int32_t Code = Seg << 4;
  // The two lowest segments share one step size, hence the shift by 1 for both. For 1000, V is
  // 125, the segment 2 and the code 0x2F, sent as 0xFA; alaw2linear turns that into 1008.
  Code |= Seg < 2 ? (V >> 1) & 15 : (V >> Seg) & 15;
  return uint8_t(Code ^ Mask);
}

int16_t alaw2linear(uint8_t code) {
  const int32_t V = code ^ 0x55;
  int32_t T = (V & 15) << 4;
  const int32_t Seg = (V >> 4) & 7;
  if (Seg == 0)
    T += 8;
  else if (Seg == 1)
    T += 264;
  else
    T = (T + 264) << (Seg - 1);
  return int16_t((V & 0x80) ? T : -T);
}

uint8_t linear2ulaw(int16_t pcm) {
  int32_t V = int32_t(pcm) >> 2;
  int32_t Mask;
  if (V < 0) {
    V = -V;
    Mask = 0x7F;
  } else {
    Mask = 0xFF;
  }
  if (V > cClip) V = cClip;
  // Clipping comes first, so the biased magnitude is at most 8159 + 33 = 8192, one past the last
  // segment end, which takes the top code below. For 1000, V becomes 283 in segment 3, and the
  // code 0xCE decodes to 988.
  V += cBias >> 2;
  const int32_t Seg = search(V, seg_uend, 8);
  uint8_t Code = Seg >= 8 ? uint8_t(0x7F ^ Mask) : uint8_t(((Seg << 4) | ((V >> (Seg + 1)) & 15)) ^ Mask);
  // Only the loudest negative samples reach code 0; as 0x02 they decode to -30076 instead of
  // -32124.
  return Code == 0 ? 0x02 : Code;
}

int16_t ulaw2linear(uint8_t code) {
  const int32_t C = uint8_t(~code);
  const int32_t Seg = (C >> 4) & 7;
  const int32_t S = exp_lut2[Seg] + ((C & 15) << (Seg + 3));
  return int16_t((C & 0x80) ? -S : S);
}

void batch_linear2alaw(uint8_t* dst, const int16_t* src, int32_t len) {
  for (int32_t I = 0; I < len; ++I) dst[I] = linear2alaw(src[I]);
}
void batch_alaw2linear(int16_t* dst, const uint8_t* src, int32_t len) {
  for (int32_t I = 0; I < len; ++I) dst[I] = alaw2linear(src[I]);
}
void batch_linear2ulaw(uint8_t* dst, const int16_t* src, int32_t len) {
  for (int32_t I = 0; I < len; ++I) dst[I] = linear2ulaw(src[I]);
}
void batch_ulaw2linear(int16_t* dst, const uint8_t* src, int32_t len) {
  for (int32_t I = 0; I < len; ++I) dst[I] = ulaw2linear(src[I]);
}

void TG711Codec::decode(const uint8_t* inbuf, int32_t inlen, int16_t* outbuf, int32_t& outlen) const {
  if (inlen < 0) inlen = 0;
  if (FCodec == aLaw)
    batch_alaw2linear(outbuf, inbuf, inlen);
  else
    batch_ulaw2linear(outbuf, inbuf, inlen);
  outlen = 2 * inlen;
}

void TG711Codec::Encode(const int16_t* inbuf, int32_t inlen, uint8_t* outbuf, int32_t& outlen) const {
  const int32_t N = inlen > 0 ? inlen / 2 : 0;
  if (FCodec == aLaw)
    batch_linear2alaw(outbuf, inbuf, N);
  else
    batch_linear2ulaw(outbuf, inbuf, N);
  outlen = N;
}

}  // namespace G711Codec
