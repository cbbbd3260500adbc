#pragma once
// SMSClassUnit, PDUs and the GSM alphabet: the codec of the hexadecimal PDU
// text (3GPP TS 23.040) in which the SMS gateway queues, sends and receives
// every short message, and the conversions between the GSM 7-bit default
// alphabet (3GPP TS 23.038) and UTF-8.
//
// PDU text: each octet as two upper-case hexadecimal digits, no separators
// (lower-case digits are read as well). Text fields hold UTF-8 for 7-bit and
// UCS-2 messages and the raw octets of an 8-bit message; `UDH` holds raw
// octets (the information elements, without the header's length octet).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/DateUtils.h"

namespace SMSClassUnit {

/// Which TPDU a parsed PDU holds.
enum TSMSType : uint8_t { smstDeliver = 0, smstSubmit = 1, smstUnknown = 2 };

/// DCS coding values (DCS and `SMSCodingMask`).
constexpr int SMSCoding7Bit = 0x00;
constexpr int SMSCoding8Bit = 0x04;
constexpr int SMSCodingUCS2 = 0x08;
/// Reserved by 3GPP TS 23.038; read (and written) as the default alphabet.
constexpr int SMSCodingReserved = 0x0C;
constexpr int SMSCodingMask = 0x0C;

/// Most octets of user data in one short message.
constexpr int SMSMaxUserDataOctets = 140;
/// Most parts of one concatenated message (the part count is one octet).
constexpr int SMSMaxParts = 255;

/// The concatenation information element of a user data header.
struct TSMSSAR {
  uint8_t Len = 0;       ///< the element's length octet: 3 (8-bit reference) or 4 (16-bit)
  uint16_t Ref = 0;      ///< reference number: 0-255, or 0-65535 for the 16-bit element
  uint8_t DataLen = 0;   ///< number of parts
  uint8_t Index = 0;     ///< sequence number of this part, from 1
  int Pos = 0;           ///< 1-based position of the element's identifier octet in `UDH`
  bool Ref16 = false;    ///< the element was the 16-bit reference one (identifier 08)
};

/// GSM 7-bit default alphabet: 128 code points, index = GSM code. Code 0x09
/// maps to U+00E7, code 0x1B (escape) to U+001B.
extern const std::array<char16_t, 128> GSM0338_To_Unicode_Charset;

/// One short message in the fields of a PDU.
class TGSMSMSClass {
 public:
  std::string Number;  ///< destination (SUBMIT) or originator (DELIVER); "+" for international; alphanumeric as UTF-8
  std::string SMSC;    ///< service centre of a parsed PDU (informational)
  std::string UDH;     ///< user data header octets without the length octet
  bool UDHI = false;   ///< a user data header is present
  std::string Data;    ///< text (UTF-8) or the raw octets of an 8-bit message
  /// The UTF-16 units of a parsed UCS-2 message as they came: a part of a
  /// concatenated message may end or begin with half of a surrogate pair,
  /// which Data holds as U+FFFD; the parts are joined from these.
  std::u16string Units;
  rtl::TDateTime TimeStamp = 0;  ///< service-centre time stamp of a parsed DELIVER, as the centre wrote it
  int TimeZone = 0;    ///< offset of TimeStamp from UTC in minutes (east positive), from the stamp's zone octet
  int32_t PID = 0;
  int32_t DCS = SMSCoding8Bit;   ///< bits 2-3 (SMSCodingMask) select the coding
  TSMSType MessageType = smstSubmit;

  /// A fresh message: `ResetData`, `SMSC` empty.
  TGSMSMSClass() = default;
  /// Number, UDH, Data, Units empty; PID 0; DCS 4 (8-bit); MessageType smstSubmit;
  /// UDHI false; TimeStamp and TimeZone 0. SMSC stays.
  void ResetData();

  /// The PDU text of an SMS-SUBMIT built from the fields (service-centre part
  /// "00", relative validity of 24 hours). Sets UDHI when UDH is not empty;
  /// adds 8 to a 7-bit DCS when Data holds a byte above 127 (the message goes
  /// as UCS-2). 7-bit text is written in GSM codes, characters of the
  /// extension table as escape pairs. The caller keeps Data within one
  /// message (`SplitSMSText`); user data is not cut here.
  std::string GetPDU();

  /// Fills the fields from PDU text (SUBMIT or DELIVER). True when the text
  /// is well formed; false (fields as far as read) when it has an odd number
  /// of digits or a non-hex character, or a length octet (service centre,
  /// address, header, user data) points past the end of the text, or the
  /// header does not fit in the user data. Reserved coding 0x0C is read as
  /// the default alphabet. Nothing is allocated for a length before it is
  /// checked against what is there.
  bool SetPDU(std::string_view PDU);

  /// Finds the concatenation element (identifier 00, length 3, or 08,
  /// length 4) anywhere in UDH, walking its elements. True and SAR filled
  /// when found; false (SAR cleared) when there is none or the header's
  /// elements run past its end.
  bool ParseUDHSAR(TSMSSAR& SAR) const;

  /// Number with every character removed that is neither "+" nor a digit.
  static std::string FormatNumber(std::string_view Number);
  /// Address field of Number: "00" prefix (with more than two characters)
  /// becomes "+"; "+" gives type 145 and is dropped, else type 129; AddrLen =
  /// count of the remaining characters; Address = the characters pairwise
  /// swapped ("F" filler for an odd count). Empty number: "", 0, 0.
  static void GetNumberAddress(std::string_view Number, std::string& Address, int& AddrLen, int& AddrType);
  /// The number of an address field: Address is the field's octets as hex
  /// text, AddrLen the useful semi-octets, AddrType the type octet.
  /// Alphanumeric (type & 0x70 = 0x50): the octets unpacked as 7-bit, cut to
  /// AddrLen * 4 / 7 characters, as UTF-8. Otherwise the digits swapped back
  /// and cut to AddrLen, "+" in front for international (type & 0x70 = 0x10).
  static std::string GetAddressNumber(std::string_view Address, int AddrLen, int AddrType);
  /// Packs septets (one per byte, low 7 bits used) into octets, 8 to 7.
  static std::string Get7BitToOctets(std::string_view Msg);
  /// Unpacks octets into septets, cut to Len septets (at most what the
  /// octets hold).
  static std::string GetOctetsTo7bit(std::string_view Msg, int Len);
  /// Service-centre time stamp of 14 hex digits (7 octets, semi-octets
  /// swapped): year 2000 + first, month, day, hour, minute, second; the
  /// seventh octet the zone in quarters of an hour (sign in bit 3 of its tens
  /// digit), given in minutes east of UTC through TimeZone when not null.
  /// A stamp that does not decode gives the current time (zone 0).
  static rtl::TDateTime GetTimeStamp(std::string_view Token, int* TimeZone = nullptr);
};

/// GSM codes (one per byte) to UTF-8, escape pairs through the extension
/// table (form feed, ^ { } \ [ ~ ] | and the euro sign). An escape before an
/// unknown code gives U+001B and consumes the code; a final escape gives
/// nothing.
std::string GSM0338_7bit_To_UTF8(std::string_view Str);
/// True when every byte of Str is an identity character (a GSM code equal to
/// its ASCII code) or occurs in SException.
bool Is_UTF8_7bit_To_GSM0338(std::string_view Str, std::string_view SException);
/// Every character below 128 that is not an identity character becomes its
/// GSM default-alphabet code; one that the default alphabet lacks stays.
std::string ASCII_To_GSM0338_7bit(std::string_view Str);
/// GSM code of a character in the default alphabet, or -1.
int GSM0338_FindChar(char16_t Ch);
/// UTF-8 text to GSM codes with the default alphabet and the extension table
/// (escape pairs). False when a character has no GSM form (Result holds the
/// codes up to it).
bool UTF8_To_GSM0338_7bit(std::string_view Str, std::string& Result);
/// Septets that Text takes in 7-bit coding (escape pairs count two); -1 when
/// a character has no GSM form.
int GSM0338_SeptetCount(std::string_view Text);

/// Cuts Text into parts of at most Room units of the coding (DCS & 0x0C):
/// 7-bit septets (an escape pair is never cut), UCS-2 UTF-16 units (a
/// surrogate pair is never cut), 8-bit octets. Each part is UTF-8 again (raw
/// octets for 8-bit). An empty text gives one empty part. False (Parts
/// empty) when Room < 2, when more than MaxParts parts would be needed, or
/// when a 7-bit text holds a character without GSM form.
bool SplitSMSText(std::string_view Text, int Coding, int Room, std::vector<std::string>& Parts,
                  int MaxParts = SMSMaxParts);

/// Octets to upper-case hex text, and hex text (either case) to octets;
/// HexToOctets is false on an odd length or a non-hex character.
std::string OctetsToHex(std::string_view Octets);
bool HexToOctets(std::string_view Hex, std::string& Octets);

}  // namespace SMSClassUnit
