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

namespace PipeUnit {

bool SendServicePipeCommand(int32_t, int32_t, std::string& FResult, std::string_view, std::string_view,
                            std::string_view, std::string_view, std::string_view, std::string_view, std::string_view,
                            std::string_view, TPipeClient**, uint32_t, TPipeError* PipeError, bool) {
  FResult.clear();
  if (PipeError) *PipeError = piperrUnknown;
  return false;
}

}  // namespace PipeUnit
