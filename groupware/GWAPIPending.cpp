// Minimal forms of neighbouring services (see GWAPIPending.h).

#include "groupware/GWAPIPending.h"

#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"


