// Deleting items of a Files folder mapped to a directory through the
// function interface: the file goes with the item, never to the trash, and
// nothing outside the mapped directory is touched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Components/Lib/MimeUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/gwapi_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace gwapitest;

class MappedFilesDeleteTest : public GWAPITest {
 protected:
  void SetUp() override {
    GWAPITest::SetUp();
    if (HasFatalFailure()) return;
    Dir = Root + "jane-docs/";
    fs::create_directories(Dir);
    SID = SessionFor("jane@example.com");
    ASSERT_FALSE(SID.empty());
    Session(SID)->Admin = true;
    Group = GWAPIUnit::OpenGroup(SID, "", "", 0);
    ASSERT_FALSE(Group.empty());
    const std::string P = "path=" + MimeUnit::URLEncode(Dir) + "&sync=1";
    ASSERT_TRUE(GWAPIUnit::AddFolder(Group, "Docs", "F", "FdrParam=" + MimeUnit::URLEncode(P)));
  }
  void TearDown() override {
    if (!SID.empty()) GWAPIUnit::LogoutUser(SID);
    StructureUnit::MailServer.GroupwareKeepDeletedItems = 0;
    GWAPITest::TearDown();
  }
  std::string Open() {
    if (!Folder.empty()) GWAPIUnit::CloseGroup(Folder);
    Folder = GWAPIUnit::OpenFolder(Group, "Docs", false);
    return Folder;
  }
  static std::string ItemOf(const std::string& Title) {
    TTable T(CalendarDB::DBOpenQueryGetResult("Select EVN_ID From Event Where EvnTitle = '" + Title + "'"));
    return T.Value(0, "EVN_ID");
  }
  std::string Dir, SID, Group, Folder;
};

TEST_F(MappedFilesDeleteTest, DeletingAnItemDeletesItsFile) {
  std::ofstream(Dir + "a.txt") << "alpha";
  std::ofstream(Dir + "b.txt") << "beta";
  std::ofstream(Root + "outside.txt") << "keep";
  // Deleted items are kept, but not those of a mapped folder.
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 1;
  ASSERT_FALSE(Open().empty());
  const std::string A = ItemOf("a.txt");
  ASSERT_FALSE(A.empty());
  EXPECT_TRUE(GWAPIUnit::DeleteItem(Folder, A, false, ""));
  EXPECT_FALSE(fs::exists(Dir + "a.txt"));
  EXPECT_TRUE(fs::exists(Dir + "b.txt"));
  EXPECT_EQ(Count("Event", "EvnTitle = 'a.txt'"), 0);
  EXPECT_EQ(Count("Event", "EvnFolder = '@@trash@@'"), 0);
  // The item does not come back on the next synchronisation.
  Open();
  EXPECT_EQ(Count("Event", "EvnTitle = 'a.txt'"), 0);

  // An item whose title would lead out of the directory deletes no file
  // outside it.
  const std::string B = ItemOf("b.txt");
  ASSERT_TRUE(Exec("Update Event Set EvnTitle = '../outside.txt' Where EVN_ID = '" + B + "'"));
  GWAPIUnit::DeleteEvent(Folder, B, false, "");
  EXPECT_TRUE(fs::exists(Root + "outside.txt"));

  // Emptying the folder deletes its files.
  std::ofstream(Dir + "c.txt") << "gamma";
  Open();
  EXPECT_TRUE(GWAPIUnit::DeleteItem(Folder, "", false, ""));
  EXPECT_FALSE(fs::exists(Dir + "c.txt"));
  EXPECT_EQ(Count("Event", "EvnFolder = 'Docs'"), 0);
  EXPECT_TRUE(fs::exists(Root + "outside.txt"));
}

}  // namespace
