#pragma once
// VoIPPending: least forms of the routines and records of the VoIP
// subsystem that the built modules call and whose own modules are still to
// come. Each stands between "pending:" markers and keeps the contract the
// callers rely on; it leaves when the real one lands.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SyncObjs.h"
#include "voip/DebugUnit.h"
#include "voip/SIPUnitTypes.h"
#include "voip/SDPClass.h"
#include "voip/SIPRTPProxy.h"

namespace SocketsUnit {
class TCustomWinSocket;
class TServerWinSocket;
}  // namespace SocketsUnit
namespace SIPServer {
class TSIPServer;
}
namespace AccountUnit {
enum TAuthenticationType : uint8_t;
}
namespace SIPGatewayUnit {
class TSIPGateway;
}

namespace SIPUnit {

struct TSIPCall;
struct TSIPCallTarget;



// pending: GetGatewaySequenceMapping
/// The CSeq mapping of Call for the trunk Trunk (a copy; none when unset),
/// and storing one (`TSIPCall.GetGatewaySequenceMapping`,
/// `SetGatewaySequenceMapping`).
class TSequenceMapping;
std::unique_ptr<TSequenceMapping> GetGatewaySequenceMapping(TSIPCall& Call, const void* Trunk);
void SetGatewaySequenceMapping(TSIPCall& Call, const void* Trunk, const TSequenceMapping& Mapping);
// end pending: GetGatewaySequenceMapping


}  // namespace SIPUnit

namespace RTPUnit {
class TRTPPacket;
}

namespace SIPRTPProxy {

}  // namespace SIPRTPProxy
