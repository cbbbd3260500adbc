// Fuzzes the checks that take text from SMTP peers and stored records: the
// recipient syntax check on a path argument, the schedule check on a raw
// schedule record, the column-item comparison and the web-URL cut. Each
// must answer without a crash; a failed recipient check always leaves a
// reply text, a passed one none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/CommandUnit.h"

namespace {
// SMTP path arguments are far shorter (a command line is at most 512).
constexpr std::size_t kMaxFuzzInput = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const uint8_t Mode = Data[0];
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);

  std::string Recipient(Text), Reply;
  const bool Ok = CommandUnit::CheckRecipient(Recipient, Reply, Mode & 1);
  if (Ok != Reply.empty()) std::abort();

  StructureUnit::TSchedule S{};
  std::memcpy(&S, Text.data(), Text.size() < sizeof S ? Text.size() : sizeof S);
  double Last = (Mode & 2) ? 0 : 46000.5;
  CommandUnit::CheckSchedule(Last, S, 46000.75);

  const size_t Half = Text.size() / 2;
  CommandUnit::CompareColumnItems(Text.substr(0, Half), Text.substr(Half), Mode & 4, Mode & 8);
  CommandUnit::GetWebURL(Text, Mode & 16, Mode & 32);
  return 0;
}
