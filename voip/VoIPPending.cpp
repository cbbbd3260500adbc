#include "voip/VoIPPending.h"

#include <map>
#include <mutex>

#include "voip/SIPAuth.h"

#include <algorithm>
#include <cctype>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "core/MD5.h"
#include "core/ServiceBinding.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "core/AuthSchemeUnit.h"
#include "core/CommandUnit.h"
#include "Components/Lib/Base64.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPRules.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPUnitTargets.h"

namespace SIPUnit {

// pending: GetGatewaySequenceMapping
namespace {
std::mutex PendingMappingLock;
std::map<const TSIPCall*, std::unique_ptr<TGatewaySequenceMapping>> PendingMappings;
TGatewaySequenceMapping& PendingMapping(const TSIPCall& Call) {
  std::lock_guard<std::mutex> Guard(PendingMappingLock);
  auto& M = PendingMappings[&Call];
  if (!M) M = std::make_unique<TGatewaySequenceMapping>();
  return *M;
}
}  // namespace
std::unique_ptr<TSequenceMapping> GetGatewaySequenceMapping(TSIPCall& Call, const void* Trunk) {
  return PendingMapping(Call).GetMapping(Trunk);
}
void SetGatewaySequenceMapping(TSIPCall& Call, const void* Trunk, const TSequenceMapping& Mapping) {
  PendingMapping(Call).SetMapping(Trunk, Mapping);
}
// end pending: GetGatewaySequenceMapping

// pending: RTP_ManageMeetingRecordingInfo
void RTP_ManageMeetingRecordingInfo(std::string_view, std::string_view) {}
// end pending: RTP_ManageMeetingRecordingInfo

}  // namespace SIPUnit

namespace SIPServer {

using namespace SIPUnit;


}  // namespace SIPServer

// pending: TRTPCallParty
#include <algorithm>

#include "voip/G711Codec.h"
#include "voip/RTPUnit.h"

namespace SIPRTPProxy {

void TRTPCallParty::DecodePacket(std::string_view buffer, int32_t Len, RTPUnit::TRTPPacket& Packet) {
  if (Len < 0 || size_t(Len) > buffer.size()) return;
  if (!RTPUnit::RTPData_In(buffer.substr(0, size_t(Len)), Packet.Info)) return;
  const uint8_t Type = Packet.Info.Header.Payload;
  if (Type != 0 && Type != 8) return;
  G711Codec::TG711Codec Codec;
  Codec.SetCodec(Type == 8 ? G711Codec::aLaw : G711Codec::uLaw);
  const int32_t N = std::min(Packet.Info.PayloadSize, RTPUnit::RTP_MaxSamples);
  int32_t OutLen = 0;
  Codec.decode(reinterpret_cast<const uint8_t*>(buffer.data()) + Packet.Info.PayloadIndex - 1, N, Packet.Data, OutLen);
  Packet.DataSize = OutLen / 2;
}

}  // namespace SIPRTPProxy
// end pending: TRTPCallParty
