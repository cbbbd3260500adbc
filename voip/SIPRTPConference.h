#pragma once
// SIPRTPConference: audio conferences in the RTP relay. Packets of a
// conference slot go to a conference object that buffers every participant
// in a jitter buffer, mixes 20 ms frames and sends each participant the sum
// of the others in G.711 (comfort noise when nobody else speaks). The
// conference also keeps the participant flags for meeting control and the
// recording hand-off text.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "voip/G711Codec.h"
#include "voip/JitterBufferUnit.h"
#include "voip/RTPUnit.h"
#include "voip/SIPRTPProxy.h"

namespace SIPRTPProxy {

/// Samples of one mixed frame (20 ms at 8 kHz).
inline constexpr int32_t cConfFrame = 160;
/// Samples of the comfort-noise table.
inline constexpr int32_t cComfortNoiseSize = 20000;

/// Gaussian noise, mean 0, deviation `RTP_ComfortNoiseStd`, rounded; filled
/// on first use.
const std::array<int16_t, cComfortNoiseSize>& GComfortNoise();

/// The secret under which the meeting service signs a conference
/// descriptor (HMAC-SHA256 of the Call-ID, lower-case hex). Empty: no call
/// is a conference call.
extern std::string ConferenceSecret;
/// The proof value for a Call-ID under `ConferenceSecret` (empty without one).
std::string ConferenceProof(std::string_view CallID);
/// Derives `IsConference`, `IsBackground`, `IsMergeCall` and `ConfId` of the
/// slot from its `Conf` descriptor (the relay's `TRTPData_CacheConf` calls
/// it through `RTPConferenceCacheConf` once `StartConferences` has run).
void ConferenceCacheConf(TRTPData& RTPInfo);

enum TMeetingParticipantProperty : uint8_t {
  mppMute = 0,
  mppSpecialPermissions = 1,
  mppOnlySpeaker = 2,
  mppKill = 3
};

/// A participant: its jitter buffer, the law it speaks, the stream it is sent.
class TRTPCallParty {
 public:
  TRTPCallParty();
  ~TRTPCallParty();
  TRTPCallParty(const TRTPCallParty&) = delete;
  TRTPCallParty& operator=(const TRTPCallParty&) = delete;

  /// A packet of the participant arrived on slot RTPIndex.
  void Put(int32_t RTPIndex, std::string_view buff);
  /// The next 20 ms frame, or null (nothing to play, silence).
  JitterBufferUnit::PPacket Get(bool Peek = false);
  /// Called by the jitter buffer: `Header` := the packet's header; PCMU (0)
  /// and PCMA (8) payloads (at most `RTP_MaxSamples` bytes) are decoded into
  /// Packet with `Codec` set to their law; other types decode nothing.
  void DecodePacket(std::string_view buffer, int32_t Len, RTPUnit::TRTPPacket& Packet);
  /// Sends the encoded frame Stream to the participant (only once its slot
  /// has latched), with the next sequence number and time stamp.
  void SendStream(std::string_view Stream);
  void MarkSilence() { ++SilenceStat; }
  void MarkVoice() { ++VoiceStat; }
  void MarkProperSilence() { ++ProperSilenceStat; }
  void MarkSingleSpeak() { ++SingleSpeakStat; }
  void ClearStatistics() { SilenceStat = VoiceStat = ProperSilenceStat = SingleSpeakStat = 0; }

  std::mutex CS;  ///< guards the jitter buffer, Header, Codec and the stream counters
  int32_t RTPIndex = -1;
  RTPUnit::TRTPHeader Header;
  std::unique_ptr<JitterBufferUnit::TJitterBuffer> JitterBuffer;
  G711Codec::TG711Codec Codec;
  uint32_t SSRC = 0, Seq = 0, TimeStamp = 0;
  std::atomic<int64_t> SilenceStat{0}, VoiceStat{0}, ProperSilenceStat{0}, SingleSpeakStat{0};
};

/// One call of a conference.
class TRTPCall {
 public:
  explicit TRTPCall(std::string_view CallId_);
  /// False for a packet of the caller's slot (the participant hears the mix
  /// instead); any other goes to the party.
  bool Queue(int32_t RTPIndex, std::string_view Buffer);
  bool ManageMeetingParticipant(TMeetingParticipantProperty Property_, bool Value, std::string_view ParticipantId_,
                                std::vector<std::string>& KillList);

  std::string CallId;
  std::unique_ptr<TRTPCallParty> Party;
  std::atomic<bool> Merged{false}, Background{false}, Muted{false}, SpecialPermissions{false};
  std::string ParticipantId;
};
using PRTPCall = std::shared_ptr<TRTPCall>;

class TRTPConference : public std::enable_shared_from_this<TRTPConference> {
 public:
  explicit TRTPConference(std::string_view ConfID_, bool Temporary_ = false);
  ~TRTPConference();

  void Queue(int32_t RTPIndex, std::string_view Buffer);
  /// Drops the call; true when it was there.
  bool Release(std::string_view CallID);
  /// One mixing round: a frame of every merged call, mixed, encoded, sent.
  void MergeAndSend();
  /// Mixes the frames (null: nothing from that party) into Merge, one
  /// 160-sample frame per party: the sum of the others clipped to
  /// -32767..32767, comfort noise for whom nobody else speaks.
  static void MergeData(const std::vector<JitterBufferUnit::PPacket>& Packets,
                        std::vector<std::array<int16_t, cConfFrame>>& Merge,
                        const std::vector<TRTPCallParty*>& Parties);
  void CheckRTPParams(bool FCallMerge, TRTPCall& Call, int32_t RTPIndex, std::string_view Buffer);
  bool IsEmpty();
  int32_t GetCallCount();
  bool HasSpecialPermissions(std::string_view CallId);
  bool ManageMeetingParticipant(std::string_view ParticipantId, TMeetingParticipantProperty Property_, bool Value,
                                std::vector<std::string>& KillList);
  void ManageMeetingRecordingInfo(std::string_view Data);
  std::string GetRecordingData();
  /// From the call table: From, FromName, CanControl, ParticipantId and
  /// ParticipantData of the call (the last two where asked for). Unknown
  /// call: From := CallId, the others empty or false.
  static void GetCallOriginator(std::string_view CallId, std::string& From, std::string& FromName, bool& CanControl,
                                std::string* pParticipantId = nullptr, std::string* pParticipantData = nullptr);
  /// One line per call that is not background, joined by CR LF (name,
  /// email, participantid, cancontrol, ismuted, haspermissions, role,
  /// participantdata, and with CallId "&iscaller=").
  std::string GetCallList(std::string_view CallId, std::string_view Organizer);
  PRTPCall FindCall(std::string_view CallId);
  /// Stops the mixing thread (it ends on its own at its next round).
  void Stop();

  static std::string GetConfID(int32_t RTPIndex, bool& Temporary);
  static bool IsMergeConf(int32_t RTPIndex, bool& IsBackground);

  std::mutex CS;
  std::string ConfID;
  bool Temporary = false;
  bool Marked = false;
  std::map<std::string, PRTPCall, std::less<>> ConfCalls;
  std::string RecordingData;

 private:
  void StartThread();
  void Execute();
  bool ThreadStarted = false;
  std::atomic<bool> Terminated{false};
  std::mutex WaitCS;
  std::condition_variable WaitCV;
};
using PRTPConference = std::shared_ptr<TRTPConference>;

/// The registry of conferences, one per process (`RTPConferences`).
class TRTPConferences {
 public:
  ~TRTPConferences();
  static bool IsConference(int32_t RTPIndex);
  /// A packet arrived on a conference slot; the caller holds `RTPCS`.
  void Queue(int32_t RTPIndex, std::string_view Buffer);
  /// The slot is being removed; the caller holds `RTPCS`.
  void Release(int32_t RTPIndex);
  void ManageMeetingRecordingInfo(std::string_view ConfId, std::string_view Data);
  PRTPConference Find(std::string_view ConfId);
  /// Stops every conference and waits (up to Timeout ms) for the mixing
  /// threads to end. True when all ended.
  bool Shutdown(int32_t TimeoutMs = 5000);

  std::mutex CS;
  std::map<std::string, PRTPConference, std::less<>> Conferences;
};

extern std::unique_ptr<TRTPConferences> RTPConferences;

/// Mixing threads running now.
int32_t ConferenceThreadCount();

/// Makes the registry and hands the relay its conference hooks.
void StartConferences();
/// Stops the mixing threads (bounded wait) and frees the registry.
void StopConferences();

}  // namespace SIPRTPProxy

namespace SIPUnit {
/// A meeting's recording starts (Data ",recordingdata=" and the URL-encoded
/// data) or stops (empty Data).
void RTP_ManageMeetingRecordingInfo(std::string_view ConfId, std::string_view Data);
}  // namespace SIPUnit
