/*
 * Places messages into the outgoing queue. HandleForwards takes a ";"-separated recipient list,
 * groups recipients that share a domain or relay host, and writes one queue file per group:
 * envelope lines first, then the message. RouteOf finds the host for each recipient,
 * GetSameRecipients collects the rest of the group, and GetMaxMTARecipients limits its size. Files
 * are written under a temporary extension and renamed when complete; then statistics are updated
 * and the SMTP service is told to send. ForwardFile builds a connection record for a plain file
 * and sends it the same way or through DoSendMail.
 */
#include "smtp/SMTPUnitForward.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/ServicesFuncUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailQueueUnitRetry.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitDKIM.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitRetry.h"
#include "smtp/SPFSRSUnit.h"
#include "smtp/UserStatisticsUnit.h"

namespace SMTPUnit {

using StructureUnit::MailServer;

// While this is set, HandleForwards still queues its files but does not wake the SMTP service or
// start a dial-up.
std::atomic<bool> TrafficDelay{false};

namespace {

/// Server message asking the SMTP service to send its outgoing queue now.
constexpr uint32_t SendQueueServiceMessage = 1536;

void QueueLog(std::string_view Text) {
  if (MailServer.MailQueueLogging) CommandUnit::DoLog(CommandUnit::ltMailQueue, "SYSTEM", Text, StructureUnit::ltDebug);
}

/// True when Value can stand on an envelope line: no CR, LF or NUL.
bool IsEnvelopeSafe(std::string_view Value) {
  // The length 3 is needed because the set contains a NUL; built from the bare literal, the view
  // would end before it.
  return Value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

/// Whether a source route in this message's recipients may choose the relay
/// host: only for senders that authenticated or connected from a trusted
/// address. Anyone else would turn the server into a relay onto any host and
/// port.
bool MayUseSourceRoute(const TSMTPConnection& C) { return C.Auth || C.IsLocalIP; }

/// The relay host and mailbox of one recipient item: Host := the route's
/// host (when it may be used) or `DynamicHost` with `ForwardToHost`, else
/// empty; Address := the mailbox normalised with brackets. True when the
/// item's own route gave the host.
bool RouteOf(const TSMTPConnection& C, std::string_view Item, std::string& Host, std::string& Address) {
  Host = C.ForwardToHost ? C.DynamicHost : std::string();
  std::string Mailbox(Item), RouteHost;
  if (!CheckSourceRelay(Mailbox, RouteHost)) {
    Address = MimeUnit::ValidateEmail(Item);
    return false;
  }
  Address = MimeUnit::ValidateEmail(Mailbox);
  // The route has already been taken off the mailbox here, so an ignored route does not lose the
  // recipient: it is delivered to the plain address, by way of DynamicHost or with an empty Host.
  if (!MayUseSourceRoute(C)) {
    CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(),
                       "Source route ignored for unauthenticated sender (" + std::string(Item) + ")",
                       StructureUnit::ltSummary);
    return false;
  }
  Host = RouteHost;
  return true;
}

void RefuseRecipient(const TSMTPConnection& C, std::string_view Item) {
  std::string Shown;
  // Line breaks and NUL bytes become "?", so a refused value cannot start a log line of its own.
  for (char c : Item.substr(0, 255)) Shown += (c == '\r' || c == '\n' || c == '\0') ? '?' : c;
  CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(),
                     "Recipient refused, not placed into outgoing queue (" + Shown + ")", StructureUnit::ltSummary);
}

bool HostIsMyself(std::string_view Host) {
  const std::string Bare(Host.substr(0, Host.find(':')));
  if (Bare.empty()) return false;
  std::string List = CachedLocalIPS;
  if (List.empty() || List.front() != ';') List.insert(0, ";");
  if (List.back() != ';') List += ';';
  return List.find(";" + Bare + ";") != std::string::npos;
}

}  // namespace

std::vector<std::string> SplitItems(std::string_view List) {
  std::vector<std::string> Items;
  std::size_t Pos = 0;
  while (Pos <= List.size()) {
    std::size_t End = List.find(';', Pos);
    if (End == std::string_view::npos) End = List.size();
    std::string Item = rtl::Trim(List.substr(Pos, End - Pos));
    if (!Item.empty()) Items.push_back(std::move(Item));
    Pos = End + 1;
  }
  return Items;
}

bool CheckSourceRelay(std::string& XForward, std::string& FHost) {
  const std::string_view S = XForward;
  if (!(S.starts_with("@") || S.starts_with("<@")) || S.find(':') == std::string_view::npos) return false;
  const std::string Address = MimeUnit::ValidateEmail(S, true);
  if (Address.empty() || Address.front() != '@') return false;
  const std::size_t Comma = Address.find(',');
  const std::size_t Blank = Address.find(' ');
  // A comma separates several hops, so "@a,@b:user@x" gives host "a" and leaves "@b:user@x" for
  // the next one. A comma that comes after a blank does not count as such a separator.
  const char Sep = (Comma == std::string::npos || (Blank != std::string::npos && Comma > Blank)) ? ':' : ',';
  const std::size_t End = Address.find(Sep, 1);
  if (End == std::string::npos) return false;
  std::string Host = rtl::Trim(std::string_view(Address).substr(1, End - 1));
  // "#" stands for the port's colon in a route, because a real ":" would already end the host
  // part.
  for (char& c : Host)
    if (c == '#') c = ':';
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') Host = Host.substr(1, Host.size() - 2);
  FHost = Host;
  XForward = MimeUnit::ValidateEmail(std::string_view(Address).substr(End + 1), true);
  return true;
}

// Looks for a "domain:number" line in the exceptions file: with "example.com:10", that domain gets
// 10. The first line naming exactly this domain decides; without a number, or with 0, it falls
// back to the server-wide value, as does a domain that is not listed.
int GetMaxMTARecipients(std::string_view Domain) {
  const std::string Text =
      SystemUnit::LoadFileToString(CommandUnit::ConfigPath + std::string(SMTPLimitsExceptionsFile));
  std::size_t Pos = 0;
  while (Pos < Text.size()) {
    std::size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    const std::string Line = rtl::Trim(std::string_view(Text).substr(Pos, End - Pos));
    Pos = End + 1;
    if (Line.empty()) continue;
    const std::size_t Colon = Line.find(':');
    if (rtl::Trim(std::string_view(Line).substr(0, Colon)) != Domain) continue;
    const int32_t N = Colon == std::string::npos ? 0 : Numbers::StrToNum(rtl::Trim(Line.substr(Colon + 1)));
    if (N != 0) return N;
    break;
  }
  return MailServer.MaxMTARecipients;
}

// Moves up to MaxRecipients recipients that can share the current queue file from FForward into
// Lines as "To: " lines. The others are written back to FForward in their old order for a later
// file. With MaxRecipients at 0 or below, nothing is taken and each recipient gets a file of its
// own.
void GetSameRecipients(TSMTPConnection& SMTPConnection, std::string& FForward, std::string_view Domain,
                       int MaxRecipients, std::vector<std::string>& Lines, bool FIsHost, std::string_view Host) {
  if (!MailServer.Config.System.UseDNS && !FIsHost) FIsHost = true;  // every recipient to the same (empty) host
  const std::vector<std::string> Items = SplitItems(FForward);
  FForward.clear();
  int Taken = 0;
  const std::string Needle = "@" + std::string(Domain);
  for (const std::string& Item : Items) {
    if (Taken >= MaxRecipients) {
      FForward += Item + ";";
      continue;
    }
    std::string ItemHost, Address;
    bool Same;
    if (FIsHost) {
      RouteOf(SMTPConnection, Item, ItemHost, Address);
      Same = ItemHost == Host;
    } else {
      Address = MimeUnit::ValidateEmail(Item);
      const std::string Lower = rtl::LowerCase(Item);
      Same = false;
      // The character after the domain must end the address, so "@example.com" does not match
      // "@example.com.au". The search goes on behind a failed hit, since an item may contain the
      // text more than once.
      for (std::size_t At = Lower.find(Needle); At != std::string::npos && !Same; At = Lower.find(Needle, At + 1)) {
        const std::size_t After = At + Needle.size();
        Same = After == Lower.size() || Lower[After] == ' ' || Lower[After] == ';' || Lower[After] == '>';
      }
    }
    if (!Same) {
      FForward += Item + ";";
      continue;
    }
    // A refused item goes neither into Lines nor back to FForward, so it is logged once and does
    // not come up again.
    if (!IsEnvelopeSafe(Item) || !IsEnvelopeSafe(Address)) {
      RefuseRecipient(SMTPConnection, Item);
      continue;
    }
    Lines.push_back("To: " + Address);
    ++Taken;
  }
}

// Rewrites the sender so that bounces return to a domain of this server. The sender's own domain
// is kept only if DomainIP is on and the domain is local; otherwise the server's first domain is
// used.
std::string GetSRSFrom(std::string_view From) {
  std::string Domain = MimeUnit::ExtractDomain(From);
  if (!(MailServer.DomainIP && !Domain.empty() && DomainUnit::IsLocalDomain(Domain)))
    Domain = DomainUnit::MailServerDomain(0);
  return SPFSRSUnit::SRS_UpdateReturnPath(MailServer.SRSKey.View(), From, Domain);
}

// Turns a header date into a delivery time, where 0 means no deferral. "Tue, 5 Mar 2030 14:30:00"
// loses its weekday and becomes the six items 5, Mar, 2030, 14, 30 and 00. Too few items, an
// invalid date or a time not later than Now give 0; a time too far ahead is cut to the maximum.
TDateTime DeferredDeliveryTime(std::string_view Value, TDateTime Now) {
  std::string S(Value);
  const std::size_t Comma = S.find(", ");
  if (Comma != std::string::npos) S.erase(0, Comma + 2);
  S = rtl::Trim(S);
  for (char& c : S)
    if (c == ':') c = ' ';
  std::vector<std::string> Items;
  for (std::size_t Pos = 0; Pos < S.size();) {
    const std::size_t End = std::min(S.find(' ', Pos), S.size());
    if (End > Pos) Items.push_back(S.substr(Pos, End - Pos));
    Pos = End + 1;
  }
  if (Items.size() < 6) return 0;
  // Four digits at most and nothing but digits, so the std::stoi calls below cannot throw on
  // header text.
  for (int i : {0, 2, 3, 4, 5})
    if (Items[i].size() > 4 || Items[i].find_first_not_of("0123456789") != std::string::npos) return 0;
  const int Month = MimeUnit::GetMonthNumber(Items[1], 0);
  int Year = std::stoi(Items[2]);
  // Short years count from 2000: 30 becomes 2030.
  if (Year < 1000) Year += 2000;
  TDateTime D = 0, T = 0;
  if (Month < 1 || !rtl::TryEncodeDate(Year, Month, std::stoi(Items[0]), D) ||
      !rtl::TryEncodeTime(std::stoi(Items[3]), std::stoi(Items[4]), std::stoi(Items[5]), 0, T))
    return 0;
  // A TDateTime counts days with the time as fraction, so date and time simply add up and the
  // limit below can be added in days.
  const TDateTime Result = D + T;
  if (!(Result > Now)) return 0;
  return std::min(Result, Now + MaxDeferredDeliveryDays);
}

TDateTime GetDeferredDelivery(TSMTPConnection& SMTPConnection) {
  const std::string Value = MimeUnit::GetFileHeaderExtString(SMTPConnection.FileName.View(), "Deferred-Delivery: ");
  if (Value.empty()) return 0;
  return DeferredDeliveryTime(Value, rtl::Now());
}

bool HandleForwards(TSMTPConnection& SMTPConnection, std::string FForward, std::string_view Sender, bool SkipSRS,
                    bool SkipUserStatsAndLimits, bool LogIt) {
  TSMTPConnection& C = SMTPConnection;
  if (C.Forwarded) SkipUserStatsAndLimits = true;
  if (C.GetGlobalIsSpam() && MailServer.AntiSpam.SpamOutgoingRules == StructureUnit::osrReject) {
    const std::string Line = "HandleForwards - Spam Rejected (" + FForward + ")";
    QueueLog(Line);
    CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(), Line, StructureUnit::ltSummary);
    // True although nothing is queued: the rejection is a final decision, not a failure the caller
    // should repeat.
    return true;
  }
  if (LogIt)
    CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(), "Forwarding (%s -> %s)",
                       {std::string(C.From.View()), FForward}, StructureUnit::ltSummary);
  QueueLog("HandleForwards  Begin");
  const TDateTime Deferred = MailServer.Config.Exchange.HeaderFunctions ? GetDeferredDelivery(C) : 0;

  // The return path and the other common envelope values, once.
  std::string From = C.From;
  std::string SenderMailbox = C.SenderMailbox;
  // The return path is rewritten only if CheckBypassFile answers true for the SRS file;
  // SenderMailbox follows the same decision so that both stay in step.
  if (!SkipSRS && MailServer.SRS && CheckBypassFile(C, CommandUnit::ConfigPath + std::string(SRSBypassFile), {}, {})) {
    From = GetSRSFrom(From);
    if (!SenderMailbox.empty()) SenderMailbox = GetSRSFrom(SenderMailbox);
  }
  std::vector<std::string> Common;
  if (C.IsRemoveList) Common.push_back("ListFile: " + C.RemoveAddressFile.Str());
  if (C.ENVID.Length()) Common.push_back("EnvID: " + C.ENVID.Str());
  if (C.RET.Length()) Common.push_back("Ret: " + C.RET.Str());
  if (C.MsgID.Length()) Common.push_back("MsgID: " + C.MsgID.Str());
  if (C.OriginalMsgID.Length()) Common.push_back("OrigMsgID: " + C.OriginalMsgID.Str());
  std::vector<std::string> Tail;  // the lines after "Host: "
  if (C.Flags != 0) Tail.push_back("Flags: " + std::to_string(int32_t{C.Flags}));
  if (C.IsLocalUser) Tail.push_back("LocalSender: " + C.LocalUserEmail.Str());
  if (!SenderMailbox.empty()) Tail.push_back("SenderMailbox: " + SenderMailbox);
  if (C.SenderMailboxForwardTo.Length()) Tail.push_back("SenderMailboxForwardTo: " + C.SenderMailboxForwardTo.Str());
  Tail.push_back("From: " + From);
  // The lines shared by all groups are checked before the first file is written, so a bad value
  // stops the call with nothing queued. Host and recipient are checked in the loop, where a bad
  // one costs only that recipient.
  for (const auto* Part : {&Common, &Tail})
    for (const std::string& L : *Part)
      if (!IsEnvelopeSafe(L)) {
        CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(),
                           "Message was not placed into outgoing queue: envelope value with a line break",
                           StructureUnit::ltSummary);
        QueueLog("HandleForwards  End");
        return false;
      }

  bool Result = true;
  bool Signed = false;
  int SentOut = 0;
  std::string LastFile;
  while (!FForward.empty()) {
    const std::size_t Semi = FForward.find(';');
    const std::string Raw = rtl::Trim(std::string_view(FForward).substr(0, Semi));
    FForward.erase(0, Semi == std::string::npos ? FForward.size() : Semi + 1);
    std::string Host, Address;
    const bool Routed = RouteOf(C, Raw, Host, Address);
    if (Address.size() <= 2) continue;  // "<>": nothing to deliver to
    if (!IsEnvelopeSafe(Raw) || !IsEnvelopeSafe(Address) || !IsEnvelopeSafe(Host)) {
      RefuseRecipient(C, Raw);
      continue;
    }
    const std::string Domain = MimeUnit::ExtractDomain(Address);
    const int GroupMax = GetMaxMTARecipients(Domain);
    const bool HasHost = C.ForwardToHost || Routed;
    const bool ToMyself = Routed && HostIsMyself(Host);

    std::string FileName = CommandUnit::GetFileName(CommandUnit::OutgoingPath, ".tm$", false,
                                                    Routed ? SourceRouteFilePrefix : std::string_view());
    if (Deferred > 0) MailQueueUnit::SetForwardTimeCount(FileName, Deferred, 1, false);
    // SentOut counts queue files, not recipients. A file routed to one of the server's own
    // addresses is left out, as it does not leave the server.
    if (!ToMyself) ++SentOut;

    std::vector<std::string> Lines = Common;
    if (HasHost) Lines.push_back("Host: " + Host);
    Lines.insert(Lines.end(), Tail.begin(), Tail.end());
    Lines.push_back("To: " + Address);
    // One less than the limit, since the first recipient already has its line. The "To: " lines
    // must come last in Lines because this call appends to the end.
    GetSameRecipients(C, FForward, Domain, GroupMax - 1, Lines, HasHost, Host);

    // Done once, before the first queue file is joined. The record's FileName is read at each join
    // after this, so a name changed by the signing is used for every group.
    if (MailServer.DomainKeys && !Signed) {
      DomainKeysUnit::ProcessDomainKey(C);
      Signed = true;
    }
    std::string Envelope;
    for (const std::string& L : Lines) Envelope += L + "\r\n";
    const std::string Final = FileName.substr(0, FileName.size() - 4) + ".tmp";
    // The queue file gets its ".tmp" name only after envelope and message are completely written,
    // so a search for ".tmp" never finds a partial one. On failure the unfinished file is deleted
    // and the loop ends; files of earlier groups stay queued.
    if (!StructureUnit::JoinAddFiles(FileName, C.FileName.View(), Envelope) ||
        !FileUnit::MoveFileQuick(FileName, Final, true)) {
      FileUnit::DeleteFileUTF8(FileName, true);
      Result = false;
      break;
    }
    LastFile = Final;
  }

  if (Result && !SkipUserStatsAndLimits && C.IsLocalUser) {
    const std::string Account = Sender.empty() ? C.LocalUserEmail.Str() : MimeUnit::ValidateEmail(Sender, true);
    if (MailServer.Config.EventLog.UserStat && SentOut > 0) {
      UserStatisticsUnit::TUserStat Stat{};
      Stat.SentOut = static_cast<uint32_t>(SentOut);
      const int32_t Size = C.Size;  // packed field: read by value
      // Multiplied in 64 bits and then capped to the 32-bit field: 50,000,000 bytes in 100 files
      // make 5,000,000,000, which is stored as 4,294,967,295. A negative size counts as 0.
      const uint64_t Amount = static_cast<uint64_t>(Size > 0 ? Size : 0) * static_cast<uint64_t>(SentOut);
      Stat.AmountSentOut = static_cast<uint32_t>(std::min<uint64_t>(Amount, UINT32_MAX));
      UserStatisticsUnit::AddUserStat(Account, C.LocalUser, Stat);
    }
    const auto& U = C.LocalUser;
    if (U.Alias.Length() && (U.MBLimit > 0 || U.NumberLimitHi > 0 || U.NumberLimitLo > 0 ||
                             MailServer.Config.Delivery.DomainUserLimits || MailServer.DomainLimits))
      AccountUnit::UpdateUserLimits(U, MimeUnit::ExtractDomain(C.LocalUserEmail.View()), SentOut, C.Size);
  }
  if (Result) {
    if (!TrafficDelay) {
      ServicesFuncUnit::PostServiceMessage(ServicesFuncUnit::stSMTP, SendQueueServiceMessage, 0, 0);
      if (MailServer.Config.EventLog.DialOnDemand || MailServer.Config.Connect.DialUp)
        ProceedDialFunction(LastFile, false);
    } else {
      CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", "Client session Traffic delay applied",
                         StructureUnit::ltSummary);
    }
  }
  QueueLog("HandleForwards  End");
  return Result;
}

bool ForwardFile(std::string_view FileName, std::string_view ForwardTo, bool DirectForward) {
  auto C = NewSMTPConnection();
  bool Result = false;
  try {
    C->FileName = FileName;
    // The empty return path keeps a failed delivery from producing a bounce.
    C->From = "<>";
    C->Size = static_cast<int32_t>(FileUnit::GetFileSize(FileName, true));
    if (DirectForward) {
      // Has to run first, because HandleForwards is given the Recipient list this call leaves in
      // the record.
      PreprocessMail(*C, ForwardTo, false, {}, false);
      Result = HandleForwards(*C, C->Recipient, {}, true, false, true);
    } else {
      C->SkipArchive = true;
      Result = DoSendMail(*C, ForwardTo, false, true, false);
    }
  } catch (const std::exception& E) {
    CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", E, StructureUnit::ltSummary);
    Result = false;
  }
  // Reached after success and after a caught exception alike, so the record is reset in both
  // cases.
  ResetData(*C, true, true);
  return Result;
}

}  // namespace SMTPUnit
