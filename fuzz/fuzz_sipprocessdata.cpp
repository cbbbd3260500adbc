// A received SIP message of any bytes through the server core: parsed,
// logged, shown to the call table and answered. Nothing leaves the machine:
// there is no UDP socket, outgoing stream connections are bound to the
// loopback address (a connection from it to any other address fails at
// once; a bind to an address the machine does not have would fail and leave
// the connection to go out), DNS questions go nowhere, and the packet log is
// written to a temporary file.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/ServiceBinding.h"
#include "core/StructureUnit.h"
#include "fuzz/FuzzQuietDNS.h"
#include "voip/DebugUnit.h"
#include "voip/SIPServer.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

void SetUp() {
  static bool Done = false;
  if (Done) return;
  Done = true;
  fuzzsupport::QuietDNS();
  ServiceBinding::FOutgoingBind = "127.0.0.1";
  StructureUnit::MailServer.SIPLogging = StructureUnit::ltDebug;
  const auto Log = std::filesystem::temp_directory_path() / ("fuzz-sip-" + std::to_string(::getpid()) + ".log");
  DebugUnit::InitDebugStruct(SIPUnit::SIPDebug, Log.string(), DebugUnit::dfDateTime);
  std::atexit([] {
    std::error_code EC;
    std::filesystem::remove(SIPUnit::SIPDebug.FileName, EC);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  SetUp();
  StructureUnit::MailServer.SIPLogging = Data[0] % 3 == 0 ? StructureUnit::ltSummary : StructureUnit::ltDebug;
  StructureUnit::MailServer.SIPDisableSymmetricResponseRouting = Data[0] & 8;
  const std::string_view Message(reinterpret_cast<const char*>(Data + 1), Size - 1);
  SIPServer::TSIPServer Server;
  Server.ProcessData(Message, nullptr, nullptr, Data[0] & 1);
  // Keep the log from growing without end.
  std::error_code EC;
  if (std::filesystem::file_size(SIPUnit::SIPDebug.FileName, EC) > (1 << 20) && !EC)
    std::filesystem::resize_file(SIPUnit::SIPDebug.FileName, 0, EC);
  return 0;
}
