// Group reminders: the reminders of a group due inside a time window, turned
// into reminder objects for the engine's reminder list, and their refresh
// after an event changed (see GWHelperUnit.h).

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWTimeZones.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitTypes.h"

namespace GWHelperUnit {

// Collects the reminders of one group that fire inside a time window and adds an object for each
// to a reminder list. `ProcessGroupReminders` makes two passes, first over the event occurrences
// of a widened interval and then over reminders stored with an absolute time. Both result tables
// go through `ProcessGroupRemindersInternal`, which works out the firing moment, filters it and
// fills the object. The passes share one key set, so an absolute reminder found by both is added
// once. `UpdateReminder` removes an event's entries and then rescans the current day. Exceptions
// in a scan are swallowed, so a failed scan simply adds fewer reminders.
AnsiString SQLRmnTimeReminders =
    "Select EVN_ID, EVNRCR_ID, EvnStartDate, EvnStartTime, EvnEndDate, EvnEndTime%s From Event Inner Join "
    "EventReminder On RMNEVN_ID = EVN_ID Where EVNGRP_ID = '%s' And RmnTime >= %s And RmnTime < %s %s";

namespace {

/// Columns the scan reads besides the interval list's own.
constexpr std::string_view kReminderColumns =
    "EvnClass,EvnTimeFormat,EvnStatus,EvnType,EvnFolder,EvnLocation,EvnTitle,EvnNote,EvnMeetingId,EvnOrganizer,"
    "RMN_ID,RmnDaysBefore,RmnHoursBefore,RmnMinutesBefore,RmnTime,RmnLastAck,RmnActionType,RmnActionValue";
/// Events are listed this many days beyond the window: their reminders may
/// fall inside it.
constexpr int kReminderLookAheadDays = 14;
// Same text as `GWFolders::TrashFolder`; the two must stay equal, or events in the trash would
// still remind.
constexpr char kTrashFolder[] = "@@trash@@";

// Replaces the system clock for `UpdateReminder` while set; null means `rtl::Now`.
TReminderClock ReminderClock = nullptr;

double ReminderNow() { return ReminderClock ? ReminderClock() : rtl::Now(); }

/// Reads a stored integer; an empty value (no value stored) is 0. False for
/// text that is not a number.
bool ReadNumber(std::string_view Text, int64_t& Value) {
  Value = 0;
  if (Text.empty()) return true;
  int Code = 0;
  // `Val` reports the position of the first bad character in `Code`, so 0 means the whole text was
  // a number.
  rtl::Val(Text, Value, Code);
  return Code == 0;
}

/// The interval text with its fourth field (days added to the end) set to
/// Days, the other fields as they were.
AnsiString WithAddDays(std::string_view Interval, int Days) {
  StringUnit::TAnsiStringArray Fields;
  // Short intervals are padded to five fields so that the fourth one exists: "2460000" with 14
  // days becomes "2460000;;;14;".
  StringUnit::CreateStringArray(Interval, ';', Fields, false);
  while (Fields.size() < 5) Fields.emplace_back();
  Fields[3] = std::to_string(Days);
  AnsiString R;
  for (size_t I = 0; I < Fields.size(); ++I) R += (I ? ";" : "") + Fields[I];
  return R;
}

/// Offset (days) from the server's local time to the session's zone when
/// the interval asks for zone handling; 0 otherwise.
double ZoneDifference(TGWSessionObject* Session, const CalendarCore::TIntervalParams& Params, double Moment) {
  if (!Params.UseTZID || !Session || !Session->IsTZ) return 0;
  // The result is added to go from server time to the session's zone and subtracted to go back;
  // callers depend on this sign.
  return VersitTypes::VGetTimeZoneDifference(Moment, Session->TZ, false);
}

// Hands the object over to `List` under the standard lock. `release` comes only after `Add`
// succeeded, so if `Add` raises, the object is still owned here and freed. Swallowing the
// exception also makes sure the unlock is reached.
void AddReminderObject(ObjectCollection::TObjectCollection& List, std::unique_ptr<CalendarCore::TReminderObject> R) {
  CommandUnit::ThreadLock(CommandUnit::tlStandard, "GWHelperUnit_2301");
  try {
    List.Add(R.get());
    R.release();
  } catch (...) {
  }
  CommandUnit::ThreadUnlock(CommandUnit::tlStandard);
}

}  // namespace

// Returns the clock that was set before, so a caller can put it back; null restores the system
// clock.
TReminderClock SetReminderClock(TReminderClock Clock) {
  const TReminderClock Before = ReminderClock;
  ReminderClock = Clock;
  return Before;
}

// Turns each row of `Result` into at most one reminder object. `LIn1` to `LTIn2` must describe the
// window really wanted, not the widened listing, because the firing moment is tested against them
// here. `Keys` belongs to the caller and must be the same for all passes of one scan.
void ProcessGroupRemindersInternal(TGWSessionObject* Session, std::unique_ptr<TReminderKeys>& Keys, int32_t LIn1,
                                   int32_t LIn2, int32_t LTIn1, int32_t LTIn2,
                                   ObjectCollection::TObjectCollection& List, std::string_view GroupID,
                                   double NotBefore, std::string_view Email, std::string_view OwnerID,
                                   std::string_view Result, const CalendarCore::TIntervalParams& Params) {
  AnsiString Table(Result);
  CalendarCore::TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Table, Fields, false)) return;
  for (const AnsiString& Line : CalendarCore::ResultValueLines(Table)) {
    // Guards each row on its own, so one that raises is skipped and the rest are still processed.
    try {
      const auto Field = [&](std::string_view Name) { return rtl::Trim(CalendarCore::GetFieldResult(Line, Name, Fields)); };
      const AnsiString RMNID = Field("RMN_ID");
      if (RMNID.empty()) continue;
      if (Field("EvnClass") == CalendarCore::EventClassTask && Field("EvnStatus") == CalendarCore::EventStatusCompleted)
        continue;
      const int32_t StartDate = static_cast<int32_t>(rtl::StrToIntDef(Field("EvnStartDate"), 0));
      const int32_t StartTime = static_cast<int32_t>(rtl::StrToIntDef(Field("EvnStartTime"), -1));
      const int32_t EndDate = static_cast<int32_t>(rtl::StrToIntDef(Field("EvnEndDate"), 0));
      const int32_t EndTime = static_cast<int32_t>(rtl::StrToIntDef(Field("EvnEndTime"), -1));
      const double EventMoment = SystemUnit::JDToGregorian(StartDate) + CalendarCore::GetTimeValue(StartTime);

      int64_t RmnTime = 0, LastAck = 0, Days = 0, Hours = 0, Minutes = 0;
      double Lead = 0;
      // One unreadable or out-of-range value discards all of them: the reminder then counts as
      // relative, unacknowledged and due at the event's start. The range checks also keep the
      // later casts to `uint32_t` lossless.
      if (ReadNumber(Field("RmnTime"), RmnTime) && ReadNumber(Field("RmnLastAck"), LastAck) &&
          ReadNumber(Field("RmnDaysBefore"), Days) && ReadNumber(Field("RmnHoursBefore"), Hours) &&
          ReadNumber(Field("RmnMinutesBefore"), Minutes) && RmnTime >= 0 && RmnTime <= UINT32_MAX && LastAck >= 0 &&
          LastAck <= UINT32_MAX) {
        // Lead time in days: 1 day, 2 hours and 30 minutes give 1 + 150 / 1440, about 1.104.
        Lead = static_cast<double>(Days) + static_cast<double>(Hours * 60 + Minutes) / 1440.0;
      } else {
        RmnTime = LastAck = 0;
        Lead = 0;
      }

      double Moment = 0;
      uint32_t UnixTime = 0;
      // `RmnTime` 0 marks a reminder relative to the event start; otherwise it is the firing time
      // itself in Unix seconds. Both branches leave `Moment` in the session's zone when zone
      // handling applies, for the window test, and `UnixTime` for the comparison with the
      // acknowledgement.
      if (RmnTime == 0) {
        Moment = EventMoment - Lead;
        UnixTime = SystemUnit::DateTimeToUnixTime(Moment - ZoneDifference(Session, Params, Moment));
      } else {
        UnixTime = static_cast<uint32_t>(RmnTime);
        const double Local = SystemUnit::UnixTimeToDateTime(UnixTime);
        Moment = Local + ZoneDifference(Session, Params, Local);
      }
      const int32_t FiringDay = SystemUnit::GregorianToJD(Moment);
      // Rounded, not truncated, because a day fraction is inexact: 09:30 may come out as 569.9999
      // and must give minute 570.
      const int32_t FiringMinute = static_cast<int32_t>(rtl::Round((Moment - std::floor(Moment)) * 1440.0));
      const AnsiString TimeFormat = Field("EvnTimeFormat");
      // The firing moment is passed as both start and end, like an event without duration. This
      // drops what the widened listing brought in but fires outside the window.
      if (!CalendarCore::IsEventInterval(LIn1, LIn2, LTIn1, LTIn2, FiringDay, FiringDay, FiringMinute, FiringMinute,
                                         TimeFormat, {}))
        continue;
      // An acknowledgement at or after the firing time silences this firing; a later occurrence
      // has a later `UnixTime` and still passes.
      if (LastAck != 0 && static_cast<uint32_t>(LastAck) >= UnixTime) continue;
      // 0 means no lower limit; a moment exactly equal to `NotBefore` is dropped as well.
      if (NotBefore != 0 && NotBefore >= Moment) continue;

      // An absolute reminder is found on every occurrence and by its own
      // pass: it is added once per scan.
      if (RmnTime > 0) {
        // The moment of an absolute reminder does not depend on the occurrence, so repeated rows
        // give the same key. Relative reminders skip this check, since each occurrence fires at
        // its own time.
        const AnsiString Key = RMNID + std::to_string(rtl::DateTimeToFileDate(Moment));
        if (!Keys) {
          Keys = std::make_unique<TReminderKeys>();
          Keys->SetSorted(true);
        }
        int Index = 0;
        if (Keys->Find(Key, Index)) continue;
        Keys->Add(Key);
      }

      auto R = std::make_unique<CalendarCore::TReminderObject>();
      const AnsiString EventID = Field("EVN_ID");
      // If filling raises, the object keeps the fields set so far and is still added, so the order
      // of the assignments matters: times and ids come before the zone and owner lookups.
      try {
        R->Already = false;
        // Despite its name this holds the firing time, not the event's start. `Time` below stays 0
        // for a relative reminder, and `ReminderTime` is the lead in days.
        R->UnixStartTime = UnixTime;
        R->EventTime = EventMoment;
        R->ReminderTime = Lead;
        R->Time = static_cast<uint32_t>(RmnTime);
        R->LastAck = static_cast<uint32_t>(LastAck);
        R->EVN_ID = EventID;
        R->GRP_ID = AnsiString(GroupID);
        R->OWN_ID = AnsiString(OwnerID);
        R->RMN_ID = RMNID;
        R->RCR_ID = Field("EVNRCR_ID");
        R->FdrID = Field("EvnFolder");
        R->ActionType = Field("RmnActionType");
        R->ActionValue = Field("RmnActionValue");
        R->Title = Field("EvnTitle");
        R->EventType = Field("EvnType");
        R->EventClass = Field("EvnClass");
        R->Location = Field("EvnLocation");
        R->Note = Field("EvnNote");
        R->EvnTimeFormat = TimeFormat;
        R->EvnFolder = R->FdrID;
        const int32_t Length = EndDate - StartDate;
        R->EvnStartDate = StartDate;
        R->EvnEndDate = StartDate + (Length < 0 ? Length - 1 : Length);
        R->EvnStartTime = StartTime;
        R->EvnEndTime = EndTime;
        R->MeetingId = Field("EvnMeetingId");
        R->MeetingOrganizer = Field("EvnOrganizer");
        R->Email = AnsiString(Email);
        if (TimeFormat == CalendarCore::EventTimeFormatTZ) GetEventTZ(EventID, R->TZ);
        // Looks up the owner's address only when the caller passed none.
        if (R->Email.empty()) R->Email = GetGroupOwnerIDEmail(Session, OwnerID);
      } catch (...) {
      }
      if (StructureUnit::MailServer.CalendarLog == StructureUnit::ltExtended)
        CommandUnit::DoLog(CommandUnit::ltCalendar, "SYSTEM", "ProcessGroupReminders -obtained data for %s (%s,%s) ",
                           {EventID, R->Email, R->ActionValue}, StructureUnit::ltExtended);
      AddReminderObject(List, std::move(R));
    } catch (...) {
    }
  }
}

// `Where` is SQL text put into the statements unescaped: it must be empty or begin with "And",
// with its values already escaped. An empty `GroupID` adds nothing.
void ProcessGroupReminders(ObjectCollection::TObjectCollection& List, TGWSessionObject* Session,
                           std::string_view GroupID, std::string_view Interval, std::string_view Where,
                           double NotBefore, std::string_view Email, std::string_view OwnerID) {
  if (GroupID.empty()) return;
  try {
    AnsiString CallerTZ;
    if (Session && Session->IsTZ) CallerTZ = VersitTypes::VGetTimeZone(Session->TZ, VersitTypes::vf8bit);
    int32_t LIn1 = 0, LIn2 = 0, LTIn1 = -1, LTIn2 = -1;
    CalendarCore::TIntervalParams Params;
    // The window limits come from the unwidened interval; only the listing below is widened.
    CalendarCore::ParseInterval(Interval, LIn1, LIn2, LTIn1, LTIn2, nullptr, &Params, CallerTZ);
    // Example: for a window of day 108 the listing runs to day 122, so an event on day 110 with a
    // lead of two days is found, and its moment on day 108 passes the window test.
    const AnsiString Listing = WithAddDays(Interval, kReminderLookAheadDays);
    const AnsiString WhereText = " And (EvnFolder <> '" + AnsiString(kTrashFolder) + "') " + AnsiString(Where);

    std::unique_ptr<TReminderKeys> Keys;
    const AnsiString Occurrences =
        GetAllIntervalEventsCore(GroupID, Listing, WhereText, kReminderColumns, Session, -1, 0);
    if (!CalendarCore::IsZeroRecords(Occurrences))
      ProcessGroupRemindersInternal(Session, Keys, LIn1, LIn2, LTIn1, LTIn2, List, GroupID, NotBefore, Email, OwnerID,
                                    Occurrences, Params);

    // Reminders at an absolute time inside the window's days.
    const AnsiString Select = CalendarCore::FormatOtherSelect(kReminderColumns, SQLRmnTimeReminders);
    const uint32_t First = SystemUnit::DateTimeToUnixTime(SystemUnit::JDToGregorian(LIn1));
    // Start of the day after the window, matching the exclusive `<` in the statement, so the whole
    // last day is covered. The exact times of day are checked later, row by row.
    const uint32_t Last = SystemUnit::DateTimeToUnixTime(SystemUnit::JDToGregorian(LIn2) + 1);
    const AnsiString SQL = StringUnit::SafeFormat(
        SQLRmnTimeReminders, {Select, DBTypes::FormatDBString(GroupID, CalendarDB::CalendarDBDetails),
                              std::to_string(First), std::to_string(Last), WhereText});
    const AnsiString Absolute = CalendarDB::DBOpenQueryGetResult(SQL);
    if (!CalendarCore::IsZeroRecords(Absolute))
      ProcessGroupRemindersInternal(Session, Keys, LIn1, LIn2, LTIn1, LTIn2, List, GroupID, NotBefore, Email, OwnerID,
                                    Absolute, Params);
  } catch (...) {
  }
}

// Returns true on every path, so the result does not tell whether a reminder was added again.
bool UpdateReminder(std::string_view GroupID, std::string_view ReminderEmail, std::string_view GroupOwner,
                    std::string_view ItemID, std::string_view FolderName, bool DeleteOnly) {
  // Without an event and a group the removal would empty the whole list.
  if (ItemID.empty() && GroupID.empty()) return true;
  // Removal has to come before the rescan, or the event's reminders would be in the list twice.
  CalendarCore::SetReminders(false, ItemID, GroupID, FolderName, {});
  if (DeleteOnly || ItemID.empty() || !CalendarCore::ReminderObjects) return true;
  // Read once, so that the day scanned and the `NotBefore` limit agree even around midnight.
  const double Now = ReminderNow();
  // The interval of today only.
  const AnsiString Today = std::to_string(SystemUnit::GregorianToJD(Now));
  // Without a session no zone shift is applied. Passing `Now` as the limit keeps reminders whose
  // moment has already passed from being added again.
  ProcessGroupReminders(*CalendarCore::ReminderObjects, nullptr, GroupID, Today,
                        "And EVN_ID = '" + DBTypes::FormatDBString(ItemID, CalendarDB::CalendarDBDetails) + "'", Now,
                        ReminderEmail, GroupOwner);
  return true;
}

}  // namespace GWHelperUnit
