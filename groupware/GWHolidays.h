#pragma once
// GWHolidays: public-holiday and weather calendars offered to every user.
//
// The calendars are event folders of the system groupware user
// "calendarservices" (group "Calendar Services", global). They are imported
// from the folders "holidays/" and "weather/" under the calendar data folder
// (`CalendarCore::FullCalendarPath`): one subfolder per calendar with its
// "info.dat" (id, description, short description) and ".ics" files, or, for
// holidays, legacy ".dat" day files that are converted into one ".ics" file.
//
// The holiday services keep one in-memory holiday set at a time (the list
// of calendars); sessions hold the set through a reference count, so a set
// stays usable for them while a newer one is loaded. Day tables per year are
// loaded on demand from the calendar's folder.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Classes.h"
#include "platform/rtl/SyncObjs.h"

namespace GWHelperUnit {
class TGWSessionObject;
}

namespace CalendarServices {

enum THolidayType : uint8_t { thtHoliday = 0, thtWeather = 1, thtAll = 2 };

/// One holiday of a day.
struct THolidayDay {
  std::string Value, Category, Location;
};
/// The holidays of each day of a month (index 0 = day 1).
using THolidayDays = std::vector<THolidayDay>[31];

/// The day table of one year of a calendar (Month[0] = January).
struct THolidayYear {
  int32_t Year = 0;
  THolidayDays Month[12];
};

/// One holiday calendar (an event folder of "calendarservices").
struct THoliday {
  std::string ID, Desc, ShortDesc;
  THolidayType Type_ = thtHoliday;
  std::vector<THolidayYear*> Year;
};

/// A holiday set; a session holds it as its `HolidaysP`.
struct THolidays : rtl::TObject {
  uint32_t ID = 0;
  THolidays* Self = nullptr;
  int32_t RefCount = 0;
  std::vector<THoliday*> List;
};

/// The calendars a session's owner selected; a session holds it as its
/// `Holidays`. The calendars belong to the session's holiday set.
struct TOwnerHolidays : rtl::TObject {
  std::vector<THoliday*> List;
};

/// One object converted from a legacy day file.
struct TLegacyHoliday {
  int32_t Year = 0, Month = 0, Day = 0;
  std::string Text;
  bool Public = false;
};

/// Reads a legacy day file of the year Year (the file's lines, LF-separated):
/// "[Mon]" lines select a month ("Jan".."Dec", any case; anything else
/// January), other non-empty lines are "day.text|flag". Lines whose day is
/// not a date of the year and month are skipped. Text that is not UTF-8 is
/// read as Windows-1252.
std::vector<TLegacyHoliday> ParseLegacyHolidays(int32_t Year, std::string_view Text);
/// The year of a legacy day file's name (the text before its first "."), or
/// 0 when it is no number.
int32_t LegacyHolidayYear(std::string_view FileName);
/// The holidays as iCalendar text with one all-day event each (UID
/// "H_" + CalendarID + "_" + yyyymmdd); empty when there is none.
std::string LegacyHolidaysToICalendar(std::string_view CalendarID, const std::vector<TLegacyHoliday>& Holidays);
/// The calendar id as a file name: lower-cased, characters not allowed in
/// file names removed.
std::string CalendarFileName(std::string_view CalendarID);

THolidayType GetHolidayType(std::string_view Text, bool BlankAll);
const char* GetHolidayTypeStr(THolidayType Type_);

/// Files the days of one event row (Julian days StartDate to EndDate, end
/// exclusive, at most 301 days) that fall in the table's year into it by
/// month and day.
void AddHolidayDays(THolidayYear& Year, int32_t StartDate, int32_t EndDate, const THolidayDay& Day);

void ClearTHolidayDays(THolidayDays& Days);
void FreePHolidayYear(THolidayYear*& Year);
void FreePHoliday(THoliday*& Holiday);
void FreeHolidays(THolidays*& Holidays);

/// The holiday services (one per process, `HolidayServices`).
class TCalendarServices : public rtl::TObject {
 public:
  TCalendarServices();
  ~TCalendarServices() override;
  TCalendarServices(const TCalendarServices&) = delete;
  TCalendarServices& operator=(const TCalendarServices&) = delete;

  /// (Re)loads the holiday set from the folders unless loaded and not Force.
  void Init(bool Force);
  /// A new empty set with a fresh id and no holder.
  THolidays* NewHolidays();
  /// The set's calendar of that id, or nullptr.
  static THoliday* GetHolidays(THolidays* Holidays, std::string_view ID);
  /// The calendar's table of Year, made and loaded on first use; nullptr
  /// for a nil calendar.
  THolidayYear* GetHolidayYearIndex(int32_t Year, THoliday* Holiday);
  /// Fills the year table from the calendar's folder.
  void LoadHolidayYear(THoliday* Holiday, THolidayYear* Year);
  /// Imports the calendars of the type (both for `thtAll`), then reloads.
  void ImportHolidays(THolidayType Type_);
  /// The current set with its reference count raised (nullptr when none).
  THolidays* Acquire();
  /// Lowers the set's reference count; frees it when unheld and no longer
  /// current; clears Holidays.
  void Release(THolidays*& Holidays);
  /// Id of the current set (0 when none).
  uint32_t HolidaysID();

  rtl::TCriticalSection CS;
  bool HolidaysLoaded = false;
  THolidays* HolidaysList = nullptr;

 private:
  void ImportType(THolidayType Type_);
};

/// The process's holiday services; nullptr when no holidays are offered.
extern TCalendarServices* HolidayServices;

}  // namespace CalendarServices

namespace GWHelperUnit {
/// Makes sure the session holds the current holiday set and its owner's
/// selection.
void CheckOwnerHolidays(TGWSessionObject& Session);
/// Reloads the session's holiday set and its owner's selection.
void GetOwnerHolidays(TGWSessionObject& Session);
}  // namespace GWHelperUnit
