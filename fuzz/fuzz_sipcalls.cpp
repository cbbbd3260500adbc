// A sequence of SIP messages (separated by NUL bytes) shown to the call
// table, as the server core shows them, then every call's log line. The
// table's counts must stay consistent, and each log line must be one line
// of fourteen words. Nothing leaves the machine: no UDP socket, outgoing
// stream connections bound to the loopback address (a connection from it
// to any other address fails at once; a bind to an address the machine
// does not have would fail and leave the connection to go out), quiet DNS.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ServiceBinding.h"
#include "core/StructureUnit.h"
#include "fuzz/FuzzQuietDNS.h"
#include "voip/SIPCalls.h"
#include "voip/SIPServer.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

void SetUp() {
  static bool Done = false;
  if (Done) return;
  Done = true;
  fuzzsupport::QuietDNS();
  ServiceBinding::FOutgoingBind = "127.0.0.1";
  StructureUnit::MailServer.SIPLogging = StructureUnit::ltNo;
  StructureUnit::MailServer.SIPRTPDisableProxy = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  SetUp();
  StructureUnit::MailServer.SIPMaxCalls = Data[0] & 3;
  SIPUnit::TSIPCallsObject Calls(0);
  const std::string_view In(reinterpret_cast<const char*>(Data + 1), Size - 1);
  std::vector<std::string> IDs;
  for (std::size_t At = 0; At <= In.size();) {
    std::size_t End = In.find('\0', At);
    if (End == std::string_view::npos) End = In.size();
    std::string Message(In.substr(At, End - At));
    At = End + 1;
    SIPServer::TSIPServer Server;
    Server.ParseData(Message, nullptr, nullptr);
    Calls.ProcessCall(Message, (Data[0] & 4) ? &Server : nullptr);
    Calls.AllowNewCall(Server.Info);
    IDs.push_back(SIPUnit::SIPGetHeader(Message, "Call-ID: ", true, false));
  }
  if (Calls.FinishedCalls < 0 || Calls.ActiveCalls() < 0 || Calls.ActiveCalls() > Calls.Count()) std::abort();
  for (const std::string& ID : IDs) {
    SIPUnit::TSIPCall* C = Calls.FindCall(ID);
    if (!C) continue;
    const std::string Line = SIPUnit::SIPCallLogLine(*C);
    if (Line.find("\r\n") != Line.size() - 2 || Line.find('\n') != Line.size() - 1) std::abort();
    std::size_t Blanks = 0;
    for (const char Ch : Line) Blanks += Ch == ' ';
    if (Blanks != 13) std::abort();
    if (Data[0] & 8) Calls.FinishCall(ID, "", SIPUnit::scsNone, 0, true, (Data[0] & 16) != 0, true);
  }
  Calls.Purge(rtl::Now() + 1);
  return 0;
}
