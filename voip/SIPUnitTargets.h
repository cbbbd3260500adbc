#pragma once
// SIPUnit targets: an address turned into the SIP contacts a request forks
// to (group members, dial plan and trunks, registered bindings or their
// call forwarding, members on other servers of a distributed domain,
// dial-plan extensions), and a fresh request (CANCEL, ACK, BYE ...) sent to
// the forked targets of a call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "voip/SIPUnitTypes.h"

namespace SIPServer {
class TSIPServer;
}

namespace SIPUnit {

struct TSIPCall;

/// `SIPProcessTarget` Flags.
inline constexpr int32_t sptTrunks = 2;            ///< try the trunk rules when the dial plan added nothing
inline constexpr int32_t sptDialPlan = 4;          ///< run every member through the dial plan
inline constexpr int32_t sptFinal = 16;            ///< Value/Route are final "|" lists, no expansion
inline constexpr int32_t sptTrunkFromData = 32;    ///< new call targets get the trunk in DataP
inline constexpr int32_t sptDistributed = 64;      ///< look members of a distributed domain up elsewhere
inline constexpr int32_t sptKeepRounds = 128;      ///< existing call targets keep their attempt counter
inline constexpr int32_t sptIgnoreNew = 256;       ///< new call targets start with Ignore set
inline constexpr int32_t sptKeepStatus = 512;      ///< retried call targets keep their LastStatus
inline constexpr int32_t sptForeignAsLocal = 1024; ///< resolve members outside the server's domains too

/// The status the server marks on a fork it cancelled itself (may be tried
/// again).
inline constexpr int32_t SIPCancelledByServer = 495;
/// How deep extensions, forwarding and group members may nest.
inline constexpr int32_t SIPMaxRecursion = 32;
/// How many members one resolution expands at most (all nesting levels).
inline constexpr int32_t SIPMaxExpansions = 4096;

/// Index of the first target whose Contact equals Contact exactly; -1 when
/// none.
int32_t SIPFindTarget(std::string_view Contact, const std::vector<TSIPCallTarget>& Targets);
/// Index of Target in Info's Targets; appended (with Route, no trunk) when
/// no target has exactly that contact. A target without SIP scheme gets
/// Info's `SIP` prefix.
int32_t SIPAddTarget(TSIPInfo& Info, std::string_view Target, std::string_view Route);
/// Index of the first dial-plan extension (groups only with Any) whose
/// numbers, ranges expanded, share an item with User; -1 when none.
int32_t FindUser(std::string_view User, bool Any);
/// The targets of the extension Value stands for (a group's members, a
/// user's address); false when no extension matched.
bool SIPProcessExtension(TSIPInfo& Info, int32_t Flags, std::string_view Value, void* DataP, int32_t StartIndex,
                         rtl::TDateTime Offset);
/// Resolves Value (";" list of addresses and "[group]" references, or with
/// `sptFinal` a "|" list of URIs with the parallel "|" list Route) into
/// Info's Targets and, for a known call that is not answered, into the
/// call's target list. The result is what the dial plan or the trunk step
/// reported (true when neither ran).
bool SIPProcessTarget(TSIPInfo& Info, int32_t Flags, std::string Value, std::string Route, void* DataP,
                      int32_t StartIndex, rtl::TDateTime Offset);

/// A new request (Command) to forked targets of Call: with Flags bit 1 to
/// the target with index Target only, otherwise to every target but that
/// one (bit 8: not to failed ones). To and From come from Packet or, with
/// bit 16, from the call's INVITE (bit 4: Packet's To unchanged); bit 2
/// leaves out the call-status header; bits 32 and 64 add Packet's first or
/// second Via below the new one. Targets: the list to use (none: the
/// call's own).
void SIPSendRequestTargets(int32_t Flags, SIPServer::TSIPServer* SIP, std::string_view Command, std::string_view Packet,
                           TSIPCall* Call, int32_t Target, const std::vector<TSIPCallTarget>* Targets);
/// The text of the request `SIPSendRequestTargets` sends to T, with its
/// destination (host[:port]) and transport.
std::string SIPTargetRequest(int32_t Flags, std::string_view Command, std::string_view Packet, const TSIPCall& Call,
                             const TSIPCallTarget& T, std::string& Host, std::string& Transport);

}  // namespace SIPUnit
