#pragma once
// Accounts with IM folders and a session table for the roster, session,
// pending-file and privacy tests: a temporary server root with users of
// example.com, and client sessions registered as the IM service registers
// them (shared-owned, each with its wake-up event).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/XMLUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/tests/AccountTestFixture.h"
#include "core/CommandUnit.h"
#include "core/SocketsUnitServer.h"
#include "messaging/IMUnit.h"
#include "testsupport/PythonPeer.h"

namespace messaging_test {

using accounts_test::MakeUser;
using IMUnit::TIMSessionPtr;

class IMRosterTest : public accounts_test::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    IMUnit::InitIMUnit();
    IMUnit::Sessions.Clear();
    accounts_test::TDomainConfig D = Domain();
    D.Administrator.IM = 1;  // instant messaging on in the domain
    WriteDomain("example.com", D);
    WriteDomain("other.org", D);
    for (const char* A : {"alice", "bob", "carol", "dave"}) {
      accounts_test::TUserSetting U = MakeUser(A);
      U.Name.Assign(std::string(1, static_cast<char>(A[0] - 32)) + (A + 1) + ";x");
      Save("example.com", U);
    }
    accounts_test::TUserSetting Mute = MakeUser("mute");
    Mute.Properties.ServicesAccess = 8;  // no instant messaging
    Save("example.com", Mute);
  }
  void TearDown() override {
    {
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "test");
      IMUnit::Sessions.Clear();
    }
    AccountTest::TearDown();
  }

  /// The IM folder of a user of example.com.
  static std::string IMPath(const std::string& Alias) {
    return IMUnit::GetJIDPath(AccountUnit::GetEmailMailboxPath(Alias + "@example.com", true));
  }
  /// Registers a connected resource.
  static TIMSessionPtr Connect(const std::string& JID, int32_t Priority = 0) {
    auto S = std::make_shared<IMUnit::TIMSessionObject>();
    S->Data.JID = JID;
    S->Data.Presence.Priority = Priority;
    S->Data.Event = std::make_unique<SocketsUnit::TSocketEvent>();
    S->Data.UserData.MailboxPath =
        AccountUnit::GetEmailMailboxPath(XMPPConstUnit::GetJIDString(JID), true);
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "test");
    IMUnit::Sessions.AddSession(S);
    return S;
  }
  /// Whether the session was woken (and resets its event).
  static bool Woken(const TIMSessionPtr& S) {
    const bool R = S->Data.Event->WaitFor(0) == SocketsUnit::wrSignaled;
    S->Data.Event->ResetEvent();
    return R;
  }
  /// Takes the XML queued for the session.
  static std::string TakePending(const TIMSessionPtr& S) {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "test");
    std::string X = std::move(S->Data.PendingXML);
    S->Data.PendingXML.clear();
    S->Data.Pending = false;
    return X;
  }
  static void WriteText(const std::string& File, const std::string& Text) {
    std::filesystem::create_directories(std::filesystem::path(File).parent_path());
    std::ofstream(File, std::ios::binary) << Text;
  }

  /// Lines Python's own XML reader prints for Script run on File.
  static std::vector<std::string> PythonXML(const std::string& Script, const std::string& File) {
    return testsupport::PythonOutputLines("-c", {Script, File});
  }
};

}  // namespace messaging_test
