/*
 * Keeps a start-up count that close-down never takes below zero.
 */
#include "filters/Razor2Unit.h"

namespace Razor2Unit {

int32_t Razor2InitCount = 0;
void InitRazor2Unit() { ++Razor2InitCount; }
void DoneRazor2Unit() {
  if (Razor2InitCount > 0) --Razor2InitCount;
}

}  // namespace Razor2Unit
