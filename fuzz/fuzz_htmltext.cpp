// Fuzzes the HTML and RTF to plain text conversions on untrusted bodies:
// the HTML text never holds two blanks in a row and, without a charset,
// never grows; the RTF text is always well-formed UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "platform/rtl/CodePage.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  using namespace MimeUnit;

  const std::string Plain = ConvertHTMLToText(Text, {});
  if (Plain.find("  ") != std::string::npos || Plain.size() > Text.size()) std::abort();
  if (ConvertHTMLToText(Text, "iso-8859-1").find("  ") != std::string::npos) std::abort();

  // Well-formed UTF-8 decodes and encodes back to itself (noncharacters
  // such as U+FFFF, which a \uN may name, included).
  const std::string Rtf = Rtf2Txt("{\\rtf1" + std::string(Text));
  if (rtl::UTF8Encode(rtl::UTF8Decode(Rtf)) != Rtf) std::abort();
  Rtf2Txt(Text);
  return 0;
}
