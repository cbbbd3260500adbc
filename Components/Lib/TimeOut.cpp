/*
 * Turns milliseconds into a fraction of a day, so 43,200,000 ms puts the deadline 0.5 after now.
 */
#include "Components/Lib/TimeOut.h"

#include "platform/rtl/DateUtils.h"

namespace TimeOut {

void InitTimeOut(uint32_t MS, TTimeOut& TimeOutVar) {
  TimeOutVar.CompareTime = rtl::Now() + static_cast<double>(MS) / rtl::MSecsPerDay;
}

bool ProceedTimeOut(const TTimeOut& TimeOutVar) { return rtl::Now() >= TimeOutVar.CompareTime; }

}  // namespace TimeOut
