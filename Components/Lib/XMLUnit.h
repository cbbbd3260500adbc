#pragma once
// XMLUnit: the system's XML support. Text-level routines (escaping and
// unescaping of values with the HTML Latin-1 entities, stripping tags from
// HTML or XML text), a flat scanner that finds elements by tag name in a
// source text without building a tree, and `TXMLObject`, the element tree
// that configuration files, protocol payloads and replies are parsed into and
// written back from.
//
// All text is 8-bit; values and sources are normally UTF-8. Positions are
// 1-based. The tree parser is tolerant, not validating: it never raises and
// never recurses; nesting deeper than `XMLMaxDepth` ends the parse with an
// error result.
//
// Name characters of the scanner and of the tree parser: A-Z, a-z, 0-9, "-",
// ".", ":", "_".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace XMLUnit {

using AnsiString = std::string;

/// Deepest element nesting the tree parser accepts (the document container
/// is level 0, a top-level element level 1). A deeper element ends the parse
/// and `ParseXML` answers false.
inline constexpr int XMLMaxDepth = 256;
/// Indentation steps (two blanks each) the formatted writer gives at most:
/// deeper elements are written with the indentation of that depth, so that the formatted text of a deep
/// document stays within a small multiple of its plain text.
inline constexpr int XMLMaxIndentLevel = 16;

/// How a value crosses the tree or the scanner.
enum TXMLEncodeType : uint8_t {
  xetXML = 0,   ///< escaped on the way in, unescaped on the way out
  xetNone = 1,  ///< passes unchanged
};

/// The cursor of the flat scanner.
struct TXMLType {
  AnsiString Source;  ///< the whole text
  AnsiString Item;    ///< the tag name looked for
  int32_t Pos = 0;    ///< 1-based position after the last match; 0 = from the start
};

/// One attribute: name and value.
struct TXMLAttribute {
  AnsiString Item;
  AnsiString Value;
};
using TXMLAttributes = std::vector<TXMLAttribute>;

// ---- Escaping -----------------------------------------------------------------

/// With `xetNone` S unchanged. Otherwise "&" "<" ">" and the double quote
/// become "&amp;" "&lt;" "&gt;" "&quot;", the apostrophe "&apos;" (left as it
/// is with HTML); TAB, LF and CR become "&#9;", "&#10;", "&#13;"; every other
/// byte below 32 becomes a blank; bytes of 128 and above pass unchanged.
AnsiString EncodeXMLString(std::string_view S, TXMLEncodeType Encode = xetXML, bool HTML = false);
/// With `xetXML` and an "&" in S, `DecodeHTMLEntities(S)`; otherwise S.
AnsiString DecodeXMLString(std::string_view S, TXMLEncodeType Encode = xetXML);
/// Replaces entity references by UTF-8 text. References are "&" + a name of
/// 1 to 7 bytes + ";". "#" + decimal digits gives the UTF-8 form of that code
/// point (1 to U+10FFFF, surrogates excluded; others stay unchanged, there
/// is no hexadecimal form); amp, quot, apos, lt, gt and nbsp (a plain blank)
/// in any case; the other HTML 4 Latin-1 names (iexcl to yuml, exact case)
/// give U+00A1 to U+00FF. Unknown references stay. Decoded text is never
/// decoded again ("&amp;lt;" gives "&lt;").
AnsiString DecodeHTMLEntities(std::string_view S);
/// Plain text of an HTML or XML text: every "<...>" with no "<" inside is
/// deleted (with BRSpace a br or br/ tag becomes one blank); a "<" followed
/// by another "<" or by nothing stays. With SpecialProtocol and "http://" in
/// the text, a blank and the scheme and host of the first such address are
/// appended first. With DecodeEntities the result is then unescaped.
AnsiString RemoveXMLTags(std::string_view S, bool SpecialProtocol = false, bool BRSpace = false,
                         bool DecodeEntities = false);

// ---- Flat scanner (all answer true on success; the cursor is changed) ------------

/// Sets Source and Item, Pos := 0; true.
bool XMLSetSource(TXMLType& XML, std::string_view Source, std::string_view Item = {});
/// Clears the cursor and reads the whole file (path in the system code page)
/// into Source. True when the file could be opened; false otherwise. A short
/// read raises rtl::EInOutError.
bool XMLGetFileSource(TXMLType& XML, std::string_view FileName);
/// Sets Item, Pos := 0; true.
bool XMLSetItem(TXMLType& XML, std::string_view Item);
/// Clears Source and Item; true.
bool XMLFree(TXMLType& XML);
/// Pos := 0, Item cleared, then `XMLGetNextTag`.
bool XMLGetFirstTag(TXMLType& XML, AnsiString& Value);
/// From Pos (at least 1) finds the next "<" followed later by a blank, "/"
/// or ">"; Value := the text between (the tag name; empty for an end tag,
/// "?xml" for a declaration); Pos := the byte after that terminator. False
/// (Value empty) when there is none.
bool XMLGetNextTag(TXMLType& XML, AnsiString& Value);
/// Sets Item, Pos := 0, then `XMLGetNextItem`.
bool XMLGetFirstItem(TXMLType& XML, std::string_view Item, AnsiString& Value, bool IncludeTag = false,
                     TXMLEncodeType Decode = xetXML);
/// The next element named Item after Pos. An opening "<" + Item counts only
/// when TAB, LF, CR, blank, "/" or ">" follows the name. An empty element
/// ("/>") answers true with Value empty, or with IncludeTag the tag text.
/// Otherwise the content runs to the first "</" + Item + ">" (exact case,
/// nesting not counted); Value is the content, or with IncludeTag the whole
/// element; Pos := the closing ">". False (Value empty) when there is no
/// opening, no ">" or no closing tag (Pos then stays at the start tag's
/// ">"). Unless Decode is `xetNone` a non-empty Value is unescaped.
bool XMLGetNextItem(TXMLType& XML, AnsiString& Value, bool IncludeTag = false,
                    TXMLEncodeType Decode = xetXML);
/// The text after the first "<" up to the first blank, "/" or ">"; empty
/// when there is none.
AnsiString XMLGetTagName(std::string_view Tag);
/// Attr := the attributes of a start-tag text, in order; only quoted values
/// ('"' or "'") are recognised, names are trimmed, values unescaped unless
/// `xetNone`. With a non-empty Attribute only attributes of that name
/// (case-sensitive) are listed. Tags of 2 bytes or fewer give none. Always
/// true.
bool XMLGetTagAttributes(std::string_view Tag, TXMLAttributes& Attr, TXMLEncodeType Encode = xetXML,
                         std::string_view Attribute = {});
/// The value of the first attribute named Attribute (case-sensitive),
/// unescaped unless `xetNone`; empty when missing.
AnsiString XMLGetTagAttribute(std::string_view Tag, std::string_view Attribute,
                              TXMLEncodeType Encode = xetXML);
/// `XMLGetFirstItem` of Child on a cursor over Tag: the value, or empty.
AnsiString GetTagChild(std::string_view Tag, std::string_view Child, bool IncludeTag = false,
                       TXMLEncodeType Decode = xetXML);
/// Every element named Child in Tag, each followed by ";;"; with RemoveDelim
/// the final ";;" is cut.
AnsiString GetTagChilds(std::string_view Tag, std::string_view Child, bool IncludeTag = false,
                        TXMLEncodeType Decode = xetXML, bool RemoveDelim = false);

// ---- Values -------------------------------------------------------------------------

/// "1" or "0".
AnsiString GetXMLBooleanString(bool B);
/// True for "true" or "yes" (any case) and for a number other than 0.
bool GetXMLStringBoolean(std::string_view S);
/// True when S is a valid element or attribute name judged as Latin-1: every
/// byte is ":", "_", A-Z, a-z or 192 and above except 215 and 247; from the
/// second byte on also "-", ".", 0-9 and 183. An empty S is valid.
bool IsXMLValid(std::string_view S);

// ---- The element tree -----------------------------------------------------------

enum TXMLObjectType : uint8_t {
  xtNone = 0,            ///< ordinary element
  xtEndTag = 1,
  xtPartTag = 2,
  xtXMLDeclaration = 3,  ///< "<?name ...?>"
};

enum TXMLDataType : uint8_t {
  xdtPCDATA = 0,  ///< text
  xdtCDATA = 1,   ///< written as a CDATA section
};

/// One node. A node with a tag name is an element; one without is either a
/// document container (its children are the top-level nodes) or a text node
/// holding a run of character data of mixed content. A node owns its
/// children.
class TXMLObject {
 public:
  std::vector<std::unique_ptr<TXMLObject>> Children;  ///< document order, owned
  TXMLAttributes Attributes;  ///< document order; values in escaped form
  AnsiString XMLValue;        ///< the text, escaped unless set with `xetNone`
  AnsiString XMLTagName;      ///< empty for text nodes and containers
  bool XMLNSTag = false;      ///< the name holds ":"
  TXMLObjectType XMLType = xtNone;
  TXMLDataType XMLDataType = xdtPCDATA;

  /// Empty node.
  TXMLObject() = default;
  /// Deep copy of XML with its children and attributes.
  TXMLObject(const TXMLObject& XML);
  TXMLObject& operator=(const TXMLObject& XML);
  TXMLObject(TXMLObject&&) noexcept = default;
  TXMLObject& operator=(TXMLObject&&) noexcept = default;
  /// Frees the subtree without recursing (any depth is safe).
  ~TXMLObject();

  /// Frees all children, clears attributes, value and tag name; the three
  /// flags stay.
  void Reset();

  // -- Building --
  /// Appends a new child named TagName (`XMLNSTag` from ":", `XMLDataType` :=
  /// ValueDataType); a non-empty Value is set with `SetValue`. Returns the
  /// child (owned by this node).
  TXMLObject* AddChild(std::string_view TagName, std::string_view Value = {},
                       TXMLEncodeType Encode = xetXML, TXMLDataType ValueDataType = xdtPCDATA);
  /// Appends an existing node as the last child and takes ownership; returns
  /// it (nullptr for a null node, nothing appended).
  TXMLObject* AddChild(std::unique_ptr<TXMLObject> Value);
  /// Integer values are written in decimal, Booleans as "1" or "0".
  template <class T>
    requires std::is_integral_v<T>
  TXMLObject* AddChild(std::string_view TagName, T Value) {
    if constexpr (std::is_same_v<T, bool>)
      return AddChild(TagName, std::string_view(Value ? "1" : "0"));
    else
      return AddChild(TagName, std::string_view(std::to_string(Value)));
  }
  /// One child per item of the ";;"-separated Value (items trimmed, empty
  /// items skipped).
  void AddChilds(std::string_view TagName, std::string_view Value, TXMLEncodeType Encode = xetXML,
                 TXMLDataType ValueDataType = xdtPCDATA);
  /// The first child named TagName (created and appended when missing), its
  /// tag, `XMLNSTag`, value and data type set as by `AddChild`; an empty
  /// Value clears the old one. Returns the child.
  TXMLObject* SetChild(std::string_view TagName, std::string_view Value = {},
                       TXMLEncodeType Encode = xetXML, TXMLDataType ValueDataType = xdtPCDATA);
  /// `XMLValue` := Value, escaped (non-HTML) unless `xetNone`;
  /// `XMLDataType` := ValueDataType.
  void SetValue(std::string_view Value, TXMLEncodeType Encode = xetXML,
                TXMLDataType ValueDataType = xdtPCDATA);
  /// Adds, changes or removes an attribute. Nothing when Value is empty and
  /// Find is clear. With Find the attribute is looked up first; a non-empty
  /// Value (or a missing attribute) is stored (escaped unless `xetNone`) in
  /// the found attribute or a new last one; an empty Value removes a found
  /// attribute (the last one takes its place).
  void AddAttribute(std::string_view Attribute, std::string_view Value, TXMLEncodeType Encode = xetXML,
                    bool Find = false, bool CaseInsensitive = false);
  /// `XPath(Path, xetXML, &node, true)`, then the node's value := Val.
  void SetXPath(std::string_view Path, std::string_view Val);

  // -- Reading --
  /// `XMLValue`, unescaped unless `xetNone`.
  AnsiString Value(TXMLEncodeType Decode = xetXML) const;
  /// The value read as a decimal number (0 when it is not one).
  int32_t AsInteger() const;
  /// `AsInteger` is not 0.
  bool AsBoolean() const;
  /// Index of the first attribute named Attribute (exact, or ignoring ASCII
  /// case); -1 when none.
  int GetAttributeIndex(std::string_view Attribute, bool CaseInsensitive = false) const;
  /// That attribute (stored, escaped value), or nullptr.
  TXMLAttribute* GetAttribute(std::string_view Attribute, bool CaseInsensitive = false);
  const TXMLAttribute* GetAttribute(std::string_view Attribute, bool CaseInsensitive = false) const;
  /// Its value, unescaped unless `xetNone`; empty when missing.
  AnsiString Attribute(std::string_view Attribute, TXMLEncodeType Decode = xetXML,
                       bool CaseInsensitive = false) const;
  /// The first child named TagName (or, for a prefixed child name, whose part
  /// after the first ":" is TagName) that satisfies XPathCond when that is
  /// not empty; nullptr when none. A condition is `name=value`, `name@attr=
  /// value` or `@attr=value` (double quotes in the value are removed): the
  /// named child (first of that name) or the candidate itself must exist and
  /// its attribute (unescaped), or else its stored value, equal the value.
  TXMLObject* Child(std::string_view TagName, std::string_view XPathCond = {}) const;
  /// Follows a "/"-separated path of steps `name`, `name[cond]`, `name@attr`
  /// or `@attr` (the current node's attribute); empty steps are skipped.
  /// Returns the last step's attribute when one is named, else the node's
  /// value (unescaped unless `xetNone`); empty when the path is not found.
  /// *PXML (when given) receives the node, or nullptr. With Create_ missing
  /// steps are appended (with what their condition names).
  AnsiString XPath(std::string_view Path, TXMLEncodeType Decode = xetXML, TXMLObject** PXML = nullptr,
                   bool Create_ = false);

  // -- Documents --
  /// Parses the text and appends its nodes to this node's children. Values
  /// and attributes stay in their escaped form; CDATA content is stored
  /// escaped with `XMLDataType` CDATA; text between child elements becomes
  /// text nodes; whitespace-only text, comments, DOCTYPE and other "!"
  /// constructs are dropped. A declaration naming an encoding other than
  /// UTF-8 converts the rest of the text to UTF-8 (once per text); with
  /// ParseXMLDeclaration top-level declarations are kept as
  /// `xtXMLDeclaration` nodes (the encoding of a converted one then reads
  /// "UTF-8"), otherwise dropped. An end tag closes the innermost element
  /// whatever its name; a missing end tag or ">" ends the document. Never
  /// raises. True when the text was parsed; false when nesting exceeded
  /// `XMLMaxDepth` (parsing stopped there; what was parsed before it stays).
  bool ParseXML(std::string_view XML, bool ParseXMLDeclaration = false);
  /// Loads the file (byte-order mark removed) and parses it. False for a
  /// missing or empty file, or when `ParseXML` answers false.
  bool ParseXMLFile(std::string_view FileName, bool ParseXMLDeclaration = false, bool UTF8 = false);
  /// The XML text of this node. With ID the UTF-8 declaration line first
  /// (elements only); with Format CR LF after each element and two blanks of
  /// indentation per level below level 1, down to `XMLMaxIndentLevel`. A
  /// node without a tag name writes its value and its children only.
  /// Attribute values are written as stored between double quotes (a double
  /// quote in them as "&quot;"); CDATA values as stored (escaped) inside
  /// "<![CDATA[" "]]>". Never recurses: a tree of any depth is safe.
  AnsiString XML(bool Format = false, bool ID = false, int level = 0) const;
  /// Writes `XML(Format, ID, 0)` with `SystemUnit::SaveStringToFile`; false
  /// for an empty text or a failed write.
  bool SaveToFile(std::string_view FileName, bool Format = false, bool ID = false, bool Safe = false,
                  bool UTF8 = false) const;
  /// False when this node is invalid (a name failing `IsXMLValid`, except
  /// for declarations, or an attribute with an empty value or invalid name)
  /// or, without bFix, when any node below it is invalid. With bFix invalid
  /// nodes below are removed with their subtrees and the result is true.
  /// Never recurses: a tree of any depth is safe.
  bool Sanitize(bool bFix);
};

/// Default when XML is null or has no child named Child; otherwise that
/// child's `Value(Decode)` (with ForceIfBlank an empty value gives Default).
AnsiString GetXMLValue(const TXMLObject* XML, std::string_view Child, TXMLEncodeType Decode = xetXML,
                       std::string_view Default = {}, bool ForceIfBlank = false);
/// `XML->AddChild(Child, Value, Encode, xdtPCDATA)` when Value is not empty
/// and XML is not null; nothing otherwise.
void AddXMLValue(TXMLObject* XML, std::string_view Child, std::string_view Value,
                 TXMLEncodeType Encode = xetXML);

}  // namespace XMLUnit
