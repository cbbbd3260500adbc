// Fuzzes the "pending.dat" writer against an XML reader: the input is a
// target JID and a stanza (split at the first NUL). The data line written
// for them must read back, through libexpat, as exactly that JID and that
// text whenever both are characters XML can carry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Components/Lib/XMLUnit.h"
#include "messaging/IMUnitSessions.h"
#include "messaging/IMUnitXML.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 16 * 1024;

/// Well-formed UTF-8 of XML 1.0 characters only.
bool XMLText(std::string_view S) {
  for (std::size_t I = 0; I < S.size();) {
    const unsigned char C = static_cast<unsigned char>(S[I]);
    uint32_t CP = 0;
    int N = 0;
    if (C < 0x80) {
      CP = C;
    } else if ((C & 0xE0) == 0xC0) {
      CP = C & 0x1F, N = 1;
    } else if ((C & 0xF0) == 0xE0) {
      CP = C & 0x0F, N = 2;
    } else if ((C & 0xF8) == 0xF0) {
      CP = C & 0x07, N = 3;
    } else {
      return false;
    }
    if (I + N >= S.size()) return false;
    for (int K = 1; K <= N; ++K) {
      const unsigned char D = static_cast<unsigned char>(S[I + K]);
      if ((D & 0xC0) != 0x80) return false;
      CP = (CP << 6) | (D & 0x3F);
    }
    static constexpr uint32_t Min[] = {0, 0x80, 0x800, 0x10000};
    if (CP < Min[N] || CP > 0x10FFFF || (CP >= 0xD800 && CP <= 0xDFFF) || CP == 0xFFFE || CP == 0xFFFF)
      return false;
    if (CP < 0x20 && CP != 9 && CP != 10 && CP != 13) return false;
    I += N + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const std::size_t Nul = In.find('\0');
  const std::string_view JID = In.substr(0, Nul);
  const std::string_view Stanza = Nul == std::string_view::npos ? std::string_view() : In.substr(Nul + 1);
  const std::string Line = IMUnit::PendingDataLine(JID, Stanza, Size & 1, Size & 2);
  XMLUnit::TXMLObject Doc;
  const bool Read = IMUnit::ParseXMLText("<pending>\r\n" + Line + "\r\n</pending>", Doc);
  if (!XMLText(JID) || !XMLText(Stanza)) return 0;
  if (!Read || Doc.Children.empty() || Doc.Children.front()->Children.size() != 1) __builtin_trap();
  const XMLUnit::TXMLObject& D = *Doc.Children.front()->Children.front();
  if (D.XMLTagName != "data" || D.Attribute("jid") != JID) __builtin_trap();
  // (The reader drops text that is only white space.)
  if (Stanza.find_first_not_of(" \t\r\n") != std::string_view::npos && D.Value() != Stanza) __builtin_trap();
  return 0;
}
