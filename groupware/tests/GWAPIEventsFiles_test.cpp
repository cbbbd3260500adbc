// Deleting items of a Files folder mapped to a directory through the
// function interface: the file goes with the item, never to the trash, and
// nothing outside the mapped directory is touched.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Components/Lib/MimeUnit.h"
#include "groupware/GWAPIUnit.h"
#include "groupware/tests/GWMappedFiles_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace gwapitest;

class MappedFilesDeleteTest : public MappedFilesTest {
 protected:
  void SetUp() override {
    SetUpMapped(false, "jane-docs/");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(MapDocs(1));
  }
  void TearDown() override {
    StructureUnit::MailServer.GroupwareKeepDeletedItems = 0;
    MappedFilesTest::TearDown();
  }
  static std::string ItemOf(const std::string& Title) {
    TTable T(CalendarDB::DBOpenQueryGetResult("Select EVN_ID From Event Where EvnTitle = '" + Title + "'"));
    return T.Value(0, "EVN_ID");
  }
};

TEST_F(MappedFilesDeleteTest, DeletingAnItemDeletesItsFile) {
  std::ofstream(Dir + "a.txt") << "alpha";
  std::ofstream(Dir + "b.txt") << "beta";
  std::ofstream(Root + "outside.txt") << "keep";
  // Deleted items are kept, but not those of a mapped folder.
  StructureUnit::MailServer.GroupwareKeepDeletedItems = 1;
  ASSERT_FALSE(Reopen().empty());
  const std::string A = ItemOf("a.txt");
  ASSERT_FALSE(A.empty());
  EXPECT_TRUE(GWAPIUnit::DeleteItem(Folder, A, false, ""));
  EXPECT_FALSE(fs::exists(Dir + "a.txt"));
  EXPECT_TRUE(fs::exists(Dir + "b.txt"));
  EXPECT_EQ(Count("Event", "EvnTitle = 'a.txt'"), 0);
  EXPECT_EQ(Count("Event", "EvnFolder = '@@trash@@'"), 0);
  // The item does not come back on the next synchronisation.
  Reopen();
  EXPECT_EQ(Count("Event", "EvnTitle = 'a.txt'"), 0);

  // An item whose title would lead out of the directory deletes no file
  // outside it.
  const std::string B = ItemOf("b.txt");
  ASSERT_TRUE(Exec("Update Event Set EvnTitle = '../outside.txt' Where EVN_ID = '" + B + "'"));
  GWAPIUnit::DeleteEvent(Folder, B, false, "");
  EXPECT_TRUE(fs::exists(Root + "outside.txt"));

  // Emptying the folder deletes its files.
  std::ofstream(Dir + "c.txt") << "gamma";
  Reopen();
  EXPECT_TRUE(GWAPIUnit::DeleteItem(Folder, "", false, ""));
  EXPECT_FALSE(fs::exists(Dir + "c.txt"));
  EXPECT_EQ(Count("Event", "EvnFolder = 'Docs'"), 0);
  EXPECT_TRUE(fs::exists(Root + "outside.txt"));
}

}  // namespace
