#pragma once
// SessionUnit: the session history of the services, one list per service
// kind, kept for the services' status views. The services add the records;
// this module owns the lists and frees them at close-down.

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace SessionUnit {

/// One finished session as a service records it.
struct TSessionRecord {
  double Time = 0;   ///< when the session ended (local date-time)
  std::string Text;  ///< the service's description of the session
};
/// The sessions of one service kind, oldest first.
using TSessionList = std::vector<std::unique_ptr<TSessionRecord>>;
/// Number of service kinds (`ServicesFuncUnit::TServiceType`).
inline constexpr int SessionHistoryLists = 32;
/// One list per service kind, indexed by `TServiceType`; null until a
/// service makes its list.
extern std::array<std::unique_ptr<TSessionList>, SessionHistoryLists> SessionHistory;

/// Close-down: frees every record of the lists, then the lists (all null
/// afterwards). Not to be called while services still add records.
void FreeSessionHistory();

}  // namespace SessionUnit
