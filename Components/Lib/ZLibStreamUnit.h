#pragma once
// ZLibStreamUnit: two small classes that drive zlib's deflate and inflate
// incrementally. The caller feeds input in chunks and takes the output from
// a buffer the object grows as needed (and reuses after `ClearBuffer`). The
// decompressor can be primed with a zlib stream header so that raw deflate
// data inflates through zlib's ordinary inflater. Either class can keep a
// running CRC-32 of the uncompressed data.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct z_stream_s;  // zlib's stream record

namespace ZLibStreamUnit {

enum TZCompressionLevel {
  zcNone = 0,
  zcFastest,
  zcDefault,
  zcMax,
  zcLevel1,
  zcLevel2,
  zcLevel3,
  zcLevel4,
  zcLevel5,
  zcLevel6,
  zcLevel7,
  zcLevel8,
  zcLevel9
};

/// zlib level of each `TZCompressionLevel` (-1 is zlib's default level).
inline constexpr std::array<int, 13> ZLevels = {0, 1, -1, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9};

/// Step by which an output buffer grows when it is full.
inline constexpr int32_t kBufferGrowStep = 1024;
/// Largest output buffer a stream object allocates (sizes are 32-bit signed);
/// a call that would need more returns false.
inline constexpr int32_t kMaxBufferSize = INT32_MAX - kBufferGrowStep;

/// The zlib stream header (deflate, 32 KiB window, default level) that
/// `TZStreamDecompressor::DecompressPrefix` feeds before raw deflate data.
inline constexpr std::array<uint8_t, 2> ZlibStreamPrefix = {0x78, 0x9C};

/// State shared by both stream classes: the zlib stream record, whether the
/// stream has been finished and released, and the running CRC-32.
class TZStreamCompressorBase {
 public:
  /// Stores the flag; the running CRC starts with all bits set.
  explicit TZStreamCompressorBase(bool ACalculateCRC);
  virtual ~TZStreamCompressorBase();
  TZStreamCompressorBase(const TZStreamCompressorBase&) = delete;
  TZStreamCompressorBase& operator=(const TZStreamCompressorBase&) = delete;

  bool CalculateCRC() const { return FCalculateCRC; }
  void SetCalculateCRC(bool Value) { FCalculateCRC = Value; }

  /// The finished CRC-32 of all uncompressed data seen so far. Raises
  /// rtl::Exception "CRC is not calculated!" when CRC calculation is off.
  uint32_t GetCRC() const;
  uint32_t CRC() const { return GetCRC(); }

 protected:
  std::unique_ptr<z_stream_s> zlib_stream_;
  bool flushed_ = false;  ///< finished and released (or never started)
  bool FCalculateCRC = false;
  uint32_t FCRC = 0xFFFFFFFFu;
};

/// Deflate in zlib format. Output collects in `CompressedData` until
/// `ClearBuffer`.
class TZStreamCompressor : public TZStreamCompressorBase {
 public:
  /// Starts deflate (zlib format) at the level from `ZLevels`, with CRC
  /// calculation off (switch it on with `SetCalculateCRC`). When zlib cannot
  /// start, every later call returns false.
  explicit TZStreamCompressor(TZCompressionLevel level = zcDefault);
  /// Finishes the stream (`Flush`) and frees the buffer.
  ~TZStreamCompressor() override;

  /// Compresses in_size bytes of in_buffer, appending output to the buffer.
  /// With flush the stream is finished (Z_FINISH): true when zlib reported
  /// the stream end. Without flush: true when all input was taken. False
  /// with no input and no flush, for a negative in_size, after `Flush`, on a
  /// zlib stream error, and when the buffer would pass kMaxBufferSize. With
  /// CRC calculation the input is added to the running CRC.
  bool Compress(const void* in_buffer, int32_t in_size, bool flush);
  /// Emits all pending output (Z_SYNC_FLUSH, no new input), so that the
  /// output so far inflates to all input so far. False on a zlib error or
  /// after `Flush`.
  bool SyncFlush();
  /// Once only: finishes the stream and releases it; later calls of
  /// `Compress` return false. Returns the finishing `Compress` result (false
  /// when called again).
  bool Flush();
  /// Forgets the output held (the caller has taken it); the memory stays.
  void ClearBuffer() { CompressedDataSize_ = 0; }

  const uint8_t* CompressedData() const { return buffer_.data(); }
  int32_t CompressedBufferSize() const { return static_cast<int32_t>(buffer_.size()); }
  int32_t CompressedDataSize() const { return CompressedDataSize_; }

 private:
  int RunDeflate(int mode);
  std::vector<uint8_t> buffer_;
  int32_t CompressedDataSize_ = 0;
};

/// Inflate of zlib-format data (or of raw deflate after `DecompressPrefix`).
/// Output collects in `DecompressedData` until `ClearBuffer`.
class TZStreamDecompressor : public TZStreamCompressorBase {
 public:
  /// Starts inflate expecting a zlib header.
  explicit TZStreamDecompressor(bool ACalculateCRC = false);
  /// Finishes the stream (`Flush`) and frees the buffer.
  ~TZStreamDecompressor() override;

  /// Inflates in_size bytes of in_buffer (Z_FINISH with flush), appending
  /// output to the buffer. True when zlib took the input (or reached the
  /// stream end); false with no input and no flush, for a negative in_size,
  /// after `Flush`, for corrupt data or another zlib error, and when the
  /// buffer would pass kMaxBufferSize. With CRC calculation, the bytes this
  /// call produced are added to the running CRC.
  bool Decompress(const void* in_buffer, int32_t in_size, bool flush);
  /// Feeds the two bytes of `ZlibStreamPrefix` without flush. Call once
  /// before raw deflate data; such data has no Adler-32 trailer either, so
  /// the caller ends it by its own sizes, not by the stream end.
  bool DecompressPrefix();
  /// Inflate with Z_SYNC_FLUSH and no new input; false on a zlib error
  /// (memory, data or stream) or after `Flush`.
  bool SyncFlush();
  /// Once only: `Decompress(nullptr, 0, true)`, then releases the stream.
  /// Returns that result (false when called again).
  bool Flush();
  /// Forgets the output held (the caller has taken it); the memory stays.
  void ClearBuffer() { DecompressedDataSize_ = 0; }

  const uint8_t* DecompressedData() const { return buffer_.data(); }
  int32_t DecompressedBufferSize() const { return static_cast<int32_t>(buffer_.size()); }
  int32_t DecompressedDataSize() const { return DecompressedDataSize_; }

 private:
  int RunInflate(int mode);
  std::vector<uint8_t> buffer_;
  int32_t DecompressedDataSize_ = 0;
};

/// Inflates one whole zlib stream (RFC 1950) held in Data into Out. False,
/// with Out empty, when Data is not one whole stream (corrupt or cut short)
/// or when its output would exceed Limit bytes; inflation stops there, so a
/// small input that would inflate to a huge output costs no more than Limit.
bool InflateLimited(std::string_view Data, std::size_t Limit, std::string& Out);

}  // namespace ZLibStreamUnit
