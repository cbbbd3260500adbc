// Fuzzes the readers of the answers of the conference server and of the
// meeting planner: any text gives a result without a crash, a failure
// always with its code, and a status inside the enumeration.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "groupware/MeetingAPI.h"
#include "groupware/Mikogo.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  std::string Value;
  int32_t Err = -1;
  const bool Ok = MeetingAPI::TMeetingRequest::ReadRemoteAnswer(Text, Value, Err);
  if (Ok != (Err == 0)) std::abort();
  if (!Ok && !Value.empty()) std::abort();
  if (Mikogo::TMikogo::ReadStatus(Text) > Mikogo::mssError) std::abort();
  Mikogo::TMikogo Item;
  int32_t Code = 0;
  if (!Item.ReadReservation(Text, Code) && Code == 0) std::abort();
  return 0;
}
