// Outgoing server-to-server links: trusted hosts, the link table, the
// dialback key, the stream reader and the link thread.
#include "messaging/IMUnitLinks.h"

#include <expat.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/DNSQueryUnit.h"
#include "core/DNSUnit.h"
#include "core/MD5.h"
#include "core/PipeUnit.h"
#include "core/SSLUnit.h"
#include "core/SocketsUnit.h"
#include "core/SocketsUnitServer.h"
#include "core/StructureUnit.h"
#include "messaging/XMPPConstUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Ticks.h"
#include "smtp/VosperUnit.h"

#include "messaging/IMUnitRoster.h"

using StructureUnit::MailServer;

namespace IMUnit {

namespace {

// Guards DialbackSecret alone. SetDialbackSecret and GetDialbackSecret hold it just for the copy,
// so a caller works on its own string and never on the shared one.
std::mutex SecretLock;
std::string DialbackSecret;  // guarded by SecretLock

std::string Lower(std::string_view S) { return rtl::LowerCase(std::string(S)); }

/// The bare JID of a text, lower case.
std::string BareLower(std::string_view S) { return Lower(XMPPConstUnit::GetJIDString(S)); }

/// The domain of an address (after the at sign), or the whole text.
std::string DomainOf(std::string_view S) {
  const std::string Bare = XMPPConstUnit::GetJIDString(S);
  const std::size_t At = Bare.find('@');
  return At == std::string::npos ? Bare : Bare.substr(At + 1);
}

// The value is XML-encoded and the name goes in as it is. The leading space lets OpenStream join
// the results straight onto the tag name.
std::string Attr(std::string_view Name, std::string_view Value) {
  return " " + std::string(Name) + "=\"" + XMLUnit::EncodeXMLString(Value) + "\"";
}

constexpr std::string_view StreamsNS = "http://etherx.jabber.org/streams";
constexpr std::string_view DialbackNS = "jabber:server:dialback";
constexpr std::string_view TLSNS = "urn:ietf:params:xml:ns:xmpp-tls";
constexpr std::string_view StanzasNS = "urn:ietf:params:xml:ns:xmpp-stanzas";

}  // namespace

void SetDialbackSecret(std::string_view Secret) {
  std::lock_guard<std::mutex> L(SecretLock);
  DialbackSecret = Secret;
}

std::string GetDialbackSecret() {
  std::lock_guard<std::mutex> L(SecretLock);
  return DialbackSecret;
}

// ---- Trusted hosts -----------------------------------------------------------------

bool ParseTrustedFile(std::string_view DomainStr, std::string& Host, bool& SSL) {
  // The first line whose domain field matches decides. "example.com=mx.example.com;ssl" gives the
  // host mx.example.com with SSL set, while a bare "example.com" gives the domain itself as host
  // without SSL. If no line matches or the file is absent, Host and SSL keep what the caller put
  // there, and GetTrustedHostDetails relies on that for its defaults.
  try {
    const std::string FileName = CommandUnit::ConfigPath + std::string(TrustedHostsFileName);
    if (!FileUnit::FileExistsUTF8(FileName, false)) return false;
    const std::string Text = SystemUnit::LoadFileToString(FileName);
    std::size_t Pos = 0;
    while (Pos < Text.size()) {
      std::size_t End = Text.find('\n', Pos);
      if (End == std::string::npos) End = Text.size();
      const std::string Line = rtl::Trim(Text.substr(Pos, End - Pos));
      Pos = End + 1;
      if (Line.empty()) continue;
      const std::size_t Eq = Line.find('=');
      const std::string DomainField = rtl::Trim(Line.substr(0, Eq));
      const std::string HostField = Eq == std::string::npos ? std::string() : rtl::Trim(Line.substr(Eq + 1));
      if (!CommandUnit::CompareColumnItems(DomainField, DomainStr, false, false)) continue;
      const std::size_t Semi = HostField.find(';');
      Host = rtl::Trim(HostField.substr(0, Semi));
      SSL = Semi != std::string::npos && rtl::LowerCase(rtl::Trim(HostField.substr(Semi + 1))) == "ssl";
      // An empty host part, as in "example.com=;ssl", still allows options. The domain then stands
      // in for the host, and that makes DoConnect look up its SRV records.
      if (Host.empty()) Host = DomainField;
      return true;
    }
  } catch (...) {
  }
  return false;
}

bool IsTrustedHost(std::string_view Node) {
  // With IMUntrustedHosts set the answer is yes before the text is looked at, even for an empty
  // domain. Otherwise a domain must be local or have a line in the trusted hosts file.
  if (MailServer.IMUntrustedHosts) return true;
  const std::string Domain = DomainOf(Node);
  if (Domain.empty()) return false;
  if (DomainUnit::IsLocalDomain(Domain)) return true;
  std::string Host;
  bool SSL = false;
  return ParseTrustedFile(Domain, Host, SSL);
}

bool GetTrustedHostDetails(std::string_view Domain, std::string& Host, bool& SSL) {
  Host = Domain;
  SSL = false;
  if (ParseTrustedFile(Domain, Host, SSL)) return true;
  // With no line in the file, the defaults set above are used, but only if untrusted hosts are
  // allowed. A false result makes DoConnect give up with lrNoTarget.
  return MailServer.IMUntrustedHosts;
}

// ---- SRV targets --------------------------------------------------------------------

std::vector<std::string> GetServerTargets(std::string_view Domain) {
  std::vector<std::string> Result;
  std::string Lines;
  DNSUnit::DNSGetQuery("_xmpp-server._tcp." + std::string(Domain), DNSQueryUnit::DNS_TYPE_SRV, Lines);
  std::vector<DNSUnit::TSRVRecord> Records = DNSUnit::ParseSRVLines(Lines);
  // The fallback to the domain itself applies only when the lookup gave no records at all. If
  // there were records and all of them are dropped below, the result is empty and DoConnect finds
  // no target.
  if (Records.empty()) {
    Result.push_back(std::string(Domain) + ":" + std::to_string(XMPPServerPort));
    return Result;
  }
  std::random_device Device;
  std::mt19937_64 Random((static_cast<uint64_t>(Device()) << 32) ^ Device());
  // Each pass removes at least one record, so the loop ends. The order in which SelectSRVRecord
  // picks them becomes the order in which DoConnect tries the targets.
  while (!Records.empty()) {
    const int I = DNSUnit::SelectSRVRecord(Records, Random());
    if (I < 0) {
      // The lowest priority is the root target alone: not offered there.
      int32_t Lowest = Records.front().Priority;
      for (const auto& R : Records) Lowest = std::min(Lowest, R.Priority);
      Records.erase(std::remove_if(Records.begin(), Records.end(),
                                   [&](const DNSUnit::TSRVRecord& R) { return R.Priority == Lowest; }),
                    Records.end());
      continue;
    }
    const DNSUnit::TSRVRecord R = Records[static_cast<std::size_t>(I)];
    Records.erase(Records.begin() + I);
    if (R.Target.empty() || R.Port <= 0 || R.Port > 65535) continue;
    Result.push_back(R.Target + ":" + std::to_string(R.Port));
  }
  return Result;
}

// ---- Links ----------------------------------------------------------------------------

namespace {

/// The deleter of a link thread held by its node: ends it and waits.
void StopLinkThread(TIMClientThread* Thread) {
  if (!Thread) return;
  // The flag is set before the event, so that a thread woken from its wait in Execute finds
  // Terminated() true and leaves its loop instead of waiting again.
  Thread->Terminate();
  if (Thread->ServerNodeHandle) Thread->ServerNodeHandle->SetEvent();
  Thread->CloseSocket();
  ThreadTools::TSafeThreadDeleter()(Thread);
}

// The key of a link in the table. Distributed links are keyed by their host, so two domains on one
// host with the same sender domain find the same node.
std::string LinkTarget(std::string_view ToNode, bool Distributed, std::string_view ToIP) {
  return Distributed ? BareLower(ToIP) : BareLower(ToNode);
}

}  // namespace

// Gives -1 when no live node has this target and sender domain. Retired nodes are passed over
// because their thread is leaving and would not send what is queued there. The index is good only
// as long as the table is not changed, so AddXMLToTrustedServer holds tlStandard from the lookup
// until it has used the node.
int GetServerNodeIndex(std::string_view ToNode, std::string_view FromNode, bool Distributed, std::string_view ToIP) {
  const std::string Target = LinkTarget(ToNode, Distributed, ToIP);
  const std::string From = BareLower(FromNode);
  for (std::size_t I = 0; I < ServerNodes.size(); ++I) {
    const auto& N = ServerNodes[I];
    if (N && !N->Retired && N->ToNode == Target && N->FromNode == From) return static_cast<int>(I);
  }
  return -1;
}

int AddServerNode(std::string_view ToNode, std::string_view FromNode, bool Distributed, std::string_view ToIP) {
  // AddXMLToTrustedServer already holds tlStandard when it calls this, and the thread's
  // constructor takes it once more below, so the lock must allow the same thread to enter again.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_3224");
  const std::string Target = LinkTarget(ToNode, Distributed, ToIP);
  const std::string From = BareLower(FromNode);
  // A node of a retired link is reused (its thread has ended).
  int Index = -1;
  for (std::size_t I = 0; I < ServerNodes.size() && Index < 0; ++I) {
    const auto& N = ServerNodes[I];
    // A retired node whose thread is still running is left alone: freeing that thread means
    // waiting for it, here with tlStandard held.
    if (!N || (N->Retired && (!N->Thread || N->Thread->Finished()))) Index = static_cast<int>(I);
  }
  auto Node = std::make_shared<TServerNode>();
  Node->FromNode = From;
  Node->ToNode = Target;
  Node->Start = rtl::Now();
  if (Index >= 0) {
    // The node owns its thread and the thread holds a reference to its node. Replacing the table
    // entry alone would free neither of them, so the thread is released explicitly first.
    if (ServerNodes[static_cast<std::size_t>(Index)]) ServerNodes[static_cast<std::size_t>(Index)]->Thread.reset();
    ServerNodes[static_cast<std::size_t>(Index)] = Node;
  } else {
    ServerNodes.push_back(Node);
    Index = static_cast<int>(ServerNodes.size() - 1);
  }
  auto* Thread = new TIMClientThread(BareLower(ToNode), From, Index, Distributed, ToIP, Node);
  // The node owns the thread, with StopLinkThread as deleter, before AfterConstruction is called.
  // Dropping that reference is therefore what stops a link.
  Node->Thread = std::shared_ptr<TIMClientThread>(Thread, StopLinkThread);
  Thread->AfterConstruction();
  return Index;
}

bool AddXMLToTrustedServer(std::string& XML, std::string_view FToEmail, std::string_view FFromDomain,
                           TIMConnection* pConnection) {
  // True means that the XML was queued, not that it was delivered. Only a full queue sends the
  // stanzas back from here; the other refusals just return false and leave the answer to the
  // caller.
  try {
    const std::string To = XMPPConstUnit::GetJIDString(FToEmail);
    if (To.empty()) return false;
    const std::string Domain = DomainOf(To);
    if (!IsTrustedHost(Domain)) {
      CommandUnit::DoLog(CommandUnit::ltIM, "SYSTEM", "Server link to untrusted domain '" + Domain + "' refused",
                         StructureUnit::ltDebug);
      return false;
    }
    std::string Host;
    bool Distributed = false;
    // Result 2 sends the stanza to the host filled in here instead of the domain's own server.
    // Result 3 also removes the sender's roster subscription to that address before refusing.
    // Results other than 0, 2 and 3 refuse without further action.
    switch (VosperUnit::RemoteDistributedDomainUser(To, Host)) {
      case 0: Host.clear(); break;  // an ordinary remote domain
      case 2: Distributed = true; break;
      case 3:
        if (pConnection && pConnection->PUser) RemoveRosterSubscription(*pConnection->PUser, To);
        return false;
      default: return false;
    }
    {
      // Lookup, creation and queueing share one hold of the lock. Two callers thus cannot create
      // two links for one target, and the link thread cannot retire the node between the lookup
      // and the append, since Execute checks the buffer and sets Retired under the same lock.
      CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_3307");
      int Index = GetServerNodeIndex(Domain, FFromDomain, Distributed, Host);
      if (Index < 0) Index = AddServerNode(Domain, FFromDomain, Distributed, Host);
      TServerNode& Node = *ServerNodes[static_cast<std::size_t>(Index)];
      // XML is taken whole or not at all. With a limit of 1000 bytes and 900 queued, 100 more are
      // accepted and 101 are refused.
      if (Node.Buffer.size() + XML.size() <= ServerLinkQueueMaxBytes.load()) {
        // Set only when the queue goes from empty to filled, so it holds the age of the oldest
        // waiting text. Execute measures the maximum waiting time from it.
        if (Node.Buffer.empty()) Node.QueuedSince = rtl::GetTickCount64();
        Node.Buffer += XML;
        if (Node.Event) Node.Event->SetEvent();
        return true;
      }
    }
    // The queue is full: the stanza goes back to its sender (outside the lock).
    CommandUnit::DoLog(CommandUnit::ltIM, "SYSTEM", "Server link queue to '" + Domain + "' full, stanza returned",
                       StructureUnit::ltDebug);
    // Each reply is a pipe call of its own, which must not keep other users of tlStandard waiting.
    BounceStanzas(XML, "resource-constraint", "wait");
    return false;
  } catch (...) {
    return false;
  }
}

// The key depends only on the secret, the two domains and the stream id, so whoever checks it can
// compute it again without having stored it. The order counts: DoDialBack passes the remote domain
// as FTo and its own as FFrom, and swapping them gives another key.
std::string GetDialBackKey(std::string_view FTo, std::string_view FFrom, std::string_view FID) {
  const std::string Source = DomainOf(FFrom);
  std::string Secret;
  StructureUnit::TDomainConfig Domain{};
  // A distributed domain verified by dvtVosper uses its configured password, so servers sharing
  // that password and the dialback secret compute equal keys. Other domains use RandomKeyID
  // instead.
  if (DomainUnit::GetDomain(Source, Domain) && Domain.DomainType == StructureUnit::dtDistributed &&
      Domain.Administrator.VerifyType == StructureUnit::dvtVosper)
    Secret = Domain.VosperPassword.Str();
  else
    Secret = Numbers::DecToHex(RandomKeyID);
  Secret += GetDialbackSecret();
  const std::string Key = rtl::LowerCase(MD5Unit::SHA256Digest(Secret, true));
  const std::string Text = std::string(FTo) + " " + std::string(FFrom) + " " + std::string(FID);
  const std::string Raw = MD5Unit::HMAC_SHA256(Key, Text);
  static const char Hex[] = "0123456789abcdef";
  std::string Result;
  // The digest is written as two lower-case hex digits per byte, so 0xAF becomes "af". The
  // unsigned type matters: a negative char would shift to a negative index into Hex.
  for (unsigned char C : Raw) {
    Result += Hex[C >> 4];
    Result += Hex[C & 15];
  }
  return Result;
}

void StopServerLinks() {
  std::vector<std::shared_ptr<TIMClientThread>> Threads;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMUnit_3225");
    for (auto& N : ServerNodes)
      if (N && N->Thread) {
        // All threads are told to end before the first one is waited for, so they wind down side
        // by side. They are moved out of the nodes because Execute takes tlStandard, and waiting
        // for a thread while holding that lock could block both for good.
        N->Thread->Terminate();
        Threads.push_back(std::move(N->Thread));
      }
    // A node that leaves the table here stays alive as long as its thread does, through the
    // reference the thread holds.
    ServerNodes.clear();
  }
  Threads.clear();  // each stopped and waited for, outside the lock
}

// ---- Bounces -------------------------------------------------------------------------

int BounceStanzas(std::string_view Buffer, std::string_view Condition, std::string_view ErrorType) {
  // The queue holds bare stanzas with no root element, so a made-up stream header is fed first and
  // the ordinary reader can split them. The result counts the replies that the pipe call accepted,
  // not the stanzas found.
  TXMPPStreamReader Reader;
  if (!Reader.Feed("<stream:stream xmlns:stream=\"http://etherx.jabber.org/streams\" xmlns=\"jabber:server\">"))
    return 0;
  // The result is not needed: stanzas completed before an error are still in the reader and get
  // their reply, while an incomplete one at the end is never handed out.
  Reader.Feed(Buffer);
  int Count = 0;
  while (auto Stanza = Reader.NextStanza()) {
    const std::string Type = Stanza->Attribute("type");
    if (Type == "error" || Type == "result") continue;  // never answered with an error
    const std::string From = Stanza->Attribute("from");
    const std::string To = Stanza->Attribute("to");
    if (From.empty()) continue;
    XMLUnit::TXMLObject Reply;
    Reply.XMLTagName = Stanza->XMLTagName;
    // The reply goes back the way the stanza came, so the addresses change places. The id stays
    // the same, which lets the sender match the error to its request.
    Reply.AddAttribute("from", To);
    Reply.AddAttribute("to", From);
    Reply.AddAttribute("type", "error");
    Reply.AddAttribute("id", Stanza->Attribute("id"));
    // The content is copied so that the sender sees what was returned. An error child already
    // present is left out, so that the reply carries just the one added below.
    for (const auto& C : Stanza->Children)
      if (C && C->XMLTagName != "error") Reply.AddChild(std::make_unique<XMLUnit::TXMLObject>(*C));
    XMLUnit::TXMLObject* Error = Reply.AddChild("error");
    Error->AddAttribute("type", ErrorType);
    Error->AddChild(Condition)->AddAttribute("xmlns", StanzasNS);
    std::string Answer;
    if (PipeUnit::PipeSIPData(Answer, "IMSendMessage", From, To, Reply.XML(), {}, 30000)) ++Count;
  }
  return Count;
}

// ---- The stream reader ---------------------------------------------------------------

struct TXMPPStreamReader::TState {
  TXMPPStreamReader* Owner = nullptr;
  XML_Parser Parser = nullptr;
  // 0 before the header and after the stream is closed, 1 between stanzas, 2 or more inside one.
  // With a message and its body open, Depth is 3 and Stack holds two elements.
  int Depth = 0;
  std::unique_ptr<XMLUnit::TXMLObject> Stanza;
  // Path from the stanza down to the innermost open element. The pointers are not owned: they
  // point into the tree held by Stanza.
  std::vector<XMLUnit::TXMLObject*> Stack;
  std::string Text;               // character data not yet put into the tree
  uint64_t Fed = 0;               // bytes fed since the stream began
  uint64_t StanzaStart = 0;       // where the open stanza began
  uint64_t HeaderEnd = 0;

  // Keeps the first reason only. Stopping the parser makes the running XML_Parse report an error,
  // and Feed then leaves FError as set here.
  void Fail(std::string_view Why) {
    if (Owner->FError.empty()) Owner->FError = std::string(Why);
    XML_StopParser(Parser, XML_FALSE);
  }
  // Expat may hand over one text in several pieces, so Chars collects them and this puts them into
  // the tree at the next tag. Text before the first child goes into the element's value, and later
  // text becomes a nameless child to keep its place. For an element with x, a child b and then y,
  // x is the value and y the second child. Blank text after a child is dropped.
  void FlushText() {
    if (Stack.empty() || Text.empty()) {
      Text.clear();
      return;
    }
    XMLUnit::TXMLObject* Cur = Stack.back();
    const bool Blank = Text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (Cur->Children.empty()) {
      // Expat has already resolved the entities, so the text is encoded again for the value.
      Cur->XMLValue += XMLUnit::EncodeXMLString(Text);
    } else if (!Blank) {
      auto Node = std::make_unique<XMLUnit::TXMLObject>();
      Node->SetValue(Text);
      Cur->AddChild(std::move(Node));
    }
    Text.clear();
  }

  static void Start(void* Data, const XML_Char* Name, const XML_Char** Atts) {
    auto* S = static_cast<TState*>(Data);
    if (S->Depth == 0) {
      if (std::string_view(Name) != "stream:stream") {
        S->Fail("not an XMPP stream");
        return;
      }
      S->Owner->FHeader = std::make_unique<XMLUnit::TXMLObject>();
      S->Owner->FHeader->XMLTagName = Name;
      for (int I = 0; Atts[I] && Atts[I + 1]; I += 2) S->Owner->FHeader->AddAttribute(Atts[I], Atts[I + 1]);
      S->Owner->FHasHeader = true;
      S->Depth = 1;
      return;
    }
    // The stream itself counts as depth 1, so a stanza can have 63 elements open at once and the
    // next one fails the stream.
    if (S->Depth >= 64) {
      S->Fail("stanza nested too deep");
      return;
    }
    XMLUnit::TXMLObject* Node = nullptr;
    if (S->Depth == 1) {
      S->Stanza = std::make_unique<XMLUnit::TXMLObject>();
      S->Stanza->XMLTagName = Name;
      S->Stanza->XMLNSTag = std::string_view(Name).find(':') != std::string_view::npos;
      Node = S->Stanza.get();
      S->Stack.clear();
      S->Text.clear();
      // The position of the stanza's opening bracket, counted from the start of the stream like
      // Fed, so that Feed can subtract the two.
      S->StanzaStart = static_cast<uint64_t>(XML_GetCurrentByteIndex(S->Parser));
    } else {
      // Must come before AddChild. Once the child exists, text that stood before it would be filed
      // as text after a child.
      S->FlushText();
      Node = S->Stack.back()->AddChild(Name);
    }
    for (int I = 0; Atts[I] && Atts[I + 1]; I += 2) Node->AddAttribute(Atts[I], Atts[I + 1]);
    S->Stack.push_back(Node);
    ++S->Depth;
  }
  static void End(void* Data, const XML_Char*) {
    auto* S = static_cast<TState*>(Data);
    if (S->Depth == 1) {
      S->Owner->FClosed = true;
      S->Depth = 0;
      return;
    }
    S->FlushText();
    --S->Depth;
    // Expat may still report an end tag after XML_StopParser, so the stack and the stanza are
    // tested before use.
    if (!S->Stack.empty()) S->Stack.pop_back();
    // Back at depth 1 the stanza is complete and its ownership moves to the queue read by
    // NextStanza. Stanza is then null, which Feed takes to mean that no stanza is open.
    if (S->Depth == 1 && S->Stanza) S->Owner->FStanzas.push_back(std::move(S->Stanza));
  }
  static void Chars(void* Data, const XML_Char* Str, int Len) {
    auto* S = static_cast<TState*>(Data);
    if (S->Depth < 2) return;  // white space between stanzas
    S->Text.append(Str, static_cast<std::size_t>(Len));
  }
  // This and the two handlers below fail the whole stream. With no document type there are no
  // declared entities, so a short stanza cannot expand into a long text.
  static void Doctype(void* Data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TState*>(Data)->Fail("document type declarations are not allowed in a stream");
  }
  static void Entity(void* Data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                     const XML_Char*, const XML_Char*) {
    static_cast<TState*>(Data)->Fail("entity declarations are not allowed in a stream");
  }
  static void Processing(void* Data, const XML_Char*, const XML_Char*) {
    static_cast<TState*>(Data)->Fail("processing instructions are not allowed in a stream");
  }

  void Install() {
    XML_SetUserData(Parser, this);
    XML_SetElementHandler(Parser, Start, End);
    XML_SetCharacterDataHandler(Parser, Chars);
    XML_SetStartDoctypeDeclHandler(Parser, Doctype);
    XML_SetEntityDeclHandler(Parser, Entity);
    XML_SetProcessingInstructionHandler(Parser, Processing);
    // A stanza is handled as soon as its last byte is in, not when more
    // data happens to follow.
#ifdef HAVE_XML_SETREPARSEDEFERRALENABLED
    XML_SetReparseDeferralEnabled(Parser, XML_FALSE);
#endif
  }
};

TXMPPStreamReader::TXMPPStreamReader() : FState(std::make_unique<TState>()) {
  FState->Owner = this;
  // A parser made this way does no namespace processing. Names arrive with the prefix the peer
  // wrote, which is why the code compares "stream:stream" or "db:result" literally, and xmlns
  // declarations show up as plain attributes, which is how DoConnect finds xmlns:db.
  FState->Parser = XML_ParserCreate("UTF-8");
  FState->Install();
}

TXMPPStreamReader::~TXMPPStreamReader() {
  if (FState->Parser) XML_ParserFree(FState->Parser);
}

void TXMPPStreamReader::Reset() {
  if (FState->Parser) {
    XML_ParserReset(FState->Parser, "UTF-8");
  } else {
    FState->Parser = XML_ParserCreate("UTF-8");
  }
  // XML_ParserReset clears the handlers and the user data, so they must be set again or the next
  // stream would be parsed without building anything.
  FState->Install();
  FState->Depth = 0;
  FState->Stanza.reset();
  FState->Stack.clear();
  FState->Text.clear();
  FState->Fed = 0;
  FState->StanzaStart = 0;
  FHeader.reset();
  FStanzas.clear();
  FHasHeader = false;
  FClosed = false;
  FError.clear();
}

// An error is final until Reset: later calls return false without parsing. After the closing
// stream tag only white space is accepted. Stanzas completed before an error or the close can
// still be fetched with NextStanza.
bool TXMPPStreamReader::Feed(std::string_view Data) {
  if (!FState->Parser) FError = "no parser";
  if (!FError.empty()) return false;
  if (FClosed) return Data.find_first_not_of(" \t\r\n") == std::string_view::npos;
  // Fed in slices, so that the size limits hold before much is kept.
  constexpr std::size_t Slice = 16384;
  while (!Data.empty() && FError.empty() && !FClosed) {
    const std::string_view Part = Data.substr(0, Slice);
    Data.remove_prefix(Part.size());
    if (XML_Parse(FState->Parser, Part.data(), static_cast<int>(Part.size()), XML_FALSE) == XML_STATUS_ERROR) {
      if (FError.empty())
        FError = std::string(XML_ErrorString(XML_GetErrorCode(FState->Parser))) + " at byte " +
                 std::to_string(XML_GetCurrentByteIndex(FState->Parser));
      return false;
    }
    FState->Fed += Part.size();
    if (!FHasHeader && FState->Fed > XMPPStanzaMaxBytes) FError = "stream header too long";
    // Checked after each slice and only while a stanza is open, so an unfinished stanza can pass
    // the limit by at most one slice of 16384 bytes before the stream fails.
    if (FState->Stanza && FState->Fed - FState->StanzaStart > XMPPStanzaMaxBytes) FError = "stanza too long";
  }
  return FError.empty();
}

std::unique_ptr<XMLUnit::TXMLObject> TXMPPStreamReader::NextStanza() {
  if (FStanzas.empty()) return nullptr;
  auto S = std::move(FStanzas.front());
  FStanzas.pop_front();
  return S;
}

// ---- The link thread -------------------------------------------------------------

TIMClientThread::TIMClientThread(std::string_view FToDomain, std::string_view FFromDomain, int FNodeIndex,
                                 bool FDistributed, std::string_view FToIP, std::shared_ptr<TServerNode> Node)
    : TSafeThread(false), FNode(std::move(Node)) {
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMServer_844");
    const int32_t Count = ++CommandUnit::IMClientCounter;
    if (TIMStatistics* S = IMStatistics.load()) {
      int32_t Peak = S->ClientPeak.load();
      // When another thread changes the peak in between, the failed exchange loads the new value
      // into Peak. The loop ends once this count is stored or a peak at least as high is found.
      while (Count > Peak && !S->ClientPeak.compare_exchange_weak(Peak, Count)) {
      }
      ++S->ServerConns;
    }
  }
  ToDomain = FToDomain;
  FromDomain = FFromDomain;
  NodeIndex = FNodeIndex;
  Distributed = FDistributed;
  ToIP = FToIP;
  // A plain pointer to the node's event. It stays valid because FNode keeps the node alive for as
  // long as this thread object exists.
  ServerNodeHandle = FNode ? FNode->Event.get() : nullptr;
  FSocket = std::make_unique<SocketsUnit::TCustomWinSocket>();
  if (MailServer.IMBW > 0) FSocket->SetBandWidth(MailServer.IMBW);
}

// The client counter falls when the object is destroyed, not when Execute returns. A retired link
// thus still counts until its thread object is released, for example when AddServerNode reuses the
// slot.
TIMClientThread::~TIMClientThread() {
  FSocket.reset();
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMServer_845");
  --CommandUnit::IMClientCounter;
}

// Used by StopLinkThread from another thread. Unlike SocketClose it leaves the link's own flags
// alone and writes no log.
void TIMClientThread::CloseSocket() {
  if (FSocket) FSocket->Close();
}

int TIMClientThread::ReadTimeout() const {
  return MailServer.XMPPTimeout > 0 ? MailServer.XMPPTimeout : DefaultXMPPTimeout;
}

void TIMClientThread::Log(std::string_view Source, std::string_view Text) {
  CommandUnit::DoLog(ThreadID(), CommandUnit::ltIM, Source, Text, StructureUnit::ltDebug, 0);
}

// Clearing FVerified is what makes Execute connect again when there is something to send. The
// reader is not reset, so stanzas that arrived before the close can still be taken from it.
void TIMClientThread::SocketClose() {
  if (FSocket && FSocket->Connected()) {
    FSocket->Close();
    Log(FRemoteAddr, "Client session Disconnected");
  }
  FVerified = false;
  FSecure = false;
}

bool TIMClientThread::SendBuffer(std::string_view Text) {
  if (!FSocket || !FSocket->Connected()) return false;
  if (!SocketsUnit::SendBuffer(FSocket.get(), Text.data(), static_cast<int32_t>(Text.size()), 65536)) {
    SocketClose();
    return false;
  }
  if (TIMStatistics* S = IMStatistics.load()) S->ClientOut += static_cast<int64_t>(Text.size());
  return true;
}

// Waits up to TimeOut for the first data, then takes what is already there without waiting. A
// false result can mean a timeout as well as a closed link, so callers that need to know also look
// at Connected(). With a TimeOut of 0, finding nothing counts as success.
bool TIMClientThread::ReadSome(int TimeOut) {
  if (!FSocket || !FSocket->Connected()) return false;
  char Buf[2048];
  bool First = true;
  while (!Terminated() && FSocket->Connected()) {
    if (!FSocket->WaitForData(First ? TimeOut : 0)) return !First || TimeOut == 0;
    First = false;
    const int N = FSocket->ReadData(Buf, sizeof Buf);
    if (N <= 0) {
      SocketClose();
      return false;
    }
    if (!FReader.Feed(std::string_view(Buf, static_cast<std::size_t>(N)))) {
      Log(FRemoteAddr, "Client session stream error: " + FReader.Error());
      SocketClose();
      return false;
    }
    if (FReader.Closed()) {
      SocketClose();
      return false;
    }
    // A read that does not fill the buffer is taken as the end of the waiting data. If 5000 bytes
    // wait and the buffer is filled each time, the reads give 2048, 2048 and 904, and the third
    // one returns.
    if (N < static_cast<int>(sizeof Buf)) return true;
  }
  return false;
}

// Returns the first stanza with the wanted tag. Others that come before it are logged and dropped,
// and a stream error ends the wait with null.
std::unique_ptr<XMLUnit::TXMLObject> TIMClientThread::GetData(int TimeOut, std::string_view Tag) {
  const uint64_t Start = rtl::GetTickCount64();
  while (!Terminated()) {
    while (auto S = FReader.NextStanza()) {
      Log(FRemoteAddr, "Client session <<< " + rtl::Trim(S->XML()));
      if (S->XMLTagName == Tag) return S;
      if (S->XMLTagName == "stream:error") return nullptr;
    }
    // TimeOut covers the whole wait, not each read: with 30000 allowed and 12000 spent, the next
    // read gets 18000. A peer sending unrelated stanzas therefore cannot prolong it.
    const uint64_t Spent = rtl::GetTickCount64() - Start;
    if (Spent >= static_cast<uint64_t>(TimeOut)) return nullptr;
    if (!ReadSome(static_cast<int>(static_cast<uint64_t>(TimeOut) - Spent)) && !FSocket->Connected()) {
      // The answer may have come in the same read as the close, so the reader is emptied once more
      // before giving up.
      while (auto S = FReader.NextStanza())
        if (S->XMLTagName == Tag) return S;
      return nullptr;
    }
  }
  return nullptr;
}

bool TIMClientThread::TryToConnect(std::string_view Target, uint16_t DefaultPort) {
  std::string Addr, Host;
  uint16_t Port = DefaultPort;
  SocketsUnit::GetAddressPortInfo(Target, DefaultPort, Addr, Host, Port);
  // Set before the attempt, because DoConnect names it in the log when the connection fails.
  FHostName = Host.empty() ? Addr : Host;
  Log("SYSTEM", rtl::Format("Client session Connecting to '%s'", {FHostName + ":" + std::to_string(Port)}));
  FSocket->SetTimeout(ReadTimeout());
  if (FSocket->WinsockOpen(Host, Addr, Port) != 0) return false;
  FRemoteAddr = FSocket->GetRemoteAddress();
  return true;
}

bool TIMClientThread::StartTLS() {
  SSLUnit::nxt_SSL_CTX* ctx = IMClientSSLContext.load();
  if (!ctx) return false;
  std::string Trace;
  // The peer's certificate must be valid for the remote domain.
  if (FSocket->ConnectSSL(ctx, &Trace, ToDomain, static_cast<uint32_t>(ReadTimeout())) <= 0) return false;
  if (!FSocket->SSL()) return false;
  SSLUnit::nxt_X509* Cert =
      SSLUnit::nxf_SSL_get_peer_certificate ? SSLUnit::nxf_SSL_get_peer_certificate(FSocket->SSL()) : nullptr;
  // The verify result of OpenSSL is also 0 when the peer sent no certificate at all, so having one
  // is checked separately. The call adds a reference, which is released below.
  if (!Cert) return false;
  if (SSLUnit::nxf_X509_free) SSLUnit::nxf_X509_free(Cert);
  // If the verify function is not available, the link counts as not secure and the handshake as
  // failed.
  FSecure = SSLUnit::nxf_SSL_get_verify_result && SSLUnit::nxf_SSL_get_verify_result(FSocket->SSL()) == 0;
  return FSecure;
}

TLinkResult TIMClientThread::OpenStream(bool AfterTLS, bool& OfferedTLS, bool& TLSRequired) {
  OfferedTLS = TLSRequired = false;
  // Each stream is a new XML document, also the one after TLS. This also discards what was read in
  // plain text before the handshake, so it cannot be taken for part of the secured stream.
  FReader.Reset();
  const std::string Header = "<stream:stream" + Attr("xmlns", "jabber:server") + Attr("from", FromDomain) +
                             Attr("to", ToDomain) + Attr("xmlns:stream", StreamsNS) +
                             Attr("xmlns:db", DialbackNS) + Attr("version", "1.0") + ">";
  if (!AfterTLS) Log("SYSTEM", "Client session Connected");
  if (!SendBuffer(Header)) return lrStreamFailed;
  Log(FRemoteAddr, "Client session >>> " + Header);
  const uint64_t Start = rtl::GetTickCount64();
  while (!FReader.HasHeader()) {
    const uint64_t Spent = rtl::GetTickCount64() - Start;
    if (Terminated() || Spent >= static_cast<uint64_t>(ReadTimeout())) return lrStreamFailed;
    // The header can arrive together with a close or an error, so a failed read counts as a
    // failure only if the header is still missing.
    if (!ReadSome(static_cast<int>(ReadTimeout() - static_cast<int>(Spent))) && !FReader.HasHeader())
      return lrStreamFailed;
  }
  Log(FRemoteAddr, "Client session <<< " + FReader.Header().XML());
  // Only a version 1.0 peer is expected to send features. Waiting for them from an older server
  // would use up the whole timeout and fail the link.
  if (FReader.Header().Attribute("version") == "1.0") {
    auto Features = GetData(ReadTimeout(), "stream:features");
    if (!Features) return lrStreamFailed;
    if (XMLUnit::TXMLObject* TLS = Features->Child("starttls")) {
      OfferedTLS = true;
      TLSRequired = TLS->Child("required") != nullptr;
    }
  }
  return lrConnected;
}

TLinkResult TIMClientThread::DoDialBack() {
  // The id is the one the peer gave in its latest stream header, so OpenStream must have succeeded
  // before. After TLS that is the id of the second stream.
  const std::string ID = FReader.Header().Attribute("id");
  const std::string Key = GetDialBackKey(ToDomain, FromDomain, ID);
  XMLUnit::TXMLObject Result;
  Result.XMLTagName = "db:result";
  Result.XMLNSTag = true;
  Result.AddAttribute("from", FromDomain);
  Result.AddAttribute("to", ToDomain);
  Result.SetValue(Key);
  const std::string Text = Result.XML();
  if (!SendBuffer(Text)) return lrStreamFailed;
  // The key is not written to the log.
  Log(FRemoteAddr, "Client session >>> <db:result from=\"" + FromDomain + "\" to=\"" + ToDomain + "\">...</db:result>");
  auto Answer = GetData(ReadTimeout(), "db:result");
  if (!Answer) return lrDialbackRefused;
  const std::string From = Answer->Attribute("from");
  if (Answer->Attribute("type") != "valid" || (!From.empty() && Lower(From) != ToDomain)) return lrDialbackRefused;
  return lrConnected;
}

TLinkResult TIMClientThread::DoConnect() {
  // Starts from a closed socket with FVerified false. The flag is set again only at the very end,
  // after dialback, so no queued stanza goes out on a half-made link.
  SocketClose();
  std::vector<std::string> Targets;
  FSSLAtStart = false;
  if (Distributed) {
    Targets.push_back(ToIP);
  } else {
    std::string Host;
    bool SSL = false;
    if (!GetTrustedHostDetails(ToDomain, Host, SSL)) return lrNoTarget;
    FSSLAtStart = SSL;
    // A host equal to the domain means that no other server was named, so its SRV records are
    // looked up. A different host is used directly.
    if (Lower(Host) == ToDomain)
      Targets = GetServerTargets(ToDomain);
    else
      Targets.push_back(Host);
  }
  bool Connected = false;
  // The first target that accepts a connection is kept. A later failure in TLS, the stream or
  // dialback ends this attempt and does not move on to the next target.
  for (const std::string& T : Targets) {
    if (Terminated()) return lrNoTarget;
    if (TryToConnect(T, XMPPServerPort)) {
      Connected = true;
      break;
    }
    Log("SYSTEM", rtl::Format("Client session Could not connect to '%s'", {FHostName}));
  }
  if (!Connected) return lrNoTarget;
  if (FSSLAtStart && !StartTLS()) {
    Log(FRemoteAddr, "Client session TLS negotiation or certificate check failed");
    SocketClose();
    return lrTLSFailed;
  }
  bool Offered = false, Required = false;
  TLinkResult R = OpenStream(false, Offered, Required);
  if (R != lrConnected) {
    SocketClose();
    return R;
  }
  // An offer alone is taken up only if UseTLSSSL is on, while a peer that requires TLS gets it
  // either way. A link that began with TLS does not negotiate it again.
  const bool WantTLS = Offered && !FSSLAtStart && (MailServer.Config.Delivery.UseTLSSSL || Required);
  if (WantTLS) {
    // Without a TLS context an optional offer is passed over and the link goes on in plain text;
    // only a peer that requires TLS makes this a failure.
    if (!IMClientSSLContext.load()) {
      if (Required) {
        Log(FRemoteAddr, "Client session the peer requires TLS and no TLS context is set");
        SocketClose();
        return lrTLSFailed;
      }
    } else {
      XMLUnit::TXMLObject StartTLSTag;
      StartTLSTag.XMLTagName = "starttls";
      StartTLSTag.AddAttribute("xmlns", TLSNS);
      const std::string Text = StartTLSTag.XML();
      if (!SendBuffer(Text)) return lrStreamFailed;
      Log(FRemoteAddr, "Client session >>> " + Text);
      auto Proceed = GetData(ReadTimeout(), "proceed");
      // No plain-text retry after a failed handshake.
      if (!Proceed || !StartTLS()) {
        Log(FRemoteAddr, "Client session TLS negotiation or certificate check failed");
        SocketClose();
        return lrTLSFailed;
      }
      // After the handshake the stream starts anew, and the header and id used for dialback below
      // are those of this second stream.
      R = OpenStream(true, Offered, Required);
      if (R != lrConnected) {
        SocketClose();
        return R;
      }
    }
  }
  if (FReader.Header().Attribute("xmlns:db") != DialbackNS) {
    Log(FRemoteAddr, "Client session the peer offers no dialback");
    SocketClose();
    return lrNoDialback;
  }
  R = DoDialBack();
  if (R != lrConnected) {
    Log(FRemoteAddr, "Client session dialback not accepted");
    SocketClose();
    return R;
  }
  FVerified = true;
  return lrConnected;
}

void TIMClientThread::SendData(uint64_t QueuedSince) {
  std::string Buf;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMServer_1199");
    // The text is taken out under the lock and sent without it, so senders can go on queueing
    // during a slow transfer.
    Buf.swap(FNode->Buffer);
    FNode->QueuedSince = 0;
  }
  if (Buf.empty()) return;
  bool Sent = SendBuffer(Buf);
  if (!Sent) {  // the peer went away: once more on a new link
    FLastResult = DoConnect();
    // The whole text is sent again from its first byte, since a new stream cannot continue a
    // stanza cut off on the old one.
    Sent = FVerified && SendBuffer(Buf);
  }
  if (Sent) {
    Log(FRemoteAddr, "Client session >>> " + rtl::Trim(Buf));
    return;
  }
  // Not sent: back in front of what was queued since, for the next attempt.
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMServer_1199");
  // Inserting in front keeps the stanzas in order. The old time is restored too, so a failed
  // attempt does not restart the maximum waiting time. The size limit is not applied here, so the
  // queue may exceed it for a while, and AddXMLToTrustedServer then refuses more.
  FNode->Buffer.insert(0, Buf);
  FNode->QueuedSince = QueuedSince ? QueuedSince : rtl::GetTickCount64();
}

void TIMClientThread::Execute() {
  try {
    uint64_t LastUse = rtl::GetTickCount64();
    uint64_t NextTry = 0;
    while (!Terminated() && !SocketsUnit::ShuttingDown.load()) {
      bool HasData = false;
      uint64_t QueuedSince = 0;
      {
        CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMServer_1199");
        HasData = FNode && !FNode->Buffer.empty();
        QueuedSince = FNode ? FNode->QueuedSince : 0;
      }
      const uint64_t Now = rtl::GetTickCount64();
      int Wait = ServerLinkKeepAliveMs.load();
      // With stanzas waiting and no link, the thread sleeps only until the next attempt is due,
      // capped by the keep-alive time. If the attempt is 5000 ms away and the keep-alive 60000 ms,
      // it waits 5000; if the attempt is due, it does not wait.
      if (HasData && !FVerified) Wait = NextTry > Now ? static_cast<int>(std::min<uint64_t>(NextTry - Now, Wait)) : 0;
      const bool Signalled =
          ServerNodeHandle && ServerNodeHandle->WaitFor(Wait) == SocketsUnit::wrSignaled;
      // The reset must come before the queue is read again. A stanza queued before the reset is
      // then seen below, and one queued after it leaves the event set for the next round. The
      // other way round, a signal could be lost and its stanza left waiting.
      if (ServerNodeHandle) ServerNodeHandle->ResetEvent();
      if (Terminated() || SocketsUnit::ShuttingDown.load()) break;
      {
        CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMServer_1199");
        HasData = FNode && !FNode->Buffer.empty();
        QueuedSince = FNode ? FNode->QueuedSince : 0;
      }
      // What the peer sent on an open link is read and dropped.
      if (FVerified) {
        // This also notices that the peer has closed the link. FVerified is then false and a new
        // link is made below before anything is sent.
        ReadSome(0);
        while (FReader.NextStanza()) {
        }
      }
      if (HasData) {
        LastUse = rtl::GetTickCount64();
        // The time is checked again because a newly queued stanza also wakes the thread, and that
        // must not bring the next attempt forward.
        if (!FVerified && rtl::GetTickCount64() >= NextTry) {
          const TLinkResult R = DoConnect();
          FLastResult = R;
          if (R != lrConnected) NextTry = rtl::GetTickCount64() + static_cast<uint64_t>(ServerLinkRetryMs.load());
        }
        if (FVerified) {
          SendData(QueuedSince);
        } else if (QueuedSince &&
                   rtl::GetTickCount64() - QueuedSince >= static_cast<uint64_t>(ServerLinkQueueMaxAgeMs.load())) {
          std::string Buf;
          {
            CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMServer_1199");
            Buf.swap(FNode->Buffer);
            FNode->QueuedSince = 0;
          }
          Log("SYSTEM", "Client session stanzas for '" + ToDomain + "' waited too long and are returned");
          BounceStanzas(Buf, "remote-server-timeout", "wait");
        }
      } else if (!Signalled) {
        if (FVerified && !SendBuffer(" ")) SocketClose();  // whitespace keep-alive
        if (rtl::GetTickCount64() - LastUse >= static_cast<uint64_t>(ServerLinkIdleMs.load())) {
          CommandUnit::TThreadLockGuard Lock(CommandUnit::tlStandard, "IMServer_1200");
          // The queue is checked again under the lock, as a stanza may have come in since the last
          // look. Once Retired is set, GetServerNodeIndex skips this node and the next stanza gets
          // a new link.
          if (FNode && FNode->Buffer.empty()) {
            FNode->Retired = true;
            break;
          }
        }
      }
    }
  } catch (...) {
  }
  // Closing has its own try block, so that an exception here does not leave the thread function
  // either.
  try {
    SocketClose();
  } catch (...) {
  }
}

}  // namespace IMUnit
