// Fuzzes the catalog definition reader: every "CATALOG" element of the
// input is read into a catalog item through the flat XML scanner.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "smtp/CatalogUnit.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 64 * 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  XMLUnit::TXMLType XML;
  XMLUnit::XMLSetSource(XML, std::string(reinterpret_cast<const char*>(Data), Size));
  std::string Element;
  int Count = 0;
  for (bool More = XMLUnit::XMLGetFirstItem(XML, "CATALOG", Element, false, XMLUnit::xetNone); More && Count < 10000;
       More = XMLUnit::XMLGetNextItem(XML, Element, false, XMLUnit::xetNone), ++Count) {
    XMLUnit::TXMLType One;
    XMLUnit::XMLSetSource(One, Element);
    CatalogUnit::TCatalogItem Item;
    CatalogUnit::ConvertXMLToCatalog(One, Item);
    if (Item.Name.size() > 255 || Item.Pass.size() > 255 || Item.Path.size() > 255 || Item.PackageName.size() > 255)
      std::abort();
    if (Item.Items.size() > Element.size()) std::abort();
  }
  return 0;
}
