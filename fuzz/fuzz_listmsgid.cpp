// Fuzzes the identifier a list owner's reply quotes in its Subject
// ("$$msg-id:" ... "$$"): whatever the Subject, an accepted identifier is
// a bare file name of the hold folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "smtp/SMTPUnitMailingList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 4096) return 0;
  const std::string In(reinterpret_cast<const char*>(Data), Size);
  const std::string Id = SMTPUnit::GetHeldMessageId(In);
  if (Id.find("$$") != std::string::npos) std::abort();
  if (SMTPUnit::IsHeldMessageId(Id) || SMTPUnit::IsHeldMessageId(In)) {
    const std::string& S = SMTPUnit::IsHeldMessageId(Id) ? Id : In;
    if (S.find('/') != std::string::npos || S.find('\\') != std::string::npos || S.find("..") != std::string::npos ||
        S.find('\0') != std::string::npos || S[0] == '.')
      std::abort();
  }
  return 0;
}
