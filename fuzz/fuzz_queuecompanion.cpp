// Fuzzes the loader of incoming-queue record files: the bytes are written as
// a companion file and loaded into a record. Whatever the file holds, the
// load answers without a crash; a file it accepts gives a record with a
// dedupe object, attributes within the cap, and a public block that saves
// and loads again.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/SystemUnit.h"
#include "smtp/MailQueueUnit.h"
#include "smtp/SMTPUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 65536;

const std::string& WorkFile() {
  static const std::string F = "/tmp/fuzz_queuecompanion_" + std::to_string(::getpid()) + ".dat";
  return F;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  if (!SystemUnit::SaveStringToFile(Text, WorkFile())) return 0;
  auto C = SMTPUnit::NewSMTPConnection();
  const bool Ok = MailQueueUnit::ProcessSMTPStructure(*C, WorkFile(), true);
  if (Ok) {
    if (!C->DedupeObject) std::abort();
    if (C->Attributes.size() > MailQueueUnit::MaxCompanionAttributes) std::abort();
    if (!MailQueueUnit::ProcessSMTPStructure(*C, WorkFile(), false)) std::abort();
    auto D = SMTPUnit::NewSMTPConnection();
    if (!MailQueueUnit::ProcessSMTPStructure(*D, WorkFile(), true)) std::abort();
    if (D->Recipient != C->Recipient) std::abort();
    SMTPUnit::TDedupeObject::Release(D->DedupeObject);
  } else if (C->DedupeObject || !C->Recipient.empty()) {
    std::abort();  // a refused file leaves the record empty
  }
  SMTPUnit::TDedupeObject::Release(C->DedupeObject);
  ::unlink(WorkFile().c_str());
  return 0;
}
