#include "core/ServicesFuncUnit.h"

namespace ServicesFuncUnit {

void CheckServiceStartup() {}

}  // namespace ServicesFuncUnit
