/*
 * Recognises a domain's postmaster aliases, builds and recognises no-reply envelope senders, and
 * sends quota warnings. The two no-reply functions depend on each other: one writes a length into
 * the address and the other recomputes it, so a change to the form must be made in both. The
 * warning is written to a temporary file under a fresh record, submitted only if the file was
 * written without error, and then deleted.
 */
#include "smtp/SMTPUnitPostmaster.h"

#include <memory>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitFiles.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitCompose.h"
#include "smtp/SMTPUnitHeaders.h"
#include "smtp/SMTPUnitRecord.h"

namespace SMTPUnit {

namespace {

std::string Cut(std::string_view S, std::size_t N = 255) { return std::string(S.substr(0, std::min(S.size(), N))); }

}  // namespace

// The list is wrapped in ";" and searched for the alias wrapped the same way, so only whole
// entries match: in ";postmaster;abuse;" the alias "Abuse" is found but "buse" is not.
bool IsPostmaster(const StructureUnit::TDomainConfig& DomainConfig, std::string_view FAlias, bool CheckExistence) {
  try {
    const std::string Admin = rtl::Trim(DomainConfig.Administrator.AdminEmail.View());
    // A local part with a ";" would match across two entries of the list.
    if (Admin.empty() || FAlias.empty() || FAlias.find(';') != std::string_view::npos) return false;
    std::string List = Cut(";" + rtl::Trim(DomainConfig.Administrator.PostMaster.View()));
    if (!List.ends_with(';')) {
      // Makes room for the closing ";" so that the list stays within 255 bytes.
      if (List.size() == 255) List.pop_back();
      List += ';';
    }
    if (rtl::LowerCase(List).find(";" + rtl::LowerCase(FAlias) + ";") == std::string::npos) return false;
    if (!CheckExistence) return true;
    const std::string Main = rtl::Trim(StructureUnit::GetMainAlias(Admin));
    if (Main.empty()) return false;
    std::string Domain = rtl::LowerCase(MimeUnit::ExtractDomain(Main));
    // An account lookup can only answer for local domains, so a foreign administrator address is
    // accepted as it is.
    if (!DomainUnit::IsLocalDomain(Domain, false)) return true;
    StructureUnit::TUserSetting User;
    return AccountUnit::GetLocalAccount(Main, User, true, nullptr, false);
  } catch (const std::exception&) {
    return false;
  }
}

// The length is computed after a foreign domain has been replaced, so it describes the address
// actually returned. For the local part "joe" at an 11-byte local domain it is 3 + 1 + 11 = 15,
// and the new local part is "no-reply=15=joe".
std::string FormateNoReplySender(std::string_view Sender, int32_t LocalDomainIndex) {
  std::string Alias, Domain;
  CommandUnit::ExtractAliasDomain(MimeUnit::ValidateEmail(Sender, true), Alias, Domain, false);
  if (!DomainUnit::IsLocalDomain(Domain, false))
    Domain = DomainUnit::MailServerDomain(LocalDomainIndex > 0 ? LocalDomainIndex - 1 : 0);
  return Cut("no-reply=" + std::to_string(Alias.size() + 1 + Domain.size()) + "=" + Alias + "@" + Domain);
}

bool IsNoReplySender(std::string_view Sender) {
  std::string Alias, Domain;
  CommandUnit::ExtractAliasDomain(Sender.substr(0, std::min<std::size_t>(Sender.size(), 255)), Alias, Domain);
  const std::size_t First = Alias.find('=');
  if (First == std::string::npos || Alias.compare(0, First, "no-reply") != 0) return false;
  const std::size_t Second = Alias.find('=', First + 1);
  if (Second == std::string::npos) return false;
  const int32_t N = Numbers::StrToNum(std::string_view(Alias).substr(First + 1, Second - First - 1), false);
  const std::size_t Third = Alias.find('=', Second + 1);
  const std::string_view Name =
      std::string_view(Alias).substr(Second + 1, Third == std::string::npos ? std::string::npos : Third - Second - 1);
  // The length check keeps an ordinary address that merely begins with "no-reply=" from being
  // taken for one of these: "no-reply=15=joe" passes at an 11-byte domain and fails at a 12-byte
  // one.
  return static_cast<int64_t>(Name.size() + Domain.size() + 1) == N;
}

void WarnMailboxSpace(TSMTPConnection* SMTPConnection, std::string_view ForwardTo, std::string_view Entity) {
  const bool Mailbox = Entity.empty() || Entity.find('@') != std::string_view::npos;
  const std::string From = Cut(CommandUnit::GetDaemonFromHeader(DomainUnit::MailServerDomain(0)));
  std::unique_ptr<TSMTPConnection> New = NewSMTPConnection();
  if (SMTPConnection) New->RecurseCount = SMTPConnection->RecurseCount;
  New->From.Assign("<>");
  const std::string FileName = CommandUnit::GetMailserverTempFileName(".tmp", true);
  New->FileName.Assign(FileName);
  New->MsgID.Assign(Cut(GetMsgID(), 31));
  const std::string Subject(Mailbox ? stWarningSpace : stWarningDomainSpace);
  // The body is one line: a domain name brings no line break into it.
  const std::string Body =
      HeaderSafeText(Mailbox ? std::string(stWarningSpaceText)
                             : StringUnit::SafeFormat(stWarningDomainText, {HeaderSafeText(Cut(Entity))}));
  const std::string To = Cut(ForwardTo);
  rtl::TTextRec F;
  if (CreateMessageFile(F, FileName)) {
    // Drops any error code left by earlier file work, so the check below sees only errors from
    // writing this message.
    rtl::InOutRes = 0;
    WriteHeader(F, From, To, Subject, New->ClientSocket, false, false, true, {});
    FileUnit::SafeWriteln(F, "");
    // A leading dot is doubled, as in SMTP dot-stuffing, so that the line cannot be read as the
    // end of the message.
    FileUnit::SafeWriteln(F, Body.starts_with(".") ? "." + Body : Body);
    bool Ok = rtl::InOutRes == 0;
    rtl::InOutRes = 0;
    rtl::CloseFile(F);
    Ok = Ok && rtl::InOutRes == 0;
    rtl::InOutRes = 0;
    if (Ok) DoSendMail(*New, To, true, false, false);
    // Deleted only after DoSendMail has returned, because the record names this file, and also
    // when a write error prevented sending.
    FileUnit::DeleteFileUTF8(FileName, false);
  }
  ResetData(*New, true, true);
}

}  // namespace SMTPUnit
