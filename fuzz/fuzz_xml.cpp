// The XML tree parser and writer, the tree's copy, path and sanitising
// routines, and the flat scanner, on arbitrary text. The formatted text stays
// within a fixed multiple of the plain one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Components/Lib/XMLUnit.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
/// Bytes the formatted form may add per element: two lines' indentation at
/// the deepest indented level, and their CR LF.
constexpr size_t kFormatBytesPerElement = 2 * (2 * XMLUnit::XMLMaxIndentLevel + 2) + 8;

size_t CountElements(const XMLUnit::TXMLObject& Root) {
  size_t N = 0;
  std::vector<const XMLUnit::TXMLObject*> Work{&Root};
  while (!Work.empty()) {
    const XMLUnit::TXMLObject* X = Work.back();
    Work.pop_back();
    ++N;
    for (const auto& C : X->Children) Work.push_back(C.get());
  }
  return N;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > kMaxInput) return 0;
  const bool Declarations = Data[0] & 1;
  const std::string_view Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);

  XMLUnit::TXMLObject Doc;
  Doc.ParseXML(Text, Declarations);
  const std::string Plain = Doc.XML();
  const std::string Formatted = Doc.XML(true, true);
  if (Formatted.size() > Plain.size() + 64 + CountElements(Doc) * kFormatBytesPerElement) std::abort();

  XMLUnit::TXMLObject Again;
  Again.ParseXML(Plain, Declarations);
  (void)Again.XML();

  XMLUnit::TXMLObject Copy(Doc);
  if (Copy.XML() != Plain) std::abort();
  Copy.Sanitize(false);
  Copy.Sanitize(true);
  if (!Copy.Sanitize(false)) std::abort();  // a fixed tree is valid

  // A path taken from the text, read and then created.
  const std::string Path(Text.substr(0, std::min<size_t>(Text.size(), 512)));
  XMLUnit::TXMLObject* Node = nullptr;
  (void)Doc.XPath(Path, XMLUnit::xetXML, &Node, false);
  Doc.SetXPath(Path, "v");
  (void)Doc.XML(true);

  XMLUnit::TXMLType Scan;
  XMLUnit::XMLSetSource(Scan, Text);
  std::string Value;
  for (int I = 0; I < 64 && XMLUnit::XMLGetNextTag(Scan, Value); ++I) {
  }
  XMLUnit::XMLGetFirstItem(Scan, "a", Value, true);
  XMLUnit::TXMLAttributes Attrs;
  XMLUnit::XMLGetTagAttributes(Text, Attrs);
  (void)XMLUnit::GetTagChilds(Text, "a", false, XMLUnit::xetXML, true);
  (void)XMLUnit::DecodeHTMLEntities(Text);
  (void)XMLUnit::RemoveXMLTags(Text, true, true, true);
  if (XMLUnit::DecodeXMLString(XMLUnit::EncodeXMLString(Plain)).size() > Plain.size()) std::abort();
  return 0;
}
