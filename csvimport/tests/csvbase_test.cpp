// The CSV reader on real files: header, record splitting, quoting, padding
// and cutting, the end of the data.

#include "csvimport/CSVBase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"

namespace {

namespace fs = std::filesystem;
using Record = std::vector<std::string>;

Record ToRecord(const AnsiStringsUnit::TAnsiStringList& L) {
  Record R;
  for (int I = 0; I < L.Count(); ++I) R.push_back(L.Strings(I));
  return R;
}

class CSVBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    File = fs::temp_directory_path() / ("zandrel-csv-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".csv");
  }
  void TearDown() override { fs::remove(File); }
  /// Opens Text with delimiter ";" and reads every record.
  void Write(const std::string& Text) {
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out << Text;
  }
  std::vector<Record> ReadAll(const std::string& Text, Record* Header = nullptr) {
    Write(Text);
    CSVBase::TCSVBase Reader;
    Reader.SetDelimiter(';');
    Reader.DataBaseOpen(File.string());
    if (Header) *Header = ToRecord(Reader.FieldNames());
    std::vector<Record> Records;
    while (!Reader.Eof()) {
      Records.push_back(ToRecord(Reader.RecordData()));
      const bool End = Reader.Next();
      EXPECT_EQ(End, Reader.Eof());
    }
    EXPECT_TRUE(Reader.Next());  // stays at its end
    return Records;
  }
  fs::path File;
};

TEST_F(CSVBaseTest, RecordsAreSplitByTheHeadersFieldCount) {
  const struct {
    const char* Name;
    std::string Text;
    std::vector<Record> Records;
  } Cases[] = {
      {"short line padded", "a;b;c;d;e\r\nx;y\r\n", {{"x", "y", "", "", ""}}},
      {"long line cut, next record on the next line",
       "a;b;c;d;e\n1;2;3;4;5;6;7\nq;w;e;r;t\n",
       {{"1", "2", "3", "4", "5"}, {"q", "w", "e", "r", "t"}}},
      {"quoted delimiter", "h1;h2\n\"Smith; John\";x\n", {{"Smith; John", "x"}}},
      {"doubled quote", "h1;h2\n\"say \"\"hi\"\"\";x\n", {{"say \"hi\"", "x"}}},
      {"quoted line break", "h1;h2\n\"a\r\nb\";c\nd;e\n", {{"a\r\nb", "c"}, {"d", "e"}}},
      {"last record without line break", "h1;h2\nx;y\nz;w", {{"x", "y"}, {"z", "w"}}},
      {"short last record without line break", "a;b;c;d;e\nx;y", {{"x", "y"}}},
      {"blank then quote is not unquoted", "h1;h2\n \"q\";x\n", {{" \"q\"", "x"}}},
      {"spaces kept", "h1;h2\n  x ; y \n", {{"  x ", " y "}}},
      {"text after the closing quote stays", "h1;h2\n\"ab\"cd;x\n", {{"abcd", "x"}}},
      {"unclosed quote swallows the rest", "h1;h2\n\"open;x\ny;z\n", {{"open;x\ny;z\n"}}},
      {"a CR alone ends a field, not the record", "h1;h2;h3\nx\ry;z\nq;r;s\n", {{"x", "", ""}, {"q", "r", "s"}}},
      {"zero byte ends the data", std::string("h1;h2\nx;y\n\0z;w\n", 15), {{"x", "y"}}},
      {"header only", "a;b\r\n", {}},
      {"header only without line break", "a;b", {}},
      {"empty file", "", {}},
  };
  for (const auto& C : Cases) EXPECT_EQ(ReadAll(C.Text), C.Records) << C.Name;
}

// A record that leaves text of the file out says so: a quote no quote closes
// (its field holds the rest of the text) or fields that end at a CR with
// more of the line after it. Lines that lose nothing do not.
TEST_F(CSVBaseTest, RecordsThatLeaveTextOutSaySo) {
  struct TFlags {
    bool UnclosedQuote, CutAtCR;
    bool operator==(const TFlags&) const = default;
  };
  const struct {
    const char* Name;
    std::string Text;
    std::vector<TFlags> Flags;  // per record
  } Cases[] = {
      {"closed quotes, line breaks inside them", "h1;h2;h3\n\"a;b\";\"c\r\nd\";\"e\rf\"\r\nx;\"\";\"\"\"\"\n",
       {{false, false}, {false, false}}},
      {"unclosed quote", "h1;h2;h3\nx;y;z\nx;\"open;y\nq;r;s\n", {{false, false}, {true, false}}},
      {"unclosed after a doubled quote, at the end", "h1;h2\nx;\"a\"\"", {{true, false}}},
      {"quote in an ignored later field", "h1;h2\nx;y;\"z\nq;r\n", {{false, false}, {false, false}}},
      {"CR inside a field", "h1;h2;h3\nx\ry;z\nq;r;s\n", {{false, true}, {false, false}}},
      {"CR ends a full record, a line follows", "h1;h2\nx;y\rq;r\nz;w\n", {{false, true}, {false, false}}},
      {"CR CR LF and a CR at the very end lose nothing", "h1;h2\nx;y\r\r\nz;w\r", {{false, false}, {false, false}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    Write(C.Text);
    CSVBase::TCSVBase Reader;
    Reader.SetDelimiter(';');
    EXPECT_FALSE(Reader.UnclosedQuote() || Reader.CutAtCR());
    Reader.DataBaseOpen(File.string());
    std::vector<TFlags> Flags;
    for (; !Reader.Eof(); Reader.Next()) Flags.push_back({Reader.UnclosedQuote(), Reader.CutAtCR()});
    EXPECT_EQ(Flags, C.Flags);
    EXPECT_FALSE(Reader.UnclosedQuote() || Reader.CutAtCR());  // no record held
  }
}

// The line a record starts on counts every line break of the file, also
// those inside quotes and those of empty lines.
TEST_F(CSVBaseTest, RecordLineIsTheFilesLineOfTheRecordsStart) {
  Write("h1;h2\r\nx;\"two\r\nlines\"\r\n\r\ny;z\n\"a\nb\nc\";d;cut\nlast");
  CSVBase::TCSVBase Reader;
  Reader.SetDelimiter(';');
  EXPECT_EQ(Reader.RecordLine(), 0);
  Reader.DataBaseOpen(File.string());
  std::vector<int> Lines;
  for (; !Reader.Eof(); Reader.Next()) Lines.push_back(Reader.RecordLine());
  EXPECT_EQ(Lines, (std::vector<int>{2, 4, 5, 6, 9}));
  EXPECT_EQ(Reader.RecordLine(), 0);
}

TEST_F(CSVBaseTest, HeaderStopsAtItsLineEnd) {
  Record Header;
  ReadAll("a;\"b;c\";d;\r\n1;2;3\n", &Header);
  EXPECT_EQ(Header, (Record{"a", "b;c", "d"}));
}

TEST_F(CSVBaseTest, DefaultDelimiterIsCommaAndMissingFileIsEmpty) {
  {
    std::ofstream Out(File, std::ios::binary);
    Out << "a,b\n1;2,3\n";
  }
  CSVBase::TCSVBase Reader;
  EXPECT_TRUE(Reader.Eof());
  Reader.DataBaseOpen(File.string());
  EXPECT_EQ(ToRecord(Reader.RecordData()), (Record{"1;2", "3"}));
  Reader.DataBaseClose();
  EXPECT_TRUE(Reader.Eof());
  EXPECT_TRUE(Reader.Next());

  Reader.DataBaseOpen((File.string() + ".missing"));
  EXPECT_TRUE(Reader.Eof());
  EXPECT_EQ(Reader.FieldNames().Count(), 0);
}

TEST(CSVFieldTest, UnquoteCSVField) {
  const struct {
    const char* Raw;
    const char* Result;
  } Cases[] = {{"\"a\"", "a"}, {"\"\"", ""}, {"\"", ""}, {"\"x\"\"y\"", "x\"y"}, {"plain", "plain"}, {" \"q\"", " \"q\""},
               {"a\"\"b", "a\"\"b"},
               // Text after the closing quote is kept whole (it once lost its
               // last byte, half of the UTF-8 letter here).
               {"\"M\"\xC3\xBC", "M\xC3\xBC"}, {"\"ab\"c\"d", "abc\"d"}, {"\"a\"\"b\"x", "a\"bx"},
               // An unclosed quote keeps everything after it.
               {"\"open", "open"}, {"\"a\"\"", "a\""}};
  for (const auto& C : Cases) {
    std::string R = "junk";
    CSVBase::UnquoteCSVField(C.Raw, R);
    EXPECT_EQ(R, C.Result) << C.Raw;
  }
}

// Hostile input: a wide header with many short lines, and records of
// changing widths read one after another from the same reader.
// 200 000 header fields and 200 000 empty lines: padding every line field by
// field would take hours; the reader must hand out every line as a full
// record of empty fields without that.
TEST_F(CSVBaseTest, EmptyLinesAfterAWideHeaderAreReadInLinearTime) {
  constexpr int kFields = 200000;
  constexpr int kLines = 200000;
  std::string Text(kFields - 1, ';');
  Text += "x\n";
  Text.append(kLines, '\n');
  Write(Text);

  CSVBase::TCSVBase Reader;
  Reader.SetDelimiter(';');
  Reader.DataBaseOpen(File.string());
  ASSERT_EQ(Reader.FieldNames().Count(), kFields);
  int Records = 0;
  for (; !Reader.Eof(); Reader.Next()) {
    const auto& F = Reader.RecordData();
    ASSERT_EQ(F.Count(), kFields) << "record " << Records;
    if (Records % 50000 == 0) {
      for (int I = 0; I < kFields; ++I) {
        ASSERT_TRUE(F.Strings(I).empty()) << "record " << Records << " field " << I;
      }
    }
    ++Records;
  }
  // Every line break ends one empty line; nothing follows the last.
  EXPECT_EQ(Records, kLines);
}

// Each record equals what SplitCSVRecord gives for it alone: fields of a
// longer record before never show through in a shorter one.
TEST_F(CSVBaseTest, RecordsOfChangingWidthsMatchASplitOfTheirOwn) {
  const std::vector<std::string> Lines = {
      "a;b;c;d;e",      // full
      "",               // empty: all fields empty
      "1;2;3;4;5;6;7",  // cut after five
      "x",              // padded
      "p;q;r;s;t",      // full again
      "m;\"n\r\n;o\";",  // a quoted line break, then padded
      "u\rv;w",         // a CR ends the field: the rest is padding
      "y;z",            // the last line has no line break: two fields only
  };
  std::string Text = "h1;h2;h3;h4;h5\n";
  for (size_t I = 0; I < Lines.size(); ++I) Text += Lines[I] + (I + 1 < Lines.size() ? "\n" : "");
  Write(Text);

  CSVBase::TCSVBase Reader;
  Reader.SetDelimiter(';');
  Reader.DataBaseOpen(File.string());
  for (const std::string& Line : Lines) {
    ASSERT_FALSE(Reader.Eof()) << Line;
    const bool Last = &Line == &Lines.back();
    const std::string Alone = Line + (Last ? "" : "\n");
    const char* Cursor = Alone.c_str();
    AnsiStringsUnit::TAnsiStringList Expected;
    CSVBase::SplitCSVRecord(Cursor, Expected, 5, ';', '"');
    EXPECT_EQ(ToRecord(Reader.RecordData()), ToRecord(Expected)) << Line;
    Reader.Next();
  }
  EXPECT_TRUE(Reader.Eof());
}


}  // namespace
