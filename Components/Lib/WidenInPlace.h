#pragma once
// Widening a mostly-ASCII text where every byte above 127 becomes a longer
// sequence (a code page or Latin-1 read as UTF-8), in the text's own room.

#include <cstddef>
#include <cstring>

namespace StringUnit {

/// Writes the N bytes at Src to D as Out bytes (Out: N plus what the bytes
/// above 127 add), from the back: runs of ASCII are moved at once, and each
/// byte B above 127 takes the Len(B) bytes that Put(B, At) writes at At. D
/// may be Src itself, as each byte's sequence lands at or after the byte.
/// Returns how many bytes at the front, before the first byte above 127,
/// were not written (they already stand in place when D is Src).
template <class TLen, class TPut>
std::size_t WidenFromBack(const char* Src, std::size_t N, char* D, std::size_t Out, TLen Len, TPut Put) {
  std::size_t W = Out, I = N;
  while (W != I) {  // (equal once no byte above 127 is left before I)
    std::size_t Run = I;
    while (static_cast<unsigned char>(Src[Run - 1]) < 0x80) --Run;
    W -= I - Run;
    std::memmove(D + W, Src + Run, I - Run);
    I = Run - 1;
    const auto B = static_cast<unsigned char>(Src[I]);
    W -= Len(B);
    Put(B, D + W);
  }
  return I;
}

}  // namespace StringUnit
