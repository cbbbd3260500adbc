// Calendar and note text to event, task, journal and note rows.

#include <algorithm>
#include <cmath>
#include <memory>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/MD5.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWTimeZones.h"
#include "groupware/GWVersitContacts_private.h"
#include "groupware/GWVersitEvents_private.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitConvert.h"
#include "versit/VersitNoteXML.h"
#include "versit/VersitUnit.h"

using namespace VersitTypes;
using namespace VersitUnit;
using CalendarCore::AddParamItem;
using GWHelperUnit::TGWSessionObject;

namespace GWVersitUnit {

namespace {

/// Longest note title taken from the first line of its body.
constexpr size_t kNoteTitleLength = 64;

AnsiString FirstRowField(const AnsiString& Table, std::string_view Field) {
  CalendarCore::TResultFields Fields;
  AnsiString T = Table;
  if (!CalendarCore::GetResultFieldsResultLines(T, Fields, false)) return {};
  for (const AnsiString& Line : CalendarCore::ResultValueLines(T)) return CalendarCore::GetFieldResult(Line, Field, Fields);
  return {};
}

// The URL-decoded value of Name (any case) in URL-query text; empty when absent.
AnsiString QueryValue(std::string_view Query, std::string_view Name) {
  size_t Pos = 0;
  while (Pos < Query.size()) {
    size_t End = Query.find('&', Pos);
    if (End == std::string_view::npos) End = Query.size();
    const std::string_view Pair = Query.substr(Pos, End - Pos);
    const size_t Eq = Pair.find('=');
    if (Eq != std::string_view::npos && rtl::SameText(rtl::Trim(Pair.substr(0, Eq)), Name))
      return MimeUnit::URLDecode(Pair.substr(Eq + 1));
    Pos = End + 1;
  }
  return {};
}

AnsiString ClassLetter(TVersitCalendarType Kind) {
  switch (Kind) {
    case vctEvent: return CalendarCore::EventClassEvent;
    case vctToDo: return CalendarCore::EventClassTask;
    case vctJournal: return CalendarCore::EventClassJournal;
    default: return {};
  }
}

AnsiString DateText(double DT, bool Time) {
  int32_t Day = 0, Minutes = 0;
  SetDateTime(DT, Day, Minutes);
  return std::to_string(Time ? Minutes : Day);
}

AnsiString BareAddress(std::string_view Text) {
  return rtl::LowerCase(rtl::Trim(MimeUnit::ValidateEmail(Text, true)));
}

// The plain text of a note's title: the body's first line, cut.
AnsiString TitleFromBody(std::string_view Body) {
  AnsiString Line(Body.substr(0, Body.find_first_of("\r\n")));
  Line = rtl::Trim(Line);
  if (Line.size() > kNoteTitleLength) {
    size_t Cut = kNoteTitleLength;
    // Never split a UTF-8 sequence.
    while (Cut > 0 && (static_cast<unsigned char>(Line[Cut]) & 0xC0) == 0x80) --Cut;
    Line.resize(Cut);
  }
  return rtl::Trim(Line);
}

/// The top-level blocks of a text that begins with a VCALENDAR: each
/// BEGIN:VCALENDAR line at depth 0 up to its END line (a text without a
/// second block is one block).
std::vector<std::string_view> CalendarBlocks(std::string_view Text) {
  std::vector<std::string_view> Blocks;
  size_t Pos = 0, Start = std::string_view::npos;
  int Depth = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string_view::npos) End = Text.size();
    const AnsiString Line = rtl::UpperCase(rtl::Trim(Text.substr(Pos, End - Pos)));
    if (Line.rfind("BEGIN:", 0) == 0) {
      if (Depth == 0) Start = Pos;
      ++Depth;
    } else if (Line.rfind("END:", 0) == 0 && Depth > 0) {
      if (--Depth == 0 && Start != std::string_view::npos) {
        Blocks.push_back(Text.substr(Start, End - Start));
        Start = std::string_view::npos;
      }
    }
    Pos = End + 1;
  }
  if (Blocks.empty()) Blocks.push_back(Text);
  return Blocks;
}

/// The working set of one call.
struct TEventImport {
  AnsiString GroupSessionID, EventID, Type_, FParams, Result;
  TGWSessionObject* O = nullptr;
  int GroupIndex = -1;
  bool BlankID = true, FModified = false;
  size_t Objects = 0, Instances = 0;  // calendar objects met, changed instances skipped
  bool CalendarText = false;

  /// A note, or with File a file item (its body the item's file).
  void StoreNote(TvNote& Note, bool File = false);
  /// The file item ID's file: its content the note's body; its other files
  /// go once that is stored. False (the item's files as they were) when the
  /// file cannot be stored.
  bool SetEventAttachment(TvNote& Note, const AnsiString& ID);
  void StoreCalendar(TvCalendar& Cal, bool AllowOcurrence);
  void StoreObject(TvCalendar& Cal, size_t Index);
  void SetRecurrence(TvCalendar& Cal, size_t Index, const AnsiString& ID);
  void SetAttendees(TvCalendarObject& Obj, const AnsiString& ID);
  void SetReminders(TvCalendarObject& Obj, const AnsiString& ID);
  void SetAttributes(TXVersitParser& Obj, TvCalendar* Cal, const AnsiString& ID,
                     TvCalendarObject* Event = nullptr);
  int32_t OrganizerBits(const TvCalendarObject& Obj) const;
};

void TEventImport::SetAttributes(TXVersitParser& Obj, TvCalendar* Cal, const AnsiString& ID,
                                 TvCalendarObject* Event) {
  if (!EventID.empty()) GWHelperUnit::DeleteBinaryValue(*O, ID, "", "");
  for (const TVersitAttribute& X : Obj.X) {
    if (SkipXAttribute(X.Name)) continue;
    GWAPIUnit::AddItemAttribute(GroupSessionID, ID, X.Value,
                                AnsiString("AtrType=") + CalendarCore::AttributeX +
                                    "&AtrParam=" + MimeUnit::URLEncode(X.Name));
  }
  for (const TVersitAttribute& A : Obj.X_Attributes)
    GWAPIUnit::AddItemAttribute(GroupSessionID, ID,
                                A.PropName + ";" + A.PropMD5 + ";" + A.Name + ";" + MimeUnit::URLEncode(A.Value),
                                AnsiString("AtrType=") + CalendarCore::AttributeXAttr);
  if (!Cal || !Event) return;
  const std::vector<TKeptProperty> Kept = CollectEventKeptProperties(*Event);
  for (size_t I = 0; I < Kept.size(); ++I)
    GWAPIUnit::AddItemAttribute(GroupSessionID, ID, Kept[I].Line,
                                AnsiString("AtrType=") + CalendarCore::AttributeProperty +
                                    "&AtrParam=" + MimeUnit::URLEncode(KeptPropertyParam(Kept[I], I)));
  // The zones the event's times name (that of its DTSTART first, the
  // others marked "extra"), with the rules of the event's period: from its
  // first date to its last one, or on without end for an open series.
  double First = 0, Last = 0;
  for (double D : {Event->DTStart, Event->DTEnd, Event->Due, Event->RecurrenceID}) {
    const double A = std::fabs(D);
    if (A == 0) continue;
    if (First == 0 || A < First) First = A;
    Last = std::max(Last, A);
  }
  // (So are the rules of a zone that a kept list of dates or rule names,
  // in its own name or in the extension name a copy writes it under when
  // the rows cannot hold it: their times are read in it.)
  bool Open = Event->Recurrence.Type_ != rtNone && Event->Recurrence.Until_ == 0;
  for (const char* Name : {"RDATE", "RRULE", "EXDATE", "EXRULE", "X-RDATE", "X-RRULE", "X-EXDATE", "X-EXRULE"})
    Open = Open || Event->FindItem(Name);
  if (Event->Recurrence.Until_ != 0) Last = std::max(Last, std::fabs(Event->Recurrence.Until_));
  bool Main = Event->TimeFormat == tfTZ;
  for (const AnsiString& Name : EventZoneNames(*Event)) {
    const int Index = Cal->FindTimeZone(Name);
    if (Index < 0) continue;
    TvTimeZone Z = Cal->TimeZones[static_cast<size_t>(Index)];
    if (First != 0) VTrimTimeZone(Z, First - 2, Open ? 0 : Last + 2);
    GWAPIUnit::AddItemAttribute(GroupSessionID, ID, VGetTimeZone(Z, Cal->Data.Format),
                                AnsiString("AtrType=") + CalendarCore::AttributeTimeZone +
                                    (Main ? "" : "&AtrParam=extra"));
    Main = false;
  }
}

void TEventImport::StoreNote(TvNote& Note, bool File) {
  if (Note.Summary.empty()) Note.Summary = TitleFromBody(Note.Body);
  const AnsiString BodyMD5 = File ? MD5Unit::StrMD5(Note.Body, true) : AnsiString();
  bool Add = true;
  if (CheckVERIFY(Type_)) {
    if (!File) {
      if (!Note.Body.empty()) Result = GWHelperUnit::VerifyNoteContent(Note.Body, GroupSessionID);
    } else if (Note.Temp.empty() ? !Note.Summary.empty() : true) {
      // A file item of the same name, or (with a content type) of the same
      // content.
      const AnsiString Filter =
          "EvnClass=" + CalendarCore::FormatQuotedString(CalendarCore::EventClassFile) +
          (Note.Temp.empty() ? " And EvnTitle=" + CalendarCore::FormatQuotedString(Note.Summary)
                             : " And EvnContact=" + CalendarCore::FormatQuotedString(BodyMD5));
      Result = rtl::Trim(FirstRowField(GWAPIUnit::GetEventList(GroupSessionID, Filter, "", 0, ""), "EVN_ID"));
    }
    Add = Result.empty();
  }
  if (!Add) return;
  AnsiString Parameters;
  HandleItemUID(true, "EVN", "Evn", GroupSessionID, Note.UID, Type_, EventID, Parameters);
  // A stored file item's new file is written before its row changes: a file
  // that cannot be stored (a name that is no file name, the quota) leaves
  // the item as it was and nothing is answered.
  if (File && !EventID.empty() && !SetEventAttachment(Note, EventID)) return;
  AddParamItem(Parameters, "EvnClass", File ? CalendarCore::EventClassFile : CalendarCore::EventClassNote);
  AddParamItem(Parameters, "EvnShareType", SetVersitClass(Note.Class_));
  AddParamItem(Parameters, "EvnTitle", Note.Summary);
  AddParamItem(Parameters, "EvnType", Note.Categories);
  if (!Note.AltDesc.empty()) {
    AddParamItem(Parameters, "EvnNote", Note.AltDesc);
    AddParamItem(Parameters, "EvnDescFormat", "text/html");
  } else {
    AddParamItem(Parameters, "EvnNote", Note.Description);
    AddParamItem(Parameters, "EvnDescFormat", "text/plain");
  }
  if (File) {
    AddParamItem(Parameters, "EvnLocation", Note.Summary);
    AddParamItem(Parameters, "EvnRID", Note.Summary);
    AddParamItem(Parameters, "EvnComplete", std::to_string(Note.Body.size()));
    AddParamItem(Parameters, "EvnURL", Note.Temp);
    AddParamItem(Parameters, "EvnContact", BodyMD5);
  }
  const double When = Note.Modified != 0 ? Note.Modified : rtl::Now();
  AddParamItem(Parameters, "EvnStartDate", DateText(When, false));
  AddParamItem(Parameters, "EvnStartTime", DateText(When, true));
  Parameters += FParams;
  Result = GWAPIUnit::AddEventInfo(GroupSessionID, Parameters, EventID, "", "");
  if (Result.empty()) return;
  // (A new file item without its file is taken away again.)
  if (File && EventID.empty() && !SetEventAttachment(Note, Result)) {
    GWAPIUnit::DeleteEvent(GroupSessionID, Result, false, "");
    Result.clear();
    return;
  }
  SetAttributes(Note, nullptr, Result);
  if (!File)
    GWAPIUnit::AddItemAttribute(GroupSessionID, Result, Note.Body, AnsiString("AtrType=") + CalendarCore::AttributeNote);
  GWAPIUnit::SetItemTags(GroupSessionID, Result, Note.Categories, ";NOEDITCOUNTER");
  GWAPIUnit::AddEventInfo(GroupSessionID, "", Result, "", Type_);
  if (!File) SetAttachments(*O, GroupIndex, Result, Type_, nullptr, FModified, Note.Attachments);
}

bool TEventImport::SetEventAttachment(TvNote& Note, const AnsiString& ID) {
  GWHelperUnit::TGroupSession& Group = O->GroupSessions[static_cast<size_t>(GroupIndex)];
  std::string GroupID = Group.GroupID, ObjectID = ID;
  GWAttachments::ProcessGroupIDAndObjectID(O, GroupIndex, GroupID, ObjectID);
  const std::string Params = "AttName=" + MimeUnit::URLEncode(Note.Summary) + "&AttDesc=" +
                             MimeUnit::URLEncode(Note.Summary) + "&AttType=F&AttSize=" +
                             std::to_string(Note.Body.size()) + "&AttTime=" +
                             std::to_string(SetUnixTime(Note.Created)) + "&";
  std::string Content = Note.Body;
  const std::string Stored = GWAttachments::AddAttachmentObject(Group, GroupID, ObjectID, Params, Content);
  if (Stored.empty()) return false;
  GWAttachments::DeleteAttachmentsObject(Group, GroupID, ObjectID, "", Stored);
  return true;
}

int32_t TEventImport::OrganizerBits(const TvCalendarObject& Obj) const {
  if (!BlankID || Obj.Organizer.empty()) return 0;
  AnsiString Organizer = BareAddress(Obj.Organizer);
  if (Organizer.rfind("mailto:", 0) == 0) Organizer.erase(0, 7);
  const AnsiString Primary = rtl::LowerCase(AccountUnit::GetPrimaryEmail(Organizer));
  const AnsiString Own = rtl::LowerCase(O->Email);
  return (!Own.empty() && (Organizer == Own || Primary == Own)) ? 1 : 2;
}

void TEventImport::StoreCalendar(TvCalendar& Cal, bool AllowOcurrence) {
  for (size_t I = 0; I < Cal.Objects.size(); ++I) {
    ++Objects;
    if (Cal.Objects[I]->RecurrenceID != 0 && !AllowOcurrence) {
      ++Instances;
      continue;
    }
    StoreObject(Cal, I);
  }
}

void TEventImport::StoreObject(TvCalendar& Cal, size_t Index) {
  TvCalendarObject& Obj = *Cal.Objects[Index];
  Result.clear();
  const bool ToDo = Obj.Type_ == vctToDo;
  AnsiString FClass = ClassLetter(Obj.Type_);
  if (Obj.RecurrenceID != 0) FClass = CalendarCore::EventClassOccurrence;
  // A one-day all-day event ends the day after it starts.
  if (!ToDo && IsAllDayTime(Obj.DTStart) && Obj.DTStart == Obj.DTEnd) Obj.DTEnd -= 1.0;
  const double Start = ToDo ? Obj.Due : Obj.DTStart;
  const double End = ToDo ? Obj.DTStart : Obj.DTEnd;

  bool Add = true;
  if (CheckVERIFY(Type_)) {
    if (!Obj.Summary.empty()) {
      const AnsiString Query = "EvnClass=" + CalendarCore::FormatQuotedString(FClass) +
                               " And EvnTitle=" + CalendarCore::FormatQuotedString(Obj.Summary) +
                               " And EvnStartDate=" + DateText(Start, false) + " And EvnStartTime=" +
                               DateText(Start, true) + " And EvnEndDate=" + DateText(End, false) +
                               " And EvnEndTime=" + DateText(End, true);
      Result = FirstRowField(GWAPIUnit::GetEventList(GroupSessionID, Query, "", 0, ""), "EVN_ID");
    }
    Add = Result.empty();
  }
  if (!Add) return;
  if (BlankID && !EventID.empty()) EventID.clear();

  AnsiString P;
  HandleItemUID(true, "EVN", "Evn", GroupSessionID, Obj.UID, Type_, EventID, P);
  // The object's own UID is the event's UID (its occurrences share it).
  if (P.find("EvnUID=") == AnsiString::npos && !Obj.UID.empty()) AddParamItem(P, "EvnUID", Obj.UID);
  AddParamItem(P, "EvnClass", FClass);
  AddParamItem(P, "EvnShareType", SetVersitClass(Obj.Class_));
  AddParamItem(P, "EvnSequence", std::to_string(Obj.Sequence));
  AddParamItem(P, "EvnTitle", Obj.Summary);
  if (VersitCheckParamType(Type_, ";NOEDITTAGS") == 0) AddParamItem(P, "EvnType", Obj.Categories);
  if (!Obj.AltDesc.empty()) {
    AddParamItem(P, "EvnNote", Obj.AltDesc);
    AddParamItem(P, "EvnDescFormat", "text/html");
  } else {
    AddParamItem(P, "EvnNote", Obj.Description);
    AddParamItem(P, "EvnDescFormat", "text/plain");
  }
  if (Obj.Type_ == vctJournal) {
    AnsiString Location;
    const int T = Obj.FindX("X-OUTLOOK-TYPE");
    if (T >= 0) Location = Obj.X[static_cast<size_t>(T)].Value;
    const int C = Obj.FindX("X-OUTLOOK-COMPANIES");
    if (C >= 0) Location += "|" + Obj.X[static_cast<size_t>(C)].Value;
    AddParamItem(P, "EvnLocation", Location);
  } else {
    AddParamItem(P, "EvnLocation", Obj.Location);
  }
  AddParamItem(P, "EvnContact", Obj.Contact);
  AddParamItem(P, "EvnOrganizer", Obj.Organizer);
  AddParamItem(P, "EvnPriority", std::to_string(Obj.Priority));
  AddParamItem(P, "EvnComplete", std::to_string(ToDo && Obj.Status == vsCOMPLETED ? 100 : Obj.PercentComplete));
  // The column parts its URLs by blanks: a blank inside one (a path of a
  // client that did not encode it) is written in its URI form, %20, so the
  // URL comes back whole, not as two.
  AnsiString URLs;
  for (const AnsiString& U : Obj.URL) {
    if (!URLs.empty()) URLs += ' ';
    URLs += StringUnit::StringReplaceEx(U, " ", "%20", StringUnit::rfReplaceAll);
  }
  AddParamItem(P, "EvnURL", URLs);
  AddParamItem(P, "EvnStatus", GWSetStatus(Obj.Status));
  AddParamItem(P, "EvnTimeFormat", GWSetTimeFormat(Obj.TimeFormat));
  AddParamItem(P, "EvnCompleted", std::to_string(SetUnixTime(Obj.Completed)));
  if (!Obj.MeetingId.empty()) AddParamItem(P, "EvnMeetingId", Obj.MeetingId);
  if (QueryValue(FParams, "EvnFlags").empty())
    AddParamItem(P, "EvnFlags", std::to_string(GetEventVersitFlags(Obj) | OrganizerBits(Obj)));
  AddParamItem(P, "EvnStartDate", DateText(Start, false));
  AddParamItem(P, "EvnStartTime", DateText(Start, true));
  AddParamItem(P, "EvnEndDate", DateText(End, false));
  AddParamItem(P, "EvnEndTime", DateText(End, true));
  P += FParams;
  Result = GWAPIUnit::AddEventInfo(GroupSessionID, P, EventID, GetParamTypeValue(Type_, ";RCRID=", false), "");
  if (Result.empty()) return;
  const AnsiString ID = Result;
  SetRecurrence(Cal, Index, ID);
  Result = ID;
  SetAttendees(Obj, ID);
  SetReminders(Obj, ID);
  SetAttributes(Obj, &Cal, ID, &Obj);
  SetAttachments(*O, GroupIndex, ID, Type_, nullptr, FModified, Obj.Attachments);
  if (VersitCheckParamType(Type_, ";NOEDITTAGS") == 0)
    GWAPIUnit::SetItemTags(GroupSessionID, ID, Obj.Categories, ";NOEDITCOUNTER");
  GWAPIUnit::AddEventInfo(GroupSessionID, "", ID, "", Type_);
}

void TEventImport::SetRecurrence(TvCalendar& Cal, size_t Index, const AnsiString& ID) {
  TvCalendarObject& Obj = *Cal.Objects[Index];
  if (Obj.Recurrence.Type_ == rtNone) {
    if (!EventID.empty()) GWAPIUnit::DeleteEventRecurrence(GroupSessionID, EventID, false);
    return;
  }
  const TvRecurrence& R = Obj.Recurrence;
  AnsiString P;
  if (R.Until_ != 0) AddParamItem(P, "RcrEndDate", std::to_string(SystemUnit::GregorianToJD(std::fabs(R.Until_))));
  AddParamItem(P, "RcrDayRepetition", std::to_string(R.DayRepeat));
  AddParamItem(P, "RcrDayOfWeekNumber", std::to_string(R.Day));
  AddParamItem(P, "RcrWeekRepetition", std::to_string(R.WeekRepeat));
  AddParamItem(P, "RcrWeekOfMonthNumber", std::to_string(R.Week));
  AddParamItem(P, "RcrMonthRepetition", std::to_string(R.MonthRepeat));
  AddParamItem(P, "RcrMonthOfYearNumber", std::to_string(R.Month));
  AddParamItem(P, "RcrYearRepetition", std::to_string(R.YearRepeat));
  AddParamItem(P, "RcrCount", std::to_string(R.Occurences));
  const AnsiString RCRID = GWAPIUnit::AddEventRecurrence(GroupSessionID, ID, P, "");
  if (RCRID.empty()) return;
  for (const TvException& E : Obj.Exceptions) {
    AnsiString EP;
    AddParamItem(EP, "ExpDate", std::to_string(SystemUnit::GregorianToJD(std::fabs(E.Date))));
    GWAPIUnit::AddEventException(GroupSessionID, RCRID, EP, "");
  }
  if (Cal.Objects.size() < 2) return;
  AnsiString EvnFolder;
  const TGWSessionObject& S = *O;
  if (S.GroupSessions[static_cast<size_t>(GroupIndex)].GroupType != GWHelperUnit::gtFolder && !EventID.empty())
    EvnFolder = FirstRowField(GWAPIUnit::GetEventInfo(GroupSessionID, EventID, "", true), "EvnFolder");
  const AnsiString Flags = QueryValue(FParams, "EvnFlags");
  for (size_t I = 1; I < Cal.Objects.size(); ++I) {
    TvCalendarObject& Occ = *Cal.Objects[I];
    if (I == Index || Occ.RecurrenceID == 0 || Occ.UID != Obj.UID) continue;
    // The instance alone, in a calendar of the source's format and zones.
    TvCalendar One;
    One.Data.Format = Cal.Data.Format;
    One.Data.Version = Cal.Data.Version;
    One.TimeZones = Cal.TimeZones;
    auto Copy = std::make_unique<TvCalendarObject>(&One);
    Copy->SetVersit(Occ.Data.Content.empty() ? Occ.GetVersit(true) : Occ.Data.Content);
    Copy->TimeFormat = Occ.TimeFormat;
    Copy->TimeZoneIndex = Occ.TimeZoneIndex;
    One.Objects.push_back(std::move(Copy));
    const AnsiString Text = One.GetVersit(true);
    AnsiString Options = ";;RCRID=" + RCRID;
    if (!EvnFolder.empty() || !Flags.empty()) {
      Options += ";;PARAMS=";
      if (!EvnFolder.empty()) Options += "EvnFolder=" + MimeUnit::URLEncode(EvnFolder) + "&";
      if (!Flags.empty()) Options += "EvnFlags=" + MimeUnit::URLEncode(Flags) + "&";
    }
    const AnsiString OccID = vCalendarToGW(GroupSessionID, "", Text, Options, true);
    if (OccID.empty()) continue;
    AnsiString EP;
    AddParamItem(EP, "ExpDate", std::to_string(SystemUnit::GregorianToJD(std::fabs(Occ.RecurrenceID))));
    AddParamItem(EP, "ExpEvnID", OccID);
    GWAPIUnit::AddEventException(GroupSessionID, RCRID, EP, "");
  }
}

void TEventImport::SetAttendees(TvCalendarObject& Obj, const AnsiString& ID) {
  if (!EventID.empty()) GWAPIUnit::DeleteEventContacts(GroupSessionID, EventID, "");
  for (const TvAttendee& A : Obj.Attendees) {
    AnsiString P;
    AddParamItem(P, "CntEmail", rtl::LowerCase(A.Value));
    AddParamItem(P, "CntContactName", A.Name);
    AddParamItem(P, "CntStatus", GWSetStatus(A.Status));
    AddParamItem(P, "CntRSVP", A.RSVP ? "1" : "0");
    AddParamItem(P, "CntRole", RoleLetter(A.Role));
    GWAPIUnit::AddEventContact(GroupSessionID, ID, P, "");
  }
}

void TEventImport::SetReminders(TvCalendarObject& Obj, const AnsiString& ID) {
  if (!EventID.empty()) GWAPIUnit::DeleteEventReminders(GroupSessionID, EventID, "");
  for (const TvAlarm& A : Obj.Alarms) {
    if (A.Trigger == 0) continue;
    AnsiString P;
    const char* Kind = A.Action == aaAudio   ? CalendarCore::ReminderAudio
                       : A.Action == aaEmail ? CalendarCore::ReminderEmail
                                             : CalendarCore::ReminderPopup;
    AddParamItem(P, "RmnActionType", Kind);
    AddParamItem(P, "RmnActionValue", A.Value);
    AddParamItem(P, "RmnTitle", A.Title);
    const bool Relative = IsDateTimeRelative(A.Trigger);
    AddParamItem(P, "RmnMinutesBefore", Relative ? std::to_string(std::lround(A.Trigger * -1440.0)) : "0");
    AddParamItem(P, "RmnDaysBefore", "0");
    AddParamItem(P, "RmnHoursBefore", "0");
    AddParamItem(P, "RmnLastAck", std::to_string(SetUnixTime(A.LastAck)));
    AddParamItem(P, "RmnTime", Relative ? "0" : std::to_string(SetUnixTime(A.Trigger)));
    GWAPIUnit::AddEventReminder(GroupSessionID, ID, P, "");
  }
}

/// The calendar text of a SIF client's update of the stored item EventID.
/// The client sends back all it holds, which is only what the SIF form
/// carries: what it was not given of the stored item (the priority of an
/// event, the roles and answers of the attendees, the alarms, extension
/// properties, the lines kept beside the rows, ...) is kept, and each field
/// it changed of what it was given is taken. Stored: the stored item as
/// GWTovCalendar builds it. Without a stored item that the session sees
/// whole, the client's item alone.
AnsiString SIFUpdateTovCalendar(std::string_view GroupSessionID, std::string_view EventID, std::string_view XML,
                                int32_t FP, bool Private, std::unique_ptr<TvCalendar> Stored) {
  const AnsiString Sent = VersitConvertUnit::XMLTovCalendar(XML, false, FP, nullptr, Private, nullptr, {});
  if (Sent.empty()) return Sent;
  if (!Stored || Stored->Objects.empty() || Stored->Objects[0]->Undisclosed) return Sent;
  const AnsiString SeenXML = GWTovCalendar(GroupSessionID, EventID, "sif=" + std::to_string(FP));
  if (SeenXML.empty()) return Sent;
  TvCalendar New, Seen;
  New.ZoneResolver = Seen.ZoneResolver = CalendarCore::ResolveZoneName;
  New.SetVersit(Sent);
  Seen.SetVersit(VersitConvertUnit::XMLTovCalendar(SeenXML, false, FP, nullptr, Private, nullptr, {}));
  if (New.Objects.empty() || Seen.Objects.empty()) return Sent;
  VersitConvertUnit::TakeClientCalendarChanges(*Stored, New, Seen);
  // (The item's id stands in for a UID it does not have: it does not
  // become its UID.)
  if (Stored->Objects[0]->UID == EventID && Stored->Objects[0]->FindX("X-SERVER-UID") < 0)
    for (auto& Obj : Stored->Objects)
      if (Obj && Obj->UID == EventID) Obj->UID.clear();
  return Stored->GetVersit(true);
}

}  // namespace

AnsiString vCalendarToGW(std::string_view GroupSessionID, std::string_view EventID, std::string_view Item,
                         std::string_view Type_, bool AllowOcurrence) {
  TEventImport W;
  if (!GWHelperUnit::GetGroupSession(GroupSessionID, W.O, W.GroupIndex)) return {};
  W.GroupSessionID = AnsiString(GroupSessionID);
  W.EventID = AnsiString(EventID);
  W.BlankID = EventID.empty();
  W.Type_ = AnsiString(Type_.substr(0, kMaxOptionsLength));
  TGWSessionObject& O = *W.O;
  AnsiString Answer;
  GWAttachments::TFileJournal Journal(O);
  GWHelperUnit::TransactionLock(O);
  try {
    W.FParams = GetParamTypeValue(W.Type_, ";PARAMS=", false);
    const bool ExResult = VersitCheckParamType(W.Type_, ";EXRESULT") > 0;
    int32_t FP = 0;
    AnsiString Text(Item);
    const VersitConvertType VType = GetVersitParamType(W.Type_, FP, Text);
    if (VType == vctTextPlain) {
      TvNote Note;
      Note.Body = Text;
      W.StoreNote(Note);
    } else if (VType == vctSIF || VType == vctEAS) {
      // Calendar items, notes and file items in synchronisation XML
      // (ActiveSync merged into the stored item, a SIF update kept with what
      // the form does not carry).
      AnsiString Tag;
      VersitConvertUnit::ParseXML(Text, Tag, false);
      std::unique_ptr<TvCalendar> Master;
      // (A stored note is no calendar: it is read from its own text.)
      std::unique_ptr<TvNote> NoteMaster;
      if (!W.EventID.empty()) {
        const AnsiString Stored = GWTovCalendar(GroupSessionID, W.EventID, "", &Master);
        if (!Master && !Stored.empty()) {
          auto Note = std::make_unique<TvNote>();
          Note->SetVersit(Stored);
          if (rtl::SameText(rtl::Trim(Note->Data.ObjectType), "VNOTE")) NoteMaster = std::move(Note);
        }
      }
      AnsiString Prefixed = Text;
      AnsiString PrefixedTag;
      VersitConvertUnit::ParseXML(Prefixed, PrefixedTag, true);
      const bool FileXML = rtl::SameText(Tag, "File");
      const bool SIFNote = rtl::SameText(Tag, "note");
      const bool NoteXML = SIFNote || (VType == vctEAS && NoteMaster) ||
                           (!Master && rtl::UpperCase(PrefixedTag).rfind("NOTES:", 0) == 0);
      if (NoteXML && !FileXML) {
        const AnsiString NoteText =
            SIFNote ? VersitConvertUnit::XMLTovNote(Text, VType == vctEAS, 0, nullptr)
                    : VersitConvertUnit::XMLTovNote(Text, VType == vctEAS, FP, VType == vctEAS ? NoteMaster.get() : nullptr);
        if (!NoteText.empty()) {
          TvNote Note;
          Note.SetVersit(NoteText);
          // A SIF client's update keeps what it was not given of the stored
          // note (its description, attachments, extension properties).
          if (VType == vctSIF && NoteMaster) {
            TvNote Seen;
            const AnsiString SeenXML = GWTovCalendar(GroupSessionID, W.EventID, "sif=" + std::to_string(FP));
            if (!SeenXML.empty() && !VersitConvertUnit::XMLTovNote(SeenXML, false, SIFNote ? 0 : FP, &Seen).empty())
              VersitConvertUnit::KeepUnseenNoteFields(Note, *NoteMaster, Seen);
            if (Note.UID == W.EventID) Note.UID.clear();
          }
          W.StoreNote(Note);
        }
      } else if (FileXML) {
        // A file item: stored only with a name.
        std::unique_ptr<TvNote> File = VersitConvertUnit::FileTovNote(Text);
        if (File && !File->Summary.empty()) W.StoreNote(*File, true);
      } else {
        const AnsiString Folder = GWAPIUnit::GetFolderInfo(GroupSessionID, false);
        const bool Private = FirstRowField(Folder, "FdrShared") == "0";
        if (VType == vctSIF && !W.EventID.empty())
          Text = SIFUpdateTovCalendar(GroupSessionID, W.EventID, Text, FP, Private, std::move(Master));
        else
          Text = VersitConvertUnit::XMLTovCalendar(Text, VType == vctEAS, FP, Master.get(), Private, nullptr, {});
        if (!Text.empty()) {
          TvCalendar Cal;
          Cal.ZoneResolver = CalendarCore::ResolveZoneName;
          Cal.SetVersit(Text);
          W.StoreCalendar(Cal, AllowOcurrence);
        }
      }
    } else {
      TVersitParser V;
      V.SetVersit(Text);
      const AnsiString Name = rtl::UpperCase(rtl::Trim(V.Data.ObjectType));
      if (Name == "VNOTE") {
        TvNote Note;
        Note.SetVersit(Text);
        W.StoreNote(Note);
      } else if (!Name.empty()) {
        // An iCalendar stream may hold several VCALENDAR objects: each one's
        // components are stored.
        W.CalendarText = true;
        for (const std::string_view Block : CalendarBlocks(Text)) {
          TvCalendar Cal;
          Cal.ZoneResolver = CalendarCore::ResolveZoneName;
          Cal.SetVersit(Block);
          const AnsiString Before = W.Result;
          W.StoreCalendar(Cal, AllowOcurrence);
          if (W.Result.empty()) W.Result = Before;
        }
      }
    }
    Answer = W.Result;
    if (ExResult && !W.Result.empty())
      Answer = ImportResultTable("EVN_ID", W.Result, W.FModified);
  } catch (...) {
    Answer = W.Result;
  }
  FinishImport(O, Journal, Answer);
  if (Answer.empty() && W.CalendarText && O.LastError != 10 && O.LastError != 3) {
    // Nothing stored: say why.
    O.LastError = 4;
    if (W.Objects == 0)
      O.LastErrorReason = "no event, task, journal entry or note in the text (calendar objects must stand in a "
                          "VCALENDAR)";
    else if (W.Instances == W.Objects)
      O.LastErrorReason = "only changed instances (RECURRENCE-ID) without the series they belong to";
  }
  return Answer;
}

}  // namespace GWVersitUnit
