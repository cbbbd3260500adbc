/*
 * Converts RTP headers and rtpdump records to and from bytes, and tells silence from voice in
 * decoded audio. The small Get and Put helpers assemble numbers by shifting, so the result does
 * not depend on the host's byte order. For the silence decision, DetectSilence first lets
 * EvalFeatures store Energy and ZeroCrossing, and IsSilence then judges those stored values;
 * samples changed afterwards need a new evaluation.
 */
#include "voip/RTPUnit.h"

#include <algorithm>

namespace RTPUnit {

namespace {

// The caller must have checked that four bytes exist at P. The casts through uint8_t stop bytes
// from 0x80 up from being sign-extended into the higher bits.
uint32_t Get32(std::string_view S, size_t P) {
  return (uint32_t(uint8_t(S[P])) << 24) | (uint32_t(uint8_t(S[P + 1])) << 16) | (uint32_t(uint8_t(S[P + 2])) << 8) |
         uint32_t(uint8_t(S[P + 3]));
}
uint16_t Get16(std::string_view S, size_t P) { return uint16_t((uint8_t(S[P]) << 8) | uint8_t(S[P + 1])); }
void Put16(std::string& S, uint16_t V) {
  S += char(V >> 8);
  S += char(V & 0xFF);
}
void Put32(std::string& S, uint32_t V) {
  Put16(S, uint16_t(V >> 16));
  Put16(S, uint16_t(V & 0xFFFF));
}

}  // namespace

bool RTPData_In(std::string_view RTP, TRTPDataInfo& RTPDataInfo) {
  const size_t Len = RTP.size();
  if (Len < 12) return false;
  // Parsing fills a local record that is moved out only at the end, which leaves the caller's
  // record untouched on each failure.
  TRTPDataInfo Info;
  TRTPHeader& H = Info.Header;
  const uint8_t B0 = uint8_t(RTP[0]), B1 = uint8_t(RTP[1]);
  H.Version = B0 >> 6;
  H.Padding = (B0 >> 5) & 1;
  H.Extension = (B0 >> 4) & 1;
  H.CSRC = B0 & 15;
  H.Marker = B1 >> 7;
  H.Payload = B1 & 0x7F;
  H.Sequence = Get16(RTP, 2);
  H.TimeStamp = Get32(RTP, 4);
  H.SSRC = Get32(RTP, 8);
  size_t Pos = 12;
  // Every count is checked against the datagram before it is read.
  if (Pos + 4 * size_t(H.CSRC) > Len) return false;
  for (int I = 0; I < H.CSRC; ++I, Pos += 4) H.CSRCList.push_back(Get32(RTP, Pos));
  if (H.Extension) {
    if (Pos + 4 > Len) return false;
    H.XProfile = Get16(RTP, Pos);
    const size_t Words = Get16(RTP, Pos + 2);
    Pos += 4;
    if (Pos + 4 * Words > Len) return false;
    H.XList.reserve(Words);
    for (size_t I = 0; I < Words; ++I, Pos += 4) H.XList.push_back(Get32(RTP, Pos));
  }
  size_t Payload = Len - Pos;
  if (H.Padding) {
    // The last byte of the datagram holds the padding length and counts itself, hence 0 is
    // invalid. With 172 bytes, a 12-byte header and a last byte of 4, the payload shrinks from 160
    // to 156.
    const size_t Pad = uint8_t(RTP[Len - 1]);
    if (Pad == 0 || Pad > Payload) return false;
    Payload -= Pad;
  }
  Info.PayloadIndex = int32_t(Pos + 1);
  Info.PayloadSize = int32_t(Payload);
  RTPDataInfo = std::move(Info);
  return true;
}

std::string RTPHeader_Out(const TRTPHeader& H) {
  std::string S;
  S.reserve(12 + 4 * H.CSRC + (H.Extension ? 4 + 4 * H.XList.size() : 0));
  S += char(((H.Version & 3) << 6) | ((H.Padding & 1) << 5) | ((H.Extension & 1) << 4) | (H.CSRC & 15));
  S += char(((H.Marker & 1) << 7) | (H.Payload & 0x7F));
  Put16(S, H.Sequence);
  Put32(S, H.TimeStamp);
  Put32(S, H.SSRC);
  // The loop runs over the same four bits that went into the first byte, so the number of words
  // written matches the count a reader will find there.
  for (size_t I = 0; I < size_t(H.CSRC & 15); ++I) Put32(S, I < H.CSRCList.size() ? H.CSRCList[I] : 0);
  if (H.Extension & 1) {
    // The word count field has 16 bits; words beyond 65535 are left out so that field and data
    // agree.
    const size_t Words = std::min<size_t>(H.XList.size(), 0xFFFF);
    Put16(S, H.XProfile);
    Put16(S, uint16_t(Words));
    for (size_t I = 0; I < Words; ++I) Put32(S, H.XList[I]);
  }
  return S;
}

void TRTPPacket::EvalFeatures() {
  const int32_t L = std::min(std::max(DataSize, 0), RTP_FeatureSamples);
  Energy = 0;
  ZeroCrossing = 0;
  if (L == 0) return;
  long double E = 0;
  int32_t Count = 0;
  auto Sign = [](int16_t V) { return V > 0 ? 1 : (V < 0 ? -1 : 0); };
  for (int32_t I = 0; I < L; ++I) {
    // Dividing by L in each step makes the sum the mean square: a constant sample value of 100
    // gives an energy of 10000.
    E += (static_cast<long double>(Data[I]) / L) * Data[I];
    if (I > 0) {
      const int S = Sign(Data[I]);
      // A zero sample counts as a crossing, and so does leaving zero again: 5, 0, 5 counts 2. A
      // block of 160 zeros reaches 159/160.
      if (S == 0 || S != Sign(Data[I - 1])) ++Count;
    }
  }
  Energy = static_cast<double>(E);
  ZeroCrossing = static_cast<double>(Count) / L;
}

bool TRTPPacket::IsSilence(double Amplification) const {
  // Gain scales the samples, so energy grows with its square. An energy of 4000 at gain 2 becomes
  // 16000, which lies between the two thresholds; there the crossing rate decides, and more than
  // 0.1 means silence.
  const double V = Amplification * Amplification * Energy;
  if (V > RTP_EnergySureThreshold) return false;
  if (V < RTP_EnergyThreshold) return true;
  return ZeroCrossing > RTP_ZeroCrossingThreshold;
}

void TRTPPacket::DetectSilence(double Amplification) {
  EvalFeatures();
  SilenceState = IsSilence(Amplification) ? ssSilence : ssVoice;
}

void TRTPPacket::SetVal(int16_t Val) {
  const int32_t L = std::min(std::max(DataSize, 0), RTP_FeatureSamples);
  std::fill(Data, Data + L, Val);
}

std::string RD_hdr_Out(const RD_hdr_t& Hdr) {
  std::string S;
  Put32(S, Hdr.tv_sec);
  Put32(S, Hdr.tv_usec);
  Put32(S, Hdr.source);
  Put16(S, Hdr.port);
  Put16(S, Hdr.Dummy);
  return S;
}

std::string RD_packet_Out(const RD_packet_t& Hdr) {
  std::string S;
  Put16(S, Hdr.length);
  Put16(S, Hdr.plen);
  Put32(S, Hdr.offset);
  return S;
}

}  // namespace RTPUnit
