// Fuzzes the header editor of spooled messages on arbitrary files, the
// recipient splitting of re-addressing and the expansion of message
// variables. Input: one mode byte, then the message file, a 0xFF byte and
// the text used as header value, pattern, recipient list and template.
// Each call must answer without a crash; a list built by re-addressing has
// exactly as many items as its count says, none longer than 255 bytes; an
// edit leaves the record naming a file that exists.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "filters/SystemVariableUnit.h"
#include "fuzz/FuzzTempFolder.h"
#include "smtp/SMTPUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16384;

char FolderPath[] = "/tmp/fuzz_smtpedit_XXXXXX";

const std::string& Folder() { return fuzzsupport::TempFolder(FolderPath); }

void Check(bool Ok) {
  if (!Ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const uint8_t Mode = Data[0];
  const std::string_view All(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const std::size_t Sep = All.find('\xff');
  const std::string_view File = All.substr(0, Sep);
  const std::string_view Text = Sep == std::string_view::npos ? std::string_view() : All.substr(Sep + 1);

  const std::string Spool = Folder() + "spool.msg";
  std::ofstream(Spool, std::ios::binary | std::ios::trunc).write(File.data(), static_cast<std::streamsize>(File.size()));
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(Spool);

  switch (Mode % 4) {
    case 0: SMTPUnit::ChangeHeader(*C, "Subject: ", Text, false, Mode & 4); break;
    case 1: SMTPUnit::RemoveHeader(*C, Text, false, Mode & 4); break;
    case 2: SMTPUnit::AddHeader(*C, "X-Fuzz: ", Text, false); break;
    default: SMTPUnit::ChangeHeader(*C, Text, "value", false, Mode & 4); break;
  }
  Check(std::filesystem::exists(C->FileName.Str()));
  SystemVariableUnit::HandleResponseString(*C, Text, true, Mode & 8);
  bool FLine = true;
  SystemVariableUnit::HandleResponseStringExt(*C, Text, FLine, nullptr, true, false);

  SMTPUnit::PreprocessMail(*C, Text, Mode & 16, (Mode & 32) ? "<s@example.net>" : "", false);
  std::size_t Items = 0;
  for (char c : C->Recipient) Items += c == ';';
  Check(Items == C->Recipients);
  for (int I = 0; I < C->Recipients; ++I) Check(SMTPUnit::GetRecipient(C->Recipient, I).size() <= 255);
  Check(C->From.Length() <= 255);

  for (const auto& E : std::filesystem::directory_iterator(Folder()))
    if (E.path().filename() != "spool.msg") std::filesystem::remove(E.path());
  return 0;
}
