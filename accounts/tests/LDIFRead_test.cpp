// Reading LDIF texts: RFC 2849's examples and files of our own (comments,
// folded comments, FILL, URL values) against the readings of python-ldap's
// ldif module (the .expected files beside them, made by make_expected.py),
// and the refusal of URL values that may not be read.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/LDAPUnit.h"
#include "testsupport/PythonReadings.h"

using namespace LDAPUnit;
namespace fs = std::filesystem;

namespace {

// Ends with a slash, so fixture names are appended directly.
const std::string kLDIF = std::string(TEST_DATA_DIR) + "/ldif/";

// The records as python-ldap groups their values.
testsupport::TLDIFReading ReadingOf(const std::vector<TLDIFRecord>& Records) {
  testsupport::TLDIFReading R;
  for (const TLDIFRecord& Rec : Records) {
    R.emplace_back();
    for (const TLDIFAttr& A : Rec) R.back().push_back(A.Name + "\t" + A.Value);
  }
  return testsupport::GroupLikePythonLdap(R);
}

// Returns the names without extension, since each one leads to both a .ldif and a .expected file.
// They are sorted because a directory iterator gives no fixed order.
std::vector<std::string> LDIFFixtures() {
  std::vector<std::string> Names;
  for (const auto& E : fs::directory_iterator(kLDIF))
    if (E.path().extension() == ".ldif") Names.push_back(E.path().stem().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

// File URLs need a full path, so the fixtures write @FOLDER@ and it is replaced here by the photos
// folder, the same one the test then allows.
std::string FixtureText(const std::string& Name) {
  return testsupport::ReadWithPlaceholder(kLDIF + Name + ".ldif", "@FOLDER@", kLDIF + "photos");
}

TEST(LDIFRead, ReadsAsPythonLdapReads) {
  const std::vector<std::string> Names = LDIFFixtures();
  // Guards against a missing or emptied data folder, with which the loop would pass without
  // comparing anything.
  ASSERT_GE(Names.size(), 6u);
  for (const std::string& Name : Names) {
    SCOPED_TRACE(Name);
    std::vector<TLDIFRecord> Records;
    std::string Error;
    ASSERT_TRUE(ReadLDIFRecords(FixtureText(Name), kLDIF + "photos", Records, Error)) << Error;
    EXPECT_EQ(ReadingOf(Records), testsupport::ReadLDIFReading(kLDIF + Name + ".expected"));
  }
}

TEST(LDIFRead, CommentsFillAndEscapesAreRFC2849s) {
  std::vector<TLDIFRecord> R;
  std::string Error;
  ASSERT_TRUE(ReadLDIFRecords("# mail: decoy@example.com\n"
                              "#folded comment\n"
                              " cn: still the comment\n"
                              "dn: cn=x\n"
                              "cn:     Ann\n"
                              "title:\tBoss\n"
                              "description: a\\nb\n"
                              "-\n"
                              "x\n",
                              {}, R, Error));
  // Four attributes remain: dn, cn, title and description. The comment takes its folded line with
  // it, and the lines "-" and "x" add nothing and are no error.
  ASSERT_EQ(R.size(), 1u);
  ASSERT_EQ(R[0].size(), 4u);
  EXPECT_EQ(R[0][1].Value, "Ann");
  // Spaces after the colon are fill and are dropped, but a tab is not, so it stays in the value.
  EXPECT_EQ(R[0][2].Value, "\tBoss");
  EXPECT_EQ(R[0][3].Value, "a\\nb");
  // Line counts physical lines from 1, with the three comment lines included.
  EXPECT_EQ(R[0][3].Line, 7u);
  // "version" is the text's version only on its first line.
  ASSERT_TRUE(ReadLDIFRecords("version: 1\ndn: cn=x\nversion: 2\n", {}, R, Error));
  // Left are dn and the second version line. The record of the previous call is gone, so R is
  // filled afresh.
  ASSERT_EQ(R[0].size(), 2u);
  EXPECT_EQ(R[0][1].Name, "version");
}

class LDIFURLs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folder.
    Dir_ = fs::path(::testing::TempDir()) / ("ldifurls_" + std::to_string(getpid()));
    fs::create_directories(Dir_ / "allowed");
    std::ofstream(Dir_ / "allowed" / "photo.jpg", std::ios::binary) << std::string("\xff\xd8\x00\x01", 4);
    std::ofstream(Dir_ / "secret.txt", std::ios::binary) << "secret";
    // The link lies inside the allowed folder but its target does not, so comparing the path text
    // alone would let it through.
    fs::create_symlink(Dir_ / "secret.txt", Dir_ / "allowed" / "link.jpg");
  }
  void TearDown() override { fs::remove_all(Dir_); }
  std::string Allowed() const { return (Dir_ / "allowed").string(); }
  fs::path Dir_;
};

TEST_F(LDIFURLs, AreReadOnlyFromTheAllowedFolder) {
  const std::string Photo = "dn: cn=x\njpegPhoto:< file://" + Allowed() + "/photo.jpg\n";
  std::vector<TLDIFRecord> R;
  std::string Error;
  ASSERT_TRUE(ReadLDIFRecords(Photo, Allowed(), R, Error)) << Error;
  EXPECT_EQ(R[0][1].Value, std::string("\xff\xd8\x00\x01", 4));
  EXPECT_TRUE(R[0][1].FromURL);
  // ParseLDIFAttribs does not Base64-decode the bytes of a binary attribute
  // read from a URL.
  TLDAPAttribs A;
  std::string Log;
  ASSERT_TRUE(ParseLDIFAttribs(Photo, LDAP_MOD_ADD, A, Log, &Error, Allowed()));
  // The photo is at index 0 here but at index 1 in the records above, because the dn is not among
  // the attributes to modify.
  EXPECT_EQ(A[0].mod_strvals[0], std::string("\xff\xd8\x00\x01", 4));

  // Each row has a text, the allowed folder and a part of the expected message. An empty folder
  // turns URL values off altogether. The secret is tried by its direct path, through ".." and
  // through the link, and all three must count as outside.
  struct {
    std::string Text, Folder, Says;
  } Refused[] = {
      {Photo, "", "values are not read from URLs here"},
      // (The "<" after a fold still makes a URL value.)
      {"dn: cn=x\njpegPhoto:\n\t< file://" + Allowed() + "/photo.jpg\n", "", "values are not read from URLs here"},
      {"dn: cn=x\njpegPhoto:< http://example.com/p.jpg\n", Allowed(), "not a file URL"},
      {"dn: cn=x\ndescription:< file://" + (Dir_ / "secret.txt").string() + "\n", Allowed(), "outside the folder"},
      {"dn: cn=x\ndescription:< file://" + Allowed() + "/../secret.txt\n", Allowed(), "outside the folder"},
      {"dn: cn=x\ndescription:< file://" + Allowed() + "/link.jpg\n", Allowed(), "outside the folder"},
      {"dn: cn=x\ndescription:< file://" + Allowed() + "/missing.jpg\n", Allowed(), "cannot be read"},
      {"dn: cn=x\ndescription:< file://otherhost" + Allowed() + "/photo.jpg\n", Allowed(), "not a file URL"},
  };
  for (const auto& C : Refused) {
    SCOPED_TRACE(C.Text);
    EXPECT_FALSE(ReadLDIFRecords(C.Text, C.Folder, R, Error));
    EXPECT_NE(Error.find("LDIF line 2: the value of "), std::string::npos) << Error;
    EXPECT_NE(Error.find(C.Says), std::string::npos) << Error;
    TLDAPAttribs B;
    std::string Why;
    EXPECT_FALSE(ParseLDIFAttribs(C.Text, LDAP_MOD_ADD, B, Log, &Why, C.Folder));
    // Both entry points must refuse with the same message.
    EXPECT_EQ(Why, Error);
  }
}

}  // namespace
