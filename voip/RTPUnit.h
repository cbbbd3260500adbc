#pragma once
// RTPUnit: the RTP fixed header (RFC 3550) parsed from and written to bytes,
// one packet of decoded audio with its silence detector, and the records of
// the rtpdump capture format. The jitter buffer and the conference mixer
// share these; the plain relay forwards packets without parsing them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace RTPUnit {

/// The fields of the RTP fixed header, one per header item.
struct TRTPHeader {
  uint8_t Version = 0;    ///< top two bits of byte 0 (2 for RTP)
  uint8_t Padding = 0;    ///< bit 5 of byte 0
  uint8_t Extension = 0;  ///< bit 4 of byte 0
  uint8_t CSRC = 0;       ///< low four bits of byte 0: contributing sources
  uint8_t Marker = 0;     ///< top bit of byte 1
  uint8_t Payload = 0;    ///< low seven bits of byte 1: payload type
  uint16_t Sequence = 0;
  uint32_t TimeStamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRCList;  ///< `CSRC` entries
  /// The 16-bit profile-defined field of the header extension (kept so that
  /// a header written back carries it).
  uint16_t XProfile = 0;
  std::vector<uint32_t> XList;  ///< the extension's 32-bit words (its 4-byte header not included)
};

/// A parsed packet.
struct TRTPDataInfo {
  TRTPHeader Header;
  /// Position of the first payload byte, counted from 1 (13 without
  /// contributing sources and extension).
  int32_t PayloadIndex = 0;
  /// Payload bytes from `PayloadIndex` on, the padding (when `Padding` is
  /// set) already taken off.
  int32_t PayloadSize = 0;
};

enum TSilenceState : uint8_t { ssSilence = 0, ssVoice = 1, ssUnknown = 2, ssMixed = 3 };

inline constexpr double RTP_EnergyThreshold = 10000;
inline constexpr double RTP_EnergySureThreshold = 20000;
inline constexpr double RTP_ZeroCrossingThreshold = 0.1;
/// Standard deviation of the conference's comfort noise.
inline constexpr double RTP_ComfortNoiseStd = 16;
/// Samples a packet holds.
inline constexpr int32_t RTP_MaxSamples = 256;
/// Samples the silence detector looks at.
inline constexpr int32_t RTP_FeatureSamples = 160;

/// Parses the datagram RTP into RTPDataInfo. False (record untouched) when
/// it is shorter than 12 bytes, or shorter than its contributing sources,
/// its extension header and words, or (with the padding bit) its padding
/// count says (a count of 0 or more than the bytes after the header). The
/// version is not checked here.
bool RTPData_In(std::string_view RTP, TRTPDataInfo& RTPDataInfo);

/// The header bytes of a record: the 12-byte fixed header, the first `CSRC`
/// entries of `CSRCList` (missing entries as 0), and with `Extension` the
/// extension header (`XProfile`, the number of `XList` words) and the words.
/// All numbers big-endian.
std::string RTPHeader_Out(const TRTPHeader& RTPHeader);

/// One packet of decoded audio (linear PCM at 8 kHz).
class TRTPPacket {
 public:
  double ZeroCrossing = 0;  ///< share of sign changes, set by `EvalFeatures`
  double Energy = 0;        ///< mean square of the samples, set by `EvalFeatures`
  TRTPDataInfo Info;
  int16_t Data[RTP_MaxSamples] = {};
  int32_t DataSize = 0;  ///< samples in use, at most `RTP_MaxSamples`
  TSilenceState SilenceState = ssUnknown;

  /// `Energy` and `ZeroCrossing` over the first min(DataSize, 160) samples;
  /// both 0 without samples.
  void EvalFeatures();
  /// Whether the packet is silence once multiplied by Amplification.
  bool IsSilence(double Amplification) const;
  /// `EvalFeatures`, then `SilenceState` silence or voice.
  void DetectSilence(double Amplification);
  double GetEnergy() const { return Energy; }
  /// Sets the first min(DataSize, 160) samples to Val.
  void SetVal(int16_t Val);
};

// ---- rtpdump records (all numbers in network byte order) --------------------

/// The file header after the "#!rtpplay1.0 address/port\n" line (16 bytes).
struct RD_hdr_t {
  uint32_t tv_sec = 0;   ///< start of the recording, Unix seconds
  uint32_t tv_usec = 0;
  uint32_t source = 0;   ///< IPv4 address of the source, host order here
  uint16_t port = 0;
  uint16_t Dummy = 0;
};
/// The header before each packet (8 bytes).
struct RD_packet_t {
  uint16_t length = 0;  ///< packet size + 8
  uint16_t plen = 0;    ///< packet size
  uint32_t offset = 0;  ///< milliseconds since the start of the recording
};
/// The 16 bytes of a file header, big-endian.
std::string RD_hdr_Out(const RD_hdr_t& Hdr);
/// The 8 bytes of a packet header, big-endian.
std::string RD_packet_Out(const RD_packet_t& Hdr);

}  // namespace RTPUnit
