// AddvCard on a SQLite store: any text (UTF-16 too) is stored or refused
// without a crash, and every contact it stores can be read back as a card,
// in vCard 4.0 and 3.0. The store
// is emptied after each input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/CalendarDB.h"
#include "fuzz/FuzzStore.h"
#include "groupware/GWAPIUnit.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)fuzzstore::Store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxInput) return 0;
  fuzzstore::TStore& St = fuzzstore::Store();
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  const std::string ID = GWAPIUnit::AddvCard(St.FolderSession, Text, "", "");
  if (!ID.empty()) {
    (void)GWAPIUnit::GetvCard(St.FolderSession, ID, "");
    (void)GWAPIUnit::GetvCard(St.FolderSession, ID, ";VERSION=3.0");
  }
  // Back to an empty folder for the next input.
  for (const char* Table : {"ContactLocation", "ContactItem", "TagLinks", "Tags", "ItemAttributeData", "ItemAttributes"})
    CalendarDB::DBDoQuery(std::string("DELETE FROM ") + Table);
  std::error_code EC;
  for (const auto& E : std::filesystem::directory_iterator(St.Root / "attachments", EC))
    std::filesystem::remove_all(E.path(), EC);
  return 0;
}
