// The dial plan's file on arbitrary text: read, written back and read
// again; what was written reads back to the same file, and group and range
// expansion of every extension ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Components/Lib/SystemUnit.h"
#include "FuzzTempFolder.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnitConfig.h"
#include "voip/SIPRules.h"

namespace {
char FolderTemplate[] = "/tmp/fuzz_siprules_XXXXXX";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > 64 * 1024) return 0;
  static const std::string Folder = [] {
    const std::string F = fuzzsupport::TempFolder(FolderTemplate);
    CommandUnit::ConfigPath = F;
    DomainUnit::DomainList = std::make_unique<DomainUnit::TDomainList>();
    DomainUnit::DomainList->push_back(DomainUnit::MakeDomainEntry("example.com"));
    DomainUnit::LoadDomainTables();
    return F;
  }();
  using namespace SIPUnit;
  const std::string File = Folder + "siprules.dat";
  SystemUnit::SaveStringToFile(std::string(reinterpret_cast<const char*>(Data), Size), File);
  TSIPRules First;
  TSIPRulesObject::Load(File, First);
  auto A = First.Get();
  for (const TSIPNumber& E : A->Extensions) {
    TSIPRulesObject::ExpandExtensionGroups(*A, E.Number, 1, 0, false);
    TSIPRulesObject::ExpandExtensionGroups(*A, E.Members, 0, 0, false);
  }
  TSIPRulesObject::GetExtensionList(*A, 0);
  // What this system writes it reads back unchanged: the file written from
  // the first reading is written again the same from the second.
  if (!TSIPRulesObject::Save(File, First)) return 0;
  const std::string Written = SystemUnit::LoadFileToString(File);
  TSIPRules Second;
  TSIPRulesObject::Load(File, Second);
  if (!TSIPRulesObject::Save(File, Second)) std::abort();
  if (SystemUnit::LoadFileToString(File) != Written) std::abort();
  return 0;
}
