// The DKIM signer's readers on any bytes: the canonicalizers over a whole
// message (header fields and body), the tag-list reader of DKIM-Signature
// values, and the reader of a domain's signing settings file. None reads
// outside its input, and their results keep the forms they promise.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/SMTPUnitDKIM.h"

namespace {

const std::string& SettingsFile() {
  static const std::string Name = [] {
    std::string Tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/fuzz_dkim_XXXXXX" : "/tmp/fuzz_dkim_XXXXXX";
    if (!mkdtemp(Tmpl.data())) std::abort();
    static std::string Made;
    Made = Tmpl;
    std::atexit([] {
      std::error_code EC;
      std::filesystem::remove_all(Made, EC);
    });
    return Tmpl + "/domainkey.dat";
  }();
  return Name;
}

bool EndsWithCRLF(const std::string& S) { return S.size() >= 2 && S.compare(S.size() - 2, 2, "\r\n") == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  using namespace DomainKeys;
  // First byte: header and body method, dot-stuffing; second: a body limit.
  const auto HeaderMethod = static_cast<TCanonMethod>(Data[0] & 3);
  const auto BodyMethod = static_cast<TCanonMethod>((Data[0] >> 2) & 3);
  const bool SMTPFormat = Data[0] & 16;
  const int32_t Len = (Data[0] & 32) ? Data[1] : -1;
  const std::string_view Text(reinterpret_cast<const char*>(Data + 2), Size - 2);

  std::string CHeader, CBody, Signed;
  CanonicalizeText(Text, HeaderMethod, BodyMethod, CHeader, CBody, Len, std::string(DefaultSignedHeaders) + ":X-A:x-a",
                   SMTPFormat, &Signed);
  if (!EndsWithCRLF(CHeader)) std::abort();
  if (Len >= 0 && CBody.size() > static_cast<size_t>(Len)) std::abort();
  if (Len < 0 && BodyMethod == cmSimple && !EndsWithCRLF(CBody)) std::abort();
  if (Len < 0 && BodyMethod == cmRelaxed && !CBody.empty() && !EndsWithCRLF(CBody)) std::abort();
  if (!Signed.empty() && Signed[0] != ':') std::abort();
  if (HeaderMethod == cmRelaxed) {
    // Relaxed header lines hold no TAB, no doubled space and no inner CR LF.
    if (CHeader.find('\t') != std::string::npos || CHeader.find("  ") != std::string::npos) std::abort();
  }

  std::vector<TDKIMTag> Tags;
  if (ParseDKIMTagList(Text, Tags)) {
    if (Tags.empty() || Tags.size() > MaxDKIMTags) std::abort();
    for (const TDKIMTag& T : Tags)
      if (T.first.empty() || T.first.find('=') != std::string::npos) std::abort();
  } else if (!Tags.empty()) {
    std::abort();
  }

  {
    std::ofstream(SettingsFile(), std::ios::binary | std::ios::trunc).write(Text.data(), static_cast<std::streamsize>(Text.size()));
  }
  DomainKeysUnit::TDomainKey DK;
  if (DomainKeysUnit::LoadDomainKey(SettingsFile(), DK)) {
    if (DK.Selector.size() > 255 || DK.Domain.size() > 255 || DK.Method > cmSimpleHTTP) std::abort();
    if (DK.PrivateKey.size() > DomainKeysUnit::MaxDomainKeyLine) std::abort();
  }
  return 0;
}
