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

// pending: POP3Main
namespace POP3Main {
namespace {
std::atomic<SmallFilesCacheUnit::TSmallFilesCache*> ServiceCache{nullptr};
}  // namespace
SmallFilesCacheUnit::TSmallFilesCache* SmallFilesCache() { return ServiceCache.load(); }
void SetSmallFilesCache(SmallFilesCacheUnit::TSmallFilesCache* Cache) { ServiceCache.store(Cache); }
}  // namespace POP3Main
// end pending: POP3Main

// pending: message files of mailbox folders
namespace IMAPUnit {

std::string IMAPGetFile(std::string_view Path, bool NoFileName, uint32_t Flags, bool POP, bool NoCheck) {
  std::string Suffix;
  if (Flags != 0) {
    char Hex[16];
    std::snprintf(Hex, sizeof Hex, "-%08X", static_cast<unsigned>(Flags));
    Suffix = Hex;
  }
  Suffix += POP ? ".tmp" : ".imap";
  if (NoFileName) return std::string(Path) + Suffix;
  // A name that is not in the folder yet.
  for (int Try = 0;; ++Try) {
    const std::string Name = CommandUnit::GetFileName(Path, {}, NoCheck) + Suffix;
    if (Try >= 100 || !FileUnit::FileExistsUTF8(Name, false)) return Name;
  }
}

}  // namespace IMAPUnit
// end pending: message files of mailbox folders

// pending: IMAPUTF7Decode
namespace IMAPUnit {
std::u16string IMAPUTF7Decode(std::string_view S) {
  auto Value = [](char C) -> int {
    if (C >= 'A' && C <= 'Z') return C - 'A';
    if (C >= 'a' && C <= 'z') return C - 'a' + 26;
    if (C >= '0' && C <= '9') return C - '0' + 52;
    if (C == '+') return 62;
    if (C == ',') return 63;
    return -1;
  };
  std::u16string Out;
  size_t I = 0;
  while (I < S.size()) {
    const size_t Amp = S.find('&', I);
    Out += rtl::AnsiToWide(S.substr(I, Amp == std::string_view::npos ? std::string_view::npos : Amp - I));
    if (Amp == std::string_view::npos) break;
    const size_t Dash = S.find('-', Amp);
    if (Dash == std::string_view::npos) break;
    if (Dash == Amp + 1) {
      Out += u'&';
    } else {
      std::string Bytes;
      uint32_t Bits = 0;
      int Count = 0;
      for (size_t K = Amp + 1; K < Dash; ++K) {
        const int V = Value(S[K]);
        if (V < 0) continue;
        Bits = (Bits << 6) | static_cast<uint32_t>(V);
        Count += 6;
        if (Count >= 8) {
          Count -= 8;
          Bytes += static_cast<char>((Bits >> Count) & 0xFF);
        }
      }
      if (Bytes.size() % 2 == 0)
        for (size_t K = 0; K < Bytes.size(); K += 2)
          Out += static_cast<char16_t>((static_cast<uint8_t>(Bytes[K]) << 8) | static_cast<uint8_t>(Bytes[K + 1]));
    }
    I = Dash + 1;
  }
  return Out;
}
}  // namespace IMAPUnit
// end pending: IMAPUTF7Decode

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
