#include "versit/VersitUnit.h"

#include <gtest/gtest.h>

#include "platform/rtl/DateUtils.h"

using namespace VersitTypes;
using namespace VersitUnit;

namespace {

int CountOf(const std::string& Text, const std::string& Needle) {
  int N = 0;
  for (std::size_t P = Text.find(Needle); P != std::string::npos; P = Text.find(Needle, P + 1)) ++N;
  return N;
}

/// Parses Text, then rebuilds the object as a typed object does: the items
/// are cleared and the modelled properties added again from "fields".
std::string Rebuild(TXVersitParser& P, const std::string& Text,
                    const std::vector<std::pair<std::string, std::string>>& Fields) {
  P.SetVersit(Text);
  P.ClearVersit(true);
  P.Data.ObjectType = "VCARD";
  for (const auto& F : Fields) P.AddItem(F.first, F.second);
  return P.GetVersit(true);
}

}  // namespace

TEST(XVersitParser, KeepsXPropertiesAndXParameters) {
  const std::string Card =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nX-CUSTOM:abc\r\nTEL;X-LABEL=mobile;TYPE=CELL:123\r\n"
      "X-ZANDREL-MEETING;X-P=1:m1\r\nX-DUP:d\r\nX-DUP:d\r\nEND:VCARD\r\n";
  TXVersitParser P;
  std::string Out = Rebuild(P, Card, {{"TEL", "123"}});
  EXPECT_EQ(CountOf(Out, "X-DUP:d\r\n"), 2);  // repeated lines stay repeated
  EXPECT_NE(Out.find("X-CUSTOM:abc\r\n"), std::string::npos);
  EXPECT_NE(Out.find("TEL;X-LABEL=mobile:123\r\n"), std::string::npos) << Out;
  EXPECT_EQ(Out.find("X-ZANDREL-MEETING"), std::string::npos);
  // The meeting property is the calendar object's to write; when it does,
  // its X- parameters come back.
  TXVersitParser M;
  Out = Rebuild(M, Card, {{"X-ZANDREL-MEETING", "m1"}});
  EXPECT_EQ(CountOf(Out, "X-ZANDREL-MEETING"), 1);
  EXPECT_NE(Out.find("X-ZANDREL-MEETING;X-P=1:m1"), std::string::npos);
  EXPECT_GE(P.FindX("X-CUSTOM"), 0);
  EXPECT_EQ(P.FindX("x-custom"), -1);
  EXPECT_EQ(P.FindX("TEL"), -1);

  // A changed number gets no label back.
  TXVersitParser Q;
  Out = Rebuild(Q, Card, {{"TEL", "456"}});
  EXPECT_NE(Out.find("TEL:456\r\n"), std::string::npos);
  EXPECT_EQ(Out.find("X-LABEL"), std::string::npos);
}

TEST(XVersitParser, RelatedGroupedBinaryAndUriProperties) {
  const std::string Card =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nRELATED;TYPE=friend:urn:uuid:1\r\n"
      "item1.EMAIL:j@example.com\r\nitem1.X-ABLabel:_$!<Other>!$_\r\n"
      "X-SOUND;ENCODING=b:AAECAwQ=\r\nX-HOME;VALUE=URI:http://a.example/x,y\r\nEND:VCARD\r\n";
  TXVersitParser P;
  P.X_Related = {"RELATED", "SOURCE"};
  std::string Out = Rebuild(P, Card, {{"EMAIL", "j@example.com"}});
  EXPECT_EQ(CountOf(Out, "RELATED;TYPE=friend:urn:uuid:1\r\n"), 1) << Out;
  EXPECT_NE(Out.find("ITEM1.X-ABLABEL:_$!<Other>!$_"), std::string::npos);
  // A kept URI is written without escaping, a kept binary value as base64.
  EXPECT_NE(Out.find("X-HOME;VALUE=URI:http://a.example/x,y\r\n"), std::string::npos);
  TVersitParser R;
  R.SetVersit(Out);
  EXPECT_EQ(R.GetItemValue("X-SOUND"), std::string("\0\1\2\3\4", 5));

  // Writing the rebuilt object twice does not repeat the kept properties.
  TXVersitParser Twice;
  Twice.SetVersit(Card);
  Twice.GetVersit();
  EXPECT_EQ(CountOf(Twice.GetVersit(), "X-HOME"), 1);
}

TEST(XVersitParser, KeepsRelatedNamesByTheExactNameOrBareName) {
  // Names like a related one in length and first byte, in another letter
  // case, grouped, and around the length beyond which every name is
  // compared: kept exactly when the name or the bare name is one of the list.
  const std::string N31(31, 'R'), N32(32, 'R'), N40(40, 'R');
  TXVersitParser P;
  P.X_Related = {"RELATED", "Lang", "A", N31, N32, N40, "G1.TZ"};
  std::string Card = "BEGIN:VCARD\r\nVERSION:4.0\r\n";
  for (const std::string& Name :
       {std::string("RELATED"), std::string("RELATEX"), std::string("RElATED"), std::string("LANG"),
        std::string("Lang"), std::string("grp.Lang"), std::string("A"), std::string("B"), std::string("Q"),
        N31, N31 + "S", N32, N32.substr(1) + "S", N40, N40 + "R", "x." + N40, std::string("G1.TZ"),
        std::string("G2.TZ"), std::string("TZ"), std::string("TEL")})
    Card += Name + ":v\r\n";
  P.SetVersit(Card + "END:VCARD\r\n");
  std::vector<std::string> Expected, Kept;
  for (const TVersitItem& Item : P.Data.Items) {
    const std::string_view Bare = VBareName(Item.Name);
    bool Related = Bare.substr(0, 2) == "X-" || Bare.substr(0, 2) == "x-";
    for (const std::string& R : P.X_Related) Related = Related || Item.Name == R || Bare == R;
    if (Related) Expected.push_back(Item.Name);
  }
  for (const TVersitAttribute& E : P.X) Kept.push_back(E.Name);
  EXPECT_EQ(Kept, Expected);
  EXPECT_GE(Expected.size(), 8u);
}

TEST(VNote, ReadsFieldsAndWritesAFreshNote) {
  TvNote N;
  ASSERT_TRUE(N.SetVersit(
      "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:Shopping\r\nBODY:milk\\nbread\r\nCLASS:PRIVATE\r\n"
      "CATEGORIES:home,list\r\nUID:n-1\r\nLAST-MODIFIED:20230102T103000\r\n"
      "X-ALT-DESC;FMTTYPE=text/plain:plain text\r\nEND:VNOTE\r\n"));
  EXPECT_EQ(N.Summary, "Shopping");
  EXPECT_EQ(N.Body, "milk\r\nbread");
  EXPECT_EQ(N.Class_, vcPrivate);
  EXPECT_EQ(N.Categories, "home,list");
  EXPECT_EQ(N.UID, "n-1");
  EXPECT_EQ(N.AltDesc, "");  // not HTML
  EXPECT_DOUBLE_EQ(N.Modified, rtl::EncodeDate(2023, 1, 2) + rtl::EncodeTime(10, 30, 0, 0));

  // Rebuilt, the plain-text X-ALT-DESC survives once and the fields are written.
  std::string Out = N.GetVersit(true);
  EXPECT_EQ(CountOf(Out, "X-ALT-DESC"), 1) << Out;
  EXPECT_NE(Out.find("CLASS:PRIVATE\r\n"), std::string::npos);
  EXPECT_NE(Out.find("CATEGORIES:home,list\r\n"), std::string::npos);

  TvNote Fresh;
  Fresh.Summary = "Hello";
  EXPECT_EQ(Fresh.GetVersit(),
            "BEGIN:VNOTE\r\nVERSION:1.1\r\nSUMMARY:Hello\r\nCLASS:PUBLIC\r\nEND:VNOTE\r\n");
}

TEST(VNote, HtmlAltDescriptionRoundTrip) {
  TvNote N;
  N.SetVersit("BEGIN:VNOTE\r\nX-ALT-DESC;FMTTYPE=text/html:<b>x</b>\r\nCLASS:bogus\r\nEND:VNOTE");
  EXPECT_EQ(N.AltDesc, "<b>x</b>");
  EXPECT_EQ(N.Class_, vcPublic);
  std::string Out = N.GetVersit(true);
  EXPECT_EQ(CountOf(Out, "X-ALT-DESC;FMTTYPE=text/html:<b>x</b>\r\n"), 1) << Out;
}
