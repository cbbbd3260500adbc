#pragma once
// A server root for the SMS gateway's tests: the delivery engine's fixture
// (configuration, accounts of example.com and other.org, queue folders)
// with the SMS service hosted by the test: gateways gw1 (modem), gw2
// (provider) and off (disabled), the queue under the root.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "messaging/SMSGateway.h"
#include "smtp/tests/SMTPTestFixture.h"
#include "testsupport/Files.h"
#include "testsupport/SMSTestHost.h"

namespace sms_test {

namespace fs = std::filesystem;
using namespace SMSGateway;
using StructureUnit::MailServer;

class SMSTest : public smtp_test::SMTPTest {
 protected:
  void SetUp() override {
    SMTPTest::SetUp();
    MailServer.SMSLogging = StructureUnit::ltDebug;
    MailServer.SMSLocalNumberLen = 9;
    MailServer.SMSSenderReplyExpiration = 3600;
    QueuePath = Root + "sms/";
    Host = std::make_unique<testsupport::TSMSTestHost>(
        QueuePath, std::vector<TSMSGatewayStruct>{testsupport::TSMSTestHost::Gateway("gw1", smsgtGSM),
                                                  testsupport::TSMSTestHost::Gateway("gw2", smsgtHTTP),
                                                  testsupport::TSMSTestHost::Gateway("off", smsgtHTTP, true)});
  }
  void TearDown() override {
    Host.reset();
    SMTPTest::TearDown();
  }

  /// The waiting queue files, oldest name first.
  std::vector<std::string> Queue(std::string_view Ext = SMSQueueExt) const {
    std::vector<std::string> R;
    std::error_code EC;
    for (const auto& E : fs::directory_iterator(QueuePath, EC))
      if (E.is_regular_file() && E.path().string().ends_with(Ext)) R.push_back(E.path().string());
    std::sort(R.begin(), R.end());
    return R;
  }
  static TSMSStruct Load(const std::string& File) {
    TSMSStruct D;
    SMSParseQueueItem(SystemUnit::LoadFileToString(File, false, true), D);
    D._FileName = File;
    return D;
  }
  /// An account of example.com with the SMS service.
  void AddAccount(const std::string& Alias, const std::string& Password = "secret",
                  const std::string& Domain = "example.com") {
    Save(Domain, accounts_test::MakeUser(Alias, Password));
  }
  std::vector<std::string> SMSLogLines() const { return accounts_test::LogLines(Root, "sms"); }

  std::string QueuePath;
  std::unique_ptr<testsupport::TSMSTestHost> Host;
};

}  // namespace sms_test
