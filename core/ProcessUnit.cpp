#include "core/ProcessUnit.h"

#include <chrono>
#include <thread>

#include "Components/Lib/ErrorLogUnit.h"
#include "platform/rtl/Process.h"

namespace ProcessUnit {

namespace {
constexpr uint32_t ErrorAccessDenied = 5;
constexpr uint32_t ErrorInvalidParameter = 87;
constexpr int TerminateAttempts = 2;
constexpr auto AccessDeniedPause = std::chrono::milliseconds(500);
}  // namespace

bool kill(uint32_t pid, uint32_t) {
  // Named privileges do not exist on this platform; there is no debug
  // privilege to enable first.
  uint32_t Error = rtl::OSOpenProcess(pid);
  if (Error != 0) {
    if (Error == ErrorInvalidParameter) return true;  // no such process
    ErrorLogUnit::ErrorLog("kill - Error opening Process %d, err=%d", {pid, Error});
    return false;
  }
  for (int Attempt = 0; Attempt < TerminateAttempts; ++Attempt) {
    Error = rtl::OSTerminateProcess(pid);
    if (Error == 0) return true;
    ErrorLogUnit::ErrorLog("kill - TerminateProcess Failed %d, err=%d", {pid, Error});
    if (Error != ErrorAccessDenied) break;
    std::this_thread::sleep_for(AccessDeniedPause);
  }
  return false;
}

}  // namespace ProcessUnit
