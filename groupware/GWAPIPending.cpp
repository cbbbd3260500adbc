// Minimal forms of neighbouring services (see GWAPIPending.h).

#include "groupware/GWAPIPending.h"

#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"

namespace GWHelperUnit {

TGroupwareQueue* GroupwareQueue = nullptr;

bool TGroupwareQueue::Add(TGWQueueType, std::string_view, std::string_view) { return true; }

}  // namespace GWHelperUnit

