/*
 * Reads and edits header lines directly in the raw text of a SIP message. A lookup searches a
 * lower-case copy of the text for a line feed followed by the lower-case name, then uses the
 * position found on the original text. Removing the first element of a list reads the elements,
 * deletes the lines and adds the rest back, and replacing is a removal followed by an add. There
 * is no shared state; the caller's string is changed in place.
 */
#include "voip/SIPUnit.h"

#include <array>
#include <utility>

#include "platform/rtl/SysUtils.h"

namespace SIPUnit {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> CompactForms{{
    {"Contact: ", "m: "},
    {"Content-Encoding: ", "e: "},
    {"Call-ID: ", "i: "},
    {"Content-Length: ", "l: "},
    {"Content-Type: ", "c: "},
    {"From: ", "f: "},
    {"To: ", "t: "},
    {"Subject: ", "s: "},
    {"Via: ", "v: "},
    {"Supported: ", "k: "},
}};

/// The search key of a header name: a line feed and the trimmed name in
/// lower case.
std::string SearchKey(std::string_view Item) { return "\n" + rtl::LowerCase(rtl::Trim(Item)); }

/// Position of the first character of the name of the next line of Item at
/// or after From (npos when none).
std::size_t FindLine(std::string_view Lower, std::string_view Key, std::size_t From) {
  const std::size_t At = Lower.find(Key, From);
  return At == std::string_view::npos ? At : At + 1;
}

/// Values of every line of Item, each followed by CR LF (a line without a
/// line feed after it ends the scan).
std::string AllValues(std::string_view Data, std::string_view Item) {
  // Positions found in this copy are applied to Data, so the code relies on the lower-case text
  // having the same length, byte for byte.
  const std::string Lower = rtl::LowerCase(Data);
  const std::string Key = SearchKey(Item);
  std::string Result;
  std::size_t From = 0;
  for (;;) {
    const std::size_t Name = FindLine(Lower, Key, From);
    if (Name == std::string::npos) break;
    // Key counts the line feed that FindLine has already stepped over, hence the minus 1: for
    // "\nvia:" (5 characters) the value starts 4 characters after the name.
    const std::size_t ValueAt = Name + Key.size() - 1;
    const std::size_t LF = Data.find('\n', ValueAt);
    if (LF == std::string_view::npos) break;
    Result += rtl::Trim(Data.substr(ValueAt, LF + 1 - ValueAt));
    Result += "\r\n";
    // The scan resumes on the line feed itself, because the key of the next line has to begin with
    // it.
    From = LF;
  }
  return Result;
}

bool RemoveLines(std::string& Data, std::string_view Item, bool First) {
  const std::string Key = SearchKey(Item);
  bool Removed = false;
  for (;;) {
    // Built anew on each pass, since the erase below shifts the positions behind it.
    const std::string Lower = rtl::LowerCase(Data);
    const std::size_t Name = FindLine(Lower, Key, 0);
    if (Name == std::string::npos) break;
    const std::size_t LF = Data.find('\n', Name + Key.size() - 1);
    if (LF == std::string::npos) break;
    Data.erase(Name, LF + 1 - Name);
    Removed = true;
    if (First) break;
  }
  return Removed;
}

}  // namespace

bool SIPGetCompressedHeader(std::string_view Item, std::string& CItem) {
  if (Item.size() <= 3) return false;
  for (const auto& [Long, Compact] : CompactForms) {
    if (Item == Long) {
      CItem = Compact;
      return true;
    }
  }
  return false;
}

bool SIPGetHeaders(std::string_view Data, std::string_view Item, std::vector<std::string>& Values) {
  Values.clear();
  const std::string All = AllValues(Data, Item);
  std::string Element;
  bool Quoted = false;
  auto Flush = [&] {
    std::string T = rtl::Trim(Element);
    if (!T.empty()) Values.push_back(std::move(T));
    Element.clear();
  };
  for (const char c : All) {
    if (c == '"') Quoted = !Quoted;
    // A comma splits only outside quotes, a line end splits regardless: "A, B" <sip:a>, <sip:b>
    // gives two elements.
    if ((c == ',' && !Quoted) || c == '\r' || c == '\n') {
      Flush();
      continue;
    }
    Element += c;
  }
  Flush();
  return !Values.empty();
}

bool SIPAddHeader(std::string& Data, std::string_view Item, std::string_view Value, bool First) {
  const std::string Line = std::string(Item) + rtl::Trim(Value) + "\r\n";
  if (First) {
    const std::string Lower = rtl::LowerCase(Data);
    std::size_t At = FindLine(Lower, SearchKey(Item), 0);
    if (At == std::string::npos) {
      // With no such header yet, the line goes after the start line, which must stay first.
      const std::size_t LF = Data.find('\n');
      At = LF == std::string::npos ? 0 : LF + 1;
    }
    Data.insert(At, Line);
  } else {
    // End + 2 lies between the two line ends, so the last header keeps its own and the second
    // still forms the empty line.
    const std::size_t End = Data.find("\r\n\r\n");
    if (End == std::string::npos)
      Data += Line;
    else
      Data.insert(End + 2, Line);
  }
  return true;
}

bool SIPRemoveHeader(std::string& Data, std::string_view Item, bool First, bool MultiItem) {
  bool Removed = false;
  if (First && MultiItem) {
    std::vector<std::string> Elements;
    if (SIPGetHeaders(Data, Item, Elements)) {
      Removed = RemoveLines(Data, Item, false);
      for (std::size_t I = 1; I < Elements.size(); ++I) SIPAddHeader(Data, Item, Elements[I], false);
    }
  } else {
    Removed = RemoveLines(Data, Item, First);
  }
  // Compact names have three characters and are refused by SIPGetCompressedHeader, so this repeats
  // at most once.
  if (std::string Compact; !Removed && SIPGetCompressedHeader(Item, Compact))
    return SIPRemoveHeader(Data, Compact, First, MultiItem);
  return Removed;
}

bool SIPReplaceHeader(std::string& Data, std::string_view Item, std::string_view Value, bool First, bool MultiItem) {
  const bool Removed = SIPRemoveHeader(Data, Item, First, MultiItem);
  if (Value.empty()) return Removed;
  return SIPAddHeader(Data, Item, Value, First);
}

}  // namespace SIPUnit
