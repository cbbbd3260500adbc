// AddvCard on a SQLite store: any text (UTF-16 too) is stored or refused
// without a crash, and every contact it stores can be read back as a card,
// in vCard 4.0 and 3.0; that card copied into the store twice reads back
// the same both times, and the same again after a SIF client sent back what
// it was given of it unchanged (what the SIF form does not carry stays). An
// ActiveSync client's unchanged update is stored too. The store is emptied
// after each input.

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

/// Card stored alone in the emptied folder and read back; pID receives the
/// contact's id.
std::string Copy(fuzzstore::TStore& St, const std::string& Card, std::string* pID = nullptr) {
  fuzzstore::EmptyContacts(St);
  const std::string ID = GWAPIUnit::AddvCard(St.FolderSession, Card, "", "");
  if (ID.empty()) std::abort();  // a card the store wrote is stored again
  if (pID) *pID = ID;
  return GWAPIUnit::GetvCard(St.FolderSession, ID, "");
}

/// The contact ID updated by a client of the synchronisation Form that sends
/// back unchanged what it was given; false when the form gives no text.
bool SyncUnchanged(fuzzstore::TStore& St, const std::string& ID, const char* Form) {
  const std::string XML = GWAPIUnit::GetvCard(St.FolderSession, ID, Form);
  if (XML.empty()) return false;
  if (GWAPIUnit::AddvCard(St.FolderSession, XML, ID, Form) != ID) {
    fprintf(stderr, "%s update refused\n%s\n", Form, XML.c_str());
    std::abort();
  }
  return true;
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
    std::string ID3;
    const std::string Card3 = Copy(St, Card2, &ID3);
    // Left out of the comparison:
    // - the store's own id for the copy and the times it made and changed it;
    // - a property a card holds twice, such as two photos: the store models
    //   one and keeps the other as it came, which the next copy may model.
    const std::initializer_list<std::string_view> Own = {"X-SERVER-UID:", "CREATED:", "REV:", "X-DTSTAMP:"};
    if (FuzzSortedLines(Card3, Own, true) != FuzzSortedLines(Card2, Own, true)) {
      fprintf(stderr, "CARD1[%s]\nCARD2[%s]\n", Card2.c_str(), Card3.c_str());
      std::abort();
    }
    if (SyncUnchanged(St, ID3, "sif")) {
      const std::string Card4 = GWAPIUnit::GetvCard(St.FolderSession, ID3, "");
      if (FuzzSortedLines(Card4, Own, true) != FuzzSortedLines(Card3, Own, true)) {
        fprintf(stderr, "BEFORE[%s]\nAFTER SIF[%s]\n", Card3.c_str(), Card4.c_str());
        std::abort();
      }
    }
    (void)SyncUnchanged(St, ID3, "eas");
  }
  fuzzstore::EmptyContacts(St);
  return 0;
}
