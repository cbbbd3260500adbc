#pragma once
// The lines of a text whose lines end with CR LF (a last line without one
// counts too).

#include <string>
#include <vector>

namespace testsupport {

inline std::vector<std::string> CRLFLines(const std::string& Text) {
  std::vector<std::string> R;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find("\r\n", Start);
    if (End == std::string::npos) End = Text.size();
    R.push_back(Text.substr(Start, End - Start));
    Start = End + 2;
  }
  return R;
}

/// How many lines of Text (lines ending with CR LF) are Line.
inline std::size_t CountCRLFLine(const std::string& Text, const std::string& Line) {
  std::size_t N = 0;
  for (const std::string& L : CRLFLines(Text)) N += L == Line;
  return N;
}

/// The lines of Text (lines ending with CR LF) that begin with Prefix, in
/// their order (the lines of a property without parameters: "NOTE:").
inline std::vector<std::string> CRLFLinesStartingWith(const std::string& Text, const std::string& Prefix) {
  std::vector<std::string> R;
  for (std::string& L : CRLFLines(Text))
    if (L.rfind(Prefix, 0) == 0) R.push_back(std::move(L));
  return R;
}

}  // namespace testsupport
