#pragma once
// Login policy: counts an account's failed logins in "login.dat" in its
// mailbox folder and blocks the account for a while once the count
// reaches the configured limit.

#include <cstdint>
#include <string_view>

#include "core/StructureUnit.h"

namespace AccountUnit {

/// The 24-byte record of "login.dat" (little-endian).
#pragma pack(push, 1)
struct TLoginStruct {
  int32_t Attempts;
  uint8_t Pad1[4];
  double TimeStamp;  // days since 1899-12-30, local time
  uint8_t Authorized;
  uint8_t Pad2[7];
};
#pragma pack(pop)
static_assert(sizeof(TLoginStruct) == 24);

/// Name of the named mutex (shared by the server's processes) under which
/// a "login.dat" is read, changed and written.
inline constexpr std::string_view LoginPolicyMutexName = "login.dat";

/// Delay of the final call for a blocked account that logged in, ms.
inline constexpr uint32_t LoginPolicyFinalizeDelayMs = 20000;

/// The clock and the sleep of the policy; tests put their own in place.
using TLoginPolicyNow = double (*)();
using TLoginPolicySleep = void (*)(uint32_t Ms);
extern TLoginPolicyNow LoginPolicyNow;
extern TLoginPolicySleep LoginPolicySleep;

/// The login policy after a password comparison. Failure is true when the
/// password did not match (the policy may set it to true: a blocked
/// account fails with `LoginPolicyBlock`). Finalize only delays (after a
/// blocked account logged in). UnblockAction clears the count even when
/// the account is blocked. RealService names the service for the log
/// line (-1: the running process's). True when the account is blocked.
/// The count is read, changed and written under `LoginPolicyMutexName`, so
/// that failures in several threads and processes at once are each
/// counted.
bool CheckLoginPolicy(const StructureUnit::TUserSetting& User, bool Finalize, bool& Failure,
                      std::string_view RemoteIP, int32_t RealService, bool UnblockAction);

}  // namespace AccountUnit
