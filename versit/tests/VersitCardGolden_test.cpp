// Golden round trips of the vCard object: for each card of data/golden (and
// the small cards of data/), everything the object reads, the text it
// writes (again, without recreating, and in 4.0, 3.0 and 2.1), the written
// text read back, the note object and the plain parser on the same text,
// compared byte for byte with the dump kept beside the card. A change of
// behaviour in any of them shows here; a deliberate one is taken by running
// the test once with VERSIT_GOLDEN_UPDATE=1 and reviewing the dumps' diff.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "versit/tests/VersitCardDump.h"

namespace {

std::string Load(const std::filesystem::path& P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

std::vector<std::filesystem::path> GoldenCards() {
  const std::filesystem::path Data(TEST_DATA_DIR);
  std::vector<std::filesystem::path> R;
  for (const auto& E : std::filesystem::directory_iterator(Data / "golden"))
    if (E.path().extension() == ".vcf") R.push_back(E.path());
  for (const char* Name : {"apple_groups.vcf", "quote_unclosed.vcf", "rfc2426_frank.vcf", "rfc2426_tim.vcf",
                           "rfc6350_simon.vcf", "v21_qp_latin1.vcf", "vcard_broken_quoting.vcf",
                           "vcard_photo_forms.vcf", "vcard_v21_outlook.vcf", "vcard_v40_group.vcf"})
    R.push_back(Data / Name);
  std::sort(R.begin(), R.end());
  return R;
}

TEST(VersitCardGolden, EveryCardReadsAndWritesAsItsDump) {
  const bool Update = std::getenv("VERSIT_GOLDEN_UPDATE") != nullptr;
  const std::filesystem::path Golden = std::filesystem::path(TEST_DATA_DIR) / "golden";
  const std::vector<std::filesystem::path> Cards = GoldenCards();
  ASSERT_GE(Cards.size(), 10u);
  for (const auto& Card : Cards) {
    SCOPED_TRACE(Card.filename().string());
    const std::string Dump = VersitCardDump::Card(Load(Card));
    const std::filesystem::path Expected = Golden / (Card.stem().string() + ".dump");
    if (Update) {
      std::ofstream(Expected, std::ios::binary) << Dump;
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(Expected));
    const std::string Want = Load(Expected);
    if (Dump == Want) continue;
    // The first line that differs, for the failure message.
    std::istringstream A(Dump), B(Want);
    std::string LA, LB;
    int N = 1;
    while (std::getline(A, LA) && std::getline(B, LB) && LA == LB) ++N;
    ADD_FAILURE() << "line " << N << "\n  got:  " << LA << "\n  want: " << LB;
  }
}

}  // namespace
