// The jitter buffer on arbitrary packet streams: the input is a series of
// records (one control byte: bit 0 asks for a frame after the packet; a
// 16-bit length; the packet), fed to Put with frames taken in between.
// Frames are always 160 samples; nothing leaks or reads out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/StructureUnit.h"
#include "voip/JitterBufferUnit.h"
#include "voip/SIPRTPConference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace JitterBufferUnit;
  if (Size > 65536) return 0;
  StructureUnit::MailServer.SIPLogging = StructureUnit::ltNo;
  StructureUnit::MailServer.JitterBufferDontDetectSilence = Size > 0 && (Data[0] & 2);
  StructureUnit::MailServer.JitterBufferDontNormalizeVolume = Size > 0 && (Data[0] & 4);
  SIPRTPProxy::TRTPCallParty Party;
  TJitterBuffer B(&Party);
  size_t Pos = 0;
  while (Pos + 3 <= Size) {
    const uint8_t Control = Data[Pos];
    size_t Len = size_t(Data[Pos + 1]) << 8 | Data[Pos + 2];
    Pos += 3;
    if (Len > Size - Pos) Len = Size - Pos;
    B.Put(std::string_view(reinterpret_cast<const char*>(Data + Pos), Len));
    Pos += Len;
    if (Control & 1) {
      PPacket F = B.Get(Control & 8);
      if (F && F->DataSize != cFrameSamples) std::abort();
    }
    if (B.FPackets.GetCount() > cBufferCapacity || B.Storage.Count > cBufferCapacity) std::abort();
  }
  for (int I = 0; I < 64; ++I) B.Get();
  return 0;
}
