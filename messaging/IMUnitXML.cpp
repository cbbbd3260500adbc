/*
 * Turns XML text into a TXMLObject tree with expat, within limits on size, depth and node count,
 * and makes text fit to be written as XML. ParseXMLText points the parser at a TBuilder on its own
 * stack; the callbacks collect character data there and attach elements to the innermost open one.
 * The finished tree is handed to the caller's Root after the whole text has parsed, so a failed
 * parse leaves Root as it was. LoadXMLFile feeds a file through the same path.
 */
#include "messaging/IMUnitXML.h"

#include <expat.h>

#include <memory>
#include <vector>

#include "Components/Lib/SystemUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "messaging/XMPPConstUnit.h"
#include "platform/rtl/CodePage.h"

namespace IMUnit {

namespace {

using XMLUnit::TXMLObject;

struct TBuilder {
  XML_Parser Parser = nullptr;
  std::unique_ptr<TXMLObject> Top;   // the root element once started
  std::vector<TXMLObject*> Stack;    // open elements, innermost last
  std::string Text;                  // character data not yet stored
  std::size_t Nodes = 0;
  std::string Error;
  bool Failed = false;

  // Keeps the first reason and ends the parse for good. Expat may still deliver some callbacks
  // after XML_StopParser, which is why the handlers test Failed before they touch the tree.
  void Stop(std::string_view Why) {
    if (Failed) return;
    Failed = true;
    Error = std::string(Why) + " at line " + std::to_string(XML_GetCurrentLineNumber(Parser));
    XML_StopParser(Parser, XML_FALSE);
  }
  // Elements and separate text nodes share this limit; a text stored as an element's value costs
  // nothing.
  bool Count() {
    if (++Nodes > IMXMLMaxNodes) {
      Stop("too many nodes");
      return false;
    }
    return true;
  }
  /// Stores the collected text in the innermost element: as its value when
  /// it has no children yet and none follow, else as a text node.
  void FlushText(bool ClosingElement) {
    if (Stack.empty()) {
      Text.clear();
      return;
    }
    bool Blank = true;
    for (char C : Text)
      if (C != ' ' && C != '\t' && C != '\r' && C != '\n') Blank = false;
    if (Blank) {
      Text.clear();
      return;
    }
    TXMLObject* E = Stack.back();
    // An element a holding just "hi" gets it as its value. If a holds "hi", an empty element b and
    // then "yo", both texts become text nodes around b, which preserves the document order.
    if (ClosingElement && E->Children.empty() && E->XMLValue.empty()) {
      E->SetValue(Text);
    } else if (Count()) {
      auto T = std::make_unique<TXMLObject>();
      T->SetValue(Text);
      E->AddChild(std::move(T));
    }
    Text.clear();
  }
};

void XMLCALL OnStart(void* Data, const XML_Char* Name, const XML_Char** Attrs) {
  auto* B = static_cast<TBuilder*>(Data);
  if (B->Failed) return;
  if (static_cast<int>(B->Stack.size()) >= IMXMLMaxDepth) return B->Stop("nesting too deep");
  if (!B->Count()) return;
  // Text read so far precedes the new element, so it must be stored before that element is added.
  B->FlushText(false);
  auto E = std::make_unique<TXMLObject>();
  E->XMLTagName = Name;
  E->XMLNSTag = E->XMLTagName.find(':') != std::string::npos;
  for (int i = 0; Attrs[i] && Attrs[i + 1]; i += 2) {
    // Every attribute is kept, an empty one too (the tree's AddAttribute
    // would drop it).
    XMLUnit::TXMLAttribute A;
    A.Item = Attrs[i];
    // Expat delivers attribute values with their references already resolved, so they are escaped
    // again for the tree.
    A.Value = XMLUnit::EncodeXMLString(Attrs[i + 1]);
    E->Attributes.push_back(std::move(A));
  }
  // Taken before the move below: the tree owns the element, while Stack just points into it.
  TXMLObject* P = E.get();
  if (B->Stack.empty()) {
    B->Top = std::move(E);
  } else {
    B->Stack.back()->AddChild(std::move(E));
  }
  B->Stack.push_back(P);
}

void XMLCALL OnEnd(void* Data, const XML_Char*) {
  auto* B = static_cast<TBuilder*>(Data);
  if (B->Failed) return;
  // Must run before the pop, while the closing element is still the innermost one.
  B->FlushText(true);
  if (!B->Stack.empty()) B->Stack.pop_back();
}

void XMLCALL OnText(void* Data, const XML_Char* S, int Len) {
  auto* B = static_cast<TBuilder*>(Data);
  if (B->Failed || B->Stack.empty()) return;
  // Expat may split one run of text over several calls, so the pieces are joined until the next
  // tag.
  B->Text.append(S, static_cast<std::size_t>(Len));
}

/// A document type declaration with an internal subset could declare
/// entities: it is refused, so that no entity is ever expanded.
void XMLCALL OnDoctype(void* Data, const XML_Char*, const XML_Char*, const XML_Char*, int HasInternalSubset) {
  auto* B = static_cast<TBuilder*>(Data);
  if (HasInternalSubset) B->Stop("document type declarations are not accepted");
}

void XMLCALL OnEntityDecl(void* Data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  static_cast<TBuilder*>(Data)->Stop("entity declarations are not accepted");
}

}  // namespace

bool ParseXMLText(std::string_view Text, XMLUnit::TXMLObject& Root, std::string* Error) {
  if (Error) Error->clear();
  if (Text.size() > IMXMLMaxBytes) {
    if (Error) *Error = "document too large";
    return false;
  }
  TBuilder B;
  // Frees the parser on each way out of the function.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> P(XML_ParserCreate(nullptr),
                                                                                  &XML_ParserFree);
  if (!P) {
    if (Error) *Error = "out of memory";
    return false;
  }
  B.Parser = P.get();
  XML_SetUserData(B.Parser, &B);
  XML_SetElementHandler(B.Parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(B.Parser, OnText);
  XML_SetStartDoctypeDeclHandler(B.Parser, OnDoctype);
  XML_SetEntityDeclHandler(B.Parser, OnEntityDecl);
  XML_SetParamEntityParsing(B.Parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // The text is passed as the final chunk, so a document that breaks off early is an error.
  const XML_Status S = XML_Parse(B.Parser, Text.data(), static_cast<int>(Text.size()), XML_TRUE);
  if (S != XML_STATUS_OK || B.Failed || !B.Top) {
    if (Error) {
      // The builder's own reason comes first, because after a stop expat would merely report an
      // aborted parse. Empty input gives "no root element".
      if (B.Failed)
        *Error = B.Error;
      else if (!B.Top)
        *Error = "no root element";
      else
        *Error = std::string(XML_ErrorString(XML_GetErrorCode(B.Parser))) + " at line " +
                 std::to_string(XML_GetCurrentLineNumber(B.Parser));
    }
    return false;
  }
  Root.AddChild(std::move(B.Top));
  return true;
}

std::string XMLSafeText(std::string_view Text) {
  if (!XMPPConstUnit::IsUTF8(Text)) return rtl::AnsiToUTF8(Text);
  if (Text.find("\xEF\xBF") == std::string_view::npos) return std::string(Text);
  std::string R(Text);
  // U+FFFE and U+FFFF (EF BF BE and EF BF BF) are not allowed in XML; changing the last byte to BD
  // makes them U+FFFD without altering the length. Other characters starting with EF BF stay as
  // they are.
  for (std::size_t P = R.find("\xEF\xBF"); P != std::string::npos; P = R.find("\xEF\xBF", P + 3))
    if (P + 2 < R.size() && (R[P + 2] == '\xBE' || R[P + 2] == '\xBF')) R[P + 2] = '\xBD';
  return R;
}

bool LoadXMLFile(std::string_view FileName, XMLUnit::TXMLObject& Root, std::string* Error) {
  bool Failed = false;
  const std::string Text = SystemUnit::LoadFileToString(FileName, false, false, true, &Failed);
  // An empty file is reported as unreadable too, not as a parse error.
  if (Failed || Text.empty()) {
    if (Error) *Error = "cannot read " + std::string(FileName);
    return false;
  }
  return ParseXMLText(Text, Root, Error);
}

}  // namespace IMUnit
