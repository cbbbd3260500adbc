// The jitter buffer: reordering, buffering, late and far packets, the side
// store, the 16-bit wrap, 20 ms frames, silence thinning and hysteresis,
// automatic gain.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/StructureUnit.h"
#include "voip/G711Codec.h"
#include "voip/JitterBufferUnit.h"
#include "voip/RTPUnit.h"
#include "voip/SIPRTPConference.h"

namespace voip_test {
namespace {

using namespace JitterBufferUnit;
using RTPUnit::ssSilence;
using RTPUnit::ssVoice;
using StructureUnit::MailServer;

/// An RTP packet of PCMU (or PCMA) whose payload bytes are Codes.
std::string MakePacket(uint16_t Seq, const std::vector<uint8_t>& Codes, uint8_t Type = 0, uint8_t Version = 2) {
  RTPUnit::TRTPHeader H;
  H.Version = Version;
  H.Payload = Type;
  H.Sequence = Seq;
  H.TimeStamp = uint32_t(Seq) * 160;
  H.SSRC = 0x1234;
  std::string P = RTPUnit::RTPHeader_Out(H);
  P.append(Codes.begin(), Codes.end());
  return P;
}

/// The mu-law code that marks packet Seq (never a zero sample).
uint8_t MarkOf(uint16_t Seq) { return uint8_t(0x80 | (Seq % 120)); }
std::string Marked(uint16_t Seq, size_t Samples = 160) { return MakePacket(Seq, std::vector<uint8_t>(Samples, MarkOf(Seq))); }
int16_t MarkSample(uint16_t Seq) { return G711Codec::ulaw2linear(MarkOf(Seq)); }

/// A 400 Hz tone (voice) or digital silence, mu-law.
std::string Tone(uint16_t Seq, double Amplitude, size_t Samples = 160) {
  std::vector<uint8_t> C(Samples);
  for (size_t I = 0; I < Samples; ++I)
    C[I] = G711Codec::linear2ulaw(int16_t(std::lround(Amplitude * std::sin(2 * M_PI * 400 * double(I) / 8000))));
  return MakePacket(Seq, C);
}
std::string Silent(uint16_t Seq) { return MakePacket(Seq, std::vector<uint8_t>(160, 0xFF)); }

class JitterBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved[0] = MailServer.JitterBufferDontDetectSilence;
    Saved[1] = MailServer.JitterBufferDontNormalizeVolume;
    SavedLogging = MailServer.SIPLogging;
    Configure(false, false);
    MailServer.SIPLogging = StructureUnit::ltNo;
  }
  void TearDown() override {
    MailServer.JitterBufferDontDetectSilence = Saved[0];
    MailServer.JitterBufferDontNormalizeVolume = Saved[1];
    MailServer.SIPLogging = SavedLogging;
  }
  static void Configure(bool Silence, bool Gain) {
    MailServer.JitterBufferDontDetectSilence = !Silence;
    MailServer.JitterBufferDontNormalizeVolume = !Gain;
  }
  /// The packet a frame came from, by its mark (-1: none, -2: not marked).
  static int FrameMark(const PPacket& F) {
    if (!F) return -1;
    for (int S = 0; S < 120; ++S)
      if (F->Data[0] == G711Codec::ulaw2linear(uint8_t(0x80 | S))) return S;
    return -2;
  }
  /// Marks of the next N frames.
  static std::vector<int> Frames(TJitterBuffer& B, int N) {
    std::vector<int> R;
    for (int I = 0; I < N; ++I) R.push_back(FrameMark(B.Get()));
    return R;
  }
  bool Saved[2];
  StructureUnit::TLoggingType SavedLogging;
  SIPRTPProxy::TRTPCallParty Party;
};

TEST_F(JitterBufferTest, BuffersFourPacketsThenPlaysTwentyMsFrames) {
  TJitterBuffer B(&Party);
  for (uint16_t S : {1, 2, 3}) B.Put(Marked(S));
  EXPECT_EQ(Frames(B, 2), (std::vector<int>{-1, -1}));
  B.Put(Marked(4));
  PPacket F = B.Get();
  ASSERT_TRUE(F);
  EXPECT_EQ(F->DataSize, 160);
  for (int I = 0; I < 160; ++I) ASSERT_EQ(F->Data[I], MarkSample(1));
  EXPECT_EQ(Frames(B, 4), (std::vector<int>{2, 3, 4, -1}));
  // Run dry: it buffers four again before playing on.
  for (uint16_t S : {5, 6, 7}) B.Put(Marked(S));
  EXPECT_EQ(FrameMark(B.Get()), -1);
  B.Put(Marked(8));
  EXPECT_EQ(Frames(B, 4), (std::vector<int>{5, 6, 7, 8}));
  EXPECT_EQ(B.Added, 8u);
}

TEST_F(JitterBufferTest, ReordersAndLeavesGapsForMissingPackets) {
  TJitterBuffer B(&Party);
  for (uint16_t S : {10, 12, 11, 14, 13, 16, 13}) B.Put(Marked(S));  // 13 twice
  EXPECT_EQ(Frames(B, 5), (std::vector<int>{10, 11, 12, 13, 14}));
  B.Put(Marked(15));  // in time for its slot
  B.Put(Marked(17));
  EXPECT_EQ(Frames(B, 3), (std::vector<int>{15, 16, 17}));

  TJitterBuffer C(&Party);
  for (uint16_t S : {10, 11, 12, 13, 14, 16, 17}) C.Put(Marked(S));
  EXPECT_EQ(Frames(C, 8), (std::vector<int>{10, 11, 12, 13, 14, -1, 16, 17}));
}

TEST_F(JitterBufferTest, OrdersAcrossTheSequenceWrap) {
  TJitterBuffer B(&Party);
  for (uint16_t S : {65533, 65534, 1, 65535, 0, 2, 3}) B.Put(Marked(S));
  EXPECT_EQ(Frames(B, 5), (std::vector<int>{65533 % 120, 65534 % 120, 65535 % 120, 0, 1}));
  B.Put(Marked(65535));  // behind the window now: late, not stored
  EXPECT_EQ(B.Late, 1u);
  EXPECT_TRUE(B.Storage.IsEmpty());
  EXPECT_EQ(Frames(B, 2), (std::vector<int>{2, 3}));
  EXPECT_EQ(B.Dropped, 0u);
}

TEST_F(JitterBufferTest, LateFarAndAheadPackets) {
  struct Case {
    uint16_t Seq;
    uint32_t Late, StoreAdded, Dropped;
    bool Future;
  };
  const Case Cases[] = {
      {990, 1, 0, 0, false},   // late
      {809, 1, 0, 0, false},   // still late
      {808, 0, 1, 0, false},   // far behind: kept in the store
      {1030, 0, 0, 4, false},  // compression first, then added
      {1036, 0, 1, 0, true},   // far ahead: the store
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Seq);
    TJitterBuffer B(&Party);
    for (uint16_t S = 1000; S < 1004; ++S) B.Put(Marked(S));
    B.Put(Marked(C.Seq));
    EXPECT_EQ(B.Late, C.Late);
    EXPECT_EQ(B.Storage.Added, C.StoreAdded);
    EXPECT_EQ(B.Dropped, C.Dropped);
    if (C.StoreAdded) { EXPECT_EQ(B.Storage.FuturePackets, C.Future); }
  }
  // While the store holds packets every packet goes there; a change of
  // direction discards what it held.
  TJitterBuffer B(&Party);
  for (uint16_t S = 1000; S < 1004; ++S) B.Put(Marked(S));
  B.Put(Marked(1100));
  B.Put(Marked(1101));
  B.Put(Marked(990));  // behind the minimum: a past packet
  EXPECT_EQ(B.Storage.Added, 3u);
  EXPECT_EQ(B.Storage.Dropped, 2u);
  EXPECT_EQ(B.Storage.Count, 1u);
  EXPECT_FALSE(B.Storage.FuturePackets);
}

TEST_F(JitterBufferTest, ResynchronisesFromTheLargestStoredCluster) {
  TJitterBuffer B(&Party);
  for (uint16_t S = 1000; S < 1004; ++S) B.Put(Marked(S));
  for (uint16_t S : {5000, 2001, 2000, 2002}) B.Put(Marked(S));
  EXPECT_EQ(B.Storage.Count, 4u);
  EXPECT_EQ(Frames(B, 4), (std::vector<int>{1000 % 120, 1001 % 120, 1002 % 120, 1003 % 120}));
  EXPECT_TRUE(B.Storage.IsEmpty());
  EXPECT_EQ(B.FPackets.GetCount(), 3u);  // 2000..2002; 5000 is gone
  B.Put(Marked(2003));
  EXPECT_EQ(Frames(B, 5), (std::vector<int>{2000 % 120, 2001 % 120, 2002 % 120, 2003 % 120, -1}));
}

TEST_F(JitterBufferTest, CutsLongPacketsIntoFrames) {
  TJitterBuffer B(&Party);
  for (uint16_t S = 1; S <= 4; ++S) B.Put(Marked(S, 240));
  PPacket F1 = B.Get(), F2 = B.Get(), F3 = B.Get();
  ASSERT_TRUE(F1 && F2 && F3);
  EXPECT_EQ(F1->Data[159], MarkSample(1));
  EXPECT_EQ(F2->Data[79], MarkSample(1));
  EXPECT_EQ(F2->Data[80], MarkSample(2));
  EXPECT_EQ(F3->Data[0], MarkSample(2));
  EXPECT_EQ(F3->Data[159], MarkSample(2));

  // Half-frame packets with one missing: that half is zero.
  TJitterBuffer H(&Party);
  for (uint16_t S : {1, 2, 4, 5, 6}) H.Put(Marked(S, 80));
  PPacket A = H.Get(), C = H.Get();
  ASSERT_TRUE(A && C);
  EXPECT_EQ(A->Data[0], MarkSample(1));
  EXPECT_EQ(A->Data[80], MarkSample(2));
  EXPECT_EQ(C->Data[0], 0);
  EXPECT_EQ(C->Data[80], MarkSample(4));
}

TEST_F(JitterBufferTest, BadPacketsAreCountedAndDropped) {
  TJitterBuffer B(&Party);
  B.Put(std::string(11, '\x80'));
  B.Put(MakePacket(1, std::vector<uint8_t>(160, 0xFF), 0, 0));  // version 0
  B.Put(MakePacket(1, std::vector<uint8_t>(160, 0xFF), 18));    // G.729
  B.Put(MakePacket(1, std::vector<uint8_t>(300, 0xFF)));        // more than a packet holds
  EXPECT_EQ(B.Received, 4u);
  EXPECT_EQ(B.Dummy, 2u);
  EXPECT_EQ(B.Unsupported, 1u);
  EXPECT_EQ(B.Oversized, 1u);
  EXPECT_TRUE(B.FPackets.Empty());
  // A-law packets play too.
  for (uint16_t S = 1; S <= 4; ++S) B.Put(MakePacket(S, std::vector<uint8_t>(160, 0xAA), 8));
  PPacket F = B.Get();
  ASSERT_TRUE(F);
  EXPECT_EQ(F->Data[0], G711Codec::alaw2linear(0xAA));
}

TEST_F(JitterBufferTest, SilenceIsThinnedDownToTwelvePackets) {
  Configure(true, false);
  TJitterBuffer B(&Party);
  for (uint16_t S = 1; S <= 20; ++S) B.Put(Silent(S));
  EXPECT_FALSE(B.Get());
  EXPECT_EQ(B.FPackets.GetCount(), 12u);

  TJitterBuffer V(&Party);
  for (uint16_t S = 1; S <= 20; ++S) V.Put(S == 5 ? Tone(S, 3000) : Silent(S));
  EXPECT_FALSE(V.Get());
  EXPECT_EQ(V.FPackets.GetCount(), 16u);  // stopped at the voice packet
}

TEST_F(JitterBufferTest, SilenceNeedsFourAgreeingPacketsToSwitch) {
  Configure(true, false);
  TJitterBuffer B(&Party);
  uint16_t S = 1;
  B.Put(Tone(S++, 3000));
  B.Put(Silent(S++));
  for (int I = 0; I < 4; ++I) B.Put(Tone(S++, 3000));
  for (int I = 0; I < 6; ++I) B.Put(Silent(S++));
  PPacket F = B.Get();
  ASSERT_TRUE(F);
  EXPECT_EQ(F->SilenceState, ssVoice);
  F = B.Get();  // a single silent packet between voice packets
  ASSERT_TRUE(F);
  EXPECT_EQ(F->SilenceState, ssVoice);
  for (int I = 0; I < 4; ++I) EXPECT_TRUE(B.Get());
  EXPECT_FALSE(B.Get());  // the next four are silence: switched
  EXPECT_EQ(B.LastSilenceState, ssSilence);
}

TEST_F(JitterBufferTest, AutomaticGain) {
  Configure(true, true);
  TJitterBuffer B(&Party);
  TJitterIntensityAnalyzer& A = *B.IntensityAnalyzer;
  struct Case {
    double Peak;
    bool Applied;
    double Gain;
  };
  for (const Case& C : {Case{1449.25, true, 4.0}, Case{20000, true, 0.4}, Case{6000, false, 1.0}, Case{0, false, 1.0}}) {
    A.ProcessResult(C.Peak);
    EXPECT_EQ(A.AmplificationNeeded, C.Applied) << C.Peak;
    EXPECT_DOUBLE_EQ(A.GetAmplification(), C.Gain) << C.Peak;
  }
  // The first decision comes after 300 voice packets.
  RTPUnit::TRTPPacket P;
  P.SilenceState = ssVoice;
  P.Energy = 1449.25 * 1449.25;
  for (int I = 0; I < 299; ++I) A.AnalyzePacket(P);
  EXPECT_FALSE(A.AmplificationNeeded);
  P.SilenceState = ssSilence;
  A.AnalyzePacket(P);  // silence does not count
  EXPECT_FALSE(A.AmplificationNeeded);
  P.SilenceState = ssVoice;
  A.AnalyzePacket(P);
  EXPECT_TRUE(A.AmplificationNeeded);
  EXPECT_DOUBLE_EQ(A.Amplification, 4.0);
  EXPECT_FALSE(A.Initial);

  // Clipping: at the fourth clipped sample the gain becomes 2.5.
  RTPUnit::TRTPPacket Loud;
  Loud.DataSize = 160;
  for (int I = 0; I < 160; ++I) Loud.Data[I] = int16_t(I % 2 ? -10000 : 10000);
  A.AmplifyIfNeeded(Loud);
  EXPECT_EQ(Loud.Data[0], 32767);
  EXPECT_EQ(Loud.Data[1], -32767);
  EXPECT_EQ(Loud.Data[3], -32767);
  EXPECT_EQ(Loud.Data[4], 25000);
  EXPECT_DOUBLE_EQ(A.Amplification, 2.5);

  // End to end: a quiet speaker is raised once 300 voice packets came.
  TJitterBuffer Q(&Party);
  PPacket Last;
  for (uint16_t S = 1; S <= 340; ++S) {
    Q.Put(Tone(S, 500));
    if (S >= 4) Last = Q.Get();
  }
  ASSERT_TRUE(Last);
  EXPECT_TRUE(Q.IntensityAnalyzer->AmplificationNeeded);
  EXPECT_DOUBLE_EQ(Q.IntensityAnalyzer->Amplification, 4.0);
  const std::string Raw = Tone(1, 500);
  for (int I = 0; I < 160; ++I)
    ASSERT_EQ(Last->Data[I], 4 * G711Codec::ulaw2linear(uint8_t(Raw[12 + I]))) << I;
}

TEST_F(JitterBufferTest, FinalStatisticsValuesStartInColumn25) {
  TJitterBuffer B(&Party);
  B.Put(Marked(1));
  const std::string Text = B.FinalStatistics();
  EXPECT_EQ(Text.rfind("RTP <<< Final statistics:\r\n", 0), 0u);
  EXPECT_NE(Text.find("\r\n Received packets:      1\r\n"), std::string::npos) << Text;
  EXPECT_NE(Text.find("\r\n Sent packets:          0"), std::string::npos) << Text;
  size_t Lines = 0;
  for (size_t P = 0; (P = Text.find("\r\n ", P)) != std::string::npos; P += 2) {
    const std::string Line = Text.substr(P + 2, Text.find("\r\n", P + 2) - P - 2);
    if (Line[1] == '-') continue;
    ++Lines;
    EXPECT_TRUE(Line.size() > 24 && Line[23] == ' ' && std::isdigit(uint8_t(Line[24]))) << Line;
  }
  EXPECT_EQ(Lines, 11u);
}

}  // namespace
}  // namespace voip_test
