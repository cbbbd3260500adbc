#pragma once
// The registrar's memory: for every account or dial-plan device that has
// registered over SIP one location with its addresses and the bindings its
// phones made (contact, lifetime, source address and the route back). The
// request pipeline calls `Update` for every REGISTER and, once the
// credentials were checked, `Add`; other code looks locations up by address,
// by session handle or by source address and port. While an account has a
// location its instant-messaging presence carries the SIP flag.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPUnitTypes.h"

namespace SIPUnit {

struct TSIPDevice;

/// Lifetime limits of a binding (seconds), applied after the requested or
/// default lifetime is chosen. The server-wide `SIPContactExpires`, when not
/// 0, is taken as it stands.
inline std::atomic<int32_t> SIPRegisterMinExpires{60};
inline std::atomic<int32_t> SIPRegisterMaxExpires{86400};
/// Lifetime granted when a REGISTER names none.
inline constexpr int32_t SIPRegisterDefaultExpires = 600;
/// Seconds a binding is kept beyond its granted lifetime.
inline constexpr int32_t SIPRegisterGraceSeconds = 240;
/// Seconds between two runs of the purge of ended bindings.
inline std::atomic<int32_t> SIPLocationPurgeSeconds{30};

/// Field sizes of a binding; a value that does not fit is refused (the
/// binding is not made), never cut.
inline constexpr std::size_t SIPContactMax = 255;
inline constexpr std::size_t SIPContactFieldMax = 127;

/// One binding of a registered phone.
struct TSIPContact {
  rtl::TDateTime Expires = 0;  ///< end: registration time + granted seconds + grace
  int32_t ExpiresVal = 0;      ///< granted lifetime in seconds
  std::string Contact;         ///< the Contact element as received, with its parameters
  std::string URI;             ///< the contact address (inside the angle brackets)
  std::string IP;              ///< source address of the REGISTER
  int32_t Port = 0;            ///< source port of the REGISTER
  std::string RouteURI;        ///< ","-separated loose routes back to the phone
  std::string CallID;          ///< Call-ID of the REGISTER that made the binding
  std::string Transport;       ///< "UDP", "TCP" or "TLS"
  /// Made or last refreshed by a REGISTER whose credentials were checked; a
  /// binding that only ever came through the path without credentials is
  /// not trusted to vouch for its sender.
  bool Authenticated = false;
};

/// The location of one account or device.
class TSIPLocation {
 public:
  std::string Email;                 ///< main address: main alias "@" domain
  std::string Emails;                ///< every address entered, each followed by ";"
  std::string Phone;                 ///< the phone-number aliases of the account
  std::vector<std::string> Aliases;  ///< the lower-case keys the location stands under
  std::vector<TSIPContact> Contacts; ///< the bindings, newest first
  std::string Forwarding;            ///< call forwarding of a dial-plan device
  std::string CallerID;              ///< caller identity of a dial-plan device
  rtl::TDateTime Start = 0;
  uint32_t SessionHandle = 0;
  uint32_t ID = 0;

  /// With a device: its resolved caller address and call forwarding.
  void SetDeviceInfo(const TSIPDevice* Device);
};

/// Locations created since start, shared by every service object.
inline std::atomic<uint32_t> SIPSessionID{0};

class TSIPLocationService {
 public:
  /// Starts the purge timer (every `SIPLocationPurgeSeconds`).
  TSIPLocationService();
  /// Stops the timer and frees every location.
  ~TSIPLocationService();
  TSIPLocationService(const TSIPLocationService&) = delete;
  TSIPLocationService& operator=(const TSIPLocationService&) = delete;

  /// Re-entrant; guards the table, every location and every binding. A
  /// location handed out by `Find` or `FindIPPortURI` may be read only while
  /// the caller holds it (the purge may free the location otherwise).
  rtl::TCriticalSection CS;

  /// With SessionHandle the location of that handle; otherwise the location
  /// of Email (case ignored; an address of an alias domain finds the primary
  /// domain's). With CallID it counts only when a binding has that Call-ID.
  TSIPLocation* Find(std::string_view Email, uint32_t SessionHandle = 0, std::string_view CallID = {});
  /// Index of the binding of Location whose URI is exactly URI; -1 when none.
  int32_t FindURI(const TSIPInfo& Info, const TSIPLocation* Location, std::string_view URI);
  /// The first location (only Loc when given) with a binding from exactly IP
  /// and Port; *lIndex the binding's index (-1 when none).
  TSIPLocation* FindIPPortURI(std::string_view IP, int32_t Port, TSIPLocation* Loc, int32_t* lIndex = nullptr);
  /// Registers the contacts of the REGISTER in Info for the account whose
  /// credentials were checked: the location of Email, made when missing
  /// (main address main alias of Aliases "@" Domain), then `Update` with it.
  /// Always true.
  bool Add(TSIPInfo& Info, std::string_view CallID, std::string_view Email, std::string_view Aliases,
           std::string_view Domain, const TSIPDevice* Device, bool IsProxy);
  /// Processes the contacts of the REGISTER in Info. Without Location (no
  /// credentials checked) only a location with a binding of CallID made from
  /// the request's own source address, port and transport is taken, and only
  /// bindings from that source change. Rewrites the Contact headers of
  /// Info.Data to the bindings of CallID with their granted lifetime. True
  /// when a location was found and processed.
  bool Update(TSIPInfo& Info, std::string_view CallID, std::string_view Email, TSIPLocation* Location = nullptr,
              bool IsProxy = false);
  /// Drops the location, its keys and its presence flag (lock held).
  void RemoveService(TSIPLocation* Location);
  /// Drops one binding: the last takes its index (lock held).
  void RemoveContact(TSIPLocation* Location, int32_t Index);
  /// Removes every binding whose end lies before Now and every location left
  /// without bindings; the number of bindings removed.
  int32_t PurgeExpired(rtl::TDateTime Now);

  std::atomic<uint32_t> LocationCount{0};
  std::atomic<uint32_t> LocationTotal{0};
  std::atomic<uint32_t> LocationMax{0};

 private:
  TSIPLocation* FindKey(const std::string& Key);
  void ProcessContacts(TSIPInfo& Info, std::string_view CallID, TSIPLocation* Location, bool Trusted, bool IsProxy);
  void PurgeLoop();

  std::unordered_map<std::string, TSIPLocation*> FList;  // lower-case address -> location
  std::list<std::unique_ptr<TSIPLocation>> FLocations;   // in creation order
  std::mutex FTimerLock;
  std::condition_variable FTimerWake;
  bool FStop = false;
  std::thread FTimer;
};

inline std::atomic<TSIPLocationService*> SIPLocationService{nullptr};

/// Whether the binding's source is exactly the request's (address, port and
/// transport, the transport without regard to case).
bool SIPSameSource(const TSIPContact& Contact, const TSIPInfo& Info);

}  // namespace SIPUnit
