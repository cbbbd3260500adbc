/*
 * Runs audio conferences on top of the relay's slots. StartConferences installs hooks through
 * which the relay classifies a slot, queues its packets and releases it. A queued packet finds or
 * creates its conference and call, then is either relayed unchanged or, for a merge call, stored
 * in the party's jitter buffer. The first buffered packet starts a thread per conference that
 * takes a frame from each merged call every 20 ms, mixes, encodes and sends. Locks nest in the
 * order RTPCS, registry, conference, party; the mixing thread therefore never waits for RTPCS
 * while holding one of the others.
 */
#include "voip/SIPRTPConference.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/CommandUnit.h"
#include "core/MD5.h"
#include "core/StructureUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "voip/DebugUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPUnitStatistics.h"

namespace SIPRTPProxy {

std::string ConferenceSecret;
std::unique_ptr<TRTPConferences> RTPConferences;

namespace {

// Guards ThreadCount. The counter lives outside the conferences because a mixing thread gives up
// its conference first and counts itself out afterwards.
std::mutex ThreadCountCS;
std::condition_variable ThreadCountCV;
int32_t ThreadCount = 0;

// The cast to uint8_t matters: std::tolower is undefined for negative values, which bytes from
// 0x80 up would give where char is signed.
std::string Lower(std::string_view S) {
  std::string R(S);
  for (char& C : R) C = char(std::tolower(uint8_t(C)));
  return R;
}

// Strips spaces and control characters, that is bytes up to 0x20, from both ends. The unsigned
// comparison keeps UTF-8 bytes from counting as negative and being cut off.
std::string Trimmed(std::string_view S) {
  while (!S.empty() && uint8_t(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && uint8_t(S.back()) <= ' ') S.remove_suffix(1);
  return std::string(S);
}

// Collects the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how long a matching prefix is. Only a length mismatch returns early.
bool SameInConstantTime(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  uint8_t D = 0;
  for (size_t I = 0; I < A.size(); ++I) D |= uint8_t(A[I] ^ B[I]);
  return D == 0;
}

// The range is symmetric: 40000 becomes 32767, and -32768 becomes -32767.
int16_t Clip(int32_t V) { return int16_t(std::clamp<int32_t>(V, -32767, 32767)); }

// Picks where to read a frame from the noise table. The highest start is 20000 - 160 - 2 = 19838,
// whose last sample is 19997, so a copy stays inside the table. The generator is per thread and
// needs no lock.
uint32_t NoiseStart() {
  thread_local std::mt19937 Gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, cComfortNoiseSize - cConfFrame - 2)(Gen);
}

// Rethrows the exception being handled to find its type, so it must be called from inside a catch
// block; elsewhere the bare throw would end the process.
void LogException(std::string_view Where) {
  try {
    throw;
  } catch (const std::exception& E) {
    CommandUnit::LogException(Where, E, "");
  } catch (...) {
    CommandUnit::LogException(Where, std::runtime_error("unknown exception"), "");
  }
}

}  // namespace

const std::array<int16_t, cComfortNoiseSize>& GComfortNoise() {
  static const std::array<int16_t, cComfortNoiseSize> Table = [] {
    std::array<int16_t, cComfortNoiseSize> T{};
    std::mt19937 Gen{std::random_device{}()};
    std::normal_distribution<double> N(0, RTPUnit::RTP_ComfortNoiseStd);
    // Clamped before rounding so that an extreme draw cannot overflow int16_t.
    for (auto& V : T) V = int16_t(std::lround(std::clamp(N(Gen), -32767.0, 32767.0)));
    return T;
  }();
  return Table;
}

std::string ConferenceProof(std::string_view CallID) {
  if (ConferenceSecret.empty()) return {};
  const std::string Raw = MD5Unit::HMAC_SHA256(ConferenceSecret, CallID);
  static const char* Hex = "0123456789abcdef";
  std::string R;
  // Each byte gives two digits, high half first: 0xA7 becomes "a7".
  for (const char C : Raw) {
    R += Hex[uint8_t(C) >> 4];
    R += Hex[uint8_t(C) & 15];
  }
  return R;
}

// Parses a comma-separated list of name=value items, such as "hash=..., action=merge, id=room7".
// Names ignore case, blanks around names and values are dropped, items without '=' are skipped,
// and a repeated name keeps its last value. The fields are reset before the empty check, so a slot
// that loses its descriptor also loses its old flags.
void ConferenceCacheConf(TRTPData& RTPInfo) {
  RTPInfo.IsConference = RTPInfo.IsBackground = RTPInfo.IsMergeCall = false;
  RTPInfo.ConfId.clear();
  if (RTPInfo.Conf.empty()) return;
  std::string Hash, Action;
  std::string_view Rest = RTPInfo.Conf;
  while (!Rest.empty()) {
    const size_t Comma = Rest.find(',');
    const std::string_view Item = Rest.substr(0, Comma);
    Rest = Comma == std::string_view::npos ? std::string_view() : Rest.substr(Comma + 1);
    // Splits at the first '=', so a value may itself contain that character.
    const size_t Eq = Item.find('=');
    if (Eq == std::string_view::npos) continue;
    const std::string Name = Lower(Trimmed(Item.substr(0, Eq)));
    const std::string Value = Trimmed(Item.substr(Eq + 1));
    if (Name == "hash") Hash = Value;
    else if (Name == "action") Action = Value;
    else if (Name == "id") RTPInfo.ConfId = Value;
  }
  const std::string Proof = ConferenceProof(RTPInfo.CallID);
  // The test for an empty proof is essential: with no secret set, an absent hash would compare
  // equal to the empty proof and turn the call into a conference call.
  RTPInfo.IsConference = !Proof.empty() && SameInConstantTime(Lower(Hash), Proof);
  RTPInfo.IsBackground = Action == "background";
  // A background call is mixed like a merge call; the flag merely keeps it out of the call count,
  // the call list and participant control.
  RTPInfo.IsMergeCall = Action == "merge" || RTPInfo.IsBackground;
}

// ---- TRTPCallParty ----

TRTPCallParty::TRTPCallParty() : JitterBuffer(std::make_unique<JitterBufferUnit::TJitterBuffer>(this)) {}

// The jitter buffer was given a pointer to this party, so it is destroyed first, while the other
// members still exist.
TRTPCallParty::~TRTPCallParty() {
  std::lock_guard Lock(CS);
  JitterBuffer.reset();
}

void TRTPCallParty::Put(int32_t RTPIndex_, std::string_view buff) {
  std::lock_guard Lock(CS);
  // Remembers the slot of the latest packet; SendStream finds the way back to the participant
  // through it.
  RTPIndex = RTPIndex_;
  JitterBuffer->Put(buff);
}

JitterBufferUnit::PPacket TRTPCallParty::Get(bool) {
  std::lock_guard Lock(CS);
  return JitterBuffer->Get(false);
}

// Takes no lock itself: the jitter buffer calls it, and Put and Get already hold CS around that
// buffer. Locking again on the same thread would deadlock.
void TRTPCallParty::DecodePacket(std::string_view buffer, int32_t Len, RTPUnit::TRTPPacket& Packet) {
  if (Len < 0 || size_t(Len) > buffer.size()) return;
  if (!RTPUnit::RTPData_In(buffer.substr(0, size_t(Len)), Packet.Info)) return;
  // Kept as the template for outgoing packets; SendStream replaces its sequence number, time stamp
  // and SSRC.
  Header = Packet.Info.Header;
  const uint8_t Type = Packet.Info.Header.Payload;
  if (Type != 0 && Type != 8) return;
  Codec.SetCodec(Type == 8 ? G711Codec::aLaw : G711Codec::uLaw);
  const int32_t N = std::min(Packet.Info.PayloadSize, RTPUnit::RTP_MaxSamples);
  int32_t OutLen = 0;
  // PayloadIndex counts from 1, hence the -1. OutLen is in bytes: 160 payload bytes decode to 320
  // bytes, which makes DataSize 160 samples.
  Codec.decode(reinterpret_cast<const uint8_t*>(buffer.data()) + Packet.Info.PayloadIndex - 1, N, Packet.Data, OutLen);
  Packet.DataSize = OutLen / 2;
}

// Takes the party lock and the relay lock in turn, never together. Packets arrive with RTPCS held
// and then lock the party, so waiting for RTPCS with CS held could deadlock.
void TRTPCallParty::SendStream(std::string_view Stream) {
  int32_t Index;
  {
    std::lock_guard Lock(CS);
    Index = RTPIndex;
  }
  std::string DestIP;
  uint16_t DestPort = 0;
  int Sock = -1;
  int32_t P = -1;
  {
    std::lock_guard Relay(RTPCS);
    if (Index < 0 || size_t(Index) >= RTPData.size() || !RTPData[size_t(Index)].PairSet) return;
    P = RTPData[size_t(Index)].Pair;
    if (P < 0 || size_t(P) >= RTPData.size()) return;
    const TRTPData& Pair = RTPData[size_t(P)];
    // The address is copied out so that sendto runs without the relay lock.
    DestIP = Pair.DestIP;
    DestPort = Pair.DestPort;
    Sock = Pair.DestSock;
  }
  std::string Packet;
  {
    std::lock_guard Lock(CS);
    // Counters advance before use, continuing from the last number sent. The sequence wraps at 16
    // bits: 65535 is followed by 65536, which is sent as 0. The time stamp grows by 160, the
    // samples in a frame. A frame dropped by the address check below has still used up its number.
    Seq += 1;
    TimeStamp += cConfFrame;
    Header.Sequence = uint16_t(Seq);
    Header.TimeStamp = TimeStamp;
    Header.SSRC = SSRC;
    Packet = RTPUnit::RTPHeader_Out(Header);
  }
  Packet.append(Stream);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(DestPort);
  if (Sock < 0 || DestPort == 0 || inet_pton(AF_INET, DestIP.c_str(), &To.sin_addr) != 1) return;
  if (::sendto(Sock, Packet.data(), Packet.size(), 0, reinterpret_cast<sockaddr*>(&To), sizeof To) > 0)
    CommandUnit::CountRTPPacket(false, int64_t(Packet.size()));
  std::lock_guard Relay(RTPCS);
  // The index is checked again because the lock was released during the send and the table may
  // have changed. A zero TimeStamp is left at zero.
  if (size_t(P) < RTPData.size() && RTPData[size_t(P)].TimeStamp != 0) RTPData[size_t(P)].TimeStamp = rtl::Now();
}

// ---- TRTPCall ----

TRTPCall::TRTPCall(std::string_view CallId_) : CallId(CallId_), Party(std::make_unique<TRTPCallParty>()) {}

bool TRTPCall::Queue(int32_t RTPIndex, std::string_view Buffer) {
  // A negative index turns into a huge size_t and fails the same bounds check.
  if (size_t(RTPIndex) >= RTPData.size() || RTPData[size_t(RTPIndex)].Caller) return false;
  Party->Put(RTPIndex, Buffer);
  return true;
}

// Called for each call in turn, matching or not. The result tells whether the property is known,
// not whether this participant matched.
bool TRTPCall::ManageMeetingParticipant(TMeetingParticipantProperty Property_, bool Value,
                                        std::string_view ParticipantId_, std::vector<std::string>& KillList) {
  const bool Match = ParticipantId == ParticipantId_;
  switch (Property_) {
    case mppMute:
      if (Match) Muted = Value;
      return true;
    case mppSpecialPermissions:
      if (Match) SpecialPermissions = Value;
      return true;
    case mppOnlySpeaker:
      // Ignores Value: the matching participant is unmuted and the others are muted, which works
      // because the conference passes the request to each of its non-background calls.
      Muted = !Match;
      return true;
    case mppKill:
      // Only collects the Call-ID; ending the call is left to whoever supplied KillList.
      if (Match) KillList.push_back(CallId);
      return true;
  }
  return false;
}

// ---- TRTPConference ----

TRTPConference::TRTPConference(std::string_view ConfID_, bool Temporary_) : ConfID(ConfID_), Temporary(Temporary_) {}

// A running mixing thread owns a reference to its conference, so Execute has returned, or never
// ran, by the time this is reached.
TRTPConference::~TRTPConference() { Terminated = true; }

// Without an id in the descriptor the Call-ID names the conference, which is then temporary and
// private to that call. The index is not checked here; callers must do that first.
std::string TRTPConference::GetConfID(int32_t RTPIndex, bool& Temporary_) {
  const TRTPData& D = RTPData[size_t(RTPIndex)];
  Temporary_ = D.ConfId.empty();
  return Temporary_ ? D.CallID : D.ConfId;
}

bool TRTPConference::IsMergeConf(int32_t RTPIndex, bool& IsBackground) {
  const TRTPData& D = RTPData[size_t(RTPIndex)];
  IsBackground = D.IsBackground;
  return D.IsMergeCall;
}

PRTPCall TRTPConference::FindCall(std::string_view CallId) {
  std::lock_guard Lock(CS);
  const auto It = ConfCalls.find(CallId);
  return It == ConfCalls.end() ? nullptr : It->second;
}

// Expects RTPCS to be held, since it keeps a reference into RTPData throughout. The call entry is
// created by its first packet.
void TRTPConference::Queue(int32_t RTPIndex, std::string_view Buffer) {
  if (size_t(RTPIndex) >= RTPData.size()) return;
  const TRTPData& Slot = RTPData[size_t(RTPIndex)];
  PRTPCall Call;
  bool New = false;
  try {
    std::lock_guard Lock(CS);
    auto& Entry = ConfCalls[Slot.CallID];
    if (!Entry) {
      Entry = std::make_shared<TRTPCall>(Slot.CallID);
      New = true;
    }
    Call = Entry;
  } catch (...) {
    LogException("Exception in TRTPConference.Queue");
    return;
  }
  if (New) {
    std::string From, FromName, PData;
    bool CanControl = false;
    GetCallOriginator(Slot.CallID, From, FromName, CanControl, &Call->ParticipantId, &PData);
    if (StructureUnit::MailServer.MeetingLogging == StructureUnit::ltExtended) {
      char Party[32];
      std::snprintf(Party, sizeof Party, "%" PRIXPTR, reinterpret_cast<uintptr_t>(Call->Party.get()));
      CommandUnit::DoLog(CommandUnit::ltMeeting, Slot.SourceIP,
                         "[" + ConfID + "] " + From + " (" + FromName + ") joined conference, Party=" + Party +
                             ", Port=" + std::to_string(Slot.SourcePort) + ", Data=" + PData,
                         StructureUnit::ltDebug);
    }
  }
  bool Background = false;
  const bool MergeCall = IsMergeConf(RTPIndex, Background);
  // Must come before Merged is set below: CheckRTPParams does nothing for a merged call, so this
  // is the last chance to take over the numbering of the stream the participant has been hearing.
  CheckRTPParams(MergeCall, *Call, RTPIndex, Buffer);
  if (MergeCall) {
    try {
      // CS also guards ThreadStarted, so a conference gets a single mixing thread. Packets from
      // the caller's slot are refused by the call and neither mark it merged nor start the thread.
      std::lock_guard Lock(CS);
      if (Call->Queue(RTPIndex, Buffer)) {
        Call->Merged = true;
        Call->Background = Background;
        if (!ThreadStarted) StartThread();
      }
    } catch (...) {
      LogException("Exception in TRTPConference.Queue.FmeggeCall");
    }
  } else if (Slot.DestSock >= 0) {
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(Slot.DestPort);
    if (inet_pton(AF_INET, Slot.DestIP.c_str(), &To.sin_addr) == 1 &&
        ::sendto(Slot.DestSock, Buffer.data(), Buffer.size(), 0, reinterpret_cast<sockaddr*>(&To), sizeof To) > 0)
      CommandUnit::CountRTPPacket(false, int64_t(Buffer.size()));
  }
}

// Keeps the participant's stream continuous when the mix replaces relayed audio. Until the merge,
// each caller-slot packet updates the party's SSRC, sequence and time stamp. If the last one had
// sequence 500 and time stamp 80000, the first mixed frame goes out with 501 and 80160.
void TRTPConference::CheckRTPParams(bool FCallMerge, TRTPCall& Call, int32_t RTPIndex, std::string_view Buffer) {
  // From here on SendStream owns the counters; overwriting them would make the sequence jump.
  if (Call.Merged) return;
  const TRTPData& Slot = RTPData[size_t(RTPIndex)];
  if (FCallMerge) {
    if (!RTPConferences || Temporary) return;
    std::lock_guard Registry(RTPConferences->CS);
    // A call that began without an id has its counters in the temporary conference named after its
    // Call-ID. When call c1 later moves to room7, they are fetched from conference c1.
    const auto It = RTPConferences->Conferences.find(Slot.CallID);
    if (It == RTPConferences->Conferences.end() || It->second.get() == this) return;
    TRTPConference& Temp = *It->second;
    std::lock_guard Lock(Temp.CS);
    // Marked makes the handover happen once per temporary conference.
    if (!Temp.Temporary || Temp.Marked) return;
    const auto C = Temp.ConfCalls.find(Slot.CallID);
    if (C == Temp.ConfCalls.end()) return;
    TRTPCallParty& From = *C->second->Party;
    // Copied through locals so that the two party locks are never held together.
    uint32_t S, Q, T;
    {
      std::lock_guard P(From.CS);
      S = From.SSRC, Q = From.Seq, T = From.TimeStamp;
    }
    std::lock_guard P(Call.Party->CS);
    Call.Party->SSRC = S, Call.Party->Seq = Q, Call.Party->TimeStamp = T;
    Temp.Marked = true;
  } else if (Slot.Caller) {
    RTPUnit::TRTPDataInfo Info;
    if (!RTPUnit::RTPData_In(Buffer, Info)) return;
    std::lock_guard P(Call.Party->CS);
    Call.Party->SSRC = Info.Header.SSRC;
    Call.Party->Seq = Info.Header.Sequence;
    Call.Party->TimeStamp = Info.Header.TimeStamp;
  }
}

// A mixing round already under way holds its own reference to the call, so erasing it here does
// not pull it from under that round.
bool TRTPConference::Release(std::string_view CallID) {
  bool Had;
  {
    std::lock_guard Lock(CS);
    Had = ConfCalls.erase(std::string(CallID)) > 0;
  }
  if (Had && StructureUnit::MailServer.MeetingLogging == StructureUnit::ltExtended) {
    std::string From, FromName;
    bool CanControl = false;
    GetCallOriginator(CallID, From, FromName, CanControl);
    CommandUnit::DoLog(CommandUnit::ltMeeting, "SYSTEM", "[" + ConfID + "] " + From + " (" + FromName + ") left conference",
                       StructureUnit::ltDebug);
  }
  return Had;
}

bool TRTPConference::IsEmpty() {
  std::lock_guard Lock(CS);
  return ConfCalls.empty();
}

int32_t TRTPConference::GetCallCount() {
  std::lock_guard Lock(CS);
  int32_t N = 0;
  // Adds 1 for each call that is not background: three calls with one in the background count as
  // 2.
  for (const auto& [Id, C] : ConfCalls) N += !C->Background;
  return N;
}

bool TRTPConference::HasSpecialPermissions(std::string_view CallId) {
  std::lock_guard Lock(CS);
  const auto It = ConfCalls.find(CallId);
  return It != ConfCalls.end() && It->second->SpecialPermissions;
}

// Returns false when there is no call outside the background. A participant id that matches nobody
// still gives true for a known property.
bool TRTPConference::ManageMeetingParticipant(std::string_view ParticipantId, TMeetingParticipantProperty Property_,
                                              bool Value, std::vector<std::string>& KillList) {
  std::lock_guard Lock(CS);
  bool Result = false;
  for (const auto& [Id, C] : ConfCalls)
    if (!C->Background) Result = C->ManageMeetingParticipant(Property_, Value, ParticipantId, KillList);
  return Result;
}

void TRTPConference::ManageMeetingRecordingInfo(std::string_view Data) {
  std::lock_guard Lock(CS);
  RecordingData = Data;
}

std::string TRTPConference::GetRecordingData() {
  std::lock_guard Lock(CS);
  return RecordingData;
}

void TRTPConference::GetCallOriginator(std::string_view CallId, std::string& From, std::string& FromName,
                                       bool& CanControl, std::string* pParticipantId, std::string* pParticipantData) {
  // Defaults are set first, so the outputs are defined even when the call table or the call is
  // absent.
  From = CallId;
  FromName.clear();
  CanControl = false;
  if (pParticipantId) pParticipantId->clear();
  if (pParticipantData) pParticipantData->clear();
  auto* Calls = SIPUnit::SIPCalls.load();
  const SIPUnit::TSIPCall* Call = Calls ? Calls->FindCall(CallId) : nullptr;
  if (!Call) return;
  From = Call->From;
  FromName = Call->FromName;
  CanControl = Call->CanControl;
  if (pParticipantId) *pParticipantId = Call->ParticipantId;
  if (pParticipantData) *pParticipantData = Call->ParticipantData;
}

std::string TRTPConference::GetCallList(std::string_view CallId, std::string_view Organizer) {
  std::lock_guard Lock(CS);
  std::string R;
  for (const auto& [Id, C] : ConfCalls) {
    if (C->Background) continue;
    std::string From, FromName, PId, PData;
    bool CanControl = false;
    GetCallOriginator(Id, From, FromName, CanControl, &PId, &PData);
    // Role 2 needs both control rights and the organizer's address; 1 stands for special
    // permissions, 0 for the rest. A caller with control but another address and no special
    // permissions gets 0.
    const int Role = CanControl && From == Organizer ? 2 : C->SpecialPermissions ? 1 : 0;
    std::string Line = "name=" + MimeUnit::URLEncode(FromName) + "&email=" + MimeUnit::URLEncode(From) +
                       "&participantid=" + MimeUnit::URLEncode(PId) + "&cancontrol=" + (CanControl ? "1" : "0") +
                       "&ismuted=" + (C->Muted ? "1" : "0") + "&haspermissions=" +
                       (C->SpecialPermissions ? "1" : "0") + "&role=" + std::to_string(Role) +
                       "&participantdata=" + MimeUnit::URLEncode(PData);
    if (!CallId.empty()) Line += Id == CallId ? "&iscaller=1" : "&iscaller=0";
    if (!R.empty()) R += "\r\n";
    R += Line;
  }
  return R;
}

// Adds up all frames once and subtracts each party's own, instead of summing the others anew for
// each listener. Samples 100, 200 and -50 total 250, so the three hear 150, 50 and 300. Packets
// and Parties must have the same length and order.
void TRTPConference::MergeData(const std::vector<JitterBufferUnit::PPacket>& Packets,
                               std::vector<std::array<int16_t, cConfFrame>>& Merge,
                               const std::vector<TRTPCallParty*>& Parties) {
  const size_t N = Packets.size();
  const bool Echo = StructureUnit::MailServer.JitterBufferDetectEcho;
  Merge.assign(N, {});
  // Kept in 32 bits and clipped only after the subtraction. With 30000 and 10000 the sum is 40000,
  // and the first party correctly hears 10000; clipping the sum first would leave 2767.
  std::array<int32_t, cConfFrame> Sum{};
  int32_t Real = 0;
  size_t LastReal = 0;
  for (size_t I = 0; I < N; ++I) {
    if (Packets[I]) {
      ++Real;
      LastReal = I;
      if (Echo && Parties[I]) Parties[I]->MarkVoice();
      const int32_t M = std::clamp<int32_t>(Packets[I]->DataSize, 0, cConfFrame);
      for (int32_t S = 0; S < M; ++S) Sum[size_t(S)] += Packets[I]->Data[S];
    } else if (Echo && Parties[I]) {
      Parties[I]->MarkSilence();
    }
  }
  const auto& Noise = GComfortNoise();
  for (size_t I = 0; I < N; ++I) {
    // With two or more frames everyone gets a mix. With one, its sender gets noise and the others
    // hear that sender; with none, all get noise.
    const bool Receives = Real >= 2 || (Real == 1 && I != LastReal);
    if (Echo && Parties[I]) {
      // Silence while someone else speaks is counted here in addition to the plain silence counted
      // in the first loop.
      if (!Packets[I] && Real >= 1) Parties[I]->MarkProperSilence();
      if (Real == 1 && I == LastReal) Parties[I]->MarkSingleSpeak();
    }
    auto& Out = Merge[I];
    if (Receives) {
      if (Packets[I]) {
        const int32_t M = std::clamp<int32_t>(Packets[I]->DataSize, 0, cConfFrame);
        for (int32_t S = 0; S < M; ++S) Out[size_t(S)] = Clip(Sum[size_t(S)] - Packets[I]->Data[S]);
      } else {
        for (int32_t S = 0; S < cConfFrame; ++S) Out[size_t(S)] = Clip(Sum[size_t(S)]);
      }
    } else {
      // A new random start for each party and round keeps the noise from repeating audibly.
      const uint32_t Start = NoiseStart();
      std::copy_n(Noise.begin() + Start, cConfFrame, Out.begin());
    }
  }
}

// Copies the merged calls under CS and then works without it. SendStream needs RTPCS, while Queue
// takes CS with RTPCS held, so keeping CS through the sends could deadlock. Calls, Packets,
// Parties and Merge share one index.
void TRTPConference::MergeAndSend() {
  std::vector<PRTPCall> Calls;
  {
    std::lock_guard Lock(CS);
    for (const auto& [Id, C] : ConfCalls)
      if (C->Merged) Calls.push_back(C);
  }
  if (Calls.empty()) {
    if (StructureUnit::MailServer.SIPLogging == StructureUnit::ltExtended)
      if (auto* L = SIPUnit::SIPRTPLogger.load())
        L->Put("Nothing to do in MergeAndSend for conference " + ConfID + "\r\n");
    return;
  }
  std::vector<JitterBufferUnit::PPacket> Packets;
  std::vector<TRTPCallParty*> Parties;
  for (const auto& C : Calls) {
    auto P = C->Party->Get();
    // The frame is taken first and then dropped, so a muted party's buffer keeps draining. The
    // party still receives the mix.
    if (C->Muted) P.reset();
    Packets.push_back(std::move(P));
    Parties.push_back(C->Party.get());
  }
  std::vector<std::array<int16_t, cConfFrame>> Merge;
  MergeData(Packets, Merge, Parties);
  for (size_t I = 0; I < Calls.size(); ++I) {
    uint8_t Out[cConfFrame];
    int32_t OutLen = 0;
    G711Codec::TG711Codec Codec;
    {
      std::lock_guard Lock(Parties[I]->CS);
      // Copied under the lock because incoming packets can switch the party's law; encoding then
      // runs unlocked, in the law the participant last used.
      Codec = Parties[I]->Codec;
    }
    // The input length is in bytes, hence 160 samples times 2.
    Codec.Encode(Merge[I].data(), cConfFrame * 2, Out, OutLen);
    if (OutLen > 0) Parties[I]->SendStream(std::string_view(reinterpret_cast<const char*>(Out), size_t(OutLen)));
  }
}

void TRTPConference::Stop() {
  {
    std::lock_guard Lock(WaitCS);
    // Set under WaitCS so that the change cannot slip in between the thread's check of the flag
    // and its going to sleep, which would lose the notification.
    Terminated = true;
  }
  WaitCV.notify_all();
}

// Expects CS to be held, as it is in Queue.
void TRTPConference::StartThread() {
  ThreadStarted = true;
  {
    std::lock_guard Lock(ThreadCountCS);
    // Counted before the thread exists, so Shutdown cannot see zero while one is still starting.
    ++ThreadCount;
  }
  // The thread keeps its conference alive and ends on its own once stopped,
  // so that a conference released under the relay lock never waits for a
  // mixing round that itself waits for that lock.
  std::thread([Self = shared_from_this()]() mutable {
    Self->Execute();
    // The conference may go with the last reference right here.
    Self.reset();
    // Notified under the lock: a waiter in Shutdown returns only after this
    // thread is done with the counter and its condition.
    std::lock_guard Lock(ThreadCountCS);
    --ThreadCount;
    ThreadCountCV.notify_all();
  }).detach();
}

// Runs rounds on a fixed schedule, in milliseconds since the start, so delays do not add up. If
// the round due at 0 takes 35 ms, the one due at 20 runs at once, and the one due at 40 follows
// after a wait of about 5 ms.
void TRTPConference::Execute() {
  using namespace std::chrono;
  const auto Start = steady_clock::now();
  int64_t Projected = 0, Current = 0;
  while (!Terminated) {
    const int64_t Now = duration_cast<milliseconds>(steady_clock::now() - Start).count();
    // Current never goes back: a wait that ends slightly early has already set it to the projected
    // time.
    Current = std::max(Now, Current);
    if (Projected > Current) {
      std::unique_lock Lock(WaitCS);
      // True means Stop was called, so the loop ends without another round; a plain timeout gives
      // false.
      if (WaitCV.wait_for(Lock, milliseconds(Projected - Current), [this] { return Terminated.load(); })) break;
      Current = Projected;
    }
    try {
      MergeAndSend();
    } catch (...) {
      LogException("MergeandSendException");
      return;
    }
    Projected += 20;
  }
}

// ---- TRTPConferences ----

TRTPConferences::~TRTPConferences() { Shutdown(); }

bool TRTPConferences::IsConference(int32_t RTPIndex) {
  return size_t(RTPIndex) < RTPData.size() && RTPData[size_t(RTPIndex)].IsConference;
}

void TRTPConferences::Queue(int32_t RTPIndex, std::string_view Buffer) {
  if (size_t(RTPIndex) >= RTPData.size()) return;
  try {
    PRTPConference Conf;
    {
      std::lock_guard Lock(CS);
      bool Temporary = false;
      const std::string Id = TRTPConference::GetConfID(RTPIndex, Temporary);
      auto& Entry = Conferences[Id];
      if (!Entry) Entry = std::make_shared<TRTPConference>(Id, Temporary);
      // The extra reference keeps the conference alive once the registry lock is gone.
      Conf = Entry;
    }
    // Called after the registry lock is released because CheckRTPParams locks that mutex itself
    // for a merge call.
    Conf->Queue(RTPIndex, Buffer);
  } catch (...) {
    LogException("Exception in TRTPConferences.Queue");
  }
}

void TRTPConferences::Release(int32_t RTPIndex) {
  if (size_t(RTPIndex) >= RTPData.size()) return;
  const std::string CallID = RTPData[size_t(RTPIndex)].CallID;
  // Holds the removed conferences until the registry lock is released, so their destruction does
  // not happen under it.
  std::vector<PRTPConference> Gone;
  {
    std::lock_guard Lock(CS);
    bool Temporary = false;
    const std::string Id = TRTPConference::GetConfID(RTPIndex, Temporary);
    auto ReleaseIn = [&](const std::string& Key) {
      const auto It = Conferences.find(Key);
      if (It == Conferences.end()) return;
      It->second->Release(CallID);
      if (It->second->IsEmpty()) {
        // Only signals the thread and does not wait: a round in progress may need RTPCS, which the
        // caller holds.
        It->second->Stop();
        Gone.push_back(It->second);
        Conferences.erase(It);
      }
    };
    const auto It = Conferences.find(Id);
    // A call that moved from its temporary conference to a named one may be in both, so c1 is
    // released from conference c1 as well as from room7. This comes first because releasing Id can
    // remove the named conference that the test looks up.
    if (It != Conferences.end() && !It->second->Temporary && Id != CallID) ReleaseIn(CallID);
    ReleaseIn(Id);
  }
}

void TRTPConferences::ManageMeetingRecordingInfo(std::string_view ConfId, std::string_view Data) {
  std::lock_guard Lock(CS);
  const auto It = Conferences.find(ConfId);
  if (It != Conferences.end()) It->second->ManageMeetingRecordingInfo(Data);
}

// The shared pointer stays valid even if the conference leaves the registry afterwards.
PRTPConference TRTPConferences::Find(std::string_view ConfId) {
  std::lock_guard Lock(CS);
  const auto It = Conferences.find(ConfId);
  return It == Conferences.end() ? nullptr : It->second;
}

// The threads are detached, so the shared counter takes the place of join. Clearing the map early
// is fine, as each running thread owns its conference. The registry lock is released before the
// wait, and false means threads were still running at the timeout.
bool TRTPConferences::Shutdown(int32_t TimeoutMs) {
  {
    std::lock_guard Lock(CS);
    for (auto& [Id, C] : Conferences) C->Stop();
    Conferences.clear();
  }
  std::unique_lock Lock(ThreadCountCS);
  return ThreadCountCV.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [] { return ThreadCount == 0; });
}

// The registry is made before the hooks that use it; a repeated call keeps the existing one.
void StartConferences() {
  if (!RTPConferences) RTPConferences = std::make_unique<TRTPConferences>();
  RTPConferenceCacheConf = [](TRTPData& Slot) { ConferenceCacheConf(Slot); };
  RTPConferenceQueue = [](int32_t Slot, const char* Buf, int32_t Len) {
    // Len is tested before the cast, which would turn a negative length into a huge size.
    if (RTPConferences && Len > 0) RTPConferences->Queue(Slot, std::string_view(Buf, size_t(Len)));
  };
  RTPConferenceRelease = [](int32_t Slot) {
    if (RTPConferences) RTPConferences->Release(Slot);
  };
}

// Hooks are cleared first so that later packets do not create conferences during the shutdown. The
// registry's destructor calls Shutdown once more, which returns at once when no thread is left.
void StopConferences() {
  RTPConferenceQueue = nullptr;
  RTPConferenceRelease = nullptr;
  RTPConferenceCacheConf = nullptr;
  if (RTPConferences) RTPConferences->Shutdown();
  RTPConferences.reset();
}

int32_t ConferenceThreadCount() {
  std::lock_guard Lock(ThreadCountCS);
  return ThreadCount;
}

}  // namespace SIPRTPProxy

namespace SIPUnit {
// Does nothing before StartConferences or after StopConferences, nor for a conference id that is
// not registered.
void RTP_ManageMeetingRecordingInfo(std::string_view ConfId, std::string_view Data) {
  if (SIPRTPProxy::RTPConferences) SIPRTPProxy::RTPConferences->ManageMeetingRecordingInfo(ConfId, Data);
}
}  // namespace SIPUnit
