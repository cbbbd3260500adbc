// The LDAP driver over the wide-character library (our wldap32 over
// libldap), side by side with the OpenLDAP driver against a real slapd:
// LDIF adds with a binary photo, non-ASCII names, modifies, renames,
// deletes, names that must not widen a search, ldaps; and the driver
// fallback with the real libraries.
#include "accounts/LDAPWindowsDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/Base64.h"
#include "accounts/LDAPOpenLDAPDriver.h"
#include "core/SocketsUnit.h"
#include "platform/rtl/SysUtils.h"
#include "testsupport/LDAPTestClient.h"
#include "testsupport/SlapdTestServer.h"
#include "testsupport/TLSTestPeer.h"

namespace accounts_test {
namespace {

using namespace LDAPUnit;

// LogLock guards LogText, which CaptureLog appends to and SetUp of the fixture clears. CaptureLog
// is what the cases pass to ldap_initlibrary, so what the library reports collects here for the
// failure messages.
std::mutex LogLock;
std::string LogText;
void CaptureLog(std::string_view Text) {
  std::lock_guard<std::mutex> G(LogLock);
  LogText.append(Text).append("\n");
}
// Returns a copy taken under the lock, so a failing assertion can stream it while another thread
// may still be logging.
std::string AllLog() {
  std::lock_guard<std::mutex> G(LogLock);
  return LogText;
}

using testsupport::KeepLDAPLoaded;

/// Restores the library names and the driver kind after a case.
class TDriverSettings {
 public:
  TDriverSettings() : Windows(WindowsLDAPLibraryName), Open(OpenLDAPLibraryName) {}
  // The library is unloaded before the names go back, so the next ldap_initlibrary starts from
  // nothing loaded and sees the restored names. The driver kind is set to false, not to a saved
  // value.
  ~TDriverSettings() {
    ldap_freelibrary();
    WindowsLDAPLibraryName = Windows;
    OpenLDAPLibraryName = Open;
    UseWindowsDll = false;
  }

 private:
  std::string Windows, Open;
};

// The steps share the global names and UseWindowsDll, so their order matters. Each new pair of
// names is preceded by ldap_freelibrary, because a library that is still loaded would hide what
// the new names lead to.
TEST(LDAPWindowsDriver, LoadsTheLibraryAndFallsBackToIt) {
  KeepLDAPLoaded();
  TDriverSettings Keep;
  ldap_freelibrary();
  UseWindowsDll = false;
  // A library without the wide entry points is refused with its message.
  WindowsLDAPLibraryName = "libldap-2.5.so.0";
  // The constructor has to throw. FAIL() returns from the test, so a driver that is made by
  // mistake does not go on to the later steps.
  try {
    TWindowsDLLLDAPDriver D;
    FAIL() << "the driver was made over a library without the wide entry points";
  } catch (const std::exception& E) {
    EXPECT_STREQ(E.what(), "LDAP: failed to load all needed functions");
  }
  WindowsLDAPLibraryName = "/nonexistent/wldap32.dll";
  try {
    TWindowsDLLLDAPDriver D;
    FAIL() << "the driver was made without a library";
  } catch (const std::exception& E) {
    // The message carries the file name without its folder: "/nonexistent/wldap32.dll" is reported
    // as "wldap32.dll".
    EXPECT_STREQ(E.what(), "Cannot load library: wldap32.dll");
  }
  // OpenLDAP missing, the wide library present: it is made and remembered.
  WindowsLDAPLibraryName = ZANDREL_WLDAP32_SO;
  OpenLDAPLibraryName = "libldap-missing.so.0";
  ASSERT_TRUE(ldap_initlibrary(CaptureLog));
  // The flag was false before the call, so true here shows that the fallback itself switched it.
  // It stays true for the steps below.
  EXPECT_TRUE(UseWindowsDll);
  EXPECT_NE(dynamic_cast<TWindowsDLLLDAPDriver*>(Driver()), nullptr);
  EXPECT_TRUE(ldap_is_ntlm_supported());
  EXPECT_TRUE(Driver()->IsSSLSupported());
  EXPECT_FALSE(Driver()->IsLDAPInitalizeSupported());
  EXPECT_TRUE(Driver()->IsPagingSupported());
  EXPECT_EQ(ldap_err2string(49), "(49) Invalid credentials");
  // A library without ldap_sslinitW still loads; no SSL connection then.
  ldap_freelibrary();
  WindowsLDAPLibraryName = ZANDREL_WLDAP32_NOSSL_SO;
  ASSERT_TRUE(ldap_initlibrary(CaptureLog));
  EXPECT_FALSE(Driver()->IsSSLSupported());
  // Both the unit's function and the driver's own call must answer null when SSL is asked for,
  // rather than hand back a plain connection.
  EXPECT_EQ(ldap_doinit("127.0.0.1", 636, true), nullptr);
  EXPECT_EQ(Driver()->ldap_sslinit("127.0.0.1", 636, 1), nullptr);
  // Neither present: false, and again false.
  ldap_freelibrary();
  WindowsLDAPLibraryName = "/nonexistent/wldap32.dll";
  // Two calls in a row, because a failed load must not leave state behind that lets the next call
  // report success.
  EXPECT_FALSE(ldap_initlibrary(CaptureLog));
  EXPECT_FALSE(ldap_initlibrary(CaptureLog));
}

// ---- Against slapd, with each driver ---------------------------------------------------------

class LDAPBothDrivers : public ::testing::TestWithParam<bool> {
 protected:
  // Runs once for the whole suite, so the cases of both drivers share one slapd. When it is not
  // installed, Server stays null and SetUp skips each case.
  static void SetUpTestSuite() {
    if (!testsupport::TSlapdTestServer::Installed()) return;
    Certs = std::make_unique<testsupport::TTestCerts>();
    Server = std::make_unique<testsupport::TSlapdTestServer>();
    // Without certificates the server is started with empty file names, and the ldaps case skips
    // itself when TLSPort is zero.
    const bool TLS = Certs->Ok();
    StartError = Server->Start(TLS ? Certs->File("server.pem") : "", TLS ? Certs->File("server.key") : "");
  }
  // The server goes first because it was started with the paths of files that belong to Certs.
  static void TearDownTestSuite() {
    Server.reset();
    Certs.reset();
  }
  // The order is fixed: unload, set the name and the kind, then load. A skip or a failed assertion
  // here keeps the test body from running, but TearDown still runs, possibly with ld null.
  void SetUp() override {
    if (!Server) GTEST_SKIP() << "slapd or ldap-utils is not installed";
    ASSERT_EQ(StartError, "");
    KeepLDAPLoaded();
    ldap_freelibrary();
    WindowsLDAPLibraryName = ZANDREL_WLDAP32_SO;
    UseWindowsDll = GetParam();
    ASSERT_TRUE(ldap_initlibrary(CaptureLog));
    // ldap_initlibrary may change UseWindowsDll when it falls back. Without this check and the
    // next, a missing OpenLDAP would let the "OpenLDAP" cases pass on the wide driver.
    ASSERT_EQ(UseWindowsDll, GetParam());
    ASSERT_EQ(dynamic_cast<TWindowsDLLLDAPDriver*>(Driver()) != nullptr, GetParam());
    {
      std::lock_guard<std::mutex> G(LogLock);
      LogText.clear();
    }
    // Each case works below its own suffix, so entries left by another case or by the other driver
    // cannot change its counts. The "/" that gtest puts before the parameter name is replaced:
    // "BindsAndNTLM/Windows" gives "dc=BindsAndNTLM-Windows,dc=com".
    Base = std::string("dc=") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ",dc=com";
    for (char& C : Base)
      if (C == '/') C = '-';
    ld = Connect(Server->URL());
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_bind_s(ld, testsupport::TSlapdTestServer::RootDN, Server->RootPassword, LDAP_AUTH_SIMPLE), 0);
  }
  void TearDown() override {
    // The handle belongs to the loaded library, so it is unbound before that library is freed.
    if (ld) ldap_unbind_s(ld);
    ldap_freelibrary();
    UseWindowsDll = false;
  }

  static TLDAPHandle Connect(const std::string& ServerText) {
    return testsupport::LDAPConnect(ServerText);
  }
  std::string Search(const std::string& From, const std::string& Filter, int32_t* Code = nullptr) {
    return testsupport::LDAPSearch(ld, From, Filter, Code);
  }
  static size_t Entries(const std::string& LDIF) { return testsupport::LDIFEntries(LDIF); }

  static inline std::unique_ptr<testsupport::TTestCerts> Certs;
  static inline std::unique_ptr<testsupport::TSlapdTestServer> Server;
  static inline std::string StartError;
  TLDAPHandle ld = nullptr;
  std::string Base;
};

// 16 bytes: 4 + 10 + 2. The middle piece needs its explicit length because it starts with a NUL,
// at which a plain C string would end. With NUL, CR, LF and bytes that are not UTF-8, the value
// survives only if it is carried as binary.
const std::string Photo = std::string("\xFF\xD8\xFF\xE0", 4) + std::string("\0\r\n JFIF\0\x01", 10) + "\xFF\xD9";

TEST_P(LDAPBothDrivers, AddSearchModifyRenameDelete) {
  // A non-ASCII name: UTF-8 in, wide to the library, UTF-8 back.
  const std::string Name = "J\xC3\xBCrgen \xE2\x82\xAC\xF0\x9F\x98\x80";
  // The last character of Name takes four bytes in UTF-8 and lies above U+FFFF, so it also tests a
  // widening that needs a surrogate pair where wide characters have 16 bits.
  const std::string DN = "cn=" + ldap_escapednitem(Name) + "," + Base;
  // The photo stands after a single colon although its value is Base64, and the search below must
  // return it in the same form. The description holds a line feed, which a plain LDIF line cannot
  // carry, so it comes back after "::".
  const std::string LDIF = "objectClass: inetOrgPerson\r\n" + ldap_ldifline("cn", Name) + "sn: M\xC3\xBCller\r\n" +
                           "mail: a@x.test\r\nmail: b@x.test\r\n" + ldap_ldifline("description", "one\ntwo") +
                           "jpegPhoto: " + Base64::Base64Encode(Photo) + "\r\n";
  ASSERT_EQ(ldap_ldifaction(ld, DN, LDIF, true, true), 0) << AllLog();
  const std::string Found = Search(Base, "(cn=" + ldap_escapefilteritem(Name) + ")");
  ASSERT_EQ(Entries(Found), 1u) << Found << AllLog();
  // rfind with position 0 tests that the text starts with this DN line, so the escaped DN must
  // return byte for byte.
  EXPECT_EQ(Found.rfind("dn: " + DN + "\r\n", 0), 0u) << Found;
  EXPECT_NE(Found.find("sn: M\xC3\xBCller\r\n"), std::string::npos) << Found;
  EXPECT_NE(Found.find("mail: a@x.test\r\nmail: b@x.test\r\n"), std::string::npos) << Found;
  EXPECT_NE(Found.find("description:: " + Base64::Base64Encode("one\ntwo") + "\r\n"), std::string::npos) << Found;
  EXPECT_NE(Found.find("jpegPhoto: " + Base64::Base64Encode(Photo) + "\r\n"), std::string::npos) << Found;
  // Text values through the driver's own value call.
  TLDAPMessage Res = nullptr;
  ASSERT_EQ(ldap_search_s(ld, DN, LDAP_SCOPE_BASE, "(objectClass=*)", {"cn", "mail"}, 0, Res), 0);
  TLDAPMessage E = Driver()->ldap_first_entry(ld, Res);
  ASSERT_NE(E, nullptr);
  EXPECT_EQ(Driver()->ldap_get_dn(ld, E), DN);
  EXPECT_EQ(Driver()->ldap_get_values(ld, E, "mail"), (std::vector<std::string>{"a@x.test", "b@x.test"}));
  EXPECT_EQ(Driver()->ldap_get_values(ld, E, "cn"), std::vector<std::string>{Name});
  EXPECT_TRUE(Driver()->ldap_get_values(ld, E, "sn").empty()) << "not asked for";
  EXPECT_EQ(Driver()->ldap_count_entries(ld, Res), 1);
  EXPECT_EQ(Driver()->ldap_next_entry(ld, E), nullptr);
  // E points into Res, so neither may be used after this.
  ldap_msgfree(Res);

  // Modify: binary and text values replaced.
  const std::string Other = Photo + "more";
  ASSERT_EQ(ldap_ldifaction(ld, DN, "jpegPhoto:: " + Base64::Base64Encode(Other) + "\r\ndescription: \xC3\xA9t\xC3\xA9\r\n",
                            false, false),
            0)
      << AllLog();
  // Read back with the ldapsearch tool, not with the driver under test, so that a mistake made
  // alike in writing and reading cannot cancel itself out. Other has 20 bytes, which is 28
  // characters of Base64; with "jpegPhoto:: " that makes 40, short enough that the tool does not
  // fold the line.
  const std::string Tool = Server->Tool("ldapsearch", "-LLL -b '" + Base + "' '(sn=M*)' jpegPhoto description");
  EXPECT_NE(Tool.find("jpegPhoto:: " + Base64::Base64Encode(Other)), std::string::npos) << Tool;
  EXPECT_NE(Tool.find("description:: " + Base64::Base64Encode("\xC3\xA9t\xC3\xA9")), std::string::npos) << Tool;

  // Rename below the same parent, then delete.
  const std::string NewRDN = "cn=" + ldap_escapednitem("Nuevo, \xC3\x91");
  EXPECT_TRUE(ldap_dorename(ld, DN, NewRDN)) << AllLog();
  int32_t Code = 0;
  Search(DN, "(objectClass=*)", &Code);
  EXPECT_EQ(Code, LDAP_NO_SUCH_OBJECT);
  const std::string NewDN = NewRDN + "," + Base;
  EXPECT_EQ(Entries(Search(NewDN, "(objectClass=*)")), 1u);
  EXPECT_EQ(ldap_delete_s(ld, NewDN), 0);
  // Deleting again must fail with 32, which proves that the first delete removed the entry.
  EXPECT_EQ(ldap_delete_s(ld, NewDN), LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(ldap_err2string(LDAP_NO_SUCH_OBJECT), "(32) No such object");
}

TEST_P(LDAPBothDrivers, SpecialNamesDoNotWidenASearch) {
  // These hold characters with a meaning in a DN (comma, plus, quote, backslash, "#", "=") or in a
  // filter (star, parentheses, backslash). The decoys are what an unescaped filter would also
  // catch: (cn=a*b) matches "ab" and "aXb", and (cn=*) matches every entry with a cn.
  const std::vector<std::string> Names = {"a,b", "a+b", "a\"b", "a\\b", "a*b", "a(b)", "*", "#a", "a=b", "(a)"};
  const std::vector<std::string> Decoys = {"a", "b", "ab", "aXb"};
  auto Add = [&](const std::string& N) {
    return ldap_ldifaction(ld, "cn=" + ldap_escapednitem(N) + "," + Base,
                           "objectClass: inetOrgPerson\r\n" + ldap_ldifline("cn", N) + "sn: s\r\n", true, true);
  };
  for (const std::string& N : Names) ASSERT_EQ(Add(N), 0) << N << "\n" << AllLog();
  for (const std::string& N : Decoys) ASSERT_EQ(Add(N), 0) << N;
  for (const std::string& N : Names) {
    const std::string Found = Search(Base, "(cn=" + ldap_escapefilteritem(N) + ")");
    ASSERT_EQ(Entries(Found), 1u) << N << "\n" << Found;
    // Skips the four characters of "dn: " and stops at the first line end, leaving the bare DN.
    // ldap_getdnitem must then undo the escaping and give back the original name.
    EXPECT_EQ(ldap_getdnitem(Found.substr(4, Found.find("\r\n") - 4), "cn"), N);
  }
  // 10 names and 4 decoys make 14, so no add has overwritten or merged with another.
  EXPECT_EQ(Entries(Search(Base, "(sn=s)")), Names.size() + Decoys.size());
}

TEST_P(LDAPBothDrivers, BindsAndNTLM) {
  // A second handle, because a failed bind leaves its connection anonymous and ld must stay bound
  // as root.
  TLDAPHandle Other = Connect(Server->URL());
  ASSERT_NE(Other, nullptr);
  EXPECT_EQ(ldap_bind_s(Other, testsupport::TSlapdTestServer::RootDN, Server->RootPassword + "x", LDAP_AUTH_SIMPLE),
            49);
  if (GetParam()) {
    // The library has no NTLM: its answer is "not supported".
    ASSERT_TRUE(ldap_is_ntlm_supported());
    const int32_t R = ldap_dobind_ntlm(Other, "admin", "EXAMPLE", "secret");
    EXPECT_EQ(R, 7);
    EXPECT_EQ(ldap_err2string(R), "(7) Authentication method not supported");
  } else {
    EXPECT_FALSE(ldap_is_ntlm_supported());
  }
  ldap_unbind_s(Other);
  // Asynchronous forms: a message id, then its result.
  const int32_t Id = Driver()->ldap_search(ld, "dc=nothing-here,dc=com", LDAP_SCOPE_BASE, "(objectClass=*)", {}, 0);
  ASSERT_GT(Id, 0);
  TLDAPMessage Res = nullptr;
  EXPECT_EQ(Driver()->ldap_result(ld, Id, 1, nullptr, Res), 0x65);  // search result
  ASSERT_NE(Res, nullptr);
  int32_t Err = -1;
  // The return value tells whether the message could be parsed; the server's own code arrives in
  // Err, which starts at -1 so that an unwritten value shows. The last argument, 1, has the call
  // free Res, hence no ldap_msgfree here.
  EXPECT_EQ(Driver()->ldap_parse_result_nodns_noerr_noref(ld, Res, &Err, nullptr, 1), 0);
  EXPECT_EQ(Err, 32) << "no such entry";
}

TEST_P(LDAPBothDrivers, LDAPSWithTheServersCertificate) {
  if (!Server->TLSPort) GTEST_SKIP() << "no test certificate (openssl tool missing)";
  // Option numbers of OpenLDAP, which the wide library passes on to libldap.
  constexpr int32_t OptCACertFile = 0x6002, OptNewContext = 0x600f;
  TLDAPHandle Trusting = Connect(Server->TLSURL());
  ASSERT_NE(Trusting, nullptr);
  const std::string CA = Certs->File("ca.pem");
  const int32_t Zero = 0;
  ASSERT_EQ(Driver()->ldap_set_option(Trusting, OptCACertFile, CA.c_str()), 0);
  // The new TLS context is built from the options set so far, so the CA file has to come first and
  // both must precede the bind. Zero asks for a client context.
  ASSERT_EQ(Driver()->ldap_set_option(Trusting, OptNewContext, &Zero), 0);
  EXPECT_EQ(ldap_bind_s(Trusting, testsupport::TSlapdTestServer::RootDN, Server->RootPassword, LDAP_AUTH_SIMPLE), 0);
  ldap_unbind_s(Trusting);
}

// Bool() runs false, then true. The names become part of the test names and so of each case's
// Base.
INSTANTIATE_TEST_SUITE_P(Drivers, LDAPBothDrivers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Windows" : "OpenLDAP"; });

}  // namespace
}  // namespace accounts_test
