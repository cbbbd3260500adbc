// AddvCard on a SQLite store: any text (UTF-16 too) is stored or refused
// without a crash, and every contact it stores can be read back as a card,
// in vCard 4.0 and 3.0; that card copied into the store twice reads back
// the same both times. The store is emptied after each input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "fuzz/FuzzSortedLines.h"
#include "fuzz/FuzzStore.h"
#include "groupware/GWAPIUnit.h"

namespace {

constexpr size_t kMaxInput = 16 * 1024;

/// Card stored alone in the emptied folder and read back.
std::string Copy(fuzzstore::TStore& St, const std::string& Card) {
  fuzzstore::EmptyContacts(St);
  const std::string ID = GWAPIUnit::AddvCard(St.FolderSession, Card, "", "");
  if (ID.empty()) std::abort();  // a card the store wrote is stored again
  return GWAPIUnit::GetvCard(St.FolderSession, ID, "");
}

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
    const std::string Card = GWAPIUnit::GetvCard(St.FolderSession, ID, "");
    (void)GWAPIUnit::GetvCard(St.FolderSession, ID, ";VERSION=3.0");
    // The card read back, stored into the emptied folder, and read back
    // again, stays the same from then on: a contact does not change each
    // time it is copied. (The first copy may put a card into the store's
    // own form once: a quoted list of types written as a list.)
    const std::string Card2 = Copy(St, Card);
    const std::string Card3 = Copy(St, Card2);
    // Left out of the comparison:
    // - the store's own id for the copy and the times it made and changed it;
    // - a property a card holds twice, such as two photos: the store models
    //   one and keeps the other as it came, which the next copy may model.
    const std::initializer_list<std::string_view> Own = {"X-SERVER-UID:", "CREATED:", "REV:", "X-DTSTAMP:"};
    if (FuzzSortedLines(Card3, Own, true) != FuzzSortedLines(Card2, Own, true)) {
      fprintf(stderr, "CARD1[%s]\nCARD2[%s]\n", Card2.c_str(), Card3.c_str());
      std::abort();
    }
  }
  fuzzstore::EmptyContacts(St);
  return 0;
}
