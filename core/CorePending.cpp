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

namespace PatternUnit {

bool IsPattern(std::string_view FItem) {
  if (FItem.size() < 2 || FItem.front() != '[' || FItem.back() != ']') return false;
  const char C = FItem[1];
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z');
}

bool IsInPattern(std::string, std::string&, std::string&, bool, bool, bool, bool, void*) { return false; }

}  // namespace PatternUnit

namespace DBUnit {

bool DBInitialized = false;
TDBSetConnection DBSetConnection = nullptr;
TDBLoadConfig DBLoadConfig = nullptr;

bool InitDBUnit() { return DBInitialized; }

}  // namespace DBUnit
