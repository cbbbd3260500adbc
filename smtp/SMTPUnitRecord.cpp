/*
 * Holds the spam verdicts and other attributes of a message's recipients, prepares the record for
 * its next message and converts its public block to and from stored bytes. Six verdict attributes
 * have two homes: one common value in the record, or one value per entry of Attributes once
 * recipients differ, with a NotCommon flag telling which counts. Named setters go through the
 * model-level accessors, which split a common value on the first difference and fold equal entries
 * back when a global value is read. Entries are matched to recipients by index, so the recipient
 * list and Attributes must be cleared together, as ResetData does.
 */
#include "smtp/SMTPUnitRecord.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/SocketsUnit.h"
#include "filters/AntiSpamUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPPending.h"
#include "smtp/SpamChallengeResponse.h"
#include "smtp/SMTPUnitForward.h"

namespace SMTPUnit {

using StructureUnit::TUserSetting;

std::string CachedLocalIPS;

namespace {

/// The longest text an attribute gives out.
constexpr std::size_t MaxAttributeText = 255;

// Maps an attribute to its 16-bit field. Null also serves callers as the test that Attr is not a
// word attribute; saFlags is absent because its field is 32 bits wide, so callers handle it
// separately.
uint16_t* WordField(TSMTPAttribute& A, TSMTPAttr Attr) {
  switch (Attr) {
    case saAction: return &A.Action;
    case saReason: return &A.SpamReason;
    case saIsSpam: return &A.IsSpam;
    case saBypass: return &A.SpamBypass;
    case saWhitelisted: return &A.Whitelisted;
    case saTrash: return &A.Trash;
    case saASSupport: return &A.ASSupport;
    case saQASupport: return &A.QASupport;
    case saLocality: return &A.Locality;
    case saMailboxPathSet: return &A.MailboxPathSet;
    case saDistributivity: return &A.Distributivity;
    default: return nullptr;
  }
}

// Counterpart of WordField for the text attributes. No attribute is found by both functions, so a
// null from each leaves just saFlags or an unknown value.
std::string* TextField(TSMTPAttribute& A, TSMTPAttr Attr) {
  switch (Attr) {
    case saNotify: return &A.Notify;
    case saFolder: return &A.Folder;
    case saHeader: return &A.Header;
    case saMatchingRule: return &A.MatchingRule;
    case saChallengeRecipient: return &A.ChallengeRecipient;
    case saMailboxPath: return &A.MailboxPath;
    default: return nullptr;
  }
}

/// Entry Index, grown to when Grow; none for an Index below 0 or beyond the
/// array without Grow.
TSMTPAttribute* Entry(TSMTPConnection& C, int Index, bool Grow) {
  // Must come before the cast: -1 as an unsigned size would be huge, and growing the array to it
  // would fail.
  if (Index < 0) return nullptr;
  const auto i = static_cast<std::size_t>(Index);
  if (i >= C.Attributes.size()) {
    if (!Grow) return nullptr;
    // Growing may move the array, so a pointer from an earlier Entry call must not be used
    // afterwards. Index 3 on an empty array makes four entries, of which 0 to 2 hold default
    // values.
    C.Attributes.resize(i + 1);
  }
  return &C.Attributes[i];
}

/// The per-recipient flag of one of the six attributes with a common value.
Boolean* NotCommonFlag(TSMTPConnection& C, TSMTPAttr Attr) {
  // The flags are stored inverted: 0 means the common value holds. A zero-filled record therefore
  // starts with a valid common value of 0 for these attributes, without any set-up.
  switch (Attr) {
    case saAction: return &C.NotCommonSpamActionSet;
    case saReason: return &C.NotCommonSpamReasonSet;
    case saBypass: return &C.NotCommonSpamBypassSet;
    case saIsSpam: return &C.NotCommonIsSpamSet;
    case saWhitelisted: return &C.NotCommonWHitelistedSet;
    case saTrash: return &C.NotCommonTrashSet;
    default: return nullptr;
  }
}

}  // namespace

// make_unique value-initialises the record, which zeroes the plain fields that have no
// initialisers of their own. A default-initialised record would leave them undetermined, including
// the flags that choose between common and separate values.
std::unique_ptr<TSMTPConnection> NewSMTPConnection() { return std::make_unique<TSMTPConnection>(); }

// ---- Low-level attribute access -----------------------------------------------------------

void SetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, int64_t Value) {
  // A throwaway entry used to learn the kind of Attr before the real array is touched, so a wrong
  // kind of attribute cannot make the array grow.
  TSMTPAttribute Probe;
  if (Attr != saFlags && !WordField(Probe, Attr)) return;
  // A missing entry already reads as 0, so storing 0 needs no growth. An existing entry is still
  // overwritten with 0.
  TSMTPAttribute* E = Entry(SMTPConnection, Index, Value != 0);
  if (!E) return;
  if (Attr == saFlags)
    E->Flags = static_cast<int32_t>(Value);
  else
    *WordField(*E, Attr) = static_cast<uint16_t>(Value);
}

void SetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, std::string_view Value) {
  TSMTPAttribute Probe;
  if (!TextField(Probe, Attr)) return;
  // An empty text grows nothing, for the same reason as a zero word, but it does clear the text of
  // an entry that exists.
  TSMTPAttribute* E = Entry(SMTPConnection, Index, !Value.empty());
  if (E) TextField(*E, Attr)->assign(Value);
}

bool GetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, uint16_t& Value) {
  Value = 0;
  TSMTPAttribute* E = Entry(SMTPConnection, Index, false);
  if (!E) return false;
  // For a text attribute or saFlags the value stays 0 and the result is still true: the result
  // tells that the entry exists, not that the attribute fits this form.
  if (const uint16_t* F = WordField(*E, Attr)) Value = *F;
  return true;
}

bool GetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, int32_t& Value) {
  Value = 0;
  TSMTPAttribute* E = Entry(SMTPConnection, Index, false);
  if (!E) return false;
  if (Attr == saFlags)
    Value = E->Flags;
  else if (const uint16_t* F = WordField(*E, Attr))
    Value = *F;
  return true;
}

bool GetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr, std::string& Value) {
  Value.clear();
  TSMTPAttribute* E = Entry(SMTPConnection, Index, false);
  if (!E) return false;
  // Copies at most 255 bytes from the start; the stored text itself is not shortened.
  if (const std::string* F = TextField(*E, Attr)) Value.assign(*F, 0, MaxAttributeText);
  return true;
}

void ResetSMTPAttribute(TSMTPConnection& SMTPConnection, int Index, TSMTPAttr Attr) {
  // Never grows the array, and leaves the entry's other fields and the array's size as they are.
  TSMTPAttribute* E = Entry(SMTPConnection, Index, false);
  if (!E) return;
  if (Attr == saFlags)
    E->Flags = 0;
  else if (uint16_t* W = WordField(*E, Attr))
    *W = 0;
  else if (std::string* T = TextField(*E, Attr))
    T->clear();
}

// ---- Common-value primitives ----------------------------------------------------------------

bool TSMTPConnection::CommonExists(TSMTPAttr Attr) const {
  // NotCommonFlag wants a mutable record because SetCommonExists writes through its result. Here
  // the flag is just read, so the cast changes nothing.
  const Boolean* F = NotCommonFlag(const_cast<TSMTPConnection&>(*this), Attr);
  // Both conditions matter: an attribute without a flag has no common value and must go to the
  // entries.
  return F && *F == 0;
}

void TSMTPConnection::SetCommonExists(TSMTPAttr Attr, bool Val) {
  if (Boolean* F = NotCommonFlag(*this, Attr)) *F = Val ? 0 : 1;
}

uint16_t TSMTPConnection::GetCommonVal(TSMTPAttr Attr) const {
  switch (Attr) {
    case saAction: return SpamAction;
    case saReason: return SpamReason;
    case saBypass: return SpamBypass;
    // The three Boolean fields are brought to 0 or 1, so a stored byte with another non-zero value
    // still compares equal to the 1 that the named setters pass.
    case saIsSpam: return IsSpam != 0 ? 1 : 0;
    case saWhitelisted: return WhiteListed != 0 ? 1 : 0;
    case saTrash: return Trash != 0 ? 1 : 0;
    default: return 0;
  }
}

void TSMTPConnection::SetCommonVal(TSMTPAttr Attr, uint16_t Val) {
  switch (Attr) {
    case saAction: SpamAction = Val; break;
    case saReason: SpamReason = Val; break;
    case saBypass: SpamBypass = Val; break;
    case saIsSpam: IsSpam = Val != 0; break;
    case saWhitelisted: WhiteListed = Val != 0; break;
    case saTrash: Trash = Val != 0; break;
    default: break;
  }
}

// ---- Model-level accessors ------------------------------------------------------------------

uint16_t TSMTPConnection::GetRecipientAttribute(int I, TSMTPAttr Attr) {
  // The common value goes first because entries may hold outdated values while it is valid.
  if (CommonExists(Attr)) return GetCommonVal(Attr);
  uint16_t V = 0;
  GetSMTPAttribute(*this, I, Attr, V);
  return V;
}

void TSMTPConnection::SetRecipientAttribute(int I, TSMTPAttr Attr, uint16_t val) {
  if (CommonExists(Attr)) {
    const uint16_t Common = GetCommonVal(Attr);
    // An equal value changes nothing, so the common value survives and the entries stay untouched.
    if (Common == val) return;
    const int Count = Recipients;
    // Spreads the old value before the new one is stored. With three recipients, common value 2
    // and a call for recipient 1 with 3, the entries become 2, 2, 2 here and 2, 3, 2 after the
    // last line. The loop also runs for a common value of 0, since it must overwrite outdated
    // entries left from before the common value was set.
    for (int i = 0; i < Count; ++i) SetSMTPAttribute(*this, i, Attr, int64_t{Common});
    SetCommonExists(Attr, false);
  }
  // Has to follow the loop, which would otherwise put the old common value back over this one.
  SetSMTPAttribute(*this, I, Attr, int64_t{val});
}

// A result of 0 is ambiguous: the recipients may share the value 0, may differ, or there may be
// none. Although it is a getter, it can change where the value is kept.
uint16_t TSMTPConnection::GetGlobalAttribute(TSMTPAttr Attr) {
  if (CommonExists(Attr)) return GetCommonVal(Attr);
  const int Count = Recipients;
  if (Count == 0) return 0;
  // A recipient without an entry has the value 0.
  uint16_t First = 0;
  GetSMTPAttribute(*this, 0, Attr, First);
  for (int i = 1; i < Count; ++i) {
    uint16_t V = 0;
    GetSMTPAttribute(*this, i, Attr, V);
    if (V != First) return 0;
  }
  // Folds equal entries back into one common value, so 2, 2, 2 becomes common value 2. Attributes
  // without a flag have no common field and stay in their entries.
  if (NotCommonFlag(*this, Attr)) {
    SetCommonVal(Attr, First);
    SetCommonExists(Attr, true);
  }
  return First;
}

// Leaves the entries alone. Their old values are hidden while the common value holds, and are
// overwritten by the spreading in SetRecipientAttribute before they could count again.
void TSMTPConnection::SetGlobalAttribute(TSMTPAttr Attr, uint16_t val) {
  SetCommonVal(Attr, val);
  SetCommonExists(Attr, true);
}

void TSMTPConnection::AddGlobalAttribute(TSMTPAttr Attr, uint16_t val) {
  if (CommonExists(Attr)) {
    SetGlobalAttribute(Attr, GetGlobalAttribute(Attr) | val);
    return;
  }
  const int Count = Recipients;
  // Without a common value each recipient keeps its own bits: adding 2 to the values 1 and 4 gives
  // 3 and 6.
  for (int i = 0; i < Count; ++i) SetRecipientAttribute(i, Attr, GetRecipientAttribute(i, Attr) | val);
}

// ---- Named accessors ------------------------------------------------------------------------

void TSMTPConnection::SetGlobalIsSpam(bool IsSpam_) { SetGlobalAttribute(saIsSpam, IsSpam_ ? 1 : 0); }
void TSMTPConnection::SetGlobalTrash(bool Trash_) { SetGlobalAttribute(saTrash, Trash_ ? 1 : 0); }
void TSMTPConnection::SetGlobalWhitelisted(bool Whitelisted) {
  SetGlobalAttribute(saWhitelisted, Whitelisted ? 1 : 0);
}
void TSMTPConnection::SetGlobalSpamAction(uint16_t Action) { SetGlobalAttribute(saAction, Action); }
void TSMTPConnection::AddGlobalSpamReason(uint16_t Reason) {
  // A zero adds no bits, so the entries need not be walked.
  if (Reason != 0) AddGlobalAttribute(saReason, Reason);
}
void TSMTPConnection::AddGlobalSpamBypass(uint16_t Bypass) {
  if (Bypass != 0) AddGlobalAttribute(saBypass, Bypass);
}
uint16_t TSMTPConnection::GetGlobalSpamReason() { return GetGlobalAttribute(saReason); }
uint16_t TSMTPConnection::GetGlobalSpamBypass() { return GetGlobalAttribute(saBypass); }
uint16_t TSMTPConnection::GetGlobalSpamAction() { return GetGlobalAttribute(saAction); }
bool TSMTPConnection::GetGlobalWhitelisted() { return GetGlobalAttribute(saWhitelisted) != 0; }
bool TSMTPConnection::GetGlobalIsSpam() { return GetGlobalAttribute(saIsSpam) != 0; }

void TSMTPConnection::SetRecipientTrash(int I, bool Trash_) { SetRecipientAttribute(I, saTrash, Trash_ ? 1 : 0); }
void TSMTPConnection::SetRecipientIsSpam(int I, bool IsSpam_) {
  SetRecipientAttribute(I, saIsSpam, IsSpam_ ? 1 : 0);
}
void TSMTPConnection::SetRecipientWhitelisted(int I, bool Whitelisted) {
  SetRecipientAttribute(I, saWhitelisted, Whitelisted ? 1 : 0);
}
void TSMTPConnection::SetRecipientSpamAction(int I, uint16_t Action) { SetRecipientAttribute(I, saAction, Action); }
void TSMTPConnection::AddRecipientSpamReason(int I, uint16_t Reason) {
  // Reads through the common value, so shared bits are kept: with common reason 1, adding 4 for
  // one recipient gives it 5 and leaves the others at 1.
  if (Reason != 0) SetRecipientAttribute(I, saReason, GetRecipientAttribute(I, saReason) | Reason);
}
void TSMTPConnection::AddRecipientSpamBypass(int I, uint16_t Bypass) {
  if (Bypass != 0) SetRecipientAttribute(I, saBypass, GetRecipientAttribute(I, saBypass) | Bypass);
}
uint16_t TSMTPConnection::GetRecipientSpamAction(int I) { return GetRecipientAttribute(I, saAction); }
uint16_t TSMTPConnection::GetRecipientSpamReason(int I) { return GetRecipientAttribute(I, saReason); }
uint16_t TSMTPConnection::GetRecipientSpamBypass(int I) { return GetRecipientAttribute(I, saBypass); }
bool TSMTPConnection::GetRecipientWhitelisted(int I) { return GetRecipientAttribute(I, saWhitelisted) != 0; }
bool TSMTPConnection::GetRecipientIsSpam(int I) { return GetRecipientAttribute(I, saIsSpam) != 0; }
bool TSMTPConnection::GetRecipientTrash(int I) { return GetRecipientAttribute(I, saTrash) != 0; }

// Clears the spam and trash marks but adds to the reason and bypass bits, so the grounds of
// earlier decisions stay recorded. With WHitelist false an existing whitelist mark is kept, not
// removed.
void TSMTPConnection::SetGlobalAcceptAction(uint16_t Reason, uint16_t Bypass, bool WHitelist) {
  SetGlobalIsSpam(false);
  SetGlobalTrash(false);
  if (WHitelist) SetGlobalWhitelisted(true);
  SetGlobalSpamAction(sacNone);
  AddGlobalSpamReason(Reason);
  AddGlobalSpamBypass(Bypass);
}

// Leaves the spam mark as it was; the outcome is carried by the trash mark and the action.
void TSMTPConnection::SetGlobalDeleteAction(uint16_t Reason, uint16_t Bypass) {
  SetGlobalTrash(true);
  SetGlobalSpamAction(sacDelete);
  AddGlobalSpamReason(Reason);
  AddGlobalSpamBypass(Bypass);
}

// Clears the trash mark that an earlier delete or reject decision may have set, and keeps the spam
// mark.
void TSMTPConnection::SetGlobalQuarantineAction(uint16_t Reason, uint16_t Bypass) {
  SetGlobalTrash(false);
  SetGlobalSpamAction(sacQuarantine);
  AddGlobalSpamReason(Reason);
  AddGlobalSpamBypass(Bypass);
}

// Differs from the delete decision just in the action value; both set the trash mark.
void TSMTPConnection::SetGlobalRejectAction(uint16_t Reason, uint16_t Bypass) {
  SetGlobalTrash(true);
  SetGlobalSpamAction(sacReject);
  AddGlobalSpamReason(Reason);
  AddGlobalSpamBypass(Bypass);
}

void TSMTPConnection::SetGlobalSetSpamAction(uint16_t Reason, uint16_t Bypass) {
  SetGlobalIsSpam(true);
  SetGlobalTrash(false);
  SetGlobalSpamAction(sacSpam);
  AddGlobalSpamReason(Reason);
  AddGlobalSpamBypass(Bypass);
}

// Each setter may split a common value on its own, so afterwards some attributes can be kept per
// recipient while others remain common. The other recipients keep their values either way.
void TSMTPConnection::SetRecipientAcceptAction(int I, uint16_t Reason, uint16_t Bypass, bool Whitelisted) {
  SetRecipientIsSpam(I, false);
  SetRecipientTrash(I, false);
  SetRecipientSpamAction(I, sacNone);
  if (Whitelisted) SetRecipientWhitelisted(I, true);
  AddRecipientSpamReason(I, Reason);
  AddRecipientSpamBypass(I, Bypass);
}

void TSMTPConnection::SetRecipientDeleteAction(int I, uint16_t Reason, uint16_t Bypass) {
  SetRecipientTrash(I, true);
  SetRecipientSpamAction(I, sacDelete);
  AddRecipientSpamReason(I, Reason);
  AddRecipientSpamBypass(I, Bypass);
}

void TSMTPConnection::SetRecipientSetSpamAction(int I, uint16_t Reason, uint16_t Bypass) {
  SetRecipientTrash(I, false);
  SetRecipientSpamAction(I, sacSpam);
  SetRecipientIsSpam(I, true);
  AddRecipientSpamReason(I, Reason);
  AddRecipientSpamBypass(I, Bypass);
}

// Like the global form, this drops the trash mark of an earlier decision and leaves the spam mark
// alone.
void TSMTPConnection::SetRecipientQuarantineAction(int I, uint16_t Reason, uint16_t Bypass) {
  SetRecipientSpamAction(I, sacQuarantine);
  SetRecipientTrash(I, false);
  AddRecipientSpamReason(I, Reason);
  AddRecipientSpamBypass(I, Bypass);
}

void TSMTPConnection::SetRecipientRejectAction(int I, uint16_t Reason, uint16_t Bypass) {
  SetRecipientTrash(I, true);
  SetRecipientSpamAction(I, sacReject);
  AddRecipientSpamReason(I, Reason);
  AddRecipientSpamBypass(I, Bypass);
}

bool TSMTPConnection::GetRecipientMatchingRule(int I, std::string& Result) {
  return GetSMTPAttribute(*this, I, saMatchingRule, Result);
}

void TSMTPConnection::GetGlobalMatchingRule(std::string& Result) {
  Result.clear();
  const int Count = Recipients;
  if (Count == 0) return;
  std::string First, Other;
  GetSMTPAttribute(*this, 0, saMatchingRule, First);
  for (int i = 1; i < Count; ++i) {
    // The getter empties Other first, so a recipient without an entry counts as having an empty
    // rule instead of repeating the previous recipient's text.
    GetSMTPAttribute(*this, i, saMatchingRule, Other);
    if (Other != First) return;
  }
  Result = std::move(First);
}

void TSMTPConnection::SetGlobalMatchingRule(std::string_view MatchingRule) {
  const int Count = Recipients;
  // Matching rules have no common value, so the text is copied to each recipient. Recipients added
  // later do not receive it.
  for (int i = 0; i < Count; ++i) SetSMTPAttribute(*this, i, saMatchingRule, MatchingRule);
}

// ---- Cached per-recipient look-ups ----------------------------------------------------------

bool TSMTPConnection::GetRecipientASAccess(int I) {
  uint16_t V = 0;
  GetSMTPAttribute(*this, I, saASSupport, V);
  if (V == 2) return true;
  if (V == 1) return false;
  std::string Address = GetRecipient(Recipient, I);
  const bool Result = AntiSpamUnit::CheckASUserMode(Address, nullptr, true);
  SetSMTPAttribute(*this, I, saASSupport, int64_t{Result ? 2 : 1});
  return Result;
}

// Uses the same 0, 1, 2 coding as GetRecipientASAccess, in a field of its own, so the two answers
// are cached independently.
bool TSMTPConnection::GetRecipientQAAccess(int I) {
  uint16_t V = 0;
  GetSMTPAttribute(*this, I, saQASupport, V);
  if (V == 2) return true;
  if (V == 1) return false;
  std::string Address = GetRecipient(Recipient, I);
  const bool Result = SpamChallengeResponse::CheckChallengeUserMode(Address, nullptr, true);
  SetSMTPAttribute(*this, I, saQASupport, int64_t{Result ? 2 : 1});
  return Result;
}

bool TSMTPConnection::GetRecipientIsLocal(int I) {
  uint16_t V = 0;
  GetSMTPAttribute(*this, I, saLocality, V);
  // Two different codes count as local and 3 as not local; any other value leads to the look-up.
  if (V == 1 || V == 2) return true;
  if (V == 3) return false;
  const bool Result = CommandUnit::IsLocalRecipient(GetRecipient(Recipient, I));
  // Caches just the negative answer. A positive one is looked up again on the next call, since
  // nothing here chooses between codes 1 and 2.
  if (!Result) SetSMTPAttribute(*this, I, saLocality, int64_t{3});
  return Result;
}

// Reads the stored mark without any look-up, so a recipient whose mark was never set gives false.
bool TSMTPConnection::GetRecipientIsInDistributedDomain(int I) {
  uint16_t V = 0;
  GetSMTPAttribute(*this, I, saDistributivity, V);
  return V == 1;
}

void TSMTPConnection::GetRecipientChallengeRecipient(int I, std::string& Result) {
  GetSMTPAttribute(*this, I, saChallengeRecipient, Result);
  if (!Result.empty()) return;
  std::string Address = GetRecipient(Recipient, I);
  Result = SpamChallengeResponse::GetChallengeRecipient(Address, nullptr, true);
  // Cut before storing so that the first call returns the same text as later calls, which read the
  // cached copy through a getter with the same limit.
  if (Result.size() > MaxAttributeText) Result.resize(MaxAttributeText);
  // An empty answer is not cached, so the look-up is repeated on the next call.
  if (!Result.empty()) SetSMTPAttribute(*this, I, saChallengeRecipient, Result);
}

// ---- Other operations -------------------------------------------------------------------------

std::string GetRecipient(std::string_view Recipient, int Index) {
  if (Index < 0) return {};
  return StringUnit::StrIndex(Recipient, Index, ';');
}

std::string GetHeaderResult(TSMTPConnection& SMTPConnection, std::string_view Item) {
  // Items are compared exactly, with colon and blank: "From:" without the blank is looked up in
  // the message file instead. For these two items the envelope is used, so the headers of the file
  // may say something different.
  if (Item == "From: ") return SMTPConnection.From.Str();
  if (Item == "To: ") return GetRecipient(SMTPConnection.Recipient, SMTPConnection.CurrentRecipient);
  return MimeUnit::GetFileHeaderExtString(SMTPConnection.FileName.View(), Item);
}

namespace {

constexpr std::size_t MaxConnText = 255;

std::string CutConnText(std::string S) {
  if (S.size() > MaxConnText) S.resize(MaxConnText);
  return S;
}

// Shared path of the four address and port getters. Stored is used just when there is no socket; a
// socket that fails to answer gives an empty text, not the stored one.
template <typename F>
std::string AskSocket(TSMTPConnection& C, F&& Ask, std::string_view Stored, bool HasStored) {
  if (!C.ClientSocket) return HasStored ? std::string(Stored) : std::string();
  // Keeps the callers' promise never to raise: whatever Ask throws ends here as an empty text.
  try {
    return CutConnText(Ask(*C.ClientSocket));
  } catch (...) {
    return {};
  }
}

// A port of 0 or below means no usable port and gives an empty text rather than "0".
std::string PortText(int Port) { return Port > 0 ? rtl::IntToStr(Port) : std::string(); }

}  // namespace

std::string GetSMTPConnRemoteAddress(TSMTPConnection& SMTPConnection) {
  return AskSocket(
      SMTPConnection, [](SocketsUnit::TCustomWinSocket& S) { return S.GetRemoteAddress(); },
      SMTPConnection.RemoteAddress.View(), true);
}

std::string GetSMTPConnLocalAddress(TSMTPConnection& SMTPConnection) {
  return AskSocket(
      SMTPConnection, [](SocketsUnit::TCustomWinSocket& S) { return S.GetLocalAddress(); },
      SMTPConnection.LocalAddress.View(), true);
}

std::string GetSMTPConnRemotePort(TSMTPConnection& SMTPConnection) {
  // Passes false because the record stores no port to fall back on.
  return AskSocket(
      SMTPConnection, [](SocketsUnit::TCustomWinSocket& S) { return PortText(S.GetRemotePort()); }, {}, false);
}

std::string GetSMTPConnLocalPort(TSMTPConnection& SMTPConnection) {
  return AskSocket(
      SMTPConnection, [](SocketsUnit::TCustomWinSocket& S) { return PortText(S.GetLocalPort()); }, {}, false);
}

void ResetData(TSMTPConnection& SMTPConnection, bool Release, bool ClearDynamicHost) {
  TSMTPConnection& C = SMTPConnection;
  // A cut transfer is settled first: the recipients of a resumable one are
  // written out before the recipient list is cleared below.
  if (!Release && C.State == stData) {
    // Without a transaction id the partial file cannot be resumed, so it is deleted. With one the
    // file stays, and its name must still be set here, because FileName is cleared further down.
    if (C.TRANSID.Empty()) {
      if (!C.FileName.Empty()) FileUnit::DeleteFileUTF8(C.FileName.View(), false);
    } else {
      SetTransIDRecipients(C, C.FileName.View());
    }
  }
  C.Temp.clear();
  C.Recipient.clear();
  C.Attributes.clear();
  C.OriginalRecipient.clear();
  if (ClearDynamicHost) C.DynamicHost.clear();
  C.MIMEFrom.Clear();
  // A record about to be freed needs no reset of its plain fields, and this path neither deletes
  // the message file nor settles a transfer.
  if (Release) return;

  // From here on, state of the finished message is reset one field at a time. Fields not listed,
  // such as Host, Auth, SSL, ClientSocket and RemoteAddress, carry over to the next message, so a
  // new field that belongs to one message has to be added here.
  C.LastRecipient.Clear();
  C.State = stInitial;
  C.From.Clear();
  C.FileName.Clear();
  C.DataLen = 0;
  C.Recipients = 0;
  C.OriginalRecipients = 0;
  C.ENVID.Clear();
  C.TRANSID.Clear();
  C.RET.Clear();
  C.MsgID.Clear();
  C.OriginalMsgID.Clear();
  C.Size = 0;
  C.RecurseCount = 0;
  C.IsLocal = 0;
  C.LocalUserEmail.Clear();
  C.IsLocalUser = 0;
  C.ForwardToHost = 0;
  C.Flags = 0;
  C.UseESMTP = 0;
  C.RemoveAddressFile.Clear();
  C.IsRemoveList = 0;
  C.IsSpam = 0;
  C.SpamAction = 0;
  C.WhiteListed = 0;
  C.Trash = 0;
  C.SpamReason = 0;
  C.SpamHits = 0;
  C.SAScore = 0;
  C.BayesianProb = 0;
  C.SpamBody = 0;
  C.SpamBypass = 0;
  C.AVChecked = 0;
  // Zero makes the common values valid again. They were zeroed above and the entries are gone, so
  // the next message starts with no verdict for any recipient.
  C.NotCommonSpamActionSet = 0;
  C.NotCommonSpamReasonSet = 0;
  C.NotCommonSpamBypassSet = 0;
  C.NotCommonIsSpamSet = 0;
  C.NotCommonWHitelistedSet = 0;
  C.NotCommonTrashSet = 0;
  C.FileChangesDone = 0;
  C.SSLProtocolFailure = 0;
  C.SkipArchive = 0;
  C.SkipBypassLocalUntrusted = 0;
  C.MDAHandled = 0;
  C.RoutingProcessed = 0;
  C.DateTime = 0;
}

bool IsRelayToMyself(std::string_view Recipient, std::string* pRealRecipient) {
  if (pRealRecipient) pRealRecipient->clear();
  std::string Address(Recipient), Host;
  if (!CheckSourceRelay(Address, Host)) return false;
  // Takes the text before the first colon, or the whole text when there is none: "a:b" gives "a".
  const std::string First = Host.substr(0, Host.find(':'));
  if (First.empty() || CachedLocalIPS.empty()) return false;
  // The added semicolons make just whole list items match; otherwise an address that is the
  // beginning of a longer one in the list would be taken for it.
  if ((";" + CachedLocalIPS + ";").find(";" + First + ";") == std::string::npos) return false;
  if (pRealRecipient) {
    // Further hosts of the route ("@b:mailbox") lead to the same mailbox.
    std::string_view Mailbox = Address;
    // Drops one host per turn: "@b:@c:mailbox" becomes "@c:mailbox", then "mailbox".
    while (!Mailbox.empty() && Mailbox.front() == '@') {
      const std::size_t Colon = Mailbox.find(':');
      // A host without a colon ends the walk. Going on would remove nothing, because npos + 1
      // wraps to 0, and the loop would never end.
      if (Colon == std::string_view::npos) break;
      Mailbox.remove_prefix(Colon + 1);
    }
    *pRealRecipient = MimeUnit::ValidateEmail(Mailbox, true);
  }
  return true;
}

// ---- The public block as stored ---------------------------------------------------------

void ClearUserSecrets(TUserSetting& User) {
  // Attribute decides which password field is valid for this account, so it must be set before the
  // call. Kinds not listed are left unchanged.
  switch (User.Attribute) {
    case StructureUnit::aaUser: User.Password.Clear(); break;
    case StructureUnit::aaExecutable: User.ExecPass.Clear(); break;
    case StructureUnit::aaMailingList:
    case StructureUnit::aaListServer:
    case StructureUnit::aaGroup: User.ModeratedPassword.Clear(); break;
    case StructureUnit::aaCatalog: User.CatalogPassword.Clear(); break;
    default: break;
  }
}

std::string GetPublicBlock(const TSMTPConnection& SMTPConnection) {
  const TSMTPPublicBlock& P = SMTPConnection;
  // Copies the bytes from _PublicBegin up to, but not including, _PublicEnd, which is why the size
  // is one less than that of the struct.
  std::string Block(reinterpret_cast<const char*>(&P), SMTPPublicBlockSize);
  TUserSetting User;
  // Works on a separate, properly aligned copy: LocalUser starts at the odd offset 327 of the
  // packed block. The live record keeps its passwords, as just the returned bytes are changed.
  std::memcpy(static_cast<void*>(&User), Block.data() + offsetof(TSMTPPublicBlock, LocalUser), sizeof User);
  ClearUserSecrets(User);
  std::memcpy(Block.data() + offsetof(TSMTPPublicBlock, LocalUser), static_cast<const void*>(&User), sizeof User);
  return Block;
}

void SetPublicBlock(TSMTPConnection& SMTPConnection, std::string_view Block) {
  TSMTPPublicBlock& P = SMTPConnection;
  // Zeroing first means that a short block leaves the remaining fields at 0 instead of at the
  // values of the previous message.
  std::memset(static_cast<void*>(&P), 0, SMTPPublicBlockSize);
  std::memcpy(static_cast<void*>(&P), Block.data(), std::min(Block.size(), SMTPPublicBlockSize));
  TUserSetting User;
  std::memcpy(static_cast<void*>(&User), static_cast<const void*>(&P.LocalUser), sizeof User);
  // Done before the look-up, so the stored copy is already without passwords if it has to be used.
  ClearUserSecrets(User);
  // Reads the address that was just copied from Block, so this step must follow the copy. Without
  // an address there is no account to load and the stored copy is used.
  if (!P.LocalUserEmail.Empty()) {
    TUserSetting Found;
    std::memset(static_cast<void*>(&Found), 0, sizeof Found);
    // A found account replaces the stored copy as a whole, so its present settings and password
    // apply, not those from the time of queueing.
    if (AccountUnit::GetLocalAccount(P.LocalUserEmail.View(), Found, false)) User = Found;
  }
  std::memcpy(static_cast<void*>(&P.LocalUser), static_cast<const void*>(&User), sizeof User);
}

}  // namespace SMTPUnit
