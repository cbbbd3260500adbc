// The PDU codec and the GSM alphabet, with python3-gammu as the second
// codec: every PDU written here is decoded by gammu, and PDUs that gammu
// writes are decoded here.

#include "messaging/SMSClassUnitPDU.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "testsupport/PythonPeer.h"

using namespace SMSClassUnit;

namespace {

std::string Hex(std::string_view S) { return OctetsToHex(S); }
// A bad literal fails the running test with its text, but the helper still returns, so the test
// goes on.
std::string Unhex(std::string_view H) {
  std::string O;
  EXPECT_TRUE(HexToOctets(H, O)) << H;
  return O;
}

/// One JSON line of the gammu helper, its string, number and null fields.
std::map<std::string, std::string> ParseFlatJSON(const std::string& Line) {
  std::map<std::string, std::string> R;
  size_t I = 0;
  // Braces and commas are skipped like blanks, so the structure of the line is not checked.
  auto SkipWs = [&] {
    while (I < Line.size() && (Line[I] == ' ' || Line[I] == ',' || Line[I] == '{' || Line[I] == '}')) ++I;
  };
  auto ReadString = [&] {
    std::string S;
    ++I;  // opening quote
    while (I < Line.size() && Line[I] != '"') {
      if (Line[I] == '\\' && I + 1 < Line.size()) {
        ++I;
        S += Line[I] == 'n' ? '\n' : Line[I];
      } else {
        S += Line[I];
      }
      ++I;
    }
    ++I;
    return S;
  };
  while (I < Line.size()) {
    SkipWs();
    if (I >= Line.size() || Line[I] != '"') break;
    const std::string Key = ReadString();
    while (I < Line.size() && (Line[I] == ':' || Line[I] == ' ')) ++I;
    if (I < Line.size() && Line[I] == '"') {
      R[Key] = ReadString();
    } else if (I < Line.size() && Line[I] == '[') {
      const size_t End = Line.find(']', I);
      R[Key] = Line.substr(I, End - I + 1);
      I = End + 1;
    } else {
      const size_t End = Line.find_first_of(",}", I);
      R[Key] = Line.substr(I, End - I);
      I = End;
    }
  }
  return R;
}

/// The list of strings of a JSON array field ("[\"A\", \"B\"]").
std::vector<std::string> JSONStrings(const std::string& Array) {
  std::vector<std::string> R;
  for (size_t I = Array.find('"'); I != std::string::npos; I = Array.find('"', I + 1)) {
    const size_t End = Array.find('"', I + 1);
    R.push_back(Array.substr(I + 1, End - I - 1));
    I = End;
  }
  return R;
}

/// Runs the gammu helper on the requests (JSON lines), one answer each.
std::vector<std::map<std::string, std::string>> Gammu(const std::vector<std::string>& Requests) {
  char Name[] = "/tmp/zandrel-gammu-XXXXXX";
  const int Fd = ::mkstemp(Name);
  EXPECT_GE(Fd, 0);
  {
    // The stream is closed at the end of this block, so the requests are on disk before the helper
    // reads them.
    std::ofstream F(Name);
    for (const auto& R : Requests) F << R << "\n";
  }
  ::close(Fd);
  const auto Lines = testsupport::PythonOutputLines(testsupport::TestSupportFolder() + "sms_pdu_gammu.py", {Name});
  std::remove(Name);
  std::vector<std::map<std::string, std::string>> R;
  for (const auto& L : Lines) R.push_back(ParseFlatJSON(L));
  EXPECT_EQ(R.size(), Requests.size());
  // Callers index the answers by request number. Missing answers become empty maps, on which
  // at("ok") throws and fails the test instead of reading past the end.
  R.resize(Requests.size());
  return R;
}

std::string DecodeReq(const std::string& PDU) { return R"({"op": "decode", "pdu": ")" + PDU + "\"}"; }

// UDH is given without its length octet, as the codec keeps it: 00032A0201 appears in the PDU as
// 0500032A0201. The result is empty when the message does not fit.
std::string PDUOf(std::string_view Number, std::string_view Data, int DCS, std::string_view UDH = {}) {
  TGSMSMSClass M;
  M.Number = Number;
  M.Data = Data;
  M.DCS = DCS;
  M.UDH = UDH;
  return M.GetPDU();
}

}  // namespace

TEST(SMSPDU, WrittenPDUsDecodeInGammu) {
  struct TCase {
    const char* Name;
    std::string Number, Data, UDH;
    int DCS;
    std::string WantNumber, WantCoding;
  };
  // Two cases expect something other than what goes in: the 00 prefix comes back as +, and "naïve"
  // is asked for with DCS 0 but goes out as UCS-2, as ï is not in the GSM alphabet. The two header
  // sizes matter for 7-bit text: 6 octets with the length are 48 bits and need a fill bit to reach
  // a septet boundary, while 7 octets are exactly 8 septets.
  const std::vector<TCase> Cases = {
      {"7-bit", "+491701234567", "Hello world", "", 0, "+491701234567", "Default_No_Compression"},
      {"7-bit $@_", "+491701234567", "5$ @home_now", "", 0, "+491701234567", "Default_No_Compression"},
      {"7-bit extension", "01701234567", "[1]{2}~|^\\ end", "", 0, "01701234567", "Default_No_Compression"},
      {"00 prefix, odd digits", "0049171234567", "x", "", 0, "+49171234567", "Default_No_Compression"},
      {"7-bit, concatenated", "+491701234567", "part one of two", Unhex("00032A0201"), 0, "+491701234567",
       "Default_No_Compression"},
      {"7-bit, 16-bit reference", "+491701234567", "[odd] header", Unhex("080412340201"), 0, "+491701234567",
       "Default_No_Compression"},
      {"8-bit", "+491701234567", Unhex("0001FF80417F"), "", 4, "+491701234567", "8bit"},
      {"8-bit, concatenated", "+491701234567", Unhex("DEADBEEF"), Unhex("00032A0302"), 4, "+491701234567", "8bit"},
      {"UCS-2", "+491701234567", "Grüße 😀 Привет €", "", 8, "+491701234567", "Unicode_No_Compression"},
      {"UCS-2 chosen for 8-bit text", "+491701234567", "naïve", "", 0, "+491701234567", "Unicode_No_Compression"},
      {"UCS-2, concatenated", "+491701234567", "Zweiter Teil ü", Unhex("00032A0202"), 8, "+491701234567",
       "Unicode_No_Compression"},
      {"UCS-2, odd header", "+491701234567", "Teil ü", Unhex("080412340201"), 8, "+491701234567",
       "Unicode_No_Compression"},
  };
  std::vector<std::string> Requests;
  for (const auto& C : Cases) Requests.push_back(DecodeReq(PDUOf(C.Number, C.Data, C.DCS, C.UDH)));
  const auto Answers = Gammu(Requests);
  for (size_t I = 0; I < Cases.size(); ++I) {
    const auto& C = Cases[I];
    const auto& A = Answers[I];
    SCOPED_TRACE(C.Name);
    ASSERT_EQ(A.at("ok"), "true") << A.count("error");
    EXPECT_EQ(A.at("type"), "Submit");
    EXPECT_EQ(A.at("number"), C.WantNumber);
    EXPECT_EQ(A.at("coding"), C.WantCoding);
    // Gammu reports the header with its length octet in front, so that octet is added to the
    // expected value.
    EXPECT_EQ(A.at("udh"), C.UDH.empty() ? "" : Hex(std::string(1, static_cast<char>(C.UDH.size())) + C.UDH));
    // Binary data is compared as hex; text comes back as the hex of its UTF-8 form, which keeps
    // JSON escaping out of the comparison.
    if (C.WantCoding == "8bit")
      EXPECT_EQ(A.at("data"), Hex(C.Data));
    else
      EXPECT_EQ(Unhex(A.at("texthex")), C.Data);
  }
}

TEST(SMSPDU, GammuPDUsDecodeHere) {
  struct TCase {
    const char* Name;
    std::string Request;
    TSMSType Type;
    std::string Number, Data, UDH;
  };
  // Shared by the DELIVER cases only; a SUBMIT carries neither a time stamp nor this service
  // centre, so the checks on both are limited to smstDeliver below.
  const std::string When = R"("datetime": "2024-03-05T14:07:09", "smsc": "+491710760000")";
  // Headers are passed to gammu with their length octet, 0500032A0201, while the expected UDH
  // starts after it.
  const std::vector<TCase> Cases = {
      {"7-bit extension", R"({"op": "encode", "layout": "Deliver", "number": "+491701234567", "texthex": ")" +
                              Hex("Hello [x] € {y} ~|^\\") + "\", " + When + "}",
       smstDeliver, "+491701234567", "Hello [x] € {y} ~|^\\", ""},
      {"alphanumeric 7", R"({"op": "encode", "layout": "Deliver", "number": "Zandrel", "text": "Hi", )" + When + "}",
       smstDeliver, "Zandrel", "Hi", ""},
      {"alphanumeric 11", R"({"op": "encode", "layout": "Deliver", "number": "ZandrelShop", "text": "Hi", )" + When +
                              "}",
       smstDeliver, "ZandrelShop", "Hi", ""},
      {"UCS-2", R"({"op": "encode", "layout": "Deliver", "unicode": true, "number": "+4930123", "texthex": ")" +
                    Hex("Grüße 😀") + "\", " + When + "}",
       smstDeliver, "+4930123", "Grüße 😀", ""},
      {"8-bit", R"({"op": "encode", "layout": "Deliver", "number": "+4930123", "data": "00FF7F80", )" + When + "}",
       smstDeliver, "+4930123", Unhex("00FF7F80"), ""},
      {"submit, header", R"({"op": "encode", "layout": "Submit", "number": "+4930123", "text": "abc", "udh": "0500032A0201"})",
       smstSubmit, "+4930123", "abc", Unhex("00032A0201")},
      {"submit UCS-2, odd header",
       R"({"op": "encode", "layout": "Submit", "unicode": true, "number": "+4930123", "text": "abc", "udh": "06080412340201"})",
       smstSubmit, "+4930123", "abc", Unhex("080412340201")},
  };
  std::vector<std::string> Requests;
  for (const auto& C : Cases) Requests.push_back(C.Request);
  const auto Answers = Gammu(Requests);
  for (size_t I = 0; I < Cases.size(); ++I) {
    const auto& C = Cases[I];
    SCOPED_TRACE(C.Name);
    ASSERT_EQ(Answers[I].at("ok"), "true") << Answers[I].count("error");
    TGSMSMSClass M;
    ASSERT_TRUE(M.SetPDU(Answers[I].at("pdu"))) << Answers[I].at("pdu");
    EXPECT_EQ(M.MessageType, C.Type);
    EXPECT_EQ(M.Number, C.Number);
    EXPECT_EQ(M.Data, C.Data);
    EXPECT_EQ(M.UDH, C.UDH);
    EXPECT_EQ(M.UDHI, !C.UDH.empty());
    if (C.Type == smstDeliver) {
      // The service centre is kept as bare digits, without the + that the request had.
      EXPECT_EQ(M.SMSC, "491710760000");
      int Y, Mo, D, H, Mi, S, Ms;
      rtl::DecodeDate(M.TimeStamp, Y, Mo, D);
      rtl::DecodeTime(M.TimeStamp, H, Mi, S, Ms);
      EXPECT_EQ((std::vector<int>{Y, Mo, D, H, Mi, S}), (std::vector<int>{2024, 3, 5, 14, 7, 9}));
    }
  }
}

TEST(SMSPDU, ConcatenatedRoundTripsBothWays) {
  // gammu's own split, joined here by the concatenation element
  std::string Long7, LongU;
  // 240 characters, of which the 50 brackets take two septets, make 290 septets, so gammu has to
  // split the text.
  for (int I = 0; I < 25; ++I) Long7 += "Part [" + std::to_string(I) + "] ";
  // Eight UTF-16 units a turn, the emoji counting as two, make 160 units, well beyond the 70 of a
  // single message.
  for (int I = 0; I < 20; ++I) LongU += "Grüße😀 ";
  const auto Answers =
      Gammu({R"({"op": "encodelong", "number": "+4930123", "texthex": ")" + Hex(Long7) + "\"}",
             R"({"op": "encodelong", "unicode": true, "number": "+4930123", "texthex": ")" + Hex(LongU) + "\"}"});
  for (size_t K = 0; K < 2; ++K) {
    const auto PDUs = JSONStrings(Answers[K].at("pdus"));
    ASSERT_GT(PDUs.size(), 1u);
    std::string Joined;
    for (size_t I = 0; I < PDUs.size(); ++I) {
      TGSMSMSClass M;
      ASSERT_TRUE(M.SetPDU(PDUs[I]));
      TSMSSAR SAR;
      ASSERT_TRUE(M.ParseUDHSAR(SAR)) << Hex(M.UDH);
      EXPECT_EQ(SAR.DataLen, PDUs.size());
      // Part numbers start at 1 and must follow the list order, which is what makes plain
      // appending a correct join.
      EXPECT_EQ(SAR.Index, I + 1);
      Joined += M.Data;
    }
    EXPECT_EQ(Joined, K == 0 ? Long7 : LongU);
  }

  // our split and PDUs, read back by gammu: no escape pair or surrogate pair cut
  struct TLong {
    std::string Text;
    int Coding, Room;
  };
  std::string Esc;
  for (int I = 0; I < 40; ++I) Esc += "ab[]~";  // an escape pair meets every 153-septet boundary sooner or later
  std::string Emoji;
  // Three units a turn, 180 in all. Part 1 takes 67 and ends after an x, so part 2 starts with an
  // emoji; after 66 units its next emoji would need units 67 and 68 and moves on. The parts hold
  // 67, 66 and 47 units.
  for (int I = 0; I < 60; ++I) Emoji += "x😀";
  // Room is what a 6-octet concatenation header leaves of the 140 octets: 134 octets are 1072
  // bits, or 153 whole septets, and 67 UCS-2 units.
  for (const TLong& L : {TLong{Esc, 0, 153}, TLong{Emoji, 8, 67}}) {
    std::vector<std::string> Parts;
    ASSERT_TRUE(SplitSMSText(L.Text, L.Coding, L.Room, Parts));
    ASSERT_GT(Parts.size(), 1u);
    std::vector<std::string> Requests;
    for (size_t I = 0; I < Parts.size(); ++I) {
      // Element 00 with 3 octets of data: the reference, the number of parts and the part number
      // from 1. The reference must be the same in the parts of one message.
      std::string UDH = Unhex("0003");
      UDH += static_cast<char>(0x77);
      UDH += static_cast<char>(Parts.size());
      UDH += static_cast<char>(I + 1);
      const std::string PDU = PDUOf("+4930123", Parts[I], L.Coding, UDH);
      ASSERT_FALSE(PDU.empty());
      Requests.push_back(DecodeReq(PDU));
    }
    std::string Joined;
    for (const auto& A : Gammu(Requests)) {
      EXPECT_EQ(A.at("ok"), "true");
      Joined += Unhex(A.at("texthex"));
    }
    EXPECT_EQ(Joined, L.Text);
  }
}

TEST(SMSPDU, SubmitFieldsAsWritten) {
  // 7-bit with a 6-octet header: 7 fill septets, text from septet 8
  TGSMSMSClass M;
  M.Number = "0012345";
  M.Data = "@_$";
  M.DCS = 0;
  M.UDH = Unhex("00032A0201");
  // 51 marks a SUBMIT with validity period and header. The number loses its 00 prefix and becomes
  // 5 digits of type 91, swapped in pairs and filled with F. The length 0A is 7 header septets
  // plus 3 of text. After one fill bit the codes 00, 11 and 02 pack into 00 11 01.
  EXPECT_EQ(M.GetPDU(), "00510005912143F50000A70A0500032A0201001101");
  EXPECT_TRUE(M.UDHI);
  std::string Address;
  int Len, Type;
  TGSMSMSClass::GetNumberAddress("12345", Address, Len, Type);
  EXPECT_EQ(Address, "2143F5");
  EXPECT_EQ(Len, 5);
  EXPECT_EQ(Type, 129);
  TGSMSMSClass::GetNumberAddress("", Address, Len, Type);
  // An empty number gives an empty address with length 0 and type 0, so the joined string is just
  // the two zeros.
  EXPECT_EQ(Address + std::to_string(Len) + std::to_string(Type), "00");
  EXPECT_EQ(TGSMSMSClass::FormatNumber("+49 (171) 123-45"), "+4917112345");
  // UCS-2 with an odd header (7 octets): no padding octet before the text
  M.ResetData();
  M.Number = "+4930123";
  M.Data = "A";
  M.DCS = 8;
  M.UDH = Unhex("080412340201");
  // User data length 09 counts octets here: one for the header length, 6 of header and 2 of text.
  EXPECT_EQ(M.GetPDU(), "0051000791940321F30008A70906080412340201" "0041");
  // a fresh message carries 8-bit DCS
  EXPECT_EQ(TGSMSMSClass().DCS, 4);
  // user data beyond one message is no PDU
  EXPECT_EQ(PDUOf("+4930123", std::string(141, 'x'), 4), "");
  EXPECT_NE(PDUOf("+4930123", std::string(140, 'x'), 4), "");
}

TEST(SMSPDU, MalformedPDUsAreRefused) {
  const std::string Good = PDUOf("+491701234567", "Hello [world]", 0, Unhex("00032A0201"));
  TGSMSMSClass M;
  ASSERT_TRUE(M.SetPDU(Good));
  EXPECT_EQ(M.Data, "Hello [world]");
  // every cut of a good PDU points a length past the end
  for (size_t N = 0; N < Good.size(); N += 2) EXPECT_FALSE(M.SetPDU(Good.substr(0, N))) << N;
  // Each entry breaks one length or digit rule. In the 7-bit header case the header takes 3
  // octets, or 24 bits, which need 4 septets, while the length announces 3. In the last case the
  // first octet 51 promises a header but the user data length is 0.
  const std::vector<std::pair<const char*, std::string>> Bad = {
      {"odd digit count", Good + "0"},
      {"not hex", "00G1"},
      {"service centre past the end", "0F91"},
      {"address past the end", "001100FF91"},
      {"user data longer than what is there", "001100039121F30000A7FF41"},
      {"header longer than the user data", "005100039121F30004A702" "0500"},
      {"7-bit header fills more septets than the length", "005100039121F30000A703" "020001"},
      {"header without octets", "005100039121F30004A700"},
  };
  for (const auto& [Name, PDU] : Bad) EXPECT_FALSE(M.SetPDU(PDU)) << Name;
  // trailing octets beyond the user data length are not text
  ASSERT_TRUE(M.SetPDU("001100039121F30004A70241424344"));
  EXPECT_EQ(M.Data, "AB");
}

TEST(SMSPDU, CodingsAndTimeStamps) {
  // reserved coding 0x0C is read as the default alphabet
  std::string P = PDUOf("+4930123", "Hello", 0);
  TGSMSMSClass M;
  // With this 7-digit number the coding octet is the eleventh, at hex digits 20 and 21; another
  // number length would move it.
  ASSERT_TRUE(M.SetPDU(P.substr(0, 20) + "0C" + P.substr(22)));
  EXPECT_EQ(M.DCS, 0x0C);
  EXPECT_EQ(M.Data, "Hello");
  ASSERT_TRUE(M.SetPDU(PDUOf("+4930123", "Hello [again]", 0x0C)));  // and written as it is read
  EXPECT_EQ(M.Data, "Hello [again]");
  // a DELIVER with the loop-prevention bit has no validity period
  ASSERT_TRUE(M.SetPDU("0008039121F300004230504170908002C834"));
  EXPECT_EQ(M.MessageType, smstDeliver);
  EXPECT_EQ(M.Data, "Hi");
  EXPECT_EQ(M.TimeZone, 120);
  // zones: +02:00, -05:00, +05:45; a stamp that does not decode is now
  int Zone = 0;
  // Digits are swapped in each octet: 42 30 50 is 24-03-05. The zone counts quarter hours, so 80
  // is 08, or 120 minutes. In 0A the 8 of the low digit is the sign and leaves 20 quarters, or
  // -300; 32 is 23 quarters, or 345.
  const double T = TGSMSMSClass::GetTimeStamp("42305041709080", &Zone);
  EXPECT_EQ(Zone, 120);
  EXPECT_DOUBLE_EQ(T, rtl::EncodeDate(2024, 3, 5) + rtl::EncodeTime(14, 7, 9, 0));
  TGSMSMSClass::GetTimeStamp("4230504170900A", &Zone);
  EXPECT_EQ(Zone, -300);
  TGSMSMSClass::GetTimeStamp("42305041709032", &Zone);
  EXPECT_EQ(Zone, 345);
  // Static, so that the lambda can use it without a capture.
  static const rtl::TDateTime Fixed = rtl::EncodeDate(2030, 1, 2);
  const auto Old = rtl::SetClockSource([] { return Fixed; });
  EXPECT_NEAR(TGSMSMSClass::GetTimeStamp("42315041709000", &Zone), rtl::Now(), 1e-9);  // month 13
  EXPECT_NEAR(TGSMSMSClass::GetTimeStamp("4230504170F000"), rtl::Now(), 1e-9);
  // The clock source is shared by the whole program; left in place, the fixed date would leak into
  // later tests.
  rtl::SetClockSource(Old);
}

TEST(SMSPDU, ConcatenationElementAnywhereInTheHeader) {
  struct TCase {
    const char* Name;
    std::string UDH;
    bool Found;
    int Ref, Count, Index, Pos;
  };
  // Pos is the place of the element in the header, counted from 1: the port element takes 6
  // octets, so the one behind it is at 7. A part number of 0 or above the count makes the element
  // count as not found.
  const std::vector<TCase> Cases = {
      {"8-bit alone", "00032A0302", true, 0x2A, 3, 2, 1},
      {"8-bit after a port element", "050400E2000000032A0302", true, 0x2A, 3, 2, 7},
      {"8-bit before another element", "00032A0302" "22020101", true, 0x2A, 3, 2, 1},
      {"16-bit", "0804BEEF0201", true, 0xBEEF, 2, 1, 1},
      {"16-bit after another", "220101" "0804BEEF0202", true, 0xBEEF, 2, 2, 4},
      {"none", "22020101", false, 0, 0, 0, 0},
      {"element past the end", "0009", false, 0, 0, 0, 0},
      {"part number 0", "00032A0300", false, 0, 0, 0, 0},
      {"part beyond the count", "00032A0204", false, 0, 0, 0, 0},
      {"empty", "", false, 0, 0, 0, 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TGSMSMSClass M;
    M.UDH = Unhex(C.UDH);
    TSMSSAR SAR;
    // A stale value, to show that a failed search resets the result to 0 and does not leave it as
    // it was.
    SAR.Index = 9;
    EXPECT_EQ(M.ParseUDHSAR(SAR), C.Found);
    EXPECT_EQ(SAR.Ref, C.Ref);
    EXPECT_EQ(SAR.DataLen, C.Count);
    EXPECT_EQ(SAR.Index, C.Index);
    EXPECT_EQ(SAR.Pos, C.Pos);
  }
}

TEST(SMSPDU, Alphabet) {
  // The explicit length 7 is needed because code 00 is the @ sign and would end a C string early.
  EXPECT_EQ(GSM0338_7bit_To_UTF8(std::string("A\x09\x1B\x65\x00\x02\x11", 7)), "Aç€@$_");
  EXPECT_EQ(GSM0338_7bit_To_UTF8("ab\x1B"), "ab");              // final escape: nothing
  EXPECT_EQ(GSM0338_7bit_To_UTF8("x\x1B\x41y"), "x\x1By");     // unknown code: escape, code lost
  // Just the three characters whose codes differ are replaced; the bracket stays as it is and gets
  // no escape pair.
  EXPECT_EQ(ASCII_To_GSM0338_7bit("a$@_["), std::string("a\x02\x00\x11[", 5));
  EXPECT_TRUE(Is_UTF8_7bit_To_GSM0338("Hello, World 42?", ""));
  EXPECT_FALSE(Is_UTF8_7bit_To_GSM0338("5$", ""));
  // The second argument lists extra characters to accept. It does not widen the test to é,
  // although the GSM alphabet has that letter.
  EXPECT_TRUE(Is_UTF8_7bit_To_GSM0338("5$", "$@_"));
  EXPECT_FALSE(Is_UTF8_7bit_To_GSM0338("é", "$@_"));
  EXPECT_EQ(GSM0338_FindChar(u'Δ'), 0x10);
  EXPECT_EQ(GSM0338_FindChar(u'`'), -1);
  // One septet for a and two each for the bracket and the euro sign, which need an escape. A
  // character outside the alphabet gives -1 instead of a partial count.
  EXPECT_EQ(GSM0338_SeptetCount("a[€"), 5);
  EXPECT_EQ(GSM0338_SeptetCount("a`"), -1);
  std::string Codes;
  EXPECT_TRUE(UTF8_To_GSM0338_7bit("é{", Codes));
  EXPECT_EQ(Codes, "\x05\x1B\x28");
  // 7 characters of an alphanumeric originator in 13 semi-octets
  const std::string Packed = TGSMSMSClass::Get7BitToOctets("Zandrel");
  // Seven septets are 49 bits, which fill 13 semi-octets; 13 times 4 bits divided by 7 gives back
  // 7 characters. Type D0 marks the address as text, where 91 below gives digits with a +.
  EXPECT_EQ(TGSMSMSClass::GetAddressNumber(Hex(Packed), 13, 0xD0), "Zandrel");
  EXPECT_EQ(TGSMSMSClass::GetOctetsTo7bit(Packed, 7), "Zandrel");
  // Seven octets are 56 bits, so 8 septets is the upper limit even when 99 are asked for.
  EXPECT_EQ(TGSMSMSClass::GetOctetsTo7bit(Packed, 99).size(), 8u);  // at most what the octets hold
  EXPECT_EQ(TGSMSMSClass::GetAddressNumber("2143F5", 5, 0x91), "+12345");
}

TEST(SMSPDU, SplittingKeepsPairsAndRefusesTooManyParts) {
  std::vector<std::string> Parts;
  ASSERT_TRUE(SplitSMSText(std::string(161, 'a'), 0, 153, Parts));
  ASSERT_EQ(Parts.size(), 2u);
  EXPECT_EQ(Parts[0].size(), 153u);
  EXPECT_EQ(Parts[1].size(), 8u);
  // the escape pair of "[" would straddle septets 153/154: it goes whole to part 2
  ASSERT_TRUE(SplitSMSText(std::string(152, 'a') + "[b", 0, 153, Parts));
  EXPECT_EQ(Parts[0], std::string(152, 'a'));
  EXPECT_EQ(Parts[1], "[b");
  // a surrogate pair at unit 67/68 goes whole to part 2
  ASSERT_TRUE(SplitSMSText(std::string(66, 'a') + "😀b", 8, 67, Parts));
  EXPECT_EQ(Parts[0], std::string(66, 'a'));
  EXPECT_EQ(Parts[1], "😀b");
  // With coding 4 the room counts octets: 11 split by 5 gives parts of 5, 5 and 1.
  ASSERT_TRUE(SplitSMSText(std::string(11, 'x'), 4, 5, Parts));
  EXPECT_EQ(Parts.size(), 3u);
  ASSERT_TRUE(SplitSMSText("", 0, 153, Parts));
  // An empty text still gives one empty part, so a caller has something to send.
  EXPECT_EQ(Parts, std::vector<std::string>{""});
  // 255 parts are the most one message can have
  EXPECT_TRUE(SplitSMSText(std::string(255 * 153, 'a'), 0, 153, Parts));
  EXPECT_EQ(Parts.size(), 255u);
  // The header holds the number of parts in one octet, so a 256th part cannot be expressed. The
  // split is refused as a whole and the list is emptied, not cut short.
  EXPECT_FALSE(SplitSMSText(std::string(255 * 153 + 1, 'a'), 0, 153, Parts));
  EXPECT_TRUE(Parts.empty());
  EXPECT_FALSE(SplitSMSText(std::string(255 * 67 + 1, 'a'), 8, 67, Parts));
  EXPECT_FALSE(SplitSMSText(std::string(255 * 134 + 1, 'a'), 4, 134, Parts));
  // The backquote is not in the GSM alphabet; the split fails instead of dropping or replacing it.
  EXPECT_FALSE(SplitSMSText("a`b", 0, 153, Parts));
}
