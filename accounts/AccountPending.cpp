// Minimal forms of other modules' services used by the account routines;
// see AccountPending.h. Each body is replaced when its module is written.
#include "accounts/AccountPending.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "accounts/LDAPUnit.h"
#include "core/CommandUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/MD5.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace CommandUnit {

TSearchQueryUser SearchQueryUser = nullptr;


}  // namespace CommandUnit

namespace SMTPUnit {
}  // namespace SMTPUnit



namespace AccountUnit {


}  // namespace AccountUnit
