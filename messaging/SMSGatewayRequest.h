#pragma once
// SMSGateway: send requests. Every short message enters the SMS service as
// a query ("&"-joined keys, URL-encoded values: id, user, pass, sender,
// msgid, authenticated, maxmsgs, binary, dcs, pid, data or body, udh,
// number, name, reply). `SMSHTTP` authenticates the sender, checks the
// gateway, runs the outgoing rules ("smsout.dat"), splits the text into
// parts of one short message each and queues one PDU per part.
//
// "authenticated" (the caller already checked "user") counts only when
// the service's trusted path passes TrustedCaller: the service command
// "SMSHTTP" of the server's own components. From an outside client the
// key is read as 0, and the password is checked.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/SMSGatewayQueue.h"

namespace SMSGateway {

/// Most bytes of a send-request query that are read.
inline constexpr std::size_t SMSMaxRequestBytes = 64 * 1024;
/// Most parts of one request (the part count is one octet).
inline constexpr int SMSMaxRequestParts = 255;

/// The parts of a text and the coding they go in.
struct TSMSDataArray {
  std::vector<std::string> Parts;  ///< UTF-8 text (raw octets for 8-bit)
  int32_t DCS = 0;                 ///< as adjusted by the split
  bool Concatenated = false;       ///< parts carry the concatenation element
};

/// Splits Text for a request: Binary (8-bit, 140 octets), a text with
/// characters beyond the identity set and "$@_" (UCS-2, 70 units), else
/// 7-bit (160 characters); room less the header (UDH octets as they stand,
/// without length octet) and, for more than one part with MaxMsgs not 1,
/// the 6 octets of the concatenation. After MaxMsgs parts (> 0) the rest is
/// dropped. False when the text needs more than 255 parts or cannot be
/// coded. Binary data always goes with the 8-bit coding bits in the DCS,
/// and a text that needs UCS-2 with the UCS-2 ones in place of reserved.
bool CreateDataArray(std::string_view Text, bool Binary, int32_t DCS, std::string_view UDH, int32_t MaxMsgs,
                     TSMSDataArray& Result);
/// Header units of H header octets (with the length octet) in a coding.
int AdjustHeaderLen(int H, int Coding);
/// The reply-address element (0x22) of Number.
std::string SMSReplyAddressElement(std::string_view Number);

/// Handles one send request. True when every part was queued. BypassAuth
/// skips the configured authentication requirement (the system's own
/// conflict replies); TrustedCaller lets "authenticated" count.
bool SMSHTTP(std::string_view URL, bool BypassAuth, bool TrustedCaller = false);
/// Sends the part's sender a delivery status notice (fatal or delayed),
/// naming ID as the reporting host.
void ServerError(TSMSStruct& Data, bool Fatal, std::string_view ID);

}  // namespace SMSGateway
