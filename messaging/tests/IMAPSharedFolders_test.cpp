// Shared folders: the shared-folder list and its file, the shared-account
// prefix and wrapper folders.

#include "messaging/IMAPSharedFolders.h"

#include <sys/wait.h>

#include "IMAPSharedFixture.h"
#include "core/SmallFilesCacheUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "messaging/IMAPUnit.h"
#include "messaging/POP3Main.h"
#include "testsupport/RunTool.h"

namespace messaging_test {
namespace {

using namespace IMAPShared;

// Both helpers read the disk again at each call, so the checks see what was saved and not the list
// in memory.
class SharedFoldersTest : public IMAPSharedTest {
 protected:
  std::string SharedFile() { return ReadAll(CommandUnit::ConfigPath + "sharedimap.dat"); }
  std::string TeamACL() { return ReadAll(Mailbox("team@example.com") + "acl.dat"); }
};

TEST_F(SharedFoldersTest, PublishRenameWithdraw) {
  // An empty owner or an empty name is refused before anything is written, so the file does not
  // even come into being.
  EXPECT_FALSE(UpdateIMAPSharedFolder("", "Team", false));
  EXPECT_FALSE(UpdateIMAPSharedFolder("team@example.com", "", false));
  EXPECT_FALSE(fs::exists(CommandUnit::ConfigPath + "sharedimap.dat"));

  ASSERT_TRUE(UpdateIMAPSharedFolder("team@example.com", "Team", false));
  // The parts of a line are owner/folder, shown name, permitted list and a flag. A first
  // publication uses the folder ".", an empty list and the flag 1, which reads back as
  // RootInselectable.
  EXPECT_EQ(SharedFile(), "team@example.com/.;Team;;1\r\n");
  // Publishing also writes an access entry that gives the group lookup and read rights ("lr") on
  // the published folder.
  EXPECT_EQ(TeamACL(), "[team@example.com],.=lr\r\n");
  // Saved twice: the same file.
  ASSERT_TRUE(UpdateIMAPSharedFolder("team@example.com", "Team", false));
  EXPECT_EQ(SharedFile(), "team@example.com/.;Team;;1\r\n");
  // The second save must not leave a duplicate in memory either.
  ASSERT_EQ(IMAPSharedFolders.size(), 1u);
  EXPECT_EQ(IMAPSharedFolders[0].SharingType, IMAPUnit::PublicSharing);

  // A restricted publication of another folder: a rename keeps folder and list.
  WriteAll(CommandUnit::ConfigPath + "sharedimap.dat",
           SharedFile() + "inner@example.com/inbox/Plans;Plans;example.com;other.org;0\r\n");
  ASSERT_TRUE(UpdateIMAPSharedFolder("INNER@example.com", "Plans 2", false));
  EXPECT_EQ(SharedFile(), "team@example.com/.;Team;;1\r\ninner@example.com/inbox/Plans;Plans 2;example.com;other.org;0\r\n");
  // The access entry follows the stored folder "inbox/Plans", not the "." of a new publication.
  EXPECT_EQ(ReadAll(Mailbox("inner@example.com") + "acl.dat"), "[inner@example.com],inbox/Plans=lr\r\n");

  // With true as the last argument the publication is withdrawn. It is found by its owner: the
  // name "ignored" does not match "Team", and the line goes all the same.
  ASSERT_TRUE(UpdateIMAPSharedFolder("team@example.com", "ignored", true));
  EXPECT_EQ(SharedFile(), "inner@example.com/inbox/Plans;Plans 2;example.com;other.org;0\r\n");
  EXPECT_EQ(TeamACL(), "");
  // Withdrawing what is not published removes the group's inbox entry only.
  WriteAll(Mailbox("team@example.com") + "acl.dat", "[team@example.com],inbox=lr\r\nviewer@example.com,inbox=lrs\r\n");
  ASSERT_TRUE(UpdateIMAPSharedFolder("team@example.com", "Team", true));
  EXPECT_EQ(TeamACL(), "viewer@example.com,inbox=lrs\r\n");
  EXPECT_EQ(SharedFile(), "inner@example.com/inbox/Plans;Plans 2;example.com;other.org;0\r\n");
}

TEST_F(SharedFoldersTest, TwoProcessesKeepEachOthersPublications) {
  // Each child process starts from an empty list, as a service that has not
  // loaded the file would, and publishes one group mailbox.
  constexpr int Children = 6;
  std::vector<pid_t> Pids;
  for (int I = 0; I < Children; ++I) {
    // The children run at the same time and each one reads, extends and saves the same file. If
    // one saved over another's line, fewer than six owners would be left at the end.
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    // A child leaves through _exit, so it does not run the fixture's TearDown, which would delete
    // the folder the other processes still use.
    if (Pid == 0) {
      IMAPSharedFolders.clear();
      const bool Ok = UpdateIMAPSharedFolder("g" + std::to_string(I) + "@example.com", "G" + std::to_string(I), false);
      ::_exit(Ok ? 0 : 1);
    }
    Pids.push_back(Pid);
  }
  // All children must have ended before the file is loaded, or the count could be taken too early.
  for (pid_t Pid : Pids) {
    int Status = 0;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  // The children changed their own copies of the memory, so the parent learns of the publications
  // only from the file.
  ASSERT_TRUE(LoadIMAPSharedFolders());
  std::vector<std::string> Owners;
  for (const auto& P : IMAPSharedFolders) Owners.push_back(P.OwnerEmail);
  // The order of the lines depends on which child came first. Sorting as text gives g0 to g5; with
  // more than ten children "g10" would sort before "g2" and the loop below would no longer fit.
  std::sort(Owners.begin(), Owners.end());
  EXPECT_EQ(Owners.size(), static_cast<size_t>(Children));
  for (int I = 0; I < Children && I < static_cast<int>(Owners.size()); ++I)
    EXPECT_EQ(Owners[static_cast<size_t>(I)], "g" + std::to_string(I) + "@example.com");
}

TEST_F(SharedFoldersTest, LinesReadBackAndDeleteKeepsOrder) {
  TGeneralMailboxInfo P;
  ASSERT_TRUE(GetSharedLineParams("team@example.com/inbox/A;Shown;a.com;[g@x.com];1", P));
  EXPECT_EQ(P.OwnerEmail, "team@example.com");
  EXPECT_EQ(P.FFolder, "inbox/A");
  EXPECT_EQ(P.FImaginaryMailbox, "Shown");
  EXPECT_EQ(P.FDomain, "a.com;[g@x.com]");
  EXPECT_TRUE(P.RootInselectable);
  EXPECT_EQ(P.SharingType, IMAPUnit::PublicSharing);
  EXPECT_EQ(SetSharedLineParams(P), "team@example.com/inbox/A;Shown;a.com;[g@x.com];1");
  // P still holds the previous line, so the empty folder shows that a line without "/" clears the
  // old "inbox/A".
  ASSERT_TRUE(GetSharedLineParams("a@b.c;Name", P));
  EXPECT_EQ(P.FFolder, "");
  EXPECT_FALSE(GetSharedLineParams(";Name;;1", P));
  EXPECT_FALSE(GetSharedLineParams("no separator", P));

  // The line "broken" is skipped without failing the load, and a bare "\n" ends a line as well as
  // "\r\n" does, which leaves a, b and c.
  WriteAll(CommandUnit::ConfigPath + "sharedimap.dat", "a@x.com/.;A;;1\r\nbroken\r\nb@x.com/.;B;;1\nc@x.com/.;C;;0\r\n");
  ASSERT_TRUE(LoadIMAPSharedFolders());
  ASSERT_EQ(IMAPSharedFolders.size(), 3u);
  // Positions 7 and -1 lie outside the three entries and change nothing. Deleting 1 then removes
  // b, and c moves from 2 to 1 with its flag 0.
  DeleteIMAPSharedFolder(7);
  DeleteIMAPSharedFolder(-1);
  DeleteIMAPSharedFolder(1);
  ASSERT_EQ(IMAPSharedFolders.size(), 2u);
  EXPECT_EQ(IMAPSharedFolders[1].OwnerEmail, "c@x.com");
  EXPECT_FALSE(IMAPSharedFolders[1].RootInselectable);
}

TEST(SharedAccountPrefix, UserShareNames) {
  struct {
    const char* Name;
    bool Share;
    const char* Owner;
    const char* Folder;
  } Cases[] = {
      {"~owner@example.com/inbox/Sent", true, "owner@example.com", "inbox/Sent"},
      {"~owner@example.com", true, "owner@example.com", ""},
      {"~dir/owner@example.com/x", false, "", ""},  // a delimiter before the "@"
      {"~nobody/x", false, "", ""},                 // no "@"
      {"~", false, "", ""},
      {"owner@example.com/x", false, "", ""},
      {"#shared.owner@example.com/x", true, "owner@example.com", "x"},  // the configured prefix
  };
  // "~" is still accepted while another prefix is configured, so the table mixes both. The prefix
  // is a global, hence the reset at the end.
  IMAPShared::SharedAccountPrefix = "#shared.";
  for (const auto& C : Cases) {
    std::string Owner, Folder;
    EXPECT_EQ(IsSubfolderOfUserShare(C.Name, &Owner, &Folder, '/'), C.Share) << C.Name;
    if (C.Share) {
      EXPECT_EQ(Owner, C.Owner) << C.Name;
      EXPECT_EQ(Folder, C.Folder) << C.Name;
    }
  }
  // Callers that need just the yes or no may pass null for both results.
  EXPECT_TRUE(IsSubfolderOfUserShare("~a@b.c", nullptr, nullptr, '/'));
  IMAPShared::SharedAccountPrefix = "~";
}

// Runs through the three sources of the answer in turn: the flags, the disk and the service's
// cache.
TEST(WrapperFolders, FlagsCacheAndDisk) {
  char Tmpl[] = "/tmp/imapwrapper_XXXXXX";
  const std::string Dir = std::string(::mkdtemp(Tmpl)) + "/";
  DirectoryCacheUnit::TDirectoryNode Node("box");
  // Known answers come from the flags, whatever the disk says.
  Node.FolderFlags = DirectoryCacheUnit::CFolderFlagWrapperKnown | DirectoryCacheUnit::CFolderFlagWrapper;
  // The folder is still empty here, so a true answer can come from the flags alone. "Known"
  // without "Wrapper" below is a definite no.
  EXPECT_TRUE(IsWrapperFolder(Dir, &Node));
  EXPECT_TRUE(IsWrapperFolder(Dir, Node.FolderFlags));
  EXPECT_FALSE(IsWrapperFolder(Dir, DirectoryCacheUnit::CFolderFlagWrapperKnown));
  // Unknown: the disk decides and the node learns the answer.
  Node.FolderFlags = 0;
  EXPECT_FALSE(IsWrapperFolder(Dir, &Node));
  // A negative answer is remembered too: "Known" is set and "Wrapper" stays clear.
  EXPECT_EQ(Node.FolderFlags, DirectoryCacheUnit::CFolderFlagWrapperKnown);
  // The file is empty: its presence decides, not its content.
  WriteAll(Dir + "wrapper.dat", "");
  // Without this reset the "no" learned above would be returned and the new file would go unseen.
  Node.FolderFlags = 0;
  EXPECT_TRUE(IsWrapperFolder(Dir.substr(0, Dir.size() - 1), &Node));  // without the trailing "/"
  EXPECT_EQ(Node.FolderFlags, DirectoryCacheUnit::CFolderFlagWrapperKnown | DirectoryCacheUnit::CFolderFlagWrapper);
  EXPECT_TRUE(IsWrapperFolder(Dir, 0));
  // The running IMAP service's small-files cache answers in its place.
  {
    SmallFilesCacheUnit::TSmallFilesCache Cache;
    // The file is still on the disk, yet this entry, added with -1, turns the answer to false.
    Cache.AddData(Dir + "wrapper.dat", "", -1, SmallFilesCacheUnit::sfcTime, true, false);
    POP3Main::SetSmallFilesCache(&Cache);
    EXPECT_FALSE(IsWrapperFolder(Dir, 0));
    // The cache is a local object, so the global pointer has to be cleared before the block ends.
    POP3Main::SetSmallFilesCache(nullptr);
  }
  fs::remove_all(Dir);
}

}  // namespace
}  // namespace messaging_test
