// Fuzzes the routines of the store's paths and texts that take stored or
// peer data: mailbox folders built from account and domain names (the
// result never steps out of the domain folder), record backups read back
// into a fixed buffer, condition bracket texts, and the small-files
// cache's "invalidate" request.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/CommandUnitFiles.h"
#include "core/SmallFilesCacheUnit.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 16 * 1024;

// No step of Path is "." or "..", and it holds no NUL.
void CheckInside(const std::string& Path) {
  if (Path.find('\0') != std::string::npos) std::abort();
  std::size_t Start = 0;
  while (Start < Path.size()) {
    std::size_t End = Path.find('/', Start);
    if (End == std::string::npos) End = Path.size();
    const std::string_view Step(Path.data() + Start, End - Start);
    if (Step == ".." || Step == ".") std::abort();
    Start = End + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  if (Size < 2) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Input(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  const std::size_t Cut = Input.find('\n');
  const std::string_view First = Input.substr(0, Cut);
  const std::string_view Second = Cut == std::string_view::npos ? std::string_view() : Input.substr(Cut + 1);

  auto& M = StructureUnit::MailServer;
  M.UseMailboxPathSorting = (Data[0] & 1) != 0;
  M.MailboxPathPrefix = static_cast<uint8_t>(Data[1] & 15);
  M.MailboxPathGroupChars = static_cast<uint8_t>(Data[1] >> 4);
  CheckInside(CommandUnit::CreateMailboxPath(First, Second, {}));
  CheckInside(CommandUnit::CreateMailboxPath("domain", Input, {}));

  char Buffer[64];
  CommandUnit::StructBackupImport(Input, Buffer, sizeof Buffer);
  CommandUnit::CheckBracketResult(Input);

  static SmallFilesCacheUnit::TSmallFilesCache Cache;
  std::string Answer;
  Cache.PipeProc(Input, Answer);
  if (!Answer.empty() && Answer != "1" && Answer != "-1") std::abort();
  return 0;
}
