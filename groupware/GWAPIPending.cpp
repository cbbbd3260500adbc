// Minimal forms of neighbouring services (see GWAPIPending.h).

#include "groupware/GWAPIPending.h"

#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"

namespace GWLDAPUnit {

bool IsLDAPSync(GWHelperUnit::TGWSessionObject&, int) { return false; }

bool LDAPRenamePublicFolder(GWHelperUnit::TGWSessionObject&, int, std::string_view) { return true; }

}  // namespace GWLDAPUnit

namespace GWHelperUnit {

TGroupwareQueue* GroupwareQueue = nullptr;

bool TGroupwareQueue::Add(TGWQueueType, std::string_view, std::string_view) { return true; }

}  // namespace GWHelperUnit

