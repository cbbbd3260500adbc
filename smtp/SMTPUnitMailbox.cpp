/*
 * Stores one spooled message in an account's folder and converts message files between dot-stuffed
 * and plain form. The rule actions enter at CopyMailToCFFolder or CopyMailToFolder, which find an
 * account and hand over to CopyIMAPMail. That method settles on a folder, takes a file name in it
 * and passes the spooled file to CopyToMailbox for a POP box or to ConvertPOPToIMAP for other
 * accounts; notification and archiving follow a successful store. ConvertIMAPToPOP is the way
 * back. JoinAddRFCFiles stands apart: it appends a message to a delivery report.
 */
#include "smtp/SMTPUnitMailbox.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitAddresses.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "core/NotificationMessagesUnit.h"
#include "core/StructureUnit.h"
#include "db/DirectoryCacheUnit.h"
#include "filters/ContentFilterUnit.h"
#include "messaging/IMAPShared.h"
#include "messaging/IMAPUnit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "smtp/SMTPPending.h"
#include "smtp/SMTPUnitArchive.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using StructureUnit::MailServer;

namespace {

void ErrorLog(std::string_view Text) {
  CommandUnit::DoLog(rtl::OSCurrentThreadId(), CommandUnit::ltError, "smtp.exe", Text, StructureUnit::ltDebug, 0);
}

/// Closes a C file on every way out.
struct TFileCloser {
  void operator()(std::FILE* F) const {
    if (F) std::fclose(F);
  }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

// Decides the form in which a message is stored: true means dot-stuffed as spooled, false means
// plain. An account that is not a user counts as non-POP whatever its AccountType holds.
bool IsPOPBox(const StructureUnit::TUserSetting& User) {
  return User.Attribute == StructureUnit::aaUser && User.AccountType == StructureUnit::atPOP3;
}

}  // namespace

// Rebuilds the name step by step, and one bad step empties the whole result instead of being cut
// out: "a\b//c/" gives "a/b/c", but "a/../b" gives an empty string. CopyIMAPMail takes empty as
// its default folder, so a bad name does not stop a delivery.
std::string CheckMailboxFolderName(std::string_view Folder) {
  if (Folder.empty() || Folder.size() > MaxMailboxFolderName) return {};
  std::string F(Folder);
  for (char& c : F) {
    // The cast matters where char is signed: bytes from 128 up, as in UTF-8 names, would otherwise
    // be negative and be refused as control bytes.
    if (static_cast<unsigned char>(c) < 32 || c == 127) return {};
    if (c == '\\') c = '/';
  }
  // Runs after the "\" replacement, so a leading backslash is caught too. front() is valid because
  // an empty name has already returned.
  if (F.front() == '/' || F.find(':') != std::string::npos) return {};
  std::string Out;
  std::size_t Pos = 0;
  // "<=" lets the last step through: it ends at size(), Pos becomes size() + 1 and the loop stops.
  // A trailing "/" gives one more, empty step, which is skipped.
  while (Pos <= F.size()) {
    std::size_t End = F.find('/', Pos);
    if (End == std::string::npos) End = F.size();
    const std::string Step = F.substr(Pos, End - Pos);
    Pos = End + 1;
    if (Step.empty()) continue;
    if (Step == "." || Step == "..") return {};
    // A step such as " .. " is refused as well, since it would become a parent step if the blanks
    // were ever trimmed. A step of blanks alone also refuses the whole name.
    if (rtl::Trim(Step).empty() || rtl::Trim(Step) == "." || rtl::Trim(Step) == "..") return {};
    if (!Out.empty()) Out += '/';
    Out += Step;
  }
  return Out;
}

bool CopyToMailbox(std::string_view FileName, std::string_view MailBoxPath, std::string_view DestinationFileName,
                   std::string_view DefaultExtension, bool UpdateIMAP, TDateTime DateTime) {
  std::string Dest(DestinationFileName);
  if (Dest.empty()) Dest = CommandUnit::GetFileName(MailBoxPath, DefaultExtension, true);
  bool Ok = CommandUnit::CopyFileWithUpdate(FileName, Dest, false, false, true, false);
  // The folder is checked only after a failed copy, so a store into an existing folder skips that
  // work. The second try is the last.
  if (!Ok) {
    CommandUnit::CheckDirWithUpdate(MailBoxPath);
    Ok = CommandUnit::CopyFileWithUpdate(FileName, Dest, false, false, true, false);
  }
  if (!Ok) {
    ErrorLog(rtl::Format("CopyToMailbox: Could not copy %s to %s", {FileName, std::string_view(Dest)}));
    return false;
  }
  if (DateTime > 0) FileUnit::SetFileTime(Dest, rtl::DateTimeToFileDate(DateTime), false);
  if (UpdateIMAP) IMAPUnit::UpdateIMAPFile(Dest, true);
  return true;
}

bool ConvertPOPToIMAP(std::string_view FileName, std::string_view AddFile, bool PreserveDate, TDateTime DateTime) {
  const std::string Target(FileName);
  const std::string Work = Target + std::string(FileUnit::cCpSuffix);
  TFilePtr Out(std::fopen(Work.c_str(), "wb"));
  if (!Out) {
    CommandUnit::CheckDirWithUpdate(CommandUnit::ParentDir(Target));
    Out.reset(std::fopen(Work.c_str(), "wb"));
  }
  if (!Out) {
    ErrorLog(rtl::Format("ConvertPOPToIMAP: Could not open temporary file %s for writing, exists=%d",
                         {std::string_view(Work), FileUnit::FileExistsUTF8(Work, false) ? 1 : 0}));
    return false;
  }
  TFilePtr In(std::fopen(std::string(AddFile).c_str(), "rb"));
  if (!In) {
    // Closed before the delete, because some platforms refuse to delete an open file.
    Out.reset();
    FileUnit::DeleteFileUTF8(Work, false);
    ErrorLog(rtl::Format("ConvertPOPToIMAP: Could not open source file %s for reading, exists=%d",
                         {AddFile, FileUnit::FileExistsUTF8(AddFile, false) ? 1 : 0}));
    return false;
  }
  const int32_t SourceTime = FileUnit::FileAgeUTF8(AddFile, false);
  // The size taken here bounds the copy loop, so bytes appended to AddFile meanwhile are left out.
  // A negative size makes the store fail; 0 stores an empty message.
  const int64_t SourceSize = FileUnit::GetFileSize(AddFile, false);

  // Copy, removing the "." that stands at the start of a line; the very
  // first byte of the file is not looked at.
  bool Complete = SourceSize >= 0;
  std::unique_ptr<char[]> Block(new char[ConvertBlockSize]);
  std::string Output;
  Output.reserve(ConvertBlockSize);
  int64_t Left = SourceSize;
  // One converter serves all blocks because it remembers whether the last byte was a line feed; a
  // "." that opens the next block is then still seen as a line start. "Hi\r\n..x" becomes
  // "Hi\r\n.x": the first dot goes, and the second no longer follows a line feed.
  TDotStuffing Plain(true);
  while (Complete && Left > 0) {
    const std::size_t Want = static_cast<std::size_t>(std::min<int64_t>(Left, ConvertBlockSize));
    const std::size_t Got = std::fread(Block.get(), 1, Want, In.get());
    if (Got == 0) {
      // Reaching the end of the file before SourceSize bytes counts as complete; a read error does
      // not, and the work file is dropped below.
      Complete = std::feof(In.get()) != 0 && !std::ferror(In.get());
      break;
    }
    Left -= static_cast<int64_t>(Got);
    Output.clear();
    Plain.Convert(std::string_view(Block.get(), Got), Output);
    if (!Output.empty() && std::fwrite(Output.data(), 1, Output.size(), Out.get()) != Output.size()) Complete = false;
  }
  In.reset();
  // Buffered data may reach the disk only here, so a full disk can show up as late as the flush or
  // the close. release() gives up ownership first, so the file is not closed twice.
  if (std::fflush(Out.get()) != 0) Complete = false;
  if (std::fclose(Out.release()) != 0) Complete = false;
  if (!Complete) {
    FileUnit::DeleteFileUTF8(Work, false);
    ErrorLog(rtl::Format("ConvertPOPToIMAP: Could not write %s, nothing stored", {std::string_view(Target)}));
    return false;
  }

  // Must be read before the rename, which replaces any old file of that name and its size with it.
  int64_t OldSize = 0, OldCount = 0;
  CommandUnit::GetFileStatus(Target, OldSize, OldCount);
  const bool Existed = OldCount == 0;
  if (!FileUnit::MoveFileQuick(Work, Target, false)) {
    FileUnit::DeleteFileUTF8(Work, false);
    return false;
  }
  // A DateTime above 0 wins over PreserveDate. When neither branch applies, the file keeps the
  // time at which it was written.
  if (PreserveDate && SourceTime > 0 && DateTime == 0)
    FileUnit::SetFileTime(Target, SourceTime, false);
  else if (DateTime > 0)
    FileUnit::SetFileTime(Target, rtl::DateTimeToFileDate(DateTime), false);
  const int64_t NewSize = FileUnit::GetFileSize(Target, false);
  // The cache is given the change in size: replacing a file of 1,000 bytes by one of 1,200 reports
  // 200, while a new file reports its full 1,200.
  DirectoryCacheUnit::GlobalDirectoryCache().AddFile(Target, NewSize - (Existed ? OldSize : 0), Existed);
  IMAPUnit::UpdateIMAPFile(Target, true);
  return true;
}

// Reads the file once to learn whether any line needs a dot, and a second time to write the
// stuffed copy only if one does.
bool ConvertIMAPToPOP(std::string_view IMAPFile, std::string_view TMPFile) {
  // A line that starts with "." gets its second "." back (the very first
  // byte of the file is not looked at, as in ConvertPOPToIMAP); a file
  // without such a line is moved as it is.
  TFilePtr In(std::fopen(std::string(IMAPFile).c_str(), "rb"));
  if (!In) return false;
  std::unique_ptr<char[]> Block(new char[ConvertBlockSize]);
  bool Stuff = false;
  {
    bool AfterLF = false, First = true;
    std::size_t Got;
    while (!Stuff && (Got = std::fread(Block.get(), 1, ConvertBlockSize, In.get())) > 0)
      for (std::size_t i = 0; i < Got && !Stuff; ++i) {
        Stuff = Block[i] == '.' && AfterLF && !First;
        First = false;
        AfterLF = Block[i] == '\n';
      }
    // A read error must not pass for "no such line", or the file would be moved on without all its
    // lines having been looked at.
    if (std::ferror(In.get())) return false;
  }
  if (!Stuff) {
    In.reset();
    return FileUnit::MoveFileNoReplace(IMAPFile, TMPFile, false);
  }
  const std::string Work = std::string(TMPFile) + std::string(FileUnit::cCpSuffix);
  TFilePtr Out(std::fopen(Work.c_str(), "wb"));
  if (!Out) return false;
  // Goes back to the start for the second pass; rewind also clears an end-of-file mark left by the
  // scan.
  std::rewind(In.get());
  bool Complete = true;
  // Adds the dots: "a\n.b" becomes "a\n..b".
  TDotStuffing Stuffed(false);
  std::string Output;
  std::size_t Got;
  while (Complete && (Got = std::fread(Block.get(), 1, ConvertBlockSize, In.get())) > 0) {
    Output.clear();
    Stuffed.Convert(std::string_view(Block.get(), Got), Output);
    if (std::fwrite(Output.data(), 1, Output.size(), Out.get()) != Output.size()) Complete = false;
  }
  if (std::ferror(In.get())) Complete = false;
  In.reset();
  if (std::fclose(Out.release()) != 0) Complete = false;
  const int32_t Time = FileUnit::FileAgeUTF8(IMAPFile, false);
  // Set on the work file, so TMPFile already has the right time when it appears under its name.
  if (Complete && Time > 0) FileUnit::SetFileTime(Work, Time, false);
  if (!Complete || !FileUnit::MoveFileNoReplace(Work, TMPFile, false)) {
    FileUnit::DeleteFileUTF8(Work, false);
    return false;
  }
  // The source goes last, once TMPFile is in place; each failure above returns with IMAPFile still
  // there.
  FileUnit::DeleteFileUTF8(IMAPFile, false);
  return true;
}

bool JoinAddRFCFiles(std::string_view FileName, std::string_view AddFile, std::string_view Boundary, bool Full,
                     int32_t DataLen) {
  if (!MailServer.NoTruncatedDeliveryMessage) Full = false;
  TFilePtr Out(std::fopen(std::string(FileName).c_str(), "ab"));
  if (!Out) return false;
  bool Result = false;
  {
    TFilePtr In(std::fopen(std::string(AddFile).c_str(), "rb"));
    if (In) {
      Result = true;
      std::string Line;
      std::size_t Copied = 0;
      bool InEnvelope = DataLen != 0;
      bool SeenTo = false;
      // Reads one line without its line end. The result tells an empty line (true, L empty) from
      // the end of the file (false), and a last line without a line feed is still returned.
      // Dropping the "\r" lets both kinds of line end be written back as CRLF.
      auto ReadLine = [&](std::string& L) -> bool {
        L.clear();
        int c;
        bool Any = false;
        while ((c = std::fgetc(In.get())) != EOF) {
          Any = true;
          if (c == '\n') break;
          L += static_cast<char>(c);
        }
        if (!L.empty() && L.back() == '\r') L.pop_back();
        return Any;
      };
      while (ReadLine(Line)) {
        if (InEnvelope) {
          // The queue envelope: up to the first "To: " line and the run of
          // "To: " lines that starts there.
          if (!SeenTo) {
            // Matches "To: " anywhere in the line, while the run after it must start with it.
            if (Line.find("To: ") != std::string::npos) SeenTo = true;
            continue;
          }
          if (Line.starts_with("To: ")) continue;
          // The line that ends the run belongs to the message and falls through to be copied:
          // after "To: a" and "To: b", a line "Received: x" is the first one written.
          InEnvelope = false;
        }
        if (Line == ".") break;
        Line += "\r\n";
        std::fwrite(Line.data(), 1, Line.size(), Out.get());
        // Counts text without the CRLF. The limit is tested after the write, so lines stay whole:
        // with 4,090 bytes copied, a line of 80 is still written and the copy stops at 4,170.
        Copied += Line.size() - 2;
        if (!Full && Copied >= JoinTruncateBytes) break;
      }
    }
  }
  std::string Close;
  if (!Full) Close = "\r\n\r\n";
  // Boundary is written as passed and only the closing dashes are added: "--b" gives "--b--".
  Close += std::string(Boundary) + "--\r\n";
  std::fwrite(Close.data(), 1, Close.size(), Out.get());
  if (std::fclose(Out.release()) != 0) Result = false;
  return Result;
}

bool CopyIMAPMail(TSMTPConnection& SMTPConnection, std::string& FAddr, StructureUnit::TUserSetting& FUser,
                  bool FSpamFolder, std::string Folder, uint32_t Flags, bool IsSpam, bool PreserveDate) {
  const bool POP = IsPOPBox(FUser);
  // An explicit Folder wins over the recipient's folder attribute, which in turn wins over the
  // address extension below.
  if (Folder.empty()) GetSMTPAttribute(SMTPConnection, SMTPConnection.CurrentRecipient, saFolder, Folder);
  // The inbox of a POP box is the mailbox path itself, so the name is cleared and the default path
  // further down is used.
  if (POP && Folder == "inbox") Folder.clear();

  std::string Alias, Domain;
  CommandUnit::ExtractAliasDomain(FAddr, Alias, Domain, true);
  if (!POP && !FSpamFolder && Folder.empty()) {
    std::string Ext;
    std::string A = Alias;
    if (AccountUnit::GetAliasExtension(A, &Ext) && Ext.size() > 4 && Ext.starts_with("%%") && Ext.ends_with("%%"))
      Folder = Ext.substr(2, Ext.size() - 4);
  }
  // Only a relative name inside the mailbox; anything else is the inbox.
  Folder = CheckMailboxFolderName(Folder);

  // Built from the account's main alias, not from FAddr, so the folder lookup and the rights check
  // see the same address whichever alias or extension the mail came by.
  std::string Addr = rtl::Trim(StructureUnit::GetMainAlias(FUser.Alias.View())) + "@" + Domain;
  if (Domain.empty()) Addr += DomainUnit::MailServerDomain(0);

  std::string Target;
  if (!Folder.empty()) {
    IMAPShared::TMailboxInfo Info;
    std::string F = Folder;
    if (IMAPShared::GetGeneralMailboxInfo(FUser, Addr, F, Info.General, false) &&
        IMAPShared::GetSpecificMailboxInfo(Info.General, Info.Specific) &&
        !(POP && Info.General.SharingType != IMAPUnit::NoSharing)) {
      // "i" is the insert right of IMAP access lists. Without it Target stays empty and the
      // default folder is taken.
      std::string Rights;
      if (IMAPShared::IMAPGetRightsString(Info, Rights, Addr, MimeUnit::ExtractDomain(Addr), false) &&
          Rights.find('i') != std::string::npos)
        Target = Info.Specific.FullFolderPath;
    }
  }
  if (Target.empty()) {
    // Folder is set to the place really used, because the notification below names it.
    Folder = FSpamFolder ? "~spam" : "";
    if (FUser.Attribute == StructureUnit::aaUser)
      Target = AccountUnit::GetUserMailboxPath(FUser.MailBoxPath.View(), !POP, Folder);
    else
      Target = AccountUnit::GetUserMailboxPath(AccountUnit::GetAccountFullPath(FUser, Addr), true, Folder);
  }

  CommandUnit::DoLog(CommandUnit::ltSMTP, SMTPConnection.RemoteAddress.View(), "Message File Copy(%s -> %s )",
                     {SMTPConnection.From.View(), std::string_view(Target)}, StructureUnit::ltExtended);

  // Target is settled by now; Flags go into choosing the name, so they must be known before the
  // file is written.
  const std::string NewFile = IMAPUnit::IMAPGetFile(Target, false, Flags, POP, false);
  bool Result;
  if (POP)
    Result = CopyToMailbox(SMTPConnection.FileName.View(), Target, NewFile, ".tmp", false, SMTPConnection.DateTime);
  else
    Result = ConvertPOPToIMAP(NewFile, SMTPConnection.FileName.View(), PreserveDate, SMTPConnection.DateTime);

  if (Result) {
    if (MailServer.NotificationMessages) {
      const std::string Shown = Folder == "~spam" ? IMAPUnit::SpamIMAPFolderUTF7
                                                  : IMAPShared::OutputMailboxParam(Folder, '/', true);
      NotificationMessagesUnit::SendNotificationMessage(ServicesFuncUnit::stSMTP, AccountUnit::GetPrimaryEmail(FUser),
                                                        NotificationMessagesUnit::naAdd,
                                                        NotificationMessagesUnit::ntItem, NewFile + ";" + Shown);
    }
    // Archives the stored file, not the spooled one, and in these four modes only. The outcome of
    // archiving does not change Result.
    const auto Mode = MailServer.Config.EventLog.AutoArchiveMode;
    if (!SMTPConnection.SkipArchive && MailServer.Config.EventLog.AutoArchive &&
        (Mode == StructureUnit::ammAll || Mode == StructureUnit::ammInbox || Mode == StructureUnit::ammAllRoot ||
         Mode == StructureUnit::ammInboxRoot) &&
        !(IsSpam && MailServer.Config.EventLog.AutoArchiveDoNotSpam)) {
      std::string Stored = NewFile;
      HandleAutoArchive(&SMTPConnection, Stored, aatInbox, &FUser, AccountUnit::GetTrueEmail(FUser), 0);
    }
  }
  return Result;
}

bool CopyMailToFolder(TSMTPConnection& SMTPConnection, std::string& Recipient, std::string& Folder, uint32_t Flags) {
  StructureUnit::TUserSetting User;
  std::memset(static_cast<void*>(&User), 0, sizeof User);
  if (!AccountUnit::GetLocalAccount(Recipient, User, true)) return false;
  std::string Addr = MimeUnit::ValidateEmail(Recipient, true);
  return CopyIMAPMail(SMTPConnection, Addr, User, false, Folder, Flags, false, true);
}

bool CopyMailToCFFolder(TSMTPConnection& SMTPConnection, std::string_view Folder, uint32_t Flags) {
  std::string F(Folder);
  StructureUnit::TUserSetting User;
  std::memset(static_cast<void*>(&User), 0, sizeof User);
  // Kind 2 means F named an account, now loaded into User, so one copy is stored there whoever the
  // recipients are.
  const int Kind = ContentFilterUnit::GetCopyFilterType(F, User);
  if (Kind == 2) {
    std::string Addr = AccountUnit::GetPrimaryEmail(User);
    return CopyIMAPMail(SMTPConnection, Addr, User, false, F, Flags, false, true);
  }
  // A full path is not a place for a rule to write to: the inbox instead.
  if (Kind == 1) F = "inbox";
  // One failed copy does not stop the others, it only turns the result false. With no recipients
  // the result is true.
  bool Result = true;
  for (int i = 0; i < int{SMTPConnection.Recipients}; ++i) {
    std::string R = GetRecipient(SMTPConnection.Recipient, i);
    std::string Name = F;
    if (!CopyMailToFolder(SMTPConnection, R, Name, Flags)) Result = false;
  }
  return Result;
}

}  // namespace SMTPUnit
