// The element tree on hostile shapes: trees far deeper than the parser
// accepts, built through XPath, and the size of the formatted text of deep
// parsed documents.

#include <gtest/gtest.h>

#include <string>

#include "Components/Lib/XMLUnit.h"

using namespace XMLUnit;

namespace {

constexpr int kDeep = 50000;  // levels: far more than a thread's stack holds frames for

std::string DeepPath() {
  std::string Path;
  for (int I = 0; I < kDeep; ++I) Path += I ? "/a" : "a";
  return Path;
}

TEST(XMLTreeHostile, DeepTreeMadeThroughXPathIsWrittenAndSanitized) {
  TXMLObject Root;
  TXMLObject* Leaf = nullptr;
  Root.XPath(DeepPath(), xetXML, &Leaf, true);
  ASSERT_NE(Leaf, nullptr);
  Leaf->SetValue("v");

  const std::string Plain = Root.XML();
  std::string Expected;
  for (int I = 0; I < kDeep; ++I) Expected += "<a>";
  Expected += "v";
  for (int I = 0; I < kDeep; ++I) Expected += "</a>";
  EXPECT_EQ(Plain, Expected);
  EXPECT_FALSE(Root.XML(true).empty());

  EXPECT_TRUE(Root.Sanitize(false));
  // An invalid node deep down: found without fixing, removed with fixing.
  Leaf->AddChild("1bad");
  EXPECT_FALSE(Root.Sanitize(false));
  EXPECT_TRUE(Root.Sanitize(true));
  EXPECT_TRUE(Leaf->Children.empty());
  EXPECT_TRUE(Root.Sanitize(false));
}

TEST(XMLTreeHostile, SanitizeKeepsValidSiblingsAndJudgesEachLevel) {
  TXMLObject D;
  ASSERT_TRUE(D.ParseXML("<r><a><x/></a><b><c/></b><d/></r>"));
  TXMLObject* R = D.Children[0].get();
  R->Children[1]->XMLTagName = "9b";                // invalid with its subtree
  R->Children[0]->Children[0]->AddAttribute("k", "v");
  R->Children[0]->Children[0]->Attributes.push_back({"e", ""});  // an empty value is invalid
  EXPECT_FALSE(D.Sanitize(false));
  EXPECT_TRUE(D.Sanitize(true));
  EXPECT_EQ(D.XML(), "<r><a/><d/></r>");
}

TEST(XMLTreeHostile, FormattedTextOfADeepDocumentStaysBounded) {
  // A parsed document at the parser's depth limit, repeated: indentation of
  // two blanks per level would make it dozens of times larger.
  std::string One;
  for (int I = 0; I < XMLMaxDepth; ++I) One += "<a>";
  for (int I = 0; I < XMLMaxDepth; ++I) One += "</a>";
  std::string Src;
  while (Src.size() < 100000) Src += One;
  TXMLObject D;
  ASSERT_TRUE(D.ParseXML(Src));
  const std::string Formatted = D.XML(true);
  EXPECT_LT(Formatted.size(), Src.size() * 12);

  // Shallow levels keep their usual indentation; deep ones stop at the cap.
  TXMLObject S;
  ASSERT_TRUE(S.ParseXML("<r><a><b>t</b></a></r>"));
  EXPECT_EQ(S.XML(true), "<r>\r\n  <a>\r\n    <b>t</b>\r\n  </a>\r\n</r>\r\n");
  const std::string Deep = D.Children[0]->XML(true);
  const std::string Cap(static_cast<size_t>(XMLMaxIndentLevel) * 2, ' ');
  EXPECT_NE(Deep.find("\r\n" + Cap + "<a>"), std::string::npos);
  EXPECT_EQ(Deep.find("\r\n" + Cap + " "), std::string::npos);
}

}  // namespace
