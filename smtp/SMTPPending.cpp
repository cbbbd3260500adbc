#include "smtp/SMTPPending.h"

#include "Components/Lib/MimeUnit.h"
#include "Components/Lib/SystemUnit.h"
#include "accounts/DomainUnit.h"
#include "core/CommandUnit.h"
#include "core/StructureUnit.h"
#include "Components/Lib/Numbers.h"
#include "platform/rtl/SysUtils.h"
#include "smtp/SMTPUnitRecord.h"

