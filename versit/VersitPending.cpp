// Minimal forms of neighbouring versit routines (see VersitPending.h).

#include "versit/VersitPending.h"

#include <utility>

namespace VersitConvertUnit {

std::string XMLToSIF(std::string_view XML) {
  std::string S(XML);
  for (const auto& [Entity, Raw] : {std::pair<std::string_view, char>{"&apos;", '\''}, {"&quot;", '"'},
                                    {"&#13;", '\r'}, {"&#10;", '\n'}}) {
    std::string Out;
    std::size_t From = 0, At;
    if (S.find(Entity) == std::string::npos) continue;
    while ((At = S.find(Entity, From)) != std::string::npos) {
      Out.append(S, From, At - From);
      Out += Raw;
      From = At + Entity.size();
    }
    Out.append(S, From, std::string::npos);
    S = std::move(Out);
  }
  return S;
}

}  // namespace VersitConvertUnit
