#pragma once
// ProcessUnit: ending another process by its id.

#include <cstdint>

namespace ProcessUnit {

/// Ends the process pid at once. True when it was ended, and when no
/// process has that id (nothing is reported then). False when the process
/// cannot be looked at ("kill - Error opening Process %d, err=%d") or keeps
/// refusing ("kill - TerminateProcess Failed %d, err=%d" per attempt; an
/// access refusal is tried once more after 500 ms). Reports go through the
/// error-log facade. sig is accepted for the shape of the POSIX call and has
/// no effect: the end is always immediate.
bool kill(uint32_t pid, uint32_t sig);

}  // namespace ProcessUnit
