// Fuzzes the header-set commands: a message file and a header-set script,
// both arbitrary. Input: the message file, a 0xFF byte, then the script.
// The script writes the head of a composed message in safe mode (nothing
// is run) and is applied to a message text of its own; every call must
// answer without a crash. Whatever the message holds, a value taken from
// it never starts a header line: a fixed script that puts the subject into
// three headers writes as many header lines as for an empty message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "Components/Lib/FileUnit.h"
#include "filters/SystemVariableUnitHeaderSet.h"
#include "fuzz/FuzzTempFolder.h"
#include "platform/rtl/FileSystem.h"
#include "smtp/SMTPUnitRecord.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16384;

char FolderPath[] = "/tmp/fuzz_headerset_XXXXXX";

const std::string& Folder() { return fuzzsupport::TempFolder(FolderPath); }

void Check(bool Ok) {
  if (!Ok) std::abort();
}

void WriteAll(const std::string& Path, std::string_view Text) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc).write(Text.data(), static_cast<std::streamsize>(Text.size()));
}

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

/// Lines of Text that begin a header (not a folded continuation).
int HeaderStarts(std::string_view Text) {
  int N = 0;
  for (std::size_t Pos = 0; Pos < Text.size();) {
    if (Text[Pos] != ' ' && Text[Pos] != '\t') ++N;
    const std::size_t LF = Text.find('\n', Pos);
    if (LF == std::string_view::npos) break;
    Pos = LF + 1;
  }
  return N;
}

std::string Compose(SMTPUnit::TSMTPConnection& C, const std::string& Script) {
  const std::string Out = Folder() + "out.eml";
  rtl::TTextRec F;
  FileUnit::AssignTextUTF8(F, Out, false);
  rtl::InOutRes = 0;
  FileUnit::RewriteTextUTF8(F, false);
  rtl::TShortString<255> None{};
  std::string To = "r@example.com";
  SystemVariableUnit::WriteHeaderSetProc(C, None, &Script, F, "Sender <s@example.com>", To, "Subject",
                                         nullptr, false, true, true, true);
  rtl::CloseFile(F);
  rtl::InOutRes = 0;
  return ReadAll(Out);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view All(reinterpret_cast<const char*>(Data), Size);
  const std::size_t Sep = All.find('\xff');
  const std::string_view File = All.substr(0, Sep);
  const std::string Script(Sep == std::string_view::npos ? std::string_view() : All.substr(Sep + 1));

  const std::string Spool = Folder() + "m.eml";
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(Spool);
  C->Recipient = "<a@example.com>;";
  C->Recipients = 1;

  WriteAll(Spool, File);
  Compose(*C, Script);
  std::string Msg = "From: a@example.com\r\nTo: b@example.com\r\n\r\n" + Script;
  SystemVariableUnit::ProcessSetFile(Msg, *C);
  Msg = Script;
  SystemVariableUnit::ProcessSetFile(Msg, *C);

  const std::string Fixed =
      "$$setsubject Re: %%subject%%$$$$setheader X-Orig: %%subject%%$$$$setactualfrom %%subject%%$$"
      "$$setreplyto %%from%%$$";
  const int Lines = HeaderStarts(Compose(*C, Fixed));
  WriteAll(Spool, "From: x@example.com\r\nSubject: plain\r\n\r\n");
  Check(Lines == HeaderStarts(Compose(*C, Fixed)));

  WriteAll(Spool, File);
  Msg = "To: b@example.com\r\n\r\n$$setsubject %%subject%%$$$$setactualfrom n %%from%%$$";
  SystemVariableUnit::ProcessSetFile(Msg, *C);
  const int Block = HeaderStarts(Msg.substr(0, Msg.find("\r\n\r\n") + 2));
  Check(Block == 2 || Block == 3);
  return 0;
}
