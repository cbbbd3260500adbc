// The character sets Pellomar reads its CSV file in: UTF-8 with or without a
// byte-order mark, UTF-16 with a mark, and otherwise the system code page,
// end to end with the real program and store.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "csvimport/PellomarUnit.h"
#include "csvimport/tests/PellomarRunFixture.h"
#include "platform/rtl/CodePage.h"

namespace {

using pellomartest::Rows;

std::string UTF16(const std::string& UTF8, bool BigEndian) {
  std::string R = BigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t U : rtl::UTF8Decode(UTF8)) {
    const char Lo = static_cast<char>(U & 0xFF), Hi = static_cast<char>(U >> 8);
    R += BigEndian ? Hi : Lo;
    R += BigEndian ? Lo : Hi;
  }
  return R;
}

TEST(PellomarText, FileBytesToUTF8) {
  const std::string Name = "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80";  // Zoë € and a character beyond 16 bits
  const struct {
    const char* What;
    std::string Bytes;
    std::string Want;
  } Cases[] = {
      {"UTF-8", Name, Name},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + Name, Name},
      {"UTF-16 LE", UTF16(Name, false), Name},
      {"UTF-16 BE", UTF16(Name, true), Name},
      {"Windows-1252", "Zo\xEB \x80", "Zo\xC3\xAB \xE2\x82\xAC"},
      {"UTF-8 mark, one stray byte", "\xEF\xBB\xBF" "Zo\xC3\xAB\xEB", "Zo\xC3\xAB\xC3\xAB"},
      {"empty", "", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(PellomarUnit::CSVTextToUTF8(C.Bytes), C.Want) << C.What;
}

class PellomarEncodingTest : public pellomartest::PellomarRunTest {
 protected:
  PellomarEncodingTest() : PellomarRunTest("pellomar-encoding") {}
  void SetUp() override { Start({"alice@example.com"}); }
  Rows Contacts() const {
    return SortedRows(
        "SELECT c.ItmClassifyAs, c.ItmSurname, c.ItmFirstName, l.LctEmail1 FROM ContactItem c "
        "JOIN ContactLocation l ON l.LCTITM_ID = c.ITM_ID");
  }
};

TEST_F(PellomarEncodingTest, EveryEncodingStoresTheNamesOfTheUTF8File) {
  // What Outlook and Excel write on this platform is Windows-1252 or UTF-16.
  const std::string CSV =
      "Owner;Email;Given;Surname;Display\r\n"
      "alice@example.com;zoe@x.org;Zo\xC3\xAB;Br\xC3\xB6nte;Zo\xC3\xAB Br\xC3\xB6nte\r\n"
      "alice@example.com;rene@x.org;Ren\xC3\xA9" "e;\xC3\x98stergaard;\"Ren\xC3\xA9" "e; \xE2\x82\xAC\"\r\n";
  const struct {
    const char* What;
    std::string Bytes;
  } Files[] = {
      {"UTF-8", CSV},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + CSV},
      {"Windows-1252", rtl::UTF8ToAnsi(CSV)},
      {"UTF-16 LE", UTF16(CSV, false)},
      {"UTF-16 BE", UTF16(CSV, true)},
  };
  const Rows Want{{"Ren\xC3\xA9" "e; \xE2\x82\xAC", "\xC3\x98stergaard", "Ren\xC3\xA9" "e", "rene@x.org"},
                  {"Zo\xC3\xAB Br\xC3\xB6nte", "Br\xC3\xB6nte", "Zo\xC3\xAB", "zoe@x.org"}};
  Rows All;
  for (const auto& F : Files) {
    SCOPED_TRACE(F.What);
    const harness::TRun R = RunCSV(F.Bytes);
    EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
    // Each run adds the same two contacts once more.
    All.insert(All.end(), Want.begin(), Want.end());
    std::sort(All.begin(), All.end());
    EXPECT_EQ(Contacts(), All);
  }
}

}  // namespace
