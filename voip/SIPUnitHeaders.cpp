/*
 * Finds, adds, removes and rewrites header lines and their parameters directly in raw SIP text.
 * Lookups go through FindLine, which compares names in place after each line feed, so the start
 * line cannot match. ScanValues collects the values and SplitElements cuts them at commas;
 * removing and replacing are built from these and SIPAddHeader. Reading and removing fall back to
 * the compact name when the long one yields nothing. There is no shared state, and positions are
 * searched again after each edit because the text has moved.
 */
#include "voip/SIPUnitHeaders.h"

#include <array>
#include <cstring>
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

// Only ASCII letters change, independent of the locale; other bytes compare exactly.
char Lower(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; }

bool EqualNoCase(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I)
    if (Lower(A[I]) != Lower(B[I])) return false;
  return true;
}

/// The trimmed header name with its colon ("Via: " -> "Via:").
std::string_view NameOf(std::string_view Item) {
  while (!Item.empty() && static_cast<unsigned char>(Item.front()) <= 32) Item.remove_prefix(1);
  while (!Item.empty() && static_cast<unsigned char>(Item.back()) <= 32) Item.remove_suffix(1);
  return Item;
}

/// Position of the first character of the next line whose name is Name
/// (case ignored), looking at line feeds at or after From; npos when none.
std::size_t FindLine(std::string_view Data, std::string_view Name, std::size_t From) {
  // An empty name would match after every line feed, and RemoveLines would then delete all lines
  // but the first.
  if (Name.empty()) return std::string_view::npos;
  while (From < Data.size()) {
    const void* Hit = std::memchr(Data.data() + From, '\n', Data.size() - From);
    if (!Hit) break;
    const std::size_t LF = static_cast<std::size_t>(static_cast<const char*>(Hit) - Data.data());
    // Near the end substr returns fewer characters than Name has, and the length test in
    // EqualNoCase rejects them. A line feed as the last byte is fine too, since substr accepts a
    // start equal to the size.
    if (EqualNoCase(Data.substr(LF + 1, Name.size()), Name)) return LF + 1;
    From = LF + 1;
  }
  return std::string_view::npos;
}

/// Values of the lines of Name: the first only (First), else every one
/// followed by CR LF. A found line without a line feed ends the scan.
std::string ScanValues(std::string_view Data, std::string_view Name, bool First) {
  std::string Result;
  std::size_t From = 0;
  for (;;) {
    const std::size_t At = FindLine(Data, Name, From);
    if (At == std::string_view::npos) break;
    // The value begins right after the colon and is trimmed later, so "Via:x" and "Via: x" read
    // the same.
    const std::size_t ValueAt = At + Name.size();
    const std::size_t LF = Data.find('\n', ValueAt);
    if (LF == std::string_view::npos) break;
    Result += rtl::Trim(Data.substr(ValueAt, LF + 1 - ValueAt));
    // Leaving before the line end is added gives the caller the bare value.
    if (First) break;
    Result += "\r\n";
    // Resumes on the line feed, not behind it, because FindLine needs it in front of the next
    // name.
    From = LF;
  }
  return Result;
}

bool RemoveLines(std::string& Data, std::string_view Name, bool First) {
  bool Removed = false;
  for (;;) {
    const std::size_t At = FindLine(Data, Name, 0);
    if (At == std::string::npos) break;
    const std::size_t LF = Data.find('\n', At + Name.size());
    // An unfinished last line stays in place; without this break the loop would find it again
    // forever.
    if (LF == std::string::npos) break;
    // The line feed before the name is kept, so the following line moves up and is still found at
    // a line start.
    Data.erase(At, LF + 1 - At);
    Removed = true;
    if (First) break;
  }
  return Removed;
}

void SplitElements(std::string_view All, std::vector<std::string>& Values) {
  std::string Element;
  bool Quoted = false;
  auto Flush = [&] {
    std::string T = rtl::Trim(Element);
    if (!T.empty()) Values.push_back(std::move(T));
    Element.clear();
  };
  for (const char C : All) {
    if (C == '"') Quoted = !Quoted;
    // Line ends split even inside quotes, commas only outside: "Doe, J" <sip:a>, <sip:b> gives two
    // elements, the first with its comma.
    if ((C == ',' && !Quoted) || C == '\r' || C == '\n') {
      Flush();
      continue;
    }
    Element += C;
  }
  Flush();
}

}  // namespace

bool SIPGetCompressedHeader(std::string_view Item, std::string& CItem) {
  // The compact names, such as "m: ", have exactly three characters. Refusing them here ends the
  // recursion of the callers that retry with CItem.
  if (Item.size() <= 3) return false;
  for (const auto& [Long, Compact] : CompactForms) {
    if (Item == Long) {
      CItem = Compact;
      return true;
    }
  }
  return false;
}

std::string SIPGetHeader(std::string_view Data, std::string_view Item, bool First, bool MultiItem) {
  std::string Result;
  if (First && MultiItem) {
    std::vector<std::string> Values;
    // All lines are read although one element is wanted, because empty elements are dropped: the
    // first real one may stand on a later line.
    SplitElements(ScanValues(Data, NameOf(Item), false), Values);
    if (!Values.empty()) Result = std::move(Values.front());
  } else {
    Result = ScanValues(Data, NameOf(Item), First);
  }
  // The test is on the value, not on the line, so a long-form header with an empty value also
  // leads to the compact lookup.
  if (std::string Compact; Result.empty() && SIPGetCompressedHeader(Item, Compact))
    return SIPGetHeader(Data, Compact, First, MultiItem);
  return Result;
}

// Looks under the given name only. A caller that also wants the compact form has to ask for it, as
// SIPRemoveHeader does by calling itself again.
bool SIPGetHeaders(std::string_view Data, std::string_view Item, std::vector<std::string>& Values) {
  Values.clear();
  SplitElements(ScanValues(Data, NameOf(Item), false), Values);
  return !Values.empty();
}

bool SIPAddHeader(std::string& Data, std::string_view Item, std::string_view Value, bool First) {
  const std::string Line = std::string(Item) + rtl::Trim(Value) + "\r\n";
  if (First) {
    // Inserting in front of the first line of that name makes the new value the topmost one.
    std::size_t At = FindLine(Data, NameOf(Item), 0);
    if (At == std::string::npos) {
      const std::size_t LF = Data.find('\n');
      At = LF == std::string::npos ? 0 : LF + 1;
    }
    Data.insert(At, Line);
  } else {
    // End is where the last header's line end starts; End + 2 puts the new line behind it and
    // leaves the second CR LF as the empty line before the body.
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
      Removed = RemoveLines(Data, NameOf(Item), false);
      // Starts at 1 to drop the first element. "Via: a, b" and "Via: c" become "Via: b" and "Via:
      // c"; each is added at the end of the block, which keeps their order.
      for (std::size_t I = 1; I < Elements.size(); ++I) SIPAddHeader(Data, Item, Elements[I], false);
    }
  } else {
    Removed = RemoveLines(Data, NameOf(Item), First);
  }
  if (std::string Compact; !Removed && SIPGetCompressedHeader(Item, Compact))
    return SIPRemoveHeader(Data, Compact, First, MultiItem);
  return Removed;
}

bool SIPReplaceHeader(std::string& Data, std::string_view Item, std::string_view Value, bool First, bool MultiItem) {
  const bool Removed = SIPRemoveHeader(Data, Item, First, MultiItem);
  // An empty Value makes this a plain removal, so no header with an empty value is written.
  if (Value.empty()) return Removed;
  return SIPAddHeader(Data, Item, Value, First);
}

void SIPReplaceHeaderWithAttributes(std::string& Data, std::string_view Item, std::string_view Value, bool KeepName) {
  // This lookup also finds the compact form; the replacement below then removes that line and
  // writes the name given in Item. With KeepName, Bob <sip:b@x>;tag=1 and the Value <sip:c@y>
  // become Bob <sip:c@y>;tag=1.
  const std::string S = SIPGetHeader(Data, Item, true, false);
  std::string Name;
  const std::size_t Open = S.find('<');
  if (KeepName && Open != std::string::npos) Name = S.substr(0, Open);
  std::string Params;
  const std::size_t Close = S.find('>');
  // Searching from ">" passes over URI parameters inside the brackets, such as ;transport=tcp,
  // which belong to the old address.
  const std::size_t Semi = S.find(';', Close == std::string::npos ? 0 : Close);
  if (Semi != std::string::npos) Params = S.substr(Semi);
  SIPReplaceHeader(Data, Item, Name + std::string(Value) + Params, false, false);
}

std::string SIPGetHeaderItem(std::string_view Header, std::string_view Item, char Separator) {
  if (Item.empty()) return {};
  if (Header.size() > kMaxHeaderItemScan) Header = Header.substr(0, kMaxHeaderItemScan);
  for (std::size_t At = 0; At + Item.size() <= Header.size(); ++At) {
    if (!EqualNoCase(Header.substr(At, Item.size()), Item)) continue;
    // The name must stand alone: "tag" is not taken from "x-tag=1", because "-" is not among the
    // characters allowed before it.
    if (At > 0 && std::string_view("\n ,:;").find(Header[At - 1]) == std::string_view::npos) continue;
    std::size_t I = At + Item.size();
    if (I < Header.size() && Header[I] == ' ') ++I;
    // The same word without "=" is not a parameter, so the search goes on behind it.
    if (I >= Header.size() || Header[I] != '=') continue;
    ++I;
    while (I < Header.size() && Header[I] == ' ') ++I;
    if (I < Header.size() && Header[I] == '"') {
      std::size_t J = I + 1;
      while (J < Header.size() && Header[J] != '"') J += Header[J] == '\\' ? 2 : 1;
      // A backslash as the last byte can carry J past the end, hence the min. Backslashes stay in
      // the result; only the enclosing quotes are dropped.
      return std::string(Header.substr(I + 1, std::min(J, Header.size()) - I - 1));
    }
    // For "<sip:a>;tag=77;x=1" and ";" the value runs up to the second semicolon, giving "77";
    // without a further separator it runs to the end.
    const std::size_t End = Header.find(Separator, I);
    return rtl::Trim(Header.substr(I, End == std::string_view::npos ? std::string_view::npos : End - I));
  }
  return {};
}

void SIPRemoveHeaderItem(std::string& Header, std::string_view Item, char Separator) {
  // The separator is part of the key, so an item at the very start of Header, with none in front,
  // is not removed.
  const std::string Key = std::string(1, Separator) + std::string(Item) + "=";
  const std::size_t At = Header.find(Key);
  if (At == std::string::npos) return;
  // At + 1 skips the item's own separator. The next one is kept for the item behind it:
  // ";tag=1;x=2" without tag becomes ";x=2".
  const std::size_t End = Header.find(Separator, At + 1);
  Header.erase(At, End == std::string::npos ? std::string::npos : End - At);
}

bool SIPSetResponse(std::string& Data, std::string_view Response) {
  const std::size_t LF = Data.find('\n');
  if (LF != std::string::npos) Data.erase(0, LF + 1);
  // The erase took the old line end along, so a new CR LF is written to keep the first header on
  // its own line.
  Data.insert(0, rtl::Trim(Response) + "\r\n");
  return true;
}

}  // namespace SIPUnit
