// Fuzzes the MIME block tree on untrusted message files: the input is
// loaded and saved again, which must give the input back byte for byte;
// then it is wrapped into "multipart/mixed" with a footer, saved and
// loaded once more.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Components/Lib/MimeUnitBlocks.h"

namespace {

// Inputs beyond this are cut: larger messages only repeat the same paths
// more slowly.
constexpr std::size_t kMaxFuzzInput = 256 * 1024;

// A temporary folder made once per process and removed at exit, with the
// footer files in it.
const std::string& Folder() {
  static const std::string* Path = [] {
    std::string Tmpl = "/tmp/fuzz_mimeblocks_XXXXXX";
    if (!mkdtemp(Tmpl.data())) std::abort();
    auto* P = new std::string(Tmpl);
    std::ofstream(*P + "/footer.txt", std::ios::binary) << "-- \r\nfooter\r\n";
    std::ofstream(*P + "/footer.html", std::ios::binary) << "<p>footer</p>\r\n";
    std::atexit([] {
      for (const char* Name : {"/in.eml", "/out.eml", "/wrapped.eml", "/footer.txt", "/footer.html"})
        std::remove((Folder() + Name).c_str());
      rmdir(Folder().c_str());
    });
    return P;
  }();
  return *Path;
}

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string& Dir = Folder();
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  std::ofstream(Dir + "/in.eml", std::ios::binary | std::ios::trunc) << Input;
  using namespace MimeUnit;
  {
    TMail M;
    M.LoadEmail(Dir + "/in.eml");
    M.SaveEmail(Dir + "/out.eml");
    if (ReadAll(Dir + "/out.eml") != Input) std::abort();
    M.SwitchToMultipartMixed();
    M.InsertHeader(Dir + "/footer.txt", {});
    M.InsertFooter(Dir + "/footer.txt", Dir + "/footer.html");
    M.SaveEmail(Dir + "/wrapped.eml");
  }
  TMail Back;
  Back.LoadEmail(Dir + "/wrapped.eml");
  if (Back.GetContentType() != "multipart/mixed") std::abort();
  TMail::GetFileHeaderParameter(Dir + "/in.eml", "Subject: ");
  return 0;
}
