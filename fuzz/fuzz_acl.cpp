// Fuzzes the "acl.dat" reader: the input is read as an access list (by
// folder and by identifier), written back, and the written form must read
// back to itself; the rights of a few identifiers on a few folders are
// asked for on the way.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

  // Once written, the list reads back to itself (the first writing may
  // still clean identifiers, e.g. of a trailing dot).
  const auto Rewrite = [](const std::string& In) {
    TACLTable T;
    TACLNames N;
    ACLTextToHash(In, T, true, &N);
    return HashToACLText(T, true, &N);
  };
  // Entries and names of a text, in a fixed order (the writer's order of
  // lines and entries is free).
  const auto Canon = [](const std::string& In) {
    TACLTable T;
    TACLNames N;
    ACLTextToHash(In, T, false, &N);
    std::vector<std::string> R;
    for (const auto& [Id, Folders] : T)
      for (const auto& [Folder, Value] : Folders) R.push_back(Id + '\0' + Folder + '\0' + std::to_string(Value));
    for (const auto& [Id, Name] : N) R.push_back(Id + '\1' + Name);
    std::sort(R.begin(), R.end());
    return R;
  };
  const std::string Written = Rewrite(HashToACLText(ByFolder, true, &Names));
  if (Canon(Rewrite(Written)) != Canon(Written)) std::abort();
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
