#pragma once
// The lines of a log text whose lines end with CR LF (a last line without
// one counts too).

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

}  // namespace testsupport
