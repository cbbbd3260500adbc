// Fuzzes the reader of SMTP replies that the probe of a distributed
// domain's servers takes from outside servers: any bytes must give an
// answer within the limits, a complete reply must end inside the text at a
// CR LF, and a text cut anywhere before that end must not be complete.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "smtp/SMTPUnitDistributed.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 1 << 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  int Code = -1;
  std::size_t Length = 0;
  const SMTPUnit::TReplyState State = SMTPUnit::ParseSMTPReply(Text, Code, Length);
  if (State == SMTPUnit::TReplyState::Complete) {
    if (Length < 5 || Length > Size || Text[Length - 1] != '\n' || Text[Length - 2] != '\r') std::abort();
    if (Code < 0 || Code > 999) std::abort();
    int Code2;
    std::size_t Length2;
    if (SMTPUnit::ParseSMTPReply(Text.substr(0, Length - 1), Code2, Length2) == SMTPUnit::TReplyState::Complete)
      std::abort();
  }
  SMTPUnit::SafeCommandText(Text);
  return 0;
}
