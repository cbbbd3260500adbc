// The Authorization (or Proxy-Authorization) value of a REGISTER, any bytes,
// through the credential check. "NONCE" and "OPAQUE" in the input stand for
// a fresh nonce of this process and its opaque value, so that answers reach
// the digest comparison; a device "alice" with a password is in the dial
// plan, and no account store exists. No challenge is sent (the message has
// no server object).

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/StructureUnit.h"
#include "voip/SIPUnit.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;

void ReplaceAll(std::string& S, const std::string& From, const std::string& To) {
  for (std::size_t At = S.find(From); At != std::string::npos; At = S.find(From, At + To.size()))
    S.replace(At, From.size(), To);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  static SIPUnit::TSIPLocationService Service;
  static const std::string Nonce = [] {
    SIPUnit::SIPLocationService = &Service;
    const auto File = std::filesystem::temp_directory_path() / ("fuzz-siprules-" + std::to_string(::getpid()) + ".dat");
    std::ofstream(File) << "<RULES><DEVICE><LOGIN>alice</LOGIN><PASS>pw</PASS></DEVICE></RULES>";
    SIPUnit::TSIPRulesObject::Load(File.string(), SIPUnit::SIPRules);
    std::error_code EC;
    std::filesystem::remove(File, EC);
    return SIPUnit::SIPMakeNonce(static_cast<int64_t>(std::time(nullptr)) + 1000000);
  }();
  const bool IsProxy = Data[0] & 1;
  StructureUnit::MailServer.SIPBasicAuth = Data[0] & 2;
  std::string Credentials(reinterpret_cast<const char*>(Data + 1), Size - 1);
  ReplaceAll(Credentials, "OPAQUE", SIPUnit::SIPNonceOpaque(Nonce));
  ReplaceAll(Credentials, "NONCE", Nonce);
  for (char& C : Credentials)
    if (C == '\r' || C == '\n') C = ' ';
  SIPUnit::TSIPInfo Info;
  Info.Data = "REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.4:5060;branch=z9hG4bK1\r\n"
              "To: <sip:alice@example.com>\r\nFrom: <sip:alice@example.com>;tag=1\r\nCall-ID: fuzz\r\n"
              "CSeq: 1 REGISTER\r\nContact: <sip:alice@192.0.2.4>\r\n" +
              std::string(IsProxy ? "Proxy-Authorization: " : "Authorization: ") + Credentials +
              "\r\nContent-Length: 0\r\n\r\n";
  Info.RemoteAddress = "192.0.2.4";
  Info.RemotePort = 5060;
  Info.Transport = "UDP";
  Info.Host = "example.com";
  SIPUnit::SIPAuthenticateRequest(Info, IsProxy, "alice@example.com", "fuzz", "REGISTER");
  Service.PurgeExpired(1e9);
  return 0;
}
