/*
 * Relays media packets between the two sides of a call through a fixed table of slots, where a
 * slot in use owns one UDP socket. RTP_Add opens the sockets, fills the slots and links the two
 * sides of a media line. Relay threads poll the sockets of their slot range, check the sender and
 * forward the packet through the paired slot's socket, or hand it to the conference hook. Table
 * and links are shared under RTPCS, and a new or freed slot raises RTPChanged so that the threads
 * rebuild their poll lists. RTP_Remove frees slots on request or after the idle scan.
 */
#include "voip/SIPRTPProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <random>

#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "voip/DebugUnit.h"
#include "voip/SIPCalls.h"
#include "voip/SIPRTPConference.h"
#include "voip/SIPUnitStatistics.h"

namespace SIPRTPProxy {

std::array<TRTPData, RTPDataSize> RTPData;
std::recursive_mutex RTPCS;
std::vector<ThreadTools::TSafeThreadPtr<TRTPThread>> RTPThread;

namespace {

int32_t RTPLastIndex = 0;

void RelayCacheConf(TRTPData& Slot);

uint32_t RelayTicks() {
  using namespace std::chrono;
  return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t RelayNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Steady millisecond time of each slot's last accepted packet: the idle scan
// compares with it, so a change of the wall clock frees nothing.
std::array<int64_t, RTPDataSize> RelayLastSeen{};

StructureUnit::TLoggingType RelayLogging() { return StructureUnit::MailServer.SIPLogging; }

void RelayLog(bool Extended, const char* Format, ...) __attribute__((format(printf, 2, 3)));
void RelayLog(bool Extended, const char* Format, ...) {
  DebugUnit::TRTLogger* L = SIPUnit::SIPRTPLogger.load();
  if (!L) return;
  const StructureUnit::TLoggingType Lt = RelayLogging();
  if (Lt == StructureUnit::ltNo || (Extended && Lt != StructureUnit::ltExtended)) return;
  char Buf[1024];
  va_list Args;
  va_start(Args, Format);
  const int N = std::vsnprintf(Buf, sizeof(Buf), Format, Args);
  va_end(Args);
  if (N < 0) return;
  std::string Line = rtl::FormatDateTime("hh:nn:ss", rtl::Now());
  Line += ' ';
  // vsnprintf returns the length the full text would have had: a text of 1500 characters gives N =
  // 1500 while Buf holds 1023 and the terminator. Appending N bytes would then read past the
  // buffer.
  Line.append(Buf, size_t(N) < sizeof(Buf) ? size_t(N) : sizeof(Buf) - 1);
  Line += "\r\n";
  L->Put(Line);
}

void RelayLogAdd(const TRTPData& S, int32_t Index) {
  RelayLog(false, "RTP NAT Add (%s:%u -> %s:%u) %s %s %d sock=%d, slot=%d, remoteip=%s", S.SourceIP.c_str(),
           S.SourcePort, S.DestIP.c_str(), S.DestPort, S.CallID.c_str(), S.ClientID.c_str(), S.Media_No,
           S.SourceSock, Index, S.RemoteIP.c_str());
}

void RelaySetChanged() {
  for (auto& T : RTPThread)
    if (T) T->RTPChanged.store(true);
}

bool RelaySameSlot(const TRTPData& S, std::string_view CallID, std::string_view ClientID, int32_t Media_No) {
  return S.TimeStamp > 0 && S.CallID == CallID && S.ClientID == ClientID && S.Media_No == Media_No;
}

// Updates an existing slot for a re-INVITE.
void RelayUpdateSlot(int32_t I, std::string_view Conf, TRTPStreamMode Mode, std::string_view DestIP, uint16_t DestPort) {
  TRTPData& S = RTPData[size_t(I)];
  if (!Conf.empty()) {
    S.Conf = Conf;
    RelayCacheConf(S);
  }
  // A repeat with nothing new keeps the latch. Latching may have rewritten DestPort, though:
  // announced as 4000 and learned as 50000, the same SDP again differs from the slot, puts 4000
  // back and opens the latch anew.
  if (S.DestPort == DestPort && S.DestIP == DestIP && S.Mode == Mode && Conf.empty()) return;
  S.DestPort = DestPort;
  S.DestIP = DestIP;
  S.Mode = Mode;
  // The party behind this DestIP sends its packets to the paired slot, so it is that slot's latch
  // which has to open for the new address.
  if (S.Pair >= 0) RTPData[size_t(S.Pair)].PairSet = false;
  RelayLogAdd(S, I);
}

int32_t RelayFreeSlot() {
  for (int32_t I = 0; I < RTPDataSize; ++I)
    if (RTPData[size_t(I)].TimeStamp == 0 && RTPData[size_t(I)].SourceSock < 0) return I;
  return -1;
}

void RelayFillSlot(int32_t I, int Sock, uint16_t Port, bool RTCP, std::string_view CallID, std::string_view ClientID,
              std::string_view Conf, bool Caller, int32_t Media_No, TRTPStreamMode Mode, std::string_view DestIP,
              uint16_t DestPort, std::string_view InterfaceIP, std::string_view RemoteIP) {
  TRTPData& S = RTPData[size_t(I)];
  S.Caller = Caller;
  S.Mode = Mode;
  S.SourceIP = InterfaceIP;
  S.SourcePort = Port;
  S.DestIP = DestIP;
  S.DestPort = RTCP && DestPort != 0 ? uint16_t(DestPort + 1) : DestPort;
  S.RTCP = RTCP;
  S.Conf = Conf;
  S.CallID = CallID;
  S.ClientID = ClientID;
  S.Media_No = RTCP ? Media_No + RTCPMediaOffset : Media_No;
  S.TimeStamp = rtl::Now();
  S.Ticks = RelayTicks();
  // Starts the idle time at creation. With the value of an earlier use left in place, the next
  // scan could free the slot before its first packet.
  RelayLastSeen[size_t(I)] = RelayNowMs();
  S.SourceSock = Sock;
  S.RemoteIP = RemoteIP;
  S.DestSock = -1;
  S.Pair = -1;
  S.PairSet = false;
  RelayCacheConf(S);
  if (S.RTPThread) S.RTPThread->UpdateTable();
  RelayLogAdd(S, I);
}

void RelayStartCapture(std::unique_ptr<RTPDumpUnit::TPacketLogger>& Capture, bool Input, const TRTPData& S) {
  if (!Capture) Capture = std::make_unique<RTPDumpUnit::TPacketLogger>(Input);
  if (!Capture->IsInitialized()) Capture->RD_Init(S);
}

// Crosses the sockets of the two sides, so that what arrives on one leaves from the other's port.
// The first side of a line finds no partner and stays unlinked until the second is added and calls
// this.
void RelayLinkPair(int32_t I) {
  const int32_t P = RTP_FindPair(I);
  if (P < 0) return;
  TRTPData& S = RTPData[size_t(I)];
  TRTPData& O = RTPData[size_t(P)];
  if (!S.Conf.empty()) {
    O.Conf = S.Conf;
    RelayCacheConf(O);
  }
  S.DestSock = O.SourceSock;
  O.DestSock = S.SourceSock;
  S.Pair = P;
  O.Pair = I;
  if (O.RTPThread) O.RTPThread->UpdateTable();
}

void RelayCountIn(int64_t Bytes) {
  if (auto* St = CommandUnit::SIPStat.load()) {
    St->ServerIn += Bytes;
    ++St->SIPRTPPacketIn;
  }
}

void RelayCountOut(int64_t Bytes) {
  if (auto* St = CommandUnit::SIPStat.load()) {
    St->ServerOut += Bytes;
    ++St->SIPRTPPacketOut;
  }
}

// Latching for a packet from FromIP:FromPort received on slot I; false
// drops it.
bool RelayLatch(int32_t I, const std::string& FromIP, uint16_t FromPort) {
  TRTPData& S = RTPData[size_t(I)];
  // Without a partner there is no announced address to compare with. The packet counts as
  // accepted, but DestSock is -1, so Execute forwards nothing.
  if (S.Pair < 0) return true;
  TRTPData& P = RTPData[size_t(S.Pair)];
  int First = -1;
  if (!S.PairSet) {
    // Only the party's announced address or its signalling source may take
    // the stream; a stranger's packet to the port goes nowhere.
    if (FromIP != P.DestIP && FromIP != P.RemoteIP) return false;
    S.PairSet = true;
    First = 1;
  } else if (FromIP == P.DestIP) {
    // The port is neither compared nor updated here: latched at port 50000, a packet from the same
    // address and port 50002 is let through, while replies keep going to 50000.
    return true;
  } else if (!P.RemoteIP.empty() && FromIP == P.RemoteIP) {
    // Moves a latched stream to the signalling source. P.DestIP then equals P.RemoteIP, so the
    // address latched before is no longer accepted.
    First = 0;
  } else {
    return false;
  }
  P.DestPort = FromPort;
  P.DestIP = FromIP;
  RelayLog(false, "RTP NAT Pair from %s:%u (%d : %s:%u -> %s:%u) - (%d %s:%u -> %s:%u) %s first=%d, checkip=%s",
           P.DestIP.c_str(), P.DestPort, I, S.SourceIP.c_str(), S.SourcePort, S.DestIP.c_str(), S.DestPort, S.Pair,
           P.SourceIP.c_str(), P.SourcePort, P.DestIP.c_str(), P.DestPort, P.CallID.c_str(), First,
           P.RemoteIP.c_str());
  return true;
}

// The conference flags of a slot, from the conference registry; without
// one no slot is a conference and its packets are forwarded as they come.
void RelayCacheConf(TRTPData& Slot) {
  if (RTPConferenceCacheConf) {
    RTPConferenceCacheConf(Slot);
    return;
  }
  Slot.IsConference = false;
  Slot.IsMergeCall = false;
  Slot.IsBackground = false;
  Slot.ConfId.clear();
}

uint16_t RelayRangeFirst() { return uint16_t(StructureUnit::MailServer.SIPRTPStart); }
int32_t RelayRangeCount() { return StructureUnit::MailServer.SIPRTPMax; }

}  // namespace

// ---- sockets ------------------------------------------------------------------

int RTP_GetUDPSocket(uint16_t Port) {
  const int S = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (S < 0) return -1;
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_ANY);
  // No address reuse is set, so bind fails on a port that is taken. RTP_FindFreePort relies on
  // this to test a port.
  if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
    ::close(S);
    return -1;
  }
  return S;
}

int WriteUDPSocket(int Socket, std::string_view Address, uint16_t Port, const void* Data, int32_t Len) {
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  const std::string Addr(Address);
  if (Socket < 0 || Len < 0 || ::inet_pton(AF_INET, Addr.c_str(), &A.sin_addr) != 1) return -1;
  const ssize_t N = ::sendto(Socket, Data, size_t(Len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&A), sizeof(A));
  return N < 0 ? -1 : int(N);
}

// Binds candidates instead of asking whether they are free, so the returned port is already held
// and cannot be taken in between. Port is written on success alone.
int RTP_FindFreePort(uint16_t& Port, bool Even, bool Last, int32_t* lLastIndex) {
  const int32_t Count = RelayRangeCount();
  if (Count <= 0) return -1;
  const int32_t First = RelayRangeFirst();
  int32_t& Index = lLastIndex ? *lLastIndex : RTPLastIndex;
  // A random start, so that the next relay port cannot be guessed from the
  // last one.
  static thread_local std::mt19937 Rng{std::random_device{}()};
  Index = First + int32_t(std::uniform_int_distribution<int32_t>(0, Count - 1)(Rng));
  // The first pass keeps to the wanted parity. The second takes either parity, but is left out
  // when RTCP is relayed, because RTCP needs the neighbour port. With Last the search goes
  // straight to the second pass, which then still keeps parity while RTCP is relayed.
  for (int Pass = Last ? 1 : 0; Pass < 2; ++Pass) {
    const bool AnyParity = Pass == 1 && !SIPRTCP.load();
    if (Pass == 1 && !AnyParity && !Last) break;
    for (int32_t K = 0; K < Count; ++K) {
      // Walks the range once from the random start and wraps at its end. With First = 10000, Count
      // = 100 and Index = 10050, K = 60 gives 10000 + (50 + 60) % 100 = 10010.
      const int32_t P = First + (Index - First + K) % Count;
      if (P > 65535) continue;
      if (!AnyParity && ((P % 2 == 0) != Even)) continue;
      const int S = RTP_GetUDPSocket(uint16_t(P));
      if (S >= 0) {
        Index = P;
        Port = uint16_t(P);
        return S;
      }
    }
  }
  return -1;
}

// ClientID is not compared, since the two sides of a call differ in it. RTCP slots pair with RTCP
// slots because their Media_No carries the offset.
int32_t RTP_FindPair(int32_t Index) {
  const TRTPData& S = RTPData[size_t(Index)];
  for (int32_t I = 0; I < RTPDataSize; ++I) {
    if (I == Index) continue;
    const TRTPData& O = RTPData[size_t(I)];
    if (O.TimeStamp > 0 && O.CallID == S.CallID && O.Media_No == S.Media_No) return I;
  }
  return -1;
}

bool RTP_SetEvent() {
  for (auto& T : RTPThread)
    if (T) T->SetEvent();
  return true;
}

// ---- adding and removing slots ------------------------------------------------

bool RTP_Add(std::string_view CallID, std::string_view ClientID, std::string_view Conf, bool Caller,
             int32_t Media_No, std::string_view, TRTPStreamMode Mode, std::string_view DestIP, uint16_t DestPort,
             std::string_view InterfaceIP, std::string_view RemoteIP, uint16_t& InterfacePort) {
  bool Result = false;
  {
    std::lock_guard Lock(RTPCS);
    int32_t Found = -1;
    for (int32_t I = 0; I < RTPDataSize && Found < 0; ++I)
      if (RelaySameSlot(RTPData[size_t(I)], CallID, ClientID, Media_No)) Found = I;
    if (Found >= 0) {
      RelayUpdateSlot(Found, Conf, Mode, DestIP, DestPort);
      InterfacePort = RTPData[size_t(Found)].SourcePort;
      if (SIPRTCP.load()) {
        for (int32_t I = 0; I < RTPDataSize; ++I)
          if (RelaySameSlot(RTPData[size_t(I)], CallID, ClientID, Media_No + RTCPMediaOffset)) {
            RelayUpdateSlot(I, Conf, Mode, DestIP, DestPort != 0 ? uint16_t(DestPort + 1) : DestPort);
            break;
          }
      }
      Result = true;
    } else {
      // RTP on an even port; its RTCP (when relayed) on that port + 1, so
      // that peers which assume the RFC 3550 pairing reach it.
      uint16_t Port = 0, RtcpPort = 0;
      int Sock = -1, RtcpSock = -1;
      const int32_t Count = RelayRangeCount();
      // A try succeeds when the even port and the one above it are both bound. If the upper one is
      // taken or outside the range, the even one is closed and a new random start is drawn, at
      // most Count times. With First = 10000 and Count = 101, port 10100 fails because 10101 is
      // out of range.
      for (int Try = 0; Try < Count && Sock < 0; ++Try) {
        Sock = RTP_FindFreePort(Port, true, false, nullptr);
        if (Sock < 0) break;
        if (!SIPRTCP.load()) break;
        if (Port + 1 < RelayRangeFirst() + Count && (RtcpSock = RTP_GetUDPSocket(uint16_t(Port + 1))) >= 0) {
          RtcpPort = uint16_t(Port + 1);
          break;
        }
        ::close(Sock);
        Sock = -1;
      }
      const int32_t Slot = Sock >= 0 ? RelayFreeSlot() : -1;
      int32_t RtcpSlot = -1;
      if (Slot >= 0 && RtcpSock >= 0) {
        RTPData[size_t(Slot)].TimeStamp = -1;  // reserved while the second is looked for
        RtcpSlot = RelayFreeSlot();
        RTPData[size_t(Slot)].TimeStamp = 0;
      }
      // Both slots or none: when one is missing, the sockets opened above have no owner yet and
      // must be closed here. InterfacePort stays untouched.
      if (Slot < 0 || (RtcpSock >= 0 && RtcpSlot < 0)) {
        if (Sock >= 0) ::close(Sock);
        if (RtcpSock >= 0) ::close(RtcpSock);
      } else {
        Result = true;
        InterfacePort = Port;
        RelayFillSlot(Slot, Sock, Port, false, CallID, ClientID, Conf, Caller, Media_No, Mode, DestIP, DestPort,
                 InterfaceIP, RemoteIP);
        if (SIPRTPDump.load()) {
          TRTPData& S = RTPData[size_t(Slot)];
          RelayStartCapture(S.RTPDumpInput, true, S);
          if (StructureUnit::MailServer.SIPRTPDumpFlags == RTPDumpUnit::cDumpOutput)
            RelayStartCapture(S.RTPDumpOutput, false, S);
        }
        RelayLinkPair(Slot);
        if (RtcpSlot >= 0) {
          RelayFillSlot(RtcpSlot, RtcpSock, RtcpPort, true, CallID, ClientID, Conf, Caller, Media_No, Mode, DestIP,
                   DestPort, InterfaceIP, RemoteIP);
          RelayLinkPair(RtcpSlot);
        }
        RelaySetChanged();
      }
    }
  }
  if (Result) {
    // SDP marks a refused or disabled media line with port 0, so the answer mirrors it. The slot
    // exists all the same.
    if (DestPort == 0) InterfacePort = 0;
    RTP_SetEvent();
  }
  return Result;
}

// Frees both sides of the chosen line, since the loop matches by CallID and ignores ClientID.
// Result tells that a slot went, KeepCall that another line of the call still has one; the call is
// finished when the first holds without the second.
bool RTP_Remove(std::string_view CallID, int32_t Media_No) {
  bool Result = false;
  bool KeepCall = false;
  {
    std::lock_guard Lock(RTPCS);
    try {
      for (int32_t I = 0; I < RTPDataSize; ++I) {
        TRTPData& S = RTPData[size_t(I)];
        if (S.TimeStamp == 0 || S.CallID != CallID) continue;
        const int32_t Line = S.Media_No >= RTCPMediaOffset ? S.Media_No - RTCPMediaOffset : S.Media_No;
        if (Media_No != -1 && Line != Media_No) {
          KeepCall = true;
          continue;
        }
        Result = true;
        RelayLog(false, "RTP NAT Delete (%s:%u -> %s:%u) %s %s %d sock=%d", S.SourceIP.c_str(), S.SourcePort,
                 S.DestIP.c_str(), S.DestPort, S.CallID.c_str(), S.ClientID.c_str(), S.Media_No, S.SourceSock);
        for (auto* C : {&S.RTPDumpInput, &S.RTPDumpOutput}) {
          if (*C) (*C)->RD_Done(S);
          C->reset();
        }
        RelayLog(false, "RTP NAT Closing Socket %d", S.SourceSock);
        if (S.SourceSock >= 0) ::close(S.SourceSock);
        RelayLog(false, "RTP NAT Releasing Conference from Slot %d", I);
        if (RTPConferenceRelease) RTPConferenceRelease(I);
        RelayLog(false, "RTP NAT Clearing Slot %d", I);
        // The paired side has nowhere to send to any more.
        if (S.Pair >= 0 && RTPData[size_t(S.Pair)].Pair == I) {
          // A partner that is linked elsewhere by now is left alone. A DestSock left behind here
          // would name a closed descriptor, whose number the system may give to an unrelated
          // socket.
          RTPData[size_t(S.Pair)].Pair = -1;
          RTPData[size_t(S.Pair)].DestSock = -1;
          RTPData[size_t(S.Pair)].PairSet = false;
        }
        S.SourceIP.clear();
        S.DestIP.clear();
        S.ClientID.clear();
        S.CallID.clear();
        S.Conf.clear();
        S.RemoteIP.clear();
        S.TimeStamp = 0;
        S.SourceSock = -1;
        S.DestSock = -1;
        S.Pair = -1;
        S.PairSet = false;
        RelayCacheConf(S);
        if (S.RTPThread) S.RTPThread->UpdateTable();
        RelaySetChanged();
      }
    } catch (const std::exception& E) {
      CommandUnit::LogException("Exception in RTP_REMOVE", E, {});
    }
  }
  // Runs after RTPCS is released. A second RTP_Remove for the same call finds no slot, leaves
  // Result false and so does not finish the call twice.
  if (!KeepCall && Result) {
    if (auto* Calls = SIPUnit::SIPCalls.load())
      Calls->FinishCall(CallID, {}, SIPUnit::scsCancelled, 0, true, true, true);
  }
  if (Result) RTP_SetEvent();
  return Result;
}

// ---- relay threads ------------------------------------------------------------

TRTPThread::TRTPThread(bool CreateSuspended, int32_t FStart, int32_t FEnd)
    : TSafeThread(CreateSuspended), RTPDataStart(FStart), RTPDataEnd(FEnd) {
  EventFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TRTPThread::~TRTPThread() {
  if (EventFD >= 0) ::close(EventFD);
}

void TRTPThread::SetEvent() {
  if (EventFD < 0) return;
  const uint64_t One = 1;
  [[maybe_unused]] const ssize_t N = ::write(EventFD, &One, sizeof(One));
}

// RTPFDSet and RTPFDMax mirror the served sockets, but Execute polls a list of its own. What
// reaches the thread is RTPChanged, which makes it rebuild that list.
void TRTPThread::UpdateTable() {
  RTPFDSet.clear();
  RTPFDMax = -1;
  std::string List;
  for (int32_t I = RTPDataStart; I <= RTPDataEnd; ++I) {
    const TRTPData& S = RTPData[size_t(I)];
    if (S.TimeStamp > 0 && S.SourceSock >= 0) {
      RTPFDSet.push_back(S.SourceSock);
      if (S.SourceSock > RTPFDMax) RTPFDMax = S.SourceSock;
      List += std::to_string(I) + ":" + std::to_string(S.SourceSock) + ";";
    }
  }
  RelayLog(true, "RTP Socket FD [%d-%d]:  %s", RTPDataStart, RTPDataEnd, List.c_str());
  RTPChanged.store(true);
}

// A round builds the poll list if needed, waits without the lock, handles packets and the idle
// scan under RTPCS, and removes idle lines after releasing it. Fds and FdSlot run in parallel:
// entry 0 is the event descriptor, entry K the socket of slot FdSlot[K].
void TRTPThread::Execute() {
  struct TRemoval {
    std::string CallID;
    int32_t Media_No;
  };
  std::vector<TRemoval> Removal;
  std::vector<char> Buffer(4096);
  std::vector<pollfd> Fds;
  std::vector<int32_t> FdSlot;
  std::unique_ptr<DebugUnit::TRTAnalyzer> Analyzer;
  if (RelayLogging() == StructureUnit::ltExtended) Analyzer = std::make_unique<DebugUnit::TRTAnalyzer>(10, 3000);
  int64_t LastReadFailure = 0, LastSelectFailure = 0, LastIdleScan = RelayNowMs();
  bool Rebuild = true;

  while (!Terminated()) {
    if (Rebuild) {
      std::lock_guard Lock(RTPCS);
      // Cleared under the lock before the table is read, so a change made later sets the flag
      // again and is not lost.
      RTPChanged.store(false);
      Fds.clear();
      FdSlot.clear();
      Fds.push_back({EventFD, POLLIN, 0});
      FdSlot.push_back(-1);
      for (int32_t I = RTPDataStart; I <= RTPDataEnd; ++I) {
        const TRTPData& S = RTPData[size_t(I)];
        if (S.TimeStamp > 0 && S.SourceSock >= 0) {
          Fds.push_back({S.SourceSock, POLLIN, 0});
          FdSlot.push_back(I);
        }
      }
      Rebuild = false;
    }
    const int Ready = ::poll(Fds.data(), nfds_t(Fds.size()), 1000);
    if (Ready > 0 && (Fds[0].revents & POLLIN)) {
      uint64_t V;
      [[maybe_unused]] const ssize_t N = ::read(EventFD, &V, sizeof(V));
    }
    std::unique_lock Lock(RTPCS);
    // A slot may have been closed and its descriptor number reused while this thread waited, so
    // the poll result is thrown away. Unread datagrams stay in the sockets still open, and the
    // next poll reports them.
    if (RTPChanged.exchange(false)) {
      Rebuild = true;
      continue;
    }
    if (Ready > 0) {
      for (size_t K = 1; K < Fds.size(); ++K) {
        if (!(Fds[K].revents & POLLIN)) continue;
        const int32_t I = FdSlot[K];
        TRTPData& S = RTPData[size_t(I)];
        if (S.TimeStamp <= 0 || S.SourceSock != Fds[K].fd) continue;
        try {
          sockaddr_in From{};
          socklen_t FromLen = sizeof(From);
          const ssize_t Len = ::recvfrom(S.SourceSock, Buffer.data(), Buffer.size(), 0,
                                         reinterpret_cast<sockaddr*>(&From), &FromLen);
          if (Len > 0) {
            if (Analyzer) Analyzer->Start();
            RelayCountIn(Len);
            if (S.RTPDumpInput) S.RTPDumpInput->RD_Write(S, Buffer.data(), int32_t(Len));
            char Ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &From.sin_addr, Ip, sizeof(Ip));
            // Skips the time stamps below, so packets from strangers do not keep an idle stream
            // alive.
            if (!RelayLatch(I, Ip, ntohs(From.sin_port))) continue;
            if (S.DestSock >= 0) {
              if (S.IsConference && RTPConferenceQueue) {
                RTPConferenceQueue(I, Buffer.data(), int32_t(Len));
                if (Analyzer) Analyzer->Stop();
              } else if (S.DestPort != 0) {
                // Sent through the partner's socket, so the receiver sees the packet come from the
                // very port it sends its own media to, as NAT bindings need.
                const int Sent = WriteUDPSocket(S.DestSock, S.DestIP, S.DestPort, Buffer.data(), int32_t(Len));
                if (S.RTPDumpOutput) S.RTPDumpOutput->RD_Write(S, Buffer.data(), int32_t(Len));
                if (Sent > 0) RelayCountOut(Sent);
              }
            }
            S.TimeStamp = rtl::Now();
            RelayLastSeen[size_t(I)] = RelayNowMs();
          } else if (Len < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int Err = errno;
            if (RelayNowMs() - LastReadFailure > 10000) {
              RelayLog(true, "RTP Socket Read Failure  %d (%s:%u -> %s:%u) - (%s) sock=%d", Err, S.SourceIP.c_str(),
                       S.SourcePort, S.DestIP.c_str(), S.DestPort, S.CallID.c_str(), S.SourceSock);
              LastReadFailure = RelayNowMs();
            }
          }
        } catch (const std::exception& E) {
          CommandUnit::LogException("RTP Proxy Read Exception", E, {});
        }
      }
    } else if (Ready < 0 && errno != EINTR) {
      const int Err = errno;
      if (RelayNowMs() - LastSelectFailure > 10000) {
        RelayLog(true, "RTP Socket select Failure  %d (LastErr= %d)", Ready, Err);
        LastSelectFailure = RelayNowMs();
      }
    }
    const int64_t Now = RelayNowMs();
    if (Now - LastIdleScan >= RTPIdleScanInterval.load()) {
      LastIdleScan = Now;
      for (int32_t I = RTPDataStart; I <= RTPDataEnd; ++I) {
        const TRTPData& S = RTPData[size_t(I)];
        // Held or one-way streams may rightly be silent, so they are exempt. An RTCP slot is not
        // judged by itself; it goes when RTP_Remove takes its line.
        if (S.TimeStamp <= 0 || S.Mode != rsmSendRecv || S.RTCP) continue;
        if (Now - RelayLastSeen[size_t(I)] <= RTPIdleTimeout.load()) continue;
        // The keys are copied because RTP_Remove clears the slot. One silent side is enough to
        // remove the line with both sides; if both are listed, the second RTP_Remove finds
        // nothing.
        Removal.push_back({S.CallID, S.Media_No});
        RelayLog(true,
                 "RTP channel will be removed because of inactivity  (%s:%u -> %s:%u) - (%s) lastack=%s  media=%d "
                 "sock=%d",
                 S.SourceIP.c_str(), S.SourcePort, S.DestIP.c_str(), S.DestPort, S.CallID.c_str(),
                 rtl::FormatDateTime("hh:nn:ss", S.TimeStamp).c_str(), S.Media_No, S.SourceSock);
      }
    }
    // RTPCS is recursive, so RTP_Remove would also run under it, but FinishCall would then be
    // called with the lock still held.
    Lock.unlock();
    for (const auto& R : Removal) RTP_Remove(R.CallID, R.Media_No);
    Removal.clear();
  }
}

void TRTPData_CacheConf(TRTPData& Slot) { RelayCacheConf(Slot); }

// ---- start and stop -----------------------------------------------------------

void RTP_Start(int32_t Threads) {
  RTP_Stop();
  if (Threads < 1) Threads = 1;
  std::lock_guard Lock(RTPCS);
  // Rounds up so that the ranges cover the table: 256 slots and 3 threads give 86, hence 0-85,
  // 86-171 and 172-255. With more threads than slots Per is 1 and the loop ends after slot 255.
  const int32_t Per = (RTPDataSize + Threads - 1) / Threads;
  for (int32_t T = 0; T < Threads; ++T) {
    const int32_t Start = T * Per;
    const int32_t End = std::min(RTPDataSize - 1, Start + Per - 1);
    if (Start > End) break;
    auto Thread = ThreadTools::MakeSafeThread<TRTPThread>(false, Start, End);
    for (int32_t I = Start; I <= End; ++I) RTPData[size_t(I)].RTPThread = Thread.get();
    RTPThread.push_back(std::move(Thread));
  }
  StartConferences();
}

void RTP_Stop() {
  // The mixing threads send through the relay: they end first.
  StopConferences();
  std::vector<ThreadTools::TSafeThreadPtr<TRTPThread>> Old;
  {
    std::lock_guard Lock(RTPCS);
    // Taken out of the shared list under the lock but ended outside it: a thread needs RTPCS to
    // complete its round, so waiting for it with the lock held would deadlock.
    Old.swap(RTPThread);
    for (auto& T : Old) T->Terminate();
  }
  // Terminate comes first, so that a woken thread finds the flag set instead of going back to
  // poll.
  for (auto& T : Old) T->SetEvent();
  Old.clear();  // the deleter waits for each thread
  std::lock_guard Lock(RTPCS);
  for (int32_t I = 0; I < RTPDataSize; ++I) {
    TRTPData& S = RTPData[size_t(I)];
    if (S.SourceSock >= 0) ::close(S.SourceSock);
    for (auto* C : {&S.RTPDumpInput, &S.RTPDumpOutput}) {
      if (*C) (*C)->RD_Done(S);
      C->reset();
    }
    S = TRTPData{};
  }
}

}  // namespace SIPRTPProxy
