// Fuzzes the Bayesian tokenizer: the input is tokenized as a text (with and
// without CJK pairs) and, written to a file, as a whole message (MIME walk,
// decoders, HTML stripping, charset conversion) and as plain lines.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "filters/BayesianUnit.h"
#include "fuzz/FuzzTempFolder.h"

namespace {
char FolderPath[] = "/tmp/fuzz_bayestokenizer_XXXXXX";
constexpr std::size_t kMaxFuzzInput = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  const std::string File = fuzzsupport::TempFolder(FolderPath) + "message.eml";
  std::ofstream(File, std::ios::binary | std::ios::trunc) << Text;
  for (const bool Asian : {false, true}) {
    BayesianUnit::EnableAsianBayesian = Asian;
    BayesianUnit::TWordList L;
    L.LoadWordList(Text);
    BayesianUnit::TWordList M;
    M.LoadFileWordList(File, false);
    if (M.List.GetCount() > BayesianUnit::VMaxFileWords) __builtin_trap();
    BayesianUnit::TWordList P;
    P.LoadFileWordList(File, true);
    std::string S = Text;
    BayesianUnit::GetBinaryLineEnd(S);
  }
  BayesianUnit::EnableAsianBayesian = false;
  return 0;
}
