#include "messaging/MessagingPending.h"

#include <cstdio>
#include <atomic>
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnitFiles.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

// pending: instant-messaging server messages
namespace IMUnit {
std::vector<TIMServerMessage> IMServerMessages;
std::mutex IMServerMessagesLock;

bool SendIMServerMessage(std::string_view FMessageFrom, std::string_view FMessageTo, std::string_view FMessageSubject,
                         std::string_view FMessageBody, std::string_view FMessageType, std::string_view,
                         std::string_view) {
  std::lock_guard<std::mutex> Lock(IMServerMessagesLock);
  IMServerMessages.push_back({std::string(FMessageFrom), std::string(FMessageTo), std::string(FMessageSubject),
                              std::string(FMessageBody), std::string(FMessageType)});
  return false;
}
}  // namespace IMUnit
// end pending: instant-messaging server messages

// pending: IsTrustedHost, AddXMLToTrustedServer
namespace IMUnit {
bool IsTrustedHost(std::string_view Node) {
  const std::size_t At = Node.find('@');
  const std::string_view Domain = At == std::string_view::npos ? Node : Node.substr(At + 1);
  return !Domain.empty() && DomainUnit::IsLocalDomain(Domain);
}
bool AddXMLToTrustedServer(std::string&, std::string_view, std::string_view, TIMConnection*) { return false; }
}  // namespace IMUnit
// end pending: IsTrustedHost, AddXMLToTrustedServer

// pending: LoadModule
namespace IMModules {
bool LoadModule(std::string_view, std::string_view, std::string_view, std::string_view, bool) { return false; }
}  // namespace IMModules
// end pending: LoadModule
