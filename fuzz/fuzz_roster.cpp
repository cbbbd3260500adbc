// Fuzzes the roster file reader: the input is a "roster.dat". What is read
// is written back and read again, which must give the same items (the
// writer encodes every field the reader decodes); reading with a contact
// and a group selection must not fail either.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "messaging/IMUnitRoster.h"

namespace {

// Longer files only repeat the line loop.
constexpr std::size_t kMaxFuzzInput = 64 * 1024;

bool SameItems(const IMUnit::TRoster& A, const IMUnit::TRoster& B) {
  if (A.size() != B.size()) return false;
  for (std::size_t I = 0; I < A.size(); ++I) {
    const IMUnit::TRosterItem &X = A[I], &Y = B[I];
    if (X.JID != Y.JID || X.Name != Y.Name || X.Groups != Y.Groups || X.Ask != Y.Ask || X.XTags != Y.XTags ||
        X.FType != Y.FType || X.SubscriptionValue != Y.SubscriptionValue)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size > kMaxFuzzInput) Size = kMaxFuzzInput;
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  IMUnit::TRoster R;
  IMUnit::ParseRosterText(Text, R);
  IMUnit::TRoster Again;
  IMUnit::ParseRosterText(IMUnit::RosterToText(R), Again);
  if (!SameItems(R, Again)) std::abort();

  IMUnit::TRoster One, Shared;
  if (!R.empty()) IMUnit::ParseRosterText(Text, One, R.front().JID, {}, false, false);
  IMUnit::ParseRosterText(Text, Shared, "a@b", "friends;work", true, true);
  for (const IMUnit::TRosterItem& I : Shared)
    if (I.SubscriptionValue != 3) std::abort();
  return 0;
}
