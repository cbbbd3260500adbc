#pragma once
// IcapReply: reads the head of an ICAP (RFC 3507) reply: the status line
// and the ICAP header fields up to the first empty line. Used by the
// Symantec scan-client stand-in; header-only so that the fuzz target can
// take it as it is.

#include <cstddef>
#include <string>
#include <string_view>

namespace IcapReply {

/// Longest reply head that is read.
inline constexpr std::size_t MaxHead = 65536;

struct THead {
  int Status = 0;       ///< 204 clean, 200 changed (a virus found), other codes errors
  std::string Threat;   ///< "Threat=" of X-Infection-Found, else the first X-Violations-Found name
  std::size_t Length = 0;  ///< bytes of the head, its empty line included
};

inline bool IEquals(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'A' && X <= 'Z') X = static_cast<char>(X + 32);
    if (Y >= 'A' && Y <= 'Z') Y = static_cast<char>(Y + 32);
    if (X != Y) return false;
  }
  return true;
}

inline std::string_view TrimView(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t' || S.back() == '\r')) S.remove_suffix(1);
  return S;
}

/// 1 when Text begins with a whole, valid head (H filled), 0 when more
/// bytes are needed, -1 when it is not an ICAP reply or too long.
inline int Parse(std::string_view Text, THead& H) {
  const std::size_t End = Text.find("\r\n\r\n");
  if (End == std::string_view::npos) return Text.size() > MaxHead ? -1 : 0;
  if (End > MaxHead) return -1;
  std::string_view Head = Text.substr(0, End + 2);
  H = THead{};
  H.Length = End + 4;
  std::size_t LF = Head.find("\r\n");
  std::string_view Status = Head.substr(0, LF);
  if (Status.substr(0, 5) != "ICAP/" || Status.size() < 12) return -1;
  const std::size_t Sp = Status.find(' ');
  if (Sp == std::string_view::npos || Sp + 4 > Status.size()) return -1;
  int Code = 0;
  for (std::size_t I = Sp + 1; I < Sp + 4; ++I) {
    if (Status[I] < '0' || Status[I] > '9') return -1;
    Code = Code * 10 + (Status[I] - '0');
  }
  H.Status = Code;
  std::size_t Pos = LF + 2;
  std::string LastField;
  bool ViolationNext = false;
  int ViolationLine = 0;
  while (Pos < Head.size()) {
    std::size_t E = Head.find("\r\n", Pos);
    if (E == std::string_view::npos) E = Head.size();
    std::string_view Line = Head.substr(Pos, E - Pos);
    Pos = E + 2;
    if (!Line.empty() && (Line[0] == ' ' || Line[0] == '\t')) {
      // A continuation line: X-Violations-Found lists filename, threat
      // name, id and disposition, one per line.
      if (ViolationNext && ++ViolationLine == 2 && H.Threat.empty()) H.Threat = std::string(TrimView(Line));
      continue;
    }
    ViolationNext = false;
    const std::size_t C = Line.find(':');
    if (C == std::string_view::npos) continue;
    const std::string_view Name = TrimView(Line.substr(0, C));
    const std::string_view Value = TrimView(Line.substr(C + 1));
    if (IEquals(Name, "X-Infection-Found")) {
      const std::size_t T = Value.find("Threat=");
      if (T != std::string_view::npos) {
        std::string_view V = Value.substr(T + 7);
        const std::size_t Semi = V.find(';');
        H.Threat = std::string(TrimView(V.substr(0, Semi)));
      }
    } else if (IEquals(Name, "X-Violations-Found")) {
      ViolationNext = true;
      ViolationLine = 0;
    }
  }
  return 1;
}

}  // namespace IcapReply
