// Directory account synchronisation: the settings of "syncad.dat" and of
// the server's own slapd configuration, DN building, account entries
// mirrored into a real slapd as accounts are saved, renamed and deleted, the
// Active Directory password change, and the directory-bind login mode.
#include "accounts/LDAPSyncUnit.h"


#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "accounts/AccountAuthMode.h"
#include "accounts/LDAPOpenLDAPDriver.h"
#include "accounts/tests/AccountTestFixture.h"
#include "testsupport/SlapdTestServer.h"
#include "testsupport/LDAPTestClient.h"

namespace accounts_test {
namespace {

using namespace LDAPSyncUnit;
using LDAPUnit::TLDAPHandle;
using LDAPUnit::TLDAPMessage;

// ---- Texts without a server ------------------------------------------------------------

TEST(LDAPSyncTexts, BaseLeafAndSearchBase) {
  // In these rows %domain_dc% becomes one dc= component per dot-separated label, so
  // "mail.example.co.uk" gives four. An empty domain still gives a bare "dc=", and %domain%
  // inserts the name unsplit.
  struct Case {
    const char* Base;
    const char* Domain;
    const char* Result;
  } Cases[] = {
      {"ou=people,%domain_dc%", "example.com", "ou=people,dc=example,dc=com"},
      {"%domain_dc%", "mail.example.co.uk", "dc=mail,dc=example,dc=co,dc=uk"},
      {"%domain_dc%", "", "dc="},
      {"o=%domain%,%domain_dc%", "example.com", "o=example.com,dc=example,dc=com"},
      // Placeholders are case-sensitive.
      {"%DOMAIN_DC%", "example.com", "%DOMAIN_DC%"},
      // A value that could add a component is escaped.
      {"%domain_dc%", "a,b=c.com", "dc=a\\,b\\=c,dc=com"},
  };
  // No base here refers to the account, so the alias "joe" must leave no trace in the results.
  for (const Case& C : Cases) EXPECT_EQ(LDAPDN(C.Base, "joe", C.Domain), C.Result) << C.Base;

  // The leaf joins cn and mail with "+" into one multi-valued RDN, so two people with the same
  // full name still get different DNs. Only the first alias of "joe;jd" goes into mail.
  EXPECT_EQ(LDAPUserDNLeaf("joe;jd", "example.com", "Ann Lee"), "cn=Ann Lee+mail=joe@example.com");
  // Comma, plus, quote and backslash each gain a backslash. Unescaped, the comma would end the RDN
  // and the plus would begin another attribute in it.
  EXPECT_EQ(LDAPUserDNLeaf("joe", "example.com", "Lee, Ann+Co \"x\"\\"),
            "cn=Lee\\, Ann\\+Co \\\"x\\\"\\\\+mail=joe@example.com");
  // The alias is escaped as well, so "a+b=c" stays within the mail value.
  EXPECT_EQ(LDAPUserDNLeaf("a+b=c", "example.com", "X"), "cn=X+mail=a\\+b\\=c@example.com");

  // With an empty DN the users' container is built from the domain name. A DN that is set comes
  // back unchanged and the domain has no part in it.
  TADDomain AD;
  EXPECT_EQ(ADGetDN(AD, "example.com"), "cn=Users,dc=example,dc=com");
  AD.DN = "ou=staff,dc=corp";
  EXPECT_EQ(ADGetDN(AD, "example.com"), "ou=staff,dc=corp");
  // ADCheckObjects changes the list it is given: an empty one is filled with the two default
  // classes, and the result is the number of entries.
  std::vector<std::string> Objects;
  EXPECT_EQ(ADCheckObjects(Objects), 2);
  EXPECT_EQ(Objects, (std::vector<std::string>{"User", "Group"}));
}

// ---- Configuration files -----------------------------------------------------------------

class LDAPSyncSettings : public AccountTest {
 protected:
  // The parsed settings outlive a single call and are read again only when the file changes, so
  // they are reset here. Otherwise a test could see what an earlier one loaded.
  void SetUp() override {
    AccountTest::SetUp();
    fs::create_directories(CommandUnit::ConfigPath);
    ResetLDAPSyncState();
  }
  void TearDown() override {
    ResetLDAPSyncState();
    AccountTest::TearDown();
  }
  // Binary mode keeps "\r\n" and "\n" exactly as written. The temporary stream closes at the end
  // of the statement, so the file is complete before the next call reads it.
  void Write(const std::string& File, const std::string& Text) { std::ofstream(File, std::ios::binary) << Text; }
};

// The result of ADLoadSettings tells whether the list was rebuilt, not whether a file exists: it
// is false while there has been no file, true at the first read, false when unchanged and true
// again when the file disappears.
TEST_F(LDAPSyncSettings, SyncadDomainsAreReadAndReloadedWhenTheFileChanges) {
  const std::string File = CommandUnit::ConfigPath + "syncad.dat";
  TADDomain AD;
  // No file: nothing is parsed, nothing found.
  EXPECT_FALSE(ADLoadSettings());
  EXPECT_EQ(ADFindDomain("example.com", AD), -1);
  // The element names of the entries differ (ITEM, X, and A further down) and do not matter. An
  // entry's position gives its index, so example.com, the third, is found at 2.
  Write(File,
        "<DOMAINS>"
        "<ITEM><DOMAIN>Other.org</DOMAIN><ACTIVE>1</ACTIVE></ITEM>"
        "<ITEM><DOMAIN>notlocal.net</DOMAIN><ACTIVE>1</ACTIVE></ITEM>"
        "<X><DOMAIN>example.com</DOMAIN><ACTIVE>true</ACTIVE><HOST>ldaps://dc1:1636</HOST><USER>admin</USER>"
        "<PASS>s&amp;cret</PASS><DN>ou=x</DN><SSOSERVICENAME>HTTP/mail.example.com</SSOSERVICENAME>"
        "<SSOMATCHING>2</SSOMATCHING><USERNAMEFROMCN>1</USERNAMEFROMCN><OBJECTS> User ; Contact </OBJECTS></X>"
        "</DOMAINS>");
  EXPECT_TRUE(ADLoadSettings());
  EXPECT_FALSE(ADLoadSettings());  // unchanged
  // The name asked for may be in any case, while the text in the file has to be lower case
  // already. That is why "EXAMPLE.com" matches here and the entry "Other.org" does not match
  // below.
  ASSERT_EQ(ADFindDomain("EXAMPLE.com", AD), 2);
  EXPECT_FALSE(AD.Active);  // only the text "1" is a set flag
  EXPECT_TRUE(AD.UserNameFromCN);
  EXPECT_EQ(AD.Host, "ldaps://dc1:1636");
  // The XML entity is decoded: "s&amp;cret" in the file becomes "s&cret".
  EXPECT_EQ(AD.Pass, "s&cret");
  EXPECT_EQ(AD.DN, "ou=x");
  // The service class in front of the slash is dropped, so "HTTP/mail.example.com" leaves the host
  // name alone.
  EXPECT_EQ(AD.SSOServiceName, "mail.example.com");
  EXPECT_EQ(AD.SSOAccountMatching, 2);
  // The list is split at ";" and the blanks around each name are trimmed. The defaults are used
  // only when nothing is listed, as the reloaded file shows further down.
  EXPECT_EQ(AD.Objects, (std::vector<std::string>{"User", "Contact"}));
  // A DOMAIN written with capitals never matches; one the server does not
  // serve is cleared.
  EXPECT_EQ(ADFindDomain("other.org", AD), -1);
  EXPECT_EQ(ADFindDomain("notlocal.net", AD), -1);
  EXPECT_TRUE(AD.Domain.empty());
  // The cleared entry belongs to no domain: an empty name finds nothing.
  EXPECT_EQ(ADFindDomain("", AD), -1);
  // AD held the example.com settings earlier. After the failed lookups none of them may remain, or
  // a caller that ignored the -1 would work with another domain's host.
  EXPECT_TRUE(AD.Host.empty());
  // A change within the same second is seen too (the size differs).
  Write(File, "<DOMAINS><A><DOMAIN>other.org</DOMAIN></A></DOMAINS>");
  EXPECT_TRUE(ADLoadSettings());
  EXPECT_EQ(ADFindDomain("other.org", AD), 0);
  EXPECT_EQ(AD.Objects, (std::vector<std::string>{"User", "Group"}));
  EXPECT_EQ(ADFindDomain("example.com", AD), -1);
  // A file that goes missing empties the list; without a file every
  // password change is refused.
  fs::remove(File);
  // The removal itself counts as a change, so the call returns true although there is nothing to
  // parse.
  EXPECT_TRUE(ADLoadSettings());
  EXPECT_EQ(ADFindDomain("other.org", AD), -1);
  EXPECT_FALSE(ADChangeUserPassword("other.org", "joe@other.org", "x"));
}

TEST_F(LDAPSyncSettings, SlapdConfigurationGivesTheMirrorDirectory) {
  // The first call is made before the file exists: it returns false and leaves the settings empty.
  const std::string File = Root + "ldap/slapd.conf";
  fs::create_directories(Root + "ldap");
  TLDAPInfo Info;
  EXPECT_FALSE(LoadAccountSlapd(File, Info));
  EXPECT_TRUE(Info.Base.empty());
  // The text mixes forms the reader has to accept: a keyword in capitals, tabs and several blanks
  // as separators, a quoted value, both line endings and an indented directive. The blank inside
  // "se cret" belongs to the password, while the two after it do not.
  Write(File,
        "include /etc/x.schema\n\nSUFFIX\t\"dc=example,dc=com\"\r\nrootdn   cn=Manager,dc=example,dc=com\n"
        "  rootpw\tse cret  \n");
  EXPECT_TRUE(LoadAccountSlapd(File, Info));
  EXPECT_EQ(Info.Base, "dc=example,dc=com");
  EXPECT_EQ(Info.User, "cn=Manager,dc=example,dc=com");
  EXPECT_EQ(Info.Pass, "se cret");
  // The file names no host, so "localhost" is filled in by LoadAccountSlapd.
  EXPECT_EQ(Info.Server, "localhost");
  // Unchanged: the same settings again, not read anew.
  TLDAPInfo Again;
  // False means only that the file was not read again. The second record is still filled, so a
  // caller must not take false for a failure without looking at the settings.
  EXPECT_FALSE(LoadAccountSlapd(File, Again));
  EXPECT_EQ(Again.Base, Info.Base);
  EXPECT_EQ(Again.Pass, Info.Pass);
  // The configured directory takes precedence over the file.
  MailServer.LDAPUserHost.Assign("ldap://dir.example.com");
  MailServer.LDAPUserBase.Assign("%domain_dc%");
  EXPECT_EQ(GetLDAPAccountInfo().Server, "ldap://dir.example.com");
  MailServer.LDAPUserHost.Assign("");
  // LDAPUserBase still holds "%domain_dc%" here, yet the file's suffix is returned. The host alone
  // decides which source is used, and the two are not mixed field by field.
  EXPECT_EQ(GetLDAPAccountInfo().Base, "dc=example,dc=com");
}

TEST_F(LDAPSyncSettings, RecordsThatAreNotUserAccountsAreNotMirrored) {
  // The first record passed to LDAPSyncAccount is the account before the change and the second the
  // account after it. Here the group is tried in both places and then as the old record only.
  TUserSetting User = MakeUser("joe");
  TUserSetting Group = MakeUser("team", "", StructureUnit::aaGroup);
  TUserSetting NoName = MakeUser("ann");
  // Everything before the first ";" is empty, so the account has no full name from which to build
  // the cn of an entry.
  NoName.Name.Assign(";second part");
  EXPECT_FALSE(LDAPSyncAccount(Group, Group, "example.com", lstAdd));
  EXPECT_FALSE(LDAPSyncAccount(Group, User, "example.com", lstModify));
  EXPECT_FALSE(LDAPSyncAccount(NoName, NoName, "example.com", lstAdd));
  // None of them reached the maintenance log.
  for (const std::string& L : LogLines(Root, "maintenance"))
    EXPECT_EQ(L.find("AD synchronization"), std::string::npos) << L;
}

// ---- Against slapd -------------------------------------------------------------------------

/// The test's stand-in of the Active Directory attributes.
constexpr const char* ADSchema =
    "attributetype ( 1.3.6.1.4.1.4203.666.11.90 NAME 'unicodePwd' EQUALITY octetStringMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
    "attributetype ( 1.3.6.1.4.1.4203.666.11.656 NAME 'userPrincipalName' EQUALITY caseIgnoreMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )\n"
    "objectclass ( 1.3.6.1.4.1.4203.666.11.1 NAME 'testADAccount' SUP top AUXILIARY\n"
    "  MAY ( unicodePwd $ userPrincipalName ) )\n";

/// An Active Directory resolves a bind name of the form "user@domain" (a
/// user principal name) to its entry. slapd does not, so the tests' driver
/// does it in front of the real one: it looks the name up as the root DN
/// and binds the entry it found with the password given.
class TUPNBindDriver final : public LDAPUnit::TLDAPDriver {
 public:
  // The driver factory takes no arguments, so the credentials for the lookup are static. A test
  // sets them before its first login creates the driver.
  static inline std::string RootDN, RootPassword;
  // The wrapper owns the real driver. Handles, messages and controls returned by the forwarding
  // methods are the real driver's own, so they have to be released through this same object.
  std::unique_ptr<LDAPUnit::TLDAPDriver> Inner = std::make_unique<LDAPUnit::TWindowsOpenLDAPDriver>();
  using TLDAPHandle = LDAPUnit::TLDAPHandle;
  using TLDAPMessage = LDAPUnit::TLDAPMessage;
  using TBerElement = LDAPUnit::TBerElement;
  using TLDAPMod = LDAPUnit::TLDAPMod;
  using TLDAPControl = LDAPUnit::TLDAPControl;
  using TTimeVal = LDAPUnit::TTimeVal;
  using BerVal = LDAPUnit::BerVal;

  int32_t ldap_bind_s(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) override {
    std::string Name(Who);
    if (Name.find('@') != std::string::npos && Name.find('=') == std::string::npos && !Cred.empty() &&
        Inner->ldap_bind_s(ld, RootDN, RootPassword, Method) == 0) {
      // Res starts as null so that the release below runs only if the search produced a result,
      // even one without entries.
      TLDAPMessage Res = nullptr;
      // Scope 2 searches the whole subtree, and the attribute "1.1" asks the server for no
      // attributes, since only the DN is needed. The name is escaped so that a "*" in it cannot
      // match other entries.
      if (Inner->ldap_search_s(ld, "dc=com", 2, "(userPrincipalName=" + LDAPUnit::ldap_escapefilteritem(Name) + ")",
                               {"1.1"}, 0, Res) == 0)
        if (TLDAPMessage E = Inner->ldap_first_entry(ld, Res)) Name = Inner->ldap_get_dn(ld, E);
      // Name is already a copy of the DN, so the message can be released before the bind that uses
      // it.
      if (Res) Inner->ldap_msgfree(Res);
    }
    // This bind replaces the root identity on the same connection, and its code alone is returned.
    // A successful root bind therefore cannot pass for a successful login.
    return Inner->ldap_bind_s(ld, Name, Cred, Method);
  }
  // From here on every override passes its arguments to Inner unchanged. Only the synchronous
  // simple bind above alters anything.
  TLDAPHandle ldap_init(std::string_view Host, int32_t Port) override { return Inner->ldap_init(Host, Port); }
  int32_t ldap_inititalize(TLDAPHandle& ld, std::string_view URL) override { return Inner->ldap_inititalize(ld, URL); }
  TLDAPHandle ldap_sslinit(std::string_view Host, int32_t Port, int32_t Secure) override {
    return Inner->ldap_sslinit(Host, Port, Secure);
  }
  int32_t ldap_set_option(TLDAPHandle ld, int32_t Option, const void* InValue) override {
    return Inner->ldap_set_option(ld, Option, InValue);
  }
  int32_t ldap_get_option(TLDAPHandle ld, int32_t Option, void* OutValue) override {
    return Inner->ldap_get_option(ld, Option, OutValue);
  }
  // The asynchronous bind does no name lookup: a principal name given here reaches the server as
  // it is.
  int32_t ldap_bind(TLDAPHandle ld, std::string_view Who, std::string_view Cred, int32_t Method) override {
    return Inner->ldap_bind(ld, Who, Cred, Method);
  }
  int32_t ldap_unbind(TLDAPHandle ld) override { return Inner->ldap_unbind(ld); }
  int32_t ldap_unbind_s(TLDAPHandle ld) override { return Inner->ldap_unbind_s(ld); }
  int32_t ldap_add(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) override {
    return Inner->ldap_add(ld, DN, Mods);
  }
  int32_t ldap_add_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) override {
    return Inner->ldap_add_s(ld, DN, Mods);
  }
  int32_t ldap_modify(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) override {
    return Inner->ldap_modify(ld, DN, Mods);
  }
  int32_t ldap_modify_s(TLDAPHandle ld, std::string_view DN, TLDAPMod** Mods) override {
    return Inner->ldap_modify_s(ld, DN, Mods);
  }
  int32_t ldap_delete(TLDAPHandle ld, std::string_view DN) override { return Inner->ldap_delete(ld, DN); }
  int32_t ldap_delete_s(TLDAPHandle ld, std::string_view DN) override { return Inner->ldap_delete_s(ld, DN); }
  int32_t ldap_search(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                      const std::vector<std::string>& Attrs, int32_t AttrsOnly) override {
    return Inner->ldap_search(ld, Base, Scope, Filter, Attrs, AttrsOnly);
  }
  int32_t ldap_search_s(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                        const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPMessage& Res) override {
    return Inner->ldap_search_s(ld, Base, Scope, Filter, Attrs, AttrsOnly, Res);
  }
  int32_t ldap_rename_s(TLDAPHandle ld, std::string_view DN, std::string_view NewRDN, const char* NewParent,
                        int32_t DeleteOldRDN, TLDAPControl** ServerControls, TLDAPControl** ClientControls) override {
    return Inner->ldap_rename_s(ld, DN, NewRDN, NewParent, DeleteOldRDN, ServerControls, ClientControls);
  }
  int32_t ldap_search_ext(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                          const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPControl** ServerControls,
                          TLDAPControl** ClientControls, TTimeVal* TimeOut, int32_t SizeLimit,
                          int32_t& MsgID) override {
    return Inner->ldap_search_ext(ld, Base, Scope, Filter, Attrs, AttrsOnly, ServerControls, ClientControls, TimeOut,
                                  SizeLimit, MsgID);
  }
  int32_t ldap_search_ext_s(TLDAPHandle ld, std::string_view Base, int32_t Scope, std::string_view Filter,
                            const std::vector<std::string>& Attrs, int32_t AttrsOnly, TLDAPControl** ServerControls,
                            TLDAPControl** ClientControls, TTimeVal* TimeOut, int32_t SizeLimit,
                            TLDAPMessage& Res) override {
    return Inner->ldap_search_ext_s(ld, Base, Scope, Filter, Attrs, AttrsOnly, ServerControls, ClientControls, TimeOut,
                                    SizeLimit, Res);
  }
  int32_t ldap_count_entries(TLDAPHandle ld, TLDAPMessage Res) override { return Inner->ldap_count_entries(ld, Res); }
  int32_t ldap_count_references(TLDAPHandle ld, TLDAPMessage Res) override {
    return Inner->ldap_count_references(ld, Res);
  }
  TLDAPMessage ldap_first_entry(TLDAPHandle ld, TLDAPMessage Res) override { return Inner->ldap_first_entry(ld, Res); }
  TLDAPMessage ldap_next_entry(TLDAPHandle ld, TLDAPMessage Entry) override {
    return Inner->ldap_next_entry(ld, Entry);
  }
  std::string ldap_first_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement& Ber) override {
    return Inner->ldap_first_attribute(ld, Entry, Ber);
  }
  std::string ldap_next_attribute(TLDAPHandle ld, TLDAPMessage Entry, TBerElement Ber) override {
    return Inner->ldap_next_attribute(ld, Entry, Ber);
  }
  std::string ldap_get_dn(TLDAPHandle ld, TLDAPMessage Entry) override { return Inner->ldap_get_dn(ld, Entry); }
  std::vector<std::string> ldap_get_values(TLDAPHandle ld, TLDAPMessage Entry, std::string_view Attr) override {
    return Inner->ldap_get_values(ld, Entry, Attr);
  }
  BerVal** ldap_get_values_len(TLDAPHandle ld, TLDAPMessage Entry, std::string_view Attr) override {
    return Inner->ldap_get_values_len(ld, Entry, Attr);
  }
  int32_t ldap_msgfree(TLDAPMessage Res) override { return Inner->ldap_msgfree(Res); }
  int32_t ldap_value_free_len(BerVal** Values) override { return Inner->ldap_value_free_len(Values); }
  void ber_free(TBerElement Ber, int32_t FreeBuf) override { Inner->ber_free(Ber, FreeBuf); }
  void ber_bvfree(BerVal* Value) override { Inner->ber_bvfree(Value); }
  int32_t ldap_result(TLDAPHandle ld, int32_t MsgID, int32_t All, TTimeVal* TimeOut, TLDAPMessage& Res) override {
    return Inner->ldap_result(ld, MsgID, All, TimeOut, Res);
  }
  int32_t ldap_result2error(TLDAPHandle ld, TLDAPMessage Res, int32_t FreeIt) override {
    return Inner->ldap_result2error(ld, Res, FreeIt);
  }
  std::string ldap_err2string(int32_t Err) override { return Inner->ldap_err2string(Err); }
  int32_t ldap_parse_result_nodns_noerr_noref(TLDAPHandle ld, TLDAPMessage Res, int32_t* ErrCode,
                                              TLDAPControl*** ServerControls, uint8_t FreeIt) override {
    return Inner->ldap_parse_result_nodns_noerr_noref(ld, Res, ErrCode, ServerControls, FreeIt);
  }
  int32_t ldap_create_page_control(TLDAPHandle ld, uint32_t PageSize, BerVal* Cookie, uint8_t IsCritical,
                                   TLDAPControl** Control) override {
    return Inner->ldap_create_page_control(ld, PageSize, Cookie, IsCritical, Control);
  }
  int32_t ldap_parse_page_control(TLDAPHandle ld, TLDAPControl** ServerControls, uint32_t* TotalCount,
                                  BerVal** Cookie) override {
    return Inner->ldap_parse_page_control(ld, ServerControls, TotalCount, Cookie);
  }
  int32_t ldap_control_free(TLDAPControl* Control) override { return Inner->ldap_control_free(Control); }
  int32_t ldap_controls_free(TLDAPControl** Controls) override { return Inner->ldap_controls_free(Controls); }
  int32_t bind_ntlm(TLDAPHandle ld, std::string_view User, std::string_view Domain,
                    std::string_view Password) override {
    return Inner->bind_ntlm(ld, User, Domain, Password);
  }
  bool IsSSLSupported() override { return Inner->IsSSLSupported(); }
  bool IsLDAPInitalizeSupported() override { return Inner->IsLDAPInitalizeSupported(); }
  bool IsPagingSupported() override { return Inner->IsPagingSupported(); }
  // The capability answers come from the real driver, so wrapping it does not make NTLM available.
  bool IsNTLMSupported() override { return Inner->IsNTLMSupported(); }
  void SetOptReferrals(TLDAPHandle ld, bool On) override { Inner->SetOptReferrals(ld, On); }
};
// This has the form the driver factory expects. Each call returns a new wrapper with its own inner
// driver, and all of them share the static lookup credentials.
std::unique_ptr<LDAPUnit::TLDAPDriver> MakeUPNBindDriver() { return std::make_unique<TUPNBindDriver>(); }

class LDAPSyncServer : public LDAPSyncSettings {
 protected:
  // Without slapd installed, Server stays null and each test skips itself in SetUp. A failed start
  // is kept as text, because the checks in SetUp then report it for every test.
  static void SetUpTestSuite() {
    if (!testsupport::TSlapdTestServer::Installed()) return;
    Server = std::make_unique<testsupport::TSlapdTestServer>();
    Server->ExtraSchema = ADSchema;
    // As a directory may: a name with an empty password binds
    // unauthenticated (anonymously) with success.
    Server->AllowUnauthenticatedBind = true;
    StartError = Server->Start();
  }
  static void TearDownTestSuite() { Server.reset(); }
  void SetUp() override {
    // The base fixture is prepared before the possible skip, since googletest runs TearDown after
    // a skipped SetUp too and TearDown relies on it.
    LDAPSyncSettings::SetUp();
    if (!Server) GTEST_SKIP() << "slapd or ldap-utils is not installed";
    ASSERT_EQ(StartError, "");
    testsupport::KeepLDAPLoaded();
    // The driver from an earlier test is released, so that the next LDAP use creates one from the
    // factory set at that time.
    LDAPUnit::ldap_freelibrary();
    LDAPUnit::UseWindowsDll = false;
    // This removes the base entry together with everything below it, so no test sees another's
    // accounts. On an empty directory the command fails, and its output is deliberately not
    // examined.
    Server->Tool("ldapdelete", "-r dc=example,dc=com");
    MailServer.ADSyncLog = StructureUnit::ltExtended;
    MailServer.LDAPShared = true;
    MailServer.LDAPUserHost.Assign(Server->URL());
    // For example.com the placeholder expands to "dc=example,dc=com", the subtree that Find
    // searches and that is cleared above.
    MailServer.LDAPUserBase.Assign("%domain_dc%");
    MailServer.LDAPUserUser.Assign(testsupport::TSlapdTestServer::RootDN);
    MailServer.LDAPUserPass.Assign(Server->RootPassword);
  }
  void TearDown() override {
    // The driver goes first and the factory is restored afterwards, so a driver made by a test's
    // own factory does not carry over into the next test.
    LDAPUnit::ldap_freelibrary();
    LDAPUnit::OpenLDAPDriverFactory = SavedFactory;
    LDAPSyncSettings::TearDown();
  }

  /// The entries below dc=example,dc=com matching Filter, as LDIF.
  std::string Find(const std::string& Filter, const std::string& Attrs = "") const {
    // The single quotes keep the shell away from the parentheses, stars and blanks of a filter, so
    // the filter itself must not contain one. No match gives an empty string, which the tests
    // compare against.
    return Server->Tool("ldapsearch", "-LLL -b dc=example,dc=com '" + Filter + "' " + Attrs);
  }
  // This counts matches that do not overlap. What must not be empty, or the position would never
  // advance. Counting "mail: " leaves out the "mail=" inside a DN, which is why it gives the
  // number of mail values.
  static size_t Count(const std::string& LDIF, const std::string& What) {
    size_t N = 0;
    for (size_t P = 0; (P = LDIF.find(What, P)) != std::string::npos; P += What.size()) ++N;
    return N;
  }
  /// Every line the test's logs hold.
  std::string AllLogs() const {
    // Both logs are joined, so a check for a message or for the absence of a password does not
    // depend on which one receives the line.
    std::string R;
    for (const char* F : {"maintenance", "adsync"})
      for (const std::string& L : LogLines(Root, F)) R += L + "\n";
    return R;
  }
  // Aliases is a list separated by ";" whose first name is the main alias, the one that goes into
  // the entry's DN.
  TUserSetting Person(const std::string& Aliases, const std::string& Name) {
    TUserSetting U = MakeUser(Aliases);
    U.Name.Assign(Name);
    return U;
  }
  /// Adds a directory entry with Extra lines (LDIF) through ldap-utils.
  void AddEntry(const std::string& DN, const std::string& Extra) {
    // The same file name is used for each entry and overwritten, which works because ldapadd has
    // finished before the next call.
    const std::string File = Root + "entry.ldif";
    std::ofstream(File) << "dn: " << DN << "\n" << Extra;
    // The outcome of ldapadd is not looked at. The base search after it proves that the entry
    // exists, and a failed assertion there leaves only this helper, not the calling test.
    Server->Tool("ldapadd", "-f '" + File + "' >/dev/null");
    ASSERT_NE(Server->Tool("ldapsearch", "-LLL -s base -b '" + DN + "' dn"), "") << DN;
  }
  void AddDomainRoot() {
    // SetUp clears dc=example,dc=com but not its parent, so dc=com may remain from an earlier test
    // and is added only if absent. The parent has to exist before the child can be added.
    if (Server->Tool("ldapsearch", "-LLL -s base -b dc=com dn").empty())
      AddEntry("dc=com", "objectClass: dcObject\nobjectClass: organization\ndc: com\no: Test\n");
    AddEntry("dc=example,dc=com", "objectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n");
  }

  // These are static because the suite-level functions have no fixture object. A derived fixture
  // is a suite of its own and runs them again, with a new server in the same variable.
  static inline std::unique_ptr<testsupport::TSlapdTestServer> Server;
  static inline std::string StartError;
  // This is initialised when the fixture object is built, before a test body can replace the
  // factory, so it holds the value to restore.
  LDAPUnit::TLDAPDriverFactory SavedFactory = LDAPUnit::OpenLDAPDriverFactory;
};

TEST_F(LDAPSyncServer, SavedAccountsAppearAndFollowRenamesAndDeletes) {
  // The entry must appear through the normal account save, since the test has not called
  // LDAPSyncAccount at this point.
  int32_t Index = Save("example.com", Person("joe;j.doe;jd", "Joe Doe"));
  std::string LDIF = Find("(cn=Joe Doe)", "cn sn givenName mail objectClass");
  EXPECT_NE(LDIF.find("dn: cn=Joe Doe+mail=joe@example.com,dc=example,dc=com"), std::string::npos) << LDIF;
  EXPECT_NE(LDIF.find("objectClass: inetOrgPerson"), std::string::npos);
  EXPECT_NE(LDIF.find("sn: Doe"), std::string::npos) << LDIF;
  EXPECT_NE(LDIF.find("givenName: Joe"), std::string::npos) << LDIF;
  // All three aliases become mail values, although only the first is part of the DN.
  EXPECT_EQ(Count(LDIF, "mail: "), 3u) << LDIF;

  // A new full name renames the entry; the attributes follow.
  TUserSetting U = Person("joe;j.doe", "Joseph Doe");
  U.MailBoxPath.Clear();
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  // The old full name must no longer match, so the rename has to remove the previous cn value and
  // not merely add the new one.
  EXPECT_EQ(Find("(cn=Joe Doe)", "dn"), "");
  LDIF = Find("(cn=Joseph Doe)", "mail");
  EXPECT_NE(LDIF.find("dn: cn=Joseph Doe+mail=joe@example.com,"), std::string::npos) << LDIF;
  EXPECT_EQ(Count(LDIF, "mail: "), 2u) << LDIF;

  // A new main alias renames it too.
  U = Person("joey;j.doe", "Joseph Doe");
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  LDIF = Find("(objectClass=inetOrgPerson)", "mail");
  // Exactly one DN shows that the entry was moved. A second entry under the new alias, with the
  // old one left behind, would give two.
  EXPECT_EQ(Count(LDIF, "dn: "), 1u) << LDIF;
  EXPECT_NE(LDIF.find("+mail=joey@example.com,"), std::string::npos) << LDIF;

  // Deleting the account removes the entry; the record after it need not
  // be a user account.
  EXPECT_TRUE(LDAPSyncAccount(U, U, "example.com", lstDelete));
  EXPECT_EQ(Find("(objectClass=inetOrgPerson)", "dn"), "");
  ASSERT_TRUE(LDAPSyncAccount(U, U, "example.com", lstAdd));
  // The entry to delete is found from the first record, which is why an empty second record is
  // enough.
  EXPECT_TRUE(LDAPSyncAccount(U, TUserSetting{}, "example.com", lstDelete));
  EXPECT_EQ(Find("(objectClass=inetOrgPerson)", "dn"), "");
  // A user account saved as another kind is no user any more: its entry goes.
  ASSERT_TRUE(LDAPSyncAccount(U, U, "example.com", lstAdd));
  TUserSetting List = MakeUser("joey", "", StructureUnit::aaMailingList);
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", List, Index, "test"));
  EXPECT_EQ(Find("(objectClass=inetOrgPerson)", "dn"), "");
  const std::string Logs = AllLogs();
  // The check matches the log text letter for letter, including its spelling "suceeded".
  EXPECT_NE(Logs.find("AD synchronization of joey suceeded."), std::string::npos) << Logs;
  EXPECT_EQ(Logs.find(Server->RootPassword), std::string::npos);
}

TEST_F(LDAPSyncServer, ModifyKeepsTheEntrysClasses) {
  int32_t Index = Save("example.com", Person("joe", "Joe Doe"));
  const std::string DN = "cn=Joe Doe+mail=joe@example.com,dc=example,dc=com";
  // The full name is split for the directory: "Joe Doe" gives the given name Joe and the surname
  // Doe.
  ASSERT_NE(Find("(cn=Joe Doe)", "givenName").find("givenName: Joe"), std::string::npos);
  // The directory's own additions to the entry: a further object class.
  const std::string File = Root + "modify.ldif";
  // extensibleObject is an auxiliary class that requires no attributes of its own, so it can be
  // added to a finished entry by itself.
  std::ofstream(File) << "dn: " << DN << "\nchangetype: modify\nadd: objectClass\nobjectClass: extensibleObject\n";
  Server->Tool("ldapmodify", "-f '" + File + "' >/dev/null");
  ASSERT_NE(Find("(cn=Joe Doe)", "objectClass").find("objectClass: extensibleObject"), std::string::npos);
  // The same full name: a modify in place.
  TUserSetting U = Person("joe", "Joe Doe");
  // Both records give the same DN, so no rename takes place. Replacing objectClass with the
  // mirror's own list would drop the added class.
  ASSERT_TRUE(LDAPSyncAccount(U, U, "example.com", lstModify));
  std::string LDIF = Find("(cn=Joe Doe)", "objectClass givenName sn");
  EXPECT_NE(LDIF.find("objectClass: extensibleObject"), std::string::npos) << LDIF;
  EXPECT_NE(LDIF.find("objectClass: inetOrgPerson"), std::string::npos) << LDIF;
  EXPECT_NE(LDIF.find("givenName: Joe"), std::string::npos) << LDIF;
  // A single word becomes the surname and leaves no given name, so the modify that follows the
  // rename has to remove "Joe".
  U = Person("joe", "Doe");  // a rename, then a modify
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  // The search goes by mail because the cn has just changed, while the address is the same before
  // and after.
  LDIF = Find("(mail=joe@example.com)", "objectClass givenName sn cn");
  EXPECT_NE(LDIF.find("objectClass: extensibleObject"), std::string::npos) << LDIF;
  EXPECT_NE(LDIF.find("sn: Doe"), std::string::npos) << LDIF;
  // The name has no given name any more: the entry's goes too.
  EXPECT_EQ(LDIF.find("givenName"), std::string::npos) << LDIF;
}

TEST_F(LDAPSyncServer, ModifyRemovesTheGivenNameTheAccountNoLongerHas) {
  // "Kim" has one word: it is stored as cn and as sn, and no givenName is written.
  const TUserSetting U = Person("kim", "Kim");
  ASSERT_TRUE(LDAPSyncAccount(U, U, "example.com", lstAdd));
  const std::string DN = "cn=Kim+mail=kim@example.com,dc=example,dc=com";
  ASSERT_EQ(Find("(cn=Kim)", "givenName").find("givenName"), std::string::npos);
  // A given name the entry holds but the account does not (an older name,
  // or one written by hand).
  const std::string File = Root + "given.ldif";
  // The value is added behind the synchronisation's back, so the modify must find it on the entry
  // and cannot conclude from the two equal account records that nothing needs removing.
  std::ofstream(File) << "dn: " << DN << "\nchangetype: modify\nadd: givenName\ngivenName: Old\n";
  Server->Tool("ldapmodify", "-f '" + File + "' >/dev/null");
  ASSERT_NE(Find("(cn=Kim)", "givenName").find("givenName: Old"), std::string::npos);
  ASSERT_TRUE(LDAPSyncAccount(U, U, "example.com", lstModify));
  std::string LDIF = Find("(cn=Kim)", "givenName sn cn mail");
  EXPECT_EQ(LDIF.find("givenName"), std::string::npos) << LDIF;
  EXPECT_NE(LDIF.find("sn: Kim"), std::string::npos) << LDIF;
  // Without one on the entry, the same modify is no error; a given name
  // the account has again is written.
  EXPECT_TRUE(LDAPSyncAccount(U, U, "example.com", lstModify));
  // Going from "Kim" to "Kim Lee" changes the cn and so the DN: the entry is renamed first, and
  // then gets the given name Kim and the surname Lee.
  const TUserSetting Named = Person("kim", "Kim Lee");
  ASSERT_TRUE(LDAPSyncAccount(U, Named, "example.com", lstModify));
  LDIF = Find("(mail=kim@example.com)", "givenName sn");
  EXPECT_NE(LDIF.find("givenName: Kim"), std::string::npos) << LDIF;
  EXPECT_NE(LDIF.find("sn: Lee"), std::string::npos) << LDIF;
}

TEST_F(LDAPSyncServer, MissingEntriesAreAddedAndFailedRenamesAddBeforeDeleting) {
  // A modify of an account whose entry is missing adds it.
  const TUserSetting Ann = Person("ann", "Ann Lee");
  EXPECT_TRUE(LDAPSyncAccount(Ann, Ann, "example.com", lstModify));
  EXPECT_NE(Find("(cn=Ann Lee)", "dn"), "");
  // A rename whose old entry is missing: the new entry is added.
  const TUserSetting Bob = Person("bob", "Bob Old"), Bob2 = Person("bob", "Bob New");
  // The rename has no source entry, so the fallback adds "Bob New" from the new record. The
  // missing old entry does not make the whole call fail.
  EXPECT_TRUE(LDAPSyncAccount(Bob, Bob2, "example.com", lstModify));
  EXPECT_NE(Find("(cn=Bob New)", "dn"), "");
  // A rename onto an entry that is already there fails; the add of the new
  // entry fails too, so the old one stays.
  const TUserSetting Cat = Person("cat", "Cat One"), Cat2 = Person("cat", "Cat Two");
  ASSERT_TRUE(LDAPSyncAccount(Cat, Cat, "example.com", lstAdd));
  ASSERT_TRUE(LDAPSyncAccount(Cat2, Cat2, "example.com", lstAdd));
  // The order of the fallback matters: the old entry may be deleted only after the new one has
  // been added. Deleting first would lose "Cat One" here, because the add fails.
  EXPECT_FALSE(LDAPSyncAccount(Cat, Cat2, "example.com", lstModify));
  EXPECT_NE(Find("(cn=Cat One)", "dn"), "");
  EXPECT_NE(Find("(cn=Cat Two)", "dn"), "");
}

TEST_F(LDAPSyncServer, BypassListPrimaryAliasOnlyAndSpecialNames) {
  // The bypass file holds full addresses, one per line, not bare aliases.
  std::ofstream(CommandUnit::ConfigPath + "ldapbypass.dat") << "hidden@example.com\n";
  const TUserSetting Hidden = Person("hidden", "Hidden One");
  // The directory is reachable and the credentials are right, so the refusal comes from the bypass
  // list alone.
  EXPECT_FALSE(LDAPSyncAccount(Hidden, Hidden, "example.com", lstAdd));
  EXPECT_EQ(Find("(cn=Hidden One)", "dn"), "");
  EXPECT_NE(AllLogs().find("AD synchronization of hidden was not performed"), std::string::npos);

  MailServer.LDAPSyncPrimaryAliasOnly = true;
  const TUserSetting Three = Person("tri;tri2;tri3", "Tri Alias");
  EXPECT_TRUE(LDAPSyncAccount(Three, Three, "example.com", lstAdd));
  // With the option on, only the main alias "tri" is written. The three aliases would otherwise
  // give three mail values.
  EXPECT_EQ(Count(Find("(cn=Tri Alias)", "mail"), "mail: "), 1u);

  // Names with DN and filter specials, and a code-page name, are stored as
  // they are; a one-word name gives its surname from the whole name.
  for (const char* Name : {"Lee, Ann+Co (\"x\") \\ *", "Ren\xe9 M\xfcller", "Madonna"}) {
    // The alias is made from the length of the name, giving s21, s11 and s7, so the three entries
    // have different addresses.
    const TUserSetting U = Person("s" + std::to_string(std::string(Name).size()), Name);
    EXPECT_TRUE(LDAPSyncAccount(U, U, "example.com", lstAdd)) << Name;
    // The modify must build the same DN as the add did. If a special character were treated
    // differently in the two, the entry would not be found under its name.
    EXPECT_TRUE(LDAPSyncAccount(U, U, "example.com", lstModify)) << Name;
  }
  // In a search filter parentheses, backslash and star are written as hexadecimal escapes. The
  // comma and plus need none there, unlike in a DN.
  EXPECT_NE(Find("(cn=Lee, Ann+Co \\28\"x\"\\29 \\5c \\2a)", "dn"), "");
  // The account holds single code-page bytes, E9 and FC. The directory must hold their UTF-8
  // forms, C3 A9 and C3 BC.
  EXPECT_NE(Find("(cn=Ren\xc3\xa9 M\xc3\xbcller)", "dn"), "");
  EXPECT_NE(Find("(sn=Madonna)", "dn"), "");
  // A name that tries to add a line stays one value.
  const TUserSetting Inject = Person("inj", "Eve\r\nmail: boss@example.com");
  EXPECT_TRUE(LDAPSyncAccount(Inject, Inject, "example.com", lstAdd));
  // The filter compares whole values, so it would match only if the text after the line break had
  // become a mail value of its own.
  EXPECT_EQ(Find("(mail=boss@example.com)", "dn"), "");
}

TEST_F(LDAPSyncServer, FailedBindIsNotPerformed) {
  // The server is reachable but refuses the bind, and the log then says "was not performed", the
  // same wording as for a bypassed account.
  MailServer.LDAPUserPass.Assign("wrong");
  const TUserSetting U = Person("joe", "Joe Doe");
  EXPECT_FALSE(LDAPSyncAccount(U, U, "example.com", lstAdd));
  EXPECT_NE(AllLogs().find("AD synchronization of joe was not performed"), std::string::npos);
  // The server's own slapd configuration is used when no directory is set.
  MailServer.LDAPUserHost.Assign("");
  fs::create_directories(Root + "ldap");
  // The suffix may contain the same placeholder as the configured base and is expanded for the
  // account's domain in the same way.
  std::ofstream(Root + "ldap/slapd.conf")
      << "suffix \"%domain_dc%\"\nrootdn \"" << testsupport::TSlapdTestServer::RootDN << "\"\nrootpw "
      << Server->RootPassword << "\n";
  // The configuration file gives neither address nor port. On this path they come from BindIP,
  // which is pointed at the port of the test's slapd.
  MailServer.Config.System.BindIP.Assign("127.0.0.1:" + std::to_string(Server->Port));
  // LDAPUserPass still holds the wrong password. The add succeeds because the credentials now come
  // from the rootdn and rootpw lines.
  EXPECT_TRUE(LDAPSyncAccount(U, U, "example.com", lstAdd));
  EXPECT_NE(Find("(cn=Joe Doe)", "dn"), "");
}

/// The password in double quotes as UTF-16LE bytes, as the directory takes it.
std::string QuotedUTF16(std::u16string_view Password) {
  // Each 16-bit unit is written low byte first. A password A would give 22 00 41 00 22 00, where
  // 22 is the quote on either side.
  std::string R;
  for (char16_t C : u"\"" + std::u16string(Password) + u"\"") {
    R += static_cast<char>(C & 0xFF);
    R += static_cast<char>(C >> 8);
  }
  return R;
}

TEST_F(LDAPSyncServer, PasswordChangeWritesUnicodePwd) {
  AddDomainRoot();
  const std::string DN = "cn=Joe Doe,dc=example,dc=com";
  AddEntry(DN,
           "objectClass: inetOrgPerson\nobjectClass: testADAccount\ncn: Joe Doe\nsn: Doe\n"
           "mail: joe@example.com\n");
  // The password change takes its host, credentials and search base from this domain entry and not
  // from the LDAPUser settings used for mirroring.
  std::ofstream(CommandUnit::ConfigPath + "syncad.dat")
      << "<DOMAINS><D><DOMAIN>example.com</DOMAIN><HOST>" << Server->URL() << "</HOST><USER>"
      << testsupport::TSlapdTestServer::RootDN << "</USER><PASS>" << Server->RootPassword
      << "</PASS><DN>dc=example,dc=com</DN></D></DOMAINS>";
  // The password is passed as UTF-8, where the accented letter takes two bytes (C3 A9). The
  // directory must receive it as the single unit 00E9, so a plain widening of bytes would be
  // wrong.
  const std::string NewPass = "N\xc3\xa9w-Pass1";
  EXPECT_TRUE(ADChangeUserPassword("example.com", "joe@example.com", NewPass));
  const std::string Expected = QuotedUTF16(u"N\u00e9w-Pass1");
  const std::string LDIF = Find("(mail=joe@example.com)", "unicodePwd");
  // LDIF marks a base64 value with a double colon. It is used here because every second byte of
  // the stored password is zero.
  EXPECT_NE(LDIF.find("unicodePwd:: " + Base64::Base64Encode(Expected)), std::string::npos) << LDIF;
  // No entry for the address, and an address that would widen the search:
  // nothing is changed.
  EXPECT_FALSE(ADChangeUserPassword("example.com", "nobody@example.com", "x"));
  // Put into the filter unescaped, "*" would match joe's entry and change his password. The next
  // check shows the earlier value is still in place.
  EXPECT_FALSE(ADChangeUserPassword("example.com", "*", "Other-Pass2"));
  EXPECT_NE(Find("(mail=joe@example.com)", "unicodePwd").find(Base64::Base64Encode(Expected)), std::string::npos);
  // No entry of syncad.dat names other.org, so there is no directory to ask.
  EXPECT_FALSE(ADChangeUserPassword("other.org", "joe@other.org", "x"));
  // Saving a directory account with a new password changes it there.
  MailServer.LDAPShared = false;
  TUserSetting U = Person("joe", "Joe Doe");
  U.AuthMode = StructureUnit::amAD;
  int32_t Index = Save("example.com", U);
  U.Password.Assign("Saved-Pass3");
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  EXPECT_NE(Find("(mail=joe@example.com)", "unicodePwd").find(Base64::Base64Encode(QuotedUTF16(u"Saved-Pass3"))),
            std::string::npos);
  const std::string Logs = AllLogs();
  // The log names the entry, the attribute and the result code 0, with "*" standing where the
  // value would be.
  EXPECT_NE(Logs.find("ldap_ldifaction (" + DN + ",unicodePwd::*) = 0"), std::string::npos) << Logs;
  // The encoded form is looked for too, since base64 in a log would reveal the password just as
  // the plain text would.
  for (const std::string& Secret :
       {NewPass, std::string("Saved-Pass3"), Server->RootPassword, Base64::Base64Encode(Expected)})
    EXPECT_EQ(Logs.find(Secret), std::string::npos) << Secret;
}

class DirectoryBindLogin : public LDAPSyncServer {
 protected:
  void SetUp() override {
    LDAPSyncServer::SetUp();
    // A skip or failed assertion in the base SetUp returns only from that function. Without this
    // check the entries would be added with no server behind them.
    if (IsSkipped() || HasFatalFailure()) return;
    AddDomainRoot();
    // userPassword is what slapd checks in a bind. userPrincipalName serves the lookup of
    // TUPNBindDriver and plays no part when a full DN is given.
    AddEntry(UserDN,
             "objectClass: inetOrgPerson\nobjectClass: testADAccount\ncn: Joe Doe\nsn: Doe\n"
             "userPrincipalName: joe@example.com\nuserPassword: Right-1\n");
  }
  // The record is not saved: CheckAuthMode works from the one it is given. Value is "URL;bind
  // name", with further servers after "|". If the bind name is left out, the account's address is
  // used.
  bool Login(const std::string& Value, const std::string& Password) {
    TUserSetting U = MakeUser("joe");
    U.AuthMode = StructureUnit::amAD;
    U.AuthModeValue.Assign(Value);
    return AccountUnit::CheckAuthMode(U, Password, "example.com");
  }
  const std::string UserDN = "cn=Joe Doe,dc=example,dc=com";
};

TEST_F(DirectoryBindLogin, RightPasswordOnlyAndNeverAnEmptyOne) {
  // The bind DN is given in full here, so these logins need no name lookup and run with the
  // ordinary driver.
  const std::string Value = Server->URL() + ";" + UserDN;
  EXPECT_TRUE(Login(Value, "Right-1"));
  EXPECT_FALSE(Login(Value, "wrong"));
  EXPECT_FALSE(Login(Value, "right-1"));
  EXPECT_FALSE(Login(Value, ""));
  // The second server is tried only when the first refuses.
  EXPECT_TRUE(Login("ldap://127.0.0.1:1;" + UserDN + "|" + Value, "Right-1"));
  // The first server of the pair cannot be reached, so the login goes on to the second. There the
  // wrong password is refused, and the whole login fails.
  EXPECT_FALSE(Login("ldap://127.0.0.1:1;" + UserDN + "|" + Value, "wrong"));
  // The count of seven checked below is one bind each for the right password and the two wrong
  // ones, none for the empty one, and two for each of the two logins that list a second server.
  const std::string Logs = AllLogs();
  EXPECT_NE(Logs.find("AD auth on remote server performed (user=" + UserDN + ") result=1"), std::string::npos) << Logs;
  // Code 49 is LDAP's invalidCredentials: the server was reached and answered, unlike the failures
  // at the first address.
  EXPECT_NE(Logs.find("AD auth on remote server performed (user=" + UserDN + ") result=0[49, Invalid credentials]"),
            std::string::npos)
      << Logs;
  // Every bind with a password is logged; none was made without one.
  EXPECT_EQ(Count(Logs, "AD auth on remote server performed"), 7u) << Logs;
  for (const char* Secret : {"Right-1", "wrong"}) EXPECT_EQ(Logs.find(Secret), std::string::npos) << Secret;
}

TEST_F(DirectoryBindLogin, PasswordsWithNulBytesOrEmptyNeverBindAndNeverLogIn) {
  using namespace std::string_literals;
  // The directory itself lets a name with an empty password in.
  {
    // This establishes the condition the test rests on. If the server itself refused empty
    // passwords, the refusals below would prove nothing about the mail server's own code. Should
    // the command fail to run, Who stays empty and the check fails.
    std::string Who;
    const std::string Cmd = "ldapwhoami -x -H " + Server->URL() + " -D '" + UserDN + "' -w '' 2>/dev/null";
    if (FILE* P = ::popen(Cmd.c_str(), "r")) {
      char Buf[256];
      while (std::fgets(Buf, sizeof Buf, P)) Who += Buf;
      ::pclose(P);
    }
    EXPECT_EQ(Who, "anonymous\n");
  }
  ASSERT_TRUE(LDAPUnit::ldap_initlibrary(nullptr));
  {
    TLDAPHandle ld = testsupport::LDAPConnect(Server->URL());
    ASSERT_NE(ld, nullptr);
    // The server has just been seen to accept this combination, so the error code must come from
    // the LDAP layer itself.
    EXPECT_EQ(LDAPUnit::ldap_bind_s(ld, UserDN, "", LDAPUnit::LDAP_AUTH_SIMPLE), LDAPUnit::LDAP_INAPPROPRIATE_AUTH);
    // Read as a C string, this password would end at its first byte and count as empty, which the
    // server lets in. The one after it would read as the right password. The s suffix keeps the
    // bytes behind the zero.
    EXPECT_EQ(LDAPUnit::ldap_bind_s(ld, UserDN, "\0Right-1"s, LDAPUnit::LDAP_AUTH_SIMPLE), LDAPUnit::LDAP_PARAM_ERROR);
    EXPECT_EQ(LDAPUnit::ldap_bind_s(ld, UserDN, "Right-1\0x"s, LDAPUnit::LDAP_AUTH_SIMPLE), LDAPUnit::LDAP_PARAM_ERROR);
    EXPECT_EQ(LDAPUnit::ldap_dobind_ntlm(ld, "joe", "example.com", ""), LDAPUnit::LDAP_INAPPROPRIATE_AUTH);
    // The handle is still usable after the refusals, which also shows that the DN and the
    // connection were right all along.
    EXPECT_EQ(LDAPUnit::ldap_bind_s(ld, UserDN, "Right-1", LDAPUnit::LDAP_AUTH_SIMPLE), 0);
    LDAPUnit::ldap_unbind_s(ld);
  }
  // Six refused logins precede the right one for each account, so a policy that reacts to failures
  // could otherwise affect the result.
  MailServer.LoginPolicy = false;
  const std::string Value = Server->URL() + ";" + UserDN;
  const std::string Refused[] = {""s, "\0"s, "\0Right-1"s, "\0anything"s, "Right-1\0"s, "Right-1\0junk"s};
  // Every mode, each account holding its right password "Right-1" in its
  // own form (the legacy digest: MD5 of the UTF-16LE text); the directory
  // modes bind against the server.
  std::string UTF16;
  // Each character is followed by a zero byte, which gives the 14 bytes whose digest is stored for
  // the md5 account.
  for (char C : std::string("Right-1")) UTF16 += {C, '\0'};
  // Stored is the password kept in the account and ModeValue the server to bind to. The amAny
  // account has neither and still accepts "Right-1", so its refusals depend on the form of the
  // password alone.
  struct TMode {
    StructureUnit::TAuthMode Mode;
    std::string Alias, Stored, ModeValue;
  } Modes[] = {
      {StructureUnit::amStandard, "std", "Right-1", ""},
      {StructureUnit::amStandardCaseInsensitive, "ci", "RIGHT-1", ""},
      {StructureUnit::amStandardWideStringMD5, "md5", AccountUnit::StrMD5Hex(UTF16), ""},
      {StructureUnit::amAD, "ad", "", Value},
      {StructureUnit::amADTemporary, "adt", "", Value},
      {StructureUnit::amAny, "any", "", ""},
  };
  for (const TMode& M : Modes) {
    TUserSetting U = MakeUser(M.Alias, M.Stored);
    U.AuthMode = M.Mode;
    U.AuthModeValue.Assign(M.ModeValue);
    Save("example.com", U);
  }
  for (const TMode& M : Modes) {
    const std::string Address = M.Alias + "@example.com";
    for (const std::string& Pass : Refused) {
      // The trace gives the length because the zero bytes would not print. Lengths can coincide:
      // "\0Right-1" and "Right-1\0" both have 8 bytes.
      SCOPED_TRACE(Address + " with " + std::to_string(Pass.size()) + " bytes");
      TUserSetting Found;
      std::string D;
      EXPECT_FALSE(AccountUnit::AuthenticateUser(AccountUnit::gmPASS, Address, Pass, {}, Found, D, {}, true, true,
                                                 true, nullptr, -1, "192.0.2.7"));
      TUserSetting Stored;
      // The record is read back and checked directly as well, so the refusal has to hold in
      // CheckAuthMode too and not only in the login around it.
      ASSERT_TRUE(AccountUnit::GetLocalAccount(Address, Stored, false));
      EXPECT_FALSE(AccountUnit::CheckAuthMode(Stored, Pass, "example.com"));
    }
    // The right password is tried after the refusals. Without it, an account that was set up
    // wrongly would pass all the checks above.
    TUserSetting Found;
    std::string D;
    EXPECT_TRUE(AccountUnit::AuthenticateUser(AccountUnit::gmPASS, Address, "Right-1", {}, Found, D, {}, true, true,
                                              true, nullptr, -1, "192.0.2.7"))
        << Address;
  }
}

TEST_F(DirectoryBindLogin, DefaultBindNameIsThePrincipalName) {
  // SetUp released the driver, so the first login below creates one from this factory. Setting it
  // after a login would leave the ordinary driver in use.
  LDAPUnit::OpenLDAPDriverFactory = MakeUPNBindDriver;
  TUPNBindDriver::RootDN = testsupport::TSlapdTestServer::RootDN;
  TUPNBindDriver::RootPassword = Server->RootPassword;
  EXPECT_TRUE(Login(Server->URL(), "Right-1"));
  // The lookup as root succeeds here and finds the entry. Only the final bind with the given
  // password fails, and that result counts.
  EXPECT_FALSE(Login(Server->URL(), "wrong"));
  EXPECT_FALSE(Login(Server->URL(), ""));
  // The log shows the name the mail server sent. The DN found by the lookup stays inside the
  // test's driver.
  EXPECT_NE(AllLogs().find("(user=joe@example.com) result=1"), std::string::npos) << AllLogs();
  // An NTLM bind is not offered by this driver: refused.
  MailServer.LDAPUseNTLMAuth = MailServer.LDAPUseWindowsDLL = true;
  // The same password was accepted above, so the refusal comes from the two settings. There is no
  // silent return to a simple bind.
  EXPECT_FALSE(Login(Server->URL(), "Right-1"));
}

}  // namespace
}  // namespace accounts_test
