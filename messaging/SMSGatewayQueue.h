#pragma once
// SMSGateway: the queue of the SMS service, its gateway settings, the
// sender-reply pairs and the SMS log.
//
// Every short message travels as one file per message part in the queue
// folder `SMSPath`. A send request writes a part with `SMSAddToQueue`; a
// gateway thread claims the oldest part it may send by moving it from the
// ".tmp" name to the ".tm$" name (`SMSClaimQueueItem`: a move that fails
// means another gateway took it), and deletes it when sent or given up. A
// claimed part left behind by a gateway that stopped is put back into the
// queue after `SMSClaimedItemMaxAge` (`SMSRequeueStaleItems`).
//
// Queue file: 12 lines ended by CR LF: type, PDU (hex), number, sender,
// the whole text in Base64, Unix time, warning, message id, authenticated
// sender, name, unique id, part number.
//
// Gateway and message IDs name files: an ID holding "/", "\" or ".." is
// refused (`SMSSafeFileID`) before it does.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/ShortString.h"
#include "smtp/MailQueueUnit.h"

namespace SMTPUnit {
struct TSMTPConnection;
}

namespace SMSGateway {

class TSMSGateway;  // the gateway thread

enum TSMSGatewayType : uint8_t { smsgtGSM = 0, smsgtHTTP = 1 };
enum TSMSType : uint8_t { tsmsPDU = 0 };

/// Settings of one gateway.
struct TSMSGatewayStruct {
  rtl::TShortString<255> ID{};    ///< names the gateway in queue file names, users' lists and requests
  bool Disabled = false;          ///< requests naming this gateway are refused
  TSMSGatewayType Type_ = smsgtGSM;
  rtl::TShortString<255> Desc{};
  std::string COMURL;             ///< serial port (GSM) or the provider's URL template (HTTP)
  std::string ATInit;             ///< extra modem commands, one per line (GSM)
  rtl::TShortString<255> SMSCenter{};
  rtl::TShortString<255> PIN{};
  rtl::TShortString<255> FromRewrite{};  ///< sender of received messages, "%s" = the number
  std::string ClientCert;         ///< client certificate of the provider's HTTPS requests
};

/// One queued message part.
struct TSMSStruct {
  TSMSType Type_ = tsmsPDU;
  std::string Data;       ///< the PDU as hex text
  std::string Number;     ///< destination as requested
  std::string Sender;     ///< e-mail address to report to and to remember for replies; may be empty
  std::string MultiData;  ///< the whole text of a multi-part message, empty for a single part
  double Time = 0;        ///< when queued (local date-time)
  int32_t Warning = 0;    ///< 1 once a delay notice was sent
  std::string MsgID;
  std::string AuthID;     ///< the authenticated sender
  std::string Name;       ///< display name of the recipient, for replies
  int32_t SeqNum = 0;     ///< part number from 1, 0 for a single part
  std::string UID;        ///< shared by all parts of one request
  std::string _FileName;  ///< the queue file (not stored in it)
};

/// Delivery report status (the delivery engine's values): accepted into
/// the queue, refused or failed, handed to the modem or provider.
using MailQueueUnit::TDeliveryReportStatus;
using MailQueueUnit::drsError;
using MailQueueUnit::drsQueue;
using MailQueueUnit::drsSent;

/// Extensions of a waiting and of a claimed queue item.
inline constexpr std::string_view SMSQueueExt = ".tmp";
inline constexpr std::string_view SMSClaimedExt = ".tm$";
/// Seconds after which a claimed item whose gateway stopped goes back to the queue.
inline constexpr int SMSClaimedItemMaxAge = 600;
/// Folder of the sender-reply pairs inside `SMSPath`.
inline constexpr std::string_view SMSReplyFolder = "_reply/";
/// Most pairs read from one pair file; further lines are dropped.
inline constexpr int SMSMaxReplyPairs = 1000;
/// Most bytes of a queue file that is read.
inline constexpr std::size_t SMSMaxQueueFileBytes = 1 << 20;

// ---- Module state (set up by the SMS service's start-up) ----------------------

/// False until the service has set up its gateways; entry points that need
/// them do nothing while it is false.
extern bool SMSGInitialized;
extern std::vector<TSMSGatewayStruct> SMSGateways;
/// The gateway threads (not owned here).
extern std::vector<TSMSGateway*> SMSGatewayList;
/// The queue folder, ending in "/".
extern rtl::TShortString<255> SMSPath;

/// Empties the module state (not the objects in it): the close-down section.
void DoneSMSGatewayQueue();

// ---- Gateways and queue files -------------------------------------------------

/// True when ID may name a file: no "/", "\" nor "..", no control byte.
bool SMSSafeFileID(std::string_view ID);
/// Index of the first gateway whose ID equals ID exactly (under `tlQueue`);
/// -1 when none or before `SMSGInitialized`.
int SMSGetGateway(std::string_view ID);
/// Path of a new queue file (not created): a unique name in `SMSPath`, then
/// "_" + the URL-encoded ID when ID is given, then ".tmp". Empty when ID is
/// not `SMSSafeFileID`.
std::string SMSCreateQueueItem(std::string_view ID);
/// The gateway ID of a queue file name: between the first "_" and the last
/// "." of the name (without folder), URL-decoded; empty without "_".
std::string SMSGetQueueItemID(std::string_view Item);
/// The 12-line text of a queue file.
std::string SMSQueueItemText(const TSMSStruct& Data);
/// Reads a queue file's text into Data (not `_FileName`); false when the
/// text is empty.
bool SMSParseQueueItem(std::string_view Text, TSMSStruct& Data);
/// Writes Data to the queue. Unless UpdateOnly, `_FileName` becomes a new
/// name for ID first (false when ID is not `SMSSafeFileID`), the addition
/// is logged and the gateways are woken. True when the file was written.
bool SMSAddToQueue(TSMSStruct& Data, std::string_view ID, bool UpdateOnly);
/// Claims the waiting item FileName (".tmp") by moving it to the ".tm$"
/// name: true and Claimed = the new path when this caller got it; false
/// when another caller moved it first or it is gone.
bool SMSClaimQueueItem(const std::string& FileName, std::string& Claimed);
/// Moves a claimed item back to its ".tmp" name with the modification time
/// now (end of the queue). True when moved.
bool SMSReleaseQueueItem(const std::string& Claimed, std::string& Released);
/// Puts back into the queue every claimed item whose file is older than
/// MaxAgeSeconds (a gateway stopped while sending it). Answers how many.
int SMSRequeueStaleItems(int MaxAgeSeconds = SMSClaimedItemMaxAge);
/// Wakes every gateway thread (under `tlQueue`), then writes the users
/// list when it changed.
void SMSNotifyGateways();

// ---- Log ------------------------------------------------------------------------

/// A line of the SMS log (when `SMSLogging` is not `ltNo`): level 0 at
/// summary, others at debug; with Gateway the line is led by its ID + ": ".
void SMSLog(std::string_view Str, const TSMSGatewayStruct* Gateway, int Level);

// ---- Sender-reply pairs -----------------------------------------------------------

/// "+" and digits of Number, a leading "+" as "00", then the last
/// `SMSLocalNumberLen` characters when there are that many.
std::string SMSNormaliseNumber(std::string_view Number);
/// The pair file of a gateway and a remote number; empty when ID is unsafe.
std::string SMSSenderReplyFile(std::string_view ID, std::string_view Number);
/// With Sender: records that Sender wrote to Number; result empty. Without:
/// whose message a reply from Number answers (Number and Name take the
/// pair's); empty when none or on a collision (*bCollision set, and the
/// configured conflict text sent back).
std::string SMSProcessSenderReply(std::string_view ID, std::string& Number, std::string& Name,
                                  std::string_view Sender, bool* bCollision = nullptr);

// ---- Messages as mail files ---------------------------------------------------------

/// Clears the record and writes a new temporary message file (".tmp") from
/// FFrom to To_ with Data as the UTF-8 body, the subject SubjectPrefix and
/// the first line of Data, and "Message-Id: " + MsgID when given. Bytes of
/// Data that are not UTF-8 are read in the system code page; body lines
/// that start with "." are dot-stuffed, as in every message file. The
/// caller deletes the file. Always true.
bool SMSGSMToEmail(SMTPUnit::TSMTPConnection& SMTPConnection, std::string_view FFrom, std::string_view To_,
                   std::string_view Data, std::string_view MsgID, std::string_view SubjectPrefix);
/// Logs a delivery report of the part for its authenticated sender (when
/// reports are on and `AuthID` is an address of a local domain). Without a
/// record one is built and its file deleted after. True when logged.
bool SMSDeliveryReport(SMTPUnit::TSMTPConnection* DummyConnection, TSMSStruct& Data, TDeliveryReportStatus Status);

}  // namespace SMSGateway
