// The wildcard matcher against a plain dynamic-programming reference, in both
// case modes; MatchStrings must agree with it where the pattern has wildcards.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/StringUnit.h"

namespace {

constexpr size_t kMaxInput = 1024;

char Fold(char C, bool CaseSensitive) {
  return !CaseSensitive && C >= 'A' && C <= 'Z' ? static_cast<char>(C - 'A' + 'a') : C;
}

bool Reference(std::string_view S, std::string_view P, bool CaseSensitive) {
  // Row[j]: the first i bytes of S match the first j bytes of P.
  std::vector<char> Row(P.size() + 1, 0), Next(P.size() + 1, 0);
  Row[0] = 1;
  for (size_t J = 1; J <= P.size(); ++J) Row[J] = Row[J - 1] && P[J - 1] == '*';
  for (size_t I = 1; I <= S.size(); ++I) {
    Next[0] = 0;
    for (size_t J = 1; J <= P.size(); ++J) {
      const char C = P[J - 1];
      if (C == '*')
        Next[J] = Next[J - 1] || Row[J];
      else
        Next[J] = Row[J - 1] && (C == '?' || Fold(C, CaseSensitive) == Fold(S[I - 1], CaseSensitive));
    }
    Row.swap(Next);
  }
  return Row[P.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  const std::string_view In(reinterpret_cast<const char*>(Data), Size);
  // Pattern first, then a line feed, then the text.
  const size_t LF = In.find('\n');
  const std::string_view Pattern = In.substr(0, LF);
  const std::string_view Source = LF == std::string_view::npos ? std::string_view() : In.substr(LF + 1);
  for (bool CaseSensitive : {true, false}) {
    const bool Got = StringUnit::MatchPattern(Source, Pattern, CaseSensitive);
    if (Got != Reference(Source, Pattern, CaseSensitive)) std::abort();
    if (StringUnit::ContainsWildcards(Pattern) && Pattern.find('\0') == std::string_view::npos &&
        Source.find('\0') == std::string_view::npos && CaseSensitive &&
        StringUnit::MatchStrings(Source, Pattern, true) != Got)
      std::abort();
  }
  return 0;
}
