#include "filters/FiltersPending.h"

// pending: antispam account settings
namespace AntiSpamUnit {
bool CheckASUserMode(std::string&, StructureUnit::TUserSetting*, bool) { return false; }
}  // namespace AntiSpamUnit
// end pending: antispam account settings
