// The OpenSSL binding: loading from a library folder or the normal search,
// the log lines for missing libraries, a library without the entry points,
// the table of OpenSSL 3 successors, and unloading.

#include "core/SSLUnit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "testsupport/TLSTestPeer.h"

using namespace SSLUnit;

namespace {

std::vector<std::string> LoggedLines;
// Keeps a copy of the text, so the caller's buffer may go away afterwards. It is a plain function
// so that it can be assigned to LoggingProc.
bool CollectLine(const char* Line) {
  LoggedLines.emplace_back(Line);
  return true;
}

/// Restores the library names and the binding after a test that changes
/// them.
class SSLBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoggedLines.clear();
    ErrorLogUnit::LoggingProc = CollectLine;
  }
  // The names and the binding are global to the process. Unloading matters as much as the names: a
  // binding left in place would let the next test's load return at once without trying the
  // libraries it names.
  void TearDown() override {
    ErrorLogUnit::LoggingProc = nullptr;
    SSLLibraryPath.clear();
    cSSLEAY32 = "libssl.so.3";
    cLIBEAY32 = "libcrypto.so.3";
    SSLUnload();
  }
};

/// The folder of the system's libcrypto.so.3.
std::string SystemLibraryFolder() {
  for (const char* Dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64",
                          "/usr/lib", "/lib/x86_64-linux-gnu"})
    if (std::filesystem::exists(std::string(Dir) + "/libcrypto.so.3")) return Dir;
  return "";
}

}  // namespace

TEST_F(SSLBindingTest, LoadsAndBindsEveryEntryPointThatOpenSSL3Has) {
  ASSERT_TRUE(InitSSLUnit());
  EXPECT_TRUE(LoggedLines.empty());
  EXPECT_NE(hLIBSSL32, nullptr);
  EXPECT_NE(hLIBEAY32, nullptr);
  // A second load finds the binding in place and reports success.
  EXPECT_TRUE(SSLLoad());  // bound already: at once

  // Renamed and adapted names are bound ...
  for (void* P : {reinterpret_cast<void*>(nxf_sk_num), reinterpret_cast<void*>(nxf_sk_push),
                  reinterpret_cast<void*>(nxf_EVP_PKEY_bits),
                  reinterpret_cast<void*>(nxf_X509_set_notAfter),
                  reinterpret_cast<void*>(nxf_X509_NAME_hash),
                  reinterpret_cast<void*>(nxf_OPENSSL_add_all_algorithms_noconf),
                  reinterpret_cast<void*>(nxf_SSL_library_init),
                  reinterpret_cast<void*>(nxf_SSL_load_error_strings),
                  reinterpret_cast<void*>(nxf_SSL_get_peer_certificate),
                  reinterpret_cast<void*>(nxf_SSL_state),
                  reinterpret_cast<void*>(nxf_SSLv23_client_method),
                  reinterpret_cast<void*>(nxf_SSLv23_server_method),
                  reinterpret_cast<void*>(nxf_SSL_set1_host)})
    EXPECT_NE(P, nullptr);
  // ... names without an OpenSSL 3 form stay null.
  for (void* P : {reinterpret_cast<void*>(nxf_CRYPTO_num_locks),
                  reinterpret_cast<void*>(nxf_CRYPTO_set_locking_callback),
                  reinterpret_cast<void*>(nxf_CRYPTO_set_id_callback),
                  reinterpret_cast<void*>(nxf_SSLv2_client_method),
                  reinterpret_cast<void*>(nxf_SSLv2_server_method),
                  reinterpret_cast<void*>(nxf_SSLv3_client_method),
                  reinterpret_cast<void*>(nxf_SSLv3_server_method),
                  reinterpret_cast<void*>(nxf_SSL_CTX_set_tmp_rsa_callback)})
    EXPECT_EQ(P, nullptr);

  // The adapters and renamed names work.
  EXPECT_EQ(nxf_SSL_library_init(), 1);
  // These two return nothing; calling them shows that the bound adapters can be run.
  nxf_SSL_load_error_strings();
  nxf_OPENSSL_add_all_algorithms_noconf();
  nxt__STACK* Stack = nxf_sk_new_null();
  ASSERT_NE(Stack, nullptr);
  int A = 1, B = 2;
  // Pushing returns the new number of entries, so 1 and then 2.
  EXPECT_EQ(nxf_sk_push(Stack, &A), 1);
  EXPECT_EQ(nxf_sk_push(Stack, &B), 2);
  EXPECT_EQ(nxf_sk_num(Stack), 2);
  // Entries count from 0, so index 1 is the second one pushed.
  EXPECT_EQ(nxf_sk_value(Stack, 1), &B);
  // Frees the stack alone, not what its entries point to; A and B are local variables and must not
  // be freed.
  nxf_sk_free(Stack);

  // BIO reset empties a memory BIO.
  nxt_BIO* Mem = nxf_BIO_new(nxf_BIO_s_mem());
  ASSERT_NE(Mem, nullptr);
  EXPECT_EQ(nxf_BIO_puts(Mem, "abc"), 3);
  EXPECT_EQ(nxf_BIO_reset(Mem), 1);
  char Buf[8];
  // Reading an empty memory BIO gives no bytes, and the value may be 0 or negative, so the check
  // is not for one exact number.
  EXPECT_LE(nxf_BIO_read(Mem, Buf, sizeof Buf), 0);
  nxf_BIO_free(Mem);
}

TEST_F(SSLBindingTest, NameHashAndKeyBitsAgreeWithTheTool) {
  if (!testsupport::HaveOpenSSLTool()) GTEST_SKIP() << "the openssl tool is not installed";
  testsupport::TTestCerts Certs;
  ASSERT_TRUE(Certs.Ok());
  ASSERT_TRUE(InitSSLUnit());
  nxt_BIO* In = nxf_BIO_new_file(Certs.File("server.pem").c_str(), "r");
  ASSERT_NE(In, nullptr);
  nxt_X509* Cert = nxf_PEM_read_bio_X509(In, nullptr, nullptr, nullptr);
  // The certificate does not depend on the BIO once it is read, so the BIO is freed before the
  // check that could leave the test.
  nxf_BIO_free(In);
  ASSERT_NE(Cert, nullptr);
  char Hash[16];
  // The tool prints the hash as eight hex digits with leading zeros, and %08lx gives the same
  // form, so the two texts can be compared directly.
  std::snprintf(Hash, sizeof Hash, "%08lx", nxf_X509_NAME_hash(nxf_X509_get_subject_name(Cert)));
  const std::string Out = Certs.Scratch("hash.txt");
  ASSERT_EQ(std::system(("openssl x509 -noout -subject_hash -in " + Certs.File("server.pem") +
                         " > " + Out).c_str()),
            0);
  std::string Expected;
  // Skips leading blanks and reads the first line, which leaves the line break out of the
  // comparison. The temporary stream lives until the end of this statement.
  std::getline(std::ifstream(Out) >> std::ws, Expected);
  EXPECT_EQ(Hash, Expected);
  // This gives a key that the caller must free, as is done below. The subject name belongs to the
  // certificate and is not freed separately.
  nxt_EVP_PKEY* Key = nxf_X509_get_pubkey(Cert);
  EXPECT_EQ(nxf_EVP_PKEY_bits(Key), 2048);
  char Name[128];
  ASSERT_NE(nxf_X509_NAME_oneline(nxf_X509_get_subject_name(Cert), Name, sizeof Name), nullptr);
  EXPECT_STREQ(Name, "/CN=localhost");
  nxf_EVP_PKEY_free(Key);
  nxf_X509_free(Cert);
}

TEST_F(SSLBindingTest, BothLibrariesMissingAreLoggedTLSLibraryFirst) {
  cSSLEAY32 = "libnosuchssl.so.3";
  cLIBEAY32 = "libnosuchcrypto.so.3";
  EXPECT_FALSE(InitSSLUnit());
  // The second library is tried even though the first has failed, so one run names both missing
  // files.
  ASSERT_EQ(LoggedLines.size(), 2u);
  EXPECT_EQ(LoggedLines[0], "Cannot load library: libnosuchssl.so.3");
  EXPECT_EQ(LoggedLines[1], "Cannot load library: libnosuchcrypto.so.3");
  EXPECT_EQ(hLIBSSL32, nullptr);
  EXPECT_EQ(hLIBEAY32, nullptr);
}

TEST_F(SSLBindingTest, LibraryWithoutTheEntryPointsFailsWithoutLogLine) {
  cSSLEAY32 = "libcrypto.so.3";  // loads, but holds none of the TLS names
  EXPECT_FALSE(InitSSLUnit());
  // The file itself could be loaded, so there is no "Cannot load library" line; only the result
  // tells of the failure.
  EXPECT_TRUE(LoggedLines.empty());
  // libcrypto does hold this function, so a null pointer shows that a failed binding is undone as
  // a whole.
  EXPECT_EQ(nxf_sk_num, nullptr);  // no half binding
  // Loading the right libraries afterwards binds everything.
  cSSLEAY32 = "libssl.so.3";
  // The failed attempt must not leave a state behind that blocks a later one.
  EXPECT_TRUE(InitSSLUnit());
}

TEST_F(SSLBindingTest, FolderWithOneLibraryFallsBackToTheNormalSearch) {
  const std::string System = SystemLibraryFolder();
  if (System.empty()) GTEST_SKIP() << "libcrypto.so.3 not found in the usual folders";
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char Tmpl[] = "/tmp/ssllib_test_XXXXXX";
  ASSERT_NE(::mkdtemp(Tmpl), nullptr);
  const std::string Dir = Tmpl;
  // Only libcrypto is linked into the folder. With libssl absent there, the load must go on to the
  // normal search, and the failed try in the folder must not be logged.
  std::filesystem::create_symlink(System + "/libcrypto.so.3", Dir + "/libcrypto.so.3");
  SSLLibraryPath = Dir;
  EXPECT_TRUE(InitSSLUnit());
  EXPECT_TRUE(LoggedLines.empty());
  std::filesystem::remove_all(Dir);
}

TEST_F(SSLBindingTest, UnloadForgetsHandlesAndEntryPoints) {
  ASSERT_TRUE(InitSSLUnit());
  SSLUnload();
  EXPECT_EQ(hLIBSSL32, nullptr);
  EXPECT_EQ(hLIBEAY32, nullptr);
  EXPECT_EQ(nxf_SSL_new, nullptr);
  EXPECT_EQ(nxf_SSL_library_init, nullptr);
  EXPECT_EQ(nxf_sk_num, nullptr);
  EXPECT_EQ(nxf_CRYPTO_set_locking_callback, nullptr);
  // Unlike the names above, this one can still be called after unloading, and it then returns 0.
  EXPECT_EQ(nxf_BIO_reset(nullptr), 0);
  // Loading after an unload has to bind the names again, not just report the earlier success.
  EXPECT_TRUE(InitSSLUnit());
  EXPECT_NE(nxf_SSL_new, nullptr);
}
