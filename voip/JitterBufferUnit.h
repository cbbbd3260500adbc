#pragma once
// JitterBufferUnit: the jitter buffer of one conference participant. The
// relay thread puts the participant's RTP packets in as they arrive; the
// mixer takes one frame of 160 samples (20 ms at 8 kHz) every 20 ms. The
// buffer reorders within a window of 24 sequence numbers (ordered across the
// 16-bit wrap as RFC 3550 A.1 does), keeps 4 packets in reserve before it
// plays, drops late and duplicate packets, compresses when a packet comes
// too far ahead, keeps far-away packets in a side store from which it
// resynchronises when it runs dry, removes buffered silence, and evens out
// the volume of quiet and loud speakers. Not thread-safe: the owning
// party's lock serialises `Put` and `Get`.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Components/Lib/NumbersFixedHeap.h"
#include "voip/RTPUnit.h"

namespace SIPRTPProxy {
class TRTPCallParty;
}

namespace JitterBufferUnit {

inline constexpr int32_t cInitialMinPacketsToAnalyze = 300;
inline constexpr int32_t cMinPacketsToAnalyze = 1800;
inline constexpr int32_t cOutlierCount = 5;
inline constexpr double cReferenceEnergy = 5797;
inline constexpr double cMaxAmplification = 4;
inline constexpr double cMinAmplification = 0.4;
inline constexpr int32_t cMaxOverDrivenCount = 4;
/// Slots of the cyclic buffer and of the store.
inline constexpr uint32_t cBufferCapacity = 24;
/// Buffered silence is removed down to this many packets.
inline constexpr uint32_t cSilenceKeep = 12;
/// Packets buffered before play-out starts.
inline constexpr uint32_t cMinBuffered = 4;
/// Samples of one output frame.
inline constexpr int32_t cFrameSamples = 160;
/// A packet this far ahead of the window's start goes to the store.
inline constexpr int32_t cFutureDistance = 36;
/// A packet up to this far behind the window's start is late; further
/// behind it goes to the store.
inline constexpr int32_t cLateDistance = 192;

using PPacket = std::unique_ptr<RTPUnit::TRTPPacket>;

/// Signed distance from sequence number B to A across the 16-bit wrap.
inline int32_t SeqDiff(uint16_t A, uint16_t B) { return int16_t(uint16_t(A - B)); }

/// A ring of packet slots; a slot may be empty for a packet not received.
class TCyclicBuffer {
 public:
  explicit TCyclicBuffer(uint32_t Capacity_);
  /// Puts Packet into slot I (from the first), replacing (freeing) a packet
  /// already there; count grows to I + 1. False (Packet kept by the caller)
  /// when I >= capacity or Packet is null.
  bool AddIth(uint32_t I, PPacket& Packet);
  /// `AddIth` at the packet's distance from `GetMinSequence` (0 when empty);
  /// false for a packet below the minimum or beyond the window.
  bool AddPacket(PPacket& Packet);
  /// Slot I, null when empty or I >= count.
  RTPUnit::TRTPPacket* GetIth(uint32_t I) const;
  RTPUnit::TRTPPacket* GetLast() const;
  /// Removes the first slot and hands its contents (maybe null) over.
  PPacket PopFirst();
  bool Empty() const { return FCount == 0; }
  uint32_t GetCount() const { return FCount; }
  /// The sequence number of the first slot, from the last packet; 0 when
  /// empty or the last counted slot is empty.
  uint16_t GetMinSequence() const;
  /// Removes up to MaxFlush empty slots, keeping the order of the rest;
  /// returns the number removed.
  uint32_t FlushNilPackets(uint32_t MaxFlush);
  /// `Clear`, then the first number packets of buffer into slots 0, 1, ...
  void Fill(std::array<PPacket, cBufferCapacity>& buffer, uint32_t number);
  /// Frees every packet; count and first index 0.
  void Clear();

 private:
  PPacket& Slot(uint32_t I) { return FPackets[(FFirstIndex + I) % FCapacity]; }
  const PPacket& Slot(uint32_t I) const { return FPackets[(FFirstIndex + I) % FCapacity]; }

  std::array<PPacket, cBufferCapacity> FPackets;
  uint32_t FCapacity;
  uint32_t FCount = 0;
  uint32_t FFirstIndex = 0;
};

class TJitterBuffer;

/// Side store of packets outside the buffer's window.
class TJitterStorage {
 public:
  explicit TJitterStorage(TJitterBuffer* Buffer) : ParentBuffer(Buffer) {}
  bool IsEmpty() const { return Count == 0; }
  /// Stores packet; a store holding packets of the other direction
  /// (future: ahead of the window) drops them first; a full store drops its
  /// oldest.
  void Add(PPacket packet, bool future);
  /// Resynchronisation: the largest cluster of stored packets that fits the
  /// window (the lowest on ties) refills the buffer; the rest are freed.
  void Get();

  TJitterBuffer* ParentBuffer;
  std::array<PPacket, cBufferCapacity> Packets;
  uint16_t FirstIndex = 0;
  uint16_t FreeIndex = 0;
  uint16_t Count = 0;
  bool FuturePackets = true;
  uint32_t Dropped = 0;
  uint32_t Added = 0;

 private:
  void DropStored(PPacket& Packet);
};

/// Automatic gain from the robust peak level of voice packets.
class TJitterIntensityAnalyzer {
 public:
  explicit TJitterIntensityAnalyzer(TJitterBuffer* ParentBuffer_);
  void AnalyzePacket(const RTPUnit::TRTPPacket& Packet);
  void ProcessResult(double Val);
  void AmplifyIfNeeded(RTPUnit::TRTPPacket& Packet);
  /// `Amplification` when applied, else 1.0.
  double GetAmplification() const { return AmplificationNeeded ? Amplification : 1.0; }
  void LogMessage(std::string_view Mess);

  int32_t ProcessedPacketCount = 0;
  bool AmplificationNeeded = false;
  double Amplification = 1.0;
  Numbers::TFixedHeap<double> FixedHeap;
  bool Initial = true;
  int32_t OverDrivenCount = 0;
  TJitterBuffer* ParentBuffer;
};

class TJitterBuffer {
 public:
  /// Party decodes the packets and names the buffer in log lines (may be
  /// null: nothing is decoded). Settings from the configuration record.
  explicit TJitterBuffer(SIPRTPProxy::TRTPCallParty* Party);
  /// Writes the final statistics (unless SIP logging is off).
  virtual ~TJitterBuffer();
  TJitterBuffer(const TJitterBuffer&) = delete;
  TJitterBuffer& operator=(const TJitterBuffer&) = delete;

  /// Takes one received RTP packet (header included); copies what it keeps.
  void Put(std::string_view buffer);
  /// One frame of exactly 160 samples, owned by the caller; null when there
  /// is nothing to play or the frame is silence.
  PPacket Get(bool peek = false);

  /// To the RT logger (when there is one): time, " RTP <<< Party: ", the
  /// party's identity in hex, " ", msg, CR LF.
  virtual void LogMessage(std::string_view msg);
  void LogStatus(std::string_view Msg);
  void Fill(std::array<PPacket, cBufferCapacity>& buffer, uint32_t number);
  /// The final statistics text.
  std::string FinalStatistics() const;
  bool Extended() const;

  bool SilenceDetection = true;
  RTPUnit::TSilenceState LastSilenceState = RTPUnit::ssUnknown;
  std::unique_ptr<TJitterIntensityAnalyzer> IntensityAnalyzer;
  SIPRTPProxy::TRTPCallParty* ParentParty;
  TJitterStorage Storage;
  TCyclicBuffer FPackets;
  bool KeepMin = true;
  int32_t PacketSize = cFrameSamples;
  int32_t Position = 0;
  uint32_t Received = 0, Dummy = 0, Unsupported = 0, Late = 0, Dropped = 0, Added = 0, Sent = 0, BufferEmpty = 0;
  /// Packets refused because their payload holds more samples than a
  /// packet can (`RTPUnit::RTP_MaxSamples`).
  uint32_t Oversized = 0;

 private:
  /// The first buffered packet (null: missing or nothing to play). Unless
  /// peek it is removed and handed over in Taken.
  RTPUnit::TRTPPacket* GetInternal(bool peek, bool IncreaseSent, PPacket& Taken);
  RTPUnit::TSilenceState GetFutureSilenceState(uint32_t Num);
  void DropFirstPacket();
  void DropPackets();
  void CheckIfEmptyPackets();
  void DecodePacket(std::string_view buffer, RTPUnit::TRTPPacket& Packet);
  void Analyze(RTPUnit::TRTPPacket& Packet);
};

}  // namespace JitterBufferUnit
