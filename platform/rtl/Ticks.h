#pragma once
// Run-time layer: the millisecond tick counter. A monotonic clock that never
// goes back when the wall clock is set; the one place every module reads
// tick counts from. Tests may put their own clock in its place.

#include <cstdint>

namespace rtl {

/// Milliseconds of a monotonic clock, cut to 32 bits: the value wraps to 0
/// after about 49.7 days, so callers take differences as unsigned 32-bit
/// (`Now - Start`), which stays right across one wrap. Never raises.
uint32_t GetTickCount();

/// The same clock in full 64-bit milliseconds (does not wrap in practice).
uint64_t GetTickCount64();

/// A replacement clock answering 64-bit milliseconds.
using TTickSource = uint64_t (*)();
/// Puts Source in place of the monotonic clock for both routines above
/// (nullptr restores it) and returns the source in use before. For tests.
TTickSource SetTickSource(TTickSource Source);

}  // namespace rtl
