#pragma once
// VersitConvert: conversions between the versit records and the forms that
// mobile synchronisation clients send. This header holds the time-zone
// conversions (the 172-byte time-zone structure carried Base64-encoded in
// the synchronisation XML, the versit VTIMEZONE record, and the machine's
// own zone) and the compressed RTF body reader, the field conversions the
// synchronisation XML converters share (access class, categories, dates,
// bodies), the vocabulary of calendar items in synchronisation XML, and the
// writer of the XMPP vcard-temp card.
//
// The machine's zone is read from the system zone database: the TZ variable
// when it is set (a zone name, ":name", or a POSIX rule), otherwise
// /etc/localtime. The yearly rule of a zone file is the POSIX rule in its
// footer, mapped onto the Windows record form (month, n-th weekday, time).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "versit/VersitTypes.h"

namespace XMLUnit {
class TXMLObject;
}
namespace VersitUnit {
class TvCard;
}

namespace VersitConvertUnit {

using AnsiString = std::string;

// ---- Time zones ---------------------------------------------------------------

/// A broken-down time of the time-zone structure. With wYear 0 it is a
/// yearly rule: month wMonth, the wDay-th (1..4, 5 = last) weekday
/// wDayOfWeek (0 = Sunday) at wHour:wMinute:wSecond.
struct TEASSystemTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

/// A zone name: 32 UTF-16 code units, zero-padded.
using TEASTZNameArr = std::array<char16_t, 32>;

/// The time-zone structure of the synchronisation protocol (the layout of
/// the Windows TIME_ZONE_INFORMATION record). Biases are minutes; UTC =
/// local standard time + Bias.
struct TEASTimeZone {
  int32_t Bias = 0;
  TEASTZNameArr StandardName{};
  TEASSystemTime StandardDate;
  int32_t StandardBias = 0;
  TEASTZNameArr DaylightName{};
  TEASSystemTime DaylightDate;
  int32_t DaylightBias = 0;
};

/// The machine's time-zone information, field for field the Windows record.
struct TTimeZoneInformation {
  int32_t Bias = 0;
  TEASTZNameArr StandardName{};
  TEASSystemTime StandardDate;
  int32_t StandardBias = 0;
  TEASTZNameArr DaylightName{};
  TEASSystemTime DaylightDate;
  int32_t DaylightBias = 0;
};

/// Size of the structure on the wire.
inline constexpr std::size_t kEASTimeZoneSize = 172;

/// The 172 little-endian bytes of TZ / the structure of the first
/// min(172, size) bytes of Bytes over zeros.
AnsiString EASTimeZoneToBytes(const TEASTimeZone& TZ);
TEASTimeZone EASTimeZoneFromBytes(std::string_view Bytes);

/// The structure built from TZ, Base64-encoded (232 characters, no line
/// breaks). Offsets that do not fit the structure are cut to its range.
AnsiString ConvertvTimeZoneToTimeZone(const VersitTypes::TvTimeZone& TZ);
/// The record of a Base64 structure (characters outside the alphabet are
/// skipped; a short blob reads as if zero-filled, bytes past 172 are
/// ignored). An empty Str gives `LocalTimeZoneTovTimeZone`. Raises
/// rtl::EConvertError as `EASTimeZoneTovTimeZone` does.
VersitTypes::TvTimeZone ConvertTimeZoneTovTimeZone(std::string_view Str);
/// The record of a structure: TZID "TZID", a STANDARD part, and a DAYLIGHT
/// part when DaylightDate.wMonth is not 0. Raises rtl::EConvertError when a
/// system time is not a valid date or time of day.
VersitTypes::TvTimeZone EASTimeZoneTovTimeZone(const TEASTimeZone& TimeZone);
/// Zero-fills ETZ, copies every field of TZ into it, returns a copy of ETZ.
TEASTimeZone ConvertTimeZoneToEASTimeZone(TEASTimeZone& ETZ, const TTimeZoneInformation& TZ);
/// The machine's current zone as a versit record (UTC when the zone
/// database cannot be read). A transition at 23:59 is moved to 00:00 of the
/// next weekday.
VersitTypes::TvTimeZone LocalTimeZoneTovTimeZone();
/// Stores the UTF-16 units of the UTF-8 text Str from the start of Dest;
/// at most 32 units, a longer name is cut; an empty text stores nothing.
void UTF8ToWideArray(std::string_view Str, TEASTZNameArr& Dest);

/// Longest zone file read from the zone database, in bytes.
inline constexpr std::size_t kMaxZoneFileSize = 1024u * 1024u;
/// Longest POSIX rule text accepted.
inline constexpr std::size_t kMaxPosixRuleLength = 256;

/// The record form of a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3").
/// Names are the rule's abbreviations. A rule time outside 0..23:59:59
/// moves the weekday by whole days. False (TZI untouched) for text that is
/// not such a rule.
bool PosixRuleToTimeZoneInformation(std::string_view Rule, TTimeZoneInformation& TZI);
/// The record form of a zone of the zone database: ZoneName is a name such
/// as "Europe/Prague" under ZoneDir (the system folder when empty). False
/// when the name leaves the folder, the file is missing, larger than
/// kMaxZoneFileSize, not a zone file of version 2 or later, or its rule
/// cannot be read.
bool ZoneTimeZoneInformation(std::string_view ZoneName, TTimeZoneInformation& TZI,
                             std::string_view ZoneDir = {});
/// The machine's zone (TZ variable, else /etc/localtime). False when
/// neither can be read; TZI is then UTC.
bool GetLocalTimeZoneInformation(TTimeZoneInformation& TZI);
/// Steps 2 and 3 of the local zone: the 23:59 transitions moved to the next
/// midnight, then the record of TZI.
VersitTypes::TvTimeZone TimeZoneInformationTovTimeZone(const TTimeZoneInformation& TZI);

// ---- Compressed RTF -------------------------------------------------------------

/// Largest unpacked RTF text a compressed buffer may announce; a buffer that
/// announces more is refused.
inline constexpr std::size_t kMaxDecompressedRTFSize = 64u * 1024u * 1024u;

/// The CRC of the compressed RTF format over Data (CRC-32 table, start 0,
/// no final inversion).
uint32_t CompressedRTFCRC(std::string_view Data);
/// The RTF text of a compressed RTF buffer ("MELA" stored or "LZFu"
/// compressed). Empty when the buffer is shorter than 16 bytes, its size
/// field is not its length - 4, the magic is neither, an "LZFu" CRC does not
/// match its data, or the announced size is above kMaxDecompressedRTFSize.
/// A stream that ends early gives the text produced so far.
AnsiString DecompressRTF(std::string_view Data);
/// Plain text of a Base64 compressed RTF body; empty for empty Data.
AnsiString GetCompressedRTFBody(std::string_view Data);

// ---- Synchronisation XML field conversions -----------------------------------
// Each converter works in the ActiveSync mode (EAS true: namespaced
// elements, ISO dates with separators, nested category lists, typed body
// elements) or the plain mode (unprefixed elements with versit-style
// values).

/// The access class of a sensitivity number: 2 vcPrivate, 3 vcConfidential,
/// any other value vcPublic.
VersitTypes::TVersitClass GetXMLClass(int32_t L);
/// The sensitivity number of a class: vcPublic 0, vcPrivate 2,
/// vcConfidential 3.
int32_t SetXMLClass(VersitTypes::TVersitClass Class_);
/// The category list under the child Tag of XML, items joined by ",".
/// ActiveSync mode: the unescaped values of every child of that element (an
/// empty item stays); plain mode: the element's value. Empty when XML is
/// null or has no such child.
AnsiString XMLGetCategories(const XMLUnit::TXMLObject* XML, std::string_view Tag, bool EAS);
/// Adds the child Tag to XML (nothing when XML is null). ActiveSync mode:
/// always, with one child "Category" per item of Categories split at ","
/// (items trimmed, empty ones left out); plain mode: with Categories as its
/// value.
void XMLSetCategories(XMLUnit::TXMLObject* XML, std::string_view Tag, std::string_view Categories, bool EAS);
/// A whole date. Plain mode: the date of Str ("-" dropped, yyyymmdd).
/// ActiveSync mode: Str read as a date-time (a "Z" converts from UTC to
/// local time), as a positive value even without a time part. 0 for empty
/// or impossible text.
double XMLSetDateISO(std::string_view Str, bool EAS);
/// A whole date as text. Plain mode: yyyymmdd (empty for 0). ActiveSync
/// mode: empty for 0; otherwise the local date-time (an all-day value by
/// its day) in UTC as yyyy-mm-ddThh:nn:ss.000Z.
AnsiString XMLGetDateISO(double DT, bool EAS);
/// A date-time of Str as `VSetDate` reads it (time format and zone through
/// pTimeFormat and pTimeZone). ActiveSync mode with ToDo: `XMLSetDateISO`
/// instead, and unless TrueUTC (or for 0) the local offset on that value is
/// added back (task dates keep their wall-clock digits).
double XMLSetDateTime(std::string_view Str, bool EAS, VersitTypes::TvTimeFormat* pTimeFormat,
                      const VersitTypes::TvTimeZone* pTimeZone, bool ToDo, bool TrueUTC);
/// A date-time as text. ActiveSync mode: a negative (floating) DT is made
/// positive and written in UTC; with ToDo the ISO form of `XMLGetDateISO`
/// (unless TrueUTC, the local offset is taken off first, so a task date
/// keeps its wall-clock digits). Otherwise `VGetDate` in TimeFormat and
/// pTimeZone. Empty for 0.
AnsiString XMLGetDateTime(double DT, bool EAS, VersitTypes::TvTimeFormat TimeFormat,
                          const VersitTypes::TvTimeZone* pTimeZone, bool ToDo, bool TrueUTC);
/// The plain body text of a body node (an ActiveSync body element, or the
/// item element itself in plain mode): without a "Type" the child "Body", or
/// when that is empty the unpacked child "CompressedRTF"; type "3" the
/// unpacked child "Data"; any other type "Data" unchanged. Empty for null.
AnsiString GetXMLBody(const XMLUnit::TXMLObject* XXML);

// ---- XMPP vcard-temp --------------------------------------------------------------

/// The card in the XMPP vcard-temp form, indented, without XML declaration.
/// With AddParent the elements are wrapped in one element "vCard" with
/// xmlns="vcard-temp"; otherwise the result is the sequence of top-level
/// elements. A year-less birthday is written as --mm-dd; a key that is not
/// text (control bytes or not UTF-8) is written Base64-encoded.
AnsiString vCardToXEPvcardtemp(VersitUnit::TvCard& vCard, bool AddParent);

}  // namespace VersitConvertUnit

// ---- Contacts in synchronisation XML ------------------------------------------------
// A contact (or a distribution list) as one flat item element whose children
// carry named fields: the ActiveSync form ("ApplicationData", elements
// prefixed "Contacts:" / "Contacts2:", ISO dates) when EAS is set, the SIF
// form ("contact", unprefixed, versit-style dates) otherwise. Params holds
// the conversion flags (EASP_GAL, EASP_New, EASP_Recipient, EASP_Out).

namespace VersitConvertUnit {

/// Largest XML text the contact reader parses; a longer text gives an empty
/// result (masterObj untouched).
inline constexpr std::size_t kMaxContactXMLSize = 16u * 1024u * 1024u;
/// Most "Member" entries read from one distribution list and most
/// "Attachment" entries read from one contact; further ones are refused with
/// the whole item (empty result).
inline constexpr std::size_t kMaxContactXMLEntries = 10000;

/// Reads the contact XML Str into masterObj (the stored contact being
/// updated; it stays the caller's) or into a card of its own, and returns
/// the card's vCard text rebuilt from its fields. Empty when Str is not XML,
/// holds no element, is longer than kMaxContactXMLSize or holds more than
/// kMaxContactXMLEntries members or attachments; masterObj is then
/// unchanged. Invalid e-mail addresses are dropped.
AnsiString XMLTovCard(std::string_view Str, bool EAS, int32_t Params, VersitUnit::TvCard* masterObj);
/// A contact a SIF client sent back (New, read by XMLTovCard) made whole
/// again: each field and list entry the client sent back as it was given
/// (Seen: the SIF form of the stored contact, read by XMLTovCard) is the
/// stored one (Stored, read from its vCard text), with what the form does
/// not carry of it; the list entries and kept properties the form did not
/// carry at all are added. What the client changed, added or removed of
/// what it was given stays as it sent it.
void KeepUnseenContactFields(VersitUnit::TvCard& New, const VersitUnit::TvCard& Stored,
                             const VersitUnit::TvCard& Seen);
/// The contact XML of vCard, indented, without XML declaration (the SIF
/// form passed through `XMLToSIF`): the recipient form under
/// EASP_Recipient, the global address list form under EASP_GAL, otherwise
/// the item element. Empty for a distribution list unless EAS and EASP_Out
/// are both given.
AnsiString vCardToXML(VersitUnit::TvCard& vCard, bool EAS, int32_t Params);

// ---- Generic conversion and SIF -------------------------------------------------------

/// Converts versit text by the format argument Format: "xml" gives the
/// generic XML tree of Data, "eas" / "sif" the ActiveSync / SIF XML of its
/// calendar item (or, when it holds none, of its contact), optionally
/// followed by "=" and the flag number; an empty word reads Data as a
/// generic XML tree and gives its versit text. After the first ";" the pair
/// "filter" (URL-encoded) lists property names, separated by ",", that the
/// generic tree leaves out (a substring test). Any other word, or input
/// that cannot be converted, gives empty text.
AnsiString VersitConvert(std::string_view Data, std::string_view Format);
/// The last step of every SIF writer: "&apos;" becomes an apostrophe, then
/// "&quot;" a quotation mark, "&#13;" a carriage return and "&#10;" a line
/// feed (every occurrence, case-sensitive).
AnsiString XMLToSIF(std::string_view XML);

}  // namespace VersitConvertUnit
