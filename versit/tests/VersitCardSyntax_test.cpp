// Lines of a card in the syntax of the version it declares, whatever syntax
// a kept property came in; the reading of 2.1 encodings that cut values;
// UTF-16 card text.

#include <gtest/gtest.h>

#include "Components/Lib/StringUnit.h"
#include "testsupport/VCardGrammar.h"
#include "versit/VersitCard.h"

using namespace VersitTypes;
using VersitUnit::TvCard;

namespace {

// The line must have a CRLF on both sides, so it matches as a whole and not as the tail of a
// longer one. The first line of a text cannot match, and neither can a line that was folded.
bool Has(const AnsiString& Text, std::string_view Line) {
  return Text.find("\r\n" + AnsiString(Line) + "\r\n") != AnsiString::npos;
}

/// A property kept as its source wrote it: the value and parameters as
/// they stood, written as they are (what the groupware keeps for a card).
TVersitItem Kept(std::string_view Name, std::vector<std::pair<const char*, const char*>> Params,
                 std::string_view Raw) {
  TVersitItem Item;
  Item.Name = AnsiString(Name);
  // An empty value stands for a bare word of 2.1, so {"HOME", ""} is the HOME of "TEL;HOME:".
  // vePlain on both the parameters and the item says that the text is already in its source form.
  for (const auto& [N, V] : Params) Item.Attributes.push_back({N, V, {}, {}, vePlain});
  Item.Value = AnsiString(Raw);
  Item.Encoding = vePlain;
  return Item;
}

/// The card text of Items written in Version after VCardItemsToVersion,
/// with the FN and N every card has.
AnsiString Written(TVersitItems Items, std::string_view Version) {
  // Items comes by value, as it is added to and converted here while the caller uses the same list
  // for another version. N is marked vePlain because its semicolons part the fields and must not
  // be escaped. The conversion has to run before the items move into the parser, which then just
  // writes them.
  TVersitParser P;
  P.Data.ObjectType = "VCARD";
  P.Data.Version = AnsiString(Version);
  TVersitItem FN, N;
  FN.Name = "FN";
  FN.Value = "X";
  N.Name = "N";
  N.Value = "X;;;;";
  N.Encoding = vePlain;
  Items.insert(Items.begin(), {FN, N});
  VersitUnit::VCardItemsToVersion(Items, Version);
  P.Data.Items = std::move(Items);
  return P.GetVersit();
}

// Gives an empty string when the grammar check finds nothing, so a comparison with "" prints the
// faults themselves when it fails.
AnsiString Faults(const AnsiString& Text) {
  AnsiString R;
  for (const std::string& F : testsupport::VCardGrammarFaults(Text)) R += "\n  " + F;
  return R;
}

TEST(VersitCardSyntax, KeptLinesTakeTheSyntaxOfTheOutputVersion) {
  TVersitItem Photo;
  Photo.Name = "PHOTO";
  Photo.Attributes.push_back({"TYPE", "image/png", {}, {}, veNone});
  // The length is given so that all eight bytes are taken as binary data. veBase64 says how the
  // value is to be written; the value itself is the raw bytes, not the encoded text.
  Photo.Value = AnsiString("\x89PNG\r\n\x1A\n", 8);
  Photo.Encoding = veBase64;
  // The copy keeps veBase64, so the key bytes are encoded on writing as well; name, type and value
  // are replaced.
  TVersitItem Key = Photo;
  Key.Name = "KEY";
  Key.Attributes = {{"TYPE", "PGP", {}, {}, vePlain}};
  Key.Value = "key bytes";
  struct TCase {
    const char* What;
    TVersitItems Items;
    const char* Line30;
    const char* Line40;
  };
  // Each case is written from the same items in 3.0 and in 4.0. In the note, =E9 is the Latin-1
  // byte for an accented e and becomes C3 A9 in UTF-8, =0D=0A becomes \n, and the bare comma gets
  // its backslash. For BDAY, --0203 has no form without a year in 3.0, so it is written as
  // 1604-02-03 with a parameter that names 1604 as the year to ignore. The string literals are
  // split before the last "e" because it would otherwise be read as another digit of the hex
  // escape.
  const std::vector<TCase> Cases = {
      {"bare type words of 2.1", {Kept("TEL", {{"HOME", ""}, {"VOICE", ""}}, "+1 555 0101")},
       "TEL;TYPE=HOME,VOICE:+1 555 0101", "TEL;TYPE=HOME,VOICE:+1 555 0101"},
      {"quoted-printable in another character set, commas of 2.1 text",
       {Kept("NOTE", {{"CHARSET", "ISO-8859-1"}, {"QUOTED-PRINTABLE", ""}}, "Caf=E9, cr=E8me=0D=0Abr=FBl=E9e")},
       "NOTE:Caf\xC3\xA9\\, cr\xC3\xA8me\\nbr\xC3\xBBl\xC3\xA9" "e", "NOTE:Caf\xC3\xA9\\, cr\xC3\xA8me\\nbr\xC3\xBBl\xC3\xA9" "e"},
      {"a label cut after a soft break, no address before it",
       {Kept("LABEL", {{"WORK", ""}, {"ENCODING", "QUOTED-PRINTABLE"}}, "Street 1=0D=0ACity=")},
       "LABEL;TYPE=WORK:Street 1\\nCity", "X-LABEL;TYPE=WORK:Street 1\\nCity"},
      {"a label goes onto its address in 4.0",
       {Kept("ADR", {{"WORK", ""}}, ";;6544 Battleford Drive;Raleigh, NC;;;"),
        Kept("LABEL", {{"WORK", ""}}, "6544 Battleford Drive\\nRaleigh, NC")},
       "ADR;TYPE=WORK:;;6544 Battleford Drive;Raleigh\\, NC;;;",
       "ADR;TYPE=WORK;LABEL=\"6544 Battleford Drive^nRaleigh, NC\":;;6544 Battleford Drive;Raleigh, NC;;;"},
      {"a picture: type word in 3.0, data: URI in 4.0", {Photo},
       "PHOTO;TYPE=PNG;ENCODING=B;VALUE=BINARY:iVBORw0KGgo=", "PHOTO:data:image/png;base64,iVBORw0KGgo="},
      {"a key keeps its type", {Key}, "KEY;TYPE=PGP;ENCODING=B;VALUE=BINARY:a2V5IGJ5dGVz",
       "KEY:data:application/pgp-keys;base64,a2V5IGJ5dGVz"},
      {"a date without a year", {Kept("BDAY", {}, "--0203")}, "BDAY;X-APPLE-OMIT-YEAR=1604:1604-02-03",
       "BDAY:--0203"},
      {"an extended date", {Kept("BDAY", {}, "1985-04-12T07:30:00Z")}, "BDAY:1985-04-12T07:30:00Z",
       "BDAY:19850412T073000Z"},
      {"a property of 4.0 only", {Kept("ANNIVERSARY", {}, "20090808")}, "X-ANNIVERSARY:20090808",
       "ANNIVERSARY:20090808"},
      {"GENDER", {Kept("GENDER", {}, "M")}, "X-GENDER:M", "GENDER:M"},
      {"properties of 3.0 only", {Kept("MAILER", {}, "KMail"), Kept("CLASS", {}, "PUBLIC")}, "MAILER:KMail",
       "X-MAILER:KMail"},
      {"GEO of 3.0", {Kept("GEO", {}, "48.137154;11.576124")}, "GEO:48.137154;11.576124",
       "GEO:geo:48.137154,11.576124"},
      {"GEO of 4.0", {Kept("GEO", {{"TYPE", "work"}}, "geo:46.772673,-71.282945")},
       "GEO;TYPE=work:46.772673;-71.282945", "GEO;TYPE=work:geo:46.772673,-71.282945"},
      {"a UTC offset", {Kept("TZ", {}, "-0500")}, "TZ:-05:00", "TZ:-0500"},
      {"a web address of 2.1", {Kept("URL", {{"VALUE", "URL"}}, "http://x.example/a;b")},
       "URL;VALUE=uri:http://x.example/a;b", "URL;VALUE=uri:http://x.example/a;b"},
      {"an unknown property", {Kept("OFFICE", {}, "Room 4")}, "X-OFFICE:Room 4", "X-OFFICE:Room 4"},
  };
  for (const TCase& C : Cases) {
    const AnsiString Out30 = Written(C.Items, "3.0"), Out40 = Written(C.Items, "4.0");
    EXPECT_TRUE(Has(Out30, C.Line30)) << C.What << "\n" << Out30;
    EXPECT_TRUE(Has(Out40, C.Line40)) << C.What << "\n" << Out40;
    EXPECT_EQ(Faults(Out30), "") << C.What << "\n" << Out30;
    EXPECT_EQ(Faults(Out40), "") << C.What << "\n" << Out40;
  }
  // vCard 2.1 is left as it is.
  EXPECT_EQ(Written({Kept("LABEL", {}, "x")}, "2.1").find("X-LABEL"), AnsiString::npos);
}

TEST(VersitCardSyntax, LongDataURIsAreFolded) {
  TVersitItem Photo;
  Photo.Name = "PHOTO";
  // 3000 bytes make 4000 characters of base64, far more than one line. The bytes are not valid
  // text, so the read below also shows that folding and unfolding leave binary data whole.
  Photo.Value = AnsiString(3000, '\xFF');
  Photo.Encoding = veBase64;
  const AnsiString Out = Written({Photo}, "4.0");
  EXPECT_EQ(Faults(Out), "") << Out;
  TvCard Back;
  ASSERT_TRUE(Back.SetVersit(Out));
  EXPECT_EQ(Back.Photo.Data, Photo.Value);
}

TEST(VersitCardSyntax, WebAddressesKeepBackslashesAndLineEnds) {
  // The reader undoes the escapes of every value, a web address's too: what
  // it would change is written in its escape, and the rest as it stands.
  struct TCase {
    // The first text has no VCARD, no version and bare line feeds, and still has to read. Its two
    // backslashes are one escaped backslash, so the address is \D. In the third, the escape \n
    // becomes a CRLF inside the address, which the writer must escape again or the line would
    // break in two.
    const char* Text;
    AnsiString URL;
  } Cases[] = {
      {"BEGIN\nURL:\\\\D", "\\D"},  // (the smallest of the inputs that lost it)
      {"BEGIN:VCARD\r\nVERSION:3.0\r\nURL:http://x.example/a\\\\b;c,d\r\nEND:VCARD\r\n", "http://x.example/a\\b;c,d"},
      {"BEGIN:VCARD\r\nVERSION:4.0\r\nURL:http://x.example/a\\nb\r\nEND:VCARD\r\n", "http://x.example/a\r\nb"},
  };
  for (const TCase& Case : Cases) {
    TvCard C;
    ASSERT_TRUE(C.SetVersit(Case.Text)) << Case.Text;
    ASSERT_EQ(C.URL.size(), 1u) << Case.Text;
    EXPECT_EQ(C.URL[0].URL, Case.URL) << Case.Text;
    for (const char* Version : {"4.0", "3.0", "2.1"}) {
      // The same card is written in one version after the other, and each text goes to a fresh
      // card. A loss in any version therefore shows against the address first read.
      C.Data.Version = Version;
      C.Data.Format = std::string_view(Version) == "2.1" ? vf7bit : vf8bit;
      const AnsiString Out = C.GetVersit(true);
      TvCard Back;
      ASSERT_TRUE(Back.SetVersit(Out)) << Out;
      ASSERT_EQ(Back.URL.size(), 1u) << Out;
      EXPECT_EQ(Back.URL[0].URL, Case.URL) << Out;
    }
  }
  // Nothing else of an address is escaped.
  TvCard C;
  C.Data.Version = "4.0";
  C.URL.push_back({});
  C.URL[0].URL = "http://x.example/a;b,c";
  const AnsiString Out = C.GetVersit(true);
  EXPECT_NE(Out.find("URL:http://x.example/a;b,c\r\n"), AnsiString::npos) << Out;
}

TEST(VersitCardSyntax, GenderByVersion) {
  for (const char* Version : {"4.0", "3.0"}) {
    TvCard C;
    C.FN = "Ann";
    C.Name.FamilyName = "Ann";
    // The value 2 is written as F in 4.0 and as 1 in the X-WAB-GENDER property of 3.0, so the
    // number in the text is not the number in the field.
    C.Sex = 2;
    C.Data.Version = Version;
    const AnsiString Out = C.GetVersit(true);
    EXPECT_EQ(Faults(Out), "") << Out;
    if (AnsiString(Version) == "4.0") {
      EXPECT_TRUE(Has(Out, "GENDER:F")) << Out;
      EXPECT_EQ(Out.find("X-WAB-GENDER"), AnsiString::npos) << Out;
    } else {
      EXPECT_TRUE(Has(Out, "X-WAB-GENDER:1")) << Out;
      // "X-WAB-" is six characters long, so the first "GENDER:" in the text must be the one inside
      // X-WAB-GENDER. A separate GENDER line before it would be found earlier and fail.
      EXPECT_EQ(Out.find("GENDER:"), Out.find("X-WAB-GENDER:") + 6) << Out;  // no other gender line
    }
    EXPECT_EQ(Out.find("SEX"), AnsiString::npos) << Out;
    TvCard Back;
    ASSERT_TRUE(Back.SetVersit(Out));
    EXPECT_EQ(Back.Name.FamilyName, "Ann");
  }
}

TEST(VersitCardSyntax, QuotedPrintableOf21IsNeverCut) {
  // A bare QUOTED-PRINTABLE names the encoding as ENCODING= does: its soft
  // breaks join the lines. A soft break before the END line ends the value
  // there: END:VCARD is not taken into it.
  TvCard C;
  // The note's soft break after "au " joins it to "lait" with the space kept, and =0D=0A gives a
  // real line break. The label ends in a soft break with nothing left to join but the END line.
  ASSERT_TRUE(C.SetVersit("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jo\r\nFN:Jo Doe\r\n"
                          "NOTE;CHARSET=ISO-8859-1;QUOTED-PRINTABLE:Caf=E9 au =\r\nlait=0D=0Adeux\r\n"
                          "ADR;WORK:;;Main St 1;Town;;;\r\n"
                          "LABEL;WORK;ENCODING=QUOTED-PRINTABLE:Main St 1=0D=0ATown=\r\n"
                          "END:VCARD\r\nX-AFTER:not read\r\n"));
  EXPECT_EQ(C.Note, "Caf\xC3\xA9 au lait\r\ndeux");
  ASSERT_EQ(C.Address.size(), 1u);
  // The label has the same WORK type as the ADR line before it and is stored with that address,
  // not as an item of its own.
  EXPECT_EQ(C.Address[0].Label_, "Main St 1\r\nTown");
  // Had END:VCARD been joined to the label, the card would not have ended there and this property
  // would have been read.
  EXPECT_EQ(C.FindItem("X-AFTER"), nullptr);
  for (const TVersitItem& I : C.Data.Items) EXPECT_EQ(I.Value.find("END:VCARD"), AnsiString::npos) << I.Name;
  for (const char* Version : {"3.0", "4.0"}) {
    // Neither version has quoted-printable, so the note and the label must change to escaped text
    // in a 2.1 card's items, and then read back to the same strings.
    C.Data.Version = Version;
    C.Data.Format = vf8bit;
    const AnsiString Out = C.GetVersit(true);
    EXPECT_EQ(Faults(Out), "") << Out;
    TvCard Back;
    ASSERT_TRUE(Back.SetVersit(Out));
    EXPECT_EQ(Back.Note, C.Note);
    ASSERT_EQ(Back.Address.size(), 1u);
    EXPECT_EQ(Back.Address[0].Label_, "Main St 1\r\nTown") << Out;
  }
}

TEST(VersitCardSyntax, UTF16TextIsReadAsUTF16) {
  // Holds a two-byte letter and a character outside the basic plane, which takes a surrogate pair
  // in UTF-16, so a conversion that goes unit by unit would spoil it.
  const AnsiString UTF8 = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:J\xC3\xBCrgen \xF0\x9F\x98\x80\r\nEND:VCARD\r\n";
  const std::u16string Wide = StringUnit::UTF8ToWideString(UTF8);
  const AnsiString LE = StringUnit::WideStringToAnsiString(Wide, false);
  const AnsiString BE = StringUnit::WideStringToAnsiString(Wide, true);
  EXPECT_EQ(VersitUnit::VersitTextToUTF8("\xFF\xFE" + LE), UTF8);
  EXPECT_EQ(VersitUnit::VersitTextToUTF8("\xFE\xFF" + BE), UTF8);
  // Without a byte order mark the order has to be told from the text itself: its first letter B is
  // 42 00 in one order and 00 42 in the other.
  EXPECT_EQ(VersitUnit::VersitTextToUTF8(LE), UTF8);
  EXPECT_EQ(VersitUnit::VersitTextToUTF8(BE), UTF8);
  EXPECT_EQ(VersitUnit::VersitTextToUTF8("\xEF\xBB\xBF" + UTF8), UTF8);
  // 8-bit text of any kind stays as it is.
  EXPECT_EQ(VersitUnit::VersitTextToUTF8(UTF8), UTF8);
  // A lone FC is not valid UTF-8, and is still passed on unchanged: this function does not guess
  // an 8-bit character set.
  EXPECT_EQ(VersitUnit::VersitTextToUTF8("FN:M\xFCller"), "FN:M\xFCller");
  EXPECT_EQ(VersitUnit::VersitTextToUTF8(""), "");
  // Two bytes that look like the start of little-endian UTF-16 are too little to go by and stay as
  // they are. The length is given because the string would otherwise end at the zero byte.
  EXPECT_EQ(VersitUnit::VersitTextToUTF8(AnsiString("B\0", 2)), AnsiString("B\0", 2));
}

}  // namespace
