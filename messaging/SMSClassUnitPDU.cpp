/*
 * Converts short messages between the fields of a message object and hexadecimal PDU text, and
 * text between UTF-8 and GSM 7-bit codes. GetPDU turns the fields into an address, a coding choice
 * and packed user data, then into hex. SetPDU goes the other way: hex to octets first, then field
 * by field in PDU order through a bounds-checked cursor. Long text is meant to pass SplitSMSText
 * before building, and ParseUDHSAR reads the part numbering from UDH after parsing. Counting,
 * splitting and encoding share GSMCodes, so they agree on how many septets a character takes.
 */
#include "messaging/SMSClassUnitPDU.h"

#include <algorithm>

#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

namespace SMSClassUnit {

// An entry's position is its GSM code, so entries must not be moved. Decoding indexes the table
// and encoding scans it through GSM0338_FindChar. Code 0x00 is a real character, '@', so GSM text
// may contain zero bytes and has to be handled by length.
const std::array<char16_t, 128> GSM0338_To_Unicode_Charset = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // 00
    0x00F2, 0x00E7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5,  // 08
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // 10
    0x03A3, 0x0398, 0x039E, 0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,  // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,  // 38
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,  // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // 58
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,  // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // 78
};

namespace {

constexpr uint8_t GSMEscape = 0x1B;

/// The extension table: GSM code after an escape, and its character.
struct TGSMExtension {
  uint8_t Code;
  char16_t Ch;
};
// Read in both directions by linear scans, so the order of the rows does not matter. Each code and
// each character must stay unique, or encoding and decoding would pick different rows.
constexpr TGSMExtension GSMExtensionTable[] = {
    {0x0A, 0x000C}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
    {0x3C, u'['},   {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, 0x20AC},
};

// The C < 128 test comes first because it keeps the index inside the table. 'A' (0x41) is an
// identity character; '$' (0x24) is not, since GSM code 0x24 is U+00A4 and '$' itself has code
// 0x02.
bool IsIdentity(unsigned char C) { return C < 128 && GSM0338_To_Unicode_Charset[C] == C; }

int FindExtension(char16_t Ch) {
  for (const auto& E : GSMExtensionTable)
    if (E.Ch == Ch) return E.Code;
  return -1;
}

int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

// Writes just the low eight bits of V; higher bits are dropped, so the caller keeps the value
// within one octet.
void AppendHexOctet(std::string& S, unsigned V) {
  static const char Digits[] = "0123456789ABCDEF";
  S += Digits[(V >> 4) & 15];
  S += Digits[V & 15];
}

/// Reads octets from the front; every read is checked against what is left.
class TOctetCursor {
 public:
  explicit TOctetCursor(std::string_view Octets) : FOctets(Octets) {}
  size_t Left() const { return FOctets.size() - FPos; }
  bool Byte(uint8_t& B) {
    if (Left() < 1) return false;
    B = static_cast<uint8_t>(FOctets[FPos++]);
    return true;
  }
  bool Take(size_t N, std::string_view& Out) {
    // Comparing N with what is left avoids the sum FPos + N, which could wrap. A failed read
    // leaves the position where it was. Out is a view into the cursor's octets and is valid only
    // as long as they are.
    if (Left() < N) return false;
    Out = FOctets.substr(FPos, N);
    FPos += N;
    return true;
  }

 private:
  std::string_view FOctets;
  size_t FPos = 0;
};

/// Semi-octets of Octets swapped back into digit text ("21F3" octets 12 3F -> "123F").
std::string SwappedDigits(std::string_view Octets) {
  static const char Digits[] = "0123456789ABCDEF";
  std::string S;
  S.reserve(Octets.size() * 2);
  for (const char C : Octets) {
    const auto B = static_cast<uint8_t>(C);
    // The low half comes first: octet 0x21 gives "12". Halves above 9 come out as letters, so a
    // filler shows up as 'F' and is removed by the caller.
    S += Digits[B & 15];
    S += Digits[B >> 4];
  }
  return S;
}

/// The UTF-16 text of UCS-2 octets, big-endian (a stray last octet is left out).
std::u16string UCS2FromOctets(std::string_view Octets) {
  std::u16string W;
  W.reserve(Octets.size() / 2);
  for (size_t I = 0; I + 1 < Octets.size(); I += 2)
    W += static_cast<char16_t>((static_cast<uint8_t>(Octets[I]) << 8) | static_cast<uint8_t>(Octets[I + 1]));
  return W;
}

/// Decodes one UTF-8 character at I (advancing I); invalid bytes give U+FFFD.
char32_t NextCodePoint(std::string_view S, size_t& I) {
  const auto B0 = static_cast<uint8_t>(S[I]);
  auto Cont = [&](size_t K) { return I + K < S.size() && (static_cast<uint8_t>(S[I + K]) & 0xC0) == 0x80; };
  if (B0 < 0x80) {
    ++I;
    return B0;
  }
  // Lead bytes 0xC0 and 0xC1 are refused because they could only spell characters below 0x80 in an
  // overlong form.
  if ((B0 & 0xE0) == 0xC0 && B0 >= 0xC2 && Cont(1)) {
    const char32_t C = ((B0 & 0x1F) << 6) | (static_cast<uint8_t>(S[I + 1]) & 0x3F);
    I += 2;
    return C;
  }
  if ((B0 & 0xF0) == 0xE0 && Cont(1) && Cont(2)) {
    const char32_t C = ((B0 & 0x0F) << 12) | ((static_cast<uint8_t>(S[I + 1]) & 0x3F) << 6) |
                       (static_cast<uint8_t>(S[I + 2]) & 0x3F);
    // Refuses overlong forms and encoded surrogates. E2 82 AC passes: 0x2000 | 0x80 | 0x2C =
    // 0x20AC, the euro sign.
    if (C >= 0x800 && (C < 0xD800 || C > 0xDFFF)) {
      I += 3;
      return C;
    }
  }
  if ((B0 & 0xF8) == 0xF0 && Cont(1) && Cont(2) && Cont(3)) {
    const char32_t C = ((B0 & 0x07) << 18) | ((static_cast<uint8_t>(S[I + 1]) & 0x3F) << 12) |
                       ((static_cast<uint8_t>(S[I + 2]) & 0x3F) << 6) | (static_cast<uint8_t>(S[I + 3]) & 0x3F);
    if (C >= 0x10000 && C <= 0x10FFFF) {
      I += 4;
      return C;
    }
  }
  // Skips one byte, not the whole broken sequence, so decoding resumes at the next possible lead
  // byte and always moves forward. A lone E2 82 thus gives two U+FFFD.
  ++I;
  return 0xFFFD;
}

/// GSM codes of one character: 1 or 2 (escape pair) septets, 0 when it has none.
int GSMCodes(char32_t Cp, uint8_t Out[2]) {
  // The lookups take 16 bits, so larger code points must be kept out: U+10040 would otherwise be
  // cut to 0x0040 and encoded as '@'.
  if (Cp <= 0xFFFF) {
    const int C = GSM0338_FindChar(static_cast<char16_t>(Cp));
    // Code 0 is a valid result ('@'), hence the test for >= 0. The escape code is refused because,
    // sent alone, it would swallow the character after it.
    if (C >= 0 && C != GSMEscape) {
      Out[0] = static_cast<uint8_t>(C);
      return 1;
    }
    const int E = FindExtension(static_cast<char16_t>(Cp));
    if (E >= 0) {
      Out[0] = GSMEscape;
      Out[1] = static_cast<uint8_t>(E);
      return 2;
    }
  }
  return 0;
}

/// GSM codes of the ASCII text of a 7-bit message: the default alphabet and
/// the extension table; a character of neither stays as it is.
std::string ASCIIToGSMCodes(std::string_view Str) {
  std::string R;
  R.reserve(Str.size());
  for (const char C : Str) {
    uint8_t Codes[2];
    // Works byte by byte: '@' becomes 00, '[' becomes the pair 1B 3C, and identity characters skip
    // the lookup. Bytes from 128 up pass through unchanged.
    const int N = (static_cast<uint8_t>(C) < 128 && !IsIdentity(static_cast<uint8_t>(C)))
                      ? GSMCodes(static_cast<uint8_t>(C), Codes)
                      : 0;
    if (N == 0)
      R += C;
    else
      R.append(reinterpret_cast<const char*>(Codes), static_cast<size_t>(N));
  }
  return R;
}

}  // namespace

std::string OctetsToHex(std::string_view Octets) {
  std::string S;
  S.reserve(Octets.size() * 2);
  for (const char C : Octets) AppendHexOctet(S, static_cast<uint8_t>(C));
  return S;
}

bool HexToOctets(std::string_view Hex, std::string& Octets) {
  Octets.clear();
  if (Hex.size() % 2 != 0) return false;
  Octets.reserve(Hex.size() / 2);
  for (size_t I = 0; I < Hex.size(); I += 2) {
    const int H = HexValue(Hex[I]), L = HexValue(Hex[I + 1]);
    // On a bad digit Octets keeps the pairs converted so far, so its content means something only
    // after a true result.
    if (H < 0 || L < 0) return false;
    Octets += static_cast<char>((H << 4) | L);
  }
  return true;
}

// ---- the GSM alphabet ----

int GSM0338_FindChar(char16_t Ch) {
  for (int I = 0; I < 128; ++I)
    if (GSM0338_To_Unicode_Charset[static_cast<size_t>(I)] == Ch) return I;
  return -1;
}

std::string GSM0338_7bit_To_UTF8(std::string_view Str) {
  std::u16string W;
  W.reserve(Str.size());
  for (size_t I = 0; I < Str.size(); ++I) {
    // Masking to seven bits keeps the table index in range whatever the input byte holds.
    const auto C = static_cast<uint8_t>(Str[I] & 0x7F);
    if (C != GSMEscape) {
      W += GSM0338_To_Unicode_Charset[C];
      continue;
    }
    if (I + 1 >= Str.size()) break;  // a final escape gives nothing
    const auto Next = static_cast<uint8_t>(Str[++I] & 0x7F);
    // The escape character is the fallback when no row matches the second code. For 1B 65 the loop
    // finds the euro sign.
    char16_t Ch = GSMEscape;
    for (const auto& E : GSMExtensionTable)
      if (E.Code == Next) Ch = E.Ch;
    W += Ch;
  }
  return rtl::UTF8Encode(W);
}

bool Is_UTF8_7bit_To_GSM0338(std::string_view Str, std::string_view SException) {
  for (const char C : Str)
    if (!IsIdentity(static_cast<uint8_t>(C)) && SException.find(C) == std::string_view::npos) return false;
  return true;
}

std::string ASCII_To_GSM0338_7bit(std::string_view Str) {
  std::string R(Str);
  for (char& C : R) {
    const auto B = static_cast<uint8_t>(C);
    if (B >= 128 || IsIdentity(B)) continue;
    // Replaces one byte by one byte, so the length never changes. Characters of the extension
    // table, such as '{', need two codes and are therefore left alone here, unlike in
    // ASCIIToGSMCodes.
    const int G = GSM0338_FindChar(B);
    if (G >= 0) C = static_cast<char>(G);
  }
  return R;
}

bool UTF8_To_GSM0338_7bit(std::string_view Str, std::string& Result) {
  Result.clear();
  Result.reserve(Str.size());
  for (size_t I = 0; I < Str.size();) {
    uint8_t Codes[2];
    // NextCodePoint advances I. Malformed UTF-8 arrives as U+FFFD, which has no GSM form, so such
    // text makes the conversion fail.
    const int N = GSMCodes(NextCodePoint(Str, I), Codes);
    if (N == 0) return false;
    Result.append(reinterpret_cast<const char*>(Codes), static_cast<size_t>(N));
  }
  return true;
}

int GSM0338_SeptetCount(std::string_view Text) {
  int Count = 0;
  for (size_t I = 0; I < Text.size();) {
    uint8_t Codes[2];
    const int N = GSMCodes(NextCodePoint(Text, I), Codes);
    if (N == 0) return -1;
    Count += N;
  }
  return Count;
}

bool SplitSMSText(std::string_view Text, int Coding, int Room, std::vector<std::string>& Parts, int MaxParts) {
  Parts.clear();
  // Two units are the least that can hold an escape pair or a surrogate pair. With a room of one,
  // the UCS-2 branch would shrink a part to nothing and loop forever.
  if (Room < 2 || MaxParts < 1) return false;
  const int Code = Coding & SMSCodingMask;
  auto Full = [&]() {
    // Called after a part is added, so exactly MaxParts parts pass and one more fails. This also
    // stops work on an overlong text early.
    if (static_cast<int>(Parts.size()) > MaxParts) {
      Parts.clear();
      return true;
    }
    return false;
  };
  if (Code == SMSCoding8Bit) {
    // Rounds up, so the limit is checked before anything is copied: 281 octets with a room of 140
    // need (281 + 139) / 140 = 3 parts.
    const size_t Need = (Text.size() + static_cast<size_t>(Room) - 1) / static_cast<size_t>(Room);
    if (Need > static_cast<size_t>(MaxParts)) return false;
    for (size_t I = 0; I < Text.size(); I += static_cast<size_t>(Room))
      Parts.emplace_back(Text.substr(I, static_cast<size_t>(Room)));
  } else if (Code == SMSCodingUCS2) {
    const std::u16string W = rtl::UTF8Decode(Text);
    for (size_t I = 0; I < W.size();) {
      // Counts UTF-16 units, not characters. The step back below applies only when text follows
      // the part, where N equals Room and so is at least 2; at least one unit is always taken.
      size_t N = std::min(static_cast<size_t>(Room), W.size() - I);
      // a high surrogate stays with its low half
      if (I + N < W.size() && W[I + N - 1] >= 0xD800 && W[I + N - 1] <= 0xDBFF) --N;
      Parts.push_back(rtl::UTF8Encode(std::u16string_view(W).substr(I, N)));
      I += N;
      if (Full()) return false;
    }
  } else {
    std::string Part;
    int Septets = 0;
    for (size_t I = 0; I < Text.size();) {
      const size_t Start = I;
      uint8_t Codes[2];
      const int N = GSMCodes(NextCodePoint(Text, I), Codes);
      if (N == 0) {
        Parts.clear();
        return false;
      }
      // A character's codes go into a part together or not at all. With a room of 153 and 152
      // septets used, a euro sign needs two, so the part closes at 152 and the sign opens the
      // next.
      if (Septets + N > Room) {
        Parts.push_back(std::move(Part));
        // A moved-from string has unspecified content, so it is cleared before it is filled again.
        Part.clear();
        Septets = 0;
        if (Full()) return false;
      }
      // Copies the original UTF-8 bytes, not the GSM codes; GetPDU does the conversion later.
      Part.append(Text.substr(Start, I - Start));
      Septets += N;
    }
    if (!Part.empty()) Parts.push_back(std::move(Part));
    if (Full()) return false;
  }
  if (Parts.empty()) Parts.emplace_back();
  return true;
}

// ---- the message ----

void TGSMSMSClass::ResetData() {
  Number.clear();
  UDH.clear();
  Data.clear();
  Units.clear();
  UDHI = false;
  TimeStamp = 0;
  TimeZone = 0;
  PID = 0;
  DCS = SMSCoding8Bit;
  MessageType = smstSubmit;
}

std::string TGSMSMSClass::FormatNumber(std::string_view Number) {
  std::string R;
  for (const char C : Number)
    if (C == '+' || (C >= '0' && C <= '9')) R += C;
  return R;
}

void TGSMSMSClass::GetNumberAddress(std::string_view Number, std::string& Address, int& AddrLen, int& AddrType) {
  Address.clear();
  AddrLen = 0;
  AddrType = 0;
  if (Number.empty()) return;
  std::string N(Number);
  // Must run before the '+' test, so that both international spellings end up as type 145.
  if (N.size() > 2 && N.compare(0, 2, "00") == 0) N = "+" + N.substr(2);
  if (!N.empty() && N[0] == '+') {
    AddrType = 145;
    N.erase(0, 1);
  } else {
    AddrType = 129;
  }
  // Counted before the filler is added, so it gives the real digits. "+12345" yields length 5, is
  // padded to "12345F" and becomes "2143F5". The characters are copied unchecked, so Number should
  // hold digits after its prefix.
  AddrLen = static_cast<int>(N.size());
  if (N.size() % 2 != 0) N += 'F';
  for (size_t I = 0; I + 1 < N.size(); I += 2) {
    Address += N[I + 1];
    Address += N[I];
  }
}

std::string TGSMSMSClass::GetAddressNumber(std::string_view Address, int AddrLen, int AddrType) {
  std::string Octets;
  if (!HexToOctets(Address, Octets) || AddrLen <= 0) return {};
  if ((AddrType & 0x70) == 0x50) {
    // AddrLen counts half octets of four bits, while a character takes seven: 11 characters fill
    // 77 bits, stored as 20 half octets, and 20 * 4 / 7 gives 11 again.
    const std::string Septets = GetOctetsTo7bit(Octets, AddrLen * 4 / 7);
    return GSM0338_7bit_To_UTF8(Septets);
  }
  std::string Digits = SwappedDigits(Octets);
  // Cutting to the stated length also removes the 'F' filler of an odd number.
  if (Digits.size() > static_cast<size_t>(AddrLen)) Digits.resize(static_cast<size_t>(AddrLen));
  if ((AddrType & 0x70) == 0x10) Digits.insert(0, "+");
  return Digits;
}

std::string TGSMSMSClass::Get7BitToOctets(std::string_view Msg) {
  std::string R;
  R.reserve(Msg.size() * 7 / 8 + 1);
  unsigned Acc = 0;
  int Bits = 0;
  for (const char C : Msg) {
    // Septets fill octets from the low bit up. For 0x31, 0x32 the accumulator reaches 0x1931 with
    // 14 bits; 0x31 is written, and the remaining six bits give 0x19.
    Acc |= (static_cast<unsigned>(static_cast<uint8_t>(C)) & 0x7F) << Bits;
    Bits += 7;
    while (Bits >= 8) {
      R += static_cast<char>(Acc & 0xFF);
      Acc >>= 8;
      Bits -= 8;
    }
  }
  // The unused high bits of the last octet are zero.
  if (Bits > 0) R += static_cast<char>(Acc & 0xFF);
  return R;
}

std::string TGSMSMSClass::GetOctetsTo7bit(std::string_view Msg, int Len) {
  // Seven octets hold eight septets even if only seven were packed, and the padding would then
  // read as code 0, '@'. That is why the caller passes the true count in Len.
  const size_t Most = Msg.size() * 8 / 7;
  const size_t Want = Len < 0 ? 0 : std::min(static_cast<size_t>(Len), Most);
  std::string R;
  R.reserve(Want);
  unsigned Acc = 0;
  int Bits = 0;
  for (size_t I = 0; I < Msg.size() && R.size() < Want; ++I) {
    Acc |= static_cast<unsigned>(static_cast<uint8_t>(Msg[I])) << Bits;
    Bits += 8;
    while (Bits >= 7 && R.size() < Want) {
      R += static_cast<char>(Acc & 0x7F);
      Acc >>= 7;
      Bits -= 7;
    }
  }
  return R;
}

rtl::TDateTime TGSMSMSClass::GetTimeStamp(std::string_view Token, int* TimeZone) {
  if (TimeZone) *TimeZone = 0;
  std::string Octets;
  int V[6] = {};
  // The length test guarantees seven octets, so the fixed indexes below are in range.
  bool Ok = Token.size() == 14 && HexToOctets(Token, Octets);
  for (int I = 0; Ok && I < 6; ++I) {
    const auto B = static_cast<uint8_t>(Octets[static_cast<size_t>(I)]);
    // The low half is the tens digit: the text "21" is octet 0x21 and means 12.
    const int Tens = B & 15, Units = B >> 4;
    Ok = Tens <= 9 && Units <= 9;
    V[I] = Tens * 10 + Units;
  }
  rtl::TDateTime D = 0, T = 0;
  if (Ok) Ok = rtl::TryEncodeDate(2000 + V[0], V[1], V[2], D) && rtl::TryEncodeTime(V[3], V[4], V[5], 0, T);
  if (!Ok) return rtl::Now();
  if (TimeZone) {
    const auto Z = static_cast<uint8_t>(Octets[6]);
    const int Tens = Z & 7, Units = Z >> 4;
    // Octet 0x80 has tens 0 and units 8, giving 120 minutes; 0x0A has the sign bit, tens 2 and
    // units 0, giving -300. A units digit above 9 leaves the zone at 0 but keeps the date.
    if (Units <= 9) *TimeZone = ((Z & 8) ? -1 : 1) * (Tens * 10 + Units) * 15;
  }
  return D + T;
}

std::string TGSMSMSClass::GetPDU() {
  std::string P = "00";
  UDHI = !UDH.empty();
  // 0x01 marks a SUBMIT, 0x10 a one-octet relative validity period, and 0x40 a user data header.
  // The period octet written after the DCS depends on that second bit.
  AppendHexOctet(P, UDHI ? 0x51 : 0x11);
  P += "00";
  std::string Address;
  int AddrLen = 0, AddrType = 0;
  GetNumberAddress(Number, Address, AddrLen, AddrType);
  AppendHexOctet(P, static_cast<unsigned>(AddrLen));
  AppendHexOctet(P, static_cast<unsigned>(AddrType));
  P += Address;
  AppendHexOctet(P, static_cast<unsigned>(PID));
  // Must come before the DCS octet is written. The change stays in the object; a second call finds
  // UCS-2 already selected and does not add again.
  if ((DCS & SMSCodingMask) == SMSCoding7Bit) {
    for (const char C : Data)
      if (static_cast<uint8_t>(C) > 127) {
        DCS += SMSCodingUCS2;
        break;
      }
  }
  AppendHexOctet(P, static_cast<unsigned>(DCS));
  P += "A7";

  std::string Hdr;
  if (UDHI) {
    // The length octet excludes itself, while H below includes it.
    Hdr += static_cast<char>(UDH.size() & 0xFF);
    Hdr += UDH;
  }
  const size_t H = Hdr.size();
  std::string UD;
  size_t UDL = 0;
  switch (DCS & SMSCodingMask) {
    case SMSCoding8Bit:
      UD = Hdr + Data;
      UDL = UD.size();
      break;
    case SMSCodingUCS2: {
      UD = Hdr;
      for (const char16_t W : rtl::UTF8Decode(Data)) {
        UD += static_cast<char>(W >> 8);
        UD += static_cast<char>(W & 0xFF);
      }
      UDL = UD.size();
      break;
    }
    default: {  // 7-bit, and the reserved coding read as 7-bit
      std::string Septets;
      // Reserves whole septets covering the H header octets, H * 8 / 7 rounded up, so the text
      // starts on a septet boundary. A 6-octet header takes 7 septets: 48 bits plus one fill bit.
      if (H > 0) Septets.assign(H + 1 + (H - 1) / 7, '\0');
      Septets += ASCIIToGSMCodes(Data);
      // For 7-bit text the length field counts septets, including those reserved for the header;
      // the other codings count octets.
      UDL = Septets.size();
      UD = Get7BitToOctets(Septets);
      // The placeholders were packed as zeros, so the real header can overwrite the first H octets
      // without touching the text bits.
      UD.replace(0, H, Hdr);
      break;
    }
  }
  // Checked on packed octets, so 160 septets (140 octets) still fit. It also keeps UDL within one
  // octet. DCS and UDHI may already have changed when the empty text is returned.
  if (UD.size() > static_cast<size_t>(SMSMaxUserDataOctets)) return {};
  AppendHexOctet(P, static_cast<unsigned>(UDL));
  P += OctetsToHex(UD);
  return P;
}

bool TGSMSMSClass::SetPDU(std::string_view PDU) {
  ResetData();
  std::string Octets;
  if (!HexToOctets(PDU, Octets)) return false;
  TOctetCursor Cur(Octets);
  std::string_view Part;
  uint8_t L = 0, FO = 0, B = 0;

  if (!Cur.Byte(L)) return false;
  // ResetData keeps SMSC, so the value from an earlier PDU has to be dropped here.
  SMSC.clear();
  if (L > 0) {
    if (!Cur.Take(L, Part)) return false;
    // The length counts the type octet too, which is skipped; L > 0 ensures it is there.
    std::string Digits = SwappedDigits(Part.substr(1));
    if (!Digits.empty() && (Digits.back() == 'F' || Digits.back() == 'f')) Digits.pop_back();
    SMSC = rtl::Trim(Digits);
  }
  if (!Cur.Byte(FO)) return false;
  MessageType = (FO & 3) == 0 ? smstDeliver : (FO & 3) == 1 ? smstSubmit : smstUnknown;
  UDHI = (FO & 0x40) != 0;
  // A SUBMIT has a message reference octet before the address. It is read to advance the cursor,
  // and its value is not kept.
  if (MessageType == smstSubmit && !Cur.Byte(B)) return false;

  uint8_t AddrType = 0;
  // The address length counts digits, not octets, so it is halved rounding up: 5 digits occupy 3
  // octets.
  if (!Cur.Byte(L) || !Cur.Byte(AddrType) || !Cur.Take((L + 1u) / 2u, Part)) return false;
  Number = GetAddressNumber(OctetsToHex(Part), L, AddrType);

  if (!Cur.Byte(B)) return false;
  PID = B;
  if (!Cur.Byte(B)) return false;
  DCS = B;

  if (MessageType == smstSubmit) {
    const int VPF = (FO >> 3) & 3;
    // The format bits decide how many validity octets lie before the user data. The first octet
    // 0x11 written by GetPDU gives 2, hence one octet; 1 and 3 take seven.
    const size_t VPLen = VPF == 2 ? 1 : VPF == 0 ? 0 : 7;
    if (!Cur.Take(VPLen, Part)) return false;
  } else if (MessageType == smstDeliver) {
    if (!Cur.Take(7, Part)) return false;
    TimeStamp = GetTimeStamp(OctetsToHex(Part), &TimeZone);
  }

  uint8_t UDL = 0;
  if (!Cur.Byte(UDL)) return false;
  int Coding = DCS & SMSCodingMask;
  if (Coding == SMSCodingReserved) Coding = SMSCoding7Bit;
  // Converts septets to octets, rounding up: 7 septets are 49 bits and take 7 octets, 160 take
  // 140.
  const size_t UDOctets = Coding == SMSCoding7Bit ? (UDL * 7u + 7u) / 8u : UDL;
  std::string_view UD;
  if (!Cur.Take(UDOctets, UD)) return false;

  size_t HeaderOctets = 0;
  if (UDHI) {
    if (UD.empty()) return false;
    const auto HL = static_cast<uint8_t>(UD[0]);
    if (1u + HL > UD.size()) return false;
    UDH.assign(UD.substr(1, HL));
    HeaderOctets = 1u + HL;
  }
  switch (Coding) {
    case SMSCoding8Bit:
      Data.assign(UD.substr(HeaderOctets));
      break;
    case SMSCodingUCS2:
      Units = UCS2FromOctets(UD.substr(HeaderOctets));
      Data = rtl::UTF8Encode(Units);
      break;
    default: {
      // Unpacks from the very start, header included, because septet boundaries are counted from
      // the first octet of the user data.
      const std::string Septets = GetOctetsTo7bit(UD, UDL);
      size_t Start = 0;
      if (UDHI) {
        const size_t HL = HeaderOctets - 1;
        // Gives the same count as the reservation in GetPDU: HL = 5 means 6 header octets and a
        // start at septet 7. The check below is still needed, since with UDL = 6 the header fits
        // the 6 octets but the start lies past the end.
        Start = HL + HL / 7 + 2;
        if (Start > Septets.size()) return false;
      }
      Data = GSM0338_7bit_To_UTF8(std::string_view(Septets).substr(Start));
      break;
    }
  }
  return true;
}

bool TGSMSMSClass::ParseUDHSAR(TSMSSAR& SAR) const {
  SAR = TSMSSAR{};
  size_t I = 0;
  while (I + 2 <= UDH.size()) {
    const auto Id = static_cast<uint8_t>(UDH[I]);
    const auto Len = static_cast<uint8_t>(UDH[I + 1]);
    // Makes the At reads below safe, as the whole element is then known to lie inside UDH.
    if (I + 2 + Len > UDH.size()) return false;
    const auto At = [&](size_t K) { return static_cast<uint8_t>(UDH[I + 2 + K]); };
    if ((Id == 0x00 && Len == 3) || (Id == 0x08 && Len == 4)) {
      const bool Ref16 = Id == 0x08;
      const uint8_t Count = At(Ref16 ? 2 : 1), Index = At(Ref16 ? 3 : 2);
      // an element numbering no part, or a part beyond the count, is ignored
      if (Count >= 1 && Index >= 1 && Index <= Count) {
        SAR.Len = Len;
        // Octets 00 03 2A 03 01 give reference 42, part 1 of 3. In 08 04 01 02 03 01 the reference
        // is high octet first, 0x0102 = 258.
        SAR.Ref = Ref16 ? static_cast<uint16_t>((At(0) << 8) | At(1)) : At(0);
        SAR.DataLen = Count;
        SAR.Index = Index;
        SAR.Pos = static_cast<int>(I) + 1;
        SAR.Ref16 = Ref16;
        return true;
      }
    }
    // Adding the two leading octets means even an empty element moves the walk on. A single octet
    // left at the end just stops the loop.
    I += 2u + Len;
  }
  return false;
}

}  // namespace SMSClassUnit
