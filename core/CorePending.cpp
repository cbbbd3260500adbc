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
