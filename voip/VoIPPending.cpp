/*
 * Keeps one TGatewaySequenceMapping for each call in a process-wide map, through which the two
 * public functions read and store a trunk's mapping. Entries are keyed by the address of the call
 * and created on first access, even when that access is a read.
 */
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
  // The lock covers finding or inserting the entry, not the later use of the record. The returned
  // reference survives growth of the map, because the map holds a pointer and the record itself
  // doesn't move.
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

}  // namespace SIPUnit

namespace SIPServer {

using namespace SIPUnit;


}  // namespace SIPServer
