/*
 * Delivers one message to one local account. HandleLocalMail stops delivery loops, does the
 * counting and picks a handler by account kind; for ordinary mailboxes that is HandleUser, which
 * applies the recipient's rule flags, settles the spam question, stores the message and then runs
 * forwards, copies and automatic replies. Both work on the shared connection record, where
 * FileName names the message file at the current step and CurrentRecipient selects the attributes
 * that apply. HandleUser edits working copies and restores the spooled name on leaving, so the
 * changes for one recipient do not reach the next.
 */
#include "smtp/SMTPUnitLocal.h"

#include <cstring>
#include <exception>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountPending.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/StructureUnit.h"
#include "filters/AntiSpamUnit.h"
#include "filters/SystemVariableUnit.h"
#include "filters/ContentFilterUnit.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "smtp/CatalogUnit.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitListServer.h"
#include "smtp/SMTPUnitCopies.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecord.h"
#include "smtp/SMTPUnitRoutes.h"
#include "smtp/UserStatisticsUnit.h"
#include "smtp/SMTPUnitSMIME.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitNotification.h"
#include "smtp/SMTPUnitResource.h"

namespace SMTPUnit {

using StructureUnit::MailServer;

namespace {

void QLog(std::string_view S) {
  if (MailServer.MailQueueLogging) MailQueueUnit::MailQueueLog(S);
}

std::string Normalised(std::string_view Address) { return rtl::LowerCase(MimeUnit::ValidateEmail(Address, true)); }

/// Counts the record's nesting level up for the life of the object.
struct TRecurseGuard {
  TSMTPConnection& C;
  explicit TRecurseGuard(TSMTPConnection& C) : C(C) { C.RecurseCount = static_cast<uint16_t>(C.RecurseCount + 1); }
  ~TRecurseGuard() {
    // If the count was set to 0 during the delivery, subtracting would wrap the 16-bit value to
    // 65535, and the next delivery on this record would be refused as a loop.
    if (C.RecurseCount > 0) C.RecurseCount = static_cast<uint16_t>(C.RecurseCount - 1);
  }
};

}  // namespace

// Rules and mailboxes use different bit values for the same flags, so they are translated pair by
// pair: SAF_F_Seen with SAF_F_Junk gives cIMAPSeen with cIMAPJunk. A bit without a pair in the
// table is dropped.
uint32_t GetMessageFlags(uint32_t Flags) {
  static constexpr std::pair<uint32_t, uint32_t> Map[] = {
      {SAF_F_Flagged, cIMAPFlagged}, {SAF_F_Seen, cIMAPSeen},       {SAF_F_Junk, cIMAPJunk},
      {SAF_F_NonJunk, cIMAPNonJunk}, {SAF_F_Label1, cIMAPLabel1},   {SAF_F_Label2, cIMAPLabel2},
      {SAF_F_Label3, cIMAPLabel3},   {SAF_F_Label4, cIMAPLabel4},   {SAF_F_Label5, cIMAPLabel5},
      {SAF_F_Label6, cIMAPLabel6}};
  uint32_t R = 0;
  for (auto [Rule, Box] : Map)
    if (Flags & Rule) R |= Box;
  return R;
}

bool HandleLocalMail(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string& Recipient,
                     int Index) {
  TSMTPConnection& C = SMTPConnection;
  // The test stands before the guard, so a refused call leaves the count as it was. With a limit
  // of 3, calls arriving at levels 0, 1 and 2 go ahead and one at level 3 is refused.
  if (C.RecurseCount >= MailQueueUnit::MaxRecurseCount) {
    // A delivery loop: nothing is delivered, and that is not a success.
    MailQueueUnit::MailQueueLog("HandleLocalMail - nesting limit reached, not delivered to " +
                                Recipient.substr(0, 255));
    return false;
  }
  TRecurseGuard Nesting(C);
  QLog("HandleLocalMail  Begin");
  // A negative Index means that there is no recipient entry to ask, so no spam action applies.
  const uint16_t Action = Index >= 0 ? C.GetRecipientSpamAction(Index) : uint16_t{sacNone};
  if (MailServer.AVActiveUpdate && Normalised(Recipient) == Normalised(MailServer.AVActiveAddress.View()))
    CommandUnit::CheckFileActiveUpdate(C.FileName.Str());
  if (MailServer.Config.EventLog.UserStat) {
    UserStatisticsUnit::TUserStat Stat;
    Stat.Received = 1;
    Stat.AmountReceived = C.Size;
    UserStatisticsUnit::AddUserStat(Normalised(Recipient), FUser, Stat);
  }
  // The guard has already counted this call, so 1 means the outermost delivery. Only that one
  // starts a new record of served addresses, entering the account's own; nested deliveries keep
  // the record, or an address reached by two ways would be served twice.
  if (C.RecurseCount <= 1 && C.DedupeObject) {
    C.DedupeObject->ClearSent();
    C.DedupeObject->AlreadySent(AccountUnit::GetPrimaryEmail(FUser));
  }
  bool Result = true;
  switch (FUser.Attribute) {
    case StructureUnit::aaUser:
      Result = FUser.ETRN ? HandleETRN(C, FUser, Recipient) : HandleUser(C, FUser, Recipient, Action);
      break;
    case StructureUnit::aaMailingList:
    case StructureUnit::aaListServer:
    case StructureUnit::aaGroup:
      // The ListServer flag decides, not the attribute: an account stored as a mailing list or
      // group is still handled as a list server when it is set. HandleListServer returns true in
      // every case, so its result is not taken over.
      if (FUser.ListServer)
        HandleListServer(C, FUser, Recipient);
      else
        Result = HandleMailingList(C, FUser, Recipient);
      break;
    case StructureUnit::aaExecutable:
      Result = HandleExecutable(C, FUser, Recipient);
      break;
    case StructureUnit::aaNotification:
      Result = HandleNotification(C, FUser, Recipient);
      break;
    case StructureUnit::aaStaticRoute:
      Result = HandleStaticRoute(C, FUser, Recipient);
      break;
    case StructureUnit::aaCatalog:
      Result = HandleCatalog(C, FUser, Recipient);
      break;
    case StructureUnit::aaResource:
      Result = HandleResource(C, FUser, Recipient);
      break;
    // An attribute without a handler leaves Result true, so the message counts as delivered.
    default:
      break;
  }
  QLog("HandleLocalMail  End");
  return Result;
}

bool HandleUser(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string& Recipient,
                uint16_t Action) {
  TSMTPConnection& C = SMTPConnection;
  bool Result = true;
  bool FSpam = false, SpamFolder = false;
  // Empty until an edit has replaced the spooled file. It has to be declared before CleanUp, whose
  // destructor reads it.
  std::string OriginalFile;

  // Every change is made on a working copy: the first keeps the spooled
  // file (remembered in OriginalFile), each later one drops the copy it
  // replaces. The last copy is removed on every way out.
  struct TCleanUp {
    TSMTPConnection& C;
    std::string& OriginalFile;
    ~TCleanUp() {
      if (OriginalFile.empty()) return;
      if (C.FileName.Str() != OriginalFile) CommandUnit::DeleteFileWithUpdate(C.FileName.View(), false, false);
      C.FileName.Assign(OriginalFile);
    }
  } CleanUp{C, OriginalFile};
  // Change is told whether the current file may be deleted. With spooled file A, the first edit
  // gets false and makes B, and A is remembered; the second gets true, makes C and drops B. An
  // edit that leaves the name unchanged does not count as the first.
  auto Edit = [&](auto&& Change) {
    const std::string Before = C.FileName.Str();
    Change(!OriginalFile.empty());
    if (C.FileName.Str() != Before && OriginalFile.empty()) OriginalFile = Before;
  };

  if (MailServer.Config.EventLog.UserStat) AccountUnit::SetUserAccess(FUser, StructureUnit::atLastReceived, {});

  // The result of the call is not looked at: the starting value 0 stands for a recipient without
  // flags.
  int32_t Word = 0;
  GetSMTPAttribute(C, C.CurrentRecipient, saFlags, Word);
  const uint32_t FlagsWord = static_cast<uint32_t>(Word);
  uint32_t Flags = 0;
  if (FlagsWord & SAF_Priority) {
    const int Priority = static_cast<int>((FlagsWord & SAF_PriorityValue) >> SAF_PriorityShift);
    Edit([&](bool Delete) { ChangeHeader(C, "X-Priority: ", std::to_string(Priority), Delete, true); });
  }
  // Comes after the priority change, so that the X-Priority header set there is among the "X-"
  // headers gathered below. Without a cert.pem in the mailbox folder the step is skipped.
  if (FlagsWord & SAF_Encrypt) {
    const std::string Cert = AccountUnit::GetUserMailboxPath(FUser.MailBoxPath.View()) + "cert.pem";
    if (FileUnit::FileExistsUTF8(Cert, false)) {
      std::string Outer;
      for (std::string_view Item : {"Subject: ", "From: ", "To: ", "Reply-To: ", "Disposition-Notification-To: ",
                                    "Message-Id: "}) {
        bool Found = false;
        const std::string V = MimeUnit::GetFileHeaderExtStringFull(C.FileName.View(), Item, Found);
        if (Found) Outer += std::string(Item) + V + "\r\n";
      }
      bool FoundX = false;
      std::string X = MimeUnit::GetFileHeaderExtStringFull(C.FileName.View(), "X-", FoundX, MimeUnit::fhsAll);
      std::erase(X, '\xFF');
      // Trimming and then adding one CR LF keeps an empty line out of Outer, which would end the
      // header block early.
      X = rtl::Trim(X);
      if (FoundX && !X.empty()) Outer += X + "\r\n";
      const std::string Out = CommandUnit::GetMailserverTempFileName(".tmp", false);
      if (SMIMEUnit::SMIME_EncryptMessage(C.FileName.View(), Out, {std::string(Cert)}, Outer) &&
          FileUnit::FileExistsUTF8(Out, false)) {
        Edit([&](bool Delete) {
          // The encrypted message is a new file, so this edit has to drop the earlier working copy
          // itself. On a first edit Delete is false and the spooled file stays.
          if (Delete) CommandUnit::DeleteFileWithUpdate(C.FileName.View(), false, false);
          C.FileName.Assign(Out);
        });
      } else {
        // Whatever the encryption left is not stored: the message as received.
        if (FileUnit::FileExistsUTF8(Out, false)) FileUnit::DeleteFileUTF8(Out, false);
        CommandUnit::DoLog(rtl::OSCurrentThreadId(), CommandUnit::ltError, "smtp.exe",
                           "EncryptMessage: could not encrypt for " + Recipient.substr(0, 255) +
                               ", stored as received",
                           StructureUnit::ltDebug, 0);
      }
    }
  }
  // Only CopyIMAPMail takes these flags, so they have no effect on mail that is sent on to a
  // remote address or discarded.
  if (FlagsWord & SAF_Flags) Flags = GetMessageFlags((FlagsWord & 0xFFC0) >> SAF_FlagsShift);

  std::string Header;
  if (GetSMTPAttribute(C, C.CurrentRecipient, saHeader, Header) && !Header.empty())
    Edit([&](bool Delete) { ContentFilterUnit::ProcessMessageHeaderActions(C, Header, Delete); });

  // The remote address is asked first and wins over NULL_. In both cases the message skips the
  // spam handling and is not stored in the mailbox.
  if (FUser.Properties.RemoteAddress) {
    Result = HandleAccountForward(C, rtl::Trim(FUser.RemoteAddress.View()), {}, false, false, false, nullptr, true);
  } else if (FUser.NULL_) {
    // discarded: nothing is stored
  } else {
    if (FUser.XEnvelopeTo)
      Edit([&](bool Delete) {
        AddHeader(C, "X-Envelope-To: ", GetRecipient(C.Recipient, C.CurrentRecipient), Delete);
      });
    // Spam handling.
    if (MailServer.SpamEngine && (C.GetGlobalIsSpam() || Action == sacSpam)) {
      // The mark on the message or recipient only raises the question; CheckASMode answers it for
      // this account. Mail it confirms goes to the spam folder if the account says so, or if the
      // account leaves it to the server and the server uses one.
      FSpam = AntiSpamUnit::CheckASMode(C, &FUser, false, false);
      SpamFolder = FSpam && (FUser.SpamFolder == StructureUnit::sfmFolder ||
                             (FUser.SpamFolder == StructureUnit::sfmDefault && MailServer.AntiSpam.UseSpamFolder));
      if (!FSpam && MailServer.AntiSpam.AddSpamSubject) {
        SpamFolder = false;
        std::string Tag = SystemVariableUnit::HandleResponseString(
            C, MailServer.AntiSpam.AddSpamSubjectString.View(), false, false);
        bool High = false;
        for (unsigned char c : Tag) High = High || c > 127;
        // A tag with bytes above 127 is compared in its MIME-encoded form, as the subject is read
        // from the message file.
        if (High) Tag = MimeUnit::EncodeMIMELine(Tag, "utf-8", MimeUnit::meQuoted);
        const std::string Subject = MimeUnit::GetFileHeaderExtString(C.FileName.View(), "Subject: ");
        // Only a subject that begins with the tag had it put there.
        if (!Tag.empty() && Subject.starts_with(Tag)) {
          // With the tag "[Spam]" the subject "[Spam] Offer" becomes "Offer".
          const std::string Clean = rtl::Trim(Subject.substr(Tag.size()));
          Edit([&](bool Delete) { ChangeHeader(C, "Subject: ", Clean, Delete, false); });
        }
      }
    }
    std::string Addr = MimeUnit::ValidateEmail(Recipient, true);
    Result = CopyIMAPMail(C, Addr, FUser, SpamFolder, {}, Flags, FSpam, false);
  }

  // Mail discarded through NULL_ gets here as well, since Result is still true, so its forwards,
  // copies and replies are carried out. The working copy is still in place and they see the edits
  // made above. Their own results are ignored: a failed forward does not turn a stored message
  // into a failed delivery.
  if (Result) {
    if (!rtl::Trim(FUser.ForwardTo.View()).empty())
      HandleAccountForward(C, FUser.ForwardTo.View(), FormateNoReplySender(C.From.View(), FUser.TrueDomainIndex),
                           false, true, true, &FUser, true);
    if (!FUser.Copies.MailIn.Empty())
      HandleCopyMail(C, C.FileName.View(),
                     SystemVariableUnit::HandleAccountResponseString(C, FUser, FUser.Copies.MailIn.View()),
                     FUser.AccountType, FSpam, (FUser.CopiesFlags & 1) != 0, FormateNoReplySender(Recipient, 1), true);
    // Either of the two lowest bits of Respond is enough: 2 passes the test, 4 does not. Mail
    // judged as spam gets no automatic reply.
    if (!FSpam && ((FUser.Properties.Respond & 3) != 0 || MailServer.Config.Exchange.HeaderFunctions))
      ProcessMailResponse(C, FUser, rtRespond, Recipient);
  }
  return Result;
}

}  // namespace SMTPUnit
