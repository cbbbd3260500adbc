// How the LDIF converter reads its lines: the attributes a converter is
// handed for RFC 2849's examples and files of our own, against the readings
// of python-ldap's ldif module (accounts/tests/data/ldif/*.expected);
// comments, version, begin and end lines; URL values; and a card written
// twice without being rebuilt.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "testsupport/PythonReadings.h"
#include "versit/VersitCard.h"
#include "versit/VersitLDIF.h"

namespace {

using namespace VersitConvertUnit;
using namespace VersitTypes;
using VersitUnit::TvCard;
namespace fs = std::filesystem;

const std::string kLDIF = std::string(ZANDREL_SOURCE_ROOT) + "/accounts/tests/data/ldif/";

// Records the attributes handed to it, one list per record.
struct TRecorder : TLDIFTovCard {
  std::vector<std::vector<std::pair<std::string, std::string>>> Records{1};
  void ProcessLDIFItem(TVersitItem* Item) override { Records.back().emplace_back(Item->Name, Item->Value); }
  AnsiString GetvCard(std::unique_ptr<TvCard>*) override {
    Records.emplace_back();
    return {};
  }
};

TEST(VersitLDIFRead, ConvertersAreHandedWhatPythonLdapReads) {
  std::vector<std::string> Names;
  for (const auto& E : fs::directory_iterator(kLDIF))
    if (E.path().extension() == ".ldif") Names.push_back(E.path().stem().string());
  std::sort(Names.begin(), Names.end());
  ASSERT_GE(Names.size(), 6u);
  for (const std::string& Name : Names) {
    SCOPED_TRACE(Name);
    const std::string Text = testsupport::ReadWithPlaceholder(kLDIF + Name + ".ldif", "@FOLDER@", kLDIF + "photos");
    TRecorder Rec;
    LDIFToMultiplevCard(Text, &Rec, kLDIF + "photos");
    testsupport::TLDIFReading Got;
    for (const auto& Record : Rec.Records) {
      if (Record.empty()) continue;
      Got.emplace_back();
      for (const auto& [Attr, Value] : Record) Got.back().push_back(Attr + "\t" + Value);
    }
    // The converter gets the type lower-cased and without its options.
    testsupport::TLDIFReading Want = testsupport::ReadLDIFReading(kLDIF + Name + ".expected");
    for (auto& R : Want)
      for (std::string& L : R) {
        const std::size_t Tab = L.find('\t');
        L = rtl::LowerCase(L.substr(0, std::min(Tab, L.find(';')))) + L.substr(Tab);
      }
    EXPECT_EQ(testsupport::GroupLikePythonLdap(Got), testsupport::GroupLikePythonLdap(Want));
  }
}

TEST(VersitLDIFRead, CommentsAndCardWordsAreNoStructure) {
  std::unique_ptr<TvCard> Card;
  const std::string Text = LDIFTovCard(
      "# cn: Decoy\n"
      "#note: folded\n"
      " sn: still the comment\n"
      "dn: cn=Ann Lee,dc=example,dc=org\n"
      "cn: Ann Lee\n"
      "begin: vcard\n"
      "sn: Lee\n"
      "end: vcard\n"
      "version: 2.1\n"
      "title:\tChief\n"
      "info: one\\ntwo\n",
      nullptr, &Card, false);
  ASSERT_TRUE(Card);
  EXPECT_EQ(Card->FN, "Ann Lee");
  EXPECT_EQ(Card->Name.FamilyName, "Lee");
  EXPECT_EQ(Card->Org.Title, "\tChief");
  EXPECT_EQ(Card->Note, "one\\ntwo");
  EXPECT_EQ(Text.find("Decoy"), std::string::npos);
  EXPECT_EQ(Text.find("still the comment"), std::string::npos);
  // The card words are kept, but cannot open, close or re-version the card.
  TvCard Again;
  ASSERT_TRUE(Again.SetVersit(Text));
  EXPECT_EQ(Again.FN, "Ann Lee");
  EXPECT_EQ(Again.Name.FamilyName, "Lee");
  EXPECT_NE(Text.find("X-LDIF-BEGIN:vcard"), std::string::npos) << Text;
  EXPECT_NE(Text.find("X-LDIF-END:vcard"), std::string::npos) << Text;
  EXPECT_NE(Text.find("X-LDIF-VERSION:2.1"), std::string::npos) << Text;

  // Nor can they with zero bytes after the name, which the card reader
  // passes over as it reads a name.
  const std::string Nul = LDIFTovCard(std::string("dn: cn=N\ncn: N\nbegin") + std::string(2, '\0') +
                                      ": vcard\nend\x01: vcard\n");
  TvCard Read;
  ASSERT_TRUE(Read.SetVersit(Nul)) << Nul;
  EXPECT_EQ(Read.FN, "N");
  EXPECT_NE(Nul.find("X-LDIF-BEGIN:vcard"), std::string::npos) << Nul;
  EXPECT_NE(Nul.find("X-LDIF-END:vcard"), std::string::npos) << Nul;
}

TEST(VersitLDIFRead, URLValuesAreRefusedUnlessTheirFolderIsAllowed) {
  const std::string Photo = "dn: cn=H\ncn: H\nthumbnailPhoto:< file://" + kLDIF + "photos/hjensen.jpg\n";
  try {
    LDIFTovCard(Photo);
    ADD_FAILURE() << "a URL value was read";
  } catch (const ELDIFError& E) {
    EXPECT_NE(E.Message().find("LDIF line 3: the value of thumbnailPhoto is to be read from"), std::string::npos)
        << E.Message();
  }
  EXPECT_THROW(LDIFToMultiplevCard(Photo), ELDIFError);
  // The same mark split by a fold, after a lone CR.
  try {
    LDIFTovCard("dn: cn=H\ncn: H\nthumbnailPhoto;\r:\n < file:///etc/passwd\n");
    ADD_FAILURE() << "a folded URL value was read";
  } catch (const ELDIFError& E) {
    EXPECT_NE(E.Message().find("is to be read from 'file:///etc/passwd'"), std::string::npos) << E.Message();
  }
  std::unique_ptr<TvCard> Card;
  LDIFTovCard(Photo, nullptr, &Card, false, kLDIF + "photos");
  ASSERT_TRUE(Card);
  EXPECT_EQ(Card->Photo.Data, testsupport::ReadFileBytes(kLDIF + "photos/hjensen.jpg"));
}

TEST(VersitLDIFRead, ACardWrittenTwiceIsTheSameCard) {
  TvCard Card;
  Card.FN = "Ann Lee";
  Card.Name.FamilyName = "Lee";
  TvCardEmail E;
  E.Email = "ann@example.org";
  E.Types[veINTERNET] = true;
  Card.Email.push_back(E);
  const std::string First = Card.GetVersit(false);
  EXPECT_EQ(Card.GetVersit(false), First);
  EXPECT_EQ(Card.GetVersit(false), First);
  EXPECT_EQ(Card.GetVersit(true), First);
  // A converter's card too: the text it hands out is written once.
  std::unique_ptr<TvCard> Converted;
  const std::string Text = LDIFTovCard("cn: Bo\nmail: bo@example.se\n", nullptr, &Converted, false);
  ASSERT_TRUE(Converted);
  EXPECT_EQ(Converted->GetVersit(false), Text);
}

}  // namespace
