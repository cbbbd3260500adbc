// TSIPServer: sending (next hop, transport, log, statistics), sending to
// every phone of an account, and the meeting channel.

#include <random>
#include <vector>

#include "Components/Lib/MimeUnit.h"
#include "core/CommandUnit.h"
#include "core/DNSUnit.h"
#include "core/MD5.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/DebugUnit.h"
#include "voip/SDPClass.h"
#include "voip/SIPRTPConference.h"
#include "voip/SIPServer.h"

namespace SIPServer {

using namespace SIPUnit;

namespace {

/// A random number below 2,147,483,647 from the operating system's source.
uint32_t RandomNumber() {
  // Each thread seeds its own generator once, on first use. std::mt19937 may not be shared between
  // threads without a lock, so a plain static would need one.
  static thread_local std::mt19937 Generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(Generator);
}

/// The topmost Via's next hop for a response (host and transport left empty
/// when the Via gives none).
void ResponseHop(std::string_view Packet, std::string& Host, std::string& Transport) {
  const std::string Via = SIPGetHeader(Packet, "Via: ", true, true);
  if (!StructureUnit::MailServer.SIPDisableSymmetricResponseRouting) {
    // With received=h1 and rport=5070 the hop becomes h1:5070. An rport without received is
    // ignored, and the sent-by part below supplies the host.
    Host = SIPGetHeaderItem(Via, "received", ';');
    const std::string RPort = SIPGetHeaderItem(Via, "rport", ';');
    if (!Host.empty() && !RPort.empty()) Host += ":" + RPort;
    // A transport given by the caller wins over the Via's. It is upper-cased because SendPacket
    // compares it with "UDP", "TCP" and "TLS" exactly.
    if (Transport.empty()) Transport = rtl::UpperCase(SIPGetHeaderItem(Via, "transport", ';'));
  }
  const std::size_t Blank = Via.find(' ');
  // The sent-by part lies between the first blank and the first semicolon, so "SIP/2.0/UDP
  // h1:5070;branch=x" gives h1:5070.
  if (Host.empty() && Blank != std::string::npos) {
    std::string SentBy = rtl::Trim(std::string_view(Via).substr(Blank + 1));
    Host = rtl::Trim(SentBy.substr(0, SentBy.find(';')));
  }
  if (Transport.empty()) {
    // "SIP/2.0/UDP": the third "/"-separated part of the first word.
    const std::string First = Via.substr(0, Blank);
    // In "SIP/2.0/UDP" the slashes are at 3 and 7, so the transport starts at 8. With fewer than
    // two slashes it stays empty and SendPacket falls back to UDP.
    const std::size_t S1 = First.find('/');
    const std::size_t S2 = S1 == std::string::npos ? S1 : First.find('/', S1 + 1);
    if (S2 != std::string::npos) Transport = First.substr(S2 + 1);
  }
}

}  // namespace

// An empty Host marks the packet as a response, which is routed by its own Via; otherwise the
// packet goes to Host. The result is true only if the send succeeded, but logging and statistics
// run either way.
bool TSIPServer::SendPacket(std::string_view Packet, std::string_view Host, std::string_view Transport, bool NoNAT) {
  std::string Copy(Packet);
  std::string Hop(Host);
  std::string Prot(Transport);
  // Decided from the Host parameter before Hop is filled in, because Hop no longer tells a
  // response from a request afterwards.
  const bool IsResponse = Host.empty();
  if (IsResponse) ResponseHop(Copy, Hop, Prot);
  if (Prot.empty()) Prot = "UDP";
  // Runs after the UDP default is set, so the lookup is not handed an empty transport.
  if (StructureUnit::MailServer.SIPDNSEnabled) Hop = SIPCheckDNSHost(Hop, Prot);
  if (!StructureUnit::MailServer.SIPSDPDisableProxy && !NoNAT) TSDPProxy::Process(this, Copy, Hop);
  if (IsResponse) ProcessResponseRecordRoute(Copy, Hop, Prot);

  bool Sent = false;
  const bool Stream = Prot == "TCP" || Prot == "TLS";
  // Any other transport skips the whole send: Sent stays false and the destination fields in Info
  // keep their earlier values, while the packet is still logged as not sent.
  if (Prot == "UDP" || Stream) {
    std::string Addr, Name;
    uint16_t Port = 0;
    SocketsUnit::GetAddressPortInfo(Hop, Prot == "TLS" ? 5061 : 5060, Addr, Name, Port);
    // A name is resolved only when the hop held no literal address. If that yields nothing, Addr
    // stays empty and no send is tried.
    if (Addr.empty() && !Name.empty()) Addr = DNSUnit::GetHostIP(Name);
    // Info keeps at most 63 characters of the address; the send below uses the full Addr.
    Info.DestAddress = Addr.substr(0, 63);
    Info.DestPort = Port;
    if (!Addr.empty()) {
      if (!Stream) {
        // The shared pointer is loaded once, so the null test and the write use the same socket.
        if (SocketsUnit::TCustomWinSocket* Socket = SIPServerSocket.load()) {
          const int Written =
              Socket->WriteDataTo(Copy.data(), static_cast<int32_t>(Copy.size()), "", Addr, Port);
          // A datagram counts as sent only when all its bytes were taken. The sign is tested
          // first, because a negative result would turn into a huge value in the cast.
          Sent = Written > 0 && static_cast<std::size_t>(Written) == Copy.size();
        }
      } else {
        Sent = SIPSendTCPSocket(Copy, Addr, Port, Prot == "TLS");
      }
    }
  }
  if (IsLogs(Copy)) {
    std::string Entry = SIPLogTime() + (Sent ? " >>> Sent to " : " Could not send to ") + Hop + "(" +
                        Info.DestAddress + ":" + std::to_string(Info.DestPort) + ") " + Prot;
    Entry += "\r\n";
    Entry += rtl::Trim(Copy);
    Entry += "\r\n";
    DebugUnit::Debug(Entry, &SIPDebug);
  }
  // This counts attempts: a packet that could not be sent still adds its size and one packet.
  if (CommandUnit::TStatistics* Stat = CommandUnit::SIPStat.load()) {
    Stat->ServerOut += static_cast<int64_t>(Copy.size());
    ++Stat->SIPPacketOut;
  }
  return Sent;
}

// True when at least one contact of the account could be sent to. An unknown account, or one
// without contacts, gives false.
bool TSIPServer::SendPacketToAccount(std::string_view Packet, std::string_view Recipient) {
  TSIPLocationService* Service = SIPLocationService.load();
  if (!Service) return false;
  std::vector<TSIPContact> Contacts;
  {
    // The contacts are copied under the lock and the packets sent after its release, so name
    // lookups and socket writes do not hold up the location service, and Location is not used once
    // it may change.
    rtl::TCriticalSectionScope Guard(Service->CS);
    if (TSIPLocation* Location = Service->Find(Recipient, 0, "")) Contacts = Location->Contacts;
  }
  bool Any = false;
  for (const TSIPContact& Contact : Contacts) {
    // SendPacket writes the destination into Info, so each contact gets a server object of its
    // own.
    TSIPServer Sender;
    Sender.Info.ClientSocket = SIPServerSocket.load();
    // The host text holds at least a colon and a port, so SendPacket cannot mistake the packet for
    // a response. The final true skips the SDP proxy.
    if (Sender.SendPacket(Packet, Contact.IP + ":" + std::to_string(Contact.Port), Contact.Transport, true))
      Any = true;
  }
  return Any;
}

bool TSIPServer::SendMeetingInfoPacket(std::string_view ZandrelHeader) {
  const std::string Meeting = StructureUnit::MailServer.MeetingSIP;
  const std::string Domain = MimeUnit::ExtractDomain(Meeting);
  const std::string SIPHost = SIPGetHost(nullptr, Domain, siphtDestination, "");
  const std::string CallID =
      rtl::LowerCase(MD5Unit::StrMD5(std::to_string(RandomNumber()), true)) + "@" + SIPHost;
  const std::string Sequence = std::to_string(RandomNumber());
  std::string Packet = "INFO sip:" + Meeting + " SIP/2.0\r\nCall-ID: " + CallID + "\r\nCSeq: " + Sequence +
                       " INFO\r\nFrom: <sip:" + Domain + ">\r\nTo: <sip:" + Meeting + ">\r\n" +
                       std::string(SIPConferenceHeader) + std::string(ZandrelHeader) +
                       "\r\nMax-Forwards: 69\r\nContact: <sip:" + Domain + ">\r\nContent-Length: 0\r\n\r\n";
  // The Via comes last because the branch is computed from the packet, which must already hold its
  // other headers.
  const std::string Via =
      "SIP/2.0/UDP " + SIPHost + ":" + SIPGetPort("") + ";rport;branch=" + SIPGetBranchID(Packet);
  SIPAddHeader(Packet, "Via: ", Via, true);
  return SendPacketToAccount(Packet, Meeting);
}

bool TSIPServer::ManageMeetingRecording(std::string_view MeetingId, bool Start, std::string_view RecordingData) {
  const std::string Action = Start ? "record" : "stoprecord";
  // Extra brings its own leading comma, so it can be appended as it is: id m1 with data gives
  // "id=m1,action=record,recordingdata=..." and without data the list ends after the action.
  const std::string Extra = RecordingData.empty() ? std::string() : ",recordingdata=" + MimeUnit::URLEncode(RecordingData);
  const bool Result =
      SendMeetingInfoPacket("id=" + std::string(MeetingId) + ",action=" + Action + Extra);
  // The RTP side is told even if no phone could be reached; Result reports only the INFO packet. A
  // stop passes an empty string, whatever RecordingData held.
  RTP_ManageMeetingRecordingInfo(MeetingId, Start ? Extra : std::string());
  return Result;
}

bool TSIPServer::NotifyMeetingConfigurationChange() { return SendMeetingInfoPacket("action=reloadconfig"); }

bool TSIPServer::CheckMeetingConfiguration() {
  const std::string Local = StructureUnit::MailServer.SIPLocalAccessHost;
  if (!CommandUnit::IsLocalIp(Local, false) && !CommandUnit::IsLocalIp(Local, true)) return false;
  TSIPLocationService* Service = SIPLocationService.load();
  // Without a location service the meeting account cannot be looked up, so the local address test
  // alone decides.
  if (!Service) return true;
  rtl::TCriticalSectionScope Guard(Service->CS);
  // The pointer is only compared with null while the lock is held, and does not leave this method.
  return Service->Find(StructureUnit::MailServer.MeetingSIP.View(), 0, "") != nullptr;
}

}  // namespace SIPServer
