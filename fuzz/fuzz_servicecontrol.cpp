// The service manager's readers of outside bytes: control requests as they
// arrive on a control socket, status lines and service records as they are
// read back from the service folder. Any input is decoded or refused without
// a crash; a decoded request encodes back to the bytes it used, and a status
// line read back is written the same way again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/ServiceManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Bytes(reinterpret_cast<const char*>(Data), Size);

  rtl::TControlRequest Request;
  size_t Used = 0;
  if (rtl::DecodeControlRequest(Bytes, Request, Used) == 1) {
    if (Used > Bytes.size() || rtl::EncodeControlRequest(Request) != Bytes.substr(0, Used)) __builtin_trap();
  }

  rtl::SERVICE_STATUS Status;
  if (rtl::ParseStatusLine(Bytes, Status)) {
    rtl::SERVICE_STATUS Again;
    if (!rtl::ParseStatusLine(rtl::FormatStatusLine(Status), Again) ||
        rtl::FormatStatusLine(Again) != rtl::FormatStatusLine(Status))
      __builtin_trap();
  }

  rtl::TServiceConfig Config;
  std::vector<std::pair<std::string, std::string>> Extra;
  rtl::ParseServiceRecord(Bytes, Config, Extra);
  return 0;
}
