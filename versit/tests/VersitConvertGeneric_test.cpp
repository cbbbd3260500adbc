// The generic versit converter: each format word on a card and an event and
// back, the filter list, the date attributes of the generic tree, and the
// SIF entity step.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"
#include "testsupport/ScopedZone.h"

using namespace VersitConvertUnit;
using namespace VersitTypes;
using XMLUnit::TXMLObject;

namespace {

// Holds one phone with a named parameter and one with a bare parameter, a note with escapes, and a
// photo long enough to need more than one line when written as Base64 again.
const char* const kCard =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nTEL;TYPE=HOME:+1 555\r\nTEL;CELL:+1 556\r\n"
    "EMAIL;TYPE=INTERNET:ann@example.org\r\nNOTE:Two\\nlines; one, two\r\n"
    "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHR\r\n"
    "END:VCARD\r\n";

// Both times are in UTC, which the X-UNIXTIME checks need. TACH is there because its name is the
// tail of ATTACH, which the filter test relies on.
const char* const kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nMETHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:e1\r\n"
    "SUMMARY:Review\r\nDESCRIPTION:Long text\r\nDTSTART:20240301T090000Z\r\nDTEND:20240301T100000Z\r\n"
    "ATTACH:http://files.example/a.pdf\r\nTACH:kept\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\n"
    "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// The fixed zone keeps results independent of the machine; as a member it is set up anew before
// each test body.
class ConvertGenericTest : public ::testing::Test {
 protected:
  testsupport::ScopedZone Zone{"UTC"};
};

// Follows child names down from Doc. The null check comes before each step, so a missing element
// anywhere on the way gives null instead of a crash.
const TXMLObject* Path(const TXMLObject& Doc, std::initializer_list<const char*> Steps) {
  const TXMLObject* N = &Doc;
  for (const char* S : Steps) {
    if (!N) return nullptr;
    N = N->Child(S);
  }
  return N;
}

TEST_F(ConvertGenericTest, GenericTreeOfACardAndBack) {
  const std::string XML = VersitConvert(kCard, "xml");
  TXMLObject Doc;
  ASSERT_TRUE(Doc.ParseXML(XML));
  const TXMLObject* Card = Path(Doc, {"VCARD"});
  ASSERT_NE(Card, nullptr) << XML;
  EXPECT_EQ(Card->Children[0]->XMLTagName, "VERSION");
  EXPECT_EQ(XMLUnit::GetXMLValue(Card, "FN"), "Ann Lee");
  // Child gives the first match, here the HOME phone; the second phone is picked out below by its
  // attribute.
  EXPECT_EQ(Card->Child("TEL")->Attribute("TYPE"), "HOME");
  // A bare parameter is written with its name as value.
  EXPECT_EQ(Card->Child("TEL", "@CELL=CELL") != nullptr, true) << XML;
  // The photo is Base64 again, in lines of 72 characters.
  const std::string Photo = XMLUnit::GetXMLValue(Card, "PHOTO");
  // The index is zero-based, so a first break at 72 means exactly 72 characters stand before it.
  EXPECT_EQ(Photo.find("\r\n"), 72u) << Photo;

  // An empty format word selects the way back, from XML to versit. Both texts are then parsed and
  // compared field by field, so they need not be identical.
  const std::string Back = VersitConvert(XML, "");
  VersitUnit::TvCard A, B;
  ASSERT_TRUE(A.SetVersit(kCard));
  ASSERT_TRUE(B.SetVersit(Back)) << Back;
  EXPECT_EQ(B.FN, A.FN);
  EXPECT_EQ(B.Name.FamilyName, "Lee");
  EXPECT_EQ(B.Note, A.Note);
  EXPECT_EQ(B.Photo.Data, A.Photo.Data);
  ASSERT_EQ(B.Phone.size(), 2u);
  EXPECT_TRUE(B.Phone[0].Types[vpHOME]);
  EXPECT_TRUE(B.Phone[1].Types[vpCELL]);
  EXPECT_EQ(B.Email.at(0).Email, "ann@example.org");
}

TEST_F(ConvertGenericTest, GenericTreeOfAnEventAndBack) {
  const std::string XML = VersitConvert(kEvent, "xml");
  TXMLObject Doc;
  ASSERT_TRUE(Doc.ParseXML(XML));
  const TXMLObject* Cal = Path(Doc, {"VCALENDAR"});
  ASSERT_NE(Cal, nullptr) << XML;
  std::vector<std::string> Names;
  for (const auto& C : Cal->Children) Names.push_back(C->XMLTagName);
  // PRODID comes before VERSION although the event text has them the other way round, so the order
  // of the header is not taken from the input.
  EXPECT_EQ(Names, (std::vector<std::string>{"PRODID", "VERSION", "METHOD", "VEVENT"}));
  const TXMLObject* Start = Path(Doc, {"VCALENDAR", "VEVENT", "DTSTART"});
  ASSERT_NE(Start, nullptr);
  // 1 March 2024 begins at 1709251200; nine hours add 32400, and DTEND lies 3600 later.
  EXPECT_EQ(Start->Attribute("X-UNIXTIME"), "1709283600");
  EXPECT_EQ(Path(Doc, {"VCALENDAR", "VEVENT", "DTEND"})->Attribute("X-UNIXTIME"), "1709287200");
  ASSERT_NE(Path(Doc, {"VCALENDAR", "VEVENT", "VALARM", "TRIGGER"}), nullptr);

  const std::string Back = VersitConvert(XML, "");
  VersitUnit::TvCalendar A, B;
  ASSERT_TRUE(A.SetVersit(kEvent));
  ASSERT_TRUE(B.SetVersit(Back)) << Back;
  ASSERT_EQ(B.Objects.size(), 1u);
  const VersitUnit::TvCalendarObject& O = *B.Objects[0];
  EXPECT_EQ(O.Summary, "Review");
  EXPECT_EQ(O.DTStart, A.Objects[0]->DTStart);
  EXPECT_EQ(O.DTEnd, A.Objects[0]->DTEnd);
  EXPECT_EQ(O.Alarms.size(), 1u);
  EXPECT_EQ(O.Attachments.size(), 1u);
  EXPECT_NE(Back.find("METHOD:PUBLISH"), std::string::npos) << Back;
}

TEST_F(ConvertGenericTest, FilterList) {
  // Upper-case word, URL-encoded comma: neither ATTACH nor DESCRIPTION.
  const std::string XML = VersitConvert(kEvent, "XML;filter=ATTACH%2CDESCRIPTION");
  EXPECT_EQ(XML.find("<ATTACH"), std::string::npos) << XML;
  EXPECT_EQ(XML.find("<DESCRIPTION"), std::string::npos);
  EXPECT_NE(XML.find("<SUMMARY"), std::string::npos);
  // A plain substring test: the list "ATTACH," holds "TACH," too.
  EXPECT_EQ(XML.find("<TACH"), std::string::npos) << XML;
  // With UID as the filter TACH survives, which proves that the list above removed it. The option
  // name is accepted with a capital F as well.
  const std::string Uid = VersitConvert(kEvent, "xml;Filter=UID");
  EXPECT_EQ(Uid.find("<UID"), std::string::npos) << Uid;
  EXPECT_NE(Uid.find("<TACH>kept</TACH>"), std::string::npos) << Uid;
  EXPECT_NE(Uid.find("<ATTACH>"), std::string::npos);
  // sif=64;filter=... selects SIF with the flags; the filter does not touch it.
  const std::string SIF = VersitConvert(kEvent, "sif=64;filter=DESCRIPTION");
  VersitUnit::TvCalendar Cal;
  Cal.SetVersit(kEvent);
  // Equality with a direct call using flags 64 shows both that the number was passed on and that
  // the filter was ignored.
  EXPECT_EQ(SIF, vCalendarToXML(Cal, false, 64));
  EXPECT_EQ(SIF.rfind("<appointment>", 0), 0u) << SIF;
}

TEST_F(ConvertGenericTest, EachFormatWordOnACardAndAnEvent) {
  VersitUnit::TvCard Card;
  Card.SetVersit(kCard);
  const std::string CardEAS = VersitConvert(kCard, "eas");
  EXPECT_EQ(CardEAS, vCardToXML(Card, true, 0));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(CardEAS.rfind("<ApplicationData", 0), 0u);
  // The leading blank and the upper case must not matter, and 64 must arrive as the flags; the
  // plain word above means flags 0.
  const std::string CardSIF = VersitConvert(kCard, " SIF=64");
  EXPECT_EQ(CardSIF, vCardToXML(Card, false, 64));
  EXPECT_EQ(CardSIF.rfind("<contact>", 0), 0u);
  // And back through the contact reader.
  VersitUnit::TvCard FromEAS, FromSIF;
  // The reader returns vCard text, not an object, so SetVersit has to parse it before fields can
  // be compared.
  FromEAS.SetVersit(XMLTovCard(CardEAS, true, 0, nullptr));
  FromSIF.SetVersit(XMLTovCard(CardSIF, false, 64, nullptr));
  EXPECT_EQ(FromEAS.FN, "Ann Lee");
  EXPECT_EQ(FromSIF.Note, Card.Note);
  EXPECT_EQ(FromSIF.Photo.Data, Card.Photo.Data);

  const std::string EventEAS = VersitConvert(kEvent, "eas=0");
  EXPECT_EQ(EventEAS.rfind("<ApplicationData", 0), 0u) << EventEAS;
  EXPECT_NE(EventEAS.find("Cal:"), std::string::npos);
  const std::string EventSIF = VersitConvert(kEvent, "sif");
  EXPECT_EQ(EventSIF.rfind("<appointment>", 0), 0u);
  // Each XML must be read back with the mode that wrote it, so the flag travels with the text.
  for (const auto& [XML, EAS] : {std::pair<std::string, bool>{EventEAS, true}, {EventSIF, false}}) {
    VersitUnit::TvCalendar B;
    B.SetVersit(XMLTovCalendar(XML, EAS, 0, nullptr, false, nullptr, {}));
    ASSERT_EQ(B.Objects.size(), 1u) << XML;
    EXPECT_EQ(B.Objects[0]->Summary, "Review");
  }

  // An unknown word, empty input and input that cannot be parsed all give an empty string.
  EXPECT_EQ(VersitConvert(kCard, "json"), "");
  EXPECT_EQ(VersitConvert("", "xml"), "");
  EXPECT_EQ(VersitConvert("not xml", ""), "");
  EXPECT_EQ(VersitConvert("garbage", "eas"), "");
}

TEST_F(ConvertGenericTest, FloatingAndAllDayTimesGetNoUnixTime) {
  const std::string Floating =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t\r\nDTSTART:20240301T090000\r\n"
      "DUE:20240302T090000\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  const std::string XML = VersitConvert(Floating, "xml");
  // The closing bracket right after the name shows that the element has no attributes. A time
  // without Z names no fixed moment, so there is no Unix time to give.
  EXPECT_NE(XML.find("<DTSTART>"), std::string::npos) << XML;
  EXPECT_EQ(XML.find("X-UNIXTIME"), std::string::npos);
  const std::string Completed =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nUID:t\r\nDUE:20240302T090000Z\r\n"
      "COMPLETED:20240301T000000Z\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  TXMLObject Doc;
  Doc.ParseXML(VersitConvert(Completed, "xml"));
  EXPECT_EQ(Path(Doc, {"VCALENDAR", "VTODO", "COMPLETED"})->Attribute("X-UNIXTIME"), "1709251200");
  // One day and nine hours after the COMPLETED midnight: 1709251200 + 86400 + 32400.
  EXPECT_EQ(Path(Doc, {"VCALENDAR", "VTODO", "DUE"})->Attribute("X-UNIXTIME"), "1709370000");
}

TEST_F(ConvertGenericTest, InvalidNamesAreDroppedAndEmptyLeavesLeaveNoItem) {
  // A property name that is no XML name is dropped from the tree.
  const std::string XML = VersitConvert("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\n1X:bad\r\nEND:VCARD\r\n", "xml");
  // Searches for the value, so the test also fails if the text were kept under another name. 1X is
  // no XML name because it starts with a digit.
  EXPECT_EQ(XML.find("bad"), std::string::npos) << XML;
  EXPECT_NE(XML.find("<FN>A</FN>"), std::string::npos);
  // Back: an empty leaf, with its attributes, gives no line; a block of
  // empty leaves keeps its BEGIN and END lines.
  const std::string Back =
      VersitConvert("<VCARD><VERSION>3.0</VERSION><FN>A &amp; B</FN><NOTE TYPE=\"x\"/><X-EMPTY><X-INNER/></X-EMPTY>"
                    "<TEL TYPE=\"WORK\">1</TEL></VCARD>",
                    "");
  // Compares the whole text, which also fixes the order of lines and the CRLF endings. NOTE and
  // X-INNER leave nothing behind, and the entity in FN is decoded to a bare ampersand.
  EXPECT_EQ(Back,
            "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A & B\r\nBEGIN:X-EMPTY\r\nEND:X-EMPTY\r\nTEL;TYPE=WORK:1\r\n"
            "END:VCARD\r\n");
}

TEST_F(ConvertGenericTest, LeavesCannotOpenOrCloseBlocks) {
  // BEGIN and END lines may come only from elements that hold children. Leaves with those names
  // are dropped in either case, and line breaks inside a value are escaped; otherwise the note's
  // text would end the card early and add a second FN.
  const std::string Back = VersitConvert(
      "<VCARD><VERSION>3.0</VERSION><FN>A</FN><END>VCARD</END><begin>VEVENT</begin>"
      "<NOTE>x\r\nEND:VCARD\r\nFN:injected</NOTE></VCARD>",
      "");
  EXPECT_EQ(Back, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nNOTE:x\\nEND:VCARD\\nFN:injected\r\nEND:VCARD\r\n");
}

TEST(XMLToSIF, EntitiesBecomeRawCharacters) {
  // Only the exact spellings are replaced. Decoding &amp; as well would turn the second input into
  // another entity, so it stays; upper-case names and hexadecimal references are also left alone.
  struct Case {
    const char* In;
    const char* Out;
  } Cases[] = {
      {"a&apos;b&quot;c&#13;&#10;d", "a'b\"c\r\nd"},
      {"&amp;quot;", "&amp;quot;"},
      {"&APOS; &#x27;", "&APOS; &#x27;"},
      {"", ""},
  };
  for (const Case& C : Cases) EXPECT_EQ(XMLToSIF(C.In), C.Out) << C.In;
}

}  // namespace
