// Target values on any text: group references, extension numbers and
// ranges, "|" lists with routes resolve without a crash, within the nesting
// bound, never adding a target twice; every target's fork request has one
// start line and ends its header block.
// Input: the value, a 0xFF byte, the route list, a 0xFF byte, extension
// lines "number=members" (one a line; members with ";").

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "voip/SIPCalls.h"
#include "voip/SIPRules.h"
#include "voip/SIPUnit.h"

namespace {
constexpr std::size_t kMaxInput = 2048;

void Check(bool Ok, int Line = __builtin_LINE()) {
  if (!Ok) {
    std::fprintf(stderr, "check failed at line %d\n", Line);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  const std::size_t A = In.find('\xFF');
  const std::size_t B = A == std::string_view::npos ? std::string_view::npos : In.find('\xFF', A + 1);
  const std::string Value(In.substr(0, A));
  const std::string Route(A == std::string_view::npos ? std::string_view() : In.substr(A + 1, B - A - 1));
  const std::string Lines(B == std::string_view::npos ? std::string_view() : In.substr(B + 1));

  auto D = std::make_shared<SIPUnit::TSIPRulesData>();
  std::size_t Start = 0;
  while (Start < Lines.size() && D->Extensions.size() < 16) {
    std::size_t End = Lines.find('\n', Start);
    if (End == std::string::npos) End = Lines.size();
    const std::string Line = Lines.substr(Start, End - Start);
    Start = End + 1;
    SIPUnit::TSIPNumber N;
    const std::size_t Eq = Line.find('=');
    N.Number = Line.substr(0, Eq);
    if (Eq != std::string::npos) {
      N.Type_ = SIPUnit::sntGroup;
      N.Members = Line.substr(Eq + 1);
    } else {
      N.Email = N.Number + "@far.example";
    }
    D->Extensions.push_back(N);
  }
  SIPUnit::SIPRules.Set(D);

  SIPUnit::TSIPCall Call;
  Call.CallID = "fuzz@192.0.2.1";
  Call.INVITERequest =
      "INVITE sip:a@far.example SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bKf\r\n"
      "From: <sip:z@far.example>;tag=1\r\nTo: <sip:a@far.example>\r\nCall-ID: fuzz@192.0.2.1\r\n"
      "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  for (const int32_t Flags : {0, SIPUnit::sptFinal, SIPUnit::sptForeignAsLocal}) {
    SIPUnit::TSIPInfo Info;
    Info.Data = Call.INVITERequest;
    SIPUnit::SIPProcessTarget(Info, Flags, Value, Route, nullptr, 0, 0);
    Check(Info.Recursive == 0);
    std::set<std::string> Seen;
    for (const auto& T : Info.Targets) {
      Check(Seen.insert(T.Contact).second);
      std::string Host, Transport;
      const std::string Text = SIPUnit::SIPTargetRequest(32, "CANCEL", Call.INVITERequest, Call, T, Host, Transport);
      Check(Text.rfind("CANCEL ", 0) == 0);
      Check(Text.size() >= 4 && Text.compare(Text.size() - 4, 4, "\r\n\r\n") == 0);
      Check(!Transport.empty());
    }
  }
  SIPUnit::SIPRules.Set(nullptr);
  return 0;
}
