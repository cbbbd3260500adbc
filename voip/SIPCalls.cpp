/*
 * Keeps the table of SIP calls, keyed by lower-cased Call-ID, and moves each call through its
 * states as packets arrive. ProcessCall is the entry: an INVITE creates the call through SetCall,
 * a 2xx to it marks the call answered through StatusChange, and BYE, CANCEL or a failure goes to
 * FinishCall, with responses to forked calls passing ForkStep first. The lock CS guards the calls
 * and the count of finished ones, and it is entered again by nested calls on the same thread.
 * Sending and log writing are queued in a TOutbox and run after the lock is released. Finished
 * calls stay in the table until Purge finds them logged and old enough.
 */
#include "voip/SIPCalls.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "Components/Lib/MimeUnit.h"
#include "accounts/DomainUnit.h"
#include "core/SocketsUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "voip/SIPServer.h"
#include "voip/SIPUnit.h"
#include "voip/SIPRTPProxy.h"

namespace SIPUnit {

/// Work produced under the table lock that must run after it is released:
/// messages to send and call-log lines to write. The outermost entry of the
/// table on a thread owns the list and runs it when it leaves (after its
/// lock scope has closed).
struct TSIPCallsObject::TDeferred {
  // Run in the order added; each item must own copies of what it needs, because the call it came
  // from may be gone by then.
  std::vector<std::function<void()>> Work;
};

namespace {

// Null while no table entry is active on this thread; TOutbox::Add then runs the work at once
// instead of queuing it.
thread_local TSIPCallsObject::TDeferred* CurrentDeferred = nullptr;

}  // namespace

namespace {

// Must be declared before the lock scope it serves: locals are destroyed in reverse order, so the
// lock is then released before the destructor runs the work. A nested outbox finds the pointer
// already set, owns nothing and leaves its work to the outermost one.
class TOutbox {
 public:
  TOutbox() {
    if (!CurrentDeferred) {
      CurrentDeferred = &FOwn;
      FOwner = true;
    }
  }
  ~TOutbox() {
    if (!FOwner) return;
    // Cleared before the loop: if it still pointed here, work added by a running item would grow
    // the vector being iterated and invalidate the loop's iterators.
    CurrentDeferred = nullptr;
    // Work may itself enter the table (a send whose response is handled at
    // once); each such entry has its own list.
    for (auto& Item : FOwn.Work) {
      // An exception leaving a destructor would end the process; caught per item, it also leaves
      // the remaining items to run.
      try {
        Item();
      } catch (...) {
      }
    }
  }
  TOutbox(const TOutbox&) = delete;
  TOutbox& operator=(const TOutbox&) = delete;
  static void Add(std::function<void()> Item) {
    if (CurrentDeferred)
      CurrentDeferred->Work.push_back(std::move(Item));
    else
      Item();
  }

 private:
  TSIPCallsObject::TDeferred FOwn;
  bool FOwner = false;
};

// Index counts from 0 and runs of blanks or tabs count as one separator: for "SIP/2.0 200 OK",
// index 1 gives "200". Empty when the line has fewer words.
std::string CallWord(std::string_view Line, int Index) {
  std::size_t At = 0;
  for (int I = 0;; ++I) {
    while (At < Line.size() && (Line[At] == ' ' || Line[At] == '\t')) ++At;
    if (At >= Line.size()) return {};
    std::size_t End = Line.find_first_of(" \t", At);
    if (End == std::string_view::npos) End = Line.size();
    if (I == Index) return std::string(Line.substr(At, End - At));
    At = End;
  }
}

// Returns a view into Data, valid only as long as Data is.
std::string_view CallStartLine(std::string_view Data) {
  std::size_t End = Data.find('\n');
  if (End == std::string_view::npos) End = Data.size();
  std::string_view Line = Data.substr(0, End);
  if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
  return Line;
}

// Every access to FCalls by key goes through this, so Call-IDs that differ only in case name the
// same call.
std::string CallKey(std::string_view CallID) { return rtl::LowerCase(CallID); }

/// The display name of a From or To value: the text before "<", cut before
/// ";", enclosing quotes removed, backslash escapes undone.
std::string DisplayName(std::string_view Value) {
  const std::size_t Open = Value.find('<');
  if (Open == std::string_view::npos) return {};
  std::string_view Name = Value.substr(0, Open);
  if (const std::size_t Semi = Name.find(';'); Semi != std::string_view::npos) Name = Name.substr(0, Semi);
  std::string S = rtl::Trim(Name);
  if (S.size() >= 2 && S.front() == '"' && S.back() == '"') S = S.substr(1, S.size() - 2);
  std::string Out;
  for (std::size_t I = 0; I < S.size(); ++I) {
    // A doubled backslash gives one. A single one is dropped and the character after it is copied
    // by the next turn, so a\"b becomes a"b.
    if (S[I] == '\\') {
      if (I + 1 < S.size() && S[I + 1] == '\\') {
        Out += '\\';
        ++I;
      }
      continue;
    }
    Out += S[I];
  }
  return Out;
}

/// user@host of a URI: the text between the scheme's ":" and the next ":"
/// or ";".
std::string URIUserHost(std::string_view URI) {
  // For example "sip:100@pbx:5060;lr" gives "100@pbx": the first colon ends the scheme and the
  // second ends the host. A ">" ends it too.
  std::size_t At = URI.find(':');
  std::string_view Rest = At == std::string_view::npos ? URI : URI.substr(At + 1);
  const std::size_t End = Rest.find_first_of(":;>");
  return std::string(End == std::string_view::npos ? Rest : Rest.substr(0, End));
}

/// The address inside the angle brackets of a Contact value (all of it
/// without brackets).
std::string InsideBrackets(std::string_view Value) {
  const std::size_t Open = Value.find('<');
  if (Open != std::string_view::npos) {
    const std::size_t Close = Value.find('>', Open);
    if (Close != std::string_view::npos) return std::string(Value.substr(Open + 1, Close - Open - 1));
  }
  return rtl::Trim(Value);
}

std::string DomainOf(std::string_view Address) {
  const std::size_t At = Address.rfind('@');
  return At == std::string_view::npos ? std::string() : std::string(Address.substr(At + 1));
}

// Lower-cased so that FindMemberCall can compare members and targets by plain equality.
std::string LocalPart(std::string_view Contact) {
  std::string S = SIPFilterAddress(Contact, true, false, true);
  const std::size_t At = S.find('@');
  return rtl::LowerCase(At == std::string::npos ? S : S.substr(0, At));
}

// A missing or non-numeric CSeq gives 0, which the std::max in ProcessCall ignores. "102 INVITE"
// gives 102.
uint32_t CSeqNumber(std::string_view Packet) {
  const std::string CSeq = SIPGetHeader(Packet, "CSeq: ", true, false);
  return static_cast<uint32_t>(rtl::StrToIntDef(CallWord(CSeq, 0), 0));
}

/// A TSIPInfo holding what `IsCaller` reads of a packet without a server.
TSIPInfo InfoOf(std::string_view Packet, SIPServer::TSIPServer* SIP) {
  // The server's own Info is reused only when it describes this very packet; otherwise just the
  // source fields are taken over and Contact is read from the packet.
  if (SIP && SIP->Info.Data == Packet) return SIP->Info;
  TSIPInfo Info;
  Info.Data = Packet;
  Info.Contact = SIPGetHeader(Packet, "Contact: ", true, false);
  if (SIP) {
    Info.RemoteAddress = SIP->Info.RemoteAddress;
    Info.RemotePort = SIP->Info.RemotePort;
    Info.Transport = SIP->Info.Transport;
  }
  return Info;
}

/// The route towards a side: scheme, address:port, ";lr" and transport.
std::string RouteOf(const TSIPInfo& Info, std::string_view IPPort) {
  return (Info.SIP.empty() ? std::string("sip:") : Info.SIP) + std::string(IPPort) + ";lr;transport=" + Info.Transport;
}

/// The registered contact whose source address and port are IP and Port:
/// its address (user@host) and the address of its location; empty when none.
struct TRegistered {
  std::string Address, Owner;
};
// A template so that the "if constexpr" below can discard the branch that the service type does
// not support; in a plain function both branches would have to compile.
template <class TService>
TRegistered RegisteredContactOf(TService& Service, std::string_view IP, uint16_t Port) {
  TRegistered R;
  // The location is read under the service's lock and the result holds copies, so no pointer into
  // the service leaves this function.
  rtl::TCriticalSectionScope G(Service.CS);
  if constexpr (requires { Service.FindIPPortURI(IP, 0, nullptr, nullptr); }) {
    int32_t Index = -1;
    if (auto* Location = Service.FindIPPortURI(IP, Port, nullptr, &Index);
        Location && Index >= 0 && static_cast<std::size_t>(Index) < Location->Contacts.size()) {
      R.Owner = Location->Email;
      R.Address = MimeUnit::ValidateEmail(Location->Contacts[static_cast<std::size_t>(Index)].Contact, true);
    }
  } else {
    // A location service without source look-up: the owner alone.
    for (const auto& Location : Service.Locations)
      for (const auto& C : Location->Contacts)
        if (C.IP == IP && C.Port == Port) {
          // Address stays empty on this path, so ForkStep falls back to matching by the Contact
          // header.
          R.Owner = Location->Email;
          return R;
        }
  }
  return R;
}
TRegistered RegisteredContact(std::string_view IP, uint16_t Port) {
  TSIPLocationService* Service = SIPLocationService.load();
  if (!Service || IP.empty()) return {};
  return RegisteredContactOf(*Service, IP, Port);
}
std::string SIPRegisteredContactAddress(std::string_view IP, uint16_t Port) {
  return RegisteredContact(IP, Port).Address;
}
std::string SIPRegisteredContactOwner(std::string_view IP, uint16_t Port) { return RegisteredContact(IP, Port).Owner; }

// Numbers calls by creation, so FindMemberCall can pick the oldest whatever order the table
// iterates in.
std::atomic<uint64_t> CallOrder{0};

}  // namespace

// Lets member functions defined elsewhere, such as LogCall, queue work without seeing TOutbox.
void TSIPCallsObject::DeferWork(std::function<void()> Work) { TOutbox::Add(std::move(Work)); }

int32_t FindArrayItem(const std::vector<std::string>& Items, std::string_view Item) {
  for (std::size_t I = 0; I < Items.size(); ++I)
    if (Items[I] == Item) return static_cast<int32_t>(I);
  return -1;
}

// With an interval of zero or less no thread starts, and finished calls leave the table only when
// Purge is called from outside.
TSIPCallsObject::TSIPCallsObject(int32_t PurgeIntervalMS) {
  if (PurgeIntervalMS > 0) FPurge = std::thread([this, PurgeIntervalMS] { PurgeLoop(PurgeIntervalMS); });
}

TSIPCallsObject::~TSIPCallsObject() {
  {
    // Set under the lock so that PurgeLoop cannot check FStop, miss the signal and then sleep a
    // whole interval. The join afterwards keeps the thread from touching members that are being
    // destroyed.
    std::lock_guard<std::mutex> G(FStopLock);
    FStop = true;
  }
  FStopSignal.notify_all();
  if (FPurge.joinable()) FPurge.join();
}

void TSIPCallsObject::PurgeLoop(int32_t IntervalMS) {
  std::unique_lock<std::mutex> G(FStopLock);
  while (!FStop) {
    // No predicate is needed: a spurious wake-up only makes a purge come early, and Purge tests
    // the age of each call itself.
    FStopSignal.wait_for(G, std::chrono::milliseconds(IntervalMS));
    if (FStop) break;
    // Released while purging, so that the destructor can set FStop meanwhile and this lock is not
    // held together with CS.
    G.unlock();
    try {
      Purge(rtl::Now());
    } catch (...) {
    }
    G.lock();
  }
}

// Times are in days, so the keep time is divided by 86400: 60 seconds become about 0.00069.
// Returns how many calls were removed.
int32_t TSIPCallsObject::Purge(rtl::TDateTime Now) {
  const double Keep = KeepFinishedSeconds.load() / 86400.0;
  int32_t N = 0;
  rtl::TCriticalSectionScope G(CS);
  for (auto It = FCalls.begin(); It != FCalls.end();) {
    const TSIPCall& C = *It->second;
    // Logged is required because the deferred work of LogCall looks the call up again to mark it;
    // a call whose line is still pending stays.
    if (C.Finished && C.Logged && Now - C.End_ >= Keep) {
      It = FCalls.erase(It);
      // FinishedCalls must equal the number of table entries with Finished set, since ActiveCalls
      // and the call limit subtract it from the table size. Code that adds, removes or flips a
      // finished call adjusts it in the same lock scope.
      --FinishedCalls;
      ++N;
    } else {
      ++It;
    }
  }
  return N;
}

int32_t TSIPCallsObject::Count() {
  rtl::TCriticalSectionScope G(CS);
  return static_cast<int32_t>(FCalls.size());
}

// The caller must hold CS.
TSIPCall* TSIPCallsObject::FindLocked(std::string_view CallID) {
  const auto It = FCalls.find(CallKey(CallID));
  return It == FCalls.end() ? nullptr : It->second.get();
}

// The lock taken here ends on return, so the pointer is dependable only while the caller holds CS
// itself; otherwise a purge may free the call.
TSIPCall* TSIPCallsObject::FindCall(std::string_view CallID) {
  rtl::TCriticalSectionScope G(CS);
  return FindLocked(CallID);
}

int32_t TSIPCallsObject::ActiveCalls() {
  rtl::TCriticalSectionScope G(CS);
  return static_cast<int32_t>(FCalls.size()) - FinishedCalls;
}

// Returns false only when ForkStep asked for it; a packet without a Call-ID or of an unknown call
// gives true. Exceptions are swallowed, so a packet that fails halfway keeps the result reached so
// far.
bool TSIPCallsObject::ProcessCall(std::string& Packet, SIPServer::TSIPServer* SIP) {
  const std::string CallID = SIPGetHeader(Packet, "Call-ID: ", true, false);
  if (CallID.empty()) return true;
  bool Result = true;
  TOutbox Out;  // runs after the lock below is released
  {
    rtl::TCriticalSectionScope G(CS);
    try {
      TSIPCall* Call = FindLocked(CallID);
      const std::string_view Line = CallStartLine(Packet);
      const std::string First = CallWord(Line, 0);
      // A response starts with the protocol version, as in "SIP/2.0 486 Busy Here", while a method
      // name has no slash.
      if (First.find('/') != std::string::npos) {
        if (Call) {
          const int32_t Code = static_cast<int32_t>(rtl::StrToIntDef(CallWord(Line, 1), 0));
          // The start line of a response does not name the method, so it comes from CSeq. Without
          // it a 200 to some other request would mark the call answered.
          const std::string Method = rtl::UpperCase(CallWord(SIPGetHeader(Packet, "CSeq: ", true, false), 1));
          Call->LastResponseCode = Code;
          // Runs before SetCall because it stores the responding target in the server's Info, from
          // which StatusChange takes the callee's gateway.
          if (SIP && (!Call->Targets.empty() || Call->GroupHop || Call->RoundRobin))
            Result = ForkStep(*Call, Packet, Code, Method, SIP);
          if (Result) {
            if (Code / 100 == 2 && Method == "INVITE") {
              SetCall(CallID, Packet, scsAnswered, Code, SIP, true);
            } else if (Call->Status != scsAnswered) {
              // 487 is tested before the 4xx range, which contains it; in the other order it would
              // be recorded as scsFailed.
              if (Code == 487)
                FinishCall(CallID, Packet, scsBusy, Code, false, false, false);
              else if (Code / 100 == 4)
                FinishCall(CallID, Packet, scsFailed, Code, false, false, false);
              else if (Code / 100 == 5 || Code / 100 == 6)
                FinishCall(CallID, Packet, scsError, Code, false, false, false);
            }
          }
        }
      } else {
        const std::string Method = rtl::UpperCase(First);
        if (Method == "INVITE") {
          SetCall(CallID, Packet, scsNoAnswer, 0, SIP, false);
          // Looked up again because SetCall may just have created the call, or failed to.
          Call = FindLocked(CallID);
        }
        // The CSeq space of each side, for requests the server sends in its
        // name.
        if (Call && Method != "ACK" && Method != "CANCEL") {
          // ACK and CANCEL are left out because they repeat the number of the INVITE they belong
          // to. The highest number is kept, so a retransmitted older request does not lower it;
          // HangupBoth continues from there.
          const uint32_t N = CSeqNumber(Packet);
          if (IsCaller(*Call, InfoOf(Packet, SIP)))
            Call->CallerCSeq = std::max(Call->CallerCSeq, N);
          else
            Call->CalleeCSeq = std::max(Call->CalleeCSeq, N);
        }
        // scsNone ends the call without touching its status, so an answered call is still logged
        // as answered.
        if (Method == "BYE")
          FinishCall(CallID, Packet, scsNone, 0, false, false, false);
        else if (Method == "CANCEL" && Call && Call->Status != scsAnswered)
          FinishCall(CallID, Packet, scsCancelled, 0, false, false, false);
      }
    } catch (...) {
    }
  }
  return Result;
}

// Finds the target that sent the response, notes its status, queues the CANCEL or ACK that follows
// from it and decides the result of ProcessCall. Expects CS to be held. A response that matches no
// target gives true and changes nothing.
bool TSIPCallsObject::ForkStep(TSIPCall& Call, std::string_view Packet, int32_t Code, std::string_view Method,
                               SIPServer::TSIPServer* SIP) {
  bool Result = true;
  TSIPInfo& Info = SIP->Info;
  // The responding target.
  int32_t Index = -1;
  const std::string Contact = SIPGetHeader(Packet, "Contact: ", true, false);
  const std::string Bare = InsideBrackets(Contact);
  // The packet's source is tried first, through the registration, because a failure response need
  // not carry a Contact.
  if (const std::string Registered = SIPRegisteredContactAddress(Info.RemoteAddress, Info.RemotePort);
      !Registered.empty()) {
    for (std::size_t I = 0; I < Call.Targets.size() && Index < 0; ++I)
      if (rtl::SameText(MimeUnit::ValidateEmail(Call.Targets[I].Contact, true), Registered))
        Index = static_cast<int32_t>(I);
  }
  if (Index < 0 && !Contact.empty()) {
    for (std::size_t I = 0; I < Call.Targets.size() && Index < 0; ++I)
      if (Call.Targets[I].Contact == Contact || Call.Targets[I].Contact == Bare) Index = static_cast<int32_t>(I);
  }
  if (Index < 0) return Result;
  TSIPCallTarget& Target = Call.Targets[static_cast<std::size_t>(Index)];
  // Read later by StatusChange when this response answers the call.
  Info.ResponseCallTarget = Index;
  const bool Answered = Call.Status == scsAnswered;
  // Only rises: 180 then 486 leaves 486, and a late 180 does not undo it. A 401 or 407 is not
  // noted, so a challenged target does not count as failed in the test at the end.
  if (!Answered && Code > Target.LastStatus && Code != 401 && Code != 407) Target.LastStatus = Code;

  // The queued work runs after the lock is released, so it gets copies of the packet and the call.
  // SIP is captured as a bare pointer and must outlive the outermost outbox.
  const std::string PacketCopy(Packet);
  if (Code / 100 == 2) {
    // A 2xx to INVITE cancels the other forks. (A 2xx to any other request
    // is not acknowledged: ACK belongs to INVITE alone, and a 2xx to INVITE
    // is acknowledged end to end by the caller.)
    if (Method == "INVITE" && !Answered) {
      auto Snapshot = std::make_shared<TSIPCall>(Call);
      TOutbox::Add([SIP, PacketCopy, Snapshot, Index] {
        SIPSendRequestTargets(24, SIP, "CANCEL", PacketCopy, Snapshot.get(), Index, nullptr);
      });
    }
  } else if (Code >= 400 && Code <= 699) {
    // 401, 407 and 481 keep the result true at once; other failures make it false unless the check
    // at the end finds that no target is left.
    if (Code != 401 && Code != 407 && Code != 481) Result = false;
    // The hop-by-hop ACK of a failed INVITE fork.
    if (Method == "INVITE") {
      auto Snapshot = std::make_shared<TSIPCall>(Call);
      TOutbox::Add([SIP, PacketCopy, Snapshot, Index] {
        SIPSendRequestTargets(23, SIP, "ACK", PacketCopy, Snapshot.get(), Index, nullptr);
      });
    }
    // Only a failure of the target now being tried advances the round robin. The offset is the
    // time since the call's start, in days.
    if (Call.RoundRobin && Call.RoundRobinContact == Target.Contact) {
      ++Call.RoundRobinLast;
      Call.RoundRobinOffset = rtl::Now() - Call.Start;
      Call.RoundRobinContact = Target.Contact;
    }
  }
  // With three targets at 486, 0 and 404 the result stays false, as the second may still answer;
  // once it reports 480 all three lie in 400 to 699 and the last failure gives true. Group-hop and
  // round-robin calls skip this and stay false.
  if (!Result && !Answered && !Call.GroupHop && !Call.RoundRobin) {
    Result = std::all_of(Call.Targets.begin(), Call.Targets.end(),
                         [](const TSIPCallTarget& T) { return T.LastStatus >= 400 && T.LastStatus <= 699; });
  }
  return Result;
}

// Creates the call when it is unknown, unless MustExist is set, and then applies Status. If
// creation throws, nothing more is done. SIP may be null, in which case addresses, transports and
// routes are left as they are.
void TSIPCallsObject::SetCall(std::string_view CallID, std::string_view Packet, TSIPCallStatus Status,
                              int32_t StatusCode, SIPServer::TSIPServer* SIP, bool MustExist) {
  TOutbox Out;
  rtl::TCriticalSectionScope G(CS);
  TSIPCall* Call = FindLocked(CallID);
  if (!Call) {
    if (MustExist) return;
    try {
      auto New = std::make_unique<TSIPCall>();
      TSIPCall& C = *New;
      const int32_t Active = static_cast<int32_t>(FCalls.size()) - FinishedCalls;
      int32_t Seen = SIPMaxCalls.load();
      // Raises the recorded peak atomically. When the exchange fails, Seen receives the current
      // value: with Active 7 and Seen 5, if another thread stores 8, the loop ends and keeps 8.
      while (Active > Seen && !SIPMaxCalls.compare_exchange_weak(Seen, Active)) {
      }
      ++SIPTotalCalls;
      const rtl::TDateTime Now = rtl::Now();
      C.CallID = CallID;
      C.Order = ++CallOrder;
      C.Start = Now;
      C.TimeStamp = Now;
      C.URI = URIUserHost(CallWord(CallStartLine(Packet), 1));
      C.Status = Status;
      const std::string FromValue = SIPGetHeader(Packet, "From: ", true, false);
      const std::string ToValue = SIPGetHeader(Packet, "To: ", true, false);
      C.From = SIPFilterAddress(FromValue, true, false, true);
      C.To_ = SIPFilterAddress(ToValue, true, false, true);
      C.FromName = DisplayName(FromValue);
      C.ToName = DisplayName(ToValue);
      // Kept whole because HangupBoth later copies the From and User-Agent headers from it.
      C.INVITERequest = Packet;
      const std::string Conference = SIPGetHeader(Packet, SIPServer::SIPConferenceHeader, true, false);
      C.CanControl = !Conference.empty() && !SIPGetHeaderItem(Conference, "id", ',').empty();
      C.Caller.Contact = SIPGetHeader(Packet, "Contact: ", true, false);
      C.CallerCSeq = CSeqNumber(Packet);
      if (SIP) {
        const TSIPInfo& I = SIP->Info;
        C.CallerIPPort = I.RemoteAddress + ":" + std::to_string(I.RemotePort);
        C.CallerPort = I.RemotePort;
        C.Caller.Transport = I.Transport;
        C.Caller.Route = RouteOf(I, C.CallerIPPort);
        C.Caller.Gateway = I.FromGateway;
        C.FromGateway = I.FromGateway;
      }
      // Dial-out means that the sender's domain is local, whatever the destination.
      C.Type_ = DomainUnit::IsLocalDomain(DomainOf(C.From)) ? sctDialOut : sctDialIn;
      // The call limit: decided here, with the insertion, under the lock, so
      // that concurrent INVITEs cannot pass it together. The limit admits
      // one call more than the setting.
      const int32_t Limit = StructureUnit::MailServer.SIPMaxCalls;
      // With a setting of 10, an INVITE arriving at 10 active calls passes (11 against 11) and one
      // at 11 is refused. Zero or less means no limit. AllowNewCall uses the same sum and must
      // change together with this.
      if (Limit > 0 && Active + 1 > Limit + 1) {
        // A refused call is still stored, so that AllowNewCall also refuses a retransmission of
        // its INVITE. Entered as finished, it takes no place among the active calls, and the purge
        // removes it once logged.
        C.Refused = true;
        C.Finished = true;
        C.Status = scsBusy;
        C.StatusCode = 486;
        C.End_ = Now;
        ++FinishedCalls;
        FCalls.emplace(CallKey(CallID), std::move(New));
        LogCall(*FindLocked(CallID));
        return;
      }
      // Taken before the move; the call itself stays at the same address when its unique_ptr goes
      // into the table.
      Call = New.get();
      FCalls.emplace(CallKey(CallID), std::move(New));
    } catch (...) {
      return;
    }
  }
  if (Status == scsNoAnswer) Call->TimeStamp = rtl::Now();
  // Only the first answer is kept; the 2xx to a later INVITE within the call does not replace it.
  // HangupBoth relies on its To header.
  if (Status == scsAnswered && Call->INVITEResponse.empty()) Call->INVITEResponse = Packet;
  StatusChange(*Call, Packet, Status, StatusCode, SIP);
}

void TSIPCallsObject::StatusChange(TSIPCall& Call, std::string_view Packet, TSIPCallStatus Status,
                                   int32_t StatusCode, SIPServer::TSIPServer* SIP) {
  // scsNone means "leave the status", and an answered or refused call keeps its status for good.
  if (Status == scsNone || Status == Call.Status || Call.Status == scsAnswered || Call.Refused) return;
  Call.Status = Status;
  if (StatusCode != 0) Call.StatusCode = StatusCode;
  if (Status != scsAnswered) return;
  // A failure may have finished the call earlier, for example a 401 after which the INVITE is
  // repeated under the same Call-ID. The answer makes it active again, and with Logged cleared it
  // stays until the line for its real end is written.
  if (Call.Finished) {
    Call.Finished = false;
    Call.Logged = false;
    --FinishedCalls;
  }
  // Start moves to the moment of the answer, so the logged duration leaves out the ringing.
  Call.Start = rtl::Now();
  Call.Callee.Contact = SIPGetHeader(Packet, "Contact: ", true, false);
  if (SIP) {
    const TSIPInfo& I = SIP->Info;
    Call.CalleeIPPort = I.RemoteAddress + ":" + std::to_string(I.RemotePort);
    Call.CalleePort = I.RemotePort;
    Call.Callee.Transport = I.Transport;
    Call.Callee.Route = RouteOf(I, Call.CalleeIPPort);
    if (I.ResponseCallTarget >= 0 && static_cast<std::size_t>(I.ResponseCallTarget) < Call.Targets.size())
      Call.Callee.Gateway = Call.Targets[static_cast<std::size_t>(I.ResponseCallTarget)].Gateway;
    // An incoming call to a non-local address with no recorded targets takes the owner of the
    // answering registration as callee, so that the call can reach that user's own log.
    if (Call.Type_ == sctDialIn && Call.Targets.empty() && !DomainUnit::IsLocalDomain(DomainOf(Call.To_))) {
      const std::string Owner = SIPRegisteredContactOwner(I.RemoteAddress, I.RemotePort);
      if (!Owner.empty()) Call.To_ = Owner;
    }
  }
  // With targets, the callee becomes the contact that actually answered; the log line and the
  // address test in IsCaller then use it.
  if (Call.Type_ == sctDialIn && !Call.Targets.empty())
    Call.To_ = SIPFilterAddress(Call.Callee.Contact, true, false, true);
}

// Returns true only for the call that really ends it; an unknown or already finished call gives
// false, so repeated BYEs neither log twice nor count twice.
bool TSIPCallsObject::FinishCall(std::string_view CallID, std::string_view Packet, TSIPCallStatus Status,
                                 int32_t StatusCode, bool Force, bool Kill, bool noRTP) {
  TOutbox Out;
  rtl::TCriticalSectionScope G(CS);
  TSIPCall* Call = FindLocked(CallID);
  if (!Call) return false;
  // A late failure or CANCEL does not end an answered call; scsNone, as from a BYE, or Force does.
  if (Call->Status == scsAnswered && Status != scsNone && !Force) return false;
  if (Call->Finished) return false;
  // Status and StatusCode take effect only with a packet. The server is passed as null, so the
  // recorded addresses stay untouched.
  if (!Packet.empty()) SetCall(CallID, Packet, Status, StatusCode, nullptr, true);
  Call->End_ = rtl::Now();
  // Comes after the end time and status are set, because LogCall copies the call and later changes
  // do not reach its line.
  LogCall(*Call);
  if (Kill) HangupBoth(*Call);
  Call->Finished = true;
  ++FinishedCalls;
  if (!StructureUnit::MailServer.SIPRTPDisableProxy && !noRTP) {
    // Copied because CallID is a view that may not outlive the caller by the time the work runs.
    const std::string ID(CallID);
    TOutbox::Add([ID] { RTP_Remove(ID, -1); });
  }
  return true;
}

// Builds one BYE per side, each in the name of the other side, and queues both for sending.
// Changes the stored CSeq numbers, so each run continues the sequence.
bool TSIPCallsObject::HangupBoth(TSIPCall& Call) {
  TOutbox Out;
  rtl::TCriticalSectionScope G(CS);
  const std::string& Invite = Call.INVITERequest;
  const std::string& Answer = Call.INVITEResponse;
  // Without an answer there is no dialog to end (a ringing call ends by
  // CANCEL, which belongs to the caller).
  if (Answer.empty()) return true;
  auto Build = [&](bool ToCaller) {
    // A side whose address was never recorded gets no BYE.
    if ((ToCaller ? Call.CallerIPPort : Call.CalleeIPPort).empty()) return;
    const TSIPCallTarget& Leg = ToCaller ? Call.Caller : Call.Callee;
    const TSIPCallTarget& Other = ToCaller ? Call.Callee : Call.Caller;
    const std::string& IPPort = ToCaller ? Call.CallerIPPort : Call.CalleeIPPort;
    // The next CSeq of the dialog in the name of the other side.
    uint32_t& Seq = ToCaller ? Call.CalleeCSeq : Call.CallerCSeq;
    // If the caller's last request had CSeq 102, the BYE to the callee carries 103; a number not
    // above the last one would be rejected as out of order.
    Seq = Seq + 1;
    std::string Headers;
    const std::string RecordRoute = SIPGetHeader(Answer, "Record-Route: ", true, false);
    if (!RecordRoute.empty()) Headers += "Record-Route: " + RecordRoute + "\r\n";
    Headers += "Contact: " + Other.Contact + "\r\n";
    // The From of each BYE must be the party it speaks for. The callee's identity with its tag
    // stands only in the To of the answer, so towards the caller the two headers are swapped.
    if (ToCaller) {
      Headers += "To: " + SIPGetHeader(Invite, "From: ", true, false) + "\r\n";
      Headers += "From: " + SIPGetHeader(Answer, "To: ", true, false) + "\r\n";
    } else {
      Headers += "To: " + SIPGetHeader(Answer, "To: ", true, false) + "\r\n";
      Headers += "From: " + SIPGetHeader(Invite, "From: ", true, false) + "\r\n";
    }
    Headers += "Call-ID: " + Call.CallID + "\r\n";
    Headers += "CSeq: " + std::to_string(Seq) + " BYE\r\n";
    const std::string Agent = SIPGetHeader(ToCaller ? Answer : Invite, "User-Agent: ", true, false);
    if (!Agent.empty()) Headers += "User-Agent: " + Agent + "\r\n";
    Headers += "Content-Length: 0\r\nMax-Forwards: 69\r\n";
    const std::string Start = "BYE " + InsideBrackets(Leg.Contact) + " SIP/2.0\r\n";
    std::string Text = Start + Headers + "\r\n";
    const std::string Transport = Leg.Transport.empty() ? std::string("UDP") : Leg.Transport;
    uint16_t Port = 0;
    const std::string Host = SIPGetAddressWithoutPort(IPPort, Port);
    // The branch is computed from the text as it is before the Via line is added.
    const std::string Via = "Via: SIP/2.0/" + Transport + " " + SIPGetHost(nullptr, Host, siphtDestination) + ":" +
                            SIPGetPort(Transport) + ";rport;branch=" + SIPGetBranchID(Text) + "\r\n";
    // Start.size() is the position just after the request line, so Via becomes the first header.
    Text.insert(Start.size(), Via);
    // IPPort is a reference into the call, but capturing it by value copies the string, so the
    // call may be gone when this runs. The packet goes out through a server object of its own.
    TOutbox::Add([Text, IPPort, Transport] {
      SIPServer::TSIPServer Server;
      Server.SendPacket(Text, IPPort, Transport, false);
    });
  };
  Build(true);
  Build(false);
  return true;
}

// Finds the oldest call in the given status with a target whose local part is among Members, a
// list separated by ";". Empty Members accept any target, even none. The caller should hold CS
// while using the result.
TSIPCall* TSIPCallsObject::FindMemberCall(std::string_view Members, TSIPCallStatus Status,
                                          std::string_view IgnoreCallID) {
  rtl::TCriticalSectionScope G(CS);
  try {
    std::vector<std::string> Locals;
    // At moves one past each separator, so the loop ends after the last item: for "101;102", of
    // length 7, it takes the values 0 and 4 and stops at 8. Blank items are skipped.
    for (std::size_t At = 0; At <= Members.size();) {
      std::size_t End = Members.find(';', At);
      if (End == std::string_view::npos) End = Members.size();
      const std::string Item = rtl::Trim(Members.substr(At, End - At));
      if (!Item.empty()) Locals.push_back(LocalPart(Item));
      At = End + 1;
    }
    TSIPCall* Best = nullptr;
    for (auto& [K, C] : FCalls) {
      if (C->Status != Status) continue;
      if (!IgnoreCallID.empty() && rtl::SameText(C->CallID, IgnoreCallID)) continue;
      if (!Members.empty()) {
        bool Hit = false;
        for (const TSIPCallTarget& T : C->Targets)
          if (std::find(Locals.begin(), Locals.end(), LocalPart(T.Contact)) != Locals.end()) Hit = true;
        if (!Hit) continue;
      }
      if (!Best || C->Order < Best->Order) Best = C.get();
    }
    return Best;
  } catch (...) {
    return nullptr;
  }
}

// Gives the same answer before and after ProcessCall has seen the INVITE: a known call keeps the
// decision SetCall made, an unknown one is measured by the same sum. Other requests pass.
bool TSIPCallsObject::AllowNewCall(const TSIPInfo& Info) {
  if (!rtl::SameText(Info.Command, "INVITE")) return true;
  const int32_t Limit = StructureUnit::MailServer.SIPMaxCalls;
  if (Limit <= 0) return true;
  rtl::TCriticalSectionScope G(CS);
  if (const TSIPCall* Call = FindLocked(SIPGetHeader(Info.Data, "Call-ID: ", true, false))) return !Call->Refused;
  return static_cast<int32_t>(FCalls.size()) - FinishedCalls + 1 <= Limit + 1;
}

// Tries three signs in turn: Contact, source address, then the From and To addresses. When nothing
// points to the callee, the packet counts as the caller's.
bool TSIPCallsObject::IsCaller(const TSIPCall& Call, const TSIPInfo& Info) {
  const std::string Contact = Info.Contact.empty() ? SIPGetHeader(Info.Data, "Contact: ", true, false) : Info.Contact;
  // Before an answer the callee's Contact is empty, so any packet with a Contact counts as the
  // caller's.
  if (!Contact.empty()) return Contact != Call.Callee.Contact;
  const std::string Source = Info.RemoteAddress + ":" + std::to_string(Info.RemotePort);
  // The source decides only when the two sides have different addresses and it equals one of them.
  if (Call.CallerIPPort != Call.CalleeIPPort && (Source == Call.CallerIPPort || Source == Call.CalleeIPPort))
    return Source != Call.CalleeIPPort;
  const std::string From = SIPFilterAddress(SIPGetHeader(Info.Data, "From: ", true, false), true, false, true);
  const std::string To = SIPFilterAddress(SIPGetHeader(Info.Data, "To: ", true, false), true, false, true);
  return !(From == Call.To_ || To == Call.From);
}

}  // namespace SIPUnit
