// api.so driven through its two exports only: the server objects over a
// server root made by zandrel-mkroot, the account enumeration, and the
// groupware functions of the migration road down to the rows of the store.
// The library is loaded once; each test points it at its own root through
// the environment setting and releases every object it made, which closes
// the hosted server down again.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/MariaDBTestServer.h"
#include "testsupport/ServerRootFixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::QueryRows;
using testsupport::QueryScalar;
using Lines = std::vector<std::string>;

using TCall = const char* (*)(const char*, const char*, const char*, const char*, const char*, const char*,
                              const char*);
using TFree = void (*)(const char*);

// Call and Free stay null when the load or the symbol lookup fails, and SetUp checks both before a
// test body runs. Error is filled from a failed dlopen alone, so a missing symbol leaves it empty.
struct TLibrary {
  void* Handle = nullptr;
  TCall Call = nullptr;
  TFree Free = nullptr;
  std::string Error;
};

TLibrary& Library() {
  // The initialiser runs once, on first use, so the tests of one process share a single loaded
  // copy and its state. Handle numbers therefore go on counting from one test to the next, and
  // tests must not expect a fixed handle.
  static TLibrary L = [] {
    TLibrary R;
    // RTLD_NOW makes an unresolved symbol fail here, where dlerror can report it, and not at some
    // later call. RTLD_LOCAL keeps the library's symbols out of the global scope, so the exports
    // are looked up through this handle.
    R.Handle = ::dlopen(ZANDREL_API_SO, RTLD_NOW | RTLD_LOCAL);
    if (!R.Handle) R.Error = ::dlerror();
    if (R.Handle) {
      R.Call = reinterpret_cast<TCall>(::dlsym(R.Handle, "zandrel_apiobjectcall"));
      R.Free = reinterpret_cast<TFree>(::dlsym(R.Handle, "zandrel_freeresult"));
    }
    return R;
  }();
  return L;
}

/// One call; nullopt for a null answer.
std::optional<std::string> Call(const std::string& Obj, const std::string& Method, const std::string& P1 = "",
                                const std::string& P2 = "", const std::string& P3 = "", const std::string& P4 = "",
                                const std::string& P5 = "") {
  TLibrary& L = Library();
  const char* R = L.Call(Obj.c_str(), Method.c_str(), P1.c_str(), P2.c_str(), P3.c_str(), P4.c_str(), P5.c_str());
  // Null means no answer and leaves nothing to hand back. An empty answer is still an allocated
  // text and takes the path below.
  if (!R) return std::nullopt;
  // The text must be copied before Free, which deletes the library's buffer.
  std::string S(R);
  L.Free(R);
  return S;
}
// Keeps a null answer apart from an empty one in comparisons: an unknown method gives "<null>", an
// unknown property gives "".
std::string Text(const std::optional<std::string>& A) { return A.value_or("<null>"); }
std::string Lower(std::string S) {
  // Shifts ASCII capitals only ('A' is 65, 65 + 32 = 97 is 'a'); other bytes pass unchanged,
  // whatever the locale.
  for (char& C : S)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
  return S;
}

class APILibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body, so the null pointers are not called. TearDown
    // still runs, but with Handles empty its loop makes no call.
    ASSERT_TRUE(Library().Call && Library().Free) << Library().Error;
    // Process id and test name together keep parallel runs apart; process 4711 would get
    // "zandrel-api-4711-" followed by the test's name.
    Folder = fs::temp_directory_path() / ("zandrel-api-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The setting that follows
    // has to be in place before the first Create, because that call starts the server.
    fs::remove_all(Folder);
    ::setenv("ZANDREL_SERVER_ROOT", Folder.c_str(), 1);
  }
  void TearDown() override {
    // Objects go first, while the root still exists: releasing the last one closes the server that
    // works in this folder. Releasing a handle that has already ended merely answers null.
    for (const std::string& H : Handles) Call(H, "");
    ::unsetenv("ZANDREL_SERVER_ROOT");
    fs::remove_all(Folder);
  }
  void MakeRoot(std::vector<std::string> Extra = {}) {
    // Tests rely on these values and on their order: the enumeration test expects alice, list,
    // bob, just as they are listed here.
    std::vector<std::string> Options = {"--superuser", "admin", "gw pass", "--domain", "example.com",
                                        "--domain", "other.org", "--user", "alice@example.com", "pw1",
                                        "--list", "list@example.com", "--user", "bob@example.com", "pw2",
                                        "--user", "dave@other.org", "pw3"};
    Options.insert(Options.end(), Extra.begin(), Extra.end());
    testsupport::TServerRoot Root(Folder);
    ASSERT_TRUE(Root.Make(Options)) << Root.ToolOutput;
    // Lets a test read the stored rows directly with SQL instead of trusting the library's own
    // answers.
    Store = Root.StoreConnection();
  }
  std::string Create(const std::string& Class) {
    const std::string H = Text(Call("0", "", Class));
    // A failed creation is not recorded. Calling "0" with an empty method in TearDown would be
    // another creation request, not a release.
    if (H != "0" && H != "<null>") Handles.push_back(H);
    return H;
  }
  // Function travels as parameter 1 and A to D as parameters 2 to 5. GWHandle must be set first,
  // and arguments left out arrive as empty texts, which a number argument reads as 0.
  std::string GW(const std::string& Function, const std::string& A = "", const std::string& B = "",
                 const std::string& C = "", const std::string& D = "") {
    return Text(Call(GWHandle, "FunctionCall", Function, A, B, C, D));
  }

  fs::path Folder;
  std::string Store, GWHandle;
  // Handles that TearDown still has to release; Create adds to it.
  std::vector<std::string> Handles;
};

TEST_F(APILibraryTest, ServerObjectAnswersTheSuperUserAndTheDomains) {
  MakeRoot();
  const std::string API = Create("ZandrelServer.APIObject");
  ASSERT_NE(API, "0");
  EXPECT_EQ(Text(Call(API, "GetProperty", "C_GW_SuperUser")), "admin");
  // Method and property are both written in another letter case here and must still match.
  EXPECT_EQ(Text(Call(API, "getproperty", "c_gw_superpass")), "gw pass");
  EXPECT_EQ(Text(Call(API, "GetProperty", "NoSuchProperty")), "");
  EXPECT_EQ(Text(Call(API, "GetDomainList")), "example.com;other.org");
  EXPECT_EQ(Text(Call(API, "NoSuchMethod")), "<null>");
  // Unknown classes, handles and creation with a method fail plainly.
  EXPECT_EQ(Text(Call("0", "", "ZandrelServer.Nothing")), "0");
  EXPECT_EQ(Text(Call("0", "GetProperty", "ZandrelServer.APIObject")), "<null>");
  EXPECT_EQ(Text(Call("999", "GetDomainList")), "<null>");
  // A release answers nothing and ends the handle.
  EXPECT_EQ(Text(Call(API, "")), "<null>");
  // The handle was released by the call above, so TearDown has nothing left to do. It was the sole
  // object, so the next call also runs with the server closed.
  Handles.clear();
  EXPECT_EQ(Text(Call(API, "GetDomainList")), "<null>");
}

TEST_F(APILibraryTest, NoSettingsInTheRootMeansNoObjects) {
  // The folder exists but MakeRoot is not called, so the server finds no settings to start from
  // and creation answers "0".
  fs::create_directories(Folder);
  EXPECT_EQ(Create("ZandrelServer.APIObject"), "0");
  EXPECT_EQ(Create("ZandrelServer.Groupware"), "0");
}

TEST_F(APILibraryTest, FreeIgnoresNullAndForeignTexts) {
  MakeRoot();
  const std::string API = Create("ZandrelServer.APIObject");
  Library().Free(nullptr);
  const char Foreign[] = "not ours";
  // The library looks the pointer up among its outstanding answers and deletes it only if found,
  // so this local array is left alone.
  Library().Free(Foreign);
  // Uses the raw export because the Call helper would copy the answer and free it at once, leaving
  // no pointer to hand back twice.
  const char* R = Library().Call(API.c_str(), "GetDomainList", "", "", "", "", "");
  ASSERT_NE(R, nullptr);
  // The first call removes the pointer from the set and deletes the text; the second finds no
  // entry. No other call may come between them, since a new answer could be given the same address
  // and would then be freed.
  Library().Free(R);
  Library().Free(R);  // a second hand-back is ignored
  EXPECT_EQ(Text(Call(API, "GetDomainList")), "example.com;other.org");
}

TEST_F(APILibraryTest, AccountObjectOpensAccountsAndAnswersTheirProperties) {
  MakeRoot();
  const std::string Acc = Create("ZandrelServer.AccountObject");
  ASSERT_NE(Acc, "0");
  EXPECT_EQ(Text(Call(Acc, "Open", "ALICE@Example.COM")), "true");
  // The address comes back in lower case, so it is not an echo of what Open was given.
  EXPECT_EQ(Text(Call(Acc, "EmailAddress")), "alice@example.com");
  const std::string Path = Text(Call(Acc, "GetProperty", "U_FullMailboxPath"));
  EXPECT_EQ(Path, (Folder / "mail" / "example.com" / "alice").string() + "/");
  EXPECT_EQ(Text(Call(Acc, "getproperty", "u_type")), "0");
  EXPECT_EQ(Text(Call(Acc, "Open", "list@example.com")), "true");
  EXPECT_EQ(Text(Call(Acc, "getproperty", "u_type")), "1");

  // An unknown user, an unknown domain and an empty address. The list account is open before the
  // loop, so the empty answers also prove that a failed Open drops the previous account.
  for (const char* Missing : {"nobody@example.com", "alice@nowhere.net", ""}) {
    EXPECT_EQ(Text(Call(Acc, "Open", Missing)), "false") << Missing;
    EXPECT_EQ(Text(Call(Acc, "GetProperty", "U_FullMailboxPath")), "") << Missing;
    EXPECT_EQ(Text(Call(Acc, "EmailAddress")), "") << Missing;
  }
}

TEST_F(APILibraryTest, EnumerationSurvivesAnOpenBetweenFindNextCalls) {
  MakeRoot();
  const std::string Acc = Create("ZandrelServer.AccountObject");
  // "findinit" does not deliver an account itself; the first "findnext" does. These methods answer
  // "True" with a capital, unlike "Open".
  ASSERT_EQ(Text(Call(Acc, "findinit", "example.com")), "True");
  Lines Seen;
  while (Text(Call(Acc, "findnext", "example.com")) == "True") {
    // Type and address must be read before the Open below, which replaces the current account with
    // one from another domain.
    Seen.push_back(Text(Call(Acc, "getproperty", "u_type")) + " " + Text(Call(Acc, "EmailAddress")));
    // What Kestrova does for each user account before the next findnext.
    EXPECT_EQ(Text(Call(Acc, "Open", "dave@other.org")), "true");
    EXPECT_EQ(Text(Call(Acc, "EmailAddress")), "dave@other.org");
  }
  // The order is that of creation in MakeRoot, not alphabetical, which would put bob before list.
  EXPECT_EQ(Seen, (Lines{"0 alice@example.com", "1 list@example.com", "0 bob@example.com"}));
  EXPECT_EQ(Text(Call(Acc, "findnext", "example.com")), "False");
  EXPECT_EQ(Text(Call(Acc, "finddone")), "<null>");
  // After "finddone" the method is still known, so it answers "False" and not null.
  EXPECT_EQ(Text(Call(Acc, "findnext", "example.com")), "False");
  // A domain of no accounts, and one the server does not have.
  EXPECT_EQ(Text(Call(Acc, "findinit", "nowhere.net")), "False");
  EXPECT_EQ(Text(Call(Acc, "findnext", "nowhere.net")), "False");
}

TEST_F(APILibraryTest, GroupwareRoadStoresAContactInTheDefaultContactsFolder) {
  MakeRoot();
  GWHandle = Create("ZandrelServer.Groupware");
  ASSERT_NE(GWHandle, "0");
  EXPECT_EQ(GW("loginuser", "admin", "wrong"), "");
  const std::string SID = GW("LoginUser", "admin", "gw pass");
  ASSERT_EQ(SID.size(), 32u) << SID;
  EXPECT_EQ(GW("substituteuser", SID, "nobody@example.com"), "0");
  // The failed substitution above leaves the session usable, so the same SID works here.
  ASSERT_EQ(GW("substituteuser", SID, "alice@example.com"), "1");
  const std::string GID = GW("opengroup", SID, "*");
  // rfind with position 0 is a prefix test: the group id must begin with the session id and a
  // dash. The folder id below is checked the same way.
  ASSERT_EQ(GID.rfind(SID + "-", 0), 0u) << GID;

  const std::string List = GW("getfolderlist", GID);
  ASSERT_FALSE(List.empty());
  // Takes the first line; without a line break find gives npos and the whole text is kept.
  const std::string Header = List.substr(0, List.find('\n'));
  EXPECT_NE(Lower(Header).find("fdr_id&"), std::string::npos) << Header;
  EXPECT_NE(List.find("Contacts&"), std::string::npos) << List;

  const std::string FID = GW("OpenFolder", GID, "Contacts");
  ASSERT_EQ(FID.rfind(SID + "-", 0), 0u) << FID;
  const std::string Card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Archer;Ann;;;\r\nFN:Ann Archer\r\n"
                           "EMAIL;TYPE=INTERNET:ann@x.org\r\nEND:VCARD\r\n";
  const std::string ID = GW("AddVCard", FID, Card);
  ASSERT_EQ(ID.size(), 12u) << ID;
  EXPECT_EQ(GW("AddVCard", "no-such-folder", Card), "");
  EXPECT_EQ(GW("NoSuchFunction", SID), "<null>");
  EXPECT_EQ(GW("LogoutUser", SID), "1");
  // The session ended with the first logout, so the same id is now refused.
  EXPECT_EQ(GW("LogoutUser", SID), "0");

  const auto Rows = QueryRows(Store, "SELECT ItmClassifyAs, ItmSurname, ItmFirstName, ItmFolder FROM ContactItem "
                                     "WHERE ITM_ID='" + ID + "'");
  // Must be fatal, as Rows[0] is read next.
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0], (Lines{"Ann Archer", "Archer", "Ann", "Contacts"}));
  EXPECT_EQ(QueryScalar(Store, "SELECT LctEmail1 FROM ContactLocation WHERE LCTITM_ID='" + ID + "'"), "ann@x.org");
}

TEST_F(APILibraryTest, EveryTextFunctionOfTheGroupwareIsReachable) {
  MakeRoot();
  GWHandle = Create("ZandrelServer.Groupware");
  const std::string SID = GW("loginuser", "admin", "gw pass");
  ASSERT_EQ(GW("substituteuser", SID, "alice@example.com"), "1");
  const std::string GID = GW("opengroup", SID, "*");
  const std::string FID = GW("OpenFolder", GID, "Contacts");
  ASSERT_FALSE(FID.empty());
  const std::string A = GW("AddVCard", FID, "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Archer;Ann;;;\r\nFN:Ann Archer\r\n"
                                           "EMAIL;TYPE=INTERNET:ann@x.org\r\nCATEGORIES:Friends\r\nEND:VCARD\r\n");
  const std::string B = GW("addvcard", FID, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ben Baker\r\nEND:VCARD\r\n");
  ASSERT_EQ(A.size(), 12u);
  ASSERT_EQ(B.size(), 12u);

  // Read back: the card, the list, the row, the locations, the id list.
  const std::string Card = GW("GetvCard", FID, A, "");
  EXPECT_NE(Card.find("FN:Ann Archer"), std::string::npos) << Card;
  EXPECT_NE(Card.find("ann@x.org"), std::string::npos) << Card;
  const std::string List = GW("GetContactList", FID);
  EXPECT_NE(List.find(A + "&"), std::string::npos) << List;
  EXPECT_NE(List.find(B + "&"), std::string::npos) << List;
  // Values in these answers are percent-encoded: the space appears as %20 and, below, the @ as
  // %40.
  EXPECT_NE(GW("GetContactInfo", FID, A).find("Ann%20Archer"), std::string::npos);
  EXPECT_NE(GW("getcontactlocations", FID, A).find("ann%40x.org"), std::string::npos);
  const std::string Ids = GW("GetItemIdList", FID);
  EXPECT_NE(Ids.find(A + "\r\n"), std::string::npos) << Ids;
  EXPECT_NE(Ids.find(B + "\r\n"), std::string::npos) << Ids;
  EXPECT_NE(GW("GetTagList", FID).find("Friends"), std::string::npos);

  // A Boolean argument read from its text: with "1" the rows stay behind
  // (KeepTables), so the location row of the deleted contact remains.
  EXPECT_EQ(GW("DeleteContact", FID, B, "1", ";NORECOVERY"), "1");
  EXPECT_EQ(GW("GetvCard", FID, B, ""), "");
  // Only the first character is compared, because a database-step error adds ":" and the store's
  // own message after the 4.
  EXPECT_EQ(GW("GetLastError", SID).substr(0, 1), "4");
  EXPECT_EQ(GW("DeleteContact", FID, A, "0", ";NORECOVERY"), "1");
  EXPECT_EQ(QueryScalar(Store, "SELECT COUNT(*) FROM ContactLocation WHERE LCTITM_ID='" + A + "'"), "0");
  // A number argument: the folder list's unused Attr, and DeleteFolder's bits.
  EXPECT_EQ(GW("AddFolder", GID, "Old", "C"), "1");
  EXPECT_EQ(GW("DeleteFolder", GID, "Old", "4"), "1");
  EXPECT_EQ(GW("OpenFolder", GID, "Old"), "");
  EXPECT_EQ(GW("GetLastError", SID), "5");
  // The function exists, so an unknown session gives an empty text, not the null of an unknown
  // function.
  EXPECT_EQ(GW("GetLastError", "no-such-session"), "");
  EXPECT_EQ(GW("LogoutUser", SID), "1");
}

TEST_F(APILibraryTest, AddFolderAnswersOneWhenCreated) {
  MakeRoot();
  GWHandle = Create("ZandrelServer.Groupware");
  const std::string SID = GW("loginuser", "admin", "gw pass");
  ASSERT_EQ(GW("substituteuser", SID, "bob@example.com"), "1");
  // Opens the group with an empty name where the other tests pass "*"; a usable id is expected
  // here too.
  const std::string GID = GW("opengroup", SID, "");
  ASSERT_FALSE(GID.empty());
  EXPECT_EQ(GW("AddFolder", GID, "Imported", "C"), "1");
  EXPECT_FALSE(GW("OpenFolder", GID, "Imported").empty());
  EXPECT_EQ(GW("OpenFolder", GID, "Missing"), "");
}

TEST_F(APILibraryTest, MySQLStoreWhenTheSettingsNameIt) {
  bool SkipOnly = false;
  const std::string Why = testsupport::MariaDBTestServer::Ensure(SkipOnly);
  // SkipOnly separates an unavailable test server, which skips the test with its reason, from a
  // failed setup, where a non-empty Why fails the next check.
  if (SkipOnly) GTEST_SKIP() << Why;
  ASSERT_EQ(Why, "");
  using testsupport::Env;
  // Joins to the form database;user;password;host:port;;2, used both for the root's settings and
  // for the direct query below.
  const std::string Conn = Env("ZANDREL_TEST_MYSQL_DB") + ";" + Env("ZANDREL_TEST_MYSQL_USER") + ";" +
                           Env("ZANDREL_TEST_MYSQL_PASSWORD") + ";" + Env("ZANDREL_TEST_MYSQL_HOST") + ":" +
                           Env("ZANDREL_TEST_MYSQL_PORT") + ";;2";
  MakeRoot({"--groupware", Conn});
  GWHandle = Create("ZandrelServer.Groupware");
  ASSERT_NE(GWHandle, "0");
  const std::string SID = GW("loginuser", "admin", "gw pass");
  ASSERT_EQ(GW("substituteuser", SID, "dave@other.org"), "1");
  const std::string GID = GW("opengroup", SID, "*");
  const std::string FID = GW("OpenFolder", GID, "Contacts");
  const std::string ID = GW("AddVCard", FID, "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Dee O'Neil\r\nEND:VCARD\r\n");
  ASSERT_EQ(ID.size(), 12u);
  // The apostrophe must come back as a single character, showing that the name survived being
  // written through SQL. The query goes to Conn, the database the settings name.
  EXPECT_EQ(QueryScalar(Conn, "SELECT ItmClassifyAs FROM ContactItem WHERE ITM_ID='" + ID + "'"), "Dee O'Neil");
  // Nothing was written to an SQLite store in the root.
  EXPECT_FALSE(fs::exists(Folder / "calendar" / "groupware.db"));
}

}  // namespace
