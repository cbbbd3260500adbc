// Condition evaluation: AND, OR, NOT and brackets against a table of truth
// cases; every header kind and match operator on a real message; sizes,
// spam values, sender and recipients, time windows, age, owner and folder;
// block lists through dnsmasq; the database condition on SQLite and MariaDB
// through our storage library.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "db/DBInterface.h"
#include "db/DBTypes.h"
#include "db/DBUnit.h"
#include "filters/AntiSpamUnit.h"
#include "filters/ContentFilterUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/tests/SMTPDnsTestPeer.h"
#include "testsupport/MariaDBTestServer.h"
#include "testsupport/ScopedZone.h"

namespace filters_test {
namespace {

namespace fs = std::filesystem;
using namespace ContentFilterUnit;
using namespace StructureUnit;
using SMTPUnit::TSMTPConnection;

std::string Data(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/content/" + Name; }
void WriteFile(const std::string& Path, const std::string& Text) { std::ofstream(Path, std::ios::binary) << Text; }

class Conditions : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    fs::create_directories(CommandUnit::ConfigPath);
    C = SMTPUnit::NewSMTPConnection();
    C->From.Assign("<offers@bulk.test>");
    C->Recipient = "<jane@example.com>;<bob@other.org>;";
    C->Recipients = 2;
    C->RemoteAddress.Assign("203.0.113.66");
    C->DynamicHost = "mx.bulk.test";
    C->FileName.Assign(Data("headers.eml"));
    C->Size = 1000;
    C->BayesianProb = 9876;
    MailServer.AntiSpam.SpamAssassinMaxScore = 1000;
    C->SpamHits = 45;
  }
  void TearDown() override {
    SMTPUnit::ResetData(*C, true, true);
    AccountTest::TearDown();
  }
  bool Header(THeaderType H, TContainType Op, const std::string& Value, uint8_t Flags = 0) {
    TContentFilterCondition Cond;
    Cond.Expression = sreHeader;
    Cond.HeaderType = H;
    Cond.ContainType = Op;
    Cond.Contain = Value;
    Cond.StringAttrib = Flags;
    return CheckContentFilterState(*C, Cond, CFR, -1);
  }
  bool Kind(TContentExpression E, const std::string& Contain, const std::string& Value = {}, int32_t Size = 0,
            bool Smaller = false) {
    TContentFilterCondition Cond;
    Cond.Expression = E;
    Cond.Contain = Contain;
    Cond.Value = Value;
    Cond.MessageSize = Size;
    Cond.MessageSizeSmaller = Smaller;
    return CheckContentFilterState(*C, Cond, CFR, -1);
  }
  std::unique_ptr<TSMTPConnection> C;
  TContentFilterRecord CFR;
};

// ---- AND, OR, NOT and brackets ----------------------------------------------------------

// Database conditions whose SQL text is "<name><T|F|X>": the stand-in
// records the names in the order they are evaluated and answers T or F; X
// raises.
std::string Trace;
bool TraceQuery(std::string_view, const char* SQL, bool) {
  const std::string S(SQL);
  Trace += S.substr(0, 1);
  if (S[1] == 'X') throw std::runtime_error("lost connection");
  return S[1] == 'T';
}

class Combinations : public Conditions {
 protected:
  void SetUp() override {
    Conditions::SetUp();
    SavedInit = DBUnit::DBInitialized;
    SavedQuery = DBUnit::DBProcessQuery;
    DBUnit::DBInitialized = true;
    DBUnit::DBProcessQuery = TraceQuery;
  }
  void TearDown() override {
    DBUnit::DBInitialized = SavedInit;
    DBUnit::DBProcessQuery = SavedQuery;
    Conditions::TearDown();
  }
  bool SavedInit = false;
  DBUnit::TDBProcessQuery SavedQuery = nullptr;
};

/// One condition of a case: "&" or "|", "!" for NOT, "(" and ")" counts,
/// a name letter and T, F or X: "&(!bT)".
TContentFilterCondition Parse(std::string_view S) {
  TContentFilterCondition Cond;
  Cond.Expression = sreDB;
  Cond.Contain = "conn";
  std::size_t I = 0;
  if (I < S.size() && (S[I] == '&' || S[I] == '|')) Cond.OperatorAnd = S[I++] == '&';
  while (I < S.size() && S[I] == '(') ++Cond.BracketsLeft, ++I;
  if (I < S.size() && S[I] == '!') Cond.LogicalNot = true, ++I;
  Cond.Value = std::string(S.substr(I, 2));
  I += 2;
  while (I < S.size() && S[I] == ')') ++Cond.BracketsRight, ++I;
  return Cond;
}

TEST_F(Combinations, TruthTable) {
  struct TCase {
    std::vector<const char*> Conditions;
    bool Result;
    const char* Evaluated;
  } Cases[] = {
      {{}, false, ""},
      {{"aT"}, true, "a"},
      {{"!aT"}, false, "a"},
      {{"aF", "&bT"}, false, "a"},  // B is not evaluated
      {{"aT", "&bT"}, true, "ab"},
      {{"aT", "|bF"}, true, "a"},
      {{"aF", "|bT"}, true, "ab"},
      // Strictly from the left: a OR b AND c is (a OR b) AND c, whether or
      // not the list is cut short.
      {{"aT", "|bT", "&cF"}, false, "ac"},
      {{"aF", "&bT", "|cT"}, true, "ac"},
      {{"aF", "|bT", "&cT", "|dF"}, true, "abc"},
      // (A or B) and (C and D): no short cut once brackets are used.
      {{"aT", "|bF", "&(cF", "&dT)"}, false, "abcd"},
      {{"(aT", "|bF)", "&(cT", "&dT)"}, true, "abcd"},
      {{"aT", "|(bF", "&cF)"}, true, "abc"},
      // A bracket late in the list counts from the first condition on.
      {{"aT", "|bT", "&(cF)"}, false, "abc"},
      // An unmatched ")" ends the bracket text there.
      {{"aT)", "&bF"}, true, "ab"},
      {{"(!aF", "&bT)"}, true, "ab"},
      // A database error is a false condition.
      {{"aX", "|bT"}, true, "ab"},
  };
  for (const TCase& T : Cases) {
    TContentFilterConditions List;
    std::string Name;
    for (const char* S : T.Conditions) {
      List.push_back(Parse(S));
      Name += std::string(S) + " ";
    }
    Trace.clear();
    EXPECT_EQ(CheckContentFilterConditions(*C, List, CFR, "truth"), T.Result) << Name;
    EXPECT_EQ(Trace, T.Evaluated) << Name;
    EXPECT_EQ(CFR.Conditions, &List);
  }
}

// ---- Header kinds and operators ---------------------------------------------------------

TEST_F(Conditions, HeaderKindsAndOperators) {
  WriteFile(CommandUnit::ConfigPath + "words.txt", "lottery\r\nviagra\r\n");
  struct TCase {
    THeaderType H;
    TContainType Op;
    const char* Value;
    uint8_t Flags;
    bool Result;
  } Cases[] = {
      {htSubject, ctContain, "viagra", 0, true},
      {htSubject, ctContain, "Viagra", 1, true},
      {htSubject, ctContain, "viagra", 1, false},
      {htSubject, ctNoContain, "viagra", 0, false},
      {htSubject, ctContain, "via", saWholeWord, false},
      {htSubject, ctContain, "viagra", saWholeWord, true},
      {htSubject, ctStart, "GROßE grüße", 0, true},
      {htSubject, ctNoStart, "grüße", 0, true},
      {htSubject, ctEnd, "OFFER", 0, true},
      {htSubject, ctEnd, "a text much longer than the whole subject of the message", 0, false},
      {htSubject, ctNoEnd, "a text much longer than the whole subject of the message", 0, true},
      {htSubject, ctIs, "große grüße - cheap viagra offer", 0, true},
      {htSubject, ctIsNot, "große grüße", 0, true},
      {htSubject, ctContainList, " lottery; cheap ", 0, true},
      {htSubject, ctNoContainList, "lottery;casino", 0, true},
      {htSubject, ctRegEx, "cheap\\s+viagra", 0, true},
      {htSubject, ctRegEx, "cheap\\s+viagra", saCaseSensitive, false},
      {htSubject, ctNoRegEx, "cheap\\s+viagra", saCaseSensitive, true},
      {htSubject, ctContainFile, "words.txt", 0, true},
      {htSubject, ctNoContainFile, "words.txt", 0, false},
      {htFrom, ctContain, "jörg müller", 0, true},
      {htTo, ctContain, "bob@other.org", saListAny, true},
      {htTo, ctContain, "@", saListAll, true},
      {htTo, ctContain, "example.com", saListAll, false},
      {htTo, ctContain, "jane doe", 0, true},
      {htCc, ctIs, "carol@example.com", 0, true},
      {htReplyTo, ctEnd, "@%%from_domain%%", 0, true},
      {htPriority, ctStart, "1", 0, true},
      {htDate, ctContain, "17 Dec 2026", 0, true},
      {htCustom, ctIs, "X-Flag: yes", 0, true},
      {htCustom, ctIs, "X-Flag:yes", 0, false},  // the first letter of the value is lost
      {htCustom, ctIs, "X-Flag: second", 0, false},
      {htCustom, ctContain, "X-Flag: second", 0, true},
      {htAny, ctContain, "message-id: <20261217.1@bulk.test>", 0, true},
      {htHasCharset, ctIs, "iso-8859-1", 0, true},
      {htSender, ctIs, "offers@bulk.test", 0, true},
      {htSender, ctIsNot, "offers@bulk.test", 0, false},
      {htSender, ctRegEx, "^<offers@[a-z]+\\.test>$", 0, true},
      {htRecipient, ctIs, "jane@example.com", 0, false},  // two recipients
      {htRecipient, ctIs, "jane@example.com", saListAny, true},
      {htRecipient, ctContain, "other.org", 0, true},
      {htBcc, ctContain, "bob@other.org", 0, true},
      {htIP, ctIs, "203.0.113.66", 0, true},
      {htIP, ctStart, "203.0.113.", 0, true},
      {htHostName, ctEnd, ".bulk.test", 0, true},
      {htSMTPAuth, ctIs, "", 0, false},
      {htSMTPAuth, ctIsNot, "", 0, true},
      {htLocalIP, ctIsNot, "", 0, true},
      {htSizeLower, ctIs, "1000", 0, true},
      {htSizeGreater, ctIs, "1000", 0, true},
      {htSizeGreater, ctIs, "1001", 0, false},
      {htScore, ctIs, "-50", 0, true},
      {htScore, ctIs, "-40", 0, false},
      {htScore, ctIs, "45", 0, true},
      {htScore, ctIs, "46", 0, false},
      {htAll, ctIsNot, "", 0, true},
      {htSenderRecipient, ctIs, "1;", 0, true},  // a recipient is local
      {htSenderRecipient, ctIs, "3;", 0, false},
      {htSenderRecipient, ctIs, "0;", 0, false},  // the sender is not local
      {htBody, ctContain, "dear customer", 0, true},
      {htIPSender, ctIs, "", 0, true},
  };
  for (const TCase& T : Cases)
    EXPECT_EQ(Header(T.H, T.Op, T.Value, T.Flags), T.Result)
        << "header " << int(T.H) << " op " << int(T.Op) << " \"" << T.Value << "\" flags " << int(T.Flags);

  // Tags are removed from the tested text with flag 2.
  std::string Html = "buy";
  EXPECT_TRUE(ProcessStringCondition(ctIs, Html, "<p><b>Buy</b></p>", true, saStripTags));
  Html = "buy";
  EXPECT_FALSE(ProcessStringCondition(ctIs, Html, "<p><b>Buy</b></p>", true, 0));
  // Bytes that are not UTF-8 keep their identity without case matching.
  std::string Bytes = "\xFF\xFE";
  EXPECT_FALSE(ProcessStringCondition(ctContain, Bytes, "value \xFE\xFF mark", true, 0));
  Bytes = "\xC4rger";  // Windows-1252 capital A with diaeresis
  EXPECT_TRUE(ProcessStringCondition(ctContain, Bytes, "viel \xE4rger", true, 0));

  // Without a message file: positive operators fail, negative ones hold.
  C->FileName.Assign("");
  EXPECT_FALSE(Header(htSubject, ctContain, "viagra"));
  EXPECT_TRUE(Header(htSubject, ctNoContain, "viagra"));
  // The address being added counts while there is no file yet.
  C->LastRecipient.Assign("<zed@example.com>");
  EXPECT_TRUE(Header(htRecipient, ctEnd, "zed@example.com>"));
  EXPECT_TRUE(Header(htBcc, ctContain, "zed@"));
}

TEST_F(Conditions, MatchingAttachmentsAreStrippedOrRenamed) {
  // The record's walk hands each attachment name over as the tested text.
  const std::string Msg = Root + "att.eml";
  fs::copy_file(Data("attachments.eml"), Msg);
  C->FileName.Assign(Msg);
  THeaderType H = htRenameAttachment;
  TContainType Op = ctEnd;
  EXPECT_FALSE(GetFilterResult(*C, H, Op, "renamed.txt;.exe", "notes.txt", 0, false, -1));
  EXPECT_TRUE(GetFilterResult(*C, H, Op, "renamed_*.txt;.exe", "setup.exe", 0, false, -1));
  std::string Text = accounts_test::ReadAll(C->FileName.Str());
  EXPECT_NE(Text.find("filename=\"renamed_setup.exe.txt\""), std::string::npos) << Text;
  EXPECT_NE(Text.find("TVqQAAMAAAAEAAAA"), std::string::npos) << "a renamed part keeps its content";
  H = htStripAttachment;
  Op = ctIs;
  EXPECT_TRUE(GetFilterResult(*C, H, Op, "notes.txt", "notes.txt", 0, false, -1));
  Text = accounts_test::ReadAll(C->FileName.Str());
  EXPECT_EQ(Text.find("some notes"), std::string::npos) << Text;
  EXPECT_NE(Text.find("See the files."), std::string::npos);
  // No match, no change.
  EXPECT_FALSE(GetFilterResult(*C, H, Op, "other.doc", "See the files.", 0, false, -1));
  EXPECT_EQ(accounts_test::ReadAll(C->FileName.Str()), Text);
}

TEST_F(Conditions, OtherKinds) {
  struct TCase {
    TContentExpression E;
    const char* Contain;
    const char* Value;
    int32_t Size;
    bool Smaller;
    bool Result;
  } Cases[] = {
      {sreMessageSize, "", "", 1000, true, false},
      {sreMessageSize, "", "", 1000, false, false},
      {sreMessageSize, "", "", 1001, true, true},
      {sreMessageSize, "", "", 999, false, true},
      {sreAll, "", "", 0, false, true},
      {sreObsolete, "", "", 0, false, false},
      {sreSpamProb, "", "", 98, false, false},
      {sreSpamProb, "", "", 97, false, true},
      {sreSpamProb, "", "", 99, true, true},
      {sreSpamScore, "", "", 44, false, true},
      {sreSpamScore, "", "", 45, true, false},
      {sreSenderRecipient, "", "", 1, false, true},
      {sreSenderRecipient, "", "", 2, false, true},  // the sender is remote
      {sreSenderRecipient, "", "", 1 | 4 | 8, false, false},  // no account jane
      {sreSenderRecipient, "", "", 1 | 4, false, true},
      {sreOwner, "", "<offers@bulk.test>", 0, false, true},
      {sreOwner, "", "offers@bulk.test", 0, false, false},
      {sreRFC822, "", "", 0, false, false},
      {static_cast<TContentExpression>(15), "", "", 0, false, false},
      {static_cast<TContentExpression>(200), "", "", 0, false, false},
  };
  for (const TCase& T : Cases)
    EXPECT_EQ(Kind(T.E, T.Contain, T.Value, T.Size, T.Smaller), T.Result)
        << "kind " << int(T.E) << " size " << T.Size << (T.Smaller ? " smaller" : "");

  // The sender's account must exist, or be in the list.
  Save("example.com", accounts_test::MakeUser("jane"));
  EXPECT_TRUE(Kind(sreSenderRecipient, "", "", 1 | 4 | 8));
  EXPECT_TRUE(Kind(sreSenderRecipient, "jane@example.com;x@example.com", "", 1 | 4 | 8));
  EXPECT_FALSE(Kind(sreSenderRecipient, "x@example.com", "", 1 | 4 | 8));
  C->From.Assign("<jane@example.com>");
  EXPECT_TRUE(Kind(sreSenderRecipient, "", "", 4 | 8));
  EXPECT_FALSE(Kind(sreSenderRecipient, "", "", 2));
}

rtl::TDateTime FixedNow = 0;
rtl::TDateTime FixedClock() { return FixedNow; }

TEST_F(Conditions, TimeWindowsAndAge) {
  testsupport::ScopedZone Zone("UTC0");
  const auto Saved = rtl::SetClockSource(FixedClock);
  TContentFilterTimeCondition Night{};
  Night.Times = true;
  Night.FromTime = 22.0 / 24;
  Night.ToTime = 6.0 / 24;
  std::string NightText;
  ProcessTimeCondition(NightText, Night, false);
  const double Thursday = rtl::EncodeDate(2026, 12, 17);
  struct {
    double At;
    bool Result;
  } Times[] = {{Thursday + 23.5 / 24, true}, {Thursday + 5.0 / 24, true}, {Thursday + 0.5, false},
               {Thursday + 22.01 / 24, true}, {Thursday + 5.99 / 24, true}, {Thursday + 6.01 / 24, false}};
  for (const auto& T : Times) {
    FixedNow = T.At;
    EXPECT_EQ(Kind(sreTime, NightText), T.Result) << T.At;
    EXPECT_EQ(Header(htTimeCondition, ctIs, NightText), T.Result) << T.At;
  }
  // Office hours on weekdays, within a date range.
  TContentFilterTimeCondition Office{};
  Office.Weekdays = true;
  for (int D = 1; D <= 5; ++D) Office.Days[D] = true;
  Office.Times = true;
  Office.FromTime = 8.0 / 24;
  Office.ToTime = 17.0 / 24;
  Office.Dates = true;
  Office.FromDate = Thursday - 1;
  Office.ToDate = Thursday + 1;
  std::string OfficeText;
  ProcessTimeCondition(OfficeText, Office, false);
  struct {
    double At;
    bool Result;
  } Days[] = {{Thursday + 0.5, true},  {Thursday + 2 + 0.5, false} /* Saturday */, {Thursday + 0.2, false},
              {Thursday + 1 + 0.5, true}, {Thursday - 2 + 0.5, false} /* before the range */};
  for (const auto& T : Days) {
    FixedNow = T.At;
    EXPECT_EQ(Kind(sreTime, OfficeText), T.Result) << T.At;
  }
  // Age: the message's file date plus the days is not later than now.
  FixedNow = Thursday + 0.5;
  C->CHECKPOINT = static_cast<uint32_t>(rtl::DateTimeToFileDate(Thursday - 5 + 0.5));
  EXPECT_TRUE(Kind(sreAge, "", "3"));
  EXPECT_TRUE(Kind(sreAge, "", "5"));
  EXPECT_FALSE(Kind(sreAge, "", "6"));
  rtl::SetClockSource(Saved);
}

TEST_F(Conditions, Folders) {
  MailServer.AntiSpam.SpamIMAPFolder.Assign("Junk");
  C->LastRecipient.Assign("~spam");
  EXPECT_TRUE(Kind(sreFolder, "", "JUNK"));
  C->LastRecipient.Assign("archive");
  EXPECT_TRUE(Kind(sreFolder, "", "Archive"));
  EXPECT_FALSE(Kind(sreFolder, "", "Other"));
  // A full path compares with the folder of the message file.
  const std::string Folder = Root + "mail/x/";
  fs::create_directories(Folder);
  fs::copy_file(Data("headers.eml"), Folder + "1.imap");
  C->FileName.Assign(Folder + "1.imap");
  EXPECT_TRUE(Kind(sreFolder, "", Folder));
  EXPECT_TRUE(Kind(sreFolder, "", Root + "MAIL/X"));
  EXPECT_FALSE(Kind(sreFolder, "", Root + "mail/y/"));
  // An account address, a colon and its folder.
  Save("example.com", accounts_test::MakeUser("jane"));
  TUserSetting Jane;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("jane@example.com", Jane, true));
  const std::string Inbox = AccountUnit::GetAccountFullPath(Jane, "jane@example.com") + "INBOX/";
  fs::create_directories(Inbox);
  fs::copy_file(Data("headers.eml"), Inbox + "2.imap");
  C->FileName.Assign(Inbox + "2.imap");
  EXPECT_TRUE(Kind(sreFolder, "", "jane@example.com:INBOX")) << Inbox;
  EXPECT_FALSE(Kind(sreFolder, "", "jane@example.com:Sent"));
}

// ---- Block lists through dnsmasq --------------------------------------------------------

class BlockLists : public Conditions {
 protected:
  static void SetUpTestSuite() {
    Dns = new smtp_test::TSMTPDnsPeer(
        "local=/zt.test/\n"
        "host-record=2.0.0.127.bl.zt.test,127.0.0.2\n"
        "txt-record=2.0.0.127.txt.zt.test,\"Listed for spam, see zt.test\"\n");
  }
  static void TearDownTestSuite() {
    delete Dns;
    Dns = nullptr;
  }
  void SetUp() override {
    Conditions::SetUp();
    ASSERT_TRUE(Dns->Ok()) << Dns->Log();
    Dns->Publish();
  }
  void TearDown() override {
    smtp_test::TSMTPDnsPeer::Withdraw();
    Conditions::TearDown();
  }
  static smtp_test::TSMTPDnsPeer* Dns;
};
smtp_test::TSMTPDnsPeer* BlockLists::Dns = nullptr;

TEST_F(BlockLists, ListedAndUnlistedAddresses) {
  struct {
    const char* IP;
    const char* Servers;
    const char* Answer;
    bool Result;
  } Cases[] = {
      {"127.0.0.2", "bl.zt.test", "", true},
      {"127.0.0.3", "bl.zt.test", "", false},
      {"127.0.0.2", "txt.zt.test,1", "spam", true},
      {"127.0.0.2", "txt.zt.test,1", "virus", false},
      {"127.0.0.2", "none.zt.test\nbl.zt.test", "", true},
  };
  for (const auto& T : Cases) {
    C->RemoteAddress.Assign(T.IP);
    EXPECT_EQ(Kind(sreRBL, T.Answer, T.Servers), T.Result) << T.IP << " " << T.Servers << " " << T.Answer;
  }
  // The server list of "rbl.dat" when the condition names none.
  WriteFile(CommandUnit::ConfigPath + "rbl.dat", "# lists\r\nbl.zt.test\r\n");
  C->RemoteAddress.Assign("127.0.0.2");
  EXPECT_TRUE(Kind(sreRBL, "", ""));
  EXPECT_TRUE(Header(htRBL, ctIs, "bl.zt.test;"));
  EXPECT_FALSE(Header(htRBL, ctIsNot, "bl.zt.test;"));
  C->RemoteAddress.Assign("127.0.0.3");
  EXPECT_FALSE(Kind(sreRBL, "", ""));
  // Without a client address the state is left as it was.
  C->RemoteAddress.Assign("");
  bool State = true;
  CheckRBL(*C, "bl.zt.test", "", State);
  EXPECT_TRUE(State);
}

// ---- The database condition through the storage library ----------------------------------

class Database : public Conditions {
 protected:
  void SetUp() override {
    Conditions::SetUp();
    fs::copy_file(ZANDREL_DB_SO, Root + "db.so", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(CommandUnit::DBInit(true));
  }
  void TearDown() override {
    DBUnit::DoneDBUnit();
    Conditions::TearDown();
  }
  /// Runs the statements on Conn with a query of the test's own.
  static void Exec(const std::string& Conn, const std::vector<std::string>& SQL) {
    auto Q = DBInterface::TDBQueryCache::GetQueryWithoutCache("", Conn);
    ASSERT_NE(Q, nullptr) << Conn;
    for (const std::string& S : SQL) {
      Q->SetSQL(S);
      try {
        Q->ExecSQL(false, false);
      } catch (...) {
        if (S.rfind("DROP", 0) != 0) ADD_FAILURE() << S;
      }
    }
    DBInterface::TDBQueryCache::CloseQueryWithoutCache(Q);
  }
};

TEST_F(Database, QueriesOnSQLiteAndMariaDB) {
  std::vector<std::string> Targets = {Root + "filters.db;;;;;3"};
  bool SkipOnly = false;
  const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
  if (Why.empty()) {
    using testsupport::Env;
    Targets.push_back(Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
                      Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + Env("ZANDREL_TEST_MYSQL_HOST") + ":" +
                      Env("ZANDREL_TEST_MYSQL_PORT") + ";;2");
  } else if (!SkipOnly) {
    ADD_FAILURE() << Why;
  }
  const std::string Query = "SELECT 1 FROM cf_blocked WHERE sender = '%%sender%%'";
  for (const std::string& Conn : Targets) {
    Exec(Conn, {"DROP TABLE cf_blocked", "CREATE TABLE cf_blocked (sender varchar(200))",
                "INSERT INTO cf_blocked VALUES ('<o''brien\\\\x@bulk.test>')"});
    C->From.Assign("<offers@bulk.test>");
    EXPECT_FALSE(Kind(sreDB, Conn, Query)) << Conn;
    // A sender with a quote and a backslash is found as the literal text.
    C->From.Assign(Conn.ends_with(";3") ? "<o'brien\\\\x@bulk.test>" : "<o'brien\\x@bulk.test>");
    EXPECT_TRUE(Kind(sreDB, Conn, Query)) << Conn;
    // A sender made to change the statement stays a value.
    C->From.Assign("<x' OR '1'='1@bulk.test>");
    EXPECT_FALSE(Kind(sreDB, Conn, Query)) << Conn;
    C->From.Assign("<x\\' OR 1=1 -- @bulk.test>");
    EXPECT_FALSE(Kind(sreDB, Conn, Query)) << Conn;
    EXPECT_FALSE(Kind(sreDB, Conn, "SELECT * FROM no_such_table")) << Conn;
    // A statement: true when it ran.
    EXPECT_TRUE(ProcessDBQuery(*C, Conn, "DELETE FROM cf_blocked", false)) << Conn;
    C->From.Assign("<o'brien\\x@bulk.test>");
    EXPECT_FALSE(Kind(sreDB, Conn, Query)) << Conn;
    Exec(Conn, {"DROP TABLE cf_blocked"});
  }
  // A query on an SQLite file that does not exist makes none.
  EXPECT_FALSE(Kind(sreDB, Root + "nofile.db;;;;;3", "SELECT 1"));
  EXPECT_FALSE(fs::exists(Root + "nofile.db"));
}

TEST_F(Conditions, DatabaseWithoutStorageLibrary) {
  DBUnit::DoneDBUnit();
  CommandUnit::InstallPath = Root;  // no db.so there
  EXPECT_FALSE(Kind(sreDB, Root + "x.db;;;;;3", "SELECT 1"));
}

}  // namespace
}  // namespace filters_test
