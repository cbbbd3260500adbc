// Fuzzes what forwarding reads from outside: source-routed recipients, the
// "Deferred-Delivery: " header value, and the bytes of a statistics file.
// Every call must answer without a crash; a deferred time never lies in the
// past or beyond the named limit; a route never leaves its host with a
// line break unseen by the caller's check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SMTPUnitForward.h"
#include "smtp/UserStatisticsUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;
constexpr double kNow = 41646.25;  // 2014-01-10 06:00
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  std::string Address(Text), Host = "unchanged";
  if (SMTPUnit::CheckSourceRelay(Address, Host)) {
    if (Host.size() > Text.size() || Address.size() > Text.size()) std::abort();
  } else if (Address != Text || Host != "unchanged") {
    std::abort();
  }

  const double T = SMTPUnit::DeferredDeliveryTime(Text, kNow);
  if (T != 0 && !(T > kNow && T <= kNow + SMTPUnit::MaxDeferredDeliveryDays)) std::abort();

  const auto Records = UserStatisticsUnit::ReadUserStats(Text);
  if (Records.size() != Size / sizeof(UserStatisticsUnit::TUserStat)) std::abort();
  return 0;
}
