/*
 * Checks the converters that move single fields between XML and versit values: class, categories,
 * dates, dates with a time, and body text. Dates are doubles holding a day number plus a fraction
 * for the time, with 0 for no date. The date tests pin the zone to Europe/Prague first, because
 * local time enters the conversion. The others build or parse a small tree and compare against
 * literals, except for compressed RTF, where the decoder supplies the expected text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "Components/Lib/Base64.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitConvert.h"
#include "testsupport/ScopedZone.h"

using namespace VersitConvertUnit;
using namespace VersitTypes;
using XMLUnit::TXMLObject;

namespace {

using testsupport::ScopedZone;

// ASSERT_TRUE needs a void function, so a parse failure is recorded here and the document returned
// anyway. The root element is Doc.Children[0], not Doc itself.
TXMLObject Parse(const std::string& Text) {
  TXMLObject Doc;
  EXPECT_TRUE(Doc.ParseXML(Text));
  return Doc;
}

// The time is added as a fraction of 86400 seconds: 09:30:15 gives 34215 / 86400, about 0.396.
double At(int Y, int M, int D, int H = 0, int N = 0, int S = 0) {
  return rtl::EncodeDate(Y, M, D) + (H * 3600 + N * 60 + S) / 86400.0;
}

// Allows half a second, since most times of day have no exact binary fraction.
bool Near(double A, double B) { return std::abs(A - B) < 1.0 / 86400 / 2; }

}  // namespace

TEST(VersitConvertFields, ClassBothWays) {
  struct Case { int32_t Number; TVersitClass Read; int32_t Written; };
  // 1 reads as public but is written as 0, so that number does not survive the round trip; 4 and
  // -1 fall back to public.
  for (const Case& C : {Case{0, vcPublic, 0}, Case{1, vcPublic, 0}, Case{2, vcPrivate, 2}, Case{3, vcConfidential, 3},
                        Case{4, vcPublic, 0}, Case{-1, vcPublic, 0}}) {
    EXPECT_EQ(GetXMLClass(C.Number), C.Read) << C.Number;
    EXPECT_EQ(SetXMLClass(GetXMLClass(C.Number)), C.Written) << C.Number;
  }
}

TEST(VersitConvertFields, CategoriesBothModes) {
  // ActiveSync: nested children of any name, unescaped, prefix ignored on lookup.
  TXMLObject Doc = Parse("<r><Cal:Categories><Category>A</Category><Category>B &amp; C</Category>"
                         "<Other>D</Other></Cal:Categories><Plain>x,y</Plain></r>");
  const TXMLObject* R = Doc.Children[0].get();
  EXPECT_EQ(XMLGetCategories(R, "Categories", true), "A,B & C,D");
  EXPECT_EQ(XMLGetCategories(R, "Missing", true), "");
  EXPECT_EQ(XMLGetCategories(nullptr, "Categories", true), "");
  EXPECT_EQ(XMLGetCategories(R, "Plain", false), "x,y");
  EXPECT_EQ(XMLGetCategories(R, "Missing", false), "");

  TXMLObject Out;
  // Split at commas, with the blank before B trimmed and the empty pieces at the end dropped, so
  // two children remain. Plain mode below keeps the text as it is.
  XMLSetCategories(&Out, "Cal:Categories", "A, B,,", true);
  XMLSetCategories(&Out, "Cal:Empty", "", true);
  XMLSetCategories(&Out, "Categories", "A, B", false);
  ASSERT_EQ(Out.Children.size(), 3u);
  const TXMLObject* List = Out.Children[0].get();
  ASSERT_EQ(List->Children.size(), 2u);
  EXPECT_EQ(List->Children[0]->XMLTagName, "Category");
  EXPECT_EQ(List->Children[0]->Value(), "A");
  EXPECT_EQ(List->Children[1]->Value(), "B");
  EXPECT_TRUE(Out.Children[1]->Children.empty());
  EXPECT_EQ(Out.Children[1]->XMLTagName, "Cal:Empty");
  EXPECT_EQ(Out.Children[2]->Value(), "A, B");
  // Written and read back.
  EXPECT_EQ(XMLGetCategories(&Out, "Categories", true), "A,B");
}

TEST(VersitConvertFields, WholeDates) {
  ScopedZone Zone("Europe/Prague");
  const double May1 = rtl::EncodeDate(2013, 5, 1);
  EXPECT_EQ(XMLSetDateISO("2013-05-01", false), May1);
  EXPECT_EQ(XMLSetDateISO("20130501", false), May1);
  EXPECT_EQ(XMLGetDateISO(May1, false), "20130501");
  // ActiveSync: a date without a time is an ordinary (positive) date.
  EXPECT_EQ(XMLSetDateISO("2013-05-01", true), May1);
  // UTC to local: 22:00Z on 30 April is local midnight of 1 May in summer.
  EXPECT_TRUE(Near(XMLSetDateISO("2013-04-30T22:00:00.000Z", true), May1));
  // Prague is two hours ahead of UTC in May and one in January, hence 22:00Z and 23:00Z of the day
  // before.
  EXPECT_EQ(XMLGetDateISO(May1, true), "2013-04-30T22:00:00.000Z");
  EXPECT_EQ(XMLGetDateISO(rtl::EncodeDate(2013, 1, 15), true), "2013-01-14T23:00:00.000Z");
  EXPECT_EQ(XMLGetDateISO(0, true), "");
  EXPECT_EQ(XMLGetDateISO(0, false), "");
  EXPECT_EQ(XMLSetDateISO("", true), 0);
  EXPECT_EQ(XMLSetDateISO("garbage", true), 0);
  // Both ways through ActiveSync text keeps the moment.
  const double T = At(2013, 11, 3, 9, 30, 15);
  EXPECT_TRUE(Near(XMLSetDateISO(XMLGetDateISO(T, true), true), T));
}

TEST(VersitConvertFields, DateTimesBothModes) {
  ScopedZone Zone("Europe/Prague");
  const double T = At(2013, 5, 1, 10, 0, 0);
  // Plain mode and ActiveSync events: versit texts.
  EXPECT_EQ(XMLGetDateTime(T, false, tfUTC, nullptr, false, false), "20130501T080000Z");
  EXPECT_EQ(XMLGetDateTime(T, false, tfFloating, nullptr, false, false), "20130501T100000");
  EXPECT_EQ(XMLGetDateTime(T, true, tfUTC, nullptr, false, true), "20130501T080000Z");
  // A floating (all-day) value in ActiveSync mode is the UTC time of local midnight.
  EXPECT_EQ(XMLGetDateTime(-rtl::EncodeDate(2013, 1, 17), true, tfFloating, nullptr, false, true),
            "20130116T230000Z");
  EXPECT_EQ(XMLGetDateTime(0, true, tfUTC, nullptr, false, false), "");
  EXPECT_EQ(XMLGetDateTime(0, true, tfUTC, nullptr, true, false), "");
  // Tasks keep their wall-clock digits with a Z unless TrueUTC.
  EXPECT_EQ(XMLGetDateTime(T, true, tfUTC, nullptr, true, false), "2013-05-01T10:00:00.000Z");
  EXPECT_EQ(XMLGetDateTime(T, true, tfUTC, nullptr, true, true), "2013-05-01T08:00:00.000Z");

  // Starts as a value that neither call is expected to give, so the checks prove the format was
  // stored.
  TvTimeFormat Format = tfTZ;
  EXPECT_TRUE(Near(XMLSetDateTime("20130501T080000Z", false, &Format, nullptr, false, false), T));
  EXPECT_EQ(Format, tfUTC);
  EXPECT_TRUE(Near(XMLSetDateTime("20130501T100000", true, &Format, nullptr, false, false), T));
  EXPECT_EQ(Format, tfFloating);
  // Task dates both ways, with and without TrueUTC.
  for (bool TrueUTC : {false, true}) {
    // Writing and reading must use the same TrueUTC: 10:00Z written without it would read back as
    // 12:00 with it.
    const AnsiString S = XMLGetDateTime(T, true, tfUTC, nullptr, true, TrueUTC);
    EXPECT_TRUE(Near(XMLSetDateTime(S, true, nullptr, nullptr, true, TrueUTC), T)) << S;
  }
  EXPECT_EQ(XMLSetDateTime("", true, nullptr, nullptr, true, false), 0);
}

TEST(VersitConvertFields, Body) {
  // A stored ("MELA") compressed RTF body.
  std::string Rtf = "{\\rtf1 Hello}";
  std::string Packed(16, '\0');
  // Stores a 32-bit number low byte first, as the RTF header needs; 13 becomes 0D 00 00 00.
  auto Put = [&](std::size_t At, uint32_t V) {
    for (int i = 0; i < 4; ++i) Packed[At + i] = static_cast<char>((V >> (8 * i)) & 0xFF);
  };
  // This length counts everything after itself: 12 more header bytes plus 13 of text, so 25. The
  // next one is the text alone.
  Put(0, static_cast<uint32_t>(12 + Rtf.size()));
  Put(4, static_cast<uint32_t>(Rtf.size()));
  Packed.replace(8, 4, "MELA");
  Packed += Rtf;
  const std::string B64 = Base64::Base64Encode(Packed);
  // The decoder's own answer is the reference, so the cases test which source is picked, not the
  // decoding. An empty answer would make them meaningless, hence the assertion.
  const std::string Expected = GetCompressedRTFBody(B64);
  ASSERT_FALSE(Expected.empty());

  struct Case { std::string Xml; std::string Body; };
  // With a Type, 1 and 2 give the text and 3 is decoded. Without one, a filled Body wins over
  // CompressedRTF and an empty Body gives way to it.
  const Case Cases[] = {
      {"<b><Type>1</Type><Data>plain &lt;text&gt;</Data></b>", "plain <text>"},
      {"<b><Type>2</Type><Data>&lt;p&gt;html&lt;/p&gt;</Data></b>", "<p>html</p>"},
      {"<b><Type>3</Type><Data>" + B64 + "</Data></b>", Expected},
      {"<b><Body>note</Body><CompressedRTF>" + B64 + "</CompressedRTF></b>", "note"},
      {"<b><Cal:Body></Cal:Body><CompressedRTF>" + B64 + "</CompressedRTF></b>", Expected},
      {"<b><Subject>x</Subject></b>", ""},
  };
  for (const Case& C : Cases) {
    TXMLObject Doc = Parse(C.Xml);
    EXPECT_EQ(GetXMLBody(Doc.Children[0].get()), C.Body) << C.Xml;
  }
  EXPECT_EQ(GetXMLBody(nullptr), "");
}
