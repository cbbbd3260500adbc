// vCalendarToXML: the first calendar object of a vCalendar (an event, task
// or journal entry with its modified occurrences) as one item of
// synchronisation XML, in the ActiveSync or the plain (SIF) form.

#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "platform/rtl/DateUtils.h"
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

/// Longest UID written in ActiveSync mode without EASP_New.
constexpr std::size_t kMaxEASUIDLength = 64;

/// Lends one occurrence of a calendar to a calendar of its own for a nested
/// conversion, and gives it back (with its parent) on every path.
class TLentOccurrence {
 public:
  TLentOccurrence(TvCalendar& Owner, std::size_t Index) : FOwner(Owner), FIndex(Index) {
    FTemp.Data.Format = Owner.Data.Format;
    FTemp.Objects.push_back(std::move(Owner.Objects[Index]));
    FTemp.Objects[0]->ParentObject = &FTemp;
  }
  ~TLentOccurrence() {
    FOwner.Objects[FIndex] = std::move(FTemp.Objects[0]);
    FTemp.Objects.clear();
    FOwner.Objects[FIndex]->ParentObject = &FOwner;
  }
  TLentOccurrence(const TLentOccurrence&) = delete;
  TLentOccurrence& operator=(const TLentOccurrence&) = delete;

  TvCalendar& Calendar() { return FTemp; }
  TvCalendarObject& Occurrence() { return *FTemp.Objects[0]; }

 private:
  TvCalendar& FOwner;
  std::size_t FIndex;
  TvCalendar FTemp;
};

/// Steps 9a: the all-day span of a task written as an event, as day
/// numbers [Start, End).
void TaskSpan(const TvCalendarObject& O, double& Start, double& End) {
  double s = std::trunc(std::fabs(O.DTStart));
  double e = std::trunc(std::fabs(O.Due));
  const double t = std::trunc(rtl::Date());
  if (O.Status == vsCOMPLETED) {
    const double c = std::trunc(std::fabs(O.Completed));
    if (s == 0 || s > c) s = c;
    e = c;
  } else if (s > 0) {
    if (t > e) e = t;
  } else if (e > 0 && t > e) {
    s = e;
    e = t;
  }
  if (s == 0) s = t;
  if (e == 0) e = t;
  Start = s;
  End = e + 1;
}

/// The inner text of the first element of Text (raw, as written); empty
/// when Text holds no element.
/// Days the machine's date of the object's start lies after its date in
/// the object's own zone (-1, 0 or 1; 0 without a zone or a timed start).
int MachineDayShift(const TvCalendar& Cal, const TvCalendarObject& O) {
  if (O.TimeFormat != tfTZ || O.DTStart <= 0 || O.TimeZoneIndex < 0 ||
      static_cast<std::size_t>(O.TimeZoneIndex) >= Cal.TimeZones.size())
    return 0;
  const TvTimeZone& Zone = Cal.TimeZones[static_cast<std::size_t>(O.TimeZoneIndex)];
  if (Zone.Observances.empty()) return 0;
  const double UTC = VLocalToUTC(O.DTStart);
  const double Shift = std::floor(O.DTStart) - std::floor(UTC + VZoneOffsetAtUTC(Zone, UTC));
  return Shift > 0 ? 1 : Shift < 0 ? -1 : 0;
}

/// A weekday mask (1 Sunday .. 64 Saturday) with every day moved by Shift.
int32_t RotateWeekdays(int32_t Mask, int Shift) {
  const int K = ((Shift % 7) + 7) % 7;
  const int32_t Days = Mask & 127;
  return ((Days << K) | (Days >> (7 - K))) & 127;
}

AnsiString InnerXML(const AnsiString& Text) {
  TXMLObject Doc;
  Doc.ParseXML(Text);
  bool HasElement = false;
  for (const auto& C : Doc.Children)
    if (!C->XMLTagName.empty()) HasElement = true;
  if (!HasElement) return {};
  return XMLUnit::GetTagChild(Text, XMLUnit::XMLGetTagName(Text), false, XMLUnit::xetNone);
}

}  // namespace

AnsiString GetGlobalObjectId(std::string_view UID) {
  static const unsigned char kClassId[16] = {0x04, 0x00, 0x00, 0x00, 0x82, 0x00, 0xE0, 0x00,
                                             0x74, 0xC5, 0xB7, 0x10, 0x1A, 0x82, 0xE0, 0x08};
  AnsiString Id(reinterpret_cast<const char*>(kClassId), sizeof kClassId);
  Id.append(20, '\0');  // instance date, creation time, reserved
  const uint32_t Length = static_cast<uint32_t>(13 + UID.size());
  for (int i = 0; i < 4; ++i) Id += static_cast<char>((Length >> (8 * i)) & 0xFF);
  Id += "vCal-Uid";
  Id += std::string("\x01\x00\x00\x00", 4);
  Id += UID;
  Id += '\0';
  return Id;
}

AnsiString vCalendarToXML(TvCalendar& vCal, bool EAS, int32_t Params, TReminderCallback ReminderCallback,
                          TReminderCallbackData* ReminderCallbackData) {
  // 1. Root.
  if (vCal.Objects.empty() || !vCal.Objects[0]) return {};
  TvCalendarObject& O = *vCal.Objects[0];
  const TCalendarXMLRoot RootInfo = GetCalendarXMLRoot(O.Type_, EAS, Params);
  if (RootInfo.Root.empty()) return {};
  TXMLObject Tree;
  TXMLObject* Root = Tree.AddChild(RootInfo.Root);
  for (const auto& [Name, Value] : RootInfo.Namespaces) Root->AddAttribute(Name, Value);
  const AnsiString& P = RootInfo.Prefix;

  const bool Task = O.Type_ == vctToDo;
  const bool Journal = O.Type_ == vctJournal;
  const bool Event = O.Type_ == vctEvent;
  const bool Sub = Params & EASP_Sub, Inv = Params & EASP_Inv, New = Params & EASP_New;
  const bool AsEvent = Params & EASP_Task, Out = Params & EASP_Out, Merge = Params & EASP_Merge;
  const bool Private = ReminderCallbackData && ReminderCallbackData->IsPrivate;
  const TvTimeZone* PT = nullptr;
  char InstanceType = '0';
  AnsiString ReminderMinutes, DueBy;
  bool Dismissed = false;
  double LeadTime = 0;

  auto AddItem = [&](std::string_view Item, std::string_view Val, TXMLObject* FXML = nullptr) {
    if (!Val.empty()) (FXML ? FXML : Root)->AddChild(Item, Val);
  };
  auto AddAlways = [&](std::string_view Item, std::string_view Val, TXMLObject* FXML = nullptr) {
    (FXML ? FXML : Root)->AddChild(Item, Val);
  };
  auto ObjectTime = [&](double V, bool ToDo, bool TrueUTC) {
    return XMLGetDateTime(V, EAS, O.TimeFormat, PT, ToDo, TrueUTC);
  };
  auto UTCTime = [&](double V, bool ToDo, bool TrueUTC) {
    return XMLGetDateTime(V, EAS, tfUTC, nullptr, ToDo, TrueUTC);
  };

  // 2. Categories.
  XMLSetCategories(Root, P + "Categories", O.Categories, EAS);
  // 3. Undisclosed.
  if (EAS && Out && Event) AddAlways("Undisclosed", O.Undisclosed ? "1" : "0");
  // 4. Sensitivity.
  if (EAS && Out)
    AddAlways("Sensitivity", std::to_string(GetXMLSensitivity(O.Class_, EAS, Params)));
  else
    AddAlways(P + "Sensitivity", std::to_string(SetXMLClass(O.Class_)));
  // 5. Sequence or time zone.
  if (!EAS) {
    AddAlways("Sequence", std::to_string(O.Sequence));
  } else if (Event || Journal || (Task && AsEvent)) {
    if (vCal.TimeZones.empty() && !Sub) vCal.TimeZones.push_back(LocalTimeZoneTovTimeZone());
    if (!vCal.TimeZones.empty() && O.DTStart != 0 && !IsAllDayTime(O.DTStart)) {
      const std::size_t Index = O.TimeZoneIndex >= 0 && static_cast<std::size_t>(O.TimeZoneIndex) < vCal.TimeZones.size()
                                    ? static_cast<std::size_t>(O.TimeZoneIndex)
                                    : 0;
      PT = &vCal.TimeZones[Index];
      AddAlways(P + "TimeZone", ConvertvTimeZoneToTimeZone(*PT));
    }
  }
  // 6. Organizer.
  if (!EAS) {
    AddAlways("Organizer", O.Organizer);
    AddAlways("Contact", O.Contact);
    AddAlways("Geo", O.Geo);
  } else if (Event && !O.Organizer.empty()) {
    const AnsiString Address = MimeUnit::ValidateEmail(O.Organizer, true);
    const std::size_t At = Address.find('@');
    if (At != AnsiString::npos && At >= 1) AddItem(P + "OrganizerEmail", Address);
  }
  // 7. Location.
  if (Task && AsEvent)
    AddAlways(P + "Location", GetTaskAsEventLocation(O.PercentComplete, O.Status, O.Priority, O.Location));
  else if (!Journal)
    AddAlways(P + "Location", O.Location);
  // 8. Times and identity.
  if (!EAS) {
    AddAlways("Url", StringUnit::GetArrayString(O.URL, " ", true));
    AddItem("CREATED", VGetDate(O.Created, vdtDateTime, tfUTC));
    AddItem("LAST-MODIFIED", VGetDate(O.Modified, vdtDateTime, tfUTC));
  } else if (Event || (Task && AsEvent)) {
    AddItem(P + "DTStamp", ObjectTime(O.Modified, Inv, true));
    if (!Inv) {
      AnsiString UID = O.UID;
      if (!New && UID.size() > kMaxEASUIDLength) UID.resize(kMaxEASUIDLength);
      AddItem(P + "UID", UID);
    } else {
      AddItem(P + "GlobalObjId", Base64::Base64Encode(GetGlobalObjectId(O.UID)));
    }
  }
  // 9. Dates and states.
  if (Task) {
    if (O.DTStart != 0 && O.Due == 0) O.Due = O.DTStart;
    if (!AsEvent) {
      AddAlways(P + "Importance", GetXMLImportance(O.Priority));
      if (EAS && Out) AddAlways("Status", GetXMLTaskStatus(O.Status));
      if (!EAS || Out) AddAlways(P + "PercentComplete", std::to_string(O.PercentComplete));
      if (O.DTStart != 0) {
        AddItem(P + "StartDate", UTCTime(O.DTStart, true, false));
        AddItem(P + "UTCStartDate", UTCTime(O.DTStart, true, true));
      }
      if (O.Due != 0) {
        AddItem(P + "DueDate", UTCTime(O.Due, true, false));
        AddItem(P + "UTCDueDate", UTCTime(O.Due, true, true));
      }
      AddItem(P + "DateCompleted", UTCTime(O.Completed, true, false));
      AddItem(P + "Complete", GetXMLComplete(O.Status));
    } else {
      double Start, End;
      TaskSpan(O, Start, End);
      AddItem(P + "Start", ObjectTime(Start, false, true));
      AddItem(P + "End", ObjectTime(End, false, true));
      AddItem(P + "AllDayEvent", "1");
      AddItem(P + "BusyStatus", "1");
      AddItem(P + "MeetingStatus", O.Status == vsCANCELLED ? "5" : "0");
    }
  } else {
    const bool AllDay = IsAllDayTime(O.DTStart);
    if (AllDay && Out) {
      AddItem(P + "Start", VGetDate(std::fabs(O.DTStart), vdtDateTime, tfFloating, PT));
      AddItem(P + "End", VGetDate(std::fabs(O.DTEnd), vdtDateTime, tfFloating, PT));
    } else {
      AddItem(P + "Start", ObjectTime(O.DTStart, Inv, true));
      // The plain end of an all-day item is its last day, the model's the day
      // after. (Only of an all-day item: the reader takes the day back only
      // from one, so a date ending a timed start stays as it is.)
      const double End = !EAS && AllDay && IsAllDayTime(O.DTEnd) ? O.DTEnd + 1 : O.DTEnd;
      AddItem(P + "End", ObjectTime(End, Inv, true));
    }
    if (!Journal) AddItem(P + "AllDayEvent", AllDay ? "1" : "0");
  }
  // 10. Event status.
  if (Event) {
    AddItem(P + "BusyStatus", std::to_string(GetXMLBusyStatus(O.Transp, O.X)));
    if (!Inv) AddItem(P + "MeetingStatus", std::to_string(GetXMLMeetingStatus(O.Status)));
  }
  // 11. Texts.
  if (!Inv) {
    AddAlways(P + "Subject", O.Summary);
    if (!New) {
      AddAlways(P + "Body", O.Description);
    } else if (EAS && !O.Description.empty()) {
      TXMLObject* Body = Root->AddChild("AirSyncBase:Body");
      Body->AddChild("Type", "1");
      Body->AddChild("Data", O.Description);
      Root->AddChild("AirSyncBase:NativeBodyType", "1");
    }
    if (Journal) {
      for (const TVersitAttribute& X : O.X) {
        if (X.Value.empty()) continue;
        if (X.Name == "X-OUTLOOK-TYPE") AddItem(P + "OutlookType", X.Value);
        if (X.Name == "X-OUTLOOK-COMPANIES") AddItem(P + "OutlookCompany", X.Value);
      }
    }
  }
  // 12. Attendees.
  if (Event && !Inv) {
    TXMLObject* List = nullptr;
    for (const TvAttendee& A : O.Attendees) {
      if (A.Value.empty()) continue;
      if (!List) List = Root->AddChild(P + "Attendees");
      TXMLObject* E = List->AddChild("Attendee");
      E->AddChild("Email", A.Value);
      E->AddChild("Name", A.Name.empty() ? A.Value : A.Name);
      if (New || Out) {
        E->AddChild("AttendeeType", std::to_string(GetXMLAttendeeType(A.Role)));
        E->AddChild("Status", std::to_string(GetXMLAttendeeStatus(A.Status)));
      }
    }
  }
  // 13. Reminders.
  if (!Journal && !O.Alarms.empty()) {
    TvAlarm& R = O.Alarms[0];
    if (!IsDateTimeRelative(R.Trigger) && (!EAS || !Task || AsEvent)) R.Trigger = 0;
    if (!EAS) {
      AddItem("ReminderSet", "1");
      AddItem("ReminderOptions", GetXMLReminderOptions(R.Action));
      AddItem("ReminderMinutesBeforeStart", std::to_string(GetXMLReminderMinutes(R.Trigger)));
    } else if (Task && !AsEvent) {
      if (Out || Private) {
        AddItem(P + "ReminderSet", "1");
        double At = 0;
        if (!IsDateTimeRelative(R.Trigger))
          At = R.Trigger;
        else if (O.Due != 0)
          At = std::fabs(O.Due) - std::fabs(R.Trigger);
        AddItem(P + "ReminderTime", UTCTime(At, true, true));
      }
    } else if (Out) {
      for (const TvAlarm& A : O.Alarms) {
        if (IsDateTimeRelative(A.Trigger)) {
          LeadTime = std::fabs(A.Trigger);
          ReminderMinutes = std::to_string(GetXMLReminderMinutes(A.Trigger));
          if (A.LastAck != 0) Dismissed = true;
        } else if (A.LastAck == 0 || A.LastAck < A.Trigger) {
          DueBy = A.Trigger > kEASDistantTrigger ? AnsiString(kEASDismissedReminder) : ObjectTime(A.Trigger, false, true);
        }
      }
      AddItem(P + "Reminder", ReminderMinutes);
      if (!DueBy.empty())
        AddItem("ReminderDueBy", DueBy);
      else if (Dismissed && O.Recurrence.Type_ == rtNone)
        AddItem("ReminderDueBy", kEASDismissedReminder);
    } else if (Merge || Private) {
      AddItem(P + "Reminder", std::to_string(GetXMLReminderMinutes(R.Trigger)));
    }
  }
  // 14. Recurrence.
  const bool Recurring = O.Recurrence.Type_ != rtNone;
  if (!Journal && Recurring) {
    TXMLObject* Pattern = Root;
    if (!EAS) {
      AddItem("IsRecurring", "1");
    } else {
      if (Out && DueBy.empty() && Dismissed && ReminderCallback) {
        const double Next = ReminderCallback(ReminderCallbackData);
        if (Next != 0) AddItem("ReminderDueBy", ObjectTime(Next - LeadTime, false, true));
      }
      if (!Inv) {
        Pattern = Root->AddChild(P + "Recurrence");
      } else {
        Pattern = Root->AddChild(P + "Recurrences")->AddChild(P + "Recurrence");
        InstanceType = '1';
      }
    }
    // The plain form carries no zone: its times are the machine's. A weekly
    // or daily rule of a zone whose day differs from the machine's at the
    // start (Tuesday 08:00 in Sydney is Monday evening in Berlin) gets its
    // weekdays moved by that day, or the client's occurrences would fall a
    // day off. (Rules by the n-th weekday or by date are left as they are:
    // their days do not move so simply at a month's edges.)
    const int DayShift = EAS ? 0 : MachineDayShift(vCal, O);
    if (DayShift != 0 && (O.Recurrence.Type_ == rtWeekly || O.Recurrence.Type_ == rtDaily) && O.Recurrence.Day != 0) {
      TvRecurrence Shifted = O.Recurrence;
      Shifted.Day = RotateWeekdays(Shifted.Day, DayShift);
      AddXMLRecurrence(Pattern, Shifted, O.DTStart);
    } else {
      AddXMLRecurrence(Pattern, O.Recurrence, O.DTStart);
    }
    if (!EAS) {
      AddItem("PatternStartDate", ObjectTime(O.DTStart, false, false), Pattern);
      if (O.Recurrence.Until_ != 0)
        AddItem("PatternEndDate", ObjectTime(O.Recurrence.Until_, false, false), Pattern);
      else
        AddItem("NoEndDate", "1", Pattern);
    } else {
      if (Task && !AsEvent) AddItem("Start", ObjectTime(O.DTStart, true, false), Pattern);
      if (O.Recurrence.Until_ != 0) {
        // (The end of the Until day, as the iCalendar writer gives it: an
        // end read back from this text holds that time already.)
        const double U = Task && Out ? std::fabs(O.Recurrence.Until_)
                                     : std::trunc(std::fabs(O.Recurrence.Until_)) + 1 - 1.0 / 86400;
        AddItem("Until", ObjectTime(U, (Task && !AsEvent) || Inv, false), Pattern);
      }
    }
  }
  // 15. Exceptions.
  if (Event && !Inv && Recurring && (!O.Exceptions.empty() || vCal.Objects.size() > 1)) {
    TXMLObject* List = Root->AddChild(P + "Exceptions");
    for (const VersitUnit::TvException& D : O.Exceptions) {
      if (!EAS) {
        AddAlways("ExcludeDate", ObjectTime(D.Date, false, false), List);
      } else {
        TXMLObject* E = List->AddChild("Exception");
        E->AddChild("IsDeleted", "1");
        E->AddChild("ExceptionStartTime", ObjectTime(D.Date, false, false));
      }
    }
    for (std::size_t i = 1; i < vCal.Objects.size(); ++i) {
      if (!vCal.Objects[i]) continue;
      TXMLObject* E = List->AddChild("Exception");
      E->AddChild("IsDeleted", "0");
      E->AddChild("ExceptionStartTime", ObjectTime(vCal.Objects[i]->RecurrenceID, false, false));
      AnsiString Text;
      {
        TLentOccurrence Lent(vCal, i);
        Lent.Occurrence().TimeFormat = O.TimeFormat;
        Text = vCalendarToXML(Lent.Calendar(), EAS, Params | EASP_Sub, nullptr, nullptr);
      }
      const AnsiString Inner = InnerXML(Text);
      if (!Inner.empty()) E->AddChild("", Inner, XMLUnit::xetNone);
    }
  }
  // 16. Meeting trailer.
  if (Recurring && Inv) {
    if (O.RecurrenceID != 0) {
      AddItem("RecurrenceId", ObjectTime(O.RecurrenceID, true, true));
      InstanceType = '2';
    }
    AddItem("InstanceType", AnsiString(1, InstanceType));
    AddItem("ResponseRequested", "1");
  }
  // Elements no field reads, as the client sent them (not to the attendees
  // of a meeting request).
  if (!Inv) WriteKeptElements(Root, O.X, EAS, CalendarReadByFields);
  // 17. Attachments.
  if (EAS && Out && !O.Attachments.empty()) {
    TXMLObject* List = Root->AddChild("Attachments");
    for (const TvAttachment& A : O.Attachments) AddXMLAttachment(List, A);
  }
  // 18. Result.
  const AnsiString Text = Tree.XML(true);
  return EAS ? Text : XMLToSIF(Text);
}

}  // namespace VersitConvertUnit
