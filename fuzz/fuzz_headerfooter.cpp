// Fuzzes header and footer insertion on untrusted message files: the input
// is written as a message and the texts inserted from "data:" sources
// (plain and HTML); the output must exist and the input stay as written.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "smtp/SMTPUnitHeaderFooter.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 64 * 1024;

std::string TempName(const char* Tag) {
  std::string Tmpl = std::string("/tmp/fuzz_hf_") + Tag + "_XXXXXX";
  const int Fd = mkstemp(Tmpl.data());
  if (Fd < 0) std::abort();
  close(Fd);
  return Tmpl;
}

std::string ReadAll(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string In = TempName("in"), Out = TempName("out");
  const std::string Message(reinterpret_cast<const char*>(Data), Size);
  std::ofstream(In, std::ios::binary) << Message;
  const std::string R = SMTPUnit::AddMessageHeaderFooter(In, "data:Top%20text;data:%3Cp%3ETop%3C/p%3E",
                                                         "data:Bottom%20text;data:%3Cp%3EBottom%3C/p%3E", nullptr,
                                                         false, Out, true);
  if (R != Out || ReadAll(In) != Message) std::abort();
  std::remove(In.c_str());
  std::remove(Out.c_str());
  return 0;
}
