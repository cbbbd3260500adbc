// Conference mixing: three participants' G.711 streams mixed so that each
// hears the others (checked against the mix Python's audioop computes),
// muting, only-speaker, comfort noise, the descriptor's proof and the
// recording hand-off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/StructureUnit.h"
#include "testsupport/PythonPeer.h"
#include "voip/SIPRTPConference.h"
#include "voip/SIPUnitStatistics.h"

namespace voip_test {
namespace {

using namespace SIPRTPProxy;
using JitterBufferUnit::PPacket;
using StructureUnit::MailServer;

// Built from __FILE__, so the data folder is looked up in the source tree and must be present
// where the test runs. The closing slash lets callers append a file name directly.
std::string DataFolder() { return (std::filesystem::path(__FILE__).parent_path() / "data").string() + "/"; }

// Takes two digits per byte, so "7fff" gives the bytes 0x7F 0xFF. An odd last digit is dropped.
std::string FromHex(const std::string& H) {
  std::string S;
  for (size_t I = 0; I + 1 < H.size(); I += 2) S += char(std::stoi(H.substr(I, 2), nullptr, 16));
  return S;
}

// The time stamp advances 160 samples per sequence number, so packet 3 carries 480. The fixed SSRC
// makes successive packets look like one continuous stream.
std::string Packet(uint16_t Seq, std::string_view Payload, uint8_t Type = 0) {
  RTPUnit::TRTPHeader H;
  H.Version = 2;
  H.Payload = Type;
  H.Sequence = Seq;
  H.TimeStamp = uint32_t(Seq) * 160;
  H.SSRC = 0x4242;
  return RTPUnit::RTPHeader_Out(H) + std::string(Payload);
}

// All 160 bytes are the same mu-law code, so one decoded sample stands for the whole frame. Mu-law
// is lossy, so the decoded level is only near V.
std::string Constant(int16_t V) { return std::string(160, char(G711Codec::linear2ulaw(V))); }

// Already decoded samples, which bypass codec and jitter buffer. That is why the tests using it
// can compare mixed sums exactly.
PPacket Frame(int16_t V) {
  auto P = std::make_unique<RTPUnit::TRTPPacket>();
  P->DataSize = 160;
  std::fill_n(P->Data, 160, V);
  return P;
}

// The frame has to occur as one unbroken run somewhere in the noise table. Noise that was scaled,
// or mixed with a voice, would not be found.
bool IsNoise(const std::array<int16_t, cConfFrame>& F) {
  const auto& N = GComfortNoise();
  return std::search(N.begin(), N.end(), F.begin(), F.end()) != N.end();
}

class ConferenceTest : public ::testing::Test {
 protected:
  // These settings, the secret and the slots are process-wide, so the old flags are kept for
  // TearDown. Slots are emptied before the conferences start, so nothing from an earlier test can
  // be picked up.
  void SetUp() override {
    Saved[0] = MailServer.JitterBufferDontDetectSilence;
    Saved[1] = MailServer.JitterBufferDontNormalizeVolume;
    Saved[2] = MailServer.JitterBufferDetectEcho;
    SavedLogging = MailServer.SIPLogging;
    MailServer.JitterBufferDontDetectSilence = true;
    MailServer.JitterBufferDontNormalizeVolume = true;
    MailServer.JitterBufferDetectEcho = true;
    MailServer.SIPLogging = StructureUnit::ltNo;
    ConferenceSecret = "meeting-secret";
    for (auto& D : RTPData) D = TRTPData();
    StartConferences();
  }
  // The pointer check is for a test that has already called StopConferences itself. Sockets are
  // closed only after the conferences have stopped, because the mixer sends through them.
  void TearDown() override {
    if (RTPConferences) { EXPECT_TRUE(RTPConferences->Shutdown(5000)); }
    StopConferences();
    for (int S : Sockets) ::close(S);
    for (auto& D : RTPData) D = TRTPData();
    ConferenceSecret.clear();
    MailServer.JitterBufferDontDetectSilence = Saved[0];
    MailServer.JitterBufferDontNormalizeVolume = Saved[1];
    MailServer.JitterBufferDetectEcho = Saved[2];
    MailServer.SIPLogging = SavedLogging;
  }
  /// A UDP socket on loopback; its port in Port.
  int Udp(uint16_t& Port) {
    const int S = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads which it
    // was.
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
    socklen_t L = sizeof A;
    ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    Sockets.push_back(S);
    return S;
  }
  /// Participant P receives on slot P (latched, from its phone's side) and
  /// is sent to through slot P + 4; the phone listens on the returned socket.
  int Participant(int P, const std::string& CallID, const std::string& Conf) {
    uint16_t PhonePort = 0, RelayPort = 0;
    const int Phone = Udp(PhonePort);
    const int Relay = Udp(RelayPort);
    TRTPData& In = RTPData[size_t(P)];
    In.CallID = CallID;
    In.Conf = Conf;
    In.PairSet = true;
    In.Pair = P + 4;
    // Must follow the assignments of CallID and Conf, since the proof in the descriptor is checked
    // against the slot's own Call-ID.
    TRTPData_CacheConf(In);
    // The offset of 4 keeps sending slots clear of receiving ones as long as P is below 4.
    // DestSock is the socket the mix leaves from, DestPort the phone's own port.
    TRTPData& Out = RTPData[size_t(P + 4)];
    Out.CallID = CallID;
    Out.Caller = true;
    Out.DestIP = "127.0.0.1";
    Out.DestPort = PhonePort;
    Out.DestSock = Relay;
    Out.Pair = P;
    return Phone;
  }
  /// First decoded sample of each packet the phone gets within the wait.
  static std::vector<int> Heard(int Phone, int Count) {
    std::vector<int> R;
    while (int(R.size()) < Count) {
      pollfd F{Phone, POLLIN, 0};
      // The 3 seconds apply to each packet, not to the whole call. On a timeout the result is
      // shorter than Count, or empty, so callers must check it.
      if (::poll(&F, 1, 3000) != 1) break;
      char B[2048];
      const ssize_t N = ::recv(Phone, B, sizeof B, 0);
      RTPUnit::TRTPDataInfo Info;
      // Datagrams that do not parse as RTP are skipped and do not count towards Count.
      if (N <= 0 || !RTPUnit::RTPData_In(std::string_view(B, size_t(N)), Info)) continue;
      // PayloadIndex counts from 1, hence the subtraction to reach the first payload byte.
      R.push_back(G711Codec::ulaw2linear(uint8_t(B[Info.PayloadIndex - 1])));
    }
    return R;
  }
  // The proof is made for this very CallID, so the slot it goes into must carry the same one. Rest
  // starts without a comma.
  std::string Descriptor(const std::string& CallID, const std::string& Rest) {
    return "hash=" + ConferenceProof(CallID) + "," + Rest;
  }
  bool Saved[3];
  StructureUnit::TLoggingType SavedLogging;
  std::vector<int> Sockets;
};

TEST_F(ConferenceTest, ThreeStreamsMixedAsAudioopMixesThem) {
  const auto Lines = testsupport::PythonOutputLines(DataFolder() + "conf_mix.py", {"meeting-secret", "call-a@host"});
  std::map<std::pair<int, int>, std::string> In, Out;
  std::string Proof;
  for (const auto& L : Lines) {
    std::istringstream S(L);
    std::string Kind, Hex;
    int P = 0, K = 0;
    S >> Kind;
    // The script prints either "proof" and a value, or "in" or "out" followed by party, frame
    // number and the frame in hex. Lines that do not fit are ignored.
    if (Kind == "proof") S >> Proof;
    else if (S >> P >> K >> Hex) (Kind == "in" ? In : Out)[{P, K}] = FromHex(Hex);
  }
  // Three parties with six frames each. Checking this first matters because operator[] below would
  // silently supply an empty payload for a missing frame.
  ASSERT_EQ(In.size(), 18u);
  EXPECT_EQ(ConferenceProof("call-a@host"), Proof);

  TRTPCallParty Parties[3];
  for (int P = 0; P < 3; ++P)
    for (int K = 0; K < 6; ++K) Parties[P].Put(P, Packet(uint16_t(K + 1), In[{P, K}]));
  // The buffers hold four frames before they play, then play them in order.
  for (int K = 0; K < 3; ++K) {
    std::vector<PPacket> Packets;
    std::vector<TRTPCallParty*> Ptrs;
    for (auto& Party : Parties) {
      Packets.push_back(Party.Get());
      ASSERT_TRUE(Packets.back()) << "frame " << K;
      Ptrs.push_back(&Party);
    }
    std::vector<std::array<int16_t, cConfFrame>> Merge;
    // Packets, Ptrs and Merge run in parallel: entry P of Merge is what party P is to hear, not
    // what it said.
    TRTPConference::MergeData(Packets, Merge, Ptrs);
    for (int P = 0; P < 3; ++P) {
      uint8_t Enc[160];
      int32_t Len = 0;
      // The input length is in bytes: 320 bytes are 160 samples of 16 bits, which become 160
      // mu-law bytes.
      Parties[P].Codec.Encode(Merge[size_t(P)].data(), 320, Enc, Len);
      ASSERT_EQ(Len, 160);
      // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
      // comma in {P, K}.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(Enc), 160), (Out[{P, K}])) << "party " << P << " frame " << K;
    }
  }
  // One for each of the three rounds in which the party had a packet to mix.
  for (auto& Party : Parties) EXPECT_EQ(Party.VoiceStat, 3);
}

TEST_F(ConferenceTest, EachHearsTheOthersClippedOrComfortNoise) {
  // Each party hears the total less its own voice: with 1000, 2000 and 3000 the first hears 5000.
  // In the fourth row the speakers hear exactly 30000 while the silent party's 60000 is clipped to
  // 32767. Clipping before the own voice is taken out would leave the speakers only 2767. The
  // negative limit is -32767, not -32768.
  struct Case {
    std::vector<int> Speak;     // 0: no packet
    std::vector<int> Expected;  // -1: comfort noise
  } Cases[] = {
      {{1000, 2000, 3000}, {5000, 4000, 3000}},
      {{1000, 0, 0}, {-1, 1000, 1000}},
      {{0, 0, 0}, {-1, -1, -1}},
      {{30000, 30000, 0}, {30000, 30000, 32767}},
      {{-30000, -30000, 0}, {-30000, -30000, -32767}},
  };
  for (const auto& C : Cases) {
    TRTPCallParty Parties[3];
    std::vector<PPacket> Packets;
    std::vector<TRTPCallParty*> Ptrs;
    for (size_t I = 0; I < 3; ++I) {
      // A silent party still gets an entry, a null one, so that the indexes of packets and parties
      // stay aligned.
      Packets.push_back(C.Speak[I] ? Frame(int16_t(C.Speak[I])) : nullptr);
      Ptrs.push_back(&Parties[I]);
    }
    std::vector<std::array<int16_t, cConfFrame>> Merge;
    TRTPConference::MergeData(Packets, Merge, Ptrs);
    for (size_t I = 0; I < 3; ++I) {
      if (C.Expected[I] == -1) {
        EXPECT_TRUE(IsNoise(Merge[I])) << "party " << I;
      } else {
        EXPECT_TRUE(std::all_of(Merge[I].begin(), Merge[I].end(), [&](int16_t V) { return V == C.Expected[I]; }))
            << "party " << I << " heard " << Merge[I][0];
      }
    }
  }
  // The noise has the deviation it was made with and a mean near 0.
  double Sum = 0, Sq = 0;
  for (const int16_t V : GComfortNoise()) Sum += V, Sq += double(V) * V;
  const double Mean = Sum / cComfortNoiseSize;
  EXPECT_NEAR(Mean, 0, 1);
  // The variance is the mean of the squares less the square of the mean.
  EXPECT_NEAR(std::sqrt(Sq / cComfortNoiseSize - Mean * Mean), RTPUnit::RTP_ComfortNoiseStd, 1);
}

TEST_F(ConferenceTest, DescriptorNeedsTheProofOfItsOwnCall) {
  TRTPData D;
  D.CallID = "c1@host";
  // Mixed case on purpose: the keys must be recognised whatever their case.
  D.Conf = "Hash=" + ConferenceProof("c1@host") + ",ACTION=merge,id=room7";
  TRTPData_CacheConf(D);
  EXPECT_TRUE(D.IsConference);
  EXPECT_TRUE(D.IsMergeCall);
  EXPECT_FALSE(D.IsBackground);
  EXPECT_EQ(D.ConfId, "room7");
  D.Conf = "hash=" + ConferenceProof("other@host") + ",action=background";
  TRTPData_CacheConf(D);
  EXPECT_FALSE(D.IsConference);
  // The action is read even when the proof fails, so these two flags alone do not show that a slot
  // may be mixed; IsConference does.
  EXPECT_TRUE(D.IsMergeCall);
  EXPECT_TRUE(D.IsBackground);
  D.Conf.clear();
  TRTPData_CacheConf(D);
  EXPECT_FALSE(D.IsConference || D.IsMergeCall || D.IsBackground);
  // Without a secret nothing is a conference.
  D.Conf = "hash=" + ConferenceProof("c1@host") + ",action=merge";
  // The descriptor above was built while the secret was still set, so clearing the secret is what
  // makes it fail here.
  ConferenceSecret.clear();
  TRTPData_CacheConf(D);
  EXPECT_FALSE(D.IsConference);
}

TEST_F(ConferenceTest, MutedParticipantIsHeardByNobodyButHearsTheOthers) {
  static CommandUnit::TStatistics Stat;  // outlives the mixing thread
  // Stat is static and keeps its count if the test is repeated in one process, so only the
  // difference from this value is compared.
  const uint32_t SentBefore = Stat.SIPRTPPacketOut;
  CommandUnit::SIPStat = &Stat;
  // A destructor, so that the global pointer is also reset when a failed ASSERT leaves the test
  // early.
  struct Reset {
    ~Reset() { CommandUnit::SIPStat = nullptr; }
  } ResetStat;
  const int16_t Voice[3] = {1000, 2000, 4000};
  int Phones[3];
  for (int P = 0; P < 3; ++P) {
    const std::string CallID = "call-" + std::to_string(P);
    Phones[P] = Participant(P, CallID, Descriptor(CallID, "action=merge,id=meet1"));
  }
  {
    std::lock_guard Relay(RTPCS);
    // One packet each creates the conference and its calls, yet stays below the four frames a
    // buffer holds before it plays. The mute below is therefore in place before any voice is
    // mixed.
    for (int P = 0; P < 3; ++P) RTPConferences->Queue(P, Packet(1, Constant(Voice[P])));
  }
  const auto Conf = RTPConferences->Find("meet1");
  ASSERT_TRUE(Conf);
  EXPECT_EQ(Conf->GetCallCount(), 3);
  // ManageMeetingParticipant addresses people by participant id, while FindCall goes by Call-ID,
  // so the ids must be set before the commands below.
  for (int P = 0; P < 3; ++P) Conf->FindCall("call-" + std::to_string(P))->ParticipantId = "p" + std::to_string(P);
  std::vector<std::string> Kill;
  Conf->ManageMeetingParticipant("p0", mppMute, true, Kill);
  EXPECT_TRUE(Conf->FindCall("call-0")->Muted);
  {
    std::lock_guard Relay(RTPCS);
    for (uint16_t S = 2; S <= 30; ++S)
      for (int P = 0; P < 3; ++P) RTPConferences->Queue(P, Packet(S, Constant(Voice[P])));
  }
  // Leaves room for mu-law rounding. Around 4000 it accepts 3736 to 4264 and around 5000 it
  // accepts 4686 to 5314, so a mix with and one without the muted voice cannot be confused.
  auto Near = [](int V, int W) { return std::abs(V - W) <= W / 20 + 64; };
  auto Contains = [&](const std::vector<int>& H, int W) {
    return std::any_of(H.begin(), H.end(), [&](int V) { return Near(V, W); });
  };
  const auto A = Heard(Phones[0], 20), B = Heard(Phones[1], 20), C = Heard(Phones[2], 20);
  ASSERT_FALSE(A.empty());
  ASSERT_FALSE(B.empty());
  ASSERT_FALSE(C.empty());
  EXPECT_TRUE(Contains(A, 6000));   // the muted one hears B and C
  EXPECT_TRUE(Contains(B, 4000));   // B hears C only
  EXPECT_TRUE(Contains(C, 2000));   // C hears B only
  // 5000 would be A's 1000 plus C's 4000; likewise 3000 for C would be A's 1000 plus B's 2000.
  EXPECT_FALSE(Contains(B, 5000));  // never A in it
  EXPECT_FALSE(Contains(C, 3000));
  EXPECT_FALSE(Contains(B, 1000));
  // A packet is counted just after it was sent, so the last ones heard may
  // not be counted yet: wait a moment for the count (at most 2 s).
  const size_t HeardCount = A.size() + B.size() + C.size();
  for (int I = 0; I < 2000 && Stat.SIPRTPPacketOut - SentBefore < HeardCount; ++I) ::usleep(1000);
  EXPECT_GE(Stat.SIPRTPPacketOut - SentBefore, HeardCount);

  // Only-speaker: everybody but p2 muted, p2 speaking again.
  Conf->ManageMeetingParticipant("p2", mppOnlySpeaker, true, Kill);
  EXPECT_TRUE(Conf->FindCall("call-0")->Muted);
  EXPECT_TRUE(Conf->FindCall("call-1")->Muted);
  EXPECT_FALSE(Conf->FindCall("call-2")->Muted);
  Conf->ManageMeetingParticipant("p1", mppKill, true, Kill);
  // Kill receives the Call-ID, not the participant id. The call itself stays in the conference, as
  // the permission change for p1 below relies on.
  EXPECT_EQ(Kill, (std::vector<std::string>{"call-1"}));
  Conf->ManageMeetingParticipant("p1", mppSpecialPermissions, true, Kill);
  EXPECT_TRUE(Conf->HasSpecialPermissions("call-1"));
  EXPECT_FALSE(Conf->HasSpecialPermissions("call-0"));
  EXPECT_FALSE(Conf->HasSpecialPermissions("nobody"));

  // The recording hand-off reaches the conference and is taken back.
  SIPUnit::RTP_ManageMeetingRecordingInfo("meet1", ",recordingdata=folder%3Dmeetings%26name%3Dweekly");
  // The text is kept as handed over, with its percent escapes undecoded.
  EXPECT_EQ(Conf->GetRecordingData(), ",recordingdata=folder%3Dmeetings%26name%3Dweekly");
  SIPUnit::RTP_ManageMeetingRecordingInfo("no-such-meeting", ",recordingdata=x");
  SIPUnit::RTP_ManageMeetingRecordingInfo("meet1", "");
  EXPECT_EQ(Conf->GetRecordingData(), "");

  // Slots leave one by one; the last takes the conference with it.
  {
    std::lock_guard Relay(RTPCS);
    for (int P = 0; P < 3; ++P) RTPConferences->Release(P);
  }
  EXPECT_FALSE(RTPConferences->Find("meet1"));
  EXPECT_TRUE(Conf->IsEmpty());
}

TEST_F(ConferenceTest, MergeWithoutIdMixesInATemporaryConferenceOfTheCall) {
  Participant(0, "solo@host", Descriptor("solo@host", "action=merge"));
  bool Temporary = false;
  // With no id in the descriptor, the Call-ID serves as the conference's name.
  EXPECT_EQ(TRTPConference::GetConfID(0, Temporary), "solo@host");
  EXPECT_TRUE(Temporary);
  {
    std::lock_guard Relay(RTPCS);
    RTPConferences->Queue(0, Packet(1, Constant(1000)));
  }
  const auto Conf = RTPConferences->Find("solo@host");
  ASSERT_TRUE(Conf);
  EXPECT_TRUE(Conf->Temporary);
  EXPECT_TRUE(Conf->FindCall("solo@host")->Merged);
  // A packet of the caller's side of the call is not mixed.
  RTPData[1].CallID = RTPData[0].CallID;
  RTPData[1].Caller = true;
  TRTPCall Call("solo@host");
  // Slot 1 is refused for its Caller flag alone: slot 0 has the same Call-ID without the flag and
  // is accepted.
  EXPECT_FALSE(Call.Queue(1, Packet(2, Constant(1000))));
  EXPECT_TRUE(Call.Queue(0, Packet(2, Constant(1000))));
}

TEST_F(ConferenceTest, JoiningARealConferenceKeepsTheStreamNumbering) {
  Participant(0, "move@host", Descriptor("move@host", "action=merge"));
  {
    std::lock_guard Relay(RTPCS);
    RTPConferences->Queue(0, Packet(1, Constant(1000)));
  }
  const auto Temp = RTPConferences->Find("move@host");
  ASSERT_TRUE(Temp);
  {
    TRTPCallParty& P = *Temp->FindCall("move@host")->Party;
    // The mixing thread may be using this party, so its numbering is changed, and later read,
    // under the party's own lock.
    std::lock_guard Lock(P.CS);
    P.SSRC = 77, P.Seq = 500, P.TimeStamp = 9000;
  }
  // The meeting service moves the call into its meeting.
  RTPData[0].Conf = Descriptor("move@host", "action=merge,id=weekly");
  // Changing Conf has no effect on the cached flags and id until this call; the move itself
  // happens with the next queued packet.
  TRTPData_CacheConf(RTPData[0]);
  {
    std::lock_guard Relay(RTPCS);
    RTPConferences->Queue(0, Packet(2, Constant(1000)));
  }
  const auto Real = RTPConferences->Find("weekly");
  ASSERT_TRUE(Real);
  EXPECT_TRUE(Temp->Marked);
  {
    TRTPCallParty& P = *Real->FindCall("move@host")->Party;
    std::lock_guard Lock(P.CS);
    EXPECT_EQ(P.SSRC, 77u);
    // The mixer may have sent packets since the move, so the number may have grown but must not
    // have started afresh.
    EXPECT_GE(P.Seq, 500u);
  }
  // A background call is mixed but is not in the count.
  Participant(1, "bg@host", Descriptor("bg@host", "action=background,id=weekly"));
  {
    std::lock_guard Relay(RTPCS);
    RTPConferences->Queue(1, Packet(1, Constant(2000)));
  }
  EXPECT_TRUE(Real->FindCall("bg@host")->Background);
  EXPECT_EQ(Real->GetCallCount(), 1);
  // Removing the slot releases both the meeting's call and the per-call one.
  {
    std::lock_guard Relay(RTPCS);
    RTPConferences->Release(0);
  }
  EXPECT_FALSE(RTPConferences->Find("move@host"));
  EXPECT_FALSE(Real->FindCall("move@host"));
  // The background call in slot 1 still holds the meeting open, although it is not counted.
  EXPECT_TRUE(RTPConferences->Find("weekly"));
}

TEST_F(ConferenceTest, ParticipantListThroughTheRelayHooks) {
  ASSERT_TRUE(RTPConferenceQueue && RTPConferenceRelease && RTPConferenceCacheConf);
  for (int P = 0; P < 2; ++P) {
    const std::string CallID = "list-" + std::to_string(P) + "@host";
    Participant(P, CallID, Descriptor(CallID, "action=merge,id=room9"));
    // Cleared so that the check below proves the hook itself sets it again.
    RTPData[size_t(P)].IsConference = false;
    RTPConferenceCacheConf(RTPData[size_t(P)]);
    EXPECT_TRUE(RTPData[size_t(P)].IsConference);
    const std::string Pkt = Packet(1, Constant(500));
    std::lock_guard Relay(RTPCS);
    RTPConferenceQueue(P, Pkt.data(), int32_t(Pkt.size()));
  }
  const auto Conf = RTPConferences->Find("room9");
  ASSERT_TRUE(Conf);
  // Shows up as haspermissions=1 and role=1 in this call's row only. The iscaller=1 in the same
  // row has another cause: its Call-ID is the first argument of GetCallList. Rows are parted by CR
  // LF with none after the last, and values are percent-encoded.
  Conf->FindCall("list-1@host")->SpecialPermissions = true;
  // Without a call table a call's address is its Call-ID.
  EXPECT_EQ(Conf->GetCallList("list-1@host", "boss@host"),
            "name=&email=list-0%40host&participantid=&cancontrol=0&ismuted=0&haspermissions=0&role=0"
            "&participantdata=&iscaller=0\r\n"
            "name=&email=list-1%40host&participantid=&cancontrol=0&ismuted=0&haspermissions=1&role=1"
            "&participantdata=&iscaller=1");
  // With an empty first argument the iscaller field is left out of the rows altogether.
  EXPECT_EQ(Conf->GetCallList("", "boss@host").find("iscaller"), std::string::npos);
  {
    std::lock_guard Relay(RTPCS);
    RTPConferenceRelease(0);
  }
  EXPECT_EQ(Conf->GetCallCount(), 1);
  // Stopping must also unhook the relay, so that it no longer calls into the conferences, and end
  // the mixing threads.
  StopConferences();
  EXPECT_FALSE(RTPConferenceQueue);
  EXPECT_EQ(ConferenceThreadCount(), 0);
}

}  // namespace
}  // namespace voip_test
