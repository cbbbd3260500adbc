// Fuzzes the directory cache's handling of folder paths that come from the
// disk or from its own tables: the decoding of stored column text, the
// encoding round trip, the walk of a relative path through a folder tree,
// and the write queue's split of an ancestor list into statements.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/DirectoryCacheUnit.h"
#include "db/DBTypes.h"
#include "db/QueryBuilderUnit.h"

namespace {

// Folder paths are far shorter; longer inputs are cut.
constexpr std::size_t kMaxFuzzInput = 8 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace DirectoryCacheUnit;
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string In(reinterpret_cast<const char*>(Data), Size);

  // Stored text of any form decodes without fault.
  (void)TDirectoryCache::DBDecodeSearchPath(In);
  // What the cache writes reads back as it was.
  const std::string Stored = TDirectoryCache::EncodeSearchPath(In);
  if ((Stored.find('=') != std::string::npos) != TDirectoryCache::EncodingNeeded(In)) std::abort();
  if (TDirectoryCache::DBDecodeSearchPath(Stored) != In) std::abort();

  // A relative path walked through a tree: what was added is found again.
  TDirectoryTree Tree("", 1, "top");
  const size_t Slash = In.rfind('/', In.empty() ? 0 : In.size() - 2);
  const std::string Name = In.substr(Slash == std::string::npos ? 0 : Slash + 1);
  std::string Dir = Name;
  if (!Dir.empty() && Dir.back() == '/') Dir.pop_back();
  if (Tree.Add(In, Dir, 1, 1, 0, 0, 1) && !Dir.empty() && Dir.find('/') == std::string::npos &&
      In.find('/') != 0 && In.find("//") == std::string::npos && !In.empty() && In.back() == '/' &&
      Tree.GetNode(In, Dir) == nullptr)
    std::abort();
  (void)Tree.ConvertToString();

  // An ancestor list of any form becomes statements.
  TWriteCache W;
  W.AddItem(10, 1, 1, In, false);
  W.AddItem(10, 1, 1, In, true);
  std::vector<std::unique_ptr<QueryBuilderUnit::TDBQueryBuilder>> A, B, C;
  W.GetSQLLists(DBTypes::dbtSQLite, A, B, C);
  if (!W.IsEmpty()) std::abort();
  for (auto* L : {&A, &B, &C})
    for (auto& Q : *L) (void)Q->FormatSQL(DBTypes::ProcessDBDetails(DBTypes::dbtSQLite));
  return 0;
}
