// Fuzzes the list server's confirmation file: the input is the file's
// content, scanned for a reply whose subject names a fixed identifier, by
// the stored address, another sender and an owner; each line is also read
// on its own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/rtl/DateUtils.h"
#include "smtp/SMTPUnitListServer.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 16 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Input(reinterpret_cast<const char*>(Data), Size);
  const double Now = rtl::EncodeDate(2026, 7, 1) + rtl::EncodeTime(12, 0, 0, 0);
  struct {
    const char* Sender;
    bool Owner;
  } Senders[] = {{"anna@example.com", false}, {"<other@example.com>", false}, {"owner@example.com", true}};
  for (const auto& S : Senders) {
    std::string Content = Input;
    SMTPUnit::TConfirmItem Item;
    bool Taken = false;
    const bool Changed = SMTPUnit::TakeConfirmation(Content, "Re: [0123456789abcdef0123456789abcdef]", S.Sender,
                                                    S.Owner, Now, Item, Taken);
    if (Taken && !Changed) std::abort();
    if (!Changed && Content != Input) std::abort();
    if (Changed && Content.size() > Input.size() + Input.size() / 2 + 2) std::abort();
  }
  SMTPUnit::TConfirmItem Item;
  SMTPUnit::ParseConfirmLine(Input, Item);
  return 0;
}
