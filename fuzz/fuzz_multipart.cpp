// Fuzzes the multipart walker on untrusted message files: the input is
// written to a temporary file and walked with the default selection, an
// inverted selection collecting every part, and with line and byte limits.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"

namespace {

// Inputs beyond this are cut: larger messages only repeat the same paths
// more slowly.
constexpr std::size_t kMaxFuzzInput = 256 * 1024;

// The file the input is written to, made once per process and removed at
// exit.
const std::string& MessageFile() {
  static const std::string* Path = [] {
    std::string Tmpl = "/tmp/fuzz_multipart_XXXXXX";
    const int Fd = mkstemp(Tmpl.data());
    if (Fd < 0) std::abort();
    close(Fd);
    auto* P = new std::string(Tmpl);
    std::atexit([] { std::remove(MessageFile().c_str()); });
    return P;
  }();
  return *Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string& File = MessageFile();
  std::FILE* Out = std::fopen(File.c_str(), "wb");
  if (!Out) return 0;
  if (Size > 0) std::fwrite(Data, 1, Size, Out);
  std::fclose(Out);
  using namespace MimeUnit;
  std::string Text;
  int Lines = 0;
  TMIMEPartInfo Info;
  std::string Name;
  GetBodyString(File, Text, 0, Lines, {}, &Info, 0, false, false, &Name);
  AnsiStringsUnit::TAnsiStringList Parts;
  Text.clear();
  Lines = 2;
  GetBodyString(File, Text, 0, Lines, "text/*;application/*", nullptr, 0, true, true, nullptr, true, true, &Parts);
  Text.clear();
  Lines = 0;
  bool SizeHit = false;
  GetBodyString(File, Text, 64, Lines, "*", nullptr, 7, false, false, nullptr, false, false, nullptr, &SizeHit);
  GetMessageCharset(File);
  IsSignedMail(File);
  return 0;
}
