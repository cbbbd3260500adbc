#pragma once
// The readings of a second implementation (Python's email, python-ldap's
// ldif), made once by a script beside the fixtures and committed as text:
// lines of tab-separated fields, byte strings written in hex.

#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/Files.h"

namespace testsupport {

/// The bytes written as hex digits (two per byte).
inline std::string FromHex(std::string_view Hex) {
  std::string Out;
  for (std::size_t i = 0; i + 1 < Hex.size(); i += 2)
    Out += static_cast<char>(std::stoi(std::string(Hex.substr(i, 2)), nullptr, 16));
  return Out;
}

/// The bytes of the file at Path with every Placeholder replaced by Value
/// (a fixture that names a folder of the checkout it is read from).
inline std::string ReadWithPlaceholder(const std::string& Path, std::string_view Placeholder,
                                       std::string_view Value) {
  std::string S = ReadFileBytes(Path);
  for (std::size_t At = S.find(Placeholder); At != std::string::npos; At = S.find(Placeholder, At + Value.size()))
    S.replace(At, Placeholder.size(), Value);
  return S;
}

/// The lines of the file at Path, each split at its tabs.
inline std::vector<std::vector<std::string>> ReadTabbedLines(const std::string& Path) {
  std::vector<std::vector<std::string>> Lines;
  std::istringstream In(ReadFileBytes(Path));
  std::string Line;
  while (std::getline(In, Line)) {
    std::vector<std::string> F;
    std::size_t Pos = 0;
    for (std::size_t Tab; (Tab = Line.find('\t', Pos)) != std::string::npos; Pos = Tab + 1)
      F.push_back(Line.substr(Pos, Tab - Pos));
    F.push_back(Line.substr(Pos));
    Lines.push_back(std::move(F));
  }
  return Lines;
}

/// LDIF records as "type<TAB>value" lines, one per value.
using TLDIFReading = std::vector<std::vector<std::string>>;

/// The records of an .expected file of python-ldap's readings: a line
/// "record", then "attr<TAB>type<TAB>hex value" lines.
inline TLDIFReading ReadLDIFReading(const std::string& Path) {
  TLDIFReading R;
  for (const auto& F : ReadTabbedLines(Path)) {
    if (F.size() == 1 && F[0] == "record") R.emplace_back();
    if (F.size() == 3 && F[0] == "attr" && !R.empty()) R.back().push_back(F[1] + "\t" + FromHex(F[2]));
  }
  return R;
}

/// Each record's values grouped by type, the types in the order of their
/// first value: the grouping of python-ldap's entry dictionaries.
inline TLDIFReading GroupLikePythonLdap(TLDIFReading R) {
  for (auto& Lines : R) {
    std::vector<std::string> Order;
    std::map<std::string, std::vector<std::string>> Values;
    for (const std::string& L : Lines) {
      const std::string N = L.substr(0, L.find('\t'));
      if (!Values.count(N)) Order.push_back(N);
      Values[N].push_back(L);
    }
    Lines.clear();
    for (const std::string& N : Order) Lines.insert(Lines.end(), Values[N].begin(), Values[N].end());
  }
  return R;
}

}  // namespace testsupport
