// Contact texts in any code page, card edges in any letter case, the five
// name components of vCard 4.0 and birthdays without a year, through the
// store and back, on a real SQLite groupware store.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "GWVersitContacts_fixture.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitCard.h"

namespace {

using GWVersitUnit::GWTovCard;
using GWVersitUnit::vCardToGW;
using VersitUnit::TvCard;

class VersitCharsetTest : public gwtest::ContactStoreTest {
 protected:
  std::string Store(const std::string& Card) { return vCardToGW(FolderSession, "", Card, ""); }
  /// The stored contact written in both output versions; each text must be
  /// UTF-8 and parse.
  std::vector<std::string> Written(const std::string& ID) {
    std::vector<std::string> R;
    for (const char* Options : {"", ";VERSION=3.0"}) {
      const std::string Text = GWTovCard(FolderSession, ID, Options);
      EXPECT_FALSE(Text.empty()) << Options;
      EXPECT_TRUE(StringUnit::IsValidUTF8(Text)) << Options << "\n" << Text;
      R.push_back(Text);
    }
    return R;
  }
  static bool Has(const std::string& Text, const std::string& Line) {
    return Text.find("\r\n" + Line + "\r\n") != std::string::npos;
  }
  static std::string Data(const char* Name) {
    std::ifstream In(std::string(TEST_DATA_DIR) + "/../../../versit/tests/data/" + Name, std::ios::binary);
    std::stringstream S;
    S << In.rdbuf();
    return S.str();
  }
};

std::string Card(const std::string& Version, const std::string& Body) {
  return "BEGIN:VCARD\r\nVERSION:" + Version + "\r\n" + Body + "END:VCARD\r\n";
}

TEST_F(VersitCharsetTest, TextInAnyCodePageIsStoredAndWrittenAsUTF8) {
  struct Case {
    const char* What;
    std::string Text;
  };
  // Each card holds the surname Zoë, the display name "Zoë Smith" and the
  // city Düsseldorf.
  const Case Cases[] = {
      {"8-bit CHARSET=windows-1252",
       Card("2.1", "N;CHARSET=windows-1252:Zo\xEB;Anna\r\nFN;CHARSET=windows-1252:Zo\xEB Smith\r\n"
                   "ADR;HOME;CHARSET=windows-1252:;;Weg 1;D\xFCsseldorf;;;\r\n")},
      {"UTF-8 letter split by a fold",
       Card("3.0", "N:Zo\xC3\r\n \xAB;Anna;;;\r\nFN:Zo\xC3\r\n \xAB Smith\r\n"
                   "ADR;TYPE=HOME:;;Weg 1;D\xC3\r\n \xBCsseldorf;;;\r\n")},
      {"quoted-printable without CHARSET",
       Card("2.1", "N;ENCODING=QUOTED-PRINTABLE:Zo=EB;Anna\r\nFN;ENCODING=QUOTED-PRINTABLE:Zo=EB Smith\r\n"
                   "ADR;HOME;ENCODING=QUOTED-PRINTABLE:;;Weg 1;D=FCsseldorf;;;\r\n")},
      {"8-bit without CHARSET",
       Card("2.1", "N:Zo\xEB;Anna\r\nFN:Zo\xEB Smith\r\nADR;HOME:;;Weg 1;D\xFCsseldorf;;;\r\n")},
  };
  // The outcome does not hang on the enforcement setting: nothing is blanked.
  for (const uint8_t Enforce : {1, 0}) {
    StructureUnit::MailServer.GroupwareEnforceUTF8Versit = Enforce;
    for (const Case& C : Cases) {
      SCOPED_TRACE(std::string(C.What) + (Enforce ? "" : ", setting off"));
      const std::string ID = Store(C.Text);
      ASSERT_FALSE(ID.empty());
      EXPECT_EQ(Item(ID, "ItmSurname"), "Zo\xC3\xAB");
      EXPECT_EQ(Item(ID, "ItmFirstName"), "Anna");
      EXPECT_EQ(Item(ID, "ItmClassifyAs"), "Zo\xC3\xAB Smith");
      EXPECT_EQ(Location(ID, "H", "LctCity"), "D\xC3\xBCsseldorf");
      for (const std::string& Text : Written(ID)) {
        TvCard Back;
        ASSERT_TRUE(Back.SetVersit(Text));
        EXPECT_EQ(Back.FN, "Zo\xC3\xAB Smith") << Text;
        EXPECT_EQ(Back.Name.FamilyName, "Zo\xC3\xAB") << Text;
        ASSERT_FALSE(Back.Address.empty()) << Text;
        EXPECT_EQ(Back.Address[0].Locality, "D\xC3\xBCsseldorf") << Text;
      }
    }
  }
}

TEST_F(VersitCharsetTest, CardEdgesInAnyLetterCase) {
  // RFC 2426's own examples write BEGIN:vCard; both cards are stored.
  const std::string Text = Data("vcard_rfc2426_frank.vcf") + "\r\n" + Data("vcard_rfc2426_tim.vcf");
  ASSERT_NE(Text.find("BEGIN:vCard"), std::string::npos);
  Store(Text);
  EXPECT_EQ(gwtest::CountRows("ContactItem"), 2);
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ItmClassifyAs = 'Frank Dawson'"), 1);
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ItmClassifyAs = 'Tim Howes'"), 1);

  // Lower-case edges, and a note that quotes an edge inside a value.
  Store("begin:vcard\r\nversion:3.0\r\nfn:One\r\nnote:ends with END:VCARD\r\nend:vcard\r\n"
        "Begin:VCard\r\nVERSION:3.0\r\nFN:Two\r\nEnd:VCard\r\n");
  EXPECT_EQ(gwtest::CountRows("ContactItem"), 4);
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ItmClassifyAs = 'One'"), 1);
  EXPECT_EQ(gwtest::CountRows("ContactItem", "ItmClassifyAs = 'Two'"), 1);
}

TEST_F(VersitCharsetTest, Version4NameHasFiveComponentsAndTheOlderFormStillReads) {
  const std::string Five = Store(Card("4.0", "FN:John Doe\r\nN:Doe;John;Paul;Dr.;Jr.\r\n"));
  const std::string Four = Store(Card("4.0", "FN:John Doe\r\nN:Doe;John,Paul;Dr.;Jr.\r\n"));
  for (const std::string& ID : {Five, Four}) {
    ASSERT_FALSE(ID.empty());
    EXPECT_EQ(Item(ID, "ItmSurname"), "Doe");
    EXPECT_EQ(Item(ID, "ItmFirstName"), "John");
    EXPECT_EQ(Item(ID, "ItmMiddleName"), "Paul");
    EXPECT_EQ(Item(ID, "ItmTitle"), "Dr.");
    EXPECT_EQ(Item(ID, "ItmSuffix"), "Jr.");
    for (const std::string& Text : Written(ID)) EXPECT_TRUE(Has(Text, "N:Doe;John;Paul;Dr.;Jr.")) << Text;
  }
}

TEST_F(VersitCharsetTest, BirthdayWithoutAYearComesBackWithoutOne) {
  const int32_t NoYearDay = SystemUnit::GregorianToJD(rtl::EncodeDate(VersitTypes::kVersitNoYearStored, 2, 29));
  for (const char* Form : {"--0229", "--02-29"}) {
    SCOPED_TRACE(Form);
    const std::string ID =
        Store(Card("3.0", "FN:Ann\r\nBDAY:" + std::string(Form) + "\r\nANNIVERSARY:--0229\r\n"));
    ASSERT_FALSE(ID.empty());
    EXPECT_EQ(Item(ID, "ItmBDate"), std::to_string(NoYearDay));
    for (const std::string& Text : Written(ID)) {
      if (Text.find("VERSION:3.0") != std::string::npos) {
        // vCard 3.0 has no date without a year: the year 1604 marks it.
        EXPECT_TRUE(Has(Text, "BDAY;X-APPLE-OMIT-YEAR=1604:1604-02-29")) << Text;
        EXPECT_TRUE(Has(Text, "X-ANNIVERSARY;X-APPLE-OMIT-YEAR=1604:1604-02-29")) << Text;
      } else {
        EXPECT_TRUE(Has(Text, "BDAY:--0229")) << Text;  // the basic form of 4.0
        EXPECT_TRUE(Has(Text, "ANNIVERSARY:--0229")) << Text;
      }
    }
  }
  // A date with a year keeps it.
  const std::string ID = Store(Card("4.0", "FN:Bo\r\nBDAY:19040229\r\n"));
  for (const std::string& Text : Written(ID)) EXPECT_TRUE(Has(Text, "BDAY:19040229")) << Text;
}

}  // namespace
