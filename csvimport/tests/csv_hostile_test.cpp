// The CSV reader on hostile input: a wide header with many short lines, and
// records of changing widths read one after another from the same reader.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "csvimport/CSVBase.h"

namespace {

namespace fs = std::filesystem;
using Record = std::vector<std::string>;

Record ToRecord(const AnsiStringsUnit::TAnsiStringList& L) {
  Record R;
  for (int I = 0; I < L.Count(); ++I) R.push_back(L.Strings(I));
  return R;
}

class CSVHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    File = fs::temp_directory_path() / ("zandrel-csvh-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".csv");
  }
  void TearDown() override { fs::remove(File); }
  void Write(const std::string& Text) {
    std::ofstream Out(File, std::ios::binary | std::ios::trunc);
    Out << Text;
  }
  fs::path File;
};

// 200 000 header fields and 200 000 empty lines: padding every line field by
// field would take hours; the reader must hand out every line as a full
// record of empty fields without that.
TEST_F(CSVHostileTest, EmptyLinesAfterAWideHeaderAreReadInLinearTime) {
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
    if (Records % 50000 == 0)
      for (int I = 0; I < kFields; ++I) ASSERT_TRUE(F.Strings(I).empty()) << "record " << Records << " field " << I;
    ++Records;
  }
  // Every line break ends one empty line; nothing follows the last.
  EXPECT_EQ(Records, kLines);
}

// Each record equals what SplitCSVRecord gives for it alone: fields of a
// longer record before never show through in a shorter one.
TEST_F(CSVHostileTest, RecordsOfChangingWidthsMatchASplitOfTheirOwn) {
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
