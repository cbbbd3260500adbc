// vCard text into contact rows and back, on a real SQLite groupware store.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Base64.h"
#include "GWVersitContacts_fixture.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWVersitUnit.h"
#include "testsupport/TextLines.h"
#include "testsupport/VCardGrammar.h"
#include "versit/VersitCard.h"

namespace {

using GWVersitUnit::GWTovCard;
using GWVersitUnit::vCardToGW;
using VersitUnit::TvCard;

class VersitContactsTest : public gwtest::ContactStoreTest {
 protected:
  std::string Store(const std::string& Card, const std::string& Options = "", const std::string& ID = "") {
    return vCardToGW(FolderSession, ID, Card, Options);
  }
  int Count(const char* Table, const std::string& Where = {}) { return gwtest::CountRows(Table, Where); }
  /// The stored card read back and parsed.
  void ReadBack(const std::string& ID, TvCard& Card, const std::string& Options = "") {
    const std::string Text = GWTovCard(FolderSession, ID, Options);
    ASSERT_FALSE(Text.empty());
    ASSERT_TRUE(Card.SetVersit(Text)) << Text;
  }
};

std::string Pellomar(const std::string& FN, const std::string& Family, const std::string& Given,
                     const std::string& Email) {
  return "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + FN + "\r\nN:" + Family + ";" + Given +
         ";;\r\nEMAIL;TYPE=INTERNET,PREF:" + Email + "\r\nEND:VCARD";
}

std::string RandomBytes(size_t N) {
  std::mt19937 Gen(42);
  std::string S(N, '\0');
  for (char& C : S) C = static_cast<char>(Gen() & 0xFF);
  return S;
}

TEST_F(VersitContactsTest, PellomarCardGivesExactlyOneContactAndOneHomeRow) {
  const std::string ID = Store(Pellomar("Ann O'Neil", "O'Neil", "Ann", "ann@example.com"));
  ASSERT_EQ(ID.size(), 12u);
  EXPECT_EQ(Count("ContactItem"), 1);
  EXPECT_EQ(Item(ID, "ItmClass"), "C");
  EXPECT_EQ(Item(ID, "ItmShareType"), "U");
  EXPECT_EQ(Item(ID, "ItmDescFormat"), "text/plain");
  EXPECT_EQ(Item(ID, "ItmClassifyAs"), "Ann O'Neil");
  EXPECT_EQ(Item(ID, "ItmSurname"), "O'Neil");
  EXPECT_EQ(Item(ID, "ItmFirstName"), "Ann");
  for (const char* Zero : {"ItmGender", "ItmBDate", "ItmAnniversary"}) EXPECT_EQ(Item(ID, Zero), "0") << Zero;
  for (const char* Empty : {"ItmCategory", "ItmDescription", "ItmSortString", "ItmNickName", "ItmTitle",
                            "ItmMiddleName", "ItmCompany", "ItmJobTitle"})
    EXPECT_EQ(Item(ID, Empty), "") << Empty;
  EXPECT_EQ(Count("ContactItem", "ItmUID IS NOT NULL"), 0);
  EXPECT_EQ(Item(ID, "ITMGRP_ID"), GroupID);

  EXPECT_EQ(Count("ContactLocation"), 1);
  EXPECT_EQ(Location(ID, "H", "LctEmail1"), "ann@example.com");
  for (const char* Empty : {"LctStreet", "LctCity", "LctZIP", "LctWebPage", "LctEmail2"})
    EXPECT_EQ(Location(ID, "H", Empty), "") << Empty;
  EXPECT_EQ(Count("ItemAttributes"), 0);
  EXPECT_EQ(Count("TagLinks"), 0);
  EXPECT_TRUE(Files().empty());

  // The same card again (no options) is a second contact.
  const std::string Second = Store(Pellomar("Ann O'Neil", "O'Neil", "Ann", "ann@example.com"));
  EXPECT_FALSE(Second.empty());
  EXPECT_NE(Second, ID);
  EXPECT_EQ(Count("ContactItem"), 2);
}

TEST_F(VersitContactsTest, RoundcubeCardStoresEveryPartAndReadsBack) {
  const std::string Photo = RandomBytes(200000);
  std::string Card = ReadData("roundcube_30_full.vcf");
  Card.replace(Card.find("@PHOTO@"), 7, Base64::Base64Encode(Photo));
  const std::string ID = Store(Card);
  ASSERT_EQ(ID.size(), 12u);

  EXPECT_EQ(Item(ID, "ItmClassifyAs"), "Dr. Jane Quinn Doe");
  EXPECT_EQ(Item(ID, "ItmSurname"), "Doe");
  EXPECT_EQ(Item(ID, "ItmFirstName"), "Jane");
  EXPECT_EQ(Item(ID, "ItmMiddleName"), "Quinn");
  EXPECT_EQ(Item(ID, "ItmTitle"), "Dr.");
  EXPECT_EQ(Item(ID, "ItmSuffix"), "PhD");
  EXPECT_EQ(Item(ID, "ItmNickName"), "JD");
  EXPECT_EQ(Item(ID, "ItmCompany"), "Example Corp");
  EXPECT_EQ(Item(ID, "ItmDepartment"), "Research");
  EXPECT_EQ(Item(ID, "ItmJobTitle"), "Lead Engineer");
  EXPECT_EQ(Item(ID, "ItmBDate"), "2444353");  // 1980-04-23
  EXPECT_EQ(Item(ID, "ItmDescription"), "Met at the conference, 2019");
  EXPECT_EQ(Item(ID, "ItmCategory"), "Friends,Work");

  // Home row: the preferred address first, phones by kind (the second CELL
  // kept as the card's own), the untyped first URL as home page; business
  // row: the address.
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + ID + "'"), 2);
  EXPECT_EQ(Location(ID, "H", "LctEmail1"), "jd@pref.example");
  EXPECT_EQ(Location(ID, "H", "LctEmail2"), "jane@home.example");
  EXPECT_EQ(Location(ID, "H", "LctEmail3"), "jane.doe@corp.example");
  EXPECT_EQ(Location(ID, "H", "LctPhnMobile"), "+1 555 0100");
  EXPECT_EQ(Location(ID, "H", "LctPhnHome2"), "+1 555 0101");
  EXPECT_EQ(Location(ID, "H", "LctPhnCompany"), "+1 555 0102");
  EXPECT_EQ(Location(ID, "H", "LctPhnFaxWork"), "+1 555 0103");
  EXPECT_EQ(Location(ID, "H", "LctStreet"), "1 Home Street");
  EXPECT_EQ(Location(ID, "H", "LctZIP"), "11111");
  EXPECT_EQ(Location(ID, "H", "LctWebPage"), "https://home.example/jane");
  EXPECT_EQ(Location(ID, "B", "LctCity"), "Worktown");
  EXPECT_EQ(Location(ID, "B", "LctCountry"), "Workland");
  EXPECT_EQ(Location(ID, "B", "LctEmail1"), "");

  // X- properties as "x" attributes (X-KIND is not one, nor the
  // anniversary of 3.0, which has its column); tags linked.
  EXPECT_EQ(Count("ItemAttributes", "ATRITM_ID = '" + ID + "' AND AtrType = 'x'"), 1);
  EXPECT_NE(Item(ID, "ItmAnniversary"), "0");
  EXPECT_EQ(Count("ItemAttributes", "AtrParam = 'X-KIND'"), 0);
  EXPECT_EQ(Count("Tags"), 2);
  EXPECT_EQ(Count("TagLinks", "TGLITM_ID = '" + ID + "'"), 2);

  // The photo is one attachment of type "P".
  const std::vector<std::string> Stored = Files();
  ASSERT_EQ(Stored.size(), 2u);  // the picture and the index
  const std::string List = GWAPIUnit::GetAttachmentList(FolderSession, ID, "", "");
  EXPECT_NE(List.find("ContactPicture.jpg"), std::string::npos) << List;
  EXPECT_NE(List.find("&P&"), std::string::npos) << List;

  TvCard Back;
  ReadBack(ID, Back);
  EXPECT_EQ(Back.FN, "Dr. Jane Quinn Doe");
  EXPECT_EQ(Back.Name.FamilyName, "Doe");
  EXPECT_EQ(Back.Name.GivenName, "Jane");
  EXPECT_EQ(Back.Name.AddName, "Quinn");
  EXPECT_EQ(Back.Name.PrefixName, "Dr.");
  EXPECT_EQ(Back.Name.SuffixName, "PhD");
  EXPECT_EQ(Back.Org.OrgName, "Example Corp");
  EXPECT_EQ(Back.Org.OrgUnit, "Research");
  EXPECT_EQ(Back.Categories, "Friends,Work");
  EXPECT_EQ(Back.Note, "Met at the conference, 2019");
  EXPECT_EQ(Back.UID, ID);
  EXPECT_EQ(Back.Photo.Data, Photo);  // undecodable data is never re-encoded
  EXPECT_GT(Back.BDay, 0);
  std::vector<std::string> Emails;
  for (const auto& E : Back.Email) Emails.push_back(E.Email);
  std::sort(Emails.begin() + 1, Emails.end());
  EXPECT_EQ(Emails, (std::vector<std::string>{"jd@pref.example", "jane.doe@corp.example", "jane@home.example"}));
  ASSERT_FALSE(Back.Email.empty());
  EXPECT_TRUE(Back.Email[0].Types[VersitTypes::vePREF]);
  std::vector<std::string> Phones;
  for (const auto& P : Back.Phone) Phones.push_back(P.Phone);
  std::sort(Phones.begin(), Phones.end());
  // The second CELL number has no column; it comes back as the card's own.
  EXPECT_EQ(Phones,
            (std::vector<std::string>{"+1 555 0100", "+1 555 0101", "+1 555 0102", "+1 555 0103", "+1 555 0199"}));
  bool WorkStreet = false;
  for (const auto& A : Back.Address) WorkStreet = WorkStreet || (A.Types[VersitTypes::vcWORK] && A.Street == "2 Work Road");
  EXPECT_TRUE(WorkStreet);
  ASSERT_EQ(Back.URL.size(), 1u);
  EXPECT_EQ(Back.URL[0].URL, "https://home.example/jane");
  EXPECT_GE(Back.FindX("X-PHONETIC-FIRST-NAME"), 0);
  EXPECT_GT(Back.Anniversary, 0);

  // Stored again from its own text, the contact keeps every column.
  const std::string Again = Store(GWTovCard(FolderSession, ID, ""));
  ASSERT_FALSE(Again.empty());
  for (const char* Column : {"ItmClassifyAs", "ItmSurname", "ItmFirstName", "ItmMiddleName", "ItmTitle", "ItmSuffix",
                             "ItmNickName", "ItmCompany", "ItmDepartment", "ItmJobTitle", "ItmBDate",
                             "ItmDescription", "ItmCategory", "ItmShareType", "ItmClass"})
    EXPECT_EQ(Item(Again, Column), Item(ID, Column)) << Column;
  for (const char* Column : {"LctEmail1", "LctEmail2", "LctEmail3", "LctPhnMobile", "LctPhnHome2", "LctPhnCompany",
                             "LctPhnFaxWork", "LctStreet", "LctWebPage"})
    EXPECT_EQ(Location(Again, "H", Column), Location(ID, "H", Column)) << Column;
  EXPECT_EQ(Location(Again, "B", "LctStreet"), "2 Work Road");
}

TEST_F(VersitContactsTest, QuotedPrintableLatin1CardIsStoredAsUTF8) {
  const std::string ID = Store(ReadData("v21_qp_latin1.vcf"));
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Item(ID, "ItmSurname"), "M\xC3\xBCller");
  EXPECT_EQ(Item(ID, "ItmFirstName"), "J\xC3\xBCrgen");
  EXPECT_EQ(Item(ID, "ItmClassifyAs"), "J\xC3\xBCrgen M\xC3\xBCller");
  EXPECT_EQ(Item(ID, "ItmDescription"), "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\r\nZweite Zeile");
  EXPECT_EQ(Location(ID, "H", "LctStreet"), "Hauptstra\xC3\x9F" "e 5");
  EXPECT_EQ(Location(ID, "H", "LctCity"), "K\xC3\xB6ln");
  EXPECT_EQ(Location(ID, "H", "LctPhnMobile"), "+49 170 1234567");
  EXPECT_EQ(Location(ID, "H", "LctEmail1"), "juergen@example.de");

  // Written for an older client: version 2.1 in the 7-bit form.
  const std::string Old = GWTovCard(FolderSession, ID, ";VERSION=2.1");
  EXPECT_NE(Old.find("VERSION:2.1"), std::string::npos) << Old;
  EXPECT_NE(Old.find("QUOTED-PRINTABLE"), std::string::npos) << Old;
  for (unsigned char C : Old) EXPECT_LT(C, 128u);
  TvCard Back;
  ASSERT_TRUE(Back.SetVersit(Old));
  EXPECT_EQ(Back.Name.FamilyName, "M\xC3\xBCller");
}

TEST_F(VersitContactsTest, AnExtensionValueOfPartsComesBackInParts) {
  // Android keeps nicknames, relations and events in X-ANDROID-CUSTOM, its
  // parts between bare ';'. They come back as parts in every version (not
  // as one text with escaped ';', which the phone would read as one part),
  // a literal ';' of another extension stays escaped, and a 2.1 card of a
  // value above ASCII says its character set.
  const std::string Nick = "X-ANDROID-CUSTOM:vnd.android.cursor.item/nickname;Ay\xC5\x9F" "o;1;;;;;;;;;;;;;";
  const std::string Event = "X-ANDROID-CUSTOM:vnd.android.cursor.item/contact_event;2015-06-20;1;;;;;;;;;;;;;";
  const std::string Literal = "X-LABEL:Home\\; Office";
  for (const char* Version : {"2.1", "3.0"}) {
    SCOPED_TRACE(Version);
    const std::string ID = Store(std::string("BEGIN:VCARD\r\nVERSION:") + Version +
                                 "\r\nN:\xC3\x96zt\xC3\xBCrk;Ay\xC5\x9F" "e;;;\r\nFN:Ay\xC5\x9F" "e\r\n" + Nick +
                                 "\r\n" + Event + "\r\n" + Literal + "\r\nEND:VCARD\r\n");
    ASSERT_FALSE(ID.empty());
    for (const char* Options : {"", ";VERSION=3.0"}) {
      std::string Text = GWTovCard(FolderSession, ID, Options);
      for (int Copy = 1; Copy <= 2; ++Copy) {
        EXPECT_EQ(testsupport::CountCRLFLine(Text, Nick), 1u) << Text;
        EXPECT_EQ(testsupport::CountCRLFLine(Text, Event), 1u) << Text;
        EXPECT_EQ(testsupport::CountCRLFLine(Text, Literal), 1u) << Text;
        // Stored again as it was read, it comes back the same.
        const std::string Again = Store(Text);
        ASSERT_FALSE(Again.empty());
        Text = GWTovCard(FolderSession, Again, Options);
      }
    }
    const std::string Old = GWTovCard(FolderSession, ID, ";VERSION=2.1");
    for (unsigned char C : Old) EXPECT_LT(C, 128u) << Old;
    EXPECT_EQ(testsupport::CountCRLFLine(Old, "X-ANDROID-CUSTOM;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:"
                         "vnd.android.cursor.item/nickname;Ay=C5=9Fo;1;;;;;;;;;;;;;"),
              1u)
        << Old;
    EXPECT_EQ(testsupport::CountCRLFLine(Old, Event), 1u) << Old;
  }
}

TEST_F(VersitContactsTest, AnAddressLabelKeepsItsFormFromCopyToCopy) {
  // The label of a 4.0 address comes back in quotes from the fields and
  // from its kept line alike: a card read back and stored again reads back
  // the same. (The 3.0 card's address and label lines are the columns'
  // own, so the first copy is written from the fields; the next one, whose
  // address carries the label as a parameter, from its kept line.)
  const std::string Card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Mateus Souza\r\nN:Souza;Mateus;;;\r\n"
      "ADR;TYPE=HOME:;;Rua Augusta 1500;S\xC3\xA3o Paulo;SP;01304-001;Brasil\r\n"
      "LABEL;TYPE=HOME:Rua Augusta 1500\\nS\xC3\xA3o Paulo - SP\r\nEND:VCARD\r\n";
  const auto Adr = [](const std::string& Text) {
    for (const std::string& L : testsupport::CRLFLines(Text))
      if (L.rfind("ADR", 0) == 0) return L;
    return std::string();
  };
  const std::string ID = Store(Card);
  ASSERT_FALSE(ID.empty());
  const std::string First = GWTovCard(FolderSession, ID, "");
  const std::string Again = Store(First);
  ASSERT_FALSE(Again.empty());
  const std::string Second = GWTovCard(FolderSession, Again, "");
  EXPECT_EQ(Adr(First), "ADR;TYPE=HOME;LABEL=\"Rua Augusta 1500^nS\xC3\xA3o Paulo - SP\":;;Rua Augusta 1500;"
                        "S\xC3\xA3o Paulo;SP;01304-001;Brasil")
      << First;
  EXPECT_EQ(Adr(Second), Adr(First)) << Second;
}

TEST_F(VersitContactsTest, TwoAddressesWithLabelsOfOneTextKeepBoth) {
  // A home address in its column's form and a domestic one, kept as its
  // line, with labels of one text: the kept label is the domestic one's and
  // the home address keeps its own (of a 2.1 card as Outlook writes it, and
  // of 3.0), in either version written.
  const std::string Cards[] = {
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Lee;Ann\r\nADR;HOME:;;1 Main St;Town;;;\r\n"
      "LABEL;HOME;ENCODING=QUOTED-PRINTABLE:1 Main St=0D=0ATown\r\nADR;DOM:;;2 Side St;Town;;;\r\n"
      "LABEL;DOM;ENCODING=QUOTED-PRINTABLE:1 Main St=0D=0ATown\r\nEND:VCARD\r\n",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lee;Ann\r\nFN:Ann Lee\r\nADR;TYPE=HOME:;;1 Main St;Town;;;\r\n"
      "LABEL;TYPE=HOME:1 Main St\\nTown\r\nADR;TYPE=DOM:;;2 Side St;Town;;;\r\nLABEL;TYPE=DOM:1 Main St\\nTown\r\n"
      "END:VCARD\r\n"};
  for (const std::string& Card : Cards) {
    const std::string ID = Store(Card);
    ASSERT_FALSE(ID.empty());
    const std::string Out40 = GWTovCard(FolderSession, ID, "");
    EXPECT_EQ(testsupport::CountCRLFLine(Out40, "ADR;TYPE=HOME;LABEL=\"1 Main St^nTown\":;;1 Main St;Town;;;"), 1u)
        << Out40;
    EXPECT_EQ(testsupport::CountCRLFLine(Out40, "ADR;TYPE=DOM;LABEL=\"1 Main St^nTown\":;;2 Side St;Town;;;"), 1u)
        << Out40;
    const std::string Out30 = GWTovCard(FolderSession, ID, ";VERSION=3.0");
    EXPECT_EQ(testsupport::CountCRLFLine(Out30, "LABEL;TYPE=HOME:1 Main St\\nTown"), 1u) << Out30;
    EXPECT_EQ(testsupport::CountCRLFLine(Out30, "LABEL;TYPE=DOM:1 Main St\\nTown"), 1u) << Out30;
  }
}

TEST_F(VersitContactsTest, ASecondNoteOrTitleStaysWhereItCameFromCopyToCopy) {
  // A card that says a single property twice (two NOTE lines, as a phone
  // gives a note and a synchronised one, two TITLE lines, two offices): the
  // column takes the last and keeps the other as it came. Each copy reads
  // back the same, with the lines in the order they came, and the column
  // keeps its value; the kept lines once came after the column's, which the
  // next copy then took for the column's, so the two changed places on
  // every copy.
  const std::string Card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nNOTE:from the phone\r\nTITLE:Manager\r\n"
      "TITLE:Head of sales\r\nNOTE:from the server\r\nitem2.X-OFFICE:Room 5\r\nitem2.X-OFFICE:Room 6\r\n"
      "item2.X-ABLabel:Desk\r\nEND:VCARD\r\n";
  std::string Text = Card;
  for (int Copy = 0; Copy < 3; ++Copy) {
    const std::string ID = Store(Text);
    ASSERT_FALSE(ID.empty());
    EXPECT_EQ(Value("SELECT ItmDescription FROM ContactItem WHERE ITM_ID = '" + ID + "'"), "from the server") << Copy;
    Text = GWTovCard(FolderSession, ID, ";VERSION=3.0");
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Text, "NOTE:"),
              (std::vector<std::string>{"NOTE:from the phone", "NOTE:from the server"}))
        << Text;
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Text, "TITLE:"),
              (std::vector<std::string>{"TITLE:Manager", "TITLE:Head of sales"}))
        << Text;
    // (The office is written as X-OFFICE in 3.0 and read from either name.)
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Text, "ITEM2.X-OFFICE:"),
              (std::vector<std::string>{"ITEM2.X-OFFICE:Room 5", "ITEM2.X-OFFICE:Room 6"}))
        << Text;
  }
}

TEST_F(VersitContactsTest, ADateOfEightDigitsThatIsNoDayKeepsItsLine) {
  // The birthday and anniversary columns hold days; eight digits that name
  // none (a 13th month) leave the column empty, and the line keeps the
  // value, copy after copy.
  std::string Text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nBDAY:2001-13-45\r\nX-ANNIVERSARY:10045407\r\n"
      "END:VCARD\r\n";
  for (int Copy = 0; Copy < 2; ++Copy) {
    const std::string ID = Store(Text);
    ASSERT_FALSE(ID.empty());
    Text = GWTovCard(FolderSession, ID, ";VERSION=3.0");
    EXPECT_EQ(testsupport::CountCRLFLine(Text, "BDAY:2001-13-45"), 1u) << Text;
    EXPECT_EQ(testsupport::CRLFLinesStartingWith(Text, "X-ANNIVERSARY:").size(), 1u) << Text;
    EXPECT_NE(Text.find("10045407"), std::string::npos) << Text;
  }
}

TEST_F(VersitContactsTest, ValuesEndingInABlankKeepTheirLines) {
  // A sloppy export ends values with a blank. The columns hold them
  // trimmed; each line still comes back whole, with its group, its type
  // words and its parameters (which went before).
  const std::vector<std::string> Lines = {
      "ITEM1.ADR;TYPE=HOME,pref;X-FOO=1:;;12 Main St ;Springfield ;IL;62701;USA",
      "ITEM2.TITLE;X-Q=1:Manager ",
      "ITEM3.NOTE;X-Q=2:Call later ",
      "ITEM4.EMAIL;TYPE=WORK;X-Q=3:ann@example.com ",
      "ITEM5.URL;X-Q=4:http://a.example/ ",
      "ITEM6.ORG;X-Q=5:Acme ;Sales ",
      "ITEM7.IMPP;X-Q=6:xmpp:ann@example.com ",
      "ITEM8.N;X-Q=7:Lee ;Ann;;;",
  };
  std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\n";
  for (const std::string& L : Lines) Card += L + "\r\n";
  Card += "END:VCARD\r\n";
  const std::string ID = Store(Card);
  ASSERT_FALSE(ID.empty());
  const std::string Out = GWTovCard(FolderSession, ID, ";VERSION=3.0");
  for (const std::string& L : Lines) EXPECT_EQ(testsupport::CountCRLFLine(Out, L), 1u) << L << "\n" << Out;
}

TEST_F(VersitContactsTest, BrokenAndEmptyTextsNeverCrash) {
  // An unclosed quote in a parameter: whatever the parser makes of the line,
  // the answer and the rows agree.
  const std::string ID = Store(ReadData("param_quote_unclosed.vcf"));
  EXPECT_EQ(Count("ContactItem"), ID.empty() ? 0 : 1);
  if (!ID.empty()) {
    EXPECT_EQ(Item(ID, "ItmClassifyAs"), "Quote Test");
    EXPECT_EQ(Location(ID, "H", "LctPhnMobile"), "+1 555 0100");
  }
  for (const std::string& Text : {std::string(), std::string("no card here"), std::string("BEGIN:VCARD"),
                                 std::string("END:VCARD\r\nEND:VCARD"), std::string("BEGIN:VCARD\r\n\0\0", 15)}) {
    const int Before = Count("ContactItem");
    const std::string R = Store(Text);
    EXPECT_EQ(Count("ContactItem"), Before + (R.empty() ? 0 : 1));
  }
  // Text without any object stores nothing.
  EXPECT_EQ(Store("no card here"), "");
  EXPECT_EQ(vCardToGW("no-such-session", "", Pellomar("A", "A", "B", "a@b.c"), ""), "");
}

TEST_F(VersitContactsTest, SeveralCardsInOneCall) {
  const std::string Text = Pellomar("One", "One", "A", "1@example.com") + "\r\n" +
                           Pellomar("Two", "Two", "B", "2@example.com") + "\r\n" +
                           Pellomar("Three", "Three", "C", "3@example.com") + "\r\n\r\n";
  const std::string ID = Store(Text);
  EXPECT_EQ(Count("ContactItem"), 3);
  EXPECT_EQ(Item(ID, "ItmClassifyAs"), "Three");
  EXPECT_EQ(Count("ContactLocation"), 3);
}

TEST_F(VersitContactsTest, LocationRules) {
  struct Case {
    const char* Name;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Expect;  // "type:column" -> value
    int Rows;
  };
  const std::vector<Case> Cases = {
      {"five addresses, third preferred",
       "EMAIL:a1@x.org\r\nEMAIL:a2@x.org\r\nEMAIL;TYPE=PREF:a3@x.org\r\nEMAIL:a4@x.org\r\nEMAIL:a5@x.org\r\n",
       {{"H:LctEmail1", "a3@x.org"}, {"H:LctEmail2", "a1@x.org"}, {"H:LctEmail3", "a2@x.org"}},
       1},
      {"two mobiles", "TEL;TYPE=CELL:111\r\nTEL;TYPE=CELL:222\r\n", {{"H:LctPhnMobile", "111"}}, 1},
      {"work address only",
       "ADR;TYPE=WORK:;;Street 1;City;;99;Land\r\nEMAIL:w@x.org\r\nTEL;TYPE=WORK,PREF:333\r\nIMPP:xmpp:w@x.org\r\n",
       {{"B:LctStreet", "Street 1"}, {"B:LctEmail1", ""}, {"H:LctEmail1", "w@x.org"}, {"H:LctPhnWork1", "333"},
        {"H:LctIM", "xmpp:w@x.org"}, {"H:LctStreet", ""}},
       2},
      {"work page without work address", "URL;TYPE=WORK:https://work.example/\r\n",
       {{"B:LctWebPage", "https://work.example/"}, {"H:LctWebPage", ""}},
       2},
      {"phone kinds", "TEL;TYPE=HOME,FAX:1\r\nTEL;TYPE=PAGER:2\r\nTEL;TYPE=CAR:3\r\nTEL:4\r\nTEL;TYPE=HOME,PREF:5\r\n",
       {{"H:LctPhnFaxHome", "1"}, {"H:LctPhnPager", "2"}, {"H:LctPhnCar", "3"}, {"H:LctPhnOther", "4"},
        {"H:LctPhnHome1", "5"}},
       1},
  };
  for (const Case& C : Cases) {
    const std::string ID = Store("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Case\r\n" + C.Body + "END:VCARD\r\n");
    ASSERT_FALSE(ID.empty()) << C.Name;
    EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + ID + "'"), C.Rows) << C.Name;
    for (const auto& [Key, Want] : C.Expect)
      EXPECT_EQ(Location(ID, Key.substr(0, 1), Key.substr(2)), Want) << C.Name << " " << Key;
  }
}

TEST_F(VersitContactsTest, NameStepFillsMissingParts) {
  const std::string NoFN = Store("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Smith;John;;;\r\nEND:VCARD\r\n");
  EXPECT_EQ(Item(NoFN, "ItmClassifyAs"), "Smith John");
  const std::string NoN = Store("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:John Paul Smith\r\nEND:VCARD\r\n");
  EXPECT_EQ(Item(NoN, "ItmSurname"), "Smith");
  EXPECT_EQ(Item(NoN, "ItmFirstName"), "John");
  EXPECT_EQ(Item(NoN, "ItmMiddleName"), "Paul");
  // A name of a middle name or a title alone keeps it beside the parts
  // taken from the display name.
  const std::string Middle = Store("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Dr. John Smith\r\nN:;;Quincy;;\r\nEND:VCARD\r\n");
  EXPECT_EQ(Item(Middle, "ItmSurname"), "Smith");
  EXPECT_EQ(Item(Middle, "ItmFirstName"), "John");
  EXPECT_EQ(Item(Middle, "ItmMiddleName"), "Quincy");
  EXPECT_EQ(Item(Middle, "ItmTitle"), "Dr.");
  const std::string Title = Store("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:John Paul Smith\r\nN:;;;Prof.;\r\nEND:VCARD\r\n");
  EXPECT_EQ(Item(Title, "ItmMiddleName"), "Paul");
  EXPECT_EQ(Item(Title, "ItmTitle"), "Prof.");
}

TEST_F(VersitContactsTest, GroupCardMembers) {
  const std::string ID = Store(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\n"
      "MEMBER:mailto:a@example.org\r\nMEMBER:mailto:b@example.org\r\nMEMBER:mailto:c@example.org\r\nEND:VCARD\r\n");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Item(ID, "ItmClass"), "L");
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID = '" + ID + "'"), 3);
  EXPECT_EQ(Count("ContactLocation", "LctType = 'O'"), 1);
  EXPECT_EQ(Count("ContactLocation", "LctType = 'L'"), 2);
  EXPECT_EQ(Location(ID, "O", "LctEmail1"), "a@example.org");

  AnsiStringsUnit::TAnsiStringList Members;
  for (const char* M : {"c@example.org", "a@example.org", "b@example.org"}) Members.Add(M);
  EXPECT_TRUE(GWVersitUnit::ComparevCardMembers(Members, "", FolderSession, ID));
  Members.Add("d@example.org");
  EXPECT_FALSE(GWVersitUnit::ComparevCardMembers(Members, "", FolderSession, ID));
  EXPECT_FALSE(GWVersitUnit::ComparevCardMembers(Members, "", FolderSession, "000000000000"));
}

TEST_F(VersitContactsTest, AGroupCardsOwnAddressesComeBackBesideItsMembers) {
  // The rows of a list hold its members; the list's own e-mail addresses
  // (a team's mailbox) are kept as they came, in either version written.
  const std::string ID = Store(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\nEMAIL:team@example.org\r\n"
      "EMAIL;TYPE=work:desk@example.org\r\nMEMBER:mailto:a@example.org\r\nEND:VCARD\r\n");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Location(ID, "O", "LctEmail1"), "a@example.org");
  for (const char* Options : {"", ";VERSION=3.0"}) {
    const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
    EXPECT_NE(Out.find("\r\nEMAIL:team@example.org\r\n"), std::string::npos) << Options << Out;
    EXPECT_NE(Out.find("\r\nEMAIL;TYPE=work:desk@example.org\r\n"), std::string::npos) << Options << Out;
    EXPECT_NE(Out.find("MEMBER:mailto:a@example.org\r\n"), std::string::npos) << Options << Out;
  }
}

TEST_F(VersitContactsTest, AListsMembersNamedByOtherURIsComeBackAsTheyCame) {
  // Members are mostly named by the cards' own UIDs (urn:uuid:) or by SIP
  // addresses: no "mailto:" is put before them, in either version written.
  const std::string ID = Store(
      "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\n"
      "MEMBER:urn:uuid:03a0e51f-d1aa-4385-8a53-e29025acd8a0\r\nMEMBER:mailto:a@example.org\r\n"
      "MEMBER:sip:b@example.org\r\nEND:VCARD\r\n");
  ASSERT_FALSE(ID.empty());
  for (const char* Options : {"", ";VERSION=3.0"}) {
    const std::string Out = GWAPIUnit::GetvCard(FolderSession, ID, Options);
    EXPECT_NE(Out.find("MEMBER:urn:uuid:03a0e51f-d1aa-4385-8a53-e29025acd8a0\r\n"), std::string::npos)
        << Options << Out;
    EXPECT_NE(Out.find("MEMBER:mailto:a@example.org\r\n"), std::string::npos) << Options << Out;
    EXPECT_NE(Out.find("MEMBER:sip:b@example.org\r\n"), std::string::npos) << Options << Out;
    EXPECT_EQ(Out.find("mailto:urn:"), std::string::npos) << Options << Out;
    EXPECT_EQ(Out.find("mailto:sip:"), std::string::npos) << Options << Out;
  }
}

TEST_F(VersitContactsTest, LinesTheColumnsCannotHoldComeBackWhole) {
  // What each line of a 4.0 card holds beyond its column: a time zone of
  // parts (RFC 2426's own example), the type of a nickname or of the
  // categories, the media type of a key given as a data: URI; and a zone
  // by its name, which vCard 3.0 takes as text only with VALUE=text; and
  // an address of a picture or a key that holds a ';'.
  struct TCase {
    const char* In;
    const char* Out40;
    const char* Out30;
  };
  const TCase Cases[] = {
      {"TZ;VALUE=text:-05:00; EST; Raleigh/North America", "TZ;VALUE=text:-05:00; EST; Raleigh/North America",
       "TZ;VALUE=text:-05:00; EST; Raleigh/North America"},
      {"NICKNAME;TYPE=work:Boss", "NICKNAME;TYPE=work:Boss", "NICKNAME;TYPE=work:Boss"},
      {"CATEGORIES;TYPE=work:a,b", "CATEGORIES;TYPE=work:a,b", "CATEGORIES;TYPE=work:a,b"},
      {"KEY:data:application/pgp-keys;base64,AAECAwQ=", "KEY:data:application/pgp-keys;base64,AAECAwQ=",
       "KEY;TYPE=PGP;ENCODING=B;VALUE=BINARY:AAECAwQ="},
      {"TZ:America/New_York", "TZ:America/New_York", "TZ;VALUE=text:America/New_York"},
      // a picture's or a key's address with a ';' in it
      {"PHOTO:http://example.com/p;x.jpg", "PHOTO:http://example.com/p;x.jpg",
       "PHOTO;VALUE=uri:http://example.com/p;x.jpg"},
      {"KEY:http://example.com/k;1", "KEY:http://example.com/k;1", "KEY;VALUE=uri:http://example.com/k;1"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.In);
    const std::string ID =
        Store(std::string("BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann Lee\r\n") + C.In + "\r\nEND:VCARD\r\n");
    ASSERT_FALSE(ID.empty());
    const std::string Out40 = GWAPIUnit::GetvCard(FolderSession, ID, "");
    EXPECT_EQ(testsupport::CountCRLFLine(Out40, C.Out40), 1u) << Out40;
    const std::string Out30 = GWAPIUnit::GetvCard(FolderSession, ID, ";VERSION=3.0");
    EXPECT_EQ(testsupport::CountCRLFLine(Out30, C.Out30), 1u) << Out30;
    EXPECT_TRUE(testsupport::VCardGrammarFaults(Out30).empty()) << Out30;
  }
}

TEST_F(VersitContactsTest, MatchUIDWithoutAUIDNeverReplacesAContact) {
  const std::string First = Store("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:First\r\nEND:VCARD\r\n", ";MATCHUID");
  ASSERT_FALSE(First.empty());
  const std::string Second = Store("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Second\r\nEND:VCARD\r\n", ";MATCHUID");
  ASSERT_FALSE(Second.empty());
  EXPECT_NE(Second, First);
  EXPECT_EQ(Count("ContactItem"), 2);
  EXPECT_EQ(Item(First, "ItmClassifyAs"), "First");
}

TEST_F(VersitContactsTest, MatchUIDUpdatesAndReplacesDependentRows) {
  const auto Card = [](const std::string& Phone, const std::string& X) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:uid-42\r\nFN:Match Me\r\nTEL;TYPE=CELL:" + Phone + "\r\nX-EXTRA:" + X +
           "\r\nEND:VCARD\r\n";
  };
  const std::string ID = Store(Card("111", "first"), ";MATCHUID");
  ASSERT_FALSE(ID.empty());
  EXPECT_EQ(Item(ID, "ItmUID"), "uid-42");
  const std::string Again = Store(Card("222", "second"), ";MATCHUID");
  EXPECT_EQ(Again, ID);
  EXPECT_EQ(Count("ContactItem"), 1);
  EXPECT_EQ(Count("ContactLocation"), 1);
  EXPECT_EQ(Location(ID, "H", "LctPhnMobile"), "222");
  EXPECT_EQ(Count("ItemAttributes"), 1);

  // Read back: the UID is the stored one, the row id travels as X-SERVER-UID;
  // ";MATCHUID" finds the contact by its UID.
  TvCard Back;
  ReadBack("uid-42", Back, ";MATCHUID");
  EXPECT_EQ(Back.UID, "uid-42");
  const int X = Back.FindX("X-SERVER-UID");
  ASSERT_GE(X, 0);
  EXPECT_EQ(Back.X[X].Value, ID);

  // ";SETUID=" stores the given UID instead.
  const std::string Set = Store(Pellomar("Set", "S", "T", "s@t.u"), ";SETUID=ab;EXRESULT");
  EXPECT_EQ(Set.rfind("ITM_ID&ItemModified&\r\n", 0), 0u) << Set;
  const std::string SetID = Set.substr(22, 12);
  EXPECT_EQ(Set.substr(22), SetID + "&0&\r\n");
  EXPECT_EQ(Item(SetID, "ItmUID"), "ab");
}

TEST_F(VersitContactsTest, VerifyFindsDuplicatesByName) {
  const std::string ID = Store(Pellomar("Same Name", "Name", "Same", "x@y.z"));
  EXPECT_EQ(Store(Pellomar("Same Name", "Other", "Person", "q@y.z"), ";VERIFY"), ID);
  EXPECT_EQ(Store(Pellomar("Another", "Name", "Same", "q@y.z"), ";VERIFY"), ID);
  EXPECT_EQ(Count("ContactItem"), 1);
  EXPECT_NE(Store(Pellomar("Quote ' Name", "Q", "N", "q@y.z"), ";VERIFY"), ID);
  EXPECT_EQ(Count("ContactItem"), 2);
}

TEST_F(VersitContactsTest, FailedCommitLeavesNoRowsAndNoFiles) {
  const std::string OldPhoto = RandomBytes(3000);
  const std::string Kept = Store("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Kept\r\nPHOTO;ENCODING=b;TYPE=JPEG:" +
                                 Base64::Base64Encode(OldPhoto) + "\r\nEND:VCARD\r\n");
  ASSERT_FALSE(Kept.empty());
  const std::vector<std::string> Before = Files();
  ASSERT_EQ(Before.size(), 2u);

  CalendarDB::DBDoQuery("DROP TABLE TagLinks");
  std::string Card = ReadData("roundcube_30_full.vcf");
  Card.replace(Card.find("@PHOTO@"), 7, Base64::Base64Encode(RandomBytes(5000)));
  EXPECT_EQ(Store(Card), "");
  EXPECT_EQ(Session->LastError, 10);
  EXPECT_EQ(Count("ContactItem"), 1);
  EXPECT_EQ(Count("ContactLocation", "LCTITM_ID <> '" + Kept + "'"), 0);
  EXPECT_EQ(Count("ItemAttributes"), 0);
  EXPECT_EQ(Files(), Before);

  // An update that cannot be committed leaves the old row and photo.
  EXPECT_EQ(Store(Card, "", Kept), "");
  EXPECT_EQ(Item(Kept, "ItmClassifyAs"), "Kept");
  EXPECT_EQ(Files(), Before);
  TvCard Back;
  ReadBack(Kept, Back);
  EXPECT_EQ(Back.Photo.Data, OldPhoto);
}

TEST_F(VersitContactsTest, AttachmentNamesStayInsideTheItemFolder) {
  const std::string Data = Base64::Base64Encode("hello");
  const std::string ID = Store(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Paths\r\n"
      "ATTACH;ENCODING=b;FMTTYPE=text/plain;X-ORACLE-FILENAME=../../escape.txt:" + Data + "\r\n"
      "ATTACH;ENCODING=b;FMTTYPE=text/plain;X-ORACLE-FILENAME=..:" + Data + "\r\n"
      "ATTACH;ENCODING=b;FMTTYPE=text/plain;X-ORACLE-FILENAME=/etc/absolute.txt:" + Data + "\r\n"
      "ATTACH;ENCODING=b;FMTTYPE=text/plain;X-ORACLE-FILENAME=nul" + std::string(1, '\0') + "byte.txt:" + Data + "\r\n"
      "ATTACH;ENCODING=b;FMTTYPE=image/png:" + Data + "\r\n"
      "ATTACH:https://files.example/docs/report.pdf?x=1\r\n"
      "ATTACH:/webdav/attachments/owner%40example.org/..%2F..%2F/x/..\r\n"
      "END:VCARD\r\n");
  ASSERT_FALSE(ID.empty());
  for (const std::string& F : Files()) {
    EXPECT_EQ(F.rfind("attachments/" + GroupID + "/" + ID + "/", 0), 0u) << F;
    for (const auto& Part : std::filesystem::path(F)) EXPECT_NE(Part.string(), "..") << F;
  }
  EXPECT_FALSE(std::filesystem::exists(Root / "escape.txt"));
  const std::string Item = "attachments/" + GroupID + "/" + ID + "/";
  std::vector<std::string> Names;
  for (const std::string& F : Files()) Names.push_back(F.substr(Item.size()));
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"...url", "5.png", "absolute.txt", "escape.txt", "report.pdf.url",
                                             "~index.dat"}));
  const std::string List = GWAPIUnit::GetAttachmentList(FolderSession, ID, "", "");
  EXPECT_NE(List.find("report.pdf.url"), std::string::npos) << List;

  TvCard Back;
  ReadBack(ID, Back, ";EMBEDATT");
  bool Hello = false;
  for (const auto& A : Back.Attachments) Hello = Hello || A.Value == "hello";
  EXPECT_TRUE(Hello);
}

TEST_F(VersitContactsTest, UpdateKeepsNamedAttachmentsAndReportsStoredData) {
  const auto Inline = [](const std::string& Name, const std::string& Text) {
    return "ATTACH;ENCODING=b;FMTTYPE=text/plain;X-ORACLE-FILENAME=" + Name + ":" + Base64::Base64Encode(Text) +
           "\r\n";
  };
  const std::string Answer = Store("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Files\r\n" + Inline("a.txt", "alpha") +
                                   Inline("b.txt", "beta") + "END:VCARD\r\n",
                                   ";EXRESULT");
  ASSERT_EQ(Answer.size(), 22u + 12u + 5u) << Answer;
  EXPECT_EQ(Answer.substr(34), "&1&\r\n");  // inline data was stored: the client's copy is outdated
  const std::string ID = Answer.substr(22, 12);
  ASSERT_NE(GWAPIUnit::GetAttachmentList(FolderSession, ID, "b.txt", "").find("b.txt"), std::string::npos);

  // The update names a.txt without data: a.txt stays, b.txt goes.
  EXPECT_EQ(Store("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Files\r\nATTACH;X-ORACLE-FILENAME=a.txt:\r\nEND:VCARD\r\n",
                  "", ID),
            ID);
  const std::string List = GWAPIUnit::GetAttachmentList(FolderSession, ID, "", "");
  EXPECT_NE(List.find("a.txt"), std::string::npos) << List;
  EXPECT_EQ(List.find("b.txt"), std::string::npos) << List;
  EXPECT_EQ(Count("ContactItem"), 1);
}

TEST_F(VersitContactsTest, ReadBackRules) {
  const std::string ID = Store(Pellomar("Html", "H", "T", "h@t.example"));
  ASSERT_FALSE(ID.empty());
  CalendarDB::DBDoQuery("UPDATE ContactItem SET ItmDescription = '<p>One &amp; two</p><br>Three', "
                        "ItmDescFormat = 'TEXT/HTML' WHERE ITM_ID = '" + ID + "'");
  CalendarDB::DBDoQuery("INSERT INTO ContactLocation (LCT_ID, LCTITM_ID, LctType, LctEmail1, LctPhnMobile) "
                        "VALUES ('l2', '" + ID + "', 'O', 'h@t.example', '+1 555 1234')");
  CalendarDB::DBDoQuery("INSERT INTO ContactLocation (LCT_ID, LCTITM_ID, LctType, LctPhnMobile) "
                        "VALUES ('l3', '" + ID + "', 'O', '+15551234')");
  TvCard Back;
  ReadBack(ID, Back);
  EXPECT_EQ(Back.AltNote, "<p>One &amp; two</p><br>Three");
  EXPECT_NE(Back.Note.find("One & two"), std::string::npos) << Back.Note;
  EXPECT_EQ(Back.Email.size(), 1u);
  EXPECT_EQ(Back.Phone.size(), 1u);
  EXPECT_EQ(Back.UID, ID);
  EXPECT_LT(Back.FindX("X-SERVER-UID"), 0);
  EXPECT_EQ(GWTovCard(FolderSession, "nope00000000", ""), "");
  EXPECT_EQ(GWTovCard("unknown-session", ID, ""), "");
}

}  // namespace
