// Fuzzes the reading of AVG daemon replies: the reply collector fed in
// chunks (the first byte picks the chunk size), the virus-name field of a
// 403 line and the database fields of a greeting. Each must answer without
// a crash; the collector never keeps more than its limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filters/AVPluginUnitEngines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  const size_t Chunk = 1 + Data[0] % 255;
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  AVPluginUnit::TAVGReplyReader R;
  for (size_t P = 0; P < Text.size(); P += Chunk) {
    if (R.Feed(Text.substr(P, Chunk))) break;
  }
  if (R.Whole.size() > AVPluginUnit::AVGMaxReply) std::abort();
  if (R.Code < -1 || R.Code > 999) std::abort();
  const std::string Name = AVPluginUnit::AVGVirusName(R.Text);
  if (Name.empty()) std::abort();
  AVPluginUnit::TAVDBInfo Info{};
  AVPluginUnit::AVGParseDBInfo(Text, Info);
  if (Info.Version.Length() > 63 || Info.Date.Length() > 31) std::abort();
  return 0;
}
