// Fuzzes the SMS send-request query: the input is the query of a request
// as an outside client sends it, handled with a users list and three
// gateways in a queue folder of its own; then the same query as one of the
// server's own components sends it (authenticated counts). Whatever was
// queued is read back and removed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "Components/Lib/SystemUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "fuzz/FuzzTempFolder.h"
#include "messaging/SMSGateway.h"

namespace {

// A longer query only repeats the key search.
constexpr std::size_t kMaxFuzzInput = 8 * 1024;
char FolderPath[] = "/tmp/fuzz_smsrequest_XXXXXX";

void Setup() {
  static const bool Done = [] {
    const std::string Root = fuzzsupport::TempFolder(FolderPath);
    CommandUnit::InitCommandUnit();
    CommandUnit::InstallPath = Root;
    CommandUnit::ConfigPath = Root + "config/";
    std::filesystem::create_directories(CommandUnit::ConfigPath);
    std::filesystem::create_directories(Root + "sms/_reply");
    StructureUnit::MailServer.SMSLogging = StructureUnit::ltNo;
    StructureUnit::MailServer.SMSLocalNumberLen = 9;
    SystemUnit::SaveStringToFile("kiosk:pw:gw1;gw2:Kiosk:100000000:0:0:0:0:0:\n", CommandUnit::ConfigPath + "smsusers.dat");
    SMSGateway::SMSPath = Root + "sms/";
    for (const char* ID : {"gw1", "gw2", "off"}) {
      SMSGateway::TSMSGatewayStruct G;
      G.ID = ID;
      G.Disabled = std::string(ID) == "off";
      SMSGateway::SMSGateways.push_back(G);
    }
    SMSGateway::SMSGInitialized = true;
    return true;
  }();
  (void)Done;
}

void DrainQueue() {
  std::error_code EC;
  for (std::filesystem::directory_iterator It(SMSGateway::SMSPath.Str(), EC), End; !EC && It != End; It.increment(EC)) {
    if (!It->is_regular_file(EC)) continue;
    SMSGateway::TSMSStruct D;
    SMSGateway::SMSParseQueueItem(SystemUnit::LoadFileToString(It->path().string(), false, true), D);
    std::filesystem::remove(It->path(), EC);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  Setup();
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Query(reinterpret_cast<const char*>(Data), Size);
  SMSGateway::SMSHTTP(Query, false, false);
  SMSGateway::SMSHTTP(Query, true, true);
  DrainQueue();
  return 0;
}
