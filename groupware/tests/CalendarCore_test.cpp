// Result tables, parameter texts, SQL text builders, ids, rights, dates and
// the vocabulary of the groupware core.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "platform/rtl/DateUtils.h"

namespace {

using namespace CalendarCore;

// Checks the CalendarCore helpers as conversions from text to text or number; SQL statements are
// compared as strings and none is sent to a database. Most tests share one result-table format: a
// header line of column names and then value lines, each item closed by "&" and percent-encoded.
// GetResultFields turns the header into an index, and the readers and writers of value lines take
// that index. The SQL dialect and the table definitions are global state, so the fixture sets them
// before each test, and a test may switch to MySQL or clear the definitions halfway through.
class CalendarCoreTest : public ::testing::Test {
 protected:
  // InitGroupwareSQL has to run for each test and not once per program: one test clears
  // SQLCreateTable and others switch to MySQL, while the typed parameter tests need the
  // definitions in place.
  void SetUp() override {
    CommandUnit::InitCommandUnit();
    ASSERT_TRUE(RegEx::InitRegExLib());
    CalendarDBType = DBTypes::dbtSQLite;
    CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtSQLite);
    InitGroupwareSQL(DBTypes::dbtSQLite);
  }
  // Only the type and its details go back to the default. The SQL texts stay as the last
  // InitGroupwareSQL call left them, so a test relies on SetUp and not on this reset.
  void TearDown() override {
    CalendarDBType = DBTypes::dbtDefault;
    CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtDefault);
  }
  // Repeats the three dialect steps of SetUp for MySQL. It is called in the middle of a test,
  // after the SQLite expectations, and affects the builder calls that follow it.
  static void UseMySQLDialect() {
    CalendarDBType = DBTypes::dbtMySQL;
    CalendarDBDetails = DBTypes::ProcessDBDetails(DBTypes::dbtMySQL);
    InitGroupwareSQL(DBTypes::dbtMySQL);
  }
};

// ---- Result tables ---------------------------------------------------------

TEST_F(CalendarCoreTest, HeaderIndexAndFieldValues) {
  // The "&" after Fdr_Default closes the last name and does not start a fourth one, hence three
  // fields. Headers are stored in lower case.
  const std::string Table = "FDR_ID&FdrType&Fdr_Default&\r\nabc&C&1&\r\n";
  TResultFields Fields;
  GetResultFields(Table, Fields);
  ASSERT_EQ(Fields.size(), 3u);
  EXPECT_EQ(Fields[0].Header, "fdr_id");
  EXPECT_EQ(Fields[1].Header, "fdrtype");
  EXPECT_EQ(Fields[2].Header, "fdr_default");
  EXPECT_EQ(Fields[2].Index, 2);
  // The lookup ignores case: "FdrType" finds the stored "fdrtype". An unknown name and a line that
  // is too short both give an empty text, so a caller can't tell them from an empty value.
  EXPECT_EQ(GetFieldResult("abc&C&1&", "FdrType", Fields), "C");
  EXPECT_EQ(GetFieldResult("abc&C&1&", "Unknown", Fields), "");
  EXPECT_EQ(GetFieldResult("abc&", "Fdr_Default", Fields), "");  // fewer items

  // A name after an empty name is not indexed; an empty text gives no index.
  GetResultFields("a&&b&\r\n", Fields);
  // The size of 1 also shows that the index is rebuilt on each call: the three entries of the
  // table above are gone.
  ASSERT_EQ(Fields.size(), 1u);
  GetResultFields("", Fields);
  EXPECT_TRUE(Fields.empty());
  std::string Empty;
  EXPECT_FALSE(GetResultFieldsResultLines(Empty, Fields, false));
}

TEST_F(CalendarCoreTest, ValueDecoding) {
  TResultFields Fields;
  // One column is enough here, because each case below is a complete value line once its closing
  // "&" is added.
  GetResultFields("v&\n", Fields);
  const struct {
    const char* Item;
    const char* Expected;
  } Cases[] = {
      {"a%20b%2Bc%26d", "a b+c&d"},  // space, plus and ampersand as written by the database layer
      {"a+b", "a b"},                // a raw plus reads as a space
      {"50%", "50%"},                // no escape after "%"
      {"x%4", "x%4"},                // one hex digit at the end
      {"x%zz", "x%zz"},              // two non-hex characters
      {"%u00E9", "\xC3\xA9"},        // %u and four hex digits: UTF-8 of the code unit
      {"%u20AC", "\xE2\x82\xAC"},
  };
  // Since "&" ends an item, a value can hold that character only as %26, as in the first case.
  for (const auto& C : Cases) EXPECT_EQ(GetFieldResult(std::string(C.Item) + "&", "v", Fields), C.Expected) << C.Item;
}

TEST_F(CalendarCoreTest, ResultLinesAndZeroRecords) {
  // A header without a line end has no lines after it, so removing it leaves an empty text.
  std::string T = "header&";
  GetResultLines(T, true);
  EXPECT_EQ(T, "");
  // The header ends in a bare line feed and the value line has no end at all; the result still
  // closes the line with CR LF.
  T = "a&\nvalue&";
  GetResultLines(T, true);
  EXPECT_EQ(T, "value&\r\n");
  T = "a&\r\nvalue&\r\n";
  GetResultLines(T, true);
  EXPECT_EQ(T, "value&\r\n");

  // A table has no records when nothing follows the line end of its header. "a&b&" has no line
  // end, so it isn't taken for a header alone.
  EXPECT_TRUE(IsZeroRecords(""));
  EXPECT_TRUE(IsZeroRecords("a&b&\n"));
  EXPECT_TRUE(IsZeroRecords("a&b&\r\n"));
  EXPECT_FALSE(IsZeroRecords("a&b&"));
  EXPECT_FALSE(IsZeroRecords("a&b&\r\n1&2&\r\n"));

  TResultFields Fields;
  // The index is built before the header goes. The last argument decides whether the header stays:
  // false leaves only value lines in Table, true leaves the text as it was.
  std::string Table = "ITM_ID&ItmTitle&\r\n5&a%20b&\r\n";
  EXPECT_TRUE(GetResultFieldsResultLines(Table, Fields, false));
  EXPECT_EQ(Table, "5&a%20b&\r\n");
  std::string Keep = "ITM_ID&\r\n5&\r\n";
  EXPECT_TRUE(GetResultFieldsResultLines(Keep, Fields, true));
  EXPECT_EQ(Keep, "ITM_ID&\r\n5&\r\n");
}

TEST_F(CalendarCoreTest, EditingValueLines) {
  TResultFields Fields;
  GetResultFields("a&b&c&\n", Fields);
  std::string Line = "1&2&3&";
  // The new value is encoded before it replaces item 1, so its space and "&" become %20 and %26
  // and the third item keeps its position. A name missing from the index gives false.
  EXPECT_TRUE(SetFieldResult(Line, "B", "x y&z", Fields));
  EXPECT_EQ(Line, "1&x%20y%26z&3&");
  EXPECT_EQ(GetFieldResult(Line, "b", Fields), "x y&z");
  EXPECT_FALSE(SetFieldResult(Line, "d", "q", Fields));

  std::string L = "one&two&three&";
  // Works by position and needs no index; "=" is encoded too, as %3D.
  SetFieldIndexResult(L, 1, "n=2");
  EXPECT_EQ(L, "one&n%3D2&three&");
  SetFieldIndexResult(L, 0, "first");
  EXPECT_EQ(L, "first&n%3D2&three&");
  std::string Short = "x&";
  // Position 5 is past the only item. The line is not padded with empty items but stays as it is.
  SetFieldIndexResult(Short, 5, "y");
  EXPECT_EQ(Short, "x&");
}

// ---- Parameter text --------------------------------------------------------

TEST_F(CalendarCoreTest, ParameterTextRoundTripsAwkwardValues) {
  // Each value holds something that the parameter text or a later layer treats specially:
  // separators, the escape character, line breaks, quotes, multi-byte UTF-8 and outer spaces that
  // must not be trimmed.
  const std::string Values[] = {"a&b", "x=y", "100%", "line1\r\nline2\n", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                "back\\slash 'quote'", " lead and trail "};
  std::string Params;
  for (size_t I = 0; I < std::size(Values); ++I) AddParamItem(Params, "F" + std::to_string(I), Values[I]);
  EXPECT_EQ(Params.find('\r'), std::string::npos);
  EXPECT_EQ(Params.find(' '), std::string::npos);
  TParamList List;
  // The three flags are: clear the list first, accept names with "_", and treat each value as a
  // string. With the last one on, names are not looked up in the schema, which is why the made-up
  // F0 to F6 survive.
  ParseParameters(Params, List, true, false, true);
  ASSERT_EQ(List.size(), std::size(Values));
  for (size_t I = 0; I < std::size(Values); ++I) {
    EXPECT_EQ(List[I].Field, "F" + std::to_string(I));
    EXPECT_EQ(List[I].Value, Values[I]);
    EXPECT_EQ(List[I].FieldType, DBTypes::ftString);
  }
  bool Found = false;
  // Names are matched without regard to case. Found is what separates a missing field from one
  // with an empty value, as the result is "" for both.
  EXPECT_EQ(GetParamField(List, "f2", &Found), "100%");
  EXPECT_TRUE(Found);
  EXPECT_EQ(GetParamField(List, "nope", &Found), "");
  EXPECT_FALSE(Found);
}

TEST_F(CalendarCoreTest, ParseParametersSkipsPieces) {
  TParamList List;
  // Only Title is left: EVN_ID has a "_" while such names are off, "novalue" has no "=", and
  // "=empty" has no name.
  ParseParameters("Title=a%20b&EVN_ID=5&novalue&=empty&", List, true, false, true);
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0].Field, "Title");
  EXPECT_EQ(List[0].Value, "a b");

  // Names with "_" with AllowLine; Reset off appends.
  ParseParameters("EVN_ID=5", List, false, true, true);
  ASSERT_EQ(List.size(), 2u);
  EXPECT_EQ(List[1].Field, "EVN_ID");

  // With field types: unknown columns go, numeric columns are typed, and a
  // negative number is normalised.
  ParseParameters("ItmTitle=T&NoSuchColumn=1&ItmGender=-0007&EvnStartDate=abc&Itm Title=x", List, true, true, false);
  // Five pairs give three entries. NoSuchColumn is in no table and "Itm Title" is no identifier.
  // EvnStartDate is kept with its numeric type although "abc" is no number; ProcessParams later
  // writes such a value as null.
  ASSERT_EQ(List.size(), 3u);
  EXPECT_EQ(List[0].FieldType, DBTypes::ftString);
  EXPECT_EQ(List[1].Field, "ItmGender");
  EXPECT_EQ(List[1].FieldType, DBTypes::ftNumber);
  EXPECT_EQ(List[1].Value, "-7");
  EXPECT_EQ(List[2].FieldType, DBTypes::ftNumber);

  // Without any table definitions every typed field is skipped.
  SQLCreateTable.clear();
  // ItmTitle was accepted in the call before; emptying SQLCreateTable alone makes it disappear, so
  // the types are looked up in the definitions at the time of the call.
  ParseParameters("ItmTitle=T", List, true, true, false);
  EXPECT_TRUE(List.empty());
}

TEST_F(CalendarCoreTest, ListParametersAndDefaultFolder) {
  std::string Params;
  // Pairs each header name with the item of the value line. The values stay encoded (A%20b), so
  // the text can be parsed again as parameters.
  GetListParameters("FDR_ID&FdrType&\r\nA%20b&C&\r\n", Params);
  EXPECT_EQ(Params, "fdr_id=A%20b&fdrtype=C&");
  // With a header and no value line the result is empty, and the text of the previous call does
  // not remain in Params.
  GetListParameters("FDR_ID&FdrType&\r\n", Params);
  EXPECT_EQ(Params, "");

  TResultFields Fields;
  GetResultFields("FDR_ID&FdrType&Fdr_Default&\n", Fields);
  // For type C, "Old" is passed over because its default flag is 0, and "Contacts" wins over
  // "Later" because it comes first.
  const TAnsiStringArray Lines = {"Events&E&1&", "Old&C&0&", "Contacts&C&1&", "Later&C&1&"};
  std::string Folder;
  GetDefaultFolder(Lines, Fields, "C", Folder);
  EXPECT_EQ(Folder, "Contacts");
  // No line has type T, so Folder is emptied and does not keep "Contacts".
  GetDefaultFolder(Lines, Fields, "T", Folder);
  EXPECT_EQ(Folder, "");
}

// ---- SQL text builders -----------------------------------------------------

TEST_F(CalendarCoreTest, FieldTypesComeFromTheSchema) {
  // The lookup takes a column name without its table and ignores case, as itm_editcounter shows.
  EXPECT_EQ(GetFieldTypeArray("ItmTitle"), DBTypes::ftString);
  EXPECT_EQ(GetFieldTypeArray("itm_editcounter"), DBTypes::ftNumber);
  EXPECT_EQ(GetFieldTypeArray("EvnStartTime"), DBTypes::ftNumber);
  EXPECT_EQ(GetFieldTypeArray("OWN_ID"), DBTypes::ftString);
  EXPECT_EQ(GetFieldTypeArray("NoSuchColumn"), DBTypes::ftUnknown);
  // Words of the statement that are not columns, and names that are not
  // plain identifiers, are not columns.
  EXPECT_EQ(GetFieldTypeArray("TABLE"), DBTypes::ftUnknown);
  EXPECT_EQ(GetFieldTypeArray("ItmTitle) VALUES (1"), DBTypes::ftUnknown);

  // Every column name is declared once, every numeric one as "<name> INTEGER".
  std::set<std::string> Names;
  // The text is cut after the first "(" so that the table's own name isn't read as a column. The
  // first word of each remaining line is the column name, except on the PRIMARY and KEY lines.
  for (const std::string& Create : SQLCreateTable) {
    StringUnit::TAnsiStringArray Lines;
    StringUnit::CreateStringArray(Create.substr(Create.find('(') + 1), '\n', Lines, true);
    for (const std::string& Line : Lines) {
      const std::string Name = StringUnit::StrIndex(Line, 0, ' ');
      if (Name == "PRIMARY" || Name == "KEY") continue;
      // The set is shared by the statements of all tables, because GetFieldTypeArray gets no table
      // name: two tables with the same column could not be told apart. Lower case matches its
      // case-blind lookup.
      EXPECT_TRUE(Names.insert(rtl::LowerCase(Name)).second) << Name;
    }
  }
  EXPECT_GT(Names.size(), 150u);
}

TEST_F(CalendarCoreTest, ProcessParamsInsertAndUpdate) {
  // An empty ID asks for an insert; ProcessParams creates the 12-character id and hands it back
  // through this variable.
  std::string ID;
  std::string SQL = ProcessParams("ItmTitle=Dr.&ItmGender=1&ItmClassifyAs=O%27Brien%5C", ID, "ContactItem", "ITM_ID",
                                  "ITMGRP_ID=g1", false, "");
  ASSERT_EQ(ID.size(), 12u);
  // The columns follow the order of the parameters, then the fixed ITMGRP_ID, then the id. Numbers
  // stand without quotes, the quote in O'Brien is doubled, and on SQLite its backslash stays
  // single (the literal here writes it as two).
  EXPECT_EQ(SQL, "Insert Into ContactItem (ItmTitle,ItmGender,ItmClassifyAs,ITMGRP_ID,ITM_ID) VALUES ('Dr.',1,'O''Brien\\','g1','" +
                     ID + "')");

  // An id that is already set turns the same call into an update of that row. "n" is no number, so
  // the numeric ItmGender becomes null, and the last argument is appended to the Where part as it
  // stands.
  std::string Same = "abc";
  SQL = ProcessParams("ItmTitle=x&ItmGender=n", Same, "ContactItem", "ITM_ID", "", false, " And ITMGRP_ID = 'g'");
  EXPECT_EQ(SQL, "Update ContactItem Set ItmTitle='x',ItmGender=null Where ITM_ID = 'abc' And ITMGRP_ID = 'g'");

  // Nothing left to set: no statement.
  EXPECT_EQ(ProcessParams("Unknown=1&ITM_ID=x", Same, "ContactItem", "ITM_ID", "", false, ""), "");

  // On MySQL backslashes are doubled as well, in values and in the id.
  UseMySQLDialect();
  std::string Odd = "a\\'";
  // The value is a backslash and a quote. Each is doubled, which gives four characters between the
  // outer quotes; the id goes through the same quoting.
  SQL = ProcessParams("ItmTitle=%5C%27", Odd, "ContactItem", "ITM_ID", "", false, "");
  EXPECT_EQ(SQL, "Update ContactItem Set ItmTitle='\\\\''' Where ITM_ID = 'a\\\\'''");
}

TEST_F(CalendarCoreTest, SmallBuilders) {
  // The new assignment goes directly behind the first Set, in whatever case that word is written.
  // Only updates are changed: the insert comes back as it was.
  EXPECT_EQ(AddSQLUpdateField("update ContactItem SET a=1 Where x", "b=2"), "update ContactItem SET b=2,a=1 Where x");
  EXPECT_EQ(AddSQLUpdateField("Insert Into T Set a=1", "b=2"), "Insert Into T Set a=1");
  // An empty condition adds nothing, so the result can be appended to a Where part without a
  // check. The flag decides whether the condition gets brackets.
  EXPECT_EQ(FormatWhereItem("", false), "");
  EXPECT_EQ(FormatWhereItem("a=1", false), "And (a=1)");
  EXPECT_EQ(FormatWhereItem("a=1", true), "And a=1");
  EXPECT_EQ(FormatQuotedString("it's"), "'it''s'");
  UseMySQLDialect();
  // MySQL reads a backslash as an escape. Without doubling it, the input a\' would cancel one of
  // the two quotes, the string would end early and " OR 1=1" would become part of the statement.
  EXPECT_EQ(FormatQuotedString("a\\' OR 1=1"), "'a\\\\'' OR 1=1'");
}

TEST_F(CalendarCoreTest, FormatOtherSelect) {
  const std::string SQL = "Select ITM_ID, ItmTitle, %s From ContactItem";
  EXPECT_EQ(FormatOtherSelect("", SQL), "");
  // ItmTitle and ITM_ID are already selected (compared without case) and drop out; the rest is
  // trimmed. The result starts with a comma so that it can follow the existing columns.
  EXPECT_EQ(FormatOtherSelect("itmtitle, ItmSurname ,ITM_ID", SQL), ", ItmSurname");
  EXPECT_EQ(FormatOtherSelect("ItmCompany", "Select ITM_ID\r\nfrom ContactItem"), ", ItmCompany");
  // Only plain column names reach the select list.
  EXPECT_EQ(FormatOtherSelect("ItmCompany,(select 1),x;drop,T.ItmNote", SQL), ", ItmCompany, T.ItmNote");
}

TEST_F(CalendarCoreTest, SQLItemString) {
  // In order: the group id, the owner id, the switch for writing the folder column, and the
  // folder.
  TSQLItemContext Ctx{"g1", "o1", true, "Con tacts\\Sub"};
  // For a new row the result is parameter text, encoded and meant for ProcessParams. The first
  // prefix goes to the GRP_ID and OWN_ID columns, the second to the others.
  EXPECT_EQ(GetSQLItemString(Ctx, "Itm", "ITM", true, 1700000000),
            "ItmGRP_ID=g1&ItmOWN_ID=o1&ITMModifiedOWN_ID=o1&ITM_EditCounter=0&ITM_Created=1700000000&"
            "ITM_Modified=1700000000&ITMFolder=Con%20tacts%5CSub");
  // For an existing row the result is a piece of SQL with quoted values. Group and owner are not
  // written again, and the counter is raised by the database itself, so no earlier value has to be
  // read.
  EXPECT_EQ(GetSQLItemString(Ctx, "Evn", "EVN", false, 5),
            "EVNModifiedOWN_ID='o1',EVN_EditCounter=EVN_EditCounter+1,EVN_Modified=5,EVNFolder='Con tacts\\Sub'");
  Ctx.FolderSession = false;
  EXPECT_EQ(GetSQLItemString(Ctx, "Evn", "EVN", false, 5),
            "EVNModifiedOWN_ID='o1',EVN_EditCounter=EVN_EditCounter+1,EVN_Modified=5");
  // The parameters of a new row parse back into the bookkeeping columns.
  Ctx.FolderSession = true;
  TParamList List;
  ParseParameters(GetSQLItemString(Ctx, "Itm", "ITM", true, 7), List, true, true, false);
  // Seven are the two ids, the modifying owner, the counter, the two times and the folder. Parsing
  // with types would drop a name that the schema lacks, so the count also checks the spelling of
  // the columns.
  EXPECT_EQ(List.size(), 7u);
  EXPECT_EQ(GetParamField(List, "ItmFolder"), "Con tacts\\Sub");
}

TEST_F(CalendarCoreTest, WhereAttributesTagsAndBitTests) {
  TResultAttributes A;
  // Two tags and a bit test, joined by the caller's own Or and And, which have to survive the
  // replacement.
  std::string Where = "{TAG}Work{/TAG} Or {TAG}O'Hara{/TAG} And {BITAND}EvnFlags,4{/BITAND}";
  FormatWhereAttributes("g'1", true, true, Where, "limit=5;position=2;order=EvnTitle desc;use_tzid=1;private_busy=0;x=y",
                        A, true);
  // Each tag becomes its own sub-select through TagLinks, limited to the group. The quotes in the
  // group id and in the tag name are both doubled, and "EvnFlags,4" becomes a test of that one
  // bit.
  EXPECT_EQ(Where,
            "And EVN_ID In (Select TGLITM_ID From TagLinks, Tags Where TGLTAG_ID = TAG_ID And TAGGRP_ID = 'g''1' And "
            "TagName = 'Work') Or EVN_ID In (Select TGLITM_ID From TagLinks, Tags Where TGLTAG_ID = TAG_ID And "
            "TAGGRP_ID = 'g''1' And TagName = 'O''Hara') And (EvnFlags & 4) > 0");
  EXPECT_EQ(A.Limit, 5);
  // The attribute is called "position" in the text but is stored as Index. The unknown x=y is
  // passed over.
  EXPECT_EQ(A.Index, 2);
  EXPECT_EQ(A.Order, "evntitle desc");
  EXPECT_TRUE(A.TZHandling);
  EXPECT_FALSE(A.PrivateBusy);

  // A marker without its closing tag stays; without a group tags stay.
  Where = "{TAG}Open";
  FormatWhereAttributes("g", true, false, Where, "", A, false);
  EXPECT_EQ(Where, "And {TAG}Open");
  Where = "{TAG}x{/TAG}";
  FormatWhereAttributes("g", false, false, Where, "", A, false);
  EXPECT_EQ(Where, "And {TAG}x{/TAG}");
  // A bad ORDER BY text is replaced; parsing stops at an item without name.
  Where.clear();
  // The semicolon ends the order attribute, and limit=9 stands behind the nameless "=3", so it is
  // never read. Limit is 0 and not the 5 of the first call, so values don't carry over.
  FormatWhereAttributes("g", true, false, Where, "order=1;drop table x;=3;limit=9", A, true);
  EXPECT_EQ(A.Order, "1");
  EXPECT_EQ(A.Limit, 0);
  EXPECT_EQ(Where, "");
}

TEST_F(CalendarCoreTest, UnionStatementVetsTheFilter) {
  TResultAttributes A;
  // The "%s" in the class condition is replaced by the column prefix of each table in the union.
  // The callback gets the filter text and extends it, so it has to handle an empty one as well.
  std::string SQL = FormatUnionSQL("g1", "Title = 'x'", "limit=3", "And %sClass <> 'L'", true,
                                   [](std::string& W) { W += W.empty() ? "Folder = 'F'" : " And Folder = 'F'"; }, A);
  EXPECT_NE(SQL.find("Select Count(ITM_ID) As Count_ From"), std::string::npos) << SQL;
  EXPECT_NE(SQL.find("And ItmClass <> 'L'"), std::string::npos);
  EXPECT_NE(SQL.find("And EvnClass <> 'L'"), std::string::npos);
  EXPECT_NE(SQL.find("Where 1 = 1 And Title = 'x' And Folder = 'F'"), std::string::npos) << SQL;
  EXPECT_EQ(A.Limit, 3);
  // A filter with a second statement in it does not reach the SQL. The flag turned off selects
  // rows and not a count, and a null callback is allowed.
  SQL = FormatUnionSQL("g1", "1=1; drop table Event", "", "", false, nullptr, A);
  EXPECT_EQ(SQL.find("drop"), std::string::npos) << SQL;
  EXPECT_NE(SQL.find("Select * From"), std::string::npos);
}

// ---- Ids, rights and dates -------------------------------------------------

TEST_F(CalendarCoreTest, UniqueIDsHaveTheirFormAndDoNotRepeat) {
  // Each thread fills only its own vector, and the vectors are read after the join, so the test
  // needs no lock and the only shared state is inside GetUniqueID.
  std::vector<std::string> Ids[4];
  std::vector<std::thread> Threads;
  for (auto& V : Ids)
    Threads.emplace_back([&V] {
      for (int I = 0; I < 3000; ++I) V.push_back(GetUniqueID());
    });
  for (auto& T : Threads) T.join();
  std::set<std::string> All;
  for (auto& V : Ids)
    for (const std::string& Id : V) {
      ASSERT_EQ(Id.size(), 12u);
      ASSERT_EQ(Id.find_first_not_of("0123456789abcdef"), std::string::npos) << Id;
      All.insert(Id);
    }
  // 4 threads with 3000 ids each: the set has 12000 entries only if no id came up twice, within a
  // thread or between them.
  EXPECT_EQ(All.size(), 12000u);  // more than 4096 in one two-second step

  const std::string S1 = GetNewSessionID(), S2 = GetNewSessionID();
  EXPECT_EQ(S1.size(), 32u);
  EXPECT_EQ(S1.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(S1, S2);
}

TEST_F(CalendarCoreTest, Rights) {
  // Small numbers are presets: 2 gives 510, which is the bits from 2 to 256, 0 gives 96 = 32 + 64,
  // and the unknown 9 gives no right. A value that already has the marker keeps its bits except
  // the lowest: 1 | 8 | 64 becomes 8 | 64.
  EXPECT_EQ(RightsValue(2), RightsBitSetMarker + 510);
  EXPECT_EQ(RightsValue(0), RightsBitSetMarker + 96);
  EXPECT_EQ(RightsValue(9), RightsBitSetMarker);
  EXPECT_EQ(RightsValue(RightsBitSetMarker | 1 | 8 | 64), RightsBitSetMarker | 8 | 64);

  TGroupRights R;
  // Owner comes from the last argument and not from the bits, so an owner with preset 0 still
  // can't write.
  ParseRights(R, 0, true);
  EXPECT_TRUE(R.Owner && R.FolderLookup && R.FolderRead);
  EXPECT_FALSE(R.Write || R.Delete || R.Modify || R.Admin || R.FolderWrite || R.FolderDelete);
  ParseRights(R, 2, false);
  EXPECT_TRUE(R.Write && R.Admin && R.Delete && R.Modify && R.FolderWrite && R.FolderDelete);
  EXPECT_FALSE(R.Owner);
  ResetRights(R);
  // The marker stays after a reset. A plain 0 would be read as the preset that allows folder
  // lookup and reading.
  EXPECT_EQ(R.Value, RightsBitSetMarker);
  EXPECT_FALSE(R.Write);
}

TEST_F(CalendarCoreTest, DatesAndIntervals) {
  const int32_t Day = SystemUnit::GregorianToJD(rtl::EncodeDate(2024, 3, 10));
  double DT = 0;
  JDFullToDateTime(Day, 90, DT);
  EXPECT_DOUBLE_EQ(DT, rtl::EncodeDate(2024, 3, 10) + 90 / 1440.0);
  // Minute -1 means that no time is given, and the result is midnight of that day.
  JDFullToDateTime(Day, -1, DT);
  EXPECT_DOUBLE_EQ(DT, rtl::EncodeDate(2024, 3, 10));
  int32_t D = 0, M = 0;
  DateTimeToJDFull(D, M, rtl::EncodeDate(2024, 3, 10) + rtl::EncodeTime(13, 45, 20, 0));
  EXPECT_EQ(D, Day);
  // 13 * 60 + 45 = 825; the 20 seconds are cut off.
  EXPECT_EQ(M, 825);

  // Minutes become a fraction of a day: 720 / 1440 = 0.5. Values outside 0 to 1439 give 0.
  EXPECT_DOUBLE_EQ(GetTimeValue(720), 0.5);
  EXPECT_EQ(GetTimeValue(1440), 0);
  EXPECT_EQ(GetTimeValue(-1), 0);

  int32_t L, E, LT, ET;
  std::string Zone = "x";
  TIntervalParams P;
  // Day 0 stands for today. Without a fraction the times are -1, and the zone name left in Zone is
  // cleared.
  ParseInterval("0-0", L, E, LT, ET, &Zone, &P, "");
  EXPECT_EQ(L, SystemUnit::GregorianToJD(rtl::Now()));
  EXPECT_EQ(E, L);
  EXPECT_EQ(LT, -1);
  EXPECT_EQ(ET, -1);
  EXPECT_EQ(Zone, "");

  // The fraction of a day is the time: 0.25 * 1440 = 360 and 0.75 * 1440 = 1080. The fourth part,
  // 2, is added to the end day only, and the last part holds named options.
  ParseInterval(std::to_string(Day) + ".25-" + std::to_string(Day) + ".75;;;2;max=7&freebusy=1", L, E, LT, ET,
                nullptr, &P, "");
  EXPECT_EQ(L, Day);
  EXPECT_EQ(E, Day + 2);
  EXPECT_EQ(LT, 360);
  EXPECT_EQ(ET, 1080);
  EXPECT_EQ(P.Max, 7);
  EXPECT_TRUE(P.FreeBusy);
  EXPECT_FALSE(P.UseTZID);
  // A start time without an end time is copied to the end.
  ParseInterval(std::to_string(Day) + ".5-" + std::to_string(Day + 1), L, E, LT, ET, nullptr, nullptr, "");
  EXPECT_EQ(ET, 720);
  // A zone text without a name gives the name "TZID".
  ParseInterval("0-0;;BEGIN%3AVTIMEZONE%0D%0AEND%3AVTIMEZONE", L, E, LT, ET, &Zone, nullptr, "");
  EXPECT_EQ(Zone, "TZID");
}

TEST_F(CalendarCoreTest, EventInInterval) {
  // The arguments are the interval's first and last day with its two times, then the same four
  // values for the event; -1 stands for no time.
  const int32_t Day = 2460000;
  // Date granularity: an all-day event of the day before ending on the
  // interval's first day at minute 0 is outside, at minute 1 inside.
  EXPECT_FALSE(IsEventInterval(Day, Day + 1, -1, -1, Day - 1, Day, -1, 0, "L", ""));
  EXPECT_TRUE(IsEventInterval(Day, Day + 1, -1, -1, Day - 1, Day, -1, 1, "L", ""));
  // The last day belongs to the interval: an event on Day + 1 is inside, one on Day + 2 is not.
  EXPECT_TRUE(IsEventInterval(Day, Day + 1, -1, -1, Day + 1, Day + 1, -1, -1, "L", ""));
  EXPECT_FALSE(IsEventInterval(Day, Day + 1, -1, -1, Day + 2, Day + 2, -1, -1, "L", ""));
  // With times: [start, end) for the start, overlap for earlier events.
  EXPECT_TRUE(IsEventInterval(Day, Day, 600, 720, Day, Day, 600, 610, "L", ""));
  // An event that starts at minute 720, where the interval ends, is outside. Of the two that start
  // before 600, the one ending at 601 overlaps by a minute and the one ending at 600 only touches.
  EXPECT_FALSE(IsEventInterval(Day, Day, 600, 720, Day, Day, 720, 730, "L", ""));
  EXPECT_TRUE(IsEventInterval(Day, Day, 600, 720, Day, Day, 500, 601, "L", ""));
  EXPECT_FALSE(IsEventInterval(Day, Day, 600, 720, Day, Day, 500, 600, "L", ""));
}

TEST_F(CalendarCoreTest, SetReminders) {
  InitReminderObjects();
  // Stores the three values that SetReminders filters by: event, group and folder. The list must
  // exist first, hence the InitReminderObjects call above.
  auto Add = [](const char* Evn, const char* Grp, const char* Folder) {
    auto* R = new TReminderObject;
    R->EVN_ID = Evn;
    R->GRP_ID = Grp;
    R->EvnFolder = Folder;
    ReminderObjects->Add(R);
  };
  auto Ids = [] {
    std::string S;
    for (int I = 0; I < ReminderObjects->Count(); ++I)
      S += static_cast<TReminderObject*>(ReminderObjects->GetObject(I))->EVN_ID + ",";
    return S;
  };
  Add("e1", "g1", "Calendar");
  Add("e2", "g2", "Calendar");
  Add("e3", "g1", "Other");
  Add("e4", "g3", "Calendar");
  // Event, group and folder are filters, and an empty one matches everything. The first argument
  // chooses between updating the matches and removing them; the result tells whether there was a
  // match.
  EXPECT_FALSE(SetReminders(true, "", "nope", "", "x@y"));
  EXPECT_TRUE(SetReminders(true, "", "g1", "", "new@example.com"));
  EXPECT_EQ(Ids(), "e1,e2,e3,e4,");
  // Index 2 is e3, which lies in another folder of g1: with no folder given, the whole group gets
  // the new address.
  EXPECT_EQ(static_cast<TReminderObject*>(ReminderObjects->GetObject(2))->Email, "new@example.com");
  EXPECT_TRUE(SetReminders(false, "", "g1", "", ""));
  EXPECT_EQ(Ids(), "e2,e4,");
  // Both filters have to match, so e2 stays although it is in the same folder.
  EXPECT_TRUE(SetReminders(false, "e4", "", "Calendar", ""));
  EXPECT_EQ(Ids(), "e2,");
  EXPECT_TRUE(SetReminders(false, "", "", "", ""));
  EXPECT_EQ(ReminderObjects->Count(), 0);
  // Also sets the global pointer to null, so InitReminderObjects has to run again before the list
  // is used.
  DoneCalendarCore();
  EXPECT_EQ(ReminderObjects, nullptr);
}

// ---- Vocabulary ------------------------------------------------------------

TEST_F(CalendarCoreTest, PhoneColumnsAndNames) {
  EXPECT_EQ(GetPhoneTypeField("l"), "LctPhnMobile");
  EXPECT_EQ(GetPhoneTypeField("A"), "LctPhnHome1");
  EXPECT_EQ(GetPhoneTypeField("S"), "LctPhnHearing");
  // An unknown letter and an empty code both end up in the column for other numbers, so a caller
  // always gets a column name.
  EXPECT_EQ(GetPhoneTypeField("Z"), "LctPhnOther");
  EXPECT_EQ(GetPhoneTypeField(""), "LctPhnOther");
  EXPECT_EQ(GetSharedAccountTitle("a@b.c"), "~a@b.c");

  // A comma puts the last name first, and a word such as "Dr." behind it becomes the title.
  // Without a comma the last word is the last name, and a single word is only that. Words in
  // between form the middle name, repeated spaces count as one, and an empty name falls back to
  // the alias.
  const struct {
    const char *Name, *Alias, *First, *Last, *Middle, *Title;
  } Cases[] = {
      {"John Paul Smith", "", "John", "Smith", "Paul", ""},
      {"Smith, Dr. John", "", "John", "Smith", "", "Dr."},
      {"Smith", "", "", "Smith", "", ""},
      {"  John    Smith ", "", "John", "Smith", "", ""},
      {"", "jsmith", "", "jsmith", "", ""},
      {"Smith, Dr. John Paul", "", "John", "Smith", "Paul", "Dr."},
  };
  for (const auto& C : Cases) {
    std::string F, L, M, T;
    EXPECT_TRUE(ParseFullName(C.Name, C.Alias, F, L, M, T));
    EXPECT_EQ(F, C.First) << C.Name;
    EXPECT_EQ(L, C.Last) << C.Name;
    EXPECT_EQ(M, C.Middle) << C.Name;
    EXPECT_EQ(T, C.Title) << C.Name;
  }
}

TEST_F(CalendarCoreTest, DefaultFolders) {
  const std::string Table =
      "FDR_ID&FdrType&Fdr_Default&\r\n"
      "Calendar&E&1&\r\n"
      "Work%5CContacts&C&1&\r\n"
      "Shared&C&1&\r\n"
      "Contacts&C&0&\r\n"
      "Tasks%5CSub&T&0&\r\n"
      "Notes%5CA&N&0&\r\n"
      "Top&N&0&\r\n";
  // Covers the choices per type: one flagged folder is taken with its flag, several flagged ones
  // cancel each other, and without a flag only a top-level folder counts. %5C decodes to the
  // backslash that separates sub-folders.
  TDefaultGWFolders F;
  ParseDefaultGWFolders(Table, F);
  EXPECT_EQ(F.Events.Folder, "Calendar");
  EXPECT_TRUE(F.Events.IsDefault);
  EXPECT_EQ(F.Contacts.Folder, "Contacts");  // two defaults: the English name, unflagged
  EXPECT_FALSE(F.Contacts.IsDefault);
  EXPECT_EQ(F.Tasks.Folder, "");  // only a sub-folder
  EXPECT_EQ(F.Notes.Folder, "Top");
  EXPECT_FALSE(F.Notes.IsDefault);
  EXPECT_EQ(F.Files.Folder, "");
}

TEST_F(CalendarCoreTest, NameForAddressBook) {
  auto User = std::make_unique<StructureUnit::TUserSetting>();
  std::memset(static_cast<void*>(User.get()), 0, sizeof(StructureUnit::TUserSetting));
  User->Attribute = StructureUnit::aaGroup;
  User->HABFoldername = "Sales Team";
  User->Name = "sales;Sales Department";
  // The name is taken from the first source that has one: the folder name, then the part of Name
  // behind the semicolon, then Alias. The test removes them one after the other.
  EXPECT_EQ(GetNameForHAB(*User), "Sales Team");
  User->HABFoldername = "";
  EXPECT_EQ(GetNameForHAB(*User), "Sales Department");
  User->Name = "sales";
  User->Alias = "sales@example.com";
  EXPECT_EQ(GetNameForHAB(*User), "sales@example.com");
}

}  // namespace
