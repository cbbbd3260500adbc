// Fuzzes the folder names the delivery engine takes from outside (address
// extensions, rules, variables) and the duplicate-suppression export text
// that travels through the incoming queue. A folder name that is accepted
// is relative, has no "." or ".." step, no NUL or control byte and is
// stable; an export text imports and exports to a fixed point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SMTPUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  const std::string F = SMTPUnit::CheckMailboxFolderName(Text);
  if (!F.empty()) {
    if (F.front() == '/' || F.back() == '/' || F.find(':') != std::string::npos) std::abort();
    if (F.find("//") != std::string::npos || F.find('\\') != std::string::npos) std::abort();
    for (unsigned char c : F)
      if (c < 32 || c == 127) std::abort();
    const std::string Steps = "/" + F + "/";
    if (Steps.find("/../") != std::string::npos || Steps.find("/./") != std::string::npos) std::abort();
    if (SMTPUnit::CheckMailboxFolderName(F) != F) std::abort();
  }

  SMTPUnit::TDedupeObject* D = new SMTPUnit::TDedupeObject(Text);
  const std::string Once = D->_Export();
  SMTPUnit::TDedupeObject* E = new SMTPUnit::TDedupeObject(Once);
  if (E->_Export() != Once) std::abort();
  SMTPUnit::TDedupeObject::Release(D);
  SMTPUnit::TDedupeObject::Release(E);
  return 0;
}
