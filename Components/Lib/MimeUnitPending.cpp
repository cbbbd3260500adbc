// Stand-ins for MIME text routines not built yet: the least behaviour the
// callers rely on.

#include "Components/Lib/MimeUnit.h"

#include <utility>

#include "platform/rtl/SysUtils.h"

namespace MimeUnit {

// Turns HTML into plain text in one left-to-right pass: tags are dropped, some leaving a line
// break, six entities are decoded, and the source's own CR and LF vanish. The second argument is
// not used, so other bytes pass through unconverted.
std::string ConvertHTMLToText(std::string_view HTML, std::string_view) {
  std::string Out;
  size_t I = 0;
  while (I < HTML.size()) {
    const char C = HTML[I];
    if (C == '<') {
      const size_t End = HTML.find('>', I);
      // An unclosed '<' ends the scan: the text before it is kept, the rest left out.
      if (End == std::string_view::npos) break;
      std::string Tag = rtl::LowerCase(HTML.substr(I + 1, End - I - 1));
      const bool Closing = !Tag.empty() && Tag[0] == '/';
      std::string Name = Closing ? Tag.substr(1) : Tag;
      // Cuts attributes and a trailing slash, so "br /" and "br/" both become "br".
      if (const size_t Sp = Name.find_first_of(" \t\r\n/"); Sp != std::string::npos) Name.erase(Sp);
      if ((!Closing && Name == "br") || (Closing && (Name == "p" || Name == "tr" || Name == "div"))) Out += "\r\n";
      I = End + 1;
      continue;
    }
    if (C == '&') {
      static constexpr std::pair<std::string_view, char> Entities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&nbsp;", ' '}};
      bool Done = false;
      for (const auto& [Entity, Ch] : Entities) {
        if (HTML.compare(I, Entity.size(), Entity) == 0) {
          Out += Ch;
          I += Entity.size();
          Done = true;
          break;
        }
      }
      if (Done) continue;
    }
    if (C != '\r' && C != '\n') Out += C;
    ++I;
  }
  return rtl::Trim(Out);
}

}  // namespace MimeUnit
