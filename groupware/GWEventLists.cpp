// Event lists of a group session: the plain list of event rows and the list
// of everything that happens in an interval (single events, occurrences of
// recurring events, the owner's public holidays), with private rows of
// other owners masked and rows of other groups given their full folder.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "db/CalendarDB.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "groupware/CalendarCore.h"
#include "groupware/CalendarUtils.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWHolidays.h"
#include "groupware/GWPending.h"
#include "groupware/GWVersitUnit.h"
#include "platform/rtl/DB.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitTypes.h"

namespace GWHelperUnit {

namespace {
// Shared by the three list queries, so that a recurring row holds under the same name, and at the
// same place, each base column that the header of the single-event query carries. RowValues and
// ListCallback depend on this.
constexpr char kEventColumns[] =
    "EVN_ID, EVNRCR_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnShareType, EvnTimeFormat, EvnStartDate, "
    "EvnStartTime, EvnEndDate, EvnEndTime, EvnFlags, EvnTitle, EvnLocation, EvnType";
}  // namespace

AnsiString SQLEventRecurrenceID = "Select EVNRCR_ID From Event Where EVN_ID = '%s'";
// Takes the extra columns, the group, the first and last day and the caller's condition. Rows of
// class 'O' are listed here although they carry a recurrence id. An event from an earlier day
// counts when it ends after the first day, or on it with an end time above 0: for first day 100,
// an event from 98 to 100 with end time 0 is left out, with end time 30 it is taken.
AnsiString SQLAllEventNonRecurrent =
    std::string("Select ") + kEventColumns +
    "%0:s From Event Where EVNGRP_ID = '%1:s' And (EVNRCR_ID Is Null Or EVNRCR_ID = '' Or EvnClass = 'O') And "
    "((EvnStartDate >= %2:s And EvnStartDate <= %3:s) Or (EvnStartDate < %2:s And (EvnEndDate > %2:s Or "
    "(EvnEndDate = %2:s And EvnEndTime > 0)))) %4:s";
// Leaves out class 'O', which the single-event query lists already. An end date that is null or 0
// means an open series, so such rows must pass the date test; ExpandRow does the exact day work.
AnsiString SQLIntervalRecurrence =
    std::string("Select ") + kEventColumns +
    ", RcrEndDate, RcrCount, RcrDayRepetition, RcrDayOfWeekNumber, RcrWeekRepetition, RcrWeekOfMonthNumber, "
    "RcrMonthRepetition, RcrMonthOfYearNumber, RcrYearRepetition%0:s From Event, EventRecurrence Where "
    "EVNGRP_ID = '%1:s' And EVNRCR_ID = RCR_ID And (EvnClass Is Null Or EvnClass <> 'O') %2:s And (RcrEndDate Is Null Or RcrEndDate = 0 Or "
    "RcrEndDate >= %3:s)";
// The left join keeps events that have the property but no EventRecurrence row; their recurrence
// columns then come back null, which is why ExpandKept sets RecurrenceField just for rows with a
// recurrence id.
AnsiString SQLIntervalKeptRecurrence =
    std::string("Select ") + kEventColumns +
    ", RcrEndDate, RcrCount, RcrDayRepetition, RcrDayOfWeekNumber, RcrWeekRepetition, RcrWeekOfMonthNumber, "
    "RcrMonthRepetition, RcrMonthOfYearNumber, RcrYearRepetition%0:s From Event Left Join EventRecurrence On "
    "RCR_ID = EVNRCR_ID Where EVNGRP_ID = '%1:s' And (EvnClass Is Null Or EvnClass <> 'O') %2:s And Exists (Select "
    "ATR_ID From ItemAttributes, ItemAttributeData Where ATRITM_ID = EVN_ID And AtrType = '" +
    CalendarCore::AttributeProperty +
    "' And DATATR_ID = ATR_ID And DataPart = 1 And (DataValue Like 'RRULE%%' Or DataValue Like 'RDATE%%'))";
// The inner Select repeats the group and the caller's condition, so exceptions are read just for
// series that the expansion may list.
AnsiString SQLIntervalException =
    "Select EXPRCR_ID, ExpDate From EventException Where EXPRCR_ID In (Select EVNRCR_ID From Event Where "
    "EVNGRP_ID = '%0:s' %1:s) And ExpDate >= %2:s And ExpDate <= %3:s";

namespace {

using CalendarCore::TResultFields;

std::string Esc(std::string_view S) { return DBTypes::FormatDBString(S, CalendarDB::CalendarDBDetails); }

/// A caller that asks for reminder columns (the reminder scan) gets each
/// event joined with its reminder rows: one row per event and reminder.
/// Other lists stay one row per event.
std::string WithReminders(const std::string& SQL, std::string_view ExtraSelect) {
  // The extra columns are matched without regard to case. This works on the query template, so it
  // has to run before the template is formatted.
  if (rtl::LowerCase(ExtraSelect).find("rmn") == std::string::npos) return SQL;
  const size_t At = SQL.find(" From Event");
  if (At == std::string::npos) return SQL;
  std::string R = SQL;
  // " From Event" is 11 characters long, so the join lands directly behind the table name, in
  // front of " Where" or of ", EventRecurrence". The first match is the outer query's, since the
  // subqueries stand later in the text.
  R.insert(At + 11, " Left Join EventReminder On RMNEVN_ID = EVN_ID");
  return R;
}

/// The N-th "&"-separated item of a row, URL-decoded.
std::string ItemAt(std::string_view Line, int N) {
  size_t P = 0;
  // N counts from 0: in "a&b%20c&" item 1 is "b c" and item 2 is the empty text after the last
  // separator. A line with too few separators gives "". A negative N would read item 0, so
  // ListCallback rules that out beforehand.
  for (int I = 0; I < N; ++I) {
    const size_t A = Line.find('&', P);
    if (A == std::string_view::npos) return {};
    P = A + 1;
  }
  size_t E = Line.find('&', P);
  if (E == std::string_view::npos) E = Line.size();
  return MimeUnit::URLDecode(Line.substr(P, E - P));
}

int32_t Num(std::string_view S) { return Numbers::StrToNum(rtl::Trim(S)); }

int32_t FieldNum(std::string_view Line, const char* Field, const TResultFields& Fields) {
  return Num(CalendarCore::GetFieldResult(Line, Field, Fields));
}

/// Julian day of 1 January 4400: recurrence ends after it count as open.
int32_t OpenEndLimit() {
  static const int32_t Day = SystemUnit::GregorianToJD(rtl::EncodeDate(4400, 1, 1));
  return Day;
}

/// Whether the row's share type hides it from the session (not an owner).
bool OwnedBy(TGWSessionObject& S, int GroupIndex, std::string_view Line, const TResultFields& Fields) {
  // True when the session counts as an owner of the row; callers mask or drop the row on false.
  return IsItemOwner(S, GroupIndex, Line, Fields);
}

bool ContainsText(std::string_view Text, std::string_view Part) {
  return rtl::LowerCase(Text).find(rtl::LowerCase(Part)) != std::string::npos;
}

/// A recurring row of the open query read by column name.
class TRowReader {
 public:
  // Maps lower-case column names to column numbers once per query, so lookups must use lower-case
  // names. When two columns share a name, emplace keeps the first.
  explicit TRowReader(DBInterface::TDBQuery& Q) : Query(Q) {
    rtl::TFields& F = Query.Fields();
    for (int I = 0; I < F.Count(); ++I) Index.emplace(rtl::LowerCase(F.Fields(I)->FieldName()), I);
  }
  int Find(const std::string& LowerName) const {
    auto It = Index.find(LowerName);
    return It == Index.end() ? -1 : It->second;
  }
  std::string Text(const std::string& LowerName) {
    const int I = Find(LowerName);
    // A column that the query does not have reads as empty text, so a header made by another query
    // can be filled without a check for each name.
    return I < 0 ? std::string() : rtl::Trim(Query.FieldUTF8ByIndex(I));
  }
  int32_t Int(const std::string& LowerName) { return Num(Text(LowerName)); }

  // A reference to the caller's open query: the reader follows its current row and must not be
  // used once the query is closed. AddOccurrence passes it on to the row callback.
  DBInterface::TDBQuery& Query;
  std::unordered_map<std::string, int> Index;
};

/// A holiday row in header order.
std::string HolidayRow(const TResultFields& Fields, int H, int32_t Day, const CalendarServices::THoliday& Cal,
                       const CalendarServices::THolidayDay& Entry) {
  std::string Title = Entry.Value;
  // The optional title pattern gets the day's text, the calendar's short description and its id,
  // in that order; without a pattern the day's text is the title.
  if (!CalendarCore::HolidayTitle.empty())
    Title = StringUnit::SafeFormat(CalendarCore::HolidayTitle, {Entry.Value, Cal.ShortDesc, Cal.ID});
  std::string Row;
  for (const auto& F : Fields) {
    std::string V;
    const std::string& N = F.Header;
    // The row id is made from the calendar's place in the owner's list and the day: calendar 2 on
    // day 2460000 gives "22460000". Two entries of one calendar on the same day share an id.
    if (N == "evn_id") V = std::to_string(H) + std::to_string(Day);
    else if (N == "evnclass") V = CalendarCore::EventClassHoliday;
    else if (N == "evntitle") V = Title;
    else if (N == "evntype") V = Entry.Category;
    else if (N == "evnlocation") V = Entry.Location;
    else if (N == "evnstarttime" || N == "evnendtime") V = "-1";
    else if (N == "evnstartdate") V = std::to_string(Day);
    else if (N == "evnenddate") V = std::to_string(Day + 1);
    else if (N == "evnfolder") V = Cal.ID;
    // Columns without a value here still add their separator, so the row keeps the places given by
    // the header.
    Row += MimeUnit::URLEncode(V) + "&";
  }
  return Row;
}

}  // namespace

// Gives "" when no row is found, else the trimmed recurrence id of the first row. The database
// lock is held until the function returns.
AnsiString GetEventRecurrenceID(std::string_view EventID) {
  CommandUnit::TDBLockGuard Lock;
  const std::string R = CalendarDB::DBOpenQueryGetResult(rtl::Format(SQLEventRecurrenceID, {Esc(EventID)}));
  std::string Text = R;
  TResultFields Fields;
  if (!CalendarCore::GetResultFieldsResultLines(Text, Fields, false)) return {};
  const auto Lines = CalendarCore::ResultValueLines(Text);
  if (Lines.empty()) return {};
  return rtl::Trim(CalendarCore::GetFieldResult(Lines[0], "evnrcr_id", Fields));
}

// Blanks the columns that are not in the kept set, extra columns of the caller included, but
// leaves their separators so that the header still fits. The owner id goes too, so ownership has
// to be tested before a row is masked.
AnsiString RemovePrivateEventData(std::string_view Line, const TResultFields& Fields) {
  static const std::unordered_set<std::string> Kept = {
      "evn_id",        "evnrcr_id",    "evngrp_id",    "evnclass",   "evnsharetype", "evntimeformat",
      "evnstartdate",  "evnstarttime", "evnenddate",   "evnendtime", "evnfolder"};
  std::string Row;
  for (const auto& F : Fields) {
    if (Kept.count(F.Header)) Row += MimeUnit::URLEncode(ItemAt(Line, F.Index));
    Row += "&";
  }
  return Row;
}

void FilterListItems(TGWSessionObject& Session, int GroupIndex, AnsiStringsUnit::TAnsiStringList& List) {
  if (GroupIndex < 0 || GroupIndex >= static_cast<int>(Session.GroupSessions.size())) return;
  if (Session.GroupSessions[static_cast<size_t>(GroupIndex)].Rights.Admin || List.Count() < 2) return;
  TResultFields Fields;
  CalendarCore::GetResultFields(List.Get(0), Fields);
  for (int I = List.Count() - 1; I >= 1; --I) {
    const std::string Line = List.Get(I);
    // A confidential row is masked like a private one: nothing else keeps
    // it from other owners on a session that is not a folder's.
    const std::string Share = rtl::Trim(CalendarCore::GetFieldResult(Line, "evnsharetype", Fields));
    if ((Share == CalendarCore::SharePrivate || Share == CalendarCore::ShareConfidential) &&
        !OwnedBy(Session, GroupIndex, Line, Fields))
      List.Put(I, RemovePrivateEventData(Line, Fields));
  }
}

// Called for each row that is being listed; replaces the folder in Line by its full form when the
// row belongs to another group than the session's first one. Its state lives in Data.TrueFolder,
// so one TQueryData can serve several queries in turn.
void ListCallback(CalendarDB::TQueryData& Data, DBInterface::TDBQuery& Query, AnsiString& Line) {
  CalendarDB::TTrueFolder& T = Data.TrueFolder;
  if (!T.Active) return;
  auto* S = dynamic_cast<TGWSessionObject*>(Data.Session);
  // The column places are looked up on the first row of a query and kept. Whoever reuses Data for
  // another query must set Init to false first, as the expansion methods do.
  if (!T.Init) {
    T.Init = true;
    T.GRPIndex = -1;
    T.FDRIndex = -1;
    rtl::TFields& F = Query.Fields();
    for (int I = 0; I < F.Count(); ++I) {
      const std::string N = rtl::LowerCase(F.Fields(I)->FieldName());
      if (N == "evnfolder" || N == "itmfolder") T.FDRIndex = I;
      if (N == "evngrp_id" || N == "itmgrp_id") T.GRPIndex = I;
    }
    // Without both columns, or without a groupware session, the callback switches itself off;
    // resetting Init alone does not bring it back, because Active is tested first.
    if (T.FDRIndex < 0 || T.GRPIndex < 0 || !S) {
      T.Active = false;
      return;
    }
  }
  if (!S || S->GroupSessions.empty()) return;
  const std::string Group = ItemAt(Line, T.GRPIndex);
  // Rows of the first group session keep their short folder name, as do rows without a group id.
  if (Group.empty() || Group == S->GroupSessions[0].GroupID) return;
  const std::string Folder = ItemAt(Line, T.FDRIndex);
  const int G = GetGroupIDSession(Group, *S);
  // The place comes from the query's columns but is applied to the text line, so folder and group
  // must stand at the same place in both. A group for which no session is found leaves the row
  // unchanged.
  if (G >= 0) CalendarCore::SetFieldIndexResult(Line, T.FDRIndex, GWFolders::GetFullGroupFolder(*S, G, Folder));
}

// The template in pSQL has to match the mode: with Count it takes the group and the condition,
// otherwise the extra columns, the group and the condition. A missing template, an unknown group
// session or an exception gives "".
AnsiString GetEventListCore(std::string_view GroupSessionID, std::string_view Where, std::string_view OtherSelect,
                            const AnsiString* pSQL, std::string_view Attributes, bool Count, int32_t Flags) {
  try {
    TGWSessionObject* S = nullptr;
    int Index = -1;
    if (!pSQL || !GetGroupSession(GroupSessionID, S, Index)) return {};
    if (!(Flags & 4)) GWFolders::CheckGroupFolderRefresh(*S, Index);
    // The index is tested again after the folder refresh and before it is used on GroupSessions.
    if (Index < 0 || Index >= static_cast<int>(S->GroupSessions.size())) return {};
    S->LastError = 4;
    const std::string GroupID = S->GroupSessions[static_cast<size_t>(Index)].GroupID;
    CalendarCore::TResultAttributes Attrb;
    std::string Unused;
    // This first call is made for the attributes alone and its condition text is thrown away. It
    // has to come before the folder condition, because PrivateBusy adds a flag that
    // FormatWhereFolderList reads; the call further down then works on the real condition.
    CalendarCore::FormatWhereAttributes(GroupID, false, true, Unused, Attributes, Attrb, true);
    if (Attrb.PrivateBusy) Flags |= GWFolders::fwfPrivateUnflagged;
    std::string W(Where);
    GWFolders::FormatWhereFolderList(*S, Index, true, W, Flags);
    CalendarCore::TResultAttributes Ignored;
    CalendarCore::FormatWhereAttributes(GroupID, true, true, W, "", Ignored, false);
    // A count goes back as the query delivers it: no row callback and no masking take part.
    if (Count) return CalendarDB::DBOpenQueryGetResult(StringUnit::SafeFormat(*pSQL, {Esc(GroupID), W}));

    AnsiStringsUnit::TAnsiStringList List;
    CalendarDB::TQueryData Data;
    Data.List = &List;
    Data.Session = S;
    Data.GroupIndex = Index;
    // Full folder names are worked out just for callers that name evnfolder among their extra
    // columns.
    if (ContainsText(OtherSelect, "evnfolder")) {
      Data.Callback = ListCallback;
      Data.TrueFolder.Active = true;
    }
    const std::string Extra = CalendarCore::FormatOtherSelect(OtherSelect, *pSQL);
    const std::string SQL = StringUnit::SafeFormat(*pSQL, {Extra, Esc(GroupID), W});
    CalendarDB::DBOpenQueryGetResult(SQL, &Attrb, false, &Data);
    if (List.Count() == 0) return {};
    if (Attrb.PrivateBusy) FilterListItems(*S, Index, List);
    return List.GetTextStr();
  } catch (...) {
    return {};
  }
}

namespace {

/// Everything one interval call works with.
struct TIntervalCall {
  std::string GroupID, Where, Extra, IntervalZone;
  TGWSessionObject* Session = nullptr;
  int GroupIndex = -1;
  uint32_t Attrib = 0;
  // First and last day of the interval as Julian days, then its times. A negative LTIn1 means that
  // no start time was given, and Filter then skips its time test.
  int32_t LIn1 = 0, LIn2 = 0, LTIn1 = -1, LTIn2 = -1;
  CalendarCore::TIntervalParams Params;
  AnsiStringsUnit::TAnsiStringList List;
  CalendarDB::TQueryData Data;
  TResultFields Fields;
  // Handed to the zone conversions of both the expansion and Filter, so it has to live as long as
  // the whole call. The destructor frees its entries, which is why the struct cannot be copied.
  ObjectCollection::THashObjectCollection ZoneCache;

  TIntervalCall() = default;
  TIntervalCall(const TIntervalCall&) = delete;
  TIntervalCall& operator=(const TIntervalCall&) = delete;
  ~TIntervalCall() { ZoneCache.ClearAndFree(); }

  // The count includes the header line. With Max = 10 the list is full at 11 lines, the header and
  // ten rows, hence the ">"; Max = 0 sets no limit of its own.
  bool Full() const { return List.Count() >= kMaxIntervalLines || (Params.Max > 0 && List.Count() > Params.Max); }
  void ExpandRecurring();
  /// Days of the exceptions and of the occurrences listed, by recurrence id.
  using TDaysByRecurrence = std::unordered_map<std::string, std::unordered_set<int32_t>>;
  void ExpandRow(TRowReader& R, const TDaysByRecurrence& Exceptions, TDaysByRecurrence& Keys);
  /// The header line from the open query's columns when no single event made one.
  void MakeHeader(DBInterface::TDBQuery& Q);
  /// The row's values in header order, encoded; DateSlot marks the date
  /// and time columns (1 start day, 2 start minutes, 3 end day, 4 end minutes).
  void RowValues(TRowReader& R, std::vector<std::string>& Values, std::vector<int>& DateSlot) const;
  /// Lists one occurrence of a row with its dates unless it lies outside
  /// the interval.
  void AddOccurrence(TRowReader& R, const std::vector<std::string>& Values, const std::vector<int>& DateSlot,
                     int32_t FD, int32_t FT, int32_t FL, int32_t LT, const std::string& TimeFormat);
  /// Events whose item properties keep a recurrence the rows cannot hold:
  /// expanded from there (the rows' expansion leaves them out).
  void ExpandKept();
  // Event ids that ExpandKept has taken over. ExpandRow passes over these, so ExpandKept must have
  // run before it.
  std::unordered_set<std::string> KeptSeries;
  /// Lines of the single-event query (header included).
  int SingleLines = 0;
  // Needs a session, which the caller checks, and a header in Fields.
  void AddHolidays();
  void Filter();
};

// Called before the first row is read, so a query without rows still leaves a header in the list,
// which AddHolidays needs to lay out its rows. If the single events already gave one, that header
// stays and later rows are fitted to it by name.
void TIntervalCall::MakeHeader(DBInterface::TDBQuery& Q) {
  if (!Fields.empty()) return;
  std::string Header;
  rtl::TFields& F = Q.Fields();
  for (int I = 0; I < F.Count(); ++I) Header += F.Fields(I)->FieldName() + "&";
  List.Add(Header);
  CalendarCore::GetResultFields(Header, Fields);
}

// Prepares the part of a row that is the same for all its occurrences, so that AddOccurrence has
// just four numbers to fill in. For the header "evn_id&evnstartdate&" the slots are 0 and 1, and
// the value of slot 1 stays empty.
void TIntervalCall::RowValues(TRowReader& R, std::vector<std::string>& Values, std::vector<int>& DateSlot) const {
  Values.clear();
  DateSlot.clear();
  Values.reserve(Fields.size());
  for (const auto& F : Fields) {
    const std::string& N = F.Header;
    DateSlot.push_back(N == "evnstartdate" ? 1 : N == "evnstarttime" ? 2 : N == "evnenddate" ? 3 : N == "evnendtime" ? 4 : 0);
    Values.push_back(DateSlot.back() ? std::string() : MimeUnit::URLEncode(R.Text(N)));
  }
}

void TIntervalCall::AddOccurrence(TRowReader& R, const std::vector<std::string>& Values,
                                  const std::vector<int>& DateSlot, int32_t FD, int32_t FT, int32_t FL, int32_t LT,
                                  const std::string& TimeFormat) {
  // Mind the order of the arguments: this method takes day, time, day, time, while IsEventInterval
  // takes both days first and then both times.
  if (!CalendarCore::IsEventInterval(LIn1, LIn2, LTIn1, LTIn2, FD, FL, FT, LT, TimeFormat, IntervalZone)) return;
  std::string Row;
  for (size_t I = 0; I < Values.size(); ++I) {
    switch (DateSlot[I]) {
      case 1: Row += MimeUnit::URLEncode(std::to_string(FD)); break;
      case 2: Row += MimeUnit::URLEncode(std::to_string(FT)); break;
      case 3: Row += MimeUnit::URLEncode(std::to_string(FL)); break;
      case 4: Row += MimeUnit::URLEncode(std::to_string(LT)); break;
      default: Row += Values[I];
    }
    Row += '&';
  }
  // The callback sees the finished line, dates included, before it joins the list, just as for
  // rows that a query lists itself.
  if (Data.Callback) Data.Callback(Data, R.Query, Row);
  List.Add(Row);
}

void TIntervalCall::ExpandKept() {
  const std::string SQL = StringUnit::SafeFormat(
      WithReminders(SQLIntervalKeptRecurrence, Extra),
      {CalendarCore::FormatOtherSelect(Extra, SQLIntervalKeptRecurrence), Esc(GroupID), Where});
  DBInterface::TDBQuery* Q = CalendarDB::DBOpenQuery(SQL);
  if (!Q) return;
  // A new query is open, so ListCallback must look up its column places again.
  Data.TrueFolder.Init = false;
  // The occurrences of each event, once (the reminder scan reads an event
  // once per reminder); events whose rows alone hold their recurrence.
  std::unordered_map<std::string, std::vector<std::pair<double, double>>> Times;
  std::unordered_set<std::string> RowsOnly, Listed;
  try {
    TRowReader R(*Q);
    MakeHeader(*Q);
    std::vector<std::string> Values;
    std::vector<int> DateSlot;
    while (!Q->Eof() && !Full()) {
      try {
        const std::string EvnID = R.Text("evn_id");
        // The times are worked out on the first row of an event and reused for its further rows.
        // An event found in RowsOnly is not tried again; ExpandRow deals with it later.
        auto It = Times.find(EvnID);
        if (It == Times.end() && !RowsOnly.count(EvnID)) {
          GWVersitUnit::TEventRowTimes Row;
          Row.EventID = EvnID;
          Row.RecurrenceID = R.Text("evnrcr_id");
          Row.Class = R.Text("evnclass");
          Row.TimeFormat = R.Text("evntimeformat");
          Row.StartDate = R.Int("evnstartdate");
          Row.StartTime = R.Int("evnstarttime");
          Row.EndDate = R.Int("evnenddate");
          Row.EndTime = R.Int("evnendtime");
          if (!Row.RecurrenceID.empty())
            Row.RecurrenceField = [&R](std::string_view Name) { return R.Int(rtl::LowerCase(Name)); };
          // An event without a start date is taken to start on its end date, as in ExpandRow.
          if (Row.StartDate == 0) Row.StartDate = Row.EndDate;
          // Occurrences that began before the interval and last into it count.
          const int32_t D = static_cast<int32_t>(std::min<int64_t>(
              std::llabs(static_cast<int64_t>(Row.EndDate != 0 ? Row.EndDate : Row.StartDate) - Row.StartDate),
              kMaxExpansionDays));
          // The search starts earlier by the length of the event: with the interval from day
          // 2460000 and an event lasting until 3 days after its start, From is day 2459997. The
          // wider type keeps the subtraction from overflowing.
          const double From = SystemUnit::JDToGregorian(static_cast<int32_t>(static_cast<int64_t>(LIn1) - D));
          // The last second of the last day: one day is added and one second, 1/86400 of a day,
          // taken off.
          const double Until = SystemUnit::JDToGregorian(LIn2) + 1 - 1.0 / 86400;
          std::vector<std::pair<double, double>> T;
          // A conversion result of 0 stands for no valid date. Until would then be just under 1,
          // which the second test catches.
          if (From != 0 && Until > 1 &&
              GWVersitUnit::KeptRecurrenceTimes(Row, From, Until, static_cast<size_t>(kMaxIntervalLines), T)) {
            // Noted even when no occurrence falls into the interval; otherwise ExpandRow would
            // list the event from its row values.
            KeptSeries.insert(EvnID);
            It = Times.emplace(EvnID, std::move(T)).first;
          } else {
            RowsOnly.insert(EvnID);
          }
        }
        if (It != Times.end()) {
          RowValues(R, Values, DateSlot);
          const std::string TimeFormat = R.Text("evntimeformat");
          const std::string RcrID = R.Text("evnrcr_id");
          const int32_t EndTime = R.Int("evnendtime");
          for (const auto& [Start, End] : It->second) {
            // The row's end time is the default and stays in use when an occurrence has no end of
            // its own; the end day is then the start day.
            int32_t FD = 0, FT = -1, FL = 0, LT = EndTime;
            GWVersitUnit::SetDateTime(Start, FD, FT);
            if (End != 0) GWVersitUnit::SetDateTime(End, FL, LT);
            else FL = FD;
            // The key is made of series, day and start time, so two events of one recurrence id at
            // the same moment give one line. It also folds the rows that an event has for its
            // reminders; without the flag, each of those rows lists the occurrences again.
            if (Attrib & ievRemoveDuplicates) {
              const std::string Key = (RcrID.empty() ? EvnID : RcrID) + ";" + std::to_string(FD) + ";" + std::to_string(FT);
              if (!Listed.insert(Key).second) continue;
            }
            AddOccurrence(R, Values, DateSlot, FD, FT, FL, LT, TimeFormat);
            if (Full()) break;
          }
        }
      } catch (...) {
        // This row ends here; the next one is expanded.
      }
      Q->Next();
    }
  } catch (const std::exception& E) {
    CalendarDB::WriteError(E.what(), SQL);
  }
  // Reached after an error as well, since the handler above does not rethrow, so the query is
  // closed on both ways. Lines listed before the error stay.
  CalendarDB::DBCloseQuery(Q);
  if (KeptSeries.empty()) return;
  // Their single rows are among the occurrences now.
  for (int I = std::min(SingleLines, List.Count()) - 1; I >= 1; --I)
    if (KeptSeries.count(rtl::Trim(CalendarCore::GetFieldResult(List.Get(I), "evn_id", Fields)))) List.Delete(I);
}

// Runs under one database lock from the first query to the last. The kept recurrences go first
// because they fill KeptSeries, which ExpandRow reads to avoid listing an event twice.
void TIntervalCall::ExpandRecurring() {
  CommandUnit::TDBLockGuard Lock;
  ExpandKept();
  if (Full()) return;
  // The exceptions of the interval, read once: recurrence id and day.
  TDaysByRecurrence Exceptions;
  {
    std::string Text = CalendarDB::DBOpenQueryGetResult(StringUnit::SafeFormat(
        SQLIntervalException, {Esc(GroupID), Where, std::to_string(static_cast<int64_t>(LIn1) - 2), std::to_string(LIn2)}));
    TResultFields EF;
    if (CalendarCore::GetResultFieldsResultLines(Text, EF, false))
      for (const std::string& L : CalendarCore::ResultValueLines(Text))
        Exceptions[rtl::Trim(CalendarCore::GetFieldResult(L, "exprcr_id", EF))].insert(FieldNum(L, "expdate", EF));
  }
  const std::string SQL = StringUnit::SafeFormat(
      WithReminders(SQLIntervalRecurrence, Extra),
      {CalendarCore::FormatOtherSelect(Extra, SQLIntervalRecurrence), Esc(GroupID), Where, std::to_string(LIn1)});
  DBInterface::TDBQuery* Q = CalendarDB::DBOpenQuery(SQL);
  if (!Q) return;
  // As in ExpandKept, the callback's column places belong to the previous query and have to be
  // found anew.
  Data.TrueFolder.Init = false;
  // Lives across all rows of the query, so that duplicates are also found between different events
  // of one recurrence.
  TDaysByRecurrence Keys;
  try {
    TRowReader R(*Q);
    MakeHeader(*Q);
    while (!Q->Eof() && !Full()) {
      try {
        // Each row has its own try block: a row that fails keeps the occurrences it has already
        // listed, and Next still moves on.
        ExpandRow(R, Exceptions, Keys);
      } catch (...) {
        // This row ends here; the next one is expanded.
      }
      Q->Next();
    }
  } catch (const std::exception& E) {
    CalendarDB::WriteError(E.what(), SQL);
  }
  CalendarDB::DBCloseQuery(Q);
}

// Walks day by day through the part of the interval that the series can reach and asks for each
// day whether the recurrence pattern falls on it. Days that match and are not exceptions become
// occurrences with the event's length and times.
void TIntervalCall::ExpandRow(TRowReader& R, const TDaysByRecurrence& Exceptions, TDaysByRecurrence& Keys) {
  int32_t RcrEnd = R.Int("rcrenddate");
  const int32_t RcrCount = R.Int("rcrcount");
  // From here on 0 means an open end, whether it was stored so or lies beyond the limit.
  if (RcrEnd > OpenEndLimit()) RcrEnd = 0;
  if (RcrEnd != 0 && RcrEnd < LIn1) return;
  const std::string RcrID = R.Text("evnrcr_id"), EvnID = R.Text("evn_id");
  if (!KeptSeries.empty() && KeptSeries.count(EvnID)) return;  // listed from its kept recurrence
  int32_t StartDate = R.Int("evnstartdate");
  const int32_t EndDate = R.Int("evnenddate");
  const int32_t StartTime = R.Int("evnstarttime"), EndTime = R.Int("evnendtime");
  const std::string TimeFormat = R.Text("evntimeformat");
  const int32_t NDay = R.Int("rcrdayrepetition"), NDayOfWeek = R.Int("rcrdayofweeknumber"),
                NWeek = R.Int("rcrweekrepetition"), NWeekOfMonth = R.Int("rcrweekofmonthnumber"),
                NMonth = R.Int("rcrmonthrepetition"), NMonthOfYear = R.Int("rcrmonthofyearnumber"),
                NYear = R.Int("rcryearrepetition");
  if (StartDate == 0) StartDate = EndDate;
  if (StartDate == 0) return;
  const double EventStart = SystemUnit::JDToGregorian(StartDate);
  if (EventStart == 0) return;

  // The days looked at: at most a century from the first candidate.
  const int32_t D = static_cast<int32_t>(std::min<int64_t>(
      std::llabs(static_cast<int64_t>(EndDate != 0 ? EndDate : StartDate) - StartDate), kMaxExpansionDays));
  // Begins early enough to catch an occurrence that runs into the interval, but not before the
  // series itself. For LIn1 = 2460010 and an event reaching 3 days past its start, the first day
  // is 2460007; if the series starts on 2460009, it is 2460009.
  const int32_t First = static_cast<int32_t>(std::max<int64_t>(static_cast<int64_t>(LIn1) - D, StartDate));
  const int32_t Last = static_cast<int32_t>(std::min<int64_t>(LIn2, static_cast<int64_t>(First) + kMaxExpansionDays));
  // A series limited by a count has no end date to compare with, so one is worked out here. The
  // counting has to begin at the start of the series, not at First, because occurrences before the
  // interval use up the count too. A stored end date takes precedence over the count.
  if (RcrCount > 0 && RcrEnd == 0) {
    const double Until = SystemUnit::JDToGregorian(
        static_cast<int32_t>(std::min<int64_t>(Last, static_cast<int64_t>(StartDate) + kMaxExpansionDays)));
    RcrEnd = CalendarUtils::GetDateRecurrenceEndDate(EventStart, Until, RcrCount, NDay, NDayOfWeek, NWeek,
                                                     NWeekOfMonth, NMonth, NMonthOfYear, NYear);
    if (RcrEnd < LIn1) return;
  }
  // Days from start to end, added to each occurrence. It is negative when the end date lies before
  // the start date.
  const int32_t Span = EndDate != 0 ? EndDate - StartDate : 0;
  const bool DefinedStart = VersitTypes::IsTimeDefined(StartTime);
  // Zone conversion makes sense just for events with a start time, and applies to an empty time
  // format and the zone and local formats.
  const bool ZoneCheck = DefinedStart && (TimeFormat.empty() || TimeFormat == CalendarCore::EventTimeFormatTZ ||
                                          TimeFormat == CalendarCore::EventTimeFormatLocal);
  // The row's other values, encoded once for all its occurrences.
  std::vector<std::string> Values;
  std::vector<int> DateSlot;
  RowValues(R, Values, DateSlot);
  const auto Skipped = Exceptions.find(RcrID);
  // A null pointer when duplicates are wanted. Otherwise the set belongs to the recurrence id and
  // not to the event, and it compares days without times, unlike the key in ExpandKept.
  std::unordered_set<int32_t>* Listed = (Attrib & ievRemoveDuplicates) ? &Keys[RcrID] : nullptr;
  for (int32_t FI = First; FI <= Last; ++FI) {
    // The end day itself still counts as part of the series.
    if (RcrEnd != 0 && FI > RcrEnd) break;
    const double Check = SystemUnit::JDToGregorian(FI);
    if (Check == 0 || !CalendarUtils::IsDateRecurrenceCore(EventStart, Check, NDay, NDayOfWeek, NWeek, NWeekOfMonth,
                                                           NMonth, NMonthOfYear, NYear))
      continue;
    // Exceptions are compared with the day of the pattern, before the shift by Span and the zone
    // conversion can change the start day.
    if (Skipped != Exceptions.end() && Skipped->second.count(FI)) continue;
    int32_t FD = FI, FL = FI, FT = StartTime, LT = EndTime;
    // With a negative Span the matching day is the end: start 110 and end 108 give Span -2, so a
    // match on day 120 runs from 118 to 120.
    if (Span >= 0) {
      if (EndDate != 0) FL = FI + Span;
    } else {
      FD = FI + Span;
    }
    if (ZoneCheck) ConvertOccurrenceTZID(EvnID, StartDate, StartTime, EndDate, EndTime, &ZoneCache, FD, FT, FL, LT);
    // Tested after the conversion, so it compares the day that would be listed. A day that is
    // already in the set is skipped without ending the loop.
    if (Listed && !Listed->insert(FD).second) continue;
    AddOccurrence(R, Values, DateSlot, FD, FT, FL, LT, TimeFormat);
    if (Full()) break;
  }
}

void TIntervalCall::AddHolidays() {
  // Has to come before Holidays is read, as it is called to check the owner's choice of calendars.
  CheckOwnerHolidays(*Session);
  auto* Own = dynamic_cast<CalendarServices::TOwnerHolidays*>(Session->Holidays);
  if (!Own || Own->List.empty() || Fields.empty() || !CalendarServices::HolidayServices) return;
  const int32_t Last = static_cast<int32_t>(std::min<int64_t>(LIn2, static_cast<int64_t>(LIn1) + kMaxExpansionDays));
  // Holidays stop at the general line limit and not at the caller's Max. The limit is tested once
  // per day, so the entries of the last day may go past it.
  for (int32_t FI = LIn1; FI <= Last && List.Count() < kMaxIntervalLines; ++FI) {
    const double Date = SystemUnit::JDToGregorian(FI);
    if (Date == 0) continue;
    int Year = 0, Month = 0, Day = 0;
    rtl::DecodeDate(Date, Year, Month, Day);
    for (size_t H = 0; H < Own->List.size(); ++H) {
      try {
        CalendarServices::THoliday* Cal = Own->List[H];
        if (!Cal) continue;
        CalendarServices::THolidayYear* Y = CalendarServices::HolidayServices->GetHolidayYearIndex(Year, Cal);
        // The year table is indexed from 0, so 1 May is read from Month[4][0]; the range test
        // guards both indexes.
        if (!Y || Month < 1 || Month > 12 || Day < 1 || Day > 31) continue;
        for (const CalendarServices::THolidayDay& E : Y->Month[Month - 1][Day - 1])
          List.Add(HolidayRow(Fields, static_cast<int>(H), FI, *Cal, E));
      } catch (...) {
        // That calendar is left out for this day.
      }
    }
  }
}

// Takes each line through three steps in a fixed order: the time test on the dates as listed, the
// conversion to the session's zone, then the share rules. Converting first would make the interval
// test compare shifted times.
void TIntervalCall::Filter() {
  if (LTIn1 < 0 && !Session && !Params.UseTZID) return;
  const bool TZ = Params.UseTZID && Session && Session->IsTZ;
  const bool ShareCheck = Session && GroupIndex >= 0 &&
                          GroupIndex < static_cast<int>(Session->GroupSessions.size()) &&
                          !Session->GroupSessions[static_cast<size_t>(GroupIndex)].Rights.Admin;
  // Leaves the list alone when none of the three steps applies; admin rights on the group session
  // switch off the share rules.
  if (LTIn1 < 0 && !TZ && !ShareCheck) return;
  // Runs from the end so that a deleted line does not move those still to be visited, and stops
  // before the header.
  for (int I = List.Count() - 1; I >= 1; --I) {
    std::string Line = List.Get(I);
    const int32_t SD = FieldNum(Line, "evnstartdate", Fields), ED = FieldNum(Line, "evnenddate", Fields);
    const int32_t ST = FieldNum(Line, "evnstarttime", Fields), ET = FieldNum(Line, "evnendtime", Fields);
    const std::string Format = rtl::Trim(CalendarCore::GetFieldResult(Line, "evntimeformat", Fields));
    const int32_t Flags = FieldNum(Line, "evnflags", Fields);
    if (LTIn1 >= 0 && !CalendarCore::IsEventInterval(LIn1, LIn2, LTIn1, LTIn2, SD, ED, ST, ET, Format, IntervalZone)) {
      List.Delete(I);
      continue;
    }
    if (TZ && VersitTypes::IsTimeDefined(ST) &&
        (Format.empty() || Format == CalendarCore::EventTimeFormatTZ || Format == CalendarCore::EventTimeFormatLocal)) {
      ConvertEventTimeToTZID(false, rtl::Trim(CalendarCore::GetFieldResult(Line, "evn_id", Fields)), Format, nullptr,
                             I, Line, Fields, &ZoneCache, Session, false, 0);
      // The converted line is stored at once, since the owner of a row, who skips the share rules
      // below, also needs the new times.
      List.Put(I, Line);
    }
    if (!ShareCheck) continue;
    const std::string Share = rtl::Trim(CalendarCore::GetFieldResult(Line, "evnsharetype", Fields));
    if (Share == CalendarCore::SharePublic || OwnedBy(*Session, GroupIndex, Line, Fields)) continue;
    // Here a confidential row disappears altogether, while FilterListItems keeps it in masked
    // form.
    if (Share == CalendarCore::ShareConfidential) {
      List.Delete(I);
    } else if (Share == CalendarCore::SharePrivate) {
      // Flags was read at the top of the loop, before masking blanks that column.
      if (Params.FreeBusy && (Flags & 4)) List.Delete(I);
      else List.Put(I, RemovePrivateEventData(Line, Fields));
    }
  }
}

}  // namespace

// Fills one list in stages: the single events by query, then the occurrences, then the holidays,
// and at last the filter over all of them. The result is the header line and the rows as text; an
// empty GroupID or an exception gives "".
AnsiString GetAllIntervalEventsCore(std::string_view GroupID, std::string_view Interval, std::string_view Where,
                                    std::string_view OtherSelect, TGWSessionObject* Session, int GroupIndex,
                                    uint32_t Attrib) {
  if (GroupID.empty()) return {};
  auto C = std::make_unique<TIntervalCall>();
  try {
    C->GroupID = GroupID;
    C->Where = Where;
    C->Extra = OtherSelect;
    C->Session = Session;
    C->GroupIndex = GroupIndex;
    C->Attrib = Attrib;
    C->Data.List = &C->List;
    C->Data.Session = Session;
    C->Data.GroupIndex = GroupIndex;
    if (Attrib & ievFolderCallback) {
      C->Data.Callback = ListCallback;
      C->Data.TrueFolder.Active = true;
    }
    std::string CallerTZ;
    if (Session && Session->IsTZ) {
      VersitTypes::TvTimeZone Z = Session->TZ;
      CallerTZ = VersitTypes::VGetTimeZone(Z, VersitTypes::vf8bit);
    }
    CalendarCore::ParseInterval(Interval, C->LIn1, C->LIn2, C->LTIn1, C->LTIn2, nullptr, &C->Params, CallerTZ);
    C->IntervalZone = MimeUnit::URLDecode(StringUnit::StrIndex(Interval, 2, ';'));
    // A reversed interval is made to end one day before its start: 100 to 90 becomes 100 to 99, so
    // that the day loops do not run at all.
    if (C->LIn2 < C->LIn1) C->LIn2 = C->LIn1 - 1;

    const std::string SQL = StringUnit::SafeFormat(
        WithReminders(SQLAllEventNonRecurrent, OtherSelect),
        {CalendarCore::FormatOtherSelect(OtherSelect, SQLAllEventNonRecurrent),
                                  Esc(GroupID), std::to_string(C->LIn1), std::to_string(C->LIn2), C->Where});
    CalendarDB::DBOpenQueryGetResult(SQL, nullptr, (Attrib & ievRemoveDuplicates) != 0, &C->Data);
    if (C->List.Count() > 0) CalendarCore::GetResultFields(C->List.Get(0), C->Fields);
    // Must be noted before the expansion adds lines, since ExpandKept uses it to tell single rows
    // from occurrences.
    C->SingleLines = C->List.Count();
    if (!C->Full()) C->ExpandRecurring();
    // Added before Filter, so holiday rows go through its time test like the others.
    if (Session && !(Attrib & ievNoHolidays) && !Session->Email.empty()) C->AddHolidays();
    if (C->List.Count() == 0) return {};
    C->Filter();
    return C->List.GetTextStr();
  } catch (...) {
    return {};
  }
}

}  // namespace GWHelperUnit
