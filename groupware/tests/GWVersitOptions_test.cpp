// Options texts, table letters and date numbers of the versit conversions.

#include <gtest/gtest.h>

#include "Components/Lib/SystemUnit.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"
#include "versit/VersitUnit.h"

namespace {

using namespace GWVersitUnit;
using namespace VersitTypes;

// Covers the choice of conversion type. A type named at the start of the options wins, whatever
// its letter case or the blanks around it. With wholly empty options the item's own text decides,
// as in the rows with XML items. The number after "=" comes back in FP: "xml=2;MATCHUID" gives 2,
// while "sif=x" has no number and gives 0.
TEST(GWVersitOptions, ContentTypesAndNumbers) {
  struct Case {
    const char* Options;
    const char* Item;
    VersitConvertType Type;
    int32_t FP;
  } Cases[] = {
      {"xml=2;MATCHUID", "", vctXML, 2},
      {"eas=1", "", vctEAS, 1},
      {" EAS ;SETUID=x", "", vctEAS, 0},
      {"ldif", "", vctLDIF, 0},
      {"text/plain;PARAMS=a", "", vctTextPlain, 0},
      {"sif=x", "", vctSIF, 0},
      {"x-s4j-sifc", "", vctSIF, 0},
      {"application/vnd.omads-file+xml", "", vctSIF, 0},
      {";MATCHUID", "<ApplicationData/>", vctVersit, 0},
      {"", "BEGIN:VCARD\r\nEND:VCARD", vctVersit, 0},
      {"", "<?xml version=\"1.0\"?><ApplicationData><x/></ApplicationData>", vctEAS, 0},
      {"", "<?xml version=\"1.0\"?><airsync:ApplicationData><x/></airsync:ApplicationData>", vctEAS, 0},
      {"", "<![CDATA[<contact><x/></contact>", vctSIF, 0},
      {"", "", vctVersit, 0},
  };
  for (const Case& C : Cases) {
    // No row expects -1, so a call that left FP unwritten would fail the second check.
    int32_t FP = -1;
    EXPECT_EQ(GetVersitParamType(C.Options, FP, C.Item), C.Type) << C.Options << " / " << C.Item;
    EXPECT_EQ(FP, C.FP) << C.Options;
  }
}

// The position is one-based and 0 means not found, so callers test for greater than 0. In
// "a;verify" the ";" is the second character, hence 2. Letter case plays no part in the search.
TEST(GWVersitOptions, OptionPositionsAndValues) {
  EXPECT_GT(VersitCheckParamType("xml=2;MATCHUID", ";MATCHUID"), 0);
  EXPECT_EQ(VersitCheckParamType("", ";MATCHUID"), 0);
  EXPECT_EQ(VersitCheckParamType("eas;SETUID=ab", ";VERIFY"), 0);
  EXPECT_EQ(VersitCheckParamType("a;verify", ";VERIFY"), 2);
  EXPECT_TRUE(CheckVERIFY(";Verify"));
  EXPECT_FALSE(CheckVERIFY(""));
  // Written in lower case, value in its own case, a further option after it.
  EXPECT_EQ(GetParamTypeValue("eas;setuid=Ab;MATCHUID", ";SETUID=", false), "Ab");
  // The third argument turns URL decoding on: the same stored text gives "a b" with it and "a%20b"
  // without it.
  EXPECT_EQ(GetParamTypeValue(";PARAMS=a%20b", ";PARAMS=", true), "a b");
  EXPECT_EQ(GetParamTypeValue(";PARAMS=a%20b", ";PARAMS=", false), "a%20b");
  EXPECT_EQ(GetParamTypeValue(";MATCHUID", ";SETUID=", false), "");
  // ";EAS=" found in ";" + options even when it stands first.
  EXPECT_GT(VersitCheckParamType(";eas=1", ";EAS="), 0);
  // Only the first 255 characters count.
  const std::string Long = std::string(260, 'a') + ";VERIFY";
  // The 260 letters put ";VERIFY" at position 261, wholly past the part that is searched.
  EXPECT_FALSE(CheckVERIFY(Long));
}

TEST(GWVersitOptions, LettersBothWays) {
  EXPECT_EQ(SetVersitClass(vcPrivate), "P");
  EXPECT_EQ(SetVersitClass(vcConfidential), "C");
  EXPECT_EQ(SetVersitClass(vcPublic), "U");
  EXPECT_EQ(GetVersitClass("C"), vcConfidential);
  // A letter outside the table falls back to public, the least restricted class.
  EXPECT_EQ(GetVersitClass("x"), vcPublic);
  EXPECT_EQ(GWSetTimeFormat(tfFloating), "F");
  // "Z" stands for a time with a time zone here and "L" for UTC. Swapping them to match the
  // iCalendar "Z" suffix would misread stored letters.
  EXPECT_EQ(GWSetTimeFormat(tfTZ), "Z");
  EXPECT_EQ(GWSetTimeFormat(tfUTC), "L");
  EXPECT_EQ(GWGetTimeFormat("L"), tfUTC);
  EXPECT_EQ(GWGetTimeFormat("Z"), tfTZ);
  // The order of the letters is the numeric order of TVersitStatus, because the loop casts the
  // index to the enum. A status inserted in the middle shifts each later pair and fails here.
  const char* Letters = "NTCQBMIFLADE";
  for (int I = 0; I < 12; ++I) {
    const auto S = static_cast<TVersitStatus>(I);
    EXPECT_EQ(GWSetStatus(S), std::string(1, Letters[I]));
    EXPECT_EQ(GWGetStatus(std::string(1, Letters[I])), S);
  }
  EXPECT_EQ(GWGetStatus("Z"), vsNone);
  EXPECT_EQ(GWGetRole("G"), "CHAIR");
  EXPECT_EQ(GWGetRole("S"), "NON-PARTICIPANT");
  EXPECT_EQ(GWGetRole("?"), "");

  // The start value differs from both results below, so the "X" step shows that an unknown letter
  // leaves the caller's type as it was.
  TVersitCalendarType T = vctFreeBusy;
  SetObjTypeFromEvnClassType(T, "X");
  EXPECT_EQ(T, vctFreeBusy);
  SetObjTypeFromEvnClassType(T, "T");
  EXPECT_EQ(T, vctToDo);
  SetObjTypeFromEvnClassType(T, "J");
  EXPECT_EQ(T, vctJournal);

  EXPECT_TRUE(SkipXAttribute("X-ALT-DESC"));
  EXPECT_TRUE(SkipXAttribute("X-ZANDREL-MEETING"));
  // Unlike the option search, this name test depends on letter case.
  EXPECT_FALSE(SkipXAttribute("x-alt-desc"));
  EXPECT_FALSE(SkipXAttribute("X-OTHER"));

  // The replaced UID is not lost: it moves into an X-SERVER-UID attribute while ID takes the new
  // value.
  std::string ID = "old";
  TVersitAttributeList X;
  ProcessServerUID(ID, "new", X);
  ASSERT_EQ(X.size(), 1u);
  EXPECT_EQ(X[0].Name, "X-SERVER-UID");
  EXPECT_EQ(X[0].Value, "old");
  EXPECT_EQ(ID, "new");
}

// A known busy status beats the Transp argument: BUSY with vtTRANSPARENT gives 0. A TRANSP line in
// the event itself still counts, so the next row gives 4. The intended status beats the busy
// status, which is why OOF with FREE gives 4.
TEST(GWVersitOptions, BusyStatusFlags) {
  struct Case {
    const char* Props;
    TVersitTransp Transp;
    int32_t Flags;
  } Cases[] = {
      {"", vtOPAQUE, 0},
      {"", vtTRANSPARENT, 4},
      {"X-MICROSOFT-CDO-BUSYSTATUS:TENTATIVE\r\n", vtOPAQUE, 8},
      {"X-MICROSOFT-CDO-BUSYSTATUS:OOF\r\nX-MICROSOFT-CDO-INTENDEDSTATUS:FREE\r\n", vtOPAQUE, 4},
      {"X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\n", vtTRANSPARENT, 0},
      {"X-MICROSOFT-CDO-BUSYSTATUS:BUSY\r\nTRANSP:TRANSPARENT\r\n", vtTRANSPARENT, 4},
      {"X-MICROSOFT-CDO-BUSYSTATUS:odd\r\n", vtOPAQUE, 0},
  };
  for (const Case& C : Cases) {
    VersitUnit::TXVersitParser P;
    // The properties are spliced in between the BEGIN and END lines, so each one must bring its
    // own line end.
    P.SetVersit(std::string("BEGIN:VEVENT\r\n") + C.Props + "END:VEVENT\r\n");
    EXPECT_EQ(GetEventVersitFlagsCore(P, C.Transp), C.Flags) << C.Props;
  }
}

TEST(GWVersitOptions, DateNumbers) {
  const int32_t JD = SystemUnit::GregorianToJD(rtl::EncodeDate(2024, 3, 15));
  // A negative date number marks a whole day without a time.
  const double DateOnly = -rtl::EncodeDate(2024, 3, 15);
  int32_t Day = 0, Minutes = 0;
  SetDateTime(DateOnly, Day, Minutes);
  EXPECT_EQ(Day, JD);
  // Minutes -1 carries the date-only mark, since 0 would be midnight. GetDateTime turns it back
  // into the negative number.
  EXPECT_EQ(Minutes, -1);
  EXPECT_DOUBLE_EQ(GetDateTime(Day, Minutes), DateOnly);

  SetDateTime(rtl::EncodeDate(2024, 3, 15) + rtl::EncodeTime(10, 31, 59, 0), Day, Minutes);
  EXPECT_EQ(Day, JD);
  // 10:31 is 10 * 60 + 31 = 631 minutes after midnight.
  EXPECT_EQ(Minutes, 631);  // seconds dropped
  EXPECT_DOUBLE_EQ(GetDateTime(JD, 630), rtl::EncodeDate(2024, 3, 15) + 630 / 1440.0);

  SetDateTime(0, Day, Minutes);
  EXPECT_EQ(Day, 0);
  EXPECT_DOUBLE_EQ(GetDateTime(0, 0), 0);

  // Zero stays zero in both directions, so an unset time does not become a real date.
  EXPECT_EQ(GetUnixTime(0), 0);
  EXPECT_EQ(SetUnixTime(0), 0u);
  EXPECT_EQ(SetUnixTime(GetUnixTime(1700000000)), 1700000000u);
}

}  // namespace
