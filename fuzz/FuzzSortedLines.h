#pragma once
// The lines of a versit text with its folds joined, for harnesses that
// compare two texts the store wrote: FuzzLines in their order, and
// FuzzSortedLines as a sorted list without the lines that start with one of
// Left (the store's own, such as its time stamps) and, with OnlyOnce,
// without the lines of a property name (its group and parameters left out)
// that the text holds more than once. The order of a block's properties means
// nothing, and a kept line may be written unfolded where the same line from
// a field is folded.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzUnfolded.h"

inline std::string_view FuzzPropertyName(std::string_view Line) {
  return Line.substr(0, Line.find_first_of(";:"));
}

/// The property name without its group (ITEM1.TEL: TEL).
inline std::string_view FuzzBareName(std::string_view Line) {
  const std::string_view Name = FuzzPropertyName(Line);
  const std::size_t Dot = Name.find('.');
  return Dot == std::string_view::npos ? Name : Name.substr(Dot + 1);
}

/// The lines of a versit text in their order, folds joined.
inline std::vector<std::string> FuzzLines(std::string_view Text) {
  const std::string Unfolded = FuzzUnfolded(Text);
  const std::string_view U(Unfolded);
  std::vector<std::string> Lines;
  for (std::size_t From = 0; From < U.size();) {
    std::size_t To = U.find("\r\n", From);
    if (To == std::string_view::npos) To = U.size();
    Lines.emplace_back(U.substr(From, To - From));
    From = To + 2;
  }
  return Lines;
}

inline std::vector<std::string> FuzzSortedLines(std::string_view Text, std::initializer_list<std::string_view> Left,
                                                bool OnlyOnce = false) {
  std::vector<std::string> Lines = FuzzLines(Text);
  std::erase_if(Lines, [&](const std::string& Line) {
    for (std::string_view Name : Left)
      if (Line.starts_with(Name)) return true;
    return false;
  });
  if (OnlyOnce) {
    std::vector<std::string> Names;
    for (const std::string& L : Lines) Names.emplace_back(FuzzBareName(L));
    std::sort(Names.begin(), Names.end());
    std::erase_if(Lines, [&](const std::string& L) {
      const auto [From, To] = std::equal_range(Names.begin(), Names.end(), std::string(FuzzBareName(L)));
      return To - From > 1;
    });
  }
  std::sort(Lines.begin(), Lines.end());
  return Lines;
}
