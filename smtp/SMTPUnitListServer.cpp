/*
 * Carries out mailing-list and black/white-list commands that arrive by mail, read from a
 * message's subject or body. A subject that answers a stored confirmation request runs only that
 * stored command; otherwise each line becomes a fresh request for ProceedCommand, which checks
 * password and rights and picks a command function. That function either changes a member or rule
 * file, or stores the line in the confirm file and waits for a reply. A confirmed line passes
 * through the same functions again with its bypass flag set, so they rebuild their state from the
 * stored address and command text. Confirm, member and rule file changes share the tlListServer
 * lock.
 */
#include "smtp/SMTPUnitListServer.h"

#include <random>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/UserGroupsUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailingListUnit.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitBWRules.h"
#include "smtp/SMTPUnitIMSMS.h"
#include "smtp/SMTPUnitListServerReports.h"
#include "smtp/SMTPUnitListServer_private.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace ListServerText {

std::string Lower(std::string_view S) { return rtl::LowerCase(S); }

std::string Bare(std::string_view S) { return MimeUnit::ValidateEmail(S, true); }

std::string DomainOf(std::string_view Address) {
  std::string Alias, Domain;
  CommandUnit::ExtractAliasDomain(Bare(Address), Alias, Domain, false);
  return Domain;
}

// TextLines returns views into Text; copying them into strings lets callers keep the lines after
// the text they came from has changed or gone.
std::vector<std::string> FileLines(std::string_view Text) {
  const std::vector<std::string_view> Views = StringUnit::TextLines(Text);
  return std::vector<std::string>(Views.begin(), Views.end());
}

}  // namespace ListServerText

using namespace MailingListUnit;
using namespace ListServerText;
using StructureUnit::TUserSetting;

namespace {

std::string Cut(std::string_view S, std::size_t N) { return std::string(S.substr(0, std::min(S.size(), N))); }

bool SameAddress(std::string_view A, std::string_view B) { return Lower(A) == Lower(B); }

/// An address with the primary domain appended when it has no "@".
std::string WithDomain(std::string_view S) {
  // A bare name is taken to be in the primary domain: "news" becomes "news@" plus that domain. An
  // empty argument stays empty, so callers can still tell that nothing was given.
  std::string R(S);
  if (!R.empty() && R.find('@') == std::string::npos) R += "@" + DomainUnit::MailServerDomain(0);
  return R;
}

// Member and confirm files hold one record per line with fields split at ";". A value containing
// one of these characters would turn into extra fields or extra records, so it must be tested
// before it is written.
bool HasLineBreakOrSeparator(std::string_view S) { return S.find_first_of(";\r\n") != std::string_view::npos; }

// MailingListFile can hold several values split at ";". Field 0 is the member file; an empty
// result means the list has none, and callers must handle that before writing.
std::string MemberFile(const TUserSetting& List) {
  const std::string Name = StringUnit::StrIndex(List.MailingListFile.View(), 0, ';');
  return Name.empty() ? std::string() : CommandUnit::GetFilePath(Name);
}

/// Reports the result of a command; the report kinds' own failures are
/// logged by HandleResponse.
void Report(TListServerRequest& R, TResponseType Kind, std::string_view Text, bool Suppress) {
  HandleResponse(R, Kind, Text, Suppress);
}

std::string Fmt(std::string_view Pattern, std::initializer_list<std::string> Values) {
  std::string R(Pattern);
  std::size_t At = 0;
  for (const std::string& V : Values) {
    // The search goes on behind the inserted value, so a "%s" inside an address or a name is not
    // taken for the next placeholder. Values beyond the last placeholder are ignored.
    At = R.find("%s", At);
    if (At == std::string::npos) break;
    R.replace(At, 2, V);
    At += V.size();
  }
  return R;
}

/// The rule file of a local account: "filter.dat" in its mailbox folder.
std::string RuleFile(TUserSetting& User, std::string_view Address) {
  std::string Folder;
  // A user account carries its own mailbox path. For other account kinds the folder is put
  // together from the domain and the main alias, as in "x.org/info/".
  if (User.Attribute == StructureUnit::aaUser)
    Folder = AccountUnit::GetUserMailboxPath(User.MailBoxPath.View());
  else
    Folder = AccountUnit::GetUserMailboxPath(DomainOf(Address) + "/" +
                                             StructureUnit::GetMainAlias(User.Alias.View()) + "/");
  return Folder + "filter.dat";
}

/// Stores a request for confirmation and reports it to ConfirmTo; a
/// request that could not be stored is reported as failed.
void RequestConfirmation(TListServerRequest& R, std::string_view Address, std::string_view List,
                         std::string_view Site, const std::string& ConfirmTo, const std::string& FailTo) {
  const std::string Id = NewConfirmId();
  // The stored line never holds the list-server password: a confirmed
  // line is carried out without it.
  const std::string Stored = R.Arguments.empty() ? R.Command : R.Command + " " + R.Arguments;
  bool Stored_ = false;
  {
    // The lock covers only the file write and ends with this block, so the reports below go out
    // without holding it.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, Site);
    try {
      Stored_ = AddToConfirmFile(R, Address, List, Id, Stored, rtl::Now());
    } catch (const std::exception&) {
      Stored_ = false;
    }
  }
  if (!Stored_) {
    // FSendTo is switched just before reporting: a failure goes to FailTo, while the confirmation
    // id goes to ConfirmTo alone. Sending the id to someone else would change who is asked to
    // agree.
    R.FSendTo = FailTo;
    Report(R, rtNone, Fmt(cLSConfirmFailed, {std::string(Address)}) + std::string(List), false);
    return;
  }
  R.FSendTo = ConfirmTo;
  Report(R, rtConfirm, Fmt(cLSConfirm, {std::string(Address), Id}) + std::string(List), false);
}

/// Checks the list a command names (argument 0): a local mailing list that
/// this list server serves; fills the target. False after the report.
bool TargetList(TListServerRequest& R, std::string_view Name, bool Suppress) {
  const std::string List = Bare(WithDomain(Name));
  R.TargetAddress = List;
  // The order matters: the name is tested for separators before the lookup, and GetLocalAccount
  // must fill TargetList before its Attribute is read. TargetAddress is set even when the check
  // fails.
  R.HasTargetList = !List.empty() && !HasLineBreakOrSeparator(List) &&
                    AccountUnit::GetLocalAccount(List, R.TargetList, true) &&
                    R.TargetList.Attribute == StructureUnit::aaMailingList && GetListRights(R, List);
  if (!R.HasTargetList) Report(R, rtNone, std::string(cLSNoSuchMailingList) + List, Suppress);
  return R.HasTargetList;
}

/// An address argument (primary domain appended) normalised in brackets;
/// empty when it is not a plain address.
std::string AddressArgument(std::string_view Arg) {
  const std::string A = Bare(WithDomain(Arg));
  return IsPlainAddress(A, false) ? "<" + A + ">" : std::string();
}

// A join that needs confirmation comes through here more than once: first to check and store it,
// later with Bypass set to write the member line. The checks on membership and size are repeated
// each time, because the list may have changed in between. Args holds the list, an optional
// address, a full name, a rights number and further member fields, in that order.
void JoinCommand(TListServerRequest& R, const std::vector<std::string>& Args, bool Bypass, bool Suppress) {
  const bool Digest = R.Command.find("-DIGEST") != std::string::npos;
  if (!TargetList(R, Args[0], Suppress)) return;
  const std::string List = R.TargetAddress;
  TUserSetting& L = R.TargetList;

  // Full names and fields end up in a member line: no separators, and
  // posting rights or personal data only from the owners.
  if (HasLineBreakOrSeparator(Args[2]) || HasLineBreakOrSeparator(Args[4]) ||
      (!Args[1].empty() && AddressArgument(Args[1]).empty())) {
    Report(R, rtNone, std::string(cLSListError) + R.Arguments, Suppress);
    return;
  }
  if (!Bypass && !R.FOwner && (!Args[3].empty() || !Args[4].empty())) {
    Report(R, rtRights, std::string(cLSRights) + R.Command, Suppress);
    return;
  }
  const std::string Requester = Bare(R.FFrom);
  // Kept before the subscriber is added to FSendTo, so a request that cannot be stored is reported
  // only to the address the command came from.
  const std::string ReportTo = R.FSendTo;
  std::string Subscriber = R.FFrom;
  // The sender text is written into the member line and the confirm line. If a display name
  // contains ";" or a line break, only the bare address in brackets is used.
  if (HasLineBreakOrSeparator(Subscriber)) Subscriber = "<" + Requester + ">";
  bool ThirdParty = false;
  if (!Args[1].empty()) {
    Subscriber = AddressArgument(Args[1]);
    if (!Args[2].empty()) Subscriber = Args[2] + " " + Subscriber;
    R.FFrom = Subscriber;
    // Naming one's own address is not a third-party request, whatever the letter case. Otherwise
    // the named subscriber is added to the recipients of the report and, unless an owner asks, has
    // to confirm personally.
    if (!SameAddress(Bare(Subscriber), Requester)) {
      R.FSendTo += ";" + Subscriber;
      ThirdParty = true;
    }
  }
  if (L.SendAllLists == StructureUnit::alODBC) {
    Report(R, rtNone, std::string(cLSNotPossible) + List, Suppress);
    return;
  }
  // Field 1 of MailingListFile limits who may join: either a group name or a file read in the same
  // way as a member file. Without this field there is no such limit.
  const std::string Allowed = StringUnit::StrIndex(L.MailingListFile.View(), 1, ';');
  if (!Allowed.empty()) {
    bool Ok = false;
    int32_t Count = 0;
    if (UserGroupsUnit::IsGroupName(Allowed))
      Ok = UserGroupsUnit::IsGroupMember(Bare(Subscriber), UserGroupsUnit::GetGroupName(Allowed), true, nullptr);
    else
      Ok = UserAlready(CommandUnit::GetFilePath(Allowed), Bare(Subscriber), 0, Count);
    if (!Ok) {
      Report(R, rtNone, Fmt(cLSNotAllowed, {Subscriber}) + List, Suppress);
      return;
    }
  }
  const std::string File = MemberFile(L);
  int32_t Count = 0;
  // Passing MaxMembers as the wanted count makes UserAlready go on counting after a hit. With a
  // limit of 0 it may stop early, which does no harm because Count is then not used.
  if (UserAlready(File, Bare(Subscriber), L.MaxMembers, Count)) {
    Report(R, rtNone, Fmt(cLSAlready, {Subscriber}) + List, Suppress);
    return;
  }
  // Zero means no limit. With MaxMembers 50, a file of 49 lines still takes one more member and a
  // file of 50 lines refuses.
  if (L.MaxMembers > 0 && L.MaxMembers <= Count) {
    Report(R, rtNone, Fmt(cLSMaxMembers, {Subscriber, List}), Suppress);
    return;
  }
  // Builds the fields behind the address. JOIN-DIGEST starts with 4; a rights argument of 1 gives
  // 4 | 1 = 5, so ";5" is written, and a further field "x" makes it ";5;x". Without any rights the
  // result is ";;x", where the empty field keeps "x" in its place.
  std::string Data = Digest ? "4" : "";
  if (!Args[3].empty()) {
    const uint32_t Flags = static_cast<uint32_t>(Numbers::StrToNum(Args[3], true));
    const uint32_t Own = static_cast<uint32_t>(Numbers::StrToNum(Data, true));
    Data = std::to_string(Own | Flags);
  }
  if (!Args[4].empty()) Data += ";" + Args[4];
  if (!Data.empty()) Data = ";" + Data;

  const TUserSetting& S = *R.ListServer;
  const bool OwnerApproval = S.DigestConfirmed > 1 && !S.OwnerAddress.Empty();
  // Two reasons to wait: the list server demands confirmation, or someone who is not an owner
  // names another address. The second applies even when DigestConfirmed is 0.
  if (!Bypass && (S.DigestConfirmed != 0 || (ThirdParty && !R.FOwner))) {
    // A third address confirms for itself; otherwise the requester, or the
    // owners when they approve the joins.
    const std::string To = ThirdParty && !R.FOwner ? Subscriber : OwnerApproval ? S.OwnerAddress.Str() : R.FSendTo;
    RequestConfirmation(R, Subscriber, List, "SMTPUnit_4720", To, ReportTo);
    return;
  }
  // Second stage of a third-party join: the subscriber has confirmed, so the line is stored again
  // under a new id for the owners. Their reply sets ConfirmedBy to cbOwner, which lets the next
  // pass go on to the write instead of asking again.
  if (Bypass && OwnerApproval && R.ConfirmedBy != cbOwner) {
    // The subscriber agreed; the owners still approve the join.
    RequestConfirmation(R, Subscriber, List, "SMTPUnit_4720", S.OwnerAddress.Str(), ReportTo);
    return;
  }
  if (File.empty()) {
    Report(R, rtNone, std::string(cLSNotPossible) + List, Suppress);
    return;
  }
  bool Written = false;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "SMTPUnit_4740");
    try {
      Written = SystemUnit::SaveStringToFile(Subscriber + Data + "\r\n", File, false, true);
    } catch (const std::exception&) {
      Written = false;
    }
  }
  if (!Written) {
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "List server: could not write the member file %s",
                       {File}, StructureUnit::ltDebug);
    Report(R, rtNone, std::string(cLSNotPossible) + List, Suppress);
    return;
  }
  Report(R, rtJoin, Fmt(cLSJoin, {Subscriber}) + List, Suppress);
}

// Serves both leaving and changing a member's mode. All of these commands rewrite the member file:
// leaving drops the member's line, the mode words change its rights field. LEAVE-DIGEST and
// UNSUBSCRIBE-DIGEST are neither Mode nor Vacation and so act as a plain leave.
void LeaveCommand(TListServerRequest& R, const std::vector<std::string>& Args, bool Bypass, bool Suppress) {
  const std::string& W = R.Command;
  const bool Mode = W == "NORMAL" || W == "DIGEST";
  const bool Vacation = W == "VACATION" || W == "NOVACATION";
  if (!TargetList(R, Args[0], Suppress)) return;
  const std::string List = R.TargetAddress;
  TUserSetting& L = R.TargetList;
  bool ThirdParty = false;
  // Saved before a third address is added to FSendTo, for the report of a request that could not
  // be stored.
  const std::string ReportTo = R.FSendTo;
  if (!Args[1].empty()) {
    const std::string A = AddressArgument(Args[1]);
    if (A.empty()) {
      Report(R, rtNone, std::string(cLSListError) + R.Arguments, Suppress);
      return;
    }
    const std::string Requester = Bare(R.FFrom);
    R.FFrom = A;
    if (!SameAddress(Bare(A), Requester)) {
      R.FSendTo += ";" + A;
      ThirdParty = true;
    }
  }
  const std::string Key = Bare(R.FFrom);
  if (L.SendAllLists != StructureUnit::alListFile) {
    Report(R, rtNone, std::string(cLSNotPossible) + List, false);
    return;
  }
  const std::string File = MemberFile(L);
  int32_t Count = 0;
  // UserAlready also says yes for someone who belongs only through a group entry. The rewrite
  // below compares single addresses, so for such a member FFound stays false, nothing is saved and
  // the reply is cLSNoLeave.
  if (UserAlready(File, Key, 0, Count)) {
    const TUserSetting& S = *R.ListServer;
    if (!Bypass && (S.DigestConfirmed != 0 || (ThirdParty && !R.FOwner))) {
      RequestConfirmation(R, R.FFrom, List, "SMTPUnit_4821", ThirdParty && !R.FOwner ? R.FFrom : R.FSendTo,
                          ReportTo);
      return;
    }
    bool Failed = false;
    {
    // Reading, changing and writing happen under one lock; releasing it in between would let
    // another join or leave be overwritten by this older copy.
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "SMTPUnit_4837");
    bool Error = false;
    const std::string Old = SystemUnit::LoadFileToString(File, false, false, false, &Error);
    if (!Error) {
      std::string New;
      for (const std::string& Line : FileLines(Old)) {
        std::string Item = Line, Rights;
        MailingListUnit::GetListItem(Item, Rights, true);
        // Lines of other members are copied with their text unchanged. The loop does not stop at
        // the first hit, so duplicate lines for the same address are all dropped or changed.
        if (!SameAddress(Item, Key)) {
          New += Line + "\r\n";
          continue;
        }
        R.FFound = true;
        if (!Mode && !Vacation) continue;
        // Starts from the member's current rights, with the list's default rights passed along,
        // and changes one bit only. From 5, VACATION gives 4, NORMAL gives 1 and DIGEST leaves 5.
        uint32_t Value = MailingListUnit::GetListRights(Rights, L.DefaultRights);
        if (W == "DIGEST") Value |= 4;
        if (W == "NORMAL") Value &= ~4u;
        if (W == "VACATION") Value &= ~1u;
        if (W == "NOVACATION") Value |= 1;
        const std::string RightsText = MailingListUnit::GetListRightsString(Value, L.DefaultRights);
        const std::size_t First = Line.find(';');
        const std::string AddressItem = Line.substr(0, First);
        const std::size_t Second = First == std::string::npos ? First : Line.find(';', First + 1);
        const std::string Rest = Second == std::string::npos ? std::string() : Line.substr(Second);
        New += AddressItem + ";" + RightsText + Rest + "\r\n";
      }
      bool Saved = false;
      try {
        // The file is written only if a line matched. A failed save is kept apart from "not found"
        // so that the two give different replies.
        Saved = R.FFound && SystemUnit::SaveStringToFile(New, File, false, false, false, true);
      } catch (const std::exception&) {
        Saved = false;
      }
      Failed = R.FFound && !Saved;
    }
    }
    if (Failed) {
      CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "List server: could not rewrite the member file %s", {File},
                         StructureUnit::ltDebug);
      Report(R, rtNone, std::string(cLSNotPossible) + List, Suppress);
      return;
    }
  }
  if (R.FFound && !Mode && !Vacation)
    Report(R, rtLeave, Fmt(cLSLeave, {R.FFrom}) + List, Suppress);
  else if (R.FFound)
    Report(R, rtLeave, Fmt(cLSChangedModeTo, {R.FFrom, W}) + List, Suppress);
  else
    Report(R, rtNone, Fmt(cLSNoLeave, {R.FFrom}) + List, Suppress);
}

// Changes the rule file of one account. Args holds the item, then an account, then "REMOVE"; the
// word may also stand in the second place, so "BL x.org,REMOVE" works on the sender's own account.
void BlackWhiteCommand(TListServerRequest& R, const std::vector<std::string>& Args, bool Bypass, bool Suppress) {
  const bool White = R.Command == "WL" || R.Command == "WHITELIST";
  bool Remove = rtl::UpperCase(Args[2]) == "REMOVE";
  std::string AccountArg = Args[1];
  if (rtl::UpperCase(AccountArg) == "REMOVE") {
    Remove = true;
    AccountArg.clear();
  }
  // The sender's own account is the "From" address (Reply-To names only
  // where the reports go); a confirmed line stands for the stored address.
  std::string Own = Bypass ? Bare(R.FFrom) : Bare(R.FRealFrom);
  if (Own.empty()) Own = Bare(R.Message->From.View());
  const std::string Account = AccountArg.empty() ? Own : Bare(AccountArg);
  const std::string Item = Bare(Args[0]);
  if (!IsPlainAddress(Item, true) || !IsPlainAddress(Account, false)) {
    Report(R, rtNone, std::string(cLSListError) + R.Arguments, Suppress);
    return;
  }
  // Without bypass, only an owner may name an account other than the sender's own. A confirmed
  // line skips this test, since it was passed before the line was stored.
  if (!Bypass && !R.FOwner && !SameAddress(Account, Own)) {
    Report(R, rtRights, std::string(cLSRights) + R.Command, Suppress);
    return;
  }
  TUserSetting User{};
  if (!AccountUnit::GetLocalAccount(Account, User, true)) {
    Report(R, rtNone, std::string(cLSListError) + R.Arguments, Suppress);
    return;
  }
  if (!Bypass && !R.FOwner) {
    // The change waits for a reply from the account itself.
    const std::string ReportTo = R.FSendTo;
    // The account is stored as the address of the request. On the confirmed pass FFrom is set from
    // it, so Own becomes this account again even if the line names none. There is no mailing list
    // here, so the list server's own address fills that field.
    R.FFrom = Account;
    RequestConfirmation(R, Account, Bare(R.FRecipient), "SMTPUnit_4821", Account, ReportTo);
    return;
  }
  const std::string File = RuleFile(User, Account);
  bool Written = false;
  {
    CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "SMTPUnit_4837");
    std::string Text = SystemUnit::LoadFileToString(File);
    // A last line without a line end would otherwise run together with the rule appended below.
    if (Text.empty() || Text.back() != '\n') Text += "\r\n";
    // Every standard item for exactly this text goes; other lines stay as
    // they are, comments and extended conditions included.
    std::string Kept;
    std::size_t Pos = 0;
    while (Pos < Text.size()) {
      std::size_t End = Text.find('\n', Pos);
      End = End == std::string::npos ? Text.size() : End + 1;
      const std::string_view Raw = std::string_view(Text).substr(Pos, End - Pos);
      // Only this trimmed copy without its comment is parsed; Raw, with its line end, is what gets
      // kept, so rules that do not match come out byte for byte.
      const std::string Line = rtl::Trim(StringUnit::CommentString(rtl::Trim(Raw), 0));
      std::string Parsed, Flags;
      BWUnit::BWActionType FItem{}, FAllow{};
      // The action is not compared, so an entry for the same item goes whether it allowed or
      // blocked. WL for "x.org" therefore replaces an existing "0:x.org" with "1:x.org" rather
      // than leaving both. The item text itself must match exactly, including letter case.
      const bool Match = Text.size() > 2 && !Line.empty() &&
                         BWUnit::GetRecordType(Line, Parsed, FItem, FAllow, Flags, false) == 1 && Parsed == Item;
      if (!Match) Kept += Raw;
      Pos = End;
    }
    Text = Kept;
    if (!Remove) Text += std::string(White ? "1:" : "0:") + Item + "\r\n";
    try {
      Written = SystemUnit::SaveStringToFile(Text, File, false, false, false, true);
    } catch (const std::exception&) {
      Written = false;
    }
  }
  if (!Written) {
    Report(R, rtNone, std::string(cLSListError) + R.Arguments, Suppress);
    return;
  }
  Report(R, rtBLWL, Fmt(cLSBLWLUpdated, {Account, Item}), Suppress);
}

/// Whether a non-owner may use the command word W.
bool NonOwnerMay(const TUserSetting& S, const std::string& W) {
  // NORMAL and DIGEST depend on the join right, although LeaveCommand carries them out.
  if (W == "JOIN" || W == "SUBSCRIBE" || W == "JOIN-DIGEST" || W == "SUBSCRIBE-DIGEST" || W == "NORMAL" ||
      W == "DIGEST")
    return S.JoinR;
  if (W == "LEAVE" || W == "UNSUBSCRIBE" || W == "LEAVE-DIGEST" || W == "UNSUBSCRIBE-DIGEST") return S.LeaveR;
  // The Personalized bits are refusals: a set bit 8, 2 or 4 takes the command away from
  // non-owners, unlike the R flags, which grant it.
  if (W == "VACATION" || W == "NOVACATION") return (S.Personalized & 8) == 0;
  if (W == "LISTS") return S.ListsR;
  if (W == "WHICH") return S.WhichR;
  if (W == "RECIPIENTS" || W == "REVIEW") return S.ReviewR;
  if (W == "BL" || W == "BLACKLIST") return (S.Personalized & 2) == 0;
  if (W == "WL" || W == "WHITELIST") return (S.Personalized & 4) == 0;
  // HELP and unknown words pass here, so that ProceedCommand can answer them with the help text or
  // a command error instead of a rights error.
  return true;
}

}  // namespace

// ---- The request ------------------------------------------------------------------

void GetDefaultData(TListServerRequest& R) {
  const std::string_view File = R.Message->FileName.View();
  // (Cut between characters: a decoded header is UTF-8.)
  R.FFrom = CutUTF8(MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(File, "Reply-To: ")), 255);
  R.FRealFrom = CutUTF8(MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(File, "From: ")), 255);
  // Header text is one line for the reports' recipients.
  for (std::string* S : {&R.FFrom, &R.FRealFrom})
    for (char& c : *S)
      if (c == '\r' || c == '\n') c = ' ';
  // The reply address falls back from Reply-To to the From header and then to the message's own
  // From value. FRealFrom gets no such fallback; users of it that need one add it themselves.
  if (R.FFrom.empty()) R.FFrom = R.FRealFrom;
  if (R.FFrom.empty()) R.FFrom = R.Message->From.Str();
  R.FSendTo = R.FFrom;
  R.FRecipient = R.Recipient;
  // Must come after FRealFrom is set, because IsOwner reads it.
  R.FOwner = IsOwner(R);
}

// Compares the From header with the owners, not Reply-To, which only directs the reports. If
// either side is empty the answer is no, so a list server without an owner address has no owners.
bool IsOwner(const TListServerRequest& R) {
  auto Normalised = [](std::string_view List) {
    std::string Out;
    std::size_t Pos = 0;
    while (Pos <= List.size()) {
      std::size_t End = List.find(';', Pos);
      if (End == std::string_view::npos) End = List.size();
      const std::string Item = rtl::Trim(List.substr(Pos, End - Pos));
      if (!Item.empty()) {
        std::string Alias, Domain;
        CommandUnit::ExtractAliasDomain(Item, Alias, Domain, false);
        Out += Alias + "@" + Domain + ";";
      }
      Pos = End + 1;
    }
    return Out;
  };
  const std::string From = Normalised(R.FRealFrom);
  const std::string Owners = Normalised(R.ListServer->OwnerAddress.View());
  return !From.empty() && !Owners.empty() && CommandUnit::CompareColumnItems(From, Owners, true, false);
}

// ---- Confirmations ----------------------------------------------------------------

std::string ConfirmFileName(const TListServerRequest& R) {
  // The confirm file lies beside the served-lists file and takes its full name plus
  // ".confirm.dat", so list servers that share a served-lists file share their pending requests
  // too.
  const std::string Served = StringUnit::StrIndex(R.ListServer->MailingListFile.View(), 0, ';');
  if (!Served.empty()) return CommandUnit::GetFilePath(Served) + ".confirm.dat";
  // No served-lists file: the list server's own mailbox folder keeps them,
  // so that a request is never lost.
  return MailingListUnit::GetListMailboxPath(DomainOf(R.Recipient), R.ListServer->Alias.View()) +
         "listserver.confirm.dat";
}

// Builds the id in steps of four bytes, each giving eight hex digits, low byte first: 0x12345678
// becomes "78563412". A byte count that is not a multiple of four is rounded up.
std::string NewConfirmId() {
  static const char Hex[] = "0123456789abcdef";
  std::random_device Source;  // the system's random source
  std::string Id;
  for (std::size_t I = 0; I < kConfirmIdBytes; I += 4) {
    uint32_t V = Source();
    for (int B = 0; B < 4; ++B, V >>= 8) {
      Id += Hex[(V >> 4) & 15];
      Id += Hex[V & 15];
    }
  }
  return Id;
}

// Adds one record that ParseConfirmLine can read back: address, list, time, id, command. Must be
// called with the tlListServer lock held, as RequestConfirmation does. False means nothing usable
// was stored, and the caller reports the failure.
bool AddToConfirmFile(TListServerRequest& R, std::string_view Address, std::string_view List,
                      std::string_view Identifier, std::string_view CommandLine, TDateTime Time) {
  if (HasLineBreakOrSeparator(Address) || HasLineBreakOrSeparator(List) || HasLineBreakOrSeparator(Identifier))
    return false;
  const std::string File = ConfirmFileName(R);
  if (File.empty()) return false;
  // The time is written as unsigned because the parser takes digits only; a negative file date
  // would bring a minus sign. The command is free text, so it is URL-encoded rather than refused
  // for containing a separator.
  const std::string Line = std::string(Address) + ";" + std::string(List) + ";" +
                           std::to_string(static_cast<uint32_t>(rtl::DateTimeToFileDate(Time))) + ";" +
                           std::string(Identifier) + ";" + MimeUnit::URLEncode(CommandLine) + "\r\n";
  return SystemUnit::SaveStringToFile(Line, File, false, true);
}

// Reads one stored record; Item counts only when the result is true. Lines with missing fields, a
// bad time or a short id are refused, and TakeConfirmation then leaves them in the file.
bool ParseConfirmLine(std::string_view Line, TConfirmItem& Item) {
  std::vector<std::string_view> F;
  std::size_t Pos = 0;
  while (F.size() < 5) {
    const std::size_t End = Line.find(';', Pos);
    if (End == std::string_view::npos) {
      F.push_back(Line.substr(Pos));
      break;
    }
    F.push_back(Line.substr(Pos, End - Pos));
    Pos = End + 1;
  }
  if (F.size() < 5) return false;
  const std::string TimeText = rtl::Trim(F[2]);
  // Ten digits are enough for any 32-bit value and keep stoull from overflowing. A number such as
  // 9999999999 still gets through here and is stopped by the next range check.
  if (TimeText.empty() || TimeText.size() > 10 || TimeText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const uint64_t T = std::stoull(TimeText);
  if (T > 0xFFFFFFFFull) return false;
  double When = 0;
  if (!rtl::FileDateToDateTime(static_cast<int32_t>(static_cast<uint32_t>(T)), When)) return false;
  Item.Address = rtl::Trim(F[0]);
  Item.List = rtl::Trim(F[1]);
  Item.Time = static_cast<int32_t>(static_cast<uint32_t>(T));
  Item.Id = rtl::Trim(F[3]);
  // Ids are made long and random; a short one would match by chance.
  if (Item.Id.size() < 8) return false;
  Item.CommandLine = MimeUnit::URLDecode(F[4]);
  return true;
}

// Removes in constant time by moving the last line into the gap, so the order of the lines
// changes. A loop that removes as it goes must run from the end.
void RemoveCurrentItem(std::vector<std::string>& Lines, std::size_t Index) {
  if (Index >= Lines.size()) return;
  Lines[Index] = std::move(Lines.back());
  Lines.pop_back();
}

// Works on the text alone: it drops expired requests it meets and takes out at most one that the
// subject answers. The result says whether Content changed and has to be saved; Taken says whether
// Item holds a confirmation. The caller holds the lock and does the file access.
bool TakeConfirmation(std::string& Content, std::string_view Subject, std::string_view Sender, bool Owner,
                      TDateTime Now, TConfirmItem& Item, bool& Taken) {
  Taken = false;
  std::vector<std::string> Lines;
  std::size_t Pos = 0;
  while (Pos < Content.size() && Lines.size() < kConfirmLinesMax) {
    std::size_t End = Content.find('\n', Pos);
    if (End == std::string::npos) End = Content.size();
    Lines.push_back(rtl::Trim(std::string_view(Content).substr(Pos, End - Pos)));
    Pos = End + 1;
  }
  // Lines beyond kConfirmLinesMax are not searched, but they are kept as they are and put back
  // behind the rewritten part.
  const std::string Rest = Pos < Content.size() ? Content.substr(Pos) : std::string();
  bool Changed = false;
  // Running backwards makes RemoveCurrentItem fit: the line it moves into the gap comes from the
  // end and has already been looked at. It also means that lines near the end are tried first.
  for (std::size_t I = Lines.size(); I-- > 0;) {
    TConfirmItem Candidate;
    if (!ParseConfirmLine(Lines[I], Candidate)) continue;
    double When = 0;
    // The result needs no test, since ParseConfirmLine has already converted this same value.
    rtl::FileDateToDateTime(Candidate.Time, When);
    if (When + kConfirmLifetime < Now) {
      RemoveCurrentItem(Lines, I);
      Changed = true;
      continue;
    }
    // The id may stand anywhere in the subject, so "Re:" and other additions do no harm.
    if (Subject.find(Candidate.Id) == std::string_view::npos) continue;
    // An owner may confirm any pending request; anyone else only the one stored for their own
    // address. A known id from another sender leaves the request waiting.
    if (!Owner && !SameAddress(Bare(Candidate.Address), Bare(Sender))) continue;
    Item = std::move(Candidate);
    RemoveCurrentItem(Lines, I);
    Changed = Taken = true;
    break;
  }
  if (!Changed) return false;
  std::string Out;
  for (const std::string& L : Lines)
    if (!L.empty()) Out += L + "\r\n";
  Content = Out + Rest;
  return true;
}

// Looks for a pending request that this message answers and removes it from the file before its
// command runs. The outputs and ConfirmedBy are set only when the result is true. The lock ends on
// return, so the confirmed command can take it afresh.
bool GetConfirmFile(TListServerRequest& R, std::string& Address, std::string_view Subject, std::string& List,
                    std::string& CommandLine) {
  const std::string File = ConfirmFileName(R);
  if (File.empty()) return false;
  std::string Sender = Bare(R.FRealFrom);
  if (Sender.empty()) Sender = Bare(R.Message->From.View());
  const bool Owner = R.FOwner;
  CommandUnit::TThreadLockGuard Lock(CommandUnit::tlListServer, "SMTPUnit_4700");
  bool Error = false;
  std::string Content = SystemUnit::LoadFileToString(File, false, false, false, &Error);
  if (Error || Content.empty()) return false;
  TConfirmItem Item;
  bool Taken = false;
  if (!TakeConfirmation(Content, Subject, Sender, Owner, rtl::Now(), Item, Taken)) return false;
  try {
    SystemUnit::SaveStringToFile(Content, File, true, false, false, !Content.empty());
  } catch (const std::exception&) {
    // the file stays as it was; its expired lines go next time
  }
  // The file may have been saved only to drop expired lines. The message is then no confirmation
  // and goes on to be read as commands.
  if (!Taken) return false;
  Address = Item.Address;
  List = Item.List;
  CommandLine = Item.CommandLine;
  R.ConfirmedBy = Owner ? cbOwner : cbAddress;
  return true;
}

// ---- Commands ---------------------------------------------------------------------

TCommandLine SplitCommandLine(std::string_view Line, bool Moderated) {
  std::string Collapsed;
  for (char c : Line) {
    // Runs of blanks shrink to one, so the first blank found below really ends the command word
    // and no empty word stands in for the password.
    if (c == ' ' && !Collapsed.empty() && Collapsed.back() == ' ') continue;
    Collapsed += c;
  }
  Collapsed = rtl::Trim(Collapsed);
  TCommandLine C;
  const std::size_t Blank = Collapsed.find(' ');
  C.Command = rtl::UpperCase(Collapsed.substr(0, Blank));
  C.Arguments = Blank == std::string::npos ? std::string() : Collapsed.substr(Blank + 1);
  if (Moderated) {
    const std::string Head = Cut(C.Arguments, 127);
    const std::size_t B = Head.find(' ');
    if (B == std::string::npos) {
      C.Password = Head;
    } else {
      C.Password = Head.substr(0, B);
      C.Arguments = C.Arguments.substr(B + 1);
    }
  }
  return C;
}

// Splits at commas and pads to at least five entries, so the command functions can read Args[0] to
// Args[4] without a size check. "a,,b" gives "a", "", "b", "", ""; an empty entry means the
// argument was left out.
std::vector<std::string> CommandArguments(std::string_view Arguments) {
  std::vector<std::string> Args;
  std::size_t Pos = 0;
  while (Pos <= Arguments.size() && Args.size() < kListArgumentsMax) {
    std::size_t End = Arguments.find(',', Pos);
    if (End == std::string_view::npos) End = Arguments.size();
    Args.push_back(rtl::Trim(Arguments.substr(Pos, End - Pos)));
    Pos = End + 1;
  }
  while (Args.size() < 5) Args.emplace_back();
  return Args;
}

// Accepts a plain "local@domain" without display name, brackets or quotes, or a domain alone if
// AllowDomain is set. As ";", commas, blanks and line breaks are refused, an accepted address can
// stand in a list file field.
bool IsPlainAddress(std::string_view S, bool AllowDomain) {
  if (S.empty() || S.size() > 254) return false;
  auto IsDomain = [](std::string_view D) {
    if (D.empty() || D.size() > 253 || D.front() == '.' || D.back() == '.') return false;
    std::size_t Label = 0;
    for (char c : D) {
      if (c == '.') {
        // An empty label means two dots in a row. A domain without a dot passes, as does a hyphen
        // at either end of a label.
        if (Label == 0) return false;
        Label = 0;
        continue;
      }
      const bool Ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!Ok || ++Label > 63) return false;
    }
    return true;
  };
  const std::size_t At = S.rfind('@');
  if (At == std::string_view::npos) return AllowDomain && IsDomain(S);
  const std::string_view Local = S.substr(0, At);
  if (Local.empty() || Local.size() > 64 || Local.front() == '.' || Local.back() == '.') return false;
  for (char c : Local) {
    const bool Ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(".!#$%&'+-/=^_`{|}~").find(c) != std::string_view::npos;
    if (!Ok) return false;
  }
  return IsDomain(S.substr(At + 1));
}

// Carries out the one command in FLine. The caller must have run GetDefaultData first, and for a
// confirmed line also set FFrom and FSendTo to the stored address. With BypassConfirmation neither
// password nor rights are checked again, as both were when the line first came in.
void ProceedCommand(TListServerRequest& R, bool BypassConfirmation) {
  const TUserSetting& S = *R.ListServer;
  R.FRights = true;
  const bool Suppress = S.MaxList;
  // A confirmed line was stored without the password.
  const TCommandLine C = SplitCommandLine(R.FLine, S.Moderated && !BypassConfirmation);
  R.Command = C.Command;
  R.Arguments = C.Arguments;
  // The password comes before the rights and applies to owners as well.
  if (S.Moderated && !BypassConfirmation && C.Password != S.ModeratedPassword.Str()) {
    Report(R, rtPassword, cLSPassword, Suppress);
    return;
  }
  const std::string& W = R.Command;
  if (!R.FOwner && !BypassConfirmation) R.FRights = NonOwnerMay(S, W);
  if (!R.FRights) {
    Report(R, rtRights, std::string(cLSRights) + W, Suppress);
    return;
  }
  const std::vector<std::string> Args = CommandArguments(R.Arguments);
  if (W == "JOIN" || W == "SUBSCRIBE" || W == "JOIN-DIGEST" || W == "SUBSCRIBE-DIGEST") {
    JoinCommand(R, Args, BypassConfirmation, Suppress);
  } else if (W == "LEAVE" || W == "UNSUBSCRIBE" || W == "LEAVE-DIGEST" || W == "UNSUBSCRIBE-DIGEST" ||
             W == "NORMAL" || W == "DIGEST" || W == "VACATION" || W == "NOVACATION") {
    LeaveCommand(R, Args, BypassConfirmation, Suppress);
  } else if (W == "LISTS") {
    Report(R, rtLists, "LISTS", false);
  } else if (W == "WHICH") {
    std::string Address = R.FFrom;
    if (!R.Arguments.empty()) {
      // The whole argument text is the address here, not a comma-separated part of it.
      Address = Bare(WithDomain(R.Arguments));
      if (!IsPlainAddress(Address, false)) {
        Report(R, rtNone, std::string(cLSListError) + R.Arguments, Suppress);
        return;
      }
      R.FFrom = Address;
    }
    Report(R, rtWhich, Address, false);
  } else if (W == "RECIPIENTS" || W == "REVIEW") {
    if (!TargetList(R, R.Arguments, false)) return;
    // Members of domain-backed lists are the domain's accounts: only the
    // owners see them.
    const auto Kind = R.TargetList.SendAllLists;
    if (!R.FOwner && Kind != StructureUnit::alListFile && Kind != StructureUnit::alODBC) {
      Report(R, rtRights, std::string(cLSRights) + W, Suppress);
      return;
    }
    Report(R, rtReview, R.TargetAddress, false);
  } else if (W == "BL" || W == "BLACKLIST" || W == "WL" || W == "WHITELIST") {
    BlackWhiteCommand(R, Args, BypassConfirmation, Suppress);
  } else if (W == "HELP") {
    Report(R, rtHelp, "HELP", false);
  } else {
    Report(R, rtNone, std::string(cLSError) + R.FLine, Suppress);
  }
}

// With a served-lists file and SendAllLists 0, the list must be named in that file. In the other
// cases belonging to the domain of the list server's own address is enough. TargetList relies on
// this for each command that names a list.
bool GetListRights(TListServerRequest& R, std::string_view List) {
  const std::string Served = StringUnit::StrIndex(R.ListServer->MailingListFile.View(), 0, ';');
  const std::string Wanted = Bare(List);
  if (!Served.empty() && R.ListServer->SendAllLists == 0) {
    bool Error = false;
    const std::string Text = SystemUnit::LoadFileToString(CommandUnit::GetFilePath(Served), false, false, false, &Error);
    for (const std::string& Line : FileLines(Text))
      if (SameAddress(Bare(rtl::Trim(Line)), Wanted)) return true;
    return false;
  }
  return SameAddress(DomainOf(Wanted), DomainOf(R.FRecipient));
}

// Tells whether Address is in a member file, directly or through a group, and counts lines in
// Count. The count is complete if nothing was found or CountWanted is not 0; after a hit with
// CountWanted 0 it stops at that line. No file name or a read error gives false with Count 0.
bool UserAlready(std::string_view FileName, std::string_view Address, int32_t CountWanted, int32_t& Count) {
  Count = 0;
  if (FileName.empty()) return false;
  const std::string Wanted = Bare(Address);
  bool Error = false;
  const std::string Text = SystemUnit::LoadFileToString(FileName, false, false, false, &Error);
  if (Error) return false;
  bool Found = false;
  for (const std::string& Line : FileLines(Text)) {
    // Counts lines, not people: a group entry is one, and so is an empty line.
    ++Count;
    if (Found) continue;
    std::string Item = Line, Rights;
    MailingListUnit::GetListItem(Item, Rights, true);
    if (Item.empty()) continue;
    // An entry is looked up as a group if it has the form of a group name or simply contains no
    // "@"; the others are compared as single addresses.
    if (UserGroupsUnit::IsGroupName(Item))
      Found = UserGroupsUnit::IsGroupMember(Wanted, UserGroupsUnit::GetGroupName(Item), true, nullptr);
    else if (Item.find('@') == std::string::npos)
      Found = UserGroupsUnit::IsGroupMember(Wanted, UserGroupsUnit::GetGroupName(Item), true, nullptr);
    else
      Found = SameAddress(Item, Wanted);
    if (Found && CountWanted == 0) break;
  }
  return Found;
}

// ---- The message ------------------------------------------------------------------

bool HandleListServer(TSMTPConnection& SMTPConnection, TUserSetting& FUser, std::string_view Recipient) {
  TListServerRequest R;
  R.Message = &SMTPConnection;
  R.ListServer = &FUser;
  R.Recipient = Cut(Recipient, 255);
  GetDefaultData(R);
  const std::string_view File = SMTPConnection.FileName.View();
  const std::string Subject = MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(File, "Subject: "));

  // A reply to a confirmation request is only that confirmation. Requests
  // wait here also without DigestConfirmed (changes for a third address).
  {
    std::string Address, List, Line;
    // This comes before any command is read. Otherwise the text quoted in a reply could be taken
    // for commands.
    if (GetConfirmFile(R, Address, Subject, List, Line)) {
      // The pending request belongs to the stored address, not to whoever replied. When an owner
      // approves a join, the subscriber is still the one joined and told.
      R.FFrom = Address;
      R.FSendTo = Address;
      R.FLine = Cut(Line, kListCommandMax);
      try {
        ProceedCommand(R, true);
      } catch (const std::exception& E) {
        CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "List server: confirmed command failed: %s",
                           {std::string(E.what())}, StructureUnit::ltDebug);
      }
      // Also reached when the confirmed command threw an exception, so the body of a reply is not
      // read as commands even then.
      return true;
    }
  }
  std::vector<std::string> Lines;
  if (FUser.ListSubject) {
    Lines.push_back(rtl::Trim(Subject));
  } else {
    std::string Body;
    int Count = 0;
    MimeUnit::GetBodyString(File, Body, kListBodyMax, Count, {}, nullptr, 0, true);
    if (Body.size() > static_cast<std::size_t>(kListBodyMax)) Body.resize(kListBodyMax);
    for (const std::string& Line : FileLines(Body)) Lines.push_back(rtl::Trim(Line));
  }
  for (const std::string& Line : Lines) {
    try {
      // Commands change FFrom, FSendTo, the target list and FFound, so each line gets a request of
      // its own. A third address named in one line does not carry over to the next, and an
      // exception ends only its own line.
      TListServerRequest Each;
      Each.Message = &SMTPConnection;
      Each.ListServer = &FUser;
      Each.Recipient = R.Recipient;
      GetDefaultData(Each);
      Each.FLine = Cut(Line, kListCommandMax);
      ProceedCommand(Each, false);
    } catch (const std::exception& E) {
      CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "List server: command failed: %s", {std::string(E.what())},
                         StructureUnit::ltDebug);
    }
  }
  return true;
}

}  // namespace SMTPUnit
