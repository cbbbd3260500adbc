// LDIF records to vCard and back: directory records of both common shapes,
// the attribute map's rules, and the written LDIF lines.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Components/Lib/Base64.h"
#include "testsupport/VCardGrammar.h"
#include "versit/VersitCard.h"
#include "versit/VersitLDIF.h"

namespace {

using namespace VersitConvertUnit;
using namespace VersitTypes;
using VersitUnit::TvCard;

std::unique_ptr<TvCard> Read(const std::string& LDIF, bool Remember = false, std::string* pText = nullptr) {
  std::unique_ptr<TvCard> Card;
  const std::string Text = LDIFTovCard(LDIF, nullptr, &Card, Remember);
  if (pText) *pText = Text;
  EXPECT_NE(Text.find("BEGIN:VCARD"), std::string::npos) << LDIF;
  // The text and the handed-over object describe the same contact.
  TvCard Again;
  EXPECT_TRUE(Again.SetVersit(Text));
  if (Card) { EXPECT_EQ(Again.FN, Card->FN); }
  return Card;
}

// A JPEG-looking byte string with every byte value, CR and LF among them.
std::string Jpeg() {
  std::string J = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 256; ++i) J += static_cast<char>(i);
  return J + "\xFF\xD9";
}

TEST(VersitLDIF, OpenLDAPInetOrgPersonToVCardAndBack) {
  const std::string Photo = Jpeg();
  const std::string B64 = Base64::Base64Encode(Photo);
  // RFC 2849 folding: a line break followed by one blank continues the value.
  std::string Folded;
  for (size_t i = 0; i < B64.size(); i += 60) Folded += (i ? "\n " : "") + B64.substr(i, 60);
  const std::string LDIF =
      "version: 1\n"
      "# a person of the directory\n"
      "dn: uid=jdoe,ou=People,dc=example,dc=org\n"
      "objectClass: inetOrgPerson\n"
      "cn: John Doe\n"
      "givenName: John\n"
      "sn: Doe\n"
      "o: Example Org\n"
      "ou: Research\n"
      "title: Engineer\n"
      "mail: john@example.org\n"
      "telephoneNumber: +1 555 0100\n"
      "mobile: +1 555 0101\n"
      "homePhone: +1 555 0102\n"
      "facsimileTelephoneNumber: +1 555 0103\n"
      "postalAddress: 1 Main St $ Springfield $ IL $ 62701 $ USA\n"
      "homePostalAddress: 2 Elm Rd$Shelbyville$$62565$USA\n"
      "labeledURI: http://home.example,http://work.example,http://other.example\n"
      "description:: " + Base64::Base64Encode("line one\nline two") + "\n"
      "displayName:: " + Base64::Base64Encode("J\xC3\xB6hn D\xC3\xB6") + "\n"
      "jpegPhoto:: " + Folded + "\n";
  std::string Text;
  std::unique_ptr<TvCard> C = Read(LDIF, false, &Text);
  ASSERT_TRUE(C);
  EXPECT_EQ(C->FN, "J\xC3\xB6hn D\xC3\xB6");  // the display name wins over cn
  EXPECT_EQ(C->Name.GivenName, "John");
  EXPECT_EQ(C->Name.FamilyName, "Doe");
  EXPECT_EQ(C->Org.OrgName, "Example Org");
  EXPECT_EQ(C->Org.OrgUnit, "Research");
  EXPECT_EQ(C->Org.Title, "Engineer");
  ASSERT_EQ(C->Email.size(), 1u);
  EXPECT_EQ(C->Email[0].Email, "john@example.org");
  EXPECT_TRUE(C->Email[0].Types[veINTERNET]);
  EXPECT_TRUE(C->Email[0].Primary);
  ASSERT_EQ(C->Phone.size(), 4u);
  EXPECT_TRUE(C->Phone[0].Types[vpPREF] && C->Phone[0].Types[vpWORK] && C->Phone[0].Types[vpVOICE]);
  EXPECT_TRUE(C->Phone[1].Types[vpCELL]);
  EXPECT_TRUE(C->Phone[2].Types[vpHOME] && C->Phone[2].Types[vpVOICE]);
  EXPECT_TRUE(C->Phone[3].Types[vpWORK] && C->Phone[3].Types[vpFAX]);
  ASSERT_EQ(C->Address.size(), 2u);
  EXPECT_EQ(C->Address[0].Street, "1 Main St");
  EXPECT_EQ(C->Address[0].Locality, "Springfield");
  EXPECT_EQ(C->Address[0].Region, "IL");
  EXPECT_EQ(C->Address[0].PostalCode, "62701");
  EXPECT_EQ(C->Address[0].Country, "USA");
  EXPECT_TRUE(C->Address[0].Types[vcWORK]);
  EXPECT_TRUE(C->Address[1].Types[vcHOME]);
  EXPECT_EQ(C->Address[1].Region, "");
  ASSERT_EQ(C->URL.size(), 3u);
  EXPECT_TRUE(C->URL[0].Types[vuHOME]);
  EXPECT_TRUE(C->URL[1].Types[vuWORK]);
  EXPECT_FALSE(C->URL[2].Types[vuHOME] || C->URL[2].Types[vuWORK]);
  // Outside the map: kept as properties; the binary photo Base64-encoded,
  // multi-line text as text; comment and version lines are not attributes.
  const TVersitItem* P = C->FindItem("JPEGPHOTO");
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(P->Value, Photo);
  EXPECT_EQ(P->Encoding, veBase64);
  ASSERT_NE(C->FindItem("DESCRIPTION"), nullptr);
  EXPECT_EQ(C->FindItem("DESCRIPTION")->Value, "line one\nline two");
  EXPECT_EQ(C->GetItemValue("DN"), "uid=jdoe,ou=People,dc=example,dc=org");
  EXPECT_EQ(C->GetItemValue("VERSION"), "");
  EXPECT_NE(Text.find("\r\nJPEGPHOTO;ENCODING=B;VALUE=BINARY:/9j/"), std::string::npos) << Text;

  // Back to LDIF: the fields of the table, in its order; values that cannot
  // stand as LDIF strings in the "::" form.
  const std::string Out = vCardToLDIF(*C);
  EXPECT_EQ(Out,
            "cn: J\xC3\xB6hn D\xC3\xB6\r\ndisplayName: J\xC3\xB6hn D\xC3\xB6\r\n"
                "givenName: John\r\nsn: Doe\r\no: Example Org\r\nou: Research\r\ntitle: Engineer\r\n"
                "labeledURI: http://home.example,http://work.example,http://other.example,\r\n"
                "postalAddress: 1 Main St$Springfield$IL$62701$USA\r\n"
                "homePostalAddress: 2 Elm Rd$Shelbyville$$62565$USA\r\n"
                "telephoneNumber: +1 555 0100\r\nmobile: +1 555 0101\r\nhomePhone: +1 555 0102\r\n"
                "facsimileTelephoneNumber: +1 555 0103\r\nmail: john@example.org\r\n");
  // And once more: the written LDIF reads back to the same fields.
  std::unique_ptr<TvCard> Again = Read(Out);
  ASSERT_TRUE(Again);
  EXPECT_EQ(Again->FN, C->FN);
  EXPECT_EQ(vCardToLDIF(*Again), Out);
}

TEST(VersitLDIF, ActiveDirectoryRecordToVCardAndBack) {
  const std::string Thumb = Jpeg();
  const std::string LDIF =
      "dn: CN=Jane Roe,OU=Staff,DC=corp,DC=example\r\n"
      "objectGUID:: " + Base64::Base64Encode(std::string("\x01\x00\xfe\x7f", 4)) + "\r\n"
      "cn: Jane Roe\r\n"
      "personalTitle: Dr.\r\n"
      "givenName: Jane\r\n"
      "sn: Roe\r\n"
      "company: Corp Inc\r\n"
      "department: Sales\r\n"
      "department: Second\r\n"
      "manager: CN=Max Boss,OU=Staff,DC=corp,DC=example\r\n"
      "assistant: CN=Al Helper\\, Jr.,OU=Staff,DC=corp,DC=example\r\n"
      "physicalDeliveryOfficeName: B2\r\n"
      "street: Street One\r\n"
      "streetAddress: Street Two\r\n"
      "l: Prague\r\n"
      "st: CZ-PR\r\n"
      "postalCode: 11000\r\n"
      "co: Czech Republic\r\n"
      "telephoneNumber: 100\r\n"
      "otherTelephone: 100\r\n"
      "pager: 200\r\n"
      "telexNumber: 300\r\n"
      "mail: jane@corp.example\r\n"
      "proxyAddresses: SMTP:jane.roe@corp.example\r\n"
      "proxyAddresses: X500:/o=corp/cn=jane\r\n"
      "otherMailbox: jane@corp.example\r\n"
      "wWWHomePage: http://corp.example/jane\r\n"
      "info: Call after 10\r\n"
      "thumbnailPhoto: " + Base64::Base64Encode(Thumb) + "\r\n";
  std::unique_ptr<TvCard> C = Read(LDIF);
  ASSERT_TRUE(C);
  EXPECT_EQ(C->Name.PrefixName, "Dr.");
  EXPECT_EQ(C->Org.OrgName, "Corp Inc");
  EXPECT_EQ(C->Org.OrgUnit, "Sales");
  EXPECT_EQ(C->GetItemValue("DEPARTMENT"), "Second");  // kept, not lost
  EXPECT_EQ(C->ManagerName, "Max Boss");
  EXPECT_EQ(C->AssistantName, "Al Helper, Jr.");
  EXPECT_EQ(C->OfficeLocation, "B2");
  EXPECT_EQ(C->Note, "Call after 10");
  ASSERT_EQ(C->Address.size(), 1u);
  EXPECT_EQ(C->Address[0].Street, "Street One");
  EXPECT_EQ(C->Address[0].Locality, "Prague");
  EXPECT_EQ(C->Address[0].Region, "CZ-PR");
  EXPECT_EQ(C->Address[0].PostalCode, "11000");
  EXPECT_EQ(C->Address[0].Country, "Czech Republic");
  EXPECT_TRUE(C->Address[0].Types[vcWORK]);
  ASSERT_EQ(C->Email.size(), 3u);
  EXPECT_EQ(C->Email[1].Email, "jane.roe@corp.example");
  EXPECT_FALSE(C->Email[1].Primary);
  EXPECT_EQ(C->Photo.Data, Thumb);
  EXPECT_EQ(C->Photo.Type_, "image/jpeg");
  ASSERT_EQ(C->URL.size(), 1u);
  EXPECT_EQ(C->URL[0].URL, "http://corp.example/jane");
  // A binary id is kept Base64-encoded.
  ASSERT_NE(C->FindItem("OBJECTGUID"), nullptr);
  EXPECT_EQ(C->FindItem("OBJECTGUID")->Value, std::string("\x01\x00\xfe\x7f", 4));
  EXPECT_EQ(C->FindItem("OBJECTGUID")->Encoding, veBase64);
  // Mapped attributes are not kept twice unless asked for.
  EXPECT_EQ(C->FindItem("CN"), nullptr);
  std::unique_ptr<TvCard> R = Read(LDIF, true);
  ASSERT_TRUE(R);
  EXPECT_EQ(R->GetItemValue("CN"), "Jane Roe");
  EXPECT_EQ(R->FindItems("PROXYADDRESSES").size(), 1u);  // the X500 alias is dropped

  EXPECT_EQ(vCardToLDIF(*C),
            "info: Call after 10\r\ncn: Jane Roe\r\ndisplayName: Jane Roe\r\ngivenName: Jane\r\nsn: Roe\r\n"
            "o: Corp Inc\r\nou: Sales\r\n"
            "labeledURI: ,,http://corp.example/jane,\r\n"
            "postalAddress: Street One$Prague$CZ-PR$11000$Czech Republic\r\n"
            "telephoneNumber: 100\r\npager: 200\r\ntelexNumber: 300\r\n"
            "mail: jane@corp.example\r\nmail: jane.roe@corp.example\r\n");
}

TEST(VersitLDIF, AttributeMapRules) {
  // A thumbnail already decoded by the "::" form is not decoded twice.
  std::unique_ptr<TvCard> C = Read("thumbnailPhoto:: " + Base64::Base64Encode(Jpeg()) + "\r\n");
  ASSERT_TRUE(C);
  EXPECT_EQ(C->Photo.Data, Jpeg());
  // A labeledURI replaces the URLs met before it; an empty slot keeps the
  // types of the others in place.
  C = Read("wwwHomePage: http://a\r\nlabeledURI: ,http://w,http://o\r\n");
  ASSERT_TRUE(C);
  ASSERT_EQ(C->URL.size(), 2u);
  EXPECT_EQ(C->URL[0].URL, "http://w");
  EXPECT_TRUE(C->URL[0].Types[vuWORK]);
  EXPECT_EQ(C->URL[1].URL, "http://o");
  // A manager that is a plain name keeps it.
  C = Read("manager: Max Boss\r\n");
  ASSERT_TRUE(C);
  EXPECT_EQ(C->ManagerName, "Max Boss");
  // Values are trimmed, names compared in any case; empty values add nothing.
  C = Read("GIVENNAME:   Ann  \r\nmobile:\r\nfoo:\r\n");
  ASSERT_TRUE(C);
  EXPECT_EQ(C->Name.GivenName, "Ann");
  EXPECT_TRUE(C->Phone.empty());
  EXPECT_EQ(C->FindItem("FOO"), nullptr);
  // An empty record gives no card.
  EXPECT_EQ(LDIFTovCard("", nullptr, nullptr, false), "");
  EXPECT_EQ(LDIFTovCard("# only a comment\r\n", nullptr, nullptr, false), "");
}

TEST(VersitLDIF, SeveralRecordsAndACallersConverter) {
  // CR LF and LF-only files alike: an empty line ends a record.
  for (const std::string NL : {"\r\n", "\n"}) {
    const std::string Text = "dn: cn=a" + NL + "cn: A" + NL + "mail: a@x" + NL + NL + NL + "dn: cn=b" + NL +
                             "cn: B" + NL + NL + "cn: C" + NL;
    const std::string Out = LDIFToMultiplevCard(Text);
    size_t Cards = 0;
    for (size_t P = Out.find("BEGIN:VCARD"); P != std::string::npos; P = Out.find("BEGIN:VCARD", P + 1)) ++Cards;
    EXPECT_EQ(Cards, 3u) << Out;
    EXPECT_NE(Out.find("FN:A\r\n"), std::string::npos);
    EXPECT_NE(Out.find("FN:C\r\n"), std::string::npos);
    EXPECT_EQ(Out.find("FN:A\r\n"), Out.rfind("FN:A\r\n"));
  }

  struct TCounting : TLDIFTovCard {
    int Items = 0;
    std::string Names;
    void ProcessLDIFItem(TVersitItem* Item) override {
      ++Items;
      Names += Item->Name + "=" + Item->Value + ";";
    }
    AnsiString GetvCard(std::unique_ptr<TvCard>*) override {
      std::string R = Names + "|";
      Names.clear();
      return R;
    }
  } Counting;
  EXPECT_EQ(LDIFToMultiplevCard("cn: A\r\notherMailbox: smtp:a@x:y\r\n\r\nSN: B\r\n", &Counting),
            "cn=A;othermailbox=a@x;|sn=B;|");
  EXPECT_EQ(Counting.Items, 3);
}

TEST(VersitLDIF, WrittenLinesStaySingleValues) {
  TvCard C;
  // No URL and no note: no labeledURI and no info line.
  C.FN = "Plain";
  EXPECT_EQ(vCardToLDIF(C), "cn: Plain\r\ndisplayName: Plain\r\n");
  struct Case {
    const char* Note;
    const char* Line;
  } Cases[] = {
      {"one\ntwo", "info:: b25lCnR3bw==\r\n"},
      {"ok value", "info: ok value\r\n"},
      {"a\rb", "info:: YQ1i\r\n"},                  // a CR would end the line
      {":colon", "info:: OmNvbG9u\r\n"},            // would read as Base64
      {" lead", "info:: IGxlYWQ=\r\n"},             // the reader trims
      {"<file:///etc/passwd", "info:: PGZpbGU6Ly8vZXRjL3Bhc3N3ZA==\r\n"},
  };
  for (const Case& K : Cases) {
    TvCard N;
    N.Note = K.Note;
    EXPECT_EQ(vCardToLDIF(N), K.Line) << K.Note;
    std::unique_ptr<TvCard> Back = Read(K.Line);
    ASSERT_TRUE(Back);
    EXPECT_EQ(Back->Note, K.Note);
  }
  // Phones and addresses in list order, duplicates once, typed by the first
  // matching rule.
  TvCard P;
  auto Phone = [&P](const char* No, std::initializer_list<TVersitPhone> T) {
    TvCardPhone Ph;
    Ph.Phone = No;
    for (TVersitPhone X : T) Ph.Types[X] = true;
    P.Phone.push_back(Ph);
  };
  Phone("1", {vpHOME});
  Phone("2", {vpHOME, vpVOICE, vpCELL});
  Phone("1", {vpCELL});
  Phone("3", {vpFAX, vpPAGER});
  TvCardAddress NoStreet;
  NoStreet.Locality = "Nowhere";
  P.Address.push_back(NoStreet);
  TvCardURL U1, U2;
  U1.URL = "h1";
  U1.Types[vuHOME] = true;
  U2.URL = "h2";
  U2.Types[vuHOME] = U2.Types[vuWORK] = true;
  P.URL = {U1, U2};
  EXPECT_EQ(vCardToLDIF(P), "labeledURI: h2,,,\r\ntelephoneNumber: 1\r\nhomePhone: 2\r\npager: 3\r\n");
}

/// The card written in Version (2.1 in its 7-bit form) into Text, and read
/// back from it.
std::unique_ptr<TvCard> WrittenAndRead(TvCard& C, const std::string& Version, std::string& Text) {
  C.Data.Version = Version;
  C.Data.Format = Version == "2.1" ? vf7bit : vf8bit;
  Text = C.GetVersit(true);
  auto Back = std::make_unique<TvCard>();
  EXPECT_TRUE(Back->SetVersit(Text)) << Text;
  if (Version != "2.1")
    for (const std::string& F : testsupport::VCardGrammarFaults(Text)) ADD_FAILURE() << F << "\n" << Text;
  return Back;
}

TEST(VersitLDIF, EveryValueOfAMultiValuedNameIsKept) {
  // RFC 2849's first example: three values of cn. The last one is the
  // card's name; the others stay as properties of their attribute, as do
  // a second title and a note given twice; an equal value is not kept
  // twice (cn and displayName of one name).
  std::string Text;
  std::unique_ptr<TvCard> C =
      Read("dn: cn=Barbara Jensen, ou=Product Development, dc=airius, dc=com\nobjectclass: top\n"
           "cn: Barbara Jensen\ncn: Barbara J Jensen\ncn: Babs Jensen\ndisplayName: Babs Jensen\nsn: Jensen\n"
           "title: Sailor\ntitle: Skipper\ninfo: one\ninfo: two\n",
           false, &Text);
  ASSERT_TRUE(C);
  EXPECT_EQ(C->FN, "Babs Jensen");
  EXPECT_EQ(C->Org.Title, "Skipper");
  EXPECT_EQ(C->Note, "two");
  for (const char* Line : {"\r\nCN:Barbara Jensen\r\n", "\r\nCN:Barbara J Jensen\r\n", "\r\nTITLE:Sailor\r\n",
                           "\r\nINFO:one\r\n"})
    EXPECT_NE(Text.find(Line), std::string::npos) << Line << Text;
  EXPECT_EQ(Text.find("CN:Babs Jensen"), std::string::npos) << Text;
  EXPECT_EQ(Text.find("DISPLAYNAME:"), std::string::npos) << Text;
}

TEST(VersitLDIF, WebAddressKindsComeBackFromEveryVersion) {
  // The slots of labeledURI: home, work, other; an empty slot leaves its
  // kind out, so the others must keep theirs.
  for (const char* URI : {"http://h,http://w,http://o,", ",http://w,,", ",,http://o,", "http://h,,http://o,",
                          ",http://w,http://o,", "http://h,http://w,,"}) {
    for (const std::string Version : {"2.1", "3.0", "4.0"}) {
      std::unique_ptr<TvCard> C = Read("cn: Ann Lee\nsn: Lee\nlabeledURI: " + std::string(URI) + "\n");
      ASSERT_TRUE(C);
      std::string Text;
      std::unique_ptr<TvCard> Back = WrittenAndRead(*C, Version, Text);
      EXPECT_NE(vCardToLDIF(*Back).find("\r\nlabeledURI: " + std::string(URI) + "\r\n"), std::string::npos)
          << Version << "\n" << Text;
    }
  }
  // Where the place gives the kind, no type is written below 4.0 (the form
  // readers of 3.0 know); in 4.0 the types are written.
  std::unique_ptr<TvCard> C = Read("cn: Ann Lee\nsn: Lee\nlabeledURI: http://h,http://w,,\n");
  std::string Text;
  WrittenAndRead(*C, "3.0", Text);
  EXPECT_NE(Text.find("\r\nURL:http://h\r\nURL:http://w\r\n"), std::string::npos) << Text;
  C = Read("cn: Ann Lee\nsn: Lee\nlabeledURI: ,http://w,http://o,\n");
  WrittenAndRead(*C, "3.0", Text);
  EXPECT_NE(Text.find("\r\nURL;TYPE=WORK:http://w\r\nURL;TYPE=X-OTHER:http://o\r\n"), std::string::npos) << Text;
  WrittenAndRead(*C, "2.1", Text);
  EXPECT_NE(Text.find("\r\nURL;WORK:http://w\r\nURL;TYPE=X-OTHER:http://o\r\n"), std::string::npos) << Text;
  WrittenAndRead(*C, "4.0", Text);
  EXPECT_NE(Text.find("\r\nURL;TYPE=WORK:http://w\r\nURL:http://o\r\n"), std::string::npos) << Text;
}

TEST(VersitLDIF, SeparatorsInsideAValueComeBackWhole) {
  // A "$" or a backslash inside a line of a postal address is escaped as
  // RFC 4517 writes it, and a comma inside a URL in its URI form: the
  // address keeps its parts and the URL stays one.
  TvCard C;
  C.FN = "Ann Lee";
  TvCardAddress& A = C.Address.emplace_back();
  A.Street = "Unit $5\\B";
  A.Locality = "Springfield";
  A.Country = "USA";
  A.Types[vcHOME] = true;
  C.URL.emplace_back().URL = "http://example.org/?q=a,b";
  const std::string Out = vCardToLDIF(C);
  EXPECT_NE(Out.find("\r\nhomePostalAddress: Unit \\245\\5CB$Springfield$$$USA\r\n"), std::string::npos) << Out;
  EXPECT_NE(Out.find("\r\nlabeledURI: ,,http://example.org/?q=a%2Cb,\r\n"), std::string::npos) << Out;
  std::unique_ptr<TvCard> Back = Read(Out);
  ASSERT_TRUE(Back);
  ASSERT_EQ(Back->Address.size(), 1u);
  EXPECT_EQ(Back->Address[0].Street, "Unit $5\\B");
  EXPECT_EQ(Back->Address[0].Locality, "Springfield");
  EXPECT_EQ(Back->Address[0].Country, "USA");
  ASSERT_EQ(Back->URL.size(), 1u);
  EXPECT_EQ(Back->URL[0].URL, "http://example.org/?q=a%2Cb");
  // The escapes of a directory's own export are read too, in either case.
  std::unique_ptr<TvCard> Dir = Read("cn: Bo\npostalAddress: 1 Main\\24\\5c$Town$$$\n");
  ASSERT_TRUE(Dir);
  ASSERT_EQ(Dir->Address.size(), 1u);
  EXPECT_EQ(Dir->Address[0].Street, "1 Main$\\");
}

TEST(VersitLDIF, MailNamesComeBackFromEveryVersion) {
  struct TCase {
    std::string Name, Line30, Line40;
  };
  const TCase Cases[] = {
      {"Ann Lee", "EMAIL;TYPE=INTERNET;CN=Ann Lee:ann@example.com", "EMAIL;TYPE=INTERNET;CN=Ann Lee:ann@example.com"},
      {"Lee, Ann: Sales; EMEA", "EMAIL;TYPE=INTERNET;CN=\"Lee, Ann: Sales; EMEA\":ann@example.com",
       "EMAIL;TYPE=INTERNET;CN=\"Lee, Ann: Sales; EMEA\":ann@example.com"},
      {"J\xC3\xBCrgen ^ M\xC3\xBCller", "EMAIL;TYPE=INTERNET;CN=J\xC3\xBCrgen ^ M\xC3\xBCller:ann@example.com",
       "EMAIL;TYPE=INTERNET;CN=J\xC3\xBCrgen ^^ M\xC3\xBCller:ann@example.com"},
  };
  for (const TCase& Case : Cases) {
    for (const std::string Version : {"2.1", "3.0", "4.0"}) {
      TvCard C;
      C.FN = "Ann Lee";
      C.Name.FamilyName = "Lee";
      TvCardEmail E;
      E.Email = "ann@example.com";
      E.Name = Case.Name;
      E.Types[veINTERNET] = true;
      C.Email.push_back(E);
      std::string Text;
      std::unique_ptr<TvCard> Back = WrittenAndRead(C, Version, Text);
      ASSERT_EQ(Back->Email.size(), 1u) << Text;
      EXPECT_EQ(Back->Email[0].Name, Case.Name) << Version << "\n" << Text;
      EXPECT_EQ(Back->Email[0].Email, "ann@example.com");
      const std::string& Line = Version == "3.0" ? Case.Line30 : Case.Line40;
      if (Version != "2.1") {
        EXPECT_NE(Text.find("\r\n" + Line + "\r\n"), std::string::npos) << Text;
      }
    }
  }
  // A quote stands only in 4.0 (as ^'); 3.0 has no way to hold one.
  TvCard C;
  C.FN = "Ann";
  C.Name.FamilyName = "Lee";
  TvCardEmail E;
  E.Email = "ann@example.com";
  E.Name = "Ann \"the boss\" Lee";
  C.Email.push_back(E);
  std::string Text;
  EXPECT_EQ(WrittenAndRead(C, "4.0", Text)->Email[0].Name, E.Name) << Text;
  EXPECT_NE(Text.find("CN=Ann ^'the boss^' Lee:"), std::string::npos) << Text;
  EXPECT_EQ(WrittenAndRead(C, "3.0", Text)->Email[0].Name, "Ann the boss Lee") << Text;
}

TEST(VersitLDIF, ThreeZeroLinesAsPythonVobjectReadsAndWritesThem) {
  // The 3.0 lines written above, read by python3-vobject (0.9.6) and
  // serialized again by it (parameters in its order): it read the CN values
  // "Ann Lee", "Lee, Ann: Sales; EMEA" and "J\u00fcrgen ^ M\u00fcller" and the
  // URL types WORK, X-OTHER and none; its text reads back the same here.
  const std::string Vobject =
      "BEGIN:VCARD\r\nVERSION:3.0\r\n"
      "EMAIL;CN=Ann Lee;TYPE=INTERNET:ann@example.com\r\n"
      "EMAIL;CN=\"Lee, Ann: Sales; EMEA\";TYPE=INTERNET:ann@example.com\r\n"
      "EMAIL;CN=J\xC3\xBCrgen ^ M\xC3\xBCller;TYPE=INTERNET:ann@example.com\r\n"
      "FN:Ann Lee\r\nN:Lee;;;;\r\n"
      "URL;TYPE=WORK:http://w\r\nURL;TYPE=X-OTHER:http://o\r\nURL:http://h\r\n"
      "END:VCARD\r\n";
  TvCard C;
  ASSERT_TRUE(C.SetVersit(Vobject));
  ASSERT_EQ(C.Email.size(), 3u);
  EXPECT_EQ(C.Email[0].Name, "Ann Lee");
  EXPECT_EQ(C.Email[1].Name, "Lee, Ann: Sales; EMEA");
  EXPECT_EQ(C.Email[2].Name, "J\xC3\xBCrgen ^ M\xC3\xBCller");
  EXPECT_NE(vCardToLDIF(C).find("\r\nlabeledURI: http://h,http://w,http://o,\r\n"), std::string::npos)
      << vCardToLDIF(C);
}

}  // namespace
