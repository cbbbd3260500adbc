#include "versit/VersitTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/SystemUnit.h"
#include "core/MD5.h"
#include "platform/rtl/DateUtils.h"

using namespace VersitTypes;

namespace {

std::string LoadData(const std::string& Name) {
  std::ifstream F(std::string(TEST_DATA_DIR) + "/" + Name, std::ios::binary);
  std::stringstream S;
  S << F.rdbuf();
  return S.str();
}

const TVersitAttribute* Param(const TVersitItem& Item, const std::string& Name, int Nth = 0) {
  for (const TVersitAttribute& A : Item.Attributes)
    if (A.Name == Name && Nth-- == 0) return &A;
  return nullptr;
}

}  // namespace

// ---- Parsing and writing ---------------------------------------------------------

TEST(VersitParser, LfOnlyTextParsesAndWritesBackWithCrLf) {
  TVersitParser P;
  EXPECT_TRUE(P.SetVersit("BEGIN:VCARD\nFN:A\\,B\nEND:VCARD\n"));
  EXPECT_EQ(P.Data.ObjectType, "VCARD");
  ASSERT_EQ(P.Data.Items.size(), 1u);
  EXPECT_EQ(P.Data.Items[0].Name, "FN");
  EXPECT_EQ(P.Data.Items[0].Value, "A,B");
  EXPECT_EQ(P.GetVersit(), "BEGIN:VCARD\r\nFN:A\\,B\r\nEND:VCARD\r\n");
}

TEST(VersitParser, EmptySingleLineAndNoBegin) {
  TVersitParser P;
  EXPECT_FALSE(P.SetVersit(""));
  EXPECT_TRUE(P.Data.Items.empty());
  EXPECT_EQ(P.Data.ObjectType, "");

  // A single line without a line break is read like one with CR LF.
  EXPECT_FALSE(P.SetVersit("FN:Solo"));
  ASSERT_EQ(P.Data.Items.size(), 1u);
  EXPECT_EQ(P.Data.Items[0].Value, "Solo");

  // A line without ':' and ';' is an item named by the whole line.
  EXPECT_FALSE(P.SetVersit("garbage line\r\nX:1"));
  ASSERT_EQ(P.Data.Items.size(), 2u);
  EXPECT_EQ(P.Data.Items[0].Name, "GARBAGE LINE");
  EXPECT_EQ(P.Data.Items[0].Value, "");
}

// Lookups over many items, against a plain walk of the list: the last item
// of a name (group and letter case aside), all of them in order, the one
// whose value has a digest (with one, two and many items of the name), and
// the same after items are added and removed.
TEST(VersitParser, LookupsOverManyItemsMatchAWalkOfTheList) {
  TVersitParser P;
  std::mt19937 Rng(11);
  const char* const Groups[] = {"", "item1.", "ITEM2.", " g . "};
  auto Bare = [](const std::string& Name) {
    std::string B = VNameWithoutGroup(Name);
    for (char& C : B) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
    return B;
  };
  auto Check = [&] {
    for (int K = 0; K < 60; ++K) {
      const std::string Name = "p" + std::to_string(K);
      std::vector<TVersitItem*> Want;
      for (TVersitItem& I : P.Data.Items)
        if (Bare(I.Name) == "P" + std::to_string(K)) Want.push_back(&I);
      EXPECT_EQ(P.FindItems(Name), Want) << Name;
      EXPECT_EQ(P.FindItem(Name), Want.empty() ? nullptr : Want.back()) << Name;
      for (TVersitItem* W : Want) {
        TVersitItem* Last = nullptr;  // the last of the name with this value
        for (TVersitItem* V : Want)
          if (V->Value == W->Value) Last = V;
        EXPECT_EQ(P.FindItem(Name, nullptr, VersitMD5(W->Value)), Last) << Name;
      }
      EXPECT_EQ(P.FindItem(Name, nullptr, VersitMD5("absent")), nullptr);
    }
  };
  // Names with 0, 1, 2 and many items; some values repeat within a name.
  for (int I = 0; I < 400; ++I) {
    const int K = I < 40 ? I : 40 + static_cast<int>(Rng() % 12);
    const std::string Name = Groups[Rng() % 4] + std::string(Rng() % 2 ? "P" : "p") + std::to_string(K);
    P.AddItem(Name, "v" + std::to_string(Rng() % 5));
  }
  P.AddItem("p41", "v1");
  Check();
  P.AddItem("P0", "new");
  Check();
  ASSERT_TRUE(P.RemoveItem(0));
  ASSERT_TRUE(P.RemoveItem(100));
  Check();
}

// The remembered version comparison answers as the comparison itself, for
// the usual versions and others, asked in any order and more than once.
TEST(VersitParser, VersionComparisonAnswersAsCompareVersion) {
  const char* const Versions[] = {"2.1", "3.0", "4.0", "4.0.1", "10.0", " 4.0", "4.0 rc1", "", "3", "3.10",
                                  "9.9", "1.1", "0.0", "a.b"};
  for (int Round = 0; Round < 2; ++Round)
    for (const char* Have : Versions)
      for (const char* Required : Versions)
        EXPECT_EQ(VVersionAtLeast(Have, Required), SystemUnit::CompareVersion(Have, Required))
            << "'" << Have << "' >= '" << Required << "'";
}

// The digest of kept properties is MD5 as the core routine gives it, for
// short and long values (and again for a value asked before).
TEST(VersitParser, DigestIsTheCoreMD5) {
  std::string Text;
  for (int N = 0; N < 300; ++N) {
    EXPECT_EQ(VersitMD5(Text), MD5Unit::StrMD5(Text, true)) << N;
    Text += static_cast<char>(N * 7 + 1);
  }
  const std::string Long(70000, 'q');
  EXPECT_EQ(VersitMD5(Long), MD5Unit::StrMD5(Long, true));
  EXPECT_EQ(VersitMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(VersitMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(VersitMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");  // remembered
}

TEST(VersitParser, GroupsParametersAndLookups) {
  TVersitParser P;
  ASSERT_TRUE(P.SetVersit(
      "BEGIN:VCARD\r\nitem1.EMAIL;type=INTERNET;type=pref:a@example.com\r\n"
      "FN:First\r\nFN:Second\r\nX-P;P=a=b;\"Q\"=\"x;y\":v\r\nEND:VCARD\r\n"));
  TVersitItem* E = P.FindItem("EMAIL");
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->Name, "ITEM1.EMAIL");
  ASSERT_EQ(E->Attributes.size(), 2u);
  EXPECT_EQ(E->Attributes[0].Name, "TYPE");
  EXPECT_EQ(E->Attributes[0].Value, "INTERNET");
  EXPECT_EQ(E->Attributes[1].Value, "pref");
  EXPECT_EQ(P.FindItem("email"), E);  // names are looked up without regard to case

  EXPECT_EQ(P.GetItemValue("FN"), "Second");
  int From = 0;
  EXPECT_EQ(P.FindItem("FN", &From)->Value, "First");
  EXPECT_EQ(P.FindItem("FN", &From)->Value, "Second");
  EXPECT_EQ(P.FindItem("FN", &From), nullptr);
  EXPECT_EQ(P.FindItem("FN", nullptr, VersitMD5("First"))->Value, "First");
  EXPECT_EQ(P.FindItem("FN", nullptr, VersitMD5("Third")), nullptr);
  EXPECT_EQ(P.FindItems("FN").size(), 2u);
  ObjectCollection::TObjectCollection List;
  P.FindItems("FN", List);
  EXPECT_EQ(List.Count(), 2);

  TVersitItem* X = P.FindItem("X-P");
  ASSERT_NE(X, nullptr);
  EXPECT_EQ(Param(*X, "P")->Value, "a");        // up to the next '='
  EXPECT_EQ(Param(*X, "\"Q\"")->Value, "x;y");  // quotes protect the ';'
  EXPECT_EQ(X->Value, "v");
  // Written back in double quotes, the ';' escaped in the 8-bit form.
  EXPECT_NE(P.GetVersitItem(*X).find("=\"x\\;y\":v"), std::string::npos);

  EXPECT_EQ(P.AddItem("NOTE", ""), nullptr);
  EXPECT_TRUE(P.RemoveItem(0));
  EXPECT_FALSE(P.RemoveItem(-1));
  EXPECT_FALSE(P.RemoveItem(99));
  EXPECT_EQ(P.FindItem("EMAIL"), nullptr);
}

TEST(VersitParser, ParameterSplitAtTheFirstAndSecondEquals) {
  // A parameter's name ends at its first '=' and its value at the second,
  // escaped ones counting too, but not one inside a quoted value (RFC
  // 5545's directory URL of an attendee holds several); on one line and
  // joined across a fold (the ':' on the next line).
  struct Case {
    const char* Line;
    const char* Name;
    const char* Value;
  };
  const Case Cases[] = {
      {"X-A;K=v=w:x", "K", "v"},
      {"X-A;K\\=a=b:x", "K\\", "a"},
      {"X-A;K=a\\=b=c:x", "K", "a\\"},
      {"X-A;K=a\\\\=b:x", "K", "a\\"},
      {"X-A;K=\"a=b\":x", "K", "a=b"},
      {"X-A;DIR=\"ldap://example.com:6666/o=ABC%20Industries,c=US???(cn=Jim%20Dolittle)\":x", "DIR",
       "ldap://example.com:6666/o=ABC%20Industries,c=US???(cn=Jim%20Dolittle)"},
      {"X-A;K==v:x", "K", ""},
      {"X-A; k = v :x", "K", "v"},
      {"X-A;HOME:x", "HOME", ""},
      {"X-A;=v;K=w:x", "K", "w"},
      {"X-A;K=a\r\n =b:x", "K", "a"},
      {"X-A;K=\"a\r\n =b\":x", "K", "a=b"},
  };
  for (const Case& C : Cases) {
    TVersitParser P;
    ASSERT_TRUE(P.SetVersit(std::string("BEGIN:VCARD\r\n") + C.Line + "\r\nEND:VCARD\r\n")) << C.Line;
    const TVersitItem* X = P.FindItem("X-A");
    ASSERT_NE(X, nullptr) << C.Line;
    ASSERT_EQ(X->Attributes.size(), 1u) << C.Line;
    EXPECT_EQ(X->Attributes[0].Name, C.Name) << C.Line;
    EXPECT_EQ(X->Attributes[0].Value, C.Value) << C.Line;
    EXPECT_EQ(X->Value, "x") << C.Line;
  }
}

// The raw text of a value is what stood after the colon, however the
// value came to differ from it: by escapes, by a character set, by bytes
// read in the code page, by a nested block taken in; and the value's own
// text where nothing changed it.
TEST(VersitParser, RawTextStaysWhateverChangesTheValue) {
  const struct {
    const char* Line;
    const char* Value;
    const char* Raw;
  } Cases[] = {
      {"NOTE:plain text", "plain text", "plain text"},
      {"NOTE:a\\, b\\nc", "a, b\r\nc", "a\\, b\\nc"},
      {"NOTE;CHARSET=UTF-8:M\xC3\xBCller", "M\xC3\xBCller", "M\xC3\xBCller"},
      {"NOTE;CHARSET=ISO-8859-1:M\xFCller", "M\xC3\xBCller", "M\xFCller"},
      {"NOTE:M\xFCller", "M\xC3\xBCller", "M\xFCller"},  // not UTF-8: the code page's
      {"N:Doe;John;;;", "Doe;John;;;", "Doe;John;;;"},
      {"NOTE:", "", ""},
  };
  for (const auto& C : Cases) {
    TVersitParser P;
    ASSERT_TRUE(P.SetVersit(std::string("BEGIN:VCARD\r\nVERSION:3.0\r\n") + C.Line + "\r\nEND:VCARD\r\n",
                            false, true))
        << C.Line;
    ASSERT_EQ(P.Data.Items.size(), 1u) << C.Line;
    const TVersitItem& Item = P.Data.Items[0];
    EXPECT_EQ(Item.Value, C.Value) << C.Line;
    EXPECT_EQ(Item.PlainText(), C.Raw) << C.Line;
    TVersitItem Moved = Item;  // (a copy says the same)
    EXPECT_EQ(Moved.PlainText(), C.Raw) << C.Line;
  }
  // An empty value followed by a nested block takes in the block; its raw
  // text stays the empty one.
  TVersitParser A;
  ASSERT_TRUE(A.SetVersit("BEGIN:VCARD\r\nAGENT:\r\nBEGIN:VCARD\r\nFN:Agent\r\nEND:VCARD\r\nEND:VCARD\r\n",
                          false, true));
  const TVersitItem* Agent = A.FindItem("AGENT");
  ASSERT_NE(Agent, nullptr);
  EXPECT_NE(Agent->Value.find("FN:Agent"), std::string::npos);
  EXPECT_EQ(Agent->PlainText(), "");
  // Without SetPlain there is no raw text.
  TVersitParser N;
  ASSERT_TRUE(N.SetVersit("BEGIN:VCARD\r\nNOTE:text\r\nEND:VCARD\r\n"));
  EXPECT_EQ(N.Data.Items[0].PlainText(), "");
}

TEST(VersitParser, QuotedPrintableSoftBreaksAndCharset) {
  TVersitParser P;
  ASSERT_TRUE(P.SetVersit(
      "BEGIN:VCARD\r\nNOTE;ENCODING=QUOTED-PRINTABLE:abc=\r\ndef\r\nFN:x\r\nEND:VCARD\r\n", false,
      true));
  // The line end the decoder adds is not part of the value.
  EXPECT_EQ(P.GetItemValue("NOTE"), "abcdef");
  EXPECT_EQ(P.GetItemValue("NOTE", true), "abcdef");
  EXPECT_EQ(P.GetItemValue("FN"), "x");
  EXPECT_EQ(P.FindItem("NOTE")->Encoding, veQuoted);
  EXPECT_EQ(Param(*P.FindItem("NOTE"), "ENCODING"), nullptr);

  TVersitParser L;
  ASSERT_TRUE(L.SetVersit(LoadData("v21_qp_latin1.vcf"), false, true));
  EXPECT_EQ(L.GetItemValue("FN"), "J\xC3\xB6rg M\xC3\xBCller");
  EXPECT_EQ(L.GetItemValue("NOTE"), "Erste Zeile\r\nzweite Zeile mit \xC3\x84rger");
  EXPECT_EQ(L.GetItemValue("ORG"), "Caf\xC3\xA9 Zentral");  // 8-bit with CHARSET
  TVersitItem* N = L.FindItem("N");
  EXPECT_EQ(VersitGetListItem(N->PlainText(), 0, N), "M\xC3\xBCller");
  EXPECT_EQ(VersitGetListItem(N->PlainText(), 1, N), "J\xC3\xB6rg");
  TVersitItem* Adr = L.FindItem("ADR");
  EXPECT_EQ(VersitGetListItem(Adr->PlainText(), 2, Adr), "Hauptstra\xC3\x9F" "e 5");
  EXPECT_EQ(VGetAttrValue(Adr->Attributes[0]), "HOME");  // bare 2.1 parameter
}

TEST(VersitParser, DescriptionContinuation) {
  TVersitParser P;
  ASSERT_TRUE(P.SetVersit(
      "BEGIN:VEVENT\nDESCRIPTION:first line\nand some prose: here\nLOCATION:x\n"
      "Description:mixed\nmore prose\nDESCRIPTION:d\nX-FOO;A=B:y\nEND:VEVENT\n"));
  EXPECT_EQ(P.GetItemValue("DESCRIPTION", false), "d");
  EXPECT_EQ(P.GetItemValue("X-FOO"), "y");
  int From = 0;
  EXPECT_EQ(P.FindItem("DESCRIPTION", &From)->Value, "first lineand some prose: here");
  EXPECT_EQ(P.GetItemValue("LOCATION"), "x");
  // The mixed-case name gets no such treatment: the prose is an item of its own.
  EXPECT_NE(P.FindItem("MORE PROSE"), nullptr);
}

TEST(VersitParser, LineThatWouldContinueADescriptionIsWrittenBeforeIt) {
  // Kept lines whose names the reader would take for a description's text
  // (a digit, a group, an '=', a lone CR) come right after two
  // descriptions: each must come back as the line it was, and the
  // descriptions as they were.
  TVersitParser P;
  P.Data.ObjectType = "VEVENT";
  P.AddItem("SUMMARY", "s");
  P.AddItem("DESCRIPTION", "first");
  P.AddItem("DESCRIPTION", "second");
  P.AddItem("X-TAG2", "a");
  P.AddItem("ITEM1.X-LABEL", "b");
  P.AddItem("PRIOR=X", "c");
  P.AddItem("AM\rTTENDEE", "d");
  P.AddItem("LOCATION", "l");
  P.AddItem("DESCRIPTION", "third");
  P.AddItem("X-LAST1", "e");
  const std::string Text = P.GetVersit();
  TVersitParser Q;
  ASSERT_TRUE(Q.SetVersit(Text)) << Text;
  std::vector<std::pair<std::string, std::string>> Read;
  for (const TVersitItem& Item : Q.Data.Items) Read.emplace_back(Item.Name, Item.Value);
  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"SUMMARY", "s"},    {"X-TAG2", "a"},      {"ITEM1.X-LABEL", "b"}, {"PRIOR=X", "c"},
      {"AM\rTTENDEE", "d"}, {"DESCRIPTION", "first"}, {"DESCRIPTION", "second"}, {"LOCATION", "l"},
      {"X-LAST1", "e"},    {"DESCRIPTION", "third"}};
  EXPECT_EQ(Read, Expected) << Text;
}

TEST(VersitParser, QuotedDescriptionSoftBreakBeforeProse) {
  // A phone's vCalendar 1.0: the soft break's next line reads as prose that
  // goes on; its '=' must go, or "=in" spoils the text (and the UTF-8 of
  // the whole value with it).
  TVersitParser P;
  ASSERT_TRUE(P.SetVersit(
      "BEGIN:VEVENT\r\nDESCRIPTION;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Im B=C3=BCro, Unterlagen mitbr=\r\n"
      "ingen=0D=0A=\r\nzweite Zeile\r\nLOCATION:x\r\nEND:VEVENT\r\n"));
  EXPECT_EQ(P.GetItemValue("DESCRIPTION", false), "Im B\xC3\xBCro, Unterlagen mitbringen\r\nzweite Zeile");
  EXPECT_EQ(P.GetItemValue("LOCATION"), "x");
  // Without quoted-printable an '=' at the end of a line is text.
  ASSERT_TRUE(P.SetVersit("BEGIN:VEVENT\r\nDESCRIPTION:a=\r\nb and c\r\nEND:VEVENT\r\n"));
  EXPECT_EQ(P.GetItemValue("DESCRIPTION", false), "a=b and c");
}

TEST(VersitParser, QuotedSoftBreakBeforeBlank) {
  // A quoted-printable encoder that breaks its line just before a blank
  // starts the next line with it: the blank is text and the '=' a soft
  // break, not a fold that leaves "=br" to decode.
  TVersitParser P;
  P.Data.Format = vf7bit;
  const struct {
    const char* Line;
    const char* Value;
  } Cases[] = {
      {"NOTE;ENCODING=QUOTED-PRINTABLE:Line two with a soft=\r\n break", "Line two with a soft break"},
      {"NOTE;CHARSET=UTF-8;QUOTED-PRINTABLE:M=C3=BCller=\r\n\tund=\r\n S=C3=B6hne",
       "M\xC3\xBCller\tund S\xC3\xB6hne"},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:a=\r\n b=\r\nc", "a bc"},            // then a soft break without one
      {"NOTE;ENCODING=QUOTED-PRINTABLE:Termin um=\r\n 12 Uhr", "Termin um 12 Uhr"},  // digits after the blank
      // a long first line (the value alone up to 76 bytes), blank and digits
      {"NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Der Termin f=C3=BCr die Besprechung ist verlegt auf Raum=\r\n"
       " 12 im Erdgeschoss",
       "Der Termin f\xC3\xBCr die Besprechung ist verlegt auf Raum 12 im Erdgeschoss"},
      {"NOTE;ENCODING=QUOTED-PRINTABLE:a=3D\r\n b", "a=b"},                  // no soft break: a fold
      {"NOTE:a=\r\n b", "a=b"},                                             // not quoted-printable
      {"DESCRIPTION;ENCODING=QUOTED-PRINTABLE:x=\r\n y=\r\nprose z", "x yprose z"},
  };
  for (const auto& C : Cases) {
    ASSERT_TRUE(P.SetVersit(std::string("BEGIN:VCARD\r\nVERSION:2.1\r\n") + C.Line + "\r\nEND:VCARD\r\n"))
        << C.Line;
    ASSERT_FALSE(P.Data.Items.empty()) << C.Line;
    EXPECT_EQ(P.Data.Items[0].Value, C.Value) << C.Line;
  }
}

TEST(VersitParser, AFoldAfterAnEscapesEqualsSignAfterANestedBlock) {
  // The writer folds a long quoted-printable line where it falls, after
  // the '=' of an escape too; the line read after a nested block is such a
  // line as well (a calendar's own property after its event), and its
  // escape is whole again, not a soft break with the blank left in.
  std::string Value;
  for (int I = 0; I < 60; ++I) Value += "=CB=86";
  const std::string Expected = [] {
    std::string R;
    for (int I = 0; I < 60; ++I) R += "\xCB\x86";
    return R;
  }();
  for (const bool AfterBlock : {false, true}) {
    SCOPED_TRACE(AfterBlock);
    TVersitParser W;
    W.Data.Format = vf7bit;
    W.Data.ObjectType = "VCALENDAR";
    W.Data.Version = "1.0";
    W.AddItem("X-A", Expected);
    std::string Text = W.GetVersit();
    ASSERT_NE(Text.find("=\r\n "), std::string::npos) << Text;  // folded after an '='
    if (AfterBlock) Text.insert(Text.find("X-A"), "BEGIN:VEVENT\r\nSUMMARY:a\r\nEND:VEVENT\r\n");
    TVersitParser P;
    ASSERT_TRUE(P.SetVersit(Text, true)) << Text;
    EXPECT_EQ(P.GetItemValue("X-A", false), Expected) << Text;
  }
}

TEST(VersitParser, FoldingAndBase64Writing) {
  TVersitParser P;
  P.Data.ObjectType = "VCARD";
  TVersitItem* N = P.AddItem("NOTE", std::string(400, 'a'));
  std::string Line = P.GetVersitItem(*N);
  EXPECT_EQ(Line, "NOTE:" + std::string(160, 'a') + "\r\n " + std::string(160, 'a') + "\r\n " +
                      std::string(80, 'a'));
  // A chunk never ends inside a UTF-8 character.
  std::string U = std::string(159, 'a') + "\xC3\xBC" + "b";
  N->Value = U;
  EXPECT_EQ(P.GetVersitItem(*N), "NOTE:" + std::string(159, 'a') + "\r\n \xC3\xBC" "b");

  std::string Bin;
  for (int i = 0; i < 100; ++i) Bin += static_cast<char>(i * 3);
  TVersitItem* B = P.AddItem("PHOTO", Bin, veBase64);
  std::string W = P.GetVersitItem(*B);
  ASSERT_EQ(W.substr(0, 29), "PHOTO;ENCODING=B;VALUE=BINARY");
  std::size_t Break = W.find("\r\n  ");
  ASSERT_NE(Break, std::string::npos);
  EXPECT_EQ(Break - 30, 72u);
  EXPECT_EQ(W.size() - Break - 4, 64u);
  // Writing again does not repeat the parameters.
  EXPECT_EQ(P.GetVersitItem(*B), W);

  TVersitParser R;
  ASSERT_TRUE(R.SetVersit(P.GetVersit()));
  EXPECT_EQ(R.GetItemValue("PHOTO"), Bin);
  EXPECT_EQ(R.GetItemValue("NOTE"), U);
}

// An escaped value is cut as the rule below says, whether its line is cut
// where it was escaped (up to 64 physical lines) or through a copy (more):
// UTF-8 characters of two to four bytes at and around the first cut, and
// one near the last.
TEST(VersitParser, EscapedValuesFoldedAsTheRuleSays) {
  auto Rule = [](const std::string& T) {
    std::string R;
    for (std::size_t P = 0; P < T.size();) {
      std::size_t E = std::min<std::size_t>(P + 160, T.size());
      if (E < T.size()) {
        std::size_t C = E;
        while (C > P && (static_cast<unsigned char>(T[C]) & 0xC0) == 0x80) --C;
        if (C > P) E = C;
      }
      if (P > 0) R += "\r\n ";
      R += T.substr(P, E - P);
      P = E;
    }
    return R;
  };
  TVersitParser P;
  P.Data.ObjectType = "VCARD";
  for (std::size_t Lines : {1, 2, 3, 63, 64, 65, 70})
    for (const char* Char : {"\xC3\xBC", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"})
      for (std::size_t At : {0, 150, 156, 157, 158, 159, 160, 161}) {
        // ",x" is written "\,x": the escape comes first, so the value is
        // escaped into its line.
        std::string Body(Lines * 160 - 2, 'a');
        if (At < Body.size()) Body.insert(At, Char);
        Body.insert(Body.size() - 3, Char);
        TVersitItem* N = P.AddItem("NOTE", "," + Body);
        EXPECT_EQ(P.GetVersitItem(*N), "NOTE:" + Rule("\\," + Body))
            << Lines << " lines, character at " << At;
      }
}

TEST(VersitParser, SevenBitForm) {
  TVersitParser P;
  P.Data.ObjectType = "VCARD";
  TVersitItem* I = P.AddItem("FN", "G\xC3\xBCnter");
  EXPECT_EQ(P.GetVersitItem(*I), "FN:G\xC3\xBCnter");
  P.Data.Format = vf7bit;
  EXPECT_EQ(P.GetVersitItem(*I), "FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:G=C3=BCnter");
  TVersitParser R;
  R.SetVersit(P.GetVersit());
  EXPECT_EQ(R.GetItemValue("FN"), "G\xC3\xBCnter");

  // A parsed version below the default switches to the 7-bit form.
  TVersitParser V;
  V.Data.DefaultFormatVersion = "3.0";
  V.SetVersit("BEGIN:VCARD\r\nVERSION:2.1\r\nEND:VCARD");
  EXPECT_EQ(V.Data.Format, vf7bit);
}

TEST(VersitParser, NestedBlocks) {
  for (const char* EOL : {"\n", "\r\n"}) {
    std::string E(EOL);
    std::string Event = "BEGIN:VEVENT" + E + "SUMMARY:s" + E + "END:VEVENT" + E;
    std::string Text = "BEGIN:VCALENDAR" + E + "VERSION:2.0" + E + Event + "X-FOO:bar" + E +
                       "END:VCALENDAR" + E;
    TVersitParser P;
    ASSERT_TRUE(P.SetVersit(Text, true));
    ASSERT_EQ(P.Data.Items.size(), 2u);
    EXPECT_EQ(P.Data.Items[0].Name, "VEVENT");
    EXPECT_EQ(P.Data.Items[0].Value, Event);
    EXPECT_EQ(P.Data.Items[1].Name, "X-FOO");
    EXPECT_EQ(P.Data.Version, "2.0");
  }
  // Without Embedded a block fills an empty value just before it (AGENT).
  TVersitParser A;
  ASSERT_TRUE(A.SetVersit(
      "BEGIN:VCARD\nAGENT:\nBEGIN:VCARD\nFN:Agent\nEND:VCARD\nFN:Boss\nEND:VCARD\n"));
  EXPECT_EQ(A.GetItemValue("AGENT"), "BEGIN:VCARD\nFN:Agent\nEND:VCARD\n");
  EXPECT_EQ(A.GetItemValue("FN"), "Boss");
  EXPECT_EQ(A.Data.ObjectType, "VCARD");
}

TEST(VersitParser, TruncatedCardKeepsItsLastProperty) {
  TVersitParser P;
  EXPECT_TRUE(P.SetVersit("BEGIN:VCARD\r\nFN:A\r\nTEL:1"));
  EXPECT_EQ(P.GetItemValue("TEL"), "1");
  EXPECT_EQ(P.GetItemValue("FN"), "A");
}

TEST(VersitParser, UnclosedQuoteInParameter) {
  TVersitParser P;
  ASSERT_TRUE(P.SetVersit(LoadData("quote_unclosed.vcf")));
  TVersitItem* E = P.FindItem("EMAIL");
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(E->Value, "quote@example.com");
  ASSERT_EQ(E->Attributes.size(), 1u);
  EXPECT_EQ(E->Attributes[0].Value, "internet");
  EXPECT_EQ(P.GetItemValue("TEL"), "+1 555 0100");
}

TEST(VersitParser, SampleCards) {
  TVersitParser F;
  ASSERT_TRUE(F.SetVersit(LoadData("rfc2426_frank.vcf"), false, true));
  TVersitItem* Adr = F.FindItem("ADR");
  EXPECT_EQ(Adr->PlainText(), ";;6544 Battleford Drive;Raleigh;NC;27613-3502;U.S.A.");
  EXPECT_EQ(VersitGetListItem(Adr->PlainText(), 3, Adr), "Raleigh");
  EXPECT_EQ(Param(*Adr, "TYPE")->Value, "WORK,POSTAL,PARCEL");
  EXPECT_EQ(F.FindItems("EMAIL").size(), 2u);

  TVersitParser S;
  ASSERT_TRUE(S.SetVersit(LoadData("rfc6350_simon.vcf")));
  std::vector<TVersitItem*> Tel = S.FindItems("TEL");
  ASSERT_EQ(Tel.size(), 2u);
  EXPECT_EQ(Tel[0]->Value, "tel:+1-418-656-9254;ext=102");
  EXPECT_EQ(Param(*Tel[0], "VALUE")->Value, "uri");
  EXPECT_EQ(Param(*Tel[0], "TYPE")->Value, "work,voice");
  EXPECT_EQ(Param(*Tel[1], "TYPE")->Value, "work,cell,voice,video,text");
  EXPECT_EQ(S.GetItemValue("KEY"), "http://www.viagenie.ca/simon.perreault/simon.asc");
  EXPECT_EQ(S.GetItemValue("GEO"), "geo:46.772673,-71.282945");

  TVersitParser Ph;
  ASSERT_TRUE(Ph.SetVersit(LoadData("v30_photo.vcf")));
  std::string Photo = Ph.GetItemValue("PHOTO");
  ASSERT_EQ(Photo.size(), 24000u);
  for (std::size_t i = 0; i < Photo.size(); ++i)
    ASSERT_EQ(static_cast<unsigned char>(Photo[i]), (i * 7 + 3) % 256) << i;
  EXPECT_EQ(Ph.GetItemValue("EMAIL"), "paula@example.com");

  TVersitParser L;
  ASSERT_TRUE(L.SetVersit(LoadData("long_line_40k.vcf")));
  EXPECT_EQ(L.GetItemValue("NOTE").size(), 40960u);
  EXPECT_EQ(L.GetItemValue("TEL"), "+1 555 0199");
}

// Every sample survives a write and a second read with names, parameters
// and values intact.
TEST(VersitParser, SampleCardsRoundTrip) {
  for (const char* Name : {"rfc2426_frank.vcf", "rfc2426_tim.vcf", "rfc6350_simon.vcf",
                           "v21_qp_latin1.vcf", "v30_photo.vcf", "quote_unclosed.vcf",
                           "long_line_40k.vcf", "apple_groups.vcf"}) {
    for (TVersitFormat Fmt : {vf8bit, vf7bit}) {
      SCOPED_TRACE(std::string(Name) + (Fmt == vf7bit ? " 7-bit" : " 8-bit"));
      TVersitParser A;
      ASSERT_TRUE(A.SetVersit(LoadData(Name)));
      A.Data.Format = Fmt;
      TVersitParser B;
      ASSERT_TRUE(B.SetVersit(A.GetVersit()));
      ASSERT_EQ(A.Data.Items.size(), B.Data.Items.size());
      for (std::size_t i = 0; i < A.Data.Items.size(); ++i) {
        const TVersitItem& X = A.Data.Items[i];
        const TVersitItem& Y = B.Data.Items[i];
        EXPECT_EQ(X.Name, Y.Name);
        EXPECT_EQ(X.Value, Y.Value) << X.Name;
        auto Kept = [](const TVersitItem& I) {
          std::vector<TVersitAttribute> R;
          for (const TVersitAttribute& At : I.Attributes)
            if (At.Name != "ENCODING" && At.Name != "VALUE") R.push_back(At);
          return R;
        };
        std::vector<TVersitAttribute> PX = Kept(X), PY = Kept(Y);
        ASSERT_EQ(PX.size(), PY.size()) << X.Name;
        for (std::size_t k = 0; k < PX.size(); ++k) {
          EXPECT_EQ(PX[k].Name, PY[k].Name);
          // Text is held in UTF-8, so it is written with that charset.
          EXPECT_EQ(PY[k].Value, PX[k].Name == "CHARSET" ? "UTF-8" : PX[k].Value);
        }
      }
    }
  }
}

// ---- Untrusted input ---------------------------------------------------------------

TEST(VersitParser, LimitsGiveAClearFailure) {
  TVersitParser P;
  std::string Huge = "BEGIN:VCARD\r\nNOTE:" + std::string(10u * 1024 * 1024, 'x') + "\r\nEND:VCARD";
  EXPECT_FALSE(P.SetVersit(Huge));
  EXPECT_NE(P.ParseError.find("longer than"), std::string::npos);

  // The same length reached by folding.
  std::string Folded = "BEGIN:VCARD\r\nNOTE:";
  std::string Piece = std::string(1000, 'y') + "\r\n ";
  for (int i = 0; i < 9000; ++i) Folded += Piece;
  EXPECT_FALSE(P.SetVersit(Folded));
  EXPECT_NE(P.ParseError.find("longer than"), std::string::npos);

  std::string Deep;
  for (int i = 0; i < kMaxVersitNesting + 5; ++i) Deep += "BEGIN:X\r\n";
  EXPECT_FALSE(P.SetVersit(Deep, true));
  EXPECT_NE(P.ParseError.find("nested"), std::string::npos);

  std::string Many = "BEGIN:VCARD\r\n";
  for (std::size_t i = 0; i <= kMaxVersitItems; ++i) Many += "TEL:1\r\n";
  EXPECT_FALSE(P.SetVersit(Many));
  EXPECT_NE(P.ParseError.find("properties"), std::string::npos);

  std::string Params = "BEGIN:VCARD\r\nTEL";
  for (std::size_t i = 0; i <= kMaxVersitAttributes; ++i) Params += ";A=1";
  EXPECT_FALSE(P.SetVersit(Params + ":1\r\n"));
  EXPECT_NE(P.ParseError.find("parameters"), std::string::npos);

  // A good parse clears the reason.
  EXPECT_TRUE(P.SetVersit("BEGIN:VCARD\r\nFN:ok\r\nEND:VCARD"));
  EXPECT_EQ(P.ParseError, "");
}

TEST(VersitParser, GarbageNulBytesAndEveryTruncationDoNotCrash) {
  std::string Card = LoadData("v21_qp_latin1.vcf") ;
  Card.insert(30, std::string("\0\0NUL", 5));
  for (std::size_t Len = 0; Len <= Card.size(); ++Len) {
    TVersitParser P;
    P.SetVersit(std::string_view(Card).substr(0, Len), Len % 2 == 0, true);
    P.GetVersit();
  }
  std::mt19937 Rng(12345);
  const std::string Alphabet = "BEGIN:END;=\"\\\r\n \tVCARD,.xX-Q=0A\x00\xff";
  for (int Round = 0; Round < 300; ++Round) {
    std::string S;
    int N = static_cast<int>(Rng() % 400);
    for (int i = 0; i < N; ++i) S += Alphabet[Rng() % Alphabet.size()];
    TVersitParser P;
    P.SetVersit(S, Round % 2 == 0, true);
    P.Data.Format = Round % 3 == 0 ? vf7bit : vf8bit;
    TVersitParser Q;
    Q.SetVersit(P.GetVersit());
  }
  // Parsing directly from a text without a final line break ends.
  TVersitParser D;
  int Index = 0;
  bool FRead = true;
  std::string S;
  EXPECT_TRUE(D.ParseVersit("BEGIN:VCARD\nFN:x", Index, FRead, S, false, false));
  EXPECT_EQ(D.GetItemValue("FN"), "x");
}

// ---- Escaping ----------------------------------------------------------------------

TEST(VersitEscaping, Table) {
  struct Case {
    std::string In, Out8, Out7;
  } Cases[] = {
      {"a,b;c\\d", "a\\,b\\;c\\\\d", "a,b\\;c\\\\d"},
      {"l1\r\nl2\nl3\rx", "l1\\nl2\\nl3x", "l1=0D=0Al2=0Al3=0Dx"},
      {"tab\there\x01", "tab\there ", "tab\there "},
      {"colon:stays", "colon:stays", "colon:stays"},
      {"a=b?", "a=b?", "a=b?"},
      {"\xC3\xBC=", "\xC3\xBC=", "=C3=BC=3D"},
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(VGetEscapeString(C.In, vf8bit), C.Out8) << C.In;
    EXPECT_EQ(VGetEscapeString(C.In, vf7bit), C.Out7) << C.In;
  }
  struct Un {
    std::string In, Out;
  } Unescapes[] = {
      {"a\\,b\\;c\\:d", "a,b;c:d"}, {"x\\ny\\Nz", "x\r\ny\r\nz"}, {"a\\\\n", "a\\n"},
      {"end\\", "end\\"},           {"no escapes", "no escapes"},  {"\\\\", "\\"},
      // An escaped backslash before an escaped line break: both count.
      {"C:\\\\\\nD:", "C:\\\r\nD:"},   {"a\\\\\\\\b", "a\\\\b"},
  };
  for (const Un& U : Unescapes) {
    std::string S = U.In;
    VEscapedString(S);
    EXPECT_EQ(S, U.Out) << U.In;
  }
  EXPECT_EQ(VGetEscapeAttribute("WORK,VOICE", vf8bit), "\"WORK\\,VOICE\"");
  EXPECT_EQ(VGetEscapeAttribute("a\"b", vf8bit), "ab");
}

TEST(VersitEscaping, SevenBitPartsAsQuotedPrintableThenEscaped) {
  // The 7-bit escaping of a part: quoted-printable when the whole value
  // needs it (a byte above 127 or a line feed), then '\\' and ';' escaped
  // and other controls blanked; every byte in every place, against the
  // mail encoder followed by that escaping.
  auto Reference = [](std::string_view Part, std::string_view Whole) {
    const bool QP = std::any_of(Whole.begin(), Whole.end(), [](char c) { return static_cast<unsigned char>(c) > 127 || c == '\n'; });
    const std::string T = QP ? MimeUnit::EncodeQuoted(Part, false, false, false) : std::string(Part);
    std::string R;
    for (const char c : T) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '\\') R += "\\\\";
      else if (c == ';') R += "\\;";
      else if (b < 32 && c != '\t' && c != '\n' && c != '\r') R += ' ';
      else R += c;
    }
    return R;
  };
  for (int B = 0; B < 256; ++B) {
    const char C = static_cast<char>(B);
    for (const std::string& Part : {std::string(1, C), "a" + std::string(1, C) + "b;c", std::string(3, C) + "x"})
      for (const std::string& Whole : {Part, Part + "\xC3\xBC", Part + "\n", std::string("plain")}) {
        EXPECT_EQ(VGetEscapePart(Part, Whole, vf7bit), Reference(Part, Whole)) << B;
        std::string Out = "head";
        VAppendEscapePart(Out, Part, Whole, vf7bit);
        EXPECT_EQ(Out, "head" + Reference(Part, Whole)) << B;
      }
  }
}

TEST(VersitEscaping, EightBitEscapingAsByteByByte) {
  // Runs are found eight bytes at a time: every byte that matters in every
  // place of texts of many lengths, against the rule applied byte by byte.
  auto Reference = [](std::string_view S) {
    std::string R;
    for (std::size_t i = 0; i < S.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(S[i]);
      if (c == '\r') {
        if (i + 1 < S.size() && S[i + 1] == '\n') {
          R += "\\n";
          ++i;
        }
      } else if (c == '\n') {
        R += "\\n";
      } else if (c == ',' || c == ';' || c == '\\') {
        R += '\\';
        R += static_cast<char>(c);
      } else if (c < 32 && c != '\t') {
        R += ' ';
      } else {
        R += static_cast<char>(c);
      }
    }
    return R;
  };
  const std::string Special = std::string(",;\\\t\r\n\x01\x1F \x7F\x80\xFF") + '\0';
  for (std::size_t Len = 0; Len <= 40; ++Len)
    for (std::size_t At = 0; At < std::max<std::size_t>(Len, 1); ++At)
      for (char C : Special) {
        std::string T(Len, 'a');
        if (Len > 0) T[At] = C;
        if (Len > 3) T[Len - 1] = C;
        ASSERT_EQ(VGetEscapeString(T, vf8bit), Reference(T)) << Len << " " << At << " " << static_cast<int>(C);
      }
}

TEST(VersitEscaping, EightBitEscapingAfterTabs) {
  // A TAB is looked at and passed over where the run is sought: an escaped
  // byte after one (in the same or a later block of bytes) is still found.
  for (std::size_t Len = 2; Len <= 40; ++Len)
    for (std::size_t Tab = 0; Tab + 1 < Len; ++Tab)
      for (std::size_t At = Tab + 1; At < Len; ++At)
        for (const char C : {',', '\n', '\x01'}) {
          std::string T(Len, 'a');
          T[Tab] = '\t';
          T[At] = C;
          const std::string Escaped = C == ',' ? "\\," : C == '\n' ? "\\n" : " ";
          const std::string Want = T.substr(0, At) + Escaped + T.substr(At + 1);
          ASSERT_EQ(VGetEscapeString(T, vf8bit), Want) << Len << " " << Tab << " " << At;
        }
}

TEST(VersitEscaping, SevenBitValuesAsByteByByte) {
  // The 7-bit form reads a value eight bytes at a time: every byte that
  // matters in every place of values of many lengths, against the rule
  // applied byte by byte (CHARSET for a byte above 127, quoted-printable
  // for one or a line feed, the value as it stands when nothing in it
  // needs an escape).
  auto Reference = [](std::string_view V) {
    bool High = false, LF = false, AsItStands = true;
    for (const char c : V) {
      const auto b = static_cast<unsigned char>(c);
      High = High || b > 127;
      LF = LF || c == '\n';
      if (b > 127 || (b < 32 && c != '\t') || c == '\\' || c == ';') AsItStands = false;
    }
    std::string Line = "X";
    if (High) Line += ";CHARSET=UTF-8";
    if (High || LF) Line += ";ENCODING=QUOTED-PRINTABLE";
    Line += ':';
    if (AsItStands) return Line + std::string(V);
    const std::string T = High || LF ? MimeUnit::EncodeQuoted(V, false, false, false) : std::string(V);
    for (const char c : T) {
      const auto b = static_cast<unsigned char>(c);
      if (c == '\\') Line += "\\\\";
      else if (c == ';') Line += "\\;";
      else if (b < 32 && c != '\t' && c != '\n' && c != '\r') Line += ' ';
      else Line += c;
    }
    return Line;
  };
  TVersitParser P;
  P.Data.Format = vf7bit;
  const std::string Special = std::string("\\;\t\r\n\x01\x1F =?:,\x7F\x80\xC3\xFF") + '\0';
  for (std::size_t Len = 0; Len <= 40; ++Len)
    for (std::size_t At = 0; At < std::max<std::size_t>(Len, 1); ++At)
      for (char C : Special) {
        TVersitItem I;
        I.Name = "X";
        I.Value.assign(Len, 'a');
        if (Len > 0) I.Value[At] = C;
        if (Len > 3) I.Value[Len - 1] = C;
        const std::string Value = I.Value;
        ASSERT_EQ(P.GetVersitItem(I), Reference(Value)) << Len << " " << At << " " << static_cast<int>(C);
      }
}

TEST(VersitEscaping, SevenBitParameterValuesAsByteByByte) {
  // A 7-bit parameter value is read eight bytes at a time too: written as
  // it stands only when no byte of it needs the escaping (or quoting).
  TVersitParser P;
  P.Data.Format = vf7bit;
  const std::string Special = std::string("\\;:,\"\t\r\n\x01\x1F =\x7F\x80\xC3\xFF") + '\0';
  for (std::size_t Len = 1; Len <= 40; ++Len)
    for (std::size_t At = 0; At < Len; ++At)
      for (char C : Special) {
        std::string T(Len, 'a');
        T[At] = C;
        if (Len > 3) T[Len - 1] = C;
        bool AsItStands = true;
        for (const char c : T) {
          const auto b = static_cast<unsigned char>(c);
          if (b > 127 || (b < 32 && c != '\t') || c == '\\' || c == ';' || c == ':' || c == ',' || c == '"' ||
              c == '=')
            AsItStands = false;
        }
        TVersitItem I;
        I.Name = "X";
        I.Value = "v";
        I.Attributes.push_back({"P", T, {}, {}, veNone});
        ASSERT_EQ(P.GetVersitItem(I), "X;P=" + (AsItStands ? T : VGetEscapeAttribute(T, vf7bit)) + ":v")
            << Len << " " << At << " " << static_cast<int>(C);
      }
}

TEST(VersitEscaping, QuotedPrintableValues) {
  // Text without an '=' decodes to itself, whatever line ends and blanks
  // it holds; the decoder's own line end never stays.
  for (const char* Plain : {"", "a", "two words ", " lead", "line\r\n", "x\r\ny", "\r\n\r\n", "tab\t"})
    EXPECT_EQ(VDecodeQuotedValue(Plain), Plain) << Plain;
  EXPECT_EQ(VDecodeQuotedValue("M=FCller"), "M\xFCller");
  EXPECT_EQ(VDecodeQuotedValue("soft="), "soft");
  EXPECT_EQ(VDecodeQuotedValue("one=0D=0Atwo"), "one\r\ntwo");
  EXPECT_EQ(VDecodeQuotedValue("a=\r\nb"), "ab");
}

TEST(VersitEscaping, QuotedPrintableValuesAsTheMailDecoder) {
  // Well-formed escapes are read from the front in one pass, all else by
  // the mail decoder (which reads an escape from bytes decoded already):
  // every text of up to five bytes over escape digits, non-digits, line
  // ends, blanks and '=', against that decoder without its own line end.
  auto Reference = [](std::string_view E) {
    if (E.find('=') == std::string_view::npos) return std::string(E);
    std::string R = MimeUnit::DecodeQuoted(E, false);
    if (E.back() != '=' && R.size() >= 2 && R.compare(R.size() - 2, 2, "\r\n") == 0) R.resize(R.size() - 2);
    return R;
  };
  const std::string Alphabet = "=0AfFgZ\r\n \xFC";
  std::string T;
  std::function<void(std::size_t)> Grow = [&](std::size_t Left) {
    ASSERT_EQ(VDecodeQuotedValue(T), Reference(T)) << T;
    if (Left == 0) return;
    for (char C : Alphabet) {
      T.push_back(C);
      Grow(Left - 1);
      T.pop_back();
    }
  };
  Grow(5);
  for (const char* Long : {"=3D41=3=41==41", "M=FCller=0D=0A=", "x=4g=20y", "=E9t=E9 =\r\n"})
    EXPECT_EQ(VDecodeQuotedValue(Long), Reference(Long)) << Long;
}

TEST(VersitEscaping, QuotedPrintableLongTextsAsTheMailDecoder) {
  // The text is decoded in its own room: runs and escapes of every kind one
  // after another (so that the decoded text falls behind the text still to
  // read by different steps), and a "= " anywhere (which gives more than it
  // takes), against the mail decoder.
  auto Reference = [](std::string_view E) {
    if (E.find('=') == std::string_view::npos) return std::string(E);
    std::string R = MimeUnit::DecodeQuoted(E, false);
    if (E.back() != '=' && R.size() >= 2 && R.compare(R.size() - 2, 2, "\r\n") == 0) R.resize(R.size() - 2);
    return R;
  };
  const std::string Pieces[] = {"abc", "=41", "=\r\n", "=\r", "=\n", "=G", "=4Z", "=fc", "=\xFC" "1", "=",
                                "= ", "x y", "=3D"};
  for (const std::string& A : Pieces)
    for (const std::string& B : Pieces)
      for (const std::string& C : Pieces) {
        const std::string T = "M" + A + "ll" + B + C + "er" + A + C;
        EXPECT_EQ(VDecodeQuotedValue(T), Reference(T)) << T;
      }
}

TEST(VersitEscaping, AllListItemsInOneScanAsOneByOne) {
  // Texts with escapes, empty parts, too few and too many parts, and items
  // of each encoding (with a character set): every part as the reading of
  // that one part gives it.
  const std::string Texts[] = {"",          "a",          ";",         "a;b\\;c;d",   "a;b\\\\;c",
                               ";;x;;",     "M=FCller;J=F6rg;;;", "x\\ny;\\,z;\\", "one;two;three;four;five;six;seven;eight",
                               "QUJD;REVG", "a\\\\\\;b;c"};
  TVersitItem Items[4];
  Items[1].Encoding = veQuoted;
  Items[1].Attributes.push_back({"CHARSET", "ISO-8859-1", "", "", veNone});
  Items[2].Encoding = veBase64;
  Items[3].Encoding = vePlain;
  for (const std::string& T : Texts)
    for (const TVersitItem* Item : std::initializer_list<const TVersitItem*>{nullptr, &Items[0], &Items[1], &Items[2], &Items[3]})
      for (std::size_t Count : {1u, 3u, 7u}) {
        std::vector<std::string> Parts(Count, "stale");
        std::vector<std::string*> Into;
        for (std::string& P : Parts) Into.push_back(&P);
        VersitGetListItems(T, Item, Into.data(), Count);
        for (std::size_t I = 0; I < Count; ++I)
          EXPECT_EQ(Parts[I], VersitGetListItem(T, static_cast<int>(I), Item)) << T << " part " << I;
      }
}

TEST(VersitEscaping, ListItemsFoundEightBytesAtATimeAsOneByOne) {
  // The scan looks at eight bytes at a time: a separator, a backslash or a
  // byte above ASCII in every place of a longer text, two at a time (in
  // one word, across words, side by side), each part as the reading of
  // that one part gives it.
  const char Specials[] = {';', '\\', '\xE9', 'a'};
  const char* const Charsets[] = {nullptr, "ISO-8859-1", "KOI8-R"};
  constexpr std::size_t kLength = 19;
  for (const char* Charset : Charsets)
    for (TVersitEncoding Enc : {veNone, vePlain}) {
      TVersitItem Item;
      Item.Encoding = Enc;
      if (Charset) Item.Attributes.push_back({"CHARSET", Charset, "", "", veNone});
      for (std::size_t P = 0; P < kLength; ++P)
        for (std::size_t Q = P; Q < kLength; ++Q)
          for (char A : Specials)
            for (char B : Specials) {
              std::string T = "abcdefghijklmnopqrs";
              T[P] = A;
              T[Q] = B;
              std::string Parts[4] = {"stale", "stale", "stale", "stale"};
              std::string* Into[] = {&Parts[0], &Parts[1], &Parts[2], &Parts[3]};
              VersitGetListItems(T, &Item, Into, 4);
              for (std::size_t I = 0; I < 4; ++I)
                ASSERT_EQ(Parts[I], VersitGetListItem(T, static_cast<int>(I), &Item))
                    << T << " part " << I << " encoding " << Enc << " charset " << (Charset ? Charset : "-");
            }
    }
}

TEST(VersitEscaping, ListItemsTakenAsTheyStandAsDecoded) {
  // Parts taken without decoding (no escape, no '=', ASCII) and
  // quoted-printable parts read from the front, beside the texts that need
  // the whole decoding: escapes sharing bytes, escapes cut off at a part's
  // end, non-hex digits, escaped '=', bytes above ASCII (Latin-1, UTF-8,
  // broken UTF-8), in each encoding and kind of charset.
  const std::string Texts[] = {"plain;text",      "=4=41;x",          "a=4;b=",         "=;==;=41=",
                               "x=G1;=41=42",     "=0d=0A;=0D=0A=0D", "\\=41;=5C=41",   "=3D41;=3d",
                               "caf=E9;na=EFve",  "caf\xE9;M\xC3\xBCller", "\xC3;\xFF\xFE;a\xC3\xBC", "a=C3=BC;=C3",
                               "=\r\nb;c=\nd",    "= x;a=20b",        "tab\t;\r\n;",    "QUJD;w6Q=;==",
                               "a\\;b;c\\\\;d",  "x\\",             "\\\\\\;;y\\\xE9", "\xE9\\;=E9;\\\\"};
  const char* const Charsets[] = {nullptr, "UTF-8", "ISO-8859-1", "windows-1252", "KOI8-R"};
  for (const char* Charset : Charsets)
    for (TVersitEncoding Enc : {veNone, veQuoted, veBase64, vePlain}) {
      TVersitItem Item;
      Item.Encoding = Enc;
      if (Charset) Item.Attributes.push_back({"CHARSET", Charset, "", "", veNone});
      for (const std::string& T : Texts) {
        std::vector<std::string> Parts(4, "stale");
        std::vector<std::string*> Into;
        for (std::string& P : Parts) Into.push_back(&P);
        VersitGetListItems(T, &Item, Into.data(), Parts.size());
        for (std::size_t I = 0; I < Parts.size(); ++I)
          EXPECT_EQ(Parts[I], VersitGetListItem(T, static_cast<int>(I), &Item))
              << T << " part " << I << " encoding " << Enc << " charset " << (Charset ? Charset : "-");
      }
    }
}

TEST(VersitEscaping, ListItemsAndNames) {
  EXPECT_EQ(VersitGetListItem("a;b\\;c;d", 1, nullptr), "b;c");
  EXPECT_EQ(VersitGetListItem("a;b\\\\;c", 2, nullptr), "c");
  EXPECT_EQ(VersitGetListItem("a;b", 5, nullptr), "");
  EXPECT_EQ(VersitGetListItem("", 0, nullptr), "");
  EXPECT_EQ(VNameWithoutGroup("ITEM1.TEL"), "TEL");
  EXPECT_EQ(VNameWithoutGroup("A.B.C"), "B");
  EXPECT_EQ(VNameWithoutGroup("TEL"), "TEL");
  TVersitItem I;
  I.Attributes.push_back({"TYPE", "", "", "", veNone});
  I.Attributes.push_back({"TYPE", "x", "", "", veNone});
  EXPECT_EQ(VGetAttribute(I, "TYPE"), "");
  EXPECT_EQ(VGetAttrValue(I.Attributes[0]), "TYPE");
  EXPECT_EQ(VersitMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(VersitMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");  // remembered
}

TEST(VersitParser, AttributesAndFilter) {
  TVersitParser P;
  P.Data.ObjectType = "VCARD";
  TVersitItem* I = P.AddItem("TEL", "1");
  P.AddAttribute(*I, "TYPE", "HOME");
  P.AddAttribute(*I, "TYPE", "CELL", veNone, true, ",");
  P.AddAttribute(*I, "", "ignored");
  ASSERT_EQ(I->Attributes.size(), 1u);
  EXPECT_EQ(I->Attributes[0].Value, "HOME,CELL");
  P.AddItem("FN", "x");
  P.AddItem("ITEM1.EMAIL", "e");
  P.Filter = "+fn, item1.email";
  EXPECT_EQ(P.GetVersitItems(), "FN:x\r\nITEM1.EMAIL:e\r\n");
  P.Filter = "FN";
  EXPECT_EQ(P.GetVersitItems(), "TEL;TYPE=\"HOME\\,CELL\":1\r\nITEM1.EMAIL:e\r\n");
  P.Filter.clear();
  P.Data.Method = "PUBLISH";
  P.Data.Version = "3.0";
  P.Data.ProdID = "-//x//y";
  P.Data.Other = "RAW:1\r\n";
  EXPECT_EQ(P.GetVersit(),
            "BEGIN:VCARD\r\nMETHOD:PUBLISH\r\nVERSION:3.0\r\nPRODID:-//x//y\r\nRAW:1\r\n"
            "TEL;TYPE=\"HOME\\,CELL\":1\r\nFN:x\r\nITEM1.EMAIL:e\r\nEND:VCARD\r\n");
}

TEST(VersitParser, AParameterValueWithBlanksAtItsEndsComesBackWhole) {
  // The reader trims a bare value; the writer quotes one that begins or
  // ends with a blank, a tab or a control (which it writes as a blank).
  TVersitParser P;
  P.Data.ObjectType = "VCARD";
  TVersitItem* I = P.AddItem("X-LABEL", "Desk");
  P.AddAttribute(*I, "X-A", "  lead");
  P.AddAttribute(*I, "X-B", "trail\t");
  P.AddAttribute(*I, "X-C", std::string("\0\0h", 3));
  P.AddAttribute(*I, "X-D", "in side");
  const std::string Text = P.GetVersit();
  EXPECT_NE(Text.find("X-LABEL;X-A=\"  lead\";X-B=\"trail\t\";X-C=\"  h\";X-D=in side:Desk"), std::string::npos)
      << Text;
  TVersitParser Q;
  ASSERT_TRUE(Q.SetVersit(Text));
  ASSERT_EQ(Q.Data.Items.size(), 1u);
  const auto& A = Q.Data.Items[0].Attributes;
  ASSERT_EQ(A.size(), 4u);
  EXPECT_EQ(A[0].Value, "  lead");
  EXPECT_EQ(A[1].Value, "trail\t");
  EXPECT_EQ(A[2].Value, "  h");
  EXPECT_EQ(A[3].Value, "in side");
}

// ---- Dates, durations and zones --------------------------------------------------

namespace {

double LocalOf(double UTC) {
  double L = UTC + rtl::LocalUTCOffsetMinutes(UTC) / 1440.0;
  return UTC + rtl::LocalUTCOffsetMinutes(L) / 1440.0;
}

TvTimeZone CentralEurope() {
  TvTimeZone Z;
  Z.TZID = "Europe/Berlin";
  Z.Standard.Active = true;
  Z.Standard.TZOffsetFrom = 2 / 24.0;
  Z.Standard.TZOffsetTo = 1 / 24.0;
  Z.Standard.TZName = "CET";
  Z.Standard.DTStart = rtl::EncodeDate(1970, 10, 25) + rtl::EncodeTime(3, 0, 0, 0);
  Z.Standard.Recurrence.Type_ = rtYearDaily;
  Z.Standard.Recurrence.YearRepeat = 1;
  Z.Standard.Recurrence.Month = 10;
  Z.Standard.Recurrence.Day = 1;
  Z.Standard.Recurrence.Week = 5;
  Z.Daylight = Z.Standard;
  Z.Daylight.TZOffsetFrom = 1 / 24.0;
  Z.Daylight.TZOffsetTo = 2 / 24.0;
  Z.Daylight.TZName = "CEST";
  Z.Daylight.DTStart = rtl::EncodeDate(1970, 3, 29) + rtl::EncodeTime(2, 0, 0, 0);
  Z.Daylight.Recurrence.Month = 3;
  return Z;
}

}  // namespace

TEST(VersitDates, Reading) {
  const double Jan2 = rtl::EncodeDate(2023, 1, 2);
  const double T1030 = rtl::EncodeTime(10, 30, 0, 0);
  EXPECT_EQ(VSetDate("20230102", vdtDate), Jan2);
  EXPECT_EQ(VSetDate("2023-01-02", vdtDate), Jan2);
  TvTimeFormat F = tfTZ;
  EXPECT_NEAR(VSetDate("20230102T103000Z", vdtDateTime, &F), LocalOf(Jan2 + T1030), 1e-9);
  EXPECT_EQ(F, tfUTC);
  EXPECT_NEAR(VSetDate("2023-01-02T10:30:00", vdtDateTime, &F), Jan2 + T1030, 1e-9);
  EXPECT_EQ(F, tfFloating);
  F = tfUTC;
  EXPECT_EQ(VSetDate("20230102", vdtDateTime, &F), -Jan2);
  EXPECT_EQ(F, tfFloating);

  struct Case {
    const char* Text;
    double Expected;
  } Cases[] = {
      {"16040229", rtl::EncodeDate(1904, 2, 29)}, {"19000229", rtl::EncodeDate(1900, 3, 1)},
      {"00000101", rtl::EncodeDate(1904, 1, 1)},  {"20231301", 0},
      {"", 0},                                    {"garbage!", 0},
  };
  for (const Case& C : Cases) EXPECT_EQ(VSetDate(C.Text, vdtDate), C.Expected) << C.Text;
  // An impossible time keeps the date and leaves the format alone.
  F = tfTZ;
  EXPECT_EQ(VSetDate("20230102T250000", vdtDateTime, &F), Jan2);
  EXPECT_EQ(F, tfTZ);

  struct Dur {
    const char* Text;
    double Days;
  } Durations[] = {{"PT15M", 15 / 1440.0}, {"-P1D", -1}, {"P1W2D", 9}, {"-PT1H30M", -0.0625},
                   {"PT30S", 30 / 86400.0}, {"P", 0}};
  for (const Dur& D : Durations) EXPECT_NEAR(VSetDate(D.Text, vdtDuration), D.Days, 1e-12) << D.Text;
  EXPECT_NEAR(VSetDate("20230102T103000", vdtDuration), Jan2 + T1030, 1e-9);

  // Texts around the length kept on the stack read as their short forms.
  for (std::size_t Pad : {0u, 40u, 44u, 45u, 46u, 200u}) {
    const std::string Dashes(Pad, '-');
    EXPECT_EQ(VSetDate("2023-01-02" + Dashes, vdtDate), Jan2) << Pad;
    F = tfTZ;
    EXPECT_NEAR(VSetDate("2023-01-02T10:30:00Z" + std::string(Pad, ':') + Dashes, vdtDateTime, &F),
                LocalOf(Jan2 + T1030), 1e-9)
        << Pad;
    EXPECT_EQ(F, tfUTC);
    EXPECT_NEAR(VSetDate("20230102T103000" + std::string(Pad, 'x'), vdtDateTime), Jan2 + T1030, 1e-9) << Pad;
  }
}

TEST(VersitDates, Writing) {
  struct Dur {
    double Days;
    const char* Text;
  } Durations[] = {{1.5, "P1DT12H"}, {0, "PT0M"}, {-0.25, "-PT6H"}, {15 / 1440.0, "PT15M"}};
  for (const Dur& D : Durations) EXPECT_EQ(VGetDate(D.Days, vdtDuration), D.Text);

  const double Jan2 = rtl::EncodeDate(2023, 1, 2);
  TVersitParser P;
  TVersitItem* Item = nullptr;
  EXPECT_EQ(VGetDate(-Jan2, vdtDateTime, tfUTC, nullptr, "DTSTART", &P, &Item), "20230102");
  ASSERT_NE(Item, nullptr);
  EXPECT_EQ(VGetAttribute(*Item, "VALUE"), "DATE");
  EXPECT_EQ(VGetDate(0, vdtDateTime, tfUTC, nullptr, "DTEND", &P, &Item), "");
  EXPECT_EQ(Item, nullptr);
  EXPECT_EQ(P.Data.Items.size(), 1u);
  EXPECT_EQ(VGetDate(Jan2, vdtDate), "20230102");

  double Local = Jan2 + rtl::EncodeTime(10, 30, 0, 0);
  EXPECT_EQ(VGetDate(Local, vdtDateTime, tfFloating), "20230102T103000");
  // UTC text read back gives the same local moment.
  std::string U = VGetDate(Local, vdtDateTime, tfUTC);
  EXPECT_EQ(U.back(), 'Z');
  EXPECT_NEAR(VSetDate(U, vdtDateTime), Local, 1e-6);
  EXPECT_NEAR(VSetDate(VGetDate(Local, vdtDuration, tfUTC, nullptr, "TRIGGER", &P, &Item),
                       vdtDuration),
              Local, 1e-6);
  EXPECT_EQ(VGetAttribute(*Item, "VALUE"), "DATE-TIME");
}

TEST(VersitDates, SpecialValuesAndTables) {
  EXPECT_TRUE(IsAllDayTime(-45000.5));
  EXPECT_FALSE(IsAllDayTime(-0.5));  // truncated toward zero
  EXPECT_TRUE(IsDateTimeRelative(-3650));
  EXPECT_FALSE(IsDateTimeRelative(3650.01));
  EXPECT_TRUE(IsTimeDefined(0));
  EXPECT_FALSE(IsTimeDefined(-1));
  EXPECT_FALSE(IsDateDefined(0));
  bool Found = false;
  EXPECT_EQ(VTypeStringIndex(VStatusType, 11, "needs-action", Found), vsNEEDSACTION);
  EXPECT_TRUE(Found);
  EXPECT_EQ(VTypeStringIndex(VClassType, 2, "SECRET", Found), 0);
  EXPECT_FALSE(Found);
}

TEST(VersitZones, DifferenceAndRoundTrip) {
  TvTimeZone Z = CentralEurope();
  EXPECT_NEAR(VGetTimeZoneDifference(rtl::EncodeDate(2023, 7, 1), Z, true), 2 / 24.0, 1e-12);
  EXPECT_NEAR(VGetTimeZoneDifference(rtl::EncodeDate(2023, 1, 15), Z, true), 1 / 24.0, 1e-12);
  // Switch moments: last Sunday of March 2023 is the 26th, of October the 29th.
  EXPECT_NEAR(VGetTimeZoneDifference(rtl::EncodeDate(2023, 3, 26) + 1.9 / 24, Z, true), 1 / 24.0, 1e-12);
  EXPECT_NEAR(VGetTimeZoneDifference(rtl::EncodeDate(2023, 3, 26) + 2.1 / 24, Z, true), 2 / 24.0, 1e-12);
  EXPECT_NEAR(VGetTimeZoneDifference(rtl::EncodeDate(2023, 10, 29) + 3.1 / 24, Z, true), 1 / 24.0, 1e-12);

  std::string Text = VGetTimeZone(Z, vf8bit);
  EXPECT_EQ(Text.rfind("BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\n", 0), 0u) << Text;
  EXPECT_NE(Text.find("TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"), std::string::npos);
  TvTimeZone R;
  EXPECT_TRUE(VSetTimeZone(Text, R, vf8bit));
  EXPECT_EQ(R.TZID, "Europe/Berlin");
  for (auto Parts : {std::pair{&Z.Standard, &R.Standard}, std::pair{&Z.Daylight, &R.Daylight}}) {
    const TvTimeZoneData& A = *Parts.first;
    const TvTimeZoneData& B = *Parts.second;
    EXPECT_TRUE(B.Active);
    EXPECT_EQ(B.TZName, A.TZName);
    EXPECT_NEAR(B.TZOffsetFrom, A.TZOffsetFrom, 1e-12);
    EXPECT_NEAR(B.TZOffsetTo, A.TZOffsetTo, 1e-12);
    EXPECT_NEAR(B.DTStart, A.DTStart, 1e-9);
    EXPECT_EQ(B.Recurrence.Type_, A.Recurrence.Type_);
    EXPECT_EQ(B.Recurrence.Month, A.Recurrence.Month);
    EXPECT_EQ(B.Recurrence.Day, A.Recurrence.Day);
    EXPECT_EQ(B.Recurrence.Week, A.Recurrence.Week);
  }
  TvTimeZone E = CentralEurope();
  EXPECT_TRUE(VSetTimeZone("", E, vf8bit));
  EXPECT_FALSE(E.Standard.Active);
  EXPECT_FALSE(E.Daylight.Active);

  TvTimeZoneData Neg;
  Neg.Active = true;
  Neg.TZOffsetTo = -(5.5 / 24);
  TvTimeZone W;
  W.Standard = Neg;
  TvTimeZone WR;
  VSetTimeZone(VGetTimeZone(W, vf8bit), WR, vf8bit);
  EXPECT_NE(VGetTimeZone(W, vf8bit).find("TZOFFSETTO:-0530"), std::string::npos);
  EXPECT_NEAR(WR.Standard.TZOffsetTo, -(5.5 / 24), 1e-12);

  // Offsets as written, by the old bare form and with seconds; one of a
  // day or more is none, so that the zone written reads back to itself.
  const std::pair<const char*, double> Offsets[] = {
      {"+0100", 1.0 / 24}, {"-0530", -5.5 / 24}, {"+100", 1.0 / 24}, {"+001930", (19 * 60 + 30) / 86400.0},
      {"+2359", (23 * 60 + 59) / 1440.0}, {"+0100100", 0}, {"+990000", 0}, {"-2400", 0}};
  for (const auto& [Text, Days] : Offsets) {
    SCOPED_TRACE(Text);
    TvTimeZone Z;
    VSetTimeZone(std::string("BEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
                             "TZOFFSETFROM:+0200\r\nTZOFFSETTO:") + Text + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                 Z, vf8bit);
    ASSERT_EQ(Z.Observances.size(), 1u);
    EXPECT_NEAR(Z.Observances[0].TZOffsetTo, Days, 1e-12);
    const AnsiString Written = VGetTimeZone(Z, vf8bit);
    TvTimeZone Again;
    VSetTimeZone(Written, Again, vf8bit);
    EXPECT_EQ(VGetTimeZone(Again, vf8bit), Written);
  }
}

TEST(VersitNames, NameAndCategories) {
  TVersitParser P3;
  P3.Data.Version = "3.0";
  TvCardName N{"O'Neil", "Mary", "Ann", "Dr.", "Jr;Sr"};
  TVersitItem* I = VCardGetName(N, &P3);
  ASSERT_NE(I, nullptr);
  EXPECT_EQ(P3.GetVersitItem(*I), "N:O'Neil;Mary;Ann;Dr.;Jr\\;Sr");
  auto ReadBack = [](TVersitParser& Writer) {
    TVersitParser R;
    R.SetVersit(Writer.GetVersit(), false, true);
    TVersitItem* N = R.FindItem("N");
    return VCardSetName(N->PlainText(), N, &Writer);  // the writer's version decides
  };
  TvCardName Back = ReadBack(P3);
  EXPECT_EQ(Back.SuffixName, "Jr;Sr");
  EXPECT_EQ(Back.AddName, "Ann");

  TVersitParser P4;
  P4.Data.Version = "4.0";
  TvCardName M{"Stevenson", "John", "Philip,Paul", "Dr.", ""};
  I = VCardGetName(M, &P4);
  // The five components; the additional names stay a list.
  EXPECT_EQ(I->Value, "Stevenson;John;Philip,Paul;Dr.;");
  Back = ReadBack(P4);
  EXPECT_EQ(Back.GivenName, "John");
  EXPECT_EQ(Back.AddName, "Philip,Paul");  // every additional name is kept
  EXPECT_EQ(Back.PrefixName, "Dr.");
  // The four-component form of older stored texts reads the same.
  TVersitParser Old;
  Old.Data.Version = "4.0";
  Old.SetVersit("BEGIN:VCARD\r\nVERSION:4.0\r\nN:Stevenson;John,Philip\\,Paul;Dr.;\r\nEND:VCARD", false, true);
  TVersitItem* ON = Old.FindItem("N");
  ASSERT_NE(ON, nullptr);
  Back = VCardSetName(ON->PlainText(), ON, &Old);
  EXPECT_EQ(Back.GivenName, "John");
  EXPECT_EQ(Back.AddName, "Philip,Paul");
  EXPECT_EQ(Back.PrefixName, "Dr.");
  EXPECT_EQ(Back.SuffixName, "");

  // 7-bit: escaped per part and marked for quoted-printable.
  TVersitParser P7;
  P7.Data.Format = vf7bit;
  TvCardName U{"M\xC3\xBCller", "", "", "", ""};
  I = VCardGetName(U, &P7);
  EXPECT_EQ(VGetAttribute(*I, "ENCODING"), "QUOTED-PRINTABLE");
  EXPECT_EQ(I->Value, "M=C3=BCller;;;;");

  TVersitParser C;
  EXPECT_EQ(VCategoriesGet("", &C), nullptr);
  I = VCategoriesGet(" work, ,a;b ,home", &C);
  ASSERT_NE(I, nullptr);
  EXPECT_EQ(I->Value, "work,a\\;b,home");

  TVersitAttributeList X;
  TVersitAttribute* A = AddXAttribute(X, "X-A", "1", "TEL", "md5");
  EXPECT_EQ(A->PropName, "TEL");
  EXPECT_EQ(X.size(), 1u);
}

// Large binary values are written in pieces and read back from folded text;
// the parameters of a property may themselves be folded.
TEST(VersitParser, FoldedBase64ValuesAndParameters) {
  std::mt19937 Rng(5);
  std::string Bin(10000, '\0');
  for (char& c : Bin) c = static_cast<char>(Rng());
  TVersitParser W;
  W.Data.ObjectType = "VCARD";
  W.AddItem("PHOTO", Bin, veBase64);
  std::string Text = W.GetVersit();
  // Every physical base64 line holds 72 characters but the last.
  std::size_t Lines = 0;
  for (std::size_t P = Text.find("\r\n  "); P != std::string::npos; P = Text.find("\r\n  ", P + 1))
    ++Lines;
  EXPECT_EQ(Lines, (Bin.size() + 2) / 3 * 4 / 72);
  TVersitParser R;
  ASSERT_TRUE(R.SetVersit(Text));
  EXPECT_EQ(R.GetItemValue("PHOTO"), Bin);

  // "QUJDREVG" is "ABCDEF": folds with LF, CR LF, blanks and tabs.
  const std::string Card =
      "BEGIN:VCARD\nFN:x\nPHOTO;ENCODING=b;TYPE=JPEG:QUJ\r\n DRE\n\tVG\n"
      "LOGO;ENCO\n DING=b;TY\n PE=PNG:QU\n JDREVG\nNOTE:n\nEND:VCARD\n";
  for (bool Plain : {false, true}) {
    TVersitParser P;
    ASSERT_TRUE(P.SetVersit(Card, false, Plain));
    TVersitItem* Photo = nullptr;
    EXPECT_EQ(P.GetItemValue("PHOTO", false, &Photo), "ABCDEF");
    ASSERT_NE(Photo, nullptr);
    EXPECT_EQ(Photo->Encoding, veBase64);
    EXPECT_EQ(VGetAttribute(*Photo, "TYPE"), "JPEG");
    EXPECT_EQ(Photo->PlainText(), Plain ? "QUJDREVG" : "");
    TVersitItem* Logo = nullptr;
    EXPECT_EQ(P.GetItemValue("LOGO", false, &Logo), "ABCDEF");
    ASSERT_NE(Logo, nullptr);
    EXPECT_EQ(VGetAttribute(*Logo, "TYPE"), "PNG");
    EXPECT_EQ(P.GetItemValue("NOTE"), "n");
  }
}

// A parser hands its item list on to the next parser of its thread when it
// goes: the lists of parsers that come and go, nest, outlive the thread's
// spare or live on other threads never mix.
TEST(VersitParser, ParsersOneAfterAnotherAndAtOnceKeepTheirOwnItems) {
  auto Card = [](int N) {
    std::string C = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:card " + std::to_string(N) + "\r\n";
    for (int I = 0; I < N % 40; ++I) C += "TEL:" + std::to_string(I) + "\r\n";
    return C + "END:VCARD\r\n";
  };
  auto Check = [&](TVersitParser& P, int N) {
    ASSERT_TRUE(P.SetVersit(Card(N)));
    ASSERT_EQ(P.Data.Items.size(), static_cast<std::size_t>(1 + N % 40));
    EXPECT_EQ(P.Data.Items.front().Value, "card " + std::to_string(N));
  };
  auto Run = [&](int From) {
    for (int N = From; N < From + 100; ++N) {
      TVersitParser Outer;
      Check(Outer, N);
      {
        TVersitParser Inner;
        Check(Inner, N + 1);
      }
      EXPECT_EQ(Outer.Data.Items.front().Value, "card " + std::to_string(N));
      EXPECT_EQ(Outer.GetVersit(), Card(N));
    }
  };
  std::vector<std::thread> Threads;
  for (int T = 0; T < 4; ++T)
    Threads.emplace_back([&, T] {
      // A parser of the thread's own lifetime, made before the spare and so
      // destroyed after it.
      thread_local TVersitParser Long;
      Check(Long, 7);
      Run(T * 1000);
    });
  Run(50);
  for (std::thread& T : Threads) T.join();
}
