#pragma once
// AVPluginUnitPrivate: what the dispatcher and the engine bindings share
// inside AVPluginUnit (not for other modules).

#include <cstdint>
#include <string>
#include <string_view>

namespace AVPluginUnit {

/// An engine gave a real verdict (infected or clean) for the current scan
/// of the calling thread.
void MarkScanDone();
/// For tests: lets the next `AVInit` try at once after a failed start.
void ResetStartDelay();
/// A date in the system's short date format ("yyyy-mm-dd"); empty when
/// the date is not valid.
std::string ShortDateText(int Year, int Month, int Day);

}  // namespace AVPluginUnit
