// Contacts in synchronisation XML: cards of each versit version through the
// writer and the reader and back, what each XML form cannot carry, the
// update rules of the reader on a stored contact, distribution lists and the
// global address list and recipient forms.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/XMLUnit.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitCard.h"
#include "versit/VersitConvert.h"
#include "testsupport/ScopedZone.h"

using namespace VersitConvertUnit;
using namespace VersitTypes;
using VersitUnit::TvCard;
using XMLUnit::TXMLObject;

namespace {

// A version 4.0 card whose text holds what XML must escape: the ampersand in R&D, and an
// apostrophe, an ampersand and angle brackets in the note. Its numbers are tel: URIs with quoted
// type lists, and its address has an extended part that the round trip leaves out of its
// comparison.
const char* const kRFC6350Card =
    "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Simon Perreault\r\nN:Perreault;Simon;;;ing. jr,M.Sc.\r\n"
    "BDAY:19700203\r\nANNIVERSARY:20090808\r\nORG:Viagenie;R&D\r\nTITLE:Engineer\r\nROLE:Architect\r\n"
    "ADR;TYPE=work:;Suite D2-630;2875 Laurier;Quebec;QC;G1V 2M2;Canada\r\n"
    "TEL;VALUE=uri;TYPE=\"work,voice\";PREF=1:tel:+1-418-656-9254;ext=102\r\n"
    "TEL;VALUE=uri;TYPE=\"cell\":tel:+1-418-262-6501\r\n"
    "EMAIL;TYPE=work:simon.perreault@viagenie.ca\r\nNOTE:Line one\\nLine 'two' & <three>\r\n"
    "URL;TYPE=work:http://viagenie.ca\r\nIMPP:xmpp:simon@viagenie.ca\r\nCATEGORIES:Work,IETF\r\n"
    "NICKNAME:Si\r\nEND:VCARD\r\n";

// A version 2.1 card with bare type parameters and quoted-printable ISO-8859-1 text. The note
// holds an encoded line break (=0D=0A) and a soft one, the equals sign at the line end, which must
// vanish so that the next line joins on.
const char* const kQuotedPrintableCard =
    "BEGIN:VCARD\r\nVERSION:2.1\r\n"
    "N;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:M=FCller;J=F6rg;;Dr.;\r\n"
    "FN;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:J=F6rg M=FCller\r\n"
    "TEL;WORK;VOICE:+49-30-1234567\r\nTEL;HOME;FAX:+49-30-7654321\r\nTEL;PAGER:+49-171-1\r\n"
    "ADR;HOME;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:;;Hauptstra=DFe 5;K=F6ln;NRW;50667;Deutschland\r\n"
    "NOTE;CHARSET=ISO-8859-1;ENCODING=QUOTED-PRINTABLE:Erste Zeile=0D=0Azweite Zeile mit =\r\n=C4rger\r\n"
    "EMAIL;INTERNET:joerg@example.de\r\nEMAIL;INTERNET:j.m@example.de\r\nEND:VCARD\r\n";

// A version 3.0 card that fills the three e-mail slots and the home, work and other address slots
// exactly, so none of these entries is lost for want of an element. It also has X-MS- properties,
// an untyped URL and an inline photo.
const char* const kRoundcubeCard =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Roundcube//Roundcube 1.6//EN\r\nN:Doe;Jane;Q.;Ms.;PhD\r\n"
    "FN:Jane Doe\r\nNICKNAME:JD\r\nORG:Example Corp;Sales\r\nTITLE:Manager\r\n"
    "EMAIL;TYPE=INTERNET;TYPE=HOME:jane@home.example\r\nEMAIL;TYPE=INTERNET;TYPE=WORK:jane@corp.example\r\n"
    "EMAIL;TYPE=INTERNET;TYPE=OTHER:jane@other.example\r\nTEL;TYPE=HOME:+1 555 0100\r\n"
    "TEL;TYPE=WORK:+1 555 0101\r\nTEL;TYPE=CELL:+1 555 0102\r\n"
    "ADR;TYPE=HOME:;;1 Main St;Springfield;IL;62701;USA\r\nADR;TYPE=WORK:;;9 Market Sq;Chicago;IL;60601;USA\r\n"
    "ADR;TYPE=OTHER:;;5 Lake Rd;Evanston;IL;60201;USA\r\nURL:https://jane.example\r\n"
    "BDAY:1985-04-12\r\nX-MS-SPOUSE:John\r\nX-MS-MANAGER:Boss\r\nX-MS-ASSISTANT:Helper\r\n"
    "NOTE:Met at the fair\\, twice\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQ==\r\nEND:VCARD\r\n";

// A failed parse is recorded with the card text but does not stop the test, since EXPECT is used.
// The returned pointer is therefore not null even then, and the caller owns the card.
std::unique_ptr<TvCard> ParseCard(const std::string& Text) {
  auto Card = std::make_unique<TvCard>();
  EXPECT_TRUE(Card->SetVersit(Text)) << Text;
  return Card;
}

/// The element names of the item element in order (prefixes kept).
std::vector<std::string> ElementNames(const std::string& XML) {
  TXMLObject Doc;
  EXPECT_TRUE(Doc.ParseXML(XML));
  std::vector<std::string> Names;
  // The parsed document is a holder above the item element, so its first child is the element
  // whose children are listed. Without this check, text that yields no element would call front()
  // on an empty vector.
  if (Doc.Children.empty()) return Names;
  for (const auto& C : Doc.Children.front()->Children) Names.push_back(C->XMLTagName);
  return Names;
}

// Tells an absent element from an empty one: absent gives the marker text, present but empty gives
// an empty string. Names are passed without prefix for the ActiveSync form as well, while
// ElementNames reports them with it, so Spouse is found here where the other helper lists a
// prefixed name.
std::string ChildValue(const std::string& XML, const std::string& Name) {
  TXMLObject Doc;
  Doc.ParseXML(XML);
  if (Doc.Children.empty()) return "<none>";
  const TXMLObject* C = Doc.Children.front()->Child(Name);
  return C ? C->Value() : "<none>";
}

// GoogleTest builds a new fixture for each test, so the zone member is constructed before a test
// body runs and destroyed after it.
class CardXMLTest : public ::testing::Test {
 protected:
  // The ActiveSync birthday is written as the UTC instant of local midnight, so its expected text
  // depends on the zone. With the machine's own zone the check on 1985-04-11T22:00:00.000Z would
  // hold in some places and fail in others.
  testsupport::ScopedZone Zone{"Europe/Prague"};
};

// One XML form as the pair of arguments that the writer and the reader both take. A round trip
// must pass the same pair in both directions, as the flags change which elements are written and
// how missing ones are read. Name serves the failure trace.
struct TForm {
  const char* Name;
  bool EAS;
  int32_t Params;
};
// The forms that can be read back into a contact. The global address list and recipient forms are
// left to their own test, as they hold a small part of the card.
const TForm kForms[] = {{"SIF", false, 0}, {"ActiveSync", true, 0}, {"ActiveSync out", true, EASP_Out},
                        {"ActiveSync new body", true, EASP_New | EASP_Out}};

// Every value the XML carries survives the way to XML, back to a card and
// to XML again; the main values arrive in the card.
TEST_F(CardXMLTest, CardsOfEachVersionKeepWhatTheFormCarries) {
  // Three cards by four forms give twelve round trips. The card is parsed anew inside the inner
  // loop because the EASP_Out forms clear its IM list, and a shared card would carry that change
  // into the next form.
  for (const char* Text : {kRFC6350Card, kQuotedPrintableCard, kRoundcubeCard}) {
    for (const TForm& F : kForms) {
      SCOPED_TRACE(std::string(F.Name) + "\n" + Text);
      auto A = ParseCard(Text);
      // Under EASP_Out the reader overwrites the first IM entry with each
      // element in turn (see the table of what a form cannot carry).
      if (F.Params & EASP_Out) A->IM.clear();
      const std::string XML1 = vCardToXML(*A, F.EAS, F.Params);
      ASSERT_FALSE(XML1.empty());
      // With a null card pointer there is no stored contact to update, and the result is the
      // versit text of a new card. Parsing that text again puts the card's own writer into the
      // round trip too.
      const std::string Back = XMLTovCard(XML1, F.EAS, F.Params, nullptr);
      auto B = ParseCard(Back);
      // The two XML texts are compared rather than the two cards, because a card may hold values
      // the form has no element for. What the form does carry must come out identically the second
      // time.
      EXPECT_EQ(vCardToXML(*B, F.EAS, F.Params), XML1) << Back;

      // Equal XML does not prove that a value arrived: a field the writer dropped both times would
      // still give equal texts. The main fields are therefore compared on the cards as well.
      EXPECT_EQ(B->FN, A->FN);
      EXPECT_EQ(B->Name.FamilyName, A->Name.FamilyName);
      EXPECT_EQ(B->Name.GivenName, A->Name.GivenName);
      EXPECT_EQ(B->Name.PrefixName, A->Name.PrefixName);
      EXPECT_EQ(B->Org.OrgName, A->Org.OrgName);
      EXPECT_EQ(B->Org.OrgUnit, A->Org.OrgUnit);
      EXPECT_EQ(B->Note, A->Note);
      EXPECT_EQ(B->BDay, A->BDay);
      // ASSERT is needed here, as the loop below indexes both lists by the size of the first.
      ASSERT_EQ(B->Email.size(), A->Email.size());
      // Display names are not compared, since no form carries them.
      for (std::size_t I = 0; I < A->Email.size(); ++I) EXPECT_EQ(B->Email[I].Email, A->Email[I].Email);
      EXPECT_EQ(B->Address.size(), A->Address.size());
      // Addresses are matched by content and not by position, so the order in which the reader
      // builds them does not matter. The extended part is left out because the forms lose it:
      // Suite D2-630 of the first card does not come back.
      for (const TvCardAddress& Old : A->Address) {
        bool Found = false;
        for (const TvCardAddress& New : B->Address)
          Found = Found || (New.Street == Old.Street && New.Locality == Old.Locality &&
                            New.PostalCode == Old.PostalCode && New.Country == Old.Country &&
                            New.Region == Old.Region);
        EXPECT_TRUE(Found) << Old.Street;
      }
      EXPECT_EQ(B->Photo.Data, A->Photo.Data);
    }
  }
  // The 8-bit letters of the quoted-printable card arrive as UTF-8.
  auto Q = ParseCard(kQuotedPrintableCard);
  const std::string XML = vCardToXML(*Q, false, 0);
  // ISO-8859-1 byte FC is U+00FC, which is the two bytes C3 BC in UTF-8.
  EXPECT_EQ(ChildValue(XML, "LastName"), "M\xC3\xBCller");
  // The literal is split after the escape because a hex escape takes every hex digit that follows.
  // Unsplit, the letter e would be read as part of it.
  EXPECT_EQ(ChildValue(XML, "HomeAddressStreet"), "Hauptstra\xC3\x9F" "e 5");
  // The encoded =0D=0A becomes a real line break, while the soft break leaves no trace between the
  // blank and the capital letter. Byte C4 becomes C3 84.
  EXPECT_EQ(ChildValue(XML, "Body"), "Erste Zeile\r\nzweite Zeile mit \xC3\x84rger");
  // The Roundcube card's untyped web address and its "other" address are
  // written, not dropped.
  auto R = ParseCard(kRoundcubeCard);
  const std::string RX = vCardToXML(*R, true, 0);
  EXPECT_EQ(ChildValue(RX, "WebPage"), "https://jane.example");
  EXPECT_EQ(ChildValue(RX, "OtherAddressCity"), "Evanston");
  EXPECT_EQ(ChildValue(RX, "Spouse"), "John");
  // Midnight of 12 April 1985 in Prague is summer time, two hours ahead of UTC, hence 22:00 on the
  // day before. The SIF form writes the plain local day instead, 19850412.
  EXPECT_EQ(ChildValue(RX, "Birthday"), "1985-04-11T22:00:00.000Z");
}

// What a form cannot carry: the value is gone after the way to XML and
// back, as the vocabulary has no element for it.
TEST_F(CardXMLTest, WhatEachFormCannotCarry) {
  // One row per value: Line is one or more complete property lines put into a minimal card, and
  // the three flags state in which form the value is lost. A row with a false flag is a check too,
  // as the value must then survive.
  struct Case {
    const char* What;
    const char* Line;
    bool LostInSIF, LostInEAS, LostInEASOut;
    // The same predicate is asked of the source card and of the card that came back. The lambdas
    // capture nothing, which is what lets them convert to a plain function pointer.
    bool (*Kept)(const TvCard&);
  } Cases[] = {
      {"display name of an e-mail address", "EMAIL;CN=Ann:ann@example.org\r\n", true, true, true,
       [](const TvCard& C) { return !C.Email.empty() && C.Email[0].Name == "Ann"; }},
      {"fourth e-mail address",
       "EMAIL:a1@x.org\r\nEMAIL:a2@x.org\r\nEMAIL:a3@x.org\r\nEMAIL:a4@x.org\r\n", true, true, true,
       [](const TvCard& C) { return C.Email.size() == 4; }},
      {"second home voice number", "TEL;TYPE=HOME,VOICE:1\r\nTEL;TYPE=HOME,VOICE:2\r\nTEL;TYPE=HOME,VOICE:3\r\n",
       true, true, true, [](const TvCard& C) { return C.Phone.size() == 3; }},
      {"number without type", "TEL:+1 555 0199\r\n", true, true, true,
       [](const TvCard& C) { return !C.Phone.empty(); }},
      {"geographic position", "GEO:46.7;-71.2\r\n", true, true, true, [](const TvCard& C) { return !C.Geo.empty(); }},
      {"birthday without year", "BDAY:--0203\r\n", true, true, true, [](const TvCard& C) { return C.BDayNoYear; }},
      {"extended address part", "ADR;TYPE=HOME:;Suite 5;1 Main St;;;;\r\n", true, true, true,
       [](const TvCard& C) { return !C.Address.empty() && C.Address[0].Extended == "Suite 5"; }},
      {"second web address", "URL;TYPE=work:http://work.example\r\nURL;TYPE=home:http://home.example\r\n", true,
       true, true, [](const TvCard& C) { return C.URL.size() == 2; }},
      {"gender", "X-WAB-GENDER:1\r\n", true, true, true, [](const TvCard& C) { return C.Sex != 0; }},
      {"property of another program", "X-SPOUSE:John\r\n", true, true, true,
       [](const TvCard& C) { return C.FindX("X-SPOUSE") >= 0; }},
      {"instant-messaging address", "IMPP:xmpp:ann@example.org\r\n", false, false, true,
       [](const TvCard& C) { return !C.IM.empty() && !C.IM[0].IM.empty(); }},
      {"key that is not a PEM certificate", "KEY;ENCODING=b:QUJDRA==\r\n", true, true, true,
       [](const TvCard& C) { return !C.Key.empty(); }},
      {"free/busy address", "FBURL:http://fb.example/ann\r\n", false, true, false,
       [](const TvCard& C) { return !C.FBURL.empty(); }},
      {"role", "ROLE:Architect\r\n", false, true, false, [](const TvCard& C) { return !C.Org.Role.empty(); }},
      {"post-office box", "ADR;TYPE=WORK:PO 7;;1 Main St;;;;\r\n", false, true, false,
       [](const TvCard& C) { return !C.Address.empty() && C.Address[0].PostOffice == "PO 7"; }},
      {"telex number", "TEL;TYPE=X-TELEX:12345\r\n", false, true, false,
       [](const TvCard& C) { return !C.Phone.empty(); }},
      {"private access class", "CLASS:PRIVATE\r\n", false, true, false,
       [](const TvCard& C) { return C.Class_ == vcPrivate; }},
      {"confidential access class", "CLASS:CONFIDENTIAL\r\n", true, true, true,
       [](const TvCard& C) { return C.Class_ == vcConfidential; }},
      {"attachment", "ATTACH:http://files.example/a.pdf\r\n", true, true, false,
       [](const TvCard& C) { return !C.Attachments.empty(); }},
      {"fourth instant-messaging address", "IMPP:a:1\r\nIMPP:a:2\r\nIMPP:a:3\r\nIMPP:a:4\r\n", true, true, true,
       [](const TvCard& C) { return C.IM.size() == 4; }},
  };
  for (const Case& C : Cases) {
    // The name properties are the same in each row, so the tested lines are the one difference
    // between the cards.
    const std::string Text = std::string("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nN:Lee;Ann;;;\r\n") + C.Line +
                             "END:VCARD\r\n";
    auto A = ParseCard(Text);
    // Guards against rows that pass for the wrong reason: if the parser had not stored the value
    // in the first place, each Lost flag would seem confirmed.
    ASSERT_TRUE(C.Kept(*A)) << C.What << ": the card itself does not hold it";
    // Pairs each flag of the row with the arguments of its form. The order of initialisers must
    // follow the members EAS, Params and Lost.
    const struct {
      bool EAS;
      int32_t Params;
      bool Lost;
    } Forms[] = {{false, 0, C.LostInSIF}, {true, 0, C.LostInEAS}, {true, EASP_Out, C.LostInEASOut}};
    for (const auto& F : Forms) {
      auto B = ParseCard(XMLTovCard(vCardToXML(*A, F.EAS, F.Params), F.EAS, F.Params, nullptr));
      // Checks both ways. For the instant-messaging address the flags are false, false, true: it
      // must survive SIF and plain ActiveSync and be gone under EASP_Out, so a form that starts to
      // carry a value fails here as well.
      EXPECT_EQ(C.Kept(*B), !F.Lost) << C.What << " EAS=" << F.EAS << " Params=" << F.Params;
    }
  }
}

// Fixes the exact element sequence of the SIF form on one card, then checks the ActiveSync form by
// samples: its root, some positions, and the elements that appear under EASP_Out alone.
TEST_F(CardXMLTest, SIFElementsInThePartsOrder) {
  auto A = ParseCard(kRoundcubeCard);
  // The whole list is compared, so an added, missing or moved element fails. It includes elements
  // the card has no value for, such as CarTelephoneNumber, because SIF writes these empty. The
  // spelling AssistnameTelephoneNumber is the one the writer emits and must stay as it is.
  const std::vector<std::string> Expected = {
      "Body", "Anniversary", "AssistantName", "Birthday", "Categories", "CompanyName", "Department", "FileAs",
      "FirstName", "JobTitle", "LastName", "ManagerName", "MiddleName", "NickName", "OfficeLocation", "Spouse",
      "Suffix", "Title", "WebPage", "Certificate", "FreeBusyURL", "Profession", "Sensitivity",
      "BusinessAddressCity", "BusinessAddressCountry", "BusinessAddressPostalCode", "BusinessAddressState",
      "BusinessAddressStreet", "BusinessAddressPostOfficeBox", "HomeAddressCity", "HomeAddressCountry",
      "HomeAddressPostalCode", "HomeAddressState", "HomeAddressStreet", "HomeAddressPostOfficeBox",
      "OtherAddressCity", "OtherAddressCountry", "OtherAddressPostalCode", "OtherAddressState",
      "OtherAddressStreet", "OtherAddressPostOfficeBox", "Email1Address", "Email2Address", "Email3Address",
      "AssistnameTelephoneNumber", "BusinessFaxNumber", "BusinessTelephoneNumber", "Business2TelephoneNumber",
      "CarTelephoneNumber", "CompanyMainTelephoneNumber", "HomeFaxNumber", "HomeTelephoneNumber",
      "Home2TelephoneNumber", "MobileTelephoneNumber", "PagerNumber", "RadioTelephoneNumber",
      "CallbackTelephoneNumber", "ISDNNumber", "OtherFaxNumber", "PrimaryTelephoneNumber", "TelexNumber", "Photo"};
  const std::string XML = vCardToXML(*A, false, 0);
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test. It also shows that no XML declaration is written in front.
  EXPECT_EQ(XML.rfind("<contact>", 0), 0u) << XML;
  EXPECT_EQ(ElementNames(XML), Expected);
  EXPECT_EQ(ChildValue(XML, "Birthday"), "19850412");
  EXPECT_EQ(ChildValue(XML, "CompanyName"), "Example Corp");
  // The element is there but empty; a missing one would give the marker text of ChildValue.
  EXPECT_EQ(ChildValue(XML, "Home2TelephoneNumber"), "");

  // The ActiveSync form: prefixes, namespaces, no extended fields.
  const std::string EX = vCardToXML(*A, true, 0);
  EXPECT_EQ(EX.rfind("<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\" "
                     "xmlns:AirSyncBase=\"urn:AirSyncBase\">",
                     0),
            0u)
      << EX;
  const std::vector<std::string> Names = ElementNames(EX);
  EXPECT_EQ(Names[0], "Contacts:Body");
  // Position 11 is that of ManagerName in the SIF list above, so both forms follow the same order
  // up to here, but this field belongs to the second contacts namespace.
  EXPECT_EQ(Names[11], "Contacts2:ManagerName");
  EXPECT_EQ(Names.back(), "Contacts:Picture");
  // Both spellings are counted because the extended fields carry no prefix when they are written,
  // as the EASP_Out check below shows. Looking for the prefixed name alone would miss them.
  for (const char* Absent : {"Certificate", "Sensitivity", "Gender", "TelexNumber", "BusinessAddressPostOfficeBox"})
    EXPECT_EQ(std::count(Names.begin(), Names.end(), std::string("Contacts:") + Absent) +
                  std::count(Names.begin(), Names.end(), std::string(Absent)),
              0)
        << Absent;
  // The extended fields and gender with EASP_Out.
  const std::vector<std::string> Out = ElementNames(vCardToXML(*A, true, EASP_Out));
  EXPECT_NE(std::find(Out.begin(), Out.end(), "Gender"), Out.end());
  EXPECT_NE(std::find(Out.begin(), Out.end(), "TelexNumber"), Out.end());
}

// A SIF document as a client sends it, read field by field.
TEST_F(CardXMLTest, SIFDocumentFromAClient) {
  // Differs from the writer's own output on purpose: it starts with an XML declaration, has a
  // SIFVersion element, leaves out many fields, and holds an e-mail value with a display name and
  // one that is no address.
  const std::string SIF =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<contact><SIFVersion>1.1</SIFVersion>"
      "<Body>Two\r\nlines &amp; more</Body><Birthday>19800131</Birthday><Categories>A,B</Categories>"
      "<CompanyName>ACME</CompanyName><FileAs>Roe, Ann</FileAs><FirstName>Ann</FirstName><LastName>Roe</LastName>"
      "<Title>Dr.</Title><JobTitle>Chief</JobTitle><Sensitivity>2</Sensitivity>"
      "<HomeAddressCity>Brno</HomeAddressCity><HomeAddressPostOfficeBox>PO 9</HomeAddressPostOfficeBox>"
      "<Email1Address>Ann Roe &lt;ann@example.org&gt;</Email1Address><Email2Address>not an address"
      "</Email2Address><IMAddress>xmpp:ann@example.org</IMAddress><IM2Address>icq:1</IM2Address>"
      "<BusinessTelephoneNumber>+420 1</BusinessTelephoneNumber><TelexNumber>77</TelexNumber>"
      "<Photo TYPE=\"image/png\">iVBORw0K</Photo></contact>";
  // Here the reader fills a card passed in by pointer, so the fields can be checked directly,
  // without the way through versit text.
  auto C = std::make_unique<TvCard>();
  ASSERT_FALSE(XMLTovCard(SIF, false, 0, C.get()).empty());
  EXPECT_EQ(C->Note, "Two\r\nlines & more");
  EXPECT_EQ(C->Categories, "A,B");
  EXPECT_EQ(C->Org.OrgName, "ACME");
  // The formatted name comes from FileAs and is not put together from the first and last names.
  EXPECT_EQ(C->FN, "Roe, Ann");
  // Title is the form of address and goes to the name prefix, while the position at work is
  // JobTitle. Mixing up the two would put Dr. into the organisation's title.
  EXPECT_EQ(C->Name.PrefixName, "Dr.");
  EXPECT_EQ(C->Org.Title, "Chief");
  // Sensitivity 2 is private; the update test below uses 3, which is confidential.
  EXPECT_EQ(C->Class_, vcPrivate);
  // The second value is no valid address, but it still takes its place in the list and is not
  // discarded.
  ASSERT_EQ(C->Email.size(), 2u);
  // The value is split at the angle brackets, which arrive as XML entities: the inside is the
  // address and the text before it the display name.
  EXPECT_EQ(C->Email[0].Email, "ann@example.org");
  EXPECT_EQ(C->Email[0].Name, "Ann Roe");
  ASSERT_EQ(C->IM.size(), 2u);
  EXPECT_EQ(C->IM[1].IM, "icq:1");
  ASSERT_FALSE(C->Address.empty());
  bool Home = false;
  // Box and city must sit in the same home entry. Checking them apart would also accept two
  // half-filled addresses.
  for (const TvCardAddress& A : C->Address)
    if (A.Types[vcHOME]) Home = A.Locality == "Brno" && A.PostOffice == "PO 9";
  EXPECT_TRUE(Home);
  bool Telex = false, Business = false;
  for (const TvCardPhone& P : C->Phone) {
    Telex = Telex || (P.Types[vpXTELEX] && P.Phone == "77");
    // The first business number must be marked as preferred. The writer relies on that mark to
    // tell it from the second one, as the test of the stored contact shows.
    Business = Business || (P.Types[vpWORK] && P.Types[vpVOICE] && P.Types[vpPREF] && P.Phone == "+420 1");
  }
  EXPECT_TRUE(Telex);
  EXPECT_TRUE(Business);
  EXPECT_EQ(C->Photo.Type_, "image/png");
  // The card holds the photo as decoded bytes, so the expected value is decoded as well.
  EXPECT_EQ(C->Photo.Data, Base64::Base64Decode("iVBORw0K"));
}

// Elements that no field reads (a SIF client's hobby and phonetic names, an
// ActiveSync client's customer id) are kept on the card as properties of
// their form and come back as those elements in that form, also after the
// card's text has been read again (where property names come in upper
// case); an element that holds elements is not kept.
TEST_F(CardXMLTest, ElementsNoFieldReadsComeBackInTheirForm) {
  // Hobby, YomiFirstName, Children, OtherTelephoneNumber and Subject are to be kept. Empty has no
  // value, Nested holds an element, and Odd_Name has an underscore, which vCard property names do
  // not allow; these three must not come back.
  const std::string SIF =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><contact><SIFVersion>1.1</SIFVersion><FirstName>Ann</FirstName>"
      "<LastName>Roe</LastName><Hobby>Chess &amp; go</Hobby><YomiFirstName>An</YomiFirstName>"
      "<Children>Bo, Cy</Children><OtherTelephoneNumber>+420 5</OtherTelephoneNumber><Subject>Ann</Subject>"
      "<Empty></Empty>"
      "<Nested><Inner>x</Inner></Nested><Odd_Name>y</Odd_Name></contact>";
  TvCard Read;
  const std::string Text = XMLTovCard(SIF, false, 0, &Read);
  // The property name is the form's prefix plus the element name, and the value is the decoded
  // text, with a plain ampersand in place of the entity.
  EXPECT_NE(Text.find("X-SIF-Hobby:Chess & go\r\n"), std::string::npos) << Text;
  auto Stored = ParseCard(Text);  // as the store reads it back
  const std::string Out = vCardToXML(*Stored, false, 0);
  EXPECT_EQ(ChildValue(Out, "Hobby"), "Chess & go") << Out;
  // A name with inner capitals is the harder case: once the property name has come in as upper
  // case, the writer must still restore the exact spelling.
  EXPECT_EQ(ChildValue(Out, "YomiFirstName"), "An");
  EXPECT_EQ(ChildValue(Out, "Children"), "Bo, Cy");
  EXPECT_EQ(ChildValue(Out, "OtherTelephoneNumber"), "+420 5");
  EXPECT_EQ(ChildValue(Out, "Subject"), "Ann");
  const std::vector<std::string> Names = ElementNames(Out);
  // An element that a field reads must not be kept as a property as well, or it would be written
  // twice.
  EXPECT_EQ(std::count(Names.begin(), Names.end(), "FirstName"), 1);
  for (const char* Absent : {"Empty", "Nested", "Inner", "Odd_Name", "SIFVersion"})
    EXPECT_EQ(std::count(Names.begin(), Names.end(), Absent), 0) << Absent;
  // Not in the ActiveSync form: its elements are its own.
  EXPECT_EQ(ChildValue(vCardToXML(*Stored, true, EASP_Out), "Hobby"), "<none>");

  // An update keeps the elements it holds, and those it leaves out are gone
  // (as a field's are).
  XMLTovCard("<contact><FirstName>Ann</FirstName><Hobby>Go</Hobby></contact>", false, 0, Stored.get());
  const std::string Updated = vCardToXML(*Stored, false, 0);
  EXPECT_EQ(ChildValue(Updated, "Hobby"), "Go");
  const std::vector<std::string> After = ElementNames(Updated);
  // The new value replaces the stored property. If it were appended, the element would appear
  // twice, with Chess & go still among the values.
  EXPECT_EQ(std::count(After.begin(), After.end(), "Hobby"), 1);
  EXPECT_EQ(ChildValue(Updated, "YomiFirstName"), "<none>");

  // The ActiveSync form keeps the namespace of the element.
  const std::string EAS =
      "<ApplicationData xmlns:Contacts=\"urn:Contacts\" xmlns:Contacts2=\"urn:Contacts2\">"
      "<Contacts:FirstName>Bo</Contacts:FirstName><Contacts2:CustomerId>C-17</Contacts2:CustomerId>"
      "<Contacts:YomiLastName>Ro</Contacts:YomiLastName><Contacts:Alias>bo</Contacts:Alias></ApplicationData>";
  auto E = ParseCard(XMLTovCard(EAS, true, EASP_Out, nullptr));
  const std::vector<std::string> EASNames = ElementNames(vCardToXML(*E, true, EASP_Out));
  // The full prefixed names are compared, because CustomerId must return in the second contacts
  // namespace and the other two in the first.
  for (const char* Name : {"Contacts2:CustomerId", "Contacts:YomiLastName", "Contacts:Alias"})
    EXPECT_EQ(std::count(EASNames.begin(), EASNames.end(), Name), 1) << Name;
  // The property belongs to the ActiveSync form as a whole, so it is written without EASP_Out too,
  // but not in SIF.
  EXPECT_EQ(ChildValue(vCardToXML(*E, true, 0), "CustomerId"), "C-17");
  EXPECT_EQ(ChildValue(vCardToXML(*E, false, 0), "CustomerId"), "<none>");
}

TEST_F(CardXMLTest, StoredContactIsUpdatedInPlace) {
  auto M = ParseCard(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nN:Lee;Ann;;;\r\nTEL;TYPE=WORK,VOICE,PREF:111\r\n"
      "TEL;TYPE=WORK,VOICE:222\r\nTEL;TYPE=CELL:333\r\nADR;TYPE=HOME,POSTAL:;Ext;1 Main;Town;;;\r\n"
      "CLASS:PRIVATE\r\nEND:VCARD\r\n");
  // The preferred entry is the business number, the other one the second.
  const std::string XML = vCardToXML(*M, true, 0);
  EXPECT_EQ(ChildValue(XML, "BusinessTelephoneNumber"), "111");
  EXPECT_EQ(ChildValue(XML, "Business2TelephoneNumber"), "222");

  // Has no element for the given name, the mobile number, or the business and other addresses, so
  // the checks below show what each omission does: the name is emptied, the number stays and the
  // addresses are added.
  const std::string Update =
      "<ApplicationData xmlns:Contacts=\"urn:Contacts\"><Contacts:LastName>Lee</Contacts:LastName>"
      "<Contacts:BusinessTelephoneNumber>112</Contacts:BusinessTelephoneNumber>"
      "<Contacts:Business2TelephoneNumber>223</Contacts:Business2TelephoneNumber>"
      "<Contacts:HomeAddressCity>City</Contacts:HomeAddressCity><Sensitivity>3</Sensitivity></ApplicationData>";
  EXPECT_FALSE(XMLTovCard(Update, true, EASP_Out, M.get()).empty());
  // Still three numbers: 111 becomes 112 and 222 becomes 223 in their own entries. Adding new
  // entries instead would make five.
  ASSERT_EQ(M->Phone.size(), 3u);
  EXPECT_EQ(M->Phone[0].Phone, "112");
  EXPECT_EQ(M->Phone[1].Phone, "223");
  EXPECT_EQ(M->Phone[2].Phone, "333");  // no element: the number stays
  EXPECT_EQ(M->Name.GivenName, "");      // no element: the field is emptied
  // The business and other addresses are added, empty.
  ASSERT_EQ(M->Address.size(), 3u);
  EXPECT_TRUE(M->Address[0].Types[vcHOME]);
  EXPECT_FALSE(M->Address[0].Types[vcPOSTAL]);
  // The city changed from Town to City, so the extended part of the old address no longer applies.
  EXPECT_EQ(M->Address[0].Extended, "");
  EXPECT_EQ(M->Address[0].Locality, "City");
  // Confidential does not overwrite private.
  EXPECT_EQ(M->Class_, vcPrivate);
  // The same update is sent again with public as the stored class, which shows that it was the
  // stored private class, not the update, that kept the value before.
  M->Class_ = vcPublic;
  XMLTovCard(Update, true, EASP_Out, M.get());
  EXPECT_EQ(M->Class_, vcConfidential);

  // Text that is no XML leaves the stored contact as it was.
  const std::string Before = M->GetVersit(true);
  // The empty result is how a caller learns of the failure. The text of the whole card is compared
  // afterwards, so a partial update would show in any field that text holds.
  EXPECT_EQ(XMLTovCard("no xml at all", true, 0, M.get()), "");
  EXPECT_EQ(XMLTovCard("", false, 0, M.get()), "");
  EXPECT_EQ(M->GetVersit(true), Before);
}

// An address the client sends back unchanged keeps the parts the form
// does not carry: the extended address and the label (no form has them)
// and, in the ActiveSync form without extended fields, the post office
// box. A changed address, or a box element sent empty, replaces them.
TEST_F(CardXMLTest, UnchangedAddressKeepsWhatTheFormDoesNotCarry) {
  const char* const Stored =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nN:Lee;Ann;;;\r\nADR;TYPE=WORK:PO 9;Suite 5;1 Main St;Brno;;60200;CZ\r\n"
      "LABEL;TYPE=WORK:Suite 5\\n1 Main St\\nBrno\r\nEND:VCARD\r\n";
  // The state element is missing, and the stored address has no state, so the address still counts
  // as unchanged.
  const std::string Same =
      "<Contacts:BusinessAddressStreet>1 Main St</Contacts:BusinessAddressStreet>"
      "<Contacts:BusinessAddressCity>Brno</Contacts:BusinessAddressCity>"
      "<Contacts:BusinessAddressPostalCode>60200</Contacts:BusinessAddressPostalCode>"
      "<Contacts:BusinessAddressCountry>CZ</Contacts:BusinessAddressCountry>";
  // Returns a copy, so it must be called again after an update. Without a work address the result
  // is a default one, which the non-empty values checked below tell apart.
  auto Work = [](const TvCard& C) {
    for (const TvCardAddress& A : C.Address)
      if (A.Types[vcWORK]) return A;
    return TvCardAddress{};
  };
  auto M = ParseCard(Stored);
  const std::string Label = "Suite 5\r\n1 Main St\r\nBrno";
  // A precondition for the rest: LABEL is a property of its own in version 3.0, and it must have
  // been joined to the address of the same type for its survival to mean anything.
  ASSERT_EQ(Work(*M).Label_, Label);
  // A client that changed the name only.
  XMLTovCard("<ApplicationData><Contacts:LastName>Roe</Contacts:LastName>" + Same + "</ApplicationData>", true, 0,
             M.get());
  EXPECT_EQ(Work(*M).PostOffice, "PO 9");
  EXPECT_EQ(Work(*M).Extended, "Suite 5");
  EXPECT_EQ(Work(*M).Label_, Label);
  EXPECT_NE(M->GetVersit(true).find("PO 9;Suite 5;1 Main St;Brno"), std::string::npos);
  // The box element sent empty empties the box; the rest stays.
  XMLTovCard("<ApplicationData>" + Same + "<BusinessAddressPostOfficeBox/></ApplicationData>", true, EASP_Out,
             M.get());
  // With the extended fields in use the box has an element, so an empty one is a statement by the
  // client. In the plain form above its absence says nothing, and the box stays.
  EXPECT_EQ(Work(*M).PostOffice, "");
  EXPECT_EQ(Work(*M).Extended, "Suite 5");
  // A moved address takes none of the old parts.
  auto Moved = ParseCard(Stored);
  XMLTovCard("<ApplicationData><Contacts:BusinessAddressStreet>9 New Rd</Contacts:BusinessAddressStreet>"
             "<Contacts:BusinessAddressCity>Brno</Contacts:BusinessAddressCity></ApplicationData>",
             true, 0, Moved.get());
  // Shows that the work address is really there, so the empty parts below are those of the moved
  // address and not of a default one.
  EXPECT_EQ(Work(*Moved).Street, "9 New Rd");
  EXPECT_EQ(Work(*Moved).PostOffice, "");
  EXPECT_EQ(Work(*Moved).Extended, "");
  EXPECT_EQ(Work(*Moved).Label_, "");
}

TEST_F(CardXMLTest, InstantMessagingUnderOut) {
  auto M = ParseCard("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nIMPP:xmpp:old@x\r\nIMPP:xmpp:two@x\r\nEND:VCARD\r\n");
  XMLTovCard("<ApplicationData><Contacts2:IMAddress>x</Contacts2:IMAddress></ApplicationData>", true, EASP_Out,
             M.get());
  // The value x goes into the first entry and is then overwritten in turn by the two missing
  // addresses, which leaves it empty. The stored second entry is not touched, and the list keeps
  // its length.
  ASSERT_EQ(M->IM.size(), 2u);
  EXPECT_EQ(M->IM[0].IM, "");  // ends with the absent third address
  EXPECT_EQ(M->IM[1].IM, "xmpp:two@x");
  // Outside that mode the list is replaced; the writer's own names for the
  // second and third address are read as well.
  auto C = ParseCard("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nIMPP:a:1\r\nIMPP:a:2\r\nIMPP:a:3\r\nEND:VCARD\r\n");
  const std::string XML = vCardToXML(*C, true, 0);
  // The writer puts the digit at the end, while the client document above uses IM2Address. If the
  // reader did not know the writer's own spelling, the second and third addresses would be lost on
  // the way back.
  EXPECT_EQ(ChildValue(XML, "IMAddress2"), "a:2");
  auto B = ParseCard(XMLTovCard(XML, true, 0, nullptr));
  ASSERT_EQ(B->IM.size(), 3u);
  EXPECT_EQ(B->IM[2].IM, "a:3");
}

TEST_F(CardXMLTest, EmailQuotingAndDuplicates) {
  auto C = ParseCard(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL:ann(work)@example.org\r\nEMAIL:ann(work)@example.org\r\n"
      "EMAIL:b@example.org\r\nEND:VCARD\r\n");
  const std::string EX = vCardToXML(*C, true, 0);
  // Parentheses are special characters in an address, so the ActiveSync form puts the whole value
  // in quotes. SIF writes it as stored, as the last check here shows.
  EXPECT_EQ(ChildValue(EX, "Email1Address"), "\"ann(work)@example.org\"");
  EXPECT_EQ(ChildValue(EX, "Email2Address"), "b@example.org");
  EXPECT_EQ(ChildValue(EX, "Email3Address"), "<none>");
  EXPECT_EQ(ChildValue(vCardToXML(*C, false, 0), "Email1Address"), "ann(work)@example.org");

  // Read back, the quotes go again: synced back and forth, the address
  // stays as it is (a quoted local part too).
  auto Q = ParseCard("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEMAIL:ann(work)@example.org\r\n"
                     "EMAIL:\"a(b)\"@example.org\r\nEND:VCARD\r\n");
  std::string Synced = vCardToXML(*Q, true, 0);
  // The output of one round is the input of the next. A quote added or lost per trip would not
  // settle but grow, and the repeated rounds make that visible.
  for (int Round = 0; Round < 3; ++Round) {
    auto Back = ParseCard(XMLTovCard(Synced, true, 0, nullptr));
    ASSERT_EQ(Back->Email.size(), 2u);
    EXPECT_EQ(Back->Email[0].Email, "ann(work)@example.org");
    // These quotes belong to the address itself, so the reader must not remove them along with
    // those the writer adds.
    EXPECT_EQ(Back->Email[1].Email, "\"a(b)\"@example.org");
    Synced = vCardToXML(*Back, true, 0);
  }
}

TEST_F(CardXMLTest, SIFBodyKeepsRawCharactersAndNewBodyForm) {
  auto C = ParseCard("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nNOTE:It's\\nhere \"now\" & <then>\r\nEND:VCARD\r\n");
  const std::string SIF = vCardToXML(*C, false, 0);
  // Line break, apostrophe and double quotes stay as they are, and just the ampersand and the
  // angle brackets are escaped. The ActiveSync form below escapes the apostrophe too.
  EXPECT_NE(SIF.find("<Body>It's\r\nhere \"now\" &amp; &lt;then&gt;</Body>"), std::string::npos) << SIF;
  const std::string EX = vCardToXML(*C, true, EASP_New);
  EXPECT_NE(EX.find("&apos;"), std::string::npos);
  const std::vector<std::string> Names = ElementNames(EX);
  // Under EASP_New the body moves to the AirSyncBase namespace and is followed by its native type,
  // in the place where Contacts:Body stands otherwise.
  EXPECT_EQ(Names[0], "AirSyncBase:Body");
  EXPECT_EQ(Names[1], "AirSyncBase:NativeBodyType");
  TvCard Back;
  Back.SetVersit(XMLTovCard(EX, true, EASP_New, nullptr));
  EXPECT_EQ(Back.Note, C->Note);
  // An empty note under EASP_New writes no body at all.
  auto E = ParseCard("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n");
  // Anniversary is the element after Body in the field order, so finding it first proves that
  // neither body element was written.
  EXPECT_EQ(ElementNames(vCardToXML(*E, true, EASP_New))[0], "Contacts:Anniversary");
}

// The element carries the text between the PEM marker lines without the line breaks around it. A
// key with a marker missing, or with the end marker before the begin marker, gives an empty
// element and not a stray part of the key.
TEST_F(CardXMLTest, Certificate) {
  const std::string PEM = "-----BEGIN CERTIFICATE-----\r\nMIIBCgKCAQEA\r\n-----END CERTIFICATE-----\r\n";
  struct Case {
    std::string Key, Expected;
  } Cases[] = {{PEM, "MIIBCgKCAQEA"},
               {"-----END CERTIFICATE-----", ""},
               {"-----END CERTIFICATE-----\r\n-----BEGIN CERTIFICATE-----\r\nAB", ""},
               {"plain key bytes", ""}};
  for (const Case& K : Cases) {
    TvCard C;
    C.FN = "Ann";
    // The key is set on the card directly, so the cases do not depend on how the versit parser
    // decodes KEY.
    C.Key = K.Key;
    EXPECT_EQ(ChildValue(vCardToXML(C, false, 0), "Certificate"), K.Expected) << K.Key;
    TXMLObject Doc;
    Doc.ParseXML(vCardToXML(C, true, EASP_Recipient));
    // The same extraction must hold in the recipient form, where Certificate is looked up inside
    // the Recipient element.
    EXPECT_EQ(XMLUnit::GetXMLValue(Doc.Child("Recipient"), "Certificate"), K.Expected);
  }
}

TEST_F(CardXMLTest, DistributionLists) {
  auto L = ParseCard(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\nCATEGORIES:Work\r\n"
      "MEMBER:mailto:a@example.org\r\nMEMBER:mailto:b@example.org\r\nEND:VCARD\r\n");
  ASSERT_EQ(L->Kind, vkGroup);
  // A distribution list has no representation outside EASP_Out. The writer returns an empty text
  // there and does not present the list as a contact.
  EXPECT_EQ(vCardToXML(*L, false, 0), "");
  EXPECT_EQ(vCardToXML(*L, true, 0), "");
  const std::string XML = vCardToXML(*L, true, EASP_Out);
  EXPECT_EQ(ElementNames(XML),
            (std::vector<std::string>{"Contacts:Body", "Contacts:Categories", "DLName", "Sensitivity", "Members"}));
  TXMLObject Doc;
  Doc.ParseXML(XML);
  // The pointer refers into Doc, so Doc must outlive the checks on it.
  const TXMLObject* Members = Doc.Children.front()->Child("Members");
  ASSERT_NE(Members, nullptr);
  ASSERT_EQ(Members->Children.size(), 2u);
  // The mailto: scheme of the MEMBER value is removed, leaving the bare address.
  EXPECT_EQ(XMLUnit::GetXMLValue(Members->Children[1].get(), "Address"), "b@example.org");

  auto B = ParseCard(XMLTovCard(XML, true, EASP_Out, nullptr));
  EXPECT_EQ(B->Kind, vkGroup);
  EXPECT_EQ(B->FN, "Team");
  EXPECT_EQ(B->Categories, "Work");
  // Members are held in the card's e-mail list, which is where the reader puts them back.
  ASSERT_EQ(B->Email.size(), 2u);
  EXPECT_EQ(B->Email[0].Email, "a@example.org");

  // A list without members is written without Members and read back as the
  // list it is, its name kept.
  auto Empty = ParseCard("BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\nEND:VCARD\r\n");
  const std::string EmptyXML = vCardToXML(*Empty, true, EASP_Out);
  EXPECT_EQ(EmptyXML.find("Members"), std::string::npos) << EmptyXML;
  auto EmptyBack = ParseCard(XMLTovCard(EmptyXML, true, EASP_Out, nullptr));
  // DLName alone must be enough to recognise a list, since there is no Members element to go by.
  EXPECT_EQ(EmptyBack->Kind, vkGroup);
  EXPECT_EQ(EmptyBack->FN, "Team");
  EXPECT_EQ(vCardToXML(*EmptyBack, true, EASP_Out), EmptyXML);
  // An empty DLName beside a contact's fields leaves it a contact.
  auto Person = ParseCard(XMLTovCard("<contact><DLName/><FirstName>Ann</FirstName></contact>", false, 0, nullptr));
  // The pair to the empty list above: the element's presence does not decide, its name must be
  // filled as well, or an ordinary contact would turn into a group.
  EXPECT_NE(Person->Kind, vkGroup);
  EXPECT_EQ(Person->Name.GivenName, "Ann");

  // A list from a client: only "Member" children count, names kept.
  auto C = ParseCard(XMLTovCard(
      "<contact><DLName>Club</DLName><Members><Member><Address>x@y.z</Address><Name>X Y</Name></Member>"
      "<Other><Address>no@y.z</Address></Other></Members></contact>",
      false, 0, nullptr));
  // The reader accepts a list in the SIF form, although the writer gives none there.
  EXPECT_EQ(C->Kind, vkGroup);
  ASSERT_EQ(C->Email.size(), 1u);
  EXPECT_EQ(C->Email[0].Name, "X Y");
}

TEST_F(CardXMLTest, GlobalAddressListAndRecipientForms) {
  auto C = ParseCard(kRoundcubeCard);
  const std::string GAL = vCardToXML(*C, true, EASP_GAL);
  // The exact sequence shows how small this form is: no postal addresses, no note, and just the
  // first of the card's three e-mail addresses.
  EXPECT_EQ(ElementNames(GAL),
            (std::vector<std::string>{"Gal:FirstName", "Gal:LastName", "Gal:FileAs", "Gal:NickName", "Gal:Title",
                                      "Gal:CompanyName", "Gal:OfficeLocation", "Gal:BusinessTelephoneNumber",
                                      "Gal:HomeTelephoneNumber", "Gal:MobileTelephoneNumber",
                                      "Gal:Email1Address"}));
  EXPECT_EQ(GAL.rfind("<Properties>", 0), 0u);
  EXPECT_EQ(ChildValue(GAL, "MobileTelephoneNumber"), "+1 555 0102");
  EXPECT_EQ(ChildValue(GAL, "Email1Address"), "jane@home.example");

  // The recipient form takes precedence.
  const std::string R = vCardToXML(*C, true, EASP_GAL | EASP_Recipient);
  EXPECT_EQ(R.rfind("<Recipient>", 0), 0u);
  // Certificate and the three address elements belong to the fixed shape of this form; Certificate
  // is present although the card has no key.
  EXPECT_EQ(ElementNames(R), (std::vector<std::string>{"Name", "Email1Address", "Email2Address", "Email3Address",
                                                        "Certificate"}));
  EXPECT_EQ(ChildValue(R, "Name"), "Jane Doe");
}

TEST_F(CardXMLTest, AttachmentsAndPictureUnderOut) {
  auto C = ParseCard(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nATTACH:http://files.example/a.pdf\r\n"
      "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQ\r\nEND:VCARD\r\n");
  const std::string XML = vCardToXML(*C, true, EASP_Out);
  EXPECT_NE(XML.find("<Attachments>"), std::string::npos);
  auto M = ParseCard("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nPHOTO;ENCODING=b;TYPE=PNG:iVBO\r\nEND:VCARD\r\n");
  // The stored card starts with a different photo and no attachment, so both checks below can
  // succeed only through this update.
  XMLTovCard(XML, true, EASP_Out, M.get());
  ASSERT_EQ(M->Attachments.size(), 1u);
  EXPECT_EQ(M->Attachments[0].Value, "http://files.example/a.pdf");
  EXPECT_EQ(M->Photo.Data, C->Photo.Data);
  // Without a picture element under EASP_Out the stored photo is cleared.
  XMLTovCard("<ApplicationData><Contacts:FileAs>Ann</Contacts:FileAs></ApplicationData>", true, EASP_Out, M.get());
  EXPECT_TRUE(M->Photo.Data.empty());
  // The attachment list follows the same rule as the photo: leaving it out of the update empties
  // it.
  EXPECT_TRUE(M->Attachments.empty());
}

}  // namespace
