#include "smtp/SMTPPending.h"

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

// pending: delivery status notices
namespace SMTPUnit {
void SetTransIDRecipients(TSMTPConnection& SMTPConnection, std::string_view FName) {
  const std::string Text =
      std::to_string(unsigned{SMTPConnection.Recipients}) + "\r\n" + SMTPConnection.Recipient + "\r\n";
  try {
    SystemUnit::SaveStringToFile(Text, std::string(FName) + ".dat");
  } catch (...) {
    // a file that cannot be written is skipped
  }
}
}  // namespace SMTPUnit
// end pending: delivery status notices

// pending: archiving of delivered and sent mail
namespace SMTPUnit {
bool HandleAutoArchive(TSMTPConnection*, std::string&, TAutoArchiveType, StructureUnit::TUserSetting*,
                       std::string_view, TDateTime) {
  return false;
}
}  // namespace SMTPUnit
// end pending: archiving of delivered and sent mail

// pending: delivery status notices (sending)
namespace SMTPUnit {
void DSNSend(TSMTPConnection&, TDSNType, std::string_view, std::string_view) {}
}  // namespace SMTPUnit
// end pending: delivery status notices (sending)

// pending: postmaster aliases and no-reply senders
namespace SMTPUnit {
std::string FormateNoReplySender(std::string_view Sender, int32_t LocalDomainIndex) {
  std::string Alias, Domain;
  CommandUnit::ExtractAliasDomain(MimeUnit::ValidateEmail(Sender, true), Alias, Domain, false);
  if (!DomainUnit::IsLocalDomain(Domain, false))
    Domain = DomainUnit::MailServerDomain(LocalDomainIndex > 0 ? LocalDomainIndex - 1 : 0);
  std::string R = "no-reply=" + std::to_string(Alias.size() + 1 + Domain.size()) + "=" + Alias + "@" + Domain;
  if (R.size() > 255) R.resize(255);
  return R;
}
}  // namespace SMTPUnit
// end pending: postmaster aliases and no-reply senders

// pending: auto-responder
namespace SMTPUnit {
void ProcessMailResponse(TSMTPConnection&, StructureUnit::TUserSetting&, TReplyType, std::string_view) {}
}  // namespace SMTPUnit
// end pending: auto-responder

// pending: handlers of the other account kinds
namespace SMTPUnit {
bool HandleETRN(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view) { return false; }
bool HandleExecutable(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view) { return false; }
bool HandleNotification(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view) { return false; }
bool HandleStaticRoute(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view) { return false; }
bool HandleCatalog(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view) { return false; }
bool HandleResource(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view) { return false; }
}  // namespace SMTPUnit
// end pending: handlers of the other account kinds

// pending: no-reply senders
namespace SMTPUnit {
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
  return static_cast<int64_t>(Name.size() + Domain.size() + 1) == N;
}
}  // namespace SMTPUnit
// end pending: no-reply senders

