/*
 * Carries one received message to its recipients and decides at the end whether its file is
 * deleted or kept. FinishAll passes the record to a hook or to the internal queue, or does the
 * work itself: local recipients are handled at once, remote ones are gathered into lists and
 * queued after the loop. The record's FileName is the shared state, pointed at a recipient's
 * variant before a handler runs and back at OriginalFile afterwards. The first failed step stops
 * the later ones, and KeepEntryFile then restores the entry name.
 */
#include "smtp/SMTPUnitDelivery.h"

#include <mutex>

#include <cstring>
#include <exception>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitArchive.h"
#include "smtp/SMTPUnitBypass.h"
#include "smtp/SMTPUnitCopies.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/UserStatisticsUnit.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitHeaderFooter.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using StructureUnit::MailServer;

namespace {

void QLog(std::string_view S) {
  if (MailServer.MailQueueLogging) MailQueueUnit::MailQueueLog(S);
}

/// A delivery that failed: one line in the error log, whatever the
/// logging settings, so that a message left in the spool can be traced.
void FailLog(std::string_view RemoteAddress, std::string_view S) {
  CommandUnit::DoLog(rtl::OSCurrentThreadId(), CommandUnit::ltError, RemoteAddress, S, StructureUnit::ltDebug, 0);
  QLog(S);
}

bool Exists(const std::string& F) { return !F.empty() && FileUnit::FileExistsUTF8(F, false); }

/// A delivery that failed leaves the message under the name it came in
/// with. Current is the file the record ended up on: when a handler put it
/// in place of the entry file (a signed copy), it goes back under that
/// name (a retry drops our signature and signs again); a copy made beside
/// an entry file that is still there is dropped.
void KeepEntryFile(TSMTPConnection& C, const std::string& EntryFile, const std::string& Current) {
  if (Current == EntryFile || !Exists(Current)) return;
  if (Exists(EntryFile)) {
    CommandUnit::DeleteFileWithUpdate(Current, false, false);
  } else if (!FileUnit::MoveFileQuick(Current, EntryFile, false)) {
    // The message is still under Current when the move fails, so the record must go on naming that
    // file: the return skips the assignment below.
    FailLog(C.RemoteAddress.View(), "FinishAll - Could not restore " + EntryFile + ", message kept: " + Current);
    return;
  }
  C.FileName.Assign(EntryFile);
}

}  // namespace

namespace {
std::mutex FinishAllHookLock;
TFinishAllHook FinishAllHook;
}  // namespace

void SetFinishAllHook(TFinishAllHook Hook) {
  std::lock_guard<std::mutex> Lock(FinishAllHookLock);
  FinishAllHook = std::move(Hook);
}

bool FinishAll(TSMTPConnection& SMTPConnection, bool DeleteFile, bool Reset, std::string_view Sender,
               bool FinalDelivery, bool PerformFileChanges, bool LogIt) {
  {
    TFinishAllHook Hook;
    {
      std::lock_guard<std::mutex> Lock(FinishAllHookLock);
      // The hook is copied under the lock and called after its release, so a hook may run long,
      // run on several threads or call SetFinishAllHook without blocking on this mutex.
      Hook = FinishAllHook;
    }
    if (Hook) return Hook(SMTPConnection, DeleteFile, Reset, Sender, FinalDelivery, PerformFileChanges, LogIt);
  }
  TSMTPConnection& C = SMTPConnection;
  if (LogIt)
    CommandUnit::DoLog(CommandUnit::ltSMTP, C.RemoteAddress.View(), "Email Delivery (%s -> %s)",
                       {C.From.View(), std::string_view(C.Recipient)}, StructureUnit::ltExtended);
  QLog("FinishAll  Begin");

  // A record in another state has nothing to deliver and counts as success; it is still reset when
  // the caller asked for that.
  if (C.State != stDataDone) {
    if (Reset) ResetData(C, false, true);
    QLog("FinishAll  End");
    return true;
  }

  // The hand-off ends the call: this pass makes no copies, statistics, report or archive. A caller
  // that passes FinalDelivery gets past this branch to direct delivery.
  if (MailServer.MDAInternal && !FinalDelivery) {
    const std::string Spooled = C.FileName.Str();
    const bool Queued = MailQueueUnit::DeliverViaMessageQueue(C, Reset, {}, DeleteFile, false, {}, false);
    if (!Queued) FailLog(C.RemoteAddress.View(), "FinishAll - MDA  hand-off failed, message kept: " + Spooled);
    QLog("FinishAll - MDA  End");
    return Queued;
  }

  // The Release near the end pairs with either the creation here or the Retain, so an object
  // brought by the caller outlives this call.
  bool CreatedDedupe = false;
  if (!C.DedupeObject) {
    C.DedupeObject = new TDedupeObject();
    CreatedDedupe = true;
  } else {
    C.DedupeObject->Retain();
  }
  std::string Forwards_Original, Forwards_OriginalWithFooter, Forwards_SubjectChanged,
      Forwards_SubjectChangedWithFooter, Forwards_Unknown;
  const std::string EntryFile = C.FileName.Str();
  const std::string OldFile = DeleteFile ? std::string() : EntryFile;
  std::string OriginalFile = EntryFile;
  std::string SubjectChangedCopy, OriginalFileWithFooter, SubjectChangedCopyWithFooter;
  bool Result = false;

  // A handler given the record may put a file of its own in place of the
  // one it was given (DKIM signing writes a signed copy and deletes the
  // original): the name it leaves takes the place of that file here.
  std::string HandedOver;
  // Compares the record's name with the one last handed over and updates the variable that held
  // it. With OriginalFile a.tmp handed over and b.tmp found afterwards, OriginalFile becomes
  // b.tmp, so later recipients, the batches and the final deletion use the new file. It must run
  // before FileName is assigned again, or the new name is lost.
  auto TakeBack = [&] {
    const std::string Now = C.FileName.Str();
    if (!HandedOver.empty() && Now != HandedOver)
      for (std::string* F :
           {&OriginalFile, &OriginalFileWithFooter, &SubjectChangedCopy, &SubjectChangedCopyWithFooter})
        if (*F == HandedOver) {
          *F = Now;
          break;
        }
    HandedOver.clear();
  };

  // The working copies are removed on every way out; the record points to
  // the file as delivered to plain recipients again.
  auto DropWorkCopies = [&] {
    C.FileName.Assign(OriginalFile);
    for (std::string* W : {&SubjectChangedCopy, &SubjectChangedCopyWithFooter, &OriginalFileWithFooter}) {
      // A name equal to OriginalFile or EntryFile is spared, because that file still carries the
      // message.
      if (!W->empty() && *W != OriginalFile && *W != EntryFile) CommandUnit::DeleteFileWithUpdate(*W, false, false);
      W->clear();
    }
  };

  try {
    // Copies of a local user's outgoing mail.
    if (C.IsLocalUser && C.LocalUser.Attribute == StructureUnit::aaUser && !C.LocalUser.Alias.Empty() &&
        !C.LocalUser.Copies.MailOut.Empty()) {
      bool ToMyself = false;
      for (int i = 0; i < int{C.Recipients} && !ToMyself; ++i)
        ToMyself = IsRelayToMyself(GetRecipient(C.Recipient, i), nullptr);
      if (!ToMyself) {
        QLog("FinishAll - HandleCopyMail  Begin");
        const std::string List = SystemVariableUnit::HandleAccountResponseString(C, C.LocalUser,
                                                                                C.LocalUser.Copies.MailOut.View());
        HandleCopyMail(C, C.FileName.View(), List, C.LocalUser.AccountType, false,
                       (C.LocalUser.CopiesFlags & 2) != 0, {}, true);
        QLog("FinishAll - HandleCopyMail  End");
      }
    }

    const bool HeaderFooter = MailServer.Config.System.HeaderFooter;
    THeaderFooterStruct HFSetting;
    if (HeaderFooter) ReadHeaderFooterSetting(C, HFSetting);
    // FileChangesDone is set in the first pass, whether or not changes were allowed, and switches
    // them off in a later pass over the same record, so that a tag or footer is not added twice.
    if (PerformFileChanges && C.FileChangesDone) PerformFileChanges = false;
    C.FileChangesDone = true;
    int32_t NonRelayCount = 0;
    Result = true;

    for (int i = 0; i < int{C.Recipients}; ++i) {
      bool SubjectChanged = false, RelayToMyself = false, FooterAdded = false;
      if (C.GetRecipientTrash(i)) {
        ++NonRelayCount;
        continue;
      }
      QLog("FinishAll - Process Recipient " + std::to_string(i + 1) + " " + " Begin");
      std::string Address = GetRecipient(C.Recipient, i);
      std::string Alias, Domain;
      CommandUnit::ExtractAliasDomain(Address, Alias, Domain);
      std::string RealAddress;
      // The relay test runs only with footers switched on; otherwise RelayToMyself stays false and
      // the recipient counts as non-relay in the statistics.
      if (HeaderFooter) RelayToMyself = IsRelayToMyself(Address, &RealAddress);
      if (!RelayToMyself) ++NonRelayCount;

      if (PerformFileChanges && MailServer.AntiSpam.AddSpamSubject && C.GetRecipientIsSpam(i)) {
        // The tagged copy is made for the first spam recipient and reused for later ones. If none
        // could be made the name stays empty, this recipient gets the untagged file, and the next
        // spam recipient tries again.
        if (SubjectChangedCopy.empty()) {
          QLog("FinishAll - ProcessSubjectChange  Begin");
          C.FileName.Assign(OriginalFile);
          AntiSpamUnit::ProcessSubjectChange(C, SubjectChangedCopy, false);
          C.FileName.Assign(OriginalFile);
          QLog("FinishAll - ProcessSubjectChange  End");
        }
        if (!SubjectChangedCopy.empty()) {
          C.FileName.Assign(SubjectChangedCopy);
          SubjectChanged = true;
        }
      }
      if (PerformFileChanges && !RelayToMyself && HeaderFooter && GetRecipientAddHeaderFooter(C, i, HFSetting)) {
        // The footer goes onto whichever file this recipient would get, which gives the four
        // variants. SubjectChanged and FooterAdded later pick the forward list, so each list must
        // stay paired with its file.
        const std::string& Source = SubjectChanged ? SubjectChangedCopy : OriginalFile;
        std::string& Target = SubjectChanged ? SubjectChangedCopyWithFooter : OriginalFileWithFooter;
        if (Target.empty()) {
          QLog("FinishAll - AddRecipientTags  Begin");
          Target = AddRecipientTags(C, HFSetting, Source);
          QLog("FinishAll - AddRecipientTags  End");
        }
        if (!Target.empty()) {
          C.FileName.Assign(Target);
          FooterAdded = true;
        }
      }
      HandedOver = C.FileName.Str();

      bool Local = DomainUnit::IsLocalDomain(Domain, false);
      // With ExternalDelivery on, a match in the bypass file sends a local domain the remote way,
      // so its address ends up in a forward list.
      if (Local && MailServer.ExternalDelivery &&
          CheckBypassFile(C, CommandUnit::ConfigPath + "externalbypass.dat", {}, {}))
        Local = false;

      bool Skip = false;
      if (Local) {
        QLog("FinishAll - Local domain  Begin");
        C.CurrentRecipient = static_cast<uint16_t>(i);
        C.SenderMailboxForwardTo.Assign(Address);
        StructureUnit::TUserSetting User;
        std::memset(static_cast<void*>(&User), 0, sizeof User);
        const bool Found = AccountUnit::GetLocalAccount(Address, User, true);
        // A user whose account is disabled for receiving goes to HandleLocalUnknown, just like an
        // address without an account.
        if (Found && !(User.Attribute == StructureUnit::aaUser &&
                       User.AccountDisabled == StructureUnit::usDisabledReceive)) {
          // The check uses the account's primary address, so aliases of one account are treated as
          // the same recipient.
          if (MailServer.DeliverEmailOnce && C.DedupeObject &&
              C.DedupeObject->AlreadySent(AccountUnit::GetPrimaryEmail(User)))
            Skip = true;
          else
            Result = HandleLocalMail(C, User, Address, i) && Result;
        } else {
          std::string Forwarded;
          if (!HandleLocalUnknown(C, Alias, Domain, &Forwarded))
            Result = false;
          else
            Forwards_Unknown += Forwarded;
        }
        if (!Skip) {
          std::string Notify;
          GetSMTPAttribute(C, i, saNotify, Notify);
          // The notice needs both a successful step and a NOTIFY wish. The search is for a
          // substring, so SUCCESS,FAILURE matches too.
          if (Result && !Notify.empty() && rtl::UpperCase(Notify).find("SUCCESS") != std::string::npos)
            DSNSend(C, dsntDelivered, Address, {});
          QLog("FinishAll - Local Domain  End");
        }
      } else {
        if (C.GetRecipientIsSpam(i) && MailServer.AntiSpam.SpamOutgoingRules == StructureUnit::osrReject) {
          // Dropped: spam is not sent on to remote hosts.
          MailQueueUnit::MailQueueLog("FinishAll - Spam to remote recipient dropped: " + Address);
          // Result stays true, so a dropped recipient does not keep the message in the spool.
          Skip = true;
        } else {
          if (MailServer.DeliverEmailOnce && C.DedupeObject) {
            std::string Real;
            if (!IsRelayToMyself(Address, &Real)) Real = MimeUnit::ValidateEmail(Address, true);
            if (C.DedupeObject->AlreadySent(Real)) Skip = true;
          }
          if (!Skip) {
            std::string Notify;
            GetSMTPAttribute(C, i, saNotify, Notify);
            const std::string Suffix = Notify.empty() ? std::string() : " NOTIFY=" + rtl::UpperCase(Notify);
            std::string& List = SubjectChanged ? (FooterAdded ? Forwards_SubjectChangedWithFooter
                                                              : Forwards_SubjectChanged)
                                               : (FooterAdded ? Forwards_OriginalWithFooter : Forwards_Original);
            List += Address + Suffix + ";";
          }
        }
      }
      TakeBack();
      C.FileName.Assign(OriginalFile);
      if (!Result) {
        FailLog(C.RemoteAddress.View(), "FinishAll - Recipient " + Address + " not delivered, message kept: " +
                                            EntryFile);
        // Leaving at the first failure also keeps the forward batches from being queued, because
        // they test Result.
        break;
      }
    }

    if (Result && MailServer.Config.EventLog.UserStat && C.IsLocalUser && NonRelayCount > 0 && !C.Forwarded) {
      QLog("FinishAll - Account Statistics  Begin");
      UserStatisticsUnit::TUserStat Stat;
      Stat.Sent = NonRelayCount;
      // Multiplied as unsigned, because a large message to many recipients can pass the 32-bit
      // range and signed overflow would be undefined. A message of 2000 bytes to 3 recipients
      // gives 6000.
      Stat.AmountSent = static_cast<int32_t>(static_cast<uint32_t>(C.Size) * static_cast<uint32_t>(NonRelayCount));
      const std::string Who = MimeUnit::ValidateEmail(Sender.empty() ? C.LocalUserEmail.View() : Sender, true);
      UserStatisticsUnit::AddUserStat(Who, C.LocalUser, Stat);
      AccountUnit::SetUserAccess(C.LocalUser, StructureUnit::atLastSent, {});
      QLog("FinishAll - Account Statistics  End");
    }

    // The pairs hold pointers, not copies: when a handler replaces a file, TakeBack changes the
    // variable itself, and DropWorkCopies then knows the name to delete.
    std::pair<std::string*, std::string*> Batches[] = {
        {&Forwards_Original, &OriginalFile},
        {&Forwards_OriginalWithFooter, &OriginalFileWithFooter},
        {&Forwards_SubjectChanged, &SubjectChangedCopy},
        {&Forwards_SubjectChangedWithFooter, &SubjectChangedCopyWithFooter}};
    for (auto& [List, File] : Batches) {
      if (!Result) break;
      if (List->empty()) continue;
      C.FileName.Assign(*File);
      HandedOver = *File;
      std::string Forward = *List;
      Result = HandleForwards(C, Forward, Sender, false, false, false) && Result;
      TakeBack();
      if (!Result)
        FailLog(C.RemoteAddress.View(), "FinishAll - Forward to " + *List + " not queued, message kept: " + EntryFile);
    }
    DropWorkCopies();
  } catch (const std::exception& E) {
    Result = false;
    // TakeBack comes first here too: the handler that threw may already have swapped the file, and
    // DropWorkCopies overwrites the name it left on the record.
    TakeBack();
    DropWorkCopies();
    FailLog(C.RemoteAddress.View(), std::string("FinishAll - Exception: ") + E.what() + ", message kept: " + EntryFile);
  } catch (...) {
    Result = false;
    TakeBack();
    DropWorkCopies();
    FailLog(C.RemoteAddress.View(), "FinishAll - Exception, message kept: " + EntryFile);
  }
  if (!Result) KeepEntryFile(C, EntryFile, OriginalFile);

  if (Result && MailServer.DeliveryReports)
    MailQueueUnit::LogDeliveryReport(C, MailQueueUnit::drsQueue,
                                     Forwards_Original + Forwards_SubjectChanged + Forwards_SubjectChangedWithFooter +
                                         Forwards_OriginalWithFooter + Forwards_Unknown,
                                     {});

  const auto Mode = MailServer.Config.EventLog.AutoArchiveMode;
  // Archiving waits until the working copies are dropped, so the archive gets the file that plain
  // recipients got, without a subject tag or footer added here.
  if (Result && !C.SkipArchive && MailServer.Config.EventLog.AutoArchive &&
      (Mode == StructureUnit::ammAll || Mode == StructureUnit::ammAllRoot) &&
      (C.IsLocalUser || (MailServer.AutoArchiveUnknownUsers && C.IsLocal)) &&
      !(C.GetGlobalIsSpam() && MailServer.Config.EventLog.AutoArchiveDoNotSpam)) {
    const std::string Owner = C.IsLocalUser ? C.LocalUserEmail.Str() : MimeUnit::ValidateEmail(C.From.View(), true);
    bool SkipArchive = Owner.empty() || C.SkipArchiveSent ||
                       (C.IsLocalUser && (C.LocalUser.Attribute == StructureUnit::aaGroup ||
                                          C.LocalUser.Attribute == StructureUnit::aaMailingList));
    for (int i = 0; i < int{C.Recipients} && !SkipArchive; ++i)
      if (IsRelayToMyself(GetRecipient(C.Recipient, i), nullptr)) SkipArchive = true;
    if (!SkipArchive) {
      QLog("FinishAll - Archive  Begin");
      std::string Working = C.FileName.Str();
      HandleAutoArchive(&C, Working, aatSent, C.IsLocalUser ? &C.LocalUser : nullptr, Owner, 0);
      QLog("FinishAll - Archive  End");
    }
  }

  if (Result) {
    if (DeleteFile) {
      CommandUnit::DeleteFileWithUpdate(C.FileName.View(), false, false);
      // When a handler replaced the file, the record names the replacement; an entry file still
      // beside it is deleted as well, or it would stay in the spool.
      if (EntryFile != C.FileName.Str() && Exists(EntryFile)) CommandUnit::DeleteFileWithUpdate(EntryFile, false, false);
    } else if (C.FileName.Str() != OldFile) {
      // Without DeleteFile the caller finds the message under its old name again, so a file put in
      // its place is moved back there.
      FileUnit::MoveFileQuick(C.FileName.View(), OldFile, false);
      C.FileName.Assign(OldFile);
    }
  }
  TDedupeObject::Release(C.DedupeObject);
  // Cleared only for an object created here, so the record does not keep a pointer past its
  // release; a caller's object stays attached.
  if (CreatedDedupe) C.DedupeObject = nullptr;
  // The reset comes last because the report, the archive and the deletion above still read the
  // record.
  if (Reset) ResetData(C, false, true);
  QLog("FinishAll  End");
  return Result;
}

}  // namespace SMTPUnit
