// Fuzzes the system variable engine: a message file and a template, both
// arbitrary. Input: one mode byte, then the message file, a 0xFF byte and
// the template. The template is expanded in safe mode (nothing is run or
// read besides the message) with each value encoding; every call must
// answer without a crash. Whatever the message holds, its values are data:
// a fixed template that inserts the subject three ways gives exactly the
// three values, and a template without items comes back unchanged.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"
#include "filters/SystemVariableUnit.h"
#include "fuzz/FuzzTempFolder.h"
#include "smtp/SMTPUnitRecord.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16384;

char FolderPath[] = "/tmp/fuzz_sysvars_XXXXXX";

const std::string& Folder() { return fuzzsupport::TempFolder(FolderPath); }

void Check(bool Ok) {
  if (!Ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace SystemVariableUnit;
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const uint8_t Mode = Data[0];
  const std::string_view All(reinterpret_cast<const char*>(Data + 1), Size - 1);
  const std::size_t Sep = All.find('\xff');
  const std::string_view File = All.substr(0, Sep);
  const std::string_view Template = Sep == std::string_view::npos ? std::string_view() : All.substr(Sep + 1);

  const std::string Spool = Folder() + "m.eml";
  std::ofstream(Spool, std::ios::binary | std::ios::trunc).write(File.data(), static_cast<std::streamsize>(File.size()));
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(Spool);
  C->Recipient = "<a@example.com>;<b@example.org>;";
  C->Recipients = 2;
  C->Temp = std::string(Template.substr(0, 200));

  bool FLine = true;
  const std::string Out = HandleResponseStringExt(*C, Template, FLine, nullptr, true, false);
  if (Template.find("%%") == std::string_view::npos && Template.find("$$") == std::string_view::npos)
    Check(Out == Template && FLine);
  HandleResponseStringEncoded(*C, Template, true, static_cast<TValueEncoding>(Mode % 6));
  // A value in a file name never adds or leaves a folder; one in an address
  // list never adds an item.
  const std::string Path = HandleResponseStringEncoded(*C, "%%subject%%%%temp%%", true, vePathPart);
  Check(Path.find_first_of("/\\:") == std::string::npos);
  const std::string One = HandleResponseStringEncoded(*C, "%%temp%%", true, vePathPart);
  Check(One.find("..") == std::string::npos && (One.empty() || One[0] != '.'));
  const std::string List = HandleResponseStringEncoded(*C, "%%subject%%%%temp%%", true, veAddress);
  Check(List.find_first_of(";,\r\n") == std::string::npos);

  const std::string Raw = MimeUnit::GetFileHeaderExtString(Spool, "Subject: ");
  const std::string Subject = MimeUnit::DecodeMIMELine(Raw);
  const std::string Three = HandleResponseString(*C, "%%subject%%|%%header Subject%%|%%temp%%", true, false);
  Check(Three == Subject + "|" + MimeUnit::DecodeMIMELine(Raw, MimeUnit::dmNone) + "|" + C->Temp);
  return 0;
}
