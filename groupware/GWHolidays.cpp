// GWHolidays: see GWHolidays.h.

#include "groupware/GWHolidays.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWWeather.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWHelperUnit {
/// Drops the session's holiday selection and set (the session release hook).
void ReleaseHolidays(TGWSessionObject& Session);
}  // namespace GWHelperUnit

namespace CalendarServices {

// Stays null until a services object is put here. The session functions below return early or skip
// the release while it is null, and ImportHolidays skips its reload.
TCalendarServices* HolidayServices = nullptr;

namespace {

namespace fs = std::filesystem;

/// Legacy day files and "info.dat" larger than this are not read (left
/// where they are).
constexpr uintmax_t kMaxDayFileBytes = 4u << 20;
constexpr uintmax_t kMaxInfoFileBytes = 64u << 10;

// ImportType creates this account and ServicesSession later acts as it, so both must use the same
// name to reach the same folders.
constexpr char kServicesUser[] = "calendarservices";
constexpr char kServicesTitle[] = "Calendar Services";
// Section names of the legacy day files, in calendar order: the index plus one is the month
// number.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Text that is already valid UTF-8, plain ASCII included, passes unchanged; other text is taken as
// ANSI and converted.
std::string ToUTF8(std::string_view S) {
  return StringUnit::IsValidUTF8(S) ? std::string(S) : rtl::AnsiToUTF8(S);
}

// The range tests come first; TryEncodeDate then rejects days the month lacks, such as 30 February
// or 29 February 2023.
bool ValidDate(int32_t Y, int32_t M, int32_t D) {
  rtl::TDateTime T;
  return Y > 0 && Y < 10000 && M >= 1 && M <= 12 && D >= 1 && D <= 31 && rtl::TryEncodeDate(Y, M, D, T);
}

// Gives the eight-digit iCalendar date: 2024, 3, 5 becomes "20240305".
std::string DateText(int32_t Y, int32_t M, int32_t D) {
  char B[16];
  std::snprintf(B, sizeof B, "%04d%02d%02d", Y, M, D);
  return B;
}

/// Text escaped for an iCalendar property value.
std::string ICalText(std::string_view S) {
  std::string R;
  for (char C : S) {
    switch (C) {
      case '\\': R += "\\\\"; break;
      case ';': R += "\\;"; break;
      case ',': R += "\\,"; break;
      case '\n': R += "\\n"; break;
      // Dropping the carriage return turns a CRLF pair into a single escaped "\n".
      case '\r': break;
      default: R += C;
    }
  }
  return R;
}

// Converts a Julian day number to a calendar date. Y, M and D are written even when the result is
// false, so callers must test the result before using them.
bool DecodeJulian(int32_t Day, int32_t& Y, int32_t& M, int32_t& D) {
  double T = 0;
  CalendarCore::JDFullToDateTime(Day, -1, T);
  int Yi = 0, Mi = 0, Di = 0;
  rtl::DecodeDate(T, Yi, Mi, Di);
  Y = Yi, M = Mi, D = Di;
  // A day past the last date the calendar holds decodes as the zero date;
  // only a day that encodes back to itself is a date.
  return Mi >= 1 && Mi <= 12 && Di >= 1 && Di <= 31 && ValidDate(Yi, Mi, Di) &&
         SystemUnit::GregorianDayToJD(Yi, Mi, Di) == Day;
}

// A missing, oversized or unopenable file gives the same empty text as an empty file. A caller
// that has to tell these apart must check the file itself first, as ImportCalendar does for day
// files.
std::string ReadFileText(const fs::path& P, uintmax_t Limit = UINTMAX_MAX) {
  std::error_code EC;
  const uintmax_t Size = fs::file_size(P, EC);
  if (EC || Size > Limit) return {};
  std::ifstream In(P, std::ios::binary);
  if (!In) return {};
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

// Hashes random numbers, the clock and a running counter into an id for a holiday set.
// CheckOwnerHolidays compares these ids to learn whether a session still holds the current set.
uint32_t FreshSetID() {
  static std::atomic<uint32_t> Counter{0};
  std::random_device R;
  const std::string Name = std::to_string(R()) + "-" + std::to_string(R()) + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                           std::to_string(++Counter) + ".tmp";
  return CRC32Unit::CRC32(Name);
}

/// The value of Name in an "&"-separated name=value text.
std::string ParamValue(std::string_view Params, std::string_view Name) {
  size_t Pos = 0;
  // The first item with a matching name wins, ignoring case. In "a=1&cs=weather" the first item
  // ends at 3, so the search goes on at 4 and yields "weather" for "cs". After the last item Pos
  // is one past the size, which ends the loop.
  while (Pos <= Params.size()) {
    size_t End = Params.find('&', Pos);
    if (End == std::string_view::npos) End = Params.size();
    const std::string_view Item = Params.substr(Pos, End - Pos);
    const size_t Eq = Item.find('=');
    if (Eq != std::string_view::npos && rtl::SameText(Item.substr(0, Eq), Name))
      return MimeUnit::URLDecode(Item.substr(Eq + 1));
    Pos = End + 1;
  }
  return {};
}

/// A super-user session acting for the services user; empty on failure.
std::string ServicesSession() {
  using StructureUnit::MailServer;
  // The superuser logs in first and then switches to the services user. If the switch fails, the
  // session is closed here; otherwise the caller owns it and must call LogoutUser.
  const std::string SID =
      GWAPIUnit::LoginUser(MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View(), "", "", nullptr);
  if (SID.empty()) return {};
  if (!GWAPIUnit::SubstituteUser(SID, kServicesUser)) {
    GWAPIUnit::LogoutUser(SID);
    return {};
  }
  return SID;
}

/// Imports one iCalendar file into the calendar's folder (made anew).
bool ImportICalendarFile(const std::string& GID, const fs::path& File, const std::string& ID,
                         const std::string& Desc, const std::string& ShortDesc, THolidayType Type_) {
  // Read before the folder is deleted, so an unreadable or empty file leaves the existing calendar
  // in place.
  const std::string Text = ReadFileText(File);
  if (Text.empty()) return false;
  GWAPIUnit::DeleteFolder(GID, ID, 7);
  // Each value is URL-encoded so that an "&" or "=" in a description cannot split the list. The
  // "cs" entry inside FdrParam records the calendar type, which Init reads back with ParamValue.
  const std::string Params = "FdrDisplay=" + MimeUnit::URLEncode(ShortDesc) + "&FdrDesc=" +
                             MimeUnit::URLEncode(Desc) + "&FdrParam=" +
                             MimeUnit::URLEncode(std::string("cs=") + GetHolidayTypeStr(Type_));
  if (!GWAPIUnit::AddFolder(GID, ID, CalendarCore::EventClassEvent, Params)) return false;
  const std::string FID = GWAPIUnit::OpenFolder(GID, ID, false);
  if (FID.empty()) return false;
  const std::string R = GWAPIUnit::AddvCalendar(FID, Text, "", "");
  GWAPIUnit::CloseFolder(FID);
  // An empty reply or "0" counts as failure; a nonzero number or other text counts as success.
  return rtl::StrToIntDef(R, 0) != 0 || (!R.empty() && R != "0");
}

// Imports one calendar directory. Files ending in .ics are imported during the scan, while legacy
// .dat files are gathered, merged into one .ics file and imported at the end.
void ImportCalendar(const std::string& GID, const fs::path& Dir, const std::string& ID, const std::string& Desc,
                    const std::string& ShortDesc, THolidayType Type_) {
  // The id names one folder of the services group (and the calendar's
  // file): a path delimiter in it would reach into another folder.
  if (ID.empty() || ShortDesc.empty() || ID.find_first_of("\\/") != std::string::npos) return;
  // Runs before the directory scan, so a weather calendar whose processing fails keeps its present
  // folder.
  if (Type_ == thtWeather && !GWWeather::ProcessWeather(Dir.string(), ID, ShortDesc)) return;
  std::vector<TLegacyHoliday> Collected;
  std::vector<fs::path> Converted;
  try {
    for (const fs::directory_entry& E : fs::directory_iterator(Dir)) {
      const std::string Name = E.path().filename().string();
      if (Name.empty() || Name[0] == '.' || rtl::SameText(Name, "info.dat")) continue;
      const std::string Lower = rtl::LowerCase(Name);
      // A name that the path filter would alter is skipped rather than opened under a changed
      // name.
      if (CommandUnit::FilterSystemPath(Lower, '\0', "") != Lower) continue;
      const std::string Ext = rtl::LowerCase(E.path().extension().string());
      if (Type_ == thtHoliday && Ext == ".dat") {
        const int32_t Year = LegacyHolidayYear(Name);
        if (Year == 0) continue;
        std::error_code EC;
        // Checked here although ReadFileText has the same limit: its empty result would let an
        // oversized file into Converted, and the file could then be removed unread.
        if (fs::file_size(E.path(), EC) > kMaxDayFileBytes || EC) continue;
        std::vector<TLegacyHoliday> H = ParseLegacyHolidays(Year, ReadFileText(E.path(), kMaxDayFileBytes));
        Collected.insert(Collected.end(), H.begin(), H.end());
        Converted.push_back(E.path());
      } else if (Ext == ".ics") {
        ImportICalendarFile(GID, E.path(), ID, Desc, ShortDesc, Type_);
      }
    }
  } catch (const std::exception&) {
  }
  // With no holiday parsed, no calendar file is written and the day files stay where they are.
  if (Collected.empty()) return;
  const fs::path Out = Dir / (CalendarFileName(ID) + ".ics");
  {
    std::ofstream F(Out, std::ios::binary | std::ios::trunc);
    if (!F) return;
    F << LegacyHolidaysToICalendar(ID, Collected);
    // Flushing brings out a delayed write error, such as a full disk, while the day files still
    // exist. Returning here keeps them for another attempt.
    if (!F.flush()) return;
  }
  // The day files are removed once their calendar file is written.
  std::error_code EC;
  for (const fs::path& P : Converted) fs::remove(P, EC);
  ImportICalendarFile(GID, Out, ID, Desc, ShortDesc, Type_);
}

}  // namespace


// ---- Legacy day files ----------------------------------------------------------------------

int32_t LegacyHolidayYear(std::string_view FileName) {
  // The year is the part before the first dot: "2024.dat" gives 2024. Names with other characters
  // or more than four digits give 0, which ImportCalendar treats as not a day file.
  const std::string_view Y = FileName.substr(0, FileName.find('.'));
  if (Y.empty() || Y.size() > 4 || !std::all_of(Y.begin(), Y.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return 0;
  return static_cast<int32_t>(rtl::StrToIntDef(Y, 0));
}

// Reads lines such as "[Mar]" followed by "17.Name|H": the heading sets the month, then come the
// day, the text and an optional public mark. Lines without a dot or with an impossible date are
// skipped. Days before the first heading count as January.
std::vector<TLegacyHoliday> ParseLegacyHolidays(int32_t Year, std::string_view Text) {
  std::vector<TLegacyHoliday> R;
  int32_t Month = 1;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    const std::string Line = rtl::Trim(Text.substr(Pos, End - Pos));
    Pos = End + 1;
    if (Line.empty()) continue;
    if (Line[0] == '[') {
      const size_t Close = Line.find(']');
      // The length is Close - 1 because the text starts after the bracket: in "[Mar]" Close is 4,
      // which leaves three letters. Without a closing bracket the rest of the line is taken.
      const std::string Name = rtl::Trim(Line.substr(1, Close == std::string::npos ? std::string::npos : Close - 1));
      // Reset first, so a heading that matches no month name means January and not the previous
      // section's month.
      Month = 1;
      for (int I = 0; I < 12; ++I)
        if (rtl::SameText(Name, kMonths[I])) Month = I + 1;
      continue;
    }
    const size_t Dot = Line.find('.');
    if (Dot == std::string::npos) continue;
    const int64_t Day = rtl::StrToIntDef(rtl::Trim(Line.substr(0, Dot)), 0);
    // The range is tested on the 64-bit value before it is narrowed to 32 bits.
    if (Day < 1 || Day > 31 || !ValidDate(Year, Month, static_cast<int32_t>(Day))) continue;
    const size_t Bar = Line.find('|', Dot + 1);
    TLegacyHoliday H;
    H.Year = Year, H.Month = Month, H.Day = static_cast<int32_t>(Day);
    // The text lies between the dot and the bar: in "17.Name|H" they are at 2 and 7, so 7 - 2 - 1
    // = 4 characters are taken. Without a bar the text runs to the end of the line.
    H.Text = ToUTF8(rtl::Trim(Line.substr(Dot + 1, Bar == std::string::npos ? std::string::npos : Bar - Dot - 1)));
    // Without a bar, Public keeps the default it has in TLegacyHoliday.
    if (Bar != std::string::npos) H.Public = rtl::SameText(rtl::Trim(Line.substr(Bar + 1)), "H");
    R.push_back(std::move(H));
  }
  return R;
}

// Builds one all-day event per holiday, with the CRLF line ends iCalendar requires. An empty list
// gives empty text rather than an empty calendar.
std::string LegacyHolidaysToICalendar(std::string_view CalendarID, const std::vector<TLegacyHoliday>& Holidays) {
  if (Holidays.empty()) return {};
  std::string R = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Calendar Services//Holidays//EN\r\n";
  for (const TLegacyHoliday& H : Holidays) {
    int32_t NY = 0, NM = 0, ND = 0;
    // DTEND is exclusive in iCalendar, so a one-day holiday ends on the next day: 31 December 2024
    // gets 20250101. A holiday whose next day cannot be decoded, such as 31 December 9999, is left
    // out.
    if (!DecodeJulian(SystemUnit::GregorianDayToJD(H.Year, H.Month, H.Day) + 1, NY, NM, ND)) continue;
    const std::string Date = DateText(H.Year, H.Month, H.Day);
    R += "BEGIN:VEVENT\r\n";
    // The UID comes from the calendar id and date alone, so converting the same day again gives
    // the same UID: calendar "de" on 1 May 2024 becomes "H_de_20240501".
    R += "UID:" + ICalText("H_" + std::string(CalendarID) + "_" + Date) + "\r\n";
    R += "SUMMARY:" + ICalText(H.Text) + "\r\n";
    if (H.Public) R += std::string("CATEGORIES:") + CalendarCore::PublicHoliday + "\r\n";
    // LOCATION carries a type mark here instead of a place.
    R += std::string("LOCATION:") + (H.Public ? "type=public" : "type=holiday") + "\r\n";
    R += "DTSTART;VALUE=DATE:" + Date + "\r\n";
    R += "DTEND;VALUE=DATE:" + DateText(NY, NM, ND) + "\r\n";
    R += "END:VEVENT\r\n";
  }
  R += "END:VCALENDAR\r\n";
  return R;
}

std::string CalendarFileName(std::string_view CalendarID) {
  return CommandUnit::FilterSystemPath(rtl::LowerCase(CalendarID), '\0', "/\\:");
}

// Unknown text falls back to the holiday type. BlankAll decides whether blank text means all
// types; Init passes false, so a folder without a "cs" entry counts as a holiday calendar.
THolidayType GetHolidayType(std::string_view Text, bool BlankAll) {
  const std::string T = rtl::Trim(Text);
  if (rtl::SameText(T, "all") || (T.empty() && BlankAll)) return thtAll;
  if (rtl::SameText(T, "weather")) return thtWeather;
  return thtHoliday;
}

// These words are stored in the folder parameters, so they must stay the ones GetHolidayType
// recognises.
const char* GetHolidayTypeStr(THolidayType Type_) {
  switch (Type_) {
    case thtWeather: return "weather";
    case thtAll: return "all";
    default: return "holiday";
  }
}

// ---- Structures ----------------------------------------------------------------------------

void AddHolidayDays(THolidayYear& Year, int32_t StartDate, int32_t EndDate, const THolidayDay& Day) {
  // EndDate is exclusive: start 100 and end 103 give Extra 2 and the days 100, 101 and 102. An end
  // equal to the start adds nothing. The cap limits one event to 301 days.
  const int32_t Extra = std::min(EndDate - StartDate - 1, 300);
  for (int32_t D = StartDate; D <= StartDate + Extra; ++D) {
    int32_t Y = 0, M = 0, MD = 0;
    // Days outside the table's year belong to the table of their own year.
    if (!DecodeJulian(D, Y, M, MD) || Y != Year.Year) continue;
    // The table counts months and days from zero; DecodeJulian has already confirmed a month of 1
    // to 12 and a day of 1 to 31.
    Year.Month[M - 1][MD - 1].push_back(Day);
  }
}

void ClearTHolidayDays(THolidayDays& Days) {
  for (auto& D : Days) D.clear();
}

void FreePHolidayYear(THolidayYear*& Year) {
  delete Year;
  Year = nullptr;
}

void FreePHoliday(THoliday*& Holiday) {
  if (!Holiday) return;
  for (THolidayYear*& Y : Holiday->Year) FreePHolidayYear(Y);
  delete Holiday;
  Holiday = nullptr;
}

// A set owns its holidays, and each holiday owns its year tables. Session selections hold plain
// pointers into the set, so it must not be freed while a session still uses it.
void FreeHolidays(THolidays*& Holidays) {
  if (!Holidays) return;
  for (THoliday*& H : Holidays->List) FreePHoliday(H);
  delete Holidays;
  Holidays = nullptr;
}

// ---- The services --------------------------------------------------------------------------

TCalendarServices::TCalendarServices() { GWHelperUnit::ReleaseSessionHolidays = GWHelperUnit::ReleaseHolidays; }

// Frees just the current set; a replaced set that sessions still hold is freed by the Release that
// drops its last reference.
TCalendarServices::~TCalendarServices() { FreeHolidays(HolidaysList); }

THolidays* TCalendarServices::NewHolidays() {
  // Init calls this while it already holds CS, so the lock has to be re-entrant.
  rtl::TCriticalSectionScope Lock(CS);
  auto* H = new THolidays;
  H->ID = FreshSetID();
  H->Self = H;
  return H;
}

// Builds a new set from the services user's folders and swaps it in, holding CS throughout, so
// Acquire and Release wait meanwhile. If the login fails the new set is empty; if an exception
// ends the build, the old set stays.
void TCalendarServices::Init(bool Force) {
  if (HolidaysLoaded && !Force) return;
  CS.Acquire();
  HolidaysLoaded = true;
  THolidays* New = NewHolidays();
  std::string SID;
  try {
    SID = ServicesSession();
    if (!SID.empty()) {
      const std::string GID = GWAPIUnit::OpenGroup(SID, "*", "", 0);
      const std::string List = GID.empty() ? std::string() : GWAPIUnit::GetFolderList(GID, "FdrDisplay,FdrDesc,FdrParam", 0);
      CalendarCore::TResultFields Fields;
      std::string Text = List;
      if (!List.empty() && CalendarCore::GetResultFieldsResultLines(Text, Fields, false)) {
        for (const std::string& Line : CalendarCore::ResultValueLines(Text)) {
          // Caught per line, so one bad folder entry does not lose the others.
          try {
            if (CalendarCore::GetFieldResult(Line, "FdrType", Fields) != CalendarCore::EventClassEvent) continue;
            const std::string Display = CalendarCore::GetFieldResult(Line, "FdrDisplay", Fields);
            if (Display.empty()) continue;
            auto* H = new THoliday;
            H->ID = CalendarCore::GetFieldResult(Line, "FDR_ID", Fields);
            H->ShortDesc = Display;
            H->Desc = CalendarCore::GetFieldResult(Line, "FdrDesc", Fields);
            H->Type_ = GetHolidayType(ParamValue(CalendarCore::GetFieldResult(Line, "FdrParam", Fields), "cs"), false);
            New->List.push_back(H);
          } catch (const std::exception&) {
          }
        }
      }
    }
    // A set still held by sessions is not freed here. It merely stops being the current one, and
    // Release frees it later.
    if (HolidaysList && HolidaysList->RefCount == 0) FreeHolidays(HolidaysList);
    HolidaysList = New;
    // Ownership has passed to HolidaysList; without this the cleanup below would free the live
    // set.
    New = nullptr;
  } catch (...) {
  }
  if (New) FreeHolidays(New);
  if (!SID.empty()) GWAPIUnit::LogoutUser(SID);
  CS.Release();
}

// The id must match exactly, including case. The result belongs to the set and is valid only as
// long as the set is.
THoliday* TCalendarServices::GetHolidays(THolidays* Holidays, std::string_view ID) {
  if (!Holidays) return nullptr;
  for (THoliday* H : Holidays->List)
    if (H && H->ID == ID) return H;
  return nullptr;
}

// Year tables are made on first request. The empty table is listed under the lock, so a later
// request for that year finds it instead of adding another. Loading follows after the lock is
// released, so the login and query do not block other users of CS.
THolidayYear* TCalendarServices::GetHolidayYearIndex(int32_t Year, THoliday* Holiday) {
  if (!Holiday) return nullptr;
  THolidayYear* Made = nullptr;
  {
    rtl::TCriticalSectionScope Lock(CS);
    for (THolidayYear* Y : Holiday->Year)
      if (Y && Y->Year == Year) return Y;
    Made = new THolidayYear;
    Made->Year = Year;
    Holiday->Year.push_back(Made);
  }
  LoadHolidayYear(Holiday, Made);
  return Made;
}

void TCalendarServices::LoadHolidayYear(THoliday* Holiday, THolidayYear* Year) {
  // Limits the year to 1 through 9999 before it is turned into day numbers.
  if (!Holiday || !Year || !ValidDate(Year->Year, 1, 1)) return;
  const int32_t First = SystemUnit::GregorianDayToJD(Year->Year, 1, 1);
  const int32_t Last = SystemUnit::GregorianDayToJD(Year->Year, 12, 31);
  std::string Result;
  const std::string SID = ServicesSession();
  if (SID.empty()) return;
  try {
    const std::string GID = GWAPIUnit::OpenGroup(SID, "*", "", 0);
    const std::string FID = GID.empty() ? std::string() : GWAPIUnit::OpenFolder(GID, Holiday->ID, false);
    if (!FID.empty())
      Result = GWAPIUnit::GetAllIntervalEvents(FID, std::to_string(First) + "-" + std::to_string(Last), "",
                                               "evntype,evntitle,evnlocation");
  } catch (...) {
  }
  // Outside the try block, so the session is also closed after a failed query.
  GWAPIUnit::LogoutUser(SID);
  CalendarCore::TResultFields Fields;
  std::string Text = Result;
  if (Result.empty() || !CalendarCore::GetResultFieldsResultLines(Text, Fields, false)) return;
  // Taken only now that the server calls are done; it guards the table while days are added.
  rtl::TCriticalSectionScope Lock(CS);
  for (const std::string& Line : CalendarCore::ResultValueLines(Text)) {
    try {
      const int64_t Start = rtl::StrToIntDef(CalendarCore::GetFieldResult(Line, "evnstartdate", Fields), 0);
      const int64_t End = rtl::StrToIntDef(CalendarCore::GetFieldResult(Line, "evnenddate", Fields), 0);
      // The end is exclusive, so an event ending on 1 January belongs wholly to the year before.
      // One from 30 December to 3 January passes, and AddHolidayDays then keeps just 1 and 2
      // January for the new year.
      if (Start <= 0 || Start > Last || End <= First) continue;
      THolidayDay Day{CalendarCore::GetFieldResult(Line, "evntitle", Fields),
                      CalendarCore::GetFieldResult(Line, "evntype", Fields),
                      CalendarCore::GetFieldResult(Line, "evnlocation", Fields)};
      AddHolidayDays(*Year, static_cast<int32_t>(Start), static_cast<int32_t>(End), Day);
    } catch (const std::exception&) {
    }
  }
}

void TCalendarServices::ImportType(THolidayType Type_) {
  // Does not use ServicesSession, because the services user may not exist yet and must be created
  // before the switch to it.
  const std::string SID = [] {
    using StructureUnit::MailServer;
    return GWAPIUnit::LoginUser(MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View(), "", "", nullptr);
  }();
  if (SID.empty()) return;
  try {
    GWAPIUnit::CreateUser(SID, kServicesUser, 0);
    if (GWAPIUnit::SubstituteUser(SID, kServicesUser)) {
      if (GWHelperUnit::TGWSessionObject* S = GWHelperUnit::GetGWSessionObject(SID, true)) S->Flags = 7;
      std::string Groups = GWAPIUnit::GetGroupList(SID, "");
      CalendarCore::TResultFields Fields;
      if (CalendarCore::GetResultFieldsResultLines(Groups, Fields, false)) {
        const std::vector<std::string> Lines = CalendarCore::ResultValueLines(Groups);
        // Looks at the first group only. If it is not yet global, its id is passed to AddGroup
        // together with the title and the global mark.
        if (!Lines.empty() && CalendarCore::GetFieldResult(Lines[0], "GrpGlobal", Fields) != "1")
          GWAPIUnit::AddGroup(SID,
                              "GrpTitle=" + MimeUnit::URLEncode(kServicesTitle) + "&GrpGlobal=1&",
                              CalendarCore::GetFieldResult(Lines[0], "GRP_ID", Fields));
      }
      const std::string GID = GWAPIUnit::OpenGroup(SID, "*", "", 0);
      if (!GID.empty()) {
        const fs::path Root = fs::path(std::string(CalendarCore::FullCalendarPath)) /
                              (Type_ == thtWeather ? "weather" : "holidays");
        std::error_code EC;
        std::vector<fs::path> Dirs;
        // The error-code forms make a missing or unreadable root end the loop instead of throwing.
        for (fs::directory_iterator It(Root, EC), End; !EC && It != End; It.increment(EC)) {
          const std::string Name = It->path().filename().string();
          if (Name.empty() || Name[0] == '.' || !It->is_directory(EC)) continue;
          Dirs.push_back(It->path());
        }
        // Directory order is unspecified, so sorting gives the same import order on each run.
        std::sort(Dirs.begin(), Dirs.end());
        for (const fs::path& Dir : Dirs) {
          const std::string Info = ToUTF8(ReadFileText(Dir / "info.dat", kMaxInfoFileBytes));
          if (Info.empty()) continue;
          std::vector<std::string> L;
          size_t Pos = 0;
          // The first three lines of "info.dat" are the id, the description and the short name.
          // Missing lines are padded with empty text below, and ImportCalendar rejects an empty id
          // or short name.
          while (Pos <= Info.size() && L.size() < 3) {
            size_t E = Info.find('\n', Pos);
            if (E == std::string::npos) E = Info.size();
            L.push_back(rtl::Trim(std::string_view(Info).substr(Pos, E - Pos)));
            Pos = E + 1;
          }
          L.resize(3);
          ImportCalendar(GID, Dir, L[0], L[1], L[2], Type_);
        }
        GWAPIUnit::DeleteFolder(GID, "Korea", 5);
      }
    }
  } catch (...) {
  }
  GWAPIUnit::LogoutUser(SID);
}

// Importing all types runs the two imports in turn, and each reloads the list when it finishes.
void TCalendarServices::ImportHolidays(THolidayType Type_) {
  if (Type_ == thtAll) {
    ImportHolidays(thtHoliday);
    ImportHolidays(thtWeather);
    return;
  }
  ImportType(Type_);
  // The reload must be forced, since Init otherwise returns once a list has been loaded. The new
  // set has a new id, which makes CheckOwnerHolidays refresh the sessions.
  if (HolidayServices) HolidayServices->Init(true);
}

// Adds a reference that the caller must give back through Release. The result is null when no set
// is loaded.
THolidays* TCalendarServices::Acquire() {
  rtl::TCriticalSectionScope Lock(CS);
  if (HolidaysList) ++HolidaysList->RefCount;
  return HolidaysList;
}

void TCalendarServices::Release(THolidays*& Holidays) {
  if (!Holidays) return;
  rtl::TCriticalSectionScope Lock(CS);
  if (Holidays->RefCount > 0) --Holidays->RefCount;
  // The current set stays alive with no references, ready for the next Acquire; only a replaced
  // set is freed. The caller's pointer is cleared either way.
  if (Holidays->RefCount == 0 && Holidays != HolidaysList &&
      (!HolidaysList || Holidays->ID != HolidaysList->ID))
    FreeHolidays(Holidays);
  Holidays = nullptr;
}

uint32_t TCalendarServices::HolidaysID() {
  rtl::TCriticalSectionScope Lock(CS);
  return HolidaysList ? HolidaysList->ID : 0;
}

}  // namespace CalendarServices

namespace GWHelperUnit {

void ReleaseHolidays(TGWSessionObject& Session) {
  // The selection goes first because its entries point into the set, which the Release below may
  // free.
  delete Session.Holidays;
  Session.Holidays = nullptr;
  auto* Set = dynamic_cast<CalendarServices::THolidays*>(Session.HolidaysP);
  Session.HolidaysP = nullptr;
  if (Set && CalendarServices::HolidayServices) CalendarServices::HolidayServices->Release(Set);
}

void GetOwnerHolidays(TGWSessionObject& Session) {
  using namespace CalendarServices;
  if (!HolidayServices) return;
  ReleaseHolidays(Session);
  THolidays* Set = HolidayServices->Acquire();
  // Stored before the query, so ReleaseHolidays can give the reference back even if reading the
  // selection fails.
  Session.HolidaysP = Set;
  auto* Selected = new TOwnerHolidays;
  Session.Holidays = Selected;
  if (!Set) return;
  const std::string SQL = "SELECT HolHolidayID, HolSelected FROM OwnerHolidays WHERE HOLOWN_ID = '" +
                          DBTypes::FormatDBString(Session.OwnerID, CalendarDB::CalendarDBDetails) + "'";
  CommandUnit::TDBLockGuard Guard;
  // Declared outside the try block so that the query is closed after an exception too.
  DBInterface::TDBQuery* Q = nullptr;
  try {
    Q = CalendarDB::DBGetQuery();
    if (Q) {
      Q->SetSQL(SQL);
      Q->Open();
      while (!Q->Eof()) {
        // Rows not marked 1 are skipped, and so are selected ids that the current set no longer
        // contains.
        if (rtl::StrToIntDef(rtl::Trim(Q->FieldUTF8ByName("HolSelected")), 0) == 1)
          if (THoliday* H = TCalendarServices::GetHolidays(Set, rtl::Trim(Q->FieldUTF8ByName("HolHolidayID"))))
            Selected->List.push_back(H);
        Q->Next();
      }
    }
  } catch (const std::exception& E) {
    CalendarDB::WriteError(E.what(), SQL);
  } catch (...) {
  }
  if (Q) CalendarDB::DBCloseQuery(Q);
}

void CheckOwnerHolidays(TGWSessionObject& Session) {
  using namespace CalendarServices;
  if (Session.Email.empty() || !HolidayServices) return;
  auto* Set = dynamic_cast<THolidays*>(Session.HolidaysP);
  // A session without a set, or with one whose id differs from the current set's, reads its
  // selection again. This is how a reload by Init reaches open sessions.
  if (!Set || Set->ID != HolidayServices->HolidaysID()) GetOwnerHolidays(Session);
}

}  // namespace GWHelperUnit
