// Fuzzes what the Vosper client takes from other servers: UDP replies,
// address-list replies (with their zlib data, inflated under the limit) and
// the log form of a reply. The first byte chooses the queried address's
// length; none of them may crash, and inflated data never passes the limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/ZLibStreamUnit.h"
#include "smtp/VosperUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 1 << 16;
constexpr std::size_t kInflateLimit = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view All(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const std::size_t Cut = std::min<std::size_t>(Data[0] % 32, All.size());
  const std::string_view Address = All.substr(0, Cut), Reply = All.substr(Cut);

  int32_t Code = -7;
  if (VosperUnit::ParseExistenceReply(Reply, Address, Code) && Code < 0) std::abort();
  std::string Members;
  const auto R = VosperUnit::ParseGALReply(Reply, Address, Members);
  if (R != VosperUnit::TGALReply::Known && !Members.empty()) std::abort();
  std::string Out;
  if (ZLibStreamUnit::InflateLimited(Reply, kInflateLimit, Out) && Out.size() > kInflateLimit) std::abort();
  if (!ZLibStreamUnit::InflateLimited(Reply, kInflateLimit, Out) && !Out.empty()) std::abort();
  const std::string Line = VosperUnit::VosperLogLine(Reply);
  for (char C : Line)
    if (static_cast<uint8_t>(C) < 32) std::abort();
  return 0;
}
