// LDAP client: server texts, DN and filter escaping, the LDIF dialect,
// driver selection, and searches, adds, modifies, renames and deletes
// against a real slapd started by the tests (plain and ldaps).
#include "accounts/LDAPUnit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// Guards LogLines, because ConcurrentFirstCallsMakeOneDriver hands CaptureLog to eight threads at
// once.
std::mutex LogLock;
// Grows across tests; only LDAPServer::SetUp clears it, so tests that inspect the log belong to
// that fixture.
std::vector<std::string> LogLines;
void CaptureLog(std::string_view Text) {
  std::lock_guard<std::mutex> G(LogLock);
  LogLines.emplace_back(Text);
}
// Copies the captured texts in order of arrival, each followed by a newline, so comparing two
// find() positions in the result tells which message came first.
std::string AllLog() {
  std::lock_guard<std::mutex> G(LogLock);
  std::string R;
  for (const std::string& L : LogLines) R += L + "\n";
  return R;
}

using testsupport::KeepLDAPLoaded;

// ---- Texts without a server ------------------------------------------------------------

TEST(LDAPProtocol, SchemeGivesPortAndSSL) {
  struct Case {
    const char* Server;
    const char* Host;
    uint16_t Port;
    bool SSL;
  } Cases[] = {
      {"ldaps://dir.example.com:1636", "dir.example.com:1636", 636, true},
      {"ldap://dir.example.com", "dir.example.com", 389, false},
      // The scheme is matched in any letter case, so a configured TLS
      // connection never silently goes out in clear.
      {"LDAPS://dir.example.com", "dir.example.com", 636, true},
      {"dir.example.com:3389", "dir.example.com:3389", 389, false},
  };
  for (const Case& C : Cases) {
    uint16_t Port = 0;
    // Starts as the opposite of the expected answer, so a call that leaves SSL untouched fails the
    // check.
    bool SSL = !C.SSL;
    EXPECT_EQ(ldap_protocol(C.Server, Port, SSL), C.Host) << C.Server;
    EXPECT_EQ(Port, C.Port) << C.Server;
    EXPECT_EQ(SSL, C.SSL) << C.Server;
  }
}

TEST(LDAPDNItems, EscapedValuesRoundTripAndComponentsAreFound) {
  struct Case {
    std::string Value, Escaped;
  } Cases[] = {
      {"Smith, John", "Smith\\, John"},
      {"a+b", "a\\+b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"x=y;<z>", "x\\=y\\;\\<z\\>"},
      {"#1 ", "\\#1\\ "},
      {" lead", "\\ lead"},
      {"star*(paren)", "star*(paren)"},
      {std::string("nul\0byte", 8), "nul\\00byte"},
      {"Jürgen", "Jürgen"},
  };
  for (const Case& C : Cases) {
    const std::string E = ldap_escapednitem(C.Value);
    EXPECT_EQ(E, C.Escaped);
    EXPECT_EQ(ldap_unescapednitem(E), C.Value);
    // Builds a first component holding two types joined by a bare plus sign. For the value a+b the
    // DN begins cn=a\+b+mail=, so the lookup must split at the second plus and not at the escaped
    // one.
    const std::string DN = "cn=" + E + "+mail=" + ldap_escapednitem("j@x") + ",ou=People,dc=example,dc=com";
    EXPECT_EQ(ldap_getdnitem(DN, "cn"), C.Value) << DN;
    EXPECT_EQ(ldap_getdnitem(DN, "MAIL"), "j@x") << DN;
  }
  // Hexadecimal escapes (as servers may return them) are read too.
  EXPECT_EQ(ldap_unescapednitem("a\\2Cb\\3d"), "a,b=");
  // A type that does not occur gives an empty text, not an exception.
  EXPECT_EQ(ldap_getdnitem("cn=Ann,dc=com", "ou"), "");
  // A type is matched only as a whole type, never inside a value or a
  // longer type name.
  EXPECT_EQ(ldap_getdnitem("mail=l\\=x,l=Town,dc=com", "l"), "Town");
  // The DN text here is cn=a\\,ou=Sales. The two backslashes are one escaped backslash, so the
  // comma after them is a real separator; looking only at the character before the comma would
  // hide the ou.
  EXPECT_EQ(ldap_getdnitem("cn=a\\\\,ou=Sales,dc=com", "ou"), "Sales");
}

TEST(LDAPFilter, ValuesAreEscapedForFilters) {
  EXPECT_EQ(ldap_escapefilteritem("a*b(c)\\d"), "a\\2ab\\28c\\29\\5cd");
  // The explicit length is needed, since a string built from the bare literal would end at the
  // NUL.
  EXPECT_EQ(ldap_escapefilteritem(std::string("x\0y", 3)), "x\\00y");
  // Comma and plus are special in a DN but not in a filter, so the two escaping routines are not
  // interchangeable.
  EXPECT_EQ(ldap_escapefilteritem("plain, name+"), "plain, name+");
}

TEST(LDAPLDIF, DialectIsRead) {
  // Seven bytes with a NUL and a line break inside, so any step that treats the value as text
  // would cut or split it.
  const std::string Photo("\xFF\xD8\x00\r\n\xFF\xD9", 7);
  const std::string LDIF = "dn: cn=x,dc=com\r\n"
                           "mail: a@x\r\n"
                           "mail: b@x  \r\n"
                           "cn: Ann\r\n"
                           "mail: c@x\r\n"
                           "description:: " + Base64::Base64Encode("two\nlines") + "\r\n"
                           "jpegPhoto: " + Base64::Base64Encode(Photo) + "\r\n"
                           "unicodePwd::: " + Base64::Base64Encode("\"pw\"") + "\r\n"
                           "info: folded \r\n"
                           " value\r\n"
                           "\tgoes on\r\n"
                           "x\r\n"
                           "mail:nospace\r\n";
  TLDAPAttribs A;
  std::string Log;
  ASSERT_TRUE(ParseLDIFAttribs(LDIF, LDAP_MOD_REPLACE, A, Log));
  // Only neighbouring lines of the same type share an attribute. The dn line is skipped, the first
  // two mail lines merge, and the mail lines after cn and at the end each start a new attribute:
  // mail, cn, mail, description, jpegPhoto, unicodePwd, info, mail.
  ASSERT_EQ(A.size(), 8u);
  EXPECT_EQ(A[0].mod_type, "mail");
  // The two blanks after b@x in the input are trimmed.
  EXPECT_EQ(A[0].mod_strvals, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(A[1].mod_type, "cn");
  EXPECT_EQ(A[2].mod_strvals, (std::vector<std::string>{"c@x"}));
  EXPECT_EQ(A[3].mod_strvals[0], "two\nlines");
  EXPECT_EQ(A[3].mod_op, LDAP_MOD_REPLACE);
  // One colon is enough for Base64 here because jpegPhoto is known as a binary attribute; for an
  // ordinary type such as cn the text after one colon is taken as it stands.
  EXPECT_EQ(A[4].mod_strvals[0], Photo);
  EXPECT_EQ(A[5].mod_type, "unicodePwd");
  // Three colons decode the value as two do, and also add LDAP_MOD_BVALUES to the operation. The
  // description above, with two colons, keeps the bare operation.
  EXPECT_EQ(A[5].mod_op, LDAP_MOD_REPLACE | LDAP_MOD_BVALUES);
  EXPECT_EQ(A[5].mod_strvals[0], "\"pw\"");
  // Each continuation line loses exactly one leading blank or tab and is joined without a
  // separator: "folded " + "value" + "goes on". The blank after "folded" survives because it is
  // inside the joined value, and the line "x", having no colon, adds nothing.
  EXPECT_EQ(A[6].mod_strvals[0], "folded valuegoes on");
  EXPECT_EQ(A[7].mod_strvals[0], "nospace");
  EXPECT_EQ(A[0].mod_typeW, u"mail");
  EXPECT_NE(Log.find("unicodePwd: ********"), std::string::npos) << Log;
  // The log text names each attribute but masks the password and gives only a size for binary
  // data, so it can be written out without the values themselves.
  EXPECT_EQ(Log.find("pw\""), std::string::npos) << Log;
  EXPECT_NE(Log.find("jpegPhoto: (7 bytes)"), std::string::npos) << Log;
  // RFC form: a binary attribute given with two colons is decoded once.
  TLDAPAttribs B;
  ASSERT_TRUE(ParseLDIFAttribs("jpegPhoto:: " + Base64::Base64Encode(Photo), LDAP_MOD_ADD, B, Log));
  EXPECT_EQ(B[0].mod_strvals[0], Photo);
}

TEST(LDAPLDIF, UnsafeValuesAreWrittenAsBase64AndReadBack) {
  // Apart from "plain" and "a: b", these are values a bare LDIF line could lose or misread: line
  // breaks, a NUL, a leading blank, colon or less-than sign, trailing white space, non-ASCII
  // letters and an empty value.
  const std::string Values[] = {"plain",      "two\nlines", "cr\rhere",  std::string("nul\0x", 5),
                                " lead",      ":colon",     "<less",     "trail ",
                                "tab\t",      "Jürgen",     "",          "a: b"};
  for (const std::string& V : Values) {
    const std::string Line = ldap_ldifline("description", V);
    // find() returns the first newline, so equality with the last index proves that the value put
    // none earlier in the line.
    ASSERT_EQ(Line.find('\n'), Line.size() - 1) << "one line only";
    TLDAPAttribs A;
    std::string Log;
    // The mail line appended here must come out as the second attribute, which shows that the
    // reader finds the end of the first value in the right place.
    ASSERT_TRUE(ParseLDIFAttribs(Line + "mail: x@y\r\n", LDAP_MOD_ADD, A, Log));
    ASSERT_EQ(A.size(), 2u) << "no attribute injected: " << Line;
    EXPECT_EQ(A[0].mod_strvals[0], V);
  }
  EXPECT_EQ(ldap_ldifline("cn", "Ann"), "cn: Ann\r\n");
  // Written plainly, this value would end its own line and be read back as a second attribute,
  // mail, with the value evil.
  EXPECT_EQ(ldap_ldifline("cn", "a\r\nmail: evil"), "cn:: " + Base64::Base64Encode("a\r\nmail: evil") + "\r\n");
}

TEST(LDAPLDIF, TextsBeyondTheLimitsAreRefused) {
  std::string Many;
  // The loop runs kMaxLDIFLines + 1 times, giving one line break more than the limit.
  for (size_t I = 0; I <= kMaxLDIFLines; ++I) Many += "\n";
  TLDAPAttribs A;
  std::string Log;
  EXPECT_FALSE(ParseLDIFAttribs(Many, LDAP_MOD_ADD, A, Log));
  EXPECT_TRUE(A.empty());
}

TEST(LDAPScope, Names) {
  EXPECT_EQ(LDAP_SCOPE_string(0), "LDAP_SCOPE_BASE");
  EXPECT_EQ(LDAP_SCOPE_string(2), "LDAP_SCOPE_SUBTREE");
  // A scope without a name is given as its number, so a log line still shows what was asked.
  EXPECT_EQ(LDAP_SCOPE_string(7), "7");
  EXPECT_TRUE(IsBinaryAttribute("JPEGPhoto"));
  EXPECT_FALSE(IsBinaryAttribute("cn"));
}

// ---- Driver selection --------------------------------------------------------------------

int OpenLDAPMade = 0, WindowsMade = 0;
// Plays a driver whose library is absent. ldap_initlibrary takes the exception as a reason to try
// the other kind and does not pass it on to its caller.
std::unique_ptr<TLDAPDriver> MissingDriver() { throw rtl::Exception("Cannot load library: test"); }
std::unique_ptr<TLDAPDriver> CountedOpenLDAP() {
  ++OpenLDAPMade;
  return std::make_unique<TWindowsOpenLDAPDriver>();
}
/// Stands in for the Windows driver: a real driver object of the other kind.
std::unique_ptr<TLDAPDriver> CountedWindows() {
  // Both counted factories return the same class, so only the counters and UseWindowsDll tell
  // which one was used.
  ++WindowsMade;
  return std::make_unique<TWindowsOpenLDAPDriver>();
}

// Puts the process-wide driver state into a known condition around each test: the loaded driver,
// the two factories, the remembered kind, the library names and the search path. A test that
// changes any further global must restore it itself.
class LDAPDriverSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    KeepLDAPLoaded();
    // A driver that is already loaded would be kept by ldap_initlibrary, and the factories set by
    // the test would never be called.
    ldap_freelibrary();
    SavedOpen = OpenLDAPDriverFactory;
    SavedWindows = WindowsDLLDriverFactory;
    OpenLDAPMade = WindowsMade = 0;
    UseWindowsDll = false;
  }
  void TearDown() override {
    // Drops the driver made by the test's own factories, so that the next initialization goes
    // through the restored ones.
    ldap_freelibrary();
    OpenLDAPDriverFactory = SavedOpen;
    WindowsDLLDriverFactory = SavedWindows;
    UseWindowsDll = false;
    // The names are written out here, not saved in SetUp as the factories are, so later tests run
    // with exactly these two.
    OpenLDAPLibraryName = "libldap-2.5.so.0";
    OpenLBERLibraryName = "liblber-2.5.so.0";
    BaseSearchPath.clear();
  }
  TLDAPDriverFactory SavedOpen = nullptr, SavedWindows = nullptr;
};

TEST_F(LDAPDriverSelection, OpenLDAPFirstAndMadeOnce) {
  OpenLDAPDriverFactory = CountedOpenLDAP;
  WindowsDLLDriverFactory = CountedWindows;
  EXPECT_TRUE(ldap_initlibrary(CaptureLog));
  // With a driver present the call just answers true: no factory runs, and the null log procedure
  // does not replace the first one.
  EXPECT_TRUE(ldap_initlibrary(nullptr));
  EXPECT_EQ(OpenLDAPMade, 1);
  EXPECT_EQ(WindowsMade, 0);
  EXPECT_FALSE(UseWindowsDll);
  EXPECT_EQ(Driver()->OnLog(), CaptureLog) << "the first log procedure stays";
  EXPECT_FALSE(Driver()->IsNTLMSupported());
  EXPECT_TRUE(Driver()->IsLDAPInitalizeSupported());
  EXPECT_FALSE(Driver()->IsSSLSupported());
  EXPECT_TRUE(Driver()->IsPagingSupported());
}

TEST_F(LDAPDriverSelection, ConcurrentFirstCallsMakeOneDriver) {
  OpenLDAPDriverFactory = CountedOpenLDAP;
  std::vector<std::thread> Threads;
  std::atomic<int> Answers{0};
  for (int I = 0; I < 8; ++I)
    Threads.emplace_back([&] { Answers += ldap_initlibrary(CaptureLog) ? 1 : 0; });
  // The joins come before the counters are read, so every thread has finished its call by then.
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(Answers.load(), 8);
  // A thread that saw no driver while another was still making one would raise this count to 2.
  EXPECT_EQ(OpenLDAPMade, 1);
}

TEST_F(LDAPDriverSelection, FallsBackAndRemembersTheKind) {
  OpenLDAPDriverFactory = MissingDriver;
  WindowsDLLDriverFactory = CountedWindows;
  EXPECT_TRUE(ldap_initlibrary(CaptureLog));
  // The successful fallback is recorded in UseWindowsDll, which outlives the driver: freeing the
  // library below leaves it true, and the next call starts with the Windows kind.
  EXPECT_TRUE(UseWindowsDll);
  EXPECT_EQ(WindowsMade, 1);
  ldap_freelibrary();
  // Now preferred: the Windows kind; when it fails, OpenLDAP again.
  WindowsDLLDriverFactory = MissingDriver;
  OpenLDAPDriverFactory = CountedOpenLDAP;
  EXPECT_TRUE(ldap_initlibrary(CaptureLog));
  EXPECT_FALSE(UseWindowsDll);
  EXPECT_EQ(OpenLDAPMade, 1);
}

TEST_F(LDAPDriverSelection, NoLibraryGivesFalseEveryTime) {
  OpenLDAPLibraryName = "libldap-missing.so.0";  // the real driver, its library absent
  // The second round shows that a failed attempt leaves nothing behind that a later call could
  // take for a loaded driver.
  for (int I = 0; I < 2; ++I) {
    EXPECT_FALSE(ldap_initlibrary(CaptureLog));
    EXPECT_EQ(Driver(), nullptr);
  }
  // The flag changes only when a driver was really made, so a failure of both kinds does not alter
  // the preference.
  EXPECT_FALSE(UseWindowsDll);
  // The routines above the driver refuse instead of failing hard.
  EXPECT_EQ(ldap_doinit("127.0.0.1", 389, false), nullptr);
  TLDAPMessage Res = nullptr;
  EXPECT_EQ(ldap_dosearch(nullptr, "dc=com", "(cn=*)", Res), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_ldifaction(nullptr, "cn=x,dc=com", "cn: x", true, true), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_msg2ldif(nullptr, nullptr, 0, nullptr), "");
}

TEST_F(LDAPDriverSelection, ASilentServerEndsTheBindAfterTheTimeOut) {
  // A listener that completes the handshake (the backlog does) and never
  // answers: the bind gives up after the time-out instead of waiting on.
  const int L = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(L, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the empty initializer, so the system picks a free one; getsockname
  // below reads back which.
  ASSERT_EQ(::bind(L, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(::listen(L, 4), 0);
  socklen_t Len = sizeof A;
  ASSERT_EQ(::getsockname(L, reinterpret_cast<sockaddr*>(&A), &Len), 0);
  const int Saved = LDAPTimeoutSeconds;
  // Set before the library is loaded and the handle is made, so the short limit is in force for
  // both and the test waits about a second.
  LDAPTimeoutSeconds = 1;
  ASSERT_TRUE(ldap_initlibrary(CaptureLog));
  TLDAPHandle ld = ldap_doinit("127.0.0.1", ntohs(A.sin_port), false);
  ASSERT_NE(ld, nullptr);
  // Only failure is required; which code a time-out gives is left open.
  EXPECT_NE(ldap_bind_s(ld, "cn=nobody", "x", LDAP_AUTH_SIMPLE), LDAP_SUCCESS);
  // A failed bind does not release the handle, so it still has to be unbound.
  ldap_unbind_s(ld);
  // Restored here because TearDown does not touch the time-out.
  LDAPTimeoutSeconds = Saved;
  ::close(L);
}

TEST_F(LDAPDriverSelection, OpenLDAPLibrariesAreLookedForInTheInstallFolder) {
  namespace fs = std::filesystem;
  // liblber missing everywhere: its message, nothing kept loaded.
  OpenLBERLibraryName = "liblber-missing.so.0";
  // A plain try block instead of EXPECT_THROW, because the message is checked as well.
  try {
    TWindowsOpenLDAPDriver D;
    ADD_FAILURE() << "the driver loaded without liblber";
  } catch (const rtl::Exception& E) {
    // The message lists both places tried: the bare name, then the "ldap" subfolder of
    // BaseSearchPath. With that path empty the second one begins with "/ldap/".
    EXPECT_EQ(E.Message(), "Cannot load one of libraries: liblber-missing.so.0/ldap/liblber-missing.so.0");
  }
  // Both found only in BaseSearchPath's "ldap" subfolder.
  char Tmpl[] = "/tmp/ldap-base-XXXXXX";
  // mkdtemp writes the final name over the X characters, which is why Tmpl is a writable array.
  ASSERT_NE(::mkdtemp(Tmpl), nullptr);
  const std::string Base = Tmpl;
  fs::create_directories(Base + "/ldap");
  // The link names exist nowhere else, so a driver that loads can only have found them through
  // this folder. The targets are the library paths of a 64-bit x86 Debian-style system.
  fs::create_symlink("/usr/lib/x86_64-linux-gnu/libldap-2.5.so.0", Base + "/ldap/libldap-inst.so.0");
  fs::create_symlink("/usr/lib/x86_64-linux-gnu/liblber-2.5.so.0", Base + "/ldap/liblber-inst.so.0");
  OpenLDAPLibraryName = "libldap-inst.so.0";
  OpenLBERLibraryName = "liblber-inst.so.0";
  // The counter-check: with the same names but no search path the load fails, so the success below
  // is due to BaseSearchPath alone.
  EXPECT_THROW(TWindowsOpenLDAPDriver(), rtl::Exception);
  BaseSearchPath = Base;
  EXPECT_NO_THROW(TWindowsOpenLDAPDriver());
  // Removes the links, not the libraries they point to. The temporary driver above is already
  // destroyed at this point.
  fs::remove_all(Base);
}

// ---- Against slapd ------------------------------------------------------------------------

class LDAPServer : public ::testing::Test {
 protected:
  // Starts one slapd for the whole fixture. Entries therefore stay from test to test, and each
  // test works below its own component, dc=t1 to dc=t5; a new test needs one of its own. Without
  // an installed slapd, Server stays null and SetUp skips.
  static void SetUpTestSuite() {
    if (!testsupport::TSlapdTestServer::Installed()) return;
    Certs = std::make_unique<testsupport::TTestCerts>();
    Server = std::make_unique<testsupport::TSlapdTestServer>();
    const bool TLS = Certs->Ok();
    // Empty file names start the server without TLS. The error is kept and reported by SetUp, so
    // each test fails with the reason.
    StartError = Server->Start(TLS ? Certs->File("server.pem") : "", TLS ? Certs->File("server.key") : "");
  }
  static void TearDownTestSuite() {
    // The server goes before the certificates, since it was started with files that belong to
    // them.
    Server.reset();
    Certs.reset();
  }
  void SetUp() override {
    if (!Server) GTEST_SKIP() << "slapd or ldap-utils is not installed";
    ASSERT_EQ(StartError, "");
    KeepLDAPLoaded();
    // Frees any driver left by an earlier test; otherwise its log procedure would stay and
    // CaptureLog would receive nothing.
    ldap_freelibrary();
    UseWindowsDll = false;
    ASSERT_TRUE(ldap_initlibrary(CaptureLog));
    {
      std::lock_guard<std::mutex> G(LogLock);
      // Cleared after loading but before connecting, so AllLog covers this test's own bind as
      // well. PasswordsNeverReachTheLog relies on that for the root password.
      LogLines.clear();
    }
    ld = Connect(Server->URL());
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(ldap_bind_s(ld, testsupport::TSlapdTestServer::RootDN, Server->RootPassword, LDAP_AUTH_SIMPLE), 0);
  }
  void TearDown() override {
    // The handle belongs to the loaded library, so it is closed before the library is freed.
    // GoogleTest runs TearDown even when SetUp stopped early, hence the check for null.
    if (ld) ldap_unbind_s(ld);
    ldap_freelibrary();
  }

  /// A connection to a configured server text, as the callers make it.
  static TLDAPHandle Connect(const std::string& ServerText) {
    return testsupport::LDAPConnect(ServerText);
  }
  /// The LDIF of a subtree search (empty when it failed).
  std::string Search(const std::string& Base, const std::string& Filter, int32_t* Code = nullptr) {
    return testsupport::LDAPSearch(ld, Base, Filter, Code);
  }
  static size_t Entries(const std::string& LDIF) { return testsupport::LDIFEntries(LDIF); }

  static inline std::unique_ptr<testsupport::TTestCerts> Certs;
  static inline std::unique_ptr<testsupport::TSlapdTestServer> Server;
  static inline std::string StartError;
  TLDAPHandle ld = nullptr;
};

// Sixteen bytes, 4 + 10 + 2, with NULs, a line break and bytes above 0x7F. The lengths are
// explicit because the literals contain NULs or high bytes that must survive whole.
const std::string Photo = std::string("\xFF\xD8\xFF\xE0", 4) + std::string("\0\r\n JFIF\0\x01", 10) + "\xFF\xD9";

TEST_F(LDAPServer, AddBelowMissingDomainComponentsAndSearchAsLDIF) {
  const std::string DN = "cn=Ann Lee,dc=t1,dc=example,dc=com";
  const std::string LDIF = "objectClass: inetOrgPerson\r\ncn: Ann Lee\r\nsn: Lee\r\nmail: a@x.test\r\n"
                           "mail: b@x.test\r\n" + ldap_ldifline("description", "line one\nline two") +
                           "jpegPhoto: " + Base64::Base64Encode(Photo) + "\r\n";
  // The fourth argument chooses the operation: true adds the entry, false modifies an existing
  // one.
  ASSERT_EQ(ldap_ldifaction(ld, DN, LDIF, true, true), 0) << AllLog();
  // The upper component was created before the lower one, then the retry.
  const std::string Log = AllLog();
  // Code 32 is LDAP_NO_SUCH_OBJECT: the first add fails because the parents are missing. The
  // missing components are then created from the top down, as a child cannot exist before its
  // parent, and the add is repeated.
  const size_t First = Log.find("ldap_add_s: (32)");
  const size_t Upper = Log.find("DN='dc=example,dc=com'");
  const size_t Lower = Log.find("DN='dc=t1,dc=example,dc=com'");
  const size_t Done = Log.find("ldap_add_s: (0) Success, DN='" + DN + "'");
  ASSERT_NE(First, std::string::npos) << Log;
  EXPECT_LT(First, Upper);
  EXPECT_LT(Upper, Lower);
  EXPECT_LT(Lower, Done);
  EXPECT_NE(Log.find("attributes: objectClass: inetOrgPerson,cn: Ann Lee"), std::string::npos) << Log;

  const std::string Found = Search("dc=t1,dc=example,dc=com", "(cn=Ann Lee)");
  // rfind with position 0 can only match at the very start, so this is a starts-with check.
  EXPECT_EQ(Found.rfind("dn: " + DN + "\r\n", 0), 0u) << Found;
  EXPECT_NE(Found.find("mail: a@x.test\r\nmail: b@x.test\r\n"), std::string::npos) << Found;
  EXPECT_NE(Found.find("description:: " + Base64::Base64Encode("line one\nline two") + "\r\n"), std::string::npos);
  // Binary attributes are written with a single colon although the value is Base64, which is the
  // form ParseLDIFAttribs reads back. The ldapsearch tool below prints the standard two colons.
  EXPECT_NE(Found.find("jpegPhoto: " + Base64::Base64Encode(Photo) + "\r\n"), std::string::npos) << Found;
  EXPECT_EQ(Found.substr(Found.size() - 4), "\r\n\r\n");
  EXPECT_NE(AllLog().find("ldap_dosearch: (0) Success, DN='dc=t1,dc=example,dc=com', filter='(cn=Ann Lee)'\r\nldif='dn: "),
            std::string::npos);

  // The LDIF of the search, applied to another entry, gives the same bytes.
  const std::string Copy = "cn=Ann Lee,dc=t1b,dc=example,dc=com";
  // Found still begins with the dn line of the first entry. The reader skips that line, so the DN
  // passed here decides where the attributes go.
  ASSERT_EQ(ldap_ldifaction(ld, Copy, Found, true, true), 0) << AllLog();
  // Reads the entry with OpenLDAP's own tool, so an error made alike when writing and when reading
  // LDIF cannot cancel itself out.
  const std::string Tool = Server->Tool("ldapsearch", "-LLL -b '" + Copy + "' -s base jpegPhoto description");
  EXPECT_NE(Tool.find("jpegPhoto:: " + Base64::Base64Encode(Photo)), std::string::npos) << Tool;
  EXPECT_NE(Tool.find("description:: " + Base64::Base64Encode("line one\nline two")), std::string::npos) << Tool;

  // At most Max entries.
  TLDAPMessage Res = nullptr;
  ASSERT_EQ(ldap_search_s(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(sn=Lee)", {"cn"}, 0, Res), 0);
  // The two entries are the original and its copy. The search covers all of dc=example,dc=com on
  // the shared server, so no other test may use the surname Lee. A maximum of 0 means no limit.
  EXPECT_EQ(Entries(ldap_msg2ldif(ld, Res, 0, nullptr)), 2u);
  EXPECT_EQ(Entries(ldap_msg2ldif(ld, Res, 1, nullptr)), 1u);
  EXPECT_EQ(ldap_msg2ldif(ld, Res, 1, nullptr).find("sn:"), std::string::npos) << "only the asked attributes";
  ldap_msgfree(Res);
  EXPECT_NE(AllLog().find("ldap_dosearch_s: (0) Success, base='dc=example,dc=com', scope=LDAP_SCOPE_SUBTREE"),
            std::string::npos);
}

TEST_F(LDAPServer, ModifyReplacesBinaryAndTextValues) {
  const std::string DN = "cn=Bob,dc=t2,dc=example,dc=com";
  ASSERT_EQ(ldap_ldifaction(ld, DN, "objectClass: inetOrgPerson\r\ncn: Bob\r\nsn: B\r\n", true, true), 0);
  const std::string Other = Photo + "more";
  // Bob was added without these attributes. An LDAP replace also sets an attribute the entry
  // lacks, so no separate add is needed.
  ASSERT_EQ(ldap_ldifaction(ld, DN,
                            "jpegPhoto:: " + Base64::Base64Encode(Other) + "\r\ndescription: replaced\r\n"
                            "telephoneNumber: 1\r\ntelephoneNumber: 2\r\n",
                            false, false),
            0)
      << AllLog();
  const std::string Tool = Server->Tool("ldapsearch", "-LLL -b '" + DN + "' -s base jpegPhoto description telephoneNumber");
  EXPECT_NE(Tool.find("jpegPhoto:: " + Base64::Base64Encode(Other)), std::string::npos) << Tool;
  EXPECT_NE(Tool.find("description: replaced"), std::string::npos) << Tool;
  EXPECT_NE(Tool.find("telephoneNumber: 2"), std::string::npos) << Tool;
  EXPECT_NE(AllLog().find("ldap_modify_s: (0) Success, DN='" + DN + "'"), std::string::npos);
  // A modify of an entry that is not there passes the server's code through.
  EXPECT_EQ(ldap_ldifaction(ld, "cn=Nobody,dc=t2,dc=example,dc=com", "description: x\r\n", false, true),
            LDAP_NO_SUCH_OBJECT);
}

TEST_F(LDAPServer, RenameAndDelete) {
  const std::string DN = "cn=Carl,dc=t3,dc=example,dc=com";
  ASSERT_EQ(ldap_ldifaction(ld, DN, "objectClass: inetOrgPerson\r\ncn: Carl\r\nsn: C\r\n", true, true), 0);
  // Only the first component is given, as cn=Carl\, Jr.; the entry keeps its parent.
  const std::string NewRDN = "cn=" + ldap_escapednitem("Carl, Jr.");
  EXPECT_TRUE(ldap_dorename(ld, DN, NewRDN)) << AllLog();
  EXPECT_NE(AllLog().find("ldap_dorename: (0) Success, OrigDN='" + DN + "', NewDN='" + NewRDN + "' "),
            std::string::npos);
  int32_t Code = 0;
  Search(DN, "(objectClass=*)", &Code);
  EXPECT_EQ(Code, LDAP_NO_SUCH_OBJECT);
  const std::string Found = Search("dc=t3,dc=example,dc=com", "(sn=C)");
  ASSERT_EQ(Entries(Found), 1u) << Found;
  // Cuts the DN out of the first line: 4 is the length of "dn: ", and the text runs to the first
  // line break. The server may write the escaped comma in another way, so the checks use its own
  // DN and not one put together here.
  const std::string NewDN = Found.substr(4, Found.find("\r\n") - 4);
  EXPECT_EQ(ldap_getdnitem(NewDN, "cn"), "Carl, Jr.");
  EXPECT_NE(Found.find("cn: Carl, Jr.\r\n"), std::string::npos) << "the new RDN value is in the entry";
  // The line break belongs to the searched text; without it "cn: Carl" would also match the new
  // value "cn: Carl, Jr.".
  EXPECT_EQ(Found.find("cn: Carl\r\n"), std::string::npos) << "the old RDN value was deleted";
  EXPECT_EQ(ldap_delete_s(ld, NewDN), 0);
  EXPECT_NE(AllLog().find("ldap_delete_s: (0) Success, DN='" + NewDN + "'"), std::string::npos);
  Search(NewDN, "(objectClass=*)", &Code);
  EXPECT_EQ(Code, LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(ldap_delete_s(ld, NewDN), LDAP_NO_SUCH_OBJECT);
}

TEST_F(LDAPServer, SpecialNamesRoundTripWithoutWideningASearch) {
  const std::string Base = "dc=t4,dc=example,dc=com";
  const std::vector<std::string> Names = {"a,b", "a+b", "a\"b", "a\\b", "a*b", "a(b)", "*",
                                          "#a",  "a=b", "a;b<c>", "(a)"};
  // Entries that a badly escaped name would hit. An unescaped a*b in a filter also matches ab and
  // aXb, and a\2ab is the escaped form of a*b, found if that form were compared literally.
  const std::vector<std::string> Decoys = {"a", "b", "ab", "aXb", "a,", "a\\2ab"};
  auto Add = [&](const std::string& Name) {
    // The same name is escaped by two sets of rules, once as part of the DN and once as an LDIF
    // value; the filter below needs a third.
    const std::string DN = "cn=" + ldap_escapednitem(Name) + "," + Base;
    const std::string LDIF = "objectClass: inetOrgPerson\r\n" + ldap_ldifline("cn", Name) + "sn: s\r\n";
    return ldap_ldifaction(ld, DN, LDIF, true, true);
  };
  for (const std::string& N : Names) ASSERT_EQ(Add(N), 0) << N << "\n" << AllLog();
  for (const std::string& N : Decoys) ASSERT_EQ(Add(N), 0) << N << "\n" << AllLog();
  for (const std::string& N : Names) {
    const std::string Found = Search(Base, "(cn=" + ldap_escapefilteritem(N) + ")");
    // Exactly one hit is the point: the name "*" left unescaped would ask for any cn and match all
    // 17 entries added here.
    ASSERT_EQ(Entries(Found), 1u) << N << "\n" << Found;
    const std::string DN = Found.substr(4, Found.find("\r\n") - 4);
    EXPECT_EQ(ldap_getdnitem(DN, "cn"), N) << DN;
  }
  EXPECT_EQ(Entries(Search(Base, "(sn=s)")), Names.size() + Decoys.size());
}

TEST_F(LDAPServer, PasswordsNeverReachTheLog) {
  const std::string Secret = "S3cret-" + Server->RootPassword.substr(0, 6);
  const std::string DN = "cn=Dee,dc=t5,dc=example,dc=com";
  ASSERT_EQ(ldap_ldifaction(ld, DN, "objectClass: inetOrgPerson\r\ncn: Dee\r\nsn: D\r\nuserPassword: " + Secret,
                            true, true),
            0);
  const std::string Found = Search(DN, "(objectClass=*)");
  EXPECT_NE(Found.find("userPassword: " + Secret), std::string::npos) << "the caller gets the value";
  // Taken after the add and the search, so it covers the password both on its way to the server
  // and on its way back in the result.
  const std::string Log = AllLog();
  EXPECT_EQ(Log.find(Secret), std::string::npos) << Log;
  EXPECT_EQ(Log.find(Server->RootPassword), std::string::npos) << Log;
  EXPECT_NE(Log.find("userPassword: ********"), std::string::npos) << Log;
  // A bind with the password works and a wrong one is refused.
  TLDAPHandle Other = Connect(Server->URL());
  ASSERT_NE(Other, nullptr);
  EXPECT_EQ(ldap_bind_s(Other, DN, Secret, LDAP_AUTH_SIMPLE), 0);
  // Code 49 is the LDAP result for invalid credentials; the extra x is the only difference from
  // the bind that succeeded.
  EXPECT_EQ(ldap_bind_s(Other, DN, Secret + "x", LDAP_AUTH_SIMPLE), 49);
  ldap_unbind_s(Other);
  EXPECT_EQ(ldap_err2string(49), "(49) Invalid credentials");
}

TEST_F(LDAPServer, LDAPSWithTheServersCertificate) {
  if (!Server->TLSPort) GTEST_SKIP() << "no test certificate (openssl tool missing)";
  constexpr int32_t OptCACertFile = 0x6002, OptNewContext = 0x600f;
  TLDAPHandle Trusting = Connect(Server->TLSURL());
  ASSERT_NE(Trusting, nullptr);
  const std::string CA = Certs->File("ca.pem");
  const int32_t Zero = 0;
  // The CA file is set on this handle only, so the second handle below does not inherit it.
  ASSERT_EQ(Driver()->ldap_set_option(Trusting, OptCACertFile, CA.c_str()), 0);
  // OpenLDAP applies changed TLS options when a new context is made, so this call has to follow
  // the CA file and precede the bind. The value 0 asks for a client context.
  ASSERT_EQ(Driver()->ldap_set_option(Trusting, OptNewContext, &Zero), 0);
  EXPECT_EQ(ldap_bind_s(Trusting, testsupport::TSlapdTestServer::RootDN, Server->RootPassword, LDAP_AUTH_SIMPLE), 0);
  ldap_unbind_s(Trusting);
  // Without the test CA the server's certificate is not accepted.
  TLDAPHandle Doubting = Connect(Server->TLSURL());
  ASSERT_NE(Doubting, nullptr);
  // Connect succeeds for this handle too; the certificate is checked only when the bind opens the
  // connection, so the refusal shows up here.
  EXPECT_NE(ldap_bind_s(Doubting, testsupport::TSlapdTestServer::RootDN, Server->RootPassword, LDAP_AUTH_SIMPLE), 0);
  ldap_unbind_s(Doubting);
}

}  // namespace
}  // namespace accounts_test
