// The MIME text decoders (quoted-printable, Base64, uuencode, encoded words,
// URL decoding) on arbitrary text, and the round trips of their encoders.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/Base64.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view S(reinterpret_cast<const char*>(Data), Size);
  using namespace MimeUnit;

  // Decoders on the raw text.
  (void)DecodeQuoted(S, false);
  (void)DecodeQuoted(S, true);
  for (TMIMEEncoding Mode : {meBase64, meUuencode, meQuoted, me7bit}) (void)DecodeLine(Mode, S);
  (void)Base64::Base64Decode(S, false);
  (void)Base64::Base64Decode(S, true);
  (void)URLDecode(S, false);
  (void)URLDecode(S, true);
  // A header decoded to UTF-8 is UTF-8 whatever it held: bytes that are
  // not are read in the code page, not dropped or blanked.
  if (!StringUnit::IsValidUTF8(DecodeMIMELine(S, dmUTF8, false, {}))) std::abort();
  (void)DecodeMIMELine(S, dmNone, true, "iso-8859-1");
  (void)DecodeMIMELine(S, dmWideString, true, "windows-1252");
  (void)ConvertRFC2231AttributeToMIME(S);
  AnsiString Name;
  (void)GetUuencodeString(S, Name);

  // Round trips: what an encoder writes decodes to the text again.
  if (Base64::Base64Decode(Base64::Base64Encode(S)) != S) std::abort();
  if (URLDecode(URLEncode(S)) != S) std::abort();
  if (URLDecode(URLEncode(S, true)) != S) std::abort();
  if (URLDecode(URLEncodePath(S)) != S) std::abort();
  if (DecodeQuoted(EncodeQuoted(S)) != std::string(S) + "\r\n") std::abort();
  (void)WrapQuotedLine(EncodeQuoted(S, true, true, true), true);
  // A B word of UTF-8 decodes to its text; one of other bytes keeps them
  // all, read in the code page.
  {
    const AnsiString Word = DecodeMIMELine(EncodeMIMELine(S, "utf-8", meBase64));
    if (StringUnit::IsValidUTF8(S) ? Word != S : !StringUnit::IsValidUTF8(Word) || Word.size() < S.size())
      std::abort();
  }
  (void)DecodeMIMELine(EncodeHeader(S, "iso-8859-2", meQuoted));
  (void)URLEncodeUnicode(S);
  return 0;
}
