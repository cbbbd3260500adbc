// Fuzzes what the message record takes from peers and queue files: the
// source-route test of a recipient, the recipient list items, and a stored
// public block copied back into a record. Each must answer without a crash;
// a block given out again has exactly the block's size, and an address not
// routed to this server leaves the real recipient empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "smtp/SMTPUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 8192;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1) return 0;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const uint8_t Mode = Data[0];
  const std::string_view Text(reinterpret_cast<const char*>(Data + 1), Size - 1);

  SMTPUnit::CachedLocalIPS = (Mode & 1) ? "192.0.2.1;10.0.0.5" : "";
  std::string Real = "x";
  if (!SMTPUnit::IsRelayToMyself(Text, &Real) && !Real.empty()) std::abort();

  for (int i = 0; i < 4; ++i) {
    const std::string Item = SMTPUnit::GetRecipient(Text, i);
    if (Item.size() > Text.size()) std::abort();
  }

  auto C = SMTPUnit::NewSMTPConnection();
  SMTPUnit::SetPublicBlock(*C, Text);
  C->Recipient = std::string(Text);
  C->Recipients = static_cast<uint16_t>(Mode);
  C->SetRecipientIsSpam(Mode & 7, Mode & 8);
  C->GetGlobalIsSpam();
  std::string Rule;
  C->GetGlobalMatchingRule(Rule);
  if (SMTPUnit::GetPublicBlock(*C).size() != SMTPUnit::SMTPPublicBlockSize) std::abort();
  SMTPUnit::ResetData(*C, true, true);
  return 0;
}
