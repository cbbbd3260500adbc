#pragma once
// Internals shared by the sources of the folder store (GWFolders*.cpp).

#include <string>
#include <string_view>
#include <vector>

#include "core/CommandUnit.h"

namespace GWFolders::detail {

/// S escaped as the body of a string literal of the groupware dialect.
std::string Esc(std::string_view S);

using CommandUnit::TDBLockGuard;

/// A result table read into its lower-cased field names and its value
/// lines (line ends removed, empty lines dropped).
struct TTable {
  std::string Header;              ///< the header line as read (no line end)
  std::vector<std::string> Names;  ///< lower-cased field names in order
  std::vector<std::string> Lines;  ///< value lines
  /// Position of the field (lower-cased name); -1 when absent.
  int Index(std::string_view Name) const;
  /// The URL-decoded item at position I of line L; empty when absent.
  std::string Value(size_t L, int I) const;
};
/// Splits a result text; false when it is empty (a failure).
bool ReadTable(std::string_view Result, TTable& Table);
/// The raw (still encoded) "&"-separated item I of Line; empty when absent.
std::string RawItem(std::string_view Line, size_t I);

/// Whether Entry (a rights row's grantee) names the session's own address:
/// its login address or its true address, compared without case.
bool IsOwnAddress(std::string_view Entry, std::string_view LoginEmail, std::string_view TrueEmail);

}  // namespace GWFolders::detail
