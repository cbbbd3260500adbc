/*
 * Takes one SIP message at a time, parses it into the shared Info record, logs it if the logging
 * level allows, and lets the call table handle it before it goes to request or response
 * processing. Replies are made by editing a copy of the received text in Info.Data, so ParseData
 * must have filled Info before MakeResponse or Response is called. The call table can stop both an
 * incoming message and an outgoing reply by returning false.
 */
#include "voip/SIPServer.h"

#include <exception>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "core/MD5.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "voip/DebugUnit.h"

namespace SIPServer {

using namespace SIPUnit;

namespace {

/// The Index-th (0-based) blank-separated word of Line; empty when absent.
std::string Word(std::string_view Line, int Index) {
  std::size_t At = 0;
  // Runs of blanks count as one separator: for "INVITE  sip:a@b SIP/2.0", index 1 gives "sip:a@b".
  for (int I = 0;; ++I) {
    while (At < Line.size() && Line[At] == ' ') ++At;
    if (At >= Line.size()) return {};
    std::size_t End = Line.find(' ', At);
    if (End == std::string_view::npos) End = Line.size();
    if (I == Index) return std::string(Line.substr(At, End - At));
    At = End;
  }
}

/// The start line without its line end.
std::string_view StartLine(std::string_view Data) {
  std::size_t End = Data.find('\n');
  if (End == std::string_view::npos) End = Data.size();
  std::string_view Line = Data.substr(0, End);
  if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
  return Line;
}

/// Text after the first ":" of S (all of S without one).
std::string_view AfterColon(std::string_view S) {
  const std::size_t At = S.find(':');
  return At == std::string_view::npos ? S : S.substr(At + 1);
}

}  // namespace

std::string SIPLogTime() { return rtl::FormatDateTime("hh\":\"nn\":\"ss", rtl::Now()); }

void TSIPServer::ParseData(std::string_view Data, SocketsUnit::TCustomWinSocket* ClientSocket, TSIPCall* Call) {
  // Start from a fresh record, so that no field of the previous message survives into this one.
  Info = TSIPInfo{};
  Info.ResponseCallTarget = -1;
  if (ClientSocket) {
    Info.ClientSocket = ClientSocket;
    Info.RemoteAddress = ClientSocket->RemoteAddress().substr(0, 63);
    Info.RemotePort = static_cast<uint16_t>(ClientSocket->RemotePort());
    if (ClientSocket->SocketType() == SocketsUnit::stUDP)
      Info.Transport = "UDP";
    else
      Info.Transport = ClientSocket->SSL() ? "TLS" : "TCP";
  } else if (Call) {
    // Without a socket the peer is taken from the caller's side of the call; with neither, the
    // address fields keep their defaults.
    Info.RemoteAddress = SocketsUnit::GetAddressWithoutPort(Call->CallerIPPort).substr(0, 63);
    Info.RemotePort = Call->CallerPort;
    Info.Transport = Call->Caller.Transport;
  }
  Info.Server = this;
  Info.Data = Data;
  const std::string_view Line = StartLine(Data);
  const std::string Second = Word(Line, 1);
  // For "sips:bob@host" this gives "sips:". Without a colon the whole word is kept, so a response
  // "SIP/2.0 200 OK" gives "200:".
  Info.SIPReceived = Second.substr(0, Second.find(':')) + ":";
  Info.Command = Word(Line, 0);
  Info.SIP = "sip:";
  Info.Contact = SIPGetHeader(Data, "Contact: ", true, false);
  // A response starts with the protocol version, a request with its method, so the first word
  // tells them apart.
  Info.Response = Info.Command.rfind("SIP/", 0) == 0;
  if (Info.Response) {
    Info.ResponseCode = static_cast<int32_t>(rtl::StrToIntDef(Second, 0));
  } else {
    Info.URI = Second;
    std::string Address = SocketsUnit::GetAddressWithoutPort(AfterColon(Info.URI));
    // Drops URI parameters such as ";transport=udp"; without a semicolon the address stays whole.
    Address = Address.substr(0, Address.find(';'));
    Info.URIAddress = Address;
    // The third word to the end of the line.
    std::size_t At = 0;
    // Each round skips one word. For "INVITE sip:a@b SIP/2.0", At goes to 6, then 14, and the
    // trimmed rest is "SIP/2.0"; with fewer than three words Version ends up empty.
    for (int I = 0; I < 2 && At != std::string_view::npos; ++I) {
      At = Line.find_first_not_of(' ', At);
      if (At != std::string_view::npos) At = Line.find(' ', At);
    }
    Info.Version = At == std::string_view::npos ? std::string() : rtl::Trim(Line.substr(At));
    SIPUpdateHost(Info);
  }
}

bool TSIPServer::IsLogs(std::string_view Data) {
  const int Level = StructureUnit::MailServer.SIPLogging;
  if (Level < 1 || Level > 4) return false;
  if (Level == StructureUnit::ltSummary) {
    // The method comes from CSeq ("314 OPTIONS") because a response's start line does not name it;
    // this way the replies to these methods are left out too.
    const std::string Method = rtl::UpperCase(Word(SIPGetHeader(Data, "CSeq: ", true, false), 1));
    if (Method == "OPTIONS" || Method == "SUBSCRIBE" || Method == "PUBLISH" || Method == "NOTIFY") return false;
  }
  return true;
}

void TSIPServer::ProcessData(std::string_view Data, SocketsUnit::TCustomWinSocket* ClientSocket, TSIPCall* Call,
                             bool Simulation) {
  if (!Simulation) {
    // The pointer is loaded once, so the null test and the updates use the same object.
    if (CommandUnit::TStatistics* Stat = CommandUnit::SIPStat.load()) {
      Stat->ServerIn += static_cast<int64_t>(Data.size());
      ++Stat->SIPPacketIn;
    }
  }
  ParseData(Data, ClientSocket, Call);
  if (IsLogs(Data)) {
    const std::string Peer = Info.RemoteAddress + ":" + std::to_string(Info.RemotePort);
    std::string Entry = SIPLogTime() + (Simulation ? " <<< Simulated Receiving from " : " <<< Received from ") +
                        Peer + " " + Info.Transport;
    Entry += "\r\n";
    Entry += rtl::Trim(Data);
    Entry += "\r\n";
    DebugUnit::Debug(Entry, &SIPDebug);
  }
  if (TSIPCallsObject* Calls = SIPCalls.load()) {
    // False means that nothing more is to be done with this message here.
    if (!Calls->ProcessCall(Info.Data, this)) return;
  }
  if (Info.Response)
    ProcessResponse();
  else
    ProcessRequest();
}

std::string TSIPServer::MakeResponse(std::string_view Status, int32_t Flags, std::string_view Add,
                                     bool CreateToTag) const {
  // Starting from the request carries over headers the reply must repeat, such as Via, From,
  // Call-ID and CSeq.
  std::string R = Info.Data;
  SIPSetResponse(R, "SIP/2.0 " + std::string(Status));
  if (!Add.empty()) {
    const std::string Line = rtl::Trim(Add) + "\r\n";
    const std::size_t End = R.find("\r\n\r\n");
    if (End == std::string::npos)
      R += Line;
    else
      R.insert(End + 2, Line);
  }
  if (!(Flags & rfKeepBody)) {
    const std::size_t End = R.find("\r\n\r\n");
    // The four characters of the blank line stay; Content-Length must then become 0 to match the
    // removed body.
    if (End != std::string::npos) R.erase(End + 4);
    SIPRemoveHeader(R, "Content-Type: ", true, false);
    SIPReplaceHeader(R, "Content-Length: ", "0", true, false);
  }
  SIPRemoveHeader(R, "Proxy-Authorization: ", true, false);
  SIPRemoveHeader(R, "Authorization: ", true, false);
  SIPRemoveHeader(R, "Max-Forwards: ", true, false);
  SIPReplaceHeader(R, "User-Agent: ", SIPUserAgent, true, false);
  if (Flags & rfRemoveContact) SIPRemoveHeader(R, "Contact: ", true, false);
  if (CreateToTag) {
    const std::string To = SIPGetHeader(R, "To: ", true, false);
    // A To tag already present identifies an existing dialog and is kept. A new one is derived
    // from Call-ID and the From tag, so a retransmitted request gets the same tag again.
    if (SIPGetHeaderItem(To, "tag", ';').empty()) {
      const std::string FromTag = SIPGetHeaderItem(SIPGetHeader(R, "From: ", true, false), "tag", ';');
      const std::string Digest =
          rtl::LowerCase(MD5Unit::StrMD5(SIPGetHeader(R, "Call-ID: ", true, false) + FromTag, true));
      SIPReplaceHeader(R, "To: ", To + ";tag=" + Digest.substr(0, 10), true, false);
    }
  }
  return R;
}

void TSIPServer::Response(std::string_view Status, int32_t Flags, std::string_view Add, bool CreateToTag) {
  std::string R = MakeResponse(Status, Flags, Add, CreateToTag);
  if (!(Flags & rfNoCallTable)) {
    if (TSIPCallsObject* Calls = SIPCalls.load()) {
      if (!Calls->ProcessCall(R, this)) return;
    }
  }
  // SIP never answers an ACK, so a reply to one is built and shown to the call table but not sent.
  if (Info.Command != "ACK") SendPacket(R, "", "", false);
}

std::string TSIPServer::GetSIPXParam(std::string_view Param, std::string_view ZandrelData) {
  return MimeUnit::GetURIValueString(Param, ZandrelData, ',', false, {}, true);
}

}  // namespace SIPServer
