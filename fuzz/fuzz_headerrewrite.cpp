// Fuzzes the rewriting of a message file's header block: whatever the
// header, a field removed by name is gone for the lookup too, a field
// changed is the one the lookup then finds, and a field added is found.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "fuzz/FuzzTempFolder.h"

namespace {

// Small enough that neither the lookup nor the rewriting reaches its
// header limits, which they count in different units.
constexpr std::size_t kMaxInput = 4000;

char FolderPath[] = "/tmp/fuzz_headerrewrite_XXXXXX";

std::string Dir() {
  const std::string& D = fuzzsupport::TempFolder(FolderPath);
  return D.substr(0, D.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, std::size_t Size) {
  if (Size > kMaxInput) return 0;
  // Lines end at LF or CR LF here: the lookup reads a lone CR as a line
  // break and a line "." as text, the rewriting neither.
  std::string Text;
  for (std::size_t i = 0; i < Size; ++i) {
    const char C = static_cast<char>(Data[i]);
    if (C == '\r' && (i + 1 >= Size || Data[i + 1] != '\n')) continue;
    Text += C;
  }
  // A line "." goes, whichever line end it has.
  for (const std::string_view Dot : {std::string_view("\n.\n"), std::string_view("\n.\r\n")})
    for (std::size_t At = Text.find(Dot); At != std::string::npos; At = Text.find(Dot))
      Text.erase(At + 1, Dot.size() - 1);
  using namespace MimeUnit;
  const std::string Source = Dir() + "/msg.eml", Out = Dir() + "/out.eml";
  std::ofstream(Source, std::ios::binary | std::ios::trunc) << Text;

  if (RemoveMIMEHeader(Source, "X-Spam-Flag:", Out, true) != Out) std::abort();
  if (GetFileHeaderExtString(Out, "X-Spam-Flag:", fhsCount) != "0") std::abort();
  if (RemoveMIMEHeader(Source, "X-*", Out, true) != Out) std::abort();
  if (GetFileHeaderExtString(Out, "X-Spam-Flag:", fhsCount) != "0") std::abort();

  if (ChangeMIMEHeader(Source, "X-Spam-Flag: ", "NO", true, Out) != Out) std::abort();
  if (GetFileHeaderExtString(Out, "X-Spam-Flag:") != "NO") std::abort();
  if (AddMIMEHeader(Source, "X-Added: ", "yes", Out) != Out) std::abort();
  if (GetFileHeaderExtString(Out, "X-Added:") != "yes") std::abort();
  return 0;
}
