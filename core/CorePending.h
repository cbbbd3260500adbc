#pragma once
// CorePending: minimal forms of server-core globals and routines that other
// modules already call but whose own module has no code yet. Each keeps its
// real module namespace, name and signature; when the owning module is
// written, its declaration replaces the one here.

#include <string>

namespace CommandUnit {

/// The master server of the cluster when this server runs as a slave;
/// empty when it does not. Minimal form: nothing sets it yet (no cluster).
extern std::string FMasterHost;
/// The slave servers of the cluster, ";"-separated; empty outside a cluster.
/// Minimal form: nothing sets it yet.
extern std::string FSlaveHosts;

/// This server's own host name: the first ";"-separated item of
/// `StructureUnit::GetSystemBindIP()`, trimmed; "localhost" when that is
/// empty.
std::string GetLocalServer();

}  // namespace CommandUnit

// SSLUseUnit (core/SSLUseUnit.h): minimal forms until the TLS module is
// written. No session can be made, so every socket stays plain.

// The DNS client and convenience layer have their own modules now; the
// socket layer still reaches them through this header.
#include "core/DNSQueryUnit.h"
#include "core/DNSUnit.h"

// ServicesFuncUnit (service lookup and control): minimal forms until that
// module is written. The service names come from `GetServiceName`
// (accounts/AccountPending.h for now).

#include <cstdint>
#include <string_view>

namespace ServicesFuncUnit {

/// The server's service kinds; several live in the same process.
enum TServiceType : uint8_t {
  stSMTP = 0, stPOP3 = 1, stControl = 2, stIM = 3, stCalendar = 4, stDummy = 5, stSocks = 6, stLDAP = 7,
  stIMAP = 8, stAntivirus = 9, stFTP = 10, stAntiSpam = 11, stSIP = 12, stSyncML = 13, stWebClient = 14,
  stCalDAV = 15, stSMS = 16, stSyncPush = 17, stCommtouch = 18, stTunnels = 19, stSIPCall = 20,
  stActiveSync = 21, stAntiSpamReports = 22, stPurple = 23, stVosper = 24, stAll = 25, stNone = 26, stSNMP = 27,
  stProxy = 28, stVoicemail = 29, stZandrelD = 30, stMeeting = 31
};

/// The system's service state "running".
inline constexpr uint32_t SERVICE_RUNNING = 4;

/// Whether the service of kind FType (or named ServiceName, when not
/// empty) is in state CheckState. Minimal form: there is no service
/// manager yet, so a service counts as running, whatever CheckState and
/// ExtendedCheck say, while its pipe's socket file exists.
bool IsServiceRunning(TServiceType FType, uint32_t CheckState, std::string_view ServiceName, bool ExtendedCheck);

}  // namespace ServicesFuncUnit
