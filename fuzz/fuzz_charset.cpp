// Charset conversion on arbitrary bytes: to UTF-8 from the charsets mail
// names, back again, and from a charset name the input gives.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Components/Lib/iconvunit.h"

namespace {

constexpr size_t kMaxInput = 8192;
/// Longest charset name taken from the input.
constexpr size_t kMaxCharsetName = 40;

constexpr const char* kCharsets[] = {
    "utf-8",      "iso-8859-1", "iso-8859-2", "windows-1252", "windows-1250", "koi8-r", "utf-16",
    "utf-16le",   "ucs-2le",    "unicode",    "gb2312",       "gbk",          "big5",   "shift_jis",
    "euc-jp",     "iso-2022-jp", "euc-kr",    "ks_c_5601-1987", "utf-7",      "us-ascii", "x-unknown",
};
constexpr size_t kCharsetCount = sizeof(kCharsets) / sizeof(kCharsets[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  const std::string Charset = kCharsets[Data[0] % kCharsetCount];
  const std::string_view S(reinterpret_cast<const char*>(Data) + 1, Size - 1);

  const std::string Utf8 = iconvunit::iconv(Charset, "utf-8", S);
  (void)iconvunit::iconv(Charset, "utf-8//ignore", S);
  (void)iconvunit::iconv("utf-8", Charset + "//ignore", S);
  (void)iconvunit::iconv("utf-8", Charset + "//translit", Utf8);

  // A name from the text itself (up to the first line feed).
  const std::string_view Name = S.substr(0, std::min(S.find('\n'), kMaxCharsetName));
  std::string Checked(Name);
  iconvunit::checkcharset(Checked);
  if (Name.size() < S.size()) (void)iconvunit::iconv(Checked, "utf-8//ignore", S.substr(Name.size() + 1));
  return 0;
}
