#include "Components/Lib/Base64.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace Base64 {

namespace {

constexpr std::array<uint8_t, kReTableSize> MakeReTableBase64() {
  std::array<uint8_t, kReTableSize> t{};
  for (auto& v : t) v = kNotInAlphabet;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(TableBase64[i]) - kReTableFirst] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, kReTableSize> MakeReTableUU() {
  std::array<uint8_t, kReTableSize> t{};
  for (auto& v : t) v = kNotInAlphabet;
  for (int c = 33; c <= 95; ++c) t[c - kReTableFirst] = static_cast<uint8_t>(c - 32);
  t[96 - kReTableFirst] = 0;
  return t;
}

const char kCRLF[] = "\r\n";

// The file is closed on every path out of Base64EncodeFile.
class InputFile {
 public:
  explicit InputFile(const std::string& path) {
    if (path.find('\0') == std::string::npos) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool IsOpen() const { return fd_ >= 0; }

  // Fills buf with up to count bytes, fewer only at the end of the file.
  // Raises EInOutError when the system reports a read error.
  size_t ReadPiece(char* buf, size_t count) {
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::read(fd_, buf + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw rtl::EInOutError(std::strerror(errno));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_ = -1;
};

// Flushes what the stream holds, then writes Str's bytes; true when both work.
bool WriteTextDirect(std::FILE* F, const std::string& Str) {
  if (F == nullptr) return false;
  if (std::fflush(F) != 0) return false;
  if (!Str.empty() && std::fwrite(Str.data(), 1, Str.size(), F) != Str.size()) return false;
  return std::fflush(F) == 0;
}

// Text of the entry list: every entry followed by CR LF.
std::string ListText(const std::vector<std::string>& entries) {
  size_t total = 0;
  for (const auto& e : entries) total += e.size() + 2;
  std::string text;
  text.reserve(total);
  for (const auto& e : entries) {
    text += e;
    text += kCRLF;
  }
  return text;
}

}  // namespace

const std::array<uint8_t, kReTableSize> ReTablebase64 = MakeReTableBase64();
const std::array<uint8_t, kReTableSize> ReTableUU = MakeReTableUU();

namespace {

// Two output characters for every 12-bit value, so the encoder does one
// table read per 12 input bits.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs{} {
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = TableBase64[(i >> 6) & 63];
      pairs[i][1] = TableBase64[i & 63];
    }
  }
};
constexpr PairTable kPairs{};

// The decoding tables widened to all 256 byte values (kNotInAlphabet where the
// byte is outside the alphabet), so the fast path needs no range test.
struct FullTable {
  uint8_t v[256];
  constexpr explicit FullTable(const std::array<uint8_t, kReTableSize>& t) : v{} {
    for (int c = 0; c < 256; ++c)
      v[c] = (c >= kReTableFirst && c < kReTableFirst + kReTableSize) ? t[c - kReTableFirst] : kNotInAlphabet;
  }
};

// Two characters at once: the 12 bits of a pair of alphabet characters, or
// 0xFFFF when either is outside the alphabet.
struct DecodePairs {
  uint16_t v[65536];
  explicit DecodePairs(const FullTable& t) {
    for (int x = 0; x < 256; ++x)
      for (int y = 0; y < 256; ++y)
        v[(x << 8) | y] = t.v[x] < 64 && t.v[y] < 64 ? static_cast<uint16_t>((t.v[x] << 6) | t.v[y]) : 0xFFFF;
  }
};

#if defined(__x86_64__)
// The bytes of C from Low to High (bytes from 0x80 up are negative here, so
// they fall in no such range).
__attribute__((target("avx2"))) inline __m256i InRange(__m256i C, char Low, char High) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(C, _mm256_set1_epi8(static_cast<char>(Low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(High + 1)), C));
}

// Thirty-two characters of the standard alphabet to 24 bytes at a time with
// AVX2, from In (Count characters) to Out, up to the first block that holds
// a character outside the alphabet; the characters read. Each block writes
// 32 bytes at Out, of which the first 24 are its result.
__attribute__((target("avx2"))) size_t DecodeBlocks32(const unsigned char* In, size_t Count, char*& Out) {
  const __m256i MinusUpper = _mm256_set1_epi8(-65), MinusLower = _mm256_set1_epi8(-71),
                PlusDigit = _mm256_set1_epi8(4), PlusPlus = _mm256_set1_epi8(19), PlusSlash = _mm256_set1_epi8(16),
                PlusChar = _mm256_set1_epi8('+'), SlashChar = _mm256_set1_epi8('/'),
                PairWeights = _mm256_set1_epi32(0x01400140), WordWeights = _mm256_set1_epi32(0x00011000);
  const __m256i Order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                         9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i Lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  size_t Done = 0;
  for (; Done + 32 <= Count; Done += 32) {
    const __m256i C = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(In + Done));
    const __m256i Upper = InRange(C, 'A', 'Z');
    const __m256i Lower = InRange(C, 'a', 'z');
    const __m256i Digit = InRange(C, '0', '9');
    const __m256i Plus = _mm256_cmpeq_epi8(C, PlusChar);
    const __m256i Slash = _mm256_cmpeq_epi8(C, SlashChar);
    const __m256i Valid =
        _mm256_or_si256(_mm256_or_si256(Upper, Lower), _mm256_or_si256(Digit, _mm256_or_si256(Plus, Slash)));
    if (static_cast<uint32_t>(_mm256_movemask_epi8(Valid)) != 0xFFFFFFFFu) break;
    // The six-bit value of each character: its byte plus the offset of its range.
    __m256i Offset = _mm256_and_si256(Upper, MinusUpper);
    Offset = _mm256_or_si256(Offset, _mm256_and_si256(Lower, MinusLower));
    Offset = _mm256_or_si256(Offset, _mm256_and_si256(Digit, PlusDigit));
    Offset = _mm256_or_si256(Offset, _mm256_and_si256(Plus, PlusPlus));
    Offset = _mm256_or_si256(Offset, _mm256_and_si256(Slash, PlusSlash));
    const __m256i V = _mm256_add_epi8(C, Offset);
    // Four values a b c d to the 24 bits a<<18 | b<<12 | c<<6 | d of each
    // 32-bit lane, then their three bytes in order, packed together.
    const __m256i Words = _mm256_madd_epi16(_mm256_maddubs_epi16(V, PairWeights), WordWeights);
    const __m256i Packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(Words, Order), Lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out), Packed);
    Out += 24;
  }
  return Done;
}

bool HaveAVX2() {
  static const bool Have = __builtin_cpu_supports("avx2");
  return Have;
}

// Twenty-four bytes to 32 characters of the standard alphabet at a time
// with AVX2, from In (Count bytes) to Out, while 28 bytes can be read (each
// half of a block loads 16 bytes, of which it takes 12); the bytes read.
__attribute__((target("avx2"))) size_t EncodeBlocks24(const unsigned char* In, size_t Count, char* Out) {
  // Each 32-bit lane gets three input bytes, as b1 b0 b2 b1, so that the
  // four six-bit values can be moved into their own bytes.
  const __m256i Spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4, 7,
                                          6, 8, 7, 10, 9, 11, 10);
  // The character of a value is the value plus the offset of its range:
  // A-Z (0-25), a-z (26-51), 0-9 (52-61), '+' (62), '/' (63).
  const __m256i Offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t Done = 0;
  for (; Done + 28 <= Count; Done += 24, Out += 32) {
    const __m128i Low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + Done));
    const __m128i High = _mm_loadu_si128(reinterpret_cast<const __m128i*>(In + Done + 12));
    __m256i B = _mm256_inserti128_si256(_mm256_castsi128_si256(Low), High, 1);
    B = _mm256_shuffle_epi8(B, Spread);
    // Values a and c (the upper six bits of each 16-bit half) moved down,
    // values b and d moved up: each ends in a byte of its own.
    const __m256i AC = _mm256_mulhi_epu16(_mm256_and_si256(B, _mm256_set1_epi32(0x0FC0FC00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i BD = _mm256_mullo_epi16(_mm256_and_si256(B, _mm256_set1_epi32(0x003F03F0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i Values = _mm256_or_si256(AC, BD);
    // The range of each value as an index into Offsets: 0 for 26-51, 1-10
    // for 52-61, 11 for '+', 12 for '/', 13 for 0-25.
    __m256i Range = _mm256_subs_epu8(Values, _mm256_set1_epi8(51));
    const __m256i Capital = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), Values);
    Range = _mm256_or_si256(Range, _mm256_and_si256(Capital, _mm256_set1_epi8(13)));
    const __m256i Chars = _mm256_add_epi8(Values, _mm256_shuffle_epi8(Offsets, Range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out), Chars);
  }
  return Done;
}
#endif

}  // namespace

std::string Base64Encode(std::string_view Value) {
  std::string out;
  if (Value.empty()) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(Value.data());
  const size_t n = Value.size();
  out.resize((n + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, kPairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pairs[v & 0xFFF], 2);
    o += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    o[0] = TableBase64[(v >> 18) & 63];
    o[1] = TableBase64[(v >> 12) & 63];
    o[2] = TableBase64[64];
    o[3] = TableBase64[64];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    o[0] = TableBase64[(v >> 18) & 63];
    o[1] = TableBase64[(v >> 12) & 63];
    o[2] = TableBase64[(v >> 6) & 63];
    o[3] = TableBase64[64];
  }
  return out;
}

size_t Base64EncodeTo(std::string_view Value, char* Out) {
  const auto* p = reinterpret_cast<const unsigned char*>(Value.data());
  const size_t n = Value.size();
  char* o = Out;
  size_t i = 0;
#if defined(__x86_64__)
  if (HaveAVX2()) {
    i = EncodeBlocks24(p, n, o);
    o += i / 3 * 4;
  }
#endif
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, kPairs.pairs[v >> 12], 2);
    std::memcpy(o + 2, kPairs.pairs[v & 0xFFF], 2);
    o += 4;
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    o[0] = TableBase64[(v >> 18) & 63];
    o[1] = TableBase64[(v >> 12) & 63];
    o[2] = TableBase64[64];
    o[3] = TableBase64[64];
    o += 4;
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    o[0] = TableBase64[(v >> 18) & 63];
    o[1] = TableBase64[(v >> 12) & 63];
    o[2] = TableBase64[(v >> 6) & 63];
    o[3] = TableBase64[64];
    o += 4;
  }
  return static_cast<size_t>(o - Out);
}

std::string Base64Decode(std::string_view Value, bool Uuencode) {
  static const FullTable kBase64Full(ReTablebase64);
  static const FullTable kUUFull(ReTableUU);
  static const std::unique_ptr<DecodePairs> kBase64Pairs = std::make_unique<DecodePairs>(kBase64Full);
  static const std::unique_ptr<DecodePairs> kUUPairs = std::make_unique<DecodePairs>(kUUFull);
  const uint8_t* table = Uuencode ? kUUFull.v : kBase64Full.v;
  const uint16_t* pairs = Uuencode ? kUUPairs->v : kBase64Pairs->v;
  std::string out;
  // Room for the eight-byte stores of the block loop below.
  out.resize(Value.size() / 4 * 3 + 8);
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(Value.data());
  const size_t n = Value.size();
  uint32_t group = 0;
  int have = 0;
  size_t i = 0;
#if defined(__x86_64__)
  const bool Wide = !Uuencode && HaveAVX2();
#endif
  while (i < n) {
#if defined(__x86_64__)
    // Widest path: 32 characters of the alphabet at a time (24 bytes).
    if (Wide && have == 0) i += DecodeBlocks32(p + i, n - i, o);
#endif
    // Fastest path: eight alphabet characters (six bytes) at a time, as
    // four pairs of characters looked up in one table each.
    while (have == 0 && i + 8 <= n) {
      const uint64_t w0 = pairs[(p[i] << 8) | p[i + 1]], w1 = pairs[(p[i + 2] << 8) | p[i + 3]],
                     w2 = pairs[(p[i + 4] << 8) | p[i + 5]], w3 = pairs[(p[i + 6] << 8) | p[i + 7]];
      if ((w0 | w1 | w2 | w3) & ~uint64_t{0xFFF}) break;
      const uint64_t be = __builtin_bswap64(((w0 << 36) | (w1 << 24) | (w2 << 12) | w3) << 16);
      std::memcpy(o, &be, 8);
      o += 6;
      i += 8;
    }
    if (i >= n) break;
    // Fast path: four alphabet characters in a row while no group is open.
    if (have == 0 && i + 4 <= n) {
      const uint8_t a = table[p[i]], b = table[p[i + 1]], c = table[p[i + 2]], d = table[p[i + 3]];
      if ((a | b | c | d) < 64) {
        const uint32_t g = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | d;
        o[0] = static_cast<char>(g >> 16);
        o[1] = static_cast<char>(g >> 8);
        o[2] = static_cast<char>(g);
        o += 3;
        i += 4;
        continue;
      }
    }
    // Slow path: characters outside the alphabet (line breaks, padding,
    // blanks, garbage) are skipped one at a time.
    const uint8_t v = table[p[i++]];
    if (v == kNotInAlphabet) {
      while (i < n && table[p[i]] == kNotInAlphabet) ++i;  // the rest of a run (a line break)
      continue;
    }
    group = (group << 6) | v;
    if (++have == 4) {
      o[0] = static_cast<char>((group >> 16) & 0xFF);
      o[1] = static_cast<char>((group >> 8) & 0xFF);
      o[2] = static_cast<char>(group & 0xFF);
      o += 3;
      group = 0;
      have = 0;
    }
  }
  if (have == 3) {  // 18 bits: two bytes
    *o++ = static_cast<char>((group >> 10) & 0xFF);
    *o++ = static_cast<char>((group >> 2) & 0xFF);
  } else if (have == 2) {  // 12 bits: one byte
    *o++ = static_cast<char>((group >> 4) & 0xFF);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

void Base64PadString(std::string_view Source, std::string& Rest, std::string& Result) {
  const size_t full = Source.size() / kLineLength;
  std::string lines;
  if (full > 0) lines.reserve(full * (kLineLength + 2));
  for (size_t i = 0; i < full; ++i) {
    if (i > 0) lines += kCRLF;
    lines.append(Source.substr(i * kLineLength, kLineLength));
  }
  // Source may alias Rest or Result: build both before assigning.
  std::string rest(Source.substr(full * kLineLength));
  Result = std::move(lines);
  Rest = std::move(rest);
}

std::string Base64EncodeBlock(std::string_view Value) {
  const std::string encoded = Base64Encode(Value);
  std::string out;
  out.reserve(encoded.size() + (encoded.size() / kLineLength + 1) * 2);
  for (size_t i = 0; i < encoded.size(); i += kLineLength) {
    out.append(encoded, i, kLineLength);
    out += kCRLF;
  }
  return out;
}

bool Base64EncodeFile(std::FILE* F, std::string_view FileName, std::string* sOutputStr,
                      bool UTF8) {
  const std::string path = UTF8 ? std::string(FileName) : rtl::AnsiToUTF8(FileName);
  InputFile in(path);
  if (!in.IsOpen()) return false;

  bool result = true;
  std::vector<std::string> entries;
  try {
    std::string held;     // 0..2 input bytes carried to the next piece
    std::string encRest;  // 0..71 encoded characters carried to the next piece
    std::string lines;
    std::vector<char> piece(kFilePieceSize);
    for (;;) {
      const size_t got = in.ReadPiece(piece.data(), piece.size());
      if (got == 0) break;
      std::string data = std::move(held);
      data.append(piece.data(), got);
      const size_t keep = data.size() % 3;
      held.assign(data, data.size() - keep, keep);
      data.resize(data.size() - keep);

      encRest += Base64Encode(data);
      Base64PadString(encRest, encRest, lines);
      if (!lines.empty()) entries.push_back(std::move(lines));
      lines.clear();

      if (sOutputStr == nullptr && entries.size() >= size_t(kFileEntriesPerWrite)) {
        if (!WriteTextDirect(F, ListText(entries))) {
          result = false;
          break;
        }
        entries.clear();
      }
    }
    if (result) {
      encRest += Base64Encode(held);
      Base64PadString(encRest, encRest, lines);
      if (!lines.empty()) entries.push_back(std::move(lines));
      if (!encRest.empty()) entries.push_back(std::move(encRest));
    }
    if (!result) return false;
    if (sOutputStr != nullptr) {
      *sOutputStr = ListText(entries);
      return true;
    }
    if (entries.empty()) return true;
    return WriteTextDirect(F, ListText(entries));
  } catch (const std::exception& e) {
    ErrorLogUnit::ErrorLog("Base64 Exception  " + std::string(FileName) + " " + e.what());
    return false;
  }
}

}  // namespace Base64
