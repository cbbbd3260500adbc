#pragma once
// VersitCalendarXML: calendar items (events, tasks, journal entries) in
// synchronisation XML. This header holds the vocabulary that the writer and
// the reader share: the conversion flags, the root element and prefix of
// each item type, and the mappings between the versit model's fields and the
// XML values (sensitivity, busy and meeting status, importance, task status,
// attendees, recurrence, reminders, attachments and the task-as-event code
// of the location); and the writer `vCalendarToXML`.
//
// Numbers in the XML are read with `Numbers::StrToNum`: an empty or
// non-numeric text reads as 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "versit/VersitTypes.h"

namespace XMLUnit {
class TXMLObject;
}
namespace VersitUnit {
class TvCalendar;
class TvCalendarObject;
}

namespace VersitConvertUnit {

using AnsiString = std::string;

// ---- Conversion flags (the bits of Params) ----------------------------------------

inline constexpr int32_t EASP_Sub = 0x1;
inline constexpr int32_t EASP_GAL = 0x2;
inline constexpr int32_t EASP_Inv = 0x4;
inline constexpr int32_t EASP_New = 0x8;
inline constexpr int32_t EASP_Task = 0x10;
inline constexpr int32_t EASP_Recipient = 0x20;
inline constexpr int32_t EASP_Out = 0x40;
inline constexpr int32_t EASP_Link = 0x80;
inline constexpr int32_t EASP_NoteAsEvent = 0x100;
inline constexpr int32_t EASP_NoteAsTask = 0x200;
inline constexpr int32_t EASP_DistantDate = 0x400;
inline constexpr int32_t EASP_Merge = 0x800;
inline constexpr int32_t EASP_Newest = 0x1000;

/// The "ReminderDueBy" text of a reminder dismissed for good (1 January
/// 4501, UTC).
inline constexpr const char* kEASDismissedReminder = "45010101T000000Z";
/// An absolute trigger later than this day number is written as
/// kEASDismissedReminder.
inline constexpr double kEASDistantTrigger = 900000;
/// The busy-status X-property.
inline constexpr const char* kBusyStatusProperty = "X-MICROSOFT-CDO-BUSYSTATUS";

// ---- Roots and prefixes --------------------------------------------------------------

/// Root element, prefix and namespace attributes of one item.
struct TCalendarXMLRoot {
  AnsiString Root;    ///< empty: the item has no plain form (free/busy)
  AnsiString Prefix;  ///< put in front of the prefixed element names
  /// Namespace attributes of the ActiveSync root, in order (name, value).
  std::vector<std::pair<AnsiString, AnsiString>> Namespaces;
};

/// The root of an item of Type_: plain mode "appointment", "task" or
/// "journal" (none for free/busy) without prefix; ActiveSync mode
/// "ApplicationData" with the prefix of the type ("Cal:", "Tasks:",
/// "Journal:", none for free/busy; "Cal:" without namespaces for a task
/// under EASP_Task), and under EASP_Inv "Email:MeetingRequest" with the
/// prefix "Email:" and no namespaces.
TCalendarXMLRoot GetCalendarXMLRoot(VersitTypes::TVersitCalendarType Type_, bool EAS, int32_t Params);

// ---- Value mappings --------------------------------------------------------------------

/// The written sensitivity: in ActiveSync mode under EASP_Out 2 for a
/// private or confidential class and 0 otherwise; else `SetXMLClass`.
int32_t GetXMLSensitivity(VersitTypes::TVersitClass Class_, bool EAS, int32_t Params);
/// The class after reading sensitivity Value over the Stored class: a value
/// below 2 makes a private or confidential class public, 2 or more makes a
/// public class `GetXMLClass(Value)`; any other case keeps Stored.
VersitTypes::TVersitClass SetXMLSensitivity(VersitTypes::TVersitClass Stored, int32_t Value);

/// The busy status written: the first X-property kBusyStatusProperty
/// decides when its value is exactly "free" (0), "tentative" (1), "busy" (2)
/// or "oof" (3); otherwise 0 for a transparent and 1 for an opaque event.
int32_t GetXMLBusyStatus(VersitTypes::TVersitTransp Transp, const VersitTypes::TVersitAttributeList& X);
/// Reads a busy status: 0 transparent and "free", 1 opaque and "tentative",
/// 2 opaque and "busy", 3 opaque and "oof"; any other number leaves Transp
/// and gives an empty value. The value goes into the first X-property of
/// that name, or a new one is appended.
void SetXMLBusyStatus(int32_t BusyStatus, VersitTypes::TVersitTransp& Transp,
                      VersitTypes::TVersitAttributeList& X);

/// Meeting status of a status: vsNone 0, vsTENTATIVE 1, vsCONFIRMED 3,
/// vsCANCELLED 5, any other 0.
int32_t GetXMLMeetingStatus(VersitTypes::TVersitStatus Status);
/// Reads a meeting status (0, 1, 3, 5); any other number leaves Status.
void SetXMLMeetingStatus(int32_t MeetingStatus, VersitTypes::TVersitStatus& Status);

/// Importance of a priority: 1-3 "2", 4-6 "1", 7-9 "0", any other "1".
AnsiString GetXMLImportance(int32_t Priority);
/// Priority of an importance text: "2" 1, "1" 5, "0" 9, any other text 0.
int32_t SetXMLImportance(std::string_view Importance);

/// "Complete": "1" for vsCOMPLETED, else "0".
AnsiString GetXMLComplete(VersitTypes::TVersitStatus Status);
/// Reads "Complete": "1" sets vsCOMPLETED and 100 %; any other text sets
/// vsNEEDSACTION on a new item and, on an item Merged into a stored one,
/// turns vsCOMPLETED into vsINPROCESS and leaves any other status.
void SetXMLComplete(std::string_view Complete, bool Merged, VersitTypes::TVersitStatus& Status,
                    int32_t& PercentComplete);
/// Task "Status": vsINPROCESS "1", vsCOMPLETED "2", vsNone "3" (waiting),
/// vsCANCELLED "4" (deferred), every other status "0".
AnsiString GetXMLTaskStatus(VersitTypes::TVersitStatus Status);
/// Reads task "Status" by its first character ("1" to "4" as written, any
/// other vsNEEDSACTION); false (Status untouched) for an empty text.
bool SetXMLTaskStatus(std::string_view Text, VersitTypes::TVersitStatus& Status);

/// Attendee type of a role: "OPT-PARTICIPANT" 2, "NON-PARTICIPANT" 3, any
/// other role 1.
int32_t GetXMLAttendeeType(std::string_view Role);
/// Role of an attendee type: 2 "OPT-PARTICIPANT", 3 "NON-PARTICIPANT", any
/// other "REQ-PARTICIPANT".
AnsiString SetXMLAttendeeType(int32_t AttendeeType);
/// Attendee status of a status: vsACCEPTED 3, vsDECLINED 4, any other 5.
int32_t GetXMLAttendeeStatus(VersitTypes::TVersitStatus Status);
/// Status of an attendee status: 3 vsACCEPTED, 4 vsDECLINED, any other
/// vsNEEDSACTION.
VersitTypes::TVersitStatus SetXMLAttendeeStatus(int32_t AttendeeStatus);

// ---- Recurrence ------------------------------------------------------------------------

/// Highest "Interval" read; a read interval is clamped to 1..kMaxXMLInterval.
inline constexpr int32_t kMaxXMLInterval = 999;

/// The "RecurrenceType" number of a rule type: daily 0, weekly 1, monthly on
/// a day 2, monthly on the n-th weekday 3, yearly on a date 5, yearly on the
/// n-th weekday 6; -1 for rtNone.
int32_t GetXMLRecurrenceType(VersitTypes::TRecurrenceType Type_);
/// The field of the rule that holds its interval (DayRepeat, WeekRepeat,
/// MonthRepeat or YearRepeat by type); 0 for rtNone.
int32_t GetXMLRecurrenceInterval(const VersitTypes::TvRecurrence& R);
/// Appends the pattern elements of R to Pattern, in this order, each only
/// when its value is not empty: "RecurrenceType", "Occurrences" (when above
/// 0), "Interval", then the elements of the type. Fields the type needs that
/// are 0 are first filled from Start (the absolute value is used: day,
/// month, weekday bit and week of the month) and stored into R. Nothing for
/// rtNone or a null Pattern.
void AddXMLRecurrence(XMLUnit::TXMLObject* Pattern, VersitTypes::TvRecurrence& R, double Start);
/// Reads "RecurrenceType", "Interval" (clamped to 1..kMaxXMLInterval) and
/// the elements of the type from Pattern into R. Type 4 and unknown types
/// leave R as it is (false); true when a rule was read.
bool SetXMLRecurrence(const XMLUnit::TXMLObject* Pattern, VersitTypes::TvRecurrence& R);

// ---- Reminders and attachments ------------------------------------------------------------

/// Reminder minutes of a relative trigger: |Trigger| * 1440 rounded to the
/// nearest integer (a trigger after the start counts like one before it);
/// 0 for an absolute trigger.
int32_t GetXMLReminderMinutes(double Trigger);
/// The relative trigger of reminder minutes: -Minutes / 1440.
double SetXMLReminderMinutes(int32_t Minutes);
/// "ReminderOptions": "8" for aaAudio, "4" for every other action.
AnsiString GetXMLReminderOptions(VersitTypes::TAlarmAction Action);
/// The action of reminder options: the bit 8 set gives aaAudio, otherwise
/// aaDisplay.
VersitTypes::TAlarmAction SetXMLReminderOptions(int32_t Options);

/// Appends an "Attachment" element to Parent holding "Type" ("0" for a URL,
/// "1" for a binary value), "Value" (the URL unchanged, a binary value
/// Base64-encoded) and "Name". Nothing for a null Parent.
void AddXMLAttachment(XMLUnit::TXMLObject* Parent, const VersitTypes::TvAttachment& A);
/// An attachment of an "Attachment" element: Name from "Name", vtBinary
/// when "Type" is "1" (else vtURL), Value the Base64-decoded "Value" (for
/// either type), empty Type_. Empty for null.
VersitTypes::TvAttachment ReadXMLAttachment(const XMLUnit::TXMLObject* Attachment);

// ---- Task-as-event code ----------------------------------------------------------------------

/// The location of a task written as an event: the percentage word ("100%"
/// at 100 or more, "0%" at 0 or less, else the number and "%"), changed by
/// the status (vsNone appends "W ", vsCANCELLED "D ", vsNEEDSACTION gives
/// "0% ", vsCOMPLETED "100% ", any other appends " "), the priority word
/// ("High " 1-3, "Low " 7-9, else "Medium "), then Location unchanged.
AnsiString GetTaskAsEventLocation(int32_t PercentComplete, VersitTypes::TVersitStatus Status, int32_t Priority,
                                  std::string_view Location);
/// Decodes such a location. First 0 %, vsNEEDSACTION, priority 0 and an
/// empty location; then the first word gives the percentage (the number
/// before a "%" that follows at least one character, clamped to 0..100: 100
/// completed, 0 needs action, else in process) and, unless the percentage
/// is 100, the letter after the "%" (the first letter without "%") D
/// (cancelled) or W (vsNone) in either case; the first letter of the second
/// word H, M or L the priority 1, 5 or 9; the location is the text after the
/// second word and the blank that follows it.
void SetTaskAsEventLocation(std::string_view Text, int32_t& PercentComplete, VersitTypes::TVersitStatus& Status,
                            int32_t& Priority, AnsiString& Location);

// ---- vCalendar to synchronisation XML -------------------------------------------------------

/// What the caller of `vCalendarToXML` hands to its reminder callback.
struct TReminderCallbackData {
  AnsiString ItemID;       ///< identifier of the stored item
  AnsiString GroupSessID;  ///< group session in which the item is read
  bool IsPrivate = false;  ///< the item lies in a folder that is not shared
};
/// The start (local time) of the item's next occurrence, or 0 when there is
/// none.
using TReminderCallback = double (*)(TReminderCallbackData* Data);

/// The first object of vCal (an event, task or journal entry with the
/// calendar's further objects as its modified occurrences) as one item of
/// synchronisation XML, indented: in ActiveSync mode the "ApplicationData"
/// element (or under EASP_Inv the meeting-request element); in plain mode
/// the "appointment", "task" or "journal" element passed through
/// `XMLToSIF`. Empty when the calendar has no object, and in plain mode for
/// a free/busy object. The callback (optional) is called at most once, for
/// a dismissed reminder of a series under EASP_Out.
///
/// The calendar is changed as the conversion goes: a calendar without a
/// zone gets the machine's (ActiveSync events, journals and tasks under
/// EASP_Task, unless EASP_Sub); a task with a start and no due gets the start
/// as due; an absolute first alarm may get the trigger 0; rule fields that
/// are 0 are filled from the start; each occurrence takes the item's time
/// format. An object whose zone index lies outside the calendar's zones is
/// written with the first zone.
AnsiString vCalendarToXML(VersitUnit::TvCalendar& vCal, bool EAS, int32_t Params,
                          TReminderCallback ReminderCallback = nullptr,
                          TReminderCallbackData* ReminderCallbackData = nullptr);

// ---- Synchronisation XML to vCalendar -------------------------------------------------------

/// Most "ExcludeDate" and "Exception" children one item may hold; an item
/// with more is refused (empty result).
inline constexpr std::size_t kMaxXMLExceptions = 1000;

/// Reads one calendar item of synchronisation XML (an event, task or
/// journal entry; the item type from the plain root or the ActiveSync
/// namespaces) and returns its calendar as versit text, recreated from the
/// fields. Empty when Str holds no element, when masterObj has no object,
/// or when the item holds more than kMaxXMLExceptions exceptions.
///
/// Without masterObj the routine works on a calendar of its own whose only
/// object is OccurrenceObject (filled in place, still owned by the caller,
/// and given back to it) or a new object. With masterObj the XML is merged
/// into its first object; its zones, attendees, alarms and occurrences may
/// be replaced: old occurrence objects are freed when the XML has an
/// "Exceptions" element. PrivateFolder: the item lies in a folder that is
/// not shared. Attendees: the master's attendees handed to an exception.
/// An unreadable "TimeZone" blob raises rtl::EConvertError.
///
/// The end date of a rule, deleted dates and the dismissal mark are read
/// without changing the object's time format (which the item's start and
/// end decide).
AnsiString XMLTovCalendar(std::string_view Str, bool EAS, int32_t Params, VersitUnit::TvCalendar* masterObj,
                          bool PrivateFolder, VersitUnit::TvCalendarObject* OccurrenceObject,
                          const std::vector<VersitTypes::TvAttendee>& Attendees);

/// The items the fields of O give for each name of its replacements (the
/// replacements themselves left out), each as its name and one text of its
/// parameters and value, in order; empty without replacements.
std::vector<std::pair<AnsiString, AnsiString>> FieldItemsOfReplacements(VersitUnit::TvCalendarObject& O);
/// Drops each replacement of O whose fields give other items now than
/// Before (`FieldItemsOfReplacements` of O before its fields were changed):
/// a line kept in place of a field gives way to the field once it changed.
void DropChangedReplacements(VersitUnit::TvCalendarObject& O,
                             const std::vector<std::pair<AnsiString, AnsiString>>& Before);

/// A SIF client's update of a stored calendar item. A SIF client holds
/// only what the SIF form carries and sends the whole item back on every
/// change: Stored (the stored item with everything it holds) takes each
/// field the client changed, where New (the item the client sent) differs
/// from Seen (the stored item as the client was given it, in the SIF form),
/// both read by `XMLTovCalendar` in plain mode. Everything else of Stored
/// stays, what the form does not carry too. Attendees are matched by
/// address, alarms by their place (the form carries the first one),
/// modified occurrences by their recurrence id; an entry the client sent
/// back as it was given is the stored entry, stored entries never given
/// stay. Occurrences the client added are moved out of New.
void TakeClientCalendarChanges(VersitUnit::TvCalendar& Stored, VersitUnit::TvCalendar& New,
                               const VersitUnit::TvCalendar& Seen);

/// Whether a calendar element of this local name is read or written by the
/// fields of the object (one of another name that the reader does not take
/// is kept on the object and written back).
bool CalendarReadByFields(std::string_view Local);

/// The Global Object Id bytes of a meeting request that wrap a foreign UID
/// (52 bytes of header, the UID, a final 0 byte).
AnsiString GetGlobalObjectId(std::string_view UID);

}  // namespace VersitConvertUnit
