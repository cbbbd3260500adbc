// Fuzzes the bypass-file reader: the input is written as a bypass file in
// a private configuration folder (which also holds a second file that the
// input may include) and checked for a fixed message, for all its
// recipients and for one, and as the directory check of an address.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzQuietDNS.h"
#include "core/StructureUnit.h"

#include "core/CommandUnitConfig.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 16 * 1024;

const std::string& Folder() {
  static const std::string* Path = [] {
    char Tmpl[] = "/tmp/fuzz_bypass_XXXXXX";
    if (!mkdtemp(Tmpl)) std::abort();
    auto* P = new std::string(std::string(Tmpl) + "/");
    std::ofstream(*P + "inc.dat") << "{bypass.dat}\n@other.test\n";
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return P;
  }();
  return *Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  fuzzsupport::QuietDNS();
  CommandUnit::ConfigPath = Folder();
  {
    std::ofstream Out(Folder() + "bypass.dat", std::ios::binary);
    Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
  }
  auto C = SMTPUnit::NewSMTPConnection();
  C->From.Assign("<Jane+x@Partner.test>");
  C->Recipient = "info@example.com;bob+tag@other.test";
  C->Recipients = 2;
  C->RemoteAddress.Assign("192.0.2.1");
  C->Auth = Size % 2 == 1;
  SMTPUnit::CheckBypassFile(*C, "bypass.dat", "", "");
  SMTPUnit::CheckBypassFile(*C, "bypass.dat", "info@example.com", "");
  SMTPUnit::CheckLDAPBypass("someone@example.com", "bypass.dat");
  SMTPUnit::ResetData(*C, true, true);
  return 0;
}
