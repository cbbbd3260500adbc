#pragma once
// SIPGatewayUnit: trunks, accounts at outside SIP providers. For each trunk
// the server registers its contact at the provider and keeps it alive,
// recognises the provider's messages, routes outgoing numbers that match
// the trunk's rules, answers the provider's digest challenges with the
// trunk's credentials, keeps the CSeq numbers of both legs apart and
// rewrites From, To, Contact and Refer-To as the provider expects.
//
// Each trunk serialises its own registration state (`TSIPGateway::Lock`):
// the registration timer and responses arriving on receiving threads may
// meet on the same trunk.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SyncObjs.h"
#include "voip/SIPUnitTypes.h"

namespace SocketsUnit {
class TCustomWinSocket;
}
namespace SIPUnit {
struct TSIPCall;
}

namespace SIPGatewayUnit {

/// A number pattern routed over a trunk.
struct TSIPSearchRule {
  std::string Desc;
  std::string Condition;  ///< pattern (`SIPURIMatch`)
  std::string Rewrite;    ///< replacement (`SIPReplaceAddress`)
  SIPUnit::TSIPRegex Regex = SIPUnit::siprEquals;
  bool StripNumber = false;
  bool URINotRegistered = false;  ///< only when the number is no registered user
};

/// The settings of one trunk.
struct TSIPGatewayStruct {
  bool Active = false;
  bool NoRegister = false;
  std::string Title;
  std::string Server;   ///< the provider's domain
  std::string User;     ///< account name at the provider
  std::string Pass;     ///< password at the provider
  std::string Contact;  ///< ";"-separated contacts; the first is registered
  std::string Proxy;    ///< outbound proxy of the registration; empty: `Server`
  int32_t Expire = 0;   ///< requested registration lifetime in seconds
  bool KeepURI = false;
  bool ReplaceFrom = false;
  std::string ReplaceFromValue;
  bool SimulateInvite = false;
  bool ReplaceTo = false;
  bool ReplaceContact = false;
  int32_t MaxCalls = 0;
  bool IgnorePlusRewrite = false;
  bool IgnoreRTPProxy = false;
  std::string ReferRewriteDomain;
  std::vector<TSIPSearchRule> Rules;
  bool Restrict = false;
  std::string RestrictedUsers;
  std::string TargetUsers;
  bool _Registered = false;
};

enum TSIPGatewayFind : int32_t { sgfContact = 0, sgfCall = 1 };

/// First delay, in seconds, before a trunk whose registration failed is
/// tried again; each further failed cycle doubles it up to
/// `SIPGatewayRetryMax`. Settings of the hosting service.
inline std::atomic<int32_t> SIPGatewayRetryBase{30};
inline std::atomic<int32_t> SIPGatewayRetryMax{3600};

class TSIPGateway {
 public:
  TSIPGateway() = default;
  TSIPGateway(const TSIPGateway&) = delete;
  TSIPGateway& operator=(const TSIPGateway&) = delete;

  std::string RCallID;
  uint32_t RCSeq = 0;
  int32_t LastResponse = 0;
  int32_t FailedRegister = 0;
  int32_t LastCheck = 0;
  bool Registered = false;
  std::string RemoteAddress;
  int32_t RemotePort = 0;
  std::string Route;
  rtl::TDateTime TimeStamp = 0;
  TSIPGatewayStruct Struct;
  bool Unregister = false;
  std::string realm, nonce, opaque, qop;
  bool Proxy = false;

  /// Failed registration cycles in a row, and when the next may start.
  int32_t FailedCycles = 0;
  rtl::TDateTime NextAttempt = 0;
  /// Serialises registration and timer work on this trunk.
  std::recursive_mutex Lock;

  bool PreProcessRequest(SIPUnit::TSIPInfo& PInfo, bool SetCaller);
  void ProcessRequest(SIPUnit::TSIPInfo& PInfo);
  void PostProcessRequest(SIPUnit::TSIPInfo& PInfo, std::string_view URI, SIPUnit::TSIPCall* Call,
                          bool DontMapSequenceNumber);
  void PostProcessResponse(SIPUnit::TSIPCall* Call, SIPUnit::TSIPInfo& PInfo);
  /// Reads the challenge of a 401/407 response or the credentials of a
  /// request in Info. True when one was found.
  bool ProcessAuthorization(SIPUnit::TSIPInfo& Info, bool& Proxy_, std::string& Header, std::string& Nonce,
                            std::string& Opaque, std::string& realm_, std::string& qop_,
                            std::string_view ReplaceRealm);
  /// The trunk's digest for Command and URI; the nonce count goes up with
  /// every answer to the same nonce and starts again at 1 for a new one.
  std::string GetAuthorization(std::string_view URI, std::string_view Command, std::string_view Nonce,
                               std::string_view Opaque, std::string_view realm_, std::string_view Qop);
  /// The digest credentials value (RFC 2617 / RFC 7616); empty when Nonce
  /// is empty. NCount 0 is written as 00000001.
  static std::string GetAuthorizationData(std::string_view UserName, std::string_view Password,
                                          std::string_view URI, std::string_view Command, std::string_view Nonce,
                                          std::string_view Opaque, std::string_view realm_, std::string_view Qop,
                                          uint32_t NCount);
  void ProcessRegister(SIPUnit::TSIPInfo* Info);
  void ProcessLocalResponse(SIPUnit::TSIPInfo& Info);
  /// The periodic registration step at the present time.
  void Timer();
  void TimerAt(rtl::TDateTime Now);
  void SimulateInvite(SIPUnit::TSIPCall* Call, std::string_view FNonce, std::string_view FOpaque,
                      std::string_view FQop, bool ProxyAuth);
  void MapRequestSeq(SIPUnit::TSIPInfo& PInfo, SIPUnit::TSIPCall* Call);
  void MapResponseSeq(SIPUnit::TSIPInfo& PInfo, SIPUnit::TSIPCall* Call);
  /// Seconds before a trunk whose cycle just failed is tried again.
  int32_t RetryDelay() const;

 private:
  void EndFailedCycle(rtl::TDateTime Now);
  std::mutex FNCLock;
  std::string FNCNonce;
  uint32_t FNC = 0;
};

class TSIPGateways {
 public:
  rtl::TDateTime TimeStamp = 0;
  std::string FFileName;
  rtl::TCriticalSection CS;
  std::vector<std::unique_ptr<TSIPGateway>> List;
  SocketsUnit::TCustomWinSocket* Socket = nullptr;

  TSIPGateway* Find(std::string_view Item, TSIPGatewayFind Type_);
  TSIPGateway* GetGatewayFromPacket(const SIPUnit::TSIPInfo& PInfo);
  int32_t GetGatewayTarget(const SIPUnit::TSIPInfo& PInfo, const std::vector<SIPUnit::TSIPCallTarget>& Targets);
  /// False stops the request pipeline.
  bool Check(SIPUnit::TSIPInfo& PInfo);
};

/// The trunk list of the process (made and freed by the hosting service).
inline std::atomic<TSIPGateways*> SIPGateways{nullptr};

/// True when the request in Info comes from an authenticated user of one
/// of the server's domains: a trunk rewrites From and signs with its own
/// credentials only for such senders.
bool SIPGatewayTrustedSender(SIPUnit::TSIPInfo& Info);

}  // namespace SIPGatewayUnit
