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

// pending: bypass files
namespace SMTPUnit {
bool CheckBypassFile(TSMTPConnection&, std::string_view, std::string_view, std::string_view) { return true; }
}  // namespace SMTPUnit
// end pending: bypass files

// pending: domain signing of outgoing mail
namespace DomainKeysUnit {
bool ProcessDomainKey(SMTPUnit::TSMTPConnection&) { return false; }
}  // namespace DomainKeysUnit
// end pending: domain signing of outgoing mail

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

// pending: spam challenge-response
namespace SpamChallengeResponse {
bool CheckChallengeUserMode(std::string&, StructureUnit::TUserSetting*, bool) { return false; }
std::string GetChallengeRecipient(std::string&, StructureUnit::TUserSetting*, bool) { return {}; }
}  // namespace SpamChallengeResponse
// end pending: spam challenge-response
