// XMLTovCalendar: one calendar item of synchronisation XML read into a
// calendar object (merged into a stored calendar when one is given) and
// returned as versit text.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitConvert.h"
#include "versit/VersitXMLKept.h"

namespace VersitConvertUnit {

using namespace VersitTypes;
using VersitUnit::TvCalendar;
using VersitUnit::TvCalendarObject;
using XMLUnit::TXMLObject;

namespace {

/// A calendar of the routine's own. A borrowed occurrence object sits in
/// its list only for the conversion and is let go (not freed) on every path.
class TOwnCalendar {
 public:
  explicit TOwnCalendar(TvCalendarObject* Borrowed) : FBorrowed(Borrowed) {
    if (Borrowed) {
      FOldParent = Borrowed->ParentObject;
      FCalendar.Objects.emplace_back(Borrowed);
      Borrowed->ParentObject = &FCalendar;
    } else {
      FCalendar.Objects.push_back(std::make_unique<TvCalendarObject>(&FCalendar));
    }
  }
  ~TOwnCalendar() {
    if (!FBorrowed) return;
    for (auto& O : FCalendar.Objects)
      if (O.get() == FBorrowed) (void)O.release();
    FBorrowed->ParentObject = FOldParent;
  }
  TOwnCalendar(const TOwnCalendar&) = delete;
  TOwnCalendar& operator=(const TOwnCalendar&) = delete;

  TvCalendar& Calendar() { return FCalendar; }

 private:
  TvCalendar FCalendar;
  TvCalendarObject* FBorrowed;
  TvCalendar* FOldParent = nullptr;
};

AnsiString Value(const TXMLObject* XML, std::string_view Child) { return XMLUnit::GetXMLValue(XML, Child); }

int32_t Number(const TXMLObject* XML, std::string_view Child) { return Numbers::StrToNum(Value(XML, Child)); }

/// Step 2: the item type.
TVersitCalendarType GetObjectType(const TXMLObject& Root, bool EAS) {
  if (!EAS) {
    if (Root.XMLTagName == "task") return vctToDo;
    if (Root.XMLTagName == "journal") return vctJournal;
    return vctEvent;
  }
  for (const auto& C : Root.Children) {
    if (C->XMLTagName.empty()) continue;
    const std::size_t Colon = C->XMLTagName.find(':');
    const AnsiString NS =
        Colon != AnsiString::npos ? C->XMLTagName.substr(0, Colon + 1) : C->Attribute("xmlns");
    if (NS == "AirSyncBase:") continue;
    if (NS == "Tasks:") return vctToDo;
    if (NS == "Journal:") return vctJournal;
    return vctEvent;
  }
  return vctEvent;
}

/// Same moment to the millisecond.
bool SameMoment(double A, double B) { return std::llround(A * 86400000.0) == std::llround(B * 86400000.0); }

/// The inner text of an element as written (its own tags left out).
AnsiString InnerXML(const TXMLObject& E) {
  const AnsiString Text = E.XML();
  return XMLUnit::GetTagChild(Text, XMLUnit::XMLGetTagName(Text), false, XMLUnit::xetNone);
}

}  // namespace

bool CalendarReadByFields(std::string_view Local) {
  // Every element the reader takes in some form or mode, and every one the
  // writer writes (an element of these names is never kept).
  static const std::unordered_set<std::string_view> Names = {
      "AllDayEvent", "AppointmentReplyTime", "Attachments", "Attendees", "Body", "BusyStatus", "Categories",
      "Complete", "CompressedRTF", "Contact", "DTStamp", "Data", "DateCompleted", "DayOfMonth", "DayOfWeekMask",
      "DueDate", "End", "Exceptions", "ExceptionStartTime", "ExcludeDate", "Geo", "GlobalObjId", "Importance",
      "Instance", "InstanceType", "Interval", "IsDeleted", "IsRecurring", "Location", "MeetingStatus",
      "MonthOfYear", "NativeBodyType", "NoEndDate", "Occurrences", "Organizer", "OrganizerEmail",
      "OutlookCompany", "OutlookType", "PatternEndDate", "PatternStartDate", "PercentComplete", "Recurrence",
      "RecurrenceId", "RecurrenceType", "Recurrences", "Reminder", "ReminderDueBy", "ReminderMinutesBeforeStart",
      "ReminderOptions", "ReminderSet", "ReminderTime", "ResponseRequested", "Sensitivity", "Sequence",
      "SIFVersion", "Start", "StartDate", "Status", "Subject", "TimeZone", "Type", "UID", "UTCDueDate",
      "UTCStartDate", "Undisclosed", "Until", "Url", "CREATED"};
  return Names.count(Local) > 0;
}

std::vector<std::pair<AnsiString, AnsiString>> FieldItemsOfReplacements(TvCalendarObject& O) {
  std::vector<std::pair<AnsiString, AnsiString>> Result;
  if (O.Replacements.empty()) return Result;
  std::vector<AnsiString> Names;
  for (const TVersitItem& R : O.Replacements) Names.push_back(rtl::UpperCase(VNameWithoutGroup(R.Name)));
  std::vector<TVersitItem> Kept = std::move(O.Replacements);
  O.Replacements.clear();
  (void)O.GetVersit(true);
  O.Replacements = std::move(Kept);
  for (const TVersitItem& Item : O.Data.Items) {
    const AnsiString Name = rtl::UpperCase(VNameWithoutGroup(Item.Name));
    if (std::find(Names.begin(), Names.end(), Name) == Names.end()) continue;
    AnsiString Text;
    for (const TVersitAttribute& A : Item.Attributes) Text += ";" + A.Name + "=" + A.Value;
    Result.emplace_back(Name, Text + ":" + Item.Value);
  }
  return Result;
}

void DropChangedReplacements(TvCalendarObject& O, const std::vector<std::pair<AnsiString, AnsiString>>& Before) {
  if (O.Replacements.empty()) return;
  const auto Now = FieldItemsOfReplacements(O);
  auto Of = [](const std::vector<std::pair<AnsiString, AnsiString>>& Items, const AnsiString& Name) {
    std::vector<AnsiString> Texts;
    for (const auto& [N, Text] : Items)
      if (N == Name) Texts.push_back(Text);
    return Texts;
  };
  std::erase_if(O.Replacements, [&](const TVersitItem& R) {
    const AnsiString Name = rtl::UpperCase(VNameWithoutGroup(R.Name));
    return Of(Before, Name) != Of(Now, Name);
  });
}

AnsiString XMLTovCalendar(std::string_view Str, bool EAS, int32_t Params, TvCalendar* masterObj, bool PrivateFolder,
                          TvCalendarObject* OccurrenceObject, const std::vector<TvAttendee>& Attendees) {
  // 1. The tree, its root, the calendar and the object.
  TXMLObject Doc;
  Doc.ParseXML(Str);
  const TXMLObject* Root = nullptr;
  for (const auto& C : Doc.Children)
    if (!C->XMLTagName.empty() && C->XMLType == XMLUnit::xtNone) {
      Root = C.get();
      break;
    }
  if (!Root) return {};
  if (masterObj && (masterObj->Objects.empty() || !masterObj->Objects[0])) return {};
  const TXMLObject* ExceptionList = Root->Child("Exceptions");
  if (ExceptionList && ExceptionList->Children.size() > kMaxXMLExceptions) return {};

  std::unique_ptr<TOwnCalendar> Own;
  if (!masterObj) Own = std::make_unique<TOwnCalendar>(OccurrenceObject);
  TvCalendar& Cal = masterObj ? *masterObj : Own->Calendar();
  TvCalendarObject& O = *Cal.Objects[0];
  const bool Merged = masterObj != nullptr;
  // A stored item may carry lines written in place of what its fields give
  // (a rule or dates the store keeps in their original form); each holds
  // only while the XML leaves its fields as they were.
  const bool HadReplacements = !O.Replacements.empty();
  const auto StoredFieldItems = FieldItemsOfReplacements(O);
  const bool Sub = Params & EASP_Sub, New = Params & EASP_New, AsEvent = Params & EASP_Task;
  const bool Out = Params & EASP_Out, Merge = Params & EASP_Merge, Newest = Params & EASP_Newest;

  // 2. Item type.
  const TVersitCalendarType Type = GetObjectType(*Root, EAS);
  O.Type_ = Type;
  // A task the plain form wrote under EASP_Task is an all-day event in its
  // task root (state in the location, span in Start and End): it is read
  // back as the task that travelled as an event, or its location would
  // gather the state words on every sync and its dates be lost.
  const bool PlainTaskAsEvent = !EAS && AsEvent && Type == vctToDo;
  const bool Task = Type == vctToDo && !PlainTaskAsEvent, Journal = Type == vctJournal;

  // 3. ActiveSync preliminaries.
  AnsiString ReminderText, DueByText;
  std::vector<TvAlarm> SavedAlarms;
  bool HaveSavedAlarms = false;
  if (EAS) {
    ReminderText = Value(Root, "Reminder");
    DueByText = Value(Root, "ReminderDueBy");
    if (!Journal && (PrivateFolder || Merge || Out)) {
      // Only stored alarms are kept: an item without any takes the
      // client's reminder as a new alarm below.
      if (!ReminderText.empty() && DueByText.empty() && !O.Alarms.empty()) {
        SavedAlarms = O.Alarms;
        HaveSavedAlarms = true;
      }
      O.Alarms.clear();
    }
    if (!Journal && Out) {
      O.Attachments.clear();
      if (const TXMLObject* List = Root->Child("Attachments"))
        for (const auto& C : List->Children)
          if (C->XMLTagName == "Attachment") O.Attachments.push_back(ReadXMLAttachment(C.get()));
    }
    if (Journal) {
      for (const auto& [Name, Element] : {std::pair<const char*, const char*>{"X-OUTLOOK-TYPE", "OutlookType"},
                                          {"X-OUTLOOK-COMPANIES", "OutlookCompany"}}) {
        const AnsiString V = Value(Root, Element);
        bool Found = false;
        for (TVersitAttribute& X : O.X)
          if (X.Name == Name) X.Value = V, Found = true;
        if (!Found) AddXAttribute(O.X, Name, V, {}, {});
      }
    }
  }

  // 4. A task that travelled as an all-day event.
  const bool TaskAsEvent = (Type == vctEvent && AsEvent && Root->Child("ZD-Task")) || PlainTaskAsEvent;
  double StoredStart = 0, StoredDue = 0;
  bool WasCompleted = false;
  if (TaskAsEvent) {
    StoredStart = O.DTStart;
    StoredDue = O.Due;
    if (StoredDue == 0 && StoredStart > 0) StoredDue = StoredStart;
  }

  // 5. Common fields.
  O.Sequence = Number(Root, "Sequence");
  O.Class_ = SetXMLSensitivity(O.Class_, Number(Root, "Sensitivity"));
  if (Root->Child("Body") || Root->Child("CompressedRTF"))
    O.Description = GetXMLBody(EAS && New ? Root->Child("Body") : Root);
  O.Summary = Value(Root, "Subject");
  const AnsiString Categories = XMLGetCategories(Root, "Categories", EAS);
  if (!(EAS && !Out) || !Categories.empty()) O.Categories = Categories;
  if (!EAS) {
    O.Organizer = Value(Root, "Organizer");
    O.Contact = Value(Root, "Contact");
    O.Geo = Value(Root, "Geo");
  }

  // 6. Task state.
  if (TaskAsEvent) {
    SetTaskAsEventLocation(Value(Root, "Location"), O.PercentComplete, O.Status, O.Priority, O.Location);
    if (O.PercentComplete >= 100) {
      if (O.Completed == 0)
        O.Completed = rtl::Now();
      else
        WasCompleted = true;
    }
    O.Type_ = vctToDo;
  } else {
    // (The ActiveSync form of an event carries no importance: a stored item
    // keeps its priority where the element is missing.)
    if (!Merged || Root->Child("Importance")) O.Priority = SetXMLImportance(Value(Root, "Importance"));
    const AnsiString Percent = Value(Root, "PercentComplete");
    if (!Percent.empty()) O.PercentComplete = Numbers::StrToNum(Percent);
    O.Location = Value(Root, "Location");
  }

  // 7. Addresses and stamps.
  // (Nor its web addresses.)
  if (!Merged || Root->Child("Url")) StringUnit::CreateStringArray(Value(Root, "Url"), ' ', O.URL, true);
  if (!EAS) {
    O.Created = VSetDate(Value(Root, "CREATED"), vdtDateTime);
    O.Modified = VSetDate(Value(Root, "LAST-MODIFIED"), vdtDateTime);
  } else {
    O.Modified = VSetDate(Value(Root, "DTStamp"), vdtDateTime);
  }

  const TvTimeZone* PT = nullptr;
  TvTimeFormat Scratch = tfUTC;  // the form of dates that do not decide the object's own
  if (Task) {
    // 8. Task dates and state.
    if (!EAS) {
      O.Due = XMLSetDateTime(Value(Root, "DueDate"), EAS, nullptr, nullptr, false, false);
      O.DTStart = XMLSetDateTime(Value(Root, "StartDate"), EAS, nullptr, nullptr, false, false);
    } else {
      O.Due = XMLSetDateTime(Value(Root, "UTCDueDate"), EAS, nullptr, nullptr, true, true);
      O.DTStart = XMLSetDateTime(Value(Root, "UTCStartDate"), EAS, nullptr, nullptr, true, true);
    }
    O.Completed = XMLSetDateTime(Value(Root, "DateCompleted"), EAS, nullptr, nullptr, true, false);
    SetXMLComplete(Value(Root, "Complete"), Merged, O.Status, O.PercentComplete);
    if (EAS) SetXMLTaskStatus(Value(Root, "Status"), O.Status);
  } else {
    // 9. Events, journal entries and tasks as events.
    const AnsiString Zone = Value(Root, "TimeZone");
    if (!Zone.empty()) {
      Cal.TimeZones = {ConvertTimeZoneTovTimeZone(Zone)};
      O.TimeZoneIndex = 0;
      O.TimeFormat = tfTZ;
      PT = &Cal.TimeZones[0];
    } else {
      O.TimeFormat = tfUTC;
    }
    const bool AllDay = Value(Root, "AllDayEvent") == "1";
    if (TaskAsEvent) {
      if (WasCompleted) {
        // Completed before: the stored dates stay as they are.
        O.DTStart = StoredStart;
        O.Due = StoredDue;
      } else {
        const double t = std::trunc(rtl::Date());
        double Start = std::trunc(std::fabs(XMLSetDateTime(Value(Root, "Start"), EAS, &O.TimeFormat, PT, false, false)));
        double Due = std::trunc(std::fabs(XMLSetDateTime(Value(Root, "End"), EAS, &O.TimeFormat, PT, false, false)));
        if (AllDay) Due -= 1;
        if ((StoredStart != 0 && StoredDue != 0) || Root->Child("Recurrence")) {
          // Today was only the stretch of an overdue task: the stored due
          // comes back as it was stored.
          if (Due == t) Due = -StoredDue;
        } else if (StoredStart != 0) {
          if (Start == Due || Due == t) Due = 0;
        } else if (Start == Due && Start <= t && Due <= t) {
          Start = Due = 0;
        } else if (Start == Due) {
          Start = 0;
        }
        O.DTStart = -Start;
        O.Due = -Due;
      }
    } else {
      std::vector<TvAttendee> SavedAttendees = Attendees.empty() ? O.Attendees : Attendees;
      O.Attendees.clear();
      O.Exceptions.clear();
      if (Out && AllDay) O.TimeFormat = tfFloating;
      O.DTStart = XMLSetDateTime(Value(Root, "Start"), EAS, &O.TimeFormat, PT, false, false);
      O.DTEnd = XMLSetDateTime(Value(Root, "End"), EAS, &O.TimeFormat, PT, false, false);
      if (AllDay) {
        if (O.DTStart >= 0) {
          O.DTStart = -std::trunc(O.DTStart + 0.5);
          O.DTEnd = -std::trunc(O.DTEnd + 0.5);
        } else if (IsAllDayTime(O.DTEnd)) {
          // The plain end of an all-day item is its last day, the model's
          // the day after (as the writer takes the day off: only from a
          // date, not from a time or a missing end).
          O.DTEnd -= 1;
        }
      }
      SetXMLMeetingStatus(Number(Root, "MeetingStatus"), O.Status);
      SetXMLBusyStatus(Number(Root, "BusyStatus"), O.Transp, O.X);
      if (EAS) {
        const AnsiString UID = Value(Root, "UID");
        if (!UID.empty()) O.UID = UID;
      }
      if (const TXMLObject* List = Root->Child("Attendees")) {
        for (const auto& C : List->Children) {
          if (C->XMLTagName != "Attendee" && C->XMLTagName != "Cal:Attendee") continue;
          TvAttendee A;
          A.Value = Value(C.get(), "Email");
          A.Name = Value(C.get(), "Name");
          const int32_t AttendeeType = Number(C.get(), "AttendeeType");
          const int32_t AttendeeStatus = Number(C.get(), "Status");
          A.Role = SetXMLAttendeeType(AttendeeType);
          A.Status = SetXMLAttendeeStatus(AttendeeStatus);
          if (AttendeeType == 0 || AttendeeStatus == 0) {
            for (const TvAttendee& S : SavedAttendees) {
              if (S.Value != A.Value) continue;
              if (AttendeeType == 0) A.Role = S.Role;
              if (AttendeeStatus == 0) A.Status = S.Status;
              break;
            }
          }
          O.Attendees.push_back(std::move(A));
        }
        // (The plain form carries the organiser in "Organizer", read above:
        // an attendee list without the ActiveSync element leaves it.)
        if (!masterObj && (EAS || Root->Child("OrganizerEmail"))) O.Organizer = Value(Root, "OrganizerEmail");
      } else if (!Out && !Newest) {
        O.Attendees = std::move(SavedAttendees);
      }
    }
  }

  // 10. Reminders.
  const bool ReminderOn = (!EAS || Task) ? Value(Root, "ReminderSet") == "1" : !ReminderText.empty();
  if (ReminderOn && (!EAS || PrivateFolder || Merge || Out)) {
    if (HaveSavedAlarms) {
      for (TvAlarm& A : SavedAlarms)
        if (IsDateTimeRelative(A.Trigger)) A.Trigger = SetXMLReminderMinutes(Numbers::StrToNum(ReminderText));
      O.Alarms = std::move(SavedAlarms);
    } else {
      O.Alarms.resize(1);
      TvAlarm& A = O.Alarms[0];
      A.Title.clear();
      A.Value.clear();
      A.Action = SetXMLReminderOptions(EAS ? 4 : Number(Root, "ReminderOptions"));
      if (!EAS)
        A.Trigger = SetXMLReminderMinutes(Number(Root, "ReminderMinutesBeforeStart"));
      else if (Task)
        A.Trigger = XMLSetDateTime(Value(Root, "ReminderTime"), EAS, nullptr, nullptr, true, true);
      else
        A.Trigger = SetXMLReminderMinutes(Numbers::StrToNum(ReminderText));
      if (EAS && Out && !Task && !DueByText.empty()) {
        A.LastAck = XMLSetDateTime(kEASDismissedReminder, EAS, &Scratch, PT, false, true);
        TvAlarm DueBy;
        DueBy.Action = aaDisplay;
        DueBy.Trigger = XMLSetDateTime(DueByText, EAS, &Scratch, PT, false, true);
        O.Alarms.push_back(std::move(DueBy));
      }
    }
  }

  // 11. Recurrence.
  const TXMLObject* Pattern = EAS ? Root->Child("Recurrence") : nullptr;
  if (!Pattern && (Value(Root, "IsRecurring") == "1" || Root->Child("Recurrence"))) Pattern = Root;
  if (Pattern) {
    // A pattern the reader knows is the whole rule: nothing of a stored
    // rule (the weekdays of a weekly rule now monthly, the end the client
    // took away) stays in it. One of another type keeps the stored rule
    // with the count and the end read.
    TvRecurrence R;
    R.Occurences = Number(Pattern, "Occurrences");
    const AnsiString End = Value(Pattern, EAS ? "Until" : "PatternEndDate");
    if (!End.empty()) R.Until_ = XMLSetDateTime(End, EAS, &Scratch, PT, Task && !Out, false);
    if (!SetXMLRecurrence(Pattern, R)) {
      const TvRecurrence Read = R;
      R = O.Recurrence;
      R.Occurences = Read.Occurences;
      if (!End.empty()) R.Until_ = Read.Until_;
    }
    O.Recurrence = R;
  }

  // 12. Exceptions: deleted dates and modified occurrences.
  if (Type == vctEvent && !TaskAsEvent && ExceptionList) {
    std::vector<std::unique_ptr<TvCalendarObject>> Occurrences;
    for (const auto& C : ExceptionList->Children) {
      if (C->XMLTagName == "ExcludeDate") {
        O.Exceptions.push_back({XMLSetDateTime(C->Value(), EAS, &Scratch, PT, false, false)});
        continue;
      }
      if (C->XMLTagName != "Exception") continue;
      const AnsiString StartTime = Value(C.get(), "ExceptionStartTime");
      if (Value(C.get(), "IsDeleted") == "1") {
        O.Exceptions.push_back({XMLSetDateTime(StartTime, EAS, &Scratch, PT, false, false)});
        continue;
      }
      // An occurrence has no occurrences of its own: a nested list is not followed.
      if (Sub) continue;
      const double FTime = XMLSetDateTime(StartTime, EAS, nullptr, PT, false, false);
      // 13. One modified occurrence.
      TXMLObject Temp;
      TXMLObject* TempRoot = Temp.AddChild(Root->XMLTagName);
      if (EAS) TempRoot->AddChild("_XMLNS")->AddAttribute("xmlns", Type == vctEvent ? "Cal:" : Task ? "Tasks:" : "");
      TempRoot->AddChild("", InnerXML(*C), XMLUnit::xetNone);
      const AnsiString TempText = Temp.XML();
      TvCalendarObject* Stored = nullptr;
      for (std::size_t i = 1; i < Cal.Objects.size(); ++i)
        if (Cal.Objects[i] && SameMoment(Cal.Objects[i]->RecurrenceID, FTime)) {
          Stored = Cal.Objects[i].get();
          break;
        }
      const AnsiString Text =
          Stored ? XMLTovCalendar(TempText, EAS, Params | EASP_Sub, nullptr, PrivateFolder, Stored, {})
                 : XMLTovCalendar(TempText, EAS, Params | EASP_Sub, nullptr, PrivateFolder, nullptr,
                                  (Out || Newest) ? std::vector<TvAttendee>() : O.Attendees);
      TvCalendar Parsed;
      Parsed.SetVersit(Text);
      if (Parsed.Objects.empty() || !Parsed.Objects[0]) continue;
      std::unique_ptr<TvCalendarObject> Occurrence = std::move(Parsed.Objects[0]);
      Parsed.Objects.clear();
      Occurrence->ParentObject = &Cal;
      Occurrence->TimeFormat = O.TimeFormat;
      Occurrence->TimeZoneIndex = O.TimeZoneIndex;
      Occurrence->RecurrenceID = FTime;
      Occurrence->UID = O.UID;
      Occurrences.push_back(std::move(Occurrence));
    }
    // The calendar's occurrences are replaced (the old objects freed).
    Cal.Objects.resize(1);
    for (auto& Occurrence : Occurrences) Cal.Objects.push_back(std::move(Occurrence));
  }

  // Elements no field reads.
  ReadKeptElements(Root, O.X, EAS, CalendarReadByFields);

  // 14. A task as event loses the zones.
  if (TaskAsEvent) Cal.TimeZones.clear();
  // Lines kept in place of fields the XML changed give way to the fields.
  if (HadReplacements) DropChangedReplacements(O, StoredFieldItems);
  // 15. Result.
  return Cal.GetVersit(true);
}

}  // namespace VersitConvertUnit
