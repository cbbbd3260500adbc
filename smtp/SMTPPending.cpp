#include "smtp/SMTPPending.h"

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"




// pending: handlers of the other account kinds
namespace SMTPUnit {
bool HandleListServer(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view Recipient) {
  throw EDeliveryRoadMissing("HandleListServer: the list server is not available, not delivered to " +
                             std::string(Recipient.substr(0, 255)));
}
}  // namespace SMTPUnit
// end pending: handlers of the other account kinds


