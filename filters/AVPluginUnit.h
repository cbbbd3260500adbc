#pragma once
// AVPluginUnit: the single entry to the antivirus engines. It starts the
// engines the configuration enables the first time a scan or a database
// query needs them, sends each file to the bound engines one after the
// other until one reports a virus, bounds the whole scan (the wait for a
// scanning place included) by a time budget, reports the signature
// database information and stops the engines at the end.
//
// The engine bindings (Kaspersky, Avast and Symantec libraries, the AVG
// daemon) are declared in AVPluginUnitEngines.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rtl/ShortString.h"

namespace AVPluginUnit {

#pragma pack(push, 1)
/// What the antivirus engines tell of their database (100 bytes; the
/// Kaspersky binding stores it raw in its cache file).
struct TAVDBInfo {
  rtl::TShortString<31> Date;
  rtl::TShortString<63> Version;
  uint32_t Size;
};
#pragma pack(pop)
static_assert(sizeof(TAVDBInfo) == 100);
static_assert(offsetof(TAVDBInfo, Version) == 32);
static_assert(offsetof(TAVDBInfo, Size) == 96);

/// Result status of a scan (through `AVScanFile`'s pResultStatus).
inline constexpr int32_t AVStatusNoEngine = 8;   ///< no usable engine, empty file name, engine call failed
inline constexpr int32_t AVStatusTimeout = 99;   ///< the time budget ran out before scanning

/// Flag bits of a scan.
inline constexpr int32_t AVFlagInfected = 1;
inline constexpr int32_t AVFlagPassword = 2;  ///< password protected or encrypted

/// Starts the enabled engines once (Avast, Symantec, AVG, Kaspersky, in
/// this order; InitScanner also starts the Kaspersky scanner in the
/// background). True when at least one engine is started. While none
/// starts, a later call tries again, after a delay that grows from 1 s
/// (doubling, at most 5 minutes) so that a missing engine is not looked
/// for on every scan. False at once when no engine is enabled. Never
/// raises.
bool AVInit(bool InitScanner);
/// Stops every started engine; always true.
bool AVDone();
/// Scans FileName with the bound engines until one reports a virus.
/// VirusName and Flags are cleared first. True when an engine found a
/// virus (or, for Avast, a password-protected file that counts as one).
/// Timeout in ms bounds the whole call, the wait for a scanning place
/// included (0 = no limit). pResultStatus (may be null) receives 8 (no
/// engine, empty file name, engine failure), 99 (time budget used up
/// before scanning) or the Kaspersky engine's result code; it is left as it
/// was when no engine writes one. pPoolTime (may be null) receives the ms
/// waited for a scanning place. Never raises.
bool AVScanFile(std::string_view FileName, std::string& VirusName, int32_t& Flags, int32_t Timeout,
                int32_t* pResultStatus, uint32_t* pPoolTime);
/// Fills Info from the engines (Avast, AVG, Kaspersky: the last bound one
/// wins); Cache lets the Kaspersky binding answer from its cache file.
/// False (Info zeroed) when no engine could be started or none answered.
/// Never raises.
bool AVGetDBInfo(TAVDBInfo& Info, bool Cache);
/// Enter and leave the AV lock (the AV thread session's critical section);
/// nothing while that does not exist.
void AVThreadLock();
void AVThreadUnlock();

/// Holds the AV lock for its life.
class TAVLockGuard {
 public:
  TAVLockGuard() { AVThreadLock(); }
  ~TAVLockGuard() { AVThreadUnlock(); }
  TAVLockGuard(const TAVLockGuard&) = delete;
  TAVLockGuard& operator=(const TAVLockGuard&) = delete;
};

/// Whether the engines have been started (`FAVInit`).
bool AVInitialized();

/// Close-down of the module: `AVDone`, then the binding settings (AVG
/// daemon host, port and parameter) back to their defaults.
void DoneAVPluginUnit();

}  // namespace AVPluginUnit
