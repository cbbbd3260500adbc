// Fuzzes the list server's reading of a command line: the split into
// command word, password and arguments (moderated or not), the argument
// list and the plain-address test of each argument.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SMTPUnitListServer.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Line(reinterpret_cast<const char*>(Data), Size);
  for (bool Moderated : {false, true}) {
    const SMTPUnit::TCommandLine C = SMTPUnit::SplitCommandLine(Line, Moderated);
    if (C.Command.size() + C.Arguments.size() > Line.size() + 1) std::abort();
    const auto Args = SMTPUnit::CommandArguments(C.Arguments);
    if (Args.size() < 5 || Args.size() > SMTPUnit::kListArgumentsMax) std::abort();
    for (const std::string& A : Args) {
      // A plain address never carries a separator or a line break.
      if (SMTPUnit::IsPlainAddress(A, true) && A.find_first_of(";,:<>*?\r\n ") != std::string::npos) std::abort();
    }
  }
  return 0;
}
