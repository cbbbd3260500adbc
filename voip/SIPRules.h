#pragma once
// SIPRules: the SIP server's dial plan, kept in "siprules.dat" in the
// configuration folder. The file holds rules (what happens to a request
// whose target matches a pattern), extensions (numbers of users and groups
// of numbers) and devices (phones that log in with a login and password of
// their own and are bound to an extension).
//
// The loaded plan is published as one immutable snapshot: a reader takes
// `TSIPRules::Get()` once and works on that copy of the arrays while a
// concurrent `Load` builds the next snapshot and swaps it in. Writers
// (`Load`, `Save`, `UpdateItem`, new temporary rules) take the standard
// named lock, so they never interleave.
//
// Device secrets are stored as digest HA1 values ("{HA1}" realm ":" 32 hex
// digits, MD5 of login ":" realm ":" password; the realm is the primary
// domain). A plain password in the file is still read: it is turned into
// its HA1 form when the file is read and written that way when it is saved.

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/AccountUnit.h"
#include "voip/SIPUnitTypes.h"

namespace XMLUnit {
class TXMLObject;
}
namespace SIPServer {
class TSIPServer;
}

namespace SIPUnit {

enum TSIPRuleType { srdSimultaneous, srdRoundRobin, srdCallTransfer, srdRedial, srdCallPickup };
enum TSIPNumberType { sntUser, sntGroup };
enum TRuleItemAction { itAdd, itRemove };

/// One dial-plan rule.
struct TSIPRule {
  bool Active = true;
  TSIPRuleType Type_ = srdSimultaneous;
  TSIPRegex Regex = siprMatches;
  bool StripNumber = false;
  bool URINotRegistered = false;
  std::string Title, Number, Owner, Time, Target;
  int32_t ForwardTime = 0;  ///< seconds
  std::string ForwardTimeTarget;
  std::string CallID, Replaces;  ///< temporary rules only
  double _ForwardDateTime = 0;   ///< ForwardTime as a fraction of a day
  /// Temporary rules only: the end of the rule's life (a date-time), 0 for
  /// none.
  double _Expires = 0;
};

/// One extension: a user's number (or range "100-109") or a group of
/// numbers.
struct TSIPNumber {
  std::string Name;
  TSIPNumberType Type_ = sntUser;
  std::string Number, Members, CallerID, CallForwarding, Location, Email;
};

/// A SIP phone that logs in with a login and password of its own.
struct TSIPDevice {
  std::string Name, Login, Pass, User, CallerID, Location, IP, Note;
  std::string _SIPURIFrom, _User;
  int32_t _UserIndex = -1;
  std::string _CallForwarding;
};

/// The arrays of one loaded dial plan. A published snapshot is never
/// changed.
struct TSIPRulesData {
  std::vector<TSIPRule> Rules;
  std::vector<TSIPDevice> Devices;
  std::vector<TSIPNumber> Extensions;
  /// Made while the server runs, never read from or written to the file.
  std::vector<TSIPRule> TemporaryRules;
};

/// The dial plan: the current snapshot of its arrays.
class TSIPRules {
 public:
  TSIPRules() : FData(std::make_shared<const TSIPRulesData>()) {}
  TSIPRules(const TSIPRules&) = delete;
  TSIPRules& operator=(const TSIPRules&) = delete;
  /// The current snapshot (never null).
  std::shared_ptr<const TSIPRulesData> Get() const {
    std::lock_guard<std::mutex> Guard(FLock);
    return FData;
  }
  /// Publishes a new snapshot (callers hold the standard named lock).
  void Set(std::shared_ptr<const TSIPRulesData> Data) {
    if (!Data) Data = std::make_shared<const TSIPRulesData>();
    std::lock_guard<std::mutex> Guard(FLock);
    FData.swap(Data);
  }

 private:
  mutable std::mutex FLock;  // guards only the pointer
  std::shared_ptr<const TSIPRulesData> FData;
};

/// The loaded dial plan of the process.
inline TSIPRules SIPRules;
/// Packed file date-time of "siprules.dat" when `Load` last read it; -1 for
/// a missing file. Starts at a value no file time has.
inline std::atomic<int64_t> SIPRulesTimeStamp{INT64_MIN};

/// The dial plan's operations; no instance state.
class TSIPRulesObject {
 public:
  /// Reads ConfigPath + "siprules.dat" into `SIPRules` when its time
  /// differs from `SIPRulesTimeStamp`; false when nothing had changed.
  static bool CheckRules();
  /// Reads FileName into Rules (rules, extensions and devices replaced as a
  /// whole, temporary rules kept); true when at least one element was read.
  static bool Load(std::string_view FileName, TSIPRules& Rules);
  /// Writes Rules to FileName through a temporary file renamed into place.
  static bool Save(std::string_view FileName, TSIPRules& Rules);
  /// Appends a RULE element for Rule to Parent.
  static void GetXML(const TSIPRule& Rule, XMLUnit::TXMLObject* Parent);
  /// Fills Rule from a RULE element.
  static void SetXML(const XMLUnit::TXMLObject* Node, TSIPRule& Rule);
  /// The RULE element of User's personal rule as XML text, empty when none.
  static std::string GetUserXML(std::string_view User);
  /// Stores (XML given) or removes (XML empty) User's personal rule. A rule
  /// whose OWNER names someone else is refused (false).
  static bool SetUserXML(std::string_view User, std::string_view XML);
  /// Adds, replaces or removes the personal rule of Email, then saves the
  /// file (deletes it when the plan is empty). Always false.
  static bool UpdateItem(TSIPRules& Rules, TRuleItemAction Action, std::string_view Email, const TSIPRule* Rule);
  /// One number or group reference per line, sorted, no duplicates.
  static std::string GetExtensionList(TSIPRules& Rules, int32_t Flags);
  static std::string GetExtensionList(const TSIPRulesData& Data, int32_t Flags);
  /// Group references expanded into their members (Flags bit 1: addresses
  /// get the primary domain), or with NumberInterval a range "a-b" into
  /// "a;a+1;...;b;".
  static std::string ExpandExtensionGroups(TSIPRules& Rules, std::string_view Str, int32_t Flags, int32_t Level,
                                           bool NumberInterval);
  static std::string ExpandExtensionGroups(const TSIPRulesData& Data, std::string_view Str, int32_t Flags,
                                           int32_t Level, bool NumberInterval);
  /// True when a device (or the meeting service's device) accepted the
  /// credentials Auth; every device that did registers the request.
  static bool AuthenticateDevice(TSIPRules& Rules, TSIPInfo& Info, std::string_view CallID, std::string_view Email,
                                 std::string_view Auth, std::string_view Scheme, bool IsProxy,
                                 AccountUnit::TAuthenticationType Meth);
  /// Applies the dial plan to the request in Info (targets added to
  /// `Info.Targets`). Flags bit 1: a new attempt of the call. StartIndex:
  /// the first rule (-1: all, temporary rules first); Offset: the delay
  /// earlier timed rules consumed. False when the request was answered here
  /// or must not be forwarded.
  static bool Process(TSIPInfo& Info, SIPServer::TSIPServer* Server, int32_t Flags, int32_t StartIndex,
                      double Offset);
  /// The password of the meeting service's device.
  static std::string BuiltInConferencePassword();
};

/// The index of the first extension of Data (groups only with Any) whose
/// expanded numbers share an item with User; -1 when none.
int32_t FindUserIn(const TSIPRulesData& Data, std::string_view User, bool Any);

/// The stored form of a device secret: Pass unchanged when it is already an
/// HA1 value, else "{HA1}" Realm ":" hex MD5(Login ":" Realm ":" Pass).
std::string SIPDeviceSecret(std::string_view Login, std::string_view Realm, std::string_view Pass);
/// Whether Secret (plain or HA1 form) is the password Pass of Login.
bool SIPDevicePasswordMatches(std::string_view Secret, std::string_view Login, std::string_view Pass);
/// Whether the digest answer Auth to the challenge Scheme fits Secret
/// (plain or HA1 form).
bool SIPDeviceDigestMatches(std::string_view Secret, std::string_view Auth, std::string_view Scheme);

/// The caller address of a device: display name in quotes and a SIP URI in
/// angle brackets (the primary domain added to an address without "@").
std::string SIPFormatCallerID(std::string_view Text);

}  // namespace SIPUnit
