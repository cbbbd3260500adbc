#include "smtp/SMTPPending.h"

#include <cstring>

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

// pending: Vosper address-verification client
namespace VosperUnit {
bool GetLocalGroupRemoteGAL(std::string_view Email, std::string& GAL) {
  GAL.clear();
  const size_t At = Email.rfind('@');
  if (At == std::string_view::npos) return true;
  StructureUnit::TDomainConfig D;
  std::memset(static_cast<void*>(&D), 0, sizeof D);
  if (!DomainUnit::GetDomain(Email.substr(At + 1), D)) return true;
  if (D.DomainType != StructureUnit::dtDistributed || D.Administrator.VerifyType != StructureUnit::dvtVosper)
    return true;
  return false;
}
}  // namespace VosperUnit
// end pending: Vosper address-verification client

// pending: forwarding to remote hosts
namespace SMTPUnit {
bool CheckSourceRelay(std::string& XForward, std::string& FHost) {
  std::string_view S = XForward;
  if (!(S.starts_with("@") || S.starts_with("<@")) || S.find(':') == std::string_view::npos) return false;
  const std::string Address = MimeUnit::ValidateEmail(S, true);
  const std::size_t Comma = Address.find(',');
  const std::size_t Blank = Address.find(' ');
  const char Sep = (Comma == std::string::npos || (Blank != std::string::npos && Comma > Blank)) ? ':' : ',';
  const std::size_t At = Address.find('@');
  const std::size_t End = Address.find(Sep, At == std::string::npos ? 0 : At + 1);
  if (At == std::string::npos || End == std::string::npos) return false;
  std::string Host = rtl::Trim(std::string_view(Address).substr(At + 1, End - At - 1));
  for (char& c : Host)
    if (c == '#') c = ':';
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') Host = Host.substr(1, Host.size() - 2);
  FHost = Host;
  XForward = MimeUnit::ValidateEmail(std::string_view(Address).substr(End + 1), true);
  return true;
}
}  // namespace SMTPUnit
// end pending: forwarding to remote hosts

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
