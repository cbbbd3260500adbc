// Structured values in the 7-bit form: when one part needs quoted-printable,
// the whole line is declared so, and every part must be encoded for it.

#include <gtest/gtest.h>

#include <string>

#include "versit/VersitCard.h"

namespace {

using VersitUnit::TvCard;

/// Writes First and reads the written text into Second; that text.
std::string WriteAndReadBack(TvCard& First, TvCard& Second) {
  const std::string Written = First.GetVersit(true);
  EXPECT_TRUE(Second.SetVersit(Written)) << Written;
  return Written;
}

TEST(VersitCardHostile, EveryPartOfAQuotedPrintableLineIsEncoded) {
  // Each line mixes a plain part holding "=" escapes-to-be with a part
  // holding an 8-bit byte or a line break.
  const std::string Text =
      "BEGIN:VCARD\r\nVERSION:2.1\r\n"
      "N;CHARSET=UTF-8:a=41 b;Ren\xC3\xA9;;;\r\n"
      "ORG;CHARSET=UTF-8:x=3D;Caf\xC3\xA9\r\n"
      "ADR;CHARSET=UTF-8:;;1=20 Main;M\xC3\xBCnchen;;80=31;DE\r\n"
      "CATEGORIES;CHARSET=UTF-8:k=4B,\xC3\xA9t\xC3\xA9\r\n"
      "END:VCARD\r\n";
  TvCard First;
  ASSERT_TRUE(First.SetVersit(Text));
  ASSERT_EQ(First.Name.FamilyName, "a=41 b");
  ASSERT_EQ(First.Address.size(), 1u);
  const std::string Written = First.GetVersit(true);
  TvCard Second;
  ASSERT_TRUE(Second.SetVersit(Written)) << Written;
  EXPECT_EQ(Second.Name.FamilyName, "a=41 b") << Written;
  EXPECT_EQ(Second.Name.GivenName, "Ren\xC3\xA9");
  EXPECT_EQ(Second.Org.OrgName, "x=3D") << Written;
  EXPECT_EQ(Second.Org.OrgUnit, "Caf\xC3\xA9");
  ASSERT_EQ(Second.Address.size(), 1u);
  EXPECT_EQ(Second.Address[0].Street, "1=20 Main") << Written;
  EXPECT_EQ(Second.Address[0].Locality, "M\xC3\xBCnchen");
  EXPECT_EQ(Second.Address[0].PostalCode, "80=31");
  EXPECT_EQ(Second.Categories, First.Categories) << Written;

  // Plain parts of a line that needs no encoding stay as they are.
  TvCard Plain;
  ASSERT_TRUE(Plain.SetVersit("BEGIN:VCARD\r\nVERSION:2.1\r\nN:a=41;b\r\nEND:VCARD\r\n"));
  EXPECT_NE(Plain.GetVersit(true).find("\r\nN:a=41;b;;;\r\n"), std::string::npos);
}

TEST(VersitCardHostile, AnEscapedCommaStaysInTheGivenNameOfVersion4) {
  TvCard First;
  ASSERT_TRUE(First.SetVersit("BEGIN:VCARD\r\nVERSION:4.0\r\nN:Lee;Ann\\, Jr,Marie;Dr.;\r\nEND:VCARD\r\n"));
  EXPECT_EQ(First.Name.GivenName, "Ann, Jr");
  EXPECT_EQ(First.Name.AddName, "Marie");
  EXPECT_EQ(First.Name.PrefixName, "Dr.");
  const std::string Written = First.GetVersit(true);
  TvCard Second;
  ASSERT_TRUE(Second.SetVersit(Written));
  EXPECT_EQ(Second.Name.GivenName, "Ann, Jr") << Written;
  EXPECT_EQ(Second.Name.AddName, "Marie") << Written;
}

TEST(VersitCardHostile, AModelledPropertyInAnXGroupIsNotWrittenTwice) {
  TvCard First;
  ASSERT_TRUE(First.SetVersit(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:A\r\nX-A.TEL:123\r\nITEM1.X-ABLABEL:x\r\nEND:VCARD\r\n"));
  ASSERT_EQ(First.Phone.size(), 1u);
  std::string Written = First.GetVersit(true);
  for (int Pass = 0; Pass < 2; ++Pass) {
    TvCard Again;
    ASSERT_TRUE(Again.SetVersit(Written));
    EXPECT_EQ(Again.Phone.size(), 1u) << Written;
    Written = Again.GetVersit(true);
  }
  EXPECT_NE(Written.find("ITEM1.X-ABLABEL:x"), std::string::npos) << Written;
}

// A text property sent Base64-encoded in 8-bit bytes is text like any other:
// read in the system code page, so that what is written reads back the same
// (the writer only ever writes UTF-8).
TEST(VersitCardHostile, Base64TextInEightBitBytesIsReadInTheCodePage) {
  for (const char* Text : {"BEGIN:VCARD\r\nVERSION:2.1\r\nFN;ENCODING=BASE64:UmVu6SBN/GxsZXI=\r\n\r\nEND:VCARD\r\n",
                           "BEGIN:VCARD\r\nVERSION:3.0\r\nFN;ENCODING=b:UmVu6SBN/GxsZXI=\r\nEND:VCARD\r\n"}) {
    TvCard First;
    ASSERT_TRUE(First.SetVersit(Text));
    EXPECT_EQ(First.FN, "Ren\xC3\xA9 M\xC3\xBCller") << Text;
    const std::string Written = First.GetVersit(true);
    TvCard Second;
    ASSERT_TRUE(Second.SetVersit(Written)) << Written;
    EXPECT_EQ(Second.FN, First.FN) << Written;
  }
}

// The field of a grouped name is found by the name between the group and
// any further dot (".ROLE." is a ROLE): its Base64 text is read in the code
// page by that name too, not left as bytes that are no UTF-8.
TEST(VersitCardHostile, Base64TextOfAnOddlyGroupedNameIsReadInTheCodePage) {
  TvCard First;
  ASSERT_TRUE(First.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\n.ROLE.;ENCODING=b:TfxsbGVy\r\nEND:VCARD\r\n"));
  EXPECT_EQ(First.Org.Role, "M\xC3\xBCller");
  TvCard Second;
  const std::string Written = WriteAndReadBack(First, Second);
  EXPECT_EQ(Second.Org.Role, First.Org.Role) << Written;
}

// A block nested after a property with no value becomes that property's
// value; its 8-bit bytes are read in the code page as well.
TEST(VersitCardHostile, NestedBlockTakenAsAValueIsReadInTheCodePage) {
  const std::string Text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN;\nBEGIN:VCARD\r\nFN:Ren\xE9\r\nEND:VCARD\r\nEND:VCARD\r\n";
  TvCard First;
  ASSERT_TRUE(First.SetVersit(Text));
  EXPECT_NE(First.FN.find("Ren\xC3\xA9"), std::string::npos) << First.FN;
  const std::string Written = First.GetVersit(true);
  TvCard Second;
  ASSERT_TRUE(Second.SetVersit(Written)) << Written;
  EXPECT_EQ(Second.FN, First.FN) << Written;
}

// A parameter whose name or value ends in a backslash: the written line
// must not let that backslash escape the separator after it.
TEST(VersitCardHostile, ParameterEndingInABackslashKeepsItsValueApart) {
  for (const char* Text : {"BEGIN:VCARD\r\nVERSION:3.0\r\nPHOTO;\\=:V:PR\r\nEND:VCARD\r\n",
                           "BEGIN:VCARD\r\nVERSION:3.0\r\nTEL;X-A=b\\\\:555\r\nEND:VCARD\r\n"}) {
    TvCard First;
    ASSERT_TRUE(First.SetVersit(Text));
    const std::string Written = First.GetVersit(true);
    TvCard Second;
    ASSERT_TRUE(Second.SetVersit(Written)) << Written;
    EXPECT_EQ(Second.Photo.Data, First.Photo.Data) << Written;
    ASSERT_EQ(Second.Phone.size(), First.Phone.size()) << Written;
    for (size_t I = 0; I < First.Phone.size(); ++I) EXPECT_EQ(Second.Phone[I].Phone, First.Phone[I].Phone) << Written;
  }
  // The escaped backslash ends the parameter value; the number is the value.
  TvCard Card;
  ASSERT_TRUE(Card.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nTEL;X-A=b\\\\:555\r\nEND:VCARD\r\n"));
  ASSERT_EQ(Card.Phone.size(), 1u);
  EXPECT_EQ(Card.Phone[0].Phone, "555");
}

// The parts of a structured value sent Base64-encoded are text as well.
TEST(VersitCardHostile, Base64PartsOfAStructuredValueAreReadInTheCodePage) {
  // "RLL" is the Base64 form of "D" and the Windows-1252 byte of a
  // superscript two.
  TvCard First;
  ASSERT_TRUE(First.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nADR;ENCODING=b:;;RLL\r\nEND:VCARD\r\n"));
  ASSERT_EQ(First.Address.size(), 1u);
  EXPECT_EQ(First.Address[0].Street, "D\xC2\xB2");
  const std::string Written = First.GetVersit(true);
  TvCard Second;
  ASSERT_TRUE(Second.SetVersit(Written)) << Written;
  ASSERT_EQ(Second.Address.size(), 1u) << Written;
  EXPECT_EQ(Second.Address[0].Street, First.Address[0].Street) << Written;
}

// A line end that an escape brought into a type word cannot stand in a
// parameter: written as it was, it would end the line, and what follows it
// would be read as another property (the picture was lost that way).
TEST(VersitCardHostile, ALineEndInATypeWordDoesNotEndTheWrittenLine) {
  for (const std::string Version : {"3.0", "4.0"}) {
    TvCard First;
    ASSERT_TRUE(First.SetVersit("BEGIN:VCARD\r\nVERSION:" + Version +
                                "\r\nFN:x\r\nTEL;TYPE=WORK:123\r\n"
                                "PHOTO;ENCODING=b;TYPE=\"JP\\NEG\",X\x01Y:QUJD\r\nEND:VCARD\r\n"));
    ASSERT_EQ(First.Photo.Data, "ABC") << Version;
    TvCard Second;
    const std::string Written = WriteAndReadBack(First, Second);
    for (std::size_t At = Written.find("\r\n"); At != std::string::npos; At = Written.find("\r\n", At + 2)) {
      const std::string_view Next = std::string_view(Written).substr(At + 2);
      EXPECT_TRUE(Next.empty() || Next[0] == ' ' || Next.find(':') < Next.find("\r\n")) << Written;
    }
    EXPECT_NE(Written.find("TYPE=JP EG,X Y"), std::string::npos) << Written;
    EXPECT_EQ(Second.Photo.Data, "ABC") << Written;
    ASSERT_EQ(Second.Phone.size(), 1u) << Written;
    EXPECT_EQ(Second.Phone[0].Phone, "123");
  }
  // A word with a '/' is a media type only in the form of one: in vCard 4.0
  // it is written into the data: URI, where any other byte would break it.
  const struct {
    const char* Word;
    const char* MediaType;
  } Cases[] = {{"image/png", "image/png"}, {" Image/SVG+XML ", "image/svg+xml"}, {"jpg", "image/jpeg"},
               {"a\r\nb/c", ""},            {"a/b;c", ""},                    {"a/b,c", ""},
               {"/png", ""},                  {"image/", ""},                   {"a/b/c", ""}};
  for (const auto& C : Cases) EXPECT_EQ(VersitUnit::VCardMediaType("PHOTO", C.Word), C.MediaType) << C.Word;
}

// The label of an address is a quoted parameter in vCard 4.0: a backslash
// at its end would escape the closing quote, and the label would take in
// the address after it.
TEST(VersitCardHostile, ABackslashInALabelStaysInTheLabel) {
  TvCard First;
  ASSERT_TRUE(First.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nADR;TYPE=HOME:;;1 Main St;Town;;;\r\n"
                              "LABEL;TYPE=HOME:C:\\\\dir\\\\\r\nEND:VCARD\r\n"));
  ASSERT_EQ(First.Address.size(), 1u);
  EXPECT_EQ(First.Address[0].Label_, "C:\\dir\\");
  First.Data.Version = "4.0";
  TvCard Second;
  const std::string Written = WriteAndReadBack(First, Second);
  ASSERT_EQ(Second.Address.size(), 1u) << Written;
  EXPECT_EQ(Second.Address[0].Label_, "C:\\dir\\") << Written;
  EXPECT_EQ(Second.Address[0].Street, "1 Main St") << Written;
  EXPECT_EQ(Second.Address[0].Locality, "Town") << Written;
}

// A quote in a parameter name lets the reader take in what it quotes (a
// ':' or a ';' too). Written as it stands, the quote would open a quoted
// text that runs into the value, and the address would come back changed;
// each is written with a backslash, which keeps it from quoting or ending
// anything.
TEST(VersitCardHostile, AParameterNameIsWrittenAsTheReaderReadsItBack) {
  TvCard First;
  ASSERT_TRUE(First.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL;X-A\"B:c\"=d:ann@example.com\r\n"
                              "TEL;TYPE=CELL:123\r\nEND:VCARD\r\n"));
  ASSERT_EQ(First.Email.size(), 1u);
  ASSERT_EQ(First.Email[0].Email, "ann@example.com");
  TvCard Second;
  const std::string Written = WriteAndReadBack(First, Second);
  EXPECT_NE(Written.find("EMAIL;X-A\\\"B\\:C\\\"=d:ann@example.com"), std::string::npos) << Written;
  ASSERT_EQ(Second.Email.size(), 1u) << Written;
  EXPECT_EQ(Second.Email[0].Email, "ann@example.com") << Written;
  ASSERT_EQ(Second.Phone.size(), 1u) << Written;
}

// The reader keeps a backslash and the byte after it in a parameter name as
// they stand. Left out, the backslash of "\ENCODING" made the name ENCODING,
// and a reference read back as a picture; a name ending in a backslash keeps
// its '=' (the ';' after it would be escaped).
TEST(VersitCardHostile, ABackslashInAParameterNameIsWrittenWithWhatItEscapes) {
  TvCard First;
  ASSERT_TRUE(First.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nPHOTO;\\ENCODING=B:I:V\r\n"
                              "TEL;X-A\\;B=1;TYPE=CELL:123\r\nTEL;X-C\\=;TYPE=WORK:456\r\nEND:VCARD\r\n"));
  EXPECT_TRUE(First.Photo.Data.empty());
  ASSERT_EQ(First.Phone.size(), 2u);
  TvCard Second;
  const std::string Written = WriteAndReadBack(First, Second);
  EXPECT_NE(Written.find("PHOTO;\\ENCODING=B;"), std::string::npos) << Written;
  EXPECT_NE(Written.find("X-A\\;B=1"), std::string::npos) << Written;
  EXPECT_TRUE(Second.Photo.Data.empty()) << Written;
  ASSERT_EQ(Second.Phone.size(), 2u) << Written;
  for (size_t I = 0; I < 2; ++I) {
    EXPECT_EQ(Second.Phone[I].Phone, First.Phone[I].Phone) << Written;
    EXPECT_EQ(Second.Phone[I].Types, First.Phone[I].Types) << Written;
  }
  EXPECT_TRUE(First.Phone[0].Types[VersitTypes::vpCELL]);
  EXPECT_TRUE(First.Phone[1].Types[VersitTypes::vpWORK]);

  // Kept as a parameter of its own (in 2.1; 3.0 makes a bare one a type).
  TvCard Old, Again;
  ASSERT_TRUE(Old.SetVersit("BEGIN:VCARD\r\nVERSION:2.1\r\nTEL;X-C\\=;WORK:456\r\nEND:VCARD\r\n"));
  const std::string Text = WriteAndReadBack(Old, Again);
  EXPECT_NE(Text.find("TEL;WORK;X-C\\=:456"), std::string::npos) << Text;
  ASSERT_EQ(Again.Phone.size(), 1u) << Text;
  EXPECT_EQ(Again.Phone[0].Phone, "456") << Text;
}

// A quote in a parameter name is written with a backslash in front, which
// the reader keeps with it. Left out, it could leave a name that means
// something: ENCODING"=B, read back as ENCODING=B, would make the kept
// reference picture data.
TEST(VersitCardHostile, AQuoteInAParameterNameIsWrittenEscaped) {
  for (const char* Version : {"2.1", "3.0", "4.0"}) {
    TvCard First;
    ASSERT_TRUE(First.SetVersit(std::string("BEGIN:VCARD\r\nVERSION:") + Version +
                                "\r\nPHOTO;ENCODING\"=B:I:V\r\nEND:VCARD\r\n"));
    EXPECT_TRUE(First.Photo.Data.empty()) << Version;
    TvCard Second, Third;
    const std::string Written = WriteAndReadBack(First, Second);
    EXPECT_NE(Written.find("PHOTO;ENCODING\\\"=B"), std::string::npos) << Written;
    EXPECT_TRUE(Second.Photo.Data.empty()) << Written;
    EXPECT_EQ(WriteAndReadBack(Second, Third), Written);  // and so it stays
  }
}

// A kept property with a value type other than text is written as it
// stands, unescaped; a line end that an escape brought into its value would
// then end the written line, and the rest would read as a property of its
// own (here a name). Such a value, and one with a bare VALUE, which names no
// type, is written escaped.
TEST(VersitCardHostile, AKeptValueWithALineEndDoesNotEndTheWrittenLine) {
  for (const char* Text : {"BEGIN:VCARD\r\nVERSION:2.1\r\nX-A;VALUE=uri:a\\nN:Smith\r\nEND:VCARD\r\n",
                           "BEGIN:VCARD\r\nVERSION:3.0\r\nX-A;VALUE=uri:a\\nN:Smith\r\nEND:VCARD\r\n",
                           "BEGIN\nVERSION\nX-A;VALUE:\\nN:Smith\n"}) {
    TvCard First;
    ASSERT_TRUE(First.SetVersit(Text)) << Text;
    EXPECT_TRUE(First.Name.FamilyName.empty()) << Text;
    const int At = First.FindX("X-A");
    ASSERT_GE(At, 0) << Text;
    TvCard Second;
    const std::string Written = WriteAndReadBack(First, Second);
    EXPECT_TRUE(Second.Name.FamilyName.empty()) << Written;
    const int Again = Second.FindX("X-A");
    ASSERT_GE(Again, 0) << Written;
    EXPECT_EQ(Second.X[Again].Value, First.X[At].Value) << Written;
  }
}

// The reader undoes the escapes of every value, so a kept value of a
// non-text type that holds a backslash is written escaped as well: written
// as it stands, it would lose a backslash at each reading (a Windows path,
// a value of backslashes a fuzzer wrote).
TEST(VersitCardHostile, AKeptValueWithABackslashKeepsItThroughRewrites) {
  for (const char* Text :
       {"BEGIN:VCARD\r\nVERSION:3.0\r\nX-DOC;VALUE=uri:file:///C:\\\\docs\\\\cv.pdf\r\nEND:VCARD\r\n",
        "BEGIN:VCARD\r\nVERSION:2.1\r\nX-PHOTO;VALUE=BINARY:ab\\\\\\\\\\\\=c\r\nEND:VCARD\r\n"}) {
    TvCard First;
    ASSERT_TRUE(First.SetVersit(Text)) << Text;
    const int At = First.FindX(std::string_view(Text).find("X-DOC") != std::string_view::npos ? "X-DOC" : "X-PHOTO");
    ASSERT_GE(At, 0) << Text;
    std::string Written = First.GetVersit(true);
    for (int Round = 0; Round < 3; ++Round) {
      TvCard Again;
      ASSERT_TRUE(Again.SetVersit(Written)) << Written;
      const int K = Again.FindX(First.X[At].Name);
      ASSERT_GE(K, 0) << Written;
      EXPECT_EQ(Again.X[K].Value, First.X[At].Value) << "round " << Round << "\n" << Written;
      Written = Again.GetVersit(true);
    }
  }
}

// GEO takes the version's form of a pair of coordinates, written as it
// stands; a value with a line end is no such pair and stays escaped text.
TEST(VersitCardHostile, AGeoValueWithALineEndStaysText) {
  for (const char* Version : {"3.0", "4.0"}) {
    TvCard First;
    ASSERT_TRUE(First.SetVersit(std::string("BEGIN:VCARD\r\nVERSION:") + Version +
                                "\r\nGEO:e\\nCATEGORIES:x,\r\nEND:VCARD\r\n"));
    EXPECT_NE(First.Geo.find("\nCATEGORIES:x,"), std::string::npos) << First.Geo;
    EXPECT_TRUE(First.Categories.empty());
    TvCard Second;
    const std::string Written = WriteAndReadBack(First, Second);
    EXPECT_EQ(Second.Geo, First.Geo) << Written;
    EXPECT_TRUE(Second.Categories.empty()) << Written;
  }
}

// A bare B (or BASE64) parameter says that the value is base64 data, also
// where its text looks like a reference: the writer takes it so, and the
// reader now does too, so that the picture reads back as it was written.
TEST(VersitCardHostile, ABareBase64ParameterMakesThePictureData) {
  TvCard First;
  ASSERT_TRUE(First.SetVersit("BEGIN:VCARD\r\nVERSION:3.0\r\nPHOTO;B:QU:JD\r\nEND:VCARD\r\n"));
  EXPECT_EQ(First.Photo.Data, "ABC");
  TvCard Second;
  const std::string Written = WriteAndReadBack(First, Second);
  EXPECT_EQ(Second.Photo.Data, "ABC") << Written;
}

}  // namespace
