// Fuzzes the personalisation of list copies: the input's first line is a
// member's field text, the rest the posted message with its placeholders.
// No value may add a line, and placeholders holding "%%" stay as written.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "smtp/MailingListUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16 * 1024;

std::size_t Lines(const std::string& S) {
  std::size_t N = 0;
  for (char C : S) N += C == '\n';
  return N;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) return 0;
  const std::string In(reinterpret_cast<const char*>(Data), Size);
  const std::size_t NL = In.find('\n');
  const std::string Fields = "&" + In.substr(0, NL) + "&";
  const std::string Text = NL == std::string::npos ? std::string() : In.substr(NL + 1);
  using namespace MailingListUnit;
  const auto Names = GetFileFieldNames(Text);
  for (const auto& N : Names) {
    const std::string V = GetFieldValue(Fields, N);
    if (V.find_first_of("\r\n") != std::string::npos) std::abort();
    if (N.find("%%") != std::string::npos && !V.empty()) std::abort();
  }
  const std::string Out = SetFieldValues(Text, Names, Fields);
  if (Lines(Out) != Lines(Text)) std::abort();
  std::size_t CR = 0, CROut = 0;
  for (char C : Text) CR += C == '\r';
  for (char C : Out) CROut += C == '\r';
  if (CR != CROut) std::abort();
  return 0;
}
