#pragma once
// Small text helpers shared by the list server's request and report
// sources (defined in SMTPUnitListServer.cpp).

#include <string>
#include <string_view>
#include <vector>

namespace SMTPUnit::ListServerText {

/// ASCII lower case.
std::string Lower(std::string_view S);
/// The bare address of a text (the part in angle brackets when present).
std::string Bare(std::string_view S);
/// The domain of an address (the primary domain when it has none).
std::string DomainOf(std::string_view Address);
/// The lines of a text as ReadLn gives them: split at LF, a CR before it
/// dropped; no line after a final LF.
std::vector<std::string> FileLines(std::string_view Text);

}  // namespace SMTPUnit::ListServerText
