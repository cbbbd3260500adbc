/*
 * Checks TvCard in both directions: SetVersit turns vCard text into fields, and GetVersit(true)
 * turns the fields back into text. A typical test reads a card, checks its fields, perhaps changes
 * some, then looks for exact lines in the written text or reads that text into a second card.
 * Tests share no cards, so they can run in any order; what they share is the small helpers and the
 * sample files under TEST_DATA_DIR. List sizes are mostly checked with ASSERT before an element is
 * used, so that a short list ends the test instead of being indexed past its end.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Components/Lib/StringUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"

using namespace VersitTypes;
using VersitUnit::TvCard;

namespace {

// Binary mode keeps the CR LF pairs and picture bytes as they are on disk. A file that cannot be
// opened gives an empty string and no error here; for a card the ASSERT_TRUE around SetVersit then
// stops the test, since empty text is refused.
AnsiString LoadData(const char* Name) {
  std::ifstream In(std::string(TEST_DATA_DIR) + "/" + Name, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Body must end each of its lines with CR LF, the last one too, because END:VCARD is appended
// directly: "FN:x" without it would give the single line "FN:xEND:VCARD".
AnsiString Card(std::string_view Version, std::string_view Body) {
  return "BEGIN:VCARD\r\nVERSION:" + AnsiString(Version) + "\r\n" + AnsiString(Body) +
         "END:VCARD\r\n";
}

// Matches a whole line, as the CR LF on both sides is part of the search. The first line of a text
// has none before it and so cannot match, which is why BEGIN is checked with rfind; a line the
// writer folded does not match either.
bool Has(const AnsiString& Text, std::string_view Line) {
  return Text.find("\r\n" + AnsiString(Line) + "\r\n") != AnsiString::npos;
}

// Moves on by one byte after each hit, so overlapping hits count too ("aa" is found twice in
// "aaa"). Sub is found anywhere, in values and inside longer names as well; put "\r\n" in front of
// it to count line starts.
std::size_t Count(const AnsiString& Text, std::string_view Sub) {
  std::size_t N = 0;
  for (std::size_t At = Text.find(Sub); At != AnsiString::npos; At = Text.find(Sub, At + 1)) ++N;
  return N;
}

// ---- reading ------------------------------------------------------------------

TEST(VersitCard, Rfc2426Examples) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(LoadData("vcard_rfc2426_frank.vcf")));
  EXPECT_EQ(C.FN, "Frank Dawson");
  EXPECT_EQ(C.Org.OrgName, "Lotus Development Corporation");
  ASSERT_EQ(C.Address.size(), 1u);
  const TvCardAddress& A = C.Address[0];
  EXPECT_EQ(A.Street, "6544 Battleford Drive");  // folded line joined
  EXPECT_EQ(A.Locality, "Raleigh");
  EXPECT_EQ(A.Region, "NC");
  EXPECT_EQ(A.PostalCode, "27613-3502");
  EXPECT_EQ(A.Country, "U.S.A.");
  // Types holds one flag for each type word, so several can be set at once; the check on vcHOME
  // shows that a word not given stays unset.
  EXPECT_TRUE(A.Types[vcWORK] && A.Types[vcPOSTAL] && A.Types[vcPARCEL]);
  EXPECT_FALSE(A.Types[vcHOME]);
  ASSERT_EQ(C.Phone.size(), 2u);
  EXPECT_TRUE(C.Phone[0].Types[vpVOICE] && C.Phone[0].Types[vpMSG] && C.Phone[0].Types[vpWORK]);
  EXPECT_TRUE(C.Phone[1].Types[vpFAX]);
  ASSERT_EQ(C.Email.size(), 2u);
  EXPECT_EQ(C.Email[0].Email, "Frank_Dawson@Lotus.com");
  EXPECT_TRUE(C.Email[0].Types[veINTERNET] && C.Email[0].Types[vePREF]);
  EXPECT_FALSE(C.Email[1].Types[vePREF]);
  ASSERT_EQ(C.URL.size(), 1u);
  EXPECT_TRUE(C.URL[0].Types[vuHOME]);

  const AnsiString Out = C.GetVersit(true);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
  // card is written in the version it was read in.
  EXPECT_EQ(Out.rfind("BEGIN:VCARD\r\nVERSION:3.0\r\n", 0), 0u) << Out;
  EXPECT_TRUE(Has(Out, "ADR;TYPE=POSTAL,PARCEL,WORK:;;6544 Battleford Drive;Raleigh;NC;27613-3502;U.S.A."))
      << Out;
  EXPECT_TRUE(Has(Out, "TEL;TYPE=WORK,VOICE,MSG:+1-919-676-9515")) << Out;
  EXPECT_TRUE(Has(Out, "EMAIL;TYPE=INTERNET,PREF:Frank_Dawson@Lotus.com")) << Out;
  // The URL has its HOME flag set, yet the 3.0 line carries no TYPE; the 4.0 card in the next test
  // writes the same flag as TYPE=HOME.
  EXPECT_TRUE(Has(Out, "URL:http://home.earthlink.net/~fdawson")) << Out;

  TvCard Tim;
  ASSERT_TRUE(Tim.SetVersit(LoadData("vcard_rfc2426_tim.vcf")));
  ASSERT_EQ(Tim.Address.size(), 1u);
  EXPECT_EQ(Tim.Address[0].Region, "CA");
  EXPECT_EQ(Tim.Address[0].Country, "U.S.A.");
}

TEST(VersitCard, Rfc6350Example) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(LoadData("vcard_rfc6350_simon.vcf")));
  // The property names kept with a card follow what was read: KIND here, while the 3.0 card in
  // GroupsAndMembers ends up with X-MEMBER in _VMember.
  EXPECT_EQ(C._VKind, "KIND");
  // the five components of RFC 6350 keep their places
  EXPECT_EQ(C.Name.FamilyName, "Perreault");
  EXPECT_EQ(C.Name.GivenName, "Simon");
  // An empty component must hold its place. If it were dropped, the suffixes would move up into
  // the prefix. The comma in the suffix is a list separator and stays in the field as it is.
  EXPECT_EQ(C.Name.PrefixName, "");
  EXPECT_EQ(C.Name.SuffixName, "ing. jr,M.Sc.");
  EXPECT_DOUBLE_EQ(C.BDay, rtl::EncodeDate(1904, 2, 3));  // no year: the dummy leap year
  EXPECT_DOUBLE_EQ(C.Anniversary, rtl::EncodeDate(2009, 8, 8));
  EXPECT_EQ(C.Org.OrgName, "Viagenie");
  ASSERT_EQ(C.Address.size(), 1u);
  EXPECT_EQ(C.Address[0].Extended, "Suite D2-630");
  EXPECT_EQ(C.Address[0].Locality, "Quebec");
  ASSERT_EQ(C.Phone.size(), 2u);
  // The phone field takes the whole URI, with its scheme and the ";ext=102" part; the semicolon
  // belongs to the value and does not split it.
  EXPECT_EQ(C.Phone[0].Phone, "tel:+1-418-656-9254;ext=102");
  EXPECT_TRUE(C.Phone[1].Types[vpCELL] && C.Phone[1].Types[vpVIDEO] && C.Phone[1].Types[vpWORK]);
  EXPECT_EQ(C.Geo, "geo:46.772673,-71.282945");
  ASSERT_EQ(C.URL.size(), 1u);
  EXPECT_TRUE(C.URL[0].Types[vuHOME]);
  EXPECT_TRUE(C.Key.empty());  // a reference, not key bytes
  // Properties that fill no field are kept in the X list. FindX gives an index into it, so 0 is a
  // hit and a negative result means not found.
  EXPECT_GE(C.FindX("KEY"), 0);
  EXPECT_GE(C.FindX("LANG"), 0);
  EXPECT_GE(C.FindX("TZ"), 0);

  const AnsiString Out = C.GetVersit(true);
  EXPECT_TRUE(Has(Out, "KEY;TYPE=work;VALUE=uri:http://www.viagenie.ca/simon.perreault/simon.asc"))
      << Out;
  EXPECT_TRUE(Has(Out, "LANG;PREF=1:fr")) << Out;
  EXPECT_TRUE(Has(Out, "LANG;PREF=2:en")) << Out;
  EXPECT_TRUE(Has(Out, "TZ:-0500")) << Out;
  EXPECT_TRUE(Has(Out, "URL;TYPE=HOME:http://nomis80.org")) << Out;
  // Both LANG lines must survive: kept properties that share a name are separate entries and are
  // not merged into one.
  EXPECT_EQ(Count(Out, "\r\nLANG"), 2u);

  // what is written reads back to the same fields
  TvCard Back;
  ASSERT_TRUE(Back.SetVersit(Out));
  EXPECT_EQ(Back.Name.SuffixName, "ing. jr,M.Sc.");
  EXPECT_EQ(Back.Phone[0].Phone, C.Phone[0].Phone);
  EXPECT_EQ(Back.Geo, C.Geo);
  EXPECT_EQ(Back.BDay, C.BDay);
}

TEST(VersitCard, NameForms) {
  // The 4.0 line has four components with the given names as a comma list: "John,Paul" is split
  // into given name John and additional name Paul, and the third component is the prefix. The 3.0
  // line has five components with Paul in a place of his own. Both must fill the same fields.
  TvCard V4;
  ASSERT_TRUE(V4.SetVersit(Card("4.0", "N:Doe;John,Paul;Dr.;Jr.\r\n")));
  TvCard V3;
  ASSERT_TRUE(V3.SetVersit(Card("3.0", "N:Doe;John;Paul;Dr.;Jr.\r\n")));
  for (TvCard* C : {&V4, &V3}) {
    EXPECT_EQ(C->Name.FamilyName, "Doe");
    EXPECT_EQ(C->Name.GivenName, "John");
    EXPECT_EQ(C->Name.AddName, "Paul");
    EXPECT_EQ(C->Name.PrefixName, "Dr.");
    EXPECT_EQ(C->Name.SuffixName, "Jr.");
  }
  // Written back in the five components every 4.0 reader expects.
  EXPECT_TRUE(Has(V4.GetVersit(true), "N:Doe;John;Paul;Dr.;Jr."));
  // The rewritten card is 4.0 with five components, so the reader must now take the third as the
  // additional name. Treating every 4.0 name as the four-part form would put Paul into the prefix.
  TvCard Five;
  ASSERT_TRUE(Five.SetVersit(V4.GetVersit(true)));
  EXPECT_EQ(Five.Name.AddName, "Paul");
  EXPECT_EQ(Five.Name.PrefixName, "Dr.");
  EXPECT_EQ(Five.Name.SuffixName, "Jr.");
  EXPECT_TRUE(Has(V3.GetVersit(true), "N:Doe;John;Paul;Dr.;Jr."));
}

TEST(VersitCard, Version21QuotedPrintableRoundTrip) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(LoadData("vcard_v21_outlook.vcf")));
  // Reading a 2.1 card selects the 7-bit form, which is what makes GetVersit below write
  // quoted-printable and bare type words.
  EXPECT_EQ(C.Data.Format, vf7bit);
  EXPECT_EQ(C.FN, "Dr. J\xC3\xBCrgen M\xC3\xBCller");  // Latin-1 turned into UTF-8
  EXPECT_EQ(C.Name.FamilyName, "M\xC3\xBCller");
  EXPECT_EQ(C.Name.GivenName, "J\xC3\xBCrgen");
  EXPECT_EQ(C.Name.PrefixName, "Dr.");
  // The 13 bytes are the 11 letters and blank of the first line plus CR LF: a line break inside a
  // value is held in the field as a real CR LF.
  EXPECT_EQ(C.Note.substr(0, 13), "Erste Zeile\r\n");
  EXPECT_NE(C.Note.find("der weich umbrochen ist"), AnsiString::npos);
  EXPECT_EQ(C.Org.OrgName, "Beispiel GmbH");
  EXPECT_EQ(C.Org.OrgUnit, "Vertrieb");
  EXPECT_EQ(C.Org.Title, "Leiter");
  ASSERT_EQ(C.Phone.size(), 4u);
  EXPECT_TRUE(C.Phone[1].Types[vpHOME] && C.Phone[1].Types[vpVOICE]);
  EXPECT_FALSE(C.Phone[1].Types[vpWORK]);
  ASSERT_EQ(C.Address.size(), 1u);
  // The literal is split after \x9F because a hex escape takes in every hex digit that follows:
  // written in one piece, the "e" would become part of the escape.
  EXPECT_EQ(C.Address[0].Street, "Hauptstra\xC3\x9F" "e 1");
  EXPECT_TRUE(C.Address[0].Types[vcWORK] && C.Address[0].Types[vcPREF]);
  EXPECT_EQ(C.Address[0].Label_, "Hauptstra\xC3\x9F" "e 1\r\n10115 Berlin\r\nDeutschland");
  ASSERT_EQ(C.Email.size(), 1u);
  EXPECT_EQ(C.Email[0].Email, "Juergen.Mueller@Example.DE");
  EXPECT_TRUE(C.Email[0].Types[veINTERNET] && C.Email[0].Types[vePREF]);
  // Sex has its own numbering, one below that of X-WAB-GENDER here: 2 is read as 1 and written as
  // 2 again. In a 4.0 card the same 1 is written as GENDER:M.
  EXPECT_EQ(C.Sex, 1u);  // X-WAB-GENDER 2
  EXPECT_EQ(C.AssistantName, "Anna");
  EXPECT_EQ(C.Photo.Data, LoadData("vcard_v21_outlook.photo.bin"));
  EXPECT_EQ(C.Photo.Type_, "image/jpeg");  // the type word names it
  EXPECT_EQ(C.URL.size(), 1u);

  C.AssistantName = "Berta";
  const AnsiString Out = C.GetVersit(true);
  EXPECT_EQ(Out.rfind("BEGIN:VCARD\r\nVERSION:2.1\r\n", 0), 0u) << Out;
  EXPECT_TRUE(Has(Out, "TEL;HOME;VOICE:+49 30 7654321")) << Out;
  EXPECT_TRUE(Has(Out, "EMAIL;INTERNET;PREF:Juergen.Mueller@Example.DE")) << Out;
  // The u-umlaut is the two bytes C3 BC in UTF-8 and each byte gets its own escape, hence =C3=BC.
  // CHARSET=UTF-8 is written whatever code page the text was read in.
  EXPECT_TRUE(Has(Out, "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Dr. J=C3=BCrgen M=C3=BCller")) << Out;
  // a changed modelled X- property is written once, with its new value
  EXPECT_TRUE(Has(Out, "X-MS-ASSISTANT:Berta")) << Out;
  EXPECT_EQ(Count(Out, "X-MS-ASSISTANT"), 1u);
  EXPECT_EQ(Count(Out, "X-WAB-GENDER:2"), 1u);
  // The 7-bit form must hold no byte of 128 or more. The cast matters: where char is signed, such
  // a byte is negative and would pass the comparison.
  for (char Ch : Out) ASSERT_LT(static_cast<unsigned char>(Ch), 128u);

  TvCard Back;
  ASSERT_TRUE(Back.SetVersit(Out));
  EXPECT_EQ(Back.FN, C.FN);
  EXPECT_EQ(Back.Note, C.Note);
  EXPECT_EQ(Back.Address[0].Street, C.Address[0].Street);
  EXPECT_EQ(Back.Address[0].Label_, C.Address[0].Label_);
  EXPECT_EQ(Back.Photo.Data, C.Photo.Data);
  EXPECT_EQ(Back.Sex, 1u);
}


TEST(VersitCard, Version21FoldsOfQuotedPrintableReadBack) {
  // The 7-bit form folds a long quoted-printable value wherever the line
  // is full, in an escape too ("=" / " B6"): every place a fold can fall
  // reads back, beside soft breaks before a blank from other writers.
  for (std::size_t Shift = 0; Shift < 6; ++Shift) {
    // An umlaut is written as two escapes of three characters, such as =C3=A4. The six shifts move
    // the text one character at a time, so that the line limit falls on each place within those
    // six characters.
    TvCard C;
    ASSERT_TRUE(C.SetVersit("BEGIN:VCARD\r\nVERSION:2.1\r\nFN:x\r\nEND:VCARD\r\n"));
    C.Note = std::string(Shift, 'a');
    // Each round adds 18 bytes, so the note is at least 720 bytes long and is folded many times.
    // It also ends in a blank, which has to come back as well.
    for (int I = 0; I < 40; ++I) C.Note += "K\xC3\xA4se und M\xC3\xBC" "ller ";
    const AnsiString Out = C.GetVersit(true);
    // A CR LF followed by a blank is a fold. Without this check the test would still pass if
    // nothing was folded, and would show nothing.
    ASSERT_NE(Out.find("\r\n "), AnsiString::npos) << Out;  // folded
    TvCard Back;
    ASSERT_TRUE(Back.SetVersit(Out));
    EXPECT_EQ(Back.Note, C.Note) << Out;
  }
}
TEST(VersitCard, AppleCardWithLargePhoto) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(LoadData("vcard_v30_apple.vcf")));
  // A group prefix such as "item1." does not hide the field: the property is found by the name
  // after the dot.
  ASSERT_EQ(C.Email.size(), 1u);  // item1.EMAIL
  EXPECT_EQ(C.Email[0].Email, "Johnny@Example.com");
  EXPECT_TRUE(C.Email[0].Types[veINTERNET] && C.Email[0].Types[vePREF]);
  ASSERT_EQ(C.Phone.size(), 1u);
  EXPECT_TRUE(C.Phone[0].Types[vpPREF]);
  ASSERT_EQ(C.Address.size(), 1u);
  EXPECT_EQ(C.Address[0].Locality, "Cupertino");
  EXPECT_EQ(C.Note, "Line one\r\nLine two, with comma; and semicolon");
  EXPECT_EQ(C.Categories, "Friends,Work,Stuff");
  EXPECT_DOUBLE_EQ(C.BDay, rtl::EncodeDate(1904, 7, 15));
  const AnsiString Photo = LoadData("vcard_v30_apple.photo.bin");
  // ASSERT on the size comes first, so a picture of the wrong length ends the test before the next
  // line would print two large binary strings.
  ASSERT_EQ(C.Photo.Data.size(), Photo.size());
  EXPECT_EQ(C.Photo.Data, Photo);
  EXPECT_EQ(C.Photo.Type_, "image/jpeg");

  const AnsiString Out = C.GetVersit(true);
  // The label is no field of the card, so it is kept and written with its group, whose name comes
  // out in upper case.
  EXPECT_TRUE(Has(Out, "ITEM1.X-ABLABEL:_$!<Other>!$_")) << Out.substr(0, 400);
  EXPECT_TRUE(Has(Out, "ITEM3.X-ABADR:us"));
  // Shows the escapes of a text value: CR LF becomes the two characters \n, and a comma or
  // semicolon gets a backslash. The commas of CATEGORIES separate words, while this one is text
  // and must not split the value.
  EXPECT_TRUE(Has(Out, "NOTE:Line one\\nLine two\\, with comma\\; and semicolon"));
  TvCard Back;
  ASSERT_TRUE(Back.SetVersit(Out));
  EXPECT_EQ(Back.Photo.Data, Photo);
  EXPECT_EQ(Back.Note, C.Note);
  EXPECT_EQ(Back.Email[0].Email, C.Email[0].Email);
}

TEST(VersitCard, PicturesReferencesAndDataURIs) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(LoadData("vcard_photo_forms.vcf")));
  EXPECT_TRUE(C.Photo.Data.empty());  // a URL is not image data
  EXPECT_EQ(C.Org.Logo.Data, AnsiString("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(C.Org.Logo.Type_, "image/png");
  const AnsiString Out = C.GetVersit(true);
  EXPECT_TRUE(Has(Out, "PHOTO:http://www.example.com/pub/photos/jqpublic.gif")) << Out;
  // The reference is kept while Photo.Data is empty. One PHOTO line is expected, so the empty
  // field must not add a second one.
  EXPECT_EQ(Count(Out, "PHOTO"), 1u);
  // data filled into the field replaces the kept reference
  C.Photo.Data = "JPEGDATA";
  C.Photo.Type_ = "image/jpeg";
  const AnsiString Replaced = C.GetVersit(true);
  EXPECT_EQ(Replaced.find("jqpublic"), AnsiString::npos) << Replaced;
  // The 8 bytes of "JPEGDATA" make 12 Base64 characters, the last of them "=" because the final
  // group holds two bytes. In 4.0 the type stands inside the URI and not in a TYPE parameter.
  EXPECT_TRUE(Has(Replaced, "PHOTO:data:image/jpeg;base64,SlBFR0RBVEE=")) << Replaced;  // 4.0: a data: URI

  // 3.0 reference with VALUE=URI keeps its parameter
  TvCard U;
  ASSERT_TRUE(U.SetVersit(Card("3.0", "PHOTO;VALUE=URI;TYPE=GIF:http://x.org/a,b.gif\r\n")));
  EXPECT_TRUE(U.Photo.Data.empty());
  // The comma in the address is written without a backslash, as the value is a URI and not text;
  // escaping it would change the address.
  EXPECT_TRUE(Has(U.GetVersit(true), "PHOTO;VALUE=URI;TYPE=GIF:http://x.org/a,b.gif"));

  // base64 text without ENCODING is decoded; a missing TYPE becomes image/jpeg
  TvCard B;
  ASSERT_TRUE(B.SetVersit(Card("3.0", "PHOTO:SlBFR0RBVEE=\r\n")));
  EXPECT_EQ(B.Photo.Data, "JPEGDATA");
  EXPECT_EQ(B.Photo.Type_, "image/jpeg");

  // a text that decodes to no bytes is no picture, and is kept as it came
  for (const char* Value : {"/\xC2\xA9", "-"}) {
    // One Base64 character carries six bits, less than a byte, so "/" followed by bytes outside
    // the alphabet decodes to nothing; "-" is not in the standard alphabet at all. Deciding by the
    // decoded length keeps both values from being lost as empty pictures.
    TvCard G;
    ASSERT_TRUE(G.SetVersit(Card("4.0", std::string("PHOTO;TYPE=JPEG:") + Value + "\r\n")));
    EXPECT_TRUE(G.Photo.Data.empty());
    const AnsiString Out = G.GetVersit(true);
    EXPECT_TRUE(Has(Out, std::string("PHOTO;MEDIATYPE=image/jpeg:") + Value)) << Out;  // the 4.0 form of TYPE
  }
}

TEST(VersitCard, EdgeCasesOfTheFields) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(Card("3.0",
                               "EMAIL;TYPE=INTERNET,PREF:John.Doe@Example.COM\r\n"
                               "EMAIL:plain@example.com\r\n"
                               "URL:http://home.example\r\nURL:http://work.example\r\n"
                               "URL:http://third.example\r\n"
                               "CLASS:PRIVATE\r\nX-WAB-GENDER:2\r\n"
                               "ADR:PO Box 12;;;;;;\r\n"
                               "ADR;TYPE=HOME:;;Main St 1;Town;;;\r\n"
                               "LABEL:Label of the first\r\n")));
  ASSERT_EQ(C.Email.size(), 2u);
  EXPECT_EQ(C.Email[0].Email, "John.Doe@Example.COM");
  EXPECT_TRUE(C.Email[0].Types[veINTERNET] && C.Email[0].Types[vePREF]);
  // An EMAIL line without a type counts as INTERNET.
  EXPECT_TRUE(C.Email[1].Types[veINTERNET]);  // no parameter at all
  ASSERT_EQ(C.URL.size(), 3u);
  // URLs that name no type get one from their place: the first is HOME, the second WORK, and the
  // third has none. Changing their order therefore changes their types.
  EXPECT_TRUE(C.URL[0].Types[vuHOME]);
  EXPECT_TRUE(C.URL[1].Types[vuWORK]);
  EXPECT_TRUE(C.URL[2].Types[vuNone]);
  EXPECT_EQ(C.Class_, vcPrivate);
  EXPECT_EQ(C.Sex, 1u);
  ASSERT_EQ(C.Address.size(), 2u);
  EXPECT_EQ(C.Address[0].PostOffice, "PO Box 12");
  // The LABEL line names no type and follows both addresses, yet it goes to the first address and
  // not to the one just before it.
  EXPECT_EQ(C.Address[0].Label_, "Label of the first");
  EXPECT_EQ(C.Address[1].Label_, "");

  const AnsiString Out = C.GetVersit(true);
  // Address[0] has a post office box and no other part. It is held in the card after reading but
  // left out of the text, so reading the text back gives one address fewer.
  EXPECT_EQ(Out.find("PO Box"), AnsiString::npos) << Out;  // not written alone
  EXPECT_TRUE(Has(Out, "ADR;TYPE=HOME:;;Main St 1;Town;;;")) << Out;
  EXPECT_TRUE(Has(Out, "URL:http://home.example")) << Out;  // no TYPE below 4.0
  EXPECT_TRUE(Has(Out, "URL:http://work.example")) << Out;
  EXPECT_TRUE(Has(Out, "CLASS:PRIVATE")) << Out;
  // Below 4.0 the sex is written as X-WAB-GENDER alone, and just once, although the card also came
  // with that property.
  EXPECT_EQ(Out.find("SEX:"), AnsiString::npos);
  EXPECT_EQ(Count(Out, "X-WAB-GENDER:2"), 1u);

  TvCard None;
  // Words the fields do not know fall back to their defaults, public and 0, and do not make
  // SetVersit fail.
  ASSERT_TRUE(None.SetVersit(Card("3.0", "FN:x\r\nCLASS:SECRET\r\nSEX:abc\r\n")));
  EXPECT_EQ(None.Class_, vcPublic);
  EXPECT_EQ(None.Sex, 0u);
}

TEST(VersitCard, FieldNamesReadByEveryByte) {
  // Names of every length the fields read (a name is looked up a few
  // bytes at a time): each is read as it stands and in a group, and not
  // with any one of its bytes changed.
  struct TCase {
    // The name as it stands in the card, in upper case.
    const char* Name;
    // Gives the value of the field that Name should fill. For list fields it gives an empty text
    // when the list is empty, so the changed names below can be checked without indexing an empty
    // list.
    AnsiString (*Field)(const TvCard&);
  };
  const TCase Cases[] = {
      {"FN", [](const TvCard& C) { return C.FN; }},
      {"UID", [](const TvCard& C) { return C.UID; }},
      {"TEL", [](const TvCard& C) { return C.Phone.empty() ? AnsiString() : C.Phone[0].Phone; }},
      {"NOTE", [](const TvCard& C) { return C.Note; }},
      {"IMPP", [](const TvCard& C) { return C.IM.empty() ? AnsiString() : C.IM[0].IM; }},
      {"EMAIL", [](const TvCard& C) { return C.Email.empty() ? AnsiString() : C.Email[0].Email; }},
      {"FBURL", [](const TvCard& C) { return C.FBURL; }},
      {"MAILER", [](const TvCard& C) { return C.Mailer; }},
      {"NICKNAME", [](const TvCard& C) { return C.NickName; }},
      {"X-OFFICE", [](const TvCard& C) { return C.OfficeLocation; }},
      {"CATEGORIES", [](const TvCard& C) { return C.Categories; }},
      {"X-MS-SPOUSE", [](const TvCard& C) { return C.SpouseName; }},
      {"X-MS-MANAGER", [](const TvCard& C) { return C.ManagerName; }},
      {"X-SORT-STRING", [](const TvCard& C) { return C.SortString; }},
      {"X-MS-ASSISTANT", [](const TvCard& C) { return C.AssistantName; }},
  };
  for (const TCase& K : Cases) {
    const std::string Name = K.Name;
    for (const std::string& Written : {Name, "item1." + Name}) {
      TvCard C;
      ASSERT_TRUE(C.SetVersit(Card("3.0", Written + ":v\r\n")));
      EXPECT_EQ(K.Field(C), "v") << Written;
    }
    for (std::size_t P = 0; P < Name.size(); ++P) {
      std::string Other = Name;
      // Swaps one byte for Q, or for Z should it be a Q already, so the name always differs: FN
      // becomes QN and then FQ. A lookup that skipped a byte would still fill the field for one of
      // these.
      Other[P] = Other[P] == 'Q' ? 'Z' : 'Q';
      TvCard C;
      ASSERT_TRUE(C.SetVersit(Card("3.0", Other + ":v\r\n")));
      EXPECT_EQ(K.Field(C), "") << Other;
    }
  }
}

TEST(VersitCard, TypeParametersByForm) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(Card("2.1", "TEL;HOME;VOICE:123\r\n")));
  EXPECT_TRUE(C.Phone[0].Types[vpHOME] && C.Phone[0].Types[vpVOICE]);
  EXPECT_TRUE(Has(C.GetVersit(true), "TEL;HOME;VOICE:123"));
  C.Data.Version = "3.0";
  // Format is set along with the version, because the 7-bit format goes with the 2.1 form: in
  // FreshObjects it alone makes a new card 2.1. The flags stay the same and just their spelling
  // changes, from bare words to a TYPE list.
  C.Data.Format = vf8bit;
  EXPECT_TRUE(Has(C.GetVersit(true), "TEL;TYPE=HOME,VOICE:123"));

  // Only TYPE and bare parameters give types: a name in CN is not a type.
  TvCard N;
  ASSERT_TRUE(N.SetVersit(Card("4.0", "ADR;LABEL=\"Home, sweet\":;;Road;City;;;\r\n")));
  ASSERT_EQ(N.Address.size(), 1u);
  // Split at its comma, the label would yield the word Home. Looking for type words in every
  // parameter would wrongly set this flag.
  EXPECT_FALSE(N.Address[0].Types[vcHOME]);
}

TEST(VersitCard, EveryTypeWordReadAsTheTableLookupReadsIt) {
  // Each name of each table in its own, upper and lower case, and words
  // that share a first letter or a length with names (and words of no
  // table): the flags set are the ones the table lookup gives.
  std::vector<std::string> Words = {"X", "x-", "HOMEX", "HOM", "@", "1", "_work", "ÄHOME", "x400x"};
  // Each size is the number of names in its table and must be kept in step with it: too large a
  // number reads past the table, too small a one leaves names untested.
  const std::pair<const char* const*, std::size_t> Tables[] = {
      {VAddressType, 8}, {VPhoneType, 20}, {VEmailType, 13}, {VIMType, 6}, {VURLType, 3}};
  for (const auto& [Table, Size] : Tables)
    for (std::size_t I = 0; I < Size; ++I) {
      const std::string W = Table[I];
      // An empty table entry would give "TYPE=" with no word, so it is left out.
      if (W.empty()) continue;
      Words.push_back(W);
      Words.push_back(rtl::UpperCase(W));
      Words.push_back(rtl::LowerCase(W));
    }
  auto Expect = [](const auto& Types, const char* const* Table, std::string_view W) {
    bool Found = false;
    const int I = VTypeStringIndex(Table, static_cast<int>(Types.size()) - 1, W, Found);
    // Checks every flag and not just the expected one, so a word that sets a second flag fails
    // too. For an unknown word all flags must be unset.
    for (std::size_t K = 0; K < Types.size(); ++K)
      EXPECT_EQ(Types[K], Found && K == static_cast<std::size_t>(I)) << W << " " << K;
  };
  for (const std::string& W : Words) {
    TvCard C;
    ASSERT_TRUE(C.SetVersit(Card("3.0", "TEL;TYPE=" + W + ":1\r\nEMAIL;TYPE=" + W + ":a@b\r\nIMPP;TYPE=" + W +
                                            ":x:y\r\nADR;TYPE=" + W + ":;;s;l;;;\r\nURL;TYPE=" + W +
                                            ":http://u\r\n")));
    ASSERT_EQ(C.Phone.size(), 1u);
    Expect(C.Phone[0].Types, VPhoneType, W);
    // For a word the e-mail table lacks, no flag is expected, INTERNET included: that default is
    // for a line without any type parameter.
    Expect(C.Email[0].Types, VEmailType, W);
    Expect(C.IM[0].Types, VIMType, W);
    Expect(C.Address[0].Types, VAddressType, W);
    // URLs are checked in one direction only. A URL without a known type gets one from its place,
    // as EdgeCasesOfTheFields shows, so an unset flag cannot be expected for other words.
    bool Found = false;
    const int U = VTypeStringIndex(VURLType, 2, W, Found);
    if (Found && U != vuNone) {
      EXPECT_TRUE(C.URL[0].Types[static_cast<std::size_t>(U)]) << W;
    }
  }
}

TEST(VersitCard, GroupsAndMembers) {
  TvCard G;
  ASSERT_TRUE(G.SetVersit(LoadData("vcard_v40_group.vcf")));
  EXPECT_EQ(G.Kind, vkGroup);
  // Members of a group are held in the Email list: "mailto:" is taken off the address and the CN
  // parameter becomes Name. Writing puts both back, as MEMBER lines and not as EMAIL.
  ASSERT_EQ(G.Email.size(), 2u);
  EXPECT_EQ(G.Email[0].Email, "John@Example.com");
  EXPECT_EQ(G.Email[1].Email, "jane@example.com");
  EXPECT_EQ(G.Email[1].Name, "Jane Doe");
  const AnsiString Out = G.GetVersit(true);
  EXPECT_TRUE(Has(Out, "KIND:group")) << Out;
  EXPECT_TRUE(Has(Out, "MEMBER:mailto:John@Example.com")) << Out;
  EXPECT_TRUE(Has(Out, "MEMBER;CN=Jane Doe:mailto:jane@example.com")) << Out;
  EXPECT_EQ(Out.find("EMAIL"), AnsiString::npos);

  // 3.0 uses the X- names; a removed member does not come back from the
  // kept X- properties, and nothing is written twice.
  TvCard G3;
  ASSERT_TRUE(G3.SetVersit(Card("3.0", "FN:Team\r\nX-KIND:group\r\nX-MEMBER:mailto:a@x\r\n"
                                       "X-MEMBER:mailto:b@x\r\n")));
  EXPECT_EQ(G3._VMember, "X-MEMBER");
  EXPECT_EQ(G3.Kind, vkGroup);
  ASSERT_EQ(G3.Email.size(), 2u);
  G3.Email.pop_back();
  const AnsiString Out3 = G3.GetVersit(true);
  EXPECT_EQ(Count(Out3, "X-KIND:group"), 1u) << Out3;
  EXPECT_TRUE(Has(Out3, "X-MEMBER:mailto:a@x")) << Out3;
  EXPECT_EQ(Out3.find("b@x"), AnsiString::npos) << Out3;
  EXPECT_EQ(Count(Out3, "X-MEMBER"), 1u);
}

// ---- writing ------------------------------------------------------------------

TEST(VersitCard, FreshObjects) {
  TvCard C;
  C.FN = "Ann";
  // Compares the whole text: a new card is written as 4.0, and fields never set, such as the name,
  // the dates or the sex, add no line.
  EXPECT_EQ(C.GetVersit(true), "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Ann\r\nEND:VCARD\r\n");

  TvCard S;
  S.FN = "Bob";
  S.Sex = 1;
  S.Kind = vkOrg;
  S.Name.FamilyName = "Doe";
  S.Name.GivenName = "John";
  S.Name.AddName = "Paul";
  S.Org.OrgUnit = "Sales";
  S.BDay = rtl::EncodeDate(1980, 5, 17);
  const AnsiString Out = S.GetVersit(true);
  EXPECT_TRUE(Has(Out, "KIND:org")) << Out;
  // vCard 4.0 has GENDER; neither SEX nor the address book's number beside it.
  EXPECT_TRUE(Has(Out, "GENDER:M")) << Out;
  EXPECT_EQ(Out.find("SEX"), AnsiString::npos) << Out;
  EXPECT_EQ(Out.find("X-WAB-GENDER"), AnsiString::npos) << Out;
  // Empty components at the end are still written, so the name has its five parts.
  EXPECT_TRUE(Has(Out, "N:Doe;John;Paul;;")) << Out;
  // The organization name is empty but keeps its place. Without the leading semicolon "Sales"
  // would read back as the name and not as the unit.
  EXPECT_TRUE(Has(Out, "ORG:;Sales;")) << Out;
  EXPECT_TRUE(Has(Out, "BDAY:19800517")) << Out;

  TvCard Seven;
  // The format alone is set here, and that is enough for the card to be written as 2.1 instead of
  // the default 4.0.
  Seven.Data.Format = vf7bit;
  Seven.FN = "Zo\xC3\xAB";
  Seven.Email.push_back({});
  Seven.Email[0].Email = "z@x";
  Seven.Email[0].Types[veINTERNET] = true;
  const AnsiString Out7 = Seven.GetVersit(true);
  EXPECT_EQ(Out7.rfind("BEGIN:VCARD\r\nVERSION:2.1\r\n", 0), 0u) << Out7;
  EXPECT_TRUE(Has(Out7, "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Zo=C3=AB")) << Out7;
  EXPECT_TRUE(Has(Out7, "EMAIL;INTERNET:z@x")) << Out7;
  EXPECT_EQ(Out7.find("X-WAB-GENDER"), AnsiString::npos);
}

TEST(VersitCard, KeptPropertiesSurviveRoundTrips) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(Card("3.0", "FN:K\r\nX-CUSTOM:abc\r\nTEL;X-LABEL=mobile:123\r\n"
                                      "RELATED:urn:uuid:1\r\nX-ALT-NOTE;FMTTYPE=text/html:<b>x</b>\r\n")));
  // X-ALT-NOTE fills AltNote when FMTTYPE is text/html. With text/plain, as in the second card
  // below, the field stays empty and the property is kept with its parameter.
  EXPECT_EQ(C.AltNote, "<b>x</b>");
  AnsiString Out = C.GetVersit(true);
  for (int Pass = 0; Pass < 2; ++Pass) {  // nothing grows from pass to pass
    TvCard Again;
    ASSERT_TRUE(Again.SetVersit(Out));
    Out = Again.GetVersit(true);
  }
  EXPECT_TRUE(Has(Out, "X-CUSTOM:abc")) << Out;
  EXPECT_TRUE(Has(Out, "TEL;X-LABEL=mobile:123")) << Out;
  // The line still has a single "X-" after three writings, so the prefix is added to the plain
  // name alone and not again to X-RELATED.
  EXPECT_TRUE(Has(Out, "X-RELATED:urn:uuid:1")) << Out;  // 3.0 has no RELATED
  EXPECT_EQ(Count(Out, "X-ALT-NOTE"), 1u) << Out;
  EXPECT_EQ(Count(Out, "X-CUSTOM"), 1u);

  TvCard Plain;
  ASSERT_TRUE(Plain.SetVersit(Card("3.0", "X-ALT-NOTE;FMTTYPE=text/plain:not html\r\n")));
  EXPECT_TRUE(Plain.AltNote.empty());
  EXPECT_TRUE(Has(Plain.GetVersit(true), "X-ALT-NOTE;FMTTYPE=text/plain:not html"));
}

TEST(VersitCard, BrokenInputDoesNotLoseTheRest) {
  TvCard C;
  ASSERT_TRUE(C.SetVersit(LoadData("vcard_broken_quoting.vcf")));
  // The stray quote is part of the name. The fields checked after it show that it does not swallow
  // the lines that follow.
  EXPECT_EQ(C.FN, "Broken \"Quote");
  ASSERT_EQ(C.Email.size(), 1u);
  EXPECT_EQ(C.Email[0].Email, "broken@example.com");
  ASSERT_EQ(C.Phone.size(), 1u);
  EXPECT_EQ(C.Phone[0].Phone, "+1 555 000");

  TvCard Empty;
  EXPECT_FALSE(Empty.SetVersit(""));
  EXPECT_TRUE(Empty.Email.empty());
  TvCard NoBegin;
  // False does not mean that nothing was read: without BEGIN the result is false, yet FN is
  // filled. A caller that must not use such a card has to check the result and not the fields.
  EXPECT_FALSE(NoBegin.SetVersit("FN:Only\r\nTEL:1\r\n"));
  EXPECT_EQ(NoBegin.FN, "Only");
}

}  // namespace

// ---- text in any code page, year-less dates -------------------------------------

TEST(VersitCardText, EveryValueIsReadAsUTF8) {
  struct Case {
    // Names the case in the message of a failed check.
    const char* What;
    AnsiString Text;
  };
  // Each card carries the family name Zoë and the display name "Zoë Smith".
  const Case Cases[] = {
      {"8-bit with CHARSET=windows-1252",
       Card("2.1", "N;CHARSET=windows-1252:Zo\xEB;Anna\r\nFN;CHARSET=windows-1252:Zo\xEB Smith\r\n")},
      {"UTF-8 letter split by a line fold",
       Card("3.0", "N:Zo\xC3\r\n \xAB;Anna;;;\r\nFN:Zo\xC3\r\n \xAB Smith\r\n")},
      {"quoted-printable without CHARSET",
       Card("2.1", "N;ENCODING=QUOTED-PRINTABLE:Zo=EB;Anna\r\nFN;ENCODING=QUOTED-PRINTABLE:Zo=EB Smith\r\n")},
      {"8-bit without CHARSET", Card("2.1", "N:Zo\xEB;Anna\r\nFN:Zo\xEB Smith\r\n")},
      {"an unknown CHARSET", Card("2.1", "N;CHARSET=x-none:Zo\xEB;Anna\r\nFN;CHARSET=x-none:Zo\xEB Smith\r\n")},
      {"CHARSET=UTF-8 on UTF-8", Card("3.0", "N;CHARSET=UTF-8:Zo\xC3\xAB;Anna;;;\r\nFN:Zo\xC3\xAB Smith\r\n")},
  };
  // The letter is the byte EB in windows-1252 and C3 AB in UTF-8, and every case must end as the
  // latter. In the folded case the lines have to be joined before the text is converted, or C3 and
  // AB would be taken as two separate letters. An unknown CHARSET is treated like a missing one.
  for (const Case& C : Cases) {
    TvCard V;
    ASSERT_TRUE(V.SetVersit(C.Text)) << C.What;
    EXPECT_EQ(V.Name.FamilyName, "Zo\xC3\xAB") << C.What;
    EXPECT_EQ(V.Name.GivenName, "Anna") << C.What;
    EXPECT_EQ(V.FN, "Zo\xC3\xAB Smith") << C.What;
    for (const char* Version : {"4.0", "3.0"}) {
      // Only the version changes; Format stays as reading set it.
      V.Data.Version = Version;
      const AnsiString Out = V.GetVersit(true);
      EXPECT_TRUE(StringUnit::IsValidUTF8(Out)) << C.What << "\n" << Out;
      TvCard Back;
      ASSERT_TRUE(Back.SetVersit(Out));
      EXPECT_EQ(Back.FN, "Zo\xC3\xAB Smith") << C.What << "\n" << Out;
      EXPECT_EQ(Back.Name.FamilyName, "Zo\xC3\xAB") << C.What << "\n" << Out;
    }
  }
  // Parameter values too, and a field a caller filled with code-page text
  // is written as UTF-8.
  TVersitParser P;
  // Uses the parser directly to look at a parameter that has not been turned into a field. Item 0
  // is EMAIL, so BEGIN is not among the items; the text also ends without a CR LF, which the
  // parser accepts.
  ASSERT_TRUE(P.SetVersit("BEGIN:VCARD\r\nEMAIL;CN=Zo\xEB:z@example.com\r\nEND:VCARD"));
  EXPECT_EQ(VGetAttribute(P.Data.Items.at(0), "CN"), "Zo\xC3\xAB");
  TvCard W;
  W.FN = "Zo\xEB";
  // Holds the same letter twice, as valid UTF-8 (C3 A9) and as a lone code-page byte (E9). Only
  // the lone byte may be converted: converting the whole text would encode the first letter a
  // second time.
  W.Note = "caf\xC3\xA9 \xE9";
  const AnsiString Out = W.GetVersit(true);
  EXPECT_TRUE(Has(Out, "FN:Zo\xC3\xAB")) << Out;
  EXPECT_TRUE(Has(Out, "NOTE:caf\xC3\xA9 \xC3\xA9")) << Out;
}

TEST(VersitCardText, DatesWithoutAYear) {
  struct Case {
    const char* Text;
    // Whether the date is expected to be marked as having no year.
    bool NoYear;
    // Expected field value: a day without a year is placed in 1904, a leap year, so that 29
    // February exists. 0 stands for no date.
    double Date;
    // The expected 4.0 form, without any time of day; the 3.0 form is worked out from it below. An
    // empty text means that no date is written.
    const char* Written;
  };
  const Case Cases[] = {
      {"--0203", true, rtl::EncodeDate(1904, 2, 3), "--0203"},
      {"--02-03", true, rtl::EncodeDate(1904, 2, 3), "--0203"},
      {"--0229T103000", true, rtl::EncodeDate(1904, 2, 29), "--0229"},
      {"1604-07-15", true, rtl::EncodeDate(1904, 7, 15), "--0715"},
      {"1980-05-17", false, rtl::EncodeDate(1980, 5, 17), "19800517"},
      {"--1302", false, 0, ""},
  };
  for (const Case& C : Cases) {
    for (const char* Version : {"4.0", "3.0"}) {
      TvCard V;
      ASSERT_TRUE(V.SetVersit(Card(Version, "FN:A\r\nBDAY:" + AnsiString(C.Text) + "\r\nANNIVERSARY:" +
                                             AnsiString(C.Text) + "\r\n")));
      EXPECT_EQ(V.BDayNoYear, C.NoYear) << C.Text;
      EXPECT_EQ(V.AnniversaryNoYear, C.NoYear) << C.Text;
      EXPECT_DOUBLE_EQ(V.BDay, C.Date) << C.Text;
      const AnsiString Out = V.GetVersit(true);
      if (*C.Written && AnsiString(Version) == "3.0") {
        // vCard 3.0: no date without a year (the year 1604 marks it), no
        // ANNIVERSARY (its extension property).
        const AnsiString W = !C.NoYear ? AnsiString(C.Written)
                                       : "1604-" + AnsiString(C.Written).substr(2, 2) + "-" +
                                             AnsiString(C.Written).substr(4, 2);
        // For "--0203" the two substrings are "02" and "03", so W is "1604-02-03". The parameter
        // tells a reader that 1604 is a marker and no real year; a date with its year is written
        // without it.
        const AnsiString Mark = C.NoYear ? ";X-APPLE-OMIT-YEAR=1604:" : ":";
        EXPECT_TRUE(Has(Out, "BDAY" + Mark + W)) << Out;
        EXPECT_TRUE(Has(Out, "X-ANNIVERSARY" + Mark + W)) << Out;
        TvCard Back;
        ASSERT_TRUE(Back.SetVersit(Out));
        // The marker year must not reach the field: 1604-02-03 comes back as the same day in 1904.
        EXPECT_DOUBLE_EQ(Back.BDay, C.Date) << Out;
        EXPECT_DOUBLE_EQ(Back.Anniversary, C.Date) << Out;
        EXPECT_EQ(Back.AnniversaryNoYear, C.NoYear) << Out;
      } else if (*C.Written) {
        EXPECT_TRUE(Has(Out, "BDAY:" + AnsiString(C.Written))) << Out;
        EXPECT_TRUE(Has(Out, "ANNIVERSARY:" + AnsiString(C.Written))) << Out;
      } else {
        // Month 13 is no date, so the field stays 0 and the unreadable text is not written either.
        EXPECT_EQ(Out.find("BDAY"), AnsiString::npos) << Out;
      }
    }
  }
  // A whole date keeps a year-less day in the year that marks it, 29
  // February included, and gives it back.
  for (double D : {rtl::EncodeDate(1904, 2, 29), rtl::EncodeDate(1904, 12, 31)}) {
    // Storing moves the day from 1904 to kVersitNoYearStored, and reading moves it back and sets
    // the flag. The two days test the leap day and the end of the year, where counting days
    // wrongly would show.
    const double Stored = VCardDateToStored(D, true);
    int Y, M, Day;
    rtl::DecodeDate(Stored, Y, M, Day);
    EXPECT_EQ(Y, kVersitNoYearStored);
    bool NoYear = false;
    EXPECT_DOUBLE_EQ(VCardDateFromStored(Stored, NoYear), D);
    EXPECT_TRUE(NoYear);
  }
  // Starts as true so that the last check proves the call below sets it to false.
  bool NoYear = true;
  EXPECT_DOUBLE_EQ(VCardDateToStored(rtl::EncodeDate(1980, 5, 17), false), rtl::EncodeDate(1980, 5, 17));
  // A real date in 1904 stays a whole date. Stored dates are marked by another year, so someone
  // born in 1904 does not lose the year.
  EXPECT_DOUBLE_EQ(VCardDateFromStored(rtl::EncodeDate(1904, 5, 17), NoYear), rtl::EncodeDate(1904, 5, 17));
  EXPECT_FALSE(NoYear);
}
