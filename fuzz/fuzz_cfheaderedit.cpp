// Fuzzes the header edit text of a content-filter rule applied to arbitrary
// message files. Input: the message file, a 0xFF byte, then the edit text.
// Each call must answer without a crash; the caller's file is never deleted
// (it is not the rule's working copy); the record names a file that exists;
// a line taken apart gives a header item ending in ": " without line breaks.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "filters/ContentFilterUnit.h"
#include "fuzz/FuzzTempFolder.h"
#include "smtp/SMTPUnitRecord.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16384;

char FolderPath[] = "/tmp/fuzz_cfheaderedit_XXXXXX";

const std::string& Folder() { return fuzzsupport::TempFolder(FolderPath); }

void Check(bool Ok) {
  if (!Ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view All(reinterpret_cast<const char*>(Data), Size);
  const std::size_t Sep = All.find('\xff');
  const std::string_view File = All.substr(0, Sep);
  std::string Edits(Sep == std::string_view::npos ? std::string_view() : All.substr(Sep + 1));
  // The edit text is the administrator's: its own variables may run
  // programs or read files, which is not what is tested here.
  for (char& c : Edits)
    if (c == '%') c = '_';

  std::size_t Start = 0;
  while (Start <= Edits.size()) {
    const std::size_t End = std::min(Edits.find('\n', Start), Edits.size());
    ContentFilterUnit::THeaderEdit E;
    if (ContentFilterUnit::ParseHeaderEdit(std::string_view(Edits).substr(Start, End - Start), E)) {
      Check(E.Item.size() >= 2 && E.Item.compare(E.Item.size() - 2, 2, ": ") == 0);
      Check(E.Item.find_first_of("\r\n") == std::string::npos);
    }
    Start = End + 1;
  }

  const std::string Spool = Folder() + "spool.msg";
  std::ofstream(Spool, std::ios::binary | std::ios::trunc).write(File.data(), static_cast<std::streamsize>(File.size()));
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(Spool);
  C->From.Assign("<s@example.net>");
  ContentFilterUnit::ProcessMessageHeaderActions(*C, Edits, false);
  Check(std::filesystem::exists(Spool));
  Check(std::filesystem::exists(C->FileName.Str()));
  SMTPUnit::ResetData(*C, true, true);

  for (const auto& Entry : std::filesystem::directory_iterator(Folder()))
    if (Entry.path().filename() != "spool.msg") std::filesystem::remove_all(Entry.path());
  return 0;
}
