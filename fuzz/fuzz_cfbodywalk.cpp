// Fuzzes the content filter's one-pass walk of a message: the input is the
// message file; body, attachment, strip and spam-processing conditions are
// collected and answered, so every part kind, decoder and uuencode block
// is met.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "filters/ContentFilterUnitRecord.h"
#include "filters/ContentFilterUnit.h"
#include "fuzz/FuzzTempFolder.h"
#include "smtp/SMTPUnitRecord.h"

namespace {
char FolderPath[] = "/tmp/fuzz_cfbodywalk_XXXXXX";
// Longer input is cut to this size, not refused.
constexpr std::size_t kMaxFuzzInput = 64 * 1024;

// Fills the four fields that the conditions here differ in; the others keep the defaults of the
// type.
ContentFilterUnit::TContentFilterCondition Cond(StructureUnit::THeaderType H, StructureUnit::TContainType C,
                                                const char* V, uint8_t F) {
  ContentFilterUnit::TContentFilterCondition R;
  R.HeaderType = H;
  R.ContainType = C;
  R.Contain = V;
  R.StringAttrib = F;
  return R;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace StructureUnit;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string File = fuzzsupport::TempFolder(FolderPath) + "message.eml";
  // The stream is a temporary, closed at the end of this statement, so the whole message is on
  // disk before the walk opens it. Truncating matters because the name is the same in each run: a
  // short input must not keep the tail of a longer one.
  std::ofstream(File, std::ios::binary | std::ios::trunc) << std::string(reinterpret_cast<const char*>(Data), Size);
  auto C = SMTPUnit::NewSMTPConnection();
  C->FileName.Assign(File);
  std::vector<ContentFilterUnit::TContentFilterItem> Rules(1);
  Rules[0].Active = true;
  // The six conditions are in place before the first question, since the record below points at
  // the whole rule set and not at one condition.
  Rules[0].Conditions = {Cond(htBody, ctContain, "offer", 2),        Cond(htBodyA, ctNoContain, "x", 8),
                         Cond(htAttachment, ctEnd, ".exe", 16),      Cond(htHasAttachment, ctIs, "", 0),
                         Cond(htRenameAttachment, ctIs, "a.zip", 0), Cond(htSpamProcess, ctIs, "", 0)};
  ContentFilterUnit::TContentFilterRecord CFR;
  CFR.Global = true;
  CFR.RuleSet = &Rules;
  for (auto& K : Rules[0].Conditions) {
    // Kind and operator are passed as copies, so the rule keeps its own values whatever the call
    // does with them.
    THeaderType H = K.HeaderType;
    TContainType T = K.ContainType;
    ContentFilterUnit::GetFilterBodyResult(*C, H, T, K.StringAttrib, K.Contain, CFR);
  }
  // Freed after the loop, not inside it, because the six questions share this one record.
  ContentFilterUnit::FreeContentFilterRecord(CFR);
  return 0;
}
