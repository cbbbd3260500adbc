#pragma once
// SMSGateway, gateway thread: one `TSMSGateway` thread per configured
// gateway of the SMS service. It takes queued message parts one at a time,
// oldest first, sends each through its GSM modem or its HTTP provider,
// retries temporary failures at the end of the queue until the message is
// too old, sends the sender one delay notice and, when it gives up, a
// failure notice, and (GSM) polls the modem for received messages, which it
// hands to the received-message delivery (SMSGatewayReceive.h).
//
// Several gateways share the queue folder `SMSPath`: a gateway claims a
// part by renaming its ".tmp" file to ".tm$"; a rename that fails means
// another gateway took it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/ThreadTools.h"
#include "core/SocketsUnitServer.h"
#include "messaging/SMSClassUnitModem.h"
#include "messaging/SMSGatewayQueue.h"

namespace SMSGateway {

/// At most one device check and poll for received messages per this many seconds.
inline constexpr int SMSCheckIntervalSecs = 5;
/// Wait on the wake-up event when nothing was sent.
inline constexpr int SMSIdleWaitMs = 5000;
/// Consecutive failures after which a GSM modem is initialised again.
inline constexpr int SMSReinitAfterFailures = 3;
/// How long a sent first part lets the later parts of its message go out.
inline constexpr int SMSMultipartWindowSecs = 600;
/// Age after which the parts of a received concatenated message that never
/// became complete are delivered as they are (missing parts marked), and
/// taken off the modem.
inline constexpr int SMSIncompleteSetExpirySecs = 3600;
/// Time a provider request may take as a whole.
inline constexpr int SMSProviderTimeoutMs = 30000;
/// The reply of a modem that refused a PDU for good (invalid PDU parameter).
inline constexpr std::string_view SMSPermanentModemError = "\r\n+CMS ERROR: 304";

/// Whether an answer of a provider (HTTP status, -1 for none) is worth a
/// retry: no answer, 429 and 5xx are temporary; any other 4xx is final;
/// other codes (3xx and the like) are temporary.
bool IsTemporaryHTTPFailure(int StatusCode);

class TSMSGateway : public ThreadTools::TSafeThread {
 public:
  /// Copies the settings, makes the event, the modem driver (GSM; its log
  /// goes to `SMSLog` with this gateway) and the success hash. The thread
  /// starts once construction is over (`ThreadTools::MakeSafeThread`),
  /// unless CreateSuspended.
  explicit TSMSGateway(const TSMSGatewayStruct& FSettings, bool CreateSuspended = false);
  ~TSMSGateway() override;

  /// Wake-up event, set by `SMSNotifyGateways` and `Add` from other threads.
  SocketsUnit::TSocketEvent Event;
  /// Consecutive failures of a GSM gateway.
  int32_t FailedChecks = 0;
  /// `UID`s of multi-part messages whose first part went out (600 s).
  std::unique_ptr<ObjectCollection::TExpireHashObjectCollection> SuccessHash;
  std::mutex SuccessHashCS;
  TSMSGatewayStruct Settings;
  /// The modem driver; GSM gateways only. Set its `Sleeper` and
  /// `ReadTimeout` before the thread runs.
  std::unique_ptr<SMSClassUnit::TSMSClass> SMS;
  /// Bound of one provider request in ms (HTTP).
  int ProviderTimeoutMs = SMSProviderTimeoutMs;

  /// `SMSAddToQueue(Data, Settings.ID, false)`, then wakes this thread.
  bool Add(TSMSStruct& Data);
  /// The oldest queued part this gateway may send (its file bound to no
  /// gateway or to this one, loadable, allowed by
  /// `CanSendMultimessagePart`); a later part that may not go yet is
  /// deleted once older than `SMSExpireMins`. With Acquire the file is
  /// claimed (".tm$") and `Data._FileName` follows it. False when none.
  bool Get(TSMSStruct& Data, bool Acquire);
  /// Reads a queue file (12 lines). False when it is missing or empty.
  static bool LoadDataFromFile(std::string_view FName, TSMSStruct& Data);
  /// Sends one claimed part and settles its file: deleted when sent or
  /// given up (failure notice), otherwise put back at the end of the queue
  /// (a delay notice once it is `UndeliverableWarning` minutes old). True
  /// when sent.
  bool Send(TSMSStruct& Data);
  /// Reset: the failure count starts again. Otherwise (GSM) one failure
  /// more; the third asks for a new initialisation of the modem.
  void ProcessFailed(bool Reset);
  /// HTTP: true. GSM: true when the modem is set up, else (first use, or
  /// after `ProcessFailed` asked for it) the initialisation dialogue;
  /// true when the modem took it.
  bool CheckDevice();
  /// `CheckDevice`, then (GSM) the received messages on the modem.
  bool Check();
  void RememberSuccess(const TSMSStruct& Data);
  /// True for single parts and first parts; later parts only while their
  /// first part's success is known (`SMSMultipartWindowSecs`).
  bool CanSendMultimessagePart(const TSMSStruct& Data);

  /// Sends the part through the provider (SMSGatewayProvider.cpp). Status:
  /// the answer's HTTP status, -1 when there was none. True on a 2xx
  /// answer, and for a later part of a concatenated message (the first
  /// part carried the whole text).
  bool SendHTTPSMS(const TSMSStruct& Data, int& Status);

  /// Delivers the text Data received from Number as mail
  /// (SMSGatewayReceive.cpp). True when it was delivered, or kept in the
  /// failed folder; false when it could not even be kept (the caller then
  /// leaves it on the modem).
  bool ProcessMessage(std::string_view Data, std::string_view Number);
  /// The sender text of a received message: display name (Number when
  /// Name is empty), blank, "<" + `FromRewrite` applied to the number + ">".
  std::string CreateFromHeader(std::string_view Number, std::string_view Name) const;

  /// Handles the entries ("PDU;index") listed by the modem: single messages
  /// and complete concatenated sets are delivered and deleted from the
  /// modem; sets still missing parts stay there until complete or
  /// `SMSIncompleteSetExpirySecs` old.
  void ProcessReceivedList(const std::vector<std::string>& List);

 protected:
  void Execute() override;

 private:
  std::string FileTitle(const std::string& FileName) const;
  /// First time each incomplete received set (number, reference, count) was seen.
  std::map<std::string, double> FPartialSets;
};

}  // namespace SMSGateway
