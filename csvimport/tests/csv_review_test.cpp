// Outside input that must not bend the import: reader edge cases of the
// file itself (zero bytes, byte-order mark, CR-only files, very long lines),
// and values whose characters are special in a vCard, checked in the rows
// of the real groupware store behind api.so.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "csvimport/CSVBase.h"
#include "csvimport/tests/PellomarRunFixture.h"

namespace {

namespace fs = std::filesystem;
using harness::TRun;
using Lines = std::vector<std::string>;
using pellomartest::Rows;

Lines ToLines(const AnsiStringsUnit::TAnsiStringList& L) {
  Lines R;
  for (int I = 0; I < L.Count(); ++I) R.push_back(L.Strings(I));
  return R;
}

TEST(CSVReaderInputTest, ShapesOfTheFile) {
  const fs::path File = fs::temp_directory_path() / ("zandrel-csvreview-" + std::to_string(::getpid()) + ".csv");
  const std::string Long(200000, 'L');
  const struct {
    const char* Name;
    std::string Text;
    Lines Header;
    std::vector<Lines> Records;
  } Cases[] = {
      {"zero byte ends the data", std::string("a;b\nx;y\n\0z;w\n", 14), {"a", "b"}, {{"x", "y"}}},
      {"zero byte inside a quoted field", std::string("a;b\n\"x\0y\";z\nq;r\n", 17), {"a", "b"}, {{"x"}}},
      {"byte-order mark stays in the first name", "\xEF\xBB\xBF" "a;b\r\nx;y\r\n", {"\xEF\xBB\xBF" "a", "b"},
       {{"x", "y"}}},
      {"CR-only line ends hold no record", "a;b\rx;y\rz;w\r", {"a", "b"}, {}},
      {"CR inside a record ends a field only", "a;b;c\nx\ry;z\n", {"a", "b", "c"}, {{"x", "", ""}}},
      {"very long field", "a;b\n" + Long + ";y\nx;" + Long, {"a", "b"}, {{Long, "y"}, {"x", Long}}},
      {"quoted line breaks of both kinds", "a;b\n\"1\r\n2\";\"3\r4\n5\"\nx;y\n", {"a", "b"},
       {{"1\r\n2", "3\r4\n5"}, {"x", "y"}}},
      {"unclosed quote swallows the rest", "a;b\n\"x;y\nz;w\n", {"a", "b"}, {{"x;y\nz;w\n"}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    {
      std::ofstream Out(File, std::ios::binary | std::ios::trunc);
      Out << C.Text;
    }
    CSVBase::TCSVBase Reader;
    Reader.SetDelimiter(';');
    Reader.DataBaseOpen(File.string());
    EXPECT_EQ(ToLines(Reader.FieldNames()), C.Header);
    std::vector<Lines> Records;
    for (int Guard = 0; !Reader.Eof() && Guard < 10; ++Guard) {
      Records.push_back(ToLines(Reader.RecordData()));
      Reader.Next();
    }
    EXPECT_EQ(Records, C.Records);
    Reader.DataBaseClose();
    EXPECT_TRUE(Reader.Eof());
    EXPECT_TRUE(Reader.Next());
  }
  fs::remove(File);
}

class PellomarInputTest : public pellomartest::PellomarRunTest {
 protected:
  PellomarInputTest() : PellomarRunTest("pellomar-review") {}
  void SetUp() override { Start({"alice@example.com"}); }
  /// Stored contacts: e-mail, FN, surname, given name, sorted.
  Rows Contacts() const {
    return SortedRows(
        "SELECT l.LctEmail1, c.ItmClassifyAs, c.ItmSurname, c.ItmFirstName FROM ContactItem c "
        "JOIN ContactLocation l ON l.LCTITM_ID = c.ITM_ID");
  }
};

// Every value reaches the store as it was in the file: no value can add a
// component or a property to its card.
TEST_F(PellomarInputTest, SpecialCharactersOfAValueKeepTheCardsShape) {
  const TRun R = RunCSV(
      "Owner;Email;Given;Surname;Display\r\n"
      "alice@example.com;a1@x.org;Back\\slash;\"Semi\\;colon\";\"Two\r\nLines\"\r\n"
      "alice@example.com;a2@x.org;\"Ends\\;\\n\";\"Line\nFeed\";Trail\\\r\n"
      "alice@example.com;a3@x.org;\"Bare\rCR\";x;y:z;\"Semi; Display\"\r\n");
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(Contacts(), (Rows{{"a1@x.org", "Two\r\nLines", "Semi\\;colon", "Back\\slash"},
                              {"a2@x.org", "Trail\\", "Line\r\nFeed", "Ends\\;\\n"},
                              {"a3@x.org", "y:z", "x", "Bare\r\nCR"}}));
}

// A file whose reading would lose text without a word is refused as a whole
// by its line, before anything is stored: an unclosed quote would make the
// later lines one contact's given name, a CR alone would leave out the rest
// of its line (here the whole of Ben's).
TEST_F(PellomarInputTest, FileThatWouldLoseTextIsRefusedByItsLine) {
  const std::string Header = "Owner;Email;Given;Surname;Display\r\n";
  const std::string Ann = "alice@example.com;a1@x.org;Ann;Archer;Ann Archer\r\n";
  const struct {
    const char* Name;
    std::string CSV;
    std::string Line;
  } Cases[] = {
      {"unclosed quote", Header + Ann + "alice@example.com;a2@x.org;\"Ben;Baker;Ben Baker\r\n" + Ann,
       "line 3 opens a quote that is never closed"},
      {"CR alone between two contacts", Header + "alice@example.com;a1@x.org;Ann;Archer;Ann Archer\r" +
                                            "alice@example.com;a2@x.org;Ben;Baker;Ben Baker\r\n",
       "line 2 holds a CR without a line feed"},
      {"CR alone inside a value", Header + Ann + Ann + "alice@example.com;a3@x.org;Cy\rCole;;Cy Cole\r\n",
       "line 4 holds a CR without a line feed"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const TRun R = RunCSV(C.CSV);
    EXPECT_EQ(R.Code, 1);
    EXPECT_EQ(R.Lines(), (Lines{"Definition file " + (Box.Root / "contacts.csv").string() + " cannot be read: " + C.Line,
                                "Migration Error"}));
    EXPECT_EQ(Contacts(), Rows{});
  }
  // A CR before the line feed, and one inside quotes, lose nothing.
  const TRun R = RunCSV(Header + "alice@example.com;a1@x.org;Ann;Archer;\"Ann\rArcher\"\r\r\n");
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(Contacts(), (Rows{{"a1@x.org", "Ann\r\nArcher", "Archer", "Ann"}}));
}

// A comma inside a name is part of that name: it does not make a second
// (additional) given name or surname.
TEST_F(PellomarInputTest, CommaInANameStaysInThatName) {
  const TRun R = RunCSV(
      "Owner;Email;Given;Surname;Display\r\n"
      "alice@example.com;m@x.org;Mary, Ann;Smith, Jr.;Smith, Mary Ann\r\n");
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(SortedRows("SELECT ItmFirstName, ItmMiddleName, ItmSurname, ItmClassifyAs FROM ContactItem"),
            (Rows{{"Mary, Ann", "", "Smith, Jr.", "Smith, Mary Ann"}}));
}

}  // namespace
