// Trunks: registration at the provider, routing over the trunk, the
// provider's digest challenges and the header rewrites of both legs.

#include "voip/SIPGatewayUnit.h"

#include <algorithm>
#include <cstdio>

#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/MD5.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPAuth.h"
#include "voip/SIPCalls.h"
#include "voip/SIPLocation.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPGatewayUnit {

using namespace SIPUnit;

namespace {

// TDateTime counts in days, so a number of seconds is multiplied by this before it is added to a
// time.
constexpr double kSecond = 1.0 / 86400.0;

/// The local part of Address ("user@host" -> "user"; no "@": all of it).
std::string LocalPart(std::string_view Address) {
  const std::size_t At = Address.find('@');
  return std::string(At == std::string_view::npos ? Address : Address.substr(0, At));
}
// Unlike LocalPart, an address without "@" gives an empty string here, so a bare number has no
// domain.
std::string DomainPart(std::string_view Address) {
  const std::size_t At = Address.find('@');
  return At == std::string_view::npos ? std::string() : std::string(Address.substr(At + 1));
}
/// Value as the inside of a quoted-string (RFC 7230): a quote or backslash
/// read from a challenge cannot end the value early or add parameters.
std::string Quoted(std::string_view Value) {
  // A value such as a"b becomes a\"b. CR and LF are dropped rather than escaped, because a line
  // break would end the header line and start a new one.
  std::string Out;
  for (const char C : Value) {
    if (C == '"' || C == '\\') Out += '\\';
    if (C != '\r' && C != '\n') Out += C;
  }
  return Out;
}
std::string FirstElement(std::string_view List) { return rtl::Trim(List.substr(0, List.find(';'))); }

/// The CSeq number and method of Data.
bool ReadCSeq(std::string_view Data, uint32_t& Number, std::string& Method) {
  // "CSeq: 12 INVITE" gives 12 and "INVITE". Without a blank the result is false and both outputs
  // keep what the caller put in them.
  const std::string CSeq = SIPGetHeader(Data, "CSeq: ", true, false);
  const std::size_t Blank = CSeq.find(' ');
  if (Blank == std::string::npos) return false;
  Number = static_cast<uint32_t>(std::strtoul(CSeq.substr(0, Blank).c_str(), nullptr, 10));
  Method = rtl::Trim(CSeq.substr(Blank + 1));
  return true;
}

/// The From rewrite of a trunk: ReplaceFromValue, completed with Server,
/// or the account (the fallback local part when it has none).
std::string ReplacedAddress(const TSIPGatewayStruct& S, std::string_view Fallback) {
  // Three cases: a value with "@" is taken as it stands, a bare "100" becomes "100@" plus Server,
  // and an empty one falls back to User, or to the local part of Fallback when User is empty too.
  if (S.ReplaceFromValue.find('@') != std::string::npos) return S.ReplaceFromValue;
  if (!S.ReplaceFromValue.empty()) return S.ReplaceFromValue + "@" + S.Server;
  return (S.User.empty() ? LocalPart(Fallback) : S.User) + "@" + S.Server;
}

}  // namespace

// The sender passes when the From domain is local and IsSIPAuthenticated accepts the request;
// without a location service the answer is false. Loc is needed just as an output argument and its
// value is dropped. From is read from the message, so call this before any rewrite of that header.
bool SIPGatewayTrustedSender(TSIPInfo& Info) {
  const std::string From = SIPFilterAddress(SIPGetHeader(Info.Data, "From: ", true, false), true, false, true);
  if (!DomainUnit::IsLocalDomain(DomainPart(From))) return false;
  TSIPLocationService* Service = SIPLocationService.load();
  if (!Service) return false;
  TSIPLocation* Loc = nullptr;
  rtl::TCriticalSectionScope Guard(Service->CS);
  return IsSIPAuthenticated(Info, Loc);
}

// ---------------------------------------------------------------- TSIPGateways

TSIPGateway* TSIPGateways::Find(std::string_view Item, TSIPGatewayFind Type_) {
  // The returned pointer still belongs to List, and CS is released on return.
  rtl::TCriticalSectionScope Guard(CS);
  for (const auto& G : List) {
    // Struct.Contact can be a ";" list, since ProcessLocalResponse appends addresses to it; the
    // whole list goes into one match. Any other find type compares the Call-ID of the trunk's own
    // REGISTER.
    if (Type_ == sgfContact ? SIPURIMatch(Item, G->Struct.Contact, siprEquals, false) : G->RCallID == Item)
      return G.get();
  }
  return nullptr;
}

// Recognises a trunk by the address and port that ProcessRegister stored after sending. A trunk
// whose RemoteAddress is still empty is passed over, so it cannot match a packet with an empty
// address.
TSIPGateway* TSIPGateways::GetGatewayFromPacket(const TSIPInfo& PInfo) {
  for (const auto& G : List)
    if (!G->RemoteAddress.empty() && G->RemoteAddress == PInfo.RemoteAddress && G->RemotePort == PInfo.RemotePort)
      return G.get();
  return nullptr;
}

// Gives the index of the first target that has the same Route as the sending trunk, or -1 when the
// packet comes from no known trunk or no target uses that route.
int32_t TSIPGateways::GetGatewayTarget(const TSIPInfo& PInfo, const std::vector<TSIPCallTarget>& Targets) {
  TSIPGateway* G = GetGatewayFromPacket(PInfo);
  if (!G) return -1;
  for (std::size_t I = 0; I < Targets.size(); ++I)
    if (Targets[I].Route == G->Route) return static_cast<int32_t>(I);
  return -1;
}

// True lets the server go on with the request; false means that processing ends here, for instance
// after an OPTIONS was answered or a user was refused. Trunks are tried in list order, and the
// first one that takes the request ends the search.
bool TSIPGateways::Check(TSIPInfo& PInfo) {
  if (PInfo.Response) return true;
  const bool IsLocal = DomainUnit::IsLocalDomain(DomainPart(PInfo.URIAddress));
  for (const auto& Item : List) {
    TSIPGateway& G = *Item;
    if (!G.Struct.Active || !G.Registered) continue;
    // A request URI that matches the trunk's contact is a call coming in from the provider. This
    // is tested before the local-domain check below, because the contact's domain need not be
    // local.
    if (SIPURIMatch(PInfo.URIAddress, G.Struct.Contact, siprEquals, false)) {
      if (!G.PreProcessRequest(PInfo, true)) return false;
      const std::size_t Before = PInfo.Targets.size();
      if (!G.Struct.TargetUsers.empty()) {
        SIPProcessTarget(PInfo, 4, G.Struct.TargetUsers, "", nullptr, 0, 0);
      } else {
        const std::string To = SIPFilterAddress(SIPGetHeader(PInfo.Data, "To: ", true, false), true, false, true);
        SIPProcessTarget(PInfo, 1028, To, "", nullptr, 0, 0);
      }
      // When no target was found, an empty one is added, so the request still leaves here with a
      // target entry of its own.
      if (PInfo.Targets.size() == Before) PInfo.Targets.push_back(TSIPCallTarget{});
      return true;
    }
    // From here on the trunk is considered for outgoing calls, which its search rules accept just
    // for addresses in a local domain.
    if (!IsLocal) continue;
    const TSIPSearchRule* Rule = nullptr;
    for (const auto& R : G.Struct.Rules)
      if (SIPURIMatch(PInfo.URIAddress, R.Condition, R.Regex, R.URINotRegistered)) {
        // The first matching rule decides, so the order of Struct.Rules matters: a broad condition
        // placed early hides a narrower one behind it.
        Rule = &R;
        break;
      }
    if (!Rule) continue;
    // StripNumber without a Rewrite text counts just for "starts" and "ends" conditions, where the
    // matched part is one end of the address. With other match kinds the address then stays as it
    // is.
    if (!Rule->Rewrite.empty() || (Rule->StripNumber && (Rule->Regex == siprStarts || Rule->Regex == siprEnds)))
      SIPReplaceAddress(PInfo, Rule->Rewrite, Rule->Condition, Rule->Regex, Rule->StripNumber);
    if (G.Struct.Restrict) {
      const std::string From = SIPFilterAddress(SIPGetHeader(PInfo.Data, "From: ", true, false), true, false, true);
      bool Authenticated = false;
      if (TSIPLocationService* Service = SIPLocationService.load()) {
        TSIPLocation* Loc = nullptr;
        // The location lock covers just this lookup and is released before SIPAuthenticateRequest
        // runs.
        rtl::TCriticalSectionScope Guard(Service->CS);
        Authenticated = IsSIPAuthenticated(PInfo, Loc);
      }
      if (!Authenticated) {
        if (!SIPAuthenticateRequest(PInfo, true, From, SIPGetHeader(PInfo.Data, "Call-ID: ", true, false),
                                    PInfo.Command))
          return false;
        // These credentials were meant for this server. If they stayed, PostProcessRequest would
        // find the header and treat it as an answer to the provider's challenge.
        SIPRemoveHeader(PInfo.Data, "Proxy-Authorization: ", true, false);
      }
      // RestrictedUsers lists those who may use the trunk: a sender outside it gets the 403, even
      // after proving who they are.
      if (!UserGroupsUnit::IsGroupListMember(From, G.Struct.RestrictedUsers)) {
        if (PInfo.Server) PInfo.Server->Response("403 Forbidden", 0, "", true);
        return false;
      }
    }
    // Turns the international "+" into the "00" prefix: "+49301234" becomes "0049301234". The
    // request line, PInfo.URI and, with ReplaceTo, the To header are changed together so that they
    // agree.
    if (!G.Struct.IgnorePlusRewrite && !PInfo.URIAddress.empty() && PInfo.URIAddress[0] == '+') {
      const std::string Target = "00" + PInfo.URIAddress.substr(1);
      const std::string NewURI = SIPUpdateURI(PInfo.Data, Target, true, &PInfo);
      PInfo.URI = NewURI;
      if (G.Struct.ReplaceTo) SIPReplaceHeaderWithAttributes(PInfo.Data, "To: ", "<" + NewURI + ">", false);
    }
    G.ProcessRequest(PInfo);
    return true;
  }
  // No trunk took the request, so it goes on unchanged by this step.
  return true;
}

// ----------------------------------------------------------------- TSIPGateway

bool TSIPGateway::PreProcessRequest(TSIPInfo& PInfo, bool SetCaller) {
  PInfo.FromGateway = this;
  if (SetCaller) {
    if (TSIPCallsObject* Calls = SIPCalls.load()) {
      rtl::TCriticalSectionScope Guard(Calls->CS);
      // Ties the caller's leg to this trunk. Check asks for this on requests addressed to the
      // trunk's contact; a call that is not found is left alone.
      if (TSIPCall* Call = Calls->FindCall(SIPGetHeader(PInfo.Data, "Call-ID: ", true, false)))
        Call->Caller.Gateway = this;
    }
  }
  if (PInfo.Command == "REFER" && !Struct.ReferRewriteDomain.empty()) {
    const std::string From = SIPFilterAddress(SIPGetHeader(PInfo.Data, "From: ", true, false), true, false, true);
    const std::string Refer =
        SIPFilterAddress(SIPGetHeader(PInfo.Data, "Refer-To: ", true, false), true, false, true);
    // A transfer target in the sender's own domain is moved to ReferRewriteDomain with its local
    // part kept. A target in some other domain is left as the sender wrote it.
    if (rtl::SameText(DomainPart(From), DomainPart(Refer)))
      SIPReplaceHeader(PInfo.Data, "Refer-To: ", "<" + LocalPart(Refer) + "@" + Struct.ReferRewriteDomain + ">",
                       true, false);
  }
  // OPTIONS is answered on the spot, and false makes Check stop, so no target is looked up for it.
  if (PInfo.Command == "OPTIONS") {
    if (PInfo.Server) PInfo.Server->Response("200 OK", 0, "", true);
    return false;
  }
  return true;
}

void TSIPGateway::ProcessRequest(TSIPInfo& PInfo) {
  // The request URI as it stands now (the trunk rules may have rewritten it).
  std::string U = PInfo.URI;
  {
    // Takes the text between the first two blanks of the request line: "INVITE sip:100@host
    // SIP/2.0" gives "sip:100@host". If either blank is missing, PInfo.URI is used.
    const std::string Line = PInfo.Data.substr(0, PInfo.Data.find('\n'));
    const std::size_t B1 = Line.find(' ');
    const std::size_t B2 = B1 == std::string::npos ? B1 : Line.find(' ', B1 + 1);
    if (B2 != std::string::npos) U = Line.substr(B1 + 1, B2 - B1 - 1);
  }
  // A colon can also stand before a port, so the part in front is cut just when SIPIsProtocolURI
  // confirms a scheme.
  if (const std::size_t Colon = U.find(':'); Colon != std::string::npos && SIPIsProtocolURI(U)) U = U.substr(Colon + 1);
  U = U.substr(0, U.find(';'));
  if (!Struct.KeepURI) U = U.find('@') != std::string::npos ? LocalPart(U) + "@" + Struct.Server : Struct.Server;
  std::string R = Route;
  // A trunk that does not register and whose Server is a local domain stands for an account on
  // this server. The route then comes from that account's first registered contact; without one,
  // Route stays in use.
  if (Struct.NoRegister && !Struct.User.empty() && DomainUnit::IsLocalDomain(Struct.Server)) {
    if (TSIPLocationService* Service = SIPLocationService.load()) {
      rtl::TCriticalSectionScope Guard(Service->CS);
      if (TSIPLocation* Loc = Service->Find(rtl::LowerCase(Struct.User + "@" + Struct.Server)))
        if (!Loc->Contacts.empty()) R = Loc->Contacts.front().RouteURI;
    }
  }
  SIPProcessTarget(PInfo, 48, SIPFormatURI(U, false), R, this, 0, 0);
}

void TSIPGateway::PostProcessRequest(TSIPInfo& PInfo, std::string_view URI, TSIPCall* Call,
                                     bool DontMapSequenceNumber) {
  // Credentials and the sender's address are this trunk's only for a user
  // of the server who proved who they are.
  const bool Trusted = SIPGatewayTrustedSender(PInfo);
  bool Px = false;
  std::string Header, Nonce, Opaque, Realm, Qop;
  // Here the header comes from the caller's request: its nonce, opaque and qop are taken over,
  // while user name and password are put in by GetAuthorization.
  if (ProcessAuthorization(PInfo, Px, Header, Nonce, Opaque, Realm, Qop, {})) {
    if (Trusted) {
      // The realm passed is the trunk's own field, which ProcessRegister fills from a challenge,
      // not the local Realm read from the caller. The two can differ, since ProcessAuthorization
      // is able to put another realm into a message.
      const std::string Value = GetAuthorization(SIPFormatURI(URI, false), PInfo.Command, Nonce, Opaque, realm, Qop);
      SIPReplaceHeader(PInfo.Data, Header, Value, true, false);
    } else {
      // The caller's own credentials are never passed to the provider.
      SIPRemoveHeader(PInfo.Data, Header, true, false);
    }
  }
  if (!SIPIsLocalAddress(PInfo.RemoteAddress, PInfo.RemotePort)) SIPUpdateContact(PInfo, "");
  // Trusted had to be settled before this step: afterwards From carries the trunk's address, and
  // the local-domain test would judge that instead of the user.
  if (Struct.ReplaceFrom && Trusted) {
    const std::string Old = SIPFilterAddress(SIPGetHeader(PInfo.Data, "From: ", true, false), true, false, true);
    SIPReplaceHeaderWithAttributes(PInfo.Data, "From: ", "<" + SIPFormatURI(ReplacedAddress(Struct, Old), false) + ">",
                                   true);
  }
  if (Struct.ReplaceTo) SIPReplaceHeaderWithAttributes(PInfo.Data, "To: ", SIPFormatURI(URI, true), false);
  // Comes after SIPUpdateContact so that the trunk's contact is the one that stays. The first list
  // element is the configured one; addresses learned from the provider are appended behind it.
  if (Struct.ReplaceContact)
    SIPReplaceHeader(PInfo.Data, "Contact: ", SIPFormatURI(FirstElement(Struct.Contact), true), true, false);
  if (!DontMapSequenceNumber) MapRequestSeq(PInfo, Call);
}

void TSIPGateway::PostProcessResponse(TSIPCall* Call, TSIPInfo& PInfo) {
  // Applies once the call is answered. The address is built as for From, but the fallback local
  // part is taken from To.
  if (!Call || Call->Status != scsAnswered || !Struct.ReplaceFrom) return;
  const std::string Old = SIPFilterAddress(SIPGetHeader(PInfo.Data, "To: ", true, false), true, false, true);
  SIPReplaceHeaderWithAttributes(PInfo.Data, "To: ", "<" + SIPFormatURI(ReplacedAddress(Struct, Old), false) + ">",
                                 true);
}

bool TSIPGateway::ProcessAuthorization(TSIPInfo& Info, bool& Proxy_, std::string& Header, std::string& Nonce,
                                       std::string& Opaque, std::string& realm_, std::string& qop_,
                                       std::string_view ReplaceRealm) {
  // In a response just 401 and 407 carry a challenge to read. In a request the proxy header is
  // looked for first, then the plain one. Proxy_ and Header can already be set when the result is
  // false.
  if (Info.Response) {
    if (Info.ResponseCode == 401) {
      Header = "WWW-Authenticate: ";
      Proxy_ = false;
    } else if (Info.ResponseCode == 407) {
      Header = "Proxy-Authenticate: ";
      Proxy_ = true;
    } else {
      return false;
    }
  } else {
    Proxy_ = !SIPGetHeader(Info.Data, "Proxy-Authorization: ", true, false).empty();
    Header = Proxy_ ? "Proxy-Authorization: " : "Authorization: ";
  }
  std::string Value = SIPGetHeader(Info.Data, Header, true, false);
  if (Value.empty()) return false;
  Nonce = SIPGetHeaderItem(Value, "nonce", ',');
  Opaque = SIPGetHeaderItem(Value, "opaque", ',');
  realm_ = SIPGetHeaderItem(Value, "realm", ',');
  qop_ = SIPGetHeaderItem(Value, "qop", ',');
  // A non-empty qop is reduced to "auth", the one form answered here. An empty one stays empty,
  // which makes GetAuthorizationData leave out cnonce and nc.
  if (!qop_.empty()) qop_ = "auth";
  if (!ReplaceRealm.empty()) {
    // The outputs were read before this, so realm_ still holds the original realm while the
    // message carries the new one. The replaced text runs to the next comma, or to the end when
    // realm is the last item.
    if (const std::size_t At = Value.find("realm="); At != std::string::npos) {
      const std::size_t End = Value.find(',', At);
      Value.replace(At, End == std::string::npos ? std::string::npos : End - At,
                    "realm=\"" + std::string(ReplaceRealm) + "\"");
      SIPReplaceHeader(Info.Data, Header, Value, true, false);
    }
  }
  return true;
}

std::string TSIPGateway::GetAuthorization(std::string_view URI, std::string_view Command, std::string_view Nonce,
                                          std::string_view Opaque, std::string_view realm_, std::string_view Qop) {
  uint32_t NC = 1;
  {
    // Digest servers can refuse a repeated count as a replay, so nc rises with each use of the
    // same nonce: 1, 2, 3, and back to 1 for a new nonce. REGISTER and forwarded requests share
    // the counter, hence its own mutex.
    std::lock_guard<std::mutex> Guard(FNCLock);
    if (FNCNonce == Nonce) {
      NC = ++FNC;
    } else {
      FNCNonce = std::string(Nonce);
      FNC = NC = 1;
    }
  }
  return GetAuthorizationData(Struct.User, Struct.Pass, URI, Command, Nonce, Opaque, realm_, Qop, NC);
}

std::string TSIPGateway::GetAuthorizationData(std::string_view UserName, std::string_view Password,
                                              std::string_view URI, std::string_view Command,
                                              std::string_view Nonce, std::string_view Opaque,
                                              std::string_view realm_, std::string_view Qop, uint32_t NCount) {
  // Without a nonce there is no challenge to answer, and the value is empty.
  if (Nonce.empty()) return {};
  std::string CNonce, NC;
  if (!Qop.empty()) {
    CNonce = rtl::LowerCase(MD5Unit::StrMD5(SIPGetTag() + SIPGetTag(), true));
    char Buf[16];
    // nc is sent as eight hex digits, so 10 becomes "0000000a". A count of 0, as SimulateInvite
    // passes, is sent as 1.
    std::snprintf(Buf, sizeof Buf, "%08x", NCount == 0 ? 1u : NCount);
    NC = Buf;
  }
  // Password comes before UserName in this call, and a swap would still compile. The hash takes
  // the raw values; escaping is applied just to the header text. CNonce and NC must be the same
  // strings that are sent below, or the provider computes another hash.
  const std::string Response = rtl::LowerCase(
      MD5Unit::DigestMD5(Password, UserName, realm_, Nonce, CNonce, NC, Qop, URI, "MD5", Command, ""));
  std::string Value = "Digest username=\"" + Quoted(UserName) + "\",realm=\"" + Quoted(realm_) + "\",nonce=\"" +
                      Quoted(Nonce) + "\",uri=\"" + Quoted(URI) + "\",response=\"" + Response + "\",opaque=\"" +
                      Quoted(Opaque) + "\",algorithm=MD5";
  // By the digest standard nc and qop stand without quotes, unlike cnonce.
  if (!Qop.empty()) Value += ",cnonce=\"" + CNonce + "\",nc=" + NC + ",qop=" + std::string(Qop);
  return Value;
}

// Sends one REGISTER and returns; the answer is handled in ProcessLocalResponse. Info is the
// response to the previous try, or null when the timer starts one. Lock is recursive because both
// callers already hold it.
void TSIPGateway::ProcessRegister(TSIPInfo* Info) {
  std::lock_guard<std::recursive_mutex> Guard(Lock);
  if (Struct.NoRegister) {
    // Nothing is sent for such a trunk, but Check skips trunks that are not Registered, so the
    // flag has to be set.
    Registered = true;
    return;
  }
  SIPServer::TSIPServer Server;
  // The Call-ID is made once and kept for later REGISTERs, as SIP expects of refreshes; Find also
  // recognises the trunk by it.
  if (RCallID.empty()) {
    RCallID = SIPGetTag() + SIPGetTag() + "@" + Struct.Server;
    ++RCSeq;
  }
  const std::string URI = SIPFormatURI(Struct.User + "@" + Struct.Server, true);
  std::string Packet = "REGISTER " + SIPFormatURI(Struct.Server, false) + " SIP/2.0\r\n\r\n";
  SIPAddHeader(Packet, "From: ", URI + ";tag=" + SIPGetTag(), false);
  SIPAddHeader(Packet, "To: ", URI, false);
  SIPAddHeader(Packet, "Contact: ", SIPFormatURI(FirstElement(Struct.Contact), true), false);
  SIPAddHeader(Packet, "Call-ID: ", RCallID, false);
  SIPAddHeader(Packet, "CSeq: ", std::to_string(RCSeq) + " REGISTER", false);
  // An expiry of 0 asks the provider to remove the registration.
  SIPAddHeader(Packet, "Expires: ", std::to_string(Unregister ? 0 : Struct.Expire), false);
  SIPAddHeader(Packet, "Content-Length: ", "0", false);
  SIPAddHeader(Packet, "User-Agent: ", SIPServer::SIPUserAgent, false);
  if (Info) {
    bool Px = false;
    std::string Header;
    // Proxy is taken over just when a challenge was read, so a plain failure leaves the stored
    // choice of header as it was.
    if (ProcessAuthorization(*Info, Px, Header, nonce, opaque, realm, qop, {})) Proxy = Px;
  }
  // A nonce kept from an earlier challenge is used again, so a refresh can be signed in its first
  // packet. If the provider no longer accepts it, the new challenge brings another one.
  if (!nonce.empty()) {
    const std::string Value = GetAuthorization(SIPFormatURI(Struct.Server, false), "REGISTER", nonce, opaque, realm, qop);
    SIPAddHeader(Packet, Proxy ? "Proxy-Authorization: " : "Authorization: ", Value, false);
  }
  // With an outbound proxy just the destination of the packet changes; the request URI and the
  // digest keep naming Server.
  const std::string Dest = Struct.Proxy.empty() ? Struct.Server : Struct.Proxy;
  // Added last because the branch is computed from the packet built so far.
  SIPAddHeader(Packet,
               "Via: ", "SIP/2.0/UDP " + SIPGetHost(nullptr, Dest, siphtDestination) + ":" + SIPGetPort("") +
                            ";rport;branch=" + SIPGetBranchID(Packet),
               true);
  Server.SendPacket(Packet, Dest, "", true);
  // GetGatewayFromPacket compares later packets with this address, so it must be the one the
  // packet really went to.
  RemoteAddress = Server.Info.DestAddress;
  RemotePort = Server.Info.DestPort;
}

// Doubles the wait with each failed cycle up to the maximum. With a base of 30 and a maximum of
// 300, cycles 1 to 5 give 30, 60, 120, 240 and 300. The loop stops once Delay reaches Max, so the
// 64-bit value cannot overflow.
int32_t TSIPGateway::RetryDelay() const {
  const int32_t Base = std::max(1, SIPGatewayRetryBase.load());
  const int32_t Max = std::max(Base, SIPGatewayRetryMax.load());
  int64_t Delay = Base;
  for (int32_t I = 1; I < FailedCycles && Delay < Max; ++I) Delay *= 2;
  return static_cast<int32_t>(std::min<int64_t>(Delay, Max));
}

void TSIPGateway::EndFailedCycle(rtl::TDateTime Now) {
  // Counted before RetryDelay is asked, so the first failed cycle waits the base delay. A
  // successful registration sets the count back to 0.
  ++FailedCycles;
  LastResponse = 0;
  LastCheck = 0;
  FailedRegister = 0;
  NextAttempt = Now + RetryDelay() * kSecond;
}

void TSIPGateway::ProcessLocalResponse(TSIPInfo& Info) {
  std::lock_guard<std::recursive_mutex> Guard(Lock);
  // An inactive trunk still has to hear the answer to its own sign-off.
  if (!Struct.Active && !Unregister) return;
  uint32_t Number = 0;
  std::string Method;
  // A number below RCSeq belongs to a request already answered, so a repeated response is dropped
  // here.
  if (!ReadCSeq(Info.Data, Number, Method) || Method != "REGISTER" || Number < RCSeq) return;
  const int32_t Status = Info.ResponseCode;
  if (Status == LastResponse) {
    if (++LastCheck >= 2) {
      LastResponse = 0;
      LastCheck = 0;
      FailedRegister = 0;
      ++RCSeq;
      EndFailedCycle(rtl::Now());
      return;
    }
  }
  // Provisional answers (1xx) leave the sequence number in use, as the final answer is still to
  // come.
  if (Status < 200) return;
  ++RCSeq;
  if (Status < 300) {
    TimeStamp = rtl::Now();
    LastResponse = FailedRegister = LastCheck = 0;
    FailedCycles = 0;
    NextAttempt = 0;
    // Reads Unregister before it is cleared: success after a sign-off leaves the trunk
    // unregistered.
    Registered = !Unregister;
    Unregister = false;
    const std::string Seen = SIPFilterAddress(SIPGetHeader(Info.Data, "Contact: ", true, true), true, false, true);
    // When the provider reports a contact that the list does not match, it is added, so that Check
    // and Find recognise requests sent to that address. The list's CS is taken while Lock is held;
    // keep that order elsewhere.
    if (!Seen.empty() && !SIPURIMatch(Seen, Struct.Contact, siprEquals, false)) {
      if (TSIPGateways* Owner = SIPGateways.load()) {
        rtl::TCriticalSectionScope ListGuard(Owner->CS);
        Struct.Contact += ";" + Seen;
      } else {
        Struct.Contact += ";" + Seen;
      }
    }
    return;
  }
  LastResponse = Status;
  // The first failure, say a 401, leads to an immediate second REGISTER that can answer the
  // challenge. A second failure ends the cycle, and NextAttempt holds the timer back.
  if (++FailedRegister >= 2) {
    FailedRegister = 0;
    EndFailedCycle(rtl::Now());
    return;
  }
  ProcessRegister(&Info);
}

void TSIPGateway::Timer() { TimerAt(rtl::Now()); }

void TSIPGateway::TimerAt(rtl::TDateTime Now) {
  std::lock_guard<std::recursive_mutex> Guard(Lock);
  if (!Struct.Active) return;
  const rtl::TDateTime Expiry = TimeStamp + Struct.Expire * kSecond;
  if (Registered) {
    // With an Expire of 3600 nothing is sent until 3480 seconds after the last success. From then
    // on refreshes are tried while the trunk stays usable, and past 3660 seconds Registered is
    // cleared and Check passes it over.
    if (Now < Expiry - 120 * kSecond) return;
    if (Now > Expiry + 60 * kSecond) Registered = false;
  }
  // The wait after a failed cycle holds back refreshes as well as first registrations.
  if (NextAttempt != 0 && Now < NextAttempt) return;
  ProcessRegister(nullptr);
}

void TSIPGateway::SimulateInvite(TSIPCall* Call, std::string_view FNonce, std::string_view FOpaque,
                                 std::string_view FQop, bool ProxyAuth) {
  if (!Call) return;
  std::string Invite = Call->INVITERequest;
  if (Invite.empty()) return;
  {
    // Only a call of an authenticated local user is signed in its name.
    SIPServer::TSIPServer Probe;
    Probe.ParseData(Invite, nullptr, Call);
    if (!SIPGatewayTrustedSender(Probe.Info)) return;
  }
  // The "junk" credentials are placeholders that carry the provider's nonce, opaque and qop.
  // PostProcessRequest finds the header and replaces its value with one signed by the trunk's
  // account.
  SIPAddHeader(Invite, ProxyAuth ? "Proxy-Authorization: " : "Authorization: ",
               GetAuthorizationData("junk", "junk", "junk", "INVITE", FNonce, FOpaque, "", FQop, 0), false);
  uint32_t N = 0;
  std::string Method;
  ReadCSeq(Invite, N, Method);
  std::unique_ptr<TSequenceMapping> Mapping = Call->GetGatewaySequenceMapping(this);
  if (!Mapping) Mapping = std::make_unique<TSequenceMapping>();
  else if (Mapping->Source > static_cast<int32_t>(N))
    return;
  // For an INVITE with CSeq 5 this stores Source 6 and Target 5. A further challenge to the same
  // INVITE finds 6 > 5 above and returns, so it is not replayed endlessly. The mapping must be
  // stored before ProcessData, because MapCSeq changes nothing without one.
  Mapping->Source = static_cast<int32_t>(N) + 1;
  Mapping->Target = static_cast<int32_t>(N);
  Call->SetGatewaySequenceMapping(this, *Mapping);
  SIPServer::TSIPServer Server;
  Server.ProcessData(Invite, nullptr, Call, true);
}

namespace {

/// Rewrites the CSeq number of Data through the call's sequence mapping for
/// Trunk: the request direction or the response direction.
void MapCSeq(std::string& Data, TSIPCall& Call, const TSIPGateway* Trunk, bool Request) {
  std::unique_ptr<TSequenceMapping> Mapping = Call.GetGatewaySequenceMapping(Trunk);
  // A call that was not replayed for this trunk has no mapping and keeps its CSeq; otherwise the
  // number changes and the method stays.
  if (!Mapping) return;
  uint32_t N = 0;
  std::string Method;
  if (!ReadCSeq(Data, N, Method)) return;
  const int32_t Mapped = Request ? Mapping->MapRequestSequence(static_cast<int32_t>(N))
                                 : Mapping->MapResponseSequence(static_cast<int32_t>(N));
  SIPReplaceHeader(Data, "CSeq: ", std::to_string(Mapped) + " " + Method, true, false);
}

}  // namespace

void TSIPGateway::MapRequestSeq(TSIPInfo& PInfo, TSIPCall* Call) {
  if (Struct.SimulateInvite && Call) MapCSeq(PInfo.Data, *Call, this, true);
}

// The counterpart of MapRequestSeq: it translates the number in the provider's response through
// the same mapping.
void TSIPGateway::MapResponseSeq(TSIPInfo& PInfo, TSIPCall* Call) {
  if (Struct.SimulateInvite && Call) MapCSeq(PInfo.Data, *Call, this, false);
}

}  // namespace SIPGatewayUnit
