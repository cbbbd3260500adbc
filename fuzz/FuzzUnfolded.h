#pragma once
// The text of an LDIF or versit input with its folds joined as the readers
// join them, for harnesses that look for a mark (such as ":<") which a fold
// may split: a line end (LF, or CR LF) followed by a blank or a TAB goes
// with that blank. The harness joins them itself, so that its check does
// not take its answer from the reader under test. And the rule lines such
// a harness leaves out of its comparison.

#include <cstddef>
#include <string>
#include <string_view>

inline std::string FuzzUnfolded(std::string_view Text) {
  std::string R;
  for (std::size_t I = 0; I < Text.size(); ++I) {
    const std::size_t End = Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n' ? I + 1 : I;
    if (Text[End] == '\n' && End + 1 < Text.size() && (Text[End + 1] == ' ' || Text[End + 1] == '\t')) {
      I = End + 1;
      continue;
    }
    R += Text[I];
  }
  return R;
}

/// Whether a rule line (RRULE) of versit Text holds a backslash. A rule is
/// written as it stands and read as versit text, where a backslash escapes:
/// no rule a writer makes holds one, so a harness leaves such a text out of
/// its copy-to-copy comparison.
inline bool FuzzRuleWithBackslash(std::string_view Text) {
  for (std::size_t At = Text.find("RRULE:"); At != std::string_view::npos; At = Text.find("RRULE:", At + 1)) {
    const std::string_view Line = Text.substr(At, Text.find('\n', At) - At);
    if (Line.find('\\') != std::string_view::npos) return true;
  }
  return false;
}
