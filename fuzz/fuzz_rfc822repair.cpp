// Fuzzes the line-structure check and repair of message files: the input
// is written to a temporary file, checked with every rule, repaired, and
// the repaired copy must pass the line-end and lone-dot rules (a repair
// keeps NUL bytes, so that rule is not asked of it) and be repaired again
// to the same bytes.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "smtp/SMTPUnitRFC822.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

// Inputs beyond this are cut: larger files only repeat the block loop.
constexpr std::size_t kMaxFuzzInput = 64 * 1024;

std::string ReadAll(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

std::string TempName() {
  std::string Tmpl = "/tmp/fuzz_rfc822_XXXXXX";
  const int Fd = mkstemp(Tmpl.data());
  if (Fd < 0) std::abort();
  close(Fd);
  return Tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string File = TempName();
  {
    std::ofstream Out(File, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  }
  for (int Attrib = 0; Attrib < 16; ++Attrib) SMTPUnit::RFC822Filter(File, Attrib);

  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(File);
  if (!SMTPUnit::FixRFC822(*C)) {
    std::remove(File.c_str());
    return 0;
  }
  const std::string Fixed = C->FileName.Str();
  if (SMTPUnit::RFC822Filter(Fixed, SMTPUnit::rfcLineEnds | SMTPUnit::rfcBareDot | SMTPUnit::rfcCtrlZ))
    std::abort();
  const std::string Once = ReadAll(Fixed);
  if (!SMTPUnit::FixRFC822(*C)) std::abort();
  if (ReadAll(C->FileName.Str()) != Once) std::abort();
  std::remove(C->FileName.Str().c_str());
  SMTPUnit::ResetData(*C, true, true);
  return 0;
}
