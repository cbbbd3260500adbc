/*
 * Holds the session lists, one slot per service kind, and empties them at close-down.
 */
#include "core/SessionUnit.h"

namespace SessionUnit {

std::array<std::unique_ptr<TSessionList>, SessionHistoryLists> SessionHistory;

void FreeSessionHistory() {
  for (auto& List : SessionHistory) {
    if (List) List->clear();
    List.reset();
  }
}

}  // namespace SessionUnit
