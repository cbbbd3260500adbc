#pragma once
// VersitTypes: the versit text grammar (vCard, vCalendar/iCalendar, vNote).
// `TVersitParser` reads one BEGIN/END block into an ordered list of items
// (one per property line, with parameters and decoded value) and writes such
// a list back as text; the typed versit objects derive from it. The module
// also holds the value and parameter escaping rules, the date, duration and
// time-zone conversions, the shared type-name tables, and the records of
// recurrence rules, alarms, attendees, attachments and free/busy periods
// with their readers and writers.
//
// Versit text is UTF-8; property names are upper case and looked up without
// regard to case. A text value (or parameter value) that is still not UTF-8
// once its ENCODING and CHARSET are decoded is read in the system code page,
// and what the writer gives is UTF-8 even where a caller filled a field with
// code-page text. No routine raises on bad text. Untrusted input is bounded
// by the limits below: a block that breaks one is not read further, the
// parse returns false and `ParseError` says why.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitRRule.h"

namespace ObjectCollection {
class TObjectCollection;
}

namespace VersitTypes {

using AnsiString = std::string;

// ---- Limits on untrusted input ---------------------------------------------

/// Longest logical property line (after unfolding and joining of
/// quoted-printable soft breaks) that a parse accepts, in bytes.
inline constexpr std::size_t kMaxVersitLineLength = 8u * 1024u * 1024u;
/// Longest text a parse accepts (positions are 32-bit), in bytes.
inline constexpr std::size_t kMaxVersitTextLength = 1024u * 1024u * 1024u;
/// Most items (property lines) one block may hold.
inline constexpr std::size_t kMaxVersitItems = 20000;
/// Deepest nesting of BEGIN/END blocks inside the outer block.
inline constexpr int kMaxVersitNesting = 16;
/// Most parameters one property line may hold.
inline constexpr std::size_t kMaxVersitAttributes = 256;

// ---- Basic types -------------------------------------------------------------

/// Output form of an object.
enum TVersitFormat : uint8_t {
  vf8bit = 0,  ///< 8-bit output, values escaped
  vf7bit = 1,  ///< 7-bit output; 8-bit or multi-line values quoted-printable
};

/// How a value arrived and how it is written.
enum TVersitEncoding : uint8_t {
  veNone = 0,    ///< text value, escaped when written
  veQuoted = 1,  ///< arrived quoted-printable (kept decoded, written like veNone)
  veBase64 = 2,  ///< binary value (kept decoded, written base64)
  vePlain = 3,   ///< written exactly as stored
};

/// One parameter of a property (also used for kept X- parameters).
struct TVersitAttribute {
  // Written out so that emplace_back() builds the members in place rather
  // than zero-filling the whole struct first.
  TVersitAttribute() {}
  TVersitAttribute(AnsiString N, AnsiString V, AnsiString PN, AnsiString PM, TVersitEncoding E)
      : Name(std::move(N)), Value(std::move(V)), PropName(std::move(PN)), PropMD5(std::move(PM)), Encoding(E) {}
  /// A parameter of a property, its strings built straight from the texts.
  TVersitAttribute(std::string_view N, std::string_view V, TVersitEncoding E) : Name(N), Value(V), Encoding(E) {}
  AnsiString Name;      ///< upper case when parsed
  AnsiString Value;     ///< empty for a bare parameter (such as HOME)
  AnsiString PropName;  ///< property it belongs to (kept parameters only)
  AnsiString PropMD5;   ///< MD5 (lower-case hex) of that property's value
  TVersitEncoding Encoding = veNone;  ///< veBase64/vePlain: written as stored
};
using TVersitAttributeList = std::vector<TVersitAttribute>;

/// One property line.
struct TVersitItem {
  TVersitItem() {}  // as above: no zero-fill before the members are built
  /// An item without parameters, its strings built straight from the texts.
  TVersitItem(std::string_view N, std::string_view V, TVersitEncoding E) : Name(N), Value(V), Encoding(E) {}
  TVersitAttributeList Attributes;
  AnsiString Name;   ///< upper case when parsed, group prefix kept (ITEM1.TEL)
  AnsiString Value;  ///< the decoded value
  AnsiString Plain;  ///< raw text after the colon (only with SetPlain); read it by PlainText
  TVersitEncoding Encoding = veNone;
  /// Set by a parse with SetPlain where the raw text is the value itself (a
  /// text without escapes that no character set changed): Plain is then
  /// left empty, not a second copy of it.
  bool PlainIsValue = false;
  /// The raw text after the colon, as Plain holds it or as the value does.
  const AnsiString& PlainText() const { return PlainIsValue ? Value : Plain; }
};
using TVersitItems = std::vector<TVersitItem>;

/// The parser's data.
struct TVersitContent {
  AnsiString Method;
  AnsiString Version;
  TVersitFormat Format = vf8bit;
  AnsiString ProdID;
  AnsiString Other;       ///< written verbatim between the header lines and the items
  AnsiString ObjectType;  ///< text after the outer "BEGIN:"
  TVersitItems Items;
  AnsiString Content;               ///< the text last handed to ParseVersit
  AnsiString DefaultFormatVersion;  ///< a lower parsed VERSION switches to vf7bit
};

// ---- The parser ----------------------------------------------------------------

/// Reads and writes one versit block. Pointers to items handed out by
/// `AddItem`/`FindItem` stay valid only until the next item is added or
/// removed.
class TVersitParser : public rtl::TObject {
 public:
  /// Format vf8bit, empty DefaultFormatVersion and Filter, then ClearVersit(false).
  TVersitParser();
  ~TVersitParser() override;
  TVersitParser(const TVersitParser&) = delete;
  TVersitParser& operator=(const TVersitParser&) = delete;

  /// Empties ObjectType, ProdID, Other, Items, Content and ParseError and
  /// invalidates the maps; keeps Method, Version, Format,
  /// DefaultFormatVersion and Filter.
  virtual void ClearVersit(bool DataOnly);
  /// Parses a whole text: trimmed, CR LF appended, then ParseVersit from the
  /// start. True when a BEGIN line was met and no limit was broken. With
  /// Embedded nested blocks become items named by their type holding their
  /// raw text; with SetPlain each item's Plain is filled.
  virtual bool SetVersit(std::string_view Obj, bool Embedded = false, bool SetPlain = false);
  /// The block as text (GetVersitFromDataItems). Recreate is for descendants.
  virtual AnsiString GetVersit(bool Recreate = false);
  /// Parses one block of Obj from the 1-based position Index (0 = 1). S holds
  /// a line read ahead when FRead is false. Stops after the END line. True
  /// when a BEGIN line was met and no limit was broken (see ParseError).
  virtual bool ParseVersit(std::string_view Obj, int& Index, bool& FRead, AnsiString& S,
                           bool Embedded, bool SetPlain);
  /// One property line (without line end) for Item; a base64 item gets its
  /// ENCODING=B and VALUE=BINARY parameters set in place.
  virtual AnsiString GetVersitItem(TVersitItem& Item);
  /// Every item's line followed by CR LF, in order, through Filter (each
  /// written by AppendVersitItem).
  virtual AnsiString GetVersitItems();
  /// Appends an item without parameters; nothing (nullptr) when Value is empty.
  virtual TVersitItem* AddItem(std::string_view Name, std::string_view Value,
                               TVersitEncoding Encoding = veNone);

  /// Adds a parameter to Item (nothing when Name is empty). With
  /// CheckIfExists the first parameter of that exact name is overwritten
  /// (its value prefixed by the old value and AppendIfExists when that is
  /// not empty); otherwise a parameter is appended.
  void AddAttribute(TVersitItem& Item, std::string_view Name, std::string_view Value,
                    TVersitEncoding Encoding = veNone, bool CheckIfExists = false,
                    std::string_view AppendIfExists = {});
  /// In vf7bit only: sets CHARSET=UTF-8 when Value (or the item's value when
  /// Value is empty) holds a byte above 127, and ENCODING=QUOTED-PRINTABLE
  /// when it holds such a byte or a line feed.
  void CheckFormatAttributes(TVersitItem& Item, std::string_view Value = {});
  /// BEGIN, METHOD/VERSION/PRODID (when set), Other, the items, END; CR LF
  /// after each line.
  AnsiString GetVersitFromDataItems();
  /// An item by name without group prefix (case-insensitive); nullptr when
  /// none. With StartFrom (or LastItem) the items from *StartFrom (0 when
  /// null) on are walked, the first match (the last with LastItem) is the
  /// result and *StartFrom is set past it. Otherwise with MD5Match the item
  /// whose value has that MD5; otherwise the last item of the name.
  TVersitItem* FindItem(std::string_view Name, int* StartFrom = nullptr,
                        std::string_view MD5Match = {}, bool LastItem = false);
  /// Appends to List every item of that name (without group prefix), in
  /// text order. The list does not own them; they are TVersitItem pointers
  /// stored as rtl::TObject* and must be cast back with reinterpret_cast.
  void FindItems(std::string_view Name, ObjectCollection::TObjectCollection& List);
  /// Every item of that name (without group prefix), in text order.
  std::vector<TVersitItem*> FindItems(std::string_view Name);
  /// Value (or Plain) of the last item of the name; empty when absent.
  /// pItem, when given, receives the item (nullptr when absent).
  AnsiString GetItemValue(std::string_view Name, bool Plain = false, TVersitItem** pItem = nullptr);
  /// Removes the item at Idx; false when Idx is out of range.
  bool RemoveItem(int Idx);
  /// Forgets the lookup maps; they are rebuilt on next use.
  void InvalidatePropertyHash();

  TVersitContent Data;
  /// Names to write ("+A,B": only these) or to leave out; empty writes all.
  AnsiString Filter;
  /// Why the last parse stopped early (a limit broken); empty otherwise.
  AnsiString ParseError;

 protected:
  /// Appends the line of GetVersitItem (without line end) to Out. The base
  /// writes it in place; a descendant that overrides GetVersitItem
  /// overrides this too (so that GetVersitItems writes its lines).
  virtual void AppendVersitItem(AnsiString& Out, TVersitItem& Item);
  /// ParseVersit's work on a borrowed text, at nesting Depth.
  bool ParseBlock(std::string_view Obj, int& Index, bool& FRead, AnsiString& S, bool Embedded,
                  bool SetPlain, int Depth);
  /// After ParseBlock: 0-based end of the END line with its line break
  /// (npos when no END line was met), and the start of the line read ahead.
  std::size_t FBlockEnd = std::string_view::npos;
  std::size_t FAheadStart = 0;

 private:
  /// GetVersitItems' lines appended to Out (after the block's head when
  /// GetVersitFromDataItems writes them).
  void AppendVersitItems(AnsiString& Out);
  void BuildPropertyHash();
  /// Index in Data.Items of the last item whose key is Name in upper case;
  /// -1 when none (builds the index first).
  int LastOfKey(std::string_view Name);

  // Lookup index keyed by the upper-case name without group prefix: each
  // item's key and the item before it with the same key (-1 for none), and
  // an open-addressing table from a key to its last item (-1 empty; the
  // size a power of two). Rebuilt on first use after a change.
  struct TKeyEntry {
    std::string Key;
    uint32_t Hash = 0;
    int Prev = -1;
  };
  std::vector<TKeyEntry> FKeys;
  std::vector<int> FTable;
  bool PropertyHashed = false;
  std::unordered_map<std::string, std::unordered_map<std::string, int>> PropertyMD5Hash;
};

// ---- Escaping and item helpers -------------------------------------------------

/// Escapes Str in place for Format (see VGetEscapeString).
void VEscapeString(AnsiString& Str, TVersitFormat Format);
/// vf8bit: CR LF or LF -> "\n", lone CR removed, ',' ';' '\' get a '\',
/// other controls except TAB -> blank. vf7bit: quoted-printable when the text
/// holds a byte above 127 or LF, then '\' -> "\\", ';' -> "\;", controls
/// other than TAB, LF, CR -> blank.
AnsiString VGetEscapeString(std::string_view Str, TVersitFormat Format);
/// Appends VGetEscapeString(Str, vf8bit) to Out.
void VAppendEscapeString(AnsiString& Out, std::string_view Str);
/// One part of a structured value (N, ORG, ADR, CATEGORIES) whose parts
/// together are Whole: as VGetEscapeString, except that in vf7bit the part
/// is quoted-printable whenever Whole holds a byte above 127 or LF, since
/// the line then says ENCODING=QUOTED-PRINTABLE for all of its parts.
AnsiString VGetEscapePart(std::string_view Part, std::string_view Whole, TVersitFormat Format);
/// Appends VGetEscapePart(Part, Whole, Format) to Out.
void VAppendEscapePart(AnsiString& Out, std::string_view Part, std::string_view Whole, TVersitFormat Format);
/// Undoes the escaping in place: "\\" -> '\', "\n"/"\N" -> CR LF, '\' before
/// any other character dropped; a final '\' stays.
void VEscapedString(AnsiString& Str);
/// A parameter value: quotes removed, enclosed in quotes when it holds ':',
/// ';', ',' or '=' (a reader ends an unquoted value at a second '='), then
/// escaped for Format.
AnsiString VGetEscapeAttribute(std::string_view Str, TVersitFormat Format);
/// The parameter's value, or its name when the value is empty.
AnsiString VGetAttrValue(const TVersitAttribute& Attr);
/// The item's name without group prefix ("ITEM1.TEL" -> "TEL").
void VGetNameGroup(const TVersitItem* Item, AnsiString& Name);
/// SystemUnit::CompareVersion(Version, Required) (Version at least
/// Required), the last answers remembered per thread: a card asks it of
/// the same version several times.
bool VVersionAtLeast(std::string_view Version, std::string_view Required);
/// The name without group prefix of a property name.
AnsiString VNameWithoutGroup(std::string_view Name);
/// VBareName of a name whose first '.' is at Dot.
std::string_view VBareNameAfterDot(std::string_view Name, std::size_t Dot);
/// The name without group prefix of a property name, as a view into Name.
/// (Inline: it is asked of every property several times, and most names
/// have no group.)
inline std::string_view VBareName(std::string_view Name) {
  for (std::size_t Dot = 0; Dot < Name.size(); ++Dot)
    if (Name[Dot] == '.') return VBareNameAfterDot(Name, Dot);
  return Name;
}
/// Whether Text holds a line end (a CR or an LF), which would end the line
/// of a value or parameter written as it stands.
inline bool VHasLineEnd(std::string_view Text) {
  return Text.find('\n') != std::string_view::npos || Text.find('\r') != std::string_view::npos;
}
/// Value of the first parameter named exactly Name; empty when none.
AnsiString VGetAttribute(const TVersitItem& Item, std::string_view Name);
/// Component Index (0-based) of a structured value split at unescaped ';',
/// decoded by Item's encoding and charset (Item may be null: unescaped only).
void VersitGetListItem(std::string_view Str, int Index, const TVersitItem* Item, AnsiString& Result);
AnsiString VersitGetListItem(std::string_view Str, int Index, const TVersitItem* Item);
/// Components 0 .. Count-1 of Str into *Results[0] .. *Results[Count-1] in
/// one scan: each as VersitGetListItem gives it for its index.
void VersitGetListItems(std::string_view Str, const TVersitItem* Item, AnsiString* const* Results,
                        std::size_t Count);
/// Number of components of a structured raw value: 1 + the count of
/// ';' not escaped by a backslash.
int VersitComponentCount(std::string_view Raw);
/// MD5 of Value as 32 lower-case hexadecimal digits (the key of kept parameters).
AnsiString VersitMD5(std::string_view Value);
/// VersitMD5 as its 32 digits in Hex, without a text of its own.
void VersitMD5To(std::string_view Value, char (&Hex)[32]);
/// Quoted-printable decoding of a value (the line end the decoder puts
/// after text that does not end in a soft break is not part of it).
AnsiString VDecodeQuotedValue(std::string_view Encoded);
/// A text value from Charset to UTF-8; what is still not UTF-8 then (no or
/// an unknown charset, a failed conversion) is read in the system code page.
void VConvertCharset(AnsiString& Value, std::string_view Charset);

// ---- Dates, durations, tables ----------------------------------------------------

enum TVersitDateType : uint8_t { vdtDate = 0, vdtDateTime = 1, vdtDuration = 2 };
enum TvTimeFormat : uint8_t { tfUTC = 0, tfFloating = 1, tfTZ = 2 };

enum TVersitClass : uint8_t { vcPublic, vcPrivate, vcConfidential };
enum TVersitStatus : uint8_t {
  vsNone, vsTENTATIVE, vsCONFIRMED, vsCANCELLED, vsNEEDSACTION, vsCOMPLETED,
  vsINPROCESS, vsDRAFT, vsFINAL, vsACCEPTED, vsDECLINED, vsDELEGATED
};
enum TVersitFBType : uint8_t { vfbBUSY, vfbFREE, vfbBUSYUNAVAILABLE, vfbBUSYTENTATIVE };
enum TVersitTransp : uint8_t { vtOPAQUE, vtTRANSPARENT };
enum TVersitRole : uint8_t { vrAttendee, vrOrganizer, vrOwner, vrDelegate };
enum TVersitCalendarType : uint8_t { vctEvent, vctToDo, vctJournal, vctFreeBusy };
enum TAlarmAction : uint8_t { aaAudio, aaDisplay, aaEmail, aaProcedure, aaNone };

extern const char* const VClassType[3];
extern const char* const VStatusType[12];
extern const char* const VFBType[4];
extern const char* const VTranspType[2];
extern const char* const VRoleType[4];
extern const char* const VCalendarType[4];
extern const char* const VAlarmAction[5];

/// The date-time 2038-01-19.
inline constexpr double MaxUnixDateTime = 50424.0;

// ---- Recurrence rules (record; routines below) ----------------------------------

enum TRecurrenceType : uint8_t {
  rtNone = 0, rtDaily = 1, rtWeekly = 2, rtMonthPosition = 3, rtMonthDaily = 4,
  rtYearMonthly = 5, rtYearDaily = 6
};

/// A recurrence rule.
struct TvRecurrence {
  TRecurrenceType Type_ = rtNone;
  int32_t DayRepeat = 0;
  int32_t Day = 0;  ///< weekday mask: bit 0 Sunday .. bit 6 Saturday
  int32_t WeekRepeat = 0;
  int32_t Week = 0;
  int32_t MonthRepeat = 0;
  int32_t Month = 0;
  int32_t YearRepeat = 0;
  double Until_ = 0;
  int32_t Occurences = 0;
};

/// One part (STANDARD or DAYLIGHT) of a VTIMEZONE.
struct TvTimeZoneData {
  bool Active = false;
  double TZOffsetFrom = 0;  ///< days
  double TZOffsetTo = 0;    ///< days
  AnsiString TZName;
  double DTStart = 0;  ///< first switch, zone local time
  TvRecurrence Recurrence;
};

/// One STANDARD or DAYLIGHT block of a VTIMEZONE as written: its onsets
/// are DTSTART, the occurrences of its rule and its RDATEs (wall-clock
/// times of the offset in force before them, TZOffsetFrom).
struct TvTimeZoneObservance {
  bool Daylight = false;
  double TZOffsetFrom = 0;  ///< days
  double TZOffsetTo = 0;    ///< days
  AnsiString TZName;
  double DTStart = 0;
  bool HasRule = false;
  VersitRRule::TRRule Rule;
  std::vector<double> RDates;  ///< ascending
};

/// One VTIMEZONE. A zone read from text keeps every observance; its offset
/// at a moment is that of the observance whose latest onset comes last
/// (before the first onset: the first observance's TZOffsetFrom).
/// Standard and Daylight then hold the rules in force at the end of the
/// zone's history (the open yearly rules, or the last observance as a
/// fixed offset), for the code that knows a zone by two rules (the zone
/// table's rule keys, the synchronisation structure). A zone built from
/// two rules alone (no observances) is reckoned by them.
struct TvTimeZone {
  AnsiString TZID;
  AnsiString TZURL;
  TvTimeZoneData Standard;
  TvTimeZoneData Daylight;
  std::vector<TvTimeZoneObservance> Observances;
  /// Set on reading when the zone ends in two open yearly rules of a
  /// weekday of a month (Standard and Daylight hold them): the wall-clock
  /// moment from which they alone give the offset (a day past their starts
  /// and past every other onset); 0 otherwise.
  double TwoRulesFrom = 0;
};

// ---- Alarms, attendees, attachments, free/busy (records) ------------------------

enum TVersitValue : uint8_t { vtURL = 0, vtBinary = 1 };

struct TvAlarm {
  TAlarmAction Action = aaAudio;
  double Trigger = 0;
  double LastAck = 0;
  AnsiString Title;
  AnsiString Value;
};

struct TvAttendee {
  AnsiString Value;
  AnsiString Name;
  TVersitStatus Status = vsNone;
  AnsiString Role;
  bool RSVP = false;
  AnsiString ID;
};

struct TvAttachment {
  TVersitValue ValueType = vtURL;
  AnsiString Name;
  AnsiString Value;
  AnsiString Type_;
  bool operator==(const TvAttachment&) const = default;
};

struct TvFreeBusy {
  double Start_ = 0;
  double End_ = 0;
  AnsiString SLabel;
  TVersitFBType Type_ = vfbBUSY;
  AnsiString UID;
};

/// vCard name parts (N).
struct TvCardName {
  AnsiString FamilyName;
  AnsiString GivenName;
  AnsiString AddName;
  AnsiString PrefixName;
  AnsiString SuffixName;
};

// ---- Date and value routines -----------------------------------------------------

/// Reads a date, date-time or duration text (0 for empty or impossible).
/// pTimeFormat receives how the time was given; pTimeZone names the zone of
/// a floating value.
double VSetDate(std::string_view Str, TVersitDateType Type_, TvTimeFormat* pTimeFormat = nullptr,
                const TvTimeZone* pTimeZone = nullptr);
/// A machine-local moment in UTC, and a UTC moment in machine time (with
/// the offset in force at it).
double VLocalToUTC(double Local);
double VUTCToLocal(double UTC);
/// Whether the zone's wall-clock time of the machine-local moment Local
/// reads back as that moment: false in the second pass of the hour a
/// backward switch gives twice, which a reader takes for the first.
bool VZoneTimeReadsBack(const TvTimeZone& TimeZone, double Local);
/// Writes a date, date-time or duration; empty for 0 (except durations).
/// With VersitName and Versit the text is also added as an item (with its
/// VALUE parameter), handed back in pItem.
AnsiString VGetDate(double FD, TVersitDateType Type_, TvTimeFormat TimeFormat = tfUTC,
                    const TvTimeZone* pTimeZone = nullptr, std::string_view VersitName = {},
                    TVersitParser* Versit = nullptr, TVersitItem** pItem = nullptr,
                    std::string_view DateTimeFormat = {});
/// A day of the year without a year (BDAY:--0203). In a card object it is
/// the day in kVersitNoYearDate's year (1904, a leap year, where VSetDate
/// puts a dummy year too, so 29 February survives) with a "no year" flag;
/// where only a whole date can be kept (a stored day number) it is the day
/// in the year kVersitNoYearStored (1604: a leap year before every date that
/// VSetDate gives, so it cannot be mistaken for a real one).
inline constexpr int kVersitNoYearDate = 1904;
inline constexpr int kVersitNoYearStored = 1604;
/// A card date (BDAY, ANNIVERSARY): the year-less forms --MMDD and --MM-DD
/// (a time after them is ignored) give the day in kVersitNoYearDate's year
/// and NoYear true; anything else is read as VSetDate reads a date, and
/// NoYear is true only for a date in the year 1604 (the dummy year clients
/// write for "no year"). 0 for empty or impossible.
double VSetCardDate(std::string_view Str, bool& NoYear);
/// A card date as text: "--MMDD" with NoYear, else "yyyymmdd"; empty for 0.
AnsiString VGetCardDate(double Date, bool NoYear);
/// The whole date that keeps a card date: with NoYear its day in the year
/// kVersitNoYearStored; otherwise Date itself.
double VCardDateToStored(double Date, bool NoYear);
/// The reverse: a date in the year kVersitNoYearStored gives its day in
/// kVersitNoYearDate's year and NoYear true; any other date itself and false.
double VCardDateFromStored(double Stored, bool& NoYear);
/// True when Date is not 0.
bool IsDateDefined(double Date);
/// True when the integer part of Time (truncated toward zero) is negative.
bool IsAllDayTime(double Time);
/// True when EventTime is 0 or more.
bool IsTimeDefined(int32_t EventTime);
/// True when |Time| <= 3650.
bool IsDateTimeRelative(double Time);
/// First index of Arr[0..High] equal to Item (case-insensitive), Found
/// true; 0 and Found false when none.
int VTypeStringIndex(const char* const* Arr, int High, std::string_view Item, bool& Found);
/// Offset in days to add to machine-local DT to get the zone's local time
/// (with SkipLocal: the zone's offset from UTC, DT read as the zone's own
/// wall-clock time).
double VGetTimeZoneDifference(double DT, const TvTimeZone& TimeZone, bool SkipLocal);
/// The zone's offset from UTC (days) at the UTC moment UTC.
double VZoneOffsetAtUTC(const TvTimeZone& TimeZone, double UTC);
/// The UTC moment of the zone's wall-clock time Local. A time in the
/// overlap of a backward switch is the first of the two moments; a time in
/// the gap of a forward switch is read with the offset before the gap (so
/// 02:30 on a spring-forward night is 03:30 of the new offset).
double VZoneLocalToUTC(const TvTimeZone& TimeZone, double Local);
/// Keeps of an observance zone what reckons its offsets from the UTC moment
/// From to To (0: no end): the observance in force at From and those with an
/// onset up to To, their RDATEs outside the span left out. Standard and
/// Daylight stay. A zone without observances is left as it is.
void VTrimTimeZone(TvTimeZone& TimeZone, double From, double To);
/// The VTIMEZONE block of TimeZone: every observance of a zone read from
/// text (with its rule and RDATEs), else its Standard and Daylight parts.
AnsiString VGetTimeZone(TvTimeZone& TimeZone, TVersitFormat FFormat);
/// Reads a VTIMEZONE block into TimeZone (every STANDARD and DAYLIGHT
/// block, in text order); always true.
bool VSetTimeZone(std::string_view Str, TvTimeZone& TimeZone, TVersitFormat FFormat);
/// Adds the N item built from Name (version and format of Versit); the item or nullptr.
TVersitItem* VCardGetName(TvCardName& Name, TVersitParser* Versit);
/// Reads N (Value is its raw text, Item the N item) by Versit's version.
TvCardName VCardSetName(std::string_view Value, const TVersitItem* Item, TVersitParser* Versit);
/// Adds the CATEGORIES item of a ','-separated list, its parts joined by
/// Separator (vCalendar 1.0 parts them by ';'); the item or nullptr.
TVersitItem* VCategoriesGet(std::string_view Categories, TVersitParser* Versit, char Separator = ',');
/// Appends one attribute to X; the pointer is valid until X grows again.
TVersitAttribute* AddXAttribute(TVersitAttributeList& X, std::string_view Name,
                                std::string_view Value, std::string_view PropName,
                                std::string_view PropMD5, TVersitEncoding Encoding = veNone);

// ---- Recurrence, alarm, attendee, attachment, free/busy routines ------------------
// (defined in this module's further source files)

TvRecurrence VSetRecurrence(std::string_view Str, TVersitFormat Format);
AnsiString VGetRecurrence(TvRecurrence& R, TVersitFormat Format);
int32_t VGetDayIndex(std::string_view S, bool SkipNumbers);
AnsiString VDayList(int32_t Day, int32_t Index);
int32_t VDayMaskIndex(int32_t Day);
/// The parts of a start date a rule fills its empty fields from (all 0 for
/// a date past 31 December 9999).
struct TVStartParts {
  int32_t Day = 0;         ///< day of the month
  int32_t Month = 0;
  int32_t WeekdayBit = 0;  ///< 1 Sunday .. 64 Saturday
  int32_t Week = 0;        ///< week of the month, 1..5
};
TVStartParts VSplitStart(double Start);

AnsiString VGetAlarm(double EventDate, TvAlarm& A, TVersitFormat Format, std::string_view Obj,
                     bool ToDo);
/// Text as one ';'-separated field of a vCalendar 1.0 alarm (the sound,
/// text, address or note after the moment): ';' and '\' escaped as the
/// reader unescapes them, a CR left out and an LF a blank (it would end
/// the line).
AnsiString VSevenBitAlarmField(std::string_view Text);
TvAlarm VSetAlarm(double EventDate, double EventEndDate, std::string_view Str,
                  TVersitFormat Format, std::string_view Obj, bool ToDo);
void VGetAttendee(TVersitParser* Versit, TvAttendee& A);
TvAttendee VSetAttendee(TVersitItem& Item);
void VGetAttachment(TVersitParser* Versit, TvAttachment& A);
void VSetAttachment(TVersitItem& Item, TvAttachment& Attachment);
AnsiString VGetFreeBusy(TvFreeBusy& F);
TvFreeBusy VSetFreeBusy(std::string_view Str);
AnsiString VFilterMailTo(std::string_view Str);
/// The status a word names: its VStatusType entry, or NEEDS-ACTION for
/// vCalendar 1.0's spelling "NEEDS ACTION"; vsNone for any other word.
TVersitStatus VStatusOf(std::string_view Word);

/// S without leading and trailing bytes <= 32 (as rtl::Trim, without a copy).
inline std::string_view VTrimView(std::string_view S) {
  std::size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

}  // namespace VersitTypes
