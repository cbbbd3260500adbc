// Fuzzes the reader of a GSM modem's replies: bytes are taken one at a time
// as from the serial port; a reply must end at the first LF that completes a
// terminator (or at the size limit), and the message list read from it must
// give entries whose PDUs the PDU reader takes or refuses safely.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messaging/SMSClassUnitModem.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 1 << 14;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Bytes(reinterpret_cast<const char*>(Data), Size);
  SMSClassUnit::TSMSReplyReader Reader;
  size_t Taken = 0;
  bool Complete = false;
  while (Taken < Bytes.size() && !Complete) Complete = Reader.Add(Bytes[Taken++]);
  const std::string& Reply = Reader.Text();
  if (Reply.size() != Taken) std::abort();
  if (Complete) {
    if (Reply.back() != '\n' || !SMSClassUnit::SMSReplyComplete(Reply)) std::abort();
    // not complete one byte earlier: the reply ended at its first chance
    SMSClassUnit::TSMSReplyReader Shorter;
    for (size_t I = 0; I + 1 < Reply.size(); ++I)
      if (Shorter.Add(Reply[I])) std::abort();
  }
  for (const auto& Entry : SMSClassUnit::SMSListEntries(Reply)) {
    if (Entry.find(';') == std::string::npos) std::abort();
    SMSClassUnit::TGSMSMSClass M;
    M.SetPDU(SMSClassUnit::SMSEntryPDU(Entry));
  }
  return 0;
}
