/*
 * Delivers messages for accounts that have no reader. HandleETRN writes envelope lines and the
 * message into the mailbox folder and sends forwards and copies only after that. HandleExecutable
 * checks the subject password, takes it off in a working copy, runs the configured target, falls
 * back to the bad-mail folder when the run fails, and sends the forward copy last. The steps read
 * the message through the record's FileName, which points at the working copy until TWorkingCopy
 * puts the spooled name back. A false result means nothing was stored and the caller still has to
 * deal with the message.
 */
#include "smtp/SMTPUnitExecutable.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "filters/SystemVariableUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitCopies.h"
#include "smtp/SMTPUnitEdit.h"
#include "smtp/SMTPUnitFilters.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

void LogSystem(std::string_view Text) {
  CommandUnit::DoLog(CommandUnit::ltSMTP, "SYSTEM", Text, StructureUnit::ltDebug);
}

/// A value for one log line: cut short, line breaks shown as blanks.
std::string ForLog(std::string_view S) {
  std::string R(S.substr(0, 255));
  for (char& c : R)
    if (c == '\r' || c == '\n') c = ' ';
  return R;
}

bool IsNullSender(const TSMTPConnection& C) { return rtl::Trim(C.From.View()) == "<>"; }

/// The working copy made for the subject password, removed on every way
/// out; the record gets its spooled file back.
struct TWorkingCopy {
  TSMTPConnection& C;
  std::string Spooled;
  ~TWorkingCopy() {
    // Spooled stays empty when no password was asked for; the record was then never changed and
    // there is nothing to undo.
    if (Spooled.empty()) return;
    // ChangeHeader may leave the name as it was when no new file was written. Deleting without
    // this comparison would then remove the spooled message itself.
    if (C.FileName.Str() != Spooled) CommandUnit::DeleteFileWithUpdate(C.FileName.View(), false, false);
    C.FileName.Assign(Spooled);
  }
};

/// Keeps the record's message file in the bad-mail folder; false when it
/// could not be written there.
bool KeepAsBadMail(TSMTPConnection& C, std::string_view Recipient) {
  const std::string Folder = BadMailPath();
  CommandUnit::CheckDirWithUpdate(Folder);
  const std::string Target = CommandUnit::GetFileName(Folder, ".tmp", false);
  // Copied rather than moved, because the record's file is still needed afterwards for the forward
  // copy and by the caller.
  if (CommandUnit::CopyFileWithUpdate(C.FileName.View(), Target, true, false, true, false)) {
    LogSystem("Executable account " + ForLog(Recipient) + ": message kept in " + Target);
    return true;
  }
  ErrorLogUnit::ErrorLog("Executable account " + ForLog(Recipient) + ": the message could not be kept in " +
                         Folder);
  return false;
}

}  // namespace

std::string BadMailPath() {
  if (!CommandUnit::IncomingPath.empty()) return CommandUnit::ParentDir(CommandUnit::IncomingPath) + "bad/";
  return CommandUnit::GetMailServerTempPath() + "bad/";
}

bool ConstantTimeStartsWith(std::string_view Text, std::string_view Prefix) {
  // A text that is too short is noted here instead of returning early, so the loop still runs over
  // the whole prefix. With Text "ab" and Prefix "abc", Diff starts at 1 and can only gain bits, so
  // the answer is false. An empty Prefix gives true.
  unsigned char Diff = Text.size() < Prefix.size() ? 1 : 0;
  for (std::size_t I = 0; I < Prefix.size(); ++I) {
    const unsigned char T = I < Text.size() ? static_cast<unsigned char>(Text[I]) : 0;
    Diff |= static_cast<unsigned char>(T ^ static_cast<unsigned char>(Prefix[I]));
  }
  return Diff == 0;
}

bool HandleETRN(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient) {
  TSMTPConnection& C = SMTPConnection;
  const std::string Sender = C.From.Str();
  // The envelope is made of plain lines, so a break in either value would put an extra line in
  // front of the message.
  if (Sender.find_first_of("\r\n") != std::string::npos || Recipient.find_first_of("\r\n") != std::string::npos) {
    LogSystem("ETRN account " + ForLog(Recipient) + ": envelope with a line break refused, not stored");
    return false;
  }
  // Stored first, under a name the fetching side does not pick up, and
  // renamed when complete; forwards go out only once the message is safe,
  // so a retry after a failed write repeats nothing.
  const std::string Folder = AccountUnit::GetUserMailboxPath(FUser.MailBoxPath.View());
  CommandUnit::CheckDirWithUpdate(Folder);
  const std::string Final = CommandUnit::GetFileName(Folder, ".tmp", true);
  // Relies on the four characters of ".tmp" requested above: "x.tmp" becomes "x.part".
  const std::string Partial = Final.substr(0, Final.size() - 4) + ".part";
  const std::string Envelope = "From: " + Sender + "\r\nTo: " + std::string(Recipient) + "\r\n";
  if (!StructureUnit::JoinAddFiles(Partial, C.FileName.View(), Envelope)) return false;
  if (!CommandUnit::MoveFileWithUpdate(Partial, Final, false, false)) {
    CommandUnit::DeleteFileWithUpdate(Partial, false, false);
    ErrorLogUnit::ErrorLog("ETRN account " + ForLog(Recipient) + ": could not store " + Final);
    return false;
  }
  // HandleETRNForwards
  std::string List = rtl::Trim(FUser.ForwardTo.View());
  if (!List.empty()) List += ";";
  if (FUser.Properties.RemoteAddress) List += rtl::Trim(FUser.RemoteAddress.View());
  // "<>" is the sender of bounces and notices; forwarding them could start a mail loop. The MailIn
  // copies below do not depend on the sender.
  if (!IsNullSender(C) && !rtl::Trim(List).empty())
    HandleAccountForward(C, List, FormateNoReplySender(Sender, FUser.TrueDomainIndex), false, false, true, nullptr,
                         true);
  if (!FUser.Copies.MailIn.View().empty())
    HandleCopyMail(C, C.FileName.Str(),
                   SystemVariableUnit::HandleAccountResponseString(C, FUser, FUser.Copies.MailIn.View()),
                   FUser.AccountType, false, (FUser.CopiesFlags & 1) != 0, {}, true);
  return true;
}

std::vector<std::string> ExecutableArguments(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser) {
  // The program path is put in first whatever the template holds, so callers may use Argv[0]
  // without a check.
  std::vector<std::string> Argv{CommandUnit::GetFilePath(FUser.Application.View())};
  const std::string Template = FUser.Parameters.Str();
  const char* P = Template.c_str();
  for (;;) {
    std::string Item;
    P = SystemUnit::GetParamPChar(P, Item);
    if (Item.empty()) break;
    Argv.push_back(SystemVariableUnit::HandleResponseString(SMTPConnection, Item, false, false));
  }
  return Argv;
}

bool HandleExecutable(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                      std::string_view Recipient) {
  TSMTPConnection& C = SMTPConnection;
  // Lives until the function returns, so the target, KeepAsBadMail and the forward copy work with
  // the file whose subject no longer shows the password.
  TWorkingCopy Copy{C, {}};
  const std::string Pass = rtl::Trim(FUser.ExecPass.View());
  if (!Pass.empty()) {
    const std::string Subject =
        MimeUnit::DecodeMIMELine(MimeUnit::GetFileHeaderExtString(C.FileName.View(), "Subject: "));
    if (!ConstantTimeStartsWith(Subject, Pass)) {
      LogSystem("Executable account " + ForLog(Recipient) + ": subject password not given, nothing run");
      return true;
    }
    std::string Rest = Subject.substr(Pass.size());
    // The subject was decoded for the comparison. A rest with bytes above 127 has to be encoded
    // again before it can stand in a header; plain ASCII goes back unchanged.
    bool High = false;
    for (unsigned char c : Rest) High = High || c > 127;
    if (High) Rest = MimeUnit::EncodeMIMELine(Rest, "utf-8");
    Rest = rtl::Trim(Rest);
    // Noted before the edit, because ChangeHeader overwrites the record's file name. Delete is
    // false there, so the spooled file survives to be put back.
    Copy.Spooled = C.FileName.Str();
    ChangeHeader(C, "Subject: ", Rest, false, false);
  }

  bool Ran = false;
  std::string Shown;
  uint32_t ExitCode = 0;
  switch (FUser.ExecType) {
    case StructureUnit::etExecutable: {
      const std::vector<std::string> Argv = ExecutableArguments(C, FUser);
      for (const std::string& A : Argv) Shown += (Shown.empty() ? "\"" + A + "\"" : " " + A);
      const bool Started = SystemUnit::ExecuteModal(Argv, ExitCode, ExecutableTimeOut);
      // INFINITE as exit code marks a run stopped at the time-out. Another non-zero code still
      // counts as a run: exit code 3 is logged as "Success [3]" and no bad-mail copy is made.
      Ran = Started && ExitCode != SystemUnit::INFINITE;
      if (Started && !Ran)
        LogSystem("Executable " + ForLog(Argv[0]) + " did not end within " +
                  std::to_string(ExecutableTimeOut / 1000) + " s and was stopped");
      break;
    }
    case StructureUnit::etStdCall:
    case StructureUnit::etCdecl: {
      rtl::TShortString<255> Library = rtl::MakeShortString<255>(CommandUnit::GetFilePath(FUser.Application.View()));
      Shown = Library.Str();
      bool Verdict = false;
      // Success here means that the library's procedure was called; its verdict has no influence
      // on the delivery.
      Ran = ExecuteDLL(C, Library, FUser.ExecType == StructureUnit::etCdecl, Verdict);
      break;
    }
    case StructureUnit::etURL:
      Ran = ExecuteURL(C, FUser.Application.Str() + FUser.Parameters.Str(), CommandUnit::ltSMTP, true);
      break;
  }
  bool Result = true;
  if (Ran) {
    LogSystem("Executable " + ForLog(rtl::Trim(Shown)) + " Success [" + std::to_string(ExitCode) + "]");
  } else {
    LogSystem("Executable " + ForLog(rtl::Trim(Shown)) + " Failure");
    // A failed run alone does not make the result false; that happens only if the bad-mail copy
    // fails too.
    Result = KeepAsBadMail(C, Recipient);
  }

  if (!IsNullSender(C))
    HandleAccountForward(C, rtl::Trim(FUser.ExecForwardCopy.View()),
                         FormateNoReplySender(C.From.View(), FUser.TrueDomainIndex), false, false, false, nullptr,
                         true);
  return Result;
}

}  // namespace SMTPUnit
