// Fuzzes the attachment removal on untrusted message files: every named
// part the extraction lists is marked in turn for removal with a notice,
// for a replacement file, for a new name and for a silent drop, and the
// message is rewritten each time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "filters/AntiVirusUnit.h"
#include "fuzz/FuzzTempFolder.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 128 * 1024;
char Folder[] = "/tmp/fuzz_attachmentremoval_XXXXXX";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace AntiVirusUnit;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string& Root = fuzzsupport::TempFolder(Folder);
  const std::string File = Root + "message.eml";
  const std::string Replacement = Root + "replacement.txt";
  if (std::FILE* F = std::fopen(Replacement.c_str(), "wb")) {
    std::fputs("replaced\r\n", F);
    std::fclose(F);
  }
  if (std::FILE* F = std::fopen(File.c_str(), "wb")) {
    if (Size > 0) std::fwrite(Data, 1, Size, F);
    std::fclose(F);
  } else {
    return 0;
  }
  std::unique_ptr<TAttachmentList> L;
  ExtractAttachments(File, {}, L, 0, false, false, true, false);
  if (!L) return 0;
  for (int I = 0; I < L->Count(); ++I) {
    TAttachmentObject& A = *L->Attachment(I);
    A.ActionType = vtRemove;
    A.Data = "Fuzz.Virus\r\n--x";
    A.Replace = I % 2 == 1;
    A.ReplaceFile.Assign(Replacement);
  }
  std::string Old;
  RemoveAttachments(L.get(), false, false, {}, &Old, false);
  RemoveAttachments(L.get(), true, false, "*.blocked", nullptr, true);
  RemoveAttachments(L.get(), true, true, {}, nullptr, false);
  return 0;
}
