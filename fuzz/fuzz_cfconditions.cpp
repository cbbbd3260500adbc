// Fuzzes condition evaluation: the input is a rule file whose conditions
// (kinds, operators, flags, brackets, operands) are decided for a fixed
// message record with and without its message file. Kinds that start
// programs, load libraries, ask the network or a database, and operands
// with variables (which may start programs) are left out.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "filters/ContentFilterUnit.h"
#include "fuzz/FuzzQuietDNS.h"
#include "smtp/SMTPUnitRecord.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 16 * 1024;

// mkstemp both picks the name and creates the file, writing over the X's in Tmpl. The descriptor
// is closed at once, as the text is written through a stream that opens the file by name.
std::string TempFile(const char* Name, const char* Text) {
  std::string Tmpl = std::string("/tmp/fuzz_cfconditions_") + Name + "_XXXXXX";
  const int Fd = mkstemp(Tmpl.data());
  if (Fd < 0) std::abort();
  close(Fd);
  std::ofstream(Tmpl, std::ios::binary) << Text;
  return Tmpl;
}

// Written once and shared by all runs. The sample gives header and body conditions something to
// decode: an encoded sender name (=C3=B6 is the UTF-8 form of ö), two recipients, one with a
// quoted name, and an HTML body.
const std::string& MessageFile() {
  static const std::string* P = [] {
    auto* S = new std::string(TempFile(
        "msg", "From: =?UTF-8?Q?J=C3=B6rg?= <a@b.test>\r\nTo: x@y.test, \"Z\" <z@y.test>\r\nSubject: offer\r\n"
               "X-Flag: yes\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Dear <b>customer</b></p>\r\n"));
    std::atexit([] { std::remove(MessageFile().c_str()); });
    return S;
  }();
  return *P;
}
// Created empty to reserve a unique name; each run then overwrites the content with its input.
const std::string& RuleFile() {
  static const std::string* P = [] {
    auto* S = new std::string(TempFile("rules", ""));
    std::atexit([] { std::remove(RuleFile().c_str()); });
    return S;
  }();
  return *P;
}

// Decides by kind, operator and operands whether a condition may be evaluated here.
bool Allowed(const ContentFilterUnit::TContentFilterCondition& C) {
  using namespace ContentFilterUnit;
  using namespace StructureUnit;
  // Checked ahead of the kind, so an operand such as "a%%b" rules out a condition of whatever
  // kind.
  if (C.Contain.find("%%") != std::string::npos || C.Value.find("%%") != std::string::npos) return false;
  switch (C.Expression) {
    case sreExecutable:
    case sreRBL:
    case sreDB:
    case sreFolder: return false;
    case sreHeader:
      return C.HeaderType != htRBL && C.HeaderType != htPTRRecord && C.HeaderType != htStripAttachment &&
             C.HeaderType != htRenameAttachment && C.ContainType != ctContainFile &&
             C.ContainType != ctNoContainFile;
    // Kinds not listed above pass, so a new kind that reaches outside the process has to be added
    // to the refused ones.
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace ContentFilterUnit;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  fuzzsupport::QuietDNS();
  // The temporary stream closes at the end of the statement, which flushes the rules before
  // LoadContentFilter reads them.
  std::ofstream(RuleFile(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(Data), Size);
  TContentFilterRules CF;
  LoadContentFilter(RuleFile(), CF, false);
  auto C = SMTPUnit::NewSMTPConnection();
  C->From.Assign("<a@b.test>");
  C->Recipient = "<x@y.test>;<z@y.test>;";
  // The count and the size of Attributes both match the two addresses in Recipient; change the
  // three together.
  C->Recipients = 2;
  C->Attributes.resize(2);
  C->Size = 1234;
  C->SpamHits = 300;
  C->BayesianProb = 5000;
  // The rules are loaded once and run twice, the second time with an empty file name, so
  // conditions must also cope with having no message to read.
  for (bool WithFile : {true, false}) {
    C->FileName.Assign(WithFile ? MessageFile() : std::string());
    for (TContentFilterItem& R : CF) {
      TContentFilterConditions List;
      // Allowed conditions are copied and R is left whole for the second pass. A rule whose
      // conditions are all refused is still checked, with an empty list.
      for (const TContentFilterCondition& Cond : R.Conditions)
        if (Allowed(Cond)) List.push_back(Cond);
      // A new record for each rule and pass, so nothing gathered with the message file carries
      // over to the pass without it.
      TContentFilterRecord CFR;
      CheckContentFilterConditions(*C, List, CFR, R.Title);
    }
  }
  SMTPUnit::ResetData(*C, true, true);
  return 0;
}
