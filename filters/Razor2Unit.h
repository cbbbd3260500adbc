#pragma once
// Razor2Unit: the Razor spam-signature client's module. Only its start-up
// and close-down are present; they count.

#include <cstdint>

namespace Razor2Unit {

/// Start-ups not yet closed down.
extern int32_t Razor2InitCount;
void InitRazor2Unit();
void DoneRazor2Unit();

}  // namespace Razor2Unit
