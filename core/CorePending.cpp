#include "core/CorePending.h"

#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"

namespace CommandUnit {

std::string FMasterHost;
std::string FSlaveHosts;

std::string GetLocalServer() {
  const std::string BindIP = StructureUnit::GetSystemBindIP();
  std::string Result = rtl::Trim(std::string_view(BindIP).substr(0, BindIP.find(';')));
  if (Result.empty()) Result = "localhost";
  return Result;
}

}  // namespace CommandUnit

#include "core/SSLUseUnit.h"

namespace SSLUseUnit {

SSLUnit::nxt_SSL* SSLNew(SSLUnit::nxt_SSL_CTX*) { return nullptr; }
bool SSLSetSocket(SSLUnit::nxt_SSL*, int) { return false; }
int SSLAccept(SSLUnit::nxt_SSL*, std::string*) { return 0; }
int SSLConnect(SSLUnit::nxt_SSL*, std::string*) { return 0; }
int SSLRead(SSLUnit::nxt_SSL*, void*, int) { return 0; }
int SSLWrite(SSLUnit::nxt_SSL*, const void*, int) { return 0; }
bool SSLWaitForData(SSLUnit::nxt_SSL*, int) { return false; }
void SSLFree(SSLUnit::nxt_SSL*) {}

}  // namespace SSLUseUnit

#include "accounts/AccountPending.h"  // ServicesFuncUnit::GetServiceName
#include "core/PipeTransportUnit.h"
#include "platform/rtl/NamedPipe.h"

namespace ServicesFuncUnit {

bool IsServiceRunning(TServiceType FType, uint32_t, std::string_view ServiceName, bool) {
  const std::string Name = ServiceName.empty() ? GetServiceName(FType) : std::string(ServiceName);
  const std::string Path = PipeTransportUnit::PipeSocketPath(Name);
  return !Path.empty() && rtl::PipeExists(Path);
}

}  // namespace ServicesFuncUnit
