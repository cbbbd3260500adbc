// Contacts stored and fetched as LDIF through the contact calls: a text of
// several directory records becomes one contact each, and a stored contact
// is handed out as LDIF attribute lines.

#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/Base64.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using namespace contactstest;

TEST_F(ContactsTest, LDIFRecordsAreStoredAndReturnedAsLDIF) {
  // The photo bytes hold a zero byte, so the length 14 is passed explicitly; without it the string
  // would end after the first four bytes.
  const std::string LDIF =
      "dn: uid=jdoe,ou=People,dc=example,dc=org\n"
      "objectClass: inetOrgPerson\n"
      "cn: John Doe\n"
      "givenName: John\n"
      "sn: Doe\n"
      "o: Example Org\n"
      "mail: john@example.org\n"
      "telephoneNumber: +1 555 0100\n"
      "jpegPhoto:: " + Base64::Base64Encode(std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\r\n\xFF\xD9", 14)) + "\n"
      "info:: " + Base64::Base64Encode("first line\nsecond line") + "\n"
      "\n"
      "dn: CN=Jane Roe,OU=Staff,DC=corp,DC=example\n"
      "displayName: Jane Roe\n"
      "givenName: Jane\n"
      "sn: Roe\n"
      "company: Corp Inc\n"
      "streetAddress: Street One\n"
      "l: Prague\n"
      "proxyAddresses: SMTP:jane@corp.example\n"
      "proxyAddresses: X500:/o=corp/cn=jane\n";
  // Two records go in but one string comes back, so the contacts are looked up below by
  // ItmClassifyAs, which is filled from cn for John and matches displayName for Jane.
  const std::string Last = GWAPIUnit::AddvCard(FolderSession, LDIF, "", "ldif");
  ASSERT_FALSE(Last.empty());
  EXPECT_EQ(Count("ContactItem", "ITMGRP_ID = '" + GroupID + "' AND ItmFolder = 'Contacts'"), 2);
  const std::string John = Value("SELECT ITM_ID FROM ContactItem WHERE ItmClassifyAs = 'John Doe'");
  ASSERT_FALSE(John.empty());
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + John + "' AND LctEmail1 = 'john@example.org'"), 1);
  EXPECT_EQ(Count("ContactItem", "ItmClassifyAs = 'Jane Roe'"), 1);

  const std::string Out = GWAPIUnit::GetvCard(FolderSession, John, "ldif");
  EXPECT_NE(Out.find("cn: John Doe\r\n"), std::string::npos) << Out;
  // One search string spans three attributes, so their order and adjacency are checked too, and
  // the line ends are CRLF although the input used bare LF.
  EXPECT_NE(Out.find("givenName: John\r\nsn: Doe\r\no: Example Org\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("mail: john@example.org\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("+1 555 0100\r\n"), std::string::npos) << Out;
  // A note of two lines comes back as one Base64 value.
  const size_t Info = Out.find("info:: ");
  ASSERT_NE(Info, std::string::npos) << Out;
  // "info:: " is 7 characters long. With Info at 100 and the next CRLF at 140, the value is the 33
  // characters from 107.
  const std::string Note = Base64::Base64Decode(Out.substr(Info + 7, Out.find("\r\n", Info) - Info - 7));
  EXPECT_NE(Note.find("first line"), std::string::npos);
  EXPECT_NE(Note.find("second line"), std::string::npos);
  EXPECT_EQ(Out.find("BEGIN:VCARD"), std::string::npos);
  // What the directory holds beyond the contact's fields stays with it.
  const std::string Card = GWAPIUnit::GetvCard(FolderSession, John, "");
  EXPECT_NE(Card.find("\r\nJPEGPHOTO;"), std::string::npos) << Card;
  // The 14 bytes encode to 20 Base64 characters, expected unbroken between the colon and the line
  // end.
  EXPECT_NE(Card.find(":" + Base64::Base64Encode(std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\r\n\xFF\xD9", 14)) + "\r\n"),
            std::string::npos)
      << Card;

  const std::string Jane = Value("SELECT ITM_ID FROM ContactItem WHERE ItmClassifyAs = 'Jane Roe'");
  const std::string JaneOut = GWAPIUnit::GetvCard(FolderSession, Jane, "ldif");
  // The mail address comes from the proxyAddresses value with its SMTP: prefix removed; the X500:
  // value must not appear in the output.
  EXPECT_NE(JaneOut.find("mail: jane@corp.example\r\n"), std::string::npos) << JaneOut;
  EXPECT_EQ(JaneOut.find("/o=corp"), std::string::npos) << JaneOut;
  // Four dollar signs separate five address parts: street, city and three that are empty because
  // the record gave no values for them.
  EXPECT_NE(JaneOut.find("postalAddress: Street One$Prague$$$\r\n"), std::string::npos) << JaneOut;
}

}  // namespace
