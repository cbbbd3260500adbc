#pragma once
// IMUnitXML: well-formed XML read with libexpat into the system's element
// tree, for the IM files and payloads (rooms, rosters, privacy lists,
// pending stanzas). Unlike the tolerant tree parser of XMLUnit it rejects
// what is not well-formed, and it never fetches or expands external
// entities.
//
// The tree holds values in its usual escaped form: `Attribute()` and
// `Value()` give the text back. Character data between child elements
// becomes text nodes; whitespace-only text is dropped.

#include <cstddef>
#include <string>
#include <string_view>

namespace XMLUnit {
class TXMLObject;
}

namespace IMUnit {

/// Largest document read, in bytes.
inline constexpr std::size_t IMXMLMaxBytes = 16 * 1024 * 1024;
/// Deepest element nesting accepted (the root element is depth 1).
inline constexpr int IMXMLMaxDepth = 64;
/// Most elements and text nodes in one document.
inline constexpr std::size_t IMXMLMaxNodes = 1000000;

/// Parses Text (UTF-8, or the encoding its declaration names as libexpat
/// knows it) and appends its root element to Root's children. True when the
/// document is well-formed and within the limits; false otherwise (Root then
/// holds nothing new; *Error, when given, says why and where).
bool ParseXMLText(std::string_view Text, XMLUnit::TXMLObject& Root, std::string* Error = nullptr);
/// Text fit to be written into an XML file of the IM code: well-formed
/// UTF-8 stays (code points XML cannot carry, U+FFFE and U+FFFF, become
/// U+FFFD); other text is read in the system code page and converted.
std::string XMLSafeText(std::string_view Text);
/// Reads the file and parses it; false for a missing or empty file and as
/// `ParseXMLText`.
bool LoadXMLFile(std::string_view FileName, XMLUnit::TXMLObject& Root, std::string* Error = nullptr);

}  // namespace IMUnit
