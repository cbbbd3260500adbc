/*
 * Answers two requests from other subsystems by passing them on to the groupware. The reminder
 * part runs an event query within the process and turns the first result line into a date-time
 * value. The recording part talks to the service through its calendar pipe, where the session id
 * from the login is needed by each later call. Both catch exceptions and then leave the caller
 * with a plain failure value.
 */
#include "groupware/GWServiceHooks.h"

#include <cmath>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/PipeUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWPending.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace GWHelperUnit {

double ReminderCallback(VersitConvertUnit::TReminderCallbackData* Data) {
  if (!Data) return 0;
  try {
    // Day is tomorrow's Julian day number, so an event later today is not found.
    const int32_t Day = SystemUnit::GregorianToJD(rtl::Now()) + 1;
    const std::string Where = "EVN_ID=" + CalendarCore::FormatQuotedString(Data->ItemID);
    const std::string Interval = rtl::IntToStr(Day) + "-" + rtl::IntToStr(Day + 366) + ";;;;max=1";
    AnsiString Answer = GWAPIUnit::GetIntervalEvents(Data->GroupSessID, Interval, Where, "");
    CalendarCore::TResultFields Fields;
    if (!CalendarCore::GetResultFieldsResultLines(Answer, Fields, false)) return 0;
    const std::vector<AnsiString> Lines = CalendarCore::ResultValueLines(Answer);
    if (Lines.empty()) return 0;
    const int32_t StartDate = rtl::StrToIntDef(CalendarCore::GetFieldResult(Lines[0], "EvnStartDate", Fields), 0);
    if (StartDate <= 0) return 0;
    // A missing time is passed on as -1, to keep it apart from 0.
    const int32_t StartTime = rtl::StrToIntDef(CalendarCore::GetFieldResult(Lines[0], "EvnStartTime", Fields), -1);
    return std::floor(SystemUnit::JDToGregorian(StartDate)) + CalendarCore::GetTimeValue(StartTime);
  } catch (...) {
    return 0;
  }
}

}  // namespace GWHelperUnit

namespace CalendarCore {

void GWFinishMeetingRecording(std::string_view MeetingID, std::string_view RecordingData, std::string_view MP3Path,
                              std::string& Result) {
  // Set before the first step, so an early return or an exception leaves the failure answer in
  // place.
  Result = "result=0";
  try {
    const std::string Organizer = MimeUnit::GetURIValueString("organizer", RecordingData);
    const std::string EventID = MimeUnit::GetURIValueString("evn_id", RecordingData);
    using StructureUnit::MailServer;
    std::string SessionID;
    PipeUnit::PipeCalendarData(SessionID, "LoginUser", MailServer.GWSuperuser.View(), MailServer.GWSuperpass.View());
    if (SessionID.empty()) return;
    std::string Answer;
    PipeUnit::PipeCalendarData(Answer, "SubstituteUser", SessionID, Organizer);
    if (Answer != "0") {
      // Taken over only if the pipe call succeeds; otherwise Result keeps its failure value.
      std::string Final;
      if (PipeUnit::PipeCalendarData(Final, "FinishMeetingRecording", SessionID, MeetingID, EventID, MP3Path))
        Result = Final;
    }
    std::string Ignored;
    PipeUnit::PipeCalendarData(Ignored, "LogoutUser", SessionID);
  } catch (...) {
  }
}

}  // namespace CalendarCore
