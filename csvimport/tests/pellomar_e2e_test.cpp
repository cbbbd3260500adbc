// Pellomar end to end with the real api.so: a server root made by
// zandrel-mkroot, the program installed in <root>/bin, the library at
// <root>/api/api.so (found as "../api/api.so"), and the contacts checked in
// the rows of the SQLite groupware store.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "csvimport/tests/PellomarRunFixture.h"
#include "db/sqlitedb.h"

namespace {

using harness::TRun;
using harness::TSandbox;
using Lines = std::vector<std::string>;
using pellomartest::Rows;

// Runs the installed program on CSV text and compares its exit code, its output lines and the rows
// it left in the store. The fixture is built anew for each test, so a test starts without contacts
// and its counts are absolute, but several runs inside one test add up in the same store. Most
// inputs start with this header, whose five names set the record width to five; a different header
// changes how the lines after it are split.
const char kHeader[] = "Owner;Email;Given;Surname;Display\r\n";

class PellomarE2ETest : public pellomartest::PellomarRunTest {
 protected:
  PellomarE2ETest() : PellomarRunTest("pellomar-e2e") {}
  void SetUp() override { Start({"alice@example.com", "bob@example.com"}); }
  /// Stored contacts: owner, FN, surname, given name, e-mail, in that order.
  Rows Contacts() const {
    // Both joins are inner, so a contact without an owner row or a location row would drop out of
    // the result unnoticed; tests pair this with plain row counts. Rows are sorted as a whole, by
    // owner and then display name, and tests index the columns by position (1 is FN, 4 the
    // e-mail).
    return SortedRows(
        "SELECT o.OWN_Email, c.ItmClassifyAs, c.ItmSurname, c.ItmFirstName, l.LctEmail1 FROM ContactItem c "
        "JOIN Owners o ON o.OWN_ID = c.ITMOWN_ID JOIN ContactLocation l ON l.LCTITM_ID = c.ITM_ID");
  }
  // Table is pasted into the statement as it is, so pass only a literal table name.
  int Count(const std::string& Table) const {
    return std::stoi(testsupport::QueryScalar(Server.StoreConnection(), "SELECT COUNT(*) FROM " + Table));
  }
  // Applied to both sides of a comparison, this leaves the order of messages open while a missing
  // or repeated line still fails.
  static Lines Sorted(Lines L) {
    std::sort(L.begin(), L.end());
    return L;
  }

};

// One unknown owner must turn the exit code to 1 without keeping the other owners' contacts out:
// of four rows, three are stored.
TEST_F(PellomarE2ETest, OwnersAreImportedAndAnUnknownOneFailsTheRun) {
  const TRun R = RunCSV(std::string(kHeader) +
                        "alice@example.com;ann@x.org;Ann;Archer;Ann Archer\r\n"
                        "bob@example.com;ben@x.org;Ben;Baker;\"Baker; Ben\"\r\n"
                        "nobody@example.com;nat@x.org;Nat;Null;Nat Null\r\n"
                        "ALICE@Example.COM;amy@x.org;;Adams;Amy Adams\r\n");
  EXPECT_EQ(R.Code, 1) << R.Out << R.Err;
  Lines L = R.Lines();
  // Must stay fatal, since back() and pop_back() on an empty vector are undefined.
  ASSERT_FALSE(L.empty());
  EXPECT_EQ(L.back(), "Migration Error");
  L.pop_back();
  EXPECT_EQ(Sorted(L), Sorted({"Could not login nobody@example.com into GW",
                               "Error in migrating contacts for nobody@example.com"}));
  // Why, on standard error: the groupware knows no such account.
  EXPECT_NE(R.Err.find("Groupware cannot act for nobody@example.com: groupware error 5"), std::string::npos)
      << R.Err;
  // The two spellings of alice are one owner; the semicolon and the empty
  // given name come through as they were in the file.
  EXPECT_EQ(Contacts(), (Rows{{"alice@example.com", "Amy Adams", "Adams", "", "amy@x.org"},
                              {"alice@example.com", "Ann Archer", "Archer", "Ann", "ann@x.org"},
                              {"bob@example.com", "Baker; Ben", "Baker", "Ben", "ben@x.org"}}));
  EXPECT_EQ(Count("ContactLocation"), 3);
  EXPECT_EQ(testsupport::QueryScalar(Server.StoreConnection(),
                                     "SELECT COUNT(*) FROM ContactItem WHERE ItmClass='C' AND ItmShareType='U'"),
            "3");
  // Equal to the total of ContactLocation checked above, so no location row has another type.
  EXPECT_EQ(testsupport::QueryScalar(Server.StoreConnection(),
                                     "SELECT COUNT(*) FROM ContactLocation WHERE LctType='H'"),
            "3");
  // No owner row was made for the address without an account.
  EXPECT_EQ(testsupport::QueryScalar(Server.StoreConnection(),
                                     "SELECT COUNT(*) FROM Owners WHERE OWN_Email='nobody@example.com'"),
            "0");
}

// The import does not look for contacts already stored: two rows after the first run, four after
// the same file again.
TEST_F(PellomarE2ETest, KnownOwnersOnlyEndWithCode0AndASecondRunAddsEverythingAgain) {
  const std::string CSV = std::string(kHeader) +
                          "alice@example.com;ann@x.org;Ann;Archer;Ann Archer\r\n"
                          "bob@example.com;ben@x.org;Ben;Baker;Ben Baker\r\n";
  TRun R = RunCSV(CSV);
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(Count("ContactItem"), 2);
  R = RunCSV(CSV);
  EXPECT_EQ(R.Code, 0) << R.Out;
  EXPECT_EQ(Count("ContactItem"), 4);
}

TEST_F(PellomarE2ETest, ContactRefusedByTheStoreNamesTheStoresError) {
  // This run guarantees that the ContactItem table exists before a trigger is put on it; Ben also
  // accounts for one of the two rows counted at the end.
  ASSERT_EQ(RunCSV(std::string(kHeader) + "bob@example.com;ben@x.org;Ben;Baker;Ben Baker\r\n").Code, 0);
  {
    // The inner block ends this object's life before the program opens the same database again.
    sqlitedb::TSQLiteDatabase Store;
    Store.Database = (Server.Root / "calendar" / "groupware.db").string();
    Store.Connect();
    // The trigger is stored in the database file, so it also fires in the program's own process.
    // Its condition matches one surname only, and ABORT undoes that insert and hands the text back
    // as the error.
    Store.ExecSQL("CREATE TRIGGER refuse BEFORE INSERT ON ContactItem WHEN NEW.ItmSurname = 'Refused' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by the store for this test'); END");
  }
  // The refused contact comes first, so that Ann being stored proves the import goes on after a
  // failure.
  const TRun R = RunCSV(std::string(kHeader) + "alice@example.com;rex@x.org;Rex;Refused;Rex Refused\r\n" +
                        "alice@example.com;ann@x.org;Ann;Archer;Ann Archer\r\n");
  EXPECT_EQ(R.Code, 1);
  EXPECT_EQ(R.Lines(), (Lines{"Could not import contact rex@x.org for user alice@example.com",
                              "Error in migrating contacts for alice@example.com", "Migration Error"}));
  // The store's message once, not the statement it refused.
  EXPECT_EQ(R.Err,
            "Contact rex@x.org of alice@example.com was not stored: groupware error 10 (the store did not commit): "
            "refused by the store for this test\n");
  EXPECT_EQ(Count("ContactItem"), 2);  // Ben, and Ann after the refused one
}

TEST_F(PellomarE2ETest, EmptyAndOwnerOnlyLinesStoreNoContact) {
  const TRun R = RunCSV(std::string(kHeader) +
                        "alice@example.com;ann@x.org;Ann;Archer;Ann Archer\r\n"
                        "\r\n"
                        "bob@example.com;;;;\r\n"
                        "bob@example.com;ben@x.org;Ben;Baker;Ben Baker\r\n"
                        "\r\n");
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(R.Lines(),
            (Lines{"Line 4 names the owner bob@example.com but no contact e-mail address and no name: not imported"}));
  EXPECT_EQ(Contacts(), (Rows{{"alice@example.com", "Ann Archer", "Archer", "Ann", "ann@x.org"},
                              {"bob@example.com", "Ben Baker", "Baker", "Ben", "ben@x.org"}}));
  EXPECT_EQ(Count("ContactItem"), 2);
}

TEST_F(PellomarE2ETest, QuotingAndRecordShapesOfTheFileReachTheStore) {
  const TRun R = RunCSV(std::string(kHeader) +
                        "alice@example.com;c1@x.org;Cy;One;\"Say \"\"Hi\"\"\"\r\n"  // doubled quote
                        "alice@example.com;c2@x.org;Di;Two;\"Two\r\nLines\"\r\n"     // line break inside quotes
                        "alice@example.com;c3@x.org;Ed;Three;Ed Three;extra;more\r\n"  // seven fields
                        "alice@example.com;c4@x.org\r\n"                            // padded with empty fields
                        "alice@example.com;c5@x.org;Gus;Five;Gus Five");            // no final line break
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  Rows C = Contacts();
  // Fatal because the checks below index C[0] to C[4].
  ASSERT_EQ(C.size(), 5u);
  // Contacts() orders by display name, which would put c4 with its empty name first; sorting by
  // e-mail restores the order of the file.
  std::sort(C.begin(), C.end(), [](const auto& A, const auto& B) { return A[4] < B[4]; });
  EXPECT_EQ(C[0], (Lines{"alice@example.com", "Say \"Hi\"", "One", "Cy", "c1@x.org"}));
  EXPECT_EQ(C[1][4], "c2@x.org");
  EXPECT_EQ(C[1][1], "Two\r\nLines");
  EXPECT_EQ(C[2], (Lines{"alice@example.com", "Ed Three", "Three", "Ed", "c3@x.org"}));
  EXPECT_EQ(C[3], (Lines{"alice@example.com", "", "", "", "c4@x.org"}));
  EXPECT_EQ(C[4], (Lines{"alice@example.com", "Gus Five", "Five", "Gus", "c5@x.org"}));
}

TEST_F(PellomarE2ETest, ExitsAndTheirLines) {
  const struct {
    const char* Name;
    // A first element "-" runs the program with no argument at all; another name is taken relative
    // to the sandbox root.
    std::vector<std::string> Args;  // empty: the CSV file
    std::string CSV;
    // False moves the library away for the duration of this case's run.
    bool API;
    int Code;
    Lines Out;
  } Cases[] = {
      {"no argument", {"-"}, "", true, 2, {"Pass filename as parameter"}},
      {"library missing", {}, std::string(kHeader) + "alice@example.com;a;b;c;d\r\n", false, 2,
       {"Zandrel API not detected"}},
      {"no such file", {"missing.csv"}, "", true, 1, {"Definition file does not exist!", "Migration Error"}},
      {"header only", {}, kHeader, true, 1, {"No contacts found", "Migration Error"}},
      {"four-field header", {}, "O;E;G;S\r\nalice@example.com;a;b;c;d\r\n", true, 1,
       {"No contacts found", "Migration Error"}},
      {"short last record", {}, std::string(kHeader) + "alice@example.com;a", true, 0, {}},
  };
  const harness::fs::path API = Box.Root / "srv/api/api.so", Away = Box.Root / "api.so.away";
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    if (!C.API) harness::fs::rename(API, Away);
    TRun R;
    if (C.Args.empty())
      R = RunCSV(C.CSV);
    else if (C.Args[0] == "-")
      R = Box.Run(Exe, {});
    else
      R = Box.Run(Exe, {(Box.Root / C.Args[0]).string()});
    // Put back before the next case, which needs the library: without it the later cases would end
    // with code 2 instead of their own result.
    if (!C.API) harness::fs::rename(Away, API);
    EXPECT_EQ(R.Code, C.Code);
    EXPECT_EQ(R.Lines(), C.Out);
  }
  // Only the short last record is a contact: its missing fields read empty.
  EXPECT_EQ(Count("ContactItem"), 1);
}

}  // namespace
