// Antispam decisions: the mode of accounts, domains and the access group;
// each recipient's action for scores around every threshold (and for the
// scores spamassassin gives its GTUBE message and a plain message); the
// spam-reason text bit by bit; the spam tag in front of the subject.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "filters/AntiSpamUnit.h"
#include "platform/rtl/Process.h"
#include "smtp/SMTPUnitRecord.h"
#include "testsupport/Files.h"

namespace filters_test {
namespace {

namespace fs = std::filesystem;
using namespace AntiSpamUnit;
using accounts_test::MakeUser;
using SMTPUnit::TSMTPConnection;
using StructureUnit::MailServer;

std::string TestData(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/" + Name; }

class AntiSpamTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    SetDomains({"example.com", "other.org", "quiet.net"});
    auto On = Domain();
    On.Administrator.AS_ = true;
    WriteDomain("example.com", On);
    auto Fwd = Domain();
    Fwd.Administrator.AS_ = true;
    Fwd.Administrator.UnknownUsersForward = StructureUnit::uutForward;
    Fwd.Administrator.UnknownUsersForwardTo.Assign(" catch ;second");
    WriteDomain("other.org", Fwd);
    auto Off = Domain();
    Off.Administrator.AS_ = false;
    WriteDomain("quiet.net", Off);
    DomainUnit::LoadDomainTables();

    Save("example.com", MakeUser("ann;anna.berg"));
    auto OptOut = MakeUser("optout");
    OptOut.Properties.ServicesAccess = 0x20;
    Save("example.com", OptOut);
    auto Other = MakeUser("chat");
    Other.Properties.ServicesAccess = 0x80;  // another service's opt-out
    Save("example.com", Other);
    Save("example.com", MakeUser("team", "", StructureUnit::aaMailingList));
    auto QuietList = MakeUser("news", "", StructureUnit::aaMailingList);
    QuietList.ServicesAccess = 0x20;
    Save("example.com", QuietList);
    auto Catch = MakeUser("catch");
    Catch.Properties.ServicesAccess = 0x20;
    Save("other.org", Catch);
    Save("quiet.net", MakeUser("dora;d.ray"));
    Save("quiet.net", MakeUser("eve"));

    // The access group: a group account with its member file.
    auto G = MakeUser("asgroup", "", StructureUnit::aaGroup);
    G.MailingListFile.Assign("asgroup.txt");
    Save("example.com", G);
    std::ofstream(CommandUnit::ConfigPath + "asgroup.txt", std::ios::binary)
        << "dora@quiet.net\r\noptout@example.com\r\ncatch@other.org\r\n";
  }
  bool Mode(std::string Addr) { return CheckASUserMode(Addr, nullptr, true); }
};

TEST_F(AntiSpamTest, ModePerAccountDomainAndGroup) {
  struct TCase {
    const char* Addr;
    bool On;
  } Cases[] = {
      {"ann@example.com", true},      // user of a domain with antispam on
      {"Anna.Berg@EXAMPLE.com", true},  // an alias, any case
      {"optout@example.com", false},  // the account opts out
      {"chat@example.com", true},     // another service's bit is not antispam's
      {"team@example.com", true},     // a list follows its own access field
      {"news@example.com", false},
      {"nobody@example.com", true},   // no account: on unless non-users bypass
      {"catch@other.org", false},
      {"nobody@other.org", false},    // unknown user forwarded to catch: catch's mode
      {"dora@quiet.net", false},      // domain with antispam off
      {"x@remote.test", true},        // no such domain: standard outgoing rules
  };
  for (const TCase& C : Cases) EXPECT_EQ(Mode(C.Addr), C.On) << C.Addr;

  MailServer.AntiSpam.SpamBypassNonUsers = true;
  EXPECT_FALSE(Mode("nobody@example.com"));
  EXPECT_TRUE(Mode("ann@example.com"));
  MailServer.Mailinglist_Antispam_Disable = true;
  EXPECT_FALSE(Mode("team@example.com"));
  EXPECT_TRUE(Mode("ann@example.com")) << "users are not lists";
  MailServer.AntiSpam.SpamOutgoingRules = StructureUnit::osrIgnore;
  EXPECT_FALSE(Mode("x@remote.test"));

  // Members of the access group always get antispam, by their account's
  // main address (an alias, or the forward target of an unknown user).
  MailServer.ASAccessGroup.Assign("[asgroup@example.com]");
  struct TGroupCase {
    const char* Addr;
    bool On;
  } GroupCases[] = {
      {"dora@quiet.net", true},     {"D.Ray@quiet.net", true}, {"eve@quiet.net", false},
      {"optout@example.com", true}, {"nobody@other.org", true}, {"news@example.com", false},
  };
  for (const TGroupCase& C : GroupCases) EXPECT_EQ(Mode(C.Addr), C.On) << C.Addr;

  // A given account record is the account: no search.
  MailServer.ASAccessGroup.Assign("");
  auto U = MakeUser("someone");
  std::string A = "someone@example.com";
  EXPECT_TRUE(CheckASUserMode(A, &U, false));
  U.Properties.ServicesAccess = 0x20;
  EXPECT_FALSE(CheckASUserMode(A, &U, false));
  std::string Ann = "ann@example.com";
  EXPECT_FALSE(CheckASUserMode(Ann, nullptr, false)) << "not searched: an address without an account";
}

TEST_F(AntiSpamTest, ModeOfTheRecordsRecipients) {
  auto C = SMTPUnit::NewSMTPConnection();
  C->Recipient = "dora@quiet.net;optout@example.com;ann@example.com";
  C->Recipients = 3;
  EXPECT_TRUE(CheckASMode(*C, nullptr, true, false)) << "one recipient is enough";
  C->Recipient = "dora@quiet.net;optout@example.com";
  C->Recipients = 2;
  EXPECT_FALSE(CheckASMode(*C, nullptr, true, false));
  C->Recipient = "dora@quiet.net;ann@example.com";
  C->CurrentRecipient = 1;
  EXPECT_TRUE(CheckASMode(*C, nullptr, false, false));
  C->CurrentRecipient = 0;
  EXPECT_FALSE(CheckASMode(*C, nullptr, false, false));
  C->LastRecipient.Assign("ann@example.com");
  EXPECT_TRUE(CheckASMode(*C, nullptr, false, true));
  auto U = MakeUser("dora");
  U.Properties.ServicesAccess = 0x20;
  C->CurrentRecipient = 1;
  EXPECT_FALSE(CheckASMode(*C, &U, false, false)) << "the account given decides";
}

TEST(NormalizeSpamHits, Bounds) {
  const int32_t Saved = MailServer.AntiSpam.SpamAssassinMaxScore;
  MailServer.AntiSpam.SpamAssassinMaxScore = 2000;
  EXPECT_EQ(NormalizeSpamHits(-5), 0);
  EXPECT_EQ(NormalizeSpamHits(0), 0);
  EXPECT_EQ(NormalizeSpamHits(1999), 1999);
  EXPECT_EQ(NormalizeSpamHits(2000), 2000);
  EXPECT_EQ(NormalizeSpamHits(100000), 2000);
  MailServer.AntiSpam.SpamAssassinMaxScore = Saved;
}

/// A record of six recipients whose locality, access and challenge
/// recipient are set beforehand (the look-ups that would fill them are the
/// delivery engine's): 0 a local user with every access, 1 a local user
/// without antispam, 2 without quarantine, 3 without a challenge
/// recipient, 4 a remote address, 5 an address in a distributed domain.
class ScoreActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Saved = std::make_unique<StructureUnit::TMailServer>(MailServer);
    auto& AS = MailServer.AntiSpam;
    AS.SpamAssassinMaxScore = 100000;
    AS.SpamAssassinDelete = true;
    AS.DeleteScore = 10;
    AS.SpamAssassinScore = true;
    AS.SpamAssassinScoreValue = 5;
    AS.SpamAssassinQuarantine = true;
    AS.QuarantineScore = 8;
    AS.SpamChallenge = true;
    AS.SpamRefuse = 0;
    AS.SpamOutgoingRules = StructureUnit::osrStandard;
    MailServer.SpamBypassDistributedDomainDisabled = false;
  }
  void TearDown() override { MailServer = *Saved; }

  std::unique_ptr<TSMTPConnection> Record(int32_t SpamHits) {
    auto C = SMTPUnit::NewSMTPConnection();
    C->Recipient = "ann@example.com;optout@example.com;noqa@example.com;nocr@example.com;bob@remote.test;"
                   "carl@dist.net";
    C->Recipients = 6;
    C->From.Assign("sender@remote.test");
    C->SpamHits = SpamHits;
    struct TRcpt {
      int Locality, AS, QA;
      const char* Challenge;
      int Distributed;
    } R[] = {{1, 2, 2, "ann@example.com", 0}, {1, 1, 2, "optout@example.com", 0}, {1, 2, 1, "", 0},
             {1, 2, 2, "", 0},                {3, 2, 2, "bob@remote.test", 0},  {3, 2, 2, "carl@dist.net", 1}};
    for (int I = 0; I < 6; ++I) {
      SMTPUnit::SetSMTPAttribute(*C, I, SMTPUnit::saLocality, int64_t{R[I].Locality});
      SMTPUnit::SetSMTPAttribute(*C, I, SMTPUnit::saASSupport, int64_t{R[I].AS});
      SMTPUnit::SetSMTPAttribute(*C, I, SMTPUnit::saQASupport, int64_t{R[I].QA});
      SMTPUnit::SetSMTPAttribute(*C, I, SMTPUnit::saChallengeRecipient, std::string_view(R[I].Challenge));
      SMTPUnit::SetSMTPAttribute(*C, I, SMTPUnit::saDistributivity, int64_t{R[I].Distributed});
    }
    return C;
  }

  /// Each recipient as action letter (A accept, D delete, S spam, Q
  /// quarantine, R reject), "*" when marked as spam, and "/" with the
  /// bypass letters when any; blanks between recipients.
  static std::string Actions(TSMTPConnection& C) {
    std::string Out;
    for (int I = 0; I < int{C.Recipients}; ++I) {
      if (I) Out += ' ';
      Out += "ADSQR"[C.GetRecipientSpamAction(I)];
      if (C.GetRecipientIsSpam(I)) Out += '*';
      const uint16_t Bypass = C.GetRecipientSpamBypass(I);
      if (Bypass) {
        Out += '/' + GetValueList(Bypass, 2);
        EXPECT_TRUE(C.GetRecipientSpamReason(I) & 0x0200) << "a bypass comes with its reason bit";
      }
    }
    return Out;
  }

  std::unique_ptr<StructureUnit::TMailServer> Saved;
};

TEST_F(ScoreActionTest, ActionsAroundEveryThreshold) {
  struct TCase {
    int32_t Hits;
    const char* Expected;
  } Cases[] = {
      {-500, "A A/M A A A A/O"},
      {0, "A A/M A A A A/O"},
      {499, "A A/M A A A A/O"},
      {500, "S* A/M S* S* S* A/O"},  // a threshold equal to the score is reached
      {501, "S* A/M S* S* S* A/O"},
      {799, "S* A/M S* S* S* A/O"},
      {800, "Q* A/M S*/J S*/X Q* A/O"},
      {999, "Q* A/M S*/J S*/X Q* A/O"},
      {1000, "D* A/M D* D* D* A/O"},
      {1200, "D* A/M D* D* D* A/O"},
      {999999, "D* A/M D* D* D* A/O"},  // limited to the maximum, still above
  };
  for (const TCase& T : Cases) {
    auto C = Record(T.Hits);
    SetScoreAction(*C, false, true);
    EXPECT_EQ(Actions(*C), T.Expected) << "score " << T.Hits;
  }

  // Refusing: the delete action becomes a reject action.
  MailServer.AntiSpam.SpamRefuse = 1;
  auto Refused = Record(1200);
  SetScoreAction(*Refused, false, true);
  EXPECT_EQ(Actions(*Refused), "R* A/M R* R* R* A/O");
  MailServer.AntiSpam.SpamRefuse = 0;

  // Quarantine below the spam mark: quarantined only below it.
  MailServer.AntiSpam.QuarantineScore = 4;
  struct TCase2 {
    int32_t Hits;
    const char* Expected;
  } Low[] = {{399, "A A/M A A A A/O"}, {400, "Q A/M A/J A/X Q A/O"}, {600, "S* A/M S* S* S* A/O"}};
  for (const TCase2& T : Low) {
    auto C = Record(T.Hits);
    SetScoreAction(*C, false, true);
    EXPECT_EQ(Actions(*C), T.Expected) << "quarantine at 4, score " << T.Hits;
  }
  MailServer.AntiSpam.QuarantineScore = 8;

  // Without challenge-response no one is quarantined.
  MailServer.AntiSpam.SpamChallenge = false;
  auto NoChallenge = Record(900);
  SetScoreAction(*NoChallenge, false, true);
  EXPECT_EQ(Actions(*NoChallenge), "S* A/M S* S* S* A/O");
  MailServer.AntiSpam.SpamChallenge = true;

  // Spam rules that ignore remote recipients; distributed domains scored.
  MailServer.AntiSpam.SpamOutgoingRules = StructureUnit::osrIgnore;
  MailServer.SpamBypassDistributedDomainDisabled = true;
  auto Ignored = Record(1200);
  SetScoreAction(*Ignored, false, true);
  EXPECT_EQ(Actions(*Ignored), "D* A/M D* D* A/O A/O");
  MailServer.AntiSpam.SpamOutgoingRules = StructureUnit::osrStandard;
  auto Scored = Record(1200);
  SetScoreAction(*Scored, false, true);
  EXPECT_EQ(Actions(*Scored), "D* A/M D* D* D* D*");
}

TEST_F(ScoreActionTest, WhitelistedMarkedAndLocalSenders) {
  // Whitelisted: accepted; already marked trash or spam: left alone unless
  // asked to ignore all but whitelisting; without accepting nothing else changes.
  auto C = Record(600);
  C->SetRecipientWhitelisted(0, true);
  C->SetRecipientSetSpamAction(2, 0x0040, 0);
  C->SetRecipientDeleteAction(3, 0x0040, 0);
  SetScoreAction(*C, false, false);
  EXPECT_EQ(Actions(*C), "A A/M S* D S* A/O");
  EXPECT_EQ(C->GetRecipientSpamReason(0), 0);
  auto Again = Record(100);
  Again->SetRecipientSetSpamAction(2, 0x0040, 0);
  SetScoreAction(*Again, true, true);
  EXPECT_EQ(Actions(*Again), "A A/M A A A A/O");
  auto Kept = Record(100);
  Kept->SetRecipientSetSpamAction(2, 0x0040, 0);
  SetScoreAction(*Kept, false, false);
  EXPECT_EQ(Actions(*Kept), "A A/M S* A A A/O") << "no accept action: the earlier action stays";

  // A local sender: quarantine by the local-domains setting.
  struct TCase {
    int32_t Setting;
    const char* From;
    const char* Expected;
  } Cases[] = {
      {0, "me@example.com", "S*/Z A/M S*/J S*/Z S*/Z A/O"},
      {1, "me@example.com", "Q* A/M S*/J S*/X Q* A/O"},
      {2, "me@example.com", "S*/Z A/M S*/J S*/Z Q* A/O"},  // across domains only
      {2, "me@remote.test", "Q* A/M S*/J S*/X S*/Z A/O"},
  };
  for (const TCase& T : Cases) {
    MailServer.AntiSpam.SpamChallengeLocalDomains = T.Setting;
    auto L = Record(900);
    L->IsLocalUser = true;
    L->From.Assign(T.From);
    SetScoreAction(*L, false, true);
    EXPECT_EQ(Actions(*L), T.Expected) << T.Setting << " " << T.From;
  }
  auto Remote = Record(0);
  Remote->IsLocalUser = false;
  MailServer.AntiSpam.SpamChallengeLocalDomains = 0;
  EXPECT_TRUE(CheckQuarantineLocalUsers(*Remote, 0));
}

/// Runs spamassassin (local tests only, no Bayes, no learning, its
/// preferences under Home) on File; the score of its X-Spam-Status header.
double SpamAssassinScore(const std::string& File, const std::string& Home) {
  const std::string Out = Home + "sa-out.txt";
  int Fd = ::open(Out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  rtl::TSpawnOptions Options;
  Options.StdOutFd = Fd;
  Options.NullStdIn = true;
  int Err = 0;
  const int Pid = rtl::SpawnProcess({"env", "HOME=" + Home, "spamassassin", "-L", "-x", "--cf=use_bayes 0",
                                     "--cf=bayes_auto_learn 0", File},
                                    Options, Err);
  rtl::CloseFd(Fd);
  uint32_t Code = 255;
  EXPECT_GT(Pid, 0) << "spamassassin cannot be started (scripts/install-deps.sh installs it)";
  if (Pid > 0) {
    EXPECT_EQ(rtl::WaitForProcess(Pid, 120000, Code), 1) << "spamassassin did not end";
  }
  const std::string Text = testsupport::ReadFileBytes(Out);
  std::smatch M;
  if (!std::regex_search(Text, M, std::regex("X-Spam-Status: (Yes|No), score=(-?[0-9.]+)"))) {
    ADD_FAILURE() << "no X-Spam-Status from spamassassin (exit " << Code << "):\n" << Text.substr(0, 2000);
    return std::nan("");
  }
  return std::stod(M[2].str());
}

TEST_F(ScoreActionTest, SpamAssassinScoresDriveTheActions) {
  char Tmpl[] = "/tmp/filters_sa_XXXXXX";
  const std::string Home = std::string(::mkdtemp(Tmpl)) + "/";
  const double Gtube = SpamAssassinScore(TestData("gtube.eml"), Home);
  const double Plain = SpamAssassinScore(TestData("plain.eml"), Home);
  fs::remove_all(Home);
  EXPECT_GE(Gtube, 1000.0);
  EXPECT_LT(Plain, 5.0);
  ASSERT_FALSE(std::isnan(Gtube) || std::isnan(Plain));

  MailServer.AntiSpam.DeleteScore = 20;
  struct TCase {
    double Score;
    const char* Expected;
    const char* Reason;
  } Cases[] = {{Gtube, "D* A/M D* D* D* A/O", "SpamAssassin=1000.00"},
               {Plain, "A A/M A A A A/O", nullptr}};
  for (const TCase& T : Cases) {
    const int32_t Hits = static_cast<int32_t>(std::lround(T.Score * 100));
    auto C = Record(Hits);
    C->SAScore = Hits;
    SetScoreAction(*C, false, true);
    EXPECT_EQ(Actions(*C), T.Expected) << T.Score;
    if (T.Reason) {
      EXPECT_EQ(GetSpamReason(0x0001, C.get(), 0, -1), T.Reason);
    }
  }
}

TEST(SpamReason, BitByBit) {
  auto C = SMTPUnit::NewSMTPConnection();
  C->Recipient = "ann@example.com;bob@example.com";
  C->Recipients = 2;
  C->SAScore = 512;
  C->BayesianProb = 9876;
  C->SpamBody = 0x0001 | 0x0010 | 0x0200 | 0x0800;
  C->MatchingFilter.Assign("No links");
  SMTPUnit::SetSMTPAttribute(*C, 0, SMTPUnit::saMatchingRule, std::string_view("block-list"));
  struct TCase {
    uint16_t Bit;
    const char* WithRecord;
    const char* Bare;
  } Cases[] = {
      {0x0001, "SpamAssassin=5.12", "SpamAssassin"}, {0x0002, "Bayes=98.76%", "Bayes"},
      {0x0004, "Body=PB", "Body"},                   {0x0008, "Charset=F", "Charset"},
      {0x4000, "Live=Y", "Live"},                    {0x0010, "StaticFilter", "StaticFilter"},
      {0x0020, "ContentFilter=No links", "ContentFilter"}, {0x0040, "AntiSpam", "AntiSpam"},
      {0x0080, "Rules=block-list", "Rules"},         {0x0100, "AntiVirus", "AntiVirus"},
      {0x8000, "Dedupe", "Dedupe"},                  {0x0400, "Hash", "Hash"},
      {0x0800, "Quarantine", "Quarantine"},          {0x1000, "Sender", "Sender"},
      {0x0200, "Bypass=OM", "Bypass"},               {0x2000, "Blacklist", "Blacklist"},
  };
  for (const TCase& T : Cases) {
    EXPECT_EQ(GetSpamReason(T.Bit, C.get(), 0x0008 | 0x0080, 0), T.WithRecord) << std::hex << T.Bit;
    EXPECT_EQ(GetSpamReason(T.Bit, nullptr, 0x0008 | 0x0080, 0), T.Bare) << std::hex << T.Bit;
  }
  EXPECT_EQ(GetSpamReason(0x0003, C.get(), 0, 0), "SpamAssassin=5.12,Bayes=98.76%");
  EXPECT_EQ(GetSpamReason(0, C.get(), 0, 0), "");
  // The message's rule: recipients that differ have none; an empty filter name.
  EXPECT_EQ(GetSpamReason(0x0080, C.get(), 0, -1), "Rules");
  EXPECT_EQ(GetSpamReason(0x0080, C.get(), 0, 1), "Rules");
  C->MatchingFilter.Assign("");
  EXPECT_EQ(GetSpamReason(0x0020, C.get(), 0, 0), "ContentFilter");

  // "Other" comes after Bayes and ends with a colon.
  C->OtherScore = 250;
  EXPECT_EQ(GetSpamReason(0x0001 | 0x0004 | 0x0200, C.get(), 0x0001, 0),
            "SpamAssassin=5.12,Other=2.50:Body=PB,Bypass=L");
  EXPECT_EQ(GetSpamReason(0, C.get(), 0, 0), "Other=2.50");
  EXPECT_EQ(GetSpamReason(0x0040, nullptr, 0, 0), "AntiSpam") << "no record, no Other";

  // The whole table in its order, cut at 255 characters.
  C->OtherScore = 0;
  EXPECT_EQ(GetSpamReason(0xFFFF, C.get(), 0xFFFF, 0),
            "SpamAssassin=5.12,Bayes=98.76%,Body=PB,Charset=F,Live=Y,StaticFilter,ContentFilter,AntiSpam,"
            "Rules=block-list,AntiVirus,Dedupe,Hash,Quarantine,Sender,Bypass=LWTQOSBMJGKUHRZX,Blacklist");
  SMTPUnit::SetSMTPAttribute(*C, 0, SMTPUnit::saMatchingRule, std::string(300, 'r'));
  EXPECT_EQ(GetSpamReason(0xFFFF, C.get(), 0xFFFF, 0).size(), 255u);
}

TEST(SpamReason, LetterLists) {
  EXPECT_EQ(GetValueList(0xFFFFFFFF, 0), "PENBRSFK");
  EXPECT_EQ(GetValueList(0x0008, 0), "") << "0x0008 has no body letter";
  EXPECT_EQ(GetValueList(0xFFFFFFFF, 1), "FM");
  EXPECT_EQ(GetValueList(0x0400, 1), "M");
  EXPECT_EQ(GetValueList(0xFFFF, 2), "LWTQOSBMJGKUHRZX");
  EXPECT_EQ(GetValueList(0x0800 | 0x1000, 3), "Y");
  EXPECT_EQ(GetValueList(0x1000, 3), "H");
  EXPECT_EQ(GetValueList(0, 3), "N");
}

class SubjectTagTest : public accounts_test::AccountTest {
 protected:
  std::string Message(const std::string& Name, const std::string& Headers) {
    const std::string Path = Root + Name;
    testsupport::WriteFileBytes(Path, Headers + "\r\nBody line\r\n");
    return Path;
  }
  static std::string Subject(const std::string& File) {
    bool Found = false;
    std::string S = MimeUnit::GetFileHeaderExtStringFull(File, "Subject: ", Found);
    return Found ? S : "(none)";
  }
  std::string Tagged(const std::string& File, bool Delete = false) {
    auto C = SMTPUnit::NewSMTPConnection();
    C->FileName.Assign(File);
    std::string NewFile;
    ProcessSubjectChange(*C, NewFile, Delete);
    EXPECT_EQ(C->FileName.Str(), File) << "the record keeps its file";
    if (!NewFile.empty()) Made.push_back(NewFile);
    return NewFile;
  }
  // The tagged copies go to the server's temporary folder (the system's
  // here), not under Root: they are removed with the test.
  ~SubjectTagTest() override {
    std::error_code EC;
    for (const std::string& F : Made) fs::remove(F, EC);
  }
  std::vector<std::string> Made;
};

TEST_F(SubjectTagTest, TagInFrontOfTheSubject) {
  const std::string M = Message("m.eml", "From: a@example.com\r\nSubject: Cheap offer\r\nTo: b@example.com\r\n");
  EXPECT_EQ(Tagged(M), "") << "setting off: no copy";
  MailServer.AntiSpam.AddSpamSubject = true;
  MailServer.AntiSpam.AddSpamSubjectString.Assign("[SPAM] ");

  const std::string Once = Tagged(M);
  ASSERT_FALSE(Once.empty());
  ASSERT_NE(Once, M);
  EXPECT_EQ(Subject(Once), "[SPAM] Cheap offer");
  EXPECT_EQ(Subject(M), "Cheap offer") << "the original is kept";
  const std::string Body = testsupport::ReadFileBytes(Once);
  EXPECT_NE(Body.find("\r\n\r\nBody line\r\n"), std::string::npos);

  const std::string Twice = Tagged(Once);
  EXPECT_EQ(Subject(Twice), "[SPAM] Cheap offer") << "never tagged twice";

  // A tag above ASCII becomes an encoded word; a missing subject is added.
  MailServer.AntiSpam.AddSpamSubjectString.Assign("[Spam \xC3\xBC]");
  const std::string Word = Tagged(M);
  EXPECT_EQ(Subject(Word), "=?utf-8?Q?[Spam_=C3=BC]?= Cheap offer");
  EXPECT_EQ(MimeUnit::DecodeMIMELine(Subject(Word)).substr(0, 9), "[Spam \xC3\xBC]");
  const std::string Bare = Message("bare.eml", "From: a@example.com\r\nTo: b@example.com\r\n");
  EXPECT_EQ(Subject(Tagged(Bare)), "=?utf-8?Q?[Spam_=C3=BC]?=");

  // With Delete the message tagged replaces the old file.
  const std::string Del = Tagged(Once, true);
  EXPECT_FALSE(fs::exists(Once));
  EXPECT_TRUE(fs::exists(Del));
}

}  // namespace
}  // namespace filters_test
