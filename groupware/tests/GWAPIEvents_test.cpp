// Event operations: events written from parameters and from calendar text,
// read back and changed; their reminders, attendees, recurrences and
// exceptions; deleting one event or a whole folder, for good or through the
// trash; rights, other groups' rows, locks and hostile ids. On SQLite and on
// the MariaDB test server.

#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/GWHelperUnit.h"
#include "groupware/GWAttachments.h"
#include "groupware/GWPending.h"
#include "groupware/GWRevisions.h"
#include "groupware/tests/GWAPIContacts_fixture.h"

namespace {

using contactstest::kAllRights;
using contactstest::kReadOnly;

// Rights bits (as in the presets): Write 2, Delete 8, Modify 16, folder
// lookup and read 32 + 64.
constexpr uint32_t kReadWrite = 0x80000062u;
// 0x68 is 64 + 32 + 8: lookup, read and Delete, without Write (2) or Modify (16). The exception
// checks need Modify to be absent here.
constexpr uint32_t kReadDelete = 0x80000068u;

// A weekly series with one changed and one removed instance.
constexpr char kSeries[] =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nDTSTART:20260105T090000\r\nDTEND:20260105T100000\r\n"
    "SUMMARY:Weekly\r\nRRULE:FREQ=WEEKLY;COUNT=10\r\nEXDATE:20260119T090000\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Soon\r\nEND:VALARM\r\n"
    "ATTENDEE;CN=Bob:mailto:bob@example.com\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series-1\r\nRECURRENCE-ID:20260112T090000\r\nDTSTART:20260112T110000\r\n"
    "DTEND:20260112T120000\r\nSUMMARY:Weekly (moved)\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Runs each test once per database, with Events as the session id of the group's own "Calendar"
// folder. Tests act through GWAPIUnit with such session ids and check the outcome with direct SQL,
// so a wrong read in the interface cannot hide a wrong write.
class EventOpsTest : public contactstest::ContactsTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool UseMariaDB() const override { return GetParam(); }
  void SetUp() override {
    ContactsTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function. Without this check the
    // lines below would go on without a usable session.
    if (IsSkipped() || HasFatalFailure()) return;
    Events = AddFolderSession("Calendar", "E", kAllRights, true);
    AddFolderRow(GroupID, "Calendar", "E");
  }
  // Writes the folder row directly. The values go into the SQL as given, so a name must not
  // contain a quote.
  static void AddFolderRow(const std::string& Group, const std::string& Folder, const std::string& Type) {
    CalendarDB::DBDoQuery("INSERT INTO Folders (FDRGRP_ID, FDR_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES ('" +
                          Group + "', '" + Folder + "', '', '" + Type + "', 0)");
  }
  /// A folder session on the other owner's group (owner match never holds).
  std::string ForeignFolder(uint32_t Rights) {
    // The session is put together by hand: AddBlankGroup adds a group session with the wanted
    // rights, and the last entry is then turned into a folder session. Each call adds a further
    // session on the same foreign group, so one test can compare several sets of rights on the
    // same event.
    const std::string Other = GWHelperUnit::GetPrimaryGroup(OtherEmail, OtherOwnerID);
    CalendarCore::TGroupRights R;
    CalendarCore::ParseRights(R, Rights, false);
    GWHelperUnit::AddBlankGroup(*S, Other, OtherOwnerID, R);
    GWHelperUnit::TGroupSession& F = S->GroupSessions.back();
    F.GroupType = GWHelperUnit::gtFolder;
    F.GroupFolder = "Calendar";
    F.FolderType = "E";
    AddFolderRow(Other, "Calendar", "E");
    // Kept for StoreForeignEvent callers, which need the group id and not the session id returned
    // here.
    OtherGroupID = Other;
    return F.GroupSessionID;
  }
  /// An event row of the other owner written straight into the store.
  std::string StoreForeignEvent(const std::string& Group, const std::string& ID) {
    // Goes past the interface because the foreign sessions under test may lack the right to write.
    // Share type 'U' leaves the event readable to them until a test changes it to 'P'.
    Exec("INSERT INTO Event (EVN_ID, EVNGRP_ID, EVNOWN_ID, EvnFolder, EvnClass, EvnTitle, EvnShareType) VALUES ('" +
         ID + "', '" + Group + "', '" + OtherOwnerID + "', 'Calendar', 'E', 'Theirs', 'U')");
    return ID;
  }
  static bool Exec(const std::string& SQL) { return CalendarDB::DBDoQuery(SQL); }
  // Reads the column from the store and not through GetEventInfo, so it also works for rows the
  // session may not see.
  std::string Col(const std::string& ID, const std::string& Name) {
    return Value("SELECT " + Name + " FROM Event WHERE EVN_ID = '" + ID + "'");
  }
  // The column names are parsed first because the value is looked up through them. A table that
  // does not parse and a row that does not exist both give an empty string, so a refused call
  // shows up as a failed comparison.
  static std::string Field(std::string Table, const char* Name, size_t Row = 0) {
    CalendarCore::TResultFields F;
    if (!CalendarCore::GetResultFieldsResultLines(Table, F, false)) return {};
    const auto Lines = CalendarCore::ResultValueLines(Table);
    return Row < Lines.size() ? CalendarCore::GetFieldResult(Lines[Row], Name, F) : std::string();
  }
  // Gives 0 for a table that does not parse as well as for one without rows, so a 0 does not tell
  // a refusal from an empty result.
  static size_t Rows(const std::string& Table) {
    std::string T = Table;
    CalendarCore::TResultFields F;
    if (!CalendarCore::GetResultFieldsResultLines(T, F, false)) return 0;
    return CalendarCore::ResultValueLines(T).size();
  }
  // The title is encoded here, but Extra is appended as it is: it must start with "&" and have its
  // values encoded already. The fixed NOW becomes the creation time, which lets tests compare it
  // exactly.
  std::string NewEvent(const std::string& Title, const std::string& Extra = {}) {
    return GWAPIUnit::AddEventInfo(Events,
                                   "EvnTitle=" + MimeUnit::URLEncode(Title) +
                                       "&EvnClass=E&EvnStartDate=2461000&EvnEndDate=2461000&EvnStartTime=540"
                                       "&EvnEndTime=600&EvnShareType=U" + Extra,
                                   "", "", ";NOW=1700000000");
  }
  int EventRows() { return Count("Event"); }
  std::string Events, OtherGroupID;
};

// ---- Writing, reading, changing ------------------------------------------------------------

TEST_P(EventOpsTest, EventFromParametersWithItsRowsReadChangedAndDeleted) {
  // Quotes and a backslash test the escaping on both databases: MariaDB by default treats a
  // backslash in a string as an escape character, SQLite does not.
  const std::string ID = NewEvent("O'Neil's review", "&EvnNote=" + MimeUnit::URLEncode("a\\b 'c'"));
  ASSERT_FALSE(ID.empty());
  std::string Info = GWAPIUnit::GetEventInfo(Events, ID, "", false);
  EXPECT_EQ(Field(Info, "EvnTitle"), "O'Neil's review");
  EXPECT_EQ(Field(Info, "EvnNote"), "a\\b 'c'");
  EXPECT_EQ(Field(Info, "EVNOWN_ID"), OwnerID);
  EXPECT_EQ(Field(Info, "EvnFolder"), "Calendar");
  EXPECT_EQ(Field(Info, "Evn_EditCounter"), "0");
  EXPECT_EQ(Field(Info, "Evn_Created"), "1700000000");

  // An update counts the edit and records the time; ";NOEDITCOUNTER" and
  // ";XPARAMS=" leave the counter alone.
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Events, "EvnTitle=Changed", ID, "", ";NOW=1700000500"), ID);
  // The counter was 0 after creation, so this first update makes it 1.
  EXPECT_EQ(Col(ID, "Evn_EditCounter"), "1");
  EXPECT_EQ(Col(ID, "Evn_Modified"), "1700000500");
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Events, "EvnLocation=Room", ID, "", ";NOEDITCOUNTER"), ID);
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Events, "EvnLocation=Hall", ID, "",
                                    ";XPARAMS=" + MimeUnit::URLEncode("EvnPriority=3&EVNGRP_ID=elsewhere")),
            ID);
  // Three updates have run by now, but only the first one counted.
  EXPECT_EQ(Col(ID, "Evn_EditCounter"), "1");
  EXPECT_EQ(Col(ID, "EvnPriority"), "3");
  // XPARAMS carries a second parameter list. Its priority was stored above, while its group id is
  // not taken over, so the event stays in its group.
  EXPECT_EQ(Col(ID, "EVNGRP_ID"), GroupID);
  // The closing call (no parameters) answers the id; a revision request
  // ignores the other parameters.
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Events, "", ID, "", ""), ID);
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Events, "forcerevision=1&EvnTitle=Ignored", ID, "", ""), ID);
  EXPECT_EQ(Col(ID, "EvnTitle"), "Changed");
  // Deleting a meeting the event does not have stores the event normally.
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Events, "meeting_action=delete&EvnLocation=Lab", ID, "", ""), ID);
  EXPECT_EQ(Col(ID, "EvnLocation"), "Lab");

  // Reminders, attendees, recurrence, exceptions.
  const std::string R1 = GWAPIUnit::AddEventReminder(Events, ID, "RmnTime=15", "");
  const std::string R2 = GWAPIUnit::AddEventReminder(Events, ID, "RmnTime=60", "");
  const std::string C1 = GWAPIUnit::AddEventContact(Events, ID, "CntEmail=bob%40example.com", "");
  const std::string RC = GWAPIUnit::AddEventRecurrence(Events, ID, "RcrDayRepetition=1&RcrCount=5", "");
  ASSERT_FALSE(R1.empty());
  ASSERT_FALSE(R2.empty());
  ASSERT_FALSE(C1.empty());
  ASSERT_FALSE(RC.empty());
  // The event row points to its rule through this column. Exceptions hang on the rule, which is
  // why the next call passes RC and not the event id.
  EXPECT_EQ(Col(ID, "EVNRCR_ID"), RC);
  const std::string X1 = GWAPIUnit::AddEventException(Events, RC, "ExpDate=2461002", "");
  ASSERT_FALSE(X1.empty());
  EXPECT_EQ(Rows(GWAPIUnit::GetEventReminders(Events, ID)), 2u);
  EXPECT_EQ(Field(GWAPIUnit::GetEventContacts(Events, ID), "CntEmail"), "bob@example.com");
  EXPECT_EQ(Field(GWAPIUnit::GetEventRecurrence(Events, ID), "RcrCount"), "5");
  EXPECT_EQ(Field(GWAPIUnit::GetEventException(Events, RC), "ExpDate"), "2461002");
  // A given row id changes only that row of that event.
  EXPECT_EQ(GWAPIUnit::AddEventReminder(Events, ID, "RmnTime=30", R1), R1);
  EXPECT_EQ(Value("SELECT RmnTime FROM EventReminder WHERE RMN_ID = '" + R1 + "'"), "30");
  // Passing the rule's id changes it in place, so the count stays 1 and the exception survives.
  // The empty id used further down replaces the rule instead.
  EXPECT_EQ(GWAPIUnit::AddEventRecurrence(Events, ID, "RcrCount=7", RC), RC);
  EXPECT_EQ(Count("EventRecurrence"), 1);
  EXPECT_EQ(Value("SELECT RcrCount FROM EventRecurrence"), "7");

  // A row id removes that one reminder; the empty id two lines below removes all that are left for
  // the event.
  EXPECT_TRUE(GWAPIUnit::DeleteEventReminders(Events, ID, R2));
  EXPECT_EQ(Count("EventReminder"), 1);
  EXPECT_TRUE(GWAPIUnit::DeleteEventReminders(Events, ID, ""));
  EXPECT_EQ(Count("EventReminder"), 0);
  // Puts a reminder back so that the final delete of this event has one to take along.
  EXPECT_TRUE(GWAPIUnit::AddEventReminder(Events, ID, "RmnTime=5", "").size() > 0);

  // A new rule replaces the old one with its exceptions.
  const std::string RC2 = GWAPIUnit::AddEventRecurrence(Events, ID, "RcrWeekRepetition=1", "");
  ASSERT_FALSE(RC2.empty());
  EXPECT_NE(RC2, RC);
  EXPECT_EQ(Col(ID, "EVNRCR_ID"), RC2);
  EXPECT_EQ(Count("EventRecurrence"), 1);
  // X1 belonged to the old rule, so it must have gone with it.
  EXPECT_EQ(Count("EventException"), 0);

  // KeepTables deletes the row alone; otherwise everything goes with it.
  const std::string Kept = NewEvent("Kept rows");
  GWAPIUnit::AddEventReminder(Events, Kept, "RmnTime=1", "");
  EXPECT_TRUE(GWAPIUnit::DeleteEvent(Events, Kept, true, ";NORECOVERY"));
  // The event is gone but its reminder stays behind. That is why the reminder check after the next
  // delete filters by event id and does not count the whole table.
  EXPECT_EQ(Count("EventReminder", "RMNEVN_ID = '" + Kept + "'"), 1);
  EXPECT_TRUE(GWAPIUnit::DeleteEvent(Events, ID, false, ";NORECOVERY"));
  EXPECT_EQ(EventRows(), 0);
  EXPECT_EQ(Count("EventReminder", "RMNEVN_ID = '" + ID + "'"), 0);
  EXPECT_EQ(Count("EventContact"), 0);
  EXPECT_EQ(Count("EventRecurrence"), 0);
}

TEST_P(EventOpsTest, RecurringEventFromCalendarTextAndItsDeletion) {
  const std::string ID = GWAPIUnit::AddvCalendar(Events, kSeries, "", "");
  ASSERT_FALSE(ID.empty()) << S->LastError;
  const std::string RC = Col(ID, "EVNRCR_ID");
  ASSERT_FALSE(RC.empty());
  // The moved instance of 12 January becomes an event row of its own, with class 'O' and the rule
  // id of its series.
  EXPECT_EQ(Count("Event", "EvnClass = 'O' AND EVNRCR_ID = '" + RC + "'"), 1);
  const std::string Occ = Value("SELECT EVN_ID FROM Event WHERE EvnClass = 'O'");
  // One exception comes from the EXDATE of 19 January, the other from the RECURRENCE-ID of 12
  // January, whose instance was moved.
  EXPECT_EQ(Count("EventException", "EXPRCR_ID = '" + RC + "'"), 2);
  EXPECT_EQ(Rows(GWAPIUnit::GetEventException(Events, RC)), 2u);
  EXPECT_EQ(Rows(GWAPIUnit::GetEventReminders(Events, ID)), 1u);
  EXPECT_EQ(Rows(GWAPIUnit::GetEventContacts(Events, ID)), 1u);

  // An occurrence is deleted for good even with the trash in use, and the
  // series keeps its rule and exceptions.
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 1;
  // The options are empty and kept items are switched on, which would send an ordinary event to
  // the trash. The occurrence row must be gone all the same.
  EXPECT_TRUE(GWAPIUnit::DeleteEvent(Events, Occ, false, ""));
  EXPECT_EQ(Count("Event", "EvnClass = 'O'"), 0);
  EXPECT_EQ(Count("EventRecurrence"), 1);
  // The exception for 12 January stays although the moved instance is deleted, so the rule does
  // not bring the original date back.
  EXPECT_EQ(Count("EventException"), 2);
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 0;

  // Storing the text again adds the instance again; deleting the series
  // takes its occurrences, exceptions, rule, alarms and attendees along.
  ASSERT_FALSE(GWAPIUnit::AddvCalendar(Events, kSeries, ID, "").empty());
  EXPECT_EQ(Count("Event", "EvnClass = 'O'"), 1);
  // The occurrence has a file of its own: it goes with the series.
  const std::string Occ2 = Value("SELECT EVN_ID FROM Event WHERE EvnClass = 'O'");
  std::string Note = "occurrence note";
  // The file is attached to the occurrence's own id, not to that of the series. The call answers
  // with the stored file name.
  ASSERT_EQ(GWAttachments::AddAttachmentObject(Entry(Events), GroupID, Occ2,
                                               "AttName=note.txt&AttType=F&AttTime=1700000000&", Note),
            "note.txt");
  const std::string OccDir = GWAttachments::GetAttPathInternal(Entry(Events), GroupID) + Occ2;
  // The directory has to exist before the delete, or the check for its absence below would prove
  // nothing.
  ASSERT_TRUE(std::filesystem::is_directory(OccDir)) << OccDir;
  // Only the series id is given; the occurrence, its files and the rows of the series must be
  // found from there.
  EXPECT_TRUE(GWAPIUnit::DeleteEvent(Events, ID, false, ";NORECOVERY"));
  EXPECT_FALSE(std::filesystem::exists(OccDir)) << "the occurrence's attachment files are left on disk";
  EXPECT_EQ(EventRows(), 0);
  EXPECT_EQ(Count("EventException"), 0);
  EXPECT_EQ(Count("EventRecurrence"), 0);
  EXPECT_EQ(Count("EventReminder"), 0);
  EXPECT_EQ(Count("EventContact"), 0);
}

TEST_P(EventOpsTest, TrashAndWholeFolderDeletes) {
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 1;
  const std::string A = NewEvent("A");
  const std::string Series = GWAPIUnit::AddvCalendar(Events, kSeries, "", "");
  ASSERT_FALSE(Series.empty());
  ASSERT_FALSE(A.empty());
  EXPECT_TRUE(GWAPIUnit::DeleteEvent(Events, A, false, ""));
  // The row is moved and not removed: it keeps its id, and only its folder changes.
  EXPECT_EQ(Col(A, "EvnFolder"), "@@trash@@");
  // In the trash it is deleted for good.
  const std::string Trash = AddFolderSession("@@trash@@", "E", kAllRights, true);
  // Same item and same empty options as the delete above. Only the folder session differs, so
  // being in the trash is what makes this delete final.
  EXPECT_TRUE(GWAPIUnit::DeleteEvent(Trash, A, false, ""));
  EXPECT_EQ(Count("Event", "EVN_ID = '" + A + "'"), 0);

  // Emptying the folder: occurrences go for good, the series to the trash
  // with its rule intact.
  EXPECT_TRUE(GWAPIUnit::DeleteItem(Events, "", false, ""));
  EXPECT_EQ(Count("Event", "EvnFolder = 'Calendar'"), 0);
  EXPECT_EQ(Count("Event", "EvnClass = 'O'"), 0);
  EXPECT_EQ(Col(Series, "EvnFolder"), "@@trash@@");
  EXPECT_EQ(Count("EventRecurrence"), 1);
  EXPECT_EQ(Count("EventException"), 2);
  // Emptying the trash deletes everything.
  EXPECT_TRUE(GWAPIUnit::DeleteItem(Trash, "", false, ""));
  EXPECT_EQ(EventRows(), 0);
  EXPECT_EQ(Count("EventRecurrence"), 0);
  EXPECT_EQ(Count("EventException"), 0);
  EXPECT_EQ(Count("EventReminder"), 0);

  // IsOcc deletes the listed occurrences for good with the trash in use.
  const std::string Again = GWAPIUnit::AddvCalendar(Events, kSeries, "", "");
  ASSERT_FALSE(Again.empty());
  AnsiStringsUnit::TAnsiStringList Occ;
  Occ.Add(Value("SELECT EVN_ID FROM Event WHERE EvnClass = 'O'"));
  // Both the list and the condition name the occurrence, and the last argument is IsOcc. The
  // series must stay in place, neither deleted nor moved to the trash.
  EXPECT_TRUE(GWAPIUnit::DeleteEventsFromWholeFolder(Events, "Calendar", Occ, false, "", "EvnClass = 'O'", true));
  EXPECT_EQ(Count("Event", "EvnClass = 'O'"), 0);
  EXPECT_EQ(Count("Event", "EVN_ID = '" + Again + "'"), 1);
  EXPECT_EQ(Count("EventRecurrence"), 1);
  // With kept items switched off, empty options are enough for a final delete, so the next call
  // needs no ";NORECOVERY".
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 0;
  AnsiStringsUnit::TAnsiStringList All;
  All.Add(Again);
  EXPECT_TRUE(GWAPIUnit::DeleteEventsFromWholeFolder(Events, "Calendar", All, false, "", "", false));
  EXPECT_EQ(EventRows(), 0);
  EXPECT_EQ(Count("EventRecurrence"), 0);
  EXPECT_EQ(Count("EventException"), 0);
  EXPECT_EQ(Count("EventContact"), 0);
}

// ---- Refusals ------------------------------------------------------------------------------

TEST_P(EventOpsTest, MissingRightsAndOtherGroupsRowsAreRefused) {
  const std::string Mine = NewEvent("Mine");
  ASSERT_FALSE(Mine.empty());
  // A read-only folder of this group: no new event.
  const std::string ReadOnly = AddFolderSession("Calendar", "E", kReadOnly, false);
  EXPECT_EQ(GWAPIUnit::AddEventInfo(ReadOnly, "EvnTitle=x", "", "", ""), "");
  // 3 is the error this test expects when a right is missing. It is checked together with the
  // empty or false answer of the call.
  EXPECT_EQ(S->LastError, 3);
  EXPECT_EQ(GWAPIUnit::AddvCalendar(ReadOnly, kSeries, "", ""), "");
  EXPECT_EQ(S->LastError, 3);

  // Another owner's group: neither Write, Modify nor Delete, and no owner
  // match.
  const std::string Foreign = ForeignFolder(kReadOnly);
  // Must come after ForeignFolder, which sets OtherGroupID; before that call it is empty.
  const std::string Theirs = StoreForeignEvent(OtherGroupID, "theirs00001");
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Foreign, "EvnTitle=x", Theirs, "", ""), "");
  EXPECT_EQ(S->LastError, 3);
  EXPECT_EQ(GWAPIUnit::AddEventReminder(Foreign, Theirs, "RmnTime=1", ""), "");
  EXPECT_EQ(S->LastError, 3);
  EXPECT_FALSE(GWAPIUnit::DeleteEvent(Foreign, Theirs, false, ";NORECOVERY"));
  EXPECT_EQ(S->LastError, 3);
  EXPECT_FALSE(GWAPIUnit::DeleteEventReminders(Foreign, Theirs, ""));
  EXPECT_EQ(S->LastError, 3);
  // The list is empty here, so the refusal comes from the rights on the folder and not from
  // looking at single events.
  EXPECT_FALSE(GWAPIUnit::DeleteEventsFromWholeFolder(Foreign, "Calendar", {}, false, ";NORECOVERY", "", false));
  EXPECT_EQ(S->LastError, 3);
  // With Write only: new attendees, but an exception needs Delete (removed
  // occurrence) or Modify (changed one).
  const std::string Writer = ForeignFolder(kReadWrite);
  EXPECT_FALSE(GWAPIUnit::AddEventContact(Writer, Theirs, "CntEmail=x", "").empty());
  // Only the link on the event is set and no rule row is created. That is enough for the Deleter
  // session below to add an exception to this rule id.
  Exec("UPDATE Event SET EVNRCR_ID = 'rcrtheirs' WHERE EVN_ID = '" + Theirs + "'");
  // Without ExpEvnID the exception stands for a removed occurrence and needs Delete, which the
  // Writer session lacks.
  EXPECT_EQ(GWAPIUnit::AddEventException(Writer, "rcrtheirs", "ExpDate=1", ""), "");
  EXPECT_EQ(S->LastError, 3);
  const std::string Deleter = ForeignFolder(kReadDelete);
  EXPECT_FALSE(GWAPIUnit::AddEventException(Deleter, "rcrtheirs", "ExpDate=1", "").empty());
  // ExpEvnID names a replacement event, so this is a changed occurrence. It needs Modify, which
  // kReadDelete leaves out, while the plain exception before it was accepted.
  EXPECT_EQ(GWAPIUnit::AddEventException(Deleter, "rcrtheirs", "ExpDate=2&ExpEvnID=zz", ""), "");
  EXPECT_EQ(Count("Event", "EVN_ID = '" + Theirs + "'"), 1);

  // A private event of another owner is hidden without the Admin right.
  Exec("UPDATE Event SET EvnShareType = 'P' WHERE EVN_ID = '" + Theirs + "'");
  EXPECT_EQ(GWAPIUnit::GetEventInfo(Foreign, Theirs, "", false), "");
  EXPECT_EQ(S->LastError, 3);
  // Session and row are the same as in the refused call; only the last argument differs, and it
  // lifts the check for private events.
  EXPECT_EQ(Field(GWAPIUnit::GetEventInfo(Foreign, Theirs, "", true), "EvnTitle"), "Theirs");

  // Through this group's own folder the other group's event is out of reach.
  EXPECT_EQ(GWAPIUnit::GetEventInfo(Events, Theirs, "", true), "");
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Events, "EvnTitle=Taken", Theirs, "", ""), "");
  EXPECT_EQ(GWAPIUnit::AddEventReminder(Events, Theirs, "RmnTime=1", ""), "");
  EXPECT_EQ(GWAPIUnit::GetEventContacts(Events, Theirs), "");
  EXPECT_EQ(GWAPIUnit::GetEventException(Events, "rcrtheirs"), "");
  EXPECT_EQ(GWAPIUnit::AddEventException(Events, "rcrtheirs", "ExpDate=3", ""), "");
  EXPECT_FALSE(GWAPIUnit::DeleteEvent(Events, Theirs, false, ";NORECOVERY"));
  EXPECT_FALSE(GWAPIUnit::DeleteEventRecurrence(Events, Theirs, false));
  EXPECT_EQ(Col(Theirs, "EvnTitle"), "Theirs");
  EXPECT_EQ(Col(Theirs, "EVNRCR_ID"), "rcrtheirs");
  // The one row is the Deleter's ExpDate=1, so neither ExpEvnID=zz nor the call through Events
  // added another.
  EXPECT_EQ(Count("EventException"), 1);
  // A reminder row of another event is not changed through a row id.
  const std::string R = GWAPIUnit::AddEventReminder(Events, Mine, "RmnTime=1", "");
  // Moves the reminder to the other event behind the interface's back. R is now an existing row id
  // that does not belong to Mine, and the update to 99 must leave its value at 1.
  Exec("UPDATE EventReminder SET RMNEVN_ID = '" + Theirs + "' WHERE RMN_ID = '" + R + "'");
  GWAPIUnit::AddEventReminder(Events, Mine, "RmnTime=99", R);
  EXPECT_EQ(Value("SELECT RmnTime FROM EventReminder WHERE RMN_ID = '" + R + "'"), "1");
}

TEST_P(EventOpsTest, LockedItemsOnlyForTheirHolder) {
  const std::string Files = AddFolderSession("Documents", "F", kAllRights, true);
  AddFolderRow(GroupID, "Documents", "F");
  const std::string ID = GWAPIUnit::AddEventInfo(Files, "EvnTitle=doc.txt&EvnClass=F", "", "", "");
  ASSERT_FALSE(ID.empty());
  // The session has all rights and belongs to the event's owner, so the lock is the only thing
  // that can stop the calls below.
  Exec("UPDATE Event SET EvnLockOWN_ID = '" + OtherOwnerID + "' WHERE EVN_ID = '" + ID + "'");
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Files, "EvnTitle=new.txt", ID, "", ""), "");
  // A foreign lock has an error code of its own, 12, apart from the 3 for missing rights.
  EXPECT_EQ(S->LastError, 12);
  EXPECT_FALSE(GWAPIUnit::DeleteEvent(Files, ID, false, ";NORECOVERY"));
  EXPECT_EQ(S->LastError, 12);
  EXPECT_EQ(Col(ID, "EvnTitle"), "doc.txt");
  // The lock holder's address is reported on request.
  EXPECT_NE(GWAPIUnit::GetEventInfo(Files, ID, "revision_extended=1", false).find("evnlockown_email&"),
            std::string::npos);
  // A lock held by the session's own owner does not stand in the way of the delete.
  Exec("UPDATE Event SET EvnLockOWN_ID = '" + OwnerID + "' WHERE EVN_ID = '" + ID + "'");
  EXPECT_TRUE(GWAPIUnit::DeleteEvent(Files, ID, false, ";NORECOVERY"));
}

TEST_P(EventOpsTest, RevisionRequestKeepsTheDocumentAndWritesNothingElse) {
  const std::string Files = AddFolderSession("Documents", "F", kAllRights, true);
  AddFolderRow(GroupID, "Documents", "F");
  const std::string ID = GWAPIUnit::AddEventInfo(Files, "EvnTitle=report.txt&EvnClass=F", "", "", "");
  ASSERT_FALSE(ID.empty());
  std::string V = "first text";
  ASSERT_EQ(GWAttachments::AddAttachmentObject(Entry(Files), GroupID, ID,
                                               "AttName=report.txt&AttType=F&AttTime=1700000000&", V),
            "report.txt");
  // Automatic revisions are set to 0 so that the revision found below comes from the explicit
  // request.
  S->OwnerParams.AutoRevisionMode = 0;
  EXPECT_EQ(GWAPIUnit::AddEventInfo(Files, "forcerevision=1&revisioncomment=by+hand&EvnTitle=other.txt", ID, "", ""),
            ID);
  // The title sent with the request is dropped, as in the parameter test above.
  EXPECT_EQ(Col(ID, "EvnTitle"), "report.txt");
  const std::string List =
      GWRevisions::GetRevisionList(GWAttachments::GetUltimateAttachmentItemPath(S, IndexOf(Files), ID), false, false,
                                   false, S);
  // "by+hand" is decoded to "by hand" when it is stored and comes back in the list as "by%20hand".
  EXPECT_NE(List.find("&by%20hand&"), std::string::npos) << List;
}

TEST_P(EventOpsTest, HostileIdsAndConditionsChangeNothingElse) {
  const std::string A = NewEvent("A");
  const std::string B = NewEvent("B");
  GWAPIUnit::AddEventReminder(Events, A, "RmnTime=1", "");
  // Each text tries to end the quoted id in a different way or to leave the folder. If only the
  // quote were doubled in the second, MariaDB would read \' as a character and the next quote as
  // the end of the string. The fourth needs its explicit length of 13, or it would be cut at the
  // zero byte to "x". The last begins with a real id.
  const std::string Hostile[] = {"x' Or '1'='1", "x\\' Or 1=1 -- ", "../../" + A, std::string("x\0' Or '1'='1", 13),
                                 A + "' Or EVN_ID <> '"};
  for (const std::string& H : Hostile) {
    SCOPED_TRACE(H);
    // A true answer alone is accepted; the check fails only if the call reports success and one of
    // the two events is missing.
    EXPECT_FALSE(GWAPIUnit::DeleteEvent(Events, H, false, ";NORECOVERY") && EventRows() < 2);
    GWAPIUnit::DeleteEventReminders(Events, H, "");
    // Here the event id is valid and only the row id is not, so the reminder of A must survive.
    GWAPIUnit::DeleteEventReminders(Events, A, H);
    GWAPIUnit::DeleteEventRecurrence(Events, H, false);
    GWAPIUnit::AddEventInfo(Events, "EvnTitle=Hacked", H, "", "");
    // First and last line end must be at the same place, so the answer holds at most one. For an
    // empty answer both searches give npos and the check passes too.
    EXPECT_EQ(GWAPIUnit::GetEventInfo(Events, H, "", true).find("&\r\n"), GWAPIUnit::GetEventInfo(Events, H, "", true).rfind("&\r\n"));
    AnsiStringsUnit::TAnsiStringList None;
    // Here the text takes the place of the folder path, with an empty list of ids.
    GWAPIUnit::DeleteEventsFromWholeFolder(Events, H, None, false, ";NORECOVERY", "", false);
  }
  EXPECT_EQ(EventRows(), 2);
  EXPECT_EQ(Count("EventReminder"), 1);
  EXPECT_EQ(Col(A, "EvnTitle"), "A");
  EXPECT_EQ(Col(B, "EvnTitle"), "B");
  // A refused client condition deletes nothing.
  AnsiStringsUnit::TAnsiStringList None;
  // The same argument accepts a plain condition such as EvnClass = 'O' in the trash test. With a
  // second statement behind it the whole call is refused, even though the path names a real
  // folder.
  EXPECT_FALSE(GWAPIUnit::DeleteEventsFromWholeFolder(Events, "Calendar", None, false, ";NORECOVERY",
                                                      "1=1; Drop Table Event", false));
  EXPECT_EQ(EventRows(), 2);
  // The list call refuses such a condition too, and answers with an empty string.
  EXPECT_EQ(GWAPIUnit::GetEventList(Events, "1=1; Delete From Event", "", 0, ""), "");
  EXPECT_EQ(EventRows(), 2);
}

TEST_P(EventOpsTest, FloatingEventGetsTheOccurrenceColumns) {
  const std::string ID = GWAPIUnit::AddEventInfo(
      Events, "EvnTitle=Floating&EvnTimeFormat=F&EvnStartDate=2461000&EvnEndDate=2461002&EvnStartTime=60", "", "", "");
  ASSERT_FALSE(ID.empty());
  const std::string Info = GWAPIUnit::GetEventInfo(Events, ID, "use_tzid=1&_TZExpDate=2461100", false);
  // The event runs from day 2461000 to 2461002. Moved to the requested day 2461100 it keeps its
  // length of two days and ends on 2461100 + 2 = 2461102.
  EXPECT_EQ(Field(Info, "_TZExpEvnStartDate"), "2461100");
  EXPECT_EQ(Field(Info, "_TZExpEvnEndDate"), "2461102");
  EXPECT_EQ(Field(Info, "EvnTitle"), "Floating");
}

// The parameter is what UseMariaDB returns, so the names given here must keep to the same meaning:
// false is SQLite, true is MariaDB.
INSTANTIATE_TEST_SUITE_P(Backends, EventOpsTest, ::testing::Values(false, true),
                         [](const auto& Info) { return Info.param ? "MariaDB" : "SQLite"; });

}  // namespace
