/*
 * Drives zlib's deflate and inflate over a byte buffer that grows on demand, so input can arrive
 * in chunks. One step, RunDeflate or RunInflate, makes room, points zlib at the free tail of the
 * buffer, runs it once and records how much is held; the public methods repeat that step until
 * zlib leaves output space unused. The flag flushed_ blocks further work once the stream has been
 * released or when it could not start. InflateLimited stands apart, with its own local stream and
 * a cap on the output.
 */
#include "Components/Lib/ZLibStreamUnit.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "Components/Lib/CRC32Unit.h"
#include "platform/rtl/SysUtils.h"

namespace ZLibStreamUnit {

namespace {

// Result of one zlib call made by RunDeflate/RunInflate when the buffer may
// not grow any further (not a zlib code).
constexpr int kBufferLimit = -100;

// Grows buffer by one step when it is full; false when that would pass the
// limit.
bool GrowIfFull(std::vector<uint8_t>& buffer, int32_t dataSize) {
  // One free byte is enough to go on. With 1024 bytes held in a buffer of 1024, the code below
  // makes it 2048.
  if (static_cast<int64_t>(buffer.size()) > dataSize) return true;
  // Computed in 64 bits so that the sum cannot overflow near the limit.
  if (static_cast<int64_t>(buffer.size()) + kBufferGrowStep > kMaxBufferSize) return false;
  buffer.resize(buffer.size() + kBufferGrowStep);
  return true;
}

// Must run again after each growth, because resize may move the buffer and leave next_out pointing
// at freed memory.
void PointOutput(z_stream& zs, std::vector<uint8_t>& buffer, int32_t dataSize) {
  zs.next_out = buffer.data() + dataSize;
  zs.avail_out = static_cast<uInt>(buffer.size() - static_cast<size_t>(dataSize));
}

// A buffer of 2048 bytes with avail_out 1000 holds 1048 bytes.
int32_t HeldAfter(const z_stream& zs, const std::vector<uint8_t>& buffer) {
  return static_cast<int32_t>(buffer.size() - zs.avail_out);
}

// zlib takes the input pointer as non-const; it never writes through it.
void PointInput(z_stream& zs, const void* in_buffer, int32_t in_size) {
  zs.next_in = static_cast<Bytef*>(const_cast<void*>(in_buffer));
  zs.avail_in = in_buffer != nullptr && in_size > 0 ? static_cast<uInt>(in_size) : 0;
}

}  // namespace

// ---- TZStreamCompressorBase -----------------------------------------------

TZStreamCompressorBase::TZStreamCompressorBase(bool ACalculateCRC)
    : zlib_stream_(std::make_unique<z_stream>()), FCalculateCRC(ACalculateCRC) {
  // Null allocator fields make zlib use its own default allocation; they must be set before
  // deflateInit or inflateInit.
  std::memset(zlib_stream_.get(), 0, sizeof(z_stream));
}

// Defined here because deleting the z_stream needs its full type, which the header only declares.
TZStreamCompressorBase::~TZStreamCompressorBase() = default;

uint32_t TZStreamCompressorBase::GetCRC() const {
  if (!FCalculateCRC) throw rtl::Exception("CRC is not calculated!");
  // The running value is kept inverted, as CRC-32 requires; with no data seen, ~0xFFFFFFFF gives
  // 0.
  return ~FCRC;
}

// ---- TZStreamCompressor ---------------------------------------------------

TZStreamCompressor::TZStreamCompressor(TZCompressionLevel level) : TZStreamCompressorBase(false) {
  const int index = static_cast<int>(level);
  // A value outside the enum's range falls back to zlib's default. For example, zcMax is index 3
  // and gives level 9, while zcLevel1 is index 4 and gives level 1.
  const int zlevel = index >= 0 && index < static_cast<int>(ZLevels.size()) ? ZLevels[index]
                                                                             : Z_DEFAULT_COMPRESSION;
  // Marking the stream as flushed also keeps the destructor from calling deflateEnd on a stream
  // that never started.
  if (deflateInit(zlib_stream_.get(), zlevel) != Z_OK) flushed_ = true;
}

TZStreamCompressor::~TZStreamCompressor() { Flush(); }

int TZStreamCompressor::RunDeflate(int mode) {
  z_stream& zs = *zlib_stream_;
  if (!GrowIfFull(buffer_, CompressedDataSize_)) return kBufferLimit;
  PointOutput(zs, buffer_, CompressedDataSize_);
  const int r = deflate(&zs, mode);
  CompressedDataSize_ = HeldAfter(zs, buffer_);
  return r;
}

bool TZStreamCompressor::Compress(const void* in_buffer, int32_t in_size, bool flush) {
  if (flushed_ || in_size < 0) return false;
  // The input is counted before zlib sees it, so a call that fails later has still changed the
  // CRC.
  if (FCalculateCRC) FCRC = CRC32Unit::UpdateCRC32(FCRC, in_buffer, in_size);
  z_stream& zs = *zlib_stream_;
  PointInput(zs, in_buffer, in_size);
  if (!flush && zs.avail_in == 0) return false;
  for (;;) {
    const int r = RunDeflate(flush ? Z_FINISH : Z_NO_FLUSH);
    if (r == kBufferLimit || r == Z_STREAM_ERROR) return false;
    // Z_BUF_ERROR only says that no progress was possible, which can happen when the previous
    // round filled the buffer exactly; it is not a failure here.
    if (r != Z_OK && r != Z_BUF_ERROR) return r == Z_STREAM_END;
    // Spare output space means zlib stopped for lack of input, not of room. A full buffer may hide
    // pending output, so the loop grows it and goes on.
    if (zs.avail_out > 0) return true;
  }
}

bool TZStreamCompressor::SyncFlush() {
  if (flushed_) return false;
  z_stream& zs = *zlib_stream_;
  PointInput(zs, nullptr, 0);
  for (;;) {
    const int r = RunDeflate(Z_SYNC_FLUSH);
    // This also catches kBufferLimit.
    if (r != Z_OK && r != Z_BUF_ERROR) return false;
    if (zs.avail_out > 0) return true;
  }
}

bool TZStreamCompressor::Flush() {
  if (flushed_) return false;
  // Has to come before flushed_ is set, since Compress refuses to work on a flushed stream.
  const bool result = Compress(nullptr, 0, true);
  deflateEnd(zlib_stream_.get());
  flushed_ = true;
  return result;
}

// ---- TZStreamDecompressor -------------------------------------------------

TZStreamDecompressor::TZStreamDecompressor(bool ACalculateCRC)
    : TZStreamCompressorBase(ACalculateCRC) {
  if (inflateInit(zlib_stream_.get()) != Z_OK) flushed_ = true;
}

TZStreamDecompressor::~TZStreamDecompressor() { Flush(); }

// Works like RunDeflate, except that the CRC is taken over the output, as that is the uncompressed
// side here.
int TZStreamDecompressor::RunInflate(int mode) {
  z_stream& zs = *zlib_stream_;
  if (!GrowIfFull(buffer_, DecompressedDataSize_)) return kBufferLimit;
  PointOutput(zs, buffer_, DecompressedDataSize_);
  const int32_t before = DecompressedDataSize_;
  const int r = inflate(&zs, mode);
  DecompressedDataSize_ = HeldAfter(zs, buffer_);
  // Count only the bytes this call produced, so the running CRC stays right
  // whether or not the caller clears the buffer between calls.
  if (FCalculateCRC)
    FCRC = CRC32Unit::UpdateCRC32(FCRC, buffer_.data() + before, DecompressedDataSize_ - before);
  return r;
}

// A true result does not prove that the stream is complete: Z_BUF_ERROR with output space left
// merely means that the input ran out. Other codes, including kBufferLimit and a request for a
// preset dictionary, end in false.
bool TZStreamDecompressor::Decompress(const void* in_buffer, int32_t in_size, bool flush) {
  if (flushed_ || in_size < 0) return false;
  z_stream& zs = *zlib_stream_;
  PointInput(zs, in_buffer, in_size);
  if (!flush && zs.avail_in == 0) return false;
  for (;;) {
    const int r = RunInflate(flush ? Z_FINISH : Z_NO_FLUSH);
    if (r == Z_OK || r == Z_BUF_ERROR) {
      if (zs.avail_out == 0) continue;
      return true;
    }
    return r == Z_STREAM_END;
  }
}

// The header bytes yield no output, so DecompressedDataSize_ is unchanged afterwards.
bool TZStreamDecompressor::DecompressPrefix() {
  return Decompress(ZlibStreamPrefix.data(), static_cast<int32_t>(ZlibStreamPrefix.size()), false);
}

bool TZStreamDecompressor::SyncFlush() {
  if (flushed_) return false;
  z_stream& zs = *zlib_stream_;
  PointInput(zs, nullptr, 0);
  for (;;) {
    const int r = RunInflate(Z_SYNC_FLUSH);
    // The range covers Z_MEM_ERROR (-4), Z_DATA_ERROR (-3) and Z_STREAM_ERROR (-2). Z_BUF_ERROR
    // (-5) lies outside it and counts as success below, because there was simply nothing left to
    // emit.
    if (r == kBufferLimit || (r >= Z_MEM_ERROR && r <= Z_STREAM_ERROR)) return false;
    if (r != Z_OK || zs.avail_out > 0) return true;
  }
}

bool TZStreamDecompressor::Flush() {
  if (flushed_) return false;
  const bool result = Decompress(nullptr, 0, true);
  inflateEnd(zlib_stream_.get());
  flushed_ = true;
  return result;
}

bool InflateLimited(std::string_view Data, std::size_t Limit, std::string& Out) {
  Out.clear();
  z_stream Z{};
  if (inflateInit(&Z) != Z_OK) return false;
  Z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data.data()));
  // avail_in is 32 bits wide; the clamp keeps a larger size from wrapping to a small count.
  Z.avail_in = static_cast<uInt>(std::min<std::size_t>(Data.size(), UINT32_MAX));
  char Buf[16384];
  int Rc = Z_OK;
  while (Rc == Z_OK) {
    Z.next_out = reinterpret_cast<Bytef*>(Buf);
    Z.avail_out = sizeof Buf;
    Rc = inflate(&Z, Z_NO_FLUSH);
    if (Rc != Z_OK && Rc != Z_STREAM_END) break;
    const std::size_t Got = sizeof Buf - Z.avail_out;
    // Tested before appending, so Out never exceeds Limit. With Limit 20000, a first full chunk of
    // 16384 bytes is kept and a second one, making 32768, ends the loop. Z_MEM_ERROR serves here
    // only as a code other than Z_STREAM_END.
    if (Out.size() + Got > Limit) {
      Rc = Z_MEM_ERROR;
      break;
    }
    Out.append(Buf, Got);
    // Space left in Buf matters: had it been filled, zlib could still hold output even with all
    // input consumed, and another round is needed.
    if (Rc == Z_OK && Z.avail_in == 0 && Z.avail_out != 0) {
      Rc = Z_BUF_ERROR;  // the data ended before the stream did
      break;
    }
  }
  inflateEnd(&Z);
  // Drops the chunks gathered before a failure, so that no partial output is returned.
  if (Rc != Z_STREAM_END) Out.clear();
  return Rc == Z_STREAM_END;
}

}  // namespace ZLibStreamUnit
