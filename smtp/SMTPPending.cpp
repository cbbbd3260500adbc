#include "smtp/SMTPPending.h"

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

// pending: archiving of delivered and sent mail
namespace SMTPUnit {
bool HandleAutoArchive(TSMTPConnection*, std::string&, TAutoArchiveType, StructureUnit::TUserSetting*,
                       std::string_view, TDateTime) {
  return false;
}
}  // namespace SMTPUnit
// end pending: archiving of delivered and sent mail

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
bool HandleMailingList(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view) { return false; }
bool HandleListServer(TSMTPConnection&, StructureUnit::TUserSetting&, std::string_view Recipient) {
  throw EDeliveryRoadMissing("HandleListServer: the list server is not available, not delivered to " +
                             std::string(Recipient.substr(0, 255)));
}
}  // namespace SMTPUnit
// end pending: handlers of the other account kinds

// pending: list member entries
namespace MailingListUnit {
void GetListItem(std::string& Item, std::string& Rights, bool FValidate) {
  const std::size_t Semi = Item.find(';');
  Rights.clear();
  if (Semi != std::string::npos) {
    const std::size_t Next = Item.find(';', Semi + 1);
    Rights = rtl::Trim(std::string_view(Item).substr(Semi + 1, Next == std::string::npos ? std::string::npos
                                                                                         : Next - Semi - 1));
  }
  std::string First = rtl::Trim(std::string_view(Item).substr(0, Semi));
  Item = FValidate ? MimeUnit::ValidateEmail(First, true) : First;
}
uint32_t GetListRights(std::string_view Param, uint32_t Default) {
  uint32_t R = static_cast<uint32_t>(Numbers::StrToNum(rtl::Trim(Param), true));
  if (R == 0) R = Default;
  if (R == 0) R = 3;
  return R;
}
bool ListRights(std::string_view Param, uint32_t Val, uint32_t Default) {
  return (GetListRights(Param, Default) & Val) != 0;
}
}  // namespace MailingListUnit
// end pending: list member entries

// pending: mailing lists
namespace MailingListUnit {
void AddListDeadAddress(SMTPUnit::TSMTPConnection&, std::string&) {}
}  // namespace MailingListUnit
// end pending: mailing lists
