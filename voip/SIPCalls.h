#pragma once
// SIPCalls: the call table. Every SIP call that passes the server is kept
// here by Call-ID: who called whom and from where, the targets it was forked
// to and how each answered, when it was answered and ended, and its final
// status for the call logs. The server core shows every message to
// `TSIPCallsObject::ProcessCall` before routing it.
//
// Locking: `CS` guards the table and every call in it. Messages the table
// sends (CANCEL to other forks, ACK to failed forks, BYE to hang up both
// legs) and the call-log lines are produced under the lock but leave only
// after it is released. Finished calls stay in the table for a grace period
// (late answers and retransmissions still find them), then a periodic purge
// frees them; their log lines are written before that.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SyncObjs.h"
#include "voip/SIPUnitTypes.h"

namespace SIPServer {
class TSIPServer;
}

namespace SIPUnit {

enum TSIPCallType { sctDialIn, sctDialOut };
enum TSIPCallStatus { scsAnswered, scsBusy, scsNoAnswer, scsCancelled, scsFailed, scsError, scsNone };
enum TRTPStatus { rtpsNone, rtpsEnabled, rtpsDisabled };

inline constexpr const char* TSIPCallTypeString[] = {"IN", "OUT"};
inline constexpr const char* TSIPCallStatusString[] = {"ANSWERED", "BUSY", "NOANSWER", "CANCELLED",
                                                        "FAILED",   "ERROR", ""};

/// Highest number of active calls seen, and calls created since start.
inline std::atomic<int32_t> SIPMaxCalls{0};
inline std::atomic<int32_t> SIPTotalCalls{0};

/// One call of the table.
struct TSIPCall {
  std::string CallID;
  rtl::TDateTime Start = 0, End_ = 0, TimeStamp = 0;
  bool Finished = false;
  int32_t TargetRounds = 0;
  bool GroupHop = false;
  TRTPStatus RTP = rtpsNone;
  bool RoundRobin = false;
  int32_t RoundRobinLast = -1, RoundRobinLastGood = -1;
  rtl::TDateTime RoundRobinOffset = 0;
  std::string RoundRobinContact;
  std::string URI;
  TSIPCallType Type_ = sctDialIn;
  TSIPCallStatus Status = scsNone;
  TSIPCallTarget Caller, Callee;
  std::string FromName, ToName, From, To_, ToTag;
  std::string CallerIPPort, CalleeIPPort;
  uint16_t CallerPort = 0, CalleePort = 0;
  std::string INVITERequest, INVITEResponse;
  SIPGatewayUnit::TSIPGateway* FromGateway = nullptr;
  uint32_t Amount = 0;
  int32_t StatusCode = 0, LastResponseCode = 0;
  std::vector<TSIPCallTarget> Targets;
  std::vector<std::string> IgnoreRules;
  bool MailboxLogged = false;
  bool CanControl = false;
  std::string ParticipantId, ParticipantData;
  bool HTTPactionDone = false;
  std::string HTTPactionData;
  /// Highest CSeq number seen in requests of each side; a request the
  /// server sends in a side's name takes the next one.
  uint32_t CallerCSeq = 0, CalleeCSeq = 0;
  /// The INVITE was over the call limit (the call is finished at once).
  bool Refused = false;
  /// The call's log lines are written (the purge frees only such calls).
  bool Logged = false;
  /// Place in the table's order of creation.
  uint64_t Order = 0;
};

/// The index of the first exact match of Item in Items, -1 when none.
int32_t FindArrayItem(const std::vector<std::string>& Items, std::string_view Item);

class TSIPCallsObject {
 public:
  /// PurgeIntervalMS: how often finished calls are looked at (0: no purge
  /// thread; `Purge` may still be called). Finished calls are freed when
  /// they ended at least `KeepFinishedSeconds` ago.
  explicit TSIPCallsObject(int32_t PurgeIntervalMS = 10000);
  ~TSIPCallsObject();
  TSIPCallsObject(const TSIPCallsObject&) = delete;
  TSIPCallsObject& operator=(const TSIPCallsObject&) = delete;

  /// False when a failure response must not yet go back to the caller;
  /// true otherwise (also for a message without Call-ID).
  bool ProcessCall(std::string& Packet, SIPServer::TSIPServer* SIP);
  void SetCall(std::string_view CallID, std::string_view Packet, TSIPCallStatus Status, int32_t StatusCode,
               SIPServer::TSIPServer* SIP, bool MustExist);
  /// True when the call was finished now.
  bool FinishCall(std::string_view CallID, std::string_view Packet, TSIPCallStatus Status, int32_t StatusCode,
                  bool Force, bool Kill, bool noRTP);
  /// A BYE to each leg of the answered call, in the name of the other.
  bool HangupBoth(TSIPCall& Call);
  /// The call, or none. The pointer stays valid at least until the call is
  /// finished and `KeepFinishedSeconds` have passed.
  TSIPCall* FindCall(std::string_view CallID);
  TSIPCall* FindMemberCall(std::string_view Members, TSIPCallStatus Status, std::string_view IgnoreCallID);
  int32_t ActiveCalls();
  /// False when the INVITE in Info is over the call limit. The limit is
  /// decided when the call is created (under the lock, so that concurrent
  /// INVITEs cannot pass it together); this answers that decision.
  bool AllowNewCall(const TSIPInfo& Info);
  /// Whether the message in Info comes from the caller of Call.
  static bool IsCaller(const TSIPCall& Call, const TSIPInfo& Info);
  /// Writes the call's lines to the server-wide and per-user call logs.
  void LogCall(TSIPCall& Call);
  /// Frees finished, logged calls that ended before Now minus
  /// `KeepFinishedSeconds`; the number freed.
  int32_t Purge(rtl::TDateTime Now);
  /// Number of calls in the table, finished ones included.
  int32_t Count();

  rtl::TCriticalSection CS;
  int32_t FinishedCalls = 0;  // guarded by CS
  std::atomic<int32_t> KeepFinishedSeconds{32};

 public:
  struct TDeferred;
  /// Runs Work after the outermost table lock of this thread is released
  /// (at once when none is held).
  static void DeferWork(std::function<void()> Work);

 private:
  TSIPCall* FindLocked(std::string_view CallID);
  void StatusChange(TSIPCall& Call, std::string_view Packet, TSIPCallStatus Status, int32_t StatusCode,
                    SIPServer::TSIPServer* SIP);
  bool ForkStep(TSIPCall& Call, std::string_view Packet, int32_t Code, std::string_view Method,
                SIPServer::TSIPServer* SIP);
  void PurgeLoop(int32_t IntervalMS);

  std::unordered_map<std::string, std::unique_ptr<TSIPCall>> FCalls;  // key: Call-ID in lower case; guarded by CS
  std::mutex FStopLock;
  std::condition_variable FStopSignal;
  bool FStop = false;
  std::thread FPurge;
};

/// The call table of the process (made and freed by the hosting service).
inline std::atomic<TSIPCallsObject*> SIPCalls{nullptr};

// Call logs (SIPCallLog.cpp).
/// The call-log line of Call (CR LF ended); Type replaces the call's type
/// in field 7 when given (-1: the call's own).
std::string SIPCallLogLine(const TSIPCall& Call, int32_t Type = -1);
/// Appends Line to FileName with one O_APPEND write, creating missing
/// folders; true when every byte was written.
bool SIPAppendLogLine(std::string_view FileName, std::string_view Line);
/// The server-wide call-log file for now ("" without a file name).
std::string SIPServerCallsFile();
/// The monthly call-log file of a user's mailbox folder.
std::string SIPUserCallsFile(std::string_view MailboxFolder);

}  // namespace SIPUnit
