// Minimal forms of neighbouring services (see GWPending.h).

#include "groupware/GWPending.h"

#include "accounts/LDAPUnit.h"
#include "core/StructureUnit.h"
#include "groupware/CalendarCore.h"
#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/StringUnit.h"
#include "db/DBTypes.h"
#include "Components/Lib/SystemUnit.h"
#include "db/CalendarDB.h"
#include "groupware/GWAPIGroups_private.h"
#include "groupware/GWVersitUnit.h"
#include "groupware/GWHelperUnit.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "versit/VersitCard.h"




