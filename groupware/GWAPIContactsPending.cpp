// Minimal forms of neighbouring services (see GWAPIContactsPending.h).

#include "groupware/GWAPIContactsPending.h"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <random>

#include "Components/Lib/FileUnit.h"
#include "core/CommandUnitConfig.h"
#include "core/StructureUnit.h"
#include "db/CalendarDB.h"
#include "groupware/CalendarCore.h"
#include "groupware/GWFolders.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitTypes.h"

