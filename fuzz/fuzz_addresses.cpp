// Fuzzes the address-list routines and the URL and parameter-list routines
// on untrusted header values: every option of the list splitter, the
// builders over what it found, and the checks that the entry lists stay
// paired and a built To value never starts a header line of its own.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"

namespace {

// Inputs beyond this are cut: header values and URLs are far shorter, and
// the relative-path resolution is quadratic in the number of steps.
constexpr std::size_t kMaxFuzzInput = 16 * 1024;

// Every LF of a built header value ends a CR LF that a blank follows.
void CheckFolded(const std::string& H) {
  for (std::size_t P = 0; P < H.size(); ++P) {
    if (H[P] == '\r' && (P + 1 >= H.size() || H[P + 1] != '\n')) std::abort();
    if (H[P] == '\n' && (P == 0 || H[P - 1] != '\r' || P + 1 >= H.size() || H[P + 1] != ' ')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  using namespace MimeUnit;

  for (int Options = 0; Options < 8; ++Options) {
    AnsiStringsUnit::TAnsiStringList Emails, Names;
    ParseToHeader(Text, &Emails, &Names, Options & 1, Options & 2, Options & 4);
    if (Emails.Count() != Names.Count()) std::abort();
    if (Options == 1 && Emails.Count() > 0) {
      // A name read back with StripQuotes builds a header whose first
      // entry reads back with the same name (an address holding a comma
      // may still split the rest).
      const std::string Name = Names.Strings(0);
      const std::string Built = CreateToHeader(Name, Emails.Strings(0));
      CheckFolded(Built);
      if (Name.find_first_of("\r\n") == std::string::npos) {
        AnsiStringsUnit::TAnsiStringList BackNames;
        ParseToHeader(Built, nullptr, &BackNames, true, false, false);
        if (BackNames.Count() < 1 || BackNames.Strings(0) != Name) std::abort();
      }
    }
  }
  std::string Email, Name;
  ParseEmailComponents(Text, Email, Name, true);
  CheckFolded(CreateToHeader(Name, Email));
  CheckFolded(CreateToHeader(Text, Text, true));
  NormalizeRecipientHeader(Text, ", ");
  EncodeRecipientHeader(Text, meQuoted, "utf-8", "");
  EncodeRecipientHeader(Text, meBase64, "iso-8859-1", "[]");
  ExtractDomain(Text);
  ExtractAlias(Text);

  GetDomainFromURL(Text);
  ExpandRelativePath(Text);
  CanonizeURI(Text);
  bool Found = false;
  for (const char* Item : {"a", "user", ""}) {
    GetURIValueString(Item, Text, '&', false, {}, false, &Found);
    GetURIValueString(Item, Text, ';', false, {}, true, &Found);
    GetURIValueString(Item, Text, '&', true, "n/v w", false, &Found);
    GetURIValueString(Item, Text, '&', true, {}, true, &Found);
  }
  GetHTTPParam(Text, "Content-Length: ");
  GetHTTPParam(Text, "");
  return 0;
}
