/*
 * Reorders incoming RTP voice packets and hands them out as frames of fixed length. Put checks a
 * packet and places it by its distance from the buffer's lowest sequence: into the cyclic buffer,
 * into a side storage for sequences far off, or away. Get cuts frames out of the first packets
 * through GetInternal, which refills the buffer from the storage once it has run empty. Silence
 * and volume are judged as packets are decoded, and the gain is applied to the finished frame.
 * KeepMin, Position and PacketSize carry state between calls; no lock is taken here, so calls on
 * one buffer must not overlap.
 */
#include "voip/JitterBufferUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "core/StructureUnit.h"
#include "voip/DebugUnitTiming.h"
#include "voip/SIPRTPConference.h"

namespace JitterBufferUnit {

using RTPUnit::TRTPPacket;
using RTPUnit::TSilenceState;

// ---- TCyclicBuffer --------------------------------------------------------------

TCyclicBuffer::TCyclicBuffer(uint32_t Capacity_) : FCapacity(std::clamp<uint32_t>(Capacity_, 1, cBufferCapacity)) {}

bool TCyclicBuffer::AddIth(uint32_t I, PPacket& Packet) {
  if (I >= FCapacity || !Packet) return false;
  if (FCount == 0) FFirstIndex = 0;
  Slot(I) = std::move(Packet);  // a duplicate is freed here
  if (I >= FCount) FCount = I + 1;
  return true;
}

uint16_t TCyclicBuffer::GetMinSequence() const {
  if (FCount == 0) return 0;
  const TRTPPacket* Last = GetLast();
  if (!Last) return 0;
  // Counted back from the last slot, because the first may be a gap. Last 105 with 6 slots gives
  // 100; last 2 with 5 slots gives 65534, across the wrap.
  return uint16_t(Last->Info.Header.Sequence - FCount + 1);
}

bool TCyclicBuffer::AddPacket(PPacket& Packet) {
  if (!Packet) return false;
  // The distance is taken modulo 2^16, so the window runs on across the
  // wrap; a packet below the minimum lands far beyond the window.
  const uint32_t Pos = Empty() ? 0 : uint16_t(Packet->Info.Header.Sequence - GetMinSequence());
  return AddIth(Pos, Packet);
}

TRTPPacket* TCyclicBuffer::GetIth(uint32_t I) const { return I < FCount ? Slot(I).get() : nullptr; }

TRTPPacket* TCyclicBuffer::GetLast() const { return FCount ? Slot(FCount - 1).get() : nullptr; }

// Null also comes back for a gap, which is used up like a packet.
PPacket TCyclicBuffer::PopFirst() {
  if (FCount == 0) return nullptr;
  PPacket R = std::move(Slot(0));
  --FCount;
  FFirstIndex = FCount == 0 ? 0 : (FFirstIndex + 1) % FCapacity;
  return R;
}

// Closes up to MaxFlush gaps, oldest first, and keeps the order of the rest. The minimum is then
// counted back from the last packet: 100, gap, 102 becomes two slots with minimum 101, and 103
// still lands right behind 102.
uint32_t TCyclicBuffer::FlushNilPackets(uint32_t MaxFlush) {
  std::vector<PPacket> Kept;
  uint32_t Removed = 0;
  for (uint32_t I = 0; I < FCount; ++I) {
    PPacket& S = Slot(I);
    if (!S && Removed < MaxFlush) {
      ++Removed;
      continue;
    }
    Kept.push_back(std::move(S));
  }
  for (auto& S : FPackets) S.reset();
  FFirstIndex = 0;
  FCount = uint32_t(Kept.size());
  for (uint32_t I = 0; I < FCount; ++I) FPackets[I] = std::move(Kept[I]);
  return Removed;
}

void TCyclicBuffer::Fill(std::array<PPacket, cBufferCapacity>& buffer, uint32_t number) {
  Clear();
  for (uint32_t I = 0; I < std::min<uint32_t>(number, cBufferCapacity); ++I) AddIth(I, buffer[I]);
}

void TCyclicBuffer::Clear() {
  for (auto& S : FPackets) S.reset();
  FCount = 0;
  FFirstIndex = 0;
}

// ---- TJitterStorage -------------------------------------------------------------

void TJitterStorage::DropStored(PPacket& Packet) {
  if (!Packet) return;
  ++Dropped;
  if (ParentBuffer->Extended())
    ParentBuffer->LogMessage("Storage dropped packet sequence: " + std::to_string(Packet->Info.Header.Sequence));
  Packet.reset();
}

void TJitterStorage::Add(PPacket packet, bool future) {
  if (!packet) return;
  const uint16_t Seq = packet->Info.Header.Sequence;
  if (ParentBuffer->Extended()) ParentBuffer->LogStatus("Adding packet " + std::to_string(Seq) + " to storage");
  // The first packet decides whether the storage holds packets ahead of the buffer or behind it; a
  // packet of the other kind empties it first, so the two are not mixed.
  if (Count == 0) {
    FuturePackets = future;
  } else if (FuturePackets != future) {
    for (uint16_t I = 0; I < Count; ++I) DropStored(Packets[(FirstIndex + I) % cBufferCapacity]);
    Count = 0;
    FirstIndex = FreeIndex = 0;
    FuturePackets = future;
  }
  if (Count == cBufferCapacity) {
    // When full, FirstIndex and FreeIndex are the same slot, so the oldest packet is released to
    // make room and the count stays.
    DropStored(Packets[FirstIndex]);
    FirstIndex = uint16_t((FirstIndex + 1) % cBufferCapacity);
  } else {
    ++Count;
  }
  Packets[FreeIndex] = std::move(packet);
  FreeIndex = uint16_t((FreeIndex + 1) % cBufferCapacity);
  ++Added;
  if (ParentBuffer->Extended()) ParentBuffer->LogMessage("Storage added packet sequence: " + std::to_string(Seq));
}

void TJitterStorage::Get() {
  if (Count == 0) return;
  std::vector<PPacket> All;
  for (uint16_t I = 0; I < Count; ++I) {
    PPacket& P = Packets[(FirstIndex + I) % cBufferCapacity];
    if (P) All.push_back(std::move(P));
  }
  for (auto& P : Packets) P.reset();
  Count = 0;
  FirstIndex = FreeIndex = 0;
  if (All.empty()) return;
  // Ordered across the wrap, relative to the oldest stored packet.
  const uint16_t Ref = All.front()->Info.Header.Sequence;
  std::stable_sort(All.begin(), All.end(), [Ref](const PPacket& A, const PPacket& B) {
    return SeqDiff(A->Info.Header.Sequence, Ref) < SeqDiff(B->Info.Header.Sequence, Ref);
  });
  // Clusters: each starts at the lowest packet not yet taken and holds the
  // following packets less than the window's width above it.
  size_t BestStart = 0, BestLen = 0;
  for (size_t Start = 0; Start < All.size();) {
    size_t End = Start + 1;
    while (End < All.size() &&
           SeqDiff(All[End]->Info.Header.Sequence, All[Start]->Info.Header.Sequence) < int32_t(cBufferCapacity))
      ++End;
    // The strict comparison keeps the earlier cluster on a tie. With a capacity from 3 to 490, the
    // sequences 10, 11, 12 and 500 form clusters of three and one, and the first goes to the
    // buffer.
    if (End - Start > BestLen) {
      BestStart = Start;
      BestLen = End - Start;
    }
    Start = End;
  }
  std::array<PPacket, cBufferCapacity> Chosen;
  // Duplicates can make a cluster longer than the buffer, hence the second bound. Packets not
  // chosen are freed with All.
  for (size_t I = 0; I < BestLen && I < cBufferCapacity; ++I) Chosen[I] = std::move(All[BestStart + I]);
  ParentBuffer->Fill(Chosen, uint32_t(std::min<size_t>(BestLen, cBufferCapacity)));
}

// ---- TJitterIntensityAnalyzer ---------------------------------------------------

TJitterIntensityAnalyzer::TJitterIntensityAnalyzer(TJitterBuffer* ParentBuffer_)
    : FixedHeap(cOutlierCount, 0.0, Numbers::ExtendedComparator), ParentBuffer(ParentBuffer_) {}

void TJitterIntensityAnalyzer::LogMessage(std::string_view Mess) { ParentBuffer->LogMessage(Mess); }

// Only voice packets count, so pauses do not pull the measured level down. The first round has a
// packet count of its own.
void TJitterIntensityAnalyzer::AnalyzePacket(const TRTPPacket& Packet) {
  if (Packet.SilenceState != RTPUnit::ssVoice) return;
  ++ProcessedPacketCount;
  FixedHeap.Add(Packet.Energy);
  if (ProcessedPacketCount >= (Initial ? cInitialMinPacketsToAnalyze : cMinPacketsToAnalyze)) {
    ProcessResult(std::sqrt(FixedHeap.GetFirst()));
    ProcessedPacketCount = 0;
    FixedHeap.Clear();
    Initial = false;
  }
}

void TJitterIntensityAnalyzer::ProcessResult(double Val) {
  OverDrivenCount = 0;
  if (!(Val > 0)) {
    AmplificationNeeded = false;
    return;
  }
  const double Suggested = cReferenceEnergy / Val;
  if (ParentBuffer->Extended()) {
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%f", Suggested);
    LogMessage(std::string("Suggested amplification =") + Buf);
  }
  // Between 0.8 and 1.1 the volume is left alone; outside that band the suggestion is applied,
  // held within the two limits.
  if (Suggested > 1.1) {
    Amplification = std::min(Suggested, cMaxAmplification);
    AmplificationNeeded = true;
  } else if (Suggested < 0.8) {
    Amplification = std::max(Suggested, cMinAmplification);
    AmplificationNeeded = true;
  } else {
    AmplificationNeeded = false;
  }
}

void TJitterIntensityAnalyzer::AmplifyIfNeeded(TRTPPacket& Packet) {
  if (!AmplificationNeeded) return;
  const int32_t N = std::min(std::max(Packet.DataSize, 0), cFrameSamples);
  for (int32_t I = 0; I < N; ++I) {
    double V = std::nearbyint(Packet.Data[I] * Amplification);  // halves to even
    if (V > 32767) {
      V = 32767;
      ++OverDrivenCount;
    } else if (V < -32767) {
      V = -32767;
      ++OverDrivenCount;
    }
    Packet.Data[I] = int16_t(V);
    if (OverDrivenCount >= cMaxOverDrivenCount) {
      // Halves the distance to 1, so 3 becomes 2 and then 1.5; the rest of the frame already uses
      // the new gain. The count runs on across frames until ProcessResult or this step clears it.
      Amplification = (Amplification + 1) / 2;
      OverDrivenCount = 0;
      if (ParentBuffer->Extended()) {
        char Buf[96];
        std::snprintf(Buf, sizeof Buf, "Amplification decreases to %f doe to high number of overdriven packets",
                      Amplification);
        LogMessage(Buf);
      }
    }
  }
}

// ---- TJitterBuffer --------------------------------------------------------------

TJitterBuffer::TJitterBuffer(SIPRTPProxy::TRTPCallParty* Party)
    : ParentParty(Party), Storage(this), FPackets(cBufferCapacity) {
  SilenceDetection = !StructureUnit::MailServer.JitterBufferDontDetectSilence;
  if (!StructureUnit::MailServer.JitterBufferDontNormalizeVolume)
    IntensityAnalyzer = std::make_unique<TJitterIntensityAnalyzer>(this);
}

TJitterBuffer::~TJitterBuffer() {
  // Building the text can throw, and an exception must not leave a destructor.
  try {
    if (StructureUnit::MailServer.SIPLogging != StructureUnit::ltNo) LogMessage(FinalStatistics());
  } catch (...) {
  }
}

bool TJitterBuffer::Extended() const { return StructureUnit::MailServer.SIPLogging == StructureUnit::ltExtended; }

std::string TJitterBuffer::FinalStatistics() const {
  auto Line = [](const char* Label, uint32_t Value) {
    std::string S = Label;
    S.resize(24, ' ');
    return S + std::to_string(Value);
  };
  const char* Rule = " ------------------------------";
  return std::string("RTP <<< Final statistics:") + "\r\n" + Line(" Received packets:", Received) + "\r\n" + Rule +
         "\r\n" + Line(" Dummy version:", Dummy) + "\r\n" + Line(" Unsupported codec:", Unsupported) + "\r\n" +
         Line(" Late packets:", Late) + "\r\n" + Line(" Dropped (buffer):", Dropped) + "\r\n" +
         Line(" Dropped (storage):", Storage.Dropped) + "\r\n" + Line(" Added (buffer):", Added) + "\r\n" +
         Line(" Added (storage):", Storage.Added) + "\r\n" + Line(" Buffer empty:", BufferEmpty) + "\r\n" +
         Line(" Oversized packets:", Oversized) + "\r\n" + Rule + "\r\n" + Line(" Sent packets:", Sent);
}

void TJitterBuffer::LogMessage(std::string_view msg) {
  DebugUnit::TRTLogger* Logger = SIPUnit::SIPRTPLogger.load();
  if (!Logger) return;
  char Hex[2 * sizeof(uintptr_t) + 2];
  std::snprintf(Hex, sizeof Hex, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ParentParty)));
  std::string Id = Hex;
  if (Id.size() % 2) Id.insert(0, "0");
  Logger->Debug(DebugUnit::RTLogTime() + " RTP <<< Party: " + Id + " " + std::string(msg) + "\r\n");
}

void TJitterBuffer::LogStatus(std::string_view Msg) {
  std::string Slots;
  for (uint32_t I = 0; I < cBufferCapacity; ++I) {
    if (I) Slots += ",";
    const TRTPPacket* P = FPackets.GetIth(I);
    Slots += P ? std::to_string(P->Info.Header.Sequence) : "N";
  }
  LogMessage(std::string(Msg) + " status:(" + Slots + "), sent=" + std::to_string(Sent) +
             ", received=" + std::to_string(Received));
}

void TJitterBuffer::Fill(std::array<PPacket, cBufferCapacity>& buffer, uint32_t number) {
  FPackets.Fill(buffer, number);
  if (Extended()) LogStatus("Buffer filled from storage:");
}

void TJitterBuffer::Analyze(TRTPPacket& Packet) {
  if (!SilenceDetection) return;
  if (IntensityAnalyzer) {
    // Detection comes first, because AnalyzePacket looks only at packets already marked as voice.
    Packet.DetectSilence(IntensityAnalyzer->GetAmplification());
    IntensityAnalyzer->AnalyzePacket(Packet);
  } else {
    Packet.DetectSilence(1.0);
  }
}

void TJitterBuffer::DecodePacket(std::string_view buffer, TRTPPacket& Packet) {
  if (ParentParty) ParentParty->DecodePacket(buffer, int32_t(buffer.size()), Packet);
  Analyze(Packet);
  // An empty packet leaves the size as it was; Get divides by PacketSize, so it must not become
  // zero.
  if (Packet.DataSize > 0) PacketSize = Packet.DataSize;
}

void TJitterBuffer::Put(std::string_view buffer) {
  ++Received;
  auto P = std::make_unique<TRTPPacket>();
  if (!RTPUnit::RTPData_In(buffer, P->Info) || P->Info.Header.Version == 0) {
    ++Dummy;
    return;
  }
  if (P->Info.Header.Payload != 0 && P->Info.Header.Payload != 8) {
    ++Unsupported;
    return;
  }
  // A packet holds at most RTP_MaxSamples samples (one byte each in G.711).
  if (P->Info.PayloadSize > RTPUnit::RTP_MaxSamples) {
    ++Oversized;
    return;
  }
  auto AddToBuffer = [this](PPacket& Packet) {
    if (FPackets.AddPacket(Packet))
      ++Added;
    else
      ++Dropped;  // the packet is freed with Packet
  };
  if (FPackets.Empty()) {
    DecodePacket(buffer, *P);
    AddToBuffer(P);
    return;
  }
  const uint16_t S = P->Info.Header.Sequence;
  const int32_t D = SeqDiff(S, FPackets.GetMinSequence());
  // Once something is in the storage, new packets go there too until the buffer has run empty and
  // taken it over. KeepMin is cleared so that GetInternal plays out the last few packets instead
  // of holding them back, which would keep the storage from being read.
  if (!Storage.IsEmpty()) {
    DecodePacket(buffer, *P);
    Storage.Add(std::move(P), D > 0);
    KeepMin = false;
    return;
  }
  if (D >= cFutureDistance) {
    DecodePacket(buffer, *P);
    Storage.Add(std::move(P), true);
    KeepMin = false;
    return;
  }
  // Too far ahead for the window but not far enough for the storage: room is made, and AddToBuffer
  // below still drops the packet if it does not fit.
  if (D >= int32_t(cBufferCapacity)) {
    if (Extended()) LogStatus("Dropping packets because of new packet sequence: " + std::to_string(S) + " ");
    DropPackets();
  } else if (D < 0) {
    // A little behind means the packet's turn has passed, so it is not even decoded; far behind
    // goes to the storage as a possible new run of sequences.
    if (D > -cLateDistance) {
      if (Extended()) LogMessage("Too late packet sequence: " + std::to_string(S));
      ++Late;
      return;
    }
    DecodePacket(buffer, *P);
    Storage.Add(std::move(P), false);
    KeepMin = false;
    return;
  }
  DecodePacket(buffer, *P);
  AddToBuffer(P);
}

// Aims to free 12 slots, gaps first, so that less sound is lost: 5 gaps flushed leave 7 packets to
// take from the front.
void TJitterBuffer::DropPackets() {
  uint32_t Need = 12;
  const uint32_t Initial = FPackets.GetCount();
  const uint32_t Flushed = FPackets.FlushNilPackets(Need);
  Need -= Flushed;
  if (Extended())
    LogMessage("Flushed nil packets from buffer: " + std::to_string(FPackets.GetCount()) + " kept out of " +
               std::to_string(Initial));
  const uint32_t Before = FPackets.GetCount();
  Need = std::min(Need, Before);
  for (uint32_t I = 0; I < Need; ++I) DropFirstPacket();
  Position = 0;
  if (Extended()) {
    LogMessage("Compressed packets in buffer: " + std::to_string(Before) + " to " + std::to_string(FPackets.GetCount()));
    LogStatus("After Compression:");
  }
  Dropped += Flushed + Need;
}

void TJitterBuffer::DropFirstPacket() {
  PPacket Taken;
  GetInternal(false, false, Taken);
}

void TJitterBuffer::CheckIfEmptyPackets() {
  if (!FPackets.Empty()) return;
  ++BufferEmpty;
  if (Extended()) LogMessage("RTP <<< Buffer is empty");
  Storage.Get();
}

// A popped packet belongs to Taken, so the returned pointer is good only while the caller keeps
// Taken; with peek the packet stays in the buffer. Null means either nothing to play yet or a gap.
TRTPPacket* TJitterBuffer::GetInternal(bool peek, bool IncreaseSent, PPacket& Taken) {
  if (IncreaseSent) ++Sent;
  CheckIfEmptyPackets();
  if (FPackets.Empty()) return nullptr;
  if (KeepMin && FPackets.GetCount() < cMinBuffered) return nullptr;
  TRTPPacket* R = FPackets.GetIth(0);
  if (peek) return R;
  // Taking the last packet turns KeepMin on, and output then pauses until cMinBuffered packets
  // have gathered again, which gives a reserve against the next delays.
  if (FPackets.GetCount() >= cMinBuffered)
    KeepMin = false;
  else if (FPackets.GetCount() == 1)
    KeepMin = true;
  Taken = FPackets.PopFirst();
  CheckIfEmptyPackets();
  return R;
}

TSilenceState TJitterBuffer::GetFutureSilenceState(uint32_t Num) {
  PPacket None;
  // The peek takes nothing; it is made for the refill from the storage when the buffer is empty.
  GetInternal(true, false, None);
  if (FPackets.GetCount() < 3) return RTPUnit::ssUnknown;
  const uint32_t N = std::min(Num, FPackets.GetCount());
  if (N < 1) return RTPUnit::ssUnknown;
  TSilenceState State = RTPUnit::ssUnknown;
  for (uint32_t I = 0; I < N; ++I) {
    const TRTPPacket* P = FPackets.GetIth(I);
    if (!P) return RTPUnit::ssMixed;
    if (I == 0)
      State = P->SilenceState;
    else if (P->SilenceState != State)
      return RTPUnit::ssMixed;
  }
  return State;
}

PPacket TJitterBuffer::Get(bool peek) {
  auto Frame = std::make_unique<TRTPPacket>();
  Frame->DataSize = cFrameSamples;
  TSilenceState Suggested = RTPUnit::ssUnknown;
  bool Valid = false;
  int32_t I = 0;
  while (I < cFrameSamples) {
    // A packet size that shrank below the position starts the next packet.
    if (Position >= PacketSize) Position = 0;
    const int32_t Need = cFrameSamples - I;
    const int32_t Rest = PacketSize - Position;
    PPacket Taken;
    TRTPPacket* Src;
    int32_t NewPos;
    // A packet is popped only when the frame uses its last sample. If a frame were 160 samples and
    // packets 240, the first call would peek and read 0 to 159, and the second would pop for the
    // last 80 and peek at the next packet for its first 80.
    if (Need >= Rest) {
      Src = GetInternal(peek, true, Taken);
      NewPos = Position + Rest;
    } else {
      Src = GetInternal(true, true, Taken);
      NewPos = Position + Need;
    }
    if (Src) {
      Valid = true;
      if (SilenceDetection) {
        if (Suggested == RTPUnit::ssUnknown)
          Suggested = Src->SilenceState;
        else if (Src->SilenceState != Suggested)
          Suggested = RTPUnit::ssMixed;
      }
      std::copy(Src->Data + Position, Src->Data + NewPos, Frame->Data + I);
    }
    I += NewPos - Position;
    Position = NewPos % PacketSize;
  }
  if (!Valid) return nullptr;
  TSilenceState Current = LastSilenceState;
  if (SilenceDetection) {
    // From a settled state a single differing packet changes nothing; the next buffered packets,
    // up to four, must agree as well, so short noises do not toggle the sound. Unknown and mixed
    // take the first clear state at once.
    const bool Decided = Suggested == RTPUnit::ssSilence || Suggested == RTPUnit::ssVoice;
    if (Current == RTPUnit::ssUnknown || Current == RTPUnit::ssMixed) {
      if (Decided) Current = Suggested;
    } else if (Decided && Suggested != Current && GetFutureSilenceState(4) == Suggested) {
      Current = Suggested;
    }
    LastSilenceState = Current;
    if (Current == RTPUnit::ssSilence) {
      // Silence is the time to shorten the delay: packets beyond cSilenceKeep are dropped,
      // stopping at the first that is not silent so that speech is kept.
      if (FPackets.GetCount() > cSilenceKeep) {
        const uint32_t Excess = FPackets.GetCount() - cSilenceKeep;
        for (uint32_t K = 0; K < Excess; ++K) {
          if (GetFutureSilenceState(1) != RTPUnit::ssSilence) break;
          DropFirstPacket();
        }
      }
      return nullptr;
    }
  }
  Frame->SilenceState = Current;
  // The gain changes the copied frame only, so a packet read in parts is not amplified twice.
  if (IntensityAnalyzer) IntensityAnalyzer->AmplifyIfNeeded(*Frame);
  return Frame;
}

}  // namespace JitterBufferUnit
