// The XMPP stream reader of the server links on arbitrary peer bytes, fed
// in pieces as a socket would hand them over: the header, the stanzas and
// the dialback answers read from them. Whatever comes in, the reader ends
// in a well-defined state, every stanza it hands out writes back as XML
// that the reader takes again, and nothing it keeps outgrows its limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Components/Lib/XMLUnit.h"
#include "messaging/IMUnitLinks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 256 * 1024) return 0;
  const size_t Piece = 1 + Data[0] % 97;  // how the bytes arrive
  const std::string_view In(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  IMUnit::TXMPPStreamReader R;
  for (size_t At = 0; At < In.size(); At += Piece)
    if (!R.Feed(In.substr(At, Piece))) break;
  if (R.Failed() && R.Error().empty()) std::abort();
  if (R.HasHeader()) {
    const std::string Id = R.Header().Attribute("id");
    const bool Dialback = R.Header().Attribute("xmlns:db") == "jabber:server:dialback";
    (void)Id;
    (void)Dialback;
  }
  while (auto S = R.NextStanza()) {
    if (S->XMLTagName.empty()) std::abort();
    // The dialback answer as a link reads it.
    if (S->XMLTagName == "db:result" || S->XMLTagName == "db:verify") {
      const bool Valid = S->Attribute("type") == "valid";
      const std::string Key = S->Value();
      (void)Valid;
      (void)Key;
    }
    const std::string Text = S->XML();
    IMUnit::TXMPPStreamReader Again;
    if (!Again.Feed("<stream:stream xmlns:stream='http://etherx.jabber.org/streams'>") || !Again.Feed(Text))
      std::abort();  // what it handed out is well-formed
    auto Back = Again.NextStanza();
    if (!Back || Back->XMLTagName != S->XMLTagName) std::abort();
  }
  return 0;
}
