#pragma once
// How the SIP server decides that a request comes from one of its users:
// without a challenge when it comes from the registered contact of the
// sender, or through the HTTP digest exchange (401/407 with a nonce that
// only this process can make) against dial-plan devices and accounts. Also
// the small shared classes: the built-in conference rule, the SDP the
// server offers for calls it originates, and the CSeq mapping between the
// two sides of a trunk call.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "voip/SIPUnitTypes.h"

namespace SIPUnit {

class TSIPLocation;
struct TSIPRule;

/// Seconds a nonce is answered within.
inline constexpr int64_t SIPNonceLifetime = 60;
/// Nonces whose counts are followed at once; beyond, answers are refused
/// until older nonces end.
inline constexpr std::size_t SIPNonceTableMax = 100000;

/// The meeting service is on and has a SIP address.
bool IsMeetingEnabled();
/// The rule that matches the meeting address's local part, "*", any text,
/// "@" and the meeting domain.
void CreateConferenceRule(TSIPRule& Rule);

/// Whether the request in Info comes, without a challenge, from one of the
/// server's users: from the source address and port of a binding of the
/// sender's location that was made with credentials checked. Loc receives
/// the sender's location (none when unregistered); it may be read only while
/// the caller holds the location service's lock.
bool IsSIPAuthenticated(TSIPInfo& Info, TSIPLocation*& Loc);

/// Checks the credentials of the request (Proxy-Authorization with IsProxy,
/// else Authorization) against the dial-plan devices and then the account
/// Email; on success the request's contacts are registered. Otherwise a
/// 401 (407 with IsProxy) challenge goes back through the request's server
/// (when it has one). True when the request authenticated.
bool SIPAuthenticateRequest(TSIPInfo& Info, bool IsProxy, std::string_view Email, std::string_view CallID,
                            std::string_view Method);

/// A nonce made at UnixTime: Base64 of the time in decimal, ";", 16 random
/// hexadecimal digits, ";" and the HMAC-SHA256 of the text before it under
/// a secret of this process.
std::string SIPMakeNonce(int64_t UnixTime);
/// Reads a nonce of `SIPMakeNonce`: true, with its time, only when its HMAC
/// holds.
bool SIPReadNonce(std::string_view Nonce, int64_t& UnixTime);
/// The opaque value given with a nonce: lower-case hexadecimal MD5 of it.
std::string SIPNonceOpaque(std::string_view Nonce);
/// Records the nonce count NC (8 hexadecimal digits) of Nonce made at
/// UnixTime: true when it is higher than every count seen for that nonce.
bool SIPAcceptNonceCount(std::string_view Nonce, int64_t UnixTime, std::string_view NC, int64_t Now);

/// The SDP the server offers when it originates a call.
class TSIPSDPClass {
 public:
  TSIPSDPClass();
  int32_t Version = 0;
  std::string SessionID, VersionID, Software, IP;
  std::vector<std::string> Streams;
  std::string Get_() const;
  void Set_(std::string_view) {}
};

/// One CSeq anchor on each side of a trunk call.
class TSequenceMapping {
 public:
  int32_t Source = 0;
  int32_t Target = 0;
  int32_t MapRequestSequence(int32_t RSeq) const;
  int32_t MapResponseSequence(int32_t RSeq) const;
  void Assign(const TSequenceMapping& Other);
  std::unique_ptr<TSequenceMapping> Duplicate() const;
};

/// The CSeq mappings of a call, one per trunk.
class TGatewaySequenceMapping {
 public:
  /// A copy of the trunk's mapping; none when it has none.
  std::unique_ptr<TSequenceMapping> GetMapping(const void* Trunk);
  /// Stores a copy of Mapping for the trunk.
  void SetMapping(const void* Trunk, const TSequenceMapping& Mapping);

 private:
  std::mutex CS;
  std::unordered_map<const void*, std::unique_ptr<TSequenceMapping>> MappingHash;
};

}  // namespace SIPUnit
