#include "smtp/SMTPUnitArchive.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "messaging/IMAPUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/ThreadOS.h"
#include "smtp/SMTPUnitDuplicates.h"
#include "smtp/SMTPUnitForward.h"
#include "smtp/SMTPUnitLocal.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

using StructureUnit::MailServer;

namespace {

void ErrorLog(std::string_view Text) {
  CommandUnit::DoLog(rtl::OSCurrentThreadId(), CommandUnit::ltError, "smtp.exe", Text, StructureUnit::ltDebug, 0);
}

/// A folder level taken from a setting, with "/" as its separator and a
/// final "/"; "" for an empty setting.
std::string SettingLevel(std::string_view Setting) {
  std::string S = rtl::Trim(std::string(Setting));
  for (char& c : S)
    if (c == '\\') c = '/';
  while (!S.empty() && S.back() == '/') S.pop_back();
  return S.empty() ? std::string() : S + "/";
}

bool UsableName(std::string_view Part) {
  if (Part.empty() || Part.front() == '.' || Part.back() == '.' || Part.find("..") != std::string_view::npos)
    return false;
  for (const char c : Part) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '/' || c == '\\' || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

/// Copies FileName to Name without replacing anything; a name that is taken
/// (or appears meanwhile) gives way to a fresh one in Dir.
bool CopyWithoutReplacing(const std::string& FileName, const std::string& Dir, std::string& Name) {
  for (int Try = 0; Try < MaxArchiveNameTries; ++Try) {
    if (CommandUnit::CopyFileWithUpdate(FileName, Name, true, false, true, false)) return true;
    if (!FileUnit::FileExistsUTF8(Name, false) && !FileUnit::DirectoryExists(Name, false)) return false;
    Name = IMAPUnit::IMAPGetFile(Dir, false, cIMAPSeen, false, true);
  }
  return false;
}

/// Whether FileName holds the plain message of a mailbox folder (an ".imap"
/// file); spooled messages and POP mailbox files are dot-stuffed.
bool IsIMAPForm(std::string_view FileName) {
  constexpr std::string_view Ext = ".imap";
  return FileName.size() > Ext.size() && rtl::SameText(FileName.substr(FileName.size() - Ext.size()), Ext);
}

/// Writes Source to Target in the other form (TDotStuffing with Unstuff).
/// The file time is kept. False, with Target removed,
/// when a read or write fails.
bool WriteOtherForm(const std::string& Source, const std::string& Target, bool Unstuff) {
  struct TCloser {
    void operator()(std::FILE* F) const {
      if (F) std::fclose(F);
    }
  };
  std::unique_ptr<std::FILE, TCloser> In(std::fopen(Source.c_str(), "rb"));
  if (!In) return false;
  std::unique_ptr<std::FILE, TCloser> Out(std::fopen(Target.c_str(), "wb"));
  if (!Out) return false;
  bool Ok = true;
  TDotStuffing Other(Unstuff);
  std::unique_ptr<char[]> Block(new char[ConvertBlockSize]);
  std::string Output;
  std::size_t Got;
  while (Ok && (Got = std::fread(Block.get(), 1, ConvertBlockSize, In.get())) > 0) {
    Output.clear();
    Other.Convert(std::string_view(Block.get(), Got), Output);
    if (std::fwrite(Output.data(), 1, Output.size(), Out.get()) != Output.size()) Ok = false;
  }
  if (std::ferror(In.get())) Ok = false;
  In.reset();
  if (std::fclose(Out.release()) != 0) Ok = false;
  const int32_t Time = FileUnit::FileAgeUTF8(Source, false);
  if (Ok && Time > 0) FileUnit::SetFileTime(Target, Time, false);
  if (!Ok) FileUnit::DeleteFileUTF8(Target, false);
  return Ok;
}

}  // namespace

std::string ArchiveOwnerAddress(std::string_view OwnerEmail) {
  const std::string A = MimeUnit::ValidateEmail(rtl::Trim(std::string(OwnerEmail)), true);
  if (A.size() > 255) return {};
  const std::size_t At = A.rfind('@');
  if (At == std::string::npos) return {};
  if (!UsableName(std::string_view(A).substr(0, At)) || !UsableName(std::string_view(A).substr(At + 1))) return {};
  return A;
}

bool HandleAutoArchive(TSMTPConnection* SMTPConnectionPtr, std::string& FileName, TAutoArchiveType Type_,
                       StructureUnit::TUserSetting* Account, std::string_view OwnerEmail, TDateTime FNow) {
  if (FNow == 0) FNow = rtl::Now();
  bool Result = false;
  const std::string Owner = ArchiveOwnerAddress(OwnerEmail);
  if (Owner.empty() && !rtl::Trim(MimeUnit::ValidateEmail(OwnerEmail, true)).empty())
    ErrorLog("HandleAutoArchive: owner address not usable as a folder, archived under " +
             std::string(ArchiveOutgoingFolder));

  // 2. Once per owner and message.
  if (!Owner.empty() && SMTPConnectionPtr && SMTPConnectionPtr->DedupeObject &&
      SMTPConnectionPtr->DedupeObject->AlreadyArchived(Owner))
    return false;

  // 3.-4. The owner's archive service.
  const std::string Domain = MimeUnit::ExtractDomain(Owner);
  const StructureUnit::TUserSetting* User = Account;
  StructureUnit::TUserSetting Temp;
  if (!User && !Owner.empty() && DomainUnit::IsLocalDomain(Domain, false)) {
    std::memset(static_cast<void*>(&Temp), 0, sizeof Temp);
    if (AccountUnit::GetLocalAccount(Owner, Temp, true)) User = &Temp;
  }
  if (!AccountUnit::CheckDomainServiceAccess(User, Domain, AccountUnit::catArchive, nullptr)) return false;

  // 5. The folder: owner, subfolder by kind, appendix; the dated levels
  // come from the settings only, never from the address.
  std::string Levels;
  std::string OwnerPart(ArchiveOutgoingFolder);
  if (!Owner.empty()) {
    OwnerPart = AccountUnit::GetAccountMailboxPath(Owner, true);
    const auto Mode = MailServer.Config.EventLog.AutoArchiveMode;
    if (Mode == StructureUnit::ammAll || Mode == StructureUnit::ammInbox) {
      if (Type_ == aatInbox) Levels = SettingLevel(MailServer.IMAPArchiveInbox.View());
      if (Type_ == aatSent) Levels = SettingLevel(MailServer.IMAPArchiveSent.View());
    }
  }
  Levels += SettingLevel(MailServer.ArchivePathAppendix.View());
  Levels = FileUnit::FileNameTimeFormat(Levels, FNow, '"');
  const std::string Dir = CommandUnit::FullArchivePath + OwnerPart + Levels;
  std::string Name = IMAPUnit::IMAPGetFile(Dir, false, cIMAPSeen, false, true);

  // 6. Copy; a missing folder is made (and subscribed) before the second try.
  // The archive is a mailbox folder, which holds the plain message, and the
  // copy for `SendArchiveTo` is sent as a spooled message, dot-stuffed: the
  // form the source is not in is written to a work file first (when that
  // fails, the source itself goes, as it is).
  const std::string Source = FileName;
  const bool Plain = IsIMAPForm(Source);
  std::string Work = CommandUnit::GetMailserverTempFileName(".tmp", false);
  if (!WriteOtherForm(Source, Work, !Plain)) {
    ErrorLog("HandleAutoArchive: could not convert " + Source + " to " + Work + ", the copies are taken as it is");
    Work.clear();
  }
  const std::string& Converted = Work.empty() ? Source : Work;
  const std::string& Message = Plain ? Source : Converted;
  Result = CopyWithoutReplacing(Message, Dir, Name);
  if (!Result) {
    CommandUnit::CheckDirWithUpdate(Dir);
    AssureArchiveSubscription(Dir, Owner);
    Result = CopyWithoutReplacing(Message, Dir, Name);
  }
  if (!Result) ErrorLog("HandleAutoArchive: could not copy " + Source + " to " + Name);
  // 7.-8.
  IMAPUnit::UpdateIMAPFile(Name, true);
  const std::string SendTo = rtl::Trim(MailServer.SendArchiveTo.Str());
  const std::string& Spooled = Plain ? Converted : Source;
  if (!SendTo.empty()) ForwardFile(Spooled, SendTo, !AccountUnit::AccountExists(SendTo));
  if (!Work.empty()) FileUnit::DeleteFileUTF8(Work, false);
  return Result;
}

}  // namespace SMTPUnit
