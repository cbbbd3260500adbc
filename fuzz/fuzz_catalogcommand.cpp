// Fuzzes the catalog server's command lines: each input line is run as a
// command against a fixed catalog account and definition whose folder holds
// files, a sub-folder, a link out of the folder and a folder to pack. No
// reply is sent; what a command attaches must lie inside the catalog folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/StructureUnit.h"
#include "smtp/CatalogUnit.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxFuzzInput = 8 * 1024;

// Builds the tree on the first call and hands back the same path afterwards. The path ends in a
// slash, so callers append names directly. The string is allocated with new and never freed, so
// the exit handler can still read it through this function.
const std::string& Folder() {
  static const std::string* Path = [] {
    char Tmpl[] = "/tmp/fuzz_catalog_XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why Tmpl is a writable array and not a
    // pointer to a literal.
    if (!mkdtemp(Tmpl)) std::abort();
    auto* P = new std::string(std::string(Tmpl) + "/");
    fs::create_directories(*P + "cat/sub");
    fs::create_directories(*P + "cat/pack/in");
    fs::create_directories(*P + "out");
    std::ofstream(*P + "cat/a.txt") << "a";
    std::ofstream(*P + "cat/sub/b.txt") << "b";
    std::ofstream(*P + "cat/pack/in/c.txt") << "c";
    std::ofstream(*P + "out/secret.txt") << "secret";
    // Both links sit inside cat but lead to its sibling out. Once resolved, cat/link becomes
    // out/secret.txt, which fails the prefix test at the end of a run.
    fs::create_symlink(*P + "out/secret.txt", *P + "cat/link");
    fs::create_directory_symlink(*P + "out", *P + "cat/linkdir");
    std::atexit([] { fs::remove_all(Folder()); });
    return P;
  }();
  return *Path;
}

// Three catalogs that differ in their switches: docs is recursive and has named items, one of them
// with a path that does not exist; flat shares the same folder but has a password and no
// recursion; pack is delivered from its own folder with the package switch on.
std::string Definition() {
  const std::string& F = Folder();
  return "<CATALOG><NAME>docs</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE><PATH>" + F +
         "cat</PATH><ITEMS>named|" + F + "cat/a.txt\nx|/nonexistent</ITEMS></CATALOG>"
         "<CATALOG><NAME>flat</NAME><PASS>pw</PASS><PATHENABLED>1</PATHENABLED><PATH>" + F + "cat</PATH></CATALOG>"
         "<CATALOG><NAME>pack</NAME><PATHENABLED>1</PATHENABLED><RECURSIVE>1</RECURSIVE><PACKAGE>1</PACKAGE><PATH>" +
         F + "cat/pack</PATH><PACKAGENAME>p</PACKAGENAME></CATALOG>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  auto C = SMTPUnit::NewSMTPConnection();
  C->From.Assign("<anna@other.test>");
  StructureUnit::TUserSetting U;
  // Has to come before the assignments below, which it would otherwise wipe out.
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  U.Attribute = StructureUnit::aaCatalog;
  U.CatalogGet = U.CatalogDir = U.CatalogSendTo = true;
  // The parity of the input length decides whether the account has a password, so both cases are
  // met without spending an input byte.
  if (Size % 2) U.CatalogPassword.Assign("acc");
  {
    // The inner block ends the life of M, which was built on *C, before ResetData clears that
    // connection.
    CatalogUnit::TCatalogMessage M(*C, U, "files@example.com", Definition());
    std::size_t Pos = 0;
    // With <= an empty input still runs one empty command, and "a\n" runs "a" and then an empty
    // line; substr accepts a start equal to the size.
    while (Pos <= Input.size()) {
      std::size_t End = Input.find('\n', Pos);
      if (End == std::string::npos) End = Input.size();
      // A line is cut at 255 bytes and its remainder skipped, because Pos moves on from End and
      // not from the cut.
      M.ProceedCommand(Input.substr(Pos, std::min<std::size_t>(End - Pos, 255)));
      Pos = End + 1;
    }
    std::error_code EC;
    const fs::path Root = fs::canonical(Folder() + "cat", EC);
    for (const auto& A : M.Attachments()) {
      if (A.Path == Folder() + "cat/a.txt") continue;  // the named item
      const fs::path P = fs::canonical(A.Path, EC);
      // rfind from position 0 is a prefix test. The added slash keeps a sibling such as "cat2"
      // from passing as "cat". A path that cannot be resolved, for instance because the file is
      // gone, aborts as well.
      if (EC || P.string().rfind(Root.string() + "/", 0) != 0) std::abort();
    }
    (void)M.ReplyAddress();
  }
  SMTPUnit::ResetData(*C, true, true);
  return 0;
}
