#pragma once
// ServicesFuncUnit: the server's service kinds and the processes that host
// them. Maps a kind to the service name of its host (also the name of the
// host's pipe), to a short name used in logs and paths, and to its host's
// main window; tells whether a service runs, delivers window messages to
// it, and keeps the services' start types in line with the configuration.
//
// On this platform the service manager of platform/rtl/ServiceManager.h is
// always present, so the manager's answers are used where the system has
// one; processes have no windows, so every window lookup finds none.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/StructureUnit.h"

namespace rtl {
class TComponent;
}

namespace ServicesFuncUnit {

/// The server's service kinds (one byte).
enum TServiceType : uint8_t {
  stSMTP = 0, stPOP3 = 1, stControl = 2, stIM = 3, stCalendar = 4, stDummy = 5, stSocks = 6, stLDAP = 7,
  stIMAP = 8, stAntivirus = 9, stFTP = 10, stAntiSpam = 11, stSIP = 12, stSyncML = 13, stWebClient = 14,
  stCalDAV = 15, stSMS = 16, stSyncPush = 17, stCommtouch = 18, stTunnels = 19, stSIPCall = 20,
  stActiveSync = 21, stAntiSpamReports = 22, stPurple = 23, stVosper = 24, stAll = 25, stNone = 26,
  stSNMP = 27, stProxy = 28, stVoicemail = 29, stZandrelD = 30, stMeeting = 31
};

using StructureUnit::TServiceStartup;

/// The kind of the running process; `stNone` until the hosting program sets it.
extern TServiceType CurrentServiceType;
/// The running process's own main window object; none until the hosting
/// program sets it (and on this platform no window stands behind it).
extern rtl::TComponent* CurrentService;
/// The start types last brought in line with the service manager
/// (all `ssAutomatic` at start-up).
extern TServiceStartup SS_SMTP, SS_POP3, SS_Control, SS_IM, SS_GW;

/// Without Simple: the service name of the kind's host ("ZandrelSMTP",
/// "ZandrelPOP3", ..., "kavehost" for `stAntivirus` when the Kaspersky engine
/// runs out of process); with Simple: the short name ("SMTP", "GW", ...;
/// FService names a hosted function by itself: "IMAP", "SOCKS", "LDAP",
/// "FTP", "Vosper", "SIP", "SIPCall"; `stNone` gives the running program's
/// file name). Empty for kinds without one and for values outside the kinds.
std::string GetServiceName(TServiceType Service, bool Simple = false, bool FService = false);

/// The window of the kind's host: none (0) on this platform.
uintptr_t GetServiceHandle(TServiceType Service);

/// True when the service manager knows a service of that name.
bool IsNTService(std::string_view ServiceName);

/// Whether the service runs: the manager reports CheckState for it (an
/// empty ServiceName means `GetServiceName(FType)`); with ExtendedCheck and
/// CheckState `SERVICE_RUNNING`, a service the manager no longer reports
/// running still counts while its process lives. Otherwise the window check
/// (which finds no window here). Never raises.
bool IsServiceRunning(TServiceType FType, uint32_t CheckState, std::string_view ServiceName = {},
                      bool ExtendedCheck = false);

/// Sends a message to the service's window: 0, nothing sent, as there is none.
int32_t SendServiceMessage(TServiceType Service, uint32_t Msg, uintptr_t WParam, intptr_t LParam);
/// Posts a message to the service's window: false, as there is none.
bool PostServiceMessage(TServiceType Service, uint32_t Msg, uintptr_t WParam, intptr_t LParam);

/// Sets the start type of a service known to the manager (`ssAutomatic` ->
/// automatic, `ssManual` -> on demand, `ssDisabled` -> disabled, any other
/// value -> automatic), changing nothing else. ServiceName empty means
/// `GetServiceName(Service)`. Failures are silent.
void ChangeService(TServiceType Service, TServiceStartup Mode, std::string_view ServiceName = {});

/// Copies the five start types of the configuration record into
/// `SS_SMTP` ... `SS_GW`.
void UpdateServiceStartup();
/// For SMTP, POP3, control, IM and groupware (in that order) whose
/// configured start type differs from the remembered one: `ChangeService`;
/// then `UpdateServiceStartup`. The configuration writer calls it after
/// saving. Never raises.
void CheckServiceStartup();

}  // namespace ServicesFuncUnit
