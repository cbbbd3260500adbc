#include "core/CorePending.h"

#include <poll.h>

#include <cerrno>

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

namespace SocketsUnit {

namespace {

int WaitFor(int FSocket, int MS, short Events) {
  if (FSocket < 0) return -1;
  pollfd P{FSocket, Events, 0};
  int R;
  do {
    R = ::poll(&P, 1, MS < 0 ? 0 : MS);
  } while (R < 0 && errno == EINTR);
  return R;
}

}  // namespace

int SocketWait(int FSocket, int MS) { return WaitFor(FSocket, MS, POLLIN); }
int SocketWriteWait(int FSocket, int MS) { return WaitFor(FSocket, MS, POLLOUT); }

}  // namespace SocketsUnit
