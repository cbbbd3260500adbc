// Fuzzes the attachment extraction on untrusted message files: the input is
// written to a file and split with every part taken (content written), then
// with names only and no HTML. Every file written must lie in the target
// folder, whatever names the message gives.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "filters/AntiVirusUnit.h"
#include "fuzz/FuzzTempFolder.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 256 * 1024;
char Folder[] = "/tmp/fuzz_attachments_XXXXXX";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  namespace fs = std::filesystem;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string& Root = fuzzsupport::TempFolder(Folder);
  const std::string File = Root + "message.eml";
  const std::string Out = Root + "out/";
  std::error_code EC;
  fs::remove_all(Out, EC);
  if (std::FILE* F = std::fopen(File.c_str(), "wb")) {
    if (Size > 0) std::fwrite(Data, 1, Size, F);
    std::fclose(F);
  } else {
    return 0;
  }
  std::unique_ptr<AntiVirusUnit::TAttachmentList> L;
  AntiVirusUnit::ExtractAttachments(File, Out, L, 1, false, false, false, true);
  const fs::path OutDir = fs::path(Out).parent_path();
  for (const auto& E : fs::recursive_directory_iterator(Root, EC))
    if (E.path() != File && E.path() != OutDir && E.path().parent_path() != OutDir)
      std::abort();  // a file written outside the folder
  for (int I = 0; L && I < L->Count(); ++I) {
    const auto* A = L->Attachment(I);
    if (A->Delete && fs::path(A->AttachmentFile).parent_path() != OutDir) std::abort();
  }
  std::unique_ptr<AntiVirusUnit::TAttachmentList> Names;
  AntiVirusUnit::ExtractAttachments(File, {}, Names, 0, true, false, true, false);
  (void)AntiVirusUnit::GetAttachmentNames(File);
  return 0;
}
