// Fuzzes header lookup and parameter extraction on untrusted header texts:
// every lookup mode, a FromHeader start, and the parameters of the
// Content-Type value found.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Components/Lib/MimeUnit.h"

namespace {

// Inputs beyond this are cut: the lookups stop at their header limits long
// before it, so larger inputs add time and nothing else.
constexpr std::size_t kMaxFuzzInput = 128 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  using namespace MimeUnit;
  for (TFileHeaderString Type : {fhsNormal, fhsLast, fhsAll, fhsCount, fhsAllValue}) {
    bool Found = false;
    GetFileHeaderExtStringFull({}, "Content-Type:", Found, Type, {}, Text);
    GetFileHeaderExtStringFull({}, "To:", Found, Type, "Received:", Text);
  }
  const std::string ContentType = GetFileHeaderExtString({}, "Content-Type:", fhsNormal, {}, Text);
  for (const char* Item : {"charset", "boundary", "name", "filename"}) {
    GetHeaderItemItem(Item, ContentType);
    GetHeaderItemItem(Item, Text.substr(0, 4096), ';', true, true, '"');
  }
  ParseRFC822DateToDateTime(GetStringMIMEHeader(Text, "Date:"), true, false);
  return 0;
}
