// RTP headers, G.711 and the silence detector, checked against packets
// written by a second implementation (Python's struct) and against Python's
// audioop codec over every sample value.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "testsupport/PythonPeer.h"
#include "voip/G711Codec.h"
#include "voip/RTPUnit.h"

namespace voip_test {
namespace {

using namespace RTPUnit;

// Ends with a slash because the callers append the script name directly.
std::string DataFolder() { return (std::filesystem::path(__FILE__).parent_path() / "data").string() + "/"; }

// Takes two digits per byte. An odd last digit is dropped, and text that is not hex makes stoi
// throw.
std::string FromHex(const std::string& H) {
  std::string S;
  for (size_t I = 0; I + 1 < H.size(); I += 2) S += char(std::stoi(H.substr(I, 2), nullptr, 16));
  return S;
}

std::vector<uint32_t> ListOf(const std::string& L) {
  std::vector<uint32_t> R;
  // A dash stands for the empty list. An empty field would be skipped by the >> reads in the
  // packet test and shift the fields after it.
  if (L == "-") return R;
  std::stringstream In(L);
  std::string Item;
  while (std::getline(In, Item, ',')) R.push_back(uint32_t(std::stoul(Item)));
  return R;
}

// Takes the bytes as a list so that zeros can stand anywhere; a plain string literal would end at
// the first one.
std::string Bytes(std::initializer_list<int> B) {
  std::string S;
  for (int C : B) S += char(C);
  return S;
}

// A line from the script holds one packet in hex and then the 13 values expected from it. The
// packet is parsed, compared field by field and its header written again.
TEST(RTPHeader, PacketsWrittenByPythonParseAndWriteBack) {
  const auto Lines = testsupport::PythonOutputLines(DataFolder() + "rtp_packets.py", {});
  ASSERT_EQ(Lines.size(), 8u);
  for (const std::string& Line : Lines) {
    // The trace starts at the first space, which leaves the long hex text out of a failure
    // message.
    SCOPED_TRACE(Line.substr(Line.find(' ')));
    std::stringstream In(Line);
    std::string Hex, Csrc, XWords;
    unsigned V, P, X, CC, M, PT, Seq, XProf;
    uint32_t TS, SSRC;
    int PayloadBytes;
    In >> Hex >> V >> P >> X >> CC >> M >> PT >> Seq >> TS >> SSRC >> Csrc >> XProf >> XWords >> PayloadBytes;
    const std::string Packet = FromHex(Hex);
    TRTPDataInfo Info;
    ASSERT_TRUE(RTPData_In(Packet, Info));
    const TRTPHeader& H = Info.Header;
    EXPECT_EQ(H.Version, V);
    EXPECT_EQ(H.Padding, P);
    EXPECT_EQ(H.Extension, X);
    EXPECT_EQ(H.CSRC, CC);
    EXPECT_EQ(H.Marker, M);
    EXPECT_EQ(H.Payload, PT);
    EXPECT_EQ(H.Sequence, Seq);
    EXPECT_EQ(H.TimeStamp, TS);
    EXPECT_EQ(H.SSRC, SSRC);
    EXPECT_EQ(H.CSRCList, ListOf(Csrc));
    EXPECT_EQ(H.XList, ListOf(XWords));
    // PayloadIndex counts from 1, so the 12 byte fixed header alone gives 13. Two sources and an
    // extension of one word would give 13 + 8 + 4 + 4 = 29.
    EXPECT_EQ(Info.PayloadIndex, int32_t(13 + 4 * CC + (X ? 4 + 4 * ListOf(XWords).size() : 0)));
    EXPECT_EQ(Info.PayloadSize, PayloadBytes);  // padding taken off
    if (X) { EXPECT_EQ(H.XProfile, XProf); }
    // The header written back is the packet's header, byte for byte.
    EXPECT_EQ(RTPHeader_Out(H), Packet.substr(0, size_t(Info.PayloadIndex - 1)));
  }
}

TEST(RTPHeader, LengthsAreCheckedBeforeReading) {
  const std::string Fixed = Bytes({0x80, 0x00, 0x00, 0x01, 0, 0, 0, 160, 0x11, 0x22, 0x33, 0x44});
  TRTPDataInfo Info;
  // A value no successful parse gives, so a write to Info by the refused parse would show.
  Info.PayloadIndex = -5;
  EXPECT_FALSE(RTPData_In(Fixed.substr(0, 11), Info));
  EXPECT_EQ(Info.PayloadIndex, -5);  // untouched
  ASSERT_TRUE(RTPData_In(Fixed, Info));
  EXPECT_EQ(Info.PayloadIndex, 13);
  EXPECT_EQ(Info.PayloadSize, 0);
  EXPECT_TRUE(Info.Header.CSRCList.empty());
  EXPECT_TRUE(Info.Header.XList.empty());

  struct Case {
    const char* Name;
    std::string Packet;
    bool Ok;
    int32_t PayloadIndex;
  };
  std::string ThreeCsrc = Fixed;
  // The low four bits of the first byte hold the number of sources, here 3. Below, 0x90 sets the
  // extension bit and 0xA0 the padding bit, both on top of version 2.
  ThreeCsrc[0] = char(0x83);
  std::string Ext = Fixed;
  Ext[0] = char(0x90);
  std::string Padded = Fixed;
  Padded[0] = char(0xA0);
  // Three sources need 12 + 12 = 24 bytes. An extension's length counts 4 byte words after its own
  // 4 byte header, so length 2 needs 8 more bytes where 4 follow. The last padding byte counts
  // itself: with 3 payload bytes a count of 3 takes them all, while 0 and 4 are refused.
  const Case Cases[] = {
      {"three sources in 20 bytes", ThreeCsrc + std::string(8, '\1'), false, 0},
      {"three sources in 24 bytes", ThreeCsrc + std::string(12, '\1'), true, 25},
      {"extension header beyond the end", Ext + Bytes({0xBE, 0xDE}), false, 0},
      {"extension of length 0", Ext + Bytes({0xBE, 0xDE, 0, 0}), true, 17},
      {"extension words beyond the end", Ext + Bytes({0xBE, 0xDE, 0, 2, 1, 2, 3, 4}), false, 0},
      {"extension length 65535", Ext + Bytes({0, 0, 0xFF, 0xFF}), false, 0},
      {"padding count 0", Padded + Bytes({1, 2, 0}), false, 0},
      {"padding longer than the payload", Padded + Bytes({1, 2, 4}), false, 0},
      {"padding of the whole payload", Padded + Bytes({1, 2, 3}), true, 13},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    TRTPDataInfo I;
    EXPECT_EQ(RTPData_In(C.Packet, I), C.Ok);
    // The index given for a refused packet is a filler and is not compared.
    if (C.Ok) { EXPECT_EQ(I.PayloadIndex, C.PayloadIndex); }
  }
  TRTPDataInfo I;
  ASSERT_TRUE(RTPData_In(ThreeCsrc + std::string(12, '\1'), I));
  EXPECT_EQ(I.Header.CSRCList, (std::vector<uint32_t>{0x01010101, 0x01010101, 0x01010101}));
  ASSERT_TRUE(RTPData_In(Padded + Bytes({1, 2, 3}), I));
  EXPECT_EQ(I.PayloadSize, 0);
}

TEST(RTPHeader, WritesTheFixedHeaderOfARecord) {
  TRTPHeader H;
  H.Version = 2;
  H.Marker = 1;
  H.Payload = 8;
  H.Sequence = 0xABCD;
  H.TimeStamp = 0x01020304;
  H.SSRC = 0xCAFEBABE;
  // The second byte, 0x88, is the marker bit 0x80 joined with payload type 8. Numbers are written
  // high byte first.
  EXPECT_EQ(RTPHeader_Out(H), Bytes({0x80, 0x88, 0xAB, 0xCD, 1, 2, 3, 4, 0xCA, 0xFE, 0xBA, 0xBE}));
  // CSRC, not the size of CSRCList, decides how many entries are written.
  H.CSRC = 2;
  H.CSRCList = {7};  // a missing entry is written as 0
  EXPECT_EQ(RTPHeader_Out(H).substr(12), Bytes({0, 0, 0, 7, 0, 0, 0, 0}));
}

// ---- G.711 -----------------------------------------------------------------------

TEST(G711, EqualsAudioopForEverySampleAndCode) {
  // The first two lines hold the mu-law and A-law codes of all 65536 samples, from -32768 up. The
  // other two hold the 256 decoded samples of each law, two bytes per sample with the low byte
  // first.
  const auto Lines = testsupport::PythonOutputLines(DataFolder() + "g711_audioop.py", {});
  ASSERT_EQ(Lines.size(), 4u);
  const std::string ULaw = FromHex(Lines[0]), ALaw = FromHex(Lines[1]);
  const std::string ULin = FromHex(Lines[2]), ALin = FromHex(Lines[3]);
  ASSERT_EQ(ULaw.size(), 65536u);
  ASSERT_EQ(ULin.size(), 512u);
  int ZeroTraps = 0;
  // The counter is wider than a sample because an int16_t could not pass 32767 to end the loop.
  // Adding 32768 turns the sample into an index, so sample 0 is found at 32768.
  for (int32_t S = -32768; S <= 32767; ++S) {
    const uint8_t RefU = uint8_t(ULaw[size_t(S + 32768)]), RefA = uint8_t(ALaw[size_t(S + 32768)]);
    ASSERT_EQ(G711Codec::linear2alaw(int16_t(S)), RefA) << S;
    // The all-zero mu-law code is never sent: 0x02 stands for it.
    if (RefU == 0) {
      ++ZeroTraps;
      ASSERT_EQ(G711Codec::linear2ulaw(int16_t(S)), 0x02) << S;
    } else {
      ASSERT_EQ(G711Codec::linear2ulaw(int16_t(S)), RefU) << S;
    }
  }
  // Makes sure the replaced code came up at all; otherwise the branch above could go untested.
  EXPECT_GT(ZeroTraps, 0);
  for (int C = 0; C < 256; ++C) {
    // The casts to uint8_t matter: a low byte of 0x80 or more would otherwise be sign-extended and
    // overwrite the high byte.
    const int16_t RefU = int16_t(uint8_t(ULin[2 * C]) | (uint8_t(ULin[2 * C + 1]) << 8));
    const int16_t RefA = int16_t(uint8_t(ALin[2 * C]) | (uint8_t(ALin[2 * C + 1]) << 8));
    EXPECT_EQ(G711Codec::ulaw2linear(uint8_t(C)), RefU) << C;
    EXPECT_EQ(G711Codec::alaw2linear(uint8_t(C)), RefA) << C;
  }
}

TEST(G711, EdgeValuesAndTheCodecObject) {
  EXPECT_EQ(G711Codec::linear2ulaw(0), 0xFF);
  EXPECT_EQ(G711Codec::linear2alaw(0), 0xD5);
  EXPECT_EQ(G711Codec::linear2ulaw(32767), 0x80);
  EXPECT_EQ(G711Codec::linear2ulaw(-32767), 0x02);
  // -32768 has no positive counterpart in 16 bits, so it must give the same code as -32767 and not
  // overflow when its sign is removed.
  EXPECT_EQ(G711Codec::linear2ulaw(-32768), G711Codec::linear2ulaw(-32767));
  EXPECT_EQ(G711Codec::linear2alaw(-32768), G711Codec::linear2alaw(-32767));
  // Small negative samples stay in the lowest A-law code.
  for (int S = -7; S < 0; ++S) EXPECT_EQ(G711Codec::linear2alaw(int16_t(S)), 0x55) << S;
  // The table gives the position of the highest set bit: 2 gives 1, and 128 to 255 give 7. Entry 0
  // has no set bit and holds 0.
  EXPECT_EQ(G711Codec::exp_lut[0], 0);
  EXPECT_EQ(G711Codec::exp_lut[1], 0);
  EXPECT_EQ(G711Codec::exp_lut[2], 1);
  EXPECT_EQ(G711Codec::exp_lut[128], 7);
  EXPECT_EQ(G711Codec::exp_lut[255], 7);
  EXPECT_EQ(G711Codec::search(256, G711Codec::seg_end, 8), 1);
  // A value beyond the last segment returns the table size, 8, which is not a valid index.
  EXPECT_EQ(G711Codec::search(40000, G711Codec::seg_end, 8), 8);

  G711Codec::TG711Codec Codec;
  EXPECT_EQ(Codec.Codec(), G711Codec::uLaw);
  uint8_t Codes[160];
  int16_t Samples[160];
  for (int I = 0; I < 160; ++I) Samples[I] = int16_t(I * 200 - 16000);
  int32_t OutLen = -1;
  Codec.SetCodec(G711Codec::aLaw);
  // Encode takes its input length in bytes but reports codes, so 320 bytes give 160. The decoder
  // works the other way: 160 codes give 320 bytes.
  Codec.Encode(Samples, 7, Codes, OutLen);  // an odd last byte is dropped
  EXPECT_EQ(OutLen, 3);
  Codec.Encode(Samples, 320, Codes, OutLen);
  EXPECT_EQ(OutLen, 160);
  int16_t Back[160];
  Codec.decode(Codes, 160, Back, OutLen);
  EXPECT_EQ(OutLen, 320);
  // The codec loses precision, so the result is compared with the plain functions and not with the
  // original samples.
  for (int I = 0; I < 160; ++I) EXPECT_EQ(Back[I], G711Codec::alaw2linear(G711Codec::linear2alaw(Samples[I])));
  Codec.decode(Codes, 0, Back, OutLen);
  EXPECT_EQ(OutLen, 0);
}

// ---- Silence detection -------------------------------------------------------------

TEST(RTPPacket, VoiceAndSilenceAreClassed) {
  TRTPPacket Empty;
  EXPECT_EQ(Empty.SilenceState, ssUnknown);
  Empty.DetectSilence(1.0);
  EXPECT_EQ(Empty.Energy, 0);
  // An empty packet must give 0 here, which a plain division by DataSize would not.
  EXPECT_EQ(Empty.ZeroCrossing, 0);
  EXPECT_EQ(Empty.SilenceState, ssSilence);

  TRTPPacket Zeros;
  Zeros.DataSize = 160;
  Zeros.DetectSilence(1.0);
  EXPECT_EQ(Zeros.Energy, 0);
  // In an all-zero signal the 159 pairs of neighbours all count as crossings, divided by 160
  // samples. The packet is still silence, because its energy of 0 is below the lower limit.
  EXPECT_DOUBLE_EQ(Zeros.ZeroCrossing, 159.0 / 160);
  EXPECT_EQ(Zeros.SilenceState, ssSilence);

  // A 400 Hz tone of amplitude 1000 (RMS about 707): voice.
  TRTPPacket Tone;
  Tone.DataSize = 160;
  for (int I = 0; I < 160; ++I) Tone.Data[I] = int16_t(std::lround(1000 * std::sin(2 * M_PI * 400 * I / 8000.0)));
  Tone.DetectSilence(1.0);
  EXPECT_EQ(Tone.SilenceState, ssVoice);
  // Energy is the mean square, not its root: 1000 * 1000 / 2 = 500000. The tone repeats every 20
  // samples, so 160 hold eight full periods, and the tolerance covers rounding.
  EXPECT_NEAR(Tone.GetEnergy(), 500000, 5000);

  // Energy 3000 at gain 2 gives 12000: the zero crossings decide.
  TRTPPacket Mid;
  Mid.DataSize = 160;
  // Gain enters squared: 3000 * 2 * 2 = 12000 lies between the limits 10000 and 20000, where the
  // crossings are consulted. Gain 1 falls below that band and gain 3 above it, so there the same
  // 0.5 has no say.
  Mid.Energy = 3000;
  Mid.ZeroCrossing = 0.05;
  EXPECT_FALSE(Mid.IsSilence(2.0));  // a smooth signal
  Mid.ZeroCrossing = 0.5;
  EXPECT_TRUE(Mid.IsSilence(2.0));   // noise
  EXPECT_TRUE(Mid.IsSilence(1.0));   // 3000 < 10000
  EXPECT_FALSE(Mid.IsSilence(3.0));  // 27000 > 20000

  // Only the first 160 samples count, and SetVal touches only those.
  TRTPPacket Long;
  Long.DataSize = 240;
  // Loud samples are placed just past the 160 that are measured, so counting them would turn the
  // result into voice.
  for (int I = 160; I < 240; ++I) Long.Data[I] = 30000;
  Long.DetectSilence(1.0);
  EXPECT_EQ(Long.SilenceState, ssSilence);
  Long.SetVal(5);
  EXPECT_EQ(Long.Data[159], 5);
  EXPECT_EQ(Long.Data[160], 30000);
}

}  // namespace
}  // namespace voip_test
