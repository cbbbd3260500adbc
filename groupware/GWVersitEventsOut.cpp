// Event, task, journal and note rows to calendar and note text.

#include <algorithm>
#include <cmath>
#include <memory>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "db/CalendarDB.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIEvents_private.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWPending.h"
#include "groupware/GWServiceHooks.h"
#include "groupware/GWTimeZones.h"
#include "groupware/GWVersitEvents_private.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitCalendarXML.h"
#include "versit/VersitNoteXML.h"
#include "versit/VersitConvert.h"
#include "versit/VersitUnit.h"

using namespace VersitTypes;
using namespace VersitUnit;
using CalendarCore::GetFieldResult;
using CalendarCore::TResultFields;
using GWHelperUnit::TGWSessionObject;

namespace GWVersitUnit {

namespace {

// Reads a column as a 32-bit number. Blank or non-numeric text gives 0, and so does a number that
// does not fit: "2147483648" becomes 0 instead of wrapping to a negative value.
int32_t Int(const AnsiString& S) {
  const int64_t V = rtl::StrToIntDef(rtl::Trim(S), 0);
  return V < INT32_MIN || V > INT32_MAX ? 0 : static_cast<int32_t>(V);
}

// The rows of a result table with its field map.
struct TTable {
  TResultFields Fields;
  std::vector<AnsiString> Lines;
  // Lines stays empty when the field header cannot be read, so callers treat an unreadable result
  // like one without rows.
  explicit TTable(AnsiString Text) {
    if (CalendarCore::GetResultFieldsResultLines(Text, Fields, false)) Lines = CalendarCore::ResultValueLines(Text);
  }
  // Row has to be below Lines.size(), as the index is not checked here; callers loop over Lines or
  // test that it is not empty first.
  AnsiString F(size_t Row, std::string_view Name) const { return GetFieldResult(Lines[Row], Name, Fields); }
};

// Kept X- properties and parameters, the note body and the zones, from the
// item's attribute rows T.
void ReadAttributes(const TTable& T, TXVersitParser& Obj, TvCalendar* Cal, AnsiString* Body,
                    std::vector<TKeptProperty>* Kept) {
  // Each kept property waits here with the position read from its parameter, because the rows need
  // not arrive in that order.
  std::vector<std::pair<size_t, TKeptProperty>> Props;
  size_t Extra = 0;  // zones of other properties go after the event's own
  for (size_t I = 0; I < T.Lines.size(); ++I) {
    const AnsiString Type = T.F(I, "AtrType");
    const AnsiString Value = T.F(I, "DataValue");
    if (Type == CalendarCore::AttributeX) {
      AddXAttribute(Obj.X, T.F(I, "AtrParam"), Value, "", "", veNone);
    } else if (Type == CalendarCore::AttributeXAttr) {
      // The value holds three parts ended by semicolons and then the rest, which may contain
      // semicolons itself. "A;B;C;x%3By;z" gives A, B, C and "x%3By;z", and the last part decodes
      // to "x;y;z".
      AnsiString Part[4];
      size_t Pos = 0;
      for (size_t K = 0; K < 3; ++K) {
        const size_t Semi = Value.find(';', Pos);
        if (Semi == AnsiString::npos) {
          Part[K] = Value.substr(Pos);
          // Moving Pos to the end leaves Part[3] empty when the value has fewer than three
          // semicolons; the parts not reached stay empty too.
          Pos = Value.size();
          break;
        }
        Part[K] = Value.substr(Pos, Semi - Pos);
        Pos = Semi + 1;
      }
      Part[3] = Pos < Value.size() ? Value.substr(Pos) : AnsiString();
      AddXAttribute(Obj.X_Attributes, Part[2], MimeUnit::URLDecode(Part[3]), Part[0], Part[1], veNone);
    } else if (Type == CalendarCore::AttributeNote && Body) {
      *Body = Value;
    } else if (Type == CalendarCore::AttributeTimeZone && Cal) {
      TvTimeZone Z;
      // The zone text is read in the format the calendar has at this moment, which is before
      // GWTovCalendar applies a requested version.
      VSetTimeZone(Value, Z, Cal->Data.Format);
      if (T.F(I, "AtrParam") == "extra") {
        Cal->TimeZones.push_back(std::move(Z));
        ++Extra;
      } else {
        // Inserting in front of the extra zones keeps the event's own zones first whatever the row
        // order: an extra X followed by an own Y ends up as Y, X. The order matters because a
        // zoned object is written in the first zone.
        Cal->TimeZones.insert(Cal->TimeZones.end() - static_cast<std::ptrdiff_t>(Extra), std::move(Z));
      }
    } else if (Type == CalendarCore::AttributeProperty && Kept) {
      TKeptProperty P;
      const size_t Position = ReadKeptPropertyParam(T.F(I, "AtrParam"), P);
      P.Line = Value;
      Props.emplace_back(Position, std::move(P));
    }
  }
  // The stable sort lets properties with the same position keep the order of their rows.
  std::stable_sort(Props.begin(), Props.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
  if (Kept)
    for (auto& [Position, P] : Props) Kept->push_back(std::move(P));
}

void ProcessAttributes(std::string_view GroupSessionID, std::string_view EventID, TXVersitParser& Obj,
                       TvCalendar* Cal, AnsiString* Body, std::vector<TKeptProperty>* Kept = nullptr) {
  ReadAttributes(TTable(GWAPIUnit::GetItemAttributes(GroupSessionID, EventID, "", false)), Obj, Cal, Body, Kept);
}

void GetReminders(std::string_view GroupSessionID, std::string_view EventID, TvCalendarObject& Obj) {
  const TTable T(GWAPIUnit::GetEventReminders(GroupSessionID, EventID));
  for (size_t I = 0; I < T.Lines.size(); ++I) {
    TvAlarm A;
    // The offset is a negative fraction of days before the event: 1 day, 12 hours and 30 minutes
    // become -(1 + 0.5 + 0.0208), about -1.5208.
    A.Trigger = -(Int(T.F(I, "RmnDaysBefore")) + Int(T.F(I, "RmnHoursBefore")) / 24.0 +
                  Int(T.F(I, "RmnMinutesBefore")) / 1440.0);
    const int64_t Time = rtl::StrToIntDef(rtl::Trim(T.F(I, "RmnTime")), 0);
    // A stored absolute time replaces the offset computed above. The range test comes before the
    // cast, which would otherwise wrap a larger number to a wrong moment.
    if (Time > 0 && Time <= UINT32_MAX) A.Trigger = GetUnixTime(static_cast<uint32_t>(Time));
    A.Title = T.F(I, "RmnTitle");
    const int64_t Ack = rtl::StrToIntDef(rtl::Trim(T.F(I, "RmnLastAck")), 0);
    A.LastAck = Ack > 0 && Ack <= UINT32_MAX ? GetUnixTime(static_cast<uint32_t>(Ack)) : 0;
    const AnsiString Kind = T.F(I, "RmnActionType");
    // A kind that is neither e-mail nor audio, blank included, becomes a display alarm.
    A.Action = Kind == CalendarCore::ReminderEmail ? aaEmail : Kind == CalendarCore::ReminderAudio ? aaAudio : aaDisplay;
    A.Value = T.F(I, "RmnActionValue");
    Obj.Alarms.push_back(std::move(A));
  }
}

// The rule a recurrence row holds (Field answers its columns by name).
template <typename FieldFn>
TvRecurrence RecurrenceOfRow(FieldFn Field) {
  TvRecurrence R;
  // The end is a day number; -1 in place of the minutes asks for a date without a time of day. A
  // day of 0 or less means the rule has no end date, kept as 0.
  const int32_t End = Field("RcrEndDate");
  R.Until_ = End > 0 ? GetDateTime(End, -1) : 0;
  R.Occurences = Field("RcrCount");
  R.DayRepeat = Field("RcrDayRepetition");
  R.Day = Field("RcrDayOfWeekNumber");
  R.WeekRepeat = Field("RcrWeekRepetition");
  R.Week = Field("RcrWeekOfMonthNumber");
  R.MonthRepeat = Field("RcrMonthRepetition");
  R.Month = Field("RcrMonthOfYearNumber");
  R.YearRepeat = Field("RcrYearRepetition");
  // The kind of rule is deduced from which columns are filled, and the order of the tests decides
  // when several are. A week repetition wins over the rest, and a year repetition is tested before
  // the month columns because a yearly rule may name a month as well. DayRepeat 2 with the week,
  // month and year columns at 0 is daily; MonthRepeat 1 with Day 0 is rtMonthPosition, and with a
  // weekday it is rtMonthDaily.
  if (R.WeekRepeat >= 1)
    R.Type_ = rtWeekly;
  else if (R.YearRepeat >= 1)
    // (A yearly rule of the n-th weekday holds its weekdays: FREQ=YEARLY;
    // BYMONTH=11;BYDAY=4TH leaves DayRepeat at 0.)
    R.Type_ = R.DayRepeat != 0 || R.Day != 0 ? rtYearDaily : rtYearMonthly;
  else if (!(R.Month > 0 || R.MonthRepeat >= 1))
    R.Type_ = R.DayRepeat > 0 ? rtDaily : rtNone;
  else
    R.Type_ = R.Day != 0 ? rtMonthDaily : rtMonthPosition;
  return R;
}

// The series of Obj alone (its start, end, rule and frame), to look its
// occurrences up in; null when it does not recur or has no time of day.
std::unique_ptr<TvCalendarObject> SeriesOf(TvCalendar& Cal, const TvCalendarObject& Obj) {
  if (Obj.DTStart <= 0 || Obj.Recurrence.Type_ == rtNone) return nullptr;
  // Exceptions are not copied, so an excluded day still has an occurrence to be found. The copy is
  // tied to Cal and carries a zone index, so the zones must have been read into Cal before this
  // call.
  auto Series = std::make_unique<TvCalendarObject>(&Cal);
  Series->Type_ = Obj.Type_;
  Series->DTStart = Obj.DTStart;
  Series->DTEnd = Obj.DTEnd;
  Series->Recurrence = Obj.Recurrence;
  Series->TimeFormat = Obj.TimeFormat;
  Series->TimeZoneIndex = Obj.TimeZoneIndex;
  Series->GetItems();
  return Series;
}

// The moment of the series' occurrence on the stored day of an exception
// (the machine-local day of the moment it was stored with). The series
// keeps its start's wall time in its own frame, its zone or UTC, so past a
// switch of that frame's offset (or of the machine's) its occurrences fall
// at other machine times than the start: the day's occurrence is looked
// up among the series' own (SeriesOf), the one nearest the start's machine
// time of day when there are several. A day without one (or no series, or
// a to-do's StartMinutes of -1) keeps the start's machine time of day.
double OccurrenceOnDay(TvCalendarObject* Series, int32_t Day, int32_t StartMinutes) {
  constexpr size_t kAroundTheDay = 64;  // (occurrences of three days at most, of an hourly rule too)
  // This is the answer to fall back on, and also the yardstick for choosing among several
  // occurrences of the day.
  const double Plain = GetDateTime(Day, StartMinutes);
  if (StartMinutes < 0 || !Series) return Plain;
  const double Date = SystemUnit::JDToGregorian(Day);
  double Best = 0;
  // The search runs from one day before to two days after, and the day test then drops the
  // neighbours. With a start at 09:00 whose occurrence falls at 10:00 machine time after a switch,
  // Plain is 09:00 but 10:00 is returned.
  for (double O : Series->Occurrences(Date + 2, kAroundTheDay, Date - 1))
    if (O > 0 && SystemUnit::GregorianToJD(O) == Day && (Best == 0 || std::fabs(O - Plain) < std::fabs(Best - Plain)))
      Best = O;
  return Best > 0 ? Best : Plain;
}

// The recurrence row, its exception dates and its changed occurrences.
void GetRecurrence(std::string_view GroupSessionID, std::string_view EventID, std::string_view Class,
                   int32_t StartMinutes, TvCalendar& Cal, TvCalendarObject& Obj) {
  // Without a recurrence row Obj is left as it was. When there are several rows, the first one
  // supplies both the rule and the id its exceptions are looked up by.
  const TTable T(GWAPIUnit::GetEventRecurrence(GroupSessionID, EventID));
  if (T.Lines.empty()) return;
  Obj.Recurrence = RecurrenceOfRow([&](std::string_view Name) { return Int(T.F(0, Name)); });

  const TTable E(GWAPIUnit::GetEventException(GroupSessionID, T.F(0, "RCR_ID")));
  Obj.Exceptions.clear();
  // SeriesOf copies the rule from Obj, so it has to run after Obj.Recurrence is set. Without
  // exceptions there is nothing to look up and the series is not built.
  const std::unique_ptr<TvCalendarObject> Series = E.Lines.empty() ? nullptr : SeriesOf(Cal, Obj);
  for (size_t I = 0; I < E.Lines.size(); ++I) {
    const double When = OccurrenceOnDay(Series.get(), Int(E.F(I, "ExpDate")), StartMinutes);
    const AnsiString OccID = rtl::Trim(E.F(I, "ExpEvnID"));
    std::unique_ptr<TvCalendar> Occ;
    // A changed occurrence is an item of its own and is built by a nested GWTovCalendar call.
    // Class goes along as the parent class, so that an occurrence row gets the object type of its
    // series.
    if (!OccID.empty()) GWTovCalendar(GroupSessionID, OccID, "", &Occ, Class);
    if (Occ && !Occ->Objects.empty()) {
      std::unique_ptr<TvCalendarObject> O = std::move(Occ->Objects.front());
      Occ->Objects.erase(Occ->Objects.begin());
      // Occ is destroyed at the end of this pass, so the object taken out of it must point to Cal
      // as its parent from here on.
      O->ParentObject = &Cal;
      O->TimeFormat = Obj.TimeFormat;
      // Sharing the UID of the series and naming the replaced moment is how calendar programs
      // match a changed occurrence to its series.
      O->UID = Obj.UID;
      O->RecurrenceID = When;
      for (TvTimeZone& Z : Occ->TimeZones) {
        bool Known = false;
        // Zones are compared by TZID, so one used by several changed occurrences is added once.
        // New ones go to the end, behind the zones of the series.
        for (const TvTimeZone& K : Cal.TimeZones) Known = Known || K.TZID == Z.TZID;
        if (!Known) Cal.TimeZones.push_back(Z);
      }
      Cal.Objects.push_back(std::move(O));
    } else {
      // Two cases end here: a deleted occurrence, which names no item, and a changed one whose
      // item could not be built, for example because it is confidential to this session. Both
      // leave the day out of the series.
      Obj.Exceptions.push_back({When});
    }
  }
}

}  // namespace

// Builds the text of one item in the form asked for by Type_. The result is empty when the session
// or the row is not found, when a confidential item is withheld, or when anything throws. pObject
// receives the calendar on the calendar path alone; for notes and files it stays untouched.
AnsiString GWTovCalendar(std::string_view GroupSessionID, std::string_view EventIDIn, std::string_view Type_,
                         std::unique_ptr<TvCalendar>* pObject, std::string_view ParentClass) {
  try {
    TGWSessionObject* O = nullptr;
    int GroupIndex = -1;
    if (!GWHelperUnit::GetGroupSession(GroupSessionID, O, GroupIndex)) return {};
    const AnsiString Options(Type_.substr(0, kMaxOptionsLength));
    AnsiString EventID(EventIDIn);
    // With this option the id passed in is matched through HandleItemUID. The lookups below use
    // EventID, not EventIDIn.
    if (VersitCheckParamType(Options, ";MATCHUID") > 0) {
      AnsiString Ignored;
      HandleItemUID(true, "EVN", "Evn", GroupSessionID, AnsiString(EventIDIn), ";MATCHUID", EventID, Ignored);
    }
    const TTable Row(GWAPIUnit::GetEventInfo(GroupSessionID, EventID, "", true));
    if (Row.Lines.empty()) return {};
    const auto F = [&](std::string_view Name) { return Row.F(0, Name); };
    const GWHelperUnit::TGroupSession& G = O->GroupSessions[static_cast<size_t>(GroupIndex)];

    // Visibility of private and confidential items of other owners.
    bool FPrivate = false;
    const AnsiString Share = rtl::Trim(F("EvnShareType"));
    const bool Owner = !O->OwnerID.empty() && rtl::Trim(F("EVNOWN_ID")) == O->OwnerID;
    // Admins and owners skip these limits, and a blank share type counts as public.
    if (!G.Rights.Admin && Share != CalendarCore::SharePublic && !Share.empty() && !Owner) {
      // The ticket's part before the slash is compared with the item: "123/abc" opens item 123. A
      // ticket without a slash is compared whole.
      const bool TicketItem = !G.TicketID.empty() && G.TicketID.substr(0, G.TicketID.find('/')) == EventID;
      if (!TicketItem) {
        if (Share == CalendarCore::ShareConfidential) return {};
        // A private item is not refused: its calendar object keeps the times and the rule, while
        // title, location, description, attendees, reminders and attachments are left out.
        if (Share == CalendarCore::SharePrivate) FPrivate = true;
      }
    }
    const AnsiString Filter = GetParamTypeValue(Options, ";FILTER=", false);
    int32_t FP = 0;
    const VersitConvertType VType = GetVersitParamType(Options, FP, "");
    const AnsiString Class = rtl::Trim(F("EvnClass"));
    const auto Unix = [&](std::string_view Name) {
      const int64_t V = rtl::StrToIntDef(rtl::Trim(F(Name)), 0);
      // Missing, negative or too large stamps become 0.0, which the code below reads as not set.
      return V > 0 && V <= UINT32_MAX ? GetUnixTime(static_cast<uint32_t>(V)) : 0.0;
    };
    // The item's own id serves as UID unless a stored UID is found and processed below.
    AnsiString UID = EventID;
    const AnsiString StoredUID = F("EvnUID");
    const auto Description = [&](AnsiString& Desc, AnsiString& Alt) {
      const AnsiString Note = F("EvnNote");
      // HTML is kept as the alternative description, and a plain text version made from it fills
      // the normal one.
      if (rtl::SameText(rtl::Trim(F("EvnDescFormat")), "text/html")) {
        Alt = Note;
        Desc = MimeUnit::ConvertHTMLToText(Note, "utf-8");
      } else {
        Desc = Note;
      }
    };

    if (Class == CalendarCore::EventClassNote || Class == CalendarCore::EventClassFile) {
      TvNote Note;
      Note.Filter = Filter;
      if (!StoredUID.empty()) ProcessServerUID(UID, StoredUID, Note.X);
      Note.UID = UID;
      Note.Created = Unix("Evn_Created");
      Note.Modified = Unix("Evn_Modified");
      Note.Class_ = GetVersitClass(Share);
      Note.Summary = F("EvnTitle");
      Note.Categories = F("EvnType");
      Description(Note.Description, Note.AltDesc);
      ProcessAttributes(GroupSessionID, EventID, Note, nullptr, &Note.Body);
      ProcessAttachments(*O, GroupIndex, EventID, Note.Attachments, nullptr,
                         VersitCheckParamType(Options, ";EMBEDATT") > 0);
      const bool File = Class == CalendarCore::EventClassFile;
      if (File) {
        // A file item: its name, content type, and its file as the body.
        if (Note.Summary.empty()) Note.Summary = F("EvnLocation");
        Note.Temp = F("EvnURL");
        GWHelperUnit::TGroupSession& Group = O->GroupSessions[static_cast<size_t>(GroupIndex)];
        std::string GroupID = Group.GroupID, ObjectID(EventID);
        // The group and object ids are passed through this call before the attachment index is
        // opened with them, so the order has to stay.
        GWAttachments::ProcessGroupIDAndObjectID(O, GroupIndex, GroupID, ObjectID);
        GWAttachments::TAttachments Att;
        // The first attachment supplies the content and link of the file. Without one, Body keeps
        // what the attribute rows gave it.
        if (GWAttachments::LoadAttIndex(Group, GroupID, ObjectID, "", Att) && !Att.empty()) {
          Note.Body = GWAttachments::GetAttachmentObject(Group, GroupID, ObjectID, "", Att.front().Name);
          Note.URL = GWAPIUnit::GetAttachmentPath(GroupSessionID, EventID, Att.front().Name, "URL");
        }
      }
      if (VType == vctTextPlain) return Note.Body;
      if (VType == vctSIF || VType == vctEAS)
        return File ? VersitConvertUnit::vNoteToFile(Note, FP) : VersitConvertUnit::vNoteToXML(Note, VType == vctEAS, FP);
      // XML is converted from the finished note text, so both forms share one writer.
      AnsiString Text = Note.GetVersit(true);
      if (VType == vctXML) Text = VersitConvertUnit::VersitConvert(Text, "xml");
      return Text;
    }

    auto Cal = std::make_unique<TvCalendar>();
    Cal->Objects.push_back(std::make_unique<TvCalendarObject>(Cal.get()));
    TvCalendarObject& Obj = *Cal->Objects.front();
    Obj.Type_ = vctEvent;
    // An occurrence row's class does not say whether it is an event, task or journal entry, so the
    // type comes from the class of its series.
    SetObjTypeFromEvnClass(Obj, Class == CalendarCore::EventClassOccurrence ? ParentClass : std::string_view(Class));
    Obj.Filter = Filter;
    if (!StoredUID.empty()) ProcessServerUID(UID, StoredUID, Obj.X);
    Obj.UID = UID;
    Obj.Created = Unix("Evn_Created");
    Obj.Modified = Unix("Evn_Modified");
    Obj.Completed = Unix("EvnCompleted");
    Obj.Sequence = Int(F("EvnSequence"));
    Obj.Class_ = GetVersitClass(Share);
    Obj.Undisclosed = FPrivate;
    Obj.MeetingId = F("EvnMeetingId");
    if (!FPrivate) {
      Obj.Summary = F("EvnTitle");
      Obj.Categories = F("EvnType");
      const AnsiString Location = F("EvnLocation");
      if (Obj.Type_ == vctJournal) {
        // A journal entry keeps two values in its location: "Call|A;B" gives the type "Call" and
        // the companies "A;B". Without a bar the whole text is the type and no companies are
        // written.
        const size_t Bar = Location.find('|');
        AddXAttribute(Obj.X, "X-OUTLOOK-TYPE", Location.substr(0, Bar), "", "", veNone);
        if (Bar != AnsiString::npos)
          AddXAttribute(Obj.X, "X-OUTLOOK-COMPANIES", Location.substr(Bar + 1), "", "", veNone);
      } else {
        Obj.Location = Location;
      }
      Description(Obj.Description, Obj.AltDesc);
      Obj.Contact = F("EvnContact");
      Obj.Organizer = F("EvnOrganizer");
      Obj.Priority = Int(F("EvnPriority"));
      Obj.PercentComplete = Int(F("EvnComplete"));
      const AnsiString URLs = F("EvnURL");
      size_t Pos = 0;
      // The links are separated by spaces, and empty pieces from doubled spaces are dropped: "a
      // b" gives a and b. The last piece sets Pos past the size, which ends the loop.
      while (Pos <= URLs.size()) {
        size_t Sp = URLs.find(' ', Pos);
        if (Sp == AnsiString::npos) Sp = URLs.size();
        const AnsiString U = rtl::Trim(URLs.substr(Pos, Sp - Pos));
        if (!U.empty()) Obj.URL.push_back(U);
        Pos = Sp + 1;
      }
      Obj.Status = GWGetStatus(rtl::Trim(F("EvnStatus")));
      // The mask keeps bits 4, 8 and 16. Flags of 5 leave 4, which makes the item transparent;
      // flags of 8 leave it opaque.
      const int32_t Bits = Int(F("EvnFlags")) & 28;
      Obj.Transp = (Bits & 4) ? vtTRANSPARENT : vtOPAQUE;
      if (const char* Word = BusyStatusWord(Bits, Obj.Type_))
        AddXAttribute(Obj.X, "X-MICROSOFT-CDO-BUSYSTATUS", Word, "", "", veNone);
    }
    Obj.TimeFormat = GWGetTimeFormat(rtl::Trim(F("EvnTimeFormat")));
    const int32_t StartMinutes = Int(F("EvnStartTime"));
    const double Start = GetDateTime(Int(F("EvnStartDate")), StartMinutes);
    const double End = GetDateTime(Int(F("EvnEndDate")), Int(F("EvnEndTime")));
    const bool ToDo = Obj.Type_ == vctToDo;
    // Day 0 means that no date is stored. The test gives a plain 0 then, whatever moment
    // GetDateTime would make of that day.
    auto Stored = [](int32_t Day, double DT) { return Day == 0 ? 0.0 : DT; };
    // A task row stores its dates the other way round: the end columns hold its start and the
    // start columns hold its due date.
    if (ToDo) {
      Obj.DTStart = Stored(Int(F("EvnEndDate")), End);
      Obj.Due = Stored(Int(F("EvnStartDate")), Start);
      // A completed task without a completion time takes the time of its last change.
      if (Obj.Status == vsCOMPLETED && Obj.Completed == 0) Obj.Completed = Obj.Modified;
    } else {
      Obj.DTStart = Stored(Int(F("EvnStartDate")), Start);
      Obj.DTEnd = Stored(Int(F("EvnEndDate")), End);
    }
    std::vector<TKeptProperty> Kept;
    // This has to come before GetRecurrence, which needs the zones loaded here to find the
    // occurrences in the right frame. The kept properties are only collected for now.
    if (!FPrivate) ProcessAttributes(GroupSessionID, EventID, Obj, Cal.get(), nullptr, &Kept);
    // Occurrence rows are not expanded, which also stops the nested calls made for changed
    // occurrences. A task passes -1 because its start columns hold the due date, not the time the
    // series starts at.
    if (!rtl::Trim(F("EVNRCR_ID")).empty() && Class != CalendarCore::EventClassOccurrence)
      GetRecurrence(GroupSessionID, EventID, Class, ToDo ? -1 : StartMinutes, *Cal, Obj);
    if (!FPrivate) {
      GWGetAttendees(GroupSessionID, EventID, Obj.Attendees);
      GetReminders(GroupSessionID, EventID, Obj);
      ProcessAttachments(*O, GroupIndex, EventID, Obj.Attachments, nullptr,
                         VersitCheckParamType(Options, ";EMBEDATT") > 0);
    }
    // A zoned object is written in the first zone stored with it.
    if (Obj.TimeFormat == tfTZ && Cal->TimeZones.empty()) Obj.TimeFormat = tfUTC;
    const AnsiString Version = GetParamTypeValue(Options, ";VERSION=", false);
    if (!Version.empty()) {
      Cal->Data.Version = Version;
      if (!SystemUnit::CompareVersion(Version, Cal->Data.DefaultFormatVersion)) Cal->Data.Format = vf7bit;
    }
    // The format is copied once the version option has settled it, and before the kept properties
    // are put into the otherwise complete object.
    Obj.Data.Format = Cal->Data.Format;
    PutEventKeptProperties(Obj, Kept);
    AnsiString Result;
    if (VType == vctSIF || VType == vctEAS) {
      // A dismissed reminder of a series moves on to the next occurrence.
      VersitConvertUnit::TReminderCallbackData Next;
      Next.ItemID = AnsiString(EventID);
      Next.GroupSessID = AnsiString(GroupSessionID);
      AnsiString Folder = GWAPIUnit::GetFolderInfo(GroupSessionID, false);
      CalendarCore::TResultFields FolderFields;
      if (CalendarCore::GetResultFieldsResultLines(Folder, FolderFields, false)) {
        const std::vector<AnsiString> Rows = CalendarCore::ResultValueLines(Folder);
        // The folder counts as private when its shared column is exactly "0"; if the folder has no
        // rows the item is treated as not private.
        Next.IsPrivate = !Rows.empty() && CalendarCore::GetFieldResult(Rows[0], "FdrShared", FolderFields) == "0";
      }
      Result = VersitConvertUnit::vCalendarToXML(*Cal, VType == vctEAS, FP, GWHelperUnit::ReminderCallback, &Next);
    } else {
      Result = Cal->GetVersit(true);
      if (VType == vctXML) Result = VersitConvertUnit::VersitConvert(Result, "xml");
    }
    // Cal is handed over after the text is made, since the move leaves it empty.
    if (pObject) *pObject = std::move(Cal);
    return Result;
  } catch (...) {
    return {};
  }
}

// Lists start and end pairs of a row whose kept properties carry a recurrence rule or dates, by
// writing the object as text and reading that back. False means no such rule, no usable start, or
// a failure; true may still come with an empty list. Negative values mark dates without a time of
// day.
bool KeptRecurrenceTimes(const TEventRowTimes& Row, double From, double Until, size_t Max,
                         std::vector<std::pair<double, double>>& Times) {
  Times.clear();
  try {
    // The object as GWTovCalendar builds it, as far as its occurrences go.
    auto Cal = std::make_unique<TvCalendar>();
    Cal->Objects.push_back(std::make_unique<TvCalendarObject>(Cal.get()));
    TvCalendarObject& Obj = *Cal->Objects.front();
    Obj.Type_ = vctEvent;
    SetObjTypeFromEvnClass(Obj, Row.Class);
    Obj.UID = Row.EventID;
    Obj.TimeFormat = GWGetTimeFormat(rtl::Trim(Row.TimeFormat));
    const double Start = Row.StartDate == 0 ? 0.0 : GetDateTime(Row.StartDate, Row.StartTime);
    const double End = Row.EndDate == 0 ? 0.0 : GetDateTime(Row.EndDate, Row.EndTime);
    const bool ToDo = Obj.Type_ == vctToDo;
    Obj.DTStart = ToDo ? End : Start;
    if (ToDo) Obj.Due = Start;
    else Obj.DTEnd = End;
    // Both are needed: DTStart anchors the series, and Start is what the results are measured
    // from. For a task these are different columns.
    if (Obj.DTStart == 0 || Start == 0) return false;
    std::vector<TKeptProperty> Kept;
    // The attribute rows are fetched by event id alone, as there is no session here.
    ReadAttributes(TTable(GWHelperUnit::GetBinaryValueText(Row.EventID, "", true, false)), Obj, Cal.get(), nullptr,
                   &Kept);
    const int32_t StartMinutes = ToDo ? -1 : Row.StartTime;
    std::vector<double> Changed;  // the moments changed occurrences took the place of
    if (Row.RecurrenceField && !rtl::Trim(Row.RecurrenceID).empty()) {
      Obj.Recurrence = RecurrenceOfRow(Row.RecurrenceField);
      const TTable E(CalendarDB::DBOpenQueryGetResult(rtl::Format(
          GWAPIUnit::SQLExceptionInfo,
          {DBTypes::FormatDBString(rtl::Trim(Row.RecurrenceID), CalendarDB::CalendarDBDetails)})));
      const std::unique_ptr<TvCalendarObject> Series = E.Lines.empty() ? nullptr : SeriesOf(*Cal, Obj);
      for (size_t I = 0; I < E.Lines.size(); ++I) {
        const double When = OccurrenceOnDay(Series.get(), Int(E.F(I, "ExpDate")), StartMinutes);
        // Deleted days go into the written text as exceptions. Changed ones are held back and
        // taken out of the result at the end, without loading their items.
        if (rtl::Trim(E.F(I, "ExpEvnID")).empty()) Obj.Exceptions.push_back({When});
        else Changed.push_back(When);
      }
    }
    if (Obj.TimeFormat == tfTZ && Cal->TimeZones.empty()) Obj.TimeFormat = tfUTC;
    Obj.Data.Format = Cal->Data.Format;
    PutEventKeptProperties(Obj, Kept);
    const auto Named = [](const TVersitItem& Item, std::initializer_list<std::string_view> Names) {
      // Names are compared in upper case, so "rrule" is found as well.
      const AnsiString N = rtl::UpperCase(VNameWithoutGroup(Item.Name));
      return std::find(Names.begin(), Names.end(), N) != Names.end();
    };
    // Recurrence dates count when they are among the kept items, a rule when it is in either list.
    // Without them the caller gets false and no times.
    const bool KeptRule =
        std::any_of(Obj.Replacements.begin(), Obj.Replacements.end(),
                    [&](const TVersitItem& I) { return Named(I, {"RRULE"}); }) ||
        std::any_of(Obj.KeptItems.begin(), Obj.KeptItems.end(),
                    [&](const TVersitItem& I) { return Named(I, {"RRULE", "RDATE"}); });
    if (!KeptRule) return false;

    // The occurrences of the written text, read back as a client reads it.
    TvCalendar Back;
    // The resolver is set before SetVersit so that it is in place while the text is read.
    Back.ZoneResolver = CalendarCore::ResolveZoneName;
    if (!Back.SetVersit(Cal->GetVersit(true)) || Back.Objects.empty()) return false;
    TvCalendarObject& O = *Back.Objects.front();
    const double Anchor = std::fabs(O.DTStart);
    if (Anchor == 0) return false;
    // Each occurrence of DTSTART moves the row's start and end along with it.
    const double ToStart = std::fabs(Start) - Anchor, ToEnd = End == 0 ? 0.0 : std::fabs(End) - Anchor;
    // The sign marks a date without time and must survive the shift: -107 moved by 1 becomes -108,
    // not -106.
    const auto Shift = [](double V, double By) { return V < 0 ? -(std::fabs(V) + By) : V + By; };
    // Occurrences are searched by DTSTART but filtered by the row's start, so the window grows by
    // the distance between them plus a day. With ToStart 1, a range of 108 to 110 is searched from
    // 106 to 112.
    const double Margin = std::fabs(ToStart) + 1;
    for (double V : O.Occurrences(std::fabs(Until) + Margin, SIZE_MAX, std::max(0.0, std::fabs(From) - Margin))) {
      const double S = Shift(V, ToStart);
      // Both ends of the range are included, and the comparison ignores the sign.
      if (std::fabs(S) < std::fabs(From) || std::fabs(S) > std::fabs(Until)) continue;
      Times.emplace_back(S, End == 0 ? 0.0 : Shift(V, ToEnd));
    }
    // A changed occurrence stands in for the one of its day nearest to the
    // moment it names.
    for (double C : Changed) {
      // The whole part is the day. At most one entry is removed for each changed occurrence, the
      // earlier in the list on a tie, and none when that day has no entry.
      const double Day = std::trunc(std::fabs(C));
      auto Best = Times.end();
      for (auto It = Times.begin(); It != Times.end(); ++It)
        if (std::trunc(std::fabs(It->first)) == Day &&
            (Best == Times.end() || std::fabs(std::fabs(It->first) - std::fabs(C)) <
                                        std::fabs(std::fabs(Best->first) - std::fabs(C))))
          Best = It;
      if (Best != Times.end()) Times.erase(Best);
    }
    // The limit is applied after the removals, so replaced occurrences do not use up places in it.
    if (Times.size() > Max) Times.resize(Max);
    return true;
  } catch (...) {
    // Times collected before the failure are dropped, so false comes with an empty list.
    Times.clear();
    return false;
  }
}

}  // namespace GWVersitUnit
