#pragma once
// The delivery fixture for the account kinds that hand a message on
// (ETRN, executable, notification accounts): the engine's temporary folder
// and SMTP log on, an outgoing queue of the test, and readers of both.

#include <string>
#include <vector>

#include "core/CommandUnitConfig.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace smtp_test {

class AccountKindsFixture : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    StructureUnit::MailServer.TempPath.Assign("temp\\");
    StructureUnit::MailServer.Config.EventLog.SMTP = StructureUnit::ltDebug;
    SavedOutgoing = CommandUnit::OutgoingPath;
    CommandUnit::OutgoingPath = Root + "queue/out/";
  }
  void TearDown() override {
    CommandUnit::OutgoingPath = SavedOutgoing;
    DeliveryTest::TearDown();
  }
  /// The files of the outgoing queue.
  std::vector<std::string> Queued() {
    std::vector<std::string> R;
    for (const auto& F : FilesBelow(CommandUnit::OutgoingPath))
      if (F.ends_with(".tmp")) R.push_back(F);
    return R;
  }
  std::string SavedOutgoing;
};

}  // namespace smtp_test
