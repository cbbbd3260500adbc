// Fuzzes the content-filter rule-file reader: the input is a rule file, read
// from disk as the server reads it, written back and read again (the second
// read must give as many rules and conditions as the first); every
// condition's operand is also decoded as a time condition.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "filters/ContentFilterUnitConditions.h"
#include "filters/ContentFilterUnitRules.h"

namespace {

constexpr std::size_t kMaxFuzzInput = 64 * 1024;

std::string TempFile(const char* Name) {
  std::string Tmpl = std::string("/tmp/fuzz_contentfilter_") + Name + "_XXXXXX";
  const int Fd = mkstemp(Tmpl.data());
  if (Fd < 0) std::abort();
  close(Fd);
  return Tmpl;
}

const std::string& InFile() {
  static const std::string* P = [] {
    auto* S = new std::string(TempFile("in"));
    std::atexit([] { std::remove(InFile().c_str()); });
    return S;
  }();
  return *P;
}
const std::string& OutFile() {
  static const std::string* P = [] {
    auto* S = new std::string(TempFile("out"));
    std::atexit([] { std::remove(OutFile().c_str()); });
    return S;
  }();
  return *P;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace ContentFilterUnit;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  std::ofstream(InFile(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(Data), Size);
  TContentFilterRules CF;
  LoadContentFilter(InFile(), CF, false);
  std::size_t Conditions = 0;
  for (const TContentFilterItem& R : CF) {
    Conditions += R.Conditions.size();
    for (const TContentFilterCondition& C : R.Conditions) {
      std::string S = C.Contain;
      TContentFilterTimeCondition T;
      ProcessTimeCondition(S, T, true);
      CheckTimeCondition(C.Contain);
    }
  }
  if (CF.empty()) return 0;
  if (!SaveContentFilter(OutFile(), CF)) std::abort();
  TContentFilterRules Again;
  LoadContentFilter(OutFile(), Again, false);
  std::size_t ConditionsAgain = 0;
  for (const TContentFilterItem& R : Again) ConditionsAgain += R.Conditions.size();
  if (Again.size() != CF.size() || ConditionsAgain != Conditions) std::abort();
  return 0;
}
