// Mailing-list member entries, their rights, database list sources and the
// dead-address files, on a member file and on a list kept in SQLite behind
// our storage library db.so.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "db/DBUnit.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "smtp/tests/SQLiteTestFile.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

namespace fs = std::filesystem;
using namespace MailingListUnit;
using testsupport::WriteFileBytes;

// GetListItem works in place: Item goes in as the whole entry and comes back as the address part,
// Rights as the text between the first and second semicolon. Fields after that show up in neither.
TEST(MailingListEntries, ItemsAndRights) {
  struct TCase {
    std::string Entry;
    bool Validate;
    std::string Item, Rights;
  };
  // The second and third rows differ by the flag: with Validate the address is taken out of the
  // angle brackets, without it the display name and brackets stay and the blanks around them go.
  // An entry such as ";7;" still yields its rights.
  const TCase Cases[] = {
      {"ann@example.com", true, "ann@example.com", ""},
      {" Ann Lee <ann@example.com> ; 5 ; first=Ann", true, "ann@example.com", "5"},
      {" Ann Lee <ann@example.com> ;5", false, "Ann Lee <ann@example.com>", "5"},
      {"<bob@example.com>;;first=Bob&last=Ray", true, "bob@example.com", ""},
      {";7;", true, "", "7"},
      {"", true, "", ""},
  };
  for (const auto& C : Cases) {
    // Rights starts as "old" so that an entry without rights shows the argument being cleared, not
    // left untouched.
    std::string Item = C.Entry, Rights = "old";
    GetListItem(Item, Rights, C.Validate);
    EXPECT_EQ(Item, C.Item) << C.Entry;
    EXPECT_EQ(Rights, C.Rights) << C.Entry;
  }

  // An empty or zero item is the list's default, and 3 when that is 0.
  EXPECT_EQ(GetListRights("", 0), 3u);
  EXPECT_EQ(GetListRights(" 0 ", 0), 3u);
  EXPECT_EQ(GetListRights("", 5), 5u);
  EXPECT_EQ(GetListRights(" 4 ", 1), 4u);
  // Text that is no number falls back to the default too.
  EXPECT_EQ(GetListRights("x", 1), 1u);
  // The rights are bits. The default 3 is 1 + 2, so bit 2 is set and bit 4 is not; "5" is 4 + 1
  // and has bit 4.
  EXPECT_TRUE(ListRights("", 2, 0)) << "default 3 may post";
  EXPECT_FALSE(ListRights("", 4, 0)) << "default 3 gets no digest";
  EXPECT_TRUE(ListRights("5", 4, 0));
  // A non-zero item replaces the default and is not merged with it: "4" lacks bit 1 although the
  // default 3 has it.
  EXPECT_FALSE(ListRights("4", 1, 3));

  // The reverse of GetListRights: the text is empty when the rights equal the default in force.
  // With a default of 0 the comparison is against 3, so 3 gives "" and 5 gives "5".
  EXPECT_EQ(GetListRightsString(3, 0), "") << "a default of 0 counts as 3";
  EXPECT_EQ(GetListRightsString(5, 5), "");
  EXPECT_EQ(GetListRightsString(5, 0), "5");
  EXPECT_EQ(GetListRightsString(0, 3), "0");
}

// The first three commas separate fields, then the query runs up to the semicolon, so its own
// commas in the column list and in IN (1,2) do not split it. After the semicolon commas separate
// again.
TEST(MailingListEntries, DatabaseListSource) {
  std::string Source = " members.db , user , x , SELECT email, rights FROM members WHERE a IN (1,2) ; d , e ,f";
  std::string Connection, Query;
  GetListFileDB(Source, Connection, Query);
  EXPECT_EQ(Connection, "members.db;user;x;d;e;f");
  EXPECT_EQ(Query, "SELECT email, rights FROM members WHERE a IN (1,2)");
  // The source argument is changed as well: it is cut at the semicolon, with the blanks before it
  // kept.
  EXPECT_EQ(Source, " members.db , user , x , SELECT email, rights FROM members WHERE a IN (1,2) ");

  // Absent fields come out empty, so the connection still has six fields and five semicolons.
  std::string Short = "a,b";
  GetListFileDB(Short, Connection, Query);
  EXPECT_EQ(Connection, "a;b;;;;");
  EXPECT_EQ(Query, "");
}

TEST(MailingListEntries, Personalisation) {
  const std::string Text =
      "Subject: Hi {{first}}\r\n\r\nDear {{ First }} from {{city}}, {{%%from%%}} {{gone}} {{a\rb}} {{c\r}} {{x\r\n";
  const auto Names = GetFileFieldNames(Text);
  // Names are trimmed, kept in order of appearance and listed once per spelling, so "first" and
  // "First" are two entries. The lookup of a value below ignores case, and both find Ann Lee.
  EXPECT_EQ(Names, (std::vector<std::string>{"first", "First", "city", "%%from%%", "gone"}));
  const std::string Fields = "&first=Ann%20Lee&city=K%C3%B6ln%0D%0ABcc:%20x@y&";
  EXPECT_EQ(GetFieldValue(Fields, "FIRST"), "Ann Lee");
  EXPECT_EQ(GetFieldValue(Fields, "%%from%%"), "") << "no server variables from posted text";
  // CR and LF turn into one blank each, which is why two blanks stand before "Bcc:". A name
  // without a value, here "gone", is replaced by nothing, while the %%from%% placeholder stays as
  // text.
  EXPECT_EQ(SetFieldValues(Text, Names, Fields),
            "Subject: Hi Ann Lee\r\n\r\nDear Ann Lee from K\xc3\xb6ln  Bcc: x@y, {{%%from%%}}  {{a\rb}} {{c\r}} {{x\r\n")
      << "line breaks of a value become blanks; a placeholder never spans a line break";
}

class DeadAddressTest : public SMTPTest {
 protected:
  std::string ListFile() const { return CommandUnit::ConfigPath + "example.com/team.txt"; }
  // Base is the file name that AddListDeadAddress extends with ".rem". RecordRecipients fills the
  // connection's own recipient list, which counts when Recipient is empty.
  bool Add(std::string_view Base, std::string Recipient, std::string RecordRecipients = "") {
    auto C = SMTPUnit::NewSMTPConnection();
    C->RemoveAddressFile.Assign(Base);
    C->Recipient = RecordRecipients;
    return AddListDeadAddress(*C, Recipient);
  }
};

TEST_F(DeadAddressTest, MemberFileLosesDeadAddressesOnly) {
  WriteFileBytes(ListFile(),
                 "ann@example.com;3\r\n"
                 "Xann@example.com;;first=X\r\n"
                 "Bob Ray <BOB@remote.test>;5\r\n"
                 "carl@remote.test\r\n"
                 "ann@example.com.au\r\n"
                 "dora@remote.test;1");
  EXPECT_FALSE(Add("", "ann@example.com")) << "not from a list that removes dead addresses";
  EXPECT_TRUE(Add(ListFile(), "<ann@example.com>"));
  // With no recipient given, the connection's list is split at semicolons; blanks are trimmed and
  // empty parts skipped. The record is appended to without a check for duplicates, so ann appears
  // twice in it.
  EXPECT_TRUE(Add(ListFile(), "", " bob@remote.test ; ann@example.com ;; "));
  EXPECT_EQ(SystemUnit::LoadFileToString(ListFile() + ".rem"),
            "ann@example.com\r\nbob@remote.test\r\nann@example.com\r\n");

  RemoveListDeadAddress(ListFile(), false);
  EXPECT_EQ(SystemUnit::LoadFileToString(ListFile()),
            "Xann@example.com;;first=X\r\n"
            "carl@remote.test\r\n"
            "ann@example.com.au\r\n"
            "dora@remote.test;1")
      << "whole addresses, any case, order kept";
  EXPECT_FALSE(fs::exists(ListFile() + ".rem"));
  EXPECT_FALSE(fs::exists(ListFile() + ".tmp"));

  // Nothing recorded: nothing changes.
  const std::string Kept = SystemUnit::LoadFileToString(ListFile());
  RemoveListDeadAddress(ListFile(), false);
  EXPECT_EQ(SystemUnit::LoadFileToString(ListFile()), Kept);
}

TEST_F(DeadAddressTest, DatabaseNotAvailableKeepsTheRecord) {
  const std::string Dead = GetODBCRemoveListFile("example.com", "team");
  EXPECT_TRUE(Add(Dead, "ann@example.com"));
  // The flag selects a database list, and the source has the layout that GetListFileDB splits.
  // This fixture places no db.so, so the removal cannot be done and the record has to survive.
  RemoveListDeadAddress(Dead, true, "storage,,,SELECT email FROM members;,,");
  EXPECT_TRUE(fs::exists(Dead + ".rem")) << "no storage library here: kept for the next run";
}

/// A list kept in a table of the storage file, through db.so.
class SQLListTest : public DeadAddressTest {
 protected:
  void SetUp() override {
    DeadAddressTest::SetUp();
    fs::copy_file(ZANDREL_DB_SO, Root + "db.so", fs::copy_options::overwrite_existing);
    // The test opens SQLite by itself to fill storage.db directly, apart from db.so; RTLD_LOCAL
    // keeps these symbols from resolving references in other libraries.
    Lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(Lib, nullptr);
    ASSERT_TRUE(CommandUnit::DBInit(true));
    ASSERT_NE(DBUnit::DBEmailFile, nullptr);
    ASSERT_NE(DBUnit::DBRemoveEmailList, nullptr);
    Exec("CREATE TABLE members (email TEXT, rights TEXT, first TEXT, city TEXT)");
    // The rows cover a mixed-case address, a value with "&" and "=" that needs encoding, an
    // address with a line break in it, and NULL columns, which export as empty text.
    Exec("INSERT INTO members VALUES ('ann@example.com', '', 'Ann Lee', 'Köln'), "
         "('Bob@Remote.test', '5', 'Bob', 'a&b=c'), ('evil@remote.test' || char(13,10) || 'To: x@y', '', '', ''), "
         "('carl@remote.test', '1', NULL, NULL)");
  }
  void TearDown() override {
    DBUnit::DoneDBUnit();
    // TearDown also runs after a failed assertion in SetUp, so the handle may still be null.
    if (Lib) dlclose(Lib);
    DeadAddressTest::TearDown();
  }
  void Exec(const std::string& SQL) { ExecSQLite(Lib, Root + "storage.db", SQL); }
  std::string Export(const char* Columns, std::string Query = "SELECT email, rights, first FROM members") {
    const std::string File = Root + "export.txt";
    // The previous export is deleted first; otherwise a refused query would seem to return the
    // rows of the call before.
    fs::remove(File);
    DBUnit::DBEmailFile("", Query, File, Columns);
    return SystemUnit::LoadFileToString(File);
  }
  void* Lib = nullptr;
};

TEST_F(SQLListTest, ExportAndDeadAddresses) {
  // Rows with CR or LF in the address never become entries.
  EXPECT_EQ(Export(nullptr),
            "ann@example.com;;Ann Lee\r\nBob@Remote.test;5;Bob\r\ncarl@remote.test;1;\r\n");
  // Placeholder names: only identifiers that are columns of the result.
  EXPECT_EQ(Export("first;city;nope;first) FROM x --;%%date%%", "SELECT * FROM members"),
            "ann@example.com;;first=Ann%20Lee&city=K%C3%B6ln\r\n"
            "Bob@Remote.test;5;first=Bob&city=a%26b%3Dc\r\n"
            "carl@remote.test;1;first=&city=\r\n");
  // Only one SELECT statement is run.
  EXPECT_EQ(Export(nullptr, "SELECT email FROM members; DROP TABLE members"), "");
  EXPECT_EQ(Export(nullptr, "DELETE FROM members"), "");
  EXPECT_NE(Export(nullptr), "") << "the table is still there";

  const std::string Dead = GetODBCRemoveListFile("example.com", "team;crew");
  EXPECT_EQ(Dead, Root + "mail/example.com/team/deadaddresses");
  // One recipient string may carry several addresses, and their case differs from the table's.
  EXPECT_TRUE(Add(Dead, "bob@remote.test;Ann@Example.com"));
  RemoveListDeadAddress(Dead, true, "storage,,,SELECT email, rights FROM members;,,");
  // The row with the line break is still in the table but is left out of the export, so carl is
  // the one entry to expect.
  EXPECT_EQ(Export(nullptr, "SELECT email, rights FROM members"), "carl@remote.test;1;\r\n");
  EXPECT_FALSE(fs::exists(Dead + ".rem"));
}

}  // namespace
}  // namespace smtp_test
