#pragma once
// The text of an LDIF input with its folds joined as the LDIF reader joins
// them, for harnesses that look for a mark (such as ":<") which a fold may
// split: a line end (LF, or CR LF) followed by a blank or a TAB goes with
// that blank. The harness joins them itself, so that its check does not
// take its answer from the reader under test.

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
