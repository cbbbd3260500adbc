/*
 * Builds the schema and statement texts for a groupware store of contacts, events and folders, and
 * holds the helpers its callers share for result tables, ids, rights and dates. InitGroupwareSQL
 * has to run first: it turns one table of column definitions into the dialect's CREATE texts, and
 * the column typing later reads those same texts back. A change request travels as "name=value&"
 * text through ParseParameters, which keeps known columns, into ProcessParams, which returns an
 * Insert or Update. Answers come back as a header row and "&"-separated value rows, read by
 * position through TResultFields. The id counters and the reminder list are shared between threads
 * under named locks, while the statement texts are read without one.
 */
#include "groupware/CalendarCore.h"

#include "groupware/GWTimeZones.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/MD5.h"
#include "core/SystemSyncObjects.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileLock.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitTypes.h"

namespace CalendarCore {

using DBTypes::TDBFieldType;
using MimeUnit::URLDecode;
using MimeUnit::URLEncode;
using StringUnit::StrIndex;

// Indexed by the database type. InitGroupwareSQL fills these and DoneCalendarCore empties them,
// both without a lock, so neither may run while another thread is building a statement.
std::array<AnsiString, kDialectCount> SQLLongText, SQLBigInt, SQLVarchar;
std::vector<AnsiString> SQLCreateTable, SQLDropTable, SQLCreateIndex, SQLUpdateTables;
AnsiString SQLUnionList, SQLSearchTags;
AnsiString FullCalendarPath, FullCalendarAttachmentsPath, NotificationDateFormat, HolidayTitle;
int32_t DefaultDayStart = 0, DefaultDayEnd = 0;
TAnsiStringArray PhoneTypeList, OffsetList, iMIPDeclineCodes;
// Owned here and null until InitReminderObjects makes it. The pointer and the reminders behind it
// are touched under the "CalendarCore_1902" lock, which a new user of the list has to take as
// well.
ObjectCollection::TObjectCollection* ReminderObjects = nullptr;

namespace {

/// The system's random source (seeds and random parts of ids).
uint32_t OSRandom32() {
  static std::random_device Device;
  return static_cast<uint32_t>(Device());
}

/// `Numbers::DecToHex` of V (an even number of digits) in lower case.
AnsiString LowerHex(uint32_t V) {
  static constexpr char Digits[] = "0123456789abcdef";
  char Buf[8];
  size_t Len = 0;
  // Digits are collected from the lowest up and then copied out backwards. The loop runs at least
  // once, so 0 gives "00"; 0x1A3 has three digits and gets a leading zero, "01a3".
  do {
    Buf[Len++] = Digits[V & 0xF];
    V >>= 4;
  } while (V != 0);
  AnsiString Result;
  Result.reserve(Len + 1);
  if (Len & 1) Result += '0';
  while (Len > 0) Result += Buf[--Len];
  return Result;
}

/// Column types found by `GetFieldTypeArray`, by lower-case column name;
/// emptied by `InitGroupwareSQL`.
/// Column names compared without regard to ASCII case (looked up without a
/// lower-case copy; kept in lower case).
struct TFoldHash {
  using is_transparent = void;
  // Letters are folded before they enter the hash, so that two names TFoldEqual calls equal land
  // in the same bucket. Both functors have to fold exactly the same characters (A to Z, nothing
  // beyond ASCII), or a lookup would miss entries that are there.
  size_t operator()(std::string_view S) const {
    uint64_t H = 1469598103934665603ull;
    for (char C : S) {
      const unsigned char U = static_cast<unsigned char>(C);
      H = (H ^ (U >= 'A' && U <= 'Z' ? U + 32 : U)) * 1099511628211ull;
    }
    return static_cast<size_t>(H);
  }
};
// With is_transparent in both functors the map can be searched by string_view, so a cache hit
// needs no temporary string.
struct TFoldEqual {
  using is_transparent = void;
  bool operator()(std::string_view A, std::string_view B) const {
    if (A.size() != B.size()) return false;
    for (size_t I = 0; I < A.size(); ++I) {
      unsigned char X = static_cast<unsigned char>(A[I]), Y = static_cast<unsigned char>(B[I]);
      if (X >= 'A' && X <= 'Z') X += 32;
      if (Y >= 'A' && Y <= 'Z') Y += 32;
      if (X != Y) return false;
    }
    return true;
  }
};
// Guards FieldTypeCache and FieldTypeCacheTables. The CREATE texts the answers are read from are
// outside its protection.
std::mutex FieldTypeCacheLock;
std::unordered_map<AnsiString, DBTypes::TDBFieldType, TFoldHash, TFoldEqual> FieldTypeCache;
size_t FieldTypeCacheTables = 0;  // table definitions the cache was filled from
/// Raised each time the table definitions are made again: each thread's own
/// copy of the answers (`GetFieldTypeArray`) is then dropped.
std::atomic<uint64_t> FieldTypeGeneration{0};

bool IsIdentChar(char C) {
  return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '_' || C == '$';
}

/// A plain column name: identifier characters, optionally qualified by "."
/// between non-empty names.
bool IsPlainColumnName(std::string_view S, bool AllowDot) {
  if (S.empty()) return false;
  // Starting as if a dot had just been seen refuses a leading dot, and the final test refuses a
  // trailing one. With AllowDot "a.b" passes, while ".a", "a..b" and "a." fail; without it a
  // single dot is enough to fail.
  bool PrevDot = true;
  for (char C : S) {
    if (C == '.' && AllowDot) {
      if (PrevDot) return false;
      PrevDot = true;
    } else if (IsIdentChar(C)) {
      PrevDot = false;
    } else {
      return false;
    }
  }
  return !PrevDot;
}

/// Position (0-based) of Needle in Hay ignoring ASCII case; npos when absent.
size_t FindNoCase(std::string_view Hay, std::string_view Needle, size_t From = 0) {
  // An empty needle counts as not found rather than as found at From. The size test also covers a
  // haystack shorter than the needle.
  if (Needle.empty() || Hay.size() < Needle.size()) return std::string_view::npos;
  for (size_t I = From; I + Needle.size() <= Hay.size(); ++I) {
    size_t J = 0;
    while (J < Needle.size() && std::tolower(static_cast<unsigned char>(Hay[I + J])) ==
                                    std::tolower(static_cast<unsigned char>(Needle[J])))
      ++J;
    if (J == Needle.size()) return I;
  }
  return std::string_view::npos;
}

/// Value of Name in a URL query ("a=1&b=2"), URL-decoded; empty when absent.
AnsiString QueryValue(std::string_view Query, std::string_view Name) {
  size_t Pos = 0;
  while (Pos <= Query.size()) {
    size_t End = Query.find('&', Pos);
    if (End == std::string_view::npos) End = Query.size();
    std::string_view Piece = Query.substr(Pos, End - Pos);
    const size_t Eq = Piece.find('=');
    // The first piece with the name wins, and pieces without "=" are passed over. Everything
    // behind the first "=" belongs to the value, so "a=b=c" gives "b=c" for "a"; ParseParameters
    // differs here and stops at the second "=".
    if (Eq != std::string_view::npos && rtl::SameText(rtl::Trim(Piece.substr(0, Eq)), Name))
      return URLDecode(Piece.substr(Eq + 1));
    Pos = End + 1;
  }
  return {};
}

/// The day fraction "0.<digits>" of fraction digits as a number.
double FractionValue(std::string_view Digits) {
  // Reading ends at the first character that is no digit. "25" gives 0.2 + 0.05 = 0.25 of a day,
  // which ParseIntervalEnd turns into 360 minutes.
  double V = 0, Scale = 0.1;
  for (char C : Digits) {
    if (C < '0' || C > '9') break;
    V += (C - '0') * Scale;
    Scale /= 10;
  }
  return V;
}

/// The address of an account record in its true domain.
AnsiString AccountAddress(const StructureUnit::TUserSetting& User) {
  const AnsiString Alias = StructureUnit::GetMainAlias(User.Alias.View());
  if (Alias.find('@') != AnsiString::npos) return Alias;
  // TrueDomainIndex is one higher than the domain number: 3 means domain 2, and both 1 and 0 end
  // up at domain 0. If that domain has no name, the bare alias is returned.
  const AnsiString Domain = DomainUnit::MailServerDomain(User.TrueDomainIndex > 0 ? User.TrueDomainIndex - 1 : 0);
  return Domain.empty() ? Alias : Alias + "@" + Domain;
}

}  // namespace

// ============================================================================
// Result tables and parameter text
// ============================================================================

void GetResultFields(std::string_view Result, TResultFields& Fields) {
  Fields.clear();
  // The extra "&" closes the last name if the header row did not. The first empty name ends the
  // list: "A&B&" becomes "A&B&&" and yields a (index 0) and b (index 1), and columns behind an
  // empty name in the middle would not be listed.
  AnsiString Header = StrIndex(Result, 0, '\n') + "&";
  for (;;) {
    const AnsiString Name = StrIndex(Header, 0, '&');
    const size_t Amp = Header.find('&');
    if (Amp == AnsiString::npos)
      Header.clear();
    else
      Header.erase(0, Amp + 1);
    if (Name.empty()) break;
    Fields.push_back({rtl::LowerCase(Name), static_cast<int32_t>(Fields.size())});
  }
}

// Lines that are blank after trimming are left out, so an index into the result is not necessarily
// the line number in the input.
std::vector<AnsiString> ResultValueLines(std::string_view Lines) {
  std::vector<AnsiString> Result;
  size_t Pos = 0;
  while (Pos < Lines.size()) {
    size_t End = Lines.find('\n', Pos);
    if (End == std::string_view::npos) End = Lines.size();
    AnsiString Line = rtl::Trim(Lines.substr(Pos, End - Pos));
    if (!Line.empty()) Result.push_back(std::move(Line));
    Pos = End + 1;
  }
  return Result;
}

// Drops the first line, the header. A result without a line feed is nothing but a header and
// becomes empty. With CRLF set, rows that lack a final line feed get a line end, so that text can
// be appended behind them.
void GetResultLines(AnsiString& Result, bool CRLF) {
  const size_t LF = Result.find('\n');
  if (LF == AnsiString::npos)
    Result.clear();
  else
    Result.erase(0, LF + 1);
  if (CRLF && !Result.empty() && Result.back() != '\n') Result += "\r\n";
}

// The return value tells whether the header named columns, not whether rows follow; IsZeroRecords
// answers that. The fields have to be read before the header line is cut off, since they come from
// it.
bool GetResultFieldsResultLines(AnsiString& Result, TResultFields& Fields, bool KeepHeaderLine) {
  GetResultFields(Result, Fields);
  if (!KeepHeaderLine) GetResultLines(Result, true);
  return !Fields.empty();
}

// GetResultFields stores the names in lower case, so lowering Field is enough for a match without
// regard to case. A column that is not in the header and one that is empty both give an empty
// Value. When a name occurs twice, the first column is taken.
void GetFieldResult(std::string_view Line, std::string_view Field, const TResultFields& Fields, AnsiString& Value) {
  Value.clear();
  const AnsiString Name = rtl::LowerCase(Field);
  for (const TResultField& F : Fields) {
    if (F.Header == Name) {
      Value = URLDecode(StrIndex(Line, F.Index, '&'));
      return;
    }
  }
}

AnsiString GetFieldResult(std::string_view Line, std::string_view Field, const TResultFields& Fields) {
  AnsiString Value;
  GetFieldResult(Line, Field, Fields, Value);
  return Value;
}

// Builds the whole row anew from the columns in Fields, each closed by "&". With columns a and b,
// setting b to 9 in "1&2&" gives "1&9&". Row text behind the last known column is lost, and the
// row is rewritten even when the field is unknown and false is returned.
bool SetFieldResult(AnsiString& Line, std::string_view Field, std::string_view Value, const TResultFields& Fields) {
  const AnsiString Name = rtl::LowerCase(Field);
  bool Found = false;
  AnsiString Out;
  for (const TResultField& F : Fields) {
    if (F.Header == Name) {
      Found = true;
      Out += URLEncode(Value);
    } else {
      // The other values are copied in their encoded form; running them through URLEncode again
      // would encode them twice.
      Out += StrIndex(Line, F.Index, '&');
    }
    Out += '&';
  }
  Line = std::move(Out);
  return Found;
}

// Replaces one value in place and leaves the rest of the row untouched, unlike SetFieldResult. In
// "1&2&3" with N = 1 the value spans positions 2 to 3. A negative N, or a row with fewer values,
// changes nothing.
void SetFieldIndexResult(AnsiString& Line, int N, std::string_view Value) {
  if (N < 0) return;
  size_t Start = 0;
  for (int I = 0; I < N; ++I) {
    const size_t Amp = Line.find('&', Start);
    if (Amp == AnsiString::npos) return;
    Start = Amp + 1;
  }
  size_t End = Line.find('&', Start);
  if (End == AnsiString::npos) End = Line.size();
  Line.replace(Start, End - Start, URLEncode(Value));
}

bool IsZeroRecords(std::string_view Result) {
  if (Result.empty()) return true;
  const size_t LF = Result.find('\n');
  // A lone line feed at the very end means a header without rows: "ID&\n" has no records,
  // "ID&\n1&\n" has one. Text without a line feed is not counted as empty here.
  return LF != std::string_view::npos && LF == Result.size() - 1;
}

// Turns the first row of a result into parameter text: header "A&B&" and row "1&2&" give
// "a=1&b=2&". Later rows are ignored, and a result without rows gives an empty text.
void GetListParameters(std::string_view Result, AnsiString& Params) {
  Params.clear();
  AnsiString Lines(Result);
  TResultFields Fields;
  GetResultFieldsResultLines(Lines, Fields, false);
  const AnsiString Line = StrIndex(Lines, 0, '\n');
  if (Line.empty()) return;
  for (const TResultField& F : Fields)
    Params += F.Header + "=" + URLEncode(GetFieldResult(Line, F.Header, Fields)) + "&";
}

// The value is encoded but the name goes in as it stands, so Item has to be a plain name without
// "=" or "&".
void AddParamItem(AnsiString& Params, std::string_view Item, std::string_view Value) {
  Params.append(Item);
  Params += '=';
  Params += URLEncode(Value);
  Params += '&';
}

namespace {

// Returns a view into S without copying, so the result lives no longer than the text S points to.
// Bytes up to 32 count as blanks, control characters included.
std::string_view TrimSpaceView(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= 32) ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= 32) --E;
  return S.substr(B, E - B);
}

}  // namespace

// Splits "name=value&..." into items for the statement builders. With Reset off, items are
// appended to List, which is how ProcessParams adds its own columns behind the caller's. Repeated
// names are kept as separate items. With IgnoreFieldTypes the names are not checked against the
// schema, so such a list is not fit for CreateInsertBody or CreateUpdateBody.
void ParseParameters(std::string_view Params, TParamList& List, bool Reset, bool AllowLine, bool IgnoreFieldTypes) {
  if (Reset) List.clear();
  List.reserve(List.size() + static_cast<size_t>(std::count(Params.begin(), Params.end(), '&')) + 1);
  size_t Pos = 0;
  while (Pos < Params.size()) {
    size_t End = Params.find('&', Pos);
    if (End == std::string_view::npos) End = Params.size();
    const std::string_view Piece = Params.substr(Pos, End - Pos);
    Pos = End + 1;
    // The name before the first "=", the value up to the next one, both
    // without surrounding blanks.
    const size_t Eq = Piece.find('=');
    if (Eq == std::string_view::npos) continue;
    AnsiString Field(TrimSpaceView(Piece.substr(0, Eq)));
    if (Field.empty()) continue;
    // Names with an underscore are keys and bookkeeping columns such as EVN_ID or Evn_EditCounter.
    // ProcessParams reads the caller's text with AllowLine off and its own additions with it on,
    // so "EvnTitle=a&EVN_ID=5" from a caller sets just the title.
    if (!AllowLine && Field.find('_') != AnsiString::npos) continue;
    // Cut before the type lookup, so it is the shortened name that must be a known column.
    if (Field.size() > kMaxParamFieldLength) Field.resize(kMaxParamFieldLength);
    TParamItem Item;
    Item.FieldType = DBTypes::ftString;
    if (!IgnoreFieldTypes) {
      Item.FieldType = GetFieldTypeArray(Field);
      // A name that is no column is dropped without a sign to the caller; a misspelled parameter
      // is missing from the statement and does not make it fail.
      if (Item.FieldType == DBTypes::ftUnknown) continue;
    }
    // The value ends at the second "=", so "a=b=c" gives "b", and an "=" inside a value has to
    // arrive URL-encoded. Trimming happens before decoding, which keeps blanks that were sent
    // encoded.
    const size_t ValueEnd = Piece.find('=', Eq + 1);
    Item.Value = URLDecode(TrimSpaceView(
        Piece.substr(Eq + 1, ValueEnd == std::string_view::npos ? std::string_view::npos : ValueEnd - Eq - 1)));
    // A value read as a negative number is replaced by the digits of that number. Other values
    // stay as given and are put into SQL form later by GetFieldTypeValue.
    if (Item.FieldType == DBTypes::ftNumber) {
      const int32_t N = Numbers::StrToNum(Item.Value);
      if (N < 0) Item.Value = StringUnit::IntToStr(N);
    }
    Item.Field = std::move(Field);
    List.push_back(std::move(Item));
  }
}

// Returns the value of the first item with the name, without regard to case. Found is what tells
// an empty value from a missing one.
AnsiString GetParamField(const TParamList& List, std::string_view Field, bool* Found) {
  for (const TParamItem& Item : List) {
    if (rtl::SameText(Item.Field, Field)) {
      if (Found) *Found = true;
      return Item.Value;
    }
  }
  if (Found) *Found = false;
  return {};
}

void GetDefaultFolder(const TAnsiStringArray& Lines, const TResultFields& Fields, std::string_view FolderType,
                      AnsiString& FolderID) {
  FolderID.clear();
  for (const AnsiString& Line : Lines) {
    // The type is compared exactly, and the first row of that type marked "1" wins.
    // ParseDefaultGWFolders is stricter and does not accept a default that occurs twice.
    if (GetFieldResult(Line, "FdrType", Fields) == FolderType && GetFieldResult(Line, "Fdr_Default", Fields) == "1") {
      FolderID = GetFieldResult(Line, "FDR_ID", Fields);
      return;
    }
  }
}

// ============================================================================
// Groupware schema and named statements
// ============================================================================

namespace {

// The kind decides the SQL type in ColumnType: ckId takes 24 characters, enough for the 12-digit
// ids of GetUniqueID, ckKey is limited to 255 so that it can be indexed, and ckLong has the
// dialect's long text type.
enum TColumnKind { ckId, ckKey, ckText, ckLong, ckInt, ckBig };

struct TColumnDef {
  const char* Name;
  TColumnKind Kind;
};

struct TIndexDef {
  const char* Name;
  const char* Columns;
};

// The order of Columns matters: where PrimaryKey is null, the first column becomes the primary
// key.
struct TTableDef {
  const char* Name;
  std::vector<TColumnDef> Columns;
  const char* PrimaryKey;  // column list of a composite key; nullptr: first column
  std::vector<TIndexDef> Indexes;
};

// Every numeric column is written "<name> INTEGER" (one space) so that the
// parameter typing reads it as a number; every column name occurs once.
const std::vector<TTableDef>& GroupwareTables() {
  // The type lookup asks by column name alone, without a table. A name used in two tables would
  // get the type of whichever CREATE text is found first, so a new column needs the prefix of its
  // table.
  static const std::vector<TTableDef> Tables = {
      {"Owners",
       {{"OWN_ID", ckId}, {"OWN_Email", ckKey}, {"OwnTZID", ckKey}, {"OwnDateFormat", ckKey},
        {"OwnWeekStart", ckInt}, {"OwnDayStart", ckInt}, {"OwnDayEnd", ckInt}, {"OwnAutoRevisionMode", ckInt}},
       nullptr,
       {{"OwnersEmail", "OWN_Email"}}},
      {"EventGroup",
       {{"GRP_ID", ckId}, {"GRPOWN_ID", ckId}, {"GrpTitle", ckKey}, {"GrpGlobal", ckInt}, {"GrpLink", ckKey},
        {"GrpLinkFolder", ckKey}, {"GrpReminderEmail", ckKey}, {"GrpRemindersDisabled", ckInt}},
       nullptr,
       {{"EventGroupOwner", "GRPOWN_ID"}}},
      {"Folders",
       {{"FDRGRP_ID", ckId}, {"FDR_ID", ckKey}, {"FDR_PARENT", ckKey}, {"FdrType", ckKey}, {"Fdr_Created", ckInt},
        {"Fdr_Default", ckInt}, {"FdrDisplay", ckLong}, {"FdrDesc", ckLong}, {"FdrParam", ckLong}, {"FdrGAL", ckInt},
        {"FdrHAB", ckInt}},
       "FDRGRP_ID, FDR_ID",
       {}},
      {"FolderRights",
       {{"FRT_ID", ckId}, {"FRTGRP_ID", ckId}, {"FRTFDR_ID", ckKey}, {"FrtEmail", ckKey}, {"FrtRight", ckBig}},
       nullptr,
       {{"FolderRightsGroup", "FRTGRP_ID, FRTFDR_ID"}}},
      {"ContactItem",
       {{"ITM_ID", ckId},
        {"ITMGRP_ID", ckId},
        {"ITMOWN_ID", ckId},
        {"ItmModifiedOWN_ID", ckId},
        {"Itm_EditCounter", ckInt},
        {"Itm_Created", ckInt},
        {"Itm_Modified", ckInt},
        {"Itm_Deleted", ckInt},
        {"ItmFolder", ckKey},
        {"ItmOriginalFolder", ckKey},
        {"ItmLockOWN_ID", ckId},
        {"ItmLockAppMask", ckInt},
        {"ItmLockHash", ckKey},
        {"ItmUID", ckKey},
        {"ItmClass", ckKey},
        {"ItmShareType", ckKey},
        {"ItmCategory", ckLong},
        {"ItmDescription", ckLong},
        {"ItmDescFormat", ckKey},
        {"ItmClassifyAs", ckLong},
        {"ItmSortString", ckLong},
        {"ItmInternetFreeBusy", ckLong},
        {"ItmGender", ckInt},
        {"ItmNickName", ckLong},
        {"ItmAssistantName", ckLong},
        {"ItmManagerName", ckLong},
        {"ItmSpouse", ckLong},
        {"ItmOfficeLocation", ckLong},
        {"ItmTitle", ckLong},
        {"ItmSuffix", ckLong},
        {"ItmSurname", ckLong},
        {"ItmFirstName", ckLong},
        {"ItmMiddleName", ckLong},
        {"ItmBDate", ckInt},
        {"ItmAnniversary", ckInt},
        {"ItmJobTitle", ckLong},
        {"ItmProfession", ckLong},
        {"ItmCompany", ckLong},
        {"ItmDepartment", ckLong}},
       nullptr,
       {{"ContactItemFolder", "ITMGRP_ID, ItmFolder"}, {"ContactItemUID", "ItmUID"}}},
      {"ContactLocation",
       {{"LCT_ID", ckId},          {"LCTITM_ID", ckId},        {"LctType", ckKey},         {"LctWebPage", ckLong},
        {"LctStreet", ckLong},     {"LctCity", ckLong},        {"LctCountry", ckLong},     {"LctState", ckLong},
        {"LctZIP", ckLong},        {"LctDescription", ckLong}, {"LctEmail1", ckKey},       {"LctEmail2", ckKey},
        {"LctEmail3", ckKey},      {"LctIM", ckLong},          {"LctIM2", ckLong},         {"LctIM3", ckLong},
        {"LctPhnHome1", ckLong},   {"LctPhnHome2", ckLong},    {"LctPhnAssistant", ckLong}, {"LctPhnWork1", ckLong},
        {"LctPhnWork2", ckLong},   {"LctPhnFaxHome", ckLong},  {"LctPhnFaxWork", ckLong},  {"LctPhnCallback", ckLong},
        {"LctPhnCompany", ckLong}, {"LctPhnCar", ckLong},      {"LctPhnISDN", ckLong},     {"LctPhnMobile", ckLong},
        {"LctPhnOther", ckLong},   {"LctPhnOtherFax", ckLong}, {"LctPhnPager", ckLong},    {"LctPhnPrimary", ckLong},
        {"LctPhnRadio", ckLong},   {"LctPhnTelex", ckLong},    {"LctPhnHearing", ckLong}},
       nullptr,
       {{"ContactLocationItem", "LCTITM_ID"}, {"ContactLocationEmail", "LctEmail1"}}},
      {"Event",
       {{"EVN_ID", ckId},
        {"EVNGRP_ID", ckId},
        {"EVNOWN_ID", ckId},
        {"EvnModifiedOWN_ID", ckId},
        {"Evn_EditCounter", ckInt},
        {"Evn_Created", ckInt},
        {"Evn_Modified", ckInt},
        {"Evn_Deleted", ckInt},
        {"EvnFolder", ckKey},
        {"EvnOriginalFolder", ckKey},
        {"EvnLockOWN_ID", ckId},
        {"EvnLockAppMask", ckInt},
        {"EvnLockHash", ckKey},
        {"EVNRCR_ID", ckId},
        {"EvnUID", ckKey},
        {"EvnClass", ckKey},
        {"EvnShareType", ckKey},
        {"EvnTimeFormat", ckKey},
        {"EvnStartDate", ckInt},
        {"EvnStartTime", ckInt},
        {"EvnEndDate", ckInt},
        {"EvnEndTime", ckInt},
        {"EvnTitle", ckLong},
        {"EvnLocation", ckLong},
        {"EvnNote", ckLong},
        {"EvnDescFormat", ckKey},
        {"EvnType", ckLong},
        {"EvnOrganizer", ckLong},
        {"EvnContact", ckLong},
        {"EvnURL", ckLong},
        {"EvnRID", ckLong},
        {"EvnStatus", ckKey},
        {"EvnPriority", ckInt},
        {"EvnSequence", ckInt},
        {"EvnComplete", ckBig},
        {"EvnCompleted", ckInt},
        {"EvnFlags", ckInt},
        {"EvnMeetingId", ckKey}},
       nullptr,
       {{"EventFolder", "EVNGRP_ID, EvnFolder"}, {"EventUID", "EvnUID"}, {"EventDates", "EvnStartDate, EvnEndDate"}}},
      {"EventContact",
       {{"CNT_ID", ckId}, {"CNTEVN_ID", ckId}, {"CntEmail", ckKey}, {"CntContactName", ckLong}, {"CntRole", ckKey},
        {"CntStatus", ckKey}, {"CntRSVP", ckInt}},
       nullptr,
       {{"EventContactEvent", "CNTEVN_ID"}}},
      {"EventRecurrence",
       {{"RCR_ID", ckId}, {"RcrEndDate", ckInt}, {"RcrCount", ckInt}, {"RcrDayRepetition", ckInt},
        {"RcrDayOfWeekNumber", ckInt}, {"RcrWeekRepetition", ckInt}, {"RcrWeekOfMonthNumber", ckInt},
        {"RcrMonthRepetition", ckInt}, {"RcrMonthOfYearNumber", ckInt}, {"RcrYearRepetition", ckInt}},
       nullptr,
       {}},
      {"EventException",
       {{"EXP_ID", ckId}, {"EXPRCR_ID", ckId}, {"ExpDate", ckInt}, {"ExpEvnID", ckId}},
       nullptr,
       {{"EventExceptionRecurrence", "EXPRCR_ID"}}},
      {"EventReminder",
       {{"RMN_ID", ckId}, {"RMNEVN_ID", ckId}, {"RmnTitle", ckLong}, {"RmnActionType", ckKey},
        {"RmnActionValue", ckLong}, {"RmnDaysBefore", ckInt}, {"RmnHoursBefore", ckInt}, {"RmnMinutesBefore", ckInt},
        {"RmnTime", ckBig}, {"RmnLastAck", ckBig}},
       nullptr,
       {{"EventReminderEvent", "RMNEVN_ID"}}},
      {"Tags",
       {{"TAG_ID", ckId}, {"TAGGRP_ID", ckId}, {"TagName", ckKey}},
       nullptr,
       {{"TagsGroup", "TAGGRP_ID, TagName"}}},
      {"TagLinks",
       {{"TGL_ID", ckId}, {"TGLITM_ID", ckId}, {"TGLTAG_ID", ckId}},
       nullptr,
       {{"TagLinksItem", "TGLITM_ID"}, {"TagLinksTag", "TGLTAG_ID"}}},
      {"Tickets", {{"TCK_ID", ckKey}, {"Tck_Params", ckLong}, {"Tck_Created", ckBig}, {"Tck_Accessed", ckBig}}, nullptr, {}},
      {"ItemAttributes",
       {{"ATR_ID", ckId}, {"ATRITM_ID", ckId}, {"AtrType", ckKey}, {"AtrParam", ckLong}},
       nullptr,
       {{"ItemAttributesItem", "ATRITM_ID"}}},
      {"ItemAttributeData",
       {{"DATATR_ID", ckId}, {"DataPart", ckInt}, {"DataValue", ckLong}},
       "DATATR_ID, DataPart",
       {}},
      {"OwnerHolidays",
       {{"HOL_ID", ckId}, {"HOLOWN_ID", ckId}, {"HolHolidayID", ckKey}, {"HolSelected", ckInt}},
       nullptr,
       {{"OwnerHolidaysOwner", "HOLOWN_ID"}}},
  };
  return Tables;
}

// T is used as an array index unchecked; InitGroupwareSQL has already replaced a type beyond the
// known ones.
AnsiString ColumnType(TColumnKind Kind, DBTypes::TDBType T) {
  switch (Kind) {
    case ckId: return SQLVarchar[T] + "(24)";
    case ckKey: return SQLVarchar[T] + "(255)";
    case ckText: return SQLVarchar[T] + "(255)";
    case ckLong: return SQLLongText[T];
    case ckInt: return "INTEGER";
    case ckBig: return SQLBigInt[T];
  }
  return SQLLongText[T];
}

}  // namespace

// Makes the statement texts for one dialect and may be called again for another. Answers cached
// from the earlier definitions are dropped first: the shared cache is emptied under its lock, and
// the raised generation makes threads discard their own copies at their next lookup. The texts
// themselves are rebuilt without a lock.
void InitGroupwareSQL(DBTypes::TDBType DBType) {
  using namespace DBTypes;
  {
    std::lock_guard<std::mutex> Lock(FieldTypeCacheLock);
    FieldTypeCache.clear();
  }
  FieldTypeGeneration.fetch_add(1);
  // The entries of these three lists stand in the order of the database type values, because they
  // are indexed by them. A new dialect needs an entry in each list at the same place.
  SQLVarchar = {"VARCHAR", "VARCHAR", "NVARCHAR", "VARCHAR", "VARCHAR", "VARCHAR2", "VARCHAR", "VARCHAR"};
  SQLLongText = {"TEXT", "MEMO", "NVARCHAR(MAX)", "LONGTEXT", "BLOB SUB_TYPE TEXT", "CLOB", "BLOB SUB_TYPE TEXT",
                 "TEXT"};
  SQLBigInt = {"BIGINT", "DECIMAL(19)", "BIGINT", "BIGINT", "NUMERIC(18)", "NUMBER(19)", "BIGINT", "BIGINT"};
  // Every phone kind a contact row can hold, in the order a card lists them.
  PhoneTypeList = {"A", "B", "D", "E", "F", "G", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "C", "H"};
  const TDBType T = static_cast<int>(DBType) <= kDBTypeMax ? DBType : dbtDefault;
  // In these two dialects the create statement can be run on a store that already has its tables.
  // In the others it fails for a table that exists, and CreateGroupwareTables then reports false
  // if the query does.
  const bool IfNotExists = T == dbtMySQL || T == dbtSQLite;
  SQLCreateTable.clear();
  SQLDropTable.clear();
  SQLCreateIndex.clear();
  SQLUpdateTables.clear();
  for (const TTableDef& Table : GroupwareTables()) {
    // The bracket follows the table name directly, and SharedFieldType starts reading columns at
    // the first one. For Owners the text begins "CREATE TABLE Owners(", then OWN_ID with its type
    // and PRIMARY KEY, then the further columns separated by commas.
    AnsiString Create = AnsiString("CREATE TABLE ") + (IfNotExists ? "IF NOT EXISTS " : "") + Table.Name + "(";
    for (size_t I = 0; I < Table.Columns.size(); ++I) {
      const TColumnDef& C = Table.Columns[I];
      Create += (I == 0 ? "\n " : ",\n ") + AnsiString(C.Name) + " " + ColumnType(C.Kind, T);
      if (I == 0 && !Table.PrimaryKey) Create += " PRIMARY KEY";
    }
    if (Table.PrimaryKey) Create += AnsiString(",\n PRIMARY KEY (") + Table.PrimaryKey + ")";
    // MySQL has no CREATE INDEX IF NOT EXISTS: its indexes live in the table.
    if (T == dbtMySQL)
      for (const TIndexDef& Index : Table.Indexes)
        Create += AnsiString(",\n KEY ") + Index.Name + " (" + Index.Columns + ")";
    Create += ")";
    if (T == dbtMySQL) Create += " DEFAULT CHARSET=utf8mb4";
    SQLCreateTable.push_back(Create);
    SQLDropTable.push_back(AnsiString("DROP TABLE ") + Table.Name);
    if (T != dbtMySQL)
      for (const TIndexDef& Index : Table.Indexes)
        SQLCreateIndex.push_back(AnsiString("CREATE INDEX ") + (T == dbtSQLite ? "IF NOT EXISTS " : "") +
                                 Index.Name + " ON " + Table.Name + " (" + Index.Columns + ")");
  }
  // Contacts and events of a group in one result: group id, WHERE text,
  // select list, contact condition, event condition.
  SQLUnionList =
      "Select %2:s From (Select ITM_ID, ItmFolder As Folder, ItmClass As Class, ItmClassifyAs As Title, "
      "Itm_Modified As Modified From ContactItem Where ITMGRP_ID = '%0:s' %3:s "
      "Union All Select EVN_ID, EvnFolder, EvnClass, EvnTitle, Evn_Modified From Event Where EVNGRP_ID = '%0:s' "
      "%4:s) UnionItems Where 1 = 1 %1:s";
  // Items carrying a tag: item prefix, group id, tag name.
  SQLSearchTags =
      "%0:s_ID In (Select TGLITM_ID From TagLinks, Tags Where TGLTAG_ID = TAG_ID And TAGGRP_ID = '%1:s' And "
      "TagName = '%2:s')";
}

// A failing statement does not stop the run; the others are still tried and the result is false.
// Tables come before indexes, since an index needs its table. For MySQL the index list is empty
// because the keys are part of the tables.
bool CreateGroupwareTables() {
  bool Result = true;
  for (const AnsiString& SQL : SQLCreateTable)
    if (!CalendarDB::DBDoQuery(SQL)) Result = false;
  for (const AnsiString& SQL : SQLCreateIndex)
    if (!CalendarDB::DBDoQuery(SQL)) Result = false;
  return Result;
}

// ============================================================================
// SQL text builders
// ============================================================================

namespace {

DBTypes::TDBFieldType SharedFieldType(std::string_view Field) {
  // Only plain names can be columns; anything else never reaches a statement.
  if (!IsPlainColumnName(Field, false)) return DBTypes::ftUnknown;
  // Every statement builder asks for each of its columns: the answers found
  // are kept until the table definitions are made again.
  {
    std::lock_guard<std::mutex> Lock(FieldTypeCacheLock);
    // Catches definitions that changed in number without a new generation: DoneCalendarCore
    // empties the list but does not raise the counter, and answers for tables that are gone must
    // not be served.
    if (FieldTypeCacheTables != SQLCreateTable.size()) {
      FieldTypeCache.clear();
      FieldTypeCacheTables = SQLCreateTable.size();
    }
    const auto Hit = FieldTypeCache.find(Field);
    if (Hit != FieldTypeCache.end()) return Hit->second;
  }
  for (const AnsiString& Create : SQLCreateTable) {
    // Column definitions only (behind the table name).
    const size_t Open = Create.find('(');
    // The table name is cut off, so that it cannot be taken for a column of the same name.
    const std::string_view Columns =
        Open == AnsiString::npos ? std::string_view(Create) : std::string_view(Create).substr(Open);
    bool Found = false;
    const TDBFieldType Type = DBTypes::GetFieldType(Field, Columns, Found);
    if (Found) {
      // The lock is not held while the texts are searched. Two threads may therefore find the same
      // column at once; emplace keeps the first entry, and both have the same answer.
      std::lock_guard<std::mutex> Lock(FieldTypeCacheLock);
      FieldTypeCache.emplace(rtl::LowerCase(Field), Type);
      return Type;
    }
  }
  return DBTypes::ftUnknown;
}

}  // namespace

// Finds a column's type in two stages: first the thread's own map, which needs no lock, then
// SharedFieldType with its common cache and the search of the CREATE texts. The thread's map is
// keyed by the exact spelling, so "EvnTitle" and "evntitle" take two entries there but share one
// in the common cache.
DBTypes::TDBFieldType GetFieldTypeArray(std::string_view Field) {
  // Each thread keeps the answers it had, by the name as asked (only plain
  // names get there), until the table definitions are made again.
  struct TNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view S) const { return std::hash<std::string_view>()(S); }
  };
  struct TLocalTypes {
    // Starts at a value the generation counter does not have at first, so a thread's first call
    // goes through the reset below and notes the current state.
    uint64_t Generation = ~uint64_t{0};
    size_t Tables = 0;
    std::unordered_map<std::string, DBTypes::TDBFieldType, TNameHash, std::equal_to<>> Types;
  };
  thread_local TLocalTypes Local;
  const uint64_t Generation = FieldTypeGeneration.load();
  if (Local.Generation != Generation || Local.Tables != SQLCreateTable.size()) {
    Local.Types.clear();
    Local.Generation = Generation;
    Local.Tables = SQLCreateTable.size();
  }
  if (const auto Known = Local.Types.find(Field); Known != Local.Types.end()) return Known->second;
  const DBTypes::TDBFieldType Type = SharedFieldType(Field);
  // Unknown names are not remembered. Otherwise arbitrary parameter names in requests would make
  // the map grow without bound.
  if (Type != DBTypes::ftUnknown) Local.Types.emplace(std::string(Field), Type);
  return Type;
}

// Gives "(A,B) VALUES (x,y)", keeping columns and values in step by filling both in one loop.
// Field names go in unquoted, so the list has to come from ParseParameters with type checking on;
// the values are put into SQL form by GetFieldTypeValue according to their type. An empty list
// gives an empty text.
AnsiString CreateInsertBody(const TParamList& List) {
  if (List.empty()) return {};
  AnsiString Columns, Values;
  for (const TParamItem& Item : List) {
    if (!Columns.empty()) {
      Columns += ',';
      Values += ',';
    }
    Columns += Item.Field;
    Values += DBTypes::GetFieldTypeValue(Item.Value, Item.FieldType, CalendarDBDetails);
  }
  return "(" + Columns + ") VALUES (" + Values + ")";
}

// Gives "A=x,B=y" for the Set part, under the same condition on field names as CreateInsertBody.
// An empty list gives an empty text, which is no valid Set part; ProcessParams tests for that
// beforehand.
AnsiString CreateUpdateBody(const TParamList& List) {
  AnsiString Body;
  for (const TParamItem& Item : List) {
    if (!Body.empty()) Body += ',';
    Body += Item.Field + "=" + DBTypes::GetFieldTypeValue(Item.Value, Item.FieldType, CalendarDBDetails);
  }
  return Body;
}

// Turns parameter text into an Insert or an Update. An empty ID, or FNew, means Insert, and an ID
// made here is handed back through the reference so the caller can refer to the new row. Where is
// appended to the Update as it stands and has to bring its own leading blank and "And"; an Insert
// ignores it.
AnsiString ProcessParams(std::string_view Params, AnsiString& ID, std::string_view Table, std::string_view FieldID,
                         std::string_view AddParams, bool FNew, std::string_view Where) {
  TParamList List;
  ParseParameters(Params, List, true, false, false);
  AnsiString Additional(AddParams);
  if (ID.empty() || FNew) {
    if (!FieldID.empty()) {
      if (ID.empty()) ID = GetUniqueID();
      // The leading "&" separates the id from AddParams whether or not that text ends in one;
      // ParseParameters skips the empty piece that may result.
      Additional += "&" + AnsiString(FieldID) + "=" + URLEncode(ID);
    }
    ParseParameters(Additional, List, false, true, false);
    return "Insert Into " + AnsiString(Table) + " " + CreateInsertBody(List);
  }
  ParseParameters(Additional, List, false, true, false);
  // Nothing to set: returning an empty text avoids an Update without columns, and the caller has
  // to be ready to get no statement.
  if (List.empty()) return {};
  return "Update " + AnsiString(Table) + " Set " + CreateUpdateBody(List) + " Where " + AnsiString(FieldID) + " = '" +
         DBTypes::FormatDBString(ID, CalendarDBDetails) + "'" + AnsiString(Where);
}

// Adds an assignment to an Update that is already built: "Update Event Set A=1" with "B=2" becomes
// "Update Event Set B=2,A=1". AddField is SQL text with its values already quoted, such as
// GetSQLItemString returns for a change. Other statements, the Insert among them, come back
// unchanged.
AnsiString AddSQLUpdateField(std::string_view SQL, std::string_view AddField) {
  AnsiString Result(SQL);
  if (!rtl::SameText(StrIndex(SQL, 0, ' '), "update")) return Result;
  const size_t Set = FindNoCase(Result, " Set ");
  if (Set == AnsiString::npos) return Result;
  // Five is the length of " Set ". The new part goes in front of the existing assignments, where
  // no value text has to be searched for the end of the list.
  Result.insert(Set + 5, AnsiString(AddField) + ",");
  return Result;
}

AnsiString FormatQuotedString(std::string_view S) {
  return "'" + DBTypes::FormatDBString(S, CalendarDBDetails) + "'";
}

// With LeaveBraces no brackets are added. An "Or" at the top level of Where would then no longer
// be held together and would bind differently with the conditions before it.
AnsiString FormatWhereItem(std::string_view Where, bool LeaveBraces) {
  if (Where.empty()) return {};
  if (LeaveBraces) return "And " + AnsiString(Where);
  return "And (" + AnsiString(Where) + ")";
}

// Returns the requested columns that the select list of SQL lacks, each with a leading ", " so the
// text can be put behind that list. For "Select EVN_ID,EvnTitle From Event" and a request of
// "EvnTitle,EvnNote" the result is ", EvnNote". A column named twice in the request is returned
// twice.
AnsiString FormatOtherSelect(std::string_view Other, std::string_view SQL) {
  if (Other.empty()) return {};
  const AnsiString Lower = rtl::LowerCase(SQL);
  AnsiString Selected;
  const size_t Space = Lower.find(' ');
  if (Space != AnsiString::npos) {
    // The list ends at "from" after a blank or a line feed; without one, the rest of the statement
    // is taken as the list.
    size_t End = Lower.find(" from ", Space);
    if (End == AnsiString::npos) End = Lower.find("\nfrom ", Space);
    if (End == AnsiString::npos) End = Lower.size();
    // A format placeholder stands as an item of its own.
    for (char C : std::string_view(Lower).substr(Space + 1, End > Space ? End - Space - 1 : 0)) {
      if (C == '%') Selected += ',';
      Selected += C;
    }
  }
  StringUnit::TAnsiStringArray Items, Requested;
  StringUnit::CreateStringArray(Selected, ',', Items, true);
  StringUnit::CreateStringArray(Other, ',', Requested, true);
  AnsiString Result;
  for (const AnsiString& Column : Requested) {
    // The names go into a statement unquoted, so anything that is not a plain or dot-qualified
    // identifier is left out.
    if (!IsPlainColumnName(Column, true)) continue;
    const AnsiString LowerColumn = rtl::LowerCase(Column);
    bool Found = false;
    for (const AnsiString& Item : Items)
      if (Item == LowerColumn) Found = true;
    if (!Found) Result += ", " + Column;
  }
  return Result;
}

// Makes the bookkeeping columns of an item in two different notations. With Add it is URL-encoded
// parameter text for the AddParams of ProcessParams; otherwise it is SQL text for
// AddSQLUpdateField. The two prefixes differ in case as the schema does: "EVN" gives EVNGRP_ID,
// "Evn" gives Evn_Modified.
AnsiString GetSQLItemString(const TSQLItemContext& Ctx, std::string_view Prefix, std::string_view UPrefix, bool Add,
                            int32_t FNow) {
  const AnsiString P(Prefix), U(UPrefix), Now = StringUnit::IntToStr(FNow);
  if (Add) {
    AnsiString Result = P + "GRP_ID=" + URLEncode(Ctx.GroupID) + "&" + P + "OWN_ID=" + URLEncode(Ctx.OwnerID) + "&" + U +
                        "ModifiedOWN_ID=" + URLEncode(Ctx.OwnerID) + "&" + U + "_EditCounter=0&" + U +
                        "_Created=" + Now + "&" + U + "_Modified=" + Now;
    if (Ctx.FolderSession) Result += "&" + U + "Folder=" + URLEncode(Ctx.GroupFolder);
    return Result;
  }
  // The edit counter is raised by the database itself from the stored value, so a change made by
  // someone else since the row was read is not counted away.
  AnsiString Result = U + "ModifiedOWN_ID=" + FormatQuotedString(Ctx.OwnerID) + "," + U + "_EditCounter=" + U +
                      "_EditCounter+1," + U + "_Modified=" + Now;
  if (Ctx.FolderSession) Result += "," + U + "Folder=" + FormatQuotedString(Ctx.GroupFolder);
  return Result;
}

// Prepares a condition for appending behind an existing Where: puts "And " in front, reads the
// result attributes ("order=...;limit=...") into Attrb and replaces the {TAG} and {BITAND} marks
// by SQL. Without DoParseAttributes, Attrb keeps what the caller had in it.
void FormatWhereAttributes(std::string_view GroupID, bool HasGroup, bool Evn, AnsiString& Where,
                           std::string_view Attributes, TResultAttributes& Attrb, bool DoParseAttributes) {
  if (!Where.empty()) Where = "And " + Where;
  if (DoParseAttributes) {
    Attrb = TResultAttributes{};
    StringUnit::TAnsiStringArray Items;
    StringUnit::CreateStringArray(Attributes, ';', Items, true);
    for (const AnsiString& Item : Items) {
      const size_t Eq = Item.find('=');
      const AnsiString Name = rtl::LowerCase(rtl::Trim(Item.substr(0, Eq)));
      const AnsiString Value = Eq == AnsiString::npos ? AnsiString() : Item.substr(Eq + 1);
      // An item without a name ends the reading, so attributes behind it are ignored.
      if (Name.empty()) break;
      if (Name == "order") {
        // Column names are case-insensitive; the ORDER BY vetting accepts
        // lower-case names only.
        Attrb.Order = rtl::LowerCase(Value);
        DBTypes::SanitizeDBSQL(Attrb.Order, CalendarDBType, CalendarDBDetails, false, true);
      } else if (Name == "limit") {
        Attrb.Limit = Numbers::StrToNum(Value);
      } else if (Name == "position") {
        Attrb.Index = Numbers::StrToNum(Value);
      } else if (Name == "use_tzid") {
        Attrb.TZHandling = Numbers::StrToNum(Value) == 1;
      } else if (Name == "private_busy") {
        Attrb.PrivateBusy = Numbers::StrToNum(Value) == 1;
      }
    }
  }
  // This return comes after the attributes were read, so order and limit also take effect without
  // a condition.
  if (Where.empty()) return;
  if (HasGroup) {
    static constexpr std::string_view Open = "{TAG}", Close = "{/TAG}";
    size_t Pos = 0;
    for (;;) {
      const size_t Start = Where.find(Open, Pos);
      if (Start == AnsiString::npos) break;
      const size_t Stop = Where.find(Close, Start + Open.size());
      if (Stop == AnsiString::npos) break;
      const AnsiString Tag = Where.substr(Start + Open.size(), Stop - Start - Open.size());
      const AnsiString Condition =
          StringUnit::SafeFormat(SQLSearchTags, {Evn ? "EVN" : "ITM", DBTypes::FormatDBString(GroupID, CalendarDBDetails),
                                                 DBTypes::FormatDBString(Tag, CalendarDBDetails)});
      Where.replace(Start, Stop + Close.size() - Start, Condition);
      // The search goes on behind the inserted text. A tag name that itself contains the mark is
      // thus not expanded again, and the loop comes to an end. The {BITAND} loop below moves on in
      // the same way.
      Pos = Start + Condition.size();
    }
  }
  static constexpr std::string_view BitOpen = "{BITAND}", BitClose = "{/BITAND}";
  size_t Pos = 0;
  for (;;) {
    const size_t Start = Where.find(BitOpen, Pos);
    if (Start == AnsiString::npos) break;
    const size_t Stop = Where.find(BitClose, Start + BitOpen.size());
    if (Stop == AnsiString::npos) break;
    const AnsiString Operands = Where.substr(Start + BitOpen.size(), Stop - Start - BitOpen.size());
    const AnsiString Test = DBTypes::FormatDBBitwiseAnd(StrIndex(Operands, 0, ','), StrIndex(Operands, 1, ',', true),
                                                        CalendarDBType);
    Where.replace(Start, Stop + BitClose.size() - Start, Test);
    Pos = Start + Test.size();
  }
}

// Lists contacts and events of a group in one result. TableCond is written once with a placeholder
// for the column prefix and filled in twice, with "Itm" for the contact half and "Evn" for the
// event half of the union.
AnsiString FormatUnionSQL(std::string_view GroupID, std::string_view Where, std::string_view Attributes,
                          std::string_view TableCond, bool Count_,
                          const std::function<void(AnsiString& Where)>& AddFolderCondition,
                          TResultAttributes& Attrb) {
  AnsiString W(Where);
  // The order matters: the caller's condition goes through SanitizeDBSQL alone, before the folder
  // condition is added and before the marks are expanded into SQL with a subselect of its own.
  if (!W.empty()) DBTypes::SanitizeDBSQL(W, CalendarDBType, CalendarDBDetails, true, false);
  if (AddFolderCondition) AddFolderCondition(W);
  // The contact prefix is right for events too: a union takes its column names from the first
  // select, so event ids also appear as ITM_ID in the outer Where.
  FormatWhereAttributes(GroupID, true, false, W, Attributes, Attrb, true);
  AnsiString ContactCond, EventCond;
  if (!TableCond.empty()) {
    ContactCond = StringUnit::SafeFormat(TableCond, {"Itm"});
    EventCond = StringUnit::SafeFormat(TableCond, {"Evn"});
  }
  return StringUnit::SafeFormat(SQLUnionList, {DBTypes::FormatDBString(GroupID, CalendarDBDetails), W,
                                               Count_ ? "Count(ITM_ID) As Count_" : "*", ContactCond, EventCond});
}

// ============================================================================
// Identifiers, rights and dates
// ============================================================================

namespace {

/// The counter part of a row id stays within [kIDCounterFirst, 0x10000):
/// four hexadecimal digits, so that the id is always the date-time's eight
/// digits and then four.
constexpr uint32_t kIDCounterFirst = 0x1000, kIDCounterEnd = 0x10000;
/// Where the first block of a new step begins: kIDCounterFirst plus a
/// random offset below this, so that servers sharing a store (each with its
/// own reservation file) seldom start a step on the same ids.
constexpr uint32_t kIDStartSpread = 0x4000;
/// Ids taken at a time from the reservation file: the first block of a
/// process is small, each further one twice the last up to the largest.
constexpr uint32_t kIDBlockFirst = 64, kIDBlockMost = 1024;
/// The reservation file in the server's lock folder: the DOS date-time of
/// the last step handed out and its next free counter, both in hexadecimal.
constexpr std::string_view kIDReservationFile = "groupware_ids";

// The free ids of the block are the counters from Next up to but not including Limit, all under
// one Step. The initial state has no free ids, which sends the first request to ReserveIDBlock.
// Access is under the lock GetUniqueID takes.
struct TUniqueIDState {
  uint32_t Step = 0;    // DOS date-time of the current block
  uint32_t Next = 0;    // next counter of the block
  uint32_t Limit = 0;   // end of the block (exclusive)
  uint32_t BlockSize = kIDBlockFirst;
  std::string File;     // reservation file the block came from ("" = none)
  int Handle = -1;      // its open handle
};
TUniqueIDState UniqueIDState;
bool SessionCounterSeeded = false;
uint32_t SessionIDCounter = 0;

/// The DOS date-time two seconds after Dos.
uint32_t NextDosStep(uint32_t Dos) {
  // DOS times count in steps of two seconds. The extra tenth of a second (1/864000 of a day) keeps
  // rounding from falling back onto the same step. A value that is no valid date is simply raised
  // by one.
  double DT = 0;
  if (rtl::FileDateToDateTime(static_cast<int32_t>(Dos), DT))
    return static_cast<uint32_t>(rtl::DateTimeToFileDate(DT + 2.0 / 86400 + 1.0 / 864000));
  return Dos + 1;
}

/// The reservation file of the server root; "" when no server root is set
/// (the lock folder would not be an absolute path).
std::string MakeIDReservationFile() {
  if (CommandUnit::InstallPath.empty() && SystemSyncObjects::MutexFolder.empty()) return {};
  const std::string Folder = SystemSyncObjects::LockFolder();
  if (Folder.empty() || Folder.front() != '/') return {};
  return Folder + std::string(kIDReservationFile);
}

/// `MakeIDReservationFile`, made again only when one of the settings that
/// place the lock folder has changed. Runs under the id lock.
const std::string& IDReservationFile() {
  static std::string Mutex, Install, Temp, File;
  static bool Made = false;
  const std::string_view TempNow = StructureUnit::MailServer.TempPath.View();
  if (!Made || Mutex != SystemSyncObjects::MutexFolder || Install != CommandUnit::InstallPath || Temp != TempNow) {
    Mutex = SystemSyncObjects::MutexFolder;
    Install = CommandUnit::InstallPath;
    Temp = std::string(TempNow);
    File = MakeIDReservationFile();
    Made = true;
  }
  return File;
}

/// Parses "<step> <next>" (hexadecimal); false when the text is not that.
bool ParseReservation(std::string_view Text, uint32_t& Step, uint32_t& Next) {
  const size_t Space = Text.find(' ');
  if (Space == std::string_view::npos) return false;
  auto Hex = [](std::string_view H, uint32_t& V) {
    V = 0;
    // At most eight digits, so V cannot overflow 32 bits. Lower case alone is accepted, which is
    // what LowerHex writes: "5a2b4c6d 1040" gives the step 0x5a2b4c6d and the counter 0x1040.
    if (H.empty() || H.size() > 8) return false;
    for (char C : H) {
      const int D = C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : -1;
      if (D < 0) return false;
      V = V << 4 | static_cast<uint32_t>(D);
    }
    return true;
  };
  std::string_view Rest = Text.substr(Space + 1);
  while (!Rest.empty() && (Rest.back() == '\n' || Rest.back() == '\r')) Rest.remove_suffix(1);
  return Hex(Text.substr(0, Space), Step) && Hex(Rest, Next);
}

/// Takes a new block of ids for the step Now or a later one into S: from
/// the server root's reservation file under its lock, so that no other
/// process of the server is given the same ids; without a usable file,
/// within this process only. File: the reservation file of the server root
/// now. Runs under the caller's id lock.
void ReserveIDBlock(TUniqueIDState& S, uint32_t Now, const std::string& File) {
  // Another reservation file means another id space: the old handle is closed, the rest of the
  // block is given up and the block size starts small again. The folder is created before the file
  // is opened in it.
  if (File != S.File) {
    rtl::LockFileClose(S.Handle);
    S.Handle = -1;
    S.File = File;
    S.Next = S.Limit = 0;
    S.BlockSize = kIDBlockFirst;
    if (!File.empty()) {
      SystemUnit::CheckDir(File.substr(0, File.rfind('/') + 1), true);
      S.Handle = rtl::LockFileOpenReadWrite(File);
    }
  }
  // Size keeps the value from before the doubling, so blocks grow as 64, 128, 256, 512 and then
  // stay at 1024. A busy process goes to the file less often, while a short-lived one wastes few
  // ids.
  const uint32_t Size = S.BlockSize;
  if (S.BlockSize < kIDBlockMost) S.BlockSize *= 2;
  // The last step and counter handed out: from the file when there is one,
  // else this process's own.
  uint32_t LastStep = S.Step, LastNext = S.Limit;
  // The lock is held from the read to the rewrite. If it were released in between, two processes
  // could read the same counter and take the same block.
  const bool Shared = S.Handle >= 0 && rtl::LockFileLock(S.Handle, true);
  if (Shared) {
    char Buf[64];
    const long N = rtl::LockFileRead(S.Handle, Buf, sizeof Buf);
    // An empty or unreadable file counts as nothing handed out, so the block starts at the current
    // time with a random counter.
    if (N <= 0 || !ParseReservation(std::string_view(Buf, static_cast<size_t>(N)), LastStep, LastNext))
      LastStep = LastNext = 0;
  }
  uint32_t Step = Now, Start = kIDCounterFirst + OSRandom32() % kIDStartSpread;
  // With Now stored and a next counter of 0x1040, a block of 64 runs from 0x1040 to 0x1080. A
  // stored step later than Now is kept as well, so ids do not repeat when the clock is set back.
  if (LastStep >= Now && LastNext >= kIDCounterFirst) {
    // The step is in use (or the clock went back): go on after its last id.
    Step = LastStep;
    Start = LastNext;
  }
  // The counter must keep to four digits. Start 0xFFC0 with 64 ids ends exactly at 0x10000 and
  // fits; 0xFFD0 would end at 0x10010, so the block moves to the next step. A fresh start is at
  // most 0x4FFF, which leaves room for the largest block.
  if (Start + Size > kIDCounterEnd) {
    Step = NextDosStep(Step);
    Start = kIDCounterFirst + OSRandom32() % kIDStartSpread;
  }
  if (Shared) {
    // What is stored is the end of the block, before an id from it is used. Ids left over when the
    // process ends are lost, which leaves gaps but causes no duplicates.
    if (!rtl::LockFileRewrite(S.Handle, LowerHex(Step) + " " + LowerHex(Start + Size) + "\n")) {
      // The block is still this process's own; others may not see it.
    }
    rtl::LockFileUnlock(S.Handle);
  }
  S.Step = Step;
  S.Next = Start;
  S.Limit = Start + Size;
}

}  // namespace

// Values outside 32 bits are cut to 0 or the maximum before the cast, because converting an
// out-of-range double to an integer is undefined.
uint32_t UnixTimeNow() {
  const double Seconds = (rtl::NowUTC() - rtl::UnixDateDelta) * rtl::SecsPerDay;
  if (!std::isfinite(Seconds) || Seconds <= 0) return 0;
  if (Seconds >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(rtl::Round(Seconds));
}

// Returns a 12-digit row id, eight digits of DOS date-time and four of counter: step 0x5a2b4c6d
// and counter 0x1040 give "5a2b4c6d1040". The time part is that of the block and may run ahead of
// the clock, so it is no exact creation time.
AnsiString GetUniqueID() {
  uint32_t Step, Counter;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarCore_1002");
    TUniqueIDState& S = UniqueIDState;
    const uint32_t Now = static_cast<uint32_t>(rtl::NowFileDate());
    // A block serves the server root it was taken for.
    const std::string& File = IDReservationFile();
    // A new block is needed when the old one is used up, when the clock has passed its step or
    // when the server root changed. A step ahead of the clock is used on, since its ids are still
    // free.
    if (S.Next >= S.Limit || S.Step < Now || File != S.File) ReserveIDBlock(S, Now, File);
    Step = S.Step;
    Counter = S.Next++;
  }
  AnsiString ID = LowerHex(Step) + LowerHex(Counter);
  // The counter is at least 0x1000 and so has four digits already; the zeros can only be missing
  // from the step, and adding them in front keeps the split at the eighth digit.
  if (ID.size() < 12) ID.insert(0, 12 - ID.size(), '0');
  return ID;
}

AnsiString GetNewSessionID() {
  uint32_t Counter;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarCore_1351");
    // Seeded at the first call from the system's random source, so the count does not begin at the
    // same value after a restart. The counter then makes consecutive calls differ even within one
    // second.
    if (!SessionCounterSeeded) {
      SessionIDCounter = OSRandom32();
      SessionCounterSeeded = true;
    }
    Counter = ++SessionIDCounter;
  }
  const uint32_t Random = OSRandom32() % 2147483647u;
  const AnsiString Text = Numbers::DecToHex(Counter) + Numbers::DecToHex(Random) + rtl::FormatDateTime("hhnnss", rtl::Now());
  return MD5Unit::StrMD5(Text, true);
}

void ResetRights(TGroupRights& Rights) {
  Rights = TGroupRights{};
  Rights.Value = RightsBitSetMarker;
}

// Brings a stored rights value into bit form. Without the marker bit the low byte is a code from 0
// to 4 that stands for a fixed set: 3 becomes 98, to which the marker is added. An unknown code
// gives no rights. A value that already has the marker passes unchanged except for the owner bit.
uint32_t RightsValue(uint32_t V) {
  if ((V & RightsBitSetMarker) == 0) {
    switch (V & 0xFF) {
      case 0: V = 96; break;
      case 1: V = 122; break;
      case 2: V = 510; break;
      case 3: V = 98; break;
      case 4: V = 114; break;
      default: V = 0; break;
    }
  }
  // The owner bit is taken out whatever the stored value says; ParseRights sets it again solely
  // from its Owner argument.
  return (V & ~RightOwner) | RightsBitSetMarker;
}

// The flags are derived from the finished Value, so the two agree. Code that changes a flag later
// has to change Value itself.
void ParseRights(TGroupRights& Rights, uint32_t V, bool Owner) {
  ResetRights(Rights);
  Rights.Value = RightsValue(V) | (Owner ? RightOwner : 0);
  const uint32_t B = Rights.Value;
  Rights.Owner = B & RightOwner;
  Rights.Write = B & RightWrite;
  Rights.Admin = B & RightAdmin;
  Rights.Delete = B & RightDelete;
  Rights.Modify = B & RightModify;
  Rights.FolderLookup = B & RightFolderLookup;
  Rights.FolderRead = B & RightFolderRead;
  Rights.FolderWrite = B & RightFolderWrite;
  Rights.FolderDelete = B & RightFolderDelete;
}

// An undefined time gives the start of the day. Otherwise the minutes are added as a fraction: 90
// adds 90 / 1440 = 0.0625.
void JDFullToDateTime(int32_t Day, int32_t Minutes, double& DateTime) {
  DateTime = SystemUnit::JDToGregorian(Day);
  if (VersitTypes::IsTimeDefined(Minutes)) DateTime += Minutes / 1440.0;
}

// The result has a defined time even if the value came from a day without one. Rounding within the
// last half minute of a day gives 1440 with Day unchanged, so Minutes can reach 1440 and not just
// 1439.
void DateTimeToJDFull(int32_t& Day, int32_t& Minutes, double DateTime) {
  Day = SystemUnit::GregorianToJD(DateTime);
  const double Fraction = DateTime - std::trunc(DateTime);
  Minutes = static_cast<int32_t>(rtl::Round(std::fabs(Fraction) * 1440));
}

// Moves a moment by the zone's difference and can change Day as well as Minutes. Undefined minutes
// are taken as midnight and come back as a real time, so a caller that needs "whole day" has to
// note it beforehand.
double ConvertJDFullToLocal(int32_t& Day, int32_t& Minutes, const VersitTypes::TvTimeZone& TZ) {
  double DT = 0;
  JDFullToDateTime(Day, Minutes, DT);
  DT -= VersitTypes::VGetTimeZoneDifference(DT, TZ, false);
  DateTimeToJDFull(Day, Minutes, DT);
  return DT;
}

double ConvertJDFullToLocal(int32_t& Day, int32_t& Minutes, std::string_view TZ) {
  VersitTypes::TvTimeZone Zone;
  VersitTypes::VSetTimeZone(TZ, Zone, VersitTypes::vf8bit);
  return ConvertJDFullToLocal(Day, Minutes, Zone);
}

// Takes Day and Minutes as UTC and turns them into the server's local time. With an offset of 60
// minutes, 23:30 (1410) becomes 1470 minutes, which is 30 on the next day.
void ConvertToLocal(int32_t& Day, int32_t& Minutes) {
  double DT = 0;
  JDFullToDateTime(Day, Minutes, DT);
  // The server's offset in force at the local moment that results.
  int Offset = rtl::LocalUTCOffsetMinutes(DT);
  // The first offset is merely an estimate used to reach the local moment; asking again there
  // gives the right one close to a daylight saving change.
  Offset = rtl::LocalUTCOffsetMinutes(DT + Offset / 1440.0);
  DT += Offset / 1440.0;
  DateTimeToJDFull(Day, Minutes, DT);
}

namespace {
/// One end of an interval: "day[.fraction]".
void ParseIntervalEnd(std::string_view Text, int32_t& Day, int32_t& Minutes) {
  // "2459000.5" gives that day and 0.5 * 1440 = 720 minutes. Without a fraction Minutes is left
  // alone, so the -1 set by ParseInterval goes on meaning "no time".
  Day = Numbers::StrToNum(StrIndex(Text, 0, '.'));
  const AnsiString Fraction = StrIndex(Text, 1, '.');
  if (!Fraction.empty()) Minutes = static_cast<int32_t>(rtl::Round(FractionValue(Fraction) * 1440));
}
}  // namespace

// Reads "start-end;local;zone;days;query". "2459000.5-2459001;;;7;max=10" gives LIn 2459000 and
// LTIn 720; the end has no time and takes over 720, and its day 2459001 plus 7 becomes 2459008.
// Missing parts are allowed, and a time of -1 on return means whole days.
void ParseInterval(std::string_view Interval, int32_t& LIn, int32_t& EIn, int32_t& LTIn, int32_t& ETIn,
                   AnsiString* TZName, TIntervalParams* Params, std::string_view CallerTZ) {
  LTIn = -1;
  ETIn = -1;
  TIntervalParams P;
  const AnsiString Query = StrIndex(Interval, 4, ';');
  P.Max = Numbers::StrToNum(QueryValue(Query, "max"));
  P.UseTZID = Numbers::StrToNum(QueryValue(Query, "use_tzid")) != 0;
  P.FreeBusy = Numbers::StrToNum(QueryValue(Query, "freebusy")) != 0;
  if (Params) *Params = P;
  const int32_t AddDays = Numbers::StrToNum(StrIndex(Interval, 3, ';'));

  VersitTypes::TvTimeZone Zone;
  const AnsiString ZoneText = URLDecode(StrIndex(Interval, 2, ';'));
  const bool HaveZone = !ZoneText.empty();
  if (HaveZone) VersitTypes::VSetTimeZone(ZoneText, Zone, VersitTypes::vf8bit);
  if (TZName) {
    TZName->clear();
    // A zone without an id of its own is reported under the fixed name "TZID", so that an empty
    // name keeps meaning that no zone was given.
    if (HaveZone) *TZName = Zone.TZID.empty() ? AnsiString("TZID") : Zone.TZID;
  }

  const AnsiString Range = StrIndex(Interval, 0, ';');
  ParseIntervalEnd(StrIndex(Range, 0, '-'), LIn, LTIn);
  // Day 0 or a missing start means today, and a missing end means the start day. This has to come
  // before the days are added, so that ";;;7" covers today and the seven days after it.
  if (LIn == 0) LIn = SystemUnit::GregorianToJD(rtl::Now());
  ParseIntervalEnd(StrIndex(Range, 1, '-'), EIn, ETIn);
  if (EIn == 0) EIn = LIn;
  if (LTIn >= 0 && ETIn < 0) ETIn = LTIn;
  // The sum saturates: an end day past the 32-bit range means "no end".
  EIn = static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(EIn) + AddDays, INT32_MIN, INT32_MAX));

  // A filled second part asks for the server's local time and goes before the zones. Otherwise
  // times are converted only if the caller has a zone and the query has use_tzid set, and then a
  // zone named in the interval is used rather than the caller's.
  if (!StrIndex(Interval, 1, ';').empty()) {
    ConvertToLocal(LIn, LTIn);
    ConvertToLocal(EIn, ETIn);
  } else if (!CallerTZ.empty() && P.UseTZID) {
    // Whole days are made explicit before the shift: from minute 0 of the first day to minute 1440
    // of the last, so that the last day is covered in full.
    if (LTIn < 0) LTIn = 0;
    if (ETIn < 0) ETIn = 1440;
    if (HaveZone) {
      ConvertJDFullToLocal(LIn, LTIn, Zone);
      ConvertJDFullToLocal(EIn, ETIn, Zone);
    } else {
      VersitTypes::TvTimeZone Caller;
      VersitTypes::VSetTimeZone(CallerTZ, Caller, VersitTypes::vf8bit);
      ConvertJDFullToLocal(LIn, LTIn, Caller);
      ConvertJDFullToLocal(EIn, ETIn, Caller);
    }
  }
}

// Tells whether an event touches the interval. Without a start time the interval is whole days
// with both end days included; with one it is compared by the minute, with the end itself
// excluded.
bool IsEventInterval(int32_t LIn, int32_t EIn, int32_t LTIn, int32_t ETIn, int32_t EvnStartDate,
                     int32_t EvnEndDate, int32_t EvnStartTime, int32_t EvnEndTime, std::string_view TimeFormat,
                     std::string_view TZ) {
  if (!VersitTypes::IsTimeDefined(LTIn)) {
    if (EvnStartDate >= LIn && EvnStartDate <= EIn) return true;
    if (EvnStartDate > EIn) return false;
    // An event from an earlier day counts if it reaches into the first day. With LIn = 100, one
    // that ends on day 100 at minute 0 is over and does not count; at minute 30 it does.
    return EvnEndDate > LIn || (EvnEndDate == LIn && EvnEndTime > 0);
  }
  double EventStart = 0, EventEnd = 0, Start = 0, End = 0;
  JDFullToDateTime(EvnStartDate, EvnStartTime, EventStart);
  JDFullToDateTime(EvnEndDate, EvnEndTime, EventEnd);
  // Just the events in this time format are shifted by the zone; the others are compared as they
  // are stored.
  if (!TZ.empty() && TimeFormat == EventTimeFormatTZ) {
    VersitTypes::TvTimeZone Zone;
    VersitTypes::VSetTimeZone(TZ, Zone, VersitTypes::vf8bit);
    EventStart -= VersitTypes::VGetTimeZoneDifference(EventStart, Zone, false);
    EventEnd -= VersitTypes::VGetTimeZoneDifference(EventEnd, Zone, false);
  }
  JDFullToDateTime(LIn, LTIn, Start);
  JDFullToDateTime(EIn, ETIn, End);
  // An event that begins exactly at Start counts even with no length, and one that begins at End
  // does not. An event from before counts when it ends after Start, so one that ends exactly there
  // is left out.
  if (EventStart >= Start && EventStart < End) return true;
  if (EventStart <= Start) return EventEnd > Start;
  return false;
}

// Gives the time of day as a fraction, 615 being 10:15. Minutes outside 0 to 1439 give 0, which a
// caller cannot tell from midnight.
double GetTimeValue(int32_t Minutes) {
  if (Minutes < 0 || Minutes >= 1440) return 0;
  return rtl::EncodeTime(Minutes / 60, Minutes % 60, 0, 0);
}

// May be called repeatedly; the test under the lock keeps a second call from replacing a list that
// is in use.
void InitReminderObjects() {
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarCore_1902");
  if (!ReminderObjects) ReminderObjects = new ObjectCollection::TObjectCollection();
}

// Changes the e-mail of matching reminders or removes them. An empty filter matches everything and
// the filters given have to match together, so an Update without filters touches the whole list.
// True means that at least one reminder matched, also if an exception ended the walk early.
bool SetReminders(bool Update, std::string_view EventID, std::string_view GroupID, std::string_view FolderName,
                  std::string_view NewEmail) {
  bool Result = false;
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarCore_1902");
  try {
    // Removal without a filter clears the list in one go and succeeds even if there is no list
    // yet.
    if (!Update && EventID.empty() && GroupID.empty() && FolderName.empty()) {
      if (ReminderObjects) ReminderObjects->ClearAndFree();
      return true;
    }
    if (!ReminderObjects) return false;
    // Runs from the end, because removing an entry moves up those behind it and a forward loop
    // would skip the next one.
    for (int I = ReminderObjects->Count() - 1; I >= 0; --I) {
      auto* R = dynamic_cast<TReminderObject*>(ReminderObjects->GetObject(I));
      if (!R) continue;
      if (!EventID.empty() && R->EVN_ID != EventID) continue;
      if (!GroupID.empty() && R->GRP_ID != GroupID) continue;
      if (!FolderName.empty() && R->EvnFolder != FolderName) continue;
      if (Update) {
        R->Email = AnsiString(NewEmail);
      } else {
        // The entry leaves the list before its object is deleted, so the list does not hold a
        // pointer to freed memory.
        ReminderObjects->DeleteIndex(I);
        delete R;
      }
      Result = true;
    }
  } catch (...) {
  }
  return Result;
}

// ============================================================================
// Vocabulary, names and default folders
// ============================================================================

AnsiString GetPhoneTypeField(std::string_view PhoneType) {
  struct TPhoneColumn {
    const char* Code;
    const char* Column;
  };
  static constexpr TPhoneColumn Columns[] = {
      {PhoneHome1, "LctPhnHome1"},     {PhoneHome2, "LctPhnHome2"},   {PhoneAssistant, "LctPhnAssistant"},
      {PhoneWork1, "LctPhnWork1"},     {PhoneWork2, "LctPhnWork2"},   {PhoneFaxHome, "LctPhnFaxHome"},
      {PhoneFaxWork, "LctPhnFaxWork"}, {PhoneCallback, "LctPhnCallback"}, {PhoneCompany, "LctPhnCompany"},
      {PhoneCar, "LctPhnCar"},         {PhoneISDN, "LctPhnISDN"},     {PhoneMobile, "LctPhnMobile"},
      {PhoneOther, "LctPhnOther"},     {PhoneOtherFax, "LctPhnOtherFax"}, {PhonePager, "LctPhnPager"},
      {PhonePrimary, "LctPhnPrimary"}, {PhoneRadio, "LctPhnRadio"},   {PhoneTelex, "LctPhnTelex"},
      {PhoneHearing, "LctPhnHearing"},
  };
  const AnsiString Upper = rtl::UpperCase(PhoneType);
  for (const TPhoneColumn& C : Columns)
    if (Upper == C.Code) return C.Column;
  // An unknown or empty code falls back to the "other" column, so callers get the name of an
  // existing column in every case.
  return "LctPhnOther";
}

// Splits a display name, or the alias if that is empty. "Dr. Ann Mary Lee" is first turned into
// "Lee, Dr. Ann Mary" and gives the title "Dr.", first name "Ann", middle name "Mary" and last
// name "Lee". The return value is true whatever the input.
bool ParseFullName(std::string_view FullName, std::string_view Alias, AnsiString& First, AnsiString& Last,
                   AnsiString& Middle, AnsiString& Title) {
  First.clear();
  Last.clear();
  Middle.clear();
  Title.clear();
  AnsiString S(FullName.empty() ? Alias : FullName);
  for (size_t P; (P = S.find("  ")) != AnsiString::npos;) S.erase(P, 1);
  S = rtl::Trim(S);
  if (S.find(',') == AnsiString::npos) {
    const size_t Space = S.rfind(' ');
    // Without a comma the last word is taken as the surname and put in front, so one path handles
    // both orders. A single word stays as it is and ends up in Last.
    if (Space != AnsiString::npos) S = S.substr(Space + 1) + ", " + S.substr(0, Space);
  }
  const size_t Comma = S.find(',');
  Last = rtl::Trim(S.substr(0, Comma));
  AnsiString Rest = Comma == AnsiString::npos ? AnsiString() : rtl::Trim(S.substr(Comma + 1));
  size_t Space = Rest.find(' ');
  const AnsiString FirstWord = Rest.substr(0, Space);
  // A dot anywhere in the first word makes it the title. An initial is treated the same way: "J.
  // Lee" gives the title "J." and an empty first name.
  if (FirstWord.find('.') != AnsiString::npos) {
    Title = FirstWord;
    Rest = Space == AnsiString::npos ? AnsiString() : Rest.substr(Space + 1);
    Space = Rest.find(' ');
  }
  First = Rest.substr(0, Space);
  if (Space != AnsiString::npos) Middle = Rest.substr(Space + 1);
  return true;
}

AnsiString GetNameForHAB(const StructureUnit::TUserSetting& User) {
  AnsiString Result;
  if (User.Attribute == StructureUnit::aaGroup) Result = User.HABFoldername.Str();
  // For a group without a folder name, and for other accounts, the text behind the first ";" of
  // the name is tried, and the address is the last resort.
  if (Result.empty()) Result = StrIndex(User.Name.View(), 1, ';', true);
  if (Result.empty()) Result = AccountAddress(User);
  return Result;
}

// Finds the default folder of each of the six item types in a folder table. Rows are collected in
// one pass, and the choice is made afterwards, because whether a default is unique is known only
// at the end.
void ParseDefaultGWFolders(std::string_view Table, TDefaultGWFolders& Folders) {
  struct TKind {
    const char* Class = nullptr;
    const char* English = nullptr;
    TDefaultGWFolder* Out = nullptr;
    int Defaults = 0;
    AnsiString DefaultFolder, EnglishFolder, FirstTopLevel;
  };
  // The three lists belong together by position; an item type added to one needs its entry at the
  // same place in the others.
  const char* const Classes[] = {EventClassEvent, ContactClassContact, EventClassTask,
                                 EventClassNote,  EventClassJournal,   EventClassFile};
  const char* const English[] = {"Events", "Contacts", "Tasks", "Notes", "Journal", "Files"};
  TDefaultGWFolder* const Outs[] = {&Folders.Events, &Folders.Contacts, &Folders.Tasks,
                                    &Folders.Notes,  &Folders.Journal,  &Folders.Files};
  TKind Kinds[6];
  for (int I = 0; I < 6; ++I) {
    Kinds[I].Class = Classes[I];
    Kinds[I].English = English[I];
    Kinds[I].Out = Outs[I];
  }
  AnsiString Lines(Table);
  TResultFields Fields;
  GetResultFieldsResultLines(Lines, Fields, false);
  StringUnit::TAnsiStringArray Rows;
  StringUnit::CreateStringArray(Lines, '\n', Rows, true);
  for (const AnsiString& Row : Rows) {
    const AnsiString Default = GetFieldResult(Row, "fdr_default", Fields);
    const AnsiString Type = GetFieldResult(Row, "fdrtype", Fields);
    const AnsiString ID = GetFieldResult(Row, "fdr_id", Fields);
    for (TKind& K : Kinds) {
      if (Type != K.Class) continue;
      if (Default == "1") {
        ++K.Defaults;
        K.DefaultFolder = ID;
      }
      if (ID == K.English) K.EnglishFolder = ID;
      // A backslash separates folder levels, so an id without one is a top-level folder. The first
      // such row is kept as the last resort.
      if (K.FirstTopLevel.empty() && !ID.empty() && ID.find('\\') == AnsiString::npos) K.FirstTopLevel = ID;
    }
  }
  for (TKind& K : Kinds) {
    // Exactly one marked folder is accepted, and only then is the flag true. With none, or with
    // two marked "1", the folder with the English name is taken, else the first top-level one; if
    // neither exists the name is empty.
    if (K.Defaults == 1) {
      *K.Out = {K.DefaultFolder, true};
    } else {
      *K.Out = {K.EnglishFolder.empty() ? K.FirstTopLevel : K.EnglishFolder, false};
    }
  }
}

// Answers false only for a user account whose domain check refuses groupware. Unknown addresses,
// other kinds of accounts and exceptions give true, so a failed lookup does not switch the service
// off.
bool GroupwareActive(std::string_view Address) {
  try {
    auto User = std::make_unique<StructureUnit::TUserSetting>();
    std::memset(static_cast<void*>(User.get()), 0, sizeof(StructureUnit::TUserSetting));
    if (!AccountUnit::GetLocalAccount(Address, *User, false)) return true;
    if (User->Attribute != StructureUnit::aaUser) return true;
    const size_t At = Address.rfind('@');
    const AnsiString Domain = At == std::string_view::npos ? AnsiString() : rtl::LowerCase(Address.substr(At + 1));
    return AccountUnit::CheckDomainServiceAccess(*User, Domain, AccountUnit::catGW);
  } catch (...) {
    return true;
  }
}

AnsiString GetSharedAccountTitle(std::string_view Address) {
  return AnsiString(GroupwareSharedAccountPrefix) + AnsiString(Address);
}

// Counterpart to the start-up calls. Afterwards SetReminders finds no list until
// InitReminderObjects runs again, and column lookups find no types until InitGroupwareSQL does.
// The texts are cleared without a lock, so threads that build statements have to be finished by
// then.
void DoneCalendarCore() {
  DoneTimeZones();
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "CalendarCore_1902");
    if (ReminderObjects) {
      ReminderObjects->ClearAndFree();
      delete ReminderObjects;
      ReminderObjects = nullptr;
    }
  }
  SQLCreateTable.clear();
  SQLDropTable.clear();
  SQLCreateIndex.clear();
  SQLUpdateTables.clear();
  for (auto* Macros : {&SQLLongText, &SQLBigInt, &SQLVarchar})
    for (AnsiString& M : *Macros) M.clear();
  SQLUnionList.clear();
  SQLSearchTags.clear();
  FullCalendarPath.clear();
  FullCalendarAttachmentsPath.clear();
  NotificationDateFormat.clear();
  HolidayTitle.clear();
  PhoneTypeList.clear();
  OffsetList.clear();
  iMIPDeclineCodes.clear();
}

}  // namespace CalendarCore
