/*
 * Brings the inbox and spam folder spellings of a mailbox name into one form, and works out from
 * server and account settings whether an account has an IMAP spam folder.
 */
#include "messaging/IMAPUnitMailbox.h"

#include "platform/rtl/SysUtils.h"

namespace IMAPUnit {

std::string SpamIMAPFolderUTF7 = "Spam";

void CheckIMAPMailboxName(std::string& Mailbox, bool IsSpamFolder, char Delim, bool UpperCase_) {
  const std::string_view Inbox = UpperCase_ ? "INBOX" : "inbox";
  // With Delim "/" and UpperCase_ off, "Inbox/Sent" becomes "inbox/Sent", but "inboxes" stays: its
  // sixth character is neither Delim nor "*".
  if (Mailbox.size() >= 5 && rtl::SameText(std::string_view(Mailbox).substr(0, 5), "inbox") &&
      (Mailbox.size() == 5 || Mailbox[5] == Delim || Mailbox[5] == '*'))
    Mailbox.replace(0, 5, Inbox);
  if (IsSpamFolder && !SpamIMAPFolderUTF7.empty() && rtl::SameText(Mailbox, SpamIMAPFolderUTF7)) Mailbox = "~spam";
}

bool IsSpamFolder(const StructureUnit::TUserSetting& User) {
  const auto& MS = StructureUnit::MailServer;
  if (!MS.SpamEngine || !MS.AntiSpam.SpamUseIMAP || SpamIMAPFolderUTF7.empty()) return false;
  switch (User.SpamFolder) {
    case StructureUnit::sfmFolder:
      return true;
    case StructureUnit::sfmDefault:
      return MS.AntiSpam.UseSpamFolder != 0;
    default:
      return false;
  }
}

}  // namespace IMAPUnit
