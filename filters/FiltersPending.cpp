#include "filters/FiltersPending.h"

// pending: antispam account settings
namespace AntiSpamUnit {
bool CheckASUserMode(std::string&, StructureUnit::TUserSetting*, bool) { return false; }
}  // namespace AntiSpamUnit
// end pending: antispam account settings

#include <cstring>

#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"

// pending: antispam decisions per recipient
namespace AntiSpamUnit {
bool CheckASMode(SMTPUnit::TSMTPConnection&, StructureUnit::TUserSetting*, bool, bool) {
  return StructureUnit::MailServer.SpamEngine;
}
void ProcessSubjectChange(SMTPUnit::TSMTPConnection&, std::string& NewFileName, bool) { NewFileName.clear(); }
}  // namespace AntiSpamUnit
// end pending: antispam decisions per recipient

// pending: content filter actions
namespace ContentFilterUnit {
int GetCopyFilterType(std::string& Folder, StructureUnit::TUserSetting& FUser) {
  const std::size_t Colon = Folder.find(':');
  if (Colon != std::string::npos && Folder.substr(0, Colon).find('@') != std::string::npos) {
    StructureUnit::TUserSetting User;
    std::memset(static_cast<void*>(&User), 0, sizeof User);
    if (AccountUnit::GetLocalAccount(Folder.substr(0, Colon), User, true)) {
      FUser = User;
      Folder = Folder.substr(Colon + 1);
      return 2;
    }
  }
  return SystemUnit::IsFullPath(Folder) ? 1 : 0;
}
void ProcessMessageHeaderActions(SMTPUnit::TSMTPConnection&, std::string_view, bool) {}
}  // namespace ContentFilterUnit
// end pending: content filter actions

// pending: account variables
namespace SystemVariableUnit {
std::string HandleAccountResponseString(SMTPUnit::TSMTPConnection&, StructureUnit::TUserSetting&,
                                        std::string_view Line) {
  return std::string(Line);
}
}  // namespace SystemVariableUnit
// end pending: account variables
