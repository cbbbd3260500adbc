// Fuzzes the black and white rule-file reader: the input is a rule file
// run over a fixed message record (global, domain and account scopes, with
// and without the message file, and as standard items only); every line is
// also classified and its extended conditions read on their own.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/FuzzQuietDNS.h"
#include "core/StructureUnit.h"

#include "smtp/SMTPUnitBWRules.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

// Longer rule files only repeat the line loop.
constexpr std::size_t kMaxFuzzInput = 16 * 1024;

const std::string& MessageFile() {
  static const std::string* Path = [] {
    std::string Tmpl = "/tmp/fuzz_bwrules_XXXXXX";
    const int Fd = mkstemp(Tmpl.data());
    if (Fd < 0) std::abort();
    close(Fd);
    std::ofstream(Tmpl, std::ios::binary) << "From: a@b.test\r\nSubject: offer\r\nX-Mailer: m\r\n\r\nDear customer\r\n";
    auto* P = new std::string(Tmpl);
    std::atexit([] { std::remove(MessageFile().c_str()); });
    return P;
  }();
  return *Path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Rules(reinterpret_cast<const char*>(Data), Size);
  // Lines on their own.
  std::size_t Start = 0;
  while (Start < Rules.size()) {
    std::size_t End = Rules.find('\n', Start);
    if (End == std::string::npos) End = Rules.size();
    std::string Item, Flags;
    BWUnit::BWActionType Action, Default = BWUnit::aatReject;
    const std::string Line = Rules.substr(Start, End - Start);
    if (BWUnit::GetRecordType(Line, Item, Action, Default, Flags, false) == 2) {
      StructureUnit::THeaderType F;
      StructureUnit::TContainType Op;
      int32_t A;
      bool N;
      BWUnit::GetExtendedInfo(Item, F, Op, A, N);
    }
    bool V;
    BWUnit::EvaluateBooleanText(Line, V);
    Start = End + 1;
  }
  fuzzsupport::QuietDNS();
  auto C = SMTPUnit::NewSMTPConnection();
  C->From.Assign("<offers@bulk.test>");
  C->Recipient = "info@example.com;ann@example.com";
  C->Recipients = 2;
  C->Attributes.resize(2);
  C->RemoteAddress.Assign("127.0.0.1");
  C->FileName.Assign(MessageFile());
  const uint32_t Scopes[] = {0xFFFFFFFFu, BWUnit::BWDomainRuleBit | 1, 0};
  for (uint32_t Scope : Scopes)
    for (bool DoFile : {false, true}) {
      std::string Title;
      BWUnit::CheckBWFileGlobal(*C, MessageFile(), false, DoFile, "", BWUnit::aatReject, &Rules, Scope, &Title, "");
    }
  BWUnit::CheckBWFileGlobal(*C, MessageFile(), true, false, "", BWUnit::aatAllow, &Rules, 0, nullptr, "");
  SMTPUnit::ResetData(*C, true, true);
  return 0;
}
