#pragma once
// A temporary server root for the delivery tests: the account fixture's
// configuration and mail folders, a domain example.com with a POP account,
// an IMAP account (with a folder "Projects"), an owner account sharing its
// folder "Shared" with the IMAP account, a spool folder and the incoming
// queue; and the spooled fixture message.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "testsupport/IMAPQueueWatch.h"
#include "smtp/SMTPUnit.h"
#include "testsupport/Files.h"

namespace smtp_test {

namespace fs = std::filesystem;

inline std::string DeliveryData(const std::string& Name) {
  return std::string(TEST_DATA_DIR) + "/delivery/" + Name;
}

/// Every regular file below Folder (full paths), sorted.
inline std::vector<std::string> FilesBelow(const std::string& Folder) {
  std::vector<std::string> R;
  std::error_code EC;
  for (auto It = fs::recursive_directory_iterator(Folder, EC); !EC && It != fs::recursive_directory_iterator();
       It.increment(EC))
    if (It->is_regular_file()) R.push_back(It->path().string());
  std::sort(R.begin(), R.end());
  return R;
}

class DeliveryTest : public accounts_test::AccountTest {
 public:
  /// The folder-change notices, taken from the process's update queue.
  testsupport::TIMAPQueueWatch IMAPQueue;

 protected:
  void SetUp() override {
    AccountTest::SetUp();
    SavedIncoming = CommandUnit::IncomingPath;
    CommandUnit::IncomingPath = Root + "incoming/";
    Spool = Root + "spool/";
    fs::create_directories(Spool);
    WriteDomain("example.com", SharingDomain());
    auto Pop = accounts_test::MakeUser("pop");
    Pop.AccountType = StructureUnit::atPOP3;
    Save("example.com", Pop);
    Save("example.com", accounts_test::MakeUser("imap"));
    Save("example.com", accounts_test::MakeUser("owner"));
    Save("example.com", accounts_test::MakeUser("anna"));
    fs::create_directories(Box("imap") + "Projects");
    fs::create_directories(Box("owner") + "Shared");
    testsupport::WriteFileBytes(Box("owner") + "acl.dat", "imap@example.com,Shared=lrswi\r\n");
    IMAPQueue.Take();
  }
  void TearDown() override {
    CommandUnit::IncomingPath = SavedIncoming;
    AccountTest::TearDown();
  }

  /// A domain record that grants groupware, through which users reach each
  /// other's shared folders.
  static StructureUnit::TDomainConfig SharingDomain() {
    auto D = Domain();
    D.Administrator.GW = 1;
    return D;
  }

  /// The mailbox folder of an account of example.com (ending in "/").
  std::string Box(const std::string& Alias) {
    StructureUnit::TUserSetting U;
    EXPECT_TRUE(AccountUnit::GetLocalAccount(Alias + "@example.com", U, true));
    return AccountUnit::GetAccountFullPath(U, Alias + "@example.com");
  }

  /// The messages stored for an account of example.com.
  std::vector<std::string> StoredFor(const std::string& Alias) {
    std::vector<std::string> R;
    for (const auto& F : FilesBelow(Box(Alias)))
      if (F.ends_with(".imap") || F.ends_with(".tmp")) R.push_back(F);
    return R;
  }
  /// The "To: " lines of the outgoing queue files (each must carry the
  /// fixture message); Texts, when given, receives their names and texts.
  std::vector<std::string> QueuedRecipients(std::string* Texts = nullptr) {
    std::vector<std::string> R;
    for (const auto& F : FilesBelow(CommandUnit::OutgoingPath)) {
      if (!F.ends_with(".tmp")) continue;
      const std::string Data = testsupport::ReadFileBytes(F);
      if (Texts) *Texts += F + "\n" + Data;
      // The envelope ends with its "To: " lines; the message follows.
      bool InTo = false;
      for (std::size_t P = 0, E; (E = Data.find("\r\n", P)) != std::string::npos; P = E + 2) {
        const std::string L = Data.substr(P, E - P);
        const bool IsTo = L.rfind("To: ", 0) == 0;
        if (InTo && !IsTo) break;
        if (IsTo) R.push_back(L.substr(4));
        InTo = IsTo;
      }
      EXPECT_NE(Data.find(testsupport::ReadFileBytes(DeliveryData("message.eml"))), std::string::npos) << F;
    }
    return R;
  }
  /// Whether a line of the logs (or of the mail-queue logs) holds Text.
  bool LogsHold(const std::string& Text) {
    for (const char* Folder : {"", "queue/"})
      for (const auto& L : accounts_test::LogLines(Root, Folder))
        if (L.find(Text) != std::string::npos) return true;
    return false;
  }

  /// A record for the fixture message spooled as Spool + Name.
  std::unique_ptr<SMTPUnit::TSMTPConnection> Spooled(const std::string& Recipients, uint16_t Count,
                                                     const std::string& Name = "spooled.tmp") {
    fs::copy_file(DeliveryData("message.eml"), Spool + Name, fs::copy_options::overwrite_existing);
    auto C = SMTPUnit::NewSMTPConnection();
    C->State = SMTPUnit::stDataDone;
    C->FileName.Assign(Spool + Name);
    C->From.Assign("<anna.berg@other.org>");
    C->RemoteAddress.Assign("192.0.2.10");
    C->Recipient = Recipients;
    C->Recipients = Count;
    C->Size = static_cast<int32_t>(fs::file_size(Spool + Name));
    return C;
  }

  std::string Spool;
  std::string SavedIncoming;
};

}  // namespace smtp_test
