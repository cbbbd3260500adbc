// Mailbox names resolved to folders, owners and access lists over real
// mailbox folders; the mailbox name of a folder.

#include "messaging/IMAPSharedMailbox.h"

#include "Components/Lib/StringUnit.h"
#include "IMAPSharedFixture.h"
#include "core/CommandUnitFiles.h"
#include "core/SmallFilesCacheUnit.h"
#include "core/SystemSyncObjects.h"
#include "db/DirectoryCacheUnit.h"
#include "accounts/AccountPending.h"
#include "messaging/IMAPUnit.h"
#include "messaging/POP3Main.h"
#include "testsupport/RunTool.h"

namespace messaging_test {
namespace {

using namespace IMAPShared;

class MailboxInfoTest : public IMAPSharedTest {
 protected:
  void SetUp() override {
    // The base SetUp saves the accounts that are looked up next, so it has to run first.
    IMAPSharedTest::SetUp();
    Owner = Account("owner@example.com");
    Viewer = Account("viewer@example.com");
  }
  /// Both stages for Email's account; false when either fails.
  bool Resolve(TUserSetting& User, const std::string& Email, const std::string& Name, TMailboxInfo& M,
               bool AllowWrapper = false) {
    // The second stage works on what the first one put into General, so it is skipped when the
    // first fails. M may then hold values from an earlier call, and tests look at it only after a
    // success.
    return GetGeneralMailboxInfo(User, Email, Name, M.General, false) &&
           GetSpecificMailboxInfo(M.General, M.Specific, false, nullptr, nullptr, AllowWrapper);
  }
  // Having no rights is not a failure: the call still succeeds and the string is empty.
  std::string RightsOf(const TMailboxInfo& M, const std::string& Email) {
    std::string R;
    EXPECT_TRUE(IMAPGetRightsString(M, R, Email, "", false));
    return R;
  }
  TUserSetting Owner, Viewer;
};

TEST_F(MailboxInfoTest, OwnFoldersAndTheInbox) {
  const std::string Box = Mailbox("owner@example.com");
  ASSERT_FALSE(Box.empty());
  // Shows that the inbox folder is not there at first; resolving its name is what creates it, as
  // the check after the loop confirms.
  EXPECT_FALSE(fs::exists(Box + "inbox"));
  for (const char* Name : {"INBOX", "Inbox", "inbox", "inbox/"}) {
    TMailboxInfo M;
    ASSERT_TRUE(Resolve(Owner, "owner@example.com", Name, M)) << Name;
    EXPECT_EQ(M.General.SharingType, IMAPUnit::NoSharing);
    // Whatever the spelling or a trailing "/", the inner name is the lower-case "inbox".
    EXPECT_EQ(M.General.Folder, "inbox");
    EXPECT_EQ(M.Specific.FullFolderPath, Box + "inbox/");
    // The access file lies in the root of the mailbox and names folders in its entries, so it is
    // the same file for a subfolder.
    EXPECT_EQ(M.Specific.ACLFile, Box + "acl.dat");
    // The owner has the full set of rights although this test writes no access file.
    EXPECT_EQ(RightsOf(M, "owner@example.com"), "lrswipkcdexta");
  }
  EXPECT_TRUE(fs::is_directory(Box + "inbox"));
  fs::create_directories(Box + "INBOX.d/Sub");
  fs::create_directories(Box + "inbox/Sent");
  TMailboxInfo M;
  // Only the inbox part is brought to lower case; "Sent" keeps its spelling, because it must match
  // the folder on the disk.
  ASSERT_TRUE(Resolve(Owner, "owner@example.com", "INBOX/Sent", M));
  EXPECT_EQ(M.General.Folder, "inbox/Sent");
  EXPECT_EQ(M.General.RawMailbox, "inbox/Sent");
  // Creation on demand is for the inbox; another folder that is missing makes the second stage
  // fail.
  EXPECT_FALSE(Resolve(Owner, "owner@example.com", "Missing", M));
  // A wrapper folder takes no messages unless the caller allows it.
  WriteAll(Box + "inbox/Sent/wrapper.dat", "");
  EXPECT_FALSE(Resolve(Owner, "owner@example.com", "INBOX/Sent", M));
  EXPECT_TRUE(Resolve(Owner, "owner@example.com", "INBOX/Sent", M, true));
}

// Each name is refused when it is parsed, and those that climb or hold an empty part are tried on
// the second stage as well.
TEST_F(MailboxInfoTest, UnsafeNamesAreRefusedBeforeAnyPath) {
  fs::create_directories(Mailbox("owner@example.com") + "inbox");
  fs::create_directories(Root + "outside");
  for (const char* Name : {"../../outside", "inbox/../../viewer", "inbox//x", "/etc", "\\etc", "..", "inbox\\..\\..",
                           "~viewer@example.com/../owner", "~viewer@example.com/a//b", ""}) {
    TMailboxInfo M;
    EXPECT_FALSE(GetGeneralMailboxInfo(Owner, "owner@example.com", Name, M.General, false)) << Name;
    // Fills in by hand what the first stage would have delivered, to show that the second stage
    // checks the folder itself and does not rely on the first.
    M.General.Folder = Name;
    M.General.SharingType = IMAPUnit::NoSharing;
    M.General.FUser = Owner;
    M.General.OwnerEmail = "owner@example.com";
    // "/etc", "\etc" and the empty name have neither ".." nor "//", so they are tested on the
    // first stage alone.
    if (std::string_view(Name).find("..") != std::string_view::npos ||
        std::string_view(Name).find("//") != std::string_view::npos) {
      EXPECT_FALSE(GetSpecificMailboxInfo(M.General, M.Specific)) << Name;
    }
  }
}

TEST_F(MailboxInfoTest, AnotherUsersFoldersThroughThePrefix) {
  const std::string OwnerBox = Mailbox("owner@example.com");
  fs::create_directories(OwnerBox + "inbox/Shared");
  // An access line is a user or group, a comma, then folder=rights. The folder is written from the
  // owner's mailbox root, without the share prefix.
  WriteAll(OwnerBox + "acl.dat", "viewer@example.com,inbox/Shared=lrsi\r\n");
  TMailboxInfo M;
  ASSERT_TRUE(Resolve(Viewer, "viewer@example.com", "~owner@example.com/INBOX/Shared", M));
  EXPECT_EQ(M.General.SharingType, IMAPUnit::UserSharing);
  EXPECT_EQ(M.General.OwnerEmail, "owner@example.com");
  // A shared name is kept in two parts: the prefix with the owner, and the folder below it.
  // RawMailbox joins them again with the inbox in lower case.
  EXPECT_EQ(M.General.FImaginaryMailbox, "~owner@example.com");
  EXPECT_EQ(M.General.Folder, "inbox/Shared");
  EXPECT_EQ(M.General.RawMailbox, "~owner@example.com/inbox/Shared");
  EXPECT_EQ(M.Specific.AClOwnerEmail, "owner@example.com");
  EXPECT_EQ(M.Specific.FullFolderPath, OwnerBox + "inbox/Shared/");
  EXPECT_EQ(RightsOf(M, "viewer@example.com"), "lrsi");
  // "deep" has no entry in the access file, so the same mailbox gives it nothing.
  EXPECT_EQ(RightsOf(M, "deep@example.com"), "");
  // A folder named like the spam folder is the owner's "~spam" only when
  // the owner has one.
  fs::create_directories(OwnerBox + "spam");
  // With the spam settings at 0 the name is an ordinary folder and keeps the spelling "SPAM", even
  // though the folder on the disk is "spam".
  ASSERT_TRUE(GetGeneralMailboxInfo(Viewer, "viewer@example.com", "~owner@example.com/SPAM", M.General, false));
  EXPECT_EQ(M.General.Folder, "SPAM");
  // With these three settings on, the same name turns into the inner name "~spam".
  MailServer.SpamEngine = 1;
  MailServer.AntiSpam.SpamUseIMAP = 1;
  MailServer.AntiSpam.UseSpamFolder = 1;
  ASSERT_TRUE(GetGeneralMailboxInfo(Viewer, "viewer@example.com", "~owner@example.com/SPAM", M.General, false));
  EXPECT_EQ(M.General.Folder, "~spam");
  // Sharing off: another user's folders are not reached.
  MailServer.GroupwareState = 1;
  EXPECT_FALSE(GetGeneralMailboxInfo(Viewer, "viewer@example.com", "~owner@example.com/INBOX/Shared", M.General,
                                     false));
  // A domain that does not grant groupware keeps its users' folders to them.
  MailServer.GroupwareState = 0;
  StructureUnit::TDomainConfig D;
  std::memset(static_cast<void*>(&D), 0, sizeof D);
  // The zeroed record grants nothing. It is passed through CryptData in place, so this has to
  // happen before its bytes are written to the file.
  StructureUnit::CryptData(&D, sizeof D, 0);
  WriteAll(CommandUnit::ConfigPath + "example.com/domain.cfg",
           std::string_view(reinterpret_cast<const char*>(&D), sizeof D));
  // A changed domain file takes effect through this reload.
  DomainUnit::LoadDomainTables();
  EXPECT_FALSE(GetGeneralMailboxInfo(Viewer, "viewer@example.com", "~owner@example.com/INBOX/Shared", M.General,
                                     false));
  // The file is removed and the tables are loaded again so that the next check fails for want of
  // an owner and not because of the domain.
  fs::remove(CommandUnit::ConfigPath + "example.com/domain.cfg");
  DomainUnit::LoadDomainTables();
  // No such owner.
  ASSERT_TRUE(GetGeneralMailboxInfo(Viewer, "viewer@example.com", "~ghost@example.com/x", M.General, false));
  EXPECT_FALSE(GetSpecificMailboxInfo(M.General, M.Specific));
}

TEST_F(MailboxInfoTest, ModifiedUTF7OwnerNamesAsDoveadmWritesThem) {
  // The owner part of a user share is in modified UTF-7, as a client sends
  // it; dovecot's converter gives the name a client would use.
  std::string Encoded;
  // Needs doveadm on the machine. The letter U+00FC is the 16 bits 00FC, which in base64 are
  // "APw", so it is written "&APw-".
  ASSERT_EQ(testsupport::RunTool({"doveadm", "mailbox", "mutf7", "~j\xC3\xBCrg@example.com"}, &Encoded), 0);
  while (!Encoded.empty() && (Encoded.back() == '\n' || Encoded.back() == '\r')) Encoded.pop_back();
  ASSERT_EQ(Encoded, "~j&APw-rg@example.com");
  TGeneralMailboxInfo G;
  ASSERT_TRUE(GetGeneralSharedMailboxInfo(Encoded + "/Caf&AOk-", G, false));
  // The owner is decoded to UTF-8 for the account lookup, while the shown name keeps the form the
  // client sent.
  EXPECT_EQ(G.OwnerEmail, "j\xC3\xBCrg@example.com");
  EXPECT_EQ(G.FImaginaryMailbox, "~j&APw-rg@example.com");
  EXPECT_EQ(G.Folder, "Caf&AOk-");  // folder names stay as they are on disk
  std::string Decoded;
  // The switch -7 turns the conversion round, from modified UTF-7 to UTF-8.
  ASSERT_EQ(testsupport::RunTool({"doveadm", "mailbox", "mutf7", "-7", G.Folder}, &Decoded), 0);
  // Cutting at the first newline drops the line end that the tool prints.
  EXPECT_EQ(Decoded.substr(0, Decoded.find('\n')), "Caf\xC3\xA9");
  // The shown names of group publications are encoded the same way.
  std::string Shown;
  // The text has two cases in one: characters outside ASCII, and a plain "&", which this encoding
  // writes as "&-".
  ASSERT_EQ(testsupport::RunTool({"doveadm", "mailbox", "mutf7", "\xE6\x97\xA5\xE6\x9C\xAC & Co"}, &Shown), 0);
  EXPECT_EQ(Shown.substr(0, Shown.find('\n')),
            IMAPUnit::IMAPUTF7Encode(StringUnit::UTF8ToWideString("\xE6\x97\xA5\xE6\x9C\xAC & Co")));
}

TEST_F(MailboxInfoTest, PublishedMailboxesLongestNameWins) {
  const std::string TeamBox = Mailbox("team@example.com");
  const std::string InnerBox = Mailbox("inner@example.com");
  fs::create_directories(TeamBox + "Docs");
  fs::create_directories(InnerBox + "inbox/Web/Docs");
  // One shown name is the beginning of the other, so "Projects/Web/Docs" could mean "Web/Docs" in
  // the first mailbox or "Docs" in the second. The longer name has to win.
  WriteAll(CommandUnit::ConfigPath + "sharedimap.dat",
           "team@example.com/.;Projects;;1\r\n"
           "inner@example.com/inbox/Web;Projects/Web;;0\r\n");
  ASSERT_TRUE(LoadIMAPSharedFolders());
  // One line can hold several folder=rights pairs for the same group, here "." and "Docs".
  WriteAll(TeamBox + "acl.dat", "[team@example.com],.=lr,Docs=lri\r\n");
  // The entry uses the full path "inbox/Web/Docs", although General.Folder will be just "Docs":
  // the published root, kept in IMAPRoot, has to be put in front to find it.
  WriteAll(InnerBox + "acl.dat", "anyone,inbox/Web/Docs=lrsw\r\n");

  TMailboxInfo M;
  // The published name is matched without regard to case; "Docs" is spelled as on the disk.
  ASSERT_TRUE(Resolve(Viewer, "viewer@example.com", "projects/web/Docs", M));
  EXPECT_EQ(M.General.SharingType, IMAPUnit::PublicSharing);
  EXPECT_EQ(M.General.OwnerEmail, "inner@example.com");
  EXPECT_EQ(M.General.Folder, "Docs");
  EXPECT_EQ(M.Specific.IMAPRoot, "inbox/Web");
  EXPECT_EQ(M.Specific.FullFolderPath, InnerBox + "inbox/Web/Docs/");
  EXPECT_EQ(RightsOf(M, "viewer@example.com"), "lrsw");

  // "Docs" does not continue the longer name, so this time the shorter publication applies, and
  // its root "." adds nothing to the path.
  ASSERT_TRUE(Resolve(Viewer, "viewer@example.com", "Projects/Docs", M));
  EXPECT_EQ(M.General.OwnerEmail, "team@example.com");
  EXPECT_EQ(M.General.Folder, "Docs");
  EXPECT_EQ(M.Specific.FullFolderPath, TeamBox + "Docs/");
  // M was resolved for the viewer, but the rights are worked out for the address passed in. "deep"
  // gets the rights of "team" through "inner".
  EXPECT_EQ(RightsOf(M, "deep@example.com"), "lri");  // a member of a member group
  EXPECT_EQ(RightsOf(M, "guest@other.org"), "");
  // The root of the whole-mailbox share: listed, no messages.
  ASSERT_TRUE(Resolve(Viewer, "viewer@example.com", "Projects", M));
  std::string R;
  // The access file gives the group "lr" on ".", yet with true as the last argument the root of
  // this share, published with the flag 1, is reduced to "l".
  EXPECT_TRUE(IMAPGetRightsString(M, R, "viewer@example.com", "", true));
  EXPECT_EQ(R, "l");
  // The owner sees its folders as its own, not through the share.
  TUserSetting Team = Account("team@example.com");
  EXPECT_FALSE(GetGeneralMailboxInfo(Team, "team@example.com", "Projects/Docs", M.General, false));
}

TEST_F(MailboxInfoTest, ArchiveViewNeedsBothSettings) {
  TMailboxInfo M;
  // Both settings are 0 here; they are then switched on one at a time, and the name resolves only
  // after the second.
  EXPECT_FALSE(GetGeneralMailboxInfo(Owner, "owner@example.com", "Archive/2024", M.General, false));
  MailServer.UseArchiveIMAP = 1;
  EXPECT_FALSE(GetGeneralMailboxInfo(Owner, "owner@example.com", "Archive/2024", M.General, false));
  MailServer.Config.EventLog.AutoArchive = 1;
  // The view's name is matched without regard to case and reported as configured. The rest,
  // "2024/01", becomes the folder, though no such folder was created on the disk.
  ASSERT_TRUE(GetGeneralMailboxInfo(Owner, "owner@example.com", "archive/2024/01", M.General, false));
  EXPECT_EQ(M.General.SharingType, IMAPUnit::VirtualReadOnlyFolder);
  EXPECT_EQ(M.General.Folder, "2024/01");
  EXPECT_EQ(M.General.FImaginaryMailbox, "Archive");
  // "Archived" begins with the same letters, but no delimiter follows "Archive", so it is not part
  // of the view.
  EXPECT_FALSE(GetGeneralMailboxInfo(Owner, "owner@example.com", "Archived", M.General, false));
}

TEST_F(MailboxInfoTest, ExistenceThroughTheServiceCache) {
  const std::string Box = Mailbox("owner@example.com");
  EXPECT_FALSE(CleverDirectoryExists(Box + "ghost"));
  SmallFilesCacheUnit::TSmallFilesCache Cache;
  // The cache has an entry for a file inside the folder and none for the folder itself. That is
  // enough for it to count as existing, although the disk has neither.
  Cache.AddData(Box + "ghost/imapindex.dat", "", 1234, SmallFilesCacheUnit::sfcTime, true, false);
  POP3Main::SetSmallFilesCache(&Cache);
  EXPECT_TRUE(CleverDirectoryExists(Box + "ghost"));
  EXPECT_TRUE(CleverDirectoryExists(Box + "ghost/"));
  // Clears the global pointer before the local cache is destroyed.
  POP3Main::SetSmallFilesCache(nullptr);
}

/// The same, with a directory cache on an SQLite file as the process's cache.
class MailboxInfoCacheTest : public MailboxInfoTest {
 protected:
  void SetUp() override {
    MailboxInfoTest::SetUp();
    SavedMutexFolder = SystemSyncObjects::MutexFolder;
    // The lock folder moves into the test's root before the cache is created, so these locks stay
    // apart from those of other processes.
    SystemSyncObjects::MutexFolder = Root + "locks/";
    fs::create_directories(Root + "locks");
    MailServer.DirectoryCacheConnectionString.Assign(Root + "dircache.db;;;;;3");
    Cache = std::make_unique<DirectoryCacheUnit::TDirectoryCache>();
    ASSERT_TRUE(Cache->DBCacheInit());
    // The setter hands back the cache that was in use before, which TearDown needs in order to
    // restore it.
    Previous = DirectoryCacheUnit::SetGlobalDirectoryCache(Cache.get());
    Box = Mailbox("owner@example.com");
    // The folders are entered from the top down, so a parent is known before its child.
    for (const std::string& P : {Root + "mail/", Root + "mail/example.com/", Box}) ASSERT_TRUE(Cache->AddDirectory(P, 0));
  }
  void TearDown() override {
    // Order matters: the global pointer must leave this cache before it is destroyed, and the
    // cache must be gone before the base TearDown deletes the folder with its database file.
    DirectoryCacheUnit::SetGlobalDirectoryCache(Previous);
    Cache.reset();
    SystemSyncObjects::MutexFolder = SavedMutexFolder;
    MailboxInfoTest::TearDown();
  }
  // Does the work of Resolve for the owner, but also asks whether the folder has subfolders.
  bool Specific(const std::string& Name, bool* HasChildren, bool AllowWrapper = false) {
    TMailboxInfo M;
    return GetGeneralMailboxInfo(Owner, "owner@example.com", Name, M.General, false) &&
           GetSpecificMailboxInfo(M.General, M.Specific, false, nullptr, nullptr, AllowWrapper, HasChildren);
  }
  std::unique_ptr<DirectoryCacheUnit::TDirectoryCache> Cache;
  DirectoryCacheUnit::TDirectoryCache* Previous = nullptr;
  std::string SavedMutexFolder, Box;
};

TEST_F(MailboxInfoCacheTest, FolderFlagsAndSubfoldersComeFromTheCache) {
  fs::create_directories(Box + "Lists/Dev");
  ASSERT_TRUE(Cache->AddDirectory(Box + "Lists/", 0));
  ASSERT_TRUE(Cache->AddDirectory(Box + "Lists/Dev/", 0));
  // Starts as false, becomes true for "Lists" and false again for "Lists/Dev", so both calls must
  // have written it.
  bool HasChildren = false;
  ASSERT_TRUE(Specific("Lists", &HasChildren));
  EXPECT_TRUE(HasChildren);
  ASSERT_TRUE(Specific("Lists/Dev", &HasChildren));
  EXPECT_FALSE(HasChildren);
  // The cache says wrapper (no "wrapper.dat" on the disk): refused unless allowed.
  fs::create_directories(Box + "Group");
  ASSERT_TRUE(Cache->AddDirectory(Box + "Group/", DirectoryCacheUnit::CFolderFlagWrapperKnown |
                                                      DirectoryCacheUnit::CFolderFlagWrapper));
  EXPECT_FALSE(Specific("Group", &HasChildren));
  EXPECT_TRUE(Specific("Group", &HasChildren, true));
  // On the disk but not in the cache: the cache learns the folder (a wrapper
  // here) and the mailbox is scanned again.
  fs::create_directories(Box + "New");
  WriteAll(Box + "New/wrapper.dat", "");
  // The first lookup already refuses the folder, so the wrapper file is noticed in the same call
  // that enters the folder into the cache.
  EXPECT_FALSE(Specific("New", &HasChildren));
  // Exists starts as false, so the true below has to come from the cache.
  bool Exists = false, Subs = true;
  int32_t Flags = 0;
  // Asks the cache directly, to show that the folder was stored with both flags and not merely
  // refused.
  ASSERT_TRUE(Cache->GetFolderInfo(Box + "New/", false, Exists, Flags, Subs));
  EXPECT_TRUE(Exists);
  EXPECT_EQ(Flags, DirectoryCacheUnit::CFolderFlagWrapperKnown | DirectoryCacheUnit::CFolderFlagWrapper);
  EXPECT_TRUE(Specific("New", &HasChildren, true));
  // Neither in the cache nor on the disk.
  EXPECT_FALSE(Specific("Gone", &HasChildren));
}

// Inner names are turned into those a client sees: "inbox" becomes "INBOX" only as a whole first
// part, so "Inboxes" is left alone, and "~spam" is translated only when the spam flag is set.
TEST(MailboxNames, OutputMailboxParam) {
  struct {
    const char* Folder;
    char Delim;
    bool Spam;
    const char* Out;
  } Cases[] = {
      {"inbox\\Sent", '\\', false, "INBOX/Sent"}, {"inbox/Sent", '/', false, "INBOX/Sent"},
      {"~spam", '/', true, "Spam"},              {"~spam", '/', false, "~spam"},
      {"Inboxes", '/', false, "Inboxes"},         {"inbox", '/', false, "INBOX"},
  };
  for (const auto& C : Cases) EXPECT_EQ(OutputMailboxParam(C.Folder, C.Delim, C.Spam), C.Out) << C.Folder;
  std::string N = "Inbox/Sent";
  // Edits the name in place. With true at the end the inbox is written in capitals; the second
  // call goes the other way and turns a client's "sPaM" into the inner "~spam".
  IMAPUnit::CheckIMAPMailboxName(N, false, '/', true);
  EXPECT_EQ(N, "INBOX/Sent");
  N = "sPaM";
  IMAPUnit::CheckIMAPMailboxName(N, true, '/', false);
  EXPECT_EQ(N, "~spam");
}

}  // namespace
}  // namespace messaging_test
