// Fuzzes the "acl.dat" reader: the input is read as an access list (by
// folder and by identifier), written back, and the written form must read
// back to itself; the rights of a few identifiers on a few folders are
// asked for on the way.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "messaging/IMAPSharedACL.h"

namespace {
constexpr std::size_t kMaxFuzzInput = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) return 0;
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  using namespace IMAPShared;

  TACLTable ByFolder, ById;
  TACLNames Names;
  ACLTextToHash(Text, ByFolder, true, &Names);
  ACLTextToHash(Text, ById, false, nullptr);

  const std::string Written = HashToACLText(ByFolder, true, &Names);
  TACLTable Again;
  TACLNames AgainNames;
  ACLTextToHash(Written, Again, true, &AgainNames);
  if (HashToACLText(Again, true, &AgainNames) != Written) std::abort();
  // Both readings hold the same entries.
  size_t Entries = 0, EntriesById = 0;
  for (const auto& [Folder, Ids] : ByFolder)
    for (const auto& [Id, Value] : Ids) {
      ++Entries;
      if (HashOfHashGet(&ById, Id, Folder) != Value) std::abort();
    }
  for (const auto& [Id, Folders] : ById) EntriesById += Folders.Count();
  if (Entries != EntriesById) std::abort();

  for (std::string_view Folder : {"", ".", "inbox", "inbox/a/b", "*"})
    for (std::string_view User : {"anyone", "a@b.c"}) {
      bool Inherited = false;
      const uint32_t Rights = GetACLRightFromHash(ByFolder, Folder, User, Inherited, true);
      if (Rights >> ACLRightsCount) std::abort();
      (void)UpdateVirtualRights(NumToRights(Rights, Inherited));
    }
  return 0;
}
