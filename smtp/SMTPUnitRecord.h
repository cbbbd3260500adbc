#pragma once
// SMTPUnit: the message record that every step of the delivery engine
// passes along, its per-recipient attributes and their common-value model.
//
// `TSMTPConnection` holds, first, the transient part (references, heap
// texts, the per-recipient attribute array and the fields that never leave
// memory; natural alignment, since texts and references must not sit at
// unaligned addresses) and then the public block `TSMTPPublicBlock`: a
// packed byte image of 4,788 bytes from `_PublicBegin` up to `_PublicEnd`
// that the mail queue stores with a queued message. Its offsets are a
// stored format and are checked at compile time.
//
// The public block carries a copy of an account record (`LocalUser`). Its
// secrets (the account, executable, moderation and catalog passwords) are
// never written out: `GetPublicBlock` gives the block with them as zero
// bytes, and `SetPublicBlock` reloads the account by `LocalUserEmail`.
//
// Records are made zero-filled on the heap (`NewSMTPConnection`), and
// finished with `ResetData` (Release true) before they are freed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/ShortString.h"

namespace SocketsUnit {
class TCustomWinSocket;
}
namespace ObjectCollection {
class THashObjectCollection;
}

namespace SMTPUnit {

class TDedupeObject;

/// Protocol state of a message.
enum TSMTPState : uint8_t {
  stInitial = 0,
  stMail = 1,
  stRcpt = 2,
  stData = 3,
  stDataDone = 4,
  stDisconnect = 5,
  stDataSent = 6,
  stHelo = 7,
  stEtrn = 8,
  stEtrnDone = 9,
  stEhlo = 10,
  stRcptAll = 11,
  stAtrn = 12,
  stAtrnDone = 13
};

/// What the rule engines decided for a recipient (or the whole message).
enum TSMTPAction : uint16_t { sacNone = 0, sacDelete = 1, sacSpam = 2, sacQuarantine = 3, sacReject = 4 };

/// Selects one field of `TSMTPAttribute`.
enum TSMTPAttr : uint8_t {
  saAction = 0,
  saFlags = 1,
  saNotify = 2,
  saFolder = 3,
  saHeader = 4,
  saReason = 5,
  saMatchingRule = 6,
  saIsSpam = 7,
  saBypass = 8,
  saWhitelisted = 9,
  saTrash = 10,
  saASSupport = 11,
  saQASupport = 12,
  saLocality = 13,
  saChallengeRecipient = 14,
  saMailboxPath = 15,
  saMailboxPathSet = 16,
  saDistributivity = 17
};

/// The attributes of one recipient (element i of `Attributes` belongs to
/// recipient i of `Recipient`).
struct TSMTPAttribute {
  uint16_t Action = 0;
  int32_t Flags = 0;
  std::string Notify;
  std::string Folder;
  std::string Header;
  uint16_t SpamReason = 0;
  std::string MatchingRule;
  uint16_t IsSpam = 0;
  uint16_t SpamBypass = 0;
  uint16_t Whitelisted = 0;
  uint16_t Trash = 0;
  uint16_t ASSupport = 0;
  uint16_t QASupport = 0;
  uint16_t Locality = 0;
  std::string ChallengeRecipient;
  std::string MailboxPath;
  uint16_t MailboxPathSet = 0;
  uint16_t Distributivity = 0;
};

/// Size of the public block (from `_PublicBegin` up to `_PublicEnd`).
inline constexpr std::size_t SMTPPublicBlockSize = 4788;

using StructureUnit::Boolean;

/// The fields of the record that are never stored.
struct TSMTPTransient {
  rtl::TShortString<255> FileName;
  TSMTPState State;
  int32_t DataLen;
  uint16_t Hops;
  uint8_t AVChecked;
  rtl::TShortString<63> VirusName;
  uint16_t CurrentRecipient;
  rtl::TShortString<127> LastRecipient;
  Boolean RemoteAccount;
  rtl::TShortString<63> RemoteAddress;
  rtl::TShortString<127> ENVID;
  rtl::TShortString<31> RET;
  rtl::TShortString<127> TRANSID;
  uint32_t CHECKPOINT;
  Boolean SSLProtocolFailure;
  SocketsUnit::TCustomWinSocket* ClientSocket;  ///< not owned
  std::string Temp;
  TDedupeObject* DedupeObject;  ///< shared, reference-counted; not freed by `ResetData`
  Boolean SkipArchive;
  std::string Recipient;          ///< envelope recipients joined by ";"
  std::string OriginalRecipient;  ///< recipients as first received, joined by ";"
  std::vector<TSMTPAttribute> Attributes;
  Boolean MDAHandled;
  std::string DynamicHost;
  ObjectCollection::THashObjectCollection* MilterMap;  ///< not owned
  std::string MilterResultStr;
};

#pragma pack(push, 1)
/// The stored part of the record: its byte image is what the queue keeps.
/// Scalars are unaligned: read and assign them by value.
struct TSMTPPublicBlock {
  uint8_t _PublicBegin;
  rtl::TShortString<63> Host;
  rtl::TShortString<255> From;
  Boolean Auth;
  Boolean SSL;
  Boolean IsLocalUser;
  Boolean IsLocal;
  Boolean IsLocalIP;
  Boolean IsNonUserRecipient;
  StructureUnit::TUserSetting LocalUser;
  int32_t Size;
  uint32_t ESMTPSize;
  Boolean UseESMTP;
  Boolean Trash;
  Boolean ForwardToHost;
  int32_t Flags;
  rtl::TShortString<63> TimeStamp;
  rtl::TShortString<31> MsgID;
  Boolean WhiteListed;
  Boolean IsSpam;
  uint32_t BayesianProb;
  int32_t SpamHits;
  int32_t SpamBody;
  uint16_t SpamReason;
  uint16_t SpamBypass;
  uint16_t SpamAction;
  Boolean IsRemoveList;
  rtl::TShortString<127> RemoveAddressFile;
  uint16_t Recipients;
  uint16_t RecurseCount;
  rtl::TShortString<31> OriginalMsgID;
  rtl::TShortString<255> LocalUserEmail;
  rtl::TShortString<63> Dummy;
  int32_t SAScore;
  int32_t OtherScore;
  Boolean NotCommonSpamActionSet;
  Boolean NotCommonSpamReasonSet;
  Boolean NotCommonSpamBypassSet;
  Boolean NotCommonIsSpamSet;
  Boolean NotCommonWHitelistedSet;
  Boolean NotCommonTrashSet;
  rtl::TShortString<255> MIMEFrom;
  rtl::TShortString<63> MatchingFilter;
  Boolean FileChangesDone;
  uint16_t OriginalRecipients;
  int32_t StatisticsFlags;
  Boolean SkipBypassLocalUntrusted;
  int32_t FailedLoginCount;
  Boolean RoutingProcessed;
  rtl::TShortString<127> LocalAddress;
  double DateTime;
  Boolean SkipArchiveSent;
  Boolean Forwarded;
  rtl::TShortString<255> SenderMailbox;
  rtl::TShortString<255> SenderMailboxForwardTo;
  uint8_t _PublicEnd;
};
#pragma pack(pop)

static_assert(offsetof(TSMTPPublicBlock, _PublicBegin) == 0);
static_assert(offsetof(TSMTPPublicBlock, Host) == 1);
static_assert(offsetof(TSMTPPublicBlock, From) == 65);
static_assert(offsetof(TSMTPPublicBlock, Auth) == 321);
static_assert(offsetof(TSMTPPublicBlock, SSL) == 322);
static_assert(offsetof(TSMTPPublicBlock, IsLocalUser) == 323);
static_assert(offsetof(TSMTPPublicBlock, IsLocal) == 324);
static_assert(offsetof(TSMTPPublicBlock, IsLocalIP) == 325);
static_assert(offsetof(TSMTPPublicBlock, IsNonUserRecipient) == 326);
static_assert(offsetof(TSMTPPublicBlock, LocalUser) == 327);
static_assert(offsetof(TSMTPPublicBlock, Size) == 3175);
static_assert(offsetof(TSMTPPublicBlock, ESMTPSize) == 3179);
static_assert(offsetof(TSMTPPublicBlock, UseESMTP) == 3183);
static_assert(offsetof(TSMTPPublicBlock, Trash) == 3184);
static_assert(offsetof(TSMTPPublicBlock, ForwardToHost) == 3185);
static_assert(offsetof(TSMTPPublicBlock, Flags) == 3186);
static_assert(offsetof(TSMTPPublicBlock, TimeStamp) == 3190);
static_assert(offsetof(TSMTPPublicBlock, MsgID) == 3254);
static_assert(offsetof(TSMTPPublicBlock, WhiteListed) == 3286);
static_assert(offsetof(TSMTPPublicBlock, IsSpam) == 3287);
static_assert(offsetof(TSMTPPublicBlock, BayesianProb) == 3288);
static_assert(offsetof(TSMTPPublicBlock, SpamHits) == 3292);
static_assert(offsetof(TSMTPPublicBlock, SpamBody) == 3296);
static_assert(offsetof(TSMTPPublicBlock, SpamReason) == 3300);
static_assert(offsetof(TSMTPPublicBlock, SpamBypass) == 3302);
static_assert(offsetof(TSMTPPublicBlock, SpamAction) == 3304);
static_assert(offsetof(TSMTPPublicBlock, IsRemoveList) == 3306);
static_assert(offsetof(TSMTPPublicBlock, RemoveAddressFile) == 3307);
static_assert(offsetof(TSMTPPublicBlock, Recipients) == 3435);
static_assert(offsetof(TSMTPPublicBlock, RecurseCount) == 3437);
static_assert(offsetof(TSMTPPublicBlock, OriginalMsgID) == 3439);
static_assert(offsetof(TSMTPPublicBlock, LocalUserEmail) == 3471);
static_assert(offsetof(TSMTPPublicBlock, Dummy) == 3727);
static_assert(offsetof(TSMTPPublicBlock, SAScore) == 3791);
static_assert(offsetof(TSMTPPublicBlock, OtherScore) == 3795);
static_assert(offsetof(TSMTPPublicBlock, NotCommonSpamActionSet) == 3799);
static_assert(offsetof(TSMTPPublicBlock, NotCommonSpamReasonSet) == 3800);
static_assert(offsetof(TSMTPPublicBlock, NotCommonSpamBypassSet) == 3801);
static_assert(offsetof(TSMTPPublicBlock, NotCommonIsSpamSet) == 3802);
static_assert(offsetof(TSMTPPublicBlock, NotCommonWHitelistedSet) == 3803);
static_assert(offsetof(TSMTPPublicBlock, NotCommonTrashSet) == 3804);
static_assert(offsetof(TSMTPPublicBlock, MIMEFrom) == 3805);
static_assert(offsetof(TSMTPPublicBlock, MatchingFilter) == 4061);
static_assert(offsetof(TSMTPPublicBlock, FileChangesDone) == 4125);
static_assert(offsetof(TSMTPPublicBlock, OriginalRecipients) == 4126);
static_assert(offsetof(TSMTPPublicBlock, StatisticsFlags) == 4128);
static_assert(offsetof(TSMTPPublicBlock, SkipBypassLocalUntrusted) == 4132);
static_assert(offsetof(TSMTPPublicBlock, FailedLoginCount) == 4133);
static_assert(offsetof(TSMTPPublicBlock, RoutingProcessed) == 4137);
static_assert(offsetof(TSMTPPublicBlock, LocalAddress) == 4138);
static_assert(offsetof(TSMTPPublicBlock, DateTime) == 4266);
static_assert(offsetof(TSMTPPublicBlock, SkipArchiveSent) == 4274);
static_assert(offsetof(TSMTPPublicBlock, Forwarded) == 4275);
static_assert(offsetof(TSMTPPublicBlock, SenderMailbox) == 4276);
static_assert(offsetof(TSMTPPublicBlock, SenderMailboxForwardTo) == 4532);
static_assert(offsetof(TSMTPPublicBlock, _PublicEnd) == SMTPPublicBlockSize);
static_assert(sizeof(TSMTPPublicBlock) == SMTPPublicBlockSize + 1);

/// The message record. Value-initialised (`NewSMTPConnection`) it is the
/// zero-filled record: strings empty, counts 0, references none.
struct TSMTPConnection : TSMTPTransient, TSMTPPublicBlock {
  // -- Common-value primitives (saAction, saReason, saIsSpam, saBypass,
  //    saWhitelisted, saTrash; any other attribute gives false or 0) -------
  bool CommonExists(TSMTPAttr Attr) const;
  void SetCommonExists(TSMTPAttr Attr, bool Val);
  uint16_t GetCommonVal(TSMTPAttr Attr) const;
  void SetCommonVal(TSMTPAttr Attr, uint16_t Val);

  // -- Model-level accessors ---------------------------------------------------
  /// The common value if one exists, else entry I's value (0 when missing).
  uint16_t GetRecipientAttribute(int I, TSMTPAttr Attr);
  /// Stores val for recipient I; a differing common value is first spread
  /// over the entries of all `Recipients` recipients and dropped.
  void SetRecipientAttribute(int I, TSMTPAttr Attr, uint16_t val);
  /// The common value; without one the value all recipients share (which
  /// then becomes the common value again), else 0.
  uint16_t GetGlobalAttribute(TSMTPAttr Attr);
  void SetGlobalAttribute(TSMTPAttr Attr, uint16_t val);
  /// Bitwise or of val into the common value or into every recipient's.
  void AddGlobalAttribute(TSMTPAttr Attr, uint16_t val);

  // -- Named accessors -------------------------------------------------------
  void SetGlobalIsSpam(bool IsSpam_);
  void SetGlobalTrash(bool Trash_);
  void SetGlobalWhitelisted(bool Whitelisted);
  void SetGlobalSpamAction(uint16_t Action);
  void AddGlobalSpamReason(uint16_t Reason);
  void AddGlobalSpamBypass(uint16_t Bypass);
  uint16_t GetGlobalSpamReason();
  uint16_t GetGlobalSpamBypass();
  uint16_t GetGlobalSpamAction();
  bool GetGlobalWhitelisted();
  bool GetGlobalIsSpam();
  void SetRecipientTrash(int I, bool Trash_);
  void SetRecipientIsSpam(int I, bool IsSpam_);
  void SetRecipientWhitelisted(int I, bool Whitelisted);
  void SetRecipientSpamAction(int I, uint16_t Action);
  void AddRecipientSpamReason(int I, uint16_t Reason);
  void AddRecipientSpamBypass(int I, uint16_t Bypass);
  uint16_t GetRecipientSpamAction(int I);
  uint16_t GetRecipientSpamReason(int I);
  uint16_t GetRecipientSpamBypass(int I);
  bool GetRecipientWhitelisted(int I);
  bool GetRecipientIsSpam(int I);
  bool GetRecipientTrash(int I);
  void SetGlobalAcceptAction(uint16_t Reason, uint16_t Bypass, bool WHitelist);
  void SetGlobalDeleteAction(uint16_t Reason, uint16_t Bypass);
  void SetGlobalQuarantineAction(uint16_t Reason, uint16_t Bypass);
  void SetGlobalRejectAction(uint16_t Reason, uint16_t Bypass);
  void SetGlobalSetSpamAction(uint16_t Reason, uint16_t Bypass);
  void SetRecipientAcceptAction(int I, uint16_t Reason, uint16_t Bypass, bool Whitelisted);
  void SetRecipientDeleteAction(int I, uint16_t Reason, uint16_t Bypass);
  void SetRecipientSetSpamAction(int I, uint16_t Reason, uint16_t Bypass);
  void SetRecipientQuarantineAction(int I, uint16_t Reason, uint16_t Bypass);
  void SetRecipientRejectAction(int I, uint16_t Reason, uint16_t Bypass);
  bool GetRecipientMatchingRule(int I, std::string& Result);
  /// Recipient 0's matching rule when every recipient has the same one,
  /// else empty (also with no recipients).
  void GetGlobalMatchingRule(std::string& Result);
  void SetGlobalMatchingRule(std::string_view MatchingRule);

  // -- Cached per-recipient look-ups -------------------------------------------
  bool GetRecipientASAccess(int I);
  bool GetRecipientQAAccess(int I);
  bool GetRecipientIsLocal(int I);
  bool GetRecipientIsInDistributedDomain(int I);
  void GetRecipientChallengeRecipient(int I, std::string& Result);
};

/// A zero-filled record on the heap.
std::unique_ptr<TSMTPConnection> NewSMTPConnection();

// ---- Low-level attribute access (Index below 0 is ignored) ----------------------

/// Stores Value in entry Index of a word attribute (or of `saFlags`); an
/// Index beyond the array with Value 0 stores nothing, otherwise the array
/// grows to Index + 1 entries. A text attribute is left alone.
void SetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, int64_t Value);
/// The same for a text attribute (an empty Value beyond the array stores
/// nothing); a word attribute is left alone.
void SetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, std::string_view Value);
/// Value := 0, then the field of entry Index; false when Index is beyond
/// the array. `saFlags` reads through the 32-bit form only.
bool GetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, uint16_t& Value);
bool GetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, int32_t& Value);
/// Value := empty, then the text of entry Index cut to 255 bytes.
bool GetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, std::string& Value);
/// Sets the one field of entry Index to zero or empty (when it exists).
void ResetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr);

// ---- Other operations -------------------------------------------------------------------

/// Item Index (zero-based) of the ";"-separated list, trimmed; empty when
/// there is no such item.
std::string GetRecipient(std::string_view Recipient, int Index);
/// "From: ": the envelope sender; "To: ": the current recipient; any other
/// Item: that header of the message file.
std::string GetHeaderResult(TSMTPConnection& SMTPConnection, std::string_view Item);
/// Address and port of the live socket, else the stored address (ports
/// empty without a socket). Never raise.
std::string GetSMTPConnRemoteAddress(TSMTPConnection& SMTPConnection);
std::string GetSMTPConnLocalAddress(TSMTPConnection& SMTPConnection);
std::string GetSMTPConnRemotePort(TSMTPConnection& SMTPConnection);
std::string GetSMTPConnLocalPort(TSMTPConnection& SMTPConnection);
/// Finishes a message (Release true: before the record is freed) or makes
/// the record ready for the next message of the connection (Release false).
void ResetData(TSMTPConnection& SMTPConnection, bool Release, bool ClearDynamicHost);

/// The server's own IP addresses joined by ";" (filled at start-up).
extern std::string CachedLocalIPS;
/// True when Recipient is source-routed through one of this server's own
/// addresses; pRealRecipient (cleared first) receives the final mailbox.
bool IsRelayToMyself(std::string_view Recipient, std::string* pRealRecipient);

// ---- The public block as stored ---------------------------------------------------------

/// The public block's 4,788 bytes, with the secrets of `LocalUser` (the
/// password of its layout) as zero bytes.
std::string GetPublicBlock(const TSMTPConnection& SMTPConnection);
/// Copies at most 4,788 bytes of Block into the public block (the rest of it
/// zero), then reloads `LocalUser` by `LocalUserEmail`; when the account is
/// not found the stored copy stays, with its secrets zeroed.
void SetPublicBlock(TSMTPConnection& SMTPConnection, std::string_view Block);
/// Sets the password field of the account's layout to zero bytes.
void ClearUserSecrets(StructureUnit::TUserSetting& User);

}  // namespace SMTPUnit
