// The Call Dialer's dialogs: the requests of each state, the answers of
// the user's phone and the NOTIFY that reports the referred call.

#include "voip/SIPTools.h"

#include <cstdlib>

#include "platform/rtl/SysUtils.h"
#include "voip/SIPAuth.h"
#include "voip/SIPGatewayUnit.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"

namespace SIPTools {

using namespace SIPUnit;

namespace {
constexpr int32_t SIPDefaultMaxHop = 20;
}

// Returns the first digit of the status code in a status line: "SIP/2.0 200 OK" gives 2. Text
// without a proper three-digit code gives 0, which ProcessRequest ignores.
int32_t SIPReferStatusClass(std::string_view Body) {
  std::size_t At = 0;
  while (At < Body.size() && (Body[At] == ' ' || Body[At] == '\r' || Body[At] == '\n' || Body[At] == '\t')) ++At;
  // Leading white space has been skipped, so this blank is the one after the version and not an
  // indent.
  const std::size_t Blank = Body.find(' ', At);
  if (Blank == std::string_view::npos) return 0;
  std::size_t Start = Blank;
  while (Start < Body.size() && Body[Start] == ' ') ++Start;
  std::size_t End = Start;
  while (End < Body.size() && Body[End] >= '0' && Body[End] <= '9') ++End;
  if (End - Start != 3) return 0;
  // The code must end at a blank, a line end or the end of the text, so "200x" gives 0.
  if (End < Body.size() && Body[End] != ' ' && Body[End] != '\r' && Body[End] != '\n') return 0;
  return (Body[Start] - '0');
}

// Builds the request that State calls for and puts the following state in Next without changing
// State. An empty result means there is nothing to send. It does change CSeq, the tags, NC and
// InviteBranch, so call it once for each packet really sent, with Lock held.
std::string TSIPReferItem::BuildRequest(bool AllowBye, TSIPReferState& Next, std::string& Branch) {
  std::string Method;
  Next = State;
  switch (State) {
    case srsInviteReq: Method = "INVITE"; Next = srsInviteResp; break;
    case srsAckReq: Method = "ACK"; Next = srsReferReq; break;
    case srsReferReq: Method = "REFER"; Next = srsReferResp; break;
    // Without AllowBye the dialog still moves to srsDone, only without a packet.
    case srsByeReq: Next = srsDone; if (AllowBye) Method = "BYE"; break;
    default: break;
  }
  if (Method.empty()) return {};
  // New requests inside the dialog need a higher number: after an INVITE with 1 the ACK keeps 1,
  // REFER gets 2 and BYE 3. A repeated INVITE is raised in ProcessResponse.
  if (Method == "REFER" || Method == "BYE") ++CSeq;
  if (Method == "INVITE") {
    // A challenged INVITE is sent again with the same From tag (RFC 3261
    // 8.1.3.5), so only the first one makes it.
    if (FromTag.empty()) FromTag = SIPGetTag();
    // The To tag belongs to the answer of an earlier INVITE. Clearing it lets ProcessResponse,
    // which fills only an empty tag, take the one from the new answer.
    ToTag.clear();
  }
  const std::string Port = SIPGetPort("");
  // The blank line is there from the start so that headers can be added to a complete header
  // block; the body is appended only on return.
  std::string P = Method + " " + Target + " SIP/2.0\r\n\r\n";
  std::string Body;
  SIPAddHeader(P, "From: ", FromName + SIPFormatURI(From, true) + ";tag=" + FromTag, false);
  SIPAddHeader(P, "To: ", SIPFormatURI(Target, true) + (Method == "INVITE" ? "" : ";tag=" + ToTag), false);
  SIPAddHeader(P, "Contact: ", SIPFormatURI(From, true), false);
  if (Method == "REFER") SIPAddHeader(P, "Refer-To: ", SIPFormatURI(Number, true), false);
  SIPAddHeader(P, "Call-ID: ", CallID, false);
  // The ACK of an INVITE carries the INVITE's CSeq number.
  SIPAddHeader(P, "CSeq: ", std::to_string(CSeq) + " " + Method, false);
  if (Method == "INVITE") {
    TSIPSDPClass SDP;
    SDP.IP = SIPGetHost(nullptr, Host, siphtSDP);
    // The body is made before its headers because Content-Length needs its final size.
    Body = SDP.Get_();
    SIPAddHeader(P, "Content-Length: ", std::to_string(Body.size()), false);
    SIPAddHeader(P, "Content-Type: ", "application/sdp", false);
  } else {
    SIPAddHeader(P, "Content-Length: ", "0", false);
  }
  SIPAddHeader(P, "User-Agent: ", SIPServer::SIPUserAgent, false);
  SIPAddHeader(P, "Max-Forwards: ", std::to_string(SIPDefaultMaxHop), false);
  if (Method == "REFER") SIPAddHeader(P, "Referred-By: ", SIPFormatURI(From, true), false);
  if (Method == "INVITE" || Method == "REFER") {
    SIPAddHeader(P, "Record-Route: ", "<sip:" + SIPGetHost(nullptr, Target, siphtDestination) + ":" + Port + ";lr>",
                 true);
    // A nonce is known only after a challenge, so the first INVITE carries no credentials. NC is
    // raised before use, so the first request with a new nonce counts as 1.
    if (!Nonce.empty()) {
      ++NC;
      // The digest covers the Request-URI of this very request.
      const std::string Value = SIPGatewayUnit::TSIPGateway::GetAuthorizationData(
          Username, Password, Target, Method, Nonce, Opaque, realm, Qop, static_cast<uint32_t>(NC));
      SIPAddHeader(P, Proxy ? "Proxy-Authorization: " : "Authorization: ", Value, false);
    }
  }
  // A failure answer's ACK belongs to the INVITE transaction; an ACK of a
  // 2xx and every other request start their own.
  if (Method == "ACK" && AckOfFailure && !InviteBranch.empty())
    Branch = InviteBranch;
  else
    Branch = SIPGetBranchID(P);
  // Kept for the ACK of a failure answer, which must repeat this branch to match the INVITE
  // transaction.
  if (Method == "INVITE") InviteBranch = Branch;
  SIPAddHeader(P, "Via: ",
               "SIP/2.0/UDP " + SIPGetHost(nullptr, Host, siphtDestination) + ":" + Port + ";rport;branch=" + Branch,
               true);
  return P + Body;
}

// Sends the request of the current state and moves on. State advances even if the send fails, as
// its result is not looked at. Lock is recursive because ProcessResponse and ProcessRequest call
// this while holding it.
bool TSIPReferItem::ProcessState(bool AllowBye) {
  std::lock_guard<std::recursive_mutex> Guard(Lock);
  TSIPReferState Next = State;
  std::string Branch;
  const std::string Packet = BuildRequest(AllowBye, Next, Branch);
  State = Next;
  if (!Packet.empty()) SendPacket(Packet);
  return true;
}

bool TSIPReferItem::SendPacket(std::string_view Packet) {
  SIPServer::TSIPServer Server;
  Server.Info.ClientSocket = SIPServerSocket.load();
  // Host must not be empty, or SendPacket would treat the request as a response and route it by
  // its Via. The final true skips the SDP proxy.
  return Server.SendPacket(Packet, Host, "", true);
}

bool TSIPReferItem::ProcessResponse(TSIPInfo& Info) {
  std::lock_guard<std::recursive_mutex> Guard(Lock);
  // The first tag seen is kept until the next INVITE clears it; the ACK, REFER and BYE repeat it
  // in their To header.
  if (ToTag.empty()) ToTag = SIPGetHeaderItem(SIPGetHeader(Info.Data, "To: ", true, false), "tag", ';');
  const int32_t Status = Info.ResponseCode;
  // Without a user name and password, a 401 or 407 is handled as an ordinary 4xx further down.
  if (!Username.empty() && !Password.empty() && (Status == 401 || Status == 407)) {
    std::string Challenge = SIPGetHeader(Info.Data, "WWW-Authenticate: ", true, false);
    bool Px = false;
    if (Challenge.empty()) {
      Challenge = SIPGetHeader(Info.Data, "Proxy-Authenticate: ", true, false);
      // The header that carried the challenge, not the status code, decides which authorization
      // header the next request uses.
      Px = true;
    }
    if (!Challenge.empty()) {
      Proxy = Px;
      const std::string NewNonce = SIPGetHeaderItem(Challenge, "nonce", ',');
      // NC counts the uses of one nonce, so a new nonce starts again while a repeated one goes on
      // counting.
      if (NewNonce != Nonce) NC = 0;
      Nonce = NewNonce;
      Opaque = SIPGetHeaderItem(Challenge, "opaque", ',');
      realm = SIPGetHeaderItem(Challenge, "realm", ',');
      Qop = SIPGetHeaderItem(Challenge, "qop", ',');
      if (!Qop.empty()) Qop = "auth";
      // The challenged INVITE is finished by its own ACK first.
      if (State == srsInviteResp) {
        AckOfFailure = true;
        State = srsAckReq;
        TSIPReferState Next;
        std::string Branch;
        // The ACK must be built before CSeq is raised and the INVITE repeated: it needs the old
        // number, and building the INVITE clears ToTag and replaces InviteBranch. Next is dropped
        // because State is set just below.
        const std::string Ack = BuildRequest(false, Next, Branch);
        if (!Ack.empty()) SendPacket(Ack);
        AckOfFailure = false;
      }
      ++CSeq;
      State = srsInviteReq;
      ProcessState(false);
      return true;
    }
  }
  // Integer division: 200 gives 2 and 486 gives 4. A provisional 180 gives 1, matches no branch
  // and leaves the state waiting.
  const int32_t Class = Status / 100;
  if (Class == 2) {
    if (State == srsInviteResp) {
      // An ACK gets no answer, so the REFER follows at once. Both calls are needed, as
      // ProcessState sends one request at a time; afterwards State is srsReferResp.
      State = srsAckReq;
      ProcessState(false);
      Contact = SIPGetHeader(Info.Data, "Contact: ", true, false);
      State = srsReferReq;
      ProcessState(false);
    } else if (State == srsAckResp) {
      State = srsReferReq;
      ProcessState(false);
    } else if (State == srsReferResp) {
      // Nothing is sent yet: the state waits here until a NOTIFY reports how the referred call
      // went, and ProcessRequest then finishes the dialog.
      State = srsByeReq;
    }
  } else if (Class == 4 || Class == 5) {
    // Only the ACK of a refused INVITE reuses the INVITE's branch. The flag is cleared right after
    // the send so that a later ACK gets its own.
    AckOfFailure = State == srsInviteResp;
    State = srsAckReq;
    ProcessState(true);
    AckOfFailure = false;
  }
  return true;
}

void TSIPReferItem::ProcessRequest(TSIPInfo& Info) {
  std::lock_guard<std::recursive_mutex> Guard(Lock);
  {
    SIPServer::TSIPServer Server;
    // The headers are edited in a copy, as the body of Info.Data is still read below.
    std::string Copy = Info.Data;
    SIPRemoveHeader(Copy, "Event: ", true, false);
    SIPRemoveHeader(Copy, "Subscription-State: ", true, false);
    const std::string To = SIPGetHeader(Copy, "To: ", true, false);
    SIPReplaceHeader(Copy, "Contact: ", SIPFormatURI(SIPFilterAddress(To, false, true, true), true), true, false);
    Server.ParseData(Copy, Info.ClientSocket, nullptr);
    Server.Info.RemoteAddress = Info.RemoteAddress;
    Server.Info.RemotePort = Info.RemotePort;
    Server.Response("200 OK", 0, "", false);
  }
  const std::size_t Body = Info.Data.find("\r\n\r\n");
  // The 4 skips the blank line itself. Without one the class is 0 and the state is left alone.
  const int32_t Class = Body == std::string::npos ? 0 : SIPReferStatusClass(std::string_view(Info.Data).substr(Body + 4));
  // In srsByeReq a reported 2xx ends the dialog without a BYE, while 4xx or 5xx sends one.
  // Progress such as 100 does neither.
  if (Class == 2)
    ProcessState(false);
  else if (Class == 4 || Class == 5)
    ProcessState(true);
}

// Items keeps ownership, and the lock is released on return, so the pointer is good only until
// Remove is called for that item.
TSIPReferItem* TSIPReferCalls::Find(std::string_view FCallID) {
  std::lock_guard<std::mutex> Guard(CS);
  for (const auto& Item : Items)
    if (Item->CallID == FCallID) return Item.get();
  return nullptr;
}

// Call-IDs are not checked for duplicates; Find would return the item added first.
void TSIPReferCalls::Add(std::unique_ptr<TSIPReferItem> Item) {
  std::lock_guard<std::mutex> Guard(CS);
  Items.push_back(std::move(Item));
}

// Destroys the item, so Item must not be used after true. Do not call it while the item's Lock is
// held, since the guard would then unlock a destroyed mutex.
bool TSIPReferCalls::Remove(TSIPReferItem* Item) {
  std::lock_guard<std::mutex> Guard(CS);
  for (auto It = Items.begin(); It != Items.end(); ++It)
    if (It->get() == Item) {
      // Erasing invalidates the iterator, so the loop must be left at once.
      Items.erase(It);
      return true;
    }
  return false;
}

}  // namespace SIPTools
