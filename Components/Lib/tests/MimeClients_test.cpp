// Messages shaped like those of Outlook, Netscape, Eudora and PINE, read by
// the body walker and the block tree and compared with Python's email
// package (the .expected files beside them, made by make_expected.py):
// every leaf's decoded bytes, and the tree of entities.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Components/Lib/AnsiStringsUnit.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/MimeUnitBlocks.h"
#include "platform/rtl/SysUtils.h"
#include "testsupport/PythonReadings.h"

using namespace MimeUnit;
namespace fs = std::filesystem;

namespace {

// Ends in a slash because the tests append bare file names to it.
const std::string kClients = std::string(TEST_DATA_DIR) + "/mime/clients/";

struct TExpected {
  std::vector<std::string> Parts;   // "depth type"
  std::vector<std::string> Leaves;  // decoded bytes
};

// Keeps only lines of exactly three tab-separated fields. A "part" line gives depth and type,
// joined by a space to match DescribeTree's output; a "leaf" line gives its bytes as hex in the
// third field, and its second field is not used.
TExpected ReadExpected(const std::string& Path) {
  TExpected E;
  for (const auto& F : testsupport::ReadTabbedLines(Path)) {
    if (F.size() == 3 && F[0] == "part") E.Parts.push_back(F[1] + " " + F[2]);
    if (F.size() == 3 && F[0] == "leaf") E.Leaves.push_back(testsupport::FromHex(F[2]));
  }
  return E;
}

// Writes the tree in pre-order, a parent before its children, so that a flat list comparison also
// checks nesting. A multipart/mixed root with two plain children gives "0 multipart/mixed", "1
// text/plain", "1 text/plain". A block without a content type counts as text/plain, the MIME
// default.
void DescribeTree(const TMimeBlock& B, int Depth, std::vector<std::string>& Out) {
  std::string Type = rtl::LowerCase(rtl::Trim(B.GetContentType()));
  if (Type.empty()) Type = "text/plain";
  Out.push_back(std::to_string(Depth) + " " + Type);
  // Starts at 1, so item 0 is not visited; items that are not a TMimeBlock are skipped by the
  // cast.
  for (int i = 1; i < B.Count(); ++i)
    if (auto* Child = dynamic_cast<const TMimeBlock*>(B.Items(i))) DescribeTree(*Child, Depth + 1, Out);
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> Names;
  for (const auto& E : fs::directory_iterator(kClients))
    if (E.path().extension() == ".eml") Names.push_back(E.path().stem().string());
  // Directory iteration has no specified order; sorting keeps runs and their traces comparable.
  std::sort(Names.begin(), Names.end());
  return Names;
}

TEST(MimeClients, EveryLeafDecodesAsPythonsEmailReadsIt) {
  const std::vector<std::string> Names = Fixtures();
  // Guards against an empty or wrong data folder, where the loop would run zero times and the test
  // would pass without checking anything.
  ASSERT_GE(Names.size(), 5u);
  for (const std::string& Name : Names) {
    SCOPED_TRACE(Name);
    const TExpected E = ReadExpected(kClients + Name + ".expected");
    ASSERT_FALSE(E.Leaves.empty());
    AnsiStringsUnit::TAnsiStringList Parts;
    std::string First;
    int Lines = 0;
    EXPECT_FALSE(GetBodyString(kClients + Name + ".eml", First, 0, Lines, "*", nullptr, 0, false, false, nullptr,
                               false, false, &Parts));
    // Must be an ASSERT: the loop below indexes E.Leaves by the part number and would run past its
    // end if there were more parts than leaves.
    ASSERT_EQ(Parts.Count(), static_cast<int>(E.Leaves.size()));
    for (int i = 0; i < Parts.Count(); ++i) EXPECT_EQ(Parts.Get(i), E.Leaves[static_cast<std::size_t>(i)]) << "leaf " << i;
    // The text handed back through First is the first leaf, the same bytes as Parts entry 0.
    EXPECT_EQ(First, E.Leaves[0]);
  }
}

TEST(MimeClients, TheBlockTreeHasPythonsEntities) {
  for (const std::string& Name : Fixtures()) {
    SCOPED_TRACE(Name);
    const TExpected E = ReadExpected(kClients + Name + ".expected");
    TMail M;
    ASSERT_TRUE(M.LoadEmail(kClients + Name + ".eml"));
    std::vector<std::string> Tree;
    DescribeTree(M, 0, Tree);
    EXPECT_EQ(Tree, E.Parts);
  }
}

// Gives each test a scratch directory, removed with its contents afterwards. The process id in the
// name keeps test processes running at the same time out of each other's files.
class MimeClientsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir_ = fs::path(::testing::TempDir()) / ("mimeclients_" + std::to_string(getpid()));
    fs::create_directories(Dir_);
  }
  void TearDown() override { fs::remove_all(Dir_); }
  std::string Path(const std::string& Name) const { return (Dir_ / Name).string(); }
  fs::path Dir_;
};

TEST_F(MimeClientsFiles, WrappedMessagesKeepTheirParts) {
  // Loaded, saved unchanged, and wrapped into multipart/mixed with a footer:
  // Python's entities come back, the wrapped message one level deeper.
  std::ofstream(Path("footer.txt"), std::ios::binary) << "-- \r\nsent through the list\r\n";
  for (const std::string& Name : Fixtures()) {
    SCOPED_TRACE(Name);
    const std::string Source = kClients + Name + ".eml";
    {
      // The inner scope ends this object before the wrapping step, which loads the source afresh
      // into its own TMail.
      TMail M;
      M.LoadEmail(Source);
      M.SaveEmail(Path("same.eml"));
    }
    // An unmodified message must come back byte for byte, including line ends and header folding.
    EXPECT_EQ(testsupport::ReadFileBytes(Path("same.eml")), testsupport::ReadFileBytes(Source));
    TMail M;
    M.LoadEmail(Source);
    M.SwitchToMultipartMixed();
    M.InsertFooter(Path("footer.txt"), {});
    M.SaveEmail(Path("wrapped.eml"));
    const TExpected E = ReadExpected(kClients + Name + ".expected");
    AnsiStringsUnit::TAnsiStringList Parts;
    std::string First;
    int Lines = 0;
    GetBodyString(Path("wrapped.eml"), First, 0, Lines, "*", nullptr, 0, false, false, nullptr, false, false, &Parts);
    // The one extra leaf is the footer. The loop below expects the original leaves first and in
    // their old order, which leaves the footer in last place.
    ASSERT_EQ(Parts.Count(), static_cast<int>(E.Leaves.size()) + 1);
    for (std::size_t i = 0; i < E.Leaves.size(); ++i) EXPECT_EQ(Parts.Get(static_cast<int>(i)), E.Leaves[i]);
    TMail W;
    W.LoadEmail(Path("wrapped.eml"));
    std::vector<std::string> Tree;
    DescribeTree(W, 0, Tree);
    // Wrapping adds at least two entities, the new multipart/mixed root and the footer: a message
    // with 3 entities must now show 5 or more. Beyond this lower bound only the root is compared.
    ASSERT_GE(Tree.size(), E.Parts.size() + 2);
    EXPECT_EQ(Tree[0], "0 multipart/mixed");
  }
}

}  // namespace
