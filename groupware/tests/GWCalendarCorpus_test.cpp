// A calendar corpus in the shapes real programs write (full-history and
// compact VTIMEZONEs, TZIDs without VTIMEZONE, Windows zone names, all-day,
// floating and UTC times, rules with lists in every BY part, EXDATE, RDATE,
// changed instances, alarms of each kind, attendees with CUTYPE, ROLE,
// PARTSTAT and RSVP, several VCALENDARs in one text, tasks and journal
// entries) stored through AddvCalendar and read back through GWTovCalendar:
// every value is compared with python3-icalendar's reading of the input
// (date-times as instants, rules as sorted parts), and the occurrences of a
// year of every recurring item with python3-dateutil's rruleset (both made
// once by scripts/make-calendar-expected.py), on SQLite and on MariaDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWTimeZones.h"
#include "groupware/GWVersitUnit.h"
#include "groupware/tests/GWAPIContacts_fixture.h"
#include "groupware/tests/tz_ics_fixture.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "testsupport/ScopedZone.h"
#include "versit/VersitCalendar.h"
#include "versit/VersitRRule.h"

namespace {

namespace fs = std::filesystem;
using namespace VersitTypes;
using VersitUnit::TvCalendar;
using VersitUnit::TvCalendarObject;

// Binary mode keeps CR LF as it is in the file. A file that cannot be opened reads as an empty
// string, which the test checks for on the calendar input.
std::string ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

std::string CorpusPath(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/calendar/corpus/" + Name; }

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> R;
  std::istringstream S(Text);
  std::string L;
  while (std::getline(S, L))
    if (!L.empty()) R.push_back(L);
  return R;
}

// Puts a value on one line, so that each value can be compared as one line of the expected file.
// CR LF and LF both become "\n" in two characters, and a backslash is doubled so that a backslash
// followed by "n" in the text stays distinct from a line break.
std::string Escaped(std::string T) {
  std::string R;
  for (size_t I = 0; I < T.size(); ++I) {
    if (T[I] == '\r' && I + 1 < T.size() && T[I + 1] == '\n') continue;
    if (T[I] == '\\') R += "\\\\";
    else if (T[I] == '\n') R += "\\n";
    else R += T[I];
  }
  return R;
}

// ---- The normal form of scripts/make-calendar-expected.py ---------------------

class TNormalForm {
 public:
  // The list starts with the zones defined in the calendar text. Zone() searches it first, so a
  // VTIMEZONE of the text wins over a zone of the same name known to the server.
  explicit TNormalForm(std::vector<TvTimeZone> Zones) : Zones(std::move(Zones)) {}

  // Names not defined in the text are resolved once and then kept in the list. Adding to the list
  // may move its elements, so a returned pointer holds only until the next call. An unknown name
  // gives null, and Instant then treats the time as floating.
  const TvTimeZone* Zone(const std::string& TZID) {
    for (const TvTimeZone& Z : Zones)
      if (Z.TZID == TZID) return &Z;
    TvTimeZone Z;
    if (!CalendarCore::ResolveZoneName(TZID, Z)) return nullptr;
    Zones.push_back(Z);
    return &Zones.back();
  }

  static std::string Digits(const std::string& V) {
    std::string D;
    for (char C : V)
      if (std::isdigit(static_cast<unsigned char>(C))) D += C;
    return D;
  }

  // Gives a date value a form that does not depend on how it was written. "R:" is a duration in
  // seconds, "D:" a plain date, "I:" seconds since 1970 in UTC and "F:" a floating wall-clock
  // time. "-PT15M" becomes "R:-900" and "20240105T100000Z" becomes "I:1704448800". An empty value
  // has no "T" and ends as a bare "D:", before the last character is looked at.
  std::string Instant(const std::string& Raw, const std::string& TZID) {
    const std::string V = rtl::Trim(Raw);
    if (!V.empty() && (V[0] == 'P' || V[0] == '-' || V[0] == '+')) {
      const double D = VSetDate(V, vdtDuration);
      return "R:" + std::to_string(std::llround(D * 86400));
    }
    const std::string D = Digits(V);
    if (V.find('T') == std::string::npos) return "D:" + D.substr(0, 8);
    // The reader for a rule's UNTIL serves as a plain date-time parser here: it returns the
    // wall-clock time as a day number. 25569 is the day number of 1970-01-01, so subtracting it
    // and multiplying by 86400 gives Unix seconds.
    VersitRRule::TRRule R;
    R.Until = V;
    const double Wall = VersitRRule::RRuleUntil(R);
    if (V.back() == 'Z') return "I:" + std::to_string(std::llround((Wall - 25569.0) * 86400));
    if (!TZID.empty())
      if (const TvTimeZone* Z = Zone(TZID))
        return "I:" + std::to_string(std::llround((VZoneLocalToUTC(*Z, Wall) - 25569.0) * 86400));
    return "F:" + D.substr(0, 8) + "T" + D.substr(8, 6);
  }

  // Brings parameters into a form in which order, quotes and the case of enumerated values do not
  // matter: PARTSTAT=accepted with CN="Jane" becomes "CN=Jane;PARTSTAT=ACCEPTED". VALUE and TZID
  // are left out because Instant already expresses them in the date itself, and ENCODING and
  // CHARSET because they only describe how the text was written.
  static std::string Params(const TVersitItem& Item) {
    std::vector<std::string> P;
    for (const TVersitAttribute& A : Item.Attributes) {
      const std::string N = rtl::UpperCase(A.Name);
      if (N == "VALUE" || N == "TZID" || N == "ENCODING" || N == "CHARSET") continue;
      std::string V = A.Value;
      if (!V.empty() && V.front() == '"' && V.back() == '"' && V.size() >= 2) V = V.substr(1, V.size() - 2);
      if (N == "CUTYPE" || N == "ROLE" || N == "PARTSTAT" || N == "RSVP" || N == "RELATED" || N == "RELTYPE")
        V = rtl::UpperCase(V);
      P.push_back(N + "=" + V);
    }
    std::sort(P.begin(), P.end());
    std::string R;
    for (const std::string& S : P) R += (R.empty() ? "" : ";") + S;
    return R;
  }

  // Sorts the parts of a rule and drops those that state the default, so that rules with the same
  // meaning compare equal. "FREQ=WEEKLY;INTERVAL=1;WKST=MO;BYDAY=TU" becomes
  // "BYDAY=TU;FREQ=WEEKLY".
  std::string Rule(const std::string& Text, const std::string& StartTZID) {
    std::vector<std::string> Parts;
    size_t Pos = 0;
    // The last part has no ";" after it, so End is set to the length of the text and Pos then
    // steps past it, which ends the loop. The other list loops below work in the same way.
    while (Pos <= Text.size()) {
      size_t End = Text.find(';', Pos);
      if (End == std::string::npos) End = Text.size();
      const std::string Part = rtl::Trim(Text.substr(Pos, End - Pos));
      Pos = End + 1;
      const size_t Eq = Part.find('=');
      if (Eq == std::string::npos) continue;
      const std::string K = rtl::UpperCase(Part.substr(0, Eq));
      std::string V = rtl::UpperCase(Part.substr(Eq + 1));
      // An UNTIL without "Z" is read in the zone of DTSTART. The same end written as local time or
      // as UTC therefore gives the same instant.
      if (K == "UNTIL") V = Instant(Part.substr(Eq + 1), V.back() == 'Z' ? "" : StartTZID);
      if ((K == "INTERVAL" && V == "1") || (K == "WKST" && V == "MO")) continue;
      Parts.push_back(K + "=" + V);
    }
    std::sort(Parts.begin(), Parts.end());
    std::string R;
    for (const std::string& S : Parts) R += (R.empty() ? "" : ";") + S;
    return R;
  }

  /// (name, value) of each property value of one component or alarm.
  std::vector<std::pair<std::string, std::string>> Props(TVersitParser& P, bool Component) {
    // These tell when and by which program the text was written, so they may differ without any
    // loss of calendar data.
    static const std::set<std::string> Skip = {"DTSTAMP", "CREATED", "LAST-MODIFIED", "PRODID", "VERSION"};
    std::vector<std::pair<std::string, std::string>> Out;
    // The zone of DTSTART is fetched before the loop because RRULE may stand ahead of DTSTART in
    // the component.
    TVersitItem* Start = P.FindItem("DTSTART");
    const std::string StartTZ = Start ? VGetAttribute(*Start, "TZID") : "";
    for (TVersitItem& Item : P.Data.Items) {
      const std::string N = rtl::UpperCase(VNameWithoutGroup(Item.Name));
      // Alarms get lines of their own in Component, and a component's UID already opens each of
      // its lines.
      if (Skip.count(N) || N == "VALARM" || (Component && N == "UID")) continue;
      const std::string TZ = VGetAttribute(Item, "TZID");
      if (N == "DTSTART" || N == "DTEND" || N == "DUE" || N == "RECURRENCE-ID" || N == "COMPLETED" ||
          N == "EXDATE" || N == "RDATE") {
        size_t Pos = 0;
        // Every date of a list becomes an entry of its own, so one EXDATE with two dates equals
        // two EXDATE lines with one date each.
        while (Pos <= Item.Value.size()) {
          size_t C = Item.Value.find(',', Pos);
          if (C == std::string::npos) C = Item.Value.size();
          Out.emplace_back(N, Instant(Item.Value.substr(Pos, C - Pos), TZ) + "|" + Params(Item));
          Pos = C + 1;
        }
      } else if (N == "DURATION") {
        // Only an alarm's DURATION is compared; that of a component is left out.
        if (!Component) Out.emplace_back(N, Instant(Item.Value, "") + "|" + Params(Item));
      } else if (N == "RRULE") {
        Out.emplace_back(N, Rule(Item.Value, StartTZ));
      } else if (N == "CATEGORIES") {
        // The order of categories carries no meaning, so "Work,Home" and "Home,Work" are both
        // written as "Home,Work".
        std::vector<std::string> Cats;
        size_t Pos = 0;
        while (Pos <= Item.Value.size()) {
          size_t C = Item.Value.find(',', Pos);
          if (C == std::string::npos) C = Item.Value.size();
          Cats.push_back(Item.Value.substr(Pos, C - Pos));
          Pos = C + 1;
        }
        std::sort(Cats.begin(), Cats.end());
        std::string J;
        for (const std::string& C : Cats) J += (J.empty() ? "" : ",") + C;
        Out.emplace_back(N, J + "|" + Params(Item));
      } else if (N == "GEO") {
        // Both numbers are written with six decimals, so "50.1;14.4" and "50.10;14.40" compare
        // equal.
        double Lat = 0, Lon = 0;
        std::sscanf(Item.Value.c_str(), "%lf;%lf", &Lat, &Lon);
        char B[64];
        std::snprintf(B, sizeof B, "%.6f;%.6f", Lat, Lon);
        Out.emplace_back(N, B);
      } else if (N == "ATTENDEE" || N == "ORGANIZER") {
        // The address is put in lower case, so "MAILTO:" and "mailto:" do not count as a
        // difference.
        Out.emplace_back(N, rtl::LowerCase(Item.Value) + "|" + Params(Item));
      } else if (N == "TRIGGER") {
        Out.emplace_back(N, Instant(Item.Value, TZ) + "|" + Params(Item));
      } else {
        Out.emplace_back(N, Item.Value + "|" + Params(Item));
      }
    }
    return Out;
  }

  /// The normal lines of one VEVENT, VTODO or VJOURNAL block.
  void Component(const std::string& Block, std::vector<std::string>& Out) {
    TVersitParser P;
    P.SetVersit(Block, true);
    const std::string UID = P.GetItemValue("UID");
    TVersitItem* RID = P.FindItem("RECURRENCE-ID");
    // The second field tells a changed instance from its series: the instant of its RECURRENCE-ID,
    // or "-" for the series or a single item. With it, equal UIDs do not mix up their values.
    const std::string RIDText = RID ? Instant(RID->Value, VGetAttribute(*RID, "TZID")) : "-";
    for (auto& [N, V] : Props(P, true)) Out.push_back(UID + "|" + RIDText + "|" + N + "|" + Escaped(V));
    // An alarm has no UID to tell it from its neighbours, so it is written as one line with its
    // properties sorted. A change to any one of them then shows as the whole alarm being lost.
    for (TVersitItem* A : P.FindItems("VALARM")) {
      TVersitParser AP;
      AP.SetVersit(A->Value, true);
      std::vector<std::string> Items;
      for (auto& [N, V] : Props(AP, false)) Items.push_back(N + "=" + V);
      std::sort(Items.begin(), Items.end());
      std::string J;
      for (const std::string& I : Items) J += (J.empty() ? "" : " ; ") + I;
      Out.push_back(UID + "|" + RIDText + "|VALARM|" + Escaped(J));
    }
  }

 private:
  std::vector<TvTimeZone> Zones;
};

/// The components and zones of a calendar text (every VCALENDAR of it).
void Blocks(const std::string& Text, std::vector<std::string>& Components, std::vector<TvTimeZone>& Zones) {
  // One text may hold several calendars, so each is parsed by itself while components and zones
  // are gathered in common lists. If a TZID is defined more than once, the first definition is the
  // one that TNormalForm finds.
  size_t Pos = 0;
  while ((Pos = Text.find("BEGIN:VCALENDAR", Pos)) != std::string::npos) {
    TVersitParser P;
    const size_t End = Text.find("END:VCALENDAR", Pos);
    // 13 is the length of "END:VCALENDAR", which has to be part of the piece being parsed. A
    // calendar without an end line takes the rest of the text.
    P.SetVersit(Text.substr(Pos, End == std::string::npos ? std::string::npos : End + 13 - Pos), true);
    for (TVersitItem& Item : P.Data.Items) {
      const std::string N = rtl::UpperCase(Item.Name);
      if (N == "VTIMEZONE") {
        TvTimeZone Z;
        VSetTimeZone(Item.Value, Z, vf8bit);
        Zones.push_back(Z);
      } else if (N == "VEVENT" || N == "VTODO" || N == "VJOURNAL") {
        Components.push_back(Item.Value);
      }
    }
    Pos = End == std::string::npos ? Text.size() : End;
  }
}

// ---- The test -----------------------------------------------------------------------

class CalendarCorpusTest : public contactstest::ContactsTest,
                           public ::testing::WithParamInterface<std::tuple<const char*, bool>> {
 protected:
  // The second test parameter picks the database, so each corpus file runs through the same checks
  // on both.
  bool UseMariaDB() const override { return std::get<1>(GetParam()); }
  // The zone table is written once for the whole suite. The process ID in the directory name keeps
  // test runs at the same time from sharing, and deleting, each other's files.
  static void SetUpTestSuite() {
    Dir = (fs::temp_directory_path() / ("gwcorpus-" + std::to_string(::getpid()))).string() + "/";
    fs::create_directories(Dir);
    Generated = gwtest::WriteZoneTable(Dir);
  }
  static void TearDownTestSuite() { fs::remove_all(Dir); }
  void SetUp() override {
    ContactsTest::SetUp();
    // The base class may have skipped the test or failed; the rest needs its session and database,
    // so it must not run then.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Generated) << "scripts/gen-tz-ics.py failed";
    // DoneTimeZones comes before each change of FullCalendarPath, here and in TearDown. Keep that
    // order, so that zones loaded from one directory are not used with the other.
    CalendarCore::DoneTimeZones();
    SavedPath = CalendarCore::FullCalendarPath;
    CalendarCore::FullCalendarPath = Dir;
    Events = AddFolderSession("Calendar", "E", contactstest::kAllRights, true);
    // The session entry alone is not enough for this test: the calendar also gets a row in the
    // Folders table, marked as the default folder.
    CalendarDB::DBDoQuery("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES ('" +
                          GroupID + "', 'Calendar', '', 'E', 1)");
  }
  void TearDown() override {
    CalendarCore::DoneTimeZones();
    CalendarCore::FullCalendarPath = SavedPath;
    ContactsTest::TearDown();
  }
  std::string Events, SavedPath;
  // Fixes the local zone of the process, as the expected instants are reached through local times.
  // Being a member, it is in place before SetUp runs.
  testsupport::ScopedZone Machine{"Europe/Prague"};
  static inline std::string Dir;
  static inline bool Generated = false;
};

TEST_P(CalendarCorpusTest, EveryValueComesBackAsPythonReadsIt) {
  const std::string Name = std::get<0>(GetParam());
  const std::string Text = ReadFile(CorpusPath(Name + ".ics"));
  ASSERT_FALSE(Text.empty());
  ASSERT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", Text, "", false).empty());

  // Every stored series, task and entry, read back.
  std::vector<std::string> Components;
  std::vector<TvTimeZone> Zones;
  std::set<std::string> UIDs;
  // The first field of each expected line is the UID, and the set leaves each item to be read back
  // once, however many values it has.
  for (const std::string& L : Lines(ReadFile(CorpusPath(Name + ".expected")))) UIDs.insert(L.substr(0, L.find('|')));
  std::map<std::string, std::string> Written;
  for (const std::string& UID : UIDs) {
    // Looks up the row by UID and leaves out class 'O', so that one stored item is picked for
    // reading back.
    const std::string ID =
        Value("SELECT EVN_ID FROM Event WHERE EvnUID = '" + UID + "' AND EvnClass <> 'O'");
    ASSERT_FALSE(ID.empty()) << "not stored: " << UID;
    const std::string Out = GWVersitUnit::GWTovCalendar(Events, ID, "");
    ASSERT_FALSE(Out.empty()) << UID;
    Written[UID] = Out;
    Blocks(Out, Components, Zones);
  }
  // The zones written back are used, not those of the input, so a wrong VTIMEZONE in the output
  // shows up as shifted instants.
  TNormalForm Form(Zones);
  std::vector<std::string> Got;
  for (const std::string& C : Components) Form.Component(C, Got);
  // A multiset, because equal lines count: two identical alarms in the input must come back twice.
  std::multiset<std::string> Back(Got.begin(), Got.end());

  // Each value of the input must come back; a value that does not is
  // printed with what came back under its name.
  std::set<std::string> Names;
  // The key of a line is everything up to its third "|", that is UID, instance and property name.
  // It is used below to pair a lost value with what came back in its place.
  for (const std::string& L : Lines(ReadFile(CorpusPath(Name + ".expected"))))
    Names.insert(L.substr(0, L.find('|', L.find('|', L.find('|') + 1) + 1)));
  size_t Lost = 0;
  for (const std::string& L : Lines(ReadFile(CorpusPath(Name + ".expected")))) {
    auto It = Back.find(L);
    if (It != Back.end()) {
      // Erasing through the iterator removes a single copy, so another equal expected line needs a
      // copy of its own.
      Back.erase(It);
      continue;
    }
    ++Lost;
    ADD_FAILURE() << "lost or changed: " << L;
  }
  // What is left over was not expected, but it does not fail the test: the server may add values
  // of its own. Leftovers are printed only if the input has a value under the same key.
  for (const std::string& L : Back)
    if (Names.count(L.substr(0, L.find('|', L.find('|', L.find('|') + 1) + 1))))
      std::printf("  came back instead: %s\n", L.c_str());
  if (Lost)
    for (const auto& [UID, Out] : Written) std::printf("--- %s\n%s", UID.c_str(), Out.c_str());

  // The occurrences of a year of every recurring item, from what came back.
  for (const std::string& L : Lines(ReadFile(CorpusPath(Name + ".occurrences")))) {
    std::istringstream S(L);
    std::string UID, V;
    S >> UID;
    std::vector<std::string> Expected;
    while (S >> V) Expected.push_back(V);
    TvCalendar Cal;
    // The resolver is set before the text is parsed, so that a TZID without a VTIMEZONE can still
    // be found.
    Cal.ZoneResolver = CalendarCore::ResolveZoneName;
    ASSERT_TRUE(Cal.SetVersit(Written[UID])) << UID;
    ASSERT_FALSE(Cal.Objects.empty()) << UID;
    TvCalendarObject& O = *Cal.Objects[0];
    // The form of the first expected occurrence decides how all of the item's occurrences are
    // written. An item with none expected compares two empty lists, so the choice makes no
    // difference there.
    const bool Floating = Expected.empty() || Expected[0][0] == 'F';
    std::vector<std::string> Occ;
    for (double D : O.Occurrences(std::fabs(O.DTStart) + 366.0)) {
      if (Floating) {
        const std::string T = VGetDate(D, vdtDateTime, tfFloating);
        Occ.push_back("F:" + T);
      } else {
        // Occurrences come in the machine's local time, so the offset, given in minutes, is taken
        // off as a fraction of a day. In January in Prague it is 60, and 10:00 becomes 09:00 UTC.
        const double U = D - rtl::LocalUTCOffsetMinutes(D) / 1440.0;
        Occ.push_back("I:" + std::to_string(std::llround((U - 25569.0) * 86400)));
      }
    }
    EXPECT_EQ(Occ, Expected) << UID;

    // The interval list of that year shows the same occurrences (to the
    // minute; a changed one is a row of its own at its new time).
    std::set<std::string> Moved;
    for (const std::string& E : Lines(ReadFile(CorpusPath(Name + ".expected"))))
      if (E.rfind(UID + "|", 0) == 0) {
        // Cuts out the text between the first and the second "|", which has the same form as the
        // expected occurrences and can be compared with them directly.
        const std::string RID = E.substr(UID.size() + 1, E.find('|', UID.size() + 1) - UID.size() - 1);
        if (RID != "-") Moved.insert(RID);
      }
    std::vector<std::string> Want;
    for (const std::string& V : Expected) {
      // The query below asks for the row of the series alone, where a changed instance no longer
      // appears at its original time.
      if (Moved.count(V)) continue;
      // The list works in whole minutes. "F:20240105T100000" is cut to its first 15 characters,
      // which drops the seconds, and "I:1704448800" is divided by 60 to give "I:28407480".
      Want.push_back(Floating ? V.substr(0, 15) : "I:" + std::to_string(std::stoll(V.substr(2)) / 60));
    }
    const std::string ID = Value("SELECT EVN_ID FROM Event WHERE EvnUID = '" + UID + "' AND EvnClass <> 'O'");
    const double First = std::fabs(O.DTStart);
    const int32_t Day = SystemUnit::GregorianToJD(std::trunc(First));
    // The interval is a little wider than the year on both sides, so that conversion between zones
    // cannot push an occurrence out at the edges. Rows outside the year are dropped in the loop.
    const std::string Interval = std::to_string(Day - 1) + "-" + std::to_string(Day + 368) + ";;;;";
    std::string Text =
        GWHelperUnit::GetAllIntervalEventsCore(GroupID, Interval, " And EVN_ID = '" + ID + "'", "", this->S, -1, 3);
    CalendarCore::TResultFields F;
    std::vector<std::string> Listed;
    if (CalendarCore::GetResultFieldsResultLines(Text, F, false))
      for (const std::string& Row : CalendarCore::ResultValueLines(Text)) {
        const int32_t D = std::stoi(CalendarCore::GetFieldResult(Row, "EvnStartDate", F));
        const int32_t T = std::stoi(CalendarCore::GetFieldResult(Row, "EvnStartTime", F));
        // Day and minute are joined into one local day number. A negative minute is counted as 0,
        // so such a row starts at midnight.
        const double Local = SystemUnit::JDToGregorian(D) + std::max(T, 0) / 1440.0;
        // Keeps to the same span as the Occurrences call above; otherwise the margin of the
        // interval would add rows that Want does not have.
        if (Local < std::trunc(First) || Local > First + 366.0) continue;
        if (Floating) {
          Listed.push_back("F:" + VGetDate(Local, vdtDateTime, tfFloating).substr(0, 13));
        } else {
          const double U = Local - rtl::LocalUTCOffsetMinutes(Local) / 1440.0;
          Listed.push_back("I:" + std::to_string(std::llround((U - 25569.0) * 1440)));
        }
      }
    // Rows need not arrive in the order of the expected list. Both sides are sorted as text, which
    // is enough to compare them as sets with repeats.
    std::sort(Listed.begin(), Listed.end());
    std::sort(Want.begin(), Want.end());
    EXPECT_EQ(Listed, Want) << UID << " listed from " << Text;
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CalendarCorpusTest,
                         ::testing::Combine(::testing::Values("google_full_history", "outlook_compact",
                                                              "caldav_no_vtimezone", "apple_mozilla", "lotus_stream"),
                                            ::testing::Values(false, true)),
                         [](const auto& Info) {
                           // Names each run after its corpus and database, such as
                           // "outlook_compact_MariaDB". Test names may hold only letters, digits
                           // and underscores, so new corpus files need names of that kind too.
                           return std::string(std::get<0>(Info.param)) + (std::get<1>(Info.param) ? "_MariaDB" : "_SQLite");
                         });

}  // namespace

namespace {

// Needs only a session with a calendar folder. The texts use UTC times alone, so no zone table is
// prepared.
class CalendarRefusalTest : public contactstest::ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Events = AddFolderSession("Calendar", "E", contactstest::kAllRights, true);
  }
  std::string Events;
};

// Text that holds nothing to store is refused with the reason.
TEST_F(CalendarRefusalTest, NothingStoredSaysWhy) {
  // A complete event, but without a VCALENDAR around it. The last step wraps this same text and
  // has it stored, which shows that the missing wrapper was the only reason for the refusal.
  const std::string Bare =
      "BEGIN:VEVENT\r\nUID:bare-1\r\nDTSTART:20240105T100000Z\r\nSUMMARY:No calendar\r\nEND:VEVENT\r\n";
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, "", Bare, "", false), "");
  EXPECT_EQ(S->LastError, 4);
  EXPECT_EQ(S->LastErrorReason.substr(0, 3), "no ") << S->LastErrorReason;
  // A changed instance whose series is neither in the text nor stored before has nothing to belong
  // to. The reason has to name RECURRENCE-ID, so that a caller can tell this case from the one
  // above.
  const std::string Instance =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:series-9\r\nRECURRENCE-ID:20240105T100000Z\r\n"
      "DTSTART:20240105T110000Z\r\nSUMMARY:Moved\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(GWVersitUnit::vCalendarToGW(Events, "", Instance, "", false), "");
  EXPECT_NE(S->LastErrorReason.find("RECURRENCE-ID"), std::string::npos) << S->LastErrorReason;
  // A call that stores something clears the reason.
  EXPECT_FALSE(GWVersitUnit::vCalendarToGW(Events, "", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + Bare + "END:VCALENDAR\r\n",
                                           "", false)
                   .empty());
  // The reason left by the refused instance would otherwise still be there and make a successful
  // call look like a failed one.
  EXPECT_EQ(S->LastErrorReason, "");
}

}  // namespace
