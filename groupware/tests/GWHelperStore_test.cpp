// Owners, groups, transactions and attribute values on a real groupware
// database: a fresh SQLite file, and the MariaDB test server.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "db/DBInterface.h"
#include "gw_helper_fixture.h"
#include "testsupport/MariaDBTestServer.h"

namespace {

using namespace GWHelperUnit;
using StructureUnit::MailServer;

using testsupport::Env;
using MariaDBServer = testsupport::MariaDBTestServer;


/// A connection of its own (outside the groupware pool) on Conn.
struct TOtherConnection {
  // Q gets its connection only once C is open, so Exec can run as soon as the constructor returns.
  // If the open throws, no object exists and the calling test fails there.
  explicit TOtherConnection(const std::string& Conn) : C("", DBTypes::dbtDefault) {
    C.SetConnectionString(Conn);
    C.Open(true);
    Q.Connection = &C;
  }
  // Replaces the statement text and runs it at once on this connection, bypassing the session's
  // transaction queue. Callers that can live with a failing statement catch around it, as the drop
  // loop in SetUp does.
  void Exec(const std::string& SQL) {
    Q.SetSQL(SQL);
    Q.ExecSQL(false, false);
  }
  // Declared before Q because Q keeps a pointer to it: members are destroyed in reverse order, so
  // the query goes before its connection.
  DBInterface::TDBConnection C;
  DBInterface::TDBQuery Q;
};

enum class Backend { SQLite, MariaDB };

// Runs each test once per backend, on tables that start out empty. Conn stays a member after SetUp
// so that a test can open a second connection to the same database.
class GWHelperStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    MailServer.GWSuperuser.Assign("gwadmin@example.org");
    MailServer.GWSuperpass.Assign("s3cret-Pass");
    MailServer.GroupwareState = 0;
    if (GetParam() == Backend::SQLite) {
      // Process id plus counter keep parallel runs and successive tests apart: the first SQLite
      // test of process 4711 gets "gwstore-4711-1", the next one "gwstore-4711-2".
      Folder = std::filesystem::temp_directory_path() /
               ("gwstore-" + std::to_string(::getpid()) + "-" + std::to_string(++Counter));
      std::filesystem::create_directories(Folder);
      Conn = (Folder / "groupware.db").string() + ";;;;;3";
      Type = DBTypes::dbtSQLite;
    } else {
      // Ensure has two ways to say no: with Skip set, its text becomes the reason for skipping;
      // without it, a non-empty text fails the test. Both leave SetUp at once, so Session stays
      // null and the test body does not run.
      bool Skip = false;
      const std::string Why = MariaDBServer::Ensure(Skip);
      if (Skip) GTEST_SKIP() << Why;
      ASSERT_EQ(Why, "");
      Conn = MariaDBServer::ConnectionString();
      Type = DBTypes::dbtMySQL;
    }
    gwtest::CloseGroupwareDatabase();
    if (GetParam() == Backend::MariaDB) {
      // A fresh schema on the shared test database.
      CalendarCore::InitGroupwareSQL(DBTypes::dbtMySQL);
      TOtherConnection O(Conn);
      // Each drop has its own try block, because on a new server the tables do not exist yet and
      // one failing statement must not keep the others from running.
      for (const std::string& Drop : CalendarCore::SQLDropTable) {
        try {
          O.Exec(Drop);
        } catch (...) {
        }
      }
    }
    // The file is new or the tables have just been dropped, so opening must also create the
    // schema; the first test counts rows straight afterwards.
    ASSERT_TRUE(gwtest::OpenGroupwareDatabase(Conn, Type)) << CalendarDB::DBGetErrorString();
    Session = CreateGWSessionObject(false);
    ASSERT_NE(Session, nullptr);
  }
  // Also runs after a skipped or failed SetUp. The database is closed before its folder is
  // deleted, so the file is no longer in use; Folder stays empty on MariaDB, where there is
  // nothing to remove.
  void TearDown() override {
    gwtest::CloseGroupwareDatabase();
    if (!Folder.empty()) std::filesystem::remove_all(Folder);
  }
  int Count(const char* Table, const std::string& Where = {}) { return gwtest::CountRows(Table, Where); }

  std::filesystem::path Folder;
  std::string Conn;
  DBTypes::TDBType Type = DBTypes::dbtSQLite;
  TGWSessionObject* Session = nullptr;
  // Static because googletest builds a new fixture object for each test; an ordinary member would
  // start at 0 every time and give the same folder name again.
  static inline int Counter = 0;
};

TEST_P(GWHelperStoreTest, SchemaOwnerAndPrimaryGroup) {
  EXPECT_EQ(Count("Owners"), 0);
  EXPECT_EQ(Count("ItemAttributeData"), 0);
  // Set before the owner is created, since a new owner takes its day limits from these globals;
  // GetOwnerID must return the same 480 and 1020 below.
  CalendarCore::DefaultDayStart = 480;
  CalendarCore::DefaultDayEnd = 1020;
  std::string OwnerID;
  // The address mixes upper and lower case and contains a quote. The quote must survive being put
  // into SQL, and the address comes back in lower case from the lookups below.
  ASSERT_TRUE(AccountOwnerIDCreate("Jo.O'Neil@Example.org", Session, OwnerID, 0)) << CalendarDB::DBGetErrorString();
  ASSERT_EQ(OwnerID.size(), 12u);
  EXPECT_EQ(Count("Owners"), 1);
  // Creating the owner also creates its primary group, so no separate call is needed before
  // GetPrimaryGroup.
  EXPECT_EQ(Count("EventGroup"), 1);

  TOwnerParams P;
  EXPECT_EQ(GetOwnerID("JO.O'NEIL@example.org", P, false), OwnerID);
  EXPECT_EQ(P.DayStart, 480);
  EXPECT_EQ(P.DayEnd, 1020);
  EXPECT_EQ(GetOwnerID("nobody@example.org", P, true), "");
  EXPECT_EQ(GetOwnerID("", P, true), "");

  // The group can be looked up by address or by owner id, with the other argument left empty; both
  // ways must lead to the same group.
  const std::string GroupID = GetPrimaryGroup("jo.o'neil@example.org", "");
  ASSERT_EQ(GroupID.size(), 12u);
  EXPECT_EQ(GetPrimaryGroup("", OwnerID), GroupID);
  EXPECT_EQ(GetGroupOwner(GroupID), OwnerID);
  EXPECT_EQ(GetGroupIDOwnerEmail(GroupID, true), "jo.o'neil@example.org");
  EXPECT_EQ(GetGroupIDOwnerEmail(GroupID, false), OwnerID);
  EXPECT_EQ(GetGroupIDOwnerEmail("", true), "");

  // A second group of the owner comes after the primary one.
  CreatePrimaryGroup(Session, OwnerID, "other title", 0);
  EXPECT_EQ(GetPrimaryGroup("", OwnerID), GroupID);

  // Owner ids to addresses, through the session's cache.
  EXPECT_EQ(GetGroupOwnerIDEmail(Session, OwnerID), "jo.o'neil@example.org");
  EXPECT_EQ(Session->OwnerEmailCache->GetEmail(OwnerID), "jo.o'neil@example.org");
  // Adding an id that is already cached must not make a second entry, so the count stays at 1.
  Session->OwnerEmailCache->AddEmail(OwnerID, "changed@example.org");
  EXPECT_EQ(Session->OwnerEmailCache->Count(), 1);
  TOwnerEmailCache Cache;
  // Three ids go in and one entry comes out: the repeated id is stored once, and "missing" has no
  // owner row and adds nothing.
  Cache.AddOwnerIDs({OwnerID, OwnerID, "missing"});
  EXPECT_EQ(Cache.Count(), 1);
  EXPECT_EQ(Cache.GetEmail(OwnerID), "jo.o'neil@example.org");

  // Group ownership by session.
  Session->OwnerID = OwnerID;
  EXPECT_TRUE(IsGroupOwner(Session->SessionID, GroupID));
  // An empty group id passes for a known session, while an unknown session id fails even with a
  // valid group.
  EXPECT_TRUE(IsGroupOwner(Session->SessionID, ""));
  EXPECT_FALSE(IsGroupOwner("ffffffffffffffffffffffffffffffff", GroupID));
  Session->OwnerID = "someone-else";
  EXPECT_FALSE(IsGroupOwner(Session->SessionID, GroupID));
  // The owner id still does not match here; Super alone turns the answer to true.
  Session->Super = true;
  EXPECT_TRUE(IsGroupOwner(Session->SessionID, GroupID));
}

TEST_P(GWHelperStoreTest, MembershipAndRightsPriority) {
  const std::string G = "grp1";
  // "anyone" may read, the address may write; the order of the rows does
  // not matter.
  for (const std::string& Row : {std::string("('r1', '" + G + "', '', 'anyone', 0)"),
                                 std::string("('r2', '" + G + "', '', 'Bob@Example.org', 2)"),
                                 std::string("('r3', '" + G + "', 'Sub', 'carol@example.org', 2)")})
    ASSERT_TRUE(CalendarDB::DBDoQuery("INSERT INTO FolderRights (FRT_ID, FRTGRP_ID, FRTFDR_ID, FrtEmail, FrtRight) "
                                      "VALUES " + Row));
  TGroupRights R;
  ASSERT_TRUE(GetGroupRight("", G, "bob@example.org", R, nullptr));
  EXPECT_EQ(R.Value, CalendarCore::RightsValue(2));
  EXPECT_TRUE(R.Write);
  EXPECT_FALSE(R.Owner);
  // Anyone else gets the "anyone" preset.
  ASSERT_TRUE(GetGroupRight("", G, "dave@example.org", R, nullptr));
  EXPECT_EQ(R.Value, CalendarCore::RightsValue(0));
  EXPECT_FALSE(R.Write);
  EXPECT_TRUE(IsGroupIDMember(G, "Dave@example.org"));
  // An empty address gets no rights at all, not even those of the "anyone" row.
  EXPECT_FALSE(GetGroupRight("", G, "", R, nullptr));
  EXPECT_FALSE(IsGroupIDMember("other", "bob@example.org"));

  // The session's own address: every right, no query needed.
  Session->Email = "owner@example.org";
  ASSERT_TRUE(GetGroupRight("", "no-such-group", "owner@example.org", R, Session));
  EXPECT_TRUE(R.Owner && R.Write && R.Delete && R.Modify && R.Admin && R.FolderDelete);
}

TEST_P(GWHelperStoreTest, NestedTransactionsCommitAtTheOutermostLevel) {
  auto Insert = [](const std::string& ID) {
    return "INSERT INTO Tickets (TCK_ID, Tck_Params, Tck_Created, Tck_Accessed) VALUES ('" + ID + "', 'p', 1, 2)";
  };
  // Outside a transaction: at once.
  EXPECT_TRUE(TransactionDoQuery(*Session, Insert("t0"), false));
  EXPECT_EQ(Count("Tickets"), 1);
  EXPECT_FALSE(TransactionDoQuery(*Session, "INSERT INTO NoSuchTable VALUES (1)", false));

  // Two locks make depth 2. The first unlock only steps back to depth 1 and the count stays at 1;
  // the second one writes t1 and t2 together, which gives 3.
  TransactionLock(*Session);
  TransactionLock(*Session);
  // Inside a lock, true means only that the statement was queued. Whether it works on the database
  // shows at the outermost unlock.
  EXPECT_TRUE(TransactionDoQuery(*Session, Insert("t1"), false));
  EXPECT_TRUE(TransactionDoQuery(*Session, Insert("t2"), false));
  EXPECT_TRUE(TransactionUnlock(*Session, false));
  EXPECT_EQ(Count("Tickets"), 1);
  EXPECT_TRUE(TransactionUnlock(*Session, false));
  EXPECT_EQ(Count("Tickets"), 3);
  EXPECT_TRUE(Session->Transaction->List.empty());

  // ForceCommit at depth 3 commits at once.
  for (int I = 0; I < 3; ++I) TransactionLock(*Session);
  // The forced commit takes the depth from 3 straight to 0, so the three locks need no matching
  // unlocks.
  EXPECT_TRUE(TransactionDoQuery(*Session, Insert("t3"), true));
  EXPECT_EQ(Session->Transaction->Index, 0);
  EXPECT_EQ(Count("Tickets"), 4);
}

TEST_P(GWHelperStoreTest, FailingBatchRollsBackAsAWhole) {
  TransactionLock(*Session);
  // Valid inserts stand on both sides of the failing one: 'a' shows that work already done is
  // rolled back, 'b' that nothing after the failure is stored.
  TransactionDoQuery(*Session,
                     "INSERT INTO Tickets (TCK_ID, Tck_Params, Tck_Created, Tck_Accessed) VALUES ('a', 'x', 1, 1)",
                     false);
  TransactionDoQuery(*Session, "INSERT INTO NoSuchTable (X) VALUES (1)", false);
  TransactionDoQuery(*Session,
                     "INSERT INTO Tickets (TCK_ID, Tck_Params, Tck_Created, Tck_Accessed) VALUES ('b', 'x', 1, 1)",
                     false);
  // Notifications share the queue with SQL statements, which makes this the fourth entry.
  TransactionSendNotificationMessage(*Session, 7, "u@example.org", "item;1", 0, 1);
  ASSERT_EQ(Session->Transaction->List.size(), 4u);
  int Attempts = 0;
  // Called directly to read the number of attempts. It leaves the queue as it is, so the unlock
  // below runs the same batch again and fails a second time.
  EXPECT_FALSE(PerformSQLCommit(*Session->Transaction, *Session, {}, &Attempts));
  EXPECT_EQ(Attempts, 1);  // not a deadlock: no retry
  EXPECT_EQ(Count("Tickets"), 0);
  // The commit reports the failure, the queue is carried out and emptied.
  EXPECT_FALSE(TransactionUnlock(*Session, false));
  EXPECT_EQ(Count("Tickets"), 0);
  EXPECT_TRUE(Session->Transaction->List.empty());
  EXPECT_EQ(Session->Transaction->Index, 0);
}

TEST_P(GWHelperStoreTest, QueueLinesAndSuppressionFlags) {
  TGroupRights R;
  CalendarCore::ResetRights(R);
  AddBlankGroup(*Session, "g;1", "own", R);
  Session->GroupSessions[0].ReminderEmail = "r@x.org";
  // The lock stays held until the end of the test, so the calls only add lines to the queue, where
  // their text can be compared.
  TransactionLock(*Session);
  TransactionSendNotificationMessage(*Session, 3, "a;b@x.org", "p q", 1, 2);
  TransactionSyncLDAPContact(*Session, 0, "c;1", 2);
  TransactionUpdateReminder(*Session, 0, "i1", "F\\1", true);
  // A reference to the live list, not a copy: the later checks on L see the clear and whatever is
  // queued after it.
  const auto& L = Session->Transaction->List;
  ASSERT_EQ(L.size(), 3u);
  EXPECT_EQ(L[0].Kind, tstNotification);
  EXPECT_EQ(L[0].Line, "3;a%3Bb%40x.org;1;2;p%20q");
  EXPECT_EQ(L[1].Line, "0;c%3B1;2");
  // The caller passes only the index 0, the item, the folder and the flag; group id, reminder
  // address and owner come from that group session. The flag true is written as 1.
  EXPECT_EQ(L[2].Line, "g%3B1;i1;r%40x.org;own;F%5C1;1");

  Session->Transaction->List.clear();
  Session->Flags = sfNoNotifications;
  TransactionSendNotificationMessageList(*Session, 3, "a", 0, 0, "x", {"i1", "i2"});
  EXPECT_TRUE(L.empty());
  Session->Flags = sfNoReminders;
  TransactionUpdateReminder(*Session, 0, "i1", "F", false);
  EXPECT_TRUE(L.empty());
  Session->Flags = 0;
  Session->GroupSessions[0].GroupRemindersDisabled = true;
  // A suppressed reminder still returns true, so callers do not take the disabled group for an
  // error.
  EXPECT_TRUE(TransactionUpdateReminder(*Session, 0, "i1", "F", false));
  EXPECT_TRUE(L.empty());
  Session->Flags = sfNoLDAP;
  TransactionSyncLDAPContact(*Session, 0, "c", 0);
  EXPECT_TRUE(L.empty());
  EXPECT_TRUE(TransactionUnlock(*Session, false));
}

TEST_P(GWHelperStoreTest, AttributeValuesInParts) {
  // A part holds at most 255 characters, so 600 are split into 255 + 255 + 90: three rows,
  // numbered from 1, the last with 90 characters.
  const std::string Long(600, 'x');
  const std::string ID = SetBinaryValueText(*Session, "item1", "note", "", "a=1", Long);
  ASSERT_EQ(ID.size(), 12u) << CalendarDB::DBGetErrorString();
  EXPECT_EQ(Count("ItemAttributeData", "DATATR_ID = '" + ID + "'"), 3);
  EXPECT_EQ(gwtest::ScalarQuery("SELECT DataValue FROM ItemAttributeData WHERE DataPart = 3").size(), 90u);
  EXPECT_EQ(GetBinaryValueText("item1", "", true, true), Long);

  // Encoded characters count: a value of 300 blanks is 900 characters.
  const std::string Blanks(300, ' ');
  // Each blank is stored as %20, so 300 blanks take 900 characters: three full parts make 765, and
  // the remaining 135 need a fourth row.
  const std::string ID2 = SetBinaryValueText(*Session, "item1", "x", "", "", Blanks);
  EXPECT_EQ(Count("ItemAttributeData", "DATATR_ID = '" + ID2 + "'"), 4);
  EXPECT_EQ(GetBinaryValueText("item1", "AtrType = 'x'", true, true), Blanks);

  // An empty value has one empty part; a given id replaces the old rows.
  const std::string ID3 = SetBinaryValueText(*Session, "item2", "tz", "", "", "");
  EXPECT_EQ(Count("ItemAttributeData", "DATATR_ID = '" + ID3 + "'"), 1);
  // Passing the existing id keeps it and replaces the value: there is still one attribute row, and
  // reading returns "v2" alone.
  EXPECT_EQ(SetBinaryValueText(*Session, "item2", "tz", ID3, "", "v2"), ID3);
  EXPECT_EQ(Count("ItemAttributes", "ATR_ID = '" + ID3 + "'"), 1);
  EXPECT_EQ(GetBinaryValueText("item2", "", true, true), "v2");

  // The table form: attribute columns, then the joined value.
  const std::string Table = GetBinaryValueText("item2", "", true, false);
  EXPECT_EQ(Table, "ATR_ID&ATRITM_ID&AtrType&AtrParam&DataValue&\r\n" + ID3 + "&item2&tz&&v2&\r\n");
  EXPECT_NE(GetBinaryValueText("item1", "", false, false).find("ATR_ID&"), std::string::npos);

  // A type takes precedence over an id: every value of that type goes.
  SetBinaryValueText(*Session, "item1", "note", "", "", "second");
  // ID2 names the value of type "x", yet the type "note" decides what is deleted, so ID2 is the
  // one attribute left. The next call passes an empty type, and then the id counts.
  EXPECT_TRUE(DeleteBinaryValue(*Session, "item1", ID2, "note"));
  EXPECT_EQ(Count("ItemAttributes", "ATRITM_ID = 'item1'"), 1);
  EXPECT_EQ(Count("ItemAttributeData", "DATATR_ID = '" + ID + "'"), 0);
  EXPECT_TRUE(DeleteBinaryValue(*Session, "item1", ID2, ""));
  EXPECT_EQ(Count("ItemAttributes", "ATRITM_ID = 'item1'"), 0);
}

TEST_P(GWHelperStoreTest, NoteContentAndItemFolder) {
  TGroupRights R;
  CalendarCore::ResetRights(R);
  AddBlankGroup(*Session, "grpN", "own", R);
  const std::string GS = Session->GroupSessions[0].GroupSessionID;
  // The folder name contains a backslash, which MySQL treats as an escape character inside a
  // literal, so it goes through FormatDBString for the backend in use.
  ASSERT_TRUE(CalendarDB::DBDoQuery("INSERT INTO Event (EVN_ID, EVNGRP_ID, EvnFolder, EvnClass) VALUES ('ev1', 'grpN', '" +
                                    DBTypes::FormatDBString("Notes\\Sub", CalendarDB::CalendarDBDetails) + "', 'N')"));
  // The first 300 characters are all 'n', so the tail lies beyond the 255 that are compared and a
  // different tail still finds ev1.
  const std::string Text = std::string(300, 'n') + " tail";
  SetBinaryValueText(*Session, "ev1", CalendarCore::AttributeNote, "", "", Text);
  // Found by the first 255 encoded characters, whatever follows.
  EXPECT_EQ(VerifyNoteContent(std::string(300, 'n') + " other tail", GS), "ev1");
  EXPECT_EQ(VerifyNoteContent("different", GS), "");
  EXPECT_EQ(VerifyNoteContent(Text, Session->SessionID + "-none"), "");

  std::string Group, FolderName;
  ASSERT_TRUE(GetItemIDGroupFolder("ev1", true, Group, FolderName));
  EXPECT_EQ(Group, "grpN");
  EXPECT_EQ(FolderName, "Notes\\Sub");
  EXPECT_FALSE(GetItemIDGroupFolder("ev1", false, Group, FolderName));

  // A virtual folder resolves the item to its member folder session.
  AddBlankGroup(*Session, "grpN", "own", R);  // the member's folder session
  // The indexes matter below: 0 is the session from the start of the test, 1 the member's folder
  // session, 2 the virtual folder.
  AddBlankGroup(*Session, "virt", "own", R);
  TGroupSession& V = Session->GroupSessions[2];
  V.VirtualFolder = true;
  V.FolderType = "N";
  // Same group but another folder name: a match on the group alone would pick this entry and its
  // session id "x" instead of the right one.
  V.Folders.push_back({"Other", "grpN", "x"});
  V.Folders.push_back({"Notes\\Sub", "grpN", Session->GroupSessions[1].GroupSessionID});
  // Index is both input and output: it enters as 2, the virtual folder, and returns as 1, the
  // session that holds the item. The virtual session remembers the item in ItemCacheID until the
  // cache is cleared.
  int Index = 2;
  ASSERT_TRUE(GetItemGroupSession(*Session, Index, "ev1"));
  EXPECT_EQ(Index, 1);
  EXPECT_EQ(Session->GroupSessions[2].ItemCacheID, "ev1");
  ClearItemGroupSessionCache(*Session, "ev1");
  EXPECT_EQ(Session->GroupSessions[2].ItemCacheID, "");
  Index = 0;
  EXPECT_FALSE(GetItemGroupSession(*Session, Index, "ev1"));  // not virtual

  // Folder-wide removal of values.
  EXPECT_TRUE(DeleteBinaryValuesForWholeFolder(*Session, "grpN", "Notes\\Sub", true, ""));
  EXPECT_EQ(Count("ItemAttributes"), 0);
  EXPECT_EQ(Count("ItemAttributeData"), 0);
}

// Also covers the test defined further down, because googletest combines tests and parameters only
// when it is initialised. The lambda makes the test names end in "/SQLite" or "/MariaDB".
INSTANTIATE_TEST_SUITE_P(Backends, GWHelperStoreTest, ::testing::Values(Backend::SQLite, Backend::MariaDB),
                         [](const auto& Info) { return Info.param == Backend::SQLite ? "SQLite" : "MariaDB"; });

// ---- Busy and deadlock retries, forced with a second connection ------------------------------

TEST_P(GWHelperStoreTest, ConflictWithAnotherConnectionIsRetried) {
  const auto Insert = [](const std::string& ID) {
    return "INSERT INTO Tickets (TCK_ID, Tck_Params, Tck_Created, Tck_Accessed) VALUES ('" + ID + "', 'x', 1, 1)";
  };
  TOtherConnection Other(Conn);
  std::thread Blocker;
  if (GetParam() == Backend::SQLite) {
    // The other connection holds the file locked while our first attempt
    // runs, then lets go within the retries.
    Other.Exec("BEGIN EXCLUSIVE");
    Blocker = std::thread([&] {
      // Our first attempt has to start within these 900 ms to meet the lock, and the retries have
      // to last beyond them.
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      Other.Exec("COMMIT");
    });
  } else {
    // A real deadlock: the other transaction holds row A and asks for row B
    // while ours holds B and asks for A. The other has done more work, so
    // ours is the victim; it is retried after the other has committed.
    ASSERT_TRUE(CalendarDB::DBDoQuery(Insert("A")));
    ASSERT_TRUE(CalendarDB::DBDoQuery(Insert("B")));
    Other.Exec("START TRANSACTION");
    Other.Exec("UPDATE Tickets SET Tck_Params = 'other' WHERE TCK_ID = 'A'");
    // InnoDB tends to roll back the transaction that changed fewer rows. With 51 changed rows here
    // against one on our side, the victim is ours.
    for (int I = 0; I < 50; ++I) Other.Exec(Insert("w" + std::to_string(I)));
    Blocker = std::thread([&] {
      // Leaves our commit time to lock B and start waiting for A; asking for B only then closes
      // the circle.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      try {
        Other.Exec("UPDATE Tickets SET Tck_Params = 'other' WHERE TCK_ID = 'B'");
        Other.Exec("COMMIT");
      } catch (...) {
        // Releases the locks if this side loses after all, and keeps the exception inside the
        // thread, where it would otherwise end the whole process.
        Other.Exec("ROLLBACK");
      }
    });
  }
  TransactionLock(*Session);
  if (GetParam() == Backend::SQLite) {
    TransactionDoQuery(*Session, Insert("mine"), false);
  } else {
    // B before A, the reverse of the other connection's order; with the same order one side would
    // simply wait and no deadlock would arise.
    TransactionDoQuery(*Session, "UPDATE Tickets SET Tck_Params = 'mine' WHERE TCK_ID = 'B'", false);
    TransactionDoQuery(*Session, "UPDATE Tickets SET Tck_Params = 'mine' WHERE TCK_ID = 'A'", false);
  }
  int Attempts = 0;
  const bool Ok = PerformSQLCommit(*Session->Transaction, *Session, {}, &Attempts);
  // Joined before the checks: the thread uses Other by reference, and destroying a thread that is
  // still joinable terminates the program.
  Blocker.join();
  EXPECT_TRUE(Ok) << CalendarDB::DBGetErrorString();
  EXPECT_GE(Attempts, 2);
  // PerformSQLCommit does not empty the queue. Without this clear the unlock would run the
  // committed statements a second time.
  Session->Transaction->List.clear();
  TransactionUnlock(*Session, false);
  if (GetParam() == Backend::SQLite) {
    EXPECT_EQ(Count("Tickets", "TCK_ID = 'mine'"), 1);
  } else {
    // "mine" on both rows shows that our retry ran after the other commit; the 50 'w' rows show
    // that the other transaction was not the one rolled back.
    EXPECT_EQ(gwtest::ScalarQuery("SELECT Tck_Params FROM Tickets WHERE TCK_ID = 'A'"), "mine");
    EXPECT_EQ(gwtest::ScalarQuery("SELECT Tck_Params FROM Tickets WHERE TCK_ID = 'B'"), "mine");
    EXPECT_EQ(Count("Tickets", "TCK_ID LIKE 'w%'"), 50);
  }
}

}  // namespace
