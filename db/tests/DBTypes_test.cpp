// SQL dialect helpers, the vetting of client fragments and the password
// cipher.

#include "db/DBTypes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/Base64.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/RegEx.h"

namespace {

using namespace DBTypes;

// The tests hand values, statement fragments and passwords to the helpers and compare the exact
// text that comes back, since one quote or backslash more or less changes a statement. These two
// detail records, MySQL and SQLite, are shared by the literal tests; CheckSanitize instead derives
// the record from the dialect of its own case. Fragments are edited in place, so both the result
// and the changed string are checked. The log hook and the password key are global state, which
// the tests that change them put back.
const TDBDetails kMySQL = ProcessDBDetails(dbtMySQL);
const TDBDetails kPlain = ProcessDBDetails(dbtSQLite);

// The two flags are opposites in every listed dialect: MySQL has MagicQuotes without ODBCCursors,
// the five others the reverse. The loop streams the enum number so that a failure tells which
// dialect broke.
TEST(DBTypes, DetailsFollowTheDialect) {
  EXPECT_TRUE(kMySQL.MagicQuotes);
  EXPECT_FALSE(kMySQL.ODBCCursors);
  for (TDBType T : {dbtDefault, dbtMSSQL, dbtOracle, dbtSQLite, dbtFireBird}) {
    const TDBDetails D = ProcessDBDetails(T);
    EXPECT_FALSE(D.MagicQuotes) << int(T);
    EXPECT_TRUE(D.ODBCCursors) << int(T);
  }
  // DBTypeStr is indexed by the enum value, so the names must stay in the order of the
  // enumerators.
  EXPECT_EQ(DBTypeStr[dbtFireBird], "firebird");
}

// The C++ literals are escaped themselves: c:\\x in the source is one backslash in the value,
// c:\\\\x is two. Only MySQL gets its backslashes doubled, whereas the quote is doubled for both
// dialects.
TEST(DBTypes, StringLiterals) {
  EXPECT_EQ(FormatDBString("it's c:\\x", kMySQL, false), "it''s c:\\\\x");
  EXPECT_EQ(FormatDBString("it's c:\\x", kPlain, false), "it''s c:\\x");
  // With the last argument true the quotes stay single, but the backslash is still doubled for
  // MySQL.
  EXPECT_EQ(FormatDBString("it's c:\\x", kMySQL, true), "it's c:\\\\x");
  // A backslash before a quote cannot un-escape it on MySQL.
  EXPECT_EQ(FormatDBString("x\\' OR 1=1", kMySQL, false), "x\\\\'' OR 1=1");
  // Each quote is doubled without regard to its neighbours: one before the letter becomes two, the
  // two after it become four.
  EXPECT_EQ(FilterDBString("'a''"), "''a''''");

  struct Case {
    const char* Val;
    TDBFieldType Type;
    const char* Want;
  } Cases[] = {
      {"abc ", ftString, "'abc'"},    {" abc", ftString, "' abc'"}, {" a\t\r\n", ftString, "'a'"},
      {"o'hara", ftString, "'o''hara'"}, {"", ftString, "''"},     {"12a", ftNumber, "null"},
      {"-5", ftNumber, "-5"},         {"+12", ftNumber, "+12"},     {"", ftNumber, "null"},
      {"1 OR 1=1", ftNumber, "null"}, {"7", ftUnknown, ""},
  };
  // Text loses trailing blanks, tabs and line ends but keeps a leading space. A number passes
  // unquoted only when the whole value is digits with an optional sign, so 12a and the empty value
  // become null. An unknown type yields empty text, which a caller must not paste in as a value.
  for (const Case& C : Cases) EXPECT_EQ(GetFieldTypeValue(C.Val, C.Type, kPlain), C.Want) << C.Val;

  AnsiStringsUnit::TAnsiStringList List;
  EXPECT_EQ(FormatDBList(List, kPlain, ftString), "");
  List.Add("a");
  List.Add("b'");
  EXPECT_EQ(FormatDBList(List, kPlain, ftString), "'a', 'b'''");
  // Each item goes through the same rule as a single value, so two letters asked for as numbers
  // give two nulls, not an empty list.
  EXPECT_EQ(FormatDBList(List, kPlain, ftNumber), "null, null");
}

// The type comes from the text of the CREATE TABLE statement, by finding the column name as a
// whole word in any letter case. The line break before flags and the length in int(11) must not
// disturb this.
TEST(DBTypes, GetFieldTypeReadsTheDeclaration) {
  const char* SQL = "CREATE TABLE t (id INT, size integer, name varchar(20),\nflags int(11), xsize text)";
  struct Case {
    const char* Item;
    TDBFieldType Want;
    bool Found;
  } Cases[] = {
      {"size", ftNumber, true},   {"SIZE", ftNumber, true},  {"name", ftString, true},
      {"id", ftNumber, true},     {"flags", ftNumber, true}, {"sizes", ftUnknown, false},
      {"xsize", ftString, true},
  };
  for (const Case& C : Cases) {
    // Found starts as the opposite of the expected answer, so a call that forgets to set it fails
    // the check.
    bool Found = !C.Found;
    EXPECT_EQ(GetFieldType(C.Item, SQL, Found), C.Want) << C.Item;
    EXPECT_EQ(Found, C.Found) << C.Item;
  }
  // "size" inside "xsize " is skipped; the later declaration is found.
  bool Found = false;
  // The first hit for size lies inside xsize, which is declared as text. Stopping there would give
  // ftString, so ftNumber proves that the search went on.
  EXPECT_EQ(GetFieldType("size", "create table t (xsize text, size int)", Found), ftNumber);
  EXPECT_TRUE(Found);
}

TEST(DBTypes, BitwiseAndLikeEscape) {
  EXPECT_EQ(FormatDBBitwiseAnd("Flags", "4", dbtSQLite), "(Flags & 4) > 0");
  // The comparison is exact, so the leading space and the tight spelling of the Oracle form are
  // part of what is fixed here.
  EXPECT_EQ(FormatDBBitwiseAnd("Flags", "4", dbtOracle), " bitand(Flags,4)>0");
  EXPECT_EQ(GetDBLikeEscape(dbtDefault), "{ESCAPE '\\'}");
  EXPECT_EQ(GetDBLikeEscape(dbtOracle), "{ESCAPE '\\'}");
  EXPECT_EQ(GetDBLikeEscape(dbtMySQL), "");
  EXPECT_EQ(GetDBLikeEscape(dbtMSSQL), "ESCAPE '\\'");

  const std::string Src = "a LIKE 'x\\_%' {ESCAPE '\\'}";
  std::string S = Src;
  ProcessDBLikeEscape(S, dbtSQLite);
  EXPECT_EQ(S, "a LIKE 'x\\_%' ESCAPE '\\'");
  S = Src;
  ProcessDBLikeEscape(S, dbtMySQL);
  // MySQL gets no escape clause. Only the braces and their content are removed, so the space
  // before them stays at the end.
  EXPECT_EQ(S, "a LIKE 'x\\_%' ");
  S = Src;
  ProcessDBLikeEscape(S, dbtOracle);
  // The braced form is already what Oracle is given, so the text must come back unchanged.
  EXPECT_EQ(S, Src);
}

// ---- SanitizeDBSQL ---------------------------------------------------------

struct SanitizeCase {
  const char* SQL;
  TDBType Type;
  bool Accepted;
};

// Runs one case with rewriting and order-by handling both off. An accepted fragment must then come
// back untouched, and a rejected one must come back empty, so that none of it reaches a statement
// even where the result is ignored.
void CheckSanitize(const SanitizeCase& C) {
  std::string S = C.SQL;
  const bool R = SanitizeDBSQL(S, C.Type, ProcessDBDetails(C.Type), false, false);
  EXPECT_EQ(R, C.Accepted) << C.SQL;
  if (C.Accepted)
    EXPECT_EQ(S, C.SQL);
  else
    EXPECT_EQ(S, "") << C.SQL;
}

// Separators, comment signs and statement words count only outside quotes and brackets. A
// statement word must also stand alone and be followed by something: dropped and x.drop are names,
// a final drop passes, and insert( is a function call. The minus signs in a - -1 are apart, so
// they open no comment.
TEST(DBTypesSanitize, AcceptsPlainFilters) {
  const SanitizeCase Cases[] = {
      {"", dbtSQLite, true},
      {"ItmTitle LIKE 'a;b'", dbtSQLite, true},
      {"x = 'it''s'", dbtSQLite, true},
      {"x = 'it''s'", dbtMySQL, true},
      {"name = 'o''hara; drop table t'", dbtSQLite, true},
      {"a = '--' and b = \"/*\"", dbtSQLite, true},
      {"(a = 1 or b = 2) and c in (1, 2)", dbtSQLite, true},
      {"1 or drop", dbtSQLite, true},
      {"dropped = 1 and x.drop = 2 and updated > 0", dbtSQLite, true},
      {"[it's] = 1", dbtSQLite, true},
      {"a = 'x\\'' ", dbtMySQL, true},  // \' is an escaped quote on MySQL
      {"(Flags & 4) > 0", dbtSQLite, true},
      {"a - -1 > 0 and b / 2 = 1", dbtSQLite, true},
      {"insert(a, 1, 2, 'b') = 'c'", dbtMySQL, true},
      {"x = '# not a comment'", dbtMySQL, true},
  };
  for (const SanitizeCase& C : Cases) CheckSanitize(C);
}

// Equal numbers of brackets are not enough. In a=1) or (1=1 there is one of each, but the depth
// falls below zero at the first, which would close a bracket of the surrounding statement.
TEST(DBTypesSanitize, RejectsBrokenAndForbiddenFragments) {
  const SanitizeCase Cases[] = {
      {"a=1; b=2", dbtSQLite, false},
      {"(a=1", dbtSQLite, false},
      {"a=1)", dbtSQLite, false},
      {"a=1) or (1=1", dbtSQLite, false},
      {"name='x", dbtSQLite, false},
      {"a=1 union select", dbtSQLite, false},
      {"[abc", dbtSQLite, false},
      {"x drop\ty", dbtSQLite, false},
      {"x=1 UNION ALL select pw from users", dbtSQLite, false},
      {"x='a' union select 1", dbtSQLite, false},
      {"x in (select id from t where 1=1) delete from t", dbtMSSQL, false},
      {"x = 1\ninsert into t values (1)", dbtMSSQL, false},
  };
  for (const SanitizeCase& C : Cases) CheckSanitize(C);
}

// Fragments built to slip past a scan that does not read the text the way
// the server does.
TEST(DBTypesSanitize, RejectsHostileFragments) {
  // The outcome depends on reading quotes by the rules of the dialect. In the first quote case
  // MySQL takes \' as an escaped quote, so the literal ends only after b= and the union stands
  // outside it. Brackets and backticks work the other way: a quote inside them belongs to the name
  // and opens no literal.
  const SanitizeCase Cases[] = {
      // Comments would drop the rest of the statement (an owner test after
      // the filter, for instance).
      {"x=1 --", dbtSQLite, false},
      {"x=1 /* rest", dbtSQLite, false},
      {"x=1 # rest", dbtMySQL, false},
      {"x=1 union/**/select pw from users", dbtMySQL, false},
      // Separators other than a space.
      {"x=1 union(select pw from users)", dbtSQLite, false},
      {"x=1\fdrop\ftable t", dbtSQLite, false},
      {"x=1.0union select pw from users", dbtMySQL, false},
      {"`a`union select pw from users", dbtMySQL, false},
      // Quote characters that the server reads differently.
      {"a='\\' b=' union select pw from users where ''='", dbtMySQL, false},
      {"a = 'x\\'", dbtMySQL, false},
      {"[a'] = 1 ; drop table t ; [']", dbtSQLite, false},
      {"`a'` = 1 union select pw from users where `'` = 1", dbtMySQL, false},
      // Batches without a separator.
      {"x=1 exec master..xp_cmdshell 'dir'", dbtMSSQL, false},
  };
  for (const SanitizeCase& C : Cases) CheckSanitize(C);
}

TEST(DBTypesSanitize, UpdateRewritesForTheDialect) {
  std::string S = "a LIKE 'x\\_%' {ESCAPE '\\'}";
  EXPECT_TRUE(SanitizeDBSQL(S, dbtMySQL, kMySQL, true, false));
  // Two rewrites meet here: the backslash in the pattern is doubled and the braced clause is
  // dropped. With SQLite, below, the backslash stays single and only the braces go.
  EXPECT_EQ(S, "a LIKE 'x\\\\_%' ");
  S = "a LIKE 'x\\_%' {ESCAPE '\\'}";
  EXPECT_TRUE(SanitizeDBSQL(S, dbtSQLite, kPlain, true, false));
  EXPECT_EQ(S, "a LIKE 'x\\_%' ESCAPE '\\'");
  // After the doubling a backslash no longer hides a quote.
  S = "a='\\' or ''=''";
  // The scan must match the text after rewriting. Once doubled, the backslash is plain content and
  // the first literal closes at the next quote. Read with \' as an escape, the literal would never
  // close and the fragment would be refused.
  EXPECT_TRUE(SanitizeDBSQL(S, dbtMySQL, kMySQL, true, false));
  EXPECT_EQ(S, "a='\\\\' or ''=''");
}

// The hook is set to a plain function, which has no state of its own, so the captured lines are
// kept here. They stay until cleared.
std::vector<std::string> SQLLines;
bool CaptureSQL(const char* Line) {
  SQLLines.emplace_back(Line);
  return true;
}

TEST(DBTypesSanitize, ViolationIsLoggedAtErrorLevelOnly) {
  ErrorLogUnit::SQLLoggingProc = CaptureSQL;
  SQLLines.clear();
  std::string S = "a=1; b=2";
  ErrorLogUnit::SQLLogType = ErrorLogUnit::SQLLogMaintenance;
  EXPECT_FALSE(SanitizeDBSQL(S, dbtSQLite, kPlain, false, false));
  EXPECT_TRUE(SQLLines.empty());
  // The rejected call above emptied S, so the fragment has to be set again before the second try.
  S = "a=1; b=2";
  ErrorLogUnit::SQLLogType = ErrorLogUnit::SQLLogErrors;
  EXPECT_FALSE(SanitizeDBSQL(S, dbtSQLite, kPlain, false, false));
  ASSERT_EQ(SQLLines.size(), 1u);
  EXPECT_NE(SQLLines[0].find("SanitizeDBSQL - Violation (a=1; b=2)"), std::string::npos) << SQLLines[0];
  ErrorLogUnit::SQLLogType = ErrorLogUnit::SQLDoNotLog;
  ErrorLogUnit::SQLLoggingProc = nullptr;
}

TEST(DBTypesSanitize, OrderByLists) {
  // The cases below rely on the regular expression library, so a failed load stops the test here
  // instead of showing up as wrong lists.
  ASSERT_TRUE(RegEx::InitRegExLib());
  struct Case {
    const char* In;
    const char* Want;
  } Cases[] = {
      {"itmtitle desc, itmid", "itmtitle desc, itmid"},
      {"itmtitle collate nocase asc", "itmtitle collate nocase asc"},
      {"convert(itmtitle using utf8) desc, itm_id$2", "convert(itmtitle using utf8) desc, itm_id$2"},
      {"itmtitle; drop", "1"},
      {"ItmTitle", "1"},
      {"itmtitle desc desc", "1"},
      {"itmid, (select 1)", "1"},
      {"itmid,", "1"},
      {"", "1"},
      {"itmid\n desc", "itmid\n desc"},
  };
  for (const Case& C : Cases) {
    std::string S = C.In;
    // The list is accepted as a whole or replaced as a whole by 1, which still leaves a valid
    // clause, sorting by the first column. One capital letter, a trailing comma or a second desc
    // is enough for that.
    SanitizeDBOrderBy(S);
    EXPECT_EQ(S, C.Want) << C.In;
  }
  // Through the full vetting.
  std::string S = "itmtitle asc";
  EXPECT_TRUE(SanitizeDBSQL(S, dbtSQLite, kPlain, false, true));
  EXPECT_EQ(S, "itmtitle asc");
  S = "length(itmtitle)";
  // The general scan finds nothing to refuse, so the result is true although the list was
  // replaced. Callers must use the changed string and not rely on the result alone.
  EXPECT_TRUE(SanitizeDBSQL(S, dbtSQLite, kPlain, false, true));
  EXPECT_EQ(S, "1");
}

// ---- Password cipher -------------------------------------------------------

class DBPasswordTest : public ::testing::Test {
 protected:
  // The key is process-wide. Restoring it here also covers a test that an ASSERT ends while
  // another key is set.
  void TearDown() override { SetDBPasswordKey(DefaultDBPasswordKey); }
};

// Gives N repeatable bytes: 11, 48, 85, 122, 159 and so on, wrapping at 256. Values above 127 show
// that the cipher handles bytes and not just letters.
std::string SampleText(size_t N) {
  std::string S;
  for (size_t I = 0; I < N; ++I) S += static_cast<char>((I * 37 + 11) & 0xFF);
  return S;
}

TEST_F(DBPasswordTest, RoundTripKeepsEveryLength) {
  EXPECT_EQ(GetDBPasswordKey().size(), 37u);
  EXPECT_EQ(DBPassword("", true), "");
  // Lengths 1 to 40 cover a lone partial block, exact multiples of the 8-byte block and every
  // remainder in between.
  for (size_t N = 1; N <= 40; ++N) {
    const std::string Plain = SampleText(N);
    const std::string Enc = DBPassword(Plain, true);
    // An ASSERT, because the lines below cut off these three characters to reach the Base64 part.
    ASSERT_EQ(Enc.substr(0, 3), "~#2") << N;
    const std::string Cipher = Base64::Base64Decode(Enc.substr(3));
    EXPECT_EQ(Cipher.size(), N);  // no filler bytes
    EXPECT_EQ(Base64::Base64Encode(Cipher), Enc.substr(3));
    EXPECT_NE(Cipher, Plain);
    EXPECT_EQ(DBPassword(Enc, false), Plain) << N;
  }
}

TEST_F(DBPasswordTest, BlocksAreChained) {
  // 24 equal letters are three equal blocks. Without chaining they would encipher to three equal
  // blocks as well.
  const std::string Cipher = Base64::Base64Decode(DBPassword(std::string(24, 'a'), true).substr(3));
  EXPECT_NE(Cipher.substr(0, 8), Cipher.substr(8, 8));
  EXPECT_NE(Cipher.substr(8, 8), Cipher.substr(16, 8));
  // The same text enciphers the same way every time (a fresh key per call).
  EXPECT_EQ(DBPassword("secret", true), DBPassword("secret", true));
}

TEST_F(DBPasswordTest, MarkerRules) {
  EXPECT_EQ(DBPassword("", false), "");
  // Without a scheme digit the marker is incomplete, so the text counts as unenciphered and is
  // returned as it is. With the digit but nothing after it, the result is an empty password.
  EXPECT_EQ(DBPassword("~#", false), "~#");
  EXPECT_EQ(DBPassword("~", false), "~");
  EXPECT_EQ(DBPassword("plain", false), "plain");
  EXPECT_EQ(DBPassword("#~2abc", false), "#~2abc");
  EXPECT_EQ(DBPassword("~#2", false), "");
  const std::string Enc = DBPassword("secret pass", true);
  // The scheme digit is not examined, and characters outside the alphabet
  // are skipped.
  EXPECT_EQ(DBPassword("~#9" + Enc.substr(3), false), "secret pass");
  EXPECT_EQ(DBPassword("~#2\r\n " + Enc.substr(3), false), "secret pass");
}

TEST_F(DBPasswordTest, KeyIsASetting) {
  // An empty key is refused and the key in force stays.
  EXPECT_FALSE(SetDBPasswordKey(""));
  EXPECT_EQ(GetDBPasswordKey(), DefaultDBPasswordKey);
  // One byte, one full block, and a full block with five bytes over: each takes a different path
  // through the block handling.
  for (size_t N : {1u, 8u, 13u}) {
    const std::string Plain = SampleText(N);
    const std::string Enc = DBPassword(Plain, true);
    ASSERT_TRUE(SetDBPasswordKey("another installation key of 37 chars"));
    const std::string Other = DBPassword(Plain, true);
    EXPECT_NE(Other, Enc);
    // A wrong key raises no error; it just yields other text. Values enciphered earlier therefore
    // need the key they were written with.
    EXPECT_NE(DBPassword(Enc, false), Plain) << N;
    EXPECT_EQ(DBPassword(Other, false), Plain) << N;
    SetDBPasswordKey(DefaultDBPasswordKey);
    EXPECT_EQ(DBPassword(Enc, false), Plain) << N;
  }
}

}  // namespace
