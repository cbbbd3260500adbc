#pragma once
// SMTPPending: minimal forms of the delivery engine's services that other
// subsystems call and that have no code of their own yet. Each declaration
// carries the real module namespace, name and signature; its body is the
// least that keeps the callers' contracts. When the owning module is
// written, its declaration replaces the one here and the body is deleted.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/StructureUnit.h"
#include "platform/rtl/SysUtils.h"
// The delivery driver has its own module now; callers that took it from
// here still find it.
#include "smtp/SMTPUnitDelivery.h"
// So have the delivery status notices and the postmaster and no-reply
// tests.
#include "smtp/SMTPUnitDSN.h"
#include "smtp/SMTPUnitPostmaster.h"

namespace SMTPUnit {
struct TSMTPConnection;
using TDateTime = double;

/// Raised by a handler of a delivery road that has no code yet and whose
/// caller has no result to answer with: the message then stays where it
/// is (a failed delivery), it is never reported as delivered.
class EDeliveryRoadMissing : public rtl::ExceptionClass<EDeliveryRoadMissing> {
 public:
  using ExceptionClass::ExceptionClass;
  static constexpr const char* kClassName = "EDeliveryRoadMissing";
};
}  // namespace SMTPUnit

// pending: archiving of delivered and sent mail
namespace SMTPUnit {
enum TAutoArchiveType : uint8_t { aatInbox, aatSent, aatDeleted };
/// Writes the archive copy of FileName for OwnerEmail. Minimal form:
/// nothing is archived yet; false (no copy written).
bool HandleAutoArchive(TSMTPConnection* SMTPConnectionPtr, std::string& FileName, TAutoArchiveType Type_,
                       StructureUnit::TUserSetting* Account, std::string_view OwnerEmail, TDateTime FNow);
}  // namespace SMTPUnit
// end pending: archiving of delivered and sent mail

// pending: auto-responder
namespace SMTPUnit {
enum TReplyType : uint8_t { rtRespond = 0 };
/// Sends the account's automatic reply. Minimal form: none is sent yet.
void ProcessMailResponse(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, TReplyType ReplyType,
                         std::string_view Recipient);
}  // namespace SMTPUnit
// end pending: auto-responder

// pending: handlers of the other account kinds
namespace SMTPUnit {
/// Each delivers the message to an account of its kind. Minimal forms: the
/// kind has no road yet; false (not delivered), so the message stays.
bool HandleETRN(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
bool HandleExecutable(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
bool HandleNotification(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                        std::string_view Recipient);
bool HandleStaticRoute(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                       std::string_view Recipient);
bool HandleCatalog(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
bool HandleResource(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser, std::string_view Recipient);
bool HandleMailingList(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                       std::string_view Recipient);
/// The list server answers true once built, and its caller ignores the
/// result; the minimal form therefore raises `EDeliveryRoadMissing`.
bool HandleListServer(TSMTPConnection& SMTPConnection, StructureUnit::TUserSetting& FUser,
                      std::string_view Recipient);
}  // namespace SMTPUnit
// end pending: handlers of the other account kinds

// pending: list member entries
namespace MailingListUnit {
/// Rights := the second ";" item of Item; Item := its first item's main
/// alias, trimmed, normalised by `MimeUnit::ValidateEmail` (without
/// brackets) when FValidate.
void GetListItem(std::string& Item, std::string& Rights, bool FValidate);
/// The number in the trimmed Param; 0 gives Default; still 0 gives 3.
uint32_t GetListRights(std::string_view Param, uint32_t Default);
/// Whether GetListRights(Param, Default) and Val share a bit.
bool ListRights(std::string_view Param, uint32_t Val, uint32_t Default);
}  // namespace MailingListUnit
// end pending: list member entries

// pending: mailing lists
namespace MailingListUnit {
/// Adds Address to the dead-address list of the list whose message is
/// being delivered (the record's `RemoveAddressFile`). Minimal form: the
/// list server is not built yet; nothing is recorded.
void AddListDeadAddress(SMTPUnit::TSMTPConnection& SMTPConnection, std::string& Address);
}  // namespace MailingListUnit
// end pending: mailing lists
