/*
 * Reads, edits and writes XML in two ways: a flat scanner that searches a text by position, and a
 * tree of TXMLObject nodes that own their children. The scanner functions share a TXMLType, whose
 * Pos moves forward with each hit. ParseXML builds the tree and WriteXML turns it back into text;
 * in between, SetValue and AddAttribute encode what they store, and Value and Attribute decode it,
 * according to the mode passed. Text mixed with child elements sits in child nodes with an empty
 * tag name. Whole-tree walks keep their own work lists, so depth does not use up the call stack.
 */
#include "Components/Lib/XMLUnit.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/iconvunit.h"
#include "platform/rtl/FileSystem.h"
#include "platform/rtl/SysUtils.h"

namespace XMLUnit {

namespace {

constexpr auto npos = std::string_view::npos;

// ASCII only: ParseXML ends a tag name at the first byte that fails this test.
bool IsNameChar(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' ||
         C == '.' || C == ':' || C == '_';
}

bool IsASCII(std::string_view S) {
  return std::all_of(S.begin(), S.end(), [](char C) { return static_cast<unsigned char>(C) < 128; });
}

bool IsXMLWhite(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

/// UTF-8 form of a code point (the caller checks the range).
void AppendUTF8(AnsiString& Out, uint32_t Code) {
  if (Code < 0x80) {
    Out += static_cast<char>(Code);
  } else if (Code < 0x800) {
    // U+00E9 becomes 0xC3 0xA9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    Out += static_cast<char>(0xC0 | (Code >> 6));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else if (Code < 0x10000) {
    Out += static_cast<char>(0xE0 | (Code >> 12));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (Code >> 18));
    Out += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (Code & 0x3F));
  }
}

/// The HTML 4 Latin-1 entity names of U+00A1 to U+00FF, in code order.
constexpr std::array<std::string_view, 95> kLatin1Entities = {
    "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",
    "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",
    "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",
    "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",
    "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute",
    "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
    "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave",
    "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",    "ntilde",
    "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave", "uacute",
    "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};

/// The text of the entity Name (between "&" and ";"); false when unknown.
bool LookupEntity(std::string_view Name, AnsiString& Text) {
  Text.clear();
  // Name must not be empty; DecodeHTMLEntities passes 1 to 7 characters, so a number has at most
  // six digits after the "#".
  if (Name[0] == '#') {
    std::string_view Digits = Name.substr(1);
    if (Digits.empty()) return false;
    uint32_t Code = 0;
    for (char C : Digits) {
      if (C < '0' || C > '9') return false;  // not a decimal number: value 0
      Code = Code * 10 + static_cast<uint32_t>(C - '0');  // at most 6 digits, no overflow
    }
    // Zero, surrogates and values above the Unicode range are refused, and the caller then leaves
    // the reference in the text as it was written.
    if (Code == 0 || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return false;
    AppendUTF8(Text, Code);
    return true;
  }
  static constexpr std::pair<std::string_view, char> kBasic[] = {
      {"amp", '&'}, {"quot", '"'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}, {"nbsp", ' '}};
  // These names match in any case, but the Latin-1 names below must match exactly, since "Agrave"
  // and "agrave" are different letters.
  for (const auto& [Entity, Ch] : kBasic)
    if (rtl::SameText(Name, Entity)) {
      Text = Ch;
      return true;
    }
  for (size_t I = 0; I < kLatin1Entities.size(); ++I)
    if (kLatin1Entities[I] == Name) {
      // "eacute" stands at index 72, and 0xA1 + 72 is 0xE9, its code point. The order of the table
      // must therefore not change.
      AppendUTF8(Text, 0xA1 + static_cast<uint32_t>(I));
      return true;
    }
  return false;
}

/// Moves a node's pending text into a new text child.
void MoveTextToChild(TXMLObject& Node) {
  // A child without a tag name stands for text. It keeps the order of mixed content: text,
  // element, text becomes three children in that order.
  auto Text = std::make_unique<TXMLObject>();
  Text->XMLValue = std::move(Node.XMLValue);
  Node.XMLValue.clear();
  Node.Children.push_back(std::move(Text));
}

/// A parsed XPath condition.
struct TXPathCond {
  AnsiString ChildName;  ///< empty: the candidate itself
  AnsiString AttrName;   ///< empty: compare the stored value
  AnsiString Value;
};

// Splits a condition at the first "=" and its left side at "@": item@id="5" gives ChildName item,
// AttrName id and Value 5. Double quotes are dropped wherever they stand on the right side, while
// blanks there are kept. Without "=" the Value stays empty.
TXPathCond ParseXPathCond(std::string_view Cond) {
  TXPathCond R;
  size_t Eq = Cond.find('=');
  AnsiString Left = rtl::Trim(Cond.substr(0, Eq));
  if (Eq != npos) {
    for (char C : Cond.substr(Eq + 1))
      if (C != '"') R.Value += C;
  }
  size_t At = Left.find('@');
  if (At == npos) {
    R.ChildName = Left;
  } else {
    R.ChildName = Left.substr(0, At);
    R.AttrName = Left.substr(At + 1);
  }
  return R;
}

bool CheckXPathCond(const TXMLObject& Candidate, const TXPathCond& Cond) {
  // Only the first child of that name is tested, even if a later one would meet the condition.
  const TXMLObject* Node = Cond.ChildName.empty() ? &Candidate : Candidate.Child(Cond.ChildName);
  if (!Node) return false;
  // A missing attribute reads as an empty string, so it meets a condition whose value is empty.
  if (!Cond.AttrName.empty()) return Node->Attribute(Cond.AttrName) == Cond.Value;
  // Compares the stored text without decoding it, so a value held in escaped form must be given
  // escaped in the condition.
  return Node->XMLValue == Cond.Value;
}

// A search without a prefix ignores the node's prefix: "Body" finds "soap:Body". A search for
// "soap:Body" needs the full name.
bool NameMatches(std::string_view Name, std::string_view TagName) {
  if (Name == TagName) return true;
  size_t Colon = Name.find(':');
  return Colon != npos && Name.substr(Colon + 1) == TagName;
}

bool IsInvalidNode(const TXMLObject& Node) {
  // Text nodes have no tag name and are accepted. Elsewhere one empty attribute value is enough to
  // make the node invalid; a declaration is excused only from the test of its tag name.
  if (Node.XMLTagName.empty()) return false;
  if (Node.XMLType != xtXMLDeclaration && !IsXMLValid(Node.XMLTagName)) return true;
  for (const TXMLAttribute& A : Node.Attributes)
    if (A.Value.empty() || !IsXMLValid(A.Item)) return true;
  return false;
}

/// Blanks of indentation before a node at Level in the formatted form.
size_t IndentOf(int Level) {
  // Levels 0 and 1 both give no indentation, so the children of a nameless root written at level 0
  // start at the margin. Level 3 gives 4 blanks unless the cap is lower.
  if (Level < 1) return 0;
  return static_cast<size_t>(std::min(Level - 1, XMLMaxIndentLevel)) * 2;
}

/// Everything of an element up to its children: the declaration line (with
/// ID), the indentation, the start tag, and the value. True when the element
/// is open (children and an end tag follow).
bool WriteStart(const TXMLObject& Node, AnsiString& Out, bool Format, bool ID, int Level) {
  if (ID) Out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
  if (Format) Out.append(IndentOf(Level), ' ');
  Out += '<';
  if (Node.XMLType == xtEndTag) Out += '/';
  if (Node.XMLType == xtXMLDeclaration) Out += '?';
  Out += Node.XMLTagName;
  for (const TXMLAttribute& A : Node.Attributes) {
    Out += ' ';
    Out += A.Item;
    Out += "=\"";
    // A value read from an apostrophe-quoted source may hold a double quote;
    // it must not end the written value early.
    for (char C : A.Value) {
      if (C == '"')
        Out += "&quot;";
      else
        Out += C;
    }
    Out += '"';
  }
  // With nothing inside, the element is closed here in the form its type needs. The false result
  // keeps WriteXML from pushing it and from writing an end tag.
  if (Node.Children.empty() && Node.XMLValue.empty()) {
    if (Node.XMLType == xtNone)
      Out += "/>";
    else if (Node.XMLType == xtXMLDeclaration)
      Out += "?>";
    else
      Out += '>';
    if (Format) Out += "\r\n";
    return false;
  }
  Out += '>';
  if (Node.XMLDataType == xdtCDATA) {
    Out += "<![CDATA[";
    Out += Node.XMLValue;
    Out += "]]>";
  } else {
    Out += Node.XMLValue;
  }
  // The line break comes only before child elements. An element holding text alone stays on one
  // line, so formatting adds no blanks to its value.
  if (Format && !Node.Children.empty()) Out += "\r\n";
  return true;
}

void WriteEnd(const TXMLObject& Node, AnsiString& Out, bool Format, int Level) {
  if (Format && !Node.Children.empty()) Out.append(IndentOf(Level), ' ');
  Out += "</";
  Out += Node.XMLTagName;
  Out += '>';
  if (Format) Out += "\r\n";
}

/// Writes Node and its subtree with an explicit stack, so that a tree of any
/// depth (built by hand or through `XPath` with Create_) is safe.
void WriteXML(const TXMLObject& Root, AnsiString& Out, bool Format, bool ID, int RootLevel) {
  struct TFrame {
    const TXMLObject* Node;
    int Level;
    size_t Next;  // the next child to write
  };
  std::vector<TFrame> Stack;
  auto Enter = [&](const TXMLObject& Node, bool WithID, int Level) {
    // A nameless node writes its text and then its children, without tags. As WriteStart is
    // skipped, a nameless root gets no declaration line even when ID is set.
    if (Node.XMLTagName.empty()) {
      Out += Node.XMLValue;
    } else if (!WriteStart(Node, Out, Format, WithID, Level)) {
      return;
    }
    Stack.push_back({&Node, Level, 0});
  };
  Enter(Root, ID, RootLevel);
  while (!Stack.empty()) {
    TFrame& F = Stack.back();
    if (F.Next < F.Node->Children.size()) {
      // Next is advanced before Enter, so the frame goes on with the following sibling when it is
      // on top again.
      const TXMLObject& C = *F.Node->Children[F.Next++];
      const int Level = F.Level + 1;
      Enter(C, false, Level);  // may move the stack: F is not used after it
      continue;
    }
    if (!F.Node->XMLTagName.empty()) WriteEnd(*F.Node, Out, Format, F.Level);
    Stack.pop_back();
  }
}

}  // namespace

// ---- Escaping -----------------------------------------------------------------

AnsiString EncodeXMLString(std::string_view S, TXMLEncodeType Encode, bool HTML) {
  if (Encode == xetNone) return AnsiString(S);
  AnsiString R;
  R.reserve(S.size() + S.size() / 8);
  for (char C : S) {
    switch (C) {
      case '&': R += "&amp;"; break;
      case '<': R += "&lt;"; break;
      case '>': R += "&gt;"; break;
      case '"': R += "&quot;"; break;
      case '\'':
        if (HTML)
          R += C;
        else
          R += "&apos;";
        break;
      // As references, tabs and line ends are not counted as white space by ParseXML, so a value
      // made only of them is not dropped as layout.
      case '\t': R += "&#9;"; break;
      case '\n': R += "&#10;"; break;
      case '\r': R += "&#13;"; break;
      default:
        // Other control characters become blanks; XML 1.0 does not allow them even as references.
        if (static_cast<unsigned char>(C) < 32)
          R += ' ';
        else
          R += C;
    }
  }
  // Text of blanks alone between two tags is read as layout and dropped: a
  // value of blanks keeps its first as a reference, so that it reads back.
  if (!R.empty() && R[0] == ' ' && R.find_first_not_of(' ') == npos) R.replace(0, 1, "&#32;");
  return R;
}

AnsiString DecodeXMLString(std::string_view S, TXMLEncodeType Encode) {
  // Only xetXML decodes; with another mode the text comes back as stored.
  if (Encode == xetXML && S.find('&') != npos) return DecodeHTMLEntities(S);
  return AnsiString(S);
}

AnsiString DecodeHTMLEntities(std::string_view S) {
  if (S.size() < 2) return AnsiString(S);
  // The text is scanned from its end; Rev holds the already scanned part
  // reversed, so a reference is looked up in the text as it stands after
  // the replacements to its right, and replaced text is never read again.
  AnsiString Rev;
  Rev.reserve(S.size());
  // The last character goes in unread, since an "&" at the very end cannot begin a reference.
  Rev += S.back();
  AnsiString Text;
  for (size_t I = S.size() - 1; I-- > 0;) {
    char C = S[I];
    if (C != '&') {
      Rev += C;
      continue;
    }
    const size_t Avail = Rev.size();
    size_t NameLen = 0;
    // Rev[Avail - 1] is the character right after the "&". Starting at K = 2 demands a name of at
    // least one character, and K = 8 allows seven. The nearest ";" ends the name.
    for (size_t K = 2; K <= 8 && K <= Avail; ++K)
      if (Rev[Avail - K] == ';') {
        NameLen = K - 1;
        break;
      }
    if (NameLen == 0) {
      Rev += '&';
      continue;
    }
    AnsiString Name;
    // Reading Rev backwards gives the name in its normal order.
    for (size_t J = 1; J <= NameLen; ++J) Name += Rev[Avail - J];
    if (!LookupEntity(Name, Text)) {
      Rev += '&';
      continue;
    }
    // Drops the name and its ";", then adds the replacement reversed, since it may be several
    // UTF-8 bytes. For "&amp;lt;" the name is "amp" and the result "&lt;", which is not decoded
    // again because the scan has already passed it.
    Rev.resize(Avail - NameLen - 1);
    Rev.append(Text.rbegin(), Text.rend());
  }
  std::reverse(Rev.begin(), Rev.end());
  return Rev;
}

AnsiString RemoveXMLTags(std::string_view S, bool SpecialProtocol, bool BRSpace, bool DecodeEntities) {
  AnsiString Src(S);
  // The server name is added before the tags are removed, so an address that stands only inside a
  // tag still leaves its server in the result.
  if (SpecialProtocol && rtl::LowerCase(Src).find("http://") != npos)
    Src += " " + MimeUnit::GetURLServer(Src);
  AnsiString R;
  R.reserve(Src.size());
  size_t I = 0;
  while (I < Src.size()) {
    size_t Lt = Src.find('<', I);
    if (Lt == npos) {
      R.append(Src, I);
      break;
    }
    R.append(Src, I, Lt - I);
    // A second "<" before any ">" shows that the first one opened no tag. In "a < b <i>" the first
    // "<" is copied as text and only the i tag is removed.
    size_t Next = Src.find_first_of("<>", Lt + 1);
    if (Next == npos) {  // a "<" with nothing after it stays
      R.append(Src, Lt);
      break;
    }
    if (Src[Next] == '<') {  // the first "<" stays as text
      R.append(Src, Lt, Next - Lt);
      I = Next;
      continue;
    }
    // Only "br" and "br/", in any case, give a blank; the text between the brackets must match
    // exactly, with no blanks or attributes.
    if (BRSpace) {
      AnsiString Inner = rtl::LowerCase(std::string_view(Src).substr(Lt + 1, Next - Lt - 1));
      if (Inner == "br" || Inner == "br/") R += ' ';
    }
    I = Next + 1;
  }
  // Decoding comes after the removal, so an escaped "&lt;" becomes a visible "<" and is not taken
  // for the start of a tag.
  if (DecodeEntities && R.find('&') != npos) return DecodeHTMLEntities(R);
  return R;
}

// ---- Flat scanner -------------------------------------------------------------

bool XMLSetSource(TXMLType& XML, std::string_view Source, std::string_view Item) {
  XML.Source = Source;
  XML.Item = Item;
  XML.Pos = 0;
  return true;
}

bool XMLGetFileSource(TXMLType& XML, std::string_view FileName) {
  XML = TXMLType{};
  rtl::TFileRec F;
  FileUnit::AssignFileUTF8(F, FileName, false);
  FileUnit::ResetFileUTF8(F, 0, 1, false);
  // If the file cannot be opened, XML has already been reset, so the caller is left with an empty
  // source.
  if (rtl::IOResult() != 0) return false;
  int64_t Size = FileUnit::FileSize64(F);
  if (Size < 0) {
    // The code is read before CloseFile, which may set a status of its own. The second IOResult
    // clears that status, so it does not show up in a later file operation.
    int Code = rtl::IOResult();
    rtl::CloseFile(F);
    rtl::IOResult();
    throw rtl::EInOutError(rtl::SysErrorMessage(Code));
  }
  XML.Source.resize(static_cast<size_t>(Size));
  if (Size > 0) SystemUnit::BlockReadSafe(F, XML.Source.data(), static_cast<uint64_t>(Size));
  rtl::CloseFile(F);
  rtl::IOResult();
  return true;
}

bool XMLSetItem(TXMLType& XML, std::string_view Item) {
  XML.Item = Item;
  XML.Pos = 0;
  return true;
}

bool XMLFree(TXMLType& XML) {
  XML.Source.clear();
  XML.Item.clear();
  return true;
}

bool XMLGetFirstTag(TXMLType& XML, AnsiString& Value) {
  XML.Pos = 0;
  XML.Item.clear();
  return XMLGetNextTag(XML, Value);
}

bool XMLGetNextTag(TXMLType& XML, AnsiString& Value) {
  Value.clear();
  const std::string_view Src = XML.Source;
  // Pos counts from 1 and 0 means the start, so Pos - 1 is the index to go on from.
  size_t Start = XML.Pos > 1 ? static_cast<size_t>(XML.Pos) - 1 : 0;
  if (Start >= Src.size()) return false;
  size_t Lt = Src.find('<', Start);
  if (Lt == npos) return false;
  // An end tag is found as well, but its "/" ends the name at once: the call returns true with an
  // empty Value.
  size_t End = Src.find_first_of(" />", Lt + 1);
  if (End == npos) return false;
  Value = Src.substr(Lt + 1, End - Lt - 1);
  // Resumes right after the character that ended the name. In "<a b>" the name ends at index 2,
  // Pos becomes 4 and the next search starts at index 3.
  XML.Pos = static_cast<int32_t>(End + 2);
  return true;
}

bool XMLGetFirstItem(TXMLType& XML, std::string_view Item, AnsiString& Value, bool IncludeTag,
                     TXMLEncodeType Decode) {
  XML.Item = Item;
  XML.Pos = 0;
  return XMLGetNextItem(XML, Value, IncludeTag, Decode);
}

bool XMLGetNextItem(TXMLType& XML, AnsiString& Value, bool IncludeTag, TXMLEncodeType Decode) {
  Value.clear();
  const std::string_view Src = XML.Source;
  const std::string_view Item = XML.Item;
  const size_t L = Item.size();
  const AnsiString Opening = "<" + XML.Item;
  size_t From = XML.Pos > 0 ? static_cast<size_t>(XML.Pos) : 0;  // 0-based index of Pos + 1
  // An opening needs "<", the name, its terminator and at least one byte more.
  size_t Open = npos;
  while (From < Src.size()) {
    size_t P = Src.find(Opening, From);
    if (P == npos || P + L + 2 >= Src.size()) break;
    char T = Src[P + L + 1];
    // The character after the name must end it, or a search for "item" would also stop at "items".
    if (T == '\t' || T == '\n' || T == '\r' || T == ' ' || T == '/' || T == '>') {
      Open = P;
      break;
    }
    From = P + 1;
  }
  if (Open == npos) return false;
  size_t Gt = Src.find('>', Open + L + 1);
  if (Gt == npos) return false;
  // Set before the end tag is looked for, so when none is found the next call goes on behind this
  // opening and does not meet it again.
  XML.Pos = static_cast<int32_t>(Gt + 1);
  // A self-closing element has no content: Value stays empty unless the tag itself is wanted, and
  // the call still returns true.
  if (Src[Gt - 1] == '/') {
    if (IncludeTag) Value = Src.substr(Open, Gt - Open + 1);
  } else {
    const AnsiString Closing = "</" + XML.Item + ">";
    // The first matching end tag closes the item; elements of the same name inside it are not
    // counted.
    size_t Close = Src.find(Closing, Gt + 1);
    if (Close == npos) return false;
    if (IncludeTag)
      Value = Src.substr(Open, Close + Closing.size() - Open);
    else
      Value = Src.substr(Gt + 1, Close - Gt - 1);
    XML.Pos = static_cast<int32_t>(Close + Closing.size());
  }
  if (Decode != xetNone && !Value.empty()) Value = DecodeXMLString(Value, Decode);
  return true;
}

AnsiString XMLGetTagName(std::string_view Tag) {
  size_t Lt = Tag.find('<');
  if (Lt == npos) return {};
  size_t End = Tag.find_first_of(" />", Lt + 1);
  if (End == npos) return {};
  return AnsiString(Tag.substr(Lt + 1, End - Lt - 1));
}

bool XMLGetTagAttributes(std::string_view Tag, TXMLAttributes& Attr, TXMLEncodeType Encode,
                         std::string_view Attribute) {
  Attr.clear();
  if (Tag.size() <= 2) return true;
  // The tag is read one character at a time. An attribute is stored only when its closing quote
  // arrives, so a name that never gets a quoted value, such as the "?" that ends a declaration,
  // adds nothing.
  enum { sBefore, sTagName, sBetween, sAttrName, sAfterEquals, sValue } State = sBefore;
  AnsiString Name, Value;
  char Quote = 0;
  for (char C : Tag) {
    switch (State) {
      case sBefore:
        if (C == '<') State = sTagName;
        break;
      case sTagName:
        if (C == ' ' || C == '\t')
          State = sBetween;
        else if (C == '>' || C == '/')
          return true;
        break;
      case sBetween:
        // These end the tag only between attributes; inside a quoted value both are ordinary
        // characters.
        if (C == '>' || C == '/') return true;
        if (C == ' ' || C == '\t') break;
        Name.clear();
        State = sAttrName;
        // The character that leaves sBetween is already the first of the name, so it must be
        // handled by the next case too.
        [[fallthrough]];
      case sAttrName:
        if (C == '=')
          State = sAfterEquals;
        else
          Name += C;
        break;
      case sAfterEquals:
        if (C == '"' || C == '\'') {
          Quote = C;
          Value.clear();
          State = sValue;
        }
        break;
      case sValue:
        // Only the quote that opened the value closes it; the other kind is part of the value.
        if (C != Quote) {
          Value += C;
          break;
        }
        State = sBetween;
        {
          // Trimming removes blanks between the name and "=". With an Attribute filter the scan
          // still runs to the end of the tag and collects repeated names, of which
          // XMLGetTagAttribute returns the first.
          AnsiString Trimmed = rtl::Trim(Name);
          if (!Trimmed.empty() && (Attribute.empty() || Attribute == Trimmed))
            Attr.push_back({std::move(Trimmed), DecodeXMLString(Value, Encode)});
        }
        break;
    }
  }
  return true;
}

AnsiString XMLGetTagAttribute(std::string_view Tag, std::string_view Attribute, TXMLEncodeType Encode) {
  TXMLAttributes Attr;
  XMLGetTagAttributes(Tag, Attr, Encode, Attribute);
  return Attr.empty() ? AnsiString() : Attr.front().Value;
}

AnsiString GetTagChild(std::string_view Tag, std::string_view Child, bool IncludeTag, TXMLEncodeType Decode) {
  TXMLType XML;
  XMLSetSource(XML, Tag);
  AnsiString Value;
  XMLGetFirstItem(XML, Child, Value, IncludeTag, Decode);
  return Value;
}

AnsiString GetTagChilds(std::string_view Tag, std::string_view Child, bool IncludeTag, TXMLEncodeType Decode,
                        bool RemoveDelim) {
  TXMLType XML;
  XMLSetSource(XML, Tag, Child);
  AnsiString R, Value;
  while (XMLGetNextItem(XML, Value, IncludeTag, Decode)) {
    R += Value;
    R += ";;";
  }
  // Values 1 and 2 give "1;;2;;", and cutting two characters leaves "1;;2", a form that AddChilds
  // can split again.
  if (RemoveDelim && R.size() >= 2) R.resize(R.size() - 2);
  return R;
}

// ---- Values -------------------------------------------------------------------------

AnsiString GetXMLBooleanString(bool B) { return B ? "1" : "0"; }

bool GetXMLStringBoolean(std::string_view S) {
  // Besides the two words, text that StrToNum turns into a number other than 0 counts as true.
  return rtl::SameText(S, "true") || rtl::SameText(S, "yes") || Numbers::StrToNum(S) != 0;
}

bool IsXMLValid(std::string_view S) {
  // Bytes are judged one by one, the first more strictly: "a1" passes and "1a" fails. An empty
  // string passes, so a caller that needs a name must test for that itself.
  for (size_t I = 0; I < S.size(); ++I) {
    const unsigned char B = static_cast<unsigned char>(S[I]);
    bool Ok = B == ':' || B == '_' || (B >= 'A' && B <= 'Z') || (B >= 'a' && B <= 'z') ||
              (B >= 192 && B != 215 && B != 247);
    if (!Ok && I > 0) Ok = B == '-' || B == '.' || (B >= '0' && B <= '9') || B == 183;
    if (!Ok) return false;
  }
  return true;
}

AnsiString GetXMLValue(const TXMLObject* XML, std::string_view Child, TXMLEncodeType Decode,
                       std::string_view Default, bool ForceIfBlank) {
  const TXMLObject* Node = XML ? XML->Child(Child) : nullptr;
  // Default replaces a missing child or a null XML; an existing but empty child gives Default only
  // with ForceIfBlank.
  if (!Node) return AnsiString(Default);
  AnsiString V = Node->Value(Decode);
  if (ForceIfBlank && V.empty()) return AnsiString(Default);
  return V;
}

void AddXMLValue(TXMLObject* XML, std::string_view Child, std::string_view Value, TXMLEncodeType Encode) {
  // An empty Value adds no element, so a reader cannot tell it from a child that was never set.
  if (XML && !Value.empty()) XML->AddChild(Child, Value, Encode, xdtPCDATA);
}

// ---- TXMLObject: construction -------------------------------------------------------

TXMLObject::TXMLObject(const TXMLObject& XML) {
  // Copied with an explicit work list so that any depth is safe.
  std::vector<std::pair<const TXMLObject*, TXMLObject*>> Work{{&XML, this}};
  while (!Work.empty()) {
    auto [Src, Dst] = Work.back();
    Work.pop_back();
    Dst->Attributes = Src->Attributes;
    Dst->XMLValue = Src->XMLValue;
    Dst->XMLTagName = Src->XMLTagName;
    Dst->XMLNSTag = Src->XMLNSTag;
    Dst->XMLType = Src->XMLType;
    Dst->XMLDataType = Src->XMLDataType;
    Dst->Children.reserve(Src->Children.size());
    // Children are created empty in their final order and filled later, so the order in which Work
    // is emptied does not matter. Work points at heap nodes, which stay put when the Children
    // vectors grow.
    for (const auto& C : Src->Children) {
      Dst->Children.push_back(std::make_unique<TXMLObject>());
      Work.emplace_back(C.get(), Dst->Children.back().get());
    }
  }
}

TXMLObject& TXMLObject::operator=(const TXMLObject& XML) {
  if (this != &XML) {
    // The copy is taken before Reset because XML may be a node inside this very tree, which Reset
    // would free.
    TXMLObject Copy(XML);
    Reset();
    *this = std::move(Copy);
  }
  return *this;
}

TXMLObject::~TXMLObject() { Reset(); }

void TXMLObject::Reset() {
  // Freed with an explicit work list: each node is destroyed without children.
  std::vector<std::unique_ptr<TXMLObject>> Work = std::move(Children);
  Children.clear();
  while (!Work.empty()) {
    std::unique_ptr<TXMLObject> Node = std::move(Work.back());
    Work.pop_back();
    // A child a caller moved out of the tree leaves an empty slot.
    if (!Node) continue;
    // The children move to Work before Node is destroyed, so its destructor finds none and does
    // not recurse.
    for (auto& C : Node->Children) Work.push_back(std::move(C));
    Node->Children.clear();
  }
  // XMLType, XMLDataType and XMLNSTag are not reset and keep their values.
  Attributes.clear();
  XMLValue.clear();
  XMLTagName.clear();
}

// ---- TXMLObject: building -------------------------------------------------------------

TXMLObject* TXMLObject::AddChild(std::string_view TagName, std::string_view Value, TXMLEncodeType Encode,
                                 TXMLDataType ValueDataType) {
  auto C = std::make_unique<TXMLObject>();
  C->XMLTagName = TagName;
  C->XMLNSTag = TagName.find(':') != npos;
  C->XMLDataType = ValueDataType;
  if (!Value.empty()) C->SetValue(Value, Encode, ValueDataType);
  Children.push_back(std::move(C));
  // The tree owns the child; the pointer is valid only as long as the child stays in it.
  return Children.back().get();
}

TXMLObject* TXMLObject::AddChild(std::unique_ptr<TXMLObject> Value) {
  if (!Value) return nullptr;
  Children.push_back(std::move(Value));
  return Children.back().get();
}

void TXMLObject::AddChilds(std::string_view TagName, std::string_view Value, TXMLEncodeType Encode,
                           TXMLDataType ValueDataType) {
  size_t Start = 0;
  // Start may equal the size after a trailing ";;", which gives one last empty part. Empty and
  // blank parts are skipped, so "a;; b;;" adds a and b.
  while (Start <= Value.size()) {
    size_t Sep = Value.find(";;", Start);
    std::string_view Part = Value.substr(Start, Sep == npos ? npos : Sep - Start);
    AnsiString Item = rtl::Trim(Part);
    if (!Item.empty()) AddChild(TagName, Item, Encode, ValueDataType);
    if (Sep == npos) break;
    Start = Sep + 2;
  }
}

TXMLObject* TXMLObject::SetChild(std::string_view TagName, std::string_view Value, TXMLEncodeType Encode,
                                 TXMLDataType ValueDataType) {
  TXMLObject* C = Child(TagName);
  if (!C) C = AddChild(TagName);
  // Child also matches a name whose prefix was left out, so a found "ns:id" is renamed to "id"
  // when TagName is "id".
  C->XMLTagName = TagName;
  C->XMLNSTag = TagName.find(':') != npos;
  C->XMLDataType = ValueDataType;
  // An empty Value clears only the text; attributes and children of the node stay.
  if (Value.empty())
    C->XMLValue.clear();
  else
    C->SetValue(Value, Encode, ValueDataType);
  return C;
}

void TXMLObject::SetValue(std::string_view Value, TXMLEncodeType Encode, TXMLDataType ValueDataType) {
  XMLValue = EncodeXMLString(Value, Encode, false);
  XMLDataType = ValueDataType;
}

void TXMLObject::AddAttribute(std::string_view Attribute, std::string_view Value, TXMLEncodeType Encode,
                              bool Find, bool CaseInsensitive) {
  // Without Find an empty Value does nothing, and a non-empty one is appended even if the name
  // exists already. With Find, a non-empty Value replaces the one found, and an empty one removes
  // the attribute found or adds an empty one if there is none.
  if (Value.empty() && !Find) return;
  int Index = Find ? GetAttributeIndex(Attribute, CaseInsensitive) : -1;
  if (!Value.empty() || Index < 0) {
    if (Index < 0) {
      Attributes.push_back({AnsiString(Attribute), {}});
      Index = static_cast<int>(Attributes.size()) - 1;
    }
    Attributes[static_cast<size_t>(Index)].Value = EncodeXMLString(Value, Encode, false);
  } else {
    // The last attribute fills the freed slot, so a removal can change the order and shift indexes
    // obtained earlier.
    Attributes[static_cast<size_t>(Index)] = std::move(Attributes.back());
    Attributes.pop_back();
  }
}

void TXMLObject::SetXPath(std::string_view Path, std::string_view Val) {
  TXMLObject* Node = nullptr;
  // Missing steps are created, so Node is the element the path ends at; an empty path sets the
  // value of this node itself.
  XPath(Path, xetXML, &Node, true);
  if (Node) Node->SetValue(Val, xetXML, xdtPCDATA);
}

// ---- TXMLObject: reading -------------------------------------------------------------

AnsiString TXMLObject::Value(TXMLEncodeType Decode) const { return DecodeXMLString(XMLValue, Decode); }

int32_t TXMLObject::AsInteger() const { return Numbers::StrToNum(Value(xetXML)); }

// Numbers only: unlike GetXMLStringBoolean, it has no test for "true" or "yes".
bool TXMLObject::AsBoolean() const { return AsInteger() != 0; }

int TXMLObject::GetAttributeIndex(std::string_view Attribute, bool CaseInsensitive) const {
  for (size_t I = 0; I < Attributes.size(); ++I) {
    const AnsiString& Name = Attributes[I].Item;
    if (CaseInsensitive ? rtl::SameText(Name, Attribute) : Name == Attribute) return static_cast<int>(I);
  }
  return -1;
}

TXMLAttribute* TXMLObject::GetAttribute(std::string_view Attribute, bool CaseInsensitive) {
  int I = GetAttributeIndex(Attribute, CaseInsensitive);
  // Points into the Attributes vector, so adding or removing an attribute may make the pointer
  // invalid.
  return I < 0 ? nullptr : &Attributes[static_cast<size_t>(I)];
}

const TXMLAttribute* TXMLObject::GetAttribute(std::string_view Attribute, bool CaseInsensitive) const {
  int I = GetAttributeIndex(Attribute, CaseInsensitive);
  return I < 0 ? nullptr : &Attributes[static_cast<size_t>(I)];
}

AnsiString TXMLObject::Attribute(std::string_view Attribute, TXMLEncodeType Decode, bool CaseInsensitive) const {
  const TXMLAttribute* A = GetAttribute(Attribute, CaseInsensitive);
  return A ? DecodeXMLString(A->Value, Decode) : AnsiString();
}

TXMLObject* TXMLObject::Child(std::string_view TagName, std::string_view XPathCond) const {
  TXPathCond Cond;
  // Parsed once before the loop; the first child, in document order, that passes both the name and
  // the condition is returned.
  if (!XPathCond.empty()) Cond = ParseXPathCond(XPathCond);
  for (const auto& C : Children) {
    if (!NameMatches(C->XMLTagName, TagName)) continue;
    if (XPathCond.empty() || CheckXPathCond(*C, Cond)) return C.get();
  }
  return nullptr;
}

AnsiString TXMLObject::XPath(std::string_view Path, TXMLEncodeType Decode, TXMLObject** PXML, bool Create_) {
  if (PXML) *PXML = nullptr;
  TXMLObject* Cur = this;
  AnsiString LastAttr;
  size_t Start = 0;
  while (Start <= Path.size()) {
    // The path is cut at every slash before conditions are looked at, so a condition cannot
    // contain one.
    size_t Slash = Path.find('/', Start);
    AnsiString Step = rtl::Trim(Path.substr(Start, Slash == npos ? npos : Slash - Start));
    Start = Slash == npos ? Path.size() + 1 : Slash + 1;
    // Empty steps are skipped, so a leading or doubled slash changes nothing.
    if (Step.empty()) continue;
    AnsiString Cond;
    // The condition is cut off first, so that an "@" inside it is not taken for the attribute of
    // the step.
    size_t Bracket = Step.find('[');
    if (Bracket != npos) {
      Cond = Step.substr(Bracket + 1);
      if (!Cond.empty() && Cond.back() == ']') Cond.pop_back();
      Step.resize(Bracket);
    }
    // Cleared at each step, so only an attribute named by the last non-empty step is read at the
    // end.
    LastAttr.clear();
    size_t At = Step.find('@');
    if (At != npos) {
      LastAttr = Step.substr(At + 1);
      Step.resize(At);
    }
    Step = rtl::Trim(Step);
    if (Step.empty()) continue;  // "@attr": an attribute of the current node
    TXMLObject* Next = Cur->Child(Step, Cond);
    if (!Next) {
      // A failed lookup returns an empty string and leaves *PXML null, which tells it apart from a
      // node whose value is empty.
      if (!Create_) return {};
      Next = Cur->AddChild(Step);
      if (!Cond.empty()) {
        // The new node is given what the condition asks for: b[@id="5"] creates b with id 5, so
        // the same path finds it the next time.
        TXPathCond C = ParseXPathCond(Cond);
        if (!C.ChildName.empty()) {
          TXMLObject* Sub = Next->AddChild(C.ChildName);
          if (!C.AttrName.empty())
            Sub->AddAttribute(C.AttrName, C.Value, xetXML);
          else if (!C.Value.empty())
            Sub->SetValue(C.Value, xetXML);
        } else if (!C.AttrName.empty()) {
          Next->AddAttribute(C.AttrName, C.Value, xetXML);
        }
      }
    }
    Cur = Next;
  }
  if (PXML) *PXML = Cur;
  return LastAttr.empty() ? Cur->Value(Decode) : Cur->Attribute(LastAttr, Decode);
}

// ---- TXMLObject: documents -----------------------------------------------------------

bool TXMLObject::ParseXML(std::string_view XMLText, bool ParseXMLDeclaration) {
  // A working copy, as a declared encoding may replace the rest of the text during the parse. The
  // node is not cleared first: parsed nodes are added to the children it already has.
  AnsiString Src(XMLText);
  bool Converted = false;
  // Becomes false only when the depth limit is passed; malformed text by itself does not change
  // it.
  bool Ok = true;
  // The open elements, innermost last; Open[0] is this node. Each level
  // parses the content of one node, as a recursive descent would, but the
  // depth is held here instead of on the call stack.
  std::vector<TXMLObject*> Open{this};
  size_t FI = 0;     // scan position
  size_t FS = 0;     // where the pending text began
  size_t White = 0;  // whitespace bytes since the last tag
  // A leaf keeps its text in XMLValue. Once a node has children, text left at its end becomes a
  // last text child.
  auto FinishLevel = [](TXMLObject& Node) {
    if (!Node.Children.empty() && !Node.XMLValue.empty()) MoveTextToChild(Node);
  };
  while (FI < Src.size()) {
    const char Ch = Src[FI];
    if (Ch != '<') {
      if (IsXMLWhite(Ch)) ++White;
      ++FI;
      continue;
    }
    TXMLObject& Cur = *Open.back();
    // Text is dropped if every byte of it is white: a line feed and two blanks give length 3 and
    // White 3. In " a " the counts are 3 and 2, so it is stored whole, blanks included. Text is
    // stored only on reaching the next "<", so text after the last tag is not kept.
    if (FI > FS && FI - FS != White) Cur.XMLValue.append(Src, FS, FI - FS);
    FS = FI;
    White = 0;

    if (Src.size() - FI > 9 && Src.compare(FI, 9, "<![CDATA[") == 0) {
      size_t End = Src.find("]]>", FI + 9);
      // A section without an end is not an error; it falls through to the tag code below, which
      // skips it because no name follows the "<".
      if (End != npos) {
        Cur.XMLValue += EncodeXMLString(std::string_view(Src).substr(FI + 9, End - FI - 9));
        Cur.XMLDataType = xdtCDATA;
        FI = FS = End + 3;
        continue;
      }
    }

    size_t Gt = Src.find('>', FI + 1);
    if (Gt == npos) break;
    const AnsiString Tag = Src.substr(FI, Gt - FI + 1);
    FI = FS = Gt + 1;

    // The name of an end tag is not compared: it closes the innermost open element. With only this
    // node open it ends the parse, and the text after it is not read.
    if (Tag[1] == '/') {  // end tag: this level is complete
      FinishLevel(Cur);
      if (Open.size() == 1) return Ok;
      Open.pop_back();
      continue;
    }

    std::string_view Inner = std::string_view(Tag).substr(1, Tag.size() - 2);
    bool IsDeclaration = false;
    if (Inner.size() > 2) {
      if (Inner.substr(0, 3) == "!--") {
        // The first ">" may lie inside the comment, so unless the piece already ends with "--" the
        // scan jumps to the real "-->". The length of 5 keeps the opening and closing dashes from
        // being the same ones.
        if (!(Inner.size() >= 5 && Inner.substr(Inner.size() - 2) == "--")) {
          size_t End = Src.find("-->", FI);
          if (End != npos) FI = FS = End + 3;
        }
        continue;
      }
      if (Inner.front() == '?' && Inner.back() == '?') {
        IsDeclaration = true;
        // Without the question marks the name test below can read the name of the declaration.
        Inner = Inner.substr(1, Inner.size() - 2);
      }
    }
    size_t NameLen = 0;
    while (NameLen < Inner.size() && IsNameChar(Inner[NameLen])) ++NameLen;
    if (NameLen == 0) continue;  // DOCTYPE and other "!" constructs

    // Text seen before this element must become a child first, or it would end up behind the
    // element.
    if (!Cur.XMLValue.empty()) MoveTextToChild(Cur);
    auto Node = std::make_unique<TXMLObject>();
    Node->XMLTagName = Inner.substr(0, NameLen);
    Node->XMLNSTag = Node->XMLTagName.find(':') != npos;
    bool SelfClosing = Tag.size() >= 2 && Tag[Tag.size() - 2] == '/';
    const bool KeepDeclaration = IsDeclaration && ParseXMLDeclaration && Open.size() == 1;
    if (KeepDeclaration) {
      // A declaration has no end tag, so it must not open a level.
      SelfClosing = true;
      Node->XMLType = xtXMLDeclaration;
    }
    TXMLAttributes Attrs;
    // Neither decoded here nor encoded in the next step, so attribute values keep the escaped form
    // they had in the source.
    XMLGetTagAttributes(Tag, Attrs, xetNone);
    for (const TXMLAttribute& A : Attrs) Node->AddAttribute(A.Item, A.Value, xetNone);

    if (IsDeclaration) {
      const TXMLAttribute* Enc = Node->GetAttribute("encoding");
      const AnsiString Charset = Enc ? rtl::LowerCase(Enc->Value) : AnsiString();
      // The text after the declaration is converted, once per document
      // (UTF-8, by either of its names, is what the tree holds already).
      if (!Charset.empty() && Charset != "utf-8" && Charset != "utf8" && !Converted) {
        Converted = true;
        const std::string_view Before = std::string_view(Src).substr(FI);
        AnsiString Rest = iconvunit::iconv(Charset, "utf-8//ignore", Before);
        // The tree now holds UTF-8, and a kept declaration says so, so that
        // the written document is not converted a second time when read.
        // A text the converter left unchanged (an unknown charset) keeps it.
        if (Rest != Before || IsASCII(Before)) Node->AddAttribute("encoding", "UTF-8", xetNone, true);
        Src.resize(FI);
        Src += Rest;
      }
      // A declaration that is not kept has still had its encoding applied to the text that
      // follows.
      if (!KeepDeclaration) continue;
    }

    if (static_cast<int>(Open.size()) > XMLMaxDepth) {  // the new node would be too deep
      // The parse stops here, but what was built so far stays in the tree, so a caller must check
      // the result.
      Ok = false;
      break;
    }
    // The address is taken before the pointer is moved away; the node itself does not move.
    TXMLObject* Added = Node.get();
    Cur.Children.push_back(std::move(Node));
    if (!SelfClosing) Open.push_back(Added);
  }
  // End of the text (or of the parse): every open level is complete.
  for (auto It = Open.rbegin(); It != Open.rend(); ++It) FinishLevel(**It);
  return Ok;
}

bool TXMLObject::ParseXMLFile(std::string_view FileName, bool ParseXMLDeclaration, bool UTF8) {
  AnsiString S = SystemUnit::LoadFileToString(FileName, false, UTF8, true);
  if (S.empty()) return false;
  return ParseXML(S, ParseXMLDeclaration);
}

AnsiString TXMLObject::XML(bool Format, bool ID, int level) const {
  AnsiString Out;
  WriteXML(*this, Out, Format, ID, level);
  return Out;
}

bool TXMLObject::SaveToFile(std::string_view FileName, bool Format, bool ID, bool Safe, bool UTF8) const {
  AnsiString S = XML(Format, ID, 0);
  // A tree that writes nothing is refused before the file is touched.
  if (S.empty()) return false;
  return SystemUnit::SaveStringToFile(S, FileName, false, false, UTF8, Safe);
}

bool TXMLObject::Sanitize(bool bFix) {
  // This node cannot remove itself, so if it is invalid the answer is false even with bFix.
  if (IsInvalidNode(*this)) return false;
  // Depth first with an explicit stack (any depth is safe). A node is judged
  // before its children; an invalid one is removed with its subtree, or,
  // without bFix, answers false for the whole tree.
  std::vector<std::pair<TXMLObject*, size_t>> Stack{{this, 0}};
  while (!Stack.empty()) {
    auto& [Node, I] = Stack.back();
    if (I >= Node->Children.size()) {
      Stack.pop_back();
      continue;
    }
    TXMLObject* C = Node->Children[I].get();
    if (IsInvalidNode(*C)) {
      if (!bFix) return false;
      // The next sibling moves into slot I, so the index is not advanced.
      Node->Children.erase(Node->Children.begin() + static_cast<std::ptrdiff_t>(I));
      continue;
    }
    ++I;
    Stack.emplace_back(C, 0);
  }
  return true;
}

}  // namespace XMLUnit
