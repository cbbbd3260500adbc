#pragma once
// TimeOut: simple deadline values that polling loops (TLS, pipes) test.

#include <cstdint>

#include "platform/rtl/SysUtils.h"

namespace TimeOut {

/// A deadline: the local date-time (days) at which the time-out falls due.
struct TTimeOut {
  rtl::TDateTime CompareTime;
};
static_assert(sizeof(TTimeOut) == 8);

/// Sets the deadline MS milliseconds from now.
void InitTimeOut(uint32_t MS, TTimeOut& TimeOutVar);
/// True once the deadline has been reached.
bool ProceedTimeOut(const TTimeOut& TimeOutVar);

}  // namespace TimeOut
