/*
 * Sends further copies of the message a connection holds: to the addresses of a forward list, to
 * the items of a copy list, and by a domain's rules when a local address has no account.
 * HandleCopyMail parts folders from addresses and hands the addresses to HandleAccountForward,
 * which passes local ones to ForwardLocal; that one turns to HandleLocalUnknown, which can call
 * itself for another local domain. They share one connection record, whose From, Attributes,
 * RecurseCount and DedupeObject carry over from item to item. Results are joined with the call on
 * the left of &&, so one failed copy does not stop later ones.
 */
#include "smtp/SMTPUnitCopies.h"

#include <cstring>
#include <filesystem>
#include <functional>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/AccountUnitForward.h"
#include "accounts/DomainUnit.h"
#include "accounts/PatternUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "filters/SystemVariableUnit.h"
#include "filters/ContentFilterUnit.h"
#include "messaging/XMPPConstUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitArchive.h"
#include "smtp/SMTPUnitBWRules.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitIMSMS.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using StructureUnit::MailServer;
using StructureUnit::TUserSetting;

namespace {

void LogSMTP(const TSMTPConnection& C, std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.Length() ? C.RemoteAddress.View() : "SYSTEM", Text,
                     StructureUnit::ltSummary);
}

void QueueLog(std::string_view Text) {
  if (MailServer.MailQueueLogging) MailQueueUnit::MailQueueLog(Text);
}

// The record is cleared as raw bytes, so TUserSetting has to stay a type for which all-zero memory
// is a valid value. Lookups start from it so that no field is read uninitialized.
TUserSetting ZeroUser() {
  TUserSetting U;
  std::memset(static_cast<void*>(&U), 0, sizeof U);
  return U;
}

/// The list with its system variables (safe mode) and, when asked, its
/// address patterns expanded.
std::string ExpandList(TSMTPConnection& C, std::string_view List, bool ExpandPatterns) {
  // Variables are replaced before patterns, so a pattern that comes out of a variable is expanded
  // too.
  std::string R(List);
  if (R.find("%%") != std::string::npos) R = SystemVariableUnit::HandleResponseString(C, R, true, false);
  if (ExpandPatterns) R = PatternUnit::ExpandPatternList(R, ';');
  return R;
}

/// Gives the message, re-addressed to Address, to the incoming queue for a
/// later pass after a failed copy. False when that fails too.
bool QueueAgain(TSMTPConnection& C, const std::string& Address, std::string_view Sender, bool SkipArchiveSent,
                std::string_view Why) {
  // True means the queue now holds the copy and the caller may count the item as handled; false
  // has to travel up as the caller's own result.
  const bool Queued = MailQueueUnit::DeliverViaMessageQueue(C, false, Address, false, false, Sender, SkipArchiveSent);
  LogSMTP(C, "Copy to " + Address + " failed (" + std::string(Why) + "), " +
                 (Queued ? "queued for a later pass" : "could not be queued: the message is kept"));
  return Queued;
}

/// HandleLocalMail in a guard: an exception is a failed delivery.
bool DeliverLocal(TSMTPConnection& C, TUserSetting& U, std::string Recipient) {
  // Recipient is a by-value parameter, so a change made to it during delivery does not reach the
  // caller's string. Both handlers end in false, so an exception for one account does not break
  // off the loop over the remaining addresses.
  try {
    return HandleLocalMail(C, U, Recipient, -1);
  } catch (const std::exception& E) {
    LogSMTP(C, "Local delivery to " + Recipient + " raised: " + E.what());
  } catch (...) {
    LogSMTP(C, "Local delivery to " + Recipient + " raised an error");
  }
  return false;
}

// Only user accounts are tested; another account kind counts as enabled whatever AccountDisabled
// holds. Both callers treat a disabled user like an address without an account.
bool IsDisabledUser(const TUserSetting& U) {
  return U.Attribute == StructureUnit::aaUser && U.AccountDisabled == StructureUnit::usDisabledReceive;
}

/// One local address of a forward list. False when its copy failed and
/// could not be queued again.
bool ForwardLocal(TSMTPConnection& C, const std::string& Address, std::string_view Sender, bool SkipArchiveSent) {
  TUserSetting U = ZeroUser();
  if (!AccountUnit::GetLocalAccount(Address, U, true) || IsDisabledUser(U)) {
    // HandleLocalUnknown may rewrite the domain it is given, so it works on these local strings
    // while Address stays intact for QueueAgain.
    std::string Alias, Domain;
    CommandUnit::ExtractAliasDomain(Address, Alias, Domain);
    if (HandleLocalUnknown(C, Alias, Domain, nullptr)) return true;
    return QueueAgain(C, Address, Sender, SkipArchiveSent, "unknown-user rules");
  }
  // An account that already got this message is skipped when single delivery is configured, and
  // from a RecurseCount of 2 on even when it is not, so that forwards pointing at each other do
  // not keep producing copies.
  const bool Served = C.DedupeObject && C.DedupeObject->AlreadySent(AccountUnit::GetPrimaryEmail(U));
  if (Served && (MailServer.DeliverEmailOnce || C.RecurseCount > 1)) return true;
  // A refusal by quota or rules is a final answer, not a failure: it is logged and reported as
  // served, because queueing the copy again would only repeat the refusal.
  if (!CheckForwardLimits(C, U, Address)) {
    LogSMTP(C, "Copy to " + Address + " refused by the account's limits or rules");
    return true;
  }
  if (DeliverLocal(C, U, Address)) return true;
  return QueueAgain(C, Address, Sender, SkipArchiveSent, "local delivery");
}

/// Whether a copy-list item names a folder rather than an address.
bool IsFolderItem(std::string_view Item) {
  // A backslash alone decides for a folder, while a slash does so only without "@": "archive/old"
  // is a folder, "a/b@c" an address. A bare word such as "archive" has neither and is handled as
  // an address.
  return Item.find('\\') != std::string_view::npos ||
         (Item.find('/') != std::string_view::npos && Item.find('@') == std::string_view::npos);
}

/// Path lies at or below the mail root once "." and ".." are resolved.
bool InsideMailRoot(const std::string& Path) {
  namespace fs = std::filesystem;
  std::error_code EC;
  const std::string Root = AccountUnit::GetUserMailboxPath({}, false, {});
  if (Root.empty()) return false;
  // weakly_canonical also follows symbolic links in the part of the path that exists, so a link
  // leading out of the root is judged by its target. An empty root or a path that cannot be
  // resolved gives false.
  const fs::path R = fs::weakly_canonical(fs::path(Root), EC);
  if (EC) return false;
  const fs::path P = fs::weakly_canonical(fs::path(Path), EC);
  if (EC) return false;
  const std::string RS = R.lexically_normal().string(), PS = P.lexically_normal().string();
  // The comparison uses the root with a closing slash so that a sibling sharing its prefix does
  // not match: with root /srv/mail, /srv/mail/a passes, but /srv/mail2 and /srv/mail/../x do not.
  const std::string RootSlash = RS.ends_with('/') ? RS : RS + "/";
  return PS == RS || (PS + "/") == RootSlash || PS.rfind(RootSlash, 0) == 0;
}

}  // namespace

bool CheckForwardLimits(TSMTPConnection& SMTPConnection, TUserSetting& FUser, std::string_view Recipient) {
  TSMTPConnection& C = SMTPConnection;
  const std::string Domain = MimeUnit::ExtractDomain(Recipient);
  if (FUser.Attribute == StructureUnit::aaUser &&
      (!AccountUnit::AvailMailBoxSize(FUser, 0, Recipient, Domain, true) || !AccountUnit::AvailInboxCount(FUser)))
    return false;
  // The rules write their outcome into the slot of the current recipient, so folder, header and
  // flags left by the original recipient are cleared first. The changes outlast this call;
  // HandleCopyMail saves and restores Attributes around its direct forwarding for that reason.
  const int I = C.CurrentRecipient;
  ResetSMTPAttribute(C, I, saFolder);
  ResetSMTPAttribute(C, I, saHeader);
  ResetSMTPAttribute(C, I, saFlags);
  return BWUnit::CheckBWAccount(C, FUser, Domain, {}, true, I, nullptr, {}) != BWUnit::fltReject;
}

bool HandleAccountForward(TSMTPConnection& SMTPConnection, std::string_view Forward_, std::string_view Sender,
                          bool FinalDelivery, bool SkipArchiveSent, bool ExpandPatterns, TUserSetting* pForwardingUser,
                          bool LogIt) {
  TSMTPConnection& C = SMTPConnection;
  if (Forward_.empty()) return true;
  const bool Forwarding = pForwardingUser && !pForwardingUser->NULL_;
  if (Forwarding) C.SenderMailbox = AccountUnit::GetPrimaryEmail(*pForwardingUser);
  const std::string List = ExpandList(C, Forward_, ExpandPatterns);
  if (LogIt)
    CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(), "Account Forward (%s -> %s)",
                       {C.From.Str(), List}, StructureUnit::ltExtended);
  // The whole list goes to the queue as one entry, already expanded. Callers that are themselves
  // the last step pass FinalDelivery, as HandleCopyMail does, and get past this branch.
  if (MailServer.MDAInternal && !FinalDelivery) {
    if (MailQueueUnit::DeliverViaMessageQueue(C, false, List, false, true, Sender, SkipArchiveSent)) return true;
    LogSMTP(C, "Account Forward (" + List + ") could not be queued: the message is kept");
    return false;
  }
  const std::vector<std::string> L = SplitItems(List);
  bool ValidEmailFound = false;
  bool Result = true;
  for (std::size_t i = 0; i < L.size(); ++i) {
    const std::string Address = MimeUnit::ValidateEmail(L[i]);
    const std::string Bare = MimeUnit::ValidateEmail(L[i], true);
    bool Fallback = false;
    if (!AccountUnit::EmailCanAcceptMessages(Address)) {
      // An address that cannot accept mail is skipped unless it is the last one and no earlier one
      // was valid. With "bad1;bad2" the second is tried; with "good;bad2" it is not.
      if (ValidEmailFound || i + 1 != L.size()) continue;
      Fallback = true;  // the last item is always tried
    } else {
      ValidEmailFound = true;
    }
    if (Forwarding) C.SenderMailboxForwardTo = Address;
    // URL forms are sorted out on the bare address before a domain is extracted. A message that
    // could not be sent this way is logged but leaves Result as it is.
    if (XMPPConstUnit::IsXMPPURL(Bare)) {
      std::string To = Bare;
      if (!DoSendIMFromEmail(C, To, {}, false)) LogSMTP(C, "Instant message to " + Bare + " was not sent");
      continue;
    }
    if (IsSMSURL(Bare)) {
      DoSendSMSFromEmail(C, Bare);
      continue;
    }
    const std::string Domain = MimeUnit::ExtractDomain(Address);
    // A fallback address was already found unable to accept mail, so it skips local delivery and
    // goes to the outgoing queue even when its domain is local.
    if (!Fallback && DomainUnit::IsLocalDomain(Domain)) {
      Result = ForwardLocal(C, Address, Sender, SkipArchiveSent) && Result;
      continue;
    }
    if (Domain.empty()) continue;
    // From is replaced only for the duration of this one call. It is restored before QueueAgain
    // and the next item, which would otherwise see the substituted sender.
    const std::string OldFrom = C.From;
    if (!Sender.empty()) C.From = Sender;
    const bool Queued = HandleForwards(C, Address, {}, false, true, false);
    C.From = OldFrom;
    if (!Queued) Result = QueueAgain(C, Address, Sender, SkipArchiveSent, "outgoing queue") && Result;
  }
  return Result;
}

bool HandleCopyMail(TSMTPConnection& SMTPConnection, std::string_view FileName, std::string_view Forward_,
                    StructureUnit::TAccountType CopyType, bool IsSpam, bool ProcessCF, std::string_view Sender,
                    bool ExpandPatterns) {
  (void)IsSpam;
  TSMTPConnection& C = SMTPConnection;
  if (Forward_.empty()) return true;
  const std::string List = ExpandList(C, Forward_, ExpandPatterns);
  CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(), "Email Copy (%s -> %s)", {C.From.Str(), List},
                     StructureUnit::ltExtended);
  bool Result = true;
  std::string SendList;
  for (const std::string& Item : SplitItems(List)) {
    if (!IsFolderItem(Item)) {
      // Addresses are collected rather than sent at once, so that the content filters run a single
      // time for all of them.
      SendList += Item + ";";
      continue;
    }
    const std::string Path = AccountUnit::GetUserMailboxPath(Item, false, {});
    // The check runs on the finished path, after the item has been turned into a mailbox path, so
    // ".." inside an item is caught. A refused item is logged and leaves Result unchanged.
    if (!InsideMailRoot(Path)) {
      LogSMTP(C, "Email Copy refused: folder " + Item + " lies outside the mail root");
      continue;
    }
    const bool IMAP = CopyType == StructureUnit::atIMAPPOP3 || CopyType == StructureUnit::atIMAP;
    // An IMAP folder holds the plain message: the spooled one is dot-stuffed.
    const bool Copied =
        IMAP ? ConvertPOPToIMAP(CommandUnit::GetFileName(Path, ".imap", true), FileName, true, 0)
             : CopyToMailbox(FileName, Path, {}, ".tmp", false, 0);
    if (!Copied) {
      LogSMTP(C, "Email Copy to folder " + Item + " failed");
      Result = false;
    }
  }
  if (SendList.empty()) return Result;

  if (!ProcessCF || !MailServer.Config.EventLog.ContentFilter) {
    const std::vector<TSMTPAttribute> Saved = C.Attributes;
    // FinalDelivery is true so the list is worked off here instead of going to the queue as a
    // whole; ExpandPatterns is false because List has been expanded already.
    Result = HandleAccountForward(C, SendList, Sender, true, false, false, nullptr, false) && Result;
    C.Attributes = Saved;
    return Result;
  }
  // The filters get a connection and a message file of their own, so whatever they change does not
  // show in the original message or in C.
  auto N = NewSMTPConnection();
  N->FileName = CommandUnit::GetMailserverTempFileName(".tmp", false);
  N->Recipient = SendList;
  N->OriginalRecipient = C.Recipient;
  N->OriginalRecipients = C.Recipients;
  N->RecurseCount = C.RecurseCount;
  N->From = C.From.View();
  N->Size = C.Size;
  N->DedupeObject = C.DedupeObject;
  // The duplicate list is shared with C, so accounts served through N are known there too. The
  // extra reference taken here is given back by the Release below.
  if (N->DedupeObject) N->DedupeObject->Retain();
  N->MsgID = C.MsgID.View();
  N->IsSpam = C.GetGlobalIsSpam();
  N->WhiteListed = C.GetGlobalWhitelisted();
  N->SpamAction = C.GetGlobalSpamAction() & 0x7F;
  N->SpamBypass = C.GetGlobalSpamBypass();
  if (!FileUnit::CopyFile(FileName, N->FileName.View(), false, true, false)) {
    LogSMTP(C, "Email Copy (" + SendList + ") failed: the message could not be copied");
    // This branch does not return, because the reference, the temporary file and N still have to
    // be cleaned up at the end.
    Result = false;
  } else {
    QueueLog("Content filters begin");
    std::string Junk;
    bool JunkPlain = false;
    int CF = 0;
    if (ContentFilterUnit::GlobalContentSingleton) {
      ContentFilterUnit::TContentFilterSingletonItem* Rules = ContentFilterUnit::GlobalContentSingleton->GetInstance();
      if (Rules) CF = ContentFilterUnit::ContentFilter(*N, Junk, JunkPlain, Rules->ContentFilter);
      ContentFilterUnit::GlobalContentSingleton->ReleaseInstance(Rules);
    }
    QueueLog("Content filters end [" + std::to_string(CF) + "]");
    // Filter results 1 and 2 end the copy without sending it and without counting as failure; with
    // any other result the addresses are served.
    if (CF != 1 && CF != 2) Result = HandleAccountForward(*N, SendList, {}, true, false, false, nullptr, false) && Result;
  }
  if (N->DedupeObject) TDedupeObject::Release(N->DedupeObject);
  // The file is deleted by the name stored in N, so this has to come before ResetData.
  FileUnit::DeleteFileUTF8(N->FileName.View(), true);
  ResetData(*N, true, true);
  return Result;
}

bool HandleLocalUnknown(TSMTPConnection& SMTPConnection, std::string& Alias, std::string& DomainStr,
                        std::string* OutForwardsList) {
  TSMTPConnection& C = SMTPConnection;
  // Keeps the domain as the caller gave it, since DomainStr may be rewritten below. The loop test
  // in DoForward compares against this name.
  const std::string UnknownDomainStr = DomainStr;
  if (C.RecurseCount >= MaxUnknownRecurse) {
    // A loop of forwards between domains: the sender learns of it, and the
    // log keeps the address; the message is not lost in silence.
    LogSMTP(C, "HandleLocalUnknown - nesting limit reached, failure notice for " + Alias + "@" + DomainStr);
    DSNSend(C, dsntFatal, Alias + "@" + DomainStr, {});
    return true;
  }
  // Paired with the decrement at the end. Nothing between them returns early, and a new return
  // would have to lower the count itself, or later recipients would reach the limit too soon.
  ++C.RecurseCount;
  QueueLog("HandleLocalUnknown  Begin");
  bool Result = true;
  // Only the first address of the setting is used: "a;b" gives "a". Without a semicolon find
  // returns npos and substr takes the whole text.
  const std::string Bad = rtl::Trim(std::string_view(MailServer.Config.EventLog.BadMailAddr.View()).substr(
      0, MailServer.Config.EventLog.BadMailAddr.View().find(';')));

  StructureUnit::TDomainConfig D;
  std::memset(static_cast<void*>(&D), 0, sizeof D);
  std::string Primary;
  DomainUnit::GetDomain(DomainStr, D, &Primary, true);
  const auto IsBackupKind = [&] {
    return D.DomainType == StructureUnit::dtBackup || D.DomainType == StructureUnit::dtDistributed;
  };
  // An alias domain is replaced by the domain it points to, one step only: a target that is an
  // alias again is handled like a standard domain in the switch.
  if (D.DomainType == StructureUnit::dtAlias) {
    Primary = DomainUnit::GetDomainTo(D);
    std::memset(static_cast<void*>(&D), 0, sizeof D);
    DomainUnit::GetDomain(Primary, D, nullptr, true);
    // For a backup or distributed target the name is left alone here, because the setting tested
    // next decides whether such recipients are rewritten at all.
    if (!IsBackupKind()) DomainStr = Primary;
  }
  if (IsBackupKind() && !MailServer.RewriteBackupAndDistribDomainsRecipientsDisabled && !Primary.empty())
    DomainStr = Primary;

  // Delivered tells whether the bad-mail account exists and was tried, the return value whether
  // that went well. Without such an account the result is true with Delivered false.
  const auto DeliverToBad = [&](bool& Delivered) {
    Delivered = false;
    TUserSetting B = ZeroUser();
    if (Bad.empty() || !AccountUnit::GetLocalAccount(Bad, B, true)) return true;
    Delivered = true;
    return DeliverLocal(C, B, Bad);
  };
  const std::function<void(std::string_view)> DoForward = [&](std::string_view Forward_) {
    for (const std::string& Item : SplitItems(Forward_)) {
      const std::string Address = MimeUnit::ValidateEmail(Item);
      std::string A, Dm;
      CommandUnit::ExtractAliasDomain(Address, A, Dm);
      if (!DomainUnit::IsLocalDomain(Dm)) {
        Result = HandleForwards(C, Address, {}, false, false, true) && Result;
        continue;
      }
      TUserSetting U = ZeroUser();
      if (AccountUnit::GetLocalAccount(Address, U, true) && !IsDisabledUser(U)) {
        if (MailServer.DeliverEmailOnce && C.DedupeObject &&
            C.DedupeObject->AlreadySent(AccountUnit::GetPrimaryEmail(U)))
          continue;
        if (CheckForwardLimits(C, U, Address)) Result = DeliverLocal(C, U, Address) && Result;
        continue;
      }
      // A missing address in another local domain is put through that domain's rules by a nested
      // call. One in the same domain would meet the same forward again, so it goes to the bad-mail
      // account instead.
      if (rtl::LowerCase(Dm) != rtl::LowerCase(UnknownDomainStr)) {
        Result = HandleLocalUnknown(C, A, Dm, nullptr) && Result;
        continue;
      }
      bool Delivered;
      Result = DeliverToBad(Delivered) && Result;
      if (!Delivered) LogSMTP(C, "Unknown user forward " + Address + " loops back to its domain, dropped");
    }
  };

  // Built after the rewriting above, so it carries the final domain name.
  const std::string Recipient = Alias + "@" + DomainStr;
  switch (D.DomainType) {
    case StructureUnit::dtStandard:
    case StructureUnit::dtAlias: {
      const auto Mode = D.Administrator.UnknownUsersForward;
      // The postmaster test comes before the mode, so mail to that alias reaches the administrator
      // even where unknown users are rejected or deleted.
      if (IsPostmaster(D, Alias, false)) {
        DoForward(rtl::Trim(D.Administrator.AdminEmail.View()));
        break;
      }
      if (Mode == StructureUnit::uutForward) {
        DoForward(rtl::Trim(D.Administrator.UnknownUsersForwardTo.View()));
        break;
      }
      if (Mode == StructureUnit::uutReject) {
        bool Delivered;
        // The outcome of this copy is left out of Result; only the log line mentions it.
        DeliverToBad(Delivered);
        LogSMTP(C, "Unknown user " + Recipient + " rejected" + (Delivered ? ", copy to " + Bad : std::string()));
      }
      if ((Mode == StructureUnit::uutReject || Mode == StructureUnit::uutDelete) && C.IsRemoveList) {
        std::string Dead = Recipient;
        MailingListUnit::AddListDeadAddress(C, Dead);
      }
      break;
    }
    case StructureUnit::dtETRNQue: {
      TUserSetting Q = ZeroUser();
      if (AccountUnit::GetAccountReal(DomainStr, Q, 0) > 0)
        Result = DeliverLocal(C, Q, StructureUnit::GetMainAlias(Q.Alias.View()) + "@" + DomainStr);
      break;
    }
    case StructureUnit::dtBackup:
    case StructureUnit::dtDistributed: {
      // A separate record takes the host routing and the processed recipient, so neither remains
      // set on C for the recipients that follow.
      auto N = NewSMTPConnection();
      N->RecurseCount = C.RecurseCount;
      N->FileName = C.FileName.View();
      N->From = C.From.View();
      N->MsgID = C.MsgID.View();
      N->RemoveAddressFile = C.RemoveAddressFile.View();
      N->IsRemoveList = C.IsRemoveList;
      N->Size = C.Size;
      N->IsLocalUser = C.IsLocalUser;
      N->LocalUserEmail = C.LocalUserEmail.View();
      PreprocessMail(*N, Recipient, false, {}, false);
      // Read after PreprocessMail, which works on N's recipient, so the forwarded list and the one
      // reported to the caller are the processed form.
      const std::string List = N->Recipient;
      N->ForwardToHost = true;
      N->DynamicHost = rtl::Trim(PatternUnit::ExpandPatternList(DomainUnit::GetDomainTo(D), ';'));
      Result = HandleForwards(*N, List, {}, true, false, true);
      if (Result && OutForwardsList) *OutForwardsList = List;
      // N started with C's file name; taking it back keeps C on the right file if the name changed
      // along the way, and the archive step below reads it.
      C.FileName = N->FileName.View();
      ResetData(*N, true, true);
      const auto& EL = MailServer.Config.EventLog;
      if (!C.SkipArchive && MailServer.AutoArchiveUnknownUsers && EL.AutoArchive &&
          (EL.AutoArchiveMode == StructureUnit::ammAll || EL.AutoArchiveMode == StructureUnit::ammAllRoot) &&
          !C.SkipArchiveSent && !(C.GetGlobalIsSpam() && EL.AutoArchiveDoNotSpam)) {
        std::string File = C.FileName;
        HandleAutoArchive(&C, File, aatSent, nullptr,
                          StructureUnit::GetMainAlias(Alias) + "@" + DomainStr, 0);
      }
      break;
    }
    default:
      break;
  }
  --C.RecurseCount;
  QueueLog("HandleLocalUnknown  End");
  return Result;
}

}  // namespace SMTPUnit
