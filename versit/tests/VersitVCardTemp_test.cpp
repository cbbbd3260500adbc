/*
 * Checks vCardToXEPvcardtemp by writing a TvCard as vcard-temp XML, parsing that text back with
 * TXMLObject and comparing tag names, their order and their values. Cards come from two sources:
 * vCard text read by SetVersit, and fields set directly on the object. Published does the write
 * and parse step for the tests, while Tags reduces an element to its child names, so one
 * comparison covers both presence and order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"

using namespace VersitConvertUnit;
using namespace VersitTypes;
using XMLUnit::TXMLObject;

namespace {

/// Tag names of the children of E, in order.
std::vector<std::string> Tags(const TXMLObject& E) {
  std::vector<std::string> R;
  for (const auto& C : E.Children) R.push_back(C->XMLTagName);
  return R;
}

/// The card's vcard-temp text parsed back (with the parent element).
TXMLObject Published(VersitUnit::TvCard& Card) {
  TXMLObject Doc;
  EXPECT_TRUE(Doc.ParseXML(vCardToXEPvcardtemp(Card, true)));
  // With the parent requested there is one root element, which is why the tests go straight to
  // Doc.Children[0].
  EXPECT_EQ(Doc.Children.size(), 1u);
  return Doc;
}

using Strings = std::vector<std::string>;

}  // namespace

// A card with nothing set still yields nine elements in a fixed order, while optional ones such as
// PHOTO, BDAY, GEO and TEL are left out.
TEST(VersitVCardTemp, EmptyCardHasTheFixedElements) {
  VersitUnit::TvCard Card;
  TXMLObject Doc = Published(Card);
  // V refers into the tree held by Doc, so Doc has to stay in scope as long as V is used.
  TXMLObject& V = *Doc.Children[0];
  EXPECT_EQ(V.XMLTagName, "vCard");
  EXPECT_EQ(V.Attribute("xmlns"), "vcard-temp");
  EXPECT_EQ(Tags(V), (Strings{"FN", "N", "NICKNAME", "ORG", "TITLE", "ROLE", "DESC", "MAILER", "CLASS"}));
  EXPECT_EQ(Tags(*V.Child("N")), (Strings{"FAMILY", "GIVEN", "MIDDLE", "PREFIX", "SUFFIX"}));
  EXPECT_EQ(Tags(*V.Child("ORG")), (Strings{"ORGNAME", "ORGUNIT"}));
  // N and ORG have children but no text of their own, so they pass the empty check too. CLASS is
  // the exception because an unset class is written as PUBLIC.
  for (const auto& C : V.Children) {
    if (C->XMLTagName == "CLASS")
      EXPECT_EQ(C->Value(), "PUBLIC");
    else
      EXPECT_EQ(C->Value(), "") << C->XMLTagName;
  }
  // Without the parent: the same elements at the top level.
  TXMLObject Bare;
  ASSERT_TRUE(Bare.ParseXML(vCardToXEPvcardtemp(Card, false)));
  EXPECT_EQ(Tags(Bare), Tags(V));
  // Without the parent the text is a fragment to be placed inside other XML, where a declaration
  // would be invalid.
  EXPECT_EQ(vCardToXEPvcardtemp(Card, false).find("<?xml"), std::string::npos);
}

TEST(VersitVCardTemp, CardsOfEveryVersion) {
  // The length is given because the zero byte would otherwise end the string after three bytes.
  const std::string Photo = std::string("\xFF\xD8\xFF\x00jpeg", 8);
  const std::string PhotoB64 = Base64::Base64Encode(Photo);
  // The same person in the syntax of 2.1, 3.0 and 4.0, so one set of expectations fits all three.
  // Types appear bare, as a TYPE list and as a quoted lower-case list; the birthday appears with
  // and without dashes; the photo is inline Base64 or a data URI. The 4.0 text also has CLASS
  // before MAILER, which shows that the output order doesn't follow the input.
  const std::string Cards[] = {
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;John;Q;Dr.;Jr.\r\nFN:John Doe\r\nORG:Acme;Sales\r\n"
      "TITLE:Boss\r\nROLE:Lead\r\nTEL;WORK;VOICE:+1 555 0100\r\nTEL;CELL:+1 555 0101\r\n"
      "EMAIL;INTERNET;PREF:john@example.com\r\nADR;HOME:;Apt 1;1 Main St;Springfield;IL;62701;USA\r\n"
      "BDAY:19800203\r\nNOTE:Likes <tags> & ampersands\r\nCATEGORIES:a, b\r\nGEO:39.78;-89.65\r\n"
      "URL:http://example.com/a\r\nNICKNAME:JD\r\nMAILER:Mutt\r\nCLASS:PRIVATE\r\n"
      "PHOTO;TYPE=JPEG;ENCODING=BASE64:" + PhotoB64 + "\r\n\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;John;Q;Dr.;Jr.\r\nFN:John Doe\r\nORG:Acme;Sales\r\n"
      "TITLE:Boss\r\nROLE:Lead\r\nTEL;TYPE=WORK,VOICE:+1 555 0100\r\nTEL;TYPE=CELL:+1 555 0101\r\n"
      "EMAIL;TYPE=INTERNET,PREF:john@example.com\r\nADR;TYPE=HOME:;Apt 1;1 Main St;Springfield;IL;62701;USA\r\n"
      "BDAY:1980-02-03\r\nNOTE:Likes <tags> & ampersands\r\nCATEGORIES:a, b\r\nGEO:39.78;-89.65\r\n"
      "URL:http://example.com/a\r\nNICKNAME:JD\r\nMAILER:Mutt\r\nCLASS:PRIVATE\r\n"
      "PHOTO;TYPE=JPEG;ENCODING=b:" + PhotoB64 + "\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:4.0\r\nN:Doe;John;Q;Dr.;Jr.\r\nFN:John Doe\r\nORG:Acme;Sales\r\n"
      "TITLE:Boss\r\nROLE:Lead\r\nTEL;TYPE=\"work,voice\":+1 555 0100\r\nTEL;TYPE=cell:+1 555 0101\r\n"
      "EMAIL;TYPE=internet,pref:john@example.com\r\nADR;TYPE=home:;Apt 1;1 Main St;Springfield;IL;62701;USA\r\n"
      "BDAY:19800203\r\nNOTE:Likes <tags> & ampersands\r\nCATEGORIES:a, b\r\nGEO:39.78;-89.65\r\n"
      "URL:http://example.com/a\r\nNICKNAME:JD\r\nCLASS:PRIVATE\r\nMAILER:Mutt\r\n"
      "PHOTO:data:image/jpeg;base64," + PhotoB64 + "\r\nEND:VCARD\r\n",
  };
  for (const std::string& Text : Cards) {
    // A new card for each text, so that no field left from the previous version can satisfy a
    // check.
    VersitUnit::TvCard Card;
    ASSERT_TRUE(Card.SetVersit(Text)) << Text;
    TXMLObject Doc = Published(Card);
    TXMLObject& V = *Doc.Children[0];
    // Thirty characters reach just past the VERSION line, enough to tell which card failed.
    SCOPED_TRACE(Text.substr(0, 30));
    EXPECT_EQ(Tags(V), (Strings{"FN", "N", "PHOTO", "NICKNAME", "URL", "BDAY", "ORG", "TITLE", "ROLE",
                                "CATEGORIES", "DESC", "MAILER", "GEO", "CLASS", "TEL", "TEL", "EMAIL", "ADR"}));
    EXPECT_EQ(V.XPath("FN"), "John Doe");
    EXPECT_EQ(V.XPath("N/FAMILY"), "Doe");
    EXPECT_EQ(V.XPath("N/GIVEN"), "John");
    EXPECT_EQ(V.XPath("N/MIDDLE"), "Q");
    EXPECT_EQ(V.XPath("N/PREFIX"), "Dr.");
    EXPECT_EQ(V.XPath("N/SUFFIX"), "Jr.");
    EXPECT_EQ(Base64::Base64Decode(V.XPath("PHOTO/BINVAL")), Photo);
    // The 4.0 card has no TYPE parameter on PHOTO, so there the type has to come from the data
    // URI.
    EXPECT_EQ(Tags(*V.Child("PHOTO")), (Strings{"TYPE", "BINVAL"}));
    EXPECT_EQ(V.XPath("NICKNAME"), "JD");
    EXPECT_EQ(V.XPath("URL"), "http://example.com/a");
    EXPECT_EQ(V.XPath("BDAY"), "1980-02-03");
    EXPECT_EQ(V.XPath("ORG/ORGNAME"), "Acme");
    EXPECT_EQ(V.XPath("ORG/ORGUNIT"), "Sales");
    EXPECT_EQ(V.XPath("TITLE"), "Boss");
    EXPECT_EQ(V.XPath("ROLE"), "Lead");
    // Items split at "," and not trimmed.
    const TXMLObject* Cat = V.Child("CATEGORIES");
    // An assertion that stops the test, because the next two lines index both children.
    ASSERT_EQ(Cat->Children.size(), 2u);
    EXPECT_EQ(Cat->Children[0]->Value(), "a");
    EXPECT_EQ(Cat->Children[1]->Value(), " b");
    EXPECT_EQ(V.XPath("DESC"), "Likes <tags> & ampersands");
    EXPECT_EQ(V.XPath("MAILER"), "Mutt");
    EXPECT_EQ(V.XPath("GEO/LAT"), "39.78");
    EXPECT_EQ(V.XPath("GEO/LNG"), "-89.65");
    EXPECT_EQ(V.XPath("CLASS"), "PRIVATE");
    // The class is plain text inside CLASS, not a nested element named after the value.
    EXPECT_TRUE(V.Child("CLASS")->Children.empty());
    // Positions 14 and 15 are the two TEL elements in the order checked above. Type elements
    // precede NUMBER, and lower-case types from the 4.0 card come out in upper case.
    TXMLObject* Work = V.Children[14].get();
    EXPECT_EQ(Tags(*Work), (Strings{"WORK", "VOICE", "NUMBER"}));
    EXPECT_EQ(Work->XPath("NUMBER"), "+1 555 0100");
    EXPECT_EQ(Tags(*V.Children[15]), (Strings{"CELL", "NUMBER"}));
    EXPECT_EQ(Tags(*V.Child("EMAIL")), (Strings{"INTERNET", "PREF", "USERID"}));
    EXPECT_EQ(V.XPath("EMAIL/USERID"), "john@example.com");
    // The address value starts with ";", so its first part is empty, yet POBOX is still written.
    EXPECT_EQ(Tags(*V.Child("ADR")),
              (Strings{"HOME", "POBOX", "EXTADD", "STREET", "LOCALITY", "REGION", "PCODE", "CTRY"}));
    EXPECT_EQ(V.XPath("ADR/EXTADD"), "Apt 1");
    EXPECT_EQ(V.XPath("ADR/STREET"), "1 Main St");
    EXPECT_EQ(V.XPath("ADR/LOCALITY"), "Springfield");
    EXPECT_EQ(V.XPath("ADR/REGION"), "IL");
    EXPECT_EQ(V.XPath("ADR/PCODE"), "62701");
    EXPECT_EQ(V.XPath("ADR/CTRY"), "USA");
  }
}

// Sets fields directly, bypassing the vCard parser, to reach values the sample cards don't
// contain.
TEST(VersitVCardTemp, EdgeFields) {
  VersitUnit::TvCard Card;
  // With no ";" the whole value becomes LAT and LNG stays empty.
  Card.Geo = "50.08";
  Card.Class_ = vcConfidential;
  Card.Org.Logo.Data = "LOGO";
  Card.Org.Logo.Type_ = "image/png";
  Card.Key = "-----BEGIN PGP PUBLIC KEY BLOCK-----";
  // 29 February exists only in leap years, so the placeholder year has to be one. BDayNoYear marks
  // the year as not real.
  Card.BDay = rtl::EncodeDate(VersitTypes::kVersitNoYearDate, 2, 29);
  Card.BDayNoYear = true;
  VersitTypes::TvCardPhone P;
  P.Types[vpNone] = true;
  P.Phone = "123";
  Card.Phone.push_back(P);
  TXMLObject Doc = Published(Card);
  TXMLObject& V = *Doc.Children[0];
  EXPECT_EQ(V.XPath("GEO/LAT"), "50.08");
  EXPECT_EQ(V.XPath("GEO/LNG"), "");
  EXPECT_EQ(V.XPath("CLASS"), "CONFIDENTIAL");
  EXPECT_EQ(V.XPath("LOGO/TYPE"), "image/png");
  EXPECT_EQ(Base64::Base64Decode(V.XPath("LOGO/BINVAL")), "LOGO");
  EXPECT_EQ(V.XPath("KEY/CRED"), Card.Key);
  // A day of the year without a year gets no invented year.
  EXPECT_EQ(V.XPath("BDAY"), "--02-29");
  // The no-type flag gives no element.
  EXPECT_EQ(Tags(*V.Child("TEL")), (Strings{"NUMBER"}));
  // A binary key is carried as Base64 text, not as control bytes.
  Card.Key = std::string("\x30\x82\x01\x0a\x02", 5);
  // Doc was built before Key changed, so the card has to be published again.
  TXMLObject Doc2 = Published(Card);
  EXPECT_EQ(Base64::Base64Decode(Doc2.Children[0]->XPath("KEY/CRED")), Card.Key);
}
