// LDIF records to vCard text, and the contact written back as LDIF, on
// arbitrary text. Every card produced parses; every LDIF line written is one
// attribute: a value can never add a line or an attribute of its own; a
// text is refused only for a value to be read from a URL. The LDIF of a
// contact read back from LDIF it wrote is the same from the second writing
// on (the first may put values into the writer's form once).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/FuzzUnfolded.h"
#include "versit/VersitCard.h"
#include "versit/VersitLDIF.h"

namespace {

constexpr size_t kMaxInput = 32 * 1024;

void CheckLines(const std::string& LDIF, size_t Items) {
  size_t Lines = 0, Pos = 0;
  while (Pos < LDIF.size()) {
    const size_t End = LDIF.find("\r\n", Pos);
    if (End == std::string::npos) std::abort();  // every line ends with CR LF
    const std::string_view Line(LDIF.data() + Pos, End - Pos);
    if (Line.find('\n') != std::string_view::npos || Line.find('\r') != std::string_view::npos) std::abort();
    const size_t Colon = Line.find(':');
    if (Colon == std::string_view::npos || Colon == 0) std::abort();
    ++Lines;
    Pos = End + 2;
  }
  if (Lines != Items) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  using namespace VersitConvertUnit;

  // A text is refused only for a URL value (none may be read here), its
  // ":<" perhaps split by a fold.
  const bool HasURL = FuzzUnfolded(Text).find(":<") != std::string::npos;
  std::unique_ptr<VersitUnit::TvCard> Card;
  std::string vCard;
  try {
    (void)LDIFToMultiplevCard(Text);
    vCard = LDIFTovCard(Text, nullptr, &Card, true);
  } catch (const ELDIFError&) {
    if (!HasURL) std::abort();
    return 0;
  }
  if (vCard.empty() != !Card) std::abort();
  if (!Card) return 0;
  VersitUnit::TvCard Again;
  if (!Again.SetVersit(vCard)) std::abort();

  const std::string LDIF = vCardToLDIF(*Card);
  // Read back: exactly one attribute per written line.
  struct TCounting : TLDIFTovCard {
    size_t Items = 0;
    void ProcessLDIFItem(VersitTypes::TVersitItem*) override { ++Items; }
    AnsiString GetvCard(std::unique_ptr<VersitUnit::TvCard>*) override { return {}; }
  } Counting;
  LDIFTovCard(LDIF, &Counting, nullptr, false);
  CheckLines(LDIF, Counting.Items);

  const auto WrittenBack = [](const std::string& Written) {
    std::unique_ptr<VersitUnit::TvCard> Read;
    LDIFTovCard(Written, nullptr, &Read, false);
    return Read ? vCardToLDIF(*Read) : std::string();
  };
  const std::string Back = WrittenBack(LDIF);
  const std::string Back2 = WrittenBack(Back);
  if (Back2 != Back) {
    std::fprintf(stderr, "OUT1[%s]\nOUT2[%s]\n", Back.c_str(), Back2.c_str());
    std::abort();
  }
  return 0;
}
