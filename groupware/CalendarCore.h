#pragma once
// CalendarCore: the core of the groupware engine that every groupware module
// stands on.
//
// - Result tables and parameter texts. Every groupware function answers in
//   one text format, the result table: a header line of field names, each
//   followed by "&"; then one line per row, each value URL-encoded (space as
//   "%20") and followed by "&"; every line ends in CR LF (readers split at LF
//   and trim, so LF alone reads the same); an empty text is a failure, a
//   header alone means no rows. Item data comes in as parameter text: name,
//   "=", URL-encoded value, "&" for each pair.
// - SQL text builders: insert and update statements from a parameter list,
//   typed by the groupware schema (`SQLCreateTable`); select-list merging;
//   WHERE helpers. Every value put into a statement is escaped for the
//   groupware dialect (`CalendarDBType`, `CalendarDBDetails`).
// - The groupware schema and named statements (`SQLCreateTable`, ...), made
//   for the dialect by `InitGroupwareSQL`.
// - Identifiers (row ids, session ids), the folder-rights bit set, the
//   engine's date form (Julian day + minutes of the day), interval texts,
//   and the list of pending reminders.
// - The vocabulary of one-letter codes, name splitting and default folders.
//
// Routines keep no state between calls unless they say so; none raises for
// malformed text.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "platform/rtl/Classes.h"

namespace ObjectCollection {
class TObjectCollection;
}
namespace StructureUnit {
struct TUserSetting;
}
namespace VersitTypes {
struct TvTimeZone;
}

namespace CalendarCore {

using AnsiString = std::string;
using TAnsiStringArray = std::vector<AnsiString>;

// The groupware database's dialect, kept by the database layer.
using CalendarDB::CalendarDBDetails;
using CalendarDB::CalendarDBType;
using CalendarDB::TResultAttributes;

// ============================================================================
// Result tables and parameter text
// ============================================================================

/// One field of a result header: its name, trimmed and lower-cased, and its
/// position (0-based, equal to the element's own position).
struct TResultField {
  AnsiString Header;
  int32_t Index = 0;
};
using TResultFields = std::vector<TResultField>;

/// Most bytes of a parameter's field name (longer names are cut).
inline constexpr size_t kMaxParamFieldLength = 255;

/// One pair of a parsed parameter text.
struct TParamItem {
  AnsiString Field;   ///< column name (trimmed, at most `kMaxParamFieldLength` bytes)
  AnsiString Value;   ///< decoded value
  DBTypes::TDBFieldType FieldType = DBTypes::ftString;  ///< 0 text, 1 number, 2 unknown column
};
using TParamList = std::vector<TParamItem>;

/// Rebuilds Fields from the header line (the first line) of Result: each
/// "&"-separated name, trimmed and lower-cased, with its position; stops at
/// the first empty name. An empty text gives an empty index.
void GetResultFields(std::string_view Result, TResultFields& Fields);
/// Deletes the header line (everything up to and including the first LF;
/// the whole text when there is no LF); then, with CRLF, appends CR LF when
/// the rest is not empty and does not end in LF.
void GetResultLines(AnsiString& Result, bool CRLF);
/// The value lines of a result table whose header line is already removed:
/// split at LF, each trimmed, empty ones dropped.
std::vector<AnsiString> ResultValueLines(std::string_view Lines);
/// `GetResultFields`, then, unless KeepHeaderLine, `GetResultLines` with
/// CRLF set. True when the index holds at least one field.
bool GetResultFieldsResultLines(AnsiString& Result, TResultFields& Fields, bool KeepHeaderLine);
/// Value := the URL-decoded item of Line at the position of the field
/// named Field (compared lower-cased); empty for an unknown name or a line
/// with fewer items.
void GetFieldResult(std::string_view Line, std::string_view Field, const TResultFields& Fields, AnsiString& Value);
/// The same as a result.
AnsiString GetFieldResult(std::string_view Line, std::string_view Field, const TResultFields& Fields);
/// Rebuilds Line from the index: for each indexed field in order the
/// URL-encoded Value when it is the named field, else the line's item at
/// that position, each followed by "&". True when the name was indexed (the
/// line is rebuilt either way).
bool SetFieldResult(AnsiString& Line, std::string_view Field, std::string_view Value, const TResultFields& Fields);
/// Replaces the text between the N-th and the (N+1)-th "&" (N from 0; for
/// N = 0 from the start of the line; to the end of the line when there is
/// no further "&") by the URL-encoded Value; the rest stays byte for byte.
/// A line with fewer than N "&" is left unchanged.
void SetFieldIndexResult(AnsiString& Line, int N, std::string_view Value);
/// True when Result is empty or its first LF is its last byte.
bool IsZeroRecords(std::string_view Result);
/// Params := for each field of the table's header, the lower-cased name,
/// "=", the URL-encoded value of the first value line and "&"; empty when
/// the table has no value line.
void GetListParameters(std::string_view Result, AnsiString& Params);
/// Appends Item, "=", the URL-encoded Value and "&".
void AddParamItem(AnsiString& Params, std::string_view Item, std::string_view Value);
/// Appends the pairs of Params to List (Reset empties it first). Pieces
/// without "=" or with an empty name are skipped; names with "_" unless
/// AllowLine; unless IgnoreFieldTypes, names no groupware table declares
/// (type 2). For a numeric column a value that reads as a negative 32-bit
/// integer is replaced by its decimal text.
void ParseParameters(std::string_view Params, TParamList& List, bool Reset, bool AllowLine, bool IgnoreFieldTypes);
/// The value of the first item whose field equals Field (ASCII case
/// ignored); empty when none. *Found, when given, tells which.
AnsiString GetParamField(const TParamList& List, std::string_view Field, bool* Found = nullptr);
/// FolderID := the `FDR_ID` of the first of Lines whose `FdrType` equals
/// FolderType and whose `Fdr_Default` is "1"; empty when none.
void GetDefaultFolder(const TAnsiStringArray& Lines, const TResultFields& Fields, std::string_view FolderType,
                      AnsiString& FolderID);

// ============================================================================
// Groupware schema and named statements
// ============================================================================

/// Number of dialects (entries of the per-dialect type macros).
inline constexpr int kDialectCount = DBTypes::kDBTypeMax + 1;
/// Per-dialect column types: long text, 64-bit integer, variable text
/// (the latter written with its length in parentheses by the schema).
extern std::array<AnsiString, kDialectCount> SQLLongText;
extern std::array<AnsiString, kDialectCount> SQLBigInt;
extern std::array<AnsiString, kDialectCount> SQLVarchar;

/// The CREATE TABLE statements of the groupware tables, for the dialect of
/// the last `InitGroupwareSQL`. Column types are read from them
/// (`GetFieldTypeArray`): numeric columns are declared "<name> INTEGER".
/// Every column name occurs in one table only. Written only by
/// `InitGroupwareSQL` / `DoneCalendarCore` (at start-up and close-down);
/// read freely otherwise.
extern std::vector<AnsiString> SQLCreateTable;
/// DROP TABLE statements, one per table.
extern std::vector<AnsiString> SQLDropTable;
/// CREATE INDEX statements.
extern std::vector<AnsiString> SQLCreateIndex;
/// Schema updates of older stores (none for this schema version).
extern std::vector<AnsiString> SQLUpdateTables;

/// Named statements used by the builders below (format texts, "%s" args):
/// `SQLUnionList`: group id, WHERE text (starting with "And " or empty),
/// select list, contact condition, event condition: the contacts and
/// events of the group in one result.
extern AnsiString SQLUnionList;
/// `SQLSearchTags`: item prefix ("ITM"/"EVN"), group id, tag name (both
/// escaped by the caller): a condition true for items carrying the tag.
extern AnsiString SQLSearchTags;

/// Fills the schema arrays, the type macros and the named statements for
/// DBType. Call at start-up, before the groupware engine runs.
void InitGroupwareSQL(DBTypes::TDBType DBType);
/// Runs every `SQLCreateTable` and `SQLCreateIndex` statement on the
/// groupware database (tables and indexes that exist already stay). True
/// when all of them ran.
bool CreateGroupwareTables();

// ============================================================================
// SQL text builders
// ============================================================================

/// The column's type in the first `SQLCreateTable` statement declaring it:
/// `ftNumber` for "int"/"integer" columns, `ftString` for others,
/// `ftUnknown` when no table declares it.
DBTypes::TDBFieldType GetFieldTypeArray(std::string_view Field);
/// Builds the statement for a row from parameter text. Insert when ID is
/// empty or FNew: an empty ID gets a new `GetUniqueID` when FieldID is
/// named, and FieldID=ID joins the parameters; "Insert Into <Table> (...)
/// VALUES (...)". Update otherwise: "Update <Table> Set <assignments>
/// Where <FieldID> = '<escaped ID>'" + Where; empty when nothing is left
/// to set. Names with "_" are refused in Params, allowed in AddParams.
AnsiString ProcessParams(std::string_view Params, AnsiString& ID, std::string_view Table, std::string_view FieldID,
                         std::string_view AddParams, bool FNew, std::string_view Where);
/// "(" columns ")" " VALUES " "(" values ")", values typed and escaped
/// (`DBTypes::GetFieldTypeValue`); empty for an empty list.
AnsiString CreateInsertBody(const TParamList& List);
/// column "=" value for each item joined by ","; empty for an empty list.
AnsiString CreateUpdateBody(const TParamList& List);
/// For an UPDATE statement (first word "update", any case): AddField and ","
/// inserted right after the first " Set " (any case). Others unchanged.
AnsiString AddSQLUpdateField(std::string_view SQL, std::string_view AddField);
/// S as an SQL string literal of the groupware dialect: quotes doubled,
/// backslashes doubled where the dialect needs it, in single quotes.
AnsiString FormatQuotedString(std::string_view S);
/// Empty stays empty; with LeaveBraces "And " + Where, else "And (" +
/// Where + ")".
AnsiString FormatWhereItem(std::string_view Where, bool LeaveBraces);
/// ", " + column for each of the comma-separated requested columns Other
/// that the select list of SQL does not already name (compared lower-cased).
/// Only plain column names (letters, digits, "_", "$", "." between names)
/// are merged; other items are dropped.
AnsiString FormatOtherSelect(std::string_view Other, std::string_view SQL);

/// What `GetSQLItemString` needs of a group session.
struct TSQLItemContext {
  AnsiString GroupID;      ///< the group session's group id
  AnsiString OwnerID;      ///< the session's owner id
  bool FolderSession = false;  ///< the group session is an opened folder
  AnsiString GroupFolder;  ///< its folder path
};
/// The bookkeeping columns of an item row. With Add, parameter text:
/// Prefix "GRP_ID=", Prefix "OWN_ID=", UPrefix "ModifiedOWN_ID=", UPrefix
/// "_EditCounter=0", UPrefix "_Created=" FNow, UPrefix "_Modified=" FNow
/// (and UPrefix "Folder=" for a folder session), joined by "&", values
/// URL-encoded. Without Add, the SET assignments: UPrefix "ModifiedOWN_ID="
/// quoted owner id, UPrefix "_EditCounter=" UPrefix "_EditCounter+1",
/// UPrefix "_Modified=" FNow (and UPrefix "Folder=" quoted folder), joined
/// by ",". Prefix is "Itm"/"Evn", UPrefix "ITM"/"EVN".
AnsiString GetSQLItemString(const TSQLItemContext& Ctx, std::string_view Prefix, std::string_view UPrefix, bool Add,
                            int32_t FNow);
/// Prepares a caller's WHERE text and attribute selection: a non-empty
/// Where becomes "And " + Where; with DoParseAttributes Attrb is reset and
/// filled from the ";"-separated Attributes ("order" vetted as ORDER BY,
/// "limit", "position", "use_tzid", "private_busy"); with a non-empty
/// Where and HasGroup every "{TAG}name{/TAG}" becomes `SQLSearchTags`
/// (prefix "EVN" with Evn, else "ITM"; GroupID and name escaped), then
/// every "{BITAND}a,b{/BITAND}" the dialect's bit test.
void FormatWhereAttributes(std::string_view GroupID, bool HasGroup, bool Evn, AnsiString& Where,
                           std::string_view Attributes, TResultAttributes& Attrb, bool DoParseAttributes);
/// The statement of a union folder: a non-empty Where vetted as a filter
/// (`DBTypes::SanitizeDBSQL`), then AddFolderCondition (may be empty) adds
/// the group's folder condition to it, then `FormatWhereAttributes` for
/// contacts with attribute parsing (into Attrb); a non-empty TableCond is
/// formatted once with "Itm" and once with "Evn"; `SQLUnionList` formatted
/// with the group id, the WHERE text, the select list ("Count(ITM_ID) As
/// Count_" with Count_, else "*") and the two conditions.
AnsiString FormatUnionSQL(std::string_view GroupID, std::string_view Where, std::string_view Attributes,
                          std::string_view TableCond, bool Count_,
                          const std::function<void(AnsiString& Where)>& AddFolderCondition,
                          TResultAttributes& Attrb);

// ============================================================================
// Identifiers, rights and dates
// ============================================================================

/// A new row id: 12 lower-case hexadecimal digits, the DOS date-time of
/// the current two-second step (eight digits) then a 16-bit counter (four
/// digits, 1000 to ffff). Counters are taken in blocks from the server
/// root's reservation file ("groupware_ids" in the lock folder, held under
/// its lock), so that no two processes of one server are given the same id;
/// a step whose counters run out, or a clock set back, moves the date-time
/// part on past the last step handed out. Without a server root the blocks
/// are this process's own. Never raises.
AnsiString GetUniqueID();
/// The time now in Unix seconds, as `SystemUnit::DateTimeToUnixTime` of
/// `rtl::Now()` gives it, read from the clock in UTC (no look-up of the
/// local time zone).
uint32_t UnixTimeNow();
/// A new session id: 32 lower-case hexadecimal digits, the MD5 digest of
/// the hexadecimal counter (`SessionIDCounter`, seeded from the system's
/// random source), a random number below 2^31-1 and the local time hhnnss.
AnsiString GetNewSessionID();

/// Rights bits of `TGroupRights::Value`.
inline constexpr uint32_t RightOwner = 1;
inline constexpr uint32_t RightWrite = 2;
inline constexpr uint32_t RightAdmin = 4;
inline constexpr uint32_t RightDelete = 8;
inline constexpr uint32_t RightModify = 16;
inline constexpr uint32_t RightFolderLookup = 32;
inline constexpr uint32_t RightFolderRead = 64;
inline constexpr uint32_t RightFolderWrite = 128;
inline constexpr uint32_t RightFolderDelete = 256;
/// Marks a bit set, as opposed to a preset number (low byte).
inline constexpr uint32_t RightsBitSetMarker = 0x80000000u;

/// Folder rights of a group session.
struct TGroupRights {
  bool Owner = false;
  bool Write = false;
  bool Delete = false;
  bool Modify = false;
  bool FolderLookup = false;
  bool FolderRead = false;
  bool FolderWrite = false;
  bool FolderDelete = false;
  bool Admin = false;
  uint32_t Value = 0;
};
/// All false; Value := the bit set marker only.
void ResetRights(TGroupRights& Rights);
/// The bit set of V: a preset (bit 31 clear; low byte 0 = 96, 1 = 122,
/// 2 = 510, 3 = 98, 4 = 114, other = 0) or V itself; bit 0 cleared and
/// bit 31 set.
uint32_t RightsValue(uint32_t V);
/// `ResetRights`; Value := `RightsValue(V)` plus bit 0 when Owner; each
/// Boolean from its bit.
void ParseRights(TGroupRights& Rights, uint32_t V, bool Owner);

/// Date-time of a Julian day plus Minutes / 1440 when the time is defined
/// (Minutes >= 0).
void JDFullToDateTime(int32_t Day, int32_t Minutes, double& DateTime);
/// Day := the Julian day of DateTime's date; Minutes := its day fraction in
/// minutes, rounded.
void DateTimeToJDFull(int32_t& Day, int32_t& Minutes, double DateTime);
/// Day and Minutes from the zone of the VTIMEZONE text TZ to local time;
/// returns the local date-time. An unreadable zone gives its standard
/// offset of 0 (no change beyond the server's own offset rule).
double ConvertJDFullToLocal(int32_t& Day, int32_t& Minutes, std::string_view TZ);
/// The same with a zone already read.
double ConvertJDFullToLocal(int32_t& Day, int32_t& Minutes, const VersitTypes::TvTimeZone& TZ);
/// Day and Minutes from UTC to the server's local time.
void ConvertToLocal(int32_t& Day, int32_t& Minutes);

/// Options of an interval text (item 4: "max", "use_tzid", "freebusy").
struct TIntervalParams {
  int32_t Max = 0;
  bool UseTZID = false;
  bool FreeBusy = false;
};
/// Reads an interval text ("start-end;utc;tz;adddays;params"; days are
/// Julian day numbers with an optional "." and fraction digits; 0 = today
/// for the start, the start day for the end). Minutes are -1 when
/// undefined. TZName and Params may be nullptr. CallerTZ is the caller's
/// VTIMEZONE text (empty for none).
void ParseInterval(std::string_view Interval, int32_t& LIn, int32_t& EIn, int32_t& LTIn, int32_t& ETIn,
                   AnsiString* TZName, TIntervalParams* Params, std::string_view CallerTZ);
/// Whether an event lies in an interval. Without an interval start time
/// (LTIn < 0): the event starts on an interval day, or starts before and
/// ends after the first day (or on it after minute 0). With times: the
/// event starts in [start, end), or starts at or before the start and ends
/// after it; an event of time format "Z" is first moved from the zone TZ
/// (VTIMEZONE text, when given) to local time.
bool IsEventInterval(int32_t LIn, int32_t EIn, int32_t LTIn, int32_t ETIn, int32_t EvnStartDate,
                     int32_t EvnEndDate, int32_t EvnStartTime, int32_t EvnEndTime, std::string_view TimeFormat,
                     std::string_view TZ);
/// The time of day of Minutes as a day fraction; 0 when undefined (< 0) or
/// 1440 and above.
double GetTimeValue(int32_t Minutes);

/// A pending reminder (filled by the reminder scan).
class TReminderObject : public rtl::TObject {
 public:
  bool Already = false;
  uint32_t UnixStartTime = 0;
  double EventTime = 0;
  double ReminderTime = 0;
  uint32_t Time = 0;
  uint32_t LastAck = 0;
  AnsiString EVN_ID, GRP_ID, OWN_ID, RMN_ID, RCR_ID, FdrID, TZ, ActionType, ActionValue, Email;
  AnsiString Title, EventType, EventClass, Location, Note, EvnTimeFormat, EvnFolder;
  int32_t EvnStartDate = 0, EvnEndDate = 0, EvnStartTime = 0, EvnEndTime = 0;
  AnsiString MeetingId, MeetingOrganizer;
};
/// The list of pending reminders (owns its `TReminderObject` items);
/// created by the groupware start-up (`InitReminderObjects`), guarded by
/// the standard named lock.
extern ObjectCollection::TObjectCollection* ReminderObjects;
/// Creates `ReminderObjects` when missing.
void InitReminderObjects();
/// Under the standard named lock: with Update false and no filter, frees
/// every reminder (true). Otherwise walks the list from the end: an item
/// matches when each non-empty filter equals its field (`EVN_ID`, `GRP_ID`,
/// `EvnFolder`); a match gets Email (Update) or is freed and removed.
/// True when something matched. Never raises.
bool SetReminders(bool Update, std::string_view EventID, std::string_view GroupID, std::string_view FolderName,
                  std::string_view NewEmail);

// ============================================================================
// Vocabulary
// ============================================================================

// Folder and item classes.
inline constexpr char EventClassEvent[] = "E";
inline constexpr char EventClassTask[] = "T";
inline constexpr char EventClassNote[] = "N";
inline constexpr char EventClassJournal[] = "J";
inline constexpr char EventClassFile[] = "F";
inline constexpr char EventClassOccurrence[] = "O";
inline constexpr char EventClassHoliday[] = "H";
inline constexpr char PersonalFolderClass[] = "U";
inline constexpr char ContactClassContact[] = "C";
inline constexpr char ContactClassList[] = "L";
inline constexpr char MailFolderClass[] = "M";
inline constexpr char SharedFolderClass[] = "S";
inline constexpr char PublicFolderClass[] = "P";
inline constexpr char PlaceHolderFolderClass[] = "X";
inline constexpr char ResourceFolderClass[] = "R";
inline constexpr char UnionClass[] = "U";
// Sharing, reminders, attachments, time formats.
inline constexpr char SharePrivate[] = "P";
inline constexpr char SharePublic[] = "U";
inline constexpr char ShareConfidential[] = "C";
inline constexpr char ReminderEmail[] = "E";
inline constexpr char ReminderIM[] = "I";
inline constexpr char ReminderAudio[] = "A";
inline constexpr char ReminderPopup[] = "P";
inline constexpr char ReminderNoAction[] = "N";
inline constexpr char AttachmentFile[] = "F";
inline constexpr char AttachmentURL[] = "U";
inline constexpr char AttachmentID[] = "I";
inline constexpr char AttachmentPhoto[] = "P";
inline constexpr char EventTimeFormatLocal[] = "L";
inline constexpr char EventTimeFormatTZ[] = "Z";
inline constexpr char EventTimeFormatFloating[] = "F";
inline constexpr char GroupwareSharedAccountPrefix[] = "~";
// Attendee roles and statuses.
inline constexpr char RoleRequired[] = "Q";
inline constexpr char RoleResource[] = "S";
inline constexpr char RoleOptional[] = "T";
inline constexpr char RoleOrganizer[] = "G";
inline constexpr char EventStatusCompleted[] = "M";
inline constexpr char EventStatusNeedsAction[] = "B";
inline constexpr char EventStatusTentative[] = "T";
inline constexpr char EventStatusConfirmed[] = "C";
inline constexpr char EventStatusInProcess[] = "I";
inline constexpr char EventStatusDraft[] = "F";
inline constexpr char EventStatusFinal[] = "L";
inline constexpr char EventStatusAccepted[] = "A";
inline constexpr char EventStatusDeclined[] = "D";
inline constexpr char EventStatusDelegated[] = "E";
inline constexpr char EventStatusNone[] = "N";
inline constexpr char EventStatusCancelled[] = "Q";
// Item attributes.
inline constexpr char AttributeNote[] = "note";
inline constexpr char AttributeCert[] = "cert";
/// A property of the card that the contact's columns cannot hold: its line.
inline constexpr char AttributeProperty[] = "prop";
inline constexpr char AttributeX[] = "x";
inline constexpr char AttributeXAttr[] = "xattr";
inline constexpr char AttributeTimeZone[] = "tz";
// Location types.
inline constexpr char LocationHome[] = "H";
inline constexpr char LocationOffice[] = "B";
inline constexpr char LocationMailing[] = "M";
inline constexpr char LocationOther[] = "O";
inline constexpr char LocationList[] = "L";
// Gender.
inline constexpr char GenderUnspecified[] = "0";
inline constexpr char GenderMale[] = "1";
inline constexpr char GenderFemale[] = "2";
// Categories.
inline constexpr char PublicHoliday[] = "Public Holiday";
inline constexpr char WeatherCategory[] = "Weather";
// Default folder names.
inline constexpr char DefaultEvents[] = "Calendar";
inline constexpr char DefaultContacts[] = "Contacts";
inline constexpr char DefaultTasks[] = "Tasks";
inline constexpr char DefaultNotes[] = "Notes";
inline constexpr char DefaultJournal[] = "Journal";
inline constexpr char DefaultFiles[] = "Files";
inline constexpr char DefaultResources[] = "Resources";
inline constexpr char DefaultPublicFolders[] = "Public Folders";
// Phone types (codes) of `GetPhoneTypeField`.
inline constexpr char PhoneHome1[] = "A";
inline constexpr char PhoneHome2[] = "B";
inline constexpr char PhoneAssistant[] = "C";
inline constexpr char PhoneWork1[] = "D";
inline constexpr char PhoneWork2[] = "E";
inline constexpr char PhoneFaxHome[] = "F";
inline constexpr char PhoneFaxWork[] = "G";
inline constexpr char PhoneCallback[] = "H";
inline constexpr char PhoneCompany[] = "I";
inline constexpr char PhoneCar[] = "J";
inline constexpr char PhoneISDN[] = "K";
inline constexpr char PhoneMobile[] = "L";
inline constexpr char PhoneOther[] = "M";
inline constexpr char PhoneOtherFax[] = "N";
inline constexpr char PhonePager[] = "O";
inline constexpr char PhonePrimary[] = "P";
inline constexpr char PhoneRadio[] = "Q";
inline constexpr char PhoneTelex[] = "R";
inline constexpr char PhoneHearing[] = "S";

/// Module globals filled by the server's groupware set-up (empty here).
extern AnsiString FullCalendarPath;
extern AnsiString FullCalendarAttachmentsPath;
extern int32_t DefaultDayStart;
extern int32_t DefaultDayEnd;
extern AnsiString NotificationDateFormat;
extern AnsiString HolidayTitle;
extern TAnsiStringArray PhoneTypeList;
extern TAnsiStringArray OffsetList;
extern TAnsiStringArray iMIPDeclineCodes;

/// One account of a group's address-book synchronisation.
class TGroupUserSync : public rtl::TObject {
 public:
  AnsiString Email, Name, sn, given;  ///< short strings of the record
  AnsiString ID, UID, Attr, vCard;
  std::unique_ptr<rtl::TObject> MyCard;  ///< owned
  bool Marked = false, CategoryUpdate = false, NameUpdate = false, MyCardUpdate = false, Update = false,
       Remote = false, Group = false;
};

/// The `ContactLocation` column of a phone type (its code, any case); no
/// match gives "LctPhnOther".
AnsiString GetPhoneTypeField(std::string_view PhoneType);
/// Splits a full name (or the alias when the name is empty) into first,
/// last, middle and title: "John Paul Smith" gives last Smith, first John,
/// middle Paul; "Smith, Dr. John" gives last Smith, title Dr., first John.
/// Always true.
bool ParseFullName(std::string_view FullName, std::string_view Alias, AnsiString& First, AnsiString& Last,
                   AnsiString& Middle, AnsiString& Title);
/// Display name of an address-book folder: for a group account its
/// `HABFoldername`, else the text after the first ";" of its `Name`, else
/// its address; for other accounts the same two last steps.
AnsiString GetNameForHAB(const StructureUnit::TUserSetting& User);

/// One kind's default folder.
struct TDefaultGWFolder {
  AnsiString Folder;
  bool IsDefault = false;
};
/// The default folders of the six kinds.
struct TDefaultGWFolders {
  TDefaultGWFolder Events, Contacts, Tasks, Notes, Journal, Files;
};
/// Per kind: the single row flagged default (`Fdr_Default` "1") with the
/// flag; with none or several, the folder named as the kind in English, or
/// else the first top-level folder, without the flag.
void ParseDefaultGWFolders(std::string_view Table, TDefaultGWFolders& Folders);
/// True unless Address is a user account whose domain refuses groupware.
bool GroupwareActive(std::string_view Address);
/// "~" + Address.
AnsiString GetSharedAccountTitle(std::string_view Address);

/// Close-down: clears the lists, statement arrays, type macros, string
/// globals and the reminder list.
void DoneCalendarCore();

}  // namespace CalendarCore
