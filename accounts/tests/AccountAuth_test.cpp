// Authentication and login checks.
#include <cmath>

#include "Components/Lib/FileUnit.h"
#include "accounts/AccountUnitUserAccess.h"
#include "accounts/tests/AccountTestFixture.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"

namespace accounts_test {
namespace {

using namespace AccountUnit;

// Drives authentication and the later access checks against accounts and domains set up for each
// test. The first fixture saves two accounts in two domains and sends logins through one helper,
// which keeps the found record and can hand back the domain for inspection. The second fixture
// works on an unsaved account and compares the maintenance log before and after a check, so both
// the answer and the logged reason can be asserted. Server settings are changed in the middle of
// several tests, so the order of the statements there matters.
class AuthTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    TUserSetting Joe = MakeUser("joe;joseph", "Secret1");
    // The login name differs from both aliases, so a test can tell a match by login name from a
    // match by address.
    Joe.MailBox.Assign("joe.login");
    JoeIndex = Save("example.com", Joe);
    Save("other.org", MakeUser("ann", "AnnPass"));
  }
  // For challenge mechanisms Pass carries the client's response and Hash the server's challenge;
  // for plain logins Hash stays empty. EmailLogin chooses between lookup by address and lookup by
  // login name first. The fixed client address at the end is what the log test looks for.
  bool Auth(TAuthenticationType Mech, std::string_view Login, std::string_view Pass, std::string_view Hash = {},
            std::string* DomainOut = nullptr, bool EmailLogin = false) {
    std::string D;
    // Cleared before the call, so data from an earlier successful login cannot satisfy the
    // assertions on this one.
    Found = TUserSetting{};
    const bool R = AuthenticateUser(Mech, Login, Pass, Hash, Found, D, {}, true, EmailLogin, true, nullptr, -1,
                                    "192.0.2.7");
    if (DomainOut) *DomainOut = D;
    return R;
  }
  // Looks at the raw bytes instead of chosen fields, so any piece of an account left in the record
  // after a refusal is noticed, including fields added to the structure later.
  bool FoundIsZero() const {
    const auto* P = reinterpret_cast<const unsigned char*>(&Found);
    for (size_t i = 0; i < sizeof Found; ++i)
      if (P[i]) return false;
    return true;
  }
  TUserSetting Found{};
  int32_t JoeIndex = -1;
};

TEST_F(AuthTest, PlainPasswordsByAddressAndByLoginName) {
  struct TCase {
    const char* Login;
    const char* Pass;
    bool EmailLogin;
    bool Ok;
    const char* Domain;
  } Cases[] = {
      {"joe@example.com", "Secret1", false, true, "example.com"},     // fall-back by address
      {"JOSEPH@example.com", "Secret1", true, true, "example.com"},   // address login, alias, case
      {"joe", "Secret1", true, true, "example.com"},                   // address login, primary domain
      {"Joe.Login", "Secret1", false, true, "example.com"},            // login name, any case
      {" joe.login ", "Secret1", false, true, "example.com"},
      {"ann@other.org", "AnnPass", true, true, "other.org"},
      {"ann", "AnnPass", false, true, "other.org"},                    // second pass over all domains
      {"joe@example.com", "secret1", false, false, ""},                // passwords are case-sensitive
      {"joe@example.com", "", false, false, ""},
      {"joe.login", "wrong", false, false, ""},
      {"nobody@example.com", "Secret1", true, false, ""},
      {"joe@unknown.net", "Secret1", true, false, ""},
      {"", "", false, false, ""},
  };
  // One fixture serves all rows, so a row must not depend on the outcome of the row before it.
  // Only accepted rows compare the domain; refused rows check the record instead.
  for (const auto& C : Cases) {
    SCOPED_TRACE(std::string(C.Login) + " / " + C.Pass);
    std::string D;
    EXPECT_EQ(Auth(gmPASS, C.Login, C.Pass, {}, &D, C.EmailLogin), C.Ok);
    if (C.Ok) {
      EXPECT_EQ(D, C.Domain);
      // TrueDomainIndex counts from one while the lookup counts from zero, so a domain at index 0
      // is stored as 1.
      EXPECT_EQ(int32_t{Found.TrueDomainIndex}, DomainUnit::MailServerGetDomainIndex(C.Domain, false) + 1);
      EXPECT_FALSE(Found.Password.Empty());
    } else {
      // A refusal must not hand account data to the caller, even when the account exists and only
      // the password was wrong.
      EXPECT_TRUE(FoundIsZero());
    }
  }
}

TEST_F(AuthTest, LoginNameCleanUpAndConversion) {
  TUserSetting Spaced = MakeUser("mary", "MaryPw");
  Spaced.MailBox.Assign("mary_ann");
  Save("example.com", Spaced);
  // Case is ignored and the space stands for an underscore, so "Mary Ann" reaches the login name
  // "mary_ann".
  EXPECT_TRUE(Auth(gmPASS, "Mary Ann", "MaryPw"));
  EXPECT_FALSE(Auth(gmPASS, "mary%example.com", "MaryPw"));
  // The same login is refused before this switch and accepted after it, which ties the conversion
  // of "%" to the setting.
  MailServer.Config.EventLog.ConvertAuth = 1;
  EXPECT_TRUE(Auth(gmPASS, "mary%example.com", "MaryPw"));
  // "%", "&" and "/" each become "@", but only in a name that has no "@" yet. That is why "a&b/c"
  // gives two of them and "a@b%c" keeps its "%".
  EXPECT_EQ(ConvertAUTH("a%b"), "a@b");
  EXPECT_EQ(ConvertAUTH("a&b/c"), "a@b@c");
  EXPECT_EQ(ConvertAUTH("a@b%c"), "a@b%c");
}

// The wrong responses differ from the right ones in one respect each: the letter case of the
// password, another password, or another challenge.
TEST_F(AuthTest, ChallengeResponseMechanisms) {
  const std::string Challenge = "<1896.697170952@postoffice.reston.mci.net>";
  struct TCase {
    const char* Name;
    TAuthenticationType Mech;
    std::string Right, Wrong;
  } Cases[] = {
      {"MD5", gmMD5, StrMD5Hex(Challenge + "Secret1"), StrMD5Hex(Challenge + "secret1")},
      {"SHA1", gmSHA1, SHA1Hex(Challenge + "Secret1"), SHA1Hex(Challenge + "Secret2")},
      {"CRAM-MD5", gmCRAMMD5, CramMD5("Secret1", Challenge), CramMD5("Secret1", Challenge + "x")},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_TRUE(Auth(C.Mech, "joe@example.com", C.Right, Challenge, nullptr, true));
    EXPECT_EQ(Found.Password.Str(), "Secret1");
    // Also goes through the login name instead of the address, so both lookups are covered for
    // each mechanism.
    EXPECT_TRUE(Auth(C.Mech, "joe.login", rtl::UpperCase(C.Right), Challenge));  // hex in any case
    EXPECT_FALSE(Auth(C.Mech, "joe@example.com", C.Wrong, Challenge, nullptr, true));
    // The response is valid for joe, so the refusal can only come from the unknown account.
    EXPECT_FALSE(Auth(C.Mech, "nobody@example.com", C.Right, Challenge, nullptr, true));
    EXPECT_EQ(GetStringAuthMethod(rtl::LowerCase(C.Name)), C.Mech);
  }
  // The published CRAM-MD5 example.
  EXPECT_EQ(CramMD5("tanstaaftanstaaf", Challenge), "b913a602c7eda7a495b4e6e7334d3890");
  // The responses in the table are made with the project's own hash functions, and an error shared
  // by both sides would go unnoticed there. Fixed known results such as this one rule that out.
  EXPECT_EQ(StrMD5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(GetStringAuthMethod("PLAIN"), gmPASS);
  EXPECT_EQ(GetStringAuthMethod("SYNCML-MD5"), gmSYNCMLMD5);
  EXPECT_EQ(GetStringAuthMethod("DIGEST-MD5"), gmDIGESTMD5);
  // Unknown and empty names fall back to the plain mechanism instead of reporting an error, so a
  // caller cannot detect an unsupported name from the result.
  EXPECT_EQ(GetStringAuthMethod("kerberos"), gmPASS);
  EXPECT_EQ(GetStringAuthMethod(""), gmPASS);
  // Mechanisms whose schemes are not available accept nothing.
  EXPECT_FALSE(Auth(gmOTP, "joe@example.com", "x", "seed 5", nullptr, true));
  // Internal accounts need no secret, but must exist.
  std::string D;
  // The empty password is accepted and the alias "joseph" is resolved like an ordinary address, so
  // this mechanism must never be selected from client input.
  EXPECT_TRUE(Auth(gm_Internal_Account, "joseph@example.com", "", {}, &D));
  EXPECT_EQ(D, "example.com");
  EXPECT_FALSE(Auth(gm_Internal_Account, "nobody@example.com", ""));
}

TEST_F(AuthTest, NTLMAndDigestResponses) {
  // The NTLM version 1 response (LM then NT) to "Secret1" for the challenge
  // 01 23 45 67 89 ab cd ef, as a standard client makes it.
  std::string NTLM;
  const std::string Hex =
      "b7c6302969a62db08ec6571441c40a465f3231384d879388bc376afcd16221b698ba00e327ef2fb72810c166d985d5e1";
  // Two hex digits make one byte, so the 96 digits become 48 bytes: 24 for the LM response and 24
  // for the NT response.
  for (size_t i = 0; i < Hex.size(); i += 2) NTLM += static_cast<char>(std::stoi(Hex.substr(i, 2), nullptr, 16));
  const std::string Challenge("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  EXPECT_TRUE(Auth(gmNTLM, "joe@example.com", NTLM, Challenge, nullptr, true));
  EXPECT_EQ(Found.Password.Str(), "Secret1");
  // Only the last challenge byte differs, ee instead of ef, which is enough to make the recorded
  // response invalid.
  EXPECT_FALSE(Auth(gmNTLM, "joe@example.com", NTLM, std::string("\x01\x23\x45\x67\x89\xab\xcd\xee", 8),
                    nullptr, true));
  // A response and a challenge of one byte each are far below the sizes the scheme uses and must
  // be refused, not read past their end.
  EXPECT_FALSE(Auth(gmNTLM, "joe@example.com", "x", "y", nullptr, true));
  // SASL DIGEST-MD5: the client's digest-response as the password, the
  // server's challenge as the hash.
  const std::string Server = "realm=\"example.com\",nonce=\"n1\",qop=\"auth\",algorithm=md5-sess";
  const std::string Client =
      "username=\"joe@example.com\",realm=\"example.com\",nonce=\"n1\",nc=00000001,cnonce=\"c1\","
      "digest-uri=\"imap/example.com\",response=118ce4ddcc04521be90f2f1c336d31a1,qop=auth";
  // The response value is fixed and covers the nonce, client nonce, count and digest address in
  // the same string, so changing one of them here requires a newly computed response.
  EXPECT_TRUE(Auth(gmDIGESTMD5, "joe@example.com", Client, Server, nullptr, true));
  std::string Stale = Server;
  // Only the server's side gets the new nonce. The client still answers "n1", as it would when
  // replaying an old response.
  Stale.replace(Stale.find("n1"), 2, "n2");
  EXPECT_FALSE(Auth(gmDIGESTMD5, "joe@example.com", Client, Stale, nullptr, true));
}

TEST_F(AuthTest, EncipheredPasswordsAuthenticate) {
  // Set before the account is saved, so that the password is stored under this setting.
  MailServer.PasswordEncryption = 1;
  Save("example.com", MakeUser("crypt", "Hidden9"));
  EXPECT_TRUE(Auth(gmPASS, "crypt@example.com", "Hidden9", {}, nullptr, true));
  // The found record holds the readable password, which the challenge mechanism in the next
  // assertion needs to compute its own response.
  EXPECT_EQ(Found.Password.Str(), "Hidden9");
  EXPECT_TRUE(Auth(gmCRAMMD5, "crypt", CramMD5("Hidden9", "<c>"), "<c>"));
  EXPECT_FALSE(Auth(gmPASS, "crypt@example.com", "~#1", {}, nullptr, true));
}

TEST_F(AuthTest, SuperUserNeedsTheSettingAndAPassword) {
  EXPECT_FALSE(Auth(gmPASS, "|joe@example.com", "Master"));  // setting off
  MailServer.SuperUser = 1;
  // An unset super-user password must not match an empty typed one, or the setting alone would
  // open the accounts.
  EXPECT_FALSE(Auth(gmPASS, "|joe@example.com", ""));  // no super-user password set
  MailServer.SuperUserPassword.Assign("Master");
  EXPECT_TRUE(Auth(gmPASS, "|joe@example.com", "Master"));
  EXPECT_EQ(Found.Password.Str(), "Secret1");  // the account's real password
  // With the "|" prefix the account's own password no longer counts; only the super-user password
  // does.
  EXPECT_FALSE(Auth(gmPASS, "|joe@example.com", "Secret1"));
  EXPECT_FALSE(Auth(gmPASS, "|nobody@example.com", "Master"));
}

TEST_F(AuthTest, LegacyModeMovesToTheStandardCheckAfterALogin) {
  TUserSetting Legacy = MakeUser("old", "MiXeD");
  Legacy.AuthMode = StructureUnit::amStandardCaseInsensitive;
  Save("example.com", Legacy);
  // With an empty prefix every password counts as a local one and nothing
  // is stored; with a prefix an ordinary password is stored.
  EXPECT_TRUE(Auth(gmPASS, "old@example.com", "mixed", {}, nullptr, true));
  // Read back from the store, because the record returned by the login would not show whether the
  // change was saved.
  TUserSetting Kept;
  ASSERT_TRUE(GetLocalAccount("old@example.com", Kept, false));
  EXPECT_EQ(Kept.AuthMode, StructureUnit::amStandardCaseInsensitive);
  // The setting is changed between two identical logins, so the difference in the stored account
  // comes from the prefix alone.
  MailServer.LocalUserPassPrefix.Assign("local:");
  EXPECT_TRUE(Auth(gmPASS, "old@example.com", "mixed", {}, nullptr, true));
  TUserSetting Stored;
  ASSERT_TRUE(GetLocalAccount("old@example.com", Stored, false));
  EXPECT_EQ(Stored.AuthMode, StructureUnit::amStandard);
  // The password is stored as typed, "mixed", and not as the earlier "MiXeD". From then on the
  // comparison is case-sensitive, so "MIXED", which the old mode would take, is refused.
  EXPECT_EQ(Stored.Password.Str(), "mixed");
  EXPECT_FALSE(Auth(gmPASS, "old@example.com", "MIXED", {}, nullptr, true));
  TUserSetting Any = MakeUser("any", "x");
  Any.AuthMode = StructureUnit::amAny;
  Save("example.com", Any);
  // The full login accepts a wrong password in this mode, although the direct mode check in the
  // other test answers false for it.
  EXPECT_TRUE(Auth(gmPASS, "any@example.com", "whatever", {}, nullptr, true));
}

TEST_F(AuthTest, OneAuthenticationLinePerCallAndNoSecretInIt) {
  MailServer.AuthLogging = StructureUnit::ltSummary;
  EXPECT_TRUE(Auth(gmPASS, "joe@example.com", "Secret1"));
  EXPECT_FALSE(Auth(gmPASS, "joe@example.com", "WrongPw1"));
  EXPECT_FALSE(Auth(gmPASS, "nobody@example.com", "WrongPw2"));
  const auto Lines = LogLines(Root, "auth");
  // Three calls give two lines, because the summary level records only the refusals.
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_NE(Lines[0].find("192.0.2.7"), std::string::npos);
  EXPECT_NE(Lines[0].find("- Result=0, User=joe@example.com, Method=0"), std::string::npos);
  EXPECT_NE(Lines[1].find("- Result=0, User=nobody@example.com, Method=0"), std::string::npos);
  MailServer.AuthLogging = StructureUnit::ltDebug;
  EXPECT_TRUE(Auth(gmPASS, "joe.login", "Secret1"));
  const auto All = LogLines(Root, "auth");
  ASSERT_EQ(All.size(), 3u);
  // The login used "joe.login", yet the line names the account's address. The log is read from its
  // start again, so the new line is at index 2.
  EXPECT_NE(All[2].find("Result=1, User=joe@example.com"), std::string::npos);
  for (const auto& L : All)
    for (const char* Secret : {"Secret1", "WrongPw1", "WrongPw2"}) EXPECT_EQ(L.find(Secret), std::string::npos) << L;
}

// ---- Login and service checks ---------------------------------------------------------------

class CheckTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    TDomainConfig D = Domain();
    // The domain allows these services, so the refusals in the table below come from the account's
    // own settings.
    D.OtherAccess = 0xFF;
    D.Administrator.IM = 1;
    D.Administrator.GW = 1;
    WriteDomain("example.com", D);
    User = MakeUser("joe");
    User.MailBoxPath.Assign("example.com/joe/");
    // Set by hand because this account is never saved; it is the one-based domain number.
    User.TrueDomainIndex = 1;
  }
  /// The check's answer and the maintenance lines it wrote.
  std::pair<bool, std::vector<std::string>> Check(const TUserSetting& U, TCheckAccountType T) {
    // The log grows through the whole test, so the lines present before the call are counted and
    // cut off afterwards, leaving just those of this check.
    const size_t Before = LogLines(Root, "maintenance").size();
    const bool R = CheckAccount(U, T, "example.com", "198.51.100.4");
    auto Lines = LogLines(Root, "maintenance");
    Lines.erase(Lines.begin(), Lines.begin() + static_cast<long>(Before));
    return {R, Lines};
  }
  TUserSetting User;
};

TEST_F(CheckTest, EachRefusalWritesOneLineWithTheReason) {
  struct TCase {
    const char* Name;
    void (*Change)(TUserSetting&);
    TCheckAccountType Type;
    const char* Reason;
  } Cases[] = {
      {"disabled", [](TUserSetting& U) { U.AccountDisabled = StructureUnit::usTarpit; }, catSMTP,
       "joe@example.com could not login because account is disabled"},
      {"smtp mode", [](TUserSetting& U) { U.Properties.ServicesAccess = 2; }, catSMTP,
       "joe@example.com could not login because of SMTP access mode"},
      {"pop/imap mode", [](TUserSetting& U) { U.Properties.ServicesAccess = 4; }, catIMAP,
       "could not login because of POP/IMAP access mode"},
      {"pop3 only", [](TUserSetting& U) { U.AccountType = StructureUnit::atPOP3; }, catIMAP,
       "could not login because account is POP3 only"},
      {"imap only", [](TUserSetting& U) { U.AccountType = StructureUnit::atIMAP; }, catPOP3,
       "could not login because account is IMAP only"},
      {"webclient", [](TUserSetting& U) { U.Properties.ServicesAccess = 16; }, catWebClient,
       "could not login because account has not access rights to Webclient"},
      {"voip", [](TUserSetting& U) { U.OtherAccess = 2; }, catSIP,
       "joe@example.com could not login to VoIP because of access mode"},
      {"expired", [](TUserSetting& U) {
         U.AccountValid = 1;
         // Whole days are compared: yesterday has expired, while the account further below that is
         // valid until today still passes.
         U.AccountValidTill = std::floor(rtl::Date()) - 1;
       }, catGW, "could not login because account expired (account expired on "},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A fresh copy per row keeps one row's change from causing the refusal in the next.
    TUserSetting U = User;
    C.Change(U);
    auto [Ok, Lines] = Check(U, C.Type);
    EXPECT_FALSE(Ok);
    // Exactly one line also shows that the check stops at its first reason.
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_NE(Lines[0].find(C.Reason), std::string::npos) << Lines[0];
    EXPECT_NE(Lines[0].find("198.51.100.4"), std::string::npos);
  }
  // Passing checks write nothing and make the mailbox folder.
  TUserSetting Today = User;
  Today.AccountValid = 1;
  Today.AccountValidTill = std::floor(rtl::Date());
  for (TCheckAccountType T : {catSMTP, catPOP3, catIMAP, catGW, catSIP, catControl}) {
    auto [Ok, Lines] = Check(Today, T);
    EXPECT_TRUE(Ok) << GetCheckAccountTypeName(T);
    EXPECT_TRUE(Lines.empty());
  }
  EXPECT_TRUE(fs::is_directory(Root + "mail/example.com/joe"));
  // Groups pass any check without a line.
  TUserSetting Group = MakeUser("team", "", StructureUnit::aaGroup);
  // These bits would shut an ordinary account out of services, as 2, 4 and 16 do in the table, so
  // the pass comes from the account being a group.
  Group.Properties.ServicesAccess = 0xFF;
  auto [GOk, GLines] = Check(Group, catIMAP);
  EXPECT_TRUE(GOk);
  EXPECT_TRUE(GLines.empty());
  // Domain login switch and expiry.
  TDomainConfig Off = Domain();
  // Both the login switch and the expiry are set on the one domain record. The server settings
  // below then decide which of them counts, and turning DomainLimits off is needed to reach the
  // expiry reason.
  Off.Administrator.DisableAllUsers = 1;
  Off.Expires = 1;
  Off.ExpiresOn = std::floor(rtl::Date()) - 1;
  WriteDomain("example.com", Off);
  MailServer.DomainLimits = 1;
  auto [DOk, DLines] = Check(User, catSMTP);
  EXPECT_FALSE(DOk);
  ASSERT_EQ(DLines.size(), 1u);
  EXPECT_NE(DLines[0].find("login to this domain is disabled"), std::string::npos);
  MailServer.DomainLimits = 0;
  MailServer.UseDomainExpiration = 1;
  auto [EOk, ELines] = Check(User, catSMTP);
  EXPECT_FALSE(EOk);
  ASSERT_EQ(ELines.size(), 1u);
  EXPECT_NE(ELines[0].find("because domain expired"), std::string::npos);
}

TEST_F(CheckTest, ValidityAndInactivity) {
  std::string Reason;
  EXPECT_TRUE(CheckAccountValidity(User, Reason));
  // The inactivity limit sits in the upper 16 bits of the field, so 30 days are written as 30
  // shifted left by 16.
  User.ValidityReportDays_InactiveFor = 30 << 16;
  EXPECT_TRUE(CheckAccountValidity(User, Reason));  // no active.dat: never inactive
  const std::string Active = Root + "mail/example.com/joe/active.dat";
  // Creates the file and returns 0. Later calls return its age in days, where 0.01 is about 14
  // minutes.
  EXPECT_EQ(SetLastAccountDate(Active, true), 0);
  ASSERT_TRUE(fs::exists(Active));
  EXPECT_LT(SetLastAccountDate(Active, false), 0.01);
  // The extra 0.2 day, almost five hours, keeps the age above the limit of 30 despite rounding or
  // a clock change, and it is still reported as 30 days.
  FileUnit::SetFileTime(Active, rtl::DateTimeToFileDate(rtl::Now() - 30.2), true);
  User.AccountValid = 1;
  User.AccountValidTill = std::floor(rtl::Date()) - 3;
  EXPECT_FALSE(CheckAccountValidity(User, Reason));
  EXPECT_NE(Reason.find("account expired on "), std::string::npos);
  // Both causes are collected in one text, joined by a comma, so the check does not stop at the
  // expiry.
  EXPECT_NE(Reason.find(", account inactive for 30 days, limit 30 days"), std::string::npos) << Reason;
  // A missing file also gives 0, so this result alone does not prove recent activity.
  EXPECT_EQ(SetLastAccountDate(Root + "missing.dat", false), 0);
}

TEST_F(CheckTest, ServiceRules) {
  EXPECT_TRUE(CheckDomainServiceAccess(User, "example.com", catActiveSync));
  User.AccountType = StructureUnit::atPOP3;
  EXPECT_FALSE(CheckDomainServiceAccess(User, "example.com", catActiveSync));
  EXPECT_FALSE(CheckDomainServiceAccess(User, "example.com", catWebClient));  // no domain switch for it
  User.AccountType = StructureUnit::atIMAP;
  // For this service the value 1 grants access and 0 refuses it, while the value 2 in the refusal
  // table shuts VoIP out. The bits of this field do not all work in the same direction.
  User.OtherAccess = 1;
  EXPECT_TRUE(CheckDomainServiceAccess(User, "example.com", catAV));
  User.OtherAccess = 0;
  EXPECT_FALSE(CheckDomainServiceAccess(User, "example.com", catAV));
  // Without a user only the domain decides. With no record given it is loaded by name, and the
  // stored one allows this service.
  EXPECT_TRUE(CheckDomainServiceAccess(nullptr, "example.com", catGW, nullptr));
  TDomainConfig Given = Domain();
  // A given record takes the place of the stored one: its groupware switch was not turned on, so
  // the answer changes although the domain name is the same.
  EXPECT_FALSE(CheckDomainServiceAccess(nullptr, "example.com", catGW, &Given));
  EXPECT_TRUE(CheckDomainServiceAccess(nullptr, "example.com", catMeeting, &Given));
  // Without a loadable domain record the account's own switch decides.
  User.Properties.ServicesAccess = 64;
  EXPECT_FALSE(CheckDomainServiceAccess(User, "other.org", catGW));
  // The value 64 blocks groupware and 0 lifts the block, so an empty field means full access here.
  User.Properties.ServicesAccess = 0;
  EXPECT_TRUE(CheckDomainServiceAccess(User, "other.org", catGW));
  EXPECT_EQ(GetCheckAccountTypeName(catSIP), "VoIP");
  EXPECT_EQ(GetCheckAccountTypeName(catMeeting), "Conferencing");
  EXPECT_EQ(GetCheckAccountTypeName(catDesktop), "");
}

TEST_F(CheckTest, AccessEventsReachTheRecorder) {
  MailServer.Config.EventLog.UserStat = 1;
  // The recorder is one shared object, so it is dropped first to keep entries from earlier tests
  // out of this one.
  TUserAccess::Finalize();
  EXPECT_TRUE(CheckAccount(User, catPOP3, "example.com", "198.51.100.4"));
  auto& UA = TUserAccess::GetInstance();
  // The period is given in days, so 1.0 / 24 asks for a login from the same address within the
  // last hour.
  EXPECT_TRUE(UA.WasIMAPPOPLogin(User, 1.0 / 24, "198.51.100.4"));
  TUserSetting NoBox = User;
  // The mailbox path is emptied and the alias changed, so this account cannot be confused with the
  // one recorded above.
  NoBox.MailBoxPath.Clear();
  NoBox.Alias.Assign("nobox");
  SetUserAccess(NoBox, StructureUnit::atLastSent, "");
  TUserAccessInfo Info;
  EXPECT_FALSE(UA.GetUserInfo(NoBox, Info));  // not recorded, and no file to read
  TUserAccess::Finalize();
}

}  // namespace
}  // namespace accounts_test
