#include "messaging/MessagingPending.h"

#include <cstdio>
#include <atomic>
#include <cstring>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/AccountUnit.h"
#include "core/CommandUnitFiles.h"
#include "platform/rtl/CodePage.h"
#include "platform/rtl/SysUtils.h"

// pending: instant-messaging addresses
namespace XMPPConstUnit {
bool IsXMPPURL(std::string_view Str) {
  std::string_view S = Str;
  while (!S.empty() && (S.front() == ' ' || S.front() == '<')) S.remove_prefix(1);
  return S.size() > 5 && rtl::LowerCase(S.substr(0, 5)) == "xmpp:";
}
}  // namespace XMPPConstUnit
// end pending: instant-messaging addresses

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

// pending: SetActiveJIDSIPPresence
namespace IMUnit {
std::vector<TSIPPresenceChange> SIPPresenceChanges;
std::mutex SIPPresenceChangesLock;
void SetActiveJIDSIPPresence(std::string_view Email, bool SIP) {
  std::lock_guard<std::mutex> Lock(SIPPresenceChangesLock);
  SIPPresenceChanges.push_back({std::string(Email), SIP});
}
}  // namespace IMUnit
// end pending: SetActiveJIDSIPPresence

// pending: instant-messaging rooms
namespace IMRoomUnit {
namespace {
std::mutex JIDLock;
std::string JIDValue;
}  // namespace
std::string GetEmailServiceJID() {
  std::lock_guard<std::mutex> Lock(JIDLock);
  return JIDValue;
}
void SetEmailServiceJID(std::string_view JID) {
  std::lock_guard<std::mutex> Lock(JIDLock);
  JIDValue = JID;
}
}  // namespace IMRoomUnit
// end pending: instant-messaging rooms
