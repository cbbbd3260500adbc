/*
 * Converts between the coded columns of groupware rows and the values that versit objects use.
 * Options text is cut to one length, searched without regard to case, and read for a content type
 * or an option's value. The letter, date and flag conversions keep no state; most come in pairs,
 * and unknown input falls back to a default instead of failing. The attendee reader at the end
 * uses the role and status conversions to turn a fetched result table into records.
 */
#include "groupware/GWVersitUnit.h"

#include <array>
#include <cmath>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitNoteXML.h"
#include "versit/VersitUnit.h"

namespace GWVersitUnit {

using namespace VersitTypes;

namespace {

// The option readers cut through here, so a position found by one is valid in the text another
// takes its value from. An option beyond the limit is not seen, and a value crossing it is
// shortened.
std::string_view CutOptions(std::string_view Type_) { return Type_.substr(0, kMaxOptionsLength); }

// The index of a letter is the numeric value of its TVersitStatus, in both directions. Reordering
// this table or the enum on its own would change the meaning of stored rows.
constexpr std::array<const char*, 12> StatusLetters = {"N", "T", "C", "Q", "B", "M", "I", "F", "L", "A", "D", "E"};

}  // namespace

// ---- Options -------------------------------------------------------------------------

int VersitCheckParamType(std::string_view Type_, std::string_view Param) {
  const std::string_view Options = CutOptions(Type_);
  if (Options.empty() || Param.empty()) return 0;
  const AnsiString Upper = rtl::UpperCase(Options);
  // This is a plain substring search, so the ";" and "=" that callers put into Param are what tie
  // a match to an option name. One is added to the index because 0 means absent.
  const size_t Pos = Upper.find(rtl::UpperCase(Param));
  return Pos == AnsiString::npos ? 0 : static_cast<int>(Pos) + 1;
}

// The position comes from the upper-cased copy but the value is cut from the original text, which
// keeps its case; this relies on upper-casing not changing the length. For "sif;SETUID=Ab;VERIFY"
// and ";SETUID=", P is 4, Start 11 and End 13, giving "Ab".
AnsiString GetParamTypeValue(std::string_view Type_, std::string_view Param, bool bURLDecode) {
  const int P = VersitCheckParamType(Type_, Param);
  if (P == 0) return {};
  const std::string_view Options = CutOptions(Type_);
  const size_t Start = static_cast<size_t>(P - 1) + Param.size();
  if (Start >= Options.size()) return {};
  const size_t End = Options.find(';', Start);
  AnsiString Value(Options.substr(Start, End == std::string_view::npos ? std::string_view::npos : End - Start));
  // Decoding comes after the cut at ";", so a value can carry a semicolon written as %3B.
  if (bURLDecode && !Value.empty()) Value = MimeUnit::URLDecode(Value);
  return Value;
}

bool CheckVERIFY(std::string_view Type_) { return VersitCheckParamType(Type_, ";VERIFY") > 0; }

VersitConvertType GetVersitParamType(std::string_view Type_, int32_t& FP, std::string_view Item) {
  FP = 0;
  const std::string_view Options = CutOptions(Type_);
  if (Options.empty()) {
    // Only a text that begins with an element can be XML: the reader below
    // finds no element in any other (and a card is not copied for it).
    if (Item.empty() || Item[0] != '<') return vctVersit;
    AnsiString Copy(Item), Tag;
    VersitConvertUnit::ParseXML(Copy, Tag, false);
    // The item element by its local name: a client that writes the
    // ActiveSync prefix ("airsync:ApplicationData") still sends ActiveSync
    // fields, which the SIF reader would not find.
    const size_t Colon = Tag.find(':');
    if ((Colon == AnsiString::npos ? Tag : Tag.substr(Colon + 1)) == "ApplicationData") return vctEAS;
    return Tag.empty() ? vctVersit : vctSIF;
  }
  // Options that start with ";" give an empty kind here and end as vctVersit; Item is examined
  // only when there are no options. "eas=2;VERIFY" gives the kind "eas" and FP 2.
  AnsiString Kind = rtl::LowerCase(rtl::Trim(Options.substr(0, Options.find(';'))));
  const size_t Eq = Kind.find('=');
  if (Eq != AnsiString::npos) {
    FP = rtl::StrToIntDef(rtl::Trim(Kind.substr(Eq + 1)), 0);
    Kind = rtl::Trim(Kind.substr(0, Eq));
  }
  if (Kind == "eas") return vctEAS;
  if (Kind == "xml") return vctXML;
  if (Kind == "ldif") return vctLDIF;
  if (Kind == "text/plain") return vctTextPlain;
  // The "application/" prefix takes in any such content type, so a new one with a reader of its
  // own must be tested before this line.
  if (Kind == "sif" || Kind.find("s4j") != AnsiString::npos || Kind == "application/vnd.omads-file+xml" ||
      Kind.rfind("application/", 0) == 0)
    return vctSIF;
  return vctVersit;
}

// ---- Letters ---------------------------------------------------------------------------

AnsiString SetVersitClass(TVersitClass Class_) {
  switch (Class_) {
    case vcPrivate: return CalendarCore::SharePrivate;
    case vcConfidential: return CalendarCore::ShareConfidential;
    default: return CalendarCore::SharePublic;
  }
}

TVersitClass GetVersitClass(std::string_view Letter) {
  if (Letter == CalendarCore::ShareConfidential) return vcConfidential;
  if (Letter == CalendarCore::SharePrivate) return vcPrivate;
  return vcPublic;
}

AnsiString GWSetTimeFormat(TvTimeFormat Format) {
  switch (Format) {
    case tfFloating: return CalendarCore::EventTimeFormatFloating;
    case tfTZ: return CalendarCore::EventTimeFormatTZ;
    // UTC shares the local letter with any remaining format, and GWGetTimeFormat reads that letter
    // back as tfUTC.
    default: return CalendarCore::EventTimeFormatLocal;
  }
}

TvTimeFormat GWGetTimeFormat(std::string_view Letter) {
  if (Letter == CalendarCore::EventTimeFormatFloating) return tfFloating;
  if (Letter == CalendarCore::EventTimeFormatTZ) return tfTZ;
  return tfUTC;
}

AnsiString GWSetStatus(TVersitStatus Status) {
  const size_t I = static_cast<size_t>(Status);
  // A status outside the table is written as "N" instead of reading past the array.
  return I < StatusLetters.size() ? StatusLetters[I] : StatusLetters[0];
}

TVersitStatus GWGetStatus(std::string_view Letter) {
  for (size_t I = 0; I < StatusLetters.size(); ++I)
    if (Letter == StatusLetters[I]) return static_cast<TVersitStatus>(I);
  return vsNone;
}

AnsiString GWGetRole(std::string_view Letter) {
  if (Letter == CalendarCore::RoleOrganizer) return "CHAIR";
  if (Letter == CalendarCore::RoleRequired) return "REQ-PARTICIPANT";
  if (Letter == CalendarCore::RoleOptional) return "OPT-PARTICIPANT";
  if (Letter == CalendarCore::RoleResource) return "NON-PARTICIPANT";
  return {};
}

// An unknown class leaves Type_ alone, so the caller must have set it beforehand.
void SetObjTypeFromEvnClassType(TVersitCalendarType& Type_, std::string_view EvnClass) {
  if (EvnClass == CalendarCore::EventClassEvent)
    Type_ = vctEvent;
  else if (EvnClass == CalendarCore::EventClassTask)
    Type_ = vctToDo;
  else if (EvnClass == CalendarCore::EventClassJournal)
    Type_ = vctJournal;
}

int32_t GetEventVersitFlagsCore(VersitUnit::TXVersitParser& Obj, TVersitTransp Transp) {
  const bool Transparent = Transp == vtTRANSPARENT;
  AnsiString Value;
  bool Found = false;
  // The name order is the priority: an intended status found in either X or the items wins, and
  // the busy status is then not looked at.
  for (const char* Name : {"X-MICROSOFT-CDO-INTENDEDSTATUS", "X-MICROSOFT-CDO-BUSYSTATUS"}) {
    const int I = Obj.FindX(Name);
    if (I >= 0) {
      Value = Obj.X[static_cast<size_t>(I)].Value;
      Found = true;
      break;
    }
    if (TVersitItem* Item = Obj.FindItem(Name)) {
      Value = Item->Value;
      Found = true;
      break;
    }
  }
  if (!Found) return Transparent ? 4 : 0;
  const AnsiString V = rtl::LowerCase(rtl::Trim(Value));
  int32_t Result = 0;
  if (V == "free")
    Result = 4;
  else if (V == "tentative")
    Result = 8;
  else if (V == "oof")
    Result = 16;
  // A transparent object with an explicit TRANSP item counts as free even if the property said
  // "tentative" or "oof". Without that item, the property's own result stands.
  if (Obj.FindItem("TRANSP") && Transparent) Result = 4;
  return Result;
}

bool SkipXAttribute(std::string_view Name) {
  static constexpr std::array<std::string_view, 15> Names = {
      "X-SERVER-UID",      "X-OUTLOOK-TYPE", "X-OUTLOOK-COMPANIES", "X-MICROSOFT-CDO-BUSYSTATUS",
      "X-MICROSOFT-CDO-INTENDEDSTATUS", "X-WAB-GENDER", "X-MS-MANAGER", "X-MS-ASSISTANT", "X-MS-SPOUSE",
      "X-KIND", "X-MEMBER", "X-ALT-DESC", "X-ALT-NOTE", "X-SERVER-DECLINEREASON", "X-ZANDREL-MEETING"};
  // The comparison is case-sensitive, so a name in other case is not skipped.
  for (std::string_view N : Names)
    if (N == Name) return true;
  return false;
}

void ProcessServerUID(AnsiString& ID, std::string_view UID, TVersitAttributeList& X) {
  // The old ID must be saved before the next line overwrites it.
  AddXAttribute(X, "X-SERVER-UID", ID, "", "", veNone);
  ID = AnsiString(UID);
}

// ---- Dates ---------------------------------------------------------------------------

double GetUnixTime(uint32_t UnixTime) { return UnixTime == 0 ? 0 : SystemUnit::UnixTimeToDateTime(UnixTime); }

uint32_t SetUnixTime(double DateTime) { return DateTime == 0 ? 0 : SystemUnit::DateTimeToUnixTime(DateTime); }

double GetDateTime(int32_t JulianDay, int32_t Minutes) {
  const double Date = SystemUnit::JDToGregorian(JulianDay);
  // The negative sign carries "date only" through a single number, and SetDateTime turns it back
  // into -1 minutes. With 810 minutes the result is the date plus 0.5625, which is 13:30.
  if (Minutes < 0) return -Date;
  return Date + Minutes / 1440.0;
}

void SetDateTime(double DateTime, int32_t& JulianDay, int32_t& Minutes) {
  Minutes = -1;
  // The sign is only the date-only mark, so it is removed before the day is computed.
  JulianDay = SystemUnit::GregorianToJD(std::fabs(DateTime));
  if (DateTime >= 0) {
    int H = 0, M = 0, S = 0, MS = 0;
    rtl::DecodeTime(DateTime, H, M, S, MS);
    // Seconds are dropped: 13:30:45 gives 810.
    Minutes = H * 60 + M;
  }
}

// ---- Attendees -------------------------------------------------------------------------

void GWGetAttendees(std::string_view GroupSessionID, std::string_view EventID, std::vector<TvAttendee>& Attendees) {
  AnsiString Result = GWAPIUnit::GetEventContacts(GroupSessionID, EventID);
  if (Result.empty()) return;
  CalendarCore::TResultFields Fields;
  // Fields maps column names to places in a row, so it must be filled before the loop. From here
  // on, each non-blank line left in Result becomes an attendee.
  if (!CalendarCore::GetResultFieldsResultLines(Result, Fields, false)) return;
  size_t Pos = 0;
  while (Pos < Result.size()) {
    size_t LF = Result.find('\n', Pos);
    // A last line without a line feed is still read; Pos then passes the end and stops the loop.
    if (LF == AnsiString::npos) LF = Result.size();
    const AnsiString Line = rtl::Trim(Result.substr(Pos, LF - Pos));
    Pos = LF + 1;
    if (Line.empty()) continue;
    TvAttendee A;
    A.Value = rtl::LowerCase(CalendarCore::GetFieldResult(Line, "CntEmail", Fields));
    A.Name = CalendarCore::GetFieldResult(Line, "CntContactName", Fields);
    A.ID = CalendarCore::GetFieldResult(Line, "CNT_ID", Fields);
    A.Role = GWGetRole(CalendarCore::GetFieldResult(Line, "CntRole", Fields));
    A.Status = GWGetStatus(CalendarCore::GetFieldResult(Line, "CntStatus", Fields));
    // An empty or non-numeric column counts as 0, meaning no reply is requested.
    A.RSVP = rtl::StrToIntDef(rtl::Trim(CalendarCore::GetFieldResult(Line, "CntRSVP", Fields)), 0) != 0;
    Attendees.push_back(std::move(A));
  }
}

}  // namespace GWVersitUnit
