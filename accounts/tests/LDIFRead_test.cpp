// Reading LDIF texts: RFC 2849's examples and files of our own (comments,
// folded comments, FILL, URL values) against the readings of python-ldap's
// ldif module (the .expected files beside them, made by make_expected.py),
// and the refusal of URL values that may not be read.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/LDAPUnit.h"

using namespace LDAPUnit;
namespace fs = std::filesystem;

namespace {

const std::string kLDIF = std::string(TEST_DATA_DIR) + "/ldif/";

std::string ReadAll(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream S;
  S << In.rdbuf();
  return S.str();
}

std::string Replace(std::string S, std::string_view From, std::string_view To) {
  for (std::size_t At = S.find(From); At != std::string::npos; At = S.find(From, At + To.size()))
    S.replace(At, From.size(), To);
  return S;
}

std::string FromHex(std::string_view Hex) {
  std::string Out;
  for (std::size_t i = 0; i + 1 < Hex.size(); i += 2)
    Out += static_cast<char>(std::stoi(std::string(Hex.substr(i, 2)), nullptr, 16));
  return Out;
}

// One line "type<TAB>value" per value, grouped as python-ldap groups them:
// the dn first, then each type as written in the order of its first line.
using TReading = std::vector<std::vector<std::string>>;

TReading ReadingOf(const std::vector<TLDIFRecord>& Records) {
  TReading R;
  for (const TLDIFRecord& Rec : Records) {
    std::vector<std::string> Lines;
    std::vector<std::string> Order;
    std::map<std::string, std::vector<std::string>> Values;
    for (const TLDIFAttr& A : Rec) {
      if (A.Name == "dn") {
        Lines.push_back("dn\t" + A.Value);
        continue;
      }
      if (!Values.count(A.Name)) Order.push_back(A.Name);
      Values[A.Name].push_back(A.Value);
    }
    for (const std::string& N : Order)
      for (const std::string& V : Values[N]) Lines.push_back(N + "\t" + V);
    R.push_back(std::move(Lines));
  }
  return R;
}

TReading Expected(const std::string& Path) {
  TReading R;
  std::istringstream In(ReadAll(Path));
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line == "record") {
      R.emplace_back();
      continue;
    }
    const std::size_t T1 = Line.find('\t'), T2 = Line.find('\t', T1 + 1);
    if (R.empty() || T1 == std::string::npos || T2 == std::string::npos) continue;
    R.back().push_back(Line.substr(T1 + 1, T2 - T1 - 1) + "\t" + FromHex(Line.substr(T2 + 1)));
  }
  return R;
}

std::vector<std::string> LDIFFixtures() {
  std::vector<std::string> Names;
  for (const auto& E : fs::directory_iterator(kLDIF))
    if (E.path().extension() == ".ldif") Names.push_back(E.path().stem().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

std::string FixtureText(const std::string& Name) {
  return Replace(ReadAll(kLDIF + Name + ".ldif"), "@FOLDER@", kLDIF + "photos");
}

TEST(LDIFRead, ReadsAsPythonLdapReads) {
  const std::vector<std::string> Names = LDIFFixtures();
  ASSERT_GE(Names.size(), 6u);
  for (const std::string& Name : Names) {
    SCOPED_TRACE(Name);
    std::vector<TLDIFRecord> Records;
    std::string Error;
    ASSERT_TRUE(ReadLDIFRecords(FixtureText(Name), kLDIF + "photos", Records, Error)) << Error;
    EXPECT_EQ(ReadingOf(Records), Expected(kLDIF + Name + ".expected"));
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
  ASSERT_EQ(R.size(), 1u);
  ASSERT_EQ(R[0].size(), 4u);
  EXPECT_EQ(R[0][1].Value, "Ann");
  EXPECT_EQ(R[0][2].Value, "\tBoss");
  EXPECT_EQ(R[0][3].Value, "a\\nb");
  EXPECT_EQ(R[0][3].Line, 7u);
  // "version" is the text's version only on its first line.
  ASSERT_TRUE(ReadLDIFRecords("version: 1\ndn: cn=x\nversion: 2\n", {}, R, Error));
  ASSERT_EQ(R[0].size(), 2u);
  EXPECT_EQ(R[0][1].Name, "version");
}

class LDIFURLs : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir_ = fs::path(::testing::TempDir()) / ("ldifurls_" + std::to_string(getpid()));
    fs::create_directories(Dir_ / "allowed");
    std::ofstream(Dir_ / "allowed" / "photo.jpg", std::ios::binary) << std::string("\xff\xd8\x00\x01", 4);
    std::ofstream(Dir_ / "secret.txt", std::ios::binary) << "secret";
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
  EXPECT_EQ(A[0].mod_strvals[0], std::string("\xff\xd8\x00\x01", 4));

  struct {
    std::string Text, Folder, Says;
  } Refused[] = {
      {Photo, "", "values are not read from URLs here"},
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
    EXPECT_EQ(Why, Error);
  }
}

}  // namespace
