// Fuzzes the SMS provider template expander: the first input line is the
// template, the rest the message text; the text is expanded under every
// coding, once as the data and once as the sender, and the expansion's
// output is also put through the log masking of provider URLs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messaging/SMSGatewayProvider.h"

namespace {

// Longer templates only repeat the placeholder loop.
constexpr std::size_t kMaxFuzzInput = 8 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  if (Size > kMaxFuzzInput) return 0;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const std::size_t NL = In.find('\n');
  const std::string_view Template = In.substr(0, NL);
  const std::string_view Text = NL == std::string_view::npos ? std::string_view() : In.substr(NL + 1);
  for (int DCS : {0, 4, 8, 12}) {
    SMSGateway::TProviderValues V;
    V.Number = "+4917012345";
    V.Data = std::string(Text);
    V.UDH = std::string(Text.substr(0, 8));
    V.Sender = std::string(Text);
    V.DCS = DCS;
    V.Parts = 2;
    std::string URL;
    if (SMSGateway::ExpandProviderTemplate(Template, V, URL)) {
      if (URL.size() > SMSGateway::SMSMaxProviderURL) std::abort();
      (void)SMSGateway::MaskProviderURL(URL);
    }
  }
  std::string URL(Template);
  (void)SMSGateway::ReplaceItem(URL, Text.substr(0, 32), Text, 0, 8);
  (void)SMSGateway::ProviderAnswerForLog(Text);
  (void)SMSGateway::UTF8Entity(Text);
  return 0;
}
