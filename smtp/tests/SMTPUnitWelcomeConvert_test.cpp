// The welcome message of new accounts, and the conversion of a mailbox
// between the POP and the IMAP layout when an account changes its type
// (through the account services' save), with nested folders, names that
// are taken, symbolic links and a deep tree: every message is read back by
// Python's email before and after, nothing is lost.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "accounts/AccountUnit.h"
#include "smtp/SMTPUnitConvert.h"
#include "smtp/SMTPUnitWelcome.h"
#include "smtp/tests/MailboxReadings.h"
#include "smtp/tests/SMTPDeliveryFixture.h"
#include "testsupport/Files.h"

namespace smtp_test {
namespace {

using namespace SMTPUnit;
using StructureUnit::MailServer;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

std::string MailboxData(const std::string& Name) { return std::string(TEST_DATA_DIR) + "/mailbox/" + Name; }

/// A small message in POP form (a body line "..dot" stands for ".dot").
std::string Message(const std::string& Id, const std::string& Subject) {
  return "From: Anna Berg <anna.berg@other.org>\r\nTo: conv@example.com\r\nSubject: " + Subject +
         "\r\nMessage-ID: <" + Id + ">\r\n\r\nBody of " + Id + "\r\n..dot at the start\r\n";
}

/// The same without a line that starts with ".": one form for both layouts.
std::string PlainMessage(const std::string& Id, const std::string& Subject) {
  return "Subject: " + Subject + "\r\nMessage-ID: <" + Id + ">\r\n\r\nBody of " + Id + "\r\n";
}

class AccountMailboxTest : public DeliveryTest {
 protected:
  /// The mailbox folder of the account of Address (ending in "/").
  std::string BoxOf(const std::string& Address) {
    StructureUnit::TUserSetting U;
    EXPECT_TRUE(AccountUnit::GetLocalAccount(Address, U, true)) << Address;
    return AccountUnit::GetAccountFullPath(U, Address);
  }
  /// Changes the stored type of the account Alias of example.com.
  void ChangeType(const std::string& Alias, StructureUnit::TAccountType Type) {
    StructureUnit::TUserSetting U;
    ASSERT_TRUE(AccountUnit::GetLocalAccount(Alias + "@example.com", U, true));
    U.AccountType = Type;
    int32_t Index = AccountUnit::GetAccountIndex("example.com", Alias);
    ASSERT_GE(Index, 0);
    ASSERT_TRUE(AccountUnit::SaveAccount("example.com", U, Index, "test"));
  }
  static std::vector<std::string> MessagesIn(const std::string& Folder, const std::string& Ext) {
    std::vector<std::string> R;
    std::error_code EC;
    for (auto& E : fs::directory_iterator(Folder, EC))
      if (E.is_regular_file() && !E.is_symlink() && E.path().extension() == Ext) R.push_back(E.path().string());
    std::sort(R.begin(), R.end());
    return R;
  }
};

// ---- Welcome messages ------------------------------------------------------------------------

TEST_F(AccountMailboxTest, NewAccountsFindTheirWelcomeMessageInTheirInbox) {
  fs::copy_file(MailboxData("welcome.eml"), CommandUnit::ConfigPath + "welcome.eml");
  fs::copy_file(MailboxData("welcome-plain.eml"), CommandUnit::ConfigPath + "welcome-plain.eml");
  WriteFileBytes(CommandUnit::ConfigPath + "messages.dat",
                 "// welcome messages by domain\r\n"
                 "\r\n"
                 "other.org welcome-plain.eml   # a blank in place of \"=\"\r\n"
                 "/* every other domain */ *=welcome.eml\r\n"
                 "example.com=never.eml\r\n");
  MailServer.Config.System.UseWelcome = true;

  // An IMAP account: the expanded message in "inbox/welcome.imap".
  Save("example.com", accounts_test::MakeUser("newbie"));
  const std::string Inbox = BoxOf("newbie@example.com") + "inbox/";
  const std::string First = ReadFileBytes(Inbox + "welcome.imap");
  EXPECT_NE(First.find("\r\nTo: newbie@example.com\r\n"), std::string::npos) << First;
  const auto Rows = PythonReadsMailbox(Inbox);
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].MessageID, "<welcome.1@example.com>");
  EXPECT_EQ(Rows[0].Subject, "Welcome to example.com");

  // A POP account of the other domain: "welcome.tmp", byte for byte.
  auto Pop = accounts_test::MakeUser("popnew");
  Pop.AccountType = StructureUnit::atPOP3;
  Save("other.org", Pop);
  EXPECT_EQ(ReadFileBytes(BoxOf("popnew@other.org") + "welcome.tmp"),
            ReadFileBytes(MailboxData("welcome-plain.eml")));

  // A second new account on the same mailbox: the first welcome message
  // stays, the second takes a fresh name beside it.
  StructureUnit::TUserSetting Stored;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("newbie@example.com", Stored, true));
  auto Second = accounts_test::MakeUser("second");
  Second.MailBoxPath = Stored.MailBoxPath;
  Save("example.com", Second);
  EXPECT_EQ(ReadFileBytes(Inbox + "welcome.imap"), First);
  const auto Both = PythonReadsMailbox(Inbox);
  ASSERT_EQ(Both.size(), 2u);
  EXPECT_EQ(MessagesIn(Inbox, ".imap").size(), 2u);

  // An existing account saved again gets none.
  StructureUnit::TUserSetting Again;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("imap@example.com", Again, true));
  int32_t Index = AccountUnit::GetAccountIndex("example.com", "imap");
  ASSERT_TRUE(AccountUnit::SaveAccount("example.com", Again, Index, "test"));
  EXPECT_TRUE(MessagesIn(BoxOf("imap@example.com") + "inbox/", ".imap").empty());
  for (const auto& F : FilesBelow(Root)) EXPECT_FALSE(F.ends_with(".cpy")) << F;
}

TEST_F(AccountMailboxTest, NoWelcomeListOrNoTemplateMeansNoMessage) {
  MailServer.Config.System.UseWelcome = true;
  Save("example.com", accounts_test::MakeUser("nolist"));  // no messages.dat
  WriteFileBytes(CommandUnit::ConfigPath + "messages.dat", "*=missing.eml\r\n");
  Save("example.com", accounts_test::MakeUser("notemplate"));
  for (const std::string A : {"nolist", "notemplate"})
    EXPECT_TRUE(FilesBelow(BoxOf(A + "@example.com")).empty()) << A;
}

// ---- Mailbox conversion ----------------------------------------------------------------------

/// Python's rows with the IMAP inbox read as the POP mailbox folder, form
/// left out: what must stay the same across a conversion.
std::vector<std::tuple<std::string, std::string, std::string, std::string>> Kept(
    const std::vector<TMailboxRow>& Rows) {
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> R;
  for (const auto& Row : Rows) {
    std::string Folder = Row.Folder;
    if (Folder == "inbox") Folder.clear();
    R.emplace_back(Folder, Row.MessageID, Row.Subject, Row.BodyHash);
  }
  std::sort(R.begin(), R.end());
  return R;
}

TEST_F(AccountMailboxTest, PopMailboxToImapAndBackLosesNothing) {
  auto Conv = accounts_test::MakeUser("conv");
  Conv.AccountType = StructureUnit::atPOP3;
  Save("example.com", Conv);
  const std::string Box = BoxOf("conv@example.com");
  const std::string Original = ReadFileBytes(DeliveryData("message.eml"));
  WriteFileBytes(Box + "1.tmp", Original);
  WriteFileBytes(Box + "2.tmp", ReadFileBytes(DeliveryData("plain.eml")));
  // Names that are taken: an IMAP file already in the inbox, and one beside
  // the POP file it would be converted into.
  WriteFileBytes(Box + "clash.tmp", Message("clash.pop@example.com", "clash pop"));
  WriteFileBytes(Box + "inbox/clash.imap", Message("clash.imap@example.com", "clash imap"));
  WriteFileBytes(Box + "b.tmp", Message("b.pop@example.com", "b pop"));
  WriteFileBytes(Box + "b.imap", Message("b.imap@example.com", "b imap"));
  // Nested folders, the spam folder, and folders the walk leaves alone.
  WriteFileBytes(Box + "Projects/2024/3.tmp", Message("nested.3@example.com", "nested"));
  WriteFileBytes(Box + "Projects/4-00000002.tmp", Message("nested.4@example.com", "nested, seen"));
  WriteFileBytes(Box + "~spam/5.tmp", Message("spam.5@example.com", "spam"));
  WriteFileBytes(Box + "~trash/6.tmp", Message("trash.6@example.com", "trash"));
  WriteFileBytes(Box + ".hidden/7.tmp", Message("hidden.7@example.com", "hidden"));
  // Symbolic links to a folder and a file outside the mailbox.
  const std::string Outside = Root + "outside/";
  const std::string OutsideMessage = Message("outside.8@example.com", "not this mailbox's");
  WriteFileBytes(Outside + "8.tmp", OutsideMessage);
  ASSERT_EQ(::symlink(Outside.c_str(), (Box + "Linked").c_str()), 0);
  ASSERT_EQ(::symlink((Outside + "8.tmp").c_str(), (Box + "9.tmp").c_str()), 0);
  // A tree deeper than the walk goes.
  std::string Deep = Box;
  for (int i = 0; i <= MaxConvertFolderDepth; ++i) Deep += "d/";
  WriteFileBytes(Deep + "10.tmp", Message("deep.10@example.com", "deep"));

  const auto Before = PythonReadsMailbox(Box);
  ASSERT_EQ(Before.size(), 12u);
  auto ExpectOutsideUntouched = [&] {
    EXPECT_EQ(ReadFileBytes(Outside + "8.tmp"), OutsideMessage);
    EXPECT_EQ(MessagesIn(Outside, ".imap").size(), 0u);
    EXPECT_TRUE(fs::is_symlink(Box + "Linked"));
    EXPECT_TRUE(fs::is_symlink(Box + "9.tmp"));
    EXPECT_TRUE(fs::exists(Deep + "10.tmp"));
    EXPECT_TRUE(fs::exists(Box + "~trash/6.tmp"));
    EXPECT_TRUE(fs::exists(Box + ".hidden/7.tmp"));
    for (const auto& F : FilesBelow(Root)) EXPECT_FALSE(F.ends_with(".cpy")) << F;
  };

  // To IMAP.
  ChangeType("conv", StructureUnit::atIMAPPOP3);
  EXPECT_TRUE(MessagesIn(Box, ".tmp").empty());
  EXPECT_TRUE(MessagesIn(Box, ".imap").empty());
  EXPECT_EQ(MessagesIn(Box + "inbox/", ".imap").size(), 6u);
  EXPECT_EQ(ReadFileBytes(Box + "inbox/1.imap"), ReadFileBytes(DeliveryData("expected_imap.eml")));
  EXPECT_EQ(ReadFileBytes(Box + "inbox/clash.imap"), Message("clash.imap@example.com", "clash imap"));
  EXPECT_TRUE(fs::exists(Box + "Projects/2024/3.imap"));
  EXPECT_TRUE(fs::exists(Box + "Projects/4-00000002.imap"));
  EXPECT_TRUE(fs::exists(Box + "~spam/5.imap"));
  ExpectOutsideUntouched();
  const auto AsImap = PythonReadsMailbox(Box);
  EXPECT_EQ(Kept(AsImap), Kept(Before));

  // And back to POP.
  ChangeType("conv", StructureUnit::atPOP3);
  EXPECT_TRUE(MessagesIn(Box + "inbox/", ".imap").empty());
  EXPECT_TRUE(MessagesIn(Box + "inbox/", ".tmp").empty());
  const auto Pops = MessagesIn(Box, ".tmp");
  EXPECT_EQ(Pops.size(), 6u);  // the link is not one of them
  EXPECT_EQ(ReadFileBytes(Box + "1.tmp"), Original);  // dot-stuffed again: as it was
  EXPECT_TRUE(fs::exists(Box + "Projects/4-00000002.tmp"));
  ExpectOutsideUntouched();
  EXPECT_EQ(Kept(PythonReadsMailbox(Box)), Kept(Before));
}

TEST_F(AccountMailboxTest, CheckOnlyLooksAndTheInboxAloneWithoutRecursion) {
  const std::string Path = "example.com/look/";
  const std::string Box = AccountUnit::GetUserMailboxPath(Path);
  // An empty mailbox: nothing to convert either way.
  fs::create_directories(Box);
  EXPECT_FALSE(MailboxConvertFolderMessages(Path, true, true, true));
  EXPECT_FALSE(MailboxConvertFolderMessages(Path, false, true, true));
  EXPECT_FALSE(MailboxConvertFolderMessages("", false, false, true));
  // One IMAP message: found, and nothing changes.
  WriteFileBytes(Box + "inbox/1.imap", PlainMessage("look.1@example.com", "look"));
  WriteFileBytes(Box + "Projects/2.imap", PlainMessage("look.2@example.com", "look"));
  const auto Before = FilesBelow(Box);
  EXPECT_TRUE(MailboxConvertFolderMessages(Path, true, true, true));
  EXPECT_FALSE(MailboxConvertFolderMessages(Path, false, true, true));
  EXPECT_EQ(FilesBelow(Box), Before);
  // IMAP to POP without recursion: only the inbox, moved up.
  EXPECT_TRUE(MailboxConvertFolderMessages(Path, true, false, false));
  EXPECT_EQ(FilesBelow(Box), (std::vector<std::string>{Box + "1.tmp", Box + "Projects/2.imap"}));
  // A name taken in the mailbox folder: a fresh one, both kept.
  WriteFileBytes(Box + "inbox/1.imap", PlainMessage("look.3@example.com", "look again"));
  EXPECT_TRUE(MailboxConvertFolderMessages(Path, true, false, false));
  EXPECT_EQ(MessagesIn(Box, ".tmp").size(), 2u);
  EXPECT_EQ(ReadFileBytes(Box + "1.tmp"), PlainMessage("look.1@example.com", "look"));
}

// ---- UpdateMailbox -----------------------------------------------------------------------------

TEST_F(AccountMailboxTest, UpdateMailboxConvertsOnlyWhenThereIsSomething) {
  StructureUnit::TUserSetting U;
  ASSERT_TRUE(AccountUnit::GetLocalAccount("imap@example.com", U, true));
  EXPECT_FALSE(AccountUnit::UpdateMailbox(U, true));  // nothing stored yet
  const std::string Box = BoxOf("imap@example.com");
  WriteFileBytes(Box + "inbox/1.imap", Message("upd.1@example.com", "update"));
  EXPECT_TRUE(AccountUnit::UpdateMailbox(U, true));
  EXPECT_TRUE(fs::exists(Box + "1.tmp"));
  EXPECT_FALSE(fs::exists(Box + "inbox/1.imap"));
  EXPECT_TRUE(AccountUnit::UpdateMailbox(U, false));
  EXPECT_TRUE(fs::exists(Box + "inbox/1.imap"));
}

}  // namespace
}  // namespace smtp_test
