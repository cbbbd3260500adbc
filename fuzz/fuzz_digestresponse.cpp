// Fuzzes the Digest-MD5 directive lists a peer sends: the input is the
// client's digest-response, a line feed, the server's challenge, a line
// feed and the password. Every item is read, the response is checked and
// the rspauth value and a client answer are made, and an NTLM response of
// the same bytes is checked; none of it may crash. The password, quoted as
// a user name, must read back unchanged, and a client answer made for it
// must pass its own check.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/AuthSchemeUnit.h"

namespace {

// Directive lists are a few hundred bytes; longer inputs add time only.
constexpr std::size_t kMaxFuzzInput = 16 * 1024;

std::string_view NextLine(std::string_view& Rest) {
  const std::size_t LF = Rest.find('\n');
  const std::string_view Line = Rest.substr(0, LF);
  Rest = LF == std::string_view::npos ? std::string_view() : Rest.substr(LF + 1);
  return Line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  std::string_view Rest(reinterpret_cast<const char*>(Data), Size);
  const std::string_view Client = NextLine(Rest);
  const std::string_view Server = NextLine(Rest);
  const std::string_view Pass = Rest;
  using namespace AuthSchemeUnit;
  for (const char* Item : {"nonce", "cnonce", "nc", "username", "digest-uri", "uri", "realm", "qop", "algorithm",
                           "method", "response"})
  {
    (void)DigestMD5_GetItem(Item, Client);
    (void)DigestMD5_GetValue(Item, Client);
  }
  if (DigestMD5_GetValue("username", "nonce=\"x\", username=" + DigestMD5_Quote(Pass)) != Pass) std::abort();
  (void)DigestMD5_CompareResponseHash(Client, Server, Pass);
  (void)DigestMD5_CreateResponseHashString(Client, Server, Pass, true);
  const std::string Made = DigestMD5_CreateResponseHash(Server, "user", Pass);
  (void)DigestMD5_CompareResponseHash(Made, Made, Pass);
  const std::string Quoted = DigestMD5_CreateResponseHash("Digest nonce=\"n\", qop=auth, cnonce=\"c\", nc=1", Pass, "pw");
  if (!DigestMD5_CompareResponseHash(Quoted, Quoted, "pw")) std::abort();
  (void)NTLM_CreateResponseHash(Client, Server, Pass);
  return 0;
}
