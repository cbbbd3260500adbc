#pragma once
// A throwaway server root with the IM test host on it, for the IM tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/Files.h"
#include "testsupport/IMTestHost.h"

class IMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the IM pipe's socket lives below it.
    char Template[] = "/tmp/imt-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Root = Template;
    Host = std::make_unique<testsupport::TIMTestHost>(Root);
  }
  void TearDown() override {
    Host.reset();
    std::error_code EC;
    std::filesystem::remove_all(Root, EC);
  }
  /// Writes the services file and starts the host on it.
  void StartWith(const std::string& Services, bool WithPipe = false) {
    testsupport::WriteFileBytes(Host->ConfigPath() + "imservices.dat", Services);
    ASSERT_TRUE(Host->Start(WithPipe));
  }

  std::filesystem::path Root;
  std::unique_ptr<testsupport::TIMTestHost> Host;
};
