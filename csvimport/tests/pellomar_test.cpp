// Pellomar end to end: the real program binary on real CSV files, with the
// test double of the server's API library (migration/tests/fakeapi/), which
// scripts the answers (misbehaving ones too). The tests check the console
// lines, the exit code, the calls made through the library and the exact
// vCards passed; the same road with the real api.so is pellomar_e2e_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "csvimport/PellomarUnit.h"
#include "migration/tests/ProgramHarness.h"

namespace {

using harness::CallsStartingWith;
using harness::LogEscape;
using harness::TRun;
using harness::TSandbox;
using Lines = std::vector<std::string>;

const char kScript[] =
    "superuser admin gwpass\n"
    "domain example.com\n"
    "account alice@example.com 0 /mail/alice/\n"
    "account bob@example.com 0 /mail/bob/\n"
    "account nofolder@example.com 0 /mail/nofolder/\n"
    "folder alice@example.com Contacts C 1\n"
    "folder bob@example.com Adressen C 1\n"
    "folder nofolder@example.com Contacts C 0\n";

const char kHeader[] = "Owner;Email;Given;Surname;Display\r\n";

std::string VCard(const std::string& Display, const std::string& Surname, const std::string& Given,
                  const std::string& Email) {
  return "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:" + Display + "\r\nN:" + Surname + ";" + Given +
         ";;\r\nEMAIL;TYPE=INTERNET,PREF:" + Email + "\r\nEND:VCARD";
}

class PellomarTest : public ::testing::Test {
 protected:
  PellomarTest() : Box("pellomar") {}
  void SetUp() override {
    Exe = Box.Install(PELLOMAR_EXE);
    Box.PlaceAPI("srv/api/api.so");
    Box.Script(kScript);
  }
  TRun RunCSV(const std::string& Text) {
    harness::WriteWhole(Box.Root / "contacts.csv", Text);
    return Box.Run(Exe, {(Box.Root / "contacts.csv").string()});
  }
  /// The vCard texts passed to AddVCard, in order (as the log writes them).
  Lines Cards() const {
    Lines R;
    for (const auto& C : CallsStartingWith(Box.Calls(), "gw1|FunctionCall|AddVCard|")) {
      const size_t Start = C.find('|', std::string("gw1|FunctionCall|AddVCard|").size()) + 1;
      R.push_back(C.substr(Start, C.size() - Start - 2));
    }
    return R;
  }
  static Lines Sorted(Lines L) {
    std::sort(L.begin(), L.end());
    return L;
  }
  TSandbox Box;
  harness::fs::path Exe;
};

TEST_F(PellomarTest, SeveralOwnersWithAnUnknownOneEndWithMigrationError) {
  const std::string CSV = std::string(kHeader) +
                          "alice@example.com;ann@x.org;Ann;Archer;Ann Archer\r\n"
                          "bob@example.com;ben@x.org;Ben;Baker;Ben Baker\r\n"
                          "nobody@example.com;nat@x.org;Nat;Null;Nat Null\r\n"
                          "ALICE@Example.COM;amy@x.org;Amy;Adams;Amy Adams\r\n";
  TRun R = RunCSV(CSV);
  EXPECT_EQ(R.Code, 1);
  const Lines L = R.Lines();
  ASSERT_EQ(L.size(), 3u) << R.Out;
  EXPECT_EQ(L[0], "Could not login nobody@example.com into GW");
  EXPECT_EQ(L[1], "Error in migrating contacts for nobody@example.com");
  EXPECT_EQ(L[2], "Migration Error");

  // One login per owner (alice's two spellings are one owner, logged in by
  // the first spelling), own group only, and a logout for every session.
  const Lines Calls = Box.Calls();
  Lines Substituted;
  for (const auto& C : CallsStartingWith(Calls, "gw1|FunctionCall|substituteuser|"))
    Substituted.push_back(C.substr(C.rfind('|', C.size() - 3) + 1));  // the address and two empty parameters
  for (auto& S : Substituted) S.resize(S.size() - 2);
  EXPECT_EQ(Sorted(Substituted), (Lines{"alice@example.com", "bob@example.com", "nobody@example.com"}));
  EXPECT_EQ(CallsStartingWith(Calls, "gw1|FunctionCall|loginuser|admin|gwpass||").size(), 3u);
  EXPECT_EQ(CallsStartingWith(Calls, "gw1|FunctionCall|LogoutUser|").size(), 3u);
  for (const auto& C : CallsStartingWith(Calls, "gw1|FunctionCall|opengroup|")) EXPECT_EQ(C.substr(C.size() - 3), "|||");
  // Alice's contacts in file order, into her default folder.
  const Lines All = Cards();
  Lines Alice;
  for (const auto& C : All)
    if (C.find("x.org") != std::string::npos && C[C.find("PREF:") + 5] == 'a') Alice.push_back(C);
  EXPECT_EQ(Alice, (Lines{LogEscape(VCard("Ann Archer", "Archer", "Ann", "ann@x.org")),
                          LogEscape(VCard("Amy Adams", "Adams", "Amy", "amy@x.org"))}));
  EXPECT_EQ(All.size(), 3u);
  EXPECT_EQ(Calls.back(), "gw1||||||");  // objects released on the error path

  // Without the unknown owner: nothing printed, exit code 0.
  Box.ClearCalls();
  std::string Known = CSV;
  Known.erase(Known.find("nobody@"), Known.find("ALICE@") - Known.find("nobody@"));
  R = RunCSV(Known);
  EXPECT_EQ(R.Code, 0);
  EXPECT_EQ(R.Out, "");
  EXPECT_EQ(Cards().size(), 3u);
  // The same file again adds every contact again.
  R = RunCSV(Known);
  EXPECT_EQ(R.Code, 0);
  EXPECT_EQ(Cards().size(), 6u);
}

TEST_F(PellomarTest, VCardTextsAndEscaping) {
  const std::string CSV = std::string("O;E;G;S;D;Extra\n") +
                          "alice@example.com;s@x.org;John;Smith;\"Smith; John\";ignored\n"
                          "alice@example.com;e@x.org;;Empty;Empty Given;\n"
                          "alice@example.com;b@x.org;Back\\slash;\"Two\r\nLines\";\"Line\nFeed\";\n"
                          "alice@example.com;c@x.org;A,B;\"Q\"\"uote\";\xC3\x9Cml\xC3\xA4ut;\n";
  const TRun R = RunCSV(CSV);
  EXPECT_EQ(R.Code, 0) << R.Out;
  EXPECT_EQ(Cards(), (Lines{LogEscape(VCard("Smith\\; John", "Smith", "John", "s@x.org")),
                            LogEscape(VCard("Empty Given", "Empty", "", "e@x.org")),
                            LogEscape(VCard("Line\\nFeed", "Two\\nLines", "Back\\\\slash", "b@x.org")),
                            LogEscape(VCard("\xC3\x9Cml\xC3\xA4ut", "Q\"uote", "A\\,B", "c@x.org"))}));
}

TEST(PellomarUnitTest, EscapeVCardValue) {
  const struct {
    const char* In;
    const char* Out;
  } Cases[] = {{"a;b;", "a\\;b\\;"}, {"x\\y", "x\\\\y"},  {"1\r\n2\n3\r4", "1\\n2\\n3\\n4"},
               {"a,b", "a,b"},       {"\\;", "\\\\\\;"}, {"", ""}};
  for (const auto& C : Cases) EXPECT_EQ(PellomarUnit::EscapeVCardValue(C.In), C.Out) << C.In;
  // A component of N: a comma would part it into two values.
  EXPECT_EQ(PellomarUnit::EscapeVCardComponent("Mary, Ann;\\x"), "Mary\\, Ann\\;\\\\x");
}

// Empty lines (inside the file and at its end) hold no contact and are
// skipped; a line with an owner and nothing else is refused by its line
// number; neither fails the run when every real contact is stored. A
// contact without an owner cannot be stored: the run fails.
TEST_F(PellomarTest, EmptyAndOwnerOnlyLines) {
  const TRun R = RunCSV(std::string(kHeader) +
                        "alice@example.com;a1@x.org;Ann;One;Ann One\r\n"
                        "\r\n"
                        ";;;;\r\n"
                        "bob@example.com\r\n"
                        "alice@example.com;\"\";  ;;\r\n"
                        "\n"
                        "bob@example.com;b1@x.org;Ben;One;Ben One\r\n"
                        "\r\n");
  EXPECT_EQ(R.Code, 0) << R.Out << R.Err;
  EXPECT_EQ(R.Lines(),
            (Lines{"Line 5 names the owner bob@example.com but no contact e-mail address and no name: not imported",
                   "Line 6 names the owner alice@example.com but no contact e-mail address and no name: not imported"}));
  EXPECT_EQ(Sorted(Cards()), Sorted({LogEscape(VCard("Ann One", "One", "Ann", "a1@x.org")),
                                     LogEscape(VCard("Ben One", "One", "Ben", "b1@x.org"))}));
  // Only the two real owners log in.
  EXPECT_EQ(CallsStartingWith(Box.Calls(), "gw1|FunctionCall|loginuser|").size(), 2u);

  // The line number counts the lines of the file, also those inside quotes.
  Box.ClearCalls();
  const TRun NoOwner = RunCSV(std::string(kHeader) +
                              "alice@example.com;a1@x.org;Ann;\"Two\r\nLines\";Ann\r\n"
                              ";n@x.org;Nat;;\r\n");
  EXPECT_EQ(NoOwner.Code, 1);
  EXPECT_EQ(NoOwner.Lines(), (Lines{"Line 4 names no owner address: contact not imported", "Migration Error"}));
  EXPECT_EQ(Cards().size(), 1u);

  // Nothing but empty and owner-only lines: no contacts.
  const TRun None = RunCSV(std::string(kHeader) + "\r\nalice@example.com;;;;\r\n\r\n");
  EXPECT_EQ(None.Code, 1);
  EXPECT_EQ(None.Lines(),
            (Lines{"Line 3 names the owner alice@example.com but no contact e-mail address and no name: not imported",
                   "No contacts found", "Migration Error"}));
}

TEST_F(PellomarTest, OwnerAndContactFailuresAreReportedAndTheRestGoesOn) {
  Box.Script(std::string(kScript) + "refuse bad@x.org\n");
  const TRun R = RunCSV(std::string(kHeader) +
                        "nofolder@example.com;n@x.org;N;N;N\n"
                        "bob@example.com;bad@x.org;B;B;B\n"
                        "bob@example.com;good@x.org;G;G;G\n");
  EXPECT_EQ(R.Code, 1);
  const Lines L = R.Lines();
  EXPECT_EQ(L.back(), "Migration Error");
  const Lines Body(L.begin(), L.end() - 1);
  EXPECT_EQ(Sorted(Body), Sorted({"Could not open default Contacts folder for user nofolder@example.com",
                                  "Error in migrating contacts for nofolder@example.com",
                                  "Could not import contact bad@x.org for user bob@example.com",
                                  "Error in migrating contacts for bob@example.com"}));
  // Bob's second contact is still tried; no folder is created; both log out.
  EXPECT_EQ(Cards().size(), 2u);
  EXPECT_TRUE(CallsStartingWith(Box.Calls(), "gw1|FunctionCall|AddFolder").empty());
  EXPECT_EQ(CallsStartingWith(Box.Calls(), "gw1|FunctionCall|LogoutUser|").size(), 2u);
}

TEST_F(PellomarTest, ExitsAndTheirLines) {
  const struct {
    const char* Name;
    std::vector<std::string> Args;  // empty: the CSV file
    std::string CSV;
    bool API;
    int Code;
    Lines Out;
  } Cases[] = {
      {"no argument", {"-"}, "", true, 2, {"Pass filename as parameter"}},
      {"library missing", {}, std::string(kHeader) + "alice@example.com;a;b;c;d\n", false, 2, {"Zandrel API not detected"}},
      {"no such file", {"missing.csv"}, "", true, 1, {"Definition file does not exist!", "Migration Error"}},
      {"a folder is no file", {"srv"}, "", true, 1, {"Definition file does not exist!", "Migration Error"}},
      {"a link onto itself cannot be opened", {"loop.csv"}, "", true, 1,
       {"Definition file " + (Box.Root / "loop.csv").string() + " cannot be read: Too many levels of symbolic links",
        "Migration Error"}},
      {"four-field header", {}, "O;E;G;S\nalice@example.com;a;b;c;d\n", true, 1, {"No contacts found", "Migration Error"}},
      {"short last record", {}, std::string(kHeader) + "alice@example.com;a", true, 0, {}},
      // The rows after a zero byte would not be read: the file is refused.
      {"a zero byte", {}, std::string(kHeader) + "alice@example.com;a;b;c;d\n" + std::string(1, '\0') + "\nbob@example.com;e;f;g;h\n",
       true, 1,
       {"Definition file " + (Box.Root / "contacts.csv").string() + " cannot be read: line 3 holds a zero byte",
        "Migration Error"}},
  };
  harness::fs::create_symlink("loop.csv", Box.Root / "loop.csv");
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    harness::fs::remove(Box.Root / "srv/api/api.so");
    if (C.API) Box.PlaceAPI("srv/api/api.so");
    TRun R;
    if (C.Args.empty())
      R = RunCSV(C.CSV);
    else if (C.Args[0] == "-")
      R = Box.Run(Exe, {});
    else
      R = Box.Run(Exe, {(Box.Root / C.Args[0]).string()});
    EXPECT_EQ(R.Code, C.Code);
    EXPECT_EQ(R.Lines(), C.Out);
  }
}

// A file without read permission is not "empty" and not "missing" (root
// reads it anyway).
TEST_F(PellomarTest, FileWithoutReadPermissionSaysSo) {
  const harness::fs::path File = Box.Root / "contacts.csv";
  harness::WriteWhole(File, std::string(kHeader) + "alice@example.com;a@x.org;A;A;A\n");
  harness::fs::permissions(File, harness::fs::perms::none);
  const bool Root = harness::CanOpenForReading(File);
  const TRun R = Box.Run(Exe, {File.string()});
  harness::fs::permissions(File, harness::fs::perms::owner_read | harness::fs::perms::owner_write);
  if (Root) {
    EXPECT_EQ(R.Code, 0) << R.Out;  // read as any other file
    GTEST_SKIP() << "running as root: a file without read permission is still read";
  }
  EXPECT_EQ(R.Code, 1);
  EXPECT_EQ(R.Lines(), (Lines{"Definition file " + File.string() + " cannot be read: Permission denied",
                              "Migration Error"}));
  EXPECT_TRUE(Cards().empty());
}

TEST_F(PellomarTest, ErrorRaisedDuringTheRunEndsWithCode1) {
  Box.Script(std::string(kScript) + "answer AddVCard throw\n");
  const TRun R = RunCSV(std::string(kHeader) + "alice@example.com;a@x.org;A;A;A\n");
  EXPECT_EQ(R.Code, 1);
  EXPECT_NE(R.Err.find("fake API failure"), std::string::npos) << R.Err;
}

}  // namespace
