#include "voip/VoIPPending.h"

#include "Components/Lib/MimeUnit.h"
#include "core/MD5.h"
#include "core/ServiceBinding.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPClientSocket.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPUnit {

// pending: SIPGetHeader
std::string SIPGetHeader(std::string_view Data, std::string_view Item, bool First, bool MultiItem) {
  std::string Result;
  if (First && MultiItem) {
    std::vector<std::string> Values;
    if (SIPGetHeaders(Data, Item, Values)) Result = Values.front();
  } else {
    const std::string Lower = rtl::LowerCase(Data);
    const std::string Key = "\n" + rtl::LowerCase(rtl::Trim(Item));
    std::size_t From = 0;
    for (;;) {
      const std::size_t At = Lower.find(Key, From);
      if (At == std::string::npos) break;
      const std::size_t ValueAt = At + Key.size();
      const std::size_t LF = Data.find('\n', ValueAt);
      if (LF == std::string_view::npos) break;
      const std::string Value = rtl::Trim(Data.substr(ValueAt, LF + 1 - ValueAt));
      if (First) {
        Result = Value;
        break;
      }
      Result += Value + "\r\n";
      From = LF;
    }
  }
  if (std::string Compact; Result.empty() && SIPGetCompressedHeader(Item, Compact))
    return SIPGetHeader(Data, Compact, First, MultiItem);
  return Result;
}
// end pending: SIPGetHeader

// pending: SIPGetHeaderItem
std::string SIPGetHeaderItem(std::string_view Header, std::string_view Item, char Separator) {
  return MimeUnit::GetHeaderItemItem(Item, Header, Separator, true, true, '"');
}
// end pending: SIPGetHeaderItem

// pending: SIPSetResponse
bool SIPSetResponse(std::string& Data, std::string_view Response) {
  const std::size_t LF = Data.find('\n');
  if (LF != std::string::npos) Data.erase(0, LF + 1);
  Data.insert(0, rtl::Trim(Response) + "\r\n");
  return true;
}
// end pending: SIPSetResponse

// pending: SIPUpdateHost
void SIPUpdateHost(TSIPInfo& Info) {
  const std::size_t At = Info.URIAddress.find('@');
  Info.Host = At == std::string::npos ? Info.URIAddress : Info.URIAddress.substr(At + 1);
}
// end pending: SIPUpdateHost

// pending: SIPGetBranchID
std::string SIPGetBranchID(std::string_view Data, std::string_view) {
  std::string Branch = SIPGetHeaderItem(SIPGetHeader(Data, "Via: ", true, true), "branch", ';');
  if (!Branch.empty()) return Branch;
  return "z9hG4bK" + rtl::LowerCase(MD5Unit::StrMD5(Data, true));
}
// end pending: SIPGetBranchID

// pending: SIPCheckDNSHost
std::string SIPCheckDNSHost(std::string_view Host, std::string_view) { return std::string(Host); }
// end pending: SIPCheckDNSHost

// pending: SIPGetPort
std::string SIPGetPort(std::string_view Transport) {
  return Transport == "TLS" ? std::to_string(StructureUnit::MailServer.SIPSSLPort)
                            : std::to_string(StructureUnit::MailServer.SIPPort);
}
// end pending: SIPGetPort

// pending: SIPGetHost
std::string SIPGetHost(const TSIPInfo*, std::string_view, TSIPHostType, std::string_view, bool* bRoute, bool) {
  if (bRoute) *bRoute = false;
  const std::string Local = StructureUnit::MailServer.SIPLocalAccessHost;
  return Local.empty() ? std::string("127.0.0.1") : Local;
}
// end pending: SIPGetHost

// pending: SIPSendTCPSocket
namespace {
/// The connection of Listener from Address:Port, or none (under its list lock).
SocketsUnit::TCustomWinSocket* FindConnection(SocketsUnit::TServerWinSocket* Listener, std::string_view Address,
                                              uint16_t Port) {
  if (!Listener) return nullptr;
  SocketsUnit::TCustomWinSocket* Found = nullptr;
  Listener->ListLock();
  try {
    for (int I = 0; I < Listener->ActiveConnections() && !Found; ++I) {
      SocketsUnit::TServerClientWinSocket* C = Listener->Connections(I);
      if (C && C->RemoteAddress() == Address && C->RemotePort() == Port) Found = C;
    }
  } catch (...) {
  }
  Listener->ListUnlock();
  return Found;
}
}  // namespace

bool SIPSendTCPSocket(std::string& Packet, std::string_view Address, uint16_t Port, bool TLS) {
  SocketsUnit::TServerWinSocket* Listener = TLS ? SIPTLSSocket.load() : SIPTCPSocket.load();
  SocketsUnit::TCustomWinSocket* Connection = FindConnection(Listener, Address, Port);
  for (const auto& Item : ServiceBinding::FServerSocketList) {
    if (Connection) break;
    if (Listener && Item.Listener == Listener) Connection = FindConnection(Item.Socket, Address, Port);
  }
  if (Connection) return SIPClientSocket::SIPWritePacket(*Connection, Packet);
  return SIPClientSocket::TSIPClientSocket::Process(Packet, Address, Port, TLS);
}
// end pending: SIPSendTCPSocket

// pending: ProcessCall
bool TSIPCallsObject::ProcessCall(std::string&, SIPServer::TSIPServer*) { return true; }
// end pending: ProcessCall

// pending: Find
TSIPLocation* TSIPLocationService::Find(std::string_view Email, std::string_view, std::string_view) {
  rtl::TCriticalSectionScope Guard(CS);
  for (const auto& Location : Locations)
    if (rtl::SameText(Location->Email, Email)) return Location.get();
  return nullptr;
}
// end pending: Find

// pending: TSDPProxy
bool TSDPProxy::Process(SIPServer::TSIPServer*, std::string&, std::string_view) { return false; }
// end pending: TSDPProxy

// pending: RTP_ManageMeetingRecordingInfo
void RTP_ManageMeetingRecordingInfo(std::string_view, std::string_view) {}
// end pending: RTP_ManageMeetingRecordingInfo

}  // namespace SIPUnit

namespace SIPServer {

// pending: ProcessRequest
void TSIPServer::ProcessRequest() { ProcessLocalRequest(""); }
// end pending: ProcessRequest

// pending: ProcessLocalRequest
void TSIPServer::ProcessLocalRequest(std::string_view) {
  const std::string& M = Info.Command;
  if (M == "REGISTER") {
    Response(StructureUnit::MailServer.SIPDisableRegistrar ? "403 Forbidden" : "200 OK", 0, "", true);
  } else if (M == "OPTIONS") {
    Response("200 OK", 0, "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, REGISTER, INFO, NOTIFY, REFER", true);
  } else if (M == "NOTIFY" || M == "PUBLISH" || M == "BYE") {
    Response("200 OK", 0, "", true);
  } else if (M == "SUBSCRIBE") {
    Response("489 Bad Event", 0, "", true);
  } else if (M == "INFO") {
    if (!SIPUnit::SIPGetHeader(Info.Data, SIPConferenceHeader, true, false).empty()) Response("200 OK", 0, "", true);
  } else {
    Response("400 Bad Request", 0, "", true);
  }
}
// end pending: ProcessLocalRequest

// pending: ProcessResponse
void TSIPServer::ProcessResponse() { ProcessLocalResponse(); }
// end pending: ProcessResponse

// pending: ProcessLocalResponse
bool TSIPServer::ProcessLocalResponse() { return false; }
// end pending: ProcessLocalResponse

// pending: ProcessResponseRecordRoute
void TSIPServer::ProcessResponseRecordRoute(std::string&, std::string_view, std::string_view) {}
// end pending: ProcessResponseRecordRoute

}  // namespace SIPServer
