#include "versit/VersitCalendar.h"

#include <algorithm>
#include <cmath>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitRRule.h"

namespace VersitUnit {

using namespace VersitTypes;

namespace {

template <typename T>
T TableEntry(const char* const* Table, int High, std::string_view Name, T Default) {
  if (Name.empty()) return Default;
  bool Found = false;
  const int I = VTypeStringIndex(Table, High, Name, Found);
  return Found ? static_cast<T>(I) : Default;
}

bool HasAttribute(const TVersitItem& Item, std::string_view Name) {
  for (const TVersitAttribute& A : Item.Attributes)
    if (A.Name == Name) return true;
  return false;
}

/// The parts of a list value separated by ',' (';' in vCalendar 1.0), trimmed,
/// empty ones left out.
std::vector<AnsiString> ListParts(std::string_view Value) {
  std::vector<AnsiString> Parts;
  std::size_t Start = 0;
  while (Start <= Value.size()) {
    // vCalendar 1.0 separates the values of a list with ';'.
    std::size_t Comma = Value.find_first_of(",;", Start);
    if (Comma == std::string_view::npos) Comma = Value.size();
    AnsiString Part = rtl::Trim(Value.substr(Start, Comma - Start));
    if (!Part.empty()) Parts.push_back(std::move(Part));
    Start = Comma + 1;
  }
  return Parts;
}

}  // namespace

// ---- TvCalendarObject ----------------------------------------------------------

TvCalendarObject::TvCalendarObject(TvCalendar* Parent) : ParentObject(Parent) {
  Type_ = vctEvent;
  if (Parent) Data.Format = Parent->Data.Format;
  TvCalendarObject::ClearVersit(false);
}

void TvCalendarObject::ClearVersit(bool DataOnly) {
  TXVersitParser::ClearVersit(DataOnly);
  if (DataOnly) return;
  UID.clear();
  Sequence = 0;
  Class_ = vcPublic;
  Undisclosed = false;
  TimeFormat = tfUTC;
  TimeZoneIndex = 0;
  Geo.clear();
  Categories.clear();
  Description.clear();
  AltDesc.clear();
  Location.clear();
  Summary.clear();
  URL.clear();
  Organizer.clear();
  Contact.clear();
  DTStart = DTEnd = Completed = Due = Created = Modified = DTStamp = 0;
  Priority = 0;
  PercentComplete = 0;
  Status = vsNone;
  Transp = vtOPAQUE;
  RecurrenceID = 0;
  Recurrence = {};
  Exceptions.clear();
  Attachments.clear();
  Attendees.clear();
  Alarms.clear();
  FreeBusy.clear();
  MeetingId.clear();
  Replacements.clear();
}

const TvTimeZone* TvCalendarObject::ZoneOf(const TVersitItem& Item) {
  if (!ParentObject || !HasAttribute(Item, "TZID")) return nullptr;
  const int I = ParentObject->FindTimeZone(VGetAttribute(Item, "TZID"));
  if (I >= 0) return &ParentObject->TimeZones[static_cast<std::size_t>(I)];
  // A name no zone answers to: the text's last zone, as older writers meant.
  return ParentObject->TimeZones.empty() ? nullptr : &ParentObject->TimeZones.back();
}

std::string_view TvCalendarObject::SingleField(std::string_view Bare) const {
  // (As SetVersit reads them, through GetItemValue and FindItem.)
  static constexpr std::string_view kSingle[] = {
      "GEO",       "CATEGORIES", "DESCRIPTION", "LOCATION",      "SUMMARY",          "UID",
      "CONTACT",   "X-ALT-DESC", "ORGANIZER",   "DTSTART",       "DUE",              "COMPLETED",
      "DTEND",     "DURATION",   "DTSTAMP",     "CREATED",       "LAST-MODIFIED",    "PRIORITY",
      "SEQUENCE",  "STATUS",     "TRANSP",      "PERCENT-COMPLETE", "CLASS",         "RRULE",
      "RECURRENCE-ID",           kMeetingPropertyName};
  // vCalendar 1.0 names the creation moment DCREATED.
  if (rtl::SameText(Bare, "DCREATED")) return "CREATED";
  for (const std::string_view Name : kSingle)
    if (rtl::SameText(Bare, Name)) return Name;
  return {};
}

bool TvCalendarObject::SetVersit(std::string_view Obj, bool Embedded, bool SetPlain) {
  (void)Embedded;  // nested blocks (VALARM) are always kept as items
  (void)SetPlain;
  // The raw text of every value of iCalendar is kept beside its decoded
  // one: a line kept whole is written from it (a list of resources, a
  // status of parts), the separators standing as they came. (Not of a
  // binary value, an inline attachment, which is written from its bytes;
  // nor of vCalendar 1.0, whose lists are parted by ';' and whose lines are
  // written again from their decoded text.)
  const bool Result = TXVersitParser::SetVersit(Obj, true, true);
  const TVersitFormat F = Data.Format;
  for (TVersitItem& Item : Data.Items)
    if (Item.Encoding == veBase64 || F != vf8bit) {
      AnsiString().swap(Item.Plain);
      Item.PlainIsValue = false;
    }
  Type_ = TableEntry(VCalendarType, vctFreeBusy, Data.ObjectType, vctEvent);

  Geo = GetItemValue("GEO");
  Categories = GetItemValue("CATEGORIES");
  // vCalendar 1.0 parts its categories by ';' (APPOINTMENT;EDUCATION): two
  // categories, not one of that name.
  if (F == vf7bit) std::replace(Categories.begin(), Categories.end(), ';', ',');
  Description = GetItemValue("DESCRIPTION");
  Location = GetItemValue("LOCATION");
  Summary = GetItemValue("SUMMARY");
  UID = GetItemValue("UID");
  Contact = GetItemValue("CONTACT");
  TVersitItem* Alt = nullptr;
  AltDesc = GetItemValue("X-ALT-DESC", false, &Alt);
  if (Alt && rtl::LowerCase(VGetAttribute(*Alt, "FMTTYPE")) != "text/html") AltDesc.clear();
  URL.clear();
  for (TVersitItem* Item : FindItems("URL")) URL.push_back(Item->Value);

  Organizer.clear();
  TVersitItem* Org = nullptr;
  const AnsiString OrgValue = GetItemValue("ORGANIZER", false, &Org);
  if (Org) {
    const AnsiString Address = VFilterMailTo(OrgValue);
    const AnsiString Name = VGetAttribute(*Org, "CN");
    if (!Address.empty() || !Name.empty())
      Organizer = MimeUnit::CreateToHeader(Name, Address, true);
  }
  MeetingId = GetItemValue(kMeetingPropertyName);

  // Each date-time is read in the zone its own TZID names; the zone of
  // DTSTART is the object's zone for writing.
  const TvTimeZone* Zone = nullptr;
  TVersitItem* Start = FindItem("DTSTART");
  if (!Start) Start = FindItem("DUE");
  if (Start) Zone = ZoneOf(*Start);
  if (Zone && ParentObject) TimeZoneIndex = static_cast<int32_t>(Zone - ParentObject->TimeZones.data());
  auto ReadTime = [&](std::string_view Name, double& Field) {
    TVersitItem* Item = nullptr;
    const AnsiString Value = GetItemValue(Name, false, &Item);
    if (!Item) return;
    TvTimeFormat TF = tfUTC;
    Field = VSetDate(Value, vdtDateTime, &TF, ZoneOf(*Item));
    TimeFormat = TF;
  };
  ReadTime("DTSTART", DTStart);
  if (Type_ == vctToDo) {
    ReadTime("DUE", Due);
    ReadTime("COMPLETED", Completed);
    PercentComplete = Numbers::StrToNum(GetItemValue("PERCENT-COMPLETE"));
  } else {
    ReadTime("DTEND", DTEnd);
  }

  if (DTEnd == 0 && Due == 0 && DTStart != 0) {
    double Duration = VSetDate(GetItemValue("DURATION"), vdtDuration);
    double End;
    if (IsAllDayTime(DTStart)) {
      Duration = std::trunc(Duration);
      if (Duration == 0) Duration = 1;
      End = DTStart - Duration;
    } else {
      // Whole days are nominal (the same wall time so many days on); the
      // hours, minutes and seconds are elapsed time, which a switch of the
      // machine's clock within them does not stretch or shorten.
      const double Days = std::trunc(Duration), Rest = Duration - Days;
      End = VUTCToLocal(VLocalToUTC(DTStart + Days) + Rest);
    }
    (Type_ == vctToDo ? Due : DTEnd) = End;
  }
  if (Type_ == vctToDo) {
    if (DTStart != 0 && Due == 0) Due = DTStart;
  } else if (DTEnd != 0 && DTStart == 0) {
    DTStart = DTEnd;
  }

  DTStamp = VSetDate(GetItemValue("DTSTAMP"), vdtDateTime);
  Created = VSetDate(GetItemValue("CREATED"), vdtDateTime);
  // vCalendar 1.0 names the creation moment DCREATED.
  if (Created == 0) Created = VSetDate(GetItemValue("DCREATED"), vdtDateTime);
  Modified = VSetDate(GetItemValue("LAST-MODIFIED"), vdtDateTime);
  Priority = Numbers::StrToNum(GetItemValue("PRIORITY"));
  Sequence = Numbers::StrToNum(GetItemValue("SEQUENCE"));
  Status = VStatusOf(GetItemValue("STATUS"));  // (vCalendar 1.0's "NEEDS ACTION" too)
  // (vCalendar 1.0 says it by number: 0 blocks the time, 1 leaves it free.)
  const AnsiString TranspText = rtl::Trim(GetItemValue("TRANSP"));
  Transp = TranspText == "1" ? vtTRANSPARENT : TableEntry(VTranspType, vtTRANSPARENT, TranspText, vtOPAQUE);
  Class_ = TableEntry(VClassType, vcConfidential, GetItemValue("CLASS"), vcPublic);

  TVersitItem* Rule = nullptr;
  const AnsiString RuleText = GetItemValue("RRULE", false, &Rule);
  Recurrence = Rule ? VSetRecurrence(RuleText, F) : TvRecurrence{};
  // A vCalendar 1.0 rule by position that names no weekday (MP1 #5) is
  // that of the start: its weekday in its week of the month.
  if (F == vf7bit && Recurrence.Type_ == rtMonthDaily && Recurrence.Day == 0 && DTStart != 0) {
    const TVStartParts Start = VSplitStart(DTStart);
    Recurrence.Day = Start.WeekdayBit;
    if (Recurrence.Week == 0) Recurrence.Week = Start.Week;
  }
  TVersitItem* RID = nullptr;
  const AnsiString RIDValue = GetItemValue("RECURRENCE-ID", false, &RID);
  RecurrenceID = RID ? VSetDate(RIDValue, vdtDateTime, nullptr, ZoneOf(*RID)) : 0;

  Exceptions.clear();
  if (Recurrence.Type_ != rtNone)
    // Every date of a list counts: one written EXDATE per exception keeps them all.
    for (TVersitItem* Item : FindItems("EXDATE"))
      for (const AnsiString& Part : ListParts(Item->Value)) {
        TvException E;
        E.Date = VSetDate(Part, vdtDateTime, nullptr, ZoneOf(*Item));
        if (E.Date != 0) Exceptions.push_back(E);
      }

  Attendees.clear();
  for (TVersitItem* Item : FindItems("ATTENDEE")) Attendees.push_back(VSetAttendee(*Item));

  FreeBusy.clear();
  for (TVersitItem* Item : FindItems("FREEBUSY")) {
    const TVersitFBType Kind = TableEntry(VFBType, vfbBUSYTENTATIVE, VGetAttribute(*Item, "FBTYPE"), vfbBUSY);
    const AnsiString Label = VGetAttribute(*Item, "X-SUMMARY");
    // A value may list several periods; each one is a period of its own.
    std::vector<AnsiString> Periods = ListParts(Item->Value);
    if (Periods.empty()) Periods.emplace_back();
    for (const AnsiString& Period : Periods) {
      TvFreeBusy P = VSetFreeBusy(Period);
      if (P.End_ == 0 && P.Start_ != 0) {
        // start/duration: the end is the start plus the duration
        const std::size_t Slash = Period.find('/');
        if (Slash != AnsiString::npos) {
          const double Length = VSetDate(rtl::Trim(Period.substr(Slash + 1)), vdtDuration);
          if (Length != 0) P.End_ = P.Start_ + Length;
        }
      }
      P.Type_ = Kind;
      P.SLabel = Label;
      FreeBusy.push_back(std::move(P));
    }
  }

  Attachments.clear();
  for (TVersitItem* Item : FindItems("ATTACH")) {
    TvAttachment A;
    VSetAttachment(*Item, A);
    Attachments.push_back(std::move(A));
  }

  Alarms.clear();
  const bool ToDo = Type_ == vctToDo;
  const double Ref1 = ToDo ? Due : DTStart;
  const double Ref2 = ToDo ? DTStart : DTEnd;
  auto ReadAlarms = [&](std::string_view Name) {
    for (TVersitItem* Item : FindItems(Name))
      Alarms.push_back(VSetAlarm(Ref1, Ref2, Item->Value, F, Name, ToDo));
  };
  if (F == vf8bit) {
    ReadAlarms("VALARM");
  } else {
    ReadAlarms("AALARM");
    ReadAlarms("DALARM");
  }

  // What the fields model is written from them: a kept copy would come back
  // beside a changed field (or override it).
  std::erase_if(X, [&](const TVersitAttribute& E) {
    return VNameWithoutGroup(E.Name) == "X-ALT-DESC" && !AltDesc.empty() && E.Value == AltDesc;
  });
  std::erase_if(X_Attributes, [](const TVersitAttribute& A) {
    return A.Name == "X-SUMMARY" && VNameWithoutGroup(A.PropName) == "FREEBUSY";
  });
  return Result;
}

std::vector<double> TvCalendarObject::Occurrences(double Until, size_t Max, double From) {
  std::vector<double> Result;
  TVersitItem* Start = FindItem("DTSTART");
  if (!Start || Max == 0) return Result;
  const AnsiString StartText = rtl::Trim(Start->Value);
  const bool DateOnly = StartText.find_first_of("Tt") == AnsiString::npos;
  const bool UTC = !StartText.empty() && (StartText.back() == 'Z' || StartText.back() == 'z');
  // The start's wall clock, and how a wall-clock time of it is read.
  auto Wall = [](std::string_view Text) {
    VersitRRule::TRRule R;
    R.Until = AnsiString(Text);
    return VersitRRule::RRuleUntil(R);
  };
  const double W = DateOnly ? std::trunc(Wall(StartText)) : Wall(StartText);
  if (W == 0) return Result;
  auto Read = [&](double WallTime) {
    if (DateOnly) return -std::trunc(WallTime);
    AnsiString T = VGetDate(WallTime, vdtDateTime, tfFloating);
    if (UTC) T += "Z";
    const TvTimeZone* Zone = UTC ? nullptr : ZoneOf(*Start);
    return VSetDate(T, vdtDateTime, nullptr, Zone);
  };
  auto Magnitude = [](double V) { return std::fabs(V); };
  const double Limit = Until != 0 ? std::fabs(Until) : 0;
  const double Lower = std::fabs(From);
  // The rules are walked from a day before From on the start's wall clock
  // (no zone is more than a day off).
  const double WallFrom = Lower > 1 ? (DateOnly ? std::trunc(Lower) - 1 : Lower - 1) : 0;
  std::vector<double> All;
  All.push_back(Read(W));
  for (TVersitItem* RuleItem : FindItems("RRULE")) {
    VersitRRule::TRRule R;
    if (!VersitRRule::ParseRRule(RuleItem->Value, R)) continue;
    bool UntilUTC = false;
    double WallUntil = VersitRRule::RRuleUntil(R, &UntilUTC);
    if (WallUntil != 0 && UntilUTC && !UTC && !DateOnly) {
      // UNTIL is UTC: the last moment on the start's wall clock.
      const TvTimeZone* Zone = ZoneOf(*Start);
      WallUntil = Zone ? WallUntil + VZoneOffsetAtUTC(*Zone, WallUntil) : WallUntil;
    }
    VersitRRule::ExpandRRule(
        R, W, WallUntil, 0, Max,
        [&](double O) {
          const double V = Read(O);
          if (Limit != 0 && Magnitude(V) > Limit) return false;
          if (Magnitude(V) >= Lower) All.push_back(V);
          return true;
        },
        WallFrom);
  }
  std::vector<double> Excluded;
  auto ReadList = [&](std::string_view Name, std::vector<double>& Into) {
    for (TVersitItem* Item : FindItems(Name))
      for (const AnsiString& Part : ListParts(Item->Value)) {
        AnsiString One = Part.substr(0, Part.find('/'));
        const double V = VSetDate(One, vdtDateTime, nullptr, ZoneOf(*Item));
        if (V != 0) Into.push_back(V);
      }
  };
  ReadList("RDATE", All);
  ReadList("EXDATE", Excluded);
  std::sort(All.begin(), All.end(), [&](double A, double B) { return Magnitude(A) < Magnitude(B); });
  for (double V : All) {
    if (Magnitude(V) < Lower) continue;
    if (Limit != 0 && Magnitude(V) > Limit) break;
    const auto Near = [&](double X) { return std::fabs(Magnitude(X) - Magnitude(V)) < 0.5 / 86400; };
    if (!Result.empty() && Near(Result.back())) continue;
    // An EXDATE of a date excludes that day; of a date-time, that moment.
    const bool Out = std::any_of(Excluded.begin(), Excluded.end(), [&](double X) {
      return IsAllDayTime(X) ? std::trunc(Magnitude(X)) == std::trunc(Magnitude(V)) : Near(X);
    });
    if (!Out) Result.push_back(V);
    if (Result.size() >= Max) break;
  }
  return Result;
}

TVersitItem* TvCalendarObject::AddTimeItem(std::string_view Name, double DT,
                                           const TvTimeZone* pTimeZone) {
  TVersitItem* Item = nullptr;
  // A time in the second pass of the hour the zone's clocks go back would
  // read back an hour early: it is written in UTC instead (the start of a
  // recurring event keeps its zone, whose wall time the rule counts in).
  if (pTimeZone && DT > 0 && TimeFormat == tfTZ && !(Name == "DTSTART" && Recurrence.Type_ != rtNone) &&
      !VZoneTimeReadsBack(*pTimeZone, DT)) {
    VGetDate(DT, vdtDateTime, tfUTC, nullptr, Name, this, &Item);
    return Item;
  }
  VGetDate(DT, vdtDateTime, TimeFormat, pTimeZone, Name, this, &Item);
  if (Item && pTimeZone) AddAttribute(*Item, "TZID", pTimeZone->TZID);
  return Item;
}

void TvCalendarObject::GetItems() {
  const TVersitFormat F = Data.Format;
  Data.ObjectType = VCalendarType[Type_ <= vctFreeBusy ? Type_ : vctEvent];

  AddItem("GEO", Geo);
  VCategoriesGet(Categories, this, F == vf7bit ? ';' : ',');
  AddItem("DESCRIPTION", Description);
  if (!AltDesc.empty())
    if (TVersitItem* Item = AddItem("X-ALT-DESC", AltDesc)) AddAttribute(*Item, "FMTTYPE", "text/html");
  AddItem("LOCATION", Location);
  AddItem("SUMMARY", Summary);
  AddItem("UID", UID);
  for (const AnsiString& U : URL) AddItem("URL", U);
  AddItem("CONTACT", Contact);
  AddItem(kMeetingPropertyName, MeetingId);

  if (!Organizer.empty()) {
    AnsiString Address, Name;
    MimeUnit::ParseEmailComponents(Organizer, Address, Name, true);
    if (!Address.empty())
      if (TVersitItem* Item = AddItem("ORGANIZER", "mailto:" + Address))
        if (!Name.empty()) AddAttribute(*Item, "CN", Name);
  }

  const TvTimeZone* Zone = nullptr;
  if (TimeFormat == tfTZ && ParentObject && TimeZoneIndex >= 0 &&
      ParentObject->TimeZones.size() > static_cast<std::size_t>(TimeZoneIndex)) {
    if (F == vf7bit)
      TimeFormat = tfUTC;
    else
      Zone = &ParentObject->TimeZones[static_cast<std::size_t>(TimeZoneIndex)];
  }

  AddTimeItem("DTSTART", DTStart, Zone);
  if (Type_ == vctToDo) {
    AddTimeItem("DUE", Due, Zone);
    AddTimeItem("COMPLETED", Completed, Zone);
    AddItem("PERCENT-COMPLETE", std::to_string(PercentComplete));
  } else {
    AddTimeItem("DTEND", DTEnd, Zone);
  }

  VGetDate(Created, vdtDateTime, tfUTC, nullptr, F == vf7bit ? "DCREATED" : "CREATED", this);
  VGetDate(Modified, vdtDateTime, tfUTC, nullptr, "LAST-MODIFIED", this);
  if (DTStamp == 0) DTStamp = Modified;
  VGetDate(DTStamp, vdtDateTime, tfUTC, nullptr, "DTSTAMP", this);

  if (Type_ != vctFreeBusy) {
    AddItem("PRIORITY", std::to_string(Priority));
    AddItem("SEQUENCE", std::to_string(Sequence));
    AddItem("CLASS", VClassType[Class_ <= vcConfidential ? Class_ : vcPublic]);
  }
  if (Status != vsNone && Status <= vsDELEGATED)
    AddItem("STATUS", Status == vsNEEDSACTION && F == vf7bit ? "NEEDS ACTION" : VStatusType[Status]);
  if (F == vf7bit)
    AddItem("TRANSP", Transp == vtTRANSPARENT ? "1" : "0");
  else
    AddItem("TRANSP", VTranspType[Transp <= vtTRANSPARENT ? Transp : vtOPAQUE]);

  AddItem("RRULE", VGetRecurrence(Recurrence, F), vePlain);
  AddTimeItem("RECURRENCE-ID", RecurrenceID, Zone);
  if (Recurrence.Type_ != rtNone)
    for (const TvException& E : Exceptions) AddTimeItem("EXDATE", E.Date, Zone);

  for (TvAttachment& A : Attachments) VGetAttachment(this, A);
  for (TvAttendee& A : Attendees) VGetAttendee(this, A);

  const bool ToDo = Type_ == vctToDo;
  const double Ref = ToDo ? Due : DTStart;
  for (TvAlarm& A : Alarms) {
    if (F == vf8bit) {
      AddItem("BEGIN", VGetAlarm(Ref, A, F, "VALARM", ToDo), vePlain);
    } else if (A.Action == aaAudio || A.Action == aaDisplay) {
      const char* Name = A.Action == aaAudio ? "AALARM" : "DALARM";
      AnsiString Value = VGetAlarm(Ref, A, F, Name, ToDo);
      // Then, after the snooze time and the repeat count (neither kept),
      // the sound an audio alarm plays or the text a display alarm shows,
      // escaped as the reader unescapes (a text of more than one line is
      // left out: its line end would end the property).
      const AnsiString& Shown = A.Action == aaAudio ? A.Value : A.Title;
      if (!Value.empty() && !Shown.empty() && !VHasLineEnd(Shown)) Value += ";;;" + VSevenBitAlarmField(Shown);
      AddItem(Name, Value, vePlain);
    }
  }

  for (TvFreeBusy& P : FreeBusy) {
    TVersitItem* Item = AddItem("FREEBUSY", VGetFreeBusy(P), vePlain);
    if (!Item) continue;
    AddAttribute(*Item, "FBTYPE", VFBType[P.Type_ <= vfbBUSYTENTATIVE ? P.Type_ : vfbBUSY]);
    if (!P.SLabel.empty()) AddAttribute(*Item, "X-SUMMARY", P.SLabel);
    if (!P.UID.empty()) AddAttribute(*Item, "X-SERVER-UID", P.UID);
  }
}

AnsiString TvCalendarObject::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  const TWritingScope Scope(*this, Recreate);
  GetItems();
  if (!Replacements.empty()) {
    std::vector<AnsiString> Names;
    for (const TVersitItem& R : Replacements) Names.push_back(rtl::UpperCase(VNameWithoutGroup(R.Name)));
    std::erase_if(Data.Items, [&](const TVersitItem& Item) {
      return std::find(Names.begin(), Names.end(), rtl::UpperCase(VNameWithoutGroup(Item.Name))) != Names.end();
    });
    for (const TVersitItem& R : Replacements) Data.Items.push_back(R);
    InvalidatePropertyHash();
  }
  return TXVersitParser::GetVersit(Recreate);
}

// ---- TvCalendar ------------------------------------------------------------------

TvCalendar::TvCalendar() {
  Data.DefaultFormatVersion = "2.0";
  TvCalendar::ClearVersit(false);
}

TvCalendar::~TvCalendar() { ClearObjects(); }

void TvCalendar::ClearObjects() { Objects.clear(); }

int TvCalendar::FindTimeZone(std::string_view TZID) {
  for (std::size_t I = 0; I < TimeZones.size(); ++I)
    if (TimeZones[I].TZID == TZID) return static_cast<int>(I);
  TvTimeZone Zone;
  if (TZID.empty() || !ZoneResolver || !ZoneResolver(TZID, Zone)) return -1;
  Zone.TZID = AnsiString(TZID);
  TimeZones.push_back(std::move(Zone));
  return static_cast<int>(TimeZones.size() - 1);
}

void TvCalendar::ClearVersit(bool DataOnly) {
  TXVersitParser::ClearVersit(DataOnly);
  if (DataOnly) return;
  ClearObjects();
  TimeZones.clear();
}

bool TvCalendar::SetVersit(std::string_view Obj, bool Embedded, bool SetPlain) {
  (void)Embedded;  // every block becomes one item holding its text
  TimeZones.clear();
  const bool Result = TXVersitParser::SetVersit(Obj, true, SetPlain);
  if (Data.Format == vf8bit)
    for (TVersitItem* Item : FindItems("VTIMEZONE")) {
      TvTimeZone Zone;
      VSetTimeZone(Item->Value, Zone, Data.Format);
      TimeZones.push_back(std::move(Zone));
    }
  ClearObjects();
  for (const TVersitItem& Item : Data.Items) {
    // Only a nested block is an object: a property whose value merely reads
    // like one (X-A:BEGIN:VEVENT) is not.
    bool Block = false;
    VTypeStringIndex(VCalendarType, vctFreeBusy, Item.Name, Block);
    if (!Block) continue;
    auto Object = std::make_unique<TvCalendarObject>(this);
    Object->SetVersit(Item.Value);
    Object->Data.Version.clear();
    Object->Data.ProdID.clear();
    bool Found = false;
    VTypeStringIndex(VCalendarType, vctFreeBusy, Object->Data.ObjectType, Found);
    if (Found) Objects.push_back(std::move(Object));
  }
  Data.Items.clear();
  InvalidatePropertyHash();
  return Result;
}

void TvCalendar::GetItems() {
  Data.ObjectType = "VCALENDAR";
  if (Data.Version.empty()) Data.Version = Data.Format == vf8bit ? "2.0" : "1.0";
  Data.ProdID = VersitProdID;
  if (Data.Format == vf8bit)
    for (TvTimeZone& Zone : TimeZones) Data.Other += VGetTimeZone(Zone, Data.Format);
  for (auto& Object : Objects) {
    Object->Data.Format = Data.Format;
    Data.Other += Object->GetVersit(Recreating);
  }
}

AnsiString TvCalendar::GetVersit(bool Recreate) {
  if (Recreate) ClearVersit(true);
  const TWritingScope Scope(*this, Recreate);
  Recreating = Recreate;
  GetItems();
  return TXVersitParser::GetVersit(Recreate);
}

}  // namespace VersitUnit
