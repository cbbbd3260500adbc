/*
 * Puts a domain's welcome message into a new mailbox. The template is chosen from the list,
 * written to a work file in the mailbox folder, expanded there when it holds variables and then
 * moved to a free final name. The directory cache and, for IMAP, the mailbox index are told last,
 * when the final name is known.
 */
#include "smtp/SMTPUnitWelcome.h"

#include <cerrno>
#include <sstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnitFiles.h"
#include "core/CorePending.h"
#include "db/DirectoryCacheUnit.h"
#include "filters/SystemVariableUnit.h"
#include "messaging/IMAPUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

/// The template of the first line of the list List for Domain (lower
/// case); "" when none matches.
std::string WelcomeTemplate(const std::string& List, const std::string& Domain) {
  std::istringstream In(List);
  std::string Line;
  while (std::getline(In, Line)) {
    Line = rtl::Trim(StringUnit::CommentString(Line, 0));
    if (Line.empty()) continue;
    // "=" is looked for first and wins over an earlier blank, so a rule separated by a blank works
    // only if its path holds no "=".
    std::size_t Cut = Line.find('=');
    if (Cut == std::string::npos) Cut = Line.find(' ');
    if (Cut == std::string::npos) continue;
    const std::string For = rtl::LowerCase(rtl::Trim(Line.substr(0, Cut)));
    // The first match ends the search, so a "*" line hides the lines below it.
    if (For == Domain || For == "*") return rtl::Trim(Line.substr(Cut + 1));
  }
  return {};
}

/// Moves Work to Target, or to a fresh name in Folder when Target is taken.
/// The name used ends up in Target; false (Work kept) on failure.
bool PlaceWithoutReplacing(const std::string& Work, const std::string& Folder, bool POP, std::string& Target) {
  for (int Try = 0; Try < 16; ++Try) {
    if (FileUnit::MoveFileNoReplace(Work, Target, false)) return true;
    // Only a taken name is worth another try; errno has to be read before another call can change
    // it.
    if (errno != EEXIST) return false;
    Target = IMAPUnit::IMAPGetFile(Folder, false, 0, POP, true);
  }
  return false;
}

}  // namespace

void SaveWelcome(std::string_view MessageFile, std::string_view DomainStr, StructureUnit::TUserSetting& User) {
  if (DomainStr.empty() || !FileUnit::FileExistsUTF8(MessageFile, false)) return;
  const std::string Domain = rtl::LowerCase(rtl::Trim(std::string(DomainStr)));
  const std::string Template = WelcomeTemplate(SystemUnit::LoadFileToString(MessageFile), Domain);
  if (Template.empty()) return;
  const std::string TemplatePath = CommandUnit::GetFilePath(Template);
  if (!FileUnit::FileExistsUTF8(TemplatePath, false)) return;
  const std::string Text = SystemUnit::LoadFileToString(TemplatePath);

  const bool POP = User.AccountType == StructureUnit::atPOP3;
  const std::string Box = AccountUnit::GetUserMailboxPath(User.MailBoxPath.View());
  const std::string Folder = POP ? Box : Box + "inbox/";
  std::string Target = Folder + "welcome" + (POP ? ".tmp" : ".imap");

  // The whole text under a work name first.
  const std::string Work = CommandUnit::GetFileName(Folder, FileUnit::cCpSuffix, true);
  if (!SystemUnit::SaveStringToFile(Text, Work)) {
    // The folder of a new account may not exist yet, so it is checked and the save tried once
    // more.
    CommandUnit::CheckDirWithUpdate(Folder);
    if (!SystemUnit::SaveStringToFile(Text, Work)) {
      FileUnit::DeleteFileUTF8(Work, false);
      return;
    }
  }
  if (Text.find("%%") != std::string::npos || Text.find("$$") != std::string::npos) {
    auto C = NewSMTPConnection();
    const std::string Address =
        "<" + rtl::Trim(StructureUnit::GetMainAlias(User.Alias.View())) + "@" + std::string(DomainStr) + ">";
    // The new account is both sender and recipient, so variables about either resolve to it.
    C->From.Assign(Address);
    C->Recipient = Address + ";";
    C->Recipients = 1;
    C->FileName.Assign(Work);
    // The expansion may leave its result in another file; moving it back over Work lets the
    // placing step deal with one name.
    if (SystemVariableUnit::ProceedResponseStringFile(*C, {}) && C->FileName.Str() != Work)
      FileUnit::MoveFileQuick(C->FileName.View(), Work, false);
    ResetData(*C, true, true);
  }
  if (!PlaceWithoutReplacing(Work, Folder, POP, Target)) {
    FileUnit::DeleteFileUTF8(Work, false);
    return;
  }
  // Uses Target as PlaceWithoutReplacing left it, which may differ from the "welcome" name.
  DirectoryCacheUnit::GlobalDirectoryCache().AddFile(Target, FileUnit::GetFileSize(Target, false), false);
  if (!POP) IMAPUnit::UpdateIMAPFile(Target, true);
}

}  // namespace SMTPUnit
