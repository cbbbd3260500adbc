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

namespace IMAPUnit {
std::string IMAPUTF7Encode(std::u16string_view WS) {
  static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string Out;
  size_t I = 0;
  while (I < WS.size()) {
    const char16_t C = WS[I];
    if (C == u'&') {
      Out += "&-";
      ++I;
    } else if (C >= 0x20 && C <= 0x7E) {
      Out += static_cast<char>(C);
      ++I;
    } else {
      // A run of other characters: their UTF-16 bytes in modified Base64.
      Out += '&';
      uint32_t Bits = 0;
      int Count = 0;
      while (I < WS.size() && !(WS[I] >= 0x20 && WS[I] <= 0x7E)) {
        Bits = (Bits << 16) | WS[I++];
        Count += 16;
        while (Count >= 6) {
          Count -= 6;
          Out += Alphabet[(Bits >> Count) & 0x3F];
        }
      }
      if (Count > 0) Out += Alphabet[(Bits << (6 - Count)) & 0x3F];
      Out += '-';
    }
  }
  return Out;
}
}  // namespace IMAPUnit

namespace RSSUnit {
void UserDomainAction(std::string_view, std::string_view, int32_t) {}
}  // namespace RSSUnit


namespace AccountUnit {


}  // namespace AccountUnit
