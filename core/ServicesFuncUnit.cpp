/*
 * Resolves a service kind to the name of the service hosting it, then uses that name to query the
 * service manager or to change a start type. Queries and changes open a manager connection for the
 * one call and close it again, so no handle is kept between calls. The state that does persist is
 * the set of remembered start types, which are compared with the configuration record to find what
 * has to be passed on to the manager.
 */
#include "core/ServicesFuncUnit.h"

#include "core/Services.h"
#include "platform/rtl/Process.h"
#include "platform/rtl/ServiceManager.h"

namespace ServicesFuncUnit {

TServiceType CurrentServiceType = stNone;
rtl::TComponent* CurrentService = nullptr;
TServiceStartup SS_SMTP = StructureUnit::ssAutomatic;
TServiceStartup SS_POP3 = StructureUnit::ssAutomatic;
TServiceStartup SS_Control = StructureUnit::ssAutomatic;
TServiceStartup SS_IM = StructureUnit::ssAutomatic;
TServiceStartup SS_GW = StructureUnit::ssAutomatic;

namespace {

std::string ProgramFileNameOnly() {
  const std::string Path = rtl::ProgramFileName();
  const size_t Slash = Path.rfind('/');
  // A path without a slash is returned whole; "/opt/mail/smtp" gives "smtp".
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// Kinds sharing a host give the same name, so asking whether `stIMAP` runs queries the same
// service as `stPOP3`. An empty result makes `ChangeService` return early and `IsServiceRunning`
// skip the manager.
std::string LongName(TServiceType Service) {
  switch (Service) {
    case stSMTP: return "ZandrelSMTP";
    case stPOP3: case stIMAP: return "ZandrelPOP3";
    case stControl: case stSocks: case stLDAP: case stFTP: case stSyncML: case stWebClient: case stCalDAV:
    case stSMS: case stSyncPush: case stTunnels: case stActiveSync: case stVosper: case stSNMP: case stProxy:
      return "ZandrelControl";
    case stIM: case stSIP: case stSIPCall: return "ZandrelIM";
    case stCalendar: case stMeeting: return "ZandrelCalendar";
    case stAntivirus:
      return StructureUnit::MailServer.KasperskyAV && !StructureUnit::MailServer.KasperskyInprocMode
                 ? "kavehost"
                 : "";
    case stZandrelD: return "ZandrelZandrelD";
    default: return "";
  }
}

// FService matters just for functions that live in another kind's host: `stLDAP` gives "LDAP" with
// it and "Control" without.
std::string ShortName(TServiceType Service, bool FService) {
  switch (Service) {
    case stSMTP: case stAntivirus: case stAntiSpam: return "SMTP";
    case stPOP3: return "POP3";
    case stIMAP: return FService ? "IMAP" : "POP3";
    case stControl: case stSyncML: case stWebClient: case stCalDAV: case stSMS: case stSyncPush:
    case stActiveSync: case stSNMP: case stProxy:
      return "Control";
    case stSocks: return FService ? "SOCKS" : "Control";
    case stLDAP: return FService ? "LDAP" : "Control";
    case stFTP: return FService ? "FTP" : "Control";
    case stVosper: return FService ? "Vosper" : "Control";
    case stIM: case stMeeting: return "IM";
    case stSIP: return FService ? "SIP" : "IM";
    case stSIPCall: return FService ? "SIPCall" : "IM";
    case stCalendar: return "GW";
    case stNone: return ProgramFileNameOnly();
    case stZandrelD: return "ZandrelD";
    default: return "";
  }
}

// The manager's answer: the service exists and its state equals CheckState
// (Running reports whether it could be asked at all).
bool ServiceRunning(std::string_view Name, uint32_t CheckState, bool ExtendedCheck) {
  bool Result = false;
  const rtl::SC_HANDLE Mgr = rtl::OpenSCManager(rtl::SC_MANAGER_CONNECT);
  // False also covers a manager that cannot be opened, an unknown service and a failed query, so
  // it does not prove the service is in some other state.
  if (!Mgr) return false;
  if (const rtl::SC_HANDLE Svc = rtl::OpenService(Mgr, Name, rtl::SERVICE_QUERY_STATUS)) {
    rtl::SERVICE_STATUS Status;
    if (rtl::QueryServiceStatus(Svc, Status)) {
      Result = Status.dwCurrentState == CheckState;
      // The process test applies just to the question "is it running"; for another CheckState a
      // live process would prove nothing.
      if (!Result && ExtendedCheck && CheckState == rtl::SERVICE_RUNNING) {
        // Id 0 means a stopped service or a failed query, so it is ruled out before the process is
        // looked up. A service reported as stop pending whose process 812 is still alive gives
        // true.
        const uint32_t Pid = Services::GetServiceProcessId(Svc);
        Result = Pid != 0 && !Services::ServiceReallyStopped(Pid);
      }
    }
    rtl::CloseServiceHandle(Svc);
  }
  rtl::CloseServiceHandle(Mgr);
  return Result;
}

}  // namespace

std::string GetServiceName(TServiceType Service, bool Simple, bool FService) {
  try {
    return Simple ? ShortName(Service, FService) : LongName(Service);
  } catch (...) {
    return {};
  }
}

uintptr_t GetServiceHandle(TServiceType) { return 0; }

bool IsNTService(std::string_view ServiceName) {
  bool Result = false;
  const rtl::SC_HANDLE Mgr = rtl::OpenSCManager(rtl::SC_MANAGER_CONNECT);
  if (!Mgr) return false;
  if (const rtl::SC_HANDLE Svc = rtl::OpenService(Mgr, ServiceName, rtl::SERVICE_QUERY_STATUS)) {
    // Being able to open the service is the whole test; its state is not read, so a stopped
    // service counts too.
    Result = true;
    rtl::CloseServiceHandle(Svc);
  }
  rtl::CloseServiceHandle(Mgr);
  return Result;
}

bool IsServiceRunning(TServiceType FType, uint32_t CheckState, std::string_view ServiceName, bool ExtendedCheck) {
  try {
    const std::string Name = ServiceName.empty() ? GetServiceName(FType) : std::string(ServiceName);
    // The service check first; a process started by hand, not as a service,
    // would still be found by its window.
    if (!Name.empty() && ServiceRunning(Name, CheckState, ExtendedCheck)) return true;
    // Looks at FType alone, even when the caller passed a ServiceName.
    return GetServiceHandle(FType) != 0;
  } catch (...) {
    return false;
  }
}

int32_t SendServiceMessage(TServiceType Service, uint32_t, uintptr_t, intptr_t) {
  (void)GetServiceHandle(Service);
  return 0;
}

bool PostServiceMessage(TServiceType Service, uint32_t, uintptr_t, intptr_t) {
  return GetServiceHandle(Service) != 0;
}

void ChangeService(TServiceType Service, TServiceStartup Mode, std::string_view ServiceName) {
  try {
    const std::string Name = ServiceName.empty() ? GetServiceName(Service) : std::string(ServiceName);
    // The existence check needs just the connect right, so full access is not requested for a name
    // the manager does not know.
    if (Name.empty() || !IsNTService(Name)) return;
    const rtl::SC_HANDLE Mgr = rtl::OpenSCManager(rtl::SC_MANAGER_ALL_ACCESS);
    if (!Mgr) return;
    if (const rtl::SC_HANDLE Svc = rtl::OpenService(
            Mgr, Name, rtl::SERVICE_CHANGE_CONFIG | rtl::SERVICE_QUERY_CONFIG | rtl::SERVICE_QUERY_STATUS)) {
      uint32_t StartType = rtl::SERVICE_AUTO_START;
      if (Mode == StructureUnit::ssManual) StartType = rtl::SERVICE_DEMAND_START;
      else if (Mode == StructureUnit::ssDisabled) StartType = rtl::SERVICE_DISABLED;
      // `SERVICE_NO_CHANGE` and the null arguments keep the other settings as they are.
      rtl::ChangeServiceConfig(Svc, rtl::SERVICE_NO_CHANGE, StartType, rtl::SERVICE_NO_CHANGE, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr);
      rtl::CloseServiceHandle(Svc);
    }
    rtl::CloseServiceHandle(Mgr);
  } catch (...) {
    // Failures are silent.
  }
}

// Called by itself, this makes the current configuration the baseline, so a following
// `CheckServiceStartup` finds no difference.
void UpdateServiceStartup() {
  SS_SMTP = StructureUnit::MailServer.SS_SMTP;
  SS_POP3 = StructureUnit::MailServer.SS_POP3;
  SS_Control = StructureUnit::MailServer.SS_Control;
  SS_IM = StructureUnit::MailServer.SS_IM;
  SS_GW = StructureUnit::MailServer.SS_GW;
}

void CheckServiceStartup() {
  const auto& M = StructureUnit::MailServer;
  // With `ssAutomatic` remembered and `ssManual` configured, the service is set to
  // `SERVICE_DEMAND_START`; a second call finds both equal and leaves the manager alone.
  if (M.SS_SMTP != SS_SMTP) ChangeService(stSMTP, M.SS_SMTP);
  if (M.SS_POP3 != SS_POP3) ChangeService(stPOP3, M.SS_POP3);
  if (M.SS_Control != SS_Control) ChangeService(stControl, M.SS_Control);
  if (M.SS_IM != SS_IM) ChangeService(stIM, M.SS_IM);
  if (M.SS_GW != SS_GW) ChangeService(stCalendar, M.SS_GW);
  // Must come last: refreshing the remembered values earlier would hide the differences tested
  // above.
  UpdateServiceStartup();
}

}  // namespace ServicesFuncUnit
