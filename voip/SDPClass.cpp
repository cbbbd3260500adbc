/*
 * Splits an SDP body into editable lines, changes its addresses, ports and attributes, and puts it
 * back into a SIP message. Put fills Attributes with the session's lines and Media with one entry
 * per m line, and Get joins them again in that order. Lines remain text, so edits rebuild a Value,
 * and a deleted line is merely one whose name is empty. TSDPProxy::Process drives this for a
 * message in transit: it determines the new address, obtains relay ports stream by stream,
 * rewrites the connection lines and stores the body with a matching Content-Length.
 */
#include "voip/SDPClass.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "accounts/DomainUnit.h"
#include "core/StructureUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPGatewayUnit.h"
#include "voip/SIPRTPProxy.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnitAddress.h"
#include "voip/SIPUnitHeaders.h"
#include "voip/SIPUnitURI.h"

namespace SDPClass {

namespace {

// Drops control characters as well as spaces, including a stray CR. The unsigned comparison keeps
// bytes from 0x80 up, such as UTF-8 text. The result is a view into S and lives no longer than S.
std::string_view SDPTrim(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= 32) S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= 32) S.remove_suffix(1);
  return S;
}

// Runs of spaces count as one separator, so no word is empty and word positions can be used as
// field numbers.
std::vector<std::string> SDPWords(std::string_view S) {
  std::vector<std::string> W;
  size_t I = 0;
  while (I < S.size()) {
    while (I < S.size() && S[I] == ' ') ++I;
    size_t J = I;
    while (J < S.size() && S[J] != ' ') ++J;
    if (J > I) W.emplace_back(S.substr(I, J - I));
    I = J;
  }
  return W;
}

std::string SDPLower(std::string_view S) {
  std::string R(S);
  for (char& C : R) C = char(std::tolower(static_cast<unsigned char>(C)));
  return R;
}

// The connection-address rewrite of one set of lines.
void SetConnectionIPIn(TSDPAttributes& Attrs, std::string_view IP) {
  // The address is located by word position: third in a c line, sixth in an o line, fourth in an
  // rtcp line. Lines with too few words stay as they are.
  for (auto& A : Attrs) {
    const auto W = SDPWords(A.Value);
    if (A.Attribute == "c") {
      if (W.size() < 2) continue;
      std::string V = W[0] + " " + W[1] + " " + std::string(IP);
      // Words behind the address are carried over. A line with just two words gets the address
      // added as its third.
      for (size_t K = 3; K < W.size(); ++K) V += " " + W[K];
      A.Value = V;
    } else if (A.Attribute == "o") {
      if (W.size() < 6) continue;
      std::string V;
      for (size_t K = 0; K < 5; ++K) V += W[K] + " ";
      A.Value = V + std::string(IP);
    } else if (A.Attribute == "a" && TSDPClass::IsAttribute(A, "rtcp", "a")) {
      // Only an rtcp line that names an address has one to change.
      if (W.size() < 4) continue;
      std::string V;
      for (size_t K = 0; K < 3; ++K) V += W[K] + " ";
      A.Value = V + std::string(IP);
    }
  }
}

bool SDPHasLine(const TSDPAttributes& Attrs, std::string_view Type) {
  return std::any_of(Attrs.begin(), Attrs.end(), [&](const TSDPAttribute& A) { return A.Attribute == Type; });
}

}  // namespace

// Returns the offset just behind the blank line that ends the headers, or 0 when there is none.
// The offset equals the message size when the body is empty, so callers that need a body must
// check for that.
size_t TSDPClass::GetSDPPos(std::string_view SIP) {
  size_t P = SIP.find("\r\n\r\n");
  if (P != std::string_view::npos) return P + 4;
  P = SIP.find("\n\n");
  if (P != std::string_view::npos) return P + 2;
  return 0;
}

bool TSDPClass::IsSDPInSIP(std::string_view SIP) {
  std::string Type = SIPUnit::SIPGetHeader(SIP, "Content-Type: ", true, false);
  // Parameters are cut off before the comparison, so "application/sdp;charset=utf-8" is recognised
  // too.
  const size_t Semi = Type.find(';');
  if (Semi != std::string::npos) Type.resize(Semi);
  return SDPLower(SDPTrim(Type)) == "application/sdp";
}

bool TSDPClass::PutFromSIP(std::string_view SIP, bool SkipSDPCheck) {
  if (!SkipSDPCheck && !IsSDPInSIP(SIP)) return false;
  const size_t P = GetSDPPos(SIP);
  // A missing blank line and an empty body both fail here, before Put replaces what the object
  // held.
  if (P == 0 || P >= SIP.size()) return false;
  return Put(SIP.substr(P));
}

bool TSDPClass::Put(std::string_view SDP) {
  Attributes = GetAttributes(SDP);
  Media.clear();
  // False means that no m line was found; the parsed session lines are then still in Attributes.
  return GetMediaStreams(Attributes);
}

std::string TSDPClass::Get() { return SetAttributes(Attributes) + SetMediaStreams(Media); }

void TSDPClass::GetToSIP(std::string& SIP) {
  const std::string Body = Get();
  const size_t P = GetSDPPos(SIP);
  // With nothing to write, or no end of headers to write behind, the message is left unchanged.
  if (Body.empty() || P == 0) return;
  SIP.resize(P);
  SIP += Body;
  // Content-Length (or its compact form l) of the header part.
  const std::string Len = std::to_string(Body.size());
  size_t LineStart = 0;
  bool Done = false;
  // P still marks the end of the headers, because only the body behind it has been replaced.
  // Stopping there keeps body lines from being taken for headers.
  while (LineStart < P) {
    size_t LineEnd = SIP.find('\n', LineStart);
    if (LineEnd == std::string::npos || LineEnd >= P) break;
    const std::string_view Line(SIP.data() + LineStart, LineEnd - LineStart);
    const size_t Colon = Line.find(':');
    if (Colon != std::string_view::npos) {
      const std::string Name = SDPLower(SDPTrim(Line.substr(0, Colon)));
      if (Name == "content-length" || Name == "l") {
        const size_t ValueStart = LineStart + Colon + 1;
        size_t ValueEnd = LineEnd;
        if (ValueEnd > ValueStart && SIP[ValueEnd - 1] == '\r') --ValueEnd;
        // Only the text between the colon and the line end is exchanged. This can shift all later
        // offsets, P included, so the loop ends right after it.
        SIP.replace(ValueStart, ValueEnd - ValueStart, " " + Len);
        Done = true;
        break;
      }
    }
    LineStart = LineEnd + 1;
  }
  if (!Done) {
    const size_t Q = GetSDPPos(SIP);
    const bool Crlf = Q >= 4 && SIP.compare(Q - 4, 4, "\r\n\r\n") == 0;
    // The new header goes between the line end of the last header and the empty line: 2 characters
    // before the body with CRLF, 1 with bare LF.
    const size_t At = Q - (Crlf ? 2 : 1);
    SIP.insert(At, std::string("Content-Length: ") + Len + (Crlf ? "\r\n" : "\n"));
  }
}

TSDPAttributes TSDPClass::GetAttributes(std::string_view SDP) {
  TSDPAttributes R;
  size_t I = 0;
  while (I < SDP.size()) {
    size_t J = SDP.find('\n', I);
    // A last line without a line end is accepted as well.
    if (J == std::string_view::npos) J = SDP.size();
    std::string_view Line = SDP.substr(I, J - I);
    if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
    I = J + 1;
    if (SDPTrim(Line).empty()) continue;
    // The first "=" separates name and value, so "a=fmtp:96 mode=1" keeps its second "=" in the
    // value.
    const size_t Eq = Line.find('=');
    TSDPAttribute A;
    if (Eq != std::string_view::npos && !SDPTrim(Line.substr(0, Eq)).empty()) {
      A.Attribute = SDPTrim(Line.substr(0, Eq));
      A.Value = SDPTrim(Line.substr(Eq + 1));
    } else {
      // A line of no known form is kept as it stands (written back verbatim).
      A.Value = Line;
      // The NUL name marks a line to be written without "name=". It has to differ from the empty
      // name, which stands for a deleted line.
      A.Attribute = std::string(1, '\0');
    }
    R.push_back(std::move(A));
  }
  return R;
}

std::string TSDPClass::SetAttributes(const TSDPAttributes& Attrs) {
  std::string S;
  for (const auto& A : Attrs) {
    // Lines cleared by DeleteAttribute disappear from the output here. The others end in CRLF,
    // whatever line ends the input had.
    if (A.Attribute.empty()) continue;
    if (A.Attribute.size() == 1 && A.Attribute[0] == '\0')
      S += A.Value;
    else
      S += A.Attribute + "=" + A.Value;
    S += "\r\n";
  }
  return S;
}

// Lines before the first m line belong to the session; each later line belongs to the m line
// preceding it.
bool TSDPClass::GetMediaStreams(TSDPAttributes& Attrs) {
  Media.clear();
  size_t FirstM = Attrs.size();
  for (size_t K = 0; K < Attrs.size(); ++K) {
    const auto& A = Attrs[K];
    if (A.Attribute == "m") {
      if (Media.empty()) FirstM = K;
      TSDPMediaStream M;
      std::string_view V = A.Value;
      // Three words are peeled off and the rest becomes the list: "audio 49170 RTP/AVP 0 8" gives
      // "audio", "49170", "RTP/AVP" and "0 8". Missing words end up as empty strings.
      for (std::string* F : {&M.Type_, &M.Port, &M.Transport}) {
        V = SDPTrim(V);
        const size_t Sp = V.find(' ');
        *F = V.substr(0, Sp);
        V = Sp == std::string_view::npos ? std::string_view{} : V.substr(Sp + 1);
      }
      M.List = SDPTrim(V);
      Media.push_back(std::move(M));
    } else if (!Media.empty()) {
      Media.back().Attributes.push_back(A);
    }
  }
  if (Media.empty()) return false;
  // Media now holds copies of these lines, so they are cut from the session's list; otherwise Get
  // would write them twice.
  Attrs.resize(FirstM);
  return true;
}

std::string TSDPClass::SetMediaStreams(const std::vector<TSDPMediaStream>& Streams) {
  std::string S;
  for (const auto& M : Streams) {
    S += "m=" + M.Type_ + " " + M.Port + " " + M.Transport;
    if (!M.List.empty()) S += " " + M.List;
    S += "\r\n" + SetAttributes(M.Attributes);
  }
  return S;
}

std::string TSDPClass::GetConnectionIP(const TSDPAttributes& Attrs) const {
  auto From = [](const TSDPAttributes& L) -> std::string {
    // The first c line settles the matter: if it has fewer than three words the result is empty,
    // and later c lines are not consulted.
    for (const auto& A : L)
      if (A.Attribute == "c") {
        const auto W = SDPWords(A.Value);
        return W.size() >= 3 ? W[2] : std::string();
      }
    return {};
  };
  // A non-empty Attrs limits the search to those lines. Otherwise the session's address comes
  // first, then that of the first stream that has one.
  if (!Attrs.empty()) return From(Attrs);
  std::string IP = From(Attributes);
  for (size_t K = 0; IP.empty() && K < Media.size(); ++K) IP = From(Media[K].Attributes);
  // The address may carry a TTL or count ("224.2.1.1/127").
  const size_t Slash = IP.find('/');
  if (Slash != std::string::npos) IP.resize(Slash);
  return IP;
}

void TSDPClass::SetConnectionIP(std::string_view IP) {
  SetConnectionIPIn(Attributes, IP);
  for (auto& M : Media) SetConnectionIPIn(M.Attributes, IP);
}

uint16_t TSDPClass::GetMediaPort(const TSDPMediaStream& Media) {
  // A port may carry a count, as in "49170/2"; only the part before the slash is read.
  const std::string_view P = std::string_view(Media.Port).substr(0, Media.Port.find('/'));
  // Five digits at most keep V below 100000, so the sum cannot overflow; 70000 is then rejected by
  // the range check. The result 0 covers a port of 0 as well as unreadable text.
  if (P.empty() || P.size() > 5) return 0;
  uint32_t V = 0;
  for (char C : P) {
    if (C < '0' || C > '9') return 0;
    V = V * 10 + uint32_t(C - '0');
  }
  return V > 65535 ? 0 : uint16_t(V);
}

void TSDPClass::SetMediaPort(TSDPMediaStream& Media, uint16_t Port) {
  // The whole field is replaced, so a "/count" behind the old port goes away.
  Media.Port = std::to_string(Port);
  for (auto& A : Media.Attributes) {
    if (A.Attribute != "a" || !(A.Value == "rtcp" || A.Value.rfind("rtcp:", 0) == 0)) continue;
    // The relay's RTCP port is the RTP port + 1; the line says so.
    const auto W = SDPWords(A.Value);
    // With port 30000, "rtcp:49171 IN IP4 host" becomes "rtcp:30001 IN IP4 host". Port 0 stays 0,
    // so that a disabled stream does not announce port 1.
    std::string V = "rtcp:" + std::to_string(Port == 0 ? 0 : Port + 1) + " ";
    for (size_t K = 1; K < W.size(); ++K) V += (K > 1 ? " " : "") + W[K];
    A.Value = V;
    break;
  }
}

// Item must be the entire value or be followed by a colon. That way "rtcp" matches "rtcp:5001" but
// not "rtcp-mux". An empty Item accepts each line of type Attrib.
bool TSDPClass::IsAttribute(const TSDPAttribute& Attribute, std::string_view Item, std::string_view Attrib) {
  if (Attribute.Attribute != Attrib) return false;
  if (Item.empty() || Attribute.Value == Item) return true;
  return Attribute.Value.size() > Item.size() && Attribute.Value.compare(0, Item.size(), Item) == 0 &&
         Attribute.Value[Item.size()] == ':';
}

int32_t TSDPClass::FindAttribute(const TSDPAttributes& Attributes, std::string_view Item, std::string_view Attrib,
                                 std::string_view Filter) {
  for (size_t K = 0; K < Attributes.size(); ++K) {
    if (!IsAttribute(Attributes[K], Item, Attrib)) continue;
    if (Filter.empty()) return int32_t(K);
    // Filter is a list of alternatives separated by semicolons, and one of them occurring anywhere
    // in the value is enough. Empty pieces are skipped, as they would match everything.
    std::string_view F = Filter;
    while (true) {
      const size_t Semi = F.find(';');
      const std::string_view One = F.substr(0, Semi);
      if (!One.empty() && Attributes[K].Value.find(One) != std::string::npos) return int32_t(K);
      if (Semi == std::string_view::npos) break;
      F.remove_prefix(Semi + 1);
    }
  }
  return -1;
}

std::string TSDPClass::FindAttributeValue(const TSDPAttributes& Attributes, std::string_view Item,
                                          std::string_view Attrib, std::string_view Filter,
                                          std::string_view Capability) {
  const int32_t K = FindAttribute(Attributes, Item, Attrib, Filter);
  if (K >= 0) {
    const std::string& V = Attributes[size_t(K)].Value;
    if (Item.empty()) return V;
    // The extra 1 skips the colon. A plain flag has no colon and yields an empty string, just like
    // an attribute that was not found.
    return V.size() > Item.size() ? V.substr(Item.size() + 1) : std::string();
  }
  if (Capability.empty()) return {};
  // Second attempt: look for a Capability line that mentions the item. The empty Capability in the
  // nested call ends the recursion after one level.
  const std::string NewFilter = " " + std::string(Item) + ";" + std::string(Filter);
  const std::string V = FindAttributeValue(Attributes, Capability, Attrib, NewFilter, {});
  const auto W = SDPWords(V);
  std::string R;
  // The first word of the capability line is dropped: from "acap:1 setup:active" the lookup
  // returns "1 setup:active", and "setup:active" remains.
  for (size_t J = 1; J < W.size(); ++J) R += (J > 1 ? " " : "") + W[J];
  return R;
}

std::string TSDPClass::FindMediaAttributeValue(const TSDPMediaStream& Media, std::string_view Item,
                                               std::string_view Attrib, std::string_view Filter,
                                               std::string_view Capability) const {
  std::string V = FindAttributeValue(Media.Attributes, Item, Attrib, Filter, Capability);
  // The stream's own lines take precedence over the session's. A stream attribute with an empty
  // value also falls through to the session.
  if (V.empty()) V = FindAttributeValue(Attributes, Item, Attrib, Filter, Capability);
  return V;
}

void TSDPClass::AddAttribute(TSDPAttributes& Attributes, std::string_view Item, std::string_view Value,
                             std::string_view Attrib) {
  // An empty Value writes a flag such as "sendonly", an empty Item writes the bare value, and both
  // together are joined by a colon.
  std::string V;
  if (Value.empty())
    V = Item;
  else if (Item.empty())
    V = Value;
  else
    V = std::string(Item) + ":" + std::string(Value);
  Attributes.push_back({std::string(Attrib), V});
}

bool TSDPClass::DeleteAttribute(TSDPAttributes& Attributes, std::string_view Item, std::string_view Attrib) {
  bool Any = false;
  for (auto& A : Attributes)
    if (IsAttribute(A, Item, Attrib)) {
      // Only the name is cleared. The entry stays in place, so indices from FindAttribute remain
      // valid, and SetAttributes omits it when writing.
      A.Attribute.clear();
      Any = true;
    }
  return Any;
}

// Any profile other than the two plain ones counts as secure, an empty or unknown transport
// included.
bool TSDPClass::IsSRTP(std::string_view Transport) { return Transport != "RTP/AVP" && Transport != "RTP/AVPF"; }

void TSDPClass::TransformMediaTransport(std::string_view Transport, TSDPClass& SDP, int32_t Index) {
  if (Index < 0 || size_t(Index) >= SDP.Media.size()) return;
  TSDPMediaStream& M = SDP.Media[size_t(Index)];
  M.Transport = Transport;
  if (M.Type_ == "audio") {
    // The payload types listed here must be the ones described by the rtpmap lines below. The
    // stream's earlier codec lines and other attributes are all discarded.
    M.List = "0 8 101";
    M.Attributes = {{"a", "fmtp:101 0-15"},
                    {"a", "rtpmap:0 PCMU/8000"},
                    {"a", "rtpmap:8 PCMA/8000"},
                    {"a", "rtpmap:101 telephone-event/8000"}};
  } else {
    // Other media keep their codec lines and lose the keying, ICE and multiplexing attributes tied
    // to the old transport. "rtcp-mux" and "rtcp" are listed separately because IsAttribute does
    // not treat one as a prefix of the other.
    for (const char* Item : {"ssrc", "crypto", "fingerprint", "candidate", "ice-ufrag", "ice-pwd", "ice-options",
                             "mid", "extmap", "rtcp-mux", "rtcp"})
      DeleteAttribute(M.Attributes, Item, "a");
    // The empty item removes each c line of the stream. Its replacement is added below, per stream
    // for a secure transport and in the session for a plain one.
    DeleteAttribute(M.Attributes, {}, "c");
  }
  if (IsSRTP(Transport)) {
    // The session's lines are rebuilt only for stream 0, so a description converted stream by
    // stream has to include that index to get a matching session part.
    if (Index == 0) {
      SDP.Attributes = GetAttributes("v=0\r\no=- 2000 1000 IN IP4 127.0.0.1\r\ns=session\r\nt=0 0\r\n");
      std::string Types;
      for (const auto& S : SDP.Media) Types += (Types.empty() ? "" : " ") + S.Type_;
      // The names in the group must equal the mid values set below, and both are taken from Type_:
      // an audio and a video stream give "group:BUNDLE audio video".
      AddAttribute(SDP.Attributes, "group", "BUNDLE " + Types, "a");
    }
    M.Attributes.push_back({"c", "IN IP4 127.0.0.1"});
    AddAttribute(M.Attributes, "mid", M.Type_, "a");
  } else if (Index == 0) {
    SDP.Attributes = GetAttributes("v=0\r\no=- 2000 1000 IN IP4 127.0.0.1\r\ns=session\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n");
  }
}

}  // namespace SDPClass

namespace SIPUnit {

using SDPClass::TSDPClass;
using SDPClass::TSDPMediaStream;

namespace {

// Asks the relay for the port of one media line; true when it gave one.
bool ProcessSDPMedia(SIPServer::TSIPServer* SIP, std::string_view Data, TSDPMediaStream& Media, int32_t Index,
                     std::string_view SourceIP, std::string_view DestIP, uint16_t& NewPort) {
  using namespace SIPRTPProxy;
  // A stream without a direction line of its own is passed on as sendrecv. If several are present,
  // sendonly wins over recvonly, and recvonly over inactive.
  TRTPStreamMode Mode = rsmSendRecv;
  if (TSDPClass::FindAttribute(Media.Attributes, "sendonly", "a") >= 0)
    Mode = rsmSendOnly;
  else if (TSDPClass::FindAttribute(Media.Attributes, "recvonly", "a") >= 0)
    Mode = rsmRecvOnly;
  else if (TSDPClass::FindAttribute(Media.Attributes, "inactive", "a") >= 0)
    Mode = rsmInactive;
  const std::string CallID = SIPGetHeader(Data, "Call-ID: ", true, false);
  // Only audio streams pass on a conference name; for other media it stays empty.
  const std::string Conf =
      Media.Type_ == "audio" ? SIPGetHeader(Data, "X-Zandrel-Conference: ", true, false) : std::string();
  std::string ClientID;
  if (!SIP->Info.Contact.empty()) ClientID = SIPFormatURI(SIPFilterAddress(SIP->Info.Contact, true, false, true), true);
  if (CallID.empty() || ClientID.empty()) return false;
  // RTP_Add works on a copy, so a refusal leaves the caller's NewPort and the media line as they
  // were.
  uint16_t Port = NewPort;
  if (!RTP_Add(CallID, ClientID, Conf, !SIP->Info.Response, Index, Media.Type_, Mode, DestIP,
               TSDPClass::GetMediaPort(Media), SourceIP, SIP->Info.RemoteAddress, Port))
    return false;
  NewPort = Port;
  TSDPClass::SetMediaPort(Media, NewPort);
  return true;
}

// Whether the relay is used for the call of Packet.
bool CallRelayed(std::string_view Packet) {
  auto* Calls = SIPCalls.load();
  // Without a call list, or for a call that is not in it, the relay is used.
  if (!Calls) return true;
  const std::string CallID = SIPGetHeader(Packet, "Call-ID: ", true, false);
  TSIPCall* Call = Calls->FindCall(CallID);
  if (!Call) return true;
  Calls->CS.Enter();
  // This value stands if the block below throws a standard exception, and the lock is still
  // released afterwards.
  bool Result = true;
  try {
    // The choice is made once and kept in the call, so later messages of the same call get the
    // same answer. A single gateway with IgnoreRTPProxy, on the calling side or among the targets,
    // turns the relay off.
    if (Call->RTP == rtpsNone) {
      bool Ignore = Call->FromGateway && Call->FromGateway->Struct.IgnoreRTPProxy;
      for (const auto& T : Call->Targets)
        if (T.Gateway && T.Gateway->Struct.IgnoreRTPProxy) Ignore = true;
      Call->RTP = Ignore ? rtpsDisabled : rtpsEnabled;
    }
    Result = Call->RTP == rtpsEnabled;
  } catch (const std::exception&) {
  }
  Calls->CS.Leave();
  return Result;
}

}  // namespace

// True means that the addresses were rewritten for the route. The early exits return false with
// Data untouched.
bool TSDPProxy::Process(SIPServer::TSIPServer* SIP, std::string& Data, std::string_view Target) {
  uint16_t Port = 0;
  const std::string Host = SIPGetAddressWithoutPort(Target, Port);
  // A message whose target is this server itself needs no rewriting.
  if (DomainUnit::IsLocalDomain(Host) && SIPIsLocalPort(Port)) return false;
  if (!TSDPClass::IsSDPInSIP(Data)) return false;
  TSDPClass SDP;
  // The content type was checked just above, so the second check is skipped.
  if (!SDP.PutFromSIP(Data, true)) return false;
  if (!CallRelayed(Data)) return false;
  bool Result = false;
  const std::string RealIP = SDP.GetConnectionIP();
  bool Route = false;
  const std::string NewIP = SIPGetHost(SIP ? &SIP->Info : nullptr, Target, siphtSDP, RealIP, &Route);
  if (Route && SIP) {
    // Starts out all true: when the relay is disabled by configuration, the loop is skipped and
    // the streams still get the new address while keeping their ports.
    std::vector<bool> Relayed(SDP.Media.size(), true);
    if (!StructureUnit::MailServer.SIPRTPDisableProxy) {
      uint16_t LastPort = 0, NewPort = 0;
      bool LastOk = true;
      for (size_t K = 0; K < SDP.Media.size(); ++K) {
        TSDPMediaStream& M = SDP.Media[K];
        const uint16_t P = TSDPClass::GetMediaPort(M);
        // Neighbouring streams on one port share one relay port: if 5000 and 5000 arrive and the
        // first is given 30000, the second gets 30000 without another request. If the relay
        // refused the first, the second counts as refused too. LastPort begins at 0, so a leading
        // stream with port 0 keeps port 0 and asks for nothing.
        if (P == LastPort) {
          if (LastOk) TSDPClass::SetMediaPort(M, NewPort);
          Relayed[K] = LastOk;
          continue;
        }
        // The stream's own c line decides where its media goes; the session's address serves
        // streams that have none.
        const std::string StreamIP = SDP.GetConnectionIP(M.Attributes);
        LastOk = ProcessSDPMedia(SIP, Data, M, int32_t(K), NewIP, StreamIP.empty() ? RealIP : StreamIP, NewPort);
        Relayed[K] = LastOk;
        // P is the port as received. M.Port may already hold the relay's port and could not be
        // compared with the next stream.
        LastPort = P;
      }
    }
    // A stream the relay could not take keeps its own address and port: it
    // gets a connection line of its own before the session's is changed.
    bool AllRelayed = true;
    for (size_t K = 0; K < SDP.Media.size(); ++K) {
      if (Relayed[K]) continue;
      AllRelayed = false;
      auto& A = SDP.Media[K].Attributes;
      if (!SDPClass::SDPHasLine(A, "c")) {
        std::string Old;
        for (const auto& S : SDP.Attributes)
          if (S.Attribute == "c") {
            Old = S.Value;
            break;
          }
        // The line goes to the front because SDP expects c ahead of the a lines.
        if (!Old.empty()) A.insert(A.begin(), {"c", Old});
      }
    }
    SDPClass::SetConnectionIPIn(SDP.Attributes, NewIP);
    for (size_t K = 0; K < SDP.Media.size(); ++K)
      if (Relayed[K]) SDPClass::SetConnectionIPIn(SDP.Media[K].Attributes, NewIP);
    (void)AllRelayed;
    Result = true;
  }
  // This also runs without a route, so the message then gets its body back with uniform line ends
  // and a recomputed length although the result is false.
  SDP.GetToSIP(Data);
  return Result;
}

}  // namespace SIPUnit
