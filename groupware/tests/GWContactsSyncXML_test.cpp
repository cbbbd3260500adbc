// Contacts stored and handed out in synchronisation XML through the
// contact calls: the SIF and ActiveSync options of AddvCard and GetvCard,
// an update of a stored contact from ActiveSync XML, and the generic XML
// form of GetvCard.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;
using XMLUnit::TXMLObject;

const char* const kSIF =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><contact><SIFVersion>1.1</SIFVersion>"
    "<Body>Met at the fair.\r\nCall back.</Body><FileAs>Roe, Ann</FileAs><FirstName>Ann</FirstName>"
    "<LastName>Roe</LastName><CompanyName>ACME</CompanyName><JobTitle>Chief</JobTitle>"
    "<Email1Address>ann.roe@example.org</Email1Address><HomeTelephoneNumber>+420 111</HomeTelephoneNumber>"
    "<MobileTelephoneNumber>+420 222</MobileTelephoneNumber><HomeAddressCity>Brno</HomeAddressCity>"
    "<HomeAddressStreet>N\xC3\xA1m\xC4\x9Bst\xC3\xAD 1</HomeAddressStreet><Birthday>19800131</Birthday>"
    "<Categories>Friends</Categories></contact>";

std::string Field(const std::string& XML, const std::string& Name) {
  TXMLObject Doc;
  Doc.ParseXML(XML);
  if (Doc.Children.empty()) return "<no item>";
  const TXMLObject* C = Doc.Children.front()->Child(Name);
  return C ? C->Value() : "<none>";
}

class ContactsSyncXMLTest : public ContactsTest {};

TEST_F(ContactsSyncXMLTest, SIFOptionStoresAndReturnsAContact) {
  const std::string ID = GWAPIUnit::AddvCard(FolderSession, kSIF, "", "sif");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Count("ContactItem"), 1);

  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "sif");
  ASSERT_EQ(Out.rfind("<contact>", 0), 0u) << Out;
  EXPECT_EQ(Field(Out, "FirstName"), "Ann");
  EXPECT_EQ(Field(Out, "LastName"), "Roe");
  EXPECT_EQ(Field(Out, "FileAs"), "Roe, Ann");
  EXPECT_EQ(Field(Out, "CompanyName"), "ACME");
  EXPECT_EQ(Field(Out, "JobTitle"), "Chief");
  EXPECT_EQ(Field(Out, "Email1Address"), "ann.roe@example.org");
  EXPECT_EQ(Field(Out, "HomeTelephoneNumber"), "+420 111");
  EXPECT_EQ(Field(Out, "MobileTelephoneNumber"), "+420 222");
  EXPECT_EQ(Field(Out, "HomeAddressCity"), "Brno");
  EXPECT_EQ(Field(Out, "HomeAddressStreet"), "N\xC3\xA1m\xC4\x9Bst\xC3\xAD 1");
  EXPECT_EQ(Field(Out, "Birthday"), "19800131");
  EXPECT_EQ(Field(Out, "Categories"), "Friends");
  // SIF writes the line break raw.
  EXPECT_NE(Out.find("<Body>Met at the fair.\r\nCall back.</Body>"), std::string::npos) << Out;

  // The same contact as vCard text, and an item recognised as SIF without
  // any option.
  const std::string Card = GWAPIUnit::GetvCard(FolderSession, ID, "");
  EXPECT_NE(Card.find("FN:Roe\\, Ann"), std::string::npos) << Card;
  const std::string ID2 = GWAPIUnit::AddvCard(FolderSession, kSIF, "", "");
  ASSERT_FALSE(ID2.empty());
  EXPECT_EQ(Field(GWAPIUnit::GetvCard(FolderSession, ID2, "sif"), "FirstName"), "Ann");
}

TEST_F(ContactsSyncXMLTest, ActiveSyncOptionUpdatesTheStoredContact) {
  const std::string ID = GWAPIUnit::AddvCard(FolderSession, kSIF, "", "sif");
  ASSERT_FALSE(ID.empty());
  // The client sends only the fields it changed; a telephone element it
  // leaves out keeps its number, a name element it leaves out is emptied.
  const std::string EAS =
      "<ApplicationData xmlns:Contacts=\"urn:Contacts\"><Contacts:FileAs>Roe, Ann</Contacts:FileAs>"
      "<Contacts:LastName>Roe-Lee</Contacts:LastName><Contacts:MobileTelephoneNumber>+420 333"
      "</Contacts:MobileTelephoneNumber><Contacts:Email1Address>ann@example.net</Contacts:Email1Address>"
      "</ApplicationData>";
  EXPECT_EQ(GWAPIUnit::AddvCard(FolderSession, EAS, ID, "eas"), ID);
  EXPECT_EQ(Count("ContactItem"), 1);

  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "eas");
  ASSERT_EQ(Out.rfind("<ApplicationData", 0), 0u) << Out;
  EXPECT_EQ(Field(Out, "LastName"), "Roe-Lee");
  EXPECT_EQ(Field(Out, "FirstName"), "");
  EXPECT_EQ(Field(Out, "MobileTelephoneNumber"), "+420 333");
  EXPECT_EQ(Field(Out, "HomeTelephoneNumber"), "+420 111");
  EXPECT_EQ(Field(Out, "Email1Address"), "ann@example.net");
  EXPECT_EQ(Field(Out, "Birthday"), "");  // absent from the update

  // The flag number after "=" reaches the writer: the extended fields.
  const std::string Extended = GWAPIUnit::GetvCard(FolderSession, ID, "eas=64");
  EXPECT_NE(Extended.find("<Sensitivity>0</Sensitivity>"), std::string::npos) << Extended;
  EXPECT_EQ(Out.find("<Sensitivity>"), std::string::npos);
  // The global address list form of the same contact.
  const std::string GAL = GWAPIUnit::GetvCard(FolderSession, ID, "eas=2");
  ASSERT_EQ(GAL.rfind("<Properties>", 0), 0u) << GAL;
  EXPECT_EQ(Field(GAL, "LastName"), "Roe-Lee");
  EXPECT_EQ(Field(GAL, "Email1Address"), "ann@example.net");
}

// What the contact's columns cannot hold still comes back to the SIF
// client: a post office box (kept with its address's line) and elements no
// field reads (kept as properties of the form); an update that leaves such
// an element out removes it.
TEST_F(ContactsSyncXMLTest, SIFValuesWithoutColumnsComeBack) {
  const std::string SIF =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><contact><SIFVersion>1.1</SIFVersion><FirstName>Ann</FirstName>"
      "<LastName>Roe</LastName><BusinessAddressStreet>1 Main St</BusinessAddressStreet>"
      "<BusinessAddressCity>Brno</BusinessAddressCity><BusinessAddressPostOfficeBox>PO 9"
      "</BusinessAddressPostOfficeBox><Hobby>Chess</Hobby><YomiLastName>Ro</YomiLastName></contact>";
  const std::string ID = GWAPIUnit::AddvCard(FolderSession, SIF, "", "sif");
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "sif");
  EXPECT_EQ(Field(Out, "BusinessAddressPostOfficeBox"), "PO 9") << Out;
  EXPECT_EQ(Field(Out, "BusinessAddressStreet"), "1 Main St");
  EXPECT_EQ(Field(Out, "Hobby"), "Chess");
  EXPECT_EQ(Field(Out, "YomiLastName"), "Ro");
  EXPECT_EQ(Field(GWAPIUnit::GetvCard(FolderSession, ID, "eas=64"), "BusinessAddressPostOfficeBox"), "PO 9");
  const std::string Card = GWAPIUnit::GetvCard(FolderSession, ID, "");
  EXPECT_NE(Card.find("X-SIF-HOBBY:Chess"), std::string::npos) << Card;

  const std::string Update =
      "<contact><FirstName>Ann</FirstName><LastName>Roe</LastName><YomiLastName>Roh</YomiLastName></contact>";
  EXPECT_EQ(GWAPIUnit::AddvCard(FolderSession, Update, ID, "sif"), ID);
  const std::string After = GWAPIUnit::GetvCard(FolderSession, ID, "sif");
  EXPECT_EQ(Field(After, "Hobby"), "<none>") << After;
  EXPECT_EQ(Field(After, "YomiLastName"), "Roh");
}

// A phone that changed one field of a contact stored from vCard text sends
// back the address it was given, without the post office box and the
// extended address the form does not carry: both stay stored.
TEST_F(ContactsSyncXMLTest, ActiveSyncUpdateKeepsTheAddressPartsItWasNotGiven) {
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Roe;Ann;;;\r\nFN:Ann Roe\r\nADR;TYPE=WORK:PO 9;Suite 5;1 Main St;Brno;;60200;CZ\r\n"
      "TEL;TYPE=CELL:+420 1\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Given = GWAPIUnit::GetvCard(FolderSession, ID, "eas");
  EXPECT_EQ(Given.find("PostOfficeBox"), std::string::npos) << Given;
  const std::string Update =
      "<ApplicationData xmlns:Contacts=\"urn:Contacts\"><Contacts:FileAs>Ann Roe</Contacts:FileAs>"
      "<Contacts:FirstName>Ann</Contacts:FirstName><Contacts:LastName>Roe-Lee</Contacts:LastName>"
      "<Contacts:BusinessAddressStreet>1 Main St</Contacts:BusinessAddressStreet>"
      "<Contacts:BusinessAddressCity>Brno</Contacts:BusinessAddressCity>"
      "<Contacts:BusinessAddressPostalCode>60200</Contacts:BusinessAddressPostalCode>"
      "<Contacts:BusinessAddressCountry>CZ</Contacts:BusinessAddressCountry>"
      "<Contacts:MobileTelephoneNumber>+420 1</Contacts:MobileTelephoneNumber></ApplicationData>";
  EXPECT_EQ(GWAPIUnit::AddvCard(FolderSession, Update, ID, "eas"), ID);
  const std::string Card = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  EXPECT_NE(Card.find("N:Roe-Lee;Ann;;;"), std::string::npos) << Card;
  EXPECT_NE(Card.find("ADR;TYPE=WORK:PO 9;Suite 5;1 Main St;Brno;;60200;CZ"), std::string::npos) << Card;
}

// A SIF client holds only what its form carries and sends all of it back
// on each change: what it was never given of the stored contact (a second
// mobile, a video phone, a fourth e-mail address, a second web page, the
// kind of an address, its extended part, a third organisational unit, the
// position, the mailer, extension properties and item groups) stays, and
// what it changed of what it was given is taken as it sent it.
TEST_F(ContactsSyncXMLTest, SIFUpdateKeepsWhatTheClientWasNotGiven) {
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Jensen;Barbara;;;\r\nFN:Barbara Jensen\r\nNICKNAME:Babs\r\n"
      "ORG:Example Corp;Sales;EMEA\r\nTEL;TYPE=CELL:+1 111\r\nTEL;TYPE=CELL:+1 222\r\nTEL;TYPE=VIDEO:+1 999\r\n"
      "EMAIL;TYPE=INTERNET:a@example.com\r\nEMAIL;TYPE=INTERNET:b@example.com\r\n"
      "EMAIL;TYPE=INTERNET:c@example.com\r\nEMAIL;TYPE=INTERNET:d@example.com\r\n"
      "ADR;TYPE=HOME:PO 1;Apt 5;1 Main St;Springfield;IL;62701;USA\r\n"
      "ADR;TYPE=POSTAL:;;3 Postal Way;Peoria;IL;61601;USA\r\nURL;TYPE=WORK:http://work.example.com\r\n"
      "URL;TYPE=HOME:http://home.example.com\r\nGEO:37.386013;-122.082932\r\nMAILER:PigeonMail 2.1\r\n"
      "X-CUSTOM;X-FLAG=1:value\r\nitem1.TEL:+1 123\r\nitem1.X-ABLabel:Lab\r\nitem2.TEL;TYPE=HOME,FAX:+1 777\r\n"
      "END:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  const std::vector<std::string> Unseen = {"\r\nTEL;TYPE=CELL:+1 222\r\n",
                                           "\r\nTEL;TYPE=VIDEO:+1 999\r\n",
                                           "\r\nEMAIL;TYPE=INTERNET:d@example.com\r\n",
                                           "\r\nURL;TYPE=HOME:http://home.example.com\r\n",
                                           "\r\nADR;TYPE=POSTAL:;;3 Postal Way;Peoria;IL;61601;USA\r\n",
                                           "\r\nORG:Example Corp;Sales;EMEA\r\n",
                                           "\r\nGEO:37.386013;-122.082932\r\n",
                                           "\r\nMAILER:PigeonMail 2.1\r\n",
                                           "\r\nX-CUSTOM;X-FLAG=1:value\r\n",
                                           "\r\nITEM1.TEL:+1 123\r\n",
                                           "\r\nITEM1.X-ABLABEL:Lab\r\n"};
  std::string SIF = GWAPIUnit::GetvCard(FolderSession, ID, "sif");
  EXPECT_EQ(SIF.find("+1 222"), std::string::npos) << SIF;  // (not given indeed)

  // Sent back as it was given: the whole contact stays.
  ASSERT_EQ(GWAPIUnit::AddvCard(FolderSession, SIF, ID, "sif"), ID);
  std::string Card = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  for (const std::string& Line : Unseen) EXPECT_NE(Card.find(Line), std::string::npos) << Line << Card;
  EXPECT_NE(Card.find("\r\nADR;TYPE=HOME:PO 1;Apt 5;1 Main St;Springfield;IL;62701;USA\r\n"), std::string::npos)
      << Card;
  EXPECT_NE(Card.find("\r\nNICKNAME:Babs\r\n"), std::string::npos) << Card;
  EXPECT_EQ(Count("ContactItem"), 1);

  EXPECT_NE(Card.find("\r\nITEM2.TEL;TYPE=HOME,FAX:+1 777\r\n"), std::string::npos) << Card;

  // Changed: a new mobile number, the nickname cleared, the second address
  // removed, the home street moved (its extended part, given with it in no
  // element, goes with the old street), the home fax number moved to the
  // business fax (its old line, of the home fax, does not come back).
  auto Replace = [&](const std::string& From, const std::string& To) {
    const size_t At = SIF.find(From);
    ASSERT_NE(At, std::string::npos) << From << SIF;
    SIF.replace(At, From.size(), To);
  };
  Replace("<MobileTelephoneNumber>+1 111</MobileTelephoneNumber>", "<MobileTelephoneNumber>+1 555</MobileTelephoneNumber>");
  Replace("<NickName>Babs</NickName>", "<NickName/>");
  Replace("<Email2Address>b@example.com</Email2Address>", "");
  Replace("<HomeAddressStreet>1 Main St</HomeAddressStreet>", "<HomeAddressStreet>2 New St</HomeAddressStreet>");
  Replace("<HomeFaxNumber>+1 777</HomeFaxNumber>", "<HomeFaxNumber/>");
  Replace("<BusinessFaxNumber/>", "<BusinessFaxNumber>+1 777</BusinessFaxNumber>");
  ASSERT_EQ(GWAPIUnit::AddvCard(FolderSession, SIF, ID, "sif"), ID);
  Card = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
  for (const std::string& Line : Unseen) EXPECT_NE(Card.find(Line), std::string::npos) << Line << Card;
  EXPECT_NE(Card.find("\r\nTEL;TYPE=CELL:+1 555\r\n"), std::string::npos) << Card;
  EXPECT_EQ(Card.find("+1 111"), std::string::npos) << Card;
  EXPECT_EQ(Card.find("NICKNAME"), std::string::npos) << Card;
  EXPECT_EQ(Card.find("b@example.com"), std::string::npos) << Card;
  EXPECT_NE(Card.find("\r\nEMAIL;TYPE=INTERNET:c@example.com\r\n"), std::string::npos) << Card;
  EXPECT_NE(Card.find("\r\nADR;TYPE=HOME:PO 1;;2 New St;Springfield;IL;62701;USA\r\n"), std::string::npos) << Card;
  EXPECT_NE(Card.find("\r\nTEL;TYPE=WORK,FAX:+1 777\r\n"), std::string::npos) << Card;
  EXPECT_EQ(Card.find("HOME,FAX"), std::string::npos) << Card;
}

// The lines of a contact that its columns cannot hold in their form (an
// item group, the kind of an e-mail address, a third organisational unit,
// a birthday without a year) stay through an ActiveSync update that leaves
// their fields as they were.
TEST_F(ContactsSyncXMLTest, ActiveSyncUpdateKeepsTheLinesOfWhatItLeftAlone) {
  const std::string ID = GWAPIUnit::AddvCard(
      FolderSession,
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Appleseed;Johnny;;;\r\nFN:Johnny Appleseed\r\nORG:Apple Inc.;Trees;Apples\r\n"
      "EMAIL;TYPE=INTERNET,WORK:johnny@work.example\r\nitem1.TEL;TYPE=HOME:+1 408 555 0104\r\n"
      "item1.X-ABLabel:Studio\r\nTEL;TYPE=CELL:+1 408 555 0101\r\nBDAY:--0203\r\nEND:VCARD\r\n",
      "", "");
  ASSERT_FALSE(ID.empty());
  std::string EAS = GWAPIUnit::GetvCard(FolderSession, ID, "eas");
  const std::string From = "<Contacts:LastName>Appleseed</Contacts:LastName>";
  const size_t At = EAS.find(From);
  ASSERT_NE(At, std::string::npos) << EAS;
  EAS.replace(At, From.size(), "<Contacts:LastName>Appleseed-Lee</Contacts:LastName>");
  ASSERT_EQ(GWAPIUnit::AddvCard(FolderSession, EAS, ID, "eas"), ID);
  const std::string Card = GWAPIUnit::GetvCard(FolderSession, ID, "");
  for (const char* Line : {"\r\nN:Appleseed-Lee;Johnny;;;\r\n", "\r\nORG:Apple Inc.;Trees;Apples\r\n",
                           "\r\nEMAIL;TYPE=INTERNET,WORK:johnny@work.example\r\n",
                           "\r\nITEM1.TEL;TYPE=HOME:+1 408 555 0104\r\n", "\r\nITEM1.X-ABLABEL:Studio\r\n",
                           "\r\nBDAY:--0203\r\n", "\r\nTEL;TYPE=CELL:+1 408 555 0101\r\n"})
    EXPECT_NE(Card.find(Line), std::string::npos) << Line << Card;
}

TEST_F(ContactsSyncXMLTest, GenericXMLForm) {
  const std::string ID = GWAPIUnit::AddvCard(FolderSession, kSIF, "", "sif");
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, "xml");
  TXMLObject Doc;
  Doc.ParseXML(Out);
  const TXMLObject* Card = Doc.Child("VCARD");
  ASSERT_NE(Card, nullptr) << Out;
  EXPECT_EQ(XMLUnit::GetXMLValue(Card, "FN"), "Roe, Ann");
}

}  // namespace
